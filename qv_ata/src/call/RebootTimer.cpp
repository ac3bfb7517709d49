// Temporary stand-in for call control's reboot timer until the call control subsystem lands.
#include "RebootTimer.h"

#include "Call.h"
#include "TimerQueue.h"
#include "Utils.h"
#include "qv_root.h"

RebootTimer::RebootTimer(int port_, int channel_, long expires_) : Timer(port_, channel_, expires_) {}

RebootTimer::~RebootTimer() = default;

void RebootTimer::action()
{
    if (Call::getCallCount() == 0)
        safe_reboot();
    cancel();
    TimerQueue::add(new RebootTimer(port, channel, static_cast<long>(qv_time()) + RETRY_SECONDS));
}
