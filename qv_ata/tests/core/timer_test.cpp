// Both timer queues with moved clocks: due timers fire in the order they were
// added, cancelled timers are deleted unfired at the next run, an action's
// new due timer fires in the same run, a wall-clock jump moves only
// wall-clock timers, and the queue deletes what is left when it goes.
// The daemon's own waits (ClockWait): their full length on an unmoved clock,
// their end when a test moves the clock past them, data before the end.
#include "ClockWait.h"
#include "NewTimer.h"
#include "NewTimerQueue.h"
#include "Timer.h"
#include "TimerQueue.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> g_fired;
std::vector<std::string> g_deleted;

template <class Base>
class Named : public Base {
public:
    Named(std::string n, long expires, std::function<void()> then = nullptr)
        : Base(0, 0, expires), name(std::move(n)), after(std::move(then))
    {
    }
    ~Named() override { g_deleted.push_back(name); }
    void action() override
    {
        g_fired.push_back(name);
        if (after)
            after();
    }
    std::string name;
    std::function<void()> after;
};

typedef Named<Timer> WallTimer;
typedef Named<NewTimer> UptimeTimer;

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_fired.clear();
        g_deleted.clear();
        now = qv_time();
        up = qv_uptime();
    }
    void TearDown() override
    {
        TimerQueue::deleteInstance();
        NewTimerQueue::deleteInstance();
        qv_clock_reset();
    }
    typedef std::vector<std::string> Names;
    long now = 0;
    long up = 0;
};

} // namespace

TEST_F(TimerTest, DueTimersFireInTheOrderTheyWereAdded)
{
    TimerQueue::add(new WallTimer("B", now - 1));
    TimerQueue::add(new WallTimer("later", now + 100));
    TimerQueue::add(new WallTimer("A", now - 60));
    TimerQueue::add(nullptr);
    EXPECT_EQ(TimerQueue::getInstance()->size(), 3);
    TimerQueue::getInstance()->run();
    EXPECT_EQ(g_fired, (Names{"B", "A"}));
    EXPECT_EQ(g_deleted, (Names{"B", "A"}));
    EXPECT_EQ(TimerQueue::getInstance()->size(), 1);
}

TEST_F(TimerTest, CancelledTimerIsDeletedAtTheNextRunWithoutItsAction)
{
    auto* due = new WallTimer("due", now);
    auto* notDue = new WallTimer("notDue", now + 100);
    TimerQueue::add(due);
    TimerQueue::add(notDue);
    due->cancel();
    notDue->cancel();
    EXPECT_EQ(TimerQueue::getInstance()->size(), 2);
    TimerQueue::getInstance()->run();
    EXPECT_TRUE(g_fired.empty());
    EXPECT_EQ(g_deleted, (Names{"due", "notDue"}));
    EXPECT_EQ(TimerQueue::getInstance()->size(), 0);
}

TEST_F(TimerTest, ActionMayAddAndCancelTimers)
{
    WallTimer* victim = new WallTimer("victim", now);
    TimerQueue::add(new WallTimer("first", now, [&] {
        TimerQueue::add(new WallTimer("addedDue", now));
        TimerQueue::add(new WallTimer("addedLater", now + 100));
        NewTimerQueue::add(new UptimeTimer("addedUptime", up - 1));
        victim->cancel();
    }));
    TimerQueue::add(victim);
    TimerQueue::getInstance()->run();
    EXPECT_EQ(g_fired, (Names{"first", "addedDue"}));
    EXPECT_EQ(TimerQueue::getInstance()->size(), 1);
    NewTimerQueue::getInstance()->run();
    EXPECT_EQ(g_fired.back(), "addedUptime");
}

TEST_F(TimerTest, WallClockJumpMovesOnlyWallClockTimers)
{
    TimerQueue::add(new WallTimer("wallInAnHour", now + 3000));
    NewTimerQueue::add(new UptimeTimer("uptimeInAMinute", up + 60));
    TimerQueue::getInstance()->run();
    NewTimerQueue::getInstance()->run();
    EXPECT_TRUE(g_fired.empty());

    qv_clock_shift_wall(3600);
    TimerQueue::getInstance()->run();
    NewTimerQueue::getInstance()->run();
    EXPECT_EQ(g_fired, (Names{"wallInAnHour"}));

    qv_clock_shift_uptime(61);
    NewTimerQueue::getInstance()->run();
    EXPECT_EQ(g_fired, (Names{"wallInAnHour", "uptimeInAMinute"}));
}

TEST_F(TimerTest, DeletingTheQueuesDeletesTheirTimersUnfired)
{
    TimerQueue::add(new WallTimer("wall", now));
    NewTimerQueue::add(new UptimeTimer("uptime", up));
    TimerQueue::deleteInstance();
    NewTimerQueue::deleteInstance();
    EXPECT_TRUE(g_fired.empty());
    EXPECT_EQ(g_deleted, (Names{"wall", "uptime"}));
}

// A wait nobody moves lasts its length; time let pass by a test counts in
// full, on both clocks.
TEST(ClockWaitTest, LastsItsLengthOrUntilTimeIsLetPass)
{
    auto start = std::chrono::steady_clock::now();
    ClockWait(150).sleep();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

    time_t wall = qv_time();
    long up = qv_uptime();
    ClockWait five(5000);
    ClockWait::advance(4);
    EXPECT_FALSE(five.over());
    ClockWait::advance(1);
    EXPECT_TRUE(five.over());
    five.sleep();  // returns at once
    EXPECT_GE(qv_time() - wall, 5);
    EXPECT_GE(qv_uptime() - up, 5);
    EXPECT_FALSE(ClockWait(60000).over()) << "a new wait starts from the moved clock";
    qv_clock_reset();
}

// A thread that waits is woken by a moved clock; a wait on a socket hands
// out data that arrives before its end.
TEST(ClockWaitTest, MovedClockWakesAWaitInProgress)
{
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, fds));
    unsigned long begun = ClockWait::waitsBegun();
    bool readable = true;
    std::thread waiter([&] { readable = ClockWait(60000).readable(fds[0]); });
    ASSERT_TRUE(ClockWait::awaitWaitsBegun(begun + 1, 10000));
    ClockWait::advance(60);
    waiter.join();
    EXPECT_FALSE(readable) << "the wait ended without data";

    ASSERT_EQ(1, write(fds[1], "x", 1));
    EXPECT_TRUE(ClockWait(60000).readable(fds[0]));
    close(fds[0]);
    close(fds[1]);
    qv_clock_reset();
}
