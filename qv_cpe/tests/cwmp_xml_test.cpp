// XML pull parser, SOAP envelope writer and SOAP faults.
// Covers: envelopes with any prefixes, Header handling (cwmp:ID, HoldRequests,
// none, empty), envelopes that must be refused; element texts (predefined
// entities, &apos;, decimal and hexadecimal character references to UTF-8,
// references that stay as written, CRLF, CDATA, comments), texts read in
// pieces (also a character split between two reads), empty elements;
// navigation over a whole RPC with attributes; malformed attributes;
// hostile input (deep nesting, a truncated envelope at every byte, huge
// texts and names, entity declarations, random bytes) without crash or
// hang; an unread request larger than the receive area answered by fault
// 9004; the writer's escaping and envelope head; a message with a
// CommandKey holding '&' that validates against the CWMP schema and reads
// back unchanged; faults (Client/Server, escaping, only one per request,
// SetParameterValues entries, replacing a half-written response) validated
// against the schema by the test ACS.
// The parser is fed through a socket pair standing in for the ACS
// connection; messages that need validation go to the test ACS.
#include "AcsServer.h"
#include "TestRoot.h"
#include "cwmp/cwmp.h"
#include "cwmp/faults.h"
#include "cwmp/http.h"
#include "cwmp/xml.h"
#include "cwmp_test_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

using namespace cwmp;
using qvtest::AcsOptions;
using qvtest::AcsServer;

namespace {

// Builds an HTTP/1.1 answer whose length header is the byte count of the body, so an empty body
// gives "Content-Length: 0" and a body cut short on purpose is still a complete HTTP answer: what
// the parser then sees as truncated is the XML, not the transfer.
std::string ok_answer(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A stand-in for the ACS connection: a socket pair whose far end answers
// each request of the client with the next raw HTTP answer, and keeps what
// the client sent.
class Feed {
public:
    // The client c is borrowed and must outlive the Feed, since the destructor disconnects it. One
    // answer is handed out per request, in the order given.
    Feed(http_client* c, std::vector<std::string> answers) : c_(c)
    {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_));
        // The setup call comes first, and the fields below then put the client on the socket pair.
        // Marked as connected and plain, it talks to sv_[0], so nothing has to listen at the URL.
        EXPECT_EQ(0, http_setup(c, nullptr, "http://127.0.0.1:1/acs", HTTP_POST));
        c->sock = sv_[0];
        c->plain = 1;
        c->flags |= HTTP_F_CONNECTED;
        // The answers are captured by copy, because the thread goes on using them after the
        // constructor has returned and its parameter is gone.
        server_ = std::thread([this, answers] {
            for (const auto& a : answers) {
                if (!read_request())
                    return;
                // send may take just part of a large answer, such as the megabyte text, so the
                // loop goes on from off. It can block while the parser has not read enough to make
                // room, which is one reason this runs in its own thread.
                size_t off = 0;
                while (off < a.size()) {
                    // MSG_NOSIGNAL turns a write to a closed client into an error return. Without
                    // it SIGPIPE would end the whole test program when a test drops the connection
                    // early.
                    ssize_t n = send(sv_[1], a.data() + off, a.size() - off, MSG_NOSIGNAL);
                    if (n <= 0)
                        return;
                    off += static_cast<size_t>(n);
                }
            }
            // Closing the write direction lets a client that reads past the last answer see end of
            // stream instead of waiting forever.
            shutdown(sv_[1], SHUT_WR);
        });
    }
    // The order matters. Disconnecting the client first wakes a thread still blocked in recv or
    // send, then join waits for it, and sv_[1] is closed once no thread uses it. Joining first
    // could wait forever on a client that sends nothing more.
    ~Feed()
    {
        http_disconnect(c_);
        server_.join();
        close(sv_[1]);
    }
    // Every request the client completed so far.
    std::string sent()
    {
        // The server thread appends to sent_ while the test reads it, hence the lock and the
        // returned copy. A request is stored before its answer goes out, so a test that has
        // received the answer will find the request here.
        std::lock_guard<std::mutex> g(mtx_);
        return sent_;
    }

private:
    // Reads one whole request (Content-Length or chunked body).
    bool read_request()
    {
        // Collects bytes until one request is complete, then adds it to sent_. Whatever recv
        // delivers is counted to the current request, so this relies on the client waiting for an
        // answer before it sends the next one. End of stream or an error returns false and drops
        // the partial request.
        std::string req;
        size_t head_end = std::string::npos;
        // Stays npos when the head has no Content-Length; the end is then recognised by the last
        // chunk instead of by size.
        size_t need = std::string::npos;
        char buf[4096];
        for (;;) {
            if (head_end == std::string::npos && (head_end = req.find("\r\n\r\n")) != std::string::npos) {
                // Moves from the blank line to the first body byte. With a head of 100 bytes and a
                // Content-Length of 20, need becomes 120.
                head_end += 4;
                size_t cl = req.find("Content-Length: ");
                // The position check keeps the same words inside a body from being taken for the
                // header. The 16 is the length of "Content-Length: ", and stoul stops at the CR
                // after the digits.
                if (cl != std::string::npos && cl < head_end)
                    need = head_end + std::stoul(req.substr(cl + 16));
            }
            if (head_end != std::string::npos) {
                // The search starts two bytes before the body so that the CRLF ending the head can
                // serve as the one before the zero chunk. Otherwise a chunked request with an
                // empty body would not be seen as finished.
                if (need != std::string::npos ? req.size() >= need
                                              : req.find("\r\n0\r\n\r\n", head_end - 2) != std::string::npos)
                    break;
            }
            ssize_t n = recv(sv_[1], buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            req.append(buf, static_cast<size_t>(n));
        }
        std::lock_guard<std::mutex> g(mtx_);
        sent_ += req;
        return true;
    }

    http_client* c_;
    int sv_[2] = {-1, -1};
    std::thread server_;
    std::mutex mtx_;
    std::string sent_;
};

// The bodies of the requests in what a client sent (Content-Length ones).
std::vector<std::string> bodies(const std::string& sent)
{
    // Gives one entry per request with a Content-Length, including an empty string for an empty
    // POST. That is why tests that start with an empty POST look for their message in the second
    // entry. Chunked requests add no entry.
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = sent.find("Content-Length: ", pos)) != std::string::npos) {
        size_t len = std::stoul(sent.substr(pos + 16));
        size_t start = sent.find("\r\n\r\n", pos) + 4;
        out.push_back(sent.substr(start, len));
        // Continuing behind the body keeps a "Content-Length: " within its text from being read as
        // another request.
        pos = start + len;
    }
    return out;
}

// Holds just the opening Envelope tag, so whoever uses it has to add the Body and the closing
// tags.
const char* const k_envelope_head =
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">";

// Wraps one or more elements in a Body without a Header. The text goes in unescaped, which lets
// tests pass broken markup on purpose.
std::string in_body(const std::string& element)
{
    return std::string(k_envelope_head) + "<soap:Body>" + element + "</soap:Body></soap:Envelope>";
}

// Fixture for parser tests: p_ reads from c_, and feed_ plays the far end of that client. A test
// serves a document, calls parser_begin and then moves through the Body with the small helpers
// below.
class Xml : public ::testing::Test {
protected:
    void SetUp() override
    {
        c_ = new http_client();
        p_ = xml_parser();
        p_.http = c_;
    }
    void TearDown() override
    {
        // The Feed goes first because its destructor still disconnects c_.
        feed_.reset();
        delete c_;
    }
    // Makes body the answer to an empty POST, ready for the parser.
    void serve(const std::string& body) { serve_raw({ok_answer(body)}); }
    void serve_raw(std::vector<std::string> answers)
    {
        // The old Feed must be gone before the new one is built. In a plain assignment the new
        // constructor would put its socket into c_ first, and the old destructor would then
        // disconnect that new socket.
        feed_.reset();
        feed_ = std::make_unique<Feed>(c_, std::move(answers));
        // A fresh parser per document keeps position, id and flags of the previous one out of the
        // next. Tests that set fields such as id or cwmp_minor therefore do so after serving.
        p_ = xml_parser();
        p_.http = c_;
        // Ends an empty request. Its arrival at the far end is what releases the first answer.
        ASSERT_EQ(0, http_send_end(c_));
    }
    std::string name()
    {
        char buf[64];
        parser_getname(&p_, buf, sizeof buf);
        return buf;
    }
    // Joins the pieces parser_getel returns until it gives 0 or an error. The pieces are appended
    // by their length because a full buffer leaves no room for a terminator. A small size forces
    // many reads: 50006 bytes through a buffer of 1000 take at least 51.
    std::string text(int size = 4096)
    {
        std::string out;
        std::vector<char> buf(static_cast<size_t>(size));
        for (int n; (n = parser_getel(&p_, buf.data(), size)) > 0;)
            out.append(buf.data(), static_cast<size_t>(n));
        return out;
    }
    // Visits every element depth first, reading names, attributes and texts.
    // The number of elements seen (bounded by budget).
    int walk(int budget = 1000000)
    {
        // Walks with a depth counter instead of recursion. For <A><B/><C/></A> it goes down from A
        // to B (depth 1), across to C, finds no sibling, climbs to A (depth 0), finds no sibling
        // there either and returns 3.
        char nm[64], an[32], av[64], tx[256];
        int depth = 0, seen = 0;
        while (seen < budget) {
            ++seen;
            parser_getname(&p_, nm, sizeof nm);
            // The bound of 64 stops a parser that would keep returning attributes on broken input.
            // The loop also ends at an attribute with an empty value, since that returns 0 as
            // well.
            for (int i = 0; i < 64 && parser_getattr(&p_, an, sizeof an, av, sizeof av) > 0; ++i) {
            }
            // One read of up to 256 bytes, so a longer text is left partly unread and the move to
            // a child has to cope with that.
            parser_getel(&p_, tx, sizeof tx);
            if (parser_firstchild(&p_) == 0) {
                ++depth;
                continue;
            }
            while (parser_nextsibling(&p_) != 0) {
                // At depth 0 the walk is back on the level where it began, and climbing further
                // would leave the elements it was asked to visit. A failed climb, as in a cut
                // document, ends it too.
                if (depth == 0 || parser_parent(&p_) != 0)
                    return seen;
                --depth;
            }
        }
        return seen;
    }

    // Collects log output while a test runs, so that a test can check for a message.
    qvtest::LogCapture log;
    http_client* c_ = nullptr;
    xml_parser p_;
    std::unique_ptr<Feed> feed_;
};

// ---- envelopes ------------------------------------------------------------

TEST_F(Xml, EnvelopesAreReadWhateverTheirPrefixes)
{
    // The id is expected for refused envelopes too: "Header without Body" returns -1 but still
    // leaves "1", and the one cut in the Header leaves "12". The rpc field is compared on success
    // alone, and an empty Body is a success with an empty name.
    struct Case {
        const char* name;
        std::string body;
        int rc;
        const char* id;
        bool hold;
        const char* rpc;
    } cases[] = {
        {"soapenv prefix",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope xmlns:soapenv=\"s\" xmlns:cwmp=\"c\">\n"
         " <soapenv:Header><cwmp:ID soapenv:mustUnderstand=\"1\">1234</cwmp:ID></soapenv:Header>\n"
         " <soapenv:Body><cwmp:GetRPCMethods/></soapenv:Body></soapenv:Envelope>",
         0, "1234", false, "GetRPCMethods"},
        {"SOAP-ENV prefix, HoldRequests 1",
         "<SOAP-ENV:Envelope><SOAP-ENV:Header><cwmp:ID>7</cwmp:ID><cwmp:HoldRequests>1</cwmp:HoldRequests>"
         "</SOAP-ENV:Header><SOAP-ENV:Body><cwmp:Reboot><CommandKey>k</CommandKey></cwmp:Reboot></SOAP-ENV:Body>"
         "</SOAP-ENV:Envelope>",
         0, "7", true, "Reboot"},
        {"HoldRequests true",
         "<Envelope><Header><HoldRequests>true</HoldRequests></Header><Body><X/></Body></Envelope>", 0, "", true, "X"},
        {"HoldRequests 1 within white space",
         "<Envelope><Header><HoldRequests>\n\t 1 \r\n</HoldRequests></Header><Body><X/></Body></Envelope>", 0, "",
         true, "X"},
        {"HoldRequests true within white space",
         "<Envelope><Header><HoldRequests> true </HoldRequests></Header><Body><X/></Body></Envelope>", 0, "", true,
         "X"},
        {"HoldRequests false",
         "<Envelope><Header><HoldRequests>false</HoldRequests></Header><Body><X/></Body></Envelope>", 0, "", false,
         "X"},
        {"HoldRequests 0", "<Envelope><Header><HoldRequests> 0 </HoldRequests></Header><Body><X/></Body></Envelope>",
         0, "", false, "X"},
        {"HoldRequests is not a prefix test",
         "<Envelope><Header><HoldRequests>10</HoldRequests></Header><Body><X/></Body></Envelope>", 0, "", false, "X"},
        {"HoldRequests empty", "<Envelope><Header><HoldRequests/></Header><Body><X/></Body></Envelope>", 0, "", false,
         "X"},
        {"no prefixes, no Header", "<Envelope><Body><InformResponse/></Body></Envelope>", 0, "", false,
         "InformResponse"},
        {"empty Header", "<E:Envelope><E:Header/><E:Body><R/></E:Body></E:Envelope>", 0, "", false, "R"},
        {"Header without children", "<Envelope><Header>\n</Header><Body><R/></Body></Envelope>", 0, "", false, "R"},
        {"BOM, comment and PI before the root",
         "\xEF\xBB\xBF<?xml version='1.0'?><!-- hello <x> --><?pi a/>?><Envelope><Body><R/></Body></Envelope>", 0,
         "", false, "R"},
        {"escaped ID", "<Envelope><Header><ID>a&amp;b&lt;c</ID></Header><Body><R/></Body></Envelope>", 0, "a&b<c",
         false, "R"},
        {"unknown Header elements with tricky attributes",
         "<Envelope><Header><x a=\"1>2\" b='/>'/><ID>9</ID><y>z</y></Header><Body><R/></Body></Envelope>", 0, "9",
         false, "R"},
        {"empty Body", "<Envelope><Body></Body></Envelope>", 0, "", false, ""},
        {"root is not Envelope", "<Envelop><Body><R/></Body></Envelop>", -1, "", false, ""},
        {"Envelope without children", "<Envelope/>", -1, "", false, ""},
        {"neither Header nor Body", "<Envelope><Foo/></Envelope>", -1, "", false, ""},
        {"Header without Body", "<Envelope><Header><ID>1</ID></Header></Envelope>", -1, "1", false, ""},
        {"Header child without a name", "<Envelope><Header>< /></Header><Body/></Envelope>", -1, "", false, ""},
        {"nothing", "", -1, "", false, ""},
        {"text only", "hello", -1, "", false, ""},
        {"cut inside the Header", "<Envelope><Header><ID>12", -1, "12", false, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        serve(k.body);
        // A leftover id is planted so that the cases expecting "" prove that parser_begin clears
        // it, also when it refuses the envelope.
        strcpy(p_.id, "previous");
        EXPECT_EQ(k.rc, parser_begin(&p_));
        EXPECT_STREQ(k.id, p_.id);
        EXPECT_EQ(k.hold, (p_.state & XML_F_HOLD_REQUESTS) != 0);
        if (k.rc == 0) {
            EXPECT_EQ(k.rpc, name());
        }
        // Called after a refused envelope as well, so ending has to work from whatever point
        // parser_begin gave up at.
        parser_end(&p_);
    }
    // The log covers the whole table, so this proves that at least one refusal was logged, not
    // which one.
    EXPECT_TRUE(log.has("XML header seems invalid"));
}

TEST_F(Xml, LongIdIsCut)
{
    // The ID is cut to XML_ID_MAX characters, and reading "R" afterwards shows that the unread
    // rest of the ID does not upset the move to the Body.
    serve("<Envelope><Header><ID>" + std::string(200, 'i') + "</ID></Header><Body><R/></Body></Envelope>");
    ASSERT_EQ(0, parser_begin(&p_));
    EXPECT_EQ(std::string(XML_ID_MAX, 'i'), p_.id);
    EXPECT_EQ("R", name());
}

// ---- texts ------------------------------------------------------------------

TEST_F(Xml, ElementTexts)
{
    // A reference that can't be decoded stays as written: zero, a surrogate, a value above 10FFFF,
    // seven or more digits, a capital X, a missing semicolon or an unknown name. Decoding is done
    // once, so "&amp;lt;" gives "&lt;" and not "<". A CR is dropped just before LF; a lone CR
    // stays.
    struct Case {
        const char* in;
        // Expected bytes in UTF-8. For example 263A splits into the bits 0010, 011000 and 111010,
        // which gives E2 98 BA.
        std::string out;
    } cases[] = {
        {"a&lt;b&amp;c", "a<b&c"},
        {"&#x41;&#65;&#x9;", "AA\t"},
        {"&apos;&quot;&gt;", "'\">"},
        {"&#x263A;", "\xE2\x98\xBA"},
        {"&#9786;", "\xE2\x98\xBA"},
        {"&#xe9;&#xE9;", "\xC3\xA9\xC3\xA9"},
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
        {"&#0;", "&#0;"},
        {"&#xD800;", "&#xD800;"},
        {"&#x110000;", "&#x110000;"},
        {"&#x0000041;", "&#x0000041;"},
        {"&#12345678;", "&#12345678;"},
        {"&#X41;", "&#X41;"},
        {"&#x41", "&#x41"},
        {"&#x;", "&#x;"},
        {"&bogus;", "&bogus;"},
        {"& alone", "& alone"},
        {"&amp;lt;", "&lt;"},
        {"a\r\nb\rc\n", "a\nb\rc\n"},
        {"<![CDATA[<a & b>]]>", "<a & b>"},
        {"x<![CDATA[&lt;]]>y", "x&lt;y"},
        {"x<!-- <c> -->y", "xy"},
        {"", ""},
        {"a > b", "a > b"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.in);
        // The attribute holds a '>' inside quotes, so a parser that ends the tag at the first '>'
        // would put the rest of the attribute into the text.
        serve(in_body(std::string("<cwmp:V a=\"x>\">") + k.in + "</cwmp:V>"));
        ASSERT_EQ(0, parser_begin(&p_));
        EXPECT_EQ("V", name());
        EXPECT_EQ(k.out, text());
        // V is the sole element of the Body, so 1 here means that no sibling follows and that
        // reading the text did not run past the closing tag.
        EXPECT_EQ(1, parser_nextsibling(&p_));
    }
}

TEST_F(Xml, TextsAreReadOnInPieces)
{
    serve(in_body("<V>" + std::string(300, 't') + "</V><W>ab&#x263A;cd</W><E/><F></F>"));
    ASSERT_EQ(0, parser_begin(&p_));
    char buf[256];
    // The full 256 bytes are used for text, with no terminator. The next call continues where this
    // one stopped, giving 300 - 256 = 44, and 0 then marks the end of the text.
    EXPECT_EQ(256, parser_getel(&p_, buf, 256));
    EXPECT_EQ(44, parser_getel(&p_, buf, 256));
    EXPECT_EQ(0, parser_getel(&p_, buf, 256));

    ASSERT_EQ(0, parser_nextsibling(&p_));
    EXPECT_EQ("W", name());
    // The text is seven bytes, "ab", E2 98 BA, "cd", so reads of three split the character after
    // its first byte. The parser has to keep the two pending bytes for the next call; callers may
    // not assume that a piece ends on a character boundary.
    EXPECT_EQ(3, parser_getel(&p_, buf, 3));
    EXPECT_EQ("ab\xE2", std::string(buf, 3));
    EXPECT_EQ(3, parser_getel(&p_, buf, 3));
    EXPECT_EQ("\x98\xBA" "c", std::string(buf, 3));
    EXPECT_EQ(1, parser_getel(&p_, buf, 3));
    EXPECT_EQ('d', buf[0]);

    ASSERT_EQ(0, parser_nextsibling(&p_));
    EXPECT_EQ("E", name());
    EXPECT_EQ(0, parser_getel(&p_, buf, 256));
    // Both ways of writing an empty element, <E/> and <F></F>, report no child with 1 and still
    // allow the move to the next sibling.
    EXPECT_EQ(1, parser_firstchild(&p_));
    ASSERT_EQ(0, parser_nextsibling(&p_));
    EXPECT_EQ("F", name());
    EXPECT_EQ(1, parser_firstchild(&p_));
    EXPECT_EQ(1, parser_nextsibling(&p_));
}

// ---- navigation and attributes ----------------------------------------------

TEST_F(Xml, WalkingAWholeRequest)
{
    serve(std::string(k_envelope_head) +
          "<soap:Header><cwmp:ID soap:mustUnderstand=\"1\">42</cwmp:ID></soap:Header><soap:Body>"
          "<cwmp:GetParameterValues><ParameterNames soap-enc:arrayType=\"xsd:string[3]\">"
          "<string>A.</string>\n<string>B.C</string><string/></ParameterNames></cwmp:GetParameterValues>"
          "<cwmp:Extra/></soap:Body></soap:Envelope>");
    ASSERT_EQ(0, parser_begin(&p_));
    EXPECT_STREQ("42", p_.id);
    EXPECT_EQ("GetParameterValues", name());
    ASSERT_EQ(0, parser_firstchild(&p_));
    EXPECT_EQ("ParameterNames", name());
    char an[32], av[32];
    // The return value is the length of the value, 13 for "xsd:string[3]". The name is terminated,
    // but the value is compared by that length.
    ASSERT_EQ(13, parser_getattr(&p_, an, sizeof an, av, sizeof av));
    EXPECT_STREQ("soap-enc:arrayType", an);
    EXPECT_EQ("xsd:string[3]", std::string(av, 13));
    // With no attribute left the result is 0, and the element's children can still be entered
    // afterwards.
    EXPECT_EQ(0, parser_getattr(&p_, an, sizeof an, av, sizeof av));
    ASSERT_EQ(0, parser_firstchild(&p_));
    EXPECT_EQ("string", name());
    EXPECT_EQ("A.", text());
    ASSERT_EQ(0, parser_nextsibling(&p_));
    EXPECT_EQ("string", name());
    EXPECT_EQ("B.C", text());
    ASSERT_EQ(0, parser_nextsibling(&p_));
    EXPECT_EQ("", text());
    // Running out of siblings does not climb by itself: the caller has to call parser_parent
    // before it can look for what follows ParameterNames.
    EXPECT_EQ(1, parser_nextsibling(&p_));
    ASSERT_EQ(0, parser_parent(&p_)); // ParameterNames
    EXPECT_EQ(1, parser_nextsibling(&p_));
    ASSERT_EQ(0, parser_parent(&p_)); // GetParameterValues
    ASSERT_EQ(0, parser_nextsibling(&p_));
    EXPECT_EQ("Extra", name());
    EXPECT_EQ(1, parser_nextsibling(&p_));
    EXPECT_EQ(0, parser_end(&p_));
}

TEST_F(Xml, Attributes)
{
    // A positive rc is the length of the value. Zero means no more attributes or an empty value,
    // which the return value alone can't tell apart. In these cases -1 is a missing name, -2 a
    // value without quotes and -3 a quote where the name should start.
    struct Attr {
        int rc;
        const char* name;
        const char* value;
    };
    struct Case {
        const char* tag;
        std::vector<Attr> attrs;
    } cases[] = {
        {"<V a=\"1\" b='x y' xsi:type=\"xsd:int\">", {{1, "a", "1"}, {3, "b", "x y"}, {7, "xsi:type", "xsd:int"}, {0, "", ""}}},
        {"<V  a = \"1\" >", {{1, "a", "1"}, {0, "", ""}}},
        {"<V a=1>", {{-2, "a", ""}}},
        {"<V \"a\"=\"1\">", {{-3, "", ""}}},
        {"<V =\"1\">", {{-1, "", ""}}},
        {"<V/>", {{0, "", ""}}},
        {"<V a=\"\">", {{0, "a", ""}}},
        {"<V abcdef=\"12345678\">", {{4, "abc", "1234"}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.tag);
        serve(in_body(std::string(k.tag) + "t</V>"));
        ASSERT_EQ(0, parser_begin(&p_));
        EXPECT_EQ("V", name());
        for (const auto& a : k.attrs) {
            char an[4], av[4];
            char big_n[32], big_v[32];
            // The long attribute gets buffers of four bytes. The name is cut to "abc" plus
            // terminator, while the value fills its buffer with "1234" and has none, so rc is 4.
            bool small = std::string(k.tag).find("abcdef") != std::string::npos;
            int rc = small ? parser_getattr(&p_, an, sizeof an, av, sizeof av)
                           : parser_getattr(&p_, big_n, sizeof big_n, big_v, sizeof big_v);
            EXPECT_EQ(a.rc, rc);
            // Name and value are compared for positive results alone, so what the table lists
            // beside a zero or negative rc is not checked.
            if (rc > 0) {
                EXPECT_STREQ(a.name, small ? an : big_n);
                EXPECT_EQ(a.value, std::string(small ? av : big_v, static_cast<size_t>(rc)));
            }
        }
    }
    // Cut off inside a value.
    serve(in_body("<V a=\"1"));
    // The opening quote has no partner, so the value runs on through the closing Body and Envelope
    // tags to the end of the document and must end in an error, not in a cut value.
    ASSERT_EQ(0, parser_begin(&p_));
    EXPECT_EQ("V", name());
    char an[8], av[8];
    EXPECT_EQ(-1, parser_getattr(&p_, an, sizeof an, av, sizeof av));
}

// ---- hostile input ------------------------------------------------------------

TEST_F(Xml, DeepNestingIsWalkedWithoutRecursion)
{
    // Stepping from R to S has to skip 200000 nested levels. A parser that used a stack frame per
    // level would risk running out of stack here.
    const int depth = 200000;
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<a>";
        close += "</a>";
    }
    serve(in_body("<R>" + open + "x" + close + "</R><S/>"));
    ASSERT_EQ(0, parser_begin(&p_));
    EXPECT_EQ("R", name());
    ASSERT_EQ(0, parser_nextsibling(&p_));
    EXPECT_EQ("S", name());
    EXPECT_EQ(0, parser_end(&p_));

    serve(in_body("<R>" + open)); // never closed
    ASSERT_EQ(0, parser_begin(&p_));
    // The closing tags of the 200000 elements and of R are missing, so the search for a sibling
    // ends without one, and parser_end still succeeds.
    EXPECT_EQ(1, parser_nextsibling(&p_));
    EXPECT_EQ(0, parser_end(&p_));
}

TEST_F(Xml, EnvelopeCutAtEveryByte)
{
    const std::string full = std::string(k_envelope_head) +
                             "<soap:Header><cwmp:ID soap:mustUnderstand=\"1\">i&amp;d</cwmp:ID></soap:Header>"
                             "<soap:Body><cwmp:SetParameterValues><ParameterList soap-enc:arrayType=\"x[1]\">"
                             "<ParameterValueStruct><Name>A.B</Name><Value xsi:type=\"xsd:string\">&#x263A;<![CDATA[<]]>"
                             "</Value></ParameterValueStruct></ParameterList><ParameterKey/></cwmp:SetParameterValues>"
                             "</soap:Body></soap:Envelope>";
    int started = 0;
    // The upper bound is inclusive, so the last round serves the uncut envelope. Each cut body has
    // a matching Content-Length, which leaves the XML as the one thing that is incomplete.
    for (size_t n = 0; n <= full.size(); ++n) {
        serve(full.substr(0, n));
        if (parser_begin(&p_) == 0) {
            ++started;
            // The uncut Body has six elements. The limit of 100 leaves room for odd readings of a
            // cut tag but catches a walk that goes round in circles until its budget runs out.
            EXPECT_LT(walk(), 100);
        }
        EXPECT_EQ(0, parser_end(&p_));
    }
    // Without this the test would also pass if parser_begin refused every cut.
    EXPECT_GT(started, 0);
}

TEST_F(Xml, OversizedTextsNamesAndEntityDeclarations)
{
    // A megabyte of text, read in pieces.
    serve(in_body("<V>" + std::string(1 << 20, 'v') + "</V>"));
    ASSERT_EQ(0, parser_begin(&p_));
    // 1 << 20 bytes are far more than the 4096-byte buffer, so the text has to come through in at
    // least 256 reads with nothing lost or repeated.
    EXPECT_EQ(size_t(1) << 20, text(4096).size());
    EXPECT_EQ(0, parser_end(&p_));

    // A name of 100000 characters is cut to the buffer.
    serve(in_body("<" + std::string(100000, 'n') + " a=\"1\">t</x>"));
    ASSERT_EQ(0, parser_begin(&p_));
    char buf[32];
    // 31 characters plus the terminator fill the buffer; the remaining name characters are
    // skipped.
    EXPECT_EQ(31, parser_getname(&p_, buf, sizeof buf));
    // The text is found although the name was cut and the attribute was not read. The closing tag
    // </x> does not match the opening one, yet it ends the text.
    EXPECT_EQ("t", text());

    // Entity declarations are never expanded; predefined entities by the
    // thousand are.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
                         "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
                         "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>";
    std::string amps;
    for (int i = 0; i < 50000; ++i)
        amps += "&amp;";
    serve(laughs + in_body("<V>&lol3;" + amps + "</V>"));
    ASSERT_EQ(0, parser_begin(&p_));
    EXPECT_EQ("V", name());
    // The undeclared-looking reference comes out as its six characters and each "&amp;" as one,
    // 50006 bytes in total. Expanding lol3 would give 100 copies of "lol" instead.
    EXPECT_EQ("&lol3;" + std::string(50000, '&'), text(1000));
}

TEST_F(Xml, RandomBytesNeverHang)
{
    // The fixed seed makes each run use the same bytes, so a failing round can be repeated.
    std::mt19937 rng(1234);
    const std::string alphabet = "<>/!?-[]&#;x:=\"' \r\nabAB019CDATA";
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::string body = "<Envelope><Body>";
        size_t n = 200 + rng() % 4000;
        // Odd rounds use any byte value, even ones draw from markup characters, which reach deeper
        // into the parser than plain noise. The length lies between 200 and 4199.
        for (size_t i = 0; i < n; ++i)
            body += round % 2 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
        serve(body);
        // There is no expected result: returning at all is the test, and the budget limits a walk
        // over input that yields many elements.
        if (parser_begin(&p_) == 0)
            walk(100000);
        parser_end(&p_);
    }
}

TEST_F(Xml, RequestLargerThanTheReceiveAreaIsAnsweredWithFault9004)
{
    std::string names;
    for (int i = 0; i < 3000; ++i)
        names += "<string>Device.X.</string>";
    std::string request = in_body("<cwmp:GetParameterValues><ParameterNames>" + names +
                                  "</ParameterNames></cwmp:GetParameterValues>");
    // Checks the premise: 3000 names of 26 bytes are 78000 bytes plus the envelope. If the receive
    // area were enlarged beyond that, the test would fail here instead of passing without an
    // overflow.
    ASSERT_GT(request.size(), static_cast<size_t>(2 * HTTP_RECV_AREA));

    // A fault needs a whole engine, so this test uses the engine's own client and parser and
    // leaves those of the fixture alone. The engine is declared before the Feed and so is
    // destroyed after it.
    auto e = std::make_unique<cwmp_engine>();
    e->parser.http = &e->http;
    Feed feed(&e->http, {ok_answer(request), ok_answer("")});
    ASSERT_EQ(0, http_send_end(&e->http));
    ASSERT_EQ(0, parser_begin(&e->parser));
    char rpc[64];
    parser_getname(&e->parser, rpc, sizeof rpc);
    EXPECT_STREQ("GetParameterValues", rpc);
    // A responder that ends reading at once (as GetRPCMethods does).
    EXPECT_EQ(-1, parser_end(&e->parser));
    EXPECT_EQ(HTTP_STATUS_RECV_OVERFLOW, e->http.last_status);
    // Clears the engine's record of an earlier fault, since one that is already marked as having
    // sent a fault refuses to send another.
    fault_reset(e.get());
    ASSERT_EQ(0, cwmp_send_fault(e.get(), 9004, "Recv buffer exceeded"));
    auto b = bodies(feed.sent());
    // The first body is the empty POST that fetched the request, the second is the fault. A third
    // would mean that part of another message got out.
    ASSERT_EQ(2u, b.size());
    EXPECT_NE(std::string::npos, b[1].find("<faultcode>Server</faultcode>"));
    EXPECT_NE(std::string::npos, b[1].find("<FaultCode>9004</FaultCode><FaultString>Recv buffer exceeded</FaultString>"));
}

// ---- writer ---------------------------------------------------------------------

TEST_F(Xml, WriterEscapesAndWritesTheEnvelopeHead)
{
    // Two answers are needed: the first belongs to the empty POST that serve_raw sends and is
    // finished off by the next call, the second answers the message written below.
    serve_raw({ok_answer(""), ok_answer("")});
    http_recv_end(c_);
    strcpy(p_.id, "ID&1<");
    // The minor number ends up in the namespace, so 1 gives "cwmp-1-1" in the expected text.
    p_.cwmp_minor = 1;
    ASSERT_EQ(0, xml_begin(&p_));
    // The last character is a control code that XML 1.0 does not allow even as a reference, so the
    // writer puts '?' in its place. The apostrophe is left as it is; double quotes are escaped.
    const char tricky[] = "Tom's <b> & co \"q\" \x01";
    ASSERT_EQ(0, xml_send_encoded(&p_, tricky, static_cast<int>(sizeof tricky - 1)));
    ASSERT_EQ(0, xml_end(&p_));
    auto b = bodies(feed_->sent());
    ASSERT_EQ(2u, b.size());
    EXPECT_EQ("<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
              "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-1\"><soap:Header>"
              "<cwmp:ID soap:mustUnderstand=\"1\">ID&amp;1&lt;</cwmp:ID></soap:Header><soap:Body>"
              "Tom's &lt;b&gt; &amp; co &quot;q&quot; ?</soap:Body></soap:Envelope>",
              b[1]);
}

// Fixture for messages that are checked against the schema: the engine sends to a real local test
// server, which records each request together with the validation result.
class SoapWithAcs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The environment variable wins over the path built in at compile time. Without the schema
        // files the tests are skipped, not failed.
        schema_ = std::string(getenv("QV_TEST_DATA") ? getenv("QV_TEST_DATA") : QV_TEST_DATA) + "/cwmp-schema";
        struct stat st;
        if (stat((schema_ + "/cwmp-1-0.xsd").c_str(), &st) != 0)
            GTEST_SKIP() << "no CWMP schema in " << schema_;
        std::string dir = qvtest::root() + "/acs";
        mkdir(dir.c_str(), 0700);
        AcsOptions o;
        o.schema_dir = schema_;
        server_ = std::make_unique<AcsServer>(dir, o);
        ASSERT_TRUE(server_->ok());
        e_ = std::make_unique<cwmp_engine>();
        ASSERT_EQ(0, http_setup(&e_->http, "qvcpe", server_->url().c_str(), HTTP_POST));
        e_->parser.http = &e_->http;
    }
    void TearDown() override
    {
        // TearDown also runs after a skip or failure in SetUp, when the engine may not have been
        // created yet.
        if (e_)
            http_disconnect(&e_->http);
    }
    // The last recorded request: its body must validate.
    qvtest::Json last_valid(size_t n)
    {
        // n is the total since the test began, not the number of new requests. The equality check
        // thus also notices an extra message, and the early return below keeps the index within
        // the list.
        auto r = server_->wait_requests(n);
        EXPECT_EQ(n, r.size());
        if (r.size() < n)
            return qvtest::Json();
        const auto& q = r[n - 1];
        EXPECT_TRUE(q["schema"]["ok"].b) << q["schema"]["errors"].s << "\n" << q["body"].s;
        return q;
    }

    qvtest::LogCapture log;
    std::string schema_;
    std::unique_ptr<AcsServer> server_;
    std::unique_ptr<cwmp_engine> e_;
};

TEST_F(SoapWithAcs, CommandKeyWithAmpersandIsEscapedValidatesAndReadsBack)
{
    const std::string key = "a&b<c>\"d'e";
    xml_parser* p = &e_->parser;
    strcpy(p->id, "x&y");
    ASSERT_EQ(0, xml_begin(p));
    ASSERT_EQ(0, http_fsend(&e_->http, "<cwmp:TransferComplete><CommandKey>"));
    ASSERT_EQ(0, xml_send_encoded(p, key.data(), static_cast<int>(key.size())));
    // The casts are needed because the arguments pass through a variable argument list, where a
    // plain literal would go as an int while %t takes a time_t. 1700000000 leaves 80000 seconds in
    // its day, which is 22:13:20 UTC.
    ASSERT_EQ(0, http_fsend(&e_->http,
                            "</CommandKey><FaultStruct><FaultCode>0</FaultCode><FaultString></FaultString>"
                            "</FaultStruct><StartTime>%t</StartTime><CompleteTime>%t</CompleteTime>"
                            "</cwmp:TransferComplete>",
                            static_cast<time_t>(1700000000), static_cast<time_t>(1700000060)));
    ASSERT_EQ(0, xml_end(p));
    http_recv_end(&e_->http);
    auto q = last_valid(1);
    const std::string body = q["body"].s;
    EXPECT_NE(std::string::npos, body.find("<CommandKey>a&amp;b&lt;c&gt;&quot;d'e</CommandKey>"));
    EXPECT_NE(std::string::npos, body.find("<StartTime>2023-11-14T22:13:20Z</StartTime>"));

    // The same message read back by the pull parser gives the texts as sent.
    auto c = std::make_unique<http_client>();
    // The reading side gets its own client, as the engine's is tied to the test server. It is
    // declared before the Feed, whose destructor still uses it.
    Feed feed(c.get(), {ok_answer(body)});
    ASSERT_EQ(0, http_send_end(c.get()));
    xml_parser back = xml_parser();
    back.http = c.get();
    ASSERT_EQ(0, parser_begin(&back));
    EXPECT_STREQ("x&y", back.id);
    ASSERT_EQ(0, parser_firstchild(&back));
    char buf[64];
    parser_getname(&back, buf, sizeof buf);
    EXPECT_STREQ("CommandKey", buf);
    // The key is ten bytes after decoding, and the comparison uses the returned length because the
    // text is not terminated.
    int n = parser_getel(&back, buf, sizeof buf);
    EXPECT_EQ(key, std::string(buf, static_cast<size_t>(n)));
}

// ---- faults ---------------------------------------------------------------------------

TEST_F(SoapWithAcs, FaultsValidateCarryTheirCodeAndEscapeTheirTexts)
{
    strcpy(e_->parser.id, "ID&1");
    // The text is a format with arguments, and escaping applies to the finished string, so markup
    // characters that come in through %s are covered as well.
    ASSERT_EQ(0, cwmp_send_fault(e_.get(), 9005, "Parameter %s not found (%d)", "A.<b>&c", 3));
    http_recv_end(&e_->http);
    EXPECT_EQ(1, fault_test(e_.get()));
    auto q = last_valid(1);
    EXPECT_NE(std::string::npos, q["body"].s.find("<cwmp:ID soap:mustUnderstand=\"1\">ID&amp;1</cwmp:ID>"));
    EXPECT_NE(std::string::npos,
              q["body"].s.find("<soap:Fault><faultcode>Client</faultcode><faultstring>CWMP Fault</faultstring>"
                               "<detail><cwmp:Fault><FaultCode>9005</FaultCode><FaultString>Parameter "
                               "A.&lt;b&gt;&amp;c not found (3)</FaultString></cwmp:Fault></detail></soap:Fault>"));

    // Only the first fault of a request reaches the ACS: the next message
    // (below) is the ACS's second request, so nothing went out in between.
    EXPECT_NE(0, cwmp_send_fault(e_.get(), 9002, "second"));
    EXPECT_TRUE(log.has("Fault already sent"));

    // Each entry sends its fault through the same signature. The handler-error function takes a
    // code as well, so a lambda without captures supplies -7 and still converts to a plain
    // function pointer.
    struct Spv {
        const char* name;
        int (*send)(cwmp_engine*, const char*);
        const char* entry;
    } spv[] = {
        {"read-only", fault_send_spv_parameter_read_only,
         "<SetParameterValuesFault><ParameterName>X.Y&amp;</ParameterName><FaultCode>9008</FaultCode>"
         "<FaultString>This parameter is read-only</FaultString></SetParameterValuesFault>"},
        {"not found", fault_send_spv_parameter_not_found,
         "<ParameterName>X.Y&amp;</ParameterName><FaultCode>9005</FaultCode><FaultString>Parameter not found"},
        {"illegal value", fault_send_spv_illegal_value,
         "<FaultCode>9007</FaultCode><FaultString>Illegal value</FaultString>"},
        {"handler error", [](cwmp_engine* e, const char* n) { return fault_send_spv_handler_error(e, n, -7); },
         "<FaultCode>9002</FaultCode><FaultString>SPV Handler error (code -7)</FaultString>"},
    };
    // Starts at 1 for the fault sent above; each round must add exactly one request for last_valid
    // to pass.
    size_t n = 1;
    for (const auto& k : spv) {
        SCOPED_TRACE(k.name);
        // Stands for the start of a new request. Without it the sends in this loop would be
        // refused like the second fault above.
        fault_reset(e_.get());
        ASSERT_EQ(0, k.send(e_.get(), "X.Y&"));
        http_recv_end(&e_->http);
        auto r = last_valid(++n);
        EXPECT_NE(std::string::npos, r["body"].s.find("<faultcode>Client</faultcode>"));
        // The outer fault is 9003 with an empty text whichever parameter error is sent; the actual
        // reason, such as 9008, is found in the entry for the parameter.
        EXPECT_NE(std::string::npos, r["body"].s.find("<FaultCode>9003</FaultCode><FaultString></FaultString>"));
        EXPECT_NE(std::string::npos, r["body"].s.find(k.entry)) << r["body"].s;
    }
}

TEST_F(SoapWithAcs, FaultReplacesAHalfWrittenResponse)
{
    // Not yet on the wire: the fault is the only message.
    ASSERT_EQ(0, xml_begin(&e_->parser));
    ASSERT_EQ(0, http_fsend(&e_->http, "<cwmp:GetParameterValuesResponse><ParameterList>"));
    ASSERT_EQ(0, cwmp_send_fault(e_.get(), 9002, "Internal error"));
    http_recv_end(&e_->http);
    auto q = last_valid(1);
    // The started response must have been discarded from the send buffer, or the fault would
    // arrive behind it in the same body and fail validation.
    EXPECT_EQ(std::string::npos, q["body"].s.find("GetParameterValuesResponse"));
    EXPECT_NE(std::string::npos, q["body"].s.find("<faultcode>Server</faultcode>"));

    // Already streaming (chunked): that connection is dropped and the fault
    // goes on a new one.
    fault_reset(e_.get());
    ASSERT_EQ(0, xml_begin(&e_->parser));
    ASSERT_EQ(0, http_fsend(&e_->http, "<cwmp:GetParameterValuesResponse><ParameterList>"));
    // 12000 bytes are enough to make the client start sending in chunks, after which the started
    // response can't be taken back.
    std::string filler(12000, 'f');
    ASSERT_EQ(0, http_send(&e_->http, filler.data(), static_cast<int>(filler.size())));
    ASSERT_EQ(0, cwmp_send_fault(e_.get(), 9001, "Request denied"));
    http_recv_end(&e_->http);
    auto r = server_->wait_requests(2);
    // The aborted response does not count as a request because it was never completed, so the
    // server holds the two faults and nothing else.
    ASSERT_EQ(2u, r.size());
    // A different connection number shows that the fault did not continue the broken chunked
    // stream.
    EXPECT_NE(q["conn"].i(), r[1]["conn"].i());
    EXPECT_TRUE(r[1]["schema"]["ok"].b) << r[1]["schema"]["errors"].s;
    EXPECT_NE(std::string::npos, r[1]["body"].s.find("<FaultCode>9001</FaultCode>"));
}

TEST(Faults, ClientCodes)
{
    for (int code : {9000, 9001, 9002, 9003, 9004, 9005, 9006, 9007, 9008, 9009, 9010, 9018, 9021}) {
        SCOPED_TRACE(code);
        // Client faults are 9003 and 9005 to 9008; the other codes listed are reported as Server,
        // which matches the faultcode expected for 9002 and 9004 in the tests above.
        bool client = code == 9003 || code == 9005 || code == 9006 || code == 9007 || code == 9008;
        EXPECT_EQ(client, fault_is_client(code));
    }
}

} // namespace
