// The network monitor on loopback ("wan_device" = lo), with stund on
// 127.0.0.1 + 127.0.0.2 and a silent STUN server. The test drives the passes
// itself and moves the wall clock where the monitor counts time; the silent
// server moves the clock past each of the STUN client's tries.
//
// Covers: the first pass (WAN settings, board MAC, ":80" from the NAT
// detection or cleared, signalling control started once), a WAN interface
// without an address (the first pass repeats, nothing starts), the
// connectivity probe (down after the configured misses with one DHCP renew
// request, up again on an answer, given up after early misses), "netstop"
// and "ipchange" as the D-Bus interface calls them, the gateway and DNS
// readers, the DHCP client's pid check. Leaves out: address and link changes
// and the gratuitous ARP (tests/e2e/netns_monitor, in a network namespace).
#include "ClockWait.h"
#include "ConfigManager.h"
#include "MainLoop.h"
#include "NetworkMonitor.h"
#include "PThread.h"
#include "STUN.h"
#include "SipSigControl.h"
#include "TestRoot.h"
#include "Utils.h"
#include "dbgstream.h"
#include "monitor_test_util.h"
#include "nvram.h"
#include "qv_root.h"
#include "stun_fake_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

using qvtest::PeerScript;

namespace {

std::string nvramText(char const* key)
{
    char const* v = nvram_get(key);
    return v ? v : "(unset)";
}

unsigned word(unsigned short const* halves)
{
    return (unsigned(halves[0]) << 16) | halves[1];
}

// A STUN server on 127.0.0.1 that never answers. As each request arrives it
// lets the time of the client's try pass (send n of a test waits n seconds),
// so the clocks move as they would while the tries run out.
class SilentServer {
public:
    SilentServer()
        : server([](StunFakeServer::Request const&) { return std::vector<StunFakeServer::Reply>(); },
                 [this](StunFakeServer::Request const& r) { ClockWait::advance(server.sends(r.txid)); }),
          port(static_cast<unsigned short>(server.port()))
    {
    }
    StunFakeServer server;
    unsigned short port;
};

// Which first-pass settings a test wants; applied to the store before the
// configuration is loaded.
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As main does: the first pass starts signalling control.
        NetworkMonitor::setNetworkReadyHook(&SipSigControl::startOnNetworkReady);
        baseThreads = PThread::getThreadCount();
        dbg.setLogLevel(DEBUG);
        for (char const* key : {"76", "52", "474", "475", "84", ":80"})
            nvram_unset(key);
        nvram_set("wan_device", "lo");
        // The stacks signalling control starts take random local ports, each
        // one no other socket holds, not the fixed 5060-5090 the cases
        // running side by side would all share.
        nvram_set("78", "1");
        qvtest::writeRootFile("/proc/net/route",
                              "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                              "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"
                              "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n");
        qvtest::writeRootFile("/etc/resolv.conf", "nameserver 127.0.0.1:5353\n");
    }

    void TearDown() override
    {
        NetworkMonitor* monitor = NetworkMonitor::getInstance();
        if (monitor->getNetworkReady()) {
            SipSigControl::getInstance()->stop();
            qvtest::eventually([&] { return PThread::getThreadCount() <= baseThreads; }, 3000);
            qvtest::sleepMs(100);  // the thread object deletes itself after the count drops
        }
        NetworkMonitor::deleteInstance();
        recorder.reset();
        ConfigManager::deleteInstance();
        qv_clock_reset();
        if (devMac) {
            delete[] devMac;
            devMac = nullptr;
        }
    }

    // Loads the configuration and makes the monitor (its construction time
    // is the probe's reference time).
    NetworkMonitor* makeMonitor()
    {
        ConfigManager::getInstance()->load();
        recorder = std::make_unique<qvtest::NetEventRecorder>();
        return NetworkMonitor::getInstance();
    }

    bool waitThreads(int n)
    {
        return qvtest::eventually([&] { return PThread::getThreadCount() == n; }, 3000);
    }

    int logCount(size_t from, std::string const& text) { return qvtest::logCount(from, text); }

    int baseThreads = 0;
    std::unique_ptr<qvtest::NetEventRecorder> recorder;
};

using MonitorStundTest = qvtest::WithStund<MonitorTest>;

} // namespace

TEST_F(MonitorStundTest, FirstPassDetectsOpenInternetAndStartsSignallingOnce)
{
    nvram_set("76", stundServer().c_str());
    nvram_set("52", "1");  // profile 1: NAT traversal by STUN
    safe_strcpy(devMac, "00:1a:2b:3c:4d:5e");
    NetworkMonitor* monitor = makeMonitor();
    ASSERT_TRUE(ConfigManager::getInstance()->isSTUNUsed());

    monitor->run();

    EXPECT_EQ("Open Internet", nvramText(":80"));
    EXPECT_TRUE(monitor->getNetworkReady());
    EXPECT_EQ(0x7f000001u, word(monitor->getMyWANIPAddr().half));
    EXPECT_EQ(0xff000000u, word(monitor->getMyWANNetmask().half));
    EXPECT_EQ(0xc0a80101u, word(monitor->getMyWANGateway().half));
    EXPECT_EQ(0x7f000001u, word(monitor->getMyWANDNSServer().half));
    unsigned char const mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(0, memcmp(mac, monitor->getMyWANMacAddr(), 6));
    EXPECT_TRUE(waitThreads(baseThreads + 1)) << "signalling control's thread runs";

    for (int i = 0; i < 20; ++i)
        monitor->run();
    EXPECT_TRUE(waitThreads(baseThreads + 1)) << "started once only";
    EXPECT_EQ("Open Internet", nvramText(":80")) << "the detection runs once";
    // On loopback neither the address nor the link changes.
    EXPECT_TRUE(recorder->types.empty() && (recorder->drain(), recorder->types.empty()));
}

TEST_F(MonitorTest, SilentStunServerGivesUdpBlocked)
{
    SilentServer silent;
    nvram_set("76", ("127.0.0.1:" + std::to_string(silent.port)).c_str());
    nvram_set("52", "1");
    NetworkMonitor* monitor = makeMonitor();

    monitor->run();  // test I: three sends, each try ended by the server

    EXPECT_EQ("UDP Blocked", nvramText(":80"));
    EXPECT_TRUE(monitor->getNetworkReady());
    EXPECT_TRUE(waitThreads(baseThreads + 1));
}

TEST_F(MonitorTest, WithoutStunTheNatTextIsCleared)
{
    nvram_set(":80", "Symmetric NAT");
    safe_strcpy(devMac, "00:11:22:33:44");  // five fields: no MAC
    NetworkMonitor* monitor = makeMonitor();

    monitor->run();

    EXPECT_EQ("", nvramText(":80"));
    EXPECT_TRUE(monitor->getNetworkReady());
    unsigned char const zero[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(zero, monitor->getMyWANMacAddr(), 6));
}

TEST_F(MonitorTest, WanWithoutAddressRepeatsTheFirstPass)
{
    nvram_set("wan_device", "qvnosuchif0");
    nvram_set(":80", "before");
    NetworkMonitor* monitor = makeMonitor();

    for (int i = 0; i < 20; ++i)
        monitor->run();

    EXPECT_FALSE(monitor->getNetworkReady());
    EXPECT_EQ("before", nvramText(":80")) << "no detection without an address";
    EXPECT_EQ(baseThreads, PThread::getThreadCount()) << "signalling control not started";
    EXPECT_EQ(0u, word(monitor->getMyWANIPAddr().half));
    EXPECT_EQ(0, recorder->count(Event::NET_PUBLIC_IP_CHANGE));
}

TEST_F(MonitorTest, NetstopAndIpchangeRequests)
{
    NetworkMonitor* monitor = makeMonitor();
    monitor->run();
    ASSERT_TRUE(monitor->getNetworkReady());

    monitor->setLinkDown();
    EXPECT_EQ(1, recorder->count(Event::NET_WAN_LINK_DOWN));

    // The address did not change; it is announced all the same.
    monitor->getIntfAddrNow();
    EXPECT_EQ(1, recorder->count(Event::NET_PUBLIC_IP_CHANGE));
    ASSERT_EQ(1u, recorder->addresses.size());
    EXPECT_EQ(0x7f000001u, recorder->addresses[0]);

    // The link check comes back on the second pass: "lo" is up, so the link
    // that "netstop" marked down is reported up, once.
    recorder->clear();
    monitor->run();
    EXPECT_EQ(0, recorder->count(Event::NET_WAN_LINK_UP));
    monitor->run();
    EXPECT_EQ(NetworkMonitor::getLinkStatus("eth0") ? 1 : 0, recorder->count(Event::NET_WAN_LINK_UP));
}

// The simulation's own WAN address on loopback ("wan_address"): taken from
// the first pass on, announced by "ipchange", and no change seen later; on
// any other device, or when it is no address of 127.0.0.0/8, the
// interface's own address counts.
TEST_F(MonitorTest, SimulationWanAddressOnLoopback)
{
    struct Case {
        char const* device;
        char const* address;  // nullptr: unset
        unsigned expected;
    } const cases[] = {
        {"lo", "127.0.10.1", 0x7f000a01u},
        {"lo", nullptr, 0x7f000001u},
        {"lo", "192.0.2.1", 0x7f000001u},
        {"lo", "127.0.10", 0x7f000001u},
    };
    // One monitor per case; signalling control stays out of it.
    NetworkMonitor::setNetworkReadyHook(nullptr);
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + (c.address ? c.address : "(unset)"));
        nvram_set("wan_device", c.device);
        if (c.address)
            nvram_set("wan_address", c.address);
        else
            nvram_unset("wan_address");
        NetworkMonitor* monitor = makeMonitor();
        monitor->run();
        ASSERT_TRUE(monitor->getNetworkReady());
        EXPECT_EQ(c.expected, word(monitor->getMyWANIPAddr().half));
        EXPECT_EQ(0xff000000u, word(monitor->getMyWANNetmask().half));
        for (int i = 0; i <= NetworkMonitor::PASSES_PER_CHECK + 1; ++i)
            monitor->run();
        recorder->drain();
        EXPECT_EQ(0, recorder->count(Event::NET_PUBLIC_IP_CHANGE)) << "the periodic check sees no change";
        monitor->getIntfAddrNow();
        recorder->drain();
        ASSERT_EQ(1u, recorder->addresses.size());
        EXPECT_EQ(c.expected, recorder->addresses[0]);
        NetworkMonitor::deleteInstance();
    }
    nvram_unset("wan_address");
}

// The wall clock is moved so that no pass falls in the early-failure window
// (40, 60] s after start.
TEST_F(MonitorStundTest, ConnectivityDownAfterMaxMissesThenUp)
{
    SilentServer silent;
    nvram_set("76", ("127.0.0.1:" + std::to_string(silent.port)).c_str());
    nvram_set("474", "1");  // STUN detects the network
    nvram_set("475", "3");  // three misses
    qvtest::DhcpClientStandin dhcp;
    ASSERT_TRUE(dhcp.start(qv_path("/var/run/udhcpc.pid"), qvtest::root() + "/renewals"));
    NetworkMonitor* monitor = makeMonitor();
    STUN* stun = STUN::getInstance();

    qv_clock_shift_wall(1);
    monitor->run();  // first pass, probe 1
    EXPECT_EQ(1, monitor->getNetConnectivityCount());
    qv_clock_shift_wall(1);
    monitor->run();  // not due yet (keep-alive 20: every 18 s)
    EXPECT_EQ(1, stun->getInitConnectivityMissCount());

    qv_clock_shift_wall(18);
    monitor->run();  // probe 2, about 26 s after start
    EXPECT_EQ(2, monitor->getNetConnectivityCount());
    EXPECT_TRUE(monitor->getNetworkStatus());
    EXPECT_EQ(0, recorder->count(Event::NETWORK_CONNECTIVITY_DOWN));

    qv_clock_shift_wall(40);
    size_t log = qvtest::logSize();
    monitor->run();  // probe 3, past 60 s
    EXPECT_EQ(3, monitor->getNetConnectivityCount());
    EXPECT_FALSE(monitor->getNetworkStatus());
    EXPECT_EQ(1, recorder->count(Event::NETWORK_CONNECTIVITY_DOWN));
    EXPECT_EQ(1, logCount(log, "Send signal to restart "));
    EXPECT_EQ(1, dhcp.waitRenewals(1, 3000));

    // The server answers again.
    ASSERT_TRUE(stun->init("127.0.0.1", static_cast<unsigned short>(peer->port())));
    qv_clock_shift_wall(19);
    monitor->run();
    EXPECT_EQ(0, monitor->getNetConnectivityCount());
    EXPECT_TRUE(monitor->getNetworkStatus());
    EXPECT_EQ(1, recorder->count(Event::NETWORK_CONNECTIVITY_UP));
    EXPECT_EQ(1, recorder->count(Event::NETWORK_CONNECTIVITY_DOWN));
    dhcp.stop();
    EXPECT_EQ(1, dhcp.renewals()) << "coming back up asks for no renewal";
}

TEST_F(MonitorTest, ProbeGivenUpAfterEarlyMisses)
{
    SilentServer silent;
    nvram_set("76", ("127.0.0.1:" + std::to_string(silent.port)).c_str());
    nvram_set("474", "1");
    NetworkMonitor* monitor = makeMonitor();
    STUN* stun = STUN::getInstance();

    qv_clock_shift_wall(1);
    monitor->run();  // miss 1
    qv_clock_shift_wall(19);
    monitor->run();  // miss 2, about 26 s after start
    ASSERT_EQ(2, stun->getInitConnectivityMissCount());

    size_t log = qvtest::logSize();
    qv_clock_shift_wall(18);
    monitor->run();  // about 50 s: given up
    EXPECT_EQ(1, logCount(log, "Killed net connectivity probe, init miss:2"));

    qv_clock_shift_wall(20);
    log = qvtest::logSize();
    for (int i = 0; i < 3; ++i)
        monitor->run();
    EXPECT_EQ(0, logCount(log, "Net prob connectivity"));
    EXPECT_EQ(2, stun->getInitConnectivityMissCount()) << "no probe after giving up";
    EXPECT_TRUE(monitor->getNetworkStatus()) << "the state stays as it was";
}

TEST(NetworkMonitorHelpers, GatewayFromRouteFile)
{
    std::string longLine(600, 'x');
    struct Case {
        char const* name;
        std::string content;  // "-" : no file
        bool found;
        unsigned gateway;
    } const cases[] = {
        {"second line", "Iface\tDestination\tGateway\neth0\t0000A8C0\t00000000\neth0\t00000000\t0101A8C0\n", true,
         0xc0a80101},
        {"no default route", "Iface\tDestination\tGateway\neth0\t0000A8C0\t00000000\n", false, 0},
        {"header only", "Iface\tDestination\tGateway\n", false, 0},
        {"malformed lines", "eth0 zz 0101A8C0\neth0\n\neth1 00000000 0201A8C0\n", true, 0xc0a80102},
        // The tail of an overlong line is not read as a line of its own.
        {"overlong line", "eth0 " + longLine + " eth0 00000000 0301A8C0\neth0 00000000 0401A8C0\n", true,
         0xc0a80104},
        {"no file", "-", false, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content == "-")
            remove(qv_path("/proc/net/route").c_str());
        else
            qvtest::writeRootFile("/proc/net/route", c.content);
        unsigned short gw[2] = {1, 1};
        EXPECT_EQ(c.found, NetworkMonitor::getGateway(gw));
        EXPECT_EQ(c.gateway, word(gw));
    }
}

TEST(NetworkMonitorHelpers, DnsServerFromResolvConf)
{
    struct Case {
        char const* name;
        char const* content;  // null: no file
        bool found;
        unsigned server;
    } const cases[] = {
        {"after comments", "# local\nsearch qv.test\nnameserver 10.0.0.53\nnameserver 1.1.1.1\n", true, 0x0a000035},
        {"with a port", "nameserver 127.0.0.1:5353\n", true, 0x7f000001},
        {"first is IPv6", "nameserver ::1\nnameserver 1.2.3.4\n", false, 0},
        {"octet too large", "nameserver 300.1.1.1\n", false, 0},
        {"trailing text", "nameserver 1.2.3.4x\n", false, 0},
        {"no nameserver", "options timeout:2\n", false, 0},
        {"no file", nullptr, false, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.content)
            remove(qv_path("/etc/resolv.conf").c_str());
        else
            qvtest::writeRootFile("/etc/resolv.conf", c.content);
        unsigned short dns[2] = {1, 1};
        EXPECT_EQ(c.found, NetworkMonitor::getDNSServer(dns));
        EXPECT_EQ(c.server, word(dns));
    }
}

TEST(NetworkMonitorHelpers, InterfaceReaders)
{
    unsigned short addr[2] = {0, 0};
    unsigned short mask[2] = {0, 0};
    EXPECT_TRUE(NetworkMonitor::getIntfAddr("lo", addr, mask));
    EXPECT_EQ(0x7f000001u, word(addr));
    EXPECT_EQ(0xff000000u, word(mask));
    EXPECT_FALSE(NetworkMonitor::getIntfAddr("qvnosuchif0", addr, mask));
    unsigned char mac[6];
    EXPECT_FALSE(NetworkMonitor::getMacAddr("qvnosuchif0", mac));
    // A link whose state cannot be read counts as up.
    EXPECT_TRUE(NetworkMonitor::getLinkStatus("qvnosuchif0"));
    EXPECT_TRUE(NetworkMonitor::getLinkStatus("lo"));
}

// Outside a namespace a test registered, no raw frame leaves, whatever the
// interface is called.
TEST(NetworkMonitorHelpers, NoGratuitousArpOutsideATestNamespace)
{
    dbg.setLogLevel(DEBUG);
    size_t log = qvtest::logSize();
    NetworkMonitor::sendGratuitousARP("eth0", htonl(0x0a000001));
    EXPECT_EQ(1, qvtest::logCount(log, "not sent on eth0 outside a test namespace"));
    NetworkMonitor::sendGratuitousARP("lo", htonl(0x7f000001));
    EXPECT_EQ(1, qvtest::logCount(log, "not sent on")) << "only \"eth\" interfaces get an announcement";
}

namespace {
std::atomic<int> g_usr1(0);
void onUsr1(int)
{
    ++g_usr1;
}
} // namespace

// The renew request reached through "netstop", "ipchange" and the link
// check that follows (the link of "eth0" reads as up here, or cannot be read
// and counts as up): SIGUSR1 goes to the DHCP client only, never to another
// process a stale pid file names. Each case ends the client before it counts
// what the client received.
TEST_F(MonitorTest, RenewRequestOnlyToTheDhcpClient)
{
    if (!NetworkMonitor::getLinkStatus("eth0"))
        GTEST_SKIP() << "the host's eth0 link is down";
    std::string pidFile = qv_path("/var/run/udhcpc.pid");
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onUsr1;
    sigaction(SIGUSR1, &sa, nullptr);

    NetworkMonitor* monitor = makeMonitor();
    monitor->run();
    ASSERT_TRUE(monitor->getNetworkReady());
    struct Case {
        std::string pid;  // "self": this process; "client": the DHCP client
        int renewals;
    } const cases[] = {
        {"self", 0},  // a process that is not the DHCP client
        {"-1", 0},    // would be every process
        {"0", 0},
        {"junk", 0},
        {"client", 1},
    };
    int round = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.pid);
        qvtest::DhcpClientStandin dhcp;
        ASSERT_TRUE(dhcp.start(pidFile, qvtest::root() + "/renewals" + std::to_string(++round)));
        std::string pid = c.pid == "self" ? std::to_string(getpid())
                          : c.pid == "client" ? std::to_string(dhcp.pid())
                                              : c.pid;
        qvtest::writeRootFile("/var/run/udhcpc.pid", pid + "\n");
        recorder->clear();
        monitor->setLinkDown();
        monitor->getIntfAddrNow();
        monitor->run();
        monitor->run();
        EXPECT_EQ(1, recorder->count(Event::NET_WAN_LINK_UP));
        dhcp.stop();
        EXPECT_EQ(c.renewals, dhcp.renewals());
    }
    // A signal this thread sends to its own process is handled before kill()
    // returns, so none has come.
    EXPECT_EQ(0, g_usr1.load());
    signal(SIGUSR1, SIG_DFL);
}
