// Pieces the call tests on the simulated chip share: test access to call
// control's records and its end, the chip started in-process on a manual
// clock that the device's waits move (and everything stopped again), the bus
// dispatched to its end, and the phone as the chip shows it. Test code.
#pragma once

#include "ATACallControl.h"
#include "Call.h"
#include "CallEvents.h"
#include "CallRecord.h"

#include "../dev/DeviceFixture.h"
#include "Lock.h"
#include "NewTimerQueue.h"
#include "Poll.h"
#include "RTP.h"
#include "SDP.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "TimerQueue.h"
#include "VoicePromptClip.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Test access to call control's records and its end (its thread normally
// deletes it).
class ATACallControlInspector {
public:
    static void destroy() { delete ATACallControl::peekInstance(); }
    static CallInfo& info(ATACallControl* cc, int port, int channel) { return cc->callInfo[port][channel]; }
    static void setNumber(ATACallControl* cc, int port, int channel, const char* number)
    {
        Lock lock(cc->getStatusLock());
        snprintf(cc->callInfo[port][channel].number, CallInfo::NUMBER_SIZE, "%s", number);
    }
};

namespace qvtest {

// The simulated chip installed as the device tests have it (no D-Bus bus:
// an unconnected D-Bus interface), and profile 0 (every port): caller-ID
// scheme 0 (Bellcore), message waiting on, the receiver-off-hook tone on.
inline void startSimulatedChip(ChipSim& sim)
{
    installSimulatedChip(sim);
    nvram_set("853", "0");
    nvram_set("855", "0");
    nvram_set("4793", "0");
}

// The singletons below call control gone and the chip uninstalled; call
// control itself and what stands above it end before.
inline void stopSimulatedChip()
{
    NewTimerQueue::deleteInstance();
    TimerQueue::deleteInstance();
    EventManager::deleteInstance();
    ConfigManager::deleteInstance();
    DBusIntf::deleteInstance();
    uninstallSimulatedChip();
}

// Runs the bus until nothing is pending.
inline void dispatchBus()
{
    EventManager* bus = EventManager::getInstance();
    while (bus->pending() > 0)
        bus->run();
}

// Dispatches the bus (what the session threads post) until the condition
// holds.
inline bool dispatchUntil(std::function<bool()> const& condition)
{
    return eventually([&] {
        dispatchBus();
        return condition();
    });
}

// Call control started on the configuration in the store, the listener on
// the bus after it.
inline ATACallControl* startCallControl(EventListener& listener)
{
    ConfigManager::getInstance()->load();
    ATACallControl* cc = ATACallControl::getInstance();
    cc->init();
    EventManager::getInstance()->registerEventListener(&listener);
    return cc;
}

// The end of a call-session test: every session ends before the singletons
// go (CALL_COMPLETED for each line that has one, the bus dispatched until
// none is left); then the sessions' operations unset, and call control, the
// call record, the prompt clips and the chip gone.
inline void endCallSessions(ATACallControl* cc)
{
    if (cc) {
        for (int p = 0; p < CallControl::PORTS; ++p)
            for (int c = 0; c < CallControl::CHANNELS; ++c)
                if (cc->getCall(p, c))
                    EventManager::getInstance()->postEvent(new EventCallCompleted(p, c));
        EXPECT_TRUE(dispatchUntil([] { return Call::getCallCount() == 0; }));
    }
    Call::setOperations(nullptr);
    ATACallControlInspector::destroy();
    CallRecord::deleteInstance();
    VoicePromptClip::deleteInstance();
    stopSimulatedChip();
}

// The call attempts a stand-in for signalling control records on the
// session threads, read from the test thread under the same mutex.
template <class Attempt>
class AttemptLog {
public:
    std::vector<Attempt> attempts()
    {
        std::lock_guard<std::mutex> g(mutex);
        return made;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(mutex);
        return made.size();
    }

    std::mutex mutex;
    std::vector<Attempt> made;
};

// The far end's answer on an RTP object: one PCMU audio line towards
// 127.0.0.1:40000, under the session user name given.
inline void answerWithPcmu(RTP* rtp, char const* user)
{
    SDP* sdp = SDP::create("127.0.0.1", user, 9000, 9000);
    SDPMedia media(SDPPayload::MEDIA_AUDIO, "127.0.0.1", 40000, 20, SDPMedia::MODE_SENDRECV);
    media.addPayload(new SDPPayload(SDPPayload::PCMU, -1));
    sdp->addMedia(&media);
    rtp->setSDP(sdp);
    SDP::release(sdp);
}

inline std::string phoneShow(ChipSim& sim, int port)
{
    return sim.control("phone " + std::to_string(port + 1) + " show");
}
// The "tone=" field of the port's line in "phone N show".
inline std::string phoneTone(ChipSim& sim, int port)
{
    std::string s = phoneShow(sim, port);
    size_t at = s.find(" tone=");
    size_t end = s.find(" lamp=", at);
    return at == std::string::npos || end == std::string::npos ? "?" : s.substr(at + 6, end - at - 6);
}
// The tone field of a tone played towards the phone straight through the
// device on a spare port, to compare call control's with.
inline std::string referenceTone(ChipSim& sim, Tone::TONE_ID id, int sparePort = 15)
{
    Vinetic::getInstance()->playTone(sparePort, Vinetic::getTone(id), Vinetic::TONE_LOCAL);
    std::string t = phoneTone(sim, sparePort);
    Vinetic::getInstance()->stopTone(sparePort, Vinetic::TONE_BOTH);
    return t;
}

} // namespace qvtest
