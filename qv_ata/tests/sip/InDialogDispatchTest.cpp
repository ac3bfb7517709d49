// Dispatch of new requests into dialogs on a running stack. The dialogs are
// made the way the stack makes them: a server dialog from the peer's INVITE
// and our 180 (its INVITE server transaction in the dialog), a client dialog
// from the peer's 200 to our INVITE, a subscription dialog from the peer's
// 200 to our SUBSCRIBE. A raw socket of the test plays the peer over UDP
// and TCP. Where a request went is read from the dispatch's hand-over line
// in the log (which dialog, or the out-of-dialog handling), whatever the
// handlers then do with it; what is answered, from the wire.
#include "CallbackTestHarness.h"
#include "EventManager.h"
#include "OsipInclude.h"
#include "RawSipPeer.h"
#include "SIPDialog.h"
#include "SIPResponse.h"
#include "SIPServerTransaction.h"
#include "StackTestUtil.h"
#include "TCPMessageChannel.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace qvtest;

namespace {

using qvtest::header;

int statusOf(std::string const& m)
{
    return m.compare(0, 8, "SIP/2.0 ") == 0 ? atoi(m.c_str() + 8) : 0;
}

using Remote = RawSipPeer;

// What identifies a dialog on the wire, seen from the peer.
struct DialogIds {
    std::string callId;
    std::string peerTag;  // From tag of the peer's requests
    std::string ourTag;   // the stack's tag; empty for a request outside the dialog
};

std::string uniqueId(char const* what)
{
    static int n = 0;
    return std::string(what) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// A request of the peer in the dialog (with a Contact of the peer unless
// `extra` has one). `branch` repeats an earlier Via
// branch (the ACK of a final answer other than 2xx); empty makes a new one.
std::string peerRequest(Remote const& peer, DialogIds const& ids, std::string const& method, int cseq,
                        std::string const& extra = "", std::string const& branch = "")
{
    std::string port = std::to_string(peer.port);
    return method + " sip:gw@127.0.0.1:" + std::to_string(peer.stackPort) + " SIP/2.0\r\n" + "Via: SIP/2.0/" +
           peer.name() + " 127.0.0.1:" + port + ";branch=" + (branch.empty() ? "z9hG4bK-" + uniqueId("id") : branch) +
           ";rport\r\n" + "Max-Forwards: 70\r\n" + "From: <sip:peer@127.0.0.1>;tag=" + ids.peerTag + "\r\n" +
           "To: <sip:gw@127.0.0.1>" + (ids.ourTag.empty() ? "" : ";tag=" + ids.ourTag) + "\r\n" +
           "Call-ID: " + ids.callId + "\r\n" + "CSeq: " + std::to_string(cseq) + " " + method + "\r\n" +
           (extra.find("Contact:") != std::string::npos
                ? ""
                : "Contact: <sip:peer@127.0.0.1:" + port + (peer.tcp ? ";transport=tcp" : "") + ">\r\n") +
           extra + "Content-Length: 0\r\n\r\n";
}

std::string branchOf(std::string const& request)
{
    std::string via = header(request, "Via");
    size_t at = via.find("branch=");
    if (at == std::string::npos)
        return std::string();
    at += 7;
    return via.substr(at, via.find(';', at) - at);
}

std::string toTagOf(std::string const& message)
{
    std::string to = header(message, "To");
    size_t at = to.find(";tag=");
    return at == std::string::npos ? std::string() : to.substr(at + 5, to.find(';', at + 5) - at - 5);
}

// Holds the stack lock for a scope.
struct StackHold {
    explicit StackHold(SIPStack* s) : stack(s) { stack->lock(); }
    ~StackHold() { stack->unlock(); }
    StackHold(const StackHold&) = delete;
    StackHold& operator=(const StackHold&) = delete;
    SIPStack* stack;
};

SIPStack::METHOD methodNamed(char const* name)
{
    for (int m = SIPStack::METHOD_ACK; m <= SIPStack::METHOD_PRACK; ++m) {
        if (strcmp(SIPStack::getMethodString(static_cast<SIPStack::METHOD>(m)), name) == 0)
            return static_cast<SIPStack::METHOD>(m);
    }
    return SIPStack::METHOD_ACK;
}

// Hand-overs of `request` ("NOTIFY 1") to any subscription dialog since
// the log offset.
int handedToASubscription(size_t logAt, std::string const& request)
{
    int n = 0;
    for (std::string const& line : qvtest::logLinesSince(logAt))
        n += qvtest::logMessage(line).find(": " + request + " to subscription dialog ") != std::string::npos;
    return n;
}

int cseqOf(SIPTransaction* t)
{
    return t != nullptr ? t->getCSeq() : -1;
}

class InDialog : public ::testing::TestWithParam<TRANSPORT> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stack.ok);
        dbg.setLogLevel(DEBUG);
        if (GetParam() == TRANSPORT_TCP) {
            ASSERT_TRUE(peer.connected);
            // The stack keeps the connection once it has read from it; the
            // answers of the test's own server transactions go over it.
            DialogIds none{uniqueId("warm"), "w1", ""};
            peer.send(peerRequest(peer, none, "INFO", 1));
            ASSERT_EQ(481, peer.responseTo(1, "INFO"));
        }
    }

    void TearDown() override
    {
        // Nothing of the test may hold a dialog or transaction when the
        // stack goes (it deletes only what nobody holds), the events posted
        // for it included.
        dispatchEvents();
        for (SIPDialog* d : heldDialogs)
            d->unlock();
        heldDialogs.clear();
        for (SIPTransaction* t : heldTransactions)
            t->unlock();
        heldTransactions.clear();
    }

    // A call dialog made the way the stack makes one for a new incoming
    // INVITE: the INVITE server transaction with the peer's INVITE, the
    // server dialog from that INVITE and our 180 (sent to the peer), the
    // transaction in the dialog's incoming list, the dialog listed with
    // addCallDialog. With `confirm` our 200 follows and the dialog is
    // confirmed. The test holds a use count on the dialog.
    struct Call {
        SIPDialog* dialog = nullptr;
        SIPServerTransaction* invite = nullptr;
        DialogIds ids;
        std::string inviteText;
    };
    Call incomingCall(bool confirm)
    {
        Call c;
        c.ids = {uniqueId("call"), "pt-" + uniqueId("t"), ""};
        c.inviteText = peerRequest(peer, c.ids, "INVITE", 1);
        osip_event_t* event = osip_parse(c.inviteText.data(), c.inviteText.size());
        if (event == nullptr || event->sip == nullptr)
            return c;
        stack->lock();
        auto* invite = new SIPServerTransaction(stack.get());
        if (!invite->init(true, event->sip)) {
            stack->unlock();
            osip_event_free(event);
            delete invite;
            return c;
        }
        event->transactionid = invite->getTransactionId();
        osip_transaction_execute(invite->getTransaction(), event);
        SIPRequest request(invite->getOrigMessage());
        SIPResponse* ringing = request.createResponse(nullptr, 180, nullptr);
        auto* dialog = new SIPServerDialog(stack.get(), &request, ringing);
        dialog->lock();
        heldDialogs.push_back(dialog);
        // Signalling control has given the call a line.
        dialog->setPortAndChannel(0, 0);
        invite->setPortAndChannel(0, 0);
        dialog->addInTransaction(invite);
        invite->setDialog(dialog);
        dialog->setState(SIPDialog::STATE_EARLY);
        stack->addCallDialog(dialog);
        invite->sendResponse(ringing);
        delete ringing;
        stack->unlock();
        c.dialog = dialog;
        c.invite = invite;
        c.ids.ourTag = dialog->getLocalTag() != nullptr ? dialog->getLocalTag() : "";
        EXPECT_EQ(180, peer.responseTo(1, "INVITE", nullptr, false));
        if (confirm) {
            answer(c, 200);
            EXPECT_EQ(200, peer.responseTo(1, "INVITE"));
        }
        return c;
    }

    // Our final answer to the call's INVITE, in the dialog (a 2xx confirms
    // the dialog first, as the handling of a new call does).
    void answer(Call const& c, int code, char const* name = nullptr, char const* value = nullptr)
    {
        StackHold hold(stack.get());
        SIPRequest request(c.invite->getOrigMessage());
        SIPResponse* response = request.createResponse(c.dialog, code, nullptr);
        if (name != nullptr)
            response->addHeader(name, value);
        if (code >= 200 && code < 300)
            c.dialog->setState(SIPDialog::STATE_CONFIRMED);
        c.invite->sendResponse(response);
        delete response;
    }

    // Our final answer to a request a dialog keeps (a re-INVITE waits for
    // signalling control's).
    void answerKept(SIPTransaction* t, SIPDialog* dialog, int code)
    {
        StackHold hold(stack.get());
        SIPRequest request(t->getOrigMessage());
        SIPResponse* response = request.createResponse(dialog, code, nullptr);
        t->sendResponse(response);
        delete response;
    }

    // Lets the stack's collection run with the wall clock moved on by a
    // second per round until the call dialog is gone; the clock is put
    // back afterwards. True when it went.
    bool collected(unsigned int dialogId)
    {
        long shifted = 0;
        bool gone = false;
        for (int i = 0; i < 60 && !gone; ++i) {
            stack->wakeup();
            usleep(20000);
            gone = stack->findCallDialogById(dialogId) == nullptr;
            if (!gone) {
                qv_clock_shift_wall(1);
                ++shifted;
            }
        }
        qv_clock_shift_wall(-shifted);
        return gone;
    }

    // Hands the events posted so far to the (absent) listeners: the events
    // of in-dialog requests hold their transactions and dialogs until then.
    void dispatchEvents()
    {
        while (EventManager::getInstance()->pending() > 0)
            EventManager::getInstance()->run();
    }

    // The hand-over line of a request of the peer to a dialog.
    std::string toCall(SIPDialog* d, std::string const& method, int cseq)
    {
        return handOverLine(stack.get(), method, cseq, "call dialog " + std::to_string(d->getId()));
    }
    std::string anyToCall(SIPDialog* d) { return "to call dialog " + std::to_string(d->getId()); }

    void release(SIPDialog* d)
    {
        for (auto it = heldDialogs.begin(); it != heldDialogs.end(); ++it) {
            if (*it == d) {
                heldDialogs.erase(it);
                d->unlock();
                return;
            }
        }
    }

    RunningStack stack{GetParam()};
    Remote peer{GetParam(), stack->getLocalPort()};
    std::vector<SIPDialog*> heldDialogs;
    std::vector<SIPTransaction*> heldTransactions;
};

INSTANTIATE_TEST_SUITE_P(Transports, InDialog, ::testing::Values(TRANSPORT_UDP, TRANSPORT_TCP),
                         [](testing::TestParamInfo<TRANSPORT> const& i) {
                             return std::string(i.param == TRANSPORT_TCP ? "TCP" : "UDP");
                         });

// In-dialog requests reach the dialog's handler with their server
// transaction, which the dialog keeps; a re-INVITE moves the dialog's
// remote CSeq. With validation on, a CSeq not above the remote CSeq is
// answered 500 in the dialog; a SUBSCRIBE in a call gets 489. Once the
// dialog has ended, the stack's collection deletes it with every
// transaction it kept.
TEST_P(InDialog, RequestsReachTheCallDialogAndGoWithIt)
{
    Call c = incomingCall(true);
    ASSERT_NE(nullptr, c.dialog);
    ASSERT_EQ(SIPDialog::STATE_CONFIRMED, c.dialog->getState());
    ASSERT_EQ(1, c.dialog->getRemoteCSeq());
    ASSERT_TRUE(eventually([&] { return c.invite->getState() == SIPTransaction::STATE_TERMINATED; }));

    struct Row {
        char const* name;
        bool validate;
        char const* method;
        int cseq;
        int code;    // the dispatch's own answer; 0: handed to the dialog
        int answer;  // the dialog's first answer at once (0: none yet, 100 a provisional one)
        bool kept;   // the dialog keeps the transaction (else it is the stack's)
    };
    Row rows[] = {
        {"ACK of our 200", false, "ACK", 1, 0, 0, false},
        {"INFO", false, "INFO", 2, 0, 200, false},
        {"UPDATE", false, "UPDATE", 3, 0, 0, true},
        {"re-INVITE", false, "INVITE", 4, 0, 100, true},
        {"older CSeq, validation on", true, "INFO", 3, 500, 0, false},
        {"the remote CSeq again, validation on", true, "INFO", 4, 500, 0, false},
        {"older CSeq, validation off", false, "INFO", 3, 0, 200, false},
        {"newer CSeq, validation on", true, "INFO", 5, 0, 200, false},
        {"NOTIFY", false, "NOTIFY", 6, 0, 200, false},
        {"SUBSCRIBE", false, "SUBSCRIBE", 7, 489, 0, false},
    };
    std::vector<int> kept = {c.invite->getTransactionId()};
    SIPTransaction* reInvite = nullptr;
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        stack->setValidateMessage(r.validate);
        size_t logAt = qvtest::logSize();
        std::string extra = strcmp(r.method, "NOTIFY") == 0   ? "Event: refer\r\n"
                            : strcmp(r.method, "INVITE") == 0 ? "Contact: <sip:moved@127.0.0.1:5999>\r\n"
                                                              : "";
        peer.send(peerRequest(peer, c.ids, r.method, r.cseq, extra));
        if (r.code != 0) {
            std::string response;
            EXPECT_EQ(r.code, peer.responseTo(r.cseq, r.method, &response));
            EXPECT_EQ(c.ids.ourTag, toTagOf(response));  // answered in the dialog
            EXPECT_NE(r.cseq, cseqOf(c.dialog->findLastTransaction(methodNamed(r.method), false)));
            EXPECT_EQ(0, handOvers(logAt, anyToCall(c.dialog)));
            continue;
        }
        ASSERT_TRUE(handedOver(logAt, toCall(c.dialog, r.method, r.cseq)));
        if (r.answer != 0) {
            std::string response;
            EXPECT_EQ(r.answer, peer.responseTo(r.cseq, r.method, &response, r.answer >= 200));
            EXPECT_EQ(c.ids.ourTag, toTagOf(response));
        }
        if (strcmp(r.method, "ACK") == 0)
            continue;  // no transaction
        SIPStack::METHOD method = methodNamed(r.method);
        // The hand-over line comes before the dialog keeps the request, both
        // under the stack lock: holding it waits for the dialog.
        StackHold hold(stack.get());
        SIPTransaction* t = c.dialog->findLastTransaction(method, false);
        if (!r.kept) {
            // Answered for good: the stack's list holds it until it ends.
            EXPECT_NE(r.cseq, cseqOf(t));
            continue;
        }
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(r.cseq, t->getCSeq());
        EXPECT_EQ(c.dialog, t->getDialog());
        EXPECT_NE(nullptr, dynamic_cast<SIPServerTransaction*>(t));
        kept.push_back(t->getTransactionId());
        if (method == SIPStack::METHOD_INVITE) {
            EXPECT_EQ(r.cseq, c.dialog->getRemoteCSeq());
            // A target refresh: the dialog's remote target follows the Contact.
            osip_dialog_t* record = c.dialog->getDialog();
            ASSERT_TRUE(record != nullptr && record->remote_contact_uri != nullptr &&
                        record->remote_contact_uri->url != nullptr && record->remote_contact_uri->url->port != nullptr);
            EXPECT_STREQ("5999", record->remote_contact_uri->url->port);
            reInvite = t;
        }
    }
    stack->setValidateMessage(false);

    // The re-INVITE answered (nothing of the dialog still proceeding), the
    // call ended: the dialog goes, and with it what it kept.
    ASSERT_NE(nullptr, reInvite);
    answerKept(reInvite, c.dialog, 200);
    EXPECT_EQ(200, peer.responseTo(4, "INVITE"));
    ASSERT_TRUE(eventually([&] { return reInvite->getState() == SIPTransaction::STATE_TERMINATED; }));
    unsigned int id = c.dialog->getId();
    c.dialog->setState(SIPDialog::STATE_TERMINATED);
    release(c.dialog);
    dispatchEvents();  // the re-INVITE's and UPDATE's events hold the dialog
    ASSERT_TRUE(collected(id));
    for (int t : kept) {
        SCOPED_TRACE(t);
        EXPECT_EQ(nullptr, stack->findTransactionById(t));
    }
}

// After a BYE of the dialog (not in a transfer) only a BYE still goes to
// the dialog, and a NOTIFY once the dialog has ended; anything else is
// answered 481, and an ACK is dropped without an answer. In a transfer the
// dialog still takes its requests.
TEST_P(InDialog, AfterByeOnlyTheEndIsTaken)
{
    Call c = incomingCall(true);
    ASSERT_NE(nullptr, c.dialog);
    size_t byeAt = qvtest::logSize();
    peer.send(peerRequest(peer, c.ids, "BYE", 2));
    ASSERT_TRUE(handedOver(byeAt, toCall(c.dialog, "BYE", 2)));
    {
        // The hand-over line comes before the dialog keeps the request; both
        // happen under the stack lock, which therefore waits for the dialog.
        StackHold hold(stack.get());
        ASSERT_EQ(2, cseqOf(c.dialog->findLastTransaction(SIPStack::METHOD_BYE, false)));
    }

    struct Row {
        char const* name;
        SIPDialog::STATE state;
        bool transfer;
        char const* method;
        int code;  // the answer; 0: handed to the dialog; -1: dropped
    };
    Row rows[] = {
        {"INFO", SIPDialog::STATE_CONFIRMED, false, "INFO", 481},
        {"ACK", SIPDialog::STATE_CONFIRMED, false, "ACK", -1},
        {"NOTIFY while the dialog is up", SIPDialog::STATE_CONFIRMED, false, "NOTIFY", 481},
        {"re-INVITE", SIPDialog::STATE_CONFIRMED, false, "INVITE", 481},
        {"SUBSCRIBE", SIPDialog::STATE_CONFIRMED, false, "SUBSCRIBE", 481},
        {"BYE again", SIPDialog::STATE_CONFIRMED, false, "BYE", 0},
        {"NOTIFY of an ended dialog", SIPDialog::STATE_TERMINATED, false, "NOTIFY", 0},
        {"NOTIFY of a cancelled dialog", SIPDialog::STATE_CANCELLED, false, "NOTIFY", 0},
        {"INFO of an ended dialog", SIPDialog::STATE_TERMINATED, false, "INFO", 481},
        {"ACK of an ended dialog", SIPDialog::STATE_TERMINATED, false, "ACK", -1},
        {"INFO in a transfer", SIPDialog::STATE_TERMINATED, true, "INFO", 0},
    };
    int cseq = 3;
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        c.dialog->setState(r.state);
        if (r.transfer)
            c.dialog->setInTransfer();
        else
            c.dialog->clearInTransfer();
        size_t logAt = qvtest::logSize();
        int n = ++cseq;
        peer.send(peerRequest(peer, c.ids, r.method, n, strcmp(r.method, "NOTIFY") == 0 ? "Event: refer\r\n" : ""));
        if (r.code > 0) {
            std::string response;
            EXPECT_EQ(r.code, peer.responseTo(n, r.method, &response));
            EXPECT_EQ(c.ids.ourTag, toTagOf(response));
        } else if (r.code == 0) {
            EXPECT_TRUE(handedOver(logAt, toCall(c.dialog, r.method, n)));
            continue;
        } else {
            // Nothing comes back for the ACK: the INFO sent after it is
            // answered first, and the dialog saw neither. A late answer to
            // a request of an earlier row (a loaded machine) is passed over.
            int probe = ++cseq;
            peer.send(peerRequest(peer, c.ids, "INFO", probe));
            std::string m;
            do
                ASSERT_TRUE(peer.next(m, 3000));
            while (atoi(header(m, "CSeq").c_str()) < n);
            EXPECT_EQ(std::to_string(probe) + " INFO", header(m, "CSeq"));
            EXPECT_EQ(481, statusOf(m));
        }
        EXPECT_EQ(0, handOvers(logAt, anyToCall(c.dialog)));
    }
    c.dialog->clearInTransfer();
}

// A re-INVITE while the peer's earlier INVITE is not finished gets 500 with
// Retry-After 5 and the Warning; the dialog does not take it.
TEST_P(InDialog, ReInviteWhileThePeersInviteIsPendingGets500)
{
    Call c = incomingCall(false);
    ASSERT_NE(nullptr, c.dialog);
    ASSERT_TRUE(c.invite->isInProgress());
    size_t logAt = qvtest::logSize();
    std::string reInvite = peerRequest(peer, c.ids, "INVITE", 2);
    peer.send(reInvite);
    std::string response;
    ASSERT_EQ(500, peer.responseTo(2, "INVITE", &response));
    EXPECT_EQ("5", header(response, "Retry-After"));
    EXPECT_EQ("399 QV \"Previous INVITE is not completed or terminated\"", header(response, "Warning"));
    EXPECT_EQ(c.ids.ourTag, toTagOf(response));
    EXPECT_EQ(0, handOvers(logAt, anyToCall(c.dialog)));
    peer.send(peerRequest(peer, c.ids, "ACK", 2, "", branchOf(reInvite)));
    EXPECT_EQ(1, c.dialog->getRemoteCSeq());
    EXPECT_EQ(c.invite, c.dialog->findLastTransaction(SIPStack::METHOD_INVITE, false));
    EXPECT_TRUE(c.invite->isInProgress());
}

// The peer's INVITE got our 422 and its ACK; its retry with a new CSeq in
// the same dialog is a new call: the old dialog ends at once (deleted by the
// next collection) and the request goes to the handling of new requests.
// Over UDP the INVITE transaction is confirmed then (for T4); over TCP it
// has ended with the ACK, and the retry is still a new call.
TEST_P(InDialog, RetryAfterOur422IsANewCall)
{
    Call c = incomingCall(false);
    ASSERT_NE(nullptr, c.dialog);
    answer(c, 422, "Min-SE", "1800");
    std::string response;
    ASSERT_EQ(422, peer.responseTo(1, "INVITE", &response));
    DialogIds acked = c.ids;
    peer.send(peerRequest(peer, acked, "ACK", 1, "", branchOf(c.inviteText)));
    int ended = GetParam() == TRANSPORT_UDP ? SIPTransaction::STATE_CONFIRMED : SIPTransaction::STATE_TERMINATED;
    ASSERT_TRUE(eventually([&] { return c.invite->getState() == ended; }));

    size_t logAt = qvtest::logSize();
    DialogIds retry = c.ids;
    retry.ourTag.clear();  // a new INVITE: no To tag, the same Call-ID and From tag
    peer.send(peerRequest(peer, retry, "INVITE", 2, "Session-Expires: 1800\r\nMin-SE: 1800\r\n"));
    ASSERT_TRUE(handedOver(logAt, handOverLine(stack.get(), "INVITE", 2, "the out-of-dialog handling")));
    EXPECT_EQ(0, handOvers(logAt, anyToCall(c.dialog)));
    EXPECT_EQ(SIPDialog::STATE_TERMINATED, c.dialog->getState());
    unsigned int id = c.dialog->getId();
    release(c.dialog);
    stack->wakeup();
    EXPECT_TRUE(eventually([&] { return stack->findCallDialogById(id) == nullptr; }));
}

class InDialogUdp : public InDialog {
};

INSTANTIATE_TEST_SUITE_P(Udp, InDialogUdp, ::testing::Values(TRANSPORT_UDP),
                         [](testing::TestParamInfo<TRANSPORT> const&) { return std::string("UDP"); });

// A request of the stack to the peer in the dialog (UDP), made as text.
std::string stackRequest(SIPStack* stack, Remote const& peer, DialogIds const& ids, std::string const& method,
                         int cseq)
{
    std::string local = std::to_string(stack->getLocalPort());
    return method + " sip:peer@127.0.0.1:" + std::to_string(peer.port) + " SIP/2.0\r\n" +
           "Via: SIP/2.0/UDP 127.0.0.1:" + local + ";branch=z9hG4bK-" + uniqueId("gw") + ";rport\r\n" +
           "Max-Forwards: 70\r\n" + "From: <sip:gw@127.0.0.1>;tag=" + ids.ourTag + "\r\n" +
           "To: <sip:peer@127.0.0.1>" + (ids.peerTag.empty() ? "" : ";tag=" + ids.peerTag) + "\r\n" +
           "Call-ID: " + ids.callId + "\r\n" + "CSeq: " + std::to_string(cseq) + " " + method + "\r\n" +
           "Contact: <sip:gw@127.0.0.1:" + local + ">\r\n" + "Content-Length: 0\r\n\r\n";
}

// Our own re-INVITE of the dialog is pending: the peer's crossing re-INVITE
// gets 491, in a client dialog (the stack made it from the peer's 200 to our
// INVITE) and in a server dialog (the peer's call, whose INVITE the dialog
// still keeps). Once ours is answered, the peer's next re-INVITE reaches the
// dialog.
TEST_P(InDialogUdp, CrossingReInviteGets491)
{
    std::string contact = "Contact: <sip:peer@127.0.0.1:" + std::to_string(peer.port) + ">\r\n";
    for (bool ourCall : {true, false}) {
        SCOPED_TRACE(ourCall ? "client dialog" : "server dialog");
        SIPDialog* d = nullptr;
        DialogIds ids;
        int ourCSeq = 10;
        if (ourCall) {
            ids = {uniqueId("out"), "", "gw-" + uniqueId("t")};
            // Our call of port 0, line 1: the dialog the 200 makes serves it.
            SIPClientTransaction* placed = stack->createTransaction();
            placed->setPortAndChannel(0, 1);
            SIPClientTransaction* invite =
                send(stack.get(), stackRequest(stack.get(), peer, ids, "INVITE", ourCSeq), placed);
            ASSERT_NE(nullptr, invite);
            heldTransactions.push_back(invite);
            std::string received = peer.requestOf("INVITE");
            ASSERT_FALSE(received.empty());
            ids.peerTag = "pt-" + uniqueId("t");
            peer.send(qvtest::reply(received, 200, "OK", contact, "", ids.peerTag));
            ASSERT_TRUE(
                eventually([&] { return invite->getStatusCode() == 200 && invite->getDialog() != nullptr; }));
            d = invite->getDialog();
            d->lock();
            heldDialogs.push_back(d);
        } else {
            Call c = incomingCall(true);
            ASSERT_NE(nullptr, c.dialog);
            d = c.dialog;
            ids = c.ids;
            ourCSeq = 0;
        }
        ASSERT_EQ(SIPDialog::STATE_CONFIRMED, d->getState());
        int remote = d->getRemoteCSeq();

        SIPClientTransaction* ours = send(stack.get(), stackRequest(stack.get(), peer, ids, "INVITE", ++ourCSeq),
                                          d->createTransaction());
        ASSERT_NE(nullptr, ours);
        heldTransactions.push_back(ours);
        // libosip2 resends an INVITE after T1 of real time: under load a
        // resent earlier INVITE may still come first.
        std::string oursReceived;
        std::string oursCSeq = std::to_string(ourCSeq) + " INVITE";
        do
            oursReceived = peer.requestOf("INVITE");
        while (!oursReceived.empty() && rawHeader(oursReceived, "CSeq") != oursCSeq);
        ASSERT_FALSE(oursReceived.empty());
        ASSERT_TRUE(ours->isInProgress());

        size_t logAt = qvtest::logSize();
        int crossingCSeq = remote + 1 > 1 ? remote + 1 : 1;
        std::string crossing = peerRequest(peer, ids, "INVITE", crossingCSeq);
        peer.send(crossing);
        std::string response;
        ASSERT_EQ(491, peer.responseTo(crossingCSeq, "INVITE", &response));
        EXPECT_EQ(ids.ourTag, toTagOf(response));
        EXPECT_EQ(0, handOvers(logAt, anyToCall(d)));
        peer.send(peerRequest(peer, ids, "ACK", crossingCSeq, "", branchOf(crossing)));
        EXPECT_EQ(remote, d->getRemoteCSeq());

        peer.send(qvtest::reply(oursReceived, 200, "OK", contact));
        EXPECT_FALSE(peer.requestOf("ACK").empty());
        ASSERT_TRUE(eventually([&] { return !ours->isInProgress(); }));
        peer.send(peerRequest(peer, ids, "INVITE", crossingCSeq + 1));
        ASSERT_TRUE(handedOver(logAt, toCall(d, "INVITE", crossingCSeq + 1)));
        // The hand-over line comes before the dialog keeps the request; both
        // happen under the stack lock, which therefore waits for the dialog.
        StackHold hold(stack.get());
        EXPECT_EQ(crossingCSeq + 1, d->getRemoteCSeq());
        EXPECT_EQ(crossingCSeq + 1, cseqOf(d->findLastTransaction(SIPStack::METHOD_INVITE, false)));
    }
}

// A subscription dialog made by the peer's 200 to our SUBSCRIBE: a MESSAGE
// gets 501 with its Warning, other methods 501; a NOTIFY reaches the
// subscription handler (the dialog takes its CSeq) unless the previous
// NOTIFY is still unanswered (500, Retry-After 5, Warning); an answered one
// whose transaction still absorbs repeats does not stand in the way. A first
// NOTIFY of our SUBSCRIBE from another notifier (its own From tag) makes a
// second subscription dialog whose local CSeq is the SUBSCRIBE's.
TEST_P(InDialogUdp, SubscriptionDialogs)
{
    std::string callId = uniqueId("sub");
    SIPClientTransaction* subscribe = send(
        stack.get(), qvtest::requestTo(stack.get(), "SUBSCRIBE", peer.port, 7, callId,
                                       "Event: message-summary\r\nExpires: 3600\r\n"));
    ASSERT_NE(nullptr, subscribe);
    heldTransactions.push_back(subscribe);
    std::string received = peer.requestOf("SUBSCRIBE");
    ASSERT_FALSE(received.empty());
    std::string contact = "Contact: <sip:peer@127.0.0.1:" + std::to_string(peer.port) + ">\r\n";
    peer.send(qvtest::reply(received, 200, "OK", contact + "Expires: 3600\r\n"));
    ASSERT_TRUE(eventually([&] { return subscribe->getStatusCode() == 200 && subscribe->getDialog() != nullptr; }));
    SIPDialog* d = stack->findSubscribeDialogByCallId(callId.c_str());
    ASSERT_NE(nullptr, d);
    d->lock();
    heldDialogs.push_back(d);
    ASSERT_EQ(SIPDialog::STATE_CONFIRMED, d->getState());
    DialogIds ids{callId, "peer1", "gwtag"};

    struct Row {
        char const* name;
        char const* method;
        char const* fromTag;
        int code;
        char const* warning;
    };
    Row rows[] = {
        {"MESSAGE", "MESSAGE", "peer1", 501, "399 QV \"In-dialog MESSAGE not implemented\""},
        {"SUBSCRIBE", "SUBSCRIBE", "peer1", 501, ""},
        {"REFER", "REFER", "peer1", 501, ""},
        {"UPDATE", "UPDATE", "peer1", 501, ""},
        {"PRACK", "PRACK", "peer1", 501, ""},
        {"UPDATE of no dialog", "UPDATE", "stranger", 481, ""},
    };
    int cseq = 0;
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        DialogIds to = ids;
        to.peerTag = r.fromTag;
        int n = ++cseq;
        peer.send(peerRequest(peer, to, r.method, n));
        std::string response;
        EXPECT_EQ(r.code, peer.responseTo(n, r.method, &response));
        EXPECT_EQ(r.warning, header(response, "Warning"));
        EXPECT_EQ("gwtag", toTagOf(response));
    }
    EXPECT_EQ(-1, d->getRemoteCSeq());

    // NOTIFYs. The subscription's handler answers each at once.
    std::string notifyHeaders = "Event: message-summary\r\nSubscription-State: active;expires=3600\r\n";
    std::string toSubscription = "subscription dialog " + std::to_string(d->getId());
    size_t logAt = qvtest::logSize();
    peer.send(peerRequest(peer, ids, "NOTIFY", 10, notifyHeaders));
    ASSERT_TRUE(handedOver(logAt, handOverLine(stack.get(), "NOTIFY", 10, toSubscription)));
    ASSERT_EQ(200, peer.responseTo(10, "NOTIFY"));
    SIPTransaction* first = d->findLastTransaction(SIPStack::METHOD_NOTIFY, false);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(10, first->getCSeq());
    EXPECT_EQ(d, first->getDialog());
    EXPECT_EQ(10, d->getRemoteCSeq());

    // Answered, the previous NOTIFY no longer stands in the way, though its
    // transaction lives on to absorb repeats (32 s over UDP).
    ASSERT_TRUE(eventually([&] { return first->getState() == SIPTransaction::STATE_COMPLETED; }));
    peer.send(peerRequest(peer, ids, "NOTIFY", 11, notifyHeaders));
    ASSERT_TRUE(handedOver(logAt, handOverLine(stack.get(), "NOTIFY", 11, toSubscription)));
    EXPECT_EQ(200, peer.responseTo(11, "NOTIFY"));
    EXPECT_EQ(11, cseqOf(d->findLastTransaction(SIPStack::METHOD_NOTIFY, false)));

    // A NOTIFY of the dialog still unanswered (kept here without answer, as
    // a handler still at work would) refuses the next one.
    SIPServerTransaction* pending = nullptr;
    {
        std::string text = peerRequest(peer, ids, "NOTIFY", 12, notifyHeaders);
        osip_event_t* event = osip_parse(text.data(), text.size());
        ASSERT_NE(nullptr, event);
        StackHold hold(stack.get());
        pending = new SIPServerTransaction(stack.get());
        ASSERT_TRUE(pending->init(false, event->sip));
        event->transactionid = pending->getTransactionId();
        osip_transaction_execute(pending->getTransaction(), event);
        pending->setDialog(d);
        d->addInTransaction(pending);
    }
    ASSERT_EQ(SIPTransaction::STATE_TRYING, pending->getState());
    size_t refusedAt = qvtest::logSize();
    peer.send(peerRequest(peer, ids, "NOTIFY", 13, notifyHeaders));
    std::string response;
    ASSERT_EQ(500, peer.responseTo(13, "NOTIFY", &response));
    EXPECT_EQ("399 QV \"Previous NOTIFY not terminated\"", header(response, "Warning"));
    EXPECT_EQ("5", header(response, "Retry-After"));
    EXPECT_EQ(0, handOvers(refusedAt, "to " + toSubscription));
    answerKept(pending, d, 200);
    ASSERT_EQ(200, peer.responseTo(12, "NOTIFY"));
    peer.send(peerRequest(peer, ids, "NOTIFY", 14, notifyHeaders));
    ASSERT_TRUE(handedOver(logAt, handOverLine(stack.get(), "NOTIFY", 14, toSubscription)));
    // The hand-over line comes before the handler runs: the NOTIFY joins the
    // dialog on the stack's thread, under the stack's lock.
    EXPECT_TRUE(eventually([&] {
        StackHold hold(stack.get());
        return cseqOf(d->findLastTransaction(SIPStack::METHOD_NOTIFY, false)) == 14;
    })) << "the NOTIFY joins its dialog";

    // A NOTIFY with our Call-ID whose To tag is not our SUBSCRIBE's From tag
    // is no NOTIFY of ours: answered outside dialogs.
    DialogIds stranger{callId, "peer3", "other"};
    peer.send(peerRequest(peer, stranger, "NOTIFY", 1, "Event: presence\r\n"));
    EXPECT_EQ(200, peer.responseTo(1, "NOTIFY"));
    EXPECT_EQ(0, handedToASubscription(logAt, "NOTIFY 1"));

    // Another notifier answers our SUBSCRIBE (its own From tag).
    int lowestId = subscribe->getTransactionId();
    DialogIds forked{callId, "peer2", "gwtag"};
    peer.send(peerRequest(peer, forked, "NOTIFY", 1, notifyHeaders));
    ASSERT_TRUE(eventually([&] { return handedToASubscription(logAt, "NOTIFY 1") == 1; }));
    SIPDialog* made = nullptr;
    SIPTransaction* notify = nullptr;
    {
        // The NOTIFY's server transaction is the newest one of the stack
        // (libosip2 numbers transactions in order); its dialog is the new one.
        StackHold hold(stack.get());
        for (int id = lowestId + 1; id < lowestId + 200; ++id) {
            SIPTransaction* t = stack->findTransactionById(id);
            if (t != nullptr && t->getDialog() != nullptr && t->getDialog() != d)
                notify = t;
        }
        if (notify != nullptr) {
            made = notify->getDialog();
            made->lock();
            heldDialogs.push_back(made);
        }
    }
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(1, notify->getCSeq());
    EXPECT_EQ(notify, made->findLastTransaction(SIPStack::METHOD_NOTIFY, false));
    EXPECT_EQ(7, made->getLocalCSeq());
    EXPECT_EQ(1, made->getRemoteCSeq());
    ASSERT_NE(nullptr, made->getCallId());
    EXPECT_EQ(callId, made->getCallId());
    ASSERT_NE(nullptr, made->getRemoteTag());
    EXPECT_STREQ("peer2", made->getRemoteTag());
    ASSERT_NE(nullptr, made->getLocalTag());
    EXPECT_STREQ("gwtag", made->getLocalTag());
    EXPECT_EQ(d, stack->findSubscribeDialogByCallId(callId.c_str()));  // listed after the first
    // The new dialog is the one its notifier's next NOTIFY matches.
    size_t nextAt = qvtest::logSize();
    peer.send(peerRequest(peer, forked, "NOTIFY", 2, notifyHeaders));
    ASSERT_TRUE(handedOver(nextAt, handOverLine(stack.get(), "NOTIFY", 2,
                                                "subscription dialog " + std::to_string(made->getId()))));
    EXPECT_EQ(200, peer.responseTo(2, "NOTIFY"));
    EXPECT_EQ(2, cseqOf(made->findLastTransaction(SIPStack::METHOD_NOTIFY, false)));
}

}  // namespace
