// Events and the event bus: the numbering and its names, port binding and
// immutable payloads; listener order (SigControl before CallControl),
// delivery of posts from many threads once each and in per-thread order,
// deletion of every event exactly once, re-entrant registration and
// unregistration during a dispatch, and an idle run.
#include "Event.h"
#include "EventListener.h"
#include "EventManager.h"
#include "SystemEvents.h"
#include "TimerQueue.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Events are built on the posting threads and deleted elsewhere, so the counters are atomic. Live
// events return to 0 when nothing leaks, and the deletions tell whether each event went exactly
// once.
std::atomic<int> g_liveEvents{0};
std::atomic<int> g_deletedEvents{0};

// A port-bound event that counts its deletions; port is the posting thread,
// channel its sequence number.
class CountedEvent : public Event {
public:
    CountedEvent(int thread, int seq) : Event(PHONE_DIALING, thread, seq) { ++g_liveEvents; }
    ~CountedEvent() override
    {
        --g_liveEvents;
        ++g_deletedEvents;
    }
};

// Writes its name to a list shared between listeners, which shows the order among them, and the
// event types to a list of its own. With a null list only the types are kept.
class Recorder : public EventListener {
public:
    Recorder(char const* name, std::vector<std::string>* log) : EventListener(name), calls(log) {}
    void processEvent(Event const* event) override
    {
        if (calls)
            calls->push_back(getName());
        events.push_back(event->getType());
        // Runs last, after the call is recorded, so a hook that changes the registrations cannot
        // lose the entry.
        if (onEvent)
            onEvent(event);
    }
    std::vector<std::string>* calls;
    std::vector<int> events;
    std::function<void(Event const*)> onEvent;
};

// Each test gets a bus of its own, since the instance is created in SetUp() and deleted in
// TearDown(). The bus keeps plain pointers, so tests unregister their listeners before these go
// out of scope.
class EventBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_liveEvents = 0;
        g_deletedEvents = 0;
        bus = EventManager::getInstance();
    }
    void TearDown() override
    {
        EventManager::deleteInstance();
        TimerQueue::deleteInstance();
    }
    // Dispatches what is queued now (and whatever that posts).
    bool dispatch()
    {
        // This event reaches the listeners too, so a single dispatch() adds one entry for each
        // listener that is called.
        bus->postEvent(new EventLinkUp());  // makes run() skip its idle wait
        return bus->run();
    }
    EventManager* bus = nullptr;
};

} // namespace

TEST(Event, NamesOfEveryNumber)
{
    // The name depends on the number passed in and not on the object, so one event serves for all
    // of them.
    EventSysExit e;
    std::map<int, std::string> expect = {
        {0, "SYS_EXIT"}, {1, "SYS_REBOOT"}, {5, "PHONE_DIALING"}, {6, "PHONE_RING"},
        {7, "PHONE_RING_FINISHED"}, {10, "PHONE_MODEM_DETECTED"}, {11, "CALL_STARTED"},
        {25, "SIG_INFO_RING"}, {40, "SIG_MIN_EXPIRES"}, {44, "XFER_ORIG_CALL_COMPLETED"},
        {47, "SIG_FAILOVER"}, {200, "PHONE_OFF_HOOK_UNAUTHED"}, {201, "PHONE_FLASH_UNAUTHED"},
        {210, "PHONE_FAX_SILENCE_DETECTED"}, {211, "PHONE_FAX_END"}, {212, "PHONE_FAX_RX_CED_DETECTED"},
    };
    // The range runs past both ends and through the gaps, so that a number such as 48 or 199 must
    // come out as unknown.
    for (int n = -2; n <= 215; ++n) {
        SCOPED_TRACE(n);
        std::string name = e.getEventTypeString(static_cast<Event::EventType>(n));
        // Numbers in these ranges without an entry in the map need only have some name, while
        // those in the map need the exact one.
        bool assigned = (n >= 0 && n <= 47) || n == 200 || n == 201 || (n >= 210 && n <= 212);
        if (!assigned)
            EXPECT_EQ(name, "UNKNOWN");
        else if (expect.count(n))
            EXPECT_EQ(name, expect[n]);
        else
            EXPECT_NE(name, "UNKNOWN");
    }
}

// Events that belong to no port carry -1 for both port and channel.
TEST(Event, SubclassesCarryTheirNumberPortAndData)
{
    struct Case {
        Event* event;
        int type;
        int port;
        int channel;
    } cases[] = {
        {new EventSysExit(), Event::SYS_EXIT, -1, -1},
        {new EventSysReboot(), Event::SYS_REBOOT, -1, -1},
        {new EventOnHook(3, 1), Event::PHONE_ON_HOOK, 3, 1},
        {new EventOffHook(15, 0), Event::PHONE_OFF_HOOK, 15, 0},
        {new EventFlash(1, 1), Event::PHONE_FLASH, 1, 1},
        {new EventDialing('#', 2, 0), Event::PHONE_DIALING, 2, 0},
        {new EventFaxTxDetected(4, 0), Event::PHONE_FAX_TX_DETECTED, 4, 0},
        {new EventFaxRxDetected(4, 1), Event::PHONE_FAX_RX_DETECTED, 4, 1},
        {new EventModemDetected(5, 0), Event::PHONE_MODEM_DETECTED, 5, 0},
        {new EventLinkDown(), Event::NET_WAN_LINK_DOWN, -1, -1},
        {new EventLinkUp(), Event::NET_WAN_LINK_UP, -1, -1},
        {new EventNetworkConnectivityDown(), Event::NETWORK_CONNECTIVITY_DOWN, -1, -1},
        {new EventNetworkConnectivityUp(), Event::NETWORK_CONNECTIVITY_UP, -1, -1},
        {new EventOffHookUnauthed(6, 0), Event::PHONE_OFF_HOOK_UNAUTHED, 6, 0},
        {new EventFlashUnauthed(6, 1), Event::PHONE_FLASH_UNAUTHED, 6, 1},
        {new EventFaxSilenceDetected(7, 0), Event::PHONE_FAX_SILENCE_DETECTED, 7, 0},
        {new EventFaxEnd(7, 1), Event::PHONE_FAX_END, 7, 1},
        {new EventFaxRxCedDetected(8, 0), Event::PHONE_FAX_RX_CED_DETECTED, 8, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.event->getEventTypeString(k.event->getType()));
        EXPECT_EQ(k.event->getType(), k.type);
        EXPECT_EQ(k.event->getPort(), k.port);
        EXPECT_EQ(k.event->getChannel(), k.channel);
        // The table owns its events, and deleting through the base pointer relies on the virtual
        // destructor of Event.
        delete k.event;
    }

    for (char digit : {'0', '9', '*', '#', 'A', 'D'}) {
        EventDialing d(digit, 0, 0);
        EXPECT_EQ(d.getDigit(), digit);
    }

    unsigned short address[2] = {0xC0A8, 0x0001};
    EventPublicIPChange change(address);
    // The caller's array is cleared after construction; the event must still give the old values,
    // as it may be read long after the poster's buffer has changed.
    address[0] = 0;
    address[1] = 0;
    EXPECT_EQ(change.getType(), Event::NET_PUBLIC_IP_CHANGE);
    EXPECT_EQ(change.getPort(), -1);
    EXPECT_EQ(change.getAddress(0), 0xC0A8);
    EXPECT_EQ(change.getAddress(1), 0x0001);
}

// SigControl is put directly in front of CallControl when that is already registered; every other
// listener is appended. In the first case the list goes from CallControl, Vinetic to SigControl,
// CallControl, Vinetic, and Radius then joins at the end.
TEST_F(EventBusTest, SigControlGoesBeforeCallControl)
{
    struct Case {
        const char* name;
        std::vector<const char*> registration;
        std::vector<std::string> dispatch;
    } cases[] = {
        {"start-up order", {"CallControl", "Vinetic", "SigControl", "Radius"},
         {"SigControl", "CallControl", "Vinetic", "Radius"}},
        {"SigControl first", {"SigControl", "CallControl", "Vinetic"}, {"SigControl", "CallControl", "Vinetic"}},
        {"CallControl not first", {"Radius", "CallControl", "SigControl"}, {"Radius", "SigControl", "CallControl"}},
        {"no CallControl", {"Vinetic", "SigControl"}, {"Vinetic", "SigControl"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> calls;
        // Held by pointer, so that the growing vector does not move the recorders whose addresses
        // the bus already has.
        std::vector<std::unique_ptr<Recorder>> listeners;
        for (const char* name : k.registration) {
            listeners.emplace_back(new Recorder(name, &calls));
            bus->registerEventListener(listeners.back().get());
        }
        bus->postEvent(new EventSysReboot());
        EXPECT_TRUE(bus->run());
        EXPECT_EQ(calls, k.dispatch);
        // The same bus serves the next case, and these recorders are destroyed at the end of this
        // round.
        for (auto& l : listeners)
            bus->unregisterEventListener(l.get());
    }
}

TEST_F(EventBusTest, PostsFromManyThreadsAreDeliveredOnceInPostingOrder)
{
    const int threads = 4;
    const int perThread = 1000;
    Recorder first("CallControl", nullptr);
    Recorder second("Vinetic", nullptr);
    // For each posting thread, the sequence number expected next. Order is promised only within a
    // thread, so events of different threads may mix freely.
    std::vector<int> next(threads, 0);
    int outOfOrder = 0;
    int delivered = 0;
    first.onEvent = [&](Event const* e) {
        if (e->getType() != Event::PHONE_DIALING)
            return;
        // The event being delivered must still exist, so at least one is alive.
        EXPECT_GT(g_liveEvents.load(), 0);
        if (e->getChannel() != next[e->getPort()])
            ++outOfOrder;
        // Follows the number just seen, so a single gap is counted once and does not make all
        // later events count as out of order.
        next[e->getPort()] = e->getChannel() + 1;
        ++delivered;
    };
    int secondSaw = 0;
    second.onEvent = [&](Event const* e) {
        if (e->getType() == Event::PHONE_DIALING)
            ++secondSaw;
    };
    bus->registerEventListener(&first);
    bus->registerEventListener(&second);

    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([this, t] {
            for (int i = 0; i < perThread; ++i)
                bus->postEvent(new CountedEvent(t, i));
        });
    }
    // Dispatching starts while the threads are still posting. One run() need not take everything,
    // and the limit on passes ends the test if an event is lost.
    for (int pass = 0; pass < 200 && delivered < threads * perThread; ++pass)
        bus->run();
    // A std::thread destroyed without a join ends the program, so this comes before anything can
    // leave the test.
    for (auto& p : posters)
        p.join();

    EXPECT_EQ(delivered, threads * perThread);
    EXPECT_EQ(secondSaw, threads * perThread);
    EXPECT_EQ(outOfOrder, 0);
    // Each event went to two listeners but is deleted once, by the bus after delivery and not by a
    // listener.
    EXPECT_EQ(g_deletedEvents.load(), threads * perThread);
    EXPECT_EQ(g_liveEvents.load(), 0);
    EXPECT_EQ(bus->pending(), 0);
    bus->unregisterEventListener(&first);
    bus->unregisterEventListener(&second);
}

// A removes itself and the listener right behind it while the bus is going through the list. B
// must not get the same event any more, and C must not be skipped.
TEST_F(EventBusTest, ListenersMayUnregisterThemselvesAndOthersDuringDispatch)
{
    std::vector<std::string> calls;
    Recorder a("A", &calls), b("B", &calls), c("C", &calls);
    a.onEvent = [&](Event const*) {
        bus->unregisterEventListener(&a);
        bus->unregisterEventListener(&b);
    };
    for (Recorder* r : {&a, &b, &c})
        bus->registerEventListener(r);
    EXPECT_TRUE(dispatch());
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "C"}));
    calls.clear();
    EXPECT_TRUE(dispatch());
    EXPECT_EQ(calls, (std::vector<std::string>{"C"}));
    bus->unregisterEventListener(&c);
    bus->unregisterEventListener(&c);  // not registered: nothing happens
}

TEST_F(EventBusTest, ListenerRegisteredDuringDispatchGetsTheEventWhenBehind)
{
    std::vector<std::string> calls;
    Recorder a("A", &calls), late("Late", &calls), sig("SigControl", &calls), cc("CallControl", &calls);
    // A is last: it appends Late behind itself and SigControl before
    // CallControl, which is in front of it.
    a.onEvent = [&](Event const*) {
        bus->registerEventListener(&late);
        bus->registerEventListener(&sig);
        // The hook acts once, so the second dispatch does not register the two again.
        a.onEvent = nullptr;
    };
    bus->registerEventListener(&cc);
    bus->registerEventListener(&a);
    EXPECT_TRUE(dispatch());
    // SigControl went in front of the current position and missed this event; Late stands behind
    // it and is still called.
    EXPECT_EQ(calls, (std::vector<std::string>{"CallControl", "A", "Late"}));
    calls.clear();
    EXPECT_TRUE(dispatch());
    EXPECT_EQ(calls, (std::vector<std::string>{"SigControl", "CallControl", "A", "Late"}));
    for (Recorder* r : {&a, &late, &sig, &cc})
        bus->unregisterEventListener(r);
}

// The list is empty for a moment between the two calls in the hook, and the running dispatch must
// still find the listener added afterwards.
TEST_F(EventBusTest, LastListenerUnregisteringItselfStillLetsAnAppendedOneSeeTheEvent)
{
    std::vector<std::string> calls;
    Recorder a("A", &calls), late("Late", &calls);
    a.onEvent = [&](Event const*) {
        bus->unregisterEventListener(&a);
        bus->registerEventListener(&late);
    };
    bus->registerEventListener(&a);
    EXPECT_TRUE(dispatch());
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "Late"}));
    bus->unregisterEventListener(&late);
}

namespace {

// A listener that unregisters in its destructor, as the per-call listeners do.
class Owned : public Recorder {
public:
    // Registers itself, so its place in the order is set by when it is constructed.
    Owned(EventManager* b, std::vector<std::string>* calls) : Recorder("Call", calls), bus(b)
    {
        bus->registerEventListener(this);
    }
    ~Owned() override { bus->unregisterEventListener(this); }
    EventManager* bus;
};

// Carries a pointer to the object it is about.
class AboutEvent : public Event {
public:
    // The event does not own its target and does not delete it.
    explicit AboutEvent(Owned* o) : Event(CALL_COMPLETED, 0, 0), target(o) {}
    Owned* target;
};

} // namespace

TEST_F(EventBusTest, ListenerMayDeleteTheObjectTheEventRefersTo)
{
    std::vector<std::string> calls;
    Recorder killer("CallControl", &calls);
    bus->registerEventListener(&killer);
    // Registered between the other two and deleted by the hook of the first, so it needs no delete
    // here. Its destructor unregisters it in the middle of the dispatch.
    Owned* victim = new Owned(bus, &calls);
    Recorder after("Vinetic", &calls);
    bus->registerEventListener(&after);
    killer.onEvent = [&](Event const* e) {
        // The cast is valid only for this type, so the type is checked first. Listeners further
        // back still receive the event but must not follow its pointer.
        if (e->getType() == Event::CALL_COMPLETED)
            delete static_cast<AboutEvent const*>(e)->target;
    };
    bus->postEvent(new AboutEvent(victim));
    EXPECT_TRUE(bus->run());
    // "Call" is absent: the deleted listener was not called.
    EXPECT_EQ(calls, (std::vector<std::string>{"CallControl", "Vinetic"}));
    bus->unregisterEventListener(&killer);
    bus->unregisterEventListener(&after);
}

TEST_F(EventBusTest, ExitPostsSysExitAndAPostEndsTheWait)
{
    Recorder r("Radius", nullptr);
    bus->registerEventListener(&r);
    // exit() only queues the event; listeners see it when run() delivers it.
    bus->exit();
    EXPECT_TRUE(bus->run());
    EXPECT_EQ(r.events, (std::vector<int>{Event::SYS_EXIT}));

    // The delay lets run() be waiting before the post arrives.
    std::thread poster([this] {
        safe_sleep(0, 200);
        bus->postEvent(new EventLinkDown());
    });
    bool dispatched = false;
    // run() may return false when its wait ends without an event, so it is tried several times.
    for (int i = 0; i < 10 && !dispatched; ++i)
        dispatched = bus->run();
    poster.join();
    EXPECT_TRUE(dispatched);
    EXPECT_EQ(r.events.back(), Event::NET_WAN_LINK_DOWN);
    bus->unregisterEventListener(&r);
}

// With nothing queued, run() reports that it dispatched nothing.
TEST_F(EventBusTest, IdleRunReturnsFalse)
{
    EXPECT_FALSE(bus->run());
}

TEST_F(EventBusTest, QueuedEventsAreDeletedWithTheBus)
{
    bus->postEvent(new CountedEvent(0, 0));
    // A null post is ignored, so only the real event is pending.
    bus->postEvent(nullptr);
    EXPECT_EQ(bus->pending(), 1);
    // The undelivered event is deleted along with the bus. TearDown() calls deleteInstance()
    // again, so a second call without an instance has to be harmless.
    EventManager::deleteInstance();
    EXPECT_EQ(g_deletedEvents.load(), 1);
}
