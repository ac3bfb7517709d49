// qv_ata as a whole program: started under a private root with board files
// and a seeded store, it logs its start-up lines with the configured ident,
// writes the log level default back, and ends by SIGTERM or SIGINT after
// logging the signal. Also checks that the host binary cannot reach the
// reboot system call. D-Bus is absent (no bus variables), as allowed; the
// simulated voice chip runs beside it.
#include "QvAtaProcess.h"
#include "TestRoot.h"
#include "VcTestEnv.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using qvtest::qvAtaPath;

class QvAtaStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(access(qvAtaPath().c_str(), X_OK), 0) << qvAtaPath();
        ASSERT_TRUE(chip.start()) << "qv_chipsim did not start";
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_mac", "00:11:22:33:44:55\n");
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_alias", "VLQ7316\n");
        ASSERT_EQ(nvram_set("68", "1.2.3.4"), 0);
        ASSERT_EQ(nvram_set(":syslog_id", "qvtest"), 0);
        ASSERT_EQ(nvram_set("208", "2"), 0);
        ASSERT_EQ(nvram_commit(), 0);
    }

    void TearDown() override
    {
        qv.kill();
        chip.stop();
    }

    // Starts qv_ata with QV_ROOT set and no D-Bus variables; its standard
    // output goes to <root>/stdout.<n>.
    void start()
    {
        stdoutPath = qvtest::root() + "/stdout." + std::to_string(++started);
        ASSERT_TRUE(qv.start(stdoutPath));
    }

    static bool has(std::vector<std::string> const& lines, std::string const& text)
    {
        for (auto const& l : lines) {
            if (l.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // Waits until every text is in qv_ata's log; false after about 60 s, or
    // (with a failure) when qv_ata ended first.
    bool waitForLog(std::vector<std::string> const& texts)
    {
        bool all = qv.waitForLog(texts);
        if (qv.ended()) {
            ADD_FAILURE() << "qv_ata ended early, status " << qv.status();
            return false;
        }
        return all;
    }

    void startAndStopBy(int sig)
    {
        start();
        std::vector<std::string> startLines = {
            "INFO: [1.2.3.4] VLQ7316 Program starting",
            ": 1.2.3.4",
            "INFO: [1.2.3.4] System uptime: ",
            "INFO: [1.2.3.4] System memory: ",
            "INFO: [1.2.3.4] No Radius Server configured",  // the last line before the main loop
        };
        ASSERT_TRUE(waitForLog(startLines)) << ::testing::PrintToString(qv.log());
        ASSERT_EQ(qv.signal(sig), 0);
        int status = qv.waitForEnd();
        ASSERT_NE(status, -1) << "qv_ata did not end after signal " << sig;
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig);
        }

        auto lines = qv.log();
        EXPECT_TRUE(has(lines, "ERROR: [1.2.3.4] Signal " + std::to_string(sig) + " received"))
            << ::testing::PrintToString(lines);
        // The start line comes before the model/version line.
        size_t starting = 0, model = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find("VLQ7316 Program starting") != std::string::npos && !starting)
                starting = i + 1;
            if (lines[i].find(": 1.2.3.4") != std::string::npos &&
                lines[i].find("Program starting") == std::string::npos && !model)
                model = i + 1;
        }
        EXPECT_GT(starting, 0u);
        EXPECT_GT(model, starting);

        std::string banner = qvtest::readRootFile(stdoutPath.substr(qvtest::root().size()).c_str());
        EXPECT_EQ(banner.rfind("VLQ7316 Program version 1.2.3.4 starting, compiled on ", 0), 0u) << banner;
    }

    qvtest::ChipsimDaemon chip;
    qvtest::QvAtaRun qv;
    int started = 0;
    std::string stdoutPath;
};

} // namespace

TEST_F(QvAtaStart, StartsAndEndsBySigterm)
{
    startAndStopBy(SIGTERM);
}

TEST_F(QvAtaStart, StartsAndEndsBySigint)
{
    startAndStopBy(SIGINT);
}

TEST_F(QvAtaStart, MissingLogLevelIsWrittenBackAsZero)
{
    ASSERT_EQ(nvram_unset("208"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    start();
    // With level 0 nothing is logged; the store shows when the level was read.
    char const* level = nullptr;
    qvtest::eventually([&] { return (level = nvram_get("208")) != nullptr; }, 60000, 100);
    ASSERT_NE(level, nullptr);
    EXPECT_STREQ(level, "0");
    ASSERT_EQ(qv.signal(SIGTERM), 0);
    int status = qv.waitForEnd();
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(QvAtaBinary, HasNoRebootSymbol)
{
    for (char const* flag : {"-D", "-a"}) {
        SCOPED_TRACE(flag);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        std::string path = qvAtaPath();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            char const* argv[] = {"nm", flag, path.c_str(), nullptr};
            execvp("nm", const_cast<char**>(argv));
            _exit(127);
        }
        close(fds[1]);
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0)
                out.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nm failed";
        ASSERT_FALSE(out.empty());
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            if (end == std::string::npos)
                end = out.size();
            std::string line = out.substr(pos, end - pos);
            pos = end + 1;
            size_t sp = line.find_last_of(' ');
            std::string sym = sp == std::string::npos ? line : line.substr(sp + 1);
            sym = sym.substr(0, sym.find('@'));
            EXPECT_NE(sym, "reboot") << line;
        }
    }
}
