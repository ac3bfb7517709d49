// Chip resource manager: the books of the voice chip's resource units and of
// the connections built from them.
//
// One module with module-level state (one instance per process). It hands
// out connection ids (ConnID), VoIP channel ids (VoipID) and resource units
// (RU), groups lines (LineID) and VoIP channels into connections and maps the
// units of a connection together on one SVIP device (the conference device),
// linking units of other devices to it over PCM. All operations return a
// status code, 0 for success (SVIP_RM_Status).
//
// Devices are addressed by kind (VIN_SUPERVIP, VIN_XT16) and index; a unit
// by RM_SVIP_RU_t. A descriptor of all zeros means "none".
//
// Thread safety: none of its own. Every call runs under the device lock of
// the voice device layer (VineticLock).
#pragma once

#include <cstdint>

// Device kinds.
enum {
    VIN_SUPERVIP = 9,
    VIN_XT16 = 10,
};

// Unit types of RM_SVIP_RU_t.
enum {
    RM_SVIP_RU_ALM = 1, // analog line channel
    RM_SVIP_RU_PCM = 2, // PCM channel
    RM_SVIP_RU_COD = 3, // coder (data channel of an SVIP device)
};

// Unit descriptor exchanged with callers.
typedef struct {
    uint16_t nDev; // device index
    uint16_t nCh;  // channel index within the device
    int32_t devType; // VIN_SUPERVIP or VIN_XT16; 0 = none
    int32_t ruType;  // RM_SVIP_RU_*
} RM_SVIP_RU_t;

// PCM highway configuration handed to SVIP_RM_Init (copied there).
typedef struct {
    struct {
        int32_t first; // first timeslot
        int32_t last;  // last timeslot
    } highway[4];
    // Per SVIP device, in device order, four highway numbers it is attached
    // to; likewise per XT16 device (null when there is none).
    const int (*svipHighways)[4];
    const int (*xt16Highways)[4];
} RM_SVIP_PCM_CFG_t;

// Status codes.
enum SVIP_RM_Status {
    SVIP_RM_Success = 0,
    SVIP_RM_DevIdxOutOfRange = 3,
    SVIP_RM_NoFreeConnID = 4,
    SVIP_RM_ConnIDOutOfRange = 5,
    SVIP_RM_ConnIDNotAllocated = 6,
    SVIP_RM_LineIDAssigned = 7,
    SVIP_RM_VoipIDAssigned = 8,
    SVIP_RM_NoFreeVoipID = 9,
    SVIP_RM_VoipIDOutOfRange = 10,
    SVIP_RM_VoipIDNotAllocated = 11,
    SVIP_RM_LineIDNotAssigned = 13,
    SVIP_RM_NoVoipIDForCodRU = 14,
    SVIP_RM_NoDevWithFreeCodRU = 15,
    SVIP_RM_LineIDOutOfRange = 16,
    SVIP_RM_VoipIDNotAssigned = 17,
    SVIP_RM_InvalidRU = 18,
    SVIP_RM_SigGenAllocated = 19,
    SVIP_RM_NotEnoughSig = 20,
    SVIP_RM_NoPcmCfg = 21,
    SVIP_RM_SigGenNotAllocated = 22,
    SVIP_RM_SigDetAllocated = 24,
    SVIP_RM_SigDetNotAllocated = 25,
    SVIP_RM_LecAllocated = 26,
    SVIP_RM_FePcmNoLec = 27,
    SVIP_RM_LecNotAllocated = 28,
    SVIP_RM_NoCodRU = 30,
    SVIP_RM_CapEnumFailed = 33,
    SVIP_RM_NoMemory = 34,
    SVIP_RM_ConfDevFailed = 36,
    SVIP_RM_PcmReleaseFailed = 39,
    SVIP_RM_PcmAllocFailed = 40,
    SVIP_RM_UnmapFailed = 41,
    SVIP_RM_PcmNotAllocated = 42,
    SVIP_RM_PcmNotLine = 43,
    SVIP_RM_VoipIDHoldsUnit = 44,
};

// Start-up and shut-down.
int32_t SVIP_RM_Init(int svipFd, int svipCount, int xt16Fd, int xt16Count, const RM_SVIP_PCM_CFG_t* cfg);
int32_t SVIP_RM_DeInit(const RM_SVIP_PCM_CFG_t* cfg);

// Connection and VoIP channel ids.
int32_t SVIP_RM_ConnIdAlloc(int32_t* connId);
int32_t SVIP_RM_ConnIdRelease(int32_t connId);
int32_t SVIP_RM_VoipIdAlloc(int32_t* voipId);
int32_t SVIP_RM_VoipIdRelease(int32_t voipId);

// Lookups.
int32_t SVIP_RM_RULineIdGet(const RM_SVIP_RU_t* ru, int32_t* lineId);
int32_t SVIP_RM_LineIdRULecGet(int32_t lineId, RM_SVIP_RU_t* ru);
int32_t SVIP_RM_LineIdRUSigGenGet(int32_t lineId, RM_SVIP_RU_t* ru);
int32_t SVIP_RM_LineIdRUSigDetGet(int32_t lineId, RM_SVIP_RU_t* ru);
int32_t SVIP_RM_VoipIdRUCodGet(int32_t voipId, RM_SVIP_RU_t* ru);

// Resource units.
int32_t SVIP_RM_RULecAlloc(int32_t lineId, RM_SVIP_RU_t* ru);
int32_t SVIP_RM_RULecRelease(int32_t lineId);
int32_t SVIP_RM_RUSigDetAlloc(const RM_SVIP_RU_t* target, RM_SVIP_RU_t* ru);
int32_t SVIP_RM_RUSigGenAlloc(const RM_SVIP_RU_t* target, RM_SVIP_RU_t* ru);
int32_t SVIP_RM_RUSigDetRelease(const RM_SVIP_RU_t* ru);
int32_t SVIP_RM_RUSigGenRelease(const RM_SVIP_RU_t* ru);
int32_t SVIP_RM_RUCodAlloc(int32_t voipId, int32_t coderType, int32_t preferredDev, RM_SVIP_RU_t* ru);
int32_t SVIP_RM_RUCodRelease(int32_t voipId);

// Connections.
int32_t SVIP_RM_LineIdAssign(int32_t connId, int32_t lineId);
int32_t SVIP_RM_LineIdDeassign(int32_t connId, int32_t lineId);
int32_t SVIP_RM_VoipIdAssign(int32_t connId, int32_t voipId);
int32_t SVIP_RM_VoipIdDeassign(int32_t connId, int32_t voipId);
