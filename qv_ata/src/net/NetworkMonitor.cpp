/*
 * Follows the state of the WAN side and reports its changes as events. Each call of run() is one
 * pass: until an address can be read it retries the start-up steps, and afterwards it compares
 * address and link with the stored values at intervals and probes connectivity through the STUN
 * server. Interface data comes from ioctl calls, while gateway, DNS server and DHCP client pid
 * come from system files. The reads happen before the object's mutex is taken and events are
 * posted after it is released, so the lock covers just the comparison and update of the shared
 * state.
 */
#include "NetworkMonitor.h"

#include "ConfigManager.h"
#include "EventManager.h"
#include "Lock.h"
#include "MainLoop.h"
#include "SIPAccount.h"
#include "STUN.h"
#include "SystemEvents.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The WAN interface when the store names none: the simulation's loopback.
const char* const DEFAULT_WAN_DEVICE = "lo";
// The link state is always read from this interface.
const char* const LINK_DEVICE = "eth0";
// Optional: its MAC address is kept when it can be read, and a failure does not hold up the first
// pass.
const char* const VETH_DEVICE = "veth0";
const char* const DHCP_PID_FILE = "/var/run/udhcpc.pid";
const char* const DHCP_CLIENT = "udhcpc";
// 14 bytes of Ethernet header plus 28 bytes of ARP for Ethernet and IPv4.
const int ARP_FRAME_SIZE = 42;

// Guards creation and deletion of the singleton; the state inside the object has its own mutex.
PMutex instanceMutex;

// Copies an interface name into an ifreq (at most IFNAMSIZ - 1 characters).
void setName(struct ifreq& ifr, char const* ifname)
{
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
}

void toHalves(uint32_t hostOrder, unsigned short* halves)
{
    halves[0] = static_cast<unsigned short>(hostOrder >> 16);
    halves[1] = static_cast<unsigned short>(hostOrder & 0xffff);
}

// Runs one address ioctl on an ifreq that already carries the interface name. Address and netmask
// replies share the same union storage, so both can be read through ifr_addr. On failure halves is
// left untouched.
bool readAddress(int sock, unsigned long request, struct ifreq& ifr, unsigned short* halves)
{
    if (ioctl(sock, request, &ifr) < 0)
        return false;
    struct sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    toHalves(ntohl(sin.sin_addr.s_addr), halves);
    return true;
}

// Raw frames go out only from a network namespace that a test registered
// with "ip netns" under a name beginning with TEST_NAMESPACE_PREFIX (both
// ends of its veth pair live inside it); never from the host's own
// namespace, whose links reach other machines.
const char* const NETNS_DIR = "/run/netns";
const char* const TEST_NAMESPACE_PREFIX = "qvtest";

// Looks for the calling thread's network namespace among the registered ones by comparing file
// identities. Any failure on the way, such as a missing directory, means false, so frames are held
// back in doubt.
bool rawFramesAllowed()
{
    // A thread can be in a different network namespace from the rest of its process, hence
    // thread-self.
    struct stat own;
    if (stat("/proc/thread-self/ns/net", &own) != 0)
        return false;
    DIR* dir = opendir(NETNS_DIR);
    if (!dir)
        return false;
    bool allowed = false;
    while (struct dirent* entry = readdir(dir)) {
        if (strncmp(entry->d_name, TEST_NAMESPACE_PREFIX, strlen(TEST_NAMESPACE_PREFIX)) != 0)
            continue;
        std::string path = std::string(NETNS_DIR) + "/" + entry->d_name;
        struct stat ns;
        // An inode number is unique only within its device, so both must match.
        if (stat(path.c_str(), &ns) == 0 && ns.st_ino == own.st_ino && ns.st_dev == own.st_dev) {
            allowed = true;
            break;
        }
    }
    closedir(dir);
    return allowed;
}

std::string dotted(unsigned short const* halves)
{
    char text[24];
    snprintf(text, sizeof text, "%u.%u.%u.%u", halves[0] >> 8, halves[0] & 0xff, halves[1] >> 8,
             halves[1] & 0xff);
    return text;
}

// Set by main: starts signalling control once the network is ready.
std::atomic<void (*)()> g_networkReadyHook{nullptr};

} // namespace

NetworkMonitor* NetworkMonitor::instance = nullptr;
// While false, periodicCheck() reads neither address nor link. setLinkDown() clears it, and
// getIntfAddrNow() or a new instance sets it again.
std::atomic<bool> NetworkMonitor::linkWatch(true);

// The hook must be stored before the first pass that finds an address; an instance does not call
// one stored later. Null means no call.
void NetworkMonitor::setNetworkReadyHook(void (*hook)())
{
    g_networkReadyHook.store(hook);
}

// The lock covers creation only. The returned pointer must not be used after deleteInstance().
NetworkMonitor* NetworkMonitor::getInstance()
{
    Lock lock(instanceMutex);
    if (!instance)
        instance = new NetworkMonitor();
    return instance;
}

void NetworkMonitor::deleteInstance()
{
    Lock lock(instanceMutex);
    delete instance;
    instance = nullptr;
}

// Link and connectivity start as up, so the first event for either can only report a loss.
// probeStart copies nextKeepAlive, which therefore has to be declared before it in the class.
NetworkMonitor::NetworkMonitor()
    : passCount(0), networkReady(false), linkUp(true), networkStatus(true), probeActive(true),
      netConnectivityCount(0), nextKeepAlive(qv_time()), probeStart(nextKeepAlive.load())
{
    char const* device = ConfigManager::getInstance()->get("wan_device");
    if (!device || !*device)
        device = DEFAULT_WAN_DEVICE;
    snprintf(wanDevice, sizeof wanDevice, "%s", device);
    // A non-zero result replaces the interface's own address in readWanAddress().
    loopbackWanAddress = qv_loopback_wan_address(wanDevice, ConfigManager::getInstance()->get("wan_address"));
    wanIP.word = 0;
    wanNetmask.word = 0;
    wanGateway.word = 0;
    wanDNSServer.word = 0;
    memset(myWANMacAddr, 0, sizeof myWANMacAddr);
    memset(myVETHMacAddr, 0, sizeof myVETHMacAddr);
    linkWatch = true;
}

NetworkMonitor::~NetworkMonitor()
{
    STUN::deleteInstance();
}

// Writes both halves as one atomic word, so that load(), which takes no mutex, cannot see the high
// half of one address with the low half of another. Callers hold the mutex, which orders the
// writers.
void NetworkMonitor::store(Address& a, unsigned short const* halves)
{
    Address next;
    next.half[0] = halves[0];
    next.half[1] = halves[1];
    __atomic_store_n(&a.word, next.word, __ATOMIC_RELEASE);
}

NetworkMonitor::Halves NetworkMonitor::load(Address const& a)
{
    Address now;
    now.word = __atomic_load_n(&a.word, __ATOMIC_ACQUIRE);
    return Halves{{now.half[0], now.half[1]}};
}

// Joins the halves for use in a packet. The cast comes before the shift because an unsigned short
// is promoted to int, and 0xC0A8 << 16 does not fit in a signed 32-bit int.
unsigned int NetworkMonitor::networkOrder(unsigned short const* halves)
{
    return htonl((static_cast<uint32_t>(halves[0]) << 16) | halves[1]);
}

// Seconds between keep-alives of the account on port 0, or 20 without such an account. It is asked
// anew on each pass.
int NetworkMonitor::keepAliveInterval()
{
    SIPAccount* first = ConfigManager::getInstance()->getSIPAccountByPort(0);
    return first ? first->getKeepAliveInterval() : 20;
}

// One pass, to be called repeatedly. Without an address it ends before the probe; the pass that
// completes the start-up goes on to probe() but leaves periodicCheck() to the next one.
void NetworkMonitor::run()
{
    STUN* stun = STUN::getInstance();
    int ka = keepAliveInterval();
    time_t now = qv_time();

    if (!networkReady) {
        if (!firstPass(stun))
            return;
    } else {
        periodicCheck();
    }
    probe(stun, ka, now);
}

// Start-up work, repeated from the top on later passes until the WAN address can be read. MAC
// addresses found on a failed attempt are kept all the same.
bool NetworkMonitor::firstPass(STUN* stun)
{
    unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
    bool haveMac = false;
    // A configured MAC text takes the place of the interface's address. If it does not parse, the
    // interface is not asked instead and myWANMacAddr keeps its value.
    if (devMac) {
        unsigned int v[6];
        if (sscanf(devMac, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
            haveMac = true;
            for (int i = 0; i < 6; ++i) {
                // %x accepts more than two digits; without this check "1ff" would be cut to 0xff
                // and taken as valid.
                if (v[i] > 0xff)
                    haveMac = false;
                mac[i] = static_cast<unsigned char>(v[i]);
            }
        }
    } else {
        haveMac = getMacAddr(LINK_DEVICE, mac);
    }
    unsigned char vethMac[6] = {0, 0, 0, 0, 0, 0};
    bool haveVethMac = getMacAddr(VETH_DEVICE, vethMac);

    unsigned short addr[2] = {0, 0};
    unsigned short mask[2] = {0, 0};
    bool haveAddr = readWanAddress(addr, mask);
    {
        Lock lock(mutex);
        if (haveMac)
            memcpy(myWANMacAddr, mac, sizeof mac);
        if (haveVethMac)
            memcpy(myVETHMacAddr, vethMac, sizeof vethMac);
        if (haveAddr) {
            store(wanIP, addr);
            store(wanNetmask, mask);
        }
    }
    if (!haveAddr)
        return false;

    sendGratuitousARP(wanDevice, networkOrder(addr));

    unsigned short gw[2];
    unsigned short dns[2];
    // Both functions zero their output first, so a gateway or server that is not found is stored
    // as 0.0.0.0.
    getGateway(gw);
    getDNSServer(dns);
    {
        Lock lock(mutex);
        store(wanGateway, gw);
        store(wanDNSServer, dns);
    }
    QV_LOG(INFO, "NetworkMonitor::run, WAN " << wanDevice << " " << dotted(addr) << "/" << dotted(mask)
                                             << " gateway " << dotted(gw) << " DNS " << dotted(dns));

    ConfigManager* config = ConfigManager::getInstance();
    char const* server = config->getSTUNServer();
    bool serverSet = server && *server;
    if (config->isSTUNUsed()) {
        stun->init(server, config->getSTUNPort());
        stun->startDetection();
    } else {
        config->set(":80", "", false);
        // STUN is also set up when it serves only as the connectivity probe; address detection is
        // not started then.
        if (config->getUseSTUN2detectNet() && serverSet)
            stun->init(server, config->getSTUNPort());
    }

    // Set before the hook runs, so whatever the hook starts already finds the network ready.
    networkReady = true;
    if (void (*hook)() = g_networkReadyHook.load())
        hook();
    return true;
}

// Compares the current address and link with the stored ones and posts one event per change. The
// counter lets PASSES_PER_CHECK calls return first: with a value of 5, calls one to five return
// and the sixth checks and starts over.
void NetworkMonitor::periodicCheck()
{
    {
        Lock lock(mutex);
        int before = passCount++;
        if (before < PASSES_PER_CHECK)
            return;
        passCount = 0;
    }
    if (!linkWatch)
        return;

    unsigned short addr[2] = {0, 0};
    unsigned short mask[2] = {0, 0};
    // A failed read keeps the stored address and posts nothing; the link is still checked below.
    if (readWanAddress(addr, mask)) {
        bool changed = false;
        {
            Lock lock(mutex);
            if (addr[0] != wanIP.half[0] || addr[1] != wanIP.half[1]) {
                store(wanIP, addr);
                changed = true;
            }
        }
        if (changed) {
            QV_LOG(INFO, "NetworkMonitor::run, WAN address changed to " << dotted(addr));
            sendGratuitousARP(wanDevice, networkOrder(addr));
            EventManager::getInstance()->postEvent(new EventPublicIPChange(addr));
        }
    }

    bool up = getLinkStatus(LINK_DEVICE);
    bool wentUp = false;
    bool wentDown = false;
    {
        Lock lock(mutex);
        // Comparing with linkUp turns a state into a transition, so a link that stays down is
        // reported once.
        if (up && !linkUp) {
            linkUp = true;
            wentUp = true;
        } else if (!up && linkUp) {
            linkUp = false;
            wentDown = true;
        }
    }
    if (wentUp) {
        QV_LOG(INFO, "NetworkMonitor::run, WAN link up");
        EventManager::getInstance()->postEvent(new EventLinkUp());
        requestDHCPRenew(false);
    } else if (wentDown) {
        QV_LOG(INFO, "NetworkMonitor::run, WAN link down");
        EventManager::getInstance()->postEvent(new EventLinkDown());
    }
}

// Asks whether the STUN server answers and turns the result into connectivity events. The decision
// to stop probing depends on the time since probeStart: with ka = 20, two or more initial misses
// seen at 41 to 60 seconds clear probeActive, and from 60 seconds on each call returns at once.
// This function does not set probeActive again.
void NetworkMonitor::probe(STUN* stun, int ka, time_t now)
{
    int miss = stun->getInitConnectivityMissCount();
    if (!probeActive && now >= probeStart + 3 * ka)
        return;
    if (miss >= 2 && now > probeStart + 2 * ka && now <= probeStart + 3 * ka) {
        probeActive = false;
        QV_LOG(DEBUG, "Killed net connectivity probe, init miss:" << miss << " elaps:" << (now - probeStart));
        return;
    }

    ConfigManager* config = ConfigManager::getInstance();
    char const* server = config->getSTUNServer();
    int maxMiss = config->getMaxSTUNmissCount();
    // The comparison is strict, so a probe falls due one second after nextKeepAlive at the
    // earliest. A miss limit below 2 turns probing off.
    if (!(nextKeepAlive < now) || !server || !*server || maxMiss < 2 || !config->getUseSTUN2detectNet())
        return;

    QV_LOG(DEBUG, "Net prob connectivity, init miss:" << miss << " elaps:" << (now - probeStart)
                                                      << " beat gap:" << ka << " probe:" << probeActive
                                                      << " count:" << netConnectivityCount);
    // An interval of 60 gives now + 58; one outside 10 to 160 gives now + 18.
    nextKeepAlive = (ka >= 10 && ka <= 160) ? now + ka - 2 : now + 18;

    if (stun->isSTUNServerResponding()) {
        bool cameUp = false;
        {
            Lock lock(mutex);
            netConnectivityCount = 0;
            if (!networkStatus) {
                networkStatus = true;
                cameUp = true;
            }
        }
        if (cameUp)
            EventManager::getInstance()->postEvent(new EventNetworkConnectivityUp());
        return;
    }

    bool wentDown = false;
    {
        Lock lock(mutex);
        ++netConnectivityCount;
        // With maxMiss = 3 the third miss in a row reports the loss. Further misses still count,
        // but networkStatus is then false and keeps the event from repeating until an answer
        // arrives.
        if (networkStatus && netConnectivityCount >= maxMiss) {
            networkStatus = false;
            wentDown = true;
        }
    }
    if (wentDown) {
        EventManager::getInstance()->postEvent(new EventNetworkConnectivityDown());
        requestDHCPRenew(true);
    }
}

// Forces the link state to down and stops the periodic check from overruling it. Because linkUp is
// cleared, the first check after getIntfAddrNow() that finds the link up posts EventLinkUp.
void NetworkMonitor::setLinkDown()
{
    {
        Lock lock(mutex);
        linkWatch = false;
        linkUp = false;
    }
    EventManager::getInstance()->postEvent(new EventLinkDown());
}

// Reads the address outside the normal interval and resumes the link watch, even when the read
// fails. On success the change event is posted whether or not the address differs from the stored
// one.
void NetworkMonitor::getIntfAddrNow()
{
    unsigned short addr[2] = {0, 0};
    unsigned short mask[2] = {0, 0};
    bool ok = readWanAddress(addr, mask);
    {
        Lock lock(mutex);
        if (ok) {
            store(wanIP, addr);
            store(wanNetmask, mask);
        }
        linkWatch = true;
        // The next pass still returns early and the one after it does the full check.
        passCount = PASSES_PER_CHECK - 1;
    }
    if (!ok)
        return;
    QV_LOG(DEBUG, "NetworkMonitor::getIntfAddrNow, WAN address " << dotted(addr));
    sendGratuitousARP(wanDevice, networkOrder(addr));
    EventManager::getInstance()->postEvent(new EventPublicIPChange(addr));
}

// Sends udhcpc the signal that makes it renew its lease. verbose affects just the messages about
// the file and the attempt; a pid that is not the client's is logged in either case.
void NetworkMonitor::requestDHCPRenew(bool verbose)
{
    std::string path = qv_path(DHCP_PID_FILE);
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        if (verbose)
            QV_LOG(DEBUG, "Failed to open " << path);
        return;
    }
    int pid = 0;
    // Zero must be excluded because kill() would take it as the caller's own process group.
    if (fscanf(f, "%d", &pid) == 1 && pid != 0) {
        if (verbose)
            QV_LOG(DEBUG, "Send signal to restart " << path << " ... ");
        // Only the DHCP client itself: a stale file may name any process,
        // and a negative number would signal a whole process group.
        if (pid > 0 && qv_pid_is(pid, DHCP_CLIENT))
            kill(pid, SIGUSR1);
        else
            QV_LOG(WARNING, "NetworkMonitor: pid " << pid << " in " << path << " is not the DHCP client");
    }
    fclose(f);
}

bool NetworkMonitor::getMacAddr(char const* ifname, unsigned char* mac)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        return false;
    struct ifreq ifr;
    setName(ifr, ifname);
    bool ok = ioctl(sock, SIOCGIFHWADDR, &ifr) == 0;
    if (ok)
        memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    close(sock);
    return ok;
}

// Returns true only when address and mask were both read. addr may already be written when the
// mask fails, so callers must not use it after false.
bool NetworkMonitor::getIntfAddr(char const* ifname, unsigned short* addr, unsigned short* mask)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        return false;
    struct ifreq ifr;
    setName(ifr, ifname);
    bool ok = readAddress(sock, SIOCGIFADDR, ifr, addr);
    if (ok) {
        // The first ioctl wrote its reply into ifr, so the request is built again.
        setName(ifr, ifname);
        ok = readAddress(sock, SIOCGIFNETMASK, ifr, mask);
    }
    close(sock);
    return ok;
}

// The interface must be readable even when its address is replaced; the mask remains the
// interface's own.
bool NetworkMonitor::readWanAddress(unsigned short* addr, unsigned short* mask) const
{
    if (!getIntfAddr(wanDevice, addr, mask))
        return false;
    if (loopbackWanAddress != 0)
        toHalves(ntohl(loopbackWanAddress), addr);
    return true;
}

// Unknown counts as up: if the socket or the ioctl fails, for example because the interface does
// not exist, no link loss is reported.
bool NetworkMonitor::getLinkStatus(char const* ifname)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0)
        return true;
    struct ethtool_value edata;
    memset(&edata, 0, sizeof edata);
    edata.cmd = ETHTOOL_GLINK;
    struct ifreq ifr;
    setName(ifr, ifname);
    // The kernel writes its answer through this pointer into edata.data, where 0 means no link.
    ifr.ifr_data = reinterpret_cast<char*>(&edata);
    bool up = ioctl(sock, SIOCETHTOOL, &ifr) < 0 || edata.data != 0;
    close(sock);
    return up;
}

// Takes the first route with destination 0, the default route. On failure gw is 0.0.0.0.
bool NetworkMonitor::getGateway(unsigned short* gw)
{
    gw[0] = gw[1] = 0;
    FILE* f = fopen(qv_path("/proc/net/route").c_str(), "r");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        char ifname[64];
        unsigned int destination = 0;
        unsigned int gateway = 0;
        // The heading row drops out here: %x reads "De" from "Destination", then fails on the "s",
        // so fewer than three fields match.
        if (sscanf(line, "%63s %x %x", ifname, &destination, &gateway) == 3 && destination == 0) {
            toHalves(ntohl(gateway), gw);
            found = true;
        }
        // A line longer than the buffer: skip the rest of it.
        while (!strchr(line, '\n') && fgets(line, sizeof line, f)) {
        }
    }
    fclose(f);
    return found;
}

bool NetworkMonitor::getDNSServer(unsigned short* dns)
{
    dns[0] = dns[1] = 0;
    FILE* f = fopen(qv_path("/etc/resolv.conf").c_str(), "r");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (fgets(line, sizeof line, f)) {
        char text[64];
        if (sscanf(line, "nameserver %63s", text) == 1) {
            // The simulation's resolv.conf may give the server a port.
            if (char* colon = strchr(text, ':'))
                *colon = '\0';
            struct in_addr a;
            if (inet_pton(AF_INET, text, &a) == 1) {
                toHalves(ntohl(a.s_addr), dns);
                found = true;
            }
            break;
        }
        while (!strchr(line, '\n') && fgets(line, sizeof line, f)) {
        }
    }
    fclose(f);
    return found;
}

// Announces ip, given in network byte order, by naming it as both sender and target of a broadcast
// ARP request, so neighbours can update their tables. Interfaces not named "eth..." are skipped,
// and failures are silent because nothing depends on the announcement.
void NetworkMonitor::sendGratuitousARP(char const* ifname, unsigned int ip)
{
    if (strncmp(ifname, "eth", 3) != 0)
        return;
    if (!rawFramesAllowed()) {
        QV_LOG(DEBUG, "NetworkMonitor::sendGratuitousARP, not sent on " << ifname << " outside a test namespace");
        return;
    }
    unsigned char mac[6];
    if (!getMacAddr(ifname, mac))
        return;

    // This socket serves only to look up the interface index.
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0)
        return;
    struct ifreq ifr;
    setName(ifr, ifname);
    bool ok = ioctl(sock, SIOCGIFINDEX, &ifr) == 0;
    close(sock);
    if (!ok)
        return;
    int index = ifr.ifr_ifindex;

    sock = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP));
    if (sock < 0)
        return;
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ARP);
    ll.sll_ifindex = index;
    // Binding selects the outgoing interface, since write() carries no destination of its own.
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&ll), sizeof ll) == 0) {
        unsigned char frame[ARP_FRAME_SIZE];
        memset(frame, 0xff, 6);                    // destination: broadcast
        memcpy(frame + 6, mac, 6);                 // source
        frame[12] = 0x08;                          // EtherType ARP
        frame[13] = 0x06;
        frame[14] = 0x00;                          // hardware type Ethernet
        frame[15] = 0x01;
        frame[16] = 0x08;                          // protocol IPv4
        frame[17] = 0x00;
        frame[18] = 6;
        frame[19] = 4;
        frame[20] = 0x00;                          // request
        frame[21] = 0x01;
        memcpy(frame + 22, mac, 6);                // sender MAC
        memcpy(frame + 28, &ip, 4);                // sender IP
        memset(frame + 32, 0xff, 6);               // target MAC
        memcpy(frame + 38, &ip, 4);                // target IP
        ssize_t n = write(sock, frame, sizeof frame);
        (void)n;
    }
    close(sock);
}
