/*
 * Scrambles buffers in place with two key bytes read when the object is made. verda_hash does the
 * work for encrypt, and decrypt calls encrypt because a second XOR with the same byte restores the
 * first value.
 */
#include "Crypto_VERDA.h"

#include "dbgstream.h"
#include "nvram.h"

#include <atomic>
#include <cctype>

char const* const Crypto_VERDA::KEY_NAME = "sip_scramble_key";

namespace {

std::atomic<bool> g_missingKeyLogged{false};

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

bool Crypto_VERDA::parseKey(char const* text, unsigned char& even, unsigned char& odd)
{
    if (text == nullptr)
        return false;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        if (text[i] == '\0' || (v[i] = hexValue(text[i])) < 0)
            return false;
    }
    if (text[4] != '\0')
        return false;
    // "5aa5" gives v = 5, 10, 10, 5, so even is 0x5a and odd is 0xa5.
    even = static_cast<unsigned char>(v[0] << 4 | v[1]);
    odd = static_cast<unsigned char>(v[2] << 4 | v[3]);
    return true;
}

Crypto_VERDA::Crypto_VERDA() : evenKey(0), oddKey(0)
{
    if (!parseKey(nvram_get(KEY_NAME), evenKey, oddKey) &&
        !parseKey(nvram_l2get(KEY_NAME), evenKey, oddKey)) {
        evenKey = 0;
        oddKey = 0;
        // exchange returns the old value, so only the first failing object in the process logs.
        if (!g_missingKeyLogged.exchange(true))
            QV_LOG(ERROR, "Crypto_VERDA: no valid scrambling key in " << KEY_NAME
                                                                       << ", packets go out unscrambled");
    }
}

Crypto_VERDA::Crypto_VERDA(unsigned char even, unsigned char odd) : evenKey(even), oddKey(odd) {}

Crypto_VERDA::~Crypto_VERDA() = default;

void Crypto_VERDA::verda_hash(unsigned char* buf, unsigned len) const
{
    if (buf == nullptr || len == 0)
        return;
    unsigned char last = (len % 2 == 1) ? buf[len - 1] : 0;
    for (unsigned i = 0; i < len; ++i)
        buf[i] ^= (i % 2 == 0) ? evenKey : oddKey;
    // The loop gave this byte, at an even position, the even key; if it was nonzero it is redone
    // from its saved value. With keys 5a and a5, 41 42 43 becomes 1b e7 e6.
    if (last != 0)
        buf[len - 1] = static_cast<unsigned char>(last ^ oddKey);
}

bool Crypto_VERDA::encrypt(unsigned char* buf, unsigned len)
{
    verda_hash(buf, len);
    return true;
}

bool Crypto_VERDA::decrypt(unsigned char* buf, unsigned len)
{
    return encrypt(buf, len);
}
