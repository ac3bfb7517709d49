// Response handling of a running stack: client transactions of the test go
// to a UDP peer of the test, which answers with crafted responses. Checked:
// dialogs made and confirmed by responses, the events posted for signalling
// control (dispatched on the test thread), PRACK and ACK on the wire, the
// status code and Retry-After the waiter sees, the retry of a challenge
// nobody waits for; a reliable provisional response repeated by sipp is
// acknowledged once.
#include "CallbackTestHarness.h"
#include "SIPDialog.h"
#include "SippPeer.h"
#include "TestRoot.h"
#include "dbgstream.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace qvtest;

namespace {

class ResponseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stack.ok);
        dbg.setLogLevel(DEBUG);
        local = stack->getLocalPort();
    }

    void TearDown() override
    {
        for (SIPTransaction* t : held)
            t->unlock();
        held.clear();
        recorder.drain(50);
    }

    // A new client transaction of the stack for port/line, with the request
    // sent; the test holds a use count until TearDown.
    SIPClientTransaction* sendOut(std::string const& text, SIPClientTransaction* t = nullptr)
    {
        if (t == nullptr)
            t = stack->createTransaction();
        t->setPortAndChannel(port, channel);
        SIPClientTransaction* sent = send(stack.get(), text, t);
        if (sent != nullptr)
            held.push_back(sent);
        return sent;
    }

    // An INVITE of the stack; the request the peer received goes to `received`.
    SIPClientTransaction* invite(std::string& callId, std::string& received, int cseq = 10)
    {
        callId = uniqueCallId("inv");
        SIPClientTransaction* t = sendOut(requestTo(stack.get(), "INVITE", peer.port, cseq, callId));
        received = peer.next("INVITE");
        return t;
    }

    void answer(std::string const& text) { peer.answer(text, local); }

    std::string contact() const { return "Contact: <sip:uas@127.0.0.1:" + std::to_string(peer.port) + ">\r\n"; }

    // Waits (generous bound) until the transaction shows the status code.
    static bool statusBecomes(SIPTransaction* t, int code)
    {
        for (int i = 0; i < 500; ++i) {
            if (t->getStatusCode() == code)
                return true;
            usleep(10000);
        }
        return false;
    }

    // The final status the waiter gets.
    static int finalStatus(SIPTransaction* t, int* retryAfter = nullptr, int seconds = 5)
    {
        int status = 0;
        int after = 0;
        int r = t->waitForResponse(status, after, seconds);
        if (retryAfter != nullptr)
            *retryAfter = after;
        return r == 0 ? status : -100 - r;
    }

    SIPDialog* dialog() { return stack->findCallDialogByPortAndChannel(port, channel); }

    RunningStack stack;
    Peer peer;
    Recorder recorder;
    std::vector<SIPTransaction*> held;
    unsigned short local = 0;
    int port = 2;
    int channel = 1;
};

// 100 makes no dialog and posts nothing but wakes the waiter, who keeps
// waiting; 180 without SDP makes the early dialog and posts remote ring; the
// 200 confirms it, wakes the waiter with 200 and saves the ACK unsent until
// signalling control sends it.
TEST_F(ResponseTest, InviteThroughTryingRingingAndOk)
{
    std::string callId, req;
    SIPClientTransaction* t = invite(callId, req);
    ASSERT_NE(nullptr, t);
    ASSERT_FALSE(req.empty());

    std::atomic<bool> done{false};
    int waitResult = -1;
    int waitStatus = 0;
    std::thread waiter([&] {
        int after = 0;
        waitResult = t->waitForResponse(waitStatus, after, 10);
        done = true;
    });

    answer(reply(req, 100, "Trying", "", "", ""));
    ASSERT_TRUE(statusBecomes(t, 100));
    recorder.drain(200);
    EXPECT_EQ(nullptr, dialog());
    EXPECT_EQ(0, recorder.count(Event::SIG_REMOTE_RING));
    EXPECT_FALSE(done.load());  // still waiting for a final answer

    answer(reply(req, 180, "Ringing", contact()));
    ASSERT_TRUE(recorder.waitFor(Event::SIG_REMOTE_RING));
    Seen ring = recorder.first(Event::SIG_REMOTE_RING);
    EXPECT_EQ(port, ring.port);
    EXPECT_EQ(channel, ring.channel);
    SIPDialog* d = dialog();
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(SIPDialog::STATE_EARLY, d->getState());
    EXPECT_EQ(d, t->getDialog());
    EXPECT_EQ(0, stack->getNumTransactions());  // the transaction moved into the dialog
    EXPECT_FALSE(done.load());

    size_t logAt = qvtest::logSize();
    answer(reply(req, 200, "OK", contact()));
    waiter.join();
    EXPECT_EQ(0, waitResult);
    EXPECT_EQ(200, waitStatus);
    EXPECT_EQ(SIPDialog::STATE_CONFIRMED, d->getState());
    EXPECT_EQ(0, countMethod(peer.beforeProbe(local), "ACK"));  // saved, not sent

    bool logged = false;
    for (auto const& line : qvtest::logLinesSince(logAt))
        logged |= line.find(")::cb_rcv2xx: Received 200 response for transaction ") != std::string::npos;
    EXPECT_TRUE(logged);

    d->sendAck();  // what signalling control does after the 200: the saved ACK
    std::string ack = peer.next("ACK");
    ASSERT_FALSE(ack.empty());
    EXPECT_NE(std::string::npos, header(ack, "CSeq").find("10 ACK"));
}

// 180 and 183 with and without SDP, with and without INFO in Allow, and
// special feature 109 (every provisional answer is remote ring).
TEST_F(ResponseTest, RingingAndEarlyMediaTable)
{
    struct Case {
        char const* name;
        bool feature109;
        int code;
        bool withSdp;
        char const* allow;
        int expected;
        bool info;
    };
    Case cases[] = {
        {"180 without SDP", false, 180, false, nullptr, Event::SIG_REMOTE_RING, false},
        {"183 with SDP and INFO allowed", false, 183, true, "INVITE, ACK, BYE, CANCEL, INFO", Event::SIG_EARLY_MEDIA,
         true},
        {"183 with SDP, INFO not allowed", false, 183, true, "INVITE, ACK, BYE", Event::SIG_EARLY_MEDIA, false},
        {"180 with SDP", false, 180, true, nullptr, Event::SIG_EARLY_MEDIA, false},
        {"feature 109, 180 without SDP", true, 180, false, nullptr, Event::SIG_REMOTE_RING, false},
        {"feature 109, 183 with SDP", true, 183, true, "INFO", Event::SIG_REMOTE_RING, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        stack->setSpecialFeature(c.feature109 ? SIPAccount::SF_109 : SIPAccount::SF_STANDARD);
        recorder.clear();
        std::string callId, req;
        SIPClientTransaction* t = invite(callId, req);
        ASSERT_NE(nullptr, t);
        ASSERT_FALSE(req.empty());
        std::string extra = contact() + (c.allow != nullptr ? std::string("Allow: ") + c.allow + "\r\n" : "");
        answer(reply(req, c.code, c.code == 180 ? "Ringing" : "Session Progress", extra,
                     c.withSdp ? sdpBody(4000) : ""));
        ASSERT_TRUE(recorder.waitFor(c.expected));
        recorder.drain(50);
        EXPECT_EQ(1, recorder.count(Event::SIG_REMOTE_RING) + recorder.count(Event::SIG_EARLY_MEDIA));
        Seen e = recorder.first(c.expected);
        EXPECT_EQ(port, e.port);
        EXPECT_EQ(channel, e.channel);
        if (c.expected == Event::SIG_EARLY_MEDIA) {
            EXPECT_EQ(c.info, e.hasInfo);
            EXPECT_EQ(4000, e.mediaPort);
        }
        // End the attempt: the early dialog ends with the failure.
        SIPDialog* d = t->getDialog();
        ASSERT_NE(nullptr, d);
        answer(reply(req, 486, "Busy Here"));
        EXPECT_EQ(486, finalStatus(t));
        EXPECT_EQ(SIPDialog::STATE_TERMINATED, d->getState());
    }
    stack->setSpecialFeature(SIPAccount::SF_STANDARD);
}

// A reliable 180 (RSeq 1) to the INVITE with CSeq 10 is answered with a
// PRACK "RAck: 1 10 INVITE" when 100rel is on, and not at all when it is off.
TEST_F(ResponseTest, ReliableProvisionalGetsPrackOnlyWith100rel)
{
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "100rel on" : "100rel off");
        stack->setEnable100rel(on);
        std::string callId, req;
        SIPClientTransaction* t = invite(callId, req, 10);
        ASSERT_NE(nullptr, t);
        answer(reply(req, 180, "Ringing", contact() + "Require: 100rel\r\nRSeq: 1\r\n"));
        if (on) {
            std::string prack = peer.next("PRACK");
            ASSERT_FALSE(prack.empty());
            EXPECT_EQ("1 10 INVITE", header(prack, "RAck"));
            EXPECT_EQ(callId, header(prack, "Call-ID"));
            answer(reply(prack, 200, "OK"));
        } else {
            EXPECT_EQ(0, countMethod(peer.beforeProbe(local), "PRACK"));
        }
        answer(reply(req, 486, "Busy Here"));
        EXPECT_EQ(486, finalStatus(t));
    }
    stack->setEnable100rel(false);
}

// The UAS's reliable 180 in the INVITE's transaction (its Via, To and CSeq
// kept).
const std::string RELIABLE_RINGING = R"(  <send><![CDATA[
SIP/2.0 180 Ringing
Via: [$via]
[last_From:]
To: [$to];tag=ring1
[last_Call-ID:]
CSeq: [$cseq]
Contact: <sip:uas@127.0.0.1:[local_port]>
Require: 100rel
RSeq: 1
Content-Length: 0

]]></send>
)";

// sipp sends the reliable 180 (RSeq 1) twice, as a server does whose
// PRACK had not come yet: the copy is a retransmission (RFC 3262 section
// 4), so one PRACK goes out and one remote-ring event is posted. The PRACK
// may reach sipp while it sends the copy; it is let pass then and answered
// when libosip2 sends it again, so PRACKs are told apart by CSeq.
const std::string RELIABLE_RINGING_TWICE = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="reliable 180 sent twice">
  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" assign_to="via"/>
      <ereg regexp=".*" search_in="hdr" header="To:" assign_to="to"/>
      <ereg regexp=".*" search_in="hdr" header="CSeq:" assign_to="cseq"/>
    </action>
  </recv>
)" + RELIABLE_RINGING + RELIABLE_RINGING + "  <recv request=\"PRACK\"/>\n" +
                                           qvtest::sippInDialogReply("200 OK") + R"(  <send><![CDATA[
SIP/2.0 486 Busy Here
Via: [$via]
[last_From:]
To: [$to];tag=ring1
[last_Call-ID:]
CSeq: [$cseq]
Content-Length: 0

]]></send>
  <recv request="ACK"/>
</scenario>
)";

TEST_F(ResponseTest, RepeatedReliableProvisionalIsAcknowledgedOnce)
{
    std::string dir = qvtest::root() + "/sipp-rel180";
    qvtest::SippPeer uas;
    qvtest::SippPeer::Run run;
    run.timeout = "20s";
    run.extra = {"-default_behaviors", "-abortunexp", "-trace_msg", "-message_file", dir + "/messages.log"};
    ASSERT_TRUE(uas.start(dir, "uas.xml", RELIABLE_RINGING_TWICE, run)) << uas.error;
    stack->setEnable100rel(true);
    SIPClientTransaction* t = sendOut(requestTo(stack.get(), "INVITE", static_cast<unsigned short>(uas.port), 10,
                                                uniqueCallId("rel180")));
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(486, finalStatus(t, nullptr, 20));
    // sipp ends with the ACK of its 486, which the stack sends after it has
    // handled both copies of the 180: what was sent for them is in sipp's
    // trace by then.
    EXPECT_EQ(0, uas.process.wait(20000)) << uas.file("sipp.out");
    stack->setEnable100rel(false);

    // Each PRACK in sipp's trace, its lines ending in CR LF.
    std::string trace = uas.file("messages.log");
    std::set<std::string> pracks;
    for (size_t at = trace.find("\nPRACK "); at != std::string::npos; at = trace.find("\nPRACK ", at + 1)) {
        std::string message;
        for (size_t line = at + 1; line < trace.size();) {
            size_t end = trace.find('\n', line);
            std::string text = trace.substr(line, end == std::string::npos ? std::string::npos : end - line);
            if (!text.empty() && text.back() == '\r')
                text.pop_back();
            if (text.empty())
                break;
            message += text + "\r\n";
            line = end == std::string::npos ? trace.size() : end + 1;
        }
        EXPECT_EQ("1 10 INVITE", header(message, "RAck")) << message;
        pracks.insert(header(message, "CSeq"));
    }
    EXPECT_EQ(1u, pracks.size()) << trace;
    recorder.drain(50);
    EXPECT_EQ(1, recorder.count(Event::SIG_REMOTE_RING));
}

// A 200 whose SDP differs from that of the 183 before it posts the media
// change with the new SDP, which becomes the dialog's; the same SDP posts
// nothing.
TEST_F(ResponseTest, FinalSdpAgainstEarlySdp)
{
    for (int finalPort : {5000, 4000}) {
        SCOPED_TRACE(finalPort);
        recorder.clear();
        std::string callId, req;
        SIPClientTransaction* t = invite(callId, req);
        ASSERT_NE(nullptr, t);
        answer(reply(req, 183, "Session Progress", contact(), sdpBody(4000)));
        ASSERT_TRUE(recorder.waitFor(Event::SIG_EARLY_MEDIA));
        answer(reply(req, 200, "OK", contact(), sdpBody(finalPort)));
        EXPECT_EQ(200, finalStatus(t));
        recorder.drain(200);
        SIPDialog* d = t->getDialog();
        ASSERT_NE(nullptr, d);
        if (finalPort != 4000) {
            ASSERT_EQ(1, recorder.count(Event::SIG_MEDIA_CHANGE));
            Seen change = recorder.first(Event::SIG_MEDIA_CHANGE);
            EXPECT_EQ(finalPort, change.mediaPort);
            EXPECT_EQ(port, change.port);
        } else {
            EXPECT_EQ(0, recorder.count(Event::SIG_MEDIA_CHANGE));
        }
        SDP* current = d->getSDPAndLock();
        ASSERT_NE(nullptr, current);
        SDPMedia* media = current->getSupportedMedia();
        ASSERT_NE(nullptr, media);
        EXPECT_EQ(finalPort, media->getPort());
        delete media;
        SDP::release(current);
        EXPECT_EQ(nullptr, d->getReinviteSDP());
        d->setState(SIPDialog::STATE_TERMINATED);  // the next case uses the same line
    }
}

// In a confirmed dialog: the 200 to a re-INVITE is acknowledged at once; a
// 488 or a 606 to a T.38 re-INVITE posts the fax event and falls back to
// pass-through while the call stays up.
TEST_F(ResponseTest, ReInviteAnswers)
{
    std::string callId, req;
    SIPClientTransaction* t = invite(callId, req);
    ASSERT_NE(nullptr, t);
    answer(reply(req, 200, "OK", contact(), sdpBody(4000)));
    ASSERT_EQ(200, finalStatus(t));
    SIPDialog* d = t->getDialog();
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(SIPDialog::STATE_CONFIRMED, d->getState());
    EXPECT_EQ(0, countMethod(peer.beforeProbe(local), "ACK"));

    SIPClientTransaction* re =
        sendOut(requestTo(stack.get(), "INVITE", peer.port, 11, callId, "", "peer1", sdpBody(6000)),
                d->createTransaction());
    ASSERT_NE(nullptr, re);
    std::string reReq = peer.next("INVITE");
    ASSERT_FALSE(reReq.empty());
    answer(reply(reReq, 200, "OK", contact(), sdpBody(4002)));
    std::string ack = peer.next("ACK");
    ASSERT_FALSE(ack.empty());  // without signalling control's help
    EXPECT_NE(std::string::npos, header(ack, "CSeq").find("11 ACK"));
    EXPECT_EQ(200, finalStatus(re));
    ASSERT_TRUE(recorder.waitFor(Event::SIG_MEDIA_CHANGE));
    EXPECT_EQ(4002, recorder.first(Event::SIG_MEDIA_CHANGE).mediaPort);

    struct Refusal {
        int code;
        char const* reason;
    } refusals[] = {{488, "Not Acceptable Here"}, {606, "Not Acceptable"}};
    int cseq = 12;
    for (Refusal const& r : refusals) {
        SCOPED_TRACE(r.code);
        recorder.clear();
        d->setFaxState(SIPDialog::FAX_T38_REINVITE_SENT);
        SIPClientTransaction* fax =
            sendOut(requestTo(stack.get(), "INVITE", peer.port, cseq++, callId, "", "peer1"), d->createTransaction());
        ASSERT_NE(nullptr, fax);
        std::string faxReq = peer.next("INVITE");
        ASSERT_FALSE(faxReq.empty());
        answer(reply(faxReq, r.code, r.reason));
        EXPECT_EQ(r.code, finalStatus(fax));
        ASSERT_TRUE(recorder.waitFor(Event::PHONE_FAX_TX_DETECTED));
        Seen e = recorder.first(Event::PHONE_FAX_TX_DETECTED);
        EXPECT_EQ(port, e.port);
        EXPECT_EQ(channel, e.channel);
        EXPECT_EQ(SIPDialog::FAX_PASS_THROUGH, d->getFaxState());
        EXPECT_EQ(SIPDialog::STATE_CONFIRMED, d->getState());
    }
}

// The caller hung up after the 180; the 200 still came: it is acknowledged
// and the call ended with a BYE.
TEST_F(ResponseTest, CancelledCallAnsweredIsAckedThenEnded)
{
    std::string callId, req;
    SIPClientTransaction* t = invite(callId, req);
    ASSERT_NE(nullptr, t);
    answer(reply(req, 180, "Ringing", contact()));
    ASSERT_TRUE(recorder.waitFor(Event::SIG_REMOTE_RING));
    SIPDialog* d = t->getDialog();
    ASSERT_NE(nullptr, d);

    stack->cancelCall(port, channel);
    int status = 0, after = 0;
    EXPECT_EQ(SIPTransaction::ERROR_CANCELLED, t->waitForResponse(status, after, 5));
    EXPECT_TRUE(d->getCancelInProgress());

    answer(reply(req, 200, "OK", contact()));
    std::string ack = peer.next("ACK");
    ASSERT_FALSE(ack.empty());
    std::string bye = peer.next("BYE");
    ASSERT_FALSE(bye.empty());
    EXPECT_EQ(callId, header(bye, "Call-ID"));
    EXPECT_EQ(0, countMethod(peer.beforeProbe(local), "BYE"));  // one BYE
    EXPECT_EQ(SIPDialog::STATE_TERMINATED, d->getState());
    answer(reply(bye, 200, "OK"));
}

// After the INVITE transaction has ended: a retransmitted 200 gets the saved
// ACK again; a 200 from a second fork is acknowledged and ended with a BYE
// while the first dialog stays.
TEST_F(ResponseTest, LateOksRetransmittedAndForked)
{
    std::string callId, req;
    SIPClientTransaction* t = invite(callId, req);
    ASSERT_NE(nullptr, t);
    std::string ok = reply(req, 200, "OK", contact());
    answer(ok);
    ASSERT_EQ(200, finalStatus(t));
    SIPDialog* d = t->getDialog();
    ASSERT_NE(nullptr, d);
    d->sendAck();
    std::string firstAck = peer.next("ACK");
    ASSERT_FALSE(firstAck.empty());

    // The saved ACK, once, for each copy of the 200.
    answer(ok);
    EXPECT_EQ(firstAck, peer.next("ACK"));
    EXPECT_EQ(0, countMethod(peer.beforeProbe(local), "ACK"));
    EXPECT_EQ(1, stack->getNumCallDialogs());

    answer(reply(req, 200, "OK", contact(), "", "peer2"));
    std::string ack = peer.next("ACK");
    ASSERT_FALSE(ack.empty());
    EXPECT_NE(std::string::npos, header(ack, "To").find("peer2"));
    std::string bye = peer.next("BYE");
    ASSERT_FALSE(bye.empty());
    EXPECT_NE(std::string::npos, header(bye, "To").find("peer2"));
    answer(reply(bye, 200, "OK"));
    EXPECT_EQ(2, stack->getNumCallDialogs());
    EXPECT_EQ(SIPDialog::STATE_CONFIRMED, d->getState());
    EXPECT_EQ(d, stack->findConfirmedDialogByPortAndChannel(port, channel));
}

// The granted expiry of a 200 to REGISTER: the Expires header, else the
// expires parameter of our own binding, else 0; no Contact, no event.
TEST_F(ResponseTest, RegisterOkTable)
{
    std::string own = "<sip:gw@127.0.0.1:" + std::to_string(local) + ">";
    struct Case {
        char const* name;
        std::string extra;
        int expires;  // -1: no event
    };
    Case cases[] = {
        {"Expires header", "Contact: " + own + ";expires=1800\r\nExpires: 3600\r\n", 3600},
        {"own binding's parameter", "Contact: <sip:other@192.0.2.7:5060>;expires=60\r\nContact: " + own +
                                        ";expires=1800\r\n",
         1800},
        {"neither", "Contact: " + own + "\r\n", 0},
        {"no Contact", "Expires: 3600\r\n", -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        SIPClientTransaction* t =
            sendOut(requestTo(stack.get(), "REGISTER", peer.port, 1, uniqueCallId("reg"), "Expires: 3600\r\n"));
        ASSERT_NE(nullptr, t);
        std::string req = peer.next("REGISTER");
        ASSERT_FALSE(req.empty());
        answer(reply(req, 200, "OK", c.extra));
        EXPECT_EQ(200, finalStatus(t));
        recorder.drain(150);
        if (c.expires < 0) {
            EXPECT_EQ(0, recorder.count(Event::SIG_REGISTERED));
        } else {
            ASSERT_EQ(1, recorder.count(Event::SIG_REGISTERED));
            EXPECT_EQ(c.expires, recorder.first(Event::SIG_REGISTERED).expires);
            EXPECT_EQ(local, recorder.first(Event::SIG_REGISTERED).netPort);
        }
    }
}

// 423 with Min-Expires 120 posts the Min-Expires event; a 503 leaves its
// Retry-After (or 0) with the transaction.
TEST_F(ResponseTest, FailureValuesReachEventsAndWaiter)
{
    SIPClientTransaction* reg =
        sendOut(requestTo(stack.get(), "REGISTER", peer.port, 1, uniqueCallId("reg"), "Expires: 60\r\n"));
    ASSERT_NE(nullptr, reg);
    std::string req = peer.next("REGISTER");
    answer(reply(req, 423, "Interval Too Brief", "Min-Expires: 120\r\n"));
    EXPECT_EQ(423, finalStatus(reg));
    ASSERT_TRUE(recorder.waitFor(Event::SIG_MIN_EXPIRES));
    EXPECT_EQ(120, recorder.first(Event::SIG_MIN_EXPIRES).expires);
    EXPECT_EQ(local, recorder.first(Event::SIG_MIN_EXPIRES).netPort);

    struct Case {
        char const* name;
        char const* extra;
        int retryAfter;
    };
    Case cases[] = {
        {"503 with Retry-After", "Retry-After: 30\r\n", 30},
        {"503 with Retry-After and comment", "Retry-After: 18000 (down for maintenance)\r\n", 18000},
        {"503 without", "", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SIPClientTransaction* t = sendOut(requestTo(stack.get(), "OPTIONS", peer.port, 2, uniqueCallId("opt")));
        ASSERT_NE(nullptr, t);
        std::string opt = peer.next("OPTIONS");
        answer(reply(opt, 503, "Service Unavailable", c.extra));
        int after = -1;
        EXPECT_EQ(503, finalStatus(t, &after));
        EXPECT_EQ(c.retryAfter, after);
        EXPECT_EQ(c.retryAfter, t->getRetryAfter());
    }
}

// SUBSCRIBE: a 200 with Expires 3600 confirms the subscription dialog and
// posts the subscribed event; a 200 with Expires 0 ends it and posts nothing.
TEST_F(ResponseTest, SubscribeOkTable)
{
    for (int expires : {3600, 0}) {
        SCOPED_TRACE(expires);
        recorder.clear();
        std::string callId = uniqueCallId("sub");
        SIPClientTransaction* t = sendOut(requestTo(stack.get(), "SUBSCRIBE", peer.port, 1, callId,
                                                    "Event: message-summary\r\nExpires: 3600\r\n"));
        ASSERT_NE(nullptr, t);
        std::string req = peer.next("SUBSCRIBE");
        answer(reply(req, 200, "OK", contact() + "Expires: " + std::to_string(expires) + "\r\n"));
        EXPECT_EQ(200, finalStatus(t));
        SIPDialog* d = stack->findSubscribeDialogByCallId(callId.c_str());
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(d, t->getDialog());
        recorder.drain(150);
        if (expires > 0) {
            EXPECT_EQ(SIPDialog::STATE_CONFIRMED, d->getState());
            ASSERT_EQ(1, recorder.count(Event::SIG_SUBSCRIBED));
            EXPECT_EQ(expires, recorder.first(Event::SIG_SUBSCRIBED).expires);
        } else {
            EXPECT_EQ(SIPDialog::STATE_TERMINATED, d->getState());
            EXPECT_EQ(0, recorder.count(Event::SIG_SUBSCRIBED));
        }
    }
}

// A 401 of the account's registrar to a REGISTER nobody waits on is
// retried by the stack once, with credentials; the second 401 is not
// retried again.
TEST_F(ResponseTest, UnattendedChallengeRetriedOnce)
{
    stack->setUserId("1001");
    stack->setAuthId("1001");
    stack->setPassword("secret");
    stack->setProxyUrl(("127.0.0.1:" + std::to_string(peer.port)).c_str());
    SIPClientTransaction* t =
        send(stack.get(), requestTo(stack.get(), "REGISTER", peer.port, 1, uniqueCallId("reg"), "Expires: 60\r\n"));
    ASSERT_NE(nullptr, t);
    t->unlock();  // nobody waits
    std::string challenge = "WWW-Authenticate: Digest realm=\"cb.test\", nonce=\"abc123\", qop=\"auth\"\r\n";
    std::string first = peer.next("REGISTER");
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(header(first, "Authorization").empty());
    answer(reply(first, 401, "Unauthorized", challenge));
    std::string second = peer.next("REGISTER");
    ASSERT_FALSE(second.empty());
    EXPECT_NE(std::string::npos, header(second, "Authorization").find("Digest"));
    answer(reply(second, 401, "Unauthorized", challenge));
    bool answered = false;
    EXPECT_EQ(0, countMethod(peer.beforeProbe(local, &answered), "REGISTER"));
    EXPECT_TRUE(answered);
}

} // namespace
