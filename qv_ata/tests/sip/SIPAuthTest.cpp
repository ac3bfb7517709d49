// Digest authentication of the SIP stack.
//
// Covers, as answers to 401/407 challenges: qop auth (nc 00000001 then
// 00000002 for the same nonce, a quoted 8-digit cnonce), auth-int with and
// without a body, both options offered, the case rule of auth-int per
// header kind, no qop, MD5-sess quoted, SHA-256 / Basic / no realm refused,
// stale restarting the count, a missing nonce, both WWW- and
// Proxy-Authenticate answered and old credentials replaced, the auth id and
// its fall-back to the user id; the saved REGISTER challenge (stale removed,
// only 401/407 to REGISTER kept, pre-emptive credentials on REGISTER but not
// on un-REGISTER). As the checker of the gateway's own challenges: the
// nonce form, 29 s accepted and 30 s refused (clock shifts), forged,
// reused and future nonces, no password, auth id only. Passwords and
// responses never reach the log. Against a real peer: sipp's verifyauth
// accepts a REGISTER answered after its 401, with and without qop, and the
// next pre-emptive REGISTER with nc 00000002.
#include "ConfigManager.h"
#include "MD5Auth.h"
#include "SIPParser.h"
#include "SIPRequest.h"
#include "SIPStack.h"
#include "SippPeer.h"
#include "StackTestUtil.h"
#include "TestRoot.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The stack's header fields keep the quotes they have on the wire, while digests are taken over
// the bare text. Null gives an empty string, and a lone quote of length 1 is left as it is.
std::string unquote(char const* text)
{
    if (text == nullptr)
        return std::string();
    std::string s(text);
    // The length check keeps a single quote character from being taken as both the opening and the
    // closing one.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        return s.substr(1, s.size() - 2);
    return s;
}

// The caller owns the parsed message; the tests hand it to Message, which frees it. Several of
// them first assert that it is not null.
osip_message_t* parse(std::string const& text)
{
    return SIPParser::parseMessage(text.data(), text.size());
}

// A 401 (or 407) to a REGISTER with the given challenge header lines.
std::string challengeText(std::string const& headers, int code = 401, char const* method = "REGISTER")
{
    // Each line in headers must end in CRLF, because Content-Length follows directly. Any code
    // other than 401 gets the 407 phrase, also the 403 used below; the tests depend on the number
    // and on the CSeq method, not on the phrase.
    return std::string("SIP/2.0 ") + std::to_string(code) + (code == 401 ? " Unauthorized" : " Proxy Authentication Required") +
           "\r\n"
           "Via: SIP/2.0/UDP 192.168.1.5:5060;branch=z9hG4bK1\r\n"
           "From: <sip:alice@proxy.example.net>;tag=1\r\n"
           "To: <sip:alice@proxy.example.net>;tag=2\r\n"
           "Call-ID: 1-2-3\r\n"
           "CSeq: 2000 " +
           method + "\r\n" + headers + "Content-Length: 0\r\n\r\n";
}

// Sole owner of a parsed or built message for one scope, so a failed ASSERT that returns early
// still frees it. Copying is deleted because two owners would free the same message twice.
class Message {
public:
    explicit Message(osip_message_t* m) : msg(m) {}
    ~Message()
    {
        // Null is allowed, so the result of parse() or take() can be wrapped first and checked
        // afterwards.
        if (msg != nullptr)
            osip_message_free(msg);
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    osip_message_t* msg;
};

// The request of a built wrapper, the wrapper deleted at once.
osip_message_t* take(SIPMessage* built)
{
    if (built == nullptr)
        return nullptr;
    // The message outlives its wrapper: deleting the wrapper does not free it, and the caller
    // becomes responsible for it.
    osip_message_t* m = built->getMessage();
    delete built;
    return m;
}

// Returns the i-th Authorization header, or null when there is none, which the tests use to show
// that a challenge was not answered. The header still belongs to the message, so the pointer is
// valid only as long as the message lives.
osip_authorization_t* authorization(osip_message_t* m, int i = 0)
{
    osip_authorization_t* a = nullptr;
    osip_message_get_authorization(m, i, &a);
    return a;
}

osip_authorization_t* proxyAuthorization(osip_message_t* m, int i = 0)
{
    // The proxy type is the same structure as osip_authorization_t in osip, which is why both
    // kinds of header can share expectedResponse().
    osip_proxy_authorization_t* a = nullptr;
    osip_message_get_proxy_authorization(m, i, &a);
    return a;
}

// The response the answer should carry, from its own fields.
std::string expectedResponse(osip_authorization_t const* a, char const* user, char const* password,
                             char const* method, std::string const& body = std::string())
{
    // Recomputes the digest from the nonce, cnonce, count, qop and uri the answer itself carries.
    // A match therefore proves that the header fields and the hash agree, but not that the fields
    // are the right ones; the tests check those separately.
    MD5Auth auth(user, password);
    std::string realm = unquote(a->realm), nonce = unquote(a->nonce), cnonce = unquote(a->cnonce),
                uri = unquote(a->uri);
    // An MD5 digest prints as 32 hex digits, plus one byte for the terminator.
    char ha1[33], hEntity[33] = "", out[33];
    // A missing cnonce is passed as null and not as an empty string, so that the form without qop
    // stays distinct.
    auth.digestCalcHA1(a->algorithm, realm.c_str(), nonce.c_str(), a->cnonce != nullptr ? cnonce.c_str() : nullptr,
                       ha1);
    // The body hash is made for every answer, but it enters the response only with qop auth-int;
    // for plain auth the body argument can stay empty.
    auth.digestCalcHEntity(reinterpret_cast<unsigned char const*>(body.data()), static_cast<unsigned>(body.size()),
                           hEntity);
    auth.digestCalcResponse(ha1, nonce.c_str(), a->nonce_count, a->cnonce != nullptr ? cnonce.c_str() : nullptr,
                            a->message_qop, method, uri.c_str(), hEntity, out);
    return out;
}

// A stack with the full set of credentials. The auth id differs from the user id on purpose, so a
// test can tell which of the two ended up in the username field and in the hash.
std::unique_ptr<SIPStack> makeStack()
{
    std::unique_ptr<SIPStack> s(new SIPStack(5070));
    s->setHost("192.168.1.5");
    s->setPort(5060);
    s->setProxyUrl("proxy.example.net");
    s->setUserId("alice");
    s->setAuthId("alice-auth");
    s->setPassword("s3cret-pw");
    s->setContact("<sip:alice@192.168.1.5:5060>");
    return s;
}

bool isDigits(std::string const& s)
{
    // Empty text does not count as digits; find_first_not_of alone would accept it.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Answers one challenge three times with new requests, so the count has to live in the stack and
// not in the request or in the challenge.
TEST(DigestAnswer, QopAuthCountsAcrossRequests)
{
    auto s = makeStack();
    Message challenge(parse(challengeText(
        "WWW-Authenticate: Digest realm=\"test.local\", nonce=\"abc123\", opaque=\"op1\", algorithm=MD5, qop=\"auth\"\r\n")));
    ASSERT_NE(nullptr, challenge.msg);
    std::set<std::string> cnonces;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // A new request per round, since addAuthInfo() replaces credentials that are already there
        // and the test wants to see one answer at a time.
        Message request(take(s->createRegisterRequest(3600)));
        ASSERT_TRUE(s->addAuthInfo(request.msg, challenge.msg));
        ASSERT_EQ(1, osip_list_size(&request.msg->authorizations));
        osip_authorization_t* a = authorization(request.msg);
        EXPECT_STREQ("Digest", a->auth_type);
        EXPECT_STREQ("\"alice-auth\"", a->username);
        EXPECT_STREQ("\"test.local\"", a->realm);
        EXPECT_STREQ("\"abc123\"", a->nonce);
        EXPECT_STREQ("\"op1\"", a->opaque);
        EXPECT_STREQ("\"sip:proxy.example.net\"", a->uri);
        EXPECT_STREQ("MD5", a->algorithm);
        EXPECT_STREQ("auth", a->message_qop);
        // Seven zeros and one digit give the eight-digit form, for example 00000003 in round 3.
        // This way of building it holds only up to round 9.
        EXPECT_EQ("0000000" + std::to_string(round), a->nonce_count);
        std::string cnonce = unquote(a->cnonce);
        // The quote is checked on the raw field because unquote() would accept a bare value as
        // well.
        EXPECT_EQ('"', a->cnonce[0]);
        // Always eight characters, so a small value has to be padded: 42 would read 00000042.
        // stoul reads it in base 10 despite the leading zeros.
        EXPECT_EQ(8u, cnonce.size());
        EXPECT_TRUE(isDigits(cnonce)) << cnonce;
        EXPECT_LT(std::stoul(cnonce), 16777215u);
        cnonces.insert(cnonce);
        EXPECT_EQ("\"" + expectedResponse(a, "alice-auth", "s3cret-pw", "REGISTER") + "\"", a->response);
    }
    // The set drops duplicates, so three entries after three rounds mean that no cnonce was
    // repeated.
    EXPECT_EQ(3u, cnonces.size()) << "a fresh cnonce per answer";

    // A new nonce restarts the count.
    Message fresh(parse(challengeText("WWW-Authenticate: Digest realm=\"test.local\", nonce=\"def456\", qop=\"auth\"\r\n")));
    // The count belongs to the nonce: after 00000003 for abc123, the first answer to def456 starts
    // at 00000001 again.
    Message request(take(s->createRegisterRequest(3600)));
    ASSERT_TRUE(s->addAuthInfo(request.msg, fresh.msg));
    EXPECT_STREQ("00000001", authorization(request.msg)->nonce_count);
}

// Runs each challenge through an INVITE and compares the chosen qop and algorithm. A row that is
// not answered must leave the request without credentials.
TEST(DigestAnswer, QopChoicesAndAlgorithms)
{
    struct Case {
        char const* name;
        char const* header;   // challenge header line
        bool answered;
        char const* qop;      // null: none
        char const* algorithm;
    } cases[] = {
        {"auth-int alone", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth-int\"\r\n", true, "auth-int", "MD5"},
        {"both offered", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth,auth-int\"\r\n", true, "auth", "MD5"},
        {"www auth-int is case-sensitive", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"AUTH-INT\"\r\n", true, "auth", "MD5"},
        {"proxy auth-int ignores case", "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"AUTH-INT\"\r\n", true, "auth-int", "MD5"},
        {"no qop", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\n", true, nullptr, "MD5"},
        {"MD5-sess quoted", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", algorithm=\"MD5-sess\", qop=\"auth\"\r\n", true, "auth", "MD5-sess"},
        {"md5 lower case", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", algorithm=md5\r\n", true, nullptr, "md5"},
        {"SHA-256 refused", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", algorithm=SHA-256, qop=\"auth\"\r\n", false, nullptr, nullptr},
        {"Basic refused", "WWW-Authenticate: Basic realm=\"r\"\r\n", false, nullptr, nullptr},
        {"no realm", "WWW-Authenticate: Digest nonce=\"n1\", qop=\"auth\"\r\n", false, nullptr, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stack per row, because the rows share the nonce n1: with a common stack the count
        // would go on and the 00000001 below would fail from the second qop row on.
        auto s = makeStack();
        Message challenge(parse(challengeText(c.header, strstr(c.header, "Proxy") != nullptr ? 407 : 401)));
        ASSERT_NE(nullptr, challenge.msg);
        Message request(take(s->createInviteRequest("<sip:bob@proxy.example.net>", false)));
        bool proxy = strstr(c.header, "Proxy") != nullptr;
        // The result says that the response held a challenge, not that an answer was added. It is
        // true even for the refused rows, so a caller can't take it as proof of credentials.
        EXPECT_TRUE(s->addAuthInfo(request.msg, challenge.msg)) << "the response has a challenge";
        osip_authorization_t* a = proxy ? proxyAuthorization(request.msg) : authorization(request.msg);
        if (!c.answered) {
            EXPECT_EQ(nullptr, a);
            continue;
        }
        ASSERT_NE(nullptr, a);
        // When the challenge names no algorithm the answer still says MD5. A given name keeps its
        // case, as md5 shows, but loses its quotes, as MD5-sess shows.
        EXPECT_STREQ(c.algorithm, a->algorithm);
        EXPECT_STREQ("\"sip:bob@proxy.example.net\"", a->uri);
        // Without qop the three fields that belong to it must all be absent; a count or a cnonce
        // alone would not fit the older digest form.
        if (c.qop == nullptr) {
            EXPECT_EQ(nullptr, a->message_qop);
            EXPECT_EQ(nullptr, a->nonce_count);
            EXPECT_EQ(nullptr, a->cnonce);
        } else {
            EXPECT_STREQ(c.qop, a->message_qop);
            EXPECT_STREQ("00000001", a->nonce_count);
        }
        EXPECT_EQ("\"" + expectedResponse(a, "alice-auth", "s3cret-pw", "INVITE") + "\"", a->response);
    }
}

// Answers the same auth-int challenge once without and once with a body, to show that the body
// really takes part in the hash.
TEST(DigestAnswer, AuthIntHashesTheBody)
{
    auto s = makeStack();
    Message challenge(parse(challengeText("WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth-int\"\r\n")));
    Message empty(take(s->createInviteRequest("<sip:bob@proxy.example.net>", false)));
    ASSERT_TRUE(s->addAuthInfo(empty.msg, challenge.msg));
    osip_authorization_t* a = authorization(empty.msg);
    ASSERT_NE(nullptr, a);
    // H(entity) of no body is the MD5 of the empty string.
    char hEmpty[33];
    // The user and password given here play no part in this value: it is the well-known MD5 of no
    // input.
    MD5Auth("x", "y").digestCalcHEntity(nullptr, 0, hEmpty);
    EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", hEmpty);
    EXPECT_EQ("\"" + expectedResponse(a, "alice-auth", "s3cret-pw", "INVITE", "") + "\"", a->response);

    std::string sdp = "v=0\r\no=- 1 1 IN IP4 192.168.1.5\r\ns=-\r\nc=IN IP4 192.168.1.5\r\nt=0 0\r\n";
    Message withBody(take(s->createInviteRequest("<sip:bob@proxy.example.net>", false)));
    // The body has to be in place before addAuthInfo(), since the hash covers the body as it is at
    // that moment.
    osip_message_set_body(withBody.msg, sdp.data(), sdp.size());
    ASSERT_TRUE(s->addAuthInfo(withBody.msg, challenge.msg));
    a = authorization(withBody.msg);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ("\"" + expectedResponse(a, "alice-auth", "s3cret-pw", "INVITE", sdp) + "\"", a->response);
    // Guards against a check that proves nothing: if the body were ignored on both sides, the
    // comparison above would still pass, but this one would fail.
    EXPECT_NE("\"" + expectedResponse(a, "alice-auth", "s3cret-pw", "INVITE", "") + "\"", a->response);
}

// The count is one per nonce and is shared by explicit answers and by the ones
// createRegisterRequest() adds by itself.
TEST(DigestAnswer, StaleRestartsTheCountAndSavedChallengeIsNeverStale)
{
    auto s = makeStack();
    std::string header = "WWW-Authenticate: Digest realm=\"r\", nonce=\"same\", qop=\"auth\"\r\n";
    std::string staleHeader = "WWW-Authenticate: Digest realm=\"r\", nonce=\"same\", stale=TRUE, qop=\"auth\"\r\n";
    Message challenge(parse(challengeText(header)));
    Message stale(parse(challengeText(staleHeader)));
    std::vector<std::string> counts;
    // All four challenges have the same nonce. The first two count 1 and 2, the stale one starts
    // again at 1, and the plain one after it goes on with 2.
    for (osip_message_t* c : {challenge.msg, challenge.msg, stale.msg, challenge.msg}) {
        Message request(take(s->createRequest(SIPStack::METHOD_OPTIONS)));
        osip_message_set_to(request.msg, "<sip:bob@proxy.example.net>");
        SIPStack::addRecordRoute(request.msg, "<sip:bob@proxy.example.net>", "proxy.example.net", nullptr);
        ASSERT_TRUE(s->addAuthInfo(request.msg, c));
        counts.push_back(authorization(request.msg)->nonce_count);
    }
    EXPECT_EQ((std::vector<std::string>{"00000001", "00000002", "00000001", "00000002"}), counts);

    // The saved REGISTER challenge loses stale: the pre-emptive answers go on counting.
    s->saveRegisterChallenge(stale.msg);
    // The four answers above left the count at 2, so the pre-emptive ones begin at 3. Had the
    // saved challenge kept its stale flag, each of them would restart at 00000001.
    std::vector<std::string> preemptive;
    for (int i = 0; i < 3; ++i) {
        Message reg(take(s->createRegisterRequest(3600)));
        osip_authorization_t* a = authorization(reg.msg);
        ASSERT_NE(nullptr, a);
        preemptive.push_back(a->nonce_count);
        EXPECT_EQ("\"" + expectedResponse(a, "alice-auth", "s3cret-pw", "REGISTER") + "\"", a->response);
    }
    EXPECT_EQ((std::vector<std::string>{"00000003", "00000004", "00000005"}), preemptive);
    // The un-REGISTER carries none.
    Message un(take(s->createUnRegisterRequest()));
    EXPECT_EQ(nullptr, authorization(un.msg));
}

// Shows which responses may set the challenge for later REGISTERs. The only sign of a saved one is
// that the next createRegisterRequest() carries credentials.
TEST(DigestAnswer, SavedChallengeOnlyFromChallengesToRegister)
{
    struct Case {
        char const* name;
        int code;
        char const* method;
        bool saved;
    } cases[] = {
        {"401 to REGISTER", 401, "REGISTER", true},
        {"407 to REGISTER", 407, "REGISTER", true},
        {"401 to INVITE", 401, "INVITE", false},
        {"403 to REGISTER", 403, "REGISTER", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stack, so that a challenge saved by an earlier row can't make a later one look
        // saved.
        auto s = makeStack();
        std::string header = c.code == 407 ? "Proxy-Authenticate" : "WWW-Authenticate";
        // The 403 row carries a complete challenge header too, so it is the status code that
        // decides there and not a missing header.
        header += ": Digest realm=\"r\", nonce=\"n\"\r\n";
        Message response(parse(challengeText(header, c.code, c.method)));
        ASSERT_NE(nullptr, response.msg);
        s->saveRegisterChallenge(response.msg);
        // Saving null must be harmless: the first two rows still expect credentials afterwards, so
        // the call may not erase what was saved.
        s->saveRegisterChallenge(nullptr);
        Message reg(take(s->createRegisterRequest(60)));
        // A saved 407 is answered in Proxy-Authorization and a saved 401 in Authorization, so
        // either header counts.
        bool has = authorization(reg.msg) != nullptr || proxyAuthorization(reg.msg) != nullptr;
        EXPECT_EQ(c.saved, has);
    }
}

// One response with two WWW challenges around a proxy one; each needs an answer of its own, in the
// header that matches its kind.
TEST(DigestAnswer, BothChallengesAnsweredAndOldCredentialsReplaced)
{
    auto s = makeStack();
    Message both(parse(challengeText("WWW-Authenticate: Digest realm=\"www\", nonce=\"w1\", qop=\"auth\"\r\n"
                                     "Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"p1\"\r\n"
                                     "WWW-Authenticate: Digest realm=\"www2\", nonce=\"w2\"\r\n")));
    ASSERT_NE(nullptr, both.msg);
    Message request(take(s->createInviteRequest("<sip:bob@proxy.example.net>", false)));
    // Credentials from an earlier attempt are planted in both lists. If addAuthInfo() only
    // appended, the lists would hold 3 and 2 entries instead of 2 and 1.
    osip_message_set_authorization(request.msg, "Digest username=\"old\", realm=\"old\", nonce=\"old\", uri=\"sip:x\", response=\"0\"");
    osip_message_set_proxy_authorization(request.msg, "Digest username=\"old\", realm=\"old\", nonce=\"old\", uri=\"sip:x\", response=\"0\"");
    ASSERT_TRUE(s->addAuthInfo(request.msg, both.msg));
    ASSERT_EQ(2, osip_list_size(&request.msg->authorizations));
    ASSERT_EQ(1, osip_list_size(&request.msg->proxy_authorizations));
    // The answers keep the order of the challenges within their kind.
    EXPECT_STREQ("\"www\"", authorization(request.msg, 0)->realm);
    EXPECT_STREQ("\"www2\"", authorization(request.msg, 1)->realm);
    EXPECT_STREQ("\"proxy\"", proxyAuthorization(request.msg)->realm);
    for (osip_authorization_t* a :
         {authorization(request.msg, 0), authorization(request.msg, 1), proxyAuthorization(request.msg)})
        EXPECT_EQ("\"" + expectedResponse(a, "alice-auth", "s3cret-pw", "INVITE") + "\"", a->response);

    // The printed request carries the new headers only.
    char* text = nullptr;
    size_t n = 0;
    // Printing checks the text that would go on the wire, not just the parsed lists. osip
    // allocates the text, so it must be released with osip_free.
    ASSERT_EQ(0, osip_message_to_str(request.msg, &text, &n));
    std::string printed(text, n);
    osip_free(text);
    EXPECT_EQ(std::string::npos, printed.find("\"old\""));
    EXPECT_NE(std::string::npos, printed.find("Proxy-Authorization: Digest"));

    // No challenge at all: false, the request unchanged.
    Message ok(parse(challengeText("", 401)));
    // The old credentials are cleared only when there is something to answer, so the two answers
    // from before are still in place here.
    EXPECT_FALSE(s->addAuthInfo(request.msg, ok.msg));
    EXPECT_EQ(2, osip_list_size(&request.msg->authorizations));
}

// A challenge without a nonce is still answered, with the nonce field present and the response
// computed over the same value.
TEST(DigestAnswer, MissingNonceAndUserIdFallback)
{
    auto s = makeStack();
    s->setAuthId("");
    Message challenge(parse(challengeText("WWW-Authenticate: Digest realm=\"r\"\r\n")));
    Message request(take(s->createRegisterRequest(60)));
    ASSERT_TRUE(s->addAuthInfo(request.msg, challenge.msg));
    osip_authorization_t* a = authorization(request.msg);
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("\"\"", a->nonce);
    EXPECT_STREQ("\"alice\"", a->username) << "the user id without an auth id";
    EXPECT_EQ("\"" + expectedResponse(a, "alice", "s3cret-pw", "REGISTER") + "\"", a->response);
}

// Several threads answering the same nonce never share a count.
TEST(DigestAnswer, ConcurrentAnswersNeverShareNonceCount)
{
    // As in the daemon, the configuration exists before any thread builds.
    ConfigManager::getInstance();
    auto s = makeStack();
    Message challenge(parse(challengeText("WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n")));
    // With a saved challenge each createRegisterRequest() answers by itself, so the threads
    // compete for the one count of this nonce.
    s->saveRegisterChallenge(challenge.msg);
    std::mutex m;
    std::vector<std::string> counts;
    std::vector<std::thread> pool;
    // Four threads with 40 requests each give 160 counts, which must all be different.
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                // The request is built outside the lock so that the builds really overlap; the
                // mutex protects only the vector of results.
                Message reg(take(s->createRegisterRequest(60)));
                osip_authorization_t* a = authorization(reg.msg);
                std::lock_guard<std::mutex> g(m);
                // A missing answer is recorded as an empty entry instead of being dereferenced or
                // asserted in the worker; the last check of the test finds it.
                counts.push_back(a != nullptr && a->nonce_count != nullptr ? a->nonce_count : "");
            }
        });
    }
    // After the joins no worker is left, so the counts can be read without the mutex.
    for (auto& th : pool)
        th.join();
    // A set keeps one of each value, so equal sizes mean that no count was given out twice.
    EXPECT_EQ(counts.size(), std::set<std::string>(counts.begin(), counts.end()).size());
    EXPECT_EQ(0u, std::set<std::string>(counts.begin(), counts.end()).count(""));
}

// ---- The gateway's own challenges --------------------------------------------

struct AnswerFields {
    // The defaults match the credentials of makeStack(), so an answer is right until a test
    // changes a field. Only the nonce has to be filled in each time.
    std::string user = "alice-auth";
    std::string password = "s3cret-pw";
    std::string realm = "proxy.example.net";
    std::string nonce;
    // Used both as the request URI and as the digest uri, so the two always agree.
    std::string uri = "sip:alice@192.168.1.5:5060";
    std::string nc = "00000001";
    std::string cnonce = "0a4f113b";
    // Drops the cnonce from the header only; the response is still computed with it.
    bool withCnonce = true;
};

// A NOTIFY whose Authorization answers our challenge as a server would.
osip_message_t* notifyWithAnswer(AnswerFields const& f, int n = 1)
{
    // The answer is computed from the same fields that are printed, so even a forged nonce or a
    // changed count comes with a digest that fits. A refusal then points to the field under test
    // and not to a wrong hash.
    MD5Auth auth(f.user.c_str(), f.password.c_str());
    char ha1[33], hEntity[33] = "", response[33];
    auth.digestCalcHA1("MD5", f.realm.c_str(), f.nonce.c_str(), f.cnonce.c_str(), ha1);
    auth.digestCalcResponse(ha1, f.nonce.c_str(), f.nc.c_str(), f.cnonce.c_str(), "auth", "NOTIFY", f.uri.c_str(),
                            hEntity, response);
    std::string authLine = "Authorization: Digest username=\"" + f.user + "\", realm=\"" + f.realm + "\", nonce=\"" +
                           f.nonce + "\", uri=\"" + f.uri + "\", response=\"" + response + "\", algorithm=MD5" +
                           (f.withCnonce ? ", cnonce=\"" + f.cnonce + "\"" : std::string()) + ", qop=auth, nc=" + f.nc +
                           "\r\n";
    // The number n goes into the branch, tag, Call-ID and CSeq, so each NOTIFY is a request of its
    // own even when it repeats an answer.
    std::string text = "NOTIFY " + f.uri + " SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-n" + std::to_string(n) + "\r\n"
                       "From: <sip:acs@proxy.example.net>;tag=a" + std::to_string(n) + "\r\n"
                       "To: <sip:alice@192.168.1.5>\r\n"
                       "Call-ID: reboot-" + std::to_string(n) + "\r\n"
                       "CSeq: " + std::to_string(n) + " NOTIFY\r\n"
                       "Event: resync\r\n" + authLine + "Content-Length: 0\r\n\r\n";
    return parse(text);
}

// The buffer is larger than a nonce gets, which NonceFormReadableAndUnique checks to be under 100
// characters; makeNonce() would cut a longer one.
std::string newNonce()
{
    char buffer[128];
    SIPStack::makeNonce(buffer, sizeof(buffer));
    return buffer;
}

class OwnChallenge : public ::testing::Test {
protected:
    // The clock shift is shared by the whole process. Resetting it here keeps a test that stops
    // early from moving the time of the next one.
    void TearDown() override { qv_clock_reset(); }
    bool check(SIPStack* s, AnswerFields const& f)
    {
        // Static, so the number goes on across tests and no two checks send the same message. A
        // refused second use is therefore due to the nonce.
        static int n = 0;
        Message m(notifyWithAnswer(f, ++n));
        // An ASSERT can't be used in a function that returns a value. Going on is harmless,
        // because authenticate() returns false for null.
        EXPECT_NE(nullptr, m.msg);
        return s->authenticate(m.msg);
    }
};

// The nonce starts with the time in seconds as decimal text, ended by the first dot.
TEST_F(OwnChallenge, NonceFormReadableAndUnique)
{
    // The clock is read before and after, so the time in the nonce must lie between the two even
    // if a second passes meanwhile.
    time_t before = qv_time();
    std::string a = newNonce();
    std::string b = newNonce();
    time_t after = qv_time();
    size_t dot = a.find('.');
    ASSERT_NE(std::string::npos, dot);
    long long t = std::stoll(a.substr(0, dot));
    EXPECT_GE(t, static_cast<long long>(before));
    EXPECT_LE(t, static_cast<long long>(after));
    // Both are normally made within the same second, so the part after the time has to differ.
    EXPECT_NE(a, b) << "every challenge gets its own nonce";
    EXPECT_LT(a.size(), 100u);
    // Cut to the buffer, always terminated.
    char small[8];
    SIPStack::makeNonce(small, sizeof(small));
    // Eight bytes hold seven characters and the terminator.
    EXPECT_EQ(7u, strlen(small));
}

TEST_F(OwnChallenge, WindowOfThirtySeconds)
{
    auto s = makeStack();
    AnswerFields f;
    // 29 s after the nonce: tried again when the real clock passed a second
    // boundary between making the nonce and checking it (that made 30 s).
    bool accepted = false;
    // Each attempt needs a new nonce, since an accepted one is used up. The result of the last
    // attempt counts.
    for (int attempt = 0; attempt < 5; ++attempt) {
        time_t made = qv_time();
        f.nonce = newNonce();
        qv_clock_shift_wall(29);
        accepted = check(s.get(), f);
        // Taking the shift off again gives the real second of the check. Made at 100 and checked
        // at 129 gives 100, and the attempt counts; checked at 130 gives 101, so the nonce was 30
        // s old and the loop tries again.
        time_t checked = qv_time() - 29;
        qv_clock_reset();
        if (checked == made)
            break;
    }
    EXPECT_TRUE(accepted) << "29 s after the nonce";

    f.nonce = newNonce();
    // No retry is needed here: a second passing in between makes the nonce 31 s old, which is
    // refused too.
    qv_clock_shift_wall(30);
    EXPECT_FALSE(check(s.get(), f)) << "30 s after the nonce";
    qv_clock_reset();

    // A nonce from the future (our clock went back) is refused.
    f.nonce = newNonce();
    qv_clock_shift_wall(-5);
    EXPECT_FALSE(check(s.get(), f));
    qv_clock_reset();
    // The refusal just before must not have used up the nonce, otherwise the same answer could not
    // pass once the clock is back.
    EXPECT_TRUE(check(s.get(), f)) << "the same answer is fine at its own time";
}

TEST_F(OwnChallenge, ForgedReusedAndIncompleteAnswers)
{
    auto s = makeStack();
    AnswerFields f;
    f.nonce = newNonce();
    EXPECT_TRUE(check(s.get(), f));
    EXPECT_FALSE(check(s.get(), f)) << "a nonce lets one request through";
    // The response is computed anew for the changed cnonce and count, so this answer is correct in
    // itself and only the used nonce can refuse it.
    AnswerFields other = f;
    other.cnonce = "11111111";
    other.nc = "00000002";
    EXPECT_FALSE(check(s.get(), other)) << "not even with a new cnonce and count";

    // Kept unused while the variants below are made from it, and sent unchanged at the end.
    std::string good = newNonce();
    size_t firstDot = good.find('.');
    std::string now = std::to_string(static_cast<long long>(qv_time()));
    std::string later = std::to_string(static_cast<long long>(qv_time()) + 100);
    // The last 64 characters are the MAC. The variants replace it, change the time in front while
    // keeping the rest, or add to the end, and each must fail although the password is right.
    std::vector<std::pair<std::string, std::string>> forged = {
        {"bare time (the old form)", now},
        {"zero MAC", good.substr(0, good.size() - 64) + std::string(64, '0')},
        {"time moved", later + good.substr(firstDot)},
        {"upper-case MAC", good.substr(0, good.size() - 64) + std::string(64, 'A')},
        {"trailing text", good + "x"},
        {"not a number", "abc" + good.substr(firstDot)},
        {"empty", ""},
    };
    for (auto const& c : forged) {
        SCOPED_TRACE(c.first);
        AnswerFields x;
        x.nonce = c.second;
        EXPECT_FALSE(check(s.get(), x));
    }
    // The genuine one still works afterwards.
    AnswerFields fine;
    // The failed variants share parts of this nonce, so its acceptance shows that a refused answer
    // marks nothing as used.
    fine.nonce = good;
    EXPECT_TRUE(check(s.get(), fine));

    // Fields missing, no Authorization at all.
    AnswerFields noCnonce;
    noCnonce.nonce = newNonce();
    noCnonce.withCnonce = false;
    // The digest itself is right; the missing header field alone is enough for a refusal.
    EXPECT_FALSE(check(s.get(), noCnonce));
    Message bare(parse("NOTIFY sip:alice@192.168.1.5 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-b\r\n"
                       "From: <sip:a@b>;tag=1\r\nTo: <sip:alice@192.168.1.5>\r\nCall-ID: b\r\nCSeq: 1 NOTIFY\r\n"
                       "Content-Length: 0\r\n\r\n"));
    EXPECT_FALSE(s->authenticate(bare.msg));
    // The cast picks the message overload, as a plain nullptr would fit the wrapper overload as
    // well.
    EXPECT_FALSE(s->authenticate(static_cast<osip_message_t*>(nullptr)));
    // The wrapper only refers to the message; bare stays its owner and frees it once.
    SIPRequest wrapped(bare.msg);
    EXPECT_FALSE(s->authenticate(&wrapped));
}

// Each case takes a new nonce, so a refusal comes from the changed field and not from a nonce that
// was already used.
TEST_F(OwnChallenge, WrongPasswordAuthIdAndNoPassword)
{
    auto s = makeStack();
    AnswerFields wrong;
    wrong.nonce = newNonce();
    wrong.password = "guess";
    EXPECT_FALSE(check(s.get(), wrong));
    AnswerFields byUserId;
    byUserId.nonce = newNonce();
    byUserId.user = "alice";
    EXPECT_FALSE(check(s.get(), byUserId)) << "the auth id is the user name when set";
    AnswerFields otherRealm;
    otherRealm.nonce = newNonce();
    otherRealm.realm = "elsewhere";
    EXPECT_TRUE(check(s.get(), otherRealm)) << "the answer's realm goes into HA1";

    // The wrapper form reaches the same check.
    AnswerFields viaWrapper;
    viaWrapper.nonce = newNonce();
    // The number 900 is far above what the counter in check() reaches, so this request does not
    // resemble an earlier one.
    Message m(notifyWithAnswer(viaWrapper, 900));
    SIPRequest wrapped(m.msg);
    EXPECT_TRUE(s->authenticate(&wrapped));

    // Without a password nothing is accepted, not even an answer made with
    // the empty password.
    auto open = makeStack();
    open->setPassword("");
    AnswerFields empty;
    empty.nonce = newNonce();
    empty.password = "";
    EXPECT_FALSE(check(open.get(), empty));
}

// Runs building, refusing and accepting an answer at debug level, then searches what was logged
// meanwhile.
TEST_F(OwnChallenge, SecretsNeverLogged)
{
    int level = dbg.getLogLevel();
    dbg.setLogLevel(DEBUG);
    // Marks the end of the log so far, so only lines written by this test are searched.
    size_t offset = qvtest::logSize();
    auto s = makeStack();
    Message challenge(parse(challengeText("WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n")));
    s->saveRegisterChallenge(challenge.msg);
    Message reg(take(s->createRegisterRequest(60)));
    std::string response = unquote(authorization(reg.msg)->response);
    AnswerFields bad;
    bad.nonce = newNonce();
    bad.password = "guess";
    EXPECT_FALSE(check(s.get(), bad));
    AnswerFields good;
    good.nonce = newNonce();
    EXPECT_TRUE(check(s.get(), good));
    // The level is put back before the search. There is no ASSERT between raising and restoring
    // it, so a failed check can't skip this line.
    dbg.setLogLevel(level);
    for (std::string const& line : qvtest::logLinesSince(offset)) {
        EXPECT_EQ(std::string::npos, line.find("s3cret-pw")) << line;
        // The response of the pre-emptive REGISTER is searched as well as the password, since it
        // is derived from it.
        EXPECT_EQ(std::string::npos, line.find(response)) << line;
    }
}

// ---- Against sipp's verifyauth ------------------------------------------------

// One call: 401 challenge, then `verified` REGISTERs checked by verifyauth
// (logged as "Authorization N: ... valid=..."), each answered 200 with the
// Contact and Expires 3600 when valid, else 403 and the end.
std::string registrarScenario(bool qop, int verified)
{
    // The steps are numbered from 1, and the same number goes into the log label, so with verified
    // = 2 the log has Authorization 1 and Authorization 2.
    std::string steps;
    for (int i = 1; i <= verified; ++i)
        steps += qvtest::sippVerifiedRegister(std::to_string(i), "Authorization " + std::to_string(i),
                                              "[last_Contact:];expires=3600\nExpires: 3600\n");
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
           "<scenario name=\"registrar with digest\">\n" +
           qvtest::sippChallengeRegister(qop) + steps +
           "  <label id=\"done\"/>\n"
           "  <timewait milliseconds=\"100\"/>\n"
           "</scenario>\n";
}

// sipp as the registrar of registrarScenario on a free UDP port, its
// action log in "log.txt" and the messages in "messages.txt".
bool startRegistrar(qvtest::SippPeer& sipp, bool qop, int verified)
{
    // A directory per variant keeps the two tests from overwriting each other's logs.
    std::string dir = qvtest::root() + (qop ? "/sipp_auth_qop" : "/sipp_auth_plain");
    qvtest::SippPeer::Run run;
    run.extra = {"-trace_logs", "-log_file", dir + "/log.txt", "-trace_msg", "-message_file", dir + "/messages.txt"};
    return sipp.start(dir, "registrar.xml", registrarScenario(qop, verified), run);
}

// A client transaction that leaves the 401 to the test (no automatic retry).
class PlainTransaction : public SIPClientTransaction {
public:
    explicit PlainTransaction(SIPStack* s) : SIPClientTransaction(s) {}
    // With the retry declined, the 401 becomes the final status of the transaction, and the test
    // can save the challenge and look at the next request itself.
    bool retryWithAuth(int) override { return false; }
};

// Sends the request on a new transaction of the running stack and waits for
// its final status; the transaction is returned with a use count held.
SIPClientTransaction* sendAndWait(SIPStack* stack, SIPMessage* built, int& status)
{
    auto* t = new PlainTransaction(stack);
    stack->addTransaction(t);
    // This use count keeps the transaction alive after it has finished, so the caller can still
    // read its last response. Each caller has to give it back with unlock().
    t->lock();
    // The message is taken over by a request wrapper before the built one is deleted; deleting
    // that one leaves the message intact.
    SIPRequest request(built->getMessage());
    delete built;
    // If sending fails the status stays -1, which matches none of the expected codes, and the
    // caller still gets a transaction to unlock.
    status = -1;
    if (!t->sendRequest(&request))
        return t;
    int retryAfter = 0;
    // Provisional answers are skipped: a 100 goes round again, a 401 or 200 ends the loop, and so
    // does a wait that reports a failure.
    while (t->waitForResponse(status, retryAfter, 20) == 0 && status > 0 && status < 200) {
    }
    return t;
}

// Returns void so that ASSERT can be used in it. The steps build on each other: a bare REGISTER
// gets the 401, the saved challenge answers the second, and the third goes on with the count.
void registerAgainstSipp(bool qop)
{
    qvtest::SippPeer registrar;
    // The registrar starts first because its port is needed for the proxy address. It verifies two
    // REGISTERs, the retry and the refresh.
    ASSERT_TRUE(startRegistrar(registrar, qop, 2)) << registrar.error;
    qvtest::RunningStack s;
    ASSERT_TRUE(s.ok);
    std::string proxy = "127.0.0.1:" + std::to_string(registrar.port);
    s->setProxyUrl(proxy.c_str());
    s->setUserId("alice");
    s->setAuthId("alice");
    s->setPassword("secret");
    std::string contact = "<sip:alice@127.0.0.1:" + std::to_string(s->getLocalPort()) + ">";
    s->setContact(contact.c_str());

    int status = 0;
    SIPClientTransaction* first = sendAndWait(s.get(), s->createRegisterRequest(3600), status);
    ASSERT_EQ(401, status);
    {
        s->lock();
        // Done before the use count is given back, since the response is read from the
        // transaction. The stack is locked while its saved challenge changes.
        s->saveRegisterChallenge(first->getLastResponse());
        s->unlock();
    }
    first->unlock();

    // The retry: a new REGISTER carries the answer to the saved challenge.
    SIPMessage* retry = s->createRegisterRequest(3600);
    ASSERT_NE(nullptr, retry);
    // The header is checked before sending, because sendAndWait() deletes the wrapper and the
    // pointer into its message can't be relied on afterwards.
    osip_authorization_t* a = authorization(retry->getMessage());
    ASSERT_NE(nullptr, a);
    if (qop) {
        EXPECT_STREQ("00000001", a->nonce_count);
    } else {
        EXPECT_EQ(nullptr, a->nonce_count);
    }
    // The digest uri includes the port, as the proxy address was set with one.
    EXPECT_STREQ(("\"sip:" + proxy + "\"").c_str(), a->uri);
    SIPClientTransaction* second = sendAndWait(s.get(), retry, status);
    EXPECT_EQ(200, status) << registrar.file("log.txt");
    second->unlock();
    // An aid for looking at a failure: with this variable set, the messages sipp recorded are
    // printed.
    if (getenv("QV_KEEP_SIPP") != nullptr) {
        printf("%s\n", registrar.file("messages.txt").c_str());
    }

    // The refresh carries pre-emptive credentials with the next count.
    SIPMessage* refresh = s->createRegisterRequest(3600);
    ASSERT_NE(nullptr, refresh);
    a = authorization(refresh->getMessage());
    ASSERT_NE(nullptr, a);
    if (qop) {
        EXPECT_STREQ("00000002", a->nonce_count);
    }
    SIPClientTransaction* third = sendAndWait(s.get(), refresh, status);
    EXPECT_EQ(200, status) << registrar.file("log.txt");
    third->unlock();

    // Exit status 0 means sipp went through the scenario successfully. Waiting for it first also
    // means that its log is complete when it is read below.
    EXPECT_EQ(0, registrar.process.wait(10000)) << registrar.file("log.txt");
    std::string log = registrar.file("log.txt");
    EXPECT_NE(std::string::npos, log.find("Authorization 1: Digest")) << log;
    EXPECT_NE(std::string::npos, log.find("valid=true")) << log;
    // One valid=true could come from either REGISTER, so the absence of valid=false is what covers
    // both.
    EXPECT_EQ(std::string::npos, log.find("valid=false")) << log;
}

TEST(DigestWithSipp, RegisterWithQop)
{
    registerAgainstSipp(true);
}

// Here the answers carry no count, so registerAgainstSipp() checks that it is absent on the retry
// and leaves the refresh to sipp's verdict.
TEST(DigestWithSipp, RegisterWithoutQop)
{
    registerAgainstSipp(false);
}

} // namespace
