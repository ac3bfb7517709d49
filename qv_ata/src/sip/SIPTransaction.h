// One libosip2 transaction of a SIP stack, and the object through which the
// rest of the gateway sends a request or a response and learns the outcome.
//
// A signalling thread uses a client transaction in this order:
//
//   SIPClientTransaction* t = stack->createTransaction();  // listed by the stack
//   t->setPortAndChannel(port, channel);
//   t->lock();
//   t->sendRequest(request);        // the transaction owns request->getMessage() now
//   delete request;                 // the wrapper only
//   int statusCode, retryAfter, r;
//   while ((r = t->waitForResponse(statusCode, retryAfter)) == 0 && statusCode < 200) {}
//   t->unlock();
//
// Ownership: the stack's transaction list or a dialog's lists own the
// wrapper, and only the stack's thread deletes it, once canDelete() says so.
// The wrapper owns its libosip2 transaction (and through it the request and
// the last response), the saved route, the target host text and the actions.
// A request handed to sendRequest belongs to the transaction from then on,
// also when sending fails (the message is freed then).
//
// Use count: events, timers, waiters and TransactionLock hold one while they
// keep the pointer; a held wrapper is never collected. The count is atomic
// and excludes nothing.
//
// Threads and locks: the stack thread runs libosip2 and its callbacks under
// the stack lock; other threads create libosip2 transactions and queue events
// to them under the same lock and then wake the stack. The condition's mutex
// serialises the wake reason, the status code and the waits. Lock order: the
// stack lock before the condition's mutex; waiters never take the stack lock
// while they hold the condition's mutex.
#pragma once

#include "OsipInclude.h"
#include "PCond.h"
#include "TransactionTimers.h"

#include <atomic>
#include <ctime>

class SIPDialog;
class SIPRequest;
class SIPResponse;
class SIPStack;
class SIPTransactionAction;

class SIPTransaction {
public:
    // Why the waiters were last woken, and the result of waitForResponse.
    enum ERROR_CODE {
        ERROR_RESPONSE = 0,   // a response arrived (or nothing special)
        ERROR_CANCELLED = 1,  // the call was abandoned
        ERROR_KILLED = 2,     // libosip2 killed the transaction, or the request was dropped
        ERROR_CODE_COUNT      // number of codes (name table size)
    };

    // The libosip2 state by meaning.
    enum STATE {
        STATE_NONE = 0,        // no libosip2 transaction, or a state not listed
        STATE_CALLING = 1,     // our INVITE is out, nothing answered yet
        STATE_TRYING = 2,      // a non-INVITE request sent or received, unanswered
        STATE_PROCEEDING = 3,  // a provisional answer sent or received
        STATE_COMPLETED = 4,   // the final answer sent or received
        STATE_CONFIRMED = 5,   // the ACK of our failure answer came (INVITE server)
        STATE_TERMINATED = 6,  // ended
        STATE_COUNT            // number of states (name table size)
    };
    // Printable names ("PROCEEDING"); "UNKNOWN" out of range.
    static char const* stateName(int state);
    static char const* errorCodeName(int code);

    // Seconds a wrapper without libosip2 transaction waits for collection.
    static const int ORPHAN_DELETE_DELAY = 120;

    explicit SIPTransaction(SIPStack* stack);
    virtual ~SIPTransaction();
    SIPTransaction(const SIPTransaction&) = delete;
    SIPTransaction& operator=(const SIPTransaction&) = delete;

    // Creates the libosip2 transaction for the request; the base does
    // nothing and reports true.
    virtual bool init(bool isInvite, osip_message_t* request);
    // Client transactions; the base refuses (false, nothing freed).
    virtual bool sendRequest(SIPRequest* request);
    // Hands a response to the libosip2 transaction (the transaction owns its
    // message from here, also on failure); the caller deletes the wrapper.
    // The stack's NAT Warning goes only into responses to the account's
    // servers (registrar, failover server, outbound proxy): nobody else
    // learns the public address and NAT type.
    virtual bool sendResponse(SIPResponse* response);
    // The response goes (by its top Via) to one of the stack's servers.
    bool goesToServer(osip_message_t* response) const;
    // Adds the stack's NAT Warning to a response of this transaction when it
    // goes to one of the stack's servers (every response the stack sends
    // passes here).
    void addNatWarning(SIPResponse* response) const;
    // A new request outside dialogs that the stack hands over; takes the
    // event. The out-of-dialog handling arrives with the receive path; until
    // then the event is freed.
    virtual void process(osip_event_t* event);
    // Automatic re-sends of client transactions; the base refuses.
    virtual bool retryWithAuth(int statusCode);
    virtual bool retryWithMove();
    virtual bool retryWithSt();
    virtual bool resend();

    // Waiting (any thread but the stack's). Returns 0 (final response or
    // time-out), 1 (cancelled) or 2 (killed); writes the status code and
    // Retry-After seen last. A time-out of 0 waits without limit. A wrapper
    // without libosip2 transaction (its request could not be sent) gives 2
    // at once with status code -1.
    int waitForResponse(int& statusCode, int& retryAfter, int timeoutSeconds);
    int waitForResponse(int timeoutSeconds);
    int waitForResponse(int& statusCode, int& retryAfter);
    // Records the reason and wakes every waiter.
    void notifyForResponse(ERROR_CODE code);
    // The same, only while the wrapper holds the libosip2 transaction with
    // this id.
    void notifyForResponse(ERROR_CODE code, int transactionId);

    // The CANCEL for the original request, with the outbound proxy as first
    // Route when it is a loose router; the caller owns it and sends it on a
    // new transaction. None without an original request.
    SIPRequest* createCancel();

    int getState() const;
    bool isInProgress() const;
    osip_message_t* getOrigMessage();
    // A new wrapper of the original request (the caller deletes the wrapper
    // only), or none.
    SIPRequest* getOrigReqest();
    osip_message_t* getLastResponse();
    // The CSeq number of the libosip2 transaction; 0 without one.
    int getCSeq();
    // Called by the stack for every response: zeroes the transmission count
    // and notes that a response arrived.
    void responseReceived();
    // Frees the libosip2 transaction (under the stack lock), the saved route
    // and the target host copy.
    void release();
    // True when the stack or dialog may delete the wrapper now.
    bool canDelete();
    void setTargetIP(const char* host, unsigned int ip);
    // Takes ownership of an outbound-proxy Route removed from the request;
    // frees the one held before; null clears.
    void setSavedRoute(osip_from_t* route);

    // Use count: atomic +1 / -1 returning the previous value. Inline: the
    // call and signalling events hold transactions through them.
    int lock() { return refCount.fetch_add(1); }
    int unlock() { return refCount.fetch_sub(1); }
    bool isPending() const { return refCount.load() != 0; }
    int getRefCount() const { return refCount.load(); }

    // Caller identity of an incoming INVITE (see CallerIdentity); outputs are
    // libosip2 texts the caller frees with osip_free.
    bool parseCallerId(osip_message_t* message, char*& name, char*& number);
    bool parseCallerId(osip_header_t* header, char*& name, char*& number);
    bool parseCallerId(osip_from_t* from, char*& name, char*& number);

    SIPStack* getSIPStack() const { return stack; }
    // Set by the stack thread when a response makes the dialog; other
    // threads read it.
    SIPDialog* getDialog() const { return dialog.load(); }
    void setDialog(SIPDialog* d) { dialog.store(d); }
    osip_transaction_t* getTransaction() const { return transaction; }
    // The id of the libosip2 transaction, -1 without one. Kept apart from
    // the libosip2 transaction, which the stack thread frees once a resend
    // has replaced it: a waiter on another thread reads only this copy.
    int getTransactionId() const { return transactionId.load(); }
    int getPort() const { return port; }
    int getChannel() const { return channel; }
    void setPortAndChannel(int p, int c)
    {
        port = p;
        channel = c;
    }
    int getStatusCode() const;
    void setStatusCode(int code);
    int getRetryAfter() const;
    void setRetryAfter(int seconds);
    bool isCancelled() const;
    int getErrorCode() const;
    int getRetry() const { return retry.load(); }
    void setRetry(int count) { retry.store(count); }
    bool isAuthTriedFor401() const { return authTried401; }
    bool isAuthTriedFor407() const { return authTried407; }
    bool getMediaChange() const { return mediaChange; }
    void setMediaChange() { mediaChange = true; }
    osip_from_t* getSavedRoute() const { return savedRoute; }
    const char* getTargetHost() const { return targetHost; }
    unsigned int getTargetIP() const { return targetIP; }
    bool hasMoreDestinationToRetry() const { return moreDestinations.load(); }
    void NoMoreDestinationToRetry() { moreDestinations.store(false); }
    bool isNotifyOnKill() const { return notifyOnKill.load(); }
    void setNotifyOnKill() { notifyOnKill.store(true); }
    void clearNotifyOnKill() { notifyOnKill.store(false); }
    SIPTransactionAction* getActionOnKill() const { return actionOnKill; }
    SIPTransactionAction* getActionOn1xx() const { return actionOn1xx; }
    SIPTransactionAction* getActionOn2xx() const { return actionOn2xx; }
    SIPTransactionAction* getActionOn3xx() const { return actionOn3xx; }
    SIPTransactionAction* getActionOn4xx() const { return actionOn4xx; }
    // Delete the action held before and keep the new one (owned).
    void setActionOn2xx(SIPTransactionAction* action);
    void setActionOn4xx(SIPTransactionAction* action);
    bool getRespRec() const { return responseRec.load(); }

    // Where the peer's side of the transaction last came from: the request
    // of a server transaction, the latest response of a client transaction
    // (address in network byte order, port in host byte order; 0 when not
    // known). Set by the stack's receive path.
    void setSource(unsigned int address, unsigned short sourcePort)
    {
        sourceIP.store(address);
        sourcePortNumber.store(sourcePort);
    }
    unsigned int getSourceIP() const { return sourceIP.load(); }
    unsigned short getSourcePort() const { return sourcePortNumber.load(); }
    // The request went to a target that a 3xx of one of the account's
    // servers named (retryWithMove); that target may challenge it.
    bool getRedirectedByServer() const { return redirectedByServer.load(); }

    // Per-transaction timer lengths (the stack's T1 and T2); the stack's
    // libosip2 callbacks forward the NICT events here. Stack thread only.
    TransactionTimers& getTimers() { return timers; }

protected:
    // Creates the libosip2 transaction of the given type on the stack's
    // context under the stack lock, binds it to this wrapper and the stack's
    // socket and applies the stack's timers. False when libosip2 refuses.
    bool createOsipTransaction(osip_fsm_type_t type, osip_message_t* request);
    // Queues an outgoing-message event for message on the libosip2
    // transaction and wakes the stack.
    void queueOutgoing(osip_message_t* message);
    // A provisional answer to an INVITE sent at once from a thread other
    // than the stack's; false (nothing done) when it has to go through the
    // stack's loop.
    bool sendProvisionalNow(osip_message_t* message);
    void setErrorCode(ERROR_CODE code);
    // Replaces the libosip2 transaction pointer and its id copy.
    void setOsipTransaction(osip_transaction_t* tr);

    SIPStack* stack;
    std::atomic<SIPDialog*> dialog;
    osip_transaction_t* transaction;
    std::atomic<int> transactionId{-1};  // follows transaction (setOsipTransaction)
    osip_from_t* savedRoute;
    mutable PCond cond;
    int port;
    int channel;
    int statusCode;      // guarded by cond's mutex
    int retryAfter;      // guarded by cond's mutex
    ERROR_CODE errorCode;  // guarded by cond's mutex
    std::atomic<int> retry;
    std::atomic<int> refCount;
    time_t deleteTime;
    bool authTried401;
    bool authTried407;
    bool stRetried = false;  // a 422 was already answered (retryWithSt, once per request)
    bool mediaChange;
    char* targetHost;  // new[]
    unsigned int targetIP;
    std::atomic<bool> moreDestinations;
    std::atomic<bool> notifyOnKill;
    SIPTransactionAction* actionOnKill;
    SIPTransactionAction* actionOn1xx;
    SIPTransactionAction* actionOn2xx;
    SIPTransactionAction* actionOn3xx;
    SIPTransactionAction* actionOn4xx;
    std::atomic<bool> responseRec;
    TransactionTimers timers;
    std::atomic<unsigned int> sourceIP{0};
    std::atomic<unsigned short> sourcePortNumber{0};
    std::atomic<bool> redirectedByServer{false};
};
