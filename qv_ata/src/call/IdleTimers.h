// Temporary stand-in for the off-hook idle timers until the reboot and idle
// timers land.
//
// The off-hook warning of a port: IdleTimerStart, armed by call control's
// idle supervision 60 s of uptime ahead, plays the receiver-off-hook tone
// (howler) towards the phone unless the port's account disables it, forbids
// dialling on the port and arms an IdleTimerStop 30 s ahead in the same
// slot; IdleTimerStop ends the tone. Both sit in the port's idle slot of
// ATACallControl and follow its slot rules (ATACallControl.h): the actions
// check under the slot lock that the slot still holds them, the destructors
// clear the slot when it still does. A timer knows its slot (`owner`) only
// while the slot holds it: whoever takes it out of the slot (a cancel, its
// own action, call control's end) also clears `owner` under the slot lock,
// so a timer the queue deletes later never touches a slot, nor call
// control once it is gone. Cancelling an IdleTimerStop through
// the slot ends the tone as well (ATACallControl::cancelIdleTimer).
#pragma once

#include "NewTimer.h"

class IdleTimer : public NewTimer {
public:
    // owner: the port's idle slot; the creator stores the timer there.
    IdleTimer(int port, int channel, long expires, NewTimer** owner);
    ~IdleTimer() override;

    // Whether cancelling this timer must end the warning tone.
    virtual bool warning() const = 0;
    // Forgets the slot (call control is going); slot lock held.
    void detach() { owner = nullptr; }

protected:
    NewTimer** owner;  // guarded by ATACallControl's idle slot lock
};

class IdleTimerStart : public IdleTimer {
public:
    static const long WARNING_SECONDS = 30;

    using IdleTimer::IdleTimer;
    void action() override;
    bool warning() const override { return false; }
};

class IdleTimerStop : public IdleTimer {
public:
    using IdleTimer::IdleTimer;
    void action() override;
    bool warning() const override { return true; }
};
