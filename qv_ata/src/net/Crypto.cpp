/*
 * Makes the scrambler object for a selector and supplies copying encrypt and decrypt on top of the
 * in-place ones that a subclass implements.
 */
#include "Crypto.h"

#include "Crypto_VERDA.h"
#include "Crypto_VERDAv11.h"

#include <cstring>

Crypto* Crypto::getInstance(const CRYPTO_ALGO& algo)
{
    switch (algo) {
    case CRYPTO_VERDA:
        return new Crypto_VERDA();
    case CRYPTO_VERDA_V11:
        return new Crypto_VERDAv11();
    }
    return nullptr;
}

Crypto::~Crypto() = default;

bool Crypto::encrypt(const unsigned char* src, unsigned len, unsigned char* dst, unsigned& outLen)
{
    // memcpy needs valid pointers even for zero bytes, so an empty buffer skips it.
    if (len > 0)
        memcpy(dst, src, len);
    bool ok = encrypt(dst, len);
    outLen = ok ? len : 0;
    return ok;
}

bool Crypto::decrypt(unsigned char* src, unsigned len, unsigned char* dst, unsigned& outLen)
{
    if (len > 0)
        memcpy(dst, src, len);
    bool ok = decrypt(dst, len);
    outLen = ok ? len : 0;
    return ok;
}
