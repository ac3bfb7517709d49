// The message-waiting subscription: the SUBSCRIBE the signalling thread
// sends (a refresh inside the subscription dialog while it lives, else a new
// one), the refresh time of a granted subscription, and the message
// summaries, which set the port's new-message count and arm the timer that
// shows it.
#include "SipSigControl.h"

#include "ConfigManager.h"
#include "MwiTimer.h"
#include "SIPClientTransaction.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPStack.h"
#include "SigEvents.h"
#include "dbgstream.h"
#include "qv_root.h"

// Seconds to wait before refreshing. A grant of 0 is taken as 3600, and grants of 1 to 10 are
// raised to 15.
int SipSigControl::subscriptionRefreshInterval(int granted)
{
    int b;
    if (granted == 0)
        b = 3600;
    else if (granted >= 1 && granted <= 10)
        b = 15;
    else
        b = granted;
    // Half the time up to 1200, above that 600 seconds before expiry; both rules give 600 at 1200.
    // So 0 gives 3000, 5 gives 7 and 1800 gives 1200.
    return b <= 1200 ? b / 2 : b - 600;
}

// Blocks until the transaction has a final response or the wait fails. The next refresh time is
// not set here but in processSigSubscribed.
void SipSigControl::performMWISubscription(int i)
{
    if (!validAccount(i))
        return;
    HeldStack held = holdSipStack(i);
    SIPStack* stack = held.get();
    if (stack == nullptr)
        return;
    // Cleared before sending, so an attempt that is not granted leaves no old refresh time behind.
    mwiRefreshTime[i].store(0);
    int expires = regExpires[i].load();

    // The subscription dialog, kept alive by a use count while it is used.
    stack->lock();
    // Lookup and use count both happen under the stack lock, so the dialog cannot go away between
    // them.
    SIPDialog* dialog = stack->findMWISubscriberDialog();
    if (dialog != nullptr)
        dialog->lock();
    stack->unlock();

    SIPRequest* request;
    SIPClientTransaction* t;
    // A terminated dialog is treated like a missing one: the request is created by the stack,
    // outside any dialog.
    if (dialog != nullptr && dialog->getState() != SIPDialog::STATE_TERMINATED) {
        request = dialog->createMWISubscribeRequest(expires);
        if (request != nullptr) {
            dialog->clearTransaction();
            t = dialog->createTransaction();
        }
    } else {
        request = stack->createMWISubscribeRequest(expires);
        if (request != nullptr)
            t = stack->createTransaction();
    }
    // Nothing was sent, but the dialog's use count must still be given back.
    if (request == nullptr) {
        if (dialog != nullptr)
            dialog->unlock();
        return;
    }

    t->lock();
    t->sendRequest(request);
    // The request still belongs to this function after sending.
    delete request;
    int status = -1;
    int retryAfter = 0;
    int r;
    // Provisional responses keep the loop going: 100 waits again, 200 or 481 ends it. A nonzero
    // result also ends it, possibly with status still -1, which the check for 300 and above
    // ignores.
    do {
        r = t->waitForResponse(status, retryAfter);
        QV_LOG(INFO, "SigCtrl::performMWISubscription: Transaction got code " << r << " " << status
                                                                                << " proxy:" << stack->getProxyUrl());
    } while (r == 0 && status < 200);
    t->unlock();
    // After a refusal the dialog is given up and the Call-ID reset, so the next attempt starts a
    // new subscription instead of refreshing this one.
    if (status >= 300) {
        stack->resetMWISubscribeCallId();
        if (dialog != nullptr)
            dialog->setState(SIPDialog::STATE_TERMINATED);
    }
    if (dialog != nullptr)
        dialog->unlock();
}

void SipSigControl::processSigSubscribed(Event const* event, int, int)
{
    auto const* e = static_cast<EventSigSubscribed const*>(event);
    int i = mapPortToAcct(e->getNetPort());
    if (i < 0)
        return;
    int b = subscriptionRefreshInterval(e->getExpires());
    // Stored as an absolute time: a grant of 3600 sets it 3000 seconds from now.
    mwiRefreshTime[i].store(static_cast<int32_t>(qv_time() + b));
    // A granted subscription starts the retry count afresh.
    mwiRetries[i].store(0);
    HeldStack stack = holdSipStack(i);
    QV_LOG(INFO, "SigCtrl::processSigSubscribed: Acct:" << i << " subscribed to MWI; Next subscription in " << b
                                                        << " seconds on proxy "
                                                        << (stack ? stack->getProxyUrl() : ""));
}

void SipSigControl::processSigMwi(Event const* event, int, int)
{
    auto const* e = static_cast<EventSigMwi const*>(event);
    int port = mapPortToAcct(e->getNetPort());
    if (port < 0)
        return;
    // The count is stored before the timer is armed, so the timer finds the new value. The
    // old-message count is only logged.
    callLines()->setNewVMCount(port, e->getNewVM());
    MwiTimer::arm(port, 0, 3, &mwiTimer[port], mwiTimerSlots);
    QV_LOG(INFO, "Voice mail for acct " << port << ": " << e->getNewVM() << "/" << e->getOldVM());
}
