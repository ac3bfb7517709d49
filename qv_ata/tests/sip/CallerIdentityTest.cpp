// Caller identity of an incoming INVITE.
//
// Covers: Privacy: id first (any letter case, whatever else the request
// carries, also under feature 114), P-Asserted-Identity with SIP and tel
// URIs, the fall-through to Remote-Party-ID and From, From URIs without a
// user part (sip:, sips:, tel:), display names without their quotes,
// feature 114, and the requests and responses that give nothing.
#include "CallerIdentity.h"
#include "SIPAccount.h"
#include "SipTestMessages.h"

#include <gtest/gtest.h>

#include <string>

using qvtest::Message;
using qvtest::parse;

namespace {

// Builds a request that differs between cases only in its From value, its extra header lines and
// its method. The tag is appended straight after `from`, so URI parameters in a case have to sit
// inside the angle brackets, as in <tel:+4930123;phone-context=x>, to stay apart from the header's
// own.
std::string invite(std::string const& from, std::string const& extra, std::string const& method = "INVITE")
{
    // The method goes into both the request line and CSeq, so the BYE and "invite" cases stay
    // consistent messages. `extra` may be empty; otherwise each of its lines must end in CR LF,
    // because Content-Length follows directly.
    return method + " sip:bob@192.0.2.2 SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK74bf9\r\n"
                    "From: " + from + ";tag=9fxced76sl\r\n"
                    "To: <sip:bob@192.0.2.2>\r\n"
                    "Call-ID: 3848276298220188511@192.0.2.1\r\n"
                    "CSeq: 1 " + method + "\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
}

// Owns the two strings that parseCallerId hands back through its reference parameters and releases
// them when the scope ends, also when an ASSERT leaves the test early. Both start as null, so a
// test can tell "nothing was set" from an empty string.
struct Identity {
    char* name = nullptr;
    char* number = nullptr;
    ~Identity()
    {
        osip_free(name);
        osip_free(number);
    }
};

TEST(CallerIdentity, MessageRuleTable)
{
    const int standard = SIPAccount::SF_STANDARD;
    const int fromOnly = SIPAccount::SF_114;
    struct Case {
        char const* name;
        std::string text;
        int feature;
        bool result;
        char const* display; // nullptr: none
        // Null just in the rows whose result is false; a null display also occurs with a true
        // result, when the chosen header has no display name.
        char const* number;
    } cases[] = {
        {"privacy id wins", invite("\"Alice\" <sip:alice@example.com>",
                                   "Privacy: ID\r\nP-Asserted-Identity: \"Desk\" <sip:100@example.com>\r\n"),
         standard, true, "Anonymous", "anonymous"},
        {"privacy id wins under 114", invite("<sip:alice@example.com>", "Privacy: id\r\n"), fromOnly, true,
         "Anonymous", "anonymous"},
        {"other privacy ignored", invite("<sip:alice@example.com>", "Privacy: header\r\n"), standard, true,
         nullptr, "alice"},
        {"asserted sip identity over From",
         invite("\"Alice\" <sip:alice@example.com>", "P-Asserted-Identity: \"Front Desk\" <sip:100@example.com>\r\n"),
         standard, true, "Front Desk", "100"},
        {"asserted tel identity with parameters",
         invite("<sip:alice@example.com>", "P-Asserted-Identity: \"Bob\" <tel:+15551234;phone-context=example.com>\r\n"),
         standard, true, "Bob", "+15551234"},
        {"asserted tel identity without name",
         invite("<sip:alice@example.com>", "P-Asserted-Identity: <tel:5551234>\r\n"), standard, true, nullptr,
         "5551234"},
        {"asserted identity without user falls to Remote-Party-ID",
         invite("<sip:alice@example.com>",
                "P-Asserted-Identity: <sip:example.com>\r\n"
                "Remote-Party-ID: \"Reception\" <sip:200@example.com>;party=calling\r\n"),
         standard, true, "Reception", "200"},
        {"asserted identity without user falls to From",
         invite("\"Alice\" <sip:alice@example.com>", "P-Asserted-Identity: <sip:example.com>\r\n"), standard, true,
         "Alice", "alice"},
        {"unreadable asserted identity falls to From",
         invite("<sip:alice@example.com>", "P-Asserted-Identity: <<<\r\n"), standard, true, nullptr, "alice"},
        {"From without user part", invite("<sip:example.com:5070;transport=udp>", ""), standard, true, nullptr,
         "example.com:5070;transport=udp"},
        {"From sips without user part keeps the scheme", invite("\"S\" <sips:secure.example.com>", ""), standard,
         true, "S", "sips:secure.example.com"},
        {"From tel URI", invite("<tel:+4930123;phone-context=x>", ""), standard, true, nullptr, "+4930123"},
        {"114 takes From only",
         invite("\"Alice\" <sip:alice@example.com>",
                "P-Asserted-Identity: \"Desk\" <sip:100@example.com>\r\nRemote-Party-ID: <sip:200@example.com>\r\n"),
         fromOnly, true, "Alice", "alice"},
        {"BYE gives nothing", invite("<sip:alice@example.com>", "", "BYE"), standard, false, nullptr, nullptr},
        {"lower-case method gives nothing", invite("<sip:alice@example.com>", "", "invite"), standard, false,
         nullptr, nullptr},
        {"response gives nothing",
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\nFrom: <sip:a@x>;tag=1\r\n"
         "To: <sip:b@y>;tag=2\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n",
         standard, false, nullptr, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Message m = parse(c.text);
        // Ends the whole test, not just this row, since a message that did not parse leaves
        // nothing to examine.
        ASSERT_NE(nullptr, m);
        // A new pair for each row, so strings from an earlier row cannot affect the null checks.
        Identity id;
        EXPECT_EQ(c.result, CallerIdentity::parseCallerId(m.get(), c.feature, id.name, id.number));
        if (c.display == nullptr)
            EXPECT_EQ(nullptr, id.name) << id.name;
        else
            EXPECT_STREQ(c.display, id.name);
        if (c.number == nullptr)
            EXPECT_EQ(nullptr, id.number) << id.number;
        else
            EXPECT_STREQ(c.number, id.number);
    }
}

// The inputs that have no From to fall back on: a whole INVITE without the header, then null
// header pointers.
TEST(CallerIdentity, MissingFromAndMissingHeader)
{
    std::string text = invite("<sip:alice@example.com>", "");
    // Cuts from "From:" up to "To:", which removes the complete line with its CR LF because To
    // comes directly after From in invite().
    text.erase(text.find("From:"), text.find("To:") - text.find("From:"));
    Message m = parse(text);
    ASSERT_NE(nullptr, m);
    Identity id;
    EXPECT_FALSE(CallerIdentity::parseCallerId(m.get(), SIPAccount::SF_STANDARD, id.name, id.number));
    EXPECT_EQ(nullptr, id.number);

    char* name = nullptr;
    char* number = nullptr;
    // The casts pick the overload; a bare nullptr would fit both pointer types. The two calls
    // share the same variables, so the checks below cover both.
    EXPECT_FALSE(CallerIdentity::parseCallerId(static_cast<osip_header_t*>(nullptr), name, number));
    EXPECT_FALSE(CallerIdentity::parseCallerId(static_cast<osip_from_t*>(nullptr), name, number));
    EXPECT_EQ(nullptr, name);
    EXPECT_EQ(nullptr, number);
}

} // namespace
