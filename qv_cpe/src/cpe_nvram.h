// The agent's side of the configuration store: the C API of the store and
// its message-queue service (nvram.h), and the 64-byte message the agent
// exchanges with the service.
//
// The agent registers its own queue once with the service; from then on the
// service sends a change report to that queue for every change of a key whose
// reports are on (nvram_set_notification), a change of ":K" being reported as
// a change of K.
#pragma once

#include "nvram.h"

#include <cstddef>
#include <cstdint>

namespace cpe {

constexpr int CPE_NVRAM_MSG_SIZE = 64;
constexpr int CPE_NVRAM_REGISTER = 1; // registration, agent to service
constexpr int CPE_NVRAM_CHANGE = 1;   // change report, service to agent

// One message in the device's byte order.
struct cpe_nvram_msg {
    int32_t type;
    union {
        int32_t queue_id; // registration: the agent's own queue
        char key[60];     // change report: the changed key, NUL-terminated
    } u;
};
static_assert(sizeof(cpe_nvram_msg) == CPE_NVRAM_MSG_SIZE, "the service exchanges 64-byte messages");
static_assert(CPE_NVRAM_MSG_SIZE == NVRAM_MSG_SIZE, "message size agreed with the store service");

// The registration of own_queue, the rest zero.
cpe_nvram_msg cpe_nvram_msg_register(int own_queue);

// Copies the key of a change report into out (size bytes, always
// NUL-terminated). A report whose key is not terminated inside the message is
// read no further than the message. Returns out.
char* cpe_nvram_msg_key(const cpe_nvram_msg& msg, char* out, size_t size);

} // namespace cpe
