// Retransmission timing of client transactions with the stack's own T1 and
// T2 (a guard for the timer layer over libosip2: a library upgrade that
// changes its internals shows here). The silent peer is a UDP socket of the
// test that notes when each copy arrives; over TCP a sipp UAS that never
// answers logs every message it receives.
//
// Intervals are compared with a generous tolerance: these are protocol
// checks (which timer runs with which length), not performance figures.
//
// Cases: non-INVITE with T1/T2 500/2000 (0, 0.5, 1.5, 3.5, 5.5 ... s, killed
// at 32 s); INVITE (0, 0.5, 1.5, 3.5, 7.5, 15.5, 31.5 s, killed at 32 s);
// T1 1000 puts Timers B and F at 64 s; a provisional response makes the
// non-INVITE interval T2 from the next firing on; over TCP nothing is
// retransmitted.
#include "SippPeer.h"
#include "StackTestUtil.h"
#include "TestRoot.h"

#include <future>
#include <gtest/gtest.h>
#include <vector>

using namespace qvtest;

namespace {

// Wider of 250 ms and a tenth of the expected value.
double tolerance(double expected)
{
    return std::max(250.0, expected / 10.0);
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

void expectArrivals(Copies const& run, std::vector<double> const& expected)
{
    ASSERT_EQ(expected.size(), run.arrivals.size());
    for (size_t i = 1; i < expected.size(); ++i) {
        SCOPED_TRACE("copy " + std::to_string(i));
        double interval = run.arrivals[i] - run.arrivals[i - 1];
        double want = expected[i] - expected[i - 1];
        EXPECT_NEAR(want, interval, tolerance(want));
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

TEST(SipTimers, NonInviteUdpT1500T2000)
{
    RunningStack stack(TRANSPORT_UDP, 500, 2000);
    ASSERT_TRUE(stack.ok);
    UdpPeer peer;
    Copies run = watch(stack.get(), peer, requestText("OPTIONS", uri(peer.port), stack.get()), 90);
    // 0, 0.5, 1.5, 3.5, 5.5, ... 31.5 s: 18 copies.
    std::vector<double> expected = nonInviteSchedule(500, 2000, 32000);
    EXPECT_EQ(18u, expected.size());
    expectArrivals(run, expected);
    EXPECT_EQ(2, run.result);  // killed by Timer F
    EXPECT_NEAR(32000, run.endedAt, 1000);
}

TEST(SipTimers, InviteUdpT1500)
{
    RunningStack stack(TRANSPORT_UDP, 500, 2000);
    ASSERT_TRUE(stack.ok);
    UdpPeer peer;
    Copies run = watch(stack.get(), peer, requestText("INVITE", uri(peer.port), stack.get()), 90);
    // 0, 0.5, 1.5, 3.5, 7.5, 15.5, 31.5 s; Timer A doubles without bound.
    expectArrivals(run, inviteSchedule(500, 32000));
    EXPECT_EQ(2, run.result);  // killed by Timer B
    EXPECT_NEAR(32000, run.endedAt, 1000);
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

// sipp as a silent UAS over TCP: it logs every message it receives.
const char* const SILENT_UAS = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="silent">
  <recv request="[method]" regexp_match="true"/>
  <pause milliseconds="6000"/>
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

        RunningStack stack(TRANSPORT_TCP, 500, 2000);
        ASSERT_TRUE(stack.ok);
        SIPClientTransaction* t = send(stack.get(), requestText(method, uri(port) + ";transport=tcp", stack.get(),
                                                                "TCP"));
        ASSERT_NE(nullptr, t);
        // Over UDP four copies would have left by now (0, 0.5, 1.5, 3.5 s).
        usleep(4500000);
        EXPECT_EQ(-1, t->getStatusCode());
        t->unlock();
        sipp.process.wait(10000);
        std::string log = sipp.file("messages.log");
        EXPECT_EQ(1, countOf(log, std::string(method) + " sip:uas@127.0.0.1")) << log;
    }
}

} // namespace
