// RADIUS packets and dictionary, checked against the RFCs with the tests'
// own MD5 and parser: the tables; pairs (253-byte strings taken, 254
// refused); the hidden password (attribute lengths, cut to 48, round trip);
// the attributes of each kind of request (port requests, the device
// request with its 16 port users, accounting start and stop with the
// station identifiers from the line hook, a stop of time 0); the RFC 2866
// accounting authenticator; the retransmission rules and a request moved to
// the other server; requests too big for the packet refused; reply results
// (-1, -2, 0, 3) and the reply list; a 1480-byte reply checked at the very
// end of its buffer; the Update and CutLine checks.
// Not covered here: sending, answers over sockets and the client (RadiusClientTest.cpp).
#include "ConfigManager.h"
#include "EventManager.h"
#include "NetworkMonitor.h"
#include "RadiusLines.h"
#include "RadiusPacket.h"
#include "RadiusTestUtil.h"
#include "TestRoot.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

using namespace qvtest;

namespace {

// Builds requests through prepare() and compares the resulting bytes, attribute by attribute, with
// values read back by separate parsing and digest helpers; replies and server requests take the
// opposite path, built by helpers and fed to RadiusPacket. Input comes from nvram keys, the
// loopback address and a fake line hook. ConfigManager sees a changed key after load(), so a test
// that sets a key loads again before it builds a packet. Checks of a reply need a request prepared
// first on the same RadiusPacket, because the reply is matched against that request's identifier
// and authenticator.
const std::string kSecret = "testing123";
const int VENDOR = 7391;

// The line hook of the tests: statuses, caller flags and last numbers set
// by the test.
class FakeLines : public RadiusLines {
public:
    // The map's operator[] inserts a missing entry with value 0, so a port and channel the test
    // never set read as status 0; getIsCaller() gives false in the same way.
    int getStatus(int port, int channel) override { return status[{port, channel}]; }
    void setStatus(int port, int channel, int s) override { status[{port, channel}] = s; }
    bool getIsCaller(int port, int channel) override { return caller[{port, channel}]; }
    // Unlike the two maps above, a lookup here adds no entry. A missing number clears out and
    // returns false, so text left in out by the caller cannot pass for a number.
    bool getLastNumber(NumberKind kind, int port, std::string& out) override
    {
        auto it = numbers.find({kind, port});
        out = it == numbers.end() ? std::string() : it->second;
        return it != numbers.end();
    }
    std::map<std::pair<int, int>, int> status;
    std::map<std::pair<int, int>, bool> caller;
    // The first half of the key is the NumberKind converted to int, the second the port; there is
    // no channel.
    std::map<std::pair<int, int>, std::string> numbers;
};

// One object serves all tests, since RadiusLines::set() is given its address and it must outlive
// every test body.
FakeLines g_lines;

// Gives each test the same starting point: port 3 configured as user 2001 with authentication id
// alice, the authentication ids of the other ports unset, and an empty line hook.
class RadiusPacketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Keys 4090 to 4105 hold the authentication ids of ports 0 to 15. They are cleared because
        // a test may have filled all sixteen, and nvram outlives the fixture. Port 3 gets its id
        // back below as 4093.
        for (int p = 0; p < 16; ++p)
            nvram_unset(std::to_string(4090 + p).c_str());
        for (char const* key : {"69", "70", "45"})
            nvram_unset(key);
        nvram_set("wan_device", "lo");
        nvram_set("89", "QV-1600");
        nvram_set("4063", "2001");  // port 3: user id, authentication id, password
        nvram_set("4093", "alice");
        nvram_set("4123", "secret");
        // Must follow the nvram writes above, or the configuration would still hold the earlier
        // values.
        ConfigManager::getInstance()->load();
        // The WAN address (lo: 127.0.0.1) as on an "ipchange".
        NetworkMonitor::getInstance()->getIntfAddrNow();
        // The address travels as an event, so the queue is drained before the test body builds a
        // packet. pending() is asked again after each run(), which also covers events queued by a
        // handler.
        while (EventManager::getInstance()->pending() > 0)
            EventManager::getInstance()->run();
        RadiusLines::set(&g_lines);
        // Assigning an empty object clears the three maps but keeps the address, so the pointer
        // registered just above stays valid.
        g_lines = FakeLines();
    }
    void TearDown() override
    {
        // The hook is withdrawn first, so nothing done while the singletons are deleted can reach
        // the fake lines.
        RadiusLines::set(nullptr);
        NetworkMonitor::deleteInstance();
        ConfigManager::deleteInstance();
    }

    // Runs prepareReq() on a buffer of full size and cuts it to the length returned. A negative
    // result becomes an empty vector, which cannot be confused with a packet, since a RADIUS
    // header alone takes 20 bytes. The same RadiusPacket may be passed again to build a
    // retransmission.
    static Bytes prepare(RadiusPacket& p, RadiusPacket::RadiusCmd cmd, std::string const& secret = kSecret)
    {
        Bytes buffer(RadiusPacket::BUFFER_SIZE);
        int n = p.prepareReq(reinterpret_cast<char*>(buffer.data()), cmd, secret.c_str());
        if (n < 0)
            return {};
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }
    // The header is code, identifier, two length bytes and then 16 bytes of authenticator, hence
    // bytes 4 to 19. The packet must hold at least 20 bytes, so callers check for an empty result
    // first where a refusal is possible.
    static Bytes authenticatorOf(Bytes const& packet) { return Bytes(packet.begin() + 4, packet.begin() + 20); }
};

TEST_F(RadiusPacketTest, DictionaryTables)
{
    EXPECT_EQ(80, dictAttrCount());
    EXPECT_EQ(63, dictValueCount());
    ASSERT_NE(nullptr, dictGetAttr(1));
    EXPECT_STREQ("User-Name", dictGetAttr(1)->name);
    EXPECT_EQ(PW_TYPE_IPADDR, dictGetAttr(4)->type);
    EXPECT_EQ(PW_TYPE_DATE, dictGetAttr(21)->type);
    EXPECT_STREQ("Connect-Rate", dictGetAttr(1007)->name);
    EXPECT_EQ(nullptr, dictGetAttr(17));
    // Shift binds tighter than or, so this is 32 + 7391 * 65536 = 484376608. Attribute 32 exists,
    // but the lookup must not drop the vendor half and find it.
    EXPECT_EQ(nullptr, dictGetAttr(32 | VENDOR << 16)) << "the whole number is compared";
    ASSERT_NE(nullptr, dictGetVend(VENDOR));
    EXPECT_STREQ("Quorvantel", dictGetVend(VENDOR)->name);
    EXPECT_EQ(nullptr, dictGetVend(9));
    EXPECT_STREQ("Service-Type", dictValue(0)->attrName);
    EXPECT_STREQ("Add-Port-To-IP-Address", dictValue(62)->attrName);
    // With 63 values the last index is 62; one past it must give null, which lets a loop over the
    // table end there.
    EXPECT_EQ(nullptr, dictValue(63));
}

TEST_F(RadiusPacketTest, PairsTakeStringsUpTo253Bytes)
{
    // The head must start as null; avpairAdd() gets its address so that it can set it with the
    // first pair.
    value_pair* list = nullptr;
    std::string s253(253, 'x');
    std::string s254(254, 'x');
    // A length of -1 means the text is measured up to its terminator, as the value of 253 checked
    // at the end shows.
    EXPECT_NE(nullptr, avpairAdd(&list, PW_REPLY_MESSAGE, s253.c_str(), -1, 0));
    EXPECT_EQ(nullptr, avpairAdd(&list, PW_REPLY_MESSAGE, s254.c_str(), -1, 0));
    // The limit must hold for a length given outright as well as for a measured one.
    EXPECT_EQ(nullptr, avpairAdd(&list, PW_REPLY_MESSAGE, s254.c_str(), 254, 0));
    EXPECT_EQ(nullptr, avpairAdd(&list, 17, "x", -1, 0)) << "not in the dictionary";
    EXPECT_EQ(nullptr, avpairAdd(&list, 32, "x", -1, 9)) << "unknown vendor";
    value_pair* vsa = avpairAdd(&list, 32, "model", -1, VENDOR);
    ASSERT_NE(nullptr, vsa);
    // A vendor pair keeps the vendor in the upper 16 bits and the plain number in the lower ones,
    // while its name is still that of plain attribute 32.
    EXPECT_EQ(32 | VENDOR << 16, vsa->attribute);
    EXPECT_STREQ("NAS-Identifier", vsa->name);
    uint32_t v = 7;
    avpairAdd(&list, PW_ACCT_DELAY_TIME, &v, 4, 0);
    // Added twice so that the delete below has to remove every match and relink the list, not stop
    // at the first.
    avpairAdd(&list, PW_ACCT_DELAY_TIME, &v, 4, 0);
    avpairDelete(&list, PW_ACCT_DELAY_TIME, 0);
    int n = 0;
    for (value_pair* p = list; p != nullptr; p = p->next) {
        ++n;
        EXPECT_NE(PW_ACCT_DELAY_TIME, p->attribute);
    }
    // The 253-byte string and the vendor pair remain; refused pairs must leave nothing behind in
    // the list.
    EXPECT_EQ(2, n);
    // For a string pair, value holds the length. Finding 253 at the head also shows that later
    // pairs went behind the first one.
    EXPECT_EQ(253u, list->value);
    avpairFree(list);
}

TEST_F(RadiusPacketTest, PasswordIsHiddenInWholeBlocks)
{
    // The attribute length is 2 header bytes plus the password padded to whole blocks of 16: 5
    // gives 16 + 2 = 18, 17 gives 32 + 2 = 34, and 60 is cut to 48, giving 50. An empty password
    // still takes one block.
    struct Case {
        size_t length;
        int attributeLength;
    } const cases[] = {{5, 18}, {16, 18}, {17, 34}, {60, 50}, {0, 18}, {48, 50}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.length);
        std::string password;
        for (size_t i = 0; i < c.length; ++i)
            password += static_cast<char>('a' + i % 26);
        nvram_set("4123", password.c_str());
        ConfigManager::getInstance()->load();
        RadiusPacket p(3, 0, 0);
        Bytes packet = prepare(p, RadiusPacket::AUTH);
        ASSERT_FALSE(packet.empty());
        std::vector<Attr> pw = find(parseAttrs(packet), PW_PASSWORD);
        ASSERT_EQ(1u, pw.size());
        EXPECT_EQ(static_cast<size_t>(c.attributeLength - 2), pw[0].value.size());
        // The hiding depends on the secret and the request authenticator, so the authenticator has
        // to come from this very packet.
        Bytes plain = unhidePassword(pw[0].value, authenticatorOf(packet), kSecret);
        std::string expected = password.substr(0, 48);
        // Padding is compared too: with 17 characters the plain text is 32 bytes, the last 15 of
        // them zero.
        expected.resize(plain.size(), '\0');
        EXPECT_EQ(expected, std::string(plain.begin(), plain.end()));
    }
}

TEST_F(RadiusPacketTest, PortAccessRequestCarriesTheLineAndTheNas)
{
    RadiusPacket p(3, 0, 0);
    Bytes packet = prepare(p, RadiusPacket::AUTH);
    ASSERT_FALSE(packet.empty());
    EXPECT_EQ(1, packet[0]);
    // The length field is big-endian and counts the header, so it must equal the number of bytes
    // prepareReq() returned.
    EXPECT_EQ(packet.size(), size_t((packet[2] << 8) | packet[3]));
    EXPECT_EQ(p.getLastId(), packet[1]);
    bool ok = false;
    std::vector<Attr> attrs = parseAttrs(packet, &ok);
    ASSERT_TRUE(ok);
    // In this order: model, port count, port, user, password, NAS address.
    std::vector<std::pair<int, int>> order;
    for (Attr const& a : attrs)
        order.push_back({a.vendor, a.type});
    // Vendor 0 marks a standard attribute. Comparing the whole list also catches an extra or
    // doubled attribute, which a search by type would miss.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{VENDOR, 32}, {VENDOR, 62}, {VENDOR, 5}, {0, 1}, {0, 2}, {0, 4}}),
              order);
    EXPECT_EQ("QV-1600", find(attrs, 32, VENDOR)[0].text());
    EXPECT_EQ(16u, find(attrs, 62, VENDOR)[0].number());
    // The port goes out counted from 0 here, whereas the device request below numbers its users
    // from 1.
    EXPECT_EQ(3u, find(attrs, 5, VENDOR)[0].number());
    EXPECT_EQ("alice", find(attrs, PW_USER_NAME)[0].text());
    EXPECT_EQ(0x7f000001u, find(attrs, PW_NAS_IP_ADDRESS)[0].number()) << "the WAN address without STUN";
}

TEST_F(RadiusPacketTest, DeviceRequestNamesEveryPortsUser)
{
    // Keys for the first and last port, 4090 + 0 and 4090 + 15, to catch a loop that starts or
    // stops one off. Port 3 keeps alice from SetUp().
    nvram_set("4090", "first");
    nvram_set("4105", "last");
    nvram_set("69", "B1");
    nvram_set("70", "C2");
    nvram_set("45", "D3");
    ConfigManager::getInstance()->load();
    RadiusPacket p(RadiusPacket::DEVICE_PORT, RadiusPacket::DEVICE_CHANNEL, 0);
    Bytes packet = prepare(p, RadiusPacket::AUTH);
    ASSERT_FALSE(packet.empty());
    std::vector<Attr> attrs = parseAttrs(packet);
    std::vector<Attr> users = find(attrs, 1, VENDOR);
    ASSERT_EQ(16u, users.size());
    EXPECT_EQ("1:first", users[0].text());
    EXPECT_EQ("4:alice", users[3].text());
    // A port without an id still sends its number and colon, so the count stays at 16 and position
    // i always belongs to port i.
    EXPECT_EQ("2:", users[1].text());
    EXPECT_EQ("16:last", users[15].text());
    // The prefix up to and including the colon must be the position plus 1. Without a colon,
    // find() gives npos, npos + 1 wraps to 0, and the empty prefix fails the comparison.
    for (size_t i = 0; i < users.size(); ++i)
        EXPECT_EQ(std::to_string(i + 1) + ":", users[i].text().substr(0, users[i].text().find(':') + 1));
    ASSERT_EQ(1u, find(attrs, 33, VENDOR).size());
    EXPECT_EQ(0u, find(attrs, 33, VENDOR)[0].text().find("Program:"));
    EXPECT_NE(std::string::npos, find(attrs, 33, VENDOR)[0].text().find(" Bootloader:B1 Core:C2 Base:D3"));
    ASSERT_EQ(1u, find(attrs, 34, VENDOR).size());
    EXPECT_EQ(0u, find(attrs, 34, VENDOR)[0].text().find("DEVICE:"));
    // The 7 characters of "DEVICE:" plus 12 more.
    EXPECT_EQ(19u, find(attrs, 34, VENDOR)[0].text().size());
    // Attributes that describe a single port, its user, password and number, must be absent from a
    // request for the whole device.
    EXPECT_TRUE(find(attrs, PW_USER_NAME).empty());
    EXPECT_TRUE(find(attrs, PW_PASSWORD).empty());
    EXPECT_TRUE(find(attrs, 5, VENDOR).empty());
}

TEST_F(RadiusPacketTest, AccountingCarriesStationsAndItsOwnAuthenticator)
{
    g_lines.caller[{3, 0}] = true;
    g_lines.numbers[{RadiusLines::DIALLED, 3}] = "1001";
    g_lines.numbers[{RadiusLines::RECEIVED, 3}] = "5550";

    // The port's own number, 2001, changes sides with the direction of the call. As caller, the
    // dialled 1001 is called and 2001 is calling; when answering, 2001 is called and the received
    // 5550 is calling. A stop of time 0 names neither, even though both numbers are available.
    struct Case {
        char const* name;
        RadiusPacket::RadiusCmd cmd;
        int time;
        bool caller;
        char const* called;   // null: no station identifiers
        char const* calling;
    } const cases[] = {
        {"start as caller", RadiusPacket::ACCT_START, 0, true, "1001", "2001"},
        {"start answered", RadiusPacket::ACCT_START, 0, false, "2001", "5550"},
        {"stop after 65 s", RadiusPacket::ACCT_STOP, 65, true, "1001", "2001"},
        {"stop of time 0", RadiusPacket::ACCT_STOP, 0, true, nullptr, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        g_lines.caller[{3, 0}] = c.caller;
        RadiusPacket p(3, 0, c.time);
        Bytes packet = prepare(p, c.cmd);
        ASSERT_FALSE(packet.empty());
        EXPECT_EQ(4, packet[0]);
        // The digest covers the finished attributes, so it is recomputed from the packet as built;
        // a length or attribute written after the digest would show here.
        EXPECT_EQ(accountingAuthenticator(packet, kSecret), authenticatorOf(packet));
        std::vector<Attr> attrs = parseAttrs(packet);
        EXPECT_TRUE(find(attrs, PW_PASSWORD).empty());
        // The command's numeric value is itself the status sent, so the enumerators of RadiusCmd
        // cannot be renumbered freely. at(0) throws when the attribute is missing, which fails the
        // test instead of reading past an empty vector.
        EXPECT_EQ(uint32_t(c.cmd), find(attrs, PW_ACCT_STATUS_TYPE).at(0).number());
        if (c.called != nullptr) {
            EXPECT_EQ(c.called, find(attrs, PW_CALLED_STATION_ID).at(0).text());
            EXPECT_EQ(c.calling, find(attrs, PW_CALLING_STATION_ID).at(0).text());
        } else {
            EXPECT_TRUE(find(attrs, PW_CALLED_STATION_ID).empty());
            EXPECT_TRUE(find(attrs, PW_CALLING_STATION_ID).empty());
        }
        // The one time given to the constructor has two meanings: session length in a stop, delay
        // in a start. Each request must carry just the one that fits it.
        if (c.cmd == RadiusPacket::ACCT_STOP) {
            EXPECT_EQ(uint32_t(c.time), find(attrs, PW_ACCT_SESSION_TIME).at(0).number());
            EXPECT_TRUE(find(attrs, PW_ACCT_DELAY_TIME).empty());
        } else {
            EXPECT_EQ(uint32_t(c.time), find(attrs, PW_ACCT_DELAY_TIME).at(0).number());
            EXPECT_TRUE(find(attrs, PW_ACCT_SESSION_TIME).empty());
        }
    }
}

TEST_F(RadiusPacketTest, RetransmissionRules)
{
    // Access-Request: the same identifier, authenticator and bytes.
    {
        RadiusPacket p(3, 0, 0);
        Bytes first = prepare(p, RadiusPacket::AUTH);
        // A raised retry count makes the next prepareReq() on this object a retransmission rather
        // than a new request.
        p.incRetry();
        Bytes again = prepare(p, RadiusPacket::AUTH);
        EXPECT_EQ(first, again);
    }
    // Accounting start: a new identifier and authenticator, the new delay.
    {
        RadiusPacket p(3, 0, 0);
        Bytes first = prepare(p, RadiusPacket::ACCT_START);
        // Counts changes against the packet just before, since first is moved on in each round. An
        // identifier is a single byte, so a new draw can match the old one.
        int changedIds = 0;
        for (int i = 1; i <= 4; ++i) {
            p.incRetry();
            // The delay grows by 4 each round, to 4, 8, 12 and 16. As the authenticator covers the
            // attributes, a changed delay forces a new one.
            p.setTime(4 * i);
            Bytes again = prepare(p, RadiusPacket::ACCT_START);
            EXPECT_EQ(uint32_t(4 * i), find(parseAttrs(again), PW_ACCT_DELAY_TIME).at(0).number());
            // The delay pair has to be replaced; if it were merely added, the fourth retry would
            // carry five of them.
            EXPECT_EQ(1u, find(parseAttrs(again), PW_ACCT_DELAY_TIME).size());
            EXPECT_EQ(accountingAuthenticator(again, kSecret), authenticatorOf(again));
            EXPECT_NE(authenticatorOf(first), authenticatorOf(again));
            changedIds += again[1] != first[1];
            first = again;
        }
        EXPECT_GE(changedIds, 3) << "identifiers are drawn anew (one repeat in four may happen by chance)";
    }
    // Accounting stop: the same identifier and authenticator.
    {
        RadiusPacket p(3, 0, 30);
        Bytes first = prepare(p, RadiusPacket::ACCT_STOP);
        p.incRetry();
        // The session time stays 30, so nothing the digest covers changes and the whole packet can
        // be compared.
        EXPECT_EQ(first, prepare(p, RadiusPacket::ACCT_STOP));
    }
    // Moved to the other server (retry count back to 0, its own secret):
    // every attribute once, a fresh authenticator under the new secret.
    {
        RadiusPacket p(3, 0, 0);
        Bytes first = prepare(p, RadiusPacket::AUTH);
        p.incRetry();
        p.incRetry();
        // With the count back at 0 the next prepareReq() starts afresh; otherwise it would resend
        // the old authenticator and a password hidden under the first secret.
        p.resetRetry();
        Bytes moved = prepare(p, RadiusPacket::AUTH, "other-secret");
        // Equal counts show that the attribute list was rebuilt and not appended to the one left
        // from the first server.
        EXPECT_EQ(parseAttrs(first).size(), parseAttrs(moved).size());
        EXPECT_NE(authenticatorOf(first), authenticatorOf(moved));
        std::vector<Attr> pw = find(parseAttrs(moved), PW_PASSWORD);
        Bytes plain = unhidePassword(pw.at(0).value, authenticatorOf(moved), "other-secret");
        // Only the 6 letters are compared; the rest of the 16-byte block is padding.
        EXPECT_EQ("secret", std::string(plain.begin(), plain.begin() + 6));
    }
}

TEST_F(RadiusPacketTest, RequestsThatDoNotFitAreRefused)
{
    // Sixteen authentication ids of 140 characters: more than 1500 bytes.
    std::string longId(140, 'u');
    for (int p = 0; p < 16; ++p)
        nvram_set(std::to_string(4090 + p).c_str(), longId.c_str());
    ConfigManager::getInstance()->load();
    RadiusPacket device(RadiusPacket::DEVICE_PORT, RadiusPacket::DEVICE_CHANNEL, 0);
    // Each id takes 8 bytes of vendor header, its number with a colon, and 140 characters, at
    // least 150 bytes in all, so sixteen need 2400 or more. The result must be a refusal, not a
    // packet cut short.
    EXPECT_TRUE(prepare(device, RadiusPacket::AUTH).empty());

    // A port request still fits.
    RadiusPacket port(3, 0, 0);
    // Only one of the long ids goes into this request, and 140 is below the 253 bytes a string may
    // have.
    EXPECT_FALSE(prepare(port, RadiusPacket::AUTH).empty());

    // A vendor string longer than its length byte can carry (247 bytes).
    nvram_set("89", std::string(250, 'm').c_str());
    ConfigManager::getInstance()->load();
    RadiusPacket model(3, 0, 0);
    // The outer length byte also counts 8 header bytes: 250 + 8 = 258 does not fit in a byte,
    // while 247 + 8 = 255 just does.
    EXPECT_TRUE(prepare(model, RadiusPacket::AUTH).empty());
    nvram_set("89", std::string(247, 'm').c_str());
    ConfigManager::getInstance()->load();
    RadiusPacket fits(3, 0, 0);
    Bytes packet = prepare(fits, RadiusPacket::AUTH);
    ASSERT_FALSE(packet.empty());
    EXPECT_EQ(247u, find(parseAttrs(packet), 32, VENDOR).at(0).value.size());
}

TEST_F(RadiusPacketTest, ReplyResults)
{
    RadiusPacket p(3, 0, 0);
    // This request supplies the identifier and authenticator against which all replies below are
    // checked.
    Bytes request = prepare(p, RadiusPacket::AUTH);
    ASSERT_FALSE(request.empty());
    Bytes message = attr(PW_REPLY_MESSAGE, bytesOf("Hello, alice"));

    struct Case {
        char const* name;
        Bytes datagram;
        int result;
    };
    Bytes accept = reply(request, 2, message, kSecret);
    Bytes longLength = accept;
    // The reply is 20 + 2 + 12 = 34 bytes, so its length field now claims 35.
    longLength[3] = static_cast<unsigned char>(longLength[3] + 1);  // beyond what arrived
    Bytes otherId = reply(request, 2, {}, kSecret);
    // Changed after the reply was signed, so this datagram has a foreign identifier and a digest
    // that no longer matches; either is reason for -2.
    otherId[1] ^= 0x01;
    Bytes shortLength = reply(request, 2, {}, kSecret);
    // All 20 bytes arrive but the field claims fewer than a header. That gives -2, whereas a
    // datagram of 19 bytes gives -1.
    shortLength[3] = 19;
    Case const cases[] = {
        {"accept", accept, 0},
        {"reject", reply(request, 3, {}, kSecret), 3},
        {"19 bytes", Bytes(accept.begin(), accept.begin() + 19), -1},
        {"length field beyond the datagram", longLength, -1},
        {"other secret", reply(request, 2, {}, "wrong"), -2},
        {"other identifier", otherId, -2},
        {"length field 19", shortLength, -2},
        {"access challenge", reply(request, 11, {}, kSecret), -2},
        {"accounting response to an access request is still a valid digest", reply(request, 5, {}, kSecret), 0},
    };
    // All datagrams go to the same object, so a refused one must leave the stored request usable
    // for the next.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, p.recvResponse(c.datagram.data(), static_cast<int>(c.datagram.size()), kSecret.c_str()));
    }
    // The reply list of a valid answer.
    ASSERT_EQ(0, p.recvResponse(accept.data(), static_cast<int>(accept.size()), kSecret.c_str()));
    ASSERT_NE(nullptr, p.getReplyList());
    EXPECT_STREQ("Hello, alice", p.getReplyList()->text);
    // The same reply was already taken in the loop above, so a single pair shows that each answer
    // replaces the list.
    EXPECT_EQ(nullptr, p.getReplyList()->next);

    // An attribute of length 0 or 1 empties the list.
    for (int bad : {0, 1}) {
        SCOPED_TRACE(bad);
        Bytes broken = reply(request, 2, concat(message, Bytes{18, static_cast<unsigned char>(bad), 'x'}), kSecret);
        EXPECT_EQ(0, p.recvResponse(broken.data(), static_cast<int>(broken.size()), kSecret.c_str()));
        EXPECT_EQ(nullptr, p.getReplyList());
    }
}

TEST_F(RadiusPacketTest, ReplyOfNearlyFullBufferVerifiesInPlace)
{
    std::string secret20(20, 'k');
    RadiusPacket p(3, 0, 0);
    Bytes request = prepare(p, RadiusPacket::AUTH, secret20);
    Bytes attributes;
    // Five attributes of 255 bytes fit: at 1020 bytes the test is 1295 <= 1480, at 1275 it is 1550
    // and the loop ends.
    while (attributes.size() + 20 + 255 <= 1480)
        attributes = concat(attributes, attr(PW_REPLY_MESSAGE, Bytes(253, 'r')));
    // Fills the rest exactly: 1480 - 20 - 1275 - 2 = 183 bytes of text, which with its header
    // makes 185.
    attributes = concat(attributes, attr(PW_REPLY_MESSAGE, Bytes(1480 - 20 - attributes.size() - 2, 's')));
    Bytes answer = reply(request, 2, attributes, secret20);
    ASSERT_EQ(1480u, answer.size());
    // Exactly the reply's bytes on the heap: any write or read behind it
    // is caught by the address sanitizer.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[answer.size()]);
    memcpy(exact.get(), answer.data(), answer.size());
    // The reply digest is taken over the header with the request's authenticator in it and with
    // the secret behind the attributes. Placing those 20 secret bytes directly after the reply
    // would overrun this allocation.
    EXPECT_EQ(0, p.recvResponse(exact.get(), static_cast<int>(answer.size()), secret20.c_str()));
    EXPECT_EQ(0, memcmp(exact.get(), answer.data(), answer.size())) << "the reply is left as it came";
    int n = 0;
    for (value_pair const* v = p.getReplyList(); v != nullptr; v = v->next)
        ++n;
    // Five full attributes and the shorter last one.
    EXPECT_EQ(6, n);
}

TEST_F(RadiusPacketTest, UpdateAndCutLineChecks)
{
    std::string secret = "verify-me";
    struct Case {
        char const* name;
        Bytes packet;
        int result;
        // Port index expected back; 16, one past the last port, stands for no usable port.
        int port;  // CutLine only
    };
    Bytes valid = serverRequest(101, attr32(28, 3), secret);
    Bytes tampered = valid;
    // Byte 5 lies inside the authenticator, so the length and the attribute stay intact and only
    // the digest check can fail.
    tampered[5] ^= 0x01;
    // An Update must be a bare header: one extra byte gives Length 21 and is refused for its
    // length although it was signed with the right secret.
    Case const updates[] = {
        {"valid", serverRequest(100, {}, secret), RadiusPacket::SERVER_REQUEST_VALID, 0},
        {"other secret", serverRequest(100, {}, "nope"), RadiusPacket::SERVER_REQUEST_BAD_DIGEST, 0},
        {"Length 21", serverRequest(100, {0}, secret), RadiusPacket::SERVER_REQUEST_BAD_LENGTH, 0},
        {"19 bytes", Bytes(19, 0), RadiusPacket::SERVER_REQUEST_BAD_LENGTH, 0},
    };
    for (Case const& c : updates) {
        SCOPED_TRACE(std::string("Update ") + c.name);
        EXPECT_EQ(c.result,
                  RadiusPacket::checkUpdate(c.packet.data(), static_cast<int>(c.packet.size()), secret.c_str()));
    }
    // Result and port are judged separately: a valid digest with a missing, misplaced or too large
    // port gives VALID and 16. The full request is 20 + 6 = 26 bytes, so Length 40 is beyond it,
    // while Length 24 leaves 4 of the attribute's 6 bytes and no port can be read. A value of
    // 2^32-1 must not turn into -1 and pass as below 16.
    Case const cutlines[] = {
        {"port 3", valid, RadiusPacket::SERVER_REQUEST_VALID, 3},
        {"port 0", serverRequest(101, attr32(28, 0), secret), RadiusPacket::SERVER_REQUEST_VALID, 0},
        {"port 15", serverRequest(101, attr32(28, 15), secret), RadiusPacket::SERVER_REQUEST_VALID, 15},
        {"port 16", serverRequest(101, attr32(28, 16), secret), RadiusPacket::SERVER_REQUEST_VALID, 16},
        {"port 2^32-1", serverRequest(101, attr32(28, 0xffffffffu), secret), RadiusPacket::SERVER_REQUEST_VALID, 16},
        {"no attribute", serverRequest(101, {}, secret), RadiusPacket::SERVER_REQUEST_VALID, 16},
        {"other first attribute", serverRequest(101, concat(attr32(27, 3), attr32(28, 3)), secret),
         RadiusPacket::SERVER_REQUEST_VALID, 16},
        {"tampered", tampered, RadiusPacket::SERVER_REQUEST_BAD_DIGEST, 16},
        {"Length beyond the datagram", serverRequest(101, attr32(28, 3), secret, 40),
         RadiusPacket::SERVER_REQUEST_BAD_LENGTH, 16},
        {"Length 19", serverRequest(101, attr32(28, 3), secret, 19), RadiusPacket::SERVER_REQUEST_BAD_LENGTH, 16},
        {"attribute cut by Length", serverRequest(101, attr32(28, 3), secret, 24), RadiusPacket::SERVER_REQUEST_VALID,
         16},
    };
    for (Case const& c : cutlines) {
        SCOPED_TRACE(std::string("CutLine ") + c.name);
        // Starts at a value no case expects, so the check below proves that checkCutLine() sets
        // port even when it refuses the packet.
        int port = -1;
        EXPECT_EQ(c.result, RadiusPacket::checkCutLine(c.packet.data(), static_cast<int>(c.packet.size()),
                                                       secret.c_str(), port));
        EXPECT_EQ(c.port, port);
    }
}

} // namespace
