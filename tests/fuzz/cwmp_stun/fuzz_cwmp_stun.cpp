// A received datagram as the TR-111 client walks it: every attribute lies
// inside the message and the datagram, and the MESSAGE-INTEGRITY of any
// attribute offset can be computed without reading past it.
#include "cwmp/modules/tr111.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > cwmp::TR111_RECEIVE_SIZE)
        size = cwmp::TR111_RECEIVE_SIZE;
    // The client copies a datagram into its 259-byte packet buffer.
    uint8_t packet[cwmp::TR111_PACKET_SIZE] = {};
    memcpy(packet, data, size);
    cwmp::tr111_attribute attrs[32];
    int n = cwmp::tr111_attributes(packet, static_cast<int>(size), attrs, 32);
    for (int i = 0; i < n; ++i) {
        if (attrs[i].offset + attrs[i].length > static_cast<int>(size))
            abort();
        uint8_t mi[20];
        cwmp::tr111_message_integrity(packet, attrs[i].offset - 4, "password", mi);
    }
    return 0;
}
