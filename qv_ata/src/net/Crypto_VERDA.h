// The two-byte XOR scrambler (special feature 108). Bytes at even positions
// are XORed with the even key, bytes at odd positions with the odd key; in a
// buffer of odd length a last byte of value 0 is XORed with the even key
// instead (the provider's own rule). The transformation is its own inverse
// except for that last-byte case.
//
// The key bytes belong to the provider's network, not to this program: they
// are read when the object is made from the configuration key
// "sip_scramble_key" (four hexadecimal digits, even key first, e.g. "5aa5"),
// or from the factory defaults when the key is not set. Without a valid key
// both key bytes are 0 (nothing is changed) and an error is logged once.
#pragma once

#include "Crypto.h"

class Crypto_VERDA : public Crypto {
public:
    static char const* const KEY_NAME;

    Crypto_VERDA();
    Crypto_VERDA(unsigned char evenKey, unsigned char oddKey);
    ~Crypto_VERDA() override;

    bool encrypt(unsigned char* buf, unsigned len) override;
    bool decrypt(unsigned char* buf, unsigned len) override;
    using Crypto::decrypt;
    using Crypto::encrypt;

    void verda_hash(unsigned char* buf, unsigned len) const;

    unsigned char getEvenKey() const { return evenKey; }
    unsigned char getOddKey() const { return oddKey; }
    // Parses "EEOO" (four hexadecimal digits); false for anything else.
    static bool parseKey(char const* text, unsigned char& even, unsigned char& odd);

private:
    unsigned char evenKey;
    unsigned char oddKey;
};
