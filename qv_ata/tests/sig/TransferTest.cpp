// Call transfer on the SIP side, against sipp: B is the held call on line 0
// and C the second call on line 1 of port 0, both called in by sipp and
// answered. The attended REFER names C's dialog with an escaped Replaces
// (C's Contact with refer-use-contact on), the blind REFER names the
// dialled number in the account's URI form; after 202 the final NOTIFY or
// the 60 s clean-up (time moved) ends the held call; a refused REFER ends
// both calls; CALL_TRANSFER_FAILED ends what is left. sipp fails its run on
// any request it did not expect, so a BYE or REFER too many shows.
#include "IncomingFixture.h"

#include "CallAttr.h"
#include "LoopbackSocket.h"
#include "PThread.h"
#include "RTP.h"
#include "SigTransfer.h"

#include <cctype>
#include <cstdio>
#include <future>
#include <set>

using namespace sigtest;

namespace {

const int TONE_REORDER = 22;

// %-escaping of a Replaces value: letters and digits stay, anything else
// becomes %XX.
std::string escaped(std::string const& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// A response of sipp to a request it received in the dialog (the To of
// the request already has its tag).
std::string inDialogReply(std::string const& status)
{
    return "  <send><![CDATA[\nSIP/2.0 " + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n";
}

// The caller's call: rings, is answered (200: our tag kept as $ourtag),
// ACK, then `then`.
std::string answeredKeepingTag(Invite const& i, std::string const& then)
{
    return sendInvite(i) +
           "  <recv response=\"180\"/>\n"
           "  <recv response=\"200\" rrs=\"true\">\n"
           "    <action>\n"
           "      <ereg regexp=\"tag=([^;> ]+)\" search_in=\"hdr\" header=\"To:\" assign_to=\"all,ourtag\"/>\n"
           "    </action>\n"
           "  </recv>\n"
           "  <Reference variables=\"all,ourtag\"/>\n" +
           inDialog(i, "ACK", 1) + then;
}

// The transferee's final NOTIFY (Event refer, message/sipfrag with the
// status line).
std::string notifySipfrag(Invite const& i, std::string const& statusLine)
{
    return "  <send><![CDATA[\nNOTIFY [next_url] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" +
           fromLine(i) + "To: <" + uri(i) +
           ">;tag=[$ourtag]\nCall-ID: [call_id]\nCSeq: 2 NOTIFY\n"
           "Contact: <sip:2000@[local_ip]:[local_port]>\nEvent: refer\n"
           "Subscription-State: terminated;reason=noresource\nMax-Forwards: 70\n"
           "Content-Type: message/sipfrag;version=2.0\nContent-Length: [len]\n\n" +
           statusLine + "\n]]></send>\n  <recv response=\"200\"/>\n";
}

// B: the REFER gets `code`; then what `then` says.
std::string referAnswered(std::string const& code, std::string const& then)
{
    return "  <recv request=\"REFER\"/>\n" + inDialogReply(code) + then;
}

std::string byeAnswered()
{
    return "  <recv request=\"BYE\"/>\n" + inDialogReply("200 OK");
}

const std::string SETTLE = "  <pause milliseconds=\"1000\"/>\n";

class Transfer : public IncomingFixture {
protected:
    void TearDown() override
    {
        // A worker still waiting holds the stack; it ends with its REFER.
        qvtest::eventually([] { return SigTransfer::getActiveCount() == 0; }, 40000);
        IncomingFixture::TearDown();
        // The stacks' threads end by themselves after the shutdown: none
        // may still log when the program's statics go.
        qvtest::eventually([] { return PThread::getThreadCount() == 0; }, 10000);
    }

    // Starts signalling control with the keys; the recordings of the lines
    // are emptied.
    void startWith(std::map<std::string, std::string> const& keys)
    {
        start(keys);
        // The stack's thread runs (it is counted once it has begun).
        ASSERT_TRUE(qvtest::eventually([] { return PThread::getThreadCount() >= 1; }, 10000));
        lines.tones.clear();
        lines.dialTones.clear();
        lines.statusMoves.clear();
    }

    // A sipp caller answered on port 0's line: B on line 0 with both lines
    // idle, C on line 1 as a waiting call while line 0 talks.
    void callIn(qvtest::SippPeer& sipp, std::string const& name, int channel, std::string const& then)
    {
        lines.set(0, 0, channel == 0 ? IDLE : COMMUNICATION);
        size_t rings = tap.count(Event::SIG_LOCAL_RING);
        Invite invite;
        ASSERT_TRUE(caller(sipp, name, answeredKeepingTag(invite, then))) << sipp.error;
        ASSERT_TRUE(tap.waitForNth(Event::SIG_LOCAL_RING, rings + 1));
        ASSERT_EQ(channel, tap.of(Event::SIG_LOCAL_RING).back().channel);
        ASSERT_TRUE(answer(0, channel));
        lines.set(0, channel, COMMUNICATION);
    }

    // Posts CALL_TRANSFER for line 1 and waits until its worker has ended.
    void transfer(char const* target, bool attended)
    {
        post(new EventCallTransfer(target, attended, 0, 1));
        tap.settle();
        ASSERT_TRUE(qvtest::eventually([] { return SigTransfer::getActiveCount() == 0; }, 40000));
        tap.settle();
    }

    // Call-ID, remote tag, local tag and remote Contact of a line's dialog.
    std::vector<std::string> dialogOf(int channel)
    {
        SIPStack* stack = control->getSipStack(0);
        stack->lock();
        SIPDialog* d = stack->findCallDialogByPortAndChannel(0, channel);
        std::vector<std::string> out;
        if (d != nullptr)
            out = {text(d->getCallId()), text(d->getRemoteTag()), text(d->getLocalTag()),
                   text(d->getRemoteContact())};
        stack->unlock();
        return out;
    }

    SIPDialog::STATE stateOf(int channel)
    {
        SIPStack* stack = control->getSipStack(0);
        stack->lock();
        SIPDialog* d = stack->findCallDialogByPortAndChannel(0, channel);
        SIPDialog::STATE s = d != nullptr ? d->getState() : SIPDialog::STATE_COUNT;
        stack->unlock();
        return s;
    }

    // What sipp received when its run ended well.
    std::vector<std::string> done(qvtest::SippPeer& sipp)
    {
        EXPECT_EQ(0, sipp.process.wait(40000)) << sipp.file("sipp.out");
        return received(sipp.dir + "/messages.log");
    }

};

} // namespace

// Attended transfer: REFER in the B dialog whose Refer-To replaces C's
// dialog (Call-ID, to-tag C's tag, from-tag ours, all escaped), at the
// proxy with the dialled number or at C's Contact with refer-use-contact,
// and Referred-By this account. After 202 line 0 waits in the transfer with
// its clean-up armed; the NOTIFY with "SIP/2.0 200 OK" brings the BYE to B,
// the line idle and the timer gone. C hears nothing from us.
TEST_F(Transfer, AttendedReferReplacesTheSecondCall)
{
    struct Row {
        char const* name;
        char const* useContact;
    } const rows[] = {{"at the proxy", "0"}, {"at C's Contact", "1"}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        startWith({{"135", r.useContact}});
        Invite i;
        qvtest::SippPeer b, c;
        ASSERT_NO_FATAL_FAILURE(callIn(
            b, "b", 0, referAnswered("202 Accepted", notifySipfrag(i, "SIP/2.0 200 OK") + byeAnswered() + SETTLE)));
        ASSERT_NO_FATAL_FAILURE(callIn(c, "c", 1, SETTLE + SETTLE));
        std::vector<std::string> second = dialogOf(1);
        ASSERT_EQ(4u, second.size());
        lines.set(0, 0, ONHOLD);

        ASSERT_NO_FATAL_FAILURE(transfer("1003", true));
        std::vector<std::string> got = done(b);
        std::vector<std::string> refers = requests(got, "REFER");
        ASSERT_EQ(1u, refers.size());
        std::string replaces = "?Replaces=" + escaped(second[0]) + "%3Bto-tag%3D" + escaped(second[1]) +
                               "%3Bfrom-tag%3D" + escaped(second[2]) + ">";
        std::string referTo = std::string(r.useContact) == "1" ? "<" + second[3] + replaces
                                                                : "<sip:1003@127.0.0.9" + replaces;
        EXPECT_EQ(referTo, header(refers[0], "Refer-To"));
        EXPECT_EQ(std::string::npos, header(refers[0], "Refer-To").find(';'));
        if (std::string(r.useContact) == "1") {
            EXPECT_EQ(0u, header(refers[0], "Refer-To").find("<sip:2000@127.0.0.2:"));
        }
        EXPECT_EQ("<sip:1001@127.0.0.9>", header(refers[0], "Referred-By"));
        EXPECT_EQ(1u, requests(got, "BYE").size());

        // The line went through the transfer to idle; its timer is gone.
        bool wasTransferred = false;
        for (auto const& m : lines.read(lines.statusMoves))
            wasTransferred |= m.port == 0 && m.channel == 0 && m.status == REMOTE_TRANSFERRED;
        EXPECT_TRUE(wasTransferred);
        EXPECT_EQ(IDLE, lines.getStatus(0, 0));
        EXPECT_FALSE(control->hasXferCleanupTimer(0, 0));
        EXPECT_EQ(1u, tap.count(Event::CALL_COMPLETED));
        EXPECT_EQ(0u, tap.count(Event::CALL_TRANSFER_FAILED));
        EXPECT_EQ(COMMUNICATION, lines.getStatus(0, 1));
        std::vector<std::string> atC = done(c);
        EXPECT_TRUE(requests(atC, "BYE").empty());
        EXPECT_TRUE(requests(atC, "REFER").empty());
    }
}

// C as the far end of a call this side placed: the UAS rings, answers with
// PCMU and takes the ACK, then hears nothing more from us.
const std::string CALLEE_C = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
                             "<scenario name=\"callee C\">\n"
                             "  <recv request=\"INVITE\"/>\n" +
                             qvtest::sippReply("180 Ringing", "Contact: <sip:1003@[local_ip]:[local_port]>\n") +
                             qvtest::sippAnswer("200 OK", "Contact: <sip:1003@[local_ip]:[local_port]>\n",
                                                "v=0\n"
                                                "o=peer 53655765 2353687637 IN IP[local_ip_type] [local_ip]\n"
                                                "s=-\n"
                                                "c=IN IP[media_ip_type] [media_ip]\n"
                                                "t=0 0\n"
                                                "m=audio [media_port] RTP/AVP 0\n"
                                                "a=rtpmap:0 PCMU/8000\n") +
                             "  <recv request=\"ACK\"/>\n"
                             "  <pause milliseconds=\"3000\"/>\n"
                             "</scenario>\n";

// A talks to B, holds B, calls C, C answers, A hangs up: the REFER to B
// replaces the A-C dialog this side placed, to-tag C's tag and from-tag
// ours, at the proxy; the NOTIFY "SIP/2.0 200 OK" brings the BYE to B.
TEST_F(Transfer, AttendedReferReplacesTheCallThisSidePlaced)
{
    qvtest::SippPeer c;
    qvtest::SippPeer::Run run;
    run.address = "127.0.0.2";
    std::string dir = qvtest::root() + "/sipp-callee-c";
    run.extra = {"-trace_msg", "-message_file", dir + "/messages.log"};
    ASSERT_TRUE(c.start(dir, "callee.xml", CALLEE_C, run)) << c.error;
    std::string proxy = "127.0.0.2:" + std::to_string(c.port);
    startWith({{"47", proxy}, {"135", "0"}});
    Invite i;
    qvtest::SippPeer b;
    ASSERT_NO_FATAL_FAILURE(
        callIn(b, "b", 0, referAnswered("202 Accepted", notifySipfrag(i, "SIP/2.0 200 OK") + byeAnswered() + SETTLE)));
    lines.set(0, 0, ONHOLD);
    lines.set(0, 1, DIALED);
    RTP rtp(0, static_cast<unsigned short>(qvtest::freeLoopbackPort(SOCK_DGRAM)));
    CallAttr attr;
    attr.number = "1003";
    bool cancelled = true;
    int status = 0;
    ASSERT_TRUE(control->call(0, 1, &attr, &rtp, cancelled, status));
    // Hanging up, call control holds C too and asks the attended transfer.
    lines.set(0, 1, ONHOLD);
    std::vector<std::string> second = dialogOf(1);
    ASSERT_EQ(4u, second.size());
    EXPECT_NE(std::string::npos, second[1].find("SIPpTag01"));  // C's tag is the remote one

    ASSERT_NO_FATAL_FAILURE(transfer("1003", true));
    std::vector<std::string> got = done(b);
    std::vector<std::string> refers = requests(got, "REFER");
    ASSERT_EQ(1u, refers.size());
    EXPECT_EQ("<sip:1003@" + proxy + "?Replaces=" + escaped(second[0]) + "%3Bto-tag%3D" + escaped(second[1]) +
                  "%3Bfrom-tag%3D" + escaped(second[2]) + ">",
              header(refers[0], "Refer-To"));
    EXPECT_EQ("<sip:1001@" + proxy + ">", header(refers[0], "Referred-By"));
    EXPECT_EQ(1u, requests(got, "BYE").size());
    EXPECT_EQ(IDLE, lines.getStatus(0, 0));
    EXPECT_EQ(ONHOLD, lines.getStatus(0, 1));
    EXPECT_EQ(0, c.process.wait(20000)) << c.file("sipp.out");
    std::vector<std::string> atC = received(dir + "/messages.log");
    EXPECT_TRUE(requests(atC, "BYE").empty());
}


// Ring transfer: A holds B, calls C, and hangs up while C still rings. Call
// control cancels C (the line ending, then idle) and asks a blind transfer
// to C's number: C gets the CANCEL, B a REFER to <sip:C@proxy>, and after
// the 202 no BYE; XFER_ORIG_CALL_COMPLETED for B's line.
TEST_F(Transfer, RingTransferCancelsTheRingingCallAndRefersToIt)
{
    qvtest::SippPeer c;
    qvtest::SippPeer::Run run;
    run.address = "127.0.0.2";
    std::string dir = qvtest::root() + "/sipp-ringing-c";
    run.extra = {"-trace_msg", "-message_file", dir + "/messages.log"};
    ASSERT_TRUE(c.start(dir, "callee.xml", cancelledCallee("1003"), run)) << c.error;
    std::string proxy = "127.0.0.2:" + std::to_string(c.port);
    startWith({{"47", proxy}, {"4820", "1"}});
    qvtest::SippPeer b;
    ASSERT_NO_FATAL_FAILURE(callIn(b, "b", 0, referAnswered("202 Accepted", SETTLE + SETTLE)));
    lines.set(0, 0, ONHOLD);
    lines.set(0, 1, DIALED);
    RTP rtp(0, static_cast<unsigned short>(qvtest::freeLoopbackPort(SOCK_DGRAM)));
    CallAttr attr;
    attr.number = "1003";
    SipSigControl* sig = control;
    auto placed = std::async(std::launch::async, [sig, &rtp, &attr] {
        bool cancelled = false;
        int status = 0;
        bool up = sig->call(0, 1, &attr, &rtp, cancelled, status);
        return !up && cancelled;
    });
    ASSERT_TRUE(tap.waitFor(Event::SIG_REMOTE_RING));
    lines.set(0, 1, ENDING);
    post(new EventCallCancelled(0, 1));
    tap.settle();
    lines.set(0, 1, IDLE);
    ASSERT_NO_FATAL_FAILURE(transfer("1003", false));
    EXPECT_TRUE(placed.get());

    std::vector<std::string> got = done(b);
    std::vector<std::string> refers = requests(got, "REFER");
    ASSERT_EQ(1u, refers.size());
    EXPECT_EQ("<sip:1003@" + proxy + ">", header(refers[0], "Refer-To"));
    EXPECT_TRUE(requests(got, "BYE").empty());
    std::vector<Seen> over = tap.of(Event::XFER_ORIG_CALL_COMPLETED);
    ASSERT_EQ(1u, over.size());
    EXPECT_EQ(0, over[0].channel);
    EXPECT_EQ(ONHOLD, lines.getStatus(0, 0));
    EXPECT_EQ(0, c.process.wait(20000)) << c.file("sipp.out");
    EXPECT_EQ(1u, requests(received(dir + "/messages.log"), "CANCEL").size());
}

// Without a final NOTIFY the held call ends 60 s after the REFER went (the
// wall clock moved): nothing at 59 s, then BYE to B, the line idle and
// XFER_ORIG_CALL_COMPLETED for it.
TEST_F(Transfer, WithoutFinalNotifyTheCleanUpEndsTheHeldCall)
{
    startWith({});
    qvtest::SippPeer b, c;
    ASSERT_NO_FATAL_FAILURE(callIn(b, "b", 0, referAnswered("202 Accepted", byeAnswered() + SETTLE)));
    ASSERT_NO_FATAL_FAILURE(callIn(c, "c", 1, SETTLE + SETTLE + SETTLE));
    lines.set(0, 0, ONHOLD);
    ASSERT_NO_FATAL_FAILURE(transfer("1003", true));
    EXPECT_EQ(REMOTE_TRANSFERRED, lines.getStatus(0, 0));
    EXPECT_TRUE(control->hasXferCleanupTimer(0, 0));

    // The timer reads the wall clock, which real time moves as well: a few
    // seconds short of the time nothing has happened yet.
    advance(SipSigControl::XFER_CLEANUP_SECONDS - 5);
    EXPECT_EQ(REMOTE_TRANSFERRED, lines.getStatus(0, 0));
    EXPECT_TRUE(requests(received(b.dir + "/messages.log"), "BYE").empty());
    advance(5);
    EXPECT_EQ(IDLE, lines.getStatus(0, 0));
    EXPECT_FALSE(control->hasXferCleanupTimer(0, 0));
    std::vector<Seen> over = tap.of(Event::XFER_ORIG_CALL_COMPLETED);
    ASSERT_EQ(1u, over.size());
    EXPECT_EQ(0, over[0].channel);
    EXPECT_EQ(1u, requests(done(b), "BYE").size());
    EXPECT_TRUE(requests(done(c), "BYE").empty());
}

// An attended transfer that cannot go ends both calls: a REFER refused
// with 403, and a second call whose dialog is gone (no REFER at all, as
// when it cannot be built). CALL_TRANSFER_FAILED and CALL_COMPLETED for
// line 1 bring a BYE to B and to C; both lines end idle, and line 0's
// CALL_COMPLETED (after its BYE) ends the held call's session too.
TEST_F(Transfer, AnAttendedTransferThatFailsEndsBothCalls)
{
    struct Row {
        char const* name;
        bool secondGone;
    } const rows[] = {{"refused with 403", false}, {"second dialog gone", true}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        startWith({});
        qvtest::SippPeer b, c;
        ASSERT_NO_FATAL_FAILURE(
            callIn(b, "b", 0,
                   r.secondGone ? byeAnswered() + SETTLE : referAnswered("403 Forbidden", byeAnswered() + SETTLE)));
        if (!r.secondGone) {
            ASSERT_NO_FATAL_FAILURE(callIn(c, "c", 1, byeAnswered() + SETTLE));
        } else {
            lines.set(0, 1, COMMUNICATION);  // dialled, yet without a dialog
        }
        lines.set(0, 0, ONHOLD);
        ASSERT_NO_FATAL_FAILURE(transfer("1003", true));

        std::vector<Seen> failed = tap.of(Event::CALL_TRANSFER_FAILED);
        ASSERT_EQ(1u, failed.size());
        EXPECT_EQ(1, failed[0].channel);
        // Line 1's CALL_COMPLETED comes from the transfer thread, line 0's
        // from the main thread's handling of CALL_TRANSFER_FAILED: either
        // may be queued first.
        std::vector<Seen> completed = tap.of(Event::CALL_COMPLETED);
        ASSERT_EQ(2u, completed.size());
        std::multiset<int> channels = {completed[0].channel, completed[1].channel};
        EXPECT_EQ((std::multiset<int>{0, 1}), channels);
        EXPECT_EQ(IDLE, lines.getStatus(0, 0));
        EXPECT_EQ(IDLE, lines.getStatus(0, 1));
        std::vector<std::string> atB = done(b);
        EXPECT_EQ(r.secondGone ? 0u : 1u, requests(atB, "REFER").size());
        EXPECT_EQ(1u, requests(atB, "BYE").size());
        if (!r.secondGone) {
            EXPECT_EQ(1u, requests(done(c), "BYE").size());
        }
    }
}

// Blind transfer (*87 while line 0 is held, or a ringing call handed on
// with ring transfer): Refer-To in the account's URI form (Referred-By
// stays a sip URI); 202 without ring transfer brings a BYE to B, both lines
// idle and dial tone while off hook; with ring transfer no BYE and the
// statuses stay; both post XFER_ORIG_CALL_COMPLETED for line 0. 403 gives
// reorder to the off-hook handset, CALL_TRANSFER_FAILED and a BYE to B.
TEST_F(Transfer, BlindReferInTheAccountsUriForm)
{
    struct Row {
        char const* name;
        char const* uriForm;      // key 63: 1 ";user=phone", 2 "tel:"
        char const* ringTransfer; // key 4820
        int secondStatus;         // line 1 when the transfer comes
        char const* answer;
        char const* referTo;
        char const* referredBy;
        bool bye;
    } const rows[] = {
        {"sip URI, accepted", "0", "0", DIALING, "202 Accepted", "<sip:3000@127.0.0.9>", "<sip:1001@127.0.0.9>", true},
        {"tel URI, accepted", "2", "0", DIALING, "202 Accepted", "<tel:3000>", "<sip:1001@127.0.0.9>", true},
        {"user=phone, accepted", "1", "0", DIALING, "202 Accepted", "<sip:3000@127.0.0.9;user=phone>",
         "<sip:1001@127.0.0.9;user=phone>", true},
        {"ring transfer, accepted", "0", "1", IDLE, "202 Accepted", "<sip:3000@127.0.0.9>", "<sip:1001@127.0.0.9>",
         false},
        {"refused", "0", "0", DIALING, "403 Forbidden", "<sip:3000@127.0.0.9>", "<sip:1001@127.0.0.9>", true},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        startWith({{"63", r.uriForm}, {"4820", r.ringTransfer}});
        bool accepted = std::string(r.answer) == "202 Accepted";
        qvtest::SippPeer b;
        ASSERT_NO_FATAL_FAILURE(callIn(b, "b", 0, referAnswered(r.answer, (r.bye ? byeAnswered() : "") + SETTLE)));
        lines.set(0, 0, ONHOLD);
        lines.set(0, 1, r.secondStatus);
        lines.setOffHook(0, true);
        ASSERT_NO_FATAL_FAILURE(transfer("3000", false));

        std::vector<std::string> got = done(b);
        std::vector<std::string> refers = requests(got, "REFER");
        ASSERT_EQ(1u, refers.size());
        EXPECT_EQ(r.referTo, header(refers[0], "Refer-To"));
        EXPECT_EQ(r.referredBy, header(refers[0], "Referred-By"));
        EXPECT_EQ(r.bye ? 1u : 0u, requests(got, "BYE").size());
        auto tones = lines.read(lines.tones);
        auto dialTones = lines.read(lines.dialTones);
        std::vector<Seen> over = tap.of(Event::XFER_ORIG_CALL_COMPLETED);
        if (!accepted) {
            ASSERT_EQ(1u, tones.size());
            EXPECT_EQ(TONE_REORDER, tones[0].tone);
            EXPECT_EQ(1, tones[0].direction);
            EXPECT_EQ(1u, tap.count(Event::CALL_TRANSFER_FAILED));
            EXPECT_TRUE(over.empty());
            EXPECT_EQ(IDLE, lines.getStatus(0, 0));
            continue;
        }
        EXPECT_TRUE(tones.empty());
        ASSERT_EQ(1u, over.size());
        EXPECT_EQ(0, over[0].channel);
        EXPECT_EQ(0u, tap.count(Event::CALL_TRANSFER_FAILED));
        if (r.bye) {
            EXPECT_EQ(IDLE, lines.getStatus(0, 0));
            EXPECT_EQ(IDLE, lines.getStatus(0, 1));
            EXPECT_EQ(std::vector<int>{0}, dialTones);
        } else {
            EXPECT_EQ(ONHOLD, lines.getStatus(0, 0));
            EXPECT_EQ(SIPDialog::STATE_CONFIRMED, stateOf(0));
            EXPECT_TRUE(dialTones.empty());
        }
    }
}

// A refused blind transfer with the handset on hook plays nothing.
TEST_F(Transfer, ARefusedBlindTransferOnHookPlaysNoTone)
{
    startWith({});
    qvtest::SippPeer b;
    ASSERT_NO_FATAL_FAILURE(callIn(b, "b", 0, referAnswered("486 Busy Here", byeAnswered() + SETTLE)));
    lines.set(0, 0, ONHOLD);
    lines.set(0, 1, DIALING);
    ASSERT_NO_FATAL_FAILURE(transfer("3000", false));
    EXPECT_EQ(1u, requests(done(b), "BYE").size());
    EXPECT_TRUE(lines.read(lines.tones).empty());
    EXPECT_EQ(1u, tap.count(Event::CALL_TRANSFER_FAILED));
}

// When nothing starts: line 1 idle without ring transfer, line 1 ending,
// or line 0 not held. No worker, no event, no status move.
TEST_F(Transfer, WhenNoTransferStarts)
{
    struct Row {
        char const* name;
        char const* ringTransfer;
        int held, second;
    } const rows[] = {{"second line idle", "0", ONHOLD, IDLE},
                      {"second line ending", "0", ONHOLD, ENDING},
                      {"second line ending, ring transfer", "1", ONHOLD, ENDING},
                      {"first line talks", "0", COMMUNICATION, COMMUNICATION},
                      {"first line idle", "1", IDLE, IDLE}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        startWith({{"4820", r.ringTransfer}});
        lines.set(0, 0, r.held);
        lines.set(0, 1, r.second);
        long workers = SigTransfer::getStartedCount();
        post(new EventCallTransfer("3000", false, 0, 1));
        tap.settle();
        EXPECT_EQ(workers, SigTransfer::getStartedCount());
        EXPECT_EQ(1u, tap.count(Event::CALL_TRANSFER));
        EXPECT_EQ(0u, tap.count(Event::CALL_TRANSFER_FAILED));
        EXPECT_EQ(0u, tap.count(Event::XFER_ORIG_CALL_COMPLETED));
        EXPECT_TRUE(lines.read(lines.statusMoves).empty());
    }
}

// CALL_TRANSFER_FAILED for line c ends the other line when it is not idle,
// else line c when ring transfer is on (idle, with CALL_COMPLETED for it so
// that its call session ends); otherwise nothing moves.
TEST_F(Transfer, TransferFailedEndsWhatIsLeft)
{
    struct Row {
        char const* name;
        char const* ringTransfer;
        int named, other;
        int endedLine;  // -1 none
    } const rows[] = {{"other line held", "0", COMMUNICATION, ONHOLD, 0},
                      {"other line idle, ring transfer", "1", ONHOLD, IDLE, 1},
                      {"other line idle, no ring transfer", "0", ONHOLD, IDLE, -1},
                      {"both idle, ring transfer", "1", IDLE, IDLE, -1}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        startWith({{"4820", r.ringTransfer}});
        lines.set(0, 1, r.named);
        lines.set(0, 0, r.other);
        post(new EventCallTransferFailed(0, 1));
        tap.settle();
        auto moves = lines.read(lines.statusMoves);
        std::vector<Seen> completed = tap.of(Event::CALL_COMPLETED);
        if (r.endedLine < 0) {
            EXPECT_TRUE(moves.empty());
            EXPECT_TRUE(completed.empty());
            continue;
        }
        // The handler's move, and the same again by CALL_COMPLETED.
        ASSERT_FALSE(moves.empty());
        for (auto const& m : moves) {
            EXPECT_EQ(r.endedLine, m.channel);
            EXPECT_EQ(IDLE, m.status);
        }
        ASSERT_EQ(1u, completed.size());
        EXPECT_EQ(r.endedLine, completed[0].channel);
    }
}

// The clean-up slot: a newer transfer on the line replaces the pending
// timer (only the newer one fires, once); CALL_COMPLETED of the line
// cancels it. Without a call dialog the time-out only idles the line.
TEST_F(Transfer, CleanUpTimerSlot)
{
    startWith({});
    lines.set(0, 0, REMOTE_TRANSFERRED);
    control->setXferCleanupTimer(0, 0);
    advance(30);
    control->setXferCleanupTimer(0, 0);
    advance(30);
    EXPECT_EQ(REMOTE_TRANSFERRED, lines.getStatus(0, 0));
    EXPECT_EQ(0u, tap.count(Event::XFER_ORIG_CALL_COMPLETED));
    advance(30);
    EXPECT_EQ(IDLE, lines.getStatus(0, 0));
    EXPECT_EQ(1u, tap.count(Event::XFER_ORIG_CALL_COMPLETED));
    EXPECT_FALSE(control->hasXferCleanupTimer(0, 0));

    lines.set(0, 1, REMOTE_TRANSFERRED);
    control->setXferCleanupTimer(0, 1);
    EXPECT_TRUE(control->hasXferCleanupTimer(0, 1));
    post(new EventCallCompleted(0, 1));
    tap.settle();
    EXPECT_FALSE(control->hasXferCleanupTimer(0, 1));
    lines.set(0, 1, REMOTE_TRANSFERRED);
    advance(SipSigControl::XFER_CLEANUP_SECONDS);
    EXPECT_EQ(1u, tap.count(Event::XFER_ORIG_CALL_COMPLETED));
    EXPECT_EQ(REMOTE_TRANSFERRED, lines.getStatus(0, 1));
}

// The clean-up ends the call it was armed for, never a newer call on the
// same line: B hangs up during the transfer, D calls in on line 0, and the
// time-out that comes during D's call sends D nothing.
TEST_F(Transfer, TheCleanUpSparesANewerCallOnTheLine)
{
    startWith({});
    Invite i;
    qvtest::SippPeer b, d;
    ASSERT_NO_FATAL_FAILURE(callIn(b, "b", 0, inDialog(i, "BYE", 2) + "  <recv response=\"200\"/>\n"));
    lines.set(0, 0, REMOTE_TRANSFERRED);
    control->setXferCleanupTimer(0, 0);
    done(b);
    ASSERT_TRUE(qvtest::eventually([&] { return stateOf(0) != SIPDialog::STATE_CONFIRMED; }, 8000));
    // Call control ends the line without cancelling the clean-up.
    lines.set(0, 0, ENDING);
    post(new EventCallCompleted(0, 0));
    tap.settle();
    EXPECT_TRUE(control->hasXferCleanupTimer(0, 0));

    ASSERT_NO_FATAL_FAILURE(callIn(d, "d", 0, SETTLE + SETTLE));
    advance(SipSigControl::XFER_CLEANUP_SECONDS);
    EXPECT_FALSE(control->hasXferCleanupTimer(0, 0));
    EXPECT_EQ(COMMUNICATION, lines.getStatus(0, 0));
    EXPECT_TRUE(requests(done(d), "BYE").empty());
}

// The header texts: each URI form, and a text too long for its header is
// refused rather than cut.
TEST(TransferTexts, ReferToAndReferredBy)
{
    struct Row {
        SIPAccount::TEL_URI form;
        char const* referTo;
        char const* referredBy;
    } const rows[] = {{SIPAccount::URI_SIP, "<sip:3000@proxy.example:5070>", "<sip:1001@proxy.example:5070>"},
                      {SIPAccount::URI_TEL, "<tel:3000>", "<sip:1001@proxy.example:5070>"},
                      {SIPAccount::URI_SIP_USER_PHONE, "<sip:3000@proxy.example:5070;user=phone>",
                       "<sip:1001@proxy.example:5070;user=phone>"}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.referTo);
        char referTo[SigTransfer::REFER_TO_SIZE];
        char referredBy[SigTransfer::REFERRED_BY_SIZE];
        ASSERT_TRUE(SigTransfer::referToText(referTo, sizeof referTo, false, "3000", "proxy.example:5070", r.form,
                                             false, nullptr));
        EXPECT_STREQ(r.referTo, referTo);
        ASSERT_TRUE(SigTransfer::referredByText(referredBy, sizeof referredBy, "1001", "proxy.example:5070", r.form));
        EXPECT_STREQ(r.referredBy, referredBy);
    }
    char out[SigTransfer::REFER_TO_SIZE];
    // "<sip:" N "@p>": N + 8 characters.
    std::string longNumber(SigTransfer::REFER_TO_SIZE - 8, '5');
    EXPECT_FALSE(SigTransfer::referToText(out, sizeof out, false, longNumber.c_str(), "p", SIPAccount::URI_SIP, false,
                                          nullptr));
    EXPECT_STREQ("", out);
    std::string fits(SigTransfer::REFER_TO_SIZE - 9, '5');
    EXPECT_TRUE(SigTransfer::referToText(out, sizeof out, false, fits.c_str(), "p", SIPAccount::URI_SIP, false,
                                         nullptr));
    EXPECT_EQ(SigTransfer::REFER_TO_SIZE - 1, strlen(out));
    // No second dialog: no Refer-To for an attended transfer.
    EXPECT_FALSE(SigTransfer::referToText(out, sizeof out, true, "3000", "p", SIPAccount::URI_SIP, true, nullptr));
    char by[SigTransfer::REFERRED_BY_SIZE];
    std::string longUser(SigTransfer::REFERRED_BY_SIZE, 'u');
    EXPECT_FALSE(SigTransfer::referredByText(by, sizeof by, longUser.c_str(), "p", SIPAccount::URI_SIP));
}
