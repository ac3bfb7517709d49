// Covers: path placement under QV_ROOT, moved clocks, the log file copy, the
// reboot stand-in record, the pid check, random bytes and the simulation's
// own WAN address on loopback. The root comes from the environment before the
// first call, as in the programs.
#include "qv_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

std::string g_root;

std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class RootEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvroot-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_root = tmpl;
        setenv("QV_ROOT", (g_root + "/").c_str(), 1);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + g_root + "'";
        if (g_root.rfind("/tmp/qvroot-test-", 0) == 0)
            (void)!system(cmd.c_str());
    }
};

const auto* env = ::testing::AddGlobalTestEnvironment(new RootEnv);

} // namespace

TEST(Root, PathsGoUnderTheRoot)
{
    EXPECT_STREQ(qv_root(), g_root.c_str());  // trailing '/' dropped
    EXPECT_FALSE(qv_root_is_default());
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"/proc/qvboard/dev_info/dev_mac", g_root + "/proc/qvboard/dev_info/dev_mac"},
        {"/tmp/cpe_preload", g_root + "/tmp/cpe_preload"},
        {"etc/TZ", g_root + "/etc/TZ"},
        {"", g_root},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(qv_path(c.in), c.out);
    }
}

TEST(Root, ClocksMoveOnlyWhenAsked)
{
    qv_clock_reset();
    time_t wall = qv_time();
    long up = qv_uptime();
    qv_clock_shift_wall(3600);
    EXPECT_GE(qv_time(), wall + 3600);
    EXPECT_LT(qv_uptime(), up + 3600);  // uptime is not moved by the wall clock
    qv_clock_shift_uptime(1800);
    EXPECT_GE(qv_uptime(), up + 1800);
    qv_clock_reset();
    EXPECT_LT(qv_time(), wall + 3600);
}

TEST(Root, LogLinesReachTheFile)
{
    qv_log_ident("roottest");
    qv_log_line(LOG_USER | LOG_ERR, "[1.2.3.4] hello file");
    std::string log = readFile(qv_log_file());
    EXPECT_NE(log.find("roottest["), std::string::npos);
    EXPECT_NE(log.find("ERROR: [1.2.3.4] hello file\n"), std::string::npos);
}

// Lines longer than the writer's own buffer, and lines written one after
// another within the same second, arrive whole, one per line, each with its
// date and time.
TEST(Root, LogLinesOfAnyLengthArriveWhole)
{
    qv_log_ident("roottest");
    size_t before = readFile(qv_log_file()).size();
    std::vector<std::string> texts = {"", "short", std::string(1500, 'a'), std::string(5000, 'b') + "end"};
    for (auto const& t : texts)
        qv_log_line(LOG_USER | LOG_INFO, t.c_str());
    std::string log = readFile(qv_log_file()).substr(before);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(log.substr(at, nl - at));
    ASSERT_EQ(lines.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string const tail = "INFO: " + texts[i];
        ASSERT_GE(lines[i].size(), tail.size()) << i;
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail) << i;
        // "YYYY-MM-DDTHH:MM:SS.mmm "
        ASSERT_GT(lines[i].size(), 24u);
        EXPECT_EQ(lines[i][4], '-');
        EXPECT_EQ(lines[i][10], 'T');
        EXPECT_EQ(lines[i][19], '.');
        EXPECT_EQ(lines[i][23], ' ');
    }
}

TEST(Root, RebootStandInRecordsAndReturns)
{
    qv_reboot_standin("factory-reset");
    std::string rec = readFile(qv_path("/var/run/reboot.requested"));
    EXPECT_EQ(rec, "factory-reset " + std::to_string(getpid()) + "\n");
}

TEST(Root, PidCheckNeedsTheRightName)
{
    EXPECT_TRUE(qv_pid_is(getpid(), "platform_root_t"));  // comm keeps 15 chars
    EXPECT_FALSE(qv_pid_is(getpid(), "udhcpc"));
    EXPECT_FALSE(qv_pid_is(1, "init"));   // never pid 1
    EXPECT_FALSE(qv_pid_is(999999, "x"));
}

TEST(Root, RandomBytesDiffer)
{
    unsigned char a[16], b[16];
    qv_random_bytes(a, sizeof a);
    qv_random_bytes(b, sizeof b);
    EXPECT_NE(0, memcmp(a, b, sizeof a));
}

// Only on the loopback device, and only an address that stays on it.
TEST(Root, LoopbackWanAddressOnlyOnLoAndIn127)
{
    struct Case {
        const char* device;
        const char* text;
        uint32_t address;  // host byte order; 0: none
    } cases[] = {
        {"lo", "127.0.10.1", 0x7f000a01},
        {"lo", "127.255.255.254", 0x7ffffffe},
        {"eth0", "127.0.10.1", 0},
        {"lo:0", "127.0.10.1", 0},
        {nullptr, "127.0.10.1", 0},
        {"lo", nullptr, 0},
        {"lo", "", 0},
        {"lo", "10.0.0.1", 0},
        {"lo", "128.0.0.1", 0},
        {"lo", "127.0.10", 0},
        {"lo", "127.0.10.1 ", 0},
        {"lo", "localhost", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device ? c.device : "(null)") + " " + (c.text ? c.text : "(null)"));
        EXPECT_EQ(c.address, ntohl(qv_loopback_wan_address(c.device, c.text)));
    }
}

// Small draws come from a buffer of the thread: a forked child must not hand
// out the bytes its parent hands out next (tags and branches would repeat).
TEST(Root, ForkedChildDrawsOtherRandomBytes)
{
    unsigned char first[4];
    qv_random_bytes(first, sizeof first);  // the parent's buffer now holds more
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsigned char drawn[16];
        qv_random_bytes(drawn, sizeof drawn);
        _exit(write(fds[1], drawn, sizeof drawn) == static_cast<ssize_t>(sizeof drawn) ? 0 : 1);
    }
    close(fds[1]);
    unsigned char parent[16], fromChild[16];
    qv_random_bytes(parent, sizeof parent);
    ssize_t got = read(fds[0], fromChild, sizeof fromChild);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(static_cast<ssize_t>(sizeof fromChild), got);
    EXPECT_NE(0, memcmp(parent, fromChild, sizeof parent));
}
