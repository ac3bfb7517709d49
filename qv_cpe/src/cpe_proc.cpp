#include "cpe_proc.h"

#include "qv_root.h"

#include <unistd.h>

namespace cpe {

std::string cpe_proc_path(const char* name)
{
    std::string device = std::string("/proc/") + (name ? name : "");
    std::string fixture = qv_path(device);
    if (access(fixture.c_str(), R_OK) == 0)
        return fixture;
    return device;
}

} // namespace cpe
