/*
 * Holds the fixed ring patterns as byte arrays and turns such patterns into the chip's cadence
 * record. The constructor that takes bits goes through setCadence(), which clears the record and
 * then lets copyBits() fill the periodic and the initial part separately. The static objects at
 * the end are built from the arrays with no initial part, so they only repeat their periodic bits.
 */
#include "VineticRingCadence.h"

#include <algorithm>
#include <cstring>

namespace {

// The ten bytes not listed are zero, so the array length is part of the pattern: 40 one bits and
// 80 zero bits give 2000 ms on and 4000 ms off. A shorter array would shorten the pause.
const char kDefault[15] = {'\xff', '\xff', '\xff', '\xff', '\xff'};
const char kReminder[3] = {'\xff', '\xf0', '\x00'};
const char kDr2[15] = {'\xff', '\xff', '\x00', '\xff', '\xff'};
const char kDr3[15] = {'\xff', '\x0f', '\xf0', '\xff', '\xff'};
const char kDr4[15] = {'\xfc', '\x3f', '\xff', '\xfc', '\x3f'};
const char kDr5[2] = {'\xff', '\xc0'};

// Writes nothing when there are no bits, so `to` and `count` must already be cleared by the
// caller.
void copyBits(uint8_t* to, uint32_t* count, char const* bits, unsigned bytes)
{
    if (!bits || bytes == 0)
        return;
    // Bytes beyond the record's field are dropped, and the bit count follows the cut length: 50
    // bytes become 40 bytes and 320 bits.
    unsigned n = std::min(bytes, VineticRingCadence::MAX_BYTES);
    memcpy(to, bits, n);
    *count = 8 * n;
}

} // namespace

VineticRingCadence::VineticRingCadence(RingCadence::RING_CADENCE_ID const& id, char const* bits, unsigned bytes,
                                       char const* initial, unsigned initialBytes)
    : RingCadence(id), cadence()
{
    setCadence(bits, bytes, initial, initialBytes);
}

VineticRingCadence::VineticRingCadence(RingCadence::RING_CADENCE_ID const& id, VineticRingCadence const& other)
    : RingCadence(id), cadence(other.cadence)
{
}

VineticRingCadence::~VineticRingCadence() = default;

void VineticRingCadence::setCadence(char const* bits, unsigned bytes, char const* initial, unsigned initialBytes)
{
    // Clearing first matters when a cadence is refilled: a shorter pattern would otherwise leave
    // old bits behind it, and a missing part would keep its old bit count.
    cadence = qv_vc_ring_cadence{};
    copyBits(cadence.periodic, &cadence.periodicBits, bits, bytes);
    copyBits(cadence.initial, &cadence.initialBits, initial, initialBytes);
}

// Built before main, in this order (after the tones), and never changed.
const VineticRingCadence VineticRingCadence::DEF_RING_CADENCE(RingCadence::DEFAULT, kDefault, sizeof kDefault,
                                                              nullptr, 0);
const VineticRingCadence VineticRingCadence::DEF_RING_CADENCE_REMINDER(RingCadence::REMINDER, kReminder,
                                                                       sizeof kReminder, nullptr, 0);
const VineticRingCadence VineticRingCadence::RING_CADENCE_DR_1(RingCadence::BELLCORE_DR_1, kDefault,
                                                               sizeof kDefault, nullptr, 0);
const VineticRingCadence VineticRingCadence::RING_CADENCE_DR_2(RingCadence::BELLCORE_DR_2, kDr2, sizeof kDr2,
                                                               nullptr, 0);
const VineticRingCadence VineticRingCadence::RING_CADENCE_DR_3(RingCadence::BELLCORE_DR_3, kDr3, sizeof kDr3,
                                                               nullptr, 0);
const VineticRingCadence VineticRingCadence::RING_CADENCE_DR_4(RingCadence::BELLCORE_DR_4, kDr4, sizeof kDr4,
                                                               nullptr, 0);
const VineticRingCadence VineticRingCadence::RING_CADENCE_DR_5(RingCadence::BELLCORE_DR_5, kDr5, sizeof kDr5,
                                                               nullptr, 0);
