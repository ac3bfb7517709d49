// SIPStack: the libosip2 callbacks. They run on the stack thread while the
// loop holds the stack lock, and find their stack through the transaction's
// wrapper (the libosip2 transaction's instance pointer).
//
// What is here: the common bookkeeping of every response (status code,
// Retry-After, the 1xx/2xx/3xx/4xx action, waking the waiters, queueing an
// unattended 401/407 for a retry with credentials), the kill notifications,
// and the NICT Timer E corrections that make retransmissions follow the
// stack's T1 and T2. Dialog creation on responses, the re-sent ACK, time-out
// fail-over and incoming requests are handled by the response, transaction
// end and receive code built on these entry points.
#include "SIPStack.h"

#include "SIPTransaction.h"
#include "SIPTransactionAction.h"
#include "dbgstream.h"

#include <cstdlib>

namespace {

SIPTransaction* wrapperOf(osip_transaction_t* tr)
{
    return tr != nullptr ? static_cast<SIPTransaction*>(osip_transaction_get_your_instance(tr)) : nullptr;
}

void onResponse(osip_transaction_t* tr, osip_message_t* msg, SIPTransactionAction* (SIPTransaction::*action)() const)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    if (wrapper == nullptr || msg == nullptr)
        return;
    wrapper->responseReceived();
    int code = msg->status_code;
    wrapper->setStatusCode(code);
    if (code >= 400) {
        osip_header_t* header = nullptr;
        int seconds = 0;
        if (osip_message_header_get_byname(msg, "retry-after", 0, &header) >= 0 && header != nullptr &&
            header->hvalue != nullptr)
            seconds = atoi(header->hvalue);
        wrapper->setRetryAfter(seconds);
    }
    if (action != nullptr) {
        SIPTransactionAction* a = (wrapper->*action)();
        if (a != nullptr)
            a->action();
    }
    // A challenge nobody waits for is answered by the stack itself, once
    // per kind, after this pass of the state machines.
    if ((code == 401 || code == 407) && wrapper->getRefCount() == 0 && !wrapper->isCancelled()) {
        bool tried = code == 401 ? wrapper->isAuthTriedFor401() : wrapper->isAuthTriedFor407();
        SIPStack* stack = wrapper->getSIPStack();
        if (!tried && stack != nullptr)
            stack->queueAuthRetry(wrapper, code);
    }
    wrapper->notifyForResponse(SIPTransaction::ERROR_RESPONSE);
}

void onKill(osip_transaction_t* tr, bool client)
{
    SIPStack* stack = nullptr;
    SIPTransaction* wrapper = wrapperOf(tr);
    if (wrapper != nullptr)
        stack = wrapper->getSIPStack();
    if (stack != nullptr && stack->getContext() != nullptr)
        osip_remove_transaction(stack->getContext(), tr);
    if (wrapper == nullptr)
        return;
    // A client transaction whose request moves to another destination ends
    // without waking its waiter, who waits for the re-sent request.
    if (client && !wrapper->isNotifyOnKill())
        return;
    if (wrapper->getActionOnKill() != nullptr)
        wrapper->getActionOnKill()->action();
    wrapper->notifyForResponse(SIPTransaction::ERROR_KILLED, tr->transactionid);
}

} // namespace

SIPStack* SIPStack::stackOf(osip_transaction_t* tr)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    return wrapper != nullptr ? wrapper->getSIPStack() : nullptr;
}

void SIPStack::cb_rcv1xx(int type, osip_transaction_t* tr, osip_message_t* msg)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    if (wrapper != nullptr && type == OSIP_NICT_STATUS_1XX_RECEIVED)
        wrapper->getTimers().provisionalReceived(tr);
    onResponse(tr, msg, &SIPTransaction::getActionOn1xx);
}

void SIPStack::cb_rcv2xx(int, osip_transaction_t* tr, osip_message_t* msg)
{
    onResponse(tr, msg, &SIPTransaction::getActionOn2xx);
}

void SIPStack::cb_rcv3xx(int, osip_transaction_t* tr, osip_message_t* msg)
{
    onResponse(tr, msg, &SIPTransaction::getActionOn3xx);
}

void SIPStack::cb_rcv4xx(int, osip_transaction_t* tr, osip_message_t* msg)
{
    onResponse(tr, msg, &SIPTransaction::getActionOn4xx);
}

void SIPStack::cb_rcv5xx(int, osip_transaction_t* tr, osip_message_t* msg)
{
    onResponse(tr, msg, nullptr);
}

void SIPStack::cb_rcv6xx(int, osip_transaction_t* tr, osip_message_t* msg)
{
    onResponse(tr, msg, nullptr);
}

void SIPStack::cb_rcvreq(int, osip_transaction_t*, osip_message_t*)
{
    // Incoming requests are dispatched by the receive path when it hands
    // them to their server transaction; nothing is due here.
}

void SIPStack::cb_rcvreqrexmit(int type, osip_transaction_t* tr, osip_message_t*)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    if (wrapper != nullptr && type == OSIP_NICT_REQUEST_SENT_AGAIN)
        wrapper->getTimers().requestSentAgain(tr);
}

void SIPStack::cb_reqsent(int, osip_transaction_t* tr, osip_message_t*)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    if (wrapper != nullptr)
        wrapper->getTimers().requestSent(tr);
}

void SIPStack::cb_timeout(int, osip_transaction_t* tr, osip_message_t*)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    QV_LOG(INFO, "SIPStack::cb_timeout: Request " << (tr != nullptr ? tr->transactionid : -1)
                                                  << " got no final response"
                                                  << (wrapper == nullptr ? " (no wrapper)" : ""));
}

void SIPStack::cb_ict_kill_transaction(int, osip_transaction_t* tr)
{
    onKill(tr, true);
}

void SIPStack::cb_nict_kill_transaction(int, osip_transaction_t* tr)
{
    onKill(tr, true);
}

void SIPStack::cb_ist_kill_transaction(int, osip_transaction_t* tr)
{
    onKill(tr, false);
}

void SIPStack::cb_nist_kill_transaction(int, osip_transaction_t* tr)
{
    onKill(tr, false);
}

void SIPStack::cb_transport_error(int type, osip_transaction_t* tr, int error)
{
    QV_LOG(INFO, "SIPStack::cb_transport_error: transaction " << (tr != nullptr ? tr->transactionid : -1)
                                                              << " type " << type << " error " << error);
}

// Placeholders until the response handling is built.
void SIPStack::handle2xxForRegister(SIPTransaction*, osip_message_t*) {}
void SIPStack::handle2xxForSubscribe(SIPTransaction*, osip_message_t*) {}
void SIPStack::handle2xxForInvite(SIPTransaction*, osip_message_t*) {}
void SIPStack::handle2xxForInvite(osip_message_t*) {}
void SIPStack::cancelCall(int, int) {}
