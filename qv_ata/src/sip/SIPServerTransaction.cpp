// New requests outside dialogs: the answers the stack gives itself, where an
// incoming call is born (a server dialog and SIG_REMOTE_CONNECT), an INVITE
// with Replaces finds the call it replaces, and a CANCEL stops an INVITE.
// Runs on the stack thread under the stack lock; responses are queued on the
// libosip2 transactions, which the stack's loop runs afterwards.
#include "SIPServerTransaction.h"

#include "CallEvents.h"
#include "EventManager.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPStack.h"
#include "SigEvents.h"
#include "dbgstream.h"

#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Case-sensitive, as SIP method names are; a message without a method, such as a response, matches
// nothing.
bool isMethod(osip_message_t* m, char const* method)
{
    return m->sip_method != nullptr && strcmp(m->sip_method, method) == 0;
}

void post(Event const* event)
{
    EventManager::getInstance()->postEvent(event);
}

// The value of a parameter of a Replaces value ("callid;to-tag=a;from-tag=b"),
// empty when it has none.
std::string replacesParam(std::string const& value, char const* name)
{
    // The search starts at the first ';', so text in the Call-ID part is never taken for a
    // parameter. With value "abc;to-tag=7;from-tag=9" and name "from-tag", the ';' at 3 leads to
    // "to-tag=7", which does not match; the one at 12 leads to "from-tag=", and the text from 22
    // on, "9", is returned.
    size_t at = 0;
    std::string key = std::string(name) + "=";
    while ((at = value.find(';', at)) != std::string::npos) {
        ++at;
        while (at < value.size() && (value[at] == ' ' || value[at] == '\t'))
            ++at;
        // The length test comes first, so the comparison never starts on a tail shorter than the
        // key. Names match in any letter case, while the value comes back as it was written.
        if (value.size() - at >= key.size() && strncasecmp(value.c_str() + at, key.c_str(), key.size()) == 0) {
            size_t start = at + key.size();
            size_t end = value.find(';', start);
            std::string v = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
                v.pop_back();
            return v;
        }
    }
    return std::string();
}

} // namespace

SIPServerTransaction::SIPServerTransaction(SIPStack* stack_) : SIPTransaction(stack_) {}

SIPServerTransaction::~SIPServerTransaction() = default;

bool SIPServerTransaction::init(bool isInvite, osip_message_t* request)
{
    return createOsipTransaction(isInvite ? IST : NIST, request);
}

// The message passes to the libosip2 transaction with the queued event, so deleting the wrapper
// leaves it alive. Without a machine to take it, the message is freed here instead. Either way the
// caller must not use the response afterwards.
void SIPServerTransaction::queueResponse(SIPTransaction* t, SIPResponse* response)
{
    // processCancel passes null when the cancelled INVITE has no original request to answer.
    if (response == nullptr)
        return;
    osip_message_t* message = response->getMessage();
    osip_transaction_t* tr = t->getTransaction();
    if (message != nullptr) {
        if (tr != nullptr) {
            // Also outside dialogs, as every answer: a server's OPTIONS learns the NAT type too (servers only).
            t->addNatWarning(response);
            osip_event_t* event = osip_new_outgoing_sipmessage(message);
            event->transactionid = tr->transactionid;
            // libosip2 keeps the text of a message it has already serialised. The headers may have
            // changed since, so the message is marked to be built anew when it is sent.
            osip_message_force_update(message);
            osip_transaction_add_event(tr, event);
        } else {
            response->freeMessage();
        }
    }
    delete response;
}

// INVITE and CANCEL file the transaction themselves, because it may belong to a dialog; the other
// methods get one final answer and go to the stack's list. The event is freed at the end on every
// path that has one.
void SIPServerTransaction::process(osip_event_t* event)
{
    if (event == nullptr)
        return;
    osip_message_t* m = event->sip;
    // Even with no message to answer, the transaction is put on the stack's list so that it keeps
    // an owner.
    if (m == nullptr || stack == nullptr) {
        osip_event_free(event);
        if (stack != nullptr)
            stack->addTransaction(this);
        return;
    }
    // A wrapper on the call stack is enough: it never owns the message, and each response that
    // points to it is gone before this method returns.
    SIPRequest request(m);
    if (isMethod(m, "INVITE")) {
        processInvite(request);
    } else if (isMethod(m, "CANCEL")) {
        processCancel(request);
    } else {
        SIPResponse* response = nullptr;
        if (isMethod(m, "OPTIONS")) {
            response = new SIPResponse(nullptr, &request, 200, nullptr);
        } else if (isMethod(m, "MESSAGE")) {
            response = new SIPResponse(nullptr, &request, 488, nullptr);
            response->addHeader("Warning", "399 QV \"Out-of-dialog MESSAGE not supported\"");
        } else if (isMethod(m, "REFER")) {
            response = new SIPResponse(nullptr, &request, 488, nullptr);
            response->addHeader("Warning", "399 QV \"Out-of-dialog REFER not supported\"");
        } else if (isMethod(m, "SUBSCRIBE")) {
            response = new SIPResponse(nullptr, &request, 501, nullptr);
        } else {
            // REGISTER and every method not named above end here.
            response = new SIPResponse(nullptr, &request, 405, nullptr);
        }
        queueResponse(this, response);
        stack->addTransaction(this);
    }
    // This releases the event structure alone; libosip2 leaves the SIP message to the transaction.
    osip_event_free(event);
}

// Builds the dialog first, then decides between a replaced call and a new one, and posts one event
// for signalling control. No final answer is given here; the transaction travels in the event so
// that the call can be answered later.
void SIPServerTransaction::processInvite(SIPRequest& request)
{
    osip_message_t* m = request.getMessage();
    // Our 101 only gives the dialog its local tag and Contact; it is never sent.
    SIPResponse establishing(nullptr, &request, 101, nullptr);
    // The constructor adds Record-Route and Contact only when it is given a dialog, and none
    // exists yet, so they are added here, before the dialog is made from this response.
    establishing.completeForDialog(stack->getContact());
    SIPServerDialog* dialog = new SIPServerDialog(stack, &request, &establishing);
    dialog->setState(SIPDialog::STATE_EARLY);
    setDialog(dialog);
    stack->addCallDialog(dialog);
    // The dialog's incoming list takes this transaction, which is why an INVITE is not added to
    // the stack's list.
    dialog->addInTransaction(this);
    dialog->setSDP(&request);
    dialog->setSessionTimer(&request);

    // Replaces (RFC 3891): the call with that Call-ID whose local tag is
    // the to-tag and whose remote tag is the from-tag. Knowing a Call-ID
    // alone takes over no call.
    SIPDialog* replaced = nullptr;
    osip_header_t* header = nullptr;
    if (osip_message_header_get_byname(m, "replaces", 0, &header) >= 0 && header != nullptr &&
        header->hvalue != nullptr && header->hvalue[0] != '\0') {
        // Both tags are read from this copy before the header is cut in place at the first ';',
        // which leaves only the Call-ID in the stored request.
        std::string value = header->hvalue;
        std::string toTag = replacesParam(value, "to-tag");
        std::string fromTag = replacesParam(value, "from-tag");
        char* cut = strchr(header->hvalue, ';');
        if (cut != nullptr)
            *cut = '\0';
        std::string callId = header->hvalue;
        while (!callId.empty() && (callId.back() == ' ' || callId.back() == '\t'))
            callId.pop_back();
        replaced = stack->findCallDialogByIds(callId.c_str(), toTag.c_str(), fromTag.c_str());
        if (replaced == nullptr)
            QV_LOG(INFO, "SIPServerTransaction::process: Replaces names no call of the stack: " << callId);
    }

    // A replacing call takes over the port and channel of the call it replaces, on both the
    // transaction and the dialog. Otherwise the dialog gets those of the transaction, and the
    // caller's details are collected for the connect event.
    if (replaced != nullptr) {
        setPortAndChannel(replaced->getPort(), replaced->getChannel());
        dialog->setPortAndChannel(replaced->getPort(), replaced->getChannel());
        post(new EventSigDialogReplaces(this, dialog, replaced, replaced->getPort(), replaced->getChannel()));
    } else {
        dialog->setPortAndChannel(getPort(), getChannel());
        char* name = nullptr;
        char* number = nullptr;
        parseCallerId(m, name, number);
        // The alert URI, its info value and the two user names point into the request and must not
        // be freed here, unlike the name and number from parseCallerId.
        char* alertUri = nullptr;
        char const* alertInfo = nullptr;
        osip_call_info_t* alert = nullptr;
        if (osip_message_get_alert_info(m, 0, &alert) >= 0 && alert != nullptr) {
            alertUri = osip_call_info_get_uri(alert);
            osip_generic_param_t* info = nullptr;
            if (osip_generic_param_get_byname(&alert->gen_params, const_cast<char*>("info"), &info) == OSIP_SUCCESS &&
                info != nullptr)
                alertInfo = info->gvalue;
        }
        char const* requestUser = m->req_uri != nullptr ? m->req_uri->username : nullptr;
        char const* fromUser = m->from != nullptr && m->from->url != nullptr ? m->from->url->username : nullptr;
        post(new EventSigRemoteConnect(stack->getLocalPort(), name, number, alertUri, alertInfo, requestUser,
                                       fromUser, this));
        osip_free(name);
        osip_free(number);
    }
    // The wrapper never frees its message, so the unsent 101 is released by hand.
    establishing.freeMessage();
    // The 100 the stack queued leaves now.
    osip_ist_execute(stack->getContext());
}

// A successful CANCEL gives two answers on two transactions: 200 to the CANCEL itself and 487 to
// the INVITE it stops. A CANCEL that matches nothing, or comes too late, gets 481 and changes no
// call.
void SIPServerTransaction::processCancel(SIPRequest& request)
{
    SIPTransaction* invite = stack->findCallTransactionToCancel(&request);
    if (invite == nullptr) {
        queueResponse(this, new SIPResponse(nullptr, &request, 481, nullptr));
        stack->addTransaction(this);
        return;
    }
    SIPDialog* d = invite->getDialog();
    setDialog(d);
    int inviteState = invite->getState();
    if (inviteState == STATE_COMPLETED || inviteState == STATE_CONFIRMED || inviteState == STATE_TERMINATED) {
        // Answered already: nothing left to cancel.
        queueResponse(this, new SIPResponse(d, &request, 481, nullptr));
        if (d != nullptr)
            d->addInTransaction(this);
        else
            stack->addTransaction(this);
        return;
    }
    queueResponse(this, new SIPResponse(d, &request, 200, nullptr));
    SIPResponse* terminated = nullptr;
    osip_message_t* original = invite->getOrigMessage();
    if (original != nullptr) {
        // The 487 is built from the INVITE, not the CANCEL, so that its Via and CSeq are those the
        // INVITE's client waits for.
        SIPRequest inviteRequest(original);
        terminated = new SIPResponse(d, &inviteRequest, 487, nullptr);
    }
    if (d != nullptr) {
        d->addInTransaction(this);
        d->setState(SIPDialog::STATE_CANCELLED);
    } else {
        stack->addTransaction(this);
    }
    queueResponse(invite, terminated);
    // A value of -1 means that no port or channel was assigned, so there is no call to report as
    // cancelled.
    if (invite->getPort() != -1 && invite->getChannel() != -1)
        post(new EventCallCancelled(invite->getPort(), invite->getChannel()));
}
