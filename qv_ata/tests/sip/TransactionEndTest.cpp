// Transaction ends of a running stack: time-outs against a silent UDP peer
// (short T1), transport errors, kills, and the cancel of an outgoing call
// at each point of its life. The account of the stack comes from the
// configuration store of the test root (failover server, transport), mapped
// to the stack's port through the stack's account-of-port hook, as
// signalling control answers it.
#include "CallbackTestHarness.h"
#include "ConfigManager.h"
#include "RawSipPeer.h"
#include "SIPResponse.h"
#include "SIPDialog.h"
#include "TestRoot.h"
#include "dbgstream.h"
#include "nvram.h"

#include <atomic>
#include <functional>
#include <memory>
#include <gtest/gtest.h>

using namespace qvtest;

namespace {

// Short timers: time-outs after 64 x 20 ms.
const int SHORT_T1 = 20;

// The local port of account 0's stack: the stack's account-of-port hook
// answers 0 for it and -1 for any other port.
std::atomic<int> g_account0Port{0};

int accountOfPort(int localPort)
{
    return localPort != 0 && localPort == g_account0Port.load() ? 0 : -1;
}

// One fail-over event was recorded, for a REGISTER-like request of the
// stack on the local port.
void expectOneFailover(Recorder& recorder, unsigned short localPort)
{
    ASSERT_EQ(1, recorder.count(Event::SIG_FAILOVER));
    Seen e = recorder.first(Event::SIG_FAILOVER);
    EXPECT_EQ(localPort, e.netPort);
    EXPECT_EQ(1, e.isRegisterRequest);
}

class EndTest : public ::testing::Test {
protected:
    void SetUp() override { dbg.setLogLevel(DEBUG); }
    void TearDown() override
    {
        for (SIPTransaction* t : held)
            t->unlock();
        held.clear();
        recorder.drain(50);
        stacks.clear();
    }

    // A running stack that lives until TearDown (after the held use counts
    // are given back).
    RunningStack& newStack(TRANSPORT transport, int t1, int t2)
    {
        stacks.emplace_back(new RunningStack(transport, t1, t2));
        return *stacks.back();
    }

    // The account of FXS port 0 (profile 0) with or without a failover
    // server and with the transport, mapped to the stack's local port.
    void configure(RunningStack& stack, bool failover, char const* transport = "0")
    {
        ASSERT_EQ(0, nvram_set("130", transport));
        if (failover)
            ASSERT_EQ(0, nvram_set("967", "127.0.0.1:5099"));
        else
            ASSERT_EQ(0, nvram_unset("967"));
        ConfigManager::deleteInstance();
        ConfigManager::getInstance()->load();
        dbg.setLogLevel(DEBUG);
        SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(0);
        ASSERT_NE(nullptr, account);
        char const* host = account->getFailoverServerHost();
        ASSERT_EQ(failover, host != nullptr && host[0] != '\0');
        g_account0Port.store(stack->getLocalPort());
        SIPStack::setAccountOfLocalPortHook(&accountOfPort);
    }

    SIPClientTransaction* sendOut(RunningStack& stack, std::string const& text)
    {
        SIPClientTransaction* t = stack->createTransaction();
        t->setPortAndChannel(port, channel);
        SIPClientTransaction* sent = send(stack.get(), text, t);
        if (sent != nullptr)
            held.push_back(sent);
        return sent;
    }

    static bool logged(size_t from, std::string const& text)
    {
        for (auto const& line : qvtest::logLinesSince(from)) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // Gives back the use counts the test holds; true once the stack has
    // collected all its transactions (its loop is woken for each look).
    bool releaseAndCollect(RunningStack& stack)
    {
        for (SIPTransaction* h : held)
            h->unlock();
        held.clear();
        return eventually([&] {
            stack->wakeup();
            return stack->getNumTransactions() == 0;
        });
    }

    Recorder recorder;
    std::vector<SIPTransaction*> held;
    std::vector<std::unique_ptr<RunningStack>> stacks;
    int port = 3;
    int channel = 0;
};

// A REGISTER to a silent server times out: the waiter is woken as killed,
// the destination is marked, and the fail-over event is posted only when the
// account has a failover server (else only the log line).
TEST_F(EndTest, RegisterTimeOutAsksForFailover)
{
    for (bool failover : {true, false}) {
        SCOPED_TRACE(failover ? "failover server set" : "no failover server");
        RunningStack& stack = newStack(TRANSPORT_UDP, SHORT_T1, 80);
        ASSERT_TRUE(stack.ok);
        Peer silent;
        configure(stack, failover);
        recorder.clear();
        size_t logAt = qvtest::logSize();
        SIPClientTransaction* t =
            sendOut(stack, requestTo(stack.get(), "REGISTER", silent.port, 1, uniqueCallId("reg"), "Expires: 60\r\n"));
        ASSERT_NE(nullptr, t);
        int status = 0, after = 0;
        EXPECT_EQ(SIPTransaction::ERROR_KILLED, t->waitForResponse(status, after, 10));
        EXPECT_GE(countMethod(silent.all(100), "REGISTER"), 2);  // sent and re-sent
        recorder.drain(150);
        EXPECT_TRUE(logged(logAt, ")::cb_timeout, Transaction timed out - REGISTER"));
        // Its only destination is marked unreachable: nothing left to try.
        EXPECT_STREQ("127.0.0.1", t->getTargetHost());
        EXPECT_FALSE(t->hasMoreDestinationToRetry());
        if (failover) {
            ASSERT_NO_FATAL_FAILURE(expectOneFailover(recorder, stack->getLocalPort()));
        } else {
            EXPECT_EQ(0, recorder.count(Event::SIG_FAILOVER));
            EXPECT_TRUE(
                logged(logAt, ")::cb_timeout, Transaction timed out, not a request or no failover configured!"));
        }
        // Nobody holds it: the stack collects the ended transaction at its
        // next pass.
        EXPECT_TRUE(releaseAndCollect(stack));
    }
}

// A client transaction whose kill notification was turned off (its request
// moves to another destination) ends without waking its waiter.
TEST_F(EndTest, KillWithoutNotifyLeavesWaiterAlone)
{
    RunningStack& stack = newStack(TRANSPORT_UDP, SHORT_T1, 80);
    ASSERT_TRUE(stack.ok);
    Peer silent;
    size_t logAt = qvtest::logSize();
    SIPClientTransaction* t = sendOut(stack, requestTo(stack.get(), "OPTIONS", silent.port, 1, uniqueCallId("opt")));
    ASSERT_NE(nullptr, t);
    t->clearNotifyOnKill();
    EXPECT_TRUE(eventually([&] { return logged(logAt, ")::cb_nict_kill_transaction: Kill NICT transaction "); }));
    EXPECT_EQ(SIPTransaction::ERROR_RESPONSE, t->getErrorCode());
    int status = 0, after = 0;
    EXPECT_EQ(SIPTransaction::ERROR_RESPONSE, t->waitForResponse(status, after, 1));  // its own time-out
}

// Transport errors. Over TCP a refused connection is a transport error
// with its error line and no fail-over from the error itself; the send path
// asks for fail-over for a REGISTER, INVITE or UPDATE whose connection was
// refused (its log line, and the event for the stack's port when the
// account has a failover server), not for other requests. Over UDP with a
// failover server the transport error posts the fail-over event.
TEST_F(EndTest, TransportErrors)
{
    {
        RunningStack& stack = newStack(TRANSPORT_TCP, SHORT_T1, 80);
        ASSERT_TRUE(stack.ok);
        unsigned short closedPort;
        {
            TcpListener gone;
            closedPort = gone.port;
        }
        struct Row {
            char const* method;
            bool failoverServer;
            bool asksForFailover;  // the send path's log line
        } rows[] = {
            {"OPTIONS", true, false},   {"REGISTER", true, true}, {"INVITE", true, true},
            {"UPDATE", true, true},     {"REGISTER", false, true},
        };
        for (Row const& r : rows) {
            SCOPED_TRACE(std::string("TCP ") + r.method + (r.failoverServer ? "" : ", no failover server"));
            configure(stack, r.failoverServer, "1");
            recorder.clear();
            size_t logAt = qvtest::logSize();
            std::string text = requestTo(stack.get(), r.method, closedPort, 1, uniqueCallId("refused"));
            size_t via = text.find("SIP/2.0/UDP");
            text.replace(via, 11, "SIP/2.0/TCP");
            SIPClientTransaction* t = sendOut(stack, text);
            ASSERT_NE(nullptr, t);
            int status = 0, after = 0;
            EXPECT_EQ(SIPTransaction::ERROR_KILLED, t->waitForResponse(status, after, 10));
            EXPECT_TRUE(eventually([&] { return logged(logAt, "SIPStack::cb_transport_error: Transport error ("); }));
            EXPECT_EQ(r.asksForFailover,
                      logged(logAt, ")::snd message cannot connect to - 127.0.0.1:" + std::to_string(closedPort)));
            // The event is posted before the waiter is woken.
            recorder.drain(50);
            if (r.asksForFailover && r.failoverServer) {
                ASSERT_NO_FATAL_FAILURE(expectOneFailover(recorder, stack->getLocalPort()));
            } else {
                EXPECT_EQ(0, recorder.count(Event::SIG_FAILOVER));
            }
        }
    }
    {
        SCOPED_TRACE("UDP");
        RunningStack& stack = newStack(TRANSPORT_UDP, 500, 4000);
        ASSERT_TRUE(stack.ok);
        Peer silent;
        configure(stack, true, "0");
        recorder.clear();
        SIPClientTransaction* t =
            sendOut(stack, requestTo(stack.get(), "OPTIONS", silent.port, 1, uniqueCallId("opt")));
        ASSERT_NE(nullptr, t);
        ASSERT_FALSE(silent.next("OPTIONS").empty());
        size_t logAt = qvtest::logSize();
        stack->lock();
        SIPStack::cb_transport_error(OSIP_NICT_TRANSPORT_ERROR, t->getTransaction(), -1);
        stack->unlock();
        ASSERT_TRUE(recorder.waitFor(Event::SIG_FAILOVER));
        EXPECT_EQ(stack->getLocalPort(), recorder.first(Event::SIG_FAILOVER).netPort);
        EXPECT_TRUE(logged(logAt, ")::cb_transport_err - UDP OPTIONS gen failover event."));
        EXPECT_TRUE(logged(logAt, "SIPStack::cb_transport_error: Transport error (-1) for transaction "));
    }
}

// The kill of an INVITE transaction ends a dialog that never got confirmed,
// at once (over TCP the transactions end as soon as they are done). Our
// INVITE: 180 with a To tag makes the dialog early, a 302 without Contact
// is final without a retry and leaves it so; the ICT's end terminates it.
// The peer's INVITE: the new call's dialog is early, our 486 and the
// peer's ACK end the IST, whose end terminates it.
TEST_F(EndTest, KillOfAnInviteTransactionEndsItsUnconfirmedDialog)
{
    RunningStack& stack = newStack(TRANSPORT_TCP, SHORT_T1, 80);
    ASSERT_TRUE(stack.ok);
    std::string line = "SIPStack(" + std::to_string(stack->getStackNumber()) + ")::";
    {
        SCOPED_TRACE("our INVITE (ICT)");
        TcpListener callee;
        std::string text = requestText("INVITE", uri(callee.port) + ";transport=tcp", stack.get(), "TCP");
        size_t logAt = qvtest::logSize();
        SIPClientTransaction* t = sendOut(stack, text);
        ASSERT_NE(nullptr, t);
        ASSERT_TRUE(callee.acceptOne(3000));
        std::string received;
        ASSERT_TRUE(callee.read(received, 3000));
        std::string ringing = responseTo(received, 180, "Ringing");
        ::send(callee.conn, ringing.data(), ringing.size(), MSG_NOSIGNAL);
        // The transaction names its dialog a moment before the dialog takes
        // the 180's state; the dialog lives on until the 302.
        ASSERT_TRUE(eventually(
            [&] { return t->getDialog() != nullptr && t->getDialog()->getState() == SIPDialog::STATE_EARLY; }));
        SIPDialog* dialog = t->getDialog();
        dialog->lock();
        EXPECT_EQ(SIPDialog::STATE_EARLY, dialog->getState());
        std::string moved = responseTo(received, 302, "Moved Temporarily");
        ::send(callee.conn, moved.data(), moved.size(), MSG_NOSIGNAL);
        int status = 0, after = 0;
        EXPECT_EQ(SIPTransaction::ERROR_RESPONSE, t->waitForResponse(status, after, 5));
        EXPECT_EQ(302, status);
        EXPECT_TRUE(eventually([&] { return dialog->getState() == SIPDialog::STATE_TERMINATED; }));
        std::string killed = line + "cb_ict_kill_transaction: Kill ICT transaction " +
                             std::to_string(t->getTransactionId());
        std::string ended = "SIPDialog::setState: dialog " + std::to_string(dialog->getId()) + " EARLY -> TERMINATED";
        size_t killAt = std::string::npos, endAt = std::string::npos, i = 0;
        for (std::string const& l : qvtest::logLinesSince(logAt)) {
            if (killAt == std::string::npos && l.find(killed) != std::string::npos)
                killAt = i;
            if (endAt == std::string::npos && l.find(ended) != std::string::npos)
                endAt = i;
            ++i;
        }
        ASSERT_NE(std::string::npos, killAt);
        ASSERT_NE(std::string::npos, endAt);
        EXPECT_EQ(killAt + 1, endAt) << "the kill ends the dialog";
        dialog->unlock();
    }
    {
        SCOPED_TRACE("the peer's INVITE (IST)");
        RawSipPeer caller(TRANSPORT_TCP, stack->getLocalPort());
        ASSERT_TRUE(caller.connected);
        std::string callId = uniqueCallId("in");
        std::string branch = "z9hG4bK-kill-" + callId;
        std::string head = " sip:gw@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:" + std::to_string(caller.port) +
                           ";branch=" + branch + "\r\nMax-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=pk\r\n";
        std::string tail = "Call-ID: " + callId + "\r\nContact: <sip:peer@127.0.0.1:" + std::to_string(caller.port) +
                           ";transport=tcp>\r\nContent-Length: 0\r\n\r\n";
        size_t logAt = qvtest::logSize();
        caller.send("INVITE" + head + "To: <sip:gw@127.0.0.1>\r\nCSeq: 1 INVITE\r\n" + tail);
        ASSERT_EQ(100, caller.responseTo(1, "INVITE", nullptr, false));
        SIPDialog* dialog = nullptr;
        ASSERT_TRUE(eventually([&] {
            stack->lock();
            dialog = stack->findCallDialogByCallId(callId.c_str());
            if (dialog != nullptr)
                dialog->lock();
            stack->unlock();
            return dialog != nullptr;
        }));
        EXPECT_EQ(SIPDialog::STATE_EARLY, dialog->getState());
        SIPTransaction* invite = dialog->findLastTransaction(SIPStack::METHOD_INVITE, false);
        ASSERT_NE(nullptr, invite);
        int id = invite->getTransactionId();
        {
            stack->lock();
            SIPRequest request(invite->getOrigMessage());
            SIPResponse* busy = request.createResponse(dialog, 486, nullptr);
            invite->sendResponse(busy);
            delete busy;
            stack->unlock();
        }
        std::string refused;
        ASSERT_EQ(486, caller.responseTo(1, "INVITE", &refused));
        EXPECT_EQ(SIPDialog::STATE_EARLY, dialog->getState());
        caller.send("ACK" + head + "To: <sip:gw@127.0.0.1>;tag=" + dialog->getLocalTag() + "\r\nCSeq: 1 ACK\r\n" +
                    tail);
        EXPECT_TRUE(eventually([&] { return dialog->getState() == SIPDialog::STATE_TERMINATED; }));
        EXPECT_TRUE(logged(logAt, line + "cb_ist_kill_transaction: Kill IST transaction " + std::to_string(id)));
        EXPECT_TRUE(logged(logAt, "SIPDialog::setState: dialog " + std::to_string(dialog->getId()) +
                                      " EARLY -> TERMINATED"));
        dialog->unlock();
        recorder.drain(50);  // the new call's event holds the dialog
    }
}

class CancelTest : public EndTest {
protected:
    void SetUp() override
    {
        EndTest::SetUp();
        ASSERT_TRUE(stack.ok);
    }
    void TearDown() override
    {
        EndTest::TearDown();
        peer.all(50);
    }

    SIPClientTransaction* invite(std::string& callId, std::string& received)
    {
        callId = uniqueCallId("inv");
        SIPClientTransaction* t = sendOut(stack, requestTo(stack.get(), "INVITE", peer.port, 10, callId));
        received = peer.next("INVITE");
        return t;
    }

    void answer(std::string const& text) { peer.answer(text, stack->getLocalPort()); }
    std::string contact() const { return "Contact: <sip:uas@127.0.0.1:" + std::to_string(peer.port) + ">\r\n"; }

    static int waitReason(SIPTransaction* t)
    {
        int status = 0, after = 0;
        return t->waitForResponse(status, after, 5);
    }

    RunningStack stack{TRANSPORT_UDP, SHORT_T1, 80};
    Peer peer;
};

// Hang-up before any response: the waiter is woken as killed; no CANCEL may
// go yet. The transaction stays with the stack, which collects it once the
// INVITE has timed out.
TEST_F(CancelTest, BeforeAnyResponseKillsAndIsCollected)
{
    std::string callId, req;
    SIPClientTransaction* t = invite(callId, req);
    ASSERT_NE(nullptr, t);
    ASSERT_FALSE(req.empty());
    size_t logAt = qvtest::logSize();
    stack->cancelCall(port, channel);
    EXPECT_EQ(SIPTransaction::ERROR_KILLED, waitReason(t));
    EXPECT_TRUE(logged(logAt, "SIPStack:cancelCall: Kill call if cancelled before response received."));
    EXPECT_EQ(1, stack->getNumTransactions());
    EXPECT_EQ(0, countMethod(peer.beforeProbe(stack->getLocalPort()), "CANCEL"));

    // A second hang-up finds nothing more to do.
    logAt = qvtest::logSize();
    stack->cancelCall(port, channel);
    EXPECT_TRUE(logged(logAt, "SIPStack::cancelCall: Nothing to cancel at 3:0"));

    EXPECT_TRUE(releaseAndCollect(stack));
}

// Hang-up before any response, and the peer answers 180 afterwards: the
// CANCEL goes out then, and a crossing 200 is acknowledged and ended.
TEST_F(CancelTest, ProvisionalAfterEarlyHangUpSendsCancel)
{
    std::string callId, req;
    SIPClientTransaction* t = invite(callId, req);
    ASSERT_NE(nullptr, t);
    stack->cancelCall(port, channel);
    EXPECT_EQ(SIPTransaction::ERROR_KILLED, waitReason(t));
    answer(reply(req, 180, "Ringing", contact()));
    std::string cancel = peer.next("CANCEL");
    ASSERT_FALSE(cancel.empty());
    EXPECT_EQ(callId, header(cancel, "Call-ID"));
    EXPECT_TRUE(t->isCancelled());
    recorder.drain(100);
    EXPECT_EQ(0, recorder.count(Event::SIG_REMOTE_RING));
    EXPECT_EQ(nullptr, stack->findCallDialogByPortAndChannel(port, channel));

    answer(reply(req, 200, "OK", contact()));
    ASSERT_FALSE(peer.next("ACK").empty());
    ASSERT_FALSE(peer.next("BYE").empty());
    SIPDialog* d = t->getDialog();
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(SIPDialog::STATE_TERMINATED, d->getState());
}

// Hang-up after 100 Trying: woken as cancelled, the caller sends the CANCEL
// built from the INVITE.
TEST_F(CancelTest, AfterTryingWakesCancelled)
{
    std::string callId, req;
    SIPClientTransaction* t = invite(callId, req);
    ASSERT_NE(nullptr, t);
    answer(reply(req, 100, "Trying", "", "", ""));
    ASSERT_TRUE(eventually([&] { return t->getStatusCode() == 100; }));
    size_t logAt = qvtest::logSize();
    stack->cancelCall(port, channel);
    EXPECT_EQ(SIPTransaction::ERROR_CANCELLED, waitReason(t));
    EXPECT_TRUE(logged(logAt, "Cancel Transaction on port 3:0, trId="));
    EXPECT_EQ(1, stack->getNumTransactions());  // still listed, collected when it ends

    SIPRequest* cancel = t->createCancel();
    ASSERT_NE(nullptr, cancel);
    SIPClientTransaction* ct = stack->createTransaction();
    ct->lock();
    held.push_back(ct);
    ASSERT_TRUE(ct->sendRequest(cancel));
    delete cancel;
    std::string sent = peer.next("CANCEL");
    ASSERT_FALSE(sent.empty());
    answer(reply(sent, 200, "OK"));
    answer(reply(req, 487, "Request Terminated"));
    ASSERT_FALSE(peer.next("ACK").empty());  // libosip2's ACK for the 487
    EXPECT_TRUE(eventually([&] { return t->getStatusCode() == 487; }));
}

// Hang-up after 180: the early dialog is marked cancel-in-progress (it stays
// early) and the waiter is woken as cancelled; later provisional answers do
// not make it early again.
TEST_F(CancelTest, AfterRingingMarksDialog)
{
    std::string callId, req;
    SIPClientTransaction* t = invite(callId, req);
    ASSERT_NE(nullptr, t);
    answer(reply(req, 180, "Ringing", contact()));
    ASSERT_TRUE(recorder.waitFor(Event::SIG_REMOTE_RING));
    SIPDialog* d = t->getDialog();
    ASSERT_NE(nullptr, d);
    size_t logAt = qvtest::logSize();
    stack->cancelCall(port, channel);
    EXPECT_EQ(SIPTransaction::ERROR_CANCELLED, waitReason(t));
    EXPECT_TRUE(d->getCancelInProgress());
    EXPECT_EQ(SIPDialog::STATE_EARLY, d->getState());
    EXPECT_TRUE(logged(logAt, "Cancel dialog " + std::to_string(d->getId()) + ",trId="));

    recorder.clear();
    answer(reply(req, 183, "Session Progress", contact(), sdpBody(4000)));
    ASSERT_TRUE(eventually([&] { return t->getStatusCode() == 183; }));
    recorder.drain(100);
    EXPECT_EQ(0, recorder.count(Event::SIG_EARLY_MEDIA));

    answer(reply(req, 487, "Request Terminated"));
    ASSERT_FALSE(peer.next("ACK").empty());
    EXPECT_TRUE(eventually([&] { return d->getState() == SIPDialog::STATE_TERMINATED; }));
}

// Hang-up on a confirmed call sends a BYE in its dialog; when the BYE times
// out, the end of its transaction ends the dialog.
TEST_F(CancelTest, ConfirmedCallGetsBye)
{
    std::string callId, req;
    SIPClientTransaction* t = invite(callId, req);
    ASSERT_NE(nullptr, t);
    answer(reply(req, 200, "OK", contact()));
    ASSERT_EQ(SIPTransaction::ERROR_RESPONSE, waitReason(t));
    SIPDialog* d = t->getDialog();
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(SIPDialog::STATE_CONFIRMED, d->getState());
    d->sendAck();
    ASSERT_FALSE(peer.next("ACK").empty());

    stack->cancelCall(port, channel);
    std::string bye = peer.next("BYE");
    ASSERT_FALSE(bye.empty());
    EXPECT_EQ(callId, header(bye, "Call-ID"));
    // The peer stays silent: the BYE's transaction times out and is killed.
    EXPECT_TRUE(eventually([&] { return d->getState() == SIPDialog::STATE_TERMINATED; }));
    // One BYE: what else came were its retransmissions.
    for (std::string const& m : peer.beforeProbe(stack->getLocalPort())) {
        if (methodOf(m) == "BYE") {
            EXPECT_EQ(header(bye, "CSeq"), header(m, "CSeq"));
        }
    }
}

// Nothing pending on the line: only the log line.
TEST_F(CancelTest, NothingToCancel)
{
    size_t logAt = qvtest::logSize();
    stack->cancelCall(7, 1);
    EXPECT_TRUE(logged(logAt, "SIPStack::cancelCall: Nothing to cancel at 7:1"));
    EXPECT_EQ(0, stack->getNumTransactions());
    EXPECT_EQ(0, stack->getNumCallDialogs());
}

} // namespace
