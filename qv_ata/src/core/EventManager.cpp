#include "EventManager.h"

#include "Event.h"
#include "EventListener.h"
#include "Lock.h"
#include "SystemEvents.h"
#include "TimerQueue.h"
#include "dbgstream.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_instanceMutex;
EventManager* g_instance = nullptr;

bool named(EventListener const* listener, char const* name)
{
    return strcmp(listener->getName(), name) == 0;
}

} // namespace

EventManager* EventManager::getInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance)
        g_instance = new EventManager();
    return g_instance;
}

void EventManager::deleteInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

EventManager::~EventManager()
{
    Lock lock(queueCond.getMutex());
    for (Event const* e : events)
        delete e;
    events.clear();
}

void EventManager::init() {}

void EventManager::registerEventListener(EventListener* listener)
{
    if (!listener)
        return;
    Lock lock(listenerMutex);
    QV_LOG(DEBUG, "Register event listener " << listener->getName());
    ListenerList::iterator pos = listeners.end();
    if (named(listener, "SigControl")) {
        // Signalling control sees every event before call control does.
        pos = std::find_if(listeners.begin(), listeners.end(),
                           [](EventListener const* l) { return named(l, "CallControl"); });
        if (pos != listeners.end())
            QV_LOG(DEBUG, "EventManager::registerEventListener, inserted SigControl before CallControl");
    }
    ListenerList::iterator added = listeners.insert(pos, listener);
    // A dispatch whose current listener was removed already stands on the
    // next one; a listener inserted right there is behind the current
    // position and receives the event too.
    for (Cursor* c : cursors) {
        if (c->advanced && c->it == pos)
            c->it = added;
    }
}

void EventManager::unregisterEventListener(EventListener* listener)
{
    Lock lock(listenerMutex);
    auto it = std::find(listeners.begin(), listeners.end(), listener);
    if (it == listeners.end())
        return;
    QV_LOG(DEBUG, "Unregister event listener " << listener->getName());
    // A dispatch standing on this entry moves on to the next listener.
    for (Cursor* c : cursors) {
        if (c->it == it) {
            ++c->it;
            c->advanced = true;
        }
    }
    listeners.erase(it);
}

void EventManager::postEvent(Event const* event)
{
    if (!event)
        return;
    Lock lock(queueCond.getMutex());
    events.push_back(event);
    queueCond.signal();
}

int EventManager::pending()
{
    Lock lock(queueCond.getMutex());
    return static_cast<int>(events.size());
}

void EventManager::dispatch(Event const* event)
{
    Cursor cursor{listeners.begin(), false};
    cursors.push_back(&cursor);
    while (cursor.it != listeners.end()) {
        EventListener* listener = *cursor.it;
        listener->processEvent(event);
        if (cursor.advanced)
            cursor.advanced = false;
        else
            ++cursor.it;
    }
    cursors.erase(std::find(cursors.begin(), cursors.end(), &cursor));
}

void EventManager::timerQueued()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance)
        return;
    Lock lock(g_instance->queueCond.getMutex());
    if (g_instance->waitingLong)
        g_instance->queueCond.signal();
}

bool EventManager::run()
{
    {
        Lock lock(queueCond.getMutex());
        if (events.empty()) {
            // The timer count is read under the queue's lock, so a timer
            // queued by another thread after this reading finds waitingLong
            // set and ends the long wait (timerQueued): its second is then
            // kept within the 1 s of the queued-timer wait.
            waitingLong = TimerQueue::getInstance()->size() == 0;
            queueCond.wait(waitingLong ? 3 : 1);
            waitingLong = false;
        }
    }

    bool dispatched = false;
    for (;;) {
        Lock lock(listenerMutex);
        Event const* event;
        {
            Lock queueLock(queueCond.getMutex());
            if (events.empty())
                return dispatched;
            event = events.front();
            events.pop_front();
        }
        QV_LOG(DEBUG, "EventManager::run: Dispatching event " << static_cast<int>(event->getType()) << " ("
                                                              << event->getEventTypeString(event->getType())
                                                              << ") on port " << event->getPort() << ":"
                                                              << event->getChannel());
        dispatch(event);
        delete event;
        dispatched = true;
    }
}

void EventManager::exit()
{
    postEvent(new EventSysExit());
}
