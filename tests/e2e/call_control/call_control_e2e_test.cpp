// Call control in the running daemon, without a D-Bus bus: the call-control
// thread started by main polls the chip and supervises idle off-hook phones,
// and the main loop's uptime timers play and end the warning. A phone left
// off hook hears the receiver-off-hook tone once its 60 s of uptime have
// passed (real time: the daemon's clock cannot be moved from here; the
// in-process tests move it), and hanging up ends the tone at once.
#include "QvAtaProcess.h"
#include "TestRoot.h"
#include "VcTestEnv.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string phone(std::vector<std::string> args)
{
    qvtest::ToolResult r = qvtest::runTool("tools/phone/phone", args);
    EXPECT_EQ(0, r.status) << r.err;
    return r.out;
}

// The "tone=" field of a phone's line in "phone N show".
std::string toneOf(int phoneNumber)
{
    std::string s = phone({std::to_string(phoneNumber), "show"});
    size_t at = s.find(" tone=");
    size_t end = s.find(" lamp=", at);
    return at == std::string::npos || end == std::string::npos ? "?" : s.substr(at + 6, end - at - 6);
}

class CallControlDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_mac", "00:11:22:33:44:55\n");
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_alias", "VLQ7316\n");
        for (int p = 0; p < 16; ++p)
            qvtest::writeRootFile(("/proc/qvboard/led" + std::to_string(p)).c_str(), "-\n");
        ASSERT_EQ(0, nvram_set(":syslog_id", "qvcall"));
        ASSERT_EQ(0, nvram_set("208", "1")); // debug lines
        ASSERT_EQ(0, nvram_commit());
    }
    void TearDown() override
    {
        qv.kill();
        chip.stop();
    }

    bool waitForLog(const std::string& text) { return qv.waitForLog({text}); }

    qvtest::ChipsimDaemon chip;
    qvtest::QvAtaRun qv;
};

TEST_F(CallControlDaemon, IdleOffHookPhoneHearsTheHowlerWithoutDBus)
{
    ASSERT_TRUE(chip.start()) << "qv_chipsim did not start";
    ASSERT_TRUE(qv.start(qvtest::root() + "/stdout", {})); // no DBUS_SYSTEM_BUS_ADDRESS: no bus
    ASSERT_TRUE(waitForLog("Register event listener Vinetic"));
    ASSERT_TRUE(waitForLog("No Radius Server configured")) << "qv_ata did not reach its main loop";

    phone({"4", "offhook"});
    ASSERT_TRUE(waitForLog("Vinetic::processEvent, Phone at port 3 is off-hook")) << "the thread polls the chip";
    // Off-hook gives dial tone.
    ASSERT_TRUE(qv.waitUntil([&] { return toneOf(4) != "none"; }, 5000, 50)) << "no dial tone";
    std::string dialTone = toneOf(4);

    // 60 s of idle off-hook (plus up to one 3 s poll step before arming).
    ASSERT_TRUE(qv.waitUntil([&] { return toneOf(4) != dialTone; }, 80000, 500)) << "no warning tone";
    EXPECT_NE(std::string::npos, toneOf(4).find(",phone)")) << toneOf(4);

    phone({"4", "onhook"});
    EXPECT_TRUE(qv.waitUntil([&] { return toneOf(4) == "none"; }, 5000, 50)) << "hanging up ends the warning";
}

} // namespace
