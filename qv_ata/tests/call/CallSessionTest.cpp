// The dialling session and the phone side of an outgoing call on the
// simulated chip in-process: off-hook (dial tone, stutter dial tone, the
// off-hook auto-dial with the confirmation tone, answering, the
// not-registered announcement), the first digit starting a session, digit
// collection and the dialling decision (time-out, '#', redial, prefix, the
// 65th digit, early dial with 484), the decisions of a dial plan cross-
// checked with the dialplan tool, REFER starting a transfer session, and
// the media supervision (polarity reversal, loop-current disconnect, a new
// description, T.38).
//
// The session reaches call control's call operations through
// Call::Operations: the recorder here stands where call control places the
// call, as signalling control would see it (the INVITE target and the
// attributes), records the dialled number in the call record as signalling
// control does, and answers with a scripted outcome: a SIP status (posted
// as CALL_FAILED as call control does) or an RTP object with a description.
// Media starts go on to the chip. Time moves with ClockWait::advance.
//
// The process lives in a network namespace of its own (needs root): the
// not-registered announcement runs between the prompt socket and the chip's
// link end, whose addresses and ports are fixed (coder 0's on both sides),
// and another test process playing a prompt on the host's loopback at the
// same time would take its packets or its port.
#include "CallTestSupport.h"
// The program lives in a network namespace of its own: the chip's fixed coder
// ports are no other test program's.
#include "OwnNetwork.h"

#include "Call.h"
#include "CallEvents.h"
#include "CallRecord.h"
#include "ClockWait.h"
#include "NewTimerQueue.h"
#include "PThread.h"
#include "Poll.h"
#include "RTP.h"
#include "SDP.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "SigEvents.h"
#include "TimerQueue.h"
#include "VineticLock.h"
#include "VoicePromptClip.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

// Test access to call control's end (its thread normally deletes it).

namespace {

// One call attempt as the session asked for it.
struct Attempt {
    int port;
    int channel;
    bool direct;
    std::string number;
    bool isRefer;
    std::string replaces;  // "(null)" when none
    bool hideCallerId;
    bool callWaitingOff;
    bool intercom;
    bool forceLECOff;
    int srtpMode;
    unsigned referDialogId;
    int forcedVocoder;
    CallControl::CallStatus statusAtCall;
};

// A description of one media line for an RTP object or a media change.
SDP* description(char const* address, unsigned short port, SDPPayload const& codec,
                 SDPMedia::MODE mode = SDPMedia::MODE_SENDRECV)
{
    SDP* sdp = SDP::create(address, "test", 9000, 9000);
    bool image = codec.getMediaType() == SDPPayload::MEDIA_IMAGE;
    SDPMedia media(image ? SDPPayload::MEDIA_IMAGE : SDPPayload::MEDIA_AUDIO, address, port, image ? 30 : 20,
                   mode);
    media.addPayload(new SDPPayload(codec, -1));
    if (image)
        media.initT38Attr();
    sdp->addMedia(&media);
    return sdp;
}

class Recorder : public Call::Operations, public qvtest::AttemptLog<Attempt> {
public:
    // What the next placed call ends in: a SIP status (a failure), or 0 to
    // succeed with a PCMU description towards 127.0.0.1:40000.
    void script(std::initializer_list<int> outcomes)
    {
        std::lock_guard<std::mutex> g(mutex);
        for (int o : outcomes)
            next.push_back(o);
    }

    RTP* call(int port, int channel, CallAttr const* attr, int& statusCode) override
    {
        Attempt a{port,
                  channel,
                  false,
                  attr->number ? attr->number : "(null)",
                  attr->isRefer,
                  attr->replaces ? attr->replaces : "(null)",
                  attr->hideCallerId,
                  attr->callWaitingOff,
                  attr->intercom,
                  attr->forceLECOff,
                  attr->srtpMode,
                  attr->referDialogId,
                  attr->forcedVocoder,
                  ATACallControl::getInstance()->getStatus(port, channel)};
        // Signalling control records what it dials (not a transfer's target).
        if (!attr->isRefer)
            CallRecord::getInstance()->put(CallRecord::DIALLED, attr->number, port);
        return outcome(a, statusCode);
    }

    RTP* call(int port, int channel, char const* address) override
    {
        Attempt a{port, channel, true, address, false, "(null)", false, false, false, false, 0, 0, 255,
                  ATACallControl::getInstance()->getStatus(port, channel)};
        int status = 0;
        return outcome(a, status);
    }

    // The answer: succeeds with the scripted outcome as for a placed call.
    RTP* acceptCall(int port, int channel) override
    {
        Attempt a{port, channel, false, "(answer)", false, "(null)", false, false, false, false, 0, 0, 255,
                  ATACallControl::getInstance()->getStatus(port, channel)};
        int status = 0;
        return outcome(a, status);
    }

    // Media goes on to the chip (as call control does for a channel that is
    // not held).
    void startRTP(int port, int channel, SDPMedia* m, bool vad, bool inAudio, SIPAccount::DTMF_METHOD dtmf,
                  bool lecOff, bool fax) override
    {
        // Recorded once the chip has it.
        Vinetic::getInstance()->startRTP(port, channel, m, vad, inAudio, dtmf, lecOff, fax, -1);
        std::lock_guard<std::mutex> g(mutex);
        media.push_back(std::string("start ") + (m->getEncType() ? m->getEncType()->getMime() : "?"));
    }
    void stopRTP(int port, int channel, bool lecOff) override
    {
        Vinetic::getInstance()->stopRTP(port, channel, lecOff);
        std::lock_guard<std::mutex> g(mutex);
        media.push_back("stop");
    }
    std::vector<std::string> mediaSteps()
    {
        std::lock_guard<std::mutex> g(mutex);
        return media;
    }

    std::deque<int> next;
    std::vector<std::string> media;  // "start"/"stop" in order
    // Runs on the session thread once an attempt is recorded, before its
    // outcome: the INVITE is out for as long as it takes.
    std::function<void()> pending;

private:
    RTP* outcome(Attempt const& a, int& statusCode)
    {
        int o = 486;
        {
            std::lock_guard<std::mutex> g(mutex);
            made.push_back(a);
            if (!next.empty()) {
                o = next.front();
                next.pop_front();
            }
        }
        if (pending)
            pending();
        if (o != 0) {
            statusCode = o;
            EventManager::getInstance()->postEvent(new EventCallFailed(a.port, a.channel, o));
            return nullptr;
        }
        RTP* rtp = new RTP(a.port, 41000);
        SDP* sdp = description("127.0.0.1", 40000, SDPPayload::PCMU);
        rtp->setSDP(sdp);
        SDP::release(sdp);
        return rtp;
    }
};

} // namespace

namespace {

class CallSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qvtest::g_inOwnNetwork) << qvtest::ownNetwork().error;
        qvtest::startSimulatedChip(sim);
        // The store lives as long as the test process: what a test set
        // goes back to the defaults.
        for (const char* key : {"29", "66", "85", "109", "205", "892", "4200", "4210", "4599"})
            nvram_unset(key);
        Call::setOperations(&recorder);
        logStart = qvtest::logSize();
    }

    void TearDown() override { qvtest::endCallSessions(cc); }

    ATACallControl* start()
    {
        cc = qvtest::startCallControl(tap);
        return cc;
    }

    void dispatch() { qvtest::dispatchBus(); }
    void post(Event* e)
    {
        EventManager::getInstance()->postEvent(e);
        dispatch();
    }
    // Dispatches what the session threads post until cond holds.
    bool pumpUntil(std::function<bool()> const& cond) { return qvtest::dispatchUntil(cond); }
    // One digit, and the session thread back in its wait for the next one.
    void digit(int port, char d, bool awaitWait = true)
    {
        unsigned long begun = ClockWait::waitsBegun();
        post(new EventDialing(d, port, 0));
        if (awaitWait) {
            ASSERT_TRUE(ClockWait::awaitWaitsBegun(begun + 1, 10000)) << "digit " << d;
        }
    }
    // Each digit but the last is awaited; the last one too with awaitLast
    // (when the time-out is to expire next).
    void dial(int port, std::string const& digits, bool awaitLast = false)
    {
        for (size_t i = 0; i < digits.size(); ++i)
            digit(port, digits[i], i + 1 < digits.size() || awaitLast);
    }
    // The session's inter-digit time-out expires.
    void timeOut(long seconds) { ClockWait::advance(seconds); }

    bool attempts(size_t n)
    {
        return pumpUntil([&] { return recorder.count() >= n; });
    }
    // The session of the channel has ended and nothing more is under way.
    bool ended(int port, int channel)
    {
        return pumpUntil([&] { return cc->getCall(port, channel) == nullptr && Call::getCallCount() == 0; });
    }
    // Between the cases of a table: call control, the call record, the bus
    // and the configuration gone, and what the recorder and the tap kept
    // forgotten, for the next case's start().
    void endCase()
    {
        recorder.made.clear();
        tap.seen.clear();
        ATACallControlInspector::destroy();
        CallRecord::deleteInstance();
        EventManager::deleteInstance();
        ConfigManager::deleteInstance();
        cc = nullptr;
    }
    // What call control's ending handlers do with a failed attempt.
    void idle(int port, int channel) { cc->setStatus(port, channel, CallControl::CALL_IDLE); }

    std::string show(int port) { return qvtest::phoneShow(sim, port); }
    std::string tone(int port) { return qvtest::phoneTone(sim, port); }
    std::string reference(Tone::TONE_ID id, int sparePort = 15) { return qvtest::referenceTone(sim, id, sparePort); }
    std::string coder(int c) { return sim.control("coder " + std::to_string(c) + " show"); }
    std::string history(int port) { return sim.control("phone " + std::to_string(port + 1) + " history"); }

    int failures(int port, int channel, int code)
    {
        int n = 0;
        for (auto const& e : tap.seen)
            n += e.type == Event::CALL_FAILED && e.port == port && e.channel == channel && e.code == code;
        return n;
    }

    // Every event of the bus, with a CALL_FAILED's status code.
    struct Tap : public EventListener {
        Tap() : EventListener("Tap") {}
        struct Seen {
            int type, port, channel, code;
        };
        void processEvent(Event const* e) override
        {
            int code = e->getType() == Event::CALL_FAILED ? static_cast<EventCallFailed const*>(e)->getStatusCode() : 0;
            seen.push_back({e->getType(), e->getPort(), e->getChannel(), code});
        }
        std::vector<Seen> seen;
    };

    ChipSim sim;
    Recorder recorder;
    Tap tap;
    ATACallControl* cc = nullptr;
    size_t logStart = 0;
};

// ---- off-hook ----------------------------------------------------------------

TEST_F(CallSessionTest, OffHookDialToneAndTheFirstDigit)
{
    start();
    std::string dialTone = reference(Tone::ID_DIAL);
    std::string stutter = reference(Tone::ID_STUTTER_DIAL);
    ASSERT_NE(dialTone, stutter);

    // New voice mail waiting: the stutter dial tone.
    struct Case {
        int port;
        int voiceMail;
        std::string tone;
    } cases[] = {{0, 0, dialTone}, {1, 2, stutter}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.port);
        cc->setNewVMCount(c.port, c.voiceMail);
        cc->setCanDialOutFlag(c.port, false);
        post(new EventOffHook(c.port, 0));
        EXPECT_EQ(c.tone, tone(c.port));
        EXPECT_TRUE(cc->getCanDialOut(c.port)) << "dial tone allows dialling again";
    }

    // The first digit starts a session, stops the tone, and is its first digit.
    EXPECT_EQ(0, Call::getCallCount());
    digit(0, '1');
    EXPECT_EQ("none", tone(0));
    EXPECT_EQ(CallControl::CALL_DIALING, cc->getStatus(0, 0));
    ASSERT_NE(nullptr, cc->getCall(0, 0));
    EXPECT_EQ(1, Call::getCallCount());
    EXPECT_STREQ("1", ConfigManager::getInstance()->get(":cur_call_cnt"));
    dial(0, "001#");
    ASSERT_TRUE(attempts(1));
    Attempt a = recorder.attempts()[0];
    EXPECT_EQ("1001", a.number) << "the first digit is part of the number";
    EXPECT_EQ(CallControl::CALL_DIALED, a.statusAtCall);
    EXPECT_FALSE(a.isRefer);
    EXPECT_EQ("(null)", a.replaces);
    EXPECT_FALSE(a.hideCallerId);
    EXPECT_FALSE(a.callWaitingOff);
    EXPECT_FALSE(a.intercom);
    EXPECT_EQ(0, a.srtpMode);
    EXPECT_EQ(0u, a.referDialogId);
    EXPECT_EQ(255, a.forcedVocoder);
    // The 486 ends the session; the count is published.
    ASSERT_TRUE(ended(0, 0));
    EXPECT_STREQ("0", ConfigManager::getInstance()->get(":cur_call_cnt"));
    EXPECT_EQ(1, failures(0, 0, 486));
}

TEST_F(CallSessionTest, DigitsOfAnEstablishedCallAndForbiddenDialling)
{
    start();
    post(new EventOffHook(2, 0));
    // Dial-out forbidden: the digit is ignored with its log line.
    cc->setCanDialOutFlag(2, false);
    post(new EventDialing('5', 2, 0));
    EXPECT_EQ(nullptr, cc->getCall(2, 0));
    EXPECT_TRUE(qvtest::logged(logStart, "ATACtrl Dial Out Not Allowed. Ignore Digit 5 on port 2:0, status = "
                                         "CALL_IDLE/CALL_IDLE"));
    cc->setCanDialOutFlag(2, true);

    // In a call with RFC 2833 agreed the coder sends the event; with SIP
    // INFO call control sends nothing itself. The other channel's call
    // takes the digit too.
    cc->setStatus(2, 1, CallControl::CALL_COMMUNICATION);
    cc->setDTMFMethodNegotiated(2, 1, SIPAccount::SIP_INFO);
    post(new EventDialing('7', 2, 0));
    EXPECT_EQ(nullptr, cc->getCall(2, 0));
    EXPECT_EQ(CallControl::CALL_IDLE, cc->getStatus(2, 0));

    // Channel 0 held, channel 1 idle: the digit starts the session on 1.
    cc->setStatus(2, 1, CallControl::CALL_IDLE);
    cc->setStatus(2, 0, CallControl::CALL_ONHOLD);
    digit(2, '3');
    EXPECT_EQ(CallControl::CALL_DIALING, cc->getStatus(2, 1));
    EXPECT_NE(nullptr, cc->getCall(2, 1));
    EXPECT_EQ(nullptr, cc->getCall(2, 0));
}

TEST_F(CallSessionTest, OffHookWithCallsOnTheChannels)
{
    start();
    std::string busy = reference(Tone::ID_BUSY);
    // A ringing incoming call on channel 1 is answered.
    cc->setStatus(3, 1, CallControl::CALL_RINGING);
    cc->startRing(3, RingCadence::DEFAULT);
    recorder.script({0});
    post(new EventOffHook(3, 0));
    ASSERT_TRUE(attempts(1));
    EXPECT_EQ("(answer)", recorder.attempts()[0].number);
    EXPECT_EQ(1, recorder.attempts()[0].channel);
    EXPECT_NE(std::string::npos, show(3).find("ring=off"));
    post(new EventCallCompleted(3, 1));
    ASSERT_TRUE(ended(3, 1));

    // Held with the other call ringing out on hold: busy tone, nothing resumed.
    cc->setStatus(3, 0, CallControl::CALL_ONHOLD);
    cc->setStatus(3, 1, CallControl::CALL_ONHOLD_WAIT);
    post(new EventOffHook(3, 0));
    EXPECT_EQ(busy, tone(3));
    EXPECT_EQ(CallControl::CALL_ONHOLD, cc->getStatus(3, 0));

    // Still dialling: back to idle.
    cc->setStatus(3, 0, CallControl::CALL_DIALING);
    cc->setStatus(3, 1, CallControl::CALL_IDLE);
    post(new EventOffHook(3, 0));
    EXPECT_EQ(CallControl::CALL_IDLE, cc->getStatus(3, 0));

    // An outgoing call ringing out is not answered.
    cc->setStatus(3, 0, CallControl::CALL_RINGING);
    cc->setIsCaller(3, 0, true);
    post(new EventOffHook(3, 0));
    EXPECT_EQ(1u, recorder.count());
    EXPECT_EQ(nullptr, cc->getCall(3, 0));
}

TEST_F(CallSessionTest, DisabledPortIgnoresOffHook)
{
    nvram_set("4599", "0"); // port 4 disabled
    start();
    post(new EventOffHook(4, 0));
    EXPECT_FALSE(cc->isPhoneOffHook(4));
    EXPECT_EQ("none", tone(4));
    EXPECT_TRUE(qvtest::logged(logStart, "ATACtrl::processPhoneOffHook, Port 4:0 not enabled, Offhook ignored."));
}

TEST_F(CallSessionTest, OffHookAutoDialWithConfirmationTone)
{
    nvram_set("4210", "2000");
    start();
    std::string confirmation = reference(Tone::ID_CONFIRMATION);
    // The call is answered: a refusal would replace the confirmation tone
    // by its own tone as soon as the session placed the call.
    recorder.script({0});
    post(new EventOffHook(0, 0));
    EXPECT_EQ(confirmation, tone(0));
    EXPECT_NE(CallControl::CALL_IDLE, cc->getStatus(0, 0)) << "dialling at once";
    ASSERT_TRUE(attempts(1)) << "no time-out, no digit";
    EXPECT_EQ("2000", recorder.attempts()[0].number);
    EXPECT_EQ(CallControl::CALL_DIALED, recorder.attempts()[0].statusAtCall);
    post(new EventCallCompleted(0, 0));
    ASSERT_TRUE(ended(0, 0));
    // Port 1 has no number of its own: plain dial tone.
    post(new EventOffHook(1, 0));
    EXPECT_EQ(reference(Tone::ID_DIAL), tone(1));
}

// ---- collection and the decision ---------------------------------------------

TEST_F(CallSessionTest, TimeOutPoundRedialAndPrefix)
{
    nvram_set("85", "1"); // inter-digit time-out 1 s
    for (const char* prefix : {"", "9"}) {
        SCOPED_TRACE(std::string("prefix '") + prefix + "'");
        nvram_set("66", prefix);
        start();
        std::string expected = std::string(prefix) + "1001";
        dial(0, "1001", true);
        EXPECT_EQ(0u, recorder.count()) << "nothing before the time-out";
        timeOut(1);
        ASSERT_TRUE(attempts(1));
        EXPECT_EQ(expected, recorder.attempts()[0].number);
        ASSERT_TRUE(ended(0, 0));
        idle(0, 0);

        // '#' alone calls the last number again, the prefix not added twice.
        dial(0, "#");
        ASSERT_TRUE(attempts(2));
        EXPECT_EQ(expected, recorder.attempts()[1].number);
        ASSERT_TRUE(ended(0, 0));
        idle(0, 0);
        EXPECT_EQ(2, failures(0, 0, 486));

        endCase();
    }
}

TEST_F(CallSessionTest, RedialFailures)
{
    start();
    // Empty history: CALL_FAILED without a code at once, no call.
    dial(0, "#");
    ASSERT_TRUE(ended(0, 0));
    EXPECT_EQ(1, failures(0, 0, 0));
    EXPECT_EQ(0u, recorder.count());
    EXPECT_TRUE(qvtest::logged(logStart, "Call history is empty on port 0"));
    idle(0, 0);

    // A recorded number of 64 characters or more does not fit: it fails.
    for (size_t length : {64u, 100u}) {
        SCOPED_TRACE(length);
        CallRecord::getInstance()->put(CallRecord::DIALLED, std::string(length, '5').c_str(), 0);
        dial(0, "#");
        ASSERT_TRUE(ended(0, 0));
        idle(0, 0);
    }
    EXPECT_EQ(3, failures(0, 0, 0));
    EXPECT_EQ(0u, recorder.count());

    // 63 characters fit.
    CallRecord::getInstance()->put(CallRecord::DIALLED, std::string(63, '6').c_str(), 0);
    dial(0, "#");
    ASSERT_TRUE(attempts(1));
    EXPECT_EQ(std::string(63, '6'), recorder.attempts()[0].number);
}

TEST_F(CallSessionTest, ReturnCallRecallsTheLastCaller)
{
    nvram_set("4200", "{ x+ }"); // *69 stays a star code
    nvram_set("66", "9");
    start();
    // Nobody called yet: fails at the third character.
    dial(0, "*69");
    ASSERT_TRUE(ended(0, 0));
    EXPECT_EQ(1, failures(0, 0, 0));
    EXPECT_TRUE(qvtest::logged(logStart, "Call history is empty on port 0"));
    idle(0, 0);
    // The newest received number, without the prefix.
    CallRecord::getInstance()->put(CallRecord::RECEIVED, "2001", 0);
    CallRecord::getInstance()->put(CallRecord::RECEIVED, "2002", 0);
    CallRecord::getInstance()->put(CallRecord::RECEIVED, "3003", 1);
    dial(0, "*69");
    ASSERT_TRUE(attempts(1));
    EXPECT_EQ("2002", recorder.attempts()[0].number);
}

TEST_F(CallSessionTest, LongNumbers)
{
    nvram_set("85", "1");
    start();
    // A 65th and later digits are ignored, '#' included: the first 64 go out
    // at the time-out.
    std::string seventy;
    for (int i = 0; i < 70; ++i)
        seventy += static_cast<char>('0' + (i * 7) % 10);
    dial(0, seventy.substr(0, 64), true);
    for (char d : seventy.substr(64) + "#")
        post(new EventDialing(d, 0, 0));
    EXPECT_EQ(0u, recorder.count());
    timeOut(1);
    ASSERT_TRUE(attempts(1));
    EXPECT_EQ(seventy.substr(0, 64), recorder.attempts()[0].number);
    ASSERT_TRUE(ended(0, 0));
    idle(0, 0);

    // A prefix that makes the number longer than 64 characters fails.
    ATACallControlInspector::destroy();
    EventManager::deleteInstance();
    ConfigManager::deleteInstance();
    nvram_set("66", "99999");
    start();
    dial(1, std::string(60, '4') + "#");
    ASSERT_TRUE(ended(1, 0));
    EXPECT_EQ(1u, recorder.count());
    EXPECT_EQ(1, failures(1, 0, 0));
    EXPECT_TRUE(qvtest::logged(logStart, "Call::run(), Combined length of dial Plan Prefix(5) and dtmf buffer(60) "
                                         "exceeds maximum length(64)!!"));
    idle(1, 0);
    // 59 digits fit with it.
    dial(1, std::string(59, '4') + "#");
    ASSERT_TRUE(attempts(2));
    EXPECT_EQ("99999" + std::string(59, '4'), recorder.attempts()[1].number);
}

TEST_F(CallSessionTest, EarlyDialSendsEveryDigitAnd484GoesOn)
{
    nvram_set("29", "1"); // early dial
    // With a prefix every attempt carries it once.
    for (const char* prefix : {"", "9"}) {
        SCOPED_TRACE(std::string("prefix '") + prefix + "'");
        nvram_set("66", prefix);
        start();
        recorder.script({484, 484, 484, 486});
        digit(0, '1', false);
        ASSERT_TRUE(attempts(1));
        for (char d : std::string("001")) {
            size_t before = recorder.count();
            post(new EventDialing(d, 0, 0));
            ASSERT_TRUE(attempts(before + 1));
        }
        std::vector<Attempt> made = recorder.attempts();
        ASSERT_EQ(4u, made.size());
        std::string p = prefix;
        EXPECT_EQ(p + "1", made[0].number);
        EXPECT_EQ(p + "10", made[1].number);
        EXPECT_EQ(p + "100", made[2].number);
        EXPECT_EQ(p + "1001", made[3].number);
        ASSERT_TRUE(ended(0, 0)) << "486 ends the session";
        EXPECT_EQ(4u, recorder.count()) << "one INVITE per digit, no more";
        EXPECT_EQ(3, failures(0, 0, 484));

        endCase();
    }
}

TEST_F(CallSessionTest, StarSequencesAndTheVoiceMenu)
{
    // A plan that takes over no star code and dials digits only: an
    // immediate star code completes at its third character and acts (here
    // do-not-disturb off; the star codes themselves: StarCodeTest.cpp).
    nvram_set("4200", "{ x+ }");
    start();
    struct Case {
        const char* digits;
        bool collecting;  // the session still waits for digits
        int failures;     // CALL_FAILED without a code
        bool menu;        // the voice menu takes the line over
    } cases[] = {
        {"*79", false, 0, false},  // immediate: complete at the third character
        {"*72", true, 0, false},   // a number code waits for its number
        {"*7", true, 0, false},
        {"***", false, 0, true},   // the voice menu
        {"**", true, 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.digits);
        tap.seen.clear();
        size_t mark = qvtest::logSize();
        dial(0, c.digits, c.collecting);
        if (c.collecting) {
            dispatch();
            EXPECT_NE(nullptr, cc->getCall(0, 0));
            post(new EventCallCompleted(0, 0));
        }
        ASSERT_TRUE(ended(0, 0));
        EXPECT_EQ(c.failures, failures(0, 0, 0));
        if (c.menu) {
            // The session ends and leaves the channel dialling to the menu,
            // which starts its main prompt.
            ASSERT_TRUE(pumpUntil([&] { return qvtest::logged(mark, "VoicePrompt::play, clip 56 starts on port 0:0"); }));
            EXPECT_EQ(1, qvtest::countLogged(mark, "Creating VoicePrompt object on port 0:0"));
            EXPECT_EQ(CallControl::CALL_DIALING, cc->getStatus(0, 0));
            // A key now goes to the menu alone: no second session.
            post(new EventDialing('0', 0, 0));
            EXPECT_EQ(nullptr, cc->getCall(0, 0));
            EXPECT_EQ(0, Call::getCallCount());
            // On-hook ends the menu and its thread.
            post(new EventOnHook(0, 0));
            EXPECT_TRUE(pumpUntil([&] {
                return PThread::getThreadCount() == 0 && qvtest::logged(mark, "Deleting VoicePrompt object on port 0");
            }));
            EXPECT_EQ(CallControl::CALL_IDLE, cc->getStatus(0, 0));
        }
        idle(0, 0);
    }
    EXPECT_EQ(0u, recorder.count());
    EXPECT_EQ(1, qvtest::countLogged(logStart, "Call::run, voice menu on port 0:0"));
}

// A star code's work after collection (a store commit, the confirmation
// tone) runs without the session's mutex: the session's events keep being
// handled meanwhile, and the bus with them. Here the tone waits for the
// voice device, which the test holds; a key pressed then is dispatched all
// the same. (Were the mutex held, the dispatch would wait for the tone: the
// test lets the device go after 10 s and fails.) The device itself leaves
// the bus for the time, as it would wait for its lock too.
TEST_F(CallSessionTest, StarCodeWorkDoesNotHoldUpTheSessionsEvents)
{
    nvram_set("4200", "{ x+ }"); // *78 left to the line
    start();
    post(new EventOffHook(0, 0));
    EventManager::getInstance()->unregisterEventListener(Vinetic::getInstance());
    dial(0, "*7");
    // The device is held by a thread of its own, which takes nothing else:
    // this thread dispatches meanwhile, and the product never dispatches
    // with the device's lock held.
    struct DeviceHolder {
        std::promise<void> held, release;
        std::thread thread{[this] {
            PMutex& device = VineticLock::mutex();
            device.lock();
            held.set_value();
            release.get_future().wait();
            device.unlock();
        }};
        void letGo()
        {
            if (thread.joinable()) {
                release.set_value();
                thread.join();
            }
        }
        ~DeviceHolder() { letGo(); }
    } holder;
    holder.held.get_future().wait();
    post(new EventDialing('8', 0, 0));
    // The session is past the decision and at the star code's work.
    ASSERT_TRUE(pumpUntil([&] { return qvtest::logged(logStart, "Call::applyStarCode, *78 on port 0:0"); }));
    std::atomic<bool> dispatched{false};
    std::thread bus([&] {
        post(new EventDialing('5', 0, 0));
        dispatched = true;
    });
    bool meanwhile = qvtest::eventually([&] { return dispatched.load(); }, 10000);
    holder.letGo();
    bus.join();
    EventManager::getInstance()->registerEventListener(Vinetic::getInstance());
    EXPECT_TRUE(meanwhile) << "the key waited for the star code's work";
    ASSERT_TRUE(ended(0, 0));
    EXPECT_EQ(CallControl::CALL_IDLE, cc->getStatus(0, 0));
    EXPECT_STREQ("1", nvram_get("dnd_0"));
    EXPECT_EQ(0u, recorder.count());
    nvram_unset("dnd_0");
}

TEST_F(CallSessionTest, DirectIpSession)
{
    start();
    struct Case {
        const char* digits;   // after the first digit '1'
        const char* address;  // null: "Incorrect Direct IP Call syntax"
    } cases[] = {
        {"92*168*1*10#", "192.168.1.10:5060"},
        {"92*168*1*10*5062#", "192.168.1.10:5062"},
        {"2*3*4#", nullptr},                  // 6 characters
        {"92*168*100*100*506201#", nullptr},  // 22 characters
        {"92*168*1#", nullptr},               // two stars
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.digits);
        size_t before = recorder.count();
        cc->setStatus(1, 0, CallControl::CALL_DIALING);
        Call* call = new Call(1, 0, '1');
        unsigned long begun = ClockWait::waitsBegun();
        call->start(PThread::PRIORITY_NORMAL);
        ASSERT_TRUE(ClockWait::awaitWaitsBegun(begun + 1, 10000));
        dial(1, c.digits);
        ASSERT_TRUE(ended(1, 0));
        if (c.address) {
            ASSERT_EQ(before + 1, recorder.count());
            EXPECT_TRUE(recorder.attempts()[before].direct);
            EXPECT_EQ(c.address, recorder.attempts()[before].number);
        } else {
            EXPECT_EQ(before, recorder.count());
        }
        idle(1, 0);
    }
    EXPECT_EQ(3, qvtest::countLogged(logStart, "Incorrect Direct IP Call syntax"));
    EXPECT_EQ(3, failures(1, 0, 0));
}

TEST_F(CallSessionTest, TransferPairAndRingTransfer)
{
    start();
    // A call in progress on 6:0 with its media running.
    recorder.script({0});
    cc->setStatus(6, 0, CallControl::CALL_RINGING);
    post(new EventOffHook(6, 0));
    ASSERT_TRUE(pumpUntil([&] { return recorder.mediaSteps().size() >= 2; }));
    Call* referred = cc->getCall(6, 0);
    ASSERT_NE(nullptr, referred);
    cc->setStatus(6, 0, CallControl::CALL_COMMUNICATION);

    // The transfer call fails: the referred session goes on.
    recorder.script({486});
    post(new EventSigRefer(5, "sip:3000@proxy", "", 6, 0));
    ASSERT_TRUE(attempts(2));
    ASSERT_TRUE(pumpUntil([&] { return Call::getCallCount() == 1; }));
    EXPECT_EQ(1, failures(6, 0, 486));
    // The referred call's media runs on untouched (its own stop and start
    // only), and the channel's record names its session again.
    size_t steps = recorder.mediaSteps().size();
    EXPECT_EQ(2u, steps);
    EXPECT_EQ(referred, cc->getCall(6, 0));

    // The next transfer call starts: the referred session ends without
    // stopping the media the transfer call owns now, and signals nothing.
    cc->setStatus(6, 0, CallControl::CALL_COMMUNICATION);
    recorder.script({0});
    post(new EventSigRefer(6, "sip:3001@proxy", "", 6, 0));
    ASSERT_TRUE(attempts(3));
    ASSERT_TRUE(pumpUntil([&] { return recorder.mediaSteps().size() >= steps + 2; }));
    cc->setStatus(6, 0, CallControl::CALL_COMMUNICATION);
    post(new EventCallStarted(true, 6, 0));
    ASSERT_TRUE(pumpUntil([&] { return Call::getCallCount() == 1; })) << "the referred session ended";
    EXPECT_EQ(steps + 2, recorder.mediaSteps().size()) << "no stop by the referred session";
    EXPECT_NE(nullptr, cc->getCall(6, 0)) << "the transfer session lives on";

    // Ring transfer: the original call completes elsewhere; a session that
    // is no transfer session ends with the channel CALL_TRANSFERRED.
    post(new EventCallCompleted(6, 0));
    ASSERT_TRUE(ended(6, 0));
    nvram_set("4820", "1");
    ATACallControlInspector::destroy();
    EventManager::deleteInstance();
    ConfigManager::deleteInstance();
    start();
    recorder.script({0});
    cc->setStatus(6, 1, CallControl::CALL_RINGING);
    post(new EventOffHook(6, 0));
    ASSERT_TRUE(pumpUntil([&] { return cc->getCall(6, 1) != nullptr; }));
    cc->setStatus(6, 1, CallControl::CALL_COMMUNICATION);
    post(new EventXferOrigCallCompleted(6, 1));
    ASSERT_TRUE(ended(6, 1));
    EXPECT_EQ(CallControl::CALL_TRANSFERRED, cc->getStatus(6, 1));
    nvram_unset("4820");
}

// The dialplan tool on the same plan: its result names for one digit string.
std::string toolResult(std::string const& plan, std::string const& digits)
{
    char dir[] = "/tmp/qv-session-XXXXXX";
    if (!mkdtemp(dir))
        return "?";
    std::string out = std::string(dir) + "/out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {DIALPLAN_TOOL, "-e", plan, digits};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    std::string result = "?";
    if (posix_spawn(&pid, DIALPLAN_TOOL, &fa, nullptr, argv.data(), environ) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        result = s.str();
    }
    posix_spawn_file_actions_destroy(&fa);
    unlink(out.c_str());
    rmdir(dir);
    return result;
}

TEST_F(CallSessionTest, DialPlanDecisionsMatchTheTool)
{
    nvram_set("85", "1");
    struct Case {
        const char* plan;
        const char* digits;     // '#' last when dialled with it
        const char* toolHas;    // in the tool's line for all of the digits
        const char* dialled;    // null: CALL_FAILED, nothing dialled
        bool timeOut;           // the number goes out at the time-out
    } cases[] = {
        {"{ ^1900x. | x+ }", "19005", "blocked", nullptr, false},
        {"{ ^1900x. | x+ }", "1800#", "complete", "1800", false},
        {"{ 1xxx | 2x. }", "1234", "complete", "1234", false},
        {"{ 1xxx | 2x. }", "25", "repetitive", "25", true},
        {"{ 1xxx | 2x. }", "12", "partial", nullptr, true},
        {"{ 1xxx | 2x. }", "5", "none", nullptr, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.plan) + " " + c.digits);
        nvram_set("4200", c.plan);
        start();
        std::string tool = toolResult(c.plan, c.digits);
        EXPECT_NE(std::string::npos, tool.find(c.toolHas)) << tool;
        dial(0, c.digits, c.timeOut);
        if (c.timeOut)
            timeOut(1);
        ASSERT_TRUE(ended(0, 0));
        if (c.dialled) {
            ASSERT_EQ(1u, recorder.count());
            EXPECT_EQ(c.dialled, recorder.attempts()[0].number);
        } else {
            EXPECT_EQ(0u, recorder.count());
            EXPECT_EQ(1, failures(0, 0, 0));
        }
        recorder.made.clear();
        tap.seen.clear();
        ATACallControlInspector::destroy();
        EventManager::deleteInstance();
        ConfigManager::deleteInstance();
        cc = nullptr;
    }
}

// ---- the not-registered announcement -----------------------------------------

TEST_F(CallSessionTest, AnnouncementPacketForm)
{
    unsigned char frame[20];
    for (int i = 0; i < 20; ++i)
        frame[i] = static_cast<unsigned char>(0xa0 + i);
    unsigned char p[32];
    ATACallControl::buildAnnouncementPacket(p, 0xfffe, 0xfffffff0u, 0x01020304u, frame);
    EXPECT_EQ(0x80, p[0]);
    EXPECT_EQ(0x04, p[1]);
    EXPECT_EQ(0xff, p[2]);
    EXPECT_EQ(0xfe, p[3]);
    EXPECT_EQ(0xff, p[4]);
    EXPECT_EQ(0xf0, p[7]);
    EXPECT_EQ(0x01, p[8]);
    EXPECT_EQ(0x04, p[11]);
    for (int i = 0; i < 20; i += 2) {
        EXPECT_EQ(frame[i + 1], p[12 + i]) << i;
        EXPECT_EQ(frame[i], p[13 + i]) << i;
    }
    // The stored clip: whole frames of the 5.3 kbit/s type once swapped.
    VoicePromptClip::CLIP id = 102;
    unsigned length = 0;
    unsigned char const* clip = VoicePromptClip::getInstance()->getClip(id, length);
    ASSERT_NE(nullptr, clip);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(0u, length % 20);
    for (unsigned f = 0; f < length; f += 20)
        EXPECT_EQ(1, clip[f + 1] & 3) << f;
}

TEST_F(CallSessionTest, NotRegisteredAnnouncementInsteadOfDialTone)
{
    nvram_set("109", "0"); // no dialling without registration
    start();
    // One packet per frame of the catalogue's clip.
    unsigned length = 0;
    VoicePromptClip::CLIP id = VoicePromptClip::CLIP_NOT_REGISTERED;
    ASSERT_NE(nullptr, VoicePromptClip::getInstance()->getClip(id, length));
    unsigned frames = length / ATACallControl::ANNOUNCEMENT_FRAME_SIZE;
    ASSERT_GT(frames, 1u);
    post(new EventOffHook(0, 0));
    // One packet of the clip per chip packet, in sequence, then the coder
    // stopped.
    EXPECT_TRUE(qvtest::logged(logStart, "ATACtrl::playVPDeviceNotRegistered, " + std::to_string(frames) +
                                             " packets sent on 0:0"));
    // The last one may still be on its way when the coder stops.
    ChipSim::MediaCounts m = sim.mediaCounts(0);
    EXPECT_GE(m.received, frames - 1);
    EXPECT_LE(m.received, frames);
    EXPECT_EQ(0u, m.badReceived);
    EXPECT_EQ(0, m.lost) << "sequence +1";
    EXPECT_NE(std::string::npos, coder(0).find("enc=off")) << coder(0);
    EXPECT_EQ(-1, Vinetic::getInstance()->getIVRsocket(0, 0));
    EXPECT_EQ("none", tone(0)) << "no dial tone";
    EXPECT_EQ(CallControl::CALL_IDLE, cc->getStatus(0, 0));
    // Digits still start a session, which hands the number to call control
    // (which refuses it for the unregistered line).
    dial(0, "1001#");
    ASSERT_TRUE(attempts(1));
    EXPECT_EQ(reference(Tone::ID_CONFIRMATION), (cc->playDialToneOrConfirmationTone(5), tone(5)));
}

TEST_F(CallSessionTest, AnnouncementEndsWhenTheChipIsSilent)
{
    start();
    // The coder's encoder never starts: the chip sends nothing to the
    // prompt socket. Played on a thread, the announcement gives up after
    // 3 s of moved time.
    ASSERT_NE(std::string::npos, sim.control("fail enc_start always").find("ok"));
    Vinetic::getInstance()->startRTPForVP(6, 0);
    ASSERT_GE(Vinetic::getInstance()->getIVRsocket(6, 0), 0);
    unsigned long begun = ClockWait::waitsBegun();
    std::atomic<int> sent{-1};
    std::thread player([&] {
        unsigned length = 0;
        VoicePromptClip::CLIP id = 102;
        unsigned char const* clip = VoicePromptClip::getInstance()->getClip(id, length);
        sent = static_cast<int>(cc->playVPDeviceNotRegistered(6, 0, clip, length));
    });
    for (int s = 1; s <= ATACallControl::ANNOUNCEMENT_SILENCE_SECONDS; ++s) {
        ASSERT_TRUE(ClockWait::awaitWaitsBegun(begun + s, 10000)) << s;
        EXPECT_EQ(-1, sent.load());
        ClockWait::advance(1);
    }
    player.join();
    EXPECT_EQ(0, sent.load());
    EXPECT_TRUE(qvtest::logged(logStart, "no packet from the chip for 3 s on 6:0, announcement ended"));
    sim.control("fail clear");
    Vinetic::getInstance()->stopRTP(6, 0, false);
}

// ---- hanging up as the number completes ------------------------------------------

// The user hangs up just as '#' completes the number: the session thread
// makes the call ready while the main thread runs the on-hook. Whatever the
// interleaving, no INVITE leaves for a line the on-hook left idle: either
// the session found the line idle and placed nothing, or the on-hook saw
// the call dialled and cancelled it (CALL_ENDING). The recorder stands
// where signalling control sends the INVITE, which it does only for a line
// that is neither idle nor ending; its answer waits until the on-hook was
// handled.
TEST_F(CallSessionTest, HangUpRacingTheDialLeavesNoInviteBehind)
{
    start();
    // The status of the channel as the on-hook left it (read on the main
    // thread right after call control handled the event).
    struct OnHookProbe : public EventListener {
        explicit OnHookProbe(CallControl* control) : EventListener("Probe"), cc(control) {}
        void processEvent(Event const* e) override
        {
            if (e->getType() == Event::PHONE_ON_HOOK && e->getPort() == 7)
                left = cc->getStatus(7, 0);
        }
        CallControl* cc;
        CallControl::CallStatus left = CallControl::CALL_IDLE;
    } probe(cc);
    EventManager::getInstance()->registerEventListener(&probe);

    std::atomic<bool> hungUp{false};
    recorder.pending = [&] { qvtest::eventually([&] { return hungUp.load(); }, 30000); };
    int sent = 0;
    int nothingPlaced = 0;
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        post(new EventOffHook(7, 0));
        dial(7, "1001", true);
        size_t made = recorder.count();
        hungUp = false;
        post(new EventDialing('#', 7, 0));
        // A different head start for the session thread each round.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(25 * (round % 16));
        while (std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        post(new EventOnHook(7, 0));
        hungUp = true;
        ASSERT_TRUE(ended(7, 0));
        if (recorder.count() == made) {
            ++nothingPlaced;
        } else {
            ASSERT_EQ(made + 1, recorder.count());
            CallControl::CallStatus at = recorder.attempts().back().statusAtCall;
            bool inviteSent = at != CallControl::CALL_IDLE && at != CallControl::CALL_ENDING;
            if (inviteSent) {
                ++sent;
                EXPECT_EQ(CallControl::CALL_ENDING, probe.left)
                    << "an INVITE left, and the on-hook did not cancel it";
            }
        }
        dispatch();
        EXPECT_EQ("CALL_IDLE", std::string(CallControl::getCallStatus(cc->getStatus(7, 0))));
        idle(7, 0);
    }
    EventManager::getInstance()->unregisterEventListener(&probe);
    recorder.pending = nullptr;
    RecordProperty("invites_cancelled_by_the_on_hook", sent);
    RecordProperty("nothing_placed", nothingPlaced);
}

// ---- REFER and media supervision -----------------------------------------------

TEST_F(CallSessionTest, ReferStartsATransferSession)
{
    start();
    // Not in a call: nothing.
    post(new EventSigRefer(77, "sip:3000@proxy", "", 5, 0));
    EXPECT_EQ(nullptr, cc->getCall(5, 0));
    EXPECT_EQ(CallControl::CALL_IDLE, cc->getStatus(5, 0));

    cc->setStatus(5, 0, CallControl::CALL_COMMUNICATION);
    post(new EventSigRefer(77, "sip:3000@proxy", "abc%40host;to-tag=1;from-tag=2", 5, 0));
    ASSERT_TRUE(attempts(1));
    Attempt a = recorder.attempts()[0];
    EXPECT_EQ("sip:3000@proxy", a.number);
    EXPECT_TRUE(a.isRefer);
    EXPECT_EQ("abc%40host;to-tag=1;from-tag=2", a.replaces);
    EXPECT_EQ(77u, a.referDialogId);
    EXPECT_EQ(CallControl::CALL_DIALING, a.statusAtCall) << "placed without a status check";
    EXPECT_EQ(0, CallRecord::getInstance()->get(CallRecord::DIALLED, 5) != nullptr);
    ASSERT_TRUE(ended(5, 0));
    // The failed transfer call leaves the channel's media to the referred
    // call.
    EXPECT_TRUE(recorder.mediaSteps().empty());

    // A blind transfer sends no Replaces.
    idle(5, 0);
    cc->setStatus(5, 0, CallControl::CALL_COMMUNICATION);
    post(new EventSigRefer(78, "sip:3001@proxy", "", 5, 0));
    ASSERT_TRUE(attempts(2));
    EXPECT_EQ("(null)", recorder.attempts()[1].replaces);
}

TEST_F(CallSessionTest, MediaSupervisionLineSignalsAndNewDescriptions)
{
    nvram_set("205", "1"); // polarity reversal
    nvram_set("892", "1"); // loop-current disconnect
    start();
    recorder.script({0});
    cc->setStatus(0, 0, CallControl::CALL_RINGING);
    post(new EventOffHook(0, 0));
    ASSERT_TRUE(attempts(1));
    ASSERT_TRUE(pumpUntil([&] { return recorder.mediaSteps().size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"stop", "start PCMU"}), recorder.mediaSteps());
    EXPECT_NE(std::string::npos, show(0).find("line=ACTIVE_REVERSED")) << show(0);
    EXPECT_NE(std::string::npos, coder(0).find("enc=on")) << coder(0);
    cc->setStatus(0, 0, CallControl::CALL_COMMUNICATION);

    // A new description restarts the stream once.
    SDP* pcma = description("127.0.0.1", 40002, SDPPayload::PCMA);
    post(new EventSigMediaChange(pcma, 0, 0));
    SDP::release(pcma);
    ASSERT_TRUE(pumpUntil([&] { return recorder.mediaSteps().size() >= 4; }));
    EXPECT_EQ((std::vector<std::string>{"stop", "start PCMU", "stop", "start PCMA"}), recorder.mediaSteps());
    EXPECT_NE(std::string::npos, coder(0).find("far=127.0.0.1:40002")) << coder(0);

    // A line hanging up stays so when a description still comes (the
    // answer to its hold, after a failed transfer hung it up).
    cc->setStatus(0, 0, CallControl::CALL_HANGUP);
    SDP* late = description("127.0.0.1", 40006, SDPPayload::PCMU);
    post(new EventSigMediaChange(late, 0, 0));
    SDP::release(late);
    ASSERT_TRUE(pumpUntil([&] { return recorder.mediaSteps().size() >= 6; }));
    EXPECT_EQ(CallControl::CALL_HANGUP, cc->getStatus(0, 0));
    cc->setStatus(0, 0, CallControl::CALL_COMMUNICATION);

    // A T.38 description starts T.38 instead.
    SDP* t38 = description("127.0.0.1", 40004, SDPPayload::T38);
    post(new EventSigMediaChange(t38, 0, 0));
    SDP::release(t38);
    ASSERT_TRUE(pumpUntil([&] { return coder(0).find("t38=on") != std::string::npos; })) << coder(0);
    EXPECT_EQ(7u, recorder.mediaSteps().size());

    // The end: T.38 stopped, the loop opened for 200 ms (phone off hook),
    // polarity left as it is.
    post(new EventCallCompleted(0, 0));
    ASSERT_TRUE(ended(0, 0));
    EXPECT_NE(std::string::npos, coder(0).find("t38=off")) << coder(0);
    std::string h = history(0);
    EXPECT_NE(std::string::npos, h.find("line DISABLED")) << h;
    EXPECT_NE(std::string::npos, h.find("(+200)")) << h;
    EXPECT_TRUE(qvtest::logged(logStart, "ATACtrl Loop current disconnect on port 0"));
    EXPECT_FALSE(qvtest::logged(logStart, "ATACtrl Polarity revert to normal on port 0"));
}

TEST_F(CallSessionTest, LineSignalsWhileTheOtherChannelCarriesACall)
{
    nvram_set("205", "1");
    start();
    // The other channel holds a call: no polarity change at either end.
    cc->setStatus(1, 1, CallControl::CALL_ONHOLD);
    std::string before = show(1);
    cc->lineConnectSignal(1, 0);
    cc->lineDisconnectSignal(1, 0);
    EXPECT_EQ(before, show(1));
    EXPECT_FALSE(qvtest::logged(logStart, "Polarity reversal on port 1"));
    // Alone: reversed at the start, back to normal at the end (on hook, or
    // loop-current disconnect off).
    cc->setStatus(1, 1, CallControl::CALL_IDLE);
    cc->lineConnectSignal(1, 0);
    EXPECT_NE(std::string::npos, show(1).find("line=ACTIVE_REVERSED"));
    cc->lineDisconnectSignal(1, 0);
    EXPECT_EQ(std::string::npos, show(1).find("line=ACTIVE_REVERSED"));
    EXPECT_TRUE(qvtest::logged(logStart, "ATACtrl Polarity revert to normal on port 1"));
}

TEST_F(CallSessionTest, DigitsInACallGoOutAsSipDtmfOnlyWhileMediaCanBeSent)
{
    start();
    recorder.script({0});
    cc->setStatus(7, 0, CallControl::CALL_RINGING);
    post(new EventOffHook(7, 0));
    ASSERT_TRUE(pumpUntil([&] { return recorder.mediaSteps().size() >= 2; }));
    cc->setStatus(7, 0, CallControl::CALL_DIALED); // not COMMUNICATION: call control sends nothing itself
    auto dtmf = [&] {
        int n = 0;
        for (auto const& e : tap.seen)
            n += e.type == Event::SIG_DTMF && e.port == 7;
        return n;
    };
    post(new EventDialing('5', 7, 0));
    EXPECT_EQ(1, dtmf());
    // Held: dropped.
    post(new EventCallHold(7, 0));
    post(new EventDialing('6', 7, 0));
    EXPECT_EQ(1, dtmf());
    post(new EventCallUnHold(7, 0));
    post(new EventDialing('7', 7, 0));
    EXPECT_EQ(2, dtmf());
}

} // namespace
