/*
 * Wraps one lazily created TimerList behind a mutex-guarded singleton: add() stores a timer and
 * then tells the event manager, and run() fires what is due at the current second.
 */
#include "TimerQueue.h"

#include "EventManager.h"

#include "qv_root.h"

#include <mutex>

namespace {

std::mutex g_instanceMutex;
TimerQueue* g_instance = nullptr;

} // namespace

TimerQueue* TimerQueue::getInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance)
        g_instance = new TimerQueue();
    return g_instance;
}

void TimerQueue::deleteInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

void TimerQueue::add(Timer* timer)
{
    if (!timer)
        return;
    // The timer is in the list before the event manager is told, so a pass prompted by that call
    // can already find it.
    getInstance()->timers.add(timer);
    EventManager::timerQueued();
}

void TimerQueue::run()
{
    timers.runDue(static_cast<long>(qv_time()));
}

int TimerQueue::size() const
{
    return timers.size();
}
