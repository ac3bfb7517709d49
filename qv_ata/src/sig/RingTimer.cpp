// The ring timers of incoming calls: the end of an unanswered call and the
// hunt over the members of a hunting group.
#include "RingTimer.h"

#include "CallEvents.h"
#include "ConfigManager.h"
#include "EventManager.h"
#include "SIPAccount.h"
#include "SIPDialog.h"
#include "SIPStack.h"
#include "SIPTransaction.h"
#include "SigEvents.h"
#include "SipSigControl.h"
#include "TimerQueue.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <cstring>

namespace {

// Ends or moves on the ringing of an unanswered incoming call. Both actions first claim their
// timer from its slot; the plain one then ends the call, while the hunting one asks call control
// for the next port. If that port can ring, the transaction, the dialog and a successor timer move
// to it; otherwise the call ends. The SIP stack is locked only for the short transaction lookups,
// and the transaction is found anew by id each time.
char* copyText(char const* text)
{
    if (text == nullptr)
        return nullptr;
    size_t length = strlen(text);
    char* copy = new char[length + 1];
    memcpy(copy, text, length + 1);
    return copy;
}

// Channel status values as getStatus reports them and setStatus takes them.
const int CALL_IDLE = 0;
const int CALL_RINGING = 3;

} // namespace

// ---------------------------------------------------------------------------
// RingTimer

RingTimer::RingTimer(int port, int channel, long due, SipSigControl& control, int account, int transactionId)
    : Timer(port, channel, due), control(control), account(account), transactionId(transactionId)
{
}

RingTimer::~RingTimer() = default;

void RingTimer::action()
{
    if (!control.releaseRingTimer(port, channel, this))
        return;  // cancelled meanwhile: the cancel acted
    QV_LOG(INFO, "RingTimer: Call timed out on port " << port << ":" << channel << ", transId = " << transactionId);
    EventManager::getInstance()->postEvent(new EventCallTimeout(port, channel));
    control.endUnansweredCall(account, transactionId, port, channel);
}

// ---------------------------------------------------------------------------
// HuntingGroupRingTimer

HuntingGroupRingTimer::HuntingGroupRingTimer(int port, int channel, long due, SipSigControl& control, int account,
                                             int transactionId, int startPort, char const* name, char const* number,
                                             char const* alertInfoUri, char const* alertInfoParam)
    : Timer(port, channel, due), control(control), account(account), transactionId(transactionId),
      startPort(startPort), name(copyText(name)), number(copyText(number)), alertInfoUri(copyText(alertInfoUri)),
      alertInfoParam(copyText(alertInfoParam))
{
}

// The four texts are this timer's own copies; delete[] accepts the ones that stayed null.
HuntingGroupRingTimer::~HuntingGroupRingTimer()
{
    delete[] name;
    delete[] number;
    delete[] alertInfoUri;
    delete[] alertInfoParam;
}

int HuntingGroupRingTimer::leaderOf(int account)
{
    if (account < 0 || account >= SipSigControl::PORTS)
        return 0;
    // The configured group number counts from 1 and ports from 0: 3 gives port 2, while 0 gives -1
    // and falls back to port 0.
    int leader = ConfigManager::getInstance()->getHuntingGroup(account) - 1;
    return leader >= 0 && leader < SipSigControl::PORTS ? leader : 0;
}

void HuntingGroupRingTimer::cancel()
{
    Timer::cancel();
    // The group type is read from the account of the port that is ringing, while the position
    // reset below belongs to the leading account.
    SIPAccount* record = ConfigManager::getInstance()->getSIPAccountByPort(port);
    if (record == nullptr || record->getHuntingGroupType() != 1)
        return;
    int leader = leaderOf(account);
    SipSigControl::callLines()->setHuntingGroupRingPort(account, leader);
    QV_LOG(INFO, "HuntingGroupRingTimer::cancel, reset to active port " << leader << " in hunting group " << account);
}

void HuntingGroupRingTimer::action()
{
    if (!control.releaseRingTimer(port, channel, this))
        return;  // cancelled meanwhile: the cancel acted
    SigCallLines* lines = SipSigControl::callLines();
    ConfigManager* config = ConfigManager::getInstance();
    // Asking also moves the group's position past the port returned, so it is asked once per
    // firing and the answer kept.
    int next = lines->getRingPort(account);

    // Held until the action returns, so the stack can be locked a second time below. An empty hold
    // leaves present false and ends the ringing.
    SipSigControl::HeldStack stack = control.holdSipStack(account);
    bool present = false;
    if (stack) {
        stack->lock();
        present = stack->findTransactionById(transactionId) != nullptr;
        stack->unlock();
    }
    if (!present) {
        EventManager::getInstance()->postEvent(new EventCallTimeout(port, channel));
        return;
    }

    SIPAccount* leaderRecord = config->getSIPAccountByIndex(account);
    // The range test comes first, so no line is queried for -1 or a port beyond the last. One line
    // in use or a lifted handset is enough to count as busy.
    bool nextBusy = next >= 0 && next < SipSigControl::PORTS &&
                    (lines->getStatus(next, 0) != CALL_IDLE || lines->getStatus(next, 1) != CALL_IDLE ||
                     lines->isPhoneOffHook(next));
    // Reaching the start port means the round is complete: with members 0 and 1 and a start at 0,
    // the timer on port 0 moves the call to 1, and the one on port 1 gets 0 back and ends it.
    if (next < 0 || next >= SipSigControl::PORTS || next == startPort || nextBusy) {
        QV_LOG(INFO, "HuntingGroupRingTimer, Hunting group " << account << " ringing timed out on port " << port);
        if (leaderRecord != nullptr && leaderRecord->getHuntingGroupType() == 1) {
            int leader = leaderOf(account);
            lines->setHuntingGroupRingPort(account, leader);
            QV_LOG(INFO, "HuntingGroupRingTimer, reset to active port " << leader << " in hunting group " << account);
        } else if (next >= 0) {
            // Undoes the step getRingPort made past this port, so the group's next call is offered
            // to it first.
            lines->setHuntingGroupRingPort(account, next);
        }
        EventManager::getInstance()->postEvent(new EventCallTimeout(port, channel));
        control.endUnansweredCall(account, transactionId, port, channel);
        return;
    }

    // Without an account record the next member rings for 20 seconds.
    int ringTime = leaderRecord != nullptr ? leaderRecord->getHuntingGroupRingTimeout() : 20;
    QV_LOG(INFO, "HuntingGroupRingTimer, Ringing port " << next << " in hunting group " << account
                                                         << ", time out = " << ringTime);
    // The old port stops: its ring, or the call-waiting tone of an offer
    // that waited on a busy port.
    int other = channel == 0 ? 1 : 0;
    // A ringing line beside an idle one means the phone itself rings; with the other line in use,
    // the call was only signalled by a tone.
    if (lines->getStatus(port, channel) == CALL_RINGING && lines->getStatus(port, other) == CALL_IDLE) {
        lines->stopRing(port);
        config->set(port, "On Hook", 0);
    } else {
        lines->stopTone(port, 0);
    }
    lines->setStatus(port, channel, CALL_IDLE);

    bool moved = false;
    stack->lock();
    // The lock was free since the first lookup, so the earlier result no longer counts. The stack
    // itself is not null here, because present was true.
    SIPTransaction* t = stack->findTransactionById(transactionId);
    if (t != nullptr) {
        t->setPortAndChannel(next, 0);
        if (SIPDialog* d = t->getDialog())
            d->setPortAndChannel(next, 0);
        moved = true;
    }
    stack->unlock();
    if (!moved) {
        // Gone between the two looks (the caller cancelled): the ringing ends.
        EventManager::getInstance()->postEvent(new EventCallTimeout(port, channel));
        return;
    }

    // The start port is handed on unchanged, which lets a later timer notice the full round. The
    // texts are copied again, as this timer's copies go with it.
    auto* successor = new HuntingGroupRingTimer(next, 0, static_cast<long>(qv_time()) + ringTime, control, account,
                                                transactionId, startPort, name, number, alertInfoUri, alertInfoParam);
    // The slot is filled before queueing, since the successor's action does nothing unless its
    // slot holds it.
    control.setRingTimer(next, 0, successor);
    TimerQueue::add(successor);
    lines->setStatus(next, 0, CALL_RINGING);
    EventManager::getInstance()->postEvent(
        new EventSigLocalRing(name, number, alertInfoUri, alertInfoParam, false, next, 0));
}
