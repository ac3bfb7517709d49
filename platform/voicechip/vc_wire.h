// Wire format between the driver library (qv_voicechip) and the daemon
// qv_chipsim on its driver socket. Private to platform/voicechip.
//
// Every message is one header followed by `size` bytes of record and
// `dataLength` bytes of data. A client connection is bound to one open
// handle: by OPEN (the reply carries the handle and, as SCM_RIGHTS, the
// chip's event descriptor) or by ATTACH (a further connection of the same
// handle, so that several threads can have requests in flight at once).
// REQUEST carries one request; the reply carries the result and the record
// as the chip left it. CLOSE closes the handle.
#pragma once

#include <cstdint>

namespace vcwire {

const uint32_t kMagic = 0x51564331; // "QVC1"
const uint32_t kMaxRecord = 4096;
const uint32_t kMaxData = 1u << 20; // coefficient files are far smaller

enum Type : uint32_t {
    kOpen = 1,    // record: the node name (not terminated)
    kAttach = 2,  // handle in the header
    kRequest = 3, // req, record, data
    kClose = 4,
};

struct Header {
    uint32_t magic;
    uint32_t type;
    uint32_t req;
    uint32_t size;       // record bytes that follow
    uint32_t dataLength; // data bytes that follow the record
    int32_t handle;
    int32_t result;      // replies: the request's result
    int32_t error;       // replies: errno for a result of -1
};

} // namespace vcwire
