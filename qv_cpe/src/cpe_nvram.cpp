/*
 * Builds the registration message and takes the key out of a change report, working on plain
 * 64-byte values without any shared state.
 */
#include "cpe_nvram.h"

#include <cstring>

namespace cpe {

cpe_nvram_msg cpe_nvram_msg_register(int own_queue)
{
    cpe_nvram_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.type = CPE_NVRAM_REGISTER;
    msg.u.queue_id = own_queue;
    return msg;
}

char* cpe_nvram_msg_key(const cpe_nvram_msg& msg, char* out, size_t size)
{
    if (!out || size == 0)
        return out;
    const void* end = memchr(msg.u.key, 0, sizeof msg.u.key);
    // A key without its NUL counts as the full 60 characters, then is cut to size - 1.
    size_t len = end ? static_cast<size_t>(static_cast<const char*>(end) - msg.u.key) : sizeof msg.u.key;
    if (len > size - 1)
        len = size - 1;
    memcpy(out, msg.u.key, len);
    out[len] = 0;
    return out;
}

} // namespace cpe
