// Every setting of one SIP account.
//
// The configuration manager owns twenty records: four profile records filled
// from the profile keys, and sixteen port records, each a copy of the
// profile its port uses (operator=) with the port's own keys on top. Other
// components read a port's settings through the getters of the record that
// ConfigManager::getSIPAccountByPort gives.
//
// The fields are listed once (QV_SIPACCOUNT_FIELDS below, with their record
// defaults); the list declares them and compares records. Copying is the
// compiler's, field by field: texts are owned (SIPAccount::Text), and a
// copied text is a new text, so a field cannot be left out of a copy.
//
// A text that is null means "not configured"; consumers test for null and for
// the empty text.
//
// Thread safety: the record has no lock. It is filled on the main thread
// before the worker threads start; afterwards only the run-time setters
// below change single fields (a byte or a word each), and the forward texts
// are replaced by ConfigManager without freeing the old text.
#pragma once

#include "SDPPayload.h"
#include "Transport.h"

#include <array>
#include <vector>

class ConfigManager;

// Every field of the record in its declared order: kind, name, record
// default. Expanded in the class into the member declarations and into
// differingFields(). Comments here must be block comments.
#define QV_SIPACCOUNT_FIELDS(FIELD)                                                            \
    /* identity */                                                                            \
    FIELD(int, id, -1)                                                                        \
    FIELD(int, profileId, -1)                                                                 \
    FIELD(bool, enabled, false)                                                               \
    /* servers and ports */                                                                   \
    FIELD(Text, serverHost, {})                                                               \
    FIELD(Text, failoverServerHost, {})                                                       \
    FIELD(unsigned short, serverPort, 5060)                                                   \
    FIELD(unsigned short, failoverServerPort, 5060)                                           \
    FIELD(unsigned short, sipPort, 5060)                                                      \
    FIELD(unsigned short, rtpPort, 8004)                                                      \
    FIELD(Text, outboundProxyHost, {})                                                        \
    FIELD(unsigned short, outboundProxyPort, 5060)                                            \
    /* user */                                                                                \
    FIELD(Text, userId, {})                                                                   \
    FIELD(Text, authId, {})                                                                   \
    FIELD(Text, password, {})                                                                 \
    FIELD(Text, displayName, {})                                                              \
    FIELD(Text, natIP, {})                                                                    \
    FIELD(TEL_URI, useTelUri, URI_SIP)                                                        \
    /* transport, NAT and registration */                                                     \
    FIELD(TRANSPORT, sipTransport, TRANSPORT_UDP)                                             \
    FIELD(int, natTraversal, 0)                                                               \
    FIELD(int, keepAliveInterval, 20)                                                         \
    FIELD(bool, preferPrimaryOverFailoverServer, false)                                       \
    FIELD(bool, enableRegistration, true)                                                     \
    FIELD(bool, enableDialingWithoutRegistration, true)                                       \
    FIELD(bool, enableUnregisterOnReboot, false)                                              \
    FIELD(bool, supportSIPInstanceID, true)                                                   \
    FIELD(bool, referUseContact, true)                                                        \
    FIELD(bool, xferOnHangup, false)                                                          \
    FIELD(bool, removeObpFromRoute, false)                                                    \
    FIELD(int, registrationInterval, 3600)                                                    \
    FIELD(int, registrationRetryWaitTime, 30)                                                 \
    FIELD(bool, validateIncomingMessage, false)                                               \
    FIELD(int, t1, 500)                                                                       \
    FIELD(int, t2, 4000)                                                                      \
    FIELD(bool, compactHeader, false)                                                         \
    /* voice */                                                                               \
    FIELD(int, voiceFramesPerTx, 2)                                                           \
    FIELD(int, jbType, 1)                                                                     \
    FIELD(int, jbLength, 1)                                                                   \
    FIELD(bool, enableVAD, true)                                                              \
    FIELD(bool, symmetricRTP, false)                                                          \
    /* dialling */                                                                            \
    FIELD(int, dialingTimeout, 4)                                                             \
    FIELD(bool, usePoundAsDial, true)                                                         \
    FIELD(DtmfSlots, dtmfPriority, (DtmfSlots{{IN_AUDIO, RFC_2833, SIP_INFO}}))               \
    /* analog line */                                                                         \
    FIELD(SLIC_SETTING, slicSetting, SLIC_USA)                                                \
    FIELD(CALLER_ID_SCHEME, callerIdScheme, CALLER_ID_SCHEME_FIRST)                           \
    FIELD(bool, enablePolarityReversal, false)                                                \
    FIELD(bool, enableCurrentDisconnect, false)                                               \
    FIELD(int, currectDiscThreshold, 200)                                                     \
    /* network */                                                                             \
    FIELD(int, ipTOS, 0)                                                                      \
    FIELD(DNS_MODE, dnsMode, DNS_A)                                                           \
    /* codecs */                                                                              \
    FIELD(VocoderSlots, vocoder,                                                              \
          (VocoderSlots{{SDPPayload::PT_PCMU, SDPPayload::PT_PCMA, SDPPayload::PT_G723,       \
                         SDPPayload::PT_G729, SDPPayload::PT_G726_32, SDPPayload::PT_ILBC,    \
                         SDPPayload::PT_G726_40, SDPPayload::PT_G729E, SDPPayload::PT_G726_16, \
                         SDPPayload::PT_G726_24}}))                                           \
    FIELD(int, g729ePayloadType, 102)                                                         \
    FIELD(int, ilbcPayloadType, 97)                                                           \
    FIELD(int, g726_16PayloadType, 98)                                                        \
    FIELD(int, g726_24PayloadType, 99)                                                        \
    FIELD(int, g726_32PayloadType, 100)                                                       \
    FIELD(int, g726_40PayloadType, 103)                                                       \
    FIELD(int, g726_32IetfPayloadType, 2)                                                     \
    FIELD(int, g726PackingType, 0)                                                            \
    FIELD(bool, g723LoRate, true)                                                             \
    FIELD(bool, ilbcLoRate, true)                                                             \
    FIELD(int, telEventPayloadType, 101)                                                      \
    /* call features */                                                                       \
    FIELD(SPECIAL_FEATURE, specialFeature, SF_STANDARD)                                       \
    FIELD(bool, enableCallFeatures, true)                                                     \
    FIELD(bool, sendFlashEvent, false)                                                        \
    FIELD(bool, disableCallWaiting, false)                                                    \
    FIELD(bool, disableCWCID, true)                                                           \
    FIELD(bool, disableCallWaitingTone, false)                                                \
    FIELD(bool, disableReceiverOffhookTone, false)                                            \
    FIELD(bool, disableReminderRing, false)                                                   \
    FIELD(bool, sendCallerId, true)                                                           \
    FIELD(bool, anonymousCallRejection, false)                                                \
    FIELD(RingRules, ring, {})                                                                \
    FIELD(RingIds, ringId, {})                                                                \
    FIELD(Text, offhookAutoDial, {})                                                          \
    FIELD(bool, earlyDial, false)                                                             \
    FIELD(Text, dialPlanPrefix, {})                                                           \
    FIELD(Text, proxyRequire, {})                                                             \
    FIELD(Text, forward, {})                                                                  \
    FIELD(Text, busyForward, {})                                                              \
    FIELD(Text, delayedForward, {})                                                           \
    FIELD(bool, subscribeForMWI, false)                                                       \
    FIELD(bool, supportT38, true)                                                             \
    FIELD(int, faxToneDetectionMode, 0)                                                       \
    FIELD(int, ringTimeout, 60)                                                               \
    FIELD(int, huntingGroupRingTimeout, 20)                                                   \
    FIELD(int, huntingGroupType, 0)                                                           \
    FIELD(int, map2FxoVlqPort, 25)                                                            \
    FIELD(Text, map2FxoVlqIP, {})                                                             \
    FIELD(int, map2FxoVlqIpPort, 5060)                                                        \
    FIELD(int, delayedForwardTimeout, 20)                                                     \
    /* line timing, gains, ring cadences */                                                   \
    FIELD(int, hookFlashMin, 300)                                                             \
    FIELD(int, hookFlashMax, 1100)                                                            \
    FIELD(int, onHookTiming, 400)                                                             \
    FIELD(int, rxGain, 0)                                                                     \
    FIELD(int, txGain, 0)                                                                     \
    FIELD(bool, disableMWI, false)                                                            \
    FIELD(RingTones, ringTone, {})                                                            \
    FIELD(bool, dnd, false)                                                                   \
    /* session timers, SRTP and SIP options */                                                \
    FIELD(SRTP_MODE, srtpMode, SRTP_OFF)                                                      \
    FIELD(int, sessionExpire, 180)                                                            \
    FIELD(int, minSe, 90)                                                                     \
    FIELD(bool, requestTimerAsCaller, false)                                                  \
    FIELD(bool, requestTimerAsCallee, false)                                                  \
    FIELD(bool, forceTimer, false)                                                            \
    FIELD(bool, alwaysUseInviteToRefresh, false)                                              \
    FIELD(int, uacDefaultRefreshParty, 0)                                                     \
    FIELD(int, uasDefaultRefreshParty, 1)                                                     \
    FIELD(bool, enable100rel, false)                                                          \
    FIELD(bool, checkSipUID, false)                                                           \
    FIELD(bool, allowSipFromProxyOnly, false)                                                 \
    FIELD(bool, forceLECOff, false)                                                           \
    FIELD(bool, useFirstMatchVocoder, false)                                                  \
    FIELD(bool, sendReInviteAfterFax, false)                                                  \
    FIELD(bool, enableFaxSilencDetection, true)                                               \
    FIELD(bool, enableRingTransfer, false)                                                    \
    FIELD(bool, enableUseDTMFConfigured, false)                                               \
    FIELD(bool, enableStarCode3WC, false)                                                     \
    FIELD(bool, enableFxsPort, true)                                                          \
    FIELD(int, mwiType, 1)

class SIPAccount {
public:
    enum DTMF_METHOD {
        IN_AUDIO = 100,
        RFC_2833 = 101,
        SIP_INFO = 102,
    };
    enum DNS_MODE {
        DNS_A = 0,
        DNS_SRV = 1,
        DNS_NAPTR = 2,
    };
    enum SRTP_MODE {
        SRTP_OFF = 0,
        SRTP_OPTIONAL = 1,
        SRTP_FORCED = 2,
    };
    // Form of user URIs.
    enum TEL_URI {
        URI_SIP = 0,             // plain sip URI
        URI_TEL = 1,             // "tel:" URI
        URI_SIP_USER_PHONE = 2,  // sip URI with ";user=phone"
    };
    // Country coefficient set of the line interface; 0 and any unknown value USA.
    enum SLIC_SETTING {
        SLIC_USA = 0,
        SLIC_AUSTRALIA = 1,
        SLIC_BELGIUM = 2,
        SLIC_FINLAND = 3,
        SLIC_FRANCE = 4,
        SLIC_GERMANY = 5,
        SLIC_GREECE = 6,
        SLIC_ITALY = 7,
        SLIC_JAPAN = 8,
        SLIC_NORWAY = 9,
        SLIC_SPAIN = 10,
        SLIC_SWEDEN = 11,
        SLIC_UNITED_KINGDOM = 12,
        SLIC_NEW_ZEALAND = 13,
        SLIC_CHINA = 14,
    };
    // Caller-ID signalling standard 0-10; the voice device layer gives the
    // numbers their meaning.
    enum CALLER_ID_SCHEME {
        CALLER_ID_SCHEME_FIRST = 0,
        CALLER_ID_SCHEME_LAST = 10,
    };
    // Provider-specific behaviour of signalling control; any other stored
    // value loads as SF_STANDARD.
    enum SPECIAL_FEATURE {
        SF_STANDARD = 100,
        SF_105 = 105,
        SF_108 = 108,  // SIP and RTP packets scrambled (Crypto)
        SF_109 = 109,
        SF_111 = 111,
        SF_114 = 114,
        SF_119 = 119,
    };

    static const int VOCODER_SLOTS = 10;
    static const int DTMF_SLOTS = 3;
    static const int RING_RULES = 3;
    static const int RING_TONES = 10;

    // An owned text of the record, or none. Copying a record copies its
    // texts: a copy is a new text, except that the copy of an empty text is
    // none (a port record made from its profile has no empty texts). The
    // loaders store exact texts (empty ones too) with reset().
    class Text {
    public:
        Text() = default;
        Text(Text const& other) : text(copyStr(other.text)) {}
        Text(Text&& other) noexcept : text(other.text) { other.text = nullptr; }
        Text& operator=(Text const& other);
        Text& operator=(Text&& other) noexcept;
        ~Text() { delete[] text; }

        operator char const*() const { return text; }
        // Takes a text made with new[] (null: none) and frees the one held.
        void reset(char* owned = nullptr);
        // Puts a text made with new[] in place with one pointer store and
        // hands back the one it held, which the caller now owns (readers on
        // other threads see the old text or the new one, never none).
        char* replace(char* owned);
        // Same content: both none, or equal texts.
        bool operator==(Text const& other) const;

    private:
        char* text = nullptr;
    };
    using DtmfSlots = std::array<DTMF_METHOD, DTMF_SLOTS>;
    using VocoderSlots = std::array<SDPPayload::PAYLOAD_TYPE, VOCODER_SLOTS>;
    using RingRules = std::array<int, RING_RULES>;
    using RingIds = std::array<Text, RING_RULES>;
    using RingTones = std::array<Text, RING_TONES>;

    // A record with the record defaults.
    SIPAccount() = default;
    // A copy of every field.
    SIPAccount(SIPAccount const&) = default;

    // A new owned copy of text; null for a null or empty text.
    static char* copyStr(char const* text);
    // Copies every field of other, texts through copyStr, except the three
    // fields that belong to a port alone (paired-FXO port, paired-FXO SIP port,
    // port enabled). The texts this record held are freed.
    SIPAccount& assign(SIPAccount const& other);
    // The port record made from a profile: assign(other).
    SIPAccount& operator=(SIPAccount const& other) { return assign(other); }
    // The names of the fields whose values differ from other's (texts by
    // content), in declared order.
    std::vector<char const*> differingFields(SIPAccount const& other) const;

    // Codec numbering of the configuration keys.
    static int mapVocoderType(SDPPayload::PAYLOAD_TYPE const& codec);
    static bool mapVocoderType(int number, SDPPayload::PAYLOAD_TYPE& codec);

    // identity
    int getId() const { return id; }
    int getProfileId() const { return profileId; }
    bool getEnabled() const { return enabled; }
    void setEnabled(bool on) { enabled = on; }

    // servers and ports
    char const* getServerHost() const { return serverHost; }
    char const* getFailoverServerHost() const { return failoverServerHost; }
    unsigned short getServerPort() const { return serverPort; }
    unsigned short getFailoverServerPort() const { return failoverServerPort; }
    unsigned short getSipPort() const { return sipPort; }
    unsigned short getRtpPort() const { return rtpPort; }
    char const* getOutboundProxyHost() const { return outboundProxyHost; }
    unsigned short getOutboundProxyPort() const { return outboundProxyPort; }

    // user
    char const* getUserId() const { return userId; }
    char const* getAuthId() const { return authId; }
    char const* getPassword() const { return password; }
    char const* getDisplayName() const { return displayName; }
    char const* getNatIP() const { return natIP; }
    TEL_URI getUseTelUri() const { return useTelUri; }

    // transport, NAT and registration
    TRANSPORT getSIPTransport() const { return sipTransport; }
    int getNATTraversal() const { return natTraversal; }
    int getKeepAliveInterval() const { return keepAliveInterval; }
    bool getPreferPrimaryOverFailoverServer() const { return preferPrimaryOverFailoverServer; }
    bool getEnableRegistration() const { return enableRegistration; }
    bool getEnableDialingWithoutRegistration() const { return enableDialingWithoutRegistration; }
    bool getEnableUnregisterOnReboot() const { return enableUnregisterOnReboot; }
    bool getSupportSIPInstanceID() const { return supportSIPInstanceID; }
    bool getReferUseContact() const { return referUseContact; }
    bool getXferOnHangup() const { return xferOnHangup; }
    bool getRemoveObpFromRoute() const { return removeObpFromRoute; }
    int getRegistrationInterval() const { return registrationInterval; }
    int getRegistrationRetryWaitTime() const { return registrationRetryWaitTime; }
    bool getValidateIncomingMessage() const { return validateIncomingMessage; }
    int getT1() const { return t1; }
    int getT2() const { return t2; }
    bool getCompactHeader() const { return compactHeader; }

    // voice
    int getVoiceFramesPerTx() const { return voiceFramesPerTx; }
    int getPTime() const { return voiceFramesPerTx * 10; }
    int getJBType() const { return jbType; }
    int getJBLength() const { return jbLength; }
    bool getEnableVAD() const { return enableVAD; }
    bool getSymmetricRTP() const { return symmetricRTP; }

    // dialling
    int getDialingTimeout() const { return dialingTimeout; }
    bool getUsePoundAsDial() const { return usePoundAsDial; }
    // Entry i (0-2); any other i gives entry 0.
    DTMF_METHOD getDTMFPriority(int i) const;
    // "RFC_2833", "SIP_INFO" or "IN_AUDIO" for entry i (0-2).
    char const* getDTMFPriorityString(int i) const;

    // analog line
    SLIC_SETTING getSLICSetting() const { return slicSetting; }
    CALLER_ID_SCHEME getCallerIdScheme() const { return callerIdScheme; }
    bool getEnablePolarityReversal() const { return enablePolarityReversal; }
    bool getEnableCurrentDisconnect() const { return enableCurrentDisconnect; }
    int getCurrectDiscThreshold() const { return currectDiscThreshold; }

    // network
    int getIPTOS() const { return ipTOS; }
    DNS_MODE getDNSMode() const { return dnsMode; }
    // True for SRV and NAPTR.
    bool getUseDNSSRV() const { return dnsMode == DNS_SRV || dnsMode == DNS_NAPTR; }

    // codecs
    // Slot i for i 1-9; any other i gives slot 0.
    SDPPayload::PAYLOAD_TYPE getVocoder(int i) const;
    // Sets preference slot 0.
    void setVocoder(SDPPayload::PAYLOAD_TYPE const& codec) { vocoder[0] = codec; }
    // RTP payload number the account uses for a codec without a static
    // number; -1 for every other codec.
    int getDynamicPayloadType(SDPPayload::PAYLOAD_TYPE codec) const;
    int getG726PackingType() const { return g726PackingType; }
    bool getG723LoRate() const { return g723LoRate; }
    bool getILBCLoRate() const { return ilbcLoRate; }

    // call features
    SPECIAL_FEATURE getSpecialFeature() const { return specialFeature; }
    bool getEnableCallFeatures() const { return enableCallFeatures; }
    bool getSendFlashEvent() const { return sendFlashEvent; }
    bool getDisableCallWaiting() const { return disableCallWaiting; }
    void setDisableCallWaiting(bool on) { disableCallWaiting = on; }
    bool getDisableCWCID() const { return disableCWCID; }
    bool getDisableCallWaitingTone() const { return disableCallWaitingTone; }
    bool getDisableReceiverOffhookTone() const { return disableReceiverOffhookTone; }
    bool getDisableReminderRing() const { return disableReminderRing; }
    bool getSendCallerId() const { return sendCallerId; }
    void setSendCallerId(bool on) { sendCallerId = on; }
    bool getAnonymousCallRejection() const { return anonymousCallRejection; }
    int getRing(int i) const { return ring[i]; }              // i 0-2
    char const* getRingId(int i) const { return ringId[i]; }  // i 0-2
    char const* getOffhookAutoDial() const { return offhookAutoDial; }
    // Replaces the number (an empty text gives none).
    void setOffhookAutoDial(char const* number);
    bool getEarlyDial() const { return earlyDial; }
    char const* getDialPlanPrefix() const { return dialPlanPrefix; }
    char const* getProxyRequire() const { return proxyRequire; }
    char const* getForward() const { return forward; }
    char const* getBusyForward() const { return busyForward; }
    char const* getDelayedForward() const { return delayedForward; }
    bool getSubscribeForMWI() const { return subscribeForMWI; }
    bool getSupportT38() const { return supportT38; }
    int getFaxToneDetectionMode() const { return faxToneDetectionMode; }
    int getRingTimeout() const { return ringTimeout; }
    int getHuntingGroupRingTimeout() const { return huntingGroupRingTimeout; }
    int getHuntingGroupType() const { return huntingGroupType; }
    int getMap2FxoVlqPort() const { return map2FxoVlqPort; }
    char const* getMap2FxoVlqIP() const { return map2FxoVlqIP; }
    // Replaces the address (an empty text gives none).
    void setMap2FxoVlqIP(char const* address);
    int getMap2FxoVlqIpPort() const { return map2FxoVlqIpPort; }
    int getDelayedForwardTimeout() const { return delayedForwardTimeout; }

    // line timing, gains, ring cadences
    int getHookFlashMin() const { return hookFlashMin; }
    int getHookFlashMax() const { return hookFlashMax; }
    int getOnHookTiming() const { return onHookTiming; }
    int getRxGain() const { return rxGain; }
    int getTxGain() const { return txGain; }
    bool getDisableMWI() const { return disableMWI; }
    char const* getRingTone(int k) const { return ringTone[k]; }  // k 0-9
    bool getDND() const { return dnd; }

    // session timers, SRTP and SIP options
    SRTP_MODE getSrtpMode() const { return srtpMode; }
    void setSrtpMode(SRTP_MODE mode) { srtpMode = mode; }
    // Whether the SRTP session counter allows another session.
    bool isSrtpAvailable() const;
    bool getSrtpEnabled() const;
    bool getSrtpForced() const;
    int getSessionExpire() const { return sessionExpire; }
    int getMinSe() const { return minSe; }
    bool getRequestTimerAsCaller() const { return requestTimerAsCaller; }
    bool getRequestTimerAsCallee() const { return requestTimerAsCallee; }
    bool getForceTimer() const { return forceTimer; }
    bool getAlwaysUseInviteToRefresh() const { return alwaysUseInviteToRefresh; }
    int getUacDefaultRefreshParty() const { return uacDefaultRefreshParty; }
    int getUasDefaultRefreshParty() const { return uasDefaultRefreshParty; }
    bool getEnable100rel() const { return enable100rel; }
    bool getCheckSipUID() const { return checkSipUID; }
    bool getAllowSipFromProxyOnly() const { return allowSipFromProxyOnly; }
    bool getForceLECOff() const { return forceLECOff; }
    bool getUseFirstMatchVocoder() const { return useFirstMatchVocoder; }
    bool getSendReInviteAfterFax() const { return sendReInviteAfterFax; }
    bool getEnableFaxSilencDetection() const { return enableFaxSilencDetection; }
    bool getEnableRingTransfer() const { return enableRingTransfer; }
    bool getEnableUseDTMFConfigured() const { return enableUseDTMFConfigured; }
    bool getEnableStarCode3WC() const { return enableStarCode3WC; }
    bool getEnableFxsPort() const { return enableFxsPort; }
    int getMWIType() const { return mwiType; }

private:
    // The configuration manager fills the fields during its load.
    friend class ConfigManager;

    // Every field at once, port fields included (assign).
    SIPAccount& operator=(SIPAccount&&) = default;

#define QV_SIPACCOUNT_DECLARE(kind, name, def) kind name = def;
    QV_SIPACCOUNT_FIELDS(QV_SIPACCOUNT_DECLARE)
#undef QV_SIPACCOUNT_DECLARE
};
