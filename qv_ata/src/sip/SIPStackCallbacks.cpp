// SIPStack: the libosip2 callbacks. They run on the stack thread while the
// loop holds the stack lock, and find their stack through the transaction's
// wrapper (the libosip2 transaction's instance pointer).
//
// Responses: every response goes through the same frame (response noted,
// one log line, the work of its class, Retry-After, status code, the
// class's action, waking the waiters). The class work turns responses into
// dialog state, events for signalling control, PRACK and ACK requests.
// A challenge nobody waits for is parked for the loop's retry.
//
// Ends: time-outs mark the destination unreachable and ask for fail-over,
// transport errors over UDP ask for fail-over, kills end dialogs that never
// got going and wake the waiters. cancelCall abandons an outgoing call.
//
// The NICT events also drive the per-transaction Timer E corrections that
// make retransmissions follow the stack's T1 and T2.
#include "SIPStack.h"

#include "CallEvents.h"
#include "ConfigManager.h"
#include "DNS.h"
#include "EventManager.h"
#include "Lock.h"
#include "SDP.h"
#include "SIPAccount.h"
#include "SIPClientTransaction.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPTransaction.h"
#include "SIPTransactionAction.h"
#include "SigEvents.h"
#include "SystemEvents.h"
#include "dbgstream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <strings.h>

namespace {

// The result is null both for a null transaction and for one with no wrapper attached, so callers
// need a single test for either case.
SIPTransaction* wrapperOf(osip_transaction_t* tr)
{
    return tr != nullptr ? static_cast<SIPTransaction*>(osip_transaction_get_your_instance(tr)) : nullptr;
}

// A response has no method of its own, so its CSeq tells which request it answers. A missing CSeq
// gives the empty string instead of null, which lets isMethod() compare without a test and simply
// match nothing.
char const* cseqMethod(osip_message_t* msg)
{
    return msg != nullptr && msg->cseq != nullptr && msg->cseq->method != nullptr ? msg->cseq->method : "";
}

bool isMethod(osip_message_t* msg, char const* method)
{
    return strcasecmp(cseqMethod(msg), method) == 0;
}

// Unlike cseqMethod(), this reads the request stored in the transaction, so it also works where no
// message is at hand, as on a time-out or a kill.
char const* requestMethod(osip_transaction_t* tr)
{
    osip_message_t* orig = tr != nullptr ? tr->orig_request : nullptr;
    return orig != nullptr && orig->sip_method != nullptr ? orig->sip_method : "";
}

// The returned text belongs to the message and must not be freed or used after it. A tag without a
// value also yields null.
char const* toTag(osip_message_t* msg)
{
    osip_generic_param_t* tag = nullptr;
    if (msg == nullptr || msg->to == nullptr || osip_to_get_tag(msg->to, &tag) != OSIP_SUCCESS || tag == nullptr)
        return nullptr;
    return tag->gvalue;
}

// The value of an unparsed header (name compared without case), or null.
char const* headerValue(osip_message_t* msg, char const* name)
{
    SIPMessage wrapper(msg);
    return wrapper.getHeader(name);
}

// The waiter gave the call up: woken as cancelled, or as killed while the
// libosip2 transaction still runs (a hang-up before any response).
bool isAbandoned(SIPTransaction* t)
{
    int reason = t->getErrorCode();
    return reason == SIPTransaction::ERROR_CANCELLED || reason == SIPTransaction::ERROR_KILLED;
}

// The subscription dialog of a response: same remote tag and same Call-ID
// (a remote tag alone may repeat across subscriptions).
SIPDialog* findSubscription(std::list<SIPDialog*> const& dialogs, osip_message_t* msg, char const* tag)
{
    char* callId = nullptr;
    // A response without a readable Call-ID matches no subscription, even if its tag is known.
    if (msg->call_id == nullptr || osip_call_id_to_str(msg->call_id, &callId) != OSIP_SUCCESS || callId == nullptr)
        return nullptr;
    SIPDialog* found = nullptr;
    for (SIPDialog* d : dialogs) {
        char const* remote = d->getRemoteTag();
        char const* id = d->getCallId();
        if (remote != nullptr && id != nullptr && strcmp(remote, tag) == 0 && strcmp(id, callId) == 0) {
            found = d;
            break;
        }
    }
    // osip_call_id_to_str allocated this text. The loop leaves by break, not by return, so that
    // both a hit and a miss come through here.
    osip_free(callId);
    return found;
}

// STATE_NEW and STATE_CONFIRMED give false. The failure handlers depend on this: a rejected
// re-INVITE must not end a call that is already confirmed.
bool isEarlyOrCancelled(SIPDialog* d)
{
    SIPDialog::STATE s = d->getState();
    return s == SIPDialog::STATE_EARLY || s == SIPDialog::STATE_CANCELLED;
}

// The record of the account that signalling control maps to the stack's
// local port, or null.
SIPAccount* accountOf(SIPStack* stack)
{
    if (stack == nullptr)
        return nullptr;
    // The mapping can yield a number outside 0 to PORTS - 1, and the range is checked before that
    // number is used to look up an account.
    int account = SIPStack::accountOfLocalPort(stack->getLocalPort());
    if (account < 0 || account >= ConfigManager::PORTS)
        return nullptr;
    return ConfigManager::getInstance()->getSIPAccountByPort(account);
}

// Takes a null account, so the result of accountOf() can be passed in directly. A true result also
// proves that the account is not null, and through accountOf() that the stack is not null; the
// time-out and transport error callbacks rely on this when they go on to use them.
bool hasFailoverServer(SIPAccount* account)
{
    char const* host = account != nullptr ? account->getFailoverServerHost() : nullptr;
    return host != nullptr && host[0] != '\0';
}

void post(Event const* event)
{
    EventManager::getInstance()->postEvent(event);
}

// True when an Allow header of the response lists INFO.
bool allowsInfo(osip_message_t* msg)
{
    osip_allow_t* allow = nullptr;
    // libosip2 parses Allow into a list of its own, walked here until the getter reports no
    // further entry. The match is a substring search without case, so "INVITE, ACK, INFO" in a
    // single header value is found.
    for (int i = 0; osip_message_get_allow(msg, i, &allow) >= 0 && allow != nullptr; ++i) {
        if (allow->value != nullptr && strcasestr(allow->value, "INFO") != nullptr)
            return true;
    }
    // The second pass covers Allow headers that were left among the generic, unparsed ones, where
    // the first pass cannot see them.
    for (int i = 0; i < osip_list_size(&msg->headers); ++i) {
        auto* h = static_cast<osip_header_t*>(osip_list_get(&msg->headers, i));
        if (h != nullptr && h->hname != nullptr && strcasecmp(h->hname, "allow") == 0 && h->hvalue != nullptr &&
            strcasestr(h->hvalue, "INFO") != nullptr)
            return true;
    }
    return false;
}

// Sends a request built in the dialog on a new client transaction of it;
// the wrapper is deleted.
void sendInDialog(SIPDialog* dialog, SIPRequest* request)
{
    if (request == nullptr)
        return;
    // A wrapper whose message could not be built is not sent but is still deleted below, so
    // callers hand over the result of a create call without checking it and must not touch it
    // afterwards.
    if (request->getMessage() != nullptr) {
        SIPClientTransaction* t = dialog->createTransaction();
        t->sendRequest(request);
    }
    delete request;
}

// The first half of the frame of every response: noted, and one log line.
// kind: 1 to 6 for the class.
void beginResponse(SIPTransaction* wrapper, osip_transaction_t* tr, osip_message_t* msg, int kind)
{
    // This comes before the test of the original request, so the response is noted even when there
    // is nothing to log.
    wrapper->responseReceived();
    if (tr->orig_request == nullptr)
        return;
    SIPStack* stack = wrapper->getSIPStack();
    SIPDialog* dialog = wrapper->getDialog();
    int number = stack != nullptr ? stack->getStackNumber() : -1;
    int code = msg->status_code;
    char const* method = requestMethod(tr);
    if (kind == 1) {
        QV_LOG(INFO, "SIPStack(" << number << ")::cb_rcv1xx: Received " << code << " response for transaction "
                                 << tr->transactionid << " (" << method << ")");
    } else if (kind == 2) {
        QV_LOG(INFO, "SIPStack(" << number << ")::cb_rcv2xx: Received " << code << " response for transaction "
                                 << tr->transactionid << " (" << method << "), in transfer "
                                 << (dialog != nullptr && dialog->getInTransfer() ? 1 : 0));
    } else if (kind == 4) {
        // The logged state is -1 when the response has no dialog or no stack.
        int state = dialog != nullptr && stack != nullptr ? static_cast<int>(dialog->getState()) : -1;
        QV_LOG(INFO, "Received " << code << " response for transaction " << tr->transactionid << " (" << method
                                 << "), dialog state " << state);
    } else {
        QV_LOG(INFO, "Received " << code << " response for transaction " << tr->transactionid << " (" << method
                                 << ")");
    }
}

// The second half: Retry-After, status code, the class's action, the
// parked challenge, waking the waiters.
void finishResponse(SIPTransaction* wrapper, osip_message_t* msg,
                    SIPTransactionAction* (SIPTransaction::*action)() const)
{
    int code = msg->status_code;
    // The value is set for each failure, and is 0 when the header is absent, so a wait time from
    // an earlier response does not linger. atoi stops at the first character that is not a digit:
    // "120 (busy)" gives 120.
    if (code >= 400) {
        osip_header_t* header = nullptr;
        int seconds = 0;
        if (osip_message_header_get_byname(msg, "retry-after", 0, &header) >= 0 && header != nullptr &&
            header->hvalue != nullptr)
            seconds = atoi(header->hvalue);
        wrapper->setRetryAfter(seconds);
    }
    // The code is stored before the action runs and before the waiter is woken, since both may
    // look at it.
    wrapper->setStatusCode(code);
    // The action is a pointer to a member getter of the transaction. The 5xx and 6xx callbacks
    // pass null because they have no action of their own, and a getter may also return null when
    // none was set.
    if (action != nullptr) {
        SIPTransactionAction* a = (wrapper->*action)();
        if (a != nullptr)
            a->action();
    }
    // A challenge nobody waits for is answered by the stack itself, once
    // per kind, after this pass of the state machines.
    if ((code == 401 || code == 407) && wrapper->getRefCount() == 0 && !wrapper->isCancelled()) {
        // The two kinds are tracked apart, so a request can be answered once toward a registrar or
        // user agent (401) and once toward a proxy (407). A second challenge of the same kind is
        // not queued.
        bool tried = code == 401 ? wrapper->isAuthTriedFor401() : wrapper->isAuthTriedFor407();
        SIPStack* stack = wrapper->getSIPStack();
        if (!tried && stack != nullptr)
            stack->queueAuthRetry(wrapper, code);
    }
    // An abandoned call stays abandoned: later answers wake with the same
    // reason, so the handling of a 2xx still sees it.
    int reason = wrapper->getErrorCode();
    // Waking comes last in the frame: by now the dialog work, the status code and the action are
    // done, and the woken thread finds them complete.
    wrapper->notifyForResponse(reason == SIPTransaction::ERROR_CANCELLED || reason == SIPTransaction::ERROR_KILLED
                                   ? static_cast<SIPTransaction::ERROR_CODE>(reason)
                                   : SIPTransaction::ERROR_RESPONSE);
}

// A final answer to our BYE or CANCEL ends its dialog. A 2xx leaves a
// replaced dialog alone; failures in a transfer wait for the final NOTIFY.
void endByByeOrCancel(SIPDialog* dialog, bool success)
{
    // A failure ends even a replaced dialog, because the replaced flag is looked at for a success
    // alone.
    if (!success || !dialog->getDialogReplacedFlag())
        dialog->setState(SIPDialog::STATE_TERMINATED);
    // On a failure before the final NOTIFY has gone out, the dialog keeps its transfer mark
    // although its state is already terminated. Clearing the mark and restarting the delete timer
    // belong together.
    if (dialog->getInTransfer() && (success || dialog->getFinalNotifySent())) {
        dialog->clearInTransfer();
        dialog->resetDeleteTimer();
    }
}

// 3xx (but 301/302), 5xx and 6xx: the dialog effects.
void failureDialogWork(SIPTransaction* wrapper, osip_message_t* msg)
{
    // These two requests have no dialog effect here, so the test comes before the dialog is even
    // fetched.
    if (isMethod(msg, "PUBLISH") || isMethod(msg, "REGISTER"))
        return;
    SIPDialog* dialog = wrapper->getDialog();
    if (dialog == nullptr)
        return;
    if (isMethod(msg, "INVITE") || isMethod(msg, "SUBSCRIBE")) {
        // A 500 to the first INVITE ends an early dialog, while the same 500 to a re-INVITE finds
        // the dialog confirmed and leaves the call up.
        if (isEarlyOrCancelled(dialog))
            dialog->setState(SIPDialog::STATE_TERMINATED);
    } else if (isMethod(msg, "BYE") || isMethod(msg, "CANCEL")) {
        endByByeOrCancel(dialog, false);
    }
}

// A 488 or 606 to our T.38 re-INVITE: the fax goes on as pass-through.
void faxFallBack(SIPDialog* dialog, char const* where)
{
    // This state test limits the fallback to a rejected switch to T.38. A 488 to some other
    // INVITE, or a second one after the state has moved on, does nothing.
    if (dialog == nullptr || dialog->getFaxState() != SIPDialog::FAX_T38_REINVITE_SENT)
        return;
    dialog->setFaxState(SIPDialog::FAX_PASS_THROUGH);
    post(new EventFaxTxDetected(dialog->getPort(), dialog->getChannel()));
    QV_LOG(INFO, "SIPStack::" << where << ", T.38 falls back to pass through on port:" << dialog->getPort()
                              << " channel: " << dialog->getChannel());
}

// A client dialog made from a response to the transaction: the dialog takes
// the transaction over from the stack's list and serves its port and line.
// The caller files the dialog with the stack.
SIPDialog* dialogFromResponse(SIPStack* stack, SIPTransaction* transaction, SIPResponse* response)
{
    // The transaction is added to the dialog before it leaves the stack's list, so it is on at
    // least one of the two throughout. Port and channel come from the transaction, because the
    // response does not say which line it belongs to.
    SIPDialog* dialog = new SIPClientDialog(stack, response);
    dialog->addOutTransaction(transaction);
    stack->removeTransaction(transaction);
    dialog->setPortAndChannel(transaction->getPort(), transaction->getChannel());
    return dialog;
}

} // namespace

// Null when the transaction or its wrapper is missing, so a non-null result also proves that tr is
// not null.
SIPStack* SIPStack::stackOf(osip_transaction_t* tr)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    return wrapper != nullptr ? wrapper->getSIPStack() : nullptr;
}

// Works in a fixed order: timer correction, the late CANCEL of an abandoned call, creation or
// update of the dialog, ringing or early media, the early state, PRACK, and then the common end of
// the frame. Later steps use the dialog that the earlier ones found or made.
void SIPStack::cb_rcv1xx(int type, osip_transaction_t* tr, osip_message_t* msg)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    if (wrapper == nullptr || msg == nullptr)
        return;
    // This callback also serves INVITE transactions, whose provisional responses have no part in
    // the Timer E correction.
    if (type == OSIP_NICT_STATUS_1XX_RECEIVED)
        wrapper->getTimers().provisionalReceived(tr);
    beginResponse(wrapper, tr, msg, 1);
    SIPStack* stack = wrapper->getSIPStack();
    // OPTIONS sets up no dialog, so its provisional responses need no more than the frame.
    if (stack == nullptr || isMethod(msg, "OPTIONS")) {
        finishResponse(wrapper, msg, &SIPTransaction::getActionOn1xx);
        return;
    }

    bool invite = isMethod(msg, "INVITE");
    int code = msg->status_code;
    SIPResponse response(msg);

    // The caller hung up before any answer: the CANCEL could not go out
    // then (RFC 3261 9.1); it goes now, and the call counts as cancelled.
    if (invite && wrapper->getErrorCode() == SIPTransaction::ERROR_KILLED) {
        // The CANCEL gets a transaction from the stack and not from a dialog, because the INVITE
        // may not have one yet. It takes over the port and channel so that it stays tied to the
        // same line.
        SIPRequest* cancel = wrapper->createCancel();
        if (cancel != nullptr) {
            SIPClientTransaction* ct = stack->createTransaction();
            ct->setPortAndChannel(wrapper->getPort(), wrapper->getChannel());
            QV_LOG(INFO, "SIPStack(" << stack->stackNumber << ")::cb_rcv1xx: Send CANCEL for abandoned transaction "
                                     << tr->transactionid);
            ct->sendRequest(cancel);
            delete cancel;
        }
        // Changing the reason from killed to cancelled keeps the next provisional response from
        // sending another CANCEL. finishResponse() reads the reason back and preserves it.
        wrapper->notifyForResponse(SIPTransaction::ERROR_CANCELLED);
    }

    SIPDialog* dialog = wrapper->getDialog();
    // A 100 comes from the next hop and sets up no dialog, and a cancelled transaction must not
    // start one.
    if ((invite || isMethod(msg, "SUBSCRIBE")) && code != 100 && !wrapper->isCancelled()) {
        char const* tag = toTag(msg);
        // Subscriptions are searched for first, since their dialog may already be known without
        // being attached to this transaction. An INVITE without a dialog goes directly to creating
        // one.
        if (!invite && dialog == nullptr && tag != nullptr) {
            dialog = findSubscription(stack->subscriptionDialogs, msg, tag);
        }
        if (dialog != nullptr) {
            dialog->updateRouteSet(&response);
            dialog->updateTag(&response);
        } else if (tag != nullptr) {
            // Without a To tag the far end cannot be identified, so an untagged response creates
            // no dialog and the port and channel below come from the transaction.
            dialog = dialogFromResponse(stack, wrapper, &response);
            if (invite)
                stack->addCallDialog(dialog);
            else
                stack->addSubscriptionsDialog(dialog);
            wrapper->setDialog(dialog);
        }
        // Other provisional codes, such as 181 or 182, may create the dialog above but do not make
        // the line ring.
        if (invite && (code == 180 || code == 183)) {
            int port = dialog != nullptr ? dialog->getPort() : wrapper->getPort();
            int channel = dialog != nullptr ? dialog->getChannel() : wrapper->getChannel();
            // Once a cancel is under way, a late 180 or 183 must not start ringing or open media
            // on a line that has hung up.
            if (dialog == nullptr ||
                (!dialog->getCancelInProgress() && dialog->getState() != SIPDialog::STATE_CANCELLED)) {
                SDP* sdp = SDP::create(&response);
                if (sdp != nullptr && dialog != nullptr)
                    dialog->setSDP(&response);
                // What decides is the presence of SDP, not the code: a 183 without SDP rings like
                // a plain 180, and a 180 with SDP starts early media. With SF_109 the ring is
                // chosen even if SDP came along.
                if (sdp == nullptr || stack->specialFeature == SIPAccount::SF_109) {
                    SDP::release(sdp);
                    post(new EventSigRemoteRing(port, channel));
                } else {
                    // The last argument tells signalling control whether the far end lists INFO in
                    // its Allow header. Our reference to the SDP is released on this branch as
                    // well as on the other.
                    post(new EventSigEarlyMedia(port, channel, sdp, allowsInfo(msg)));
                    SDP::release(sdp);
                }
            }
        }
    }

    // A provisional response to a re-INVITE finds the dialog confirmed and must not push it back
    // to early, so the change is made from new or early alone.
    if (!wrapper->isCancelled() && dialog != nullptr && !dialog->getCancelInProgress() &&
        (dialog->getState() == SIPDialog::STATE_NEW || dialog->getState() == SIPDialog::STATE_EARLY))
        dialog->setState(SIPDialog::STATE_EARLY);

    char const* rseq = headerValue(msg, "rseq");
    // RSeq marks a provisional response that the sender wants acknowledged. The RAck sent back
    // joins RSeq, CSeq number and method: RSeq 1 for an INVITE with CSeq 20 gives "1 20 INVITE".
    // The CSeq parts are tested because the text is built from them.
    if (stack->enable100rel && invite && code != 100 && rseq != nullptr && dialog != nullptr &&
        msg->cseq != nullptr && msg->cseq->number != nullptr && msg->cseq->method != nullptr) {
        SIPRequest* prack = dialog->createPRackRequest();
        if (prack != nullptr && prack->getMessage() != nullptr) {
            char rack[128];
            snprintf(rack, sizeof(rack), "%s %s %s", rseq, msg->cseq->number, msg->cseq->method);
            prack->addHeader("RAck", rack);
        }
        // Called even if the PRACK has no message, because sendInDialog() also does the clean-up.
        sendInDialog(dialog, prack);
    }

    finishResponse(wrapper, msg, &SIPTransaction::getActionOn1xx);
}

void SIPStack::cb_rcv2xx(int, osip_transaction_t* tr, osip_message_t* msg)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    if (wrapper == nullptr || msg == nullptr)
        return;
    beginResponse(wrapper, tr, msg, 2);
    SIPStack* stack = wrapper->getSIPStack();
    if (stack != nullptr) {
        // Read before the class work, which may attach a new dialog for INVITE and SUBSCRIBE. That
        // does no harm: this copy is used for UPDATE, BYE and CANCEL, and the two handlers fetch
        // their own.
        SIPDialog* dialog = wrapper->getDialog();
        if (isMethod(msg, "REGISTER")) {
            stack->handle2xxForRegister(wrapper, msg);
        } else if (isMethod(msg, "INVITE")) {
            stack->handle2xxForInvite(wrapper, msg);
        } else if (isMethod(msg, "UPDATE")) {
            if (dialog != nullptr) {
                SIPResponse response(msg);
                // An UPDATE that succeeds may have renegotiated the session timer, so it is set
                // again from the response.
                dialog->setSessionTimer(&response);
            }
        } else if (isMethod(msg, "SUBSCRIBE")) {
            stack->handle2xxForSubscribe(wrapper, msg);
        } else if (isMethod(msg, "BYE") || isMethod(msg, "CANCEL")) {
            if (dialog != nullptr)
                endByByeOrCancel(dialog, true);
            else
                QV_LOG(INFO, "SIPStack(" << stack->stackNumber << ")::cb_rcv2xx NULL dialog ! ");
        }
        // PUBLISH and NOTIFY: nothing beyond the frame.
    }
    // The class work must be finished before this call, because it wakes the waiter, who may use
    // the dialog at once.
    finishResponse(wrapper, msg, &SIPTransaction::getActionOn2xx);
}

void SIPStack::cb_rcv3xx(int, osip_transaction_t* tr, osip_message_t* msg)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    if (wrapper == nullptr || msg == nullptr)
        return;
    beginResponse(wrapper, tr, msg, 3);
    // 301 and 302 are retried by the waiter toward the new target.
    if (msg->status_code != 301 && msg->status_code != 302)
        failureDialogWork(wrapper, msg);
    finishResponse(wrapper, msg, &SIPTransaction::getActionOn3xx);
}

void SIPStack::cb_rcv4xx(int, osip_transaction_t* tr, osip_message_t* msg)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    if (wrapper == nullptr || msg == nullptr)
        return;
    beginResponse(wrapper, tr, msg, 4);
    SIPStack* stack = wrapper->getSIPStack();
    SIPDialog* dialog = wrapper->getDialog();
    int code = msg->status_code;
    if (isMethod(msg, "PUBLISH") || isMethod(msg, "REGISTER")) {
        char const* minExpires = headerValue(msg, "min-expires");
        // A 423 means the requested registration time was too short, and Min-Expires carries the
        // least the server takes. Without that header there is no value to pass on and no event is
        // posted. The local port tells signalling control which account is meant.
        if (code == 423 && isMethod(msg, "REGISTER") && minExpires != nullptr && stack != nullptr)
            post(new EventSigMinExpires(stack->getLocalPort(), atoi(minExpires)));
    } else if (isMethod(msg, "INVITE") || isMethod(msg, "SUBSCRIBE")) {
        if (dialog != nullptr) {
            // Challenges come through here too, so an INVITE answered with 401 or 407 ends its
            // dialog if an earlier provisional response had made it early.
            if (isEarlyOrCancelled(dialog))
                dialog->setState(SIPDialog::STATE_TERMINATED);
            // A T.38 re-INVITE runs in a confirmed dialog, which the test above leaves alone, so
            // the call is still up when the fax falls back.
            if (code == 488)
                faxFallBack(dialog, "cb_rcv4xx");
        }
    } else if (isMethod(msg, "BYE") || isMethod(msg, "CANCEL")) {
        if (dialog != nullptr) {
            if (code == 487 && dialog->getDialogReplacedFlag())
                dialog->sendAck();
            endByByeOrCancel(dialog, false);
        } else {
            QV_LOG(INFO, "SIPStack(" << (stack != nullptr ? stack->stackNumber : -1) << ")::cb_rcv4xx: NULL dialog!");
        }
    }
    finishResponse(wrapper, msg, &SIPTransaction::getActionOn4xx);
}

void SIPStack::cb_rcv5xx(int, osip_transaction_t* tr, osip_message_t* msg)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    if (wrapper == nullptr || msg == nullptr)
        return;
    beginResponse(wrapper, tr, msg, 5);
    failureDialogWork(wrapper, msg);
    finishResponse(wrapper, msg, nullptr);
}

void SIPStack::cb_rcv6xx(int, osip_transaction_t* tr, osip_message_t* msg)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    if (wrapper == nullptr || msg == nullptr)
        return;
    beginResponse(wrapper, tr, msg, 6);
    failureDialogWork(wrapper, msg);
    // The dialog work before this does not end a confirmed call, so after a 606 the fax can
    // continue in it. The callback passes whatever dialog there is, as faxFallBack() accepts null.
    if (msg->status_code == 606 && isMethod(msg, "INVITE"))
        faxFallBack(wrapper->getDialog(), "cb_rcv6xx");
    finishResponse(wrapper, msg, nullptr);
}

void SIPStack::cb_rcvreq(int, osip_transaction_t* tr, osip_message_t* msg)
{
    // The request itself is dispatched by the receive path.
    SIPStack* stack = stackOf(tr);
    QV_LOG(INFO, "Received SIP request " << (msg != nullptr && msg->sip_method != nullptr ? msg->sip_method : "")
                                         << " (" << (stack != nullptr ? stack->stackNumber : -1) << ")");
}

void SIPStack::cb_rcvreqrexmit(int type, osip_transaction_t* tr, osip_message_t*)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    // The callback also serves other kinds of resend, so the type is checked before the Timer E
    // correction is applied.
    if (wrapper != nullptr && type == OSIP_NICT_REQUEST_SENT_AGAIN)
        wrapper->getTimers().requestSentAgain(tr);
    if (tr != nullptr && tr->orig_request != nullptr)
        QV_LOG(INFO, "Resend for transaction " << tr->transactionid << " (" << requestMethod(tr) << ")");
}

void SIPStack::cb_reqsent(int, osip_transaction_t* tr, osip_message_t*)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    if (wrapper != nullptr)
        wrapper->getTimers().requestSent(tr);
}

void SIPStack::handle2xxForRegister(SIPTransaction*, osip_message_t* response)
{
    // A registrar lists the current bindings as Contacts. A 2xx without one, as after removing the
    // last binding, says that nothing is registered, so no registered event may follow.
    if (response == nullptr || osip_list_size(&response->contacts) <= 0)
        return;
    int expires = 0;
    char const* header = headerValue(response, "expires");
    if (header != nullptr) {
        expires = atoi(header);
    } else {
        osip_contact_t* own = getContact(response);
        osip_generic_param_t* param = nullptr;
        if (own != nullptr &&
            osip_contact_param_get_byname(own, const_cast<char*>("expires"), &param) == OSIP_SUCCESS &&
            param != nullptr && param->gvalue != nullptr)
            expires = atoi(param->gvalue);
    }
    // The lifetime stays 0 when neither the Expires header nor the contact's parameter gave one;
    // the event is posted in that case too.
    post(new EventSigRegistered(getLocalPort(), expires));
}

void SIPStack::handle2xxForSubscribe(SIPTransaction* transaction, osip_message_t* msg)
{
    if (transaction == nullptr || msg == nullptr)
        return;
    SIPResponse response(msg);
    SIPDialog* dialog = transaction->getDialog();
    char const* tag = toTag(msg);
    if (dialog == nullptr && tag != nullptr) {
        dialog = findSubscription(subscriptionDialogs, msg, tag);
    }
    if (dialog != nullptr) {
        dialog->updateRouteSet(&response);
        dialog->updateTag(&response);
    } else {
        // The lock spans creation, listing and attachment, so a thread that takes stackMutex does
        // not see the dialog half filed. Unlike a provisional response, a 2xx creates the dialog
        // even without a To tag.
        Lock guard(stackMutex);
        dialog = dialogFromResponse(this, transaction, &response);
        addSubscriptionsDialog(dialog);
        transaction->setDialog(dialog);
    }
    // A late 2xx must not bring back a subscription that has already ended.
    if (dialog->getState() == SIPDialog::STATE_TERMINATED)
        return;
    dialog->setState(SIPDialog::STATE_CONFIRMED);
    char const* header = headerValue(msg, "expires");
    if (header == nullptr)
        return;
    int expires = atoi(header);
    // With "Expires: 600" the event carries 600. With "Expires: 0", the answer to an unsubscribe,
    // the dialog just confirmed ends again. A negative value does neither, and without the header
    // the dialog stays confirmed with no event.
    if (expires > 0)
        post(new EventSigSubscribed(dialog, getLocalPort(), expires));
    else if (expires == 0)
        dialog->setState(SIPDialog::STATE_TERMINATED);
}

// Finishes the INVITE handshake for a response that has a transaction. It settles which dialog the
// answer belongs to, notes the old state, confirms the dialog, compares the media after a
// re-INVITE, builds the ACK, and for a call given up meanwhile sends a BYE right after it. The old
// state must be read before it is overwritten, because both the sending of the ACK and the BYE
// depend on it.
void SIPStack::handle2xxForInvite(SIPTransaction* transaction, osip_message_t* msg)
{
    if (transaction == nullptr || msg == nullptr)
        return;
    SIPResponse response(msg);
    bool abandoned = isAbandoned(transaction);
    SIPDialog* dialog = transaction->getDialog();
    if (dialog != nullptr) {
        // The To tag tells one answering fork from another: if the dialog was built from the 180
        // of one phone and a second phone picks up, the tags differ.
        if (dialog->matchToTag(&response)) {
            dialog->updateRouteSet(&response);
            dialog->updateTag(&response);
        } else {
            // Another fork answered: the dialog follows the one that accepted.
            osip_dialog_t* record = nullptr;
            // The new record is made first and the old one freed only after that has worked, so a
            // failure leaves the dialog with its previous record and not with a dangling pointer.
            if (osip_dialog_init_as_uac(&record, msg) == OSIP_SUCCESS && record != nullptr) {
                if (dialog->getDialog() != nullptr)
                    osip_dialog_free(dialog->getDialog());
                dialog->setDialog(record);
            }
        }
    } else {
        Lock guard(stackMutex);
        dialog = dialogFromResponse(this, transaction, &response);
        // This state is what the code below reads back as the previous one, so the call counts as
        // cancelled and not as a first answer.
        if (abandoned)
            dialog->setState(SIPDialog::STATE_CANCELLED);
        transaction->setDialog(dialog);
        addCallDialog(dialog);
    }

    SIPDialog::STATE before = dialog->getState();
    // A re-INVITE finds the dialog confirmed, which makes this false, and its ACK is then sent
    // from here.
    bool firstAnswer = before == SIPDialog::STATE_NEW || before == SIPDialog::STATE_EARLY;
    // An abandoned call is answered with ACK and BYE, whether the cancel had
    // reached the dialog or only its INVITE transaction.
    bool cancelled = before == SIPDialog::STATE_CANCELLED || dialog->getCancelInProgress() || abandoned;
    int port = dialog->getPort();
    int channel = dialog->getChannel();

    dialog->setState(SIPDialog::STATE_CONFIRMED);
    dialog->saveRemoteContact(&response);
    dialog->setSDP(&response);

    // A pending re-INVITE description exists when we have offered new media. Without one, as on a
    // first answer, the whole comparison is skipped.
    if (dialog->getSDP() != nullptr && dialog->getReinviteSDP() != nullptr) {
        SDP* current = dialog->getSDPAndLock();
        SDP* pending = dialog->getReinviteSDP();
        if (current != nullptr && pending != nullptr) {
            pending->use();
            // Both media objects belong to this block, which deletes them at its end, so they must
            // not be kept beyond it.
            SDPMedia* oldMedia = current->getSupportedMedia();
            SDPMedia* newMedia = pending->getSupportedMedia();
            bool same;
            // Two present media are compared, one present and one missing count as different, and
            // two missing ones count as the same.
            if (oldMedia != nullptr) {
                same = newMedia != nullptr && oldMedia->compare(newMedia);
                if (newMedia != nullptr)
                    oldMedia->setSrtpStatus(newMedia);
            } else if (newMedia != nullptr) {
                same = false;
                newMedia->setSrtpStatus();
            } else {
                same = true;
            }
            bool srtpError = false;
            SDPPayload* codec = newMedia != nullptr ? newMedia->getEncType() : nullptr;
            // Fax over T.38 (image media) does not run over SRTP and is exempt from the check. A
            // media without a known codec is treated as audio and is checked.
            if (newMedia != nullptr && (codec == nullptr || codec->getMediaType() != SDPPayload::MEDIA_IMAGE)) {
                SDPMedia::SRTP_STATUS status = newMedia->getSrtpStatus();
                pending->setSrtpStatus(status);
                SIPAccount* account = port >= 0 && port < ConfigManager::PORTS
                                          ? ConfigManager::getInstance()->getSIPAccountByPort(port)
                                          : nullptr;
                // An account that insists on SRTP accepts either of the two AES results and
                // nothing else. A missing account, or a port out of range, imposes no such demand.
                if (status != SDPMedia::SRTP_STATUS_AES_80 && status != SDPMedia::SRTP_STATUS_AES_32 &&
                    account != nullptr && account->getSrtpForced()) {
                    srtpError = true;
                    QV_LOG(INFO, "SIPStack::handle2xxForInvite, SRTP error on port " << port << " : " << channel);
                    post(new EventCallFailedInComm(port, channel));
                }
            }
            // The SRTP failure outranks a media change, so a refused call does not also get its
            // media switched. Identical media are still announced if the transaction itself asked
            // for a change.
            if (!srtpError && (!same || transaction->getMediaChange())) {
                post(new EventSigMediaChange(pending, port, channel));
                QV_LOG(DEBUG, "SIPStack::handle2xxForInvite, ReinviteSDP SRTP status = "
                                  << static_cast<int>(pending->getSrtpStatus()));
            }
            dialog->setSDP();
            delete oldMedia;
            delete newMedia;
        }
        SDP::release(current);
        SDP::release(pending);
    }

    dialog->setSessionTimer(&response);

    // The ACK to a 2xx is a request of its own that the INVITE transaction does not send, so it
    // has to be built here from the response.
    SIPRequest* ack = dialog->createAckRequest(&response);
    if (ack != nullptr && ack->getMessage() != nullptr) {
        // Saved even if it is not sent now, so that sendAck() can send it later, for instance when
        // the 200 is repeated.
        dialog->saveAck(ack);
        // The first ACK of a new call is sent by signalling control; one
        // nobody will send (a re-INVITE, an abandoned call) goes now.
        if (!firstAnswer || cancelled)
            sendMessage(ack->getMessage());
        ack->freeMessage();
    } else {
        // Without an ACK the far end would go on repeating its 200, so the call is given up and
        // reported as failed.
        dialog->setState(SIPDialog::STATE_TERMINATED);
        QV_LOG(ERROR, "SIPStack::handle2xxForInvite: Cannot create ACK request for port " << port << ":" << channel);
        post(new EventCallFailedInComm(port, channel));
    }
    delete ack;

    if (cancelled) {
        // The BYE is built before the dialog is marked terminated and goes out after the ACK
        // above, since the far end expects its 2xx acknowledged before the call is ended. If none
        // could be built, sendInDialog() does nothing.
        SIPRequest* bye = dialog->createByeRequest();
        dialog->setState(SIPDialog::STATE_TERMINATED);
        sendInDialog(dialog, bye);
    }
}

// Serves a 2xx that arrives with no transaction to match it. That is normal: a client INVITE
// transaction ends with its first 2xx, so a repeated 200, or one from another fork, has to be
// matched through the Call-ID of a known call.
void SIPStack::handle2xxForInvite(osip_message_t* msg)
{
    QV_LOG(INFO, "SIPStack::handle2xxForInvite: Find a dialog to match 200 OK");
    if (msg == nullptr || msg->call_id == nullptr)
        return;
    char* callId = nullptr;
    if (osip_call_id_to_str(msg->call_id, &callId) != OSIP_SUCCESS || callId == nullptr)
        return;
    // Held to the end of the method, because the dialog found is used until then and a new one may
    // be added to the list.
    Lock guard(stackMutex);
    SIPDialog* found = findCallDialogByCallId(callId);
    osip_free(callId);
    if (found == nullptr)
        return;
    SIPResponse response(msg);
    // The same tag means the far end repeated its 200, most likely because our ACK was lost. The
    // saved ACK is sent again and nothing else changes.
    if (found->matchToTag(&response)) {
        QV_LOG(INFO, "SIPStack::handle2xxForInvite: Resend ACK");
        found->sendAck();
        return;
    }
    // Another fork answered too: acknowledge it and end it at once.
    SIPDialog* dialog = new SIPClientDialog(this, &response);
    // The fork has accepted the call, so its dialog is confirmed at once and can carry the ACK and
    // the BYE. It borrows the port and channel of the call in progress but posts no event, so the
    // line itself does not notice it.
    dialog->setState(SIPDialog::STATE_CONFIRMED);
    dialog->saveRemoteContact(&response);
    dialog->setPortAndChannel(found->getPort(), found->getChannel());
    addCallDialog(dialog);
    SIPRequest* ack = dialog->createAckRequest(&response);
    if (ack != nullptr && ack->getMessage() != nullptr) {
        dialog->saveAck(ack);
        sendMessage(ack->getMessage());
        ack->freeMessage();
    }
    delete ack;
    // The ACK goes first and the BYE second, and the dialog is marked terminated after the BYE has
    // been built and handed over.
    sendInDialog(dialog, dialog->createByeRequest());
    dialog->setState(SIPDialog::STATE_TERMINATED);
}

void SIPStack::cb_timeout(int, osip_transaction_t* tr, osip_message_t*)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    if (wrapper == nullptr) {
        QV_LOG(INFO, "SIPStack(" << -1 << ")::cb_timeout, Transaction timed out, got null transaction instance !");
        return;
    }
    SIPStack* stack = wrapper->getSIPStack();
    int number = stack != nullptr ? stack->stackNumber : -1;
    char const* host = wrapper->getTargetHost();
    // A result of 0 is taken to mean that the host has no other address left, and the transaction
    // is told to stop looking for one. In any other case it may still move to a further
    // destination.
    if (host != nullptr && DNS::getInstance()->unreachable(host, wrapper->getTargetIP()) == 0)
        wrapper->NoMoreDestinationToRetry();
    osip_message_t* orig = tr->orig_request;
    bool request = orig != nullptr && MSG_IS_REQUEST(orig);
    if (request)
        QV_LOG(INFO, "SIPStack(" << number << ")::cb_timeout, Transaction timed out - " << requestMethod(tr));
    // Any request that timed out asks for the account's failover server.
    if (request && hasFailoverServer(accountOf(stack)))
        post(new EventSigFailover(stack->getLocalPort(), 1));
    else
        QV_LOG(INFO, "SIPStack(" << number << ")::cb_timeout, Transaction timed out, not a request or no failover "
                                 << "configured!");
}

void SIPStack::cb_transport_error(int, osip_transaction_t* tr, int error)
{
    QV_LOG(ERROR, "SIPStack::cb_transport_error: Transport error (" << error << ") for transaction "
                                                                   << (tr != nullptr ? tr->transactionid : -1));
    SIPStack* stack = stackOf(tr);
    // A non-null stack proves that tr is not null, which makes reading its request valid here.
    // Errors on anything but a request of ours or a peer's are left at the log line.
    if (stack == nullptr || tr->orig_request == nullptr || !MSG_IS_REQUEST(tr->orig_request))
        return;
    SIPAccount* account = accountOf(stack);
    // The account may be null, and the transport is read only after hasFailoverServer() has ruled
    // that out. Errors on other transports post no fail-over from here.
    if (hasFailoverServer(account) && account->getSIPTransport() == TRANSPORT_UDP) {
        QV_LOG(INFO, "SIPStack(" << stack->stackNumber << ")::cb_transport_err - UDP " << requestMethod(tr)
                                 << " gen failover event.");
        post(new EventSigFailover(stack->getLocalPort(), 1));
    }
}

namespace {

// The values index the table of log texts in onKill(), so both must keep the same order.
enum KillKind { KILL_ICT, KILL_NICT, KILL_IST, KILL_NIST };

// Common end of the four transaction kinds. The dialog is settled first, then the action runs and
// the waiter is woken, then the transaction leaves the libosip2 lists, and the stack is told last.
void onKill(osip_transaction_t* tr, KillKind kind)
{
    SIPTransaction* wrapper = wrapperOf(tr);
    SIPStack* stack = wrapper != nullptr ? wrapper->getSIPStack() : nullptr;
    if (tr != nullptr) {
        static char const* const texts[] = {
            ")::cb_ict_kill_transaction: Kill ICT transaction ",
            ")::cb_nict_kill_transaction: Kill NICT transaction ",
            ")::cb_ist_kill_transaction: Kill IST transaction ",
            ")::cb_nist_kill_transaction: Kill NIST transaction ",
        };
        QV_LOG(DEBUG, "SIPStack(" << (stack != nullptr ? stack->getStackNumber() : -1) << texts[kind]
                                  << tr->transactionid);
    }
    if (wrapper != nullptr) {
        SIPDialog* dialog = wrapper->getDialog();
        if (dialog != nullptr) {
            SIPDialog::STATE s = dialog->getState();
            bool unconfirmed =
                s == SIPDialog::STATE_NEW || s == SIPDialog::STATE_EARLY || s == SIPDialog::STATE_CANCELLED;
            // An INVITE transaction that ends with its dialog still unconfirmed means the call
            // never came about. A BYE ends its dialog even if no answer arrived, while the end of
            // other requests, such as an INFO, leaves the dialog as it is.
            if ((kind == KILL_ICT || kind == KILL_IST) && unconfirmed)
                dialog->setState(SIPDialog::STATE_TERMINATED);
            else if (kind == KILL_NICT && strcasecmp(requestMethod(tr), "BYE") == 0)
                dialog->setState(SIPDialog::STATE_TERMINATED);
        }
        // A client transaction whose request moves to another destination
        // ends without waking its waiter, who waits for the re-sent request.
        bool client = kind == KILL_ICT || kind == KILL_NICT;
        // Server transactions have no other destination to move to and so are not held back by the
        // notify flag.
        if (!client || wrapper->isNotifyOnKill()) {
            if (wrapper->getActionOnKill() != nullptr)
                wrapper->getActionOnKill()->action();
            wrapper->notifyForResponse(SIPTransaction::ERROR_KILLED, tr->transactionid);
        }
    }
    // Guarded by the stack, which is null when the transaction had no wrapper; such a transaction
    // is not removed here.
    if (stack != nullptr && stack->getContext() != nullptr)
        osip_remove_transaction(stack->getContext(), tr);
    if (stack != nullptr)
        stack->transactionEnded();
}

} // namespace

void SIPStack::cb_ict_kill_transaction(int, osip_transaction_t* tr)
{
    onKill(tr, KILL_ICT);
}

void SIPStack::cb_nict_kill_transaction(int, osip_transaction_t* tr)
{
    onKill(tr, KILL_NICT);
}

void SIPStack::cb_ist_kill_transaction(int, osip_transaction_t* tr)
{
    onKill(tr, KILL_IST);
}

void SIPStack::cb_nist_kill_transaction(int, osip_transaction_t* tr)
{
    onKill(tr, KILL_NIST);
}

// Looks first for an INVITE still on the stack's own list, and turns to the call dialogs only if
// there is none. An INVITE moves from the first list to its dialog when a tagged response arrives,
// so the two searches cover the call before and after that moment.
void SIPStack::cancelCall(int port, int channel)
{
    Lock guard(stackMutex);
    // An INVITE of this line that has no dialog yet. It stays listed: the
    // stack collects it when its libosip2 transaction has ended, and the
    // search passes over transactions already given up.
    for (SIPTransaction* t : transactions) {
        osip_transaction_t* tr = t->getTransaction();
        // Skipping abandoned transactions matters when a line hangs up, dials again and hangs up
        // again: the first INVITE may still be listed, and the newer one has to be found.
        if (t->getPort() != port || t->getChannel() != channel || tr == nullptr || isAbandoned(t))
            continue;
        int state = t->getState();
        // From the completed state on, the INVITE has its final answer and there is nothing left
        // to cancel. The method is compared with case, as SIP methods are case-sensitive.
        if (state >= SIPTransaction::STATE_COMPLETED || tr->orig_request == nullptr ||
            tr->orig_request->sip_method == nullptr || strcmp(tr->orig_request->sip_method, "INVITE") != 0)
            continue;
        QV_LOG(DEBUG, "Cancel Transaction on port " << port << ":" << channel << ", trId=" << tr->transactionid
                                                    << ", trState=" << state);
        // The two reasons steer what follows. Killed means that no CANCEL may be sent yet:
        // cb_rcv1xx() sends it when a provisional response arrives, and a 2xx that comes first is
        // met with ACK and BYE.
        if (!t->getRespRec()) {
            QV_LOG(DEBUG, "SIPStack:cancelCall: Kill call if cancelled before response received.");
            t->notifyForResponse(SIPTransaction::ERROR_KILLED);
        } else {
            t->notifyForResponse(SIPTransaction::ERROR_CANCELLED);
        }
        // One INVITE is given up per call, and the dialogs are then not searched.
        return;
    }

    bool found = false;
    for (SIPDialog* d : callDialogs) {
        SIPDialog::STATE s = d->getState();
        // Dialogs that are ending or already being cancelled are passed over, so a repeated
        // hang-up does not send a second request for them.
        if (d->getPort() != port || d->getChannel() != channel || d->getCancelInProgress() ||
            s == SIPDialog::STATE_TERMINATED || s == SIPDialog::STATE_CANCELLED)
            continue;
        SIPTransaction* invite = d->findLastTransaction(METHOD_INVITE);
        if (invite == nullptr)
            continue;
        found = true;
        QV_LOG(DEBUG, "Cancel dialog " << d->getId() << ",trId=" << invite->getTransactionId()
                                       << ",trState=" << invite->getState() << ",tr refCnt "
                                       << invite->getRefCount());
        // An answered call can no longer be cancelled and needs a BYE. Its state is left for the
        // answer to the BYE, or the end of that transaction, to change. An unanswered one is
        // marked, which silences late ringing and makes a crossing 2xx end in ACK and BYE.
        if (s == SIPDialog::STATE_CONFIRMED)
            sendInDialog(d, d->createByeRequest());
        else
            d->setCancelInProgress();
        // The waiter is woken after the dialog has been dealt with. The loop then goes on, so each
        // matching dialog of the line is treated, unlike the transaction search above.
        invite->notifyForResponse(SIPTransaction::ERROR_CANCELLED);
    }
    if (!found)
        QV_LOG(INFO, "SIPStack::cancelCall: Nothing to cancel at " << port << ":" << channel);
}
