// The coder configuration of an RTP stream, worked out from the negotiated
// media and the port's account before any request goes to the chip: the
// payload table, the RTP session record, the DTMF event mode, the encoder
// and decoder records and whether voice activity detection may run.
// Vinetic::startRTP sends these records in that order; the fuzz target and
// the tests call coderConfig directly.
//
// The decisions are traced at debug priority (the event payload conflict,
// the DTMF mode, the G.726 packing) and the encoder summary at info priority,
// with the port and channel given.
//
// Thread safety: none needed; the media and the account are read only
// (SDPMedia::getEncType and getCodec may append a PCMU entry to a media that
// lists no voice codec).
#pragma once

#include "SIPAccount.h"
#include "qv_voicechip.h"

#include <cstdint>

class SDPMedia;
class SDPPayload;

namespace vinetic {

struct CoderConfig {
    qv_vc_payload_table payload;
    qv_vc_rtp_cfg rtp;
    uint32_t dtmfMode;      // DTMF event mode: 1 in audio, 2 RFC 2833, 4 digit report
    qv_vc_enc_cfg enc;
    qv_vc_dec_cfg dec;
    bool vad;               // the value for setVAD
    int eventPayload;       // telephone-event payload number in use
    bool eventsListed;      // the media lists telephone-event
    bool comfortNoiseListed;
};

// What the RTP numbering of a stream starts from.
struct RtpNumbering {
    uint16_t firstSeq;
    uint32_t ssrc;
    uint32_t firstTimestamp;
};

// The packet time code of a packet time in ms (0 for a time without code).
uint32_t packetTimeCode(int ms);

// The configuration of the stream (records without device and channel; the
// caller fills the coder header).
CoderConfig coderConfig(SDPMedia* media, SIPAccount const& account, SIPAccount::DTMF_METHOD dtmf, bool vad,
                        bool dtmfInAudio, bool noLEC, RtpNumbering const& numbering, int port, int channel);

} // namespace vinetic
