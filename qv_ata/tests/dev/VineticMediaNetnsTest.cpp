// Media streams on the wire: the started voice device on the simulated chip
// in-process, in a network namespace of the test process's own (made before
// main with unshare, so the coders' fixed ports 50000-50031 never meet
// another test's). Its lo is up and carries the internal link's ends
// 10.2.1.81 and 10.2.1.82; the WAN is lo (127.0.0.1); far ends sit on
// 127.0.0.2: sipp with -rtp_echo, or sockets of the test. dumpcap records lo
// and tshark decodes the record. Needs root.
//
// Covered: RTP with its payload number, pacing, source, numbering, RFC 2833
// event and NAT rule; the echo counted by the decoder; a sendonly peer; the
// numbering across a hold; two pairs of ports on the own WAN address; SRTP
// (both tag lengths, unprotected with libsrtp2, the key records; a missing
// key starts nothing); the echo canceller's users, jitter buffer and fax
// pass-through; T.38 sessions and their NAT rules; the prompt stream with
// its host socket; the hot line.
#include "ChildProcess.h"
#include "DeviceFixture.h"
#include "NetworkMonitor.h"
#include "PacketCapture.h"
#include "PrivateNetwork.h"
#include "Process.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "SippPeer.h"

#include <srtp2/srtp.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace {

using qvtest::DeviceTest;
using qvtest::logged;
using qvtest::ChildProcess;

// ---- the namespace ------------------------------------------------------------------

// Made before main, while the process has one thread: every thread after it
// lives in the namespace.
qvtest::PrivateNetwork& privateNetwork()
{
    static qvtest::PrivateNetwork n({"10.2.1.81/32", "10.2.1.82/32"});
    return n;
}
const bool g_inPrivateNetwork = privateNetwork().ok;

// ---- helpers ----------------------------------------------------------------------------

// Bytes waiting in the receive queues of the UDP sockets on this local port
// (any address) of the namespace, from /proc/net/udp; -1 when none is bound.
long udpReceiveQueue(int port)
{
    std::ifstream f("/proc/net/udp");
    std::string line;
    long total = -1;
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(f, line)) {
        char local[64];
        unsigned long tx = 0;
        unsigned long rx = 0;
        if (sscanf(line.c_str(), " %*d: %63s %*s %*x %lx:%lx", local, &tx, &rx) == 3 &&
            std::string(local).size() > 5 && std::string(local).substr(std::string(local).size() - 5) == want)
            total = (total < 0 ? 0 : total) + static_cast<long>(rx);
    }
    return total;
}

std::unique_ptr<SDPMedia> audio(const char* host, unsigned short port, SDPMedia::MODE mode = SDPMedia::MODE_SENDRECV,
                                bool events = true)
{
    auto m = std::make_unique<SDPMedia>(SDPPayload::MEDIA_AUDIO, host, port, 20, mode);
    m->addPayload(new SDPPayload(SDPPayload::PCMU, 0));
    if (events)
        m->addPayload(new SDPPayload(SDPPayload::TEL_EVENT, 101));
    return m;
}

// A UDP socket of the test on 127.0.0.2.
struct FarEnd {
    explicit FarEnd(unsigned short p) : port(p)
    {
        s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.2");
        a.sin_port = htons(port);
        bound = bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
    }
    ~FarEnd() { close(s); }
    // One datagram within ms, with its source; empty on time-out.
    std::vector<uint8_t> receive(int ms, struct sockaddr_in* from = nullptr)
    {
        struct pollfd p = {s, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1)
            return {};
        std::vector<uint8_t> buf(2048);
        struct sockaddr_in src {};
        socklen_t len = sizeof src;
        ssize_t n = recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<struct sockaddr*>(&src), &len);
        if (n < 0)
            return {};
        buf.resize(static_cast<size_t>(n));
        if (from)
            *from = src;
        return buf;
    }
    void sendTo(const char* address, unsigned short to, const uint8_t* data, size_t len)
    {
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(address);
        a.sin_port = htons(to);
        sendto(s, data, len, 0, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    }
    int s;
    unsigned short port;
    bool bound;
};

uint16_t seqOf(const std::vector<uint8_t>& p)
{
    return static_cast<uint16_t>((p[2] << 8) | p[3]);
}

uint32_t ssrcOf(const std::vector<uint8_t>& p)
{
    return (static_cast<uint32_t>(p[8]) << 24) | (static_cast<uint32_t>(p[9]) << 16) |
           (static_cast<uint32_t>(p[10]) << 8) | p[11];
}

std::string hex(const std::string& bytes)
{
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

std::string key30(char seed)
{
    std::string k(30, '\0');
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<char>(seed + static_cast<char>(i));
    return k;
}

srtp_t srtpSession(const std::string& master, bool outbound, bool tag32)
{
    static bool init = (srtp_init(), true);
    (void)init;
    srtp_policy_t policy;
    memset(&policy, 0, sizeof policy);
    if (tag32)
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
    else
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    std::vector<unsigned char> k(master.begin(), master.end());
    policy.key = k.data();
    policy.window_size = 128;
    srtp_t session = nullptr;
    return srtp_create(&session, &policy) == srtp_err_status_ok ? session : nullptr;
}

class VineticMedia : public DeviceTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateNetwork().ok) << privateNetwork().error;
        DeviceTest::SetUp();
    }
    Vinetic* startDevice()
    {
        Vinetic* v = start();
        v->stop();
        // The monitor reads the WAN address (lo: 127.0.0.1) at once.
        NetworkMonitor::getInstance()->getIntfAddrNow();
        return v;
    }
    void TearDown() override
    {
        DeviceTest::TearDown();
        NetworkMonitor::deleteInstance();
    }
    // Waits (up to 5 s) until the coder's counts satisfy the condition.
    template <class F>
    bool waitFor(int coder, F ok)
    {
        for (int i = 0; i < 500; ++i) {
            if (ok(sim.mediaCounts(coder)))
                return true;
            usleep(10000);
        }
        return false;
    }
    // A field of the last trace line of a request: the number after `word`.
    long field(const std::string& line, const std::string& word)
    {
        size_t at = line.find(" " + word + " ");
        return at == std::string::npos ? -1 : strtol(line.c_str() + at + word.size() + 2, nullptr, 0);
    }
    std::string testDir(const char* name) { return qvtest::root() + "/" + name; }
};

// ---- RTP ----------------------------------------------------------------------------------

TEST_F(VineticMedia, RtpOnTheWireWithAnEchoingPeer)
{
    Vinetic* v = startDevice();
    qvtest::SippPeer sipp;
    qvtest::SippPeer::Run run;
    run.address = "127.0.0.2";
    run.mediaPort = 6000;
    run.rtpEcho = true;
    run.timeout = "60s";
    ASSERT_TRUE(sipp.start(testDir("sipp"), "uas.xml", qvtest::SIPP_OPTIONS_UAS, run)) << sipp.error;
    qvtest::PacketCapture cap;
    ASSERT_TRUE(cap.start(testDir("cap")));

    v->initRTPSessData(2, 0);
    size_t t = traceSize();
    auto m = audio("127.0.0.2", 6000);
    v->startRTP(2, 0, m.get(), false, false, SIPAccount::RFC_2833, false, false, -1);
    EXPECT_TRUE(v->natRuleInstalled(2, 0));
    auto cfg = traced(t, "rtp_cfg_set");
    ASSERT_EQ(1u, cfg.size());
    long firstSeq = field(cfg[0], "seq");
    long ssrc = field(cfg[0], "ssrc");
    EXPECT_NE(std::string::npos, traced(t, "coder_addr_set")[0].find("dst 127.0.0.2:6000 src 10.2.1.82:50002"));
    ASSERT_TRUE(waitFor(2, [](const ChipSim::MediaCounts& c) { return c.received >= 40; }))
        << ctl("coder 2 show");
    v->sendRFC2833(2, 0, 'b');
    ASSERT_TRUE(waitFor(2, [](const ChipSim::MediaCounts& c) { return c.events >= 14; })) << ctl("coder 2 show");
    // The echo ends before it is counted: with sipp gone every echo is in
    // the coder's socket already (loopback delivers at the send), and once
    // that socket is drained the media thread has counted them all (it
    // reads and counts under the lock mediaCounts takes).
    sipp.process.stop();
    EXPECT_TRUE(qvtest::eventually([] { return udpReceiveQueue(50002) == 0; })) << udpReceiveQueue(50002);
    ChipSim::MediaCounts echoes = sim.mediaCounts(2);
    v->stopRTP(2, 0, false);
    EXPECT_FALSE(v->natRuleInstalled(2, 0));
    EXPECT_EQ("ok\n", ctl("chip nat"));
    ChipSim::MediaCounts after = sim.mediaCounts(2);
    EXPECT_EQ(0u, after.blocked);
    EXPECT_EQ(0u, after.refused);

    // The coder is stopped and its count final: the capture is stopped once
    // it holds everything that went on lo up to now.
    ASSERT_TRUE(cap.stop()) << "the capture did not catch up with lo";
    auto rows = cap.rows({50002}, "frame.time_epoch ip.src udp.srcport ip.dst udp.dstport rtp.p_type rtp.seq rtp.ssrc "
                         "rtpevent.event_id");
    std::vector<double> times;
    std::vector<long> seqs;
    int events13 = 0, echoed = 0, sent = 0;
    for (auto& r : rows) {
        if (r.size() < 8)
            continue;
        if (r[1] == "127.0.0.1" && r[2] == "50002") {
            ++sent;
            EXPECT_EQ("127.0.0.2", r[3]);
            EXPECT_EQ("6000", r[4]);
            EXPECT_EQ(ssrc, strtol(r[7].c_str(), nullptr, 0));
            seqs.push_back(strtol(r[6].c_str(), nullptr, 10));
            if (r[5] == "0")
                times.push_back(strtod(r[0].c_str(), nullptr));
            else if (r[5] == "101" && r.size() > 8 && r[8] == "13")
                ++events13;
            else
                ADD_FAILURE() << "payload type " << r[5];
        } else if (r[1] == "127.0.0.2" && r[4] == "50002") {
            ++echoed;
        }
    }
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(firstSeq, seqs.front()) << "the first packet carries the configured sequence start";
    for (size_t i = 1; i < seqs.size(); ++i)
        EXPECT_EQ((seqs[i - 1] + 1) % 65536, seqs[i]) << "packet " << i;
    EXPECT_EQ(static_cast<int>(after.sent), sent) << "every packet the coder sent is on the wire, none after the stop";
    EXPECT_GE(events13, 14);
    EXPECT_EQ(static_cast<uint64_t>(echoed), echoes.received + echoes.ignored) << "the echo is counted";
    ASSERT_GT(times.size(), 20u);
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i)
        gaps.push_back((times[i] - times[i - 1]) * 1000);
    std::sort(gaps.begin(), gaps.end());
    double median = gaps[gaps.size() / 2];
    EXPECT_NEAR(20.0, median, 2.0) << "one packet every 20 ms";
}

TEST_F(VineticMedia, SendonlyPeerGetsOnlyTheDecoder)
{
    Vinetic* v = startDevice();
    FarEnd far(7002);
    size_t t = traceSize();
    auto m = audio("127.0.0.2", 7002, SDPMedia::MODE_SENDONLY);
    v->startRTP(2, 0, m.get(), false, false, SIPAccount::RFC_2833, false, false, -1);
    EXPECT_TRUE(traced(t, "enc_start").empty());
    EXPECT_EQ(1u, traced(t, "dec_start").size());
    RTPStat stat{};
    EXPECT_TRUE(v->getRTPStat(2, 0, stat)) << "the coder streams";
    uint8_t rtp[172] = {0x80, 0};
    for (int i = 0; i < 5; ++i) {
        rtp[3] = static_cast<uint8_t>(i);
        far.sendTo("127.0.0.1", 50002, rtp, sizeof rtp);
    }
    EXPECT_TRUE(waitFor(2, [](const ChipSim::MediaCounts& c) { return c.received == 5; })) << ctl("coder 2 show");
    EXPECT_TRUE(far.receive(100).empty()) << "nothing sent";
    v->stopRTP(2, 0, false);
}

TEST_F(VineticMedia, NumberingAcrossAHold)
{
    Vinetic* v = startDevice();
    FarEnd far(7004);
    v->resetRTPSessData(4, 0); // base 0, SSRC 0
    auto m = audio("127.0.0.2", 7004);
    auto startAndFirstSeq = [&]() {
        size_t t = traceSize();
        v->startRTP(4, 0, m.get(), false, false, SIPAccount::RFC_2833, false, false, -1);
        auto cfg = traced(t, "rtp_cfg_set");
        return cfg.empty() ? -1L : field(cfg[0], "seq");
    };
    EXPECT_EQ(1, startAndFirstSeq());
    ASSERT_EQ("ok\n", ctl("coder 4 sent 65499"));
    v->updateRTPSeq(4, 0); // 65500: 36 short of the wrap
    v->stopRTP(4, 0, false);
    EXPECT_EQ(65501, startAndFirstSeq());
    ASSERT_EQ("ok\n", ctl("coder 4 sent 100"));
    v->updateRTPSeq(4, 0); // 65500 + 101 wraps to 65
    v->stopRTP(4, 0, false);
    while (!far.receive(50).empty()) {
    }
    EXPECT_EQ(66, startAndFirstSeq());
    auto first = far.receive(2000);
    ASSERT_GE(first.size(), 12u);
    EXPECT_EQ(66, seqOf(first)) << "the next stream starts at 66 on the wire";
    EXPECT_EQ(0u, ssrcOf(first));
    v->stopRTP(4, 0, false);
}

TEST_F(VineticMedia, PortsOnTheOwnWanAddressNeverCross)
{
    Vinetic* v = startDevice();
    qvtest::PacketCapture cap;
    ASSERT_TRUE(cap.start(testDir("cap")));
    size_t t = traceSize();
    // Ports 0 and 1 call each other, and 2 and 3: each far end is the own
    // WAN address with the other side's announced port (its coder's).
    const int pairs[2][2] = {{0, 1}, {2, 3}};
    std::vector<std::unique_ptr<SDPMedia>> media;
    for (auto& p : pairs) {
        for (int side = 0; side < 2; ++side) {
            int self = p[side], other = p[1 - side];
            media.push_back(audio("127.0.0.1", static_cast<unsigned short>(v->getPhonePort(other, 0))));
            v->startRTP(self, 0, media.back().get(), false, false, SIPAccount::RFC_2833, false, false, -1);
        }
    }
    auto addr = traced(t, "coder_addr_set");
    ASSERT_EQ(4u, addr.size());
    EXPECT_NE(std::string::npos, addr[0].find("dst 10.2.1.82:50001")) << addr[0] << ": chip device 0";
    // Twice the packets the capture must see: on a loaded machine dumpcap
    // may still miss the first ones after its file has its header.
    for (int c = 0; c < 4; ++c)
        EXPECT_TRUE(waitFor(c, [](const ChipSim::MediaCounts& m) { return m.received >= 40; }))
            << ctl("coder " + std::to_string(c) + " show");
    for (int c = 0; c < 4; ++c)
        v->stopRTP(c, 0, false);
    ASSERT_TRUE(cap.stop()) << "the capture did not catch up with lo";
    auto rows = cap.rows({50000, 50001, 50002, 50003}, "udp.srcport udp.dstport rtp.p_type");
    int counted = 0;
    for (auto& r : rows) {
        if (r.size() < 2)
            continue;
        int src = atoi(r[0].c_str()), dst = atoi(r[1].c_str());
        ASSERT_TRUE(src >= 50000 && src <= 50003) << src;
        EXPECT_EQ(src ^ 1, dst) << "coder " << src - 50000 << " reached only its partner";
        ++counted;
    }
    EXPECT_GE(counted, 80);
}

// ---- SRTP ---------------------------------------------------------------------------------

TEST_F(VineticMedia, SrtpBothSuitesAndAMissingKey)
{
    Vinetic* v = startDevice();
    struct Case {
        int status;
        bool tag32;
        const char* tag;
    } cases[] = {{2, false, "tag 10"}, {3, true, "tag 4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        FarEnd far(7010);
        std::string local = key30('a'), peer = key30('A');
        callControl.srtpStatus[2][0] = c.status;
        callControl.srtpKey[2][0] = local;
        auto m = audio("127.0.0.2", 7010);
        // The peer's key is on the crypto line of the negotiated suite.
        m->setSrtpKey(AES_CM_128_HMAC_SHA1_80, c.tag32 ? nullptr : peer.data(), AES_CM_128_HMAC_SHA1_32,
                      c.tag32 ? peer.data() : nullptr);
        size_t t = traceSize();
        v->startRTP(2, 0, m.get(), false, false, SIPAccount::RFC_2833, false, false, -1);
        EXPECT_EQ((std::vector<std::string>{"srtp_key_set dev 0 ch 2 dir 1 part 0 -> 0",
                                            "srtp_key_set dev 0 ch 2 dir 1 part 1 -> 0",
                                            "srtp_key_set dev 0 ch 2 dir 0 part 0 -> 0",
                                            "srtp_key_set dev 0 ch 2 dir 0 part 1 -> 0"}),
                  traced(t, "srtp_key_set"));
        EXPECT_EQ((std::vector<std::string>{std::string("srtp_cfg_set dev 0 ch 2 on 1 ") + c.tag + " -> 0"}),
                  traced(t, "srtp_cfg_set"));
        std::string view = ctl("coder 2 show");
        EXPECT_NE(std::string::npos, view.find("rx-key=" + hex(peer.substr(0, 16)) + " rx-salt=" +
                                               hex(peer.substr(16, 14))))
            << view;
        EXPECT_NE(std::string::npos, view.find("tx-key=" + hex(local.substr(0, 16)))) << view;

        // What goes out unprotects with the local key.
        srtp_t rx = srtpSession(local, false, c.tag32);
        ASSERT_NE(nullptr, rx);
        int good = 0;
        for (int i = 0; i < 5; ++i) {
            auto p = far.receive(1000);
            ASSERT_FALSE(p.empty());
            int len = static_cast<int>(p.size());
            EXPECT_EQ(12 + 160 + (c.tag32 ? 4 : 10), len);
            if (srtp_unprotect(rx, p.data(), &len) == srtp_err_status_ok && len == 172 && (p[1] & 0x7f) == 0)
                ++good;
        }
        EXPECT_EQ(5, good);
        srtp_dealloc(rx);
        // What the peer protects with its key is taken.
        srtp_t tx = srtpSession(peer, true, c.tag32);
        ASSERT_NE(nullptr, tx);
        for (int i = 0; i < 5; ++i) {
            std::vector<uint8_t> pkt(172 + SRTP_MAX_TRAILER_LEN, 0);
            pkt[0] = 0x80;
            pkt[3] = static_cast<uint8_t>(i + 1);
            pkt[11] = 9;
            int len = 172;
            ASSERT_EQ(srtp_err_status_ok, srtp_protect(tx, pkt.data(), &len));
            far.sendTo("127.0.0.1", 50002, pkt.data(), static_cast<size_t>(len));
        }
        srtp_dealloc(tx);
        EXPECT_TRUE(waitFor(2, [](const ChipSim::MediaCounts& m) { return m.received >= 5; })) << ctl("coder 2 show");
        EXPECT_EQ(0u, sim.mediaCounts(2).badReceived);
        v->stopRTP(2, 0, false);
        EXPECT_NE(std::string::npos, ctl("coder 2 show").find("srtp=off"));
    }

    // Negotiated, but the peer's key is missing: the peer expects SRTP, so
    // no stream starts at all.
    callControl.srtpStatus[2][0] = 2;
    callControl.srtpKey[2][0] = key30('a');
    auto m = audio("127.0.0.2", 7010);
    size_t t = traceSize();
    size_t from = qvtest::logSize();
    v->startRTP(2, 0, m.get(), false, false, SIPAccount::RFC_2833, false, false, -1);
    EXPECT_TRUE(logged(from, "Vinetic::startRTP, SRTP negotiated but key is NULL, not starting RTP on port 2:0",
                       "ERROR"));
    for (const char* none : {"enc_start", "dec_start", "coder_addr_set", "srtp_key_set", "lec_set"})
        EXPECT_TRUE(traced(t, none).empty()) << none;
    EXPECT_FALSE(v->natRuleInstalled(2, 0));
    EXPECT_EQ(0, v->lecCount(2));
}

// ---- channel settings -----------------------------------------------------------------------

TEST_F(VineticMedia, EchoCancellerJitterBufferAndFaxPassThrough)
{
    ASSERT_EQ(0, nvram_set("50", "1")); // the account enables VAD
    Vinetic* v = startDevice();
    auto m = audio("127.0.0.2", 7020);
    size_t t = traceSize();
    std::vector<int> counts;
    v->startRTP(4, 0, m.get(), false, false, SIPAccount::RFC_2833, false, false, -1);
    counts.push_back(v->lecCount(4));
    v->startRTP(4, 1, m.get(), false, false, SIPAccount::RFC_2833, false, false, -1);
    counts.push_back(v->lecCount(4));
    v->stopRTP(4, 0, false);
    counts.push_back(v->lecCount(4));
    v->stopRTP(4, 1, false);
    counts.push_back(v->lecCount(4));
    EXPECT_EQ((std::vector<int>{1, 2, 1, 0}), counts);
    auto lec = traced(t, "lec_set");
    ASSERT_EQ(2u, lec.size()) << "on once, off once";
    EXPECT_NE(std::string::npos, lec[0].find("on 1 mode 1"));
    EXPECT_NE(std::string::npos, lec[1].find("on 0 mode 2"));
    EXPECT_NE(std::string::npos, ctl("phone 5 show").find("lec: off"));

    t = traceSize();
    v->setJB(4, 0, 0, 0, true);
    v->setJB(4, 0, 1, 5, true);
    v->setJB(4, 0, 1, 2, true);
    auto jb = traced(t, "jb_set");
    ASSERT_EQ(3u, jb.size());
    EXPECT_NE(std::string::npos, jb[0].find("type 1 mode 2 adaptive 0 scaling 8 sizes 400/80/800")) << jb[0];
    EXPECT_NE(std::string::npos, jb[1].find("type 2 mode 2 adaptive 1 scaling 22 sizes 1600/320/4800")) << jb[1];
    EXPECT_EQ(jb[1], jb[2]) << "class 5 behaves like class 2";

    // Fax pass-through and back: canceller, VAD from the account, the voice
    // jitter buffer of the account (type 1, class 1).
    v->startRTP(4, 0, m.get(), false, false, SIPAccount::RFC_2833, false, false, -1);
    t = traceSize();
    v->preFaxXmit(4, 0);
    EXPECT_EQ(0, v->lecCount(4));
    EXPECT_NE(std::string::npos, traced(t, "jb_set")[0].find("type 1 mode 3 adaptive 0 scaling 0 sizes 400/80/1600"));
    EXPECT_NE(std::string::npos, traced(t, "vad_set")[0].find("value 0"));
    t = traceSize();
    v->postFaxXmit(4, 0);
    EXPECT_EQ(1, v->lecCount(4));
    EXPECT_NE(std::string::npos, traced(t, "vad_set")[0].find("value 1"));
    EXPECT_NE(std::string::npos, traced(t, "jb_set")[0].find("type 2 mode 2 adaptive 1 scaling 16 sizes 800/160/1600"));
    v->stopRTP(4, 0, false);
    EXPECT_EQ(0, v->lecCount(4));
}

// ---- T.38 -----------------------------------------------------------------------------------

std::unique_ptr<SDPMedia> image(int rate, int tcf, int ec, int version)
{
    auto m = std::make_unique<SDPMedia>(SDPPayload::MEDIA_IMAGE, "127.0.0.2", 7030, 20, SDPMedia::MODE_SENDRECV);
    m->initT38Attr();
    m->setT38Attr(0, version, nullptr);
    m->setT38Attr(1, rate, nullptr);
    m->setT38Attr(2, tcf, nullptr);
    m->setT38Attr(5, ec, nullptr);
    return m;
}

TEST_F(VineticMedia, T38Sessions)
{
    Vinetic* v = startDevice();
    // The echo canceller's users are back where they began after RTP, T.38,
    // RTP and the stop.
    ASSERT_EQ(0, v->lecCount(2));
    int before = 0;
    auto m = audio("127.0.0.2", 7030);
    v->startRTP(2, 0, m.get(), false, false, SIPAccount::RFC_2833, false, false, -1);
    v->stopRTP(2, 0, false);
    v->startT38(2, 0, image(9600, 0, 0, 0).get());
    v->stopT38(2, 0);
    v->startRTP(2, 0, m.get(), false, false, SIPAccount::RFC_2833, false, false, -1);
    v->stopRTP(2, 0, false);
    EXPECT_EQ(before, v->lecCount(2));

    // How a call's media goes (as the call's supervision drives it): the
    // line left idle has its echo canceller off whichever way the call
    // ended, and a voice stream after the fax has it as the call wants it.
    {
        auto fax = image(9600, 0, 0, 0);
        enum Step { VOICE, VOICE_NO_LEC, STOP, STOP_KEEP, T38, T38_STOP };
        struct Sequence {
            const char* what;
            std::vector<Step> steps;
            int lecInCall;  // after the last step but the final stop
        } const sequences[] = {
            {"voice call", {VOICE, STOP}, 1},
            {"ends in T.38", {VOICE, STOP, T38, T38_STOP}, 0},
            {"T.38 and back to voice", {VOICE, STOP, T38, T38_STOP, VOICE, STOP}, 1},
            {"canceller forced off, T.38 and back", {VOICE_NO_LEC, STOP_KEEP, T38, T38_STOP, VOICE_NO_LEC, STOP_KEEP},
             0},
            {"canceller forced off, ends in T.38", {VOICE_NO_LEC, STOP_KEEP, T38, T38_STOP}, 0},
        };
        for (Sequence const& q : sequences) {
            SCOPED_TRACE(q.what);
            size_t t = traceSize();
            int inCall = -1;
            for (size_t i = 0; i < q.steps.size(); ++i) {
                switch (q.steps[i]) {
                case VOICE:
                case VOICE_NO_LEC:
                    v->startRTP(2, 0, m.get(), false, false, SIPAccount::RFC_2833, q.steps[i] == VOICE_NO_LEC, false,
                                -1);
                    break;
                case STOP:
                case STOP_KEEP:
                    v->stopRTP(2, 0, q.steps[i] == STOP_KEEP);
                    break;
                case T38:
                    v->startT38(2, 0, fax.get());
                    break;
                case T38_STOP:
                    v->stopT38(2, 0);
                    break;
                }
                if (i + 2 == q.steps.size())
                    inCall = v->lecCount(2);
            }
            EXPECT_EQ(q.lecInCall, inCall);
            EXPECT_EQ(0, v->lecCount(2)) << "the idle line keeps no echo canceller";
            EXPECT_NE(std::string::npos, ctl("phone 3 show").find("lec: off")) << ctl("phone 3 show");
            auto lec = traced(t, "lec_set");
            EXPECT_EQ(0u, lec.size() % 2) << "every switch on is switched off again";
            for (size_t k = 0; k < lec.size(); ++k)
                EXPECT_NE(std::string::npos, lec[k].find(k % 2 == 0 ? "on 1 mode 1" : "on 0 mode 2")) << lec[k];
        }
    }

    struct Case {
        const char* what;
        std::unique_ptr<SDPMedia> m;
        const char* session;
        const char* fax;
    } cases[] = {
        {"33600, localTCF, FEC", image(33600, 1, 1, 0), "tcf 1 rate 14400 ec 1", "ec-mode 2 ec-depth 1"},
        {"9600, transferredTCF, redundancy", image(9600, 0, 0, 0), "tcf 2 rate 9600 ec 0", "ec-mode 0 ec-depth 4"},
        {"version 3", image(14400, 0, 0, 3), "version 0", "ec-mode 0"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t t = traceSize();
        v->startT38(2, 0, c.m.get());
        auto session = traced(t, "t38_start");
        ASSERT_EQ(1u, session.size());
        EXPECT_NE(std::string::npos, session[0].find(c.session)) << session[0];
        EXPECT_NE(std::string::npos, traced(t, "fax_cfg_set")[0].find(c.fax));
        EXPECT_NE(std::string::npos, traced(t, "coder_addr_set")[0].find("opts 1,0,0,1,1"));
        EXPECT_TRUE(v->natRuleInstalled(2, 0));
        EXPECT_NE(std::string::npos, ctl("coder 2 show").find("t38=on"));
        v->stopT38(2, 0);
        EXPECT_FALSE(v->natRuleInstalled(2, 0));
    }


    // A refused data pump ends the start with its info line only.
    ASSERT_EQ("ok\n", ctl("fail fax_datapump_set once"));
    size_t t = traceSize();
    size_t from = qvtest::logSize();
    v->startT38(2, 0, cases[0].m.get());
    EXPECT_TRUE(logged(from, "Vinetic::startT38, Failed to set fax data pump on 2:0", "INFO"));
    EXPECT_TRUE(traced(t, "fax_cfg_set").empty());
    EXPECT_TRUE(traced(t, "coder_addr_set").empty());

    // A refused session start leaves no NAT rule and no stream.
    ASSERT_EQ("ok\n", ctl("fail t38_start once"));
    v->startT38(2, 0, cases[0].m.get());
    EXPECT_FALSE(v->natRuleInstalled(2, 0));
    EXPECT_EQ("ok\n", ctl("chip nat"));
    EXPECT_NE(std::string::npos, ctl("coder 2 show").find("t38=off"));
    v->stopT38(2, 0);

}

// ---- prompt stream and hot line ---------------------------------------------------------------

TEST_F(VineticMedia, PromptStreamAndHotLine)
{
    Vinetic* v = startDevice();
    v->startRTPForVP(2, 0);
    int ivr = v->getIVRsocket(2, 0);
    ASSERT_GE(ivr, 0);
    struct sockaddr_in local {};
    socklen_t len = sizeof local;
    ASSERT_EQ(0, getsockname(ivr, reinterpret_cast<struct sockaddr*>(&local), &len));
    EXPECT_STREQ("10.2.1.81", inet_ntoa(local.sin_addr));
    EXPECT_EQ(50002, ntohs(local.sin_port));
    EXPECT_EQ(50002, v->getPhonePort(2, 0));
    struct in_addr chip;
    chip.s_addr = static_cast<uint32_t>(v->getPhoneIP(2));
    EXPECT_STREQ("10.2.1.82", inet_ntoa(chip));

    // Each packet of the coder is answered with one of the clip. The coder
    // sends one 30 ms frame per packet: its RTP timestamps step by 240.
    std::vector<uint32_t> stamps;
    for (int i = 0; i < 10; ++i) {
        struct pollfd p = {ivr, POLLIN, 0};
        ASSERT_EQ(1, ::poll(&p, 1, 1000));
        uint8_t buf[256];
        struct sockaddr_in from {};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(ivr, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &fl);
        ASSERT_EQ(32, n) << "one 30 ms G.723.1 frame";
        EXPECT_EQ(4, buf[1] & 0x7f);
        stamps.push_back(static_cast<uint32_t>(buf[4]) << 24 | static_cast<uint32_t>(buf[5]) << 16 |
                         static_cast<uint32_t>(buf[6]) << 8 | buf[7]);
        struct sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_addr = chip;
        to.sin_port = htons(static_cast<uint16_t>(v->getPhonePort(2, 0)));
        sendto(ivr, buf, static_cast<size_t>(n), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
    }
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_EQ(240u, stamps[i] - stamps[i - 1]) << "packet " << i;
    EXPECT_TRUE(waitFor(2, [](const ChipSim::MediaCounts& c) { return c.received >= 10; }));
    EXPECT_NE(std::string::npos, ctl("coder 2 show").find("prompt-returned=10")) << ctl("coder 2 show");
    v->stopRTP(2, 0, false);
    EXPECT_EQ(-1, v->getIVRsocket(2, 0));
    EXPECT_EQ(-1, fcntl(ivr, F_GETFD)) << "closed";

    // The hot line streams coder to coder until it is unmapped.
    auto pcmu = audio("0.0.0.0", 0, SDPMedia::MODE_SENDRECV, false);
    size_t t = traceSize();
    v->mapHotline(3, 7, pcmu.get());
    auto addr = traced(t, "coder_addr_set");
    ASSERT_EQ(2u, addr.size());
    EXPECT_NE(std::string::npos, addr[0].find("dst 10.2.1.82:50007")) << addr[0];
    EXPECT_NE(std::string::npos, addr[1].find("dst 10.2.1.82:50003")) << addr[1];
    EXPECT_TRUE(waitFor(3, [](const ChipSim::MediaCounts& c) { return c.received >= 10; })) << ctl("coder 3 show");
    EXPECT_TRUE(waitFor(7, [](const ChipSim::MediaCounts& c) { return c.received >= 10; })) << ctl("coder 7 show");
    EXPECT_EQ(1, v->lecCount(3));
    EXPECT_EQ(1, v->lecCount(7));
    v->unmapHotline(3, 7);
    EXPECT_EQ(0, v->lecCount(3));
    EXPECT_EQ(0, v->lecCount(7));
    for (int c : {3, 7})
        EXPECT_NE(std::string::npos, ctl("coder " + std::to_string(c) + " show").find("enc=off dec=off"));
    EXPECT_EQ(2u, traced(t, "lec_set dev 0 ch 3").size() + traced(t, "lec_set dev 0 ch 7").size() - 2)
        << "on, then off, for each line";
}

} // namespace
