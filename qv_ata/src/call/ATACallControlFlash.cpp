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

#include "ConfigManager.h"
#include "LineRule.h"
#include "SIPAccount.h"
#include "dbgstream.h"

namespace {

using CS = CallControl::CallStatus;

// What the flash rules read besides the statuses and marks.
struct Flash {
    LineRule& r;
    SIPAccount const& account;
    bool conference;  // the port may join its two calls
};

// Before the rules. An idle port gets dial tone; an outgoing call of an
// otherwise idle port that rings at the far end, or an answer under way,
// is left alone; a flash that belongs to the network goes to the coder.
// True when one of these dealt with the flash.
bool idlePort(Flash& f)
{
    LineRule& r = f.r;
    if (r.sc != CallControl::CALL_IDLE || r.so != CallControl::CALL_IDLE)
        return false;
    r.toneOff();
    r.dialTone();
    return true;
}

bool callUnderWay(Flash const& f)
{
    LineRule const& r = f.r;
    return (r.sc == CallControl::CALL_RINGING && r.so == CallControl::CALL_IDLE && (r.callerC || r.answeringC)) ||
           (r.so == CallControl::CALL_RINGING && r.sc == CallControl::CALL_IDLE && (r.callerO || r.answeringO));
}

bool flashToNetwork(Flash& f, ATACallControl const& control)
{
    if (!f.account.getSendFlashEvent())
        return false;
    LineRule& r = f.r;
    if (f.account.getSpecialFeature() == SIPAccount::SF_111)
        r.toneOff();
    if (control.getDTMFMethodNegotiated(r.port, r.c) == SIPAccount::RFC_2833) {
        int min = f.account.getHookFlashMin();
        int duration = min + (f.account.getHookFlashMax() - min) / 2;
        int x = r.sc == CallControl::CALL_COMMUNICATION ? r.c : r.so == CallControl::CALL_COMMUNICATION ? r.o : -1;
        if (x >= 0)
            r.sendFlashEvent(x, duration);
    }
    return true;
}

// A and B: one channel talking, the other held, conference allowed: the
// held call resumes and the talking one is marked as the party added last.
bool talkingOnCHeldOnO(Flash const& f)
{
    return f.r.sc == CallControl::CALL_COMMUNICATION && f.r.so == CallControl::CALL_ONHOLD && f.conference;
}

void conferenceAddingC(Flash& f)
{
    f.r.markLastParty(f.r.c);
    f.r.unhold(f.r.o);
    f.r.confirmationTone();
}

bool talkingOnOHeldOnC(Flash const& f)
{
    return f.r.so == CallControl::CALL_COMMUNICATION && f.r.sc == CallControl::CALL_ONHOLD && f.conference;
}

void conferenceAddingO(Flash& f)
{
    f.r.markLastParty(f.r.o);
    f.r.unhold(f.r.c);
    f.r.confirmationTone();
}

// C: both talking (conference): the party added last (o when it carries the
// mark, else c) is ended.
bool bothTalking(Flash const& f)
{
    return f.r.sc == CallControl::CALL_COMMUNICATION && f.r.so == CallControl::CALL_COMMUNICATION;
}

void dropLastParty(Flash& f)
{
    f.r.end(f.r.lastO ? f.r.o : f.r.c);
    f.r.conferenceOff();
}

// D and F: one channel talking, the other idle or ending: hold the call,
// dial tone for a second call on the other channel.
bool talkingOnCFreeO(Flash const& f)
{
    return f.r.sc == CallControl::CALL_COMMUNICATION &&
           (f.r.so == CallControl::CALL_IDLE || f.r.so == CallControl::CALL_ENDING);
}

void holdCForSecondCall(Flash& f)
{
    f.r.hold(f.r.c);
    f.r.dialTone();
    f.r.setStatus(f.r.o, CallControl::CALL_IDLE);
}

bool talkingOnOFreeC(Flash const& f)
{
    return f.r.so == CallControl::CALL_COMMUNICATION &&
           (f.r.sc == CallControl::CALL_IDLE || f.r.sc == CallControl::CALL_ENDING);
}

void holdOForSecondCall(Flash& f)
{
    f.r.hold(f.r.o);
    f.r.dialTone();
    f.r.setStatus(f.r.c, CallControl::CALL_IDLE);
}

// E and G: one channel talking, the other ringing: answer the waiting call,
// hold the talking one.
bool talkingOnCRingingO(Flash const& f)
{
    return f.r.sc == CallControl::CALL_COMMUNICATION && f.r.so == CallControl::CALL_RINGING;
}

void answerOHoldingC(Flash& f)
{
    f.r.answer(f.r.o, f.r.c);
}

bool talkingOnORingingC(Flash const& f)
{
    return f.r.so == CallControl::CALL_COMMUNICATION && f.r.sc == CallControl::CALL_RINGING;
}

void answerCHoldingO(Flash& f)
{
    f.r.answer(f.r.c, f.r.o);
}

// H and I: back to the held channel `held`; the other channel's call is
// held (talking), given up (dialled, ringing, held while ringing) or dropped
// (dialling, ending) first.
void swapBackTo(Flash& f, int held)
{
    LineRule& r = f.r;
    int other = 1 - held;
    CS rest = held == r.c ? r.so : r.sc;
    switch (rest) {
    case CallControl::CALL_COMMUNICATION:
        r.hold(other);
        break;
    case CallControl::CALL_DIALED:
    case CallControl::CALL_RINGING:
        r.setStatus(other, CallControl::CALL_ENDING);
        r.cancel(other);
        r.toneOff();
        break;
    case CallControl::CALL_DIALING:
        r.setStatus(other, CallControl::CALL_IDLE);
        r.cancel(other);
        break;
    case CallControl::CALL_ENDING:
        r.setStatus(other, CallControl::CALL_IDLE);
        break;
    case CallControl::CALL_ONHOLD_WAIT:
        r.setStatus(other, CallControl::CALL_ENDING);
        r.cancel(other);
        break;
    default:
        break;
    }
    r.unhold(held);
    // The mark of the event's channel decides in both directions.
    if (!r.lastC)
        r.conferenceOff();
}

bool heldOnC(Flash const& f)
{
    return f.r.sc == CallControl::CALL_ONHOLD;
}

void swapBackToC(Flash& f)
{
    swapBackTo(f, f.r.c);
}

bool heldOnO(Flash const& f)
{
    return f.r.so == CallControl::CALL_ONHOLD;
}

void swapBackToO(Flash& f)
{
    swapBackTo(f, f.r.o);
}

// J and K: an ending channel becomes idle; dial tone when the other is idle
// and the phone off hook.
bool endingOnC(Flash const& f)
{
    return f.r.sc == CallControl::CALL_ENDING;
}

void idleC(Flash& f)
{
    f.r.setStatus(f.r.c, CallControl::CALL_IDLE);
    if (f.r.so == CallControl::CALL_IDLE && f.r.offHook())
        f.r.dialTone();
}

bool endingOnO(Flash const& f)
{
    return f.r.so == CallControl::CALL_ENDING;
}

void idleO(Flash& f)
{
    f.r.setStatus(f.r.o, CallControl::CALL_IDLE);
    if (f.r.sc == CallControl::CALL_IDLE && f.r.offHook())
        f.r.dialTone();
}

// L and M: one channel idle, the other ringing: answer it.
bool idleCRingingO(Flash const& f)
{
    return f.r.sc == CallControl::CALL_IDLE && f.r.so == CallControl::CALL_RINGING;
}

void answerO(Flash& f)
{
    f.r.answer(f.r.o, -1);
}

bool idleORingingC(Flash const& f)
{
    return f.r.so == CallControl::CALL_IDLE && f.r.sc == CallControl::CALL_RINGING;
}

void answerC(Flash& f)
{
    f.r.answer(f.r.c, -1);
}

struct FlashRule {
    char const* family;
    bool (*holds)(Flash const&);
    void (*act)(Flash&);
};

// In the order they are tried; the first that holds acts. N (none holds):
// nothing.
const FlashRule flashRules[] = {
    {"A", talkingOnCHeldOnO, conferenceAddingC},
    {"B", talkingOnOHeldOnC, conferenceAddingO},
    {"C", bothTalking, dropLastParty},
    {"D", talkingOnCFreeO, holdCForSecondCall},
    {"E", talkingOnCRingingO, answerOHoldingC},
    {"F", talkingOnOFreeC, holdOForSecondCall},
    {"G", talkingOnORingingC, answerCHoldingO},
    {"H", heldOnC, swapBackToC},
    {"I", heldOnO, swapBackToO},
    {"J", endingOnC, idleC},
    {"K", endingOnO, idleO},
    {"L", idleCRingingO, answerO},
    {"M", idleORingingC, answerC},
};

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
    cancelIdleTimer(port);

    LineRule rule(*this, port, c, account->getEnableStarCode3WC());
    Flash flash{rule, *account, canConference[port].load()};
    QV_LOG(INFO, "ATACtrl::processPhoneFlash on port " << port << ":" << c << ", status = " << getCallStatus(rule.sc)
                                                       << "/" << getCallStatus(rule.so) << ", lastParty = "
                                                       << rule.lastC << "/" << rule.lastO
                                                       << ", canConference = " << flash.conference);
    if (!idlePort(flash) && !callUnderWay(flash) && !flashToNetwork(flash, *this)) {
        if (!(rule.hotline() && (rule.sc == CALL_DIALED || rule.so == CALL_DIALED)))
            rule.toneOff();
        for (FlashRule const& r : flashRules) {
            if (r.holds(flash)) {
                r.act(flash);
                break;
            }
        }
    }
    rule.finish();
}
