// Test support for the voice chip: the qv_chipsim daemon as a child process
// under the test's private root (qv_test_support), its control socket, and
// running the phone tool. Header-only; test code.
#pragma once

#include "Poll.h"
#include "TestRoot.h"
#include "qv_voicechip.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qvtest {

inline std::string binary(const char* rel)
{
    return std::string(QV_BINARY_DIR) + "/" + rel;
}

// One control line (no newline) to a running daemon; the whole reply.
inline std::string control(const std::string& line)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The zeroed address and the bound of one less than the field keep the path terminated.
    strncpy(addr.sun_path, qv_vc_control_path(), sizeof addr.sun_path - 1);
    if (s < 0 || connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        if (s >= 0)
            close(s);
        // Failures come back as text that holds neither "requests=" nor "ok", so tests that look
        // for those fail and start() simply keeps polling.
        return "no daemon\n";
    }
    std::string msg = line + "\n";
    // Without MSG_NOSIGNAL, a daemon that has gone away would kill the test with SIGPIPE instead
    // of failing this call.
    if (send(s, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
        close(s);
        return "send failed\n";
    }
    // The line being read is kept across recv() calls, since a reply can be split anywhere, for
    // example into "o" and "k\n".
    std::string reply, cur;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            reply += buf[i];
            if (buf[i] != '\n') {
                cur += buf[i];
                continue;
            }
            // A line that is exactly "ok" or begins with "error: " ends the reply, so the function
            // returns without waiting for the daemon to close the connection.
            if (cur == "ok" || cur.compare(0, 7, "error: ") == 0) {
                close(s);
                return reply;
            }
            cur.clear();
        }
    }
    close(s);
    return reply;
}

// The daemon as a child of the test, under the test's root.
class ChipsimDaemon {
public:
    // A test that ends early still leaves no daemon behind.
    ~ChipsimDaemon() { stop(); }

    bool start()
    {
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            int devnull = open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                dup2(devnull, 0);
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            std::string bin = binary("platform/voicechip/qv_chipsim");
            execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit keeps the copied test process from running on
            // as a second test.
            _exit(127);
        }
        bool up = false;
        eventually(
            [&] {
                // The daemon counts as up once it answers on its control socket, not merely once
                // the process exists.
                up = control("chip stats").find("requests=") != std::string::npos;
                int status;
                // A child that died early is reaped here. Setting pid to -1 ends the polling at
                // once and keeps stop() from signalling a pid that is no longer ours.
                if (!up && waitpid(pid, &status, WNOHANG) == pid)
                    pid = -1;
                return up || pid == -1;
            },
            5000);
        return up;
    }

    // SIGTERM and wait; the exit status (-1 when it was not running).
    int stop()
    {
        // This covers a daemon never started, a failed fork and one already stopped. kill() with 0
        // or -1 would reach other processes.
        if (pid <= 0)
            return -1;
        kill(pid, SIGTERM);
        int status = 0;
        if (eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000)) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // After 5 s without an exit, SIGKILL cannot be caught, so the blocking wait does end; 137
        // is 128 + 9.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return 137;
    }

    pid_t pidOf() const { return pid; }

private:
    pid_t pid = -1;
};

// The status stays -1 when the pipes could not be made and nothing was run.
struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads until end of file, which a pipe reports only when every copy of its write end is closed.
inline std::string slurp(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

// Runs a program of the build tree with arguments; waits for it.
inline ToolResult runTool(const char* rel, const std::vector<std::string>& args)
{
    ToolResult r;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return r;
    pid_t p = fork();
    if (p == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::string bin = binary(rel);
        // The pointers refer to bin and args, which live until execv replaces the process image;
        // argv[0] is the full path.
        std::vector<char*> argv{const_cast<char*>(bin.c_str())};
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    // The parent must drop its own write ends, or slurp() would never see end of file.
    close(out[1]);
    close(err[1]);
    r.out = slurp(out[0]);
    r.err = slurp(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    // Waiting comes after reading, because a child with more output than the pipe holds would
    // otherwise block and never exit.
    waitpid(p, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

} // namespace qvtest
