// What the network tests share: the dispatch of what the bus holds, a
// recorder of the events dispatched (types, and the public addresses of
// NET_PUBLIC_IP_CHANGE), and the stund peer started once for a test suite.
// Header-only; test code.
#pragma once

#include "Event.h"
#include "EventListener.h"
#include "EventManager.h"
#include "PeerScript.h"
#include "SystemEvents.h"
#include "TestRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qvtest {

// Dispatches what is queued; never waits when nothing is.
inline void dispatchQueued()
{
    while (EventManager::getInstance()->pending() > 0)
        EventManager::getInstance()->run();
}

// Records the types (and public addresses) of the events dispatched.
class NetEventRecorder : public EventListener {
public:
    explicit NetEventRecorder(char const* name = "MonitorTest") : EventListener(name)
    {
        EventManager::getInstance()->registerEventListener(this);
    }
    ~NetEventRecorder() override { EventManager::getInstance()->unregisterEventListener(this); }
    NetEventRecorder(const NetEventRecorder&) = delete;
    NetEventRecorder& operator=(const NetEventRecorder&) = delete;

    void processEvent(Event const* e) override
    {
        types.push_back(e->getType());
        if (e->getType() == Event::NET_PUBLIC_IP_CHANGE) {
            auto const* ev = static_cast<EventPublicIPChange const*>(e);
            addresses.push_back((unsigned(ev->getAddress(0)) << 16) | ev->getAddress(1));
        }
    }
    void drain() { dispatchQueued(); }
    int count(Event::EventType t)
    {
        drain();
        int n = 0;
        for (auto x : types)
            n += x == t;
        return n;
    }
    void clear()
    {
        drain();
        types.clear();
        addresses.clear();
    }

    std::vector<Event::EventType> types;
    std::vector<unsigned> addresses;
};

// The fixture Base with stund running for the whole test suite (in a root
// directory of its own); a case fails at its start when stund did not.
template <class Base>
class WithStund : public Base {
protected:
    static void SetUpTestSuite()
    {
        peer = std::make_unique<PeerScript>("stund", makeRootDir("stund"));
        started = peer->start();
    }
    static void TearDownTestSuite() { peer.reset(); }
    void SetUp() override
    {
        Base::SetUp();
        ASSERT_TRUE(started) << peer->error();
    }
    static std::string stundServer() { return "127.0.0.1:" + std::to_string(peer->port()); }

    static inline std::unique_ptr<PeerScript> peer;
    static inline bool started = false;
};

} // namespace qvtest
