// Coder channel settings of the voice device front-end: the jitter buffer
// and voice activity detection of the coder serving a call channel, the line
// echo canceller that both call channels of a port share, and the switch to
// and from fax and modem pass-through settings.
//
// The echo canceller is counted by holder: each call channel of a port holds
// it at most once (lecHeld), the canceller is on while either holds it, and
// lecUsers is the number of holders. The driver is asked only when that
// number goes from 0 to 1 or from 1 to 0, so repeated or unmatched enables
// and disables (a stop of a stream that never enabled it) cannot move the
// count out of 0-2. A T.38 session gives back at its stop only what its
// start released.
#include "ConfigManager.h"
#include "Lock.h"
#include "SIPAccount.h"
#include "Vinetic.h"
#include "VineticInternal.h"
#include "dbgstream.h"

using vinetic::validChannel;
using vinetic::validPort;

namespace {

struct JitterSet {
    uint8_t scaling;
    uint16_t initial, minimum, maximum;
};
// Voice mode by length class (any class other than 0 and 1 is 2).
const JitterSet kVoiceJitter[3] = {{8, 400, 80, 800}, {16, 800, 160, 1600}, {22, 1600, 320, 4800}};
const uint8_t VOICE_PACKET_MODE = 2;
const uint8_t DATA_PACKET_MODE = 3;
const JitterSet kDataJitter = {0, 400, 80, 1600};

} // namespace

void Vinetic::setJB(int port, int channel, int type, int lengthClass, bool voice)
{
    Lock lock(deviceLock);
    _CODEC_t* coder = coderOf(port, channel);
    if (!coder) {
        QV_LOG(DEBUG, "Vinetic::startRTP, Err, failed to get codec." << QV_VINETIC_LOC);
        return;
    }
    qv_vc_jb rec{};
    rec.dev = coder->dev;
    rec.ch = coder->ch;
    JitterSet set;
    if (voice) {
        set = kVoiceJitter[lengthClass == 0 ? 0 : lengthClass == 1 ? 1 : 2];
        rec.type = type == 0 ? 1 : 2;
        rec.packetMode = VOICE_PACKET_MODE;
        rec.adaptive = type == 0 ? 0 : 1;
    } else {
        set = kDataJitter;
        rec.type = 1;
        rec.packetMode = DATA_PACKET_MODE;
        rec.adaptive = 0;
    }
    rec.scaling = set.scaling;
    rec.initial = set.initial;
    rec.minimum = set.minimum;
    rec.maximum = set.maximum;
    if (qv_vc_request(fd, QV_VC_JB_SET, &rec) < 0)
        QV_LOG(ERROR, "Failed to set jitter buffer on port " << port << ":" << channel);
}

void Vinetic::setVAD(int port, int channel, bool on)
{
    Lock lock(deviceLock);
    _CODEC_t* coder = coderOf(port, channel);
    if (!coder) {
        QV_LOG(DEBUG, "Vinetic::startRTP, Err, failed to get codec." << QV_VINETIC_LOC);
        return;
    }
    qv_vc_value rec{};
    rec.dev = coder->dev;
    rec.ch = coder->ch;
    rec.value = on ? 1 : 0;
    if (qv_vc_request(fd, QV_VC_VAD_SET, &rec) < 0)
        QV_LOG(ERROR, "Failed to " << (on ? "enable" : "disable") << " VAD on port " << port << ":" << channel);
    else
        QV_LOG(INFO, "VAD is " << (on ? "enabled" : "disabled") << " on port " << port << ":" << channel);
}

// ---- echo canceller ------------------------------------------------------------------

namespace {

// The canceller request of a port's line; false when the chip refused.
bool switchLec(int fd, int32_t lineID, bool on, int32_t* lookup)
{
    RM_SVIP_RU_t unit{};
    *lookup = SVIP_RM_LineIdRULecGet(lineID, &unit);
    if (*lookup != SVIP_RM_Success)
        return false;
    qv_vc_lec rec{};
    rec.dev = unit.nDev;
    rec.ch = unit.nCh;
    rec.on = on ? 1 : 0;
    rec.mode = on ? 1 : 2;
    return qv_vc_request(fd, QV_VC_LEC_SET, &rec) == 0;
}

} // namespace

void Vinetic::enableLEC(int port, int channel, bool)
{
    Lock lock(deviceLock);
    _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!phone || !validChannel(channel))
        return;
    if (lecHeld[port][channel]) {
        QV_LOG(DEBUG, "Vinetic::enableLEC, LEC already held by channel " << channel << " of port " << port);
        return;
    }
    if (lecUsers[port] == 0) {
        int32_t lookup = 0;
        if (!switchLec(fd, phone->lineID, true, &lookup)) {
            if (lookup != SVIP_RM_Success)
                QV_LOG(DEBUG, "VineticRM::enableLec, Err, SVIP_RM_LineIdRULecGet returned " << lookup
                                                                                             << QV_VINETIC_LOC);
            else
                QV_LOG(ERROR, "Vinetic::enableLEC, Failed to enable LEC on port " << port);
            return;
        }
        lecHeld[port][channel] = true;
        lecUsers[port] = 1;
        QV_LOG(INFO, "Vinetic::enableLEC, LEC is enabled on port " << port);
        return;
    }
    lecHeld[port][channel] = true;
    lecUsers[port] = lecHeld[port][0] + lecHeld[port][1];
    QV_LOG(DEBUG, "Vinetic::enableLEC, LEC already is enabled on port " << port);
}

void Vinetic::disableLEC(int port, int channel, bool)
{
    Lock lock(deviceLock);
    _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!phone || !validChannel(channel))
        return;
    if (!lecHeld[port][channel]) {
        QV_LOG(DEBUG, "Vinetic::disableLEC, LEC not held by channel " << channel << " of port " << port
                                                                      << ", usage stays " << lecUsers[port]);
        return;
    }
    if (lecUsers[port] == 1) {
        int32_t lookup = 0;
        if (!switchLec(fd, phone->lineID, false, &lookup)) {
            if (lookup != SVIP_RM_Success)
                QV_LOG(DEBUG, "VineticRM::disableLEC, Err, SVIP_RM_LineIdRULecGet returned " << lookup
                                                                                              << QV_VINETIC_LOC);
            else
                QV_LOG(ERROR, "Vinetic::disableLEC, Failed to disable LEC on port " << port);
            return;
        }
        lecHeld[port][channel] = false;
        lecUsers[port] = 0;
        QV_LOG(INFO, "Vinetic::disableLEC, LEC is disabled on port " << port);
        return;
    }
    lecHeld[port][channel] = false;
    lecUsers[port] = lecHeld[port][0] + lecHeld[port][1];
    QV_LOG(DEBUG, "Vinetic::disableLEC, LEC is still used by other channel of port " << port);
}

int Vinetic::lecCount(int port)
{
    Lock lock(deviceLock);
    return validPort(port) ? lecUsers[port] : 0;
}

// ---- fax and modem pass-through --------------------------------------------------------

void Vinetic::preFaxXmit(int port, int channel)
{
    Lock lock(deviceLock);
    if (!validPort(port) || !validChannel(channel))
        return;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    QV_LOG(DEBUG, "Vinetic::preFaxXmit, Setting fax passthrough options for port " << port << ":" << channel);
    disableDetectFaxModem(port, channel);
    disableLEC(port, channel, false);
    setVAD(port, channel, false);
    setJB(port, channel, account->getJBType(), account->getJBLength(), false);
    enableDetectFaxSilence(port, channel);
    faxPassThrough[port][channel] = true;
}

void Vinetic::postFaxXmit(int port, int channel)
{
    Lock lock(deviceLock);
    if (!validPort(port) || !validChannel(channel))
        return;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    QV_LOG(DEBUG, "Vinetic::postFaxXmit, Reverting fax passthrough options for port " << port << ":" << channel);
    enableLEC(port, channel, false);
    setVAD(port, channel, account->getEnableVAD());
    setJB(port, channel, account->getJBType(), account->getJBLength(), true);
    faxPassThrough[port][channel] = false;
}
