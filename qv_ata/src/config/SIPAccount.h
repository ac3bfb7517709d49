// Every setting of one SIP account.
//
// The configuration manager owns twenty records: four profile records filled
// from the profile keys, and sixteen port records, each a copy of the
// profile its port uses (operator=) with the port's own keys on top. Other
// components read a port's settings through the getters of the record that
// ConfigManager::getSIPAccountByPort gives.
//
// Texts are owned by the record (new[]/delete[]). A text that is null means
// "not configured"; consumers test for null and for the empty text.
//
// Thread safety: the record has no lock. It is filled on the main thread
// before the worker threads start; afterwards only the run-time setters
// below change single fields (a byte or a word each), and the forward texts
// are replaced by ConfigManager without freeing the old text.
#pragma once

#include "SDPPayload.h"
#include "Transport.h"

class ConfigManager;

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

    SIPAccount();
    ~SIPAccount();
    // Copies would share owned texts; records are copied with operator=.
    SIPAccount(SIPAccount const&) = delete;

    // A new owned copy of text; null for a null or empty text.
    static char* copyStr(char const* text);
    // Copies every field of other, texts through copyStr, except the three
    // fields that belong to a port alone (paired-FXO port, paired-FXO SIP port,
    // port enabled). Does not free the texts this record held before.
    SIPAccount& assign(SIPAccount const& other);
    // Frees this record's texts, then assign(other).
    SIPAccount& operator=(SIPAccount& other);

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

    void freeTexts();

    // identity
    int id;
    int profileId;
    bool enabled;
    // servers and ports
    char* serverHost;
    char* failoverServerHost;
    unsigned short serverPort;
    unsigned short failoverServerPort;
    unsigned short sipPort;
    unsigned short rtpPort;
    char* outboundProxyHost;
    unsigned short outboundProxyPort;
    // user
    char* userId;
    char* authId;
    char* password;
    char* displayName;
    char* natIP;
    TEL_URI useTelUri;
    // transport, NAT and registration
    TRANSPORT sipTransport;
    int natTraversal;
    int keepAliveInterval;
    bool preferPrimaryOverFailoverServer;
    bool enableRegistration;
    bool enableDialingWithoutRegistration;
    bool enableUnregisterOnReboot;
    bool supportSIPInstanceID;
    bool referUseContact;
    bool xferOnHangup;
    bool removeObpFromRoute;
    int registrationInterval;
    int registrationRetryWaitTime;
    bool validateIncomingMessage;
    int t1;
    int t2;
    bool compactHeader;
    // voice
    int voiceFramesPerTx;
    int jbType;
    int jbLength;
    bool enableVAD;
    bool symmetricRTP;
    // dialling
    int dialingTimeout;
    bool usePoundAsDial;
    DTMF_METHOD dtmfPriority[DTMF_SLOTS];
    // analog line
    SLIC_SETTING slicSetting;
    CALLER_ID_SCHEME callerIdScheme;
    bool enablePolarityReversal;
    bool enableCurrentDisconnect;
    int currectDiscThreshold;
    // network
    int ipTOS;
    DNS_MODE dnsMode;
    // codecs
    SDPPayload::PAYLOAD_TYPE vocoder[VOCODER_SLOTS];
    int g729ePayloadType;
    int ilbcPayloadType;
    int g726_16PayloadType;
    int g726_24PayloadType;
    int g726_32PayloadType;
    int g726_40PayloadType;
    int g726_32IetfPayloadType;
    int g726PackingType;
    bool g723LoRate;
    bool ilbcLoRate;
    int telEventPayloadType;
    // call features
    SPECIAL_FEATURE specialFeature;
    bool enableCallFeatures;
    bool sendFlashEvent;
    bool disableCallWaiting;
    bool disableCWCID;
    bool disableCallWaitingTone;
    bool disableReceiverOffhookTone;
    bool disableReminderRing;
    bool sendCallerId;
    bool anonymousCallRejection;
    int ring[RING_RULES];
    char* ringId[RING_RULES];
    char* offhookAutoDial;
    bool earlyDial;
    char* dialPlanPrefix;
    char* proxyRequire;
    char* forward;
    char* busyForward;
    char* delayedForward;
    bool subscribeForMWI;
    bool supportT38;
    int faxToneDetectionMode;
    int ringTimeout;
    int huntingGroupRingTimeout;
    int huntingGroupType;
    int map2FxoVlqPort;
    char* map2FxoVlqIP;
    int map2FxoVlqIpPort;
    int delayedForwardTimeout;
    // line timing, gains, ring cadences
    int hookFlashMin;
    int hookFlashMax;
    int onHookTiming;
    int rxGain;
    int txGain;
    bool disableMWI;
    char* ringTone[RING_TONES];
    bool dnd;
    // session timers, SRTP and SIP options
    SRTP_MODE srtpMode;
    int sessionExpire;
    int minSe;
    bool requestTimerAsCaller;
    bool requestTimerAsCallee;
    bool forceTimer;
    bool alwaysUseInviteToRefresh;
    int uacDefaultRefreshParty;
    int uasDefaultRefreshParty;
    bool enable100rel;
    bool checkSipUID;
    bool allowSipFromProxyOnly;
    bool forceLECOff;
    bool useFirstMatchVocoder;
    bool sendReInviteAfterFax;
    bool enableFaxSilencDetection;
    bool enableRingTransfer;
    bool enableUseDTMFConfigured;
    bool enableStarCode3WC;
    bool enableFxsPort;
    int mwiType;
};
