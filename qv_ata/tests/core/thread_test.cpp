// Threads and locks: recursive mutexes across threads, timed and untimed
// condition waits, self-deleting detached threads and the thread count, a
// joinable thread, the wake-up socket pair, and the host mapping of the
// high priority. Real-time scheduling itself is not exercised (the host build
// maps it to the normal policy).
#include "Lock.h"
#include "PCond.h"
#include "PMutex.h"
#include "PThread.h"
#include "Poll.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace {

// Tries the lock from a second thread, because the owner of a recursive mutex would get it again.
// Returns 0 or an error such as EBUSY without blocking, and gives the mutex back when it got it,
// so m is left as it was.
int tryLockFromOtherThread(PMutex& m)
{
    int rc = -1;
    std::thread t([&] {
        rc = pthread_mutex_trylock(m.getMutex());
        if (rc == 0)
            pthread_mutex_unlock(m.getMutex());
    });
    // The join also makes rc readable here without a race.
    t.join();
    return rc;
}

// Runs a function as the body of a PThread.
class FnThread : public PThread {
public:
    FnThread(bool detached, std::function<void(FnThread*)> fn, std::atomic<int>* destroyed = nullptr,
             std::atomic<int>* countInDestructor = nullptr)
        : PThread(detached), body(std::move(fn)), destroyedCount(destroyed), countSeen(countInDestructor)
    {
    }
    ~FnThread() override
    {
        // The count is stored before destroyedCount goes up, so a test that has seen destroyed
        // reach 1 can read countInDestructor at once.
        if (countSeen)
            *countSeen = PThread::getThreadCount();
        if (destroyedCount)
            ++*destroyedCount;
    }
    void run() override { body(this); }
    bool isRunning() const { return running; }

private:
    std::function<void(FnThread*)> body;
    std::atomic<int>* destroyedCount;
    std::atomic<int>* countSeen;
};

} // namespace

TEST(PMutex, RecursiveLockNeedsAsManyUnlocksBeforeAnotherThreadGetsIt)
{
    PMutex m;
    ASSERT_TRUE(m.lock());
    ASSERT_TRUE(m.lock());
    {
        // Third level of the same lock; the end of the block drops it to two, and each m.unlock()
        // below takes off one more.
        Lock third(m);
        EXPECT_EQ(tryLockFromOtherThread(m), EBUSY);
    }
    m.unlock();
    EXPECT_EQ(tryLockFromOtherThread(m), EBUSY);
    m.unlock();
    EXPECT_EQ(tryLockFromOtherThread(m), 0);
}

TEST(PCond, TimedWaitsReturnFalseWhenNobodySignals)
{
    PCond c;
    Lock lock(c.getMutex());
    EXPECT_FALSE(c.wait(1));
    EXPECT_FALSE(c.wait(0, 200));
    EXPECT_FALSE(c.wait(0, 999));  // nanosecond carry whenever the base is past .001 s
}

TEST(PCond, WaitsReturnTrueWhenSignalled)
{
    struct Case {
        const char* name;
        int seconds;
        int milliseconds;
        bool broadcast;
    } cases[] = {
        {"untimed wait(0)", 0, 0, false},
        {"timed wait(30)", 30, 0, false},
        {"timed wait(30, 500)", 30, 500, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PCond c;
        bool flag = false;
        std::thread signaller([&] {
            // Gives the main thread time to enter its wait. woken is set only by a wait, so a flag
            // raised earlier would skip the loop and leave it false.
            safe_sleep(0, 50);
            // Setting the flag and signalling under the condition's mutex keeps the signal from
            // falling between the waiter's check of flag and its wait.
            Lock lock(c.getMutex());
            flag = true;
            EXPECT_TRUE(k.broadcast ? c.broadcast() : c.signal());
        });
        bool woken = false;
        {
            Lock lock(c.getMutex());
            // The loop checks flag again after every return, since a condition wait may wake
            // without a signal.
            while (!flag)
                woken = c.wait(k.seconds, k.milliseconds);
        }
        // The signaller uses c and flag by reference, so it must end before they go out of scope.
        signaller.join();
        EXPECT_TRUE(woken);
    }
}

TEST(PThread, DetachedThreadDeletesItselfAndTheCountComesBack)
{
    const int before = PThread::getThreadCount();
    std::atomic<int> destroyed{0};
    std::atomic<int> seenCount{-1};
    std::atomic<bool> sawRunning{false};
    std::atomic<int> countInDestructor{-1};
    // Nothing here deletes t, and t must not be touched after start() because the thread may
    // already have deleted it. The body and the destructor write to locals of this test, so the
    // test waits for destroyed before going on.
    auto* t = new FnThread(true, [&](FnThread* self) {
        seenCount = PThread::getThreadCount();
        sawRunning = self->isRunning();
    }, &destroyed, &countInDestructor);
    t->start(PThread::PRIORITY_NORMAL);
    qvtest::eventually([&] { return destroyed.load() == 1; });
    ASSERT_EQ(destroyed.load(), 1);
    EXPECT_TRUE(sawRunning.load());
    EXPECT_EQ(seenCount.load(), before + 1);
    // The thread still counts while its object is deleted: a wait for the
    // count (the program's exit) ends only after the destructor.
    EXPECT_EQ(countInDestructor.load(), before + 1);
    // The count drops only after the destructor has finished, so it can still be before + 1 at
    // this point and has to be polled.
    EXPECT_TRUE(qvtest::eventually([&] { return PThread::getThreadCount() == before; }));
}

TEST(PThread, JoinableThreadStaysValidUntilItsOwnerDeletesIt)
{
    std::atomic<int> destroyed{0};
    std::atomic<bool> ran{false};
    // Not detached, so neither the end of run() nor join() deletes the object; destroyed stays 0
    // until the delete below.
    FnThread* t = new FnThread(false, [&](FnThread*) { ran = true; }, &destroyed);
    t->start(PThread::PRIORITY_NORMAL);
    EXPECT_EQ(t->join(), 0);
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_TRUE(t->isRunning());  // the object is still there to be read
    delete t;
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(PThread, HighPriorityRunsUnderTheNormalPolicyOnTheHost)
{
    // The expectation below holds only while real-time scheduling is not allowed, so this is
    // checked first.
    ASSERT_FALSE(PThread::getRealtimeAllowed());
    // Starts at -1 so that a body that never ran cannot pass for SCHED_OTHER, which is 0 on Linux.
    std::atomic<int> policy{-1};
    FnThread t(false, [&](FnThread*) {
        int p;
        struct sched_param sp;
        pthread_getschedparam(pthread_self(), &p, &sp);
        policy = p;
    });
    t.start(PThread::PRIORITY_HIGH);
    ASSERT_EQ(t.join(), 0);
    EXPECT_EQ(policy.load(), SCHED_OTHER);
}

TEST(PThread, SocketPair)
{
    // The thread is never started: the socket pair belongs to the object and works without a
    // running body.
    FnThread t(false, [](FnThread*) {});
    char byte = 'x';
    // Without a pair both calls return false instead of blocking, and closing is harmless however
    // often it is repeated.
    EXPECT_FALSE(t.writeSocketPair(&byte, 1));
    EXPECT_FALSE(t.readSocketPair(&byte, 1));
    t.closeSocketPair();
    t.closeSocketPair();

    ASSERT_TRUE(t.createSocketPair());
    EXPECT_TRUE(t.writeSocketPair("w", 1));
    char got = 0;
    EXPECT_TRUE(t.readSocketPair(&got, 1));
    EXPECT_EQ(got, 'w');
    t.closeSocketPair();
    EXPECT_FALSE(t.writeSocketPair("w", 1));
    t.closeSocketPair();
}

TEST(Utils, SafeStrcpy)
{
    // A non-null start value shows that a null source sets dst itself to null. The old pointer is
    // neither read nor freed, or this address would crash.
    char* dst = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(safe_strcpy(dst, nullptr), nullptr);
    EXPECT_EQ(dst, nullptr);
    const char src[] = "a text";
    EXPECT_EQ(safe_strcpy(dst, src), dst);
    ASSERT_NE(dst, nullptr);
    EXPECT_NE(dst, src);
    EXPECT_STREQ(dst, src);
    // The copy is a separate array that the caller owns and must release with delete[].
    delete[] dst;
}
