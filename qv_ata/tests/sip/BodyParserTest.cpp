// NOTIFY (message-summary) and INFO (DTMF relay, hook flash, call-waiting
// caller ID) body parsers.
//
// Covers: the summary's name variants and letter case, the agreement of the
// waiting flag with the new count, unreadable summaries (garbled, negative,
// overflowing or missing counts, no waiting line) giving none, the Content-Type tests of both parsers,
// each DTMF tone form and the refused ones, the hook flash under the right
// and the wrong type, the caller-ID number end, a later body part of a
// multipart message, stristr.
#include "SIPCallWaitingCID.h"
#include "SIPDTMFRelay.h"
#include "SIPHookFlash.h"
#include "SIPInfoParser.h"
#include "SIPNotifyParser.h"
#include "SIPSimpleMessageSummary.h"
#include "SipTestMessages.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

using qvtest::Message;
using qvtest::parse;
using qvtest::request;

namespace {

// Builds and parses a request carrying the body. A null contentType leaves the Content-Type header
// out altogether, which is a different case from a header with a wrong value; the "no content
// type" rows rely on it.
Message withBody(char const* method, char const* contentType, std::string const& body)
{
    // The CRLF belongs to the header line, so extra is either one complete line or nothing.
    std::string extra = contentType != nullptr ? std::string("Content-Type: ") + contentType + "\r\n" : "";
    return parse(request(method, extra, body));
}

// Feeds each summary body through one parser and compares the flag and both counts. The flag
// expected is the one left after weighing the counts: "no" with 3/1 must come out as waiting, and
// "yes" without a count line must come out as one new message. A lone count such as "4" is read as
// 4/0, while "2/" with nothing after the slash refuses the whole summary.
TEST(NotifyParser, MessageSummaryTable)
{
    struct Case {
        char const* name;
        char const* contentType;
        char const* body;
        // Whether parse() must return a summary at all. When false, the three expectations after
        // it are not compared, so their values in those rows mean nothing.
        bool result;
        bool waiting;
        // The limits are those of int: 2147483647 is accepted, 2147483648 refuses the summary, and
        // so does a value of twenty nines, which does not fit 64 bits either.
        int newCount;
        int oldCount;
    } cases[] = {
        {"standard", "application/simple-message-summary",
         "Messages-Waiting: yes\r\nMessage-Account: sip:alice@example.com\r\nVoice-Message: 2/8 (0/2)\r\n", true,
         true, 2, 8},
        {"no but new messages", "application/simple-message-summary",
         "Messages-Waiting: no\r\nVoice-Message: 3/1\r\n", true, true, 3, 1},
        {"yes without counts", "application/simple-message-summary", "Messages-Waiting: yes\r\n", true, true, 1,
         0},
        {"no and nothing new", "application/simple-message-summary",
         "Messages-Waiting: no\r\nVoice-Message: 0/4\r\n", true, false, 0, 4},
        {"alternative names", "application/simple-message-summary",
         "Message-Waiting: YES\r\nVoicemail: 5/6\r\n", true, true, 5, 6},
        {"lower-case names and type", "APPLICATION/Simple-Message-Summary",
         "messages-waiting:yes\r\nvoice-message:   7/9\r\n", true, true, 7, 9},
        {"missing old count", "application/simple-message-summary",
         "Messages-Waiting: yes\r\nVoice-Message: 4\r\n", true, true, 4, 0},
        {"urgent counts after the counts", "application/simple-message-summary",
         "Messages-Waiting: yes\r\nVoice-Message: 1/0(1/0)\r\n", true, true, 1, 0},
        {"no with counts 0/0", "application/simple-message-summary",
         "Messages-Waiting: no\r\nVoice-Message: 0/0\r\n", true, false, 0, 0},
        {"no without counts", "application/simple-message-summary", "Messages-Waiting: no\r\n", true, false, 0,
         0},
        {"count at the very end", "application/simple-message-summary", "Messages-Waiting: yes\r\nVoice-Message: 3/2",
         true, true, 3, 2},
        // Unreadable summaries give none, so the lamp keeps its state.
        {"counts that are not numbers", "application/simple-message-summary",
         "Messages-Waiting: no\r\nVoice-Message: -3/x\r\n", false, false, 0, 0},
        {"letters for counts", "application/simple-message-summary",
         "Messages-Waiting: yes\r\nVoice-Message: x/y\r\n", false, false, 0, 0},
        {"negative new count", "application/simple-message-summary",
         "Messages-Waiting: yes\r\nVoice-Message: -1/5\r\n", false, false, 0, 0},
        {"negative old count", "application/simple-message-summary",
         "Messages-Waiting: yes\r\nVoice-Message: 1/-5\r\n", false, false, 0, 0},
        {"overlarge count", "application/simple-message-summary",
         "Messages-Waiting: yes\r\nVoice-Message: 99999999999999999999/1\r\n", false, false, 0, 0},
        {"count one above the int range", "application/simple-message-summary",
         "Messages-Waiting: yes\r\nVoice-Message: 1/2147483648\r\n", false, false, 0, 0},
        {"count at the top of the int range", "application/simple-message-summary",
         "Messages-Waiting: yes\r\nVoice-Message: 2147483647/0\r\n", true, true, INT_MAX, 0},
        {"missing counts", "application/simple-message-summary",
         "Messages-Waiting: yes\r\nVoice-Message:\r\n", false, false, 0, 0},
        {"slash without old count", "application/simple-message-summary",
         "Messages-Waiting: yes\r\nVoice-Message: 2/\r\n", false, false, 0, 0},
        {"slash without new count", "application/simple-message-summary",
         "Messages-Waiting: yes\r\nVoice-Message: /5\r\n", false, false, 0, 0},
        {"letters after a count", "application/simple-message-summary",
         "Messages-Waiting: yes\r\nVoice-Message: 2x/5\r\n", false, false, 0, 0},
        {"no Messages-Waiting line", "application/simple-message-summary", "Voice-Message: 2/5\r\n", false, false,
         0, 0},
        {"waiting neither yes nor no", "application/simple-message-summary",
         "Messages-Waiting: perhaps\r\nVoice-Message: 0/0\r\n", false, false, 0, 0},
        {"waiting value on the next line", "application/simple-message-summary",
         "Messages-Waiting:\r\nVoice-Message: 0/0\r\n", false, false, 0, 0},
        {"empty-ish text", "application/simple-message-summary", "\r\n", false, false, 0, 0},
        {"text/plain", "text/plain", "Messages-Waiting: yes\r\nVoice-Message: 2/8\r\n", false, false, 0, 0},
        {"no content type", nullptr, "Messages-Waiting: yes\r\n", false, false, 0, 0},
        {"no body", "application/simple-message-summary", "", false, false, 0, 0},
    };
    // One parser serves all rows, so anything it carried over from one body to the next would show
    // up as a wrong result in a later row.
    SIPNotifyParser parser;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Message m = withBody("NOTIFY", c.contentType, c.body);
        ASSERT_NE(nullptr, m);
        // The caller owns what parse() returns. Being declared after m, the summary is destroyed
        // before the message it was read from.
        std::unique_ptr<SIPSimpleMessageSummary> s(parser.parse(m.get()));
        // An ASSERT here ends the whole test at the first row that disagrees, so the rows after it
        // are not run. It also ensures that a missing summary passes the next check only where
        // none was expected.
        ASSERT_EQ(c.result, s != nullptr);
        if (!s)
            continue;
        EXPECT_EQ(SIPNotifyContent::CONTENT_MESSAGE_SUMMARY, s->getContentType());
        EXPECT_EQ(c.waiting, s->getMessagesWaiting());
        EXPECT_EQ(c.newCount, s->getNewMessages());
        EXPECT_EQ(c.oldCount, s->getOldMessages());
    }
}

// A hit is reported as a pointer into the searched text, so the checks compare addresses and not
// just contents.
TEST(NotifyParser, Stristr)
{
    char const* text = "abc Messages-WAITING: yes";
    // "abc " takes four characters, so the match starts at text + 4 although the letter case
    // differs on both sides.
    EXPECT_EQ(text + 4, SIPNotifyParser::stristr(text, "messages-waiting:"));
    // An empty needle and a null one both match at the very start of the text.
    EXPECT_EQ(text, SIPNotifyParser::stristr(text, ""));
    EXPECT_EQ(text, SIPNotifyParser::stristr(text, nullptr));
    // The text ends in "yes", so the needle runs out of text after three matching letters; a
    // partial match at the end must not count.
    EXPECT_EQ(nullptr, SIPNotifyParser::stristr(text, "yess"));
    EXPECT_EQ(nullptr, SIPNotifyParser::stristr(nullptr, "a"));
}

// One row for runInfoCases(); which of the last two fields is compared depends on kind.
struct InfoCase {
    char const* name;
    char const* contentType;
    char const* body;
    // Otherwise one of the SIPInfoContent::CONTENT_ values. A row with 0 expects parse() to return
    // null.
    int kind; // 0 none
    // Compared in DTMF relay rows only; elsewhere it is a filler 0.
    char digit;
    // Compared in call-waiting rows only. There "" means a number that is present but empty, which
    // differs from null.
    char const* number;
};

// Runs a table through one SIPInfoParser. The count is passed along because the array arrives as a
// bare pointer. A failing ASSERT leaves only this helper, not the calling test, so a check added
// after the call in a test would still run.
void runInfoCases(InfoCase const* cases, size_t count)
{
    SIPInfoParser parser;
    for (size_t i = 0; i < count; ++i) {
        InfoCase const& c = cases[i];
        SCOPED_TRACE(c.name);
        Message m = withBody("INFO", c.contentType, c.body);
        ASSERT_NE(nullptr, m);
        std::unique_ptr<SIPInfoContent> content(parser.parse(m.get()));
        if (c.kind == 0) {
            EXPECT_EQ(nullptr, content);
            continue;
        }
        ASSERT_NE(nullptr, content);
        // Must stay an ASSERT: the static_casts below trust this type and would misread an object
        // of another kind. A hook flash carries nothing further to compare, so for it this is the
        // last check.
        ASSERT_EQ(c.kind, content->getContentType());
        if (c.kind == SIPInfoContent::CONTENT_DTMF_RELAY) {
            auto* dtmf = static_cast<SIPDTMFRelay*>(content.get());
            EXPECT_EQ(c.digit, dtmf->getDigit());
            // Expected for every tone, including the row whose body says Duration=100: the
            // duration in the body does not reach the result.
            EXPECT_EQ(320, dtmf->getDuration());
        } else if (c.kind == SIPInfoContent::CONTENT_CALL_WAITING_CID) {
            auto* cid = static_cast<SIPCallWaitingCID*>(content.get());
            EXPECT_EQ(nullptr, cid->getName());
            // The number must exist before it is compared as a string, even in the row where it is
            // empty.
            ASSERT_NE(nullptr, cid->getNumber());
            EXPECT_STREQ(c.number, cid->getNumber());
        }
    }
}

// Signal takes the character itself or its number: 10 is '*', 11 is '#', 15 is 'D', and 16 is past
// the end. The huge value 4294967301 is 2^32 + 5, so a reader that dropped the overflow in 32 bits
// would wrongly report the digit 5.
TEST(InfoParser, DtmfRelayTable)
{
    const int D = SIPInfoContent::CONTENT_DTMF_RELAY;
    InfoCase cases[] = {
        {"digit with duration", "application/dtmf-relay", "Signal=5\r\nDuration=100\r\n", D, '5', nullptr},
        {"10 is star", "application/dtmf-relay", "Signal=10\r\n", D, '*', nullptr},
        {"11 is hash", "application/dtmf-relay", "Signal=11\r\n", D, '#', nullptr},
        {"15 is D", "application/dtmf-relay", "Signal=15\r\n", D, 'D', nullptr},
        {"letter A", "application/dtmf-relay", "Signal=A\r\n", D, 'A', nullptr},
        {"blanks and lower-case name", "application/dtmf-relay", "  signal = #\r\n", D, '#', nullptr},
        {"nortel type", "application/vnd.nortelnetworks.digits", "Signal=0\r\n", D, '0', nullptr},
        {"type in capitals", "Application/DTMF-Relay", "Signal=9\r\n", D, '9', nullptr},
        {"16 refused", "application/dtmf-relay", "Signal=16\r\n", 0, 0, nullptr},
        {"lower-case letter refused", "application/dtmf-relay", "Signal=a\r\n", 0, 0, nullptr},
        {"no number", "application/dtmf-relay", "Signal=\r\n", 0, 0, nullptr},
        {"hf is not a digit", "application/dtmf-relay", "Signal=hf\r\n", 0, 0, nullptr},
        {"no Signal", "application/dtmf-relay", "Duration=100\r\n", 0, 0, nullptr},
        {"huge number", "application/dtmf-relay", "Signal=4294967301\r\n", 0, 0, nullptr},
        {"other subtype", "application/x-unknown", "Signal=5\r\n", 0, 0, nullptr},
        {"not application", "text/dtmf-relay", "Signal=5\r\n", 0, 0, nullptr},
        {"no content type", nullptr, "Signal=5\r\n", 0, 0, nullptr},
    };
    runInfoCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// The two readers differ in strictness. Hook flash ignores letter case and blanks around both name
// and value, whereas "digit=" must match exactly but may stand in mid-line. The number stops at a
// blank, a line end or the end of the body, so "digit= 42" yields an empty number rather than 42
// or a refusal.
TEST(InfoParser, HookFlashAndCallWaitingTable)
{
    const int H = SIPInfoContent::CONTENT_HOOK_FLASH;
    const int C = SIPInfoContent::CONTENT_CALL_WAITING_CID;
    InfoCase cases[] = {
        {"hook flash", "application/hook-flash", "Signal=hf\r\n", H, 0, nullptr},
        {"hook flash blanks and case", "application/hook-flash", " SIGNAL = HF\r\n", H, 0, nullptr},
        {"hook flash wrong signal", "application/hook-flash", "Signal=5\r\n", 0, 0, nullptr},
        {"caller id line end", "application/sscc", "digit=42\r\n", C, 0, "42"},
        {"caller id at end of body", "application/sscc", "x digit=5551234", C, 0, "5551234"},
        {"caller id empty number", "application/sscc", "digit= 42\r\n", C, 0, ""},
        {"caller id without digit=", "application/sscc", "number=42\r\n", 0, 0, nullptr},
        {"caller id name is case-sensitive", "application/sscc", "DIGIT=42\r\n", 0, 0, nullptr},
    };
    runInfoCases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(InfoParser, LaterBodyPartOfMultipart)
{
    // The delimiter lines must agree with the boundary=b1 given in the header below. The closing
    // "--b1--" opens no further part, and the first part holds no "digit=", so a number can come
    // only from the second.
    std::string body = "--b1\r\nContent-Type: text/plain\r\n\r\nnothing here\r\n"
                       "--b1\r\nContent-Type: application/sscc\r\n\r\ndigit=5550101\r\n"
                       "--b1--\r\n";
    Message m = withBody("INFO", "multipart/mixed;boundary=b1", body);
    ASSERT_NE(nullptr, m);
    // Confirms that the message really was split in two; otherwise the checks below would not
    // exercise the step from one part to the next.
    ASSERT_EQ(2, osip_list_size(&m->bodies));
    SIPInfoParser parser;
    // The Content-Type test is on the message; the part reader itself passes
    // over the first part and reads the second.
    EXPECT_EQ(nullptr, parser.parse(m.get()));
    // Called directly, without parse() choosing a reader by the message's type, which is
    // multipart/mixed here.
    std::unique_ptr<SIPInfoContent> content(parser.parseCWCID(m.get()));
    ASSERT_NE(nullptr, content);
    EXPECT_STREQ("5550101", static_cast<SIPCallWaitingCID*>(content.get())->getNumber());
}

} // namespace
