// The simulated chip's media: the one thread that paces every running
// encoder, sends its RTP (SRTP with libsrtp2, RFC 2833 events when asked) and
// takes what arrives for the decoders, the WAN sockets that the NAT rules
// stand for, and the internal-link sockets of prompt streams.
//
// Where a coder's packets go, from its address record:
//   - the host end of the internal link (10.2.1.81): a prompt stream, sent
//     from the chip's link end (qv_vc_link_address) to the host's prompt
//     socket, which answers each packet;
//   - chip device 0 (10.2.1.82) with a coder port 50000-50031: another coder
//     of this chip (a hot line, or a port called through the own WAN
//     address), reached through that coder's port on the WAN address;
//   - any other address: the far end, from the WAN address and the coder's
//     port.
// The last two need the coder's NAT rule (its WAN socket); without it the
// packets are counted as blocked. Packets leave only towards 127.0.0.0/8, or
// towards any address while the chip runs in a network namespace other than
// the host's (a test's own); others are counted as refused, as are chip
// devices that do not exist.
//
// Timing: each encoder has an absolute schedule (first packet at its start,
// then one per packet time on CLOCK_MONOTONIC); the thread sleeps in
// epoll_wait on a timerfd armed for the earliest one, so one thread carries
// all 32 coders. The thread runs without timer slack and at nice -10 where
// allowed, so busy neighbours on the host do not delay its packets. A schedule that falls more than 100 ms behind (a stopped
// process) starts again from now instead of sending a burst.
#include "ChipSim.h"

#include "nvram.h"
#include "qv_root.h"

#include <srtp2/srtp.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

const uint16_t CODER_BASE_PORT = 50000;
const uint64_t KIND_WAKE = 1;
const uint64_t KIND_TIMER = 2;
const uint64_t KIND_WAN = 3;
const uint64_t KIND_LINK = 4;
const long long MAX_LAG_NS = 100000000LL;
const size_t MAX_PACKET = 1500;
const uint8_t EVENT_VOLUME = 10;
const int MEDIA_NICE = -10;
const int EVENT_END_PACKETS = 3;
const uint32_t CHIP0_ADDRESS = 0x0a020152u;   // 10.2.1.82
const uint32_t LINK_HOST0 = 0x0a020151u;      // 10.2.1.81
const uint32_t LINK_HOST_OTHER = 0x0a020201u; // 10.2.2.1

uint64_t key(uint64_t kind, int coder)
{
    return (kind << 32) | static_cast<uint32_t>(coder);
}

long long monotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int ptimeMs(uint32_t code)
{
    static const int ms[] = {20, 20, 5, 20, 10, 11, 20, 30, 40, 50, 60};
    return code < sizeof ms / sizeof ms[0] ? ms[code] : 20;
}

// Payload bytes of one packet of a coder code and packet time.
size_t payloadBytes(uint32_t code, int ms)
{
    switch (code) {
    case 1: return static_cast<size_t>(24 * ((ms + 29) / 30));      // G.723.1 6.3
    case 2: return static_cast<size_t>(20 * ((ms + 29) / 30));      // G.723.1 5.3
    case 7: case 16: return static_cast<size_t>(ms);                // G.729 (E): 10 bytes / 10 ms
    case 12: return static_cast<size_t>(2 * ms);
    case 13: return static_cast<size_t>(3 * ms);
    case 14: return static_cast<size_t>(4 * ms);
    case 15: return static_cast<size_t>(5 * ms);
    case 17: return 50;                                              // iLBC 30 ms
    case 18: return 38;                                              // iLBC 20 ms
    default: return static_cast<size_t>(8 * ms);                    // G.711
    }
}

uint8_t silence(uint32_t code)
{
    return code == 8 ? 0xff : code == 9 ? 0xd5 : 0;
}

// Whether the chip's network namespace is not the host's: a test made it.
bool privateNamespace()
{
    static int cached = -1;
    if (cached < 0) {
        struct stat own, init;
        cached = stat("/proc/self/ns/net", &own) == 0 && stat("/proc/1/ns/net", &init) == 0 &&
                         (own.st_ino != init.st_ino || own.st_dev != init.st_dev)
                     ? 1
                     : 0;
    }
    return cached == 1;
}

bool reachable(uint32_t netOrder)
{
    uint32_t host = ntohl(netOrder);
    if (host == 0)
        return false;
    if ((host >> 24) == 127)
        return true;
    return privateNamespace();
}

void srtpInitOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { srtp_init(); });
}

void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

} // namespace

// ---- the thread ---------------------------------------------------------------------

void ChipSim::mediaStartLocked()
{
    if (mediaThread.joinable())
        return;
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    mediaWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    mediaTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u64 = key(KIND_WAKE, 0);
    epoll_ctl(epollFd, EPOLL_CTL_ADD, mediaWakeFd, &ev);
    ev.data.u64 = key(KIND_TIMER, 0);
    epoll_ctl(epollFd, EPOLL_CTL_ADD, mediaTimerFd, &ev);
    mediaQuit = false;
    mediaThread = std::thread([this] { mediaRun(); });
}

void ChipSim::mediaWakeLocked()
{
    if (mediaWakeFd < 0)
        return;
    uint64_t one = 1;
    ssize_t r = write(mediaWakeFd, &one, sizeof one);
    (void)r;
}

void ChipSim::mediaStop()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        mediaQuit = true;
        mediaWakeLocked();
    }
    if (mediaThread.joinable())
        mediaThread.join();
    std::lock_guard<std::mutex> guard(mutex);
    for (int c = 0; c < kCoders; ++c) {
        closeWanLocked(c);
        if (coders[c].linkSock >= 0)
            close(coders[c].linkSock);
        coders[c].linkSock = -1;
        srtpOffLocked(c);
    }
    for (int* fd : {&epollFd, &mediaWakeFd, &mediaTimerFd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void ChipSim::mediaRun()
{
    // Packets are due at exact times: no timer slack, and a better share of
    // the processor than busy neighbours get (best effort: a process that
    // may not raise it keeps its own). No real-time scheduling.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), MEDIA_NICE);
    std::vector<uint8_t> buf(MAX_PACKET + 64);
    struct epoll_event evs[64];
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (mediaQuit)
                return;
            long long next = 0;
            for (const Coder& c : coders) {
                if (c.encRunning && (next == 0 || c.nextSendNs < next))
                    next = c.nextSendNs;
            }
            struct itimerspec when {};
            if (next > 0) {
                when.it_value.tv_sec = next / 1000000000LL;
                when.it_value.tv_nsec = next % 1000000000LL;
                if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
                    when.it_value.tv_nsec = 1;
            }
            timerfd_settime(mediaTimerFd, TFD_TIMER_ABSTIME, &when, nullptr);
        }
        int n = epoll_wait(epollFd, evs, 64, -1);
        if (n < 0 && errno != EINTR)
            return;
        std::lock_guard<std::mutex> guard(mutex);
        if (mediaQuit)
            return;
        for (int i = 0; i < n; ++i) {
            uint64_t kind = evs[i].data.u64 >> 32;
            int coder = static_cast<int>(evs[i].data.u64 & 0xffffffffu);
            if (kind == KIND_WAKE || kind == KIND_TIMER) {
                uint64_t v;
                ssize_t r = read(kind == KIND_WAKE ? mediaWakeFd : mediaTimerFd, &v, sizeof v);
                (void)r;
                continue;
            }
            if (coder < 0 || coder >= kCoders)
                continue;
            int s = kind == KIND_WAN ? coders[coder].wanSock : coders[coder].linkSock;
            while (s >= 0) {
                ssize_t got = recv(s, buf.data(), buf.size(), MSG_DONTWAIT);
                if (got < 0)
                    break;
                receiveLocked(coder, kind == KIND_LINK, buf.data(), static_cast<size_t>(got));
            }
        }
        sendDueLocked(monotonicNs());
    }
}

// ---- sockets --------------------------------------------------------------------------

uint32_t ChipSim::wanAddress()
{
    std::string device;
    if (qv_in_test_netns()) {
        device = "eth0";
    } else {
        const char* wan = nvram_get("wan_device");
        device = wan && *wan ? wan : "lo";
    }
    // The simulation's own WAN address on loopback, as the gateway takes it.
    uint32_t own = qv_loopback_wan_address(device.c_str(), nvram_get("wan_address"));
    if (own != 0)
        return own;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    struct ifreq ifr {};
    strncpy(ifr.ifr_name, device.c_str(), sizeof ifr.ifr_name - 1);
    ifr.ifr_addr.sa_family = AF_INET;
    uint32_t address = 0;
    if (ioctl(s, SIOCGIFADDR, &ifr) == 0) {
        struct sockaddr_in sin;
        memcpy(&sin, &ifr.ifr_addr, sizeof sin);
        address = sin.sin_addr.s_addr;
    }
    close(s);
    return address;
}

void ChipSim::openWanLocked(int c)
{
    Coder& k = coders[c];
    if (k.wanSock >= 0)
        return;
    mediaStartLocked();
    uint32_t wan = wanAddress();
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = wan;
    a.sin_port = htons(static_cast<uint16_t>(CODER_BASE_PORT + c));
    if (wan == 0 || bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        logLocked("media: coder " + std::to_string(c) + " cannot bind its WAN port " +
                  std::to_string(CODER_BASE_PORT + c) + ": " + strerror(errno));
        close(s);
        return;
    }
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u64 = key(KIND_WAN, c);
    epoll_ctl(epollFd, EPOLL_CTL_ADD, s, &ev);
    k.wanSock = s;
    k.media.wanBound = true;
    mediaWakeLocked();
}

void ChipSim::closeWanLocked(int c)
{
    Coder& k = coders[c];
    if (k.wanSock < 0)
        return;
    if (epollFd >= 0)
        epoll_ctl(epollFd, EPOLL_CTL_DEL, k.wanSock, nullptr);
    close(k.wanSock);
    k.wanSock = -1;
    k.media.wanBound = false;
}

bool ChipSim::promptStreamLocked(int c) const
{
    const Coder& k = coders[c];
    uint32_t dst = ntohl(k.addr.dstIp);
    return k.addrSet && (dst == LINK_HOST0 || dst == LINK_HOST_OTHER);
}

// ---- starts and stops -------------------------------------------------------------------

void ChipSim::coderStartedLocked(int c, bool encoder)
{
    Coder& k = coders[c];
    mediaStartLocked();
    if (encoder) {
        k.seq = k.rtp.seq;
        k.timestamp = k.rtp.timestamp;
        k.firstPacket = true;
        k.media.sent = 0;
        k.media.countHeld = false;
        k.media.events = 0;
        k.pendingEvents.clear();
        k.eventPackets = 0;
        k.nextSendNs = monotonicNs();
    } else {
        k.media.received = 0;
        k.media.badReceived = 0;
        k.media.lost = 0;
        k.media.jitter = 0;
        k.recvSeqValid = false;
        k.transitValid = false;
        k.jitterEstimate = 0;
        k.promptReturned = 0;
    }
    if (promptStreamLocked(c) && k.linkSock < 0) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s >= 0) {
            int one = 1;
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            struct sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = qv_vc_link_address(k.addr.srcIp ? k.addr.srcIp : htonl(CHIP0_ADDRESS));
            a.sin_port = htons(static_cast<uint16_t>(CODER_BASE_PORT + c));
            if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0) {
                struct epoll_event ev {};
                ev.events = EPOLLIN;
                ev.data.u64 = key(KIND_LINK, c);
                epoll_ctl(epollFd, EPOLL_CTL_ADD, s, &ev);
                k.linkSock = s;
            } else {
                logLocked("media: coder " + std::to_string(c) + " cannot bind its link port: " + strerror(errno));
                close(s);
            }
        }
    }
    mediaWakeLocked();
}

void ChipSim::coderStoppedLocked(int c)
{
    Coder& k = coders[c];
    if (!k.encRunning && !k.decRunning && k.linkSock >= 0) {
        if (epollFd >= 0)
            epoll_ctl(epollFd, EPOLL_CTL_DEL, k.linkSock, nullptr);
        close(k.linkSock);
        k.linkSock = -1;
    }
    mediaWakeLocked();
}

// ---- SRTP ---------------------------------------------------------------------------------

bool ChipSim::srtpOnLocked(int c, uint32_t tagLen)
{
    srtpInitOnce();
    srtpOffLocked(c);
    Coder& k = coders[c];
    for (int dir = 0; dir < 2; ++dir) {
        uint8_t master[30];
        memcpy(master, k.srtpKey[dir][0], 16);
        memcpy(master + 16, k.srtpKey[dir][1], 14);
        srtp_policy_t policy;
        memset(&policy, 0, sizeof policy);
        if (tagLen == 4)
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
        else
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        policy.ssrc.type = dir == 0 ? ssrc_any_outbound : ssrc_any_inbound;
        policy.key = master;
        policy.window_size = 128;
        policy.allow_repeat_tx = 1;
        srtp_t session = nullptr;
        if (srtp_create(&session, &policy) != srtp_err_status_ok) {
            srtpOffLocked(c);
            return false;
        }
        (dir == 0 ? k.srtpTx : k.srtpRx) = session;
    }
    return true;
}

void ChipSim::srtpOffLocked(int c)
{
    Coder& k = coders[c];
    for (void** s : {&k.srtpTx, &k.srtpRx}) {
        if (*s)
            srtp_dealloc(static_cast<srtp_t>(*s));
        *s = nullptr;
    }
}

// ---- sending --------------------------------------------------------------------------------

void ChipSim::sendDueLocked(long long now)
{
    for (int c = 0; c < kCoders; ++c) {
        Coder& k = coders[c];
        if (!k.encRunning)
            continue;
        long long step = static_cast<long long>(ptimeMs(k.enc.ptime)) * 1000000LL;
        if (now - k.nextSendNs > MAX_LAG_NS)
            k.nextSendNs = now;
        while (k.encRunning && k.nextSendNs <= now) {
            sendPacketLocked(c);
            k.nextSendNs += step;
        }
    }
}

void ChipSim::sendPacketLocked(int c)
{
    Coder& k = coders[c];
    if (k.media.countHeld)
        return;
    int ms = ptimeMs(k.enc.ptime);
    uint32_t tick = static_cast<uint32_t>(ms * 8);
    uint32_t voiceTimestamp = k.timestamp;
    k.timestamp += tick;

    uint8_t pkt[MAX_PACKET + SRTP_MAX_TRAILER_LEN];
    size_t len = 12;
    uint8_t pt;
    bool marker = k.firstPacket;
    uint32_t ts = voiceTimestamp;
    bool prompt = promptStreamLocked(c);
    if (!k.pendingEvents.empty() && k.rtp.eventMode == 2 && !prompt) {
        // RFC 2833: the event's packets share its first timestamp; the last
        // three carry the end bit.
        auto& ev = k.pendingEvents.front();
        int total = std::max(1, static_cast<int>(ev.second) * 10 / ms);
        if (k.eventPackets == 0) {
            k.eventTimestamp = voiceTimestamp;
            marker = true;
        }
        bool end = k.eventPackets >= total - 1;
        uint32_t duration = static_cast<uint32_t>(std::min(k.eventPackets + 1, total)) * tick;
        pt = k.rtp.eventPt & 0x7f;
        ts = k.eventTimestamp;
        pkt[12] = static_cast<uint8_t>(ev.first);
        pkt[13] = static_cast<uint8_t>((end ? 0x80 : 0) | EVENT_VOLUME);
        put16(pkt + 14, static_cast<uint16_t>(std::min<uint32_t>(duration, 0xffff)));
        len += 4;
        k.eventPackets++;
        k.media.events++;
        if (k.eventPackets >= total - 1 + EVENT_END_PACKETS) {
            k.pendingEvents.pop_front();
            k.eventPackets = 0;
        }
    } else {
        uint32_t code = k.enc.coder < QV_VC_CODER_CODES ? k.enc.coder : 8;
        pt = k.payload.enc[code] & 0x7f;
        size_t bytes = std::min(payloadBytes(code, ms), MAX_PACKET - 12);
        memset(pkt + 12, silence(code), bytes);
        len += bytes;
    }
    pkt[0] = 0x80;
    pkt[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | pt);
    put16(pkt + 2, k.seq);
    put32(pkt + 4, ts);
    put32(pkt + 8, k.rtp.ssrc);
    k.seq++;
    k.firstPacket = false;
    k.media.sent++;

    // Where it goes.
    uint32_t dst = k.addr.dstIp;
    uint16_t port = ntohs(k.addr.dstPort);
    int sock = -1;
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (prompt) {
        sock = k.linkSock;
        to.sin_addr.s_addr = qv_vc_link_address(dst);
        if (sock < 0) {
            k.media.refused++;
            return;
        }
    } else {
        if (k.wanSock < 0) {
            k.media.blocked++;
            return;
        }
        sock = k.wanSock;
        uint32_t host = ntohl(dst);
        if ((host & 0xffff0000u) == 0x0a020000u) {
            // A chip device: only device 0's coders exist.
            if (host != CHIP0_ADDRESS || port < CODER_BASE_PORT || port >= CODER_BASE_PORT + kCoders) {
                k.media.refused++;
                return;
            }
            to.sin_addr.s_addr = wanAddress();
        } else if (!reachable(dst)) {
            k.media.refused++;
            return;
        } else {
            to.sin_addr.s_addr = dst;
        }
        if (k.srtpTx && k.srtp.on) {
            int protectedLen = static_cast<int>(len);
            if (srtp_protect(static_cast<srtp_t>(k.srtpTx), pkt, &protectedLen) != srtp_err_status_ok) {
                k.media.refused++;
                return;
            }
            len = static_cast<size_t>(protectedLen);
        }
    }
    if (sendto(sock, pkt, len, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&to), sizeof to) < 0)
        k.media.refused++;
}

// ---- receiving ------------------------------------------------------------------------------

void ChipSim::receiveLocked(int c, bool link, const uint8_t* data, size_t len)
{
    Coder& k = coders[c];
    if (!k.decRunning) {
        k.media.ignored++;
        return;
    }
    uint8_t pkt[MAX_PACKET + SRTP_MAX_TRAILER_LEN];
    if (len > MAX_PACKET) {
        k.media.badReceived++;
        return;
    }
    memcpy(pkt, data, len);
    int n = static_cast<int>(len);
    if (!link && k.srtpRx && k.srtp.on &&
        srtp_unprotect(static_cast<srtp_t>(k.srtpRx), pkt, &n) != srtp_err_status_ok) {
        k.media.badReceived++;
        return;
    }
    if (n < 12 || (pkt[0] >> 6) != 2) {
        k.media.badReceived++;
        return;
    }
    if (link)
        k.promptReturned++;
    k.media.received++;

    // Loss and jitter as RFC 3550 counts them (8 kHz clock).
    uint16_t seq = static_cast<uint16_t>((pkt[2] << 8) | pkt[3]);
    uint32_t ts = (static_cast<uint32_t>(pkt[4]) << 24) | (static_cast<uint32_t>(pkt[5]) << 16) |
                  (static_cast<uint32_t>(pkt[6]) << 8) | pkt[7];
    if (!k.recvSeqValid) {
        k.recvSeqValid = true;
        k.baseSeq = seq;
        k.maxSeq = seq;
        k.cycles = 0;
    } else {
        uint16_t delta = static_cast<uint16_t>(seq - k.maxSeq);
        if (delta < 0x8000) {
            if (seq < k.maxSeq)
                k.cycles += 65536;
            k.maxSeq = seq;
        }
    }
    long long expected = static_cast<long long>(k.cycles) + k.maxSeq - k.baseSeq + 1;
    long long lost = expected - static_cast<long long>(k.media.received);
    k.media.lost = static_cast<int32_t>(std::max<long long>(-0x800000LL, std::min<long long>(0x7fffffLL, lost)));
    long long arrival = monotonicNs() / 125000LL; // 8 kHz units
    long long transit = arrival - static_cast<long long>(ts);
    if (k.transitValid) {
        long long d = transit - k.lastTransit;
        // The transit difference is taken modulo 2^32 (the timestamp wraps).
        d = static_cast<int32_t>(static_cast<uint32_t>(d));
        k.jitterEstimate += (std::fabs(static_cast<double>(d)) - k.jitterEstimate) / 16.0;
        k.media.jitter = static_cast<uint32_t>(k.jitterEstimate);
    }
    k.lastTransit = transit;
    k.transitValid = true;
}

// A chip's decoder plays the packets that reached it ahead of its stop
// command. Here they may still wait in the coder's sockets, unread by the
// media thread (a busy host): the stop takes them first, so that a sender
// that stops the decoder right after its last packet loses none of them.
void ChipSim::receiveQueuedLocked(int c)
{
    Coder& k = coders[c];
    uint8_t buf[MAX_PACKET + 64];
    for (bool link : {false, true}) {
        int s = link ? k.linkSock : k.wanSock;
        while (s >= 0) {
            ssize_t got = recv(s, buf, sizeof buf, MSG_DONTWAIT);
            if (got < 0)
                break;
            receiveLocked(c, link, buf, static_cast<size_t>(got));
        }
    }
}

ChipSim::MediaCounts ChipSim::mediaCounts(int coder)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (coder < 0 || coder >= kCoders)
        return MediaCounts();
    MediaCounts m = coders[coder].media;
    m.wanBound = coders[coder].wanSock >= 0;
    return m;
}
