// Incoming calls and requests in dialogs against real peers on loopback:
// kamailio as the account's registrar and record-routing proxy, sipp as the
// far end (a caller through the proxy, a stranger on 127.0.0.2 calling the
// gateway directly, a voice-mail server, a callee that asks for a longer
// session interval). SigHarness plays signalling control and records the
// events; sipp fails its run on any message it did not expect.
#include "PeerScript.h"
#include "SigHarness.h"
#include "SippPeer.h"
#include "TestRoot.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>

using namespace qvtest;

namespace {

EventPump& pump()
{
    static EventPump* instance = new EventPump();
    return *instance;
}

// One kamailio per test process: alice/secret in realm test.local; it
// relays what its registered users get (INVITE, NOTIFY, in-dialog requests).
using Kamailio = ProcessKamailio;

// A gateway account registered at kamailio as `user`.
std::unique_ptr<SigHarness> registeredAt(Kamailio& kam, std::string const& user)
{
    auto gw = std::make_unique<SigHarness>(Account{kam.address(), user, "alice", "secret", TRANSPORT_UDP});
    if (!gw->ok())
        return nullptr;
    Outcome o = gw->registerAccount(300);
    if (o.status != 200)
        return nullptr;
    return gw;
}

// A caller's INVITE to [user] at the remote address with the extra header
// lines, then: "486" (the gateway refuses; ACK), or "refer" (180 optional,
// 200, ACK along the route set, a REFER whose 202 and first NOTIFY sipp
// checks, the NOTIFY answered, BYE).
std::string callerScenario(std::string const& extra, std::string const& outcome)
{
    std::string from = "\"Caller\" <sip:5551234@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]";
    std::string to = "<sip:[user]@[remote_ip]:[remote_port]>";
    std::string s = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"caller\">\n"
                    "  <send retrans=\"500\"><![CDATA[\n"
                    "INVITE sip:[user]@[remote_ip]:[remote_port] SIP/2.0\n"
                    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                    "From: " + from + "\nTo: " + to + "\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
                    "Contact: <sip:5551234@[local_ip]:[local_port]>\nMax-Forwards: 70\n" + extra +
                    "Content-Type: application/sdp\nContent-Length: [len]\n\n" + SIPP_PCMU_SDP + "\n]]></send>\n"
                    "  <recv response=\"100\" optional=\"true\"/>\n"
                    "  <recv response=\"180\" optional=\"true\"/>\n";
    if (outcome == "486") {
        return s + "  <recv response=\"486\"/>\n"
                   "  <send><![CDATA[\nACK sip:[user]@[remote_ip]:[remote_port] SIP/2.0\n[last_Via:]\n"
                   "From: " + from + "\n[last_To:]\nCall-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\n"
                   "Content-Length: 0\n\n]]></send>\n</scenario>\n";
    }
    auto inDialog = [&](std::string const& method, int cseq, std::string const& headers) {
        return "  <send" + std::string(method == "ACK" ? "" : " retrans=\"500\"") + "><![CDATA[\n" + method +
               " [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n[routes]\n"
               "From: " + from + "\nTo: " + to + "[peer_tag_param]\nCall-ID: [call_id]\nCSeq: " +
               std::to_string(cseq) + " " + method + "\nContact: <sip:5551234@[local_ip]:[local_port]>\n"
               "Max-Forwards: 70\n" + headers + "Content-Length: 0\n\n]]></send>\n";
    };
    return s + "  <recv response=\"200\" rrs=\"true\"/>\n" + inDialog("ACK", 1, "") +
           "  <pause milliseconds=\"300\"/>\n" +
           inDialog("REFER", 2,
                    "Refer-To: <sip:200@127.0.0.5?Replaces=call77%3Bto-tag%3D1%3Bfrom-tag%3D2>\n"
                    "Referred-By: <sip:5551234@[local_ip]>\n") +
           "  <recv response=\"202\"/>\n"
           "  <recv request=\"NOTIFY\">\n    <action>\n"
           "      <ereg regexp=\"SIP/2.0 100 Trying\" search_in=\"body\" check_it=\"true\" assign_to=\"frag\"/>\n"
           "      <ereg regexp=\"refer\" search_in=\"hdr\" header=\"Event:\" check_it=\"true\" assign_to=\"ev\"/>\n"
           "    </action>\n  </recv>\n" +
           "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
           "[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n" +
           "  <pause milliseconds=\"300\"/>\n" + inDialog("BYE", 3, "Subject: [$frag] [$ev]\n") +
           "  <recv response=\"200\" crlf=\"true\"/>\n</scenario>\n";
}

// A call from sipp through kamailio with an identity the proxy asserts and
// an Alert-Info without URI: SIG_REMOTE_CONNECT shows the asserted name and
// number, the Alert-Info as stored, its info, and the user parts of the
// Request-URI and From. Answered, the call gets a REFER along the route
// set: 202, our NOTIFY "SIP/2.0 100 Trying", SIG_REFER with the bare
// contact and the decoded Replaces; then the caller's BYE.
TEST(KamailioIncoming, CallThroughTheProxyAndItsRefer)
{
    pump();
    Kamailio& kam = Kamailio::get();
    ASSERT_TRUE(kam.ok()) << kam.error();
    auto gw = registeredAt(kam, "kin");
    ASSERT_NE(nullptr, gw) << "no registration at kamailio, see " << kam.directory();

    qvtest::SippPeer caller;
    qvtest::SippPeer::Run run;
    run.extra = {"-key", "user", "kin", kam.address()};
    size_t from = pump().mark();
    ASSERT_TRUE(caller.start(qvtest::makeRootDir("sipp_caller"), "caller.xml",
                             callerScenario("P-Asserted-Identity: \"Alice\" <sip:4930123@127.0.0.1>\n"
                                            "Alert-Info: info=ring2\n",
                                            "refer"),
                             run))
        << caller.error << caller.file("sipp.out");
    SeenEvent connect;
    ASSERT_TRUE(pump().waitFor(Event::SIG_REMOTE_CONNECT, gw->netPort(), from, 10000, &connect));
    EXPECT_EQ("Alice", connect.name);
    EXPECT_EQ("4930123", connect.number);
    EXPECT_EQ("<http://127.0.0.1>", connect.alertInfoUri);
    EXPECT_EQ("ring2", connect.alertInfoParam);
    EXPECT_EQ("kin", connect.reqUriUser);
    EXPECT_EQ("5551234", connect.fromUser);

    ASSERT_TRUE(gw->takeCall(connect.transactionId, 0, 0));
    gw->ring(connect.transactionId);
    EXPECT_TRUE(gw->acceptCall(0, 0, "v=0\r\no=gw 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                     "m=audio 50000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"));
    SeenEvent refer;
    ASSERT_TRUE(pump().waitFor(Event::SIG_REFER, -1, from, 10000, &refer));
    EXPECT_EQ("<sip:200@127.0.0.5>", refer.contact);
    EXPECT_EQ("call77;to-tag=1;from-tag=2", refer.replaces);
    EXPECT_EQ(0, refer.port);
    EXPECT_TRUE(pump().waitFor(Event::SIG_REMOTE_DISCONNECT, -1, from, 10000));
    EXPECT_EQ(0, caller.process.wait(15000)) << caller.file("sipp.out");
}

// The same INVITE straight from a stranger on 127.0.0.2 asserts nothing: the
// caller is its From. Privacy: id hides the caller whoever sends it.
TEST(KamailioIncoming, IdentityOfStrangersAndPrivacy)
{
    pump();
    Kamailio& kam = Kamailio::get();
    ASSERT_TRUE(kam.ok()) << kam.error();
    auto gw = registeredAt(kam, "kid");
    ASSERT_NE(nullptr, gw);
    std::string pai = "P-Asserted-Identity: \"Alice\" <sip:4930123@127.0.0.1>\n";
    struct Row {
        char const* name;
        bool stranger;
        std::string extra;
        char const* callerName;
        char const* number;
    } rows[] = {
        {"stranger on 127.0.0.2", true, pai, "Caller", "5551234"},
        {"Privacy: id through the proxy", false, "Privacy: id\n" + pai, "Anonymous", "anonymous"},
        {"Privacy: id from the stranger", true, "Privacy: id\n", "Anonymous", "anonymous"},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        qvtest::SippPeer caller;
        qvtest::SippPeer::Run run;
        std::string target = r.stranger ? "127.0.0.1:" + std::to_string(gw->netPort()) : kam.address();
        run.extra = {"-key", "user", "kid", target};
        if (r.stranger)
            run.address = "127.0.0.2";
        size_t from = pump().mark();
        ASSERT_TRUE(caller.start(qvtest::makeRootDir("sipp_stranger"), "caller.xml", callerScenario(r.extra, "486"), run))
            << caller.error;
        SeenEvent connect;
        ASSERT_TRUE(pump().waitFor(Event::SIG_REMOTE_CONNECT, gw->netPort(), from, 10000, &connect));
        EXPECT_EQ(r.callerName, connect.name);
        EXPECT_EQ(r.number, connect.number);
        gw->reject(connect.transactionId, 486);
        EXPECT_EQ(0, caller.process.wait(15000)) << caller.file("sipp.out");
    }
}

// A message summary outside dialogs, relayed by kamailio, posts SIG_MWI;
// the same NOTIFY from a stranger on 127.0.0.2 gets 200 and posts nothing.
TEST(KamailioIncoming, UnsolicitedSummaryCountsOnlyFromTheProxy)
{
    pump();
    Kamailio& kam = Kamailio::get();
    ASSERT_TRUE(kam.ok()) << kam.error();
    auto gw = registeredAt(kam, "kmwi");
    ASSERT_NE(nullptr, gw);
    std::string scenario =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"summary\">\n"
        "  <send retrans=\"500\"><![CDATA[\n"
        "NOTIFY sip:kmwi@[remote_ip]:[remote_port] SIP/2.0\n"
        "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "From: <sip:vm@[local_ip]:[local_port]>;tag=[pid]vm[call_number]\n"
        "To: <sip:kmwi@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 NOTIFY\n"
        "Contact: <sip:vm@[local_ip]:[local_port]>\nMax-Forwards: 70\nEvent: message-summary\n"
        "Subscription-State: active\nContent-Type: application/simple-message-summary\n"
        "Content-Length: [len]\n\nMessages-Waiting: yes\nVoice-Message: 3/7 (0/0)\n]]></send>\n"
        "  <recv response=\"200\"/>\n</scenario>\n";
    for (bool stranger : {false, true}) {
        SCOPED_TRACE(stranger ? "stranger" : "through the proxy");
        qvtest::SippPeer vm;
        qvtest::SippPeer::Run run;
        run.extra = {stranger ? "127.0.0.1:" + std::to_string(gw->netPort()) : kam.address()};
        if (stranger)
            run.address = "127.0.0.2";
        size_t from = pump().mark();
        ASSERT_TRUE(vm.start(qvtest::makeRootDir("sipp_summary"), "summary.xml", scenario, run)) << vm.error;
        EXPECT_EQ(0, vm.process.wait(15000)) << vm.file("sipp.out");
        pump().sync();
        std::vector<SeenEvent> mwi = pump().find(Event::SIG_MWI, gw->netPort(), from);
        ASSERT_EQ(stranger ? 0u : 1u, mwi.size());
        if (!stranger) {
            EXPECT_EQ(3, mwi[0].newVM);
            EXPECT_EQ(7, mwi[0].oldVM);
        }
    }
}

// Our message-summary subscription at a sipp voice-mail server: 200, then
// NOTIFY active 2/5 (SIG_MWI with the stack's local port, 2, 5; 200); a
// second one 5 s later is taken (200, not 500); pending 200 and nothing;
// one without Subscription-State 400; terminated 200, the dialog ends and
// goes about 3 s later. sipp fails on any other answer.
TEST(SippVoiceMail, SubscriptionAndItsNotifies)
{
    pump();
    std::string saved = "    <action>\n"
                        "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"gwfrom\"/>\n"
                        "      <ereg regexp=\"sip:[^>;]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"gwuri\"/>\n"
                        "    </action>\n";
    auto notify = [](int cseq, std::string const& state, bool summary) {
        std::string body = summary ? "Messages-Waiting: yes\nVoice-Message: 2/5 (0/0)\n" : "";
        return "  <send retrans=\"500\"><![CDATA[\nNOTIFY [$gwuri] SIP/2.0\n"
               "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
               "From: <sip:vm@[local_ip]:[local_port]>;tag=[pid]vm[call_number]\nTo: [$gwfrom]\n"
               "Call-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " NOTIFY\n"
               "Contact: <sip:vm@[local_ip]:[local_port]>\nMax-Forwards: 70\nEvent: message-summary\n" + state +
               "Content-Type: application/simple-message-summary\nContent-Length: [len]\n\n" + body + "]]></send>\n";
    };
    std::string scenario =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"voice mail\">\n"
        "  <recv request=\"SUBSCRIBE\">\n" + saved + "  </recv>\n" +
        "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]vm[call_number]\n"
        "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:vm@[local_ip]:[local_port]>\nExpires: 3600\n"
        "Content-Length: 0\n\n]]></send>\n"
        "  <pause milliseconds=\"300\"/>\n" +
        notify(1, "Subscription-State: active;expires=3600\n", true) + "  <recv response=\"200\"/>\n" +
        "  <pause milliseconds=\"5000\"/>\n" + notify(2, "Subscription-State: active;expires=3595\n", true) +
        "  <recv response=\"200\"/>\n" + notify(3, "Subscription-State: pending\n", true) +
        "  <recv response=\"200\"/>\n" + notify(4, "", true) + "  <recv response=\"400\"/>\n" +
        notify(5, "Subscription-State: terminated;reason=timeout\n", false) + "  <recv response=\"200\"/>\n" +
        "</scenario>\n";
    qvtest::SippPeer vm;
    ASSERT_TRUE(vm.start(qvtest::makeRootDir("sipp_vm"), "vm.xml", scenario)) << vm.error;
    SigHarness gw(Account{"127.0.0.1:" + std::to_string(vm.port), "gw", "", "", TRANSPORT_UDP});
    ASSERT_TRUE(gw.ok());
    size_t from = pump().mark();
    Outcome subscribed = gw.subscribeMWI(3600);
    ASSERT_EQ(200, subscribed.status) << subscribed.lastResponse;
    std::string callId = headerValue(subscribed.firstRequest, "Call-ID");
    EXPECT_EQ(0, vm.process.wait(20000)) << vm.file("sipp.out");
    pump().sync();
    std::vector<SeenEvent> mwi = pump().find(Event::SIG_MWI, gw.netPort(), from);
    ASSERT_EQ(2u, mwi.size());
    for (SeenEvent const& e : mwi) {
        EXPECT_EQ(2, e.newVM);
        EXPECT_EQ(5, e.oldVM);
    }
    SIPStack* stack = gw.get();
    stack->lock();
    SIPDialog* dialog = stack->findSubscribeDialogByCallId(callId.c_str());
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ(SIPDialog::STATE_TERMINATED, dialog->getState());
    SIPTransaction* subscribe = dialog->findLastTransaction(SIPStack::METHOD_SUBSCRIBE, true);
    dialog->lock();
    stack->unlock();
    // Our SUBSCRIBE's transaction ends on real time (T4); the dialog goes
    // about 3 s after.
    for (int i = 0; i < 800 && subscribe != nullptr && subscribe->getState() != SIPTransaction::STATE_TERMINATED; ++i)
        usleep(10000);
    dialog->unlock();
    // Wall-clock seconds from then until the dialog is gone: the shifts plus
    // the real time that passed meanwhile (much of it under load).
    auto ended = std::chrono::steady_clock::now();
    double seconds = -1;
    for (int shifted = 0; shifted < 40 && seconds < 0; ++shifted) {
        stack->wakeup();
        usleep(30000);
        if (stack->findSubscribeDialogByCallId(callId.c_str()) == nullptr)
            seconds = shifted + std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
        else
            qv_clock_shift_wall(1);
    }
    qv_clock_reset();
    // About 3 s from the end of the transaction, which the loop above sees
    // late under load: not at once, and not long after.
    EXPECT_GE(seconds, 1.0);
    EXPECT_LE(seconds, 8.0);
}

// Our refresh re-INVITE answered 422 with a higher Min-SE goes once more
// with the raised Session-Expires and Min-SE on the same route set (sipp
// checks both and the Routes); the next refresh's 422 without Min-SE comes
// back to the waiter.
TEST(SippSessionTimer, RefreshRetriedWithTheRaisedInterval)
{
    pump();
    auto reply = [](std::string const& status, std::string const& headers) {
        return "  <send><![CDATA[\nSIP/2.0 " + status + "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]bob[call_number]\n"
               "[last_Call-ID:]\n[last_CSeq:]\n" + headers + "Content-Length: 0\n\n]]></send>\n";
    };
    std::string routes = "Record-Route: <sip:pb@[local_ip]:[local_port];lr>, <sip:pa@[local_ip]:[local_port];lr>\n";
    std::string contact = "Contact: <sip:bob@[local_ip]:[local_port]>\n";
    std::string checked =
        "    <action>\n"
        "      <ereg regexp=\"Route: &lt;sip:pa@[^&gt;]*&gt;[[:space:]]+Route: &lt;sip:pb@\" search_in=\"msg\" "
        "check_it=\"true\" assign_to=\"r1\"/>\n"
        "      <ereg regexp=\"^[[:space:]]*1800\" search_in=\"hdr\" header=\"Session-Expires:\" check_it=\"true\" "
        "assign_to=\"se\"/>\n"
        "      <ereg regexp=\"^[[:space:]]*1800\" search_in=\"hdr\" header=\"Min-SE:\" check_it=\"true\" "
        "assign_to=\"mse\"/>\n"
        "    </action>\n";
    std::string scenario =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"callee with a minimum interval\">\n"
        "  <recv request=\"INVITE\"/>\n" +
        reply("200 OK", routes + contact + "Session-Expires: 90;refresher=uac\nRequire: timer\n") +
        "  <recv request=\"ACK\"/>\n"
        "  <recv request=\"INVITE\">\n    <action>\n"
        "      <ereg regexp=\"^[[:space:]]*90\" search_in=\"hdr\" header=\"Session-Expires:\" check_it=\"true\" "
        "assign_to=\"first\"/>\n    </action>\n  </recv>\n" +
        reply("422 Session Interval Too Small", "Min-SE: 1800\n") + "  <recv request=\"ACK\"/>\n" +
        "  <recv request=\"INVITE\">\n" + checked + "  </recv>\n" +
        reply("200 OK", routes + contact + "Session-Expires: 1800;refresher=uac\nRequire: timer\n") +
        "  <recv request=\"ACK\"/>\n  <recv request=\"INVITE\"/>\n" +
        reply("422 Session Interval Too Small", "") + "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" +
        reply("200 OK", "Subject: [$first] [$r1] [$se] [$mse]\n") + "</scenario>\n";
    qvtest::SippPeer bob;
    ASSERT_TRUE(bob.start(qvtest::makeRootDir("sipp_bob"), "bob.xml", scenario)) << bob.error << bob.file("sipp.out");
    SigHarness gw(Account{"127.0.0.1:" + std::to_string(bob.port), "gw", "", "", TRANSPORT_UDP});
    ASSERT_TRUE(gw.ok());
    Outcome call = gw.invite("<sip:bob@127.0.0.1:" + std::to_string(bob.port) + ">", 1, 0);
    ASSERT_EQ(200, call.status) << call.lastResponse;

    auto refresh = [](SIPDialog* d) { return d->createInviteRequest(); };
    Outcome first = gw.sendInCall(1, 0, refresh);
    EXPECT_EQ(200, first.status) << first.lastResponse;
    EXPECT_EQ("90;refresher=uac", headerValue(first.firstRequest, "Session-Expires"));
    EXPECT_EQ("1800", headerValue(first.lastRequest, "Session-Expires").substr(0, 4));
    EXPECT_EQ("1800", headerValue(first.lastRequest, "Min-SE"));
    EXPECT_EQ(headerValue(first.firstRequest, "Route"), headerValue(first.lastRequest, "Route"));

    Outcome second = gw.sendInCall(1, 0, refresh);
    EXPECT_EQ(422, second.status) << second.lastResponse;
    EXPECT_EQ(second.firstRequest.substr(0, second.firstRequest.find("\r\n")),
              second.lastRequest.substr(0, second.lastRequest.find("\r\n")));
    EXPECT_EQ(headerValue(second.firstRequest, "CSeq"), headerValue(second.lastRequest, "CSeq")) << "sent again";

    Outcome bye = gw.sendInCall(1, 0, [](SIPDialog* d) { return d->createByeRequest(); });
    EXPECT_EQ(200, bye.status);
    EXPECT_EQ(0, bob.process.wait(10000)) << bob.file("sipp.out");
}

} // namespace
