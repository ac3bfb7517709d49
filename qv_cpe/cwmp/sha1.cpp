#include "sha1.h"

#include <cstdarg>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <string>

namespace cwmp {

void cwmp_sha1(uint8_t out[20], const void* data, size_t len)
{
    SHA1(static_cast<const unsigned char*>(data), len, out);
}

int cwmp_hmac_sha1_pieces(uint8_t out[20], const char* key, int count, const cwmp_hmac_piece* pieces)
{
    if (count < 0 || count > CWMP_HMAC_MAX_PIECES)
        return -1;
    // The covered data is small (a STUN message or a request line): it is
    // put together and signed in one call. OpenSSL replaces a key longer
    // than the block by its digest itself.
    std::string data;
    for (int i = 0; i < count; ++i)
        if (pieces[i].data && pieces[i].length > 0)
            data.append(static_cast<const char*>(pieces[i].data), static_cast<size_t>(pieces[i].length));
    static const unsigned char empty = 0;
    size_t key_len = key ? strlen(key) : 0;
    unsigned int len = 0;
    const unsigned char* rc =
        HMAC(EVP_sha1(), key_len ? static_cast<const void*>(key) : &empty, static_cast<int>(key_len),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    OPENSSL_cleanse(&data[0], data.size());
    return rc && len == 20 ? 0 : -1;
}

int _cwmp_hmac_sha1(uint8_t out[20], const char* key, int count, ...)
{
    if (count < 0 || count > CWMP_HMAC_MAX_PIECES)
        return -1;
    cwmp_hmac_piece pieces[CWMP_HMAC_MAX_PIECES];
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; ++i) {
        const cwmp_hmac_piece* piece = va_arg(ap, const cwmp_hmac_piece*);
        pieces[i] = piece ? *piece : cwmp_hmac_piece{nullptr, 0};
    }
    va_end(ap);
    return cwmp_hmac_sha1_pieces(out, key, count, pieces);
}

bool cwmp_equal_secret(const void* a, const void* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

} // namespace cwmp
