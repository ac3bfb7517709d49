// Fuzz target: the STUN client's Binding Response parser. The transaction ID
// is taken from the input itself so that the attribute walk is reached.
#include "STUN.h"
#include "dbgstream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    dbg.setLogLevel(LOG_LEVEL_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 21) {
        return 0;
    }
    // First byte: how much more arrived than the buffer kept (a datagram cut
    // to the client's buffer); the rest is the datagram.
    int extra = data[0];
    const uint8_t* msg = data + 1;
    int len = static_cast<int>(std::min<size_t>(size - 1, STUN::BUFFER_SIZE));
    STUN::Response r;
    STUN::parseResponse(msg, len, len + extra, msg + 4, r);
    return 0;
}
