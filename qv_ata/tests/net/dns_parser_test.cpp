// DNS answer parsers of the resolver (A and CNAME answers, the alias test)
// and of the SRV and NAPTR lists, fed with hand-built messages.
//
// Covers: header and question checks, record walking, address limits, CNAME
// decoding with compression pointers (loops, pointers out of the message,
// names over 254 characters), SRV try order and NAPTR ordering, and
// truncated or malformed answers (rejected, or cut at the fault for the
// lists). Leaves to dns_resolver_test: anything that needs a server.
#include "DNS.h"
#include "dns_responder.h"
#include "naptrhost.h"
#include "srvhost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using R = DnsResponder;

// The question part is the encoded name, then type and class (1, IN) with two bytes each. For
// "host.qv.test" that is 14 + 4 = 18 bytes, so behind the 12-byte header the first record starts
// at offset 30. Offsets worked out in the tests below depend on this layout.
DnsQuery question(const std::string& name, unsigned type)
{
    DnsQuery q;
    q.id = 0x1234;
    q.name = name;
    q.type = static_cast<unsigned short>(type);
    q.question = R::encodeName(name) + R::u16(type) + R::u16(1);
    return q;
}

// The pointer borrows the string's buffer, so the string must outlive the parser call. The tests
// therefore pass named messages.
const unsigned char* bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Expects the address in network byte order. inet_ntoa reuses one buffer for its results;
// returning a std::string copies the text out before the next call overwrites it.
std::string ip(unsigned int a)
{
    in_addr x;
    x.s_addr = a;
    return inet_ntoa(x);
}

// Type 1 is A and type 5 is CNAME. The parsers compare the question's type with the one they
// handle, so an answer has to be built from the matching query, unless the mismatch is what a row
// tests.
const DnsQuery qa = question("host.qv.test", 1);
const DnsQuery qc = question("alias.qv.test", 5);
// Offset of the question name in every message built here.
const std::string toQuestion = "\xc0\x0c";

// Replaces the 16-bit flags word in bytes 2 and 3 of the header, high byte first. The message is
// taken by value, so one good message can serve many rows.
std::string withFlags(std::string m, unsigned flags)
{
    m[2] = char(flags >> 8);
    m[3] = char(flags & 0xff);
    return m;
}

// Overwrites a 16-bit header count without touching the records: offset 4 is the question count,
// offset 6 the answer count. This makes the header disagree with what follows it.
std::string withCount(std::string m, int at, unsigned v)
{
    m[at] = char(v >> 8);
    m[at + 1] = char(v & 0xff);
    return m;
}

}  // namespace

TEST(DnsParser, AddressAnswers)
{
    std::string two = R::header(qa, 2) + R::rr(1, R::aData("127.0.0.5")) + R::rr(1, R::aData("127.0.0.6"));
    // The header announces all 30 records and all 30 are present, so only the address limit can
    // stop the parser.
    std::string many = R::header(qa, 30);
    for (int i = 0; i < 30; ++i) {
        many += R::rr(1, R::aData(("10.0.0." + std::to_string(i + 1)).c_str()));
    }
    // The flag rows vary 0x8180, a normal answer: 0x0180 drops the response bit 0x8000, 0x9180
    // sets opcode 2, 0x81c0 adds the Z bit 0x0040, and 0x8100 only drops RA (0x0080). Skipped and
    // malformed records differ: a 16-byte A record is passed over, while one truncated record
    // rejects the message even when a complete address came before it.
    struct Case {
        const char* name;
        std::string msg;
        // Zero is a result of its own: the message was well formed, but no record gave a usable
        // address. An answer count of zero gives -1 instead.
        int expect;  // number of addresses, -1 for a rejected message
        const char* first;
    } cases[] = {
        {"two addresses in order", two, 2, "127.0.0.5"},
        {"zero address not kept",
         R::header(qa, 2) + R::rr(1, R::aData("0.0.0.0")) + R::rr(1, R::aData("127.0.0.7")), 1, "127.0.0.7"},
        {"at most 25 addresses", many, 25, "10.0.0.1"},
        {"CNAME chain then address (one answer)",
         R::header(qa, 2) + R::rr(5, R::encodeName("real.qv.test")) +
             R::rr(1, R::aData("127.0.0.8"), R::encodeName("real.qv.test")),
         1, "127.0.0.8"},
        {"16-byte record skipped", R::header(qa, 2) + R::rr(1, std::string(16, 'x')) + R::rr(1, R::aData("127.0.0.9")), 1,
         "127.0.0.9"},
        {"class other than IN skipped",
         R::header(qa, 1) + toQuestion + R::u16(1) + R::u16(3) + R::u32(0) + R::u16(4) + R::aData("1.2.3.4"), 0, nullptr},
        {"RCODE not looked at", R::header(qa, 1, 3) + R::rr(1, R::aData("127.0.0.5")), 1, "127.0.0.5"},
        {"no answers", R::header(qa, 0), -1, nullptr},
        {"header only", two.substr(0, 12), -1, nullptr},
        {"response bit clear", withFlags(two, 0x0180), -1, nullptr},
        {"opcode not query", withFlags(two, 0x9180), -1, nullptr},
        {"Z bit set", withFlags(two, 0x81c0), -1, nullptr},
        {"RA clear accepted", withFlags(two, 0x8100), 2, "127.0.0.5"},
        {"two questions", withCount(two, 4, 2), -1, nullptr},
        {"question of another type", R::header(question("host.qv.test", 5), 1) + R::rr(1, R::aData("1.2.3.4")), -1,
         nullptr},
        {"more answers counted than present", withCount(two, 6, 3), -1, nullptr},
        {"record data cut off", two.substr(0, two.size() - 2), -1, nullptr},
        {"question name runs off the end", R::u16(1) + R::u16(0x8180) + R::u16(1) + R::u16(1) + R::u32(0) + "\x05hostx",
         -1, nullptr},
        {"question without type and class", two.substr(0, 12 + R::encodeName("host.qv.test").size() + 2), -1, nullptr},
        {"owner name with reserved label type",
         R::header(qa, 1) + std::string("\x40") + R::u16(1) + R::u16(1) + R::u32(0) + R::u16(4) + R::aData("1.2.3.4"), -1,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sized by the same constant that is passed as the limit. It starts uninitialised, so an
        // element may be read only when the returned count covers it.
        unsigned int addrs[DNS::MAX_ADDRESSES];
        int n = DNS::parse_pkt_a(bytes(c.msg), static_cast<int>(c.msg.size()), addrs, DNS::MAX_ADDRESSES);
        EXPECT_EQ(c.expect, n);
        if (c.first != nullptr && n > 0) {
            EXPECT_EQ(c.first, ip(addrs[0]));
        }
    }
}

TEST(DnsParser, CanonicalNames)
{
    // A name longer than 254 characters (5 labels of 63).
    std::string longName;
    // Five labels of the maximum 63 characters with four dots make 319 characters, well over the
    // 254 limit. Each label has its own letter, which shows where the name was cut.
    for (int i = 0; i < 5; ++i) {
        longName += (i ? "." : "") + std::string(63, 'a' + i);
    }
    // The last 12 bytes are the record's fixed part: owner pointer 2, type 2, class 2, TTL 4, data
    // length 2. With the 19-byte question of "alias.qv.test" the data starts at 12 + 19 + 12 = 43.
    const int rdataAt = 12 + static_cast<int>(qc.question.size()) + 12;  // first record's data
    // The two top bits mark a compression pointer and the other 14 hold the offset: 0xc000 | 43 is
    // 0xc02b, stored at offset 43 itself.
    std::string selfLoop = R::u16(0xc000 | rdataAt);
    // Offset 12 + 6 skips "\x05alias" in the question and lands on "qv.test", which completes
    // "next". The long name is cut between labels: three labels and two dots are 191 characters,
    // and a fourth would make 191 + 1 + 63 = 255, one too many.
    struct Case {
        const char* name;
        std::string msg;
        bool ok;
        std::string canonical;
    } cases[] = {
        {"plain name", R::header(qc, 1) + R::rr(5, R::encodeName("real.qv.test")), true, "real.qv.test"},
        {"pointer into the question", R::header(qc, 1) + R::rr(5, "\x04next" + R::u16(0xc000 | (12 + 6))), true,
         "next.qv.test"},
        {"later CNAME wins",
         R::header(qc, 2) + R::rr(5, R::encodeName("one.qv.test")) + R::rr(5, R::encodeName("two.qv.test")), true,
         "two.qv.test"},
        {"long name stops at 254", R::header(qc, 1) + R::rr(5, R::encodeName(longName)), true, longName.substr(0, 63 * 3 + 2)},
        {"pointer to itself", R::header(qc, 1) + R::rr(5, selfLoop), false, ""},
        {"pointer out of the message", R::header(qc, 1) + R::rr(5, R::u16(0xcfff)), false, ""},
        {"label runs off the end", R::header(qc, 1) + R::rr(5, "\x3f" "abc"), false, ""},
        {"no CNAME record", R::header(qc, 1) + R::rr(1, R::aData("1.2.3.4")), false, ""},
        {"question of type A", R::header(question("alias.qv.test", 1), 1) + R::rr(5, R::encodeName("x.qv.test")), false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Room for 254 characters and the terminating zero.
        char out[255] = "unchanged";
        bool ok = DNS::parse_pkt_cname(bytes(c.msg), static_cast<int>(c.msg.size()), out, sizeof(out));
        EXPECT_EQ(c.ok, ok);
        if (c.ok) {
            EXPECT_EQ(c.canonical, out);
            EXPECT_LE(strlen(out), 254u);
        }
    }
}

TEST(DnsParser, PointerLoopBetweenTwoNames)
{
    // The record data points at a second name that points back.
    std::string head = R::header(qc, 1);
    int rdataAt = static_cast<int>(head.size()) + 12;
    // The first name takes four bytes (length, "x", pointer), so the second starts at rdataAt + 4.
    // Each jump is preceded by a real label, so a check for a pointer to its own position would
    // not notice this loop.
    std::string rdata = "\x01x" + R::u16(0xc000 | (rdataAt + 4)) + "\x01y" + R::u16(0xc000 | rdataAt);
    std::string msg = head + R::rr(5, rdata);
    char out[255];
    EXPECT_FALSE(DNS::parse_pkt_cname(bytes(msg), static_cast<int>(msg.size()), out, sizeof(out)));
}

TEST(DnsParser, AliasTest)
{
    // The questions ask for an address, and only an answer that offers a CNAME and no address
    // counts as an alias. The malformed row ends at byte 40: the record starts at 30, so its data
    // length field at 40 is gone.
    struct Case {
        const char* name;
        std::string msg;
        bool alias;
    } cases[] = {
        {"CNAME only", R::header(qa, 1) + R::rr(5, R::encodeName("next.qv.test")), true},
        {"CNAME and address", R::header(qa, 2) + R::rr(5, R::encodeName("n.qv.test")) + R::rr(1, R::aData("1.2.3.4")), false},
        {"address only", R::header(qa, 1) + R::rr(1, R::aData("1.2.3.4")), false},
        {"first record not a CNAME", R::header(qa, 2) + R::rr(16, "\x02hi") + R::rr(5, R::encodeName("n.qv.test")), false},
        {"malformed", (R::header(qa, 1) + R::rr(5, R::encodeName("next.qv.test"))).substr(0, 40), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.alias, DNS::isAliasAnswer(bytes(c.msg), static_cast<int>(c.msg.size())));
    }
}

namespace {

// Three 16-bit fields come before the target, which therefore starts at byte 6 of the record data.
std::string srvData(unsigned prio, unsigned weight, unsigned port, const std::string& target)
{
    return R::u16(prio) + R::u16(weight) + R::u16(port) + R::encodeName(target);
}

// Copies names and ports, so the result stays valid after the list is freed. A null list gives an
// empty vector, which the rows expecting no records compare against. The caller still owns the
// list.
std::vector<std::string> srvOrder(srvhost* list)
{
    std::vector<std::string> out;
    for (srvhost* h = list; h != nullptr; h = h->next) {
        out.push_back(std::string(h->name) + ":" + std::to_string(h->port));
    }
    return out;
}

}  // namespace

TEST(DnsParser, SrvTryOrder)
{
    DnsQuery q = question("_sip._udp.qv.test", 33);
    // The records are sent in the reverse of the expected order, so the parser has to sort by
    // priority first and then by weight.
    std::string msg = R::header(q, 3) + R::rr(33, srvData(20, 5, 5070, "c.qv.test")) +
                      R::rr(33, srvData(10, 0, 5060, "zero.qv.test")) + R::rr(33, srvData(10, 60, 5062, "sixty.qv.test"));
    // The order within a priority is drawn at random, so one pass could succeed by luck. Here the
    // outcome must be the same each round.
    for (int round = 0; round < 50; ++round) {
        srvhost* list = parsesrv(bytes(msg), static_cast<int>(msg.size()));
        ASSERT_NE(nullptr, list);
        std::vector<std::string> order = srvOrder(list);
        // Has to stop the test on a wrong size, because the lines below index the vector and
        // follow list->next.
        ASSERT_EQ(3u, order.size());
        EXPECT_EQ("sixty.qv.test:5062", order[0]);
        EXPECT_EQ("zero.qv.test:5060", order[1]);
        EXPECT_EQ("c.qv.test:5070", order[2]);
        // Weight 0 draws 0 while weight 60 draws between 1 and 600000 (60 times 10000), so the
        // weighted host comes first within priority 10 in each round.
        EXPECT_EQ(0u, list->next->rweight);
        EXPECT_GE(list->rweight, 1u);
        EXPECT_LE(list->rweight, 600000u);
        freesrvhost(list);
    }
}

TEST(DnsParser, SrvEqualWeightsComeInEitherOrder)
{
    DnsQuery q = question("_sip._udp.qv.test", 33);
    std::string msg = R::header(q, 2) + R::rr(33, srvData(10, 50, 1, "a.qv.test")) +
                      R::rr(33, srvData(10, 50, 2, "b.qv.test"));
    int aFirst = 0;
    // If both orders are equally likely, the chance of seeing just one of them in 200 rounds is 2
    // in 2^200, so a failure points to the ordering and not to bad luck.
    for (int round = 0; round < 200; ++round) {
        srvhost* list = parsesrv(bytes(msg), static_cast<int>(msg.size()));
        ASSERT_NE(nullptr, list);
        aFirst += list->port == 1 ? 1 : 0;
        freesrvhost(list);
    }
    EXPECT_GT(aFirst, 0);
    EXPECT_LT(aFirst, 200);
}

TEST(DnsParser, SrvMalformed)
{
    DnsQuery q = question("_sip._udp.qv.test", 33);
    std::string good = R::rr(33, srvData(10, 10, 5060, "a.qv.test"));
    std::string head = R::header(q, 2);
    // Start of the second record's data: the header with question is 35 bytes, the good record 29
    // and the fixed part 12, which gives 76. The looping target sits 6 bytes further, at 82, and
    // points there (0xc052).
    int secondRdata = static_cast<int>(head.size() + good.size()) + 12;
    std::string loopTarget = R::u16(10) + R::u16(10) + R::u16(5061) + R::u16(0xc000 | (secondRdata + 6));
    // Unlike the address parser, which rejects a damaged message as a whole, parsesrv returns the
    // records read before the fault. The cut row leaves the second record its fixed part and two
    // data bytes.
    struct Case {
        const char* name;
        std::string msg;
        std::vector<std::string> expect;
    } cases[] = {
        {"looping target keeps earlier records", head + good + R::rr(33, loopTarget), {"a.qv.test:5060"}},
        {"record cut off keeps earlier records", (head + good + R::rr(33, srvData(5, 1, 1, "b.qv.test"))).substr(
                                                     0, head.size() + good.size() + 14),
         {"a.qv.test:5060"}},
        {"short record data", head + good + R::rr(33, "\x00\x01"), {"a.qv.test:5060"}},
        {"other record types skipped", head + R::rr(1, R::aData("1.2.3.4")) + good, {"a.qv.test:5060"}},
        {"owner name out of the message", R::header(q, 1) + R::u16(0xcfff) + good.substr(2), {}},
        {"no answers", R::header(q, 0), {}},
        {"shorter than a header", std::string("\x12\x34\x81\x80", 4), {}},
        {"answers counted beyond the message", withCount(head + good, 6, 0xffff), {"a.qv.test:5060"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        srvhost* list = parsesrv(bytes(c.msg), static_cast<int>(c.msg.size()));
        EXPECT_EQ(c.expect, srvOrder(list));
        // The list is null in the rows that expect no records, so this also relies on freesrvhost
        // accepting null.
        freesrvhost(list);
    }
}

TEST(DnsParser, NaptrRecords)
{
    DnsQuery q = question("qv.test", 35);
    // Record data in wire order: order, preference, then flags "s", service and regexp, each
    // behind a length byte, then the replacement name. The empty regexp is added as the character
    // '\0', since a string literal holding just a zero would append nothing.
    auto naptr = [](unsigned order, unsigned pref, const std::string& service, const std::string& repl) {
        return R::u16(order) + R::u16(pref) + "\x01s" + char(service.size()) + service + '\0' + R::encodeName(repl);
    };
    // Sent as 20/10, 10/60, 10/50 and expected as 10/50, 10/60, 20/10: the lower order wins, then
    // the lower preference. The 24-character service name comes back cut to 15.
    std::string msg = R::header(q, 3) + R::rr(35, naptr(20, 10, "SIP+D2T", "_sip._tcp.qv.test")) +
                      R::rr(35, naptr(10, 60, "SIP+D2U", "_sip._udp.b.qv.test")) +
                      R::rr(35, naptr(10, 50, "A-VERY-LONG-SERVICE-NAME", "x.qv.test"));
    naptrhost* list = parsenaptr(bytes(msg), static_cast<int>(msg.size()));
    ASSERT_NE(nullptr, list);
    std::vector<std::string> got;
    for (naptrhost* h = list; h != nullptr; h = h->next) {
        got.push_back(std::to_string(h->order) + "/" + std::to_string(h->pref) + " " + h->service + " " + h->name);
    }
    freenaptrhost(list);
    std::vector<std::string> want = {"10/50 A-VERY-LONG-SER x.qv.test", "10/60 SIP+D2U _sip._udp.b.qv.test",
                                     "20/10 SIP+D2T _sip._tcp.qv.test"};
    EXPECT_EQ(want, got);

    // A regexp whose length runs past the record ends the list there.
    std::string cut = R::header(q, 2) + R::rr(35, naptr(1, 1, "SIP+D2U", "_sip._udp.qv.test")) +
                      R::rr(35, R::u16(2) + R::u16(2) + "\x01s\x07SIP+D2U\x7f");
    // The second record's regexp claims 0x7f = 127 bytes with none left. The complete first record
    // must survive as the only entry.
    list = parsenaptr(bytes(cut), static_cast<int>(cut.size()));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(nullptr, list->next);
    freenaptrhost(list);
}
