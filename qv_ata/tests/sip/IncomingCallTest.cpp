// Incoming requests on a running stack, with a raw socket of the test as the
// peer over UDP and TCP (the account's proxy unless a case says otherwise)
// and SigHarness playing signalling control: the answers outside dialogs, a
// new call and its SIG_REMOTE_CONNECT, CANCEL, Replaces, the requests of an
// answered call, BYE in an early call, the ACK's SDP, the reliable 180 and
// its PRACK, the 2xx re-sent until the ACK, and the NOTIFYs of our
// message-summary subscription. Events are read from the harness's pump;
// what goes out, from the wire.
//
// Time: the PRACK timer's seconds pass by moving the wall clock; the 2xx
// re-sends run on short T1/T2 (their full-length timing is a peer test).
#include "CallbackTestHarness.h"
#include "OsipInclude.h"
#include "RawSipPeer.h"
#include "SIPDialog.h"
#include "SIPServerTransaction.h"
#include "SigHarness.h"
#include "StackTestUtil.h"
#include "TestRoot.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

using namespace qvtest;
using qvtest::RawSipPeer;
using qvtest::rawHeader;

namespace {

EventPump& pump()
{
    static EventPump* instance = new EventPump();
    return *instance;
}

std::string uniqueId(char const* what)
{
    static int n = 0;
    return std::string(what) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// Polls (generous bound) until the condition holds.
template <typename F>
bool eventually(F condition, int ms = 3000)
{
    double end = qvtest::nowMs() + ms;
    while (!condition()) {
        if (qvtest::nowMs() > end)
            return false;
        usleep(5000);
    }
    return true;
}

// The first response of this class (final: 200 and above) to the request
// "cseq method" of the Call-ID within ms; other messages are skipped. The
// status code, 0 when none came.
int responseIn(RawSipPeer& peer, std::string const& callId, int cseq, std::string const& method,
               std::string* text = nullptr, bool final = true, int ms = 3000)
{
    std::string want = std::to_string(cseq) + " " + method;
    double end = qvtest::nowMs() + ms;
    std::string m;
    int left;
    while ((left = static_cast<int>(end - qvtest::nowMs())) > 0 && peer.next(m, left)) {
        int code = RawSipPeer::statusOf(m);
        if (code == 0 || rawHeader(m, "CSeq") != want || rawHeader(m, "Call-ID") != callId || (final && code < 200))
            continue;
        if (text != nullptr)
            *text = m;
        return code;
    }
    return 0;
}

std::string toTagOf(std::string const& message)
{
    std::string to = rawHeader(message, "To");
    size_t at = to.find(";tag=");
    return at == std::string::npos ? std::string() : to.substr(at + 5, to.find(';', at + 5) - at - 5);
}

std::string branchOf(std::string const& request)
{
    std::string via = rawHeader(request, "Via");
    size_t at = via.find("branch=");
    if (at == std::string::npos)
        return std::string();
    at += 7;
    return via.substr(at, via.find(';', at) - at);
}

// A session description of the peer: one audio line on the port, with a
// direction attribute when given.
std::string sdpOf(int mediaPort, std::string const& direction = "")
{
    return qvtest::sdpBody(mediaPort) + (direction.empty() ? "" : "a=" + direction + "\r\n");
}

// The peer's side of a dialog.
struct PeerDialog {
    std::string callId;
    std::string peerTag;
    std::string ourTag;        // empty outside the dialog
    std::string inviteBranch;  // of the peer's INVITE that made the dialog
};

// A request of the peer: to the gateway's user `user`, in the dialog when
// ourTag is known, with the extra header lines (each ending in CR LF), a
// body of the content type, and a repeated branch when given (the ACK of a
// failure answer, a CANCEL).
struct PeerRequest {
    std::string method;
    int cseq = 1;
    std::string extra;
    std::string body;
    std::string contentType = "application/sdp";
    std::string branch;
    std::string from = "\"Caller\" <sip:5551234@127.0.0.1>";
    std::string user = "gw";
};

std::string peerRequest(RawSipPeer const& peer, PeerDialog const& d, PeerRequest const& r)
{
    std::string port = std::to_string(peer.port);
    std::string text = r.method + " sip:" + r.user + "@127.0.0.1:" + std::to_string(peer.stackPort) +
                       " SIP/2.0\r\nVia: SIP/2.0/" + peer.name() + " 127.0.0.1:" + port + ";branch=" +
                       (r.branch.empty() ? "z9hG4bK-" + uniqueId("in") : r.branch) +
                       ";rport\r\nMax-Forwards: 70\r\nFrom: " + r.from + ";tag=" + d.peerTag + "\r\nTo: <sip:" +
                       r.user + "@127.0.0.1>" + (d.ourTag.empty() ? "" : ";tag=" + d.ourTag) + "\r\nCall-ID: " +
                       d.callId + "\r\nCSeq: " + std::to_string(r.cseq) + " " + r.method +
                       "\r\nContact: <sip:peer@127.0.0.1:" + port + (peer.tcp ? ";transport=tcp" : "") + ">\r\n" +
                       r.extra;
    if (!r.body.empty())
        text += "Content-Type: " + r.contentType + "\r\n";
    return text + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
}

// What the stack sent the peer before it answered two probes (INFOs
// outside dialogs, 481): the stack reads and answers a peer's messages in
// order, so whatever it was going to send for what came before is in by
// then. `answered` is false when a probe's answer did not come.
std::vector<std::string> beforeProbe(RawSipPeer& peer, bool* answered)
{
    std::vector<std::string> before;
    *answered = true;
    for (int i = 0; i < 2; ++i) {
        PeerDialog probe{uniqueId("probe"), "pr", "", ""};
        PeerRequest info;
        info.method = "INFO";
        peer.send(peerRequest(peer, probe, info));
        double end = qvtest::nowMs() + 5000;
        std::string m;
        bool got = false;
        int left;
        while (!got && (left = static_cast<int>(end - qvtest::nowMs())) > 0 && peer.next(m, left)) {
            if (rawHeader(m, "Call-ID") == probe.callId)
                got = true;
            else
                before.push_back(m);
        }
        *answered = *answered && got;
    }
    return before;
}

// Re-sends of our 180 among messages.
int ringingIn(std::vector<std::string> const& messages)
{
    int n = 0;
    for (std::string const& m : messages)
        n += RawSipPeer::statusOf(m) == 180;
    return n;
}

class Incoming : public ::testing::TestWithParam<TRANSPORT> {
protected:
    void SetUp() override
    {
        pump();
        ASSERT_TRUE(gw.ok());
        dbg.setLogLevel(DEBUG);
        if (GetParam() == TRANSPORT_TCP) {
            ASSERT_TRUE(peer.connected);
            // The stack keeps the connection once it has read from it.
            PeerDialog none{uniqueId("warm"), "w1", "", ""};
            PeerRequest info;
            info.method = "INFO";
            peer.send(peerRequest(peer, none, info));
            ASSERT_EQ(481, responseIn(peer, none.callId, 1, "INFO"));
        }
        proxyIsPeer(true);
    }

    void TearDown() override
    {
        pump().sync();
        qv_clock_reset();
    }

    // The peer is the account's proxy, or the account's proxy is elsewhere.
    void proxyIsPeer(bool yes)
    {
        std::string proxy = yes ? "127.0.0.1:" + std::to_string(peer.port) : "127.0.0.1:9";
        gw.get()->setProxyUrl(proxy.c_str());
    }

    // A call from the peer: the INVITE (with the extra headers and body),
    // its 100, the SIG_REMOTE_CONNECT; signalling control gives the call
    // port and line (unless port is -1). The dialog's ids go to `d`.
    SeenEvent incoming(PeerDialog& d, PeerRequest const& invite, int port, int channel,
                       std::string* inviteText = nullptr)
    {
        SeenEvent connect;
        d.callId = uniqueId("call");
        d.peerTag = uniqueId("pt");
        d.ourTag.clear();
        size_t from = pump().mark();
        std::string text = peerRequest(peer, d, invite);
        d.inviteBranch = branchOf(text);
        if (inviteText != nullptr)
            *inviteText = text;
        peer.send(text);
        EXPECT_EQ(100, responseIn(peer, d.callId, invite.cseq, "INVITE", nullptr, false));
        EXPECT_TRUE(pump().waitFor(Event::SIG_REMOTE_CONNECT, gw.netPort(), from, 5000, &connect));
        if (connect.transactionId < 0)
            return connect;
        gw.get()->lock();
        SIPTransaction* t = gw.get()->findTransactionById(connect.transactionId);
        if (t != nullptr && t->getDialog() != nullptr && t->getDialog()->getLocalTag() != nullptr)
            d.ourTag = t->getDialog()->getLocalTag();
        gw.get()->unlock();
        if (port != -1) {
            EXPECT_TRUE(gw.takeCall(connect.transactionId, port, channel));
        }
        return connect;
    }

    // The peer's ACK of our failure answer to its INVITE (the INVITE's
    // branch): our answer is not sent again.
    void ackFailure(PeerDialog const& d)
    {
        PeerRequest ack;
        ack.method = "ACK";
        ack.branch = d.inviteBranch;
        peer.send(peerRequest(peer, d, ack));
    }

    // An answered call of port, line: INVITE with SDP, 180, 200, ACK.
    bool answered(PeerDialog& d, int port, int channel)
    {
        PeerRequest invite;
        invite.method = "INVITE";
        invite.body = sdpOf(40000);
        SeenEvent connect = incoming(d, invite, port, channel);
        if (connect.transactionId < 0)
            return false;
        gw.ring(connect.transactionId);
        if (responseIn(peer, d.callId, 1, "INVITE", nullptr, false) != 180)
            return false;
        auto accepted = std::async(std::launch::async, [&] { return gw.acceptCall(port, channel, sdpOf(50000)); });
        if (responseIn(peer, d.callId, 1, "INVITE") != 200)
            return false;
        PeerRequest ack;
        ack.method = "ACK";
        peer.send(peerRequest(peer, d, ack));
        return accepted.get();
    }

    // The dialog of a line (a use count held until release).
    SIPDialog* dialogOf(int port, int channel)
    {
        gw.get()->lock();
        SIPDialog* dialog = gw.get()->findCallDialogByPortAndChannel(port, channel);
        if (dialog == nullptr)
            dialog = gw.get()->findConfirmedDialogByPortAndChannel(port, channel);
        if (dialog != nullptr)
            dialog->lock();
        gw.get()->unlock();
        return dialog;
    }

    // Events of the type recorded since `from` (after every event posted so
    // far was recorded).
    std::vector<SeenEvent> events(int type, size_t from)
    {
        pump().sync();
        return pump().find(type, -1, from);
    }

    SigHarness gw{Account{"127.0.0.1:9", "gw", "", "", GetParam()}};
    RawSipPeer peer{GetParam(), gw.netPort()};
};

INSTANTIATE_TEST_SUITE_P(Transports, Incoming, ::testing::Values(TRANSPORT_UDP, TRANSPORT_TCP),
                         [](testing::TestParamInfo<TRANSPORT> const& i) {
                             return std::string(i.param == TRANSPORT_TCP ? "TCP" : "UDP");
                         });

// ---------------------------------------------------------------------------
// Outside dialogs

// OPTIONS 200; MESSAGE and REFER 488 with a Warning that names the method;
// SUBSCRIBE 501; REGISTER and an unknown method the stack passes on 405. No
// dialog comes of any of them.
TEST_P(Incoming, RequestsOutsideDialogsGetTheirAnswers)
{
    struct Row {
        char const* method;
        std::string extra;
        int code;
        char const* warning;
    } rows[] = {
        {"OPTIONS", "", 200, ""},
        {"MESSAGE", "", 488, "399 QV \"Out-of-dialog MESSAGE not supported\""},
        {"REFER", "Refer-To: <sip:200@127.0.0.1>\r\n", 488, "399 QV \"Out-of-dialog REFER not supported\""},
        {"SUBSCRIBE", "Event: message-summary\r\nExpires: 3600\r\n", 501, ""},
        {"REGISTER", "Expires: 3600\r\n", 405, ""},
    };
    int dialogs = gw.get()->getNumCallDialogs();
    for (Row const& r : rows) {
        SCOPED_TRACE(r.method);
        PeerDialog d{uniqueId("out"), uniqueId("pt"), "", ""};
        PeerRequest request;
        request.method = r.method;
        request.extra = r.extra;
        peer.send(peerRequest(peer, d, request));
        std::string response;
        EXPECT_EQ(r.code, responseIn(peer, d.callId, 1, r.method, &response));
        EXPECT_EQ(r.warning, rawHeader(response, "Warning"));
        EXPECT_FALSE(toTagOf(response).empty());
    }
    EXPECT_EQ(dialogs, gw.get()->getNumCallDialogs());
}

// CANCEL of an INVITE still proceeding: 200 to the CANCEL, 487 to the
// INVITE, the dialog cancelled and CALL_CANCELLED for the INVITE's line.
// After our 200 the CANCEL finds nothing left to cancel (481 in the
// dialog); a CANCEL that matches no INVITE gets 481.
TEST_P(Incoming, CancelStopsAProceedingInvite)
{
    PeerDialog d;
    PeerRequest invite;
    invite.method = "INVITE";
    std::string inviteText;
    SeenEvent connect = incoming(d, invite, 2, 1, &inviteText);
    ASSERT_GE(connect.transactionId, 0);
    SIPDialog* dialog = dialogOf(2, 1);
    ASSERT_NE(nullptr, dialog);

    size_t from = pump().mark();
    PeerRequest cancel;
    cancel.method = "CANCEL";
    cancel.branch = branchOf(inviteText);
    PeerDialog outside = d;
    outside.ourTag.clear();
    peer.send(peerRequest(peer, outside, cancel));
    EXPECT_EQ(200, responseIn(peer, d.callId, 1, "CANCEL"));
    std::string terminated;
    EXPECT_EQ(487, responseIn(peer, d.callId, 1, "INVITE", &terminated));
    EXPECT_EQ(d.ourTag, toTagOf(terminated));
    EXPECT_EQ(SIPDialog::STATE_CANCELLED, dialog->getState());
    std::vector<SeenEvent> cancelled = events(Event::CALL_CANCELLED, from);
    ASSERT_EQ(1u, cancelled.size());
    EXPECT_EQ(2, cancelled[0].port);
    EXPECT_EQ(1, cancelled[0].channel);
    PeerRequest ack;
    ack.method = "ACK";
    ack.branch = branchOf(inviteText);
    peer.send(peerRequest(peer, d, ack));
    dialog->unlock();

    // Answered first: nothing left to cancel.
    PeerDialog second;
    std::string secondInvite;
    SeenEvent other = incoming(second, invite, 3, 0, &secondInvite);
    ASSERT_GE(other.transactionId, 0);
    gw.reject(other.transactionId, 486);
    ASSERT_EQ(486, responseIn(peer, second.callId, 1, "INVITE"));
    from = pump().mark();
    PeerDialog secondOutside = second;
    secondOutside.ourTag.clear();
    cancel.branch = branchOf(secondInvite);
    peer.send(peerRequest(peer, secondOutside, cancel));
    std::string late;
    EXPECT_EQ(481, responseIn(peer, second.callId, 1, "CANCEL", &late));
    EXPECT_EQ(second.ourTag, toTagOf(late));
    EXPECT_EQ(0u, events(Event::CALL_CANCELLED, from).size());
    ack.branch = branchOf(secondInvite);
    peer.send(peerRequest(peer, second, ack));

    // Nothing to cancel at all.
    PeerDialog nothing{uniqueId("none"), uniqueId("pt"), "", ""};
    cancel.branch.clear();
    peer.send(peerRequest(peer, nothing, cancel));
    EXPECT_EQ(481, responseIn(peer, nothing.callId, 1, "CANCEL"));
}

// A new INVITE: 100, an early server dialog and SIG_REMOTE_CONNECT with the
// caller's name and number, the first Alert-Info's URI (as stored for a
// value without one) and info parameter, and the user parts of the
// Request-URI and From. The network's assertion of the caller counts only
// from the account's proxy; anyone else's INVITE shows its From. Privacy:
// id hides the caller from everyone.
TEST_P(Incoming, NewCallPostsRemoteConnect)
{
    std::string pai = "P-Asserted-Identity: \"Alice\" <sip:4930123@127.0.0.1>\r\n";
    std::string alert = "Alert-Info: info=ring2\r\n";
    struct Row {
        char const* name;
        bool fromProxy;
        std::string extra;
        char const* callerName;
        char const* number;
        char const* alertUri;
        char const* alertParam;
    } rows[] = {
        {"asserted by the proxy", true, pai + alert, "Alice", "4930123", "<http://127.0.0.1>", "ring2"},
        {"asserted by a stranger", false, pai + alert, "Caller", "5551234", "<http://127.0.0.1>", "ring2"},
        {"Remote-Party-ID of the proxy", true, "Remote-Party-ID: \"Bob\" <sip:777@127.0.0.1>;party=calling\r\n",
         "Bob", "777", NONE, NONE},
        {"Privacy: id from the proxy", true, "Privacy: id\r\n" + pai, "Anonymous", "anonymous", NONE, NONE},
        {"Privacy: id from a stranger", false, "Privacy: id\r\n", "Anonymous", "anonymous", NONE, NONE},
        {"Alert-Info with a URI", true, "Alert-Info: <http://10.0.0.1/ring.wav>;info=ring3\r\n", "Caller", "5551234",
         "<http://10.0.0.1/ring.wav>", "ring3"},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        proxyIsPeer(r.fromProxy);
        PeerDialog d;
        PeerRequest invite;
        invite.method = "INVITE";
        invite.extra = r.extra;
        invite.user = "200";
        SeenEvent connect = incoming(d, invite, -1, -1);
        ASSERT_GE(connect.transactionId, 0);
        EXPECT_EQ(r.callerName, connect.name);
        EXPECT_EQ(r.number, connect.number);
        EXPECT_EQ(r.alertUri, connect.alertInfoUri);
        EXPECT_EQ(r.alertParam, connect.alertInfoParam);
        EXPECT_EQ("200", connect.reqUriUser);
        EXPECT_EQ("5551234", connect.fromUser);
        EXPECT_EQ(gw.netPort(), connect.netPort);
        gw.get()->lock();
        SIPTransaction* t = gw.get()->findTransactionById(connect.transactionId);
        SIPDialog* dialog = t != nullptr ? t->getDialog() : nullptr;
        EXPECT_TRUE(dialog != nullptr && dialog->getState() == SIPDialog::STATE_EARLY && dialog->getPort() == -1);
        EXPECT_FALSE(d.ourTag.empty());
        gw.get()->unlock();
        gw.reject(connect.transactionId, 486);
        EXPECT_EQ(486, responseIn(peer, d.callId, 1, "INVITE"));
        ackFailure(d);
    }
    proxyIsPeer(true);
}

// An INVITE with Replaces naming a call of the stack by Call-ID, its local
// tag as to-tag and its remote tag as from-tag posts SIG_DIALOG_REPLACES
// bound to that call's port and line. The same Call-ID with other tags
// names no call: an ordinary new call.
TEST_P(Incoming, ReplacesNeedsCallIdAndBothTags)
{
    PeerDialog first;
    ASSERT_TRUE(answered(first, 4, 1));
    SIPDialog* replaced = dialogOf(4, 1);
    ASSERT_NE(nullptr, replaced);
    int replacedId = static_cast<int>(replaced->getId());
    replaced->unlock();

    struct Row {
        char const* name;
        std::string toTag;
        std::string fromTag;
        bool replaces;
    } rows[] = {
        {"both tags", first.ourTag, first.peerTag, true},
        {"tags swapped", first.peerTag, first.ourTag, false},
        {"wrong to-tag", "x" + first.ourTag, first.peerTag, false},
        {"no tags", "", "", false},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        PeerDialog d{uniqueId("rep"), uniqueId("pt"), "", ""};
        PeerRequest invite;
        invite.method = "INVITE";
        invite.body = sdpOf(40010);
        invite.extra = "Replaces: " + first.callId + (r.toTag.empty() ? "" : ";to-tag=" + r.toTag) +
                       (r.fromTag.empty() ? "" : ";from-tag=" + r.fromTag) + "\r\n";
        size_t from = pump().mark();
        std::string text = peerRequest(peer, d, invite);
        d.inviteBranch = branchOf(text);
        peer.send(text);
        EXPECT_EQ(100, responseIn(peer, d.callId, 1, "INVITE", nullptr, false));
        SeenEvent seen;
        int expected = r.replaces ? Event::SIG_DIALOG_REPLACES : Event::SIG_REMOTE_CONNECT;
        ASSERT_TRUE(pump().waitFor(expected, -1, from, 5000, &seen));
        int other = r.replaces ? Event::SIG_REMOTE_CONNECT : Event::SIG_DIALOG_REPLACES;
        EXPECT_EQ(0u, events(other, from).size());
        if (r.replaces) {
            EXPECT_EQ(4, seen.port);
            EXPECT_EQ(1, seen.channel);
            EXPECT_EQ(replacedId, seen.origDialogId);
            EXPECT_NE(replacedId, seen.dialogId);
        }
        gw.reject(seen.transactionId, 603);
        std::string refused;
        EXPECT_EQ(603, responseIn(peer, d.callId, 1, "INVITE", &refused));
        d.ourTag = toTagOf(refused);
        ackFailure(d);
    }
}

// ---------------------------------------------------------------------------
// In a call

// What the requests of an answered call get, and what they post.
TEST_P(Incoming, RequestsInACall)
{
    PeerDialog d;
    ASSERT_TRUE(answered(d, 5, 0));
    SIPDialog* dialog = dialogOf(5, 0);
    ASSERT_NE(nullptr, dialog);
    int cseq = 1;

    // re-INVITE: 100, SIG_REMOTE_RECONNECT, the offer pending until
    // signalling control answers.
    {
        SCOPED_TRACE("re-INVITE");
        size_t from = pump().mark();
        PeerRequest reinvite;
        reinvite.method = "INVITE";
        reinvite.cseq = ++cseq;
        reinvite.body = sdpOf(40002);
        std::string text = peerRequest(peer, d, reinvite);
        peer.send(text);
        std::string trying;
        EXPECT_EQ(100, responseIn(peer, d.callId, cseq, "INVITE", &trying, false));
        EXPECT_EQ(d.ourTag, toTagOf(trying));
        SeenEvent seen;
        ASSERT_TRUE(pump().waitFor(Event::SIG_REMOTE_RECONNECT, -1, from, 5000, &seen));
        EXPECT_EQ(5, seen.port);
        EXPECT_EQ(0, seen.channel);
        ASSERT_NE(nullptr, dialog->getReinviteSDP());
        EXPECT_NE(dialog->getSDP(), dialog->getReinviteSDP());
        ASSERT_TRUE(gw.answerReconnect(seen.transactionId, 200, sdpOf(50000)));
        EXPECT_EQ(200, responseIn(peer, d.callId, cseq, "INVITE"));
        EXPECT_EQ(nullptr, dialog->getReinviteSDP());
        EXPECT_EQ(1u, events(Event::SIG_MEDIA_CHANGE, from).size());
        PeerRequest ack;
        ack.method = "ACK";
        ack.cseq = cseq;
        peer.send(peerRequest(peer, d, ack));
    }
    // UPDATE without SDP: SIG_REMOTE_UPDATE, answered by signalling control.
    {
        SCOPED_TRACE("UPDATE");
        size_t from = pump().mark();
        PeerRequest update;
        update.method = "UPDATE";
        update.cseq = ++cseq;
        update.extra = "Session-Expires: 1800;refresher=uac\r\n";
        peer.send(peerRequest(peer, d, update));
        SeenEvent seen;
        ASSERT_TRUE(pump().waitFor(Event::SIG_REMOTE_UPDATE, -1, from, 5000, &seen));
        EXPECT_EQ(0u, events(Event::SIG_REMOTE_RECONNECT, from).size());
        ASSERT_TRUE(gw.answerReconnect(seen.transactionId, 200));
        EXPECT_EQ(200, responseIn(peer, d.callId, cseq, "UPDATE"));
    }

    // The rest: an answer at once and what is posted.
    std::string dtmf = "Signal=5\r\nDuration=160\r\n";
    std::string sipfrag = "message/sipfrag;version=2.0";
    struct Row {
        char const* name;
        char const* method;
        std::string extra;
        std::string body;
        std::string type;
        int code;
        int event;  // -1 none
        char const* warning;
        bool transfer;  // the dialog is in a transfer afterwards
    } rows[] = {
        {"REFER with Replaces", "REFER",
         "Refer-To: <sip:200@127.0.0.5?Replaces=call77%3Bto-tag%3D1%3Bfrom-tag%3D2>\r\nReferred-By: "
         "<sip:5551234@127.0.0.1>\r\n",
         "", "", 202, Event::SIG_REFER, "", true},
        {"sipfrag 180", "NOTIFY", "Event: refer\r\nSubscription-State: active\r\n", "SIP/2.0 180 Ringing\r\n", sipfrag,
         200, -1, "", true},
        {"sipfrag 200", "NOTIFY", "Event: refer;id=5\r\nSubscription-State: terminated\r\n", "SIP/2.0 200 OK\r\n",
         sipfrag, 200, Event::CALL_COMPLETED, "", false},
        {"sipfrag without a transfer", "NOTIFY", "Event: refer\r\n", "SIP/2.0 200 OK\r\n", sipfrag, 200, -1, "",
         false},
        {"REFER without Replaces", "REFER", "r: <sip:201@127.0.0.1>\r\n", "", "", 202, Event::SIG_REFER, "", true},
        {"sipfrag 486", "NOTIFY", "o: refer\r\nSubscription-State: terminated\r\n", "SIP/2.0 486 Busy Here\r\n",
         sipfrag, 200, Event::CALL_TRANSFER_FAILED, "", false},
        {"REFER without Refer-To", "REFER", "", "", "", 400, -1, "399 QV \"Missing Refer-To header\"", false},
        {"REFER with a bad Refer-To", "REFER", "Refer-To: <sip:\r\n", "", "", 400, -1,
         "399 QV \"Invalid Refer-To header\"", false},
        {"NOTIFY talk", "NOTIFY", "Event: talk\r\n", "", "", 200, Event::SIG_EVENT_TALK, "", false},
        {"NOTIFY hold", "NOTIFY", "Event: hold\r\n", "", "", 200, Event::SIG_EVENT_HOLD, "", false},
        {"NOTIFY of another event", "NOTIFY", "Event: dialog\r\n", "", "", 200, -1, "", false},
        {"INFO dtmf-relay", "INFO", "", dtmf, "application/dtmf-relay", 200, Event::SIG_REMOTE_DTMF, "", false},
        {"INFO hook flash", "INFO", "", "signal=hf", "application/hook-flash", 200, -1, "", false},
        {"INFO without body", "INFO", "", "", "", 200, -1, "", false},
        {"OPTIONS", "OPTIONS", "", "", "", 200, -1, "", false},
        {"PRACK without a reliable answer", "PRACK", "RAck: 1 1 INVITE\r\n", "", "", 481, -1, "", false},
        {"MESSAGE", "MESSAGE", "", "hello", "text/plain", 488, -1, "399 QV \"Request not supported\"", false},
        {"PUBLISH", "PUBLISH", "Event: presence\r\n", "", "", 488, -1, "399 QV \"Request not supported\"", false},
    };
    int lastNotify = 0;
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        size_t from = pump().mark();
        PeerRequest request;
        request.method = r.method;
        request.cseq = ++cseq;
        request.extra = r.extra;
        request.body = r.body;
        request.contentType = r.type;
        peer.send(peerRequest(peer, d, request));
        std::string response;
        EXPECT_EQ(r.code, responseIn(peer, d.callId, cseq, r.method, &response));
        EXPECT_EQ(d.ourTag, toTagOf(response));
        EXPECT_EQ(r.warning, rawHeader(response, "Warning"));
        // A REFER's event follows its 202 (and the NOTIFY).
        if (r.event != -1) {
            EXPECT_TRUE(pump().waitFor(r.event, -1, from, 5000));
        }
        pump().sync();
        for (int type : {Event::SIG_REFER, Event::CALL_COMPLETED, Event::CALL_TRANSFER_FAILED, Event::SIG_EVENT_TALK,
                         Event::SIG_EVENT_HOLD, Event::SIG_REMOTE_DTMF}) {
            std::vector<SeenEvent> seen = pump().find(type, -1, from);
            EXPECT_EQ(type == r.event ? 1u : 0u, seen.size()) << "event " << type;
            for (SeenEvent const& e : seen) {
                EXPECT_EQ(5, e.port);
                EXPECT_EQ(0, e.channel);
            }
        }
        EXPECT_TRUE(eventually([&] { return dialog->getInTransfer() == r.transfer; }));
        if (r.event == Event::SIG_REMOTE_DTMF) {
            EXPECT_EQ('5', pump().find(Event::SIG_REMOTE_DTMF, -1, from).at(0).digit);
        }
        if (r.event == Event::SIG_REFER) {
            SeenEvent refer = pump().find(Event::SIG_REFER, -1, from).at(0);
            EXPECT_EQ(static_cast<int>(dialog->getId()), refer.dialogId);
            if (r.extra.find("Replaces") != std::string::npos) {
                EXPECT_EQ("<sip:200@127.0.0.5>", refer.contact);
                EXPECT_EQ("call77;to-tag=1;from-tag=2", refer.replaces);
                ASSERT_NE(nullptr, dialog->getReferredBy());
                EXPECT_STREQ("<sip:5551234@127.0.0.1>", dialog->getReferredBy());
            } else {
                EXPECT_EQ("<sip:201@127.0.0.1>", refer.contact);
                EXPECT_EQ(NONE, refer.replaces);
            }
            // The implicit subscription's first NOTIFY, after the 202.
            std::string notify = peer.requestOf("NOTIFY");
            ASSERT_FALSE(notify.empty());
            EXPECT_EQ("refer", rawHeader(notify, "Event"));
            EXPECT_EQ("active;expires=60", rawHeader(notify, "Subscription-State"));
            std::string type = rawHeader(notify, "Content-Type");
            type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
            EXPECT_EQ(sipfrag, type);
            EXPECT_NE(std::string::npos, notify.find("\r\n\r\nSIP/2.0 100 Trying"));
            EXPECT_EQ(d.peerTag, toTagOf(notify));
            std::string notifyCSeq = rawHeader(notify, "CSeq");
            EXPECT_EQ(" NOTIFY", notifyCSeq.substr(notifyCSeq.find(' ')));
            int number = atoi(notifyCSeq.c_str());
            if (lastNotify != 0) {
                EXPECT_EQ(lastNotify + 1, number);
            }
            lastNotify = number;
            peer.send(qvtest::reply(notify, 200, "OK", "", "", ""));
        }
    }

    // BYE: 200 and SIG_REMOTE_DISCONNECT; the next BYE 481 and nothing.
    size_t from = pump().mark();
    PeerRequest bye;
    bye.method = "BYE";
    bye.cseq = ++cseq;
    peer.send(peerRequest(peer, d, bye));
    EXPECT_EQ(200, responseIn(peer, d.callId, cseq, "BYE"));
    EXPECT_EQ(SIPDialog::STATE_TERMINATED, dialog->getState());
    bye.cseq = ++cseq;
    peer.send(peerRequest(peer, d, bye));
    EXPECT_EQ(481, responseIn(peer, d.callId, cseq, "BYE"));
    std::vector<SeenEvent> gone = events(Event::SIG_REMOTE_DISCONNECT, from);
    ASSERT_EQ(1u, gone.size());
    EXPECT_EQ(5, gone[0].port);
    dialog->unlock();
}

// A REFER asks the gateway to place a call: with a proxy configured, only
// the account's servers may send one. A stranger's gets 403, nothing is
// posted and the dialog stays out of transfer.
TEST_P(Incoming, ReferOnlyFromTheAccountsServers)
{
    PeerDialog d;
    ASSERT_TRUE(answered(d, 6, 0));
    SIPDialog* dialog = dialogOf(6, 0);
    ASSERT_NE(nullptr, dialog);
    proxyIsPeer(false);
    size_t from = pump().mark();
    PeerRequest refer;
    refer.method = "REFER";
    refer.cseq = 2;
    refer.extra = "Refer-To: <sip:900@127.0.0.1>\r\n";
    peer.send(peerRequest(peer, d, refer));
    EXPECT_EQ(403, responseIn(peer, d.callId, 2, "REFER"));
    EXPECT_EQ(0u, events(Event::SIG_REFER, from).size());
    EXPECT_FALSE(dialog->getInTransfer());
    // Without any proxy, as the feature has it: accepted.
    gw.get()->setProxyUrl("");
    refer.cseq = 3;
    peer.send(peerRequest(peer, d, refer));
    EXPECT_EQ(202, responseIn(peer, d.callId, 3, "REFER"));
    EXPECT_TRUE(pump().waitFor(Event::SIG_REFER, -1, from, 5000));
    EXPECT_TRUE(eventually([&] { return dialog->getInTransfer(); }));
    dialog->unlock();
}

// The ACK of our 2xx with SDP: media other than the current one are
// promoted and posted (SIG_MEDIA_CHANGE), sendonly or inactive sets the
// hold bit 2 of the line, sendrecv clears it; the same media are promoted
// without an event; an ACK without SDP only ends the wait.
TEST_P(Incoming, AckWithSdpChangesTheMedia)
{
    struct Row {
        char const* name;
        std::string ackSdp;
        bool event;
        int holdBefore;
        int holdAfter;
    } rows[] = {
        {"sendonly", sdpOf(40020, "sendonly"), true, 0, 2},
        {"inactive", sdpOf(40020, "inactive"), true, 0, 2},
        {"other port, sendrecv", sdpOf(40022), true, 2, 0},
        {"same media", sdpOf(40000), false, 2, 2},
        {"no SDP", "", false, 2, 2},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        HoldFlags::clear(7, 1, 2);
        HoldFlags::set(7, 1, r.holdBefore);
        PeerDialog d;
        PeerRequest invite;
        invite.method = "INVITE";
        invite.body = sdpOf(40000);
        SeenEvent connect = incoming(d, invite, 7, 1);
        ASSERT_GE(connect.transactionId, 0);
        auto accepted = std::async(std::launch::async, [&] { return gw.acceptCall(7, 1, sdpOf(50000)); });
        ASSERT_EQ(200, responseIn(peer, d.callId, 1, "INVITE"));
        size_t from = pump().mark();
        PeerRequest ack;
        ack.method = "ACK";
        ack.body = r.ackSdp;
        peer.send(peerRequest(peer, d, ack));
        EXPECT_TRUE(accepted.get());
        std::vector<SeenEvent> changes = events(Event::SIG_MEDIA_CHANGE, from);
        EXPECT_EQ(r.event ? 1u : 0u, changes.size());
        if (r.event && !changes.empty()) {
            EXPECT_NE(std::string::npos, changes[0].sdp.find(r.ackSdp.substr(r.ackSdp.find("m=audio"), 13)));
        }
        EXPECT_EQ(r.holdAfter, SigHarness::holdFlag(7, 1));
        SIPDialog* dialog = dialogOf(7, 1);
        ASSERT_NE(nullptr, dialog);
        EXPECT_EQ(nullptr, dialog->getReinviteSDP());
        if (!r.ackSdp.empty()) {
            SDP* current = dialog->getSDPAndLock();
            ASSERT_NE(nullptr, current);
            char* text = current->getString();
            EXPECT_NE(nullptr, strstr(text, r.ackSdp.substr(r.ackSdp.find("m=audio"), 13).c_str()));
            osip_free(text);
            SDP::release(current);
        }
        // The call ends.
        PeerRequest bye;
        bye.method = "BYE";
        bye.cseq = 2;
        peer.send(peerRequest(peer, d, bye));
        EXPECT_EQ(200, responseIn(peer, d.callId, 2, "BYE"));
        dialog->unlock();
    }
    HoldFlags::clear(7, 1, 2);
}

// A BYE while our answer is still outstanding: the caller gave up. The BYE
// gets 200, the INVITE 487, the dialog is cancelled and CALL_CANCELLED
// posted; a second BYE gets 481 and posts nothing.
TEST_P(Incoming, ByeInAnEarlyCallCancelsIt)
{
    PeerDialog d;
    PeerRequest invite;
    invite.method = "INVITE";
    SeenEvent connect = incoming(d, invite, 8, 0);
    ASSERT_GE(connect.transactionId, 0);
    gw.ring(connect.transactionId);
    ASSERT_EQ(180, responseIn(peer, d.callId, 1, "INVITE", nullptr, false));
    SIPDialog* dialog = dialogOf(8, 0);
    ASSERT_NE(nullptr, dialog);

    size_t from = pump().mark();
    PeerRequest bye;
    bye.method = "BYE";
    bye.cseq = 2;
    peer.send(peerRequest(peer, d, bye));
    EXPECT_EQ(200, responseIn(peer, d.callId, 2, "BYE"));
    EXPECT_EQ(487, responseIn(peer, d.callId, 1, "INVITE"));
    ackFailure(d);
    EXPECT_EQ(SIPDialog::STATE_CANCELLED, dialog->getState());
    bye.cseq = 3;
    peer.send(peerRequest(peer, d, bye));
    EXPECT_EQ(481, responseIn(peer, d.callId, 3, "BYE"));
    std::vector<SeenEvent> cancelled = events(Event::CALL_CANCELLED, from);
    ASSERT_EQ(1u, cancelled.size());
    EXPECT_EQ(8, cancelled[0].port);
    EXPECT_EQ(0u, events(Event::SIG_REMOTE_DISCONNECT, from).size());
    dialog->unlock();
}

// ---------------------------------------------------------------------------
// Reliable 180, PRACK

// The peer's INVITE says Supported 100rel and the account has 100rel on:
// the 180 carries Require 100rel and RSeq 100 and is sent again 1, 3, 7, 15
// and 31 s after it went out (the wall clock moved here), then never again.
// A PRACK with RAck 99 gets 481 and changes nothing; RAck 100 gets 200 and
// ends the re-sends; a repeated PRACK gets 200 again.
TEST_P(Incoming, ReliableRingingIsResentUntilPrack)
{
    gw.get()->setEnable100rel(true);
    for (bool prack : {false, true}) {
        SCOPED_TRACE(prack ? "PRACK after the second re-send" : "no PRACK");
        PeerDialog d;
        PeerRequest invite;
        invite.method = "INVITE";
        invite.extra = "Supported: timer, 100rel\r\n";
        SeenEvent connect = incoming(d, invite, 9, prack ? 1 : 0);
        ASSERT_GE(connect.transactionId, 0);
        ASSERT_TRUE(gw.ring(connect.transactionId));
        std::string ringing;
        ASSERT_EQ(180, responseIn(peer, d.callId, 1, "INVITE", &ringing, false));
        EXPECT_EQ("100rel", rawHeader(ringing, "Require"));
        EXPECT_EQ("100", rawHeader(ringing, "RSeq"));

        // Each re-send comes when the clock has moved by its interval
        // (1, 2, 4, 8 and 16 s: 1, 3, 7, 15 and 31 s after the first).
        int resends = 0;
        for (long interval : {1L, 2L, 4L, 8L, 16L}) {
            SCOPED_TRACE(interval);
            qv_clock_shift_wall(interval);
            pump().sync();  // wakes the pump, which runs the timers next
            std::string again;
            ASSERT_EQ(180, responseIn(peer, d.callId, 1, "INVITE", &again, false, 5000));
            // The timer that sent it arms the next one after the send: the
            // clock moves on only once it has.
            pump().sync();
            EXPECT_EQ("100", rawHeader(again, "RSeq"));
            ++resends;
            if (prack && resends == 2) {
                PeerRequest p;
                p.method = "PRACK";
                p.cseq = 2;
                p.extra = "RAck: 99 1 INVITE\r\n";
                peer.send(peerRequest(peer, d, p));
                EXPECT_EQ(481, responseIn(peer, d.callId, 2, "PRACK"));
                p.cseq = 3;
                p.extra = "RAck: 100 1 INVITE\r\n";
                peer.send(peerRequest(peer, d, p));
                EXPECT_EQ(200, responseIn(peer, d.callId, 3, "PRACK"));
                p.cseq = 4;
                peer.send(peerRequest(peer, d, p));
                EXPECT_EQ(200, responseIn(peer, d.callId, 4, "PRACK"));
                break;
            }
        }
        EXPECT_EQ(prack ? 2 : 5, resends);
        // No more: a minute later (and two rounds of the timers) nothing
        // has come.
        qv_clock_shift_wall(60);
        pump().sync();
        pump().sync();
        bool answered = false;
        EXPECT_EQ(0, ringingIn(beforeProbe(peer, &answered))) << "re-sent once more";
        EXPECT_TRUE(answered);
        qv_clock_reset();
        gw.reject(connect.transactionId, 480);
        EXPECT_EQ(480, responseIn(peer, d.callId, 1, "INVITE"));
        ackFailure(d);
    }
}

// Confirming the dialog stops the re-sends of the reliable 180; a 180 to an
// INVITE without Supported 100rel, or from an account without 100rel, is
// not reliable.
TEST_P(Incoming, ReliableRingingEndsWithTheEarlyState)
{
    struct Row {
        char const* name;
        bool account;
        std::string supported;
        bool reliable;
    } rows[] = {
        {"both", true, "Supported: 100rel\r\n", true},
        {"compact form", true, "k: timer,100rel\r\n", true},
        {"the INVITE does not support it", true, "Supported: timer\r\n", false},
        {"the account does not use it", false, "Supported: 100rel\r\n", false},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        gw.get()->setEnable100rel(r.account);
        PeerDialog d;
        PeerRequest invite;
        invite.method = "INVITE";
        invite.extra = r.supported;
        SeenEvent connect = incoming(d, invite, 10, 0);
        ASSERT_GE(connect.transactionId, 0);
        EXPECT_EQ(r.reliable, gw.ring(connect.transactionId));
        std::string ringing;
        ASSERT_EQ(180, responseIn(peer, d.callId, 1, "INVITE", &ringing, false));
        EXPECT_EQ(r.reliable ? "100" : "", rawHeader(ringing, "RSeq"));
        auto accepted = std::async(std::launch::async, [&] { return gw.acceptCall(10, 0); });
        ASSERT_EQ(200, responseIn(peer, d.callId, 1, "INVITE"));
        PeerRequest ack;
        ack.method = "ACK";
        peer.send(peerRequest(peer, d, ack));
        EXPECT_TRUE(accepted.get());
        qv_clock_shift_wall(40);
        pump().sync();
        pump().sync();
        bool answered = false;
        EXPECT_EQ(0, ringingIn(beforeProbe(peer, &answered))) << "re-sent after the call was answered";
        EXPECT_TRUE(answered);
        qv_clock_reset();
        PeerRequest bye;
        bye.method = "BYE";
        bye.cseq = 2;
        peer.send(peerRequest(peer, d, bye));
        EXPECT_EQ(200, responseIn(peer, d.callId, 2, "BYE"));
    }
}

// ---------------------------------------------------------------------------
// 2xx until the ACK (T1 50 ms, T2 400 ms: the steps of T1 500, T2 4000 at a
// tenth)

class IncomingShortTimers : public Incoming {
};

INSTANTIATE_TEST_SUITE_P(Udp, IncomingShortTimers, ::testing::Values(TRANSPORT_UDP),
                         [](testing::TestParamInfo<TRANSPORT> const&) { return std::string("UDP"); });

// No ACK: the 2xx goes out ten times more within 64 x T1 (after 1, 2, 4 x
// T1 and then every T2), the wait gives up and signalling control's BYE
// leaves. An ACK after the third re-send ends the wait at once.
TEST_P(IncomingShortTimers, AnswerIsResentUntilTheAck)
{
    gw.get()->setT1(50);
    gw.get()->setT2(400);
    for (int ackAfter : {-1, 3}) {
        SCOPED_TRACE(ackAfter < 0 ? "no ACK" : "ACK after the third re-send");
        PeerDialog d;
        PeerRequest invite;
        invite.method = "INVITE";
        invite.body = sdpOf(40030);
        SeenEvent connect = incoming(d, invite, 11, 0);
        ASSERT_GE(connect.transactionId, 0);
        double start = qvtest::nowMs();
        auto accepted = std::async(std::launch::async, [&] { return gw.acceptCall(11, 0, sdpOf(50000)); });
        std::vector<double> at;
        std::string m;
        bool byeSeen = false;
        while (peer.next(m, 5000)) {
            if (RawSipPeer::statusOf(m) == 200 && rawHeader(m, "CSeq") == "1 INVITE") {
                at.push_back(qvtest::nowMs() - start);
                if (ackAfter >= 0 && static_cast<int>(at.size()) == ackAfter + 1) {
                    PeerRequest ack;
                    ack.method = "ACK";
                    peer.send(peerRequest(peer, d, ack));
                    break;
                }
            } else if (m.compare(0, 4, "BYE ") == 0) {
                byeSeen = true;
                peer.send(qvtest::reply(m, 200, "OK", "", "", ""));
                break;
            }
        }
        double acked = qvtest::nowMs();
        bool result = accepted.get();
        if (ackAfter < 0) {
            EXPECT_FALSE(result);
            ASSERT_EQ(11u, at.size());  // the first and ten re-sends
            // Re-sends 50, 150, 350, 750, 1150, ..., 3150 ms after the first.
            double offsets[] = {50, 150, 350, 750, 1150, 1550, 1950, 2350, 2750, 3150};
            for (int i = 0; i < 10; ++i)
                EXPECT_NEAR(offsets[i], at[i + 1] - at[0], 60 + offsets[i] * 0.15) << "re-send " << i + 1;
            EXPECT_TRUE(byeSeen);
        } else {
            EXPECT_TRUE(result);
            EXPECT_LT(qvtest::nowMs() - acked, 200.0) << "the wait did not end at once";
            bool answered = false;
            for (std::string const& late : beforeProbe(peer, &answered))
                EXPECT_NE("1 INVITE", rawHeader(late, "CSeq")) << "re-sent after the ACK";
            EXPECT_TRUE(answered);
            PeerRequest bye;
            bye.method = "BYE";
            bye.cseq = 2;
            peer.send(peerRequest(peer, d, bye));
            EXPECT_EQ(200, responseIn(peer, d.callId, 2, "BYE"));
        }
    }
}

// ---------------------------------------------------------------------------
// Our message-summary subscription

// Our message-summary SUBSCRIBE (CSeq 20) to the peer, answered 200 with
// the peer's tag: the subscription dialog, with a use count the caller
// gives back; its SUBSCRIBE transaction goes to `subscribe`.
SIPDialog* subscribed(SigHarness& gw, RawSipPeer& peer, std::string const& callId, std::string const& peerTag,
                      SIPTransaction** subscribe)
{
    std::string text = qvtest::requestTo(gw.get(), "SUBSCRIBE", peer.port, 20, callId,
                                         "Event: message-summary\r\nExpires: 3600\r\n");
    if (peer.tcp) {
        size_t at = text.find("SIP/2.0/UDP");
        text.replace(at, 11, "SIP/2.0/TCP");
        at = text.find(">\r\n", text.find("Contact:"));
        text.insert(at, ";transport=tcp");
    }
    SIPClientTransaction* t = qvtest::send(gw.get(), text);
    if (t == nullptr)
        return nullptr;
    std::string received = peer.requestOf("SUBSCRIBE");
    std::string contact = "Contact: <sip:vm@127.0.0.1:" + std::to_string(peer.port) +
                          (peer.tcp ? ";transport=tcp" : "") + ">\r\n";
    peer.send(qvtest::reply(received, 200, "OK", contact + "Expires: 3600\r\n", "", peerTag));
    int status = 0, retryAfter = 0;
    t->waitForResponse(status, retryAfter, 5);
    t->unlock();
    gw.get()->lock();
    SIPDialog* dialog = status == 200 ? gw.get()->findSubscribeDialogByCallId(callId.c_str()) : nullptr;
    if (dialog != nullptr)
        dialog->lock();
    gw.get()->unlock();
    *subscribe = t;
    return dialog;
}

// A NOTIFY of the peer in our subscription.
std::string notifyOf(RawSipPeer const& peer, PeerDialog const& d, int cseq, std::string const& state,
                     std::string const& body)
{
    PeerRequest notify;
    notify.method = "NOTIFY";
    notify.cseq = cseq;
    notify.extra = "Event: message-summary\r\n" + state;
    notify.body = body;
    notify.contentType = "application/simple-message-summary";
    notify.from = "<sip:vm@127.0.0.1>";
    return peerRequest(peer, d, notify);
}

const char* const SUMMARY = "Messages-Waiting: yes\r\nMessage-Account: sip:gw@127.0.0.1\r\nVoice-Message: 2/5 (0/0)\r\n";

// Lets the stack's collection run with the wall clock moved on by a second
// per round until the subscription dialog of the Call-ID is gone; the
// seconds it took (-1: it stayed).
int secondsUntilCollected(SIPStack* stack, std::string const& callId)
{
    for (int shifted = 0; shifted < 40; ++shifted) {
        stack->wakeup();
        usleep(30000);
        if (stack->findSubscribeDialogByCallId(callId.c_str()) == nullptr)
            return shifted;
        qv_clock_shift_wall(1);
    }
    return -1;
}

// The peer answers our SUBSCRIBE 200 and notifies in the dialog: active
// with a summary posts SIG_MWI (the stack's local port, new and old
// messages); another at once is taken as well; pending posts nothing; a
// NOTIFY without Subscription-State gets 400; terminated ends the dialog,
// which goes about 3 s after its last transaction. Every other is answered
// 200.
TEST_P(Incoming, SubscriptionNotifies)
{
    std::string callId = uniqueId("mwi");
    SIPTransaction* subscribe = nullptr;
    SIPDialog* dialog = subscribed(gw, peer, callId, "vm1", &subscribe);
    ASSERT_NE(nullptr, dialog);
    ASSERT_EQ(SIPDialog::STATE_CONFIRMED, dialog->getState());

    PeerDialog d{callId, "vm1", "gwtag", ""};
    struct Row {
        char const* name;
        std::string state;
        std::string body;
        int code;
        bool mwi;
    } rows[] = {
        {"active", "Subscription-State: active;expires=3600\r\n", SUMMARY, 200, true},
        {"active again at once", "Subscription-State: active;expires=3599\r\n", SUMMARY, 200, true},
        {"pending", "Subscription-State: pending\r\n", SUMMARY, 200, false},
        {"no Subscription-State", "", SUMMARY, 400, false},
        {"active without a summary", "Subscription-State: active\r\n", "", 200, false},
        {"terminated", "Subscription-State: terminated;reason=timeout\r\n", SUMMARY, 200, false},
    };
    int cseq = 0;
    time_t lastAnswer = 0;
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        size_t from = pump().mark();
        peer.send(notifyOf(peer, d, ++cseq, r.state, r.body));
        std::string response;
        EXPECT_EQ(r.code, responseIn(peer, d.callId, cseq, "NOTIFY", &response));
        lastAnswer = qv_time();
        EXPECT_EQ("gwtag", toTagOf(response));
        std::vector<SeenEvent> mwi = events(Event::SIG_MWI, from);
        ASSERT_EQ(r.mwi ? 1u : 0u, mwi.size());
        if (r.mwi) {
            EXPECT_EQ(gw.netPort(), mwi[0].netPort);
            EXPECT_EQ(2, mwi[0].newVM);
            EXPECT_EQ(5, mwi[0].oldVM);
        }
    }
    EXPECT_EQ(SIPDialog::STATE_TERMINATED, dialog->getState());
    // Our SUBSCRIBE's transaction ends on real time (T4 over UDP); the dialog
    // goes about 3 s after.
    ASSERT_TRUE(eventually([&] { return subscribe->getState() == SIPTransaction::STATE_TERMINATED; }, 8000));
    dialog->unlock();
    // Real seconds pass too on a loaded machine: the lower bound counts the
    // clock since the last NOTIFY was answered, moved and real alike.
    int seconds = secondsUntilCollected(gw.get(), callId);
    EXPECT_GE(qv_time() - lastAnswer, 3);
    EXPECT_LE(seconds, 5);
}

// The first NOTIFY of another notifier of our SUBSCRIBE (its own From tag)
// makes a subscription dialog of its own, confirmed by that NOTIFY, which
// takes the notifier's later NOTIFYs and ends and goes like the others.
TEST_P(Incoming, NotifyOfAnotherNotifierMakesItsOwnDialog)
{
    std::string callId = uniqueId("mwi2");
    SIPTransaction* subscribe = nullptr;
    SIPDialog* first = subscribed(gw, peer, callId, "vm1", &subscribe);
    ASSERT_NE(nullptr, first);
    PeerDialog other{callId, "vm2", "gwtag", ""};
    size_t from = pump().mark();
    peer.send(notifyOf(peer, other, 1, "Subscription-State: active\r\n", SUMMARY));
    EXPECT_EQ(200, responseIn(peer, other.callId, 1, "NOTIFY"));
    EXPECT_EQ(1u, events(Event::SIG_MWI, from).size());
    SIPDialog* made = nullptr;
    {
        gw.get()->lock();
        SIPTransaction* t = nullptr;
        for (int id = subscribe->getTransactionId() + 1; id < subscribe->getTransactionId() + 50 && t == nullptr; ++id) {
            SIPTransaction* c = gw.get()->findTransactionById(id);
            if (c != nullptr && c->getDialog() != nullptr && c->getDialog() != first)
                t = c;
        }
        if (t != nullptr) {
            made = t->getDialog();
            made->lock();
        }
        gw.get()->unlock();
    }
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(SIPDialog::STATE_CONFIRMED, made->getState());
    ASSERT_NE(nullptr, made->getRemoteTag());
    EXPECT_STREQ("vm2", made->getRemoteTag());
    peer.send(notifyOf(peer, other, 2, "Subscription-State: active\r\n", SUMMARY));
    EXPECT_EQ(200, responseIn(peer, other.callId, 2, "NOTIFY"));
    EXPECT_EQ(2, made->getRemoteCSeq());
    peer.send(notifyOf(peer, other, 7, "Subscription-State: terminated\r\n", ""));
    EXPECT_EQ(200, responseIn(peer, other.callId, 7, "NOTIFY"));
    EXPECT_EQ(SIPDialog::STATE_TERMINATED, made->getState());
    EXPECT_EQ(SIPDialog::STATE_CONFIRMED, first->getState());
    made->unlock();
    first->unlock();
    first->setState(SIPDialog::STATE_TERMINATED);
    ASSERT_TRUE(eventually([&] { return subscribe->getState() == SIPTransaction::STATE_TERMINATED; }, 8000));
    // Both go (the first by its Call-ID is found first; then the other).
    EXPECT_GE(secondsUntilCollected(gw.get(), callId), 0);
}

} // namespace
