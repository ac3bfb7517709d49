// The STUN client against stund on 127.0.0.1 + 127.0.0.2, a silent server,
// and a scripted server that answers from the wrong places or with broken
// messages.
//
// Covers: detection "Open Internet" (and "Full Cone NAT" when the WAN address
// differs from the mapped one) with ":80" written; "UDP Blocked" after three
// sends with one transaction ID; the public address of a caller's socket;
// the public address check posting NET_PUBLIC_IP_CHANGE once; the
// connectivity probe and its miss count; answers that are dropped (foreign
// transaction ID, wrong source, wrong lengths, wrong type) while the wait goes
// on; the answers of a check on a socket another thread reads, handed over
// by that reader, which keeps everything else; the source rules of tests II
// and III in the NAT branches (Restricted Cone, Symmetric NAT, Symmetric
// UDP) and the stage names in the log. Leaves out: the network monitor's use
// of the client (its own tests).
//
// No test waits out the client's tries of 1, 2 and 3 s: the scripted server
// moves the client's clock once the client has dropped what it sent back.
#include "ClockWait.h"
#include "ConfigManager.h"
#include "EventListener.h"
#include "EventManager.h"
#include "LoopbackSocket.h"
#include "NetTestSupport.h"
#include "NetworkMonitor.h"
#include "PeerScript.h"
#include "STUN.h"
#include "SystemEvents.h"
#include "TestRoot.h"  // the private root of qv_test_support, set before static constructors
#include "dbgstream.h"
#include "nvram.h"
#include "qv_root.h"
#include "stun_fake_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <poll.h>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using qvtest::PeerScript;

namespace {

using F = StunFakeServer;

std::string natText()
{
    char const* v = nvram_get(":80");
    return v != nullptr ? v : "(unset)";
}

const unsigned LOOPBACK = 0x7f000001;

// Lines of the log since offset whose message contains text.
std::vector<std::string> logged(size_t offset, std::string const& text)
{
    std::vector<std::string> found;
    for (auto const& line : qvtest::logLinesSince(offset)) {
        std::string message = qvtest::logMessage(line);
        if (message.find(text) != std::string::npos) {
            found.push_back(message.substr(message.find(text)));
        }
    }
    return found;
}

// Ends the client's try as time that passed would: once the client has
// dropped the answers the try got (it logs each one), time moves on by the
// longest try. Runs on the scripted server's thread after its replies.
class ClockMover {
public:
    ClockMover() : logStart(qvtest::logSize()) {}
    void afterDropping(int answers)
    {
        expected += answers;
        for (int i = 0; i < 1000 && dropped() < expected; ++i) {
            usleep(10000);
        }
        ClockWait::advance(STUN::TRIES);
    }
    // Datagrams the client dropped since the mover was made.
    int dropped() const { return int(logged(logStart, "dropped").size()); }

private:
    size_t logStart;
    int expected = 0;
};

class StunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        nvram_set("wan_device", "lo");  // read by the monitor when it is made
        nvram_set(":80", "");
        dbg.setLogLevel(DEBUG);  // the client logs what it drops and its stages
    }
    void TearDown() override
    {
        qv_clock_reset();
        STUN::deleteInstance();
        NetworkMonitor::deleteInstance();
        qvtest::dispatchQueued();
    }
    // The monitor reads the WAN address (lo: 127.0.0.1) as on an "ipchange".
    static void readWanAddress()
    {
        NetworkMonitor::getInstance()->getIntfAddrNow();
        ASSERT_EQ(0x7f00, NetworkMonitor::getInstance()->getMyWANIPAddr().half[0]);
        qvtest::dispatchQueued();
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// stund

class StunStundTest : public qvtest::WithStund<StunTest> {
protected:
    void SetUp() override
    {
        WithStund::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(STUN::getInstance()->init("127.0.0.1", static_cast<unsigned short>(peer->port())));
    }
};

TEST_F(StunStundTest, DetectsOpenInternetOnTheWanAddress)
{
    readWanAddress();
    STUN* stun = STUN::getInstance();
    stun->startDetection();
    EXPECT_EQ(STUN::OPEN_INTERNET, stun->getType());
    EXPECT_EQ("Open Internet", natText());
    EXPECT_EQ(0, stun->getPublicIP()[0]) << "without NAT the public address stays unknown";
    EXPECT_EQ(0, stun->getPublicIP()[1]);

    // The first address check learns it and says so once.
    qvtest::NetEventRecorder listener("STUNTest");
    stun->checkPublicIP();
    stun->checkPublicIP();
    listener.drain();
    ASSERT_EQ(1u, listener.addresses.size());
    EXPECT_EQ(LOOPBACK, listener.addresses[0]);
    EXPECT_EQ(0x7f00, stun->getPublicIP()[0]);
    EXPECT_EQ(0x0001, stun->getPublicIP()[1]);
}

TEST_F(StunStundTest, MappedAddressDifferentFromTheWanMeansNat)
{
    // The monitor has not read the WAN address yet: 0.0.0.0.
    STUN* stun = STUN::getInstance();
    stun->startDetection();
    EXPECT_EQ(STUN::FULL_CONE_NAT, stun->getType()) << "stund answers test II";
    EXPECT_EQ("Full Cone NAT", natText());
    EXPECT_EQ(0x7f00, stun->getPublicIP()[0]);
    EXPECT_EQ(0x0001, stun->getPublicIP()[1]);
}

TEST_F(StunStundTest, PublicAddressOfACallersSocketAndProbe)
{
    unsigned short local = 0;
    int s = qvtest::loopbackSocket(SOCK_DGRAM, local);
    unsigned short ip[2] = {1, 1};
    unsigned short mapped = 0;
    ASSERT_TRUE(STUN::getInstance()->checkIPAndPort(s, 0, ip, mapped));
    EXPECT_EQ(local, mapped);
    EXPECT_EQ(0x7f00, ip[0]);
    EXPECT_EQ(0x0001, ip[1]);
    ASSERT_TRUE(STUN::getInstance()->checkIPAndPort(s, 0, nullptr, mapped));
    close(s);

    EXPECT_TRUE(STUN::getInstance()->isSTUNServerResponding());
    EXPECT_EQ(0, STUN::getInstance()->getInitConnectivityMissCount());
}

// ---------------------------------------------------------------------------
// A server that never answers (it moves the clock past each try)

TEST_F(StunTest, SilentServerMeansUdpBlocked)
{
    ClockMover mover;
    StunFakeServer silent([](const F::Request&) { return std::vector<F::Reply>(); },
                          [&mover](const F::Request&) { mover.afterDropping(0); });
    ASSERT_TRUE(silent.ok());
    STUN* stun = STUN::getInstance();
    ASSERT_TRUE(stun->init("127.0.0.1", static_cast<unsigned short>(silent.port())));
    stun->startDetection();
    EXPECT_EQ(STUN::UDP_BLOCKED, stun->getType());
    EXPECT_EQ("UDP Blocked", natText());
    std::vector<F::Request> seen = silent.seen();
    ASSERT_EQ(3u, seen.size()) << "test I sent three times";
    EXPECT_EQ(seen[0].txid, seen[1].txid);
    EXPECT_EQ(seen[0].txid, seen[2].txid);
    EXPECT_EQ(0u, seen[0].flags);
}

TEST_F(StunTest, SilentServerFailsTheProbe)
{
    ClockMover mover;
    StunFakeServer silent([](const F::Request&) { return std::vector<F::Reply>(); },
                          [&mover](const F::Request&) { mover.afterDropping(0); });
    ASSERT_TRUE(silent.ok());
    ASSERT_TRUE(STUN::getInstance()->init("127.0.0.1", static_cast<unsigned short>(silent.port())));
    EXPECT_FALSE(STUN::getInstance()->isSTUNServerResponding());
    EXPECT_EQ(1, STUN::getInstance()->getInitConnectivityMissCount());
}

TEST_F(StunTest, UnresolvableServerChangesNothing)
{
    ASSERT_TRUE(STUN::getInstance()->init("127.0.0.1", 3478));
    EXPECT_FALSE(STUN::getInstance()->init("", 1));
    EXPECT_FALSE(STUN::getInstance()->init(nullptr, 1));
    EXPECT_STREQ("Unknown NAT", STUN::getNATType(static_cast<STUN::NAT_TYPE>(7)));
    EXPECT_STREQ("Symmetric UDP", STUN::getNATType(STUN::SYMMETRIC_UDP));
    EXPECT_STREQ("Test I to the changed address", STUN::getStageName(STUN::TEST_I_CHANGED_ADDRESS));
    EXPECT_STREQ("Unknown stage", STUN::getStageName(STUN::DETECTION_STAGES));
}

// ---------------------------------------------------------------------------
// Scripted answers

namespace {

// Bad answers for a request, each naming 1.1.1.1 as the mapped address.
std::vector<F::Reply> badAnswers(const F& server, const F::Request& r)
{
    std::string good = server.response(r.txid, "1.1.1.1", 1);
    std::string foreign = r.txid;
    foreign[0] = char(foreign[0] ^ 0x55);
    std::string lengthTooLong = good;
    lengthTooLong[3] = char(lengthTooLong[3] + 4);
    std::string attrPastEnd = F::message(0x0101, r.txid, F::u16(1) + F::u16(40) + std::string(8, '\0'));
    std::string shortMapped = F::message(0x0101, r.txid, F::u16(1) + F::u16(4) + std::string("\x00\x01\x00\x01", 4));
    std::string noMapped = F::message(0x0101, r.txid, F::addressAttr(5, "127.0.0.2", 1));
    std::string wrongFamily = F::message(0x0101, r.txid, F::u16(1) + F::u16(8) + std::string("\x00\x02", 2) +
                                                             F::u16(1) + std::string(4, '\x01'));
    return {
        {r.socketIndex, server.response(foreign, "1.1.1.1", 1)},
        {r.socketIndex, F::message(0x0111, r.txid, F::addressAttr(1, "1.1.1.1", 1))},  // error response
        {r.socketIndex, lengthTooLong},
        {r.socketIndex, attrPastEnd},
        {r.socketIndex, shortMapped},
        {r.socketIndex, noMapped},
        {r.socketIndex, wrongFamily},
        {r.socketIndex, good.substr(0, 19)},
        {F::PRIMARY_ALT_PORT, good},  // right ID, wrong source port
        {F::ALT_IP, good},            // right ID, wrong source address
    };
}

}  // namespace

TEST_F(StunTest, BadAnswersAreDroppedWhileTheWaitGoesOn)
{
    // Set once the server runs: its thread reads it when a request comes.
    std::atomic<StunFakeServer*> self{nullptr};
    StunFakeServer server([&self](const F::Request& r) {
        std::vector<F::Reply> replies = badAnswers(*self.load(), r);
        replies.push_back({r.socketIndex, self.load()->response(r)});
        return replies;
    });
    self = &server;
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(STUN::getInstance()->init("127.0.0.1", static_cast<unsigned short>(server.port())));
    unsigned short local = 0;
    int s = qvtest::loopbackSocket(SOCK_DGRAM, local);
    unsigned short ip[2] = {0, 0};
    unsigned short mapped = 0;
    EXPECT_TRUE(STUN::getInstance()->checkIPAndPort(s, 0, ip, mapped));
    EXPECT_EQ(local, mapped);
    EXPECT_EQ(0x7f00, ip[0]);
    EXPECT_EQ(0x0001, ip[1]);
    EXPECT_EQ(1, server.requests()) << "the good answer came within the first try";
    close(s);
}

TEST_F(StunTest, OnlyBadAnswersFailTheCheck)
{
    ClockMover mover;
    // Set once the server runs: its thread reads it when a request comes.
    std::atomic<StunFakeServer*> self{nullptr};
    StunFakeServer server([&self](const F::Request& r) { return badAnswers(*self.load(), r); },
                          [&](const F::Request& r) { mover.afterDropping(int(badAnswers(*self.load(), r).size())); });
    self = &server;
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(STUN::getInstance()->init("127.0.0.1", static_cast<unsigned short>(server.port())));
    unsigned short local = 0;
    int s = qvtest::loopbackSocket(SOCK_DGRAM, local);
    unsigned short ip[2] = {7, 7};
    unsigned short mapped = 99;
    EXPECT_FALSE(STUN::getInstance()->checkIPAndPort(s, 0, ip, mapped));
    EXPECT_EQ(0, mapped);
    EXPECT_EQ(7, ip[0]) << "untouched";
    EXPECT_EQ(3, server.requests());
    EXPECT_EQ(30, mover.dropped()) << "every bad answer of the three tries";
    close(s);
}

// A socket that another thread reads (a running SIP stack's): the reader
// hands over the Binding Responses that carry the check's ID, the check
// picks the good one among them, and everything else stays with the
// reader: a SIP request that arrives during the check, and the answers with
// a foreign ID, of another type or too short.
TEST_F(StunTest, AnswersHandedOverByTheSocketsReader)
{
    unsigned short local = 0;
    int s = qvtest::loopbackSocket(SOCK_DGRAM, local);
    unsigned short senderPort = 0;
    int sender = qvtest::loopbackSocket(SOCK_DGRAM, senderPort);
    ASSERT_GE(s, 0);
    ASSERT_GE(sender, 0);
    std::string const sip = "OPTIONS sip:gw@127.0.0.1 SIP/2.0\r\nContent-Length: 0\r\n\r\n";
    // The server's thread reads self and writes to sender: the server ends
    // before either goes.
    std::atomic<StunFakeServer*> self{nullptr};
    auto server = std::make_unique<StunFakeServer>([&](const F::Request& r) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(local);
        sendto(sender, sip.data(), sip.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        std::vector<F::Reply> replies = badAnswers(*self.load(), r);
        replies.push_back({r.socketIndex, self.load()->response(r)});
        return replies;
    });
    self.store(server.get());
    ASSERT_TRUE(server->ok());
    ASSERT_TRUE(STUN::getInstance()->init("127.0.0.1", static_cast<unsigned short>(server->port())));

    std::atomic<bool> stop{false};
    std::atomic<int> handed{0};
    std::vector<std::string> kept;
    std::thread reader([&] {
        while (!stop.load()) {
            pollfd p = {s, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            char buffer[4096];
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            ssize_t n = recvfrom(s, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0)
                continue;
            if (STUN::takeAnswer(s, buffer, static_cast<int>(n), from))
                handed.fetch_add(1);
            else
                kept.emplace_back(buffer, static_cast<size_t>(n));
        }
    });
    unsigned short ip[2] = {0, 0};
    unsigned short mapped = 0;
    bool found = STUN::getInstance()->checkIPAndPortOfReadSocket(s, ip, mapped);
    // The good answer came last: the reader has had everything by now.
    stop.store(true);
    reader.join();
    EXPECT_TRUE(found);
    EXPECT_EQ(local, mapped);
    EXPECT_EQ(0x7f00, ip[0]);
    EXPECT_EQ(0x0001, ip[1]);
    EXPECT_EQ(1, server->requests()) << "the good answer came within the first try";
    // Handed over: the good answer and the seven bad ones with the check's
    // ID; kept: the request, the foreign ID, the error response, the cut one.
    EXPECT_EQ(8, handed.load());
    EXPECT_EQ(4u, kept.size());
    EXPECT_NE(kept.end(), std::find(kept.begin(), kept.end(), sip)) << "the SIP request stays with the reader";
    server.reset();
    close(s);
    close(sender);
}

TEST_F(StunTest, TestTwoAnswersCountOnlyFromTheChangedAddressWithTheRightId)
{
    // Test I is answered properly. Test II gets an answer from the primary
    // address and one from the changed address with a foreign ID: neither
    // counts, so the detection ends in "Symmetric UDP".
    ClockMover mover;
    // Set once the server runs: its thread reads it when a request comes.
    std::atomic<StunFakeServer*> self{nullptr};
    StunFakeServer server([&self](const F::Request& r) -> std::vector<F::Reply> {
        if (r.flags == 0) {
            return {{F::PRIMARY, self.load()->response(r)}};
        }
        std::string foreign = r.txid;
        foreign[15] = char(foreign[15] ^ 1);
        return {{F::PRIMARY, self.load()->response(r)},
                {F::ALT_IP_ALT_PORT,
                 self.load()->response(foreign, inet_ntoa(r.from.sin_addr), ntohs(r.from.sin_port))}};
    }, [&mover](const F::Request& r) {
        if (r.flags != 0) {
            mover.afterDropping(2);
        }
    });
    self = &server;
    ASSERT_TRUE(server.ok());
    readWanAddress();
    STUN* stun = STUN::getInstance();
    ASSERT_TRUE(stun->init("127.0.0.1", static_cast<unsigned short>(server.port())));
    stun->startDetection();
    EXPECT_EQ(STUN::SYMMETRIC_UDP, stun->getType());
    EXPECT_EQ("Symmetric UDP", natText());
    std::vector<F::Request> seen = server.seen();
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ(6u, seen[1].flags);
    EXPECT_EQ(seen[1].txid, seen[3].txid) << "one ID for the three sends of test II";
    EXPECT_NE(seen[0].txid, seen[1].txid) << "a new ID for each test";
    EXPECT_EQ(6, mover.dropped());
}

TEST_F(StunTest, NatBranchesFollowTheAnswersOfTestsIIAndIII)
{
    // Behind a "NAT" (the monitor's WAN address, still 0.0.0.0, differs from
    // the mapped one), test II is never answered.
    // Scenario A: the changed address maps alike and test III is answered
    // from the primary address on the changed port: Restricted Cone.
    // Scenario B: the changed address maps to another port: Symmetric NAT.
    struct Case {
        const char* name;
        bool sameMapping;
        STUN::NAT_TYPE expect;
        int requests;
        std::vector<std::string> stages;
    } cases[] = {
        {"restricted cone", true, STUN::RESTRICTED_CONE_NAT, 1 + 3 + 1 + 1,
         {"Test I", "Test II (behind NAT)", "Test I to the changed address", "Test III"}},
        {"symmetric", false, STUN::SYMMETRIC_NAT, 1 + 3 + 1,
         {"Test I", "Test II (behind NAT)", "Test I to the changed address"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockMover mover;
        size_t log = qvtest::logSize();
        // Set once the server runs: its thread reads it when a request comes.
        std::atomic<StunFakeServer*> self{nullptr};
        bool same = c.sameMapping;
        StunFakeServer server([&self, same](const F::Request& r) -> std::vector<F::Reply> {
            const char* ip = inet_ntoa(r.from.sin_addr);
            unsigned port = ntohs(r.from.sin_port);
            if (r.flags == 6) {
                return {};
            }
            if (r.flags == 2) {  // test III: the primary address, changed port
                return {{F::PRIMARY, self.load()->response(r)}, {F::PRIMARY_ALT_PORT, self.load()->response(r)}};
            }
            if (r.socketIndex == F::ALT_IP_ALT_PORT) {  // test I at the changed address
                return {{F::ALT_IP_ALT_PORT, self.load()->response(r.txid, ip, same ? port : port + 1)}};
            }
            return {{F::PRIMARY, self.load()->response(r)}};
        }, [&mover](const F::Request& r) {
            if (r.flags == 6) {
                mover.afterDropping(0);
            }
        });
        self = &server;
        ASSERT_TRUE(server.ok());
        STUN* stun = STUN::getInstance();
        ASSERT_TRUE(stun->init("127.0.0.1", static_cast<unsigned short>(server.port())));
        stun->startDetection();
        EXPECT_EQ(c.expect, stun->getType());
        EXPECT_EQ(STUN::getNATType(c.expect), natText());
        EXPECT_EQ(c.requests, server.requests());
        std::vector<std::string> stages;
        for (std::string const& line : logged(log, "STUN detection: ")) {
            stages.push_back(line.substr(std::string("STUN detection: ").size()));
        }
        EXPECT_EQ(c.stages, stages);
        STUN::deleteInstance();
    }
}

TEST(StunParser, Lengths)
{
    std::string txid(16, '\x42');
    F server([](const F::Request&) { return std::vector<F::Reply>(); });
    std::string good = server.response(txid, "10.1.2.3", 4000);
    std::string big = F::message(0x0101, txid, F::addressAttr(1, "10.1.2.3", 4000) + F::u16(0x8022) + F::u16(160) +
                                                  std::string(160, 's'));
    struct Case {
        const char* name;
        std::string msg;
        int received;  // -1: the message's size
        bool ok;
    } cases[] = {
        {"good", good, -1, true},
        {"extra unknown attribute", F::message(0x0101, txid, F::addressAttr(1, "10.1.2.3", 4000) + F::u16(0x8022) +
                                                                 F::u16(4) + "abcd"),
         -1, true},
        {"length beyond the datagram", good.substr(0, good.size() - 4), -1, false},
        {"trailing bytes", F::message(0x0101, txid, F::addressAttr(1, "10.1.2.3", 4000) + "xx"), -1, false},
        {"bytes behind the message ignored", good + "zz", -1, true},
        {"cut to the buffer keeps what fits", big.substr(0, STUN::BUFFER_SIZE), int(big.size()), true},
        {"header only", good.substr(0, 20), -1, false},
        {"request type", F::message(0x0001, txid, F::addressAttr(1, "10.1.2.3", 4000)), -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        STUN::Response r;
        int received = c.received < 0 ? int(c.msg.size()) : c.received;
        EXPECT_EQ(c.ok, STUN::parseResponse(reinterpret_cast<const unsigned char*>(c.msg.data()), int(c.msg.size()),
                                            received, reinterpret_cast<const unsigned char*>(txid.data()), r));
        if (c.ok) {
            EXPECT_EQ(4000, r.mappedPort);
            EXPECT_EQ(0x0a01, r.mappedIP[0]);
            EXPECT_EQ(0x0203, r.mappedIP[1]);
        }
    }
}
