// The device the agent's session tests and benchmarks run as, in the
// private root of the test support library.
//
// Header-only; test code (no GoogleTest).
#pragma once

#include "TestRoot.h"
#include "nvram.h"

namespace qvtest {

// A VLQ7316 of Quorvantel: its board files with alias and hardware
// revision, the WAN on loopback, its MAC (key 8206) and WAN address (key
// 68) in the store. False when a key could not be set.
inline bool agent_device(const char* revision, const char* wan_address)
{
    writeRootFile("/proc/qvboard/dev_info/dev_base", "VLQ7316");
    writeRootFile("/proc/qvboard/dev_info/vendor", "Quorvantel");
    writeRootFile("/proc/qvboard/dev_info/dev_alias", "VLQ7316");
    writeRootFile("/proc/qvboard/dev_info/dev_rev", revision);
    return nvram_set("wan_device", "lo") == 0 && nvram_set("8206", "001a2b3c4d5e") == 0 &&
           nvram_set("68", wan_address) == 0;
}

} // namespace qvtest
