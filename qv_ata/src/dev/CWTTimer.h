// The delayed call-waiting tone of a port: Vinetic::playCallWaitingTone
// sends the caller ID at once and adds this timer, due 3 s later, to the
// wall-clock timer queue; when it fires while it is still the port's pending
// timer (no tone operation of the port came first), it plays the tone
// towards the phone.
//
// Ownership: the timer queue owns it from TimerQueue::add on. The device
// keeps a pointer in its per-port slot only to cancel it or to recognise it;
// the slot is cleared by whoever ends the timer (action, a tone operation,
// the device's clean-up).
//
// Thread safety: action() runs on the main thread and takes the device lock
// before it tests and clears the slot, so a stop that cancels the timer
// while it is about to fire wins.
#pragma once

#include "Timer.h"

class VineticTone;

class CWTTimer : public Timer {
public:
    CWTTimer(int port, long due, Timer** ownerSlot, VineticTone const& tone);
    ~CWTTimer() override;

    void action() override;

private:
    Timer** ownerSlot;
    VineticTone const* tone;
};
