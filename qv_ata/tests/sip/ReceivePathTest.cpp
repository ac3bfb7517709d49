// The receive path of a running stack, driven by raw sockets of the test on
// 127.0.0.1 over UDP and TCP: stream framing (split, doubled and long
// messages, keep-alive line breaks, bad Content-Length), the acceptance
// rules and out-of-dialog answers, the unsolicited message-waiting NOTIFY,
// and the remote reboot NOTIFY with its digest check, down to the reboot
// stand-in; libosip2's own parse-error lines in the log, rate-limited.
#include "ATACallControl.h"
#include "ChipSim.h"
#include "ConfigManager.h"
#include "Event.h"
#include "EventManager.h"
#include "EventRecorder.h"
#include "LoopbackSocket.h"
#include "MD5Auth.h"
#include "OsipTrace.h"
#include "RawSipPeer.h"
#include "SIPServerTransaction.h"
#include "SigEvents.h"
#include "StackTestUtil.h"
#include "TCPMessageChannel.h"
#include "TestRoot.h"
#include "TimerQueue.h"
#include "Vinetic.h"
#include "dbgstream.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

using namespace qvtest;

namespace {

// Records the events of the bus (dispatched by the test thread).
class Recorder : public EventRecorder {
public:
    Recorder() : EventRecorder("ReceiveTest", DISPATCH_HERE) {}
};

using Peer = RawSipPeer;

// A log line written since the offset contains the text.
bool logged(size_t logAt, std::string const& text)
{
    for (std::string const& line : qvtest::logLinesSince(logAt)) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

bool eventuallyLogged(size_t logAt, std::string const& text)
{
    for (int i = 0; i < 300; ++i) {
        if (logged(logAt, text))
            return true;
        usleep(10000);
    }
    return false;
}

struct RequestText {
    RequestText(std::string m, std::string e = "", std::string b = "", std::string uri = "sip:gw@127.0.0.1",
                std::string cm = "", std::string tag = "", std::string v = "SIP/2.0", std::string number = "")
        : method(std::move(m)), extra(std::move(e)), body(std::move(b)), requestUri(std::move(uri)),
          cseqMethod(std::move(cm)), toTag(std::move(tag)), version(std::move(v)), cseqNumber(std::move(number))
    {
    }
    std::string method;
    std::string extra;  // header lines, each ending in CR LF
    std::string body;
    std::string requestUri;
    std::string cseqMethod;  // the method when empty
    std::string toTag;
    std::string version;     // of the request line
    std::string cseqNumber;  // the request's own number when empty
    std::string contentLength;  // the body's length when empty
};

// A request of the peer toward the stack; every call makes a new branch,
// Call-ID and CSeq unless `same` repeats the numbers of an earlier call.
int lastRequest = 0;

std::string request(Peer const& peer, RequestText const& r, int same = 0)
{
    static int counter = 0;
    int n = same != 0 ? same : ++counter;
    lastRequest = n;
    std::string id = std::to_string(getpid()) + "-" + std::to_string(n);
    std::string cseq = r.cseqMethod.empty() ? r.method : r.cseqMethod;
    return r.method + " " + r.requestUri + " " + r.version + "\r\n" + "Via: SIP/2.0/" + peer.name() + " 127.0.0.1:" +
           std::to_string(peer.port) + ";branch=z9hG4bK-rp" + id + ";rport\r\n" + "Max-Forwards: 70\r\n" +
           "From: <sip:peer@127.0.0.1>;tag=p" + id + "\r\n" + "To: <sip:gw@127.0.0.1>" +
           (r.toTag.empty() ? "" : ";tag=" + r.toTag) + "\r\n" + "Call-ID: rp-" + id + "@127.0.0.1\r\n" +
           "CSeq: " + (r.cseqNumber.empty() ? std::to_string(n) : r.cseqNumber) + " " + cseq + "\r\n" + "Contact: <sip:peer@127.0.0.1:" +
           std::to_string(peer.port) + ">\r\n" + r.extra + "Content-Length: " +
           (r.contentLength.empty() ? std::to_string(r.body.size()) : r.contentLength) + "\r\n\r\n" + r.body;
}

class ReceivePath : public ::testing::TestWithParam<TRANSPORT> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stack.ok);
        dbg.setLogLevel(DEBUG);
        peer.reset(new Peer(GetParam(), stack->getLocalPort()));
        if (GetParam() == TRANSPORT_TCP) {
            ASSERT_TRUE(peer->connected);
        }
    }

    RunningStack stack{GetParam()};
    std::unique_ptr<Peer> peer;
};

INSTANTIATE_TEST_SUITE_P(Transports, ReceivePath, ::testing::Values(TRANSPORT_UDP, TRANSPORT_TCP),
                         [](testing::TestParamInfo<TRANSPORT> const& i) {
                             return std::string(i.param == TRANSPORT_TCP ? "TCP" : "UDP");
                         });

// Nothing came back for the requests sent before: an INFO sent now (481
// outside dialogs) is the first request answered, since the stack handles
// a peer's requests in order. Its answer goes to `answer`.
void expectNothingBefore(Peer& peer, std::string* answer = nullptr)
{
    std::string text;
    peer.send(request(peer, {"INFO"}));
    int probe = lastRequest;
    EXPECT_EQ(481, peer.finalResponse(3000, &text)) << text;
    EXPECT_EQ(std::to_string(probe) + " INFO", rawHeader(text, "CSeq")) << "answered before the probe: " << text;
    if (answer != nullptr)
        *answer = text;
}

// The account of FXS port 0 has the server host and port, or none.
void accountServer(std::string const& server)
{
    if (server.empty())
        nvram_unset("47");
    else
        nvram_set("47", server.c_str());
    ConfigManager::getInstance()->load();
    dbg.setLogLevel(DEBUG);
}

TEST_P(ReceivePath, AnswersOfTheAcceptanceRulesAndOutsideDialogs)
{
    struct Case {
        char const* name;
        bool validate;
        RequestText req;
        int code;                 // final answer; 0: none
        char const* processedAs;  // handed to the out-of-dialog handling
        char const* unsupported;  // expected Unsupported header
        bool proxiesOnly = false; // the allowed-proxies setting on
        bool fromProxy = false;   // the peer is the account's server
        bool natWarning = false;  // NAT detection left its Warning in the stack
    };
    Case cases[] = {
        {"unsupported Require", false, {"OPTIONS", "Require: timer, 100rel\r\n"}, 420, nullptr, "timer, 100rel"},
        {"supported Require", false, {"OPTIONS", "Require: timer, path,replaces\r\n"}, 200, "OPTIONS", nullptr},
        {"Require checked with validation on", true, {"MESSAGE", "Require: foo\r\n"}, 420, nullptr, "foo"},
        {"scheme in capitals", true, {"OPTIONS", "", "", "SIP:gw@127.0.0.1"}, 400, nullptr, nullptr},
        {"other scheme", true, {"OPTIONS", "", "", "mailto:gw@127.0.0.1"}, 400, nullptr, nullptr},
        {"scheme not checked without validation", false, {"OPTIONS", "", "", "SIP:gw@127.0.0.1"}, 200, "OPTIONS",
         nullptr},
        {"tel scheme", true, {"OPTIONS", "", "", "tel:5551234"}, 200, "OPTIONS", nullptr},
        {"wildcard Accept", true, {"OPTIONS", "Accept: */*\r\n"}, 406, nullptr, nullptr},
        {"first Accept allowed", true, {"OPTIONS", "Accept: application/sdp, text/plain\r\n"}, 200, "OPTIONS",
         nullptr},
        {"unknown method", true, {"FOO"}, 405, nullptr, nullptr},
        {"unknown method without validation", false, {"FOO"}, 0, nullptr, nullptr},
        {"Content-Type not accepted", true, {"MESSAGE", "Content-Type: text/plain\r\n", "hello"}, 415, nullptr,
         nullptr},
        {"Expires beyond 32 bits", true, {"SUBSCRIBE", "Expires: 4294967296\r\n"}, 400, nullptr, nullptr},
        {"CSeq method differs", true, {"OPTIONS", "", "", "sip:gw@127.0.0.1", "INVITE"}, 400, nullptr, nullptr},
        {"CSeq method differs without validation", false, {"OPTIONS", "", "", "sip:gw@127.0.0.1", "INVITE"}, 400,
         nullptr, nullptr},
        {"CSeq method differs only in case", false, {"OPTIONS", "", "", "sip:gw@127.0.0.1", "options"}, 400, nullptr,
         nullptr},
        {"CSeq number 2^31", false, {"OPTIONS", "", "", "sip:gw@127.0.0.1", "", "", "SIP/2.0", "2147483648"}, 400,
         nullptr, nullptr},
        {"CSeq number 2^31 with validation on", true,
         {"OPTIONS", "", "", "sip:gw@127.0.0.1", "", "", "SIP/2.0", "2147483648"}, 400, nullptr, nullptr},
        {"CSeq number 2^32 + 1 (no wrap-around)", false,
         {"OPTIONS", "", "", "sip:gw@127.0.0.1", "", "", "SIP/2.0", "4294967297"}, 400, nullptr, nullptr},
        {"CSeq number 2^31 - 1", false, {"OPTIONS", "", "", "sip:gw@127.0.0.1", "", "", "SIP/2.0", "2147483647"},
         200, "OPTIONS", nullptr},
        {"another SIP version", false, {"OPTIONS", "", "", "sip:gw@127.0.0.1", "", "", "SIP/3.0"}, 505, nullptr,
         nullptr},
        {"another SIP version with validation on", true,
         {"MESSAGE", "", "", "sip:gw@127.0.0.1", "", "", "SIP/3.0"}, 505, nullptr, nullptr},
        {"SIP version in small letters", false, {"OPTIONS", "", "", "sip:gw@127.0.0.1", "", "", "sip/2.0"}, 200,
         "OPTIONS", nullptr},
        {"INVITE with To tag", false, {"INVITE", "Timestamp: 54\r\n", "", "sip:gw@127.0.0.1", "", "x1"}, 481,
         nullptr, nullptr},
        {"INVITE without To tag", false, {"INVITE"}, 0, "INVITE", nullptr},
        {"INFO outside dialogs", false, {"INFO"}, 481, nullptr, nullptr},
        {"BYE outside dialogs", true, {"BYE"}, 481, nullptr, nullptr},
        {"UPDATE outside dialogs", false, {"UPDATE"}, 481, nullptr, nullptr},
        {"PRACK outside dialogs", true, {"PRACK"}, 0, nullptr, nullptr},
        {"CANCEL of no INVITE", false, {"CANCEL"}, 481, "CANCEL", nullptr},
        {"REGISTER", false, {"REGISTER"}, 405, "REGISTER", nullptr},
        {"MESSAGE", false, {"MESSAGE"}, 488, "MESSAGE", nullptr},
        {"SUBSCRIBE", false, {"SUBSCRIBE", "Event: presence\r\n"}, 501, "SUBSCRIBE", nullptr},
        {"REFER", false, {"REFER", "Refer-To: <sip:200@127.0.0.1>\r\n"}, 488, "REFER", nullptr},
        {"NOTIFY of another event", false, {"NOTIFY", "Event: presence\r\n"}, 200, nullptr, nullptr},
        {"allowed proxies only, from another host", false, {"OPTIONS"}, 0, nullptr, nullptr, true, false},
        {"allowed proxies only, from the account's server", false, {"OPTIONS"}, 200, "OPTIONS", nullptr, true, true},
        {"NAT type detected, answer of a transaction to the account's server", false, {"INFO"}, 481, nullptr,
         nullptr, false, true, true},
        {"NAT type detected, answer of a transaction to another sender", false, {"INFO"}, 481, nullptr, nullptr,
         false, false, true},
        {"NAT type detected, stateless answer", true, {"OPTIONS", "", "", "SIP:gw@127.0.0.1"}, 400, nullptr, nullptr,
         false, true, true},
    };
    // Every response sent through a transaction to the account's server
    // carries it, one to any other sender does not (nobody else learns the
    // public address and NAT type); a stateless answer does not.
    std::string natWarning = "399 127.0.0.1 \"Detected NAT type is Full Cone\"";
    std::string rejected = "SIPStack::parseMessage, Rejected message from 127.0.0.1:127.0.0.1:" +
                           std::to_string(peer->port) + " (not our SIP proxy)!!";
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        stack->setValidateMessage(c.validate);
        if (c.fromProxy)
            accountServer("127.0.0.1:" + std::to_string(peer->port));
        stack->setAllowSipFromProxyOnly(c.proxiesOnly);
        stack->setSTUNMessage(c.natWarning ? natWarning.c_str() : "");
        peer->provisional.clear();
        size_t logAt = qvtest::logSize();
        peer->send(request(*peer, c.req));
        int sent = lastRequest;
        // The number the hand-over line shows.
        int cseq = c.req.cseqNumber.empty() ? sent : atoi(c.req.cseqNumber.c_str());
        std::string answer;
        if (c.code != 0) {
            EXPECT_EQ(c.code, peer->finalResponse(3000, &answer)) << answer;
        } else {
            if (c.proxiesOnly && !c.fromProxy) {
                // Dropped with its log line; the probe must get through.
                EXPECT_TRUE(eventuallyLogged(logAt, rejected));
                stack->setAllowSipFromProxyOnly(false);
            }
            if (c.req.method == "INVITE") {
                // Its 100 first: an INVITE's answers and the probe's leave
                // from different libosip2 machines, in no fixed order.
                std::string trying;
                ASSERT_TRUE(peer->next(trying, 3000));
                peer->provisional.push_back(trying);
            }
            expectNothingBefore(*peer, &answer);
        }
        EXPECT_EQ(c.proxiesOnly && !c.fromProxy, logged(logAt, rejected));
        stack->setAllowSipFromProxyOnly(false);
        if (c.fromProxy)
            accountServer("");
        if (c.unsupported != nullptr) {
            EXPECT_EQ(c.unsupported, rawHeader(answer, "Unsupported"));
        }
        if (c.natWarning) {
            // The stateless one is the row with validation on.
            EXPECT_EQ(c.validate || !c.fromProxy ? "" : natWarning, rawHeader(answer, "Warning")) << answer;
            stack->setSTUNMessage("");
        }
        std::string handed = handOverLine(stack.get(), c.req.method, cseq, "the out-of-dialog handling");
        if (c.processedAs != nullptr) {
            EXPECT_TRUE(handedOver(logAt, handed));
        } else {
            EXPECT_EQ(0, handOvers(logAt, handed));
        }
        if (c.req.method == "INVITE" && c.code >= 300) {
            // The ACK of the final answer ends its retransmissions.
            std::string to = rawHeader(answer, "To");
            size_t tag = to.find(";tag=");
            ASSERT_NE(std::string::npos, tag);
            peer->send(request(*peer, RequestText("ACK", "", "", c.req.requestUri, "", to.substr(tag + 5)), sent));
        }
        if (c.req.method == "INVITE") {
            // Every new INVITE outside dialogs is answered 100 first,
            // with the Timestamp copied.
            ASSERT_EQ(1u, peer->provisional.size());
            EXPECT_EQ(100, Peer::statusOf(peer->provisional[0]));
            if (c.req.extra.find("Timestamp") != std::string::npos) {
                EXPECT_EQ("54", rawHeader(peer->provisional[0], "Timestamp"));
            }
        }
        EXPECT_TRUE(peer->open());
    }
}

// libosip2 hands every request its server transaction takes to the stack's
// request callback, which logs it with the stack's number.
TEST_P(ReceivePath, ReceivedRequestsAreLogged)
{
    dbg.setLogLevel(INFO);
    std::string line = "Received SIP request OPTIONS (" + std::to_string(stack->getStackNumber()) + ")";
    size_t logAt = qvtest::logSize();
    peer->send(request(*peer, {"OPTIONS"}));
    EXPECT_EQ(200, peer->finalResponse(3000));
    EXPECT_TRUE(eventuallyLogged(logAt, line));
    int n = 0;
    for (std::string const& l : qvtest::logLinesSince(logAt))
        n += l.find(line) != std::string::npos;
    EXPECT_EQ(1, n);
    dbg.setLogLevel(DEBUG);
}

// A message summary outside dialogs counts only when it comes from one of
// the account's servers; anyone else's is answered 200 and forgotten.
TEST_P(ReceivePath, UnsolicitedMessageSummaryPostsMwi)
{
    Recorder events;
    RequestText req{"NOTIFY",
                     "Event: message-summary\r\nContent-Type: application/simple-message-summary\r\n",
                     "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/0)\r\n"};
    stack->setProxyUrl("127.0.0.1:9");
    peer->send(request(*peer, req));
    EXPECT_EQ(200, peer->finalResponse(3000));
    expectNothingBefore(*peer);
    events.dispatchQueued();
    EXPECT_EQ(0u, events.count(Event::SIG_MWI));

    stack->setProxyUrl(("127.0.0.1:" + std::to_string(peer->port)).c_str());
    peer->send(request(*peer, req));
    EXPECT_EQ(200, peer->finalResponse(3000));
    events.drain(2000, true);
    ASSERT_EQ(1u, events.count(Event::SIG_MWI));
    EXPECT_EQ(stack->getLocalPort(), events.first(Event::SIG_MWI).netPort);
    EXPECT_EQ(2, events.first(Event::SIG_MWI).newVM);
    EXPECT_EQ(8, events.first(Event::SIG_MWI).oldVM);
}

// The Authorization of a NOTIFY to the stack's challenge.
std::string authorization(std::string const& challenge, char const* user, char const* password,
                          std::string const& uri)
{
    std::string text = rawHeader(challenge, "WWW-Authenticate");
    auto param = [&](std::string const& name) {
        size_t at = text.find(name + "=\"");
        if (at == std::string::npos)
            return std::string();
        at += name.size() + 2;
        return text.substr(at, text.find('"', at) - at);
    };
    std::string realm = param("realm");
    std::string nonce = param("nonce");
    char cnonce[] = "0a4f113b";
    MD5Auth auth(user, password);
    char ha1[33], response[33];
    char hEntity[33] = "";
    auth.digestCalcHA1("MD5", realm.c_str(), nonce.c_str(), cnonce, ha1);
    auth.digestCalcResponse(ha1, nonce.c_str(), "00000001", cnonce, "auth", "NOTIFY", uri.c_str(), hEntity,
                            response);
    return "Authorization: Digest username=\"" + std::string(user) + "\", realm=\"" + realm + "\", nonce=\"" +
           nonce + "\", uri=\"" + uri + "\", response=\"" + response +
           "\", algorithm=MD5, cnonce=\"" + cnonce + "\", qop=auth, nc=00000001\r\n";
}

TEST_P(ReceivePath, RemoteRebootNeedsFreshCredentials)
{
    Recorder events;
    stack->setProxyUrl("127.0.0.1");
    stack->setAuthId("1001");
    stack->setPassword("s3cret");
    RequestText resync{"NOTIFY", "Event: resync\r\n"};

    // No credentials: a challenge, no reboot.
    peer->send(request(*peer, resync));
    std::string challenge;
    ASSERT_EQ(401, peer->finalResponse(3000, &challenge));
    EXPECT_NE("", rawHeader(challenge, "WWW-Authenticate"));
    // Once the probe is answered the NOTIFY's handling is over.
    expectNothingBefore(*peer);
    events.dispatchQueued();
    EXPECT_EQ(0, events.count(Event::SYS_REBOOT));

    // Wrong password: refused.
    RequestText wrong = resync;
    wrong.extra += authorization(challenge, "1001", "guess", resync.requestUri);
    peer->send(request(*peer, wrong));
    ASSERT_EQ(401, peer->finalResponse(3000, &challenge));

    // The account's credentials: 200 and one reboot event.
    RequestText good = resync;
    good.extra += authorization(challenge, "1001", "s3cret", resync.requestUri);
    std::string accepted = request(*peer, good);
    peer->send(accepted);
    EXPECT_EQ(200, peer->finalResponse(3000));
    events.drain(2000, true);
    EXPECT_EQ(1, events.count(Event::SYS_REBOOT));

    if (GetParam() == TRANSPORT_UDP) {
        // The retransmission is answered by its transaction, nothing more.
        peer->send(accepted);
        EXPECT_EQ(200, peer->finalResponse(3000));
    }
    // A new request (new branch and CSeq) replaying the Authorization.
    peer->send(request(*peer, good));
    EXPECT_EQ(401, peer->finalResponse(3000));
    expectNothingBefore(*peer);
    events.dispatchQueued();
    EXPECT_EQ(1, events.count(Event::SYS_REBOOT));
}

TEST_P(ReceivePath, RemoteRebootRefusedWithoutPassword)
{
    Recorder events;
    stack->setProxyUrl("127.0.0.1");
    stack->setAuthId("1001");
    stack->setPassword("");
    RequestText reboot{"NOTIFY", "Event: check-sync;reboot=true\r\n"};
    peer->send(request(*peer, reboot));
    std::string challenge;
    ASSERT_EQ(401, peer->finalResponse(3000, &challenge));
    reboot.extra += authorization(challenge, "1001", "", reboot.requestUri);
    peer->send(request(*peer, reboot));
    EXPECT_EQ(401, peer->finalResponse(3000));
    expectNothingBefore(*peer);
    events.dispatchQueued();
    EXPECT_EQ(0, events.count(Event::SYS_REBOOT));
}

TEST_P(ReceivePath, BadContentLengthIsAFramingError)
{
    stack->setValidateMessage(true);
    for (char const* length : {"-5", "abc", "99999999", "5 5"}) {
        SCOPED_TRACE(length);
        RequestText req{"INFO", "", "hello"};
        req.contentLength = length;
        peer->send(request(*peer, req));
        if (GetParam() == TRANSPORT_TCP) {
            EXPECT_TRUE(peer->closedWithin(3000));
            peer.reset(new Peer(GetParam(), stack->getLocalPort()));
        } else {
            expectNothingBefore(*peer);
        }
    }
    // The same request with its true length is answered.
    peer->send(request(*peer, RequestText{"INFO", "", "hello"}));
    EXPECT_EQ(481, peer->finalResponse(3000));
}

class StreamFraming : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stack.ok);
        ASSERT_TRUE(peer.connected);
    }
    RunningStack stack{TRANSPORT_TCP};
    Peer peer{TRANSPORT_TCP, stack->getLocalPort()};
};

TEST_F(StreamFraming, TwoMessagesInOneWriteAreBothAnswered)
{
    std::string two = request(peer, {"INFO"}) + request(peer, {"BYE"});
    peer.send(two);
    std::string a, b;
    EXPECT_EQ(481, peer.finalResponse(3000, &a));
    EXPECT_EQ(481, peer.finalResponse(3000, &b));
    EXPECT_NE(rawHeader(a, "CSeq"), rawHeader(b, "CSeq"));
}

TEST_F(StreamFraming, SplitAndLongMessagesAreReassembled)
{
    // Split in the start line, in the headers and in the body.
    std::string text = request(peer, {"NOTIFY", "Event: presence\r\n", "0123456789"});
    for (size_t cut : {size_t(3), text.size() / 2, text.size() - 4}) {
        SCOPED_TRACE(cut);
        std::string again = request(peer, {"NOTIFY", "Event: presence\r\n", "0123456789"});
        peer.send(again.substr(0, cut));
        usleep(100000);
        peer.send(again.substr(cut));
        EXPECT_EQ(200, peer.finalResponse(3000));
    }
    // A message larger than one read of the stack, byte after byte at its end.
    std::string longText = request(peer, {"NOTIFY", "Event: presence\r\nX-Filler: " + std::string(9000, 'f') + "\r\n",
                                          std::string(3000, 'b')});
    peer.send(longText.substr(0, longText.size() - 3));
    for (size_t i = longText.size() - 3; i < longText.size(); ++i) {
        usleep(20000);
        peer.send(longText.substr(i, 1));
    }
    EXPECT_EQ(200, peer.finalResponse(3000));
}

TEST_F(StreamFraming, LineBreakKeepAlivesKeepTheConnection)
{
    for (char const* keepAlive : {"\r\n", "\r\n\r\n", "\r\n\r\n\r\n\r\n"}) {
        SCOPED_TRACE(strlen(keepAlive));
        peer.send(keepAlive);
        // Answered on the same connection after the line breaks were read.
        peer.send(request(peer, {"INFO"}));
        EXPECT_EQ(481, peer.finalResponse(3000));
        EXPECT_TRUE(peer.open());
    }
    // A keep-alive right in front of a message in the same write.
    peer.send("\r\n\r\n" + request(peer, {"INFO"}));
    EXPECT_EQ(481, peer.finalResponse(3000));
}

TEST_F(StreamFraming, EndlessHeaderClosesTheConnection)
{
    std::string start = "INFO sip:gw@127.0.0.1 SIP/2.0\r\nX-Junk: ";
    peer.send(start);
    std::string chunk(8192, 'j');
    for (int i = 0; i < 9 && peer.open(); ++i) {
        peer.send(chunk);
        usleep(20000);
    }
    EXPECT_TRUE(peer.closedWithin(3000));
}

TEST(StreamFramingUnit, MessagesAreTakenWholeAndInOrder)
{
    TCPMessageChannel channel(-1);
    std::vector<std::string> out;
    std::string a = "OPTIONS sip:a SIP/2.0\r\nContent-Length : 3\r\n\r\nabc";
    std::string b = "INFO sip:a SIP/2.0\r\nl: 0\r\n\r\n";
    std::string both = "\r\n" + a + "\r\n\r\n" + b;
    for (char ch : both)
        ASSERT_TRUE(channel.takeMessages(&ch, 1, out));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(a, out[0]);
    EXPECT_EQ(b, out[1]);
    EXPECT_EQ(0u, channel.getPendingLength());

    struct Case {
        char const* name;
        std::string header;
        long length;
    };
    Case cases[] = {
        {"none", "X a\r\nVia: x\r\n", 0},
        {"plain", "X a\r\nContent-Length: 12\r\n", 12},
        {"compact", "X a\r\nl:4\r\n", 4},
        {"same twice", "X a\r\nContent-Length: 4\r\nl: 4\r\n", 4},
        {"different twice", "X a\r\nContent-Length: 4\r\nl: 5\r\n", -1},
        {"negative", "X a\r\nContent-Length: -1\r\n", -1},
        {"sign", "X a\r\nContent-Length: +1\r\n", -1},
        {"empty", "X a\r\nContent-Length:\r\n", -1},
        {"absurd", "X a\r\nContent-Length: 18446744073709551617\r\n", -1},
        {"folded", "X a\r\nContent-Length:\r\n 5\r\n", -1},
        {"other header ending in l", "X a\r\nUrl: 5x\r\n", 0},
        {"only in the start line", "Content-Length: 7\r\n", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.length, TCPMessageChannel::declaredBodyLength(c.header.data(), c.header.size()));
    }
}

// What the child of the reboot test does: a stack with call control's
// stand-in listening, an authenticated reboot NOTIFY, then the main loop's
// work (events, wall-clock timers). It ends only through the reboot
// stand-in; 3 to 5 say where it failed.
void rebootChild()
{
    ChipSim sim;
    sim.installLocal();
    ATACallControl::getInstance()->init();
    RunningStack stack;
    stack->setProxyUrl("127.0.0.1");
    stack->setAuthId("1001");
    stack->setPassword("s3cret");
    Peer peer(TRANSPORT_UDP, stack->getLocalPort());
    RequestText reboot{"NOTIFY", "Event: reboot\r\n"};
    peer.send(request(peer, reboot));
    std::string challenge;
    if (peer.finalResponse(3000, &challenge) != 401)
        _exit(3);
    reboot.extra += authorization(challenge, "1001", "s3cret", reboot.requestUri);
    peer.send(request(peer, reboot));
    if (peer.finalResponse(3000) != 200)
        _exit(4);
    for (int i = 0; i < 200; ++i) {
        if (EventManager::getInstance()->pending() > 0)
            EventManager::getInstance()->run();
        TimerQueue::getInstance()->run();
        usleep(50000);
    }
    _exit(5);
}

bool endedByReboot(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) != 3 && WEXITSTATUS(status) != 4 && WEXITSTATUS(status) != 5;
}

// A request over TCP whose top Via names UDP (and another port) is answered
// over the connection it came in on, with rport (the sender's port is
// filled in on receipt) and without (a connection from the Via's address);
// nothing goes to the Via's UDP port. Stateful (481, 200) and stateless
// (400) answers alike.
TEST_F(StreamFraming, AnswerToAViaNamingUdpTakesTheConnection)
{
    unsigned short viaPort = 0;
    int udp = qvtest::loopbackSocket(SOCK_DGRAM, viaPort);
    struct Case {
        char const* name;
        RequestText req;
        bool rport;
        int code;
    };
    Case cases[] = {
        {"stateful, rport", {"INFO"}, true, 481},
        {"stateful, no rport", {"NOTIFY", "Event: presence\r\n"}, false, 200},
        {"stateless, rport", {"OPTIONS", "", "", "sip:gw@127.0.0.1", "INVITE"}, true, 400},
        {"stateless, no rport", {"OPTIONS", "", "", "sip:gw@127.0.0.1", "INVITE"}, false, 400},
    };
    stack->setValidateMessage(true);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = request(peer, c.req);
        std::string sentBy = "SIP/2.0/TCP 127.0.0.1:" + std::to_string(peer.port);
        size_t at = text.find(sentBy);
        ASSERT_NE(std::string::npos, at);
        text.replace(at, sentBy.size(), "SIP/2.0/UDP 127.0.0.1:" + std::to_string(viaPort));
        if (!c.rport)
            text.erase(text.find(";rport\r\n"), 6);
        peer.send(text);
        std::string answer;
        EXPECT_EQ(c.code, peer.finalResponse(3000, &answer));
        EXPECT_NE(std::string::npos, rawHeader(answer, "Via").find("SIP/2.0/UDP")) << answer;
        EXPECT_TRUE(peer.open());
    }
    // Nothing can leave once the stack is gone: then the Via's port is read.
    EXPECT_TRUE(stack.stop());
    pollfd p = {udp, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 0)) << "an answer went to the Via's UDP port";
    close(udp);
}

// libosip2's parse-error lines of a peer's garbage go to the log at debug
// priority, never to standard output; a burst of the same garbage logs each
// kind of line once, and one more line with the count once the burst is
// over (the uptime clock moved past it).
TEST(LibraryTrace, GarbageIsLoggedOnceWithACountNotPrinted)
{
    dbg.setLogLevel(DEBUG);
    RunningStack stack;
    ASSERT_TRUE(stack.ok);
    Peer peer(TRANSPORT_UDP, stack->getLocalPort());
    std::string garbage = "INVITE sip:gw@127.0.0.1 SIP/2.0\r\nVia: garbage\r\nFrom: <<<\r\nCSeq: abc\r\n\r\n";
    size_t logAt = qvtest::logSize();

    fflush(stdout);
    std::string printed = qvtest::root() + "/stdout.txt";
    int saved = dup(1);
    int file = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, 1);
    const int burst = 20;
    for (int i = 0; i < burst; ++i)
        peer.send(garbage);
    // Datagrams are handled in order: the answer to this one comes after
    // the garbage has been through the parser.
    peer.send(request(peer, {"INFO"}));
    int probe = peer.finalResponse(3000);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(file);
    ASSERT_EQ(481, probe);

    auto traceLines = [&] {
        std::vector<std::string> out;
        for (std::string const& line : qvtest::logLinesSince(logAt)) {
            if (qvtest::logMessage(line).find("libosip2 ") != std::string::npos)
                out.push_back(line);
        }
        return out;
    };
    std::vector<std::string> first = traceLines();
    ASSERT_FALSE(first.empty()) << "libosip2 wrote nothing to the log";
    std::set<std::string> kinds;
    for (std::string const& line : first) {
        EXPECT_EQ("DEBUG", qvtest::logLevel(line)) << line;
        EXPECT_EQ(std::string::npos, line.find("repeated")) << line;
        EXPECT_TRUE(kinds.insert(qvtest::logMessage(line)).second) << "logged twice: " << line;
    }

    // The burst is over: one line with the count for each kind.
    qv_clock_shift_uptime(OsipTrace::BURST_SECONDS);
    std::vector<std::string> counted;
    for (int i = 0; i < 300 && counted.size() < kinds.size(); ++i) {
        stack->wakeup();
        usleep(10000);
        counted.clear();
        for (std::string const& line : traceLines()) {
            if (line.find("(repeated ") != std::string::npos)
                counted.push_back(qvtest::logMessage(line));
        }
    }
    qv_clock_shift_uptime(-OsipTrace::BURST_SECONDS);
    ASSERT_EQ(kinds.size(), counted.size());
    for (std::string const& kind : kinds) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(1, std::count(counted.begin(), counted.end(),
                                kind + " (repeated " + std::to_string(burst - 1) + " times)"));
    }
    std::ifstream in(printed);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("", out) << "printed on standard output";
}

// The remote reboot reaches the reboot stand-in through call control's
// reboot timer: the child process ends as a device reboot would, after
// recording the request under the root.
TEST(RemoteReboot, ReachesTheRebootStandIn)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    std::string record = qv_path("/var/run/reboot.requested");
    unlink(record.c_str());
    EXPECT_EXIT(rebootChild(), endedByReboot, "");
    std::ifstream in(record);
    std::string line;
    ASSERT_TRUE(static_cast<bool>(std::getline(in, line))) << "no reboot request recorded";
    EXPECT_EQ(0u, line.find("reboot"));
}

} // namespace
