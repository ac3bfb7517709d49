// Data model of the chip resource manager, shared by its three sources:
// svip_rm.cpp (tables, start-up, ids, lookups), svip_rm_units.cpp (resource
// units and PCM links) and svip_rm_conn.cpp (connections and mapping).
//
// Invariants: a unit record is either in its device's pool (owner none) or
// owned by exactly one terminal; a terminal is in at most one connection and
// the connection's list holds it exactly when its connection field names
// that connection; the free counts of a device equal the units and
// capacities not in use.
#pragma once

#include "rm_os.h"
#include "svip_rm.h"

#include <cstring>

struct RM_DevRec;
struct RM_Term;
struct RM_Conn;

// PCM-RU record; the ALM-RU of a line has the same layout so that it can
// stand in for a PCM unit (a VIN_XT16 line's near end).
struct RM_PcmRu {
    RM_SVIP_RU_t ru;
    RM_Term* owner;   // none when free
    bool mapped;
    int highway;
    int ts1;          // first timeslot
    int ts2;          // second timeslot
    RM_PcmRu* next;   // pool link
    RM_DevRec* dev;
};

struct RM_VoipTerm;

struct RM_CodRu {
    RM_SVIP_RU_t ru;
    RM_VoipTerm* owner;
    bool mapped;
    int cost;         // taken from the device's coder budget, 0 when free
    RM_CodRu* next;
};

struct RM_DevRec {
    RM_PcmRu* pcmRus;   // first of the device's consecutive block
    RM_PcmRu* pcmPool;
    uint32_t nPcm;
    uint32_t nPcmFree;
    uint32_t sigDetFree;
    uint32_t sigGenFree;
    uint32_t lecFree;
    uint32_t codBudget;
    uint32_t nData;
    uint32_t nPhone;
    RM_CodRu* codPool;
    RM_CodRu* codRus;
    int kind;
    int index;
};

enum { RM_TERM_LINE = 0, RM_TERM_VOIP = 1 };

// Common head of line and VoIP terminals. Unit references point at the
// descriptor inside the unit record that carries the resource.
struct RM_Term {
    int kind;
    RM_SVIP_RU_t* sigGen;
    RM_SVIP_RU_t* sigDet;
    RM_PcmRu* nePcm;   // near-end PCM-RU
    RM_PcmRu* fePcm;   // far-end PCM-RU ("FE PCM-RU")
    RM_Conn* conn;
    int id;            // LineID or VoipID
};

struct RM_LineTerm {
    RM_Term t;         // must stay first
    RM_DevRec* dev;
    RM_PcmRu alm;
    RM_SVIP_RU_t* lec; // unit carrying its echo canceller
    RM_LineTerm* next; // in its connection's list
};

struct RM_VoipTerm {
    RM_Term t;         // must stay first
    bool allocated;
    RM_CodRu* cod;
    RM_VoipTerm* next; // in the pool of free VoipIDs, or in its connection's list
};

struct RM_Conn {
    int id;
    bool allocated;
    int confDev;       // SVIP device index, RM_UNDEF_CONFDEV when undefined
    RM_LineTerm* lines;
    RM_VoipTerm* voips;
    RM_Conn* next;
};

const int RM_UNDEF_CONFDEV = -1;

struct RM_State {
    int svipFd;
    int xt16Fd;
    int nSvip;
    int nXt16;
    RM_DevRec* svipDevs;
    RM_DevRec* xt16Devs;
    int nConn;
    int nLine;
    int nVoip;
    int nPcm;
    RM_Conn* conns;
    RM_LineTerm* lines;
    RM_VoipTerm* voips;
    RM_PcmRu* pcmBlock;
    RM_CodRu* codBlock;
    RM_Conn* connPool;
    RM_VoipTerm* voipPool;
    int tsCount[4];
    uint32_t* tsTable[4]; // 1 free, 0 in use
    struct {
        int first;
        int last;
    } highway[4];
    int (*svipHw)[4];     // copies of the highway lists
    int (*xt16Hw)[4];
    size_t bytes;
};

extern RM_State g_rm;

// ---- prints -------------------------------------------------------------------
const char* rm_file(const char* path);

#define RM_TRACE(...)                                  \
    do {                                               \
        if (IFXOS_PrnUsrModule_RM < 2)                 \
            RmOs_PrintDebug(__VA_ARGS__);              \
    } while (0)
#define RM_INFO(...)                                   \
    do {                                               \
        if (IFXOS_PrnUsrModule_RM < 3)                 \
            RmOs_PrintDebug(__VA_ARGS__);              \
    } while (0)
#define RM_ERROR(text)                                                                  \
    do {                                                                                \
        if (IFXOS_PrnUsrModule_RM < 4)                                                  \
            RmOs_PrintError("ERROR \"%s\":%d: %s\n", rm_file(__FILE__), __LINE__, text); \
    } while (0)

// ---- free pools ------------------------------------------------------------------
// A pool of free records is a list linked through their `next`: the ConnID
// and VoipID pools, and per device its PCM-RUs and COD-RUs. Records are
// taken from the head and given back to it, so the record given back last
// is the next one taken.

// Links the n records from first on into a pool in ascending order; returns
// its head (null when n is 0).
template <class T>
T* rm_poolChain(T* first, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        first[i].next = i + 1 < n ? &first[i + 1] : nullptr;
    return n ? first : nullptr;
}

// Takes the head of a pool that is not empty; its link is cleared.
template <class T>
T* rm_poolTake(T*& pool)
{
    T* r = pool;
    pool = r->next;
    r->next = nullptr;
    return r;
}

template <class T>
void rm_poolGive(T*& pool, T* r)
{
    r->next = pool;
    pool = r;
}

// ---- helpers shared by the three sources ------------------------------------------
RM_DevRec* rm_dev(int kind, int index); // null when out of range
int rm_nodeOf(int kind);                // the device node of a kind
const char* rm_kindName(int kind);
bool rm_onConfDev(const RM_SVIP_RU_t& ru, int c);

// Internal operations (0 or -1 unless noted).
int ConnID_CountLineIDs(RM_Conn* conn);
int ConnIdCountVoipIds(RM_Conn* conn);
uint32_t DevFreeRebGet(int svipIndex);
int DevMaxFreeRebFind();
int ConfDevFind(RM_Conn* conn, int* device);
bool HighwayListCheck(const int* list, int highway);
int RuPcmAlloc(RM_Term* term, int device);
int RuPcmRelease(RM_Term* term);
int LineID_DevMap(RM_LineTerm* line, int c);
int VoipIDDevMap(RM_VoipTerm* voip, int c);
int ConnIdDevMap(RM_Conn* conn, int c);
int VoipID_DevUnMap(RM_VoipTerm* voip);
int ConnID_DevUnmap(RM_Conn* conn);
int32_t SVIP_RM_RUSigxxxAlloc(const RM_SVIP_RU_t* target, RM_SVIP_RU_t* ru, bool generator);
int32_t SVIP_RM_RUSigxxxRelease(const RM_SVIP_RU_t* ru, bool generator);

// The partner of a terminal on device c (see svip_rm_conn.cpp); null when none.
RM_SVIP_RU_t* rm_partner(RM_Term* term, int c);
// Issues a mapping request with `src` as source and `dst` as partner; 0 or -1
// (-2 when the partner's type has no destination code).
int rm_map(bool add, const RM_SVIP_RU_t& src, const RM_SVIP_RU_t& dst, int srcLine);
// The mapped flag of the unit record holding descriptor `ru`.
bool* rm_mappedFlag(RM_SVIP_RU_t* ru);
