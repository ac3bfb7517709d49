// Session timers (RFC 4028) of the calls: the per-line timer that sends this
// side's refresh or ends a call the peer did not refresh, and the actions a
// transaction of this side runs on the answer to its INVITE, re-INVITE or
// UPDATE.
//
// SessionRefreshTimer: an uptime timer (NewTimerQueue) kept in signalling
// control's session-refresh slot of its line (one per port and line). As a
// refresher it fires at half the interval and sends the refresh
// (SipSigControl::performRefresh; the refresh's 2xx arms the next timer); as
// a watcher it fires a margin before the interval runs out and ends the call
// (CALL_FAILED_IN_COMM). It acts only while the line talks or is held. Its
// action first takes it out of its slot; when the slot no longer holds it (a
// cancel or a newer timer came first) it does nothing.
//
// SessionTimer2xxAction: attached to every INVITE, re-INVITE and UPDATE this
// side sends for a call; on the 2xx (stack thread, under the stack lock) it
// settles the dialog's record and arms the line's timer
// (SipSigControl::uacProcessSessionTimer).
// SessionTimer4xxAction: attached to this side's refreshes only; a 408 or 481
// answer ends the call (CALL_FAILED_IN_COMM).
//
// The transaction owns its actions; an action never outlives it. The actions
// reach signalling control without creating it: when it is gone (shutting
// down) they do nothing.
#pragma once

#include "NewTimer.h"
#include "SIPTransactionAction.h"

class SIPDialog;
class SIPRequest;
class SipSigControl;

// A request of the peer (re-INVITE, UPDATE) without session-timer headers
// leaves the dialog's record as settled before (1 this side refreshes, 2 the
// peer); the answering side reads a record in the sense of the request (1
// the UAC, the peer; 2 the UAS, this side). This turns a settled record into
// that sense, so that answering such a request keeps who refreshes. Nothing
// when the request carried session-timer headers or there is no record.
// Under the dialog's stack lock.
void keepSessionTimerRoles(SIPDialog* dialog, SIPRequest* request);

class SessionRefreshTimer : public NewTimer {
public:
    // due: second of uptime; refresh: true this side refreshes when due,
    // false the call ends when due.
    SessionRefreshTimer(int port, int channel, long due, bool refresh, SipSigControl& control);
    ~SessionRefreshTimer() override;

    void action() override;
    bool getRefresh() const { return refresh; }

    // Seconds from now to the refresh this side sends, and to the end of a
    // call the peer does not refresh: interval / 2, and interval - margin
    // with a margin of 32 s from an interval of 96 s on, else interval / 3 +
    // 1 (integer divisions).
    static int refreshAfter(int interval) { return interval / 2; }
    static int expiryAfter(int interval) { return interval - (interval >= 96 ? 32 : interval / 3 + 1); }

private:
    bool refresh;
    SipSigControl& control;
};

class SessionTimer2xxAction : public SIPTransactionAction {
public:
    explicit SessionTimer2xxAction(SIPTransaction* transaction);
    ~SessionTimer2xxAction() override;
    int action() override;
};

class SessionTimer4xxAction : public SIPTransactionAction {
public:
    explicit SessionTimer4xxAction(SIPTransaction* transaction);
    ~SessionTimer4xxAction() override;
    int action() override;
};
