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

#include "CallEvents.h"
#include "ConfigManager.h"
#include "EventManager.h"
#include "PMutex.h"
#include "SIPAccount.h"
#include "dbgstream.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

void post(Event* event)
{
    EventManager::getInstance()->postEvent(event);
}

} // namespace

void ATACallControl::processPhoneOnHook(int port, int c)
{
    if (!validLine(port, c))
        return;
    int o = 1 - c;
    phoneOffHook[port].store(false);
    canDialOut[port].store(true);
    cancelIdleTimer(port); // a pending warning tone ends

    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    bool reminderOff = account->getDisableReminderRing();
    bool starCode3WC = account->getEnableStarCode3WC();
    bool mayJoin = canConference[port].load() || starCode3WC;

    // What the rule does once statusLock is released, in order.
    std::vector<std::function<void()>> after;
    std::unique_lock<PMutex> lock(statusLock);
    CallStatus sc = statusOf(port, c);
    CallStatus so = statusOf(port, o);
    bool callerC = callInfo[port][c].isCaller;
    bool callerO = callInfo[port][o].isCaller;
    QV_LOG(INFO, "ATACtrl::processPhoneOnHook on port " << port << ":" << c << ", status = " << getCallStatus(sc)
                                                        << "/" << getCallStatus(so));

    // The steps below write statuses at once (the lock is held) and queue
    // everything else.
    auto end = [&](int x) {
        setStatus(port, x, CALL_HANGUP);
        after.push_back([port, x] { post(new EventCallCompleted(port, x)); });
    };
    auto cancel = [&](int x) { after.push_back([port, x] { post(new EventCallCancelled(port, x)); }); };
    auto transfer = [&](int x, bool attended) {
        char number[CallInfo::NUMBER_SIZE];
        memcpy(number, callInfo[port][x].number, sizeof number);
        number[sizeof number - 1] = '\0';
        std::string to = number;
        after.push_back([to, attended, port, x] { post(new EventCallTransfer(to.c_str(), attended, port, x)); });
    };
    auto hold = [&](int x) {
        CallStatus before = holdLocked(port, x);
        after.push_back([this, port, x, before] { holdSignal(port, x, before); });
    };
    auto toneOff = [&] { after.push_back([this, port] { stopTone(port, TONE_BOTH); }); };
    auto reminder = [&] {
        if (!reminderOff)
            after.push_back([this, port] { startRing(port, RingCadence::REMINDER); });
    };
    auto conferenceOff = [&] {
        if (starCode3WC)
            after.push_back([this, port] { setCanConference(port, false); });
    };

    // The first of c, o whose far end still rings for a call placed here;
    // -1 for none.
    auto ringingOutgoing = [&]() -> int {
        if (sc == CALL_RINGING && callerC)
            return c;
        if (so == CALL_RINGING && callerO)
            return o;
        return -1;
    };

    if ((sc == CALL_COMMUNICATION && so == CALL_ONHOLD) ||
        (so == CALL_COMMUNICATION && sc == CALL_ONHOLD && mayJoin)) {
        // A: an established call and a held call.
        if (sc == CALL_COMMUNICATION && callerC) {
            hold(c);
            transfer(c, true);
        } else if (so == CALL_COMMUNICATION && callerO) {
            hold(o);
            transfer(o, true);
        } else {
            end(sc == CALL_COMMUNICATION ? c : o);
            reminder();
            conferenceOff();
        }
    } else if ((sc == CALL_RINGING && so == CALL_ONHOLD) || (so == CALL_RINGING && sc == CALL_ONHOLD && mayJoin)) {
        // B: a held call and a consultation call whose far end rings.
        int x = ringingOutgoing();
        if (account->getEnableRingTransfer()) {
            QV_LOG(INFO, "ATACtrl::processPhoneOnHook on port " << port << ":" << c << ", Enabled Ring-Transfer...");
            if (x >= 0) {
                hold(x);
                toneOff();
                setStatus(port, x, CALL_ENDING);
                cancel(x);
                transfer(x, false); // the held party goes to the ringing number
            }
        } else {
            QV_LOG(INFO, "ATACtrl::processPhoneOnHook on port " << port << ":" << c << ",  Semi-Attended Transfer");
            if (x >= 0) {
                // The transfer follows the answer (the call-started handler).
                hold(x);
                toneOff();
            }
        }
    } else if (sc == CALL_COMMUNICATION && so == CALL_COMMUNICATION) {
        // C: a three-way conference.
        if (account->getXferOnHangup()) {
            setStatus(port, c, CALL_ONHOLD);
            setStatus(port, o, CALL_ONHOLD);
            transfer(o, true);
        } else {
            end(c);
            end(o);
            conferenceOff();
        }
    } else if (sc == CALL_COMMUNICATION || so == CALL_COMMUNICATION) {
        // D and E: the established call ends; a held or waiting one rings.
        int x = sc == CALL_COMMUNICATION ? c : o;
        CallStatus rest = x == c ? so : sc;
        end(x);
        if (rest == CALL_ONHOLD) {
            reminder();
        } else if (rest == CALL_RINGING) {
            toneOff(); // the call-waiting tone
            reminder();
        }
        conferenceOff();
    } else if (sc == CALL_REMOTE_TRANSFERRED) {
        // F: the transfer runs on; a dialling session of the other ends.
        if (so == CALL_DIALING)
            setStatus(port, o, CALL_IDLE);
    } else if (so == CALL_REMOTE_TRANSFERRED) {
        // G
        if (sc == CALL_DIALING)
            setStatus(port, c, CALL_IDLE);
    } else if (sc == CALL_DIALED || ((sc == CALL_RINGING || sc == CALL_TRANSFERRED) && callerC) ||
               so == CALL_DIALED || ((so == CALL_RINGING || so == CALL_TRANSFERRED) && callerO)) {
        // H and I: an outgoing call not answered yet is cancelled.
        bool onC = sc == CALL_DIALED || ((sc == CALL_RINGING || sc == CALL_TRANSFERRED) && callerC);
        int x = onC ? c : o;
        CallStatus rest = onC ? so : sc;
        setStatus(port, x, CALL_ENDING);
        cancel(x);
        toneOff();
        if (rest == CALL_ONHOLD)
            reminder();
        conferenceOff();
    } else if (sc == CALL_RINGING || (so == CALL_RINGING && !callerO)) {
        // J: an incoming call waits; it keeps ringing the phone.
        toneOff();
        reminder();
    } else if (sc == CALL_ONHOLD || so == CALL_ONHOLD) {
        // K and L: a held call and no established one.
        int x = sc == CALL_ONHOLD ? o : c; // the channel beside the held one
        CallStatus rest = sc == CALL_ONHOLD ? so : sc;
        toneOff();
        if (rest == CALL_DIALING)
            cancel(x);
        else if (rest == CALL_ENDING)
            setStatus(port, x, CALL_IDLE);
        if (rest != CALL_ONHOLD_WAIT)
            reminder();
    } else if (sc == CALL_TRANSFERRED) {
        // M: the ring transfer owns the call.
    } else {
        // N: everything else ends here.
        if (sc == CALL_DIALING)
            cancel(c);
        else if (so == CALL_DIALING)
            cancel(o);
        toneOff();
        after.push_back([this, port] { stopRing(port); });
        setStatus(port, c, CALL_IDLE);
        setStatus(port, o, CALL_IDLE);
        conferenceOff();
    }
    lock.unlock();
    for (auto& step : after)
        step();
}
