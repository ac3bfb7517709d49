// One-shot timer due at a second of system uptime (qv_uptime()), so that a
// change of the wall clock does not move it.
//
// A timer belongs to its creator until it is handed to NewTimerQueue::add and
// to the queue from then on: the queue runs action() once on the main thread
// when the timer is due and then deletes it, or deletes it without running
// the action when it finds it cancelled. A holder that keeps a pointer to a
// queued timer (to cancel it) must forget that pointer in action().
#pragma once

#include <atomic>

class NewTimer {
public:
    NewTimer(int port, int channel, long expires);
    virtual ~NewTimer();
    NewTimer(const NewTimer&) = delete;
    NewTimer& operator=(const NewTimer&) = delete;

    // What happens when the timer is due; runs on the main thread.
    virtual void action() = 0;
    // Marks the timer cancelled; the queue deletes it at its next run.
    virtual void cancel();

    long getExpires() const { return expires; }
    bool getCancelled() const { return cancelled.load(); }
    int getPort() const { return port; }
    int getChannel() const { return channel; }

protected:
    int port;
    int channel;
    long expires;  // absolute second of system uptime
    std::atomic<bool> cancelled;
};
