// RebootTimer: the reboot, or the next try 30 s later while calls exist.
#include "RebootTimer.h"

#include "Call.h"
#include "TimerQueue.h"
#include "Utils.h"
#include "dbgstream.h"
#include "qv_root.h"

RebootTimer::RebootTimer(int port_, int channel_, long expires_) : Timer(port_, channel_, expires_) {}

RebootTimer::~RebootTimer() = default;

void RebootTimer::action()
{
    int calls = Call::getCallCount();
    if (calls == 0)
        safe_reboot();
    QV_LOG(DEBUG, "RebootTimer::action, " << calls << " call(s) up, reboot put off for " << RETRY_SECONDS << " s");
    cancel();
    // A fresh timer is queued instead of this one being rearmed; with qv_time() at 1000 it is due
    // at 1030. The count is taken anew then, so calls can put the reboot off repeatedly.
    TimerQueue::add(new RebootTimer(port, channel, static_cast<long>(qv_time()) + RETRY_SECONDS));
}
