// The incoming ring on the simulated chip: an offered call rings with its
// cadence and caller ID, is answered and ends from either side; the ring
// cadence from the distinctive ring rules and the Alert-Info header; the
// call-waiting tone and caller ID; and the choice of the hunting-group port
// that rings.
#include "CallLineFixture.h"

#include "Call.h"
#include "Poll.h"
#include "RTP.h"
#include "SDP.h"
#include "SDPMedia.h"
#include "SDPPayload.h"

namespace {

using qvtest::CallLineTest;
using Strings = std::vector<std::string>;

class CallRingTest : public CallLineTest {
protected:
    void ring(int port, int channel, const char* name, const char* number, const char* uri = nullptr,
              const char* param = nullptr, bool waiting = false)
    {
        post(new EventSigLocalRing(name, number, uri, param, waiting, port, channel));
    }
    // Dispatches what the Call threads post until cond holds.
    bool pumpUntil(std::function<bool()> const& cond)
    {
        return qvtest::eventually([&] {
            dispatch();
            return cond();
        });
    }
    // The phone goes off hook on the ringing line: call control stops the
    // ring and its answering Call accepts the call through signalling
    // control, whose answer carries a PCMU description towards
    // 127.0.0.1:40000 (the Call then runs the call's media until the call
    // ends). Returns once call control has seen the call start.
    void answer(int port, int channel)
    {
        sig->acceptScript = [](int, int, RTP* rtp) {
            qvtest::answerWithPcmu(rtp, "peer");
            return true;
        };
        phone(port, "offhook");
        ASSERT_TRUE(pumpUntil([&] { return cc->getStatus(port, channel) == CallControl::CALL_COMMUNICATION; }));
    }
    // The answering Call has ended and let go of the channel.
    bool callEnded(int port, int channel)
    {
        return pumpUntil([&] { return cc->getCall(port, channel) == nullptr && Call::getCallCount() == 0; });
    }
};

TEST_F(CallRingTest, OfferedCallRingsIsAnsweredAndTheFarEndHangsUp)
{
    start();
    std::string busy = reference(Tone::ID_BUSY);
    ring(0, 0, "Alice", "2000");
    EXPECT_TRUE(ringing(0));
    EXPECT_EQ("2000on/4000off", cadence(0));
    EXPECT_EQ(referenceCadence(RingCadence::DEFAULT), cadence(0));
    EXPECT_NE(std::string::npos, show(0).find("caller-id: number=\"2000\" name=\"Alice\"")) << show(0);
    EXPECT_EQ("Ring", hookKey(0));
    EXPECT_EQ(CallControl::CALL_RINGING, cc->getStatus(0, 0));
    EXPECT_FALSE(cc->getIsCaller(0, 0));

    answer(0, 0);
    EXPECT_EQ(Strings{"accept 0:0"}, sig->asked()) << "answered once, by the off-hook's Call";
    EXPECT_NE(nullptr, cc->getRtp(0, 0));
    EXPECT_NE(nullptr, cc->getCall(0, 0));
    EXPECT_FALSE(ringing(0));
    EXPECT_EQ("none", tone(0)) << "no dial tone on an answered line";
    EXPECT_EQ("In Use", hookKey(0));
    EXPECT_TRUE(pumpUntil([&] { return logged("Call::processMedia, start media on 0:0", "INFO"); }))
        << "the answering Call runs the call's media";

    // The caller's BYE: busy tone, dialling ends until the phone hangs up.
    post(new EventSigRemoteDisconnect(0, 0));
    ASSERT_TRUE(callEnded(0, 0));
    EXPECT_EQ(busy, tone(0));
    EXPECT_FALSE(cc->getCanDialOut(0));
    EXPECT_EQ((Strings{"CALL_STARTED 0:0 callee", "CALL_COMPLETED 0:0"}), tap->calls());
    EXPECT_EQ("CALL_IDLE/CALL_IDLE", statuses(0));
    EXPECT_EQ(nullptr, cc->getRtp(0, 0)) << "the record lets go of the Call thread's object";
    EXPECT_EQ("Off Hook", hookKey(0));
    EXPECT_EQ(busy, tone(0)) << "the busy tone goes on while the phone is off hook";

    phone(0, "onhook");
    EXPECT_EQ("none", tone(0));
    EXPECT_EQ("On Hook", hookKey(0));
    EXPECT_TRUE(cc->getCanDialOut(0));
    EXPECT_EQ("CALL_IDLE/CALL_IDLE", statuses(0));
    EXPECT_EQ(Strings{"accept 0:0"}, sig->asked());
}

TEST_F(CallRingTest, TheUserHangsUpAnAnsweredCall)
{
    start();
    ring(1, 0, nullptr, nullptr);
    // No number: the chip sends it as unavailable.
    EXPECT_NE(std::string::npos, show(1).find("caller-id: number=unavailable name=\"\"")) << show(1);
    answer(1, 0);
    EXPECT_EQ(Strings{"accept 1:0"}, sig->asked());
    tap->seen.clear();
    phone(1, "onhook");
    ASSERT_TRUE(callEnded(1, 0));
    // Ended here (the completion is signalling control's BYE); no tone.
    EXPECT_EQ(Strings{"CALL_COMPLETED 1:0"}, tap->calls());
    EXPECT_EQ("CALL_IDLE/CALL_IDLE", statuses(1));
    EXPECT_EQ("none", tone(1));
    EXPECT_EQ("On Hook", hookKey(1));
}

TEST_F(CallRingTest, DistinctiveRingRules)
{
    nvram_set("871", "555*"); // rule 0: prefix, ring 3
    nvram_set("870", "3");
    nvram_set("873", "4001"); // rule 1: exact, ring 5
    nvram_set("872", "5");
    nvram_set("875", "");     // rule 2: empty, skipped
    nvram_set("874", "7");
    start();
    struct Case {
        const char* number;
        int cadence;
    } cases[] = {
        {"5551234", 3}, {"555", 3}, {"4001", 5}, {"40012", 1000}, {"400", 1000}, {"", 1000}, {nullptr, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number ? c.number : "(null)");
        EXPECT_EQ(c.cadence, cc->chooseRingCadence(2, c.number, "Name"));
    }
    EXPECT_TRUE(logged("Distinctive Ring Tone: Using Ring Tone 5", "INFO"));
    // A pattern of '*' alone matches every number.
    nvram_set("871", "*");
    TearDown();
    SetUp();
    start();
    EXPECT_EQ(3, cc->chooseRingCadence(2, "4001", nullptr));
    EXPECT_EQ(1000, cc->chooseRingCadence(2, nullptr, nullptr));
    for (const char* k : {"870", "871", "872", "873", "874", "875"})
        nvram_unset(k);
}

TEST_F(CallRingTest, AlertInfoOverridesTheRules)
{
    nvram_set("871", "2000"); // the caller's number picks ring 4
    nvram_set("870", "4");
    start();
    struct Case {
        const char* what;
        const char* uri;
        const char* param;
        int cadence;
        bool logged;
    } cases[] = {
        {"Bellcore-dr3 whatever the rules say", "<http://x/Bellcore-dr3>", nullptr, 13, true},
        {"Bellcore-dr1", "<http://x/Bellcore-dr1>", "ring5", 11, true},
        {"Bellcore-dr5", "http://x/Bellcore-dr5", nullptr, 15, true},
        {"info ring10", "<http://x/>", "ring10", 9, true},
        {"info ring1", "<http://x/>", "ring1", 0, true},
        {"a URI naming nothing keeps the rule", "<http://x/>", "other", 4, true},
        {"a parameter without a URI changes nothing", nullptr, "ring10", 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t from = qvtest::logSize();
        ring(3, 0, "Bob", "2000", c.uri, c.param);
        EXPECT_EQ(referenceCadence(c.cadence), cadence(3));
        EXPECT_EQ(c.logged, qvtest::logged(from, "Set ring cadence (" + std::to_string(c.cadence) +
                                                     ") based on Alert-Info header", "INFO"));
        cc->stopRing(3);
    }
    // The cadence of Bellcore-dr3 as the phone sees it.
    ring(3, 0, "Bob", "2000", "<http://x/Bellcore-dr3>", nullptr);
    EXPECT_NE(referenceCadence(RingCadence::DEFAULT), cadence(3));
    nvram_unset("870");
    nvram_unset("871");
}

TEST_F(CallRingTest, CallWaitingToneAndCallerId)
{
    struct Case {
        const char* what;
        const char* uri;
        bool toneOff;
        Tone::TONE_ID tone; // ID_NONE: none
    } cases[] = {
        {"plain", nullptr, false, Tone::ID_CALL_WAITING},
        {"Bellcore-dr2", "<http://x/Bellcore-dr2>", false, Tone::ID_CW_DR_2},
        {"Bellcore-dr4", "<http://x/Bellcore-dr4>", false, Tone::ID_CW_DR_4},
        {"Bellcore-dr5 has no tone of its own", "<http://x/Bellcore-dr5>", false, Tone::ID_CALL_WAITING},
        {"call-waiting tone disabled: caller ID only", "<http://x/Bellcore-dr2>", true, Tone::ID_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nvram_set("186", c.toneOff ? "1" : "0");
        start();
        std::string expected = c.tone == Tone::ID_NONE ? "none" : reference(c.tone);
        phone(4, "offhook");
        // A call in progress: the off-hook's dial tone has ended (and the
        // chip outlives the device: nothing of an earlier case is left).
        cc->stopTone(4, CallControl::TONE_BOTH);
        cc->setStatus(4, 0, CallControl::CALL_COMMUNICATION);
        nvram_set(":4905", "In Use");
        ring(4, 1, "Carol", "3000", c.uri, nullptr, true);
        EXPECT_EQ(CallControl::CALL_RINGING, cc->getStatus(4, 1));
        EXPECT_FALSE(ringing(4));
        EXPECT_EQ("In Use", hookKey(4)) << "a waiting call leaves the key";
        EXPECT_NE(std::string::npos, show(4).find("caller-id (call waiting): number=\"3000\" name=\"Carol\""))
            << show(4);
        qv_clock_shift_wall(3);
        TimerQueue::getInstance()->run();
        EXPECT_EQ(expected, tone(4));
        // A caller ID by INFO in the dialog of the call in progress: the
        // call's status and record stay.
        cc->setIsCaller(4, 0, true);
        RTP* rtp = new RTP(4, 0);
        info(4, 0).rtp = rtp;
        post(new EventSigInfoRing("Dave", "3001", 4, 0));
        EXPECT_EQ(CallControl::CALL_COMMUNICATION, cc->getStatus(4, 0));
        EXPECT_TRUE(cc->getIsCaller(4, 0));
        EXPECT_EQ(rtp, cc->getRtp(4, 0));
        info(4, 0).rtp = nullptr;
        delete rtp;
        EXPECT_NE(std::string::npos, show(4).find("number=\"3001\" name=\"Dave\"")) << show(4);
        phone(4, "onhook");
        TearDown();
        SetUp();
    }
    nvram_unset("186");
}

TEST_F(CallRingTest, HuntingGroupPort)
{
    // Ports 0-3 form a group led by port 0; port 5 is in none.
    for (int p = 0; p < 4; ++p)
        nvram_set(std::to_string(4300 + p).c_str(), "1");
    start();
    EXPECT_EQ(5, cc->getRingPort(5));
    EXPECT_EQ(5, cc->getHuntingGroupRingPort(5)) << "no group: no position moves";

    // Position 2, port 2 off hook: port 3 rings, the position becomes 4.
    cc->setHuntingGroupRingPort(0, 2);
    post(new EventOffHook(2, 0));
    EXPECT_EQ(3, cc->getRingPort(0));
    EXPECT_EQ(4, cc->getHuntingGroupRingPort(0));
    // From 4 the search wraps to the leader.
    EXPECT_EQ(0, cc->getRingPort(0));
    EXPECT_EQ(1, cc->getHuntingGroupRingPort(0));
    // A member with a call is skipped.
    cc->setStatus(1, 1, CallControl::CALL_RINGING);
    EXPECT_EQ(3, cc->getRingPort(0));
    // All busy: type 0 takes the next member anyway.
    cc->setStatus(0, 0, CallControl::CALL_COMMUNICATION);
    cc->setStatus(3, 0, CallControl::CALL_DIALING);
    cc->setHuntingGroupRingPort(0, 2);
    EXPECT_EQ(2, cc->getRingPort(0));
    EXPECT_EQ(3, cc->getHuntingGroupRingPort(0));
    EXPECT_TRUE(logged("ATACtrl::getRingPort, Can not find a port to ring", "DEBUG"));
    // Position 15 wraps too.
    cc->setHuntingGroupRingPort(0, 15);
    EXPECT_EQ(0, cc->getRingPort(0));
    EXPECT_EQ(1, cc->getHuntingGroupRingPort(0));
    TearDown();
    SetUp();

    // Type 1: none free gives -1; an unconditional forward of the leader
    // gives the leader (signalling control forwards the call).
    nvram_set("4395", "1");
    start();
    for (int p = 0; p < 4; ++p)
        cc->setStatus(p, 1, CallControl::CALL_COMMUNICATION);
    EXPECT_EQ(-1, cc->getRingPort(0));
    cc->setStatus(2, 1, CallControl::CALL_IDLE);
    cc->setHuntingGroupRingPort(0, 0);
    EXPECT_EQ(2, cc->getRingPort(0));
    TearDown();
    nvram_set("forward_0", "3000");
    SetUp();
    start();
    EXPECT_EQ(0, cc->getRingPort(0));
    EXPECT_EQ(0, cc->getHuntingGroupRingPort(0));
    for (int p = 0; p < 4; ++p)
        nvram_unset(std::to_string(4300 + p).c_str());
    nvram_unset("4395");
    nvram_unset("forward_0");
}

} // namespace
