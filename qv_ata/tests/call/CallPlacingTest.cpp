// Placing and answering calls on the simulated chip with a recording
// signalling control: the refusals of an outgoing call (signalling not
// ready, network, account, port, registration and its exceptions), an
// answer while signalling still registers its accounts, the
// outcome events and the RTP object's life, a call whose far end rings and
// answers (ring-back, "Ring Back", "In Use", the chip coder started with the
// negotiated codec, packet time and far end), hanging up while it rings
// (cancel, no tone), the direct IP call's wider check, answering, hold and
// resume, media on a held line, and the SIP-side events that move a call
// forward (call started, remote ring, early media, remote DTMF, transfer
// failed).
#include "CallLineFixture.h"

#include "Poll.h"
#include "RTP.h"
#include "SDP.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "CallAttr.h"

#include <atomic>
#include <memory>
#include <thread>

namespace {

using qvtest::CallLineTest;
using Strings = std::vector<std::string>;

// A negotiated audio media: PCMU and telephone-event towards host:port.
std::unique_ptr<SDPMedia> pcmu(const char* host, unsigned short port, unsigned short ptime)
{
    auto m = std::make_unique<SDPMedia>(SDPPayload::MEDIA_AUDIO, host, port, ptime, SDPMedia::MODE_SENDRECV);
    auto* p = new SDPPayload(SDPPayload::PCMU, 0);
    m->addPayload(p);
    m->addPayload(new SDPPayload(SDPPayload::TEL_EVENT, 101));
    m->setEncType(p);
    return m;
}

class CallPlacingTest : public CallLineTest {};

// ---- placing a call: refusals --------------------------------------------------

TEST_F(CallPlacingTest, SignallingNotReadyFails503WithoutTouchingTheLine)
{
    start(false);
    networkUp();
    int code = 7;
    EXPECT_EQ(nullptr, cc->call(0, 0, nullptr, code));
    dispatch();
    EXPECT_EQ(Strings{"CALL_FAILED 0:0 code 503"}, tap->calls());
    EXPECT_TRUE(sig->requests.empty());
    EXPECT_FALSE(cc->getIsCaller(0, 0)) << "the record is untouched";
    EXPECT_EQ(nullptr, cc->getRtp(0, 0));
    EXPECT_FALSE(cc->getCanConference(0));
    // Answering while the start-up registrations still go out: the line
    // rang for an INVITE that a running stack took, so the answer goes to
    // signalling control all the same, and is logged with its reason.
    size_t logAt = qvtest::logSize();
    cc->setStatus(0, 1, CallControl::CALL_RINGING);
    sig->acceptScript = [](int, int, RTP*) { return true; };
    RTP* rtp = cc->acceptCall(0, 1, 0, 0, false);
    ASSERT_NE(nullptr, rtp);
    dispatch();
    EXPECT_EQ((Strings{"CALL_FAILED 0:0 code 503", "CALL_STARTED 0:1 callee"}), tap->calls());
    EXPECT_EQ(Strings{"accept 0:1"}, sig->asked());
    bool logged = false;
    for (std::string const& line : qvtest::logLinesSince(logAt))
        logged = logged || line.find("before the start-up registrations are done") != std::string::npos;
    EXPECT_TRUE(logged);
    delete rtp;
}

TEST_F(CallPlacingTest, WhoMayCallOut)
{
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> keys;
        bool registered;
        bool network;
        bool goesOut;
    } cases[] = {
        {"registered", {}, true, true, true},
        {"network not ready", {}, true, false, false},
        {"account disabled", {{"271", "0"}}, true, true, false},
        {"port disabled", {{"4595", "0"}}, true, true, false},
        {"not registered, dialling without registration on (default)", {}, false, true, true},
        {"not registered, dialling without registration off", {{"109", "0"}}, false, true, false},
        {"not registered, no dialling without it, failover forward server",
         {{"109", "0"}, {"4205", "1"}, {"4206", "192.0.2.7:5070"}}, false, true, true},
        {"failover forwarding on without a server", {{"109", "0"}, {"4205", "1"}}, false, true, false},
        {"failover forward server, registration disabled",
         {{"109", "0"}, {"4205", "1"}, {"4206", "192.0.2.7"}, {"31", "0"}}, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& k : c.keys)
            nvram_set(k.first, k.second);
        start(true, c.registered);
        if (c.network)
            networkUp();
        int code = -5;
        EXPECT_EQ(nullptr, cc->call(0, 0, nullptr, code)) << "the recorder answers no";
        dispatch();
        EXPECT_EQ(c.goesOut ? Strings{"call 0:0"} : Strings{}, sig->asked());
        // Refused or failed: CALL_FAILED with code 0 either way; the record
        // says this side called and holds no RTP object.
        EXPECT_EQ(Strings{"CALL_FAILED 0:0 code 0"}, tap->calls());
        EXPECT_EQ(0, code);
        EXPECT_TRUE(cc->getIsCaller(0, 0));
        EXPECT_EQ(nullptr, cc->getRtp(0, 0));
        TearDown();
        for (const auto& k : c.keys)
            nvram_unset(k.first);
        SetUp();
    }
}

// ---- placing a call: outcomes ----------------------------------------------------

TEST_F(CallPlacingTest, FailureWithAStatusAndCancelledCall)
{
    start();
    networkUp();
    RTP* seen = nullptr;
    sig->callScript = [&](int, int, RTP* rtp, bool&, int& code) {
        seen = rtp;
        EXPECT_EQ(rtp, cc->getRtp(2, 1)) << "the record holds the object while the INVITE is out";
        code = 486;
        return false;
    };
    int code = 0;
    EXPECT_EQ(nullptr, cc->call(2, 1, nullptr, code));
    dispatch();
    EXPECT_NE(nullptr, seen);
    EXPECT_EQ(486, code);
    EXPECT_EQ(nullptr, cc->getRtp(2, 1)) << "deleted and cleared";
    EXPECT_EQ(Strings{"CALL_FAILED 2:1 code 486"}, tap->calls());
    EXPECT_TRUE(logged(" sig return cancelled=0 throw call failed event, status 486", "INFO"));
    EXPECT_TRUE(info(2, 1).earlyMediaStopped) << "early media ends with the INVITE";

    // Abandoned because the phone hung up: no event, object deleted.
    tap->seen.clear();
    sig->callScript = [&](int, int, RTP*, bool& cancelled, int& code) {
        cancelled = true;
        code = 487;
        return false;
    };
    EXPECT_EQ(nullptr, cc->call(2, 1, nullptr, code));
    dispatch();
    EXPECT_TRUE(tap->calls().empty());
    EXPECT_EQ(nullptr, cc->getRtp(2, 1));
}

// A REFER received in an answered call places a call to its target on the
// same channel (the channel dialling meanwhile). When that call fails before
// its target rings, the referred call goes on as it was: in communication,
// no tone over it, no loop-current disconnect, its RTP object and caller
// side in the record, its media on the chip and fax detection on. (Failed
// once the target rang, the status is kept with the reorder tone, as the
// failure table has it.) The record has no session here: the mark comes
// from the failed call itself.
TEST_F(CallPlacingTest, FailedTransferCallLeavesTheReferredCallAsItWas)
{
    nvram_set("892", "1"); // loop-current disconnect on
    start();
    networkUp();
    sig->acceptScript = [](int, int, RTP*) { return true; };
    cc->setStatus(3, 0, CallControl::CALL_RINGING);
    RTP* referred = cc->acceptCall(3, 0, -1, -1, false);
    ASSERT_NE(nullptr, referred);
    dispatch();
    ASSERT_EQ(CallControl::CALL_COMMUNICATION, cc->getStatus(3, 0));
    phone(3, "offhook");
    auto media = pcmu("127.0.0.2", 40030, 20);
    cc->startRTP(3, 0, media.get(), false, false, SIPAccount::RFC_2833, false, false);
    ASSERT_NE(std::string::npos, show(3).find("far=127.0.0.2:40030")) << show(3);
    ASSERT_TRUE(sim.eventEnabled(QV_VC_UNIT_ALM, 0, 3, QV_VC_EV_FAX_CNG));

    struct Row {
        const char* what;
        int code;
        bool rings;
        CallControl::CallStatus after;
        Tone::TONE_ID tone;
    } const rows[] = {
        {"404 before ringing", 404, false, CallControl::CALL_COMMUNICATION, Tone::ID_NONE},
        {"486 before ringing", 486, false, CallControl::CALL_COMMUNICATION, Tone::ID_NONE},
        {"503 before ringing", 503, false, CallControl::CALL_COMMUNICATION, Tone::ID_NONE},
        {"nothing sent (code 0)", 0, false, CallControl::CALL_COMMUNICATION, Tone::ID_NONE},
        {"404 once the target rang", 404, true, CallControl::CALL_RINGING, Tone::ID_REORDER},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.what);
        cc->setStatus(3, 0, CallControl::CALL_DIALING); // what the REFER does
        sig->callScript = [&](int port, int channel, RTP* rtp, bool&, int& code) {
            EXPECT_NE(referred, rtp);
            if (r.rings)
                post(new EventSigRemoteRing(port, channel));
            code = r.code;
            return false;
        };
        CallAttr attr;
        attr.number = "<sip:1011@127.0.0.1>";
        attr.isRefer = true;
        attr.referDialogId = 7;
        tap->seen.clear();
        size_t from = qvtest::logSize();
        int code = 0;
        EXPECT_EQ(nullptr, cc->call(3, 0, &attr, code));
        dispatch();
        EXPECT_EQ(Strings{"CALL_FAILED 3:0 code " + std::to_string(r.code)}, tap->calls());
        EXPECT_EQ(r.after, cc->getStatus(3, 0));
        EXPECT_EQ(r.tone == Tone::ID_NONE ? "none" : reference(r.tone), tone(3));
        if (!r.rings) {
            EXPECT_FALSE(qvtest::logged(from, "ATACtrl Loop current disconnect on port 3"));
        }
        EXPECT_EQ(referred, cc->getRtp(3, 0));
        EXPECT_FALSE(cc->getIsCaller(3, 0)) << "the referred call was answered here";
        EXPECT_NE(std::string::npos, show(3).find("far=127.0.0.2:40030")) << show(3);
        EXPECT_TRUE(sim.eventEnabled(QV_VC_UNIT_ALM, 0, 3, QV_VC_EV_FAX_CNG));
        cc->stopTone(3, CallControl::TONE_BOTH);
        cc->setStatus(3, 0, CallControl::CALL_COMMUNICATION);
    }
    cc->stopRTP(3, 0, false);
    delete referred;
    nvram_unset("892");
}

// The phone side of an outgoing call: the far end rings, then answers; the
// media starts on the chip with what was negotiated.
TEST_F(CallPlacingTest, FarEndRingsAndAnswersThenMediaStarts)
{
    nvram_set("4830", "0"); // no three-way star code: conferencing allowed
    start();
    networkUp();
    std::string ringBack = reference(Tone::ID_RING_BACK);
    post(new EventOffHook(0, 0));
    cc->setStatus(0, 0, CallControl::CALL_DIALED); // what the Call thread does
    sig->callScript = [&](int port, int channel, RTP* rtp, bool&, int&) {
        EXPECT_EQ(Vinetic::getInstance()->getPhonePort(0, 0), rtp->getPort());
        post(new EventSigRemoteRing(port, channel)); // 180 while the INVITE is out
        EXPECT_EQ(ringBack, tone(0));
        EXPECT_EQ("Ring Back", hookKey(0));
        EXPECT_EQ(CallControl::CALL_RINGING, cc->getStatus(0, 0));
        return true;
    };
    int code = -1;
    RTP* rtp = cc->call(0, 0, nullptr, code);
    ASSERT_NE(nullptr, rtp);
    EXPECT_EQ(rtp, cc->getRtp(0, 0));
    EXPECT_TRUE(cc->getCanConference(0));
    dispatch();
    EXPECT_EQ(Strings{"CALL_STARTED 0:0 caller"}, tap->calls());
    EXPECT_EQ("none", tone(0)) << "ring-back ends";
    EXPECT_EQ("In Use", hookKey(0));
    EXPECT_EQ(CallControl::CALL_COMMUNICATION, cc->getStatus(0, 0));

    // The media of the answer on the chip.
    auto media = pcmu("127.0.0.2", 40000, 30);
    cc->startRTP(0, 0, media.get(), false, false, SIPAccount::RFC_2833, false, false);
    std::string coder = sim.control("coder 0 show");
    EXPECT_NE(std::string::npos, coder.find("pt=0 ptime=30 far=127.0.0.2:40000")) << coder;
    EXPECT_NE(std::string::npos, show(0).find("far=127.0.0.2:40000")) << "the coder of port 0";
    size_t before = qvtest::logSize();
    cc->stopRTP(0, 0, false);
    EXPECT_TRUE(qvtest::logged(before, "RTPStat on port 0/0: sent ", "INFO"));
    delete rtp;
}

// As it runs: the Call thread blocks in the INVITE while the main thread
// dispatches the far end's ringing and reads the line; nothing call control
// holds across the call into signalling control stops it.
TEST_F(CallPlacingTest, CallThreadBlocksWhileTheMainThreadDispatches)
{
    start();
    networkUp();
    std::string ringBack = reference(Tone::ID_RING_BACK);
    std::atomic<bool> inInvite{false};
    std::atomic<bool> answered{false};
    sig->callScript = [&](int, int, RTP*, bool&, int&) {
        inInvite = true;
        return qvtest::eventually([&] { return answered.load(); }, 10000);
    };
    cc->setStatus(1, 1, CallControl::CALL_DIALED);
    RTP* rtp = nullptr;
    int code = 0;
    std::thread callThread([&] { rtp = cc->call(1, 1, nullptr, code); });
    ASSERT_TRUE(qvtest::eventually([&] { return inInvite.load(); }, 10000));
    post(new EventSigRemoteRing(1, 1));
    EXPECT_EQ(ringBack, tone(1));
    EXPECT_EQ(CallControl::CALL_RINGING, cc->getStatus(1, 1));
    EXPECT_NE(nullptr, cc->getRtp(1, 1));
    answered = true;
    callThread.join();
    ASSERT_NE(nullptr, rtp);
    dispatch();
    EXPECT_EQ(CallControl::CALL_COMMUNICATION, cc->getStatus(1, 1));
    EXPECT_EQ("none", tone(1));
    delete rtp;
}

// Hanging up while the far end rings cancels the call; no tone follows,
// and the abandoned INVITE reports nothing.
TEST_F(CallPlacingTest, HangingUpWhileItRingsCancelsWithoutATone)
{
    start();
    networkUp();
    phone(0, "offhook");
    cc->setStatus(0, 0, CallControl::CALL_DIALED);
    cc->setIsCaller(0, 0, true);
    sig->callScript = [&](int port, int channel, RTP*, bool& cancelled, int& code) {
        post(new EventSigRemoteRing(port, channel));
        phone(0, "onhook"); // rule H: ending, cancelled
        EXPECT_EQ("none", tone(0));
        cancelled = true;
        code = 487;
        return false;
    };
    int code = 0;
    EXPECT_EQ(nullptr, cc->call(0, 0, nullptr, code));
    dispatch();
    EXPECT_EQ(Strings{"CALL_CANCELLED 0:0"}, tap->calls());
    EXPECT_EQ("none", tone(0));
    EXPECT_EQ("CALL_IDLE/CALL_IDLE", statuses(0));
    EXPECT_EQ("On Hook", hookKey(0));
    EXPECT_FALSE(ringing(0));
}

TEST_F(CallPlacingTest, DirectIpCallNeedsOnlyTheStacksAndAWiderCheck)
{
    // Stacks not ready: nothing at all.
    start(false);
    networkUp();
    EXPECT_EQ(nullptr, cc->call(1, 0, "192.0.2.9:5062"));
    dispatch();
    EXPECT_TRUE(tap->calls().empty());
    EXPECT_TRUE(sig->requests.empty());
    TearDown();
    SetUp();

    // A disabled account on an enabled port goes out; the number and the
    // account's echo-canceller setting are recorded.
    nvram_set("271", "0");
    nvram_set("824", "1"); // line echo canceller forced off
    start(true, false);
    networkUp();
    sig->callScript = [](int, int, RTP*, bool&, int&) { return true; };
    RTP* rtp = cc->call(1, 0, "192.0.2.9:5062");
    ASSERT_NE(nullptr, rtp);
    EXPECT_EQ((Strings{"ipcall 1:0"}), sig->asked());
    EXPECT_EQ("192.0.2.9:5062", sig->requests[0].target);
    EXPECT_STREQ("192.0.2.9:5062", info(1, 0).number);
    EXPECT_TRUE(info(1, 0).forceLECOff);
    dispatch();
    EXPECT_EQ(Strings{"CALL_STARTED 1:0 caller"}, tap->calls());
    delete rtp;
    // A normal call from the same account is refused.
    int code = 0;
    EXPECT_EQ(nullptr, cc->call(1, 1, nullptr, code));
    dispatch();
    EXPECT_EQ(1u, sig->requests.size());
    // A direct IP call that fails: CALL_FAILED without a code.
    sig->callScript = nullptr;
    EXPECT_EQ(nullptr, cc->call(1, 1, "192.0.2.9"));
    dispatch();
    EXPECT_EQ((Strings{"CALL_STARTED 1:0 caller", "CALL_FAILED 1:1 code 0", "CALL_FAILED 1:1 code 0"}),
              tap->calls());
    nvram_unset("271");
    nvram_unset("824");
}

// ---- answering -------------------------------------------------------------------

TEST_F(CallPlacingTest, AnsweringAndItsFailure)
{
    start();
    cc->setCanConference(3, true);
    cc->setStatus(3, 1, CallControl::CALL_RINGING);
    bool answeringSeen = false;
    sig->acceptScript = [&](int, int, RTP* rtp) {
        answeringSeen = info(3, 1).answering;
        EXPECT_EQ(rtp, cc->getRtp(3, 1));
        return true;
    };
    RTP* rtp = cc->acceptCall(3, 1, 0, 0, false);
    ASSERT_NE(nullptr, rtp);
    EXPECT_TRUE(answeringSeen);
    EXPECT_FALSE(info(3, 1).answering);
    EXPECT_FALSE(cc->getCanConference(3)) << "answering clears it";
    EXPECT_FALSE(cc->getIsCaller(3, 1));
    dispatch();
    EXPECT_EQ(Strings{"CALL_STARTED 3:1 callee"}, tap->calls());
    EXPECT_EQ(CallControl::CALL_COMMUNICATION, cc->getStatus(3, 1));
    EXPECT_EQ("In Use", hookKey(3));
    delete rtp;

    // No ACK: CALL_FAILED without a code, the object gone.
    sig->acceptScript = nullptr;
    EXPECT_EQ(nullptr, cc->acceptCall(3, 0, 0, 0, false));
    dispatch();
    EXPECT_EQ((Strings{"CALL_STARTED 3:1 callee", "CALL_FAILED 3:0 code 0"}), tap->calls());
    EXPECT_EQ(nullptr, cc->getRtp(3, 0));
    // Without signalling: no request and no call.
    EXPECT_EQ(nullptr, cc->acceptCall(3, 0, 0, 0, true));
    EXPECT_EQ((Strings{"accept 3:1", "accept 3:0"}), sig->asked());
}

// ---- hold, resume and media ------------------------------------------------------

TEST_F(CallPlacingTest, HoldAndResume)
{
    start();
    struct Case {
        const char* what;
        CallControl::CallStatus before;
        bool hold; // hold, else resume
        CallControl::CallStatus after;
        Strings asked;
        Strings events;
        int holdFlag;
    } cases[] = {
        {"hold an established call", CallControl::CALL_COMMUNICATION, true, CallControl::CALL_ONHOLD,
         {"hold 4:0"}, {"CALL_HOLD 4:0"}, 0},
        {"hold while the far end rings: the flag, no request", CallControl::CALL_RINGING, true,
         CallControl::CALL_ONHOLD_WAIT, {}, {"CALL_HOLD 4:0"}, 1},
        {"hold while dialled: nothing", CallControl::CALL_DIALED, true, CallControl::CALL_DIALED, {}, {}, 0},
        {"resume a held call", CallControl::CALL_ONHOLD, false, CallControl::CALL_COMMUNICATION, {"resume 4:0"},
         {"CALL_UNHOLD 4:0"}, 0},
        {"resume from hold-while-ringing", CallControl::CALL_ONHOLD_WAIT, false, CallControl::CALL_COMMUNICATION,
         {"resume 4:0"}, {"CALL_UNHOLD 4:0"}, 0},
        {"resume an established call: nothing", CallControl::CALL_COMMUNICATION, false,
         CallControl::CALL_COMMUNICATION, {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sig->requests.clear();
        tap->seen.clear();
        sig->resetHoldFlag(4, 0);
        cc->setStatus(4, 0, c.before);
        if (c.hold)
            cc->hold(4, 0);
        else
            cc->unhold(4, 0);
        dispatch();
        EXPECT_EQ(c.after, cc->getStatus(4, 0));
        EXPECT_EQ(c.asked, sig->asked());
        EXPECT_EQ(c.events, tap->calls());
        EXPECT_EQ(c.holdFlag, sig->getHoldFlag(4, 0));
    }
    // The far end's NOTIFY with Event hold and talk go the same way.
    sig->requests.clear();
    cc->setStatus(4, 1, CallControl::CALL_COMMUNICATION);
    post(new EventSigEventHold(4, 1));
    EXPECT_EQ(CallControl::CALL_ONHOLD, cc->getStatus(4, 1));
    post(new EventSigEventTalk(4, 1));
    EXPECT_EQ(CallControl::CALL_COMMUNICATION, cc->getStatus(4, 1));
    EXPECT_EQ((Strings{"hold 4:1", "resume 4:1"}), sig->asked());
}

TEST_F(CallPlacingTest, MediaOnAHeldLineDoesNotStart)
{
    start();
    auto media = pcmu("127.0.0.2", 40002, 20);
    for (auto held : {CallControl::CALL_ONHOLD, CallControl::CALL_ONHOLD_WAIT}) {
        SCOPED_TRACE(CallControl::getCallStatus(held));
        cc->setStatus(5, 0, held);
        cc->startRTP(5, 0, media.get(), false, false, SIPAccount::RFC_2833, false, false);
        EXPECT_EQ(std::string::npos, show(5).find("far=127.0.0.2")) << show(5);
    }
    EXPECT_TRUE(logged("ATACtrl::startRTP ignored on 5:0, status = CALL_ONHOLD_WAIT/CALL_IDLE", "DEBUG"));
    cc->setStatus(5, 0, CallControl::CALL_COMMUNICATION);
    cc->startRTP(5, 0, media.get(), false, false, SIPAccount::RFC_2833, false, false);
    EXPECT_NE(std::string::npos, show(5).find("far=127.0.0.2:40002")) << show(5);
    cc->stopRTP(5, 0, false);

    // Stopping early media without a thread only marks it stopped.
    EXPECT_FALSE(info(5, 1).earlyMediaStopped);
    cc->stopEarlyMedia(5, 1);
    EXPECT_TRUE(info(5, 1).earlyMediaStopped);
    EXPECT_EQ(nullptr, cc->getEarlyMedia(5, 1));
}

// ---- SIP-side events that move a call forward ----------------------------------------

TEST_F(CallPlacingTest, CallStarted)
{
    start();
    std::string ringBack = reference(Tone::ID_RING_BACK);
    struct Case {
        const char* what;
        bool caller;
        CallControl::CallStatus before;
        CallControl::CallStatus after;
        Strings events;
        bool toneStops;
    } cases[] = {
        {"placed, ringing", true, CallControl::CALL_RINGING, CallControl::CALL_COMMUNICATION,
         {"CALL_STARTED 6:1 caller"}, true},
        {"placed, held while it rang: attended transfer", true, CallControl::CALL_ONHOLD_WAIT,
         CallControl::CALL_ONHOLD, {"CALL_STARTED 6:1 caller", "CALL_TRANSFER 6:1 to 2001 attended"}, true},
        {"answered", false, CallControl::CALL_RINGING, CallControl::CALL_COMMUNICATION,
         {"CALL_STARTED 6:1 callee"}, false},
        {"answered while held-waiting: no transfer", false, CallControl::CALL_ONHOLD_WAIT,
         CallControl::CALL_COMMUNICATION, {"CALL_STARTED 6:1 callee"}, false},
    };
    ATACallControlInspector::setNumber(cc, 6, 1, "2001");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tap->seen.clear();
        nvram_set(":4907", "Off Hook");
        cc->setStatus(6, 1, c.before);
        cc->playTone(6, Tone::ID_RING_BACK, CallControl::TONE_LOCAL);
        post(new EventCallStarted(c.caller, 6, 1));
        EXPECT_EQ(c.after, cc->getStatus(6, 1));
        EXPECT_EQ(c.events, tap->calls());
        EXPECT_EQ(c.toneStops ? "none" : ringBack, tone(6));
        EXPECT_EQ("In Use", hookKey(6));
    }
}

TEST_F(CallPlacingTest, RemoteRingAndEarlyMedia)
{
    start();
    std::string ringBack = reference(Tone::ID_RING_BACK);
    struct Case {
        const char* what;
        bool early; // SIG_EARLY_MEDIA with a description, else SIG_REMOTE_RING
        CallControl::CallStatus before, other;
        CallControl::CallStatus after;
        bool ringBackPlays;
        bool ringBackKey;
    } cases[] = {
        {"180 to a dialled call", false, CallControl::CALL_DIALED, CallControl::CALL_IDLE,
         CallControl::CALL_RINGING, true, true},
        {"180 again while ringing", false, CallControl::CALL_RINGING, CallControl::CALL_IDLE,
         CallControl::CALL_RINGING, false, false},
        {"180 to a ring transfer, other idle", false, CallControl::CALL_TRANSFERRED, CallControl::CALL_IDLE,
         CallControl::CALL_TRANSFERRED, true, false},
        {"180 to a ring transfer, other busy", false, CallControl::CALL_TRANSFERRED, CallControl::CALL_ONHOLD,
         CallControl::CALL_TRANSFERRED, false, false},
        {"180 while ending", false, CallControl::CALL_ENDING, CallControl::CALL_IDLE, CallControl::CALL_ENDING,
         false, false},
        {"183 with SDP to a dialled call without an RTP object: ring-back", true, CallControl::CALL_DIALED,
         CallControl::CALL_IDLE, CallControl::CALL_RINGING, true, true},
        {"183 with SDP while ringing", true, CallControl::CALL_RINGING, CallControl::CALL_IDLE,
         CallControl::CALL_RINGING, false, false},
        {"183 with SDP in a call", true, CallControl::CALL_COMMUNICATION, CallControl::CALL_IDLE,
         CallControl::CALL_COMMUNICATION, false, false},
    };
    post(new EventOffHook(7, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cc->stopTone(7, CallControl::TONE_BOTH);
        nvram_set(":4908", "Off Hook");
        setStatuses(7, c.before, c.other);
        if (c.early) {
            // As the stack posts it: the event holds the description, the
            // stack's own reference goes once it is posted (ASan sees a leak
            // or a double free).
            SDP* sdp = SDP::create("127.0.0.2", "peer", 1, 1);
            EventManager::getInstance()->postEvent(new EventSigEarlyMedia(7, 0, sdp, false));
            SDP::release(sdp);
            dispatch();
        } else {
            post(new EventSigRemoteRing(7, 0));
        }
        EXPECT_EQ(c.after, cc->getStatus(7, 0));
        EXPECT_EQ(c.ringBackPlays ? ringBack : "none", tone(7));
        EXPECT_EQ(c.ringBackKey ? "Ring Back" : "Off Hook", hookKey(7));
    }
}

TEST_F(CallPlacingTest, RemoteDtmfPlaysTheDigitInACall)
{
    start();
    struct Case {
        char digit;
        Tone::TONE_ID tone; // ID_NONE: nothing plays
        CallControl::CallStatus status;
    } cases[] = {
        {'1', Tone::ID_DTMF_1, CallControl::CALL_COMMUNICATION}, {'9', Tone::ID_DTMF_9, CallControl::CALL_COMMUNICATION},
        {'0', Tone::ID_DTMF_0, CallControl::CALL_COMMUNICATION}, {'*', Tone::ID_DTMF_STAR, CallControl::CALL_COMMUNICATION},
        {'#', Tone::ID_DTMF_POUND, CallControl::CALL_COMMUNICATION}, {'A', Tone::ID_DTMF_A, CallControl::CALL_COMMUNICATION},
        {'D', Tone::ID_DTMF_D, CallControl::CALL_COMMUNICATION}, {'a', Tone::ID_NONE, CallControl::CALL_COMMUNICATION},
        {'E', Tone::ID_NONE, CallControl::CALL_COMMUNICATION}, {'5', Tone::ID_NONE, CallControl::CALL_ONHOLD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.digit) + " " + CallControl::getCallStatus(c.status));
        cc->stopTone(8, CallControl::TONE_BOTH);
        cc->setStatus(8, 1, c.status);
        post(new EventSigRemoteDTMF(c.digit, 8, 1));
        EXPECT_EQ(c.tone == Tone::ID_NONE ? "none" : reference(c.tone), tone(8));
    }
}

TEST_F(CallPlacingTest, TransferFailedCallsTheUserBackToTheHeldCall)
{
    for (bool reminderOff : {false, true}) {
        SCOPED_TRACE(reminderOff ? "reminder ring disabled" : "reminder ring");
        nvram_set("4360", reminderOff ? "1" : "0");
        start();
        cc->setStatus(9, 0, CallControl::CALL_REMOTE_TRANSFERRED);
        post(new EventCallTransferFailed(9, 0));
        EXPECT_EQ(CallControl::CALL_ONHOLD, cc->getStatus(9, 0));
        EXPECT_EQ(!reminderOff, ringing(9));
        if (!reminderOff) {
            EXPECT_EQ(referenceCadence(RingCadence::REMINDER), cadence(9));
        }
        // In any other status: nothing.
        cc->stopRing(9);
        cc->setStatus(9, 1, CallControl::CALL_COMMUNICATION);
        post(new EventCallTransferFailed(9, 1));
        EXPECT_EQ(CallControl::CALL_COMMUNICATION, cc->getStatus(9, 1));
        EXPECT_FALSE(ringing(9));
        TearDown();
        SetUp();
    }
    nvram_unset("4360");
}

} // namespace
