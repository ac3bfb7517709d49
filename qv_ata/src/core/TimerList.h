// The list behind TimerQueue and NewTimerQueue (private to the core).
//
// Timers are kept in the order they were added, not sorted by due second;
// the list owns them. runDue() fires due timers one at a time, in that
// order, restarting the scan from the front after each action so that a
// timer added by an action (or by another thread meanwhile) and already due
// fires in the same run. Cancelled timers met by the scan are deleted
// without their action. Actions run without the list's mutex held, so they
// may add and cancel timers of either queue.
#pragma once

#include "Lock.h"
#include "PMutex.h"

#include <list>

template <class T>
class TimerList {
public:
    TimerList() = default;
    TimerList(const TimerList&) = delete;
    TimerList& operator=(const TimerList&) = delete;

    ~TimerList() { clear(); }

    void add(T* timer)
    {
        if (!timer)
            return;
        Lock lock(mutex);
        timers.push_back(timer);
    }

    int size() const
    {
        Lock lock(mutex);
        return static_cast<int>(timers.size());
    }

    // Fires every timer due at `now`; `now` is read once by the caller.
    void runDue(long now)
    {
        for (;;) {
            T* due = nullptr;
            {
                Lock lock(mutex);
                for (auto it = timers.begin(); it != timers.end();) {
                    T* t = *it;
                    if (t->getCancelled()) {
                        it = timers.erase(it);
                        delete t;
                        continue;
                    }
                    if (now >= t->getExpires()) {
                        timers.erase(it);
                        due = t;
                        break;
                    }
                    ++it;
                }
            }
            if (!due)
                return;
            // A timer cancelled between its removal and here does not act.
            if (!due->getCancelled())
                due->action();
            delete due;
        }
    }

    // Deletes every queued timer without running its action.
    void clear()
    {
        Lock lock(mutex);
        for (T* t : timers)
            delete t;
        timers.clear();
    }

private:
    mutable PMutex mutex;
    std::list<T*> timers;
};
