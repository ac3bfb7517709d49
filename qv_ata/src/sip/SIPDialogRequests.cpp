// SIPDialog: the requests built inside a dialog, and the messages of an
// INVITE dialog that no transaction protects and the dialog re-sends itself
// (RFC 3261 13.3.1.4 and 13.2.2.4, RFC 3262): our reliable provisional
// response until its PRACK, our 2xx until its ACK, our ACK whenever the
// peer's 2xx comes again.
//
// Builders run on signalling threads, the main thread and the stack thread;
// each holds the dialog's mutex while it reads the record and advances the
// local CSeq. Re-sends go out with SIPStack::sendMessage, outside any
// transaction. The PRACK timer runs on the main thread (timer queue), the
// wait for the ACK on the thread that answered the call; both meet the
// stack thread's handlers (handlePRack here, handleAck in
// SIPDialogIncoming.cpp) under the dialog's mutex and under ackCond's mutex.
#include "SIPDialog.h"

#include "Lock.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPTransaction.h"
#include "SessionTimerInfo.h"
#include "TimerQueue.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Adds a copy of `header`'s tag parameter when the copy has none: libosip2
// keeps the dialog's tags apart from its URIs and may set a remote tag
// after the URI was taken.
void ensureTag(osip_from_t* header, char const* tag)
{
    if (header == nullptr || tag == nullptr)
        return;
    osip_generic_param_t* present = nullptr;
    if (osip_from_get_tag(header, &present) == OSIP_SUCCESS && present != nullptr)
        return;
    osip_from_set_tag(header, osip_strdup(tag));
}

bool appendRouteCopy(osip_message_t* message, osip_route_t const* route)
{
    osip_route_t* copy = nullptr;
    if (osip_from_clone(const_cast<osip_route_t*>(route), &copy) != OSIP_SUCCESS || copy == nullptr)
        return false;
    osip_list_add(&message->routes, copy, -1);
    return true;
}

bool isLooseRouter(osip_route_t const* route)
{
    osip_uri_param_t* lr = nullptr;
    return route != nullptr && route->url != nullptr &&
           osip_uri_uparam_get_byname(route->url, const_cast<char*>("lr"), &lr) == OSIP_SUCCESS && lr != nullptr;
}

// Methods whose requests carry the account's Proxy-Require.
bool takesProxyRequire(SIPStack::METHOD m)
{
    return m == SIPStack::METHOD_INVITE || m == SIPStack::METHOD_BYE || m == SIPStack::METHOD_REFER ||
           m == SIPStack::METHOD_OPTIONS || m == SIPStack::METHOD_INFO || m == SIPStack::METHOD_SUBSCRIBE ||
           m == SIPStack::METHOD_NOTIFY;
}

// A body with its Content-Type and Content-Length ("%u" of its bytes).
void setBody(SIPRequest* request, char const* contentType, char const* body)
{
    osip_message_t* m = request->getMessage();
    if (contentType != nullptr)
        osip_message_set_content_type(m, contentType);
    if (body == nullptr) {
        osip_message_set_content_length(m, "0");
        return;
    }
    size_t length = strlen(body);
    char number[16];
    snprintf(number, sizeof(number), "%u", static_cast<unsigned>(length));
    osip_message_set_body(m, body, length);
    osip_message_set_content_length(m, number);
}

// The decimal value at the start of text (blanks skipped); -1 without one.
long leadingNumber(char const* text)
{
    if (text == nullptr)
        return -1;
    while (*text == ' ' || *text == '\t')
        ++text;
    if (*text < '0' || *text > '9')
        return -1;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    return v < 0 ? -1 : v;
}

// The value of the first unparsed header of that name (without case).
char const* headerOf(osip_message_t* m, char const* name)
{
    osip_header_t* h = nullptr;
    if (m == nullptr || osip_message_header_get_byname(m, name, 0, &h) < 0 || h == nullptr)
        return nullptr;
    return h->hvalue;
}

// Milliseconds of the steady clock (the ACK wait's steps run on real time,
// like the transaction timers they stand in for).
double steadyMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// ---------------------------------------------------------------------------
// The general in-dialog request (RFC 3261 12.2.1.1)

SIPMessage* SIPDialog::createRequest(SIPStack::METHOD method)
{
    return createRequestOf(method);
}

SIPRequest* SIPDialog::createRequestOf(SIPStack::METHOD method)
{
    char const* name = SIPStack::getMethodString(method);
    Lock guard(mutex);
    if (dialog == nullptr) {
        QV_LOG(INFO, "SIPDialog::createRequest (" << name << "), dialog is NULL.");
        return nullptr;
    }
    if (dialog->remote_contact_uri == nullptr || dialog->remote_contact_uri->url == nullptr) {
        QV_LOG(INFO, "SIPDialog::createRequest (" << name << "), dialog remote_contact_uri is NULL.");
        return nullptr;
    }
    if (stack == nullptr) {
        QV_LOG(INFO, "SIPDialog::createRequest (" << name << "), stack is NULL.");
        return nullptr;
    }

    osip_message_t* msg = nullptr;
    if (osip_message_init(&msg) != OSIP_SUCCESS || msg == nullptr)
        return nullptr;
    osip_message_set_method(msg, osip_strdup(name));
    osip_message_set_version(msg, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(msg, 0);
    osip_message_set_reason_phrase(msg, nullptr);

    // Request-URI and Route. The stored route set is already in the order
    // of use, its first entry the first hop.
    char const* failure = nullptr;
    osip_uri_t* requestUri = nullptr;
    osip_uri_t* target = dialog->remote_contact_uri->url;
    int routes = osip_list_size(&dialog->route_set);
    osip_route_t* firstHop =
        routes > 0 ? static_cast<osip_route_t*>(osip_list_get(&dialog->route_set, 0)) : nullptr;
    if (firstHop == nullptr || isLooseRouter(firstHop)) {
        if (osip_uri_clone(target, &requestUri) != OSIP_SUCCESS)
            failure = "), Failed to clone remote contact url.";
        for (int i = 0; failure == nullptr && i < routes; ++i) {
            if (!appendRouteCopy(msg, static_cast<osip_route_t*>(osip_list_get(&dialog->route_set, i))))
                failure = "), Failed to clone route set.";
        }
    } else {
        // A strict router: it becomes the Request-URI, the remote target the
        // last Route.
        char const* strictFailure = getType() == 1 ? "), Caller, Failed to clone route set."
                                                   : "), Callee, Failed to clone route set.";
        if (firstHop->url == nullptr || osip_uri_clone(firstHop->url, &requestUri) != OSIP_SUCCESS)
            failure = strictFailure;
        for (int i = 1; failure == nullptr && i < routes; ++i) {
            if (!appendRouteCopy(msg, static_cast<osip_route_t*>(osip_list_get(&dialog->route_set, i))))
                failure = strictFailure;
        }
        osip_route_t* last = nullptr;
        if (failure == nullptr) {
            if (osip_route_init(&last) != OSIP_SUCCESS || osip_uri_clone(target, &last->url) != OSIP_SUCCESS) {
                if (last != nullptr)
                    osip_route_free(last);
                failure = strictFailure;
            } else {
                osip_list_add(&msg->routes, last, -1);
            }
        }
    }
    if (failure == nullptr && requestUri != nullptr)
        osip_message_set_uri(msg, requestUri);
    else if (requestUri != nullptr)
        osip_uri_free(requestUri);

    // To, From, Call-ID.
    if (failure == nullptr) {
        if (dialog->remote_uri == nullptr || osip_to_clone(dialog->remote_uri, &msg->to) != OSIP_SUCCESS ||
            dialog->local_uri == nullptr || osip_from_clone(dialog->local_uri, &msg->from) != OSIP_SUCCESS ||
            dialog->call_id == nullptr || osip_message_set_call_id(msg, dialog->call_id) != OSIP_SUCCESS)
            failure = "), Failed to copy the dialog's To, From or Call-ID.";
    }
    if (failure != nullptr) {
        QV_LOG(DEBUG, "SIPDialog::createRequest (" << name << failure);
        osip_message_free(msg);
        return nullptr;
    }
    ensureTag(msg->to, dialog->remote_tag);
    ensureTag(msg->from, dialog->local_tag);

    // CSeq: every request but ACK takes the next number (also when it is
    // never sent); an ACK repeats the current one.
    if (method != SIPStack::METHOD_ACK)
        ++dialog->local_cseq;
    char number[16];
    snprintf(number, sizeof(number), "%i", dialog->local_cseq);
    osip_cseq_t* cseq = nullptr;
    if (osip_cseq_init(&cseq) == OSIP_SUCCESS) {
        osip_cseq_set_number(cseq, osip_strdup(number));
        osip_cseq_set_method(cseq, osip_strdup(name));
        msg->cseq = cseq;
    }

    osip_message_set_max_forwards(msg, "70");
    char via[256];
    snprintf(via, sizeof(via), "SIP/2.0/%s %s:%u;branch=z9hG4bK%u;rport", stack->getSIPTransport(),
             stack->getHost(), static_cast<unsigned>(stack->getPort()), SIPMessage::randomNumber());
    osip_message_set_via(msg, via);
    if (stack->getContact() != nullptr && stack->getContact()[0] != '\0')
        osip_message_set_contact(msg, stack->getContact());

    SIPRequest* request = new SIPRequest(msg);
    if (method == SIPStack::METHOD_OPTIONS)
        request->addHeader("Accept", "application/sdp");
    else if (method == SIPStack::METHOD_INVITE)
        request->addHeader("Accept", "application/sdp, application/dtmf-relay");
    char const* proxyRequire = stack->getProxyRequire();
    if (takesProxyRequire(method) && proxyRequire != nullptr && proxyRequire[0] != '\0')
        request->addHeader("Proxy-Require", proxyRequire);
    request->addAllowHeader();
    request->addSupportedHeader(stack->getEnable100rel(), stack->getCompactHeader());
    request->addUAHeader();
    if ((method == SIPStack::METHOD_INVITE || method == SIPStack::METHOD_UPDATE) && sessionTimer != nullptr &&
        sessionTimer->interval != 0 && sessionTimer->minSe != 0) {
        // The record counts from our side: 1, this agent (the UAC of this
        // request) refreshes.
        if (sessionTimer->refresher == 1)
            request->addSessionExpiresUac(sessionTimer->interval);
        else
            request->addSessionExpiresUas(sessionTimer->interval);
        request->addMinSe(sessionTimer->minSe);
    }
    return request;
}

// ---------------------------------------------------------------------------
// The method builders

SIPRequest* SIPDialog::createInviteRequest()
{
    return createRequestOf(SIPStack::METHOD_INVITE);
}

SIPRequest* SIPDialog::createUpdateRequest()
{
    return createRequestOf(SIPStack::METHOD_UPDATE);
}

SIPRequest* SIPDialog::createByeRequest()
{
    return createRequestOf(SIPStack::METHOD_BYE);
}

SIPRequest* SIPDialog::createPRackRequest()
{
    return createRequestOf(SIPStack::METHOD_PRACK);
}

SIPRequest* SIPDialog::createMWISubscribeRequest(int expires)
{
    SIPRequest* request = createRequestOf(SIPStack::METHOD_SUBSCRIBE);
    if (request == nullptr)
        return nullptr;
    char number[16];
    snprintf(number, sizeof(number), "%d", expires);
    request->addHeader("Expires", number);
    request->addHeader(stack->getCompactHeader() ? "o" : "Event", "message-summary");
    request->addHeader("Accept", "application/simple-message-summary");
    return request;
}

SIPRequest* SIPDialog::createReferRequest(char const* referTo, char const* referredBy)
{
    SIPRequest* request = createRequestOf(SIPStack::METHOD_REFER);
    if (request == nullptr)
        return nullptr;
    bool compact = stack->getCompactHeader();
    request->addHeader(compact ? "r" : "Refer-To", referTo);
    request->addHeader(compact ? "b" : "Referred-By", referredBy);
    return request;
}

SIPRequest* SIPDialog::createNotifyRequest(char const* event, char const* subscriptionState,
                                           char const* contentType, char const* body)
{
    SIPRequest* request = createRequestOf(SIPStack::METHOD_NOTIFY);
    if (request == nullptr)
        return nullptr;
    request->addHeader(stack->getCompactHeader() ? "o" : "Event", event);
    request->addHeader("Subscription-State", subscriptionState);
    setBody(request, contentType, body);
    return request;
}

SIPRequest* SIPDialog::createHookFlashInfoRequest()
{
    SIPRequest* request = createRequestOf(SIPStack::METHOD_INFO);
    if (request == nullptr)
        return nullptr;
    if (stack->getSpecialFeature() == SIPAccount::SF_111)
        setBody(request, "application/sscc", "event=flashhook\r\n");
    else
        setBody(request, "application/hook-flash", "signal=hf");
    return request;
}

SIPRequest* SIPDialog::createDTMFInfoRequest(char digit, int duration)
{
    SIPRequest* request = createRequestOf(SIPStack::METHOD_INFO);
    if (request == nullptr)
        return nullptr;
    char body[256];
    if (stack->getSpecialFeature() == SIPAccount::SF_111) {
        snprintf(body, sizeof(body), "digit=%c\r\n", digit);
        setBody(request, "application/sscc", body);
    } else {
        snprintf(body, sizeof(body), "Signal=%c\r\nDuration=%u\r\n", digit, static_cast<unsigned>(duration));
        setBody(request, "application/dtmf-relay", body);
    }
    return request;
}

SIPRequest* SIPDialog::createAckRequest(SIPResponse* response)
{
    Lock guard(mutex);  // keeps the INVITE transaction listed while it is read
    SIPRequest* ack = createRequestOf(SIPStack::METHOD_ACK);
    if (ack == nullptr)
        return nullptr;
    SIPTransaction* invite = findTransactionToAck(response);
    osip_transaction_t* tr = invite != nullptr ? invite->getTransaction() : nullptr;
    osip_message_t* msg = ack->getMessage();
    if (tr == nullptr)
        return ack;
    // The ACK of a 2xx carries the INVITE's CSeq number and the INVITE's
    // credentials, Authorization and Proxy-Authorization alike (RFC 3261
    // 13.2.2.4): a server that asked for them may check the ACK as well.
    if (tr->cseq != nullptr && tr->cseq->number != nullptr && msg->cseq != nullptr) {
        osip_free(msg->cseq->number);
        msg->cseq->number = osip_strdup(tr->cseq->number);
    }
    osip_message_t* original = tr->orig_request;
    if (original != nullptr) {
        int n = osip_list_size(&original->proxy_authorizations);
        for (int i = 0; i < n; ++i) {
            auto* credentials =
                static_cast<osip_proxy_authorization_t*>(osip_list_get(&original->proxy_authorizations, i));
            osip_proxy_authorization_t* copy = nullptr;
            if (credentials != nullptr && osip_proxy_authorization_clone(credentials, &copy) == OSIP_SUCCESS)
                osip_list_add(&msg->proxy_authorizations, copy, -1);
        }
        n = osip_list_size(&original->authorizations);
        for (int i = 0; i < n; ++i) {
            auto* credentials = static_cast<osip_authorization_t*>(osip_list_get(&original->authorizations, i));
            osip_authorization_t* copy = nullptr;
            if (credentials != nullptr && osip_authorization_clone(credentials, &copy) == OSIP_SUCCESS)
                osip_list_add(&msg->authorizations, copy, -1);
        }
    }
    osip_message_force_update(msg);
    return ack;
}

// ---------------------------------------------------------------------------
// Saved messages

void SIPDialog::save200OK(SIPResponse* response)
{
    Lock guard(mutex);
    if (saved200OK != nullptr) {
        osip_message_free(saved200OK);
        saved200OK = nullptr;
    }
    if (response != nullptr && response->getMessage() != nullptr)
        osip_message_clone(response->getMessage(), &saved200OK);
}

void SIPDialog::saveAck(SIPRequest* ack)
{
    Lock guard(mutex);
    if (savedAck != nullptr) {
        osip_message_free(savedAck);
        savedAck = nullptr;
    }
    if (ack != nullptr && ack->getMessage() != nullptr)
        osip_message_clone(ack->getMessage(), &savedAck);
    ackTime = qv_time();
}

void SIPDialog::sendAck()
{
    Lock guard(mutex);
    if (savedAck == nullptr) {
        QV_LOG(INFO, " SIPDialog::sendAck(), ack is NULL, st=" << static_cast<int>(state.load()) << " id=" << id);
        return;
    }
    if (stack == nullptr)
        return;
    // A 2xx may come again until the peer's INVITE server transaction ends,
    // 64 x T1 after its first 2xx; later copies are not answered.
    long ageMs = static_cast<long>(qv_time() - ackTime) * 1000L;
    if (ageMs < 64L * stack->getT1())
        stack->sendMessage(savedAck);
}

// ---------------------------------------------------------------------------
// Reliable provisional responses (RFC 3262)

void SIPDialog::save100REL(SIPResponse* response)
{
    Lock guard(mutex);
    if (saved100Rel != nullptr) {
        osip_message_free(saved100Rel);
        saved100Rel = nullptr;
    }
    if (response == nullptr || response->getMessage() == nullptr)
        return;
    osip_message_clone(response->getMessage(), &saved100Rel);
    cancelPRackTimer();
    prackTimer = new PRackTimer(this, 1, &prackTimer);
    TimerQueue::add(prackTimer);
}

void SIPDialog::cancelPRackTimer()
{
    Lock guard(mutex);
    if (prackTimer != nullptr) {
        // The queue deletes it at its next run; its use count goes then.
        prackTimer->cancel();
        prackTimer = nullptr;
    }
}

SIPDialog::PRackTimer::PRackTimer(SIPDialog* d, int seconds, Timer** slot_)
    : Timer(0, 0, static_cast<long>(qv_time()) + seconds), prackDialog(d), interval(seconds), slot(slot_)
{
    prackDialog->lock();
}

SIPDialog::PRackTimer::~PRackTimer()
{
    prackDialog->unlock();
}

void SIPDialog::PRackTimer::action()
{
    SIPDialog* d = prackDialog;
    Lock guard(d->mutex);
    // A PRACK that came while this timer waited for the mutex has cleared
    // the slot (and cancelled this timer, which the queue would not run).
    if (*slot != this)
        return;
    if (d->saved100Rel != nullptr && d->stack != nullptr) {
        QV_LOG(DEBUG, "SIPDialog::PRackTimer: Resend reliable " << d->saved100Rel->status_code << " of dialog "
                                                                 << d->id << " after " << interval << " s");
        d->stack->sendMessage(d->saved100Rel);
    }
    int next = 2 * interval;
    if (next < 32) {
        PRackTimer* timer = new PRackTimer(d, next, slot);
        *slot = timer;
        TimerQueue::add(timer);
    } else {
        *slot = nullptr;
    }
}

void SIPDialog::handlePRack(SIPTransaction* t, osip_event_t* e)
{
    osip_message_t* prack = e->sip;
    int code = 481;
    {
        Lock guard(mutex);
        if (saved100Rel != nullptr) {
            long rseq = leadingNumber(headerOf(saved100Rel, "rseq"));
            if (rseq < 0)
                rseq = 0;
            long rack = leadingNumber(headerOf(prack, "rack"));
            if (rseq == rack) {
                code = 200;
                cancelPRackTimer();
            }
        }
    }
    SIPRequest request(prack);
    SIPResponse* response = request.createResponse(this, code, nullptr);
    addInTransaction(t);
    if (response != nullptr) {
        if (response->getMessage() != nullptr)
            t->sendResponse(response);
        delete response;
    }
    osip_event_free(e);
}

// ---------------------------------------------------------------------------
// Our 2xx until its ACK

bool SIPDialog::waitForAck()
{
    Lock ackGuard(ackCond.getMutex());
    lock();
    int t1 = 500;
    int t2 = 4000;
    {
        Lock guard(mutex);
        if (stack != nullptr) {
            t1 = stack->getT1();
            t2 = stack->getT2();
        }
    }
    long wait = t1;
    long remaining = 64L * t1;
    while (remaining >= wait && state.load() != STATE_TERMINATED) {
        // One step of the wait; a wake-up without the ACK waits out the rest.
        double end = steadyMs() + static_cast<double>(wait);
        while (!ackReceived) {
            double left = end - steadyMs();
            if (left <= 0)
                break;
            long ms = static_cast<long>(left) + 1;
            ackCond.wait(static_cast<int>(ms / 1000), static_cast<int>(ms % 1000));
        }
        if (ackReceived) {
            ackReceived = 0;
            unlock();
            return true;
        }
        {
            Lock guard(mutex);
            if (saved200OK == nullptr || stack == nullptr)
                break;
            QV_LOG(DEBUG, "SIPDialog::waitForAck: Resend 2xx of dialog " << id << " after " << wait << " ms");
            stack->sendMessage(saved200OK);
        }
        remaining -= wait;
        wait = wait < t2 ? 2 * wait : t2;
    }
    unlock();
    return false;
}
