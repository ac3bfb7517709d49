// Call events that move a call forward or ring the phone: the start of a
// call, the far end ringing or sending early media, a digit received by
// INFO, a failed transfer, and the incoming ring (SIG_LOCAL_RING and the
// call-waiting caller ID of SIG_INFO_RING) with its choice of ring cadence
// and the choice of the hunting-group port to ring.
//
// Every handler runs on the main thread after signalling control has seen
// the event. The statuses are tested and set under statusLock, which is
// released before a tone, ring, post or key write.
//
// Early media: the first 18x with a description while the phone is off
// hook starts the channel's early-media thread (EarlyMedia) on the call's
// RTP object instead of the ring-back tone; a later one hands the thread
// the newer description. Without an RTP object, a description or the phone
// off hook, or once the call's early media was stopped, ring-back plays as
// for a 180.
#include "ATACallControl.h"

#include "CallEvents.h"
#include "ConfigManager.h"
#include "EarlyMedia.h"
#include "EventManager.h"
#include "Lock.h"
#include "RTP.h"
#include "SDP.h"
#include "SIPAccount.h"
#include "SigEvents.h"
#include "dbgstream.h"

#include <cstdio>
#include <cstring>

namespace {

void post(Event* event)
{
    EventManager::getInstance()->postEvent(event);
}

void setHookKey(int port, char const* text)
{
    ConfigManager::getInstance()->set(port, text, 0);
}

// The first of "Bellcore-dr1" .. "Bellcore-drN" the text contains: 1..N;
// 0 for none.
int bellcoreIndex(char const* text, int n)
{
    if (!text)
        return 0;
    char name[32];
    for (int i = 1; i <= n; ++i) {
        snprintf(name, sizeof name, "Bellcore-dr%d", i);
        if (strstr(text, name))
            return i;
    }
    return 0;
}

// The configured ring an Alert-Info "info" parameter names ("ring10"
// before "ring1", which it contains): its cadence 0-9, or -1.
int ringParamCadence(char const* param)
{
    if (!param)
        return -1;
    char name[32];
    for (int i = 10; i >= 1; --i) {
        snprintf(name, sizeof name, "ring%d", i);
        if (strstr(param, name))
            return i - 1;
    }
    return -1;
}

bool filled(char const* text)
{
    return text && *text;
}

// The trace line a handler starts with: its name, the line and the statuses
// of both channels (read before the log's own lock is taken).
void traceLine(LOG_PRIORITY level, char const* name, CallControl const& cc, int port, int channel)
{
    char const* own = CallControl::getCallStatus(cc.getStatus(port, channel));
    char const* other = CallControl::getCallStatus(cc.getStatus(port, 1 - channel));
    QV_LOG(level, name << " on port " << port << ":" << channel << ", status = " << own << "/" << other);
}

} // namespace

void ATACallControl::processCallStarted(Event const* event, int port, int channel)
{
    if (!validLine(port, channel))
        return;
    traceLine(DEBUG, "ATACtrl::processCallStarted", *this, port, channel);
    bool caller = static_cast<EventCallStarted const*>(event)->isCaller();
    if (caller)
        stopTone(port, TONE_BOTH); // ring-back ends
    bool transfer = false;
    char number[CallInfo::NUMBER_SIZE];
    {
        Lock lock(statusLock);
        if (caller && statusOf(port, channel) == CALL_ONHOLD_WAIT) {
            // Put on hold while it rang, now answered: the transfer that the
            // hang-up asked for goes ahead.
            callStatus[port][channel] = CALL_ONHOLD;
            memcpy(number, callInfo[port][channel].number, sizeof number);
            number[sizeof number - 1] = '\0';
            transfer = true;
        } else {
            callStatus[port][channel] = CALL_COMMUNICATION;
        }
    }
    if (transfer)
        post(new EventCallTransfer(number, true, port, channel));
    setHookKey(port, "In Use");
}

void ATACallControl::processSigRemoteRing(int port, int channel)
{
    if (!validLine(port, channel))
        return;
    enum { NOTHING, RING, RING_BACK_ONLY } act = NOTHING;
    {
        Lock lock(statusLock);
        CallStatus s = statusOf(port, channel);
        if (s != CALL_RINGING && s != CALL_TRANSFERRED && s != CALL_REMOTE_TRANSFERRED && s != CALL_ENDING) {
            callStatus[port][channel] = CALL_RINGING;
            act = RING;
        } else if (s == CALL_TRANSFERRED && statusOf(port, 1 - channel) == CALL_IDLE) {
            act = RING_BACK_ONLY;
        }
    }
    if (act == NOTHING)
        return;
    if (act == RING)
        traceLine(INFO, "ATACtrl::processSigRemoteRing", *this, port, channel);
    playTone(port, Tone::ID_RING_BACK, TONE_LOCAL);
    if (act == RING)
        setHookKey(port, "Ring Back");
}

void ATACallControl::processSigEarlyMedia(Event const* event, int port, int channel)
{
    // The description is the event's (the SIP stack keeps no reference of
    // its own once it has posted it): call control takes a reference of its
    // own only where it keeps it, for the early-media thread (its current
    // or pending description) and for the call's RTP object.
    auto const* early = static_cast<EventSigEarlyMedia const*>(event);
    SDP* sdp = early->getSDP();
    if (!validLine(port, channel))
        return;
    traceLine(INFO, "ATACtrl::processSigEarlyMedia", *this, port, channel);
    // Held across the test of the thread record and the thread's creation:
    // a stop under way (the INVITE has its answer) finishes first.
    Lock guard(earlyMediaLock[port][channel]);
    CallInfo& info = callInfo[port][channel];
    bool first = false;
    bool further = false;
    RTP* rtp;
    bool forceLECOff;
    {
        Lock lock(statusLock);
        CallStatus s = statusOf(port, channel);
        if (s != CALL_RINGING && s != CALL_TRANSFERRED && s != CALL_REMOTE_TRANSFERRED && s != CALL_COMMUNICATION &&
            s != CALL_ENDING) {
            callStatus[port][channel] = CALL_RINGING;
            first = true;
        } else if (s == CALL_RINGING) {
            further = true;
        }
        rtp = info.rtp;
        forceLECOff = info.forceLECOff;
    }
    bool offHook = phoneOffHook[port].load();
    bool stopped = info.earlyMediaStopped.load();
    // A thread that failed at its start marked the channel stopped: it no
    // longer runs and takes nothing more.
    bool threadRuns = info.earlyMedia != nullptr && !stopped;
    auto startThread = [&] {
        rtp->setSDP(sdp); // the call's RTP object holds the early description
        sdp->use();       // taken over by the thread object
        info.earlyMedia = new EarlyMedia(port, channel, rtp, forceLECOff, early->getHasInfoMethodFlag());
        info.earlyMedia->start(PThread::PRIORITY_NORMAL);
    };
    if (first) {
        if (rtp && sdp && !info.earlyMedia && offHook && !stopped)
            startThread();
        else
            playTone(port, Tone::ID_RING_BACK, TONE_LOCAL);
        setHookKey(port, "Ring Back");
    } else if (further && sdp && offHook) {
        if (threadRuns) {
            sdp->use(); // taken over as the pending description
            info.earlyMedia->mediaChange(sdp);
        } else if (rtp && !stopped && !info.earlyMedia) {
            startThread();
            // The ring-back gives way to the far end's audio.
            stopTone(port, TONE_BOTH);
        }
    }
}

void ATACallControl::processSigRemoteDTMF(Event const* event, int port, int channel)
{
    if (!validLine(port, channel))
        return;
    traceLine(DEBUG, "ATACtrl::processSigRemoteDTMF", *this, port, channel);
    if (getStatus(port, channel) != CALL_COMMUNICATION)
        return;
    char digit = static_cast<EventSigRemoteDTMF const*>(event)->getDigit();
    Tone::TONE_ID tone = Tone::ID_NONE;
    if (digit >= '1' && digit <= '9')
        tone = static_cast<Tone::TONE_ID>(Tone::ID_DTMF_1 + (digit - '1'));
    else if (digit == '0')
        tone = Tone::ID_DTMF_0;
    else if (digit == '*')
        tone = Tone::ID_DTMF_STAR;
    else if (digit == '#')
        tone = Tone::ID_DTMF_POUND;
    else if (digit >= 'A' && digit <= 'D')
        tone = static_cast<Tone::TONE_ID>(Tone::ID_DTMF_A + (digit - 'A'));
    if (tone != Tone::ID_NONE)
        playTone(port, tone, TONE_LOCAL);
}

void ATACallControl::processCallTransferFailed(int port, int channel)
{
    if (!validLine(port, channel))
        return;
    traceLine(INFO, "ATACtrl::processCallTransferFailed", *this, port, channel);
    // Signalling control has sent BYE for the call it ended (the port's
    // other call, or with ring transfer this one) and left that line idle;
    // its Call still runs and ends as any finished call does.
    for (int x : {1 - channel, channel}) {
        bool leftOver;
        {
            Lock lock(statusLock);
            leftOver = statusOf(port, x) == CALL_IDLE && callInfo[port][x].call != nullptr;
        }
        if (leftOver)
            post(new EventCallCompleted(port, x));
    }
    {
        Lock lock(statusLock);
        if (statusOf(port, channel) != CALL_REMOTE_TRANSFERRED)
            return;
        callStatus[port][channel] = CALL_ONHOLD;
    }
    // Calls the user back to the held call.
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    if (!account->getDisableReminderRing())
        startRing(port, RingCadence::REMINDER);
}

// ---- incoming ring ---------------------------------------------------------------

void ATACallControl::processSigLocalRing(Event const* event, int port, int channel)
{
    if (!validLine(port, channel))
        return;
    traceLine(INFO, "ATACtrl::processSigLocalRing", *this, port, channel);
    auto const* ring = static_cast<EventSigLocalRing const*>(event);
    char const* name = ring->getName();
    char const* number = ring->getNumber();
    char const* uri = ring->getAlertInfoUri();
    char const* param = ring->getAlertInfoParam();
    if (event->getType() == Event::SIG_LOCAL_RING) {
        Lock lock(statusLock);
        callStatus[port][channel] = CALL_RINGING;
        // The answer brings a new Call thread and RTP object; the old ones
        // are not deleted here. A caller ID by INFO (SIG_INFO_RING) comes
        // in the dialog of the call in progress, whose record stays.
        CallInfo& info = callInfo[port][channel];
        info.call = nullptr;
        info.rtp = nullptr;
        info.isCaller = false;
    }
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    if (ring->isCallWaiting()) {
        if (account->getDisableCallWaitingTone()) {
            playCallWaitingTone(port, number, name, Tone::ID_NONE);
            return;
        }
        Tone::TONE_ID tone = Tone::ID_CALL_WAITING;
        // There is no distinctive call-waiting tone for Bellcore-dr5.
        if (int dr = bellcoreIndex(uri, 4))
            tone = static_cast<Tone::TONE_ID>(Tone::ID_CW_DR_1 + dr - 1);
        playCallWaitingTone(port, number, name, tone);
        return;
    }
    RingCadence::RING_CADENCE_ID cadence = chooseRingCadence(port, number, name);
    if (uri) {
        if (int dr = bellcoreIndex(uri, 5)) {
            cadence = static_cast<RingCadence::RING_CADENCE_ID>(RingCadence::BELLCORE_DR_1 + dr - 1);
        } else {
            int configured = ringParamCadence(param);
            if (configured >= 0)
                cadence = static_cast<RingCadence::RING_CADENCE_ID>(configured);
        }
        QV_LOG(INFO, "Set ring cadence (" << static_cast<int>(cadence) << ") based on Alert-Info header");
    }
    startRing(port, cadence, number ? number : "", name ? name : "");
    setHookKey(port, "Ring");
}

RingCadence::RING_CADENCE_ID ATACallControl::chooseRingCadence(int port, char const* number, char const*)
{
    if (!number || !validPort(port))
        return RingCadence::DEFAULT;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    for (int i = 0; i < 3; ++i) {
        char const* pattern = account->getRingId(i);
        if (!filled(pattern))
            continue;
        size_t length = strlen(pattern);
        bool match = pattern[length - 1] == '*' ? strncmp(number, pattern, length - 1) == 0
                                                : strcmp(number, pattern) == 0;
        if (match) {
            QV_LOG(INFO, "Distinctive Ring Tone: Using Ring Tone " << account->getRing(i));
            return RingCadence::getId(account->getRing(i));
        }
    }
    return RingCadence::DEFAULT;
}

int ATACallControl::getRingPort(int port)
{
    ConfigManager* config = ConfigManager::getInstance();
    if (!validPort(port) || config->getHuntingGroup(port) == 0)
        return port;
    SIPAccount* leader = config->getSIPAccountByPort(port);
    if (filled(leader->getForward()))
        return port; // signalling control forwards the call
    int start = huntingGroupRingPort[port].load();
    if (start < 0 || start >= PORTS)
        start = port;
    for (int i = 0; i < PORTS; ++i) {
        int p = (start + i) % PORTS;
        if (config->getHuntingGroup(p) != port + 1)
            continue;
        bool idle;
        {
            Lock lock(statusLock);
            idle = statusOf(p, 0) == CALL_IDLE && statusOf(p, 1) == CALL_IDLE;
        }
        if (!idle || filled(config->getSIPAccountByPort(p)->getForward()) || phoneOffHook[p].load())
            continue;
        huntingGroupRingPort[port].store((p + 1) % PORTS);
        return p;
    }
    QV_LOG(DEBUG, "ATACtrl::getRingPort, Can not find a port to ring");
    if (leader->getHuntingGroupType() != 0)
        return -1;
    for (int i = 0; i < PORTS; ++i) {
        int p = (start + i) % PORTS;
        if (config->getHuntingGroup(p) == port + 1) {
            huntingGroupRingPort[port].store((p + 1) % PORTS);
            return p;
        }
    }
    return -1;
}
