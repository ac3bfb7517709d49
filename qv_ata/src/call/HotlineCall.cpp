// HotlineCall: ringing, the answer, the bridge through the chip and the end.
#include "HotlineCall.h"

#include "ATACallControl.h"
#include "ConfigManager.h"
#include "Event.h"
#include "EventManager.h"
#include "Lock.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "SIPAccount.h"
#include "SystemEvents.h"
#include "Vinetic.h"
#include "dbgstream.h"

HotlineCall::HotlineCall(int port, int channel, int target)
    : PThread(true), EventListener("HotlineCall"), callerPort(port), callerChannel(channel), targetPort(target),
      answerPort(-1), answered(false)
{
    PThread::name = "HotlineCall";
    // Registered only once the members are set, because processEvent() reads them as soon as
    // events arrive.
    EventManager::getInstance()->registerEventListener(this);
    QV_LOG(INFO, "HotlineCall Created on port " << port << ", oportCall " << target);
}

HotlineCall::~HotlineCall()
{
    EventManager::getInstance()->unregisterEventListener(this);
    QV_LOG(INFO, "HotlineCall Deleted on port " << callerPort);
}

// Target -1 means a group call: with caller 3, every valid port except 3 rings. Otherwise only the
// target itself does.
bool HotlineCall::rings(int port) const
{
    if (!CallControl::validPort(port))
        return false;
    return targetPort == -1 ? port != callerPort : port == targetPort;
}

// Both channels must be idle and the handset down, so a port with a call on its second channel, or
// one just lifted, counts as busy.
bool HotlineCall::portFree(int port) const
{
    ATACallControl* cc = ATACallControl::getInstance();
    return cc->getStatus(port, 0) == CallControl::CALL_IDLE && cc->getStatus(port, 1) == CallControl::CALL_IDLE &&
           !cc->isPhoneOffHook(port);
}

// Reads the hook at this moment instead of assuming it: after a bridge one side has usually hung
// up while the other is still lifted.
void HotlineCall::hookKeyAfterHook(int port)
{
    bool offHook = ATACallControl::getInstance()->isPhoneOffHook(port);
    ConfigManager::getInstance()->set(port, offHook ? "Off Hook" : "On Hook", 0);
}

// Runs the whole call in sequence: claim the targets, ring, wait for an answer, bridge, wait for a
// hang-up, restore the ports. processEvent() only sets flags and plays tones; the clean-up happens
// here.
void HotlineCall::run()
{
    ATACallControl* cc = ATACallControl::getInstance();
    ConfigManager* config = ConfigManager::getInstance();
    // A target outside the ports, or the caller itself, can never answer.
    bool busy = !CallControl::validLine(callerPort, callerChannel) || (targetPort != -1 && !rings(targetPort));

    // The busy check and the targets' move to dialling in one hold of the
    // status lock, so that no call starts on a target in between.
    if (!busy) {
        Lock lock(cc->getStatusLock());
        if (targetPort == -1) {
            // A group call needs the caller still dialling on channel 0 with channel 1 idle, and
            // every other port free: one busy port refuses the whole call.
            busy = cc->getStatus(callerPort, 0) != CallControl::CALL_DIALING ||
                   cc->getStatus(callerPort, 1) != CallControl::CALL_IDLE;
            for (int p = 0; p < CallControl::PORTS && !busy; ++p)
                busy = p != callerPort && !portFree(p);
        } else {
            busy = !portFree(targetPort);
        }
        // Skipped entirely when busy, so a refused call has changed no port's status.
        for (int p = 0; p < CallControl::PORTS && !busy; ++p) {
            if (rings(p))
                cc->setStatus(p, 0, CallControl::CALL_DIALING);
        }
    }
    if (busy) {
        QV_LOG(INFO, "HotlineCall::run, port " << targetPort << " busy, refused on port " << callerPort);
        cc->playTone(callerPort, Tone::ID_REORDER, CallControl::TONE_LOCAL);
        return;
    }

    SDPMedia media(SDPPayload::MEDIA_AUDIO);
    for (int p = 0; p < CallControl::PORTS; ++p) {
        if (!rings(p))
            continue;
        cc->startRing(p, RingCadence::REMINDER);
        config->set(p, "Ring", 0);
    }
    cc->playTone(callerPort, Tone::ID_RING_BACK, CallControl::TONE_LOCAL);
    cc->setStatus(callerPort, callerChannel, CallControl::CALL_DIALED);
    cc->setIsHotline(callerPort, true);

    // The answer, or the caller's on-hook (or SYS_EXIT).
    int answer;
    {
        // The flags are tested under the mutex before each wait, so an answer or hang-up that came
        // while the ringing was being started is not missed.
        Lock lock(cond.getMutex());
        while (!answered && running)
            cond.wait(0);
        // An answer wins over a hang-up seen at the same time: the call then takes the bridge
        // branch, whose wait ends at once and whose clean-up restores both ports. The local copy
        // fixes the branch, so a later lift cannot change it.
        answer = answered ? answerPort : -1;
        if (answer < 0) {
            for (int p = 0; p < CallControl::PORTS; ++p) {
                if (!rings(p))
                    continue;
                cc->setStatus(p, 0, CallControl::CALL_IDLE);
                config->set(p, "On Hook", 0);
            }
        }
    }

    if (answer >= 0) {
        cc->stopTone(callerPort, CallControl::TONE_BOTH);
        config->set(callerPort, "In Use", 0);
        if (targetPort == -1) {
            // One non-empty server entry of the two is enough; it decides which off-hook event a
            // late-lifted port gets.
            bool radius = (config->getRadiusServer(0) && *config->getRadiusServer(0)) ||
                          (config->getRadiusServer(1) && *config->getRadiusServer(1));
            for (int p = 0; p < CallControl::PORTS; ++p) {
                if (p == callerPort)
                    continue;
                cc->stopRing(p);
                cc->stopTone(p, CallControl::TONE_BOTH);
                if (p == answer)
                    continue;
                if (cc->getStatus(p, 0) == CallControl::CALL_IDLE && cc->isPhoneOffHook(p)) {
                    // Lifted after the first: its ordinary off-hook (dial tone).
                    QV_LOG(INFO, "HotlineCall::run, Redoing offhook event for port " << p);
                    if (radius)
                        EventManager::getInstance()->postEvent(new EventOffHookUnauthed(p, 0));
                    else
                        EventManager::getInstance()->postEvent(new EventOffHook(p, 0));
                    config->set(p, "Off Hook", 0);
                } else {
                    cc->setStatus(p, 0, CallControl::CALL_IDLE);
                    config->set(p, "On Hook", 0);
                }
            }
        } else {
            cc->stopRing(targetPort);
            cc->stopTone(targetPort, CallControl::TONE_BOTH);
        }
        config->set(answer, "In Use", 0);
        cc->setIsHotline(answer, true);
        media.addPayload(new SDPPayload(SDPPayload::PCMU, -1));
        Vinetic::getInstance()->mapHotline(callerPort, answer, &media);
        // Not being idle, both ports stay busy for portFree() while they are bridged.
        cc->setStatus(callerPort, 0, CallControl::CALL_HANGUP);
        cc->setStatus(answer, 0, CallControl::CALL_HANGUP);

        // Bridged until either side hangs up (or SYS_EXIT).
        {
            Lock lock(cond.getMutex());
            while (running)
                cond.wait(0);
        }

        // The bridge is taken down before either port turns idle, so that neither looks free to a
        // new call while still connected on the chip.
        Vinetic::getInstance()->unmapHotline(callerPort, answer);
        cc->setIsHotline(callerPort, false);
        cc->setIsHotline(answer, false);
        cc->setStatus(callerPort, 0, CallControl::CALL_IDLE);
        hookKeyAfterHook(callerPort);
        cc->setStatus(answer, 0, CallControl::CALL_IDLE);
        hookKeyAfterHook(answer);
        // processEvent() reads answerPort under this mutex and can still run until the destructor
        // unregisters the listener.
        Lock lock(cond.getMutex());
        answerPort = -1;
    } else {
        // The caller hung up while the targets rang.
        cc->stopTone(callerPort, CallControl::TONE_BOTH);
        cc->setStatus(callerPort, 0, CallControl::CALL_IDLE);
        cc->setIsHotline(callerPort, false);
        hookKeyAfterHook(callerPort);
        for (int p = 0; p < CallControl::PORTS; ++p) {
            if (!rings(p))
                continue;
            cc->stopRing(p);
            cc->setStatus(p, 0, CallControl::CALL_IDLE);
            hookKeyAfterHook(p);
            SIPAccount* account = config->getSIPAccountByPort(p);
            // The indicator is set again from the count of new messages: 2 switches it on, 0 off.
            if (account && account->getMWIType() == 2)
                cc->setMWI(p, cc->getNewVMCount(p) > 0);
        }
    }
}

// Each case takes cond's mutex before touching the flags, and its signal wakes whichever of the
// two waits run() is in.
void HotlineCall::processEvent(Event const* event)
{
    int port = event->getPort();
    switch (event->getType()) {
    case Event::PHONE_ON_HOOK: {
        Lock lock(cond.getMutex());
        // In a group call targetPort is -1, so only the port that answered counts as the other
        // side, and other ringing ports going on hook are ignored. A single target counts even
        // before it has answered.
        bool other = port == targetPort || (answerPort >= 0 && port == answerPort);
        if (port != callerPort && !other)
            break;
        ATACallControl* cc = ATACallControl::getInstance();
        // The busy tone goes to the side left on the line. If the caller hangs up before an
        // answer, nobody is connected yet and no tone is played.
        if (other)
            cc->playTone(callerPort, Tone::ID_BUSY, CallControl::TONE_LOCAL);
        else if (answered)
            cc->playTone(answerPort, Tone::ID_BUSY, CallControl::TONE_LOCAL);
        running = false;
        cond.signal();
        break;
    }
    case Event::PHONE_OFF_HOOK: {
        Lock lock(cond.getMutex());
        // The first lift wins: if ports 2 and 5 are lifted in that order, answerPort stays 2 and
        // the event for 5 changes nothing here.
        if (answered || !rings(port))
            break;
        answerPort = port;
        answered = true;
        cond.signal();
        break;
    }
    // Ends the call whatever port the event carries; run() then leaves its wait and restores the
    // ports as after a hang-up.
    case Event::SYS_EXIT: {
        Lock lock(cond.getMutex());
        running = false;
        cond.signal();
        break;
    }
    default:
        break;
    }
}
