// A UDP connection request of arbitrary bytes: parsed without reading past
// the datagram, fields terminated within their size, and never verified
// without the right signature.
#include "cwmp/modules/tr111.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > cwmp::TR111_RECEIVE_SIZE)
        size = cwmp::TR111_RECEIVE_SIZE;
    cwmp::tr111_connreq_fields f;
    if (cwmp::tr111_parse_udp_connreq(data, static_cast<int>(size), &f) != 0)
        return 0;
    for (const char* field : {f.ts, f.id, f.un, f.cn, f.sig})
        if (strlen(field) > 64)
            abort();
    // A signature that came with the input cannot match a secret it does
    // not know (the chance of a 160-bit match is nil).
    if (cwmp::tr111_verify_udp_connreq(&f, "acs", "a secret the input cannot know 1f9c") == 0)
        abort();
    (void)cwmp::tr111_verify_udp_connreq(&f, "", "");
    return 0;
}
