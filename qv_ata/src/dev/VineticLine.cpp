// Line signalling of the voice device front-end: hook timing windows,
// polarity reversal, the loop-current disconnect, RFC 2833 digits and hook
// flash on a running coder, the fax/modem and fax silence detectors, the
// port LEDs and the analog line gains.
#include "ConfigManager.h"
#include "Lock.h"
#include "SIPAccount.h"
#include "Vinetic.h"
#include "VineticInternal.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <cctype>
#include <cstdio>
#include <sys/time.h>

using vinetic::validPort;

namespace {

// The fax/modem detector's events, in the order they are switched.
const uint32_t kFaxModemEvents[] = {QV_VC_EV_FAX_CNG, QV_VC_EV_FAX_MODEM, QV_VC_EV_FAX_DIS, QV_VC_EV_FAX_CED};
// Asks for a signal to be reported whether it comes from the line or from the network.
const uint32_t BOTH_DIRECTIONS = QV_VC_EVDATA_LOCAL | QV_VC_EVDATA_NETWORK;

// Window of the hook-flash timing while a loop-current disconnect runs, so
// the interruption is not taken for a flash.
const int DISCONNECT_FLASH_MIN_MS = 80;
const int DISCONNECT_FLASH_MAX_MS = 81;
// The same record field is filled in steps of 10 ms by sendHookFlashEvent, so on that scale 24 is
// 240 ms.
const uint8_t RFC2833_DIGIT_DURATION = 24;
// Flash is the event that follows the sixteen digit events 0 to 15 in RFC 2833, so rfc2833Event
// never returns it.
const uint32_t RFC2833_FLASH = 16;

} // namespace

int vinetic::rfc2833Event(char digit)
{
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    char c = static_cast<char>(toupper(static_cast<unsigned char>(digit)));
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c == '*')
        return 10;
    if (c == '#')
        return 11;
    // The letters follow on from '#': 'C' or 'c' gives 12 + 2 = 14.
    if (c >= 'A' && c <= 'D')
        return 12 + (c - 'A');
    return -1;
}

namespace {

// Shared by the three timing setters, which take deviceLock first so that fd stays valid during
// the request. The times must not be negative, because the casts would turn them into very large
// unsigned values.
bool lineTiming(int fd, int device, int lineChannel, uint32_t kind, int minMs, int maxMs)
{
    qv_vc_line_timing rec{};
    rec.dev = static_cast<uint16_t>(device);
    rec.ch = static_cast<uint16_t>(lineChannel);
    rec.kind = kind;
    rec.minMs = static_cast<uint32_t>(minMs);
    rec.maxMs = static_cast<uint32_t>(maxMs);
    return qv_vc_request(fd, QV_VC_LINE_TIMING_SET, &rec) == 0;
}

} // namespace

// ---- hook timing -------------------------------------------------------------------

bool Vinetic::setHookOnTiming(int device, int lineChannel, int ms)
{
    Lock lock(deviceLock);
    // The driver takes a window, so a single time becomes one that is 1 ms wide: 400 gives 400 to
    // 401.
    return lineTiming(fd, device, lineChannel, QV_VC_TIMING_ONHOOK, ms, ms + 1);
}

bool Vinetic::setHookOffTiming(int device, int lineChannel, int ms)
{
    Lock lock(deviceLock);
    return lineTiming(fd, device, lineChannel, QV_VC_TIMING_OFFHOOK, ms, ms + 1);
}

bool Vinetic::setHookFlashTiming(int device, int lineChannel, int minMs, int maxMs)
{
    Lock lock(deviceLock);
    // Unlike the two hook times, a flash is told by a range, so both ends come from the caller
    // unchanged.
    return lineTiming(fd, device, lineChannel, QV_VC_TIMING_FLASH, minMs, maxMs);
}

// Applies the account's on-hook time to the port's line. currentDisconnect also uses it to undo
// its temporary window. The overload called below takes deviceLock again, so the lock has to allow
// re-entry by the thread that holds it.
void Vinetic::setHookOnTiming(int port)
{
    Lock lock(deviceLock);
    // The port is checked before the lookup, and a resource manager that does not exist yet counts
    // as no phone. The same guard opens the other methods that work on a port's line.
    _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!phone)
        return;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    if (!setHookOnTiming(phone->dev, phone->ch, account->getOnHookTiming()))
        QV_LOG(ERROR, "Failed to set hook on timing on port " << port);
}

// Counterpart of setHookOnTiming for the flash range, and likewise the way back to the account's
// values after a disconnect.
void Vinetic::setHookFlashTiming(int port)
{
    Lock lock(deviceLock);
    _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!phone)
        return;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    if (!setHookFlashTiming(phone->dev, phone->ch, account->getHookFlashMin(), account->getHookFlashMax()))
        QV_LOG(ERROR, "Failed to set hook flash timing on port " << port);
}

// ---- polarity and loop current -------------------------------------------------------

void Vinetic::polarityReversal(int port, int, bool reversed)
{
    Lock lock(deviceLock);
    _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    // setLineState records the reversal in lineReversed. The off-hook handling in processEvent
    // reads that and leaves a reversed line alone instead of setting it to ACTIVE.
    if (phone)
        setLineState(phone->dev, phone->ch, reversed ? ACTIVE_REVERSED : ACTIVE);
}

// Cuts the line's feed for durationMs and blocks the calling thread for that time. Call it without
// holding deviceLock: a lock already held by the caller would stay held through the wait and stall
// the event poll.
void Vinetic::currentDisconnect(int port, int, long durationMs)
{
    struct timeval start, end;
    {
        Lock lock(deviceLock);
        _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
        // A negative duration is refused before anything has changed, so there is nothing to undo.
        // Zero is accepted and runs through both halves.
        if (!phone || durationMs < 0)
            return;
        QV_LOG(DEBUG, "Vinetic::currentDisconnect, duration = " << durationMs / 1000 << ":" << durationMs % 1000);
        // Both windows are set before the feed is cut, so the detector already has them when the
        // interruption begins. For 800 ms the on-hook window becomes 800 to 801.
        setHookOnTiming(phone->dev, phone->ch, static_cast<int>(durationMs));
        setHookFlashTiming(phone->dev, phone->ch, DISCONNECT_FLASH_MIN_MS, DISCONNECT_FLASH_MAX_MS);
        // Has to be set before the lock is released. Otherwise run() or processEvent could get in
        // during the wait and switch the line back on early.
        inDisconnect[port] = true;
        setLineState(phone->dev, phone->ch, DISABLED);
        gettimeofday(&start, nullptr);
    }
    // The lock is free while the line is interrupted; inDisconnect keeps the
    // poll and the hook events from changing this line's mode meanwhile.
    wait(durationMs);
    {
        Lock lock(deviceLock);
        gettimeofday(&end, nullptr);
        // The phone is looked up again because the lock was free during the wait, so the earlier
        // pointer may no longer hold.
        _PHONE_t* phone = vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
        // Cleared even when the phone is gone. If it stayed set, the standby timer and the hook
        // events would go on skipping this port's line.
        inDisconnect[port] = false;
        if (phone)
            setLineState(phone->dev, phone->ch, STANDBY);
        // These put back the account's timing in place of the temporary windows. Without them,
        // ordinary hook flashes would still be measured against the 80 to 81 ms window.
        setHookOnTiming(port);
        setHookFlashTiming(port);
        QV_LOG(DEBUG, "Current disconnect period: " << start.tv_sec << "/" << start.tv_usec << ", " << end.tv_sec
                                                    << "/" << end.tv_usec);
    }
}

// ---- RFC 2833 ------------------------------------------------------------------------

void Vinetic::sendRFC2833(int port, int channel, char digit)
{
    Lock lock(deviceLock);
    _CODEC_t* coder = coderOf(port, channel);
    if (!coder) {
        QV_LOG(DEBUG, "Vinetic::sendRFC2833, Err, failed to get codec." << QV_VINETIC_LOC);
        return;
    }
    // The order matters: validCoder vouches for the indexes before rtpActive is read with them.
    // The digit travels within the RTP stream, so without a running one there is nothing to send
    // it on.
    if (!validCoder(coder->dev, coder->ch) || !rtpActive[coder->dev][coder->ch]) {
        QV_LOG(DEBUG, "Vinetic::sendRFC2833, Channel not active, returning");
        return;
    }
    // The digit is translated before the record is built, so an unknown character sends nothing.
    int event = vinetic::rfc2833Event(digit);
    if (event < 0) {
        QV_LOG(DEBUG, "Vinetic::sendRFC2833, DTMF digit not 0-9/*/#/A/B/C/D");
        return;
    }
    qv_vc_rfc2833 rec{};
    rec.dev = coder->dev;
    rec.ch = coder->ch;
    rec.event = static_cast<uint32_t>(event);
    rec.one = 1;
    rec.duration = RFC2833_DIGIT_DURATION;
    if (qv_vc_request(fd, QV_VC_RFC2833_SEND, &rec) != 0)
        QV_LOG(DEBUG, "Vinetic::sendRFC2833, Failed to generate RFC2833 packet value " << digit << " on " << port
                                                                                       << ":" << channel);
}

void Vinetic::sendHookFlashEvent(int port, int channel, int durationMs)
{
    Lock lock(deviceLock);
    _CODEC_t* coder = coderOf(port, channel);
    if (!coder) {
        QV_LOG(DEBUG, "Vinetic::sendRFC2833, Err, failed to get codec." << QV_VINETIC_LOC);
        return;
    }
    qv_vc_rfc2833 rec{};
    rec.dev = coder->dev;
    rec.ch = coder->ch;
    rec.event = RFC2833_FLASH;
    rec.one = 1;
    // The field counts steps of 10 ms and the remainder is dropped: 500 gives 50 and 95 gives 9.
    // Its eight bits hold durations up to 2559 ms.
    rec.duration = static_cast<uint8_t>(durationMs / 10);
    if (qv_vc_request(fd, QV_VC_RFC2833_SEND, &rec) != 0)
        QV_LOG(DEBUG, "Vinetic::sendRFC2833, Failed to generate RFC2833 FLASH on " << port << ":" << channel);
}

// ---- detectors -----------------------------------------------------------------------

void Vinetic::switchFaxModemDetection(int port, int channel, bool on)
{
    // Takes no lock itself; the enable and disable methods below hold deviceLock around it.
    _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!phone)
        return;
    RM_SVIP_RU_t unit{};
    // The detector is a resource of its own, assigned to the line by the resource manager. The
    // request must therefore carry the device and channel found here, not those of the phone.
    int32_t ret = SVIP_RM_LineIdRUSigDetGet(phone->lineID, &unit);
    if (ret != SVIP_RM_Success) {
        QV_LOG(DEBUG, (on ? "VineticRM::enableDetectFaxModem, Err, SVIP_RM_LineIdRUSigDetGet returned "
                          : "Vinetic::disableDetectFaxModem, Err, SVIP_RM_LineIdRUSigDetGet returned ")
                          << ret);
        return;
    }
    qv_vc_detect rec{};
    rec.dev = unit.nDev;
    rec.ch = unit.nCh;
    // The record is the same for switching on and off; the two cases differ only in the request
    // code.
    rec.on = 1;
    rec.count = sizeof kFaxModemEvents / sizeof kFaxModemEvents[0];
    // The count comes from the array, so an event added to kFaxModemEvents is switched on and off
    // without further change, as long as the record's entries have room for it.
    for (int i = 0; i < rec.count; ++i) {
        rec.entries[i].id = kFaxModemEvents[i];
        rec.entries[i].flags = BOTH_DIRECTIONS;
    }
    if (qv_vc_request(fd, on ? QV_VC_DETECT_ENABLE : QV_VC_DETECT_DISABLE, &rec) != 0)
        QV_LOG(ERROR, (on ? "VineticRM::enableDetectFaxModem, Failed to enable Fax/Modem detection on port "
                          : "Vinetic::disableDetectFaxModem, Failed to disable Fax/Modem detection on port ")
                          << port << ":" << channel);
    else
        QV_LOG(DEBUG, (on ? "VineticRM::enableDetectFaxModem, Enabled Fax/Modem detection on port "
                          : "Vinetic::disableDetectFaxModem, Disabled Fax/Modem detection on port ")
                          << port << ":" << channel);
}

// Like switchFaxModemDetection, it expects the caller to hold deviceLock, but it switches a single
// driver event instead of a list of detector signals.
void Vinetic::switchFaxSilenceDetection(int port, int channel, bool on)
{
    _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!phone)
        return;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    // The account's setting gates both directions: while it is off, a call to disable returns
    // without a request too.
    if (!account->getEnableFaxSilencDetection())
        return;
    RM_SVIP_RU_t unit{};
    int32_t ret = SVIP_RM_LineIdRUSigDetGet(phone->lineID, &unit);
    if (ret != SVIP_RM_Success) {
        QV_LOG(DEBUG, (on ? "VineticRM::enableDetectFaxSilence, Err, SVIP_RM_LineIdRUSigDetGet returned "
                          : "Vinetic::disableDetectFaxSilence, Err, SVIP_RM_LineIdRUSigDetGet returned ")
                          << ret);
        return;
    }
    qv_vc_event rec{};
    rec.dev = unit.nDev;
    rec.ch = unit.nCh;
    rec.module = QV_VC_UNIT_ALM;
    // When this event arrives, handleEvent posts a silence event and processEvent answers by
    // disabling the detector, so silence has to be enabled anew for each use.
    rec.id = QV_VC_EV_FAX_HOLDEND;
    rec.data = BOTH_DIRECTIONS;
    if (qv_vc_request(fd, on ? QV_VC_EVENT_ENABLE : QV_VC_EVENT_DISABLE, &rec) != 0)
        QV_LOG(ERROR, (on ? "Vinetic::enableDetectFaxSilence, Failed to enable Fax/Modem Silence detection on port "
                          : "Vinetic::disableDetectFaxSilence, Failed to disable Fax/Modem Silence detection on port ")
                          << port << ":" << channel);
    else
        QV_LOG(DEBUG, (on ? "Vinetic::enableDetectFaxSilence, Enabled Fax/Modem Silence detection on port "
                          : "Vinetic::disableDetectFaxSilence, Disabled Fax/Modem Silence detection on port ")
                          << port << ":" << channel);
}

void Vinetic::enableDetectFaxModem(int port, int channel)
{
    Lock lock(deviceLock);
    switchFaxModemDetection(port, channel, true);
}

void Vinetic::disableDetectFaxModem(int port, int channel)
{
    Lock lock(deviceLock);
    // processEvent calls this on the first fax or modem event while it holds deviceLock itself,
    // which is another place that needs the lock to be re-entrant.
    switchFaxModemDetection(port, channel, false);
}

void Vinetic::enableDetectFaxSilence(int port, int channel)
{
    Lock lock(deviceLock);
    switchFaxSilenceDetection(port, channel, true);
}

void Vinetic::disableDetectFaxSilence(int port, int channel)
{
    Lock lock(deviceLock);
    // Reached both after silence was detected and on every on-hook of a known phone, so it may run
    // when the detector was not enabled.
    switchFaxSilenceDetection(port, channel, false);
}

void Vinetic::enableDtmfEvent(int, int, TONE_DIRECTION) {}

void Vinetic::disableDtmfEvent(int, int, TONE_DIRECTION) {}

// ---- LEDs and gains ----------------------------------------------------------------

void Vinetic::setLED(int port, int state)
{
    Lock lock(deviceLock);
    // An unchanged state returns early, which spares the file access and the log line when hook
    // events repeat.
    if (!validPort(port) || state == ledState[port])
        return;
    QV_LOG(INFO, "Vinetic::setLED, setting LED to " << state);
    char path[32];
    snprintf(path, sizeof path, "/proc/qvboard/led%d", port);
    FILE* f = fopen(qv_path(path).c_str(), "w");
    // On failure ledState keeps its old value, so the next call with the same state tries again.
    if (!f) {
        QV_LOG(ERROR, "Vinetic::setLED, failed to open " << path);
        return;
    }
    // States 1 and 2 have texts of their own; any other value writes "0".
    fputs(state == 1 ? "1" : state == 2 ? "1.55555555" : "0", f);
    fflush(f);
    fclose(f);
    // The state is remembered as given, not as written: 0 and 5 both write "0" but count as a
    // change from one to the other.
    ledState[port] = state;
}

// The gains belong to the analog line, so they apply to both call channels of the port; the
// channel appears only in the log lines. The record takes receive before transmit, while the log
// texts name transmit first.
void Vinetic::setVolume(int port, int channel, int rxGainDb, int txGainDb)
{
    Lock lock(deviceLock);
    _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!phone)
        return;
    qv_vc_line_gain rec{};
    rec.dev = phone->dev;
    rec.ch = static_cast<uint16_t>(phone->ch);
    rec.rxDb = rxGainDb;
    rec.txDb = txGainDb;
    if (qv_vc_request(fd, QV_VC_LINE_GAIN_SET, &rec) != 0)
        QV_LOG(ERROR, "Vinetic::setVolume, Failed to set line volume on port " << port << ":" << channel << " to "
                                                                               << txGainDb << ":" << rxGainDb);
    else
        QV_LOG(DEBUG, "Vinetic::setVolume, Set line volume on port " << port << ":" << channel << ", txGain "
                                                                     << txGainDb << ", rxGain " << rxGainDb);
}
