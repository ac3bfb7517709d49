// Temporary stand-in for call control until the call control subsystem lands.
//
// Base of the call-control singleton (ATACallControl): the listener
// "CallControl" and the detached thread "ATACallControl". dbus is the D-Bus
// interface call control uses (set by ATACallControl's constructor, never
// null afterwards).
#pragma once

#include "EventListener.h"
#include "PThread.h"

#include <atomic>

class DBusIntf;

class CallControl : public EventListener, public PThread {
public:
    static const int PORTS = 16;
    static const int CHANNELS = 2;

    // State of a port's call channel. 10-18 name FXO line states, which no
    // port enters (every port is FXS); 20 is named and never entered.
    enum CallStatus {
        CALL_IDLE = 0,
        CALL_DIALING = 1,
        CALL_DIALED = 2,
        CALL_RINGING = 3,
        CALL_COMMUNICATION = 4,
        CALL_ONHOLD = 5,
        CALL_TRANSFERRED = 6,
        CALL_REMOTE_TRANSFERRED = 7,
        CALL_HANGUP = 8,
        CALL_ENDING = 9,
        FXO_INCOMING_RING = 10,
        FXO_READY_TO_DIAL = 11,
        FXO_WAIT_DIAL_TONE = 12,
        FXO_RING_THRU = 13,
        FXO_WAIT_FOR_DIGITS = 14,
        FXO_WAIT_FOR_PSTN_ORIG_PIN = 15,
        FXO_WAIT_FOR_PSTN_TERM_PIN = 16,
        FXO_PIN_RECEIVED = 17,
        FXO_PIN_FAILED = 18,
        CALL_ONHOLD_WAIT = 19,
        CALL_ENDING_WAIT = 20,
    };

    static DBusIntf* dbus;

    // The status of a port's channel (ports 0-15, channels 0-1; callers
    // keep to that range). Read and written from several threads (the
    // RADIUS client parks and restores lines from its own), each status as
    // one atomic word.
    CallStatus getStatus(int port, int channel) const { return callStatus[port][channel].load(); }
    void setStatus(int port, int channel, CallStatus status) { callStatus[port][channel].store(status); }

    // Registers the listeners of call control; main calls it once, right
    // before it starts the thread.
    virtual void init() = 0;

protected:
    CallControl();
    ~CallControl() override;

private:
    std::atomic<CallStatus> callStatus[PORTS][CHANNELS];
};
