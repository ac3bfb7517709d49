// The main loop's commit step with a moved wall clock and live calls, its
// system information lines, the board-file reader, and safe_reboot waiting
// for provisioning before it records a reboot (in a forked child, as it
// ends the process).
#include "Call.h"
#include "MainLoop.h"
#include "TestRoot.h"
#include "Utils.h"
#include "dbgstream.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int countMessages(std::vector<std::string> const& lines, std::string const& prefix)
{
    int n = 0;
    for (auto const& l : lines)
        n += qvtest::logMessage(l).find(prefix) != std::string::npos;
    return n;
}

} // namespace

// A commit needs both a passed due time and a call count of 0. The due time is passed by
// reference, and commitIfDue() moves it forward only when it commits.
TEST(MainLoop, PeriodicCommitWaitsForTheLastCall)
{
    // A shift left from another test would distort the due time computed next, so the reset comes
    // first.
    qv_clock_reset();
    time_t nextCommit = qv_time() + MainLoop::COMMIT_INTERVAL;
    const time_t first = nextCommit;
    const unsigned long commits = nvram_commit_count();
    size_t logStart = qvtest::logSize();

    EXPECT_FALSE(MainLoop::commitIfDue(nextCommit, Call::getCallCount()));
    EXPECT_EQ(nvram_commit_count(), commits);

    // One second past the interval makes the commit due without waiting for it.
    qv_clock_shift_wall(MainLoop::COMMIT_INTERVAL + 1);
    {
        // The object counts as a call from construction to the end of this block, even though it
        // is not started.
        Call call(0, 0, true); // a session never started
        ASSERT_EQ(Call::getCallCount(), 1);
        EXPECT_FALSE(MainLoop::commitIfDue(nextCommit, Call::getCallCount()));
        EXPECT_FALSE(MainLoop::commitIfDue(nextCommit, Call::getCallCount()));
        EXPECT_EQ(nvram_commit_count(), commits);
        // The due time stays put while a call blocks the commit, so the first check after the last
        // call commits at once and does not wait for another interval.
        EXPECT_EQ(nextCommit, first);
    }
    ASSERT_EQ(Call::getCallCount(), 0);
    EXPECT_TRUE(MainLoop::commitIfDue(nextCommit, Call::getCallCount()));
    EXPECT_EQ(nvram_commit_count(), commits + 1);
    // The new due time lies at least one interval after the old one, which is why the check that
    // follows is refused again.
    EXPECT_GE(nextCommit, first + MainLoop::COMMIT_INTERVAL);

    // The next one is another interval away.
    EXPECT_FALSE(MainLoop::commitIfDue(nextCommit, Call::getCallCount()));
    qv_clock_shift_wall(MainLoop::COMMIT_INTERVAL + 1);
    EXPECT_TRUE(MainLoop::commitIfDue(nextCommit, Call::getCallCount()));
    EXPECT_EQ(nvram_commit_count(), commits + 2);
    qv_clock_reset();

    auto lines = qvtest::logLinesSince(logStart);
    // Two commits give two of each line, so the refused checks wrote none.
    EXPECT_EQ(countMessages(lines, "System uptime: "), 2);
    EXPECT_EQ(countMessages(lines, "System memory: "), 2);
}

TEST(MainLoop, SystemInfoLinesCarryTheMovedUptime)
{
    size_t logStart = qvtest::logSize();
    // The shift is added to the real uptime, so the figure checked below is a lower bound and not
    // an exact value.
    qv_clock_shift_uptime(100000);
    MainLoop::logSystemInfo();
    qv_clock_reset();
    auto lines = qvtest::logLinesSince(logStart);
    ASSERT_EQ(lines.size(), 2u);
    std::string uptime = qvtest::logMessage(lines[0]);
    // rfind() with position 0 matches only at the start of the string, which makes the substr()
    // below cut exactly the prefix.
    ASSERT_EQ(uptime.rfind("[0.0.0.0] System uptime: ", 0), 0u) << uptime;
    EXPECT_GE(std::stol(uptime.substr(strlen("[0.0.0.0] System uptime: "))), 100000);
    std::string memory = qvtest::logMessage(lines[1]);
    ASSERT_EQ(memory.rfind("[0.0.0.0] System memory: ", 0), 0u) << memory;
    EXPECT_EQ(std::count(memory.begin(), memory.end(), '/'), 3);
}

// readBoardLine() returns the first line with its line feed in a buffer that the caller frees with
// delete[], or null when the file is absent. lineLength() leaves out the line end: 7 for
// "VLQ7316\n", 1 for "a\r\n".
TEST(MainLoop, BoardLinesKeepTheirLineEnd)
{
    qvtest::writeRootFile("/proc/qvboard/dev_info/dev_alias", "VLQ7316\nsecond line\n");
    char* model = MainLoop::readBoardLine("/proc/qvboard/dev_info/dev_alias");
    ASSERT_NE(model, nullptr);
    EXPECT_STREQ(model, "VLQ7316\n");
    EXPECT_EQ(MainLoop::lineLength(model), 7u);
    delete[] model;
    EXPECT_EQ(MainLoop::readBoardLine("/proc/qvboard/dev_info/absent"), nullptr);
    EXPECT_EQ(MainLoop::lineLength("a\r\n"), 1u);
}

TEST(SafeReboot, WaitsForProvisioningThenRecordsTheReboot)
{
    // Set before the fork, so that the child finds provisioning running from its first look.
    ASSERT_EQ(nvram_set("provision_state", "1"), 0);
    ASSERT_FALSE(qvtest::rootFileExists("/var/run/reboot.requested"));
    size_t logStart = qvtest::logSize();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        safe_reboot();
        // A status of its own, different from the 255 expected below; it also keeps the child from
        // running on into the rest of the tests.
        _exit(3);  // not reached
    }

    // Provisioning runs: the child keeps waiting and records nothing.
    safe_sleep(1, 500);
    int status = 0;
    // With WNOHANG, 0 means that the child exists and has not ended yet.
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
    EXPECT_FALSE(qvtest::rootFileExists("/var/run/reboot.requested"));
    EXPECT_EQ(countMessages(qvtest::logLinesSince(logStart), "System will reboot"), 0);

    // The child has to see this change made by another process, so it must read the store again
    // while it waits.
    ASSERT_EQ(nvram_set("provision_state", "0"), 0);
    pid_t done = 0;
    // The polling is bounded, so a child that never ends fails the test instead of hanging it.
    for (int i = 0; i < 300 && done == 0; ++i) {
        safe_sleep(0, 100);
        done = waitpid(child, &status, WNOHANG);
    }
    if (done == 0) {
        // The child is killed and reaped before the failure is reported, so that no process is
        // left behind.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "safe_reboot did not end after provisioning finished";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_TRUE(qvtest::rootFileExists("/var/run/reboot.requested"));
    // The record carries the process id, which ties it to this child.
    EXPECT_NE(qvtest::readRootFile("/var/run/reboot.requested").find("reboot " + std::to_string(child)),
              std::string::npos);
    auto lines = qvtest::logLinesSince(logStart);
    bool logged = false;
    for (auto const& l : lines)
        logged = logged || (qvtest::logMessage(l).find("System will reboot") != std::string::npos &&
                             qvtest::logLevel(l) == "ERROR");
    EXPECT_TRUE(logged);
    nvram_unset("provision_state");
}
