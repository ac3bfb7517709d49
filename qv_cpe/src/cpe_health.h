// The agent's own housekeeping, driven by the main loop: the memory check
// (a shortage below 10 percent free raises "X 00E4A7 MemFull") and the
// MemoryStatus and ProcessStatus getters, the optional CPU check that logs
// how much processor time qv_cpe and qv_ata use, and ACS discovery, which
// asks the device's DHCP client for an ACS URL (SIGUSR2) and stores the URL
// its script writes under key "ACSURL".
//
// /proc files are read at cpe_proc_path (under the simulation root). The
// DHCP client is found through its pid file /var/run/udhcpc.pid under the
// root and signalled only when that pid names a process "udhcpc".
//
// Thread safety: everything runs on the main thread; the getters read the
// values of the last check (atomics) on the session thread.
#pragma once

#include "cwmp/cwmp.h"

namespace cpe {

using cwmp::cwmp_engine;

constexpr const char* CPE_DHCP_PID_FILE = "/var/run/udhcpc.pid";

// 1 when free memory (MemFree + Buffers + Cached) is below 10 percent of
// MemTotal, else 0 (also when /proc/meminfo cannot be read).
int cpe_mem_check();
// One CPU measurement: 0 after a full pass, 1 when the check is off or a
// file could not be read. Sets the countdown of main-loop passes.
int cpe_cpu_check(cwmp_engine* engine);
// The countdown of main-loop passes to the next CPU check.
int& cpe_cpu_interval();
// SIGUSR2 to the DHCP client; -1 when none runs.
int cpe_redicover_dhcp();
// ACS discovery: with force 1 or no "ACSURL" yet, signal the DHCP client
// and wait up to 30 passes of one second for the key; store it as the ACS
// URL. 0, or -1 when no URL came.
int cpe_acs_discovery(int force);
// Tests: replaces the one-second wait of the discovery (nullptr: sleep).
void cpe_set_discovery_wait(void (*wait)());

} // namespace cpe
