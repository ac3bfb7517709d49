// The timer that shows a port's message-waiting state: armed about 3 s
// after a message summary arrived, it switches the indication on (new
// messages wait) or off once the phone is on hook and both lines are idle,
// and otherwise tries again 30 s later. It lives in the port's MWI timer
// slot of signalling control (TimerSlots.h): a timer that no longer holds
// its slot does nothing when it fires.
#pragma once

#include "Timer.h"
#include "TimerSlots.h"

class MwiTimer : public Timer {
public:
    // Due at the wall-clock second due; slot and family are the port's slot
    // and the slot family's lock, which outlive the timer's queueing.
    MwiTimer(int port, int channel, long due, Timer** slot, TimerSlots<Timer>& family);
    ~MwiTimer() override;

    void action() override;

    // Makes a timer for the port due `seconds` from now, stores it in the
    // slot and queues it.
    static void arm(int port, int channel, long seconds, Timer** slot, TimerSlots<Timer>& family);

private:
    Timer** slot;
    TimerSlots<Timer>& family;
};
