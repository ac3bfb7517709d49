// qv_ata with the simulated chip and a private D-Bus (scripts/peers/dbus,
// watched with dbus-monitor), driven with tools/phone and read with
// tools/nvram as a person would: the daemon starts the chip as the device
// does (coefficients from the root's files, calibration, every LED off,
// "boot" 2 at the end); hook changes reach the status keys, the LED files
// and the line modes (on hook: STANDBY at once and again when the 2 s timer
// has passed); flash and digits reach the bus; chip faults send "lcdgui"
// and their standard-output line; a T.38 data error ends the call once. The
// chip keeps its state when the daemon ends. Without a chip the daemon ends
// at once with status 255. Fax tones need detection switched on by call
// set-up, which call control does not do yet: VineticEventsTest covers them.
#include "DBusPeer.h"
#include "QvAtaProcess.h"
#include "TestRoot.h"
#include "VcTestEnv.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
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

int occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

std::string phone(std::vector<std::string> args)
{
    qvtest::ToolResult r = qvtest::runTool("tools/phone/phone", args);
    EXPECT_EQ(0, r.status) << r.err;
    return r.out;
}

class PhoneShow : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_mac", "00:11:22:33:44:55\n");
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_alias", "VLQ7316\n");
        for (int p = 0; p < 16; ++p)
            qvtest::writeRootFile(("/proc/qvboard/led" + std::to_string(p)).c_str(), "-\n");
        ASSERT_EQ(0, nvram_set(":syslog_id", "qvphone"));
        ASSERT_EQ(0, nvram_set("208", "1")); // debug
        ASSERT_EQ(0, nvram_commit());
    }

    void TearDown() override
    {
        qv.kill();
        watch.stop();
        bus.reset();
        chip.stop();
    }

    // Starts qv_ata with QV_ROOT set and, when withBus, the private D-Bus.
    void start(bool withBus = false)
    {
        std::vector<std::string> env;
        if (withBus) {
            bus = std::make_unique<qvtest::DBusPeer>(qvtest::root() + "/bus");
            ASSERT_TRUE(bus->start()) << "dbus-daemon did not start, see " << qvtest::root() << "/bus";
            ASSERT_TRUE(watch.start(bus->address(), qvtest::root() + "/monitor.out")) << "dbus-monitor did not start";
            env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus->address());
        }
        ASSERT_TRUE(qv.start(qvtest::root() + "/stdout", env));
    }

    std::string log() const
    {
        std::string tag = "qvphone[" + std::to_string(qv.pid()) + "]: ";
        std::string out;
        for (auto const& l : qvtest::logLinesSince(0)) {
            if (l.find(tag) != std::string::npos)
                out += qvtest::logMessage(l) + "\n";
        }
        return out;
    }

    bool inLog(const std::string& text) const { return log().find(text) != std::string::npos; }

    // Waits until the text is in qv_ata's log `times` times; false after
    // about 60 s or when qv_ata ended.
    bool waitForLog(const std::string& text, int times = 1)
    {
        return qv.waitUntil([&] { return occurrences(log(), text) >= times; }, 60000, 50);
    }

    // Waits for qv_ata to end; its wait status, or -1 after about 60 s.
    int waitForEnd() { return qv.waitForEnd(); }

    std::string nvramGet(const std::string& key)
    {
        qvtest::ToolResult r = qvtest::runTool("tools/nvram/nvram", {"get", key});
        return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "(" + r.err + ")";
    }

    std::string led(int port) { return qvtest::readRootFile(("/proc/qvboard/led" + std::to_string(port)).c_str()); }

    int standbys(int phoneNumber)
    {
        return lineCount(phone({std::to_string(phoneNumber), "history"}), "phone " + std::to_string(phoneNumber) +
                                                                               " line STANDBY");
    }

    void waitForStarted()
    {
        ASSERT_TRUE(waitForLog("Vinetic::init, Initialization done.")) << "qv_ata did not start the chip";
        ASSERT_TRUE(waitForLog("Register event listener Vinetic"));
        ASSERT_TRUE(waitForLog("No Radius Server configured")) << "qv_ata did not reach its main loop";
    }

    qvtest::ChipsimDaemon chip;
    std::unique_ptr<qvtest::DBusPeer> bus;
    qvtest::DBusWatch watch;
    qvtest::QvAtaRun qv;
};

TEST_F(PhoneShow, TheDaemonStartsTheChipAsTheDeviceDoes)
{
    ASSERT_TRUE(chip.start()) << "qv_chipsim did not start";
    start(true);
    waitForStarted();
    EXPECT_TRUE(watch.waitFor("boot", "1", 10000));
    EXPECT_TRUE(watch.waitFor("boot", "2", 10000)) << "the chip is ready";

    std::string stats = phone({"chip", "stats"});
    EXPECT_NE(std::string::npos, stats.find("handles-voice=2 handles-nat=1")) << stats;
    EXPECT_NE(std::string::npos, stats.find("refused=0")) << stats;
    EXPECT_EQ(32, lineCount(phone({"chip", "maps"}), "map dev=0 COD"));
    std::string trace = phone({"chip", "trace"});
    EXPECT_EQ(16, lineCount(trace, "coef_download dev 0 ch ")) << trace;
    EXPECT_EQ(16, occurrences(trace, "'USA10.BIN' -> 0"));
    EXPECT_EQ(16, lineCount(trace, "line_calibrate dev 0 ch "));
    EXPECT_EQ(4, lineCount(trace, "pcm_if_cfg dev 0 if "));
    EXPECT_EQ(16, lineCount(trace, "cid_cfg dev 0 ch "));
    EXPECT_EQ(14, lineCount(trace, "tone_table_set index "));
    std::string tones = phone({"chip", "tones"});
    EXPECT_NE(std::string::npos, tones.find("tone 34: simple A=350Hz@-130 B=440Hz@-130 steps 16383:AB loops 0 pause 0"))
        << tones;
    EXPECT_NE(std::string::npos, tones.find("tone 35: composed 33+34 loops 0")) << tones;
    for (int p = 0; p < 16; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ("0", led(p));
        EXPECT_EQ("On Hook", nvramGet(":" + std::to_string(4901 + p)));
        std::string shown = phone({std::to_string(p + 1), "show"});
        EXPECT_NE(std::string::npos, shown.find("line=STANDBY")) << shown;
        EXPECT_NE(std::string::npos,
                  shown.find("setup: coef='USA10.BIN'(38 bytes) calibration=ok cid-standard=0 onhook=400-401 "
                             "flash=300-1100"))
            << shown;
    }
}

TEST_F(PhoneShow, WhatAPersonDoesReachesTheDaemon)
{
    ASSERT_TRUE(chip.start()) << "qv_chipsim did not start";
    start(true);
    waitForStarted();

    // Off hook: the bus event, the status key, the LED and the line.
    phone({"5", "offhook"});
    ASSERT_TRUE(waitForLog("Dispatching event 3 (PHONE_OFF_HOOK) on port 4:0"));
    ASSERT_TRUE(waitForLog("Vinetic::processEvent, Phone at port 4 is off-hook"));
    EXPECT_EQ("Off Hook", nvramGet(":4905"));
    EXPECT_EQ("1", led(4));
    EXPECT_EQ(0u, phone({"5", "show"}).find("phone 5 (port 4): hook=off line=ACTIVE "));

    // Digits and flash.
    phone({"5", "dial", "5*#"});
    phone({"5", "dial", "0", "pulse"});
    EXPECT_TRUE(waitForLog("Dispatching event 5 (PHONE_DIALING) on port 4:0", 4));
    for (const char* d : {"mapped to 5", "mapped to *", "mapped to #"})
        EXPECT_TRUE(inLog(std::string("DTMF_DIGIT event received: local 1, network 0, digit ")) && inLog(d)) << d;
    phone({"5", "flash"});
    EXPECT_TRUE(waitForLog("Dispatching event 4 (PHONE_FLASH) on port 4:0"));

    // Faults: D-Bus "lcdgui" and, for over-current, a standard-output line.
    const struct {
        const char* fault;
        const char* value;
    } faults[] = {{"overcurrent", "246"}, {"fifo", "128"}, {"overtemp", "245"}, {"ssi", "144"}};
    for (auto& f : faults) {
        phone({"5", "fault", f.fault});
        EXPECT_TRUE(watch.waitFor("lcdgui", f.value, 20000)) << f.fault;
    }
    EXPECT_NE(std::string::npos, qvtest::readRootFile("/stdout").find("FAULT: OVERCURRENT on port 4 at time "));

    // A T.38 data error ends the call once; the second is only logged.
    phone({"coder", "4", "t38error"});
    EXPECT_TRUE(waitForLog("Dispatching event 19 (CALL_COMPLETED) on port 4:0"));
    EXPECT_TRUE(waitForLog("CallControl::setStatus, port 4:0 CALL_HANGUP"));
    phone({"coder", "4", "t38error"});
    EXPECT_TRUE(waitForLog("Vinetic, Already processed previous T38 data error on port 4:0"));
    EXPECT_EQ(1, occurrences(log(), "Dispatching event 19 (CALL_COMPLETED)"));

    // On hook: STANDBY at once, and again once the 2 s on-hook timer has
    // expired (the poll looks at least every 3 s).
    int before = standbys(5);
    phone({"5", "onhook"});
    ASSERT_TRUE(waitForLog("Dispatching event 2 (PHONE_ON_HOOK) on port 4:0"));
    ASSERT_TRUE(waitForLog("Vinetic::processEvent, Phone at port 4 is on-hook"));
    EXPECT_EQ("On Hook", nvramGet(":4905"));
    // The LED file is rewritten in place: wait for the write to finish.
    EXPECT_TRUE(qv.waitUntil([&] { return led(4) == "0"; }, 5000, 50)) << led(4);
    EXPECT_EQ(0u, phone({"5", "show"}).find("phone 5 (port 4): hook=on line=STANDBY "));
    // The first at once; under load the timer's may already have followed.
    EXPECT_LE(before + 1, standbys(5));
    auto second = [&] { return standbys(5) >= before + 2; };
    EXPECT_TRUE(qv.waitUntil(second, 20000, 200));

    // The chip outlives the daemon: its descriptors are given back and the
    // phone is still there.
    ASSERT_EQ(0, qv.signal(SIGTERM));
    int status = waitForEnd();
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
    phone({"5", "offhook"});
    EXPECT_EQ(0u, phone({"5", "show"}).find("phone 5 (port 4): hook=off ")) << "the phone is still there";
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
