// Condition variable with a recursive mutex of its own. Waiters hold
// getMutex() while they test the guarded data and while they wait.
// Deadlines are taken on the real-time clock; 0 seconds (and 0 ms) means no
// time-out. A wait returns true when woken, false on time-out or error; the
// caller re-tests its condition after every wait.
#pragma once

#include "PMutex.h"

class PCond {
public:
    PCond();
    ~PCond();
    PCond(const PCond&) = delete;
    PCond& operator=(const PCond&) = delete;

    PMutex& getMutex() { return mutex; }
    bool wait(int seconds);
    bool wait(int seconds, int milliseconds);  // milliseconds 0-999
    bool signal();
    bool broadcast();

private:
    PMutex mutex;
    pthread_cond_t cond;
};
