// Per-stack transaction timers on real libosip2 transactions.
//
// Covers: the length table for the four machines over unreliable and
// reliable transports and T1 of 500 and 1000 ms; the deadlines re-armed at
// creation on libosip2's clock; Timer E of a NICT doubling up to T2 in
// Trying, restored after a provisional response and becoming T2 in
// Proceeding, with the T2 of each firing when the account changes it;
// nothing re-armed over TCP; ICT A counted from the first send; ICT D and
// IST G taken from the
// table when the library arms them. Timers are made to fire by moving their
// deadlines to the past, so no test waits for real time; deadlines are
// checked against clock readings taken before and after the call that set
// them. The library behaviour the corrections rely on (E re-armed before the
// callbacks run, E := 4 s on a provisional response) is asserted too, so a
// library upgrade that changes it fails here.
#include "TransactionTimers.h"
#include "SipTestMessages.h"
#include "StackTestUtil.h"
#include "TestRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

long long usec(struct timeval const& tv)
{
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

long long osipNow()
{
    struct timeval tv;
    osip_gettimeofday(&tv, nullptr);
    return usec(tv);
}

// A deadline set between two clock readings to `ms` after "now".
void expectDeadline(struct timeval const& deadline, long long before, long long after, int ms)
{
    EXPECT_GE(usec(deadline), before + ms * 1000LL);
    EXPECT_LE(usec(deadline), after + ms * 1000LL);
}

std::string requestText(char const* method, char const* transport)
{
    return std::string(method) + " sip:bob@127.0.0.1:5070 SIP/2.0\r\n"
                                 "Via: SIP/2.0/" + transport + " 127.0.0.1:5060;branch=z9hG4bKtimers1\r\n"
           "From: <sip:alice@127.0.0.1>;tag=1\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: timers@127.0.0.1\r\n"
           "CSeq: 1 " + method + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

std::string responseText(int code, char const* method, char const* transport)
{
    return "SIP/2.0 " + std::to_string(code) + " Whatever\r\n"
           "Via: SIP/2.0/" + transport + " 127.0.0.1:5060;branch=z9hG4bKtimers1\r\n"
           "From: <sip:alice@127.0.0.1>;tag=1\r\nTo: <sip:bob@127.0.0.1>;tag=2\r\nCall-ID: timers@127.0.0.1\r\n"
           "CSeq: 1 " + method + "\r\nContent-Length: 0\r\n\r\n";
}

// What the stack's callbacks would do with the timers, plus a record of
// what the library did before the correction. stackT2 is the stack's T2 of
// the moment, which the callback hands to Timer E as the stack does.
struct Probe {
    TransactionTimers timers;
    int stackT2;
    int sends = 0;
    std::vector<int> libraryLengthAtSentAgain;
    int libraryLengthAt1xx = 0;
    explicit Probe(int t1, int t2) : timers(t1, t2), stackT2(t2) {}
};

Probe* probeOf(osip_transaction_t* tr)
{
    return static_cast<Probe*>(osip_transaction_get_your_instance(tr));
}

int onSend(osip_transaction_t* tr, osip_message_t*, char*, int, int)
{
    probeOf(tr)->sends++;
    return 0;
}

void onMessage(int type, osip_transaction_t* tr, osip_message_t*)
{
    Probe* p = probeOf(tr);
    if ((type >= OSIP_NICT_REGISTER_SENT && type <= OSIP_NICT_UNKNOWN_REQUEST_SENT) || type == OSIP_ICT_INVITE_SENT) {
        p->timers.requestSent(tr);
        return;
    }
    switch (type) {
    case OSIP_NICT_REQUEST_SENT_AGAIN:
        p->libraryLengthAtSentAgain.push_back(tr->nict_context->timer_e_length);
        p->timers.requestSentAgain(tr, p->stackT2);
        break;
    case OSIP_NICT_STATUS_1XX_RECEIVED:
        p->libraryLengthAt1xx = tr->nict_context->timer_e_length;
        p->timers.provisionalReceived(tr);
        break;
    default:
        break;
    }
}

class TimersFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(OSIP_SUCCESS, osip_init(&osip));
        osip_set_cb_send_message(osip, onSend);
        for (int i = 0; i < OSIP_MESSAGE_CALLBACK_COUNT; ++i)
            osip_set_message_callback(osip, i, onMessage);
    }
    void TearDown() override
    {
        for (osip_transaction_t* tr : made) {
            osip_remove_transaction(osip, tr);
            osip_transaction_free(tr);
        }
        for (auto& r : unsent)
            osip_message_free(r.second);
        osip_release(osip);
    }

    // A new transaction for a request of that method and transport. The
    // request goes to the transaction with its first send.
    osip_transaction_t* make(osip_fsm_type_t type, char const* method, char const* transport, Probe* probe)
    {
        std::string text = requestText(method, transport);
        osip_message_t* request = SIPParser::parseMessage(text.data(), text.size());
        EXPECT_NE(nullptr, request);
        osip_transaction_t* tr = nullptr;
        EXPECT_EQ(OSIP_SUCCESS, osip_transaction_init(&tr, type, osip, request));
        if (tr == nullptr) {
            osip_message_free(request);
            return nullptr;
        }
        made.push_back(tr);
        unsent[tr] = request;
        osip_transaction_set_your_instance(tr, probe);
        return tr;
    }

    void sendRequest(osip_transaction_t* tr)
    {
        osip_event_t* ev = osip_new_outgoing_sipmessage(unsent[tr]);
        unsent.erase(tr);
        ev->transactionid = tr->transactionid;
        osip_transaction_add_event(tr, ev);
        run();
    }

    void receive(osip_transaction_t* tr, std::string const& text)
    {
        osip_event_t* ev = SIPParser::parse(text.data(), text.size());
        ASSERT_NE(nullptr, ev);
        ev->transactionid = tr->transactionid;
        osip_transaction_add_event(tr, ev);
        run();
    }

    void run()
    {
        osip_timers_ict_execute(osip);
        osip_timers_nict_execute(osip);
        osip_timers_ist_execute(osip);
        osip_timers_nist_execute(osip);
        osip_ict_execute(osip);
        osip_nict_execute(osip);
        osip_ist_execute(osip);
        osip_nist_execute(osip);
    }

    // Moves a deadline to the past and lets the library fire it.
    void fire(struct timeval& deadline)
    {
        osip_gettimeofday(&deadline, nullptr);
        deadline.tv_sec -= 1;
        run();
    }

    osip_t* osip = nullptr;
    std::vector<osip_transaction_t*> made;
    std::map<osip_transaction_t*, osip_message_t*> unsent;
};

TEST_F(TimersFixture, LengthTable)
{
    struct Case {
        char const* transport;
        bool reliable;
    } transports[] = {{"UDP", false}, {"TCP", true}, {"tls", true}, {"SCTP", true}, {"WS", false}};
    for (int t1 : {500, 1000, 250}) {
        for (auto const& c : transports) {
            SCOPED_TRACE(std::string(c.transport) + " T1=" + std::to_string(t1));
            Probe probe(t1, 4000);
            int timeout = 64 * t1;

            osip_transaction_t* ict = make(ICT, "INVITE", c.transport, &probe);
            ASSERT_NE(nullptr, ict);
            int libraryA = ict->ict_context->timer_a_length;
            long long before = osipNow();
            ASSERT_TRUE(probe.timers.apply(ict));
            long long after = osipNow();
            EXPECT_EQ(TransactionTimers::isReliable(ict), c.reliable);
            EXPECT_EQ(c.reliable ? libraryA : t1, ict->ict_context->timer_a_length);
            if (!c.reliable)
                expectDeadline(ict->ict_context->timer_a_start, before, after, t1);
            EXPECT_EQ(timeout, ict->ict_context->timer_b_length);
            expectDeadline(ict->ict_context->timer_b_start, before, after, timeout);
            EXPECT_EQ(c.reliable ? 0 : std::max(timeout, 32000), ict->ict_context->timer_d_length);

            osip_transaction_t* nict = make(NICT, "OPTIONS", c.transport, &probe);
            ASSERT_NE(nullptr, nict);
            before = osipNow();
            ASSERT_TRUE(probe.timers.apply(nict));
            after = osipNow();
            if (!c.reliable) {
                EXPECT_EQ(t1, nict->nict_context->timer_e_length);
            }
            EXPECT_EQ(-1, nict->nict_context->timer_e_start.tv_sec); // starts with the first send
            EXPECT_EQ(timeout, nict->nict_context->timer_f_length);
            expectDeadline(nict->nict_context->timer_f_start, before, after, timeout);
            EXPECT_EQ(c.reliable ? 0 : 5000, nict->nict_context->timer_k_length);

            osip_transaction_t* ist = make(IST, "INVITE", c.transport, &probe);
            ASSERT_NE(nullptr, ist);
            ASSERT_TRUE(probe.timers.apply(ist));
            EXPECT_EQ(c.reliable ? -1 : t1, ist->ist_context->timer_g_length);
            EXPECT_EQ(timeout, ist->ist_context->timer_h_length);
            EXPECT_EQ(c.reliable ? 0 : 5000, ist->ist_context->timer_i_length);

            osip_transaction_t* nist = make(NIST, "OPTIONS", c.transport, &probe);
            ASSERT_NE(nullptr, nist);
            ASSERT_TRUE(probe.timers.apply(nist));
            EXPECT_EQ(c.reliable ? 0 : timeout, nist->nist_context->timer_j_length);
        }
    }
    TransactionTimers timers(0, -1, 0);
    EXPECT_EQ(500, timers.getT1());
    EXPECT_EQ(4000, timers.getT2());
    EXPECT_EQ(5000, timers.getT4());
    EXPECT_FALSE(timers.apply(nullptr));
}

TEST_F(TimersFixture, NictTimerEFollowsT2)
{
    Probe probe(100, 1000);
    osip_transaction_t* tr = make(NICT, "OPTIONS", "UDP", &probe);
    ASSERT_NE(nullptr, tr);
    ASSERT_TRUE(probe.timers.apply(tr));
    osip_nict_t* nict = tr->nict_context;

    long long before = osipNow();
    sendRequest(tr);
    long long after = osipNow();
    ASSERT_EQ(1, probe.sends);
    EXPECT_EQ(100, nict->timer_e_length);
    expectDeadline(nict->timer_e_start, before, after, 100);

    // Trying: 200, 400, 800, then T2.
    for (int expected : {200, 400, 800, 1000, 1000}) {
        SCOPED_TRACE(expected);
        before = osipNow();
        fire(nict->timer_e_start);
        after = osipNow();
        EXPECT_EQ(NICT_TRYING, tr->state);
        EXPECT_EQ(expected, nict->timer_e_length);
        EXPECT_EQ(expected, probe.timers.getTimerE());
        expectDeadline(nict->timer_e_start, before, after, expected);
    }
    EXPECT_EQ(6, probe.sends);
    // The library re-arms E itself before the callback (the deadlines above
    // show the correction kept its firing time).
    ASSERT_EQ(5u, probe.libraryLengthAtSentAgain.size());
    for (int v : probe.libraryLengthAtSentAgain)
        EXPECT_GT(v, 0);

    // A provisional response: the library puts E at now + 4 s, the
    // correction puts back the deadline E had.
    struct timeval armed = nict->timer_e_start;
    receive(tr, responseText(180, "OPTIONS", "UDP"));
    EXPECT_EQ(NICT_PROCEEDING, tr->state);
    EXPECT_EQ(4000, probe.libraryLengthAt1xx);
    EXPECT_EQ(usec(armed), usec(nict->timer_e_start));
    EXPECT_EQ(1000, nict->timer_e_length);
    EXPECT_EQ(6, probe.sends);

    // Proceeding: T2 from the next firing on.
    before = osipNow();
    fire(nict->timer_e_start);
    after = osipNow();
    EXPECT_EQ(7, probe.sends);
    EXPECT_EQ(1000, nict->timer_e_length);
    expectDeadline(nict->timer_e_start, before, after, 1000);

    // The final response arms K with T4.
    before = osipNow();
    receive(tr, responseText(200, "OPTIONS", "UDP"));
    after = osipNow();
    EXPECT_EQ(NICT_COMPLETED, tr->state);
    expectDeadline(nict->timer_k_start, before, after, 5000);
}

// The account changes T2 while a non-INVITE transaction runs: each firing
// of Timer E takes the T2 of that moment, in Trying and in Proceeding.
TEST_F(TimersFixture, NictTimerETakesT2WhenItFires)
{
    Probe probe(100, 1000);
    osip_transaction_t* tr = make(NICT, "OPTIONS", "UDP", &probe);
    ASSERT_NE(nullptr, tr);
    ASSERT_TRUE(probe.timers.apply(tr));
    osip_nict_t* nict = tr->nict_context;
    sendRequest(tr);

    struct Step {
        int stackT2;   // the stack's T2 before E fires
        int expected;  // E's next length
    } steps[] = {
        {1000, 200},  // doubling below T2
        {300, 300},   // lowered: min(400, 300)
        {300, 300},
        {2000, 600},  // raised: doubling goes on from 300
        {500, 500},
    };
    for (Step const& step : steps) {
        SCOPED_TRACE(std::to_string(step.stackT2) + " -> " + std::to_string(step.expected));
        probe.stackT2 = step.stackT2;
        long long before = osipNow();
        fire(nict->timer_e_start);
        long long after = osipNow();
        EXPECT_EQ(NICT_TRYING, tr->state);
        EXPECT_EQ(step.expected, nict->timer_e_length);
        expectDeadline(nict->timer_e_start, before, after, step.expected);
    }
    EXPECT_EQ(static_cast<int>(sizeof(steps) / sizeof(steps[0])) + 1, probe.sends);

    // Proceeding: E becomes the T2 of each firing.
    receive(tr, responseText(180, "OPTIONS", "UDP"));
    ASSERT_EQ(NICT_PROCEEDING, tr->state);
    for (int t2 : {800, 250}) {
        SCOPED_TRACE(t2);
        probe.stackT2 = t2;
        long long before = osipNow();
        fire(nict->timer_e_start);
        long long after = osipNow();
        EXPECT_EQ(t2, nict->timer_e_length);
        EXPECT_EQ(t2, probe.timers.getT2());
        expectDeadline(nict->timer_e_start, before, after, t2);
    }
}

// The same through a running stack: its retransmission callback hands
// Timer E the stack's T2 of the moment. T1 is long enough that E never
// fires by itself during the test; each firing is made by moving E's
// deadline (under the stack lock) and seen on the wire.
TEST(StackTimers, TimerETakesTheStacksT2)
{
    qvtest::RunningStack stack(TRANSPORT_UDP, 5000, 8000);
    ASSERT_TRUE(stack.ok);
    qvtest::UdpPeer peer;
    SIPClientTransaction* t =
        qvtest::send(stack.get(), qvtest::requestText("OPTIONS", qvtest::uri(peer.port), stack.get()));
    ASSERT_NE(nullptr, t);
    std::string got;
    ASSERT_TRUE(peer.receive(got, 3000));
    for (auto step : {std::make_pair(6000, 6000), std::make_pair(20000, 12000)}) {
        SCOPED_TRACE(step.first);
        stack->setT2(step.first);
        stack->lock();
        osip_gettimeofday(&t->getTransaction()->nict_context->timer_e_start, nullptr);
        t->getTransaction()->nict_context->timer_e_start.tv_sec -= 1;
        stack->unlock();
        stack->wakeup();
        ASSERT_TRUE(peer.receive(got, 3000));
        stack->lock();
        int length = t->getTransaction()->nict_context->timer_e_length;
        stack->unlock();
        EXPECT_EQ(step.second, length);
    }
    t->unlock();
}

TEST_F(TimersFixture, NictOverTcpIsNeverRearmed)
{
    Probe probe(100, 1000);
    osip_transaction_t* tr = make(NICT, "OPTIONS", "TCP", &probe);
    ASSERT_NE(nullptr, tr);
    ASSERT_TRUE(probe.timers.apply(tr));
    sendRequest(tr);
    EXPECT_EQ(1, probe.sends);
    EXPECT_EQ(-1, tr->nict_context->timer_e_start.tv_sec);
    receive(tr, responseText(180, "OPTIONS", "TCP"));
    EXPECT_EQ(-1, tr->nict_context->timer_e_start.tv_sec);
    probe.timers.requestSentAgain(tr, 1000);
    probe.timers.provisionalReceived(tr);
    EXPECT_EQ(-1, tr->nict_context->timer_e_start.tv_sec);
    receive(tr, responseText(200, "OPTIONS", "TCP"));
    // K is 0: the transaction ends as soon as the final response is in.
    EXPECT_EQ(0, tr->nict_context->timer_k_length);
    EXPECT_EQ(1, probe.sends);
}

// Timer A counts from the INVITE's first transmission: a stack thread held
// up between the set-up and the first send (here A's first deadline passed
// meanwhile) does not shorten the first interval; over TCP A stays stopped.
TEST_F(TimersFixture, IctTimerACountsFromTheFirstSend)
{
    Probe probe(500, 4000);
    osip_transaction_t* tr = make(ICT, "INVITE", "UDP", &probe);
    ASSERT_NE(nullptr, tr);
    ASSERT_TRUE(probe.timers.apply(tr));
    osip_gettimeofday(&tr->ict_context->timer_a_start, nullptr);
    tr->ict_context->timer_a_start.tv_sec -= 1;
    long long before = osipNow();
    sendRequest(tr);
    long long after = osipNow();
    ASSERT_EQ(1, probe.sends);
    expectDeadline(tr->ict_context->timer_a_start, before, after, 500);
    run();
    EXPECT_EQ(1, probe.sends) << "no retransmission before A";

    Probe overTcp(500, 4000);
    osip_transaction_t* reliable = make(ICT, "INVITE", "TCP", &overTcp);
    ASSERT_NE(nullptr, reliable);
    ASSERT_TRUE(overTcp.timers.apply(reliable));
    sendRequest(reliable);
    EXPECT_EQ(-1, reliable->ict_context->timer_a_start.tv_sec) << "the library's stop of A after the first send";
}

TEST_F(TimersFixture, IctDoublingAndTimerDForLongT1)
{
    Probe probe(1000, 4000);
    osip_transaction_t* tr = make(ICT, "INVITE", "UDP", &probe);
    ASSERT_NE(nullptr, tr);
    ASSERT_TRUE(probe.timers.apply(tr));
    sendRequest(tr);
    ASSERT_EQ(1, probe.sends);
    // A doubles without bound (past T2).
    for (int expected : {2000, 4000, 8000}) {
        SCOPED_TRACE(expected);
        fire(tr->ict_context->timer_a_start);
        EXPECT_EQ(expected, tr->ict_context->timer_a_length);
    }
    EXPECT_EQ(4, probe.sends);

    long long before = osipNow();
    receive(tr, responseText(486, "INVITE", "UDP"));
    long long after = osipNow();
    EXPECT_EQ(ICT_COMPLETED, tr->state);
    expectDeadline(tr->ict_context->timer_d_start, before, after, 64000);
}

TEST_F(TimersFixture, IstUsesTableWhenTheFinalResponseLeaves)
{
    for (char const* transport : {"UDP", "TCP"}) {
        SCOPED_TRACE(transport);
        bool reliable = std::string(transport) == "TCP";
        Probe probe(200, 4000);
        std::string text = requestText("INVITE", transport);
        osip_event_t* incoming = SIPParser::parse(text.data(), text.size());
        ASSERT_NE(nullptr, incoming);
        osip_transaction_t* tr = nullptr;
        ASSERT_EQ(OSIP_SUCCESS, osip_transaction_init(&tr, IST, osip, incoming->sip));
        made.push_back(tr);
        osip_transaction_set_your_instance(tr, &probe);
        ASSERT_TRUE(probe.timers.apply(tr));
        incoming->transactionid = tr->transactionid;
        osip_transaction_add_event(tr, incoming);
        run();

        std::string answer = responseText(486, "INVITE", transport);
        osip_message_t* response = SIPParser::parseMessage(answer.data(), answer.size());
        ASSERT_NE(nullptr, response);
        osip_event_t* out = osip_new_outgoing_sipmessage(response);
        out->transactionid = tr->transactionid;
        osip_transaction_add_event(tr, out);
        long long before = osipNow();
        run();
        long long after = osipNow();
        EXPECT_EQ(IST_COMPLETED, tr->state);
        expectDeadline(tr->ist_context->timer_h_start, before, after, 64 * 200);
        if (reliable) {
            EXPECT_EQ(-1, tr->ist_context->timer_g_start.tv_sec);
        } else {
            expectDeadline(tr->ist_context->timer_g_start, before, after, 200);
            fire(tr->ist_context->timer_g_start);
            EXPECT_EQ(400, tr->ist_context->timer_g_length);
        }
    }
}

} // namespace
