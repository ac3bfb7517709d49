// Stream splitting of received SIP data: the length of the first complete
// message never exceeds the data and the walk over back-to-back messages
// ends.
#include "SIPStack.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy without a terminating zero, so reads past the end are caught.
    std::vector<char> buf(data, data + size);
    const char* p = buf.data();
    unsigned int left = static_cast<unsigned int>(size);
    while (left > 0) {
        unsigned int one = SIPStack::streamMessageLength(p, left);
        if (one == 0)
            break;
        if (one > left)
            abort();
        p += one;
        left -= one;
    }
    return 0;
}
