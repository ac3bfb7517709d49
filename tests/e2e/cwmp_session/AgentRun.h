// One run of qv_cpe as a whole program against the test ACS, shared by the
// agent's e2e tests: a fresh device in the private root (empty store, no
// database, board files, the keys every run needs), the test ACS started
// with a script and the CWMP schema (when its data is there), the agent
// started and stopped as a child process, and the agent's log lines and the
// messages it sent read back. Each test's agent has a connection-request
// port of its own (key 4518).
#pragma once

#include "TestRoot.h"
#include "AcsServer.h"
#include "LoopbackSocket.h"
#include "agent_device.h"
#include "Poll.h"
#include "Process.h"
#include "acs/cwmp_requests.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qvtest {

inline std::string binary_dir()
{
    const char* env = getenv("QV_BINARY_DIR");
    return env && *env ? env : QV_BINARY_DIR;
}

inline std::string agent_path() { return binary_dir() + "/qv_cpe/qv_cpe"; }
inline std::string nvram_tool_path() { return binary_dir() + "/tools/nvram/nvram"; }

// Runs tools/nvram (another process) and returns its output.
inline std::string nvram_tool(const std::vector<std::string>& args)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "<no pipe>";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::string path = nvram_tool_path();
        std::vector<char*> argv = {&path[0]};
        std::vector<std::string> copy = args;
        for (auto& a : copy)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The committed store: the store file's keys.
inline std::map<std::string, std::string> committed() { return readKeyValueFile(nvram_store_file()); }

inline std::string body(const Json& r) { return r["body"].s; }

// The first text of a tag in a message's body, "<none>" without one.
inline std::string first(const Json& r, const std::string& tag)
{
    auto all = texts(body(r), tag);
    return all.empty() ? "<none>" : all[0];
}

inline std::string fault(const Json& r)
{
    return method(r) + " " + first(r, "FaultCode") + " " + first(r, "FaultString");
}

// The Value (and, with types, its xsi:type) of each ParameterValueStruct
// by its Name.
inline std::map<std::string, std::string> parameter_values(const Json& r,
                                                           std::map<std::string, std::string>* types = nullptr)
{
    std::map<std::string, std::string> out;
    const std::string b = body(r);
    for (size_t at = b.find("<ParameterValueStruct>"); at != std::string::npos;
         at = b.find("<ParameterValueStruct>", at + 1)) {
        size_t name = b.find("<Name>", at);
        size_t name_end = b.find("</Name>", name);
        size_t value_tag = b.find("<Value", name_end);
        size_t value = b.find('>', value_tag);
        size_t value_end = b.find("</Value>", value);
        if (name == std::string::npos || value_end == std::string::npos)
            break;
        std::string n = b.substr(name + 6, name_end - name - 6);
        out[n] = b.substr(value + 1, value_end - value - 1);
        if (types) {
            std::string tag = b.substr(value_tag, value - value_tag);
            size_t t = tag.find("xsi:type=\"");
            (*types)[n] = t == std::string::npos ? "" : tag.substr(t + 10, tag.find('"', t + 10) - t - 10);
        }
    }
    return out;
}

// Starts a program in the private root (QV_ROOT set, `extra_env` added and
// replacing what the test process has by the same name), its output
// appended to `out`; the pid, or -1.
inline pid_t spawn_in_root(const std::vector<std::string>& args, const std::string& out,
                           const std::vector<std::string>& extra_env = {})
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        bool replaced = strncmp(*e, "QV_ROOT=", 8) == 0;
        for (const auto& x : extra_env)
            replaced = replaced || strncmp(*e, x.c_str(), x.find('=') + 1) == 0;
        if (!replaced)
            env.push_back(*e);
    }
    env.push_back("QV_ROOT=" + root());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string dir = root();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

const char* const kSessionEnded = "Session with ACS ended successfully";

class AgentRun : public ::testing::Test {
protected:
    // Every test starts from a fresh device: empty store (also committed when
    // commit_empty_store is set), no database, no reboot recorded.
    void SetUp() override
    {
        ASSERT_EQ(access(agent_path().c_str(), X_OK), 0) << agent_path();
        ASSERT_EQ(nvram_erase_all(), 0);
        if (commit_empty_store) {
            ASSERT_EQ(nvram_commit(), 0);
        }
        unlink(qv_path("/usr/tr069/cpe.ddb").c_str());
        unlink(qv_path("/tmp/cwmp/nvram_decompress").c_str());
        unlink(qv_path("/var/run/reboot.requested").c_str());
        ASSERT_TRUE(agent_device("1.0", "1.0.2.3"));
        writeRootFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
        mkdir(qv_path("/usr/tr069").c_str(), 0755);
        key("4504", "cpe");
        key("4505", "secret");
        // The agents of tests that run side by side each listen for
        // connection requests on a port of their own, not all on the default
        // 7547 (a test in a network namespace of its own may remove the key
        // to see the default).
        key("4518", std::to_string(freeLoopbackPort(SOCK_STREAM)));
        dir = root() + "/acs-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(dir.c_str(), 0700);
        log_start = logSize();
    }
    void TearDown() override { stop_agent(); }

    static void key(const char* k, const std::string& v) { ASSERT_EQ(nvram_set(k, v.c_str()), 0); }
    static std::string value(const char* k)
    {
        const char* v = nvram_get(k);
        return v ? v : "<absent>";
    }

    void start_acs(AcsOptions opt, const std::string& cwmp = "{}")
    {
        acs = start_test_acs(dir, opt, cwmp);
        ASSERT_TRUE(acs->ok());
    }
    // The ACS with one list of requests per session, its URL in key 4503.
    void start_sessions(const std::vector<std::vector<std::string>>& sessions)
    {
        start_acs(AcsOptions(), requests::script(sessions));
        key("4503", acs->url());
    }

    void start_agent()
    {
        ASSERT_EQ(nvram_commit(), 0);
        child = spawn_in_root({agent_path()}, root() + "/agent.out", agent_env);
        ASSERT_GT(child, 0);
    }
    void stop_agent()
    {
        if (child <= 0)
            return;
        kill(child, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; ++i)
            usleep(10000);
        if (waitpid(child, &status, WNOHANG) == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        child = -1;
    }
    // True when the agent ended by itself in time (its wait status in
    // `status`).
    bool agent_ended(int seconds = 60, int poll_ms = 50, int* status = nullptr)
    {
        if (child <= 0)
            return false;
        int st = 0;
        bool ended = eventually([&] { return waitpid(child, &st, WNOHANG) == child; }, seconds * 1000, poll_ms);
        if (ended)
            child = -1;
        if (status)
            *status = st;
        return ended;
    }
    // Waits for the agent to end by itself (a device reboot): true when it
    // did with status 0 and the stand-in recorded the reboot.
    bool rebooted(int seconds = 30)
    {
        int status = 0;
        if (!agent_ended(seconds, 20, &status))
            return false;
        bool recorded = rootFileExists("/var/run/reboot.requested");
        unlink(qv_path("/var/run/reboot.requested").c_str());
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 && recorded;
    }

    // The agent's log lines since the test began.
    std::vector<std::string> agent_log() const { return logLinesSince(log_start); }
    size_t log_count(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& l : agent_log())
            n += l.find(text) != std::string::npos;
        return n;
    }
    bool wait_log(const std::string& text, size_t count = 1, int seconds = 30) const
    {
        return eventually([&] { return log_count(text) >= count; }, seconds * 1000, 20);
    }
    bool ended(size_t sessions, int seconds = 30) const { return wait_log(kSessionEnded, sessions, seconds); }
    std::string log_dump() const
    {
        std::string all;
        for (const auto& l : agent_log())
            all += l + "\n";
        return all;
    }

    // Every message with a body schema-valid (when the schema data is there)
    // and, with `arrays`, its array sizes matching what they hold.
    static void expect_all_valid(const std::vector<Json>& requests, bool arrays = true)
    {
        for (const auto& r : requests) {
            if (r["body"].s.empty())
                continue;
            if (have_schema()) {
                EXPECT_TRUE(r["schema"]["ok"].b) << method(r) << ": " << r["schema"]["errors"].s << "\n" << body(r);
            }
            if (arrays) {
                EXPECT_TRUE(r["arrays"]["ok"].b) << method(r) << ": " << r["arrays"]["errors"].s;
            }
        }
    }
    void expect_all_valid() { expect_all_valid(acs->requests()); }

    static std::vector<Json> informs(const std::vector<Json>& requests) { return with_method(requests, "Inform"); }
    std::vector<Json> informs() const { return informs(acs->requests()); }
    // The agent's answers to the ACS's requests.
    std::vector<Json> answers() const
    {
        std::vector<Json> out;
        for (const auto& r : acs->requests())
            if (method(r) != "Inform" && !r["body"].s.empty())
                out.push_back(r);
        return out;
    }

    bool commit_empty_store = false;
    std::vector<std::string> agent_env; // added to the agent's environment
    std::string dir;
    size_t log_start = 0;
    std::unique_ptr<AcsServer> acs;
    pid_t child = -1;
};

} // namespace qvtest
