// The simulated chip's analog lines: coefficients and calibration, line feed,
// hook, hook timing and gains, ringing with its cadence and caller ID, the
// message-waiting lamp.
#include "ChipSim.h"

// Carries out one request on a line and returns 0, or -1 when it is refused. The real type of the
// record depends on req, so each case views it as its own struct. lineOk has to pass before the
// channel is used as an index, and the checks come before the first change, so a refused request
// alters nothing.
int ChipSim::lineRequestLocked(qv_vc_req req, void* record, const void* data, uint32_t length)
{
    auto& hdr = as<qv_vc_line>(record);
    switch (req) {
    case QV_VC_COEF_DOWNLOAD: {
        auto& r = as<qv_vc_coef>(record);
        // The length is given twice, in the record and by the caller, and the two must agree; an
        // empty download is refused.
        if (!lineOk(record) || r.length == 0 || r.length != length || !data)
            return -1;
        Line& l = lines[r.ch];
        l.coefBytes = r.length;
        // The first line of the file names it (the simulation's coefficient
        // files are laid out that way); kept printable and short.
        l.coefTag.clear();
        const char* text = static_cast<const char*>(data);
        for (uint32_t i = 0; i < length && l.coefTag.size() < 40 && text[i] != '\n'; ++i)
            l.coefTag += text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '?';
        return 0;
    }
    case QV_VC_LINE_CALIBRATE: {
        if (!lineOk(record))
            return -1;
        Line& l = lines[hdr.ch];
        l.calibrated = true;
        // The request itself succeeds in all three cases. The outcome shows only in the event:
        // data 0 for ok, 1 for an error, and for CAL_SILENT no event at all, so a caller waiting
        // for the end of calibration gets none.
        switch (l.calibration) {
        case Line::CAL_OK:
            l.calibrationResult = "ok";
            queueEventLocked(QV_VC_UNIT_ALM, 0, hdr.ch, QV_VC_EV_CALIBRATION_END, 0);
            break;
        case Line::CAL_ERROR:
            l.calibrationResult = "error";
            queueEventLocked(QV_VC_UNIT_ALM, 0, hdr.ch, QV_VC_EV_CALIBRATION_END, 1);
            break;
        case Line::CAL_SILENT:
            l.calibrationResult = "silent";
            break;
        }
        return 0;
    }
    case QV_VC_CID_CFG: {
        auto& r = as<qv_vc_cid_cfg>(record);
        if (!lineOk(record) || r.standard > 4)
            return -1;
        lines[r.ch].cidCfgSet = true;
        lines[r.ch].cidStandard = r.standard;
        lines[r.ch].cidCfg = r;
        return 0;
    }
    case QV_VC_LINE_MODE_SET: {
        auto& r = as<qv_vc_value>(record);
        if (!lineOk(record))
            return -1;
        if (r.value != QV_VC_LINE_ACTIVE && r.value != QV_VC_LINE_ACTIVE_REVERSED &&
            r.value != QV_VC_LINE_STANDBY && r.value != QV_VC_LINE_DISABLED)
            return -1;
        lines[r.ch].mode = r.value;
        lines[r.ch].modeHistory.emplace_back(nowLocked(), r.value);
        // Keeps the latest 32 changes: the 33rd drops the oldest. Setting the mode a line already
        // has is recorded as well.
        while (lines[r.ch].modeHistory.size() > 32)
            lines[r.ch].modeHistory.pop_front();
        if (r.value == QV_VC_LINE_DISABLED)
            lines[r.ch].ringing = false; // no feed, no ringing
        return 0;
    }
    case QV_VC_HOOK_GET: {
        auto& r = as<qv_vc_value>(record);
        if (!lineOk(record))
            return -1;
        // An on-hook still within the flash window reads off hook.
        r.value = lines[r.ch].offHook || lines[r.ch].onhookPending ? 1 : 0;
        return 0;
    }
    case QV_VC_LINE_TIMING_SET: {
        auto& r = as<qv_vc_line_timing>(record);
        // kind indexes the timing array, so the bound on it protects the writes below. Equal
        // limits are allowed.
        if (!lineOk(record) || r.kind > QV_VC_TIMING_FLASH || r.minMs > r.maxMs || r.maxMs > 60000)
            return -1;
        lines[r.ch].timing[r.kind][0] = r.minMs;
        lines[r.ch].timing[r.kind][1] = r.maxMs;
        lines[r.ch].timingSet = true;
        return 0;
    }
    case QV_VC_LINE_GAIN_SET: {
        auto& r = as<qv_vc_line_gain>(record);
        if (!lineOk(record) || r.rxDb < -24 || r.rxDb > 24 || r.txDb < -24 || r.txDb > 24)
            return -1;
        lines[r.ch].rxGain = r.rxDb;
        lines[r.ch].txGain = r.txDb;
        lines[r.ch].gainSet = true;
        return 0;
    }
    case QV_VC_RING_CADENCE_SET: {
        auto& r = as<qv_vc_ring_cadence>(record);
        // The periodic part may not be empty, as it is what repeats; the initial part may be.
        if (!lineOk(record) || r.periodicBits == 0 || r.periodicBits > 320 || r.initialBits > 320)
            return -1;
        lines[r.ch].cadence = r;
        lines[r.ch].cadenceSet = true;
        return 0;
    }
    case QV_VC_RING_MAX_SET:
        if (!lineOk(record))
            return -1;
        // Zero means no limit: startRingingLocked then sets no end time. The value is read when
        // ringing starts, so a change does not affect a phone already ringing.
        lines[hdr.ch].maxRings = as<qv_vc_value>(record).value;
        return 0;
    case QV_VC_RING_START:
        if (!lineOk(record))
            return -1;
        startRingingLocked(hdr.ch);
        return 0;
    case QV_VC_RING_STOP:
        if (!lineOk(record))
            return -1;
        lines[hdr.ch].ringing = false;
        lines[hdr.ch].ringEnd = -1;
        return 0;
    case QV_VC_CID_SEND:
        return cidSendLocked(as<qv_vc_cid_msg>(record));
    case QV_VC_LAMP_GET:
        if (!lineOk(record))
            return -1;
        as<qv_vc_value>(record).value = lines[hdr.ch].lamp ? 1 : 0;
        return 0;
    case QV_VC_LAMP_SET: {
        auto& r = as<qv_vc_value>(record);
        if (!lineOk(record) || r.value > 1)
            return -1;
        lines[r.ch].lamp = r.value == 1;
        return 0;
    }
    default:
        return -1;
    }
}

// Checks a caller ID message, records it and, for one kind, starts the ringing. The message is
// built in a local copy, so a bad element anywhere refuses it whole, with nothing recorded.
int ChipSim::cidSendLocked(qv_vc_cid_msg& r)
{
    if (!lineOk(&r) || r.count == 0 || r.count > QV_VC_CID_ELEMENTS_MAX || r.hookMode > 1 ||
        (r.msgType != 128 && r.msgType != 130))
        return -1;
    Line& l = lines[r.ch];
    // On-hook transmission needs the phone on hook, call waiting needs it off hook.
    if ((r.hookMode == 0) == (l.offHook || l.onhookPending))
        return -1;
    CidSent c;
    c.hookMode = r.hookMode;
    c.msgType = r.msgType;
    for (uint32_t i = 0; i < r.count; ++i) {
        const qv_vc_cid_element& e = r.elements[i];
        switch (e.type) {
        case QV_VC_CID_NUMBER:
        case QV_VC_CID_NAME:
            // Has to precede the assign below, which would otherwise read past the end of the
            // element's text.
            if (e.length > sizeof e.text)
                return -1;
            (e.type == QV_VC_CID_NUMBER ? c.number : c.name).assign(e.text, e.length);
            break;
        case QV_VC_CID_NUMBER_ABSENT: c.numberAbsent = true; break;
        case QV_VC_CID_NAME_ABSENT: c.nameAbsent = true; break;
        case QV_VC_CID_DATETIME:
            c.month = static_cast<int>(e.month);
            c.day = static_cast<int>(e.day);
            c.hour = static_cast<int>(e.hour);
            c.minute = static_cast<int>(e.minute);
            break;
        case QV_VC_CID_MWI: c.mwi = e.value ? 1 : 0; break;
        default: return -1;
        }
    }
    l.cidSent.push_back(c);
    while (l.cidSent.size() > 8)
        l.cidSent.pop_front();
    // Only this combination rings the phone; message type 130 and messages sent off hook are just
    // recorded.
    if (r.hookMode == 0 && r.msgType == 128)
        startRingingLocked(r.ch);
    return 0;
}

// Starts ringing and works out when it ends. The caller must have checked ch.
void ChipSim::startRingingLocked(int ch)
{
    Line& l = lines[ch];
    if (l.offHook) {
        // Ringing an off-hook phone trips at once.
        l.ringing = false;
        l.ringTrips++;
        return;
    }
    // Each bit lasts 50 ms. Without a cadence the cycle is 120 bits, or 6000 ms, so a limit of 3
    // rings sets the end 18000 ms from now. An end of -1 means ringing has no scheduled end.
    uint32_t bits = l.cadenceSet ? l.cadence.periodicBits + l.cadence.initialBits : 120;
    long long cycle = static_cast<long long>(bits) * 50;
    l.ringing = true;
    l.ringEnd = l.maxRings > 0 && cycle > 0 ? nowLocked() + cycle * l.maxRings : -1;
}
