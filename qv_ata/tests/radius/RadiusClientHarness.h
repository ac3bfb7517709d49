// The fixture of the RADIUS client tests: call control (the stand-in, on an
// in-process simulated chip) with its line hook installed, the settings of
// the client in the store, the client started and ended as main and SYS_EXIT
// do, the test thread as the main thread (it dispatches the events), an
// event recorder, and helpers to wait for outcomes while events flow.
// Header-only; test code.
#pragma once

#include "ATACallControl.h"
#include "CallRecord.h"
#include "ChipSim.h"
#include "ConfigManager.h"
#include "Event.h"
#include "EventListener.h"
#include "EventManager.h"
#include "NetworkMonitor.h"
#include "PThread.h"
#include "Poll.h"
#include "Radius.h"
#include "RadiusCallLines.h"
#include "STUN.h"
#include "SystemEvents.h"
#include "TestRoot.h"
#include "Vinetic.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace qvtest {

// Records the port-bound events dispatched (type, port, channel).
class EventLog : public EventListener {
public:
    EventLog() : EventListener("RadiusTest") { EventManager::getInstance()->registerEventListener(this); }
    ~EventLog() override { EventManager::getInstance()->unregisterEventListener(this); }
    void processEvent(Event const* e) override { seen.emplace_back(e->getType(), e->getPort(), e->getChannel()); }
    int count(Event::EventType type, int port = -1, int channel = -1) const
    {
        int n = 0;
        for (auto const& s : seen)
            n += std::get<0>(s) == type && (port < 0 || std::get<1>(s) == port) &&
                 (channel < 0 || std::get<2>(s) == channel);
        return n;
    }
    std::vector<std::tuple<Event::EventType, int, int>> seen;
};

// Call control's line hook with every status the client sets recorded, so a
// test sees the line parked even when the answer comes back at once.
class RecordingLines : public RadiusLines {
public:
    int getStatus(int port, int channel) override { return lines()->getStatus(port, channel); }
    void setStatus(int port, int channel, int status) override
    {
        {
            std::lock_guard<std::mutex> g(mutex);
            changes.emplace_back(port, channel, status);
        }
        lines()->setStatus(port, channel, status);
    }
    bool getIsCaller(int port, int channel) override { return lines()->getIsCaller(port, channel); }
    bool getLastNumber(NumberKind kind, int port, std::string& out) override
    {
        return lines()->getLastNumber(kind, port, out);
    }
    // The statuses set on the port's channel, in order.
    std::vector<int> statusesOf(int port, int channel)
    {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<int> out;
        for (auto const& c : changes)
            if (std::get<0>(c) == port && std::get<1>(c) == channel)
                out.push_back(std::get<2>(c));
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mutex);
        changes.clear();
    }

private:
    static RadiusLines* lines() { return RadiusCallLines::getInstance(); }
    std::mutex mutex;
    std::vector<std::tuple<int, int, int>> changes;
};

class RadiusClientHarness : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim = new ChipSim();
        sim->installLocal();
        ATACallControl::getInstance();
        RadiusLines::set(&recording);
    }
    static void TearDownTestSuite()
    {
        RadiusLines::set(nullptr);
        Vinetic::deleteInstance();
        ChipSim::uninstallLocal();
        delete sim;
        sim = nullptr;
    }

    void SetUp() override
    {
        for (int k = 4550; k <= 4559; ++k)
            nvram_unset(std::to_string(k).c_str());
        nvram_unset(Radius::REQUEST_SECRET_KEY);
        nvram_set("wan_device", "lo");
        nvram_set("4063", "2001");  // port 3: user id, authentication id, password
        nvram_set("4093", "alice");
        nvram_set("4123", "secret");
        for (int p = 0; p < 16; ++p)
            for (int c = 0; c < 2; ++c) {
                ATACallControl::getInstance()->setStatus(p, c, CallControl::CALL_IDLE);
                ATACallControl::getInstance()->setIsCaller(p, c, false);
            }
        recording.clear();
        log = std::make_unique<EventLog>();
        logStart = qvtest::logSize();
    }
    void TearDown() override
    {
        stopClient();
        log.reset();
        drain();
        NetworkMonitor::deleteInstance();
        ConfigManager::deleteInstance();
        CallRecord::deleteInstance();
        qv_clock_reset();
    }

    // Server i of the client (keys 4550-4557).
    static void useServer(int i, char const* address, int authPort, int acctPort, std::string const& secret)
    {
        int base = 4550 + 4 * i;
        nvram_set(std::to_string(base).c_str(), address);
        nvram_set(std::to_string(base + 1).c_str(), std::to_string(authPort).c_str());
        nvram_set(std::to_string(base + 2).c_str(), std::to_string(acctPort).c_str());
        nvram_set(std::to_string(base + 3).c_str(), secret.c_str());
    }
    static void setTiming(int timeout, int transmissions)
    {
        nvram_set("4558", std::to_string(timeout).c_str());
        nvram_set("4559", std::to_string(transmissions).c_str());
    }

    // Loads the settings, reads the WAN address (lo) and starts the client
    // as main does.
    void startClient()
    {
        ConfigManager::getInstance()->load();
        NetworkMonitor::getInstance()->getIntfAddrNow();
        drain();
        log->seen.clear();
        Radius::getInstance()->start(PThread::PRIORITY_NORMAL);
    }
    // SYS_EXIT as main would post it; waits until the thread object is gone.
    bool stopClient(int ms = 5000)
    {
        if (!Radius::hasInstance())
            return true;
        EventManager::getInstance()->postEvent(new EventSysExit());
        return pump([] { return !Radius::hasInstance(); }, ms);
    }

    static void drain()
    {
        while (EventManager::getInstance()->pending() > 0)
            EventManager::getInstance()->run();
    }
    static void post(Event* e)
    {
        EventManager::getInstance()->postEvent(e);
        drain();
    }
    // Dispatches events until pred holds; false after ms of real time.
    static bool pump(std::function<bool()> const& pred, int ms = 15000)
    {
        return eventually(
            [&] {
                drain();
                return pred();
            },
            ms, 5);
    }
    // Moves the wall clock the client reads.
    static void advance(long seconds) { qv_clock_shift_wall(seconds); }

    static CallControl::CallStatus status(int port, int channel)
    {
        return ATACallControl::getInstance()->getStatus(port, channel);
    }
    // Log messages of this test containing text.
    int logged(std::string const& text) const
    {
        int n = 0;
        for (std::string const& line : qvtest::logLinesSince(logStart))
            n += qvtest::logMessage(line).find(text) != std::string::npos;
        return n;
    }
    bool waitLogged(std::string const& text, int times = 1, int ms = 5000)
    {
        return pump([&] { return logged(text) >= times; }, ms);
    }

    static ChipSim* sim;
    static RecordingLines recording;
    std::unique_ptr<EventLog> log;
    size_t logStart = 0;
};

inline ChipSim* RadiusClientHarness::sim = nullptr;
inline RecordingLines RadiusClientHarness::recording;

} // namespace qvtest
