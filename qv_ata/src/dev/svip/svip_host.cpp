/*
 * Translates device interface names and paths to their host counterparts, using the store and the
 * simulation root, and runs the ARP probe as a child process whose exit status becomes the result.
 */
#include "svip_host.h"

#include "nvram.h"
#include "qv_root.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

const char* const ARPING = "/usr/bin/arping";
const char* const SIM_WAN_DEFAULT = "lo";
const char* const SIM_LINK = "lo";

std::string simulatedWan()
{
    const char* wan = nvram_get("wan_device");
    // Linux interface names hold 15 characters plus a terminator, so longer stored values are cut;
    // an empty value counts as unset.
    return wan && *wan ? std::string(wan).substr(0, 15) : SIM_WAN_DEFAULT;
}

} // namespace

std::string SVIP_Host_IfName(const char* deviceName)
{
    std::string name = deviceName ? deviceName : "";
    if (qv_in_test_netns())
        return name;
    if (name == "eth0")
        return simulatedWan();
    if (name == "eth0:0")
        return (simulatedWan() + ":0").substr(0, 15);
    if (name == "veth0")
        return SIM_LINK;
    return name;
}

std::string SVIP_Host_RouteTable()
{
    return qv_path("/proc/net/route");
}

int SVIP_Host_Arping(uint32_t address, std::string* commandLine)
{
    char dotted[INET_ADDRSTRLEN] = "";
    struct in_addr a;
    a.s_addr = address;
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    std::string program = qv_path(ARPING);
    if (commandLine)
        *commandLine = std::string(ARPING) + " -f -c 1 " + dotted;

    // posix_spawn takes pointers to mutable characters, hence arrays instead of literals. No shell
    // parses these words.
    char arg0[] = "arping";
    char f[] = "-f";
    char c[] = "-c";
    char one[] = "1";
    char* argv[] = {arg0, f, c, one, dotted, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait; retrying on EINTR still collects the child and its status.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
