// The clean-up of an attended transfer whose final NOTIFY never came.
//
// Armed (SipSigControl::setXferCleanupTimer) when the REFER of an attended
// transfer is sent, for the held call's line; due 60 s later on the wall
// clock. When it fires it ends the held call with a BYE and, while the line
// is still in the transfer (CALL_REMOTE_TRANSFERRED), sets it idle and posts
// XFER_ORIG_CALL_COMPLETED. The final NOTIFY (CALL_COMPLETED), a failure in
// communication or a newer transfer on the line cancel it through the slot.
//
// The timer names the held call's dialog by id, taken when it was armed: a
// newer call on the same line, made after the transferred one ended, is
// never the one it ends. It keeps the account index, not the stack, and
// reaches the stack through SipSigControl::holdSipStack. Its slot is one of
// signalling control's transfer clean-up slots (TimerSlots.h): the action
// first takes the timer out and does nothing when a cancel came first.
#pragma once

#include "Timer.h"

class SipSigControl;

class XferCleanupTimer : public Timer {
public:
    XferCleanupTimer(int port, int channel, long due, SipSigControl& control, int account, unsigned dialogId);
    ~XferCleanupTimer() override;

    void action() override;

    unsigned getDialogId() const { return dialogId; }

private:
    SipSigControl& control;
    int account;
    unsigned dialogId;  // 0: the line had no call dialog when armed
};
