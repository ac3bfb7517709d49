// One SIP dialog of a stack: the leg of a call (as UAC or UAS) or a
// message-summary subscription. It wraps libosip2's dialog record and keeps
// the transactions of the dialog, its FXS port and line, its state, its
// session descriptions and a use count.
//
// SIPDialog.cpp holds the dialog itself: identity, state, use count, the
// transaction lists, the deletion rules the stack's collection asks, the
// upkeep of the libosip2 record, the SDP slots and the session timer.
// SIPDialogRequests.cpp holds the in-dialog request builders and the
// messages the dialog re-sends itself: our reliable provisional response
// until its PRACK (PRackTimer), our 2xx until its ACK (waitForAck), our ACK
// when the peer repeats its 2xx. SIPDialogIncoming.cpp holds the handlers
// of requests received in a call dialog and in a subscription dialog.
//
// Route sets: libosip2 keeps a dialog's route set in the order the next
// request uses (RFC 3261 12.1.1 and 12.1.2: a callee's in Record-Route
// order, a caller's already reversed), so the builders use it as stored.
//
// Ownership: the stack's call-dialog or subscription-dialog list owns a
// dialog; only the stack's thread deletes it, under the stack lock and only
// when canDelete() is true. The dialog owns its libosip2 record, one
// reference on each SDP, its texts and every transaction of its two lists.
//
// Threads: the stack thread, signalling threads and the main thread use a
// dialog. `mutex` guards the transaction lists, the SDP slots, the saved
// messages, the PRACK timer slot and state changes; plain getters and flag
// setters take no lock. Whoever keeps the pointer beyond the stack lock
// holds a use count (lock()/unlock()). Lock order: the stack lock, then the
// mutex of ackCond, then `mutex`.
#pragma once

#include "OsipInclude.h"
#include "PCond.h"
#include "PMutex.h"
#include "SIPStack.h"
#include "Timer.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>

class SDP;
class SIPClientTransaction;
class SIPMessage;
class SIPRequest;
class SIPResponse;
class SIPTransaction;
struct SessionTimerInfo;

class SIPDialog {
public:
    enum STATE {
        STATE_NEW = 0,         // made, no provisional or final answer yet
        STATE_EARLY = 1,       // a provisional answer with a To tag
        STATE_CONFIRMED = 2,   // a 2xx answered the INVITE or SUBSCRIBE
        STATE_TERMINATED = 3,  // ended (BYE, failure answer, time-out)
        STATE_CANCELLED = 4,   // the call was cancelled while early
        STATE_COUNT            // number of states (name table size)
    };
    enum FAXSTATE {
        FAX_NONE = 0,               // no fax
        FAX_T38_REINVITE_SENT = 1,  // our T.38 re-INVITE is out
        FAX_PASS_THROUGH = 2,       // the peer refused T.38: pass-through
        FAX_STATE_COUNT             // number of fax states (name table size)
    };
    // Printable names ("EARLY", "T38_REINVITE_SENT"); "UNKNOWN" out of range.
    static char const* stateName(STATE s);
    static char const* faxStateName(FAXSTATE s);

    static const int SDP_VERSION_START = 8000;
    static const int DELETE_DELAY = 3;             // s after the last transaction ended
    static const int DELETE_DELAY_TRANSFER = 120;  // s while in a transfer
    static const int DELETE_DELAY_CANCELLED = 120; // s for a cancelled dialog

    // Dialog ids: advanced atomically, from 1, never 0.
    static std::atomic<unsigned int> currentId;

    // The re-send timer of our reliable provisional response: due `interval`
    // seconds after it was made, it sends the saved response again and arms
    // the next one at twice the interval while that stays below 32 s (re-sends
    // 1, 3, 7, 15 and 31 s after the first). It holds a use count on its
    // dialog from construction to destruction; `slot` is the dialog's
    // prackTimer field, where the pending timer is recorded.
    class PRackTimer : public Timer {
    public:
        PRackTimer(SIPDialog* dialog, int seconds, Timer** slot);
        ~PRackTimer() override;
        void action() override;

    private:
        SIPDialog* prackDialog;
        int interval;
        Timer** slot;
    };

    // Signalling control keeps the hold flag of each port's line; the ACK
    // handler sets or clears bit 2 (the peer's SDP in its ACK holds the
    // call) through these hooks, which signalling control installs when it
    // starts. Without hooks nothing is done.
    static void setHoldFlagHooks(void (*set)(int port, int channel, int bits),
                                 void (*clear)(int port, int channel, int bits));

    explicit SIPDialog(SIPStack* stack);
    virtual ~SIPDialog();
    SIPDialog(const SIPDialog&) = delete;
    SIPDialog& operator=(const SIPDialog&) = delete;

    // A new client transaction of the dialog's stack, bound to this dialog,
    // its port and line, appended to the outgoing list.
    virtual SIPClientTransaction* createTransaction();
    // Newest first in the outgoing (true) or incoming (false) list: the
    // first transaction whose CSeq method is that method; null when none.
    virtual SIPTransaction* findLastTransaction(SIPStack::METHOD method, bool outgoing);
    // The incoming list first, then the outgoing list.
    virtual SIPTransaction* findLastTransaction(SIPStack::METHOD method);
    // Newest first in the incoming, then the outgoing list: the transaction
    // whose libosip2 transaction has this id.
    virtual SIPTransaction* findTransactionById(int id);

    // Handlers of requests received in the dialog (the stack's dispatcher
    // calls them on its thread under the stack lock; each takes the event).
    // A call dialog's requests go to processInCall (the transaction is null
    // for an ACK), a subscription's NOTIFY to processInSubscription. A
    // SUBSCRIBE received in a dialog is answered by the stack itself; the
    // handler for it (processInNotify) only records it.
    virtual void processInCall(SIPTransaction* transaction, osip_event_t* event);
    virtual void processInSubscription(SIPTransaction* transaction, osip_event_t* event);
    virtual void processInNotify(SIPTransaction* transaction, osip_event_t* event);
    // True when the NOTIFY belongs to the subscription of this dialog's
    // newest outgoing SUBSCRIBE.
    bool matchNotifyForSubscribe(SIPRequest* notify);

    // Matching and upkeep of the libosip2 record (under mutex unless said).
    bool match(SIPRequest* request);
    // The response's To tag equals the remote tag (no lock).
    bool matchToTag(SIPResponse* response);
    void updateRouteSet(SIPResponse* response);
    void updateRouteSet(SIPRequest* request);
    void updateTag(SIPResponse* response);
    void updateCSeq(SIPRequest* request);
    // Keeps the text of the message's first Contact URI (no lock).
    void saveRemoteContact(SIPMessage* message);
    // 0 without record, 1 made as caller (UAC), 2 as callee (UAS).
    int getType() const;

    // Session descriptions. setSDP(message): the message's SDP becomes the
    // current one, or the pending one in a confirmed (or later) dialog that
    // has a current one; false without a usable body. setSDP(): promotes
    // the pending one (without one the current one stays). getSDPAndLock: the current one with a reference the
    // caller releases (null when none).
    bool setSDP(SIPMessage* message);
    void setSDP();
    SDP* getSDPAndLock();

    // Session timer of a received request (INVITE, re-INVITE, UPDATE) or of
    // a 2xx to our INVITE or UPDATE.
    void setSessionTimer(SIPRequest* request);
    void setSessionTimer(SIPResponse* response);

    // Hands finished transactions of a confirmed dialog to the stack,
    // oldest first while a list holds three or more, so each list keeps at
    // least two. Takes the stack lock before the dialog's mutex.
    void clearTransaction();
    // Newest first in the outgoing list: the INVITE transaction with the
    // response's CSeq number.
    SIPTransaction* findTransactionToAck(SIPResponse* response);

    // In-dialog requests (RFC 3261 12.2.1.1; the caller owns the result;
    // null on failure). Every request but ACK takes the next local CSeq
    // number, also when it is never sent.
    SIPMessage* createRequest(SIPStack::METHOD method);
    SIPRequest* createInviteRequest();
    SIPRequest* createUpdateRequest();
    SIPRequest* createByeRequest();
    // The RAck header is added by whoever sends it.
    SIPRequest* createPRackRequest();
    // The refresh of the message-summary subscription.
    SIPRequest* createMWISubscribeRequest(int expires);
    SIPRequest* createReferRequest(char const* referTo, char const* referredBy);
    // type and body may be null (Content-Length 0).
    SIPRequest* createNotifyRequest(char const* event, char const* subscriptionState, char const* contentType,
                                    char const* body);
    SIPRequest* createHookFlashInfoRequest();
    SIPRequest* createDTMFInfoRequest(char digit, int duration);
    // The ACK of a 2xx to our INVITE: the INVITE's CSeq number and its
    // credentials (Authorization and Proxy-Authorization, RFC 3261
    // 13.2.2.4) when the INVITE transaction is found.
    SIPRequest* createAckRequest(SIPResponse* response);

    // Saved messages that are re-sent: our 2xx to an INVITE, the ACK we
    // sent for a 2xx, our reliable provisional response. A null argument
    // frees the copy held before. save100REL also (re)starts the PRACK
    // timer.
    void save200OK(SIPResponse* response);
    void saveAck(SIPRequest* ack);
    void save100REL(SIPResponse* response);
    // Sends the saved ACK again while it is younger than 64 x T1.
    void sendAck();
    // The answering thread's wait for the ACK of our 2xx (saved with
    // save200OK), re-sending the 2xx after T1, 2 x T1, ... up to T2 between
    // re-sends, for 64 x T1 in all. True when the ACK came; false when the
    // time ran out, the dialog ended or no 2xx is saved.
    bool waitForAck();
    // Reliable provisional responses received (RFC 3262): true when a PRACK
    // already acknowledged this RSeq or a later one in the dialog (the
    // response is a retransmission); noteRSeqAcknowledged records a PRACK
    // sent. Under mutex.
    bool isRSeqAcknowledged(unsigned long rseq);
    void noteRSeqAcknowledged(unsigned long rseq);

    // Transaction lists (under mutex); the add operations hand ownership over.
    void addInTransaction(SIPTransaction* transaction);
    void addOutTransaction(SIPTransaction* transaction);
    SIPTransaction* getOutTransaction();
    // Takes the first entry with the same libosip2 transaction id out of the
    // incoming, else the outgoing list; nothing is deleted.
    void removeTransaction(SIPTransaction* transaction);
    // The incoming transaction a CANCEL targets (same Via branch when both
    // have one; with neither, Call-ID, tags and Via); null when none.
    SIPTransaction* findTransactionToCancel(SIPMessage* cancel);

    // State changes run under mutex; confirming also confirms the record.
    STATE getState() const { return state.load(); }
    void setState(STATE s);
    // True when the stack may delete the dialog now (see the rules in the
    // source: terminated dialogs 3 s after their transactions ended, 120 s
    // in a transfer, at once after our 422; cancelled dialogs after 120 s;
    // never while the use count is above 0).
    bool canDelete();

    // Use count: atomic +1 / -1 returning the previous value.
    int lock() { return useCount.fetch_add(1); }
    int unlock() { return useCount.fetch_sub(1); }
    int getRefCount() const { return useCount.load(); }

    unsigned int getId() const { return id; }
    SIPStack* getStack() const { return stack; }
    // The stack goes while the dialog is still held: whatever the holder
    // does with the dialog from now on sends nothing (under mutex).
    void detachStack();
    int getPort() const { return port; }
    int getChannel() const { return channel; }
    void setPortAndChannel(int p, int c)
    {
        port = p;
        channel = c;
    }
    osip_dialog_t* getDialog() const { return dialog; }
    // Stores the pointer only: the caller has freed the previous record.
    void setDialog(osip_dialog_t* d) { dialog = d; }
    char const* getCallId() const;
    char const* getLocalTag() const;
    char const* getRemoteTag() const;
    int getLocalCSeq() const;
    void setLocalCSeq(int cseq);
    int getRemoteCSeq() const;

    SDP* getSDP() const { return sdp; }
    SDP* getReinviteSDP() const { return reinviteSdp; }
    char const* getReferredBy() const { return referredBy; }
    char const* getRemoteContact() const { return remoteContact; }
    // Adds 1 to the session version of our offers and returns it (8001 first).
    int getSDPVersion() { return ++sdpVersion; }
    SessionTimerInfo* getSessionTimer() const { return sessionTimer; }
    bool getInTransfer() const { return inTransfer; }
    void setInTransfer() { inTransfer = true; }
    void clearInTransfer() { inTransfer = false; }
    bool getFinalNotifySent() const { return finalNotifySent; }
    void setFinalNotifySent() { finalNotifySent = true; }
    void resetDeleteTimer() { deleteTime = 0; }
    bool getCancelInProgress() const { return cancelInProgress; }
    void setCancelInProgress() { cancelInProgress = true; }
    bool getDialogReplacedFlag() const { return dialogReplaced; }
    void setDialogReplacedFlag(bool on) { dialogReplaced = on; }
    void setInviteWithReplaceNoSdp(bool on) { inviteWithReplaceNoSdp = on; }
    void setCheck422(bool on) { check422 = on; }
    FAXSTATE getFaxState() const { return faxState; }
    void setFaxState(FAXSTATE s) { faxState = s; }

protected:
    // Handlers of processInCall (SIPDialogIncoming.cpp); handlePRack is
    // with the reliable provisional responses (SIPDialogRequests.cpp).
    void handleReInvite(SIPTransaction* t, osip_event_t* e);
    void handleBye(SIPTransaction* t, osip_event_t* e);
    void handleAck(osip_event_t* e);
    void handleRefer(SIPTransaction* t, osip_event_t* e);
    void handleNotify(SIPTransaction* t, osip_event_t* e);
    void handleEventSipfrag(osip_event_t* e);
    void handleEventTalk(osip_event_t* e);
    void handleEventHold(osip_event_t* e);
    void handleOptions(SIPTransaction* t, osip_event_t* e);
    void handleInfo(SIPTransaction* t, osip_event_t* e);
    void handleUpdate(SIPTransaction* t, osip_event_t* e);
    void handleUnsupported(SIPTransaction* t, osip_event_t* e);
    void handlePRack(SIPTransaction* t, osip_event_t* e);
    // The general request, then the method's own headers in the caller.
    SIPRequest* createRequestOf(SIPStack::METHOD method);
    // Stops the PRACK timer (under mutex).
    void cancelPRackTimer();

    SIPStack* stack;
    osip_dialog_t* dialog;
    std::list<SIPTransaction*> inTransactions;
    std::list<SIPTransaction*> outTransactions;
    std::atomic<STATE> state;
    SDP* sdp;
    SDP* reinviteSdp;
    int port;
    int channel;
    // Set and cleared by the stack thread and by signalling control.
    std::atomic<bool> inTransfer;
    std::atomic<bool> finalNotifySent;
    time_t deleteTime;
    char* remoteContact;  // osip allocator
    char* referredBy;     // osip allocator
    unsigned int id;
    mutable PMutex mutex;
    int sdpVersion;
    bool cancelInProgress;
    SessionTimerInfo* sessionTimer;
    FAXSTATE faxState;
    bool inviteWithReplaceNoSdp;
    std::atomic<int> useCount;
    bool dialogReplaced;
    bool check422;
    osip_message_t* saved200OK;
    osip_message_t* savedAck;
    osip_message_t* saved100Rel;
    time_t ackTime;
    unsigned long acknowledgedRSeq;  // 0: no reliable provisional response PRACKed yet
    Timer* prackTimer;               // the pending PRackTimer (owned by the timer queue), or null
    uint8_t ackReceived;             // set by the ACK of our 2xx, cleared by waitForAck (ackCond's mutex)
    PCond ackCond;
};

// A dialog made from an incoming INVITE and our provisional response.
class SIPServerDialog : public SIPDialog {
public:
    SIPServerDialog(SIPStack* stack, SIPMessage* request, SIPMessage* response);
    ~SIPServerDialog() override;
};

// A dialog made from a response with a To tag to our INVITE or SUBSCRIBE,
// or from a NOTIFY for our subscription that brings its own remote tag.
class SIPClientDialog : public SIPDialog {
public:
    SIPClientDialog(SIPStack* stack, SIPMessage* message);
    ~SIPClientDialog() override;
};
