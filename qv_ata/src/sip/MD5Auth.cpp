/*
 * Computes SIP digest answers by streaming colon-separated fields through a small MD5 wrapper and
 * writing the 16-byte results as hex. The caller runs digestCalcHA1 first and, for auth-int,
 * digestCalcHEntity, because digestCalcResponse takes their hex texts as input. Nothing is kept
 * between calls except the borrowed user and password pointers, which must outlive the object.
 */
#include "MD5Auth.h"

#include "OsipInclude.h"
#include "SIPMessage.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Each add returns the object, so fields chain in the order they are hashed. final ends the
// context, so every digest starts with a new object.
class Md5 {
public:
    Md5() { osip_MD5Init(&ctx); }
    Md5& add(const void* data, unsigned int length)
    {
        if (length > 0)
            osip_MD5Update(&ctx, static_cast<unsigned char*>(const_cast<void*>(data)), length);
        return *this;
    }
    // A text without its NUL; none adds nothing.
    Md5& add(const char* text) { return text != nullptr ? add(text, strlen(text)) : *this; }
    Md5& colon() { return add(":", 1); }
    void final(unsigned char digest[16]) { osip_MD5Final(digest, &ctx); }

private:
    osip_MD5_CTX ctx;
};

bool isMd5Sess(const char* algorithm)
{
    if (algorithm == nullptr)
        return false;
    size_t n = strlen(algorithm);
    // The length test keeps a lone quote from counting as both ends. A quoted MD5-sess has n = 10,
    // so the 8 characters from index 1 are compared.
    if (n >= 2 && algorithm[0] == '"' && algorithm[n - 1] == '"')
        return n - 2 == 8 && strncasecmp(algorithm + 1, "MD5-sess", 8) == 0;
    return strcasecmp(algorithm, "MD5-sess") == 0;
}

} // namespace

MD5Auth::MD5Auth(const char* u, const char* p) : user(u), password(p) {}

MD5Auth::~MD5Auth() {}

void MD5Auth::digestCalcHA1(const char* algorithm, const char* realm, const char* nonce,
                            const char* cnonce, char* sessionKey) const
{
    unsigned char digest[16];
    Md5().add(user).colon().add(realm).colon().add(password).final(digest);
    if (isMd5Sess(algorithm)) {
        // The session key is made from the raw bytes of the first digest,
        // not from its hexadecimal form.
        unsigned char first[16];
        memcpy(first, digest, sizeof(first));
        Md5().add(first, sizeof(first)).colon().add(nonce).colon().add(cnonce).final(digest);
    }
    cvtHex(reinterpret_cast<char*>(digest), sessionKey);
}

void MD5Auth::digestCalcHEntity(const unsigned char* body, unsigned int length,
                                char* hEntity) const
{
    unsigned char digest[16];
    Md5().add(body, body != nullptr ? length : 0).final(digest);
    cvtHex(reinterpret_cast<char*>(digest), hEntity);
}

void MD5Auth::digestCalcResponse(char* ha1, const char* nonce, const char* nonceCount,
                                 const char* cnonce, const char* qop, const char* method,
                                 const char* digestUri, char* hEntity, char* response) const
{
    unsigned char digest[16];
    Md5 ha2;
    ha2.add(method).colon().add(digestUri);
    // hEntity is read only for this exact, case-sensitive text, so it may be null for other qop
    // values.
    if (qop != nullptr && strcmp(qop, "auth-int") == 0)
        ha2.colon().add(hEntity);
    ha2.final(digest);
    char ha2Hex[HASH_HEX_LEN + 1];
    cvtHex(reinterpret_cast<char*>(digest), ha2Hex);

    Md5 resp;
    resp.add(ha1).colon().add(nonce).colon();
    if (qop != nullptr)
        resp.add(nonceCount).colon().add(cnonce).colon().add(qop).colon();
    resp.add(ha2Hex, HASH_HEX_LEN).final(digest);
    cvtHex(reinterpret_cast<char*>(digest), response);
}

void MD5Auth::cvtHex(char* digest, char* text)
{
    static const char c_hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // Plain char may be signed, and a negative value shifted right would index before the
        // table. As unsigned, 0xa7 gives indexes 10 and 7, written as a7.
        unsigned char b = static_cast<unsigned char>(digest[i]);
        text[2 * i] = c_hex[b >> 4];
        text[2 * i + 1] = c_hex[b & 0x0f];
    }
    text[HASH_HEX_LEN] = '\0';
}

void MD5Auth::newCnonce(char* text)
{
    // The remainder is at most 16777214, which has eight digits, so text and NUL fill exactly 9
    // bytes; 42 becomes 00000042.
    snprintf(text, 9, "%08u", SIPMessage::randomNumber() % 16777215u);
}
