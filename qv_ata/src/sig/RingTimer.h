// The timers that end the ringing of an incoming call nobody answers.
//
// RingTimer: a port outside hunting groups. When it fires the line stops
// ringing (CALL_TIMEOUT) and the caller is redirected to the port's
// no-answer forward target (302, Diversion reason "unavailable") or refused
// with 408.
//
// HuntingGroupRingTimer: a member of a hunting group. When it fires the
// ringing moves on to the next free member of the group, with a new timer
// in that member's slot; when none is left (no free member, the hunt came
// back to where it began, or the next member is busy) the call ends like an
// unanswered one. Cancelling it (answer, the caller's CANCEL, CALL_STARTED,
// forward, do-not-disturb, 422) sets a type 1 group's next-ring position
// back to its leader.
//
// Both live in signalling control's ring timer slots (one per port and
// line) and in the wall-clock TimerQueue, which runs their actions on the
// main thread. The slots share one lock (TimerSlots.h): an action begins by
// taking its timer out of its slot and does nothing when the slot no longer
// holds it; a cancel empties the slot under the same lock. So of a timer's
// action and a cancel exactly one acts.
//
// The timers keep the account index, not the stack: an action reaches the
// stack through SipSigControl::holdSipStack and does nothing when it is
// gone. The transaction is found again by id; a transaction that is gone
// (the call was cancelled or ended) still ends the ringing, without a
// response.
#pragma once

#include "Timer.h"

class SipSigControl;

class RingTimer : public Timer {
public:
    RingTimer(int port, int channel, long due, SipSigControl& control, int account, int transactionId);
    ~RingTimer() override;

    void action() override;

private:
    SipSigControl& control;
    int account;
    int transactionId;
};

class HuntingGroupRingTimer : public Timer {
public:
    // The texts are copied (null stays null).
    HuntingGroupRingTimer(int port, int channel, long due, SipSigControl& control, int account, int transactionId,
                          int startPort, char const* name, char const* number, char const* alertInfoUri,
                          char const* alertInfoParam);
    ~HuntingGroupRingTimer() override;

    void action() override;
    // Marks the timer cancelled; a type 1 group's next-ring position goes
    // back to the leader. Called under the ring slots' lock.
    void cancel() override;

    int getStartPort() const { return startPort; }

private:
    // The leader's port of the group the account leads (0 for a value out
    // of range).
    static int leaderOf(int account);

    SipSigControl& control;
    int account;
    int transactionId;
    int startPort;
    char* name;
    char* number;
    char* alertInfoUri;
    char* alertInfoParam;
};
