// Call ending on the simulated chip with a tap on the bus: a failed attempt
// by status and channel state (busy, reorder, reminder ring, the loop-current
// disconnect and where it is left out), the far end's hang-up in every
// status, completion, cancellation and failure in a call; and on-hook, one
// case or more per rule of the two channels' statuses.
#include "CallLineFixture.h"

namespace {

using qvtest::CallLineTest;
using Strings = std::vector<std::string>;
using Keys = std::vector<std::pair<const char*, const char*>>;
using namespace qvtest::lineStatus;

// Runs events straight through call control and reads the result from its statuses, the tap, the
// log and the chip. A test with a table calls restart for each row, so a row starts with a new
// call control, signalling control and tap and inherits nothing from the row before.
class CallEndingTest : public CallLineTest {
protected:
    // Fresh call control with the keys in the store; they are removed when
    // the case is over.
    void restart(const Keys& keys)
    {
        // cc is null on the first restart of a test, when the framework has just run SetUp. On a
        // later one the singletons of the case before still exist and must be destroyed first, or
        // start would pick up the old call control with its statuses and flags.
        if (cc) {
            TearDown();
            SetUp();
        }
        // The keys go in before start, which loads the configuration; keys stored later would miss
        // that load. The keys of the case before are taken out here too.
        storeCaseKeys(keys);
        start();
        // This needs the cc that start has just set. It silences every port, since a tone or ring
        // left on the chip would be read as the result of the next case.
        quietChip();
    }
    void TearDown() override
    {
        // The base destroys the call control instance but leaves the pointer as it was. Setting it
        // to null keeps restart from tearing down twice and from using a dead object.
        CallLineTest::TearDown();
        cc = nullptr;
    }
    // The keys are removed here and not in TearDown, because TearDown also runs between the cases
    // of one test. Only the key pointers are kept, so the key names must outlive the fixture, as
    // the string literals in the tables do.
    ~CallEndingTest() override { unsetCaseKeys(); }
    // Plays the tone on the spare port and returns the chip's text for it, so the tests hold no
    // tone parameters of their own. It needs a started device, so call it after restart.
    std::string expectTone(Tone::TONE_ID id) { return id == Tone::ID_NONE ? "none" : reference(id); }
    // The phone off hook with the line past its dial tone: the cases set a
    // channel state (dialled, ringing, in a call) in which the off-hook's
    // dial tone has already ended, so the tone read afterwards is only what
    // the handler under test played.
    void goOffHook(int port)
    {
        post(new EventOffHook(port, 0));
        cc->stopTone(port, CallControl::TONE_BOTH);
    }

};

// ---- a failed attempt -------------------------------------------------------------

TEST_F(CallEndingTest, CallFailedByStatusAndCode)
{
    const Keys loop = {{"892", "1"}}; // loop-current disconnect on (200 ms)
    // The event goes to channel 0 of port 5. c0 and c1 are the statuses before it, after is the
    // status expected on channel 0, and channel 1 must keep c1 in every row.
    struct Case {
        const char* what;
        S c0, c1;
        bool offHook;
        // 486, 404 and 484 are SIP response codes. The rows with -1 and 0 stand for attempts that
        // ended without one, and both expect the reorder tone where a tone is due.
        int code;
        Keys keys;
        S after;
        Tone::TONE_ID tone;
        bool reminder;
        // Judged by the log line, not by the chip. For example, DIALED/IDLE with 486 and the loop
        // keys expects the line, while DIALED/COMM with the same code and keys expects the same
        // busy tone but no line.
        bool disconnect;
    } cases[] = {
        {"idle channel: nothing, no disconnect", IDLE, IDLE, true, 486, loop, IDLE, Tone::ID_NONE, false, false},
        {"486: busy, disconnect", DIALED, IDLE, true, 486, loop, ENDING, Tone::ID_BUSY, false, true},
        {"404: reorder", DIALED, IDLE, true, 404, loop, ENDING, Tone::ID_REORDER, false, true},
        {"no response: reorder", RINGING, IDLE, true, -1, {}, ENDING, Tone::ID_REORDER, false, false},
        {"code 0 (refused): reorder", DIALING, IDLE, true, 0, {}, ENDING, Tone::ID_REORDER, false, false},
        {"484 with early dial: the user still dials, no disconnect", DIALED, IDLE, true, 484,
         {{"892", "1"}, {"29", "1"}}, DIALED, Tone::ID_NONE, false, false},
        {"484 without early dial: reorder", DIALED, IDLE, true, 484, {}, ENDING, Tone::ID_REORDER, false, false},
        {"held while ringing, the other held, on hook: reminder", ONHOLD_WAIT, ONHOLD, false, 486, loop, IDLE,
         Tone::ID_NONE, true, false},
        {"held while ringing, off hook: no reminder", ONHOLD_WAIT, ONHOLD, true, 486, {}, IDLE, Tone::ID_NONE,
         false, false},
        {"held while ringing, reminder disabled", ONHOLD_WAIT, ONHOLD, false, 486, {{"4360", "1"}}, IDLE,
         Tone::ID_NONE, false, false},
        {"ringing beside a held call, on hook: reminder", RINGING, ONHOLD, false, 404, {}, IDLE, Tone::ID_NONE,
         true, false},
        {"ringing beside a held call, off hook: busy", RINGING, ONHOLD, true, 486, loop, ENDING, Tone::ID_BUSY,
         false, false},
        {"a ring transfer fails: the call stays", TRANSFERRED, IDLE, true, 486, {}, COMM, Tone::ID_REORDER, false,
         false},
        {"a transfer fails: the call stays", REMOTE_TRANSFERRED, IDLE, true, 0, {}, COMM, Tone::ID_REORDER, false,
         false},
        {"the other channel in a call: no disconnect", DIALED, COMM, true, 486, loop, ENDING, Tone::ID_BUSY, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart(c.keys);
        if (c.offHook)
            goOffHook(5);
        // Set after the off-hook has been handled, so that the row's statuses replace whatever
        // that handler left.
        setStatuses(5, c.c0, c.c1);
        // The log is marked just before the event, so a line written while the case was being set
        // up cannot satisfy the check below.
        size_t from = qvtest::logSize();
        post(new EventCallFailed(5, 0, c.code));
        EXPECT_EQ(c.after, cc->getStatus(5, 0));
        EXPECT_EQ(c.c1, cc->getStatus(5, 1));
        EXPECT_EQ(expectTone(c.tone), tone(5));
        EXPECT_EQ(c.reminder, ringing(5));
        if (c.reminder) {
            // The cadence is compared as well, because ringing alone would also be true for an
            // ordinary incoming-call ring.
            EXPECT_EQ(referenceCadence(RingCadence::REMINDER), cadence(5));
        }
        // Compared in both directions: a row with false fails if the line does appear.
        EXPECT_EQ(c.disconnect, qvtest::logged(from, "ATACtrl Loop current disconnect on port 5", "INFO"));
    }
}

// The permission belongs to the port, not to a channel. It is set once and must survive the first
// event, so that its loss after the second can only come from the DIALED status.
TEST_F(CallEndingTest, CallFailedClearsTheConferencePermission)
{
    restart({{"4830", "1"}});
    cc->setCanConference(5, true);
    setStatuses(5, IDLE, IDLE);
    post(new EventCallFailed(5, 0, 404));
    EXPECT_TRUE(cc->getCanConference(5)) << "an idle channel leaves it";
    cc->setStatus(5, 0, DIALED);
    post(new EventCallFailed(5, 0, 404));
    EXPECT_FALSE(cc->getCanConference(5));
}

// ---- the far end hangs up -------------------------------------------------------

TEST_F(CallEndingTest, RemoteDisconnect)
{
    // The far end hangs up channel 0 of port 7. Here after holds both statuses as "channel
    // 0/channel 1", read once the events that the handler itself posts have been dispatched too.
    struct Case {
        const char* what;
        S c0, c1;
        bool offHook;
        bool ringFirst; // a reminder ring runs
        Keys keys;
        // Only names starting with CALL_ or XFER are compared, in order, so the
        // SIG_REMOTE_DISCONNECT that starts the case is never listed.
        Strings events;
        std::string after;
        Tone::TONE_ID tone;
        // False only in the first row, where the user hears busy and has to hang up before
        // dialling again.
        bool mayDial;
        bool ringing;
    } cases[] = {
        {"in a call: busy until on-hook", COMM, IDLE, true, false, {}, {"CALL_COMPLETED 7:0"},
         "CALL_IDLE/CALL_IDLE", Tone::ID_BUSY, false, false},
        {"three-way call: no busy tone", COMM, COMM, true, false, {}, {"CALL_COMPLETED 7:0"},
         "CALL_IDLE/CALL_COMMUNICATION", Tone::ID_NONE, true, false},
        {"held, the other held while ringing: both end", ONHOLD, ONHOLD_WAIT, false, true, {},
         {"CALL_COMPLETED 7:0", "CALL_CANCELLED 7:1"}, "CALL_IDLE/CALL_IDLE", Tone::ID_NONE, true, false},
        {"held, off hook: the ring is left alone", ONHOLD, IDLE, true, true, {}, {"CALL_COMPLETED 7:0"},
         "CALL_IDLE/CALL_IDLE", Tone::ID_NONE, true, true},
        {"being transferred, a held other, on hook: reminder", REMOTE_TRANSFERRED, ONHOLD, false, false, {},
         {"CALL_COMPLETED 7:0"}, "CALL_IDLE/CALL_ONHOLD", Tone::ID_NONE, true, true},
        {"being transferred, off hook: no reminder", REMOTE_TRANSFERRED, ONHOLD, true, false, {},
         {"CALL_COMPLETED 7:0"}, "CALL_IDLE/CALL_ONHOLD", Tone::ID_NONE, true, false},
        {"ring-transferred, ring transfer on", TRANSFERRED, IDLE, true, false, {{"4820", "1"}},
         {"CALL_COMPLETED 7:0"}, "CALL_IDLE/CALL_IDLE", Tone::ID_NONE, true, false},
        {"ring-transferred, ring transfer off: the transfer ends it", TRANSFERRED, IDLE, true, false, {},
         {"XFER_ORIG_CALL_COMPLETED 7:0"}, "CALL_TRANSFERRED/CALL_IDLE", Tone::ID_NONE, true, false},
        {"ringing: nothing", RINGING, IDLE, true, false, {}, {}, "CALL_RINGING/CALL_IDLE", Tone::ID_NONE, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart(c.keys);
        if (c.offHook)
            goOffHook(7);
        setStatuses(7, c.c0, c.c1);
        // Started after the statuses are in place. The two rows using it differ in the result: on
        // hook with ONHOLD/ONHOLD_WAIT the ring must stop, off hook with ONHOLD/IDLE it must go
        // on.
        if (c.ringFirst)
            cc->startRing(7, RingCadence::REMINDER);
        // Drops what the off-hook put on the bus, leaving only the consequences of the hang-up to
        // compare.
        tap->seen.clear();
        post(new EventSigRemoteDisconnect(7, 0));
        EXPECT_EQ(c.events, tap->calls());
        EXPECT_EQ(c.after, statuses(7));
        EXPECT_EQ(expectTone(c.tone), tone(7));
        EXPECT_EQ(c.mayDial, cc->getCanDialOut(7));
        EXPECT_EQ(c.ringing, ringing(7));
    }
}

// ---- completion, cancellation, failure in a call -----------------------------------

TEST_F(CallEndingTest, CallCompleted)
{
    // Message waiting by lamp; the three-way star code on.
    restart({{"4380", "1"}, {"4371", "2"}, {"4830", "1"}});
    // Taken from the spare port before the case begins, to compare with the tone on port 2 later.
    std::string busy = reference(Tone::ID_BUSY);
    cc->setNewVMCount(2, 2);
    cc->setCanConference(2, true);
    post(new EventOffHook(2, 0));
    // Channel 1 is the one that completes here, channel 0 in the steps below, so both are covered.
    cc->setStatus(2, 1, HANGUP);
    // A value other than SRTP_STATUS_NONE is needed first, or the check that completion resets it
    // would pass without any reset.
    cc->setSrtpStatusAndKey(2, 1, SDPMedia::SRTP_STATUS_AES_80, nullptr);
    cc->playTone(2, Tone::ID_BUSY, CallControl::TONE_LOCAL);
    post(new EventCallCompleted(2, 1));
    EXPECT_EQ("CALL_IDLE/CALL_IDLE", statuses(2));
    EXPECT_EQ(SDPMedia::SRTP_STATUS_NONE, cc->getSrtpStatus(2, 1));
    EXPECT_EQ(busy, tone(2)) << "off hook: the tone stays";
    EXPECT_EQ("Off Hook", hookKey(2));
    EXPECT_NE(std::string::npos, show(2).find("lamp=off")) << "off hook: the lamp is left";
    EXPECT_FALSE(cc->getCanConference(2));

    // On hook: tone off, "On Hook", the lamp shows the waiting messages.
    post(new EventOnHook(2, 0));
    // The status and the tone are set after the on-hook, because hanging up in ENDING already
    // returns the channel to idle (rule N below). Set earlier, they would not show what the
    // completion does.
    cc->setStatus(2, 0, ENDING);
    cc->playTone(2, Tone::ID_BUSY, CallControl::TONE_LOCAL);
    post(new EventCallCompleted(2, 0));
    EXPECT_EQ("none", tone(2));
    EXPECT_EQ("On Hook", hookKey(2));
    EXPECT_NE(std::string::npos, show(2).find("lamp=on")) << show(2);

    // The other channel busy: the key is left.
    nvram_set(":4903", "In Use");
    // The key ":4903" is the hook state of port 2, as hookKey numbers ports from 01. "On Hook" was
    // written there a step ago, so "In Use" is put in to make another write visible.
    setStatuses(2, HANGUP, COMM);
    post(new EventCallCompleted(2, 0));
    EXPECT_EQ("In Use", hookKey(2));
}

// Cancellation and timeout must leave the same result. The first part has a call on the other
// channel, the second has the other channel idle, and that decides whether the ringer and the hook
// key are touched.
TEST_F(CallEndingTest, CallCancelledAndTimedOut)
{
    restart({});
    // A waiting call cancelled: the call-waiting tone ends; the ringer and
    // the key are left.
    post(new EventOffHook(3, 0));
    // Channel 0 is talking and channel 1 waits. The event names channel 1, so the call on channel
    // 0 must keep its status.
    setStatuses(3, COMM, RINGING);
    nvram_set(":4904", "In Use");
    cc->playTone(3, Tone::ID_CALL_WAITING, CallControl::TONE_LOCAL);
    // A ring and a tone run at the same time, which shows that the handler ends the tone without
    // stopping the ringer.
    cc->startRing(3, RingCadence::REMINDER);
    post(new EventCallCancelled(3, 1));
    EXPECT_EQ("CALL_COMMUNICATION/CALL_IDLE", statuses(3));
    EXPECT_EQ("none", tone(3));
    EXPECT_TRUE(ringing(3));
    EXPECT_EQ("In Use", hookKey(3));

    // A ringing call rings out (or is cancelled) with the other idle.
    for (bool timeout : {false, true}) {
        SCOPED_TRACE(timeout ? "CALL_TIMEOUT" : "CALL_CANCELLED");
        // There is no restart between the two passes, so statuses, ring and key are all set again.
        // Without that the second pass would find the idle line and the "On Hook" text of the
        // first and prove nothing.
        setStatuses(3, IDLE, RINGING);
        cc->startRing(3, RingCadence::DEFAULT);
        nvram_set(":4904", "Ring");
        if (timeout)
            post(new EventCallTimeout(3, 1));
        else
            post(new EventCallCancelled(3, 1));
        EXPECT_EQ("CALL_IDLE/CALL_IDLE", statuses(3));
        EXPECT_FALSE(ringing(3));
        EXPECT_EQ("On Hook", hookKey(3));
    }
}

// A failure during a call gives the reorder tone when the failed channel is ringing, held or hung
// up and the other is idle. There is no tone when the failed channel is itself in communication or
// idle, or when the other one is in a call.
TEST_F(CallEndingTest, CallFailedInCommunication)
{
    restart({});
    struct Case {
        S c0, c1;
        bool reorder;
    } cases[] = {
        {RINGING, IDLE, true}, {ONHOLD, IDLE, true}, {HANGUP, IDLE, true}, {COMM, IDLE, false},
        {IDLE, IDLE, false},   {ONHOLD, COMM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(CallControl::getCallStatus(c.c0)) + "/" + CallControl::getCallStatus(c.c1));
        // The rows share one call control, so the tone of the row before must be ended. The
        // COMM/IDLE row, which expects silence, comes right after three rows that leave the
        // reorder tone on.
        cc->stopTone(4, CallControl::TONE_BOTH);
        setStatuses(4, c.c0, c.c1);
        post(new EventCallFailedInComm(4, 0));
        EXPECT_EQ(expectTone(c.reorder ? Tone::ID_REORDER : Tone::ID_NONE), tone(4));
        EXPECT_EQ(c.c0, cc->getStatus(4, 0)) << "the status is left to signalling control";
    }
}

// ---- on-hook ------------------------------------------------------------------------

// One row per rule (and the branches that matter): the statuses of both
// channels and who placed their calls before the phone of port 6 hangs up on
// channel c; after it, both statuses once every posted event has been
// handled, the call events on the bus, what signalling control was asked,
// and whether the reminder ring runs.
TEST_F(CallEndingTest, OnHookRules)
{
    // The letter in a row's name is its rule. In those names c is the channel the on-hook event
    // carries and o is the other one, so with c = 1 the status of c is s1.
    struct Case {
        const char* rule;
        int c;
        S s0, s1;
        // Tells placed calls from answered ones, which changes the outcome. COMM/ONHOLD on channel
        // 0 is held and transferred when that call was placed, but is completed, with a reminder
        // ring for the held one, when it was answered.
        bool caller0, caller1;
        bool canConference;
        Keys keys;
        std::string after;
        // What went over the bus, in order. In the rows of rule B a CALL_HOLD appears here with
        // nothing in asked, so the event and the direct request are separate things and both are
        // checked.
        Strings events;
        // The direct calls into signalling control. Only the attended transfers of rule A make
        // one, a hold of the talking channel before its transfer.
        Strings asked;
        bool reminder;
    } cases[] = {
        {"A: placed call on c, held other: held and transferred attended", 0, COMM, ONHOLD, true, false, false, {},
         "CALL_ONHOLD/CALL_ONHOLD", {"CALL_HOLD 6:0", "CALL_TRANSFER 6:0 to 2001 attended"}, {"hold 6:0"}, false},
        {"A: held c, placed call on o, three-way star code", 0, ONHOLD, COMM, false, true, false, {{"4830", "1"}},
         "CALL_ONHOLD/CALL_ONHOLD", {"CALL_HOLD 6:1", "CALL_TRANSFER 6:1 to 2002 attended"}, {"hold 6:1"}, false},
        {"A: held c, placed call on o, may conference", 0, ONHOLD, COMM, false, true, true, {},
         "CALL_ONHOLD/CALL_ONHOLD", {"CALL_HOLD 6:1", "CALL_TRANSFER 6:1 to 2002 attended"}, {"hold 6:1"}, false},
        {"A: answered call on c, held other: ends, reminder", 0, COMM, ONHOLD, false, false, false, {},
         "CALL_IDLE/CALL_ONHOLD", {"CALL_COMPLETED 6:0"}, {}, true},
        {"A: reminder ring disabled", 0, COMM, ONHOLD, false, false, false, {{"4360", "1"}},
         "CALL_IDLE/CALL_ONHOLD", {"CALL_COMPLETED 6:0"}, {}, false},
        {"B: ring transfer: cancelled and transferred unattended", 0, RINGING, ONHOLD, true, false, false,
         {{"4820", "1"}}, "CALL_IDLE/CALL_ONHOLD",
         {"CALL_HOLD 6:0", "CALL_CANCELLED 6:0", "CALL_TRANSFER 6:0 to 2001 unattended"}, {}, false},
        {"B: semi-attended: held while it rings", 1, ONHOLD, RINGING, false, true, false, {{"4830", "1"}},
         "CALL_ONHOLD/CALL_ONHOLD_WAIT", {"CALL_HOLD 6:1"}, {}, false},
        {"B: the ringing call is incoming: nothing", 0, RINGING, ONHOLD, false, false, false, {},
         "CALL_RINGING/CALL_ONHOLD", {}, {}, false},
        {"C: conference ends both", 0, COMM, COMM, true, false, true, {{"4830", "1"}}, "CALL_IDLE/CALL_IDLE",
         {"CALL_COMPLETED 6:0", "CALL_COMPLETED 6:1"}, {}, false},
        {"C: transfer on hang-up", 1, COMM, COMM, true, false, false, {{"4560", "1"}}, "CALL_ONHOLD/CALL_ONHOLD",
         {"CALL_TRANSFER 6:0 to 2001 attended"}, {}, false},
        {"D: the only call ends", 0, COMM, IDLE, true, false, false, {}, "CALL_IDLE/CALL_IDLE",
         {"CALL_COMPLETED 6:0"}, {}, false},
        {"D: a waiting call rings with the reminder", 0, COMM, RINGING, false, false, false, {},
         "CALL_IDLE/CALL_RINGING", {"CALL_COMPLETED 6:0"}, {}, true},
        {"E: the call on o ends; the waiting c rings", 0, RINGING, COMM, false, false, false, {},
         "CALL_RINGING/CALL_IDLE", {"CALL_COMPLETED 6:1"}, {}, true},
        {"E: held c, answered o, no conference: o ends", 0, ONHOLD, COMM, false, true, false, {},
         "CALL_ONHOLD/CALL_IDLE", {"CALL_COMPLETED 6:1"}, {}, true},
        {"F: being transferred; a dialling o stops", 0, REMOTE_TRANSFERRED, DIALING, false, false, false, {},
         "CALL_REMOTE_TRANSFERRED/CALL_IDLE", {}, {}, false},
        {"G: o being transferred; a dialling c stops", 0, DIALING, REMOTE_TRANSFERRED, false, false, false, {},
         "CALL_IDLE/CALL_REMOTE_TRANSFERRED", {}, {}, false},
        {"H: dialled beside a held call: cancelled, reminder", 0, DIALED, ONHOLD, true, false, false, {},
         "CALL_IDLE/CALL_ONHOLD", {"CALL_CANCELLED 6:0"}, {}, true},
        {"H: the far end rings: cancelled", 0, RINGING, IDLE, true, false, false, {}, "CALL_IDLE/CALL_IDLE",
         {"CALL_CANCELLED 6:0"}, {}, false},
        {"I: a ring transfer placed on o: cancelled", 0, IDLE, TRANSFERRED, false, true, false, {},
         "CALL_IDLE/CALL_IDLE", {"CALL_CANCELLED 6:1"}, {}, false},
        {"J: an incoming call rings on c", 0, RINGING, IDLE, false, false, false, {}, "CALL_RINGING/CALL_IDLE", {},
         {}, true},
        {"J: an incoming call waits on o", 0, IDLE, RINGING, false, false, false, {}, "CALL_IDLE/CALL_RINGING", {},
         {}, true},
        {"K: held c, dialling o: cancelled, reminder", 0, ONHOLD, DIALING, false, false, false, {},
         "CALL_ONHOLD/CALL_IDLE", {"CALL_CANCELLED 6:1"}, {}, true},
        {"K: held c, ending o: idle, reminder", 0, ONHOLD, ENDING, false, false, false, {}, "CALL_ONHOLD/CALL_IDLE",
         {}, {}, true},
        {"K: held c, o held while ringing: no reminder", 0, ONHOLD, ONHOLD_WAIT, false, true, false, {},
         "CALL_ONHOLD/CALL_ONHOLD_WAIT", {}, {}, false},
        {"L: dialling c beside a held o: cancelled, reminder", 1, ONHOLD, DIALING, false, false, false, {},
         "CALL_ONHOLD/CALL_IDLE", {"CALL_CANCELLED 6:1"}, {}, true},
        {"M: ring transfer answered here: nothing", 0, TRANSFERRED, IDLE, false, false, false, {},
         "CALL_TRANSFERRED/CALL_IDLE", {}, {}, false},
        {"N: dialling: cancelled, both idle", 0, DIALING, IDLE, false, false, false, {}, "CALL_IDLE/CALL_IDLE",
         {"CALL_CANCELLED 6:0"}, {}, false},
        {"N: after the far end hung up", 1, IDLE, ENDING, false, false, false, {}, "CALL_IDLE/CALL_IDLE", {}, {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        restart(c.keys);
        std::string reminderCadence = referenceCadence(RingCadence::REMINDER);
        // The dial tone is not stopped here as goOffHook does, since this table reads no tones.
        post(new EventOffHook(6, 0));
        setStatuses(6, c.s0, c.s1);
        cc->setIsCaller(6, 0, c.caller0);
        cc->setIsCaller(6, 1, c.caller1);
        // The numbers differ so that the transfer event shows whose number was used: a transfer on
        // channel 1 must read "CALL_TRANSFER 6:1 to 2002 attended", and one on channel 0 must name
        // 2001.
        ATACallControlInspector::setNumber(cc, 6, 0, "2001");
        ATACallControlInspector::setNumber(cc, 6, 1, "2002");
        cc->setCanConference(6, c.canConference);
        // Cleared so that the check at the end proves that the on-hook gives the permission to
        // dial back.
        cc->setCanDialOutFlag(6, false);
        tap->seen.clear();
        // Posted directly and not through phone(), which cannot choose the channel and has to wait
        // out the flash window.
        post(new EventOnHook(6, c.c));
        EXPECT_EQ(c.after, statuses(6));
        EXPECT_EQ(c.events, tap->calls());
        EXPECT_EQ(c.asked, sig->asked());
        // The count rises when another thread cannot get the status lock during a request. That
        // thread waits up to 10 s, so a broken case is also a slow one.
        EXPECT_EQ(0, sig->underStatusLock) << "signalling control called under the status lock";
        EXPECT_EQ(c.reminder, ringing(6));
        if (c.reminder) {
            EXPECT_EQ(reminderCadence, cadence(6));
        }
        EXPECT_TRUE(cc->getCanDialOut(6));
        EXPECT_FALSE(cc->isPhoneOffHook(6));
    }
}

// The side effects the table leaves out: the tones, the conference
// permission, the log lines of rule B, a ring that was running.
TEST_F(CallEndingTest, OnHookTonesRingsAndPermissions)
{
    // The star code key holds for the first two parts only; the restart in the loop below takes it
    // out again.
    restart({{"4830", "1"}});
    // D with a waiting call: the call-waiting tone stops.
    post(new EventOffHook(6, 0));
    setStatuses(6, COMM, RINGING);
    cc->setCanConference(6, true);
    // Played after the off-hook and the statuses, so the silence checked below is the work of the
    // on-hook.
    cc->playTone(6, Tone::ID_CALL_WAITING, CallControl::TONE_LOCAL);
    post(new EventOnHook(6, 0));
    EXPECT_EQ("none", tone(6));
    EXPECT_FALSE(cc->getCanConference(6)) << "the star code is on";

    // N: a running ring stops; the permission goes.
    cc->setCanConference(6, true);
    // The permission was taken away by the on-hook above and has been given again, so its loss is
    // tested anew with both channels idle.
    setStatuses(6, IDLE, IDLE);
    cc->startRing(6, RingCadence::DEFAULT);
    post(new EventOnHook(6, 0));
    EXPECT_FALSE(ringing(6));
    EXPECT_FALSE(cc->getCanConference(6));

    // B's log lines.
    for (bool ringTransfer : {true, false}) {
        // Each restart also moves the start of the log that logged() searches, so a pass sees only
        // its own lines. The status check after the loop therefore reads the log of the last pass.
        restart({{"4820", ringTransfer ? "1" : "0"}});
        setStatuses(6, RINGING, ONHOLD);
        // The ringing call must be a placed one: an incoming call in the same statuses is left
        // alone, as the table's last row of rule B shows.
        cc->setIsCaller(6, 0, true);
        post(new EventOnHook(6, 0));
        // Both texts are checked in each pass, so exactly one of the two branches must have
        // logged. The match is on the literal text, including the two spaces before
        // "Semi-Attended".
        EXPECT_EQ(ringTransfer, logged("ATACtrl::processPhoneOnHook on port 6:0, Enabled Ring-Transfer...", "INFO"));
        EXPECT_EQ(!ringTransfer, logged("ATACtrl::processPhoneOnHook on port 6:0,  Semi-Attended Transfer", "INFO"));
    }
    // The statuses are logged first.
    EXPECT_TRUE(logged("ATACtrl::processPhoneOnHook on port 6:0, status = CALL_RINGING/CALL_ONHOLD", "INFO"));
}

} // namespace
