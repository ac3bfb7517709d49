/*
 * Implements the scrambler interface without reading or writing any buffer: the in-place forms
 * return false, the copying forms defined here return true and leave outLen as it was.
 */
#include "Crypto_VERDAv11.h"

Crypto_VERDAv11::Crypto_VERDAv11() = default;
Crypto_VERDAv11::~Crypto_VERDAv11() = default;

bool Crypto_VERDAv11::encrypt(unsigned char*, unsigned)
{
    return false;
}

bool Crypto_VERDAv11::encrypt(const unsigned char*, unsigned, unsigned char*, unsigned&)
{
    return true;
}

bool Crypto_VERDAv11::decrypt(unsigned char*, unsigned)
{
    return false;
}

bool Crypto_VERDAv11::decrypt(const unsigned char*, unsigned, unsigned char*, unsigned&)
{
    return true;
}
