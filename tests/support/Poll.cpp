/*
 * Waits are timed on the monotonic clock, so setting the system time neither shortens nor
 * stretches them.
 */
#include "Poll.h"

#include <cerrno>
#include <ctime>

namespace qvtest {

double nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

void sleepMs(int ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep leaves the unslept time in ts, so a retry sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool eventually(std::function<bool()> const& condition, int ms, int stepMs)
{
    double end = nowMs() + ms;
    while (nowMs() < end) {
        if (condition())
            return true;
        sleepMs(stepMs);
    }
    return condition();
}

} // namespace qvtest
