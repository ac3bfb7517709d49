// Direct IP calls against sipp: the INVITE goes straight to the address
// (no Route, Privacy or P-Asserted-Identity; From at the WAN address with
// the account's user id or "IPCall", Contact "IPCall"), the call record
// gets the digits that repeat the call, a target without a port goes to
// 5060, hanging up while it rings cancels it, and accounts that cannot
// carry it (TCP, TLS, disabled port) place nothing.
#include "CallFeatureFixture.h"
#include "StopControl.h"

#include "ChildProcess.h"
#include "NetworkMonitor.h"

#include <fstream>

using namespace qvtest;

namespace {

// A UAS answering one INVITE with 200 and taking its ACK.
std::string answeringUas()
{
    return "  <recv request=\"INVITE\"/>\n" + replyTo("200 OK", peerSdp(true), true) + "  <recv request=\"ACK\"/>\n";
}

class DirectIp : public CallFeatureTest {
protected:
    void SetUp() override
    {
        CallFeatureTest::SetUp();
        // The WAN address as the monitor reads it (the loopback interface).
        NetworkMonitor::getInstance()->getIntfAddrNow();
        ASSERT_EQ(0x7f00, NetworkMonitor::getInstance()->getMyWANIPAddr().half[0]);
    }
    void TearDown() override
    {
        CallFeatureTest::TearDown();
        NetworkMonitor::deleteInstance();
    }
};

// The INVITE goes to the address and port dialled, from the account's user
// id (or "IPCall") at the WAN address; the answer's media reaches the RTP
// object and the call record holds "*47" and the target with '*' for every
// separator.
TEST_F(DirectIp, TheInviteGoesStraightToTheAddress)
{
    struct Row {
        char const* name;
        Keys keys;
        char const* user;
        bool result = true;
        int failedInComm = 0;
        std::vector<std::string> inInvite = {};
    } const rows[] = {
        {"with a user id", {}, "1000"},
        {"without a user id", {{"4060", ""}}, "IPCall"},
        {"account disabled (no server needed)", {{"271", "0"}}, "1000"},
        {"SRTP wanted: both crypto lines, an answer without one is taken", {{"183", "1"}}, "1000", true, 0,
         {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:", "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:"}},
        {"SRTP forced: an answer without crypto fails the call", {{"183", "2"}}, "1000", false, 1,
         {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"}},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        SipSigControl* control = start(r.keys);
        lines.dialled.clear();
        SippPeer uas;
        startPeer(uas, std::string("direct-") + std::to_string(&r - rows), answeringUas(), false);
        std::string target = "127.0.0.2:" + std::to_string(uas.port);
        unsigned short media = mediaPort();
        RTP rtp(0, media);
        bool cancelled = true;
        EXPECT_EQ(r.result, control->call(0, 0, target.c_str(), &rtp, cancelled));
        EXPECT_FALSE(cancelled);
        EXPECT_EQ(0, uas.process.wait(10000)) << uas.file("sipp.out");

        std::string invite = messageOf(messages(uas), "INVITE ");
        SCOPED_TRACE(invite);
        std::string local = "127.0.0.1:" + std::to_string(localPort);
        EXPECT_TRUE(has(invite, "INVITE sip:" + target + " SIP/2.0"));
        EXPECT_TRUE(has(invite, "To: <sip:" + target + ">"));
        EXPECT_TRUE(has(invite, std::string("From: <sip:") + r.user + "@" + local + ">;tag="));
        EXPECT_TRUE(has(invite, "Contact: <sip:IPCall@" + local + ">"));
        EXPECT_FALSE(has(invite, "Route:"));
        EXPECT_FALSE(has(invite, "Privacy:"));
        EXPECT_FALSE(has(invite, "P-Asserted-Identity:"));
        EXPECT_TRUE(has(invite, std::string("o=") + r.user + " 8000 8000 IN IP4 127.0.0.1"));
        EXPECT_TRUE(has(invite, "c=IN IP4 127.0.0.1"));
        EXPECT_TRUE(has(invite, "m=audio " + std::to_string(media)));
        EXPECT_TRUE(has(invite, " 0 8 4 18 2 97 103 102 101"));
        for (std::string const& text : r.inInvite)
            EXPECT_TRUE(has(invite, text)) << text;
        EXPECT_EQ(media, control->getRtpNetPort(0, 0));
        if (r.result) {
            EXPECT_NE(nullptr, rtp.getSDP());
        }
        std::vector<std::string> dialled = lines.dialledNumbers();
        ASSERT_EQ(1u, dialled.size());
        EXPECT_EQ("0:*47127*0*0*2*" + std::to_string(uas.port), dialled[0]);
        EXPECT_TRUE(eventually(
            [&] { return static_cast<int>(tap.count(Event::CALL_FAILED_IN_COMM)) == r.failedInComm; }, 2000));
        EXPECT_EQ(r.failedInComm, tap.count(Event::CALL_FAILED_IN_COMM));
    }
}

// A target without a port is called on 5060 (a sipp of this test on an
// address of its own, 127.0.0.26:5060).
TEST_F(DirectIp, WithoutAPortTheCallGoesTo5060)
{
    SipSigControl* control = start();
    std::string dir = root() + "/port-5060";
    mkdir(dir.c_str(), 0755);
    {
        std::ofstream out(dir + "/uas.xml");
        out << xmlHead() << answeringUas() << "</scenario>\n";
    }
    ChildProcess sipp;
    std::vector<std::string> argv = {"/usr/bin/sipp", "-sf", dir + "/uas.xml", "-i", "127.0.0.26", "-mi", "127.0.0.26",
                                     "-p", "5060", "-bind_local", "-mp",
                                     std::to_string(freeLoopbackPort(SOCK_DGRAM, "127.0.0.26")), "-cp",
                                     std::to_string(freeLoopbackPort(SOCK_DGRAM, "127.0.0.26")), "-t", "u1", "-m", "1",
                                     "-nostdin", "-timeout", "30s", "-trace_msg", "-message_file",
                                     dir + "/messages.log"};
    ASSERT_TRUE(sipp.start(argv, dir + "/sipp.out"));
    ASSERT_TRUE(sipp.waitBound("udp", 5060, 5000, "127.0.0.26")) << "sipp could not bind 127.0.0.26:5060";

    RTP rtp(0, mediaPort());
    bool cancelled = true;
    EXPECT_TRUE(control->call(0, 0, "127.0.0.26", &rtp, cancelled));
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(0, sipp.wait(10000));
    std::ifstream in(dir + "/messages.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(has(messageOf(log, "INVITE "), "INVITE sip:127.0.0.26 SIP/2.0")) << log;
    std::vector<std::string> dialled = lines.dialledNumbers();
    ASSERT_EQ(1u, dialled.size());
    EXPECT_EQ("0:*47127*0*0*26", dialled[0]);
}

// Hanging up while the call rings sends a CANCEL and reports the call as
// cancelled (call control then posts nothing).
TEST_F(DirectIp, HangingUpWhileItRingsCancels)
{
    SipSigControl* control = start();
    SippPeer uas;
    startPeer(uas, "direct-cancel", uasRingingCancelled(), false);
    std::string target = "127.0.0.2:" + std::to_string(uas.port);
    bool cancelled = false;
    bool result = true;
    std::thread caller([&] {
        RTP rtp(0, mediaPort());
        result = control->call(0, 0, target.c_str(), &rtp, cancelled);
    });
    bool rang = tap.waitFor(Event::SIG_REMOTE_RING, 10000);
    // What the on-hook handling does through the stack.
    control->getSipStack(0)->cancelCall(0, 0);
    caller.join();
    ASSERT_TRUE(rang) << uas.file("sipp.out");
    EXPECT_FALSE(result);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(0, uas.process.wait(10000)) << uas.file("sipp.out");
}

// Accounts that cannot carry a direct IP call: nothing is recorded or sent
// (the stacks count as ready; the refusal comes before they are used).
TEST_F(DirectIp, AccountsThatCannotCarryItPlaceNothing)
{
    struct Row {
        char const* name;
        Keys keys;
    } const rows[] = {
        {"TCP account", {{"130", "1"}}},
        {"TLS account", {{"130", "2"}}},
        {"port disabled", {{"4595", "0"}}},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(qvtest::deleteSigControl()) << "the stacks' threads did not end";
        for (auto const& k : r.keys) {
            nvram_set(k.first.c_str(), k.second.c_str());
            written.push_back(k.first);
        }
        nvram_commit();
        ConfigManager::deleteInstance();
        ConfigManager::getInstance()->load();
        ASSERT_TRUE(SipSigControl::installInstance(new ReadyControl(), true, true));
        lines.dialled.clear();
        RTP rtp(0, mediaPort());
        bool cancelled = true;
        EXPECT_FALSE(SipSigControl::getInstance()->call(0, 0, "127.0.0.2:5062", &rtp, cancelled));
        EXPECT_FALSE(cancelled);
        EXPECT_TRUE(lines.dialledNumbers().empty());
        for (auto const& k : r.keys)
            nvram_unset(k.first.c_str());
    }
}

} // namespace
