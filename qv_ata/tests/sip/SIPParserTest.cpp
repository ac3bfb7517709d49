// The parse repairs on top of libosip2: Call-Info, Alert-Info and Error-Info
// values without a bracketed URI, and the one-character tel URI in To.
//
// Covers: a bare Alert-Info parameter (with and without a leading ';', a
// bare word, lower-case header names, the compact To), comma lists mixing
// both forms, folded values, values the library still cannot read, texts that
// need no repair (no copy made), the body left alone, the To URI rendered as
// received, the value parser and the header adder.
// Left out: a one-character tel URI in other headers (only To is repaired).
#include "SIPParser.h"
#include "SipTestMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qvtest::Message;
using qvtest::parse;
using qvtest::render;
using qvtest::request;

namespace {

struct Param {
    std::string name;
    std::string value; // "(none)" for a parameter without value
};

std::vector<Param> paramsOf(osip_call_info_t* info)
{
    std::vector<Param> out;
    for (int i = 0; i < osip_list_size(&info->gen_params); ++i) {
        auto* p = static_cast<osip_generic_param_t*>(osip_list_get(&info->gen_params, i));
        out.push_back({p->gname, p->gvalue != nullptr ? p->gvalue : "(none)"});
    }
    return out;
}

// One cast serves all three lists because Alert-Info and Error-Info entries are read as
// osip_call_info_t too. Callers check the list size first, as an index past the end yields null.
osip_call_info_t* infoAt(osip_list_t* list, int i)
{
    return static_cast<osip_call_info_t*>(osip_list_get(list, i));
}

TEST(InfoHeaders, ValuesWithoutBracketedUriInMessages)
{
    struct Case {
        char const* name;
        char const* header;
        int list; // 0 call, 1 alert, 2 error
        std::vector<std::string> elements;
        std::vector<std::vector<Param>> params;
    } cases[] = {
        {"ring parameter", "Alert-Info: info=ring2\r\n", 1, {"<http://127.0.0.1>"}, {{{"info", "ring2"}}}},
        {"leading semicolon", "Alert-Info: ;info=ring2\r\n", 1, {"<http://127.0.0.1>"}, {{{"info", "ring2"}}}},
        {"bare word", "Alert-Info: Bellcore-dr2\r\n", 1, {"<http://127.0.0.1>"}, {{{"Bellcore-dr2", "(none)"}}}},
        {"lower-case name", "alert-info: info=ring4\r\n", 1, {"<http://127.0.0.1>"}, {{{"info", "ring4"}}}},
        {"bracketed URI untouched", "Alert-Info: <http://www.example.com/moo.wav>;info=ring2\r\n", 1,
         {"<http://www.example.com/moo.wav>"}, {{{"info", "ring2"}}}},
        {"list of both forms", "Call-Info: <http://x.example.com/i.png>;purpose=icon, answer-after=0\r\n", 0,
         {"<http://x.example.com/i.png>", "<http://127.0.0.1>"}, {{{"purpose", "icon"}}, {{"answer-after", "0"}}}},
        {"folded list", "Alert-Info: info=ring3,\r\n  <http://a.example.com/r.wav>\r\n", 1,
         {"<http://127.0.0.1>", "<http://a.example.com/r.wav>"}, {{{"info", "ring3"}}, {}}},
        {"Error-Info", "Error-Info: reason=busy\r\n", 2, {"<http://127.0.0.1>"}, {{{"reason", "busy"}}}},
        {"unreadable value still dropped", "Alert-Info: ;;\r\n", 1, {}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Message m = parse(request("INVITE", c.header));
        ASSERT_NE(nullptr, m);
        osip_list_t* list = c.list == 0 ? &m->call_infos : c.list == 1 ? &m->alert_infos : &m->error_infos;
        ASSERT_EQ(static_cast<int>(c.elements.size()), osip_list_size(list));
        for (size_t i = 0; i < c.elements.size(); ++i) {
            osip_call_info_t* info = infoAt(list, static_cast<int>(i));
            EXPECT_EQ(c.elements[i], info->element);
            auto params = paramsOf(info);
            ASSERT_EQ(c.params[i].size(), params.size());
            for (size_t k = 0; k < params.size(); ++k) {
                EXPECT_EQ(c.params[i][k].name, params[k].name);
                EXPECT_EQ(c.params[i][k].value, params[k].value);
            }
        }
    }
}

TEST(InfoHeaders, OnlyTheHeaderSectionIsRewritten)
{
    std::string ordinary = request("INVITE", "Alert-Info: <http://a.example.com/r.wav>\r\n",
                                   "Alert-Info: info=ring2\r\n");
    std::string out = "untouched";
    // tel starts as true and out with a known text, so the checks below show that prepare resets
    // tel but leaves out alone when there is nothing to repair.
    bool tel = true;
    EXPECT_FALSE(SIPParser::prepare(ordinary.data(), ordinary.size(), out, tel));
    EXPECT_EQ("untouched", out);
    EXPECT_FALSE(tel);

    // Here the same line stands in the header section and in the body, and only the header copy
    // may change. The body line is 24 characters long, 22 and the line end, which is what the
    // substr further down cuts from the end.
    std::string needing = request("INVITE", "Alert-Info: info=ring2\r\n", "Alert-Info: info=ring2\r\n");
    ASSERT_TRUE(SIPParser::prepare(needing.data(), needing.size(), out, tel));
    EXPECT_NE(std::string::npos, out.find("Alert-Info: <http://127.0.0.1>;info=ring2\r\n"));
    // The body keeps its bytes (and Content-Length stays right).
    EXPECT_EQ("Alert-Info: info=ring2\r\n", out.substr(out.size() - 24));

    // Line ends before the start line are passed over, as the library does.
    std::string leading = "\r\n\r\n" + needing;
    // A blank line normally ends the header section. If the leading ones were taken for that end,
    // the Alert-Info after them would not be repaired.
    Message m = parse(leading);
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(1, osip_list_size(&m->alert_infos));
    EXPECT_STREQ("<http://127.0.0.1>", infoAt(&m->alert_infos, 0)->element);
}

TEST(OneCharacterTelUri, ParsesAndRendersAsReceived)
{
    struct Case {
        char const* name;
        char const* to;
        char const* rendered;
    } cases[] = {
        {"plain", "To: <tel:5>\r\n", "To: <tel:5>\r\n"},
        {"with tag", "To: <tel:5>;tag=a6c85cf\r\n", "To: <tel:5>;tag=a6c85cf\r\n"},
        {"compact name", "t: <tel:#>\r\n", "To: <tel:#>\r\n"},
        {"display name", "To: Five <tel:5>\r\n", "To: Five <tel:5>\r\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = request("INVITE");
        size_t to = text.find("To:");
        // The count runs from "To:" through the CRLF, so the old line goes completely and c.to
        // brings its own line end.
        text.replace(to, text.find("\r\n", to) + 2 - to, c.to);
        // Both entry points must repair: parse wraps the message in an event, parseMessage returns
        // it bare. In the event case m is only a view of ev->sip, which osip_event_free releases
        // together with the event, so exactly one of the two frees below may run.
        for (bool asEvent : {false, true}) {
            SCOPED_TRACE(asEvent ? "event" : "message");
            osip_message_t* m = nullptr;
            osip_event_t* ev = nullptr;
            if (asEvent) {
                ev = SIPParser::parse(text.data(), text.size());
                ASSERT_NE(nullptr, ev);
                m = ev->sip;
            } else {
                m = SIPParser::parseMessage(text.data(), text.size());
            }
            ASSERT_NE(nullptr, m);
            ASSERT_NE(nullptr, m->to);
            EXPECT_STREQ("tel", m->to->url->scheme);
            // libosip2 keeps what follows a non-SIP scheme in string. A length of one shows that
            // nothing from the repair remains in the URI.
            EXPECT_EQ(1u, strlen(m->to->url->string));
            EXPECT_NE(std::string::npos, render(m).find(c.rendered)) << render(m);
            if (ev != nullptr)
                osip_event_free(ev);
            else
                osip_message_free(m);
        }
    }

    // The library alone refuses such a message; two characters need nothing.
    std::string plain = request("INVITE");
    // 29 is the length of the replaced text: 8 for "To: Bob " and 21 for the bracketed URI; the
    // CRLF stays. The parse below goes straight to libosip2, past SIPParser, to show the refusal.
    plain.replace(plain.find("To: Bob <sip:bob@example.com>"), 29, "To: <tel:5>");
    osip_message_t* raw = nullptr;
    osip_message_init(&raw);
    EXPECT_NE(OSIP_SUCCESS, osip_message_parse(raw, plain.data(), plain.size()));
    osip_message_free(raw);
    std::string two = request("INVITE");
    two.replace(two.find("To: Bob <sip:bob@example.com>"), 29, "To: <tel:55>");
    std::string out;
    bool tel = false;
    EXPECT_FALSE(SIPParser::prepare(two.data(), two.size(), out, tel));
}

TEST(MultipartBody, RepeatedPartContentTypeIsNotLost)
{
    // libosip2 alone leaks the first Content-Type of the second part (LSan
    // reports it when the repair is missing).
    std::string body = "--b1\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
                       "--b1\r\nContent-Type: text/plain\r\ncontent-type : application/sscc\r\n\r\n"
                       "digit=42\r\n--b1--\r\n";
    std::string text = request("INFO", "Content-Type: multipart/mixed;boundary=b1\r\n", body);
    std::string out;
    bool tel = false;
    ASSERT_TRUE(SIPParser::prepare(text.data(), text.size(), out, tel));
    // "X-Content-Ty" has the same 12 characters as "Content-Type", so the rename shifts nothing
    // and the Content-Length stays right. The earlier of the two headers is renamed; the later one
    // stays and decides the part's type, here sscc.
    EXPECT_EQ(text.size(), out.size());
    EXPECT_NE(std::string::npos, out.find("X-Content-Ty: text/plain\r\ncontent-type : application/sscc"));

    // parse gets the original text, not out, so this also covers the repair as the parser applies
    // it by itself.
    Message m = parse(text);
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(2, osip_list_size(&m->bodies));
    auto* second = static_cast<osip_body_t*>(osip_list_get(&m->bodies, 1));
    ASSERT_NE(nullptr, second->content_type);
    EXPECT_STREQ("sscc", second->content_type->subtype);

    // Outside a multipart body nothing is renamed.
    std::string plain = request("INFO", "Content-Type: text/plain\r\n",
                                "--x\r\nContent-Type: a/b\r\nContent-Type: c/d\r\n\r\n");
    // The body looks like parts, yet the outer Content-Type is text/plain, so prepare must not
    // touch the repeated names.
    EXPECT_FALSE(SIPParser::prepare(plain.data(), plain.size(), out, tel));
}

TEST(CallInfoValue, LenientParse)
{
    // Leading blanks and one leading semicolon are passed over; what follows is read as
    // parameters. A missing closing bracket turns the whole text into one parameter name.
    // ";;info=x" fails because the second semicolon leaves an empty name, and ";=x" fails on an
    // empty name too.
    struct Case {
        char const* value;
        int rc;
        char const* element;
        std::vector<Param> params;
    } cases[] = {
        {"info=ring2", OSIP_SUCCESS, "<http://127.0.0.1>", {{"info", "ring2"}}},
        {";info=ring2", OSIP_SUCCESS, "<http://127.0.0.1>", {{"info", "ring2"}}},
        {"  ring5", OSIP_SUCCESS, "<http://127.0.0.1>", {{"ring5", "(none)"}}},
        {"<http://a.example.com/x>;info=ring2", OSIP_SUCCESS, "<http://a.example.com/x>", {{"info", "ring2"}}},
        {"<http://a.example.com/x", OSIP_SUCCESS, "<http://127.0.0.1>", {{"<http://a.example.com/x", "(none)"}}},
        {";;info=x", OSIP_SYNTAXERROR, nullptr, {}},
        {";=x", OSIP_SYNTAXERROR, nullptr, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        osip_call_info_t* info = nullptr;
        // The caller makes info and frees it whatever parseCallInfo returns, so a failed parse
        // must leave it fit for osip_call_info_free. Its content is looked at only after success.
        ASSERT_EQ(OSIP_SUCCESS, osip_call_info_init(&info));
        EXPECT_EQ(c.rc, SIPParser::parseCallInfo(info, c.value));
        if (c.rc == OSIP_SUCCESS) {
            EXPECT_STREQ(c.element, info->element);
            auto params = paramsOf(info);
            ASSERT_EQ(c.params.size(), params.size());
            for (size_t k = 0; k < params.size(); ++k) {
                EXPECT_EQ(c.params[k].name, params[k].name);
                EXPECT_EQ(c.params[k].value, params[k].value);
            }
        }
        osip_call_info_free(info);
    }
}

TEST(CallInfoValue, AddedHeaderRenders)
{
    Message m = parse(request("INVITE"));
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(OSIP_SUCCESS, SIPParser::addInfoHeader(m.get(), SIPParser::INFO_ALERT, "info=ring2"));
    EXPECT_EQ(OSIP_SUCCESS, SIPParser::addInfoHeader(m.get(), SIPParser::INFO_CALL, "answer-after=0"));
    // The refused value must not leave a half-built entry: error_infos is still empty at the end,
    // while the two accepted values render with the placeholder URI in front.
    EXPECT_NE(OSIP_SUCCESS, SIPParser::addInfoHeader(m.get(), SIPParser::INFO_ERROR, ";;"));
    std::string text = render(m.get());
    EXPECT_NE(std::string::npos, text.find("Alert-Info: <http://127.0.0.1>;info=ring2\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Call-Info: <http://127.0.0.1>;answer-after=0\r\n")) << text;
    EXPECT_EQ(0, osip_list_size(&m->error_infos));
}

} // namespace
