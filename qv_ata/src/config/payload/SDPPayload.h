// One codec (payload type) of a media line.
//
// The system keeps one read-only static object per known codec
// (SDPPayload::PCMU ... SDPPayload::G726_32_IETF). They are constant-
// initialised, so they exist before any constructor of another static object
// runs, and are never changed: any thread may read them without a lock. Media
// lines hold heap copies made with SDPPayload(source, payloadNumber); a copy
// belongs to its holder.
//
// The enumerators of PAYLOAD_TYPE carry the prefix PT_ so that they do not
// collide with the static objects, which bear the plain codec names.
#pragma once

class SDPPayload {
public:
    enum MEDIA_TYPE {
        MEDIA_AUDIO = 0,
        MEDIA_VIDEO = 1,
        MEDIA_IMAGE = 2,
    };

    // The system's codec numbering (8 has no codec).
    enum PAYLOAD_TYPE {
        PT_PCMU = 0,
        PT_GSM = 1,
        PT_GSM_AMR = 2,
        PT_GSM_EFR = 3,
        PT_G723 = 4,
        PT_PCMA = 5,
        PT_G722 = 6,
        PT_G722_1 = 7,
        PT_G729 = 9,
        PT_G729D = 10,
        PT_G729E = 11,
        PT_H261 = 12,
        PT_H263 = 13,
        PT_G721 = 14,
        PT_G726_16 = 15,
        PT_G726_24 = 16,
        PT_G726_32 = 17,
        PT_G726_40 = 18,
        PT_ILBC = 19,
        PT_H264 = 20,
        PT_T38 = 21,
        PT_TEL_EVENT = 22,
        PT_COMFORT_NOISE = 23,
        PT_G726_32_IETF = 24,
    };

    // Builds a static codec object: mode 0, both annex flags true.
    constexpr SDPPayload(PAYLOAD_TYPE type, int payloadNumber, char const* mime,
                         MEDIA_TYPE media, int frameLength, int packetLength)
        : type(type), payloadNumber(payloadNumber), mediaType(media), mime(mime),
          frameLength(frameLength), packetLength(packetLength), mode(0), annexa(true),
          annexb(true) {}

    // A full copy of source; the payload number is the source's own unless
    // that is -1 (a dynamic codec), then payloadNumber.
    SDPPayload(SDPPayload const& source, int payloadNumber);
    SDPPayload(SDPPayload const&) = default;
    SDPPayload& operator=(SDPPayload const&) = default;

    // The static object of a codec; PCMU for 0, 8, 24 (G726_32_IETF, which
    // callers copy directly) and any value outside the numbering.
    static SDPPayload const* getSDPPayload(PAYLOAD_TYPE type);
    // The m= token of a media kind: "video", "image", else "audio".
    static char const* getMediaType(MEDIA_TYPE media);

    PAYLOAD_TYPE getType() const { return type; }
    int getPayloadType() const { return payloadNumber; }
    MEDIA_TYPE getMediaType() const { return mediaType; }
    char const* getMime() const { return mime; }
    int getFrameLength() const { return frameLength; }
    void setFrameLength(int ms) { frameLength = ms; }
    int getPacketLength() const { return packetLength; }
    void setPacketLength(int ms) { packetLength = ms; }
    int getMode() const { return mode; }
    void setMode(int m) { mode = m; }
    bool getAnnexa() const { return annexa; }
    void setAnnexa(bool on) { annexa = on; }
    bool getAnnexb() const { return annexb; }
    void setAnnexb(bool on) { annexb = on; }

    static const SDPPayload PCMU;
    static const SDPPayload GSM;
    static const SDPPayload GSM_AMR;
    static const SDPPayload GSM_EFR;
    static const SDPPayload G723;
    static const SDPPayload PCMA;
    static const SDPPayload G722;
    static const SDPPayload G722_1;
    static const SDPPayload G729;
    static const SDPPayload G729D;
    static const SDPPayload G729E;
    static const SDPPayload H261;
    static const SDPPayload H263;
    static const SDPPayload G721;
    static const SDPPayload G726_16;
    static const SDPPayload G726_24;
    static const SDPPayload G726_32;
    static const SDPPayload G726_40;
    static const SDPPayload ILBC;
    static const SDPPayload H264;
    static const SDPPayload T38;
    static const SDPPayload TEL_EVENT;
    static const SDPPayload COMFORT_NOISE;
    static const SDPPayload G726_32_IETF;

private:
    PAYLOAD_TYPE type;
    int payloadNumber;       // RTP number on the wire; -1 for a dynamic codec's static object
    MEDIA_TYPE mediaType;
    char const* mime;        // a literal, never owned
    int frameLength;         // ms
    int packetLength;        // ms
    int mode;                // iLBC frame mode 20 or 30; 0 for other codecs
    bool annexa;
    bool annexb;
};
