// The second scrambler variant of the provider profile: every operation is
// empty. The in-place operations report false and change nothing; encrypt
// into a copy and decrypt from a constant source report true without
// touching the destination or the output length.
#pragma once

#include "Crypto.h"

class Crypto_VERDAv11 : public Crypto {
public:
    Crypto_VERDAv11();
    ~Crypto_VERDAv11() override;

    bool encrypt(unsigned char* buf, unsigned len) override;
    bool encrypt(const unsigned char* src, unsigned len, unsigned char* dst, unsigned& outLen) override;
    bool decrypt(unsigned char* buf, unsigned len) override;
    using Crypto::decrypt;
    virtual bool decrypt(const unsigned char* src, unsigned len, unsigned char* dst, unsigned& outLen);
};
