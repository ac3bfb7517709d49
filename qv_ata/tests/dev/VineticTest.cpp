// The voice device front-end (Vinetic) against the simulated chip
// (in-process): start-up and deletion as the chip shows them, the line feed
// mapping, refused requests, ports outside the table, the poll step draining
// the driver's queue, the device lock keeping two threads' requests apart,
// and the two ways start-up ends the process. What start-up does step by
// step is in VineticStartupTest.cpp, the events in VineticEventsTest.cpp.
#include "ChipSim.h"
#include "DeviceFixture.h"
#include "EventManager.h"
#include "LockWait.h"
#include "TestRoot.h"
#include "Vinetic.h"
#include "dbgstream.h"
#include "svip/rm_os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

int quiet(const char*, ...)
{
    return 0;
}

bool logged(size_t from, const std::string& text, const char* level = nullptr)
{
    for (const std::string& line : qvtest::logLinesSince(from)) {
        if (qvtest::logMessage(line).find(text) != std::string::npos && (!level || qvtest::logLevel(line) == level))
            return true;
    }
    return false;
}

bool readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void noWait(long) {}

void quietEnvironment()
{
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); // the boot signal goes nowhere
    dbg.setLogLevel(DEBUG);
    RmOs_SetPrintHooks(quiet, quiet);
    Vinetic::setWaitFunction(noWait); // start-up's waits cost nothing here
    qvtest::layOutStartFiles();
}

class VineticTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        quietEnvironment();
        sim.installLocal();
    }
    void TearDown() override
    {
        Vinetic::deleteInstance();
        ChipSim::uninstallLocal();
        RmOs_SetPrintHooks(nullptr, nullptr);
        dbg.setLogLevel(INFO);
    }
    bool hasMap(int srcType, int srcCh, int dstType, int dstCh)
    {
        for (auto& m : sim.maps()) {
            if (m.dev == 0 && m.srcType == srcType && m.srcCh == srcCh && m.dstType == dstType && m.dstCh == dstCh)
                return true;
        }
        return false;
    }
    // Every port's resources, as start-up leaves them on the chip.
    void expectStarted()
    {
        ChipSim::Stats st = sim.stats();
        EXPECT_EQ(2, st.handlesVoice); // the front-end's and the resource manager's
        EXPECT_EQ(0, st.refused);
        EXPECT_EQ(32u, sim.maps().size());
        for (int p = 0; p < 16; ++p) {
            SCOPED_TRACE(p);
            EXPECT_TRUE(hasMap(QV_VC_UNIT_COD, p, QV_VC_UNIT_ALM, p));
            EXPECT_TRUE(hasMap(QV_VC_UNIT_COD, p + 16, QV_VC_UNIT_COD, p));
            EXPECT_TRUE(sim.eventEnabled(QV_VC_UNIT_ALM, 0, p, QV_VC_EV_DTMF_DIGIT));
            EXPECT_TRUE(sim.eventEnabled(QV_VC_UNIT_ALM, 0, p, QV_VC_EV_PULSE_DIGIT));
            EXPECT_TRUE(sim.eventEnabled(QV_VC_UNIT_COD, 0, p, QV_VC_EV_T38_ERROR));
            EXPECT_TRUE(sim.eventEnabled(QV_VC_UNIT_COD, 0, p + 16, QV_VC_EV_T38_ERROR));
        }
    }
    void expectDeleted()
    {
        EXPECT_TRUE(sim.maps().empty());
        for (int p = 0; p < 16; ++p)
            EXPECT_EQ(QV_VC_LINE_DISABLED, sim.lineMode(p)) << p;
        ChipSim::Stats st = sim.stats();
        EXPECT_EQ(0, st.handlesVoice);
        EXPECT_EQ(0, st.handlesNat);
    }

    ChipSim sim;
};

TEST_F(VineticTest, StartUpAndDeletionAsTheChipShowsThem)
{
    size_t from = qvtest::logSize();
    Vinetic* v = Vinetic::getInstance();
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(1, sim.requestCount(QV_VC_FW_STATE_GET));
    expectStarted();
    EXPECT_TRUE(logged(from, "Set the number of Vinetic to 1", "INFO"));
    EXPECT_TRUE(logged(from, "Vinetic::init, Start Vinetic initialization", "DEBUG"));
    EXPECT_TRUE(logged(from, "Vinetic::init, Load VINETIC-SVIP16 V1.1 firmware", "INFO"));
    EXPECT_TRUE(logged(from, "Vinetic::init, Initialization done.", "DEBUG"));
    EXPECT_FALSE(logged(from, "err: vinetic fw not ready"));

    // A second call returns the same object without touching the device.
    long requests = sim.stats().requests;
    EXPECT_EQ(v, Vinetic::getInstance());
    EXPECT_EQ(requests, sim.stats().requests);

    int fd = v->getFD(0, 0);
    EXPECT_GE(fd, 0);
    for (int p = 0; p < 16; ++p) {
        EXPECT_EQ(fd, v->getFD(p, 1)) << p;
        EXPECT_EQ(0, v->getPortType(p)) << p;
    }
    EXPECT_FALSE(v->isSVIP8(0));
    EXPECT_EQ(0, v->dBmAdjustment(true));
    EXPECT_EQ(0, v->dBmAdjustment(false));

    // Lines in use when the device goes: deletion disables every one and
    // gives every resource back.
    ASSERT_TRUE(v->setLineState(0, 3, Vinetic::ACTIVE));
    ASSERT_TRUE(v->setLineState(0, 15, Vinetic::STANDBY));
    Vinetic::deleteInstance();
    expectDeleted();
    EXPECT_EQ(0, sim.stats().refused);
    EXPECT_EQ(0, sim.stats().interleaved);

    // Started again in the same process: detected and started as before.
    v = Vinetic::getInstance();
    EXPECT_EQ(2, sim.requestCount(QV_VC_FW_STATE_GET));
    expectStarted();
    EXPECT_EQ(0, v->cleanup()) << "the result of closing the device";
    expectDeleted();
    EXPECT_EQ(-1, v->cleanup()) << "nothing left to close";
}

TEST_F(VineticTest, LineStatusToLineFeed)
{
    Vinetic* v = Vinetic::getInstance();
    struct Case {
        int status;
        uint32_t mode;
        const char* name;
    } cases[] = {
        {Vinetic::ACTIVE, QV_VC_LINE_ACTIVE, "ACTIVE"},
        {Vinetic::DISABLED, QV_VC_LINE_DISABLED, "DISABLED"},
        {Vinetic::ACTIVE_REVERSED, QV_VC_LINE_ACTIVE_REVERSED, "ACTIVE_REVERSED"},
        {Vinetic::STANDBY, QV_VC_LINE_STANDBY, "STANDBY"},
        {Vinetic::DISABLED, QV_VC_LINE_DISABLED, "DISABLED"},
        {7, QV_VC_LINE_STANDBY, "unknown"},
        {Vinetic::ACTIVE, QV_VC_LINE_ACTIVE, "ACTIVE"},
        {-1, QV_VC_LINE_STANDBY, "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        size_t from = qvtest::logSize();
        EXPECT_TRUE(v->setLineState(0, 5, static_cast<Vinetic::LINE_STATUS>(c.status)));
        EXPECT_EQ(c.mode, static_cast<uint32_t>(sim.lineMode(5)));
        EXPECT_TRUE(logged(from,
                           "Vinetic::setLineState, Set line state on 0:5 to " + std::to_string(c.status) + " (" +
                               c.name + ")",
                           "DEBUG"));
    }
    EXPECT_EQ(QV_VC_LINE_STANDBY, sim.lineMode(4)) << "other lines stay as start-up left them";
    EXPECT_EQ(QV_VC_LINE_STANDBY, sim.lineMode(6));
}

// A refused request fails exactly its own operation: logged, nothing changed,
// and the next request goes through.
TEST_F(VineticTest, RefusedRequestsFailTheirOperationCleanly)
{
    Vinetic* v = Vinetic::getInstance();
    ASSERT_EQ("ok\n", sim.control("fail line_mode_set phone 6 once"));
    size_t from = qvtest::logSize();
    EXPECT_FALSE(v->setLineState(0, 5, Vinetic::ACTIVE));
    EXPECT_TRUE(logged(from, "Vinetic::setLineState, Failed to set line state on 0:5 to 2 (ACTIVE)", "ERROR"));
    EXPECT_EQ(QV_VC_LINE_STANDBY, sim.lineMode(5));
    EXPECT_TRUE(v->setLineState(0, 4, Vinetic::ACTIVE)) << "another line";
    EXPECT_TRUE(v->setLineState(0, 5, Vinetic::ACTIVE)) << "refused once only";
    EXPECT_EQ(QV_VC_LINE_ACTIVE, sim.lineMode(5));
    // A channel the chip does not have.
    EXPECT_FALSE(v->setLineState(0, 40, Vinetic::ACTIVE));
    EXPECT_FALSE(v->setLineState(3, 0, Vinetic::ACTIVE));

    // A refused event fetch ends the poll step; the events wait for the next.
    ASSERT_EQ("ok\n", sim.control("phone 2 offhook"));
    ASSERT_EQ("ok\n", sim.control("phone 2 dial 5"));
    ASSERT_TRUE(readable(v->getFD(0, 0)));
    ASSERT_EQ("ok\n", sim.control("fail event_fetch once"));
    EXPECT_EQ(0, v->run());
    EXPECT_TRUE(readable(v->getFD(0, 0)));
    EXPECT_EQ(2, v->run());
    EXPECT_FALSE(readable(v->getFD(0, 0)));

    // A refused line feed at deletion does not stop the rest of it.
    ASSERT_TRUE(v->setLineState(0, 8, Vinetic::ACTIVE));
    ASSERT_EQ("ok\n", sim.control("fail line_mode_set phone 9 always"));
    from = qvtest::logSize();
    Vinetic::deleteInstance();
    EXPECT_TRUE(logged(from, "Vinetic::setLineState, Failed to set line state on 0:8 to 0 (DISABLED)", "ERROR"));
    EXPECT_TRUE(sim.maps().empty());
    EXPECT_EQ(0, sim.stats().handlesVoice);
    for (int p = 0; p < 16; ++p)
        EXPECT_EQ(p == 8 ? QV_VC_LINE_ACTIVE : QV_VC_LINE_DISABLED, sim.lineMode(p)) << p;
}

// Resources refused at start-up are logged; start-up goes on, and deletion
// still gives back whatever was taken.
TEST_F(VineticTest, RefusedResourcesAtStartUp)
{
    ASSERT_EQ("ok\n", sim.control("fail map_cod_add ch 7 always"));
    ASSERT_EQ("ok\n", sim.control("fail fw_state_get once"));
    size_t from = qvtest::logSize();
    Vinetic* v = Vinetic::getInstance();
    ASSERT_NE(nullptr, v);
    EXPECT_TRUE(logged(from, "err: vinetic fw not ready, trigger start", "ERROR"));
    EXPECT_TRUE(logged(from, "Vinetic::init, Failed to get resources and/or enable digits.", "DEBUG"));
    EXPECT_TRUE(logged(from, "Vinetic::init, Initialization done."));
    EXPECT_LT(sim.maps().size(), 32u);
    ASSERT_EQ("ok\n", sim.control("fail clear"));
    Vinetic::deleteInstance();
    expectDeleted();
}

TEST_F(VineticTest, PortsOutsideTheTable)
{
    Vinetic* v = Vinetic::getInstance();
    for (int port : {16, 17, 31, 1000, INT_MAX, -1, INT_MIN}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(-1, v->getPortType(port));
        EXPECT_FALSE(v->resourcesGetAndEnableDigit(port));
        EXPECT_FALSE(v->resourcesReleaseCoder(port));
        v->stopRTP(port, 0, false);
        v->stopRTP(port, 1, true);
    }
    v->stopRTP(3, -1, false);
    v->stopRTP(3, 2, false);
    // Nothing of the ports' resources was touched.
    EXPECT_EQ(32u, sim.maps().size());
    EXPECT_EQ(0, sim.stats().refused);

    // One port's resources given back and taken again.
    EXPECT_TRUE(v->resourcesReleaseCoder(4));
    EXPECT_EQ(30u, sim.maps().size());
    EXPECT_TRUE(v->resourcesGetAndEnableDigit(4));
}

// The poll step reads every queued event; it waits only while nothing is
// queued, and stop() ends that wait.
TEST_F(VineticTest, PollStepDrainsTheQueue)
{
    Vinetic* v = Vinetic::getInstance();
    EventManager* bus = EventManager::getInstance();
    int fd = v->getFD(0, 0);
    int before = bus->pending();
    ASSERT_EQ("ok\n", sim.control("phone 3 offhook"));
    ASSERT_EQ("ok\n", sim.control("phone 3 dial 12#"));
    ASSERT_EQ("ok\n", sim.control("phone 3 dial 4 pulse"));
    ASSERT_TRUE(readable(fd));
    EXPECT_EQ(5, v->run());
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(before + 5, bus->pending()) << "each one posted";

    v->stop();
    EXPECT_EQ(0, v->run()) << "returns at once once stopped";
    ASSERT_EQ("ok\n", sim.control("phone 3 dial 7"));
    EXPECT_EQ(1, v->run()) << "events queued are still read";

    // With the device closed the step only waits.
    v->cleanup();
    EXPECT_EQ(0, v->run());
    EventManager::deleteInstance();
}

// Every operation holds the device lock: two threads on different ports
// never have two requests inside the chip at once.
TEST_F(VineticTest, TwoThreadsNeverInterleaveRequests)
{
    Vinetic* v = Vinetic::getInstance();
    ASSERT_EQ("ok\n", sim.control("chip delay 200"));
    auto drive = [v](int port) {
        for (int i = 0; i < 20; ++i)
            EXPECT_TRUE(v->setLineState(0, port, i % 2 ? Vinetic::ACTIVE : Vinetic::STANDBY));
        EXPECT_TRUE(v->resourcesReleaseCoder(port));
    };
    std::thread a(drive, 2), b(drive, 9);
    a.join();
    b.join();
    EXPECT_EQ(0, sim.stats().interleaved);
    EXPECT_EQ(28u, sim.maps().size());

    // A line feed held inside the chip keeps the other thread at the lock:
    // once it sleeps there, nothing of it has reached the chip; the held
    // request ends, and then the other one comes, after it.
    sim.holdNext(QV_VC_LINE_MODE_SET);
    std::thread held([v] { v->setLineState(0, 2, Vinetic::ACTIVE); });
    ASSERT_TRUE(sim.waitHeld(5000));
    long before = sim.stats().requests;
    std::atomic<pid_t> otherId{0};
    std::thread other([v, &otherId] {
        otherId = qvtest::threadId();
        v->setLineState(0, 9, Vinetic::ACTIVE);
    });
    while (otherId == 0)
        std::this_thread::yield();
    EXPECT_TRUE(qvtest::waitUntilBlocked(otherId)) << "the second thread waits";
    EXPECT_EQ(before, sim.stats().requests) << "the second request waits for the lock";
    sim.releaseHeld();
    held.join();
    other.join();
    EXPECT_EQ(before + 1, sim.stats().requests);
    EXPECT_EQ(0, sim.stats().interleaved);
    EXPECT_EQ(QV_VC_LINE_ACTIVE, sim.lineMode(9));
}

TEST(VineticStartUpTest, NoDeviceEndsTheProcess)
{
    quietEnvironment();
    size_t from = qvtest::logSize();
    // No in-process chip and no daemon under this root.
    EXPECT_EXIT(Vinetic::getInstance(), ::testing::ExitedWithCode(255), "");
    EXPECT_TRUE(logged(from, "err: open vinetic device failed", "ERROR"));
    EXPECT_TRUE(logged(from, "Invalid VINETIC chip detected. Program exits.", "ERROR"));
    EXPECT_FALSE(logged(from, "Vinetic::init"));
    RmOs_SetPrintHooks(nullptr, nullptr);
}

// A chip that lets detection open the device but refuses every later open.
struct OneOpenChip {
    ChipSim sim;
    int opens = 0;

    static int open(void* ctx, const char* node, int* handle)
    {
        auto* self = static_cast<OneOpenChip*>(ctx);
        if (++self->opens > 1) {
            errno = ENOENT;
            return -1;
        }
        int h = self->sim.openHandle(node);
        int fd = fcntl(self->sim.eventFd(), F_DUPFD_CLOEXEC, 0);
        if (h < 0 || fd < 0)
            return -1;
        *handle = h;
        return fd;
    }
    static int request(void* ctx, int handle, qv_vc_req req, void* record, size_t size, const void* data,
                       uint32_t length)
    {
        return static_cast<OneOpenChip*>(ctx)->sim.request(handle, req, record, size, data, length);
    }
    static void closeHandle(void* ctx, int handle) { static_cast<OneOpenChip*>(ctx)->sim.closeHandle(handle); }
};

TEST(VineticStartUpTest, DeviceThatCannotBeOpenedAtStartUpEndsTheProcess)
{
    quietEnvironment();
    OneOpenChip chip;
    qv_vc_backend b{};
    b.ctx = &chip;
    b.open = OneOpenChip::open;
    b.request = OneOpenChip::request;
    b.close = OneOpenChip::closeHandle;
    qv_vc_set_backend(&b);
    size_t from = qvtest::logSize();
    EXPECT_EXIT(Vinetic::getInstance(), ::testing::ExitedWithCode(255), "");
    EXPECT_TRUE(logged(from, "Set the number of Vinetic to 1"));
    EXPECT_TRUE(logged(from, "err: open Vinetic failed", "ERROR"));
    EXPECT_TRUE(logged(from, "Failed to initialize VINETIC system. Program exits.", "ERROR"));
    qv_vc_set_backend(nullptr);
    RmOs_SetPrintHooks(nullptr, nullptr);
}

} // namespace
