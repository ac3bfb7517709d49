/*
 * Allocates the working set of resources for the 16 ports, switches on the events the chip should
 * report, and gives a port's resources back. getCoders does the whole set-up: VoIP ids with coders
 * first, then a connection per port, with getAndEnableDigit adding detector, generator and echo
 * canceller, and last the coder events. releaseCoder undoes this for one port. Allocation and
 * release go through VineticRM's request calls, so its phone records stay in step with the chip.
 */
#include "VineticResources.h"

#include "Lock.h"
#include "VineticLock.h"
#include "dbgstream.h"
#include "qv_voicechip.h"

// Expanded inside each log statement, so the file and line are those of that statement.
#define QV_RES_LOC " (File: " << __FILE__ << ", line: " << __LINE__ << ")"

namespace {

// Enables one event on a unit (device event record, every other field zero).
int enableEvent(int fd, uint16_t dev, uint16_t ch, uint32_t module, uint32_t id, uint32_t data)
{
    qv_vc_event ev{};
    ev.dev = dev;
    ev.ch = ch;
    ev.module = module;
    ev.id = id;
    ev.data = data;
    return qv_vc_request(fd, QV_VC_EVENT_ENABLE, &ev);
}

} // namespace

// Expects ports without a connection, since resourcesGet refuses RES_CONNID for a phone that has
// one. The first failure returns false and leaves what was already obtained in place;
// fullCodecSupport is filled only in the last loop.
bool VineticResources::getCoders(VineticRM& rm, int fd, bool fullCodecSupport[16][2])
{
    Lock lock(VineticLock::mutex());
    // No connection is requested or named yet, so the new VoIP ids are only recorded in the phone.
    const _RESOURCES_t coder = {RES_VOIPID | RES_CODEC, -1, -1};
    // Every port gets its channel-0 VoIP id and coder before any port gets a
    // second one, so coders 0-15 serve call channel 0 and 16-31 channel 1.
    for (int pass = 0; pass < 2; ++pass) {
        for (int port = 0; port < VineticRM::PORTS; ++port) {
            if (!rm.resourcesGet(rm.getVineticPhone(port), &coder)) {
                QV_LOG(DEBUG, "Vinetic::resourcesGetCoders, Failed to allocate Codec/VoipID for source phone."
                                  << QV_RES_LOC);
                return false;
            }
        }
    }
    // Requested after both passes, so one call per port assigns the line and both of its VoIP ids
    // to the new connection.
    const _RESOURCES_t conn = {RES_CONNID, -1, -1};
    for (int port = 0; port < VineticRM::PORTS; ++port) {
        if (!rm.resourcesGet(rm.getVineticPhone(port), &conn)) {
            QV_LOG(DEBUG, "Vinetic::resourcesGetCoders, FAILED to allocate ConnID for source phone." << QV_RES_LOC);
            return false;
        }
        if (!getAndEnableDigit(rm, fd, port)) {
            QV_LOG(DEBUG, "Vinetic::resourcesGetCoders, FAILED to get resources and/or enable digits for source phone.");
            return false;
        }
    }
    for (int port = 0; port < VineticRM::PORTS; ++port) {
        _PHONE_t* phone = rm.getVineticPhone(port);
        for (int channel = 0; channel < 2; ++channel) {
            // The count is checked before the array is indexed: with a single id, channel 1 gives
            // null and the set-up fails.
            _CODEC_t* slot = channel < phone->voipIDCount ? rm.getCodec(phone->voipIDs[channel]) : nullptr;
            if (!slot) {
                QV_LOG(DEBUG, "Vinetic::resourcesGetCoders, Err, failed to get codec." << QV_RES_LOC);
                return false;
            }
            fullCodecSupport[port][channel] = slot->fullCodecSupport;
            // A result of 0 means the event is on. A failure here is logged only and does not fail
            // the set-up.
            if (enableEvent(fd, slot->dev, slot->ch, QV_VC_UNIT_COD, QV_VC_EV_T38_ERROR, QV_VC_EVDATA_NETWORK) == 0)
                QV_LOG(DEBUG, "Vinetic::resourcesGetCoders, Enabled T38 error detection on port " << port << ":"
                                                                                                   << channel);
            else
                QV_LOG(ERROR, "Vinetic::resourcesGetCoders, Failed to enable T38 error detection on port "
                                  << port << ":" << channel);
        }
    }
    return true;
}

// Makes sure the port's line has a detector, a generator and an echo canceller, and turns on digit
// events at the detector. A failed lookup is logged and passed over, while a failed allocation
// returns false.
bool VineticResources::getAndEnableDigit(VineticRM& rm, int fd, int port)
{
    Lock lock(VineticLock::mutex());
    _PHONE_t* phone = rm.getVineticPhone(port);
    if (!phone)
        return false;
    RM_SVIP_RU_t unit{};
    int32_t ret = SVIP_RM_LineIdRUSigDetGet(phone->lineID, &unit);
    if (ret != SVIP_RM_Success) {
        QV_LOG(DEBUG, "Vinetic::resourcesGetAndEnableDigit, Err, SVIP_RM_LineIdRUSigDetGet returned "
                          << ret << QV_RES_LOC);
    } else {
        // Device type 0 means the line has no detector yet; one that is already there is used
        // again.
        if (unit.devType == 0) {
            const _RESOURCES_t det = {RES_SIGDET, -1, -1};
            if (!rm.resourcesGet(phone, &det)) {
                QV_LOG(DEBUG, "Vinetic::resourcesGetAndEnableDigit, Failed to allocate SigDet." << QV_RES_LOC);
                return false;
            }
            // resourcesGet does not hand back the unit, so a second lookup supplies the device and
            // channel that the event calls need.
            SVIP_RM_LineIdRUSigDetGet(phone->lineID, &unit);
        }
        // The driver's answers are not examined here.
        enableEvent(fd, unit.nDev, unit.nCh, static_cast<uint32_t>(unit.ruType), QV_VC_EV_DTMF_DIGIT,
                    QV_VC_EVDATA_LOCAL);
        QV_LOG(INFO, "Vinetic::resourcesGetAndEnableDigit, Tone detection started, Port "
                         << port << ", Dev " << unit.nDev << ", Ch " << unit.nCh);
        enableEvent(fd, unit.nDev, unit.nCh, static_cast<uint32_t>(unit.ruType), QV_VC_EV_PULSE_DIGIT, 0);
        QV_LOG(INFO, "Vinetic::resourcesGetAndEnableDigit, Pulse detection started, Port "
                         << port << ", Dev " << unit.nDev << ", Ch " << unit.nCh);
    }
    ret = SVIP_RM_LineIdRUSigGenGet(phone->lineID, &unit);
    if (ret != SVIP_RM_Success) {
        QV_LOG(DEBUG, "Vinetic::resourcesGetAndEnableDigit, Err, SVIP_RM_LineIdRUSigGenGet returned "
                          << ret << QV_RES_LOC);
    } else if (unit.devType == 0) {
        const _RESOURCES_t gen = {RES_SIGGEN, -1, -1};
        if (!rm.resourcesGet(phone, &gen)) {
            QV_LOG(DEBUG, "Vinetic::resourcesGetAndEnableDigit, Failed to allocate SigGen." << QV_RES_LOC);
            return false;
        }
    }
    const _RESOURCES_t lec = {RES_LEC, -1, -1};
    // A refusal fails this port and, through getCoders, the whole set-up.
    if (!rm.resourcesGet(phone, &lec)) {
        QV_LOG(DEBUG, "Vinetic::resourcesGetAndEnableDigit, Failed to allocate LEC." << QV_RES_LOC);
        return false;
    }
    return true;
}

// Returns false for a port of 16 or more, which has no record, and when one of the two releases
// reports a failure.
bool VineticResources::releaseCoder(VineticRM& rm, int port, const std::function<void(int, int, bool)>& stopRTP)
{
    Lock lock(VineticLock::mutex());
    // Both call channels are stopped before their coders and VoIP ids are released. An empty
    // function object tests false and is skipped; calling it would throw.
    if (stopRTP) {
        stopRTP(port, 0, false);
        stopRTP(port, 1, false);
    }
    _PHONE_t* phone = rm.getVineticPhone(port);
    if (!phone)
        return false;
    QV_LOG(DEBUG, "Vinetic::resourcesReleaseCoder, Releasing VoipID, ConnID, Codec.");
    // The last -1 selects each VoIP id the phone holds, so both channels are released by this one
    // request.
    const _RESOURCES_t coders = {RES_VOIPID | RES_CONNID | RES_CODEC, -1, -1};
    if (!rm.resourcesRelease(phone, &coders)) {
        QV_LOG(DEBUG, "Vinetic::resourcesReleaseCoder, Failed to release ConnID." << QV_RES_LOC);
        return false;
    }
    // These units belong to the line and are found by its line id, so they can be released after
    // the connection is gone.
    const _RESOURCES_t units = {RES_SIGDET | RES_SIGGEN | RES_LEC, -1, -1};
    if (!rm.resourcesRelease(phone, &units)) {
        QV_LOG(DEBUG, "Vinetic::resourcesReleaseCoder, Failed to release signal detector, generator and LEC."
                          << QV_RES_LOC);
        return false;
    }
    return true;
}
