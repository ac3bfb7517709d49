// The message-waiting indication timer of a port.
#include "MwiTimer.h"

#include "SipSigControl.h"
#include "TimerQueue.h"
#include "dbgstream.h"
#include "qv_root.h"

// Brings a port's message-waiting indication in line with its voice-mail count once the port is
// quiet. While the port is in use, each firing arms a new timer in the same slot, so the wait
// repeats until the port is idle or the slot is cancelled.
MwiTimer::MwiTimer(int port, int channel, long due, Timer** slot, TimerSlots<Timer>& family)
    : Timer(port, channel, due), slot(slot), family(family)
{
}

MwiTimer::~MwiTimer() = default;

void MwiTimer::arm(int port, int channel, long seconds, Timer** slot, TimerSlots<Timer>& family)
{
    auto* timer = new MwiTimer(port, channel, static_cast<long>(qv_time()) + seconds, slot, family);
    family.arm(*slot, timer);
    TimerQueue::add(timer);
}

void MwiTimer::action()
{
    if (!family.release(*slot, this))
        return;  // re-armed or cancelled meanwhile
    SigCallLines* lines = SipSigControl::callLines();
    int other = channel == 0 ? 1 : 0;
    if (!lines->isPhoneOffHook(port) && lines->getStatus(port, channel) == 0 && lines->getStatus(port, other) == 0) {
        // The count is read now, not when arming, so changes during the wait are included.
        lines->setMWI(port, lines->getNewVMCount(port) > 0);
        return;
    }
    QV_LOG(INFO, "Message-waiting indication of port " << port << " waits 30 s for the line to be idle");
    // The release above emptied the slot, so a new timer can take it.
    arm(port, channel, 30, slot, family);
}
