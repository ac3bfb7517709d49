// Incoming call offers: a new INVITE (SIG_REMOTE_CONNECT) is refused
// (CALL_BUSY: 486, 433, 404), forwarded (302 with Diversion), refused for
// do-not-disturb (486) or a too short session interval (422), or rung on the
// chosen port and line (180, SIG_LOCAL_RING) with its ring timer armed; the
// end of an unanswered call (302 "unavailable" or 408).
#include "SipSigControl.h"

#include "CallEvents.h"
#include "ClockWait.h"
#include "ConfigManager.h"
#include "EventManager.h"
#include "RingTimer.h"
#include "SDP.h"
#include "SIPAccount.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPStack.h"
#include "SIPTransaction.h"
#include "SessionTimerInfo.h"
#include "SigEvents.h"
#include "TimerQueue.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

const int CALL_IDLE = 0;
const int CALL_RINGING = 3;
const int CALL_COMMUNICATION = 4;
const int CALL_ONHOLD = 5;

// A stack holds at most this many call dialogs, the new one counted (ended
// dialogs that wait for their deletion do not count).
const int MAX_CALL_DIALOGS = 11;

bool empty(char const* text)
{
    return text == nullptr || text[0] == '\0';
}

// The INVITE offers a reliable provisional response: a Supported header
// (or its compact form k) that names 100rel.
bool supports100rel(SIPRequest& invite)
{
    for (int n = 0;; ++n) {
        char const* value = invite.getHeader("Supported", n);
        if (value == nullptr)
            value = invite.getHeader("k", n);
        if (value == nullptr)
            return false;
        if (strstr(value, "100rel") != nullptr || strstr(value, "100REL") != nullptr)
            return true;
    }
}

} // namespace

char* SipSigControl::forwardTarget(char* out, size_t size, char const* target, char const* prefix)
{
    if (size == 0)
        return out;
    if (!empty(target) && !empty(prefix))
        snprintf(out, size, "%s%s", prefix, target);
    else
        snprintf(out, size, "%s", target != nullptr ? target : "");
    return out;
}

void SipSigControl::setCallWaitingOff(int port, bool off)
{
    if (validAccount(port))
        callWaitingOff[port].store(off);
}

bool SipSigControl::getCallWaitingOff(int port) const
{
    return validAccount(port) && callWaitingOff[port].load();
}

void SipSigControl::processSigRemoteConnect(Event const* event, int, int)
{
    auto const* offer = static_cast<EventSigRemoteConnect const*>(event);
    int transactionId = offer->getTransactionId();
    int account = mapPortToAcct(offer->getNetPort());
    if (account < 0) {
        // No stack of ours: the INVITE stays unanswered and its transaction
        // ends by itself.
        QV_LOG(ERROR, "SigCtrl::SigRemoteConnect, Failed to map port " << offer->getNetPort() << " to a SIP account");
        return;
    }
    HeldStack stack = holdSipStack(account);
    if (!stack)
        return;
    SigCallLines* lines = callLines();
    ConfigManager* config = ConfigManager::getInstance();

    // A refusal goes back through the bus: CALL_BUSY answers it.
    auto refuse = [&](int code) {
        stack->lock();
        SIPTransaction* t = stack->findTransactionById(transactionId);
        if (t != nullptr)
            EventManager::getInstance()->postEvent(new EventCallBusy(account, t, transactionId, code));
        stack->unlock();
    };

    // The port and its line.
    int port = lines->getRingPort(account);
    if (port < 0 || port >= PORTS) {
        QV_LOG(ERROR, "SigCtrl::SigRemoteConnect, Cannot take the call because all ports in hunting group "
                          << account << " are busy");
        refuse(486);
        return;
    }
    SIPAccount* record = config->getSIPAccountByPort(port);
    if (!record->getEnableFxsPort()) {
        QV_LOG(ERROR, "SigCtrl::SigRemoteConnect, Cannot take the call because FXS port is disabled");
        refuse(486);
        return;
    }
    lines->recordReceivedCall(port, offer->getNumber());
    if (stack->getNumLiveCallDialogs() >= MAX_CALL_DIALOGS) {
        QV_LOG(ERROR, "SigCtrl::SigRemoteConnect, Cannot take the call because too many call dialogs at port "
                          << port);
        refuse(486);
        return;
    }

    int s0 = lines->getStatus(port, 0);
    int s1 = lines->getStatus(port, 1);
    bool offHook = lines->isPhoneOffHook(port);
    char const* forward = record->getForward();
    char const* busyForward = record->getBusyForward();
    // The port is busy for a busy forward: a call in progress, or the
    // handset off hook. The same test picks line 1 for a forward and
    // decides the forward below.
    bool busy = s0 == CALL_COMMUNICATION || s0 == CALL_ONHOLD || s1 == CALL_COMMUNICATION || s1 == CALL_ONHOLD ||
                offHook;
    bool forwards = forward != nullptr || (busyForward != nullptr && busy);
    bool mayWait = !getCallWaitingOff(port) || forward != nullptr || busyForward != nullptr;
    int channel = -1;
    bool callWaiting = false;
    if (s0 == CALL_IDLE && s1 == CALL_IDLE && !offHook) {
        channel = 0;
    } else if (s0 == CALL_IDLE && s1 == CALL_COMMUNICATION && mayWait) {
        channel = 0;
        callWaiting = true;
    } else if (s1 == CALL_IDLE && s0 == CALL_COMMUNICATION && mayWait) {
        channel = 1;
        callWaiting = true;
    } else if (forwards && s1 == CALL_IDLE) {
        // Line 1 only while it is idle: an offer ringing there already
        // keeps its line and its ring timer.
        channel = 1;
        callWaiting = true;
    } else if (!forwards) {
        QV_LOG(INFO, "SigCtrl::SigRemoteConnect, Cannot take the call because all channels are busy at port "
                         << port << ", status (" << s0 << ":" << s1 << ")");
        refuse(486);
        return;
    }
    // channel -1 here: both lines taken, yet the call is forwarded.

    // Anonymous: no number, "anonymous", or a From without a user part (its
    // number is then only the caller's host).
    char const* number = offer->getNumber();
    if (record->getAnonymousCallRejection() &&
        (empty(number) || strcasecmp(number, "anonymous") == 0 || offer->getFromUsrId() == nullptr)) {
        QV_LOG(INFO, "SigCtrl::SigRemoteConnect, Cannot take the call because anonymous call rejection is on for port "
                         << port);
        refuse(433);
        return;
    }
    char const* requestUser = offer->getReqUriUsrId();
    if (record->getCheckSipUID() &&
        (requestUser == nullptr || record->getUserId() == nullptr || strcmp(requestUser, record->getUserId()) != 0)) {
        QV_LOG(INFO, "SigCtrl::SigRemoteConnect, Cannot take the call because SIP Incoming UID ("
                         << (requestUser != nullptr ? requestUser : "NULL") << ") does not match my UserID");
        refuse(404);
        return;
    }

    // The ring timer, before anything is sent: a forward, do-not-disturb or
    // 422 cancels it again (a type 1 hunting group goes back to its leader).
    if (channel >= 0) {
        long now = static_cast<long>(qv_time());
        Timer* timer;
        if (config->getHuntingGroup(port) != 0)
            timer = new HuntingGroupRingTimer(port, channel, now + record->getHuntingGroupRingTimeout(), *this, account,
                                              transactionId, port, offer->getName(), number,
                                              offer->getAlertInfoUri(), offer->getAlertInfoParam());
        else
            timer = new RingTimer(port, channel,
                                  now + (record->getDelayedForward() != nullptr ? record->getDelayedForwardTimeout()
                                                                                : record->getRingTimeout()),
                                  *this, account, transactionId);
        setRingTimer(port, channel, timer);
        TimerQueue::add(timer);
    }

    enum { RING, FORWARDED, DND, TOO_SHORT, GONE } outcome = RING;
    bool cancelledMeanwhile = false;
    stack->lock();
    SIPTransaction* t = stack->findTransactionById(transactionId);
    osip_message_t* message = t != nullptr ? t->getOrigMessage() : nullptr;
    SIPDialog* dialog = t != nullptr ? t->getDialog() : nullptr;
    if (message == nullptr || dialog == nullptr) {
        outcome = GONE;
    } else {
        SIPRequest invite(message);
        SDP* sdp = dialog->getSDPAndLock();
        SessionTimerInfo* sessionTimer = dialog->getSessionTimer();
        SIPResponse* response = nullptr;
        if (forwards) {
            outcome = FORWARDED;
            char target[FORWARD_TARGET_SIZE];
            forwardTarget(target, sizeof target, forward != nullptr ? forward : busyForward,
                          record->getDialPlanPrefix());
            response = invite.createResponse(dialog, target, forward != nullptr ? "unconditional" : "busy");
        } else if (record->getDND()) {
            outcome = DND;
            response = invite.createResponse(dialog, 486, nullptr);
            if (response != nullptr)
                response->addHeader("Warning", "399 QV \"Do-not-disturb is on\"");
        } else if (sessionTimer != nullptr && sessionTimer->interval > 0 && sessionTimer->interval < record->getMinSe()) {
            // Only a Session-Expires below our minimum is refused; a lower
            // Min-SE alone is raised below.
            outcome = TOO_SHORT;
            sessionTimer->interval = record->getMinSe();
            sessionTimer->minSe = record->getMinSe();
            response = invite.createResponse(dialog, 422, nullptr);
        } else {
            if (sessionTimer != nullptr && sessionTimer->interval > 0 && sessionTimer->minSe < record->getMinSe())
                sessionTimer->minSe = record->getMinSe();
            response = invite.createResponse(dialog, 180, nullptr);
            if (response != nullptr) {
                response->addHeader(stack->getCompactHeader() ? "u" : "Allow-Events", "talk, hold");
                if (stack->getEnable100rel() && sdp != nullptr && supports100rel(invite)) {
                    response->addHeader("Require", "100rel");
                    response->addHeader("RSeq", "100");
                }
            }
        }
        if (channel >= 0) {
            t->setPortAndChannel(port, channel);
            dialog->setPortAndChannel(port, channel);
        }
        if (response != nullptr) {
            if (outcome == RING && response->getHeader("RSeq") != nullptr)
                dialog->save100REL(response);
            t->sendResponse(response);
            delete response;
        }
        if (outcome == RING) {
            lines->setStatus(port, channel, CALL_RINGING);
            EventManager::getInstance()->postEvent(new EventSigLocalRing(offer->getName(), number,
                                                                         offer->getAlertInfoUri(),
                                                                         offer->getAlertInfoParam(), callWaiting,
                                                                         port, channel));
            // A CANCEL the stack took before the line was bound posted
            // nothing: the ringing ends here.
            cancelledMeanwhile = dialog->getState() == SIPDialog::STATE_CANCELLED || !t->isInProgress() ||
                                 t->getState() == SIPTransaction::STATE_COMPLETED;
        }
        SDP::release(sdp);
    }
    stack->unlock();

    if (outcome == GONE) {
        QV_LOG(ERROR, "Cannot find transaction by ID " << transactionId);
        cancelRingTimer(port, channel);
        return;
    }
    if (outcome == RING) {
        if (cancelledMeanwhile)
            EventManager::getInstance()->postEvent(new EventCallCancelled(port, channel));
        return;
    }
    cancelRingTimer(port, channel);
    if (outcome == DND) {
        if (record->getSpecialFeature() != SIPAccount::SF_119)
            lines->startSplashRing(port);
        if (record->getMWIType() == 2) {
            // The splash ring disturbs a lamp indication: shown again a
            // second later.
            ClockWait(1000).sleep();
            lines->setMWI(port, lines->getNewVMCount(port) > 0);
        }
    }
}

void SipSigControl::processCallBusy(Event const* event, int, int)
{
    auto const* busy = static_cast<EventCallBusy const*>(event);
    HeldStack stack = holdSipStack(busy->getAccount());
    if (!stack)
        return;
    stack->lock();
    SIPTransaction* t = stack->findTransactionById(busy->getTransactionId());
    osip_message_t* message = t != nullptr ? t->getOrigMessage() : nullptr;
    if (message != nullptr) {
        SIPDialog* dialog = t->getDialog();
        SIPRequest invite(message);
        int code = busy->getCode() == 433 || busy->getCode() == 404 ? busy->getCode() : 486;
        SIPResponse* response = invite.createResponse(dialog, code, nullptr);
        if (response != nullptr) {
            if (code == 433)
                response->addHeader("Warning", "399 QV \"Anonymous call not allowed\"");
            else if (code == 486)
                response->addHeader("Warning", "399 QV \"All channels are in use\"");
            t->sendResponse(response);
            delete response;
        }
        if (dialog != nullptr)
            dialog->setState(SIPDialog::STATE_TERMINATED);
    }
    stack->unlock();
}

void SipSigControl::endUnansweredCall(int account, int transactionId, int port, int channel)
{
    HeldStack stack = holdSipStack(account);
    if (!stack)
        return;
    SIPAccount* record = ConfigManager::getInstance()->getSIPAccountByPort(port);
    stack->lock();
    SIPTransaction* t = stack->findTransactionById(transactionId);
    osip_message_t* message = t != nullptr ? t->getOrigMessage() : nullptr;
    if (message != nullptr && t->isInProgress() && t->getState() != SIPTransaction::STATE_COMPLETED) {
        SIPDialog* dialog = t->getDialog();
        SIPRequest invite(message);
        SIPResponse* response = nullptr;
        if (record != nullptr && record->getDelayedForward() != nullptr && dialog != nullptr) {
            char target[FORWARD_TARGET_SIZE];
            forwardTarget(target, sizeof target, record->getDelayedForward(), record->getDialPlanPrefix());
            response = invite.createResponse(dialog, target, "unavailable");
        } else {
            response = invite.createResponse(dialog, 408, nullptr);
        }
        t->setPortAndChannel(port, channel);
        if (dialog != nullptr)
            dialog->setPortAndChannel(port, channel);
        if (response != nullptr) {
            t->sendResponse(response);
            delete response;
        }
    }
    stack->unlock();
}
