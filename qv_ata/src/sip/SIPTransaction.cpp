/*
 * Ties one libosip2 transaction to the object that callers hold, and lets a thread block until
 * another thread reports the outcome. createOsipTransaction comes first: it stores this object in
 * the library's transaction, which is how callbacks such as the send callback find their way back.
 * Responses leave through sendResponse, either at once or through the transaction's event queue. A
 * requester sits in waitForResponse until notifyForResponse wakes it, and a challenge, redirect or
 * 422 may start another round through the virtual retry methods. The stack lock guards creating,
 * running and freeing the library's transaction; the condition's mutex guards statusCode,
 * retryAfter and errorCode.
 */
#include "SIPTransaction.h"

#include "CallerIdentity.h"
#include "Lock.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPStack.h"
#include "SIPTransactionAction.h"
#include "TransactionLock.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// statusCode starts at -1 and errorCode at ERROR_RESPONSE, so a wait begun before anything has
// arrived sees neither a final status nor a cancellation, and blocks. The zero timers are
// placeholders until createOsipTransaction fills in the stack's T1 and T2.
SIPTransaction::SIPTransaction(SIPStack* stack_)
    : stack(stack_), dialog(nullptr), transaction(nullptr), savedRoute(nullptr), port(-1), channel(-1),
      statusCode(-1), retryAfter(0), errorCode(ERROR_RESPONSE), retry(0), refCount(0), deleteTime(0),
      authTried401(false), authTried407(false), mediaChange(false), targetHost(nullptr), targetIP(0),
      moreDestinations(true), notifyOnKill(true), actionOnKill(nullptr), actionOn1xx(nullptr),
      actionOn2xx(nullptr), actionOn3xx(nullptr), actionOn4xx(nullptr), responseRec(false),
      timers(0, 0)
{
}

// The five actions are owned here and deleted; the dialog is only let go of, never deleted.
SIPTransaction::~SIPTransaction()
{
    release();
    delete actionOnKill;
    delete actionOn1xx;
    delete actionOn2xx;
    delete actionOn3xx;
    delete actionOn4xx;
    actionOnKill = actionOn1xx = actionOn2xx = actionOn3xx = actionOn4xx = nullptr;
    dialog = nullptr;
}

// The base versions of init, sendRequest, the retries and resend do no work. A false from a retry
// method means that no new request went out, which makes waitForResponse end with the response it
// has.
bool SIPTransaction::init(bool, osip_message_t*)
{
    return true;
}

bool SIPTransaction::sendRequest(SIPRequest*)
{
    return false;
}

bool SIPTransaction::retryWithAuth(int)
{
    return false;
}

bool SIPTransaction::retryWithMove()
{
    return false;
}

bool SIPTransaction::retryWithSt()
{
    return false;
}

bool SIPTransaction::resend()
{
    return false;
}

void SIPTransaction::process(osip_event_t*)
{
    // New requests outside dialogs are answered by the server transaction's
    // override.
}

// Returns true only when the library's transaction exists and is fully set up; a null stack or
// request fails before any lock is taken.
bool SIPTransaction::createOsipTransaction(osip_fsm_type_t type, osip_message_t* request)
{
    if (stack == nullptr || request == nullptr)
        return false;
    osip_transaction_t* tr = nullptr;
    // The lock is held from the library's init until the timers are replaced and the pointer and
    // id are published, so the stack thread cannot run a half-prepared transaction.
    stack->lock();
    int rc = osip_transaction_init(&tr, type, stack->getContext(), request);
    if (rc == OSIP_SUCCESS && tr != nullptr) {
        osip_transaction_set_in_socket(tr, stack->getSocket());
        osip_transaction_set_out_socket(tr, stack->getSocket());
        // cb_snd_message reads this pointer to reach the wrapper and its stack, and returns -1
        // without it.
        osip_transaction_set_your_instance(tr, this);
        // The library has started its own timers with its compiled-in T1;
        // replace them before the stack thread can run them.
        timers = TransactionTimers(stack->getT1(), stack->getT2());
        timers.apply(tr);
        setOsipTransaction(tr);
    }
    stack->unlock();
    return rc == OSIP_SUCCESS && tr != nullptr;
}

// Needs a transaction and a stack, which callers check or imply beforehand. The event carries the
// transaction's id, and the message is marked changed so that its text is built afresh. The wakeup
// comes last, so the loop finds the event when it looks.
void SIPTransaction::queueOutgoing(osip_message_t* message)
{
    osip_event_t* event = osip_new_outgoing_sipmessage(message);
    event->transactionid = transaction->transactionid;
    osip_message_force_update(message);
    osip_transaction_add_event(transaction, event);
    stack->wakeup();
}

// True means that the message was handed over, not that it reached the wire. Once handed over it
// belongs to the event; without a transaction nobody would take it, so it is freed here and the
// caller must not use it again.
bool SIPTransaction::sendResponse(SIPResponse* response)
{
    osip_message_t* message = response != nullptr ? response->getMessage() : nullptr;
    if (message == nullptr)
        return false;
    if (transaction == nullptr) {
        response->freeMessage();
        return false;
    }
    // The header has to go in before either send path, since both give the message away.
    addNatWarning(response);
    if (!sendProvisionalNow(message))
        queueOutgoing(message);
    return true;
}

bool SIPTransaction::sendProvisionalNow(osip_message_t* message)
{
    // A provisional answer starts no timer of the INVITE server transaction:
    // the stack's loop has nothing to wait for after it, so it leaves from
    // this thread (under the stack lock, as the loop would send it) without
    // waking the loop's thread. Events already waiting in the transaction go
    // first: then it is queued behind them as usual.
    if (message->status_code < 100 || message->status_code >= 200 || stack == nullptr || stack->onStackThread())
        return false;
    // The queue test and the execution share one hold of the lock; otherwise another event could
    // slip in between and be overtaken. For example, a 180 on an INVITE server transaction with an
    // empty queue leaves here, while a 200 has already returned false above and is queued.
    stack->lock();
    bool now = transaction->ctx_type == IST && transaction->ist_context != nullptr &&
               osip_fifo_size(transaction->transactionff) == 0;
    if (now) {
        osip_event_t* event = osip_new_outgoing_sipmessage(message);
        event->transactionid = transaction->transactionid;
        osip_message_force_update(message);
        osip_transaction_execute(transaction, event);
    }
    stack->unlock();
    return now;
}

void SIPTransaction::addNatWarning(SIPResponse* response) const
{
    osip_message_t* message = response != nullptr ? response->getMessage() : nullptr;
    char const* warning = stack != nullptr ? stack->getSTUNMessage() : nullptr;
    if (message != nullptr && warning != nullptr && warning[0] != '\0' && goesToServer(message))
        response->addHeader("Warning", warning);
}

// Works out where the response will go from its top Via and compares that with the registrar, the
// outbound proxy and the allowed proxies, in that order. It uses the stack unchecked:
// addNatWarning calls it only with a warning in hand, which implies a stack.
bool SIPTransaction::goesToServer(osip_message_t* response) const
{
    osip_via_t* via = nullptr;
    if (osip_message_get_via(response, 0, &via) < 0 || via == nullptr)
        return false;
    osip_generic_param_t* received = nullptr;
    osip_generic_param_t* rport = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("received"), &received);
    osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport);
    // The received and rport values win over the Via's own host and port. With a sent-by port of
    // 5060 and rport=5070 the port compared is 5070; an rport without a value falls back to 5060.
    char const* host = received != nullptr && received->gvalue != nullptr ? received->gvalue : via->host;
    int port = rport != nullptr && rport->gvalue != nullptr ? atoi(rport->gvalue)
               : via->port != nullptr                       ? atoi(via->port)
                                                            : 5060;
    if (host == nullptr || port <= 0 || port > 0xFFFF)
        return false;
    struct in_addr address;
    // A host name leaves the address at 0. That cannot match the registrar, whose address must be
    // nonzero, but the name can still match the outbound proxy's host as text.
    if (inet_pton(AF_INET, host, &address) != 1)
        address.s_addr = 0;
    if (stack->getRegistrarAddress() != 0 && address.s_addr == stack->getRegistrarAddress() &&
        port == stack->getRegistrarPort())
        return true;
    osip_route_t* obp = stack->getObp();
    if (obp != nullptr && obp->url != nullptr && obp->url->host != nullptr && strcmp(obp->url->host, host) == 0 &&
        (obp->url->port != nullptr ? atoi(obp->url->port) : 5060) == port)
        return true;
    char text[256];
    snprintf(text, sizeof text, "%s", host);
    return stack->isMessegeFromAllowedProxy(text, address.s_addr, static_cast<unsigned short>(port));
}

// Keeps the id in step with the pointer. An id of -1 stands for no transaction, and
// waitForResponse answers it with ERROR_KILLED.
void SIPTransaction::setOsipTransaction(osip_transaction_t* tr)
{
    transaction = tr;
    transactionId.store(tr != nullptr ? tr->transactionid : -1);
}

// ERROR_RESPONSE covers both a final response and a timeout, so callers must look at outStatus:
// 200 or more is an answer, while a timeout leaves the last status seen, such as 180, or -1 if
// none came. The transaction's lock stays held during the wait; the status setters and
// notifyForResponse take only the condition's mutex, so it does not hold them up.
int SIPTransaction::waitForResponse(int& outStatus, int& outRetryAfter, int timeoutSeconds)
{
    lock();
    int id = getTransactionId();
    if (id == -1) {
        Lock guard(cond.getMutex());
        outStatus = statusCode;
        outRetryAfter = retryAfter;
        unlock();
        QV_LOG(INFO, "SIPTransaction::waitForResponse: Request " << id << " is cancelled or killed");
        return ERROR_KILLED;
    }

    int finalCode;
    {
        Lock guard(cond.getMutex());
        // The state is tested before each wait, so a response that arrived before this thread got
        // here is not missed. A provisional status goes round again, with the full timeout once
        // more.
        for (;;) {
            outStatus = statusCode;
            outRetryAfter = retryAfter;
            if (outStatus >= 200) {
                QV_LOG(INFO, "SIPTransaction::waitForResponse: Request " << id << " got status code "
                                                                          << outStatus);
                break;
            }
            if (errorCode == ERROR_CANCELLED || errorCode == ERROR_KILLED) {
                int code = errorCode;
                unlock();
                QV_LOG(INFO, "SIPTransaction::waitForResponse: Request " << id << " is cancelled or killed");
                return code;
            }
            if (!cond.wait(timeoutSeconds)) {
                unlock();
                QV_LOG(INFO, "SIPTransaction::waitForResponse: Request " << id << " is timed out");
                return ERROR_RESPONSE;
            }
            outStatus = statusCode;
            outRetryAfter = retryAfter;
            // After a wake-up a cancellation wins even over a final status, whereas a kill gives
            // way to one: with status 200, ERROR_CANCELLED returns here and ERROR_KILLED goes on
            // to the response.
            if (errorCode == ERROR_CANCELLED || (errorCode == ERROR_KILLED && outStatus < 200)) {
                int code = errorCode;
                unlock();
                QV_LOG(INFO, "SIPTransaction::waitForResponse: Request " << id << " is cancelled or killed");
                return code;
            }
            QV_LOG(INFO, "SIPTransaction::waitForResponse: Request " << id << " got status code " << outStatus);
            if (outStatus >= 200)
                break;
        }
        finalCode = outStatus;
    }

    // The retries run after the condition's mutex is released, because they may use the status
    // accessors that take it, but still under the transaction's lock.
    bool retried = false;
    if (finalCode == 401 || finalCode == 407) {
        retried = retryWithAuth(finalCode);
    } else if (finalCode == 301 || finalCode == 302) {
        retried = retryWithMove();
        if (!retried)
            QV_LOG(INFO, "SIPTransaction::waitForResponse: Failed to retry the new destination");
    } else if (finalCode == 422) {
        retried = retryWithSt();
    }
    unlock();
    // The new round tests statusCode before waiting. A retry that returns true must therefore have
    // put it below 200, or the old 401 would be taken for the new answer.
    if (retried)
        return waitForResponse(outStatus, outRetryAfter, timeoutSeconds);
    return ERROR_RESPONSE;
}

int SIPTransaction::waitForResponse(int timeoutSeconds)
{
    int s = 0;
    int r = 0;
    return waitForResponse(s, r, timeoutSeconds);
}

int SIPTransaction::waitForResponse(int& outStatus, int& outRetryAfter)
{
    return waitForResponse(outStatus, outRetryAfter, 0);
}

// Set the status before calling this: a woken waiter reads statusCode at once, and goes back to
// waiting if it is still below 200 and the code is ERROR_RESPONSE.
void SIPTransaction::notifyForResponse(ERROR_CODE code)
{
    Lock guard(cond.getMutex());
    errorCode = code;
    cond.broadcast();
}

void SIPTransaction::notifyForResponse(ERROR_CODE code, int transactionId)
{
    Lock guard(cond.getMutex());
    // A notification for a transaction this object no longer holds is dropped, so it cannot wake a
    // waiter on behalf of an earlier one.
    if (transaction == nullptr || transaction->transactionid != transactionId)
        return;
    errorCode = code;
    cond.broadcast();
}

// Wakes nobody; a blocked waiter sees the code only when something else ends its wait.
void SIPTransaction::setErrorCode(ERROR_CODE code)
{
    Lock guard(cond.getMutex());
    errorCode = code;
}

int SIPTransaction::getStatusCode() const
{
    Lock guard(cond.getMutex());
    return statusCode;
}

void SIPTransaction::setStatusCode(int code)
{
    Lock guard(cond.getMutex());
    statusCode = code;
}

int SIPTransaction::getRetryAfter() const
{
    Lock guard(cond.getMutex());
    return retryAfter;
}

void SIPTransaction::setRetryAfter(int seconds)
{
    Lock guard(cond.getMutex());
    retryAfter = seconds;
}

bool SIPTransaction::isCancelled() const
{
    Lock guard(cond.getMutex());
    return errorCode == ERROR_CANCELLED;
}

int SIPTransaction::getErrorCode() const
{
    Lock guard(cond.getMutex());
    return errorCode;
}

// Returns null without an original request. The send path may have taken the outbound proxy's
// Route out of that request, so a loose-routing proxy is put in front here and the CANCEL is
// routed through it.
SIPRequest* SIPTransaction::createCancel()
{
    osip_message_t* orig = getOrigMessage();
    if (orig == nullptr)
        return nullptr;
    SIPRequest original(orig);
    SIPRequest* cancel = original.createCancel();
    osip_from_t* obp = stack != nullptr ? stack->getObp() : nullptr;
    if (cancel != nullptr && cancel->getMessage() != nullptr && obp != nullptr && obp->url != nullptr) {
        osip_uri_param_t* lr = nullptr;
        if (osip_uri_uparam_get_byname(obp->url, const_cast<char*>("lr"), &lr) == OSIP_SUCCESS) {
            osip_route_t* route = nullptr;
            // The message's route list frees its entries, so it gets a clone and the stack keeps
            // its own proxy route.
            if (osip_from_clone(obp, &route) == OSIP_SUCCESS) {
                osip_list_add(&cancel->getMessage()->routes, route, 0);
                osip_message_force_update(cancel->getMessage());
            }
        }
    }
    return cancel;
}

// The names follow the order of the state constants. The assertion catches a missing name but not
// a swapped one; values out of range give UNKNOWN.
char const* SIPTransaction::stateName(int state)
{
    static char const* const names[] = {"NONE",      "CALLING",   "TRYING",    "PROCEEDING",
                                        "COMPLETED", "CONFIRMED", "TERMINATED"};
    static_assert(sizeof(names) / sizeof(names[0]) == STATE_COUNT, "one name per transaction state");
    return state >= 0 && state < STATE_COUNT ? names[state] : "UNKNOWN";
}

char const* SIPTransaction::errorCodeName(int code)
{
    static char const* const names[] = {"RESPONSE", "CANCELLED", "KILLED"};
    static_assert(sizeof(names) / sizeof(names[0]) == ERROR_CODE_COUNT, "one name per error code");
    return code >= 0 && code < ERROR_CODE_COUNT ? names[code] : "UNKNOWN";
}

// Folds the four libosip2 state machines into one set of states. The pre-calling states, in which
// nothing has been sent or processed yet, fall to the default and read as STATE_NONE.
int SIPTransaction::getState() const
{
    osip_transaction_t* tr = transaction;
    if (tr == nullptr)
        return STATE_NONE;
    switch (tr->state) {
    case ICT_CALLING:
        return STATE_CALLING;
    case NICT_TRYING:
    case NIST_TRYING:
        return STATE_TRYING;
    case ICT_PROCEEDING:
    case IST_PROCEEDING:
    case NICT_PROCEEDING:
    case NIST_PROCEEDING:
        return STATE_PROCEEDING;
    case ICT_COMPLETED:
    case IST_COMPLETED:
    case NICT_COMPLETED:
    case NIST_COMPLETED:
        return STATE_COMPLETED;
    case IST_CONFIRMED:
        return STATE_CONFIRMED;
    case ICT_TERMINATED:
    case IST_TERMINATED:
    case NICT_TERMINATED:
    case NIST_TERMINATED:
        return STATE_TERMINATED;
    default:
        return STATE_NONE;
    }
}

// IST_COMPLETED is left out of the finished states on purpose of the protocol: a failure answer to
// an INVITE still waits for its ACK. The other machines count as finished once completed.
bool SIPTransaction::isInProgress() const
{
    osip_transaction_t* tr = transaction;
    if (tr == nullptr)
        return false;
    switch (tr->state) {
    case ICT_COMPLETED:
    case ICT_TERMINATED:
    case IST_CONFIRMED:
    case IST_TERMINATED:
    case NICT_COMPLETED:
    case NICT_TERMINATED:
    case NIST_COMPLETED:
    case NIST_TERMINATED:
        return false;
    default:
        return true;
    }
}

// The message stays the property of the transaction, and the pointer is dead after release.
osip_message_t* SIPTransaction::getOrigMessage()
{
    return transaction != nullptr ? transaction->orig_request : nullptr;
}

// Allocates a new wrapper on each call, which the caller has to dispose of.
SIPRequest* SIPTransaction::getOrigReqest()
{
    osip_message_t* orig = getOrigMessage();
    return orig != nullptr ? new SIPRequest(orig) : nullptr;
}

osip_message_t* SIPTransaction::getLastResponse()
{
    return transaction != nullptr ? transaction->last_response : nullptr;
}

int SIPTransaction::getCSeq()
{
    if (transaction == nullptr || transaction->cseq == nullptr || transaction->cseq->number == nullptr)
        return 0;
    return atoi(transaction->cseq->number);
}

// Zeroing the count gives cb_snd_message a fresh allowance of transmissions before it gives up on
// the target.
void SIPTransaction::responseReceived()
{
    retry.store(0);
    responseRec.store(true);
}

// Can be called again, since each pointer is cleared once its object is freed. Afterwards the
// object has no transaction, and canDelete treats it as an orphan.
void SIPTransaction::release()
{
    if (transaction != nullptr) {
        // The stack thread may be running this transaction's state machine;
        // it does so only under the stack lock.
        if (stack != nullptr)
            stack->lock();
        osip_transaction_free(transaction);
        setOsipTransaction(nullptr);
        if (stack != nullptr)
            stack->unlock();
    }
    if (savedRoute != nullptr) {
        osip_from_free(savedRoute);
        savedRoute = nullptr;
    }
    delete[] targetHost;
    targetHost = nullptr;
}

// Nothing may be deleted while references remain. A terminated transaction can go at once, an
// orphan after ORPHAN_DELETE_DELAY, and one whose dialog has terminated after 64 times T1. The
// first query starts the delay and later ones only compare with it, so deletion depends on being
// asked repeatedly.
bool SIPTransaction::canDelete()
{
    if (refCount.load() != 0)
        return false;
    if (transaction != nullptr && getState() == STATE_TERMINATED)
        return true;
    // The clock is read only for the delays below (the loop asks this of
    // every listed transaction).
    if (transaction == nullptr) {
        time_t now = qv_time();
        if (deleteTime == 0)
            deleteTime = now + ORPHAN_DELETE_DELAY;
        return now >= deleteTime;
    }
    SIPDialog* d = dialog.load();
    if (d != nullptr && d->getState() == SIPDialog::STATE_TERMINATED) {
        time_t now = qv_time();
        if (deleteTime == 0) {
            int t1 = stack != nullptr ? stack->getT1() : TransactionTimers::T1_DEFAULT;
            // T1 is in milliseconds and the clock in seconds: a T1 of 500 gives 64 * 500 / 1000 =
            // 32 seconds.
            deleteTime = now + (64 * t1) / 1000;
        }
        return now >= deleteTime;
    }
    return false;
}

// The copy is made before the old name is freed, so passing the current targetHost is allowed. A
// null host clears the name but still stores the address.
void SIPTransaction::setTargetIP(const char* host, unsigned int ip)
{
    char* copy = nullptr;
    if (host != nullptr) {
        copy = new char[strlen(host) + 1];
        strcpy(copy, host);
    }
    delete[] targetHost;
    targetHost = copy;
    targetIP = ip;
}

// Takes ownership of the route and frees the one held before, unless it is the same pointer. Null
// discards it, as the send path does after putting a clone back into the message.
void SIPTransaction::setSavedRoute(osip_from_t* route)
{
    if (savedRoute != nullptr && savedRoute != route)
        osip_from_free(savedRoute);
    savedRoute = route;
}

bool SIPTransaction::parseCallerId(osip_message_t* message, char*& name, char*& number)
{
    // Without a stack the source cannot be matched to an account server, so the flag below stays
    // false.
    int feature = stack != nullptr ? stack->getSpecialFeature() : 100;
    // An identity asserted by the network counts when the request came from
    // one of the account's servers.
    bool trusted = stack != nullptr && stack->isFromAccountServer(getSourceIP(), getSourcePort());
    return CallerIdentity::parseCallerId(message, feature, trusted, name, number);
}

bool SIPTransaction::parseCallerId(osip_header_t* header, char*& name, char*& number)
{
    return CallerIdentity::parseCallerId(header, name, number);
}

bool SIPTransaction::parseCallerId(osip_from_t* from, char*& name, char*& number)
{
    return CallerIdentity::parseCallerId(from, name, number);
}

// Takes ownership: the previous action is deleted, and the destructor deletes the last one.
// Setting the same pointer again leaves it alive.
void SIPTransaction::setActionOn2xx(SIPTransactionAction* action)
{
    if (actionOn2xx != action)
        delete actionOn2xx;
    actionOn2xx = action;
}

void SIPTransaction::setActionOn4xx(SIPTransactionAction* action)
{
    if (actionOn4xx != action)
        delete actionOn4xx;
    actionOn4xx = action;
}
