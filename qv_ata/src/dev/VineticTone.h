// A tone of the voice chip: a Tone with the index of its entry in the chip's
// tone table (0: no tone). One static object per tone; call control picks
// them through Vinetic::getTone.
//
// Indexes 1-12 and 28-31 are the chip's own DTMF tones (by the chip's digit
// codes: '0' is 11, '*' 10, '#' 12, A-D 28-31) and are never loaded; 32-45
// are loaded from the configured tone texts at start-up
// (Vinetic::loadToneTable).
#pragma once

#include "Tone.h"

class VineticTone : public Tone {
public:
    VineticTone(Tone::TONE_ID const& id, int index);
    ~VineticTone() override;

    int getIndex() const { return index; }

    static const VineticTone TONE_NONE;
    static const VineticTone TONE_DTMF_1;
    static const VineticTone TONE_DTMF_2;
    static const VineticTone TONE_DTMF_3;
    static const VineticTone TONE_DTMF_4;
    static const VineticTone TONE_DTMF_5;
    static const VineticTone TONE_DTMF_6;
    static const VineticTone TONE_DTMF_7;
    static const VineticTone TONE_DTMF_8;
    static const VineticTone TONE_DTMF_9;
    static const VineticTone TONE_DTMF_0;
    static const VineticTone TONE_DTMF_STAR;
    static const VineticTone TONE_DTMF_POUND;
    static const VineticTone TONE_DTMF_A;
    static const VineticTone TONE_DTMF_B;
    static const VineticTone TONE_DTMF_C;
    static const VineticTone TONE_DTMF_D;
    static const VineticTone TONE_CALL_WAITING;
    static const VineticTone TONE_STUTTER;
    static const VineticTone TONE_DIAL;
    static const VineticTone TONE_STUTTER_DIAL;
    static const VineticTone TONE_REORDER;
    static const VineticTone TONE_CONFIRMATION;
    static const VineticTone TONE_RING_BACK;
    static const VineticTone TONE_HOWLER;
    static const VineticTone TONE_BUSY;
    static const VineticTone TONE_REORDER_SHORT;
    static const VineticTone TONE_CW_DR_1;
    static const VineticTone TONE_CW_DR_2;
    static const VineticTone TONE_CW_DR_3;
    static const VineticTone TONE_CW_DR_4;

    // Tone-table indexes of the tones loaded at start-up.
    enum TABLE_INDEX {
        INDEX_CALL_WAITING = 32,
        INDEX_STUTTER = 33,
        INDEX_DIAL = 34,
        INDEX_STUTTER_DIAL = 35,
        INDEX_REORDER = 36,
        INDEX_CONFIRMATION = 37,
        INDEX_RING_BACK = 38,
        INDEX_HOWLER = 39,
        INDEX_BUSY = 40,
        INDEX_REORDER_SHORT = 41,
        INDEX_CW_DR_1 = 42,
        INDEX_CW_DR_2 = 43,
        INDEX_CW_DR_3 = 44,
        INDEX_CW_DR_4 = 45,
    };

private:
    int index;
};
