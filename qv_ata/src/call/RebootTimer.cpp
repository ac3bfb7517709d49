// Temporary stand-in for call control's reboot timer until the call control subsystem lands.
#include "RebootTimer.h"

#include "Call.h"
#include "TimerQueue.h"
#include "Utils.h"
#include "qv_root.h"

RebootTimer::RebootTimer(long expires_) : Timer(-1, -1, expires_) {}

RebootTimer::~RebootTimer() = default;

void RebootTimer::action()
{
    if (Call::getCallCount() == 0)
        safe_reboot();
    TimerQueue::add(new RebootTimer(static_cast<long>(qv_time()) + RETRY_SECONDS));
}
