// Receiver of the events of the bus (EventManager). Every listener has a
// name with static lifetime ("SigControl", "CallControl", "Vinetic",
// "Radius", "Call", "HotlineCall", "VoicePrompt"); the bus orders
// "SigControl" before "CallControl". processEvent runs on the main thread
// for every dispatched event; a listener ignores what is not its business.
#pragma once

class Event;

class EventListener {
public:
    explicit EventListener(char const* name);
    virtual ~EventListener();
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;

    char const* getName() const { return name; }

    // The event stays owned by the bus; do not keep the pointer.
    virtual void processEvent(Event const* event) = 0;

private:
    char const* name;
};
