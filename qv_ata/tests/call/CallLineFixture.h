// Test support of the call tests on the simulated chip: call control with
// the voice device in-process (the chip on a manual clock that the device's
// waits move), a recording signalling control installed as the singleton (it
// answers call, acceptCall and changeHold as the test scripts them and keeps
// what call control asked), a tap on the bus that keeps every event after
// call control has handled it, and readers of the phone as the chip shows
// it. Test code.
#pragma once

#include "CallTestSupport.h"
// The program lives in a network namespace of its own: the chip's fixed coder
// ports are no other test program's.
#include "OwnNetwork.h"

#include "CallEvents.h"
#include "NetworkMonitor.h"
#include "SigEvents.h"
#include "SipSigControl.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

// Signalling control as call control meets it: the operations call control
// calls are recorded and answered by the test's script; the rest is the
// real object without stacks.
class RecordingSig : public SipSigControl {
public:
    struct Request {
        std::string what; // "call", "ipcall", "accept", "hold", "resume"
        int port;
        int channel;
        RTP* rtp;
        std::string target;
    };
    // A script of an outgoing call: may post and dispatch events (the far
    // end ringing, the phone hanging up) while "the INVITE is pending";
    // returns the outcome and sets cancelled and the status code.
    using CallScript = std::function<bool(int port, int channel, RTP* rtp, bool& cancelled, int& code)>;
    using AcceptScript = std::function<bool(int port, int channel, RTP* rtp)>;

    RecordingSig() = default;

    bool call(int port, int channel, CallAttr const*, RTP* rtp, bool& cancelled, int& code) override
    {
        noteStatusLock();
        requests.push_back({"call", port, channel, rtp, ""});
        cancelled = false;
        code = 0;
        return callScript ? callScript(port, channel, rtp, cancelled, code) : false;
    }
    bool call(int port, int channel, char const* target, RTP* rtp, bool& cancelled) override
    {
        noteStatusLock();
        requests.push_back({"ipcall", port, channel, rtp, target ? target : ""});
        cancelled = false;
        int code = 0;
        return callScript ? callScript(port, channel, rtp, cancelled, code) : false;
    }
    bool acceptCall(int port, int channel, RTP* rtp) override
    {
        noteStatusLock();
        requests.push_back({"accept", port, channel, rtp, ""});
        return acceptScript ? acceptScript(port, channel, rtp) : false;
    }
    bool changeHold(int port, int channel, bool hold) override
    {
        noteStatusLock();
        requests.push_back({hold ? "hold" : "resume", port, channel, nullptr, ""});
        return true;
    }
    // Whether the calling thread holds call control's status lock: another
    // thread tries to take it, waiting up to 10 s (a thread that holds it
    // only briefly lets it go well before; a caller that holds it waits
    // here for that thread and never lets it go).
    static bool statusLockHeldByCaller()
    {
        ATACallControl* control = ATACallControl::peekInstance();
        if (!control)
            return false;
        bool taken = false;
        std::thread other([&] {
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += 10;
            pthread_mutex_t* m = control->getStatusLock().getMutex();
            if (pthread_mutex_timedlock(m, &until) == 0) {
                taken = true;
                pthread_mutex_unlock(m);
            }
        });
        other.join();
        return !taken;
    }
    // "what port:channel" of every request, in order.
    std::vector<std::string> asked() const
    {
        std::vector<std::string> out;
        for (const Request& r : requests)
            out.push_back(r.what + " " + std::to_string(r.port) + ":" + std::to_string(r.channel));
        return out;
    }

    std::vector<Request> requests;
    CallScript callScript;
    AcceptScript acceptScript;
    // Requests made while the caller held the status lock (call control
    // never holds it across a call into signalling control).
    int underStatusLock = 0;

private:
    void noteStatusLock()
    {
        if (statusLockHeldByCaller())
            ++underStatusLock;
    }
};

// Keeps every event the bus dispatches, after call control (it registers
// after it), as text: "NAME port:channel" plus what the event carries.
class EventTap : public EventListener {
public:
    EventTap() : EventListener("Tap") { EventManager::getInstance()->registerEventListener(this); }
    ~EventTap() override { EventManager::getInstance()->unregisterEventListener(this); }

    void processEvent(Event const* e) override
    {
        std::string line = name(e->getType()) + " " + std::to_string(e->getPort()) + ":" +
                           std::to_string(e->getChannel());
        switch (e->getType()) {
        case Event::CALL_FAILED:
            line += " code " + std::to_string(static_cast<EventCallFailed const*>(e)->getStatusCode());
            break;
        case Event::CALL_STARTED:
            line += static_cast<EventCallStarted const*>(e)->isCaller() ? " caller" : " callee";
            break;
        case Event::CALL_TRANSFER: {
            auto const* t = static_cast<EventCallTransfer const*>(e);
            line += std::string(" to ") + (t->getTo() ? t->getTo() : "(null)") +
                    (t->getAttended() ? " attended" : " unattended");
            break;
        }
        default:
            break;
        }
        seen.push_back(line);
    }
    // Only the call events (numbers 11-21 and 44), the ones call control
    // and the phone post.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> out;
        for (const std::string& s : seen)
            if (s.compare(0, 5, "CALL_") == 0 || s.compare(0, 4, "XFER") == 0)
                out.push_back(s);
        return out;
    }
    static std::string name(int type)
    {
        switch (type) {
        case Event::CALL_STARTED: return "CALL_STARTED";
        case Event::CALL_FAILED: return "CALL_FAILED";
        case Event::CALL_CANCELLED: return "CALL_CANCELLED";
        case Event::CALL_TIMEOUT: return "CALL_TIMEOUT";
        case Event::CALL_HOLD: return "CALL_HOLD";
        case Event::CALL_UNHOLD: return "CALL_UNHOLD";
        case Event::CALL_TRANSFER: return "CALL_TRANSFER";
        case Event::CALL_COMPLETED: return "CALL_COMPLETED";
        case Event::CALL_TRANSFER_FAILED: return "CALL_TRANSFER_FAILED";
        case Event::CALL_FAILED_IN_COMM: return "CALL_FAILED_IN_COMM";
        case Event::XFER_ORIG_CALL_COMPLETED: return "XFER_ORIG_CALL_COMPLETED";
        case Event::PHONE_ON_HOOK: return "PHONE_ON_HOOK";
        case Event::PHONE_OFF_HOOK: return "PHONE_OFF_HOOK";
        case Event::SIG_LOCAL_RING: return "SIG_LOCAL_RING";
        case Event::SIG_REMOTE_RING: return "SIG_REMOTE_RING";
        case Event::SIG_REMOTE_DISCONNECT: return "SIG_REMOTE_DISCONNECT";
        case Event::SIG_EARLY_MEDIA: return "SIG_EARLY_MEDIA";
        default: return "EVENT_" + std::to_string(type);
        }
    }

    std::vector<std::string> seen;
};

class CallLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::startSimulatedChip(sim);
        nvram_set("wan_device", "lo"); // the WAN is loopback
        logStart = qvtest::logSize();
    }

    void TearDown() override
    {
        tap.reset();
        SipSigControl::deleteInstance();
        sig = nullptr;
        ATACallControlInspector::destroy();
        NetworkMonitor::deleteInstance();
        qvtest::stopSimulatedChip();
    }

    // Call control with the store as the test left it, the recording
    // signalling control (ready, stacks ready, account 0 registered unless
    // told otherwise) and the tap, all on the bus.
    ATACallControl* start(bool sigReady = true, bool registered = true)
    {
        ConfigManager::getInstance()->load();
        cc = ATACallControl::getInstance();
        cc->init();
        // The tests poll the device themselves: a poll never waits.
        Vinetic::getInstance()->stop();
        sig = new RecordingSig();
        EXPECT_TRUE(SipSigControl::installInstance(sig, sigReady, sigReady));
        for (int a = 0; a < SipSigControl::ACCOUNTS; ++a)
            sig->setRegistered(a, registered);
        tap.reset(new EventTap());
        return cc;
    }
    // The first pass of the network monitor on loopback: the network is
    // ready (no hook: signalling control is the recording one).
    void networkUp()
    {
        NetworkMonitor::setNetworkReadyHook(nullptr);
        NetworkMonitor::getInstance()->run();
        ASSERT_TRUE(NetworkMonitor::getInstance()->getNetworkReady());
    }

    void dispatch() { qvtest::dispatchBus(); }
    void post(Event* e)
    {
        EventManager::getInstance()->postEvent(e);
        dispatch();
    }
    // The phone's hook as the chip reports it: the device posts the event
    // and writes the hook-state key; the bus dispatches it. An on-hook is
    // reported once the flash window (1100 ms by default) has passed.
    void phone(int port, const std::string& action)
    {
        ASSERT_EQ("ok\n", sim.control("phone " + std::to_string(port + 1) + " " + action));
        if (action == "onhook")
            sim.advanceClock(1200);
        Vinetic::getInstance()->run();
        dispatch();
    }

    std::string show(int port) { return qvtest::phoneShow(sim, port); }
    // The "tone=" field of the port's line in "phone N show".
    std::string tone(int port) { return qvtest::phoneTone(sim, port); }
    bool ringing(int port) { return show(port).find(" ring=on") != std::string::npos; }
    std::string cadence(int port)
    {
        std::string s = show(port);
        size_t at = s.find("cadence=");
        return at == std::string::npos ? std::string("none") : s.substr(at + 8, s.find(' ', at) - at - 8);
    }
    // The tone field of a tone played towards the phone straight through
    // the device on a spare port.
    std::string reference(Tone::TONE_ID id, int sparePort = 15) { return qvtest::referenceTone(sim, id, sparePort); }
    // The cadence text of a ring cadence id rung straight through the device
    // on a spare port.
    std::string referenceCadence(int id, int sparePort = 15)
    {
        Vinetic* v = Vinetic::getInstance();
        v->startRing(sparePort, v->getRingCadence(static_cast<RingCadence::RING_CADENCE_ID>(id), sparePort));
        std::string c = cadence(sparePort);
        v->stopRing(sparePort);
        return c;
    }
    // The port's hook-state status key (":4901" for port 0).
    static std::string hookKey(int port)
    {
        char key[24];
        snprintf(key, sizeof key, ":49%02d", port + 1);
        const char* v = nvram_get(key);
        return v ? v : "(absent)";
    }
    void setStatuses(int port, CallControl::CallStatus c0, CallControl::CallStatus c1)
    {
        cc->setStatus(port, 0, c0);
        cc->setStatus(port, 1, c1);
    }
    std::string statuses(int port)
    {
        return std::string(CallControl::getCallStatus(cc->getStatus(port, 0))) + "/" +
               CallControl::getCallStatus(cc->getStatus(port, 1));
    }
    CallInfo& info(int port, int channel) { return ATACallControlInspector::info(cc, port, channel); }
    bool logged(const std::string& text, const char* level = nullptr) { return qvtest::logged(logStart, text, level); }
    int countLogged(const std::string& text) { return qvtest::countLogged(logStart, text); }

    // The keys of a case in the store, those of the case before taken out
    // first; unsetCaseKeys takes them out when the cases are over.
    void storeCaseKeys(const std::vector<std::pair<const char*, const char*>>& keys)
    {
        unsetCaseKeys();
        for (const auto& k : keys) {
            nvram_set(k.first, k.second);
            caseKeys.push_back(k.first);
        }
    }
    void unsetCaseKeys()
    {
        for (const char* k : caseKeys)
            nvram_unset(k);
        caseKeys.clear();
    }
    // The chip outlives the device: no tone or ring of an earlier case is
    // left on it.
    void quietChip()
    {
        for (int p = 0; p < CallControl::PORTS; ++p) {
            cc->stopTone(p, CallControl::TONE_BOTH);
            cc->stopRing(p);
        }
    }

    ChipSim sim;
    ATACallControl* cc = nullptr;
    RecordingSig* sig = nullptr; // owned by the singleton's life
    std::unique_ptr<EventTap> tap;
    size_t logStart = 0;
    std::vector<const char*> caseKeys;
};

// Short names of the line statuses for the cases' tables
// (`using namespace qvtest::lineStatus;`).
namespace lineStatus {
using S = CallControl::CallStatus;
const S IDLE = CallControl::CALL_IDLE;
const S DIALING = CallControl::CALL_DIALING;
const S DIALED = CallControl::CALL_DIALED;
const S RINGING = CallControl::CALL_RINGING;
const S COMM = CallControl::CALL_COMMUNICATION;
const S ONHOLD = CallControl::CALL_ONHOLD;
const S TRANSFERRED = CallControl::CALL_TRANSFERRED;
const S REMOTE_TRANSFERRED = CallControl::CALL_REMOTE_TRANSFERRED;
const S HANGUP = CallControl::CALL_HANGUP;
const S ENDING = CallControl::CALL_ENDING;
const S ONHOLD_WAIT = CallControl::CALL_ONHOLD_WAIT;
} // namespace lineStatus

} // namespace qvtest
