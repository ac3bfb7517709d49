#include "SIPClientTransaction.h"

#include "Lock.h"
#include "SIPAccount.h"
#include "SIPDialog.h"
#include "SIPMessage.h"
#include "SIPRequest.h"
#include "SIPStack.h"
#include "TransactionLock.h"
#include "dbgstream.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

SIPClientTransaction::SIPClientTransaction(SIPStack* stack_) : SIPTransaction(stack_) {}

SIPClientTransaction::SIPClientTransaction(SIPClientTransaction* other) : SIPTransaction(other->getSIPStack())
{
    // The stack thread runs this transaction's callbacks under the stack
    // lock; from here on they reach this wrapper. The dialog stays with
    // other: this wrapper is listed by the stack, and a dialog pointer would
    // outlive the dialog.
    if (stack != nullptr)
        stack->lock();
    setOsipTransaction(other->transaction);
    timers = other->timers;
    if (transaction != nullptr) {
        if (stack != nullptr) {
            osip_transaction_set_in_socket(transaction, stack->getSocket());
            osip_transaction_set_out_socket(transaction, stack->getSocket());
        }
        osip_transaction_set_your_instance(transaction, this);
    }
    if (stack != nullptr)
        stack->unlock();
}

SIPClientTransaction::~SIPClientTransaction() = default;

bool SIPClientTransaction::init(bool isInvite, osip_message_t* request)
{
    // The pointer is replaced only once the new transaction exists (a
    // waiter that starts meanwhile must not find none); a failure leaves none.
    if (!createOsipTransaction(isInvite ? ICT : NICT, request)) {
        setOsipTransaction(nullptr);
        QV_LOG(ERROR, "SIPClientTransaction::init: Failed to create "
                          << (isInvite ? "INVITE" : "NON-INVITE") << " transaction");
        return false;
    }
    return true;
}

bool SIPClientTransaction::sendRequest(SIPRequest* request)
{
    osip_message_t* message = request != nullptr ? request->getMessage() : nullptr;
    if (message == nullptr)
        return false;
    TransactionLock hold(this);
    bool isInvite = message->sip_method != nullptr && strcasecmp(message->sip_method, "INVITE") == 0;
    release();
    {
        Lock guard(cond.getMutex());
        statusCode = -1;
        errorCode = ERROR_RESPONSE;
    }
    if (!init(isInvite, message)) {
        osip_message_free(message);
        return false;
    }
    int id = transaction->transactionid;
    queueOutgoing(message);
    QV_LOG(INFO, "SIPClientTransaction::sendRequest: Request " << id);
    return true;
}

bool SIPClientTransaction::sendICT(SIPRequest* request)
{
    bool sent = sendRequest(request);
    stack->lock();
    osip_ict_execute(stack->getContext());
    stack->unlock();
    return sent;
}

namespace {

// Texts of the retries are formatted into buffers of this size.
const size_t TEXT_SIZE = 512;
// The smallest session interval a 422 retry asks for (RFC 4028).
const int MIN_SESSION_INTERVAL = 90;

bool isMethod(osip_message_t const* m, char const* method)
{
    return m->sip_method != nullptr && strcasecmp(m->sip_method, method) == 0;
}

bool isExactlyInvite(osip_message_t const* m)
{
    return m->sip_method != nullptr && strcmp(m->sip_method, "INVITE") == 0;
}

// The leading decimal number of a header value (blanks first); -1 without
// one; INT_MAX when it does not fit.
long leadingNumber(char const* text)
{
    if (text == nullptr)
        return -1;
    while (*text == ' ' || *text == '\t')
        ++text;
    if (*text < '0' || *text > '9')
        return -1;
    long long v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        v = v * 10 + (*text - '0');
        if (v > INT_MAX)
            return INT_MAX;
    }
    return static_cast<long>(v);
}

// The first unparsed header named `name` or `compact` (without case).
osip_header_t* findHeader(osip_message_t* m, char const* name, char const* compact, int* position = nullptr)
{
    int n = osip_list_size(&m->headers);
    for (int i = 0; i < n; ++i) {
        auto* h = static_cast<osip_header_t*>(osip_list_get(&m->headers, i));
        if (h == nullptr || h->hname == nullptr)
            continue;
        if (strcasecmp(h->hname, name) == 0 || (compact != nullptr && strcasecmp(h->hname, compact) == 0)) {
            if (position != nullptr)
                *position = i;
            return h;
        }
    }
    return nullptr;
}

void removeFirstHeader(osip_message_t* m, char const* name, char const* compact)
{
    int position = -1;
    osip_header_t* h = findHeader(m, name, compact, &position);
    if (h == nullptr)
        return;
    osip_list_remove(&m->headers, position);
    osip_header_free(h);
}

// A clone of the request that has a top Via and a CSeq number; none (and
// the log line of `who`) otherwise.
osip_message_t* cloneRequest(osip_message_t* original, char const* who)
{
    osip_message_t* clone = nullptr;
    if (osip_message_clone(original, &clone) != OSIP_SUCCESS || clone == nullptr)
        return nullptr;
    if (osip_list_size(&clone->vias) == 0) {
        if (who != nullptr)
            QV_LOG(ERROR, "SIPClientTransaction::" << who << ": Via header is NULL");
        osip_message_free(clone);
        return nullptr;
    }
    if (clone->cseq == nullptr || clone->cseq->number == nullptr) {
        if (who != nullptr)
            QV_LOG(ERROR, "SIPClientTransaction::" << who << ": CSeq header is NULL");
        osip_message_free(clone);
        return nullptr;
    }
    return clone;
}

// The next sequence number: the clone's CSeq + 1, the dialog's local CSeq
// + 1, and for a REGISTER (when asked) the stack's REGISTER counter.
void advanceSequence(SIPTransaction* t, osip_message_t* clone, bool registerCounter)
{
    char number[32];
    snprintf(number, sizeof(number), "%ld", strtol(clone->cseq->number, nullptr, 10) + 1);
    osip_free(clone->cseq->number);
    clone->cseq->number = osip_strdup(number);
    if (SIPDialog* d = t->getDialog())
        d->setLocalCSeq(d->getLocalCSeq() + 1);
    if (registerCounter && isMethod(clone, "REGISTER") && t->getSIPStack() != nullptr)
        t->getSIPStack()->incrementRegisterCSeq();
}

// A new top Via with a fresh branch, in place of the old top Via.
void replaceTopVia(SIPStack* stack, osip_message_t* clone)
{
    auto* old = static_cast<osip_via_t*>(osip_list_get(&clone->vias, 0));
    if (old != nullptr) {
        osip_list_remove(&clone->vias, 0);
        osip_via_free(old);
    }
    char text[TEXT_SIZE];
    char const* transport = stack->getSIPTransport();
    snprintf(text, sizeof(text), "SIP/2.0/%s %s:%u;branch=z9hG4bK%u", transport, stack->getHost(),
             static_cast<unsigned int>(stack->getPort()), SIPMessage::randomNumber());
    osip_via_t* via = nullptr;
    if (osip_via_init(&via) != OSIP_SUCCESS)
        return;
    if (osip_via_parse(via, text) != OSIP_SUCCESS) {
        osip_via_free(via);
        return;
    }
    osip_via_param_add(via, osip_strdup("rport"), nullptr);
    if (strcmp(transport, "TCP") == 0 || strcmp(transport, "TLS") == 0)
        osip_via_param_add(via, osip_strdup("alias"), nullptr);
    osip_list_add(&clone->vias, via, 0);
}

// A new Call-ID: a running number 10 further, a random number and the
// local port; the host part is the stack's host with digits as letters.
void replaceCallId(SIPStack* stack, osip_message_t* clone)
{
    unsigned int count = stack->getCallIdCount() + 10;
    stack->setCallIdCount(count);
    char number[TEXT_SIZE];
    snprintf(number, sizeof(number), "%u-%u-%u", SIPMessage::randomNumber(),
             static_cast<unsigned int>(stack->getLocalPort()), count);
    char host[TEXT_SIZE];
    snprintf(host, sizeof(host), "%s", stack->getHost());
    for (char* c = host; *c != '\0'; ++c) {
        if (*c >= '0' && *c <= '9')
            *c = static_cast<char>('A' + (*c - '0'));
    }
    if (clone->call_id != nullptr) {
        osip_call_id_free(clone->call_id);
        clone->call_id = nullptr;
    }
    if (osip_call_id_init(&clone->call_id) != OSIP_SUCCESS)
        return;
    osip_call_id_set_number(clone->call_id, osip_strdup(number));
    if (host[0] != '\0')
        osip_call_id_set_host(clone->call_id, osip_strdup(host));
}

// Request-URI, To, every Route and the From's parameters go; the From is
// made again from its own text.
void clearAddressing(osip_message_t* clone)
{
    if (clone->req_uri != nullptr) {
        osip_uri_free(clone->req_uri);
        clone->req_uri = nullptr;
    }
    if (clone->to != nullptr) {
        osip_to_free(clone->to);
        clone->to = nullptr;
    }
    while (osip_list_size(&clone->routes) > 0) {
        auto* route = static_cast<osip_route_t*>(osip_list_get(&clone->routes, 0));
        osip_list_remove(&clone->routes, 0);
        osip_route_free(route);
    }
    if (clone->from != nullptr) {
        osip_generic_param_freelist(&clone->from->gen_params);
        char* text = nullptr;
        if (osip_from_to_str(clone->from, &text) == OSIP_SUCCESS && text != nullptr) {
            osip_from_free(clone->from);
            clone->from = nullptr;
            osip_message_set_from(clone, text);
        }
        osip_free(text);
    }
}

// The account's caller-side default refresher for a port: 1 uac, 2 uas,
// anything else none. A transaction without a port names none.
int uacRefresher(int port)
{
    SIPAccount* account = SIPStack::accountOfPort(port);
    return account != nullptr ? account->getUacDefaultRefreshParty() : 0;
}

} // namespace

bool SIPClientTransaction::handOverAndSend(osip_message_t* clone, bool isRetry)
{
    bool isInvite = isExactlyInvite(clone);
    // The old libosip2 transaction still has to absorb retransmissions and
    // end; a wrapper nobody waits on keeps it until the stack collects it.
    auto* previous = new SIPClientTransaction(this);
    if (isRetry) {
        Lock guard(cond.getMutex());
        statusCode = -1;
        errorCode = ERROR_RESPONSE;
    }
    stack->addTransaction(previous);

    osip_message_force_update(clone);
    if (!init(isInvite, clone)) {
        osip_message_free(clone);
        return false;
    }
    if (!isRetry)
        retry.store(0);
    queueOutgoing(clone);
    return true;
}

namespace {

// An INVITE of a dialog that is not confirmed leaves the dialog, which
// is abandoned; the new INVITE makes its own.
void leaveUnconfirmedDialog(SIPTransaction* t, osip_message_t* clone)
{
    SIPDialog* d = t->getDialog();
    if (d == nullptr || d->getState() == SIPDialog::STATE_CONFIRMED || !isExactlyInvite(clone))
        return;
    d->removeTransaction(t);
    d->setState(SIPDialog::STATE_TERMINATED);
    // Forget the dialog first: once listed by the stack this wrapper may
    // outlive it.
    t->setDialog(nullptr);
    t->getSIPStack()->addTransaction(t);
}

} // namespace

bool SIPClientTransaction::retryWithAuth(int code)
{
    if (code != 401 && code != 407) {
        QV_LOG(ERROR, "SIPClientTransaction::retryWithAuth, invalid response: " << code);
        return false;
    }
    if ((code == 401 && authTried401) || (code == 407 && authTried407))
        return false;
    if (isCancelled())
        return false;
    if (SIPDialog* d = dialog.load(); d != nullptr && d->getOutTransaction() == nullptr) {
        QV_LOG(ERROR, "SIPClientTransaction::retryWithAuth: The dialog is not NULL but there is no "
                      "out-transaction found");
        return false;
    }
    osip_message_t* original = getOrigMessage();
    osip_message_t* challenge = getLastResponse();
    if (original == nullptr) {
        QV_LOG(ERROR, "SIPClientTransaction::retryWithAuth: orig_request is NULL");
        return false;
    }
    if (challenge == nullptr) {
        QV_LOG(ERROR, "SIPClientTransaction::retryWithAuth: last_response is NULL");
        return false;
    }
    // Only the account's servers get our digest answers; any other
    // challenge goes back to the waiter as the final response.
    if (!stack->acceptsChallenge(this, challenge))
        return false;
    if (code == 401)
        authTried401 = true;
    else
        authTried407 = true;

    osip_message_t* clone = cloneRequest(original, "retryWithAuth");
    if (clone == nullptr)
        return false;
    advanceSequence(this, clone, true);
    replaceTopVia(stack, clone);
    if (!stack->addAuthInfo(clone, challenge)) {
        QV_LOG(ERROR, "SIPClientTransaction::retryWithAuth: Failed to add auth header");
        osip_message_free(clone);
        return false;
    }
    leaveUnconfirmedDialog(this, clone);
    return handOverAndSend(clone, true);
}

bool SIPClientTransaction::retryWithMove()
{
    if (SIPDialog* d = dialog.load(); d != nullptr && d->getOutTransaction() == nullptr)
        return false;
    osip_message_t* original = getOrigMessage();
    osip_message_t* redirect = getLastResponse();
    if (original == nullptr || redirect == nullptr || isCancelled())
        return false;
    osip_message_t* clone = cloneRequest(original, nullptr);
    if (clone == nullptr)
        return false;

    osip_contact_t* contact = nullptr;
    osip_uri_t* target = nullptr;
    if (osip_message_get_contact(redirect, 0, &contact) < 0 || contact == nullptr || contact->url == nullptr ||
        osip_uri_clone(contact->url, &target) != OSIP_SUCCESS) {
        osip_message_free(clone);
        return false;
    }
    // Every redirection spends one hop of the request's Max-Forwards.
    if (osip_header_t* mf = findHeader(clone, "max-forwards", nullptr)) {
        if (mf->hvalue != nullptr) {
            long n = strtol(mf->hvalue, nullptr, 10) - 1;
            if (n <= 0) {
                osip_uri_free(target);
                osip_message_free(clone);
                return false;
            }
            char value[32];
            snprintf(value, sizeof(value), "%ld", n);
            osip_free(mf->hvalue);
            mf->hvalue = osip_strdup(value);
        }
    }
    advanceSequence(this, clone, true);
    replaceTopVia(stack, clone);
    replaceCallId(stack, clone);
    clearAddressing(clone);

    char* targetText = nullptr;
    osip_uri_to_str(target, &targetText);
    bool isRegister = isMethod(clone, "REGISTER");
    if (!isRegister) {
        if (targetText != nullptr) {
            char to[TEXT_SIZE];
            snprintf(to, sizeof(to), targetText[0] == '<' ? "%s" : "<%s>", targetText);
            osip_message_set_to(clone, to);
        }
    } else if (clone->from != nullptr) {
        char* fromText = nullptr;
        if (osip_from_to_str(clone->from, &fromText) == OSIP_SUCCESS && fromText != nullptr)
            osip_message_set_to(clone, fromText);
        osip_free(fromText);
    }
    if (clone->from != nullptr)
        osip_from_set_tag(clone->from, SIPMessage::random_str());

    if (!isRegister) {
        stack->addRecordRoute(clone, target);
    } else {
        char const* text = targetText != nullptr ? targetText : "";
        char const* colon = strchr(text, ':');
        SIPStack::addRecordRoute(clone, text, colon != nullptr ? colon + 1 : text, stack->getObp());
    }
    osip_free(targetText);
    osip_uri_free(target);

    // The Route set is new: an outbound-proxy Route the send path took out
    // of the old request must not come back into this one. The send path
    // reads it on the stack thread under the stack lock.
    stack->lock();
    setSavedRoute(nullptr);
    stack->unlock();
    leaveUnconfirmedDialog(this, clone);
    authTried401 = false;
    authTried407 = false;
    stRetried = false;
    // A target named by one of the account's servers may challenge the
    // request as they may.
    redirectedByServer.store(stack->isFromAccountServer(getSourceIP(), getSourcePort()));
    return handOverAndSend(clone, true);
}

bool SIPClientTransaction::retryWithSt()
{
    if (SIPDialog* d = dialog.load(); d != nullptr && d->getOutTransaction() == nullptr) {
        QV_LOG(ERROR, "SIPClientTransaction::retryWithSt: The dialog is not NULL but there is no "
                      "out-transaction found");
        return false;
    }
    osip_message_t* original = getOrigMessage();
    osip_message_t* rejection = getLastResponse();
    if (original == nullptr) {
        QV_LOG(ERROR, "SIPClientTransaction::retryWithSt: orig_request is NULL");
        return false;
    }
    if (rejection == nullptr) {
        QV_LOG(ERROR, "SIPClientTransaction::retryWithSt: last_response is NULL");
        return false;
    }
    // Answered once per request, and only when the server asks for more
    // than was offered: anything else would be sent again unchanged and
    // rejected again, without end.
    if (stRetried) {
        QV_LOG(INFO, "SIPClientTransaction::retryWithSt: A 422 was already answered for this request");
        return false;
    }
    osip_header_t* minSeHeader = findHeader(rejection, "Min-SE", nullptr);
    long minSe = minSeHeader != nullptr ? leadingNumber(minSeHeader->hvalue) : -1;
    osip_header_t* sentHeader = findHeader(original, "Session-Expires", "x");
    long sent = sentHeader != nullptr ? leadingNumber(sentHeader->hvalue) : 0;
    if (minSe < 0 || minSe <= sent) {
        QV_LOG(INFO, "SIPClientTransaction::retryWithSt: The 422 asks for no longer session interval");
        return false;
    }

    osip_message_t* clone = cloneRequest(original, "retryWithSt");
    if (clone == nullptr)
        return false;
    advanceSequence(this, clone, false);
    replaceTopVia(stack, clone);

    int interval = minSe < MIN_SESSION_INTERVAL ? MIN_SESSION_INTERVAL : static_cast<int>(minSe);
    removeFirstHeader(clone, "Min-SE", nullptr);
    removeFirstHeader(clone, "Session-Expires", "x");
    SIPMessage request(clone);
    request.addMinSe(interval);
    switch (uacRefresher(port)) {
    case 1:
        request.addSessionExpiresUac(interval);
        break;
    case 2:
        request.addSessionExpiresUas(interval);
        break;
    default:
        request.addSessionExpires(interval);
        break;
    }

    leaveUnconfirmedDialog(this, clone);
    authTried401 = false;
    authTried407 = false;
    stRetried = true;
    return handOverAndSend(clone, true);
}

bool SIPClientTransaction::resend()
{
    osip_message_t* original = getOrigMessage();
    if (original == nullptr)
        return false;
    osip_message_t* clone = nullptr;
    if (osip_message_clone(original, &clone) != OSIP_SUCCESS || clone == nullptr)
        return false;
    return handOverAndSend(clone, false);
}
