// The chip network library in the host simulation (no test namespace: the
// WAN "eth0" and the link "veth0" are the simulation's loopback): MAC texts,
// the chip devices' addresses, the NAT device and its rules on the simulated
// chip (also across initNAT after a WAN address change), the coder address
// record and NAT rule of a stream, the host layer's interface names, and the
// next-hop lookup's paths that need no real neighbours (own address, the ARP
// probe stand-in and its absence, the route table). The lookups against real
// neighbours run in a network namespace (NextHopNetnsTest.cpp).
#include "DeviceFixture.h"
// The program lives in a network namespace of its own: the chip's fixed coder
// ports are no other test program's.
#include "OwnNetwork.h"
#include "svip/svip_host.h"
#include "svip/svip_lib.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qvtest::DeviceTest;
using qvtest::addr;
using qvtest::mac;

int probes()
{
    std::ifstream f(qvtest::root() + "/var/log/arping.log");
    int n = 0;
    std::string line;
    while (std::getline(f, line))
        ++n;
    return n;
}

// scripts/lib/root.sh's chip files (the ARP probe stand-in among them).
void layOutWithRootScript()
{
    std::string script = std::string(QV_SOURCE_DIR) + "/scripts/lib/root.sh";
    std::string dir = qvtest::root();
    pid_t child = fork();
    if (child == 0) {
        execl("/bin/bash", "bash", "-c", ". \"$1\" && qv_make_chip_files \"$2\"", "bash", script.c_str(), dir.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class SvipLib : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::printed().clear();
        RmOs_SetPrintHooks(qvtest::capturePrint, qvtest::capturePrint);
        nvram_unset("wan_device");
    }
    void TearDown() override
    {
        SVIP_NAT_LibDeInit();
        ChipSim::uninstallLocal();
        RmOs_SetPrintHooks(nullptr, nullptr);
    }
    ChipSim sim;
};

TEST_F(SvipLib, MacTexts)
{
    const struct {
        const char* text;
        int result;
        const char* bytes;
    } cases[] = {
        {"00:03:19:00:15:89", 0, "00:03:19:00:15:89"},
        {"AB:cd:EF:01:23:45", 0, "ab:cd:ef:01:23:45"},
        {"00-03-19-00-15-89", 11, nullptr},
        {"00:03:19:00:15:8", 11, nullptr},
        {"00:03:19:00:15:890", 11, nullptr},
        {"00:03:19:00:15:8g", 11, nullptr},
        {"g0:03:19:00:15:89", 11, nullptr},
        {"00:03:19:00:15:89:", 11, nullptr},
        {"0:003:19:00:15:89", 11, nullptr},
        {"", 11, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        qvtest::printed().clear();
        unsigned char m[6] = {1, 1, 1, 1, 1, 1};
        EXPECT_EQ(c.result, SVIP_ASCII_2_MAC(c.text, m));
        EXPECT_EQ(c.result, SVIP_ASCII_2_MAC(c.text, nullptr)) << "validation alone";
        if (c.bytes) {
            EXPECT_EQ(c.bytes, mac(m));
        } else {
            EXPECT_EQ("01:01:01:01:01:01", mac(m)) << "left alone";
            EXPECT_NE(std::string::npos, qvtest::printed().find("ERROR \"./lib_svip\":"));
            EXPECT_NE(std::string::npos, qvtest::printed().find(std::string("Invalid MAC address format [") + c.text + "]!\n"));
        }
    }
    EXPECT_EQ(11, SVIP_ASCII_2_MAC(nullptr, nullptr));
}

TEST_F(SvipLib, ChipDeviceAddresses)
{
    const char* ips[] = {"10.2.1.82", "10.2.2.81", "10.2.2.82", "10.2.2.83", "10.2.2.84", "10.2.2.85"};
    for (unsigned dev = 0; dev < 6; ++dev) {
        SCOPED_TRACE(dev);
        unsigned int ip = 0;
        unsigned char m[6];
        ASSERT_EQ(0, SVIP_libDevIP_Get(dev, &ip));
        EXPECT_EQ(addr(ips[dev]).s_addr, ip);
        ASSERT_EQ(0, SVIP_libDevMAC_Get(dev, m));
        char want[24];
        snprintf(want, sizeof want, "00:03:19:00:15:%02u", dev == 0 ? 89 : 89 + dev);
        EXPECT_EQ(want, mac(m));
    }
    unsigned int ip;
    unsigned char m[6];
    EXPECT_EQ(16, SVIP_libDevIP_Get(6, &ip));
    EXPECT_EQ(16, SVIP_libDevMAC_Get(6, m));
    EXPECT_EQ(16, SVIP_libDevIP_Get(0xffffffffu, &ip));
}

TEST_F(SvipLib, NatDeviceAndRules)
{
    sim.installLocal();
    qv_vc_nat_rule rule{};
    rule.port = htons(50003);
    rule.dstIp = addr("192.0.2.7").s_addr;
    // Before the device is open.
    EXPECT_EQ(10, SVIP_NAT_RuleAdd(&rule));
    EXPECT_EQ(10, SVIP_NAT_RuleRemove(&rule));
    EXPECT_NE(std::string::npos, qvtest::printed().find("ERROR \"./lib_svip\":"));

    EXPECT_EQ(0, SVIP_NAT_LibInit());
    EXPECT_EQ(0, SVIP_NAT_LibInit());
    EXPECT_EQ(1, sim.stats().handlesNat) << "opened once";
    EXPECT_EQ(0, SVIP_NAT_RuleAdd(&rule));
    EXPECT_EQ("nat port=50003 dst=192.0.2.7 src=0.0.0.0\nok\n", sim.control("chip nat"));
    qv_vc_nat_rule byPort{};
    byPort.port = htons(50003);
    EXPECT_EQ(0, SVIP_NAT_RuleRemove(&byPort)) << "rules are removed by their port";
    EXPECT_EQ("ok\n", sim.control("chip nat"));
    EXPECT_EQ(10, SVIP_NAT_RuleRemove(&byPort)) << "the driver refuses an unknown rule";
    ASSERT_EQ("ok\n", sim.control("fail nat_rule_add"));
    EXPECT_EQ(10, SVIP_NAT_RuleAdd(&rule));

    EXPECT_EQ(0, SVIP_NAT_LibDeInit());
    EXPECT_EQ(0, sim.stats().handlesNat);
    EXPECT_EQ(0, SVIP_NAT_LibDeInit()) << "closing a closed device";
}

TEST_F(SvipLib, HostInterfaceNames)
{
    EXPECT_EQ("lo", SVIP_Host_IfName("eth0"));
    EXPECT_EQ("lo:0", SVIP_Host_IfName("eth0:0"));
    EXPECT_EQ("lo", SVIP_Host_IfName("veth0"));
    ASSERT_EQ(0, nvram_set("wan_device", "eth7"));
    EXPECT_EQ("eth7", SVIP_Host_IfName("eth0"));
    EXPECT_EQ("eth7:0", SVIP_Host_IfName("eth0:0"));
    EXPECT_EQ("lo", SVIP_Host_IfName("veth0"));
    EXPECT_EQ("wlan0", SVIP_Host_IfName("wlan0"));
    EXPECT_EQ(qvtest::root() + "/proc/net/route", SVIP_Host_RouteTable());
    nvram_unset("wan_device");
}

TEST_F(SvipLib, InterfaceQueries)
{
    char ip[INET_ADDRSTRLEN] = "";
    char mask[INET_ADDRSTRLEN] = "";
    unsigned char m[6] = {1, 1, 1, 1, 1, 1};
    ASSERT_EQ(0, SVIP_libGetAddress("eth0", ip, m));
    EXPECT_STREQ("127.0.0.1", ip);
    EXPECT_EQ("00:00:00:00:00:00", mac(m));
    ASSERT_EQ(0, SVIP_libGetNetmask("eth0", mask));
    EXPECT_STREQ("255.0.0.0", mask);
    EXPECT_EQ(0, SVIP_libGetAddress("veth0", nullptr, nullptr));
    EXPECT_EQ(0, SVIP_libGetNetmask("eth0", nullptr));

    // A missing interface: reported, except eth0's address.
    ASSERT_EQ(0, nvram_set("wan_device", "qvnone0"));
    qvtest::printed().clear();
    EXPECT_EQ(1, SVIP_libGetAddress("eth0", ip, nullptr));
    EXPECT_EQ("", qvtest::printed());
    EXPECT_EQ(1, SVIP_libGetAddress("eth0:0", ip, nullptr));
    EXPECT_NE(std::string::npos, qvtest::printed().find("SIOCGIFADDR for interface eth0:0 failed, "));
    EXPECT_EQ(1, SVIP_libGetAddress("eth0", nullptr, m));
    EXPECT_NE(std::string::npos, qvtest::printed().find("SIOCGIFHWADDR for interface eth0 failed, "));
    EXPECT_EQ(1, SVIP_libGetNetmask("eth0", mask));
    nvram_unset("wan_device");
}

TEST_F(SvipLib, CoderAddressRecordAndNatRule)
{
    qv_vc_coder_addr coder;
    qv_vc_nat_rule rule;
    // A stream between two ports of the gateway: to chip device 0.
    ASSERT_EQ(0, SVIP_libVoIP_CFG_Set(0, 7, 50007, 50012, 0, 0, nullptr, 0, &coder, &rule));
    EXPECT_EQ(0, coder.dev);
    EXPECT_EQ(7, coder.ch);
    EXPECT_EQ("00:00:00:00:00:00", mac(coder.dstMac)) << "to the host end of the link";
    EXPECT_EQ("00:03:19:00:15:89", mac(coder.srcMac));
    EXPECT_EQ(addr("10.2.1.82").s_addr, coder.dstIp);
    EXPECT_EQ(addr("10.2.1.82").s_addr, coder.srcIp);
    EXPECT_EQ(htons(50012), coder.dstPort);
    EXPECT_EQ(htons(50007), coder.srcPort);
    EXPECT_EQ(htons(50007), coder.srcPort2);
    EXPECT_EQ(0u, coder.opt4);
    EXPECT_EQ(addr("10.2.1.82").s_addr, rule.dstIp);
    EXPECT_EQ("00:03:19:00:15:89", mac(rule.dstMac));
    EXPECT_EQ(addr("10.2.1.82").s_addr, rule.srcIp);
    EXPECT_EQ("00:03:19:00:15:89", mac(rule.srcMac));
    EXPECT_EQ(htons(50007), rule.port);

    // Own WAN address with a port outside the chip: device 1.
    ASSERT_EQ(0, SVIP_libVoIP_CFG_Set(0, 7, 50007, 10000, 1, 0, nullptr, 0, &coder, &rule));
    EXPECT_EQ(addr("10.2.2.81").s_addr, rule.dstIp);
    EXPECT_EQ("00:03:19:00:15:90", mac(rule.dstMac));

    // A remote peer through its next hop.
    const unsigned char hop[6] = {2, 0, 0, 0, 0, 9};
    ASSERT_EQ(0, SVIP_libVoIP_CFG_Set(0, 20, 50020, 4000, -1, 0, hop, addr("192.0.2.9").s_addr, &coder, &rule));
    EXPECT_EQ(addr("192.0.2.9").s_addr, coder.dstIp);
    EXPECT_EQ(addr("192.0.2.9").s_addr, rule.dstIp);
    EXPECT_EQ("02:00:00:00:00:09", mac(rule.dstMac));
    EXPECT_EQ(htons(4000), coder.dstPort);

    EXPECT_EQ(16, SVIP_libVoIP_CFG_Set(0, 7, 50007, 4000, -1, 0, nullptr, 0, &coder, &rule));
    EXPECT_EQ(16, SVIP_libVoIP_CFG_Set(6, 7, 50007, 4000, 0, 0, nullptr, 0, &coder, &rule));
    // The host's interfaces are preconditions.
    ASSERT_EQ(0, nvram_set("wan_device", "qvnone0"));
    EXPECT_EQ(1, SVIP_libVoIP_CFG_Set(0, 7, 50007, 4000, 0, 0, nullptr, 0, &coder, &rule));
    nvram_unset("wan_device");
}

TEST_F(SvipLib, NextHopInTheSimulation)
{
    unsigned char m[6];
    EXPECT_EQ(20, SVIP_libMAC_AddressForVoIPGet(addr("127.0.0.1"), nullptr));
    // Our own address: our own MAC.
    EXPECT_EQ(0, SVIP_libMAC_AddressForVoIPGet(addr("127.0.0.1"), m));
    EXPECT_EQ("00:00:00:00:00:00", mac(m));

    // On the subnet and unknown: one probe. Without the probe program that
    // fails; with the stand-in (which probes only in a test namespace) the
    // table still has no entry.
    qvtest::printed().clear();
    EXPECT_EQ(22, SVIP_libMAC_AddressForVoIPGet(addr("127.0.0.5"), m));
    EXPECT_NE(std::string::npos, qvtest::printed().find("SVIP_libArping: executing: [/usr/bin/arping -f -c 1 127.0.0.5], failed!"))
        << qvtest::printed();
    layOutWithRootScript();
    EXPECT_EQ(13, SVIP_libMAC_AddressForVoIPGet(addr("127.0.0.5"), m));
    EXPECT_EQ(1, probes());

    // Off the subnet: the route table under the simulation root; no probe.
    std::string route = "/proc/net/route";
    unlink((qvtest::root() + route).c_str());
    EXPECT_EQ(15, SVIP_libMAC_AddressForVoIPGet(addr("192.0.2.1"), m));
    qvtest::writeRootFile(route.c_str(), "");
    EXPECT_EQ(21, SVIP_libMAC_AddressForVoIPGet(addr("192.0.2.1"), m));
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    qvtest::writeRootFile(route.c_str(), header + "lo\t0000000A\n");
    qvtest::printed().clear();
    EXPECT_EQ(21, SVIP_libMAC_AddressForVoIPGet(addr("192.0.2.1"), m));
    qvtest::writeRootFile(route.c_str(), header + "lo\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n");
    EXPECT_EQ(21, SVIP_libMAC_AddressForVoIPGet(addr("192.0.2.1"), m)) << "no line matches";
    qvtest::writeRootFile(route.c_str(), header + "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    EXPECT_EQ(13, SVIP_libMAC_AddressForVoIPGet(addr("192.0.2.1"), m)) << "gateway 127.0.0.1 has no ARP entry";
    EXPECT_EQ(1, probes()) << "no probe for a gateway";
}

// After a WAN address change the NAT device is reopened; the rules of
// streams that run stay installed.
class SvipLibDevice : public DeviceTest {};

TEST_F(SvipLibDevice, InitNatKeepsTheRulesOfRunningStreams)
{
    Vinetic* v = start();
    EXPECT_EQ(1, sim.stats().handlesNat);
    qv_vc_nat_rule rule{};
    rule.port = htons(50004);
    ASSERT_EQ(0, SVIP_NAT_RuleAdd(&rule));
    EXPECT_TRUE(v->initNAT());
    EXPECT_EQ(1, sim.stats().handlesNat);
    EXPECT_EQ("nat port=50004 dst=0.0.0.0 src=0.0.0.0\nok\n", ctl("chip nat"));
    qv_vc_nat_rule byPort{};
    byPort.port = htons(50004);
    EXPECT_EQ(0, SVIP_NAT_RuleRemove(&byPort)) << "the reopened device reaches the rule";
    EXPECT_TRUE(v->setIPAndMAC());
    stopDevice();
    EXPECT_EQ(0, sim.stats().handlesNat) << "the device closes it when deleted";
}

} // namespace
