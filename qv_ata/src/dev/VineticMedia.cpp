// Media streams of the voice device front-end: RTP and SRTP start and stop on
// the coder serving a port's call channel, the RTP numbering kept across
// restarts, the statistics, the hot-line bridge, T.38 fax relay sessions and
// the voice-prompt stream with its host socket on the chip's internal link.
//
// A stream's NAT rule is tracked per coder (natRule): it is installed by a
// start and removed by the stop that follows, or at once by a T.38 start the
// chip refused, so no rule outlives its stream.
//
// A negotiated SRTP suite whose key is missing starts no stream: the peer
// expects SRTP, so the coder stays configured and idle and an error is
// logged.
//
// Random numbers (sequence bases, SSRC, timestamp starts) come from the
// kernel's random source.
#include "ConfigManager.h"
#include "DeviceCallControl.h"
#include "Lock.h"
#include "SDPMedia.h"
#include "SIPAccount.h"
#include "Vinetic.h"
#include "VineticCoderConfig.h"
#include "VineticInternal.h"
#include "dbgstream.h"
#include "qv_root.h"
#include "svip/svip_lib.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using vinetic::validChannel;
using vinetic::validPort;

namespace {

// Highest UDP port farEndConfig takes to belong to chip device 0 when the far end is this gateway
// itself: 50031 still selects device 0, 50032 selects device 1.
const uint16_t LAST_CHIP_PORT = 50031;
// These two values are the answers of getSrtpStatus that mean a suite was negotiated; startRTP
// treats any other status as a stream without SRTP.
const int SRTP_AES_80 = 2;
const int SRTP_AES_32 = 3;
// Authentication tag lengths in bytes: 10 bytes are 80 bits, 4 bytes are 32 bits.
const uint32_t SRTP_TAG_80 = 10;
const uint32_t SRTP_TAG_32 = 4;
// A key string holds the 16-byte master key followed directly by the 14-byte salt, 30 bytes in
// all; loadSrtpKeys cuts it at this offset.
const unsigned SRTP_KEY_BYTES = 16;
const unsigned SRTP_SALT_BYTES = 14;

// The prompt stream's ends on the internal link of chip device 0.
const char* const PROMPT_HOST_ADDRESS = "10.2.1.81";
const unsigned char PROMPT_HOST_MAC[6] = {0x00, 0x03, 0x19, 0x00, 0x15, 0x80};
// The host end towards any other chip device.
const char* const OTHER_LINK_HOST_ADDRESS = "10.2.2.1";
const uint8_t PROMPT_OPT44 = 0x38;
const uint8_t PROMPT_OPT46 = 5;
// Also the index of the prompt codec in the enc and dec arrays of the payload table, so the
// encoder setting and the table entry have to use the same number.
const uint32_t PROMPT_CODER = 2;    // G.723.1 5.3 kbit/s
const uint32_t PROMPT_PTIME = 7;    // 30 ms
const uint8_t PROMPT_EVENT_PT = 101;

// Yields any 32-bit value except all ones, which is folded to 0.
uint32_t random32()
{
    uint32_t v = 0;
    qv_random_bytes(&v, sizeof v);
    return v == 0xFFFFFFFFu ? 0 : v;
}

// The remainder by 65535 gives a base from 0 to 65534: a draw of 65534 stays as it is, 65535
// becomes 0 and 65536 becomes 1. The first packet is numbered one above the base.
uint16_t randomSequenceBase()
{
    uint32_t v = 0;
    qv_random_bytes(&v, sizeof v);
    return static_cast<uint16_t>(v % 65535u);
}

// A dotted quad in network byte order; text that does not convert is 0.
uint32_t addressOf(char const* host)
{
    struct in_addr a {};
    if (!host || inet_aton(host, &a) == 0)
        return 0;
    return a.s_addr;
}

bool hasFarEnd(SDPMedia* media)
{
    char const* host = media ? media->getHost() : nullptr;
    return host && *host && strcmp(host, "0.0.0.0") != 0 && media->getPort() != 0;
}

} // namespace

// ---- helpers -------------------------------------------------------------------------

void Vinetic::installNatRule(_CODEC_t* coder, qv_vc_nat_rule& rule, const char* who, int port, int channel)
{
    // Callers zero the rule before the library call that may fill it in, so a port still at 0
    // means there is no rule to install.
    if (rule.port == 0)
        return;
    if (SVIP_NAT_RuleAdd(&rule) != SVIP_LIB_Success) {
        // Only the log level depends on the caller. In both cases the natRule flag stays as it
        // was, so a rule that was not added is not recorded as installed.
        if (strcmp(who, "startT38") == 0)
            QV_LOG(DEBUG, "Vinetic::startT38, Failed to add NAT rule for port " << port << ":" << channel);
        else
            QV_LOG(ERROR, "Vinetic::" << who << ", Failed to add NAT rule for port " << port << ":" << channel);
        return;
    }
    // Set only after the add succeeded; removeNatRule relies on it to ask for the removal of
    // nothing but rules that were really added.
    natRule[coder->dev][coder->ch] = true;
}

// Does nothing unless the coder's flag is set, so it may be called on every stop, including
// streams that never had a rule. When the removal fails the flag stays set, and a later call for
// the same coder tries again.
void Vinetic::removeNatRule(_CODEC_t* coder, const char* who)
{
    if (!natRule[coder->dev][coder->ch])
        return;
    qv_vc_nat_rule rule{};
    // The rule is named by its port alone, the coder's own UDP port. udpPort is kept in host byte
    // order, the rule needs network order.
    rule.port = htons(coder->udpPort);
    if (SVIP_NAT_RuleRemove(&rule) != SVIP_LIB_Success) {
        if (strcmp(who, "stopT38") == 0)
            QV_LOG(WARNING, "Vinetic::stopT38, Failed to remove NAT rule");
        else
            QV_LOG(DEBUG, "Vinetic::" << who << ", Failed to remove NAT rule");
        return;
    }
    natRule[coder->dev][coder->ch] = false;
    if (strcmp(who, "stopT38") == 0)
        QV_LOG(DEBUG, "Vinetic::stopT38, Removed NAT rule");
}

// Carries the start as well as the stop requests of encoder and decoder, since all of them take
// just the device and channel of the coder. True means the driver accepted the request.
bool Vinetic::sendCoderStart(_CODEC_t* coder, qv_vc_req req)
{
    qv_vc_line rec{coder->dev, coder->ch};
    return qv_vc_request(fd, req, &rec) >= 0;
}

// Answers from the flag kept by installNatRule and removeNatRule; the NAT itself is not asked.
// validCoder comes before the lookup because dev and ch index the table.
bool Vinetic::natRuleInstalled(int port, int channel)
{
    Lock lock(deviceLock);
    _CODEC_t* coder = coderOf(port, channel);
    return coder && validCoder(coder->dev, coder->ch) && natRule[coder->dev][coder->ch];
}

// ---- RTP start and stop ----------------------------------------------------------------

void Vinetic::startRTP(int port, int channel, SDPMedia* media, bool vad, bool dtmfInAudio,
                       SIPAccount::DTMF_METHOD dtmf, bool noLEC, bool fax, int hotlinePeer)
{
    // The mutex is recursive, which the calls below need: getRTPStat, for one, takes it again on
    // the same thread.
    Lock lock(deviceLock);
    QV_LOG(DEBUG, "Vinetic::startRTP, Starting RTP on port " << port << ":" << channel);
    if (!validPort(port) || !validChannel(channel) || !media || !vineticRM)
        return;
    // Records the current WAN address and MAC. It has to run before connectStream, where
    // farEndConfig compares the far end with wanIPAddr to recognise a call to this gateway.
    setIPAndMAC();
    _PHONE_t* phone = vineticRM->getVineticPhone(port);
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    // Stays zero when getRTPStat refuses, as it does for an inactive coder; the numbering below
    // then starts right after the stored base.
    RTPStat stat{};
    getRTPStat(port, channel, stat);

    _CODEC_t* coder = coderOf(port, channel);
    if (!coder || !phone || !account || !validCoder(coder->dev, coder->ch)) {
        QV_LOG(DEBUG, "Vinetic::startRTP, Err, failed to get codec.");
        return;
    }

    // Codec, payload numbers, RTP numbering, DTMF, encoder and decoder.
    vinetic::RtpNumbering numbering;
    // Continues after the packets already sent, modulo 65536. With base 1000 and 70000 packets
    // sent, 70000 % 65536 is 4464 and the stream goes on at 5465; with base 65534 and 5 sent, the
    // sum 65540 wraps to 4.
    numbering.firstSeq = static_cast<uint16_t>(rtpSeqStart[port][channel] + (stat.sent % 65536u) + 1u);
    // The SSRC is the one stored for the call, so a restart looks like the same source to the
    // receiver; only the timestamp start is drawn anew each time.
    numbering.ssrc = rtpRandom[port][channel];
    numbering.firstTimestamp = random32();
    vinetic::CoderConfig cfg =
        vinetic::coderConfig(media, *account, dtmf, vad, dtmfInAudio, noLEC, numbering, port, channel);
    loadCoderConfig(coder, cfg, port, channel);

    // Uses the VAD setting that coderConfig decided on, not the vad argument, which is only one of
    // its inputs.
    setVAD(port, channel, cfg.vad);
    setJB(port, channel, account->getJBType(), account->getJBLength(), true);

    // Without a far end the coder stays configured and idle (a call held
    // with the address 0.0.0.0).
    if (hotlinePeer == -1 && !hasFarEnd(media)) {
        // rtpActive is not set on this path, so a stopRTP that follows finds nothing to stop
        // unless an earlier start had set it. A hot line never ends here, because it does not use
        // the media's address.
        QV_LOG(DEBUG, "Vinetic::startRTP, RTP started on " << port << ":" << channel);
        return;
    }

    // The peer expects SRTP when a suite was negotiated: without both keys
    // the stream would go out in clear, so none is started.
    DeviceCallControl* callControl = DeviceCallControl::installed();
    // Without an installed call control the status is 0, and the stream is treated as one without
    // SRTP.
    int srtpStatus = callControl ? callControl->getSrtpStatus(port, channel) : 0;
    char const* localKey = nullptr;
    char const* peerKey = nullptr;
    bool srtp = srtpStatus == SRTP_AES_80 || srtpStatus == SRTP_AES_32;
    if (srtp) {
        localKey = callControl->getSrtpKey(port, channel);
        // The peer's keys are indexed by suite: 0 for the one with the 80-bit tag, 1 for the one
        // with the 32-bit tag.
        peerKey = media->getSrtpKey(srtpStatus == SRTP_AES_80 ? 0 : 1);
        if (!localKey || !peerKey) {
            QV_LOG(ERROR, "Vinetic::startRTP, SRTP negotiated but key is NULL, not starting RTP on port "
                              << port << ":" << channel);
            return;
        }
    }

    // Comes after the far-end and key checks, so a start that ends at one of them leaves the echo
    // canceller as it was.
    if (!noLEC)
        enableLEC(port, channel, false);
    else
        QV_LOG(DEBUG, "Vinetic::startRTP not enabling LEC because of parameter");

    // Fails only for a hot line whose other port has no coder or phone. The NAT rule is tried last
    // in there, so nothing has to be undone here.
    if (!connectStream(coder, media, hotlinePeer, port, channel))
        return;
    // The keys have to be loaded before startCoders, since the encoder sends as soon as it runs.
    // The log shows the suite as status minus 1, so status 2 is reported as suite 1.
    if (srtp) {
        QV_LOG(INFO, "Vinetic::startRTP, SRTP enabled using suite " << srtpStatus - 1);
        loadSrtpKeys(coder, srtpStatus, localKey, peerKey);
    }
    setCoderGain(coder, phone, "startRTP", port, channel);

    // Start.
    if (fax)
        preFaxXmit(port, channel);
    // A hot line sends whatever direction the media names; any other stream starts its encoder
    // only when the media allows sending. The decoder is started in both cases.
    startCoders(coder, hotlinePeer != -1 || media->canSend(), ERROR, "startRTP", port, channel);
    QV_LOG(DEBUG, "Vinetic::startRTP, RTP started on " << port << ":" << channel);
}

// ---- steps of a stream start (device lock held) ----------------------------------------

void Vinetic::loadCoderConfig(_CODEC_t* coder, vinetic::CoderConfig& cfg, int port, int channel)
{
    // All four records must name the coder before they are sent, because coderConfig is not given
    // one. Each request is tried even if an earlier one was refused.
    cfg.payload.dev = cfg.rtp.dev = cfg.enc.dev = cfg.dec.dev = coder->dev;
    cfg.payload.ch = cfg.rtp.ch = cfg.enc.ch = cfg.dec.ch = coder->ch;
    if (qv_vc_request(fd, QV_VC_PAYLOAD_TABLE_SET, &cfg.payload) < 0)
        QV_LOG(ERROR, "Vinetic::startRTP, Failed to load RTP payload table");
    if (qv_vc_request(fd, QV_VC_RTP_CFG_SET, &cfg.rtp) < 0)
        QV_LOG(ERROR, "Vinetic::startRTP, Failed to set RTP session configuration on port " << port << ":" << channel);
    qv_vc_value dtmfRec{};
    dtmfRec.dev = coder->dev;
    dtmfRec.ch = coder->ch;
    dtmfRec.value = cfg.dtmfMode;
    if (qv_vc_request(fd, QV_VC_DTMF_TX_SET, &dtmfRec) < 0)
        QV_LOG(ERROR, "Vinetic::startRTP, Failed to set DTMF transmit configuration on port " << port << ":"
                                                                                               << channel);
    if (qv_vc_request(fd, QV_VC_ENC_CFG_SET, &cfg.enc) < 0)
        QV_LOG(ERROR, "Vinetic::startRTP, Failed to set encoder on port " << port << ":" << channel);
    if (qv_vc_request(fd, QV_VC_DEC_CFG_SET, &cfg.dec) < 0)
        QV_LOG(ERROR, "Vinetic::startRTP, Failed to set decoder on port " << port << ":" << channel);
}

// False means that the other port of a hot line could not be found. A failure of the library or
// driver calls is only logged and the result is still true, so the start goes on.
bool Vinetic::connectStream(_CODEC_t* coder, SDPMedia* media, int hotlinePeer, int port, int channel)
{
    qv_vc_coder_addr addr{};
    qv_vc_nat_rule rule{};
    int ret;
    if (hotlinePeer != -1) {
        // The far side of a hot line is taken from channel 0, the channel on which mapHotline
        // starts both ports.
        _CODEC_t* other = coderOf(hotlinePeer, 0);
        _PHONE_t* otherPhone = vineticRM->getVineticPhone(hotlinePeer);
        if (!other || !otherPhone) {
            QV_LOG(DEBUG, "Vinetic::startRTP, Err, failed to get other codec");
            return false;
        }
        // Both ends are coders of this gateway, so the destination is given by the other coder's
        // UDP port and the chip device of its phone; there is no MAC or remote address to pass.
        ret = SVIP_libVoIP_CFG_Set(coder->dev, coder->ch, coder->udpPort, other->udpPort, otherPhone->dev, 0,
                                   nullptr, 0, &addr, &rule);
    } else {
        ret = farEndConfig(coder, media, addr, rule, "startRTP", port, channel);
    }
    if (ret != SVIP_LIB_Success)
        QV_LOG(DEBUG, "Vinetic::startRTP, SVIP_libVoIP_CFG_Set FAIL");
    // The library call works on this same record, so the coder's own device and channel are put in
    // after it.
    addr.dev = coder->dev;
    addr.ch = coder->ch;
    if (qv_vc_request(fd, QV_VC_CODER_ADDR_SET, &addr) < 0)
        QV_LOG(ERROR, "Vinetic::startRTP, Failed to configure RTP on port " << port << ":" << channel);
    installNatRule(coder, rule, "startRTP", port, channel);
    return true;
}

// Builds the chip's address record and the NAT rule for a far end named by the media; used by both
// the RTP and the T.38 start. It sends nothing itself: the caller adds device and channel, sends
// the record and installs the rule.
int Vinetic::farEndConfig(_CODEC_t* coder, SDPMedia* media, qv_vc_coder_addr& addr, qv_vc_nat_rule& rule,
                          const char* who, int port, int channel)
{
    uint32_t remote = addressOf(media->getHost());
    unsigned short remotePort = media->getPort();
    if (remote == wanIPAddr) {
        // Another port of this gateway reached through the own WAN
        // address: a chip port addresses chip device 0.
        return SVIP_libVoIP_CFG_Set(coder->dev, coder->ch, coder->udpPort, remotePort,
                                    remotePort > LAST_CHIP_PORT ? 1 : 0, 0, nullptr, 0, &addr, &rule);
    }
    unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
    struct in_addr to;
    to.s_addr = remote;
    if (SVIP_libMAC_AddressForVoIPGet(to, mac) != SVIP_LIB_Success) {
        QV_LOG(DEBUG, "Vinetic::" << who << ", Failed to get target MAC on port " << port << ":" << channel);
        // A failed lookup may have left something in the buffer, so it is cleared; the stream is
        // then configured with an all-zero MAC instead of being given up.
        memset(mac, 0, sizeof mac);
    }
    // Device -1 stands where the other calls pass a chip device number: this far end is not a
    // coder of the gateway and is reached by MAC and address.
    return SVIP_libVoIP_CFG_Set(coder->dev, coder->ch, coder->udpPort, remotePort, -1, 0, mac, remote, &addr, &rule);
}

// Both strings must hold at least 30 bytes. They are copied by fixed length and not as text, so a
// zero byte inside a key does not cut it short.
void Vinetic::loadSrtpKeys(_CODEC_t* coder, int srtpStatus, char const* localKey, char const* peerKey)
{
    // The peer's key and salt for receiving, ours for sending.
    struct Part {
        // Direction 1 is receiving and 0 is sending; part 0 is the key and 1 the salt. The four
        // entries thus cover both halves for both directions.
        uint32_t dir;
        uint32_t part;
        char const* bytes;
    } parts[4] = {{1, 0, peerKey}, {1, 1, peerKey + SRTP_KEY_BYTES}, {0, 0, localKey},
                  {0, 1, localKey + SRTP_KEY_BYTES}};
    for (const Part& p : parts) {
        qv_vc_srtp_key key{};
        key.dev = coder->dev;
        key.ch = coder->ch;
        key.dir = p.dir;
        key.part = p.part;
        // The salt record holds the 14-byte salt and two bytes of no
        // meaning (zero); nothing past the 30-byte key is read.
        memcpy(key.key, p.bytes, p.part == 0 ? SRTP_KEY_BYTES : SRTP_SALT_BYTES);
        if (qv_vc_request(fd, QV_VC_SRTP_KEY_SET, &key) != 0)
            QV_LOG(ERROR, (p.part == 0 ? "Vinetic::startRTP, Failed to configure SRTP MKI KEY"
                                       : "Vinetic::startRTP, Failed to configure SRTP MKI SALT"));
    }
    qv_vc_srtp_cfg on{};
    on.dev = coder->dev;
    on.ch = coder->ch;
    on.on = 1;
    on.word12 = 1;
    on.word16 = 0;
    on.word48 = 1;
    // Status 2 selects the 10-byte tag, status 3 the 4-byte one; startRTP calls this with no other
    // status.
    on.tagLen = srtpStatus == SRTP_AES_80 ? SRTP_TAG_80 : SRTP_TAG_32;
    if (qv_vc_request(fd, QV_VC_SRTP_CFG_SET, &on) != 0)
        QV_LOG(ERROR, "Vinetic::startRTP, Failed to configure SRTP");
}

void Vinetic::setCoderGain(_CODEC_t* coder, _PHONE_t* phone, const char* who, int port, int channel)
{
    qv_vc_coder_gain gain{};
    gain.dev = coder->dev;
    gain.ch = coder->ch;
    // The gains are stored per phone line and applied to the coder, so they are looked up with the
    // phone's device and channel, which may differ from the coder's. The transmit gain goes to the
    // encoder, the receive gain to the decoder.
    gain.encDb = txGain[phone->dev][phone->ch];
    gain.decDb = rxGain[phone->dev][phone->ch];
    if (qv_vc_request(fd, QV_VC_CODER_GAIN_SET, &gain) < 0)
        QV_LOG(ERROR, "Vinetic::" << who << ", Failed to set encoder/decoder volume on port " << port << ":"
                                  << channel << " to " << gain.encDb << ":" << gain.decDb);
    else
        QV_LOG(ERROR, "Vinetic::" << who << ", Set encoder/decoder volume on port " << port << ":" << channel
                                  << " to " << gain.encDb << ":" << gain.decDb);
}

// Starts the decoder and, on request, the encoder. Either one succeeding marks the coder active,
// so a stream that only receives can still be stopped. The failure argument is the log level for a
// refused start.
void Vinetic::startCoders(_CODEC_t* coder, bool encoder, LOG_PRIORITY failure, const char* who, int port,
                          int channel)
{
    if (encoder) {
        if (sendCoderStart(coder, QV_VC_ENC_START))
            rtpActive[coder->dev][coder->ch] = true;
        else
            QV_LOG(failure, "Vinetic::" << who << ", Failed to start encoder on port " << port << ":" << channel);
    }
    if (sendCoderStart(coder, QV_VC_DEC_START))
        rtpActive[coder->dev][coder->ch] = true;
    else
        QV_LOG(failure, "Vinetic::" << who << ", Failed to start decoder on port " << port << ":" << channel);
}

void Vinetic::stopRTP(int port, int channel, bool keepLEC)
{
    Lock lock(deviceLock);
    QV_LOG(DEBUG, "Vinetic::stopRTP, Stopping RTP on port " << port << ":" << channel);
    _CODEC_t* coder = coderOf(port, channel);
    if (!coder || !validCoder(coder->dev, coder->ch)) {
        QV_LOG(DEBUG, "Vinetic::stopRTP, Err, failed to get codec." << QV_VINETIC_LOC);
        return;
    }
    // Also covers a stream that was configured but left idle for lack of a far end, so stopping
    // twice or stopping a held call does nothing.
    if (!rtpActive[coder->dev][coder->ch]) {
        QV_LOG(DEBUG, "Vinetic::stopRTP, Port " << port << ":" << channel << " not active, returning");
        return;
    }
    // A reference into the table, so that setting it to -1 below also clears the entry. A prompt
    // stream is ended by this method too, and its host socket is closed here.
    int& socket = ivrSocket[coder->dev][coder->ch];
    if (socket != -1) {
        QV_LOG(DEBUG, "Vinetic::stopRTP, Closing IVR socket for coder " << coder->dev << " " << coder->ch);
        close(socket);
        socket = -1;
    }
    // Both stops are sent even when only the decoder was started, as the flag does not tell which
    // of the two runs.
    if (!sendCoderStart(coder, QV_VC_ENC_STOP))
        QV_LOG(WARNING, "Failed to stop encoder on port " << port << ":" << channel);
    if (!sendCoderStart(coder, QV_VC_DEC_STOP))
        QV_LOG(WARNING, "Failed to stop decoder on port " << port << ":" << channel);
    // The zeroed record has its on field at 0, which switches SRTP off. It is sent for every
    // stream, so the next one on this coder does not inherit the setting.
    qv_vc_srtp_cfg off{};
    off.dev = coder->dev;
    off.ch = coder->ch;
    if (qv_vc_request(fd, QV_VC_SRTP_CFG_SET, &off) != 0)
        QV_LOG(ERROR, "Vinetic::stopRTP, Failed to disable SRTP");
    if (faxPassThrough[port][channel])
        postFaxXmit(port, channel);
    removeNatRule(coder, "stopRTP");
    // keepLEC lets the caller stop the stream and leave the echo canceller running on the line.
    if (!keepLEC)
        disableLEC(port, channel, false);
    rtpActive[coder->dev][coder->ch] = false;
    QV_LOG(DEBUG, "Vinetic::stopRTP, RTP stopped on port " << port << ":" << channel);
}

// ---- statistics and numbering ----------------------------------------------------------

bool Vinetic::getRTPStat(int port, int channel, RTPStat& stat)
{
    Lock lock(deviceLock);
    _CODEC_t* coder = coderOf(port, channel);
    if (!coder || !validCoder(coder->dev, coder->ch)) {
        QV_LOG(DEBUG, "Vinetic::getRTPStat, Err, failed to get codec." << QV_VINETIC_LOC);
        return false;
    }
    // The counters can be read only while the coder is active. A caller that needs them, such as
    // updateRTPSeq, therefore has to run before stopRTP.
    if (!rtpActive[coder->dev][coder->ch])
        return false;
    // The earlier returns leave the caller's structure untouched; from here on it is cleared, so a
    // refused request leaves zeros.
    stat = RTPStat{};
    qv_vc_rtp_stats rec{};
    rec.dev = coder->dev;
    rec.ch = coder->ch;
    if (qv_vc_request(fd, QV_VC_RTP_STATS_GET, &rec) < 0) {
        QV_LOG(INFO, "Failed to get RTP Stats on port " << port << ":" << channel);
        return false;
    }
    stat.sent = rec.sent;
    // The loss count is a signed 24-bit number, negative when duplicates outnumber losses. Bit 23
    // is extended upwards: 0xFFFFFE becomes 0xFFFFFFFE, which is -2, while 0x000005 stays 5.
    uint32_t lost = rec.lost24 & 0xffffffu;
    stat.lost = static_cast<int32_t>((lost & 0x800000u) ? (lost | 0xff000000u) : lost);
    stat.jitter = rec.jitter;
    return true;
}

// Draws a new sequence base and SSRC. Later starts on this port and channel build on them, so
// calling it in the middle of a call would make the stream look like a new source.
void Vinetic::initRTPSessData(int port, int channel)
{
    Lock lock(deviceLock);
    if (!validPort(port) || !validChannel(channel))
        return;
    rtpSeqStart[port][channel] = randomSequenceBase();
    rtpRandom[port][channel] = random32();
}

// With both values at 0, a start that follows without initRTPSessData would begin at sequence
// number 1 with SSRC 0.
void Vinetic::resetRTPSessData(int port, int channel)
{
    Lock lock(deviceLock);
    if (!validPort(port) || !validChannel(channel))
        return;
    rtpSeqStart[port][channel] = 0;
    rtpRandom[port][channel] = 0;
}

// Moves the base past what the running stream has sent, so the next start goes on above it. With
// base 1000 and 500 packets sent, numbers 1001 to 1500 are used; the base becomes 1501 and a start
// after the stop begins at 1502.
void Vinetic::updateRTPSeq(int port, int channel)
{
    Lock lock(deviceLock);
    if (!validPort(port) || !validChannel(channel))
        return;
    RTPStat stat{};
    // For an inactive coder the count is taken as 0, and the base still moves on by one.
    if (!getRTPStat(port, channel, stat))
        stat.sent = 0;
    rtpSeqStart[port][channel] = static_cast<uint16_t>(rtpSeqStart[port][channel] + stat.sent + 1u);
}

bool Vinetic::getFullCodecSupport(int port, int channel)
{
    Lock lock(deviceLock);
    return validPort(port) && validChannel(channel) && fullCodecSupport[port][channel];
}

// ---- hot line --------------------------------------------------------------------------

void Vinetic::mapHotline(int portA, int portB, SDPMedia* media)
{
    // Held across both starts, so no other thread can act on the pair while only one side runs.
    // Each call names the other port as its peer; DTMF stays in the audio, VAD is off and the echo
    // canceller is on.
    Lock lock(deviceLock);
    startRTP(portA, 0, media, false, true, SIPAccount::IN_AUDIO, false, false, portB);
    startRTP(portB, 0, media, false, true, SIPAccount::IN_AUDIO, false, false, portA);
}

void Vinetic::unmapHotline(int portA, int portB)
{
    Lock lock(deviceLock);
    // A side that is already inactive is skipped by stopRTP, so a half-started hot line can be
    // taken down the same way.
    stopRTP(portA, 0, false);
    stopRTP(portB, 0, false);
}

// ---- T.38 ------------------------------------------------------------------------------

void Vinetic::startT38(int port, int channel, SDPMedia* media)
{
    Lock lock(deviceLock);
    QV_LOG(DEBUG, "Vinetic::startT38, Starting T38 on port " << port << ":" << channel);
    _CODEC_t* coder = coderOf(port, channel);
    if (!coder || !media || !validCoder(coder->dev, coder->ch)) {
        QV_LOG(DEBUG, "Vinetic::startT38, Err, failed to get codec.");
        return;
    }
    qv_vc_fax_datapump pump{};
    pump.dev = coder->dev;
    pump.ch = coder->ch;
    pump.word[0] = 320;
    pump.word[1] = 320;
    pump.word[2] = 223;
    pump.word[3] = 32;
    if (qv_vc_request(fd, QV_VC_FAX_DATAPUMP_SET, &pump) < 0) {
        QV_LOG(INFO, "Vinetic::startT38, Failed to set fax data pump on " << port << ":" << channel);
        return;
    }
    QV_LOG(DEBUG, "Vinetic::startT38, Fax data pump set");

    qv_vc_t38 session{};
    session.dev = coder->dev;
    session.ch = coder->ch;
    // Attribute 1 is the bit rate, capped at T38_MAX_BIT_RATE; a lower rate is passed on as it is.
    int rate = media->getT38Attr(1);
    session.maxBitRate = static_cast<uint32_t>(rate > SDPMedia::T38_MAX_BIT_RATE ? SDPMedia::T38_MAX_BIT_RATE : rate);
    // Only the value 1 is kept; anything else, including 0, selects method 2.
    session.tcf = media->getT38Attr(2) == 1 ? 1 : 2;
    session.word8 = 2;
    // Any nonzero value switches error correction on. The same flag sets the session record here
    // and the mode and depth in the fax configuration below, so the two cannot disagree.
    bool fec = media->getT38Attr(5) != 0;
    session.ec = fec ? 1 : 0;
    session.version = 0; // whatever version the peer names
    session.maxBuffer = static_cast<uint16_t>(media->getT38Attr(3));
    session.maxDatagram = static_cast<uint16_t>(media->getT38Attr(4));

    qv_vc_fax_cfg faxCfg{};
    faxCfg.dev = coder->dev;
    faxCfg.ch = coder->ch;
    faxCfg.word8 = 14;
    faxCfg.word12 = 20;
    faxCfg.ecMode = fec ? 2 : 0;
    faxCfg.half18 = 50;
    faxCfg.half20 = 2000;
    faxCfg.half22 = 410;
    faxCfg.byte24 = 13;
    faxCfg.byte25 = 1;
    faxCfg.ecDepth = fec ? 1 : 4;
    faxCfg.byte27 = 4;
    faxCfg.byte28 = 2;
    faxCfg.byte29 = 0xC5;
    faxCfg.byte30 = 0;
    // Up to here no address, NAT rule or echo canceller has been touched, so a refusal can simply
    // return.
    if (qv_vc_request(fd, QV_VC_FAX_CFG_SET, &faxCfg) < 0) {
        QV_LOG(WARNING, "Vinetic::startT38, Failed to configure fax on " << port << ":" << channel);
        return;
    }
    QV_LOG(DEBUG, "Vinetic::startT38, Fax set");

    // The WAN address is the one the last RTP start recorded.
    qv_vc_coder_addr addr{};
    qv_vc_nat_rule rule{};
    int ret = farEndConfig(coder, media, addr, rule, "startT38", port, channel);
    if (ret != SVIP_LIB_Success)
        QV_LOG(DEBUG, "Vinetic::startT38, SVIP_libVoIP_CFG_Set FAIL");
    addr.dev = coder->dev;
    addr.ch = coder->ch;
    // Set after farEndConfig, which works on the whole record and might otherwise overwrite them.
    addr.opt4 = 1;
    addr.opt92 = 1;
    addr.opt96 = 1;
    if (qv_vc_request(fd, QV_VC_CODER_ADDR_SET, &addr) < 0)
        QV_LOG(ERROR, "Vinetic::startT38 Failed to configure RTP on port " << port << ":" << channel);
    installNatRule(coder, rule, "startT38", port, channel);

    // Notes whether T.38 itself took the canceller away: it was held before and is no longer held
    // after disableLEC. If it was already off, the flag is false and stopT38 leaves it off.
    bool held = lecHeld[port][channel];
    disableLEC(port, channel, false);
    lecTakenByT38[port][channel] = held && !lecHeld[port][channel];

    if (qv_vc_request(fd, QV_VC_T38_START, &session) < 0) {
        QV_LOG(WARNING, "Vinetic::startT38, Failed to start fax on " << port << ":" << channel);
        // No session runs, so nothing will stop it: its rule goes now.
        removeNatRule(coder, "startT38");
    } else {
        // Cleared for the new session, so that an error seen in an earlier one on this coder is
        // not taken for its own.
        t38ErrorSeen[coder->dev][coder->ch] = false;
        t38Active[coder->dev][coder->ch] = true;
    }
    QV_LOG(DEBUG, "Vinetic::startT38, T.38 started on " << port << ":" << channel);
}

void Vinetic::stopT38(int port, int channel)
{
    Lock lock(deviceLock);
    QV_LOG(DEBUG, "Vinetic::stopT38, Stopping T38 on port " << port << ":" << channel);
    _CODEC_t* coder = coderOf(port, channel);
    if (!coder || !validCoder(coder->dev, coder->ch)) {
        QV_LOG(DEBUG, "Vinetic::stopT38, Err, failed to get codec." << QV_VINETIC_LOC);
        return;
    }
    // The echo canceller comes back as the T.38 start found it: a call that
    // ends in T.38 leaves the line with it off, as a voice call does (a
    // voice stream after the fax switches it on itself).
    auto giveBackLec = [&] {
        // The flag is cleared before the canceller is enabled, so a second stop does not switch it
        // on again.
        if (lecTakenByT38[port][channel]) {
            lecTakenByT38[port][channel] = false;
            enableLEC(port, channel, false);
        }
    };
    // Reached also after a start the chip refused: the canceller was already taken by then, so it
    // is given back here although no session runs.
    if (!t38Active[coder->dev][coder->ch]) {
        giveBackLec();
        QV_LOG(DEBUG, "Vinetic::stopT38, Channel not active, returning");
        return;
    }
    qv_vc_line rec{coder->dev, coder->ch};
    if (qv_vc_request(fd, QV_VC_T38_STOP, &rec) < 0)
        QV_LOG(WARNING, "Vinetic::stopT38, Failed to stop T38 session on " << port << ":" << channel);
    else
        QV_LOG(DEBUG, "Vinetic::stopT38, Stopped T38 session on " << port << ":" << channel);
    // The rule, the echo canceller and the active flag are dealt with even if the chip refused the
    // stop, so the port is not left marked as busy with T.38.
    removeNatRule(coder, "stopT38");
    giveBackLec();
    disableDetectFaxSilence(port, channel);
    t38Active[coder->dev][coder->ch] = false;
    QV_LOG(DEBUG, "Vinetic::stopT38, T38 stopped on port " << port << ":" << channel);
}

// ---- voice prompt stream ------------------------------------------------------------------

void Vinetic::startRTPForVP(int port, int channel)
{
    Lock lock(deviceLock);
    setIPAndMAC();
    _CODEC_t* coder = coderOf(port, channel);
    // The port is checked before the lookup, so an invalid one or a missing resource manager gives
    // a null phone and ends the start below.
    _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    if (!coder || !phone || !validCoder(coder->dev, coder->ch)) {
        QV_LOG(DEBUG, "Vinetic::startRTPForVP, Err, failed to get codec." << QV_VINETIC_LOC);
        return;
    }
    // Zeroed first, so the prompt codec is the only entry with a payload number; the same number
    // serves both directions.
    qv_vc_payload_table table{};
    table.dev = coder->dev;
    table.ch = coder->ch;
    table.enc[PROMPT_CODER] = static_cast<uint8_t>(SDPPayload::G723.getPayloadType());
    table.dec[PROMPT_CODER] = static_cast<uint8_t>(SDPPayload::G723.getPayloadType());
    if (qv_vc_request(fd, QV_VC_PAYLOAD_TABLE_SET, &table) < 0)
        QV_LOG(WARNING, "Vinetic::startRTPForVP, Failed to load RTP payload table");

    qv_vc_rtp_cfg rtp{};
    rtp.dev = coder->dev;
    rtp.ch = coder->ch;
    // The prompt has numbers of its own and leaves rtpSeqStart and rtpRandom alone, so the
    // numbering of the call on this port and channel is not disturbed.
    rtp.seq = randomSequenceBase();
    rtp.ssrc = random32();
    rtp.timestamp = random32();
    rtp.eventMode = 1;
    rtp.option = 0;
    rtp.eventPt = PROMPT_EVENT_PT;
    rtp.eventPtRx = 0;
    if (qv_vc_request(fd, QV_VC_RTP_CFG_SET, &rtp) < 0)
        QV_LOG(WARNING, "Vinetic::startRTPForVP, Failed to set RTP session configuration on port " << port << ":"
                                                                                                    << channel);
    qv_vc_value dtmf{};
    dtmf.dev = coder->dev;
    dtmf.ch = coder->ch;
    dtmf.value = 1;
    if (qv_vc_request(fd, QV_VC_DTMF_TX_SET, &dtmf) < 0)
        QV_LOG(ERROR, "Vinetic::startRTPForVP, Failed to set DTMF transmit configuration on port " << port << ":"
                                                                                                    << channel);
    qv_vc_enc_cfg enc{};
    enc.dev = coder->dev;
    enc.ch = coder->ch;
    enc.coder = PROMPT_CODER;
    enc.ptime = PROMPT_PTIME;
    enc.packing = 0;
    if (qv_vc_request(fd, QV_VC_ENC_CFG_SET, &enc) < 0)
        QV_LOG(WARNING, "Vinetic::startRTPForVP, Failed to set encoder on port " << port << ":" << channel);
    qv_vc_dec_cfg dec{};
    dec.dev = coder->dev;
    dec.ch = coder->ch;
    if (qv_vc_request(fd, QV_VC_DEC_CFG_SET, &dec) < 0)
        QV_LOG(ERROR, "Vinetic::startRTPForVP, Failed to set decoder on port " << port << ":" << channel);

    enableLEC(port, channel, false);
    setVAD(port, channel, false);
    setJB(port, channel, 0, 0, true);

    // Both ends on the chip's internal link; the stream never reaches the
    // WAN, so no NAT rule.
    qv_vc_coder_addr addr{};
    addr.dev = coder->dev;
    addr.ch = coder->ch;
    unsigned int chipIp = 0;
    // Chip device 0 reaches the host at the fixed link address and MAC; for any other device the
    // host end is the second link address with the WAN MAC that setIPAndMAC recorded above.
    if (coder->dev == 0) {
        memcpy(addr.dstMac, PROMPT_HOST_MAC, 6);
        addr.dstIp = addressOf(PROMPT_HOST_ADDRESS);
    } else {
        memcpy(addr.dstMac, wanMacAddr, 6);
        addr.dstIp = addressOf(OTHER_LINK_HOST_ADDRESS);
    }
    // The source end is the chip device itself, with the MAC and address the library reports for
    // it.
    SVIP_libDevMAC_Get(coder->dev, addr.srcMac);
    SVIP_libDevIP_Get(coder->dev, &chipIp);
    addr.srcIp = chipIp;
    // Both ends use the coder's UDP port number. The host socket below binds the same number, and
    // a change to one without the other would leave the prompt stream unconnected.
    addr.dstPort = htons(coder->udpPort);
    addr.srcPort = htons(coder->udpPort);
    addr.srcPort2 = htons(coder->udpPort);
    addr.opt44 = PROMPT_OPT44;
    addr.opt46 = PROMPT_OPT46;
    addr.opt92 = 1;
    addr.opt96 = 1;
    if (qv_vc_request(fd, QV_VC_CODER_ADDR_SET, &addr) < 0)
        QV_LOG(ERROR, "Vinetic::StartRTPForVP, Failed to configure RTP on port " << port << ":" << channel);

    setCoderGain(coder, phone, "startRTPForVP", port, channel);
    startCoders(coder, true, WARNING, "startRTPForVP", port, channel);

    // A prompt started again without a stop would lose the old descriptor, so a socket still in
    // the table is closed first.
    int& sock = ivrSocket[coder->dev][coder->ch];
    if (sock != -1) {
        close(sock);
        sock = -1;
    }
    // The descriptor belongs to the ivrSocket table and is closed by stopRTP or the next prompt
    // start. Close-on-exec keeps it out of programs the process launches, which would otherwise
    // hold the port.
    sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        // The table uses exactly -1 for no socket, the value that stopRTP and getIVRsocket rely
        // on.
        sock = -1;
        return;
    }
    // In the host simulation the link address stands for itself only where
    // it is configured; elsewhere a loopback address takes its place.
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    // Bound to the host end of the link, the address the chip was given as destination, and not to
    // all interfaces.
    local.sin_addr.s_addr = qv_vc_link_address(addr.dstIp);
    local.sin_port = htons(coder->udpPort);
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0)
        QV_LOG(ERROR, "Vinetic::startRTPForVP, Failed to bind RTP port " << coder->udpPort);
    else
        QV_LOG(DEBUG, "Vinetic::startRTPForVP, Created IVR socket on " << coder->udpPort);
}

int Vinetic::getIVRsocket(int port, int channel)
{
    Lock lock(deviceLock);
    _CODEC_t* coder = coderOf(port, channel);
    if (!coder || !validCoder(coder->dev, coder->ch)) {
        QV_LOG(DEBUG, "Vinetic::getIVRSocket, Err, failed to get codec." << QV_VINETIC_LOC);
        return -1;
    }
    // The value is -1 when no prompt socket is open. The caller must not close the descriptor: the
    // table still owns it, and stopRTP would later close a number that may be in use for something
    // else.
    return ivrSocket[coder->dev][coder->ch];
}

// Returns the coder's UDP port in host byte order, or 0xffff when there is no coder. No validCoder
// test is needed, because dev and ch are not used as indexes here.
int Vinetic::getPhonePort(int port, int channel)
{
    Lock lock(deviceLock);
    _CODEC_t* coder = coderOf(port, channel);
    if (!coder) {
        QV_LOG(DEBUG, "Vinetic::getPhonePort, Err, failed to get codec." << QV_VINETIC_LOC);
        return 0xffff;
    }
    return coder->udpPort;
}

int Vinetic::getPhoneIP(int port)
{
    Lock lock(deviceLock);
    _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
    // The device number indexes chipIPAddr, so one outside the table counts as no phone. A result
    // of 0 means no address.
    if (!phone || phone->dev >= CHIPS)
        return 0;
    // The address is passed through an int, so one with its top bit set comes out negative;
    // callers should compare with 0 and not test for a positive value.
    return static_cast<int>(qv_vc_link_address(chipIPAddr[phone->dev]));
}
