// ATACallControl: the hook flash, the user's only control key for a second
// call.
//
// A flash gives dial tone for a second call while holding the first,
// answers a waiting call, swaps between a held and an active call, joins
// both into a three-way conference (confirmation tone) and drops the party
// added last. When the port's account hands flashes to the network, the
// coder of the call sends the flash as an RFC 2833 event (event 16) instead
// and nothing is held or swapped here; signalling control sees the same
// event first and sends what it sends by SIP.
//
// Notation as in the on-hook handler: c is the event's channel, o the
// port's other channel. The rules are tried in order; the first whose
// condition holds acts:
//   A  c talking, o held, conference allowed: conference (c added last)
//   B  o talking, c held, conference allowed: conference (o added last)
//   C  both talking (conference): the party added last (o when both or
//      only o carry the mark, else c) is ended
//   D  c talking, o idle or ending: hold c, dial tone, o idle
//   E  c talking, o ringing: answer o, hold c
//   F  o talking, c idle or ending: hold o, dial tone, c idle
//   G  o talking, c ringing: answer c, hold o
//   H  c held: the other call held (talking), given up (dialled, ringing,
//      held while ringing) or dropped (dialling, ending); c resumed
//   I  o held: the same with c and o exchanged
//   J  c ending: c idle, dial tone when o is idle and the phone off hook
//   K  o ending: the same with c and o exchanged
//   L  c idle, o ringing: answer o
//   M  o idle, c ringing: answer c
//   N  nothing else
//
// Main thread. The rule is chosen and its status moves written in one hold
// of statusLock; holds and resumes told to signalling control, tones,
// rings, posts and the start of an answering session are kept in order and
// done once the lock is released.
#include "ATACallControl.h"

#include "Call.h"
#include "CallEvents.h"
#include "ConfigManager.h"
#include "EventManager.h"
#include "PMutex.h"
#include "SIPAccount.h"
#include "Vinetic.h"
#include "dbgstream.h"

#include <functional>
#include <mutex>
#include <vector>

namespace {

void post(Event* event)
{
    EventManager::getInstance()->postEvent(event);
}

} // namespace

void ATACallControl::processPhoneFlash(int port, int c)
{
    if (!validLine(port, c))
        return;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    if (!account || !account->getEnableFxsPort()) {
        QV_LOG(INFO, "ATACtrl::processPhoneFlash, Port " << port << ":" << c << " not enabled, Hook-Flash ignored. ");
        return;
    }
    int o = 1 - c;
    cancelIdleTimer(port);

    // What the rule does once statusLock is released, in order; the steps
    // below write statuses and marks at once and queue everything else.
    std::vector<std::function<void()>> after;
    std::unique_lock<PMutex> lock(statusLock);
    auto finish = [&] {
        lock.unlock();
        for (auto& step : after)
            step();
    };
    CallStatus sc = statusOf(port, c);
    CallStatus so = statusOf(port, o);
    bool lastC = callInfo[port][c].lastParty;
    bool lastO = callInfo[port][o].lastParty;
    bool callerC = callInfo[port][c].isCaller;
    bool callerO = callInfo[port][o].isCaller;
    bool answeringC = callInfo[port][c].answering;
    bool answeringO = callInfo[port][o].answering;
    bool hotline = callInfo[port][0].isHotline;
    bool conference = canConference[port].load();
    QV_LOG(INFO, "ATACtrl::processPhoneFlash on port " << port << ":" << c << ", status = " << getCallStatus(sc)
                                                       << "/" << getCallStatus(so) << ", lastParty = " << lastC
                                                       << "/" << lastO << ", canConference = " << conference);

    auto toneOff = [&] { after.push_back([this, port] { stopTone(port, TONE_BOTH); }); };
    auto dialTone = [&] { after.push_back([this, port] { playDialTone(port); }); };
    if (sc == CALL_IDLE && so == CALL_IDLE) {
        toneOff();
        dialTone();
        finish();
        return;
    }
    // An outgoing call of an otherwise idle port that rings at the far end,
    // or an answer under way.
    if ((sc == CALL_RINGING && so == CALL_IDLE && (callerC || answeringC)) ||
        (so == CALL_RINGING && sc == CALL_IDLE && (callerO || answeringO))) {
        finish();
        return;
    }

    if (account->getSendFlashEvent()) {
        // The flash belongs to the network.
        if (account->getSpecialFeature() == SIPAccount::SF_111)
            toneOff();
        if (getDTMFMethodNegotiated(port, c) == SIPAccount::RFC_2833) {
            int min = account->getHookFlashMin();
            int duration = min + (account->getHookFlashMax() - min) / 2;
            int x = sc == CALL_COMMUNICATION ? c : so == CALL_COMMUNICATION ? o : -1;
            if (x >= 0)
                after.push_back([this, port, x, duration] { vinetic->sendHookFlashEvent(port, x, duration); });
        }
        finish();
        return;
    }

    if (!(hotline && (sc == CALL_DIALED || so == CALL_DIALED)))
        toneOff();

    bool starCode3WC = account->getEnableStarCode3WC();
    auto end = [&](int x) {
        setStatus(port, x, CALL_HANGUP);
        after.push_back([port, x] { post(new EventCallCompleted(port, x)); });
    };
    auto cancel = [&](int x) { after.push_back([port, x] { post(new EventCallCancelled(port, x)); }); };
    auto conferenceOff = [&] {
        if (starCode3WC)
            after.push_back([this, port] { setCanConference(port, false); });
    };
    auto hold = [&](int x) {
        CallStatus before = holdLocked(port, x);
        after.push_back([this, port, x, before] { holdSignal(port, x, before); });
    };
    auto unhold = [&](int x) {
        if (unholdLocked(port, x))
            after.push_back([this, port, x] { unholdSignal(port, x); });
    };
    // The answering session of the ringing channel x: created, then the
    // active call `held` held (-1: the tone off instead), then started.
    auto answer = [&](int x, int held) {
        CallStatus before = held >= 0 ? holdLocked(port, held) : CALL_IDLE;
        after.push_back([this, port, x, held, before] {
            Call* call = new Call(port, x, false);
            if (held >= 0)
                holdSignal(port, held, before);
            else
                stopTone(port, TONE_BOTH);
            call->start(PThread::PRIORITY_NORMAL);
        });
    };
    // Rules H and I: back to the held channel `held`; the other channel's
    // call is held, given up or dropped first.
    auto swapBackTo = [&](int held) {
        int other = 1 - held;
        CallStatus rest = held == c ? so : sc;
        switch (rest) {
        case CALL_COMMUNICATION:
            hold(other);
            break;
        case CALL_DIALED:
        case CALL_RINGING:
            setStatus(port, other, CALL_ENDING);
            cancel(other);
            toneOff();
            break;
        case CALL_DIALING:
            setStatus(port, other, CALL_IDLE);
            cancel(other);
            break;
        case CALL_ENDING:
            setStatus(port, other, CALL_IDLE);
            break;
        case CALL_ONHOLD_WAIT:
            setStatus(port, other, CALL_ENDING);
            cancel(other);
            break;
        default:
            break;
        }
        unhold(held);
        // The mark of the event's channel decides in both directions.
        if (!lastC)
            conferenceOff();
    };

    if (sc == CALL_COMMUNICATION && so == CALL_ONHOLD && conference) {
        // A
        callInfo[port][c].lastParty = true;
        unhold(o);
        after.push_back([this, port] { playTone(port, Tone::ID_CONFIRMATION, TONE_LOCAL); });
    } else if (so == CALL_COMMUNICATION && sc == CALL_ONHOLD && conference) {
        // B
        callInfo[port][o].lastParty = true;
        unhold(c);
        after.push_back([this, port] { playTone(port, Tone::ID_CONFIRMATION, TONE_LOCAL); });
    } else if (sc == CALL_COMMUNICATION && so == CALL_COMMUNICATION) {
        // C
        end(lastO ? o : c);
        conferenceOff();
    } else if (sc == CALL_COMMUNICATION && (so == CALL_IDLE || so == CALL_ENDING)) {
        // D
        hold(c);
        dialTone();
        setStatus(port, o, CALL_IDLE);
    } else if (sc == CALL_COMMUNICATION && so == CALL_RINGING) {
        // E
        answer(o, c);
    } else if (so == CALL_COMMUNICATION && (sc == CALL_IDLE || sc == CALL_ENDING)) {
        // F
        hold(o);
        dialTone();
        setStatus(port, c, CALL_IDLE);
    } else if (so == CALL_COMMUNICATION && sc == CALL_RINGING) {
        // G
        answer(c, o);
    } else if (sc == CALL_ONHOLD) {
        // H
        swapBackTo(c);
    } else if (so == CALL_ONHOLD) {
        // I
        swapBackTo(o);
    } else if (sc == CALL_ENDING) {
        // J
        setStatus(port, c, CALL_IDLE);
        if (so == CALL_IDLE && phoneOffHook[port].load())
            dialTone();
    } else if (so == CALL_ENDING) {
        // K
        setStatus(port, o, CALL_IDLE);
        if (sc == CALL_IDLE && phoneOffHook[port].load())
            dialTone();
    } else if (sc == CALL_IDLE && so == CALL_RINGING) {
        // L
        answer(o, -1);
    } else if (so == CALL_IDLE && sc == CALL_RINGING) {
        // M
        answer(c, -1);
    }
    // N: nothing.
    finish();
}
