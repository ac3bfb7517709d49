// The event bus: how the threads of qv_ata tell the main thread that
// something happened.
//
// Any thread posts a heap-allocated Event; the bus owns it from postEvent
// until it has been handed to every listener and then deletes it. run(),
// called by the main loop, waits briefly for events and dispatches every
// queued one, in posting order, to every registered listener in list order.
// The listener named "SigControl" is always placed before the one named
// "CallControl".
//
// Re-entrancy: a processEvent handler may register and unregister listeners
// (itself included). A listener removed during a dispatch is not called
// again; one appended behind the current position receives the event being
// dispatched. Registration from another thread waits until the event being
// dispatched has been handed to all listeners, so a listener that has
// unregistered is never called afterwards.
//
// Lock order: the listener mutex before the queue mutex; no handler runs
// with the queue mutex held, so posting never waits for a dispatch.
#pragma once

#include "PCond.h"
#include "PMutex.h"

#include <deque>
#include <list>
#include <vector>

class Event;
class EventListener;

class EventManager {
public:
    static EventManager* getInstance();
    // Destroys the bus; events still queued are deleted with it.
    static void deleteInstance();

    void init();

    void registerEventListener(EventListener* listener);
    void unregisterEventListener(EventListener* listener);

    // Queues a heap-allocated event; the bus owns it from now on. A null
    // event is ignored. Any thread.
    void postEvent(Event const* event);

    // One dispatch step of the main loop: when nothing is queued, waits up
    // to 1 s while wall-clock timers are queued, else up to 3 s; then
    // dispatches until the queue is empty. True when at least one event was
    // dispatched. Main thread only.
    bool run();

    // Posts SYS_EXIT.
    void exit();

    // A wall-clock timer was queued (TimerQueue::add, any thread): ends a
    // wait of run() that began with no timer queued, so the new timer is not
    // held up by the 3 s wait. Nothing when the bus does not exist.
    static void timerQueued();

    // Number of events waiting for dispatch.
    int pending();

private:
    EventManager() = default;
    ~EventManager();

    typedef std::list<EventListener*> ListenerList;

    // Position of a dispatch in progress in the listener list. When the
    // listener at `it` is removed, `it` moves on to the next one and
    // `advanced` records that the dispatch must not step again.
    struct Cursor {
        ListenerList::iterator it;
        bool advanced;
    };

    void dispatch(Event const* event);

    ListenerList listeners;
    std::deque<Event const*> events;
    PCond queueCond;
    bool waitingLong = false;  // run() waits 3 s (guarded by queueCond's mutex)
    PMutex listenerMutex;
    std::vector<Cursor*> cursors;  // dispatches in progress (guarded by listenerMutex)
};
