// Responses built from requests.
//
// Covers: the general builder as a table over the cases that differ (a 100
// outside a dialog, a 180, 486 and 485 in a dialog, the 401 of the general
// builder with the stack's realm or its proxy address), the 401 challenge,
// the 302 with Diversion, the reason phrases (NOTIFY 481, SUBSCRIBE 202, the
// three texts for codes libosip2 has no phrase for), the SUBSCRIBE headers
// and their order, and the session-timer headers of a dialog's record on
// 200/422 to an UPDATE and on a 180 to a re-INVITE.
// Left out: the Warning texts (added by the handlers that refuse requests).
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPStack.h"
#include "SessionTimerInfo.h"
#include "SipTestMessages.h"
#include "StackTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

using qvtest::Message;
using qvtest::parse;
using qvtest::render;
using qvtest::request;

namespace {

// SetUp gives this to the stack as its contact. The tests expect it back unchanged, angle brackets
// included, in Contact and at the start of Diversion.
const char* const kContact = "<sip:1001@127.0.0.1:5062>";
// Plays three parts: the realm when the 401 row expects no configured one, the realm passed
// straight to the challenge overload, and the host of the 302 Contact.
const char* const kProxy = "proxy.example.com";
const char* const kUserAgentPrefix = "Quorvantel";

// A dialog whose session-timer record the test sets.
class TimerDialog : public SIPDialog {
public:
    explicit TimerDialog(SIPStack* stack) : SIPDialog(stack) {}
    void giveTimer(int interval, int minSe, int refresher, bool require)
    {
        // The old record is deleted before a new one is made, so a table can call this once per
        // row and no value carries over from the row before.
        delete sessionTimer;
        sessionTimer = new SessionTimerInfo();
        sessionTimer->interval = interval;
        sessionTimer->minSe = minSe;
        sessionTimer->refresher = refresher;
        sessionTimer->requireTimer = require ? 1 : 0;
    }
};

std::string toTag(osip_message_t* m)
{
    osip_generic_param_t* tag = nullptr;
    if (m->to == nullptr || osip_to_get_tag(m->to, &tag) != OSIP_SUCCESS || tag == nullptr ||
        tag->gvalue == nullptr)
        return "<none>";
    return tag->gvalue;
}

// Name and value of every header libosip2 keeps unparsed, in order.
std::vector<std::pair<std::string, std::string>> unparsed(osip_message_t* m)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < osip_list_size(&m->headers); ++i) {
        auto* h = static_cast<osip_header_t*>(osip_list_get(&m->headers, i));
        // std::string cannot be built from a null pointer, so a header without a name or value is
        // recorded with an empty string.
        out.emplace_back(h->hname != nullptr ? h->hname : "", h->hvalue != nullptr ? h->hvalue : "");
    }
    return out;
}

std::string unparsedValue(osip_message_t* m, char const* name)
{
    for (auto const& h : unparsed(m)) {
        if (strcasecmp(h.first.c_str(), name) == 0)
            return h.second;
    }
    return "<none>";
}

std::vector<std::string> names(osip_message_t* m)
{
    std::vector<std::string> out;
    for (auto const& h : unparsed(m))
        out.push_back(h.first);
    return out;
}

std::string wwwAuthenticate(osip_message_t* m)
{
    osip_www_authenticate_t* w = nullptr;
    // libosip2 returns the position found or a negative error, so 0 is a success here and the test
    // has to be for less than zero.
    if (osip_message_get_www_authenticate(m, 0, &w) < 0 || w == nullptr)
        return "<none>";
    char* text = nullptr;
    osip_www_authenticate_to_str(w, &text);
    std::string out = text != nullptr ? text : "";
    // The text was allocated by libosip2 and has to go back through osip_free, which may be set to
    // a different allocator than free.
    osip_free(text);
    return out;
}

// Keeps the order of the message. This matters because Record-Route order determines the route
// set, so a reversed copy has to fail the comparison.
std::vector<std::string> recordRoutes(osip_message_t* m)
{
    std::vector<std::string> out;
    for (int i = 0; i < osip_list_size(&m->record_routes); ++i) {
        char* text = nullptr;
        osip_record_route_to_str(static_cast<osip_record_route_t*>(osip_list_get(&m->record_routes, i)), &text);
        out.push_back(text != nullptr ? text : "");
        osip_free(text);
    }
    return out;
}

std::vector<std::string> contacts(osip_message_t* m)
{
    std::vector<std::string> out;
    for (int i = 0; i < osip_list_size(&m->contacts); ++i) {
        char* text = nullptr;
        osip_contact_to_str(static_cast<osip_contact_t*>(osip_list_get(&m->contacts, i)), &text);
        out.push_back(text != nullptr ? text : "");
        osip_free(text);
    }
    return out;
}

// Takes the built response's message (freed with the test).
Message take(SIPResponse* response)
{
    // The message is taken out before the wrapper is deleted and is used afterwards, so this
    // relies on deleting a SIPResponse leaving its message alone. A null response becomes a null
    // Message, which the callers' ASSERT_NE catches.
    Message m(response != nullptr ? response->getMessage() : nullptr);
    delete response;
    return m;
}

class ResponseBuilder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lines below dereference the stack, so a failed start has to stop here. GoogleTest
        // then skips the test body but still runs TearDown, where dialog is still null and
        // deleting it does nothing.
        ASSERT_TRUE(stack.ok);
        stack->setContact(kContact);
        stack->setProxyUrl(kProxy);
        // Two different Record-Route entries let the tests check both that the headers are copied
        // and that their order is kept.
        invite = parse(request("INVITE", "Record-Route: <sip:p1.example.com;lr>\r\n"
                                         "Record-Route: <sip:p2.example.com;lr>\r\n"));
        ASSERT_NE(nullptr, invite);
        // A UAS dialog made from the INVITE and our 180 with a local tag.
        Message answer = parse("SIP/2.0 180 Ringing\r\n"
                               "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK776asdhds\r\n"
                               "To: Bob <sip:bob@example.com>;tag=localtag77\r\n"
                               "From: Alice <sip:alice@example.com>;tag=1928301774\r\n"
                               "Call-ID: a84b4c76e66710@pc33.example.com\r\n"
                               "CSeq: 314159 INVITE\r\n"
                               "Contact: <sip:1001@127.0.0.1:5062>\r\n"
                               "Content-Length: 0\r\n\r\n");
        ASSERT_NE(nullptr, answer);
        osip_dialog_t* od = nullptr;
        // As UAS, libosip2 takes the local tag from the To of the answer, here localtag77, and the
        // remote tag from the From of the INVITE. Responses in the dialog are later expected to
        // carry localtag77.
        ASSERT_EQ(OSIP_SUCCESS, osip_dialog_init_as_uas(&od, invite.get(), answer.get()));
        dialog = new TimerDialog(stack.get());
        // The libosip2 dialog is handed over here, and the test neither keeps nor frees it.
        dialog->setDialog(od);
    }
    // The dialog was built with a pointer to the stack. TearDown runs before the fixture's members
    // are destroyed, so the dialog goes while the stack still exists.
    void TearDown() override { delete dialog; }

    qvtest::RunningStack stack{TRANSPORT_UDP, 500, 4000, false};
    Message invite;
    TimerDialog* dialog = nullptr;
};

TEST_F(ResponseBuilder, GeneralBuilderTable)
{
    struct Case {
        char const* name;
        bool inDialog;
        int code;
        char const* realm;  // stack realm setting for 401
        bool tag;           // To tag expected
        bool contact;       // our Contact and the Record-Route copy expected
        bool userAgent;     // User-Agent (else Server + WWW-Authenticate)
        char const* expectedRealm;
    };
    // The neighbours 485 and 486 differ on purpose: in a dialog, 485 carries our Contact and the
    // Record-Route copy like 180 and 200, while 486 and 500 do not. The 180 outside a dialog shows
    // that the code alone is not enough.
    const Case cases[] = {
        {"100 outside a dialog", false, 100, nullptr, false, false, true, nullptr},
        {"180 outside a dialog", false, 180, nullptr, true, false, true, nullptr},
        {"180 in a dialog", true, 180, nullptr, true, true, true, nullptr},
        {"200 in a dialog", true, 200, nullptr, true, true, true, nullptr},
        {"486 in a dialog", true, 486, nullptr, true, false, true, nullptr},
        {"485 in a dialog", true, 485, nullptr, true, true, true, nullptr},
        {"500 in a dialog", true, 500, nullptr, true, false, true, nullptr},
        {"401 with the realm setting", true, 401, "gw.example.com", true, false, false, "gw.example.com"},
        {"401 without realm setting", true, 401, "", true, false, false, kProxy},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one stack, so a realm set here stays for the rows after it. Null leaves
        // the setting as it is; a new 401 row should name its own realm.
        if (c.realm != nullptr)
            stack->setRealm(c.realm);
        // The wrapper borrows the message: it goes out of scope at the end of the row, while
        // invite is used again by the next row and freed by the fixture.
        SIPRequest req(invite.get());
        Message m = take(req.createResponse(c.inDialog ? dialog : nullptr, c.code, nullptr));
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(c.code, m->status_code);
        // EXPECT_STREQ accepts two null pointers as equal, so without this check a missing phrase
        // could pass for a code that libosip2 does not know.
        ASSERT_NE(nullptr, m->reason_phrase);
        EXPECT_STREQ(osip_message_get_reason(c.code), m->reason_phrase);
        std::string tag = toTag(m.get());
        // In a dialog the tag must be the one the dialog was made with. Outside one the value is
        // not known beforehand, so only its presence is checked, and a 100 must have none.
        if (!c.tag)
            EXPECT_EQ("<none>", tag);
        else if (c.inDialog)
            EXPECT_EQ("localtag77", tag);
        else
            EXPECT_NE("<none>", tag);

        // Dialog-forming copies.
        ASSERT_EQ(osip_list_size(&invite->vias), osip_list_size(&m->vias));
        EXPECT_STREQ(static_cast<osip_via_t*>(osip_list_get(&invite->vias, 0))->host,
                     static_cast<osip_via_t*>(osip_list_get(&m->vias, 0))->host);
        ASSERT_NE(nullptr, m->from);
        // Zero means that the tags match, as with strcmp.
        EXPECT_EQ(0, osip_from_tag_match(invite->from, m->from));
        ASSERT_NE(nullptr, m->call_id);
        // libosip2 splits the Call-ID at the @, so number holds just the part before it.
        EXPECT_STREQ("a84b4c76e66710", m->call_id->number);
        ASSERT_NE(nullptr, m->cseq);
        EXPECT_STREQ("314159", m->cseq->number);
        EXPECT_STREQ("INVITE", m->cseq->method);
        ASSERT_NE(nullptr, m->content_length);
        EXPECT_STREQ("0", m->content_length->value);
        EXPECT_EQ(10, osip_list_size(&m->allows));

        if (c.contact) {
            EXPECT_EQ(std::vector<std::string>({kContact}), contacts(m.get()));
            EXPECT_EQ(std::vector<std::string>({"<sip:p1.example.com;lr>", "<sip:p2.example.com;lr>"}),
                      recordRoutes(m.get()));
        } else {
            EXPECT_TRUE(contacts(m.get()).empty());
            EXPECT_TRUE(recordRoutes(m.get()).empty());
        }

        if (c.userAgent) {
            EXPECT_EQ(0u, unparsedValue(m.get(), "User-Agent").rfind(kUserAgentPrefix, 0))
                << unparsedValue(m.get(), "User-Agent");
            EXPECT_EQ("<none>", unparsedValue(m.get(), "Server"));
            EXPECT_EQ("<none>", wwwAuthenticate(m.get()));
            // The whole list is compared, so an extra, missing or reordered unparsed header fails
            // the row.
            EXPECT_EQ(std::vector<std::string>({"Supported", "User-Agent"}), names(m.get()));
        } else {
            EXPECT_EQ("<none>", unparsedValue(m.get(), "User-Agent"));
            EXPECT_EQ("Quorvantel KB6XX", unparsedValue(m.get(), "Server"));
            std::string w = wwwAuthenticate(m.get());
            // The quotes are part of the search text, so a realm that merely contains the expected
            // name does not match.
            EXPECT_NE(std::string::npos, w.find(std::string("realm=\"") + c.expectedRealm + "\"")) << w;
            EXPECT_NE(std::string::npos, w.find("qop=\"auth\"")) << w;
            EXPECT_EQ(std::vector<std::string>({"Supported", "Server"}), names(m.get()));
        }
        EXPECT_EQ("replaces, path, timer, eventlist", unparsedValue(m.get(), "Supported"));
    }
}

// The challenge of the remote reboot: Server and WWW-Authenticate with a
// nonce that starts with the time of building, no User-Agent, a tag.
TEST_F(ResponseBuilder, DigestChallenge)
{
    Message notify = parse(request("NOTIFY", "Event: resync\r\n"));
    ASSERT_NE(nullptr, notify);
    SIPRequest req(notify.get());
    // The clock is read on both sides of the build, so the time in the nonce can be checked
    // against an inclusive range even if the second changes in between.
    long before = static_cast<long>(time(nullptr));
    Message m = take(req.createResponse(kProxy));
    long after = static_cast<long>(time(nullptr));
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(401, m->status_code);
    EXPECT_STREQ("Unauthorized", m->reason_phrase);
    EXPECT_NE("<none>", toTag(m.get()));
    EXPECT_EQ("<none>", unparsedValue(m.get(), "User-Agent"));
    EXPECT_EQ(std::vector<std::string>({"Supported", "Server"}), names(m.get()));
    EXPECT_EQ("Quorvantel KB6XX", unparsedValue(m.get(), "Server"));
    EXPECT_TRUE(contacts(m.get()).empty());
    EXPECT_EQ(10, osip_list_size(&m->allows));

    osip_www_authenticate_t* w = nullptr;
    ASSERT_GE(osip_message_get_www_authenticate(m.get(), 0, &w), 0);
    ASSERT_NE(nullptr, w);
    EXPECT_STREQ("Digest", w->auth_type);
    // libosip2 keeps the quotes of quoted parameters in the string, so realm and qop are compared
    // with them, while algorithm is a bare token.
    EXPECT_STREQ("\"proxy.example.com\"", w->realm);
    EXPECT_STREQ("\"auth\"", w->qop_options);
    EXPECT_STREQ("MD5", w->algorithm);
    ASSERT_NE(nullptr, w->nonce);
    // The +1 skips the opening quote. strtol then reads digits up to the first other character, so
    // the time must not be followed directly by another digit.
    long stamp = strtol(w->nonce + 1, nullptr, 10);
    EXPECT_GE(stamp, before) << w->nonce;
    EXPECT_LE(stamp, after) << w->nonce;
    // The nonce carries more than the time: it cannot be guessed.
    EXPECT_GT(strlen(w->nonce), std::to_string(stamp).size() + 2) << w->nonce;
}

TEST_F(ResponseBuilder, RedirectWithDiversion)
{
    SIPRequest req(invite.get());
    // This overload takes a target and a reason instead of a code. The target becomes the user
    // part of the Contact at the stack's proxy, and the stack's own contact goes into Diversion
    // with the reason appended.
    Message m = take(req.createResponse(dialog, "2002", "unavailable"));
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(302, m->status_code);
    EXPECT_STREQ("Moved Temporarily", m->reason_phrase);
    EXPECT_EQ(std::vector<std::string>({"<sip:2002@proxy.example.com>"}), contacts(m.get()));
    EXPECT_EQ(std::string(kContact) + ";reason=unavailable", unparsedValue(m.get(), "Diversion"));
    EXPECT_EQ("localtag77", toTag(m.get()));
    // Without a dialog there is no stack to name.
    EXPECT_EQ(nullptr, req.createResponse(nullptr, "2002", "unavailable"));
}

TEST_F(ResponseBuilder, ReasonPhrases)
{
    Message notify = parse(request("NOTIFY", "Event: message-summary\r\n"));
    Message subscribe = parse(request("SUBSCRIBE", "Event: message-summary\r\n"));
    ASSERT_NE(nullptr, notify);
    ASSERT_NE(nullptr, subscribe);
    struct Case {
        osip_message_t* request;
        int code;
        char const* reason;
        char const* expected;
    };
    // The method counts as well as the code. 481 to a NOTIFY and 202 to a SUBSCRIBE replace even a
    // phrase the caller passes, while 481 to an INVITE keeps the usual text. Elsewhere the
    // caller's phrase wins, as "Busy" does for 486, and 499 and 299 show the fallback.
    const Case cases[] = {
        {notify.get(), 481, "Call/Transaction Does Not Exist", "Subscription Does Not Exist"},
        {notify.get(), 481, nullptr, "Subscription Does Not Exist"},
        {subscribe.get(), 202, nullptr, "Accepted subscription"},
        {subscribe.get(), 202, "OK", "Accepted subscription"},
        {invite.get(), 481, nullptr, "Call/Transaction Does Not Exist"},
        {invite.get(), 486, "Busy", "Busy"},
        {invite.get(), 499, nullptr, "Unknown code"},
        {invite.get(), 299, nullptr, "Unknown code"},
        {invite.get(), 101, nullptr, "Dialog Establishement"},
        {invite.get(), 433, nullptr, "Anonymity Disallowed"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.request->sip_method);
        SIPRequest req(c.request);
        Message m = take(req.createResponse(nullptr, c.code, c.reason));
        ASSERT_NE(nullptr, m);
        EXPECT_STREQ(c.expected, m->reason_phrase);
    }
}

TEST_F(ResponseBuilder, SubscribeHeaders)
{
    struct Case {
        char const* name;
        std::string extra;
        std::vector<std::string> order;
        char const* event;
    };
    // Expires is echoed only if the request has it. Event is present in all three rows: copied
    // under its full name even when the request used the compact "o", and set to presence when the
    // request has none.
    const Case cases[] = {
        {"Expires and Event", "Event: message-summary\r\nExpires: 3600\r\n",
         {"Expires", "Event", "Supported", "User-Agent"}, "message-summary"},
        {"compact Event, no Expires", "o: dialog\r\n", {"Event", "Supported", "User-Agent"}, "dialog"},
        {"no Event", "Expires: 60\r\n", {"Expires", "Event", "Supported", "User-Agent"}, "presence"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Message subscribe = parse(request("SUBSCRIBE", c.extra));
        ASSERT_NE(nullptr, subscribe);
        SIPRequest req(subscribe.get());
        Message m = take(req.createResponse(nullptr, 200, nullptr));
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(c.order, names(m.get()));
        EXPECT_EQ(c.event, unparsedValue(m.get(), "Event"));
        // The row without Expires has nothing to compare, and the expected order already tells
        // which rows carry it.
        if (c.order.front() == "Expires") {
            EXPECT_EQ(c.extra.find("3600") != std::string::npos ? "3600" : "60", unparsedValue(m.get(), "Expires"));
        }
    }
}

TEST_F(ResponseBuilder, SessionTimerHeaders)
{
    Message update = parse(request("UPDATE"));
    Message options = parse(request("OPTIONS"));
    ASSERT_NE(nullptr, update);
    ASSERT_NE(nullptr, options);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        char const* name;
        osip_message_t* request;
        int code;
        int interval;
        int minSe;
        int refresher;
        bool require;
        Headers timerHeaders;  // the unparsed headers after User-Agent
    };
    // Refresher 1 is written as uas, 2 as uac, and 0 leaves the parameter out. Min-SE appears only
    // on the 422, and the 180 carries at most Require. An interval of 0 suppresses everything,
    // even with the timer required, and so does an OPTIONS request.
    const Case cases[] = {
        {"200 to UPDATE, we refresh", update.get(), 200, 1800, 90, 1, false,
         {{"Session-Expires", "1800;refresher=uas"}}},
        {"200 to UPDATE, peer refreshes", update.get(), 200, 1800, 90, 2, true,
         {{"Session-Expires", "1800;refresher=uac"}, {"Require", "timer"}}},
        {"200 to re-INVITE, nobody named", invite.get(), 200, 600, 90, 0, false, {{"Session-Expires", "600"}}},
        {"422 to UPDATE", update.get(), 422, 1800, 1200, 1, false,
         {{"Session-Expires", "1800;refresher=uas"}, {"Min-SE", "1200"}}},
        {"180 to re-INVITE, required", invite.get(), 180, 1800, 90, 1, true, {{"Require", "timer"}}},
        {"180 to re-INVITE, not required", invite.get(), 180, 1800, 90, 1, false, {}},
        {"no interval", update.get(), 200, 0, 90, 1, true, {}},
        {"OPTIONS", options.get(), 200, 1800, 90, 1, true, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        dialog->giveTimer(c.interval, c.minSe, c.refresher, c.require);
        SIPRequest req(c.request);
        Message m = take(req.createResponse(dialog, c.code, nullptr));
        ASSERT_NE(nullptr, m);
        Headers all = unparsed(m.get());
        // Guards the two indexed reads and the begin() + 2 below, which would run past the end of
        // a shorter list.
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ("Supported", all[0].first);
        EXPECT_EQ("User-Agent", all[1].first);
        // Compares all that follows User-Agent, so an empty expectation means that no further
        // unparsed header may be there.
        EXPECT_EQ(c.timerHeaders, Headers(all.begin() + 2, all.end()));
    }
    // Without a dialog there is no record to render.
    SIPRequest req(update.get());
    Message m = take(req.createResponse(nullptr, 200, nullptr));
    ASSERT_NE(nullptr, m);
    EXPECT_EQ("<none>", unparsedValue(m.get(), "Session-Expires"));
}

// A response is built from a message, and the request message stays the
// caller's; a request wrapper without a message gives an empty response.
TEST_F(ResponseBuilder, RemembersRequestAndSurvivesEmptyWrapper)
{
    SIPRequest req(invite.get());
    SIPResponse* response = req.createResponse(dialog, 180, nullptr);
    ASSERT_NE(nullptr, response);
    // Compares pointers, not contents: the response refers to the caller's message itself, not to
    // a copy.
    EXPECT_EQ(invite.get(), response->getRequest());
    // Here no Message takes over the built message as in take(), so it has to be freed explicitly
    // before the wrapper is deleted.
    response->freeMessage();
    delete response;

    SIPRequest empty(nullptr);
    SIPResponse* none = empty.createResponse(nullptr, 200, nullptr);
    // Unlike the 302 overload without a dialog, which returns null, this one returns a response
    // object whose message is null. Callers have to check both levels.
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(nullptr, none->getMessage());
    delete none;
}

} // namespace
