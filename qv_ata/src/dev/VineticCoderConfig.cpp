// The coder configuration of an RTP stream (VineticCoderConfig.h) and the
// codec to coder code table (Vinetic::getEncType).
#include "VineticCoderConfig.h"

#include "SDPMedia.h"
#include "SDPPayload.h"
#include "Vinetic.h"
#include "dbgstream.h"

#include <strings.h>

namespace {

// Chip coder codes.
enum : uint32_t {
    // Each code does two jobs: it names the coder in the encoder record and indexes the enc and
    // dec arrays of the payload table, so a code must stay within the bounds of those arrays.
    CODE_G723_63 = 1,
    CODE_G723_53 = 2,
    CODE_G729 = 7,
    CODE_PCMU = 8,
    CODE_PCMA = 9,
    CODE_G726_16 = 12,
    CODE_G726_24 = 13,
    CODE_G726_32 = 14,
    CODE_G726_40 = 15,
    CODE_G729E = 16,
    CODE_ILBC_30 = 17,
    CODE_ILBC_20 = 18,
};

const uint8_t EVENT_MODE_IN_AUDIO = 1;
const uint8_t EVENT_MODE_RFC2833 = 2;
const uint8_t EVENT_MODE_REPORT = 4;
const uint8_t RTP_OPTION_CALL = 3;

bool sameMime(char const* a, char const* b)
{
    // A missing name matches nothing, not even another missing name, so callers may pass getMime()
    // results without checking them. Case is ignored.
    return a && b && strcasecmp(a, b) == 0;
}

void both(qv_vc_payload_table& t, uint32_t code, int payloadNumber)
{
    // A later call for the same code overwrites the earlier one. coderConfig relies on this: it
    // writes the static numbers first and lets the media's list replace them. The cast keeps the
    // low eight bits.
    t.enc[code] = static_cast<uint8_t>(payloadNumber);
    t.dec[code] = static_cast<uint8_t>(payloadNumber);
}

} // namespace

// No codec and any type without a case both fall back to PCMU, so the result is a usable coder
// code for every input. G.723 gives the 5.3 code here whatever the account says; coderConfig picks
// the final rate.
int Vinetic::getEncType(SDPPayload* codec)
{
    if (!codec)
        return CODE_PCMU;
    switch (codec->getType()) {
    case SDPPayload::PT_G723: return CODE_G723_53;
    case SDPPayload::PT_PCMA: return CODE_PCMA;
    case SDPPayload::PT_G729: return CODE_G729;
    case SDPPayload::PT_G729E: return CODE_G729E;
    // The three 32 kbit/s variants share one coder. Their different bit packing is lost in this
    // code, so coderConfig works it out again from the MIME name.
    case SDPPayload::PT_G721:
    case SDPPayload::PT_G726_32:
    case SDPPayload::PT_G726_32_IETF: return CODE_G726_32;
    case SDPPayload::PT_G726_16: return CODE_G726_16;
    case SDPPayload::PT_G726_24: return CODE_G726_24;
    case SDPPayload::PT_G726_40: return CODE_G726_40;
    // Mode 30 gives code 17; every other mode, not just 20, gives code 18.
    case SDPPayload::PT_ILBC: return codec->getMode() == 30 ? CODE_ILBC_30 : CODE_ILBC_20;
    default: return CODE_PCMU;
    }
}

namespace vinetic {

// The codes do not follow the time evenly, hence a table: 10 ms gives 4 and 11 ms gives 5, while
// from 20 ms on each further 10 ms adds one, up to 60 ms with 10. A time in between, such as 25,
// is not rounded and gives 0.
uint32_t packetTimeCode(int ms)
{
    switch (ms) {
    case 5: return 2;
    case 10: return 4;
    case 11: return 5;
    case 20: return 6;
    case 30: return 7;
    case 40: return 8;
    case 50: return 9;
    case 60: return 10;
    default: return 0;
    }
}

// Works in layers: defaults first, then what the media lists, then corrections that depend on the
// negotiated codec. The media must have a negotiated codec, as it is dereferenced at once. The
// arguments dtmfInAudio, noLEC, port and channel only feed the log lines and do not change the
// result.
CoderConfig coderConfig(SDPMedia* media, SIPAccount const& account, SIPAccount::DTMF_METHOD dtmf, bool vad,
                        bool dtmfInAudio, bool noLEC, RtpNumbering const& numbering, int port, int channel)
{
    // Zeroing matters: the list flags start false, and table entries that neither a static codec
    // nor the media's list fills stay 0.
    CoderConfig c{};
    SDPPayload* negotiated = media->getEncType();
    char const* negotiatedMime = negotiated->getMime();

    // 1. Payload table: the static codecs, then the media's list in order.
    both(c.payload, CODE_PCMU, SDPPayload::PCMU.getPayloadType());
    both(c.payload, CODE_PCMA, SDPPayload::PCMA.getPayloadType());
    // Both G.723 rates get the same payload number, because the rate is chosen separately for the
    // encoder further down.
    both(c.payload, CODE_G723_63, SDPPayload::G723.getPayloadType());
    both(c.payload, CODE_G723_53, SDPPayload::G723.getPayloadType());
    both(c.payload, CODE_G729, SDPPayload::G729.getPayloadType());
    both(c.payload, CODE_G726_32, SDPPayload::G721.getPayloadType());
    // This is only the default. A telephone-event entry in the list replaces it, and without one
    // it is checked against the negotiated codec below.
    c.eventPayload = account.getDynamicPayloadType(SDPPayload::PT_TEL_EVENT);
    bool g726_32Seen = false;
    int count = media->getNumOfCodecs(false);
    for (int i = 0; i < count; ++i) {
        SDPPayload* codec = media->getCodec(i);
        if (!codec)
            break;
        int number = codec->getPayloadType();
        switch (codec->getType()) {
        case SDPPayload::PT_G729E: both(c.payload, CODE_G729E, number); break;
        case SDPPayload::PT_G726_16: both(c.payload, CODE_G726_16, number); break;
        case SDPPayload::PT_G726_24: both(c.payload, CODE_G726_24, number); break;
        case SDPPayload::PT_G726_40: both(c.payload, CODE_G726_40, number); break;
        // The list entry has one number for iLBC, so both frame lengths receive it and the table
        // is right whichever mode is in use.
        case SDPPayload::PT_ILBC:
            both(c.payload, CODE_ILBC_30, number);
            both(c.payload, CODE_ILBC_20, number);
            break;
        case SDPPayload::PT_G721:
        case SDPPayload::PT_G726_32:
        case SDPPayload::PT_G726_32_IETF:
            // Several 32 kbit/s variants compete for one table slot. The first one listed takes
            // it, and a later one replaces it only if it bears the negotiated name. With variant A
            // at 99 and then B at 102, the slot ends at 102 if B was negotiated and stays at 99 if
            // A was.
            if (!g726_32Seen || sameMime(codec->getMime(), negotiatedMime))
                both(c.payload, CODE_G726_32, number);
            g726_32Seen = true;
            break;
        case SDPPayload::PT_TEL_EVENT:
            c.eventPayload = number;
            c.eventsListed = true;
            break;
        case SDPPayload::PT_COMFORT_NOISE: c.comfortNoiseListed = true; break;
        default: break;
        }
    }

    // 2. Without telephone-event in the list, the default event number must
    // not collide with the number of a dynamic codec in use.
    if (!c.eventsListed) {
        // Pairs each dynamic codec with the slot that holds its number. The 30 ms slot is enough
        // for iLBC because both iLBC slots are filled alike.
        static const struct {
            SDPPayload const* codec;
            uint32_t code;
        } kDynamic[] = {{&SDPPayload::G726_16, CODE_G726_16},
                        {&SDPPayload::G726_24, CODE_G726_24},
                        {&SDPPayload::G726_32, CODE_G726_32},
                        {&SDPPayload::G726_40, CODE_G726_40},
                        {&SDPPayload::ILBC, CODE_ILBC_30}};
        bool moved = false;
        for (auto& d : kDynamic) {
            // Only the negotiated codec is compared. The mask matches the eight bits kept in the
            // table. If the default event number is 101, the account's iLBC number is 97 and the
            // peer put iLBC on 101, the slot holds 101 and the event moves to 97.
            if (sameMime(negotiatedMime, d.codec->getMime()) && c.payload.enc[d.code] == (c.eventPayload & 0xff)) {
                c.eventPayload = account.getDynamicPayloadType(d.codec->getType());
                QV_LOG(DEBUG, "Vinetic::startRTP, Setting pt_event to " << c.eventPayload << " to prevent conflict");
                moved = true;
                break;
            }
        }
        if (!moved)
            QV_LOG(DEBUG, "Vinetic::startRTP, Leaving pt_event as default");
    }

    // 3-4. RTP session and DTMF transmission.
    c.rtp.seq = numbering.firstSeq;
    c.rtp.ssrc = numbering.ssrc;
    c.rtp.timestamp = numbering.firstTimestamp;
    c.rtp.option = RTP_OPTION_CALL;
    c.rtp.eventPt = static_cast<uint8_t>(c.eventPayload);
    c.rtp.eventPtRx = static_cast<uint8_t>(c.eventPayload);
    switch (dtmf) {
    case SIPAccount::RFC_2833:
        c.dtmfMode = EVENT_MODE_RFC2833;
        QV_LOG(DEBUG, "Vinetic::startRTP, DTMF RFC2833 only for port " << port << ":" << channel);
        break;
    case SIPAccount::IN_AUDIO:
        c.dtmfMode = EVENT_MODE_IN_AUDIO;
        QV_LOG(DEBUG, "Vinetic::startRTP, DTMF In Audio only for port " << port << ":" << channel);
        break;
    default:
        c.dtmfMode = EVENT_MODE_REPORT;
        QV_LOG(DEBUG, "Vinetic::startRTP, DTMF digit report only for port " << port << ":" << channel);
        c.rtp.eventPt = static_cast<uint8_t>(Vinetic::getEncType(negotiated));
        c.rtp.eventPtRx = c.rtp.eventPt;
        break;
    }
    c.rtp.eventMode = static_cast<uint8_t>(c.dtmfMode);

    // 5-6. Encoder and decoder.
    uint32_t code = static_cast<uint32_t>(Vinetic::getEncType(negotiated));
    // getEncType cannot tell the rates apart, so the account's low-rate setting decides here. This
    // has to come before the code is stored and logged.
    if (code == CODE_G723_63 || code == CODE_G723_53)
        code = account.getG723LoRate() ? CODE_G723_53 : CODE_G723_63;
    uint32_t packing = 0;
    // The test goes by name because the coder code is the same for the 32 kbit/s variants with
    // different packing.
    if (sameMime(negotiatedMime, SDPPayload::G726_16.getMime()) ||
        sameMime(negotiatedMime, SDPPayload::G726_24.getMime()) ||
        sameMime(negotiatedMime, SDPPayload::G726_32.getMime()) ||
        sameMime(negotiatedMime, SDPPayload::G726_40.getMime())) {
        packing = 1;
        QV_LOG(DEBUG, "Vinetic::startRTP, Using AAL2 bitpack");
    }
    // The IETF variant keeps packing 0 unless the account's packing type is 0.
    if (sameMime(negotiatedMime, SDPPayload::G726_32_IETF.getMime()) && account.getG726PackingType() == 0) {
        packing = 1;
        QV_LOG(DEBUG, "Vinetic::startRTP, Using ITU-T (AAL2) packing for G726-32");
    }
    int ptime = media->getPTime();
    c.enc.coder = code;
    c.enc.ptime = packetTimeCode(ptime);
    c.enc.packing = packing;
    // Both directions must use the same packing, or the decoder would read the samples' bits in
    // the wrong order.
    c.dec.packing = packing;
    QV_LOG(INFO, "Vinetic::startRTP, RTP encoder type: " << code << "@" << ptime << " port:" << port << ":" << channel
                                                          << ", dtmf:" << (dtmfInAudio ? 1 : 0) << "-"
                                                          << (media->getDisableRFC2833() ? 1 : 0) << "-"
                                                          << static_cast<int>(dtmf)
                                                          << ", disableLEC:" << (noLEC ? 1 : 0));

    // 7. Silence suppression only where the codec or the peer allows it.
    if (code == CODE_G729 && !negotiated->getAnnexb())
        c.vad = false;
    else if ((code == CODE_G723_63 || code == CODE_G723_53) && !negotiated->getAnnexa())
        c.vad = false;
    else if (code != CODE_G729 && code != CODE_G729E && code != CODE_G723_63 && code != CODE_G723_53 &&
             !c.comfortNoiseListed)
        c.vad = false;
    else
        c.vad = vad;
    // By now vad is true only if the caller asked for it and the codec permits it: G.729 needs
    // Annex B, G.723 needs Annex A, and G.729E needs nothing more. Other codecs need comfort noise
    // in the media's list, so PCMU without it ends up false.
    return c;
}

} // namespace vinetic
