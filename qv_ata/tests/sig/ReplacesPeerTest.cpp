// An INVITE with Replaces against signalling control's own stack: a call
// placed to one sipp peer (A) is named by a second sipp peer (B) by its
// Call-ID and both tags. A running call moves to B (200 with our answer or
// offer, SIG_MEDIA_CHANGE, BYE to A, the line's status untouched); a call
// still ringing at A is cancelled there and B rings and is answered by the
// line's answering Call thread, while the old attempt ends as cancelled
// (so call control reports no failure that would stop the new answer); an
// idle line gives 481, an unusable offer 488 with the media warning and the
// old call goes on; dialogs gone by the time the event is handled give 488
// "Dialog not found".
#include "CallFeatureFixture.h"

#include "SIPTransaction.h"

using namespace qvtest;

namespace {

class Replaces : public CallFeatureTest {
protected:
    // Places the call of line 0 to A, answered with 200 (the line then
    // talks); A's scenario goes on with the steps given after its ACK.
    void callUp(SipSigControl* control, SippPeer& a, std::string const& name, std::string const& after)
    {
        lines.status.store(1);  // dialling: the INVITE may leave
        startPeer(a, name + "-a",
                  "  <recv request=\"INVITE\"/>\n" + replyTo("200 OK", peerSdp(true), true) +
                      "  <recv request=\"ACK\"/>\n" + after,
                  false);
        RTP rtp(0, mediaPort());
        CallAttr attr;
        attr.number = "1001";
        bool cancelled = false;
        int status = 0;
        // The call goes to A through the account's server address.
        SIPStack* stack = control->getSipStack(0);
        std::string route = "<sip:127.0.0.2:" + std::to_string(a.port) + ">";
        std::string proxy = "127.0.0.2:" + std::to_string(a.port);
        stack->setProxyUrl(proxy.c_str());
        stack->setProxy(route.c_str());
        ASSERT_TRUE(control->call(0, 0, &attr, &rtp, cancelled, status));
        lines.status.store(4);
    }

    // The Replaces header naming the line's call as this side knows it.
    std::string replacesOf(SipSigControl* control)
    {
        DialogIds ids = dialogOf(control, 0, 0);
        EXPECT_FALSE(ids.callId.empty());
        return "Replaces: " + ids.callId + ";to-tag=" + ids.localTag + ";from-tag=" + ids.remoteTag + "\n";
    }

    int stateOf(SipSigControl* control, unsigned id)
    {
        SIPStack* stack = control->getSipStack(0);
        stack->lock();
        SIPDialog* d = stack->findCallDialogById(id);
        int state = d != nullptr ? d->getState() : -1;
        stack->unlock();
        return state;
    }
};

// A running call moves to the new caller: with an offer the 200 answers it
// and the line's media restarts from it; without one the 200 offers the
// account's media and the ACK answers. A gets a BYE either way and the
// line's status stays.
TEST_F(Replaces, ARunningCallMovesToTheNewCaller)
{
    struct Row {
        char const* name;
        std::string offer;   // B's INVITE SDP ("" none)
        std::string ackSdp;  // B's ACK SDP
        std::string inOk;    // in our 200 ("[port]": the line's media port)
        int mediaChanges;    // SIG_MEDIA_CHANGE at once (-1: not looked at)
    } const rows[] = {
        {"with an offer", peerSdp(true), "", "m=audio [port] RTP/AVP 0 101", 1},
        {"without an offer", "", peerSdp(false), "m=audio [port] RTP/AVP 0 8 4 18 2 97 103 102 101", -1},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        SipSigControl* control = start();
        std::string name = std::string("running-") + std::to_string(&r - rows);
        SippPeer a;
        ASSERT_NO_FATAL_FAILURE(
            callUp(control, a, name, "  <recv request=\"BYE\"/>\n" + replyTo("200 OK")));
        unsigned oldId = dialogOf(control, 0, 0).id;
        tap.clear();

        SippPeer b;
        startPeer(b, name + "-b",
                  uacInviteWith(replacesOf(control), r.offer) + "  <recv response=\"100\" optional=\"true\"/>\n" +
                      "  <recv response=\"200\"/>\n" + uacAckOf(true, r.ackSdp),
                  true);
        EXPECT_EQ(0, b.process.wait(10000)) << b.file("sipp.out");
        EXPECT_EQ(0, a.process.wait(10000)) << "A got no BYE\n" << a.file("sipp.out");

        std::string ok = messageOf(messages(b), "SIP/2.0 200");
        std::string text = r.inOk;
        text.replace(text.find("[port]"), 6, std::to_string(control->getRtpNetPort(0, 0)));
        EXPECT_TRUE(has(ok, text)) << ok;
        EXPECT_TRUE(has(ok, "o=1000 8000 8000 IN IP4 127.0.0.1")) << ok;
        if (r.mediaChanges >= 0) {
            SeenEvent change;
            EXPECT_TRUE(tap.waitFor(Event::SIG_MEDIA_CHANGE, 5000, &change));
            EXPECT_EQ(0, change.port);
            EXPECT_EQ(0, change.channel);
        }
        EXPECT_EQ(4, lines.status.load());
        EXPECT_EQ(SIPDialog::STATE_TERMINATED, stateOf(control, oldId));
        // The line now belongs to the new dialog.
        DialogIds now = dialogOf(control, 0, 0);
        EXPECT_NE(oldId, now.id);
        EXPECT_EQ(SIPDialog::STATE_CONFIRMED, stateOf(control, now.id));
    }
}

// Refusals: the line idle (481), an offer without a codec of ours (488 with
// the media warning). The old call goes on: its dialog stays confirmed and
// A gets nothing more.
TEST_F(Replaces, RefusalsLeaveTheOldCall)
{
    struct Row {
        char const* name;
        int status;  // of line 0 when B's INVITE comes
        std::string offer;
        char const* code;
        char const* warning;  // "" none
    } const rows[] = {
        {"idle line", 0, peerSdp(false), "481", ""},
        {"no common codec", 4, peerSdp(false, "3", "a=rtpmap:3 GSM/8000\n"), "488",
         "Warning: 304 QV \"Media type not available\""},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        SipSigControl* control = start();
        std::string name = std::string("refused-") + std::to_string(&r - rows);
        SippPeer a;
        ASSERT_NO_FATAL_FAILURE(callUp(control, a, name, ""));
        EXPECT_EQ(0, a.process.wait(10000)) << a.file("sipp.out");
        unsigned oldId = dialogOf(control, 0, 0).id;
        lines.status.store(r.status);
        tap.clear();

        SippPeer b;
        startPeer(b, name + "-b",
                  uacInviteWith(replacesOf(control), r.offer) + "  <recv response=\"100\" optional=\"true\"/>\n" +
                      "  <recv response=\"" + r.code + "\"/>\n" + uacAckOf(false),
                  true);
        EXPECT_EQ(0, b.process.wait(10000)) << b.file("sipp.out");
        std::string refusal = messageOf(messages(b), std::string("SIP/2.0 ") + r.code);
        if (r.warning[0] != '\0') {
            EXPECT_TRUE(has(refusal, r.warning)) << messages(b);
        }
        EXPECT_EQ(0, tap.count(Event::SIG_MEDIA_CHANGE));
        EXPECT_EQ(SIPDialog::STATE_CONFIRMED, stateOf(control, oldId));
        EXPECT_EQ(r.status, lines.status.load());
        EXPECT_TRUE(lines.answeringsSeen().empty());
    }
}

// An outgoing call still ringing at A: the old INVITE is cancelled (A gets
// a CANCEL and answers 487), B gets 180 and then the 200 of the line's
// answering Call thread. The old attempt ends as cancelled: call control
// then reports no failure, which would stop the new answering call.
TEST_F(Replaces, ARingingOutgoingCallIsTakenOver)
{
    SipSigControl* control = start();
    SippPeer a;
    startPeer(a, "ringing-a", uasRingingCancelled(), false);
    SIPStack* stack = control->getSipStack(0);
    std::string proxy = "127.0.0.2:" + std::to_string(a.port);
    std::string route = "<sip:" + proxy + ">";
    stack->setProxyUrl(proxy.c_str());
    stack->setProxy(route.c_str());

    bool cancelled = false;
    bool result = true;
    std::thread caller([&] {
        RTP rtp(0, mediaPort());
        CallAttr attr;
        attr.number = "1001";
        int status = 0;
        result = control->call(0, 0, &attr, &rtp, cancelled, status);
    });
    ASSERT_TRUE(tap.waitFor(Event::SIG_REMOTE_RING, 10000)) << a.file("sipp.out");
    lines.status.store(3);  // ringing at the far end

    SippPeer b;
    startPeer(b, "ringing-b",
              uacInviteWith(replacesOf(control), peerSdp(true)) + "  <recv response=\"100\" optional=\"true\"/>\n" +
                  "  <recv response=\"180\"/>\n  <recv response=\"200\"/>\n" + uacAckOf(true),
              true);
    caller.join();
    EXPECT_FALSE(result);
    EXPECT_TRUE(cancelled) << "the replaced attempt would be reported as failed";
    EXPECT_EQ(0, b.process.wait(10000)) << b.file("sipp.out");
    EXPECT_EQ(0, a.process.wait(10000)) << a.file("sipp.out");
    std::vector<std::pair<int, int>> answerings = lines.answeringsSeen();
    ASSERT_EQ(1u, answerings.size());
    EXPECT_EQ(std::make_pair(0, 0), answerings[0]);
    std::future<bool> answered = lines.takeAnswered();
    ASSERT_TRUE(answered.valid());
    EXPECT_TRUE(answered.get());
    // The CANCEL named A's INVITE.
    EXPECT_EQ(1, countOf(messages(a), "CANCEL sip:1001@127.0.0.2")) << messages(a);
}

// The Call-ID alone names no call: with a tag that is not the dialog's,
// the INVITE is a new offer (it rings the other line) and the running call
// goes on.
TEST_F(Replaces, ACallIdAloneReplacesNothing)
{
    SipSigControl* control = start();
    SippPeer a;
    ASSERT_NO_FATAL_FAILURE(callUp(control, a, "callid", ""));
    EXPECT_EQ(0, a.process.wait(10000)) << a.file("sipp.out");
    DialogIds ids = dialogOf(control, 0, 0);
    tap.clear();

    SippPeer b;
    startPeer(b, "callid-b",
              uacInviteWith("Replaces: " + ids.callId + ";to-tag=" + ids.localTag + ";from-tag=other\n", peerSdp(true)) +
                  "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"180\"/>\n",
              true);
    EXPECT_EQ(0, b.process.wait(10000)) << b.file("sipp.out");
    EXPECT_TRUE(tap.waitFor(Event::SIG_REMOTE_CONNECT, 5000));
    EXPECT_EQ(0, tap.count(Event::SIG_DIALOG_REPLACES));
    EXPECT_EQ(SIPDialog::STATE_CONFIRMED, stateOf(control, ids.id));
    EXPECT_EQ(4, lines.status.load());
}

// An offered call ringing here is no call this side placed: an INVITE
// that would replace it is refused with 481 (it is not left unanswered)
// and the offered call goes on ringing.
TEST_F(Replaces, AnOfferedCallRingingHereIsNotReplaced)
{
    SipSigControl* control = start();
    lines.status.store(0);
    lines.offHook.store(false);
    SippPeer a;
    startPeer(a, "offered-a",
              uacInviteWith("", peerSdp(true)) + "  <recv response=\"100\" optional=\"true\"/>\n" +
                  "  <recv response=\"180\"/>\n",
              true);
    ASSERT_TRUE(tap.waitFor(Event::SIG_LOCAL_RING, 10000)) << a.file("sipp.out");
    EXPECT_EQ(0, a.process.wait(10000)) << a.file("sipp.out");
    EXPECT_EQ(3, lines.status.load());
    unsigned offered = dialogOf(control, 0, 0).id;

    SippPeer b;
    startPeer(b, "offered-b",
              uacInviteWith(replacesOf(control), peerSdp(true)) + "  <recv response=\"100\" optional=\"true\"/>\n" +
                  "  <recv response=\"481\"/>\n" + uacAckOf(false),
              true);
    EXPECT_EQ(0, b.process.wait(10000)) << b.file("sipp.out");
    EXPECT_TRUE(tap.waitFor(Event::SIG_DIALOG_REPLACES, 5000));
    EXPECT_EQ(SIPDialog::STATE_EARLY, stateOf(control, offered));
    EXPECT_TRUE(lines.answeringsSeen().empty());
    EXPECT_EQ(3, lines.status.load());
}

// The transaction or a dialog of the event is gone by the time it is
// handled: 488 with "Dialog not found" (component test: the event is made
// again with a replaced dialog that no stack holds).
TEST_F(Replaces, DialogsGoneGive488DialogNotFound)
{
    SipSigControl* control = start();
    SippPeer a;
    ASSERT_NO_FATAL_FAILURE(callUp(control, a, "gone", ""));
    EXPECT_EQ(0, a.process.wait(10000)) << a.file("sipp.out");
    // Signalling control leaves the bus: the test hands it the event.
    EventManager::getInstance()->unregisterEventListener(control);

    SippPeer b;
    startPeer(b, "gone-b",
              uacInviteWith(replacesOf(control), peerSdp(true)) + "  <recv response=\"100\" optional=\"true\"/>\n" +
                  "  <recv response=\"488\"/>\n" + uacAckOf(false),
              true);
    SeenEvent seen;
    ASSERT_TRUE(tap.waitFor(Event::SIG_DIALOG_REPLACES, 10000, &seen)) << b.file("sipp.out");
    SIPStack* stack = control->getSipStack(0);
    stack->lock();
    SIPTransaction* t = stack->findTransactionById(seen.transactionId);
    SIPDialog* d = stack->findCallDialogById(static_cast<unsigned>(seen.dialogId));
    stack->unlock();
    ASSERT_NE(nullptr, t);
    ASSERT_NE(nullptr, d);
    SIPDialog stray(stack);
    {
        EventSigDialogReplaces late(t, d, &stray, 0, 0);
        control->processSigDialogReplaces(&late, 0, 0);
    }
    EXPECT_EQ(0, b.process.wait(10000)) << b.file("sipp.out");
    std::string refusal = messageOf(messages(b), "SIP/2.0 488");
    EXPECT_TRUE(has(refusal, "Warning: 399 QV \"Dialog not found\"")) << refusal;
    EXPECT_TRUE(lines.answeringsSeen().empty());
}

} // namespace
