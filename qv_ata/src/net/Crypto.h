// Packet scrambler for the one provider profile (special feature 108) whose
// network exchanges SIP datagrams and RTP packets scrambled with a two-byte
// XOR. Callers create a scrambler with getInstance(CRYPTO_VERDA), use it and
// delete it through the virtual destructor:
//
//   Crypto* c = Crypto::getInstance(Crypto::CRYPTO_VERDA);
//   if (c) { c->encrypt(buf, len); delete c; }
//
// A scrambler holds no state between calls. Thread safety: one object per
// thread (the SIP stack makes one per datagram).
#pragma once

class Crypto {
public:
    enum CRYPTO_ALGO : int {
        CRYPTO_VERDA = 0,
        CRYPTO_VERDA_V11 = 1,
    };

    // A new Crypto_VERDA or Crypto_VERDAv11; null for any other selector.
    // The caller owns the object.
    static Crypto* getInstance(const CRYPTO_ALGO& algo);

    virtual ~Crypto();
    // In place; true when the buffer was transformed.
    virtual bool encrypt(unsigned char* buf, unsigned len) = 0;
    // Copies src to dst (at least len bytes) and transforms dst in place;
    // outLen is len on success, else 0. Returns the in-place result.
    virtual bool encrypt(const unsigned char* src, unsigned len, unsigned char* dst, unsigned& outLen);
    virtual bool decrypt(unsigned char* buf, unsigned len) = 0;
    virtual bool decrypt(unsigned char* src, unsigned len, unsigned char* dst, unsigned& outLen);

protected:
    Crypto() = default;
    Crypto(const Crypto&) = delete;
    Crypto& operator=(const Crypto&) = delete;
};
