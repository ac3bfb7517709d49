// Incoming calls through the whole gateway: a sipp caller on 127.0.0.2
// sends its INVITE straight to account 0's port of the running qv_ata (set
// up as `scripts/run` does, TwoPhoneCall.h's GatewayRun), and phone 1 (port
// 0) is driven through the chip.
//
// Answered: 100, then 180 with "Allow-Events: talk, hold"; the phone rings
// with the default cadence and the caller's number and name; ":4901" reads
// "Ring"; the off-hook sends 200 with the answer and the chip's coder sends
// to sipp's media address; the caller's BYE gives busy tone 20, digits are
// then ignored until on-hook. The phone hanging up sends BYE instead; an
// INVITE without SDP gets the offer in the 200 and the media follows the
// ACK's answer. A CANCEL while ringing stops the ringing with 487.
// Unanswered: the ring time-out answers 408 after about 10 s; a no-answer
// forward target answers 302 with the prefixed target and the reason.
// During the start-up registrations: a call to account 0, registered, while
// account 1's REGISTER still waits for an answer, is answered when the phone
// goes off hook, with RTP both ways.
#include "GatewayRun.h"
#include "LoopbackSocket.h"
#include "OwnNetwork.h"
#include "SippPeer.h"
#include "SippSteps.h"
#include "TwoPhoneCall.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <string>
#include <vector>

namespace {

class GatewayIncoming : public ::testing::Test {
protected:
    // The gateway with these keys in the store at start; port 0's account
    // registered.
    void startWith(std::vector<std::pair<std::string, std::string>> const& keys)
    {
        ASSERT_EQ("", gw.prepare());
        for (auto const& k : keys)
            ASSERT_TRUE(qvtest::setKey(k.first, k.second));
        ASSERT_EQ(0, nvram_commit());
        ASSERT_EQ("", gw.start({0}));
        port = gw.accountPort(0);
        ASSERT_NE(0, port);
    }

    // sipp on 127.0.0.2 calling account 0 once with these steps.
    void call(qvtest::SippPeer& caller, std::string const& name, std::string const& steps)
    {
        ASSERT_TRUE(qvtest::callGateway(caller, gw.wanAddress, port, name, steps)) << caller.error;
    }

    void TearDown() override { gw.stop(); }

    qvtest::GatewayRun gw;
    int port = 0;
};

TEST_F(GatewayIncoming, AnsweredCancelledAndEndedFromEitherSide)
{
    ASSERT_NO_FATAL_FAILURE(startWith({}));

    // Answered; the caller hangs up.
    {
        SCOPED_TRACE("answered, the caller hangs up");
        qvtest::SippPeer caller;
        ASSERT_NO_FATAL_FAILURE(call(caller, "caller-bye",
                                     qvtest::sippInvite(true) + qvtest::SIPP_RINGING +
                                         "  <recv response=\"200\" rrs=\"true\"/>\n" + qvtest::sippInDialog("ACK", 1) +
                                         "  <pause milliseconds=\"3000\"/>\n" +
                                         qvtest::sippInDialog("BYE", 2) + "  <recv response=\"200\"/>\n"));
        ASSERT_TRUE(gw.waitFor([] { return qvtest::showPhone(1).ringing; })) << qvtest::showPhone(1).text;
        qvtest::PhoneView v = qvtest::showPhone(1);
        EXPECT_EQ(RingCadence::DEFAULT, v.ringId) << v.text;
        ASSERT_FALSE(v.callerIds.empty()) << v.text;
        EXPECT_EQ("2000", v.callerIds.back().number);
        EXPECT_EQ("Alice", v.callerIds.back().name);
        EXPECT_EQ("Ring", qvtest::storeValue(qvtest::hookKey(0)));

        ASSERT_TRUE(qvtest::phoneDoes(1, {"offhook"}));
        EXPECT_TRUE(gw.waitFor([] { return qvtest::storeValue(qvtest::hookKey(0)) == "In Use"; }));
        EXPECT_TRUE(gw.waitFor([&] {
            qvtest::CoderView c = qvtest::showCoder(0);
            return c.farHost == "127.0.0.2" && c.farPort == caller.mediaPort && c.sent > 10;
        })) << qvtest::showCoder(0).text;

        // The caller's BYE (3 s after the ACK): busy tone; a digit is ignored.
        EXPECT_EQ(0, caller.process.wait(20000)) << caller.file("sipp.out");
        EXPECT_TRUE(gw.waitFor([] { return qvtest::showPhone(1).toneId == Tone::ID_BUSY; })) << qvtest::showPhone(1).text;
        ASSERT_TRUE(qvtest::phoneDoes(1, {"dial", "1002#"}));
        qvtest::pauseMs(1500);
        EXPECT_EQ(Tone::ID_BUSY, qvtest::showPhone(1).toneId) << qvtest::showPhone(1).text;
        EXPECT_FALSE(qvtest::showPhone(2).ringing);
        EXPECT_TRUE(qvtest::registrarLog(gw.serverDir(), "qv-recv INVITE").empty()) << "the digits placed a call";
        ASSERT_TRUE(qvtest::phoneDoes(1, {"onhook"}));
        EXPECT_TRUE(gw.waitFor([] {
            return qvtest::storeValue(qvtest::hookKey(0)) == "On Hook" && qvtest::storeValue(":cur_call_cnt") == "0";
        })) << qvtest::storeValue(qvtest::hookKey(0));
        EXPECT_NE(std::string::npos, caller.file("sipp.log").find("180 Allow-Events talk, hold"))
            << caller.file("sipp.log");
    }

    // Without SDP: the offer comes in the 200, the media follows the ACK's
    // answer; the phone hangs up and the caller gets BYE.
    {
        SCOPED_TRACE("offer in the 200, the phone hangs up");
        qvtest::SippPeer caller;
        ASSERT_NO_FATAL_FAILURE(call(caller, "phone-bye",
                                     qvtest::sippInvite(false) + qvtest::SIPP_RINGING +
                                         "  <recv response=\"200\" rrs=\"true\">\n    <action>\n"
                                         "      <ereg regexp=\"m=audio [0-9]+ RTP/AVP\" search_in=\"body\" "
                                         "check_it=\"true\" assign_to=\"offer\"/>\n"
                                         "      <log message=\"offer [$offer]\"/>\n"
                                         "    </action>\n  </recv>\n" +
                                         qvtest::sippInDialog("ACK", 1, true) + "  <recv request=\"BYE\"/>\n" +
                                         "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n"
                                         "[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n"
                                         "]]></send>\n"));
        ASSERT_TRUE(gw.waitFor([] { return qvtest::showPhone(1).ringing; })) << qvtest::showPhone(1).text;
        ASSERT_TRUE(qvtest::phoneDoes(1, {"offhook"}));
        EXPECT_TRUE(gw.waitFor([&] {
            qvtest::CoderView c = qvtest::showCoder(0);
            return c.farHost == "127.0.0.2" && c.farPort == caller.mediaPort && c.sent > 10;
        })) << qvtest::showCoder(0).text;
        ASSERT_TRUE(qvtest::phoneDoes(1, {"onhook"}));
        EXPECT_EQ(0, caller.process.wait(20000)) << caller.file("sipp.out");
        EXPECT_TRUE(gw.waitFor([] {
            return qvtest::storeValue(qvtest::hookKey(0)) == "On Hook" && qvtest::storeValue(":cur_call_cnt") == "0";
        }));
    }

    // A CANCEL while ringing: the ringing stops, 487.
    {
        SCOPED_TRACE("cancelled while ringing");
        size_t offers = qvtest::showPhone(1).callerIds.size();
        qvtest::SippPeer caller;
        ASSERT_NO_FATAL_FAILURE(call(caller, "cancel",
                                     qvtest::sippInvite(true) + qvtest::SIPP_RINGING +
                                         qvtest::SIPP_CANCEL_AFTER_RINGING));
        // The ring's caller ID (the ringer may be in its silent part).
        EXPECT_TRUE(gw.waitFor([&] {
            qvtest::PhoneView v = qvtest::showPhone(1);
            return v.ringing || v.callerIds.size() > offers;
        })) << qvtest::showPhone(1).text;
        EXPECT_EQ(0, caller.process.wait(20000)) << caller.file("sipp.out");
        EXPECT_TRUE(gw.waitFor([] {
            return !qvtest::showPhone(1).ringing && qvtest::storeValue(qvtest::hookKey(0)) == "On Hook";
        })) << qvtest::showPhone(1).text;
    }
}

// Unanswered calls, each on a gateway started with its keys: the ring
// time-out (10 s) answers 408; a no-answer target with a dial prefix
// forwards by 302 after 1 s. The ring timers are due at whole seconds of the
// wall clock, so a time-out may come up to a second before its count (the
// 1 s forward as soon as the next second begins).
TEST_F(GatewayIncoming, UnansweredCallTimesOutOrIsForwarded)
{
    struct Row {
        char const* name;
        std::vector<std::pair<std::string, std::string>> keys;
        std::string answer;  // sipp's steps for the final answer
        double atLeast, atMost;  // seconds from the INVITE to the answer
    } const rows[] = {
        {"ring time-out", {{"185", "10"}}, "  <recv response=\"408\"/>\n", 9, 25},
        {"no-answer forward",
         {{"delayedForward_0", "3000"}, {"66", "9"}, {"139", "1"}},
         "  <recv response=\"302\">\n    <action>\n"
         "      <ereg regexp=\"sip:93000@127.0.0.1\" search_in=\"hdr\" header=\"Contact:\" check_it=\"true\" "
         "assign_to=\"to\"/>\n"
         "      <ereg regexp=\";reason=unavailable\" search_in=\"hdr\" header=\"Diversion:\" check_it=\"true\" "
         "assign_to=\"why\"/>\n"
         "      <log message=\"302 [$to] [$why]\"/>\n"
         "    </action>\n  </recv>\n",
         0, 10},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        gw.stop();
        ASSERT_NO_FATAL_FAILURE(startWith(r.keys));
        qvtest::SippPeer caller;
        std::string name = std::string("unanswered-") + std::to_string(&r - rows);
        // From before the INVITE is sent to sipp's end after the answer.
        auto sent = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(call(caller, name,
                                     qvtest::sippInvite(true) + qvtest::SIPP_RINGING + r.answer +
                                         qvtest::SIPP_ACK_OF_FAILURE));
        if (r.atLeast > 5) {
            EXPECT_TRUE(gw.waitFor([] { return qvtest::showPhone(1).ringing; })) << qvtest::showPhone(1).text;
        }
        EXPECT_EQ(0, caller.process.wait(30000)) << caller.file("sipp.out");
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        EXPECT_GE(took, r.atLeast);
        EXPECT_LE(took, r.atMost);
        EXPECT_TRUE(gw.waitFor([] {
            return !qvtest::showPhone(1).ringing && qvtest::storeValue(qvtest::hookKey(0)) == "On Hook";
        })) << qvtest::showPhone(1).text;
    }
}

// A phone that rings can be answered while signalling control still sends
// its start-up registrations. Accounts 1-15 use profile 1, whose server is a
// socket of the test that never answers, with T1 at 8 s: account 1's
// REGISTER keeps the start-up waiting for minutes, while account 0
// (profile 0, the run's kamailio) is registered. An INVITE to account 0
// rings phone 1; its off-hook answers 200 and the call has RTP both ways
// (sipp echoes the chip's packets), all before the start-up ends.
TEST_F(GatewayIncoming, AnsweredWhileTheStartUpRegistrationsGoOn)
{
    ASSERT_EQ("", gw.prepare());
    unsigned short silentPort = 0;
    int silent = qvtest::loopbackSocket(SOCK_DGRAM, silentPort, "127.0.0.2");
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(qvtest::setKey("747", "127.0.0.2:" + std::to_string(silentPort)));
    ASSERT_TRUE(qvtest::setKey("740", std::to_string(qvtest::sipPortBase())));  // ports as profile 0's
    ASSERT_TRUE(qvtest::setKey("440", "800"));                                   // T1 8 s: Timer F 512 s
    for (int p = 1; p < 16; ++p)
        ASSERT_TRUE(qvtest::setKey(std::to_string(4150 + p), "1"));
    ASSERT_EQ(0, nvram_commit());
    ASSERT_EQ("", gw.start({0}, false));

    // Account 1 (user 1002) has sent its REGISTER to the silent server.
    std::string got;
    ASSERT_TRUE(qvtest::eventually(
        [&] {
            pollfd p{silent, POLLIN, 0};
            while (poll(&p, 1, 0) > 0) {
                char buf[4096];
                ssize_t n = recv(silent, buf, sizeof buf, 0);
                if (n > 0)
                    got.append(buf, static_cast<size_t>(n));
            }
            return got.find("REGISTER ") != std::string::npos && got.find("sip:1002@") != std::string::npos;
        },
        60000, 100))
        << got;
    char const* startUpDone = "Start-up registrations sent";
    EXPECT_FALSE(gw.qv.logged(startUpDone));

    qvtest::SippPeer caller;
    qvtest::SippRun run = qvtest::farEnd();
    run.rtpEcho = true;
    std::string dir = qvtest::makeRootDir("during-start-up");
    run.extra = {gw.wanAddress + ":" + std::to_string(gw.sipBase), "-trace_msg", "-message_file",
                 dir + "/messages.log"};
    std::string steps = qvtest::sippCallUntilBye();
    ASSERT_TRUE(caller.start(dir, "caller.xml", qvtest::sippScenario("during start-up", steps), run)) << caller.error;
    ASSERT_TRUE(gw.waitFor([] { return qvtest::showPhone(1).ringing; })) << qvtest::showPhone(1).text;
    ASSERT_TRUE(qvtest::phoneDoes(1, {"offhook"}));
    EXPECT_TRUE(gw.waitFor([&] {
        qvtest::CoderView c = qvtest::showCoder(0);
        return c.farHost == "127.0.0.2" && c.farPort == caller.mediaPort && c.sent >= 100 && c.received >= 100;
    })) << qvtest::showCoder(0).text;
    EXPECT_EQ("In Use", qvtest::storeValue(qvtest::hookKey(0)));
    EXPECT_TRUE(gw.qv.logged("before the start-up registrations are done"));
    EXPECT_FALSE(gw.qv.logged(startUpDone)) << "the start-up ended before the call was answered";
    ASSERT_TRUE(qvtest::phoneDoes(1, {"onhook"}));
    EXPECT_EQ(0, caller.process.wait(20000)) << caller.file("sipp.out");
    EXPECT_NE("", qvtest::receivedMessage(caller.file("messages.log"), "SIP/2.0 200"));
    close(silent);
}

} // namespace
