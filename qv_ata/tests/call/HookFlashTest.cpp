// The hook flash on the simulated chip with a recording signalling control
// and a tap on the bus: one case or more per rule of the two channels'
// statuses (second call, answering a waiting call, swap, three-way
// conference, dropping the party added last, giving up a second call, the
// ignored and empty cases), the conference permission it leaves, the flash
// sent to the network as an RFC 2833 event, a disabled port, the idle
// timer, the hot-line tone; and whole sequences of flashes on phone 1.
#include "CallLineFixture.h"

#include "Call.h"
#include "Poll.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "SystemEvents.h"
#include "qv_root.h"

#include <memory>

namespace {

using qvtest::CallLineTest;
using Strings = std::vector<std::string>;
using Keys = std::vector<std::pair<const char*, const char*>>;
using namespace qvtest::lineStatus;

// What the phone hears after the flash: the marker tone played before it
// (busy) left alone, no tone, dial tone or the confirmation tone.
enum Heard { KEEP, NONE, DIAL, CONFIRM };

std::unique_ptr<SDPMedia> pcmu(unsigned short port)
{
    auto m = std::make_unique<SDPMedia>(SDPPayload::MEDIA_AUDIO, "127.0.0.2", port, 20, SDPMedia::MODE_SENDRECV);
    auto* p = new SDPPayload(SDPPayload::PCMU, 0);
    m->addPayload(p);
    m->addPayload(new SDPPayload(SDPPayload::TEL_EVENT, 101));
    m->setEncType(p);
    return m;
}

class HookFlashTest : public CallLineTest {
protected:
    // Fresh call control with the keys in the store (removed when the case
    // is over); answers of the recording signalling control succeed.
    void restart(const Keys& keys)
    {
        if (cc) {
            awaitSessions();
            CallLineTest::TearDown();
            cc = nullptr;
            SetUp();
        }
        storeCaseKeys(keys);
        start();
        sig->acceptScript = [](int, int, RTP*) { return true; };
        quietChip();
    }
    void TearDown() override
    {
        if (cc)
            awaitSessions();
        CallLineTest::TearDown();
        cc = nullptr;
        unsetCaseKeys();
    }
    // Every answering session started by a flash has ended (it answers and,
    // without media, ends) and what it posted is dispatched.
    void awaitSessions()
    {
        EXPECT_TRUE(qvtest::eventually([&] {
            dispatch();
            return Call::getCallCount() == 0;
        }, 20000));
        dispatch();
    }
    // A flash on channel c as an event (the chip outlives the cases of a
    // table, so its hook stays out of them).
    void flash(int port, int c)
    {
        post(new EventFlash(port, c));
        awaitSessions();
    }
    // A flash on the chip's phone, as the user makes it.
    void chipFlash(int port)
    {
        phone(port, "flash");
        awaitSessions();
    }
    void offHook(int port) { post(new EventOffHook(port, 0)); }
    // The "rfc2833 sent:" line of the k-th coder in the line view ("" when
    // that coder sent nothing).
    std::string sentBy(int port, int k)
    {
        std::string view = show(port);
        size_t at = 0;
        for (int i = 0; i <= k; ++i) {
            at = view.find("  coder ", at);
            if (at == std::string::npos)
                return "?";
            at += 8;
        }
        size_t next = view.find("  coder ", at);
        size_t sent = view.find("rfc2833 sent:", at);
        if (sent == std::string::npos || (next != std::string::npos && sent > next))
            return "";
        return view.substr(sent, view.find('\n', sent) - sent);
    }
    std::string heard(Heard h)
    {
        switch (h) {
        case KEEP: return reference(Tone::ID_BUSY);
        case NONE: return "none";
        case DIAL: return reference(Tone::ID_DIAL);
        case CONFIRM: return reference(Tone::ID_CONFIRMATION);
        }
        return "?";
    }
    void setLastParty(int port, int channel, bool on)
    {
        Lock lock(cc->getStatusLock());
        info(port, channel).lastParty = on;
    }
    bool lastParty(int port, int channel)
    {
        Lock lock(cc->getStatusLock());
        return info(port, channel).lastParty;
    }

};

TEST_F(HookFlashTest, FlashRules)
{
    struct Case {
        const char* rule;
        int c;
        S s0, s1;
        bool caller0, caller1;
        bool last0, last1;
        bool canConference;
        Keys keys;
        std::string after;
        Strings events;
        Strings asked;
        Heard tone;
        bool conferenceAfter;
        bool last0After, last1After;
    } cases[] = {
        {"both idle: dial tone", 0, IDLE, IDLE, false, false, false, false, false, {}, "CALL_IDLE/CALL_IDLE", {}, {},
         DIAL, false, false, false},
        {"outgoing call ringing at the far end: ignored", 0, RINGING, IDLE, true, false, false, false, false, {},
         "CALL_RINGING/CALL_IDLE", {}, {}, KEEP, false, false, false},
        {"outgoing call on o ringing at the far end: ignored", 0, IDLE, RINGING, false, true, false, false, false, {},
         "CALL_IDLE/CALL_RINGING", {}, {}, KEEP, false, false, false},
        {"A: conference, c added last", 0, COMM, ONHOLD, true, false, false, false, true, {},
         "CALL_COMMUNICATION/CALL_COMMUNICATION", {"CALL_UNHOLD 6:1"}, {"resume 6:1"}, CONFIRM, true, true, false},
        {"B: conference, o added last", 0, ONHOLD, COMM, false, true, false, false, true, {},
         "CALL_COMMUNICATION/CALL_COMMUNICATION", {"CALL_UNHOLD 6:0"}, {"resume 6:0"}, CONFIRM, true, false, true},
        {"A without conference: swap (I)", 0, COMM, ONHOLD, true, false, false, false, false, {},
         "CALL_ONHOLD/CALL_COMMUNICATION", {"CALL_HOLD 6:0", "CALL_UNHOLD 6:1"}, {"hold 6:0", "resume 6:1"}, NONE,
         false, false, false},
        {"B without conference: swap back (H)", 0, ONHOLD, COMM, false, true, false, false, false, {},
         "CALL_COMMUNICATION/CALL_ONHOLD", {"CALL_HOLD 6:1", "CALL_UNHOLD 6:0"}, {"hold 6:1", "resume 6:0"}, NONE,
         false, false, false},
        {"C: o added last is dropped", 0, COMM, COMM, true, true, false, true, true, {},
         "CALL_COMMUNICATION/CALL_IDLE", {"CALL_COMPLETED 6:1"}, {}, NONE, true, false, true},
        {"C: only c carries the mark: c is dropped", 0, COMM, COMM, true, true, true, false, true, {},
         "CALL_IDLE/CALL_COMMUNICATION", {"CALL_COMPLETED 6:0"}, {}, NONE, true, true, false},
        {"C: both marked: o is dropped", 0, COMM, COMM, true, true, true, true, true, {},
         "CALL_COMMUNICATION/CALL_IDLE", {"CALL_COMPLETED 6:1"}, {}, NONE, true, true, true},
        {"C: none marked: c is dropped", 0, COMM, COMM, true, true, false, false, true, {},
         "CALL_IDLE/CALL_COMMUNICATION", {"CALL_COMPLETED 6:0"}, {}, NONE, true, false, false},
        {"C: flash on channel 1, channel 0 added last", 1, COMM, COMM, true, true, true, false, true, {},
         "CALL_IDLE/CALL_COMMUNICATION", {"CALL_COMPLETED 6:0"}, {}, NONE, true, true, false},
        {"C: three-way star code: conference off", 0, COMM, COMM, true, true, false, true, true, {{"4830", "1"}},
         "CALL_COMMUNICATION/CALL_IDLE", {"CALL_COMPLETED 6:1"}, {}, NONE, false, false, true},
        {"D: second call", 0, COMM, IDLE, true, false, false, false, false, {}, "CALL_ONHOLD/CALL_IDLE",
         {"CALL_HOLD 6:0"}, {"hold 6:0"}, DIAL, false, false, false},
        {"D: beside an ended call", 0, COMM, ENDING, true, false, false, false, false, {}, "CALL_ONHOLD/CALL_IDLE",
         {"CALL_HOLD 6:0"}, {"hold 6:0"}, DIAL, false, false, false},
        {"E: answer the waiting call", 0, COMM, RINGING, true, false, false, false, false, {},
         "CALL_ONHOLD/CALL_COMMUNICATION", {"CALL_HOLD 6:0", "CALL_STARTED 6:1 callee"}, {"hold 6:0", "accept 6:1"},
         NONE, false, false, false},
        {"F: second call beside o", 0, IDLE, COMM, false, true, false, false, false, {}, "CALL_IDLE/CALL_ONHOLD",
         {"CALL_HOLD 6:1"}, {"hold 6:1"}, DIAL, false, false, false},
        {"F: c ended", 0, ENDING, COMM, false, true, false, false, false, {}, "CALL_IDLE/CALL_ONHOLD",
         {"CALL_HOLD 6:1"}, {"hold 6:1"}, DIAL, false, false, false},
        {"G: answer c, hold o", 0, RINGING, COMM, false, false, false, false, false, {},
         "CALL_COMMUNICATION/CALL_ONHOLD", {"CALL_HOLD 6:1", "CALL_STARTED 6:0 callee"}, {"hold 6:1", "accept 6:0"},
         NONE, false, false, false},
        {"H: a dialled second call is given up", 0, ONHOLD, DIALED, false, true, false, false, false, {},
         "CALL_COMMUNICATION/CALL_IDLE", {"CALL_CANCELLED 6:1", "CALL_UNHOLD 6:0"}, {"resume 6:0"}, NONE, false,
         false, false},
        {"H: a ringing second call is given up", 0, ONHOLD, RINGING, false, true, false, false, false, {},
         "CALL_COMMUNICATION/CALL_IDLE", {"CALL_CANCELLED 6:1", "CALL_UNHOLD 6:0"}, {"resume 6:0"}, NONE, false,
         false, false},
        {"H: a dialling session is dropped", 0, ONHOLD, DIALING, false, false, false, false, false, {},
         "CALL_COMMUNICATION/CALL_IDLE", {"CALL_CANCELLED 6:1", "CALL_UNHOLD 6:0"}, {"resume 6:0"}, NONE, false,
         false, false},
        {"H: an ended second call", 0, ONHOLD, ENDING, false, true, false, false, false, {},
         "CALL_COMMUNICATION/CALL_IDLE", {"CALL_UNHOLD 6:0"}, {"resume 6:0"}, NONE, false, false, false},
        {"H: held while ringing is given up", 0, ONHOLD, ONHOLD_WAIT, false, true, false, false, false, {},
         "CALL_COMMUNICATION/CALL_IDLE", {"CALL_CANCELLED 6:1", "CALL_UNHOLD 6:0"}, {"resume 6:0"}, NONE, false,
         false, false},
        {"H: resume after a second flash", 0, ONHOLD, IDLE, true, false, false, false, false, {},
         "CALL_COMMUNICATION/CALL_IDLE", {"CALL_UNHOLD 6:0"}, {"resume 6:0"}, NONE, false, false, false},
        {"H: three-way star code, c unmarked: conference off", 0, ONHOLD, IDLE, true, false, false, false, true,
         {{"4830", "1"}}, "CALL_COMMUNICATION/CALL_IDLE", {"CALL_UNHOLD 6:0"}, {"resume 6:0"}, NONE, false, false,
         false},
        {"H: three-way star code, c marked: conference stays", 0, ONHOLD, IDLE, true, false, true, false, true,
         {{"4830", "1"}}, "CALL_COMMUNICATION/CALL_IDLE", {"CALL_UNHOLD 6:0"}, {"resume 6:0"}, NONE, true, true,
         false},
        {"I: dialling c dropped, o resumed", 0, DIALING, ONHOLD, false, false, false, false, false, {},
         "CALL_IDLE/CALL_COMMUNICATION", {"CALL_CANCELLED 6:0", "CALL_UNHOLD 6:1"}, {"resume 6:1"}, NONE, false,
         false, false},
        {"J: after the far end hung up: dial tone", 0, ENDING, IDLE, true, false, false, false, false, {},
         "CALL_IDLE/CALL_IDLE", {}, {}, DIAL, false, false, false},
        {"J: a waiting call rings: no dial tone", 0, ENDING, RINGING, true, false, false, false, false, {},
         "CALL_IDLE/CALL_RINGING", {}, {}, NONE, false, false, false},
        {"K: o ended: dial tone", 0, IDLE, ENDING, false, true, false, false, false, {}, "CALL_IDLE/CALL_IDLE", {},
         {}, DIAL, false, false, false},
        {"L: answer o", 0, IDLE, RINGING, false, false, false, false, false, {}, "CALL_IDLE/CALL_COMMUNICATION",
         {"CALL_STARTED 6:1 callee"}, {"accept 6:1"}, NONE, false, false, false},
        {"M: answer c", 0, RINGING, IDLE, false, false, false, false, false, {}, "CALL_COMMUNICATION/CALL_IDLE",
         {"CALL_STARTED 6:0 callee"}, {"accept 6:0"}, NONE, false, false, false},
        {"N: dialling", 0, DIALING, IDLE, false, false, false, false, false, {}, "CALL_DIALING/CALL_IDLE", {}, {},
         NONE, false, false, false},
        {"N: a ring transfer", 0, TRANSFERRED, IDLE, true, false, false, false, false, {},
         "CALL_TRANSFERRED/CALL_IDLE", {}, {}, NONE, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        restart(c.keys);
        offHook(6);
        setStatuses(6, c.s0, c.s1);
        cc->setIsCaller(6, 0, c.caller0);
        cc->setIsCaller(6, 1, c.caller1);
        setLastParty(6, 0, c.last0);
        setLastParty(6, 1, c.last1);
        cc->setCanConference(6, c.canConference);
        cc->playTone(6, Tone::ID_BUSY, CallControl::TONE_LOCAL);
        tap->seen.clear();
        flash(6, c.c);
        EXPECT_EQ(c.after, statuses(6));
        EXPECT_EQ(c.events, tap->calls());
        EXPECT_EQ(c.asked, sig->asked());
        EXPECT_EQ(0, sig->underStatusLock) << "signalling control called under the status lock";
        EXPECT_EQ(heard(c.tone), tone(6));
        EXPECT_EQ(c.conferenceAfter, cc->getCanConference(6));
        EXPECT_EQ(c.last0After, lastParty(6, 0));
        EXPECT_EQ(c.last1After, lastParty(6, 1));
        EXPECT_TRUE(logged("ATACtrl::processPhoneFlash on port 6:" + std::to_string(c.c) + ", status = ", "INFO"));
    }
}

// With flashes handed to the network the coder of the call in progress
// sends the flash as RFC 2833 event 16 of (minimum + maximum) / 2 ms, and
// nothing is held or swapped here.
TEST_F(HookFlashTest, FlashSentToTheNetwork)
{
    struct Case {
        const char* what;
        Keys keys;
        S s0, s1;
        SIPAccount::DTMF_METHOD method;
        int sentOn;  // channel whose coder sends, -1 none
        const char* duration;
        Heard tone;
    } cases[] = {
        {"hook-flash limits 300 and 1100: 700 ms", {{"74", "1"}}, COMM, IDLE, SIPAccount::RFC_2833, 0, "70", KEEP},
        {"limits 200 and 1000: 600 ms", {{"74", "1"}, {"251", "200"}, {"252", "1000"}}, COMM, IDLE,
         SIPAccount::RFC_2833, 0, "60", KEEP},
        {"the other channel talks", {{"74", "1"}}, ONHOLD, COMM, SIPAccount::RFC_2833, 1, "70", KEEP},
        {"no call in progress", {{"74", "1"}}, ONHOLD, IDLE, SIPAccount::RFC_2833, -1, "", KEEP},
        {"SIP INFO agreed: nothing from the coder", {{"74", "1"}}, COMM, IDLE, SIPAccount::SIP_INFO, -1, "", KEEP},
        {"special feature 111: tone off too", {{"74", "1"}, {"198", "111"}}, COMM, IDLE, SIPAccount::RFC_2833, 0,
         "70", NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart(c.keys);
        offHook(6);
        setStatuses(6, c.s0, c.s1);
        auto media = pcmu(40600);
        for (int ch = 0; ch < 2; ++ch) {
            if (cc->getStatus(6, ch) == COMM)
                cc->startRTP(6, ch, media.get(), false, false, c.method, false, false);
        }
        cc->setDTMFMethodNegotiated(6, 0, c.method);
        cc->playTone(6, Tone::ID_BUSY, CallControl::TONE_LOCAL);
        // The chip outlives the cases: what its coders sent before counts
        // as the start.
        std::string before[2] = {sentBy(6, 0), sentBy(6, 1)};
        tap->seen.clear();
        flash(6, 0);
        for (int ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE(ch);
            std::string expected = before[ch];
            if (ch == c.sentOn)
                expected = (expected.empty() ? std::string("rfc2833 sent:") : expected) + " event 16 duration " +
                           c.duration + ";";
            EXPECT_EQ(expected, sentBy(6, ch)) << show(6);
        }
        EXPECT_EQ(std::string(CallControl::getCallStatus(c.s0)) + "/" + CallControl::getCallStatus(c.s1),
                  statuses(6));
        EXPECT_TRUE(sig->asked().empty());
        EXPECT_TRUE(tap->calls().empty());
        EXPECT_EQ(heard(c.tone), tone(6));
        for (int ch = 0; ch < 2; ++ch)
            cc->stopRTP(6, ch, false);
    }
}

// A disabled port only logs; any flash ends a pending idle timer; in a
// hot-line call a dialled channel keeps its tone.
TEST_F(HookFlashTest, DisabledPortIdleTimerAndHotLineTone)
{
    restart({{"4601", "0"}});
    offHook(6);
    cc->setStatus(6, 0, COMM);
    cc->playTone(6, Tone::ID_BUSY, CallControl::TONE_LOCAL);
    flash(6, 0);
    EXPECT_TRUE(logged("ATACtrl::processPhoneFlash, Port 6:0 not enabled, Hook-Flash ignored. ", "INFO"));
    EXPECT_EQ("CALL_COMMUNICATION/CALL_IDLE", statuses(6));
    EXPECT_TRUE(sig->asked().empty());
    EXPECT_EQ(heard(KEEP), tone(6));

    restart({});
    offHook(6);
    cc->superviseIdle();
    ASSERT_TRUE(cc->hasIdleTimer(6));
    flash(6, 0);
    EXPECT_FALSE(cc->hasIdleTimer(6));
    EXPECT_EQ(heard(DIAL), tone(6));

    for (bool hotline : {true, false}) {
        SCOPED_TRACE(hotline ? "hot line" : "no hot line");
        restart({});
        offHook(6);
        cc->setIsHotline(6, hotline);
        setStatuses(6, DIALED, IDLE);
        cc->playTone(6, Tone::ID_BUSY, CallControl::TONE_LOCAL);
        flash(6, 0);
        EXPECT_EQ(heard(hotline ? KEEP : NONE), tone(6));
        EXPECT_EQ("CALL_DIALED/CALL_IDLE", statuses(6));
        cc->setIsHotline(6, false);
    }
}

// Phone 1 in a call: a flash holds it with dial tone, a second resumes it;
// a flash again, the second call answers, a flash joins both with the
// confirmation tone, and the next drops the party added last.
TEST_F(HookFlashTest, SecondCallConferenceAndDropOnPhone1)
{
    restart({});
    phone(0, "offhook");
    cc->setStatus(0, 0, COMM);
    cc->setIsCaller(0, 0, true);
    cc->setCanConference(0, true); // placed without the three-way star code
    cc->stopTone(0, CallControl::TONE_BOTH);
    chipFlash(0);
    EXPECT_EQ("CALL_ONHOLD/CALL_IDLE", statuses(0));
    EXPECT_EQ(heard(DIAL), tone(0));
    chipFlash(0);
    EXPECT_EQ("CALL_COMMUNICATION/CALL_IDLE", statuses(0));
    EXPECT_EQ("none", tone(0));
    chipFlash(0);
    EXPECT_EQ("CALL_ONHOLD/CALL_IDLE", statuses(0));
    // The second call, dialled on channel 1, is answered.
    cc->setStatus(0, 1, COMM);
    cc->setIsCaller(0, 1, true);
    chipFlash(0);
    EXPECT_EQ("CALL_COMMUNICATION/CALL_COMMUNICATION", statuses(0));
    EXPECT_EQ(heard(CONFIRM), tone(0));
    EXPECT_TRUE(lastParty(0, 1));
    tap->seen.clear();
    chipFlash(0);
    EXPECT_EQ(Strings{"CALL_COMPLETED 0:1"}, tap->calls());
    EXPECT_EQ("CALL_COMMUNICATION/CALL_IDLE", statuses(0));
    EXPECT_EQ((Strings{"hold 0:0", "resume 0:0", "hold 0:0", "resume 0:0"}), sig->asked());
}

// Call waiting on phone 1: the waiting call rings with the call-waiting
// tone, a flash holds the first and answers it, further flashes swap.
TEST_F(HookFlashTest, AnswerTheWaitingCallAndSwapOnPhone1)
{
    restart({});
    phone(0, "offhook");
    cc->setStatus(0, 0, COMM);
    cc->setIsCaller(0, 0, true);
    cc->setCanConference(0, true);
    cc->stopTone(0, CallControl::TONE_BOTH);
    post(new EventSigLocalRing("", "1003", nullptr, nullptr, true, 0, 1));
    EXPECT_EQ("CALL_COMMUNICATION/CALL_RINGING", statuses(0));
    EXPECT_NE(std::string::npos, show(0).find("caller-id (call waiting): number=\"1003\"")) << show(0);
    // The call-waiting tone follows the caller ID.
    qv_clock_shift_wall(3);
    TimerQueue::getInstance()->run();
    EXPECT_EQ(reference(Tone::ID_CALL_WAITING), tone(0));
    chipFlash(0);
    EXPECT_EQ("CALL_ONHOLD/CALL_COMMUNICATION", statuses(0));
    EXPECT_EQ("none", tone(0));
    EXPECT_FALSE(cc->getCanConference(0)) << "an answered call is no conference partner";
    chipFlash(0);
    EXPECT_EQ("CALL_COMMUNICATION/CALL_ONHOLD", statuses(0));
    chipFlash(0);
    EXPECT_EQ("CALL_ONHOLD/CALL_COMMUNICATION", statuses(0));
    EXPECT_EQ((Strings{"hold 0:0", "accept 0:1", "hold 0:1", "resume 0:0", "hold 0:0", "resume 0:1"}), sig->asked());
}

} // namespace
