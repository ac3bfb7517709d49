// Chip resource manager: tables, start-up with the capability enumeration,
// the pools of ConnIDs and VoipIDs, unit lookups and the choice of a
// conference device.
#include "svip_rm_internal.h"

// Keeps one process-wide record, g_rm, of the chips' devices, units, terminals and connections,
// which the functions here read or change without taking a lock. SVIP_RM_Init fills it in a fixed
// order: device records, kind check, capability counts, tables sized by those counts, then the IDs
// and pools chained through the tables. A failure on the way frees what was built and returns a
// status code. After that, the alloc and release calls move entries out of and back into the
// pools, the lookups translate between units and terminals, and ConfDevFind picks an SVIP device
// with enough free units for a conference.
RM_State g_rm;

namespace {

// Indexed directly by the kind number in rm_kindName, so the order must follow the values of the
// kind constants. The length 12 is repeated in the range check there.
const char* const kKindNames[12] = {"",          "DUSLIC_S",    "DUSLIC_XT",    "VINETIC",
                                    "INCA_IPP",  "VINETIC_CPE", "VOICE_MACRO",  "VINETIC_S",
                                    "VOICESUB_GW", "VIN_SUPERVIP", "VIN_XT16",  "DUSLIC"};

// No constructor runs and the block is not cleared here. The set-up code writes only some fields
// of each record, so the others keep what RmOs_MemAlloc delivered.
template <class T>
T* allocTable(size_t count)
{
    size_t bytes = sizeof(T) * count;
    T* p = static_cast<T*>(RmOs_MemAlloc(bytes));
    // Only memory really obtained is counted; SVIP_RM_Init prints the sum at its end.
    if (p)
        g_rm.bytes += bytes;
    return p;
}

// Also runs on a manager that is empty or half built, so any of these pointers may be null. The
// pools and each device's pcmRus and codRus point into these tables and must not be freed on their
// own.
void releaseAll()
{
    RmOs_MemFree(g_rm.svipDevs);
    RmOs_MemFree(g_rm.xt16Devs);
    RmOs_MemFree(g_rm.conns);
    RmOs_MemFree(g_rm.lines);
    RmOs_MemFree(g_rm.voips);
    RmOs_MemFree(g_rm.pcmBlock);
    RmOs_MemFree(g_rm.codBlock);
    RmOs_MemFree(g_rm.svipHw);
    RmOs_MemFree(g_rm.xt16Hw);
    for (auto& t : g_rm.tsTable)
        RmOs_MemFree(t);
    int svipFd = g_rm.svipFd, xt16Fd = g_rm.xt16Fd, nSvip = g_rm.nSvip, nXt16 = g_rm.nXt16;
    // Clears the pool heads and the totals too. SVIP_XT16_Init adds to nLine, nConn, nVoip and
    // nPcm, so without this a second start-up would count on top of the first.
    memset(&g_rm, 0, sizeof g_rm);
    // The nodes and counts given by the caller stay known.
    g_rm.svipFd = svipFd;
    g_rm.xt16Fd = xt16Fd;
    g_rm.nSvip = nSvip;
    g_rm.nXt16 = nXt16;
}

// The two texts take different arguments: found gets the count, the kind name and the device
// index, none gets only the last two. SVIP_XT16_Init passes them in that order.
struct CapName {
    int type;
    const char* found;
    const char* none;
};
// Queried in this order for each device. A new entry also needs a case in the switch of
// SVIP_XT16_Init, or its count is logged and then dropped.
const CapName kCaps[] = {
    {QV_VC_CAP_DATA, "%d data channels available on %s device %d\n", "No data channels available on %s device %d\n"},
    {QV_VC_CAP_PHONE, "%d phone channels available on %s device %d\n", "No phone channels available on %s device %d\n"},
    {QV_VC_CAP_PCM, "%d PCM channels available on %s device %d\n", "No PCM channels available on %s device %d\n"},
    {QV_VC_CAP_SIGDET, "%d signalling detectors available on %s device %d\n",
     "No signalling detectors available on %s device %d\n"},
    {QV_VC_CAP_SIGGEN, "%d signalling generators available on %s device %d\n",
     "No signalling generators available on %s device %d\n"},
    {QV_VC_CAP_LEC, "%d LECs available on %s device %d\n", "No LECs available on %s device %d\n"},
};

// Runs fn(dev, index, kind, node) for every device: the SVIP devices first,
// then the XT16 devices.
template <class Fn>
void forEachDevice(Fn fn)
{
    // Built anew on each call, so it sees the current tables and counts. Line IDs and PCM-RU
    // positions depend on this order of the kinds.
    const struct {
        RM_DevRec* devs;
        int count;
        int kind;
        int fd;
    } kinds[] = {{g_rm.svipDevs, g_rm.nSvip, VIN_SUPERVIP, g_rm.svipFd},
                 {g_rm.xt16Devs, g_rm.nXt16, VIN_XT16, g_rm.xt16Fd}};
    for (const auto& k : kinds) {
        // A return inside fn ends only that device's turn, not the walk. Callbacks that can fail
        // therefore record it in a flag of their caller.
        for (int d = 0; d < k.count; ++d)
            fn(k.devs[d], d, k.kind, k.fd);
    }
}

// Each device answers to its kind. All are asked before the answer.
bool DevKindCheck()
{
    bool ok = true;
    forEachDevice([&ok](RM_DevRec&, int d, int kind, int fd) {
        qv_vc_cap cap{};
        cap.dev = static_cast<uint16_t>(d);
        cap.type = QV_VC_CAP_DEVTYPE;
        cap.value = static_cast<uint32_t>(kind);
        // Only an answer of exactly 1 confirms the kind; 0 and negative results both fail the
        // check.
        if (RmOs_DeviceControl(fd, QV_VC_CAP_QUERY, &cap) != 1) {
            RM_ERROR("Capability enumeration failed");
            ok = false;
        }
    });
    if (!ok)
        return false;
    // The records are written only once every device has confirmed. Later steps read dev.kind for
    // log texts and copy it into the unit descriptors, so this must come before them.
    forEachDevice([](RM_DevRec& dev, int d, int kind, int) {
        dev.kind = kind;
        dev.index = d;
    });
    return true;
}

// Capability enumeration of every device (SVIP first, then XT16).
bool SVIP_XT16_Init()
{
    RM_TRACE("SVIP_XT16_Init Enter\n");
    bool ok = true;
    forEachDevice([&ok](RM_DevRec& dev, int d, int, int fd) {
        // One request record serves all queries of a device, so value may still hold an earlier
        // answer. It is read only when the call returns 1.
        qv_vc_cap cap{};
        for (const CapName& c : kCaps) {
            // Once a query has failed, the remaining devices pass through here without being
            // asked.
            if (!ok)
                return;
            cap.dev = static_cast<uint16_t>(d);
            cap.type = static_cast<uint32_t>(c.type);
            int ret = RmOs_DeviceControl(fd, QV_VC_CAP_QUERY, &cap);
            uint32_t n;
            if (ret == 1) {
                // Only the low 8 bits count, so a value of 0x110 is taken as 16 and no device
                // reports more than 255.
                n = cap.value & 0xff;
                RM_INFO(c.found, static_cast<int>(n), rm_kindName(dev.kind), d);
            } else if (ret == 0) {
                // A return of 0 means the device lacks this capability. That is stored as a count
                // of 0 and is not an error.
                n = 0;
                RM_INFO(c.none, rm_kindName(dev.kind), d);
            } else {
                RM_ERROR("Capability enumeration failed");
                RM_ERROR("SVIP_XT16_Init failed");
                ok = false;
                return;
            }
            switch (c.type) {
            case QV_VC_CAP_DATA:
                dev.nData = n;
                // Each data channel adds one VoipID, whichever device it is on; nVoip also sizes
                // the block of COD-RUs.
                g_rm.nVoip += static_cast<int>(n);
                break;
            case QV_VC_CAP_PHONE:
                dev.nPhone = n;
                g_rm.nLine += static_cast<int>(n);
                // There are as many ConnIDs as phone channels: two devices with 16 each give 32
                // lines and 32 connections.
                g_rm.nConn += static_cast<int>(n);
                break;
            case QV_VC_CAP_PCM:
                dev.nPcm = n;
                g_rm.nPcm += static_cast<int>(n);
                break;
            // These three counts stay per device as budgets of free units, and DevFreeRebGet later
            // takes the smallest of them.
            case QV_VC_CAP_SIGDET: dev.sigDetFree = n; break;
            case QV_VC_CAP_SIGGEN: dev.sigGenFree = n; break;
            case QV_VC_CAP_LEC: dev.lecFree = n; break;
            }
        }
    });
    if (ok)
        RM_TRACE("SVIP_XT16_Init Exit\n");
    return ok;
}

// The tables sized by the capabilities: connections, line and VoIP
// terminals, PCM-RUs and COD-RUs.
bool TablesAlloc()
{
    g_rm.conns = allocTable<RM_Conn>(static_cast<size_t>(g_rm.nConn));
    g_rm.lines = allocTable<RM_LineTerm>(static_cast<size_t>(g_rm.nLine));
    g_rm.voips = allocTable<RM_VoipTerm>(static_cast<size_t>(g_rm.nVoip));
    g_rm.pcmBlock = allocTable<RM_PcmRu>(static_cast<size_t>(g_rm.nPcm));
    g_rm.codBlock = allocTable<RM_CodRu>(static_cast<size_t>(g_rm.nVoip));
    // All five requests are made before any is checked. If one failed, SVIP_RM_Init frees the
    // others through releaseAll.
    return g_rm.conns && g_rm.lines && g_rm.voips && g_rm.pcmBlock && g_rm.codBlock;
}

// Own copy of the highway configuration, and the timeslot tables (all free).
bool HighwaysCopy(const RM_SVIP_PCM_CFG_t* cfg)
{
    for (int h = 0; h < 4; ++h) {
        g_rm.highway[h].first = cfg->highway[h].first;
        g_rm.highway[h].last = cfg->highway[h].last;
    }
    // One row of four highway numbers per device, indexed by the device's position within its
    // kind.
    g_rm.svipHw = allocTable<int[4]>(static_cast<size_t>(g_rm.nSvip));
    g_rm.xt16Hw = allocTable<int[4]>(static_cast<size_t>(g_rm.nXt16));
    if (!g_rm.svipHw || !g_rm.xt16Hw)
        return false;
    forEachDevice([cfg](RM_DevRec&, int d, int kind, int) {
        const int(*src)[4] = kind == VIN_SUPERVIP ? cfg->svipHighways : cfg->xt16Highways;
        int(*dst)[4] = kind == VIN_SUPERVIP ? g_rm.svipHw : g_rm.xt16Hw;
        for (int k = 0; k < 4; ++k)
            dst[d][k] = src ? src[d][k] : -1; // no list: attached to no highway
    });
    // Both ends of the range belong to it: first 0 and last 31 give 32 entries.
    for (int h = 0; h < 4; ++h) {
        // An 8-bit count: a range of 256 timeslots gives an empty table.
        g_rm.tsCount[h] = static_cast<uint8_t>(g_rm.highway[h].last - g_rm.highway[h].first + 1);
        g_rm.tsTable[h] = allocTable<uint32_t>(static_cast<size_t>(g_rm.tsCount[h]));
        if (!g_rm.tsTable[h])
            return false;
    }
    for (int h = 0; h < 4; ++h) {
        // A table entry of 1 marks the timeslot as free.
        for (int i = 0; i < g_rm.tsCount[h]; ++i)
            g_rm.tsTable[h][i] = 1;
    }
    return true;
}

// The ConnID and VoipID pools, ascending, and the line terminals with their
// ALM-RUs, SVIP devices first.
void TerminalsInit()
{
    for (int i = 0; i < g_rm.nConn; ++i) {
        RM_Conn& c = g_rm.conns[i];
        // The ID equals the table index, which lets SVIP_RM_ConnIdRelease index the table
        // directly.
        c.id = i;
        c.allocated = false;
        // Must be set explicitly, because 0 is the index of a real device.
        c.confDev = RM_UNDEF_CONFDEV;
    }
    g_rm.connPool = rm_poolChain(g_rm.conns, static_cast<size_t>(g_rm.nConn));

    int lineId = 0;
    forEachDevice([&lineId](RM_DevRec& dev, int d, int, int) {
        for (uint32_t ch = 0; ch < dev.nPhone; ++ch) {
            RM_LineTerm& l = g_rm.lines[lineId];
            l.t.kind = RM_TERM_LINE;
            l.t.id = lineId;
            l.dev = &dev;
            l.alm.ru.nDev = static_cast<uint16_t>(d);
            l.alm.ru.nCh = static_cast<uint16_t>(ch);
            l.alm.ru.devType = dev.kind;
            l.alm.ru.ruType = RM_SVIP_RU_ALM;
            // An ALM-RU belongs to its line from start-up, while PCM-RUs and COD-RUs start out in
            // pools.
            l.alm.owner = &l.t;
            l.alm.dev = &dev;
            l.alm.highway = -1;
            // On an XT16 device the ALM-RU itself serves as the line's nePcm from the start. SVIP
            // lines get none here.
            if (dev.kind == VIN_XT16)
                l.t.nePcm = &l.alm;
            ++lineId;
        }
    });

    for (int i = 0; i < g_rm.nVoip; ++i) {
        RM_VoipTerm& v = g_rm.voips[i];
        v.t.kind = RM_TERM_VOIP;
        v.t.id = i;
    }
    g_rm.voipPool = rm_poolChain(g_rm.voips, static_cast<size_t>(g_rm.nVoip));
}

// The units of the devices and their pools: PCM-RUs in one block, SVIP
// devices first, consecutive per device; COD-RUs for the SVIP devices only.
void UnitsInit()
{
    int pcmIndex = 0;
    forEachDevice([&pcmIndex](RM_DevRec& dev, int d, int, int) {
        // pcmRus then stays unset. SVIP_RM_RULineIdGet does not reach it, since every channel
        // index fails the check against an nPcm of 0.
        if (dev.nPcm == 0)
            return;
        // Each device gets a slice of the shared block: after two devices with 4 PCM channels
        // each, the third starts at entry 8.
        dev.pcmRus = &g_rm.pcmBlock[pcmIndex];
        for (uint32_t ch = 0; ch < dev.nPcm; ++ch) {
            RM_PcmRu& p = dev.pcmRus[ch];
            p.ru.nDev = static_cast<uint16_t>(d);
            p.ru.nCh = static_cast<uint16_t>(ch);
            p.ru.devType = dev.kind;
            p.ru.ruType = RM_SVIP_RU_PCM;
            p.dev = &dev;
            p.highway = -1;
        }
        dev.pcmPool = rm_poolChain(dev.pcmRus, dev.nPcm);
        // The free count starts equal to the length of the pool chained above; the two describe
        // the same units.
        dev.nPcmFree = dev.nPcm;
        pcmIndex += static_cast<int>(dev.nPcm);
    });

    int codIndex = 0;
    for (int d = 0; d < g_rm.nSvip; ++d) {
        RM_DevRec& dev = g_rm.svipDevs[d];
        // Set before the test for no data channels, so that such a device gets a budget of 0.
        dev.codBudget = dev.nData;
        if (dev.nData == 0)
            continue;
        dev.codRus = &g_rm.codBlock[codIndex];
        for (uint32_t ch = 0; ch < dev.nData; ++ch) {
            RM_CodRu& c = dev.codRus[ch];
            c.ru.nDev = static_cast<uint16_t>(d);
            c.ru.nCh = static_cast<uint16_t>(ch);
            c.ru.devType = VIN_SUPERVIP;
            c.ru.ruType = RM_SVIP_RU_COD;
        }
        dev.codPool = rm_poolChain(dev.codRus, dev.nData);
        codIndex += static_cast<int>(dev.nData);
    }
}
} // namespace

// ---- shared helpers ---------------------------------------------------------------

const char* rm_file(const char* path)
{
    // Returns a pointer into path itself, so the result lives only as long as path. A path without
    // a slash comes back unchanged.
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// An unknown kind gives an empty text rather than null, so the result can go straight to a %s.
const char* rm_kindName(int kind)
{
    return kind >= 0 && kind < 12 ? kKindNames[kind] : "";
}

// Gives null for an unknown kind, a bad index or a missing table. The table test matters because
// releaseAll keeps the device counts after a failed start-up, when the tables are already gone.
RM_DevRec* rm_dev(int kind, int index)
{
    if (kind == VIN_SUPERVIP && index >= 0 && index < g_rm.nSvip && g_rm.svipDevs)
        return &g_rm.svipDevs[index];
    if (kind == VIN_XT16 && index >= 0 && index < g_rm.nXt16 && g_rm.xt16Devs)
        return &g_rm.xt16Devs[index];
    return nullptr;
}

// Any kind other than VIN_XT16 gets the SVIP node.
int rm_nodeOf(int kind)
{
    return kind == VIN_XT16 ? g_rm.xt16Fd : g_rm.svipFd;
}

// Only SVIP devices can match: a unit on XT16 device 2 is not on conference device 2. A negative c
// matches nothing.
bool rm_onConfDev(const RM_SVIP_RU_t& ru, int c)
{
    return c >= 0 && ru.devType == VIN_SUPERVIP && ru.nDev == c;
}

// ru must be the descriptor inside a unit record, not a copy such as the lookups hand out, since
// the cast reaches past the descriptor. Every type except COD is treated as an RM_PcmRu.
bool* rm_mappedFlag(RM_SVIP_RU_t* ru)
{
    // The descriptor is the first member of its unit record.
    if (ru->ruType == RM_SVIP_RU_COD)
        return &reinterpret_cast<RM_CodRu*>(ru)->mapped;
    return &reinterpret_cast<RM_PcmRu*>(ru)->mapped;
}

// ---- start-up and shut-down ------------------------------------------------------

int32_t SVIP_RM_Init(int svipFd, int svipCount, int xt16Fd, int xt16Count, const RM_SVIP_PCM_CFG_t* cfg)
{
    RM_TRACE("SVIP_RM_Init Enter\n");
    // Start-up always begins from an uninitialised manager, also when an
    // earlier start-up was never followed by SVIP_RM_DeInit.
    releaseAll();
    g_rm.svipFd = svipFd;
    g_rm.xt16Fd = xt16Fd;
    g_rm.nSvip = svipCount < 0 ? 0 : svipCount;
    g_rm.nXt16 = xt16Count < 0 ? 0 : xt16Count;
    // Nothing has been allocated yet, so there is nothing to free.
    if (!cfg) {
        RM_ERROR("No PCM highway configuration specified");
        return SVIP_RM_NoPcmCfg;
    }
    // A kind with no devices skips the allocation, so its null table is not taken for lack of
    // memory.
    if ((g_rm.nSvip > 0 && !(g_rm.svipDevs = allocTable<RM_DevRec>(static_cast<size_t>(g_rm.nSvip)))) ||
        (g_rm.nXt16 > 0 && !(g_rm.xt16Devs = allocTable<RM_DevRec>(static_cast<size_t>(g_rm.nXt16))))) {
        releaseAll();
        return SVIP_RM_NoMemory;
    }
    // The kind check must come first because the enumeration logs dev.kind. Both must precede
    // TablesAlloc, which needs the totals they lead to.
    if (!DevKindCheck() || !SVIP_XT16_Init()) {
        releaseAll();
        return SVIP_RM_CapEnumFailed;
    }
    if (!TablesAlloc() || !HighwaysCopy(cfg)) {
        releaseAll();
        return SVIP_RM_NoMemory;
    }
    TerminalsInit();
    UnitsInit();
    RM_TRACE("%d B used\n", static_cast<int>(g_rm.bytes));
    RM_TRACE("SVIP_RM_Init Exit\n");
    return SVIP_RM_Success;
}

// The argument is not read, since start-up made its own copy of the configuration.
int32_t SVIP_RM_DeInit(const RM_SVIP_PCM_CFG_t*)
{
    RM_TRACE("SVIP_RM_DeInit Enter\n");
    releaseAll();
    // The nodes belong to the caller; they are forgotten, not closed.
    g_rm.svipFd = 0;
    g_rm.xt16Fd = 0;
    g_rm.nSvip = 0;
    g_rm.nXt16 = 0;
    RM_TRACE("SVIP_RM_DeInit Exit\n");
    return SVIP_RM_Success;
}

// ---- ConnIDs and VoipIDs ------------------------------------------------------

int32_t SVIP_RM_ConnIdAlloc(int32_t* connId)
{
    RM_TRACE("SVIP_RM_ConnIdAlloc Enter\n");
    // A null connId gets the same status as an empty pool. It is tested before an entry is taken,
    // so no ID is lost.
    if (!g_rm.connPool || !connId)
        return SVIP_RM_NoFreeConnID;
    RM_Conn* c = rm_poolTake(g_rm.connPool);
    c->allocated = true;
    *connId = c->id;
    RM_TRACE("SVIP_RM_ConnIdAlloc Exit\n");
    return SVIP_RM_Success;
}

int32_t SVIP_RM_ConnIdRelease(int32_t connId)
{
    RM_TRACE("SVIP_RM_ConnIdRelease Enter\n");
    if (connId < 0 || connId >= g_rm.nConn) {
        RM_ERROR("ConnID out of range");
        return SVIP_RM_ConnIDOutOfRange;
    }
    RM_Conn& c = g_rm.conns[connId];
    if (!c.allocated) {
        RM_ERROR("Trying to release a ConnID which was not allocated");
        return SVIP_RM_ConnIDNotAllocated;
    }
    // Both lists must be empty, or terminals would still hang on a connection that the pool could
    // hand out again.
    if (c.lines) {
        RM_ERROR("LineID still assigned to ConnID");
        return SVIP_RM_LineIDAssigned;
    }
    if (c.voips) {
        RM_ERROR("VoipID still allocated for ConnID");
        return SVIP_RM_VoipIDAssigned;
    }
    // Clearing the flag makes a second release fail above, which keeps the same entry from
    // entering the pool twice.
    c.allocated = false;
    rm_poolGive(g_rm.connPool, &c);
    RM_TRACE("SVIP_RM_ConnIdRelease Exit\n");
    return SVIP_RM_Success;
}

int32_t SVIP_RM_VoipIdAlloc(int32_t* voipId)
{
    RM_TRACE("SVIP_RM_VoipIdAlloc Enter\n");
    if (!g_rm.voipPool || !voipId)
        return SVIP_RM_NoFreeVoipID;
    RM_VoipTerm* v = rm_poolTake(g_rm.voipPool);
    v->allocated = true;
    *voipId = v->t.id;
    RM_TRACE("SVIP_RM_VoipIdAlloc Exit\n");
    return SVIP_RM_Success;
}

int32_t SVIP_RM_VoipIdRelease(int32_t voipId)
{
    RM_TRACE("SVIP_RM_VoipIdRelease Enter\n");
    if (voipId < 0 || voipId >= g_rm.nVoip) {
        RM_ERROR("VoipID out of range");
        return SVIP_RM_VoipIDOutOfRange;
    }
    RM_VoipTerm& v = g_rm.voips[voipId];
    if (!v.allocated) {
        RM_ERROR("Trying to release a VoipID which was not allocated");
        return SVIP_RM_VoipIDNotAllocated;
    }
    if (v.t.conn) {
        RM_ERROR("VoipID still assigned to ConnID");
        return SVIP_RM_VoipIDAssigned;
    }
    // The ID is refused while its terminal still holds any unit, because a reused terminal would
    // carry over units of the earlier call. Unlike the checks above, this one prints nothing.
    if (v.cod || v.t.sigDet || v.t.sigGen || v.t.fePcm || v.t.nePcm)
        return SVIP_RM_VoipIDHoldsUnit;
    v.allocated = false;
    rm_poolGive(g_rm.voipPool, &v);
    RM_TRACE("SVIP_RM_VoipIdRelease Exit\n");
    return SVIP_RM_Success;
}

// ---- lookups --------------------------------------------------------------------

int32_t SVIP_RM_RULineIdGet(const RM_SVIP_RU_t* ru, int32_t* lineId)
{
    RM_TRACE("SVIP_RM_RULineIdGet Enter\n");
    // With the kind settled here, a null from rm_dev below points to the index.
    if (!ru || (ru->devType != VIN_SUPERVIP && ru->devType != VIN_XT16)) {
        RM_ERROR("Invalid device type");
        return SVIP_RM_InvalidRU;
    }
    RM_DevRec* dev = rm_dev(ru->devType, ru->nDev);
    if (!dev) {
        RM_ERROR("Device Index out of range");
        return SVIP_RM_DevIdxOutOfRange;
    }
    if (ru->ruType == RM_SVIP_RU_ALM) {
        if (ru->nCh >= dev->nPhone) {
            RM_ERROR("Channel index of ALM-RU out of range");
            return SVIP_RM_InvalidRU;
        }
        for (int i = 0; i < g_rm.nLine; ++i) {
            const RM_SVIP_RU_t& a = g_rm.lines[i].alm.ru;
            // The kind must be compared as well, because device indices start at 0 for both SVIP
            // and XT16.
            if (a.nDev == ru->nDev && a.nCh == ru->nCh && a.devType == ru->devType) {
                // lineId may be null, in which case the call only checks the unit.
                if (lineId)
                    *lineId = i;
                RM_TRACE("SVIP_RM_RULineIdGet Exit\n");
                return SVIP_RM_Success;
            }
        }
        return SVIP_RM_InvalidRU;
    }
    if (ru->ruType == RM_SVIP_RU_PCM) {
        if (ru->nCh >= dev->nPcm) {
            RM_ERROR("Channel index of PCM-RU out of range");
            return SVIP_RM_InvalidRU;
        }
        // The owner may be a line or a VoIP terminal, or null while nobody holds the unit. Only a
        // line has a LineID to return.
        RM_Term* owner = dev->pcmRus[ru->nCh].owner;
        if (!owner) {
            RM_ERROR("PCM-RU not allocated by any LineID");
            return SVIP_RM_PcmNotAllocated;
        }
        if (owner->kind != RM_TERM_LINE) {
            RM_ERROR("PCM-RU not assigned to LineID");
            return SVIP_RM_PcmNotLine;
        }
        if (lineId)
            *lineId = owner->id;
        RM_TRACE("SVIP_RM_RULineIdGet Exit\n");
        return SVIP_RM_Success;
    }
    RM_ERROR("Unsupported RU type");
    return SVIP_RM_InvalidRU;
}

namespace {

// Shared body of the three line lookups; which picks the unit's pointer out of the line. A line
// without that unit still gives success, with a zeroed descriptor in out.
int32_t lineUnitGet(int32_t lineId, RM_SVIP_RU_t* out, RM_SVIP_RU_t* (*which)(RM_LineTerm&))
{
    if (lineId < 0 || lineId >= g_rm.nLine) {
        RM_ERROR("LineID out of range");
        return SVIP_RM_LineIDOutOfRange;
    }
    RM_SVIP_RU_t* unit = which(g_rm.lines[lineId]);
    if (out) {
        if (unit)
            *out = *unit;
        else
            memset(out, 0, sizeof *out);
    }
    return SVIP_RM_Success;
}

} // namespace

int32_t SVIP_RM_LineIdRULecGet(int32_t lineId, RM_SVIP_RU_t* ru)
{
    return lineUnitGet(lineId, ru, [](RM_LineTerm& l) { return l.lec; });
}

int32_t SVIP_RM_LineIdRUSigGenGet(int32_t lineId, RM_SVIP_RU_t* ru)
{
    return lineUnitGet(lineId, ru, [](RM_LineTerm& l) { return l.t.sigGen; });
}

int32_t SVIP_RM_LineIdRUSigDetGet(int32_t lineId, RM_SVIP_RU_t* ru)
{
    return lineUnitGet(lineId, ru, [](RM_LineTerm& l) { return l.t.sigDet; });
}

// As with the line lookups, a VoipID without a coder gives success and a zeroed descriptor.
int32_t SVIP_RM_VoipIdRUCodGet(int32_t voipId, RM_SVIP_RU_t* ru)
{
    if (voipId < 0 || voipId >= g_rm.nVoip) {
        RM_ERROR("VoipID out of range");
        return SVIP_RM_VoipIDOutOfRange;
    }
    RM_CodRu* cod = g_rm.voips[voipId].cod;
    if (ru) {
        if (cod)
            *ru = cod->ru;
        else
            memset(ru, 0, sizeof *ru);
    }
    return SVIP_RM_Success;
}

// ---- connections: counts and the conference device ------------------------------------

int ConnID_CountLineIDs(RM_Conn* conn)
{
    RM_TRACE("ConnID_CountLineIDs Enter\n");
    int n = 0;
    for (RM_LineTerm* l = conn->lines; l; l = l->next)
        ++n;
    RM_TRACE("ConnID_CountLineIDs Exit\n");
    return n;
}

// Counts the lines as well as the VoIP terminals: one VoipID and two LineIDs give 3. ConfDevFind
// relies on this as the total number of participants.
int ConnIdCountVoipIds(RM_Conn* conn)
{
    RM_TRACE("ConnIdCountVoipIds Enter\n");
    int n = 0;
    for (RM_VoipTerm* v = conn->voips; v; v = v->next)
        ++n;
    for (RM_LineTerm* l = conn->lines; l; l = l->next)
        ++n;
    RM_TRACE("ConnIdCountVoipIds Exit\n");
    return n;
}

// A device's figure is limited by its scarcest unit: 8 detectors, 5 generators and 6 LECs give 5.
// An unknown device gives 0.
uint32_t DevFreeRebGet(int svipIndex)
{
    RM_DevRec* d = rm_dev(VIN_SUPERVIP, svipIndex);
    if (!d)
        return 0;
    uint32_t n = d->sigDetFree;
    if (d->sigGenFree < n)
        n = d->sigGenFree;
    if (d->lecFree < n)
        n = d->lecFree;
    return n;
}

int DevMaxFreeRebFind()
{
    int best = 0;
    uint32_t bestFree = 0;
    for (int d = 0; d < g_rm.nSvip; ++d) {
        uint32_t f = DevFreeRebGet(d);
        // On a tie the lower index wins. The result is 0 even when no device has anything free or
        // none exists, so the caller must check it again.
        if (f > bestFree) {
            best = d;
            bestFree = f;
        }
    }
    return best;
}

int ConfDevFind(RM_Conn* conn, int* device)
{
    // Only lines are counted as need. A connection of two VoipIDs has n = 0 and t = 2, so it still
    // gets a device but needs no free units there.
    uint32_t n = static_cast<uint32_t>(ConnID_CountLineIDs(conn));
    int t = ConnIdCountVoipIds(conn);
    if (t < 2) {
        *device = RM_UNDEF_CONFDEV;
        return 0;
    }
    // The present conference device is kept as long as it has room, ahead of any other choice.
    if (conn->confDev != RM_UNDEF_CONFDEV && DevFreeRebGet(conn->confDev) >= n) {
        *device = conn->confDev;
        return 0;
    }
    // Next come devices that already hold one of the connection's coders. COD-RUs exist on SVIP
    // devices only, so nDev is an SVIP index.
    for (RM_VoipTerm* v = conn->voips; v; v = v->next) {
        if (v->cod && DevFreeRebGet(v->cod->ru.nDev) >= n) {
            *device = v->cod->ru.nDev;
            return 0;
        }
    }
    for (RM_LineTerm* l = conn->lines; l; l = l->next) {
        // XT16 lines are passed over, since a conference device is always an SVIP device.
        if (l->dev->kind == VIN_SUPERVIP && DevFreeRebGet(l->dev->index) >= n) {
            *device = l->dev->index;
            return 0;
        }
    }
    int d = DevMaxFreeRebFind();
    // The index test matters when there are no SVIP devices: d is then 0, and with n = 0 the first
    // test alone would pass.
    if (DevFreeRebGet(d) >= n && d < g_rm.nSvip) {
        *device = d;
        return 0;
    }
    // No device has room; *device is left untouched. On success too, conn->confDev is not changed
    // here.
    return -1;
}

// The list must have four entries, like the rows of svipHw and xt16Hw. A device without a
// configured list holds -1 in all four and so matches no real highway.
bool HighwayListCheck(const int* list, int highway)
{
    for (int k = 0; k < 4; ++k) {
        if (list[k] == highway)
            return true;
    }
    return false;
}
