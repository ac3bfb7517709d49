// VineticRM: the voice device layer's bookkeeping of the chip's resources.
//
// For each of the 16 FXS ports it remembers the line id of the port's analog
// line, the connection id the line belongs to, the VoIP ids the port owns
// (position 0 serves call channel 0, position 1 call channel 1) and, through
// the chip resource manager, the coder of each; it turns one request (get a
// VoIP id with its coder, get a connection, release everything) into the
// ordered sequence of resource-manager calls. It also brings the resource
// manager up (PCM highway configuration, line ids) and keeps the table of the
// chip's 32 coder channels with their UDP ports (50000 + channel).
//
// Ports are 0-15. getVineticPhone() returns null for a port of 16 or more, so
// no caller indexes past the per-port table; a negative port gives port 0.
//
// Thread safety: every public operation holds the device lock
// (VineticLock) for its whole body; the resource manager is only called
// under it.
#pragma once

#include "svip/svip_rm.h"

#include <cstdint>

// One port's resources.
struct _PHONE_t {
    int connID;      // connection of the port's line, -1 none
    int lineID;      // -1 until init has looked it up
    int* voipIDs;    // growable, in the order they were added
    int voipIDCount;
    uint16_t dev;    // SVIP device of the line (0)
    int ch;          // line channel (= port)
};

// A request of resources (resourcesGet / resourcesRelease).
struct _RESOURCES_t {
    uint32_t flags;  // RES_* bits
    int connID;      // resourcesGet: -1, or an existing connection the line joins
    int voipID;      // resourcesRelease: -1 every VoIP id of the phone, else only this one
};

enum {
    RES_VOIPID = 0x01, // a VoIP id
    RES_CONNID = 0x02, // a connection with the line (and VoIP ids) assigned
    RES_SIGDET = 0x04, // a signal detector on the line
    RES_SIGGEN = 0x08, // a signal (tone) generator on the line
    RES_LEC = 0x10,    // the line echo canceller
    RES_CODEC = 0x20,  // a coder for the newest VoIP id (get), for the VoIP ids (release)
};

// One of the chip's 32 coder channels.
struct _CODEC_t {
    uint16_t dev;          // i / 32 = 0
    uint16_t ch;           // i % 32
    uint16_t udpPort;      // 50000 + i on the chip's internal link
    bool fullCodecSupport; // channels 0-15 support every codec
};

class VineticRM {
public:
    static constexpr int PORTS = 16;
    static constexpr int CODECS = 32;

    // The singleton, created and started on first use. A failed start-up
    // logs "Failed to initialize VINETICRM. Program exits." and ends the
    // process with exit(-1).
    static VineticRM* getInstance();
    // Destroys the singleton (closing its descriptor); nothing when none.
    static void deleteInstance();

    bool init();
    // Closes the descriptor; close's result, -1 when it was not open.
    int cleanup();
    bool configurePCM(RM_SVIP_PCM_CFG_t* cfg);

    _PHONE_t* getVineticPhone(int port);
    bool isSVIP8(int dev);
    // The coder slot serving a VoIP id, or null; the second argument is not used.
    _CODEC_t* getCodec(int voipID, unsigned unused = 0);

    int connIDLineIDCntCheck(_PHONE_t* phone);
    bool connIDLineIDCntAdd(_PHONE_t* phone);
    bool connIDLineIDCntRemove(_PHONE_t* phone);

    bool voipIDAdd(_PHONE_t* phone, int voipID);
    bool voipIDRemove(_PHONE_t* phone, int voipID);

    // Stops at the first failing step, leaving what earlier steps obtained.
    bool resourcesGet(_PHONE_t* phone, const _RESOURCES_t* req);
    // Runs every step; false when any failed. The phone's connID is -1 after.
    bool resourcesRelease(_PHONE_t* phone, const _RESOURCES_t* req);

    // The resource bookkeeping's own device descriptor.
    int getFD() const { return fd; }

private:
    VineticRM();
    ~VineticRM();
    VineticRM(const VineticRM&) = delete;
    VineticRM& operator=(const VineticRM&) = delete;

    static VineticRM* instance;

    int fd;
    RM_SVIP_PCM_CFG_t pcmCfg;
    int pcmHighways[1][4];
    _PHONE_t phone[PORTS];
    struct {
        int connID;
        int count;
    } connIDCnt[PORTS];
    _CODEC_t codec[CODECS];
};
