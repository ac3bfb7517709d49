// Chip resource manager: resource units (echo cancellers, signal detectors
// and generators, coders) and the PCM links that bridge a terminal to the
// conference device of its connection.
#include "svip_rm_internal.h"

namespace {

// The casts rely on the common RM_Term part lying at the very start of both RM_VoipTerm and
// RM_LineTerm. The result is null just for a VoIP terminal that holds no coder. A line gets its
// own analog unit, so callers need the null check for the VoIP case.
RM_SVIP_RU_t* ownUnit(RM_Term* term)
{
    if (term->kind == RM_TERM_VOIP) {
        RM_CodRu* cod = reinterpret_cast<RM_VoipTerm*>(term)->cod;
        return cod ? &cod->ru : nullptr;
    }
    return &reinterpret_cast<RM_LineTerm*>(term)->alm.ru;
}

// An unknown device kind or an index outside the configured devices gives null, which RuPcmAlloc
// reports as having no free timeslot.
const int* highwaysOf(int kind, int index)
{
    if (kind == VIN_SUPERVIP && index >= 0 && index < g_rm.nSvip)
        return g_rm.svipHw[index];
    if (kind == VIN_XT16 && index >= 0 && index < g_rm.nXt16)
        return g_rm.xt16Hw[index];
    return nullptr;
}

// First highway in both lists, and on it the first offset with four free
// consecutive timeslots. False when the first shared highway has no such
// offset or the two devices share no highway.
bool findTimeslots(const int* nearList, const int* farList, int* highway, int* offset)
{
    for (int h = 0; h < 4; ++h) {
        if (!HighwayListCheck(nearList, h) || !HighwayListCheck(farList, h))
            continue;
        const uint32_t* t = g_rm.tsTable[h];
        // A nonzero table entry is a free slot. The bound keeps the fourth slot inside the table:
        // with 32 slots the last offset tried is 28, which covers 28 to 31.
        for (int o = 0; o + 3 < g_rm.tsCount[h]; ++o) {
            if (t[o] && t[o + 1] && t[o + 2] && t[o + 3]) {
                *highway = h;
                *offset = o;
                return true;
            }
        }
        return false;
    }
    return false;
}

// The pool must hold at least one unit, because the result is written to without a check;
// RuPcmAlloc tests the pools beforehand. Highway -1 marks a unit that has no timeslots yet, so
// that a release does not hand back slots it never got.
RM_PcmRu* takePcm(RM_DevRec* dev, RM_Term* owner)
{
    RM_PcmRu* p = rm_poolTake(dev->pcmPool);
    p->owner = owner;
    p->highway = -1;
    dev->nPcmFree--;
    return p;
}

// The unit goes back to the pool of the device it belongs to, so near and far ends can be returned
// alike. The pool and nPcmFree must change together, since RuPcmAlloc decides by the counter
// whether one device can supply both ends.
void givePcm(RM_PcmRu* p)
{
    RM_DevRec* dev = p->dev;
    p->owner = nullptr;
    p->mapped = false;
    p->highway = -1;
    rm_poolGive(dev->pcmPool, p);
    dev->nPcmFree++;
}

// ts1 is the slot the unit sends on and ts2 the slot it receives on, both as absolute numbers on
// the highway. The two ends of a link must be configured with these swapped. Callers treat any
// result other than 0 as a failure.
int pcmCfg(const RM_PcmRu* p, int highway, int ts1, int ts2)
{
    RM_TRACE("TAPI Call: IFX_TAPI_PCM_CFG_SET(PCM-RU:%d,%d)\n", p->ru.nDev, p->ru.nCh);
    qv_vc_pcm_cfg r{};
    r.dev = p->ru.nDev;
    r.ch = p->ru.nCh;
    r.slotTx = static_cast<uint32_t>(ts1);
    r.slotRx = static_cast<uint32_t>(ts2);
    r.highway = static_cast<uint32_t>(highway);
    r.coding = 2;
    return RmOs_DeviceControl(rm_nodeOf(p->ru.devType), QV_VC_PCM_CFG_SET, &r);
}

int pcmActivate(const RM_PcmRu* p, bool on)
{
    if (on)
        RM_TRACE("TAPI Call: IFX_TAPI_PCM_ACTIVATION_SET (enable) (PCM-RU:%d,%d)\n", p->ru.nDev, p->ru.nCh);
    else
        RM_TRACE("TAPI Call: IFX_TAPI_PCM_ACTIVATION_SET (disable) (PCM-RU:%d,%d)\n", p->ru.nDev, p->ru.nCh);
    qv_vc_value r{};
    r.dev = p->ru.nDev;
    r.ch = p->ru.nCh;
    r.value = on ? 1 : 0;
    return RmOs_DeviceControl(rm_nodeOf(p->ru.devType), QV_VC_PCM_ACTIVATE, &r);
}

// Maps or unmaps a near-end PCM-RU and the terminal's own unit.
int pcmLocalMap(bool add, const RM_PcmRu* p, const RM_SVIP_RU_t& own, int line)
{
    const char* name = own.ruType == RM_SVIP_RU_ALM ? "ALM-RU" : "COD-RU";
    if (add)
        RM_TRACE("line %d TAPI Call: IFX_TAPI_MAP_ADD(PCM-RU:%d,%d; %s:%d,%d)\n", line, p->ru.nDev, p->ru.nCh,
                 name, own.nDev, own.nCh);
    else
        RM_TRACE("line %d TAPI Call: IFX_TAPI_MAP_REMOVE(PCM-RU:%d,%d; %s:%d,%d)\n", line, p->ru.nDev,
                 p->ru.nCh, name, own.nDev, own.nCh);
    qv_vc_map r{};
    r.dev = p->ru.nDev;
    r.ch = p->ru.nCh;
    r.dstCh = own.nCh;
    // The destination channel number alone does not say which unit is meant, so the type goes with
    // it. A unit that is not an analog one is passed as a coder; RuPcmRelease therefore rejects
    // other types before it calls this.
    r.dstType = own.ruType == RM_SVIP_RU_ALM ? QV_VC_MAPDST_ALM : QV_VC_MAPDST_COD;
    // The request goes straight to the SVIP driver node. That fits both callers, which skip the
    // mapping for a line on a VIN_XT16.
    return RmOs_DeviceControl(g_rm.svipFd, add ? QV_VC_MAP_PCM_ADD : QV_VC_MAP_PCM_REMOVE, &r);
}

// Signal units are only counted, not handed out one by one: what a terminal records is the unit
// the detector or generator works on. The test for zero also keeps the unsigned counter from
// wrapping.
bool takeSig(RM_DevRec* dev, bool generator)
{
    uint32_t& n = generator ? dev->sigGenFree : dev->sigDetFree;
    if (n == 0)
        return false;
    n--;
    return true;
}

// A null device is accepted so that the result of rm_dev can be passed in directly; nothing is
// counted then.
void giveSig(RM_DevRec* dev, bool generator)
{
    if (dev)
        (generator ? dev->sigGenFree : dev->sigDetFree)++;
}

} // namespace

// ---- PCM links -------------------------------------------------------------------

int RuPcmAlloc(RM_Term* term, int device)
{
    RM_TRACE("RuPcmAlloc Enter\n");
    RM_SVIP_RU_t* own = ownUnit(term);
    if (!own)
        return -1;
    RM_DevRec* ownDev = rm_dev(own->devType, own->nDev);
    if (!ownDev)
        return -1;
    // Only an SVIP near end needs a PCM unit from its own device's pool. A VIN_XT16 line sends
    // through its own unit, so an empty pool there is no obstacle.
    bool svipNear = own->devType == VIN_SUPERVIP;
    if (svipNear && !ownDev->pcmPool) {
        RM_ERROR("No PCM-RUs on local device");
        return -1;
    }
    RM_DevRec* farDev;
    // Without a given conference device the far end goes to the one DevMaxFreeRebFind picks.
    // Either way the far device must exist and have a unit left in its pool, because takePcm does
    // not check.
    if (device == RM_UNDEF_CONFDEV) {
        farDev = rm_dev(VIN_SUPERVIP, DevMaxFreeRebFind());
        if (!farDev || !farDev->pcmPool) {
            RM_ERROR("No SVIP device with free REBs and PCM-RUs found");
            return -1;
        }
    } else {
        farDev = rm_dev(VIN_SUPERVIP, device);
        if (!farDev || !farDev->pcmPool) {
            RM_ERROR("No PCM-RUs on NewConfDev");
            return -1;
        }
    }
    // On one device the near and the far end both come from its pool.
    if (svipNear && farDev == ownDev && ownDev->nPcmFree < 2) {
        RM_ERROR("No PCM-RUs on NewConfDev");
        return -1;
    }

    // The timeslots are looked for before anything is taken: without four
    // free consecutive slots the link fails cleanly and no slot is shared.
    int highway, offset;
    // The link can only run on a highway that both devices are attached to, so both lists are
    // needed.
    const int* nearList = highwaysOf(ownDev->kind, ownDev->index);
    const int* farList = highwaysOf(farDev->kind, farDev->index);
    if (!nearList || !farList || !findTimeslots(nearList, farList, &highway, &offset)) {
        RM_ERROR("No free PCM timeslot");
        return -1;
    }

    RM_PcmRu* nearEnd;
    if (term->kind == RM_TERM_VOIP || svipNear) {
        nearEnd = takePcm(ownDev, term);
        // The near end is recorded before it is mapped, and the mapping comes before any timeslot
        // is configured.
        term->nePcm = nearEnd;
        if (pcmLocalMap(true, nearEnd, *own, __LINE__) != 0) {
            RM_ERROR("Local PCM channel mapping failed");
            return -1;
        }
    } else {
        nearEnd = &reinterpret_cast<RM_LineTerm*>(term)->alm; // a VIN_XT16 line is its own near end
    }
    RM_PcmRu* farEnd = takePcm(farDev, term);
    term->fePcm = farEnd;

    int b = g_rm.highway[highway].first;
    // The four slots form two pairs, one for each direction, and the far end gets them swapped.
    // With first 32 and offset 4, the near end sends on 36 and receives on 38, while the far end
    // sends on 38 and receives on 36.
    if (pcmCfg(nearEnd, highway, b + offset, b + offset + 2) != 0 ||
        pcmCfg(farEnd, highway, b + offset + 2, b + offset) != 0) {
        RM_ERROR("PCM channel configuration set failed");
        RM_ERROR("Local and remote PCM channel connection failed");
        return -1;
    }
    // Both ends are switched on only after both have been configured, so neither runs with its old
    // slots.
    if (pcmActivate(nearEnd, true) != 0 || pcmActivate(farEnd, true) != 0) {
        RM_ERROR("PCM channel activation failed");
        RM_ERROR("Local and remote PCM channel connection failed");
        return -1;
    }
    // The slots are marked as taken only now that both ends are running. The earlier failure
    // returns thus leave the table untouched and the units' highway unset. The table counts from
    // the start of the highway, whereas ts1 and ts2 below hold absolute numbers.
    for (int i = 0; i < 4; ++i)
        g_rm.tsTable[highway][offset + i] = 0;
    nearEnd->highway = highway;
    nearEnd->ts1 = b + offset;
    nearEnd->ts2 = b + offset + 2;
    farEnd->highway = highway;
    farEnd->ts1 = b + offset + 2;
    farEnd->ts2 = b + offset;
    RM_TRACE("RuPcmAlloc Exit\n");
    return 0;
}

// Takes a link down in the reverse direction of RuPcmAlloc: stop both ends, free the timeslots,
// unmap the near end, then return the units to their pools. It needs both ends recorded in the
// terminal and returns 0 on success, -1 otherwise.
int RuPcmRelease(RM_Term* term)
{
    RM_TRACE("RuPcmRelease Enter\n");
    RM_PcmRu* nearEnd = term->nePcm;
    RM_PcmRu* farEnd = term->fePcm;
    if (!nearEnd || !farEnd) {
        RM_ERROR("No allocated PCM-RUs found in TermId");
        return -1;
    }
    // Both ends must be silent before their slots are marked free, or another link could be given
    // slots that are still in use.
    if (pcmActivate(nearEnd, false) != 0 || pcmActivate(farEnd, false) != 0) {
        RM_ERROR("PCM channel deactivation failed");
        RM_ERROR("Local and remote PCM channel disconnection failed");
        return -1;
    }
    // Only a link that got its timeslots gives them back.
    int h = nearEnd->highway;
    if (h >= 0 && h < 4) {
        int b = g_rm.highway[h].first;
        // The near end's two pairs are all four slots of the link, since the far end uses the same
        // ones swapped. With first 32, ts1 36 and ts2 38 this yields table entries 4, 5, 6 and 7.
        int slots[4] = {nearEnd->ts1 - b, nearEnd->ts1 - b + 1, nearEnd->ts2 - b, nearEnd->ts2 - b + 1};
        for (int s : slots) {
            if (s >= 0 && s < g_rm.tsCount[h])
                g_rm.tsTable[h][s] = 1;
        }
    }
    // Clearing the highway here, ahead of the steps that can still fail, keeps a repeated release
    // from freeing the same slots twice when they may already belong to another link.
    nearEnd->highway = -1;
    farEnd->highway = -1;
    RM_SVIP_RU_t* own = ownUnit(term);
    // A VoIP terminal must still hold its coder at this point, because the unmapping below names
    // it.
    if (!own)
        return -1;
    // The near end of a VIN_XT16 line is the line's own unit. It was neither mapped nor taken from
    // a pool, so it is neither unmapped nor given back.
    bool xt16Line = term->kind == RM_TERM_LINE && own->devType == VIN_XT16;
    if (!xt16Line) {
        if (own->ruType != RM_SVIP_RU_ALM && own->ruType != RM_SVIP_RU_COD)
            return -1;
        // The near end returns to its pool only after it has been unmapped; otherwise its next
        // owner would get a unit still tied to this terminal.
        if (pcmLocalMap(false, nearEnd, *own, __LINE__) != 0) {
            RM_ERROR("PCM channel unmapping failed");
            return -1;
        }
        givePcm(nearEnd);
        term->nePcm = nullptr;
    }
    givePcm(farEnd);
    term->fePcm = nullptr;
    RM_TRACE("RuPcmRelease Exit\n");
    return 0;
}

// ---- echo cancellers ---------------------------------------------------------------

int32_t SVIP_RM_RULecAlloc(int32_t lineId, RM_SVIP_RU_t* ru)
{
    RM_TRACE("SVIP_RM_RULecAlloc Enter\n");
    if (lineId < 0 || lineId >= g_rm.nLine) {
        RM_ERROR("LineID out of range");
        return SVIP_RM_LineIDOutOfRange;
    }
    RM_LineTerm& l = g_rm.lines[lineId];
    if (l.lec) {
        RM_ERROR("LineID has already LEC-RU allocated");
        return SVIP_RM_LecAllocated;
    }
    // A line without a link first tries its own device, which costs no PCM units or timeslots.
    // Only when that has no canceller left is a link set up to another device. A line that already
    // has a link goes directly to the far-end device.
    if (!l.t.fePcm) {
        if (l.dev->lecFree > 0) {
            l.dev->lecFree--;
            // The pointer records where the canceller was counted: the line's own unit here, the
            // far-end PCM unit further down. The release finds the device to credit through it.
            l.lec = &l.alm.ru;
            if (ru)
                *ru = l.alm.ru;
            RM_TRACE("SVIP_RM_RULecAlloc Exit\n");
            return SVIP_RM_Success;
        }
        if (RuPcmAlloc(&l.t, RM_UNDEF_CONFDEV) != 0) {
            RM_ERROR("RuPcmAlloc failed");
            return SVIP_RM_PcmAllocFailed;
        }
    }
    // Reached with a link that existed before or with the one just made; in both cases the
    // canceller comes from the device at its far end.
    RM_DevRec* fe = l.t.fePcm->dev;
    if (fe->lecFree == 0) {
        RM_ERROR("FE PCM-RU has no LEC-RU");
        return SVIP_RM_FePcmNoLec;
    }
    fe->lecFree--;
    l.lec = &l.t.fePcm->ru;
    if (ru)
        *ru = l.t.fePcm->ru;
    RM_TRACE("SVIP_RM_RULecAlloc Exit\n");
    return SVIP_RM_Success;
}

int32_t SVIP_RM_RULecRelease(int32_t lineId)
{
    RM_TRACE("SVIP_RM_RULecRelease Enter\n");
    if (lineId < 0 || lineId >= g_rm.nLine) {
        RM_ERROR("LineID out of range");
        return SVIP_RM_LineIDOutOfRange;
    }
    RM_LineTerm& l = g_rm.lines[lineId];
    if (!l.lec) {
        RM_ERROR("LineID has no LEC-RU allocated");
        return SVIP_RM_LecNotAllocated;
    }
    // The device is read from the recorded unit, so the canceller is credited to the device it was
    // taken from, be it the line's own or the far-end one.
    RM_DevRec* dev = rm_dev(l.lec->devType, l.lec->nDev);
    if (dev)
        dev->lecFree++;
    // This must precede a release of the link: the pointer may refer to the far-end PCM unit,
    // which then goes back to its pool.
    l.lec = nullptr;
    // The link is shared by the canceller, the detector, the generator and the connection. It is
    // taken down only when the last of them is gone.
    if (l.t.fePcm && !l.t.sigDet && !l.t.sigGen && !l.t.conn && RuPcmRelease(&l.t) != 0) {
        RM_ERROR("RuPcmRelease failed");
        return SVIP_RM_PcmReleaseFailed;
    }
    RM_TRACE("SVIP_RM_RULecRelease Exit\n");
    return SVIP_RM_Success;
}

// ---- signal detectors and generators ---------------------------------------------------

int32_t SVIP_RM_RUSigxxxAlloc(const RM_SVIP_RU_t* target, RM_SVIP_RU_t* ru, bool generator)
{
    if (!target || (target->devType != VIN_SUPERVIP && target->devType != VIN_XT16)) {
        RM_ERROR("Invalid device type");
        return SVIP_RM_InvalidRU;
    }
    RM_DevRec* d = rm_dev(target->devType, target->nDev);
    if (!d) {
        RM_ERROR("Device number out of range");
        return SVIP_RM_DevIdxOutOfRange;
    }
    switch (target->ruType) {
    case RM_SVIP_RU_ALM: {
        if (target->nCh >= d->nPhone) {
            RM_ERROR("Numer of ALM out of range");
            return SVIP_RM_InvalidRU;
        }
        int32_t lineId;
        int32_t ret = SVIP_RM_RULineIdGet(target, &lineId);
        if (ret != SVIP_RM_Success)
            return ret;
        RM_LineTerm& l = g_rm.lines[lineId];
        if (generator && l.t.sigGen) {
            RM_ERROR("LineID has already signal generator allocated");
            return SVIP_RM_SigGenAllocated;
        }
        if (!generator && l.t.sigDet) {
            RM_ERROR("LineID has already signal detector allocated");
            return SVIP_RM_SigDetAllocated;
        }
        // From here on detector and generator are handled alike through this pointer to the
        // terminal's field.
        RM_SVIP_RU_t** slot = generator ? &l.t.sigGen : &l.t.sigDet;
        // The line's own device is tried first. Failing that, the unit is taken at the far end of
        // the link, which is set up if the line has none yet.
        if (takeSig(d, generator)) {
            *slot = &l.alm.ru;
        } else {
            if (!l.t.fePcm && RuPcmAlloc(&l.t, RM_UNDEF_CONFDEV) != 0) {
                RM_ERROR("RuPcmAlloc failed");
                return SVIP_RM_PcmAllocFailed;
            }
            if (!takeSig(l.t.fePcm->dev, generator)) {
                RM_ERROR("Device does not have enough SIG-xxx anymore");
                return SVIP_RM_NotEnoughSig;
            }
            *slot = &l.t.fePcm->ru;
        }
        // The copy tells the caller where the signal unit sits, on the analog unit or on the
        // far-end PCM unit. The caller has to pass this same unit to the release, which chooses
        // the device to credit by its type.
        if (ru)
            *ru = **slot;
        break;
    }
    case RM_SVIP_RU_PCM:
        // A PCM unit is refused in either case; the range check only selects the message.
        if (target->nCh < d->nPcm)
            RM_ERROR("Target RU is neither COD nor ALM");
        else
            RM_ERROR("Numer of PCM out of range");
        return SVIP_RM_InvalidRU;
    case RM_SVIP_RU_COD: {
        if (target->nCh >= d->nData || !d->codRus) {
            RM_ERROR("Numer of COD out of range");
            return SVIP_RM_InvalidRU;
        }
        RM_CodRu& cod = d->codRus[target->nCh];
        // The signal unit is recorded in the VoIP terminal, so the coder must have been given to
        // one by SVIP_RM_RUCodAlloc first.
        if (!cod.owner) {
            RM_ERROR("No VoipId assigned to COD-RU");
            return SVIP_RM_NoVoipIDForCodRU;
        }
        RM_VoipTerm& v = *cod.owner;
        if (generator && v.t.sigGen) {
            RM_ERROR("VoipId has already signal generator allocated");
            return SVIP_RM_SigGenAllocated;
        }
        if (!generator && v.t.sigDet) {
            RM_ERROR("VoipId has already signal detector allocated");
            return SVIP_RM_SigDetAllocated;
        }
        // Unlike a line, a coder has no fallback over a PCM link: its own device must have a unit
        // free.
        if (!takeSig(d, generator)) {
            RM_ERROR("Device does not have enough SIG-xxx anymore");
            return SVIP_RM_NotEnoughSig;
        }
        (generator ? v.t.sigGen : v.t.sigDet) = &cod.ru;
        if (ru)
            *ru = cod.ru;
        break;
    }
    default:
        RM_ERROR("Unsupported module type");
        return SVIP_RM_InvalidRU;
    }
    RM_TRACE("SVIP_RM_RUSigxxxAlloc Exit\n");
    return SVIP_RM_Success;
}

int32_t SVIP_RM_RUSigDetAlloc(const RM_SVIP_RU_t* target, RM_SVIP_RU_t* ru)
{
    RM_TRACE("SVIP_RM_RUSigDetAlloc Enter\n");
    int32_t ret = SVIP_RM_RUSigxxxAlloc(target, ru, false);
    if (ret != SVIP_RM_Success) {
        if (IFXOS_PrnUsrModule_RM < 4)
            RmOs_PrintDebug("SVIP_RM_RUSigAlloc returned %d\n", ret);
        return ret;
    }
    RM_TRACE("SVIP_RM_RUSigDetAlloc Exit\n");
    return ret;
}

int32_t SVIP_RM_RUSigGenAlloc(const RM_SVIP_RU_t* target, RM_SVIP_RU_t* ru)
{
    RM_TRACE("SVIP_RM_RUSigGenAlloc Enter\n");
    int32_t ret = SVIP_RM_RUSigxxxAlloc(target, ru, true);
    if (ret != SVIP_RM_Success) {
        if (IFXOS_PrnUsrModule_RM < 4)
            RmOs_PrintDebug("SVIP_RM_RUSigAlloc returned %d\n", ret);
        return ret;
    }
    RM_TRACE("SVIP_RM_RUSigGenAlloc Exit\n");
    return ret;
}

// Finds the terminal behind the unit, credits the signal unit to its device and clears the
// terminal's field. For a line this may also take down a PCM link that has lost its last user.
int32_t SVIP_RM_RUSigxxxRelease(const RM_SVIP_RU_t* ru, bool generator)
{
    RM_Term* term = nullptr;
    if (ru) {
        RM_DevRec* d = rm_dev(ru->devType, ru->nDev);
        switch (ru->ruType) {
        case RM_SVIP_RU_PCM:
            // A PCM unit lying in the pool has no owner, so it leaves the terminal null and is
            // rejected below.
            if (d && ru->nCh < d->nPcm)
                term = d->pcmRus[ru->nCh].owner;
            break;
        case RM_SVIP_RU_COD:
            if (d && ru->devType == VIN_SUPERVIP && d->codRus && ru->nCh < d->nData && d->codRus[ru->nCh].owner)
                term = &d->codRus[ru->nCh].owner->t;
            break;
        case RM_SVIP_RU_ALM: {
            int32_t lineId;
            if (SVIP_RM_RULineIdGet(ru, &lineId) == SVIP_RM_Success)
                term = &g_rm.lines[lineId].t;
            break;
        }
        default:
            RM_ERROR("Unknown RU module type");
            break;
        }
    }
    // This also catches a null unit, so ru can be read without a check from here on.
    if (!term) {
        RM_ERROR("Could not get pTermId");
        return SVIP_RM_InvalidRU;
    }
    // A reference to the pointer, so that setting it to null clears the field in the terminal
    // itself.
    RM_SVIP_RU_t*& slot = generator ? term->sigGen : term->sigDet;
    if (!slot) {
        if (generator) {
            RM_ERROR("Signal generator not allocated");
            return SVIP_RM_SigGenNotAllocated;
        }
        RM_ERROR("Signal detector not allocated");
        return SVIP_RM_SigDetNotAllocated;
    }
    if (term->kind == RM_TERM_VOIP) {
        // For a VoIP terminal the device comes from the recorded unit, whatever type of unit the
        // caller passed.
        giveSig(rm_dev(slot->devType, slot->nDev), generator);
        slot = nullptr;
    } else {
        RM_LineTerm* l = reinterpret_cast<RM_LineTerm*>(term);
        if (ru->ruType == RM_SVIP_RU_ALM) {
            giveSig(rm_dev(ru->devType, ru->nDev), generator);
            slot = nullptr;
        } else if (ru->ruType == RM_SVIP_RU_PCM && term->fePcm) {
            giveSig(term->fePcm->dev, generator);
            // The field has to be cleared before the test that follows, or this signal unit would
            // itself count as a user and keep the link up.
            slot = nullptr;
            if (!term->sigGen && !term->sigDet && !l->lec && !term->conn && RuPcmRelease(term) != 0) {
                RM_ERROR("RuPcmRelease failed");
                return SVIP_RM_PcmReleaseFailed;
            }
        } else {
            RM_ERROR("SIG-xxx was not allocated on PCM-RU-FE");
            return generator ? SVIP_RM_SigGenNotAllocated : SVIP_RM_SigDetNotAllocated;
        }
    }
    RM_TRACE("SVIP_RM_RUSigxxxRelease Exit\n");
    return SVIP_RM_Success;
}

int32_t SVIP_RM_RUSigDetRelease(const RM_SVIP_RU_t* ru)
{
    RM_TRACE("SVIP_RM_RUSigDetRelease Enter\n");
    return SVIP_RM_RUSigxxxRelease(ru, false);
}

int32_t SVIP_RM_RUSigGenRelease(const RM_SVIP_RU_t* ru)
{
    RM_TRACE("SVIP_RM_RUSigGenRelease Enter\n");
    return SVIP_RM_RUSigxxxRelease(ru, true);
}

// ---- coders -------------------------------------------------------------------------

int32_t SVIP_RM_RUCodAlloc(int32_t voipId, int32_t coderType, int32_t preferredDev, RM_SVIP_RU_t* ru)
{
    RM_TRACE("SVIP_RM_RUCodAlloc Enter\n");
    if (voipId < 0 || voipId >= g_rm.nVoip) {
        RM_ERROR("VoipID out of range");
        return SVIP_RM_VoipIDOutOfRange;
    }
    RM_VoipTerm& v = g_rm.voips[voipId];
    if (v.cod) {
        // A second coder would lose the first one and its budget.
        RM_ERROR("VoipID has already COD-RU allocated");
        return SVIP_RM_VoipIDHoldsUnit;
    }
    // Coder types 8 and 10 cost one unit of the device's budget, all others two.
    bool cheap = coderType == 8 || coderType == 10;
    uint32_t cost = cheap ? 1 : 2;
    // Gives how many coders of the requested cost the budget still allows. A budget of 3 allows
    // three at cost 1 but only one at cost 2; a budget of 1 allows none at cost 2.
    auto usable = [cheap](const RM_DevRec& d) { return cheap ? d.codBudget : d.codBudget / 2; };

    RM_DevRec* dev = nullptr;
    // The conference device of an existing connection takes precedence over the caller's
    // preference, which counts only for a terminal without a connection.
    int candidate = v.t.conn ? v.t.conn->confDev : preferredDev;
    if (candidate != RM_UNDEF_CONFDEV) {
        RM_DevRec* c = rm_dev(VIN_SUPERVIP, candidate);
        // A budget smaller than the coder's cost is not taken from.
        if (c && c->codPool && c->codBudget >= cost)
            dev = c;
    }
    // Next come the devices that the connection's coders and lines already use, the one with the
    // largest budget winning. Each needs a free detector, a free generator and a PCM unit to be
    // considered.
    if (!dev && v.t.conn) {
        RM_DevRec* best = nullptr;
        auto consider = [&](RM_DevRec* d) {
            if (d && d->kind == VIN_SUPERVIP && d->sigDetFree && d->sigGenFree && d->pcmPool && d->codBudget > 0 &&
                (!best || d->codBudget > best->codBudget))
                best = d;
        };
        for (RM_VoipTerm* o = v.t.conn->voips; o; o = o->next) {
            if (o->cod)
                consider(rm_dev(VIN_SUPERVIP, o->cod->ru.nDev));
        }
        for (RM_LineTerm* l = v.t.conn->lines; l; l = l->next) {
            if (l->dev->kind == VIN_SUPERVIP)
                consider(l->dev);
        }
        // The choice above only asks for a budget above zero. If the best device has 1 left and
        // the coder costs 2, the search goes on over all devices.
        if (best && usable(*best) > 0)
            dev = best;
    }
    if (!dev) {
        // The first pass accepts only devices with a free PCM unit, the second also those without.
        // Within a pass the device with room for the most coders wins, and the lowest index wins a
        // tie.
        for (int pass = 0; pass < 2 && !dev; ++pass) {
            for (int i = 0; i < g_rm.nSvip; ++i) {
                RM_DevRec& d = g_rm.svipDevs[i];
                if (!d.sigDetFree || !d.sigGenFree || (pass == 0 && !d.pcmPool))
                    continue;
                if (usable(d) > 0 && (!dev || usable(d) > usable(*dev)))
                    dev = &d;
            }
        }
        if (!dev) {
            RM_ERROR("Could not find device with free COD-RU");
            return SVIP_RM_NoDevWithFreeCodRU;
        }
    }

    RM_CodRu* cod = rm_poolTake(dev->codPool);
    // The cost is kept with the coder so that the release returns exactly this amount.
    cod->cost = static_cast<int>(cost);
    cod->owner = &v;
    // The unsigned budget cannot wrap here, since each way of choosing the device made sure that
    // it covers the cost.
    dev->codBudget -= cost;
    v.cod = cod;
    if (ru)
        *ru = cod->ru;

    if (RM_Conn* conn = v.t.conn) {
        // For a connection without a conference device, the device of this coder becomes it and
        // the connection is mapped there. Otherwise only this terminal is mapped to the existing
        // one.
        if (conn->confDev == RM_UNDEF_CONFDEV) {
            conn->confDev = dev->index;
            if (ConnIdDevMap(conn, dev->index) != 0) {
                RM_ERROR("ConnIDDevMap failed");
                return SVIP_RM_ConfDevFailed;
            }
        } else if (VoipIDDevMap(&v, conn->confDev) != 0) {
            RM_ERROR("VoipIDDevMap failed");
            return SVIP_RM_ConfDevFailed;
        }
    }
    RM_TRACE("SVIP_RM_RUCodAlloc Exit\n");
    return SVIP_RM_Success;
}

// Detector and generator must be released first, as the terminal's fields for them point into the
// coder that is about to return to its pool.
int32_t SVIP_RM_RUCodRelease(int32_t voipId)
{
    RM_TRACE("SVIP_RM_RUCodRelease Enter\n");
    if (voipId < 0 || voipId >= g_rm.nVoip) {
        RM_ERROR("VoipID out of range");
        return SVIP_RM_VoipIDOutOfRange;
    }
    RM_VoipTerm& v = g_rm.voips[voipId];
    if (!v.cod) {
        RM_ERROR("No COD-RU allocated");
        return SVIP_RM_NoCodRU;
    }
    if (v.t.sigGen) {
        RM_ERROR("COD-RU has still SIG-Gen-RU allocated");
        return SVIP_RM_SigGenAllocated;
    }
    if (v.t.sigDet) {
        RM_ERROR("COD-RU has still SIG-Det-RU allocated");
        return SVIP_RM_SigDetAllocated;
    }
    // The terminal is unmapped while it still holds its coder. If that fails, the coder and its
    // budget stay assigned.
    if (v.t.conn && VoipID_DevUnMap(&v) != 0) {
        RM_ERROR("VoipIDDevUnMap failed");
        return SVIP_RM_UnmapFailed;
    }
    RM_CodRu* cod = v.cod;
    RM_DevRec* dev = rm_dev(VIN_SUPERVIP, cod->ru.nDev);
    // The recorded cost is credited before it is reset; the other way round the device would lose
    // that share of its budget.
    dev->codBudget += static_cast<uint32_t>(cod->cost);
    cod->cost = 0;
    cod->owner = nullptr;
    cod->mapped = false;
    rm_poolGive(dev->codPool, cod);
    v.cod = nullptr;
    RM_TRACE("SVIP_RM_RUCodRelease Exit\n");
    return SVIP_RM_Success;
}
