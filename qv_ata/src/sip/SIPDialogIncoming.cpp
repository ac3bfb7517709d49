// SIPDialog: requests received inside a dialog. The stack's dispatcher
// (SIPStackIncoming.cpp) has matched the dialog, run its own checks and
// bound the server transaction to the dialog; these handlers answer, keep
// the dialog's state and SDP, and post the events signalling control acts
// on. re-INVITE and UPDATE are answered finally by signalling control after
// their event.
//
// Call dialogs: processInCall and its handlers. Subscription dialogs (our
// message-summary subscription): processInSubscription for the NOTIFYs,
// matchNotifyForSubscribe for a first NOTIFY that brings a new remote tag.
//
// All of it runs on the stack's thread under the stack lock. A handler
// takes the request's event (frees it) and leaves the transaction in the
// dialog's incoming list, or hands it to the stack's list, where the stack
// deletes it once finished. An ACK comes without a transaction.
#include "SIPDialog.h"

#include "CallEvents.h"
#include "EventManager.h"
#include "Lock.h"
#include "SDP.h"
#include "SIPCallWaitingCID.h"
#include "SIPClientTransaction.h"
#include "SIPDTMFRelay.h"
#include "SIPInfoContent.h"
#include "SIPInfoParser.h"
#include "SIPNotifyParser.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPSimpleMessageSummary.h"
#include "SIPTransaction.h"
#include "SigEvents.h"
#include "dbgstream.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

std::atomic<void (*)(int, int, int)> g_setHoldFlag{nullptr};
std::atomic<void (*)(int, int, int)> g_clearHoldFlag{nullptr};

// Bit of the hold flag: the peer's SDP in its ACK holds the call.
const int HOLD_BY_PEER_ACK = 2;

void post(Event const* event)
{
    EventManager::getInstance()->postEvent(event);
}

bool isMethod(osip_message_t* m, char const* method)
{
    return m->sip_method != nullptr && strcmp(m->sip_method, method) == 0;
}

// A header kept unparsed by libosip2, by its long name, else its compact one.
char const* headerOf(SIPRequest& request, char const* name, char const* compact)
{
    char const* v = request.getHeader(name);
    if (v == nullptr && compact != nullptr)
        v = request.getHeader(compact);
    return v;
}

} // namespace

// Hands an answered transaction to the stack's list, which keeps it until
// libosip2 has ended it. The dialog may go first, so the transaction no
// longer refers to it.
static void giveToStack(SIPStack* stack, SIPTransaction* t)
{
    t->setDialog(nullptr);
    stack->addTransaction(t);
}

void SIPDialog::setHoldFlagHooks(void (*set)(int, int, int), void (*clear)(int, int, int))
{
    g_setHoldFlag.store(set);
    g_clearHoldFlag.store(clear);
}

// Answers t in this dialog with code (and a Warning when given). The
// transaction stays where it is.
static void answerIn(SIPDialog* dialog, SIPTransaction* t, SIPRequest& request, int code,
                     char const* warning = nullptr)
{
    SIPResponse* response = request.createResponse(dialog, code, nullptr);
    if (response == nullptr)
        return;
    if (response->getMessage() != nullptr) {
        if (warning != nullptr)
            response->addHeader("Warning", warning);
        t->sendResponse(response);
    }
    delete response;
}

// ---------------------------------------------------------------------------
// Requests in a call

void SIPDialog::processInCall(SIPTransaction* t, osip_event_t* e)
{
    if (e == nullptr)
        return;
    osip_message_t* m = e->sip;
    if (port == -1 || channel == -1 || m == nullptr || !MSG_IS_REQUEST(m)) {
        // A dialog that serves no line takes nothing.
        if (t != nullptr) {
            if (m != nullptr && MSG_IS_REQUEST(m)) {
                SIPRequest request(m);
                answerIn(this, t, request, 500);
            }
            giveToStack(stack, t);
        }
        osip_event_free(e);
        return;
    }
    if (isMethod(m, "ACK")) {
        handleAck(e);
        return;
    }
    if (t == nullptr) {
        osip_event_free(e);
        return;
    }
    if (isMethod(m, "INVITE"))
        handleReInvite(t, e);
    else if (isMethod(m, "BYE"))
        handleBye(t, e);
    else if (isMethod(m, "REFER"))
        handleRefer(t, e);
    else if (isMethod(m, "PRACK"))
        handlePRack(t, e);
    else if (isMethod(m, "NOTIFY"))
        handleNotify(t, e);
    else if (isMethod(m, "OPTIONS"))
        handleOptions(t, e);
    else if (isMethod(m, "INFO"))
        handleInfo(t, e);
    else if (isMethod(m, "UPDATE"))
        handleUpdate(t, e);
    else
        handleUnsupported(t, e);
}

void SIPDialog::handleReInvite(SIPTransaction* t, osip_event_t* e)
{
    SIPRequest request(e->sip);
    if (state.load() != STATE_CONFIRMED) {
        answerIn(this, t, request, 500);
        giveToStack(stack, t);
        osip_event_free(e);
        return;
    }
    SIPResponse* trying = request.createResponse(this, 100, nullptr);
    if (trying != nullptr && trying->getMessage() != nullptr)
        trying->completeForDialog(stack->getContact());
    // The offer waits as the pending SDP until signalling control answers.
    setSDP(&request);
    setSessionTimer(&request);
    if (trying != nullptr) {
        if (trying->getMessage() != nullptr)
            t->sendResponse(trying);
        delete trying;
    }
    addInTransaction(t);
    post(new EventSigRemoteReconnect(t, t->getTransactionId(), port, channel));
    osip_event_free(e);
}

void SIPDialog::handleUpdate(SIPTransaction* t, osip_event_t* e)
{
    SIPRequest request(e->sip);
    if (state.load() == STATE_TERMINATED) {
        answerIn(this, t, request, 500);
        giveToStack(stack, t);
        osip_event_free(e);
        return;
    }
    bool withSdp = setSDP(&request);
    setSessionTimer(&request);
    addInTransaction(t);
    if (withSdp)
        post(new EventSigRemoteReconnect(t, t->getTransactionId(), port, channel));
    else
        post(new EventSigRemoteUpdate(t, t->getTransactionId(), port, channel));
    osip_event_free(e);
}

void SIPDialog::handleBye(SIPTransaction* t, osip_event_t* e)
{
    SIPRequest request(e->sip);
    int code = 200;
    if (findLastTransaction(SIPStack::METHOD_BYE) != nullptr) {
        code = 481;
    } else if (inTransfer && finalNotifySent) {
        // The line has moved on with the transfer: nothing to tell.
    } else if (state.load() == STATE_EARLY) {
        SIPTransaction* invite = findLastTransaction(SIPStack::METHOD_INVITE, false);
        if (invite != nullptr) {
            // The caller gave up before the answer: the BYE ends the INVITE.
            answerIn(this, t, request, 200);
            addInTransaction(t);
            setState(STATE_CANCELLED);
            osip_message_t* original = invite->getOrigMessage();
            if (original != nullptr) {
                SIPRequest inviteRequest(original);
                answerIn(this, invite, inviteRequest, 487);
            }
            if (port != -1 && channel != -1)
                post(new EventCallCancelled(port, channel));
            osip_event_free(e);
            return;
        }
    } else {
        post(new EventSigRemoteDisconnect(port, channel));
    }
    SIPResponse* response = request.createResponse(this, code, nullptr);
    // Ended at once; the delete time and a PRACK timer stay as they are.
    state.store(STATE_TERMINATED);
    if (response != nullptr) {
        if (response->getMessage() != nullptr)
            t->sendResponse(response);
        delete response;
    }
    addInTransaction(t);
    osip_event_free(e);
}

void SIPDialog::handleAck(osip_event_t* e)
{
    Lock ackGuard(ackCond.getMutex());
    SIPRequest ack(e->sip);
    if (setSDP(&ack)) {
        SDP* pending = nullptr;
        SDP* current = nullptr;
        {
            Lock guard(mutex);
            pending = reinviteSdp;
            current = sdp;
            if (pending != nullptr)
                pending->use();
            if (current != nullptr)
                current->use();
        }
        if (inviteWithReplaceNoSdp && current != nullptr && pending == nullptr) {
            QV_LOG(DEBUG, "SIPDialog::handleAck, postEvent: SIG_MEDIA_CHANGE");
            post(new EventSigMediaChange(current, port, channel));
        } else if (current != nullptr && pending != nullptr) {
            SDPMedia* oldMedia = current->getSupportedMedia();
            SDPMedia* newMedia = pending->getSupportedMedia();
            bool same = oldMedia == nullptr ? newMedia == nullptr
                                            : newMedia != nullptr && oldMedia->compare(newMedia);
            if (!same) {
                SDPMedia::MODE mode = newMedia != nullptr ? newMedia->getMode() : SDPMedia::MODE_SENDRECV;
                void (*hook)(int, int, int) =
                    mode == SDPMedia::MODE_SENDONLY || mode == SDPMedia::MODE_INACTIVE ? g_setHoldFlag.load()
                                                                                       : g_clearHoldFlag.load();
                if (hook != nullptr)
                    hook(port, channel, HOLD_BY_PEER_ACK);
                post(new EventSigMediaChange(pending, port, channel));
            }
            delete oldMedia;
            delete newMedia;
            setSDP();
        }
        SDP::release(pending);
        SDP::release(current);
    }
    osip_event_free(e);
    ackReceived = 1;
    ackCond.signal();
}

void SIPDialog::handleRefer(SIPTransaction* t, osip_event_t* e)
{
    SIPRequest request(e->sip);
    // A REFER makes the gateway place a call. With a proxy configured, only
    // the account's servers may ask for one.
    SIPAccount* account = stack->getAccount();
    char const* server = account != nullptr ? account->getServerHost() : nullptr;
    bool proxied = (server != nullptr && server[0] != '\0') || stack->getProxyUrl()[0] != '\0';
    if (proxied && !stack->isFromAccountServer(t->getSourceIP(), t->getSourcePort())) {
        QV_LOG(INFO, "SIPDialog::handleRefer: REFER of dialog " << id << " refused, not from a server of the account");
        answerIn(this, t, request, 403);
        giveToStack(stack, t);
        osip_event_free(e);
        return;
    }
    char const* referTo = headerOf(request, "Refer-To", "r");
    if (referTo == nullptr || referTo[0] == '\0') {
        answerIn(this, t, request, 400, "399 QV \"Missing Refer-To header\"");
        giveToStack(stack, t);
        osip_event_free(e);
        return;
    }
    osip_free(referredBy);
    referredBy = nullptr;
    char const* by = headerOf(request, "Referred-By", "b");
    if (by != nullptr)
        referredBy = osip_strdup(by);

    osip_contact_t* contact = nullptr;
    if (osip_contact_init(&contact) != OSIP_SUCCESS || osip_contact_parse(contact, referTo) != OSIP_SUCCESS ||
        contact->url == nullptr) {
        if (contact != nullptr)
            osip_contact_free(contact);
        answerIn(this, t, request, 400, "399 QV \"Invalid Refer-To header\"");
        giveToStack(stack, t);
        osip_event_free(e);
        return;
    }

    // The 202 leaves before the NOTIFY of the implicit subscription.
    answerIn(this, t, request, 202);
    osip_nist_execute(stack->getContext());
    SIPRequest* notify =
        createNotifyRequest("refer", "active;expires=60", "message/sipfrag;version=2.0", "SIP/2.0 100 Trying");
    if (notify != nullptr) {
        if (notify->getMessage() != nullptr)
            createTransaction()->sendRequest(notify);
        delete notify;
    }

    char* replaces = nullptr;
    for (int i = 0; i < osip_list_size(&contact->url->url_headers); ++i) {
        auto* h = static_cast<osip_uri_header_t*>(osip_list_get(&contact->url->url_headers, i));
        if (h != nullptr && h->gname != nullptr && h->gvalue != nullptr && strcasecmp(h->gname, "Replaces") == 0) {
            replaces = SIPStack::decodeURI(h->gvalue);
            break;
        }
    }
    osip_uri_header_freelist(&contact->url->url_headers);
    char* target = nullptr;
    osip_contact_to_str(contact, &target);
    osip_contact_free(contact);
    post(new EventSigRefer(id, target, replaces, port, channel));
    osip_free(target);
    delete[] replaces;
    setInTransfer();
    addInTransaction(t);
    osip_event_free(e);
}

void SIPDialog::handleNotify(SIPTransaction* t, osip_event_t* e)
{
    SIPRequest request(e->sip);
    SIPResponse* response = request.createResponse(this, 200, nullptr);
    char const* event = headerOf(request, "Event", "o");
    if (event != nullptr) {
        if (strncasecmp(event, "refer", 5) == 0)
            handleEventSipfrag(e);
        else if (strncasecmp(event, "talk", 4) == 0)
            handleEventTalk(e);
        else if (strncasecmp(event, "hold", 4) == 0)
            handleEventHold(e);
    }
    giveToStack(stack, t);
    if (response != nullptr) {
        if (response->getMessage() != nullptr)
            t->sendResponse(response);
        delete response;
    }
    osip_event_free(e);
}

void SIPDialog::handleEventSipfrag(osip_event_t* e)
{
    osip_message_t* m = e->sip;
    osip_content_type_t* type = m->content_type;
    if (type == nullptr || type->type == nullptr || type->subtype == nullptr || strcasecmp(type->type, "message") != 0 ||
        strncasecmp(type->subtype, "sipfrag", 7) != 0)
        return;
    for (int i = 0; i < osip_list_size(&m->bodies); ++i) {
        auto* body = static_cast<osip_body_t*>(osip_list_get(&m->bodies, i));
        char const* text = body != nullptr ? body->body : nullptr;
        if (text == nullptr || text[0] == '\0' || !inTransfer || strncmp(text, "SIP/2.0", 7) != 0)
            continue;
        char const* blank = strchr(text, ' ');
        int status = blank != nullptr ? atoi(blank + 1) : 0;
        QV_LOG(INFO, "SIPDialog::handleEventSipfrag: Status code " << status << " in NOTIFY/sipfrag");
        if (status >= 200) {
            if (status == 200)
                post(new EventCallCompleted(port, channel));
            else
                post(new EventCallTransferFailed(port, channel));
            clearInTransfer();
            // An ended dialog goes 3 s after its transactions, not 120 s.
            if (state.load() == STATE_TERMINATED)
                resetDeleteTimer();
        }
    }
}

void SIPDialog::handleEventTalk(osip_event_t*)
{
    post(new EventSigEventTalk(port, channel));
}

void SIPDialog::handleEventHold(osip_event_t*)
{
    post(new EventSigEventHold(port, channel));
}

void SIPDialog::handleOptions(SIPTransaction* t, osip_event_t* e)
{
    SIPRequest request(e->sip);
    answerIn(this, t, request, 200);
    giveToStack(stack, t);
    osip_event_free(e);
}

void SIPDialog::handleInfo(SIPTransaction* t, osip_event_t* e)
{
    SIPRequest request(e->sip);
    // The answer does not depend on the body.
    answerIn(this, t, request, 200);
    giveToStack(stack, t);
    SIPInfoContent* content = SIPInfoParser().parse(e->sip);
    if (content != nullptr) {
        int kind = content->getContentType();
        if (kind == SIPInfoContent::CONTENT_DTMF_RELAY) {
            post(new EventSigRemoteDTMF(static_cast<SIPDTMFRelay*>(content)->getDigit(), port, channel));
        } else if (kind == SIPInfoContent::CONTENT_CALL_WAITING_CID &&
                   stack->getSpecialFeature() == SIPAccount::SF_111) {
            auto* cid = static_cast<SIPCallWaitingCID*>(content);
            post(new EventSigInfoRing(cid->getName(), cid->getNumber(), port, channel));
        }
        delete content;
    }
    osip_event_free(e);
}

void SIPDialog::handleUnsupported(SIPTransaction* t, osip_event_t* e)
{
    SIPRequest request(e->sip);
    answerIn(this, t, request, 488, "399 QV \"Request not supported\"");
    giveToStack(stack, t);
    osip_event_free(e);
}

// ---------------------------------------------------------------------------
// Subscription dialogs

void SIPDialog::processInSubscription(SIPTransaction* t, osip_event_t* e)
{
    if (e == nullptr)
        return;
    osip_message_t* m = e->sip;
    if (m == nullptr || !MSG_IS_REQUEST(m) || !isMethod(m, "NOTIFY") || t == nullptr) {
        // Not ours to answer: the transaction still needs an owner.
        if (t != nullptr)
            giveToStack(stack, t);
        osip_event_free(e);
        return;
    }
    clearTransaction();
    SIPRequest request(m);
    // Every NOTIFY of the dialog counts as a message summary; the Event
    // header is not looked at.
    char const* subscriptionState = request.getHeader("Subscription-State");
    if (subscriptionState == nullptr || subscriptionState[0] == '\0') {
        answerIn(this, t, request, 400);
        giveToStack(stack, t);
        osip_event_free(e);
        return;
    }
    SIPResponse* ok = request.createResponse(this, 200, nullptr);
    bool terminated = false;
    if (strncasecmp(subscriptionState, "active", 6) == 0) {
        SIPSimpleMessageSummary* summary = SIPNotifyParser().parse(m);
        if (summary != nullptr && summary->getContentType() == SIPNotifyContent::CONTENT_MESSAGE_SUMMARY)
            post(new EventSigMwi(stack->getLocalPort(), summary->getNewMessages(), summary->getOldMessages()));
        delete summary;
        addInTransaction(t);
    } else if (strncasecmp(subscriptionState, "terminated", 10) == 0) {
        giveToStack(stack, t);
        terminated = true;
    } else {
        addInTransaction(t);
    }
    if (ok != nullptr) {
        if (ok->getMessage() != nullptr)
            t->sendResponse(ok);
        delete ok;
    }
    if (terminated)
        state.store(STATE_TERMINATED);
    osip_event_free(e);
}

bool SIPDialog::matchNotifyForSubscribe(SIPRequest* notify)
{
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

void SIPDialog::processInNotify(SIPTransaction* t, osip_event_t* e)
{
    if (e == nullptr)
        return;
    osip_message_t* m = e->sip;
    if (m == nullptr || !MSG_IS_REQUEST(m) || !isMethod(m, "SUBSCRIBE")) {
        if (t != nullptr)
            giveToStack(stack, t);
        osip_event_free(e);
        return;
    }
    osip_header_t* expires = nullptr;
    if (osip_message_get_expires(m, 0, &expires) < 0 || expires == nullptr || expires->hvalue == nullptr ||
        expires->hvalue[0] == '\0' || atoi(expires->hvalue) == 0) {
        Lock guard(mutex);
        if (dialog != nullptr) {
            osip_dialog_free(dialog);
            dialog = nullptr;
        }
        state.store(STATE_TERMINATED);
    }
    if (t != nullptr)
        addInTransaction(t);
    osip_event_free(e);
}
