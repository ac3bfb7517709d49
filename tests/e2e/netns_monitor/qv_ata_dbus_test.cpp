// qv_ata's D-Bus signals on a private bus (scripts/peers/dbus), watched with
// dbus-monitor: start-up sends "boot" with "1", SIGTERM sends "sigterm"
// with "15" before the process ends by that signal, and "netstop" and
// "ipchange" sent with dbus-send reach the network monitor (call control's
// thread dispatches the bus every few seconds). The simulated voice chip
// runs beside the daemon.
#include "DBusPeer.h"
#include "Process.h"
#include "QvAtaProcess.h"
#include "TestRoot.h"
#include "VcTestEnv.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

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

class QvAtaDBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, access(qvAtaPath().c_str(), X_OK)) << qvAtaPath();
        ASSERT_TRUE(chip.start()) << "qv_chipsim did not start";
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_mac", "00:11:22:33:44:55\n");
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_alias", "VLQ7316\n");
        ASSERT_EQ(0, nvram_set("68", "1.2.3.4"));
        ASSERT_EQ(0, nvram_set("208", "1"));  // DEBUG
        ASSERT_EQ(0, nvram_set("wan_device", "lo"));
        ASSERT_EQ(0, nvram_commit());
        peer = std::make_unique<qvtest::DBusPeer>(qvtest::root() + "/bus");
        ASSERT_TRUE(peer->start()) << "dbus-daemon did not start, see " << qvtest::root() << "/bus";
        ASSERT_TRUE(watch.start(peer->address(), qvtest::root() + "/monitor.out")) << "dbus-monitor did not start";
    }

    void TearDown() override
    {
        qv.kill();
        watch.stop();
        peer.reset();
        chip.stop();
    }

    void start()
    {
        ASSERT_TRUE(qv.start(qvtest::root() + "/qv_ata.out", {"DBUS_SYSTEM_BUS_ADDRESS=" + peer->address()}, true));
    }

    // Waits until the log holds text; false after about ms, or (with a
    // failure) when qv_ata ended first.
    bool waitForLog(std::string const& text, int ms)
    {
        bool logged = qv.waitForLog({text}, ms);
        if (qv.ended()) {
            ADD_FAILURE() << "qv_ata ended early, status " << qv.status();
            return false;
        }
        return logged;
    }

    int dbusSend(char const* member, char const* arg)
    {
        return qvtest::runProgram({"/usr/bin/dbus-send", "--bus=" + peer->address(), "--type=signal",
                                   "/com/quorvantel/dbus/app", std::string("com.quorvantel.dbus.signal.") + member,
                                   std::string("string:") + arg});
    }

    std::unique_ptr<qvtest::DBusPeer> peer;
    qvtest::DBusWatch watch;
    qvtest::ChipsimDaemon chip;
    qvtest::QvAtaRun qv;
};

} // namespace

TEST_F(QvAtaDBus, BootRequestsAndSigterm)
{
    start();
    EXPECT_TRUE(watch.waitFor("boot", "1", 30000)) << "no boot signal";
    ASSERT_TRUE(waitForLog("No Radius Server configured", 60000)) << "start-up not finished";

    ASSERT_EQ(0, dbusSend("netstop", "eth0"));
    EXPECT_TRUE(waitForLog("INFO: DBusIntf::signal_filter, Received network stop signal", 20000));
    ASSERT_EQ(0, dbusSend("ipchange", "127.0.0.1"));
    EXPECT_TRUE(waitForLog("INFO: DBusIntf::signal_filter, Received IP change signal", 20000));
    // The monitor re-read the WAN address ("lo").
    EXPECT_TRUE(waitForLog("DEBUG: NetworkMonitor::getIntfAddrNow, WAN address 127.0.0.1", 20000));

    ASSERT_EQ(0, qv.signal(SIGTERM));
    int status = qv.waitForEnd();
    ASSERT_NE(-1, status) << "qv_ata did not end after SIGTERM";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(watch.waitFor("sigterm", "15", 5000));

    // Nothing else of the interface was sent (the voice chip's "boot" "2"
    // is the voice device's business).
    std::vector<std::pair<std::string, std::string>> seen;
    for (auto const& s : watch.signals()) {
        if (s != std::make_pair(std::string("boot"), std::string("2")))
            seen.push_back(s);
    }
    std::vector<std::pair<std::string, std::string>> expected = {
        {"boot", "1"}, {"netstop", "eth0"}, {"ipchange", "127.0.0.1"}, {"sigterm", "15"}};
    EXPECT_EQ(expected, seen);
}
