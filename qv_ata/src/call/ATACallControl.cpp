// ATACallControl: life cycle, the call-control thread with the off-hook idle
// supervision, event dispatch, the forwarding of device operations to the
// voice device, and the accessors. The event handlers live in
// ATACallControlEvents.cpp, the calls and media in ATACallControlCalls.cpp.
#include "ATACallControl.h"

#include "CallEvents.h"
#include "ConfigManager.h"
#include "DBusIntf.h"
#include "Event.h"
#include "EventManager.h"
#include "IdleTimers.h"
#include "Lock.h"
#include "NewTimerQueue.h"
#include "RebootTimer.h"
#include "SIPAccount.h"
#include "TimerQueue.h"
#include "Vinetic.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <mutex>

namespace {

// Guards only the `instance` pointer, not the object behind it: a pointer got under this lock can
// still be used after the lock is released. It isn't recursive, and the constructor runs while
// getInstance() holds it, so start-up code on that thread must not call getInstance() or
// peekInstance().
std::mutex g_instanceMutex;

} // namespace

ATACallControl* ATACallControl::instance = nullptr;
PMutex ATACallControl::idleTimerLock;

// The check and the creation share one lock, so two threads arriving first together get the same
// object. The destructor sets the pointer back to null, so a call after that builds a new object
// and with it takes the voice device again; shutdown code that must avoid this uses
// peekInstance().
ATACallControl* ATACallControl::getInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!instance)
        instance = new ATACallControl();
    return instance;
}

ATACallControl* ATACallControl::peekInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    return instance;
}

ATACallControl::ATACallControl() : deviceServices(*this), vinetic(nullptr)
{
    // Filled before the services are installed, because a callback from the starting device may
    // already ask for the hook state or reach a timer slot. The hunting position starts at the
    // port itself, so port 3 starts at 3.
    for (int p = 0; p < PORTS; ++p) {
        phoneOffHook[p].store(false);
        idleTimer[p] = nullptr;
        huntingGroupRingPort[p].store(p);
    }
    // The device calls back into call control from its start-up on.
    DeviceCallControl::install(&deviceServices);
    vinetic = Vinetic::getInstance();
    CallControl::dbus = DBusIntf::getInstance();
    ConfigManager* config = ConfigManager::getInstance();
    for (int p = 0; p < PORTS; ++p) {
        SIPAccount* account = config->getSIPAccountByPort(p);
        // Both channels start from the account's first DTMF priority; a port without an account
        // starts with IN_AUDIO. The value is replaced later through setDTMFMethodNegotiated().
        int method = account ? account->getDTMFPriority(0) : SIPAccount::IN_AUDIO;
        for (int c = 0; c < CHANNELS; ++c)
            dtmfMethodNegotiated[p][c].store(method);
    }
}

// Teardown runs from the outside in: event delivery first, then the timers and early-media threads
// that use the device, then the device, and the singleton pointer last.
ATACallControl::~ATACallControl()
{
    EventManager* events = EventManager::getInstance();
    events->unregisterEventListener(this);
    // Timers still queued outlive this object: they forget their slots and
    // never act.
    {
        Lock lock(idleTimerLock);
        for (NewTimer*& slot : idleTimer) {
            if (slot) {
                // Detached before it is cancelled, so the timer no longer points into this
                // object's slot array when the queue deletes it later.
                static_cast<IdleTimer*>(slot)->detach();
                // The qualified call runs the base class's cancel and skips an override in the
                // timer's own class. cancelIdleTimer() calls it virtually instead, which is how a
                // playing warning tone gets ended there.
                slot->NewTimer::cancel();
                slot = nullptr;
            }
        }
    }
    // Early-media threads still running end (and go) before the device.
    for (int p = 0; p < PORTS; ++p)
        for (int c = 0; c < CHANNELS; ++c)
            stopEarlyMedia(p, c);
    if (vinetic) {
        // The device leaves the event manager before it is deleted, so the manager keeps no
        // pointer to a dead listener.
        events->unregisterEventListener(vinetic);
        Vinetic::deleteInstance();
        vinetic = nullptr;
    }
    // Withdrawn only if these services are still the installed ones, so a replacement installed
    // meanwhile stays in place. It comes after the device's deletion because the device may call
    // back until then.
    if (DeviceCallControl::installed() == &deviceServices)
        DeviceCallControl::install(nullptr);
    CallControl::dbus = nullptr;
    // Last: whoever waits for the singleton to go finds the device gone too.
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (instance == this)
        instance = nullptr;
}

void ATACallControl::init()
{
    EventManager* events = EventManager::getInstance();
    events->registerEventListener(this);
    events->registerEventListener(vinetic);
    if (CallControl::dbus)
        CallControl::dbus->processIPChangeNow();
}

void ATACallControl::run()
{
    // The flag is tested only between passes, so a stop lets the current pass finish, including
    // its idle supervision.
    while (running) {
        vinetic->run();
        if (CallControl::dbus)
            CallControl::dbus->run();
        // Runs once per pass, so arming lags the handset by up to one poll. A phone lifted just
        // after a pass may be noticed about 3 s later, which puts its warning about 63 s after the
        // lift rather than 60.
        superviseIdle();
    }
    QV_LOG(INFO, "CallControl exits");
}

void ATACallControl::stop()
{
    // The flag falls before the device is told to stop, so a poll step that returns because of
    // that stop finds the loop condition already false.
    running = false;
    vinetic->stop();
}

// Maps an event type to its handler. The event itself is passed on only where the handler needs
// more than port and channel, and types not listed are ignored.
void ATACallControl::processEvent(Event const* event)
{
    int port = event->getPort();
    int channel = event->getChannel();
    switch (event->getType()) {
    case Event::SYS_EXIT:
        stop();
        break;
    case Event::SYS_REBOOT:
        // The reboot is queued as a timer carrying the current time, not carried out inside this
        // dispatch.
        TimerQueue::add(new RebootTimer(port, channel, static_cast<long>(qv_time())));
        break;
    case Event::PHONE_ON_HOOK:
        processPhoneOnHook(port, channel);
        break;
    case Event::PHONE_OFF_HOOK:
        processPhoneOffHook(port, channel);
        break;
    case Event::PHONE_FLASH:
        processPhoneFlash(port, channel);
        break;
    case Event::PHONE_DIALING:
        processPhoneDialing(event, port, channel);
        break;
    case Event::CALL_STARTED:
        processCallStarted(event, port, channel);
        break;
    case Event::CALL_FAILED:
        processCallFailed(event, port, channel);
        break;
    case Event::CALL_CANCELLED:
    case Event::CALL_TIMEOUT:
        processCallCancelled(port, channel);
        break;
    case Event::CALL_COMPLETED:
        processCallCompleted(port, channel);
        break;
    case Event::CALL_TRANSFER_FAILED:
        processCallTransferFailed(port, channel);
        break;
    case Event::CALL_FAILED_IN_COMM:
        processCallFailedInComm(port, channel);
        break;
    case Event::SIG_LOCAL_RING:
    case Event::SIG_INFO_RING:
        processSigLocalRing(event, port, channel);
        break;
    case Event::SIG_REMOTE_RING:
        processSigRemoteRing(port, channel);
        break;
    case Event::SIG_REMOTE_DISCONNECT:
        processSigRemoteDisconnect(port, channel);
        break;
    case Event::SIG_EARLY_MEDIA:
        processSigEarlyMedia(event, port, channel);
        break;
    case Event::SIG_REMOTE_DTMF:
        processSigRemoteDTMF(event, port, channel);
        break;
    case Event::SIG_REFER:
        processSigRefer(event, port, channel);
        break;
    case Event::SIG_EVENT_TALK:
        unhold(port, channel);
        break;
    case Event::SIG_EVENT_HOLD:
        hold(port, channel);
        break;
    case Event::NET_PUBLIC_IP_CHANGE:
        processIPChange();
        break;
    default:
        break;
    }
}

// ---- off-hook idle supervision -------------------------------------------------

namespace {

// A status in which an off-hook phone counts as idle.
bool idleStatus(CallControl::CallStatus s)
{
    return s == CallControl::CALL_IDLE || s == CallControl::CALL_DIALING || s == CallControl::CALL_ENDING;
}

} // namespace

// Brings each port's slot in line with its hook and call state. Since it is repeated on each pass,
// a missed change is corrected by the next one, and repeating it without a change has no effect.
void ATACallControl::superviseIdle()
{
    for (int p = 0; p < PORTS; ++p) {
        if (!phoneOffHook[p].load()) {
            cancelIdleTimer(p);
            continue;
        }
        bool idle;
        {
            // Both channels are read under one lock so that they belong to the same moment. The
            // result is copied out and the lock released before cancelIdleTimer(), because the
            // slot lock must not be taken while statusLock is held.
            Lock lock(statusLock);
            idle = idleStatus(statusOf(p, 0)) && idleStatus(statusOf(p, 1));
        }
        if (!idle) {
            cancelIdleTimer(p);
            continue;
        }
        IdleTimerStart* armed = nullptr;
        {
            Lock lock(idleTimerLock);
            // A pending timer is left alone, so later passes don't push its deadline back. Armed
            // at uptime 1000 it is due at 1060, and the passes at 1003 and 1006 change nothing.
            if (!idleTimer[p]) {
                // The timer gets the address of its slot so that its action can check it is still
                // the one held there, and its destructor can clear it.
                armed = new IdleTimerStart(p, 0, qv_uptime() + IDLE_WARNING_SECONDS, &idleTimer[p]);
                // Stored before the timer is queued: a timer that started with its slot still
                // empty would take itself for cancelled and do nothing.
                idleTimer[p] = armed;
            }
        }
        // Outside the slot lock: the queue's mutex goes before it. A cancel
        // meanwhile marks the timer; the queue then deletes it unrun.
        if (armed)
            NewTimerQueue::add(armed);
    }
}

void ATACallControl::cancelIdleTimer(int port)
{
    if (!validPort(port))
        return;
    Lock lock(idleTimerLock);
    NewTimer* timer = idleTimer[port];
    if (!timer)
        return;
    // Marked while the slot lock keeps it alive; the queue deletes it. A
    // pending IdleTimerStop means the warning tone plays: its cancel ends it.
    timer->cancel();
    // Cleared under the same lock as the cancel, so a timer the queue is just starting finds its
    // slot no longer holds it, and the next supervision pass is free to arm a new one.
    idleTimer[port] = nullptr;
}

// A snapshot: the timer may fire or be cancelled as soon as the lock is released.
bool ATACallControl::hasIdleTimer(int port) const
{
    if (!validPort(port))
        return false;
    Lock lock(idleTimerLock);
    return idleTimer[port] != nullptr;
}

// ---- device operations -----------------------------------------------------------

void ATACallControl::playTone(int port, Tone::TONE_ID tone, TONE_DIRECTION direction)
{
    if (!validPort(port) || tone == Tone::ID_NONE)
        return;
    // Translates call control's directions to the device's own enum. A value other than both or
    // network plays locally.
    Vinetic::TONE_DIRECTION d = direction == TONE_BOTH      ? Vinetic::TONE_BOTH
                                : direction == TONE_NETWORK ? Vinetic::TONE_NETWORK
                                                            : Vinetic::TONE_LOCAL;
    vinetic->playTone(port, Vinetic::getTone(tone), d);
}

void ATACallControl::playCallWaitingTone(int port, char const* number, char const* name, Tone::TONE_ID tone)
{
    if (!validPort(port))
        return;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    // With caller ID on call waiting disabled, the subscriber hears just the tone, on the local
    // side, and number and name are dropped. A port without an account takes the other branch and
    // passes them on.
    if (account && account->getDisableCWCID())
        playTone(port, tone, TONE_LOCAL);
    else
        vinetic->playCallWaitingTone(port, number, name, Vinetic::getTone(tone));
}

void ATACallControl::stopTone(int port, TONE_DIRECTION direction)
{
    if (!validPort(port))
        return;
    // The fallback differs from playTone(): a value other than local or network stops both
    // directions.
    Vinetic::TONE_DIRECTION d = direction == TONE_LOCAL     ? Vinetic::TONE_LOCAL
                                : direction == TONE_NETWORK ? Vinetic::TONE_NETWORK
                                                            : Vinetic::TONE_BOTH;
    vinetic->stopTone(port, d);
}

void ATACallControl::stopTone(int port, Tone::TONE_ID tone)
{
    if (validPort(port))
        vinetic->stopTone(port, Vinetic::getTone(tone));
}

void ATACallControl::startRing(int port, RingCadence::RING_CADENCE_ID id)
{
    if (!validPort(port))
        return;
    // Resets the limit before ringing, since startRing(port) sets it to 1 and that setting would
    // otherwise carry over into a normal incoming ring.
    vinetic->setMaxRing(port, 0);
    vinetic->startRing(port, vinetic->getRingCadence(id, port));
}

void ATACallControl::startRing(int port, RingCadence::RING_CADENCE_ID id, char const* number, char const* name)
{
    if (!validPort(port))
        return;
    vinetic->setMaxRing(port, 0);
    vinetic->startRing(port, vinetic->getRingCadence(id, port), number, name);
}

// The short ring for an unused phone: it does nothing when the handset is up or either channel has
// a call status other than CALL_IDLE.
void ATACallControl::startRing(int port)
{
    if (!validPort(port) || phoneOffHook[port].load())
        return;
    {
        // The lock covers only the two status reads and is released before the device is called,
        // so a call may still start between the check and the ring.
        Lock lock(statusLock);
        if (statusOf(port, 0) != CALL_IDLE || statusOf(port, 1) != CALL_IDLE)
            return;
    }
    vinetic->setMaxRing(port, 1);
    vinetic->startRing(port, vinetic->getRingCadence(RingCadence::BELLCORE_DR_5, port));
}

void ATACallControl::stopRing(int port)
{
    if (validPort(port))
        vinetic->stopRing(port);
}

void ATACallControl::setMWI(int port, bool on)
{
    if (!validPort(port))
        return;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    if (!account)
        return;
    int scheme = account->getCallerIdScheme();
    // These schemes leave before both device calls, so an off request doesn't clear the LED for
    // them either.
    if (scheme >= 5 && scheme <= 8)
        return;
    // The account setting suppresses only the message-waiting request. With it disabled, an on
    // request does nothing, while an off request still reaches the LED call below.
    if (!account->getDisableMWI())
        vinetic->setMWI(port, on);
    if (!on)
        vinetic->setLED(port, 0);
}

void ATACallControl::flashLED(int port)
{
    if (validPort(port))
        vinetic->setLED(port, 2);
}

bool ATACallControl::getFullCodecSupport(int port, int channel)
{
    return validLine(port, channel) && vinetic->getFullCodecSupport(port, channel);
}

void ATACallControl::processIPChange()
{
    vinetic->initNAT();
}

bool ATACallControl::getPortType(int port)
{
    return vinetic->getPortType(port) == 1;
}

// ---- accessors -------------------------------------------------------------------

bool ATACallControl::isPhoneOffHook(int port) const
{
    return validPort(port) && phoneOffHook[port].load();
}

void ATACallControl::setCanDialOutFlag(int port, bool can)
{
    if (validPort(port))
        canDialOut[port].store(can);
}

SIPAccount::DTMF_METHOD ATACallControl::getDTMFMethodNegotiated(int port, int channel) const
{
    if (!validLine(port, channel))
        return SIPAccount::IN_AUDIO;
    return static_cast<SIPAccount::DTMF_METHOD>(dtmfMethodNegotiated[port][channel].load());
}

void ATACallControl::setDTMFMethodNegotiated(int port, int channel, SIPAccount::DTMF_METHOD method)
{
    if (validLine(port, channel))
        dtmfMethodNegotiated[port][channel].store(method);
}

const char* ATACallControl::getDTMFMethodNegotiatedString(int method)
{
    switch (method) {
    case SIPAccount::RFC_2833:
        return "RFC_2833";
    case SIPAccount::SIP_INFO:
        return "SIP_INFO";
    default:
        return "IN_AUDIO";
    }
}

const char* ATACallControl::getDTMFMethodNegotiatedString(int port, int channel) const
{
    return getDTMFMethodNegotiatedString(getDTMFMethodNegotiated(port, channel));
}

void ATACallControl::setHuntingGroupRingPort(int port, int ringPort)
{
    if (validPort(port))
        huntingGroupRingPort[port].store(ringPort);
}

int ATACallControl::getHuntingGroupRingPort(int port) const
{
    // A bad port comes back unchanged instead of as a fixed idle value, so callers can't detect it
    // from the result.
    return validPort(port) ? huntingGroupRingPort[port].load() : port;
}

bool ATACallControl::getIsCaller(int port, int channel) const
{
    if (!validLine(port, channel))
        return false;
    Lock lock(statusLock);
    return callInfo[port][channel].isCaller;
}

void ATACallControl::setIsCaller(int port, int channel, bool caller)
{
    if (!validLine(port, channel))
        return;
    Lock lock(statusLock);
    callInfo[port][channel].isCaller = caller;
}

// The lock protects the reading of the pointer, not the object's lifetime: dropCallRtp() clears
// the record and then deletes the object, so a caller must not keep the pointer beyond the call.
RTP* ATACallControl::getRtp(int port, int channel) const
{
    if (!validLine(port, channel))
        return nullptr;
    Lock lock(statusLock);
    return callInfo[port][channel].rtp;
}

void ATACallControl::setCall(int port, int channel, Call* call)
{
    if (!validLine(port, channel))
        return;
    Lock lock(statusLock);
    // Only the pointer is replaced; the session recorded before is not deleted here.
    callInfo[port][channel].call = call;
}

void ATACallControl::setIsHotline(int port, bool hotline)
{
    if (!validPort(port))
        return;
    Lock lock(statusLock);
    // Hotline belongs to the whole port but is kept in channel 0's record, where getIsHotline()
    // reads it as well.
    callInfo[port][0].isHotline = hotline;
}

bool ATACallControl::getIsHotline(int port) const
{
    if (!validPort(port))
        return false;
    Lock lock(statusLock);
    return callInfo[port][0].isHotline;
}

bool ATACallControl::isBusy() const
{
    // Held across the whole scan, so the answer describes one moment. CALL_ENDING and CALL_DIALING
    // count as busy here, although the idle supervision treats them as idle.
    Lock lock(statusLock);
    for (int p = 0; p < PORTS; ++p) {
        for (int c = 0; c < CHANNELS; ++c) {
            if (callStatus[p][c] != CALL_IDLE)
                return true;
        }
    }
    return false;
}

// The mutex is a member, so the pointer is valid only while this object lives, and callers must
// check for null before locking.
PMutex* ATACallControl::getEarlyMediaLock(int port, int channel)
{
    return validLine(port, channel) ? &earlyMediaLock[port][channel] : nullptr;
}

// ---- the services the voice device calls back ------------------------------------

int ATACallControl::DeviceServices::getStatus(int port, int channel) const
{
    return callControl.getStatus(port, channel);
}

void ATACallControl::DeviceServices::setStatus(int port, int channel, int status)
{
    // The device passes a plain int, so the range is checked before the cast; a number outside the
    // enum is dropped and the status stays as it was.
    if (status >= 0 && status < CALL_STATUS_COUNT)
        callControl.setStatus(port, channel, static_cast<CallStatus>(status));
}

int ATACallControl::DeviceServices::getNewVMCount(int port) const
{
    return callControl.getNewVMCount(port);
}

// Goes through call control's own setMWI(), so the account's caller ID scheme and message-waiting
// setting also apply to requests from the device.
void ATACallControl::DeviceServices::setMWI(int port, bool on)
{
    callControl.setMWI(port, on);
}

Event* ATACallControl::DeviceServices::newCallCompleted(int port, int channel) const
{
    // Allocated here and handed over: call control keeps no pointer to it, so the device is
    // responsible for passing it on or deleting it.
    return new EventCallCompleted(port, channel);
}

// Read without statusLock: the device may hold its lock here.
int ATACallControl::DeviceServices::getSrtpStatus(int port, int channel) const
{
    return callControl.getSrtpStatus(port, channel);
}

char const* ATACallControl::DeviceServices::getSrtpKey(int port, int channel) const
{
    return callControl.getSrtpKey(port, channel);
}
