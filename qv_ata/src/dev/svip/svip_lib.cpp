/*
 * Works out where a voice channel's packets go and fills the two driver records that describe the
 * path. SVIP_libVoIP_CFG_Set combines the fixed device table, or a destination given by the
 * caller, with the host's interface addresses, but sends nothing itself. NAT rules reach the
 * driver through SVIP_NAT_RuleAdd, which needs SVIP_NAT_LibInit to have opened the device. For a
 * remote party, SVIP_libMAC_AddressForVoIPGet finds the MAC address from the own interface, the
 * ARP table, a probe or the route table. The NAT descriptor is shared file-level state, while
 * interface queries open a socket per call.
 */
#include "svip_lib.h"

#include "rm_os.h"
#include "svip_host.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

int IFXOS_PrnUsrModule_LIB_SVIP = 3;

namespace {

const char* const LIB_FILE = "./lib_svip";
const size_t ROUTE_LINE = 200;

// The chip devices' fixed addresses on the internal links.
const struct {
    const char* ip;
    const char* mac;
} kDevices[] = {
    {"10.2.1.82", "00:03:19:00:15:89"}, {"10.2.2.81", "00:03:19:00:15:90"}, {"10.2.2.82", "00:03:19:00:15:91"},
    {"10.2.2.83", "00:03:19:00:15:92"}, {"10.2.2.84", "00:03:19:00:15:93"}, {"10.2.2.85", "00:03:19:00:15:94"},
};
// Derived from the table, so a new row widens the accepted range of both device lookups.
const unsigned DEVICES = sizeof kDevices / sizeof kDevices[0];

// Changed together by SVIP_NAT_LibInit and SVIP_NAT_LibDeInit; the rule calls test g_natOpen
// before they use the descriptor. No lock guards the pair.
bool g_natOpen = false;
int g_natFd = -1;

void location(int line)
{
    RmOs_PrintError("ERROR \"%s\":%d\n", LIB_FILE, line);
}

// Levels count downwards: at the starting value 3 errors print and traces do not. Arguments are
// evaluated only when the trace prints, so they must not have side effects the code relies on.
#define LIB_TRACE(...)                                 \
    do {                                               \
        if (IFXOS_PrnUsrModule_LIB_SVIP < 3)           \
            RmOs_PrintDebug(__VA_ARGS__);              \
    } while (0)
#define LIB_ERROR(...)                                 \
    do {                                               \
        if (IFXOS_PrnUsrModule_LIB_SVIP < 4) {         \
            location(__LINE__);                        \
            RmOs_PrintError(__VA_ARGS__);              \
        }                                              \
    } while (0)
// Printing the location can change errno, so it is saved and restored for perror to report the
// original cause. The level silences just the location; perror runs regardless.
#define LIB_PERROR(text)                               \
    do {                                               \
        int saved = errno;                             \
        if (IFXOS_PrnUsrModule_LIB_SVIP < 4)           \
            location(__LINE__);                        \
        errno = saved;                                 \
        perror(text);                                  \
    } while (0)

// An ifreq naming the host interface of a device interface name.
void request(struct ifreq& ifr, const char* deviceName)
{
    // Clearing first keeps the name terminated, because strncpy fills at most one byte less than
    // the field.
    memset(&ifr, 0, sizeof ifr);
    std::string host = SVIP_Host_IfName(deviceName);
    strncpy(ifr.ifr_name, host.c_str(), sizeof ifr.ifr_name - 1);
    ifr.ifr_addr.sa_family = AF_INET;
}

std::string dotted(uint32_t networkOrder)
{
    char text[INET_ADDRSTRLEN] = "";
    struct in_addr a;
    a.s_addr = networkOrder;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

uint32_t sockaddrIp(const struct sockaddr& sa)
{
    // Copying the bytes avoids reading a generic sockaddr through a pointer of another type.
    struct sockaddr_in sin;
    memcpy(&sin, &sa, sizeof sin);
    return sin.sin_addr.s_addr;
}

// The gateway towards `remote` from the route table (no ARP probe).
int gatewayMac(struct in_addr remote, unsigned char* mac)
{
    std::string path = SVIP_Host_RouteTable();
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        LIB_PERROR("SVIP_libGW_IP_AddressGet: open of /proc/net/route failed");
        return SVIP_LIB_NoRouteTable;
    }
    char line[ROUTE_LINE];
    if (!fgets(line, sizeof line, f)) { // the header
        fclose(f);
        return SVIP_LIB_NoRoute;
    }
    while (fgets(line, sizeof line, f)) {
        // Sized to match %199s below: 199 characters and the terminator. Change the two together.
        char iface[ROUTE_LINE];
        unsigned int destination, gateway, flags, mask;
        int refCount, use, metric, mtu, window, irtt;
        int fields = sscanf(line, "%199s %X %X %X %d %d %d %X %d %d %d\n\n", iface, &destination, &gateway, &flags,
                            &refCount, &use, &metric, &mask, &mtu, &window, &irtt);
        // A row with fewer than eleven fields ends the whole search instead of being skipped.
        if (fields < 11) {
            fclose(f);
            LIB_PERROR("SVIP_libGW_IP_AddressGet: unsupported format of /proc/net/route");
            return SVIP_LIB_NoRoute;
        }
        LIB_TRACE("SVIP_libGW_IP_AddressGet: %s dst %08X gw %08X mask %08X\n", iface, destination, gateway, mask);
        if (destination == (remote.s_addr & mask) || destination == 0) {
            fclose(f);
            struct in_addr gw;
            gw.s_addr = gateway;
            LIB_TRACE("SVIP_libGW_IP_AddressGet: gateway %s\n", dotted(gateway).c_str());
            // The gateway's MAC stands for the remote's, since frames leaving the subnet are
            // addressed to the gateway. A failed lookup is passed on as it is.
            return SVIP_libMAC_AddressGet(gw, mac);
        }
    }
    fclose(f);
    return SVIP_LIB_NoRoute;
}

} // namespace

// ---- NAT device ------------------------------------------------------------------

int SVIP_NAT_LibInit()
{
    // Repeated calls succeed without opening again. Users are not counted, so one successful
    // SVIP_NAT_LibDeInit closes the device for all of them.
    if (g_natOpen)
        return SVIP_LIB_Success;
    int fd = qv_vc_open(QV_VC_NODE_NAT);
    if (fd < 0) {
        LIB_ERROR("open of %s failed, %s\n", QV_VC_NODE_NAT, strerror(errno));
        return SVIP_LIB_NatFailed;
    }
    g_natFd = fd;
    g_natOpen = true;
    return SVIP_LIB_Success;
}

int SVIP_NAT_LibDeInit()
{
    if (!g_natOpen)
        return SVIP_LIB_Success;
    // The globals change only after a successful close; on failure the library still counts as
    // initialised.
    if (qv_vc_close(g_natFd) != 0) {
        LIB_PERROR("Failure closing SVIP NAT device");
        return SVIP_LIB_NatFailed;
    }
    g_natFd = -1;
    g_natOpen = false;
    return SVIP_LIB_Success;
}

// Before SVIP_NAT_LibInit this returns SVIP_LIB_NatFailed without contacting the driver. The
// record is passed on unchanged, normally the one SVIP_libVoIP_CFG_Set filled.
int SVIP_NAT_RuleAdd(qv_vc_nat_rule* rule)
{
    if (!g_natOpen) {
        LIB_PERROR("SVIP NAT Library not initialized");
        return SVIP_LIB_NatFailed;
    }
    if (qv_vc_request(g_natFd, QV_VC_NAT_RULE_ADD, rule) != 0) {
        LIB_PERROR("Adding SVIP NAT rule failed");
        return SVIP_LIB_NatFailed;
    }
    return SVIP_LIB_Success;
}

int SVIP_NAT_RuleRemove(qv_vc_nat_rule* rule)
{
    if (!g_natOpen) {
        LIB_PERROR("SVIP NAT Library not initialized");
        return SVIP_LIB_NatFailed;
    }
    if (qv_vc_request(g_natFd, QV_VC_NAT_RULE_REMOVE, rule) != 0) {
        LIB_PERROR("Removing SVIP NAT rule failed");
        return SVIP_LIB_NatFailed;
    }
    return SVIP_LIB_Success;
}

// ---- interface queries -------------------------------------------------------------

int SVIP_libGetAddress(const char* ifname, char* ipText, unsigned char* mac)
{
    // Either output may be null, and its query is then left out. ipText needs INET_ADDRSTRLEN
    // bytes and mac six. If the MAC query fails, ipText may already have been written.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        LIB_PERROR("SVIP_OS_Create_Socket failed");
        return SVIP_LIB_SocketFailed;
    }
    struct ifreq ifr;
    if (ipText) {
        request(ifr, ifname);
        if (ioctl(s, SIOCGIFADDR, &ifr) < 0) {
            // A missing address on eth0 is not reported, because SVIP_libVoIP_CFG_Set goes on to
            // try the alias eth0:0.
            if (strcmp(ifname, "eth0") != 0)
                LIB_ERROR("SIOCGIFADDR for interface %s failed, %s\n", ifname, strerror(errno));
            close(s);
            return SVIP_LIB_SocketFailed;
        }
        snprintf(ipText, INET_ADDRSTRLEN, "%s", dotted(sockaddrIp(ifr.ifr_addr)).c_str());
    }
    if (mac) {
        // The address query wrote its answer into the union inside ifr, so the request is built
        // afresh.
        request(ifr, ifname);
        if (ioctl(s, SIOCGIFHWADDR, &ifr) < 0) {
            LIB_ERROR("SIOCGIFHWADDR for interface %s failed, %s\n", ifname, strerror(errno));
            close(s);
            return SVIP_LIB_SocketFailed;
        }
        memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    }
    close(s);
    return SVIP_LIB_Success;
}

int SVIP_libGetNetmask(const char* ifname, char* maskText)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return SVIP_LIB_SocketFailed;
    // With a null maskText the call merely checks that a socket can be opened.
    if (maskText) {
        struct ifreq ifr;
        request(ifr, ifname);
        if (ioctl(s, SIOCGIFNETMASK, &ifr) < 0) {
            LIB_PERROR("ioctl cmd SIOCGIFNETMASK failed");
            close(s);
            return SVIP_LIB_SocketFailed;
        }
        snprintf(maskText, INET_ADDRSTRLEN, "%s", dotted(sockaddrIp(ifr.ifr_netmask)).c_str());
    }
    close(s);
    return SVIP_LIB_Success;
}

// Reads the kernel's ARP table and sends no probe, so a neighbour without an entry gives
// SVIP_LIB_NoMac. mac is left untouched in that case.
int SVIP_libMAC_AddressGet(struct in_addr ip, unsigned char* mac)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        LIB_PERROR("SVIP_OS_Create_Socket failed");
        return SVIP_LIB_SocketFailed;
    }
    struct arpreq req;
    memset(&req, 0, sizeof req);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr = ip;
    memcpy(&req.arp_pa, &sin, sizeof sin);
    req.arp_ha.sa_family = ARPHRD_ETHER;
    // Naming the device limits the lookup to entries learned on the WAN interface.
    std::string dev = SVIP_Host_IfName("eth0");
    strncpy(req.arp_dev, dev.c_str(), sizeof req.arp_dev - 1);
    std::string text = dotted(ip.s_addr);
    if (ioctl(s, SIOCGARP, &req) < 0) {
        LIB_TRACE("SVIP_libMAC_AddressGet: ethernet address of %s unknown\n", text.c_str());
        close(s);
        return SVIP_LIB_NoMac;
    }
    // An entry can exist before its address is resolved. Treating zeros as unknown lets
    // SVIP_libMAC_AddressForVoIPGet go on to probe.
    static const unsigned char zero[6] = {0, 0, 0, 0, 0, 0};
    if (memcmp(req.arp_ha.sa_data, zero, 6) == 0) {
        LIB_TRACE("SVIP_libMAC_AddressGet: Ethernet address of %s unknown\n", text.c_str());
        close(s);
        return SVIP_LIB_NoMac;
    }
    const unsigned char* ha = reinterpret_cast<const unsigned char*>(req.arp_ha.sa_data);
    memcpy(mac, ha, 6);
    LIB_TRACE("SVIP_libMAC_AddressGet: Ethernet address of %s is %02X:%02X:%02X:%02X:%02X:%02X\n", text.c_str(),
              ha[0], ha[1], ha[2], ha[3], ha[4], ha[5]);
    if (close(s) != 0) {
        LIB_PERROR("SVIP_OS_CloseSocket failed");
        return SVIP_LIB_SocketFailed;
    }
    return SVIP_LIB_Success;
}

// Chooses by where the remote is: the own address gives the own MAC, the local subnet is looked up
// with one probe after a miss, and anything else gets the gateway's MAC.
int SVIP_libMAC_AddressForVoIPGet(struct in_addr remote, unsigned char* mac)
{
    if (!mac)
        return SVIP_LIB_NoBuffer;
    char own[INET_ADDRSTRLEN];
    int ret = SVIP_libGetAddress("eth0", own, nullptr);
    if (ret != SVIP_LIB_Success)
        return ret;
    uint32_t ownIp = inet_addr(own);
    if (remote.s_addr == ownIp)
        return SVIP_libGetAddress("eth0", nullptr, mac);

    char maskText[INET_ADDRSTRLEN];
    ret = SVIP_libGetNetmask("eth0", maskText);
    if (ret != SVIP_LIB_Success)
        return ret;
    uint32_t mask = inet_addr(maskText);
    if ((ownIp & mask) == (remote.s_addr & mask)) {
        LIB_TRACE("SVIP_libMAC_AddressForVoIPGet: Remote IP is part of local subnet\n");
        if (SVIP_libMAC_AddressGet(remote, mac) == SVIP_LIB_Success) {
            LIB_TRACE("SVIP_libMAC_AddressForVoIPGet: Found target MAC address in arp table\n");
            LIB_TRACE("SVIP_libMAC_AddressForVoIPGet: Returning MAC address: %02X:%02X:%02X:%02X:%02X:%02X\n",
                      mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
            return SVIP_LIB_Success;
        }
        ret = SVIP_libGetAddress("eth0", own, nullptr);
        if (ret != SVIP_LIB_Success) {
            LIB_ERROR("SVIP_libArping: Failed to get eth0 IP\n");
            return ret;
        }
        std::string command;
        if (SVIP_Host_Arping(remote.s_addr, &command) != 0) {
            LIB_ERROR("SVIP_libArping: executing: [%s], failed!\n", command.c_str());
            return SVIP_LIB_ArpingFailed;
        }
        // The probe yields just an exit status, so the MAC has to be read from the ARP table
        // again. If there is still no entry, the result is SVIP_LIB_NoMac.
        return SVIP_libMAC_AddressGet(remote, mac);
    }
    LIB_TRACE("SVIP_libMAC_AddressForVoIPGet: Remote IP is NOT part of local subnet\n");
    return gatewayMac(remote, mac);
}

// ---- chip devices ------------------------------------------------------------------

int SVIP_ASCII_2_MAC(const char* text, unsigned char* mac)
{
    // Six digit pairs and five colons make 17 characters, with colons at indexes 2, 5, 8, 11 and
    // 14. Checking the length first keeps the loop inside the text.
    bool ok = text && strlen(text) == 17;
    for (int i = 0; ok && i < 17; ++i) {
        if (i % 3 == 2)
            ok = text[i] == ':';
        else
            ok = isxdigit(static_cast<unsigned char>(text[i])) != 0;
    }
    if (!ok) {
        LIB_ERROR("Invalid MAC address format [%s]!\n", text ? text : "");
        return SVIP_LIB_BadMac;
    }
    // A null mac turns the call into a format check. For i = 1 the pair is characters 3 and 4, so
    // "00:03:19:00:15:89" gives 3 as the second byte.
    if (mac) {
        for (int i = 0; i < 6; ++i) {
            char pair[3] = {text[3 * i], text[3 * i + 1], '\0'};
            mac[i] = static_cast<unsigned char>(strtoul(pair, nullptr, 16));
        }
    }
    return SVIP_LIB_Success;
}

int SVIP_libDevIP_Get(unsigned dev, unsigned int* ip)
{
    // Devices are numbered from 0, so 6 and above are refused and the output stays unwritten.
    if (dev >= DEVICES)
        return SVIP_LIB_DevOutOfRange;
    struct in_addr a;
    if (inet_aton(kDevices[dev].ip, &a) == 0)
        return SVIP_LIB_BadAddress;
    *ip = a.s_addr;
    return SVIP_LIB_Success;
}

int SVIP_libDevMAC_Get(unsigned dev, unsigned char* mac)
{
    if (dev >= DEVICES)
        return SVIP_LIB_DevOutOfRange;
    return SVIP_ASCII_2_MAC(kDevices[dev].mac, mac);
}

// Both records are cleared first and filled only after every check has passed, so a failed call
// leaves them zeroed. With a null dstMac the destination is chip device dstDev and dstIp is
// ignored; otherwise dstMac and dstIp are used and dstDev is ignored.
int SVIP_libVoIP_CFG_Set(unsigned short dev, unsigned short ch, unsigned short localPort, unsigned short remotePort,
                         int dstDev, int otherDevRoute, const unsigned char* dstMac, unsigned int dstIp,
                         qv_vc_coder_addr* coderRecord, qv_vc_nat_rule* natRule)
{
    (void)otherDevRoute; // only for source devices other than 0
    *coderRecord = qv_vc_coder_addr{};
    *natRule = qv_vc_nat_rule{};

    unsigned char srcMac[6];
    unsigned int srcIp;
    int ret = SVIP_libDevMAC_Get(dev, srcMac);
    if (ret == SVIP_LIB_Success)
        ret = SVIP_libDevIP_Get(dev, &srcIp);
    if (ret != SVIP_LIB_Success)
        return ret;

    unsigned char toMac[6];
    unsigned int toIp;
    if (!dstMac) {
        // A negative dstDev becomes a large unsigned number in the cast and fails the range check.
        ret = SVIP_libDevMAC_Get(static_cast<unsigned>(dstDev), toMac);
        if (ret == SVIP_LIB_Success)
            ret = SVIP_libDevIP_Get(static_cast<unsigned>(dstDev), &toIp);
        if (ret != SVIP_LIB_Success)
            return ret;
    } else {
        memcpy(toMac, dstMac, 6);
        toIp = dstIp;
    }

    // The host's WAN and link interfaces must be there to carry media.
    char wanText[INET_ADDRSTRLEN], linkText[INET_ADDRSTRLEN];
    unsigned char wanMac[6], linkMac[6];
    // The WAN may carry its address on eth0 or on the alias. These values just prove that the
    // interface is usable; of the results gathered here, linkMac alone enters a record.
    ret = SVIP_libGetAddress("eth0", wanText, wanMac);
    if (ret != SVIP_LIB_Success)
        ret = SVIP_libGetAddress("eth0:0", wanText, wanMac);
    if (ret != SVIP_LIB_Success)
        return ret;
    ret = SVIP_libGetAddress("veth0", linkText, linkMac);
    if (ret != SVIP_LIB_Success)
        return ret;
    struct in_addr check;
    if (inet_aton(wanText, &check) == 0 || inet_aton(linkText, &check) == 0)
        return SVIP_LIB_BadAddress;

    coderRecord->dev = dev;
    coderRecord->ch = ch;
    memcpy(coderRecord->dstMac, linkMac, 6); // every packet of the coder goes to the host
    memcpy(coderRecord->srcMac, srcMac, 6);
    // The IP destination is the final target even though the frame goes to the host; the NAT rule
    // below pairs that same address with the target's own MAC.
    coderRecord->dstIp = toIp;
    coderRecord->srcIp = srcIp;
    // Ports arrive in host order and are stored in network order: on a little-endian host 5004
    // (0x138C) becomes 0x8C13.
    coderRecord->dstPort = htons(remotePort);
    coderRecord->srcPort = htons(localPort);
    coderRecord->srcPort2 = htons(localPort);

    natRule->dstIp = toIp;
    memcpy(natRule->dstMac, toMac, 6);
    natRule->srcIp = srcIp;
    memcpy(natRule->srcMac, srcMac, 6);
    // The rule carries the local port; the remote port appears in the coder record alone.
    natRule->port = htons(localPort);
    return SVIP_LIB_Success;
}
