// The wait of a port for the fax answer signal (DIS) after a fax answer
// tone (CED): T.38 is offered only once the far fax machine has shown that
// it answers. When the DIS does not come within the wait, the timer posts
// PHONE_FAX_RX_DETECTED itself, which offers T.38 as a DIS would. It lives
// in the port's DIS wait slot of signalling control (TimerSlots.h): any
// later fax or modem event of the port, fax silence and the end of the call
// cancel it, and a timer that no longer holds its slot does nothing.
#pragma once

#include "Timer.h"
#include "TimerSlots.h"

class FaxRxWaitDISTimer : public Timer {
public:
    // Seconds a CED waits for the DIS.
    static const int WAIT_SECONDS = 6;

    // Due at the wall-clock second due; slot and family are the port's slot
    // and the slot family's lock, which outlive the timer's queueing.
    FaxRxWaitDISTimer(int port, int channel, long due, Timer** slot, TimerSlots<Timer>& family);
    ~FaxRxWaitDISTimer() override;

    void action() override;

    // Makes a timer for the line due WAIT_SECONDS from now, stores it in
    // the slot and queues it.
    static void arm(int port, int channel, Timer** slot, TimerSlots<Timer>& family);

private:
    Timer** slot;
    TimerSlots<Timer>& family;
};
