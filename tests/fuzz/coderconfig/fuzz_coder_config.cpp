// Fuzz target: a received session description (outside input) through the
// coder configuration of the chip's RTP stream.
//
// Input: byte 0 chooses the DTMF method (bits 0-1: in audio, RFC 2833, SIP
// INFO), VAD (bit 2) and the account's G.723.1 and G.726 options (bits 3,
// 4); the rest is the SDP text. Each media line of audio kind is configured
// as Vinetic::startRTP would. Checked: the encoder gets one of the chip's
// coder codes, a packet time code the chip knows and a packing of 0 or 1;
// the decoder the same packing; the DTMF mode is 1, 2 or 4 and the RTP
// session carries it; in mode 4 the event number is the coder code; VAD
// stays off where the codec forbids it. Unknown codecs, payload numbers
// above 127, empty lists and absurd packet times must pass without harm.
// Run: fuzz_coder_config -max_total_time=60 corpus/
#include "SDP.h"
#include "SDPMedia.h"
#include "SIPAccount.h"
#include "Vinetic.h"
#include "VineticCoderConfig.h"
#include "dbgstream.h"

#include <sys/time.h>
#include <ctime>
#include <cstdlib>
#include <osipparser2/osip_parser.h>

#include <cstdint>
#include <memory>

namespace {

bool knownCoder(uint32_t c)
{
    switch (c) {
    case 1: case 2: case 7: case 8: case 9: case 12: case 13: case 14: case 15: case 16: case 17: case 18:
        return true;
    default:
        return false;
    }
}

bool knownPacketTime(uint32_t c)
{
    return c == 0 || c == 2 || (c >= 4 && c <= 10);
}

void check(SDPMedia* media, uint8_t options)
{
    static const SIPAccount::DTMF_METHOD methods[4] = {SIPAccount::IN_AUDIO, SIPAccount::RFC_2833,
                                                       SIPAccount::SIP_INFO, SIPAccount::RFC_2833};
    SIPAccount account;
    SIPAccount::DTMF_METHOD dtmf = methods[options & 3];
    bool vad = options & 4;
    vinetic::RtpNumbering numbering = {0xfffe, 0x12345678, 0xdeadbeef};
    vinetic::CoderConfig c = vinetic::coderConfig(media, account, dtmf, vad, false, false, numbering, 0, 0);
    if (!knownCoder(c.enc.coder) || !knownPacketTime(c.enc.ptime) || c.enc.packing > 1 ||
        c.dec.packing != c.enc.packing)
        __builtin_trap();
    if (c.dtmfMode != 1 && c.dtmfMode != 2 && c.dtmfMode != 4)
        __builtin_trap();
    if (c.rtp.eventMode != c.dtmfMode || c.rtp.option != 3 || c.rtp.seq != 0xfffe || c.rtp.ssrc != 0x12345678)
        __builtin_trap();
    if (c.dtmfMode == 4 && c.rtp.eventPt != static_cast<uint8_t>(Vinetic::getEncType(media->getEncType())))
        __builtin_trap();
    if (c.vad && !vad)
        __builtin_trap();
    if (c.enc.coder == 7 && !media->getEncType()->getAnnexb() && c.vad)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        dbg.setLogLevel(LOG_LEVEL_NONE);
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    uint8_t options = data[0];
    osip_message_t* msg = nullptr;
    if (osip_message_init(&msg) != 0)
        return 0;
    osip_message_set_content_type(msg, "application/sdp");
    if (size > 1)
        osip_message_set_body(msg, reinterpret_cast<char const*>(data + 1), size - 1);
    SDP* sdp = SDP::create(msg);
    if (sdp) {
        std::unique_ptr<SDPMedia> media(SDPMedia::createSDPMedia(sdp, SDPPayload::MEDIA_AUDIO));
        if (media)
            check(media.get(), options);
        std::unique_ptr<SDPMedia> peer(sdp->getSupportedMedia());
        if (peer && peer->getMediaType() == SDPPayload::MEDIA_AUDIO)
            check(peer.get(), static_cast<uint8_t>(options ^ 1));
        SDP::release(sdp);
    }
    osip_message_free(msg);
    return 0;
}
