// The 60 s clean-up of an attended transfer.
#include "XferCleanupTimer.h"

#include "CallEvents.h"
#include "EventManager.h"
#include "SIPClientTransaction.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPStack.h"
#include "SipSigControl.h"
#include "dbgstream.h"

namespace {

const int CALL_IDLE = 0;
// Only a line still in this state is set idle by the action; any other status is left as it
// stands.
const int CALL_REMOTE_TRANSFERRED = 7;

} // namespace

// The control is kept as a reference and action() calls it first, so it must still exist whenever
// the timer fires. The due time is absolute: setXferCleanupTimer passes the current time plus the
// delay.
XferCleanupTimer::XferCleanupTimer(int port, int channel, long due, SipSigControl& control, int account,
                                   unsigned dialogId)
    : Timer(port, channel, due), control(control), account(account), dialogId(dialogId)
{
}

XferCleanupTimer::~XferCleanupTimer() = default;

void XferCleanupTimer::action()
{
    if (!control.releaseXferCleanupTimer(port, channel, this))
        return;  // cancelled meanwhile: the cancel acted
    QV_LOG(INFO, "XferCleanupTimer::action, Transfer timed out on port " << port << ":" << channel);
    // An empty stack skips only the BYE; the line is still handled below.
    if (SipSigControl::HeldStack stack = control.holdSipStack(account)) {
        stack->lock();
        // Id 0 skips the lookup, so no BYE is sent when no dialog was recorded at arming.
        SIPDialog* dialog = dialogId != 0 ? stack->findCallDialogById(dialogId) : nullptr;
        if (dialog != nullptr && dialog->getState() != SIPDialog::STATE_TERMINATED) {
            if (SIPRequest* bye = dialog->createByeRequest()) {
                dialog->clearInTransfer();
                SIPClientTransaction* t = dialog->createTransaction();
                t->setPortAndChannel(port, channel);
                t->sendRequest(bye);
                // The request is still owned here after sending and is deleted on this path only,
                // as a null one never enters the block.
                delete bye;
            }
        }
        stack->unlock();
    }
    // This runs after the stack is unlocked, so the line change and the posted event do not happen
    // under the stack's lock.
    SigCallLines* lines = SipSigControl::callLines();
    if (lines->getStatus(port, channel) == CALL_REMOTE_TRANSFERRED) {
        lines->setStatus(port, channel, CALL_IDLE);
        EventManager::getInstance()->postEvent(new EventXferOrigCallCompleted(port, channel));
    }
}
