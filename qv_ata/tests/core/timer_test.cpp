// Both timer queues with moved clocks: due timers fire in the order they were
// added, cancelled timers are deleted unfired at the next run, an action's
// new due timer fires in the same run, a wall-clock jump moves only
// wall-clock timers, and the queue deletes what is left when it goes.
#include "NewTimer.h"
#include "NewTimerQueue.h"
#include "Timer.h"
#include "TimerQueue.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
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
