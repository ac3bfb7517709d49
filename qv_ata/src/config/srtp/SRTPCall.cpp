/*
 * Derives session keys from the master keys and uses them to protect and unprotect RTP packets in
 * place. srtp_derive_keys fills the cipher, HMAC and replay window of both directions and must
 * succeed before a packet is handled. Both packet operations then find the header length, estimate
 * the index, check it for replay and build the counter block from it. Sending encrypts before it
 * computes the tag; receiving verifies the tag before it decrypts. The windows are updated last,
 * so a refused packet leaves no mark in them.
 */
#include "SRTPCall.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

namespace {

const unsigned RTP_HEADER = 12;
const unsigned SESSION_AUTH_KEY = 20;

// Key derivation labels of RFC 3711 section 4.3.2.
const unsigned char LABEL_ENCRYPTION = 0x00;
const unsigned char LABEL_AUTH = 0x01;
const unsigned char LABEL_SALT = 0x02;

const char* const SUITE_NAMES[SRTPCall::SUITE_COUNT] = {
    "",
    "AES_CM_128_HMAC_SHA1_80",
    "AES_CM_128_HMAC_SHA1_32",
};
// Indexed by suite number like the names. The 0 of SUITE_NONE is what makes setSuite refuse it.
const unsigned SUITE_TAGS[SRTPCall::SUITE_COUNT] = {0, 10, 4};
static_assert(sizeof SUITE_NAMES / sizeof SUITE_NAMES[0] == SRTPCall::SUITE_COUNT,
              "a name for every suite");

uint32_t read32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void write32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Length of the RTP header (fixed part, CSRC list and header extension), or 0
// when the header does not fit in the packet.
unsigned headerLength(const unsigned char* p, unsigned length)
{
    if (length < RTP_HEADER)
        return 0;
    // The low four bits of the first byte count the 4-byte CSRC entries: a count of 2 gives a
    // header of 20 bytes.
    unsigned header = RTP_HEADER + 4 * (p[0] & 0x0f);
    if (p[0] & 0x10) {
        // The extension's own 4 bytes must lie inside the packet before its length field is read.
        if (header + 4 > length)
            return 0;
        // The length field counts 32-bit words after those 4 bytes, so a value of 1 adds 8 bytes
        // in all.
        header += 4 + 4 * ((unsigned(p[header + 2]) << 8) | p[header + 3]);
    }
    // A header that fills the packet exactly is accepted; the payload is then empty.
    return header <= length ? header : 0;
}

// Counter block of RFC 3711 section 4.1.1 before the salt is applied:
// SSRC at bytes 4-7, rollover counter at 8-11, sequence number at 12-13.
void buildIv(unsigned char iv[AesIcm::BLOCK], uint32_t ssrc, uint64_t index)
{
    // Bytes 14-15 stay 0: the cipher counts the blocks of the packet there. Index 65541 puts 1 in
    // bytes 8-11 and 0, 5 in bytes 12-13.
    memset(iv, 0, AesIcm::BLOCK);
    write32(iv + 4, ssrc);
    write32(iv + 8, static_cast<uint32_t>(index >> 16));
    iv[12] = static_cast<unsigned char>(index >> 8);
    iv[13] = static_cast<unsigned char>(index);
}

// The 48-bit index space ends at rollover counter 2^32 - 1.
bool indexUsable(uint64_t index)
{
    return (index >> 16) <= 0xffffffffu;
}

// HMAC over the authenticated portion followed by the rollover counter.
int computeTag(HmacSha1* auth, const unsigned char* data, unsigned length, uint64_t index,
               unsigned tagLength, unsigned char* tag)
{
    unsigned char roc[4];
    // The packet does not carry the rollover counter. Hashing it makes the tag fail when the
    // receiver has estimated a different one.
    write32(roc, static_cast<uint32_t>(index >> 16));
    return hmac_start(auth) && hmac_update(auth, data, length) &&
           hmac_compute(auth, roc, sizeof roc, tagLength, tag);
}

int deriveLabel(AesIcm* kdf, unsigned char label, unsigned char* out, unsigned length)
{
    unsigned char iv[AesIcm::BLOCK] = {};
    // The label sits just above the 48-bit index field, which is 0 at key derivation rate 0.
    // Different labels give each derived key its own key stream.
    iv[7] = label;
    return aes_icm_set_iv(kdf, iv) && aes_icm_output(kdf, out, length);
}

// Session cipher and authentication keys of one direction from its master key.
int deriveDirection(const unsigned char* master, AesIcm* cipher, HmacSha1* auth,
                    ReplayWindow* window)
{
    AesIcm kdf;  // its destructor wipes the key schedule
    unsigned char cipherKey[SRTPCall::KEY_LENGTH];
    unsigned char authKey[SESSION_AUTH_KEY];
    // The chain stops at the first failure, and the wiping below runs in either case. cipherKey is
    // laid out like a master key, key first and salt behind it, so the same init function takes
    // both.
    int ok = aes_icm_context_init(&kdf, master) &&
             deriveLabel(&kdf, LABEL_ENCRYPTION, cipherKey, AesIcm::KEY_LENGTH) &&
             deriveLabel(&kdf, LABEL_SALT, cipherKey + AesIcm::KEY_LENGTH, AesIcm::SALT_LENGTH) &&
             deriveLabel(&kdf, LABEL_AUTH, authKey, SESSION_AUTH_KEY) &&
             aes_icm_context_init(cipher, cipherKey) &&
             hmac_init(auth, authKey, SESSION_AUTH_KEY);
    OPENSSL_cleanse(cipherKey, sizeof cipherKey);
    OPENSSL_cleanse(authKey, sizeof authKey);
    // New keys start a new index space; marks left from the old one would refuse good packets.
    replay_window_reset(window);
    return ok;
}

}  // namespace

const char* SRTPCall::suiteName(int value)
{
    if (value <= SUITE_NONE || value >= SUITE_COUNT)
        return SUITE_NAMES[SUITE_NONE];
    return SUITE_NAMES[value];
}

unsigned SRTPCall::tagLengthOf(int value)
{
    if (value <= SUITE_NONE || value >= SUITE_COUNT)
        return 0;
    return SUITE_TAGS[value];
}

SRTPCall::~SRTPCall()
{
    OPENSSL_cleanse(localKey80, sizeof localKey80);
    OPENSSL_cleanse(localKey32, sizeof localKey32);
    OPENSSL_cleanse(remoteKey, sizeof remoteKey);
}

bool SRTPCall::setSuite(int value)
{
    if (tagLengthOf(value) == 0)
        return false;
    suite = value;
    return true;
}

bool SRTPCall::makeLocalKeys()
{
    // On failure the ready flag keeps its value, though the key buffers may already have been
    // written.
    if (RAND_bytes(localKey80, KEY_LENGTH) != 1 || RAND_bytes(localKey32, KEY_LENGTH) != 1)
        return false;
    ready = true;
    return true;
}

const unsigned char* SRTPCall::getLocalKey(int forSuite) const
{
    if (forSuite == AES_CM_128_HMAC_SHA1_80)
        return localKey80;
    if (forSuite == AES_CM_128_HMAC_SHA1_32)
        return localKey32;
    return nullptr;
}

bool SRTPCall::setLocalKey(int forSuite, const unsigned char* key30)
{
    // Reuses the suite selection of the const getter; the cast is valid because this object is not
    // const here.
    unsigned char* target = const_cast<unsigned char*>(getLocalKey(forSuite));
    if (target == nullptr || key30 == nullptr)
        return false;
    memcpy(target, key30, KEY_LENGTH);
    return true;
}

void SRTPCall::setRemoteKey(const unsigned char* key30)
{
    if (key30 == nullptr)
        return;
    memcpy(remoteKey, key30, KEY_LENGTH);
    remoteKeySet = true;
}

int srtp_derive_keys(SRTPCall* ctx)
{
    if (ctx == nullptr)
        return 0;
    const unsigned char* local = ctx->getLocalKey(ctx->suite);
    // Cleared before anything can fail, so that the packet operations refuse to run on
    // half-derived keys.
    ctx->derived = false;
    if (local == nullptr || !ctx->remoteKeySet)
        return 0;
    // Copied here, so a later setSuite does not change the tag length in use until keys are
    // derived again.
    ctx->tagLength = SRTPCall::tagLengthOf(ctx->suite);
    if (!deriveDirection(local, &ctx->send.cipher, &ctx->send.auth, &ctx->send.window) ||
        !deriveDirection(ctx->remoteKey, &ctx->receive.cipher, &ctx->receive.auth,
                         &ctx->receive.window))
        return 0;
    ctx->ready = true;
    ctx->derived = true;
    // 0 lets the next authentic packet choose the stream, whatever its SSRC.
    ctx->receiveSSRC = 0;
    return 1;
}

int srtp_protect(SRTPCall* ctx, void* packet, unsigned* length)
{
    if (ctx == nullptr || packet == nullptr || length == nullptr || !ctx->derived)
        return 0;
    unsigned char* p = static_cast<unsigned char*>(packet);
    const unsigned total = *length;
    const unsigned header = headerLength(p, total);
    if (header == 0)
        return 0;

    SRTPCall::Direction& dir = ctx->send;
    uint64_t index = 0;
    int64_t distance = 0;
    srtp_estimate_index(&dir.window, static_cast<uint16_t>((p[2] << 8) | p[3]), &index, &distance);
    // The sender checks its own window too: two payloads encrypted under one index would share a
    // key stream, and their XOR would reveal the XOR of the plaintexts.
    if (!replay_window_check(&dir.window, distance) || !indexUsable(index))
        return 0;

    unsigned char iv[AesIcm::BLOCK];
    buildIv(iv, read32(p + 8), index);
    // The cipher takes the length by pointer, so it gets a copy and *length stays unchanged on
    // failure.
    unsigned payload = total - header;
    if (!aes_icm_set_iv(&dir.cipher, iv) || !aes_icm_encrypt(&dir.cipher, p + header, &payload))
        return 0;
    // The tag covers the header and the encrypted payload. A 172-byte packet under the 80-bit
    // suite gets its tag at bytes 172-181 and leaves with length 182.
    if (!computeTag(&dir.auth, p, total, index, ctx->tagLength, p + total))
        return 0;
    // Recorded only once the packet is out, so a failure consumes no index.
    replay_window_add(&dir.window, distance);
    *length = total + ctx->tagLength;
    return 1;
}

int srtp_unprotect(SRTPCall* ctx, void* packet, unsigned* length)
{
    if (ctx == nullptr || packet == nullptr || length == nullptr || !ctx->derived)
        return 0;
    unsigned char* p = static_cast<unsigned char*>(packet);
    const unsigned total = *length;
    const unsigned tagLength = ctx->tagLength;
    // Keeps the subtraction below from wrapping around: with a 10-byte tag the shortest packet is
    // 22 bytes.
    if (total < RTP_HEADER + tagLength)
        return 0;
    const unsigned authenticated = total - tagLength;
    // Measured without the tag, so that a header extension cannot reach into it.
    const unsigned header = headerLength(p, authenticated);
    if (header == 0)
        return 0;

    // A packet of another stream is checked against a fresh window. The
    // switch to that stream is made only once the packet has proved
    // authentic: a forged packet must not reset the replay window.
    SRTPCall::Direction& dir = ctx->receive;
    const uint32_t ssrc = read32(p + 8);
    const bool newStream = ctx->receiveSSRC != 0 && ctx->receiveSSRC != ssrc;
    ReplayWindow fresh;
    const ReplayWindow* window = newStream ? &fresh : &dir.window;

    uint64_t index = 0;
    int64_t distance = 0;
    srtp_estimate_index(window, static_cast<uint16_t>((p[2] << 8) | p[3]), &index, &distance);
    if (!replay_window_check(window, distance) || !indexUsable(index))
        return 0;

    unsigned char iv[AesIcm::BLOCK];
    buildIv(iv, ssrc, index);
    if (!aes_icm_set_iv(&dir.cipher, iv))
        return 0;

    unsigned char tag[HmacSha1::DIGEST];
    if (!computeTag(&dir.auth, p, authenticated, index, tagLength, tag))
        return 0;
    // Compares in constant time, so the duration does not tell how many leading bytes matched.
    if (CRYPTO_memcmp(tag, p + authenticated, tagLength) != 0)
        return 0;

    unsigned payload = authenticated - header;
    // Counter mode XORs the same key stream both ways, so encrypting again decrypts.
    if (!aes_icm_encrypt(&dir.cipher, p + header, &payload))
        return 0;

    // The distance was measured against the fresh window, so that window must be in place before
    // the packet is recorded.
    if (newStream)
        dir.window = fresh;
    ctx->receiveSSRC = ssrc;
    replay_window_add(&dir.window, distance);
    *length = authenticated;
    return 1;
}
