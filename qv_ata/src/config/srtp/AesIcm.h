// AES-128 in integer counter mode (RFC 3711 section 4.1.1): the keystream
// generator of SRTP and of its session key derivation.
//
// A state holds the AES-128 key schedule, the 16-byte counter block, the
// offset block (the 14-byte salt followed by two zero bytes) and one buffered
// keystream block with the number of its bytes not yet used. Keystream left
// over from a partial block stays buffered for the next call, so a buffer may
// be processed in pieces. Encryption and decryption are the same operation.
//
// Every function returns 1 on success and 0 on failure. A state has no lock:
// its owner serialises its use. Packet operations do not allocate memory; the
// OpenSSL cipher context is made once, by the first aes_icm_context_init.
#pragma once

#include <openssl/evp.h>

class AesIcm {
public:
    static const unsigned BLOCK = 16;
    static const unsigned KEY_LENGTH = 16;
    static const unsigned SALT_LENGTH = 14;

    AesIcm() = default;
    // Wipes the key schedule, counter and keystream.
    ~AesIcm();
    AesIcm(const AesIcm&) = delete;
    AesIcm& operator=(const AesIcm&) = delete;

    bool isKeyed() const { return cipher != nullptr && keyed; }
    const unsigned char* getCounter() const { return counter; }

    // Only the functions below touch the state.
    unsigned char counter[BLOCK] = {};
    unsigned char offset[BLOCK] = {};
    unsigned char keystream[BLOCK] = {};
    unsigned available = 0;  // unused bytes at the end of keystream
    EVP_CIPHER_CTX* cipher = nullptr;
    bool keyed = false;
};

// Keys the state with key30: bytes 0-15 the AES-128 key, bytes 16-29 the
// salt. Counter and offset become the salt followed by two zero bytes; the
// keystream buffer is emptied.
int aes_icm_context_init(AesIcm* state, const unsigned char* key30);

// Counter block = offset XOR iv16; empties the keystream buffer.
int aes_icm_set_iv(AesIcm* state, const unsigned char* iv16);

// XORs *length bytes of buffer with keystream. Fails, touching nothing, when
// *length plus the block counter (the counter's last two bytes) exceeds 65535
// or the state is not keyed.
int aes_icm_encrypt(AesIcm* state, unsigned char* buffer, unsigned* length);

// Writes length bytes of raw keystream (zero-fills and encrypts the buffer).
int aes_icm_output(AesIcm* state, unsigned char* buffer, unsigned length);

// Fills the keystream buffer with AES(counter) and increments the counter's
// last 32-bit word (big-endian).
int aes_icm_advance(AesIcm* state);
