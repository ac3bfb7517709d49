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
//
// A new address while phones 1 and 2 are in a call waits: nothing
// registers from it until both phones are on hook. With stund in the
// namespace as STUN server and NAT traversal on, a 20-byte STUN Binding
// Request goes to the registrar every keep-alive interval over UDP and a
// blank line pair over TCP; the gateway's responses to the registrar carry
// the NAT Warning, its responses to anyone else do not.
#include "GatewayHarness.h"
#include "GatewayRun.h"
#include "LoopbackSocket.h"
#include "QvAtaProcess.h"
#include "TestNetns.h"
#include "TestRoot.h"
#include "VcTestEnv.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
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
        kport = qvtest::startRegistrar(kamailio, {0, 1, 2}, "secret");
        ASSERT_NE(0, kport) << kamailio.error();
        qvtest::GatewayAccounts accounts;
        accounts.server = "127.0.0.1:" + std::to_string(kport);
        ASSERT_TRUE(accounts.write({0}));
        ASSERT_TRUE(qvtest::setKey("40", std::to_string(qvtest::sipPortBase())));
        ASSERT_TRUE(qvtest::setKey("52", "2"));   // NAT traversal: keep-alives
        ASSERT_TRUE(qvtest::setKey("84", "10"));  // every 10 s
        ASSERT_EQ(0, nvram_commit());
        ASSERT_TRUE(capture.start(qvtest::root(), "port " + std::to_string(kport))) << "tshark did not start";
    }

    void TearDown() override
    {
        qv.kill();
        chip.stop();
        capture.process.stop();
        kamailio.stop();
        stund.stop();
        netns.leave();
        netns.remove();
    }

    bool registered(int ms)
    {
        return qv.waitUntil([] { return qvtest::storeValue(qvtest::registrationKey(0)) == "Registered"; }, ms,
                            100);
    }

    // Every account of `ports` registered, and the start-up registrations
    // over (calls may be placed).
    bool allRegistered(std::vector<int> const& ports, int ms)
    {
        return qv.waitUntil(
                   [&] {
                       for (int p : ports) {
                           if (qvtest::storeValue(qvtest::registrationKey(p)) != "Registered")
                               return false;
                       }
                       return true;
                   },
                   ms, 100) &&
               qv.waitForLog({"Start-up registrations sent; calls may be placed"}, ms);
    }

    // The registrar's REGISTER lines of a port's user from an address ("":
    // from anywhere).
    std::vector<std::string> registersOf(int port, std::string const& from)
    {
        std::vector<std::string> out;
        for (std::string const& line :
             qvtest::registrarLog(kdir(), "qv-register user=" + qvtest::userOfPort(port) + " ")) {
            if (from.empty() || line.find(" src=" + from + ":") != std::string::npos)
                out.push_back(line);
        }
        return out;
    }

    std::string kdir() const { return qvtest::root() + "/kamailio"; }

    // Phone 1 dials phone 2's number; phone 2 rings.
    void phone1CallsPhone2()
    {
        ASSERT_TRUE(qvtest::phoneDoes(1, {"offhook"}));
        ASSERT_TRUE(qv.waitUntil([] { return qvtest::showPhone(1).toneId == Tone::ID_DIAL; }, 20000, 100))
            << qvtest::showPhone(1).text;
        ASSERT_TRUE(qvtest::phoneDoes(1, {"dial", "1002#"}));
        ASSERT_TRUE(qv.waitUntil([] { return qvtest::showPhone(2).ringing; }, 20000, 100))
            << qvtest::showPhone(2).text;
    }

    // Both phones on hook, no call left.
    void bothHangUp()
    {
        ASSERT_TRUE(qvtest::phoneDoes(2, {"onhook"}));
        ASSERT_TRUE(qvtest::phoneDoes(1, {"onhook"}));
        EXPECT_TRUE(qv.waitUntil(
            [] {
                return qvtest::storeValue(qvtest::hookKey(0)) == "On Hook" &&
                       qvtest::storeValue(qvtest::hookKey(1)) == "On Hook" &&
                       qvtest::storeValue(":cur_call_cnt") == "0";
            },
            40000, 100))
            << qvtest::storeValue(qvtest::hookKey(0)) << " / " << qvtest::storeValue(qvtest::hookKey(1)) << " / "
            << qvtest::storeValue(":cur_call_cnt");
    }

    // eth0's address replaced: the old one goes first (taking away a primary
    // address takes its secondaries of the same subnet with it).
    void newAddress(std::string const& from, std::string const& to)
    {
        ASSERT_EQ(0, netns.ip({"addr", "del", from + "/24", "dev", "eth0"}));
        ASSERT_EQ(0, netns.ip({"addr", "add", to + "/24", "dev", "eth0"}));
        ASSERT_TRUE(qv.waitForLog({"NetworkMonitor::run, WAN address changed to " + to}, 120000));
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
    qvtest::PeerScript stund{"stund", qvtest::root() + "/stund"};
    qvtest::LoCapture capture;
    qvtest::QvAtaRun qv;
    int kport = 0;
};

TEST_F(RegistrationNetns, LinkDownSilencesTheAccountLinkUpAndANewAddressRegisterAgain)
{
    std::string kdir = qvtest::root() + "/kamailio";
    ASSERT_TRUE(qv.start(qvtest::root() + "/stdout"));
    ASSERT_TRUE(registered(60000)) << "see " << kdir << "/kamailio.log";
    // (A REGISTER resent before its 200 arrived is logged twice.)
    EXPECT_FALSE(qvtest::registrarLog(kdir, "qv-register user=1001 proto=udp src=10.77.0.1:").empty());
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
    // Counted now: the REGISTER after the link's return may come before
    // this test has read the monitor's finding of it.
    size_t registersBefore = qvtest::registrarLog(kdir, "qv-register user=1001 ").size();
    // Back at once: the monitor notices it only on a later check, and until
    // then the gateway takes the link as down.
    ASSERT_EQ(0, netns.ip({"link", "set", "qvpeer0", "up"}));
    ASSERT_TRUE(qv.waitForLog({"NetworkMonitor::run, WAN link up"}, 120000));
    double upSeen = qv.loggedAt("NetworkMonitor::run, WAN link up");
    ASSERT_GT(upSeen, 0);
    EXPECT_TRUE(qv.waitUntil(
        [&] { return qvtest::registrarLog(kdir, "qv-register user=1001 ").size() > registersBefore; }, 30000, 100))
        << "no REGISTER after the link came back";
    EXPECT_TRUE(registered(30000));

    // A new address on eth0: the stack registers again from it.
    ASSERT_NO_FATAL_FAILURE(newAddress("10.77.0.1", "10.77.0.9"));
    EXPECT_TRUE(qv.waitUntil(
        [&] {
            return !qvtest::registrarLog(kdir, "qv-register user=1001 proto=udp src=10.77.0.9:").empty();
        },
        30000, 100))
        << "no REGISTER from the new address";
    EXPECT_TRUE(registered(30000));
    ASSERT_TRUE(capture.stop()) << "the capture did not catch up with lo";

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

// A new address while phones 1 and 2 are in a call: the signalling thread
// waits until no port is busy, and nothing registers from the new address
// before both phones are on hook; then both accounts register from it.
TEST_F(RegistrationNetns, AnAddressChangeDuringACallWaitsForItsEnd)
{
    qvtest::GatewayAccounts accounts;
    accounts.server = "127.0.0.1:" + std::to_string(kport);
    ASSERT_TRUE(accounts.write({0, 1}));
    ASSERT_TRUE(qv.start(qvtest::root() + "/stdout"));
    ASSERT_TRUE(allRegistered({0, 1}, 90000)) << "see " << kdir() << "/kamailio.log";

    ASSERT_NO_FATAL_FAILURE(phone1CallsPhone2());
    ASSERT_TRUE(qvtest::phoneDoes(2, {"offhook"}));
    ASSERT_TRUE(qv.waitUntil(
        [] {
            return qvtest::storeValue(qvtest::hookKey(0)) == "In Use" &&
                   qvtest::storeValue(qvtest::hookKey(1)) == "In Use";
        },
        20000, 100))
        << qvtest::storeValue(qvtest::hookKey(0)) << " / " << qvtest::storeValue(qvtest::hookKey(1));

    ASSERT_NO_FATAL_FAILURE(newAddress("10.77.0.1", "10.77.0.9"));
    ASSERT_TRUE(qv.waitForLog({"SigCtrl::run: Network changed; the stacks are set up again once no port is busy"},
                              20000));
    // The call goes on; a REGISTER from the new address would be a fault.
    EXPECT_FALSE(qv.waitUntil([&] { return !registersOf(0, "10.77.0.9").empty(); }, 5000, 100));
    EXPECT_EQ("Registered", qvtest::storeValue(qvtest::registrationKey(0)));
    EXPECT_EQ("In Use", qvtest::storeValue(qvtest::hookKey(0)));
    double hangUp = wallNow();
    ASSERT_NO_FATAL_FAILURE(bothHangUp());

    EXPECT_TRUE(qv.waitForLog({"SigCtrl::run: No port is busy; the stacks are set up again after the network change"},
                              30000));
    for (int port : {0, 1}) {
        SCOPED_TRACE(port);
        EXPECT_TRUE(qv.waitUntil([&] { return !registersOf(port, "10.77.0.9").empty(); }, 30000, 100))
            << "no REGISTER from the new address";
    }
    EXPECT_TRUE(allRegistered({0, 1}, 30000));
    ASSERT_TRUE(capture.stop()) << "the capture did not catch up with lo";

    // After the fact: nothing from the new address reached the registrar
    // while the call was up.
    int fromNew = 0;
    for (Sent const& s : sent()) {
        if (s.source == "10.77.0.9" && s.method == "REGISTER") {
            ++fromNew;
            EXPECT_GT(s.time, hangUp) << "a REGISTER from the new address during the call";
        }
    }
    EXPECT_GE(fromNew, 2);
}

// A request from anyone but the registrar: a BYE outside any dialog sent to
// the gateway's SIP port from `socket`; the gateway's answer ("" when none
// came within 5 s).
std::string answerToStranger(int socket, unsigned short from, std::string const& gateway, int gatewayPort)
{
    std::string text = "BYE sip:1001@" + gateway + ":" + std::to_string(gatewayPort) +
                       " SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 127.0.0.1:" +
                       std::to_string(from) +
                       ";branch=z9hG4bK-stranger;rport\r\n"
                       "From: <sip:stranger@127.0.0.1>;tag=1\r\n"
                       "To: <sip:1001@" +
                       gateway +
                       ">;tag=2\r\n"
                       "Call-ID: stranger-1\r\n"
                       "CSeq: 1 BYE\r\n"
                       "Max-Forwards: 70\r\n"
                       "Content-Length: 0\r\n\r\n";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(gatewayPort));
    inet_pton(AF_INET, gateway.c_str(), &to.sin_addr);
    if (sendto(socket, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        return "";
    pollfd p = {socket, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
        return "";
    char buffer[4096];
    ssize_t n = recv(socket, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// NAT traversal through stund in the namespace: accounts 0 and 1 over UDP
// (profile 1), account 2 over TCP (profile 2), registrations granted 60 s.
// Keep-alives go to the registrar every 10 s on each account's own path,
// a STUN Binding Request over UDP, a blank line pair over TCP. The ringing
// of phone 2 answers the INVITE the registrar relays with the NAT Warning;
// a stranger's request is answered without it.
TEST_F(RegistrationNetns, KeepAlivesAndTheNatWarningWithStund)
{
    ASSERT_TRUE(stund.start()) << stund.error();
    int base = qvtest::sipPortBase();
    qvtest::GatewayAccounts accounts;
    accounts.server = "127.0.0.1:" + std::to_string(kport);
    ASSERT_TRUE(accounts.write({0, 1, 2}));
    ASSERT_TRUE(qvtest::setKey("76", "127.0.0.1:" + std::to_string(stund.port())));
    ASSERT_TRUE(qvtest::setKey("52", "1"));  // NAT traversal by STUN
    ASSERT_TRUE(qvtest::setKey("32", "1"));  // registrations of 60 s
    ASSERT_TRUE(qvtest::setKey("4152", "1"));  // account 2 on profile 2
    ASSERT_TRUE(qvtest::setKey("747", accounts.server));
    ASSERT_TRUE(qvtest::setKey("830", "1"));  // over TCP
    ASSERT_TRUE(qvtest::setKey("730", "1"));
    ASSERT_TRUE(qvtest::setKey("732", "1"));
    ASSERT_TRUE(qvtest::setKey("740", std::to_string(base + 10)));  // account 2 listens on base + 14
    ASSERT_EQ(0, nvram_commit());
    ASSERT_TRUE(qv.start(qvtest::root() + "/stdout"));
    ASSERT_TRUE(allRegistered({0, 1, 2}, 90000)) << "see " << kdir() << "/kamailio.log";
    // (A connection to the registrar on the namespace's loopback leaves from
    // 127.0.0.1: the TCP stack binds no address of its own.)
    std::vector<std::string> overTcp = registersOf(2, "");
    ASSERT_FALSE(overTcp.empty()) << "see " << kdir() << "/kamailio.log";
    EXPECT_NE(std::string::npos, overTcp.front().find("proto=tcp")) << overTcp.front();

    // The registrar relays phone 1's INVITE to account 1: its answers go to
    // the registrar. Phone 1 gives up before phone 2 answers.
    ASSERT_NO_FATAL_FAILURE(phone1CallsPhone2());
    ASSERT_TRUE(qvtest::phoneDoes(1, {"onhook"}));
    EXPECT_TRUE(qv.waitUntil([] { return !qvtest::showPhone(2).ringing; }, 20000, 100)) << qvtest::showPhone(2).text;

    // A stranger's request to account 0.
    unsigned short strangerPort = 0;
    int stranger = qvtest::loopbackSocket(SOCK_DGRAM, strangerPort);
    ASSERT_GE(stranger, 0);
    std::string toStranger = answerToStranger(stranger, strangerPort, "10.77.0.1", base);
    close(stranger);
    ASSERT_NE(std::string::npos, toStranger.find("SIP/2.0 481")) << toStranger;
    EXPECT_EQ(std::string::npos, toStranger.find("Detected NAT type")) << toStranger;

    // Two refreshes of account 0 (about 30 s apart) and one of account 2:
    // keep-alives enough to see their interval.
    EXPECT_TRUE(qv.waitUntil(
        [&] { return registersOf(0, "10.77.0.1").size() >= 3 && registersOf(2, "").size() >= 3; }, 120000,
        100))
        << "see " << kdir() << "/kamailio.log";
    ASSERT_TRUE(capture.stop()) << "the capture did not catch up with lo";

    // Every answer account 1 gave the registrar carries the NAT Warning.
    std::vector<std::string> answers =
        capture.fields("udp.srcport == " + std::to_string(base + 2) + " && udp.dstport == " + std::to_string(kport) +
                           " && sip.Status-Code",
                       {"sip.Status-Code", "sip.Warning"}, kport);
    ASSERT_FALSE(answers.empty()) << "no answer to the relayed INVITE";
    for (std::string const& a : answers)
        EXPECT_NE(std::string::npos, a.find("|399 10.77.0.1 \"Detected NAT type is ")) << a;

    // UDP: 20-byte STUN Binding Requests from account 0's port, 10 s apart.
    std::vector<double> udp;
    for (std::string const& line :
         capture.fields("udp.srcport == " + std::to_string(base) + " && udp.dstport == " + std::to_string(kport) +
                            " && udp.length == 28",
                        {"frame.time_epoch", "udp.payload"})) {
        std::vector<std::string> f = qvtest::splitFields(line);
        ASSERT_EQ(2u, f.size()) << line;
        EXPECT_EQ(0u, f[1].find("00010000")) << "a Binding Request without attributes: " << f[1];
        udp.push_back(atof(f[0].c_str()));
    }
    // TCP: blank line pairs on account 2's connection (the only one to the
    // registrar), 10 s apart.
    std::vector<double> tcp;
    for (std::string const& line :
         capture.fields("tcp.dstport == " + std::to_string(kport) + " && tcp.len == 4",
                        {"frame.time_epoch", "tcp.payload"})) {
        std::vector<std::string> f = qvtest::splitFields(line);
        ASSERT_EQ(2u, f.size()) << line;
        EXPECT_EQ("0d0a0d0a", f[1]);
        tcp.push_back(atof(f[0].c_str()));
    }
    for (auto const& series : {std::make_pair("udp", udp), std::make_pair("tcp", tcp)}) {
        SCOPED_TRACE(series.first);
        std::vector<double> const& times = series.second;
        EXPECT_GE(times.size(), 4u) << "keep-alives over about a minute";
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_NEAR(10.0, times[i] - times[i - 1], 3.0) << "keep-alive " << i;
    }
}

} // namespace
