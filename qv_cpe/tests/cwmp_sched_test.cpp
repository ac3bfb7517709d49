// Scheduler and wake-up event.
// Covers: the full table (21st job refused, bad slot numbers), slot order for
// equal due times, a delay-0 job scheduled by a running job (after it, never
// beside it, before later jobs), a failing job, delays of 30 and 60 days,
// due times that follow the wall clock, the remembered wake-up, and the
// join of a stopped scheduler thread. Time is moved with the root's clock
// shift; nothing asserts on elapsed time.
#include "cwmp/cwmp.h"
#include "cwmp_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

using namespace cwmp;
using qvtest::eventually;

namespace {

std::mutex g_mtx;
std::vector<std::string> g_order;

void record(const std::string& what)
{
    std::lock_guard<std::mutex> g(g_mtx);
    g_order.push_back(what);
}

std::vector<std::string> order()
{
    std::lock_guard<std::mutex> g(g_mtx);
    return g_order;
}

int record_job(cwmp_engine*, void* arg)
{
    record(static_cast<const char*>(arg));
    return 0;
}

class Scheduler : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_order.clear();
        e = cwmp_new();
        ASSERT_NE(e, nullptr);
    }
    void TearDown() override
    {
        cwmp_delete(e);
        qv_clock_reset();
    }
    void shift_and_wake(long seconds) { qvtest::move_clock(seconds); }
    int occupied()
    {
        sem_lock(&e->sched.mtx);
        int n = 0;
        for (const sched_job& j : e->sched.jobs)
            n += j.function != nullptr;
        sem_unlock(&e->sched.mtx);
        return n;
    }
    qvtest::LogCapture log;
    cwmp_engine* e = nullptr;
};

const uint64_t HOUR_MS = 3600ull * 1000;

} // namespace

TEST_F(Scheduler, TwentyFirstJobIsRefused)
{
    for (int i = 0; i < SCHED_SLOTS; ++i)
        ASSERT_EQ(cwmp_sched(e, HOUR_MS, record_job, const_cast<char*>("x")), i);
    EXPECT_EQ(cwmp_sched(e, HOUR_MS, record_job, const_cast<char*>("x")), -1);
    EXPECT_TRUE(log.has("WARNING [sched.cpp:"));
    EXPECT_TRUE(log.has("]: Sched table is overloaded"));
    EXPECT_EQ(cwmp_sched_del(e, 20), -1);
    EXPECT_EQ(cwmp_sched_del(e, -1), -1);
    EXPECT_EQ(occupied(), SCHED_SLOTS);
    EXPECT_EQ(cwmp_sched_del(e, 7), 0);
    EXPECT_EQ(cwmp_sched(e, HOUR_MS, record_job, const_cast<char*>("x")), 7);
}

TEST_F(Scheduler, EqualDueTimesRunInSlotOrder)
{
    ASSERT_EQ(cwmp_sched(e, HOUR_MS, record_job, const_cast<char*>("first-made")), 0);
    ASSERT_EQ(cwmp_sched(e, HOUR_MS, record_job, const_cast<char*>("slot1")), 1);
    ASSERT_EQ(cwmp_sched(e, HOUR_MS, record_job, const_cast<char*>("slot2")), 2);
    ASSERT_EQ(cwmp_sched_del(e, 0), 0);
    ASSERT_EQ(cwmp_sched(e, HOUR_MS, record_job, const_cast<char*>("slot0")), 0);
    sem_lock(&e->sched.mtx);
    for (int i = 0; i < 3; ++i) {
        e->sched.jobs[i].sec = e->sched.jobs[2].sec;
        e->sched.jobs[i].msec = e->sched.jobs[2].msec;
    }
    sem_unlock(&e->sched.mtx);
    shift_and_wake(2 * 3600);
    ASSERT_TRUE(eventually([] { return order().size() == 3; }));
    EXPECT_EQ(order(), (std::vector<std::string>{"slot0", "slot1", "slot2"}));
}

namespace {

std::atomic<bool> g_child_ran{false};

int child_job(cwmp_engine*, void*)
{
    g_child_ran = true;
    record("child");
    return 0;
}

int parent_job(cwmp_engine* e, void*)
{
    record("parent");
    EXPECT_GE(cwmp_sched(e, 0, child_job, nullptr), 0);
    // The child is due at once but never runs beside this job.
    usleep(100 * 1000);
    EXPECT_FALSE(g_child_ran.load());
    record("parent-end");
    return 0;
}

} // namespace

TEST_F(Scheduler, DelayZeroJobFromAJobRunsAfterItAndBeforeLaterJobs)
{
    g_child_ran = false;
    ASSERT_EQ(cwmp_sched(e, HOUR_MS, record_job, const_cast<char*>("later")), 0);
    ASSERT_GE(cwmp_sched(e, 0, parent_job, nullptr), 0);
    ASSERT_TRUE(eventually([] { return g_child_ran.load(); }));
    EXPECT_EQ(order(), (std::vector<std::string>{"parent", "parent-end", "child"}));
    shift_and_wake(2 * 3600);
    ASSERT_TRUE(eventually([] { return order().size() == 4; }));
    EXPECT_EQ(order().back(), "later");
}

namespace {

int failing_job(cwmp_engine*, void*) { return 3; }

} // namespace

TEST_F(Scheduler, FailingJobIsOnlyLogged)
{
    int slot = cwmp_sched(e, 0, failing_job, nullptr);
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(log.wait_for("Non-zero exit status of scheduled job " + std::to_string(slot)));
    ASSERT_GE(cwmp_sched(e, 0, record_job, const_cast<char*>("next")), 0);
    ASSERT_TRUE(eventually([] { return order().size() == 1; }));
}

TEST_F(Scheduler, DelaysOfThirtyAndSixtyDays)
{
    for (long days : {30L, 60L}) {
        SCOPED_TRACE(days);
        g_order.clear();
        const long secs = days * 86400;
        sys_time now;
        get_sys_time(&now);
        ASSERT_GE(cwmp_sched(e, static_cast<uint64_t>(secs) * 1000, record_job, const_cast<char*>("far")), 0);
        sys_time when = cwmp_sched_when(e);
        EXPECT_GE(static_cast<long>(when.sec) - static_cast<long>(now.sec), secs);
        EXPECT_LE(static_cast<long>(when.sec) - static_cast<long>(now.sec), secs + 2);
        // A minute before the due time it is not due.
        qv_clock_shift_wall(secs - 60);
        EXPECT_EQ(cwmp_sched_run(e), 0);
        EXPECT_EQ(occupied(), 1);
        EXPECT_TRUE(order().empty());
        shift_and_wake(120);
        ASSERT_TRUE(eventually([] { return order().size() == 1; }));
        qv_clock_reset();
    }
}

TEST_F(Scheduler, DueTimesFollowTheWallClock)
{
    ASSERT_GE(cwmp_sched(e, 100 * 1000, record_job, const_cast<char*>("job")), 0);
    // The clock set back by an hour: an hour and 50 s later the job (due
    // after 100 s) is still not due.
    qv_clock_shift_wall(-3600);
    qv_clock_shift_wall(3600 + 50);
    EXPECT_EQ(cwmp_sched_run(e), 0);
    EXPECT_EQ(occupied(), 1);
    EXPECT_TRUE(order().empty());
    shift_and_wake(60);
    ASSERT_TRUE(eventually([] { return order().size() == 1; }));
}

TEST(WakeEvent, SendBeforeWaitIsNotLost)
{
    sys_event ev;
    ASSERT_EQ(event_init(&ev), 0);
    EXPECT_EQ(event_send(&ev), 0);
    EXPECT_EQ(event_send(&ev), 0); // several sends count as one
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(event_recv(&ev, 600 * 1000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300)) << "the remembered send was lost";
    EXPECT_EQ(ev.signalled, 0);
    // Nothing remembered now: this wait ends by its time-out.
    EXPECT_EQ(event_recv(&ev, 20), 0);
    EXPECT_EQ(ev.signalled, 0);
    EXPECT_EQ(event_delete(&ev), 0);
}

namespace {

std::atomic<bool> g_long_started{false};
std::atomic<bool> g_long_finished{false};

int long_job(cwmp_engine*, void*)
{
    g_long_started = true;
    usleep(300 * 1000);
    g_long_finished = true;
    return 0;
}

} // namespace

TEST_F(Scheduler, StoppedThreadIsJoined)
{
    g_long_started = false;
    g_long_finished = false;
    ASSERT_GE(cwmp_sched(e, 0, long_job, nullptr), 0);
    ASSERT_GE(cwmp_sched(e, 0, record_job, const_cast<char*>("never")), 0);
    ASSERT_TRUE(eventually([] { return g_long_started.load(); }));
    cwmp_delete(e); // stop flag, wake, join
    e = nullptr;
    EXPECT_TRUE(g_long_finished.load()) << "returned before the thread ended";
    EXPECT_TRUE(order().empty()) << "a job ran after the scheduler was stopped";
}

TEST_F(Scheduler, CancelFreesASlotOnlyWhileItHoldsTheSameJob)
{
    static char a[] = "a";
    static char b[] = "b";
    int slot = cwmp_sched(e, 60000, record_job, a);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(cwmp_sched_cancel(e, slot, record_job, b), -1) << "another argument";
    EXPECT_EQ(cwmp_sched_cancel(e, slot, failing_job, a), -1) << "another function";
    EXPECT_EQ(cwmp_sched_cancel(e, slot, record_job, a), 0);
    EXPECT_EQ(cwmp_sched_cancel(e, slot, record_job, a), -1) << "already free";
    // The slot went to another job meanwhile: it stays.
    int other = cwmp_sched(e, 60000, record_job, b);
    EXPECT_EQ(other, slot);
    EXPECT_EQ(cwmp_sched_cancel(e, slot, record_job, a), -1);
    EXPECT_EQ(cwmp_sched_cancel(e, SCHED_SLOTS, record_job, b), -1);
    EXPECT_EQ(cwmp_sched_cancel(e, slot, record_job, b), 0);
}
