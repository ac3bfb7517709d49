// qv_ata and provisioning: while "ini_prov" is "0", or "ini_prov" is set and
// "config_changed" is "1", the daemon does not get past its configuration
// load (no "Program starting"); it goes on soon after provisioning ends.
// The store is shared with the daemon, as the provisioning program shares it
// on the device. The simulated voice chip runs beside the daemon.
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
using qvtest::pauseMs;

class ProvisioningWait : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, access(qvAtaPath().c_str(), X_OK)) << qvAtaPath();
        ASSERT_TRUE(chip.start()) << "qv_chipsim did not start";
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_mac", "00:11:22:33:44:55\n");
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_alias", "VLQ7316\n");
        ASSERT_EQ(0, nvram_set(":syslog_id", "qvprov"));
        ASSERT_EQ(0, nvram_set("208", "2"));  // log at info
        ASSERT_EQ(0, nvram_commit());
    }

    void TearDown() override {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        chip.stop();
    }

    void start() {
        child = qvtest::startQvAta(qvtest::root() + "/stdout");
        ASSERT_GE(child, 0);
    }

    bool started() const {
        std::string tag = "qvprov[" + std::to_string(child) + "]: ";
        for (auto const& l : qvtest::logLinesSince(0)) {
            if (l.find(tag) != std::string::npos && l.find("Program starting") != std::string::npos)
                return true;
        }
        return false;
    }

    bool alive() {
        int status;
        if (waitpid(child, &status, WNOHANG) == child) {
            child = -1;
            return false;
        }
        return true;
    }

    // Provisioning is running: the daemon stays in its load; once end()
    // ends provisioning it starts (the bound only says "it did start").
    void expectWaitThenStart(void (*end)()) {
        start();
        pauseMs(2500);
        ASSERT_TRUE(alive()) << "qv_ata ended while provisioning ran";
        EXPECT_FALSE(started()) << "qv_ata started while provisioning ran";
        end();
        bool done = false;
        for (int i = 0; i < 300 && !done; ++i) {
            pauseMs(100);
            done = started();
            ASSERT_TRUE(alive()) << "qv_ata ended";
        }
        EXPECT_TRUE(done) << "qv_ata did not start after provisioning ended";
        ASSERT_EQ(0, kill(child, SIGTERM));
        int status = 0;
        waitpid(child, &status, 0);
        child = -1;
    }

    qvtest::ChipsimDaemon chip;
    pid_t child = -1;
};

TEST_F(ProvisioningWait, IniProvZero) {
    ASSERT_EQ(0, nvram_set("ini_prov", "0"));
    expectWaitThenStart([] { nvram_unset("ini_prov"); });
}

TEST_F(ProvisioningWait, IniProvZeroThenOne) {
    ASSERT_EQ(0, nvram_set("ini_prov", "0"));
    expectWaitThenStart([] { nvram_set("ini_prov", "1"); });
}

TEST_F(ProvisioningWait, ConfigChanged) {
    ASSERT_EQ(0, nvram_set("ini_prov", "1"));
    ASSERT_EQ(0, nvram_set("config_changed", "1"));
    expectWaitThenStart([] { nvram_set("config_changed", "0"); });
}

}  // namespace
