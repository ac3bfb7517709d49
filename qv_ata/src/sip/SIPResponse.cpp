#include "SIPResponse.h"

#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPStack.h"
#include "SessionTimerInfo.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

SIPResponse::SIPResponse(osip_message_t* m) : SIPMessage(m), request(nullptr) {}

SIPResponse::~SIPResponse() {}

void SIPResponse::completeForDialog(char const* contact)
{
    // A wrapper around a received response has no request to copy from.
    if (message == nullptr || request == nullptr)
        return;
    int n = osip_list_size(&request->record_routes);
    for (int i = 0; i < n; ++i) {
        auto* rr = static_cast<osip_record_route_t*>(osip_list_get(&request->record_routes, i));
        osip_record_route_t* copy = nullptr;
        if (osip_record_route_clone(rr, &copy) == OSIP_SUCCESS)
            osip_list_add(&message->record_routes, copy, -1);
    }
    if (contact != nullptr) {
        while (osip_list_size(&message->contacts) > 0) {
            auto* old = static_cast<osip_contact_t*>(osip_list_get(&message->contacts, 0));
            osip_list_remove(&message->contacts, 0);
            osip_contact_free(old);
        }
        osip_message_set_contact(message, contact);
    }
}

namespace {

// The server text of our own digest challenges.
char const* const c_challengeServer = "Quorvantel KB6XX";

bool isMethod(osip_message_t const* m, char const* method)
{
    return m != nullptr && m->sip_method != nullptr && strcasecmp(m->sip_method, method) == 0;
}

// The value of the request's first header of that name, or of its compact
// form; none without one.
char const* headerValue(osip_message_t* m, char const* name, char const* compact)
{
    osip_header_t* h = nullptr;
    if (osip_message_header_get_byname(m, name, 0, &h) >= 0 && h != nullptr && h->hvalue != nullptr)
        return h->hvalue;
    h = nullptr;
    if (compact != nullptr && osip_message_header_get_byname(m, compact, 0, &h) >= 0 && h != nullptr &&
        h->hvalue != nullptr)
        return h->hvalue;
    return nullptr;
}

char const* reasonFor(osip_message_t* request, int code, char const* reason)
{
    if (code == 481 && isMethod(request, "NOTIFY"))
        return "Subscription Does Not Exist";
    if (code == 202 && isMethod(request, "SUBSCRIBE"))
        return "Accepted subscription";
    if (reason != nullptr)
        return reason;
    if (char const* standard = SIPStack::getResponseReason(code))
        return standard;
    if (code == 101)
        return "Dialog Establishement";
    if (code == 433)
        return "Anonymity Disallowed";
    return "Unknown code";
}

// A new response message with the status line; none when libosip2 cannot
// make one.
osip_message_t* newResponse(int code, char const* reason)
{
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != OSIP_SUCCESS)
        return nullptr;
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(m, code);
    osip_message_set_reason_phrase(m, osip_strdup(reason));
    return m;
}

// To with the given tag when it has none (the tag is taken, or freed when
// not needed), From, every Via in order, Call-ID and CSeq of the request.
void copyDialogHeaders(osip_message_t* request, osip_message_t* response, char* tagWhenNone)
{
    if (request->to != nullptr && osip_to_clone(request->to, &response->to) == OSIP_SUCCESS) {
        osip_generic_param_t* tag = nullptr;
        if (osip_to_get_tag(response->to, &tag) != OSIP_SUCCESS && tagWhenNone != nullptr) {
            osip_to_set_tag(response->to, tagWhenNone);
            tagWhenNone = nullptr;
        }
    }
    osip_free(tagWhenNone);
    if (request->from != nullptr)
        osip_from_clone(request->from, &response->from);
    int n = osip_list_size(&request->vias);
    for (int i = 0; i < n; ++i) {
        auto* via = static_cast<osip_via_t*>(osip_list_get(&request->vias, i));
        osip_via_t* copy = nullptr;
        if (osip_via_clone(via, &copy) == OSIP_SUCCESS)
            osip_list_add(&response->vias, copy, -1);
    }
    if (request->call_id != nullptr)
        osip_call_id_clone(request->call_id, &response->call_id);
    if (request->cseq != nullptr)
        osip_cseq_clone(request->cseq, &response->cseq);
}

// WWW-Authenticate of our own challenge (cut at 255 characters) with a
// nonce that starts with the decimal time and cannot be forged.
void addChallenge(osip_message_t* response, char const* realm)
{
    char nonce[128];
    SIPStack::makeNonce(nonce, sizeof(nonce));
    char value[256];
    snprintf(value, sizeof(value), "Digest realm=\"%s\", nonce=\"%s\", qop=\"auth\", algorithm=MD5",
             realm != nullptr ? realm : "", nonce);
    osip_message_set_www_authenticate(response, value);
}

} // namespace

SIPResponse::SIPResponse(SIPDialog* dialog, SIPRequest* req, int code, char const* reason)
    : SIPMessage(nullptr), request(nullptr)
{
    osip_message_t* r = req != nullptr ? req->getMessage() : nullptr;
    if (r == nullptr)
        return;
    message = newResponse(code, reasonFor(r, code, reason));
    if (message == nullptr)
        return;

    // A 100 outside a dialog carries no To tag; every other answer gets
    // the dialog's local tag or a new one.
    osip_dialog_t* od = dialog != nullptr ? dialog->getDialog() : nullptr;
    char* tag = nullptr;
    if (od != nullptr && od->local_tag != nullptr)
        tag = osip_strdup(od->local_tag);
    else if (code != 100)
        tag = SIPMessage::random_str();
    copyDialogHeaders(r, message, tag);

    if (isMethod(r, "SUBSCRIBE")) {
        char const* event = headerValue(r, "Event", "o");
        addHeader("Event", event != nullptr ? event : "presence");
        // The request's Expires goes first, under its full name.
        osip_header_t* expires = nullptr;
        if (osip_message_header_get_byname(r, "expires", 0, &expires) >= 0 && expires != nullptr) {
            osip_header_t* copy = nullptr;
            if (osip_header_init(&copy) == OSIP_SUCCESS) {
                copy->hname = osip_strdup("Expires");
                copy->hvalue = expires->hvalue != nullptr ? osip_strdup(expires->hvalue) : nullptr;
                osip_list_add(&message->headers, copy, 0);
            }
        }
    }
    osip_message_set_content_length(message, "0");
    request = r;

    SIPStack* stack = dialog != nullptr ? dialog->getStack() : nullptr;
    if (dialog != nullptr && ((code >= 101 && code <= 399) || code == 485)) {
        char const* contact = stack != nullptr ? stack->getContact() : nullptr;
        completeForDialog(contact != nullptr && contact[0] != '\0' ? contact : nullptr);
    }
    addAllowHeader();
    addSupportedHeader(false, false);

    if (code == 401) {
        // The realm setting of the stack, else its proxy address.
        char const* realm = stack != nullptr ? stack->getRealm() : nullptr;
        if ((realm == nullptr || realm[0] == '\0') && stack != nullptr)
            realm = stack->getProxyUrl();
        addChallenge(message, realm);
        addHeader("Server", c_challengeServer);
    } else {
        addUAHeader();
    }

    SessionTimerInfo* timer = dialog != nullptr ? dialog->getSessionTimer() : nullptr;
    if (timer != nullptr && timer->interval != 0 && (isMethod(r, "INVITE") || isMethod(r, "UPDATE"))) {
        if (code == 200 || code == 422) {
            // Dialog record: 1 this side (the UAS) refreshes, 2 the peer.
            if (timer->refresher == 1)
                addSessionExpiresUas(timer->interval);
            else if (timer->refresher == 2)
                addSessionExpiresUac(timer->interval);
            else
                addSessionExpires(timer->interval);
            if (code == 422)
                addMinSe(timer->minSe);
        }
        if (timer->requireTimer)
            addHeader("Require", "timer");
    }
}

SIPResponse::SIPResponse(SIPRequest* req, char const* realm) : SIPMessage(nullptr), request(nullptr)
{
    osip_message_t* r = req != nullptr ? req->getMessage() : nullptr;
    if (r == nullptr)
        return;
    message = newResponse(401, reasonFor(r, 401, nullptr));
    if (message == nullptr)
        return;
    copyDialogHeaders(r, message, SIPMessage::random_str());
    osip_message_set_content_length(message, "0");
    request = r;
    addAllowHeader();
    addSupportedHeader(false, false);
    addChallenge(message, realm);
    addHeader("Server", c_challengeServer);
}
