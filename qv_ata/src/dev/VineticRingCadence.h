// A ring cadence of the voice chip: a RingCadence with the chip's cadence
// record (one bit per 50 ms of ringing voltage, most significant bit of each
// byte first; a periodic part and an optional initial part played once).
// The fixed cadences are static objects; the device default and each port's
// ten custom rings are objects of the voice device, filled from the
// configured ring texts at start-up (Vinetic::loadRing).
//
// Thread safety: the statics are built before main and never written; the
// device's own cadences are filled under the device lock during start-up and
// only read afterwards.
#pragma once

#include "RingCadence.h"
#include "qv_voicechip.h"

class VineticRingCadence : public RingCadence {
public:
    static constexpr unsigned MAX_BYTES = sizeof(qv_vc_ring_cadence::periodic); // 40

    // Periodic and initial bits (either may be null or 0 bytes: none); each
    // byte count is limited to MAX_BYTES, and the bit count is 8 times it.
    VineticRingCadence(RingCadence::RING_CADENCE_ID const& id, char const* bits, unsigned bytes,
                       char const* initial, unsigned initialBytes);
    // The record of `other` under a new id.
    VineticRingCadence(RingCadence::RING_CADENCE_ID const& id, VineticRingCadence const& other);
    ~VineticRingCadence() override;

    // Clears the record (device and channel included) and copies the bits as
    // the constructor does.
    void setCadence(char const* bits, unsigned bytes, char const* initial, unsigned initialBytes);

    // The record; its device and channel are set by Vinetic::setRingCadence
    // on the copy it hands to the driver.
    qv_vc_ring_cadence* getCadence() { return &cadence; }
    qv_vc_ring_cadence const* getCadence() const { return &cadence; }

    static const VineticRingCadence DEF_RING_CADENCE;          // 1000: 2000 on, 4000 off
    static const VineticRingCadence DEF_RING_CADENCE_REMINDER; // 10: 600 on, 600 off
    static const VineticRingCadence RING_CADENCE_DR_1;         // 11: 2000 on, 4000 off
    static const VineticRingCadence RING_CADENCE_DR_2;         // 12: 800/400/800 on, 4000 off
    static const VineticRingCadence RING_CADENCE_DR_3;         // 13: 400/200/400/200/800, 4000 off
    static const VineticRingCadence RING_CADENCE_DR_4;         // 14: 300/200/1000/200/300, 4000 off
    static const VineticRingCadence RING_CADENCE_DR_5;         // 15: 500 on, 300 off

private:
    qv_vc_ring_cadence cadence;
};
