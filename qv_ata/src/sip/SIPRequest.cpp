/*
 * Derives new messages from a request already held: a CANCEL for an INVITE, and responses to it.
 * The CANCEL is built here from cloned headers, while responses come from the SIPResponse
 * constructors, the forwarding one being edited afterwards. Each result is a new wrapper for the
 * caller, and deleting it does not free its libosip2 message.
 */
#include "SIPRequest.h"

#include "SIPDialog.h"
#include "SIPResponse.h"
#include "SIPStack.h"

#include <cstdio>

SIPRequest::SIPRequest(osip_message_t* m) : SIPMessage(m) {}

SIPRequest::~SIPRequest() {}

namespace {

// Copies the INVITE's dialog-forming headers into the new CANCEL. False on
// the first copy that fails.
bool copyForCancel(osip_message_t const* invite, osip_message_t* cancel)
{
    // Clones go straight into the new message, so after a failure createCancel() releases the
    // partial copy with one osip_message_free().
    if (osip_uri_clone(invite->req_uri, &cancel->req_uri) != OSIP_SUCCESS)
        return false;
    if (osip_to_clone(invite->to, &cancel->to) != OSIP_SUCCESS)
        return false;
    if (osip_from_clone(invite->from, &cancel->from) != OSIP_SUCCESS)
        return false;
    if (osip_call_id_clone(invite->call_id, &cancel->call_id) != OSIP_SUCCESS)
        return false;
    if (osip_cseq_clone(invite->cseq, &cancel->cseq) != OSIP_SUCCESS)
        return false;
    // The number must stay that of the INVITE, only the method differs: "7 INVITE" becomes "7
    // CANCEL". The cloned method text is freed first because the pointer is overwritten.
    osip_free(cancel->cseq->method);
    cancel->cseq->method = osip_strdup("CANCEL");

    // Only the topmost Via is taken; its branch is what matches the CANCEL to the INVITE's
    // transaction.
    auto* via = static_cast<osip_via_t*>(osip_list_get(&invite->vias, 0));
    osip_via_t* viaCopy = nullptr;
    if (via == nullptr || osip_via_clone(via, &viaCopy) != OSIP_SUCCESS)
        return false;
    osip_list_add(&cancel->vias, viaCopy, -1);

    // Appending at -1 keeps the route order, so the CANCEL follows the INVITE's path.
    int n = osip_list_size(&invite->routes);
    for (int i = 0; i < n; ++i) {
        auto* route = static_cast<osip_route_t*>(osip_list_get(&invite->routes, i));
        osip_route_t* routeCopy = nullptr;
        if (osip_route_clone(route, &routeCopy) != OSIP_SUCCESS)
            return false;
        osip_list_add(&cancel->routes, routeCopy, -1);
    }
    return true;
}

} // namespace

SIPRequest* SIPRequest::createCancel() const
{
    if (message == nullptr)
        return nullptr;
    osip_message_t* cancel = nullptr;
    if (osip_message_init(&cancel) != OSIP_SUCCESS)
        return nullptr;
    osip_message_set_method(cancel, osip_strdup("CANCEL"));
    osip_message_set_version(cancel, osip_strdup("SIP/2.0"));
    // Status code 0 marks the message as a request for libosip2.
    osip_message_set_status_code(cancel, 0);
    osip_message_set_reason_phrase(cancel, nullptr);

    if (!copyForCancel(message, cancel)) {
        osip_message_free(cancel);
        return nullptr;
    }
    osip_message_set_header(cancel, "Max-Forwards", "70");
    auto* request = new SIPRequest(cancel);
    request->addUAHeader();
    return request;
}

SIPResponse* SIPRequest::createResponse(SIPDialog* dialog, int code, char const* reason)
{
    return new SIPResponse(dialog, this, code, reason);
}

SIPResponse* SIPRequest::createResponse(char const* realm)
{
    return new SIPResponse(this, realm);
}

SIPResponse* SIPRequest::createResponse(SIPDialog* dialog, char const* target, char const* reason)
{
    // The forwarding Contact and the Diversion name the dialog's stack.
    SIPStack* stack = dialog != nullptr ? dialog->getStack() : nullptr;
    if (stack == nullptr)
        return nullptr;
    // The reason argument is not the response phrase; it ends up in the Diversion header below.
    auto* response = new SIPResponse(dialog, this, 302, nullptr);
    osip_message_t* m = response->getMessage();
    if (m == nullptr)
        return response;
    // A 302 offers its contacts as new targets, so the forwarding address must be the sole one.
    // Removing an entry does not free it, hence the separate free.
    while (osip_list_size(&m->contacts) > 0) {
        auto* old = static_cast<osip_contact_t*>(osip_list_get(&m->contacts, 0));
        osip_list_remove(&m->contacts, 0);
        osip_contact_free(old);
    }
    // Both values are cut at 255 characters.
    char value[256];
    if (snprintf(value, sizeof(value), "sip:%s@%s", target != nullptr ? target : "", stack->getProxyUrl()) < 0)
        value[0] = '\0';
    osip_message_set_contact(m, value);
    // The buffer can be reused because libosip2 has already parsed the Contact into its own copy.
    if (snprintf(value, sizeof(value), "%s;reason=%s", stack->getContact(), reason != nullptr ? reason : "") < 0)
        value[0] = '\0';
    response->addHeader("Diversion", value);
    return response;
}
