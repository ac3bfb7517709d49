/*
 * Stores a tone's id and turns ids into printable names through a table indexed by the id.
 */
#include "Tone.h"

namespace {

// Entry n is the name of id n, so 17 gives DIAL. The order must follow TONE_ID: the assertion
// below catches a wrong count but not two swapped names.
const char* const kNames[] = {
    "NONE",    "DTMF_1",       "DTMF_2",        "DTMF_3",        "DTMF_4",        "DTMF_5",       "DTMF_6",
    "DTMF_7",  "DTMF_8",       "DTMF_9",        "DTMF_0",        "DTMF_STAR",     "DTMF_POUND",   "DTMF_A",
    "DTMF_B",  "DTMF_C",       "DTMF_D",        "DIAL",          "STUTTER",       "STUTTER_DIAL", "BUSY",
    "CALL_WAITING", "REORDER", "REORDER_SHORT", "CONFIRMATION",  "RING_BACK",     "HOWLER",       "CW_DR_1",
    "CW_DR_2", "CW_DR_3",      "CW_DR_4",
};
static_assert(sizeof kNames / sizeof kNames[0] == Tone::ID_COUNT, "every tone has its name");

} // namespace

Tone::Tone(TONE_ID const& toneId) : id(toneId) {}

Tone::~Tone() = default;

const char* Tone::idName(int n)
{
    return n >= 0 && n < ID_COUNT ? kNames[n] : "UNKNOWN";
}
