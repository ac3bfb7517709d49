// Call transfer: CALL_TRANSFER starts the REFER worker (SigTransfer),
// CALL_TRANSFER_FAILED ends what is left of the two calls, and the slots of
// the transfer clean-up timers (XferCleanupTimer).
//
// The clean-up slots are armed by the transfer thread and cancelled or
// released on the main thread; every access goes through the family's lock
// (TimerSlots.h), so a timer's action and a cancel never both act.
#include "SipSigControl.h"

#include "CallEvents.h"
#include "ConfigManager.h"
#include "Event.h"
#include "EventManager.h"
#include "SIPAccount.h"
#include "SIPClientTransaction.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPStack.h"
#include "SigTransfer.h"
#include "TimerQueue.h"
#include "XferCleanupTimer.h"
#include "dbgstream.h"
#include "qv_root.h"

namespace {

const int CALL_IDLE = 0;
const int CALL_ONHOLD = 5;
const int CALL_ENDING = 9;

} // namespace

void SipSigControl::processCallTransfer(Event const* event, int port, int channel)
{
    if (!validLine(port, channel) || event == nullptr)
        return;
    SigCallLines* lines = callLines();
    ConfigManager* config = ConfigManager::getInstance();
    SIPAccount* record = config->getSIPAccountByPort(port);
    int status = lines->getStatus(port, channel);
    if (status == CALL_IDLE && !record->getEnableRingTransfer()) {
        QV_LOG(INFO, "SipSigControl::processCallTransfer on port " << port << ":" << channel
                                                                   << ", port in IDLE state, Call Transfer Ignored.");
        return;
    }
    if (status == CALL_ENDING) {
        QV_LOG(INFO, "SipSigControl::processCallTransfer on port " << port << ":" << channel
                                                                   << ", port in ENDING state, Call Transfer Ignored.");
        return;
    }
    if (lines->getStatus(port, 1 - channel) != CALL_ONHOLD)
        return;
    HeldStack stack = holdSipStack(config->getAccountFromPort(port));
    if (!stack)
        return;
    auto const* transfer = static_cast<EventCallTransfer const*>(event);
    auto* worker = new SigTransfer(*this, std::move(stack), transfer->getTo(), transfer->getAttended(), port, channel);
    worker->start(PThread::PRIORITY_NORMAL);
}

void SipSigControl::processCallTransferFailed(Event const*, int port, int channel)
{
    if (!validLine(port, channel))
        return;
    SigCallLines* lines = callLines();
    ConfigManager* config = ConfigManager::getInstance();
    int other = 1 - channel;
    int line;
    if (lines->getStatus(port, other) != CALL_IDLE)
        line = other;
    else if (lines->getStatus(port, channel) != CALL_IDLE && config->getSIPAccountByPort(port)->getEnableRingTransfer())
        line = channel;
    else
        return;
    if (HeldStack stack = holdSipStack(config->getAccountFromPort(port))) {
        stack->lock();
        SIPDialog* dialog = stack->findCallDialogByPortAndChannel(port, line);
        if (dialog != nullptr && dialog->getState() != SIPDialog::STATE_TERMINATED) {
            if (SIPRequest* bye = dialog->createByeRequest()) {
                SIPClientTransaction* t = dialog->createTransaction();
                t->setPortAndChannel(port, line);
                t->sendRequest(bye);
                delete bye;
            }
        }
        stack->unlock();
    }
    lines->setStatus(port, line, CALL_IDLE);
    // The line's Call session and its count end with it, as for any other
    // ended call (the channel is idle already: no second BYE).
    EventManager::getInstance()->postEvent(new EventCallCompleted(port, line));
}

void SipSigControl::setXferCleanupTimer(int port, int channel)
{
    if (!validLine(port, channel))
        return;
    int account = ConfigManager::getInstance()->getAccountFromPort(port);
    unsigned dialogId = 0;
    if (HeldStack stack = holdSipStack(account)) {
        stack->lock();
        if (SIPDialog* dialog = stack->findCallDialogByPortAndChannel(port, channel))
            dialogId = dialog->getId();
        stack->unlock();
    }
    auto* timer = new XferCleanupTimer(port, channel, static_cast<long>(qv_time()) + XFER_CLEANUP_SECONDS, *this,
                                       account, dialogId);
    // arm() cancels a pending timer of the slot first.
    xferCleanupTimerSlots.arm(xferCleanupTimer[port][channel], timer);
    TimerQueue::add(timer);
}

bool SipSigControl::releaseXferCleanupTimer(int port, int channel, Timer const* timer)
{
    return validLine(port, channel) && xferCleanupTimerSlots.release(xferCleanupTimer[port][channel], timer);
}

bool SipSigControl::hasXferCleanupTimer(int port, int channel)
{
    return validLine(port, channel) && xferCleanupTimerSlots.armed(xferCleanupTimer[port][channel]);
}
