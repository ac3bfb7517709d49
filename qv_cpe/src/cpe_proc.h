// The /proc files the agent reads (meminfo, stat, the process entries),
// placed under the simulation root like every device path: tests put
// fixtures there. Without a fixture nothing is read.
#pragma once

#include <string>

namespace cpe {

// The path standing in for /proc/<name> ("meminfo", "stat", "" for the
// directory itself).
std::string cpe_proc_path(const char* name);

} // namespace cpe
