// SIPStack: dispatch of new incoming requests. A request that matched no
// running transaction gets its server transaction here, passes the stack's
// acceptance rules (Require; with validation on also the value checks) and
// goes to its call dialog, its subscription dialog, the transaction's own
// handling of new out-of-dialog requests, or the stack's handling of NOTIFY
// outside dialogs (message waiting, remote check-sync, resync and reboot).
#include "SIPStack.h"

#include "EventManager.h"
#include "Lock.h"
#include "SIPDialog.h"
#include "SIPNotifyParser.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPServerTransaction.h"
#include "SIPSimpleMessageSummary.h"
#include "SigEvents.h"
#include "SystemEvents.h"
#include "dbgstream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <utility>

namespace {

// Option tags this stack accepts in Require (each a prefix of the tag).
char const* const REQUIRE_ACCEPTED[] = {"replaces", "path", "timer"};

struct MediaType {
    char const* type;
    char const* subtype;
};

// Content-Type values accepted, and Accept values allowed, with validation on.
const MediaType CONTENT_ACCEPTED[] = {
    {"application", "sdp"},        {"application", "simple-message-summary"},
    {"application", "dtmf-relay"}, {"application", "hook-flash"},
    {"application", "sscc"},       {"message", "sipfrag"},
};
const MediaType ACCEPT_ALLOWED[] = {
    {"application", "sdp"},
    {"application", "dtmf-relay"},
    {"application", "hook-flash"},
    {"application", "sscc"},
};

char const* const KNOWN_METHODS[] = {"INVITE", "ACK",    "REGISTER",  "BYE",   "OPTIONS", "INFO",   "CANCEL",
                                     "REFER",  "NOTIFY", "SUBSCRIBE", "MESSAGE", "PRACK", "UPDATE", "PUBLISH"};

typedef std::pair<char const*, char const*> Header;

bool isMethod(osip_message_t* m, char const* method)
{
    return m->sip_method != nullptr && strcmp(m->sip_method, method) == 0;
}

// Where the dispatch hands a new request (debug): "to the out-of-dialog
// handling", "to call dialog 7", "to subscription dialog 9". The line says
// what the dispatch decided, whatever the handler then does with it.
void logHandOver(int stackNumber, osip_message_t* m, char const* where, unsigned int dialogId = 0)
{
    char const* method = m->sip_method != nullptr ? m->sip_method : "";
    char const* cseq = m->cseq != nullptr && m->cseq->number != nullptr ? m->cseq->number : "";
    if (dialogId != 0)
        QV_LOG(DEBUG, "SIPStack(" << stackNumber << ")::handleMessage: " << method << " " << cseq << " to " << where
                                  << " " << dialogId);
    else
        QV_LOG(DEBUG, "SIPStack(" << stackNumber << ")::handleMessage: " << method << " " << cseq << " to " << where);
}

// True when a tag of the Require value starts with none of the accepted tags.
bool unsupportedRequire(char const* value)
{
    char const* p = value;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t')
            ++p;
        char const* start = p;
        while (*p != '\0' && *p != ',')
            ++p;
        size_t n = static_cast<size_t>(p - start);
        while (n > 0 && (start[n - 1] == ' ' || start[n - 1] == '\t'))
            --n;
        if (n > 0) {
            bool accepted = false;
            for (char const* tag : REQUIRE_ACCEPTED) {
                size_t t = strlen(tag);
                if (n >= t && strncmp(start, tag, t) == 0)
                    accepted = true;
            }
            if (!accepted)
                return true;
        }
        if (*p == ',')
            ++p;
    }
    return false;
}

// True when the text reads as a number from 0 to 4294967295.
bool inUnsigned32(char const* text)
{
    if (text == nullptr)
        return false;
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE)
        return false;
    return value >= 0 && value <= 4294967295LL;
}

bool listed(MediaType const* list, size_t count, char const* type, char const* subtype)
{
    if (type == nullptr || subtype == nullptr)
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (strcasecmp(list[i].type, type) == 0 && strcasecmp(list[i].subtype, subtype) == 0)
            return true;
    }
    return false;
}

// The rejection code of the validation checks, 0 when the request passes.
int validationCode(osip_message_t* m)
{
    if (m->cseq == nullptr || !inUnsigned32(m->cseq->number))
        return 400;
    osip_header_t* expires = nullptr;
    if (osip_message_get_expires(m, 0, &expires) >= 0 && expires != nullptr && !inUnsigned32(expires->hvalue))
        return 400;
    osip_content_type_t* type = m->content_type;
    if (type != nullptr && !listed(CONTENT_ACCEPTED, sizeof(CONTENT_ACCEPTED) / sizeof(CONTENT_ACCEPTED[0]),
                                   type->type, type->subtype))
        return 415;
    osip_accept_t* accept = nullptr;
    // An empty Accept names no type and is not examined.
    if (osip_message_get_accept(m, 0, &accept) >= 0 && accept != nullptr && accept->type != nullptr &&
        !listed(ACCEPT_ALLOWED, sizeof(ACCEPT_ALLOWED) / sizeof(ACCEPT_ALLOWED[0]), accept->type, accept->subtype))
        return 406;
    bool known = false;
    for (char const* method : KNOWN_METHODS) {
        if (isMethod(m, method))
            known = true;
    }
    return known ? 0 : 405;
}

// Answers the request through its server transaction (in the dialog when
// one is given) with the extra headers in order.
void answer(SIPTransaction* transaction, SIPDialog* dialog, SIPRequest& request, int code,
            std::initializer_list<Header> headers = {})
{
    if (transaction == nullptr)
        return;
    SIPResponse* response = request.createResponse(dialog, code, nullptr);
    if (response == nullptr)
        return;
    if (response->getMessage() != nullptr) {
        for (Header const& h : headers)
            response->addHeader(h.first, h.second);
        transaction->sendResponse(response);
    }
    delete response;
}

unsigned long cseqNumber(osip_message_t* m)
{
    if (m->cseq == nullptr || m->cseq->number == nullptr)
        return 0;
    return strtoul(m->cseq->number, nullptr, 10);
}

} // namespace

SIPServerTransaction* SIPStack::handleMessage(osip_event_t* event)
{
    if (event == nullptr)
        return nullptr;
    osip_message_t* received = event->sip;
    if (received == nullptr || !MSG_IS_REQUEST(received) || received->sip_method == nullptr) {
        osip_event_free(event);
        return nullptr;
    }
    Lock guard(stackMutex);

    // The event goes to the new transaction, which keeps the request; what
    // is handed on below is an event of its own with a copy of the request
    // (whoever takes it frees it with osip_event_free).
    bool ack = isMethod(received, "ACK");
    SIPServerTransaction* transaction = nullptr;
    osip_event_t* own = event;
    if (!ack) {
        transaction = new SIPServerTransaction(this);
        osip_message_t* copy = nullptr;
        if (!transaction->init(isMethod(received, "INVITE"), received) ||
            osip_message_clone(received, &copy) != OSIP_SUCCESS || copy == nullptr) {
            osip_event_free(event);
            delete transaction;
            return nullptr;
        }
        own = static_cast<osip_event_t*>(osip_malloc(sizeof(osip_event_t)));
        if (own != nullptr) {
            memset(own, 0, sizeof(*own));
            own->type = isMethod(copy, "INVITE") ? RCV_REQINVITE : RCV_REQUEST;
            own->sip = copy;
        } else {
            osip_message_free(copy);
            osip_event_free(event);
            delete transaction;
            return nullptr;
        }
        transaction->setSource(dispatchAddress, dispatchPort);
        event->transactionid = transaction->getTransactionId();
        if (osip_transaction_execute(transaction->getTransaction(), event) != 1) {
            delete transaction;
            osip_event_free(own);
            return nullptr;
        }
    }
    osip_message_t* m = own->sip;
    SIPRequest request(m);

    // Acceptance rules.
    int code = 0;
    std::string require;
    if (!ack && !isMethod(m, "CANCEL")) {
        // libosip2 keeps each comma-separated value as a header of its own:
        // the Require value is all of them in order.
        for (int i = 0; i < osip_list_size(&m->headers); ++i) {
            osip_header_t* h = static_cast<osip_header_t*>(osip_list_get(&m->headers, i));
            if (h != nullptr && h->hname != nullptr && h->hvalue != nullptr && strcasecmp(h->hname, "Require") == 0)
                require += (require.empty() ? "" : ", ") + std::string(h->hvalue);
        }
        if (!require.empty() && unsupportedRequire(require.c_str()))
            code = 420;
    }
    if (code == 0 && validateMessage && transaction != nullptr)
        code = validationCode(m);
    if (code != 0) {
        if (code == 420)
            answer(transaction, nullptr, request, code, {{"Unsupported", require.c_str()}});
        else
            answer(transaction, nullptr, request, code);
        osip_event_free(own);
        return transaction;
    }

    if (isMethod(m, "CANCEL")) {
        logHandOver(stackNumber, m, "the out-of-dialog handling");
        transaction->process(own);
        return nullptr;
    }

    // A dialog matches only a request with its Call-ID: the dialogs listed
    // under that Call-ID are the ones to try, in list order.
    SIPDialog* dialog = nullptr;
    char* callId = nullptr;
    if (m->call_id != nullptr && osip_call_id_to_str(m->call_id, &callId) == OSIP_SUCCESS && callId != nullptr) {
        if (std::vector<SIPDialog*> const* listed = callDialogsWithCallId(callId)) {
            for (SIPDialog* d : *listed) {
                if (d->match(&request)) {
                    dialog = d;
                    break;
                }
            }
        }
    }
    osip_free(callId);
    if (dialog != nullptr)
        return dispatchInCall(dialog, transaction, own, request);
    return dispatchOutside(transaction, own, request);
}

SIPServerTransaction* SIPStack::dispatchInCall(SIPDialog* dialog, SIPServerTransaction* transaction,
                                               osip_event_t* own, SIPRequest& request)
{
    osip_message_t* m = own->sip;
    // A request older than what the dialog has seen.
    unsigned long cseq = cseqNumber(m);
    if (validateMessage && transaction != nullptr && m->cseq != nullptr && dialog->getRemoteCSeq() > 0 &&
        static_cast<unsigned long>(dialog->getRemoteCSeq()) >= cseq) {
        answer(transaction, dialog, request, 500);
        osip_event_free(own);
        return transaction;
    }
    // After a BYE only the BYE itself (and a final NOTIFY of an ended
    // dialog) is still taken.
    if (!isMethod(m, "BYE") && dialog->findLastTransaction(METHOD_BYE) != nullptr && !dialog->getInTransfer()) {
        if (transaction == nullptr) {
            osip_event_free(own);
            return nullptr;
        }
        if (!(isMethod(m, "NOTIFY") && dialog->getState() >= SIPDialog::STATE_TERMINATED)) {
            answer(transaction, dialog, request, 481);
            osip_event_free(own);
            return transaction;
        }
    } else if (isMethod(m, "SUBSCRIBE")) {
        answer(transaction, dialog, request, 489);
        osip_event_free(own);
        return transaction;
    } else if (isMethod(m, "INVITE")) {
        SIPTransaction* last = dialog->findLastTransaction(METHOD_INVITE);
        osip_message_t* lastResponse = last != nullptr ? last->getLastResponse() : nullptr;
        // Our INVITE server transaction leaves the confirmed state when the
        // ACK's absorption time ends, at once over TCP and TLS: an ended one
        // that answered 422 counts as well.
        int lastState = last != nullptr ? last->getState() : SIPTransaction::STATE_NONE;
        if ((lastState == SIPTransaction::STATE_CONFIRMED ||
             (lastState == SIPTransaction::STATE_TERMINATED && dynamic_cast<SIPServerTransaction*>(last) != nullptr)) &&
            static_cast<unsigned long>(last->getCSeq()) != cseq && lastResponse != nullptr &&
            lastResponse->status_code == 422) {
            // The peer's new INVITE after our 422: a new call.
            dialog->setState(SIPDialog::STATE_TERMINATED);
            dialog->setCheck422(true);
            logHandOver(stackNumber, m, "the out-of-dialog handling");
            transaction->process(own);
            return nullptr;
        }
        // The newest INVITE is the peer's whenever the dialog has one (a
        // server dialog always keeps the first): our own pending re-INVITE
        // is looked for in the outgoing list as well.
        SIPTransaction* ours = dialog->findLastTransaction(METHOD_INVITE, true);
        bool theirsPending =
            last != nullptr && last->isInProgress() && dynamic_cast<SIPServerTransaction*>(last) != nullptr;
        if (theirsPending || (ours != nullptr && ours->isInProgress())) {
            if (theirsPending)
                answer(transaction, dialog, request, 500,
                       {{"Retry-After", "5"}, {"Warning", "399 QV \"Previous INVITE is not completed or terminated\""}});
            else
                answer(transaction, dialog, request, 491);
            osip_event_free(own);
            return transaction;
        }
        dialog->updateCSeq(&request);
        dialog->updateRouteSet(&request);
    }
    if (transaction != nullptr)
        transaction->setDialog(dialog);
    logHandOver(stackNumber, m, "call dialog", dialog->getId());
    dialog->processInCall(transaction, own);
    return nullptr;
}

SIPServerTransaction* SIPStack::dispatchOutside(SIPServerTransaction* transaction, osip_event_t* own,
                                                SIPRequest& request)
{
    osip_message_t* m = own->sip;
    if (isMethod(m, "ACK")) {
        osip_event_free(own);
        return nullptr;
    }
    if (isMethod(m, "INVITE")) {
        SIPResponse* trying = request.createResponse(nullptr, 100, nullptr);
        if (trying != nullptr) {
            if (trying->getMessage() != nullptr) {
                for (int i = 0; i < osip_list_size(&m->headers); ++i) {
                    osip_header_t* h = static_cast<osip_header_t*>(osip_list_get(&m->headers, i));
                    if (h != nullptr && h->hname != nullptr && h->hvalue != nullptr &&
                        strcasecmp(h->hname, "timestamp") == 0)
                        trying->addHeader("Timestamp", h->hvalue);
                }
                transaction->sendResponse(trying);
            }
            delete trying;
        }
        osip_generic_param_t* tag = nullptr;
        if (m->to != nullptr && osip_to_get_tag(m->to, &tag) == OSIP_SUCCESS && tag != nullptr) {
            answer(transaction, nullptr, request, 481);
            osip_event_free(own);
            return transaction;
        }
        logHandOver(stackNumber, m, "the out-of-dialog handling");
        transaction->process(own);
        return nullptr;
    }
    if (isMethod(m, "INFO") || isMethod(m, "BYE")) {
        answer(transaction, nullptr, request, 481);
        osip_event_free(own);
        return transaction;
    }
    if (isMethod(m, "OPTIONS")) {
        logHandOver(stackNumber, m, "the out-of-dialog handling");
        transaction->process(own);
        return nullptr;
    }

    SIPDialog* subscription = nullptr;
    for (SIPDialog* d : subscriptionDialogs) {
        if (d->match(&request)) {
            subscription = d;
            break;
        }
    }
    if (subscription != nullptr) {
        if (isMethod(m, "MESSAGE")) {
            answer(transaction, subscription, request, 501,
                   {{"Warning", "399 QV \"In-dialog MESSAGE not implemented\""}});
        } else if (isMethod(m, "NOTIFY")) {
            // Refused only while the previous NOTIFY is unanswered: once our
            // answer is out, its transaction lives on (32 s over UDP) only
            // to absorb repeats.
            SIPTransaction* last = subscription->findLastTransaction(METHOD_NOTIFY);
            int lastState = last != nullptr ? last->getState() : SIPTransaction::STATE_NONE;
            if (lastState != SIPTransaction::STATE_TRYING && lastState != SIPTransaction::STATE_PROCEEDING) {
                subscription->updateCSeq(&request);
                subscription->updateRouteSet(&request);
                transaction->setDialog(subscription);
                logHandOver(stackNumber, m, "subscription dialog", subscription->getId());
                subscription->processInSubscription(transaction, own);
                return nullptr;
            }
            answer(transaction, subscription, request, 500,
                   {{"Warning", "399 QV \"Previous NOTIFY not terminated\""}, {"Retry-After", "5"}});
        } else {
            answer(transaction, subscription, request, 501);
        }
        osip_event_free(own);
        return transaction;
    }
    if (isMethod(m, "UPDATE")) {
        answer(transaction, nullptr, request, 481);
        osip_event_free(own);
        return transaction;
    }
    if (isMethod(m, "MESSAGE") || isMethod(m, "SUBSCRIBE") || isMethod(m, "REFER") || isMethod(m, "REGISTER")) {
        logHandOver(stackNumber, m, "the out-of-dialog handling");
        transaction->process(own);
        return nullptr;
    }
    if (isMethod(m, "NOTIFY"))
        return notifyOutside(transaction, own, request);
    // PRACK, PUBLISH and methods the stack does not know: no answer.
    osip_event_free(own);
    return transaction;
}

SIPServerTransaction* SIPStack::notifyOutside(SIPServerTransaction* transaction, osip_event_t* own,
                                              SIPRequest& request)
{
    osip_message_t* m = own->sip;
    // The first NOTIFY of a subscription of ours starts its dialog.
    SIPDialog* subscribing = nullptr;
    for (SIPDialog* d : subscriptionDialogs) {
        if (d->matchNotifyForSubscribe(&request)) {
            subscribing = d;
            break;
        }
    }
    if (subscribing != nullptr) {
        SIPClientDialog* dialog = new SIPClientDialog(this, &request);
        SIPTransaction* out = subscribing->getOutTransaction();
        if (out != nullptr)
            dialog->setLocalCSeq(out->getCSeq());
        // The NOTIFY confirms the subscription (RFC 6665 4.1.2.4): the dialog
        // keeps only its newest transactions and ends like any other.
        dialog->setState(SIPDialog::STATE_CONFIRMED);
        subscriptionDialogs.push_back(dialog);
        transaction->setDialog(dialog);
        logHandOver(stackNumber, m, "subscription dialog", dialog->getId());
        dialog->processInSubscription(transaction, own);
        return nullptr;
    }

    char const* event = request.getHeader("Event");
    if (event == nullptr)
        event = request.getHeader("o");
    if (event != nullptr &&
        (strncmp(event, "check-sync", 10) == 0 || strncmp(event, "resync", 6) == 0 || strncmp(event, "reboot", 6) == 0)) {
        if (authenticate(&request)) {
            QV_LOG(INFO, "SIPStack::handleMessage: Accepted remote " << event << " request");
            answer(transaction, nullptr, request, 200);
            usleep(50000);
            EventManager::getInstance()->postEvent(new EventSysReboot());
        } else {
            QV_LOG(INFO, "SIPStack::handleMessage: Challenging remote " << event << " request");
            SIPResponse* challenge = request.createResponse(proxyUrl);
            if (challenge != nullptr) {
                if (challenge->getMessage() != nullptr)
                    transaction->sendResponse(challenge);
                delete challenge;
            }
        }
        osip_event_free(own);
        return transaction;
    }
    // Message counts are taken only from the account's servers; anyone
    // else's summary is answered and forgotten.
    if (event != nullptr && strncmp(event, "message-summary", 15) == 0 &&
        !isFromAccountServer(transaction->getSourceIP(), transaction->getSourcePort())) {
        QV_LOG(INFO, "SIPStack(" << stackNumber << ")::handleMessage: Message summary not from a server of the account");
    } else if (event != nullptr && strncmp(event, "message-summary", 15) == 0) {
        SIPSimpleMessageSummary* summary = SIPNotifyParser().parse(m);
        if (summary != nullptr && summary->getContentType() == SIPNotifyContent::CONTENT_MESSAGE_SUMMARY)
            EventManager::getInstance()->postEvent(
                new EventSigMwi(getLocalPort(), summary->getNewMessages(), summary->getOldMessages()));
        delete summary;
    }
    answer(transaction, nullptr, request, 200);
    osip_event_free(own);
    return transaction;
}
