// Where the agent reads the kernel's /proc files (uptime, net/dev,
// net/route, meminfo, stat, the process entries): a file a test put under
// the simulation root ($QV_ROOT/proc/<name>) stands in for the host's;
// without one the host's own /proc/<name> is read (reading only).
#pragma once

#include <string>

namespace cpe {

// The path standing in for /proc/<name> (name without the "/proc/"; ""
// for the directory itself).
std::string cpe_proc_path(const char* name);

} // namespace cpe
