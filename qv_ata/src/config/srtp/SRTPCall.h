// SRTP crypto context of one call leg (RFC 3711) and its packet operations,
// for the two crypto suites of RFC 4568 that session descriptions offer:
// AES_CM_128_HMAC_SHA1_80 (10-byte tag) and AES_CM_128_HMAC_SHA1_32 (4-byte
// tag). The key derivation rate is 0 and there is no MKI.
//
// Life of a context (the RTP object owns it):
//   SRTPCall* c = new SRTPCall;       // zeroed
//   c->makeLocalKeys();               // both local master keys, ready flag
//   ... offer/answer picks the suite and learns the peer's key ...
//   c->setSuite(SRTPCall::AES_CM_128_HMAC_SHA1_80);
//   c->setRemoteKey(peerKey30);
//   srtp_derive_keys(c);              // before the first packet
//   SRTP::getInstance()->srtpProtect(c, packet, &length);
//
// A master key is 30 bytes: the 16-byte AES-128 master key followed by the
// 14-byte master salt. The send direction uses the local key of the chosen
// suite, the receive direction the peer's key.
//
// Thread safety: a context has no lock. srtp_derive_keys runs before the
// context is shared; afterwards every protect and unprotect goes through the
// SRTP singleton, whose mutex serialises them.
#pragma once

#include "AesIcm.h"
#include "HmacSha1.h"
#include "ReplayWindow.h"

#include <cstdint>

class SRTPCall {
public:
    enum Suite {
        SUITE_NONE = 0,
        AES_CM_128_HMAC_SHA1_80 = 1,
        AES_CM_128_HMAC_SHA1_32 = 2,
        SUITE_COUNT
    };
    static const unsigned KEY_LENGTH = 30;      // master key and salt
    static const unsigned MAX_TAG_LENGTH = 10;  // room srtp_protect needs behind a packet

    // The suite's name as session descriptions write it; "" for SUITE_NONE
    // and unknown values.
    static const char* suiteName(int suite);
    // Tag length of a suite, 0 for unknown values.
    static unsigned tagLengthOf(int suite);

    SRTPCall() = default;
    // Wipes every key.
    ~SRTPCall();
    SRTPCall(const SRTPCall&) = delete;
    SRTPCall& operator=(const SRTPCall&) = delete;

    // Set when the local master keys are filled in and again when the
    // session keys have been derived.
    bool isReady() const { return ready; }
    void setReady(bool value) { ready = value; }
    // True once srtp_derive_keys has succeeded; the packet operations refuse
    // to run before.
    bool hasSessionKeys() const { return derived; }

    int getSuite() const { return suite; }
    // False (and no change) for a value that is not a suite.
    bool setSuite(int value);
    unsigned getTagLength() const { return tagLength; }

    // Fills both local master keys from the cryptographically secure random
    // source and sets the ready flag. False when the source fails.
    bool makeLocalKeys();
    // The local master key of suite 1 or 2; null for any other value.
    const unsigned char* getLocalKey(int forSuite) const;
    // Copies 30 bytes into the local master key of suite 1 or 2.
    bool setLocalKey(int forSuite, const unsigned char* key30);
    // Copies the peer's 30-byte master key.
    void setRemoteKey(const unsigned char* key30);
    bool hasRemoteKey() const { return remoteKeySet; }
    const unsigned char* getRemoteKey() const { return remoteKey; }

    // SSRC of the stream being received, 0 while none has been seen.
    uint32_t getReceiveSSRC() const { return receiveSSRC; }
    const ReplayWindow& getSendWindow() const { return send.window; }
    const ReplayWindow& getReceiveWindow() const { return receive.window; }

private:
    struct Direction {
        AesIcm cipher;
        HmacSha1 auth;
        ReplayWindow window;
    };

    friend int srtp_protect(SRTPCall*, void*, unsigned*);
    friend int srtp_unprotect(SRTPCall*, void*, unsigned*);
    friend int srtp_derive_keys(SRTPCall*);

    bool ready = false;
    bool derived = false;
    bool remoteKeySet = false;
    int suite = SUITE_NONE;
    unsigned tagLength = 0;
    unsigned char localKey80[KEY_LENGTH] = {};
    unsigned char localKey32[KEY_LENGTH] = {};
    unsigned char remoteKey[KEY_LENGTH] = {};
    Direction send;
    Direction receive;
    uint32_t receiveSSRC = 0;
};

// Turns the RTP packet of *length bytes in place into an SRTP packet: the
// payload is encrypted and the tag written behind it; *length grows by the
// tag length. The buffer must have room for MAX_TAG_LENGTH more bytes.
// Returns 1 on success; 0 (packet shorter than its RTP header, sequence
// number already sent, no session keys) leaves *length unchanged.
int srtp_protect(SRTPCall* ctx, void* packet, unsigned* length);

// Verifies and decrypts the SRTP packet of *length bytes in place; *length
// shrinks by the tag length. Returns 1 on success; 0 (short packet, replay,
// packet too old, tag mismatch, no session keys) leaves *length, the payload
// and the receive state unchanged.
int srtp_unprotect(SRTPCall* ctx, void* packet, unsigned* length);

// Derives the session keys of both directions from the master keys (RFC 3711
// section 4.3, key derivation rate 0) and resets both replay windows. Needs
// the suite and the peer's key. Returns 1 on success.
int srtp_derive_keys(SRTPCall* ctx);
