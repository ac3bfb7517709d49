// The resolver and its cache against real answers on loopback.
//
// Covers, with dnsmasq (its query log shows what reached the network): a
// name resolved once and then served from the cache until it expires; SRV
// lookups by transport with fail-over through unreachable marks; a domain
// without SRV records keeping the caller's port; NAPTR "SIP+D2U" leading to
// the SIP domain and UDP, and the records that are passed over; the
// configuration's start-up query of the profile servers through the resolver.
// With a scripted responder: a CNAME chain followed round by round (9 aliases
// resolve, 10 fail); an answer with more addresses than the cache holds; and
// bad answers (records missing or cut off, a self-looping compression
// pointer, an answer larger than the buffer), which fail without a crash or a
// hang. The private resolver state: servers with ports from the root's
// resolv.conf, and no query at all without one.
#include "ConfigManager.h"
#include "DNS.h"
#include "PeerScript.h"
#include "Process.h"
#include "ResolverState.h"
#include "TestRoot.h"  // the private root of qv_test_support, set before static constructors
#include "dns_responder.h"
#include "naptrhost.h"
#include "qv_root.h"
#include "srvhost.h"
#include "nvram.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

using qvtest::PeerScript;

namespace {

using R = DnsResponder;

unsigned int inaddr(const char* text)
{
    return inet_addr(text);
}

std::string dotted(unsigned int ip)
{
    in_addr a;
    a.s_addr = ip;
    return inet_ntoa(a);
}

sockaddr_in addrWithPort(unsigned short port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inaddr("192.0.2.99");
    return a;
}

void useNameServer(int port)
{
    qvtest::writeRootFile("/etc/resolv.conf", "# test name server\nnameserver 127.0.0.1:" + std::to_string(port) +
                                                  "\noptions timeout:1 attempts:1\n");
}

}  // namespace

// ---------------------------------------------------------------------------
// dnsmasq

class DnsResolverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        peer = std::make_unique<PeerScript>("dnsmasq", qvtest::makeRootDir("dnsmasq"));
        started = peer->start({
            "--local=/qv.test/",
            "--host-record=host1.qv.test,127.0.0.11",
            "--host-record=t1.qv.test,127.0.0.21",
            "--host-record=t2.qv.test,127.0.0.22",
            "--host-record=nosrv.qv.test,127.0.0.31",
            "--srv-host=_sip._udp.srv.qv.test,t1.qv.test,5070,10,60",
            "--srv-host=_sip._udp.srv.qv.test,t2.qv.test,5072,20,40",
            "--srv-host=_sips._tcp.srv.qv.test,t2.qv.test,5061,10,10",
            "--naptr-record=naptr.qv.test,10,50,s,E2U+sip,,_sip._udp.other.qv.test",
            "--naptr-record=naptr.qv.test,20,50,s,SIP+D2U,,_sip._udp.srv.qv.test",
            "--naptr-record=lower.qv.test,10,50,s,sip+d2u,,_sip._udp.srv.qv.test",
            "--naptr-record=nodots.qv.test,10,50,s,SIP+D2T,,nodots",
        });
    }
    static void TearDownTestSuite() { peer.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(started) << peer->error();
        useNameServer(peer->port());
    }
    void TearDown() override
    {
        DNS::deleteInstance();
        qv_clock_reset();
    }

    // Number of log lines of dnsmasq holding text.
    static int logged(const std::string& text)
    {
        std::ifstream f(peer->dir() + "/dnsmasq.log");
        std::string line;
        int n = 0;
        while (std::getline(f, line)) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // Queries an unknown name and waits until dnsmasq logged it: every query
    // sent before is in the log then.
    static void syncLog()
    {
        static int round = 0;
        std::string name = "sync" + std::to_string(++round) + ".qv.test";
        sockaddr_in a = addrWithPort(0);
        EXPECT_FALSE(DNS::getInstance()->lookup(name.c_str(), a));
        for (int i = 0; i < 100 && logged("query[A] " + name + " ") == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static std::unique_ptr<PeerScript> peer;
    static bool started;
};

std::unique_ptr<PeerScript> DnsResolverTest::peer;
bool DnsResolverTest::started = false;

TEST_F(DnsResolverTest, NameResolvesOnceThenFromCacheUntilExpiry)
{
    DNS* dns = DNS::getInstance();
    sockaddr_in a = addrWithPort(1234);
    ASSERT_TRUE(dns->lookup("host1.qv.test", a));
    EXPECT_EQ("127.0.0.11", dotted(a.sin_addr.s_addr));
    EXPECT_EQ(1234, ntohs(a.sin_port)) << "an address lookup keeps the caller's port";

    a = addrWithPort(0);
    ASSERT_TRUE(dns->lookup("host1.qv.test", a));
    EXPECT_EQ("127.0.0.11", dotted(a.sin_addr.s_addr));
    // The entry's age counts whole seconds of the wall clock, which also
    // moves on by itself: looked at with a second of margin.
    qv_clock_shift_wall(DNS::CACHE_LIFETIME - 2);
    ASSERT_TRUE(dns->lookup("host1.qv.test", a));
    syncLog();
    EXPECT_EQ(1, logged("query[A] host1.qv.test "));

    qv_clock_shift_wall(2);  // now at least 1800 s after storing
    ASSERT_TRUE(dns->lookup("host1.qv.test", a));
    syncLog();
    EXPECT_EQ(2, logged("query[A] host1.qv.test "));
}

TEST_F(DnsResolverTest, UnknownNameFailsAndLeavesTheAddress)
{
    sockaddr_in a = addrWithPort(7);
    EXPECT_FALSE(DNS::getInstance()->lookup("nobody.qv.test", a));
    EXPECT_EQ("192.0.2.99", dotted(a.sin_addr.s_addr));
    EXPECT_FALSE(DNS::getInstance()->lookup("", a));
    EXPECT_FALSE(DNS::getInstance()->lookup(nullptr, a));
}

TEST_F(DnsResolverTest, SrvFailOverThroughUnreachableMarks)
{
    DNS* dns = DNS::getInstance();
    sockaddr_in a = addrWithPort(5060);
    ASSERT_TRUE(dns->lookup("srv.qv.test", TRANSPORT_UDP, a));
    EXPECT_EQ("127.0.0.21", dotted(a.sin_addr.s_addr));
    EXPECT_EQ(5070, ntohs(a.sin_port));

    EXPECT_EQ(1, dns->unreachable("srv.qv.test", inaddr("127.0.0.21")));
    ASSERT_TRUE(dns->lookup("srv.qv.test", TRANSPORT_UDP, a));
    EXPECT_EQ("127.0.0.22", dotted(a.sin_addr.s_addr));
    EXPECT_EQ(5072, ntohs(a.sin_port));
    syncLog();
    EXPECT_EQ(1, logged("query[SRV] _sip._udp.srv.qv.test ")) << "the second target came from the cache";

    EXPECT_EQ(0, dns->unreachable("srv.qv.test", inaddr("127.0.0.22")));
    // Nothing unmarked left: a new query, which finds the first target again.
    ASSERT_TRUE(dns->lookup("srv.qv.test", TRANSPORT_UDP, a));
    EXPECT_EQ("127.0.0.21", dotted(a.sin_addr.s_addr));
    syncLog();
    EXPECT_EQ(2, logged("query[SRV] _sip._udp.srv.qv.test "));
}

TEST_F(DnsResolverTest, MarksClearedByReachableAndIgnoredByLookupAddress)
{
    DNS* dns = DNS::getInstance();
    sockaddr_in a = addrWithPort(5060);
    ASSERT_TRUE(dns->lookup("srv.qv.test", TRANSPORT_UDP, a));
    EXPECT_EQ(1, dns->unreachable("srv.qv.test", inaddr("127.0.0.21")));
    EXPECT_EQ(0, dns->unreachable(nullptr, inaddr("127.0.0.22")));
    EXPECT_EQ(1, dns->unreachable("srv.qv.test", inaddr("192.0.2.1"))) << "an address not cached changes nothing";
    dns->reachable(inaddr("127.0.0.21"));
    ASSERT_TRUE(dns->lookup("srv.qv.test", TRANSPORT_UDP, a));
    EXPECT_EQ("127.0.0.21", dotted(a.sin_addr.s_addr));

    EXPECT_EQ(1, dns->unreachable("srv.qv.test", inaddr("127.0.0.21")));
    EXPECT_TRUE(dns->lookupAddress("some.other.name", inaddr("127.0.0.21"), 1)) << "found by address, mark ignored";
    EXPECT_TRUE(dns->lookupAddress("srv.qv.test", inaddr("192.0.2.1"), 0)) << "found by name";
    EXPECT_FALSE(dns->lookupAddress("t1.qv.test", inaddr("192.0.2.1"), 5070)) << "targets are kept under the domain";
    qv_clock_shift_wall(DNS::CACHE_LIFETIME + 5);
    EXPECT_TRUE(dns->lookupAddress(nullptr, inaddr("127.0.0.22"), 0)) << "expiry is not looked at";
}

TEST_F(DnsResolverTest, TransportsUseTheirOwnServiceNames)
{
    sockaddr_in a = addrWithPort(5060);
    ASSERT_TRUE(DNS::getInstance()->lookup("srv.qv.test", TRANSPORT_TLS, a));
    EXPECT_EQ("127.0.0.22", dotted(a.sin_addr.s_addr));
    EXPECT_EQ(5061, ntohs(a.sin_port));
    // The UDP entry is not a TCP entry: no SRV for TCP, so the domain's own
    // address is asked for, and it has none.
    a = addrWithPort(5060);
    EXPECT_FALSE(DNS::getInstance()->lookup("srv.qv.test", TRANSPORT_TCP, a));
    syncLog();
    EXPECT_EQ(1, logged("query[SRV] _sips._tcp.srv.qv.test "));
    EXPECT_EQ(1, logged("query[SRV] _sip._tcp.srv.qv.test "));
}

TEST_F(DnsResolverTest, DomainWithoutSrvKeepsTheCallersPort)
{
    DNS* dns = DNS::getInstance();
    sockaddr_in a = addrWithPort(5060);
    ASSERT_TRUE(dns->lookup("nosrv.qv.test", TRANSPORT_TCP, a));
    EXPECT_EQ("127.0.0.31", dotted(a.sin_addr.s_addr));
    EXPECT_EQ(5060, ntohs(a.sin_port));
    a = addrWithPort(9999);
    ASSERT_TRUE(dns->lookup("nosrv.qv.test", TRANSPORT_TCP, a));
    EXPECT_EQ(5060, ntohs(a.sin_port)) << "the cached port";
    // A plain address lookup of the same name is a separate entry.
    a = addrWithPort(1);
    ASSERT_TRUE(dns->lookup("nosrv.qv.test", a));
    EXPECT_EQ(1, ntohs(a.sin_port));
    syncLog();
    EXPECT_EQ(2, logged("query[A] nosrv.qv.test "));
}

TEST_F(DnsResolverTest, NaptrLeadsToTheSipDomainAndTransport)
{
    DNS* dns = DNS::getInstance();
    struct Case {
        const char* domain;
        bool ok;
        const char* out;
        TRANSPORT t;
    } cases[] = {
        {"naptr.qv.test", true, "srv.qv.test", TRANSPORT_UDP},
        {"lower.qv.test", false, "untouched", TRANSPORT_TLS},    // "sip+d2u" is passed over
        {"nodots.qv.test", false, "untouched", TRANSPORT_TCP},   // matched, but no domain behind two labels
        {"nonaptr.qv.test", false, "untouched", TRANSPORT_TLS},  // no records at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        char out[256] = "untouched";
        TRANSPORT t = TRANSPORT_TLS;
        EXPECT_EQ(c.ok, dns->locate(c.domain, out, sizeof(out), t));
        EXPECT_STREQ(c.out, out);
        EXPECT_EQ(c.t, t);
    }
    // The located domain then resolves by SRV for its transport.
    char out[8];
    TRANSPORT t = TRANSPORT_TLS;
    ASSERT_TRUE(dns->locate("naptr.qv.test", out, sizeof(out), t));
    EXPECT_STREQ("srv.qv.", out) << "cut to the buffer";
    sockaddr_in a = addrWithPort(5060);
    ASSERT_TRUE(dns->lookup("srv.qv.test", t, a));
    EXPECT_EQ(5070, ntohs(a.sin_port));
}

// The configuration's start-up query of the servers of profiles 1 and 2
// through this resolver: what reaches dnsmasq, what the cache then holds,
// and which texts and transports the load rewrites.
TEST_F(DnsResolverTest, StartUpQueryOfTheProfileServers)
{
    DNS::attachToConfig();
    using Keys = std::vector<std::pair<const char*, const char*>>;
    struct Row {
        const char* name;
        Keys keys;
        int profile;                   // 0-based record read back
        const char* proxyAfter;        // outbound proxy text after the load ("" none)
        const char* serverAfter;
        TRANSPORT transportAfter;
        std::vector<std::string> asked;     // dnsmasq log texts the load adds
        std::vector<std::string> notAsked;  // texts that must not appear anew
        const char* cached;            // a domain the cache then holds by transport, or null
        const char* logLine;           // a line of our log, or null
    } const rows[] = {
        {"NAPTR proxy: located domain and transport",
         {{"271", "1"}, {"103", "2"}, {"130", "1"}, {"48", "naptr.qv.test"}, {"47", "127.0.0.9"}},
         0, "srv.qv.test", "127.0.0.9", TRANSPORT_UDP,
         {"query[NAPTR] naptr.qv.test ", "query[SRV] _sip._udp.srv.qv.test "}, {}, "srv.qv.test", nullptr},
        {"SRV server of profile 2 and its failover server",
         {{"401", "1"}, {"702", "1"}, {"747", "srv.qv.test"}, {"987", "fo2.qv.test"}},
         1, "", "srv.qv.test", TRANSPORT_UDP,
         {"query[SRV] _sip._udp.srv.qv.test ", "query[SRV] _sip._udp.fo2.qv.test "}, {"query[NAPTR]"},
         "srv.qv.test", nullptr},
        {"a dotted address is not asked for",
         {{"271", "1"}, {"103", "1"}, {"47", "127.0.0.5"}}, 0, "", "127.0.0.5", TRANSPORT_UDP,
         {}, {"127.0.0.5"}, nullptr, nullptr},
        {"DNS mode 0 asks nothing",
         {{"271", "1"}, {"103", "0"}, {"47", "plain1.qv.test"}}, 0, "", "plain1.qv.test", TRANSPORT_UDP,
         {}, {"plain1.qv.test"}, nullptr, nullptr},
        {"a disabled profile asks nothing",
         {{"271", "0"}, {"103", "1"}, {"47", "off1.qv.test"}}, 0, "", "off1.qv.test", TRANSPORT_UDP,
         {}, {"off1.qv.test"}, nullptr, nullptr},
        {"profile 3 is never asked for",
         {{"501", "1"}, {"502", "2"}, {"547", "p3.qv.test"}}, 2, "", "p3.qv.test", TRANSPORT_UDP,
         {}, {"p3.qv.test"}, nullptr, nullptr},
        {"a name that does not resolve stays and is logged",
         {{"271", "1"}, {"103", "2"}, {"130", "2"}, {"47", "nowhere.qv.test"}}, 0, "", "nowhere.qv.test",
         TRANSPORT_TLS, {"query[NAPTR] nowhere.qv.test ", "query[SRV] _sips._tcp.nowhere.qv.test "}, {},
         nullptr, "Config: cannot resolve the server nowhere.qv.test of profile 1"},
    };
    const char* const used[] = {"271", "103", "130", "48", "47", "401", "702", "747", "987",
                                "501", "502", "547"};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        for (const char* k : used)
            nvram_unset(k);
        for (auto const& kv : r.keys)
            nvram_set(kv.first, kv.second);
        DNS::deleteInstance();
        syncLog();
        std::vector<int> before;
        for (auto const& t : r.asked)
            before.push_back(logged(t));
        for (auto const& t : r.notAsked)
            before.push_back(logged(t));

        ConfigManager::deleteInstance();
        ConfigManager::getInstance()->load();
        SIPAccount const* prof = ConfigManager::getInstance()->getProfileAccount(r.profile);
        EXPECT_STREQ(r.proxyAfter, prof->getOutboundProxyHost() ? prof->getOutboundProxyHost() : "");
        EXPECT_STREQ(r.serverAfter, prof->getServerHost() ? prof->getServerHost() : "");
        EXPECT_EQ(r.transportAfter, prof->getSIPTransport());

        syncLog();
        size_t i = 0;
        for (auto const& t : r.asked)
            EXPECT_LT(before[i++], logged(t)) << t;
        for (auto const& t : r.notAsked)
            EXPECT_EQ(before[i++], logged(t)) << t;
        if (r.cached != nullptr) {
            bool found = false;
            for (int e = 0; e < DNS::CACHE_SIZE; ++e) {
                DNSCacheEntry entry;
                char name[64];
                if (DNS::getInstance()->getEntry(e, entry, name, sizeof name) && entry.srv &&
                    std::string(name) == r.cached)
                    found = true;
            }
            EXPECT_TRUE(found) << r.cached << " is in the cache";
        }
        if (r.logLine != nullptr) {
            EXPECT_NE(std::string::npos, qvtest::readFile(qv_log_file()).find(r.logLine));
        }
    }
    for (const char* k : used)
        nvram_unset(k);
    ConfigManager::setResolver({nullptr, nullptr});
    ConfigManager::deleteInstance();
}

TEST_F(DnsResolverTest, SrvListFromTheServer)
{
    srvhost* list = getsrv("_sip._udp.srv.qv.test");
    ASSERT_NE(nullptr, list);
    EXPECT_STREQ("t1.qv.test", list->name);
    EXPECT_EQ(10u, list->priority);
    EXPECT_EQ(60u, list->weight);
    ASSERT_NE(nullptr, list->next);
    EXPECT_STREQ("t2.qv.test", list->next->name);
    EXPECT_EQ(5072u, list->next->port);
    EXPECT_EQ(nullptr, list->next->next);
    freesrvhost(list);
    EXPECT_EQ(nullptr, getsrv("_sip._udp.nosrv.qv.test"));
    EXPECT_EQ(nullptr, getsrv(""));
    EXPECT_EQ(nullptr, getsrv(nullptr));
    EXPECT_EQ(nullptr, getnaptr("nosrv.qv.test"));
}

// ---------------------------------------------------------------------------
// Scripted responder: CNAME chains, many addresses, bad answers

class DnsScriptedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        responder = std::make_unique<DnsResponder>(answer);
    }
    static void TearDownTestSuite() { responder.reset(); }
    void SetUp() override { useNameServer(responder->port()); }
    void TearDown() override { DNS::deleteInstance(); }

    // "a<i>.len<L>.chain.test" is an alias of a<i+1> while i < L; a<L> has
    // an address. Everything under bad.test is broken in its own way.
    static std::string answer(const DnsQuery& q)
    {
        int i = 0;
        int len = 0;
        if (sscanf(q.name.c_str(), "a%d.len%d.chain.test", &i, &len) == 2) {
            if (i < len) {
                std::string next = "a" + std::to_string(i + 1) + ".len" + std::to_string(len) + ".chain.test";
                return R::header(q, 1) + R::rr(5, R::encodeName(next));
            }
            return q.type == ns_t_a ? R::header(q, 1) + R::rr(1, R::aData("127.0.0.50")) : R::header(q, 0);
        }
        if (q.name == "many.bad.test") {
            std::string m = R::header(q, 12);
            for (int k = 1; k <= 12; ++k) {
                m += R::rr(1, R::aData(("127.0.1." + std::to_string(k)).c_str()));
            }
            return m;
        }
        if (q.name == "missing.bad.test") {  // two answers counted, one present
            return R::header(q, 2) + R::rr(1, R::aData("127.0.0.1"));
        }
        if (q.name == "cut.bad.test") {  // the address is cut off
            std::string m = R::header(q, 1) + R::rr(1, R::aData("127.0.0.1"));
            return m.substr(0, m.size() - 3);
        }
        if (q.name == "loop.bad.test") {  // an alias whose canonical name points at itself
            std::string head = R::header(q, 1);
            int rdataAt = static_cast<int>(head.size()) + 12;
            return head + R::rr(5, R::u16(0xc000 | rdataAt));
        }
        if (q.name == "oversized.bad.test") {  // 60 addresses: more than the 512-byte buffer
            std::string m = R::header(q, 60);
            for (int k = 0; k < 60; ++k) {
                m += R::rr(1, R::aData("127.0.2.1"));
            }
            return m;
        }
        if (q.name == "_sip._udp.srvloop.bad.test") {
            std::string head = R::header(q, 2);
            std::string good = R::rr(33, R::u16(10) + R::u16(0) + R::u16(5080) + R::encodeName("a9.len9.chain.test"));
            int second = static_cast<int>(head.size() + good.size()) + 12;
            return head + good + R::rr(33, R::u16(20) + R::u16(0) + R::u16(5081) + R::u16(0xc000 | (second + 6)));
        }
        if (q.name == "silent.bad.test") {
            return "";
        }
        return R::header(q, 0, 3);  // NXDOMAIN
    }

    static std::unique_ptr<DnsResponder> responder;
};

std::unique_ptr<DnsResponder> DnsScriptedTest::responder;

TEST_F(DnsScriptedTest, AliasChainOfNineResolvesAndOfTenFails)
{
    sockaddr_in a = addrWithPort(5060);
    int before = responder->queries();
    ASSERT_TRUE(DNS::getInstance()->lookup("a0.len9.chain.test", a));
    EXPECT_EQ("127.0.0.50", dotted(a.sin_addr.s_addr));
    EXPECT_EQ(19, responder->queries() - before) << "an A and a CNAME query per alias, then the address";

    a = addrWithPort(5060);
    EXPECT_FALSE(DNS::getInstance()->lookup("a0.len10.chain.test", a));
    EXPECT_EQ("192.0.2.99", dotted(a.sin_addr.s_addr));

    // Cached under the name asked for, not the canonical name.
    DNSCacheEntry e;
    char name[256];
    ASSERT_TRUE(DNS::getInstance()->getEntry(0, e, name, sizeof(name)));
    EXPECT_STREQ("a0.len9.chain.test", name);
}

TEST_F(DnsScriptedTest, MoreAddressesThanTheCacheHolds)
{
    DNS* dns = DNS::getInstance();
    sockaddr_in a = addrWithPort(0);
    ASSERT_TRUE(dns->lookup("many.bad.test", a));
    EXPECT_EQ("127.0.1.1", dotted(a.sin_addr.s_addr));
    // All entries expire together: address 11 took the lowest slot, and
    // address 12 replaced it there.
    const char* want[DNS::CACHE_SIZE] = {"127.0.1.12", "127.0.1.2", "127.0.1.3", "127.0.1.4", "127.0.1.5",
                                         "127.0.1.6",  "127.0.1.7", "127.0.1.8", "127.0.1.9", "127.0.1.10"};
    for (int i = 0; i < DNS::CACHE_SIZE; ++i) {
        DNSCacheEntry e;
        char name[256];
        ASSERT_TRUE(dns->getEntry(i, e, name, sizeof(name)));
        EXPECT_STREQ("many.bad.test", name);
        EXPECT_EQ(want[i], dotted(e.ip)) << "slot " << i;
    }
    // The cache hit returns the first unmarked entry in slot order.
    ASSERT_TRUE(dns->lookup("many.bad.test", a));
    EXPECT_EQ("127.0.1.12", dotted(a.sin_addr.s_addr));
}

TEST_F(DnsScriptedTest, BadAnswersFailCleanly)
{
    const char* names[] = {"missing.bad.test", "cut.bad.test", "loop.bad.test", "oversized.bad.test",
                           "silent.bad.test", "nothing.bad.test"};
    for (const char* n : names) {
        SCOPED_TRACE(n);
        sockaddr_in a = addrWithPort(5060);
        EXPECT_FALSE(DNS::getInstance()->lookup(n, a));
        EXPECT_EQ("192.0.2.99", dotted(a.sin_addr.s_addr));
        EXPECT_EQ(5060, ntohs(a.sin_port));
    }
    // A looping SRV target ends the list there; the first target still serves.
    sockaddr_in a = addrWithPort(5060);
    ASSERT_TRUE(DNS::getInstance()->lookup("srvloop.bad.test", TRANSPORT_UDP, a));
    EXPECT_EQ(5080, ntohs(a.sin_port));
    EXPECT_EQ("127.0.0.50", dotted(a.sin_addr.s_addr));
}

// ---------------------------------------------------------------------------
// Private resolver state

TEST(DnsResolverState, ReadsServersWithPortsFromTheRootOnly)
{
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> servers;
        int timeout;
        int attempts;
    } cases[] = {
        {"port and default port", "nameserver 127.0.0.1:5353\nnameserver 127.0.0.2\n",
         {"127.0.0.1:5353", "127.0.0.2:53"}, 5, 2},
        {"comments, options, IPv6 and bad entries skipped",
         "# c\n; c\nsearch example.com\noptions ndots:3 timeout:2 attempts:1\nnameserver ::1\n"
         "nameserver 127.0.0.1:0\nnameserver 127.0.0.1:x\nnameserver\nnameserver 127.0.0.3:53\n",
         {"127.0.0.3:53"}, 2, 1},
        {"at most three", "nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver 127.0.0.3\nnameserver 127.0.0.4\n",
         {"127.0.0.1:53", "127.0.0.2:53", "127.0.0.3:53"}, 5, 2},
        {"empty", "", {}, 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::writeRootFile("/etc/resolv.conf", c.text);
        sockaddr_in servers[MAXNS];
        int timeout = 5;
        int attempts = 2;
        int n = ResolverState::readConfig(qv_path("/etc/resolv.conf").c_str(), servers, MAXNS, timeout, attempts);
        std::vector<std::string> got;
        for (int i = 0; i < n; ++i) {
            got.push_back(dotted(servers[i].sin_addr.s_addr) + ":" + std::to_string(ntohs(servers[i].sin_port)));
        }
        EXPECT_EQ(c.servers, got);
        EXPECT_EQ(c.timeout, timeout);
        EXPECT_EQ(c.attempts, attempts);
        EXPECT_EQ(n > 0, ResolverState().usable());
    }
}

TEST(DnsResolverState, NoNameServerMeansNoQuery)
{
    DnsResponder responder([](const DnsQuery& q) { return R::header(q, 1) + R::rr(1, R::aData("127.0.0.9")); });
    qvtest::writeRootFile("/etc/resolv.conf", "nameserver ::1\n");
    sockaddr_in a = addrWithPort(0);
    EXPECT_FALSE(DNS::getInstance()->lookup("x.qv.test", a));
    EXPECT_EQ(nullptr, getsrv("_sip._udp.qv.test"));
    unlink(qv_path("/etc/resolv.conf").c_str());
    EXPECT_FALSE(DNS::getInstance()->lookup("x.qv.test", a));
    EXPECT_EQ(0, responder.queries());

    useNameServer(responder.port());
    EXPECT_TRUE(DNS::getInstance()->lookup("x.qv.test", a));
    EXPECT_EQ(1, responder.queries());
    DNS::deleteInstance();
}
