// IP ping and trace route diagnostics.
// Covers: the statistics (counts, minimum, maximum, average; a reply under
// 1 ms as a true minimum of 0), the host check, the echo request (checksum
// over an odd length), the echo reply reader (identifier, type, short
// datagrams), the trace route answer matching (time exceeded, port and host
// unreachable, quoted datagrams of other probes, ports or hosts, short
// quotes); runs against 127.0.0.1 as root: ping with 5 repetitions and a
// foreign echo reply injected, bad hosts, trace route with one hop; in a
// chain of namespaces made by the test (two routers): three hops, one per
// time-to-live, and MaxHopCount 1 short of the target.
#include "cwmp/modules/icmp_diag.h"
#include "cwmp_test_support.h"
#include "Process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace cwmp;

namespace {

uint32_t ip(const char* text)
{
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

void put_ip(std::vector<uint8_t>& b, size_t at, uint32_t addr)
{
    memcpy(&b[at], &addr, 4);
}

// An IPv4 header of 20 bytes from src carrying protocol proto.
std::vector<uint8_t> ip_header(uint32_t src, uint32_t dst, uint8_t proto)
{
    std::vector<uint8_t> b(20, 0);
    b[0] = 0x45;
    b[8] = 64;
    b[9] = proto;
    put_ip(b, 12, src);
    put_ip(b, 16, dst);
    return b;
}

std::vector<uint8_t> echo_reply(uint16_t id, uint16_t seq, uint8_t type = 0)
{
    std::vector<uint8_t> b = ip_header(ip("127.0.0.1"), ip("127.0.0.1"), IPPROTO_ICMP);
    b.resize(20 + 64, 0);
    b[20] = type;
    put16(b, 24, id);
    put16(b, 26, seq);
    return b;
}

// An ICMP error from router quoting a UDP datagram sport -> dest:dport.
std::vector<uint8_t> icmp_error(uint8_t type, uint8_t code, uint32_t router, uint32_t dest, uint16_t sport,
                                uint16_t dport, uint8_t quoted_proto = IPPROTO_UDP, size_t quote_len = 8)
{
    std::vector<uint8_t> b = ip_header(router, ip("10.0.0.1"), IPPROTO_ICMP);
    std::vector<uint8_t> icmp(8, 0);
    icmp[0] = type;
    icmp[1] = code;
    std::vector<uint8_t> q = ip_header(ip("10.0.0.1"), dest, quoted_proto);
    std::vector<uint8_t> udp(8, 0);
    put16(udp, 0, sport);
    put16(udp, 2, dport);
    udp.resize(quote_len);
    b.insert(b.end(), icmp.begin(), icmp.end());
    b.insert(b.end(), q.begin(), q.end());
    b.insert(b.end(), udp.begin(), udp.end());
    return b;
}

} // namespace

TEST(IcmpDiag, Statistics)
{
    struct Case {
        const char* what;
        unsigned sent;
        std::vector<double> replies;
        int success, failure, min, max, avg;
    } cases[] = {
        {"two of five", 5, {3.2, 5.9}, 2, 3, 3, 5, 4},
        {"none", 5, {}, 0, 5, 0, 0, 0},
        {"sub-millisecond first is a true minimum", 3, {0.4, 7.0, 2.0}, 3, 0, 0, 7, 3},
        {"one", 1, {12.7}, 1, 0, 12, 12, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tr143_ping_stats s;
        s.sent = c.sent;
        for (double ms : c.replies)
            ipping_stats_add(&s, ms);
        tr143_ping_test t;
        t.SuccessCount = 99; // replaced
        calculate(&t, s);
        EXPECT_EQ(t.SuccessCount, c.success);
        EXPECT_EQ(t.FailureCount, c.failure);
        EXPECT_EQ(t.MinimumResponseTime, c.min);
        EXPECT_EQ(t.MaximumResponseTime, c.max);
        EXPECT_EQ(t.AverageResponseTime, c.avg);
    }
}

TEST(IcmpDiag, DscpClasses)
{
    struct Case {
        long value;
        int cls;
    } cases[] = {{0, 0}, {9, 0}, {10, 10}, {12, 10}, {17, 10}, {18, 18}, {33, 26}, {34, 34}, {45, 34},
                 {46, 46}, {47, 46}, {48, 48}, {55, 48}, {56, 56}, {63, 56}, {64, -1}, {-1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(map_tos(c.value), c.cls);
    }
}

TEST(IcmpDiag, HostCheck)
{
    struct Case {
        const char* host;
        int rc;
    } cases[] = {{"127.0.0.1", 0}, {"example", 0}, {"Z9", 0}, {"9.1.1.1", 0},
                 {"0.0.0.0", -1}, {"010.1.1.1", -1}, {".x", -1}, {"-h", -1}, {"", -1}, {";ls", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(tr143_host_check(c.host), c.rc);
    }
}

TEST(IcmpDiag, EchoRequestChecksumOverOddLength)
{
    uint8_t buf[9];
    ASSERT_EQ(ipping_pack(buf, 9, 0x1234, 1), 9);
    EXPECT_EQ(buf[0], 8);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(buf[4] << 8 | buf[5], 0x1234);
    EXPECT_EQ(buf[6] << 8 | buf[7], 1);
    // Words 0x0800 0x1234 0x0001 plus the odd last byte as 0x0000 high byte;
    // the whole message sums to 0xFFFF with the checksum in place.
    EXPECT_EQ(icmp_checksum(buf, 9), 0);
    uint16_t expected = static_cast<uint16_t>(~(0x0800 + 0x1234 + 0x0001));
    EXPECT_EQ(buf[2] << 8 | buf[3], expected);
    // A non-zero odd byte is taken as a high byte.
    const uint8_t odd[3] = {0x00, 0x00, 0x12};
    EXPECT_EQ(icmp_checksum(odd, 3), static_cast<uint16_t>(~0x1200));
}

TEST(IcmpDiag, EchoReplyReader)
{
    uint16_t seq = 0;
    EXPECT_EQ(ipping_unpack(echo_reply(0x4242, 3).data(), 84, 0x4242, &seq), 0);
    EXPECT_EQ(seq, 3);
    struct Case {
        const char* what;
        std::vector<uint8_t> d;
    } refused[] = {
        {"another run's identifier", echo_reply(0x4243, 3)},
        {"identifier 0 of an old-style ping", echo_reply(0, 3)},
        {"echo request", echo_reply(0x4242, 3, 8)},
        {"unreachable", echo_reply(0x4242, 3, 3)},
        {"short ICMP part", [] { auto d = echo_reply(0x4242, 3); d.resize(27); return d; }()},
        {"header length below 20", [] { auto d = echo_reply(0x4242, 3); d[0] = 0x41; return d; }()},
        {"header length beyond the datagram", [] { auto d = echo_reply(0x4242, 3); d.resize(30); d[0] = 0x4F; return d; }()},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ipping_unpack(c.d.data(), static_cast<int>(c.d.size()), 0x4242, &seq), -1);
    }
}

TEST(IcmpDiag, TraceAnswerMatching)
{
    const uint32_t dest = ip("10.9.9.9"), router = ip("10.1.1.254");
    struct Case {
        const char* what;
        std::vector<uint8_t> d;
        int rc;
    } cases[] = {
        {"time exceeded quoting our probe", icmp_error(11, 0, router, dest, 40000, 33434), TRACE_TIME_EXCEEDED},
        {"port unreachable", icmp_error(3, 3, dest, dest, 40000, 33434), TRACE_PORT_UNREACHABLE},
        {"host unreachable gives its code", icmp_error(3, 1, router, dest, 40000, 33434), 1},
        {"reassembly time exceeded", icmp_error(11, 1, router, dest, 40000, 33434), TRACE_NOT_OURS},
        {"an earlier probe's port", icmp_error(11, 0, router, dest, 40000, 33435), TRACE_NOT_OURS},
        {"another source port", icmp_error(11, 0, router, dest, 40001, 33434), TRACE_NOT_OURS},
        {"another destination", icmp_error(11, 0, router, ip("10.9.9.8"), 40000, 33434), TRACE_NOT_OURS},
        {"quoted TCP", icmp_error(11, 0, router, dest, 40000, 33434, IPPROTO_TCP), TRACE_NOT_OURS},
        {"quote cut before the ports", icmp_error(3, 3, dest, dest, 40000, 33434, IPPROTO_UDP, 2), TRACE_NOT_OURS},
        {"echo reply", echo_reply(1, 1), TRACE_NOT_OURS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t from = 0;
        EXPECT_EQ(trace_parse_reply(c.d.data(), static_cast<int>(c.d.size()), 40000, dest, 33434, &from), c.rc);
        if (c.rc != TRACE_NOT_OURS) {
            uint32_t src = 0;
            memcpy(&src, &c.d[12], 4);
            EXPECT_EQ(from, src);
        }
    }
    // Every cut of a good answer is refused without reading past its end.
    std::vector<uint8_t> good = icmp_error(11, 0, router, dest, 40000, 33434);
    for (size_t n = 0; n < good.size() - 4; ++n) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
        uint32_t from = 0;
        EXPECT_EQ(trace_parse_reply(cut.data(), static_cast<int>(n), 40000, dest, 33434, &from), TRACE_NOT_OURS) << n;
    }
}

TEST(IcmpDiag, PingLoopback)
{
    tr143_ping_test t;
    t.Host = "127.0.0.1";
    EXPECT_EQ(ipping(&t), 0);
    EXPECT_STREQ(t.DiagnosticsState, "Complete");
    EXPECT_EQ(t.SuccessCount, 5);
    EXPECT_EQ(t.FailureCount, 0);
    EXPECT_EQ(t.NumberOfRepetitions, 5);
    EXPECT_EQ(t.Timeout, 5000);
    EXPECT_EQ(t.DataBlockSize, 64);
    EXPECT_LE(t.MinimumResponseTime, t.AverageResponseTime);
    EXPECT_LE(t.AverageResponseTime, t.MaximumResponseTime);
    // Times run from each request's own send time: on loopback they are
    // far below a second.
    EXPECT_LT(t.MaximumResponseTime, 1000);
}

TEST(IcmpDiag, PingCountsOnlyItsOwnReplies)
{
    // Another ping runs meanwhile: a raw socket sends echo requests with
    // every identifier to loopback while the test runs, and their replies
    // reach the test's socket too.
    int other = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_GE(other, 0);
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        uint16_t id = 1;
        while (!stop) {
            uint8_t b[64];
            for (uint16_t seq = 1; seq <= 5; ++seq) {
                ipping_pack(b, sizeof b, id, seq);
                sendto(other, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            id = static_cast<uint16_t>(id + 1);
            usleep(200);
        }
    });
    tr143_ping_test t;
    t.Host = "127.0.0.1";
    t.NumberOfRepetitions = 5;
    EXPECT_EQ(ipping(&t), 0);
    stop = true;
    noise.join();
    close(other);
    EXPECT_EQ(t.SuccessCount, 5);
    EXPECT_EQ(t.FailureCount, 0);
}

TEST(IcmpDiag, PingBadHostsAndSizes)
{
    struct Case {
        const char* host;
        int size;
        const char* state;
    } cases[] = {
        {"0.1.2.3", 64, "Error_CannotResolveHostName"},
        {"-x", 64, "Error_CannotResolveHostName"},
        {"no-such-name.invalid", 64, "Error_CannotResolveHostName"},
        {"", 64, "Error_Internal"},
        {"127.0.0.1", 1501, "Error_Internal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        tr143_ping_test t;
        t.Host = c.host;
        t.DataBlockSize = c.size;
        t.SuccessCount = 7; // a run that does not send keeps the old results
        EXPECT_EQ(ipping(&t), -1);
        EXPECT_STREQ(t.DiagnosticsState, c.state);
        EXPECT_EQ(t.SuccessCount, 7);
    }
}

TEST(IcmpDiag, PingBlockSizeLimit)
{
    tr143_ping_test t;
    t.Host = "127.0.0.1";
    t.NumberOfRepetitions = 2;
    t.DataBlockSize = TR143_PING_MAX_BLOCK;
    EXPECT_EQ(ipping(&t), 0);
    EXPECT_EQ(t.SuccessCount, 2);
}

TEST(IcmpDiag, TraceRouteLoopbackOneHop)
{
    tr143_trace_test t;
    t.Host = "127.0.0.1";
    t.MaxHopCount = 1;
    t.Timeout = 2000;
    t.RouteHops = {"stale"};
    EXPECT_EQ(traceroute(&t), 0);
    EXPECT_STREQ(t.DiagnosticsState, "Complete");
    EXPECT_EQ(t.NumberOfRouteHops, 1);
    ASSERT_EQ(t.RouteHops.size(), 1u);
    EXPECT_EQ(t.RouteHops[0], "127.0.0.1");
    EXPECT_EQ(t.DataBlockSize, 56);
}

TEST(IcmpDiag, TraceRouteBadHost)
{
    tr143_trace_test t;
    t.Host = "0x";
    EXPECT_EQ(traceroute(&t), -1);
    EXPECT_STREQ(t.DiagnosticsState, "Error_CannotResolveHostName");
    t.Host.clear();
    EXPECT_EQ(traceroute(&t), -1);
    EXPECT_STREQ(t.DiagnosticsState, "Error_Internal");
}

namespace {

const char* const kIp = "/usr/sbin/ip";

int ip(std::vector<std::string> args)
{
    args.insert(args.begin(), kIp);
    return qvtest::runProgram(args);
}

// A chain of namespaces of the test's own: host - r1 - r2 - target, on
// 10.61.1.0/24, 10.61.2.0/24 and 10.61.3.0/24; the routers forward. The
// test's thread enters the host namespace, so every packet of the run
// stays inside the chain.
class RouterChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0u, geteuid()) << "network namespaces need root";
        ASSERT_EQ(0, access(kIp, X_OK)) << kIp;
        std::string tag = std::to_string(getpid());
        for (const char* n : {"h", "r1", "r2", "t"})
            names.push_back(std::string("qvtest-icmp-") + n + "-" + tag);
        for (const auto& n : names) {
            if (access(("/run/netns/" + n).c_str(), F_OK) == 0)
                ip({"netns", "del", n});
            ASSERT_EQ(0, ip({"netns", "add", n})) << n;
            created.push_back(n);
            ASSERT_EQ(0, ip({"-n", n, "link", "set", "lo", "up"}));
        }
        // Links: h.a <-> r1.a, r1.b <-> r2.a, r2.b <-> t.a
        link(names[0], names[1], "10.61.1.2/24", "10.61.1.1/24");
        link(names[1], names[2], "10.61.2.1/24", "10.61.2.2/24");
        link(names[2], names[3], "10.61.3.1/24", "10.61.3.2/24");
        ASSERT_EQ(0, ip({"-n", names[0], "route", "add", "default", "via", "10.61.1.1"}));
        ASSERT_EQ(0, ip({"-n", names[1], "route", "add", "10.61.3.0/24", "via", "10.61.2.2"}));
        ASSERT_EQ(0, ip({"-n", names[2], "route", "add", "10.61.1.0/24", "via", "10.61.2.1"}));
        ASSERT_EQ(0, ip({"-n", names[3], "route", "add", "default", "via", "10.61.3.1"}));
        forward(names[1]);
        forward(names[2]);
        home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(home, 0);
        enter(names[0]);
    }
    void TearDown() override
    {
        if (entered)
            setns(home, CLONE_NEWNET);
        if (home >= 0)
            close(home);
        for (const auto& n : created)
            ip({"netns", "del", n});
    }

    void link(const std::string& a, const std::string& b, const char* addr_a, const char* addr_b)
    {
        std::string ea = "qva" + std::to_string(++links), eb = "qvb" + std::to_string(links);
        ASSERT_EQ(0, ip({"-n", a, "link", "add", ea, "type", "veth", "peer", "name", eb, "netns", b}));
        ASSERT_EQ(0, ip({"-n", a, "addr", "add", addr_a, "dev", ea}));
        ASSERT_EQ(0, ip({"-n", b, "addr", "add", addr_b, "dev", eb}));
        ASSERT_EQ(0, ip({"-n", a, "link", "set", ea, "up"}));
        ASSERT_EQ(0, ip({"-n", b, "link", "set", eb, "up"}));
    }
    void enter(const std::string& n)
    {
        int fd = open(("/run/netns/" + n).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, setns(fd, CLONE_NEWNET));
        close(fd);
        entered = true;
    }
    // Turns forwarding on inside a router namespace (its own /proc/sys/net
    // is seen by a thread that entered it).
    void forward(const std::string& n)
    {
        std::thread t([&] {
            int fd = open(("/run/netns/" + n).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                return;
            close(fd);
            int f = open("/proc/sys/net/ipv4/ip_forward", O_WRONLY | O_CLOEXEC);
            if (f >= 0) {
                forwarding += write(f, "1", 1) == 1;
                close(f);
            }
        });
        t.join();
    }

    std::vector<std::string> names, created;
    int links = 0;
    int home = -1;
    bool entered = false;
    std::atomic<int> forwarding{0};
};

} // namespace

TEST_F(RouterChain, TraceRouteListsOneHopPerTtl)
{
    ASSERT_EQ(forwarding, 2);
    tr143_trace_test t;
    t.Host = "10.61.3.2";
    t.Timeout = 1000;
    EXPECT_EQ(traceroute(&t), 0);
    EXPECT_STREQ(t.DiagnosticsState, "Complete");
    EXPECT_EQ(t.NumberOfRouteHops, 3);
    EXPECT_EQ(t.RouteHops, (std::vector<std::string>{"10.61.1.1", "10.61.2.2", "10.61.3.2"}));
}

TEST_F(RouterChain, MaxHopCountOneToAFartherHost)
{
    ASSERT_EQ(forwarding, 2);
    tr143_trace_test t;
    t.Host = "10.61.3.2";
    t.MaxHopCount = 1;
    t.Timeout = 1000;
    EXPECT_EQ(traceroute(&t), 0);
    EXPECT_STREQ(t.DiagnosticsState, "Error_MaxHopCountExceeded");
    EXPECT_EQ(t.RouteHops, (std::vector<std::string>{"10.61.1.1"}));
    // A ping through the chain counts the target's replies.
    tr143_ping_test p;
    p.Host = "10.61.3.2";
    p.NumberOfRepetitions = 3;
    EXPECT_EQ(ipping(&p), 0);
    EXPECT_EQ(p.SuccessCount, 3);
}
