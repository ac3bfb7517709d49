// The network monitor on a real link: a network namespace of the test's own
// ("qvtest-mon-<pid>", made with `ip netns`) holding a veth pair, eth0 (the
// WAN) and its peer qvpeer0. The test's main thread enters the namespace,
// so the monitor's sockets, ioctls and raw frames stay inside it; nothing
// leaves the namespace. The test drives the passes itself: a change is
// noticed only by the periodic check, on every 17th pass.
//
// Covers: the first pass's gratuitous ARP (captured on the peer, the 42-byte
// layout); a WAN without an address at start; an address change posting the
// public address event and a new announcement; the peer going down and up
// (link down, link up and one renew request to the stand-in DHCP client);
// "netstop" silencing the check until "ipchange". Needs root and `ip netns`.
#include "ConfigManager.h"
#include "NetworkMonitor.h"
#include "PThread.h"
#include "SipSigControl.h"
#include "TestNetns.h"
#include "TestRoot.h"
#include "dbgstream.h"
#include "monitor_test_util.h"
#include "nvram.h"
#include "qv_root.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <memory>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

struct ArpFrame {
    unsigned char bytes[64];
    ssize_t length;
};

class NetnsMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0u, geteuid()) << "network namespaces need root";
        ASSERT_EQ(0, access(qvtest::kIpProgram, X_OK)) << qvtest::kIpProgram;
        ASSERT_EQ(0, netns.add()) << "ip netns add " << netns.name();
        ASSERT_EQ(0, ip({"link", "add", "eth0", "type", "veth", "peer", "name", "qvpeer0"}));
        ASSERT_EQ(0, ip({"link", "set", "lo", "up"}));
        ASSERT_EQ(0, ip({"link", "set", "eth0", "up"}));
        ASSERT_EQ(0, ip({"link", "set", "qvpeer0", "up"}));
        ASSERT_TRUE(netns.enter());

        // As main does: the first pass starts signalling control.
        NetworkMonitor::setNetworkReadyHook(&SipSigControl::startOnNetworkReady);
        baseThreads = PThread::getThreadCount();
        dbg.setLogLevel(DEBUG);
        nvram_set("wan_device", "eth0");
        for (char const* key : {"76", "52", "474"})
            nvram_unset(key);
        qvtest::writeRootFile("/proc/net/route", "Iface\tDestination\tGateway\neth0\t00000000\t01004D0A\n");
        qvtest::writeRootFile("/etc/resolv.conf", "nameserver 10.77.0.53\n");
        ConfigManager::getInstance()->load();
        recorder = std::make_unique<qvtest::NetEventRecorder>();
        capture = openCapture();
        ASSERT_GE(capture, 0);
    }

    void TearDown() override
    {
        if (NetworkMonitor::getInstance()->getNetworkReady()) {
            SipSigControl::getInstance()->stop();
            qvtest::eventually([&] { return PThread::getThreadCount() <= baseThreads; }, 3000);
            qvtest::sleepMs(100);
        }
        NetworkMonitor::deleteInstance();
        recorder.reset();
        ConfigManager::deleteInstance();
        if (capture >= 0)
            close(capture);
        netns.leave();
        netns.remove();
    }

    // A packet socket on the peer end: what eth0 sends arrives there.
    static int openCapture()
    {
        int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
        if (s < 0)
            return -1;
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_ARP);
        ll.sll_ifindex = static_cast<int>(if_nametoindex("qvpeer0"));
        if (ll.sll_ifindex == 0 || bind(s, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
            close(s);
            return -1;
        }
        return s;
    }

    // The next ARP frame announcing address (host order), within ms.
    bool nextAnnouncement(unsigned address, ArpFrame& frame, int ms)
    {
        unsigned char want[4] = {static_cast<unsigned char>(address >> 24), static_cast<unsigned char>(address >> 16),
                                 static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address)};
        for (int waited = 0; waited < ms; waited += 50) {
            pollfd p = {capture, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                frame.length = recv(capture, frame.bytes, sizeof frame.bytes, 0);
                if (frame.length >= 32 && memcmp(frame.bytes + 28, want, 4) == 0)
                    return true;
            }
        }
        return false;
    }

    static std::vector<unsigned char> expectedFrame(unsigned address)
    {
        unsigned char mac[6] = {0};
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "eth0");
        if (ioctl(s, SIOCGIFHWADDR, &ifr) == 0)
            memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
        close(s);
        std::vector<unsigned char> f;
        auto put = [&](std::initializer_list<unsigned> bytes) {
            for (unsigned b : bytes)
                f.push_back(static_cast<unsigned char>(b));
        };
        auto putMac = [&] { f.insert(f.end(), mac, mac + 6); };
        auto putIP = [&] { put({address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff}); };
        put({0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
        putMac();
        put({0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01});
        putMac();
        putIP();
        put({0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
        putIP();
        return f;
    }

    void expectAnnouncement(unsigned address)
    {
        ArpFrame frame{};
        ASSERT_TRUE(nextAnnouncement(address, frame, 3000)) << "no gratuitous ARP captured";
        std::vector<unsigned char> got(frame.bytes, frame.bytes + frame.length);
        EXPECT_EQ(expectedFrame(address), got);
    }

    // Runs n passes; the number of events of type t they posted.
    int passes(NetworkMonitor* monitor, int n, Event::EventType t)
    {
        recorder->clear();
        for (int i = 0; i < n; ++i)
            monitor->run();
        return recorder->count(t);
    }

    // `ip -n <the namespace> args...`.
    int ip(const std::vector<std::string>& args) const { return netns.ip(args); }

    qvtest::TestNetns netns{"qvtest-mon-"};
    int capture = -1;
    int baseThreads = 0;
    std::unique_ptr<qvtest::NetEventRecorder> recorder;
};

unsigned word(unsigned short const* halves)
{
    return (unsigned(halves[0]) << 16) | halves[1];
}

const unsigned FIRST = 0x0a4d0001;   // 10.77.0.1
const unsigned SECOND = 0x0a4d0009;  // 10.77.0.9

} // namespace

TEST_F(NetnsMonitorTest, AnnouncesTheAddressAndNoticesChanges)
{
    ASSERT_EQ(0, ip({"addr", "add", "10.77.0.1/24", "dev", "eth0"}));
    qvtest::DhcpClientStandin dhcp;
    ASSERT_TRUE(dhcp.start(qv_path("/var/run/udhcpc.pid"), qvtest::root() + "/renewals"));
    NetworkMonitor* monitor = NetworkMonitor::getInstance();

    monitor->run();
    ASSERT_TRUE(monitor->getNetworkReady());
    EXPECT_EQ(FIRST, word(monitor->getMyWANIPAddr().half));
    EXPECT_EQ(0xffffff00u, word(monitor->getMyWANNetmask().half));
    EXPECT_EQ(0x0a4d0001u, word(monitor->getMyWANGateway().half));
    EXPECT_EQ(0x0a4d0035u, word(monitor->getMyWANDNSServer().half));
    expectAnnouncement(FIRST);

    // The address changes; the 17th pass after the first notices it.
    ASSERT_EQ(0, ip({"addr", "del", "10.77.0.1/24", "dev", "eth0"}));
    ASSERT_EQ(0, ip({"addr", "add", "10.77.0.9/24", "dev", "eth0"}));
    EXPECT_EQ(0, passes(monitor, 16, Event::NET_PUBLIC_IP_CHANGE));
    EXPECT_EQ(1, passes(monitor, 1, Event::NET_PUBLIC_IP_CHANGE));
    ASSERT_EQ(1u, recorder->addresses.size());
    EXPECT_EQ(SECOND, recorder->addresses[0]);
    EXPECT_EQ(SECOND, word(monitor->getMyWANIPAddr().half));
    expectAnnouncement(SECOND);

    // The far end goes down: eth0 loses its carrier.
    ASSERT_EQ(0, ip({"link", "set", "qvpeer0", "down"}));
    EXPECT_EQ(0, passes(monitor, 16, Event::NET_WAN_LINK_DOWN));
    EXPECT_EQ(1, passes(monitor, 1, Event::NET_WAN_LINK_DOWN));
    EXPECT_EQ(0, passes(monitor, 17, Event::NET_WAN_LINK_DOWN)) << "reported once";

    // Up again: link up and one renew request.
    ASSERT_EQ(0, ip({"link", "set", "qvpeer0", "up"}));
    EXPECT_EQ(1, passes(monitor, 17, Event::NET_WAN_LINK_UP));
    EXPECT_EQ(1, dhcp.waitRenewals(1, 3000));
    EXPECT_EQ(0, passes(monitor, 17, Event::NET_WAN_LINK_UP));
    qvtest::sleepMs(200);
    EXPECT_EQ(1, dhcp.renewals());
}

TEST_F(NetnsMonitorTest, WanWithoutAddressAtStart)
{
    NetworkMonitor* monitor = NetworkMonitor::getInstance();
    for (int i = 0; i < 5; ++i)
        monitor->run();
    EXPECT_FALSE(monitor->getNetworkReady());
    EXPECT_EQ(baseThreads, PThread::getThreadCount()) << "no signalling before the WAN has an address";
    ArpFrame frame{};
    EXPECT_FALSE(nextAnnouncement(0, frame, 200));

    ASSERT_EQ(0, ip({"addr", "add", "10.77.0.1/24", "dev", "eth0"}));
    monitor->run();
    EXPECT_TRUE(monitor->getNetworkReady());
    expectAnnouncement(FIRST);
}

TEST_F(NetnsMonitorTest, NetstopSilencesTheCheckUntilIpchange)
{
    ASSERT_EQ(0, ip({"addr", "add", "10.77.0.1/24", "dev", "eth0"}));
    NetworkMonitor* monitor = NetworkMonitor::getInstance();
    monitor->run();
    ASSERT_TRUE(monitor->getNetworkReady());
    expectAnnouncement(FIRST);

    recorder->clear();
    monitor->setLinkDown();
    EXPECT_EQ(1, recorder->count(Event::NET_WAN_LINK_DOWN));
    // A cable unplug now is not reported again, and the peer coming back is
    // not seen while the check is off.
    ASSERT_EQ(0, ip({"link", "set", "qvpeer0", "down"}));
    EXPECT_EQ(0, passes(monitor, 40, Event::NET_WAN_LINK_DOWN));
    ASSERT_EQ(0, ip({"link", "set", "qvpeer0", "up"}));
    EXPECT_EQ(0, passes(monitor, 40, Event::NET_WAN_LINK_UP));

    // "ipchange": the unchanged address is announced again, and the check
    // runs on the second pass after it.
    recorder->clear();
    monitor->getIntfAddrNow();
    EXPECT_EQ(1, recorder->count(Event::NET_PUBLIC_IP_CHANGE));
    expectAnnouncement(FIRST);
    EXPECT_EQ(0, passes(monitor, 1, Event::NET_WAN_LINK_UP));
    EXPECT_EQ(1, passes(monitor, 1, Event::NET_WAN_LINK_UP));
}
