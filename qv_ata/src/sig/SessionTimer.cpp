// Session timers of the calls: the refresh and watcher timer of a line, the
// actions on the answers to this side's requests, and signalling control's
// settling of a dialog's session-timer record on either side of an exchange.
#include "SessionTimer.h"

#include "CallEvents.h"
#include "ConfigManager.h"
#include "EventManager.h"
#include "NewTimerQueue.h"
#include "SIPAccount.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPTransaction.h"
#include "SessionTimerInfo.h"
#include "SipSigControl.h"
#include "dbgstream.h"
#include "qv_root.h"

namespace {

// Call control's channel statuses in which a session timer acts
// (CallControl::CallStatus).
const int CALL_COMMUNICATION = 4;
const int CALL_ONHOLD = 5;

// Min-SE a request that names none (0) stands for (RFC 4028).
const int DEFAULT_MIN_SE = 90;

// Record refresher values once settled: this side refreshes, the peer does.
const int REFRESHER_US = 1;
const int REFRESHER_PEER = 2;
// In a record freshly parsed from a request: the request named the UAC or
// the UAS.
const int NAMED_UAC = 1;
const int NAMED_UAS = 2;

void postFailedInComm(int port, int channel)
{
    EventManager::getInstance()->postEvent(new EventCallFailedInComm(port, channel));
}

} // namespace

void keepSessionTimerRoles(SIPDialog* dialog, SIPRequest* request)
{
    SessionTimerInfo* rec = dialog != nullptr ? dialog->getSessionTimer() : nullptr;
    if (rec == nullptr || request == nullptr || request->getMessage() == nullptr)
        return;
    SessionTimerInfo* own = request->getSessionTimer();
    bool headers = own != nullptr;
    delete own;
    if (headers || rec->interval <= 0)
        return;
    if (rec->refresher == REFRESHER_US)
        rec->refresher = NAMED_UAS;
    else if (rec->refresher == REFRESHER_PEER)
        rec->refresher = NAMED_UAC;
}

// ---------------------------------------------------------------------------
// SessionRefreshTimer

SessionRefreshTimer::SessionRefreshTimer(int port, int channel, long due, bool refresh_, SipSigControl& control_)
    : NewTimer(port, channel, due), refresh(refresh_), control(control_)
{
}

SessionRefreshTimer::~SessionRefreshTimer() = default;

void SessionRefreshTimer::action()
{
    if (!control.releaseSessionRefreshTimer(port, channel, this))
        return;  // cancelled or re-armed meanwhile: the other side acted
    int status = SipSigControl::callLines()->getStatus(port, channel);
    if (status != CALL_COMMUNICATION && status != CALL_ONHOLD) {
        QV_LOG(DEBUG, "SessionRefreshTimer: line " << port << ":" << channel << " in status " << status
                                                   << ", nothing to do");
        return;
    }
    if (refresh) {
        QV_LOG(INFO, "SessionRefreshTimer: refreshing the session on " << port << ":" << channel);
        control.performRefresh(port, channel);
    } else {
        QV_LOG(INFO, "SessionRefreshTimer: no refresh came from the peer on " << port << ":" << channel
                                                                              << ", ending the call");
        postFailedInComm(port, channel);
    }
}

// ---------------------------------------------------------------------------
// Actions on the answers to this side's requests (stack thread, stack lock)

SessionTimer2xxAction::SessionTimer2xxAction(SIPTransaction* transaction) : SIPTransactionAction(transaction) {}

SessionTimer2xxAction::~SessionTimer2xxAction() = default;

int SessionTimer2xxAction::action()
{
    SIPDialog* dialog = transaction != nullptr ? transaction->getDialog() : nullptr;
    if (dialog == nullptr || dialog->getSessionTimer() == nullptr)
        return 0;
    SipSigControl* control = SipSigControl::existingInstance();
    return control != nullptr ? control->uacProcessSessionTimer(dialog) : 0;
}

SessionTimer4xxAction::SessionTimer4xxAction(SIPTransaction* transaction) : SIPTransactionAction(transaction) {}

SessionTimer4xxAction::~SessionTimer4xxAction() = default;

int SessionTimer4xxAction::action()
{
    SIPDialog* dialog = transaction != nullptr ? transaction->getDialog() : nullptr;
    if (dialog == nullptr || dialog->getSessionTimer() == nullptr)
        return 0;
    int code = transaction->getStatusCode();
    if (code != 408 && code != 481)
        return 0;
    QV_LOG(INFO, "SessionTimer4xxAction: the refresh on " << dialog->getPort() << ":" << dialog->getChannel()
                                                          << " was answered " << code << ", ending the call");
    postFailedInComm(dialog->getPort(), dialog->getChannel());
    return 1;
}

// ---------------------------------------------------------------------------
// Signalling control: the slots

void SipSigControl::armSessionRefreshTimer(int port, int channel, int after, bool refresh)
{
    if (!validLine(port, channel))
        return;
    auto* timer = new SessionRefreshTimer(port, channel, qv_uptime() + after, refresh, *this);
    sessionRefreshTimerSlots.arm(sessionRefreshTimer[port][channel], timer);
    NewTimerQueue::add(timer);
}

bool SipSigControl::cancelSessionRefreshTimer(int port, int channel)
{
    return validLine(port, channel) && sessionRefreshTimerSlots.cancel(sessionRefreshTimer[port][channel]);
}

bool SipSigControl::releaseSessionRefreshTimer(int port, int channel, NewTimer const* timer)
{
    return validLine(port, channel) && sessionRefreshTimerSlots.release(sessionRefreshTimer[port][channel], timer);
}

bool SipSigControl::getSessionRefreshTimer(int port, int channel, long& due, bool& refresh)
{
    if (!validLine(port, channel))
        return false;
    Lock lock(sessionRefreshTimerSlots.getMutex());
    auto const* timer = static_cast<SessionRefreshTimer const*>(sessionRefreshTimer[port][channel]);
    if (timer == nullptr)
        return false;
    due = timer->getExpires();
    refresh = timer->getRefresh();
    return true;
}

// ---------------------------------------------------------------------------
// Signalling control: settling a dialog's record

namespace {

// The timer of the line as the record now says: this side refreshes at half
// the interval, or the peer must refresh before the interval less a margin.
void arm(SipSigControl& control, SIPDialog* dialog, SessionTimerInfo* rec, bool weRefresh)
{
    rec->refresher = weRefresh ? REFRESHER_US : REFRESHER_PEER;
    int after = weRefresh ? SessionRefreshTimer::refreshAfter(rec->interval)
                          : SessionRefreshTimer::expiryAfter(rec->interval);
    QV_LOG(INFO, "SigCtrl, session timer on " << dialog->getPort() << ":" << dialog->getChannel() << ": interval "
                                              << rec->interval << " s, " << (weRefresh ? "refresh" : "expiry")
                                              << " in " << after << " s");
    control.armSessionRefreshTimer(dialog->getPort(), dialog->getChannel(), after, weRefresh);
}

} // namespace

void SipSigControl::uasProcessSessionTimer(SIPDialog* dialog)
{
    if (dialog == nullptr)
        return;
    SessionTimerInfo* rec = dialog->getSessionTimer();
    if (rec == nullptr)
        return;
    int port = dialog->getPort();
    int channel = dialog->getChannel();
    if (!validLine(port, channel))
        return;
    cancelSessionRefreshTimer(port, channel);
    SIPAccount const& account = *ConfigManager::getInstance()->getSIPAccountByPort(port);

    // A refresher the request names is kept (RFC 4028: the answer repeats
    // it); the account's default decides only when it names none.
    if (rec->supportedTimer && rec->interval > 0) {
        // The peer asks for a timer. Its interval is kept, also above our
        // own Session-Expires (RFC 4028 lets the answerer keep it).
        rec->requireTimer = 1;
        if (rec->minSe == 0)
            rec->minSe = DEFAULT_MIN_SE;
        if (rec->minSe < account.getMinSe())
            rec->minSe = account.getMinSe();
        bool weRefresh = rec->refresher == NAMED_UAS ||
                         (rec->refresher != NAMED_UAC && account.getUasDefaultRefreshParty() == NAMED_UAS);
        arm(*this, dialog, rec, weRefresh);
    } else if (rec->supportedTimer && account.getRequestTimerAsCallee()) {
        // The peer supports timers without asking for one: we ask.
        rec->requireTimer = 1;
        rec->interval = rec->minSe > 0 && rec->minSe > account.getSessionExpire() ? rec->minSe
                                                                                  : account.getSessionExpire();
        // Never below the account's Min-SE: our refreshes carry it, and we refuse less with 422.
        if (rec->minSe < account.getMinSe())
            rec->minSe = account.getMinSe();
        bool peerRefreshes = rec->refresher == NAMED_UAC ||
                             (rec->refresher != NAMED_UAS && account.getUasDefaultRefreshParty() == NAMED_UAC);
        arm(*this, dialog, rec, !peerRefreshes);
    } else if (!account.getForceTimer()) {
        rec->requireTimer = 0;
        rec->refresher = 0;
        rec->interval = 0;
    } else {
        rec->requireTimer = 1;
        if (rec->interval == 0)
            rec->interval = account.getSessionExpire();
        // Never below the account's Min-SE: our refreshes carry it, and we refuse less with 422.
        if (rec->minSe < account.getMinSe())
            rec->minSe = account.getMinSe();
        arm(*this, dialog, rec, true);
    }
}

int SipSigControl::uacProcessSessionTimer(SIPDialog* dialog)
{
    if (dialog == nullptr)
        return 0;
    SessionTimerInfo* rec = dialog->getSessionTimer();
    if (rec == nullptr)
        return 0;
    int port = dialog->getPort();
    int channel = dialog->getChannel();
    if (!validLine(port, channel))
        return 0;
    cancelSessionRefreshTimer(port, channel);
    SIPAccount const& account = *ConfigManager::getInstance()->getSIPAccountByPort(port);

    if (rec->requireTimer && rec->interval > 0) {
        // The answer of a 2xx names "uac" (1) for us: that stays; none is us.
        if (rec->refresher == 0)
            rec->refresher = REFRESHER_US;
    } else if (rec->interval > 0) {
        if (account.getForceTimer()) {
            rec->refresher = REFRESHER_US;
            rec->requireTimer = 0;
        } else {
            rec->refresher = 0;
            rec->requireTimer = 0;
            rec->interval = 0;
        }
    }
    if (rec->interval <= 0)
        return 0;
    arm(*this, dialog, rec, rec->refresher == REFRESHER_US);
    return 1;
}
