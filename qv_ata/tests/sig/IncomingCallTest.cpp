// Incoming call offers against sipp as the caller on 127.0.0.2: the 180
// and what the ring event carries, every refusal and forward with its
// Warning and Diversion, the session-interval check, reliable ringing, the
// caller's CANCEL, the call-dialog limit, and the ring timers: 408 and the
// no-answer forward after the ring time, and the hunt over a hunting group.
// Call control is the recording stand-in of IncomingFixture.h; time is
// moved for the ring timers.
#include "IncomingFixture.h"

#include "ClockWait.h"
#include "RingTimer.h"
#include "SessionTimerInfo.h"
#include "Timer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

using namespace sigtest;

namespace {

class IncomingCall : public IncomingFixture {};
class RingTimers : public IncomingFixture {};
class HuntingGroups : public IncomingFixture {};

// A timer that only says whether it was cancelled (a ring already armed
// on a line by an earlier offer).
class Marker : public Timer {
public:
    Marker() : Timer(0, 1, static_cast<long>(qv_time()) + 1000000) {}
    void action() override {}
};

TEST_F(IncomingCall, RingsTheIdlePortWithTheCallerThenTheCallerCancels)
{
    start();
    qvtest::SippPeer sipp;
    Invite invite;
    ASSERT_TRUE(caller(sipp, "ring", ringThenCancel(invite, 2000))) << sipp.error;

    ASSERT_TRUE(tap.waitFor(Event::SIG_LOCAL_RING));
    std::vector<Seen> rings = tap.of(Event::SIG_LOCAL_RING);
    ASSERT_EQ(1u, rings.size());
    EXPECT_EQ(0, rings[0].port);
    EXPECT_EQ(0, rings[0].channel);
    EXPECT_EQ("Alice", rings[0].name);
    EXPECT_EQ("2000", rings[0].number);
    EXPECT_FALSE(rings[0].callWaiting);
    EXPECT_EQ(RINGING, lines.getStatus(0, 0));
    EXPECT_TRUE(control->hasRingTimer(0, 0));

    std::vector<std::string> got = finished(sipp);
    EXPECT_EQ((std::vector<int>{100, 180, 200, 487}), statuses(got));
    std::string ringing = response(got, 180);
    EXPECT_EQ("talk, hold", header(ringing, "Allow-Events"));
    EXPECT_EQ("", header(ringing, "Require")) << "a plain 180";
    EXPECT_NE("", header(ringing, "Contact"));

    tap.settle();
    std::vector<Seen> cancelled = tap.of(Event::CALL_CANCELLED);
    ASSERT_EQ(1u, cancelled.size());
    EXPECT_EQ(0, cancelled[0].port);
    EXPECT_EQ(0, cancelled[0].channel);
    EXPECT_FALSE(control->hasRingTimer(0, 0)) << "the cancel ended the ring timer";
    advance(60);
    EXPECT_EQ(0u, tap.count(Event::CALL_TIMEOUT)) << "a cancelled ring timer never acts";
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{{0, "2000"}}), lines.read(lines.received));
}

// Every way an offer is refused or forwarded before it rings, with the
// store's keys at start and the lines as the case sets them.
TEST_F(IncomingCall, RefusalsAndForwards)
{
    Invite plain;
    Invite anonymous;
    anonymous.from = "\"Anonymous\" <sip:anonymous@anonymous.invalid>";
    Invite upper;
    upper.from = "<sip:ANONYMOUS@[local_ip]:[local_port]>";
    Invite hostOnly;
    hostOnly.from = "<sip:[local_ip]:[local_port]>";
    Invite privacy;
    privacy.extra = "Privacy: id\n";
    Invite wrongUser;
    wrongUser.requestUser = "1002";
    Invite noUser;
    noUser.requestUser = "";

    struct Row {
        char const* name;
        std::map<std::string, std::string> keys;
        Invite invite;
        int s0, s1;            // line statuses
        bool callWaitingOff;
        int code;              // final answer; 0: it rings
        char const* warning;   // "" none
        char const* contact;   // 302: what the Contact holds
        char const* reason;    // 302: the Diversion's reason
        int splash;            // splash rings
    } const rows[] = {
        {"do-not-disturb", {{"dnd_0", "1"}}, plain, 0, 0, false, 486, "399 QV \"Do-not-disturb is on\"", "", "", 1},
        {"do-not-disturb, provider 119", {{"dnd_0", "1"}, {"198", "119"}}, plain, 0, 0, false, 486,
         "399 QV \"Do-not-disturb is on\"", "", "", 0},
        {"anonymous From", {{"129", "1"}}, anonymous, 0, 0, false, 433, "399 QV \"Anonymous call not allowed\"", "",
         "", 0},
        {"From user ANONYMOUS", {{"129", "1"}}, upper, 0, 0, false, 433, "399 QV \"Anonymous call not allowed\"", "",
         "", 0},
        {"From without user", {{"129", "1"}}, hostOnly, 0, 0, false, 433, "399 QV \"Anonymous call not allowed\"",
         "", "", 0},
        {"From without user, rejection off", {}, hostOnly, 0, 0, false, 0, "", "", "", 0},
        {"Privacy: id", {{"129", "1"}}, privacy, 0, 0, false, 433, "399 QV \"Anonymous call not allowed\"", "", "",
         0},
        {"anonymous with the rejection off", {}, anonymous, 0, 0, false, 0, "", "", "", 0},
        {"Request-URI user not ours", {{"258", "1"}}, wrongUser, 0, 0, false, 404, "", "", "", 0},
        {"Request-URI without user", {{"258", "1"}}, noUser, 0, 0, false, 404, "", "", "", 0},
        {"Request-URI user ours", {{"258", "1"}}, plain, 0, 0, false, 0, "", "", "", 0},
        {"no user checked by default", {}, noUser, 0, 0, false, 0, "", "", "", 0},
        {"a call in progress, call waiting off", {}, plain, 0, COMMUNICATION, true, 486,
         "399 QV \"All channels are in use\"", "", "", 0},
        {"both lines taken", {}, plain, COMMUNICATION, RINGING, false, 486, "399 QV \"All channels are in use\"", "",
         "", 0},
        {"unconditional forward", {{"forward_0", "2000"}}, plain, 0, 0, false, 302, "", "sip:2000@127.0.0.9",
         "unconditional", 0},
        {"unconditional forward with a prefix", {{"forward_0", "2000"}, {"66", "9"}}, plain, 0, 0, false, 302, "",
         "sip:92000@127.0.0.9", "unconditional", 0},
        {"busy forward, port idle", {{"busyForward_0", "3000"}}, plain, 0, 0, false, 0, "", "", "", 0},
        {"busy forward, port busy", {{"busyForward_0", "3000"}}, plain, COMMUNICATION, 0, false, 302, "",
         "sip:3000@127.0.0.9", "busy", 0},
        // Line 0 rings an earlier offer on an on-hook phone: the port is
        // not busy, line 1 is no call waiting: refused.
        {"busy forward, line 0 ringing", {{"busyForward_0", "3000"}}, plain, RINGING, 0, false, 486,
         "399 QV \"All channels are in use\"", "", "", 0},
        // Both lines taken (line 1 rings a waiting call): forwarded without
        // touching the ringing line.
        {"unconditional forward, both lines taken", {{"forward_0", "2000"}}, plain, COMMUNICATION, RINGING, false,
         302, "", "sip:2000@127.0.0.9", "unconditional", 0},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        start(r.keys);
        lines.set(0, 0, r.s0);
        lines.set(0, 1, r.s1);
        control->setCallWaitingOff(0, r.callWaitingOff);
        auto* earlier = new Marker();
        bool line1Rings = r.s1 == RINGING;
        if (line1Rings) {
            control->setRingTimer(0, 1, earlier);
            TimerQueue::add(earlier);
        } else {
            delete earlier;
            earlier = nullptr;
        }
        size_t splashBefore = lines.read(lines.splashRings).size();
        size_t receivedBefore = lines.read(lines.received).size();
        tap.clear();

        qvtest::SippPeer sipp;
        std::string steps = r.code == 0 ? ringThenCancel(r.invite, 0) : finalAnswer(r.invite, r.code, false);
        ASSERT_TRUE(caller(sipp, "refusal", steps)) << sipp.error;
        std::vector<std::string> got = finished(sipp);
        tap.settle();

        if (r.code == 0) {
            EXPECT_EQ(1u, tap.count(Event::SIG_LOCAL_RING));
            EXPECT_EQ((std::vector<int>{100, 180, 200, 487}), statuses(got));
            continue;
        }
        EXPECT_EQ((std::vector<int>{100, r.code}), statuses(got));
        std::string answer = response(got, r.code);
        EXPECT_EQ(r.warning, header(answer, "Warning"));
        if (r.code == 433) {
            EXPECT_EQ(0u, answer.find("SIP/2.0 433 Anonymity Disallowed\r\n"));
        }
        if (r.code == 302) {
            EXPECT_NE(std::string::npos, header(answer, "Contact").find(r.contact)) << answer;
            std::string diversion = header(answer, "Diversion");
            std::string reason = std::string(";reason=") + r.reason;
            EXPECT_EQ(diversion.size() - reason.size(), diversion.rfind(reason)) << diversion;
        }
        EXPECT_EQ(0u, tap.count(Event::SIG_LOCAL_RING)) << "the port does not ring";
        EXPECT_FALSE(control->hasRingTimer(0, 0));
        EXPECT_EQ(line1Rings, control->hasRingTimer(0, 1)) << "an earlier offer keeps its ring timer";
        if (earlier != nullptr) {
            EXPECT_FALSE(earlier->getCancelled());
        }
        EXPECT_EQ(static_cast<size_t>(r.splash), lines.read(lines.splashRings).size() - splashBefore);
        std::vector<std::pair<int, std::string>> rec = lines.read(lines.received);
        ASSERT_EQ(receivedBefore + 1, rec.size()) << "a refused caller is still listed";
        EXPECT_EQ(0, rec.back().first);
        if (line1Rings)
            control->cancelRingTimer(0, 1);
    }
}

// Only our own proxy may ring the phones when the account says so: an
// INVITE from anyone else gets no answer at all and rings nothing.
TEST_F(IncomingCall, SipOnlyFromTheProxyIgnoresStrangers)
{
    start({{"243", "1"}});
    qvtest::SippPeer sipp;
    Invite invite;
    std::string steps = "  <send><![CDATA[\nINVITE " + uri(invite) +
                        " SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" +
                        fromLine(invite) + "To: <" + uri(invite) +
                        ">\nCall-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:2000@[local_ip]:[local_port]>\n"
                        "Max-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
                        "  <pause milliseconds=\"1000\"/>\n";
    ASSERT_TRUE(caller(sipp, "stranger", steps)) << sipp.error;
    std::vector<std::string> got = finished(sipp);
    tap.settle();
    EXPECT_TRUE(got.empty()) << got.front();
    EXPECT_EQ(0u, tap.count(Event::SIG_LOCAL_RING));
    EXPECT_TRUE(lines.read(lines.received).empty());
}

// A Session-Expires below the account's minimum (90 s) is refused with
// 422 and the minimum; a Min-SE below it alone is raised, and the call
// rings.
TEST_F(IncomingCall, SessionIntervalBelowTheMinimum)
{
    struct Row {
        char const* name;
        char const* headers;
        int code;       // 0: rings
        int recordMinSe;
    } const rows[] = {
        {"Session-Expires 60, Min-SE 60", "Session-Expires: 60\nMin-SE: 60\nSupported: timer\n", 422, 0},
        {"Session-Expires 60, no Min-SE", "Session-Expires: 60\nSupported: timer\n", 422, 0},
        {"Session-Expires 120, Min-SE 60", "Session-Expires: 120\nMin-SE: 60\nSupported: timer\n", 0, 90},
        {"Session-Expires 1800", "Session-Expires: 1800\nSupported: timer\n", 0, 1800},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        start();
        tap.clear();
        Invite invite;
        invite.extra = r.headers;
        qvtest::SippPeer sipp;
        ASSERT_TRUE(caller(sipp, "interval",
                           r.code != 0 ? finalAnswer(invite, r.code, false) : ringThenCancel(invite, 1500)))
            << sipp.error;
        if (r.code == 0) {
            ASSERT_TRUE(tap.waitFor(Event::SIG_LOCAL_RING));
            SIPStack* stack = control->getSipStack(0);
            stack->lock();
            SIPDialog* d = stack->findCallDialogByPortAndChannel(0, 0);
            ASSERT_NE(nullptr, d);
            ASSERT_NE(nullptr, d->getSessionTimer());
            EXPECT_EQ(r.recordMinSe, d->getSessionTimer()->minSe);
            stack->unlock();
        }
        std::vector<std::string> got = finished(sipp);
        tap.settle();
        if (r.code == 0)
            continue;
        EXPECT_EQ((std::vector<int>{100, 422}), statuses(got));
        std::string answer = response(got, 422);
        EXPECT_EQ("90", header(answer, "Min-SE"));
        EXPECT_EQ(0u, header(answer, "Session-Expires").find("90")) << answer;
        EXPECT_FALSE(control->hasRingTimer(0, 0));
        EXPECT_EQ(0u, tap.count(Event::SIG_LOCAL_RING));
    }
}

// With 100rel on, an INVITE with SDP that supports 100rel gets a reliable
// 180 (Require 100rel, RSeq 100); without SDP, without the option, or with
// 100rel off, a plain one.
TEST_F(IncomingCall, ReliableRinging)
{
    struct Row {
        char const* name;
        bool enabled;
        bool sdp;
        char const* supported;
        bool reliable;
    } const rows[] = {
        {"SDP and Supported 100rel", true, true, "Supported: 100rel, timer\n", true},
        {"compact k", true, true, "k: 100rel\n", true},
        {"no SDP", true, false, "Supported: 100rel\n", false},
        {"not supported", true, true, "Supported: timer\n", false},
        {"100rel off", false, true, "Supported: 100rel\n", false},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        start(r.enabled ? std::map<std::string, std::string>{{"272", "1"}} : std::map<std::string, std::string>{});
        Invite invite;
        invite.sdp = r.sdp;
        invite.extra = r.supported;
        qvtest::SippPeer sipp;
        ASSERT_TRUE(caller(sipp, "prack", ringThenCancel(invite, 0))) << sipp.error;
        std::vector<std::string> got = finished(sipp);
        std::string ringing = response(got, 180);
        ASSERT_NE("", ringing);
        EXPECT_EQ(r.reliable ? "100rel" : "", header(ringing, "Require"));
        EXPECT_EQ(r.reliable ? "100" : "", header(ringing, "RSeq"));
        EXPECT_EQ("talk, hold", header(ringing, "Allow-Events"));
    }
}

// What the ring event carries for call control's choice of cadence and
// tone: the first Alert-Info's URI and info parameter, the caller, and the
// call-waiting flag when the port already talks.
TEST_F(IncomingCall, AlertInfoAndCallWaitingTravelWithTheRing)
{
    struct Row {
        char const* name;
        char const* alertInfo;
        int s0;
        char const* uriPart;  // "" for none
        char const* param;  // NONE for none
        int channel;
        bool callWaiting;
    } const rows[] = {
        {"Bellcore-dr3", "Alert-Info: <http://x/Bellcore-dr3>\n", 0, "http://x/Bellcore-dr3", qvtest::NONE, 0, false},
        {"info=ring10", "Alert-Info: <http://x>;info=ring10\n", 0, "http://x", "ring10", 0, false},
        {"none", "", 0, "", qvtest::NONE, 0, false},
        {"waiting, Bellcore-dr2", "Alert-Info: <http://x/Bellcore-dr2>\n", COMMUNICATION, "Bellcore-dr2", qvtest::NONE,
         1, true},
        {"waiting, Bellcore-dr5", "Alert-Info: <http://x/Bellcore-dr5>\n", COMMUNICATION, "Bellcore-dr5", qvtest::NONE,
         1, true},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        start();
        tap.clear();
        lines.set(0, 0, r.s0);
        lines.set(0, 1, 0);
        Invite invite;
        invite.extra = r.alertInfo;
        qvtest::SippPeer sipp;
        ASSERT_TRUE(caller(sipp, "alert", ringThenCancel(invite, 0))) << sipp.error;
        finished(sipp);
        tap.settle();
        std::vector<Seen> rings = tap.of(Event::SIG_LOCAL_RING);
        ASSERT_EQ(1u, rings.size());
        if (r.uriPart[0] == '\0') {
            EXPECT_EQ(qvtest::NONE, rings[0].alertInfoUri);
        } else {
            EXPECT_NE(std::string::npos, rings[0].alertInfoUri.find(r.uriPart)) << rings[0].alertInfoUri;
        }
        EXPECT_EQ(r.param, rings[0].alertInfoParam);
        EXPECT_EQ(r.channel, rings[0].channel);
        EXPECT_EQ(r.callWaiting, rings[0].callWaiting);
        EXPECT_EQ("2000", rings[0].number);
        std::vector<Seen> cancelled = tap.of(Event::CALL_CANCELLED);
        ASSERT_EQ(1u, cancelled.size());
        EXPECT_EQ(r.channel, cancelled[0].channel);
    }
}

// Holds the bus while open is false: the dispatcher thread stops at the
// gate's marker and what is posted meanwhile waits behind it.
class BusGate : public EventListener {
public:
    static const long MARK = 4711;
    BusGate() : EventListener("BusGate") { EventManager::getInstance()->registerEventListener(this); }
    ~BusGate() override
    {
        open();
        EventManager::getInstance()->unregisterEventListener(this);
    }
    void close() { EventManager::getInstance()->postEvent(new qvtest::MarkerEvent(MARK)); }
    void open()
    {
        std::lock_guard<std::mutex> g(mutex);
        opened = true;
        changed.notify_all();
    }
    void processEvent(Event const* e) override
    {
        if (e->getType() != qvtest::MARKER_EVENT || static_cast<qvtest::MarkerEvent const*>(e)->number != MARK)
            return;
        std::unique_lock<std::mutex> g(mutex);
        changed.wait(g, [this] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

// A stack keeps at most 10 other call dialogs: with every line seen idle,
// ten offers ring and the eleventh is refused, also when all eleven have
// reached the stack before the bus hands the first to signalling control
// (an offer is weighed against those before it, not those after it).
TEST_F(IncomingCall, TheEleventhCallDialogIsRefused)
{
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "every offer at the stack before the bus takes one" : "offers taken as they come");
        start();
        lines.setKeepStatus(false);
        Invite invite;
        std::string steps = sendInvite(invite) + "  <recv response=\"486\" optional=\"true\" next=\"refused\"/>\n" +
                            "  <recv response=\"180\"/>\n  <pause milliseconds=\"3000\"/>\n" +
                            "  <send><![CDATA[\nCANCEL " + uri(invite) + " SIP/2.0\n[last_Via:]\n" + fromLine(invite) +
                            "To: <" + uri(invite) +
                            ">\nCall-ID: [call_id]\nCSeq: 1 CANCEL\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
                            "  <recv response=\"200\"/>\n  <recv response=\"487\"/>\n";
        std::string ack = ackFailure(invite);
        steps += ack.replace(ack.find("<send>"), 6, "<send next=\"done\">");
        steps += "  <label id=\"refused\"/>\n" + ackFailure(invite) + "  <label id=\"done\"/>\n";
        BusGate gate;
        if (held)
            gate.close();
        else
            gate.open();
        qvtest::SippPeer sipp;
        ASSERT_TRUE(caller(sipp, "eleven", steps, 11, {"-r", "20", "-l", "11"})) << sipp.error;
        if (held) {
            SIPStack* stack = control->getSipStack(0);
            EXPECT_TRUE(qvtest::eventually([&] { return stack->getNumCallDialogs() == 11; }, 20000))
                << stack->getNumCallDialogs();
            gate.open();
        }
        std::vector<std::string> got = finished(sipp);
        std::vector<int> codes = statuses(got);
        EXPECT_EQ(10, std::count(codes.begin(), codes.end(), 180));
        EXPECT_EQ(1, std::count(codes.begin(), codes.end(), 486));
        EXPECT_EQ("399 QV \"All channels are in use\"", header(response(got, 486), "Warning"));
        tap.settle();
        std::vector<Seen> busy = tap.of(Event::CALL_BUSY);
        ASSERT_EQ(1u, busy.size());
        EXPECT_EQ(486, busy[0].code);
    }
}

// Ended calls are no calls: twelve offers one after another, each rung and
// cancelled by the caller, all ring, although the stack keeps every
// cancelled dialog listed for two minutes.
TEST_F(IncomingCall, EndedCallDialogsDoNotCountAgainstTheLimit)
{
    start();
    lines.setKeepStatus(false);
    Invite invite;
    qvtest::SippPeer sipp;
    ASSERT_TRUE(caller(sipp, "ended", ringThenCancel(invite, 0), 12, {"-r", "20", "-l", "1"})) << sipp.error;
    std::vector<std::string> got = finished(sipp);
    std::vector<int> codes = statuses(got);
    EXPECT_EQ(12, std::count(codes.begin(), codes.end(), 180));
    EXPECT_EQ(12, std::count(codes.begin(), codes.end(), 487));
    EXPECT_EQ(0, std::count(codes.begin(), codes.end(), 486));
    tap.settle();
    EXPECT_EQ(0u, tap.count(Event::CALL_BUSY));
    SIPStack* stack = control->getSipStack(0);
    EXPECT_EQ(12, stack->getNumCallDialogs()) << "the cancelled dialogs are still listed";
    EXPECT_EQ(0, stack->getNumLiveCallDialogs());
}

// Nobody answers: 408 once the ring time (10 s here) has passed, and the
// line stops ringing through CALL_TIMEOUT.
TEST_F(RingTimers, AnUnansweredCallIsRefused408AfterTheRingTime)
{
    start({{"185", "10"}});
    Invite invite;
    qvtest::SippPeer sipp;
    ASSERT_TRUE(caller(sipp, "timeout", finalAnswer(invite, 408, true))) << sipp.error;
    ASSERT_TRUE(tap.waitFor(Event::SIG_LOCAL_RING));
    ASSERT_TRUE(control->hasRingTimer(0, 0));
    // The ring time counts whole seconds of the wall clock, which also moves
    // on by itself: looked at with a second of margin.
    advance(8);
    EXPECT_EQ(0u, tap.count(Event::CALL_TIMEOUT));
    EXPECT_TRUE(control->hasRingTimer(0, 0));
    advance(2);
    std::vector<Seen> timeouts = tap.of(Event::CALL_TIMEOUT);
    ASSERT_EQ(1u, timeouts.size());
    EXPECT_EQ(0, timeouts[0].port);
    EXPECT_EQ(0, timeouts[0].channel);
    EXPECT_FALSE(control->hasRingTimer(0, 0));
    EXPECT_FALSE(control->cancelRingTimer(0, 0)) << "a fired timer is out of reach of a late cancel";
    std::vector<std::string> got = finished(sipp);
    EXPECT_EQ((std::vector<int>{100, 180, 408}), statuses(got));
}

// Do-not-disturb with the lamp kind of message-waiting indication: the
// splash ring, then a second later the indication shown again.
TEST_F(IncomingCall, DoNotDisturbShowsTheLampAgainAfterTheSplash)
{
    start({{"dnd_0", "1"}, {"4380", "1"}, {"4371", "2"}});
    unsigned long waits = ClockWait::waitsBegun();
    Invite invite;
    qvtest::SippPeer sipp;
    ASSERT_TRUE(caller(sipp, "lamp", finalAnswer(invite, 486, false))) << sipp.error;
    ASSERT_TRUE(ClockWait::awaitWaitsBegun(waits + 1, 8000)) << "the second's wait";
    EXPECT_TRUE(lines.read(lines.mwi).empty());
    ClockWait::advance(1);
    ASSERT_TRUE(qvtest::eventually([&] { return !lines.read(lines.mwi).empty(); }, 5000));
    EXPECT_EQ((std::vector<std::pair<int, bool>>{{0, false}}), lines.read(lines.mwi));
    EXPECT_EQ((std::vector<int>{0}), lines.read(lines.splashRings));
    std::vector<std::string> got = finished(sipp);
    EXPECT_EQ((std::vector<int>{100, 486}), statuses(got));
}

// A ring timer comes due while the answering side cancels it: of its action
// and the cancel exactly one acts, every time (the action posts
// CALL_TIMEOUT, the cancel reports that it took the timer).
TEST_F(RingTimers, ATimersActionAndACancelNeverBothAct)
{
    start();
    const int rounds = 300;
    int cancels = 0;
    for (int i = 0; i < rounds; ++i) {
        auto* timer = new RingTimer(0, 0, static_cast<long>(qv_time()), *control, 0, -1);
        control->setRingTimer(0, 0, timer);
        TimerQueue::add(timer);  // due now: the dispatcher's next round fires it
        post(new Mark(0));
        std::this_thread::sleep_for(std::chrono::microseconds((i % 40) * 10));
        cancels += control->cancelRingTimer(0, 0) ? 1 : 0;
    }
    advance(0);
    RecordProperty("cancels", cancels);  // how the race went this time
    EXPECT_EQ(static_cast<size_t>(rounds - cancels), tap.count(Event::CALL_TIMEOUT)) << cancels << " cancels";
    EXPECT_FALSE(control->hasRingTimer(0, 0));
}

// With a no-answer target the call is redirected after the no-answer time,
// the dial-plan prefix in front of the target.
TEST_F(RingTimers, NoAnswerForwardRedirectsAfterItsTime)
{
    start({{"delayedForward_0", "3000"}, {"66", "9"}, {"139", "1"}, {"185", "60"}});
    Invite invite;
    qvtest::SippPeer sipp;
    ASSERT_TRUE(caller(sipp, "noanswer", finalAnswer(invite, 302, true))) << sipp.error;
    ASSERT_TRUE(tap.waitFor(Event::SIG_LOCAL_RING));
    advance(1);
    EXPECT_EQ(1u, tap.count(Event::CALL_TIMEOUT));
    std::vector<std::string> got = finished(sipp);
    EXPECT_EQ((std::vector<int>{100, 180, 302}), statuses(got));
    std::string moved = response(got, 302);
    EXPECT_NE(std::string::npos, header(moved, "Contact").find("sip:93000@127.0.0.9")) << moved;
    std::string diversion = header(moved, "Diversion");
    EXPECT_NE(std::string::npos, diversion.find(";reason=unavailable")) << diversion;
}

// The forward target text: prefix and target, cut at 63 characters.
TEST(ForwardTarget, PrefixAndLength)
{
    std::string longTarget(70, '5');
    struct Row {
        char const* target;
        char const* prefix;
        std::string out;
    } const rows[] = {
        {"3000", "9", "93000"},
        {"3000", "", "3000"},
        {"3000", nullptr, "3000"},
        {"", "9", ""},
        {longTarget.c_str(), "9", "9" + std::string(62, '5')},
        {longTarget.c_str(), nullptr, std::string(63, '5')},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.target);
        char out[SipSigControl::FORWARD_TARGET_SIZE];
        EXPECT_EQ(r.out, SipSigControl::forwardTarget(out, sizeof out, r.target, r.prefix));
    }
}

// Ports 0-2 in a group led by port 0, 5 s each: port 0, then 1, then 2,
// then 408; only the leader has a stack.
TEST_F(HuntingGroups, TheRingingMovesFromMemberToMember)
{
    start({{"4300", "1"}, {"4301", "1"}, {"4302", "1"}, {"4330", "5"}});
    EXPECT_NE(nullptr, control->getSipStack(0));
    EXPECT_EQ(nullptr, control->getSipStack(1));
    EXPECT_EQ(nullptr, control->getSipStack(2));
    Invite invite;
    qvtest::SippPeer sipp;
    ASSERT_TRUE(caller(sipp, "hunt", finalAnswer(invite, 408, true))) << sipp.error;
    ASSERT_TRUE(tap.waitFor(Event::SIG_LOCAL_RING));
    for (int next = 1; next <= 2; ++next) {
        SCOPED_TRACE(next);
        // The timers count whole seconds of the wall clock, so a real
        // second passing here can bring the move one second nearer.
        advance(3);
        EXPECT_EQ(static_cast<size_t>(next), tap.count(Event::SIG_LOCAL_RING)) << "not before 4-5 s";
        advance(2);
        std::vector<Seen> rings = tap.of(Event::SIG_LOCAL_RING);
        ASSERT_EQ(static_cast<size_t>(next + 1), rings.size());
        EXPECT_EQ(next, rings.back().port);
        EXPECT_EQ(0, rings.back().channel);
        EXPECT_EQ("2000", rings.back().number);
        EXPECT_EQ("Alice", rings.back().name);
        EXPECT_FALSE(rings.back().callWaiting);
        EXPECT_EQ(0, lines.getStatus(next - 1, 0)) << "the old line is idle";
        EXPECT_EQ(RINGING, lines.getStatus(next, 0));
        EXPECT_FALSE(control->hasRingTimer(next - 1, 0));
        EXPECT_TRUE(control->hasRingTimer(next, 0));
        std::vector<int> stopped = lines.read(lines.stoppedRings);
        ASSERT_FALSE(stopped.empty());
        EXPECT_EQ(next - 1, stopped.back());
        char key[16];
        snprintf(key, sizeof key, ":49%02d", next);  // the hook status of port next - 1
        EXPECT_STREQ("On Hook", nvram_get(key));
    }
    EXPECT_EQ(0u, tap.count(Event::CALL_TIMEOUT));
    advance(5);
    std::vector<Seen> timeouts = tap.of(Event::CALL_TIMEOUT);
    ASSERT_EQ(1u, timeouts.size());
    EXPECT_EQ(2, timeouts[0].port);
    EXPECT_EQ(3u, tap.count(Event::SIG_LOCAL_RING)) << "the hunt came back to its start";
    EXPECT_EQ(0, lines.position(0)) << "the next call starts where the hunt gave up";
    std::vector<std::string> got = finished(sipp);
    EXPECT_EQ((std::vector<int>{100, 180, 408}), statuses(got));
}

// The group's next-ring position after a call answered on port 1: type 0
// goes on after it (port 2), type 1 back to the leader. An off-hook member
// is skipped by the move.
TEST_F(HuntingGroups, WhereTheNextCallStarts)
{
    struct Row {
        char const* name;
        char const* type;
        bool port1OffHook;
        int rungSecond;  // the port the ring moves to
        int position;    // after the answer there
    } const rows[] = {
        {"type 0", "0", false, 1, 2},
        {"type 1", "1", false, 1, 0},
        {"type 0, port 1 off hook", "0", true, 2, 3},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        start({{"4300", "1"}, {"4301", "1"}, {"4302", "1"}, {"4330", "5"}, {"4395", r.type}});
        for (int p = 0; p < 3; ++p) {
            lines.set(p, 0, 0);
            lines.setOffHook(p, false);
            lines.setHuntingGroupRingPort(0, 0);
        }
        lines.setOffHook(1, r.port1OffHook);
        tap.clear();
        Invite invite;
        qvtest::SippPeer sipp;
        ASSERT_TRUE(caller(sipp, "position", ringThenCancel(invite, 3000))) << sipp.error;
        ASSERT_TRUE(tap.waitFor(Event::SIG_LOCAL_RING));
        advance(5);
        std::vector<Seen> rings = tap.of(Event::SIG_LOCAL_RING);
        ASSERT_EQ(2u, rings.size());
        EXPECT_EQ(r.rungSecond, rings[1].port);
        // Answered there: CALL_STARTED ends the ring timer.
        post(new EventCallStarted(false, r.rungSecond, 0));
        tap.settle();
        EXPECT_FALSE(control->hasRingTimer(r.rungSecond, 0));
        EXPECT_EQ(r.position, lines.position(0));
        finished(sipp);
        tap.settle();
        EXPECT_EQ(0u, tap.count(Event::CALL_TIMEOUT));
        lines.setOffHook(1, false);
    }
}

// Every member busy: type 1 refuses 486, type 0 offers a waiting call on
// the first member from the position.
TEST_F(HuntingGroups, AllMembersBusy)
{
    struct Row {
        char const* name;
        char const* type;
    } const rows[] = {{"type 1", "1"}, {"type 0", "0"}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        start({{"4300", "1"}, {"4301", "1"}, {"4302", "1"}, {"4395", r.type}});
        for (int p = 0; p < 3; ++p) {
            lines.set(p, 0, COMMUNICATION);
            lines.set(p, 1, 0);
        }
        lines.setHuntingGroupRingPort(0, 0);
        tap.clear();
        Invite invite;
        qvtest::SippPeer sipp;
        bool refused = r.type[0] == '1';
        ASSERT_TRUE(caller(sipp, "allbusy", refused ? finalAnswer(invite, 486, false) : ringThenCancel(invite, 0)))
            << sipp.error;
        std::vector<std::string> got = finished(sipp);
        tap.settle();
        if (refused) {
            EXPECT_EQ((std::vector<int>{100, 486}), statuses(got));
            EXPECT_EQ(0u, tap.count(Event::SIG_LOCAL_RING));
            continue;
        }
        std::vector<Seen> rings = tap.of(Event::SIG_LOCAL_RING);
        ASSERT_EQ(1u, rings.size());
        EXPECT_EQ(0, rings[0].port);
        EXPECT_EQ(1, rings[0].channel);
        EXPECT_TRUE(rings[0].callWaiting);
    }
    for (int p = 0; p < 3; ++p)
        lines.set(p, 0, 0);
}

} // namespace
