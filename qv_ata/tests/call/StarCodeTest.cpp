// Star codes on the simulated chip in-process: the codes that change a line
// setting (do-not-disturb, the three forwards, call waiting, caller ID,
// SRTP) with the store, its commit counter and the port's account; the tone
// and the idle channel they leave; the codes that change one call (the
// attributes the call is placed with, the codec after *02, the direct IP
// address after *47, the echo canceller of the call's media); the transfer
// *87; the conditions that keep a code from applying; a dial plan that takes
// a code over.
//
// The session reaches call control's call operations through
// Call::Operations: the recorder keeps each attempt as signalling control
// would receive it (target and attributes) and answers with a 486, or with
// a PCMU description when the test wants the media started on the chip.
// Time moves with ClockWait::advance.
#include "CallTestSupport.h"

#include "Call.h"
#include "CallEvents.h"
#include "CallRecord.h"
#include "ClockWait.h"
#include "Poll.h"
#include "RTP.h"
#include "SDP.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "SRTP.h"
#include "SRTPCount.h"
#include "SigEvents.h"
#include "VoicePromptClip.h"

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace {

struct Attempt {
    bool direct;
    std::string number;
    bool hideCallerId;
    bool callWaitingOff;
    bool intercom;
    bool forceLECOff;
    int srtpMode;
    int forcedVocoder;
};

class Recorder : public Call::Operations, public qvtest::AttemptLog<Attempt> {
public:
    RTP* call(int port, int channel, CallAttr const* attr, int& statusCode) override
    {
        return outcome(port, channel,
                       {false, attr->number ? attr->number : "(null)", attr->hideCallerId, attr->callWaitingOff,
                        attr->intercom, attr->forceLECOff, attr->srtpMode, attr->forcedVocoder},
                       statusCode);
    }
    RTP* call(int port, int channel, char const* address) override
    {
        int status = 0;
        return outcome(port, channel, {true, address, false, false, false, false, 0, 255}, status);
    }
    void startRTP(int port, int channel, SDPMedia* m, bool vad, bool inAudio, SIPAccount::DTMF_METHOD dtmf,
                  bool lecOff, bool fax) override
    {
        Vinetic::getInstance()->startRTP(port, channel, m, vad, inAudio, dtmf, lecOff, fax, -1);
        std::lock_guard<std::mutex> g(mutex);
        lecOffAtStart.push_back(lecOff);
    }
    void stopRTP(int port, int channel, bool lecOff) override { Vinetic::getInstance()->stopRTP(port, channel, lecOff); }

    void clear()
    {
        std::lock_guard<std::mutex> g(mutex);
        made.clear();
        lecOffAtStart.clear();
    }

    std::vector<bool> lecOffAtStart;
    // The next attempt succeeds (a PCMU description) instead of a 486.
    bool answer = false;

private:
    RTP* outcome(int port, int channel, Attempt a, int& statusCode)
    {
        bool ok;
        {
            std::lock_guard<std::mutex> g(mutex);
            made.push_back(a);
            ok = answer;
            answer = false;
        }
        if (!ok) {
            statusCode = 486;
            EventManager::getInstance()->postEvent(new EventCallFailed(port, channel, 486));
            return nullptr;
        }
        RTP* rtp = new RTP(port, 41000);
        qvtest::answerWithPcmu(rtp, "test");
        return rtp;
    }
};

// Keys a test may set or the codes write; the store lives as long as the
// test process, so each test starts from their defaults.
const char* const kKeys[] = {"85",        "513",       "191",           "277",             "4200",
                             "4152",      "4153",      "4820",          "4830",            "65",
                             "91",        "183",       "543",           "dnd_0",           "forward_0",
                             "busyForward_0", "delayedForward_0"};

class StarCodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::startSimulatedChip(sim);
        for (const char* key : kKeys)
            nvram_unset(key);
        nvram_set("85", "1"); // inter-digit time-out 1 s
        Call::setOperations(&recorder);
    }

    void TearDown() override
    {
        qvtest::endCallSessions(cc);
        for (const char* key : kKeys)
            nvram_unset(key);
    }

    ATACallControl* start()
    {
        cc = qvtest::startCallControl(tap);
        return cc;
    }
    // Call control and the configuration again, with the store as it is.
    void restart()
    {
        if (cc)
            EventManager::getInstance()->unregisterEventListener(&tap);
        ATACallControlInspector::destroy();
        EventManager::deleteInstance();
        ConfigManager::deleteInstance();
        cc = nullptr;
        tap.seen.clear();
        recorder.clear();
        start();
    }

    void dispatch() { qvtest::dispatchBus(); }
    void post(Event* e)
    {
        EventManager::getInstance()->postEvent(e);
        dispatch();
    }
    bool pumpUntil(std::function<bool()> const& cond) { return qvtest::dispatchUntil(cond); }
    // The phone off hook (dial tone), then the digits, each awaited but the
    // last (awaited too with awaitLast: the time-out expires next).
    void dial(int port, std::string const& digits, bool awaitLast = false, bool offHook = true)
    {
        if (offHook)
            post(new EventOffHook(port, 0));
        for (size_t i = 0; i < digits.size(); ++i) {
            unsigned long begun = ClockWait::waitsBegun();
            post(new EventDialing(digits[i], port, 0));
            if (i + 1 < digits.size() || awaitLast) {
                ASSERT_TRUE(ClockWait::awaitWaitsBegun(begun + 1, 10000)) << digits << " at " << i;
            }
        }
    }
    // The session ended and nothing more is under way.
    bool ended(int port)
    {
        return pumpUntil([&] { return cc->getCall(port, 0) == nullptr && Call::getCallCount() == 0; });
    }
    bool attempts(size_t n)
    {
        return pumpUntil([&] { return recorder.count() >= n; });
    }
    // Back to a fresh off-hook on the port.
    void hangUp(int port)
    {
        post(new EventOnHook(port, 0));
        ASSERT_TRUE(ended(port));
        cc->setStatus(port, 0, CallControl::CALL_IDLE);
    }

    int seen(int type, int port)
    {
        int n = 0;
        for (auto const& e : tap.seen)
            n += e.type == type && e.port == port;
        return n;
    }

    std::string tone(int port) { return qvtest::phoneTone(sim, port); }
    std::string reference(Tone::TONE_ID id, int sparePort = 15) { return qvtest::referenceTone(sim, id, sparePort); }
    static std::string store(const char* key)
    {
        const char* v = nvram_get(key);
        return v ? v : "<absent>";
    }

    struct Tap : public EventListener {
        Tap() : EventListener("Tap") {}
        struct Seen {
            int type, port, channel;
            std::string to;
            bool attended;
        };
        void processEvent(Event const* e) override
        {
            Seen s{e->getType(), e->getPort(), e->getChannel(), "", false};
            if (e->getType() == Event::CALL_TRANSFER) {
                auto const* t = static_cast<EventCallTransfer const*>(e);
                s.to = t->getTo() ? t->getTo() : "(null)";
                s.attended = t->getAttended();
            }
            seen.push_back(s);
        }
        std::vector<Seen> seen;
    };

    ChipSim sim;
    Recorder recorder;
    Tap tap;
    ATACallControl* cc = nullptr;
};

// ---- line settings ---------------------------------------------------------------

TEST_F(StarCodeTest, LineSettingsAreStoredWithOneCommit)
{
    start();
    std::string dialTone = reference(Tone::ID_DIAL);
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(0);
    struct Case {
        const char* digits;
        const char* key;
        const char* value;  // "<absent>": removed
        std::function<bool()> accountHas;
    } cases[] = {
        {"*78", "dnd_0", "1", [&] { return account->getDND(); }},
        {"*79", "dnd_0", "0", [&] { return !account->getDND(); }},
        {"*723000#", "forward_0", "3000", [&] { return std::string(account->getForward()) == "3000"; }},
        {"*73", "forward_0", "<absent>", [&] { return account->getForward() == nullptr; }},
        {"*903000#", "busyForward_0", "3000", [&] { return std::string(account->getBusyForward()) == "3000"; }},
        {"*91", "busyForward_0", "<absent>", [&] { return account->getBusyForward() == nullptr; }},
        {"*923001#", "delayedForward_0", "3001",
         [&] { return std::string(account->getDelayedForward()) == "3001"; }},
        {"*93", "delayedForward_0", "<absent>", [&] { return account->getDelayedForward() == nullptr; }},
        {"*50", "91", "1", [&] { return account->getDisableCallWaiting(); }},
        {"*51", "91", "0", [&] { return !account->getDisableCallWaiting(); }},
        {"*30", "65", "1", [&] { return !account->getSendCallerId(); }},
        {"*31", "65", "0", [&] { return account->getSendCallerId(); }},
        {"*16", "183", "2", [&] { return account->getSrtpMode() == SIPAccount::SRTP_FORCED; }},
        {"*17", "183", "0", [&] { return account->getSrtpMode() == SIPAccount::SRTP_OFF; }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.digits);
        unsigned long commits = nvram_commit_count();
        dial(0, c.digits);
        ASSERT_TRUE(ended(0));
        EXPECT_EQ(c.value, store(c.key));
        EXPECT_EQ(commits + 1, nvram_commit_count()) << "one commit";
        EXPECT_TRUE(c.accountHas()) << "the port's account at once";
        EXPECT_EQ(dialTone, tone(0));
        EXPECT_EQ(CallControl::CALL_IDLE, cc->getStatus(0, 0));
        EXPECT_EQ(0, seen(Event::CALL_FAILED, 0));
        hangUp(0);
    }
    EXPECT_EQ(0u, recorder.count()) << "no code places a call";
}

TEST_F(StarCodeTest, LineSettingOfAProfileAndTheConfirmationTone)
{
    nvram_set("4152", "2");  // port 2 is built from profile 2
    nvram_set("513", "0");   // profile 2 may not dial unregistered: the line may not call
    start();
    SIPAccount* port2 = ConfigManager::getInstance()->getSIPAccountByPort(2);
    SIPAccount* port0 = ConfigManager::getInstance()->getSIPAccountByPort(0);
    ASSERT_EQ(2, port2->getProfileId());
    std::string profile0 = store("183");
    // Digits without the off-hook, which would play the not-registered
    // announcement.
    dial(2, "*16", false, false);
    ASSERT_TRUE(ended(2));
    EXPECT_EQ("2", store("543"));
    EXPECT_EQ(profile0, store("183")) << "profile 0 untouched";
    EXPECT_EQ(SIPAccount::SRTP_FORCED, port2->getSrtpMode());
    EXPECT_EQ(SIPAccount::SRTP_OFF, port0->getSrtpMode());
    EXPECT_EQ(reference(Tone::ID_CONFIRMATION), tone(2)) << "the line may not call";
    EXPECT_EQ(CallControl::CALL_IDLE, cc->getStatus(2, 0));
    // Other ports of the profile take the stored value at the next start.
    nvram_set("4153", "2");
    restart();
    EXPECT_EQ(SIPAccount::SRTP_FORCED, ConfigManager::getInstance()->getSIPAccountByPort(3)->getSrtpMode());
}

TEST_F(StarCodeTest, ForwardWithoutANumberIsRefused)
{
    start();
    nvram_set("forward_0", "2000");
    std::string reorder = reference(Tone::ID_REORDER);
    for (const char* code : {"*72", "*90", "*92"}) {
        SCOPED_TRACE(code);
        unsigned long commits = nvram_commit_count();
        dial(0, code, true);
        ClockWait::advance(1);  // the inter-digit time-out
        ASSERT_TRUE(ended(0));
        EXPECT_EQ(reorder, tone(0));
        EXPECT_EQ(CallControl::CALL_IDLE, cc->getStatus(0, 0));
        EXPECT_EQ(commits, nvram_commit_count()) << "nothing written";
        hangUp(0);
    }
    EXPECT_EQ("2000", store("forward_0"));
    EXPECT_EQ("<absent>", store("busyForward_0"));
    EXPECT_EQ("<absent>", store("delayedForward_0"));
    EXPECT_EQ(0u, recorder.count());
}

// ---- this call ------------------------------------------------------------------

TEST_F(StarCodeTest, CodesThatChangeThisCall)
{
    nvram_set("4830", "1");  // the star-code conference
    start();
    struct Case {
        const char* digits;
        const char* number;
        int forcedVocoder;
        bool hide, waitingOff, intercom, lecOff;
        int srtp;
    } cases[] = {
        {"1001#", "1001", 255, false, false, false, false, 0},
        {"*671001#", "1001", 255, true, false, false, false, 0},
        {"*821001#", "1001", 255, false, false, false, false, 0},
        {"*701001#", "1001", 255, false, true, false, false, 0},
        {"*711001#", "1001", 255, false, false, false, false, 0},
        {"*741001#", "1001", 255, false, false, true, false, 0},
        {"*031001#", "1001", 255, false, false, false, true, 0},
        {"*181001#", "1001", 255, false, false, false, false, 2},
        {"*191001#", "1001", 255, false, false, false, false, 0},
        {"*027291001#", "1001", SDPPayload::PT_G729, false, false, false, false, 0},
        {"*0271101001#", "1001", SDPPayload::PT_PCMU, false, false, false, false, 0},
        {"*0271111001#", "1001", SDPPayload::PT_PCMA, false, false, false, false, 0},
        {"*027231001#", "1001", SDPPayload::PT_G723, false, false, false, false, 0},
        {"*02726161001#", "1001", SDPPayload::PT_G726_16, false, false, false, false, 0},
        {"*02726401001#", "1001", SDPPayload::PT_G726_40, false, false, false, false, 0},
        {"*0272011001#", "1001", SDPPayload::PT_ILBC, false, false, false, false, 0},
        // No codec digits after *02: dialled as it stands.
        {"*025551001#", "*025551001", 255, false, false, false, false, 0},
        {"*231001#", "1001", 255, false, false, false, false, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.digits);
        recorder.clear();
        dial(0, c.digits);
        ASSERT_TRUE(attempts(1));
        Attempt a = recorder.attempts()[0];
        EXPECT_FALSE(a.direct);
        EXPECT_EQ(c.number, a.number);
        EXPECT_EQ(c.forcedVocoder, a.forcedVocoder);
        EXPECT_EQ(c.hide, a.hideCallerId);
        EXPECT_EQ(c.waitingOff, a.callWaitingOff);
        EXPECT_EQ(c.intercom, a.intercom);
        EXPECT_EQ(c.lecOff, a.forceLECOff);
        EXPECT_EQ(c.srtp, a.srtpMode);
        hangUp(0);
    }
    // *23 lets flash join the calls of the port (a failed attempt, like the
    // 486s above, takes the permission back).
    EXPECT_FALSE(cc->getCanConference(0));
    recorder.clear();
    recorder.answer = true;
    dial(0, "*231001#");
    ASSERT_TRUE(attempts(1));
    EXPECT_TRUE(cc->getCanConference(0));
    post(new EventCallCompleted(0, 0));
    hangUp(0);
    // *82 shows the caller ID of a line that hides it; the next call hides it again.
    nvram_set("65", "1");
    restart();
    for (auto const& c : {std::make_pair("*821001#", false), std::make_pair("1001#", true)}) {
        SCOPED_TRACE(c.first);
        recorder.clear();
        dial(0, c.first);
        ASSERT_TRUE(attempts(1));
        EXPECT_EQ(c.second, recorder.attempts()[0].hideCallerId);
        hangUp(0);
    }
}

TEST_F(StarCodeTest, EchoCancellerOffForTheCallsMedia)
{
    start();
    for (bool code : {true, false}) {
        SCOPED_TRACE(code ? "*03" : "plain");
        recorder.clear();
        recorder.answer = true;
        dial(0, code ? "*031001#" : "1001#");
        ASSERT_TRUE(pumpUntil([&] {
            std::lock_guard<std::mutex> g(recorder.mutex);
            return !recorder.lecOffAtStart.empty();
        }));
        EXPECT_EQ(code, recorder.lecOffAtStart[0]);
        post(new EventCallCompleted(0, 0));
        hangUp(0);
    }
}

TEST_F(StarCodeTest, SrtpForTheCallNeedsAFreeSession)
{
    start();
    std::string reorder = reference(Tone::ID_REORDER);
    {
        // Every SRTP session taken.
        std::vector<std::unique_ptr<SRTPCount>> taken;
        while (SRTP::getInstance()->getCount() < SRTP::MAX_SESSIONS)
            taken.emplace_back(new SRTPCount());
        dial(0, "*181001#");
        ASSERT_TRUE(ended(0));
        EXPECT_EQ(0u, recorder.count());
        EXPECT_EQ(reorder, tone(0));
        EXPECT_EQ(CallControl::CALL_IDLE, cc->getStatus(0, 0));
        hangUp(0);
    }
    dial(0, "*181001#");
    ASSERT_TRUE(attempts(1));
    EXPECT_EQ(2, recorder.attempts()[0].srtpMode);
}

TEST_F(StarCodeTest, CallCodeWithoutANumberFails)
{
    start();
    for (const char* code : {"*67", "*74", "*02729"}) {
        SCOPED_TRACE(code);
        tap.seen.clear();
        dial(0, code, true);
        ClockWait::advance(1);
        ASSERT_TRUE(ended(0));
        EXPECT_EQ(1, seen(Event::CALL_FAILED, 0));
        hangUp(0);
    }
    EXPECT_EQ(0u, recorder.count()) << "no INVITE without a user part";
}

TEST_F(StarCodeTest, DirectIpAddress)
{
    start();
    struct Case {
        const char* digits;
        const char* address;  // null: refused as bad syntax
    } cases[] = {
        {"*47127*0*0*2*5070#", "127.0.0.2:5070"},
        {"*47127*0*0*2#", "127.0.0.2:5060"},
        {"*471*2*3#", nullptr},       // 5 characters
        {"*47127*0*0#", nullptr},     // two stars
        {"*47127*0*0*2*5*6#", nullptr},  // five stars
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.digits);
        recorder.clear();
        tap.seen.clear();
        dial(0, c.digits);
        ASSERT_TRUE(ended(0));
        if (c.address) {
            ASSERT_EQ(1u, recorder.count());
            EXPECT_TRUE(recorder.attempts()[0].direct);
            EXPECT_EQ(c.address, recorder.attempts()[0].number);
        } else {
            EXPECT_EQ(0u, recorder.count());
            EXPECT_EQ(1, seen(Event::CALL_FAILED, 0));
        }
        hangUp(0);
    }
    // Direct IP calls disabled: the digits go to the dial plan as dialled
    // (which the default plan does not take: '*' and '#' inside).
    nvram_set("277", "1");
    restart();
    dial(0, "*47127*0*0*2*5070#");
    ASSERT_TRUE(ended(0));
    EXPECT_EQ(0u, recorder.count());
    EXPECT_EQ(1, seen(Event::CALL_FAILED, 0));
}

TEST_F(StarCodeTest, ConferenceCodeNeedsTheStarCodeConference)
{
    // Star-code conference off (the default): *23 is digits like any other.
    start();
    dial(0, "*231001#");
    ASSERT_TRUE(attempts(1));
    EXPECT_EQ("*231001", recorder.attempts()[0].number);
    EXPECT_FALSE(cc->getCanConference(0));
}

// ---- transfer -------------------------------------------------------------------

TEST_F(StarCodeTest, TransferByStarCode)
{
    start();
    // A call on channel 0 is held; the transfer code is dialled on channel 1.
    cc->setStatus(0, 0, CallControl::CALL_ONHOLD);
    for (char d : std::string("*873000#"))
        post(new EventDialing(d, 0, 0));
    ASSERT_TRUE(pumpUntil([&] { return seen(Event::CALL_TRANSFER, 0) == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return Call::getCallCount() == 0; }));
    Tap::Seen t;
    for (auto const& e : tap.seen)
        if (e.type == Event::CALL_TRANSFER)
            t = e;
    EXPECT_EQ(1, t.channel);
    EXPECT_EQ("3000", t.to);
    EXPECT_FALSE(t.attended);
    EXPECT_EQ(0u, recorder.count()) << "nothing dialled";
    EXPECT_EQ(CallControl::CALL_DIALING, cc->getStatus(0, 1)) << "no status change";
    cc->setStatus(0, 1, CallControl::CALL_IDLE);
    cc->setStatus(0, 0, CallControl::CALL_IDLE);
    hangUp(0);

    // With ring transfer on the code does not apply: the digits are dialled.
    nvram_set("4200", "{ x+ | *x+ }");
    nvram_set("4820", "1");
    restart();
    dial(0, "*873000#");
    ASSERT_TRUE(attempts(1));
    EXPECT_EQ("*873000", recorder.attempts()[0].number);
    EXPECT_EQ(0, seen(Event::CALL_TRANSFER, 0));
}

// ---- codes the plan takes over, and call features off -----------------------------

TEST_F(StarCodeTest, PlanTakesACodeOver)
{
    nvram_set("4200", "{ *78 | x+ }");
    nvram_set("dnd_0", "0");
    start();
    unsigned long commits = nvram_commit_count();
    dial(0, "*78");
    ASSERT_TRUE(attempts(1));
    EXPECT_EQ("*78", recorder.attempts()[0].number);
    EXPECT_EQ("0", store("dnd_0"));
    EXPECT_EQ(commits, nvram_commit_count());
    hangUp(0);
    // A code the plan leaves alone still acts.
    dial(0, "*79");
    ASSERT_TRUE(ended(0));
    EXPECT_EQ("0", store("dnd_0"));
    EXPECT_EQ(1u, recorder.count());
}

TEST_F(StarCodeTest, CallFeaturesOff)
{
    nvram_set("191", "0");
    nvram_set("4200", "{ x+ | *x+ }");
    nvram_set("dnd_0", "0");
    start();
    dial(0, "*78", true);
    ClockWait::advance(1);
    ASSERT_TRUE(attempts(1));
    EXPECT_EQ("*78", recorder.attempts()[0].number);
    EXPECT_EQ("0", store("dnd_0"));
}

} // namespace
