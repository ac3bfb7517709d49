// The host-side RTP object of a call leg on loopback: the port it binds
// (asked, taken, random even ports), the TOS byte from the account, the SRTP
// sender keys and their counted session, the description it holds, stop,
// and the host media path through a UDP channel the test attaches
// (keep-alive bytes, SRTP against libsrtp2 both ways with a tampered packet
// dropped, the scrambler of special feature 108 on the wire).
// Not covered here: the public address of its socket (RTPStunTest.cpp).
#include "ConfigManager.h"
#include "Crypto_VERDA.h"
#include "LibsrtpEnvironment.h"
#include "LoopbackSocket.h"
#include "RTP.h"
#include "SDP.h"
#include "SRTP.h"
#include "SRTPCall.h"
#include "SRTPTestUtil.h"
#include "TestRoot.h"
#include "UDPMessageChannel.h"
#include "nvram.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace qvtest;

namespace {

// Asks the kernel which port the socket really has, so a test can check RTP::getPort() against the
// binding itself and not against the object's own record.
unsigned short boundPort(int s)
{
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

// The start value -1 survives a failed getsockopt, so a bad socket cannot pass for the expected
// TOS 0.
int tosOf(int s)
{
    int tos = -1;
    socklen_t l = sizeof tos;
    getsockopt(s, IPPROTO_IP, IP_TOS, &tos, &l);
    return tos;
}

// One datagram within a second, or empty. A datagram sent on loopback is
// queued at the receiver before sendto returns, so waitMs 0 tells that
// nothing was sent.
std::vector<unsigned char> receiveOne(int s, int waitMs = 1000)
{
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1)
        return {};
    // recv cuts a datagram longer than the buffer without an error, so 2048 bounds the packets
    // these tests can compare.
    std::vector<unsigned char> buf(2048);
    ssize_t n = recv(s, buf.data(), buf.size(), 0);
    // A failed recv ends as an empty vector, the same result as a timeout; callers cannot tell the
    // two apart.
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

// The result of sendto is not checked; callers notice a lost datagram when they poll the receiving
// socket. They pass peer as s, so the source address is the one connected() gave to the channel.
void sendTo(int s, unsigned short port, unsigned char const* data, size_t n)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(s, data, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The peer socket plays the remote end of the call leg. SetUp writes settings 38 and 198 afresh
// for each test, so a test may change them without restoring them; any other nvram key has to be
// unset by the test that set it.
class RTPTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both values have to be in nvram before load(), and a test that changes one calls load()
        // again before it makes its RTP.
        nvram_set("38", "0");
        nvram_set("198", "100");
        ConfigManager::getInstance()->load();
        peer = qvtest::loopbackSocket(SOCK_DGRAM, peerPort);
    }
    void TearDown() override
    {
        close(peer);
        ConfigManager::deleteInstance();
    }
    // An endpoint of port 0 with an open socket whose channel talks to the
    // test's socket.
    std::unique_ptr<RTP> connected()
    {
        // The order matters: the channel is built from the descriptor, which exists only once
        // openSocketForSTUN has run.
        std::unique_ptr<RTP> rtp(new RTP(0, 0));
        rtp->openSocketForSTUN();
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so only
        // compile in void functions.
        EXPECT_GE(rtp->getSocket(), 0);
        UDPMessageChannel* channel = new UDPMessageChannel(rtp->getSocket());
        // The address goes in network byte order but the port in host order, as peerPort is also
        // compared with getPort().
        channel->conn(htonl(INADDR_LOOPBACK), peerPort);
        rtp->setChannel(channel);
        return rtp;
    }

    int peer = -1;
    unsigned short peerPort = 0;
};

TEST_F(RTPTest, PortZeroBindsARandomEvenPort)
{
    // One random port would be even by chance half the time; 20 even ones in a row by chance are
    // about one in a million.
    for (int i = 0; i < 20; ++i) {
        RTP rtp(0, 0);
        rtp.openSocketForSTUN();
        ASSERT_GE(rtp.getSocket(), 0);
        int port = rtp.getPort();
        EXPECT_EQ(port, boundPort(rtp.getSocket()));
        EXPECT_EQ(0, port % 2) << port;
        EXPECT_GE(port, 10000);
        EXPECT_LE(port, 60000);
    }
}

TEST_F(RTPTest, RequestedPortIsBoundOrReplacedByARandomEvenOne)
{
    // Free: bound as asked.
    int free = qvtest::freeLoopbackPort(SOCK_DGRAM);
    {
        RTP rtp(0, static_cast<unsigned short>(free));
        rtp.openSocketForSTUN();
        EXPECT_EQ(free, rtp.getPort());
        EXPECT_EQ(free, boundPort(rtp.getSocket()));
    }
    // Taken by another socket: the error, then a random even port.
    size_t log = qvtest::logSize();
    // The peer socket of the fixture already holds peerPort, so this bind has to fail. The log
    // position was taken just before, so the search below sees only lines written from here on.
    RTP rtp(0, peerPort);
    rtp.openSocketForSTUN();
    ASSERT_GE(rtp.getSocket(), 0);
    EXPECT_NE(peerPort, rtp.getPort());
    EXPECT_EQ(0, rtp.getPort() % 2);
    EXPECT_EQ(rtp.getPort(), boundPort(rtp.getSocket()));
    bool logged = false;
    for (std::string const& line : qvtest::logLinesSince(log))
        logged |= qvtest::logMessage(line).find("RTP::open: Failed to bind RTP port " + std::to_string(peerPort)) !=
                  std::string::npos;
    EXPECT_TRUE(logged);

    // Opening again replaces the socket: the first one's port is free again.
    int before = rtp.getPort();
    rtp.openSocketForSTUN();
    EXPECT_GE(rtp.getSocket(), 0);
    // The second open may pick the same number again. The port is then still in use by rtp itself
    // and cannot show whether the first socket was closed.
    if (rtp.getPort() != before) {
        // Asking for exactly the old port is the proof: a descriptor left open would make this
        // bind fail and getPort() return a random replacement.
        RTP again(0, static_cast<unsigned short>(before));
        again.openSocketForSTUN();
        EXPECT_EQ(before, again.getPort()) << "the first socket is closed";
    }
}

TEST_F(RTPTest, TosByteComesFromTheAccountsDscp)
{
    // The DSCP fills the upper six bits of the TOS byte, so the value is shifted left by two: 46 *
    // 4 = 184 and 10 * 4 = 40.
    struct Case {
        char const* dscp;
        int tos;
    } const cases[] = {{"46", 184}, {"0", 0}, {"10", 40}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.dscp);
        nvram_set("38", c.dscp);
        ConfigManager::getInstance()->load();
        RTP rtp(0, 0);
        rtp.openSocketForSTUN();
        EXPECT_EQ(c.tos, tosOf(rtp.getSocket()));
    }
}

TEST_F(RTPTest, SrtpSenderKeysAreMadeOnceAndTheSessionGivenBack)
{
    // Counted from the present value and not from zero, so sessions held elsewhere do not disturb
    // the test.
    int sessions = SRTP::getInstance()->getCount();
    {
        RTP rtp(0, 0);
        EXPECT_EQ(nullptr, rtp.getSrtpSenderKey(0)) << "no key before setSrtpSenderKey";
        rtp.setSrtpSenderKey();
        EXPECT_EQ(sessions + 1, SRTP::getInstance()->getCount());
        ASSERT_NE(nullptr, rtp.getSrtpSenderKey(0));
        ASSERT_NE(nullptr, rtp.getSrtpSenderKey(1));
        // The length is given explicitly because the key is binary: a zero byte inside it would
        // end a plain C string early.
        std::string key80(rtp.getSrtpSenderKey(0), SRTPCall::KEY_LENGTH);
        std::string key32(rtp.getSrtpSenderKey(1), SRTPCall::KEY_LENGTH);
        EXPECT_NE(key80, key32);
        EXPECT_NE(std::string(SRTPCall::KEY_LENGTH, '\0'), key80);

        // A second call has to keep both keys, since a peer that was already told the first ones
        // could not decrypt packets made with new ones.
        rtp.setSrtpSenderKey();
        EXPECT_EQ(key80, std::string(rtp.getSrtpSenderKey(0), SRTPCall::KEY_LENGTH));
        EXPECT_EQ(key32, std::string(rtp.getSrtpSenderKey(1), SRTPCall::KEY_LENGTH));
        EXPECT_EQ(sessions + 1, SRTP::getInstance()->getCount()) << "one session per endpoint";
        // Only indexes 0 and 1 hold a key; these two calls probe just past either end.
        EXPECT_EQ(nullptr, rtp.getSrtpSenderKey(2));
        EXPECT_EQ(nullptr, rtp.getSrtpSenderKey(-1));
    }
    // The endpoint was destroyed at the end of the block, which has to give its session back.
    EXPECT_EQ(sessions, SRTP::getInstance()->getCount());
}

TEST_F(RTPTest, HeldDescriptionStaysAliveAndStopNeedsOne)
{
    // The new description starts with one reference, the test's own; setSDP adds the endpoint's,
    // hence the 2 below.
    SDP* sdp = new SDP();
    RTP* rtp = new RTP(0, 0);
    rtp->openSocketForSTUN();
    int socket = rtp->getSocket();

    rtp->stop();
    EXPECT_EQ(socket, rtp->getSocket()) << "without a description stop keeps the socket";

    rtp->setSDP(sdp);
    EXPECT_EQ(2, sdp->getRefCount());
    rtp->setSDP(sdp);  // the held one again: still alive, still one reference of the endpoint
    EXPECT_EQ(2, sdp->getRefCount());
    EXPECT_EQ(sdp, rtp->getSDP());

    // With a description held, stop closes the socket and clears the address, yet the description
    // stays, as getSDP() below still returns it.
    rtp->stop();
    EXPECT_EQ(-1, rtp->getSocket());
    EXPECT_EQ(nullptr, rtp->getSockAddr());

    SDP::release(sdp);  // ours; the endpoint's keeps it
    SDP* held = rtp->getSDP();
    EXPECT_EQ(1, held->getRefCount());
    // Gives up the last reference, so neither sdp nor held may be used from here on.
    rtp->setSDP(nullptr);
    EXPECT_EQ(nullptr, rtp->getSDP());
    delete rtp;
}

TEST_F(RTPTest, KeepAliveIsSixteenFixedBytesUnchanged)
{
    // With SRTP and the scrambler on, the keep-alive still goes out as it is.
    nvram_set("198", "108");
    nvram_set(Crypto_VERDA::KEY_NAME, "5aa5");
    ConfigManager::getInstance()->load();
    std::unique_ptr<RTP> rtp = connected();
    rtp->setSrtpSenderKey();
    rtp->sendKeepAlive();
    // Comparing whole vectors checks the length too, so an appended SRTP tag would fail the test
    // as surely as a changed byte.
    std::vector<unsigned char> expected(16, 0);
    expected[0] = 0x80;
    expected[1] = 0x7E;
    EXPECT_EQ(expected, receiveOne(peer));

    // Without a channel nothing is sent.
    rtp->setChannel(nullptr);
    rtp->sendKeepAlive();
    EXPECT_TRUE(receiveOne(peer, 0).empty());
    // SetUp does not reset this key, so it would otherwise stay set for the tests that follow.
    nvram_unset(Crypto_VERDA::KEY_NAME);
}

TEST_F(RTPTest, SrtpHostPathInteroperatesWithLibsrtp)
{
    // The setters are wrapped in lambdas because libsrtp2 defines the _80 one as a macro, which
    // has no address to store. Lambdas without captures convert to the plain function pointer.
    struct Case {
        char const* name;
        int suite;
        void (*policy)(srtp_crypto_policy_t*);
    } const cases[] = {
        {"80", SRTPCall::AES_CM_128_HMAC_SHA1_80,
         [](srtp_crypto_policy_t* p) { srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(p); }},
        {"32", SRTPCall::AES_CM_128_HMAC_SHA1_32,
         [](srtp_crypto_policy_t* p) { srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(p); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RTP> rtp = connected();
        rtp->setSrtpSenderKey();
        std::vector<unsigned char> peerKey(SRTPCall::KEY_LENGTH);
        for (size_t i = 0; i < peerKey.size(); ++i)
            peerKey[i] = static_cast<unsigned char>(0x40 + i);
        rtp->setSrtpReceiverKey(reinterpret_cast<char const*>(peerKey.data()));
        rtp->setSrtpSuite(c.suite);

        // Ours: libsrtp2 unprotects it with our sender key of that suite.
        std::vector<unsigned char> senderKey(SRTPCall::KEY_LENGTH);
        // Sender key 0 belongs to the suite with the 80-bit tag, key 1 to the one with the 32-bit
        // tag.
        memcpy(senderKey.data(), rtp->getSrtpSenderKey(c.suite == SRTPCall::AES_CM_128_HMAC_SHA1_80 ? 0 : 1),
               senderKey.size());
        srtp_policy_t in;
        // Zeroing also sets the policy's next pointer to null, which ends the list srtp_create
        // walks; a stray value there would be followed.
        memset(&in, 0, sizeof in);
        c.policy(&in.rtp);
        srtp_crypto_policy_set_rtcp_default(&in.rtcp);
        // The wildcard lets libsrtp2 open a stream for whatever SSRC arrives first. It is tied to
        // a direction: inbound for unprotecting, outbound for protecting further down.
        in.ssrc.type = ssrc_any_inbound;
        in.key = senderKey.data();
        in.window_size = 128;
        srtp_t inbound = nullptr;
        ASSERT_EQ(srtp_err_status_ok, srtp_create(&inbound, &in));

        Packet sent = makePacket(7, 0x11223344, 40);
        // Copied before sending, so the comparison does not depend on what send leaves in the
        // packet's buffer.
        std::vector<unsigned char> plain = sent.bytes();
        ASSERT_TRUE(rtp->send(sent.data(), sent.length));
        std::vector<unsigned char> wire = receiveOne(peer);
        // SRTP keeps the payload length and appends the authentication tag: 80 bits are 10 bytes,
        // 32 bits are 4.
        ASSERT_EQ(plain.size() + (c.suite == SRTPCall::AES_CM_128_HMAC_SHA1_80 ? 10 : 4), wire.size());
        int length = static_cast<int>(wire.size());
        // Works in place and lowers length by the tag, so the vector has to be cut to it before
        // the comparison.
        EXPECT_EQ(srtp_err_status_ok, srtp_unprotect(inbound, wire.data(), &length));
        wire.resize(static_cast<size_t>(length));
        EXPECT_EQ(plain, wire);
        srtp_dealloc(inbound);

        // Theirs: protected by libsrtp2 with the peer's key, received here.
        srtp_policy_t out;
        memset(&out, 0, sizeof out);
        c.policy(&out.rtp);
        srtp_crypto_policy_set_rtcp_default(&out.rtcp);
        out.ssrc.type = ssrc_any_outbound;
        out.key = peerKey.data();
        out.window_size = 128;
        srtp_t outbound = nullptr;
        ASSERT_EQ(srtp_err_status_ok, srtp_create(&outbound, &out));
        // The tampered packet has a sequence number of its own. Repeating 100 could be refused as
        // a replay and would prove nothing about the tag.
        for (uint16_t seq : {100, 101}) {
            Packet theirs = makePacket(seq, 0x55667788, 40);
            std::vector<unsigned char> expected = theirs.bytes();
            // Copies the whole buffer and not just the packet's bytes, because srtp_protect writes
            // the tag behind the packet and needs the room.
            std::vector<unsigned char> buf(theirs.buf);
            int n = static_cast<int>(theirs.length);
            ASSERT_EQ(srtp_err_status_ok, srtp_protect(outbound, buf.data(), &n));
            bool tamper = seq == 101;
            // The bit is flipped after protection and behind the 12 fixed header bytes, so the tag
            // no longer matches the content.
            if (tamper)
                buf[20] ^= 0x01;
            sendTo(peer, static_cast<unsigned short>(rtp->getPort()), buf.data(), static_cast<size_t>(n));
            pollfd p = {rtp->getSocket(), POLLIN, 0};
            // Shows that the datagram has arrived, so a false from receive means it was refused
            // and not that it was missing.
            ASSERT_EQ(1, poll(&p, 1, 1000));
            std::vector<unsigned char> got(2048);
            // Passed in as the room in the buffer and read back as the length of the decrypted
            // packet.
            unsigned int size = static_cast<unsigned int>(got.size());
            if (tamper) {
                EXPECT_FALSE(rtp->receive(got.data(), size)) << "a tampered packet is dropped";
            } else {
                ASSERT_TRUE(rtp->receive(got.data(), size));
                got.resize(size);
                EXPECT_EQ(expected, got);
            }
        }
        srtp_dealloc(outbound);
    }
}

TEST_F(RTPTest, SendWithoutChannelOrSessionKeysSendsNothing)
{
    RTP bare(0, 0);
    Packet p = makePacket(1, 1, 20);
    EXPECT_FALSE(bare.send(p.data(), p.length));
    unsigned int size = 64;
    EXPECT_FALSE(bare.receive(p.data(), size));

    // An SRTP context without the peer's key has no session keys yet.
    std::unique_ptr<RTP> rtp = connected();
    rtp->setSrtpSenderKey();
    rtp->setSrtpSuite(SRTPCall::AES_CM_128_HMAC_SHA1_80);
    Packet q = makePacket(1, 1, 20);
    // The packet has to be refused and not sent in clear; the empty peer socket on the next line
    // confirms it.
    EXPECT_FALSE(rtp->send(q.data(), q.length));
    EXPECT_TRUE(receiveOne(peer, 0).empty());
}

TEST_F(RTPTest, ScramblerOfFeature108IsOnTheWire)
{
    nvram_set("198", "108");
    nvram_set(Crypto_VERDA::KEY_NAME, "5aa5");
    ConfigManager::getInstance()->load();
    std::unique_ptr<RTP> rtp = connected();
    // A separate scrambler with the same two key bytes as the "5aa5" in nvram acts as the remote
    // side.
    Crypto_VERDA verda(0x5a, 0xa5);

    Packet p = makePacket(3, 0x01020304, 33);
    std::vector<unsigned char> plain = p.bytes();
    ASSERT_TRUE(rtp->send(p.data(), p.length));
    std::vector<unsigned char> wire = receiveOne(peer);
    // Unlike SRTP, the scrambler adds no bytes, and it covers the whole datagram, RTP header
    // included.
    ASSERT_EQ(plain.size(), wire.size());
    EXPECT_NE(plain, wire);
    verda.decrypt(wire.data(), static_cast<unsigned>(wire.size()));
    EXPECT_EQ(plain, wire);

    // Received: unscrambled back.
    std::vector<unsigned char> scrambled = plain;
    verda.encrypt(scrambled.data(), static_cast<unsigned>(scrambled.size()));
    sendTo(peer, static_cast<unsigned short>(rtp->getPort()), scrambled.data(), scrambled.size());
    pollfd pf = {rtp->getSocket(), POLLIN, 0};
    ASSERT_EQ(1, poll(&pf, 1, 1000));
    std::vector<unsigned char> got(2048);
    unsigned int size = static_cast<unsigned int>(got.size());
    ASSERT_TRUE(rtp->receive(got.data(), size));
    got.resize(size);
    EXPECT_EQ(plain, got);
    nvram_unset(Crypto_VERDA::KEY_NAME);
}

} // namespace
