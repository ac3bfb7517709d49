// The simulated chip's PCM interfaces and channels, with the check that two
// channels never send on the same timeslot of a highway.
#include "ChipSim.h"

// Keeps interface settings for each device and the state of each PCM channel by device and channel
// number. A channel has to be configured before it can be activated, and slots are compared only
// at activation, so idle channels may hold the same slot.
int ChipSim::pcmRequestLocked(qv_vc_req req, void* record)
{
    switch (req) {
    case QV_VC_PCM_IF_CFG: {
        auto& r = as<qv_vc_pcm_if>(record);
        if (!devOk(r.dev) || r.index > 3)
            return -1;
        dev[r.dev].pcmIf[r.index] = r;
        return 0;
    }
    case QV_VC_PCM_CFG_SET: {
        auto& r = as<qv_vc_pcm_cfg>(record);
        if (!devOk(r.dev) || r.ch >= unitCount(r.dev, QV_VC_UNIT_PCM) || r.highway > 3 || r.slotTx > 255 ||
            r.slotRx > 255)
            return -1;
        PcmChan& p = pcm[{r.dev, r.ch}];
        if (p.active)
            return -1; // reconfiguring a running channel is refused
        p.cfg = r;
        p.cfgSet = true;
        return 0;
    }
    case QV_VC_PCM_ACTIVATE: {
        auto& r = as<qv_vc_value>(record);
        if (!devOk(r.dev) || r.ch >= unitCount(r.dev, QV_VC_UNIT_PCM) || r.value > 1)
            return -1;
        PcmChan& p = pcm[{r.dev, r.ch}];
        if (r.value == 0) {
            p.active = false;
            return 0;
        }
        if (!p.cfgSet)
            return -1;
        // Only the sending slot is compared; a shared receive slot is accepted. With a channel
        // active on highway 0, slotTx 4, another with the same pair is refused and counted, while
        // highway 1, slotTx 4 passes.
        for (auto& o : pcm) {
            if (&o.second == &p || !o.second.active)
                continue;
            if (o.second.cfg.highway == p.cfg.highway && o.second.cfg.slotTx == p.cfg.slotTx) {
                counters.doubleBooked++;
                return -1;
            }
        }
        p.active = true;
        return 0;
    }
    default:
        return -1;
    }
}
