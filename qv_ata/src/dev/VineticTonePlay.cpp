// What the phone hears and sees: tone playback and stop, ringing with and
// without caller ID, the call-waiting caller ID with its delayed tone
// (CWTTimer), and the message-waiting indication (FSK indicator message or
// neon lamp).
//
// Caller-ID messages are built here from the number and name: three
// elements (number or its absence, date and time, name or its absence) for a
// call set-up message, one indicator element for message waiting. A text
// element carries at most 50 bytes of its text.
#include "CWTTimer.h"
#include "ConfigManager.h"
#include "Lock.h"
#include "SIPAccount.h"
#include "TimerQueue.h"
#include "Vinetic.h"
#include "VineticInternal.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

using vinetic::validPort;

namespace {

// Message types for the `msgType` field: the first goes out with a call's number and name, the
// second with the message-waiting indicator.
const uint32_t MSG_CALL_SETUP = 128;
const uint32_t MSG_MESSAGE_WAITING = 130;
// Sent in place of a text when the number or name is missing, so the message still has all three
// elements.
const uint8_t REASON_UNAVAILABLE = 'O';
// In whole seconds, like the due time of the timer it is added to.
const long CALL_WAITING_TONE_DELAY_S = 3;
const int MWI_TYPE_FSK = 1;
const int MWI_TYPE_NEON = 2;
// The caller-ID scheme whose lines stay ACTIVE while ringing.
const int CID_SCHEME_ACTIVE_LINE = 9;

// Translates the class's direction into the driver's bit mask. An unknown direction gives 0, so no
// direction is selected.
uint32_t directionBits(int direction)
{
    switch (direction) {
    case Vinetic::TONE_BOTH: return QV_VC_TONE_DIR_LOCAL | QV_VC_TONE_DIR_NETWORK;
    case Vinetic::TONE_LOCAL: return QV_VC_TONE_DIR_LOCAL;
    case Vinetic::TONE_NETWORK: return QV_VC_TONE_DIR_NETWORK;
    default: return 0;
    }
}

// Expects a non-null text and a cleared element. The length field marks the end and no terminator
// is added, so a text that fills the whole field is valid: a name of 60 characters goes out as its
// first 50.
void textElement(qv_vc_cid_element& e, uint32_t type, char const* text)
{
    e.type = type;
    size_t n = std::min(strlen(text), sizeof e.text);
    e.length = static_cast<uint32_t>(n);
    memcpy(e.text, text, n);
}

// Carries a single character in `value` and leaves text and length at zero.
void reasonElement(qv_vc_cid_element& e, uint32_t type)
{
    e.type = type;
    e.value = REASON_UNAVAILABLE;
}

// Local time, because the phone shows it as is. localtime_r fills the caller's own structure and
// so shares no static buffer with other threads.
void dateTimeElement(qv_vc_cid_element& e)
{
    time_t now = qv_time();
    struct tm local {};
    localtime_r(&now, &local);
    e.type = QV_VC_CID_DATETIME;
    // tm_mon counts from 0, so January has to be sent as 1.
    e.month = static_cast<uint32_t>(local.tm_mon + 1);
    e.day = static_cast<uint32_t>(local.tm_mday);
    e.hour = static_cast<uint32_t>(local.tm_hour);
    e.minute = static_cast<uint32_t>(local.tm_min);
}

} // namespace

// ---- the call-waiting tone timer ---------------------------------------------------

CWTTimer::CWTTimer(int port_, long due, Timer** slot, VineticTone const& t)
    : Timer(port_, 0, due), ownerSlot(slot), tone(&t)
{
}

CWTTimer::~CWTTimer() = default;

// Runs when the delay after a call-waiting caller ID is over. It takes the device lock first, so
// it cannot interleave with a stop or a new call-waiting tone on the same port.
void CWTTimer::action()
{
    Lock lock(Vinetic::deviceLock);
    Vinetic* device = Vinetic::instance;
    // The slot is the proof that this timer is still wanted. If the tone was stopped or replaced
    // while the timer waited for the lock, the slot is null or holds another timer, and nothing is
    // played. The device is tested first, since the slot lies inside it.
    if (!device || *ownerSlot != this)
        return;
    *ownerSlot = nullptr;
    // The slot has to be empty by now: playTone() stops the old tone first, and that step would
    // otherwise cancel the very timer that is running.
    device->playTone(port, *tone, Vinetic::TONE_LOCAL);
}

// ---- tones -----------------------------------------------------------------------------

void Vinetic::playTone(int port, VineticTone const& tone, TONE_DIRECTION direction)
{
    // Held until the end and taken again by the stopTone() call below, so the device lock must
    // allow the same thread to enter it more than once.
    Lock lock(deviceLock);
    _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!phone) {
        QV_LOG(DEBUG, "VineticRM::playTone, Err, Invalid pointer" << QV_VINETIC_LOC);
        return;
    }
    int index = tone.getIndex();
    if (index < 0) {
        QV_LOG(DEBUG, "VineticRM::playTone, Err, Invalid parameter" << QV_VINETIC_LOC);
        return;
    }
    // Clears whatever tone is running in either direction, and also drops a pending call-waiting
    // tone. It happens before the generator and direction are checked, so a call refused there
    // still leaves the port silent.
    stopTone(port, TONE_BOTH);
    RM_SVIP_RU_t unit{};
    // The tone is played by the signal generator that the resource manager assigned to the line at
    // start-up. Without one there is nothing to address and the call ends.
    int32_t ret = SVIP_RM_LineIdRUSigGenGet(phone->lineID, &unit);
    if (ret != SVIP_RM_Success) {
        QV_LOG(DEBUG, "VineticRM::tonePlay, Err, SVIP_RM_LineIdRUSigGenGet returned " << ret << QV_VINETIC_LOC);
        return;
    }
    int d = static_cast<int>(direction);
    // One request plays towards one side only. TONE_BOTH and unknown values are logged and
    // refused.
    if (d != TONE_LOCAL && d != TONE_NETWORK) {
        QV_LOG(DEBUG, "Vinetic::playTone, Can NOT play tone " << index << " on port " << port
                                                              << ", on BOTH direction " << d);
        return;
    }
    qv_vc_tone_play rec{};
    rec.dev = unit.nDev;
    rec.ch = unit.nCh;
    rec.index = index;
    // Device, channel and unit type all come from the generator's resource, not from the phone's
    // line as in sendToneStop().
    rec.unitType = unit.ruType;
    rec.dir = directionBits(d);
    int r = qv_vc_request(fd, QV_VC_TONE_PLAY, &rec);
    if (r != 0)
        QV_LOG(ERROR, "Vinetic::playTone, Failed to play tone " << index << " on port " << port << ", direction " << d
                                                                << ", returned " << r);
    else
        QV_LOG(DEBUG, "Vinetic::playTone, Play tone " << index << " on port " << port << ", direction " << d);
}

// Shared by both stopTone() versions. False means no request was sent and `result` is unchanged;
// true means `result` holds the driver's answer, which may still be an error. The caller must have
// checked the port, because it indexes an array at once.
bool Vinetic::sendToneStop(int port, int index, int direction, int& result)
{
    // Stopping a tone also withdraws one that is still waiting for its delay; otherwise it would
    // start after the stop. This happens even when the port turns out to have no phone.
    if (cwtTimer[port]) {
        cwtTimer[port]->cancel();
        cwtTimer[port] = nullptr;
    }
    _PHONE_t* phone = vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!phone)
        return false;
    qv_vc_tone_play rec{};
    rec.dev = phone->dev;
    rec.ch = static_cast<uint16_t>(phone->ch);
    rec.index = index;
    // The stop is addressed to the analog line itself, so no generator lookup is needed.
    rec.unitType = QV_VC_UNIT_ALM;
    rec.dir = directionBits(direction);
    result = qv_vc_request(fd, QV_VC_TONE_STOP, &rec);
    return true;
}

void Vinetic::stopTone(int port, TONE_DIRECTION direction)
{
    Lock lock(deviceLock);
    int d = static_cast<int>(direction);
    int r = 0;
    // Index 0 names no particular tone. The port check comes first because && and || stop early,
    // which keeps an invalid port away from the array access.
    if (!validPort(port) || !sendToneStop(port, 0, d, r))
        return;
    if (r != 0) {
        if (d == TONE_BOTH)
            QV_LOG(ERROR, "Vinetic::stopTone, Failed to stop tone on port " << port << ", Local"
                                                                           << ", returned " << r);
        else
            QV_LOG(ERROR, "Vinetic::stopTone, Failed to stop tone on port " << port << ", direction " << d
                                                                           << ", returned " << r);
    } else {
        QV_LOG(DEBUG, "Vinetic::stopTone, Stopped tone on port " << port << ", direction " << d);
    }
}

// Stops one given tone in both directions. Like the other version it cancels a pending
// call-waiting tone, even if that is a different tone.
void Vinetic::stopTone(int port, VineticTone const& tone)
{
    Lock lock(deviceLock);
    int r = 0;
    if (!validPort(port) || !sendToneStop(port, tone.getIndex(), TONE_BOTH, r))
        return;
    if (r != 0)
        QV_LOG(ERROR, "Vinetic::stopTone, Failed to stop tone " << tone.getIndex() << " on port " << port
                                                                << ", returned " << r);
    else
        QV_LOG(DEBUG, "Vinetic::stopTone, Stop tone " << tone.getIndex() << " on port " << port);
}

// ---- caller ID -------------------------------------------------------------------------

int Vinetic::sendCallerId(_PHONE_t* phone, uint32_t hookMode, char const* number, bool stripPlus, char const* name)
{
    // Starts cleared, which the element helpers rely on for the fields they leave alone. The order
    // of the elements is fixed: number, date and time, name.
    qv_vc_cid_msg msg{};
    msg.dev = phone->dev;
    msg.ch = static_cast<uint16_t>(phone->ch);
    msg.hookMode = hookMode;
    msg.msgType = MSG_CALL_SETUP;
    msg.count = 3;
    if (stripPlus) {
        // On hook the number counts only when it begins with a digit or '+',
        // and goes out without the '+'.
        bool usable = number && (isdigit(static_cast<unsigned char>(number[0])) || number[0] == '+');
        // For example "+4420" goes out as "4420", while "anonymous" or an empty text is sent as an
        // absent number.
        if (usable)
            textElement(msg.elements[0], QV_VC_CID_NUMBER, number[0] == '+' ? number + 1 : number);
        else
            reasonElement(msg.elements[0], QV_VC_CID_NUMBER_ABSENT);
    } else if (number) {
        // For call waiting the number is sent exactly as given, with a leading '+' kept.
        textElement(msg.elements[0], QV_VC_CID_NUMBER, number);
    } else {
        reasonElement(msg.elements[0], QV_VC_CID_NUMBER_ABSENT);
    }
    dateTimeElement(msg.elements[1]);
    if (name)
        textElement(msg.elements[2], QV_VC_CID_NAME, name);
    else
        reasonElement(msg.elements[2], QV_VC_CID_NAME_ABSENT);
    // The driver's result is passed on unchanged; both callers treat only negative values as
    // failure.
    return qv_vc_request(fd, QV_VC_CID_SEND, &msg);
}

void Vinetic::playCallWaitingTone(int port, char const* number, char const* name, VineticTone const& tone)
{
    Lock lock(deviceLock);
    _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!phone)
        return;
    if (number && name)
        QV_LOG(INFO, "Attempting to deliver CW CID " << number << ", " << name << " on port " << port);
    else if (number)
        QV_LOG(INFO, "Attempting to deliver CW CID " << number << " on port " << port);
    else if (name)
        QV_LOG(INFO, "Attempting to deliver CW CID name " << name << " on port " << port);
    // Hook mode 1 is used for a phone that is in a call, 0 for one that is about to ring. A
    // failure is only logged, so the user still hears the tone.
    if (sendCallerId(phone, 1, number, false, name) < 0)
        QV_LOG(ERROR, "Vinetic::playCallWaitingTone, Failed to start call waiting caller ID sequence on port "
                          << port);
    // Without a tone only the caller ID is sent, and a timer that is already pending for the port
    // keeps running.
    if (tone.getId() == Tone::ID_NONE)
        return;
    // At most one tone may wait per port. The old timer is cancelled before its slot is
    // overwritten, as no other reference to it is kept here.
    if (cwtTimer[port])
        cwtTimer[port]->cancel();
    // The due time is absolute: at second 1000 the tone is set for 1003. The timer gets the
    // address of the slot, not its content, so that it can later see whether it was replaced.
    CWTTimer* timer = new CWTTimer(port, static_cast<long>(qv_time()) + CALL_WAITING_TONE_DELAY_S, &cwtTimer[port],
                                   tone);
    // The slot is filled before the timer is queued, because action() plays only when it finds
    // itself there.
    cwtTimer[port] = timer;
    TimerQueue::add(timer);
}

// ---- ringing ---------------------------------------------------------------------------

void Vinetic::startRing(int port, VineticRingCadence const* cadence)
{
    Lock lock(deviceLock);
    if (!validPort(port))
        return;
    // A failed port has no coefficients loaded, so it must not be rung.
    if (portFailed[port]) {
        QV_LOG(DEBUG, "Vinetic::startRing, Port failed, ignoring ring");
        return;
    }
    _PHONE_t* phone = vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!phone)
        return;
    // Ends a ring still in progress before the cadence is changed.
    stopRing(port);
    // A refused cadence is not a reason to stay silent: the error is logged and the ring is
    // started anyway.
    if (!setRingCadence(port, cadence))
        QV_LOG(ERROR, "Vinetic::startRing, Failed to set ring cadence on port " << port);
    qv_vc_line rec{phone->dev, static_cast<uint16_t>(phone->ch)};
    if (qv_vc_request(fd, QV_VC_RING_START, &rec) < 0)
        QV_LOG(ERROR, "Vinetic::startRing, Failed to start ring on port " << port);
    else
        QV_LOG(DEBUG, "Vinetic::startRing, Ring started on port " << port);
}

// Rings through the caller-ID request instead of a separate ring start. The line state has to be
// right before that request, and a plain ring is the fallback when it is refused.
void Vinetic::startRing(int port, VineticRingCadence const* cadence, char const* number, char const* name)
{
    Lock lock(deviceLock);
    if (!validPort(port))
        return;
    if (portFailed[port]) {
        QV_LOG(DEBUG, "Vinetic::startRing with CID, Port failed, ignoring ring");
        return;
    }
    _PHONE_t* phone = vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!phone)
        return;
    QV_LOG(INFO, "Vinetic::startRing with CID, Attempting to deliver CID " << (number ? number : "") << " on port "
                                                                            << port);
    // Must come before the line state is chosen below: for the scheme that rings on an ACTIVE
    // line, stopRing() puts an on-hook line back to STANDBY and would undo it.
    stopRing(port);
    if (!setRingCadence(port, cadence))
        QV_LOG(ERROR, "Vinetic::startRing with CID, Failed to set ring cadence on port " << port);
    if (getPortType(port) == 0) {
        SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
        // A reference into the table, so clearing it below really removes the pending on-hook
        // deadline. Zero means that none is pending.
        time_t& timer = onhookTimer[phone->dev][phone->ch];
        if (account && account->getCallerIdScheme() == CID_SCHEME_ACTIVE_LINE) {
            setLineState(phone->dev, phone->ch, ACTIVE);
        } else if (timer > 0) {
            // The line was put on hook moments ago: let its on-hook delay
            // pass before the caller-ID sequence starts ringing.
            long remaining = static_cast<long>(timer - qv_time());
            // The deadline is in seconds and wait() takes milliseconds: with a deadline of 105 at
            // time 103 it waits 2000 ms. A deadline already past costs no wait.
            if (remaining > 0)
                wait(remaining * 1000);
            // The pending change to STANDBY is carried out here, so the deadline must be cleared
            // or it would be acted on again later.
            timer = 0;
            setLineState(phone->dev, phone->ch, STANDBY);
        }
    }
    // Hook mode 0 with the '+' removed, as the phone is on hook.
    if (sendCallerId(phone, 0, number, true, name) < 0) {
        QV_LOG(ERROR, "Vinetic::startRing with CID, Failed to start CID sequence on port " << port);
        // The failed sequence may have left the line part way through, so it is stopped before
        // ringing starts again without caller ID. The caller then hears no difference, but the
        // phone shows no number.
        stopRing(port);
        startRing(port, cadence);
    }
}

// Also called at the start of both startRing() versions, so it has to work when nothing is
// ringing.
void Vinetic::stopRing(int port)
{
    Lock lock(deviceLock);
    _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!phone)
        return;
    // Only device and channel are given; the remaining fields of the record become zero.
    qv_vc_line rec{phone->dev, static_cast<uint16_t>(phone->ch)};
    if (qv_vc_request(fd, QV_VC_RING_STOP, &rec) < 0)
        QV_LOG(ERROR, "Vinetic::stopRing, Failed to stop ring on port " << port);
    else
        QV_LOG(ERROR, "Vinetic::stopRing, Ring stopped on port " << port);
    if (getPortType(port) != 0)
        return;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    // The line was made ACTIVE only for ringing, so it returns to STANDBY when the phone is still
    // on hook. If the user has answered, the hook state is no longer 0 and the line must stay
    // ACTIVE for the call.
    if (account && account->getCallerIdScheme() == CID_SCHEME_ACTIVE_LINE &&
        getHookStatus(phone->dev, phone->ch) == 0)
        setLineState(phone->dev, phone->ch, STANDBY);
}

// ---- message waiting -------------------------------------------------------------------

void Vinetic::setMWI(int port, bool on)
{
    // Works on FXS ports with the phone on hook. In other cases it returns without touching
    // mwiState, so the flag keeps describing what was last delivered and a later call can try
    // again.
    Lock lock(deviceLock);
    _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!phone || getPortType(port) != 0 || getHookStatus(phone->dev, phone->ch) == 1)
        return;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    // Without an account the type is 0, which matches neither method, so nothing is done.
    int type = account ? account->getMWIType() : 0;
    if (type == MWI_TYPE_NEON) {
        time_t& timer = onhookTimer[phone->dev][phone->ch];
        // The line goes to STANDBY right below, so a delayed change that is still pending is no
        // longer needed.
        if (timer != 0) {
            QV_LOG(DEBUG, "Vinetic::setMWI, Resetting onhookTimer to zero for port " << port);
            timer = 0;
        }
        setLineState(phone->dev, phone->ch, STANDBY);
        qv_vc_value lamp{};
        lamp.dev = phone->dev;
        lamp.ch = static_cast<uint16_t>(phone->ch);
        if (qv_vc_request(fd, QV_VC_LAMP_GET, &lamp) == 0) {
            // The lamp's real state is read from the chip and compared with the request, rather
            // than relying on mwiState. If they agree, only the flag is brought into line and no
            // request is sent.
            if ((lamp.value == 1) == on) {
                QV_LOG(DEBUG, "Vinetic::setMWI, NEON VMWI state already set on port "
                                  << port << ". Setting MWI flag to match");
                mwiState[port] = on;
                return;
            }
        } else {
            // An unknown lamp state is not fatal: the code goes on and sets the lamp in either
            // case.
            QV_LOG(ERROR, "Vinetic::setMWI, Failed to get NEON lamp status on port " << port);
        }
        QV_LOG(DEBUG, (on ? "Vinetic::setMWI, Set NEON VMWI on port " : "Vinetic::setMWI, Reset NEON VMWI on port ")
                          << port);
        // The record still holds the answer of the query, so it is cleared and filled again for
        // the set request.
        lamp = qv_vc_value{};
        lamp.dev = phone->dev;
        lamp.ch = static_cast<uint16_t>(phone->ch);
        lamp.value = on ? 1 : 0;
        // The flag changes only after the driver has accepted the request, so it never claims a
        // lamp state that was refused.
        if (qv_vc_request(fd, QV_VC_LAMP_SET, &lamp) == 0)
            mwiState[port] = on;
        else
            QV_LOG(ERROR, (on ? "Vinetic::setMWI, Failed to start NEON lamp on port "
                              : "Vinetic::setMWI, Failed to stop NEON lamp on port ")
                              << port);
    } else if (type == MWI_TYPE_FSK) {
        // This method has no state to read back, so the flag is the only record of what the phone
        // was told. It keeps the same message from being sent twice.
        if (mwiState[port] == on) {
            QV_LOG(DEBUG, "Vinetic::setMWI, MWI state already set. Ignoring MWI action on port " << port);
            return;
        }
        QV_LOG(DEBUG, (on ? "Vinetic::setMWI, Set MWI on port " : "Vinetic::setMWI, Reset MWI on port ") << port);
        qv_vc_cid_msg msg{};
        msg.dev = phone->dev;
        msg.ch = static_cast<uint16_t>(phone->ch);
        msg.hookMode = 0;
        msg.msgType = MSG_MESSAGE_WAITING;
        // A single indicator element, without number, name or time.
        msg.count = 1;
        msg.elements[0].type = QV_VC_CID_MWI;
        // The indicator is a whole byte, all bits set for on and none for off.
        msg.elements[0].value = on ? 255 : 0;
        // After a failure the flag keeps its old value, so the next request for the same state
        // passes the check above and is sent again.
        if (qv_vc_request(fd, QV_VC_CID_SEND, &msg) == 0)
            mwiState[port] = on;
        else
            QV_LOG(WARNING, "Failed to set MWI on port " << port);
    }
}
