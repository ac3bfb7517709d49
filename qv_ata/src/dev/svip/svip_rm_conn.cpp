// Chip resource manager: lines and VoIP channels joining and leaving
// connections, the choice and move of the conference device, and the mapping
// requests on it.
//
// The partner of a terminal T on device c is the first unit found in this
// order: the COD-RU on c of each other VoIP terminal of T's connection (list
// order), then for each other line terminal its ALM-RU when that lies on c,
// else its far-end PCM-RU when that lies on c.
#include "svip_rm_internal.h"

namespace {

// Unknown types give "?" rather than null because the result goes straight into %s of the traces,
// which may run before rm_map has rejected the type.
const char* unitName(int ruType)
{
    switch (ruType) {
    case RM_SVIP_RU_ALM: return "ALM-RU";
    case RM_SVIP_RU_PCM: return "PCM-RU";
    case RM_SVIP_RU_COD: return "COD-RU";
    default: return "?";
    }
}

void tracePartner(const char* prefix, const RM_SVIP_RU_t* p)
{
    if (p)
        RM_TRACE("%s: %s %d found to map to\n", prefix, unitName(p->ruType), p->nCh);
}

// Takes a line or VoIP terminal out of its connection's list (`list`).
template <class T>
void unlinkTerm(T*& list, T* term)
{
    // The walk holds the address of the link, not the node, so removing the head and removing a
    // later entry are the same assignment.
    for (T** pp = &list; *pp; pp = &(*pp)->next) {
        if (*pp == term) {
            *pp = term->next;
            break;
        }
    }
    // Both fields are cleared even if the walk did not find the terminal. Afterwards rm_partner
    // finds nothing for it, so any unmapping has to be done before this call.
    term->next = nullptr;
    term->t.conn = nullptr;
}

// The unmapping of a terminal leaving its connection, shared by both
// deassignments: the terminal's own unit `own`, or its far-end PCM-RU when
// it has one, is unmapped from its partner on that unit's device; without a
// partner the connection has no conference device any more. `fn` and
// `idName` name the caller in the traces, `ownFailed` is the error text of
// a refused unmapping of the own unit. A status code.
int32_t unmapLeaving(RM_Term* term, RM_SVIP_RU_t* own, const char* fn, const char* idName, const char* ownFailed)
{
    // With a PCM link it is the far-end unit that was mapped on the conference device, not the
    // terminal's own unit, so the unmapping has to name that one.
    RM_SVIP_RU_t* src = own;
    if (term->fePcm) {
        RM_TRACE("%s: %s has PCM-RU allocated\n", fn, idName);
        src = &term->fePcm->ru;
    }
    // rm_partner takes a bare index and reads it as an SVIP device. Without the kind check, a unit
    // on VIN_XT16 device 0 would be matched against units on SVIP device 0.
    RM_SVIP_RU_t* partner = src->devType == VIN_SUPERVIP ? rm_partner(term, src->nDev) : nullptr;
    if (partner)
        RM_TRACE("%s: Target %s %d to disconnect\n", fn, unitName(partner->ruType), partner->nCh);
    // A missing partner is not an error: no request is sent, the connection merely loses its
    // conference device, and the function goes on to report success.
    if (!partner) {
        term->conn->confDev = RM_UNDEF_CONFDEV;
    } else {
        int ret = rm_map(false, *src, *partner, __LINE__);
        // -2 means a unit type was not recognised and nothing was sent to the device; it gets its
        // own status, apart from a request the device refused.
        if (ret == -2)
            return SVIP_RM_InvalidRU;
        if (ret != 0) {
            RM_ERROR(src == own ? ownFailed : "PCM channel demapping failed");
            return SVIP_RM_UnmapFailed;
        }
    }
    // Only the trace is here. The flag itself is cleared by the two deassignments once this
    // returns success, and only on the leaving terminal's own unit.
    RM_TRACE("%s: reset map flag\n", fn);
    return SVIP_RM_Success;
}

// Removes a line terminal's mapping on the conference device and its PCM link.
int LineID_DevUnMap(RM_LineTerm* line, int c)
{
    RM_TRACE("LineID_DevUnMap: Check LEC-RU, SIG-RUs allocated\n");
    // The signal units and the echo canceller are references to descriptors inside unit records,
    // possibly the far-end PCM-RU that is released below. The line therefore has to give them up
    // before its mapping may move.
    if (line->t.sigDet || line->t.sigGen || line->lec) {
        RM_ERROR("LEC-RU, SIGDET-RU or SIG-GEN still allocated");
        return -1;
    }
    RM_SVIP_RU_t* src = nullptr;
    // The ALM-RU is tried first: a line whose own unit lies on the conference device needs no PCM
    // link there. Otherwise the far-end PCM-RU stands for it.
    if (rm_onConfDev(line->alm.ru, c)) {
        RM_TRACE("LineID_DevUnMap: ALM-RU is on ConfDev %d\n", c);
        src = &line->alm.ru;
    } else if (line->t.fePcm && rm_onConfDev(line->t.fePcm->ru, c)) {
        RM_TRACE("LineID_DevUnMap: PCM-RU is on ConfDev %d\n", c);
        src = &line->t.fePcm->ru;
    } else {
        RM_TRACE("LineID_DevUnMap: No RU on ConfDev %d, nothing to unmap\n", c);
        // With no conference device nothing has been mapped, so this counts as done.
        if (c == RM_UNDEF_CONFDEV)
            return 0;
        RM_ERROR("ALM-RU and PCM-RU not on ConfDev");
        return -1;
    }
    if (RM_SVIP_RU_t* partner = rm_partner(&line->t, c)) {
        int ret = rm_map(false, *src, *partner, __LINE__);
        if (ret != 0) {
            // Only a refused request is printed here; an unknown unit type (-2) also fails the
            // call, but without a message.
            if (ret == -1)
                RM_ERROR(src->ruType == RM_SVIP_RU_ALM ? "ALM channel demapping failed"
                                                       : "PCM channel demapping failed");
            return -1;
        }
        *rm_mappedFlag(src) = false;
    }
    // The link is given back after the unmapping, because the far-end PCM-RU is the source named
    // in that request. Both ends must be present for a release.
    if (line->t.nePcm && line->t.fePcm && RuPcmRelease(&line->t) != 0) {
        RM_ERROR("RuPcmRelease failed");
        return -1;
    }
    return 0;
}

} // namespace

// Works from the terminal's connection field and the two lists, so the terminal must still be
// joined. The result points into the unit record itself, which lets callers reach that record's
// mapped flag through rm_mappedFlag.
RM_SVIP_RU_t* rm_partner(RM_Term* term, int c)
{
    RM_Conn* conn = term->conn;
    // A negative c is RM_UNDEF_CONFDEV: without a conference device there can be no partner.
    if (!conn || c < 0)
        return nullptr;
    for (RM_VoipTerm* v = conn->voips; v; v = v->next) {
        // A VoIP terminal counts only through its coder. One without a coder, or with its coder on
        // another device, is passed over even if it has a far-end PCM-RU on c.
        if (&v->t != term && v->cod && rm_onConfDev(v->cod->ru, c))
            return &v->cod->ru;
    }
    for (RM_LineTerm* l = conn->lines; l; l = l->next) {
        if (&l->t == term)
            continue;
        if (rm_onConfDev(l->alm.ru, c))
            return &l->alm.ru;
        // Example with c = 1: a line whose ALM-RU is on device 0 and whose far-end PCM-RU is on
        // device 1 fails the test above and is represented here by the PCM-RU.
        if (l->t.fePcm && rm_onConfDev(l->t.fePcm->ru, c))
            return &l->t.fePcm->ru;
    }
    return nullptr;
}

// The request carries one device index, taken from src, while dst adds only a channel and a type.
// Both units must therefore lie on the same device, which callers ensure by looking the partner up
// on the source's device.
int rm_map(bool add, const RM_SVIP_RU_t& src, const RM_SVIP_RU_t& dst, int srcLine)
{
    qv_vc_map r{};
    r.dev = src.nDev;
    r.ch = src.nCh;
    r.dstCh = dst.nCh;
    switch (dst.ruType) {
    case RM_SVIP_RU_COD: r.dstType = QV_VC_MAPDST_COD; break;
    case RM_SVIP_RU_PCM: r.dstType = QV_VC_MAPDST_PCM; break;
    case RM_SVIP_RU_ALM: r.dstType = QV_VC_MAPDST_ALM; break;
    // Leaves before any device call. An unknown source type further down also returns -2, so -2
    // means that no mapping was changed.
    default: return -2;
    }
    qv_vc_req req;
    switch (src.ruType) {
    case RM_SVIP_RU_ALM:
        req = add ? QV_VC_MAP_ALM_ADD : QV_VC_MAP_ALM_REMOVE;
        if (add)
            RM_TRACE("TAPI Call: IFX_TAPI_MAP_ADD(ALM-RU:%d,%d; %s:%d,%d)\n", src.nDev, src.nCh,
                     unitName(dst.ruType), dst.nDev, dst.nCh);
        break;
    case RM_SVIP_RU_COD:
        req = add ? QV_VC_MAP_COD_ADD : QV_VC_MAP_COD_REMOVE;
        if (add)
            RM_TRACE("TAPI Call: IFX_TAPI_MAP_ADD(COD-RU:%d,%d; %s:%d,%d)\n", src.nDev, src.nCh,
                     unitName(dst.ruType), dst.nDev, dst.nCh);
        break;
    case RM_SVIP_RU_PCM:
        req = add ? QV_VC_MAP_PCM_ADD : QV_VC_MAP_PCM_REMOVE;
        if (add)
            RM_TRACE("line %d TAPI Call: IFX_TAPI_MAP_ADD(PCM-RU:%d,%d; %s:%d,%d)\n", srcLine, src.nDev, src.nCh,
                     unitName(dst.ruType), dst.nDev, dst.nCh);
        break;
    default:
        return -2;
    }
    if (!add)
        RM_TRACE("line %d TAPI Call: IFX_TAPI_MAP_REMOVE(%s:%d,%d; %s:%d,%d)\n", srcLine, unitName(src.ruType),
                 src.nDev, src.nCh, unitName(dst.ruType), dst.nDev, dst.nCh);
    // The source's kind selects the device node, and any nonzero result of the control call
    // becomes -1.
    return RmOs_DeviceControl(rm_nodeOf(src.devType), req, &r) == 0 ? 0 : -1;
}

// ---- mapping on a conference device ------------------------------------------------

int LineID_DevMap(RM_LineTerm* line, int c)
{
    RM_TRACE("LineID_DevMap: Map LineID %d\n", line->t.id);
    // The line must arrive without a far-end unit, as a new link may be allocated below. A move of
    // the conference device therefore unmaps the whole connection before mapping it again.
    if (line->t.fePcm) {
        RM_ERROR("LineID has FE PCM allocated");
        return -1;
    }
    if (c == RM_UNDEF_CONFDEV)
        return 0;
    RM_SVIP_RU_t* partner = rm_partner(&line->t, c);
    tracePartner("LineID_DevMap", partner);
    if (rm_onConfDev(line->alm.ru, c)) {
        // The flag stops a pair from being mapped twice. When an earlier terminal of the same
        // ConnIdDevMap pass chose this ALM-RU as its partner, it set the flag on both units, and
        // nothing is left to do here.
        if (!partner || line->alm.mapped)
            return 0;
        if (rm_map(true, line->alm.ru, *partner, __LINE__) != 0) {
            RM_ERROR("Channel mapping failed");
            return -1;
        }
        RM_TRACE("LineID_DevMap: set map flag\n");
        line->alm.mapped = true;
        *rm_mappedFlag(partner) = true;
        return 0;
    }
    RM_TRACE("LineID_DevMap: RuPcmAlloc\n");
    // The ALM-RU lies on another device, so a PCM link is set up whose far end on c takes the
    // line's place in the mapping.
    if (RuPcmAlloc(&line->t, c) != 0) {
        RM_ERROR("RuPcmAlloc failed");
        return -1;
    }
    RM_TRACE("LineID_DevMap: PCM-RU allocated\n");
    // The link is kept although there is nothing to map to yet. With two lines that are both off
    // c, the first stops here and the second then finds the first one's far-end PCM-RU as its
    // partner.
    if (!partner)
        return 0;
    if (rm_map(true, line->t.fePcm->ru, *partner, __LINE__) != 0) {
        RM_ERROR("Remote PCM channel mapping failed");
        return -1;
    }
    line->t.fePcm->mapped = true;
    *rm_mappedFlag(partner) = true;
    return 0;
}

// Counterpart of LineID_DevMap with the COD-RU as own unit. The same rules hold: no PCM link on
// entry, the mapped flag guards against a second request, and a coder on another device is reached
// through a far-end PCM-RU.
int VoipIDDevMap(RM_VoipTerm* voip, int c)
{
    RM_TRACE("VoipIDDevMap: Enter\n");
    if (voip->t.nePcm || voip->t.fePcm) {
        RM_ERROR("VoipID has already PCM allocated");
        return -1;
    }
    // A VoIP channel may be in a connection before it has a coder. There is then no unit to map,
    // and the call succeeds without doing anything.
    if (c == RM_UNDEF_CONFDEV || !voip->cod) {
        RM_TRACE("VoipIDDevMap: Exit\n");
        return 0;
    }
    RM_SVIP_RU_t* partner = rm_partner(&voip->t, c);
    if (partner)
        RM_TRACE(partner->ruType == RM_SVIP_RU_COD ? "VoipIDDevMap: VoipTermId found\n"
                                                   : "VoipIDDevMap: LineTermId found\n");
    if (rm_onConfDev(voip->cod->ru, c)) {
        // Being alone on the device, or already mapped as the partner of an earlier terminal, both
        // end in success without a request.
        if (!partner || voip->cod->mapped)
            return 0;
        if (rm_map(true, voip->cod->ru, *partner, __LINE__) != 0) {
            RM_ERROR("Channel mapping failed");
            return -1;
        }
        RM_TRACE("VoipIDDevMap: set map flag\n");
        voip->cod->mapped = true;
        *rm_mappedFlag(partner) = true;
        return 0;
    }
    if (RuPcmAlloc(&voip->t, c) != 0) {
        RM_ERROR("RuPcmAlloc failed");
        return -1;
    }
    if (!partner)
        return 0;
    if (rm_map(true, voip->t.fePcm->ru, *partner, __LINE__) != 0) {
        RM_ERROR("Remote PCM channel mapping failed");
        return -1;
    }
    RM_TRACE("VoipIDDevMap: PCM-RU allocated\n");
    voip->t.fePcm->mapped = true;
    *rm_mappedFlag(partner) = true;
    return 0;
}

// Expects a connection without PCM links and unit flags that are clear. Example with coder V1 and
// lines L1 and L2 all on c: V1 is mapped to L1 and both are flagged, L1 is skipped, and L2 is
// mapped to V1, so two requests join three terminals.
int ConnIdDevMap(RM_Conn* conn, int c)
{
    for (RM_VoipTerm* v = conn->voips; v; v = v->next) {
        RM_TRACE("ConnIdDevMap: Map VoipID %d\n", v->t.id);
        if (VoipIDDevMap(v, c) != 0) {
            RM_ERROR("VoipIDDevMap failed");
            return -1;
        }
    }
    for (RM_LineTerm* l = conn->lines; l; l = l->next) {
        RM_TRACE("ConnIdDevMap: Map LineID %d\n", l->t.id);
        if (LineID_DevMap(l, c) != 0) {
            RM_ERROR("LineIDDevMap failed");
            return -1;
        }
    }
    // The flags have served their purpose once the pass is complete. A flag left set would make
    // the next pass skip that unit as already mapped.
    RM_TRACE("ConnIdResetFlagMapped: Enter\n");
    for (RM_VoipTerm* v = conn->voips; v; v = v->next) {
        if (v->cod)
            v->cod->mapped = false;
        if (v->t.fePcm)
            v->t.fePcm->mapped = false;
        if (v->t.nePcm)
            v->t.nePcm->mapped = false;
    }
    for (RM_LineTerm* l = conn->lines; l; l = l->next) {
        l->alm.mapped = false;
        if (l->t.fePcm)
            l->t.fePcm->mapped = false;
        if (l->t.nePcm)
            l->t.nePcm->mapped = false;
    }
    RM_TRACE("ConnIdResetFlagMapped: Exit\n");
    return 0;
}

// Takes the device from the connection instead of a parameter, so the connection's confDev must
// still name the device the mapping was made on.
int VoipID_DevUnMap(RM_VoipTerm* voip)
{
    // Unlike VoipIDDevMap, which accepts a channel without a coder, this treats one as an error,
    // and ConnID_DevUnmap stops at it.
    if (!voip->cod) {
        RM_ERROR("FATAL, VoipID_DevUnMap COD-RU not allocated");
        return -1;
    }
    int c = voip->t.conn ? voip->t.conn->confDev : RM_UNDEF_CONFDEV;
    RM_SVIP_RU_t* src = nullptr;
    if (rm_onConfDev(voip->cod->ru, c))
        src = &voip->cod->ru;
    else if (voip->t.fePcm && rm_onConfDev(voip->t.fePcm->ru, c))
        src = &voip->t.fePcm->ru;
    else
        return 0;
    if (RM_SVIP_RU_t* partner = rm_partner(&voip->t, c)) {
        if (rm_map(false, *src, *partner, __LINE__) != 0) {
            RM_ERROR(src->ruType == RM_SVIP_RU_COD ? "Data channel unmapping failed" : "PCM channel unmapping failed");
            return -1;
        }
        voip->cod->mapped = false;
    }
    // As with lines, the link is released only after the request that names its far end as source.
    if (voip->t.nePcm && voip->t.fePcm && RuPcmRelease(&voip->t) != 0) {
        RM_ERROR("RU_PCM_Release failed");
        return -1;
    }
    return 0;
}

// Undoes the mapping on the device in conn->confDev, so it has to run before that field is
// changed. It stops at the first failure, leaving later terminals as they were.
int ConnID_DevUnmap(RM_Conn* conn)
{
    int c = conn->confDev;
    RM_TRACE("ConnID_DevUnmap: Check that LineID has no LEC-RU, SIG-Det-RU, SIG-Gen-RUs\n");
    // The lines are checked in a loop of their own, ahead of any request, so a line still holding
    // such a unit refuses the call while the mappings are intact.
    for (RM_LineTerm* l = conn->lines; l; l = l->next) {
        if (l->t.sigDet || l->t.sigGen || l->lec)
            return -1;
    }
    RM_TRACE("VoipIdDevUnMap: Unmap all VoipIds\n");
    for (RM_VoipTerm* v = conn->voips; v; v = v->next) {
        if (VoipID_DevUnMap(v) != 0) {
            RM_ERROR("VoipIdDevUnMap failed");
            return -1;
        }
    }
    RM_TRACE("LineIdDevUnMap: Unmap all LineIds\n");
    for (RM_LineTerm* l = conn->lines; l; l = l->next) {
        if (LineID_DevUnMap(l, c) != 0) {
            RM_ERROR("LineIdDevUnMap failed");
            return -1;
        }
    }
    return 0;
}

// ---- assignment ---------------------------------------------------------------------

namespace {

// Steps shared by both assignments once the terminal has joined a
// connection of at least two terminals: keep or move the conference device
// and map the new terminal. `mapOne` maps the new terminal on an unchanged
// conference device. Returns 0 or 36; the caller undoes the joining on 36.
template <class MapOne>
int32_t placeInConnection(RM_Conn* conn, const char* fn, const char* unmapTrace, MapOne mapOne,
                          const char* mapOneFailed)
{
    // The device is chosen with the new terminal already in the list, so its unit can take part in
    // the choice.
    int newDev;
    if (ConfDevFind(conn, &newDev) != 0) {
        RM_ERROR("ConfDevFind failed");
        return SVIP_RM_ConfDevFailed;
    }
    RM_TRACE("%s: NewConfDev = %d\n", fn, newDev);
    // The conference device stays, so existing mappings are left alone and just the newcomer is
    // attached.
    if (newDev == conn->confDev) {
        if (mapOne(newDev) != 0) {
            RM_ERROR(mapOneFailed);
            return SVIP_RM_ConfDevFailed;
        }
        return SVIP_RM_Success;
    }
    RM_TRACE("%s", unmapTrace);
    // A mapping holds on one device only, so a move takes down the whole connection, PCM links
    // included, before building it again on the new device.
    if (ConnID_DevUnmap(conn) != 0) {
        RM_ERROR("ConnIdDevUnmap failed");
        return SVIP_RM_ConfDevFailed;
    }
    RM_TRACE("%s: ConnIdDevMap NewConfDev %d\n", fn, newDev);
    if (ConnIdDevMap(conn, newDev) != 0) {
        RM_ERROR("ConnIdDevMap failed");
        if (ConnID_DevUnmap(conn) != 0)
            RM_ERROR("ConnIdDevUnmap failed");
        return SVIP_RM_ConfDevFailed;
    }
    // Set last, because the unmapping above reads the old value and because a failed move must not
    // record the new device.
    conn->confDev = newDev;
    return SVIP_RM_Success;
}

} // namespace

// The line is put into the connection first and mapped second, since counting, device choice and
// partner search all work on the connection's lists. A failed placement takes it out again.
int32_t SVIP_RM_LineIdAssign(int32_t connId, int32_t lineId)
{
    RM_TRACE("SVIP_RM_LineIdAssign Enter\n");
    if (lineId < 0 || lineId >= g_rm.nLine) {
        RM_ERROR("LineID out of range");
        return SVIP_RM_LineIDOutOfRange;
    }
    if (connId < 0 || connId >= g_rm.nConn) {
        RM_ERROR("ConnID out of range");
        return SVIP_RM_ConnIDOutOfRange;
    }
    RM_Conn* conn = &g_rm.conns[connId];
    if (!conn->allocated) {
        RM_ERROR("ConnID not allocated");
        return SVIP_RM_ConnIDNotAllocated;
    }
    RM_LineTerm* line = &g_rm.lines[lineId];
    // Refuses a line that is in any connection, including the one named by connId, so a repeated
    // assignment gives SVIP_RM_LineIDAssigned rather than a second list entry.
    if (line->t.conn) {
        RM_ERROR("ConnID already assigned to LineID");
        return SVIP_RM_LineIDAssigned;
    }
    line->t.conn = conn;
    line->next = conn->lines;
    conn->lines = line;
    RM_TRACE("SVIP_RM_LineIdAssign: ConfDev = %d\n", conn->confDev);
    // Below two there is no one to connect to: no unit is mapped, and the device is chosen when a
    // later assignment reaches placeInConnection.
    if (ConnIdCountVoipIds(conn) < 2) {
        conn->confDev = RM_UNDEF_CONFDEV;
        RM_TRACE("SVIP_RM_LineIdAssign: ConfDev = UNDEF_CONFDEV\n");
        return SVIP_RM_Success;
    }
    int32_t ret = placeInConnection(
        conn, "SVIP_RM_LineIdAssign", "SVIP_RM_LineIdAssign: ConnIdDevUnmap\n",
        [line](int dev) {
            RM_TRACE("SVIP_RM_LineIdAssign: LineID_DevMap ConfDev= %d\n", dev);
            return LineID_DevMap(line, dev);
        },
        "LineIDDevMap failed");
    // The status is passed on as it came, and the line is free to be assigned again as far as its
    // connection field goes.
    if (ret != SVIP_RM_Success) {
        unlinkTerm(conn->lines, line);
        return ret;
    }
    RM_TRACE("SVIP_RM_LineIdAssign Exit\n");
    return SVIP_RM_Success;
}

// Follows the same join, place and undo scheme as SVIP_RM_LineIdAssign, but a channel without a
// coder joins in name only, and a lone channel with one already fixes the conference device.
int32_t SVIP_RM_VoipIdAssign(int32_t connId, int32_t voipId)
{
    RM_TRACE("SVIP_RM_VoipIdAssign Enter\n");
    if (voipId < 0 || voipId >= g_rm.nVoip) {
        RM_ERROR("VoipID out of range");
        return SVIP_RM_VoipIDOutOfRange;
    }
    if (connId < 0 || connId >= g_rm.nConn) {
        RM_ERROR("ConnID out of range");
        return SVIP_RM_ConnIDOutOfRange;
    }
    RM_VoipTerm* voip = &g_rm.voips[voipId];
    if (voip->t.conn) {
        RM_ERROR("VoipID already assigned");
        return SVIP_RM_VoipIDAssigned;
    }
    RM_Conn* conn = &g_rm.conns[connId];
    if (!conn->allocated) {
        RM_ERROR("ConnID not allocated");
        return SVIP_RM_ConnIDNotAllocated;
    }
    if (!voip->allocated) {
        RM_ERROR("VoipID not allocated");
        return SVIP_RM_VoipIDNotAllocated;
    }
    RM_TRACE("SVIP_RM_VoipIdAssign: Assign our VoipID to ConnID\n");
    voip->t.conn = conn;
    voip->next = conn->voips;
    conn->voips = voip;
    // Without a COD-RU there is nothing to map, so the channel is only listed. A conference device
    // already in use by other terminals is left as it is.
    if (!voip->cod) {
        if (ConnIdCountVoipIds(conn) < 2) {
            conn->confDev = RM_UNDEF_CONFDEV;
            RM_TRACE("SVIP_RM_VoipIdAssign: ConfDev = UNDEF_CONFDEV\n");
        }
        return SVIP_RM_Success;
    }
    RM_TRACE("SVIP_RM_VoipIdAssign: ConfDev = %d\n", conn->confDev);
    if (ConnIdCountVoipIds(conn) < 2) {
        // A first terminal with a coder on device 2 sets confDev to 2. If ConfDevFind then keeps
        // device 2 for a line whose ALM-RU is also there, the two are mapped directly and no PCM
        // link is needed.
        conn->confDev = voip->cod->ru.nDev;
        RM_TRACE("SVIP_RM_VoipIdAssign: ConfDev = COD-RU %d\n", conn->confDev);
        return SVIP_RM_Success;
    }
    int32_t ret = placeInConnection(
        conn, "SVIP_RM_VoipIdAssign", "SVIP_RM_VoipIdAssign: ConnIDDevUnmap\n",
        [voip](int dev) {
            RM_TRACE("SVIP_RM_VoipIdAssign: VoipIDDevMap ConfDev= %d\n", dev);
            return VoipIDDevMap(voip, dev);
        },
        "VoipIdDevMap failed");
    if (ret != SVIP_RM_Success) {
        unlinkTerm(conn->voips, voip);
        return ret;
    }
    RM_TRACE("SVIP_RM_VoipIdAssign: ConfDev = %d\n", conn->confDev);
    return SVIP_RM_Success;
}

// The order is unmap, release the PCM link, unlink. The partner search needs the line still in its
// connection, and on an error return the line remains a member.
int32_t SVIP_RM_LineIdDeassign(int32_t connId, int32_t lineId)
{
    RM_TRACE("SVIP_RM_LineIdDeassign Enter\n");
    if (lineId < 0 || lineId >= g_rm.nLine) {
        RM_ERROR("LineID out of range");
        return SVIP_RM_LineIDOutOfRange;
    }
    if (connId < 0 || connId >= g_rm.nConn) {
        RM_ERROR("ConnID out of range");
        return SVIP_RM_ConnIDOutOfRange;
    }
    RM_Conn* conn = &g_rm.conns[connId];
    RM_LineTerm* line = &g_rm.lines[lineId];
    // Also covers a line that is in no connection, as its null field never equals the address of a
    // table entry.
    if (line->t.conn != conn) {
        RM_ERROR("LineID not assigned to ConnID");
        return SVIP_RM_LineIDNotAssigned;
    }
    int32_t ret = unmapLeaving(&line->t, &line->alm.ru, "SVIP_RM_LineIdDeassign", "LineID",
                               "ALM channel demapping failed");
    if (ret != SVIP_RM_Success)
        return ret;
    line->alm.mapped = false;
    if (RM_PcmRu* fe = line->t.fePcm) {
        // Compares device kind and index but not the channel. With the far end on SVIP device 1,
        // an echo canceller on any channel of device 1 counts as being there, one on device 0 does
        // not.
        auto onFe = [fe](const RM_SVIP_RU_t* u) {
            return u && u->devType == fe->ru.devType && u->nDev == fe->ru.nDev;
        };
        // While one of these units is in use on the far-end device, the line keeps its PCM link
        // even though it leaves the connection; otherwise the link is released.
        if (onFe(line->lec)) {
            RM_TRACE("SVIP_RM_LineIdDeassign: LEC allocated on FE PCM-RU\n");
        } else if (onFe(line->t.sigDet)) {
            RM_TRACE("SVIP_RM_LineIdDeassign: SIG-Det allocated on FE PCM-RU\n");
        } else if (onFe(line->t.sigGen)) {
            RM_TRACE("SVIP_RM_LineIdDeassign: SIG-Gen allocated on FE PCM-RU\n");
        } else {
            RM_TRACE("SVIP_RM_LineIdDeassign: Free PCM-RUs\n");
            if (RuPcmRelease(&line->t) != 0) {
                RM_ERROR("RuPcmRelease failed");
                // By now the line is unmapped but still listed in the connection, because
                // unlinking comes last.
                return SVIP_RM_PcmReleaseFailed;
            }
        }
    }
    unlinkTerm(conn->lines, line);
    RM_TRACE("SVIP_RM_LineIdDeassign Exit\n");
    return SVIP_RM_Success;
}

// Mirrors SVIP_RM_LineIdDeassign, except that the PCM link is released whenever there is one, with
// no check for signal units on the far-end device.
int32_t SVIP_RM_VoipIdDeassign(int32_t connId, int32_t voipId)
{
    RM_TRACE("SVIP_RM_VoipIdDeassign Enter\n");
    if (voipId < 0 || voipId >= g_rm.nVoip) {
        RM_ERROR("VoipID out of range");
        return SVIP_RM_VoipIDOutOfRange;
    }
    if (connId < 0 || connId >= g_rm.nConn) {
        RM_ERROR("ConnID out of range");
        return SVIP_RM_ConnIDOutOfRange;
    }
    RM_Conn* conn = &g_rm.conns[connId];
    RM_VoipTerm* voip = &g_rm.voips[voipId];
    if (voip->t.conn != conn) {
        RM_ERROR("VoipID not assigned to ConnID");
        return SVIP_RM_VoipIDNotAssigned;
    }
    // A channel without a coder was only listed by the assignment, so leaving the list is all that
    // remains to be done.
    if (voip->cod) {
        int32_t ret = unmapLeaving(&voip->t, &voip->cod->ru, "SVIP_RM_VoipIdDeassign", "VoipID",
                                   "COD channel demapping failed");
        if (ret != SVIP_RM_Success)
            return ret;
        voip->cod->mapped = false;
        if (voip->t.fePcm) {
            RM_TRACE("SVIP_RM_VoipIdDeassign: Free PCM-RUs\n");
            if (RuPcmRelease(&voip->t) != 0) {
                RM_ERROR("RuPcmRelease failed");
                return SVIP_RM_PcmReleaseFailed;
            }
        }
    }
    unlinkTerm(conn->voips, voip);
    RM_TRACE("SVIP_RM_VoipIdDeassign Exit\n");
    return SVIP_RM_Success;
}
