// The handset hung up (PHONE_ON_HOOK): by the statuses of the port's two
// channels, end the active call, cancel an outgoing call not yet answered,
// transfer the held party on hang-up (attended, unattended by ring
// transfer, or semi-attended once the ringing far end answers), end or
// transfer a three-way conference, ring the phone again with the reminder
// cadence when a call is left held or waiting, or return both channels to
// idle. Nothing is said to the SIP side here: statuses move and
// CALL_COMPLETED, CALL_CANCELLED and CALL_TRANSFER are posted for
// signalling control, the ending handlers and the Call threads.
//
// The rule is chosen and its status moves written in one hold of
// statusLock (a Call thread that sets CALL_DIALED meanwhile is either seen
// or finds the line idle); what the rule tells others (holds to signalling
// control, posts, rings and tones) is kept in order and done once the lock
// is released.
#include "ATACallControl.h"

#include "ConfigManager.h"
#include "LineRule.h"
#include "SIPAccount.h"
#include "dbgstream.h"

namespace {

using CS = CallControl::CallStatus;

// What the on-hook rules read besides the statuses, and their own steps.
struct OnHook {
    LineRule& r;
    SIPAccount const& account;
    bool mayJoin;      // flash joins calls: the port's permission or the star code
    bool reminderOff;  // the account has no reminder ring

    void reminder()
    {
        if (!reminderOff)
            r.reminderRing();
    }
    // The first of c, o whose far end still rings for a call placed here;
    // -1 for none.
    int ringingOutgoing() const
    {
        if (r.sc == CallControl::CALL_RINGING && r.callerC)
            return r.c;
        if (r.so == CallControl::CALL_RINGING && r.callerO)
            return r.o;
        return -1;
    }
    // c or o, whichever holds an outgoing call not answered yet (c first).
    bool unansweredOutgoingOnC() const
    {
        return r.sc == CallControl::CALL_DIALED ||
               ((r.sc == CallControl::CALL_RINGING || r.sc == CallControl::CALL_TRANSFERRED) && r.callerC);
    }
    bool unansweredOutgoingOnO() const
    {
        return r.so == CallControl::CALL_DIALED ||
               ((r.so == CallControl::CALL_RINGING || r.so == CallControl::CALL_TRANSFERRED) && r.callerO);
    }
};

// A: an established call and a held call. The call placed here is
// transferred to the held party; else the established call ends and the
// held one rings back.
bool establishedAndHeld(OnHook const& h)
{
    CS sc = h.r.sc, so = h.r.so;
    return (sc == CallControl::CALL_COMMUNICATION && so == CallControl::CALL_ONHOLD) ||
           (so == CallControl::CALL_COMMUNICATION && sc == CallControl::CALL_ONHOLD && h.mayJoin);
}

void transferOrEndEstablished(OnHook& h)
{
    LineRule& r = h.r;
    if (r.sc == CallControl::CALL_COMMUNICATION && r.callerC) {
        r.hold(r.c);
        r.transfer(r.c, true);
    } else if (r.so == CallControl::CALL_COMMUNICATION && r.callerO) {
        r.hold(r.o);
        r.transfer(r.o, true);
    } else {
        r.end(r.sc == CallControl::CALL_COMMUNICATION ? r.c : r.o);
        h.reminder();
        r.conferenceOff();
    }
}

// B: a held call and a consultation call whose far end rings.
bool ringingAndHeld(OnHook const& h)
{
    CS sc = h.r.sc, so = h.r.so;
    return (sc == CallControl::CALL_RINGING && so == CallControl::CALL_ONHOLD) ||
           (so == CallControl::CALL_RINGING && sc == CallControl::CALL_ONHOLD && h.mayJoin);
}

void transferToRingingNumber(OnHook& h)
{
    LineRule& r = h.r;
    int x = h.ringingOutgoing();
    if (h.account.getEnableRingTransfer()) {
        QV_LOG(INFO, "ATACtrl::processPhoneOnHook on port " << r.port << ":" << r.c << ", Enabled Ring-Transfer...");
        if (x >= 0) {
            r.hold(x);
            r.toneOff();
            r.setStatus(x, CallControl::CALL_ENDING);
            r.cancel(x);
            r.transfer(x, false); // the held party goes to the ringing number
        }
    } else {
        QV_LOG(INFO, "ATACtrl::processPhoneOnHook on port " << r.port << ":" << r.c << ",  Semi-Attended Transfer");
        if (x >= 0) {
            // The transfer follows the answer (the call-started handler).
            r.hold(x);
            r.toneOff();
        }
    }
}

// C: a three-way conference.
bool conference(OnHook const& h)
{
    return h.r.sc == CallControl::CALL_COMMUNICATION && h.r.so == CallControl::CALL_COMMUNICATION;
}

void transferOrEndConference(OnHook& h)
{
    LineRule& r = h.r;
    if (h.account.getXferOnHangup()) {
        r.setStatus(r.c, CallControl::CALL_ONHOLD);
        r.setStatus(r.o, CallControl::CALL_ONHOLD);
        r.transfer(r.o, true);
    } else {
        r.end(r.c);
        r.end(r.o);
        r.conferenceOff();
    }
}

// D and E: the established call ends; a held or waiting one rings.
bool established(OnHook const& h)
{
    return h.r.sc == CallControl::CALL_COMMUNICATION || h.r.so == CallControl::CALL_COMMUNICATION;
}

void endEstablished(OnHook& h)
{
    LineRule& r = h.r;
    int x = r.sc == CallControl::CALL_COMMUNICATION ? r.c : r.o;
    CS rest = x == r.c ? r.so : r.sc;
    r.end(x);
    if (rest == CallControl::CALL_ONHOLD) {
        h.reminder();
    } else if (rest == CallControl::CALL_RINGING) {
        r.toneOff(); // the call-waiting tone
        h.reminder();
    }
    r.conferenceOff();
}

// F and G: the peer's transfer of one channel runs on; a dialling session
// of the other ends.
bool transferredByPeerOnC(OnHook const& h)
{
    return h.r.sc == CallControl::CALL_REMOTE_TRANSFERRED;
}

void endDiallingOnO(OnHook& h)
{
    if (h.r.so == CallControl::CALL_DIALING)
        h.r.setStatus(h.r.o, CallControl::CALL_IDLE);
}

bool transferredByPeerOnO(OnHook const& h)
{
    return h.r.so == CallControl::CALL_REMOTE_TRANSFERRED;
}

void endDiallingOnC(OnHook& h)
{
    if (h.r.sc == CallControl::CALL_DIALING)
        h.r.setStatus(h.r.c, CallControl::CALL_IDLE);
}

// H and I: an outgoing call not answered yet is cancelled.
bool unansweredOutgoing(OnHook const& h)
{
    return h.unansweredOutgoingOnC() || h.unansweredOutgoingOnO();
}

void cancelOutgoing(OnHook& h)
{
    LineRule& r = h.r;
    bool onC = h.unansweredOutgoingOnC();
    int x = onC ? r.c : r.o;
    CS rest = onC ? r.so : r.sc;
    r.setStatus(x, CallControl::CALL_ENDING);
    r.cancel(x);
    r.toneOff();
    if (rest == CallControl::CALL_ONHOLD)
        h.reminder();
    r.conferenceOff();
}

// J: an incoming call waits; it keeps ringing the phone.
bool incomingWaits(OnHook const& h)
{
    return h.r.sc == CallControl::CALL_RINGING || (h.r.so == CallControl::CALL_RINGING && !h.r.callerO);
}

void ringForWaitingCall(OnHook& h)
{
    h.r.toneOff();
    h.reminder();
}

// K and L: a held call and no established one.
bool held(OnHook const& h)
{
    return h.r.sc == CallControl::CALL_ONHOLD || h.r.so == CallControl::CALL_ONHOLD;
}

void ringForHeldCall(OnHook& h)
{
    LineRule& r = h.r;
    int x = r.sc == CallControl::CALL_ONHOLD ? r.o : r.c; // the channel beside the held one
    CS rest = r.sc == CallControl::CALL_ONHOLD ? r.so : r.sc;
    r.toneOff();
    if (rest == CallControl::CALL_DIALING)
        r.cancel(x);
    else if (rest == CallControl::CALL_ENDING)
        r.setStatus(x, CallControl::CALL_IDLE);
    if (rest != CallControl::CALL_ONHOLD_WAIT)
        h.reminder();
}

// M: the ring transfer owns the call.
bool ringTransferred(OnHook const& h)
{
    return h.r.sc == CallControl::CALL_TRANSFERRED;
}

void leaveToRingTransfer(OnHook&) {}

// N: everything else ends here.
bool anythingElse(OnHook const&)
{
    return true;
}

void endAll(OnHook& h)
{
    LineRule& r = h.r;
    if (r.sc == CallControl::CALL_DIALING)
        r.cancel(r.c);
    else if (r.so == CallControl::CALL_DIALING)
        r.cancel(r.o);
    r.toneOff();
    r.stopRing();
    r.setStatus(r.c, CallControl::CALL_IDLE);
    r.setStatus(r.o, CallControl::CALL_IDLE);
    r.conferenceOff();
}

struct OnHookRule {
    char const* families;
    bool (*holds)(OnHook const&);
    void (*act)(OnHook&);
};

// In the order they are tried; the first that holds acts.
const OnHookRule onHookRules[] = {
    {"A", establishedAndHeld, transferOrEndEstablished},
    {"B", ringingAndHeld, transferToRingingNumber},
    {"C", conference, transferOrEndConference},
    {"D, E", established, endEstablished},
    {"F", transferredByPeerOnC, endDiallingOnO},
    {"G", transferredByPeerOnO, endDiallingOnC},
    {"H, I", unansweredOutgoing, cancelOutgoing},
    {"J", incomingWaits, ringForWaitingCall},
    {"K, L", held, ringForHeldCall},
    {"M", ringTransferred, leaveToRingTransfer},
    {"N", anythingElse, endAll},
};

} // namespace

void ATACallControl::processPhoneOnHook(int port, int c)
{
    if (!validLine(port, c))
        return;
    phoneOffHook[port].store(false);
    canDialOut[port].store(true);
    cancelIdleTimer(port); // a pending warning tone ends

    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    bool reminderOff = account->getDisableReminderRing();
    bool starCode3WC = account->getEnableStarCode3WC();
    bool mayJoin = canConference[port].load() || starCode3WC;

    LineRule rule(*this, port, c, starCode3WC);
    QV_LOG(INFO, "ATACtrl::processPhoneOnHook on port " << port << ":" << c << ", status = "
                                                        << getCallStatus(rule.sc) << "/" << getCallStatus(rule.so));
    OnHook hook{rule, *account, mayJoin, reminderOff};
    for (OnHookRule const& r : onHookRules) {
        if (r.holds(hook)) {
            r.act(hook);
            break;
        }
    }
    rule.finish();
}
