// qv_ata as a child of an end-to-end test: the path of the built program,
// starting it under the test's private root (TestRoot.h), and the one
// start / wait-for-log / wait-for-end of the fixtures (QvAtaRun).
// Header-only; test code.
#pragma once

#include "Poll.h"
#include "TestRoot.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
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
    sleepMs(ms);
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

// One run of qv_ata in a fixture: started with startQvAta, killed (SIGKILL)
// and reaped by the destructor if still running.
//
//   QvAtaRun qv;
//   ASSERT_TRUE(qv.start(qvtest::root() + "/stdout"));
//   ASSERT_TRUE(qv.waitForLog({"No Radius Server configured"})) << ...;
//   ASSERT_EQ(0, qv.signal(SIGTERM));
//   int status = qv.waitForEnd();
class QvAtaRun {
public:
    QvAtaRun() = default;
    ~QvAtaRun() { kill(); }
    QvAtaRun(QvAtaRun const&) = delete;
    QvAtaRun& operator=(QvAtaRun const&) = delete;

    // startQvAta; false when fork failed. The pid stays known after the
    // program ended.
    bool start(std::string const& outPath, std::vector<std::string> const& extraEnv = {},
               bool withStderr = false)
    {
        kill();
        ended_ = false;
        status_ = -1;
        child_ = startQvAta(outPath, extraEnv, withStderr);
        pid_ = child_;
        return child_ >= 0;
    }

    pid_t pid() const { return pid_; }
    // True once the program was seen to end; status() is then its wait status.
    bool ended() const { return ended_; }
    int status() const { return status_; }
    int signal(int sig) const { return child_ > 0 ? ::kill(child_, sig) : -1; }

    // This run's lines of the root's log ("LEVEL: message" with the version
    // in brackets that starts each message).
    std::vector<std::string> log() const
    {
        std::vector<std::string> out;
        std::string tag = "[" + std::to_string(pid_) + "]: ";
        for (auto const& l : logLinesSince(0)) {
            if (l.find(tag) != std::string::npos)
                out.push_back(logLevel(l) + ": " + logMessage(l));
        }
        return out;
    }

    // A line of this run's log holds text, with or without the version in
    // brackets ("INFO: [1.2.3.4] X" and "INFO: X" both match "INFO: X").
    bool logged(std::string const& text) const
    {
        std::string tag = "[" + std::to_string(pid_) + "]: ";
        for (auto const& l : logLinesSince(0)) {
            if (l.find(tag) == std::string::npos)
                continue;
            if ((logLevel(l) + ": " + logMessage(l)).find(text) != std::string::npos ||
                logText(l).find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // When the first line of this program containing text was written
    // (seconds since the epoch), -1 when there is none.
    double loggedAt(std::string const& text) const
    {
        std::string tag = "[" + std::to_string(pid_) + "]: ";
        for (auto const& l : logLinesSince(0)) {
            if (l.find(tag) != std::string::npos && logText(l).find(text) != std::string::npos)
                return logTime(l);
        }
        return -1;
    }

    // Waits while the program runs until every text is logged; true when
    // they are (checked once more when the program ended first: ended() then
    // tells), false after ms.
    bool waitForLog(std::vector<std::string> const& texts, int ms = 60000)
    {
        return waitUntil(
            [&] {
                for (auto const& t : texts) {
                    if (!logged(t))
                        return false;
                }
                return true;
            },
            ms);
    }

    // Waits while the program runs until done() holds, checking every
    // stepMs; true when it does (checked once more when the program ended
    // first: ended() then tells), false after ms.
    bool waitUntil(std::function<bool()> const& done, int ms = 60000, int stepMs = 100)
    {
        // The answer is the evaluation that ended the wait: a second one
        // could read a state that moved on meanwhile.
        bool ok = false;
        eventually(
            [&] {
                ok = done();
                if (ok || running())
                    return ok;
                ok = done();  // the program ended: what it left decides
                return true;
            },
            ms, stepMs);
        return ok;
    }

    // Waits for the program to end; its wait status, or -1 after ms.
    int waitForEnd(int ms = 60000)
    {
        if (eventually([&] { return !running(); }, ms, 100))
            return status_;
        return -1;
    }

    // Ends the program at once (SIGKILL) when it still runs.
    void kill()
    {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
            child_ = -1;
        }
    }

private:
    // Reaps the program when it has ended.
    bool running()
    {
        int status = 0;
        if (child_ > 0 && waitpid(child_, &status, WNOHANG) == child_) {
            child_ = -1;
            ended_ = true;
            status_ = status;
        }
        return child_ > 0;
    }

    pid_t child_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
};

} // namespace qvtest
