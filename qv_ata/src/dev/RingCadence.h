// A ring cadence as call control names it. The voice device's
// VineticRingCadence adds the chip's cadence bits.
#pragma once

class RingCadence {
public:
    // Cadences by the number call control uses: 0-9 from Alert-Info
    // ring1..ring10 (a port's ten custom rings), 10 the reminder ring, 11-15
    // from Bellcore-dr1..dr5, 1000 the device default. Any int may be passed
    // where a RING_CADENCE_ID is expected; other numbers give the default.
    enum RING_CADENCE_ID : int {
        RING_1 = 0,
        RING_2 = 1,
        RING_3 = 2,
        RING_4 = 3,
        RING_5 = 4,
        RING_6 = 5,
        RING_7 = 6,
        RING_8 = 7,
        RING_9 = 8,
        RING_10 = 9,
        REMINDER = 10,
        BELLCORE_DR_1 = 11,
        BELLCORE_DR_2 = 12,
        BELLCORE_DR_3 = 13,
        BELLCORE_DR_4 = 14,
        BELLCORE_DR_5 = 15,
        DEFAULT = 1000,
    };

    explicit RingCadence(RING_CADENCE_ID const& id);
    virtual ~RingCadence();

    RING_CADENCE_ID const& getId() const { return id; }
    // The cadence of a configured ring number: 1-9 keep their number, 1000
    // gives DEFAULT, anything else (0 included) gives 0.
    static RING_CADENCE_ID getId(int n);

private:
    RING_CADENCE_ID id;
};
