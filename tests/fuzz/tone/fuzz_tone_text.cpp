// Fuzz target: tone and ring cadence description texts (configuration keys
// written by the management side) through the tone reader and the ring
// cadence rules.
//
// Input: byte 0 gives the level adjustment (-128..127, in 0.1 dB); the rest
// is the text (read up to its first NUL, as the configuration store holds
// it). Checked: a refused text leaves the record untouched; an accepted one
// has frequencies of at most 4000 Hz, levels within -300..0 and steps only
// from the front; every cadence has 8 to 320 bits in whole bytes.
// Run: fuzz_tone_text -max_total_time=60 corpus/
#include "ToneDescription.h"
#include "Vinetic.h"
#include "VineticRingCadence.h"
#include "dbgstream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    dbg.setLogLevel(LOG_LEVEL_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    int adjust = static_cast<int8_t>(data[0]);
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.c_str(); // up to the first NUL

    qv_vc_tone r;
    memset(&r, 0xa5, sizeof r);
    qv_vc_tone before = r;
    if (!loadTone(text.c_str(), &r, adjust)) {
        if (memcmp(&r, &before, sizeof r) != 0)
            abort();
    } else {
        if (r.format != 1 || r.index != 0 || r.loops != 0 || r.pauseMs != 0 || r.composedCount != 0)
            abort();
        for (int f = 0; f < 4; ++f) {
            if (r.freq[f] > 4000 || r.level[f] < -300 || r.level[f] > 0)
                abort();
        }
        bool ended = false;
        for (int i = 0; i < QV_VC_TONE_STEPS; ++i) {
            bool empty = r.stepMs[i] == 0 && r.stepMask[i] == 0;
            if ((ended && !empty) || r.stepMask[i] > 3)
                abort(); // a step after the end, or a frequency not read
            ended = ended || empty;
        }
    }

    VineticRingCadence cadence(RingCadence::RING_1, nullptr, 0, nullptr, 0);
    Vinetic::loadRing(text.c_str(), &cadence);
    uint32_t bits = cadence.getCadence()->periodicBits;
    if (bits < 8 || bits > 320 || bits % 8 != 0 || cadence.getCadence()->initialBits != 0)
        abort();
    if ((cadence.getCadence()->periodic[0] & 0x80) == 0)
        abort(); // every cadence starts ringing
    return 0;
}
