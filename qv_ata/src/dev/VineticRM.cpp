/*
 * Keeps a record of the chip resources each port holds and turns a request into resource-manager
 * calls in an order that works. init opens the device, starts the manager and looks up the line
 * ids, so it has to succeed before a request is made; getInstance sees to that. resourcesGet then
 * builds up connection, VoIP id, coder and line units, and resourcesRelease takes them down
 * roughly in reverse, both keeping the phone record and the count of lines per connection in step.
 * Methods call one another while holding the VineticLock mutex, so that mutex has to allow
 * repeated locking by one thread.
 */
#include "VineticRM.h"

#include "Lock.h"
#include "VineticLock.h"
#include "dbgstream.h"
#include "qv_voicechip.h"

#include <cstdlib>
#include <cstring>
#include <vector>

// Location suffix of error texts that report a failed call or a bad argument.
#define QV_RM_LOC " (File: " << __FILE__ << ", line: " << __LINE__ << ")"

// Read and written under the VineticLock mutex; null means that the next getInstance builds a new
// object.
VineticRM* VineticRM::instance = nullptr;

namespace {

// Logs the kinds of resource a request names, one line each after `prefix`.
void logRequested(const char* prefix, uint32_t flags)
{
    static const struct {
        uint32_t flag;
        const char* name;
    } kKinds[] = {
        {RES_VOIPID, "VoipID"}, {RES_CODEC, "Codec"}, {RES_SIGGEN, "Signal generator"},
        {RES_SIGDET, "Signal detector"}, {RES_LEC, "LEC"}, {RES_CONNID, "ConnID"},
    };
    // Flags are tested bit by bit, so a request of 0x21 (RES_VOIPID | RES_CODEC) logs two lines,
    // VoipID and Codec, in table order.
    for (const auto& k : kKinds) {
        if (flags & k.flag)
            QV_LOG(INFO, prefix << k.name);
    }
}

// Assigns a VoIP id of the phone to the phone's connection.
bool assignVoip(const _PHONE_t* p, int voipID)
{
    // The callers make sure that connID is not -1 before they come here.
    QV_LOG(DEBUG, "VineticRM::resourcesGet\tAssigning Voip " << voipID << " to Conn " << p->connID);
    int32_t ret = SVIP_RM_VoipIdAssign(p->connID, voipID);
    if (ret != SVIP_RM_Success) {
        QV_LOG(DEBUG, "VineticRM::resourcesGet\tErr, SVIP_RM_VoipIdAssign returned " << ret << QV_RM_LOC);
        return false;
    }
    return true;
}

// Takes VoIP ids out of the phone's connection; goes on past refusals.
bool deassignVoips(const _PHONE_t* p, const std::vector<int>& ids)
{
    // Stays true for an empty list, so a phone without VoIP ids counts as a success.
    bool ok = true;
    for (int id : ids) {
        int32_t ret = SVIP_RM_VoipIdDeassign(p->connID, id);
        if (ret != SVIP_RM_Success) {
            QV_LOG(DEBUG, "VineticRM::resourcesRelease\tErr, SVIP_RM_VoipIdDeassign returned " << ret << QV_RM_LOC);
            ok = false;
        }
    }
    return ok;
}

} // namespace

// The lock covers both the test and the creation, so two threads cannot each build an instance.
// init takes the same mutex again on this thread.
VineticRM* VineticRM::getInstance()
{
    Lock lock(VineticLock::mutex());
    if (!instance) {
        instance = new VineticRM();
        if (!instance->init()) {
            QV_LOG(ERROR, "Failed to initialize VINETICRM. Program exits.");
            exit(-1);
        }
    }
    return instance;
}

// Deleting a null pointer does nothing, so a call without an instance is harmless. Pointers
// obtained earlier from getVineticPhone or getCodec point into the object and are dead after this.
void VineticRM::deleteInstance()
{
    Lock lock(VineticLock::mutex());
    delete instance;
    instance = nullptr;
}

// The value-initialised tables hold zeros, but the code marks "none" with -1, so the loop sets the
// ids explicitly. With fd at -1, cleanup knows that there is nothing to close.
VineticRM::VineticRM() : fd(-1), pcmCfg(), pcmHighways(), connIDCnt(), codec()
{
    for (int j = 0; j < PORTS; ++j) {
        phone[j].connID = -1;
        phone[j].lineID = -1;
        phone[j].voipIDs = nullptr;
        phone[j].voipIDCount = 0;
        phone[j].dev = 0;
        phone[j].ch = j;
        connIDCnt[j].connID = -1;
        connIDCnt[j].count = 0;
    }
}

VineticRM::~VineticRM()
{
    // Closes the descriptor if it is still open; after an earlier cleanup this returns -1 and does
    // nothing.
    cleanup();
    for (auto& p : phone) {
        // The arrays come from realloc in voipIDAdd, so they go back with free and not with
        // delete.
        free(p.voipIDs);
        p.voipIDs = nullptr;
        p.voipIDCount = 0;
    }
}

int VineticRM::cleanup()
{
    Lock lock(VineticLock::mutex());
    if (fd == -1)
        return -1;
    int r = qv_vc_close(fd);
    // Forgotten whatever close returned, so a second cleanup cannot close a number that may by
    // then belong to another open file.
    fd = -1;
    return r;
}

// Gives each of the four highways the range 0 to 127 and maps highway h to itself, so the row
// reads 0, 1, 2, 3. The configuration only points at the member array pcmHighways, so it must not
// be used after this object is gone.
bool VineticRM::configurePCM(RM_SVIP_PCM_CFG_t* cfg)
{
    Lock lock(VineticLock::mutex());
    for (int h = 0; h < 4; ++h) {
        cfg->highway[h].first = 0;
        cfg->highway[h].last = 127;
        pcmHighways[0][h] = h;
    }
    cfg->svipHighways = pcmHighways;
    cfg->xt16Highways = nullptr;
    return true;
}

// Works in a fixed order: open the device, reset the tables, start the resource manager, look up
// the line ids, fill the coder table. A failure returns false at once, and getInstance then ends
// the process.
bool VineticRM::init()
{
    Lock lock(VineticLock::mutex());
    fd = qv_vc_open(QV_VC_NODE_VOICE);
    if (fd < 0) {
        QV_LOG(ERROR, "VineticRM err: open Vinetic failed");
        return false;
    }
    // isSVIP8 answers false, so this comes to PORTS, 16 lines.
    int lines = isSVIP8(0) ? 8 : PORTS;
    for (int j = 0; j < lines; ++j) {
        // On the first run the constructor has left null here, which free accepts.
        free(phone[j].voipIDs);
        phone[j].connID = -1;
        phone[j].lineID = -1;
        phone[j].voipIDs = nullptr;
        phone[j].voipIDCount = 0;
        phone[j].dev = 0;
        phone[j].ch = j;
    }
    for (auto& c : connIDCnt) {
        c.connID = -1;
        c.count = 0;
    }
    // The configuration has to be filled before SVIP_RM_Init receives it.
    configurePCM(&pcmCfg);
    if (SVIP_RM_Init(fd, 1, -1, 0, &pcmCfg) != SVIP_RM_Success) {
        QV_LOG(ERROR, "VineticRM err: SVIP_RM_Init failed");
        return false;
    }
    // Asks the manager for the id of each analog line, named by device, channel and unit type.
    // This needs the manager started above; later requests address the line by the id stored here.
    for (int j = 0; j < lines; ++j) {
        RM_SVIP_RU_t unit{};
        unit.nDev = phone[j].dev;
        unit.nCh = static_cast<uint16_t>(phone[j].ch);
        unit.devType = VIN_SUPERVIP;
        unit.ruType = RM_SVIP_RU_ALM;
        int32_t lineId;
        if (SVIP_RM_RULineIdGet(&unit, &lineId) != SVIP_RM_Success) {
            // The log counts ports from 1, so a failure at index 0 is reported as port 1.
            QV_LOG(ERROR, "VineticRM err: failed to get lineID for port " << j + 1);
            return false;
        }
        phone[j].lineID = lineId;
    }
    // Entry 20, for example, becomes device 0, channel 20, UDP port 50020, without full codec
    // support. getCodec finds entries by the device and channel set here.
    for (int i = 0; i < CODECS; ++i) {
        codec[i].dev = static_cast<uint16_t>(i / 32);
        codec[i].ch = static_cast<uint16_t>(i % 32);
        codec[i].udpPort = static_cast<uint16_t>(50000 + i);
        codec[i].fullCodecSupport = i < 16;
    }
    return true;
}

// Returns a pointer into the phone table, not a copy, and the lock ends with the call. Port 15
// gives the last record, 16 gives null, and -3 gives the record of port 0.
_PHONE_t* VineticRM::getVineticPhone(int port)
{
    Lock lock(VineticLock::mutex());
    if (port < 0)
        return &phone[0];
    // One device of 16 lines: a port of 16 or more has no record.
    if (port >= PORTS)
        return nullptr;
    // The checks above leave 0 to 15, so the remainder equals the port itself.
    return &phone[port % 16];
}

bool VineticRM::isSVIP8(int)
{
    return false;
}

// Asks the manager which coder unit serves the VoIP id, then finds the table entry with the same
// device and channel. The result points into the codec table; it is null for an id of -1, a failed
// lookup, an id without a coder or a unit outside the table.
_CODEC_t* VineticRM::getCodec(int voipID, unsigned)
{
    Lock lock(VineticLock::mutex());
    if (voipID == -1) {
        QV_LOG(DEBUG, "VineticRM::getCodec\tErr, invalid voipID." << QV_RM_LOC);
        return nullptr;
    }
    RM_SVIP_RU_t unit{};
    int32_t ret = SVIP_RM_VoipIdRUCodGet(voipID, &unit);
    if (ret != SVIP_RM_Success) {
        QV_LOG(DEBUG, "VineticRM::getCodec\tErr, SVIP_RM_VoipIdRUCodGet returned " << ret << QV_RM_LOC);
        return nullptr;
    }
    // The unit was zeroed before the call, and a device type of 0 is taken to mean that no coder
    // is attached to the id.
    if (unit.devType == 0) {
        QV_LOG(DEBUG, "VineticRM::getCodec\tErr, codec not allocated." << QV_RM_LOC);
        return nullptr;
    }
    for (auto& c : codec) {
        if (c.dev == unit.nDev && c.ch == unit.nCh)
            return &c;
    }
    return nullptr;
}

// ---- per-connection line counts -----------------------------------------------------

// The checks shared by the three count operations (`fn` names the caller):
// a phone with a connection.
static bool countablePhone(const char* fn, const _PHONE_t* p)
{
    // Has to come first, because the log line below reads the record.
    if (!p) {
        QV_LOG(DEBUG, fn << "\tErr, Invalid pPhone pointer" << QV_RM_LOC);
        return false;
    }
    QV_LOG(INFO, fn << "\tLine ID " << p->lineID << ", Conn ID " << p->connID);
    if (p->connID == -1) {
        QV_LOG(DEBUG, fn << "\tErr, Invalid Conn ID parameter" << QV_RM_LOC);
        return false;
    }
    return true;
}

// Returns how many lines are counted on the phone's connection. Zero also stands for a null phone,
// a phone without a connection and a connection that has no entry.
int VineticRM::connIDLineIDCntCheck(_PHONE_t* p)
{
    Lock lock(VineticLock::mutex());
    if (!countablePhone("VineticRM::connIDLineIDCntCheck", p))
        return 0;
    for (auto& c : connIDCnt) {
        if (c.connID == p->connID)
            return c.count;
    }
    return 0;
}

// Counts one more line on the phone's connection, so p->connID must be set beforehand. If two
// phones join connection 5, the first call claims a free entry with count 1 and the second raises
// it to 2.
bool VineticRM::connIDLineIDCntAdd(_PHONE_t* p)
{
    Lock lock(VineticLock::mutex());
    if (!countablePhone("VineticRM::connIDLineIDCntAdd", p))
        return false;
    // The search for an existing entry has to finish before a free one is taken; otherwise a
    // connection could get two entries and its count would be split.
    for (auto& c : connIDCnt) {
        if (c.connID == p->connID) {
            c.count++;
            return true;
        }
    }
    for (auto& c : connIDCnt) {
        if (c.connID == -1) {
            c.connID = p->connID;
            c.count = 1;
            return true;
        }
    }
    QV_LOG(DEBUG, "VineticRM::connIDLineIDCntAdd err: no more free structures, Line ID " << p->lineID
                                                                                       << ", Conn ID " << p->connID);
    return false;
}

// Takes one line off the count and must run while p->connID still names the connection. With two
// lines the count goes from 2 to 1 and the entry stays; the next call brings it to 0 and frees the
// entry for another connection.
bool VineticRM::connIDLineIDCntRemove(_PHONE_t* p)
{
    Lock lock(VineticLock::mutex());
    if (!countablePhone("VineticRM::connIDLineIDCntRemove", p))
        return false;
    for (auto& c : connIDCnt) {
        if (c.connID == p->connID) {
            if (--c.count <= 0) {
                c.count = 0;
                c.connID = -1;
            }
            return true;
        }
    }
    QV_LOG(DEBUG, "VineticRM::connIDLineIDCntRemove\tErr, can't find Conn ID " << p->connID << QV_RM_LOC);
    return false;
}

// ---- the phone's VoIP ids ---------------------------------------------------------------

bool VineticRM::voipIDAdd(_PHONE_t* p, int voipID)
{
    Lock lock(VineticLock::mutex());
    if (!p)
        return false;
    // With a null array realloc acts as malloc, so the first id needs no special case. The result
    // goes into a separate variable because on failure the old block stays valid and the phone
    // keeps its list unchanged.
    int* grown = static_cast<int*>(realloc(p->voipIDs, sizeof(int) * static_cast<size_t>(p->voipIDCount + 1)));
    if (!grown)
        return false;
    p->voipIDs = grown;
    // Appends at the end, which is why the newest id is found at voipIDCount - 1. Going from one
    // id to two stores the new one at index 1.
    p->voipIDs[p->voipIDCount++] = voipID;
    return true;
}

bool VineticRM::voipIDRemove(_PHONE_t* p, int voipID)
{
    Lock lock(VineticLock::mutex());
    if (!p)
        return false;
    for (int i = 0; i < p->voipIDCount; ++i) {
        if (p->voipIDs[i] == voipID) {
            // The last id fills the gap, so removing 10 from {10, 11} leaves {11}. The block
            // itself is not shrunk.
            p->voipIDs[i] = p->voipIDs[p->voipIDCount - 1];
            p->voipIDCount--;
            if (p->voipIDCount == 0) {
                // An empty list is a null pointer with count 0, the state voipIDAdd starts from.
                free(p->voipIDs);
                p->voipIDs = nullptr;
            }
            return true;
        }
    }
    return false;
}

// ---- request sequences ---------------------------------------------------------------

bool VineticRM::resourcesGet(_PHONE_t* p, const _RESOURCES_t* req)
{
    Lock lock(VineticLock::mutex());
    if (!p || !req)
        return false;
    const uint32_t f = req->flags;
    QV_LOG(INFO, "VineticRM::resourcesGet\tLineID " << p->lineID << " getting...");
    logRequested("VineticRM::resourcesGet ", f);

    // Refused because a new id would overwrite p->connID, and the old connection could then no
    // longer be released through this phone.
    if ((f & RES_CONNID) && p->connID != -1) {
        QV_LOG(DEBUG, "VineticRM::resourcesGet err, connID already assigned to phone.");
        return false;
    }
    if (!(f & RES_CONNID) && req->connID != -1)
        QV_LOG(INFO, "VineticRM::resourcesGet\tConnecting to connID " << req->connID);

    int32_t ret;
    // The line joins a new connection (RES_CONNID) or the one the request names.
    int32_t connId = (f & RES_CONNID) ? -1 : req->connID;
    // The allocation runs only for RES_CONNID, since && skips the call otherwise. When the request
    // neither asks for a connection nor names one, connId stays -1 and the next block is passed
    // over.
    if ((f & RES_CONNID) && (ret = SVIP_RM_ConnIdAlloc(&connId)) != SVIP_RM_Success) {
        QV_LOG(DEBUG, "VineticRM::resourcesGet\tErr, SVIP_RM_ConnIdAlloc returned " << ret << QV_RM_LOC);
        return false;
    }
    if (connId != -1) {
        if ((ret = SVIP_RM_LineIdAssign(connId, p->lineID)) != SVIP_RM_Success) {
            QV_LOG(DEBUG, "VineticRM::resourcesGet\tErr, SVIP_RM_LineIdAssign returned " << ret << QV_RM_LOC);
            // Only a connection allocated by this call is given back; one named in the request may
            // carry other lines.
            if (f & RES_CONNID)
                SVIP_RM_ConnIdRelease(connId); // nothing is assigned to it yet
            return false;
        }
        // Has to be stored before the count is raised, because connIDLineIDCntAdd looks up the
        // table by p->connID.
        p->connID = connId;
        if (!connIDLineIDCntAdd(p))
            QV_LOG(DEBUG, "VineticRM::resourcesGet\tErr, connIDLineIDCntAdd failed" << QV_RM_LOC);
    }

    if (f & RES_VOIPID) {
        int32_t voipId;
        if ((ret = SVIP_RM_VoipIdAlloc(&voipId)) != SVIP_RM_Success) {
            QV_LOG(DEBUG, "VineticRM::resourcesGet\tErr, SVIP_RM_VoipIdAlloc returned " << ret << QV_RM_LOC);
            return false;
        }
        if (!voipIDAdd(p, voipId)) {
            QV_LOG(DEBUG, "VineticRM::resourcesGet\tErr, voipIDAdd failed" << QV_RM_LOC);
            // The id is in no list yet, so it would be lost if it were not returned here.
            SVIP_RM_VoipIdRelease(voipId);
            return false;
        }
    }

    // Ids obtained before the connection existed are caught up here: a phone with two ids and no
    // connection gets both assigned by one RES_CONNID request.
    if (f & RES_CONNID) {
        for (int i = 0; i < p->voipIDCount; ++i) {
            if (!assignVoip(p, p->voipIDs[i]))
                return false;
        }
    } else if ((f & RES_VOIPID) && p->connID != -1) {
        // A new VoIP id of a phone that is already in a connection. (With
        // RES_CONNID every VoIP id, the new one included, was assigned above.)
        if (!assignVoip(p, p->voipIDs[p->voipIDCount - 1]))
            return false;
    }

    // The coder goes to the newest id, the last in the list, so a request with RES_VOIPID |
    // RES_CODEC equips the id it has just added.
    if (f & RES_CODEC) {
        if (p->voipIDCount == 0) {
            QV_LOG(DEBUG, "VineticRM::resourcesGet\tErr, voipID not assigned to phone." << QV_RM_LOC);
            return false;
        }
        RM_SVIP_RU_t unit{};
        if ((ret = SVIP_RM_RUCodAlloc(p->voipIDs[p->voipIDCount - 1], 8, p->dev, &unit)) != SVIP_RM_Success) {
            QV_LOG(DEBUG, "VineticRM::resourcesGet\tErr, SVIP_RM_RUCodAlloc returned " << ret << QV_RM_LOC);
            return false;
        }
        QV_LOG(DEBUG, "VineticRM:resourcesGet\tAssigning Coder " << unit.nDev << ":" << unit.nCh);
    }

    // Describes the phone's analog line for the detector and generator calls; the echo canceller
    // is requested by line id instead. The units returned in out are not kept, so callers that
    // need them ask the manager by line id.
    RM_SVIP_RU_t line{};
    line.nDev = p->dev;
    line.nCh = static_cast<uint16_t>(p->ch);
    line.devType = VIN_SUPERVIP;
    line.ruType = RM_SVIP_RU_ALM;
    RM_SVIP_RU_t out{};
    if (f & RES_SIGDET) {
        if ((ret = SVIP_RM_RUSigDetAlloc(&line, &out)) != SVIP_RM_Success) {
            QV_LOG(DEBUG, "VineticRM::resourcesGet\tErr, SVIP_RM_RUSigDetAlloc returned " << ret << QV_RM_LOC);
            return false;
        }
    }
    if (f & RES_SIGGEN) {
        if ((ret = SVIP_RM_RUSigGenAlloc(&line, &out)) != SVIP_RM_Success) {
            QV_LOG(DEBUG, "VineticRM::resourcesGet\tErr, SVIP_RM_RUSigGenAlloc returned " << ret << QV_RM_LOC);
            return false;
        }
    }
    if (f & RES_LEC) {
        if ((ret = SVIP_RM_RULecAlloc(p->lineID, &out)) != SVIP_RM_Success) {
            QV_LOG(DEBUG, "VineticRM::resourcesGet\tErr, SVIP_RM_RULecAlloc returned " << ret << QV_RM_LOC);
            return false;
        }
    }
    return true;
}

bool VineticRM::resourcesRelease(_PHONE_t* p, const _RESOURCES_t* req)
{
    Lock lock(VineticLock::mutex());
    if (!p || !req)
        return false;
    const uint32_t f = req->flags;
    // A failed step clears this flag and the work goes on, so one refusal does not keep the
    // remaining resources from being released.
    bool ok = true;
    QV_LOG(INFO, "VineticRM::resourcesRelease\tLineID " << p->lineID << " releasing...");
    logRequested("VineticRM::resourcesRelease\t", f);

    if ((f & RES_VOIPID) && p->voipIDCount == 0) {
        QV_LOG(DEBUG, "VineticRM::resourcesRelease\tErr, voipID not assigned to phone." << QV_RM_LOC);
        ok = false;
    }
    if ((f & RES_CONNID) && p->connID == -1) {
        QV_LOG(DEBUG, "VineticRM::resourcesRelease\tErr, connID not assigned to phone." << QV_RM_LOC);
        ok = false;
    }

    int32_t ret;
    RM_SVIP_RU_t unit{};
    // The phone record does not hold the generator unit, so it is looked up by line id and then
    // released. The detector below is handled the same way.
    if (f & RES_SIGGEN) {
        if ((ret = SVIP_RM_LineIdRUSigGenGet(p->lineID, &unit)) != SVIP_RM_Success) {
            QV_LOG(DEBUG, "VineticRM::resourcesRelease\tErr, SVIP_RM_RUSigGenGet returned " << ret << QV_RM_LOC);
            ok = false;
        } else if ((ret = SVIP_RM_RUSigGenRelease(&unit)) != SVIP_RM_Success) {
            QV_LOG(DEBUG, "VineticRM::resourcesRelease\tErr, SVIP_RM_RUSigGenRelease returned " << ret << QV_RM_LOC);
            ok = false;
        }
    }
    if (f & RES_SIGDET) {
        if ((ret = SVIP_RM_LineIdRUSigDetGet(p->lineID, &unit)) != SVIP_RM_Success) {
            QV_LOG(DEBUG, "VineticRM::resourcesRelease\tErr, SVIP_RM_RUSigDetGet returned " << ret << QV_RM_LOC);
            ok = false;
        } else if ((ret = SVIP_RM_RUSigDetRelease(&unit)) != SVIP_RM_Success) {
            QV_LOG(DEBUG, "VineticRM::resourcesRelease\tErr, SVIP_RM_RUSigDetRelease returned " << ret << QV_RM_LOC);
            ok = false;
        }
    }
    if (f & RES_LEC) {
        if ((ret = SVIP_RM_RULecRelease(p->lineID)) != SVIP_RM_Success) {
            QV_LOG(DEBUG, "VineticRM::resourcesRelease\tErr, SVIP_RM_RUSigLecRelease returned " << ret << QV_RM_LOC);
            ok = false;
        }
    }

    // VoIP ids concerned, from the last to the first.
    std::vector<int> ids;
    // The ids are copied because voipIDRemove below changes and finally frees the phone's array.
    // For {10, 11} the copy is {11, 10}, so each removal takes the tail of the list.
    if (req->voipID != -1) {
        ids.push_back(req->voipID);
    } else {
        for (int i = p->voipIDCount - 1; i >= 0; --i)
            ids.push_back(p->voipIDs[i]);
    }
    // Coders are released by VoIP id, so this has to happen while the ids still exist.
    if (f & RES_CODEC) {
        for (int id : ids) {
            if (req->voipID != -1)
                QV_LOG(DEBUG, "VineticRM::resourcesRelease\tRUCodRelease releasing only " << id);
            else
                QV_LOG(DEBUG, "VineticRM::resourcesRelease\tRUCodRelease releasing " << id);
            if ((ret = SVIP_RM_RUCodRelease(id)) != SVIP_RM_Success) {
                QV_LOG(DEBUG, "VineticRM::resourcesRelease\tErr, SVIP_RM_RUSigCodRelease returned " << ret
                                                                                                     << QV_RM_LOC);
                ok = false;
            }
        }
    }
    if (f & RES_VOIPID) {
        // The ids leave the connection before they are given back; a phone without a connection
        // has nothing to take out.
        if (p->connID != -1 && !deassignVoips(p, ids))
            ok = false;
        for (int id : ids) {
            if ((ret = SVIP_RM_VoipIdRelease(id)) != SVIP_RM_Success) {
                QV_LOG(DEBUG, "VineticRM::resourcesRelease\tErr, SVIP_RM_VoipIdRelease returned " << ret << QV_RM_LOC);
                ok = false;
            }
            // The id leaves the phone's list even when the manager refused the release.
            voipIDRemove(p, id);
        }
    }
    if ((f & RES_CONNID) && p->connID != -1) {
        // Covers ids the phone still holds, for instance when RES_VOIPID was not requested. They
        // leave the connection but stay in the list; an empty list gives an empty vector.
        if (!deassignVoips(p, std::vector<int>(p->voipIDs, p->voipIDs + p->voipIDCount)))
            ok = false;
        if ((ret = SVIP_RM_LineIdDeassign(p->connID, p->lineID)) != SVIP_RM_Success) {
            QV_LOG(DEBUG, "VineticRM::resourcesRelease\tErr, SVIP_RM_LineIdDeassign returned " << ret << QV_RM_LOC);
            ok = false;
        }
        if (!connIDLineIDCntRemove(p))
            QV_LOG(DEBUG, "VineticRM::resourcesRelease\tErr, connIDLineIDCntRemove failed" << QV_RM_LOC);
        // The count was lowered just above, so 0 means that no counted line is left. Of two phones
        // sharing a connection, the first to release finds 1 and leaves it alone, and the second
        // finds 0 and releases it.
        if (connIDLineIDCntCheck(p) == 0) {
            ret = SVIP_RM_ConnIdRelease(p->connID);
            if (ret == SVIP_RM_LineIDAssigned) {
                QV_LOG(DEBUG, "VineticRM::resourcesRelease\tErr, Line ID still assigned, other phone will free Conn ID "
                                  << p->connID);
            } else if (ret != SVIP_RM_Success) {
                QV_LOG(DEBUG, "VineticRM::resourcesRelease\tErr, SVIP_RM_ConnIdRelease returned " << ret << QV_RM_LOC);
                ok = false;
            }
        }
    }
    // Cleared last, because the steps above address the connection through p->connID. A request
    // without RES_CONNID leaves the phone in its connection.
    if (f & RES_CONNID)
        p->connID = -1;
    return ok;
}
