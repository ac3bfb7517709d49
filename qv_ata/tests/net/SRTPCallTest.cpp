// SRTP of the host media path: base64 of master keys, AES counter mode, the
// session key derivation, HMAC-SHA1, the replay window and the packet
// operations.
//
// Covered: the RFC 3711 Appendix B.2 keystream and B.3 key derivation
// vectors; RFC 2202 HMAC-SHA1 vectors; packets checked against an independent
// model built on OpenSSL's own AES-CTR and HMAC (so the counter block and the
// authenticated rollover counter are checked across a sequence number wrap);
// round trips of both suites; replay, late, too old, tampered and forged
// packets; header extensions and headers longer than the packet.
// Left to SRTPInteropTest: agreement with another SRTP implementation.
#include "AesIcm.h"
#include "Base64.h"
#include "HmacSha1.h"
#include "ReplayWindow.h"
#include "SRTP.h"
#include "SRTPCall.h"
#include "SRTPTestUtil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace qvtest;

namespace {

// ---------------------------------------------------------------- base64

TEST(Base64, EncodesGroupsWithPadding)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> in;
        unsigned length;  // as passed; 0 takes the string length
        const char* expected;
    };
    // The row with high bits has the six-bit groups 62, 63, 62, 63 and so reaches both characters
    // that are neither letters nor digits. A sign-extended byte would spoil it.
    const Case cases[] = {
        {"three bytes", {'M', 'a', 'n'}, 3, "TWFu"},
        {"one byte", {'M'}, 1, "TQ=="},
        {"two bytes", {'M', 'a'}, 2, "TWE="},
        {"length 0 means string length", {'M', 'a', 0}, 0, "TWE="},
        {"high bits", {0xfb, 0xff, 0xbf}, 3, "+/+/"},
        {"empty string", {0}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[16] = {};
        unsigned n = encode_base64(c.length, c.in.data(), out);
        // Builds the string from the returned count, so a wrong count fails even when the
        // characters are right.
        EXPECT_EQ(std::string(c.expected), std::string(out, n));
    }
    char out[4];
    EXPECT_EQ(0u, encode_base64(3, nullptr, out));
}

// 30 bytes are ten full groups of three, so they become exactly 40 characters without padding. The
// 41st byte of the buffer stays 0 and ends the string for strchr and the comparison.
TEST(Base64, MasterKeyIsFortyCharactersBothWays)
{
    std::vector<unsigned char> key = key30(0x9d);
    char text[41] = {};
    ASSERT_EQ(40u, encode_base64(30, key.data(), text));
    EXPECT_EQ(nullptr, strchr(text, '='));

    // OpenSSL serves as the independent encoder; it ends its output with a NUL of its own.
    unsigned char reference[64] = {};
    EVP_EncodeBlock(reference, key.data(), 30);
    EXPECT_STREQ(reinterpret_cast<char*>(reference), text);

    char back[30] = {};
    ASSERT_EQ(30u, decode_base64(40, text, back));
    EXPECT_EQ(0, memcmp(back, key.data(), 30));
}

TEST(Base64, Decodes)
{
    struct Case {
        const char* name;
        std::string in;
        unsigned length;
        std::vector<unsigned char> expected;
    };
    // The last row has no padding, so it yields three bytes: T and W are 19 and 22, and with two
    // zero values behind them the 24 bits are 0x4d, 0x60, 0x00.
    const Case cases[] = {
        {"one byte group", "TQ==", 4, {'M'}},
        {"two byte group", "TWE=", 4, {'M', 'a'}},
        {"full group", "TWFu", 4, {'M', 'a', 'n'}},
        {"empty text", "", 4, {}},
        {"zero length", "TWFu", 0, {}},
        // Characters past the length read as 'A'.
        {"short last group", "TW", 2, {'M', 0x60, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No terminating NUL: the decoder must not read past the length.
        std::vector<char> in(c.in.begin(), c.in.end());
        // An empty vector may return a null data pointer, and null is a case of its own below. One
        // NUL keeps this row a real, empty text.
        if (in.empty())
            in.push_back('\0');
        char out[16] = {};
        unsigned n = decode_base64(c.length, in.data(), out);
        // Must stop here on a wrong count, as the next line takes n bytes from a buffer of 16.
        ASSERT_EQ(c.expected.size(), n);
        EXPECT_EQ(std::vector<unsigned char>(out, out + n), c.expected);
    }
    char out[4];
    EXPECT_EQ(0u, decode_base64(4, nullptr, out));
}

TEST(Base64, SingleValues)
{
    const struct {
        unsigned value;
        char c;
    } table[] = {{0, 'A'}, {25, 'Z'}, {26, 'a'}, {51, 'z'}, {52, '0'}, {61, '9'}, {62, '+'}, {63, '/'}};
    for (const auto& t : table) {
        SCOPED_TRACE(t.value);
        EXPECT_EQ(t.c, base64::encode(t.value));
        EXPECT_EQ(t.value, base64::decode(t.c));
    }
    // Values above 63 are not reduced modulo 64: 200 would then be 8, an 'I'. In the other
    // direction unknown characters read as 63, the same as '/', so the single-value decoder gives
    // no sign of an error.
    EXPECT_EQ('/', base64::encode(200));
    EXPECT_EQ(63u, base64::decode('='));
    EXPECT_EQ(63u, base64::decode('-'));
}

// ---------------------------------------------------- AES counter mode

// RFC 3711 Appendix B.2.
const char* const B2_KEY_AND_SALT = "2B7E151628AED2A6ABF7158809CF4F3C" "F0F1F2F3F4F5F6F7F8F9FAFBFCFD";
const char* const B2_FIRST_BLOCKS =
    "E03EAD0935C95E80E166B16DD92B4EB4" "D23513162B02D0F72A43A2FE4A5F97AB" "41E95B3BB0A2E8DD477901E4FCA894C0";
const char* const B2_BLOCKS_FROM_FEFF =
    "EC8CDF7398607CB0F2D21675EA9EA1E4" "362B7C3C6773516318A077D7FC5073AE" "6A2CC3787889374FBEB4C81B17BA6C44";

// The vectors are written in capitals while toHex gives small letters. The cast to unsigned char
// is needed because tolower is undefined for negative values.
std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(AesIcm, Rfc3711KeystreamVectors)
{
    AesIcm state;
    std::vector<unsigned char> key = fromHex(B2_KEY_AND_SALT);
    ASSERT_EQ(1, aes_icm_context_init(&state, key.data()));

    // With an IV of zero the counter block is the salt alone, followed by block counter 0.
    unsigned char iv[16] = {};
    unsigned char out[48];
    ASSERT_EQ(1, aes_icm_set_iv(&state, iv));
    ASSERT_EQ(1, aes_icm_output(&state, out, sizeof out));
    EXPECT_EQ(lower(B2_FIRST_BLOCKS), toHex(out, sizeof out));

    // The last two bytes of the IV are the block counter, high byte first. The three blocks run
    // from 0xfeff to 0xff01, so the carry from the low into the high byte is checked too.
    iv[14] = 0xfe;
    iv[15] = 0xff;
    ASSERT_EQ(1, aes_icm_set_iv(&state, iv));
    ASSERT_EQ(1, aes_icm_output(&state, out, sizeof out));
    EXPECT_EQ(lower(B2_BLOCKS_FROM_FEFF), toHex(out, sizeof out));
}

TEST(AesIcm, PiecesAndMisalignedBuffersGiveTheSameKeystream)
{
    AesIcm state;
    std::vector<unsigned char> key = fromHex(B2_KEY_AND_SALT);
    ASSERT_EQ(1, aes_icm_context_init(&state, key.data()));
    unsigned char iv[16] = {};

    unsigned char whole[101];
    ASSERT_EQ(1, aes_icm_set_iv(&state, iv));
    ASSERT_EQ(1, aes_icm_output(&state, whole, sizeof whole));
    EXPECT_EQ(lower(B2_FIRST_BLOCKS), toHex(whole, 48));

    // The pieces add up to 101. The first two end exactly on a block boundary, 17 runs one byte
    // into the next block, and 3 continues from there, so unused keystream bytes must be kept
    // between calls.
    const unsigned pieces[] = {1, 15, 17, 3, 64, 1};
    unsigned char storage[128] = {};
    // Encrypting zeros leaves the keystream itself in the buffer, which makes it comparable with
    // the output of aes_icm_output.
    unsigned char* buffer = storage + 1;  // not word aligned
    ASSERT_EQ(1, aes_icm_set_iv(&state, iv));
    unsigned at = 0;
    for (unsigned piece : pieces) {
        // The length is passed by pointer, so the call gets a copy and the sum below uses the size
        // that was asked for.
        unsigned n = piece;
        ASSERT_EQ(1, aes_icm_encrypt(&state, buffer + at, &n));
        at += piece;
    }
    ASSERT_EQ(sizeof whole, at);
    EXPECT_EQ(toHex(whole, sizeof whole), toHex(buffer, at));
}

// The limit lies where the starting counter plus the number of bytes passes 0xffff: 0xff00 + 256
// is refused and 0xff00 + 255 is accepted. It is stricter than the 16 blocks that 256 bytes need.
TEST(AesIcm, RefusesToRunPastTheBlockCounter)
{
    AesIcm state;
    std::vector<unsigned char> key = fromHex(B2_KEY_AND_SALT);
    ASSERT_EQ(1, aes_icm_context_init(&state, key.data()));
    unsigned char iv[16] = {};
    iv[14] = 0xff;  // block counter 0xff00

    std::vector<unsigned char> buffer(256, 0x5a);
    unsigned n = 256;
    ASSERT_EQ(1, aes_icm_set_iv(&state, iv));
    EXPECT_EQ(0, aes_icm_encrypt(&state, buffer.data(), &n));
    // The refusal must come before the first byte is changed, or a caller would be left with a
    // partly encrypted buffer.
    EXPECT_EQ(std::vector<unsigned char>(256, 0x5a), buffer);

    n = 255;
    ASSERT_EQ(1, aes_icm_set_iv(&state, iv));
    EXPECT_EQ(1, aes_icm_encrypt(&state, buffer.data(), &n));

    // A context without a key refuses even a length far below the limit.
    AesIcm unkeyed;
    n = 4;
    EXPECT_EQ(0, aes_icm_encrypt(&unkeyed, buffer.data(), &n));
}

// ------------------------------------------------------ key derivation

// RFC 3711 Appendix B.3.
const char* const B3_MASTER = "E1F97A0D3E018BE0D64FA32C06DE4139" "0EC675AD498AFEEBB6960B3AABE6";
const char* const B3_CIPHER_KEY = "C61E7A93744F39EE10734AFE3FF7A087";
const char* const B3_CIPHER_SALT = "30CBBC08863D8C85D49DB34A9AE1";
const char* const B3_AUTH_KEY = "CEE518CD1F5209C74600F8D3EB46D8F445A83CD5";

TEST(KeyDerivation, Rfc3711Vectors)
{
    AesIcm kdf;
    std::vector<unsigned char> master = fromHex(B3_MASTER);
    ASSERT_EQ(1, aes_icm_context_init(&kdf, master.data()));
    const struct {
        unsigned char label;
        const char* expected;
    } labels[] = {{0, B3_CIPHER_KEY}, {1, B3_AUTH_KEY}, {2, B3_CIPHER_SALT}};
    for (const auto& l : labels) {
        SCOPED_TRACE(int(l.label));
        unsigned char iv[16] = {};
        // The label sits at byte 7 because the 48-bit index, zero here, and the 16-bit block
        // counter come after it. The context adds the master salt to this block.
        iv[7] = l.label;
        // Two hex digits are one byte, so the lengths are 16, 20 and 14. The authentication key of
        // 20 bytes is longer than one AES block and needs a second one.
        std::vector<unsigned char> out(strlen(l.expected) / 2);
        ASSERT_EQ(1, aes_icm_set_iv(&kdf, iv));
        ASSERT_EQ(1, aes_icm_output(&kdf, out.data(), static_cast<unsigned>(out.size())));
        EXPECT_EQ(lower(l.expected), toHex(out.data(), out.size()));
    }
}

// ------------------------------------------------------------ HMAC-SHA1

TEST(HmacSha1, Rfc2202Vectors)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> key;
        std::string data;
        const char* expected;
    };
    const Case cases[] = {
        {"case 1", std::vector<unsigned char>(20, 0x0b), "Hi There",
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"case 2", {'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"case 3", std::vector<unsigned char>(20, 0xaa), std::string(50, '\xdd'),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    };
    // One state serves all cases, so each hmac_init must fully replace the key before it, also
    // when the new one is shorter, 4 bytes after 20.
    HmacSha1 state;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(1, hmac_init(&state, c.key.data(), static_cast<unsigned>(c.key.size())));
        const unsigned char* d = reinterpret_cast<const unsigned char*>(c.data.data());
        unsigned n = static_cast<unsigned>(c.data.size());
        unsigned char tag[20];
        // Twice with a restart between, fed in two pieces.
        for (int round = 0; round < 2; round++) {
            ASSERT_EQ(1, hmac_start(&state));
            ASSERT_EQ(1, hmac_update(&state, d, n / 3));
            // The first piece goes through hmac_update and the rest through hmac_compute: "Hi
            // There" is split into 2 and 6 bytes. The second round shows that hmac_start leaves
            // nothing of the first message behind.
            ASSERT_EQ(1, hmac_compute(&state, d + n / 3, n - n / 3, 20, tag));
            EXPECT_EQ(c.expected, toHex(tag, 20));
        }
        unsigned char shortTag[10];
        ASSERT_EQ(1, hmac_start(&state));
        ASSERT_EQ(1, hmac_compute(&state, d, n, 10, shortTag));
        // A short tag is the beginning of the full one: 10 bytes, or 20 hex digits.
        EXPECT_EQ(std::string(c.expected, 20), toHex(shortTag, 10));
    }
}

TEST(HmacSha1, RefusesLongKeysAndTags)
{
    HmacSha1 state;
    unsigned char key[21] = {};
    EXPECT_EQ(0, hmac_init(&state, key, 21));
    // After the refused key the state must not be usable, so that no tag is made without one.
    EXPECT_EQ(0, hmac_start(&state));
    ASSERT_EQ(1, hmac_init(&state, key, 20));
    unsigned char tag[21];
    EXPECT_EQ(0, hmac_compute(&state, key, 4, 21, tag));
}

// --------------------------------------------------------- replay window

ReplayWindow windowAt(uint64_t index)
{
    ReplayWindow w;
    replay_window_reset(&w);
    replay_window_add(&w, static_cast<int64_t>(index));
    return w;
}

TEST(ReplayWindow, EstimatesIndexAndDistance)
{
    struct Case {
        const char* name;
        uint64_t highest;
        uint16_t seq;
        uint64_t index;
        int64_t distance;
    };
    const uint64_t R = 65536;
    // The estimate picks the rollover count that brings the sequence number closest to the highest
    // index. For 3 * R + 40000 and sequence 10, the same rollover would be 39990 behind, the next
    // one is 25546 ahead and wins. Age is not judged here: 128 behind still gets its index and is
    // refused by the check.
    const Case cases[] = {
        {"fresh window, sequence 0", 0, 0, 0, 0},
        {"fresh window", 0, 5, 5, 5},
        {"127 behind", 1000, 873, 873, -127},
        {"128 behind", 1000, 872, 872, -128},
        {"no wrap while at most 32768", 32768, 65535, 65535, 32767},
        {"older in the upper half", 40000, 39999, 39999, -1},
        {"wrap 65535 to 0", 65535, 0, R, 1},
        {"late packet from before a wrap", R + 5, 65535, 65535, -6},
        {"next rollover", 3 * R + 40000, 10, 4 * R + 10, R + 10 - 40000},
        {"same rollover, upper half", 3 * R + 40000, 40010, 3 * R + 40010, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayWindow w = windowAt(c.highest);
        ASSERT_EQ(c.highest, w.getIndex());
        uint64_t index = 0;
        int64_t distance = 0;
        srtp_estimate_index(&w, c.seq, &index, &distance);
        EXPECT_EQ(c.index, index);
        EXPECT_EQ(c.distance, distance);
    }
}

TEST(ReplayWindow, AcceptsEachIndexOnceWithin127)
{
    ReplayWindow w = windowAt(1000);
    EXPECT_EQ(0, replay_window_check(&w, 0)) << "the highest index is taken";
    EXPECT_EQ(1, replay_window_check(&w, 1));
    EXPECT_EQ(1, replay_window_check(&w, -127));
    EXPECT_EQ(0, replay_window_check(&w, -128));
    // Marking an older packet fills its place but does not move the highest index, which stays at
    // 1000.
    replay_window_add(&w, -127);
    EXPECT_EQ(0, replay_window_check(&w, -127));
    EXPECT_EQ(1, replay_window_check(&w, -126));
    EXPECT_EQ(1000u, w.getIndex());
}

TEST(ReplayWindow, AdvancingMovesEntriesTowardsTheOldEnd)
{
    // The distances lie on both sides of 64, as do the advances below, so that shifts within and
    // across 64 entries are covered.
    const int64_t seen[] = {-1, -63, -64, -100};
    struct Case {
        const char* name;
        int64_t advance;
    };
    const Case cases[] = {{"by 1", 1}, {"by 27", 27}, {"by 63", 63}, {"by 64", 64}, {"by 65", 65},
                          {"by 127", 127}, {"by 128", 128}, {"by 70000", 70000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayWindow w = windowAt(500);
        for (int64_t d : seen)
            replay_window_add(&w, d);
        replay_window_add(&w, c.advance);
        EXPECT_EQ(500u + c.advance, w.getIndex());
        for (int entry = 0; entry < ReplayWindow::SIZE; entry++) {
            // Entry 127 is the highest index and lower entries are older. For the advance 1,
            // distance -1 is found at entry 125 and the previous highest at 126. From 128 on
            // everything earlier has left the window and only entry 127 is set.
            bool expected = entry == 127;
            int64_t old = entry - 127 + c.advance;  // distance before advancing
            for (int64_t d : seen)
                expected = expected || d == old;
            expected = expected || old == 0;  // the previous highest
            EXPECT_EQ(expected, w.isSet(entry)) << "entry " << entry;
        }
    }
}

// ------------------------------------------------------- packet operations

const uint32_t SSRC = 0xdeadbeef;

class SRTPPacketTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        suite = GetParam();
        tag = SRTPCall::tagLengthOf(suite);
        sender = makeContext(suite, key30(1), key30(100));
        // The two keys are swapped against the sender, so what one side uses for sending the other
        // uses for receiving.
        receiver = makeContext(suite, key30(100), key30(1));
        ASSERT_TRUE(sender && receiver);
    }

    // Uses up the sequence number in the shared sender, so a test can protect each number once.
    // The call works in place and adds the tag behind the payload.
    Packet protect(uint16_t seq, unsigned payload = 160, uint32_t ssrc = SSRC)
    {
        Packet p = makePacket(seq, ssrc, payload);
        unsigned before = p.length;
        EXPECT_EQ(1, srtp_protect(sender.get(), p.data(), &p.length)) << "seq " << seq;
        EXPECT_EQ(before + tag, p.length);
        return p;
    }

    // Takes the packet by value: decryption changes the copy, and the caller can present the same
    // protected packet again.
    bool unprotect(Packet p)
    {
        return srtp_unprotect(receiver.get(), p.data(), &p.length) == 1;
    }

    int suite = 0;
    unsigned tag = 0;
    std::unique_ptr<SRTPCall> sender;
    std::unique_ptr<SRTPCall> receiver;
};

TEST_P(SRTPPacketTest, RoundTripAddsAndRemovesTheTag)
{
    EXPECT_EQ(suite == SRTPCall::AES_CM_128_HMAC_SHA1_80 ? 10u : 4u, sender->getTagLength());
    // The sizes lie around the AES block of 16 bytes, with an empty payload that consists of
    // header and tag only.
    const unsigned sizes[] = {0, 1, 15, 16, 17, 160, 1200};
    uint16_t seq = 7;
    for (unsigned size : sizes) {
        SCOPED_TRACE(size);
        Packet plain = makePacket(seq, SSRC, size);
        Packet p = plain;
        ASSERT_EQ(1, srtp_protect(sender.get(), p.data(), &p.length));
        ASSERT_EQ(plain.length + tag, p.length);
        EXPECT_EQ(0, memcmp(p.data(), plain.data(), 12)) << "header stays clear";
        // One encrypted byte can equal the plain one by chance, so very short payloads are not
        // compared.
        if (size >= 4) {
            EXPECT_NE(0, memcmp(p.data() + 12, plain.data() + 12, size)) << "payload encrypted";
        }
        ASSERT_EQ(1, srtp_unprotect(receiver.get(), p.data(), &p.length));
        EXPECT_EQ(plain.bytes(), p.bytes());
        EXPECT_EQ(SSRC, receiver->getReceiveSSRC());
        // Both windows live through the loop, and a repeated number would be refused.
        seq++;
    }
}

TEST_P(SRTPPacketTest, ElevenBytesAreRefused)
{
    Packet p = makePacket(1, SSRC, 0);
    p.length = 11;
    EXPECT_EQ(0, srtp_protect(sender.get(), p.data(), &p.length));
    EXPECT_EQ(11u, p.length);
    EXPECT_EQ(0, srtp_unprotect(receiver.get(), p.data(), &p.length));
    EXPECT_EQ(11u, p.length);
    // Long enough for a header but not for header and tag.
    p.length = 12 + tag - 1;
    EXPECT_EQ(0, srtp_unprotect(receiver.get(), p.data(), &p.length));
    EXPECT_EQ(12 + tag - 1, p.length);
}

TEST_P(SRTPPacketTest, ReplayedPacketIsRefused)
{
    Packet p = protect(4711);
    EXPECT_TRUE(unprotect(p));
    EXPECT_FALSE(unprotect(p));
    // The sender refuses to use a sequence number twice, too.
    Packet again = makePacket(4711, SSRC, 160);
    // Using an index twice under one key would encrypt two payloads with the same keystream, and
    // their difference would become readable.
    EXPECT_EQ(0, srtp_protect(sender.get(), again.data(), &again.length));
}

TEST_P(SRTPPacketTest, WindowOf127BehindTheHighest)
{
    // The sender handles them in ascending enough order to accept all three. The receiver gets
    // 1000 first, so 873 is 127 behind and accepted, while 872 is 128 behind and refused.
    Packet old873 = protect(873);
    Packet old872 = protect(872);
    Packet latest = protect(1000);
    ASSERT_TRUE(unprotect(latest));
    EXPECT_TRUE(unprotect(old873));
    EXPECT_FALSE(unprotect(old873));
    EXPECT_FALSE(unprotect(old872));
}

TEST_P(SRTPPacketTest, SequenceWrapAndLatePacketFromBeforeIt)
{
    std::vector<Packet> sent;
    for (uint32_t s = 65530; s < 65536 + 6; s++)
        sent.push_back(protect(static_cast<uint16_t>(s)));
    EXPECT_EQ(65536u + 5, sender->getSendWindow().getIndex());
    // Six numbers precede the wrap, 65530 to 65535, so index 5 is the last of them. It arrives
    // when the receiver is at 65541, 6 ahead, and its tag only matches if the receiver goes back
    // to rollover counter 0.
    Packet late = sent[5];  // sequence 65535, rollover counter 0
    sent.erase(sent.begin() + 5);
    for (const Packet& p : sent)
        ASSERT_TRUE(unprotect(p));
    EXPECT_EQ(65536u + 5, receiver->getReceiveWindow().getIndex());
    EXPECT_TRUE(unprotect(late));
    EXPECT_FALSE(unprotect(late));
}

TEST_P(SRTPPacketTest, AlteredPacketIsRefusedAndChangesNothing)
{
    Packet good = protect(300);
    const struct {
        const char* name;
        unsigned offset;
    } places[] = {{"payload", 40}, {"sequence number", 3}, {"SSRC", 11}, {"tag", good.length - 1}};
    // Offset 3 is the low byte of the sequence number and 11 the last byte of the SSRC; 40 lies in
    // the payload, which starts at 12. One flipped bit in each place must spoil the tag.
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        Packet bad = good;
        bad.buf[place.offset] ^= 0x01;
        std::vector<unsigned char> before = bad.bytes();
        EXPECT_EQ(0, srtp_unprotect(receiver.get(), bad.data(), &bad.length));
        // The tag must be checked before decryption and before the length is reduced.
        EXPECT_EQ(before, bad.bytes()) << "payload stays encrypted, length unchanged";
        EXPECT_EQ(0u, receiver->getReceiveSSRC()) << "a forged packet takes no stream";
    }
    // The untouched packet still passes, so the failed attempts have not marked its index as used.
    EXPECT_TRUE(unprotect(good));
}

TEST_P(SRTPPacketTest, NewStreamStartsAFreshWindowOnlyWhenAuthentic)
{
    ASSERT_TRUE(unprotect(protect(1000)));
    Packet replay = protect(999);
    ASSERT_TRUE(unprotect(replay));

    // Another stream of the same peer, with its own send state.
    std::unique_ptr<SRTPCall> otherSender = makeContext(suite, key30(1), key30(100));
    auto protectOther = [&](uint16_t seq) {
        Packet p = makePacket(seq, 0x01020304, 160);
        EXPECT_EQ(1, srtp_protect(otherSender.get(), p.data(), &p.length));
        return p;
    };

    // A forged packet of that stream: refused, stream and window kept.
    Packet forged = protectOther(5);
    forged.buf[forged.length - 1] ^= 0x80;
    EXPECT_FALSE(unprotect(forged));
    EXPECT_EQ(SSRC, receiver->getReceiveSSRC());
    EXPECT_FALSE(unprotect(replay)) << "the window was not reset by the forged packet";

    // An authentic packet of another stream with an older sequence number.
    Packet other = protectOther(6);
    EXPECT_TRUE(unprotect(other));
    EXPECT_EQ(0x01020304u, receiver->getReceiveSSRC());
    EXPECT_EQ(6u, receiver->getReceiveWindow().getIndex());
    EXPECT_FALSE(unprotect(other));
}

TEST_P(SRTPPacketTest, HeaderExtensionAndCsrcsStayClear)
{
    const unsigned csrcs[] = {0, 2};
    uint16_t seq = 20;
    for (unsigned cc : csrcs) {
        SCOPED_TRACE(cc);
        Packet plain = makePacket(seq, SSRC, 40, cc, 1);
        // 12 fixed bytes, 4 for each CSRC, and 8 for the extension, which is a 4-byte head and one
        // word. With two CSRCs the payload starts at 28.
        const unsigned header = 12 + 4 * cc + 8;
        Packet p = plain;
        ASSERT_EQ(1, srtp_protect(sender.get(), p.data(), &p.length));
        EXPECT_EQ(0, memcmp(p.data(), plain.data(), header));

        // The keystream starts at the payload: a packet without CSRCs or
        // extension, same stream, index and payload, encrypts it the same.
        std::unique_ptr<SRTPCall> twin = makeContext(suite, key30(1), key30(100));
        Packet bare = makePacket(seq, SSRC, 40);
        ASSERT_EQ(1, srtp_protect(twin.get(), bare.data(), &bare.length));
        EXPECT_EQ(toHex(bare.data() + 12, 40), toHex(p.data() + header, 40));

        ASSERT_EQ(1, srtp_unprotect(receiver.get(), p.data(), &p.length));
        EXPECT_EQ(plain.bytes(), p.bytes());
        seq++;
    }
}

TEST_P(SRTPPacketTest, HeaderLongerThanThePacketIsRefused)
{
    struct Case {
        const char* name;
        unsigned cc;
        int extensionWords;
        unsigned length;
    };
    // What the headers claim: 12 + 15 * 4 is 72 bytes in a packet of 40; an extension head ends at
    // 16 in a packet of 14; 0x4000 words are 65536 bytes, which would be 0 in 16-bit arithmetic.
    const Case cases[] = {
        {"15 CSRCs in 40 bytes", 15, -1, 40},
        {"extension head cut off", 0, 0, 14},
        {"extension longer than the packet", 0, 0x4000, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Packet p = makePacket(50, SSRC, 64, c.cc, c.extensionWords < 0x4000 ? c.extensionWords : 0);
        // The packet is built with an empty extension, and then only its length field in bytes 14
        // and 15 is changed, so no such amount of data is needed.
        if (c.extensionWords >= 0x4000) {
            p.buf[14] = static_cast<unsigned char>(c.extensionWords >> 8);
            p.buf[15] = static_cast<unsigned char>(c.extensionWords);
        }
        p.length = c.length;
        // Keeps the whole buffer, not just the shortened packet, so a write behind the stated
        // length would show as well.
        std::vector<unsigned char> before = p.buf;
        EXPECT_EQ(0, srtp_protect(sender.get(), p.data(), &p.length));
        EXPECT_EQ(c.length, p.length);
        EXPECT_EQ(before, p.buf);
        // Longer by the tag, so the packet passes the minimum for header and tag and the oversized
        // header is still there to be refused.
        p.length = c.length + tag;
        EXPECT_EQ(0, srtp_unprotect(receiver.get(), p.data(), &p.length));
        EXPECT_EQ(c.length + tag, p.length);
    }
}

INSTANTIATE_TEST_SUITE_P(Suites, SRTPPacketTest,
                         ::testing::Values(int(SRTPCall::AES_CM_128_HMAC_SHA1_80),
                                           int(SRTPCall::AES_CM_128_HMAC_SHA1_32)),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(SRTPCall::suiteName(info.param));
                         });

// Independent model of one protected packet with the session keys of RFC 3711
// B.3, using OpenSSL's AES-128-CTR and one-shot HMAC.
std::vector<unsigned char> referenceProtect(const Packet& plain, uint32_t roc, unsigned tagLength)
{
    std::vector<unsigned char> out = plain.bytes();
    std::vector<unsigned char> key = fromHex(B3_CIPHER_KEY);
    std::vector<unsigned char> salt = fromHex(B3_CIPHER_SALT);
    unsigned char iv[16] = {};
    // The salt fills bytes 0 to 13 of the counter block. The SSRC goes over bytes 4 to 7, the
    // rollover counter over 8 to 11 and the sequence number over 12 and 13; the last two stay 0
    // for the block counter.
    memcpy(iv, salt.data(), 14);
    for (int i = 0; i < 4; i++) {
        iv[4 + i] ^= out[8 + i];
        iv[8 + i] ^= static_cast<unsigned char>(roc >> (24 - 8 * i));
    }
    iv[12] ^= out[2];
    iv[13] ^= out[3];
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key.data(), iv);
    EVP_EncryptUpdate(c, out.data() + 12, &n, out.data() + 12, static_cast<int>(out.size() - 12));
    EVP_CIPHER_CTX_free(c);

    // The tag covers the encrypted packet followed by the rollover counter. The counter is never
    // sent, so it is appended to a copy and not to the result.
    std::vector<unsigned char> authed = out;
    for (int i = 0; i < 4; i++)
        authed.push_back(static_cast<unsigned char>(roc >> (24 - 8 * i)));
    std::vector<unsigned char> authKey = fromHex(B3_AUTH_KEY);
    unsigned char mac[20];
    unsigned macLength = 0;
    HMAC(EVP_sha1(), authKey.data(), static_cast<int>(authKey.size()), authed.data(), authed.size(),
         mac, &macLength);
    out.insert(out.end(), mac, mac + tagLength);
    return out;
}

TEST(SRTPReference, PacketsAcrossAWrapMatchAnIndependentModel)
{
    for (int suite : {int(SRTPCall::AES_CM_128_HMAC_SHA1_80), int(SRTPCall::AES_CM_128_HMAC_SHA1_32)}) {
        SCOPED_TRACE(SRTPCall::suiteName(suite));
        std::vector<unsigned char> master = fromHex(B3_MASTER);
        // The master key of B.3 leads to the session keys that referenceProtect uses. Given for
        // both directions, it lets one context receive its own packets.
        std::unique_ptr<SRTPCall> ctx = makeContext(suite, master, master);
        ASSERT_TRUE(ctx);
        const struct {
            uint16_t seq;
            uint32_t roc;
        } steps[] = {{65534, 0}, {65535, 0}, {0, 1}, {1, 1}, {2, 1}};
        for (const auto& step : steps) {
            SCOPED_TRACE(step.seq);
            // 163 bytes are ten blocks and 3 bytes, so the last block is used in part.
            Packet p = makePacket(step.seq, 0x11223344, 163);
            // Must be computed first, since srtp_protect overwrites the plain packet.
            std::vector<unsigned char> expected = referenceProtect(p, step.roc, SRTPCall::tagLengthOf(suite));
            ASSERT_EQ(1, srtp_protect(ctx.get(), p.data(), &p.length));
            EXPECT_EQ(toHex(expected.data(), expected.size()), toHex(p.data(), p.length));
            // The same key receives: the packet comes back.
            ASSERT_EQ(1, srtp_unprotect(ctx.get(), p.data(), &p.length));
        }
    }
}

// ------------------------------------------------- through the singleton

TEST(SRTPSingleton, SerialisesPacketsOfASharedContext)
{
    const int suite = SRTPCall::AES_CM_128_HMAC_SHA1_80;
    std::unique_ptr<SRTPCall> sender = makeContext(suite, key30(3), key30(9));
    std::unique_ptr<SRTPCall> receiver = makeContext(suite, key30(9), key30(3));
    ASSERT_TRUE(sender && receiver);
    SRTP* srtp = SRTP::getInstance();

    // Two threads take the next sequence number in turn and protect their
    // packets with one context. A thread that falls more than 127 packets
    // behind has its packet refused by the send window; every packet that was
    // protected must come out whole.
    const int total = 600;
    // Full size from the start: the threads hold references into the vector, which growing would
    // invalidate.
    std::vector<Packet> sent(total);
    // Not vector<bool>, which packs its elements into shared words; two threads writing
    // neighbouring flags would then disturb each other.
    std::vector<char> protectedOk(total, 0);
    std::atomic<int> next(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&] {
            // The atomic increment hands out each number once. Each thread ends after drawing a
            // number past the last packet.
            for (int n = next++; n < total; n = next++) {
                Packet& p = sent[n];
                p = makePacket(static_cast<uint16_t>(100 + n), SSRC, 160);
                protectedOk[n] = srtp->srtpProtect(sender.get(), p.data(), &p.length);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();

    int received = 0;
    // Received in ascending order after both threads are done, so refused packets leave gaps but
    // none of the others can be late.
    for (int n = 0; n < total; n++) {
        if (!protectedOk[n])
            continue;
        SCOPED_TRACE(n);
        Packet p = sent[n];
        Packet plain = makePacket(static_cast<uint16_t>(100 + n), SSRC, 160);
        ASSERT_TRUE(srtp->srtpUnprotect(receiver.get(), p.data(), &p.length));
        EXPECT_EQ(plain.bytes(), p.bytes());
        received++;
    }
    EXPECT_GE(received, total / 2);
    // The last packet has the highest number, so the send window cannot have found it too old. It
    // was therefore received in the loop, and now it is a replay.
    Packet replay = sent[total - 1];
    unsigned length = replay.length;
    EXPECT_FALSE(srtp->srtpUnprotect(receiver.get(), replay.data(), &replay.length));
    EXPECT_EQ(length, replay.length);
}

// ------------------------------------------------------------- contexts

TEST(SRTPCallContext, PacketsNeedDerivedSessionKeys)
{
    // The steps build on each other: local keys, suite, remote key, then derivation. isReady() is
    // already true after the first one, so it does not say that packets can be processed;
    // hasSessionKeys() does.
    SRTPCall ctx;
    EXPECT_FALSE(ctx.isReady());
    ASSERT_TRUE(ctx.makeLocalKeys());
    EXPECT_TRUE(ctx.isReady());
    EXPECT_FALSE(ctx.hasSessionKeys());
    EXPECT_NE(0, memcmp(ctx.getLocalKey(1), ctx.getLocalKey(2), SRTPCall::KEY_LENGTH));
    // The local keys are numbered from 1 to 2; other numbers give null.
    EXPECT_EQ(nullptr, ctx.getLocalKey(0));
    EXPECT_EQ(nullptr, ctx.getLocalKey(3));

    Packet p = makePacket(1, SSRC, 20);
    std::vector<unsigned char> before = p.buf;
    EXPECT_EQ(0, srtp_protect(&ctx, p.data(), &p.length));
    EXPECT_EQ(0, srtp_unprotect(&ctx, p.data(), &p.length));
    EXPECT_EQ(before, p.buf);

    EXPECT_EQ(0, srtp_derive_keys(&ctx)) << "no suite";
    EXPECT_FALSE(ctx.setSuite(3));
    ASSERT_TRUE(ctx.setSuite(SRTPCall::AES_CM_128_HMAC_SHA1_32));
    EXPECT_EQ(0, srtp_derive_keys(&ctx)) << "no remote key";
    std::vector<unsigned char> remote = key30(50);
    ctx.setRemoteKey(remote.data());
    ASSERT_EQ(1, srtp_derive_keys(&ctx));
    EXPECT_EQ(4u, ctx.getTagLength());
    // The same packet that was refused before derivation now passes, as the failed calls left it
    // unchanged and did not use up its number.
    EXPECT_EQ(1, srtp_protect(&ctx, p.data(), &p.length));
    EXPECT_EQ(0, srtp_derive_keys(nullptr));
}

TEST(SRTPCallContext, SuiteNames)
{
    EXPECT_STREQ("AES_CM_128_HMAC_SHA1_80", SRTPCall::suiteName(SRTPCall::AES_CM_128_HMAC_SHA1_80));
    EXPECT_STREQ("AES_CM_128_HMAC_SHA1_32", SRTPCall::suiteName(SRTPCall::AES_CM_128_HMAC_SHA1_32));
    // Unknown suites give an empty string and not null, so the result can go straight into a
    // std::string.
    EXPECT_STREQ("", SRTPCall::suiteName(0));
    EXPECT_STREQ("", SRTPCall::suiteName(7));
    EXPECT_EQ(10u, SRTPCall::tagLengthOf(1));
    EXPECT_EQ(4u, SRTPCall::tagLengthOf(2));
}

}  // namespace
