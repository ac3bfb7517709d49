// The request builders of the SIP stack and its text helpers.
//
// Covers: the kept REGISTER Call-ID and From tag with CSeq 2000, 2001, ...
// (un-REGISTER included); the SUBSCRIBE Call-ID kept until reset; INVITE
// Call-IDs with letters for the host digits and the shared CSeq sequence of
// other methods; the Via; ";user=phone" per builder in tel-URI mode 2 with
// and without special feature 114; the anonymous INVITE; special features
// 108 and 111; 100rel; the direct IP call; instance id with Supported path;
// loose and strict outbound proxies; To texts oSIP refuses and the
// one-character tel number; getContact; encodeURI/decodeURI; stristr; the
// allowed-proxy check; builders on several threads never share a Call-ID or
// CSeq number.
#include "ConfigManager.h"
#include "OsipInclude.h"
#include "SIPRequest.h"
#include "SIPStack.h"
#include "TestRoot.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// A built request: its wrapper and message are freed at the end.
class Built {
public:
    explicit Built(SIPMessage* r) : request(r) {}
    // The message goes before the wrapper, since deleting the wrapper alone leaves the message
    // allocated. A builder that refuses its input returns null, so the pointer is checked.
    ~Built()
    {
        if (request != nullptr) {
            request->freeMessage();
            delete request;
        }
    }
    Built(const Built&) = delete;
    Built& operator=(const Built&) = delete;

    // The accessors below dereference the request without a check, so a test has to see ok() true
    // before it uses them.
    bool ok() const { return request != nullptr && request->getMessage() != nullptr; }
    osip_message_t* msg() const { return request->getMessage(); }
    SIPMessage* get() const { return request; }

    std::string text() const
    {
        char* t = nullptr;
        size_t n = 0;
        if (osip_message_to_str(msg(), &t, &n) != 0 || t == nullptr)
            return std::string();
        std::string s(t, n);
        osip_free(t);
        return s;
    }
    std::string callId() const
    {
        char* t = nullptr;
        osip_call_id_to_str(msg()->call_id, &t);
        std::string s(t != nullptr ? t : "");
        osip_free(t);
        return s;
    }
    std::string cseq() const { return msg()->cseq->number; }
    std::string requestUri() const
    {
        char* t = nullptr;
        osip_uri_to_str(msg()->req_uri, &t);
        std::string s(t != nullptr ? t : "");
        osip_free(t);
        return s;
    }
    // libosip2 uses one structure for the From, To and Route headers, which lets fromText render
    // all three.
    std::string from() const { return fromText(msg()->from); }
    std::string to() const { return fromText(msg()->to); }
    std::string fromTag() const
    {
        osip_generic_param_t* tag = nullptr;
        osip_from_get_tag(msg()->from, &tag);
        return tag != nullptr && tag->gvalue != nullptr ? tag->gvalue : "";
    }
    std::string contact(int i = 0) const
    {
        osip_contact_t* c = nullptr;
        osip_message_get_contact(msg(), i, &c);
        char* t = nullptr;
        if (c == nullptr || osip_contact_to_str(c, &t) != 0)
            return std::string();
        std::string s(t);
        osip_free(t);
        return s;
    }
    std::string route(int i = 0) const
    {
        osip_route_t* r = nullptr;
        osip_message_get_route(msg(), i, &r);
        return r != nullptr ? fromText(r) : std::string();
    }
    int routes() const { return osip_list_size(&msg()->routes); }
    std::string header(char const* name) const
    {
        char const* v = request->getHeader(name);
        return v != nullptr ? v : "";
    }
    bool hasHeader(char const* name) const { return request->getHeader(name) != nullptr; }
    std::string allow() const
    {
        std::string out;
        for (int i = 0; i < osip_list_size(&msg()->allows); ++i) {
            auto* a = static_cast<osip_content_length_t*>(osip_list_get(&msg()->allows, i));
            out += std::string(out.empty() ? "" : ",") + a->value;
        }
        return out;
    }
    std::string via() const
    {
        osip_via_t* v = nullptr;
        osip_message_get_via(msg(), 0, &v);
        char* t = nullptr;
        if (v == nullptr || osip_via_to_str(v, &t) != 0)
            return std::string();
        std::string s(t);
        osip_free(t);
        return s;
    }

private:
    static std::string fromText(osip_from_t* f)
    {
        char* t = nullptr;
        if (f == nullptr || osip_from_to_str(f, &t) != 0 || t == nullptr)
            return std::string();
        std::string s(t);
        osip_free(t);
        return s;
    }
    SIPMessage* request;
};

// A configured stack that is not started (the builders need no thread).
std::unique_ptr<SIPStack> makeStack(TRANSPORT transport = TRANSPORT_UDP)
{
    // 5070 is the local port, and the 5060 set below is the advertised one. They differ, so a test
    // can tell which of the two went into a text: the Via shows 5060, while the Call-ID and the
    // direct IP call show 5070.
    std::unique_ptr<SIPStack> s(new SIPStack(5070));
    s->setSIPTransport(transport);
    s->setHost("192.168.1.5");
    s->setPort(5060);
    s->setProxyUrl("proxy.example.net");
    s->setUserId("alice");
    s->setContact("<sip:alice@192.168.1.5:5060>");
    return s;
}

bool contains(std::string const& text, std::string const& part)
{
    return text.find(part) != std::string::npos;
}

TEST(RequestBuilders, RegisterKeepsCallIdAndFromTag)
{
    auto s = makeStack();
    s->setName("\"Alice A\"");
    Built first(s->createRegisterRequest(3600));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ("2000", first.cseq());
    EXPECT_STREQ("REGISTER", first.msg()->cseq->method);
    EXPECT_EQ("sip:proxy.example.net", first.requestUri());
    EXPECT_EQ("<sip:alice@proxy.example.net>", first.to());
    EXPECT_TRUE(contains(first.from(), "\"Alice A\" <sip:alice@proxy.example.net>")) << first.from();
    EXPECT_FALSE(first.fromTag().empty());
    EXPECT_EQ(std::string::npos, first.callId().find('@')) << "a REGISTER Call-ID has no host part";
    EXPECT_EQ("3600", first.header("Expires"));
    EXPECT_EQ("<sip:alice@192.168.1.5:5060>", first.contact());
    EXPECT_EQ("70", first.header("Max-Forwards"));
    EXPECT_TRUE(contains(first.header("User-Agent"), "Quorvantel"));
    EXPECT_EQ(0, osip_list_size(&first.msg()->authorizations)) << "no credentials before a challenge";

    // The order of these declarations counts: each call takes the next number of one REGISTER
    // sequence, 2001, 2002, 2003, and the un-REGISTER in the middle takes its turn too.
    Built second(s->createRegisterRequest(1800));
    Built un(s->createUnRegisterRequest());
    Built third(s->createRegisterRequest(3600));
    ASSERT_TRUE(second.ok() && un.ok() && third.ok());
    EXPECT_EQ("2001", second.cseq());
    EXPECT_EQ("2002", un.cseq());
    EXPECT_EQ("2003", third.cseq());
    for (Built const* b : {&second, &un, &third}) {
        EXPECT_EQ(first.callId(), b->callId());
        EXPECT_EQ(first.fromTag(), b->fromTag());
    }
    EXPECT_EQ("*", un.contact());
    EXPECT_EQ("0", un.header("Expires"));
    // The cut at the first ';' removes the tag. This works because the URI has no parameters here;
    // with ";user=phone" the first semicolon would stand inside the brackets.
    EXPECT_EQ("<sip:alice@proxy.example.net>", un.from().substr(0, un.from().find(';')))
        << "un-REGISTER From without display name";

    // A new stack starts its own Call-ID and tag.
    auto other = makeStack();
    // The counter, the Call-ID and the tag belong to the stack object, not to the process: foreign
    // starts at 2000 although the first stack has already reached 2003.
    Built foreign(other->createRegisterRequest(3600));
    EXPECT_NE(first.callId(), foreign.callId());
    EXPECT_NE(first.fromTag(), foreign.fromTag());
    EXPECT_EQ("2000", foreign.cseq());
}

TEST(RequestBuilders, SubscribeCallIdKeptUntilReset)
{
    auto s = makeStack();
    Built a(s->createMWISubscribeRequest(3600));
    Built b(s->createMWISubscribeRequest(3600));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ("20000", a.cseq());
    EXPECT_EQ("20010", b.cseq());
    EXPECT_EQ(a.callId(), b.callId());
    EXPECT_EQ(a.callId(), s->getMWISubscribeCallId());
    EXPECT_NE(a.fromTag(), b.fromTag()) << "each SUBSCRIBE gets a fresh From tag";
    EXPECT_EQ("message-summary", a.header("Event"));
    EXPECT_EQ("application/simple-message-summary", a.header("Accept"));
    EXPECT_EQ("3600", a.header("Expires"));
    EXPECT_EQ("replaces, path, timer, eventlist", a.header("Supported"));
    EXPECT_EQ("sip:alice@proxy.example.net", a.requestUri());
    EXPECT_EQ("<sip:alice@192.168.1.5:5060>", a.contact());

    // The reset drops only the Call-ID. The CSeq goes on in steps of 10 from 20010 to 20020, and a
    // SUBSCRIBE with an expiry of 0 takes a number like the others.
    s->resetMWISubscribeCallId();
    Built c(s->createMWISubscribeRequest(0));
    EXPECT_NE(a.callId(), c.callId());
    EXPECT_EQ("20020", c.cseq());

    // In compact mode the headers are stored under the short names, "o" for Event and "k" for
    // Supported, and getHeader finds only the name in use.
    s->setCompactHeader(true);
    Built compact(s->createMWISubscribeRequest(60));
    EXPECT_EQ("message-summary", compact.header("o"));
    EXPECT_FALSE(compact.hasHeader("Event"));
    EXPECT_TRUE(compact.hasHeader("k"));
}

TEST(RequestBuilders, CallIdHostLettersAndSharedCSeq)
{
    auto s = makeStack();
    // The counter starts at 7 and each of the five requests takes one value, REGISTER included: 7,
    // 8, 9, 10 and 11, leaving 12. The CSeq sequence is a different one: it steps by 10 for
    // INVITE, OPTIONS, INVITE and BYE. The REGISTER built before the BYE takes 2000 from its own
    // sequence, so the BYE gets 40 and not 50.
    s->setCallIdCount(7);
    Built invite(s->createInviteRequest("<sip:bob@proxy.example.net>", false));
    Built options(s->createRequest(SIPStack::METHOD_OPTIONS));
    Built invite2(s->createInviteRequest("<sip:carol@proxy.example.net>", false));
    Built reg(s->createRegisterRequest(60));
    Built bye(s->createRequest(SIPStack::METHOD_BYE));
    ASSERT_TRUE(invite.ok() && options.ok() && invite2.ok() && reg.ok() && bye.ok());
    EXPECT_EQ("10", invite.cseq());
    EXPECT_EQ("20", options.cseq());
    EXPECT_EQ("30", invite2.cseq());
    EXPECT_EQ("40", bye.cseq());
    EXPECT_EQ("2000", reg.cseq());
    // Each digit d becomes the letter d places after A and the dots stay: 192 gives BJC, 168 gives
    // BGI, 1 gives B and 5 gives F.
    EXPECT_STREQ("BJC.BGI.B.F", invite.msg()->call_id->host);
    std::string number = invite.msg()->call_id->number;
    EXPECT_TRUE(contains(number, "-5070-7")) << number;  // random, local port, counter
    EXPECT_TRUE(contains(options.msg()->call_id->number, "-5070-8"));
    EXPECT_NE(invite.callId(), invite2.callId());
    EXPECT_EQ(12u, s->getCallIdCount());

    // The skeleton: method, version, no status, Via, no From/To/Request-URI.
    osip_message_t* m = options.msg();
    EXPECT_STREQ("OPTIONS", m->sip_method);
    EXPECT_STREQ("SIP/2.0", m->sip_version);
    EXPECT_EQ(0, m->status_code);
    EXPECT_EQ(nullptr, m->req_uri);
    EXPECT_EQ(nullptr, m->from);
    EXPECT_EQ(nullptr, m->to);
    std::string via = options.via();
    EXPECT_TRUE(contains(via, "SIP/2.0/UDP 192.168.1.5:5060")) << via;
    EXPECT_TRUE(contains(via, ";branch=z9hG4bK")) << via;
    EXPECT_TRUE(contains(via, ";rport")) << via;
    EXPECT_FALSE(contains(via, "alias")) << via;
    EXPECT_EQ("INVITE,ACK,OPTIONS,CANCEL,BYE,SUBSCRIBE,NOTIFY,INFO,REFER,UPDATE", options.allow());
    EXPECT_FALSE(options.hasHeader("Proxy-Require"));

    // Branches differ per request; TCP adds alias; Proxy-Require when set.
    EXPECT_NE(invite.via(), invite2.via());
    auto tcp = makeStack(TRANSPORT_TCP);
    tcp->setProxyRequire("com.example.x");
    Built overTcp(tcp->createRequest(SIPStack::METHOD_INFO));
    EXPECT_TRUE(contains(overTcp.via(), "SIP/2.0/TCP 192.168.1.5:5060")) << overTcp.via();
    EXPECT_TRUE(contains(overTcp.via(), ";alias")) << overTcp.via();
    EXPECT_EQ("com.example.x", overTcp.header("Proxy-Require"));
}

TEST(RequestBuilders, UserPhonePerBuilder)
{
    // Feature 114 takes user=phone out of the REGISTER and the un-REGISTER only; the To of the
    // SUBSCRIBE and the From of the INVITE keep it in both rows.
    struct Case {
        SIPAccount::SPECIAL_FEATURE feature;
        bool registerHasIt;
    } cases[] = {{SIPAccount::SF_STANDARD, true}, {SIPAccount::SF_114, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.feature);
        auto s = makeStack();
        s->setUseTelUri(SIPAccount::URI_SIP_USER_PHONE);
        s->setSpecialFeature(c.feature);
        Built reg(s->createRegisterRequest(60));
        Built un(s->createUnRegisterRequest());
        Built sub(s->createMWISubscribeRequest(60));
        Built inv(s->createInviteRequest("<sip:bob@proxy.example.net>", false));
        ASSERT_TRUE(reg.ok() && un.ok() && sub.ok() && inv.ok());
        EXPECT_EQ(c.registerHasIt, contains(reg.to(), "user=phone")) << reg.to();
        EXPECT_EQ(c.registerHasIt, contains(reg.from(), "user=phone")) << reg.from();
        EXPECT_EQ(c.registerHasIt, contains(un.to(), "user=phone")) << un.to();
        EXPECT_TRUE(contains(sub.to(), "user=phone")) << sub.to();
        // The parameter stands inside the angle brackets, which makes it part of the URI. After
        // the bracket it would be a parameter of the From header, like the tag.
        EXPECT_TRUE(contains(inv.from(), "<sip:alice@proxy.example.net;user=phone>")) << inv.from();
    }
    // Mode 0 and mode 1 never add it.
    for (SIPAccount::TEL_URI mode : {SIPAccount::URI_SIP, SIPAccount::URI_TEL}) {
        auto s = makeStack();
        s->setUseTelUri(mode);
        Built reg(s->createRegisterRequest(60));
        Built inv(s->createInviteRequest("<sip:bob@proxy.example.net>", false));
        EXPECT_FALSE(contains(reg.to(), "user=phone"));
        EXPECT_FALSE(contains(inv.from(), "user=phone"));
    }
}

TEST(RequestBuilders, InviteThroughTheProxy)
{
    auto s = makeStack();
    s->setName("\"Alice A\"");
    // The text serves twice: as given, with the display name, for the To header, and reduced to
    // its URI for the Request-URI. There is no Route because the stack has no outbound proxy.
    Built plain(s->createInviteRequest("\"Bob\" <sip:bob@proxy.example.net>", false));
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ("sip:bob@proxy.example.net", plain.requestUri());
    EXPECT_EQ(0, plain.routes());
    EXPECT_EQ("\"Bob\" <sip:bob@proxy.example.net>", plain.to());
    EXPECT_TRUE(contains(plain.from(), "\"Alice A\" <sip:alice@proxy.example.net>;tag=")) << plain.from();
    EXPECT_TRUE(contains(plain.contact(), "Alice A")) << plain.contact();
    EXPECT_TRUE(contains(plain.contact(), "<sip:alice@192.168.1.5:5060>")) << plain.contact();
    EXPECT_EQ("none", plain.header("Privacy"));
    EXPECT_EQ("\"Alice A\" <sip:alice@proxy.example.net>", plain.header("P-Asserted-Identity"));
    EXPECT_EQ("application/sdp, application/dtmf-relay", plain.header("Accept"));
    EXPECT_EQ("replaces, path, timer, eventlist", plain.header("Supported"));
    EXPECT_FALSE(contains(plain.allow(), "PRACK"));

    Built anonymous(s->createInviteRequest("<sip:bob@proxy.example.net>", true));
    ASSERT_TRUE(anonymous.ok());
    EXPECT_EQ("id", anonymous.header("Privacy"));
    EXPECT_TRUE(contains(anonymous.from(), "\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag="))
        << anonymous.from();
    EXPECT_EQ(0u, anonymous.text().find("INVITE ")) << "renders";
    EXPECT_TRUE(contains(anonymous.text(), "Contact: \"Anonymous\"")) << anonymous.text();
    EXPECT_EQ("\"Alice A\" <sip:alice@proxy.example.net>", anonymous.header("P-Asserted-Identity"))
        << "the true identity goes to the trusted proxy";
    EXPECT_NE(plain.fromTag(), anonymous.fromTag());

    // Without a user id the From names the proxy alone.
    auto noUser = makeStack();
    noUser->setUserId("");
    Built bare(noUser->createInviteRequest("<sip:bob@proxy.example.net>", false));
    EXPECT_TRUE(contains(bare.from(), "<sip:proxy.example.net>")) << bare.from();

    // Special features 108 (no P-Asserted-Identity) and 111 (Accept), 100rel.
    auto special = makeStack();
    special->setSpecialFeature(SIPAccount::SF_108);
    // 100rel shows in two places, as PRACK in Allow and as 100rel in Supported. Both are absent
    // from the plain INVITE above.
    special->setEnable100rel(true);
    Built f108(special->createInviteRequest("<sip:bob@proxy.example.net>", false));
    EXPECT_FALSE(f108.hasHeader("P-Asserted-Identity"));
    EXPECT_TRUE(contains(f108.allow(), "PRACK")) << f108.allow();
    EXPECT_EQ("replaces, path, timer, 100rel, eventlist", f108.header("Supported"));
    // Setting 111 replaces 108 rather than adding to it, so P-Asserted-Identity is back in the
    // next INVITE.
    special->setSpecialFeature(SIPAccount::SF_111);
    Built f111(special->createInviteRequest("<sip:bob@proxy.example.net>", false));
    EXPECT_EQ("application/sdp, application/dtmf-relay, application/sscc", f111.header("Accept"));
    EXPECT_TRUE(f111.hasHeader("P-Asserted-Identity"));
}

TEST(RequestBuilders, ToTextsThatDoNotParse)
{
    auto s = makeStack();
    // A text that ends after the @ has no host, and null is no text at all; both make the builder
    // return null rather than a request without a To. The cast gives the null the type char const*
    // and so picks the text overload.
    EXPECT_EQ(nullptr, s->createInviteRequest("<sip:bob@", false));
    EXPECT_EQ(nullptr, s->createInviteRequest(static_cast<char const*>(nullptr), false));
    // oSIP refuses a one-character tel number; the builder makes that To itself.
    Built tel(s->createInviteRequest("<tel:5>", false));
    ASSERT_TRUE(tel.ok());
    ASSERT_NE(nullptr, tel.msg()->to);
    EXPECT_STREQ("tel", tel.msg()->to->url->scheme);
    EXPECT_EQ(0u, tel.requestUri().find("tel:")) << tel.requestUri();
    // The address is two 16-bit words with the earlier octet in the high byte: 0xC0A8 is 192.168
    // and 0x0105 is 1.5. A target without a host, or an empty one, again gives no request.
    unsigned short ip[2] = {0xC0A8, 0x0105};
    EXPECT_EQ(nullptr, s->createInviteRequest(ip, "bob@"));
    EXPECT_EQ(nullptr, s->createInviteRequest(ip, ""));
}

TEST(RequestBuilders, DirectIpCall)
{
    unsigned short ip[2] = {(10 << 8) | 1, (2 << 8) | 3};  // 10.1.2.3
    auto s = makeStack();
    s->setName("\"Alice\"");
    // An outbound proxy is set here to give the check for zero routes its meaning: a direct call
    // must go around it.
    s->setObpUrl("<sip:obp.example.net;lr>");
    Built withUser(s->createInviteRequest(ip, "bob@192.168.7.7:5062"));
    ASSERT_TRUE(withUser.ok());
    EXPECT_EQ("sip:bob@192.168.7.7:5062", withUser.requestUri());
    EXPECT_EQ("<sip:bob@192.168.7.7:5062>", withUser.to());
    // ip is the own address, not the target. It appears in From and Contact with the local port
    // 5070, while the Request-URI and To come from the text. The Contact user is IPCall even
    // though a user id is set.
    EXPECT_TRUE(contains(withUser.from(), "\"Alice\" <sip:alice@10.1.2.3:5070>;tag=")) << withUser.from();
    EXPECT_EQ("<sip:IPCall@10.1.2.3:5070>", withUser.contact());
    EXPECT_EQ(0, withUser.routes()) << "no Route, not even the outbound proxy";
    EXPECT_FALSE(withUser.hasHeader("Privacy"));
    EXPECT_FALSE(withUser.hasHeader("P-Asserted-Identity"));
    EXPECT_EQ("application/sdp, application/dtmf-relay", withUser.header("Accept"));
    EXPECT_TRUE(withUser.hasHeader("Supported"));

    s->setUserId("");
    // Without a user id IPCall also takes the user's place in From, and a target without a user
    // part gives a URI of the host alone.
    Built noUser(s->createInviteRequest(ip, "192.168.7.7"));
    ASSERT_TRUE(noUser.ok());
    EXPECT_TRUE(contains(noUser.from(), "<sip:IPCall@10.1.2.3:5070>")) << noUser.from();
    EXPECT_EQ("sip:192.168.7.7", noUser.requestUri());
}

TEST(RequestBuilders, InstanceIdAddsSupportedPath)
{
    for (bool compact : {false, true}) {
        SCOPED_TRACE(compact);
        auto s = makeStack();
        s->setCompactHeader(compact);
        s->setInstanceId("+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-000000000001>\"");
        Built reg(s->createRegisterRequest(60));
        ASSERT_TRUE(reg.ok());
        // The instance id follows the closing bracket, so it is a parameter of the Contact and not
        // of the URI. Its text already contains the parameter name and is appended as it is.
        EXPECT_TRUE(contains(reg.contact(), "<sip:alice@192.168.1.5:5060>;+sip.instance=")) << reg.contact();
        // Supported lists path alone here, not the longer list of the INVITE and the SUBSCRIBE,
        // and a REGISTER has it only with an instance id, as the last block shows.
        EXPECT_EQ("path", reg.header(compact ? "k" : "Supported"));
        EXPECT_FALSE(reg.hasHeader(compact ? "Supported" : "k"));
    }
    auto s = makeStack();
    Built reg(s->createRegisterRequest(60));
    EXPECT_FALSE(reg.hasHeader("Supported"));
    EXPECT_FALSE(reg.hasHeader("k"));
}

TEST(RequestBuilders, OutboundProxyRouting)
{
    // The lr parameter decides. With it the proxy is a loose router: its URL becomes the Route and
    // the Request-URI keeps the target. Without it the proxy takes the Request-URI of the INVITE
    // and the target moves into the Route. The REGISTER keeps the registrar as Request-URI in all
    // three rows, and in the strict case its Route holds the address from To.
    struct Case {
        char const* obp;
        char const* inviteUri;
        char const* inviteRoute;  // first Route, "" for none
        char const* registerRoute;
    } cases[] = {
        {nullptr, "sip:bob@proxy.example.net", "", ""},
        {"<sip:obp.example.net:5066;lr>", "sip:bob@proxy.example.net", "<sip:obp.example.net:5066;lr>",
         "<sip:obp.example.net:5066;lr>"},
        {"<sip:obp.example.net:5066>", "sip:obp.example.net:5066", "<sip:bob@proxy.example.net>",
         "<sip:alice@proxy.example.net>"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.obp != nullptr ? c.obp : "none");
        auto s = makeStack();
        s->setObpUrl(c.obp);
        Built inv(s->createInviteRequest("<sip:bob@proxy.example.net>", false));
        Built reg(s->createRegisterRequest(60));
        ASSERT_TRUE(inv.ok() && reg.ok());
        EXPECT_EQ(c.inviteUri, inv.requestUri());
        EXPECT_EQ(c.inviteRoute, inv.route());
        EXPECT_EQ(c.inviteRoute[0] == '\0' ? 0 : 1, inv.routes());
        EXPECT_EQ("sip:proxy.example.net", reg.requestUri());
        EXPECT_EQ(c.registerRoute, reg.route());
    }

    // The static step on its own: a loose route goes before existing ones.
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    // The message takes over this string and frees it at the end, so a literal cannot be passed
    // without the copy.
    osip_message_set_method(m, osip_strdup("MESSAGE"));
    osip_message_set_to(m, "<sip:dave@example.org>");
    osip_message_set_route(m, "<sip:existing.example.org;lr>");
    osip_route_t* obp = nullptr;
    osip_route_init(&obp);
    osip_route_parse(obp, "<sip:first.example.org;lr>");
    // The Request-URI comes from the To text, so the third argument leaves no trace here. obp is
    // freed below apart from m, so the message has to hold a copy of the route and not the pointer
    // itself.
    SIPStack::addRecordRoute(m, "<sip:dave@example.org>", "ignored.example.org", obp);
    osip_route_t* r0 = nullptr;
    osip_message_get_route(m, 0, &r0);
    ASSERT_NE(nullptr, r0);
    EXPECT_STREQ("first.example.org", r0->url->host);
    EXPECT_STREQ("example.org", m->req_uri->host);
    // Called again (a redirect retry) the Request-URI is replaced, not leaked.
    SIPStack::addRecordRoute(m, "<sip:dave@example.org>", "ignored.example.org", nullptr);
    EXPECT_STREQ("dave", m->req_uri->username);
    osip_route_free(obp);
    osip_message_free(m);
}

TEST(RequestBuilders, OwnContactAmongContacts)
{
    // A Contact matches when host and port are those of the stack. A missing port counts as the
    // transport's default, 5060 for UDP and TCP and 5061 for TLS. Over TLS with 5060 advertised
    // the second entry therefore reads as 5061 and does not match, and the first entry is returned
    // instead. No match thus gives index 0, and a message without Contacts gives null.
    struct Case {
        TRANSPORT transport;
        unsigned short advertised;
        char const* contacts;
        int expected;  // index, -1 none
    } cases[] = {
        {TRANSPORT_UDP, 5060, "<sip:alice@10.0.0.1:5060>, <sip:alice@192.168.1.5>", 1},
        {TRANSPORT_TCP, 5060, "<sip:alice@10.0.0.1:5060>, <sip:alice@192.168.1.5>", 1},
        {TRANSPORT_TLS, 5060, "<sip:alice@10.0.0.1:5060>, <sip:alice@192.168.1.5>", 0},
        {TRANSPORT_TLS, 5061, "<sip:alice@10.0.0.1:5060>, <sip:alice@192.168.1.5>", 1},
        {TRANSPORT_UDP, 5062, "<sip:alice@192.168.1.5:5060>, <sip:alice@192.168.1.5:5062>", 1},
        {TRANSPORT_UDP, 5060, "<sip:alice@10.0.0.1:5060>", 0},
        {TRANSPORT_UDP, 5060, nullptr, -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.contacts != nullptr ? c.contacts : "none");
        SCOPED_TRACE(c.transport);
        auto s = makeStack(c.transport);
        s->setPort(c.advertised);
        osip_message_t* m = nullptr;
        osip_message_init(&m);
        if (c.contacts != nullptr) {
            std::string all = c.contacts;
            // Splits at ", " and adds each piece on its own, so the place in the text equals the
            // index in expected.
            for (size_t start = 0; start < all.size();) {
                size_t end = all.find(", ", start);
                std::string one = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
                osip_message_set_contact(m, one.c_str());
                start = end == std::string::npos ? all.size() : end + 2;
            }
        }
        // want stays null for -1. Pointers are compared, so getContact must return the message's
        // own entry and not a copy, and the caller must not free it.
        osip_contact_t* want = nullptr;
        if (c.expected >= 0)
            osip_message_get_contact(m, c.expected, &want);
        EXPECT_EQ(want, s->getContact(m));
        osip_message_free(m);
    }
}

TEST(RequestBuilders, UriEscapingAndSearch)
{
    // In these rows only letters and digits stay; other bytes become a percent sign and two
    // upper-case hex digits, so '-' (0x2D) gives %2D. The byte \xff has to be taken as unsigned:
    // where char is signed it is negative and would not come out as %FF.
    struct Case {
        char const* plain;
        char const* encoded;
    } cases[] = {
        {"a-b;c", "a%2Db%3Bc"},
        {"", ""},
        {"Abc123", "Abc123"},
        {"x@y=\xff", "x%40y%3D%FF"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.plain);
        char* e = SIPStack::encodeURI(c.plain);
        EXPECT_STREQ(c.encoded, e);
        char* d = SIPStack::decodeURI(e);
        EXPECT_STREQ(c.plain, d);
        delete[] e;
        delete[] d;
    }
    // A percent sign is decoded only with two hex digits after it, in either case. A cut-off "%4"
    // or "50%" and the non-hex "%zz" pass through unchanged, and decoding goes on behind them: the
    // "%41" after "%zz" still becomes A.
    struct Decode {
        char const* in;
        char const* out;
    } decodes[] = {
        {"abc%3Bto-tag%3D12", "abc;to-tag=12"},
        {"%3b%3B", ";;"},
        {"50%", "50%"},
        {"%4", "%4"},
        {"%zz%41", "%zzA"},
    };
    for (Decode const& c : decodes) {
        SCOPED_TRACE(c.in);
        char* d = SIPStack::decodeURI(c.in);
        EXPECT_STREQ(c.out, d);
        delete[] d;
    }

    char const* text = "Content-Length";
    // The result points into the searched text: "Content-" is 8 characters long. An empty or null
    // pattern matches at the start, and a pattern longer than the text gives null.
    EXPECT_EQ(text + 8, SIPStack::stristr(text, "LENGTH"));
    EXPECT_EQ(text, SIPStack::stristr(text, ""));
    EXPECT_EQ(text, SIPStack::stristr(text, nullptr));
    EXPECT_EQ(nullptr, SIPStack::stristr(text, "type"));
    EXPECT_EQ(nullptr, SIPStack::stristr(text, "Content-Length-"));
    EXPECT_EQ(nullptr, SIPStack::stristr(nullptr, "a"));
}

TEST(RequestBuilders, AllowedProxyFromTheAccounts)
{
    ConfigManager* cm = ConfigManager::getInstance();
    ASSERT_EQ(0, nvram_set("47", "127.0.0.2:5070"));
    ASSERT_EQ(0, nvram_set("967", "127.0.0.3:5080"));
    // The accounts take their values when load() runs, so the settings have to be stored before
    // it. The next line makes sure they arrived; otherwise the refusals below would prove nothing.
    cm->load();
    ASSERT_STREQ("127.0.0.2", cm->getSIPAccountByIndex(0)->getServerHost());
    auto s = makeStack();
    char server[] = "127.0.0.2";
    char failover[] = "127.0.0.3";
    char stranger[] = "127.0.0.9";
    EXPECT_TRUE(s->isMessegeFromAllowedProxy(server, htonl(0x7f000002), 5070));
    EXPECT_FALSE(s->isMessegeFromAllowedProxy(server, htonl(0x7f000002), 5071));
    EXPECT_TRUE(s->isMessegeFromAllowedProxy(failover, htonl(0x7f000003), 5080));
    EXPECT_FALSE(s->isMessegeFromAllowedProxy(failover, htonl(0x7f000003), 5070));
    EXPECT_FALSE(s->isMessegeFromAllowedProxy(stranger, htonl(0x7f000009), 5070));
    // ConfigManager is one object for the whole process, so the settings are removed and loaded
    // again for the tests that run later.
    nvram_unset("47");
    nvram_unset("967");
    cm->load();
}

// Builders of one stack on several threads at once: every request gets its
// own Call-ID and CSeq number, the kept values are whole and shared.
TEST(RequestBuilders, ConcurrentBuildersNeverShare)
{
    // As in the daemon, the configuration exists before any thread builds.
    ConfigManager::getInstance();
    auto s = makeStack();
    const int threads = 6;
    const int rounds = 60;
    std::mutex m;
    std::vector<std::string> callIds, inviteCSeqs, registerCSeqs, subscribeCSeqs, registerCallIds, registerTags,
        subscribeCallIds;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest goes
        // by reference, which holds because the threads are joined before these locals end.
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                Built inv(s->createInviteRequest("<sip:bob@proxy.example.net>", false));
                Built opt(s->createRequest(SIPStack::METHOD_OPTIONS));
                // Even threads register and odd ones un-register, so both builders compete for the
                // same sequence, Call-ID and tag.
                Built reg(t % 2 == 0 ? s->createRegisterRequest(60) : s->createUnRegisterRequest());
                Built sub(s->createMWISubscribeRequest(60));
                // The lock guards only the vectors. It is taken after the four builds so that
                // these overlap between threads; taken earlier, it would run the builders one
                // after the other and hide a race.
                std::lock_guard<std::mutex> g(m);
                callIds.push_back(inv.callId());
                callIds.push_back(opt.callId());
                inviteCSeqs.push_back(inv.cseq());
                inviteCSeqs.push_back(opt.cseq());
                registerCSeqs.push_back(reg.cseq());
                subscribeCSeqs.push_back(sub.cseq());
                registerCallIds.push_back(reg.callId());
                registerTags.push_back(reg.fromTag());
                subscribeCallIds.push_back(sub.callId());
            }
        });
    }
    for (auto& th : pool)
        th.join();
    auto distinct = [](std::vector<std::string> const& v) { return std::set<std::string>(v.begin(), v.end()).size(); };
    // 6 threads of 60 rounds make 360. Each round adds two Call-IDs and two numbers of the shared
    // sequence, from the INVITE and the OPTIONS, so 720 different ones are required. A lost update
    // would repeat a value and lower the count.
    size_t n = static_cast<size_t>(threads * rounds);
    EXPECT_EQ(2 * n, distinct(callIds));
    EXPECT_EQ(2 * n, distinct(inviteCSeqs));
    EXPECT_EQ(n, distinct(registerCSeqs));
    EXPECT_EQ(n, distinct(subscribeCSeqs));
    EXPECT_EQ(1u, distinct(registerCallIds));
    EXPECT_EQ(1u, distinct(registerTags));
    EXPECT_EQ(1u, distinct(subscribeCallIds));
    EXPECT_FALSE(registerTags[0].empty());
    // The counters end exactly where the requests say.
    Built last(s->createRegisterRequest(60));
    // The 360 requests used 2000 to 2359, so the next one is 2360. A skipped number would show
    // here, though not in the counts of distinct values.
    EXPECT_EQ(std::to_string(2000 + n), last.cseq());
}

} // namespace
