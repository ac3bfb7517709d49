// Test support of the voice device tests: a started voice device on the
// simulated chip in-process, with the configuration loaded from the test's
// own store, the files start-up reads laid out under the test's root, the
// chip on a manual clock that the device's waits move (start-up's 4.8 s of
// calibration cost nothing), and a recorder of the events the device posts.
// Test code.
#pragma once

#include "ChipSim.h"
#include "ConfigManager.h"
#include "DBusIntf.h"
#include "DeviceCallControl.h"
#include "Event.h"
#include "EventListener.h"
#include "EventManager.h"
#include "SystemEvents.h"
#include "TestRoot.h"
#include "Vinetic.h"
#include "dbgstream.h"
#include "nvram.h"
#include "qv_root.h"
#include "svip/rm_os.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qvtest {

inline int quiet(const char*, ...)
{
    return 0;
}

// The coefficient file names of the SLIC settings 0-14.
// What the chip libraries printed through capturePrint (installed as their
// print hooks with RmOs_SetPrintHooks); tests clear it before a step.
inline std::string& printed()
{
    static std::string text;
    return text;
}
inline int capturePrint(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    printed() += buf;
    return n;
}

// A dotted quad as an address; "aa:bb:cc:dd:ee:ff" of a 6-byte MAC.
inline in_addr addr(const char* text)
{
    in_addr a;
    inet_aton(text, &a);
    return a;
}
inline std::string mac(const unsigned char* m)
{
    char buf[24];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

inline const char* const* coefficientNames()
{
    static const char* const names[] = {"USA10.BIN",    "AUSTRA10.BIN", "BLGIUM10.BIN", "FINLND10.BIN", "FRANCE10.BIN",
                                        "GERMNY10.BIN", "GREECE10.BIN", "ITALY10.BIN",  "JAPAN10.BIN",  "NORWAY10.BIN",
                                        "SPAN10.BIN",   "SWEDEN10.BIN", "UK10.BIN",     "NZLAND10.BIN", "CHINA10.BIN"};
    return names;
}

// What start-up reads besides the chip, as scripts/lib/root.sh lays it out:
// the coefficient files (first line: the file's name) and the LED files.
inline void layOutStartFiles()
{
    for (int i = 0; i < 15; ++i) {
        std::string name = coefficientNames()[i];
        qvtest::writeRootFile(("/opt/lantiq/downloads/" + name).c_str(), name + "\nsimulated line coefficients\n");
    }
    for (int p = 0; p < 16; ++p)
        qvtest::writeRootFile(("/proc/qvboard/led" + std::to_string(p)).c_str(), "-\n");
}

// True when the log holds text (at level, when given) from offset on.
inline bool logged(size_t from, const std::string& text, const char* level = nullptr)
{
    for (const std::string& line : qvtest::logLinesSince(from)) {
        if (qvtest::logMessage(line).find(text) != std::string::npos && (!level || qvtest::logLevel(line) == level))
            return true;
    }
    return false;
}

inline int countLogged(size_t from, const std::string& text)
{
    int n = 0;
    for (const std::string& line : qvtest::logLinesSince(from))
        n += qvtest::logMessage(line).find(text) != std::string::npos;
    return n;
}

// The chip whose clock the device's waits move.
inline std::atomic<ChipSim*>& clockedChip()
{
    static std::atomic<ChipSim*> chip{nullptr};
    return chip;
}

inline void moveChipClock(long ms)
{
    if (ChipSim* sim = clockedChip().load())
        sim->advanceClock(ms);
}

// Events of the bus, as a listener registered before the device's own.
struct Seen {
    int type;
    int port;
    int channel;
    char digit;
};

class Recorder : public EventListener {
public:
    Recorder() : EventListener("DeviceTest") {}
    void processEvent(Event const* e) override
    {
        char digit = 0;
        if (e->getType() == Event::PHONE_DIALING)
            digit = static_cast<EventDialing const*>(e)->getDigit();
        seen.push_back({e->getType(), e->getPort(), e->getChannel(), digit});
    }
    std::vector<Seen> seen;
};

// Call control's services as a test double: records what the device asks.
class FakeCallControl : public DeviceCallControl {
public:
    int getStatus(int port, int channel) const override { return status[port & 15][channel & 1]; }
    void setStatus(int port, int channel, int s) override
    {
        status[port & 15][channel & 1] = s;
        setCalls.push_back({port, channel, s});
    }
    int getNewVMCount(int port) const override { return vmCount[port & 15]; }
    void setMWI(int port, bool on) override { mwiCalls.push_back({port, on ? 1 : 0, 0}); }
    Event* newCallCompleted(int port, int channel) const override
    {
        return new CompletedEvent(port, channel);
    }
    int getSrtpStatus(int port, int channel) const override { return srtpStatus[port & 15][channel & 1]; }
    char const* getSrtpKey(int port, int channel) const override
    {
        const std::string& k = srtpKey[port & 15][channel & 1];
        return k.empty() ? nullptr : k.data();
    }

    // A CALL_COMPLETED event as the layers above make it.
    class CompletedEvent : public Event {
    public:
        CompletedEvent(int port, int channel) : Event(Event::CALL_COMPLETED, port, channel) {}
    };

    struct Call {
        int port, channel, value;
    };
    int status[16][2] = {};
    int vmCount[16] = {};
    int srtpStatus[16][2] = {};
    std::string srtpKey[16][2]; // 30 bytes when set
    std::vector<Call> setCalls;
    std::vector<Call> mwiCalls;
};

// The simulated chip installed in-process on a manual clock that the
// device's waits move, debug logging with the library's prints quiet, the
// start files laid out, and no D-Bus bus (the signals go nowhere).
inline void installSimulatedChip(ChipSim& sim)
{
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    dbg.setLogLevel(DEBUG);
    RmOs_SetPrintHooks(quiet, quiet);
    layOutStartFiles();
    sim.installLocal();
    sim.setManualClock(true);
    clockedChip() = &sim;
    Vinetic::setWaitFunction(moveChipClock);
    qv_clock_reset();
}

// What installSimulatedChip set, undone; the device and the singletons
// that use the chip end before.
inline void uninstallSimulatedChip()
{
    Vinetic::setWaitFunction(nullptr);
    clockedChip() = nullptr;
    ChipSim::uninstallLocal();
    RmOs_SetPrintHooks(nullptr, nullptr);
    qv_clock_reset();
    dbg.setLogLevel(INFO);
}

// A started device. Tests adjust the store (nvram_set) and the chip (its
// control lines, fail rules) before calling start().
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override { installSimulatedChip(sim); }

    void TearDown() override
    {
        stopDevice();
        DeviceCallControl::install(nullptr);
        EventManager::getInstance()->unregisterEventListener(&recorder);
        EventManager::deleteInstance();
        ConfigManager::deleteInstance();
        uninstallSimulatedChip();
    }

    // Loads the configuration, installs the fake call control, starts the
    // device and registers the recorder, then the device, with the bus.
    Vinetic* start(bool withCallControl = true)
    {
        ConfigManager::getInstance()->load();
        if (withCallControl)
            DeviceCallControl::install(&callControl);
        Vinetic* v = Vinetic::getInstance();
        EventManager* bus = EventManager::getInstance();
        bus->unregisterEventListener(&recorder);
        bus->registerEventListener(&recorder);
        bus->registerEventListener(v);
        device = v;
        return v;
    }

    // Deletes the device (it leaves the bus first).
    void stopDevice()
    {
        if (device)
            EventManager::getInstance()->unregisterEventListener(device);
        device = nullptr;
        Vinetic::deleteInstance();
    }

    // One poll step, then every posted event through the bus.
    int poll(Vinetic* v)
    {
        int n = v->run();
        dispatch();
        return n;
    }
    void dispatch()
    {
        EventManager* bus = EventManager::getInstance();
        while (bus->pending() > 0)
            bus->run();
    }

    std::string ctl(const std::string& line) { return sim.control(line); }
    // The chip's trace lines from index `from` on that begin with prefix
    // (a request name), and where the trace ends now.
    std::vector<std::string> traced(size_t from, const std::string& prefix)
    {
        std::vector<std::string> out;
        auto t = sim.startupTrace();
        for (size_t i = from; i < t.size(); ++i) {
            if (t[i].compare(0, prefix.size(), prefix) == 0)
                out.push_back(t[i]);
        }
        return out;
    }
    size_t traceSize() { return sim.startupTrace().size(); }
    std::string led(int port) { return qvtest::readRootFile(("/proc/qvboard/led" + std::to_string(port)).c_str()); }
    std::string hookKey(int port)
    {
        const char* v = nvram_get((":" + std::to_string(4901 + port)).c_str());
        return v ? v : "";
    }
    int count(int type, int port = -1)
    {
        int n = 0;
        for (auto& s : recorder.seen)
            n += s.type == type && (port < 0 || s.port == port);
        return n;
    }

    ChipSim sim;
    Recorder recorder;
    FakeCallControl callControl;
    Vinetic* device = nullptr;
};

} // namespace qvtest
