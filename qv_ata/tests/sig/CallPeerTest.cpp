// Placing and answering calls with signalling control's own stack against
// sipp peers on 127.0.0.2: the INVITE to the proxy (Request-URI, identity
// and Supported headers, the SDP offer), the outcomes of the final answer
// (200 with media, failures, a 2xx other than 200, silence), the DTMF
// method agreed with answers and offers, answering an offer (directions,
// no SDP, forced SRTP, no ACK), and the call a REFER asks for with the
// final NOTIFY to the referrer.
//
// Call control's side of the lines is a recording stand-in that keeps the
// line dialling, or idle with the handset on hook while a call is offered;
// the events go to a tap named "CallControl". An offered call is rung and
// bound to its line by signalling control's own incoming-offer handling;
// the test answers it once the line rings, as call control does.
#include "CallAttr.h"
#include "CallFeatureFixture.h"
#include "ConfigManager.h"
#include "Event.h"
#include "EventManager.h"
#include "EventRecorder.h"
#include "IdleLines.h"
#include "LoopbackSocket.h"
#include "PeerScript.h"
#include "Poll.h"
#include "RTP.h"
#include "SDP.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "SIPAccount.h"
#include "SIPDialog.h"
#include "SIPStack.h"
#include "SIPTransaction.h"
#include "SigEvents.h"
#include "SippPeer.h"
#include "SipSigControl.h"
#include "StopControl.h"
#include "SystemEvents.h"
#include "TestRoot.h"
#include "TimerQueue.h"
#include "nvram.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// Call control's side of the lines: the line is being dialled (an INVITE
// may leave) unless the test says otherwise, every coder supports every
// codec; what signalling control stores is recorded.
class Lines : public qvtest::IdleLines {
public:
    bool isPhoneOffHook(int) override { return offHook.load(); }
    int getStatus(int, int) override { return status.load(); }
    void setSrtpStatusAndKey(int port, int channel, int s, char const*) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        srtp[{port, channel}] = s;
    }
    int getSrtpStatus(int port, int channel) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        return srtp[{port, channel}];
    }
    bool getFullCodecSupport(int, int) override { return true; }
    void stopEarlyMedia(int, int) override { ++earlyMediaStops; }
    void setDTMFMethodNegotiated(int port, int channel, int method) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        dtmf[{port, channel}] = method;
    }
    void putDialledNumber(int port, char const* number) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        dialled.push_back(std::to_string(port) + ":" + number);
    }
    int dtmfOf(int port, int channel)
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto it = dtmf.find({port, channel});
        return it == dtmf.end() ? -1 : it->second;
    }

    std::atomic<int> status{1};  // dialling
    std::atomic<bool> offHook{true};
    std::atomic<int> earlyMediaStops{0};
    std::mutex mutex;
    std::map<std::pair<int, int>, int> dtmf;
    std::map<std::pair<int, int>, int> srtp;
    std::vector<std::string> dialled;
};

// Listener "CallControl": records every event.
using Tap = qvtest::EventRecorder;
using Seen = qvtest::SeenEvent;

const std::string XML_HEAD = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"call\">\n";

// The SDP sipp puts into a message: PCMU, with telephone-event when asked,
// the direction attribute when given.
std::string sippSdp(bool telephoneEvent, std::string const& direction = "", std::string const& extra = "")
{
    std::string s = "v=0\n"
                    "o=peer 53655765 2353687637 IN IP[local_ip_type] [local_ip]\n"
                    "s=-\n"
                    "c=IN IP[media_ip_type] [media_ip]\n"
                    "t=0 0\n"
                    "m=audio [media_port] RTP/AVP 0";
    s += telephoneEvent ? " 101\n" : "\n";
    s += "a=rtpmap:0 PCMU/8000\n";
    if (telephoneEvent)
        s += "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-15\n";
    if (!direction.empty())
        s += "a=" + direction + "\n";
    return s + extra;
}

// A response of the UAS to the INVITE it received, in the new dialog.
std::string uasResponse(std::string const& status, std::string const& headers, std::string const& sdp)
{
    std::string out = "  <send><![CDATA[\nSIP/2.0 " + status +
                      "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n"
                      "[last_CSeq:]\nContact: <sip:1001@[local_ip]:[local_port]>\n" +
                      headers;
    if (sdp.empty())
        return out + "Content-Length: 0\n\n]]></send>\n";
    return out + "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp + "]]></send>\n";
}

// A response to an in-dialog request sipp received (its To has a tag).
std::string inDialogReply(std::string const& status)
{
    return "  <send><![CDATA[\nSIP/2.0 " + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n";
}

// Everything sipp received and sent (its -message_file).
std::string messages(qvtest::SippPeer const& peer)
{
    return peer.file("messages.log");
}

// MD5 of a text as 32 lower-case hex digits (the digest arithmetic of
// RFC 2617, done here apart from the stack's own).
std::string md5Hex(std::string const& text)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), out, &n, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", out[i]);
        hex += two;
    }
    return hex;
}

// A parameter of a Digest header value, without its quotes ("" when absent).
std::string digestParam(std::string const& header, std::string const& name)
{
    size_t at = header.find(" " + name + "=");
    if (at == std::string::npos)
        at = header.find("," + name + "=");
    if (at == std::string::npos)
        return "";
    size_t start = at + name.size() + 2;
    if (start < header.size() && header[start] == '"') {
        size_t end = header.find('"', start + 1);
        return header.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    }
    size_t end = header.find_first_of(", ", start);
    return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class CallPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        SipSigControl::setCallLines(&lines);
        dispatcher = std::make_unique<qvtest::BusDispatcher>();
    }

    void TearDown() override
    {
        stopControl();
        dispatcher.reset();
        SipSigControl::setCallLines(nullptr);
        ConfigManager::deleteInstance();
        for (auto const& k : written)
            nvram_unset(k.c_str());
        nvram_commit();
    }

    // Account 0 (user 1000) with the server at 127.0.0.2:serverPort and the
    // keys given; its stack set up on 127.0.0.1 and running.
    SipSigControl* start(int serverPort, Keys const& keys = Keys())
    {
        tap.clear();
        if (stackPort == 0)
            stackPort = static_cast<unsigned short>(qvtest::freeLoopbackPort(SOCK_DGRAM));
        // A start of an earlier row leaves nothing behind.
        qvtest::storeAccountZero("127.0.0.2:" + std::to_string(serverPort), std::to_string(stackPort), keys,
                                 written);
        SipSigControl* control = SipSigControl::getInstance();
        contact = qvtest::startAccountZeroStack(control);
        stackPort = 0;  // the next start takes a fresh port
        localPort = control->getSipStack(0)->getLocalPort();
        return control;
    }

    // Deletes the signalling control object and its stacks.
    void stopControl()
    {
        EXPECT_TRUE(qvtest::deleteSigControl()) << "the stacks' threads did not end";
    }

    // A media port nothing uses.
    static unsigned short mediaPort() { return static_cast<unsigned short>(qvtest::freeLoopbackPort(SOCK_DGRAM)); }

    // Runs sipp as a UAS (127.0.0.2) with the steps; its messages logged.
    void startUas(qvtest::SippPeer& peer, std::string const& name, std::string const& steps)
    {
        qvtest::SippPeer::Run run;
        run.address = "127.0.0.2";
        run.extra = {"-trace_msg", "-message_file", qvtest::root() + "/" + name + "/messages.log"};
        ASSERT_TRUE(peer.start(qvtest::root() + "/" + name, "uas.xml", XML_HEAD + steps + "</scenario>\n", run))
            << peer.error;
    }

    // Runs sipp as a UAC (127.0.0.2) calling our stack.
    void startUac(qvtest::SippPeer& peer, std::string const& name, std::string const& steps)
    {
        qvtest::SippPeer::Run run;
        run.address = "127.0.0.2";
        run.extra = {"-trace_msg", "-message_file", qvtest::root() + "/" + name + "/messages.log",
                     "127.0.0.1:" + std::to_string(localPort)};
        ASSERT_TRUE(peer.start(qvtest::root() + "/" + name, "uac.xml", XML_HEAD + steps + "</scenario>\n", run))
            << peer.error << "\n" << peer.file("sipp.out");
    }

    CallAttr attrFor(char const* number)
    {
        CallAttr a;
        a.number = number;
        return a;
    }

    // Call control's side before a call is offered: both lines idle, the
    // handset on hook, so the offer rings on port 0, line 0.
    void idleLines()
    {
        lines.status.store(0);
        lines.offHook.store(false);
    }

    // The offered call rings on port 0, line 0; then the handset is lifted
    // and the line talks, as call control has it when it answers.
    void ringThenLift()
    {
        Seen ring;
        ASSERT_TRUE(tap.waitFor(Event::SIG_LOCAL_RING, 20000, &ring)) << "the offered call never rang";
        EXPECT_EQ(0, ring.port);
        EXPECT_EQ(0, ring.channel);
        lines.offHook.store(true);
        lines.status.store(4);  // in communication
    }

    Lines lines;
    Tap tap;
    // The SIP port the next start() gives the stack (0: a free one), and the
    // one the running stack has.
    unsigned short stackPort = 0;
    unsigned short localPort = 0;
    std::string contact;
    std::vector<std::string> written;
    std::unique_ptr<qvtest::BusDispatcher> dispatcher;
};

// ---------------------------------------------------------------------------
// Outgoing calls

// The INVITE to the proxy and a 200 with media: Request-URI, identity and
// Supported headers, the SDP offer of session 8000 with the account's
// codecs and telephone-event 101; the answer's media reaches the RTP object
// and the ACK is the last message.
TEST_F(CallPeer, AnInviteToTheProxyAnsweredWith200StartsTheCall)
{
    qvtest::SippPeer uas;
    startUas(uas, "invite-200",
             "  <recv request=\"INVITE\"/>\n" + uasResponse("180 Ringing", "", "") +
                 uasResponse("200 OK", "", sippSdp(true)) + "  <recv request=\"ACK\"/>\n");
    SipSigControl* control = start(uas.port);
    unsigned short media = mediaPort();
    RTP rtp(0, media);
    CallAttr attr = attrFor("1001");
    bool cancelled = true;
    int status = 0;
    EXPECT_TRUE(control->call(0, 0, &attr, &rtp, cancelled, status));
    EXPECT_EQ(200, status);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(0, uas.process.wait(10000)) << uas.file("sipp.out");

    std::string invite = qvtest::messageOf(messages(uas), "INVITE ");
    SCOPED_TRACE(invite);
    EXPECT_TRUE(qvtest::has(invite, "INVITE sip:1001@127.0.0.2:" + std::to_string(uas.port) + " SIP/2.0"));
    EXPECT_TRUE(qvtest::has(invite, "Privacy: none"));
    EXPECT_TRUE(qvtest::has(invite, "P-Asserted-Identity: <sip:1000@127.0.0.2:" + std::to_string(uas.port) + ">"));
    EXPECT_TRUE(qvtest::has(invite, "Supported: replaces, path, timer, eventlist"));
    EXPECT_TRUE(qvtest::has(invite, "o=1000 8000 8000 IN IP4 127.0.0.1"));
    EXPECT_TRUE(qvtest::has(invite, "m=audio " + std::to_string(media) + " RTP/AVP 0 8 4 18 2 97 103 102 101"));
    EXPECT_TRUE(qvtest::has(invite, "a=rtpmap:101 telephone-event/8000"));
    EXPECT_EQ(media, control->getRtpNetPort(0, 0));

    ASSERT_NE(nullptr, rtp.getSDP());
    SDPMedia* answer = rtp.getSDP()->getSupportedMedia();
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(uas.mediaPort, answer->getPort());
    delete answer;
    EXPECT_EQ(SIPAccount::RFC_2833, lines.dtmfOf(0, 0));
    EXPECT_EQ(1, lines.earlyMediaStops.load());
    ASSERT_EQ(1u, lines.dialled.size());
    EXPECT_EQ("0:1001", lines.dialled[0]);
    EXPECT_EQ(0, tap.countOn(Event::CALL_FAILED_IN_COMM, 0, 0));
    EXPECT_EQ(1, tap.countOn(Event::SIG_REMOTE_RING, 0, 0));
}

// Final answers that fail the call: the status comes back, nothing is
// cancelled; a 2xx other than 200 is acknowledged and its dialog ended
// with a BYE after the ACK; a 200 without a common codec, or without SRTP
// where the account forces it, is acknowledged and fails the call in
// communication.
TEST_F(CallPeer, FailureAnswersAndA202FailTheCallWithTheirStatus)
{
    std::string ack = "  <recv request=\"ACK\"/>\n";
    std::string gsmOnly = "v=0\no=peer 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [media_ip]\nt=0 0\n"
                          "m=audio [media_port] RTP/AVP 3\na=rtpmap:3 GSM/8000\n";
    struct Row {
        char const* name;
        std::string steps;
        int status;
        Keys keys;
        int srtpMode;
        int failedInComm;
        std::vector<std::string> inInvite;
    } const rows[] = {
        {"486", "  <recv request=\"INVITE\"/>\n" + uasResponse("486 Busy Here", "", "") + ack, 486, {}, 0, 0, {}},
        {"404", "  <recv request=\"INVITE\"/>\n" + uasResponse("404 Not Found", "", "") + ack, 404, {}, 0, 0, {}},
        {"202: ACK, then BYE",
         "  <recv request=\"INVITE\"/>\n" + uasResponse("202 Accepted", "", sippSdp(true)) + ack +
             "  <recv request=\"BYE\"/>\n" + inDialogReply("200 OK"),
         202, {}, 0, 0, {}},
        {"200 without a common codec", "  <recv request=\"INVITE\"/>\n" + uasResponse("200 OK", "", gsmOnly) + ack,
         200, {}, 0, 1, {}},
        {"200 without SRTP, SRTP forced", "  <recv request=\"INVITE\"/>\n" + uasResponse("200 OK", "", sippSdp(true)) + ack,
         200, {{"183", "2"}}, 2, 1,
         {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:", "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:"}},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        qvtest::SippPeer uas;
        startUas(uas, std::string("fail-") + std::to_string(&r - rows), r.steps);
        SipSigControl* control = start(uas.port, r.keys);
        RTP rtp(0, mediaPort());
        CallAttr attr = attrFor("1001");
        attr.srtpMode = r.srtpMode;
        bool cancelled = true;
        int status = 0;
        EXPECT_FALSE(control->call(0, 0, &attr, &rtp, cancelled, status));
        EXPECT_EQ(r.status, status);
        EXPECT_FALSE(cancelled);
        EXPECT_EQ(0, uas.process.wait(15000)) << uas.file("sipp.out");
        std::string invite = qvtest::messageOf(messages(uas), "INVITE ");
        for (std::string const& text : r.inInvite)
            EXPECT_TRUE(qvtest::has(invite, text)) << text << "\n" << invite;
        // The events are dispatched by the time the next row starts.
        EXPECT_TRUE(qvtest::eventually([&] { return tap.countOn(Event::CALL_FAILED_IN_COMM, 0, 0) == r.failedInComm; }, 2000));
        EXPECT_EQ(r.failedInComm, tap.countOn(Event::CALL_FAILED_IN_COMM, 0, 0));
        stopControl();
    }
}

// What the attempt and the account ask for shows in the INVITE: the
// intercom Call-Info, the anonymous identity, the session timer, a forced
// codec; an account without a primary server calls through its map-to-FXO
// gateway.
TEST_F(CallPeer, TheInviteCarriesWhatTheAttemptAsks)
{
    struct Row {
        char const* name;
        Keys keys;
        bool gateway;  // no server, the UAS is the gateway
        bool intercom;
        bool hide;
        int forced;
        std::vector<std::string> inInvite;
        std::vector<std::string> notInInvite;
    } const rows[] = {
        {"intercom", {}, false, true, false, 255, {"Call-Info: <sip:127.0.0.1>;answer-after=0"}, {}},
        {"caller id hidden", {}, false, false, true, 255,
         {"Privacy: id", "From: \"Anonymous\" <sip:anonymous@anonymous.invalid>"}, {"Privacy: none"}},
        {"session timer, this side refreshes", {{"262", "1"}, {"266", "1"}, {"260", "300"}, {"261", "120"}}, false,
         false, false, 255, {"Session-Expires: 300;refresher=uac", "Min-SE: 120"}, {}},
        {"session timer, no refresher named", {{"262", "1"}, {"266", "0"}}, false, false, false, 255,
         {"Session-Expires: 180\r", "Min-SE: 90"}, {"refresher="}},
        {"forced G729", {}, false, false, false, SDPPayload::PT_G729, {" RTP/AVP 18 101\r"}, {"Call-Info", "Session-Expires"}},
        {"map-to-FXO gateway", {{"47", ""}}, true, false, false, 255, {"INVITE sip:1001@127.0.0.2:[port] SIP/2.0"},
         {}},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        qvtest::SippPeer uas;
        startUas(uas, std::string("invite-") + std::to_string(&r - rows),
                 "  <recv request=\"INVITE\"/>\n" + uasResponse("486 Busy Here", "", "") + "  <recv request=\"ACK\"/>\n");
        Keys keys = r.keys;
        if (r.gateway) {
            keys.push_back({"4264", "127.0.0.2"});
            keys.push_back({"4858", std::to_string(uas.port)});
        }
        SipSigControl* control = start(uas.port, keys);
        if (r.gateway) {
            // What the stack set-up gives the stack on the network of the run.
            control->getSipStack(0)->setHost("127.0.0.1");
        }
        RTP rtp(0, mediaPort());
        CallAttr attr = attrFor("1001");
        attr.intercom = r.intercom;
        attr.hideCallerId = r.hide;
        attr.forcedVocoder = r.forced;
        bool cancelled = true;
        int status = 0;
        EXPECT_FALSE(control->call(0, 0, &attr, &rtp, cancelled, status));
        EXPECT_EQ(486, status);
        EXPECT_EQ(0, uas.process.wait(15000)) << uas.file("sipp.out");
        std::string invite = qvtest::messageOf(messages(uas), "INVITE ");
        for (std::string text : r.inInvite) {
            size_t at = text.find("[port]");
            if (at != std::string::npos)
                text.replace(at, 6, std::to_string(uas.port));
            EXPECT_TRUE(qvtest::has(invite, text)) << text << "\n" << invite;
        }
        for (std::string const& text : r.notInInvite)
            EXPECT_FALSE(qvtest::has(invite, text)) << text << "\n" << invite;
        stopControl();
        ConfigManager::deleteInstance();
    }
}

// Nobody answers: the INVITE transaction dies and the status is -1.
TEST_F(CallPeer, SlowASilentPeerFailsTheCallWithMinusOne)
{
    qvtest::SippPeer uas;
    startUas(uas, "silent", "  <recv request=\"INVITE\"/>\n  <pause milliseconds=\"60000\"/>\n");
    SipSigControl* control = start(uas.port);
    RTP rtp(0, mediaPort());
    CallAttr attr = attrFor("1001");
    bool cancelled = true;
    int status = 0;
    EXPECT_FALSE(control->call(0, 0, &attr, &rtp, cancelled, status));
    EXPECT_EQ(-1, status);
    EXPECT_FALSE(cancelled);
}

// The phone hung up before the call could leave: no INVITE, nothing sent.
TEST_F(CallPeer, AnIdleLineSendsNoInvite)
{
    qvtest::SippPeer uas;
    startUas(uas, "idle", "  <recv request=\"INVITE\"/>\n" + uasResponse("486 Busy Here", "", ""));
    SipSigControl* control = start(uas.port);
    lines.status.store(0);
    RTP rtp(0, mediaPort());
    CallAttr attr = attrFor("1001");
    bool cancelled = true;
    int status = 5;
    EXPECT_FALSE(control->call(0, 0, &attr, &rtp, cancelled, status));
    EXPECT_EQ(0, status);
    EXPECT_FALSE(cancelled);
    uas.process.stop();
    EXPECT_FALSE(qvtest::has(messages(uas), "INVITE sip:"));
}

// The phone hangs up while the call rings: CANCEL, the 487 acknowledged by
// the transaction, nothing reported. It hangs up as the 200 comes: the
// ACK, then a BYE; reported as abandoned.
TEST_F(CallPeer, HangingUpAbandonsTheCall)
{
    std::string cancelThen487 =
        "  <recv request=\"CANCEL\">\n    <action>\n"
        "      <ereg regexp=\"[0-9]+\" search_in=\"hdr\" header=\"CSeq:\" check_it=\"true\" assign_to=\"n\"/>\n"
        "    </action>\n  </recv>\n" +
        uasResponse("200 OK", "", "") +
        "  <send><![CDATA[\nSIP/2.0 487 Request Terminated\n[last_Via:]\n[last_From:]\n"
        "[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\nCSeq: [$n] INVITE\nContent-Length: 0\n\n"
        "]]></send>\n  <recv request=\"ACK\"/>\n";
    struct Row {
        char const* name;
        bool cancelCall;  // call control abandons the call through the stack
        std::string afterRinging;
        int status;
    } const rows[] = {
        {"while ringing: CANCEL", true, cancelThen487, 180},
        {"as the 200 comes: ACK, then BYE", false,
         "  <pause milliseconds=\"1000\"/>\n" + uasResponse("200 OK", "", sippSdp(true)) +
             "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" + inDialogReply("200 OK"),
         200},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        qvtest::SippPeer uas;
        startUas(uas, std::string("hangup-") + std::to_string(&r - rows),
                 "  <recv request=\"INVITE\"/>\n" + uasResponse("180 Ringing", "", "") + r.afterRinging);
        SipSigControl* control = start(uas.port);
        lines.status.store(1);
        RTP rtp(0, mediaPort());
        CallAttr attr = attrFor("1001");
        bool cancelled = false;
        int status = 0;
        auto placing = std::async(std::launch::async, [&] { return control->call(0, 0, &attr, &rtp, cancelled, status); });
        ASSERT_TRUE(tap.waitFor(Event::SIG_REMOTE_RING, 20000));
        lines.status.store(0);  // on hook
        if (r.cancelCall) {
            SipSigControl::HeldStack stack = control->holdSipStack(0);
            stack->cancelCall(0, 0);
        }
        EXPECT_FALSE(placing.get());
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(0, uas.process.wait(15000)) << uas.file("sipp.out");
        stopControl();
    }
}

// A phone of 1001 behind kamailio: one sipp registers 1001 with the
// Contact of another, which answers the calls kamailio relays (200 with
// PCMU and telephone-event).
std::string registrar1001(int proxyPort, int phonePort)
{
    std::string proxy = "127.0.0.1:" + std::to_string(proxyPort);
    auto reg = [&](int cseq, bool auth) {
        return "  <send retrans=\"500\"><![CDATA[\n"
               "REGISTER sip:" +
               proxy +
               " SIP/2.0\n"
               "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
               "From: <sip:1001@" +
               proxy +
               ">;tag=[pid]reg[call_number]\n"
               "To: <sip:1001@" +
               proxy +
               ">\n"
               "Call-ID: [call_id]\n"
               "CSeq: " +
               std::to_string(cseq) +
               " REGISTER\n"
               "Contact: <sip:1001@127.0.0.2:" +
               std::to_string(phonePort) +
               ">\n"
               "Expires: 300\n"
               "Max-Forwards: 70\n" +
               (auth ? "[authentication username=1001 password=secret]\n" : "") + "Content-Length: 0\n\n]]></send>\n";
    };
    return reg(1, false) + "  <recv response=\"401\" auth=\"true\"/>\n" + reg(2, true) +
           "  <recv response=\"200\"/>\n";
}

// Through a real registrar and proxy: the account registers with digest
// credentials, a call to a registered number is relayed and answered, one
// to a number nobody registered ends in kamailio's 404.
TEST_F(CallPeer, CallsThroughKamailio)
{
    std::string dir = qvtest::makeRootDir("kamailio");
    qvtest::PeerScript kamailio("kamailio", dir);
    ASSERT_TRUE(kamailio.start({"--user", "1000", "--user", "1001", "--password", "secret", "--realm", "test.local"}))
        << kamailio.error();
    qvtest::SippPeer phone;
    startUas(phone, "kam-phone",
             "  <recv request=\"INVITE\"/>\n" + uasResponse("180 Ringing", "[last_Record-Route:]\n", "") +
                 uasResponse("200 OK", "[last_Record-Route:]\n", sippSdp(true)) + "  <recv request=\"ACK\"/>\n");
    qvtest::SippPeer registrar;
    {
        qvtest::SippPeer::Run run;
        run.address = "127.0.0.2";
        run.extra = {"127.0.0.1:" + std::to_string(kamailio.port())};
        ASSERT_TRUE(registrar.start(qvtest::root() + "/kam-reg", "reg.xml",
                                    XML_HEAD + registrar1001(kamailio.port(), phone.port) + "</scenario>\n", run))
            << registrar.error;
        ASSERT_EQ(0, registrar.process.wait(10000)) << registrar.file("sipp.out");
    }

    SipSigControl* control = start(kamailio.port(), {{"47", "127.0.0.1:" + std::to_string(kamailio.port())},
                                                     {"4090", "1000"},
                                                     {"4120", "secret"}});
    control->performRegistration(0, 300);
    ASSERT_TRUE(qvtest::eventually([&] { return control->getRegistered(0); }, 5000))
        << "no registration, see " << dir;

    struct Row {
        char const* number;
        bool result;
        int status;
    } const rows[] = {{"1001", true, 200}, {"1099", false, 404}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.number);
        RTP rtp(0, mediaPort());
        CallAttr attr = attrFor(r.number);
        bool cancelled = true;
        int status = 0;
        EXPECT_EQ(r.result, control->call(0, 0, &attr, &rtp, cancelled, status));
        EXPECT_EQ(r.status, status);
        EXPECT_FALSE(cancelled);
    }
    EXPECT_EQ(0, phone.process.wait(10000)) << phone.file("sipp.out");
    std::string relayed = qvtest::messageOf(messages(phone), "INVITE ");
    EXPECT_TRUE(qvtest::has(relayed, "INVITE sip:1001@127.0.0.2:" + std::to_string(phone.port))) << relayed;
    EXPECT_TRUE(qvtest::has(relayed, "To: <sip:1001@127.0.0.1:" + std::to_string(kamailio.port()) + ">")) << relayed;
}

// Digest challenges to an INVITE: the account's proxy may challenge in a
// realm of its own ("proxy.test", the registrar's is "test.local"), and the
// INVITE goes again with credentials for that realm and the call proceeds;
// a transfer target that is none of the account's servers gets nothing,
// also in the registrar's realm, and its 407 ends the call.
TEST_F(CallPeer, ChallengesOfTheAccountsServersAreAnsweredInAnyRealm)
{
    std::string const registerSteps =
        qvtest::sippReply("401 Unauthorized", "WWW-Authenticate: Digest realm=\"test.local\", "
                                              "nonce=\"47ebe028cda119c35d4877b383027d28\", algorithm=MD5\n") +
        "  <recv request=\"REGISTER\"/>\n" + qvtest::sippReply("200 OK", "[last_Contact:]\nExpires: 60\n");
    auto challenge = [](std::string const& realm) {
        return uasResponse("407 Proxy Authentication Required",
                           "Proxy-Authenticate: Digest realm=\"" + realm + "\", nonce=\"b7c9036dbf357f7683f0\", "
                           "algorithm=MD5\n",
                           "") +
               "  <recv request=\"ACK\"/>\n";
    };
    struct Row {
        char const* name;
        bool stranger;  // the INVITE goes to a transfer target on 127.0.0.3
        char const* realm;
        bool result;
        int status;
    } const rows[] = {
        {"the proxy in a realm of its own", false, "proxy.test", true, 200},
        {"a stranger in the registrar's realm", true, "test.local", false, 407},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        std::string id = std::to_string(&r - rows);
        // The account's registrar and proxy: the REGISTER (challenged) and,
        // for the proxy row, the INVITE as a second call.
        qvtest::SippPeer server;
        {
            qvtest::SippPeer::Run run;
            run.address = "127.0.0.2";
            run.extra = {"-trace_msg", "-message_file", qvtest::root() + "/auth-server-" + id + "/messages.log",
                         "-trace_logs", "-log_file", qvtest::root() + "/auth-server-" + id + "/log"};
            std::string steps = "  <recv request=\"REGISTER\"/>\n" + registerSteps;
            if (!r.stranger) {
                run.calls = 2;
                steps = "  <recv request=\"REGISTER\" optional=\"true\" next=\"register\"/>\n"
                        "  <recv request=\"INVITE\"/>\n" +
                        challenge(r.realm) +
                        "  <recv request=\"INVITE\">\n    <action>\n"
                        "      <ereg regexp=\"Digest .*\" search_in=\"hdr\" header=\"Proxy-Authorization:\" "
                        "check_it=\"true\" assign_to=\"auth\"/>\n"
                        "      <log message=\"retried: [$auth]\"/>\n"
                        "    </action>\n  </recv>\n" +
                        uasResponse("200 OK", "", sippSdp(true)) + "  <recv request=\"ACK\" next=\"done\"/>\n" +
                        "  <label id=\"register\"/>\n" + registerSteps + "  <label id=\"done\"/>\n";
            }
            ASSERT_TRUE(server.start(qvtest::root() + "/auth-server-" + id, "server.xml",
                                     XML_HEAD + steps + "</scenario>\n", run))
                << server.error;
        }
        qvtest::SippPeer stranger;
        if (r.stranger) {
            qvtest::SippPeer::Run run;
            run.address = "127.0.0.3";
            run.extra = {"-trace_msg", "-message_file", qvtest::root() + "/auth-stranger-" + id + "/messages.log"};
            ASSERT_TRUE(stranger.start(qvtest::root() + "/auth-stranger-" + id, "stranger.xml",
                                       XML_HEAD + "  <recv request=\"INVITE\"/>\n" + challenge(r.realm) +
                                           "</scenario>\n",
                                       run))
                << stranger.error;
        }
        SipSigControl* control = start(server.port, {{"4090", "1000"}, {"4120", "secret"}});
        control->performRegistration(0, 60);
        ASSERT_TRUE(qvtest::eventually([&] { return control->getRegistered(0); }, 5000));

        RTP rtp(0, mediaPort());
        CallAttr attr = attrFor("1001");
        std::string target = "<sip:1001@127.0.0.3:" + std::to_string(stranger.port) + ">";
        if (r.stranger) {
            // What a REFER asks for: the target as it stands.
            attr.number = target.c_str();
            attr.isRefer = true;
        }
        bool cancelled = true;
        int status = 0;
        EXPECT_EQ(r.result, control->call(0, 0, &attr, &rtp, cancelled, status));
        EXPECT_EQ(r.status, status);
        EXPECT_FALSE(cancelled);
        EXPECT_EQ(0, server.process.wait(15000)) << server.file("sipp.out");
        if (r.stranger) {
            EXPECT_EQ(0, stranger.process.wait(15000)) << stranger.file("sipp.out");
            // The 407 ended the INVITE: no second one, no credentials.
            std::string seen = messages(stranger);
            EXPECT_EQ(std::string::npos, seen.find("Proxy-Authorization")) << seen;
            size_t first = seen.find("\nINVITE sip:");
            EXPECT_NE(std::string::npos, first) << seen;
            EXPECT_EQ(std::string::npos, seen.find("\nINVITE sip:", first + 1)) << seen;
        } else {
            // Credentials for the proxy's realm that the proxy can check.
            std::string log = server.file("log");
            size_t at = log.find("retried: ");
            ASSERT_NE(std::string::npos, at) << log;
            std::string header = log.substr(at + 9, log.find('\n', at) - at - 9);
            EXPECT_EQ("proxy.test", digestParam(header, "realm")) << header;
            EXPECT_EQ("1000", digestParam(header, "username")) << header;
            std::string ha1 = md5Hex("1000:proxy.test:secret");
            std::string ha2 = md5Hex("INVITE:" + digestParam(header, "uri"));
            EXPECT_EQ(md5Hex(ha1 + ":" + digestParam(header, "nonce") + ":" + ha2), digestParam(header, "response"))
                << header;
        }
        stopControl();
        ConfigManager::deleteInstance();
    }
}

// A direct IP call is refused before anything is recorded or sent on a
// disabled port, on a TCP account, and before the stacks were started by
// the signalling thread.
TEST_F(CallPeer, DirectIpCallsAreRefusedWhereTheyCannotWork)
{
    struct Row {
        char const* name;
        Keys keys;
    } const rows[] = {
        {"port disabled", {{"4595", "0"}}},
        {"TCP account", {{"130", "1"}}},
        {"stacks not started", {}},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        SipSigControl* control = start(5060, r.keys);
        RTP rtp(0, mediaPort());
        bool cancelled = true;
        EXPECT_FALSE(control->call(0, 0, "127.0.0.2:5062", &rtp, cancelled));
        EXPECT_FALSE(cancelled);
        EXPECT_TRUE(lines.dialled.empty());
        stopControl();
        ConfigManager::deleteInstance();
    }
}

// The DTMF method as the answer decides it: telephone-event against the
// priorities, INFO in Allow, the configured method forced.
TEST_F(CallPeer, TheAnswerDecidesTheDtmfMethod)
{
    struct Row {
        char const* name;
        Keys keys;             // DTMF priorities, forcing
        bool telephoneEvent;   // in the 200's SDP
        bool allowInfo;        // INFO in the 200's Allow
        int method;
    } const rows[] = {
        {"telephone-event, RFC 2833 last", {{"850", "102"}, {"851", "100"}, {"852", "101"}}, true, true, 101},
        {"telephone-event, SIP INFO listed, INFO allowed", {{"850", "102"}, {"851", "100"}, {"852", "100"}}, true,
         true, 102},
        {"telephone-event, SIP INFO listed, no INFO", {{"850", "102"}, {"851", "100"}, {"852", "100"}}, true, false,
         100},
        {"no telephone-event, SIP INFO, INFO allowed", {{"850", "101"}, {"851", "102"}, {"852", "100"}}, false, true,
         102},
        {"no telephone-event, no INFO", {{"850", "101"}, {"851", "102"}, {"852", "100"}}, false, false, 100},
        {"configured method forced", {{"850", "102"}, {"851", "101"}, {"852", "100"}, {"4825", "1"}}, true, true,
         102},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        qvtest::SippPeer uas;
        std::string allow = r.allowInfo ? "Allow: INVITE, ACK, BYE, CANCEL, INFO\n" : "Allow: INVITE, ACK, BYE, CANCEL\n";
        startUas(uas, std::string("dtmf-") + std::to_string(&r - rows),
                 "  <recv request=\"INVITE\"/>\n" + uasResponse("200 OK", allow, sippSdp(r.telephoneEvent)) +
                     "  <recv request=\"ACK\"/>\n");
        SipSigControl* control = start(uas.port, r.keys);
        RTP rtp(0, mediaPort());
        CallAttr attr = attrFor("1001");
        bool cancelled = false;
        int status = 0;
        EXPECT_TRUE(control->call(0, 0, &attr, &rtp, cancelled, status));
        EXPECT_EQ(r.method, lines.dtmfOf(0, 0));
        ASSERT_NE(nullptr, rtp.getSDP());
        if (r.method != 102 && !r.telephoneEvent) {
            EXPECT_TRUE(rtp.getSDP()->getDisableRFC2833());
        }
        EXPECT_EQ(0, uas.process.wait(10000)) << uas.file("sipp.out");
        lines.dtmf.clear();
        stopControl();
    }
}

// ---------------------------------------------------------------------------
// Answering

// The INVITE of a sipp UAC to account 0 (From Alice, 2000), with the SDP
// given (none: no body) and INFO in Allow when asked.
std::string uacInvite(std::string const& sdp, bool allowInfo = false)
{
    return qvtest::uacInviteWith("", sdp, qvtest::ALICE,
                                 allowInfo ? "INVITE, ACK, BYE, CANCEL, INFO" : "INVITE, ACK, BYE, CANCEL");
}

// The UAC's wait for the final answer (provisional ones optional).
std::string uacAwait(std::string const& final)
{
    return "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"180\" optional=\"true\"/>\n"
           "  <recv response=\"" +
           final + "\"/>\n";
}

// The ACK of a 200 (with the SDP given, as the answer to an offer in the
// 200), or of a failure answer.
std::string uacAck(std::string const& sdp = "")
{
    return qvtest::uacAckOf(true, sdp, qvtest::ALICE);
}

std::string uacFailureAck()
{
    return qvtest::uacAckOf(false, "", qvtest::ALICE);
}

// Offers answered: the answer's codecs and direction, the hold bit, the
// DTMF method and the description the RTP object gets.
TEST_F(CallPeer, OffersAreAnsweredWithTheirMediaAndDirection)
{
    struct Row {
        char const* name;
        std::string offer;       // SDP of the INVITE ("" none)
        bool allowInfo;
        Keys keys;
        std::string ackSdp;      // the answer in the ACK, when the 200 offers
        std::vector<std::string> inAnswer;     // texts of the 200's SDP
        std::vector<std::string> notInAnswer;
        int holdFlag;
        int dtmf;                // -1: not stored
    } const rows[] = {
        {"PCMU and telephone-event", sippSdp(true), false, {}, "",
         {"m=audio [port] RTP/AVP 0 101", "a=rtpmap:101 telephone-event/8000", "a=sendrecv", "o=1000 8000 8000"},
         {}, 0, 101},
        {"PCMU alone, INFO allowed, SIP INFO listed", sippSdp(false), true,
         {{"850", "100"}, {"851", "102"}, {"852", "100"}}, "", {"m=audio [port] RTP/AVP 0"}, {"telephone-event"}, 0,
         102},
        {"PCMU alone, SIP INFO listed, no INFO", sippSdp(false), false,
         {{"850", "100"}, {"851", "102"}, {"852", "101"}}, "", {"m=audio [port] RTP/AVP 0"}, {}, 0, 100},
        {"sendonly", sippSdp(true, "sendonly"), false, {}, "", {"a=recvonly"}, {"c=IN IP4 0.0.0.0"}, 2, 101},
        {"inactive", sippSdp(true, "inactive"), false, {}, "", {"a=inactive", "c=IN IP4 0.0.0.0"}, {}, 2, 101},
        {"no SDP: the full offer in the 200", "", false, {}, sippSdp(false),
         {"m=audio [port] RTP/AVP 0 8 4 18 2 97 103 102 101"}, {}, 0, -1},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        SipSigControl* control = start(5060, r.keys);
        idleLines();
        qvtest::SippPeer uac;
        std::string name = std::string("answer-") + std::to_string(&r - rows);
        startUac(uac, name, uacInvite(r.offer, r.allowInfo) + uacAwait("200") + uacAck(r.ackSdp));
        ASSERT_NO_FATAL_FAILURE(ringThenLift());
        unsigned short media = mediaPort();
        RTP rtp(0, media);
        EXPECT_TRUE(control->acceptCall(0, 0, &rtp));
        EXPECT_EQ(0, uac.process.wait(10000)) << uac.file("sipp.out");
        EXPECT_EQ(r.holdFlag, control->getHoldFlag(0, 0));
        EXPECT_EQ(r.dtmf, lines.dtmfOf(0, 0));
        EXPECT_EQ(media, control->getRtpNetPort(0, 0));

        std::string ok = qvtest::messageOf(messages(uac), "SIP/2.0 200 OK");
        SCOPED_TRACE(ok);
        for (std::string text : r.inAnswer) {
            size_t at = text.find("[port]");
            if (at != std::string::npos)
                text.replace(at, 6, std::to_string(media));
            EXPECT_TRUE(qvtest::has(ok, text)) << text;
        }
        for (std::string const& text : r.notInAnswer)
            EXPECT_FALSE(qvtest::has(ok, text)) << text;
        // The RTP object has the peer's media (the ACK's when the 200 offered).
        ASSERT_NE(nullptr, rtp.getSDP());
        SDPMedia* peer = rtp.getSDP()->getSupportedMedia();
        ASSERT_NE(nullptr, peer);
        EXPECT_EQ(uac.mediaPort, peer->getPort());
        delete peer;
        lines.dtmf.clear();
        stopControl();
        ConfigManager::deleteInstance();
    }
}

// SRTP forced by the account and an offer without crypto: 488 with the
// media Warning, no answer.
TEST_F(CallPeer, ForcedSrtpRefusesAnOfferWithoutCrypto)
{
    SipSigControl* control = start(5060, {{"183", "2"}});
    idleLines();
    qvtest::SippPeer uac;
    startUac(uac, "srtp-488", uacInvite(sippSdp(true)) + uacAwait("488") + uacFailureAck());
    ASSERT_NO_FATAL_FAILURE(ringThenLift());
    RTP rtp(0, mediaPort());
    EXPECT_FALSE(control->acceptCall(0, 0, &rtp));
    EXPECT_EQ(0, uac.process.wait(10000)) << uac.file("sipp.out");
    std::string refusal = qvtest::messageOf(messages(uac), "SIP/2.0 488");
    EXPECT_TRUE(qvtest::has(refusal, "Warning: 304 QV \"Media type not available\"")) << refusal;
}

// The call cannot be answered after all (STUN gives no public RTP port):
// the caller gets 480 instead of ringing on.
TEST_F(CallPeer, SlowAnAnswerThatFailsBeforeAnyResponseRefusesWith480)
{
    int deadStun = qvtest::freeLoopbackPort(SOCK_DGRAM);
    SipSigControl* control = start(5060, {{"52", "1"}, {"76", "127.0.0.1:" + std::to_string(deadStun)}});
    idleLines();
    qvtest::SippPeer uac;
    startUac(uac, "stun-480", uacInvite(sippSdp(true)) + uacAwait("480") + uacFailureAck());
    ASSERT_NO_FATAL_FAILURE(ringThenLift());
    RTP rtp(0, mediaPort());
    EXPECT_FALSE(control->acceptCall(0, 0, &rtp));
    EXPECT_EQ(0, control->getRtpNetPort(0, 0));
    EXPECT_EQ(0, uac.process.wait(10000)) << uac.file("sipp.out");
    SipSigControl::HeldStack stack = control->holdSipStack(0);
    stack->lock();
    EXPECT_EQ(nullptr, stack->findCallDialogByPortAndChannel(0, 0)) << "the dialog ended";
    stack->unlock();
}

// The caller cancels before the phone is lifted: nothing is answered.
TEST_F(CallPeer, ACallCancelledBeforeTheAnswerIsNotAnswered)
{
    SipSigControl* control = start(5060);
    idleLines();
    qvtest::SippPeer uac;
    startUac(uac, "cancelled",
             uacInvite(sippSdp(true)) + "  <recv response=\"100\"/>\n  <recv response=\"180\"/>\n"
             "  <pause milliseconds=\"300\"/>\n"
             "  <send><![CDATA[\n"
             "CANCEL sip:1000@[remote_ip]:[remote_port] SIP/2.0\n"
             "[last_Via:]\n"
             "From: \"Alice\" <sip:2000@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
             "To: <sip:1000@[remote_ip]:[remote_port]>\n"
             "Call-ID: [call_id]\n"
             "CSeq: 1 CANCEL\n"
             "Max-Forwards: 70\n"
             "Content-Length: 0\n\n]]></send>\n"
             "  <recv response=\"200\"/>\n  <recv response=\"487\"/>\n" + uacFailureAck() +
             "  <pause milliseconds=\"500\"/>\n");
    ASSERT_NO_FATAL_FAILURE(ringThenLift());
    EXPECT_EQ(0, uac.process.wait(10000)) << uac.file("sipp.out");
    RTP rtp(0, mediaPort());
    EXPECT_FALSE(control->acceptCall(0, 0, &rtp));
    EXPECT_EQ(nullptr, rtp.getSDP());
}

// No early dialog on the line: nothing to answer, nothing sent.
TEST_F(CallPeer, NothingToAnswerOnAnEmptyLine)
{
    SipSigControl* control = start(5060);
    RTP rtp(0, mediaPort());
    EXPECT_FALSE(control->acceptCall(0, 1, &rtp));
}

// The 200 is never acknowledged: after 64 x T1 the call ends with a BYE.
TEST_F(CallPeer, SlowA200WithoutAckEndsInABye)
{
    SipSigControl* control = start(5060);
    idleLines();
    qvtest::SippPeer uac;
    startUac(uac, "no-ack",
             uacInvite(sippSdp(true)) + uacAwait("200") + "  <recv request=\"BYE\" timeout=\"60000\"/>\n" +
                 inDialogReply("200 OK"));
    ASSERT_NO_FATAL_FAILURE(ringThenLift());
    RTP rtp(0, mediaPort());
    EXPECT_FALSE(control->acceptCall(0, 0, &rtp));
    EXPECT_EQ(0, uac.process.wait(20000)) << uac.file("sipp.out");
}

// ---------------------------------------------------------------------------
// Being transferred

// The referrer's REFER in the call it made to us.
std::string uacRefer(std::string const& referTo)
{
    return "  <send><![CDATA[\n"
           "REFER sip:1000@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: \"Alice\" <sip:2000@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
           "[last_To:]\n"
           "Call-ID: [call_id]\n"
           "CSeq: 2 REFER\n"
           "Contact: <sip:2000@[local_ip]:[local_port]>\n"
           "Refer-To: " +
           referTo +
           "\n"
           "Referred-By: <sip:2000@127.0.0.2>\n"
           "Max-Forwards: 70\n"
           "Content-Length: 0\n\n]]></send>\n"
           "  <recv response=\"202\"/>\n"
           "  <recv request=\"NOTIFY\"/>\n" +
           inDialogReply("200 OK");
}

// The final NOTIFY the referrer must get: the refer event ended, the
// sipfrag with the new call's status line.
std::string finalNotify(std::string const& statusLine)
{
    return "  <recv request=\"NOTIFY\">\n    <action>\n"
           "      <ereg regexp=\"^ *refer\" search_in=\"hdr\" header=\"Event:\" check_it=\"true\" assign_to=\"ev\"/>\n"
           "      <ereg regexp=\"terminated;reason=noresource\" search_in=\"hdr\" header=\"Subscription-State:\" "
           "check_it=\"true\" assign_to=\"ss\"/>\n"
           "      <ereg regexp=\"message/sipfrag; *version=2.0\" search_in=\"hdr\" header=\"Content-Type:\" "
           "check_it=\"true\" assign_to=\"ct\"/>\n"
           "      <ereg regexp=\"" +
           statusLine +
           "\" search_in=\"body\" check_it=\"true\" assign_to=\"body\"/>\n"
           "      <log message=\"final NOTIFY [$ev] [$ss] [$ct] [$body]\"/>\n"
           "    </action>\n  </recv>\n" +
           inDialogReply("200 OK");
}

// A REFER in an answered call: the new INVITE goes to the Refer-To target
// unchanged, with Replaces and Referred-By; the referrer gets the final
// NOTIFY with the new call's status, and a BYE when the new call is up.
// Refused: the referrer's call stays and the line keeps its media port. A
// target that is no SIP or telephone URI is not called.
TEST_F(CallPeer, ACallAskedForByReferReportsToTheReferrer)
{
    struct Row {
        char const* name;
        bool http;
        std::string targetAnswer;  // the transfer target's final answer
        std::string statusLine;    // in the final NOTIFY
        bool result;
    } const rows[] = {
        {"answered", false, "200 OK", "SIP/2.0 200 OK", true},
        {"refused with 486", false, "486 Busy Here", "SIP/2.0 486 Busy Here", false},
        {"http target", true, "404 Not Found", "SIP/2.0 503 Service Unavailable", false},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        std::string id = std::to_string(&r - rows);
        // The transfer target, also the account's proxy.
        qvtest::SippPeer target;
        std::string answer = r.targetAnswer == "200 OK"
                                 ? uasResponse("200 OK", "", sippSdp(true)) + "  <recv request=\"ACK\"/>\n"
                                 : uasResponse(r.targetAnswer, "", "") + "  <recv request=\"ACK\"/>\n";
        startUas(target, "refer-target-" + id,
                 "  <recv request=\"INVITE\">\n    <action>\n"
                 "      <ereg regexp=\"sip:2000@127.0.0.2\" search_in=\"hdr\" header=\"Referred-By:\" "
                 "check_it=\"true\" assign_to=\"by\"/>\n"
                 "      <ereg regexp=\"^ *abc@host;to-tag=1;from-tag=2\" search_in=\"hdr\" header=\"Replaces:\" "
                 "check_it=\"true\" assign_to=\"rep\"/>\n"
                 "      <log message=\"INVITE [$by] [$rep]\"/>\n"
                 "    </action>\n  </recv>\n" +
                     answer);
        std::string referTo = r.http ? "<http://x>"
                                     : "<sip:1001@127.0.0.2:" + std::to_string(target.port) +
                                           "?Replaces=abc%40host%3Bto-tag%3D1%3Bfrom-tag%3D2>";
        // The referrer calls us first; it is the account's failover server,
        // one of the servers that may refer our calls.
        stackPort = static_cast<unsigned short>(qvtest::freeLoopbackPort(SOCK_DGRAM));
        localPort = stackPort;
        qvtest::SippPeer referrer;
        idleLines();  // before the stack starts: the INVITE may come at once
        std::string after = r.result ? "  <recv request=\"BYE\"/>\n" + inDialogReply("200 OK") : std::string();
        startUac(referrer, "referrer-" + id,
                 uacInvite(sippSdp(true)) + uacAwait("200") + uacAck() + uacRefer(referTo) +
                     finalNotify(r.statusLine) + after);
        SipSigControl* control = start(target.port, {{"967", "127.0.0.2:" + std::to_string(referrer.port)}});
        ASSERT_EQ(localPort, control->getSipStack(0)->getLocalPort());
        ASSERT_NO_FATAL_FAILURE(ringThenLift());
        unsigned short firstMedia = mediaPort();
        RTP first(0, firstMedia);
        ASSERT_TRUE(control->acceptCall(0, 0, &first));

        Seen refer;
        ASSERT_TRUE(tap.waitFor(Event::SIG_REFER, 10000, &refer));
        CallAttr attr;
        attr.number = refer.contact.c_str();
        attr.isRefer = true;
        attr.replaces = refer.replaces == qvtest::NONE ? nullptr : refer.replaces.c_str();
        attr.referDialogId = refer.dialogId;
        RTP second(0, mediaPort());
        bool cancelled = true;
        int status = 0;
        control->setHoldFlag(0, 0, 2);  // the referrer has put the call on hold
        EXPECT_EQ(r.result, control->call(0, 0, &attr, &second, cancelled, status));
        EXPECT_FALSE(cancelled);
        EXPECT_EQ(0, referrer.process.wait(15000)) << referrer.file("sipp.out");
        if (r.http) {
            target.process.stop();
            EXPECT_FALSE(qvtest::has(messages(target), "INVITE sip:"));
        } else {
            EXPECT_EQ(0, target.process.wait(15000)) << target.file("sipp.out");
            EXPECT_TRUE(qvtest::has(qvtest::messageOf(messages(target), "INVITE "),
                                 "INVITE sip:1001@127.0.0.2:" + std::to_string(target.port) + " SIP/2.0"));
        }
        if (!r.result) {
            EXPECT_EQ(firstMedia, control->getRtpNetPort(0, 0)) << "the line stays with the referrer's call";
            EXPECT_EQ(2, control->getHoldFlag(0, 0)) << "and the referrer still holds it";
        }
        // No call record entry for a transfer.
        EXPECT_TRUE(lines.dialled.empty());
        stopControl();
        ConfigManager::deleteInstance();
    }
}

// The decision itself over every combination that matters.
TEST(DtmfMethod, PriorityOrderDoesNotMatterAndRfc2833WinsThenSipInfo)
{
    struct Row {
        SIPAccount::DTMF_METHOD p[3];
        bool forced;
        bool te;
        bool info;
        SIPAccount::DTMF_METHOD method;
    } const rows[] = {
        {{SIPAccount::SIP_INFO, SIPAccount::RFC_2833, SIPAccount::IN_AUDIO}, false, true, true, SIPAccount::RFC_2833},
        {{SIPAccount::IN_AUDIO, SIPAccount::IN_AUDIO, SIPAccount::RFC_2833}, false, true, false, SIPAccount::RFC_2833},
        {{SIPAccount::SIP_INFO, SIPAccount::IN_AUDIO, SIPAccount::IN_AUDIO}, false, true, true, SIPAccount::SIP_INFO},
        {{SIPAccount::SIP_INFO, SIPAccount::IN_AUDIO, SIPAccount::IN_AUDIO}, false, true, false, SIPAccount::IN_AUDIO},
        {{SIPAccount::IN_AUDIO, SIPAccount::IN_AUDIO, SIPAccount::IN_AUDIO}, false, true, true, SIPAccount::IN_AUDIO},
        {{SIPAccount::RFC_2833, SIPAccount::SIP_INFO, SIPAccount::IN_AUDIO}, false, false, true, SIPAccount::SIP_INFO},
        {{SIPAccount::RFC_2833, SIPAccount::IN_AUDIO, SIPAccount::IN_AUDIO}, false, false, true, SIPAccount::IN_AUDIO},
        {{SIPAccount::SIP_INFO, SIPAccount::RFC_2833, SIPAccount::IN_AUDIO}, true, true, true, SIPAccount::SIP_INFO},
        {{SIPAccount::IN_AUDIO, SIPAccount::RFC_2833, SIPAccount::IN_AUDIO}, true, true, true, SIPAccount::IN_AUDIO},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(&r - rows);
        nvram_set("850", std::to_string(r.p[0]).c_str());
        nvram_set("851", std::to_string(r.p[1]).c_str());
        nvram_set("852", std::to_string(r.p[2]).c_str());
        nvram_set("4825", r.forced ? "1" : "0");
        ConfigManager::deleteInstance();
        ConfigManager::getInstance()->load();
        SIPAccount const& a = *ConfigManager::getInstance()->getSIPAccountByPort(0);
        EXPECT_EQ(r.method, SipSigControl::chooseDtmfMethod(a, r.te, r.info));
    }
    for (char const* k : {"850", "851", "852", "4825"})
        nvram_unset(k);
    ConfigManager::deleteInstance();
}

TEST(ReferTarget, OnlySipSipsAndTelUrisAreCalled)
{
    struct Row {
        char const* target;
        bool callable;
    } const rows[] = {
        {"<sip:1001@127.0.0.2:5060>", true},
        {"\"Bob\" <sips:bob@example.com>", true},
        {"<tel:+15551234>", true},
        {"sip:1001@host", true},
        {"<SIP:1001@host>", true},
        {"<http://x>", false},
        {"<mailto:a@b>", false},
        {"<1001@host>", false},
        {"", false},
        {nullptr, false},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.target != nullptr ? r.target : "(null)");
        EXPECT_EQ(r.callable, SipSigControl::isCallableReferTarget(r.target));
    }
}

} // namespace
