/*
 * Wraps a pthread condition variable and turns relative waits into the absolute deadlines that
 * pthread_cond_timedwait expects.
 */
#include "PCond.h"

#include <sys/time.h>
#include <ctime>

PCond::PCond()
{
    // Null attributes leave the condition on its default clock, CLOCK_REALTIME, so the deadlines
    // must be built from that clock too.
    pthread_cond_init(&cond, nullptr);
}

PCond::~PCond()
{
    pthread_cond_destroy(&cond);
}

namespace {

struct timespec realtimeBase()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        ts.tv_sec = tv.tv_sec;
        ts.tv_nsec = tv.tv_usec * 1000;
    }
    return ts;
}

} // namespace

bool PCond::wait(int seconds)
{
    if (seconds == 0)
        return pthread_cond_wait(&cond, mutex.getMutex()) == 0;
    struct timespec ts = realtimeBase();
    ts.tv_sec += seconds;
    return pthread_cond_timedwait(&cond, mutex.getMutex(), &ts) == 0;
}

bool PCond::wait(int seconds, int milliseconds)
{
    if (milliseconds == 0)
        return wait(seconds);
    struct timespec ts = realtimeBase();
    ts.tv_sec += seconds;
    ts.tv_nsec += static_cast<long>(milliseconds) * 1000000L;
    // tv_nsec must stay below one second or the timed wait fails with EINVAL: 900 ms added to
    // 300000000 ns gives 1200000000, which becomes 200000000 and one more second.
    if (ts.tv_nsec > 999999999L) {
        ts.tv_nsec -= 1000000000L;
        ts.tv_sec += 1;
    }
    return pthread_cond_timedwait(&cond, mutex.getMutex(), &ts) == 0;
}

bool PCond::signal()
{
    return pthread_cond_signal(&cond) == 0;
}

bool PCond::broadcast()
{
    return pthread_cond_broadcast(&cond) == 0;
}
