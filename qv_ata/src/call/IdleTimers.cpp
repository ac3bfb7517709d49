// The off-hook idle timers: the warning's start and end, and their cancels.
#include "IdleTimers.h"

#include "ATACallControl.h"
#include "ConfigManager.h"
#include "Lock.h"
#include "NewTimerQueue.h"
#include "SIPAccount.h"
#include "qv_root.h"

IdleTimer::IdleTimer(int port_, int channel_, long expires_, NewTimer** owner_)
    : NewTimer(port_, channel_, expires_), owner(owner_)
{
}

IdleTimer::~IdleTimer()
{
    // The slot may already hold a newer timer by the time the queue deletes this one; the
    // comparison leaves that one in place.
    Lock lock(ATACallControl::getIdleTimerLock());
    if (owner && *owner == this)
        *owner = nullptr;
}

void IdleTimer::cancel()
{
    Lock lock(ATACallControl::getIdleTimerLock());
    if (owner && *owner == this)
        *owner = nullptr;
    owner = nullptr;
    NewTimer::cancel();
}

void IdleTimerStart::action()
{
    IdleTimerStop* stop = nullptr;
    {
        Lock lock(ATACallControl::getIdleTimerLock());
        ATACallControl* callControl = ATACallControl::peekInstance();
        // Cancelled (or call control gone) while the queue started us.
        if (!owner || *owner != this || !callControl)
            return;
        // A port without an account gets the howler too, since only an account can disable it.
        SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
        if (!account || !account->getDisableReceiverOffhookTone())
            callControl->playTone(port, Tone::ID_HOWLER, CallControl::TONE_LOCAL);
        callControl->setCanDialOutFlag(port, false);
        // Stored in the slot before it is queued, so a cancel that comes between the unlock and
        // add() already finds it. At an uptime of 1000 s it falls due at 1030 s. It takes its slot
        // from owner, which is therefore cleared only afterwards.
        stop = new IdleTimerStop(port, 0, qv_uptime() + WARNING_SECONDS, owner);
        *owner = stop;
        owner = nullptr;
    }
    // Outside the slot lock: the queue's mutex goes before it.
    NewTimerQueue::add(stop);
}

void IdleTimerStop::action()
{
    Lock lock(ATACallControl::getIdleTimerLock());
    ATACallControl* callControl = ATACallControl::peekInstance();
    if (!owner || *owner != this || !callControl)
        return;
    *owner = nullptr;
    owner = nullptr;
    callControl->stopTone(port, CallControl::TONE_BOTH);
}

void IdleTimerStop::cancel()
{
    // action() and IdleTimer::cancel() take this lock again, so it must be recursive.
    Lock lock(ATACallControl::getIdleTimerLock());
    action();
    IdleTimer::cancel();
}
