// Client transaction retries and re-sends, against a UDP peer of the test
// (a plain socket that reads the stack's requests and answers with crafted
// responses) while a waiter thread sits in waitForResponse, as a signalling
// thread does.
//
// Covers: 401 answered with credentials (new CSeq, new branch, same Call-ID,
// the REGISTER counter advanced), each challenge kind answered once (401,
// 407, then the second 401 is final); challenges answered only for the
// account's servers (and a target they redirect to), in any realm; the 302 redirect (new Call-ID and From
// tag, To and Request-URI to the Contact, no Route, CSeq + 1, Max-Forwards -
// 1) and its refusals (Max-Forwards 1, no Contact), a challenge that cannot
// be answered; the 422 retry with the
// server's Min-SE and the account's refresher, at most once, and its refusals
// (no Min-SE, a Min-SE that asks for no more than was offered); the hand-over
// out of an early dialog and the stay in a confirmed one; the outbound proxy
// kept across retries; resend() with the
// request unchanged and the transmission count reset. Everything is collected
// by the stack (checked by ASan at the end of each test).
// Left out: the stack thread's own retry of a challenge nobody waits on
// (response handling's tests) and the DNS SRV fail-over that calls resend().
#include "ConfigManager.h"
#include "SIPClientTransaction.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPStack.h"
#include "SipTestMessages.h"
#include "StackTestUtil.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <strings.h>

using qvtest::Message;
using qvtest::parse;

namespace {

// The request the peer received.
struct Received {
    std::string text;
    Message msg;
};

std::string branchOf(osip_message_t* m)
{
    osip_via_t* via = nullptr;
    osip_generic_param_t* branch = nullptr;
    if (osip_message_get_via(m, 0, &via) < 0 || via == nullptr ||
        osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch) != OSIP_SUCCESS || branch == nullptr ||
        branch->gvalue == nullptr)
        return "";
    return branch->gvalue;
}

int cseqOf(osip_message_t* m)
{
    return m->cseq != nullptr && m->cseq->number != nullptr ? atoi(m->cseq->number) : -1;
}

std::string callIdOf(osip_message_t* m)
{
    char* text = nullptr;
    if (m->call_id == nullptr || osip_call_id_to_str(m->call_id, &text) != OSIP_SUCCESS)
        return "";
    std::string out = text;
    osip_free(text);
    return out;
}

std::string fromTagOf(osip_message_t* m)
{
    osip_generic_param_t* tag = nullptr;
    if (m->from == nullptr || osip_from_get_tag(m->from, &tag) != OSIP_SUCCESS || tag == nullptr ||
        tag->gvalue == nullptr)
        return "";
    return tag->gvalue;
}

std::string uriText(osip_uri_t* uri)
{
    char* text = nullptr;
    if (uri == nullptr || osip_uri_to_str(uri, &text) != OSIP_SUCCESS)
        return "";
    std::string out = text;
    osip_free(text);
    return out;
}

// Values of every unparsed header of that name, in order.
std::vector<std::string> values(osip_message_t* m, char const* name)
{
    std::vector<std::string> out;
    for (int i = 0; i < osip_list_size(&m->headers); ++i) {
        auto* h = static_cast<osip_header_t*>(osip_list_get(&m->headers, i));
        if (h->hname != nullptr && strcasecmp(h->hname, name) == 0)
            out.push_back(h->hvalue != nullptr ? h->hvalue : "");
    }
    return out;
}

// A peer that answers the stack from a plain UDP socket.
class Peer {
public:
    // The next request of that method with a branch not seen before,
    // within ms; ACKs and retransmissions are skipped.
    bool next(char const* method, Received& out, int ms = 5000) { return receive(method, out, ms, true); }
    // The next datagram that is a request of that method, seen or not.
    bool nextAny(char const* method, Received& out, int ms = 5000) { return receive(method, out, ms, false); }
    // Answers a received request; `extra` lines (each ending in CRLF) go
    // before Content-Length.
    void answer(SIPStack* stack, Received const& request, int code, char const* reason,
                std::string const& extra = "")
    {
        std::string text = qvtest::responseTo(request.text, code, reason);
        text.insert(text.find("Content-Length:"), extra);
        udp.sendTo(text, stack->getLocalPort());
    }

    qvtest::UdpPeer udp;
    std::set<std::string> branches;

private:
    // The next request of that method within ms (with newBranch, only one
    // whose branch was not seen before); its branch counts as seen.
    bool receive(char const* method, Received& out, int ms, bool newBranch)
    {
        double end = qvtest::nowMs() + ms;
        for (;;) {
            int left = static_cast<int>(end - qvtest::nowMs());
            std::string data;
            if (left <= 0 || !udp.receive(data, left))
                return false;
            Message m = parse(data);
            if (m == nullptr || !MSG_IS_REQUEST(m.get()) || strcmp(m->sip_method, method) != 0)
                continue;
            if (!branches.insert(branchOf(m.get())).second && newBranch)
                continue;
            out.text = data;
            out.msg = std::move(m);
            return true;
        }
    }
};

struct Outcome {
    int result = -1;
    int status = -1;
};

// The waiter of a signalling thread: waits for the final answer (the
// retries run here), then drops the use count that send() took.
std::future<Outcome> waitFinal(SIPTransaction* t)
{
    return std::async(std::launch::async, [t] {
        Outcome o;
        int retryAfter = 0;
        for (int round = 0; round < 5; ++round) {
            o.result = t->waitForResponse(o.status, retryAfter, 15);
            if (o.result != 0 || o.status >= 200)
                break;
        }
        t->unlock();
        return o;
    });
}

// A request of the stack to the peer; `headers` go before Content-Length.
std::string requestTo(SIPStack* stack, char const* method, unsigned short peerPort, std::string const& headers,
                      int maxForwards = 70, int cseq = 1)
{
    static int counter = 0;
    std::string n = std::to_string(++counter);
    std::string local = std::to_string(stack->getLocalPort());
    return std::string(method) + " sip:uas@127.0.0.1:" + std::to_string(peerPort) + " SIP/2.0\r\n" +
           "Via: SIP/2.0/UDP 127.0.0.1:" + local + ";branch=z9hG4bK-retry" + std::to_string(getpid()) + "-" + n +
           ";rport\r\n" + "Max-Forwards: " + std::to_string(maxForwards) + "\r\n" +
           "From: <sip:1001@127.0.0.1>;tag=from" + n + "\r\n" + "To: <sip:uas@127.0.0.1:" +
           std::to_string(peerPort) + ">\r\n" + "Call-ID: retry-" + std::to_string(getpid()) + "-" + n +
           "@127.0.0.1\r\n" + "CSeq: " + std::to_string(cseq) + " " + method + "\r\n" + "Contact: <sip:1001@127.0.0.1:" +
           local + ">\r\n" + headers + "Content-Length: 0\r\n\r\n";
}

const char* const kChallenge401 =
    "WWW-Authenticate: Digest realm=\"retry.test\", nonce=\"n0nce401\", qop=\"auth\", algorithm=MD5\r\n";
const char* const kChallenge407 =
    "Proxy-Authenticate: Digest realm=\"proxy.test\", nonce=\"n0nce407\", algorithm=MD5\r\n";

class ClientRetry : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stack.ok);
        stack->setUserId("1001");
        stack->setAuthId("1001");
        stack->setPassword("retry-secret");
        stack->setContact("<sip:1001@127.0.0.1>");
        // The peer is the account's proxy: its challenges are answered.
        stack->setProxyUrl(("127.0.0.1:" + std::to_string(peer.udp.port)).c_str());
    }

    // The CSeq of the next REGISTER the stack builds (its counter moves
    // on by one); -1 when the builder refuses.
    int nextRegisterCSeq()
    {
        SIPRequest* r = stack->createRegisterRequest(3600);
        if (r == nullptr)
            return -1;
        int n = cseqOf(r->getMessage());
        r->freeMessage();
        delete r;
        return n;
    }

    // No new request of that method (a branch not seen before) came before
    // the stack answered its probes.
    void expectNoNewRequest(char const* method)
    {
        bool answered = false;
        for (std::string const& data : qvtest::beforeProbe(peer.udp, stack->getLocalPort(), &answered)) {
            Message m = parse(data);
            if (m != nullptr && MSG_IS_REQUEST(m.get()) && strcmp(m->sip_method, method) == 0) {
                // Only copies of requests seen already (their branches).
                EXPECT_EQ(1u, peer.branches.count(branchOf(m.get()))) << "a new " << method << ": " << data;
            }
        }
        EXPECT_TRUE(answered);
    }

    qvtest::RunningStack stack;
    Peer peer;
};

TEST_F(ClientRetry, ChallengeAnsweredWithCredentials)
{
    int before = nextRegisterCSeq();
    ASSERT_GT(before, 0) << "the REGISTER builder is needed to read the stack's counter";

    SIPClientTransaction* t = qvtest::send(stack.get(), requestTo(stack.get(), "REGISTER", peer.udp.port, "", 70, 7));
    ASSERT_NE(nullptr, t);
    auto outcome = waitFinal(t);

    Received first, second;
    ASSERT_TRUE(peer.next("REGISTER", first));
    peer.answer(stack.get(), first, 401, "Unauthorized", kChallenge401);
    ASSERT_TRUE(peer.next("REGISTER", second));
    peer.answer(stack.get(), second, 200, "OK", "Expires: 3600\r\n");
    Outcome o = outcome.get();
    EXPECT_EQ(0, o.result);
    EXPECT_EQ(200, o.status);

    osip_message_t* m = second.msg.get();
    osip_authorization_t* auth = nullptr;
    ASSERT_GE(osip_message_get_authorization(m, 0, &auth), 0) << second.text;
    ASSERT_NE(nullptr, auth);
    EXPECT_STREQ("\"retry.test\"", auth->realm);
    EXPECT_STREQ("\"n0nce401\"", auth->nonce);
    EXPECT_EQ(8, cseqOf(m));
    EXPECT_NE(branchOf(first.msg.get()), branchOf(m));
    EXPECT_EQ(0u, branchOf(m).rfind("z9hG4bK", 0));
    EXPECT_EQ(callIdOf(first.msg.get()), callIdOf(m));
    EXPECT_EQ(fromTagOf(first.msg.get()), fromTagOf(m));
    EXPECT_EQ(values(first.msg.get(), "Max-Forwards"), values(m, "Max-Forwards"));
    // The challenged REGISTER moved the stack's counter on as well.
    EXPECT_EQ(before + 2, nextRegisterCSeq());
}

// 401, credentials, 407, credentials for both, 401 again: final.
TEST_F(ClientRetry, EachChallengeKindAnsweredOnce)
{
    SIPClientTransaction* t = qvtest::send(stack.get(), requestTo(stack.get(), "REGISTER", peer.udp.port, ""));
    ASSERT_NE(nullptr, t);
    auto outcome = waitFinal(t);

    Received r1, r2, r3;
    ASSERT_TRUE(peer.next("REGISTER", r1));
    peer.answer(stack.get(), r1, 401, "Unauthorized", kChallenge401);
    ASSERT_TRUE(peer.next("REGISTER", r2));
    peer.answer(stack.get(), r2, 407, "Proxy Authentication Required", kChallenge407);
    ASSERT_TRUE(peer.next("REGISTER", r3));
    peer.answer(stack.get(), r3, 401, "Unauthorized", kChallenge401);
    Outcome o = outcome.get();
    EXPECT_EQ(0, o.result);
    EXPECT_EQ(401, o.status);
    expectNoNewRequest("REGISTER");

    EXPECT_EQ(cseqOf(r1.msg.get()) + 2, cseqOf(r3.msg.get()));
    osip_authorization_t* auth = nullptr;
    osip_proxy_authorization_t* proxyAuth = nullptr;
    EXPECT_GE(osip_message_get_authorization(r3.msg.get(), 0, &auth), 0) << r3.text;
    EXPECT_GE(osip_message_get_proxy_authorization(r3.msg.get(), 0, &proxyAuth), 0) << r3.text;
    EXPECT_EQ(1, osip_list_size(&r3.msg->authorizations));
    EXPECT_TRUE(t->isAuthTriedFor401());
    EXPECT_TRUE(t->isAuthTriedFor407());
}

TEST_F(ClientRetry, RedirectFollowedToTheContact)
{
    Peer target;
    std::string route = "Route: <sip:127.0.0.1:" + std::to_string(peer.udp.port) + ";lr>\r\n";
    SIPClientTransaction* t =
        qvtest::send(stack.get(), requestTo(stack.get(), "INVITE", peer.udp.port, route, 70, 20));
    ASSERT_NE(nullptr, t);
    auto outcome = waitFinal(t);

    std::string contact = "sip:moved@127.0.0.1:" + std::to_string(target.udp.port);
    Received first, moved;
    ASSERT_TRUE(peer.next("INVITE", first));
    peer.answer(stack.get(), first, 302, "Moved Temporarily", "Contact: <" + contact + ">\r\n");
    ASSERT_TRUE(target.next("INVITE", moved)) << "the re-sent INVITE goes to the Contact";
    target.answer(stack.get(), moved, 486, "Busy Here");
    Outcome o = outcome.get();
    EXPECT_EQ(0, o.result);
    EXPECT_EQ(486, o.status);

    osip_message_t* m = moved.msg.get();
    EXPECT_EQ(contact, uriText(m->req_uri));
    ASSERT_NE(nullptr, m->to);
    EXPECT_EQ(contact, uriText(m->to->url));
    osip_generic_param_t* toTag = nullptr;
    EXPECT_NE(OSIP_SUCCESS, osip_to_get_tag(m->to, &toTag));
    EXPECT_EQ(0, osip_list_size(&m->routes));
    EXPECT_EQ(21, cseqOf(m));
    EXPECT_EQ(std::vector<std::string>({"69"}), values(m, "Max-Forwards"));
    EXPECT_NE(branchOf(first.msg.get()), branchOf(m));
    // A new call: new Call-ID (its host without digits) and a new From tag.
    std::string callId = callIdOf(m);
    EXPECT_NE(callIdOf(first.msg.get()), callId);
    std::string host = callId.substr(callId.find('@') + 1);
    EXPECT_EQ("BCH.A.A.B", host);
    EXPECT_NE("", fromTagOf(m));
    EXPECT_NE(fromTagOf(first.msg.get()), fromTagOf(m));
    ASSERT_NE(nullptr, m->from);
    EXPECT_EQ(uriText(first.msg->from->url), uriText(m->from->url));
}

// A REGISTER goes to the registrar the Contact names; To stays the
// address of record (the From).
TEST_F(ClientRetry, RegisterRedirectedToTheContactsRegistrar)
{
    Peer registrar;
    SIPClientTransaction* t =
        qvtest::send(stack.get(), requestTo(stack.get(), "REGISTER", peer.udp.port, "", 70, 30));
    ASSERT_NE(nullptr, t);
    auto outcome = waitFinal(t);
    std::string contact = "sip:127.0.0.1:" + std::to_string(registrar.udp.port);
    Received first, moved;
    ASSERT_TRUE(peer.next("REGISTER", first));
    peer.answer(stack.get(), first, 302, "Moved Temporarily", "Contact: <" + contact + ">\r\n");
    ASSERT_TRUE(registrar.next("REGISTER", moved));
    registrar.answer(stack.get(), moved, 403, "Forbidden");
    Outcome o = outcome.get();
    EXPECT_EQ(403, o.status);

    osip_message_t* m = moved.msg.get();
    EXPECT_EQ(contact, uriText(m->req_uri));
    ASSERT_NE(nullptr, m->to);
    ASSERT_NE(nullptr, m->from);
    EXPECT_EQ(uriText(first.msg->from->url), uriText(m->to->url));
    EXPECT_EQ(uriText(first.msg->from->url), uriText(m->from->url));
    EXPECT_NE(fromTagOf(first.msg.get()), fromTagOf(m));
    EXPECT_EQ(31, cseqOf(m));
    EXPECT_NE(callIdOf(first.msg.get()), callIdOf(m));
}

// Our digest answers go only to the account's servers (here the proxy the
// stack was given), in whatever realm they challenge, or to a target one of
// them redirected the request to. Any other challenge is the waiter's final
// response and nothing is sent again.
TEST_F(ClientRetry, ChallengesAnsweredOnlyForTheAccountsServers)
{
    // The registrar's realm: its challenge of a REGISTER.
    SIPClientTransaction* reg = qvtest::send(stack.get(), requestTo(stack.get(), "REGISTER", peer.udp.port, ""));
    ASSERT_NE(nullptr, reg);
    auto registered = waitFinal(reg);
    Received r1, r2;
    ASSERT_TRUE(peer.next("REGISTER", r1));
    peer.answer(stack.get(), r1, 401, "Unauthorized", kChallenge401);
    ASSERT_TRUE(peer.next("REGISTER", r2));
    peer.answer(stack.get(), r2, 200, "OK");
    ASSERT_EQ(200, registered.get().status);

    Peer stranger;
    Peer target;
    std::string inRealm = "Proxy-Authenticate: Digest realm=\"retry.test\", nonce=\"n2\", algorithm=MD5\r\n";
    std::string otherRealm = "Proxy-Authenticate: Digest realm=\"elsewhere.test\", nonce=\"n3\", algorithm=MD5\r\n";
    struct Case {
        char const* name;
        Peer* first;       // where the INVITE goes and who answers it first
        bool redirect;     // the first answers 302 to `target`, which then challenges
        std::string challenge;
        bool answered;
    };
    const Case cases[] = {
        {"the proxy in the registrar's realm", &peer, false, inRealm, true},
        {"the proxy in a realm of its own", &peer, false, otherRealm, true},
        {"a far end that is no server", &stranger, false, inRealm, false},
        {"a target the proxy redirected to", &peer, true, inRealm, true},
        {"a target a stranger redirected to", &stranger, true, inRealm, false},
    };
    int cseq = 50;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        cseq += 10;
        SIPClientTransaction* t =
            qvtest::send(stack.get(), requestTo(stack.get(), "INVITE", c.first->udp.port, "", 70, cseq));
        ASSERT_NE(nullptr, t);
        auto outcome = waitFinal(t);
        Received first, challenged, retried;
        ASSERT_TRUE(c.first->next("INVITE", first));
        Peer* challenger = c.first;
        if (c.redirect) {
            c.first->answer(stack.get(), first, 302, "Moved Temporarily",
                            "Contact: <sip:moved@127.0.0.1:" + std::to_string(target.udp.port) + ">\r\n");
            ASSERT_TRUE(target.next("INVITE", challenged));
            challenger = &target;
        } else {
            challenged = std::move(first);
        }
        challenger->answer(stack.get(), challenged, 407, "Proxy Authentication Required", c.challenge);
        if (c.answered) {
            ASSERT_TRUE(challenger->next("INVITE", retried)) << "the challenge was not answered";
            osip_proxy_authorization_t* credentials = nullptr;
            EXPECT_GE(osip_message_get_proxy_authorization(retried.msg.get(), 0, &credentials), 0) << retried.text;
            // The answer is in the challenge's realm.
            size_t realm = c.challenge.find("realm=");
            std::string expected = c.challenge.substr(realm + 6, c.challenge.find(',', realm) - realm - 6);
            if (credentials != nullptr) {
                ASSERT_NE(nullptr, credentials->realm);
                EXPECT_EQ(expected, credentials->realm);
            }
            challenger->answer(stack.get(), retried, 486, "Busy Here");
            EXPECT_EQ(486, outcome.get().status);
        } else {
            EXPECT_EQ(407, outcome.get().status);
            bool probed = false;
            for (std::string const& data : qvtest::beforeProbe(challenger->udp, stack->getLocalPort(), &probed)) {
                Message m = parse(data);
                if (m != nullptr && MSG_IS_REQUEST(m.get()) && strcmp(m->sip_method, "INVITE") == 0)
                    ADD_FAILURE() << "answered with credentials: " << data;
            }
            EXPECT_TRUE(probed);
        }
    }
}

// With an outbound proxy that the send path takes out of the Route set,
// the re-sent requests still go to the proxy: after a challenge (same
// Route set) and after a redirect (Route set made again for the new target).
TEST_F(ClientRetry, OutboundProxyKeptAcrossRetries)
{
    std::string proxy = "<sip:127.0.0.1:" + std::to_string(peer.udp.port) + ";lr>";
    stack->setObpUrl(proxy.c_str());
    stack->setRemoveObpFromRoute(true);
    std::string text = requestTo(stack.get(), "INVITE", 9, "Route: " + proxy + "\r\n", 70, 40);
    SIPClientTransaction* t = qvtest::send(stack.get(), text);
    ASSERT_NE(nullptr, t);
    auto outcome = waitFinal(t);

    Received first, challenged, moved;
    ASSERT_TRUE(peer.next("INVITE", first));
    EXPECT_EQ(0, osip_list_size(&first.msg->routes)) << first.text;
    peer.answer(stack.get(), first, 407, "Proxy Authentication Required", kChallenge407);
    ASSERT_TRUE(peer.next("INVITE", challenged)) << "the answer with credentials goes to the proxy";
    EXPECT_EQ(0, osip_list_size(&challenged.msg->routes)) << challenged.text;
    EXPECT_EQ("sip:uas@127.0.0.1:9", uriText(challenged.msg->req_uri));
    peer.answer(stack.get(), challenged, 302, "Moved Temporarily", "Contact: <sip:moved@127.0.0.1:9>\r\n");
    ASSERT_TRUE(peer.next("INVITE", moved)) << "the redirected INVITE goes to the proxy";
    EXPECT_EQ(0, osip_list_size(&moved.msg->routes)) << moved.text;
    EXPECT_EQ("sip:moved@127.0.0.1:9", uriText(moved.msg->req_uri));
    peer.answer(stack.get(), moved, 486, "Busy Here");
    Outcome o = outcome.get();
    EXPECT_EQ(486, o.status);
}

// Retries that are refused leave the final response to the waiter (and
// free what they had built: ASan).
TEST_F(ClientRetry, RefusedRetriesAreFinal)
{
    struct Case {
        char const* name;
        int maxForwards;
        int code;
        char const* reason;
        std::string extra;
    };
    const Case cases[] = {
        {"302 at Max-Forwards 1", 1, 302, "Moved Temporarily", "Contact: <sip:moved@127.0.0.1:9>\r\n"},
        {"302 without Contact", 70, 302, "Moved Temporarily", ""},
        {"401 without challenge", 70, 401, "Unauthorized", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SIPClientTransaction* t =
            qvtest::send(stack.get(), requestTo(stack.get(), "OPTIONS", peer.udp.port, "", c.maxForwards));
        ASSERT_NE(nullptr, t);
        auto outcome = waitFinal(t);
        Received r;
        ASSERT_TRUE(peer.next("OPTIONS", r));
        peer.answer(stack.get(), r, c.code, c.reason, c.extra);
        Outcome o = outcome.get();
        EXPECT_EQ(0, o.result);
        EXPECT_EQ(c.code, o.status);
        expectNoNewRequest("OPTIONS");
    }
}

// The account serving port 0 asks to refresh as caller.
class SessionTimerRetry : public ClientRetry {
protected:
    void SetUp() override
    {
        ClientRetry::SetUp();
        ASSERT_EQ(0, nvram_set("266", "1"));
        ConfigManager::getInstance()->load();
        ASSERT_EQ(1, ConfigManager::getInstance()->getSIPAccountByPort(0)->getUacDefaultRefreshParty());
    }
    void TearDown() override
    {
        // The stack's thread reads the configuration until it has ended.
        EXPECT_TRUE(stack.stop());
        ConfigManager::deleteInstance();
    }

    static constexpr const char* kTimerHeaders = "Supported: timer\r\nSession-Expires: 90\r\nMin-SE: 90\r\n";
};

TEST_F(SessionTimerRetry, RetriedOnceWithTheServersMinimum)
{
    SIPClientTransaction* t = stack->createTransaction();
    t->setPortAndChannel(0, 0);
    ASSERT_EQ(t, qvtest::send(stack.get(), requestTo(stack.get(), "INVITE", peer.udp.port, kTimerHeaders), t));
    auto outcome = waitFinal(t);

    Received first, second;
    ASSERT_TRUE(peer.next("INVITE", first));
    peer.answer(stack.get(), first, 422, "Session Interval Too Small", "Min-SE: 1800\r\n");
    ASSERT_TRUE(peer.next("INVITE", second));
    // A second 422, even one asking for more, is final.
    peer.answer(stack.get(), second, 422, "Session Interval Too Small", "Min-SE: 3600\r\n");
    Outcome o = outcome.get();
    EXPECT_EQ(0, o.result);
    EXPECT_EQ(422, o.status);
    expectNoNewRequest("INVITE");

    osip_message_t* m = second.msg.get();
    EXPECT_EQ(std::vector<std::string>({"1800"}), values(m, "Min-SE"));
    EXPECT_EQ(std::vector<std::string>({"1800;refresher=uac"}), values(m, "Session-Expires"));
    EXPECT_EQ(cseqOf(first.msg.get()) + 1, cseqOf(m));
    EXPECT_NE(branchOf(first.msg.get()), branchOf(m));
    EXPECT_EQ(callIdOf(first.msg.get()), callIdOf(m));
    EXPECT_EQ(fromTagOf(first.msg.get()), fromTagOf(m));
}

TEST_F(SessionTimerRetry, NotRetriedWithoutALongerMinimum)
{
    struct Case {
        char const* name;
        std::string extra;
    };
    const Case cases[] = {
        {"no Min-SE", ""},
        {"Min-SE below the offer", "Min-SE: 60\r\n"},
        {"Min-SE equal to the offer", "Min-SE: 90\r\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SIPClientTransaction* t = stack->createTransaction();
        t->setPortAndChannel(0, 0);
        ASSERT_EQ(t, qvtest::send(stack.get(), requestTo(stack.get(), "INVITE", peer.udp.port, kTimerHeaders), t));
        auto outcome = waitFinal(t);
        Received r;
        ASSERT_TRUE(peer.next("INVITE", r));
        peer.answer(stack.get(), r, 422, "Session Interval Too Small", c.extra);
        Outcome o = outcome.get();
        EXPECT_EQ(0, o.result);
        EXPECT_EQ(422, o.status);
        expectNoNewRequest("INVITE");
    }
}

// A challenged (here: too brief) INVITE of an early dialog leaves the
// dialog, which is abandoned; one of a confirmed dialog stays in it.
TEST_F(SessionTimerRetry, DialogOfTheRetriedInvite)
{
    struct Case {
        char const* name;
        SIPDialog::STATE state;
        bool stays;
    };
    const Case cases[] = {
        {"early dialog", SIPDialog::STATE_EARLY, false},
        {"confirmed dialog", SIPDialog::STATE_CONFIRMED, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A caller's dialog record with local CSeq 5.
        Message ok = parse("SIP/2.0 200 OK\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKdlg\r\n"
                           "From: <sip:1001@127.0.0.1>;tag=local1\r\n"
                           "To: <sip:uas@127.0.0.1>;tag=remote1\r\n"
                           "Call-ID: dialog-" + std::string(c.name[0] == 'e' ? "e" : "c") + "@127.0.0.1\r\n"
                           "CSeq: 5 INVITE\r\n"
                           "Contact: <sip:uas@127.0.0.1>\r\n"
                           "Content-Length: 0\r\n\r\n");
        ASSERT_NE(nullptr, ok);
        osip_dialog_t* od = nullptr;
        ASSERT_EQ(OSIP_SUCCESS, osip_dialog_init_as_uac(&od, ok.get()));
        auto* dialog = new SIPDialog(stack.get());
        dialog->setDialog(od);
        dialog->setPortAndChannel(0, 0);
        dialog->setState(c.state);
        dialog->lock();
        stack->addCallDialog(dialog);
        int listed = stack->getNumTransactions();

        SIPClientTransaction* t = dialog->createTransaction();
        ASSERT_EQ(t, qvtest::send(stack.get(), requestTo(stack.get(), "INVITE", peer.udp.port, kTimerHeaders, 70, 6), t));
        auto outcome = waitFinal(t);
        Received first, second;
        ASSERT_TRUE(peer.next("INVITE", first));
        peer.answer(stack.get(), first, 422, "Session Interval Too Small", "Min-SE: 1800\r\n");
        ASSERT_TRUE(peer.next("INVITE", second));
        peer.answer(stack.get(), second, 486, "Busy Here");
        Outcome o = outcome.get();
        EXPECT_EQ(486, o.status);

        EXPECT_EQ(7, cseqOf(second.msg.get()));
        EXPECT_EQ(6, dialog->getLocalCSeq());
        if (c.stays) {
            EXPECT_EQ(dialog, t->getDialog());
            EXPECT_EQ(t, dialog->getOutTransaction());
            EXPECT_EQ(SIPDialog::STATE_CONFIRMED, dialog->getState());
            // Only the wrapper that took the old transaction over joined
            // the stack's list.
            EXPECT_EQ(listed + 1, stack->getNumTransactions());
        } else {
            EXPECT_EQ(nullptr, t->getDialog());
            EXPECT_EQ(nullptr, dialog->getOutTransaction());
            EXPECT_EQ(SIPDialog::STATE_TERMINATED, dialog->getState());
            EXPECT_EQ(listed + 2, stack->getNumTransactions());
        }
        dialog->unlock();
    }
}

TEST(ClientResend, SameRequestOnAFreshTransaction)
{
    // T1 of 5 s: no retransmission of its own while the test looks.
    qvtest::RunningStack stack(TRANSPORT_UDP, 5000, 8000);
    ASSERT_TRUE(stack.ok);
    Peer peer;
    SIPClientTransaction* t = qvtest::send(stack.get(), requestTo(stack.get(), "OPTIONS", peer.udp.port, ""));
    ASSERT_NE(nullptr, t);
    auto outcome = waitFinal(t);
    Received first, again;
    ASSERT_TRUE(peer.next("OPTIONS", first));

    // As after a refused fifth transmission: the stack reported the target
    // unreachable and libosip2 ended the old transaction without waking the
    // waiter; the stack then calls resend().
    int oldId = t->getTransactionId();
    stack->lock();
    t->clearNotifyOnKill();
    osip_remove_transaction(stack->getContext(), t->getTransaction());
    t->getTransaction()->state = NICT_TERMINATED;
    t->setNotifyOnKill();
    stack->unlock();
    t->setRetry(7);
    ASSERT_TRUE(t->resend());
    EXPECT_LT(t->getRetry(), 7);
    // The old transaction went to a wrapper of the stack's list, which
    // collects it at once since it has ended.
    EXPECT_NE(oldId, t->getTransactionId());
    ASSERT_TRUE(peer.nextAny("OPTIONS", again));
    EXPECT_EQ(cseqOf(first.msg.get()), cseqOf(again.msg.get()));
    EXPECT_EQ(branchOf(first.msg.get()), branchOf(again.msg.get()));
    EXPECT_EQ(callIdOf(first.msg.get()), callIdOf(again.msg.get()));
    EXPECT_EQ(fromTagOf(first.msg.get()), fromTagOf(again.msg.get()));

    // The waiter was not woken by the re-send; it gets the answer to it.
    peer.answer(stack.get(), again, 200, "OK");
    Outcome o = outcome.get();
    EXPECT_EQ(0, o.result);
    EXPECT_EQ(200, o.status);
}

} // namespace
