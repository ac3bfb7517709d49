// SIPDialog: in-dialog requests, the saved 2xx/ACK/reliable provisional
// messages and the handlers of requests received in a dialog.
//
// Temporary stand-in: everything in this file is the minimal form that the
// stack's response handling needs now (the ACK for a 2xx, the BYE of a
// forked or abandoned call, the PRACK). The incoming-request work replaces
// it with the full builders (Accept, Proxy-Require, Allow, Supported and
// session-timer headers, the thin builders), the PRACK re-send timer, the
// wait for the ACK and the in-dialog request handlers. Every operation here
// counts its calls in SIPDialog::standInCalls.
#include "SIPDialog.h"

#include "Lock.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPTransaction.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

SIPDialogStandInCalls SIPDialog::standInCalls;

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

} // namespace

// Temporary stand-in: handlers of requests received in the dialog. They
// take the event (free it) and keep the server transaction in the incoming
// list, where the dialog owns it until the dialog is deleted; nothing is
// answered yet.
void SIPDialog::processInCall(SIPTransaction* transaction, osip_event_t* event)
{
    ++standInCalls.processInCall;
    if (transaction != nullptr)
        addInTransaction(transaction);
    if (event != nullptr)
        osip_event_free(event);
}

void SIPDialog::processInSubscription(SIPTransaction* transaction, osip_event_t* event)
{
    ++standInCalls.processInSubscription;
    if (transaction != nullptr)
        addInTransaction(transaction);
    if (event != nullptr)
        osip_event_free(event);
}

void SIPDialog::processInNotify(SIPTransaction* transaction, osip_event_t* event)
{
    ++standInCalls.processInNotify;
    if (transaction != nullptr)
        addInTransaction(transaction);
    if (event != nullptr)
        osip_event_free(event);
}

bool SIPDialog::matchNotifyForSubscribe(SIPRequest* notify)
{
    ++standInCalls.matchNotifyForSubscribe;
    osip_message_t* n = notify != nullptr ? notify->getMessage() : nullptr;
    if (n == nullptr)
        return false;
    Lock guard(mutex);
    SIPTransaction* subscribe = findLastTransaction(SIPStack::METHOD_SUBSCRIBE, true);
    osip_transaction_t* tr = subscribe != nullptr ? subscribe->getTransaction() : nullptr;
    if (tr == nullptr || tr->orig_request == nullptr)
        return false;
    if (n->cseq == nullptr || n->cseq->method == nullptr || n->to == nullptr)
        return false;
    if (tr->callid == nullptr || n->call_id == nullptr || osip_call_id_match(tr->callid, n->call_id) != OSIP_SUCCESS)
        return false;
    // The NOTIFY's To tag is the From tag of our SUBSCRIBE; its From tag
    // (the notifier's) is new, so the dialog's remote tag is not compared.
    osip_generic_param_t* toTag = nullptr;
    if (osip_to_get_tag(n->to, &toTag) != OSIP_SUCCESS || toTag == nullptr || toTag->gvalue == nullptr)
        return false;
    osip_generic_param_t* fromTag = nullptr;
    if (tr->from == nullptr || osip_from_get_tag(tr->from, &fromTag) != OSIP_SUCCESS || fromTag == nullptr ||
        fromTag->gvalue == nullptr)
        return false;
    return strcmp(toTag->gvalue, fromTag->gvalue) == 0;
}

// Temporary stand-in: the general in-dialog request (RFC 3261 12.2.1.1).
SIPMessage* SIPDialog::createRequest(SIPStack::METHOD method)
{
    ++standInCalls.createRequest;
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
    request->addUAHeader();
    return request;
}

SIPRequest* SIPDialog::createByeRequest()
{
    ++standInCalls.createByeRequest;
    return static_cast<SIPRequest*>(createRequest(SIPStack::METHOD_BYE));
}

SIPRequest* SIPDialog::createPRackRequest()
{
    ++standInCalls.createPRackRequest;
    return static_cast<SIPRequest*>(createRequest(SIPStack::METHOD_PRACK));
}

SIPRequest* SIPDialog::createAckRequest(SIPResponse* response)
{
    ++standInCalls.createAckRequest;
    Lock guard(mutex);  // keeps the INVITE transaction listed while it is read
    SIPRequest* ack = static_cast<SIPRequest*>(createRequest(SIPStack::METHOD_ACK));
    if (ack == nullptr)
        return nullptr;
    SIPTransaction* invite = findTransactionToAck(response);
    osip_transaction_t* tr = invite != nullptr ? invite->getTransaction() : nullptr;
    osip_message_t* msg = ack->getMessage();
    if (tr == nullptr)
        return ack;
    // The ACK of a 2xx carries the INVITE's CSeq number and its proxy
    // credentials (RFC 3261 13.2.2.4).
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
    }
    osip_message_force_update(msg);
    return ack;
}

// Temporary stand-in: the saved messages. The copies are the dialog's; a
// null argument only frees the copy held before.
void SIPDialog::save200OK(SIPResponse* response)
{
    ++standInCalls.save200OK;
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
    ++standInCalls.saveAck;
    Lock guard(mutex);
    if (savedAck != nullptr) {
        osip_message_free(savedAck);
        savedAck = nullptr;
    }
    if (ack != nullptr && ack->getMessage() != nullptr)
        osip_message_clone(ack->getMessage(), &savedAck);
    ackTime = qv_time();
}

void SIPDialog::save100REL(SIPResponse* response)
{
    ++standInCalls.save100REL;
    Lock guard(mutex);
    if (saved100Rel != nullptr) {
        osip_message_free(saved100Rel);
        saved100Rel = nullptr;
    }
    if (response != nullptr && response->getMessage() != nullptr)
        osip_message_clone(response->getMessage(), &saved100Rel);
    // The re-send timer of the reliable provisional response (PRACK timer)
    // comes with the incoming-request work; nothing re-sends it yet.
}

void SIPDialog::sendAck()
{
    ++standInCalls.sendAck;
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
    if (ageMs < 64L * stack->getT1()) {
        ++standInCalls.ackResent;
        stack->sendMessage(savedAck);
    }
}
