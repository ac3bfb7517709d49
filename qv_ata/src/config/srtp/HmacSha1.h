// HMAC-SHA1 (RFC 2104) for the SRTP authentication tag, with keys of at most
// 20 bytes.
//
// The state keeps both pad blocks, so each message costs one SHA-1 pass over
// the inner pad and the message plus one over the outer pad and inner hash.
// Use: hmac_init once per key; per message hmac_start, any number of
// hmac_update, then hmac_compute with the last piece.
//
// Every function returns 1 on success and 0 on failure. A state has no lock:
// its owner serialises its use.
#pragma once

#include <openssl/evp.h>

class HmacSha1 {
public:
    static const unsigned BLOCK = 64;
    static const unsigned DIGEST = 20;

    HmacSha1() = default;
    // Wipes the pad blocks and frees the digest context.
    ~HmacSha1();
    HmacSha1(const HmacSha1&) = delete;
    HmacSha1& operator=(const HmacSha1&) = delete;

    bool isKeyed() const { return sha1 != nullptr && keyed; }

    // Only the functions below touch the state.
    unsigned char innerPad[BLOCK] = {};  // key XOR 0x36, padded with 0x36
    unsigned char outerPad[BLOCK] = {};  // key XOR 0x5c, padded with 0x5c
    EVP_MD_CTX* sha1 = nullptr;          // the running SHA-1 context
    bool keyed = false;
};

// Keys the state (fails for keys longer than 20 bytes) and starts a message.
int hmac_init(HmacSha1* state, const unsigned char* key, unsigned keyLength);

// Starts a new message.
int hmac_start(HmacSha1* state);

// Feeds length bytes of data to the message.
int hmac_update(HmacSha1* state, const unsigned char* data, unsigned length);

// Feeds the last length bytes of data, finishes the message and writes the
// first tagLength bytes (at most 20) of the HMAC to tag.
int hmac_compute(HmacSha1* state, const unsigned char* data, unsigned length,
                 unsigned tagLength, unsigned char* tag);
