/*
 * Creates the uptime timer queue on first use and passes it the current uptime on each run.
 */
#include "NewTimerQueue.h"

#include "qv_root.h"

#include <mutex>

namespace {

std::mutex g_instanceMutex;
NewTimerQueue* g_instance = nullptr;

} // namespace

NewTimerQueue::NewTimerQueue() = default;

NewTimerQueue* NewTimerQueue::getInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance)
        g_instance = new NewTimerQueue();
    return g_instance;
}

void NewTimerQueue::deleteInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

void NewTimerQueue::add(NewTimer* timer)
{
    if (!timer)
        return;
    // getInstance() has released the instance mutex by the time the list's add runs, so the two
    // steps hold no lock in common.
    getInstance()->timers.add(timer);
}

void NewTimerQueue::run()
{
    timers.runDue(qv_uptime());
}
