// The DIS wait of a port after a fax answer tone.
#include "FaxRxWaitDISTimer.h"

#include "EventManager.h"
#include "SystemEvents.h"
#include "TimerQueue.h"
#include "dbgstream.h"
#include "qv_root.h"

// Turns a missing fax answer signal into the same event a detected one posts. Arming puts one
// timer in both the port's slot and the wall-clock queue, and the action acts only if it can still
// take itself out of that slot.
FaxRxWaitDISTimer::FaxRxWaitDISTimer(int port, int channel, long due, Timer** slot, TimerSlots<Timer>& family)
    : Timer(port, channel, due), slot(slot), family(family)
{
}

FaxRxWaitDISTimer::~FaxRxWaitDISTimer() = default;

void FaxRxWaitDISTimer::arm(int port, int channel, Timer** slot, TimerSlots<Timer>& family)
{
    auto* timer = new FaxRxWaitDISTimer(port, channel, static_cast<long>(qv_time()) + WAIT_SECONDS, slot, family);
    // The slot comes before the queue: a timer that fired without being in its slot would do
    // nothing.
    family.arm(*slot, timer);
    TimerQueue::add(timer);
}

void FaxRxWaitDISTimer::action()
{
    if (!family.release(*slot, this))
        return;  // cancelled or re-armed meanwhile
    QV_LOG(DEBUG, "FaxRxWaitDISTimer: no DIS on port " << port << ":" << channel << ", switching to T.38");
    EventManager::getInstance()->postEvent(new EventFaxRxDetected(port, channel));
}
