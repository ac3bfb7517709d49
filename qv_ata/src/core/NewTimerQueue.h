// Queue of uptime timers (NewTimer), run by the main loop once per pass.
// Their due seconds are seconds of system uptime, so a change of the wall
// clock does not move them. Same rules as TimerQueue (see TimerList.h).
#pragma once

#include "NewTimer.h"
#include "TimerList.h"

class NewTimerQueue {
public:
    static NewTimerQueue* getInstance();
    // Deletes the queue and every timer still in it (without their actions).
    static void deleteInstance();

    // Hands the timer to the queue, which owns it from now on. Null is
    // ignored. Any thread.
    static void add(NewTimer* timer);

    // Fires the timers due at the current second of uptime. Main thread.
    void run();

private:
    NewTimerQueue();
    ~NewTimerQueue() = default;

    TimerList<NewTimer> timers;
};
