// Retransmission timing of client transactions with the stack's own T1 and
// T2 (a guard for the timer layer over libosip2: a library upgrade that
// changes its internals shows here). The silent peer is a UDP socket of the
// test that notes when each copy arrives; over TCP a sipp UAS that never
// answers logs every message it receives.
//
// libosip2's timers run on real time. The lengths are checked with a short
// T1 (200 ms, T2 700 ms): the non-INVITE at 0, 0.2, 0.6, 1.3, 2.0 ... 12.5 s
// and killed by Timer F at 12.8 s; the INVITE at 0, 0.2, 0.6, 1.4, 3.0,
// 6.2, 12.6 s and killed by Timer B at 12.8 s (the last copy is due one T1
// before the end, and the late firings of the timers add up: T1 is long
// enough for that). One full-length run: T1 1000 puts
// Timers B and F at 64 s. A provisional response makes the non-INVITE
// interval T2 from the next firing on (T1 500, T2 2000). Over TCP (T1 50
// ms) nothing is retransmitted until Timers B and F end the transactions;
// then sipp, the silent peer, is stopped and what it logged is counted.
//
// Intervals are compared with a generous tolerance: these are protocol
// checks (which timer runs with which length), not performance figures.
#include "SippPeer.h"
#include "StackTestUtil.h"
#include "TestRoot.h"

#include <future>
#include <gtest/gtest.h>
#include <vector>

using namespace qvtest;

namespace {

// Wider of the floor and a fifth of the expected value.
double tolerance(double expected, double floor)
{
    return std::max(floor, expected / 5.0);
}

struct Copies {
    std::vector<double> arrivals;  // ms after the first arrival
    int result = -1;               // waitForResponse
    double endedAt = -1;           // ms after the first arrival
};

// Sends the request and records every copy the peer receives until the
// waiter returns (bound: waitSeconds).
Copies watch(SIPStack* stack, UdpPeer& peer, std::string const& text, int waitSeconds)
{
    Copies run;
    SIPClientTransaction* t = send(stack, text);
    EXPECT_NE(nullptr, t);
    if (t == nullptr)
        return run;
    auto waiter = std::async(std::launch::async, [t, waitSeconds] {
        int status = 0;
        int retryAfter = 0;
        int r = t->waitForResponse(status, retryAfter, waitSeconds);
        return std::make_pair(r, nowMs());
    });
    std::vector<double> at;
    std::string data;
    while (waiter.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        double when = 0;
        if (peer.receive(data, 100, nullptr, &when))
            at.push_back(when);
    }
    auto ended = waiter.get();
    double when = 0;
    while (peer.receive(data, 300, nullptr, &when))
        at.push_back(when);
    t->unlock();
    if (at.empty())
        return run;
    for (double a : at)
        run.arrivals.push_back(a - at[0]);
    run.result = ended.first;
    run.endedAt = ended.second - at[0];
    return run;
}

// Intervals within the tolerance (floor 250 ms for the long T1, 75 ms for
// the short one, which tells 200 from 400 and 700 ms apart). Each copy is
// timed from the one before it, so on a loaded machine the late firings add
// up, while the transaction's end counts from its start: the schedule's last
// copies may then fall due after the end. They may be missing only then:
// when the last copy that came was so late that one more interval reaches
// within the tolerance of the end or past it.
void expectArrivals(Copies const& run, std::vector<double> const& expected, double floor = 250)
{
    size_t n = expected.size();
    size_t got = run.arrivals.size();
    if (got >= 1 && got < n && run.endedAt >= 0) {
        double next = expected[got] - expected[got - 1];
        if (run.arrivals.back() + next >= run.endedAt - tolerance(next, floor))
            n = got;
    }
    ASSERT_EQ(n, run.arrivals.size());
    for (size_t i = 1; i < n; ++i) {
        SCOPED_TRACE("copy " + std::to_string(i));
        double interval = run.arrivals[i] - run.arrivals[i - 1];
        double want = expected[i] - expected[i - 1];
        EXPECT_NEAR(want, interval, tolerance(want, floor));
    }
}

std::vector<double> nonInviteSchedule(double t1, double t2, double end)
{
    std::vector<double> s = {0};
    double e = t1;
    for (double next = t1; next < end; next += e) {
        s.push_back(next);
        e = std::min(2 * e, t2);
    }
    return s;
}

std::vector<double> inviteSchedule(double t1, double end)
{
    std::vector<double> s = {0};
    double a = t1;
    for (double next = t1; next < end; next += a) {
        s.push_back(next);
        a *= 2;
    }
    return s;
}

const int SHORT_T1 = 200;
const int SHORT_T2 = 700;

TEST(SipTimers, NonInviteUdpShortT1)
{
    RunningStack stack(TRANSPORT_UDP, SHORT_T1, SHORT_T2);
    ASSERT_TRUE(stack.ok);
    UdpPeer peer;
    Copies run = watch(stack.get(), peer, requestText("OPTIONS", uri(peer.port), stack.get()), 30);
    // 0, 0.2, 0.6, 1.3, 2.0, ... 12.5 s: 20 copies (E doubles up to T2).
    std::vector<double> expected = nonInviteSchedule(SHORT_T1, SHORT_T2, 64 * SHORT_T1);
    EXPECT_EQ(20u, expected.size());
    expectArrivals(run, expected, 75);
    EXPECT_EQ(2, run.result);  // killed by Timer F
    EXPECT_NEAR(64 * SHORT_T1, run.endedAt, 500);
}

TEST(SipTimers, InviteUdpShortT1)
{
    RunningStack stack(TRANSPORT_UDP, SHORT_T1, SHORT_T2);
    ASSERT_TRUE(stack.ok);
    UdpPeer peer;
    Copies run = watch(stack.get(), peer, requestText("INVITE", uri(peer.port), stack.get()), 30);
    // 0, 0.2, 0.6, 1.4, 3.0, 6.2, 12.6 s; Timer A doubles without bound.
    expectArrivals(run, inviteSchedule(SHORT_T1, 64 * SHORT_T1), 75);
    EXPECT_EQ(2, run.result);  // killed by Timer B
    EXPECT_NEAR(64 * SHORT_T1, run.endedAt, 500);
}

TEST(SipTimers, T1000PutsTimersBAndFAt64Seconds)
{
    RunningStack stack(TRANSPORT_UDP, 1000, 4000);
    ASSERT_TRUE(stack.ok);
    UdpPeer invitePeer;
    UdpPeer optionsPeer;
    auto invite = std::async(std::launch::async, [&] {
        return watch(stack.get(), invitePeer, requestText("INVITE", uri(invitePeer.port), stack.get()), 120);
    });
    Copies options = watch(stack.get(), optionsPeer, requestText("OPTIONS", uri(optionsPeer.port), stack.get()), 120);
    Copies inviteRun = invite.get();
    {
        SCOPED_TRACE("OPTIONS");
        expectArrivals(options, nonInviteSchedule(1000, 4000, 64000));
        EXPECT_EQ(2, options.result);
        EXPECT_NEAR(64000, options.endedAt, 1500);
    }
    {
        SCOPED_TRACE("INVITE");
        expectArrivals(inviteRun, inviteSchedule(1000, 64000));
        EXPECT_EQ(2, inviteRun.result);
        EXPECT_NEAR(64000, inviteRun.endedAt, 1500);
    }
}

TEST(SipTimers, ProvisionalResponseMakesTheIntervalT2)
{
    RunningStack stack(TRANSPORT_UDP, 500, 2000);
    ASSERT_TRUE(stack.ok);
    UdpPeer peer;
    SIPClientTransaction* t = send(stack.get(), requestText("OPTIONS", uri(peer.port), stack.get()));
    ASSERT_NE(nullptr, t);
    std::string request;
    double first = 0;
    ASSERT_TRUE(peer.receive(request, 3000, nullptr, &first));
    peer.sendTo(responseTo(request, 100, "Trying"), stack->getLocalPort());
    std::vector<double> at = {0};
    std::string data;
    double when = 0;
    while (at.size() < 4 && peer.receive(data, 4000, nullptr, &when))
        at.push_back(when - first);
    EXPECT_EQ(100, t->getStatusCode());
    t->unlock();
    // Without the 100 the copies would come at 0.5, 1.5 and 3.5 s.
    Copies run;
    run.arrivals = at;
    expectArrivals(run, {0, 500, 2500, 4500});
}

// sipp as a silent UAS over TCP: it logs every message it receives and
// stays until the test stops it.
const char* const SILENT_UAS = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="silent">
  <recv request="[method]" regexp_match="true"/>
  <pause milliseconds="30000"/>
</scenario>
)";

int countOf(std::string const& text, std::string const& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

TEST(SipTimers, NothingIsRetransmittedOverTcp)
{
    for (char const* method : {"OPTIONS", "INVITE"}) {
        SCOPED_TRACE(method);
        std::string dir = qvtest::root() + "/sipp_" + method;
        std::string body = SILENT_UAS;
        body.replace(body.find("[method]"), 8, method);
        qvtest::SippPeer sipp;
        qvtest::SippPeer::Run run;
        run.tcp = true;
        run.timeout = "30s";
        run.extra = {"-trace_msg", "-message_file", dir + "/messages.log"};
        ASSERT_TRUE(sipp.start(dir, "silent.xml", body, run)) << sipp.error;
        int port = sipp.port;

        // T1 50 ms: over UDP 18 or 7 copies would have left by the end of
        // the transaction (Timer F or B, 3.2 s).
        RunningStack stack(TRANSPORT_TCP, 50, 200);
        ASSERT_TRUE(stack.ok);
        SIPClientTransaction* t = send(stack.get(), requestText(method, uri(port) + ";transport=tcp", stack.get(),
                                                                "TCP"));
        ASSERT_NE(nullptr, t);
        int status = 0;
        int retryAfter = 0;
        EXPECT_EQ(2, t->waitForResponse(status, retryAfter, 30));
        EXPECT_EQ(-1, t->getStatusCode());
        t->unlock();
        sipp.process.stop();
        std::string log = sipp.file("messages.log");
        EXPECT_EQ(1, countOf(log, std::string(method) + " sip:uas@127.0.0.1")) << log;
    }
}

} // namespace
