// The whole gateway in a network namespace of the test's own
// ("qvtest-reg-<pid>"): a veth pair, eth0 (the WAN, 10.77.0.1/24) and its
// peer qvpeer0; kamailio, qv_chipsim, qv_ata and tshark all start from the
// test's main thread after it entered the namespace, so nothing leaves it.
// Account 0 registers with kamailio (on the namespace's 127.0.0.1) from
// eth0's address, with NAT keep-alives every 10 s.
//
// Taking qvpeer0 down takes eth0's carrier: once the network monitor has
// seen it, no REGISTER, SUBSCRIBE or keep-alive leaves until it has seen
// the link back; then the stack is set up again and registers. A new
// address on eth0 re-registers from that address. Absence is proved after
// the fact from the capture, over the window the monitor itself takes to
// notice the link's return. The monitor looks every 17th pass of the main
// loop, so each change takes up to about a minute to be seen.
#include "GatewayHarness.h"
#include "QvAtaProcess.h"
#include "TestNetns.h"
#include "TestRoot.h"
#include "VcTestEnv.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

double wallNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One packet from the gateway to the registrar as tshark shows it.
struct Sent {
    double time = 0;
    std::string source;
    int payload = 0;      // UDP payload bytes
    std::string method;   // SIP method, "" for anything else
};

class RegistrationNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0u, geteuid()) << "network namespaces need root";
        ASSERT_EQ(0, access(qvtest::kIpProgram, X_OK)) << qvtest::kIpProgram;
        ASSERT_EQ(0, netns.add()) << "ip netns add " << netns.name();
        ASSERT_EQ(0, netns.ip({"link", "add", "eth0", "type", "veth", "peer", "name", "qvpeer0"}));
        ASSERT_EQ(0, netns.ip({"link", "set", "lo", "up"}));
        ASSERT_EQ(0, netns.ip({"link", "set", "eth0", "up"}));
        ASSERT_EQ(0, netns.ip({"link", "set", "qvpeer0", "up"}));
        ASSERT_EQ(0, netns.ip({"addr", "add", "10.77.0.1/24", "dev", "eth0"}));
        ASSERT_TRUE(netns.enter());

        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_mac", "00:11:22:33:44:55\n");
        qvtest::writeRootFile("/proc/net/route", "Iface\tDestination\tGateway\neth0\t00000000\t01004D0A\n");
        qvtest::writeRootFile("/etc/resolv.conf", "nameserver 10.77.0.53\n");
        ASSERT_EQ(0, nvram_set(":syslog_id", "qvnetns"));
        ASSERT_EQ(0, nvram_set("208", "1"));
        ASSERT_EQ(0, nvram_set("wan_device", "eth0"));
        ASSERT_TRUE(chip.start()) << "qv_chipsim did not start";
        kport = qvtest::startRegistrar(kamailio, {0}, "secret");
        ASSERT_NE(0, kport) << kamailio.error();
        qvtest::GatewayAccounts accounts;
        accounts.server = "127.0.0.1:" + std::to_string(kport);
        ASSERT_TRUE(accounts.write({0}));
        ASSERT_TRUE(qvtest::setKey("40", std::to_string(qvtest::sipPortBase())));
        ASSERT_TRUE(qvtest::setKey("52", "2"));   // NAT traversal: keep-alives
        ASSERT_TRUE(qvtest::setKey("84", "10"));  // every 10 s
        ASSERT_EQ(0, nvram_commit());
        ASSERT_TRUE(capture.start(qvtest::root(), "udp port " + std::to_string(kport))) << "tshark did not start";
    }

    void TearDown() override
    {
        qv.kill();
        chip.stop();
        capture.process.stop();
        kamailio.stop();
        netns.leave();
        netns.remove();
    }

    bool registered(int ms)
    {
        return qv.waitUntil([] { return qvtest::storeValue(qvtest::registrationKey(0)) == "Registered"; }, ms,
                            100);
    }

    // The gateway's packets to the registrar, read from the capture (while
    // it runs, what tshark has written so far).
    std::vector<Sent> sent()
    {
        std::vector<Sent> out;
        for (std::string const& line : capture.fields("udp.dstport == " + std::to_string(kport),
                                                      {"frame.time_epoch", "ip.src", "udp.length", "sip.Method"})) {
            std::stringstream f(line);
            std::string time, source, length, method;
            std::getline(f, time, '|');
            std::getline(f, source, '|');
            std::getline(f, length, '|');
            std::getline(f, method, '|');
            Sent s;
            s.time = atof(time.c_str());
            s.source = source;
            s.payload = atoi(length.c_str()) - 8;
            s.method = method;
            out.push_back(s);
        }
        return out;
    }

    qvtest::TestNetns netns{"qvtest-reg-"};
    qvtest::ChipsimDaemon chip;
    qvtest::PeerScript kamailio{"kamailio", qvtest::root() + "/kamailio"};
    qvtest::LoCapture capture;
    qvtest::QvAtaRun qv;
    int kport = 0;
};

TEST_F(RegistrationNetns, LinkDownSilencesTheAccountLinkUpAndANewAddressRegisterAgain)
{
    std::string kdir = qvtest::root() + "/kamailio";
    ASSERT_TRUE(qv.start(qvtest::root() + "/stdout"));
    ASSERT_TRUE(registered(60000)) << "see " << kdir << "/kamailio.log";
    EXPECT_EQ(1u, qvtest::registrarLog(kdir, "qv-register user=1001 proto=udp src=10.77.0.1:").size());
    double registeredAt = wallNow();
    // The first keep-alive goes on the signalling thread's next pass; the
    // link stays until it is on the wire, as the monitor may find the link
    // down on its very next look.
    EXPECT_TRUE(qv.waitUntil(
        [&] {
            for (Sent const& s : sent()) {
                if (s.payload == 20)
                    return true;
            }
            return false;
        },
        30000, 500))
        << "no keep-alive while the link was up";

    // The far end goes away: eth0 has no carrier. The monitor's findings
    // are timed by its own log lines, not by when this test read them.
    ASSERT_EQ(0, netns.ip({"link", "set", "qvpeer0", "down"}));
    ASSERT_TRUE(qv.waitForLog({"NetworkMonitor::run, WAN link down"}, 120000));
    double downSeen = qv.loggedAt("NetworkMonitor::run, WAN link down");
    ASSERT_GT(downSeen, 0);
    // Back at once: the monitor notices it only on a later check, and until
    // then the gateway takes the link as down.
    ASSERT_EQ(0, netns.ip({"link", "set", "qvpeer0", "up"}));
    ASSERT_TRUE(qv.waitForLog({"NetworkMonitor::run, WAN link up"}, 120000));
    double upSeen = qv.loggedAt("NetworkMonitor::run, WAN link up");
    ASSERT_GT(upSeen, 0);
    size_t registersBefore = qvtest::registrarLog(kdir, "qv-register user=1001 ").size();
    EXPECT_TRUE(qv.waitUntil(
        [&] { return qvtest::registrarLog(kdir, "qv-register user=1001 ").size() > registersBefore; }, 30000, 100))
        << "no REGISTER after the link came back";
    EXPECT_TRUE(registered(30000));

    // A new address on eth0: the stack registers again from it.
    // (The old one goes first: taking away a primary address takes its
    // secondaries of the same subnet with it.)
    ASSERT_EQ(0, netns.ip({"addr", "del", "10.77.0.1/24", "dev", "eth0"}));
    ASSERT_EQ(0, netns.ip({"addr", "add", "10.77.0.9/24", "dev", "eth0"}));
    ASSERT_TRUE(qv.waitForLog({"NetworkMonitor::run, WAN address changed to 10.77.0.9"}, 120000));
    EXPECT_TRUE(qv.waitUntil(
        [&] {
            return !qvtest::registrarLog(kdir, "qv-register user=1001 proto=udp src=10.77.0.9:").empty();
        },
        30000, 100))
        << "no REGISTER from the new address";
    EXPECT_TRUE(registered(30000));
    capture.stop();

    // The link was down for the gateway from its monitor's finding until its
    // finding of the link's return (a second's margin for a round of the
    // signalling thread already under way, and the log line of the return
    // written before anything is sent again).
    double from = downSeen + 1.5;
    double to = upSeen - 0.3;
    std::vector<Sent> packets = sent();
    int keepAlivesBefore = 0;
    int inWindow = 0;
    int registersAfter = 0;
    std::ostringstream window;
    for (Sent const& s : packets) {
        if (s.time < downSeen && s.time >= registeredAt - 5 && s.payload == 20)
            ++keepAlivesBefore;
        if (s.time > from && s.time < to) {
            ++inWindow;
            window << std::fixed << s.time << " " << s.source << " " << s.payload << " " << s.method << "\n";
        }
        if (s.time > upSeen - 0.3 && s.method == "REGISTER")
            ++registersAfter;
    }
    EXPECT_GE(to - from, 10.0) << "the link-down window is shorter than a keep-alive interval";
    EXPECT_GE(keepAlivesBefore, 1) << "no keep-alive while the link was up";
    EXPECT_EQ(0, inWindow) << "sent while the link was down:\n" << window.str();
    EXPECT_GE(registersAfter, 1);
}

} // namespace
