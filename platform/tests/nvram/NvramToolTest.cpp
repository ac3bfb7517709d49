// tools/nvram round trips (run as a separate program with QV_ROOT set), the
// tool and the library sharing one store, and a program that uses the store
// from a static constructor before main.
#include "NvramTestSupport.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <fstream>
#include <poll.h>
#include <sstream>

using namespace qvtest;

namespace {

struct ToolRun {
    int rc = -1;
    std::string out;
    std::string err;
};

// Runs program with args (fork/exec, no shell), in the current environment.
ToolRun runProgram(const std::string& program, const std::vector<std::string>& args)
{
    ToolRun r;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return r;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    r.rc = waitChild(pid);
    return r;
}

ToolRun tool(const std::vector<std::string>& args)
{
    return runProgram(NVRAM_TOOL, args);
}

std::string readText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(NvramTool, RoundTrips)
{
    struct Step {
        std::vector<std::string> args;
        int rc;
        std::string out;
        bool errText; // a message on stderr expected
    };
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";
    const Step steps[] = {
        {{"get", "100"}, 1, "", false},
        {{"set", "100", "hello world"}, 0, "", false},
        {{"get", "100"}, 0, "hello world\n", false},
        {{"set", ":100", "run-time"}, 0, "", false},
        {{"get", "100"}, 0, "run-time\n", false},
        {{"get", ":100"}, 0, "run-time\n", false},
        {{"unset", ":100"}, 0, "", false},
        {{"get", "100"}, 0, "hello world\n", false},
        {{"set", "cert", pem}, 0, "", false},
        {{"get", "cert"}, 0, pem + "\n", false},
        {{"set", "empty", ""}, 0, "", false},
        {{"get", "empty"}, 0, "\n", false},
        {{"set", ":4901", "On Hook"}, 0, "", false},
        {{"show"}, 0, "100=hello world\n:4901=On Hook\ncert=" + pem + "\nempty=\n", false},
        {{"commit"}, 0, "", false},
        {{"unset", "empty"}, 0, "", false},
        {{"get", "empty"}, 1, "", false},
        {{"set", "a=b", "x"}, 1, "", true},
        {{"set", "100"}, 2, "", true},
        {{"get"}, 2, "", true},
        {{"frobnicate", "x"}, 2, "", true},
        {{}, 2, "", true},
    };
    inFreshRoot([&](const std::string& root) {
        for (const Step& s : steps) {
            std::string name;
            for (const auto& a : s.args)
                name += a + " ";
            SCOPED_TRACE("nvram " + name);
            ToolRun r = tool(s.args);
            EXPECT_EQ(r.rc, s.rc) << r.err;
            EXPECT_EQ(r.out, s.out);
            EXPECT_EQ(!r.err.empty(), s.errText) << r.err;
        }
        std::string file = readText(root + "/etc/nvram/nvram.dat");
        EXPECT_NE(file.find("100=hello world\n"), std::string::npos) << file;
        EXPECT_NE(file.find("cert=-----BEGIN CERTIFICATE-----\\nMIIB\\n"), std::string::npos) << file;
        EXPECT_EQ(file.find("4901"), std::string::npos) << file;
        EXPECT_EQ(nvram_commit_count(), 1u);
    });
}

TEST(NvramTool, SharesTheStoreWithRunningPrograms)
{
    inFreshRoot([](const std::string&) {
        ASSERT_EQ(nvram_set("210", "No"), 0);
        ASSERT_STREQ(nvram_get("210"), "No");
        ToolRun r = tool({"get", "210"});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "No\n");
        EXPECT_EQ(tool({"set", ":210", "Yes"}).rc, 0);
        EXPECT_STREQ(nvram_get("210"), "Yes");
        EXPECT_EQ(tool({"unset", "210"}).rc, 0);
        EXPECT_STREQ(nvram_get("210"), "Yes");
        EXPECT_EQ(tool({"unset", ":210"}).rc, 0);
        EXPECT_EQ(nvram_get("210"), nullptr);
    });
}

TEST(NvramTool, StoreUsableFromStaticConstructors)
{
    inFreshRoot([](const std::string&) {
        ToolRun r = runProgram(NVRAM_PROBE, {});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, "<none> 0 yes\n");
        ASSERT_EQ(tool({"set", ":syslog_id", "qv_ata"}).rc, 0);
        r = runProgram(NVRAM_PROBE, {});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, "qv_ata 0 yes\n");
    });
}

} // namespace
