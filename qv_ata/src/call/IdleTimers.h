// The off-hook warning of a port: IdleTimerStart, armed by call control's
// idle supervision 60 s of uptime ahead, plays the receiver-off-hook tone
// (howler) towards the phone unless the port's account disables it, forbids
// dialling on the port and arms an IdleTimerStop 30 s ahead in the same
// slot; IdleTimerStop ends the tone. A phone left off hook thus hears 30 s
// of howler every 90 s, and may not dial until it is hung up or hears dial
// tone again.
//
// Both sit in the port's idle slot of ATACallControl and follow its slot
// rules (ATACallControl.h): the actions check under the slot lock that the
// slot still holds them and do nothing otherwise (the queue may start an
// action at the moment a handler cancels the timer), the destructors clear
// the slot when it still holds them. A timer knows its slot (`owner`) only
// while the slot holds it: whoever takes it out of the slot (a cancel, its
// own action, call control's end) also clears `owner` under the slot lock,
// so a timer the queue deletes later never touches a slot, nor call
// control once it is gone. The slot lock and not statusLock guards this:
// the actions and a cancel of IdleTimerStop reach the voice device, which
// statusLock may never be held across.
//
// Cancelling (slot lock held): IdleTimerStart is only marked; IdleTimerStop
// first runs its action (the tone stops, the slot is cleared), then is
// marked.
#pragma once

#include "NewTimer.h"

class IdleTimer : public NewTimer {
public:
    // owner: the port's idle slot; the creator stores the timer there.
    IdleTimer(int port, int channel, long expires, NewTimer** owner);
    ~IdleTimer() override;

    // Forgets the slot (taken out of it, or call control is going); slot
    // lock held.
    void detach() { owner = nullptr; }
    // Takes the timer out of its slot and marks it cancelled, under the
    // slot lock; the queue deletes it.
    void cancel() override;

protected:
    NewTimer** owner;  // guarded by ATACallControl's idle slot lock
};

class IdleTimerStart : public IdleTimer {
public:
    static const long WARNING_SECONDS = 30;

    using IdleTimer::IdleTimer;
    void action() override;
};

class IdleTimerStop : public IdleTimer {
public:
    using IdleTimer::IdleTimer;
    void action() override;
    // The action first (the warning tone ends, the slot is cleared), then
    // the mark.
    void cancel() override;
};
