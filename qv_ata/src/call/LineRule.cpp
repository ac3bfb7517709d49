/*
 * Applies one hook rule in two phases. While the lock from the constructor is held, the step
 * methods change call state directly and append closures for the signalling, tone, ring and event
 * work. finish() then unlocks and runs those closures in the order the rule called the steps, so
 * that order decides what the other parts see first. A rule that never reaches finish() keeps its
 * status changes but drops its queued work.
 */
#include "LineRule.h"

#include "Call.h"
#include "CallEvents.h"
#include "EventManager.h"
#include "Vinetic.h"

#include <cstring>
#include <string>

namespace {

void post(Event* event)
{
    EventManager::getInstance()->postEvent(event);
}

} // namespace

// Members are initialised in their declaration order, not in the order written here; lock must
// stay declared ahead of the statuses and marks, or they would be read unlocked.
LineRule::LineRule(ATACallControl& control, int port, int c, bool starCode3WC)
    : control(control), lock(control.statusLock), starCode3WC(starCode3WC), port(port), c(c), o(1 - c),
      sc(control.statusOf(port, c)), so(control.statusOf(port, 1 - c)),
      callerC(control.callInfo[port][c].isCaller), callerO(control.callInfo[port][1 - c].isCaller),
      lastC(control.callInfo[port][c].lastParty), lastO(control.callInfo[port][1 - c].lastParty),
      answeringC(control.callInfo[port][c].answering), answeringO(control.callInfo[port][1 - c].answering)
{
}

bool LineRule::offHook() const
{
    return control.phoneOffHook[port].load();
}

bool LineRule::hotline() const
{
    return control.callInfo[port][0].isHotline;
}

void LineRule::markLastParty(int x)
{
    control.callInfo[port][x].lastParty = true;
}

void LineRule::setStatus(int x, CallStatus status)
{
    control.setStatus(port, x, status);
}

void LineRule::end(int x)
{
    setStatus(x, CallControl::CALL_HANGUP);
    // Copied to a local so that the closure carries values instead of a pointer to this rule.
    int p = port;
    later([p, x] { post(new EventCallCompleted(p, x)); });
}

void LineRule::cancel(int x)
{
    int p = port;
    later([p, x] { post(new EventCallCancelled(p, x)); });
}

void LineRule::transfer(int x, bool attended)
{
    char number[CallInfo::NUMBER_SIZE];
    // Copied now, under the lock, because the number may change before the queued step runs. The
    // last byte is forced to zero, so an unterminated number is cut instead of overrun.
    memcpy(number, control.callInfo[port][x].number, sizeof number);
    number[sizeof number - 1] = '\0';
    std::string to = number;
    int p = port;
    later([to, attended, p, x] { post(new EventCallTransfer(to.c_str(), attended, p, x)); });
}

void LineRule::hold(int x)
{
    // The status before the hold is kept for holdSignal(), which runs when the channel already has
    // its new one.
    CallStatus before = control.holdLocked(port, x);
    ATACallControl* cc = &control;
    int p = port;
    later([cc, p, x, before] { cc->holdSignal(p, x, before); });
}

void LineRule::unhold(int x)
{
    if (!control.unholdLocked(port, x))
        return;
    ATACallControl* cc = &control;
    int p = port;
    later([cc, p, x] { cc->unholdSignal(p, x); });
}

void LineRule::answer(int x, int held)
{
    // With held at -1, before is only a filler that the closure never reads.
    CallStatus before = held >= 0 ? control.holdLocked(port, held) : CallControl::CALL_IDLE;
    ATACallControl* cc = &control;
    int p = port;
    later([cc, p, x, held, before] {
        // The session is created after the unlock but started last, so it runs only once the other
        // call is held or the tone is off.
        Call* call = new Call(p, x, false);
        if (held >= 0)
            cc->holdSignal(p, held, before);
        else
            cc->stopTone(p, CallControl::TONE_BOTH);
        call->start(PThread::PRIORITY_NORMAL);
    });
}

void LineRule::toneOff()
{
    ATACallControl* cc = &control;
    int p = port;
    later([cc, p] { cc->stopTone(p, CallControl::TONE_BOTH); });
}

void LineRule::dialTone()
{
    ATACallControl* cc = &control;
    int p = port;
    later([cc, p] { cc->playDialTone(p); });
}

void LineRule::confirmationTone()
{
    ATACallControl* cc = &control;
    int p = port;
    later([cc, p] { cc->playTone(p, Tone::ID_CONFIRMATION, CallControl::TONE_LOCAL); });
}

void LineRule::reminderRing()
{
    ATACallControl* cc = &control;
    int p = port;
    later([cc, p] { cc->startRing(p, RingCadence::REMINDER); });
}

void LineRule::stopRing()
{
    ATACallControl* cc = &control;
    int p = port;
    later([cc, p] { cc->stopRing(p); });
}

void LineRule::conferenceOff()
{
    if (!starCode3WC)
        return;
    ATACallControl* cc = &control;
    int p = port;
    later([cc, p] { cc->setCanConference(p, false); });
}

void LineRule::sendFlashEvent(int x, int duration)
{
    ATACallControl* cc = &control;
    int p = port;
    later([cc, p, x, duration] { cc->vinetic->sendHookFlashEvent(p, x, duration); });
}

void LineRule::finish()
{
    // A second call finds the lock released and returns, so no step runs twice.
    if (!lock.owns_lock())
        return;
    lock.unlock();
    for (auto& step : after)
        step();
    after.clear();
}
