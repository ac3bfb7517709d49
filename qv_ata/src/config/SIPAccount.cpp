#include "SIPAccount.h"

#include "SRTP.h"

#include <cstring>

SIPAccount::SIPAccount()
    : id(-1),
      profileId(-1),
      enabled(false),
      serverHost(nullptr),
      failoverServerHost(nullptr),
      serverPort(5060),
      failoverServerPort(5060),
      sipPort(5060),
      rtpPort(8004),
      outboundProxyHost(nullptr),
      outboundProxyPort(5060),
      userId(nullptr),
      authId(nullptr),
      password(nullptr),
      displayName(nullptr),
      natIP(nullptr),
      useTelUri(URI_SIP),
      sipTransport(TRANSPORT_UDP),
      natTraversal(0),
      keepAliveInterval(20),
      preferPrimaryOverFailoverServer(false),
      enableRegistration(true),
      enableDialingWithoutRegistration(true),
      enableUnregisterOnReboot(false),
      supportSIPInstanceID(true),
      referUseContact(true),
      xferOnHangup(false),
      removeObpFromRoute(false),
      registrationInterval(3600),
      registrationRetryWaitTime(30),
      validateIncomingMessage(false),
      t1(500),
      t2(4000),
      compactHeader(false),
      voiceFramesPerTx(2),
      jbType(1),
      jbLength(1),
      enableVAD(true),
      symmetricRTP(false),
      dialingTimeout(4),
      usePoundAsDial(true),
      dtmfPriority{IN_AUDIO, RFC_2833, SIP_INFO},
      slicSetting(SLIC_USA),
      callerIdScheme(CALLER_ID_SCHEME_FIRST),
      enablePolarityReversal(false),
      enableCurrentDisconnect(false),
      currectDiscThreshold(200),
      ipTOS(0),
      dnsMode(DNS_A),
      vocoder{SDPPayload::PT_PCMU, SDPPayload::PT_PCMA, SDPPayload::PT_G723,
              SDPPayload::PT_G729, SDPPayload::PT_G726_32, SDPPayload::PT_ILBC,
              SDPPayload::PT_G726_40, SDPPayload::PT_G729E, SDPPayload::PT_G726_16,
              SDPPayload::PT_G726_24},
      g729ePayloadType(102),
      ilbcPayloadType(97),
      g726_16PayloadType(98),
      g726_24PayloadType(99),
      g726_32PayloadType(100),
      g726_40PayloadType(103),
      g726_32IetfPayloadType(2),
      g726PackingType(0),
      g723LoRate(true),
      ilbcLoRate(true),
      telEventPayloadType(101),
      specialFeature(SF_STANDARD),
      enableCallFeatures(true),
      sendFlashEvent(false),
      disableCallWaiting(false),
      disableCWCID(true),
      disableCallWaitingTone(false),
      disableReceiverOffhookTone(false),
      disableReminderRing(false),
      sendCallerId(true),
      anonymousCallRejection(false),
      ring{0, 0, 0},
      ringId{nullptr, nullptr, nullptr},
      offhookAutoDial(nullptr),
      earlyDial(false),
      dialPlanPrefix(nullptr),
      proxyRequire(nullptr),
      forward(nullptr),
      busyForward(nullptr),
      delayedForward(nullptr),
      subscribeForMWI(false),
      supportT38(true),
      faxToneDetectionMode(0),
      ringTimeout(60),
      huntingGroupRingTimeout(20),
      huntingGroupType(0),
      map2FxoVlqPort(25),
      map2FxoVlqIP(nullptr),
      map2FxoVlqIpPort(5060),
      delayedForwardTimeout(20),
      hookFlashMin(300),
      hookFlashMax(1100),
      onHookTiming(400),
      rxGain(0),
      txGain(0),
      disableMWI(false),
      ringTone{},
      dnd(false),
      srtpMode(SRTP_OFF),
      sessionExpire(180),
      minSe(90),
      requestTimerAsCaller(false),
      requestTimerAsCallee(false),
      forceTimer(false),
      alwaysUseInviteToRefresh(false),
      uacDefaultRefreshParty(0),
      uasDefaultRefreshParty(1),
      enable100rel(false),
      checkSipUID(false),
      allowSipFromProxyOnly(false),
      forceLECOff(false),
      useFirstMatchVocoder(false),
      sendReInviteAfterFax(false),
      enableFaxSilencDetection(true),
      enableRingTransfer(false),
      enableUseDTMFConfigured(false),
      enableStarCode3WC(false),
      enableFxsPort(true),
      mwiType(1) {}

SIPAccount::~SIPAccount() {
    freeTexts();
}

void SIPAccount::freeTexts() {
    char** texts[] = {&serverHost, &failoverServerHost, &outboundProxyHost, &userId,
                      &authId,     &password,           &displayName,       &natIP,
                      &offhookAutoDial, &dialPlanPrefix, &proxyRequire,     &forward,
                      &busyForward, &delayedForward,    &map2FxoVlqIP};
    for (char** t : texts) {
        delete[] *t;
        *t = nullptr;
    }
    for (char*& t : ringId) {
        delete[] t;
        t = nullptr;
    }
    for (char*& t : ringTone) {
        delete[] t;
        t = nullptr;
    }
}

char* SIPAccount::copyStr(char const* text) {
    if (text == nullptr || *text == '\0')
        return nullptr;
    size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    return copy;
}

SIPAccount& SIPAccount::assign(SIPAccount const& o) {
    id = o.id;
    profileId = o.profileId;
    enabled = o.enabled;
    serverHost = copyStr(o.serverHost);
    failoverServerHost = copyStr(o.failoverServerHost);
    serverPort = o.serverPort;
    failoverServerPort = o.failoverServerPort;
    sipPort = o.sipPort;
    rtpPort = o.rtpPort;
    outboundProxyHost = copyStr(o.outboundProxyHost);
    outboundProxyPort = o.outboundProxyPort;
    userId = copyStr(o.userId);
    authId = copyStr(o.authId);
    password = copyStr(o.password);
    displayName = copyStr(o.displayName);
    natIP = copyStr(o.natIP);
    useTelUri = o.useTelUri;
    sipTransport = o.sipTransport;
    natTraversal = o.natTraversal;
    keepAliveInterval = o.keepAliveInterval;
    preferPrimaryOverFailoverServer = o.preferPrimaryOverFailoverServer;
    enableRegistration = o.enableRegistration;
    enableDialingWithoutRegistration = o.enableDialingWithoutRegistration;
    enableUnregisterOnReboot = o.enableUnregisterOnReboot;
    supportSIPInstanceID = o.supportSIPInstanceID;
    referUseContact = o.referUseContact;
    xferOnHangup = o.xferOnHangup;
    removeObpFromRoute = o.removeObpFromRoute;
    registrationInterval = o.registrationInterval;
    registrationRetryWaitTime = o.registrationRetryWaitTime;
    validateIncomingMessage = o.validateIncomingMessage;
    t1 = o.t1;
    t2 = o.t2;
    compactHeader = o.compactHeader;
    voiceFramesPerTx = o.voiceFramesPerTx;
    jbType = o.jbType;
    jbLength = o.jbLength;
    enableVAD = o.enableVAD;
    symmetricRTP = o.symmetricRTP;
    dialingTimeout = o.dialingTimeout;
    usePoundAsDial = o.usePoundAsDial;
    for (int i = 0; i < DTMF_SLOTS; ++i)
        dtmfPriority[i] = o.dtmfPriority[i];
    slicSetting = o.slicSetting;
    callerIdScheme = o.callerIdScheme;
    enablePolarityReversal = o.enablePolarityReversal;
    enableCurrentDisconnect = o.enableCurrentDisconnect;
    currectDiscThreshold = o.currectDiscThreshold;
    ipTOS = o.ipTOS;
    dnsMode = o.dnsMode;
    for (int i = 0; i < VOCODER_SLOTS; ++i)
        vocoder[i] = o.vocoder[i];
    g729ePayloadType = o.g729ePayloadType;
    ilbcPayloadType = o.ilbcPayloadType;
    g726_16PayloadType = o.g726_16PayloadType;
    g726_24PayloadType = o.g726_24PayloadType;
    g726_32PayloadType = o.g726_32PayloadType;
    g726_40PayloadType = o.g726_40PayloadType;
    g726_32IetfPayloadType = o.g726_32IetfPayloadType;
    g726PackingType = o.g726PackingType;
    g723LoRate = o.g723LoRate;
    ilbcLoRate = o.ilbcLoRate;
    telEventPayloadType = o.telEventPayloadType;
    specialFeature = o.specialFeature;
    enableCallFeatures = o.enableCallFeatures;
    sendFlashEvent = o.sendFlashEvent;
    disableCallWaiting = o.disableCallWaiting;
    disableCWCID = o.disableCWCID;
    disableCallWaitingTone = o.disableCallWaitingTone;
    disableReceiverOffhookTone = o.disableReceiverOffhookTone;
    disableReminderRing = o.disableReminderRing;
    sendCallerId = o.sendCallerId;
    anonymousCallRejection = o.anonymousCallRejection;
    for (int i = 0; i < RING_RULES; ++i) {
        ring[i] = o.ring[i];
        ringId[i] = copyStr(o.ringId[i]);
    }
    offhookAutoDial = copyStr(o.offhookAutoDial);
    earlyDial = o.earlyDial;
    dialPlanPrefix = copyStr(o.dialPlanPrefix);
    proxyRequire = copyStr(o.proxyRequire);
    forward = copyStr(o.forward);
    busyForward = copyStr(o.busyForward);
    delayedForward = copyStr(o.delayedForward);
    subscribeForMWI = o.subscribeForMWI;
    supportT38 = o.supportT38;
    faxToneDetectionMode = o.faxToneDetectionMode;
    ringTimeout = o.ringTimeout;
    huntingGroupRingTimeout = o.huntingGroupRingTimeout;
    huntingGroupType = o.huntingGroupType;
    // map2FxoVlqPort, map2FxoVlqIpPort and enableFxsPort belong to the port.
    map2FxoVlqIP = copyStr(o.map2FxoVlqIP);
    delayedForwardTimeout = o.delayedForwardTimeout;
    hookFlashMin = o.hookFlashMin;
    hookFlashMax = o.hookFlashMax;
    onHookTiming = o.onHookTiming;
    rxGain = o.rxGain;
    txGain = o.txGain;
    disableMWI = o.disableMWI;
    for (int i = 0; i < RING_TONES; ++i)
        ringTone[i] = copyStr(o.ringTone[i]);
    dnd = o.dnd;
    srtpMode = o.srtpMode;
    sessionExpire = o.sessionExpire;
    minSe = o.minSe;
    requestTimerAsCaller = o.requestTimerAsCaller;
    requestTimerAsCallee = o.requestTimerAsCallee;
    forceTimer = o.forceTimer;
    alwaysUseInviteToRefresh = o.alwaysUseInviteToRefresh;
    uacDefaultRefreshParty = o.uacDefaultRefreshParty;
    uasDefaultRefreshParty = o.uasDefaultRefreshParty;
    enable100rel = o.enable100rel;
    checkSipUID = o.checkSipUID;
    allowSipFromProxyOnly = o.allowSipFromProxyOnly;
    forceLECOff = o.forceLECOff;
    useFirstMatchVocoder = o.useFirstMatchVocoder;
    sendReInviteAfterFax = o.sendReInviteAfterFax;
    enableFaxSilencDetection = o.enableFaxSilencDetection;
    enableRingTransfer = o.enableRingTransfer;
    enableUseDTMFConfigured = o.enableUseDTMFConfigured;
    enableStarCode3WC = o.enableStarCode3WC;
    mwiType = o.mwiType;
    return *this;
}

SIPAccount& SIPAccount::operator=(SIPAccount& other) {
    // Freeing first would leave nothing to copy from when other is this record.
    if (&other == this)
        return *this;
    freeTexts();
    return assign(other);
}

int SIPAccount::mapVocoderType(SDPPayload::PAYLOAD_TYPE const& codec) {
    switch (codec) {
    case SDPPayload::PT_PCMU: return 0;
    case SDPPayload::PT_G721: return 2;
    case SDPPayload::PT_G723: return 4;
    case SDPPayload::PT_PCMA: return 8;
    case SDPPayload::PT_G729: return 18;
    case SDPPayload::PT_ILBC: return 98;
    case SDPPayload::PT_G729E: return 99;
    case SDPPayload::PT_G726_16: return 100;
    case SDPPayload::PT_G726_24: return 102;
    case SDPPayload::PT_G726_40: return 103;
    case SDPPayload::PT_G726_32: return 104;
    default: return 0;
    }
}

bool SIPAccount::mapVocoderType(int number, SDPPayload::PAYLOAD_TYPE& codec) {
    switch (number) {
    case 0: codec = SDPPayload::PT_PCMU; return true;
    case 2: codec = SDPPayload::PT_G721; return true;
    case 4: codec = SDPPayload::PT_G723; return true;
    case 8: codec = SDPPayload::PT_PCMA; return true;
    case 18: codec = SDPPayload::PT_G729; return true;
    case 98: codec = SDPPayload::PT_ILBC; return true;
    case 99: codec = SDPPayload::PT_G729E; return true;
    case 100: codec = SDPPayload::PT_G726_16; return true;
    case 102: codec = SDPPayload::PT_G726_24; return true;
    case 103: codec = SDPPayload::PT_G726_40; return true;
    case 104: codec = SDPPayload::PT_G726_32; return true;
    default: return false;
    }
}

SIPAccount::DTMF_METHOD SIPAccount::getDTMFPriority(int i) const {
    if (i < 0 || i >= DTMF_SLOTS)
        i = 0;
    return dtmfPriority[i];
}

char const* SIPAccount::getDTMFPriorityString(int i) const {
    switch (getDTMFPriority(i)) {
    case RFC_2833: return "RFC_2833";
    case SIP_INFO: return "SIP_INFO";
    default: return "IN_AUDIO";
    }
}

SDPPayload::PAYLOAD_TYPE SIPAccount::getVocoder(int i) const {
    if (i < 1 || i >= VOCODER_SLOTS)
        i = 0;
    return vocoder[i];
}

int SIPAccount::getDynamicPayloadType(SDPPayload::PAYLOAD_TYPE codec) const {
    switch (codec) {
    case SDPPayload::PT_G729E: return g729ePayloadType;
    case SDPPayload::PT_ILBC: return ilbcPayloadType;
    case SDPPayload::PT_G726_16: return g726_16PayloadType;
    case SDPPayload::PT_G726_24: return g726_24PayloadType;
    case SDPPayload::PT_G726_32: return g726_32PayloadType;
    case SDPPayload::PT_G726_40: return g726_40PayloadType;
    case SDPPayload::PT_TEL_EVENT: return telEventPayloadType;
    case SDPPayload::PT_G726_32_IETF: return g726_32IetfPayloadType;
    default: return -1;
    }
}

void SIPAccount::setOffhookAutoDial(char const* number) {
    delete[] offhookAutoDial;
    offhookAutoDial = copyStr(number);
}

void SIPAccount::setMap2FxoVlqIP(char const* address) {
    delete[] map2FxoVlqIP;
    map2FxoVlqIP = copyStr(address);
}

bool SIPAccount::isSrtpAvailable() const {
    return SRTP::getInstance()->srtpAvailable();
}

bool SIPAccount::getSrtpEnabled() const {
    return (srtpMode == SRTP_OPTIONAL || srtpMode == SRTP_FORCED) && isSrtpAvailable();
}

bool SIPAccount::getSrtpForced() const {
    return srtpMode == SRTP_FORCED && isSrtpAvailable();
}
