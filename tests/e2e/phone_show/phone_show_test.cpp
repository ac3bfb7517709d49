// qv_ata with the simulated chip, driven with tools/phone as a person would:
// the daemon opens the chip and takes the ports' resources at start, a phone
// taken off hook shows so, digits dialled reach the daemon's poll, and the
// chip keeps its state when the daemon ends. Without a chip the daemon ends
// at once with status 255. D-Bus is absent (no bus variables), as allowed.
#include "QvAtaProcess.h"
#include "TestRoot.h"
#include "VcTestEnv.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using qvtest::pauseMs;

int lineCount(const std::string& text, const std::string& prefix)
{
    int n = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(pos, prefix.size(), prefix) == 0)
            ++n;
        pos = end + 1;
    }
    return n;
}

class PhoneShow : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_mac", "00:11:22:33:44:55\n");
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_alias", "VLQ7316\n");
        ASSERT_EQ(0, nvram_set(":syslog_id", "qvphone"));
        ASSERT_EQ(0, nvram_set("208", "1")); // debug
        ASSERT_EQ(0, nvram_commit());
    }

    void TearDown() override
    {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            child = -1;
        }
        chip.stop();
    }

    // Starts qv_ata with QV_ROOT set and no D-Bus variables.
    void start()
    {
        child = qvtest::startQvAta(qvtest::root() + "/stdout");
        ASSERT_GE(child, 0);
        pid = child;
    }

    bool inLog(const std::string& text) const
    {
        std::string tag = "qvphone[" + std::to_string(pid) + "]: ";
        for (auto const& l : qvtest::logLinesSince(0)) {
            if (l.find(tag) != std::string::npos && qvtest::logMessage(l).find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // Waits until the text is in qv_ata's log; false after about 60 s or
    // when qv_ata ended.
    bool waitForLog(const std::string& text)
    {
        int status = 0;
        switch (qvtest::waitWhileRunning(child, status, [&] { return inLog(text); }, 60000, 100)) {
        case qvtest::WaitResult::Done:
            return true;
        case qvtest::WaitResult::Ended:
            exitStatus = status;
            return inLog(text);
        case qvtest::WaitResult::TimedOut:
            break;
        }
        return false;
    }

    // Waits for qv_ata to end; its wait status, or -1 after about 60 s.
    int waitForEnd()
    {
        if (child <= 0)
            return exitStatus;
        return qvtest::waitForExit(child);
    }

    vctest::ChipsimDaemon chip;
    pid_t child = -1;
    pid_t pid = -1;
    int exitStatus = -1;
};

TEST_F(PhoneShow, PhoneOffHookShowsOffHook)
{
    ASSERT_TRUE(chip.start()) << "qv_chipsim did not start";
    start();
    ASSERT_TRUE(waitForLog("Vinetic::init, Initialization done.")) << "qv_ata did not start the chip";
    ASSERT_TRUE(waitForLog("Register event listener Vinetic"));
    ASSERT_TRUE(waitForLog("No Radius Server configured")) << "qv_ata did not reach its main loop";

    // qv_ata holds its two descriptors and every port's resources.
    vctest::ToolResult stats = vctest::runTool("tools/phone/phone", {"chip", "stats"});
    ASSERT_EQ(0, stats.status) << stats.err;
    EXPECT_NE(std::string::npos, stats.out.find("handles-voice=2")) << stats.out;
    EXPECT_NE(std::string::npos, stats.out.find("refused=0")) << stats.out;
    vctest::ToolResult maps = vctest::runTool("tools/phone/phone", {"chip", "maps"});
    EXPECT_EQ(32, lineCount(maps.out, "map dev=0 COD")) << maps.out;

    vctest::ToolResult r = vctest::runTool("tools/phone/phone", {"1", "offhook"});
    ASSERT_EQ(0, r.status) << r.err;
    r = vctest::runTool("tools/phone/phone", {"1", "show"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.out.find("phone 1 (port 0): hook=off ")) << r.out;
    r = vctest::runTool("tools/phone/phone", {"show"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("phone 1 (port 0): hook=off ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("phone 2 (port 1): hook=on ")) << r.out;

    // A digit reaches the daemon's poll on call control's thread.
    r = vctest::runTool("tools/phone/phone", {"1", "dial", "5"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(waitForLog("Vinetic::run, Event 0x31000001 on dev/ch 0:0 module 1 not handled"));

    // The chip outlives the daemon: its descriptors are given back, the
    // phone is still off hook.
    ASSERT_EQ(0, kill(child, SIGTERM));
    int status = waitForEnd();
    ASSERT_NE(-1, status) << "qv_ata did not end";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    std::string after;
    for (int i = 0; i < 200; ++i) {
        after = vctest::control("chip stats");
        if (after.find("handles-voice=0") != std::string::npos)
            break;
        pauseMs(20);
    }
    EXPECT_NE(std::string::npos, after.find("handles-voice=0")) << after;
    r = vctest::runTool("tools/phone/phone", {"1", "show"});
    EXPECT_EQ(0u, r.out.find("phone 1 (port 0): hook=off ")) << r.out;
}

TEST_F(PhoneShow, WithoutAChipTheDaemonEnds)
{
    start();
    int status = waitForEnd();
    ASSERT_NE(-1, status) << "qv_ata did not end";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(255, WEXITSTATUS(status));
    EXPECT_TRUE(inLog("Invalid VINETIC chip detected. Program exits."));
    EXPECT_FALSE(inLog("Register event listener"));
}

} // namespace
