// Temporary stand-in for call control until the call control subsystem lands.
//
// Base of the call-control singleton (ATACallControl): the listener
// "CallControl" and the detached thread "ATACallControl". dbus is the D-Bus
// interface call control uses (set by ATACallControl's constructor, never
// null afterwards). Of the per-channel state it keeps what the voice device
// asks for: each channel's call status (all CALL_IDLE until something sets
// them) and each port's count of new voice-mail messages (0 until message
// waiting lands).
#pragma once

#include "EventListener.h"
#include "PThread.h"

#include <atomic>

class DBusIntf;

class CallControl : public EventListener, public PThread {
public:
    static const int PORTS = 16;
    static const int CHANNELS = 2;

    // The state of a port's call channel.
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
        CALL_STATUS_COUNT // not a status
    };
    // The name of a status value ("CALL_IDLE", ...), "UNKNOWN" for any other.
    static const char* getCallStatus(int status);

    static DBusIntf* dbus;

    // Registers the listeners of call control; main calls it once, right
    // before it starts the thread.
    virtual void init() = 0;

    // A channel's call status; ports 0-15, channels 0-1 (others read
    // CALL_IDLE and are not stored). Read and written from several threads
    // (the RADIUS client parks and restores lines from its own), each
    // status as one atomic word.
    CallStatus getStatus(int port, int channel) const;
    void setStatus(int port, int channel, CallStatus status);
    // New voice-mail messages of a port.
    int getNewVMCount(int port) const;

protected:
    CallControl();
    ~CallControl() override;

private:
    std::atomic<int> callStatus[PORTS][CHANNELS];
    std::atomic<int> newVMCount[PORTS];
};
