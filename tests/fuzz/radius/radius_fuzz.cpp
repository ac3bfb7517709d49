// Fuzz target: what a RADIUS server, or anyone who can reach the client's
// sockets, sends it: answers through recvResponse (length checks, the
// response authenticator, the attribute parser), the attribute parser on
// its own, and the checks of the Update and CutLine requests. The first
// byte picks the path; the rest is the datagram.
#include "RadiusDict.h"
#include "RadiusPacket.h"
#include "dbgstream.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    dbg.setLogLevel(LOG_LEVEL_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > RadiusPacket::MAX_LENGTH + 1)
        return 0;
    int path = data[0] % 4;
    // A copy of exactly the datagram's size, so reads behind it are caught.
    std::vector<unsigned char> datagram(data + 1, data + size);
    int n = static_cast<int>(datagram.size());
    switch (path) {
    case 0: {
        // A request never prepared: identifier 0 and a zero authenticator,
        // which the fuzzer can match to reach the parser after the check.
        RadiusPacket request(3, 0, 0);
        request.recvResponse(datagram.data(), n, "twenty-characters-ok");
        break;
    }
    case 1:
        avpairFree(avpairGen(nullptr, datagram.data(), n, 0));
        break;
    case 2:
        RadiusPacket::checkUpdate(datagram.data(), n, "verify");
        break;
    default: {
        int port = 0;
        RadiusPacket::checkCutLine(datagram.data(), n, "verify", port);
        break;
    }
    }
    return 0;
}
