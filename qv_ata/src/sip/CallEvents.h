// Call events (numbers 11-21 and 44): how call control, signalling control
// and the SIP stacks tell each other about the calls of the analog ports.
// Each class carries exactly one number (Event.h); the ownership rule of the
// base holds (the bus owns a posted event and deletes it after dispatch).
//
// EventCallBusy keeps the INVITE's transaction and that transaction's dialog
// alive: it takes their use counts when it is made (transaction first) and
// gives them back when it is deleted, in the same order. Listeners never use
// the stored pointers; they find the transaction again by id through the
// account's stack and do nothing when it is gone.
#pragma once

#include "Event.h"

class SIPDialog;
class SIPTransaction;

// CALL_STARTED: a call was answered (caller false) or placed (caller true).
class EventCallStarted : public Event {
public:
    EventCallStarted(bool caller, int port, int channel);
    ~EventCallStarted() override;
    bool isCaller() const { return caller; }

private:
    bool caller;
};

// CALL_FAILED: answering or placing a call failed; the status code is 0 when
// none was given.
class EventCallFailed : public Event {
public:
    EventCallFailed(int port, int channel);
    EventCallFailed(int port, int channel, int statusCode);
    ~EventCallFailed() override;
    int getStatusCode() const { return statusCode; }

private:
    int statusCode;
};

// CALL_BUSY (not port-bound): answer the incoming INVITE of an account with
// code (486 all channels busy, 433 anonymous call rejected, 404 unknown user).
// The transaction must exist; its dialog may be absent.
class EventCallBusy : public Event {
public:
    EventCallBusy(int account, SIPTransaction* transaction, int transactionId, int code);
    ~EventCallBusy() override;
    int getAccount() const { return account; }
    int getTransactionId() const { return transactionId; }
    int getCode() const { return code; }

private:
    int account;
    SIPTransaction* transaction;
    int transactionId;
    int code;
    SIPDialog* dialog;
};

// CALL_CANCELLED: the call was abandoned before it was answered.
class EventCallCancelled : public Event {
public:
    EventCallCancelled(int port, int channel);
    ~EventCallCancelled() override;
};

// CALL_TIMEOUT: an incoming call was not answered in time.
class EventCallTimeout : public Event {
public:
    EventCallTimeout(int port, int channel);
    ~EventCallTimeout() override;
};

// CALL_HOLD: the phone put the call on hold.
class EventCallHold : public Event {
public:
    EventCallHold(int port, int channel);
    ~EventCallHold() override;
};

// CALL_UNHOLD: the phone resumed the call.
class EventCallUnHold : public Event {
public:
    EventCallUnHold(int port, int channel);
    ~EventCallUnHold() override;
};

// CALL_TRANSFER: the phone transfers the call to `to` (copied).
class EventCallTransfer : public Event {
public:
    EventCallTransfer(const char* to, bool attended, int port, int channel);
    ~EventCallTransfer() override;
    const char* getTo() const { return to; }
    bool getAttended() const { return attended; }

private:
    char* to;
    bool attended;
};

// CALL_COMPLETED: a call that was up has ended.
class EventCallCompleted : public Event {
public:
    EventCallCompleted(int port, int channel);
    ~EventCallCompleted() override;
};

// CALL_TRANSFER_FAILED: a transfer did not succeed.
class EventCallTransferFailed : public Event {
public:
    EventCallTransferFailed(int port, int channel);
    ~EventCallTransferFailed() override;
};

// CALL_FAILED_IN_COMM: a call that was being set up or was up became unusable.
class EventCallFailedInComm : public Event {
public:
    EventCallFailedInComm(int port, int channel);
    ~EventCallFailedInComm() override;
};

// XFER_ORIG_CALL_COMPLETED: the original call of a transfer has ended.
class EventXferOrigCallCompleted : public Event {
public:
    EventXferOrigCallCompleted(int port, int channel);
    ~EventXferOrigCallCompleted() override;
};
