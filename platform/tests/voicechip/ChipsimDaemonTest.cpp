// The daemon qv_chipsim and the phone tool, as the device layer and a person
// use them: the driver library over the daemon's socket (events, readiness,
// the chip outliving its client), concurrency reaching the chip, the phone
// tool's output and exit codes, bad control lines, start and stop.
#include "VcTestEnv.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace {

// The default wait of 0 ms makes this an instant look at the descriptor, fit for expecting
// silence. Callers pass a real wait when the event has to arrive from another process.
bool readable(int fd, int ms = 0)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Each test gets a daemon of its own, so chip state never carries over from one test to the next.
// The fatal assertion in SetUp keeps the test body from running without a daemon, and TearDown may
// follow a stop made by the test itself, as a second stop() only returns -1.
class ChipsimDaemonTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon.start()) << "qv_chipsim did not start"; }
    void TearDown() override { daemon.stop(); }

    qvtest::ChipsimDaemon daemon;
};

// Phones are numbered from 1 and channels from 0, so phone 4 has to show up as channel 3.
TEST_F(ChipsimDaemonTest, OffHookOfPhone4ReachesTheDriverAsLine3)
{
    int fd = qv_vc_open(QV_VC_NODE_VOICE);
    ASSERT_GE(fd, 0);
    qv_vc_event en{};
    en.ch = 3;
    en.module = QV_VC_UNIT_ALM;
    en.id = QV_VC_EV_OFFHOOK;
    // The device stays 0 from the initializer, so this enables the event for that one line and not
    // for the whole chip.
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_EVENT_ENABLE, &en));
    EXPECT_FALSE(readable(fd));

    qvtest::ToolResult r = qvtest::runTool("tools/phone/phone", {"4", "offhook"});
    ASSERT_EQ(0, r.status) << r.err;
    // The event is queued in the daemon and has to cross to this process, hence a wait of up to 5
    // s instead of an instant look.
    ASSERT_TRUE(readable(fd, 5000));
    qv_vc_event ev{};
    // With both fields at ANY the fetch takes the oldest event of any channel and overwrites the
    // two fields with the event's own.
    ev.dev = QV_VC_ANY;
    ev.ch = QV_VC_ANY;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_EVENT_FETCH, &ev));
    EXPECT_EQ(QV_VC_EV_OFFHOOK, ev.id);
    EXPECT_EQ(3, ev.ch);
    EXPECT_EQ(0, ev.more);
    qv_vc_event again{};
    again.dev = QV_VC_ANY;
    again.ch = QV_VC_ANY;
    // Fetching from an empty queue succeeds and gives id 0, which is how a client emptying the
    // queue knows when to stop.
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_EVENT_FETCH, &again));
    EXPECT_EQ(0u, again.id);
    EXPECT_FALSE(readable(fd));

    // The same with the event disabled gives nothing.
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_EVENT_DISABLE, &en));
    ASSERT_NE(std::string::npos, qvtest::control("phone 4 flash 5000").find("\nok\n")); // on hook and back
    EXPECT_FALSE(readable(fd));
    // The record can be sent again as it is, because the empty reply above put ANY back into its
    // device and channel.
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_EVENT_FETCH, &again));
    EXPECT_EQ(0u, again.id);
    EXPECT_EQ(0, qv_vc_close(fd));
}

// The line mode is set through one handle, every handle is closed, and the mode is read back
// later, so it must be kept by the chip and not by the connection.
TEST_F(ChipsimDaemonTest, TheChipOutlivesItsClient)
{
    int fd = qv_vc_open(QV_VC_NODE_VOICE);
    ASSERT_GE(fd, 0);
    qv_vc_value mode{};
    mode.ch = 2;
    mode.value = QV_VC_LINE_ACTIVE;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_LINE_MODE_SET, &mode));
    int nat = qv_vc_open(QV_VC_NODE_NAT);
    ASSERT_GE(nat, 0);
    EXPECT_NE(std::string::npos, qvtest::control("chip stats").find("handles-voice=1 handles-nat=1"));
    ASSERT_EQ(0, qv_vc_close(fd));
    ASSERT_EQ(0, qv_vc_close(nat));
    EXPECT_NE(std::string::npos, qvtest::control("chip stats").find("handles-voice=0 handles-nat=0"));

    // A client that dies without closing gives its handle back as well.
    pid_t child = fork();
    // The child leaves through _exit so that it skips the exit handlers and static destructors
    // copied from the test process, which are the parent's to run.
    if (child == 0) {
        int f = qv_vc_open(QV_VC_NODE_VOICE);
        _exit(f >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(0, WEXITSTATUS(status));
    std::string stats;
    // The daemon notices the dead client in its own time, so the count is polled up to 200 times
    // with 10 ms between, about 2 s of sleeping in all.
    for (int i = 0; i < 200; ++i) {
        stats = qvtest::control("chip stats");
        if (stats.find("handles-voice=0") != std::string::npos)
            break;
        usleep(10000);
    }
    EXPECT_NE(std::string::npos, stats.find("handles-voice=0")) << stats;

    fd = qv_vc_open(QV_VC_NODE_VOICE);
    ASSERT_GE(fd, 0);
    // Phone 3 is channel 2, the line made active before the handles were closed.
    EXPECT_NE(std::string::npos, qvtest::control("phone 3 show").find("line=ACTIVE"));
    qv_vc_value hook{};
    hook.ch = 2;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_HOOK_GET, &hook));
    EXPECT_EQ(0u, hook.value);
    qv_vc_close(fd);
}

// A request counts as interleaved when it enters the chip while another is still inside. The first
// half proves that a lock in the caller brings this to zero, the second that the count does rise
// without one.
TEST_F(ChipsimDaemonTest, ConcurrentRequestsReachTheChipAndACallerLockKeepsThemApart)
{
    // The delay is in microseconds, here 1 ms for each request.
    ASSERT_EQ("ok\n", qvtest::control("chip delay 1000"));
    int fd = qv_vc_open(QV_VC_NODE_VOICE);
    ASSERT_GE(fd, 0);
    // Both threads share one descriptor, so the requests meet on the same handle. Results are not
    // looked at here, since refused=0 in the statistics covers them for the locked run.
    auto drive = [fd](uint16_t ch, std::mutex* lock) {
        for (int i = 0; i < 20; ++i) {
            qv_vc_line r{};
            r.ch = ch;
            if (lock) {
                std::lock_guard<std::mutex> guard(*lock);
                qv_vc_request(fd, QV_VC_RING_STOP, &r);
            } else {
                qv_vc_request(fd, QV_VC_RING_STOP, &r);
            }
        }
    };
    std::mutex lock;
    std::thread a(drive, 1, &lock), b(drive, 2, &lock);
    a.join();
    b.join();
    // Two threads of 20 requests give exactly 40; opening a handle is not counted as a request.
    EXPECT_NE(std::string::npos, qvtest::control("chip stats").find("requests=40 refused=0 interleaved=0"));

    // Without a lock the chip sees requests overlap. Each request now takes
    // 20 ms and both threads start together, so even a loaded machine that
    // runs one thread at a time for a while lets the other one in.
    ASSERT_EQ("ok\n", qvtest::control("chip delay 20000"));
    std::atomic<int> ready{0};
    auto together = [&](uint16_t ch) {
        // Each thread counts itself in and spins until the other has done so, which keeps thread
        // creation time from separating the two loops.
        ready++;
        while (ready.load() < 2)
            std::this_thread::yield();
        drive(ch, nullptr);
    };
    std::thread c(together, 1), d(together, 2);
    c.join();
    d.join();
    std::string stats = qvtest::control("chip stats");
    // How many requests overlap depends on scheduling, so the test only asks for a count other
    // than zero.
    EXPECT_EQ(std::string::npos, stats.find("interleaved=0 ")) << stats;
    qv_vc_close(fd);
}

// The steps build on each other: phone 1 goes off hook first, and both the second offhook and the
// dialling rely on that.
TEST_F(ChipsimDaemonTest, PhoneToolAsAPersonUsesIt)
{
    qvtest::ToolResult r = qvtest::runTool("tools/phone/phone", {"1", "offhook"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    // The note goes to the error stream although the status is 0, because lifting a phone on a
    // disabled line does work.
    EXPECT_EQ("phone: note: the line of phone 1 is disabled (the gateway has not enabled it)\n", r.err);
    r = qvtest::runTool("tools/phone/phone", {"1", "show"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.out.find("phone 1 (port 0): hook=off line=DISABLED ring=off tone=none lamp=off led=-\n")) << r.out;

    r = qvtest::runTool("tools/phone/phone", {"1", "offhook"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("phone: phone 1 is already off hook\n", r.err);
    r = qvtest::runTool("tools/phone/phone", {"17", "show"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("bad phone number '17'"));
    r = qvtest::runTool("tools/phone/phone", {"1", "dial", "1002#"});
    EXPECT_EQ(0, r.status) << r.err;
    // A usage mistake names the problem (the chip's own error texts are
    // covered in ChipSimTest).
    r = qvtest::runTool("tools/phone/phone", {"1", "dial"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("phone: dial needs digits\n", r.err);
    r = qvtest::runTool("tools/phone/phone", {"1", "dial", "12", "tone"});
    EXPECT_EQ("phone: unknown dial mode 'tone' (dial DIGITS [pulse])\n", r.err);
    r = qvtest::runTool("tools/phone/phone", {"show"});
    EXPECT_EQ(0, r.status);
    // Without a number, show prints one line for each of the 16 phones, which is also why 17 was
    // refused above.
    EXPECT_EQ(16, std::count(r.out.begin(), r.out.end(), '\n'));
    r = qvtest::runTool("tools/phone/phone", {"chip", "stats"});
    EXPECT_EQ(0, r.status);
    // What the phone tool does over the control socket does not count as driver requests, so the
    // count is still zero after all the steps above.
    EXPECT_EQ(0u, r.out.find("requests=0 "));
    r = qvtest::runTool("tools/phone/phone", {});
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("usage: phone N"));

    // An overlong line sent straight to the control socket.
    EXPECT_EQ(0u, qvtest::control("phone 1 dial " + std::string(5000, '1')).find("error: line too long"));
    // The daemon must go on serving control lines after it has turned one down.
    EXPECT_EQ(0u, qvtest::control("phone 1 show").find("phone 1 (port 0): hook=off"));
}

TEST_F(ChipsimDaemonTest, OneDaemonPerRootAndACleanStop)
{
    // runTool waits for the program to end, so the second daemon has to give up by itself. The
    // socket check below shows that it leaves the files of the running one alone.
    qvtest::ToolResult second = qvtest::runTool("platform/voicechip/qv_chipsim", {});
    EXPECT_EQ(1, second.status);
    EXPECT_NE(std::string::npos, second.err.find("already running"));
    EXPECT_TRUE(exists(qv_vc_socket_path()));

    // The pid is saved now because stop() sets it to -1, and kill() with -1 would address every
    // process it may signal.
    pid_t pid = daemon.pidOf();
    std::string pidFile = qvtest::root() + "/var/run/qv_chipsim.pid";
    EXPECT_TRUE(exists(pidFile));
    int fd = qv_vc_open(QV_VC_NODE_VOICE); // a client still connected does not block the stop
    ASSERT_GE(fd, 0);
    // A status of 0 means the daemon caught SIGTERM and exited normally; death by the signal would
    // give 128 + 15 = 143.
    EXPECT_EQ(0, daemon.stop());
    EXPECT_FALSE(exists(qv_vc_socket_path()));
    EXPECT_FALSE(exists(qv_vc_control_path()));
    EXPECT_FALSE(exists(pidFile));
    // stop() has already reaped the child. Before that, even a dead child would still answer
    // signal 0 with success.
    EXPECT_NE(0, kill(pid, 0));
    qv_vc_line r{};
    EXPECT_EQ(-1, qv_vc_request(fd, QV_VC_RING_STOP, &r));
    EXPECT_EQ(EIO, errno);
    qv_vc_close(fd);

    qvtest::ToolResult gone = qvtest::runTool("tools/phone/phone", {"1", "show"});
    // Status 3 tells a missing daemon apart from a refused command (1) and a call without
    // arguments (2).
    EXPECT_EQ(3, gone.status);
    EXPECT_NE(std::string::npos, gone.err.find("is qv_chipsim running?"));
    EXPECT_EQ(-1, qv_vc_open(QV_VC_NODE_VOICE));
}

} // namespace
