// Helpers shared by the SRTP tests: hex conversion, RTP packet building and
// keyed contexts.
#pragma once

#include "SRTPCall.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

inline std::vector<unsigned char> fromHex(const std::string& hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0f];
    }
    return s;
}

// An RTP packet in a buffer with room for the largest tag behind it.
struct Packet {
    std::vector<unsigned char> buf;
    unsigned length = 0;

    unsigned char* data() { return buf.data(); }
    std::vector<unsigned char> bytes() const { return {buf.begin(), buf.begin() + length}; }
};

// Version 2, payload type 0, the given CSRC count and, when extensionWords is
// not negative, a header extension of that many 32-bit words. The payload
// bytes are 0, 1, 2, ... so that they differ from their ciphertext.
inline Packet makePacket(uint16_t seq, uint32_t ssrc, unsigned payload, unsigned csrcCount = 0,
                         int extensionWords = -1)
{
    Packet p;
    std::vector<unsigned char>& b = p.buf;
    b.push_back(static_cast<unsigned char>(0x80 | (extensionWords >= 0 ? 0x10 : 0) | csrcCount));
    b.push_back(0x00);
    b.push_back(static_cast<unsigned char>(seq >> 8));
    b.push_back(static_cast<unsigned char>(seq));
    uint32_t ts = 160u * seq;
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<unsigned char>(ts >> s));
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<unsigned char>(ssrc >> s));
    for (unsigned i = 0; i < 4 * csrcCount; i++)
        b.push_back(static_cast<unsigned char>(0xc0 + i));
    if (extensionWords >= 0) {
        b.push_back(0xbe);
        b.push_back(0xde);
        b.push_back(static_cast<unsigned char>(extensionWords >> 8));
        b.push_back(static_cast<unsigned char>(extensionWords));
        for (int i = 0; i < 4 * extensionWords; i++)
            b.push_back(static_cast<unsigned char>(0xe0 + i));
    }
    for (unsigned i = 0; i < payload; i++)
        b.push_back(static_cast<unsigned char>(i));
    p.length = static_cast<unsigned>(b.size());
    b.resize(b.size() + SRTPCall::MAX_TAG_LENGTH, 0xee);
    return p;
}

// A context of the given suite whose send direction uses `local` and whose
// receive direction uses `remote`, with session keys derived.
inline std::unique_ptr<SRTPCall> makeContext(int suite, const std::vector<unsigned char>& local,
                                             const std::vector<unsigned char>& remote)
{
    std::unique_ptr<SRTPCall> ctx(new SRTPCall);
    ctx->setLocalKey(suite, local.data());
    ctx->setRemoteKey(remote.data());
    ctx->setSuite(suite);
    if (srtp_derive_keys(ctx.get()) != 1)
        return nullptr;
    return ctx;
}

inline std::vector<unsigned char> key30(unsigned char first)
{
    std::vector<unsigned char> k(SRTPCall::KEY_LENGTH);
    for (unsigned i = 0; i < k.size(); i++)
        k[i] = static_cast<unsigned char>(first + 7 * i);
    return k;
}

}  // namespace qvtest
