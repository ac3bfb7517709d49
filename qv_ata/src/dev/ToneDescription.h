// The tone description language: how call-progress tones and ring cadences
// are written in the configuration (dial, ringback, busy, reorder,
// confirmation and call-waiting tones, the default ring and each profile's
// ten custom rings), and its reader, which turns one text into a simple-tone
// record of the chip's tone table.
//
//   "f1=350@-13,f2=440@-13,c=0/0;"            dial tone: two frequencies, steady
//   "f1=440@-13,c=300/10000-300/10000-0/0;"   call waiting: on/off pairs
//   "c=2000/4000;"                            a ring: only the cadence counts
//
// A text is a list of segments, each a comma-separated list of items ended
// by ';'. Items: f1=N[@L] (also freq1, frequency1), f2=N[@L] (freq2,
// frequency2): a frequency in Hz with an optional level in dB (L may carry a
// sign); c=ON/OFF[-ON/OFF...] (also cad, cadence): on and off times in ms,
// of which the first three pairs of the whole text are kept. A lone number
// or yes/no word (y Y yes YES n N no NO) may open a segment; it is read and
// ignored. Spaces are ignored everywhere, even inside numbers and words; a
// byte of 128 or above ends the text. Any other character, and any text
// that breaks these rules, makes the whole text invalid.
//
// Numbers are accumulated with saturation, so an overlong number never
// overflows: it reads as the largest 32-bit value and is then limited like
// any other (frequencies to 4000 Hz, levels to -30 dB).
//
// Thread safety: loadTone keeps its reading state on the stack; any number of
// threads may call it at once.
#pragma once

#include "qv_voicechip.h"

// Reads `text` into `record`: true when the text is valid and the record has
// been filled as a simple tone (format 1; frequencies A and B at most 4000
// Hz; levels A and B = adjust + 10 x the text's levels, limited to -300..0
// in 0.1 dB; the steps from the on/off pairs, or one 32000 ms step for a
// steady tone; index, loop count and pause 0). `adjust` is in 0.1 dB. A
// missing text or record, or an invalid text, gives false and leaves the
// record exactly as it was.
bool loadTone(char const* text, qv_vc_tone* record, int adjust);
