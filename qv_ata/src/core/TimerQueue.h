// Queue of wall-clock timers (Timer), run by the main loop once per pass.
//
// add() may be called from any thread; run() only on the main thread, so
// every timer action runs there, between event dispatches. Due timers fire
// in the order they were added. See TimerList.h for the exact rules.
#pragma once

#include "Timer.h"
#include "TimerList.h"

class TimerQueue {
public:
    static TimerQueue* getInstance();
    // Deletes the queue and every timer still in it (without their actions).
    static void deleteInstance();

    // Hands the timer to the queue, which owns it from now on. Null is
    // ignored. Any thread.
    static void add(Timer* timer);

    // Fires the timers due at the current wall-clock second. Main thread.
    void run();

    // Number of queued timers, cancelled ones included.
    int size() const;

private:
    TimerQueue() = default;
    ~TimerQueue() = default;

    TimerList<Timer> timers;
};
