// Hot-line calls, the reboot timer and the off-hook warning on the simulated
// chip in-process, with the phones driven on the chip and the bus dispatched
// by the test (it plays the main thread and the call-control thread's poll).
//
// Hot line: the caller's menu state (channel 0 dialling), the ringing of the
// targets (the reminder cadence, the hook key "Ring") and the ring-back tone
// of the caller, the first lifter bridged with PCMU coder to coder (each
// coder's far end the other's), a second lifter given dial tone, busy tone
// to the side left, refusals with reorder, the caller hanging up while the
// targets ring.
//
// Reboot: a request during a call is put off every 30 s of the wall clock
// and carried out at the first pass after the last session ended; the
// reboot stand-in records it under the root and ends the process, so that
// pass runs in a child.
//
// Off-hook warning: digits ignored while the warning forbids dialling, the
// cycle of 60 s of silence and 30 s of howler, dial tone again after the
// phone was hung up.
#include "CallLineFixture.h"

#include "Call.h"
#include "HotlineCall.h"
#include "NewTimerQueue.h"
#include "PThread.h"
#include "Poll.h"
#include "RebootChild.h"
#include "RebootTimer.h"
#include "SystemEvents.h"
#include "TimerQueue.h"
#include "qv_root.h"

#include <sys/wait.h>
#include <unistd.h>

namespace {

class HotlineTest : public qvtest::CallLineTest {
protected:
    // The caller as the voice menu leaves it: off hook, channel 0 dialling,
    // no tone.
    void menuLeft(int port)
    {
        phone(port, "offhook");
        cc->setStatus(port, 0, CallControl::CALL_DIALING);
        cc->stopTone(port, CallControl::TONE_BOTH);
    }
    void hotline(int port, int target)
    {
        size_t before = qvtest::countLogged(0, "HotlineCall Created on port");
        (new HotlineCall(port, 0, target))->start(PThread::PRIORITY_NORMAL);
        ASSERT_EQ(before + 1, static_cast<size_t>(qvtest::countLogged(0, "HotlineCall Created on port")));
    }
    // Dispatches the bus until cond holds.
    bool pumpUntil(std::function<bool()> const& cond)
    {
        return qvtest::eventually([&] {
            dispatch();
            return cond();
        });
    }
    // Every hot-line thread has ended and deleted itself.
    bool allEnded()
    {
        return pumpUntil([&] {
            return qvtest::countLogged(0, "HotlineCall Created on port") ==
                   qvtest::countLogged(0, "HotlineCall Deleted on port");
        });
    }
    std::string coder(int c) { return sim.control("coder " + std::to_string(c) + " show"); }
};

TEST_F(HotlineTest, RingAllFirstLifterBridgedSecondGetsDialTone)
{
    start();
    std::string reminder = referenceCadence(RingCadence::REMINDER);
    std::string ringBack = reference(Tone::ID_RING_BACK);
    std::string dialTone = reference(Tone::ID_DIAL);
    std::string busy = reference(Tone::ID_BUSY);
    menuLeft(0);
    hotline(0, -1);
    ASSERT_TRUE(pumpUntil([&] {
        for (int p = 1; p < CallControl::PORTS; ++p)
            if (!ringing(p))
                return false;
        return tone(0) == ringBack;
    }));
    EXPECT_FALSE(ringing(0));
    for (int p = 1; p < CallControl::PORTS; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(reminder, cadence(p));
        EXPECT_EQ("Ring", hookKey(p));
        EXPECT_EQ("CALL_DIALING/CALL_IDLE", statuses(p));
    }
    EXPECT_EQ("CALL_DIALED/CALL_IDLE", statuses(0));
    EXPECT_TRUE(cc->getIsHotline(0));

    // Port 3 answers: bridged to port 0 through the chip with PCMU.
    phone(3, "offhook");
    ASSERT_TRUE(pumpUntil([&] { return statuses(3) == "CALL_HANGUP/CALL_IDLE"; })) << statuses(3);
    EXPECT_EQ("CALL_HANGUP/CALL_IDLE", statuses(0));
    EXPECT_EQ("In Use", hookKey(0));
    EXPECT_EQ("In Use", hookKey(3));
    EXPECT_TRUE(cc->getIsHotline(0));
    EXPECT_TRUE(cc->getIsHotline(3));
    EXPECT_EQ("none", tone(0)) << "ring-back ends";
    for (int c : {0, 3}) {
        std::string s = coder(c);
        SCOPED_TRACE(s);
        EXPECT_NE(std::string::npos, s.find("codec=PCMU pt=0"));
        EXPECT_NE(std::string::npos, s.find("enc=on dec=on"));
    }
    EXPECT_NE(std::string::npos, coder(0).find(":50003 ")) << "port 0's far end is port 3's coder";
    EXPECT_NE(std::string::npos, coder(3).find(":50000 ")) << "port 3's far end is port 0's coder";
    for (int p = 1; p < CallControl::PORTS; ++p) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(ringing(p));
        if (p != 3) {
            EXPECT_EQ("On Hook", hookKey(p));
            EXPECT_EQ("CALL_IDLE/CALL_IDLE", statuses(p));
        }
    }

    // A second lifter gets an ordinary off-hook: dial tone.
    phone(5, "offhook");
    EXPECT_EQ(dialTone, tone(5));
    EXPECT_EQ("CALL_HANGUP/CALL_IDLE", statuses(3)) << "the bridge goes on";

    // Port 3 hangs up: the caller hears busy tone, both chip channels go.
    phone(3, "onhook");
    ASSERT_TRUE(allEnded());
    EXPECT_EQ(busy, tone(0));
    EXPECT_EQ("CALL_IDLE/CALL_IDLE", statuses(0));
    EXPECT_EQ("CALL_IDLE/CALL_IDLE", statuses(3));
    EXPECT_EQ("Off Hook", hookKey(0));
    EXPECT_EQ("On Hook", hookKey(3));
    EXPECT_FALSE(cc->getIsHotline(0));
    EXPECT_FALSE(cc->getIsHotline(3));
    for (int c : {0, 3})
        EXPECT_NE(std::string::npos, coder(c).find("enc=off dec=off")) << coder(c);
    EXPECT_TRUE(logged("HotlineCall Created on port 0, oportCall -1", "INFO"));
    EXPECT_TRUE(logged("HotlineCall Deleted on port 0", "INFO"));
}

TEST_F(HotlineTest, OneTargetAndTheCallerHangingUp)
{
    start();
    std::string busy = reference(Tone::ID_BUSY);
    // Port 2 calls port 6; port 6 answers; port 2 hangs up: port 6 hears busy.
    menuLeft(2);
    hotline(2, 6);
    ASSERT_TRUE(pumpUntil([&] { return ringing(6); }));
    for (int p = 0; p < CallControl::PORTS; ++p)
        EXPECT_EQ(p == 6, ringing(p)) << p;
    phone(6, "offhook");
    ASSERT_TRUE(pumpUntil([&] { return statuses(6) == "CALL_HANGUP/CALL_IDLE"; }));
    phone(2, "onhook");
    ASSERT_TRUE(allEnded());
    EXPECT_EQ(busy, tone(6));
    EXPECT_EQ("CALL_IDLE/CALL_IDLE", statuses(6));
    EXPECT_EQ("Off Hook", hookKey(6));
    for (int c : {2, 6})
        EXPECT_NE(std::string::npos, coder(c).find("enc=off dec=off")) << coder(c);

    // The caller hangs up while the target rings: the ring stops, no tone.
    phone(6, "onhook");
    menuLeft(2);
    hotline(2, 6);
    ASSERT_TRUE(pumpUntil([&] { return ringing(6); }));
    phone(2, "onhook");
    ASSERT_TRUE(allEnded());
    EXPECT_FALSE(ringing(6));
    EXPECT_EQ("none", tone(6));
    EXPECT_EQ("CALL_IDLE/CALL_IDLE", statuses(6));
    EXPECT_EQ("CALL_IDLE/CALL_IDLE", statuses(2));
    EXPECT_EQ("On Hook", hookKey(6));
    EXPECT_EQ("On Hook", hookKey(2));
    EXPECT_FALSE(cc->getIsHotline(2));
}

TEST_F(HotlineTest, BusyOrOffHookTargetsGiveReorder)
{
    start();
    std::string reorder = reference(Tone::ID_REORDER);
    struct Case {
        const char* what;
        int target;
        int busyPort;
        bool offHook;  // else a call on its channel 1
    } cases[] = {
        {"target off hook", 4, 4, true},
        {"target in a call", 4, 4, false},
        {"ring-all, a port off hook", -1, 9, true},
        {"ring-all, a port in a call", -1, 9, false},
        {"the caller itself", 1, -1, false},
        {"no such port", 16, -1, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.busyPort >= 0) {
            if (c.offHook) {
                phone(c.busyPort, "offhook");
                cc->stopTone(c.busyPort, CallControl::TONE_BOTH);
            } else {
                cc->setStatus(c.busyPort, 1, CallControl::CALL_COMMUNICATION);
            }
        }
        menuLeft(1);
        hotline(1, c.target);
        ASSERT_TRUE(allEnded());
        EXPECT_EQ(reorder, tone(1));
        for (int p = 0; p < CallControl::PORTS; ++p)
            EXPECT_FALSE(ringing(p)) << p;
        EXPECT_EQ("CALL_DIALING/CALL_IDLE", statuses(1)) << "nothing changed";
        EXPECT_FALSE(cc->getIsHotline(1));
        if (c.busyPort >= 0) {
            if (c.offHook)
                phone(c.busyPort, "onhook");
            setStatuses(c.busyPort, CallControl::CALL_IDLE, CallControl::CALL_IDLE);
        }
        phone(1, "onhook");
        setStatuses(1, CallControl::CALL_IDLE, CallControl::CALL_IDLE);
    }
}

// ---- reboot ---------------------------------------------------------------------------

class RebootTest : public qvtest::CallLineTest {};

TEST_F(RebootTest, RequestDuringACallWaitsForItsEnd)
{
    start();
    ASSERT_FALSE(qvtest::rootFileExists("/var/run/reboot.requested"));
    // A session collects digits on port 1.
    phone(1, "offhook");
    post(new EventDialing('1', 1, 0));
    ASSERT_EQ(1, Call::getCallCount());

    TimerQueue* timers = TimerQueue::getInstance();
    int queued = timers->size();
    post(new EventSysReboot());
    ASSERT_EQ(queued + 1, timers->size()) << "armed, due at once";
    timers->run();
    EXPECT_EQ(1, countLogged("reboot put off for 30 s"));
    EXPECT_EQ(queued + 1, timers->size()) << "the next try";
    // Every 30 s of the wall clock while the call lasts (the clock moved in
    // steps that leave room for the real seconds the test takes).
    for (int round = 2; round <= 3; ++round) {
        qv_clock_shift_wall(25);
        timers->run();
        EXPECT_EQ(round - 1, countLogged("reboot put off for 30 s"));
        qv_clock_shift_wall(5);
        timers->run();
        EXPECT_EQ(round, countLogged("reboot put off for 30 s"));
    }
    EXPECT_FALSE(qvtest::rootFileExists("/var/run/reboot.requested"));

    // The session ends.
    post(new EventCallCompleted(1, 0));
    ASSERT_TRUE(qvtest::eventually([&] {
        dispatch();
        return Call::getCallCount() == 0;
    }));

    // The next pass reboots; in a child, since the stand-in ends the
    // process it runs in.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        qvtest::rebootChild = true;
        qv_clock_shift_wall(25);
        TimerQueue::getInstance()->run();
        if (qvtest::rootFileExists("/var/run/reboot.requested"))
            _exit(4);  // too early
        qv_clock_shift_wall(5);
        TimerQueue::getInstance()->run();
        _exit(3);  // not reached: the timer reboots
    }
    int status = 0;
    pid_t done = 0;
    ASSERT_TRUE(qvtest::eventually([&] { return (done = waitpid(child, &status, WNOHANG)) != 0; }, 20000));
    ASSERT_EQ(child, done);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(255, WEXITSTATUS(status)) << "4: rebooted before the retry was due; 3: not rebooted";
    EXPECT_NE(std::string::npos,
              qvtest::readRootFile("/var/run/reboot.requested").find("reboot " + std::to_string(child)));
    qv_clock_reset();
}

// ---- off-hook warning -----------------------------------------------------------------

class IdleWarningTest : public qvtest::CallLineTest {
protected:
    void advanceUptime(long seconds)
    {
        qv_clock_shift_uptime(seconds);
        NewTimerQueue::getInstance()->run();
    }
};

TEST_F(IdleWarningTest, HowlerCycleBarsDiallingUntilHungUp)
{
    start();
    std::string howler = reference(Tone::ID_HOWLER);
    std::string dialTone = reference(Tone::ID_DIAL);
    phone(4, "offhook");
    EXPECT_EQ(dialTone, tone(4));
    cc->superviseIdle();
    advanceUptime(60);
    EXPECT_EQ(howler, tone(4));

    // Digits are ignored while the warning plays and after it.
    post(new EventDialing('1', 4, 0));
    EXPECT_EQ(nullptr, cc->getCall(4, 0));
    EXPECT_EQ(howler, tone(4)) << "an ignored digit cancels nothing";
    advanceUptime(30);
    EXPECT_EQ("none", tone(4));
    post(new EventDialing('2', 4, 0));
    EXPECT_EQ(nullptr, cc->getCall(4, 0));
    EXPECT_EQ(0, Call::getCallCount());
    EXPECT_EQ(2, countLogged("ATACtrl Dial Out Not Allowed. Ignore Digit"));

    // 60 s after the warning ended it starts again (90 s after the last start).
    cc->superviseIdle();
    advanceUptime(55);
    EXPECT_EQ("none", tone(4));
    advanceUptime(5);
    EXPECT_EQ(howler, tone(4));

    // Hung up and lifted again: dial tone, dialling allowed.
    phone(4, "onhook");
    EXPECT_EQ("none", tone(4));
    phone(4, "offhook");
    EXPECT_EQ(dialTone, tone(4));
    post(new EventDialing('3', 4, 0));
    EXPECT_NE(nullptr, cc->getCall(4, 0));
    post(new EventCallCompleted(4, 0));
    EXPECT_TRUE(qvtest::eventually([&] {
        dispatch();
        return Call::getCallCount() == 0;
    }));
}

} // namespace
