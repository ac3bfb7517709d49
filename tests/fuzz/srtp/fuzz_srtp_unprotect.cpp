// Feeds arbitrary bytes to srtp_unprotect. The first byte picks the mode:
// bit 0 the suite; bit 1 set protects the rest as an RTP packet first (so
// the header parsing, keystream and replay paths behind a valid tag are
// reached) and requires the packet back unchanged. The receive context lives
// across inputs so the replay window sees many packets.
#include "SRTPCall.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Contexts {
    SRTPCall sender[2];
    SRTPCall receiver[2];

    Contexts()
    {
        unsigned char a[SRTPCall::KEY_LENGTH];
        unsigned char b[SRTPCall::KEY_LENGTH];
        for (unsigned i = 0; i < SRTPCall::KEY_LENGTH; i++) {
            a[i] = static_cast<unsigned char>(i * 13 + 1);
            b[i] = static_cast<unsigned char>(i * 29 + 7);
        }
        for (int k = 0; k < 2; k++) {
            int suite = k + 1;
            sender[k].setLocalKey(suite, a);
            sender[k].setRemoteKey(b);
            sender[k].setSuite(suite);
            receiver[k].setLocalKey(suite, b);
            receiver[k].setRemoteKey(a);
            receiver[k].setSuite(suite);
            if (!srtp_derive_keys(&sender[k]) || !srtp_derive_keys(&receiver[k]))
                abort();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Contexts* contexts = new Contexts;
    if (size < 1 || size > 4096)
        return 0;
    const int k = data[0] & 1;
    const bool roundTrip = data[0] & 2;
    std::vector<unsigned char> packet(data + 1, data + size);
    unsigned length = static_cast<unsigned>(packet.size());
    packet.resize(packet.size() + SRTPCall::MAX_TAG_LENGTH);

    if (roundTrip) {
        std::vector<unsigned char> plain(packet.begin(), packet.begin() + length);
        if (!srtp_protect(&contexts->sender[k], packet.data(), &length))
            return 0;
        if (!srtp_unprotect(&contexts->receiver[k], packet.data(), &length))
            return 0;  // refused as a replay or as too old
        if (length != plain.size() || memcmp(packet.data(), plain.data(), length) != 0)
            abort();
        return 0;
    }
    unsigned before = length;
    if (!srtp_unprotect(&contexts->receiver[k], packet.data(), &length) && length != before)
        abort();
    return 0;
}
