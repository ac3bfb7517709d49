// The simulated chip's coder channels: their settings (jitter buffer, VAD,
// echo canceller, payload numbers, RTP and DTMF modes, codec, far end, gains)
// and their streams (SRTP, encoder and decoder, statistics, fax relay).
#include "ChipSim.h"

#include <algorithm>
#include <cstring>

namespace {

// Serves both the RTP event mode and the DTMF setting. The codes are single bits and cannot be
// combined: 1, 2 and 4 pass, while 0 and 3 are refused.
bool validTxMode(uint32_t m)
{
    return m == 1 || m == 2 || m == 4;
}

bool validCoderCode(uint32_t c)
{
    switch (c) {
    case 1: case 2: case 7: case 8: case 9: case 12: case 13: case 14: case 15: case 16: case 17: case 18:
        return true;
    default:
        return false;
    }
}

// Codes 1 and 3 fall in the gaps and are refused, as is anything above 10.
bool validPtimeCode(uint32_t c)
{
    // 0 leaves the device's default packet time (20 ms).
    return c == 0 || c == 2 || (c >= 4 && c <= 10);
}

} // namespace

// Each case checks its whole record before storing anything, so a refused request (-1) leaves the
// coder's earlier settings in place. The caller holds the mutex. A new case must keep that order
// and check the channel before using it as an index.
int ChipSim::coderRequestLocked(qv_vc_req req, void* record)
{
    auto& hdr = as<qv_vc_line>(record);
    switch (req) {
    case QV_VC_JB_SET: {
        auto& r = as<qv_vc_jb>(record);
        if (!coderOk(record) || r.minimum > r.maximum)
            return -1;
        coders[r.ch].jb = r;
        coders[r.ch].jbSet = true;
        return 0;
    }
    case QV_VC_VAD_SET: {
        auto& r = as<qv_vc_value>(record);
        if (!coderOk(record) || r.value > 1)
            return -1;
        coders[r.ch].vad = r.value == 1;
        return 0;
    }
    case QV_VC_LEC_SET: {
        auto& r = as<qv_vc_lec>(record);
        if (!devOk(r.dev) || r.on > 1)
            return -1;
        // The record names a channel but not its unit type, so the larger of the two unit counts
        // is the limit. With 16 lines and 32 PCM channels, for example, channel 31 would pass and
        // 32 would be refused.
        if (r.ch >= std::max(unitCount(r.dev, QV_VC_UNIT_ALM), unitCount(r.dev, QV_VC_UNIT_PCM)))
            return -1;
        lec[{r.dev, r.ch}] = r.on == 1;
        return 0;
    }
    case QV_VC_RFC2833_SEND: {
        auto& r = as<qv_vc_rfc2833>(record);
        // RFC 2833 numbers the sixteen DTMF keys 0 to 15 and the hook flash 16.
        if (!coderOk(record) || r.event > 16)
            return -1;
        Coder& k = coders[r.ch];
        // Counts accepted requests, including those that never reach the wire because the encoder
        // is stopped or in another event mode.
        k.rfc2833Sent++;
        // A running encoder in RFC 2833 mode sends the event on the wire.
        if (k.encRunning && k.rtp.eventMode == 2) {
            k.pendingEvents.emplace_back(r.event, r.duration);
            // A full queue drops its oldest entry: a 17th unsent event pushes out the first, and
            // the request still succeeds.
            while (k.pendingEvents.size() > 16)
                k.pendingEvents.pop_front();
        }
        k.rfc2833Events.emplace_back(r.event, r.duration);
        while (k.rfc2833Events.size() > 16)
            k.rfc2833Events.pop_front();
        return 0;
    }
    case QV_VC_PAYLOAD_TABLE_SET:
        if (!coderOk(record))
            return -1;
        coders[hdr.ch].payload = as<qv_vc_payload_table>(record);
        coders[hdr.ch].payloadSet = true;
        return 0;
    case QV_VC_RTP_CFG_SET: {
        auto& r = as<qv_vc_rtp_cfg>(record);
        if (!coderOk(record) || !validTxMode(r.eventMode))
            return -1;
        coders[r.ch].rtp = r;
        coders[r.ch].rtpSet = true;
        return 0;
    }
    case QV_VC_DTMF_TX_SET: {
        auto& r = as<qv_vc_value>(record);
        if (!coderOk(record) || !validTxMode(r.value))
            return -1;
        coders[r.ch].dtmfTx = r.value;
        return 0;
    }
    case QV_VC_ENC_CFG_SET: {
        auto& r = as<qv_vc_enc_cfg>(record);
        if (!coderOk(record) || !validCoderCode(r.coder) || !validPtimeCode(r.ptime) || r.packing > 1)
            return -1;
        coders[r.ch].enc = r;
        coders[r.ch].encSet = true;
        return 0;
    }
    case QV_VC_DEC_CFG_SET: {
        auto& r = as<qv_vc_dec_cfg>(record);
        if (!coderOk(record) || r.packing > 1)
            return -1;
        coders[r.ch].dec = r;
        return 0;
    }
    case QV_VC_CODER_ADDR_SET:
        if (!coderOk(record))
            return -1;
        coders[hdr.ch].addr = as<qv_vc_coder_addr>(record);
        coders[hdr.ch].addrSet = true;
        return 0;
    case QV_VC_CODER_GAIN_SET: {
        auto& r = as<qv_vc_coder_gain>(record);
        // Both gains are checked before either is stored, so 6 dB for the encoder with 30 dB for
        // the decoder changes neither.
        if (!coderOk(record) || r.encDb < -24 || r.encDb > 24 || r.decDb < -24 || r.decDb > 24)
            return -1;
        coders[r.ch].encGain = r.encDb;
        coders[r.ch].decGain = r.decDb;
        return 0;
    }
    default:
        return -1;
    }
}

int ChipSim::streamRequestLocked(qv_vc_req req, void* record)
{
    auto& hdr = as<qv_vc_line>(record);
    switch (req) {
    case QV_VC_SRTP_KEY_SET: {
        auto& r = as<qv_vc_srtp_key>(record);
        if (!coderOk(record) || r.dir > 1 || r.part > 1)
            return -1;
        // Loading a key does not switch SRTP on. The mark records which of the four pieces have
        // arrived, for the check made when SRTP is enabled.
        coders[r.ch].srtpKeySet[r.dir][r.part] = true;
        memcpy(coders[r.ch].srtpKey[r.dir][r.part], r.key, sizeof r.key);
        return 0;
    }
    case QV_VC_SRTP_CFG_SET: {
        auto& r = as<qv_vc_srtp_cfg>(record);
        if (!coderOk(record) || r.on > 1)
            return -1;
        Coder& c = coders[r.ch];
        if (r.on) {
            bool keys = c.srtpKeySet[0][0] && c.srtpKeySet[0][1] && c.srtpKeySet[1][0] && c.srtpKeySet[1][1];
            // srtpOnLocked() comes last in the condition, so it runs only with all four key parts
            // loaded and a valid tag length. The new configuration is stored only if it succeeds.
            if (!keys || (r.tagLen != 4 && r.tagLen != 10) || !srtpOnLocked(r.ch, r.tagLen))
                return -1;
            c.srtp = r;
        } else {
            srtpOffLocked(r.ch);
            c.srtp = qv_vc_srtp_cfg{};
            // Switching off also forgets the keys, so all four parts must be loaded again before
            // SRTP can be switched on.
            memset(c.srtpKeySet, 0, sizeof c.srtpKeySet);
            memset(c.srtpKey, 0, sizeof c.srtpKey);
        }
        return 0;
    }
    case QV_VC_ENC_START:
    case QV_VC_ENC_STOP:
    case QV_VC_DEC_START:
    case QV_VC_DEC_STOP: {
        if (!coderOk(record))
            return -1;
        Coder& c = coders[hdr.ch];
        bool on = req == QV_VC_ENC_START || req == QV_VC_DEC_START;
        // Only starts are refused during fax relay; a stop still goes through. The T.38 start
        // makes the opposite check, so voice and fax never run together on a coder.
        if (on && c.t38Running)
            return -1; // a coder in fax relay carries no voice
        bool encoder = req == QV_VC_ENC_START || req == QV_VC_ENC_STOP;
        // The old state must be read before the flag changes: a repeated start then returns 0
        // without setting up the running side a second time.
        bool was = encoder ? c.encRunning : c.decRunning;
        // Packets already waiting in the sockets must be taken while decRunning is still true,
        // otherwise they would count as ignored instead of received.
        if (!encoder && !on && was)
            receiveQueuedLocked(hdr.ch);
        (encoder ? c.encRunning : c.decRunning) = on;
        // coderStoppedLocked() is not told which side stopped, but the flags are already updated
        // and show what still runs. It is also called when that side was already stopped.
        if (on && !was)
            coderStartedLocked(hdr.ch, encoder);
        else if (!on)
            coderStoppedLocked(hdr.ch);
        return 0;
    }
    case QV_VC_RTP_STATS_GET: {
        auto& r = as<qv_vc_rtp_stats>(record);
        if (!coderOk(record))
            return -1;
        const Coder& c = coders[r.ch];
        r.sent = c.media.sent;
        // Packs the signed loss count into 24 bits of two's complement, as RTCP reports do: 5
        // stays 5, and -1 (more packets than expected, such as duplicates) becomes 0xffffff.
        r.lost24 = static_cast<uint32_t>(c.media.lost) & 0xffffffu;
        r.jitter = c.media.jitter;
        return 0;
    }
    case QV_VC_FAX_DATAPUMP_SET:
        if (!coderOk(record))
            return -1;
        coders[hdr.ch].datapumpSet = true;
        coders[hdr.ch].datapump = as<qv_vc_fax_datapump>(record);
        return 0;
    case QV_VC_FAX_CFG_SET: {
        auto& r = as<qv_vc_fax_cfg>(record);
        if (!coderOk(record) || (r.ecMode != 0 && r.ecMode != 2))
            return -1;
        coders[r.ch].faxCfgSet = true;
        coders[r.ch].faxCfg = r;
        return 0;
    }
    case QV_VC_T38_START: {
        auto& r = as<qv_vc_t38>(record);
        // A bad channel gives a null pointer, which the next condition tests first, so no coder
        // outside the array is touched.
        Coder* c = coderOk(record) ? &coders[r.ch] : nullptr;
        if (!c || !c->datapumpSet || !c->faxCfgSet || (r.tcf != 1 && r.tcf != 2) || r.ec > 1 ||
            r.maxBitRate == 0 || r.maxBitRate > 14400 || c->encRunning || c->decRunning)
            return -1;
        c->t38 = r;
        c->t38Running = true;
        return 0;
    }
    case QV_VC_T38_STOP:
        if (!coderOk(record))
            return -1;
        // Stopping an idle relay succeeds too. The data pump and fax settings stay marked as set,
        // so a later start can reuse them.
        coders[hdr.ch].t38Running = false;
        return 0;
    default:
        return -1;
    }
}
