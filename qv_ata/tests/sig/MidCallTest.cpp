// A running call changed by either side, against sipp as the far end on
// 127.0.0.2: the peer's re-INVITE answered with the direction the hold bits
// ask (and SIG_MEDIA_CHANGE only for a real change), refused with 488 and the
// media Warning (T.38 with T.38 off, no common codec) or 481 on an ending
// line; this side's hold and resume re-INVITEs; session timers settled on
// either side of an exchange, refreshed by UPDATE or re-INVITE and enforced
// with a BYE. Session timers run on the uptime clock, which the tests move.
// Call control is the recording stand-in of IncomingFixture.h.
#include "IncomingFixture.h"

#include "CallAttr.h"

#include "NewTimerQueue.h"
#include "OsipInclude.h"
#include "RTP.h"
#include "SDP.h"
#include "SDPMedia.h"
#include "SessionTimer.h"
#include "SessionTimerInfo.h"
#include "LoopbackSocket.h"

#include <functional>
#include <future>

using namespace sigtest;

namespace {

// The recording lines, also keeping the DTMF method signalling control
// agrees for a line.
class DtmfLines : public Lines {
public:
    void setDTMFMethodNegotiated(int port, int channel, int method) override { setDtmf(port, channel, method); }
};

class MidCall : public IncomingFixture {
protected:
    void SetUp() override
    {
        IncomingFixture::SetUp();
        SipSigControl::setCallLines(&calls);
    }

    void TearDown() override
    {
        cancelLine();
        IncomingFixture::TearDown();
    }

    // The stack of account 0 with a fixed host for its descriptions.
    void begin(std::map<std::string, std::string> const& keys = {})
    {
        start(keys);
        calls.reset();
        control->getSipStack(0)->setHost("127.0.0.1");
    }

    void cancelLine()
    {
        if (control != nullptr)
            control->cancelSessionRefreshTimer(0, 0);
    }

    // Lets seconds of uptime pass: the due uptime timers fire (on this
    // thread, as the main loop would run them), and what they post is
    // handed out.
    void advanceUptime(long seconds)
    {
        qv_clock_shift_uptime(seconds);
        NewTimerQueue::getInstance()->run();
        tap.settle();
    }

    // Seconds from now to the line's session timer; -1 when none is armed.
    long timerIn(bool* refresh = nullptr)
    {
        long due = 0;
        bool r = false;
        if (!control->getSessionRefreshTimer(0, 0, due, r))
            return -1;
        if (refresh != nullptr)
            *refresh = r;
        return due - qv_uptime();
    }

    // Until the line's timer satisfies the test. A timer armed on the
    // stack's thread (the answer to a request of ours) shows in the line's
    // slot a moment before it is handed to the uptime queue, both under the
    // stack lock: the lock, taken once, waits for the hand-over, after which
    // moving time fires it.
    bool armedOnTheStack(std::function<bool(long)> const& ready)
    {
        if (!qvtest::eventually([&] { return ready(timerIn()); }, 8000))
            return false;
        SIPStack* stack = control->getSipStack(0);
        stack->lock();
        stack->unlock();
        return true;
    }

    // The timer is due `after` seconds from its arming: a real second or two
    // may have begun since on a loaded machine.
    static bool dueIn(long in, long after) { return in <= after && in >= after - 2; }

    // A call from sipp answered by signalling control's own acceptCall on
    // port 0 line 0; the INVITE carries `extra` header lines. The line
    // talks afterwards.
    void acceptedCall(qvtest::SippPeer& sipp, std::string const& name, std::string const& extra,
                      std::string const& then, RTP& rtp)
    {
        Invite invite;
        invite.extra = extra;
        ASSERT_TRUE(caller(sipp, name, answered(invite, then))) << sipp.error;
        ASSERT_TRUE(tap.waitFor(Event::SIG_LOCAL_RING));
        calls.setOffHook(0, true);
        calls.set(0, 0, COMMUNICATION);
        ASSERT_TRUE(control->acceptCall(0, 0, &rtp));
        tap.settle();
    }

    // A call from sipp answered by the fixture's plain 200 (no session
    // timer settled); the line talks afterwards.
    void plainCall(qvtest::SippPeer& sipp, std::string const& name, std::string const& then)
    {
        Invite invite;
        ASSERT_TRUE(caller(sipp, name, answered(invite, then))) << sipp.error;
        ASSERT_TRUE(tap.waitFor(Event::SIG_LOCAL_RING));
        ASSERT_TRUE(answer(0, 0));
        calls.set(0, 0, COMMUNICATION);
        tap.settle();
    }

    DtmfLines calls;

    // The dialog of the line (stack lock taken and let go; tests only).
    SIPDialog* lineDialog()
    {
        SIPStack* stack = control->getSipStack(0);
        stack->lock();
        SIPDialog* d = stack->findCallDialogByPortAndChannel(0, 0);
        stack->unlock();
        return d;
    }
};

// The description sipp offers: PCMU (or the given m= line and rtpmap), at
// its media address or the one given, with a direction attribute when one
// is given.
std::string offer(std::string const& direction, std::string const& address = "[media_ip]",
                  std::string const& media = "m=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n")
{
    return "v=0\no=user1 53655765 2353687637 IN IP[local_ip_type] [local_ip]\ns=-\nc=IN IP4 " + address +
           "\nt=0 0\n" + media + (direction.empty() ? std::string() : "a=" + direction + "\n");
}

// A request of sipp (the caller) in the answered dialog; a body when sdp is
// not empty.
std::string request(std::string const& method, int cseq, std::string const& sdp, std::string const& extra = "")
{
    Invite i;
    return "  <send retrans=\"500\"><![CDATA[\n" + method + " [next_url] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" + fromLine(i) +
           "To: <" + uri(i) + ">[peer_tag_param]\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " " + method +
           "\nContact: <sip:2000@[local_ip]:[local_port]>\nMax-Forwards: 70\n" + extra +
           (sdp.empty() ? std::string("Content-Length: 0\n") : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp) +
           "\n]]></send>\n";
}

// sipp's re-INVITE with the offer, our final answer `code`, sipp's ACK (with
// an answer when ackSdp is not empty).
std::string reInvite(int cseq, std::string const& sdp, int code = 200, std::string const& ackSdp = "",
                     std::string const& extra = "")
{
    Invite i;
    // The ACK of a failure answer belongs to the INVITE's transaction: its
    // Via (branch) again.
    std::string via = code == 200 ? "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                                  : "[last_Via:]\n";
    std::string ack = "  <send><![CDATA[\nACK [next_url] SIP/2.0\n" + via + fromLine(i) +
                      "To: <" + uri(i) + ">[peer_tag_param]\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) +
                      " ACK\nMax-Forwards: 70\n" +
                      (ackSdp.empty() ? std::string("Content-Length: 0\n")
                                      : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + ackSdp) +
                      "\n]]></send>\n";
    // A short pause after the ACK: the next INVITE of the dialog waits
    // until the stack has taken the ACK.
    return request("INVITE", cseq, sdp, extra) + "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"" +
           std::to_string(code) + "\"/>\n" + ack + "  <pause milliseconds=\"100\"/>\n";
}

// sipp (the caller) answers a request of ours in its dialog; the headers
// and the body as given.
std::string reply(std::string const& status, std::string const& headers = "", std::string const& sdp = "")
{
    return "  <send><![CDATA[\nSIP/2.0 " + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
           "Contact: <sip:2000@[local_ip]:[local_port]>\n" + headers +
           (sdp.empty() ? std::string("Content-Length: 0\n")
                        : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp) +
           "\n]]></send>\n";
}

// Our requests of a method and our responses with a code to sipp's requests
// of a method, in order.
std::vector<std::string> answersTo(std::vector<std::string> const& got, int code, std::string const& method)
{
    std::vector<std::string> out;
    std::string start = "SIP/2.0 " + std::to_string(code) + " ";
    for (std::string const& m : got) {
        if (m.compare(0, start.size(), start) == 0 && header(m, "CSeq").find(method) != std::string::npos)
            out.push_back(m);
    }
    return out;
}

bool has(std::string const& text, std::string const& part)
{
    return text.find(part) != std::string::npos;
}

// The audio direction of a description's text ("sendrecv" when it names none).
std::string directionOf(std::string const& message)
{
    for (char const* d : {"sendonly", "recvonly", "inactive", "sendrecv"}) {
        if (has(message, std::string("a=") + d))
            return d;
    }
    return "sendrecv";
}

// ---------------------------------------------------------------------------
// The peer's re-INVITE

// The answer's direction follows the offer and this side's own hold; the
// peer's hold is kept in bit 2; only an offer that differs from the running
// media reaches call control. The same offer twice changes nothing.
TEST_F(MidCall, ReInviteDirectionsFollowBothHolds)
{
    struct Step {
        std::string sdp;
        char const* answer;
        bool change;
    };
    struct Row {
        char const* name;
        bool heldHere;
        int status;
        std::vector<Step> steps;
        int bitsAfter;
    } const rows[] = {
        {"this side does not hold",
         false,
         COMMUNICATION,
         {{offer("sendonly"), "recvonly", true},
          {offer("sendonly"), "recvonly", false},
          {offer("inactive"), "inactive", true},
          {offer("recvonly"), "sendonly", true},
          {offer("sendrecv"), "sendrecv", true},
          {offer("sendrecv"), "sendrecv", false},
          {offer("", "0.0.0.0"), "recvonly", true}},
         0},
        {"this side holds",
         true,
         ONHOLD,
         {{offer("sendrecv"), "sendonly", false},
          {offer("sendonly"), "inactive", true},
          {offer("inactive"), "inactive", true},
          {offer("recvonly"), "sendonly", true}},
         1},
        {"the line transferred by the peer",
         false,
         REMOTE_TRANSFERRED,
         {{offer("sendrecv"), "inactive", false}, {offer("sendonly"), "inactive", true}},
         2},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        begin();
        std::string steps;
        int cseq = 2;
        for (Step const& s : r.steps)
            steps += reInvite(cseq++, s.sdp);
        qvtest::SippPeer sipp;
        if (r.heldHere)
            control->setHoldFlag(0, 0, 1);
        // The first re-INVITE waits until the test has set the line's status.
        ASSERT_NO_FATAL_FAILURE(plainCall(sipp, "directions",
                                          "  <pause milliseconds=\"500\"/>\n" + steps +
                                              "  <pause milliseconds=\"300\"/>\n"));
        calls.set(0, 0, r.status);
        std::vector<std::string> got = finished(sipp);
        tap.settle();
        std::vector<std::string> oks = answersTo(got, 200, "INVITE");
        ASSERT_EQ(r.steps.size() + 1, oks.size()) << "the call's own 200 and one per re-INVITE";
        size_t changes = 0;
        for (size_t i = 0; i < r.steps.size(); ++i) {
            SCOPED_TRACE("re-INVITE " + std::to_string(i + 1));
            std::string const& ok = oks[i + 1];
            EXPECT_EQ(r.steps[i].answer, directionOf(ok)) << ok;
            EXPECT_TRUE(has(ok, "c=IN IP4 127.0.0.1")) << ok;
            EXPECT_TRUE(has(ok, "o=1001 8000 800")) << "session 8000 of port 0 line 0";
            changes += r.steps[i].change ? 1 : 0;
        }
        EXPECT_EQ(changes, tap.count(Event::SIG_MEDIA_CHANGE));
        EXPECT_EQ(r.bitsAfter, control->getHoldFlag(0, 0));
        stop();
    }
}

// Offers this side cannot take get 488 with the media Warning, and the
// running description stays; an offer without description gets ours in the
// 200 and the answer comes in the ACK; a re-INVITE on an ending line gets
// 481.
TEST_F(MidCall, ReInviteRefusalsKeepTheRunningMedia)
{
    std::string t38 = offer("", "[media_ip]",
                            "m=audio 0 RTP/AVP 0\nm=image [media_port] udptl t38\na=T38FaxVersion:0\n");
    std::string amrOnly = offer("", "[media_ip]", "m=audio [media_port] RTP/AVP 96\na=rtpmap:96 AMR/8000\n");
    std::string eventsOnly =
        offer("", "[media_ip]", "m=audio [media_port] RTP/AVP 101\na=rtpmap:101 telephone-event/8000\n");
    begin({{"228", "1"}});  // T.38 off
    qvtest::SippPeer sipp;
    ASSERT_NO_FATAL_FAILURE(plainCall(sipp, "refusals",
                                      reInvite(2, t38, 488) + reInvite(3, amrOnly, 488) + reInvite(4, eventsOnly, 488) +
                                          reInvite(5, "", 200, offer("sendrecv"))));
    std::vector<std::string> got = finished(sipp);
    tap.settle();
    std::vector<std::string> refused = answersTo(got, 488, "INVITE");
    ASSERT_EQ(3u, refused.size());
    for (std::string const& r : refused)
        EXPECT_EQ("304 QV \"Media type not available\"", header(r, "Warning")) << r;
    EXPECT_EQ(0u, tap.count(Event::SIG_MEDIA_CHANGE)) << "nothing changed";
    std::vector<std::string> oks = answersTo(got, 200, "INVITE");
    ASSERT_EQ(2u, oks.size());
    EXPECT_TRUE(has(oks[1], "m=audio ")) << "our offer: " << oks[1];
    EXPECT_TRUE(has(oks[1], "a=sendrecv"));

    SIPDialog* d = lineDialog();
    ASSERT_NE(nullptr, d);
    SDP* current = d->getSDPAndLock();
    ASSERT_NE(nullptr, current);
    SDPMedia* media = current->getSupportedMedia();
    ASSERT_NE(nullptr, media);
    EXPECT_EQ(SDPPayload::MEDIA_AUDIO, media->getMediaType()) << "still the call's audio";
    EXPECT_EQ(SDPPayload::PT_PCMU, media->getEncType()->getType());
    delete media;
    SDP::release(current);
    stop();

    // The line ends while the peer re-INVITEs.
    begin();
    qvtest::SippPeer late;
    ASSERT_NO_FATAL_FAILURE(plainCall(late, "ending", "  <pause milliseconds=\"500\"/>\n" + reInvite(2, offer(""), 481)));
    calls.set(0, 0, ENDING);
    got = finished(late);
    EXPECT_EQ(1u, answersTo(got, 481, "INVITE").size());
    EXPECT_EQ(0u, tap.count(Event::SIG_MEDIA_CHANGE));
}

// With T.38 allowed, the switch to fax is answered with the image line and
// reaches call control.
TEST_F(MidCall, ReInviteToT38WithT38On)
{
    std::string t38 = offer("", "[media_ip]",
                            "m=audio 0 RTP/AVP 0\nm=image [media_port] udptl t38\na=T38FaxVersion:0\n");
    begin();
    qvtest::SippPeer sipp;
    ASSERT_NO_FATAL_FAILURE(plainCall(sipp, "t38", reInvite(2, t38)));
    std::vector<std::string> got = finished(sipp);
    tap.settle();
    std::vector<std::string> oks = answersTo(got, 200, "INVITE");
    ASSERT_EQ(2u, oks.size());
    EXPECT_TRUE(has(oks[1], "m=image ")) << oks[1];
    EXPECT_TRUE(has(oks[1], "m=audio 0 ")) << "the audio line refused: " << oks[1];
    EXPECT_EQ(1u, tap.count(Event::SIG_MEDIA_CHANGE));
}

// The DTMF method of the changed call: RFC 2833 when the answer keeps
// telephone-event and it is among the priorities; SIP INFO only when the
// re-INVITE allows INFO; else in audio.
TEST_F(MidCall, ReInviteRenewsTheDtmfMethod)
{
    std::string withEvents = offer("", "[media_ip]",
                                   "m=audio [media_port] RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n"
                                   "a=rtpmap:101 telephone-event/8000\n");
    std::map<std::string, std::string> infoFirst = {{"850", "102"}, {"851", "100"}, {"852", "100"}};
    std::map<std::string, std::string> rfcFirst = {{"850", "101"}, {"851", "100"}, {"852", "100"}};
    std::string allowInfo = "Allow: INVITE, ACK, BYE, INFO\n";
    struct Row {
        char const* name;
        std::map<std::string, std::string> keys;
        std::string sdp;
        std::string allow;
        int before;
        int after;
    } const rows[] = {
        {"SIP INFO listed, no events, INFO allowed", infoFirst, offer(""), allowInfo, RFC_2833, SIP_INFO},
        {"SIP INFO listed, no events, no INFO", infoFirst, offer(""), "", RFC_2833, IN_AUDIO},
        // Without RFC 2833 among the priorities our media has no
        // telephone-event, so the answer has none either.
        {"SIP INFO listed, events offered, no INFO", infoFirst, withEvents, "", RFC_2833, IN_AUDIO},
        {"SIP INFO listed, events, INFO allowed", infoFirst, withEvents, allowInfo, IN_AUDIO, SIP_INFO},
        {"RFC 2833 listed, events", rfcFirst, withEvents, "", IN_AUDIO, RFC_2833},
        {"RFC 2833 listed, no events", rfcFirst, offer(""), "", RFC_2833, IN_AUDIO},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        begin(r.keys);
        qvtest::SippPeer sipp;
        ASSERT_NO_FATAL_FAILURE(plainCall(sipp, "dtmf",
                                          "  <pause milliseconds=\"500\"/>\n" + reInvite(2, r.sdp, 200, "", r.allow)));
        calls.setDtmf(0, 0, r.before);
        finished(sipp);
        tap.settle();
        EXPECT_EQ(r.after, calls.getDTMFMethodNegotiated(0, 0));
        stop();
    }
}

// ---------------------------------------------------------------------------
// This side's hold and resume

// Hold offers sendonly at 0.0.0.0, resume sendrecv at our address; holding a
// call the peer holds offers inactive at 0.0.0.0 and resuming it recvonly.
// Each 2xx reaches call control as a media change; a 2xx that requires the
// timer arms this side's refresh.
TEST_F(MidCall, HoldAndResumeOfferTheDirectionOfTheHoldBits)
{
    begin();
    std::string okSdp = offer("sendrecv");
    std::string timer = "Require: timer\nSession-Expires: 90;refresher=uac\n";
    std::string steps;
    for (int i = 0; i < 4; ++i)
        steps += "  <recv request=\"INVITE\"/>\n" + reply("200 OK", i == 0 ? timer : "", okSdp) +
                 "  <recv request=\"ACK\"/>\n";
    qvtest::SippPeer sipp;
    ASSERT_NO_FATAL_FAILURE(plainCall(sipp, "hold", steps));

    struct Row {
        int bitsBefore;
        bool hold;
        char const* address;
        char const* direction;
        int bitsAfter;
    } const rows[] = {
        {0, true, "0.0.0.0", "sendonly", 1},
        {1, false, "127.0.0.1", "sendrecv", 0},
        {2, true, "0.0.0.0", "inactive", 3},
        {3, false, "127.0.0.1", "recvonly", 2},
    };
    for (Row const& r : rows) {
        size_t before = tap.count(Event::SIG_MEDIA_CHANGE);
        control->resetHoldFlag(0, 0);
        control->setHoldFlag(0, 0, r.bitsBefore);
        EXPECT_TRUE(control->changeHold(0, 0, r.hold));
        EXPECT_EQ(r.bitsAfter, control->getHoldFlag(0, 0));
        ASSERT_TRUE(tap.waitForNth(Event::SIG_MEDIA_CHANGE, before + 1)) << "the 2xx of the re-INVITE";
    }
    std::vector<std::string> got = finished(sipp);
    std::vector<std::string> invites = requests(got, "INVITE");
    ASSERT_EQ(4u, invites.size());
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(has(invites[i], std::string("c=IN IP4 ") + rows[i].address)) << invites[i];
        EXPECT_EQ(rows[i].direction, directionOf(invites[i])) << invites[i];
        EXPECT_TRUE(has(invites[i], "o=1001 8000 800"));
    }
    // The first 2xx required the timer and named us: this side refreshes.
    // Later 2xx without session-timer headers kept the record and re-armed.
    bool refresh = false;
    long in = timerIn(&refresh);
    EXPECT_TRUE(refresh);
    EXPECT_GE(in, 44);
    EXPECT_LE(in, 45);
}

// Hold, resume and refresh ask nothing of a line without a dialog.
TEST_F(MidCall, NoDialogNoRequest)
{
    begin();
    EXPECT_FALSE(control->changeHold(0, 0, true));
    EXPECT_EQ(0, control->getHoldFlag(0, 0)) << "no dialog: the bit stays";
    control->performRefresh(0, 0);
    EXPECT_FALSE(control->changeHold(16, 0, true));
    EXPECT_FALSE(control->changeHold(0, 2, false));
}

// ---------------------------------------------------------------------------
// Session timers: the decisions and the arithmetic, on a moved clock

// A parsed request's session-timer record in a dialog of port 0 line 0,
// then the fields the row sets.
struct Record {
    int interval = 0;
    int minSe = 0;
    int refresher = 0;
    int require = 0;
    int supported = 0;
    int allowUpdate = 0;
};

std::unique_ptr<SIPDialog> dialogWith(Record const& r)
{
    std::unique_ptr<SIPDialog> d(new SIPDialog(nullptr));
    d->setPortAndChannel(0, 0);
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    std::string text = "UPDATE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK1\r\n"
                       "From: <sip:2000@127.0.0.2>;tag=1\r\nTo: <sip:1001@127.0.0.1>;tag=2\r\nCall-ID: st\r\n"
                       "CSeq: 2 UPDATE\r\nMin-SE: 90\r\nContent-Length: 0\r\n\r\n";
    osip_message_parse(m, text.c_str(), text.size());
    SIPRequest request(m);
    d->setSessionTimer(&request);
    osip_message_free(m);
    SessionTimerInfo* rec = d->getSessionTimer();
    if (rec != nullptr) {
        rec->interval = r.interval;
        rec->minSe = r.minSe;
        rec->refresher = r.refresher;
        rec->requireTimer = static_cast<uint8_t>(r.require);
        rec->supportedTimer = static_cast<uint8_t>(r.supported);
        rec->allowUpdate = static_cast<uint8_t>(r.allowUpdate);
    }
    return d;
}

// The answering side: the record as settled and the timer armed, then the
// clock moved to one second before it is due (nothing) and to its second
// (the watcher ends the call; the refresher's refresh finds no dialog on the
// stack and sends nothing). Account defaults: Session-Expires 180, Min-SE 90,
// the UAC refreshes by default.
TEST_F(MidCall, AnsweringSideSettlesTheRecordAndArmsTheTimer)
{
    struct Row {
        char const* name;
        std::map<std::string, std::string> keys;
        Record in;
        int interval, minSe, refresher, require;
        long after;  // -1: no timer
        bool refresh;
    } const rows[] = {
        {"90, refresher uas", {}, {90, 90, 2, 0, 1}, 90, 90, 1, 1, 45, true},
        {"90, refresher uac", {}, {90, 90, 1, 0, 1}, 90, 90, 2, 1, 59, false},
        {"120, none named, UAC by default", {}, {120, 120, 0, 0, 1}, 120, 120, 2, 1, 88, false},
        {"180, refresher uas", {}, {180, 180, 2, 0, 1}, 180, 180, 1, 1, 90, true},
        {"180, refresher uac", {}, {180, 180, 1, 0, 1}, 180, 180, 2, 1, 148, false},
        {"1800 above our 180 is kept, uas", {}, {1800, 90, 2, 0, 1}, 1800, 90, 1, 1, 900, true},
        {"1800, uac", {}, {1800, 90, 1, 0, 1}, 1800, 90, 2, 1, 1768, false},
        {"95: margin a third plus one", {}, {95, 90, 1, 0, 1}, 95, 90, 2, 1, 63, false},
        {"96: margin 32", {}, {96, 90, 1, 0, 1}, 96, 90, 2, 1, 64, false},
        {"Min-SE 0 becomes 90", {}, {120, 0, 1, 0, 1}, 120, 90, 2, 1, 88, false},
        {"Min-SE below ours is raised", {{"261", "120"}}, {150, 100, 1, 0, 1}, 150, 120, 2, 1, 118, false},
        {"UAS refreshes by default", {{"267", "2"}}, {120, 90, 0, 0, 1}, 120, 90, 1, 1, 60, true},
        {"a named UAC is kept over the default", {{"267", "2"}}, {120, 90, 1, 0, 1}, 120, 90, 2, 1, 88, false},
        {"supported without interval, timer as callee", {{"263", "1"}}, {0, 0, 0, 0, 1}, 180, 90, 2, 1, 148, false},
        {"as callee with a Min-SE above ours", {{"263", "1"}}, {0, 300, 0, 0, 1}, 300, 300, 2, 1, 268, false},
        {"as callee, UAS by default", {{"263", "1"}, {"267", "2"}}, {0, 0, 0, 0, 1}, 180, 90, 1, 1, 90, true},
        {"no support, not forced", {}, {120, 90, 2, 1, 0}, 0, 90, 0, 0, -1, false},
        {"supported, no interval, not asked", {}, {0, 90, 0, 0, 1}, 0, 90, 0, 0, -1, false},
        {"no support, forced", {{"264", "1"}}, {0, 0, 0, 0, 0}, 180, 90, 1, 1, 90, true},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        begin(r.keys);
        calls.set(0, 0, COMMUNICATION);
        std::unique_ptr<SIPDialog> d = dialogWith(r.in);
        ASSERT_NE(nullptr, d->getSessionTimer());
        control->uasProcessSessionTimer(d.get());
        SessionTimerInfo const* rec = d->getSessionTimer();
        EXPECT_EQ(r.interval, rec->interval);
        EXPECT_EQ(r.minSe, rec->minSe);
        EXPECT_EQ(r.refresher, rec->refresher);
        EXPECT_EQ(r.require, rec->requireTimer);
        bool refresh = false;
        long in = timerIn(&refresh);
        if (r.after < 0) {
            EXPECT_EQ(-1, in);
            stop();
            continue;
        }
        EXPECT_PRED2(dueIn, in, r.after);
        EXPECT_EQ(r.refresh, refresh);
        tap.clear();
        advanceUptime(timerIn() - 1);
        EXPECT_EQ(1, timerIn() >= 0 ? 1 : 0) << "not due yet";
        EXPECT_EQ(0u, tap.count(Event::CALL_FAILED_IN_COMM));
        advanceUptime(1);
        EXPECT_EQ(-1, timerIn()) << "fired: the slot is empty";
        EXPECT_EQ(r.refresh ? 0u : 1u, tap.count(Event::CALL_FAILED_IN_COMM));
        stop();
    }
}

// The requesting side, on a 2xx: the record's refresher and timer.
TEST_F(MidCall, RequestingSideSettlesTheRecordOfThe2xx)
{
    struct Row {
        char const* name;
        std::map<std::string, std::string> keys;
        Record in;
        int interval, refresher, require;
        long after;
        bool refresh;
    } const rows[] = {
        {"required, none named: we refresh", {}, {90, 90, 0, 1, 1}, 90, 1, 1, 45, true},
        {"required, uac named: we refresh", {}, {180, 90, 1, 1, 1}, 180, 1, 1, 90, true},
        {"required, uas named: we watch", {}, {180, 90, 2, 1, 1}, 180, 2, 1, 148, false},
        {"not required, not forced: no timer", {}, {90, 90, 2, 0, 1}, 0, 0, 0, -1, false},
        {"not required, forced: we refresh", {{"264", "1"}}, {90, 90, 2, 0, 1}, 90, 1, 0, 45, true},
        {"no interval: no timer", {}, {0, 90, 0, 1, 1}, 0, 0, 1, -1, false},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        begin(r.keys);
        control->armSessionRefreshTimer(0, 0, 1000, false);  // an earlier exchange's timer
        std::unique_ptr<SIPDialog> d = dialogWith(r.in);
        EXPECT_EQ(r.after >= 0 ? 1 : 0, control->uacProcessSessionTimer(d.get()));
        SessionTimerInfo const* rec = d->getSessionTimer();
        EXPECT_EQ(r.interval, rec->interval);
        EXPECT_EQ(r.refresher, rec->refresher);
        EXPECT_EQ(r.require, rec->requireTimer);
        bool refresh = false;
        long in = timerIn(&refresh);
        if (r.after < 0)
            EXPECT_EQ(-1, in) << "the earlier timer is gone";
        else
            EXPECT_PRED2(dueIn, in, r.after);
        if (r.after >= 0) {
            EXPECT_EQ(r.refresh, refresh);
        }
        stop();
    }
}

// A timer acts only while the line talks or is held; a cancelled or
// replaced timer never acts.
TEST_F(MidCall, TimersActOnlyOnLiveCallsAndOnlyOnce)
{
    struct Row {
        char const* name;
        int status;
        int failures;
    } const rows[] = {
        {"talking", COMMUNICATION, 1}, {"held", ONHOLD, 1}, {"ringing", RINGING, 0}, {"ending", ENDING, 0}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        begin();
        calls.set(0, 0, r.status);
        control->armSessionRefreshTimer(0, 0, 59, false);
        advanceUptime(59);
        EXPECT_EQ(static_cast<size_t>(r.failures), tap.count(Event::CALL_FAILED_IN_COMM));
        EXPECT_EQ(-1, timerIn());
        stop();
    }
    begin();
    calls.set(0, 0, COMMUNICATION);
    control->armSessionRefreshTimer(0, 0, 10, false);
    control->armSessionRefreshTimer(0, 0, 20, false);  // replaces the first
    advanceUptime(10);
    EXPECT_EQ(0u, tap.count(Event::CALL_FAILED_IN_COMM)) << "the replaced timer does not act";
    EXPECT_TRUE(control->cancelSessionRefreshTimer(0, 0));
    EXPECT_FALSE(control->cancelSessionRefreshTimer(0, 0));
    advanceUptime(10);
    EXPECT_EQ(0u, tap.count(Event::CALL_FAILED_IN_COMM)) << "the cancelled timer does not act";
    // The end of a call cancels the line's timer.
    control->armSessionRefreshTimer(0, 0, 10, false);
    post(new EventCallCompleted(0, 0));
    tap.settle();
    EXPECT_EQ(-1, timerIn());
    advanceUptime(10);
    EXPECT_EQ(0u, tap.count(Event::CALL_FAILED_IN_COMM));
}

// Cancels and fires of the same slot from several threads at once: each
// timer acts at most once, nothing is used after it is freed (the
// sanitizers watch).
TEST_F(MidCall, SlotRacesBetweenThreads)
{
    begin();
    calls.set(0, 0, COMMUNICATION);
    std::atomic<bool> done{false};
    std::thread armer([&] {
        for (int i = 0; i < 2000 && !done.load(); ++i) {
            control->armSessionRefreshTimer(0, 0, 0, false);
            control->cancelSessionRefreshTimer(0, 0);
            control->armSessionRefreshTimer(0, 0, 0, false);
        }
        done.store(true);
    });
    while (!done.load())
        NewTimerQueue::getInstance()->run();
    armer.join();
    NewTimerQueue::getInstance()->run();
    tap.settle();
    EXPECT_EQ(-1, timerIn());
    EXPECT_LE(tap.count(Event::CALL_FAILED_IN_COMM), 4000u);
}

// ---------------------------------------------------------------------------
// Session timers against sipp

const std::string ALLOW_UPDATE = "Allow: INVITE, ACK, BYE, CANCEL, UPDATE\n";
const std::string ALLOW_NO_UPDATE = "Allow: INVITE, ACK, BYE, CANCEL\n";

// An INVITE asking for 90 s with the UAS as refresher: the 200 says so and
// requires the timer; this side refreshes 45 s later, by UPDATE without body
// when the peer allows UPDATE (unless the account always refreshes with
// INVITE), else by re-INVITE with our offer; each 2xx arms the next refresh;
// a refresh answered 481 ends the call with a BYE.
TEST_F(MidCall, ThisSideRefreshesAndA481EndsTheCall)
{
    struct Row {
        char const* name;
        std::map<std::string, std::string> keys;
        std::string allow;
        char const* method;
    } const rows[] = {
        {"UPDATE allowed", {}, ALLOW_UPDATE, "UPDATE"},
        {"no UPDATE in Allow", {}, ALLOW_NO_UPDATE, "INVITE"},
        {"always INVITE", {{"265", "1"}}, ALLOW_UPDATE, "INVITE"},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        begin(r.keys);
        bool invite = std::string(r.method) == "INVITE";
        std::string okHeaders = "Require: timer\nSession-Expires: 90;refresher=uac\n";
        std::string ack = invite ? "  <recv request=\"ACK\"/>\n" : "";
        std::string steps = "  <recv request=\"" + std::string(r.method) + "\"/>\n" +
                            reply("200 OK", okHeaders + r.allow, invite ? offer("sendrecv") : "") + ack +
                            "  <recv request=\"" + r.method + "\"/>\n" + reply("481 Call Does Not Exist") + ack +
                            "  <recv request=\"BYE\"/>\n" + reply("200 OK");
        qvtest::SippPeer sipp;
        RTP rtp(0, static_cast<unsigned short>(qvtest::freeLoopbackPort(SOCK_DGRAM)));
        ASSERT_NO_FATAL_FAILURE(acceptedCall(
            sipp, "refresh", "Supported: timer\nSession-Expires: 90;refresher=uas\n" + r.allow, steps, rtp));
        bool refresh = false;
        EXPECT_PRED2(dueIn, timerIn(&refresh), 45);
        EXPECT_TRUE(refresh);
        advanceUptime(timerIn() - 1);
        EXPECT_NE(-1, timerIn()) << "not due yet";
        advanceUptime(1);
        // The refresh left; its 2xx arms the next (a timer due now again
        // would read 0).
        ASSERT_TRUE(armedOnTheStack([](long in) { return in > 1; })) << "the 2xx of the refresh";
        EXPECT_PRED2(dueIn, timerIn(&refresh), 45);
        EXPECT_TRUE(refresh);
        advanceUptime(timerIn());
        ASSERT_TRUE(tap.waitFor(Event::CALL_FAILED_IN_COMM)) << "the 481";
        std::vector<std::string> got = finished(sipp);
        std::string ok = answersTo(got, 200, "INVITE").at(0);
        EXPECT_EQ("90;refresher=uas", header(ok, "Session-Expires")) << ok;
        EXPECT_EQ("timer", header(ok, "Require")) << ok;
        std::vector<std::string> refreshes = requests(got, r.method);
        ASSERT_EQ(2u, refreshes.size());
        for (std::string const& m : refreshes) {
            EXPECT_EQ("90;refresher=uac", header(m, "Session-Expires")) << m;
            EXPECT_EQ(invite, has(m, "m=audio ")) << m;
            if (invite) {
                EXPECT_TRUE(has(m, "c=IN IP4 127.0.0.1")) << m;
            }
        }
        EXPECT_EQ(1u, requests(got, "BYE").size());
        stop();
    }
}

// The peer refreshes: its UPDATE without body is answered 200 with the
// settled headers and moves the watcher; without a further refresh the call
// ends with a BYE 59 s after the last one.
TEST_F(MidCall, ThePeerMustRefreshOrTheCallEnds)
{
    begin();
    std::string st = "Supported: timer\nSession-Expires: 90;refresher=uac\n";
    // The UPDATE comes once the test has moved the clock.
    std::string steps = "  <pause milliseconds=\"1500\"/>\n" + request("UPDATE", 2, "", st) +
                        "  <recv response=\"200\"/>\n  <recv request=\"BYE\"/>\n" + reply("200 OK");
    qvtest::SippPeer sipp;
    RTP rtp(0, static_cast<unsigned short>(qvtest::freeLoopbackPort(SOCK_DGRAM)));
    ASSERT_NO_FATAL_FAILURE(acceptedCall(sipp, "watch", st, steps, rtp));
    EXPECT_PRED2(dueIn, timerIn(), 59);
    advanceUptime(30);
    ASSERT_TRUE(tap.waitFor(Event::SIG_REMOTE_UPDATE));
    tap.settle();
    EXPECT_PRED2(dueIn, timerIn(), 59) << "the UPDATE moved the watcher";
    advanceUptime(timerIn() - 1);
    EXPECT_EQ(0u, tap.count(Event::CALL_FAILED_IN_COMM));
    advanceUptime(1);
    EXPECT_EQ(1u, tap.count(Event::CALL_FAILED_IN_COMM));
    std::vector<std::string> got = finished(sipp);
    std::vector<std::string> oks = answersTo(got, 200, "UPDATE");
    ASSERT_EQ(1u, oks.size());
    EXPECT_EQ("90;refresher=uac", header(oks[0], "Session-Expires")) << oks[0];
    EXPECT_EQ("timer", header(oks[0], "Require"));
    EXPECT_EQ("", header(oks[0], "Content-Type")) << "no body";
    EXPECT_EQ(1u, requests(got, "BYE").size());
}

// An outgoing call whose 200 requires the timer without naming a refresher:
// this side refreshes 45 s later (UPDATE, the peer allows it) and each 2xx
// arms the next refresh.
TEST_F(MidCall, AnOutgoingCallWhose200RequiresTheTimerIsRefreshedHere)
{
    std::string okSdp = offer("");
    std::string steps =
        "  <recv request=\"INVITE\"/>\n"
        "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n"
        "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:1002@[local_ip]:[local_port]>\nRequire: timer\n"
        "Session-Expires: 90\n" + ALLOW_UPDATE + "Content-Type: application/sdp\nContent-Length: [len]\n\n" + okSdp +
        "]]></send>\n  <recv request=\"ACK\"/>\n  <recv request=\"UPDATE\"/>\n" +
        reply("200 OK", "Require: timer\nSession-Expires: 90;refresher=uac\n");
    qvtest::SippPeer uas;
    qvtest::SippPeer::Run run;
    run.address = "127.0.0.2";
    run.timeout = "40s";
    std::string dir = qvtest::root() + "/sipp-outgoing";
    messages = dir + "/messages.log";
    run.extra = {"-trace_msg", "-message_file", messages};
    ASSERT_TRUE(uas.start(dir, "uas.xml", scenario(steps), run)) << uas.error;
    begin({{"47", "127.0.0.2:" + std::to_string(uas.port)}});
    calls.set(0, 0, COMMUNICATION);
    RTP rtp(0, static_cast<unsigned short>(qvtest::freeLoopbackPort(SOCK_DGRAM)));
    CallAttr attr;
    attr.number = "1002";
    bool cancelled = false;
    int status = 0;
    ASSERT_TRUE(control->call(0, 0, &attr, &rtp, cancelled, status));
    bool refresh = false;
    ASSERT_TRUE(armedOnTheStack([](long in) { return in >= 0; })) << "the 2xx of the INVITE";
    EXPECT_PRED2(dueIn, timerIn(&refresh), 45);
    EXPECT_TRUE(refresh);
    advanceUptime(timerIn());
    std::vector<std::string> got = finished(uas);
    std::vector<std::string> updates = requests(got, "UPDATE");
    ASSERT_EQ(1u, updates.size());
    EXPECT_EQ("90;refresher=uac", header(updates[0], "Session-Expires")) << updates[0];
    EXPECT_EQ("", header(updates[0], "Content-Type")) << "no body";
    ASSERT_TRUE(qvtest::eventually([&] { return timerIn() > 1; }, 8000)) << "the UPDATE's 2xx armed the next";
    EXPECT_PRED2(dueIn, timerIn(&refresh), 45);
    EXPECT_TRUE(refresh);
}

// The peer's NOTIFY with Event hold or talk is answered 200 and reaches call
// control as SIG_EVENT_HOLD or SIG_EVENT_TALK for the line; call control's
// hold and resume then come back here as the re-INVITEs (played by the test
// the way call control's hold and unhold call them).
TEST_F(MidCall, NotifyHoldAndTalkReachCallControlAndItsHoldReInvites)
{
    begin();
    std::string answerSdp = offer("");
    std::string steps = request("NOTIFY", 2, "", "Event: hold\n") + "  <recv response=\"200\"/>\n" +
                        request("NOTIFY", 3, "", "Event: talk\n") + "  <recv response=\"200\"/>\n";
    for (int i = 0; i < 2; ++i)
        steps += "  <recv request=\"INVITE\"/>\n" + reply("200 OK", "", answerSdp) + "  <recv request=\"ACK\"/>\n";
    qvtest::SippPeer sipp;
    ASSERT_NO_FATAL_FAILURE(plainCall(sipp, "notify", steps));
    ASSERT_TRUE(tap.waitFor(Event::SIG_EVENT_HOLD));
    ASSERT_TRUE(tap.waitFor(Event::SIG_EVENT_TALK));
    // The event is posted before the NOTIFY's 200 leaves: sipp takes our
    // re-INVITE only once it has that 200.
    ASSERT_TRUE(qvtest::eventually(
        [&] {
            for (std::string const& m : received(messages))
                if (m.compare(0, 8, "SIP/2.0 ") == 0 && header(m, "CSeq") == "3 NOTIFY")
                    return true;
            return false;
        },
        8000));
    std::vector<Seen> held = tap.of(Event::SIG_EVENT_HOLD);
    EXPECT_EQ(0, held[0].port);
    EXPECT_EQ(0, held[0].channel);
    EXPECT_TRUE(control->changeHold(0, 0, true));
    ASSERT_TRUE(tap.waitForNth(Event::SIG_MEDIA_CHANGE, 1));
    EXPECT_TRUE(control->changeHold(0, 0, false));
    ASSERT_TRUE(tap.waitForNth(Event::SIG_MEDIA_CHANGE, 2));
    std::vector<std::string> got = finished(sipp);
    EXPECT_EQ(2u, answersTo(got, 200, "NOTIFY").size());
    std::vector<std::string> invites = requests(got, "INVITE");
    ASSERT_EQ(2u, invites.size());
    EXPECT_EQ("sendonly", directionOf(invites[0]));
    EXPECT_TRUE(has(invites[0], "c=IN IP4 0.0.0.0"));
    EXPECT_EQ("sendrecv", directionOf(invites[1]));
    EXPECT_TRUE(has(invites[1], "c=IN IP4 127.0.0.1"));
}

// A re-INVITE of the peer without session-timer headers (here: its hold)
// keeps who refreshes: this side still refreshes, the timer restarted.
TEST_F(MidCall, AReInviteWithoutTimerHeadersKeepsWhoRefreshes)
{
    struct Row {
        char const* name;
        char const* refresher;
        bool refresh;
        long after;
    } const rows[] = {{"this side refreshes", "uas", true, 45}, {"the peer refreshes", "uac", false, 59}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        begin();
        qvtest::SippPeer sipp;
        RTP rtp(0, static_cast<unsigned short>(qvtest::freeLoopbackPort(SOCK_DGRAM)));
        ASSERT_NO_FATAL_FAILURE(acceptedCall(sipp, "roles",
                                             std::string("Supported: timer\nSession-Expires: 90;refresher=") +
                                                 r.refresher + "\n",
                                             "  <pause milliseconds=\"500\"/>\n" + reInvite(2, offer("sendonly")), rtp));
        advanceUptime(20);
        finished(sipp);
        tap.settle();
        bool refresh = !r.refresh;
        EXPECT_PRED2(dueIn, timerIn(&refresh), r.after) << "restarted by the re-INVITE";
        EXPECT_EQ(r.refresh, refresh);
        EXPECT_EQ(2, control->getHoldFlag(0, 0));
        stop();
    }
}

} // namespace
