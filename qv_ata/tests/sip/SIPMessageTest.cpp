// SIP message wrapper and header policy.
//
// Covers: the fixed header texts (User-Agent with the lock asterisk and its
// 63-character cut, Supported in its four forms, the ten Allow values,
// P-Asserted-Identity quoting, the session-timer adders), the order of the
// headers libosip2 keeps unparsed, the SDP body, the session-timer parse,
// getHeader, the CANCEL built from an INVITE, completeForDialog, wrappers
// without a message and the ownership rules (checked by ASan: deleting a
// wrapper keeps the message, freeMessage twice frees once).
// Left out: addContentType(SDP*) itself (it only hands SDP::getString() to
// addSdpText, which is tested here).
#include "SIPMessage.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SipTestMessages.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using qvtest::Message;
using qvtest::parse;
using qvtest::render;
using qvtest::request;

namespace {

// Each TEST_F runs on its own freshly parsed INVITE. msg keeps the message alive for the length of
// the test, and the SIPMessage wrappers built on msg.get() only borrow it, so none of these tests
// calls freeMessage on it.
class MessageFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        msg = parse(request("INVITE"));
        ASSERT_NE(nullptr, msg);
    }
    Message msg;
};

TEST_F(MessageFixture, UnparsedHeaderPolicyTexts)
{
    // Both strings are long enough to pass the cut. "Quorvantel " takes 11 of the 63 characters,
    // so 52 of the 80 M remain and the version and the lock asterisk are lost. The opening quote
    // takes one of the 255, so 254 of the 300 N remain, and neither the closing quote nor the URI
    // survives.
    std::string longModel(80, 'M');
    std::string longName(300, 'N');
    // add is a std::function because the two cut rows capture the long strings by reference.
    // header is the name to look up: the compact form is stored as "k", and getHeader does not
    // translate between short and long names.
    struct Case {
        char const* name;
        std::function<void(SIPMessage&)> add;
        char const* header;
        std::string value;
    } cases[] = {
        {"Min-SE", [](SIPMessage& m) { m.addMinSe(90); }, "Min-SE", "90"},
        {"Session-Expires bare", [](SIPMessage& m) { m.addSessionExpires(1800); }, "Session-Expires", "1800"},
        {"Session-Expires uac", [](SIPMessage& m) { m.addSessionExpiresUac(1800); }, "Session-Expires",
         "1800;refresher=uac"},
        {"Session-Expires uas", [](SIPMessage& m) { m.addSessionExpiresUas(90); }, "Session-Expires",
         "90;refresher=uas"},
        {"Supported with 100rel", [](SIPMessage& m) { m.addSupportedHeader(true, false); }, "Supported",
         "replaces, path, timer, 100rel, eventlist"},
        {"Supported plain", [](SIPMessage& m) { m.addSupportedHeader(false, false); }, "Supported",
         "replaces, path, timer, eventlist"},
        {"Supported compact", [](SIPMessage& m) { m.addSupportedHeader(false, true); }, "k",
         "replaces, path, timer, eventlist"},
        {"Supported compact 100rel", [](SIPMessage& m) { m.addSupportedHeader(true, true); }, "k",
         "replaces, path, timer, 100rel, eventlist"},
        {"User-Agent", [](SIPMessage& m) { m.addUAHeader("KB6XX", "2.1.7", false); }, "User-Agent",
         "Quorvantel KB6XX 2.1.7"},
        {"User-Agent locked", [](SIPMessage& m) { m.addUAHeader("KB6XX", "2.1.7", true); }, "User-Agent",
         "Quorvantel KB6XX 2.1.7*"},
        {"User-Agent cut at 63", [&](SIPMessage& m) { m.addUAHeader(longModel.c_str(), "1.0", true); },
         "User-Agent", ("Quorvantel " + longModel).substr(0, 63)},
        {"PAI quoted", [](SIPMessage& m) { m.addPAIHeader("<sip:100@example.com>", "Front Desk"); },
         "P-Asserted-Identity", "\"Front Desk\" <sip:100@example.com>"},
        {"PAI already quoted", [](SIPMessage& m) { m.addPAIHeader("<sip:100@example.com>", "\"Desk\""); },
         "P-Asserted-Identity", "\"Desk\" <sip:100@example.com>"},
        {"PAI empty name", [](SIPMessage& m) { m.addPAIHeader("<sip:100@example.com>", ""); },
         "P-Asserted-Identity", "<sip:100@example.com>"},
        {"PAI no name", [](SIPMessage& m) { m.addPAIHeader("<sip:100@example.com>", nullptr); },
         "P-Asserted-Identity", "<sip:100@example.com>"},
        {"PAI cut at 255", [&](SIPMessage& m) { m.addPAIHeader("<sip:1@x>", longName.c_str()); },
         "P-Asserted-Identity", ("\"" + longName).substr(0, 255)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new message per row is needed because getHeader returns the first match. With one
        // shared message the second Session-Expires or Supported row would read the value left by
        // the row before it.
        Message m = parse(request("INVITE"));
        ASSERT_NE(nullptr, m);
        SIPMessage wrapper(m.get());
        c.add(wrapper);
        ASSERT_NE(nullptr, wrapper.getHeader(c.header));
        EXPECT_EQ(c.value, wrapper.getHeader(c.header));
    }
}

// The methods are stored as separate entries of msg->allows, one value each, not as one comma
// list. Comparing whole vectors checks the count, the order and the absence of duplicates at once,
// and also shows that the parsed INVITE brings no Allow of its own.
TEST_F(MessageFixture, AllowListsTenMethodsInOrder)
{
    SIPMessage wrapper(msg.get());
    wrapper.addAllowHeader();
    std::vector<std::string> allows;
    for (int i = 0; i < osip_list_size(&msg->allows); ++i)
        allows.push_back(static_cast<osip_allow_t*>(osip_list_get(&msg->allows, i))->value);
    std::vector<std::string> expected = {"INVITE", "ACK",    "OPTIONS", "CANCEL", "BYE",
                                         "SUBSCRIBE", "NOTIFY", "INFO",   "REFER",  "UPDATE"};
    EXPECT_EQ(expected, allows);
}

TEST_F(MessageFixture, UnparsedHeadersRenderInTheOrderAdded)
{
    SIPMessage wrapper(msg.get());
    wrapper.addUAHeader("M", "V", false);
    wrapper.addSupportedHeader(false, false);
    wrapper.addSessionExpiresUac(1800);
    wrapper.addMinSe(90);
    wrapper.addHeader("Event", "message-summary");
    std::string text = render(msg.get());
    size_t last = 0;
    for (char const* h : {"User-Agent: ", "Supported: ", "Session-Expires: ", "Min-SE: ", "Event: "}) {
        SCOPED_TRACE(h);
        size_t at = text.find(h);
        ASSERT_NE(std::string::npos, at) << text;
        EXPECT_GT(at, last);
        last = at;
    }
}

TEST_F(MessageFixture, SdpBodyAndItsAbsence)
{
    SIPMessage wrapper(msg.get());
    // The parsed request already has Content-Length 0.
    EXPECT_EQ(0, wrapper.addSdpText("v=0\r\n"));
    // "v=0\r\n" is three characters and a line end of two, hence the Content-Length "5". It
    // replaces the parsed "0", because the message has room for one content_length and not a list
    // of them.
    ASSERT_NE(nullptr, msg->content_type);
    EXPECT_STREQ("application", msg->content_type->type);
    EXPECT_STREQ("sdp", msg->content_type->subtype);
    EXPECT_STREQ("5", msg->content_length->value);
    ASSERT_EQ(1, osip_list_size(&msg->bodies));
    EXPECT_NE(std::string::npos, render(msg.get()).find("\r\n\r\nv=0\r\n"));

    // The cast gives both entries the type char const*; a bare nullptr beside "" would leave the
    // loop's list without a common type. Null and empty text must act alike: result 0,
    // Content-Length still "0", no Content-Type and no body.
    for (char const* empty : {static_cast<char const*>(nullptr), ""}) {
        SCOPED_TRACE(empty == nullptr ? "no text" : "empty text");
        Message m = parse(request("INVITE"));
        SIPMessage w(m.get());
        EXPECT_EQ(0, w.addSdpText(empty));
        EXPECT_STREQ("0", m->content_length->value);
        EXPECT_EQ(nullptr, m->content_type);
        EXPECT_EQ(0, osip_list_size(&m->bodies));
    }
}

TEST(SessionTimerParse, Table)
{
    // The rows fill SessionTimerInfo in the order interval, minSe, refresher, requireTimer,
    // supportedTimer, allowUpdate, with refresher 0 for nobody, 1 for uac and 2 for uas. In these
    // rows a record comes back when Supported or Require names timer or when a Min-SE is present,
    // even one without digits. Session-Expires or Allow alone yields null, and expect is then not
    // compared. 99999999999999 does not fit an int and becomes INT_MAX.
    struct Case {
        char const* name;
        char const* headers;
        bool record;
        SessionTimerInfo expect;
    } cases[] = {
        {"uas refresher with Supported", "Session-Expires: 1800;refresher=uas\r\nSupported: timer\r\n", true,
         {1800, 0, 2, 0, 1, 0}},
        {"Session-Expires alone gives nothing", "Session-Expires: 1800;refresher=uas\r\n", false, {}},
        {"refresher in capitals names nobody", "Session-Expires: 1800;refresher=UAC\r\nSupported: timer\r\n",
         true, {1800, 0, 0, 0, 1, 0}},
        {"Require timer, uac", "Session-Expires: 90;refresher=uac\r\nRequire: timer\r\n", true,
         {90, 0, 1, 1, 0, 0}},
        {"Min-SE alone keeps the record", "Min-SE: 120\r\n", true, {0, 120, 0, 0, 0, 0}},
        {"Supported in a list, Allow UPDATE", "Supported: 100rel, timer\r\nAllow: INVITE, UPDATE\r\n", true,
         {0, 0, 0, 0, 1, 1}},
        {"Allow UPDATE alone gives nothing", "Allow: INVITE, UPDATE\r\n", false, {}},
        {"Supported without timer", "Supported: 100rel\r\nSession-Expires: 600\r\n", false, {}},
        {"compact forms", "k: timer\r\nx: 600;refresher=uac\r\n", true, {600, 0, 1, 0, 1, 0}},
        {"overlarge interval", "Session-Expires: 99999999999999\r\nSupported: timer\r\n", true,
         {INT_MAX, 0, 0, 0, 1, 0}},
        {"interval without digits", "Session-Expires: ;refresher=uas\r\nMin-SE: x\r\n", true,
         {0, 0, 2, 0, 0, 0}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Message m = parse(request("INVITE", c.headers));
        ASSERT_NE(nullptr, m);
        SIPMessage wrapper(m.get());
        std::unique_ptr<SessionTimerInfo> info(wrapper.getSessionTimer());
        // Presence is asserted before any field is read. Without this a missing record would be
        // skipped by the next line and pass unnoticed.
        ASSERT_EQ(c.record, info != nullptr);
        if (!info)
            continue;
        EXPECT_EQ(c.expect.interval, info->interval);
        EXPECT_EQ(c.expect.minSe, info->minSe);
        EXPECT_EQ(c.expect.refresher, info->refresher);
        EXPECT_EQ(c.expect.requireTimer, info->requireTimer);
        EXPECT_EQ(c.expect.supportedTimer, info->supportedTimer);
        EXPECT_EQ(c.expect.allowUpdate, info->allowUpdate);
    }
}

TEST(GetHeader, NameWithoutCaseAndStartPosition)
{
    Message m = parse(request("INVITE", "Event: first\r\nX-Other: o\r\nEVENT: second\r\n"));
    ASSERT_NE(nullptr, m);
    SIPMessage wrapper(m.get());
    EXPECT_STREQ("first", wrapper.getHeader("event"));
    // Positions: 0 Max-Forwards, 1 Event, 2 X-Other, 3 EVENT.
    EXPECT_STREQ("first", wrapper.getHeader("Event", 1));
    // The start position is inclusive: from 1 the search still finds the entry at 1, from 2 it
    // passes X-Other and reaches EVENT at 3. Position 4 is one past the last of the four entries
    // and gives null.
    EXPECT_STREQ("second", wrapper.getHeader("Event", 2));
    EXPECT_EQ(nullptr, wrapper.getHeader("Event", 4));
    EXPECT_EQ(nullptr, wrapper.getHeader("Absent"));
    // Parsed headers are not in the unparsed list.
    EXPECT_EQ(nullptr, wrapper.getHeader("Call-ID"));
}

TEST(WrapperWithoutMessage, DoesNothing)
{
    // A default-built wrapper holds a null message, and each call must leave it at that. addHeader
    // and addSdpText return 0 here as well, so a result of 0 does not prove that anything was
    // added.
    SIPMessage none;
    EXPECT_EQ(nullptr, none.getMessage());
    EXPECT_EQ(nullptr, none.getHeader("Via"));
    EXPECT_EQ(0, none.addHeader("X", "y"));
    none.addMinSe(90);
    none.addAllowHeader();
    EXPECT_EQ(0, none.addSdpText("v=0\r\n"));
    EXPECT_EQ(nullptr, none.toString());
    EXPECT_EQ(nullptr, none.getSessionTimer());
    none.freeMessage();
    SIPRequest noRequest(nullptr);
    EXPECT_EQ(nullptr, noRequest.createCancel());
}

TEST(Ownership, WrapperLeavesMessageAndFreeMessageFreesOnce)
{
    // raw stays a plain pointer because the test frees the message through freeMessage; an owning
    // Message would free it a second time. The size taken from the second request call fits the
    // data of the first only because both calls yield the same text.
    osip_message_t* raw = SIPParser::parseMessage(request("OPTIONS").data(), request("OPTIONS").size());
    ASSERT_NE(nullptr, raw);
    {
        SIPRequest* wrapper = new SIPRequest(raw);
        wrapper->addHeader("X-Test", "1");
        delete wrapper;
    }
    // Still valid after the wrapper is gone (ASan would report a use after free).
    SIPMessage again(raw);
    EXPECT_STREQ("1", again.getHeader("X-Test"));
    char* text = again.toString();
    ASSERT_NE(nullptr, text);
    // The 40 characters are the whole request line: 8 for "OPTIONS ", 22 for the URI, a blank, 7
    // for "SIP/2.0" and 2 for the line end.
    EXPECT_EQ(0, strncmp(text, "OPTIONS sip:bob@192.0.2.2:5060 SIP/2.0\r\n", 40));
    osip_free(text);
    again.freeMessage();
    // freeMessage clears the wrapper's pointer. That turns the second call into a no-op, as with a
    // wrapper that was built without a message.
    EXPECT_EQ(nullptr, again.getMessage());
    again.freeMessage();
}

TEST(CreateCancel, CopiesTheInvitesTransactionHeaders)
{
    // The added headers test the selection: the second Via and the Record-Route must stay out of
    // the CANCEL, both Routes must be carried over in order, and the Max-Forwards of 12 must not
    // show up in place of 70.
    Message invite = parse(request("INVITE",
                                   "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKsecond\r\n"
                                   "Route: <sip:p1.example.com;lr>\r\n"
                                   "Route: <sip:p2.example.com;lr>\r\n"
                                   "Record-Route: <sip:rr.example.com;lr>\r\n"
                                   "Max-Forwards: 12\r\n"));
    ASSERT_NE(nullptr, invite);
    SIPRequest wrapper(invite.get());
    std::unique_ptr<SIPRequest> cancel(wrapper.createCancel());
    ASSERT_NE(nullptr, cancel);
    // createCancel returns a wrapper and a message that both belong to the caller. cancel deletes
    // only the wrapper, so owned takes the message. owned is declared later and destroyed first,
    // which works because the wrapper's destructor leaves the message alone.
    Message owned(cancel->getMessage());
    osip_message_t* c = owned.get();

    EXPECT_STREQ("CANCEL", c->sip_method);
    EXPECT_STREQ("SIP/2.0", c->sip_version);
    EXPECT_EQ(0, c->status_code);
    EXPECT_STREQ("314159", c->cseq->number);
    EXPECT_STREQ("CANCEL", c->cseq->method);
    EXPECT_STREQ("a84b4c76e66710", c->call_id->number);
    EXPECT_STREQ("bob", c->req_uri->username);
    EXPECT_STREQ("192.0.2.2", c->req_uri->host);
    osip_generic_param_t* tag = nullptr;
    // The INVITE opens a dialog and its To has no tag yet, so the CANCEL must not carry one, while
    // the From tag is taken over unchanged.
    EXPECT_NE(OSIP_SUCCESS, osip_to_get_tag(c->to, &tag));
    ASSERT_EQ(OSIP_SUCCESS, osip_from_get_tag(c->from, &tag));
    EXPECT_STREQ("1928301774", tag->gvalue);

    ASSERT_EQ(1, osip_list_size(&c->vias));
    osip_generic_param_t* branch = nullptr;
    auto* via = static_cast<osip_via_t*>(osip_list_get(&c->vias, 0));
    ASSERT_EQ(OSIP_SUCCESS, osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch));
    EXPECT_STREQ("z9hG4bK776asdhds", branch->gvalue);

    ASSERT_EQ(2, osip_list_size(&c->routes));
    EXPECT_STREQ("p1.example.com",
                 static_cast<osip_route_t*>(osip_list_get(&c->routes, 0))->url->host);
    EXPECT_STREQ("p2.example.com",
                 static_cast<osip_route_t*>(osip_list_get(&c->routes, 1))->url->host);
    EXPECT_EQ(0, osip_list_size(&c->record_routes));
    EXPECT_STREQ("70", cancel->getHeader("Max-Forwards"));
    ASSERT_NE(nullptr, cancel->getHeader("User-Agent"));
    EXPECT_EQ(0, strncmp("Quorvantel", cancel->getHeader("User-Agent"), 10)) << qvtest::render(c);
}

TEST(CreateCancel, MissingHeaderGivesNone)
{
    std::string text = request("INVITE");
    // Cuts from "Call-ID:" up to "CSeq:", which removes exactly one header as long as the Call-ID
    // line stands directly before the CSeq line. The parser accepts the result, so createCancel
    // itself must notice the null call_id and return null rather than a partial request.
    text.erase(text.find("Call-ID:"), text.find("CSeq:") - text.find("Call-ID:"));
    Message invite = parse(text);
    ASSERT_NE(nullptr, invite);
    ASSERT_EQ(nullptr, invite->call_id);
    SIPRequest wrapper(invite.get());
    EXPECT_EQ(nullptr, wrapper.createCancel());
}

// A response with the answered request set, as the response builders do.
class AnsweringResponse : public SIPResponse {
public:
    AnsweringResponse(osip_message_t* response, osip_message_t* answered) : SIPResponse(response)
    {
        request = answered;
    }
};

TEST(CompleteForDialog, CopiesRecordRoutesAndSetsContact)
{
    Message invite = parse(request("INVITE", "Record-Route: <sip:rr1.example.com;lr>\r\n"
                                             "Record-Route: <sip:rr2.example.com;lr>\r\n"));
    Message response = parse("SIP/2.0 180 Ringing\r\n"
                             "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK776asdhds\r\n"
                             "To: <sip:bob@example.com>;tag=9\r\nFrom: <sip:alice@example.com>;tag=1\r\n"
                             "Call-ID: x\r\nCSeq: 1 INVITE\r\nContact: <sip:old@192.0.2.9>\r\n"
                             "Content-Length: 0\r\n\r\n");
    ASSERT_NE(nullptr, invite);
    ASSERT_NE(nullptr, response);
    AnsweringResponse wrapper(response.get(), invite.get());
    EXPECT_EQ(invite.get(), wrapper.getRequest());
    wrapper.completeForDialog("<sip:gw@192.0.2.5:5060>");

    ASSERT_EQ(2, osip_list_size(&response->record_routes));
    EXPECT_STREQ("rr1.example.com",
                 static_cast<osip_record_route_t*>(osip_list_get(&response->record_routes, 0))->url->host);
    EXPECT_STREQ("rr2.example.com",
                 static_cast<osip_record_route_t*>(osip_list_get(&response->record_routes, 1))->url->host);
    ASSERT_EQ(1, osip_list_size(&response->contacts));
    EXPECT_STREQ("gw", static_cast<osip_contact_t*>(osip_list_get(&response->contacts, 0))->url->username);

    // Without a Contact text only the routes are added.
    wrapper.completeForDialog(nullptr);
    // Record-Routes are appended, not replaced: 2 from the first call and 2 from this one make 4.
    // Calling the method twice on one response thus doubles the routes.
    EXPECT_EQ(4, osip_list_size(&response->record_routes));
    EXPECT_EQ(1, osip_list_size(&response->contacts));

    // A wrapper around a received response has no request: nothing happens.
    SIPResponse received(response.get());
    EXPECT_EQ(nullptr, received.getRequest());
    received.completeForDialog("<sip:x@y>");
    EXPECT_EQ(4, osip_list_size(&response->record_routes));
}

TEST(RandomStr, DecimalThirtyTwoBitNumbers)
{
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        qvtest::Text t(SIPMessage::random_str());
        ASSERT_NE(nullptr, t);
        std::string s(t.get());
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(std::string::npos, s.find_first_not_of("0123456789")) << s;
        EXPECT_LE(std::stoull(s), 4294967295ull);
        seen.insert(s);
    }
    // Only two different values among the eight are asked for. Requiring eight would fail on a
    // legal repeat, while eight equal 32-bit draws point to a generator that does not advance.
    EXPECT_GT(seen.size(), 1u);
}

} // namespace
