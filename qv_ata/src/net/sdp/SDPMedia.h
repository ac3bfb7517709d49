// One media line of a session description: the audio line of a call (codecs,
// direction, packet time, address and port, silence suppression, fax and
// modem markers, SRTP crypto lines) or the image line of a T.38 fax call.
//
// A media line is made in three ways: signalling control builds the local
// offer with the constructors and addPayload; createSDPMedia parses a line of
// a received description; SDP::negotiate builds the answer from two of them.
// Rendering a media line into text is SDP::addMedia.
//
// Ownership: the media owns its codec copies, its negotiated codec, both SRTP
// keys and the six T.38 names. It never owns its host text: a parsed media
// points into the description it was parsed from and must not outlive it; a
// built media must not outlive the text its host points to.
//
// Thread safety: none. A media is built and used by one thread at a time and
// handed over whole.
#pragma once

#include "SDPPayload.h"

#include <memory>
#include <vector>

class SDP;
struct sdp_media;
struct sdp_message;

// Crypto suite of an a=crypto line. By convention crypto line 0 carries
// AES_CM_128_HMAC_SHA1_80 and crypto line 1 AES_CM_128_HMAC_SHA1_32.
enum srtp_crypto_suite_t : int {
    CRYPTO_SUITE_NONE = 0,
    AES_CM_128_HMAC_SHA1_80 = 1,
    AES_CM_128_HMAC_SHA1_32 = 2,
};

class SDPMedia {
public:
    enum MODE : int {
        MODE_SENDRECV = 0,
        MODE_SENDONLY = 1,
        MODE_RECVONLY = 2,
        MODE_INACTIVE = 3,
    };

    enum SRTP_STATUS : int {
        SRTP_STATUS_NONE = 0,       // no SRTP
        SRTP_STATUS_NO_MATCH = 1,   // SRTP offered, no common suite
        SRTP_STATUS_AES_80 = 2,     // AES_CM_128_HMAC_SHA1_80 agreed
        SRTP_STATUS_AES_32 = 3,     // AES_CM_128_HMAC_SHA1_32 agreed
    };

    static const int T38_ATTR_COUNT = 6;
    static const int T38_MAX_BIT_RATE = 14400;
    // Length of an SRTP master key and salt (16 + 14 bytes).
    static const unsigned SRTP_KEY_LENGTH = 30;

    // Media of a type with address (not copied), port, packet time and
    // direction; no codecs, no SRTP, T.38 values 0 and names none.
    SDPMedia(SDPPayload::MEDIA_TYPE type, char const* host, unsigned short port,
             unsigned short ptime, MODE mode);
    // The same with no host, port 0, packet time 20, sendrecv.
    explicit SDPMedia(SDPPayload::MEDIA_TYPE type);
    ~SDPMedia();
    SDPMedia(SDPMedia const&) = delete;
    SDPMedia& operator=(SDPMedia const&) = delete;

    // Parses the first usable line of the type from the description that sdp
    // holds (a line with a connection address and a port other than 0). A new
    // media the caller deletes, or null. The media points into the
    // description, so it must be deleted before the SDP is released.
    static SDPMedia* createSDPMedia(SDP* sdp, SDPPayload::MEDIA_TYPE type);

    // Codecs.
    // Takes ownership of the codec and appends it; the first codec of frame
    // length above 0 also becomes the negotiated codec. Null is ignored.
    void addPayload(SDPPayload* payload);
    // Replaces the negotiated codec by a copy of payload; false (no change)
    // for null or a codec of frame length 0.
    bool setEncType(SDPPayload const* payload);
    // The negotiated codec, else the first codec of frame length above 0 of
    // the list. A PCMU copy is appended when the list has none (logged as an
    // error when the list held only telephone-event or comfort noise). Never
    // null.
    SDPPayload* getEncType();
    // The i-th entry of the list (events included); null past the end. When
    // the list holds nothing but events, a PCMU copy is appended and returned
    // whatever i is.
    SDPPayload* getCodec(int i);
    // Length of the list; with true, without TEL_EVENT and COMFORT_NOISE.
    int getNumOfCodecs(bool withoutEvents) const;
    bool contains(SDPPayload::PAYLOAD_TYPE type) const;
    // Payload number of the first TEL_EVENT entry, -1 when there is none.
    int getTelEventDynamicPayload() const;

    // Packet time and direction.
    void setPTime(unsigned short ms) { ptime = ms; }
    // The packet time to use with the negotiated codec: the stated one when
    // it fits the codec's framing, the codec's packet length otherwise, the
    // frame mode for iLBC.
    int getPTime();
    void setMode(MODE m) { mode = m; }
    MODE getMode() const { return mode; }
    // "sendrecv", "sendonly", "recvonly", "inactive"; "sendrecv" for any
    // other value.
    char const* getModeText() const;
    // Media will arrive from the described side (sendrecv or sendonly).
    bool canReceive() const;
    // Media may be sent to the described side: neither sendonly nor
    // inactive, a port, and a host that is not "0.0.0.0".
    bool canSend() const;

    // SRTP. A key is 30 raw bytes; a null key leaves that line's key as it
    // was.
    void setSrtpKey(srtp_crypto_suite_t suite0, char const* key0, srtp_crypto_suite_t suite1,
                    char const* key1);
    // Suite of crypto line 0 or 1; none for any other index.
    srtp_crypto_suite_t getSrtpCryptoSuite(int line) const;
    // Key of crypto line 0 or 1; null when unset or for any other index.
    char const* getSrtpKey(int line) const;
    void setSrtpStatus(SRTP_STATUS status) { srtpStatus = status; }
    SRTP_STATUS getSrtpStatus() const { return srtpStatus; }
    // The status from this media's own crypto lines.
    void setSrtpStatus();
    // Sets the status of other from this media's suites compared with its.
    void setSrtpStatus(SDPMedia* other) const;

    // T.38.
    // The six defaults and names of the T.38 attributes.
    void initT38Attr();
    // Stores value (T38MaxBitRate capped at 14400) and a copy of name for
    // index 0-5; false for any other index.
    bool setT38Attr(int index, int value, char const* name);
    // Replaces only the name of index 0-5; false for any other index.
    bool setT38Attr(int index, char const* name);
    // Value and name of index 0-5; 0 and null for any other index.
    int getT38Attr(int index) const;
    char const* getT38AttrMime(int index) const;
    // The attribute name written by default for index 0-5, else null.
    static char const* defaultT38AttrName(int index);

    // True when other describes the same media as this one (this one in use,
    // other newly received). Sets other's SRTP status as a side effect.
    bool compare(SDPMedia* other);

    // Flags and plain accessors.
    char const* getHost() const { return host; }
    unsigned short getPort() const { return port; }
    void setPort(unsigned short p) { port = p; }
    SDPPayload::MEDIA_TYPE getMediaType() const { return mediaType; }
    bool getDisableRFC2833() const { return disableRFC2833; }
    void setDisableRFC2833(bool off) { disableRFC2833 = off; }
    bool getSilenceSuppOff() const { return silenceSuppOff; }
    void setSilenceSuppOff(bool off) { silenceSuppOff = off; }
    bool getSwitchToFax() const { return switchToFax; }
    bool getXmodem() const { return xmodem; }
    void setXmodem(bool on) { xmodem = on; }

private:
    void parseImage();
    void parseAudio(unsigned short sessionPTime, bool hasSessionPTime, MODE sessionMode);
    void parseCrypto(char const* value, bool& taken);
    bool hasVoiceCodec() const;
    void appendPCMU();

    SDPPayload::MEDIA_TYPE mediaType;
    sdp_media* parsedMedia;          // not owned
    sdp_message* parsedDescription;  // not owned
    std::vector<std::unique_ptr<SDPPayload>> payloads;
    std::unique_ptr<SDPPayload> encType;
    char const* host;                // not owned
    unsigned short port;
    unsigned short ptime;
    bool disableRFC2833;
    bool silenceSuppOff;
    MODE mode;
    int t38Attr[T38_ATTR_COUNT];
    char* t38AttrMime[T38_ATTR_COUNT];  // owned, new[]
    srtp_crypto_suite_t cryptoSuite[2];
    std::unique_ptr<char[]> srtpKey[2];
    SRTP_STATUS srtpStatus;
    bool switchToFax;
    bool xmodem;
};
