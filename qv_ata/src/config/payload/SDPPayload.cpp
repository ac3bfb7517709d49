/*
 * Defines the table of known codecs and the lookups into it. getSDPPayload maps the system's own
 * codec number to a shared constant object, and the copying constructor turns such an object into
 * one for a particular media line, filling in a payload number where the codec has no fixed one.
 * Shared objects are handed out by pointer, so callers must not delete them and need a copy before
 * changing lengths, mode or annex flags.
 */
#include "SDPPayload.h"

// Static codec objects, in the order of the codec numbering. The constructor
// is constexpr, so these are constant-initialised before any code runs.
const SDPPayload SDPPayload::PCMU(PT_PCMU, 0, "PCMU", MEDIA_AUDIO, 10, 20);
// The second argument is the RTP number, which is separate from the PT_ value: PCMA is PT_PCMA (5)
// here but 8 in RTP.
const SDPPayload SDPPayload::GSM(PT_GSM, 3, "GSM", MEDIA_AUDIO, 20, 20);
const SDPPayload SDPPayload::GSM_AMR(PT_GSM_AMR, -1, "AMR", MEDIA_AUDIO, 20, 20);
const SDPPayload SDPPayload::GSM_EFR(PT_GSM_EFR, -1, "GSM-EFR", MEDIA_AUDIO, 20, 20);
const SDPPayload SDPPayload::G723(PT_G723, 4, "G723", MEDIA_AUDIO, 30, 30);
const SDPPayload SDPPayload::PCMA(PT_PCMA, 8, "PCMA", MEDIA_AUDIO, 10, 20);
const SDPPayload SDPPayload::G722(PT_G722, 9, "G722", MEDIA_AUDIO, 10, 20);
const SDPPayload SDPPayload::G722_1(PT_G722_1, -1, "G7221", MEDIA_AUDIO, 10, 20);
const SDPPayload SDPPayload::G729(PT_G729, 18, "G729", MEDIA_AUDIO, 10, 20);
const SDPPayload SDPPayload::G729D(PT_G729D, -1, "G729D", MEDIA_AUDIO, 10, 20);
const SDPPayload SDPPayload::G729E(PT_G729E, -1, "G729E", MEDIA_AUDIO, 10, 20);
const SDPPayload SDPPayload::H261(PT_H261, 31, "H261", MEDIA_VIDEO, 10, 10);
const SDPPayload SDPPayload::H263(PT_H263, 34, "H263", MEDIA_VIDEO, 10, 10);
// Shares its MIME name with G726_32_IETF below, so the name alone does not tell the two apart;
// this one has the fixed number 2, the other is dynamic.
const SDPPayload SDPPayload::G721(PT_G721, 2, "G726-32", MEDIA_AUDIO, 10, 20);
const SDPPayload SDPPayload::G726_16(PT_G726_16, -1, "AAL2-G726-16", MEDIA_AUDIO, 10, 20);
const SDPPayload SDPPayload::G726_24(PT_G726_24, -1, "AAL2-G726-24", MEDIA_AUDIO, 10, 20);
const SDPPayload SDPPayload::G726_32(PT_G726_32, -1, "AAL2-G726-32", MEDIA_AUDIO, 10, 20);
const SDPPayload SDPPayload::G726_40(PT_G726_40, -1, "AAL2-G726-40", MEDIA_AUDIO, 10, 20);
const SDPPayload SDPPayload::ILBC(PT_ILBC, -1, "iLBC", MEDIA_AUDIO, 20, 20);
const SDPPayload SDPPayload::H264(PT_H264, -1, "H264", MEDIA_VIDEO, 0, 0);
const SDPPayload SDPPayload::T38(PT_T38, -1, "t38", MEDIA_IMAGE, 30, 30);
const SDPPayload SDPPayload::TEL_EVENT(PT_TEL_EVENT, -1, "telephone-event", MEDIA_AUDIO, 0, 0);
const SDPPayload SDPPayload::COMFORT_NOISE(PT_COMFORT_NOISE, 13, "CN", MEDIA_AUDIO, 0, 0);
const SDPPayload SDPPayload::G726_32_IETF(PT_G726_32_IETF, -1, "G726-32", MEDIA_AUDIO, 10, 20);

// A fixed number wins over the argument: copying PCMU with 96 keeps 0, while copying ILBC with 97
// gives 97. Copying that copy with 98 keeps 97, since its number is no longer -1.
SDPPayload::SDPPayload(SDPPayload const& source, int payloadNumber) : SDPPayload(source) {
    if (source.payloadNumber == -1)
        this->payloadNumber = payloadNumber;
}

// Expects a PT_ value, not an RTP number: RTP 8 (PCMA) passed here would return PCMU, and RTP 9
// (G722) would return G729.
SDPPayload const* SDPPayload::getSDPPayload(PAYLOAD_TYPE type) {
    switch (static_cast<int>(type)) {
    case PT_GSM: return &GSM;
    case PT_GSM_AMR: return &GSM_AMR;
    case PT_GSM_EFR: return &GSM_EFR;
    case PT_G723: return &G723;
    case PT_PCMA: return &PCMA;
    case PT_G722: return &G722;
    case PT_G722_1: return &G722_1;
    case PT_G729: return &G729;
    case PT_G729D: return &G729D;
    case PT_G729E: return &G729E;
    case PT_H261: return &H261;
    case PT_H263: return &H263;
    case PT_G721: return &G721;
    case PT_G726_16: return &G726_16;
    case PT_G726_24: return &G726_24;
    case PT_G726_32: return &G726_32;
    case PT_G726_40: return &G726_40;
    case PT_ILBC: return &ILBC;
    case PT_H264: return &H264;
    case PT_T38: return &T38;
    case PT_TEL_EVENT: return &TEL_EVENT;
    case PT_COMFORT_NOISE: return &COMFORT_NOISE;
    default: return &PCMU;  // 0, 8, G726_32_IETF and unknown values
    }
}

char const* SDPPayload::getMediaType(MEDIA_TYPE media) {
    switch (static_cast<int>(media)) {
    case MEDIA_VIDEO: return "video";
    case MEDIA_IMAGE: return "image";
    default: return "audio";
    }
}
