// HTTP Digest arithmetic (RFC 2617) for SIP: the credentials hash HA1 (also
// in its MD5-sess form), H(entity-body) for qop "auth-int", and the request
// digest. MD5 is the RFC 1321 routine libosip2 carries.
//
// Digests are exchanged as texts of 32 lower-case hexadecimal characters and
// a NUL, in buffers of 33 characters the caller provides.
//
// The user and password are borrowed, not copied: the object lives on the
// caller's stack for one computation. No state is changed by the
// computations; any thread.
//
//   MD5Auth auth(user, password);
//   char ha1[33], hEntity[33], response[33];
//   auth.digestCalcHA1("MD5", realm, nonce, cnonce, ha1);
//   auth.digestCalcHEntity(body, bodyLength, hEntity);
//   auth.digestCalcResponse(ha1, nonce, "00000001", cnonce, "auth", "INVITE", uri, hEntity,
//                           response);
#pragma once

class MD5Auth {
public:
    static const int HASH_HEX_LEN = 32;

    MD5Auth(const char* user, const char* password);
    ~MD5Auth();

    // H(user ":" realm ":" password); for the algorithm "MD5-sess" (without
    // case, with or without one pair of double quotes) H(those 16 raw bytes
    // ":" nonce ":" cnonce). Any other algorithm, none included, is plain MD5.
    void digestCalcHA1(const char* algorithm, const char* realm, const char* nonce,
                       const char* cnonce, char* sessionKey) const;
    // H over exactly `length` bytes of body (a missing body is zero bytes).
    void digestCalcHEntity(const unsigned char* body, unsigned int length, char* hEntity) const;
    // HA2 = H(method ":" uri), with ":" hEntity when qop is "auth-int";
    // with a qop (an empty text counts): H(ha1 ":" nonce ":" nc ":" cnonce
    // ":" qop ":" HA2), without: H(ha1 ":" nonce ":" HA2).
    void digestCalcResponse(char* ha1, const char* nonce, const char* nonceCount,
                            const char* cnonce, const char* qop, const char* method,
                            const char* digestUri, char* hEntity, char* response) const;
    // 16 digest bytes to 32 lower-case hexadecimal characters and a NUL.
    static void cvtHex(char* digest, char* text);

    // A new client nonce: "%08u" of a random number below 16777215 (at least
    // 9 characters of room).
    static void newCnonce(char* text);

private:
    const char* user;
    const char* password;
};
