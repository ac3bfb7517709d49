// A benchmark that starts programs (the gateway, its chip, kamailio, sipp,
// tshark, baresip) and has no way out of its waits on a termination signal
// ends them all when one comes: SIGINT, SIGTERM or SIGHUP wake a watcher
// thread (through a pipe, the only thing the handler does), which sends
// SIGTERM to every process the benchmark started (see `started`), gives them up to
// 5 s, sends SIGKILL to what is left and ends the benchmark with 128 + the
// signal. Without a signal nothing changes: the benchmark ends its programs
// on its normal way out.
//
//   static bool const endChildren = qvbench::endChildrenOnSignal();  // before main
//
// Header-only; benchmark code.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qvbench {

namespace endchildren {

inline int& pipeWriteEnd()
{
    static int fd = -1;
    return fd;
}

inline void onSignal(int sig)
{
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    if (write(pipeWriteEnd(), &b, 1) < 0) {
        // Nothing to do: a full pipe already holds a signal.
    }
    errno = saved;
}

struct Proc {
    pid_t ppid = 0;
    pid_t pgid = 0;
};

// Parent and process group of each running process, from /proc/PID/stat;
// zombies left out.
inline std::map<pid_t, Proc> processes()
{
    std::map<pid_t, Proc> out;
    DIR* dir = opendir("/proc");
    if (dir == nullptr)
        return out;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != 0)
            continue;
        std::string path = std::string("/proc/") + e->d_name + "/stat";
        FILE* f = fopen(path.c_str(), "r");
        if (f == nullptr)
            continue;
        char text[512] = {0};
        size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[n] = 0;
        char const* close = strrchr(text, ')');
        char state = 0;
        long ppid = 0;
        long pgid = 0;
        if (close == nullptr || sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgid) != 3 || state == 'Z')
            continue;
        out[static_cast<pid_t>(pid)] = Proc{static_cast<pid_t>(ppid), static_cast<pid_t>(pgid)};
    }
    closedir(dir);
    return out;
}

// What the benchmark started: its descendants, and the programs that a
// start script put in the background and left (their parent is gone, so
// they belong to init, but they are still in the benchmark's process
// group), with their own descendants (kamailio's workers).
inline std::set<pid_t> started(pid_t self)
{
    std::map<pid_t, Proc> all = processes();
    pid_t group = getpgrp();
    std::set<pid_t> found;
    for (auto const& [pid, p] : all) {
        if (pid != self && p.pgid == group && p.ppid == 1)
            found.insert(pid);
    }
    bool grew = true;
    while (grew) {
        grew = false;
        for (auto const& [pid, p] : all) {
            if ((p.ppid == self || found.count(p.ppid) != 0) && found.insert(pid).second)
                grew = true;
        }
    }
    return found;
}

inline void reapChildren()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

[[noreturn]] inline void endAll(int sig)
{
    pid_t self = getpid();
    // The tree is read before anything ends: once a parent is gone its
    // children belong to init and are no longer found as descendants.
    std::set<pid_t> all = started(self);
    fprintf(stderr, "signal %d: ending the %zu processes the benchmark started\n", sig, all.size());
    for (pid_t pid : all)
        kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        reapChildren();
        bool left = false;
        std::map<pid_t, Proc> now = processes();
        for (pid_t pid : all)
            left = left || now.count(pid) != 0;
        if (!left)
            break;
        usleep(100 * 1000);
    }
    std::map<pid_t, Proc> now = processes();
    for (pid_t pid : all) {
        if (now.count(pid) != 0)
            kill(pid, SIGKILL);
    }
    reapChildren();
    _exit(128 + sig);
}

} // namespace endchildren

inline bool endChildrenOnSignal()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    endchildren::pipeWriteEnd() = fds[1];
    int readEnd = fds[0];
    std::thread([readEnd] {
        unsigned char sig = 0;
        ssize_t n;
        do {
            n = read(readEnd, &sig, 1);
        } while (n < 0 && errno == EINTR);
        if (n == 1)
            endchildren::endAll(sig);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = endchildren::onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    return true;
}

} // namespace qvbench
