// The REFER worker of a call transfer.
#include "SigTransfer.h"

#include "CallEvents.h"
#include "ConfigManager.h"
#include "EventManager.h"
#include "SIPAccount.h"
#include "SIPClientTransaction.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPStack.h"
#include "SIPTransaction.h"
#include "dbgstream.h"

#include <cstdio>
#include <cstring>

namespace {

const int CALL_IDLE = 0;
const int CALL_REMOTE_TRANSFERRED = 7;
const int CALL_HANGUP = 8;
// Tone::TONE_ID and CallControl::TONE_DIRECTION of the lines' interface.
const int TONE_REORDER = 22;
const int TONE_TO_PHONE = 1;
// How long the second call's INVITE may still run before the REFER goes.
const int SECOND_INVITE_WAIT_SECONDS = 3;
// The status of a REFER that could not be built or had no Refer-To.
const int STATUS_NOT_BUILT = 500;
const int STATUS_ACCEPTED = 202;

char* copyText(char const* text)
{
    if (text == nullptr)
        text = "";
    size_t length = strlen(text);
    char* copy = new char[length + 1];
    memcpy(copy, text, length + 1);
    return copy;
}

// snprintf that reports whether the whole text fitted.
template <class... Args>
bool format(char* out, size_t size, char const* form, Args... args)
{
    int n = snprintf(out, size, form, args...);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size > 0)
            out[0] = '\0';
        return false;
    }
    return true;
}

void post(Event* event)
{
    EventManager::getInstance()->postEvent(event);
}

} // namespace

std::atomic<long> SigTransfer::started{0};
std::atomic<int> SigTransfer::active{0};

SigTransfer::SigTransfer(SipSigControl& control, SipSigControl::HeldStack&& stack, char const* target, bool attended,
                         int port, int channel)
    : PThread(true), control(control), stack(std::move(stack)), target(copyText(target)), attended(attended),
      port(port), channel(channel)
{
    name = "SigTransfer";
    started.fetch_add(1);
    active.fetch_add(1);
}

SigTransfer::~SigTransfer()
{
    delete[] target;
    active.fetch_sub(1);
}

bool SigTransfer::referToText(char* out, size_t size, bool attended, char const* target, char const* proxy,
                              SIPAccount::TEL_URI form, bool useContact, SIPDialog const* second)
{
    if (target == nullptr)
        target = "";
    if (proxy == nullptr)
        proxy = "";
    if (!attended) {
        switch (form) {
        case SIPAccount::URI_SIP_USER_PHONE:
            return format(out, size, "<sip:%s@%s;user=phone>", target, proxy);
        case SIPAccount::URI_TEL:
            return format(out, size, "<tel:%s>", target);
        default:
            return format(out, size, "<sip:%s@%s>", target, proxy);
        }
    }
    if (second == nullptr) {
        if (size > 0)
            out[0] = '\0';
        return false;
    }
    char* callId = SIPStack::encodeURI(second->getCallId());
    char* remoteTag = SIPStack::encodeURI(second->getRemoteTag());
    char* localTag = SIPStack::encodeURI(second->getLocalTag());
    char const* contact = second->getRemoteContact();
    bool fits;
    if (useContact && contact != nullptr && contact[0] != '\0')
        fits = format(out, size, "<%s?Replaces=%s%s%s%s%s>", contact, callId, "%3Bto-tag%3D", remoteTag,
                      "%3Bfrom-tag%3D", localTag);
    else
        fits = format(out, size, "<sip:%s@%s?Replaces=%s%s%s%s%s>", target, proxy, callId, "%3Bto-tag%3D", remoteTag,
                      "%3Bfrom-tag%3D", localTag);
    delete[] callId;
    delete[] remoteTag;
    delete[] localTag;
    return fits;
}

bool SigTransfer::referredByText(char* out, size_t size, char const* user, char const* proxy, SIPAccount::TEL_URI form)
{
    if (user == nullptr)
        user = "";
    if (proxy == nullptr)
        proxy = "";
    return format(out, size, form == SIPAccount::URI_SIP_USER_PHONE ? "<sip:%s@%s;user=phone>" : "<sip:%s@%s>", user,
                  proxy);
}

void SigTransfer::run()
{
    SigCallLines* lines = SipSigControl::callLines();
    SIPAccount* record = ConfigManager::getInstance()->getSIPAccountByPort(port);
    int held = 1 - channel;

    // The held call's dialog, kept alive for the whole run; without one
    // there is nothing to transfer.
    stack->lock();
    SIPDialog* heldDialog = stack->findCallDialogByPortAndChannel(port, held);
    if (heldDialog != nullptr)
        heldDialog->lock();
    stack->unlock();
    if (heldDialog == nullptr)
        return;

    // Refer-To and Referred-By.
    char referTo[REFER_TO_SIZE];
    char referredBy[REFERRED_BY_SIZE];
    SIPAccount::TEL_URI form = record->getUseTelUri();
    bool buildable = true;
    bool lostSecond = false;
    if (attended) {
        stack->lock();
        SIPDialog* second = stack->findCallDialogByPortAndChannel(port, channel);
        if (second != nullptr)
            second->lock();
        stack->unlock();
        if (second == nullptr) {
            // With nothing to replace there is nothing to refer to: the
            // transfer fails as an unbuildable REFER does.
            QV_LOG(ERROR, "SigTransfer::run: Cannot find the other dialog during attended transfer ");
            buildable = false;
            lostSecond = true;
        } else {
            buildable = referToText(referTo, sizeof referTo, true, target, stack->getProxyUrl(), form,
                                    record->getReferUseContact(), second);
            awaitSecondInvite(second);
            second->unlock();
        }
    } else {
        buildable = referToText(referTo, sizeof referTo, false, target, stack->getProxyUrl(), form, false, nullptr);
    }
    if (!referredByText(referredBy, sizeof referredBy, stack->getUserId(), stack->getProxyUrl(), form))
        buildable = false;
    // A header cut short would name someone else: such a REFER is not sent.
    if (!buildable && !lostSecond)
        QV_LOG(ERROR, "SigTransfer::run: Refer-To or Referred-By too long on port " << port << ":" << channel);

    int status = STATUS_NOT_BUILT;
    if (buildable) {
        // The stack reports the transfer's NOTIFYs on this dialog.
        heldDialog->setInTransfer();
        // An attended transfer keeps the held call until the final NOTIFY,
        // or the clean-up 60 s from now.
        if (attended && lines->getStatus(port, held) != CALL_IDLE) {
            lines->setStatus(port, held, CALL_REMOTE_TRANSFERRED);
            control.setXferCleanupTimer(port, held);
        }
        status = sendRefer(heldDialog, referTo, referredBy, held);
    }

    if (status != STATUS_ACCEPTED) {
        // The transfer failed: a blind one is reported by reorder, an
        // attended one ends the second call too.
        if (!attended && lines->isPhoneOffHook(port))
            lines->playTone(port, TONE_REORDER, TONE_TO_PHONE);
        post(new EventCallTransferFailed(port, channel));
        if (attended) {
            lines->setStatus(port, channel, CALL_HANGUP);
            post(new EventCallCompleted(port, channel));
        }
    } else if (!attended) {
        // The held party calls the target itself: this side leaves the
        // call unless ring transfer hands it over.
        if (!record->getEnableRingTransfer()) {
            sendBye(heldDialog, held);
            lines->setStatus(port, channel, CALL_IDLE);
            lines->setStatus(port, held, CALL_IDLE);
            if (lines->isPhoneOffHook(port))
                lines->playDialTone(port);
        }
        post(new EventXferOrigCallCompleted(port, held));
    }
    // An accepted attended transfer waits for its NOTIFY or the timer.
    heldDialog->unlock();
}

void SigTransfer::awaitSecondInvite(SIPDialog* second)
{
    stack->lock();
    SIPTransaction* invite = second->findLastTransaction(SIPStack::METHOD_INVITE, true);
    bool running = invite != nullptr && invite->getState() != SIPTransaction::STATE_TERMINATED;
    if (running)
        invite->lock();
    stack->unlock();
    if (!running)
        return;
    invite->waitForResponse(SECOND_INVITE_WAIT_SECONDS);
    invite->unlock();
}

int SigTransfer::sendRefer(SIPDialog* held, char const* referTo, char const* referredBy, int heldChannel)
{
    stack->lock();
    SIPRequest* refer = held->createReferRequest(referTo, referredBy);
    if (refer == nullptr) {
        stack->unlock();
        QV_LOG(INFO, "SigTransfer::run: Transfer got status code " << SIPTransaction::ERROR_KILLED << " "
                                                                    << STATUS_NOT_BUILT);
        return STATUS_NOT_BUILT;
    }
    SIPClientTransaction* t = held->createTransaction();
    t->setPortAndChannel(port, heldChannel);
    t->lock();
    t->sendRequest(refer);
    delete refer;
    stack->unlock();

    int status = -1;
    int retryAfter = 0;
    int woken;
    while ((woken = t->waitForResponse(status, retryAfter)) == SIPTransaction::ERROR_RESPONSE && status < 200) {
    }
    t->unlock();
    QV_LOG(INFO, "SigTransfer::run: Transfer got status code " << woken << " " << status);
    return woken == SIPTransaction::ERROR_RESPONSE ? status : -1;
}

void SigTransfer::sendBye(SIPDialog* held, int heldChannel)
{
    stack->lock();
    if (held->getState() != SIPDialog::STATE_TERMINATED) {
        if (SIPRequest* bye = held->createByeRequest()) {
            SIPClientTransaction* t = held->createTransaction();
            t->setPortAndChannel(port, heldChannel);
            t->sendRequest(bye);
            delete bye;
        }
    }
    stack->unlock();
}
