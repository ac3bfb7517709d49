#include "ClockWait.h"

#include "qv_root.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

long long monotonicUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// The waits in progress (their wake descriptors) and how many have begun.
struct Waits {
    std::mutex mutex;
    std::condition_variable begunChanged;
    std::vector<int> wakeFds;
    unsigned long begun = 0;
};

Waits& waits()
{
    static Waits* w = new Waits();  // never destroyed: threads may wait during exit
    return *w;
}

void wake(int fd)
{
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;  // a counter that is already set wakes the wait all the same
}

void drain(int fd)
{
    uint64_t count = 0;
    ssize_t n = read(fd, &count, sizeof count);
    (void)n;
}

// The wake descriptor of the calling thread: made at its first wait, kept
// for the thread's later waits (a wait every second must not make and close
// one each time), closed when the thread ends. A wake that arrives after a
// wait ended stays in it and only costs the next wait one more look at the
// clock.
class ThreadWakeFd {
public:
    ~ThreadWakeFd()
    {
        if (fd >= 0)
            close(fd);
    }
    int get()
    {
        if (fd < 0)
            fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        return fd;
    }

private:
    int fd = -1;
};

thread_local ThreadWakeFd t_wakeFd;

}  // namespace

long long ClockWait::nowUs()
{
    // The shift is read as such: no system call on a wait's every look at
    // the clock.
    return monotonicUs() + qv_uptime_shift() * 1000000LL;
}

ClockWait::ClockWait(long milliseconds)
    : startUs(nowUs()), length(std::max(0L, milliseconds)), wakeFd(-1), begun(false)
{
}

ClockWait::~ClockWait() = default;

long ClockWait::left() const
{
    long long leftUs = length * 1000LL - (nowUs() - startUs);
    return leftUs <= 0 ? 0 : static_cast<long>((leftUs + 999) / 1000);
}

bool ClockWait::over() const
{
    return left() <= 0;
}

bool ClockWait::readable(int fd)
{
    if (wakeFd < 0)
        wakeFd = t_wakeFd.get();
    Waits& w = waits();
    {
        std::lock_guard<std::mutex> guard(w.mutex);
        if (wakeFd >= 0)
            w.wakeFds.push_back(wakeFd);
        if (!begun) {
            begun = true;
            ++w.begun;
            w.begunChanged.notify_all();
        }
    }
    // Registered before the first look at the clocks: a clock moved after
    // that look wakes the poll.
    bool ready = false;
    for (long ms = left(); ms > 0; ms = left()) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int n = poll(p, 2, static_cast<int>(std::min<long>(ms, INT_MAX)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (fd >= 0 && p[0].revents != 0) {
            ready = true;
            break;
        }
        if (p[1].revents != 0)
            drain(wakeFd);
    }
    {
        std::lock_guard<std::mutex> guard(w.mutex);
        auto it = std::find(w.wakeFds.begin(), w.wakeFds.end(), wakeFd);
        if (it != w.wakeFds.end())
            w.wakeFds.erase(it);
    }
    return ready;
}

void ClockWait::sleep()
{
    readable(-1);
}

void ClockWait::advance(long seconds)
{
    qv_clock_shift_wall(seconds);
    qv_clock_shift_uptime(seconds);
    Waits& w = waits();
    std::lock_guard<std::mutex> guard(w.mutex);
    for (int fd : w.wakeFds)
        wake(fd);
}

unsigned long ClockWait::waitsBegun()
{
    Waits& w = waits();
    std::lock_guard<std::mutex> guard(w.mutex);
    return w.begun;
}

bool ClockWait::awaitWaitsBegun(unsigned long n, long realMs)
{
    Waits& w = waits();
    std::unique_lock<std::mutex> guard(w.mutex);
    return w.begunChanged.wait_for(guard, std::chrono::milliseconds(realMs), [&] { return w.begun >= n; });
}
