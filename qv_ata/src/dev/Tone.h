// A call-progress or DTMF tone as call control names it. The voice device's
// VineticTone adds the chip's tone-table index.
#pragma once

class Tone {
public:
    // Tones by the number call control uses. Any int may be passed where a
    // TONE_ID is expected; numbers outside 0-30 name no tone.
    enum TONE_ID : int {
        ID_NONE = 0,
        ID_DTMF_1 = 1,
        ID_DTMF_2 = 2,
        ID_DTMF_3 = 3,
        ID_DTMF_4 = 4,
        ID_DTMF_5 = 5,
        ID_DTMF_6 = 6,
        ID_DTMF_7 = 7,
        ID_DTMF_8 = 8,
        ID_DTMF_9 = 9,
        ID_DTMF_0 = 10,
        ID_DTMF_STAR = 11,
        ID_DTMF_POUND = 12,
        ID_DTMF_A = 13,
        ID_DTMF_B = 14,
        ID_DTMF_C = 15,
        ID_DTMF_D = 16,
        ID_DIAL = 17,
        ID_STUTTER = 18,
        ID_STUTTER_DIAL = 19,
        ID_BUSY = 20,
        ID_CALL_WAITING = 21,
        ID_REORDER = 22,
        ID_REORDER_SHORT = 23,
        ID_CONFIRMATION = 24,
        ID_RING_BACK = 25,
        ID_HOWLER = 26,
        ID_CW_DR_1 = 27,
        ID_CW_DR_2 = 28,
        ID_CW_DR_3 = 29,
        ID_CW_DR_4 = 30,
        ID_COUNT // not a tone
    };

    explicit Tone(TONE_ID const& id);
    virtual ~Tone();

    TONE_ID const& getId() const { return id; }
    // "DIAL", "DTMF_5", ...; "UNKNOWN" for a number outside the enumeration.
    static const char* idName(int id);

private:
    TONE_ID id;
};
