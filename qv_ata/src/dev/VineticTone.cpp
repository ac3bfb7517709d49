/*
 * Defines one constant object for each tone, pairing the identifier that call control uses with
 * the index the chip plays. Playback and stop code reads that index back with getIndex(), so a
 * wrong pairing here makes the chip play another tone without any error.
 */
#include "VineticTone.h"

// Stores the index as given, with no range check. Vinetic::playTone refuses negative values.
VineticTone::VineticTone(Tone::TONE_ID const& id, int tableIndex) : Tone(id), index(tableIndex) {}

VineticTone::~VineticTone() = default;

// Built before main, in this order, and never changed.
const VineticTone VineticTone::TONE_NONE(Tone::ID_NONE, 0);
// For the digits 1 to 9 the index equals the digit; the entries that follow break this pattern and
// must not be computed from the character.
const VineticTone VineticTone::TONE_DTMF_1(Tone::ID_DTMF_1, 1);
const VineticTone VineticTone::TONE_DTMF_2(Tone::ID_DTMF_2, 2);
const VineticTone VineticTone::TONE_DTMF_3(Tone::ID_DTMF_3, 3);
const VineticTone VineticTone::TONE_DTMF_4(Tone::ID_DTMF_4, 4);
const VineticTone VineticTone::TONE_DTMF_5(Tone::ID_DTMF_5, 5);
const VineticTone VineticTone::TONE_DTMF_6(Tone::ID_DTMF_6, 6);
const VineticTone VineticTone::TONE_DTMF_7(Tone::ID_DTMF_7, 7);
const VineticTone VineticTone::TONE_DTMF_8(Tone::ID_DTMF_8, 8);
const VineticTone VineticTone::TONE_DTMF_9(Tone::ID_DTMF_9, 9);
const VineticTone VineticTone::TONE_DTMF_0(Tone::ID_DTMF_0, 11);
const VineticTone VineticTone::TONE_DTMF_STAR(Tone::ID_DTMF_STAR, 10);
const VineticTone VineticTone::TONE_DTMF_POUND(Tone::ID_DTMF_POUND, 12);
const VineticTone VineticTone::TONE_DTMF_A(Tone::ID_DTMF_A, 28);
const VineticTone VineticTone::TONE_DTMF_B(Tone::ID_DTMF_B, 29);
const VineticTone VineticTone::TONE_DTMF_C(Tone::ID_DTMF_C, 30);
const VineticTone VineticTone::TONE_DTMF_D(Tone::ID_DTMF_D, 31);
// From here on the indexes come from TABLE_INDEX. An index changed there must stay in step with
// the entry loaded at start-up, or the object would name an empty or different tone.
const VineticTone VineticTone::TONE_CALL_WAITING(Tone::ID_CALL_WAITING, INDEX_CALL_WAITING);
const VineticTone VineticTone::TONE_STUTTER(Tone::ID_STUTTER, INDEX_STUTTER);
const VineticTone VineticTone::TONE_DIAL(Tone::ID_DIAL, INDEX_DIAL);
const VineticTone VineticTone::TONE_STUTTER_DIAL(Tone::ID_STUTTER_DIAL, INDEX_STUTTER_DIAL);
const VineticTone VineticTone::TONE_REORDER(Tone::ID_REORDER, INDEX_REORDER);
const VineticTone VineticTone::TONE_CONFIRMATION(Tone::ID_CONFIRMATION, INDEX_CONFIRMATION);
const VineticTone VineticTone::TONE_RING_BACK(Tone::ID_RING_BACK, INDEX_RING_BACK);
const VineticTone VineticTone::TONE_HOWLER(Tone::ID_HOWLER, INDEX_HOWLER);
const VineticTone VineticTone::TONE_BUSY(Tone::ID_BUSY, INDEX_BUSY);
const VineticTone VineticTone::TONE_REORDER_SHORT(Tone::ID_REORDER_SHORT, INDEX_REORDER_SHORT);
// Four separate entries for the distinctive call-waiting tones, so each can have its own
// configured text.
const VineticTone VineticTone::TONE_CW_DR_1(Tone::ID_CW_DR_1, INDEX_CW_DR_1);
const VineticTone VineticTone::TONE_CW_DR_2(Tone::ID_CW_DR_2, INDEX_CW_DR_2);
const VineticTone VineticTone::TONE_CW_DR_3(Tone::ID_CW_DR_3, INDEX_CW_DR_3);
const VineticTone VineticTone::TONE_CW_DR_4(Tone::ID_CW_DR_4, INDEX_CW_DR_4);
