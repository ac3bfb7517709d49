/*
 * Runs two network diagnostics and writes their results into the caller's test record. ipping
 * sends all its ICMP echo requests at once and then collects the replies, while traceroute sends
 * UDP probes one by one with a rising TTL and reads the ICMP errors they provoke. Both replace
 * zero settings with defaults, resolve the host, open raw ICMP sockets and report the outcome
 * through DiagnosticsState. Packet building and parsing work on plain buffers, apart from the
 * socket code. A raw socket also delivers other programs' ICMP traffic, so each reply is matched
 * to its request before it counts.
 */
#include "icmp_diag.h"

#include "../mem.h"
#include "../sys.h"

#include "qv_root.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cwmp {

// Indexed by the TR143_ICMP_ constants, so the order of the texts must follow theirs.
const char* const tr143_icmp_state_names[7] = {
    "None", "Requested", "Complete", "Error_CannotResolveHostName", "Error_MaxHopCountExceeded", "Error_Internal",
    "Error_Other",
};

namespace {

// Also the size of the ping send buffer, so TR143_PING_MAX_BLOCK must not exceed it.
constexpr int kBufferSize = 1500;
constexpr int kProbeSize = 56;
// Probe numbers start at 1, so the first probe goes to port 33434, the usual first port of
// traceroute.
constexpr int kTraceBasePort = 33433;
// All requests leave before the first read, so early replies have to wait in the socket's buffer.
constexpr int kPingReceiveBuffer = 51200;

int64_t now_us()
{
    // Wall-clock microseconds, used for round-trip and total times; the wait deadlines use mono_ms
    // instead.
    sys_microtime t;
    get_sys_microtime(&t);
    return t.sec * 1000000 + t.usec;
}

// Monotonic milliseconds for the waits (not moved by tests that move the
// wall clock).
int64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits up to ms for the socket to become readable: 1 readable, 0 time out,
// -1 error. Interruptions wait again for what is left.
int wait_readable(int sock, int64_t deadline)
{
    for (;;) {
        // The deadline is an absolute mono_ms time, so a new poll after an interruption does not
        // lengthen the wait. Once it has passed, the answer is 0 even if data is queued.
        int64_t left = deadline - mono_ms();
        if (left <= 0)
            return 0;
        struct pollfd p = {sock, POLLIN, 0};
        // The cap keeps the value within poll's int argument. A wait of 90 s becomes one poll of
        // 60 s and one of 30 s, since a poll that times out just goes round again.
        int rc = poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
        if (rc > 0)
            return 1;
        if (rc < 0 && errno != EINTR)
            return -1;
    }
}

std::string dotted(uint32_t address)
{
    // Takes the address in network byte order; if the conversion fails, the result is an empty
    // string.
    char text[INET_ADDRSTRLEN] = "";
    struct in_addr a;
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

uint16_t be16(const uint8_t* p)
{
    // Reads byte by byte, so neither alignment nor host byte order matters: 0x12, 0x34 gives
    // 0x1234.
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t ne32(const uint8_t* p)
{
    // Keeps network byte order, so the value compares directly with s_addr; memcpy avoids an
    // unaligned read.
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Per-reply wait: whole seconds of Timeout; below one second the socket
// layer's receive limit applies.
int64_t ping_wait_ms(int timeout)
{
    // 2500 ms is cut to 2000 ms, while 900 ms gives 0 seconds and falls back to recv_ms.
    int seconds = timeout / 1000;
    return seconds > 0 ? static_cast<int64_t>(seconds) * 1000 : g_sys_timeouts.recv_ms;
}

uint16_t fresh_identifier()
{
    // Replies to other pings on this host reach the raw socket too, and the identifier tells ours
    // apart. A drawn 0 is drawn again.
    uint16_t id = 0;
    while (id == 0)
        qv_random_bytes(&id, sizeof id);
    return id;
}

} // namespace

void ipping_stats_add(tr143_ping_stats* stats, double ms)
{
    // Fractions are dropped before anything is summed: 12.9 ms counts as 12. A negative time,
    // possible when the wall clock is set back during the wait, counts as 0; casting it to
    // unsigned would be undefined.
    unsigned whole = ms > 0 ? static_cast<unsigned>(ms) : 0;
    // A reply under 1 ms counts as 0 ms and can be the minimum; the first reply always sets it.
    if (stats->received == 0 || whole < stats->min_ms)
        stats->min_ms = whole;
    if (stats->received == 0 || whole > stats->max_ms)
        stats->max_ms = whole;
    stats->sum_ms += whole;
    // Must stay last, because the tests above use received == 0 to recognise the first reply.
    ++stats->received;
}

void calculate(tr143_ping_test* test, const tr143_ping_stats& stats)
{
    test->FailureCount = static_cast<int>(stats.sent - stats.received);
    test->SuccessCount = static_cast<int>(stats.received);
    test->MaximumResponseTime = static_cast<int>(stats.max_ms);
    test->MinimumResponseTime = static_cast<int>(stats.min_ms);
    // Whole-number division: replies of 10 and 11 ms average 10. Without any reply the average is
    // 0 and the division is skipped.
    test->AverageResponseTime = stats.received ? static_cast<int>(stats.sum_ms / stats.received) : 0;
    CWMP_INFO("\nfailureCount=%5d\nsuccessCount=%5d\ndataBlock=%5d\nmax_resptime=%5d\nmin_resptime=%5d\navr_resptime=%5d",
              test->FailureCount, test->SuccessCount, test->DataBlockSize, test->MaximumResponseTime,
              test->MinimumResponseTime, test->AverageResponseTime);
}

int tr143_host_check(const char* host)
{
    if (!host)
        return -1;
    // Looks at the first character only. An empty host, a leading 0 and a leading sign such as '-'
    // or '.' are refused; the rest of the name is left to the resolver.
    char c = host[0];
    if ((c >= '1' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return 0;
    return -1;
}

int tr143_resolve_host(const char* host, uint32_t* address)
{
    struct in_addr a;
    if (inet_pton(AF_INET, host, &a) == 1 && a.s_addr != INADDR_NONE) {
        CWMP_DEBUG("host is IP");
        *address = a.s_addr;
        return 0;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    if (resolve_host(host, &sa) != 0)
        return -1;
    *address = sa.sin_addr.s_addr;
    return 0;
}

uint16_t icmp_checksum(const uint8_t* data, int len)
{
    // Internet checksum: the complement of the ones' complement sum of big-endian 16-bit words.
    // For 08 00 00 00 00 01 00 01 the sum is 0x0802 and the result 0xF7FD.
    uint32_t sum = 0;
    int i = 0;
    for (; i + 1 < len; i += 2)
        sum += be16(data + i);
    // An odd last byte counts as the high half of a word padded with zero.
    if (i < len)
        sum += static_cast<uint32_t>(data[i]) << 8;
    // Adds the carries back in until 16 bits are left: 0x1FFFE becomes 0xFFFF.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

int ipping_pack(uint8_t* buf, int size, uint16_t id, uint16_t sequence)
{
    // size covers the whole ICMP message, so 64 means an 8-byte header and 56 zero bytes of data;
    // it must be at least 8. The clearing also sets code to 0 and leaves the checksum field zero
    // for the sum.
    memset(buf, 0, static_cast<size_t>(size));
    buf[0] = 8;
    buf[4] = static_cast<uint8_t>(id >> 8);
    buf[5] = static_cast<uint8_t>(id);
    buf[6] = static_cast<uint8_t>(sequence >> 8);
    buf[7] = static_cast<uint8_t>(sequence);
    CWMP_DEBUG("icmp->type = %d, icmp->seq = %d, icmp->id = %d", 8, sequence, id);
    // Summed once every other field is set, since a later change to the packet would make the
    // checksum wrong.
    uint16_t sum = icmp_checksum(buf, size);
    buf[2] = static_cast<uint8_t>(sum >> 8);
    buf[3] = static_cast<uint8_t>(sum);
    CWMP_DEBUG("icmp_cksum is %d", sum);
    return size;
}

int ipping_unpack(const uint8_t* buf, int len, uint16_t id, uint16_t* sequence)
{
    if (len < 1)
        return -1;
    // The raw socket delivers the IP header first. Its low four bits give the length in 32-bit
    // words, so 0x45 means 20 bytes and the ICMP part starts at offset 20.
    int hl = (buf[0] & 0x0F) * 4;
    CWMP_DEBUG("iphdrlen is %d len is %d", hl, len);
    if (hl < 20 || len - hl < 8) {
        CWMP_ERROR("ICMP packets's length is less than 8\n");
        return -1;
    }
    const uint8_t* icmp = buf + hl;
    // Only an echo reply (type 0) with our identifier passes; *sequence is written in that case
    // alone.
    if (icmp[0] != 0 || be16(icmp + 4) != id)
        return -1;
    *sequence = be16(icmp + 6);
    return 0;
}

int trace_parse_reply(const uint8_t* buf, int len, uint16_t sport, uint32_t dest, uint16_t dport, uint32_t* from)
{
    if (len < 20)
        return TRACE_NOT_OURS;
    int hl = (buf[0] & 0x0F) * 4;
    if (hl < 20 || hl > len)
        return TRACE_NOT_OURS;
    const uint8_t* icmp = buf + hl;
    int icmp_len = len - hl;
    if (icmp_len < 8) {
        CWMP_ERROR("icmp_len (%d) < 8", icmp_len);
        return TRACE_NOT_OURS;
    }
    int type = icmp[0], code = icmp[1];
    // Type 11 code 0 is a TTL that ran out on the way, type 3 a destination that cannot be
    // reached. Other ICMP traffic is ignored.
    if (!((type == 11 && code == 0) || type == 3))
        return TRACE_NOT_OURS;
    if (icmp_len < 8 + 20 + 8) {
        CWMP_ERROR("icmp_len(%d) < 8+20+8", icmp_len);
        return TRACE_NOT_OURS;
    }
    // The ICMP error quotes the IP header and the first bytes of the packet that caused it.
    // Without IP options, a reply needs at least 20 + 8 + 20 + 8 = 56 bytes.
    const uint8_t* quoted = icmp + 8;
    int qhl = (quoted[0] & 0x0F) * 4;
    // Options can make the quoted header longer than 20 bytes, so the space is checked again; 4
    // bytes of UDP header suffice for the two ports.
    if (qhl < 20 || icmp_len < 8 + qhl + 4)
        return TRACE_NOT_OURS;
    // In the quoted header, offset 9 holds the protocol and offset 16 the destination address,
    // compared in network byte order.
    if (quoted[9] != IPPROTO_UDP || ne32(quoted + 16) != dest)
        return TRACE_NOT_OURS;
    const uint8_t* udp = quoted + qhl;
    // The source port identifies this run and the destination port the single probe, so a late
    // answer to an earlier probe is not taken for the current one.
    if (be16(udp) != sport || be16(udp + 2) != dport)
        return TRACE_NOT_OURS;
    *from = ne32(buf + 12);
    if (type == 11)
        return TRACE_TIME_EXCEEDED;
    if (code == 3)
        return TRACE_PORT_UNREACHABLE;
    // Other unreachable codes are returned as they came, for instance 1 for host unreachable.
    return code;
}

// ---- ping run ---------------------------------------------------------------

int ipping(tr143_ping_test* test)
{
    // Returns 0 when at least one reply counted, -2 when none did and -1 when the run could not
    // start. The -1 paths set DiagnosticsState but leave the counters alone.
    if (test->Host.empty()) {
        CWMP_ERROR("arguments ping is NULL");
        test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_INTERNAL];
        return -1;
    }
    // Zero means "not set"; the default is written back, so the record shows the values really
    // used.
    if (test->Timeout == 0)
        test->Timeout = 5000;
    if (test->NumberOfRepetitions == 0)
        test->NumberOfRepetitions = 5;
    if (test->DataBlockSize == 0)
        test->DataBlockSize = 64;
    // ipping_pack writes an 8-byte header even for a smaller size, and a larger block must still
    // fit sendbuf.
    if (test->DataBlockSize < 8 || test->DataBlockSize > TR143_PING_MAX_BLOCK) {
        // The setter refuses such sizes; a record filled otherwise stops here.
        test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_INTERNAL];
        return -1;
    }
    const char* host = test->Host.c_str();
    if (tr143_host_check(host) != 0) {
        CWMP_ERROR("Invalid host");
        test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_CANNOT_RESOLVE];
        return -1;
    }
    uint32_t address = 0;
    if (tr143_resolve_host(host, &address) != 0) {
        CWMP_ERROR("Can't resolve hostname");
        test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_CANNOT_RESOLVE];
        return -1;
    }
    CWMP_DEBUG("IP is %s", dotted(address).c_str());

    int sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (sock < 0) {
        CWMP_ERROR("socket failed");
        test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_INTERNAL];
        return -1;
    }
    int rcvbuf = kPingReceiveBuffer;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (set_dscp(sock, test->DSCP) < 0) {
        CWMP_DEBUG("setsockopt failed");
        close(sock);
        test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_INTERNAL];
        return -1;
    }

    const uint16_t id = fresh_identifier();
    const unsigned count = static_cast<unsigned>(test->NumberOfRepetitions);
    // Send time of each request, by sequence number; at most 65535 requests
    // are told apart, a longer run reuses the numbers.
    const unsigned slots = count < 65535 ? count : 65535;
    // Sequence numbers start at 1, hence the extra slot; index 0 stays unused.
    std::vector<int64_t> sent_at(slots + 1, 0);
    std::vector<bool> answered(slots + 1, false);
    tr143_ping_stats stats;
    uint8_t sendbuf[kBufferSize];
    uint8_t recvbuf[kBufferSize];
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;

    while (stats.sent < count) {
        ++stats.sent;
        // Request 65535 gets number 65535 and request 65536 gets 1 again, so 0 never goes out.
        uint16_t seq = static_cast<uint16_t>((stats.sent - 1) % 65535 + 1);
        int n = ipping_pack(sendbuf, test->DataBlockSize, id, seq);
        // Taken after packing, so that the time spent building the packet is not part of the round
        // trip.
        sent_at[seq] = now_us();
        answered[seq] = false;
        // A request that could not be sent still counts as sent and so ends up in FailureCount.
        if (sendto(sock, sendbuf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != n)
            CWMP_ERROR("UDP_SENDTO failed");
    }

    // Collect replies until every request is answered or a whole wait
    // passes without one of ours; other datagrams do not end a wait early.
    const int64_t wait_ms = ping_wait_ms(test->Timeout);
    int64_t deadline = mono_ms() + wait_ms;
    while (stats.received < stats.sent) {
        int r = wait_readable(sock, deadline);
        if (r == 0) {
            CWMP_DEBUG("Time out");
            break;
        }
        if (r < 0)
            break;
        struct sockaddr_in src;
        socklen_t srclen = sizeof src;
        ssize_t len = recvfrom(sock, recvbuf, sizeof recvbuf, 0, reinterpret_cast<sockaddr*>(&src), &srclen);
        if (len < 0) {
            if (errno != EINTR && errno != EAGAIN)
                CWMP_ERROR("recvfrom failed");
            continue;
        }
        int64_t now = now_us();
        uint16_t seq = 0;
        // Skipping a foreign packet leaves the deadline as it is, so unrelated traffic cannot
        // prolong the wait.
        if (ipping_unpack(recvbuf, static_cast<int>(len), id, &seq) != 0)
            continue;
        // The reply must come from the pinged address. The range test protects the two vectors
        // from a bad index, and answered[] keeps a duplicate from counting twice.
        if (src.sin_addr.s_addr != address || seq == 0 || seq > slots || answered[seq])
            continue;
        answered[seq] = true;
        double ms = static_cast<double>(now - sent_at[seq]) / 1000.0;
        ipping_stats_add(&stats, ms);
        int hl = (recvbuf[0] & 0x0F) * 4;
        CWMP_DEBUG("%d bytes : icmp_seq = %u ttl = %d rtt = %.3f ms\n", static_cast<int>(len) - hl, seq, recvbuf[8], ms);
        // Each counted reply starts a new full wait, so the whole collection can take much longer
        // than one Timeout.
        deadline = mono_ms() + wait_ms;
    }
    close(sock);
    // The state is Complete even when no reply came; the counters and the return value show the
    // loss.
    test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_COMPLETE];
    calculate(test, stats);
    return stats.received ? 0 : -2;
}

// ---- trace route run ----------------------------------------------------------

namespace {

// Waits up to the test's Timeout for the answer to one probe. Returns the
// trace_parse_reply result, -3 when none came in time, -1 on a read error.
int trace_recv_packet(tr143_trace_test* test, int sock, uint16_t sport, uint32_t dest, int probe, uint32_t* from)
{
    uint8_t buf[kBufferSize];
    // One deadline covers the whole probe. Unlike ping, the wait uses Timeout to the millisecond.
    int64_t deadline = mono_ms() + test->Timeout;
    for (;;) {
        int r = wait_readable(sock, deadline);
        if (r == 0)
            return -3;
        if (r < 0)
            return -1;
        ssize_t len = recv(sock, buf, sizeof buf, 0);
        if (len < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            CWMP_ERROR("recv error");
            return -1;
        }
        CWMP_DEBUG("ret = %d", static_cast<int>(len));
        int rc = trace_parse_reply(buf, static_cast<int>(len), sport, dest,
                                   static_cast<uint16_t>(kTraceBasePort + probe), from);
        // Anything that does not match this probe is dropped, and the loop waits for what is left
        // of the time.
        if (rc != TRACE_NOT_OURS)
            return rc;
    }
}

} // namespace

int traceroute(tr143_trace_test* test)
{
    CWMP_DEBUG("traceroute start");
    if (!test || test->Host.empty()) {
        CWMP_DEBUG("trace or host is NULL");
        if (test)
            test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_INTERNAL];
        return -1;
    }
    // Taken before the name lookup, so ResponseTime includes it along with all waits.
    int64_t start = now_us();
    if (test->MaxHopCount == 0)
        test->MaxHopCount = 30;
    if (test->Timeout == 0)
        test->Timeout = 5000;
    if (test->DataBlockSize == 0)
        test->DataBlockSize = 56;
    // Cleared before the host is checked, so a run that fails there does not show the route of an
    // earlier one.
    test->RouteHops.clear();

    const char* host = test->Host.c_str();
    uint32_t address = 0;
    if (tr143_host_check(host) != 0) {
        CWMP_ERROR("Invalid host");
        test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_CANNOT_RESOLVE];
        return -1;
    }
    if (tr143_resolve_host(host, &address) != 0) {
        CWMP_ERROR("Can't resolve hostname");
        test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_CANNOT_RESOLVE];
        return -1;
    }

    // The answers to the UDP probes arrive as ICMP errors, which need a raw socket of their own.
    // It is open before the first probe leaves, so no early answer is missed.
    int recvfd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (recvfd < 0) {
        CWMP_ERROR("recvfd create failed");
        test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_INTERNAL];
        return -1;
    }
    int sendfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sendfd < 0) {
        CWMP_ERROR("sendfd create failed");
        close(recvfd);
        test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_INTERNAL];
        return -1;
    }
    // An ephemeral source port: two runs (or other programs) never share it.
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    socklen_t locallen = sizeof local;
    // Binding to port 0 lets the kernel choose, and getsockname reads the choice back;
    // trace_parse_reply needs that port to recognise our probes.
    if (bind(sendfd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(sendfd, reinterpret_cast<sockaddr*>(&local), &locallen) != 0) {
        CWMP_ERROR("bind failed :%s", strerror(errno));
        close(sendfd);
        close(recvfd);
        test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_INTERNAL];
        return -1;
    }
    const uint16_t sport = ntohs(local.sin_port);

    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    uint8_t probebuf[kProbeSize];
    // Counts through all hops and does not restart: the first probe with TTL 3 is number 7 and
    // goes to port 33440.
    int probe = 0;
    bool reached = false;
    // reached is tested between hops only, so the hop that reaches the target still gets all three
    // probes.
    for (int ttl = 1; ttl <= test->MaxHopCount && !reached; ++ttl) {
        // Each router lowers the TTL by one, so a probe sent with TTL n expires at the n-th
        // router, which reveals its address.
        if (setsockopt(sendfd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 || set_dscp(sendfd, test->DSCP) < 0) {
            CWMP_DEBUG("setsockopt failed");
            close(sendfd);
            close(recvfd);
            test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_INTERNAL];
            return -1;
        }
        CWMP_DEBUG("ttl = %d", ttl);
        bool hop_recorded = false;
        for (int i = 0; i < 3; ++i) {
            ++probe;
            sys_microtime t;
            get_sys_microtime(&t);
            // Carries probe number, TTL and send time in network byte order. Matching relies on
            // the ports alone, and nothing here reads this data back.
            memset(probebuf, 0, sizeof probebuf);
            uint16_t p16 = htons(static_cast<uint16_t>(probe)), t16 = htons(static_cast<uint16_t>(ttl));
            uint32_t s32 = htonl(static_cast<uint32_t>(t.sec)), u32 = htonl(static_cast<uint32_t>(t.usec));
            memcpy(probebuf, &p16, 2);
            memcpy(probebuf + 2, &t16, 2);
            memcpy(probebuf + 4, &s32, 4);
            memcpy(probebuf + 8, &u32, 4);
            to.sin_port = htons(static_cast<uint16_t>(kTraceBasePort + probe));
            int64_t sent = now_us();
            if (sendto(sendfd, probebuf, sizeof probebuf, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
                static_cast<ssize_t>(sizeof probebuf)) {
                CWMP_ERROR("send error");
                close(sendfd);
                close(recvfd);
                test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_INTERNAL];
                return -1;
            }
            CWMP_DEBUG("sended %d", probe);
            uint32_t from = 0;
            int rc = trace_recv_packet(test, recvfd, sport, address, probe, &from);
            // A lost answer costs one Timeout and does not end the run, so a silent hop takes
            // three of them.
            if (rc == -3) {
                CWMP_ERROR("*");
                continue;
            }
            if (rc == -1)
                continue;
            CWMP_DEBUG(" %.3f ms", static_cast<double>(now_us() - sent) / 1000.0);
            // Only the first answer of a hop is recorded. A hop that stays silent adds no entry,
            // so a position in RouteHops can be lower than the TTL.
            if (!hop_recorded) {
                test->RouteHops.push_back(dotted(from));
                CWMP_DEBUG("%d %s", probe, test->RouteHops.back().c_str());
                hop_recorded = true;
            }
            // A router on the way answers with time exceeded; port unreachable is taken as the
            // sign that the probe arrived at the target.
            if (rc == TRACE_PORT_UNREACHABLE)
                reached = true;
        }
    }
    if (reached) {
        CWMP_DEBUG("It can be reached");
        test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_COMPLETE];
    } else {
        CWMP_DEBUG("It cannot be reached");
        test->DiagnosticsState = tr143_icmp_state_names[TR143_ICMP_MAX_HOP_EXCEEDED];
    }
    test->ResponseTime = static_cast<int>((now_us() - start) / 1000);
    CWMP_DEBUG("Response Time is %d ms", test->ResponseTime);
    // Counts the hops that answered, not the TTL values tried.
    test->NumberOfRouteHops = static_cast<int>(test->RouteHops.size());
    for (size_t i = 0; i < test->RouteHops.size(); ++i)
        CWMP_DEBUG("TraceRoute result: %d-----%s", static_cast<int>(i + 1), test->RouteHops[i].c_str());
    close(sendfd);
    close(recvfd);
    return 0;
}

} // namespace cwmp
