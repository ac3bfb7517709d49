/*
 * Computes HMAC-SHA1 over a message that may arrive in pieces. hmac_init derives the two pads from
 * the key and starts the first message; hmac_update adds data, and hmac_compute adds the last
 * piece and writes the tag. One digest context serves both the inner and the outer hash, so
 * hmac_start must be called before each further message.
 */
#include "HmacSha1.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// Fetched once; the digest object lives as long as the process.
const EVP_MD* sha1Digest()
{
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

}  // namespace

HmacSha1::~HmacSha1()
{
    OPENSSL_cleanse(innerPad, sizeof innerPad);
    OPENSSL_cleanse(outerPad, sizeof outerPad);
    EVP_MD_CTX_free(sha1);
}

int hmac_init(HmacSha1* state, const unsigned char* key, unsigned keyLength)
{
    // Keys are limited to the digest length, so the HMAC step of hashing an overlong key first is
    // not needed.
    if (state == nullptr || keyLength > HmacSha1::DIGEST || (key == nullptr && keyLength > 0) ||
        sha1Digest() == nullptr)
        return 0;
    state->keyed = false;
    if (state->sha1 == nullptr) {
        state->sha1 = EVP_MD_CTX_new();
        if (state->sha1 == nullptr)
            return 0;
    }
    for (unsigned i = 0; i < HmacSha1::BLOCK; i++) {
        // Short keys are extended with zeros, so bytes past the key become plain 0x36 and 0x5c.
        unsigned char k = i < keyLength ? key[i] : 0;
        state->innerPad[i] = k ^ 0x36;
        state->outerPad[i] = k ^ 0x5c;
    }
    // Must be set before hmac_start, which refuses an unkeyed state.
    state->keyed = true;
    return hmac_start(state);
}

int hmac_start(HmacSha1* state)
{
    if (state == nullptr || !state->isKeyed())
        return 0;
    // Drops any unfinished message and begins again from the stored pad, without needing the key.
    if (EVP_DigestInit_ex2(state->sha1, sha1Digest(), nullptr) != 1 ||
        EVP_DigestUpdate(state->sha1, state->innerPad, HmacSha1::BLOCK) != 1)
        return 0;
    return 1;
}

int hmac_update(HmacSha1* state, const unsigned char* data, unsigned length)
{
    if (state == nullptr || !state->isKeyed() || (data == nullptr && length > 0))
        return 0;
    if (length > 0 && EVP_DigestUpdate(state->sha1, data, length) != 1)
        return 0;
    return 1;
}

int hmac_compute(HmacSha1* state, const unsigned char* data, unsigned length,
                 unsigned tagLength, unsigned char* tag)
{
    if (tagLength > HmacSha1::DIGEST || (tag == nullptr && tagLength > 0))
        return 0;
    if (!hmac_update(state, data, length))
        return 0;
    unsigned char inner[HmacSha1::DIGEST];
    unsigned char outer[HmacSha1::DIGEST];
    unsigned innerLength = 0;
    unsigned outerLength = 0;
    // The inner digest has to be taken out before the context is restarted for the outer hash. The
    // chain stops at the first failure, and the cleanup below still runs.
    int ok = EVP_DigestFinal_ex(state->sha1, inner, &innerLength) == 1 &&
             EVP_DigestInit_ex2(state->sha1, sha1Digest(), nullptr) == 1 &&
             EVP_DigestUpdate(state->sha1, state->outerPad, HmacSha1::BLOCK) == 1 &&
             EVP_DigestUpdate(state->sha1, inner, innerLength) == 1 &&
             EVP_DigestFinal_ex(state->sha1, outer, &outerLength) == 1 &&
             outerLength == HmacSha1::DIGEST;
    // A shorter tag is the leading part of the digest; on failure tag is not written.
    if (ok && tagLength > 0)
        memcpy(tag, outer, tagLength);
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(outer, sizeof outer);
    return ok ? 1 : 0;
}
