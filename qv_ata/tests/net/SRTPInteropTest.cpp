// SRTP against libsrtp2 (used only here, as an independent implementation):
// packets protected by the host path are accepted by libsrtp2, and packets
// protected by libsrtp2 are accepted by the host path, for both suites,
// across a sequence number wrap, with CSRCs and a header extension, and with
// replays and a late packet from before the wrap.
#include "SRTPCall.h"
#include "LibsrtpEnvironment.h"
#include "SRTPTestUtil.h"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <string>
#include <vector>

using namespace qvtest;

namespace {

// One libsrtp2 session for one direction of a suite.
class LibsrtpSession {
public:
    LibsrtpSession(int suite, std::vector<unsigned char> key, bool outbound) : masterKey(std::move(key))
    {
        srtp_policy_t policy;
        memset(&policy, 0, sizeof policy);
        if (suite == SRTPCall::AES_CM_128_HMAC_SHA1_80)
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        else
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
        srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        policy.key = masterKey.data();
        policy.window_size = 128;
        policy.allow_repeat_tx = 0;
        policy.next = nullptr;
        status = srtp_create(&session, &policy);
    }
    ~LibsrtpSession()
    {
        if (status == srtp_err_status_ok)
            srtp_dealloc(session);
    }

    bool ok() const { return status == srtp_err_status_ok; }

    srtp_err_status_t protect(Packet& p)
    {
        int length = static_cast<int>(p.length);
        srtp_err_status_t s = srtp_protect(session, p.data(), &length);
        p.length = static_cast<unsigned>(length);
        return s;
    }

    srtp_err_status_t unprotect(Packet& p)
    {
        int length = static_cast<int>(p.length);
        srtp_err_status_t s = srtp_unprotect(session, p.data(), &length);
        p.length = static_cast<unsigned>(length);
        return s;
    }

private:
    std::vector<unsigned char> masterKey;
    srtp_t session = nullptr;
    srtp_err_status_t status = srtp_err_status_fail;
};

// Room for libsrtp2's largest trailer behind the packet.
Packet roomy(Packet p)
{
    p.buf.resize(p.length + SRTP_MAX_TRAILER_LEN, 0);
    return p;
}

// The packets of a call that wraps its sequence number, with a packet of
// CSRCs and a header extension among them.
std::vector<Packet> callPackets(uint32_t ssrc)
{
    std::vector<Packet> packets;
    unsigned n = 0;
    for (uint32_t s = 65528; s < 65536 + 8; s++, n++) {
        uint16_t seq = static_cast<uint16_t>(s);
        if (n == 3)
            packets.push_back(roomy(makePacket(seq, ssrc, 160, 2, 3)));
        else
            packets.push_back(roomy(makePacket(seq, ssrc, n == 5 ? 0 : 160 + n % 17)));
    }
    return packets;
}

class SRTPInteropTest : public ::testing::TestWithParam<int> {
protected:
    int suite() const { return GetParam(); }
};

TEST_P(SRTPInteropTest, LibsrtpAcceptsOurPackets)
{
    std::vector<unsigned char> local = key30(0x21);
    std::unique_ptr<SRTPCall> ours = makeContext(suite(), local, key30(0x42));
    ASSERT_TRUE(ours);
    LibsrtpSession peer(suite(), local, false);
    ASSERT_TRUE(peer.ok());

    std::vector<Packet> plain = callPackets(0x5eed1234);
    std::vector<Packet> sent;
    for (const Packet& p : plain) {
        Packet s = p;
        ASSERT_EQ(1, srtp_protect(ours.get(), s.data(), &s.length));
        ASSERT_EQ(p.length + ours->getTagLength(), s.length);
        sent.push_back(s);
    }
    // Deliver the packet just before the wrap last: a late packet.
    const size_t late = 7;
    ASSERT_EQ(65535, (plain[late].buf[2] << 8) | plain[late].buf[3]);
    std::vector<size_t> order;
    for (size_t i = 0; i < sent.size(); i++)
        if (i != late)
            order.push_back(i);
    order.push_back(late);
    for (size_t k : order) {
        SCOPED_TRACE(k);
        Packet r = sent[k];
        ASSERT_EQ(srtp_err_status_ok, peer.unprotect(r));
        EXPECT_EQ(plain[k].bytes(), r.bytes());
    }
    Packet replay = sent[2];
    EXPECT_NE(srtp_err_status_ok, peer.unprotect(replay));
}

TEST_P(SRTPInteropTest, WeAcceptLibsrtpPackets)
{
    std::vector<unsigned char> remote = key30(0x42);
    std::unique_ptr<SRTPCall> ours = makeContext(suite(), key30(0x21), remote);
    ASSERT_TRUE(ours);
    LibsrtpSession peer(suite(), remote, true);
    ASSERT_TRUE(peer.ok());

    std::vector<Packet> plain = callPackets(0x0badcafe);
    std::vector<Packet> sent;
    for (const Packet& p : plain) {
        Packet s = p;
        ASSERT_EQ(srtp_err_status_ok, peer.protect(s));
        ASSERT_EQ(p.length + ours->getTagLength(), s.length);
        sent.push_back(s);
    }
    const size_t late = 7;
    for (size_t i = 0; i < sent.size(); i++) {
        if (i == late)
            continue;
        SCOPED_TRACE(i);
        Packet r = sent[i];
        ASSERT_EQ(1, srtp_unprotect(ours.get(), r.data(), &r.length));
        EXPECT_EQ(plain[i].bytes(), r.bytes());
    }
    Packet r = sent[late];
    ASSERT_EQ(1, srtp_unprotect(ours.get(), r.data(), &r.length));
    EXPECT_EQ(plain[late].bytes(), r.bytes());
    for (size_t i : {late, size_t(2), sent.size() - 1}) {
        SCOPED_TRACE(i);
        Packet replay = sent[i];
        EXPECT_EQ(0, srtp_unprotect(ours.get(), replay.data(), &replay.length));
    }
}

INSTANTIATE_TEST_SUITE_P(Suites, SRTPInteropTest,
                         ::testing::Values(int(SRTPCall::AES_CM_128_HMAC_SHA1_80),
                                           int(SRTPCall::AES_CM_128_HMAC_SHA1_32)),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(SRTPCall::suiteName(info.param));
                         });

}  // namespace
