// The simulated chip's tone table and the tones playing on its units.
#include "ChipSim.h"

namespace {

// Tones in these ranges play without an entry in toneTable; any other index has to be set there
// first.
bool builtinDtmfTone(int index)
{
    return (index >= 1 && index <= 12) || (index >= 28 && index <= 31);
}

} // namespace

int ChipSim::toneRequestLocked(qv_vc_req req, void* record)
{
    switch (req) {
    case QV_VC_TONE_TABLE_SET: {
        auto& r = as<qv_vc_tone>(record);
        if (r.index == 0 || r.index > 255 || (r.format != 1 && r.format != 2))
            return -1;
        if (r.format == 2 && (r.composedCount == 0 || r.composedCount > QV_VC_TONE_COMPOSED_MAX))
            return -1;
        toneTable[r.index] = r;
        return 0;
    }
    case QV_VC_TONE_PLAY:
    case QV_VC_TONE_STOP: {
        auto& r = as<qv_vc_tone_play>(record);
        if (r.unitType < QV_VC_UNIT_ALM || r.unitType > QV_VC_UNIT_COD ||
            r.ch >= unitCount(r.dev, r.unitType))
            return -1;
        auto key = std::make_tuple(static_cast<int>(r.dev), r.unitType, static_cast<int>(r.ch));
        uint32_t dirs = r.dir & (QV_VC_TONE_DIR_LOCAL | QV_VC_TONE_DIR_NETWORK);
        if (req == QV_VC_TONE_PLAY) {
            if (dirs == 0 || r.index <= 0 ||
                (!builtinDtmfTone(r.index) && toneTable.count(static_cast<uint32_t>(r.index)) == 0))
                return -1;
            // A unit holds one tone at a time: a new play replaces the index and the directions of
            // the one before instead of adding to them.
            tones[key] = Tone{r.index, dirs};
            return 0;
        }
        auto it = tones.find(key);
        // Index 0 stops whatever plays on the unit. A stop that names another tone changes nothing
        // and is still accepted, as is one for a silent unit.
        if (it != tones.end() && (r.index == 0 || r.index == it->second.index)) {
            // A tone playing in both directions survives a stop for the local one and goes on
            // towards the network; its entry goes when no direction is left.
            it->second.dir &= ~dirs;
            if (it->second.dir == 0)
                tones.erase(it);
        }
        return 0;
    }
    default:
        return -1;
    }
}
