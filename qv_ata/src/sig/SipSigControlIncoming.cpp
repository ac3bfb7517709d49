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


// One INVITE offered outside any dialog, from its account to its answer.
// The steps below run in this order; a refusal (CALL_BUSY) ends the offer.
struct IncomingOffer {
    IncomingOffer(SipSigControl& control, EventSigRemoteConnect const& offer, int account, SIPStack* stack)
        : control(control), offer(offer), account(account), stack(stack),
          transactionId(offer.getTransactionId()), lines(SipSigControl::callLines()),
          config(ConfigManager::getInstance())
    {
    }

    SipSigControl& control;
    EventSigRemoteConnect const& offer;
    int account;
    SIPStack* stack;  // held by the handler
    int transactionId;
    SigCallLines* lines;
    ConfigManager* config;

    // The port and its account record.
    int port = -1;
    SIPAccount* record = nullptr;
    // The line: -1 when both lines are taken and the call is forwarded.
    char const* forward = nullptr;
    char const* busyForward = nullptr;
    bool forwards = false;
    int channel = -1;
    bool callWaiting = false;
    // The answer.
    enum { RING, FORWARDED, DND, TOO_SHORT, GONE } outcome = RING;
    bool cancelledMeanwhile = false;
};

// A refusal goes back through the bus: CALL_BUSY answers it.
void refuse(IncomingOffer const& in, int code)
{
    in.stack->lock();
    SIPTransaction* t = in.stack->findTransactionById(in.transactionId);
    if (t != nullptr)
        EventManager::getInstance()->postEvent(new EventCallBusy(in.account, t, in.transactionId, code));
    in.stack->unlock();
}

// The port that rings (a hunting group's next free member), enabled, and a
// stack with room for one more call dialog; the caller is recorded as a
// received call of the port. False when refused.
bool takePort(IncomingOffer& in)
{
    in.port = in.lines->getRingPort(in.account);
    if (in.port < 0 || in.port >= SipSigControl::PORTS) {
        QV_LOG(ERROR, "SigCtrl::SigRemoteConnect, Cannot take the call because all ports in hunting group "
                          << in.account << " are busy");
        refuse(in, 486);
        return false;
    }
    in.record = in.config->getSIPAccountByPort(in.port);
    if (!in.record->getEnableFxsPort()) {
        QV_LOG(ERROR, "SigCtrl::SigRemoteConnect, Cannot take the call because FXS port is disabled");
        refuse(in, 486);
        return false;
    }
    in.lines->recordReceivedCall(in.port, in.offer.getNumber());
    // Offers that reached the stack after this one and wait for their turn
    // on the bus do not count against it.
    in.stack->lock();
    SIPTransaction* t = in.stack->findTransactionById(in.transactionId);
    int live = in.stack->getNumLiveCallDialogsUpTo(t != nullptr ? t->getDialog() : nullptr);
    in.stack->unlock();
    if (live >= MAX_CALL_DIALOGS) {
        QV_LOG(ERROR, "SigCtrl::SigRemoteConnect, Cannot take the call because too many call dialogs at port "
                          << in.port);
        refuse(in, 486);
        return false;
    }
    return true;
}

// The line of the port the offer goes to, as a call waiting or not, and
// whether it is forwarded. False when refused (all lines busy).
bool chooseLine(IncomingOffer& in)
{
    int port = in.port;
    int s0 = in.lines->getStatus(port, 0);
    int s1 = in.lines->getStatus(port, 1);
    bool offHook = in.lines->isPhoneOffHook(port);
    in.forward = in.record->getForward();
    in.busyForward = in.record->getBusyForward();
    // The port is busy for a busy forward: a call in progress, or the
    // handset off hook. The same test picks line 1 for a forward and
    // decides the forward below.
    bool busy = s0 == CALL_COMMUNICATION || s0 == CALL_ONHOLD || s1 == CALL_COMMUNICATION || s1 == CALL_ONHOLD ||
                offHook;
    in.forwards = in.forward != nullptr || (in.busyForward != nullptr && busy);
    bool mayWait = !in.control.getCallWaitingOff(port) || in.forward != nullptr || in.busyForward != nullptr;
    if (s0 == CALL_IDLE && s1 == CALL_IDLE && !offHook) {
        in.channel = 0;
    } else if (s0 == CALL_IDLE && s1 == CALL_COMMUNICATION && mayWait) {
        in.channel = 0;
        in.callWaiting = true;
    } else if (s1 == CALL_IDLE && s0 == CALL_COMMUNICATION && mayWait) {
        in.channel = 1;
        in.callWaiting = true;
    } else if (in.forwards && s1 == CALL_IDLE) {
        // Line 1 only while it is idle: an offer ringing there already
        // keeps its line and its ring timer.
        in.channel = 1;
        in.callWaiting = true;
    } else if (!in.forwards) {
        QV_LOG(INFO, "SigCtrl::SigRemoteConnect, Cannot take the call because all channels are busy at port "
                         << port << ", status (" << s0 << ":" << s1 << ")");
        refuse(in, 486);
        return false;
    }
    // channel -1 here: both lines taken, yet the call is forwarded.
    return true;
}

// Anonymous call rejection and the check of the Request-URI user. False
// when refused.
bool acceptCaller(IncomingOffer& in)
{
    // Anonymous: no number, "anonymous", or a From without a user part (its
    // number is then only the caller's host).
    char const* number = in.offer.getNumber();
    if (in.record->getAnonymousCallRejection() &&
        (empty(number) || strcasecmp(number, "anonymous") == 0 || in.offer.getFromUsrId() == nullptr)) {
        QV_LOG(INFO, "SigCtrl::SigRemoteConnect, Cannot take the call because anonymous call rejection is on for port "
                         << in.port);
        refuse(in, 433);
        return false;
    }
    char const* requestUser = in.offer.getReqUriUsrId();
    if (in.record->getCheckSipUID() && (requestUser == nullptr || in.record->getUserId() == nullptr ||
                                        strcmp(requestUser, in.record->getUserId()) != 0)) {
        QV_LOG(INFO, "SigCtrl::SigRemoteConnect, Cannot take the call because SIP Incoming UID ("
                         << (requestUser != nullptr ? requestUser : "NULL") << ") does not match my UserID");
        refuse(in, 404);
        return false;
    }
    return true;
}

// The ring timer, before anything is sent: a forward, do-not-disturb or
// 422 cancels it again (a type 1 hunting group goes back to its leader).
void armRingTimer(IncomingOffer& in)
{
    if (in.channel < 0)
        return;
    SIPAccount* record = in.record;
    long now = static_cast<long>(qv_time());
    Timer* timer;
    if (in.config->getHuntingGroup(in.port) != 0)
        timer = new HuntingGroupRingTimer(in.port, in.channel, now + record->getHuntingGroupRingTimeout(), in.control,
                                          in.account, in.transactionId, in.port, in.offer.getName(),
                                          in.offer.getNumber(), in.offer.getAlertInfoUri(),
                                          in.offer.getAlertInfoParam());
    else
        timer = new RingTimer(in.port, in.channel,
                              now + (record->getDelayedForward() != nullptr ? record->getDelayedForwardTimeout()
                                                                            : record->getRingTimeout()),
                              in.control, in.account, in.transactionId);
    in.control.setRingTimer(in.port, in.channel, timer);
    TimerQueue::add(timer);
}

// The response to the INVITE, first that holds: 302 to a forward target,
// 486 for do-not-disturb, 422 for a session interval below the account's
// minimum, else 180 (reliable when the caller offers 100rel). Null when it
// could not be built. Under the stack lock.
SIPResponse* chooseResponse(IncomingOffer& in, SIPRequest& invite, SIPDialog* dialog, SDP* sdp)
{
    SIPAccount* record = in.record;
    SessionTimerInfo* sessionTimer = dialog->getSessionTimer();
    SIPResponse* response = nullptr;
    if (in.forwards) {
        in.outcome = IncomingOffer::FORWARDED;
        char target[SipSigControl::FORWARD_TARGET_SIZE];
        SipSigControl::forwardTarget(target, sizeof target, in.forward != nullptr ? in.forward : in.busyForward,
                                     record->getDialPlanPrefix());
        response = invite.createResponse(dialog, target, in.forward != nullptr ? "unconditional" : "busy");
    } else if (record->getDND()) {
        in.outcome = IncomingOffer::DND;
        response = invite.createResponse(dialog, 486, nullptr);
        if (response != nullptr)
            response->addHeader("Warning", "399 QV \"Do-not-disturb is on\"");
    } else if (sessionTimer != nullptr && sessionTimer->interval > 0 && sessionTimer->interval < record->getMinSe()) {
        // Only a Session-Expires below our minimum is refused; a lower
        // Min-SE alone is raised below.
        in.outcome = IncomingOffer::TOO_SHORT;
        sessionTimer->interval = record->getMinSe();
        sessionTimer->minSe = record->getMinSe();
        response = invite.createResponse(dialog, 422, nullptr);
    } else {
        if (sessionTimer != nullptr && sessionTimer->interval > 0 && sessionTimer->minSe < record->getMinSe())
            sessionTimer->minSe = record->getMinSe();
        response = invite.createResponse(dialog, 180, nullptr);
        if (response != nullptr) {
            response->addHeader(in.stack->getCompactHeader() ? "u" : "Allow-Events", "talk, hold");
            if (in.stack->getEnable100rel() && sdp != nullptr && supports100rel(invite)) {
                response->addHeader("Require", "100rel");
                response->addHeader("RSeq", "100");
            }
        }
    }
    return response;
}

// The line rings: RINGING, and call control told to ring the port (or play
// the call-waiting tone). Under the stack lock.
void ringLine(IncomingOffer& in, SIPTransaction* t, SIPDialog* dialog)
{
    in.lines->setStatus(in.port, in.channel, CALL_RINGING);
    EventManager::getInstance()->postEvent(new EventSigLocalRing(in.offer.getName(), in.offer.getNumber(),
                                                                 in.offer.getAlertInfoUri(),
                                                                 in.offer.getAlertInfoParam(), in.callWaiting,
                                                                 in.port, in.channel));
    // A CANCEL the stack took before the line was bound posted nothing: the
    // ringing ends here.
    in.cancelledMeanwhile = dialog->getState() == SIPDialog::STATE_CANCELLED || !t->isInProgress() ||
                            t->getState() == SIPTransaction::STATE_COMPLETED;
}

// The INVITE's transaction found again by its id; its transaction and
// dialog bound to the port and line; the response chosen and sent; the
// line rung.
void answer(IncomingOffer& in)
{
    in.stack->lock();
    SIPTransaction* t = in.stack->findTransactionById(in.transactionId);
    osip_message_t* message = t != nullptr ? t->getOrigMessage() : nullptr;
    SIPDialog* dialog = t != nullptr ? t->getDialog() : nullptr;
    if (message == nullptr || dialog == nullptr) {
        in.outcome = IncomingOffer::GONE;
    } else {
        SIPRequest invite(message);
        SDP* sdp = dialog->getSDPAndLock();
        SIPResponse* response = chooseResponse(in, invite, dialog, sdp);
        if (in.channel >= 0) {
            t->setPortAndChannel(in.port, in.channel);
            dialog->setPortAndChannel(in.port, in.channel);
        }
        if (response != nullptr) {
            if (in.outcome == IncomingOffer::RING && response->getHeader("RSeq") != nullptr)
                dialog->save100REL(response);
            t->sendResponse(response);
            delete response;
        }
        if (in.outcome == IncomingOffer::RING)
            ringLine(in, t, dialog);
        SDP::release(sdp);
    }
    in.stack->unlock();
}

// Once the stack lock is let go: the ring timer of an offer that does not
// ring is cancelled; do-not-disturb gives the port its splash ring.
void afterAnswer(IncomingOffer& in)
{
    int port = in.port;
    if (in.outcome == IncomingOffer::GONE) {
        QV_LOG(ERROR, "Cannot find transaction by ID " << in.transactionId);
        in.control.cancelRingTimer(port, in.channel);
        return;
    }
    if (in.outcome == IncomingOffer::RING) {
        if (in.cancelledMeanwhile)
            EventManager::getInstance()->postEvent(new EventCallCancelled(port, in.channel));
        return;
    }
    in.control.cancelRingTimer(port, in.channel);
    if (in.outcome == IncomingOffer::DND) {
        if (in.record->getSpecialFeature() != SIPAccount::SF_119)
            in.lines->startSplashRing(port);
        if (in.record->getMWIType() == 2) {
            // The splash ring disturbs a lamp indication: shown again a
            // second later.
            ClockWait(1000).sleep();
            in.lines->setMWI(port, in.lines->getNewVMCount(port) > 0);
        }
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
    IncomingOffer in(*this, *offer, account, stack.get());
    if (!takePort(in) || !chooseLine(in) || !acceptCaller(in))
        return;
    armRingTimer(in);
    answer(in);
    afterAnswer(in);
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
