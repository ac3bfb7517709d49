// Call events that end a call or a call attempt: the far end hanging up
// (SIG_REMOTE_DISCONNECT), a call over (CALL_COMPLETED), a failed attempt
// (CALL_FAILED), an incoming call cancelled or rung out (CALL_CANCELLED,
// CALL_TIMEOUT), and a call failed while up (CALL_FAILED_IN_COMM). They play
// the busy or reorder tone, ring the phone back to a held call, return the
// channels to idle, refresh the hook-state key and the message-waiting lamp,
// and post the events that further endings depend on.
//
// Every handler runs on the main thread after signalling control has sent
// the BYE or CANCEL of the event. The statuses are decided and set under
// statusLock; tones, rings, posts, key writes and the loop-current
// disconnect (which sleeps for its time) come after it is released.
#include "ATACallControl.h"
#include "Call.h"

#include "CallEvents.h"
#include "ConfigManager.h"
#include "EventManager.h"
#include "Lock.h"
#include "SIPAccount.h"
#include "Vinetic.h"
#include "dbgstream.h"

namespace {

void post(Event* event)
{
    EventManager::getInstance()->postEvent(event);
}

void setHookKey(int port, char const* text)
{
    ConfigManager::getInstance()->set(port, text, 0);
}

void traceLine(LOG_PRIORITY level, char const* name, CallControl const& cc, int port, int channel)
{
    char const* own = CallControl::getCallStatus(cc.getStatus(port, channel));
    char const* other = CallControl::getCallStatus(cc.getStatus(port, 1 - channel));
    QV_LOG(level, name << " on port " << port << ":" << channel << ", status = " << own << "/" << other);
}

} // namespace

void ATACallControl::processSigRemoteDisconnect(int port, int channel)
{
    if (!validLine(port, channel))
        return;
    traceLine(DEBUG, "ATACtrl::processSigRemoteDisconnect", *this, port, channel);
    if (getPortType(port))
        return;
    int other = 1 - channel;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    bool onHook = !phoneOffHook[port].load();
    bool busy = false;
    bool stopRinging = false;
    bool completed = false;
    bool cancelOther = false;
    bool reminder = false;
    bool xferOrig = false;
    {
        Lock lock(statusLock);
        CallStatus s = statusOf(port, channel);
        CallStatus o = statusOf(port, other);
        switch (s) {
        case CALL_COMMUNICATION:
            callStatus[port][channel] = CALL_ENDING;
            // No call goes on on the port: the user hears that this one ended.
            busy = o != CALL_COMMUNICATION;
            completed = true;
            break;
        case CALL_ONHOLD:
            stopRinging = onHook; // a reminder ring may run
            callStatus[port][channel] = CALL_ENDING;
            completed = true;
            if (o == CALL_ONHOLD_WAIT) {
                // The second call was put on hold while it rang: it goes too.
                callStatus[port][other] = CALL_ENDING;
                cancelOther = true;
            }
            break;
        case CALL_REMOTE_TRANSFERRED:
            callStatus[port][channel] = CALL_ENDING;
            completed = true;
            reminder = o == CALL_ONHOLD && onHook && !account->getDisableReminderRing();
            break;
        case CALL_TRANSFERRED:
            if (account->getEnableRingTransfer()) {
                callStatus[port][channel] = CALL_ENDING;
                completed = true;
            } else {
                xferOrig = true; // the transfer ends the call
            }
            break;
        default:
            break;
        }
    }
    if (stopRinging)
        stopRing(port);
    if (busy) {
        playTone(port, Tone::ID_BUSY, TONE_LOCAL);
        canDialOut[port].store(false); // until the phone hangs up
    }
    if (completed)
        post(new EventCallCompleted(port, channel));
    if (cancelOther)
        post(new EventCallCancelled(port, other));
    if (reminder)
        startRing(port, RingCadence::REMINDER);
    if (xferOrig)
        post(new EventXferOrigCallCompleted(port, channel));
}

void ATACallControl::processCallCompleted(int port, int channel)
{
    if (!validLine(port, channel))
        return;
    traceLine(INFO, "ATACtrl::processCallCompleted", *this, port, channel);
    bool otherIdle;
    {
        Lock lock(statusLock);
        CallInfo& info = callInfo[port][channel];
        info.call = nullptr;
        info.rtp = nullptr;
        info.srtpStatus.store(SDPMedia::SRTP_STATUS_NONE);
        // Signalling control has ended the SIP side and left the channel
        // idle already; it stays so.
        callStatus[port][channel] = CALL_IDLE;
        otherIdle = statusOf(port, 1 - channel) == CALL_IDLE;
    }
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    bool onHook = !phoneOffHook[port].load();
    if (otherIdle) {
        setHookKey(port, onHook ? "On Hook" : "Off Hook");
        if (onHook && account->getMWIType() == 2)
            setMWI(port, newVMCount[port].load() > 0);
        vinetic->disableDetectFaxSilence(port, channel);
    }
    if (account->getEnableStarCode3WC())
        canConference[port].store(false);
    // An off-hook user keeps hearing the busy tone of a far-end hang-up.
    if (onHook)
        stopTone(port, TONE_BOTH);
}

void ATACallControl::processCallFailed(Event const* event, int port, int channel)
{
    if (!validLine(port, channel))
        return;
    int code = static_cast<EventCallFailed const*>(event)->getStatusCode();
    traceLine(INFO, "ATACtrl::processCallFailed", *this, port, channel);
    int other = 1 - channel;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    bool onHook = !phoneOffHook[port].load();
    bool reminderOn = !account->getDisableReminderRing();
    // The rows of the failure table, first match.
    enum Row {
        IDLE_ROW,
        HOLD_WAIT_ROW,
        RINGING_HELD_ROW,
        TRANSFER_ROW,
        REFERRED_ROW,
        REFER_ROW,
        BUSY_ROW,
        EARLY_DIAL_ROW,
        REORDER_ROW
    };
    Row row;
    bool otherKeepsLine;
    {
        Lock lock(statusLock);
        CallStatus s = statusOf(port, channel);
        CallStatus o = statusOf(port, other);
        otherKeepsLine = o == CALL_ONHOLD || o == CALL_ONHOLD_WAIT || o == CALL_COMMUNICATION;
        // The call to a REFER target failed while the referred call goes on
        // (marked by the transfer call itself: its session may be gone).
        bool referCall = callInfo[port][channel].referCallFailed;
        callInfo[port][channel].referCallFailed = false;
        if (s == CALL_IDLE) {
            row = IDLE_ROW;
        } else if (s == CALL_ONHOLD_WAIT) {
            row = HOLD_WAIT_ROW;
            callStatus[port][channel] = CALL_IDLE;
        } else if (s == CALL_RINGING && o == CALL_ONHOLD && onHook) {
            row = RINGING_HELD_ROW;
            callStatus[port][channel] = CALL_IDLE;
        } else if (s == CALL_TRANSFERRED || s == CALL_REMOTE_TRANSFERRED) {
            row = TRANSFER_ROW; // the call being transferred stays
            callStatus[port][channel] = CALL_COMMUNICATION;
        } else if (s == CALL_DIALING && referCall) {
            // It failed before it rang: the referred call is back as it was,
            // with no tone over it; the referrer learns of it by NOTIFY.
            row = REFERRED_ROW;
            callStatus[port][channel] = CALL_COMMUNICATION;
        } else if (s == CALL_RINGING && (referCall || (callInfo[port][channel].call != nullptr &&
                                                       callInfo[port][channel].call->getReferDialogId() != 0))) {
            // It failed while the target rang (the session's Call is
            // released under this lock, so the pointer is live): status kept.
            row = REFER_ROW;
        } else if (code == 486) {
            row = BUSY_ROW;
            callStatus[port][channel] = CALL_ENDING;
        } else if (code == 484 && account->getEarlyDial()) {
            row = EARLY_DIAL_ROW; // the Call thread goes on collecting digits
        } else {
            row = REORDER_ROW;
            callStatus[port][channel] = CALL_ENDING;
        }
        if (row == HOLD_WAIT_ROW)
            reminderOn = reminderOn && o == CALL_ONHOLD && onHook;
    }
    // Loop-current disconnect signals the far end's hang-up to the phone;
    // not while the user still dials (484 with early dial), nor for a
    // channel that has no call.
    if (account->getEnableCurrentDisconnect() && !getPortType(port) && !otherKeepsLine && row != IDLE_ROW &&
        row != EARLY_DIAL_ROW && row != REFERRED_ROW) {
        QV_LOG(INFO, "ATACtrl Loop current disconnect on port " << port);
        vinetic->currentDisconnect(port, channel, account->getCurrectDiscThreshold());
    }
    switch (row) {
    case IDLE_ROW:
        vinetic->disableDetectFaxSilence(port, channel);
        break;
    case HOLD_WAIT_ROW:
    case RINGING_HELD_ROW:
        if (reminderOn)
            startRing(port, RingCadence::REMINDER);
        break;
    case TRANSFER_ROW:
    case REFER_ROW:
    case REORDER_ROW:
        playTone(port, Tone::ID_REORDER, TONE_LOCAL);
        break;
    case BUSY_ROW:
        playTone(port, Tone::ID_BUSY, TONE_LOCAL);
        break;
    case EARLY_DIAL_ROW:
    case REFERRED_ROW:
        break;
    }
    if (row == REFER_ROW || row == BUSY_ROW || row == EARLY_DIAL_ROW || row == REORDER_ROW) {
        if (account->getEnableStarCode3WC() && canConference[port].load())
            canConference[port].store(false);
    }
}

void ATACallControl::processCallCancelled(int port, int channel)
{
    if (!validLine(port, channel))
        return;
    traceLine(INFO, "ATACtrl::processCallCancelled", *this, port, channel);
    stopTone(port, TONE_BOTH); // a call-waiting tone ends
    bool otherIdle = getStatus(port, 1 - channel) == CALL_IDLE;
    if (otherIdle) {
        stopRing(port);
        setHookKey(port, "On Hook");
        SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
        if (account->getMWIType() == 2)
            setMWI(port, newVMCount[port].load() > 0);
    }
    setStatus(port, channel, CALL_IDLE);
    vinetic->disableDetectFaxSilence(port, channel);
}

void ATACallControl::processCallFailedInComm(int port, int channel)
{
    if (!validLine(port, channel))
        return;
    traceLine(INFO, "ATACtrl::processCallFailedInComm", *this, port, channel);
    bool reorder;
    {
        Lock lock(statusLock);
        CallStatus s = statusOf(port, channel);
        reorder = s != CALL_IDLE && s != CALL_COMMUNICATION && statusOf(port, 1 - channel) != CALL_COMMUNICATION;
    }
    if (reorder)
        playTone(port, Tone::ID_REORDER, TONE_LOCAL);
}
