/*
 * Maps a /proc name to its path through qv_path.
 */
#include "cpe_proc.h"

#include "qv_root.h"

namespace cpe {

std::string cpe_proc_path(const char* name) { return qv_path(std::string("/proc/") + (name ? name : "")); }

} // namespace cpe
