#include "NewTimerQueue.h"

#include "qv_root.h"

#include <cstring>
#include <mutex>

namespace {

std::mutex g_instanceMutex;
NewTimerQueue* g_instance = nullptr;

} // namespace

NewTimerQueue::NewTimerQueue()
{
    memset(&info, 0, sizeof info);
}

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
    getInstance()->timers.add(timer);
}

void NewTimerQueue::run()
{
    // run() is main-thread only, so the queue's own record needs no lock.
    if (qv_sysinfo(&info) != 0)
        return;
    timers.runDue(info.uptime);
}
