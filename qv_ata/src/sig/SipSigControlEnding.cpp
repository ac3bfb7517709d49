// The SIP side of the end of a call and of signals during a call: BYE for a
// completed or failed call, the abandon of an outgoing call, the timers of
// the call cleared, and INFO requests for a hook flash and for digits.
// Each handler runs on the main thread before call control's handler of the
// same event, so it sees the channel's status as call control left it.
#include "SipSigControl.h"

#include "ConfigManager.h"
#include "Event.h"
#include "NewTimer.h"
#include "SIPAccount.h"
#include "SIPClientTransaction.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPStack.h"
#include "SigEvents.h"
#include "Timer.h"
#include "dbgstream.h"

namespace {

const int CALL_IDLE = 0;
const int CALL_RINGING = 3;
const int CALL_COMMUNICATION = 4;
const int CALL_TRANSFERRED = 6;
const int CALL_REMOTE_TRANSFERRED = 7;
const int CALL_HANGUP = 8;
const int CALL_ENDING = 9;
const int CALL_ENDING_WAIT = 20;

// DTMF by SIP INFO (SIPAccount::DTMF_METHOD).
const int DTMF_SIP_INFO = SIPAccount::SIP_INFO;
const int DTMF_INFO_DURATION_MS = 240;

// Names of the channel statuses for the log.
char const* statusName(int status)
{
    static char const* const names[] = {
        "CALL_IDLE",           "CALL_DIALING",
        "CALL_DIALED",         "CALL_RINGING",
        "CALL_COMMUNICATION",  "CALL_ONHOLD",
        "CALL_TRANSFERRED",    "CALL_REMOTE_TRANSFERRED",
        "CALL_HANGUP",         "CALL_ENDING",
        "FXO_INCOMING_RING",   "FXO_READY_TO_DIAL",
        "FXO_WAIT_DIAL_TONE",  "FXO_RING_THRU",
        "FXO_WAIT_FOR_DIGITS", "FXO_WAIT_FOR_PSTN_ORIG_PIN",
        "FXO_WAIT_FOR_PSTN_TERM_PIN", "FXO_PIN_RECEIVED",
        "FXO_PIN_FAILED",      "CALL_ONHOLD_WAIT",
        "CALL_ENDING_WAIT"};
    return status >= 0 && status < static_cast<int>(sizeof names / sizeof names[0]) ? names[status] : "UNKNOWN";
}

// The status of the line, logged under the handler's name with the statuses
// of both lines of the port.
int loggedStatus(char const* handler, SigCallLines* lines, int port, int channel)
{
    int status = lines->getStatus(port, channel);
    QV_LOG(INFO, handler << ", port " << port << ":" << channel << " status (" << statusName(lines->getStatus(port, 0))
                         << ":" << statusName(lines->getStatus(port, 1)) << ")");
    return status;
}

// Hands a request built in the dialog to a new client transaction of the
// dialog bound to the port and line; nothing waits for its answer. The
// wrapper is deleted, the message is the transaction's.
void sendInDialog(SIPDialog* dialog, SIPRequest* request, int port, int channel)
{
    SIPClientTransaction* t = dialog->createTransaction();
    if (t != nullptr) {
        t->setPortAndChannel(port, channel);
        t->sendRequest(request);
    } else {
        request->freeMessage();
    }
    delete request;
}

} // namespace

void SipSigControl::processCallCompleted(Event const*, int port, int channel)
{
    if (!validLine(port, channel))
        return;
    SigCallLines* lines = callLines();
    int status = loggedStatus("SigCtrl::processCallCompleted", lines, port, channel);
    if (status == CALL_HANGUP || status == CALL_TRANSFERRED || status == CALL_REMOTE_TRANSFERRED) {
        xferCleanupTimerSlots.cancel(xferCleanupTimer[port][channel]);
        HeldStack stack = holdSipStack(ConfigManager::getInstance()->getAccountFromPort(port));
        // One BYE for every confirmed dialog of the line; each is ended
        // whether its BYE could be built or not.
        while (stack) {
            stack->lock();
            SIPDialog* dialog = stack->findConfirmedDialogByPortAndChannel(port, channel);
            if (dialog == nullptr) {
                stack->unlock();
                break;
            }
            if (SIPRequest* bye = dialog->createByeRequest()) {
                QV_LOG(INFO, "SigCtrl::processCallCompleted, send BYE to dialog " << dialog->getId() << " state "
                                                                                  << SIPDialog::stateName(dialog->getState()));
                sendInDialog(dialog, bye, port, channel);
            }
            dialog->setState(SIPDialog::STATE_TERMINATED);
            stack->unlock();
        }
    }
    lines->setStatus(port, channel, CALL_IDLE);
    sessionRefreshTimerSlots.cancel(sessionRefreshTimer[port][channel]);
    faxRxWaitDISTimerSlots.cancel(faxRxWaitDISTimer[port]);
}

void SipSigControl::processCallCancelled(Event const*, int port, int channel)
{
    if (!validLine(port, channel))
        return;
    SigCallLines* lines = callLines();
    int status = loggedStatus("SigCtrl::processCallCancelled", lines, port, channel);
    if (status == CALL_ENDING || status == CALL_ENDING_WAIT) {
        // The outgoing call is abandoned: its waiting Call thread wakes and
        // the stack sends the CANCEL.
        if (HeldStack stack = holdSipStack(ConfigManager::getInstance()->getAccountFromPort(port)))
            stack->cancelCall(port, channel);
    }
    cancelRingTimer(port, channel);
    faxRxWaitDISTimerSlots.cancel(faxRxWaitDISTimer[port]);
}

void SipSigControl::processCallFailedInComm(Event const*, int port, int channel)
{
    if (!validLine(port, channel))
        return;
    SigCallLines* lines = callLines();
    int status = loggedStatus("SigCtrl::processCallFailedInComm", lines, port, channel);
    if (status != CALL_IDLE) {
        xferCleanupTimerSlots.cancel(xferCleanupTimer[port][channel]);
        if (HeldStack stack = holdSipStack(ConfigManager::getInstance()->getAccountFromPort(port))) {
            stack->lock();
            SIPDialog* dialog = stack->findCallDialogByPortAndChannel(port, channel);
            if (dialog != nullptr && dialog->getState() != SIPDialog::STATE_TERMINATED) {
                if (SIPRequest* bye = dialog->createByeRequest())
                    sendInDialog(dialog, bye, port, channel);
            }
            stack->unlock();
        }
    }
    sessionRefreshTimerSlots.cancel(sessionRefreshTimer[port][channel]);
}

void SipSigControl::processPhoneFlash(Event const*, int port, int channel)
{
    if (!validLine(port, channel))
        return;
    SigCallLines* lines = callLines();
    ConfigManager* config = ConfigManager::getInstance();
    if (!config->getSIPAccountByPort(port)->getSendFlashEvent() ||
        lines->getDTMFMethodNegotiated(port, channel) != DTMF_SIP_INFO)
        return;
    // The flash goes out on the call that talks: this line, else the other.
    int other = channel == 0 ? 1 : 0;
    int line = lines->getStatus(port, channel) == CALL_COMMUNICATION ? channel
               : lines->getStatus(port, other) == CALL_COMMUNICATION ? other
                                                                      : -1;
    if (line < 0)
        return;
    HeldStack stack = holdSipStack(config->getAccountFromPort(port));
    if (!stack)
        return;
    stack->lock();
    SIPDialog* dialog = stack->findCallDialogByPortAndChannel(port, line);
    if (dialog != nullptr) {
        if (SIPRequest* info = dialog->createHookFlashInfoRequest())
            sendInDialog(dialog, info, port, line);
    }
    stack->unlock();
}

void SipSigControl::processSigDTMF(Event const* event, int port, int channel)
{
    if (!validLine(port, channel))
        return;
    SigCallLines* lines = callLines();
    int status = lines->getStatus(port, channel);
    if (lines->getDTMFMethodNegotiated(port, channel) != DTMF_SIP_INFO)
        return;
    if (!(status == CALL_COMMUNICATION || (status == CALL_RINGING && lines->hasEarlyMedia(port, channel))))
        return;
    HeldStack stack = holdSipStack(ConfigManager::getInstance()->getAccountFromPort(port));
    if (!stack)
        return;
    char digit = static_cast<EventSigDTMF const*>(event)->getDigit();
    stack->lock();
    SIPDialog* dialog = stack->findCallDialogByPortAndChannel(port, channel);
    if (dialog != nullptr) {
        if (SIPRequest* info = dialog->createDTMFInfoRequest(digit, DTMF_INFO_DURATION_MS))
            sendInDialog(dialog, info, port, channel);
    }
    stack->unlock();
}
