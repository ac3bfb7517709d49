/*
 * Produces a keystream by encrypting a running counter block with AES and XORs it into the
 * caller's buffer. aes_icm_context_init must come first; aes_icm_set_iv then places the counter
 * for a packet, and aes_icm_encrypt or aes_icm_output draws keystream, calling aes_icm_advance
 * whenever a new block is needed. The calls share the counter and the count of unused keystream
 * bytes, so their order decides which keystream a byte gets.
 */
#include "AesIcm.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

namespace {

// Fetched once; the cipher object lives as long as the process.
const EVP_CIPHER* aes128Ecb()
{
    // A failed fetch is remembered as well: the null stays, and each later aes_icm_context_init
    // returns 0.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    return cipher;
}

void xorBlock(unsigned char* buffer, const unsigned char* keystream)
{
    // Copying through integers avoids any alignment demand on buffer, and byte order does not
    // matter to XOR.
    uint64_t a, b, k0, k1;
    memcpy(&a, buffer, 8);
    memcpy(&b, buffer + 8, 8);
    memcpy(&k0, keystream, 8);
    memcpy(&k1, keystream + 8, 8);
    a ^= k0;
    b ^= k1;
    memcpy(buffer, &a, 8);
    memcpy(buffer + 8, &b, 8);
}

}  // namespace

AesIcm::~AesIcm()
{
    OPENSSL_cleanse(counter, sizeof counter);
    OPENSSL_cleanse(offset, sizeof offset);
    OPENSSL_cleanse(keystream, sizeof keystream);
    EVP_CIPHER_CTX_free(cipher);  // wipes the key schedule
}

int aes_icm_context_init(AesIcm* state, const unsigned char* key30)
{
    if (state == nullptr || key30 == nullptr || aes128Ecb() == nullptr)
        return 0;
    // Cleared first so that a failure further down leaves the state refusing to encrypt.
    state->keyed = false;
    if (state->cipher == nullptr) {
        state->cipher = EVP_CIPHER_CTX_new();
        if (state->cipher == nullptr)
            return 0;
    }
    if (EVP_EncryptInit_ex2(state->cipher, aes128Ecb(), key30, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(state->cipher, 0) != 1)
        return 0;
    memcpy(state->offset, key30 + AesIcm::KEY_LENGTH, AesIcm::SALT_LENGTH);
    // The zero bytes leave the block counter to the IV: if iv16 ends in two zero bytes, counting
    // starts at 0.
    state->offset[14] = 0;
    state->offset[15] = 0;
    memcpy(state->counter, state->offset, AesIcm::BLOCK);
    OPENSSL_cleanse(state->keystream, sizeof state->keystream);
    state->available = 0;
    state->keyed = true;
    return 1;
}

int aes_icm_set_iv(AesIcm* state, const unsigned char* iv16)
{
    if (state == nullptr || iv16 == nullptr)
        return 0;
    for (unsigned i = 0; i < AesIcm::BLOCK; i++)
        state->counter[i] = state->offset[i] ^ iv16[i];
    // Leftover keystream belongs to the previous counter position and must not reach the new
    // packet.
    state->available = 0;
    return 1;
}

int aes_icm_advance(AesIcm* state)
{
    if (state == nullptr || !state->isKeyed())
        return 0;
    int outLength = 0;
    if (EVP_EncryptUpdate(state->cipher, state->keystream, &outLength, state->counter,
                          AesIcm::BLOCK) != 1 ||
        outLength != static_cast<int>(AesIcm::BLOCK))
        return 0;
    state->available = AesIcm::BLOCK;
    uint32_t word = (uint32_t(state->counter[12]) << 24) | (uint32_t(state->counter[13]) << 16) |
                    (uint32_t(state->counter[14]) << 8) | uint32_t(state->counter[15]);
    // The counter now names the next block. A carry passes beyond the low two bytes (00 00 ff ff
    // becomes 00 01 00 00) but not out of this word.
    word++;
    state->counter[12] = static_cast<unsigned char>(word >> 24);
    state->counter[13] = static_cast<unsigned char>(word >> 16);
    state->counter[14] = static_cast<unsigned char>(word >> 8);
    state->counter[15] = static_cast<unsigned char>(word);
    return 1;
}

int aes_icm_encrypt(AesIcm* state, unsigned char* buffer, unsigned* length)
{
    if (state == nullptr || length == nullptr || !state->isKeyed())
        return 0;
    unsigned n = *length;
    if (n == 0)
        return 1;
    if (buffer == nullptr)
        return 0;
    unsigned blockCounter = (unsigned(state->counter[14]) << 8) | state->counter[15];
    // Counts each byte as if it used a whole block, so the 16-bit block counter cannot wrap within
    // a call. With the counter at 10, at most 65525 bytes are accepted.
    if (static_cast<unsigned long>(n) + blockCounter > 0xffff)
        return 0;

    // Bytes still buffered from an earlier call.
    while (n > 0 && state->available > 0) {
        *buffer++ ^= state->keystream[AesIcm::BLOCK - state->available];
        state->available--;
        n--;
    }
    while (n >= AesIcm::BLOCK) {
        if (!aes_icm_advance(state))
            return 0;
        xorBlock(buffer, state->keystream);
        state->available = 0;
        buffer += AesIcm::BLOCK;
        n -= AesIcm::BLOCK;
    }
    if (n > 0) {
        if (!aes_icm_advance(state))
            return 0;
        for (unsigned i = 0; i < n; i++)
            buffer[i] ^= state->keystream[i];
        // For 20 bytes on an empty buffer, the second block lends 4 bytes and 12 remain, so the
        // next call resumes at keystream[4].
        state->available = AesIcm::BLOCK - n;
    }
    return 1;
}

int aes_icm_output(AesIcm* state, unsigned char* buffer, unsigned length)
{
    if (buffer == nullptr && length > 0)
        return 0;
    // Zero XOR keystream is the keystream itself.
    if (length > 0)
        memset(buffer, 0, length);
    return aes_icm_encrypt(state, buffer, &length);
}
