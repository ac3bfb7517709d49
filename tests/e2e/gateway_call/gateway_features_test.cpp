// The call features switched by star codes on the running gateway (set up
// as `scripts/run` does: qv_ata, qv_chipsim, the run's kamailio), read on the
// wire.
//
// - Line settings dialled on phone 1, then an INVITE from a sipp caller on
//   127.0.0.2 straight to account 0: *78 gets 486 with the do-not-disturb
//   Warning, *79 rings again; *72 3000 # gets 302 to sip:3000@ the proxy
//   with Diversion ";reason=unconditional" and phone 1 does not ring, *73
//   rings again; *90 3000 # rings while idle and forwards with
//   ";reason=busy" while off hook; *70 (for the call it starts) and *50
//   (for the line) refuse a second call during a call with 486 and "All
//   channels are in use".
// - One call's options, the INVITE phone 1 sends to the server read by
//   tshark on lo: *67 hides the caller (Privacy: id, the anonymous From with
//   "Anonymous"), the next call is plain again; *02729 offers only G729
//   and telephone-event, *027110 only PCMU; *18 offers SRTP with both
//   crypto suites; *74 asks for auto-answer by Call-Info; each still calls
//   the number dialled after the code.
// - A blind transfer: phone 1 calls a sipp far end straight at its address,
//   flashes and dials *87 3000 #; the REFER names sip:3000@ the proxy and
//   phone 1's account; 202 ends the held call with BYE and phone 1 hears
//   dial tone, 403 gives reorder (and ends the held call as well).
// - A check-sync NOTIFY: unauthenticated it is challenged and changes
//   nothing; authenticated during a call the reboot waits for the call,
//   and after the hang-up the reboot stand-in records the request.
#include "GatewayRun.h"
#include "OwnNetwork.h"
#include "PhoneSteps.h"
#include "SippPeer.h"
#include "SippSteps.h"
#include "Tone.h"
#include "TwoPhoneCall.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using qvtest::hookKey;
using qvtest::phoneDoes;
using qvtest::showPhone;
using qvtest::storeValue;

bool contains(std::string const& text, std::string const& part)
{
    return text.find(part) != std::string::npos;
}

class GatewayFeatures : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ("", gw.prepare()); }
    void TearDown() override { gw.stop(); }

    // The gateway with these keys and phones 1 and 2 registered; account
    // 0's SIP port.
    void start(std::vector<std::pair<std::string, std::string>> const& keys = {})
    {
        for (auto const& k : keys)
            ASSERT_TRUE(qvtest::setKey(k.first, k.second));
        ASSERT_EQ(0, nvram_commit());
        ASSERT_EQ("", gw.start({0, 1}));
        port = gw.accountPort(0);
        ASSERT_NE(0, port);
        proxy = storeValue("47");
    }

    // Phone 1 dials a code and hears dial tone again; the store then holds
    // `value` for `key` ("" absent); phone 1 hangs up.
    void dialSetting(std::string const& code, std::string const& key, std::string const& value)
    {
        ASSERT_TRUE(qvtest::lift(gw, 1));
        ASSERT_TRUE(phoneDoes(1, {"dial", code}));
        EXPECT_TRUE(gw.waitFor([&] {
            std::string now = qvtest::nvramTool(key);
            return value.empty() ? now.empty() || now[0] == '(' : now == value;
        })) << key << " = " << qvtest::nvramTool(key);
        EXPECT_TRUE(gw.waitFor([] { return showPhone(1).toneId == Tone::ID_DIAL; })) << showPhone(1).text;
        ASSERT_TRUE(qvtest::hangUp(gw, 1));
    }

    void hangUpAll(std::initializer_list<int> phones) { qvtest::hangUpAll(gw, phones); }

    qvtest::GatewayRun gw;
    int port = 0;
    std::string proxy;  // key 47, "127.0.0.1:PORT"
};

struct HeaderCheck {
    std::string name;
    std::string text;
    bool whole;  // the whole value, or a part of it
};

TEST_F(GatewayFeatures, LineStarCodesDecideTheAnswerToAnIncomingInvite)
{
    ASSERT_NO_FATAL_FAILURE(start());
    enum State { IDLE, OFF_HOOK, IN_CALL };
    int const RINGS = 180;
    int const NO_CALL = 0;
    std::string const forwarded = "<sip:3000@" + proxy + ">";
    struct Row {
        char const* name;
        char const* code;  // "" dials nothing
        char const* key;
        char const* value;  // "" absent
        State state;        // of phone 1 when the INVITE comes
        int answer;         // RINGS: rings and is cancelled; NO_CALL: none sent
        std::vector<HeaderCheck> headers;
        char const* call = "1002#";  // what phone 1 dials for IN_CALL
    } const rows[] = {
        {"*78 do-not-disturb", "*78", "dnd_0", "1", IDLE, 486,
         {{"Warning", "399 QV \"Do-not-disturb is on\"", true}}},
        {"*79 rings again", "*79", "dnd_0", "0", IDLE, RINGS, {}},
        {"*72 forwards every call", "*723000#", "forward_0", "3000", IDLE, 302,
         {{"Contact", forwarded, true}, {"Diversion", ";reason=unconditional", false}}},
        {"*73 rings again", "*73", "forward_0", "", IDLE, RINGS, {}},
        {"*90 rings while idle", "*903000#", "busyForward_0", "3000", IDLE, RINGS, {}},
        {"*90 forwards while off hook", "", "", "", OFF_HOOK, 302,
         {{"Contact", forwarded, true}, {"Diversion", ";reason=busy", false}}},
        {"*91 ends the busy forward", "*91", "busyForward_0", "", IDLE, NO_CALL, {}},
        {"*70 refuses a waiting call in this call", "", "", "", IN_CALL, 486,
         {{"Warning", "399 QV \"All channels are in use\"", true}}, "*701002#"},
        {"*50 refuses a waiting call", "*50", "91", "1", IN_CALL, 486,
         {{"Warning", "399 QV \"All channels are in use\"", true}}},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.code[0] != '\0') {
            ASSERT_NO_FATAL_FAILURE(dialSetting(r.code, r.key, r.value));
        }
        if (r.answer == NO_CALL)
            continue;
        if (r.state == OFF_HOOK) {
            ASSERT_TRUE(qvtest::lift(gw, 1));
        }
        if (r.state == IN_CALL) {
            ASSERT_NO_FATAL_FAILURE(qvtest::connect(gw, 1, r.call, 2));
        }

        size_t offers = showPhone(1).callerIds.size();
        std::string name = "incoming-" + std::to_string(&r - rows);
        std::string steps = qvtest::sippInvite(true);
        if (r.answer == RINGS)
            steps += qvtest::SIPP_RINGING + qvtest::SIPP_CANCEL_AFTER_RINGING;
        else
            steps += "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"" +
                     std::to_string(r.answer) + "\"/>\n" + qvtest::SIPP_ACK_OF_FAILURE;
        qvtest::SippPeer caller;
        ASSERT_TRUE(qvtest::callGateway(caller, gw.wanAddress, port, name, steps)) << caller.error;
        EXPECT_EQ(0, caller.process.wait(30000)) << caller.file("sipp.out");

        if (r.answer == RINGS) {
            EXPECT_GT(showPhone(1).callerIds.size(), offers) << "phone 1 rang: " << showPhone(1).text;
        } else {
            std::string answer =
                qvtest::receivedMessage(caller.file("messages.log"), "SIP/2.0 " + std::to_string(r.answer));
            ASSERT_NE("", answer) << caller.file("messages.log");
            for (HeaderCheck const& h : r.headers) {
                std::string value = qvtest::headerOf(answer, h.name);
                if (h.whole)
                    EXPECT_EQ(h.text, value) << answer;
                else
                    EXPECT_TRUE(contains(value, h.text)) << answer;
            }
        }
        if (r.answer == 302) {
            // Forwarded without ringing the port.
            qvtest::PhoneView one = showPhone(1);
            EXPECT_EQ(offers, one.callerIds.size()) << one.text;
            EXPECT_FALSE(one.ringing) << one.text;
        }

        if (r.state == OFF_HOOK) {
            ASSERT_TRUE(qvtest::hangUp(gw, 1));
        }
        if (r.state == IN_CALL) {
            ASSERT_NO_FATAL_FAILURE(hangUpAll({2, 1}));
        }
        EXPECT_TRUE(gw.waitFor([] {
            return !showPhone(1).ringing && storeValue(hookKey(0)) == "On Hook" && storeValue(":cur_call_cnt") == "0";
        })) << showPhone(1).text << storeValue(":cur_call_cnt");
    }
}

// The payload types of an m= line's format list ("audio 4000 RTP/AVP 18
// 101" gives "18 101"), and its transport.
std::string formatsOf(std::string const& media)
{
    size_t proto = media.find(" RTP/");
    size_t list = proto == std::string::npos ? proto : media.find(' ', proto + 1);
    return list == std::string::npos ? "" : media.substr(list + 1);
}

TEST_F(GatewayFeatures, CallStarCodesShapeTheOutgoingInvite)
{
    // RFC 2833 among the DTMF methods: every offer adds telephone-event.
    ASSERT_NO_FATAL_FAILURE(start({{"850", "101"}}));
    struct Seen {
        std::string user, from, privacy, callInfo, media, attributes;
    };
    struct Row {
        char const* name;
        char const* digits;
        std::function<void(Seen const&)> check;
    } const rows[] = {
        {"*67 hides the caller", "*671002#",
         [](Seen const& s) {
             EXPECT_TRUE(contains(s.from, "\"Anonymous\" <sip:anonymous@anonymous.invalid>")) << s.from;
             EXPECT_EQ("id", s.privacy);
         }},
        {"the next call shows the caller again", "1002#",
         [](Seen const& s) {
             EXPECT_TRUE(contains(s.from, "<sip:1001@")) << s.from;
             EXPECT_FALSE(contains(s.from, "nonymous")) << s.from;
             EXPECT_EQ("none", s.privacy);
             EXPECT_EQ("", s.callInfo);
         }},
        {"*02729 offers G729 only", "*027291002#",
         [](Seen const& s) {
             int event = qvtest::telephoneEventPt(" " + s.attributes);
             EXPECT_NE(-1, event) << s.attributes;
             EXPECT_EQ("18 " + std::to_string(event), formatsOf(s.media)) << s.media;
             EXPECT_TRUE(contains(s.attributes, "rtpmap:18 G729/8000")) << s.attributes;
         }},
        {"*027110 forces PCMU", "*0271101002#",
         [](Seen const& s) {
             int event = qvtest::telephoneEventPt(" " + s.attributes);
             EXPECT_EQ("0 " + std::to_string(event), formatsOf(s.media)) << s.media;
         }},
        {"*18 offers SRTP with both suites", "*181002#",
         [](Seen const& s) {
             EXPECT_TRUE(contains(s.media, " RTP/SAVP ")) << s.media;
             EXPECT_TRUE(contains(s.attributes, "crypto:1 AES_CM_128_HMAC_SHA1_80 inline:")) << s.attributes;
             EXPECT_TRUE(contains(s.attributes, "crypto:2 AES_CM_128_HMAC_SHA1_32 inline:")) << s.attributes;
         }},
        {"*74 asks for auto-answer", "*741002#",
         [this](Seen const& s) { EXPECT_EQ("<sip:" + gw.wanAddress + ">;answer-after=0", s.callInfo); }},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        std::string dir = qvtest::makeRootDir("outgoing-" + std::to_string(&r - rows));
        qvtest::LoCapture sip;
        ASSERT_TRUE(sip.start(dir, "udp port " + std::to_string(gw.serverPort))) << "tshark on lo did not start";
        size_t invites = qvtest::registrarLog(gw.serverDir(), "qv-recv INVITE").size();
        ASSERT_TRUE(qvtest::lift(gw, 1));
        ASSERT_TRUE(phoneDoes(1, {"dial", r.digits}));
        EXPECT_TRUE(gw.waitFor([&] {
            return qvtest::registrarLog(gw.serverDir(), "qv-recv INVITE").size() > invites;
        })) << "no INVITE reached the server";
        // Phone 2 rings (or answers by itself, or refuses the offer) before
        // phone 1 hangs up; its handset stays on hook throughout.
        gw.waitFor([] {
            return showPhone(2).ringing || storeValue(hookKey(1)) == "In Use" ||
                   showPhone(1).toneId == Tone::ID_REORDER;
        });
        ASSERT_NO_FATAL_FAILURE(hangUpAll({1}));
        EXPECT_TRUE(gw.waitFor([] { return !showPhone(2).ringing && storeValue(hookKey(1)) == "On Hook"; }))
            << showPhone(2).text << storeValue(hookKey(1));
        ASSERT_TRUE(sip.stop()) << "the capture did not catch up with lo";

        std::vector<std::string> sent =
            sip.fields("sip.Method==\"INVITE\" && udp.dstport==" + std::to_string(gw.serverPort) +
                           " && udp.srcport==" + std::to_string(port),
                       {"sip.r-uri.user", "sip.From", "sip.Privacy", "sip.Call-Info", "sdp.media", "sdp.media_attr"},
                       gw.serverPort);
        ASSERT_FALSE(sent.empty()) << "no INVITE from account 0 on lo";
        std::vector<std::string> f = qvtest::splitFields(sent.front());
        ASSERT_EQ(6u, f.size()) << sent.front();
        Seen seen{f[0], f[1], f[2], f[3], f[4], f[5]};
        // The code changes the call, not the number called.
        EXPECT_EQ("1002", seen.user);
        r.check(seen);
    }
}

// A far end of a direct call: answers the INVITE and the hold re-INVITE
// with 200, the REFER with `referAnswer`, and then the gateway's BYE (it
// leaves the held call whether the transfer was accepted or refused).
std::string transfereeScenario(std::string const& referAnswer)
{
    auto ok = [](bool newTag) {
        return std::string("  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]") +
               (newTag ? ";tag=[pid]SIPpTag01[call_number]" : "") +
               "\n[last_Call-ID:]\n[last_CSeq:]\n"
               "Contact: <sip:b@[local_ip]:[local_port]>\n"
               "Content-Type: application/sdp\nContent-Length: [len]\n\n"
               "v=0\no=- 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [media_ip]\nt=0 0\n"
               "m=audio [media_port] RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n"
               "a=rtpmap:101 telephone-event/8000\n]]></send>\n";
    };
    auto reply = [](std::string const& status) {
        return "  <send><![CDATA[\nSIP/2.0 " + status +
               "\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
               "Content-Length: 0\n\n]]></send>\n";
    };
    return "  <recv request=\"INVITE\"/>\n" + ok(true) + "  <recv request=\"ACK\"/>\n" +
           "  <recv request=\"INVITE\"/>\n" + ok(false) + "  <recv request=\"ACK\"/>\n" +
           "  <recv request=\"REFER\"/>\n" + reply(referAnswer) + "  <recv request=\"BYE\"/>\n" + reply("200 OK");
}

TEST_F(GatewayFeatures, BlindTransferSendsReferAndFollowsItsAnswer)
{
    ASSERT_NO_FATAL_FAILURE(start());
    struct Row {
        char const* answer;
        int tone;  // phone 1 after the REFER's answer
    } const rows[] = {
        {"202 Accepted", Tone::ID_DIAL},
        {"403 Forbidden", Tone::ID_REORDER},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.answer);
        std::string dir = qvtest::makeRootDir("transfer-" + std::to_string(&r - rows));
        qvtest::SippPeer b;
        qvtest::SippRun run = qvtest::farEnd();
        run.extra = {"-trace_msg", "-message_file", dir + "/messages.log"};
        ASSERT_TRUE(b.start(dir, "b.xml", qvtest::sippScenario("transferee", transfereeScenario(r.answer)), run))
            << b.error;

        // Phone 1 calls B straight at its address; B answers at once.
        ASSERT_TRUE(qvtest::lift(gw, 1));
        ASSERT_TRUE(phoneDoes(1, {"dial", "*47127*0*0*2*" + std::to_string(b.port) + "#"}));
        ASSERT_TRUE(gw.waitFor([] { return storeValue(hookKey(0)) == "In Use"; })) << storeValue(hookKey(0));

        // The flash holds B and gives dial tone; *87 3000 # transfers.
        ASSERT_TRUE(phoneDoes(1, {"flash"}));
        ASSERT_TRUE(gw.waitFor([] { return showPhone(1).toneId == Tone::ID_DIAL; })) << showPhone(1).text;
        ASSERT_TRUE(phoneDoes(1, {"dial", "*873000#"}));
        EXPECT_TRUE(gw.waitFor([&] { return showPhone(1).toneId == r.tone; })) << showPhone(1).text;
        EXPECT_EQ(0, b.process.wait(30000)) << b.file("sipp.out");

        std::string refer = qvtest::receivedMessage(b.file("messages.log"), "REFER ");
        ASSERT_NE("", refer) << b.file("messages.log");
        EXPECT_EQ("<sip:3000@" + proxy + ">", qvtest::headerOf(refer, "Refer-To")) << refer;
        EXPECT_EQ("<sip:1001@" + proxy + ">", qvtest::headerOf(refer, "Referred-By")) << refer;

        ASSERT_TRUE(qvtest::hangUp(gw, 1));
        EXPECT_TRUE(gw.waitFor([] { return storeValue(":cur_call_cnt") == "0"; })) << storeValue(":cur_call_cnt");
    }
}

// A check-sync NOTIFY to account 0 from 127.0.0.2; with the account's
// authentication id and password, it answers the challenge.
std::string checkSyncScenario(std::string const& password)
{
    auto notify = [](int cseq, std::string const& authorization) {
        return "  <send retrans=\"500\"><![CDATA[\n"
               "NOTIFY sip:1001@[remote_ip]:[remote_port] SIP/2.0\n"
               "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
               "From: <sip:acs@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
               "To: <sip:1001@[remote_ip]:[remote_port]>\n"
               "Call-ID: [call_id]\n"
               "CSeq: " +
               std::to_string(cseq) +
               " NOTIFY\n"
               "Contact: <sip:acs@[local_ip]:[local_port]>\n"
               "Event: check-sync\n"
               "Subscription-State: terminated\n" +
               authorization +
               "Max-Forwards: 70\n"
               "Content-Length: 0\n\n]]></send>\n";
    };
    if (password.empty())
        return notify(1, "") + "  <recv response=\"401\"/>\n";
    return notify(1, "") + "  <recv response=\"401\" auth=\"true\"/>\n" +
           notify(2, "[authentication username=1001 password=" + password + "]\n") + "  <recv response=\"200\"/>\n";
}

TEST_F(GatewayFeatures, CheckSyncRebootWaitsForTheCallToEnd)
{
    ASSERT_NO_FATAL_FAILURE(start());

    // Unauthenticated: challenged, nothing else.
    {
        qvtest::SippPeer acs;
        ASSERT_TRUE(qvtest::callGateway(acs, gw.wanAddress, port, "check-sync-plain", checkSyncScenario(""))) << acs.error;
        EXPECT_EQ(0, acs.process.wait(20000)) << acs.file("sipp.out");
        EXPECT_TRUE(gw.qv.waitForLog({"Challenging remote check-sync request"}, 20000));
    }

    // A call; the gateway still runs and recorded no reboot.
    ASSERT_NO_FATAL_FAILURE(qvtest::connect(gw, 1, "1002#", 2));
    EXPECT_FALSE(qvtest::rebootRequested());
    EXPECT_FALSE(gw.qv.logged("Accepted remote check-sync request"));

    // Authenticated during the call: accepted, and the reboot is put off.
    {
        qvtest::SippPeer acs;
        ASSERT_TRUE(qvtest::callGateway(acs, gw.wanAddress, port, "check-sync-auth", checkSyncScenario(storeValue("4120"))))
            << acs.error;
        EXPECT_EQ(0, acs.process.wait(20000)) << acs.file("sipp.out") << acs.file("messages.log");
        EXPECT_TRUE(gw.qv.waitForLog({"Accepted remote check-sync request", "reboot put off"}, 20000));
    }
    EXPECT_FALSE(qvtest::rebootRequested());
    EXPECT_EQ("In Use", storeValue(hookKey(0)));

    // The call ends: the next try (at most 30 s later) reboots.
    ASSERT_TRUE(phoneDoes(2, {"onhook"}));
    ASSERT_TRUE(phoneDoes(1, {"onhook"}));
    EXPECT_NE(-1, gw.qv.waitForEnd(60000)) << "qv_ata still runs";
    EXPECT_TRUE(qvtest::rebootRequested());
}

} // namespace
