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
        qv.kill();
        chip.stop();
    }

    // Starts qv_ata with QV_ROOT set and no D-Bus variables.
    void start()
    {
        ASSERT_TRUE(qv.start(qvtest::root() + "/stdout"));
    }

    bool inLog(const std::string& text) const { return qv.logged(text); }

    // Waits until the text is in qv_ata's log; false after about 60 s or
    // when qv_ata ended without logging it.
    bool waitForLog(const std::string& text) { return qv.waitForLog({text}); }

    qvtest::ChipsimDaemon chip;
    qvtest::QvAtaRun qv;
};

TEST_F(PhoneShow, PhoneOffHookShowsOffHook)
{
    ASSERT_TRUE(chip.start()) << "qv_chipsim did not start";
    start();
    ASSERT_TRUE(waitForLog("Vinetic::init, Initialization done.")) << "qv_ata did not start the chip";
    ASSERT_TRUE(waitForLog("Register event listener Vinetic"));
    ASSERT_TRUE(waitForLog("No Radius Server configured")) << "qv_ata did not reach its main loop";

    // qv_ata holds its two descriptors and every port's resources.
    qvtest::ToolResult stats = qvtest::runTool("tools/phone/phone", {"chip", "stats"});
    ASSERT_EQ(0, stats.status) << stats.err;
    EXPECT_NE(std::string::npos, stats.out.find("handles-voice=2")) << stats.out;
    EXPECT_NE(std::string::npos, stats.out.find("refused=0")) << stats.out;
    qvtest::ToolResult maps = qvtest::runTool("tools/phone/phone", {"chip", "maps"});
    EXPECT_EQ(32, lineCount(maps.out, "map dev=0 COD")) << maps.out;

    qvtest::ToolResult r = qvtest::runTool("tools/phone/phone", {"1", "offhook"});
    ASSERT_EQ(0, r.status) << r.err;
    r = qvtest::runTool("tools/phone/phone", {"1", "show"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.out.find("phone 1 (port 0): hook=off ")) << r.out;
    r = qvtest::runTool("tools/phone/phone", {"show"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("phone 1 (port 0): hook=off ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("phone 2 (port 1): hook=on ")) << r.out;

    // A digit reaches the daemon's poll on call control's thread.
    r = qvtest::runTool("tools/phone/phone", {"1", "dial", "5"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(waitForLog("Vinetic::run, Event 0x31000001 on dev/ch 0:0 module 1 not handled"));

    // The chip outlives the daemon: its descriptors are given back, the
    // phone is still off hook.
    ASSERT_EQ(0, qv.signal(SIGTERM));
    int status = qv.waitForEnd();
    ASSERT_NE(-1, status) << "qv_ata did not end";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    std::string after;
    qvtest::eventually(
        [&] {
            after = qvtest::control("chip stats");
            return after.find("handles-voice=0") != std::string::npos;
        },
        4000, 20);
    EXPECT_NE(std::string::npos, after.find("handles-voice=0")) << after;
    r = qvtest::runTool("tools/phone/phone", {"1", "show"});
    EXPECT_EQ(0u, r.out.find("phone 1 (port 0): hook=off ")) << r.out;
}

TEST_F(PhoneShow, WithoutAChipTheDaemonEnds)
{
    start();
    int status = qv.waitForEnd();
    ASSERT_NE(-1, status) << "qv_ata did not end";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(255, WEXITSTATUS(status));
    EXPECT_TRUE(inLog("Invalid VINETIC chip detected. Program exits."));
    EXPECT_FALSE(inLog("Register event listener"));
}

} // namespace
