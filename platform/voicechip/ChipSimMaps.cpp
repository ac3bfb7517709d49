// The simulated chip's map graph: mappings between lines, coders and PCM
// channels.
#include "ChipSim.h"

#include <algorithm>

// Adds or removes one mapping; returns 0, or -1 when refused. The source type comes from the order
// of the request constants, line, then coder, then PCM requests, so reordering them would break
// it.
int ChipSim::mapRequestLocked(qv_vc_req req, void* record)
{
    auto& r = as<qv_vc_map>(record);
    int srcType = req <= QV_VC_MAP_ALM_REMOVE ? QV_VC_UNIT_ALM
                  : req <= QV_VC_MAP_COD_REMOVE ? QV_VC_UNIT_COD : QV_VC_UNIT_PCM;
    int dstType;
    switch (r.dstType) {
    case QV_VC_MAPDST_COD: dstType = QV_VC_UNIT_COD; break;
    case QV_VC_MAPDST_PCM: dstType = QV_VC_UNIT_PCM; break;
    case QV_VC_MAPDST_ALM: dstType = QV_VC_UNIT_ALM; break;
    default: return -1;
    }
    if (!devOk(r.dev) || r.ch >= unitCount(r.dev, srcType) || r.dstCh >= unitCount(r.dev, dstType) ||
        (srcType == dstType && r.ch == r.dstCh))
        return -1;
    // A mapping joins two units both ways: removing it names either end
    // as the source.
    MapEdge e{r.dev, srcType, r.ch, dstType, r.dstCh};
    auto same = [&](const MapEdge& m) {
        return m.dev == e.dev && ((m.srcType == e.srcType && m.srcCh == e.srcCh && m.dstType == e.dstType &&
                                   m.dstCh == e.dstCh) ||
                                  (m.srcType == e.dstType && m.srcCh == e.dstCh && m.dstType == e.srcType &&
                                   m.dstCh == e.srcCh));
    };
    auto it = std::find_if(mapList.begin(), mapList.end(), same);
    bool add = req == QV_VC_MAP_ALM_ADD || req == QV_VC_MAP_COD_ADD || req == QV_VC_MAP_PCM_ADD;
    if (add) {
        if (it != mapList.end())
            return -1;
        mapList.push_back(e);
    } else {
        if (it == mapList.end())
            return -1;
        mapList.erase(it);
    }
    return 0;
}
