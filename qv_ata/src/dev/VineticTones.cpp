// Tones and ring cadences of the voice device front-end: the lookups call
// control uses (getTone, getRingCadence), the two cadence requests
// (setRingCadence, setMaxRing), and the start-up step that loads the chip's
// tone table (entries 32-45) and the device's cadences from the configured
// description texts, with built-in fallbacks for texts that do not parse.
#include "ConfigManager.h"
#include "Lock.h"
#include "RegionalSetting.h"
#include "SIPAccount.h"
#include "ToneDescription.h"
#include "Vinetic.h"
#include "VineticInternal.h"
#include "dbgstream.h"

#include <cstdint>
#include <initializer_list>
#include <utility>

using vinetic::validPort;

namespace {

// Ring cadences: one bit per 50 ms, at most 16 s of them.
const uint64_t RING_BIT_MS = 50;
const uint64_t RING_MAX_MS = 16000;
const uint32_t RING_DEFAULT_ON_MS = 2000;
const uint32_t RING_DEFAULT_OFF_MS = 4000;
// The dial tone plays its first step this long (the chip's longest step).
const uint32_t DIAL_STEP_MS = 16383;

VineticTone const* const kTones[Tone::ID_COUNT] = {
    &VineticTone::TONE_NONE,         &VineticTone::TONE_DTMF_1,        &VineticTone::TONE_DTMF_2,
    &VineticTone::TONE_DTMF_3,       &VineticTone::TONE_DTMF_4,        &VineticTone::TONE_DTMF_5,
    &VineticTone::TONE_DTMF_6,       &VineticTone::TONE_DTMF_7,        &VineticTone::TONE_DTMF_8,
    &VineticTone::TONE_DTMF_9,       &VineticTone::TONE_DTMF_0,        &VineticTone::TONE_DTMF_STAR,
    &VineticTone::TONE_DTMF_POUND,   &VineticTone::TONE_DTMF_A,        &VineticTone::TONE_DTMF_B,
    &VineticTone::TONE_DTMF_C,       &VineticTone::TONE_DTMF_D,        &VineticTone::TONE_DIAL,
    &VineticTone::TONE_STUTTER,      &VineticTone::TONE_STUTTER_DIAL,  &VineticTone::TONE_BUSY,
    &VineticTone::TONE_CALL_WAITING, &VineticTone::TONE_REORDER,       &VineticTone::TONE_REORDER_SHORT,
    &VineticTone::TONE_CONFIRMATION, &VineticTone::TONE_RING_BACK,     &VineticTone::TONE_HOWLER,
    &VineticTone::TONE_CW_DR_1,      &VineticTone::TONE_CW_DR_2,       &VineticTone::TONE_CW_DR_3,
    &VineticTone::TONE_CW_DR_4,
};

void steps(qv_vc_tone& r, std::initializer_list<std::pair<uint32_t, uint32_t>> list)
{
    int i = 0;
    for (auto& s : list) {
        r.stepMs[i] = s.first;
        r.stepMask[i] = s.second;
        ++i;
    }
}

// A simple tone of one or two frequencies at one level.
void simple(qv_vc_tone& r, uint32_t freqA, uint32_t freqB, int32_t level)
{
    r.format = 1;
    r.freq[0] = freqA;
    r.freq[1] = freqB;
    r.level[0] = level;
    r.level[1] = freqB ? level : 0;
}

// One of the distinctive call-waiting tones: 440 Hz, played twice.
qv_vc_tone callWaitingDr(int adjust, std::initializer_list<std::pair<uint32_t, uint32_t>> list)
{
    qv_vc_tone r{};
    simple(r, 440, 0, adjust - 130);
    steps(r, list);
    r.loops = 2;
    r.pauseMs = 10000;
    return r;
}

} // namespace

// ---- lookups -----------------------------------------------------------------------

VineticTone const& Vinetic::getTone(Tone::TONE_ID const& id)
{
    int n = static_cast<int>(id);
    return n >= 1 && n < Tone::ID_COUNT ? *kTones[n] : VineticTone::TONE_NONE;
}

VineticRingCadence const* Vinetic::getRingCadence(RingCadence::RING_CADENCE_ID const& id, int port)
{
    Lock lock(deviceLock);
    int n = static_cast<int>(id);
    if (n >= RingCadence::RING_1 && n <= RingCadence::RING_10) {
        _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
        if (phone && customRingCadence[phone->dev][phone->ch][n])
            return customRingCadence[phone->dev][phone->ch][n];
        return defaultRingCadence;
    }
    switch (n) {
    case RingCadence::REMINDER: return &VineticRingCadence::DEF_RING_CADENCE_REMINDER;
    case RingCadence::BELLCORE_DR_1: return &VineticRingCadence::RING_CADENCE_DR_1;
    case RingCadence::BELLCORE_DR_2: return &VineticRingCadence::RING_CADENCE_DR_2;
    case RingCadence::BELLCORE_DR_3: return &VineticRingCadence::RING_CADENCE_DR_3;
    case RingCadence::BELLCORE_DR_4: return &VineticRingCadence::RING_CADENCE_DR_4;
    case RingCadence::BELLCORE_DR_5: return &VineticRingCadence::RING_CADENCE_DR_5;
    default: return defaultRingCadence;
    }
}

// ---- cadence requests --------------------------------------------------------------

bool Vinetic::setRingCadence(int port, VineticRingCadence const* cadence)
{
    Lock lock(deviceLock);
    _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!phone || !cadence)
        return false;
    // The driver gets a copy addressed to the port's line; the shared cadence
    // objects themselves are never written.
    qv_vc_ring_cadence rec = *cadence->getCadence();
    rec.dev = phone->dev;
    rec.ch = static_cast<uint16_t>(phone->ch);
    return qv_vc_request(fd, QV_VC_RING_CADENCE_SET, &rec) >= 0;
}

void Vinetic::setMaxRing(int port, int count)
{
    Lock lock(deviceLock);
    _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!phone)
        return;
    qv_vc_value rec{};
    rec.dev = phone->dev;
    rec.ch = static_cast<uint16_t>(phone->ch);
    rec.value = static_cast<uint32_t>(count);
    if (qv_vc_request(fd, QV_VC_RING_MAX_SET, &rec) < 0)
        QV_LOG(ERROR, "Vinetic::setMaxRing, Failed to set max rings on port " << port);
}

// ---- start-up: tone table and cadences ------------------------------------------------

void Vinetic::loadToneTable()
{
    Lock lock(deviceLock);
    ConfigManager* config = ConfigManager::getInstance();
    RegionalSetting* regional = config->getRegionalSetting();
    const int d = dBmAdjustment(false);
    const int dTrue = dBmAdjustment(true);

    auto send = [this](qv_vc_tone& r, int index) {
        r.index = static_cast<uint32_t>(index);
        int ret = qv_vc_request(fd, QV_VC_TONE_TABLE_SET, &r);
        if (ret != 0)
            QV_LOG(ERROR, "err: failed to load tone ID " << index);
        return ret;
    };
    // A text read into a cleared record, or the fallback when it does not parse.
    auto fromText = [](char const* text, int adjust, qv_vc_tone& r, bool* parsed) {
        r = qv_vc_tone{};
        bool ok = loadTone(text, &r, adjust);
        if (parsed)
            *parsed = ok;
        return ok;
    };

    qv_vc_tone r{};

    // 1. STUTTER: the dial tone's frequencies, four 100 ms steps, five times.
    if (!fromText(regional->getDialTone(), d, r, nullptr))
        simple(r, 350, 440, d - 130);
    steps(r, {{100, 3}, {100, 0}, {100, 3}, {100, 0}});
    r.loops = 5;
    r.pauseMs = 10;
    send(r, VineticTone::INDEX_STUTTER);

    // 2. DIAL: the dial tone with its first step as long as the chip allows.
    if (!fromText(regional->getDialTone(), d, r, nullptr)) {
        simple(r, 350, 440, d - 130);
        r.stepMask[0] = 3;
    }
    r.stepMs[0] = DIAL_STEP_MS;
    r.loops = 0;
    r.pauseMs = 0;
    int ret = send(r, VineticTone::INDEX_DIAL);
    QV_LOG(DEBUG, "Vinetic::loadToneTable, Dial tone debug parameters:, "
                      << ret << ", " << r.index << ", " << r.level[0] << ", " << r.level[1] << ", " << r.format << ", "
                      << r.freq[0] << ", " << r.freq[1] << ", " << r.stepMs[0] << ", " << r.stepMask[0]);

    // 3. STUTTER_DIAL: stutter, then dial tone.
    r = qv_vc_tone{};
    r.format = 2;
    r.composedCount = 2;
    r.composed[0] = VineticTone::INDEX_STUTTER;
    r.composed[1] = VineticTone::INDEX_DIAL;
    r.loops = 0;
    send(r, VineticTone::INDEX_STUTTER_DIAL);

    // 4. CALL_WAITING: paused by its first off time between loops.
    if (!fromText(regional->getCallWaitingTone(), dTrue, r, nullptr)) {
        simple(r, 440, 0, dTrue - 130);
        steps(r, {{300, 1}});
    }
    r.pauseMs = r.stepMs[1];
    r.loops = 0;
    send(r, VineticTone::INDEX_CALL_WAITING);

    // 5-8. The distinctive call-waiting tones.
    r = callWaitingDr(dTrue, {{300, 1}, {0, 0}});
    send(r, VineticTone::INDEX_CW_DR_1);
    r = callWaitingDr(dTrue, {{100, 1}, {100, 0}, {100, 1}});
    send(r, VineticTone::INDEX_CW_DR_2);
    r = callWaitingDr(dTrue, {{100, 1}, {100, 0}, {100, 1}, {100, 0}, {100, 1}});
    send(r, VineticTone::INDEX_CW_DR_3);
    r = callWaitingDr(dTrue, {{100, 1}, {100, 0}, {300, 1}, {100, 0}, {100, 1}});
    send(r, VineticTone::INDEX_CW_DR_4);

    // 9-10. REORDER, and the short reorder played three times.
    for (int index : {int(VineticTone::INDEX_REORDER), int(VineticTone::INDEX_REORDER_SHORT)}) {
        if (!fromText(regional->getReorderTone(), d, r, nullptr)) {
            simple(r, 480, 620, d - 240);
            steps(r, {{250, 3}, {250, 0}, {250, 3}, {250, 0}});
        }
        r.loops = index == VineticTone::INDEX_REORDER ? 0 : 3;
        r.pauseMs = 0;
        send(r, index);
    }

    // 11. CONFIRMATION: once when configured, three times as the fallback.
    bool parsed = false;
    if (!fromText(regional->getConfirmationTone(), d, r, &parsed)) {
        simple(r, 350, 440, d - 130);
        steps(r, {{100, 3}, {100, 0}});
        r.loops = 3;
    } else {
        r.loops = 1;
    }
    r.pauseMs = 0;
    send(r, VineticTone::INDEX_CONFIRMATION);

    // 12. RING_BACK.
    if (!fromText(regional->getRingbackTone(), d, r, nullptr)) {
        simple(r, 440, 480, d - 190);
        steps(r, {{2000, 3}, {4000, 0}});
    }
    r.loops = 0;
    r.pauseMs = 0;
    send(r, VineticTone::INDEX_RING_BACK);

    // 13. HOWLER: four frequencies near full level.
    r = qv_vc_tone{};
    r.format = 1;
    const uint32_t howler[4] = {1400, 2060, 2450, 2600};
    for (int i = 0; i < 4; ++i) {
        r.freq[i] = howler[i];
        r.level[i] = dTrue - 10;
    }
    steps(r, {{100, 15}, {100, 0}});
    send(r, VineticTone::INDEX_HOWLER);

    // 14. BUSY.
    if (!fromText(regional->getBusyTone(), d, r, nullptr)) {
        simple(r, 480, 620, d - 240);
        steps(r, {{500, 3}, {500, 0}});
    }
    r.loops = 0;
    r.pauseMs = 0;
    send(r, VineticTone::INDEX_BUSY);

    // The rings: the device default, then every FXS port's ten custom rings.
    loadRing(regional->getDefaultRing(), defaultRingCadence);
    for (int port = 0; port < PORTS; ++port) {
        if (getPortType(port) != 0 || !vineticRM)
            continue;
        _PHONE_t* phone = vineticRM->getVineticPhone(port);
        SIPAccount* account = config->getSIPAccountByPort(port);
        if (!phone || !account)
            continue;
        for (int k = 0; k < CUSTOM_RINGS; ++k)
            loadRing(account->getRingTone(k), customRingCadence[phone->dev][phone->ch][k]);
    }
}

void Vinetic::loadRing(char const* text, VineticRingCadence* cadence)
{
    Lock lock(deviceLock);
    if (!cadence)
        return;
    qv_vc_tone r{};
    uint64_t step[QV_VC_TONE_STEPS] = {0, 0, 0, 0, 0, 0};
    if (loadTone(text, &r, 0)) {
        for (int i = 0; i < QV_VC_TONE_STEPS; ++i)
            step[i] = r.stepMs[i];
    } else {
        step[0] = RING_DEFAULT_ON_MS;
        step[1] = RING_DEFAULT_OFF_MS;
        QV_LOG(INFO, "Failed to load ring candence: " << (text ? text : ""));
    }
    uint64_t sum = 0;
    for (uint64_t& s : step) {
        s = (s + RING_BIT_MS / 2) / RING_BIT_MS * RING_BIT_MS;
        sum += s;
    }
    if (step[0] == 0) {
        step[0] = RING_DEFAULT_ON_MS;
        step[1] = RING_DEFAULT_OFF_MS;
        QV_LOG(INFO, "The first ring cadence is 0. Use default ring cadence");
        sum = 0;
        for (uint64_t s : step)
            sum += s;
    }
    if (sum > RING_MAX_MS) {
        for (uint64_t& s : step)
            s = 0;
        step[0] = RING_DEFAULT_ON_MS;
        step[1] = RING_DEFAULT_OFF_MS;
    }

    char bits[VineticRingCadence::MAX_BYTES] = {};
    unsigned n = 0;
    for (int i = 0; i < QV_VC_TONE_STEPS && step[i] != 0; ++i) {
        unsigned count = static_cast<unsigned>(step[i] / RING_BIT_MS);
        if (i % 2 == 0) {
            for (unsigned b = n; b < n + count; ++b)
                bits[b / 8] = static_cast<char>(bits[b / 8] | (0x80 >> (b % 8)));
        }
        n += count;
    }
    cadence->setCadence(bits, ((n - 1) >> 3) + 1, nullptr, 0);
}
