// A peer program run directly as a child of the test (sipp), with its output
// in a file. Stopped and reaped by the destructor if still running.
// Header-only (on qv_test_support); test code.
#pragma once

#include "Poll.h"
#include "Process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qvtest {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (a path) with stdin from /dev/null, stdout and stderr to
    // logFile.
    bool start(const std::vector<std::string>& argv, const std::string& logFile)
    {
        pid_ = fork();
        if (pid_ < 0) {
            pid_ = 0;
            return false;
        }
        if (pid_ == 0) {
            int in = open("/dev/null", O_RDONLY);
            int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in >= 0) {
                dup2(in, 0);
            }
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execProgram(argv);
        }
        return true;
    }

    // True while the child runs.
    bool running()
    {
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = 0;
            return false;
        }
        return true;
    }

    // Waits up to ms for the child to end; its exit code, or -1 when it still runs.
    int wait(int ms)
    {
        return eventually([this] { return !running(); }, ms, 20) ? exitCode_ : -1;
    }

    void stop()
    {
        if (running()) {
            kill(pid_, SIGTERM);
            if (wait(3000) == -1 && pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = 0;
            }
        }
    }

    // True when a socket is bound to address:port ("udp") or listens there
    // ("tcp"), from /proc/net/udp or /proc/net/tcp; with owner, only a
    // socket that process holds (its descriptors name the socket's inode).
    // address: the dotted IPv4 address the port is bound to.
    static bool portBound(const std::string& proto, int port, const std::string& address = "127.0.0.1",
                          pid_t owner = 0)
    {
        std::ifstream f("/proc/net/" + proto);
        std::string line;
        char want[32];
        struct in_addr a {};
        inet_aton(address.c_str(), &a);
        snprintf(want, sizeof(want), "%08X:%04X", a.s_addr, port);
        while (std::getline(f, line)) {
            char local[64];
            char remote[64];
            unsigned int state = 0;
            unsigned long inode = 0;
            if (sscanf(line.c_str(), " %*d: %63s %63s %x %*s %*s %*s %*s %*s %lu", local, remote, &state, &inode) ==
                    4 &&
                want == std::string(local) && (proto == "udp" || state == 0x0A) &&
                (owner == 0 || holdsSocket(owner, inode))) {
                return true;
            }
        }
        return false;
    }

    // True when one of the process's descriptors is the socket with that inode.
    static bool holdsSocket(pid_t pid, unsigned long inode)
    {
        std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        std::string want = "socket:[" + std::to_string(inode) + "]";
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) {
            return false;
        }
        bool found = false;
        while (struct dirent* e = readdir(d)) {
            char target[64];
            ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
            if (n > 0 && want == std::string(target, static_cast<size_t>(n))) {
                found = true;
                break;
            }
        }
        closedir(d);
        return found;
    }

    // Waits up to ms until the child itself has bound address:port; false
    // when it ended or the time ran out.
    bool waitBound(const std::string& proto, int port, int ms, const std::string& address = "127.0.0.1")
    {
        bool bound = false;
        eventually([&] { return !running() || (bound = portBound(proto, port, address, pid_)); }, ms, 20);
        return bound;
    }

    pid_t pid() const { return pid_; }
    int exitCode() const { return exitCode_; }

private:
    pid_t pid_ = 0;
    int exitCode_ = -1;
};

} // namespace qvtest
