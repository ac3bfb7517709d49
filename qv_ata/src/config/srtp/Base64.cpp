/*
 * Converts between bytes and Base64 text by regrouping 24 bits at a time, three bytes against four
 * characters. Both directions work group by group and return the count written, which the caller
 * needs because the output has no terminator.
 */
#include "Base64.h"

#include <cstring>

namespace base64 {

char encode(unsigned value)
{
    if (value < 26)
        return static_cast<char>('A' + value);
    if (value < 52)
        return static_cast<char>('a' + (value - 26));
    if (value < 62)
        return static_cast<char>('0' + (value - 52));
    if (value == 62)
        return '+';
    return '/';
}

unsigned decode(char c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned>(c - 'a') + 26;
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0') + 52;
    if (c == '+')
        return 62;
    // Covers "/" and also "=", whose value decode_base64 discards by looking at the character
    // itself.
    return 63;
}

}  // namespace base64

unsigned encode_base64(unsigned length, const unsigned char* in, char* out)
{
    if (in == nullptr)
        return 0;
    // Zero means NUL-terminated text, so binary input must come with its real length.
    if (length == 0)
        length = static_cast<unsigned>(strlen(reinterpret_cast<const char*>(in)));
    unsigned written = 0;
    for (unsigned i = 0; i < length; i += 3) {
        unsigned remaining = length - i;
        // Bytes missing from the last group count as zero bits: the single byte 0x4d gives 19 and
        // 16, written "TQ==".
        unsigned b0 = in[i];
        unsigned b1 = remaining > 1 ? in[i + 1] : 0;
        unsigned b2 = remaining > 2 ? in[i + 2] : 0;
        out[written++] = base64::encode(b0 >> 2);
        out[written++] = base64::encode(((b0 & 0x03) << 4) | (b1 >> 4));
        out[written++] = remaining > 1 ? base64::encode(((b1 & 0x0f) << 2) | (b2 >> 6)) : '=';
        out[written++] = remaining > 2 ? base64::encode(b2 & 0x3f) : '=';
    }
    return written;
}

unsigned decode_base64(unsigned length, const char* in, char* out)
{
    if (in == nullptr || in[0] == '\0' || length == 0)
        return 0;
    unsigned written = 0;
    // Reads length characters without stopping at a NUL, so all of them must be readable.
    for (unsigned i = 0; i < length; i += 4) {
        char c[4];
        // The filler is not "=", so a cut group still yields three bytes: "TQ" with length 2 gives
        // 0x4d, 0, 0.
        for (unsigned k = 0; k < 4; k++)
            c[k] = i + k < length ? in[i + k] : 'A';
        unsigned v1 = base64::decode(c[0]);
        unsigned v2 = base64::decode(c[1]);
        unsigned v3 = base64::decode(c[2]);
        unsigned v4 = base64::decode(c[3]);
        out[written++] = static_cast<char>(((v1 << 2) | (v2 >> 4)) & 0xff);
        if (c[2] != '=')
            out[written++] = static_cast<char>((((v2 & 0x0f) << 4) | (v3 >> 2)) & 0xff);
        if (c[3] != '=')
            out[written++] = static_cast<char>((((v3 & 0x03) << 6) | v4) & 0xff);
    }
    return written;
}
