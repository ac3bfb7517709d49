// qv_ata as a child of an end-to-end test: the path of the built program,
// starting it under the test's private root (TestRoot.h), and waiting for
// something while it runs. Header-only; test code.
#pragma once

#include "TestRoot.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qvtest {

// The built qv_ata; $QV_BINARY_DIR overrides the build directory.
inline std::string qvAtaPath()
{
    char const* env = getenv("QV_BINARY_DIR");
    return std::string(env && *env ? env : QV_BINARY_DIR) + "/qv_ata/qv_ata";
}

inline void pauseMs(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Lays out under the test's root what the voice chip's start-up reads (the
// line coefficient files and the ARP probe stand-in), with scripts/lib/root.sh
// as scripts/run does; true when that worked.
inline bool layOutChipFiles()
{
    std::string script = std::string(QV_SOURCE_DIR) + "/scripts/lib/root.sh";
    std::string dir = root();
    pid_t child = fork();
    if (child == 0) {
        execl("/bin/bash", "bash", "-c", ". \"$1\" && qv_make_chip_files \"$2\"", "bash", script.c_str(),
              dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts qv_ata in the root directory with QV_ROOT set (the chip files laid
// out first), without the
// caller's D-Bus variables and with extraEnv added; its standard output
// (and standard error when withStderr) goes to outPath. The child's pid,
// -1 when fork failed.
inline pid_t startQvAta(std::string const& outPath, std::vector<std::string> const& extraEnv = {},
                        bool withStderr = false)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (strncmp(*e, "DBUS_", 5) != 0 && strncmp(*e, "QV_ROOT=", 8) != 0)
            env.push_back(*e);
    }
    env.push_back("QV_ROOT=" + root());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string path = qvAtaPath();
    std::string dir = root();
    char* argv[] = {&path[0], nullptr};
    if (!layOutChipFiles())
        return -1;

    pid_t child = fork();
    if (child == 0) {
        int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            if (withStderr)
                dup2(fd, 2);
            close(fd);
        }
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    return child;
}

enum class WaitResult { Done, Ended, TimedOut };

// Checks done() every stepMs for about ms while the child runs. When the
// child has ended it is reaped, child becomes -1 and status holds its wait
// status.
template <class Done>
WaitResult waitWhileRunning(pid_t& child, int& status, Done done, int ms, int stepMs)
{
    for (int waited = 0; waited < ms; waited += stepMs) {
        if (done())
            return WaitResult::Done;
        if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
            child = -1;
            return WaitResult::Ended;
        }
        pauseMs(stepMs);
    }
    return WaitResult::TimedOut;
}

// Waits for the child to end: its wait status (child becomes -1), or -1
// after about ms.
inline int waitForExit(pid_t& child, int ms = 60000)
{
    int status = -1;
    return waitWhileRunning(child, status, [] { return false; }, ms, 100) == WaitResult::Ended ? status : -1;
}

} // namespace qvtest
