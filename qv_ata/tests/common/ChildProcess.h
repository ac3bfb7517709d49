// A peer program run directly as a child of the test (sipp), with its output
// in a file. Stopped and reaped by the destructor if still running.
// Header-only; test code.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
            std::vector<char*> args;
            for (const std::string& a : argv) {
                args.push_back(const_cast<char*>(a.c_str()));
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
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
        for (int waited = 0; running(); waited += 20) {
            if (waited >= ms) {
                return -1;
            }
            usleep(20000);
        }
        return exitCode_;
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

    // True when a socket of this process table is bound to 127.0.0.1:port
    // ("udp") or listens there ("tcp"), from /proc/net/udp or /proc/net/tcp.
    static bool portBound(const std::string& proto, int port, const char* address = "127.0.0.1")
    {
        std::ifstream f("/proc/net/" + proto);
        std::string line;
        char want[32];
        in_addr a{};
        inet_pton(AF_INET, address, &a);
        snprintf(want, sizeof(want), "%08X:%04X", static_cast<unsigned>(a.s_addr), port);
        while (std::getline(f, line)) {
            char local[64];
            char remote[64];
            unsigned int state = 0;
            if (sscanf(line.c_str(), " %*d: %63s %63s %x", local, remote, &state) == 3 && want == std::string(local) &&
                (proto == "udp" || state == 0x0A)) {
                return true;
            }
        }
        return false;
    }

    // Waits up to ms until the child has bound address:port (127.0.0.1
    // unless told otherwise); false when it ended or the time ran out.
    bool waitBound(const std::string& proto, int port, int ms, const char* address = "127.0.0.1")
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (!running()) {
                return false;
            }
            if (portBound(proto, port, address)) {
                return true;
            }
            usleep(20000);
        }
        return false;
    }

    pid_t pid() const { return pid_; }
    int exitCode() const { return exitCode_; }

private:
    pid_t pid_ = 0;
    int exitCode_ = -1;
};
