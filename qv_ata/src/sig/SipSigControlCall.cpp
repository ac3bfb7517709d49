// Placing and answering calls over SIP: the outgoing call of a line (to the
// registrar's proxy, the map-to-FXO gateway, the failover forward server or
// the target of a received REFER, with the final NOTIFY to the referrer),
// the direct IP call, and the answer to the incoming call ringing on a line.
//
// Both calls run on the line's Call thread and block it until the final
// answer; the SIP stack's thread meanwhile posts the provisional answers as
// events. The answer runs on the answering Call thread and blocks it until
// the ACK of its 200 (64 x T1 at most).
//
// Messages: a request or response handed to a transaction belongs to it
// from then on, also when the hand-over fails; only the wrapper is deleted
// here.
#include "SipSigControl.h"

#include "CallAttr.h"
#include "CallEvents.h"
#include "ConfigManager.h"
#include "EventManager.h"
#include "NetworkMonitor.h"
#include "RTP.h"
#include "SDP.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "SIPAccount.h"
#include "SIPClientTransaction.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPStack.h"
#include "SIPTransaction.h"
#include "STUN.h"
#include "SessionTimer.h"
#include "dbgstream.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Call control's channel statuses in which no INVITE may leave and a late
// answer is abandoned: idle and ending (CallControl::CallStatus).
const int CALL_IDLE = 0;
const int CALL_ENDING = 9;

// Session id of a line's descriptions: 8000 + port x 2 + line; a new call's
// version is 8000.
const int SDP_BASE = 8000;

// More call dialogs than this on the stack refuse a new call (ended dialogs
// that wait for their deletion do not count).
const int MAX_CALL_DIALOGS = 10;

// Target texts (longer ones are cut).
const size_t TARGET_SIZE = 512;

bool empty(char const* text)
{
    return text == nullptr || text[0] == '\0';
}

bool lineClosed(int port, int channel)
{
    int status = SipSigControl::callLines()->getStatus(port, channel);
    return status == CALL_IDLE || status == CALL_ENDING;
}

// Sends a request of the dialog on a new transaction without waiting; the
// wrapper is deleted.
void sendInDialog(SIPDialog* dialog, SIPRequest* request)
{
    if (request == nullptr)
        return;
    if (request->getMessage() != nullptr)
        dialog->createTransaction()->sendRequest(request);
    delete request;
}

// The media port of a call: the public mapping of the RTP socket when the
// account traverses NAT by STUN and a STUN server is set, else the RTP
// object's own port. 0 when the mapping failed.
unsigned short mediaPortOf(SIPAccount const& account, RTP* rtp, char const* logPrefix)
{
    char const* stunServer = ConfigManager::getInstance()->getSTUNServer();
    unsigned short local = static_cast<unsigned short>(rtp->getPort());
    if (account.getNATTraversal() != 1 || empty(stunServer))
        return local;
    rtp->openSocketForSTUN();
    unsigned short ip[2] = {0, 0};
    unsigned short mapped = 0;
    if (!STUN::getInstance()->checkIPAndPort(rtp->getSocket(), local, ip, mapped))
        mapped = 0;
    QV_LOG(INFO, logPrefix << "STUN detected RTP net port " << mapped << " for " << local);
    return mapped;
}

// Both crypto lines of this side, with the call's sender keys (made now
// when the call has none yet).
void addSrtpKeys(SDPMedia* media, RTP* rtp)
{
    if (rtp->getSrtpSenderKey(0) == nullptr)
        rtp->setSrtpSenderKey();
    media->setSrtpKey(AES_CM_128_HMAC_SHA1_80, rtp->getSrtpSenderKey(0), AES_CM_128_HMAC_SHA1_32,
                      rtp->getSrtpSenderKey(1));
}

// Session-timer headers of a caller: Session-Expires (with the refresher
// the account asks for) and Min-SE.
void addSessionTimer(SIPRequest* invite, SIPAccount const& account)
{
    if (!account.getRequestTimerAsCaller())
        return;
    switch (account.getUacDefaultRefreshParty()) {
    case 1:
        invite->addSessionExpiresUac(account.getSessionExpire());
        break;
    case 2:
        invite->addSessionExpiresUas(account.getSessionExpire());
        break;
    default:
        invite->addSessionExpires(account.getSessionExpire());
        break;
    }
    invite->addMinSe(account.getMinSe());
}

// One outgoing INVITE from its sending to its outcome.
struct Attempt {
    Attempt(SipSigControl* control, int port, int channel, SIPAccount* record, SIPStack* stack, RTP* rtp,
            SIPClientTransaction* transaction)
        : control(control), port(port), channel(channel), record(record), stack(stack), rtp(rtp),
          transaction(transaction)
    {
    }

    SipSigControl* control = nullptr;
    int port = 0;
    int channel = 0;
    SIPAccount* record = nullptr;
    SIPStack* stack = nullptr;
    RTP* rtp = nullptr;
    SDPMedia* offered = nullptr;  // owned
    SIPClientTransaction* transaction = nullptr;  // a use count held
    bool directIp = false;
    int statusCode = 0;
    bool cancelled = false;
};

bool isEvent(SDPPayload const* p)
{
    return p->getType() == SDPPayload::PT_TEL_EVENT || p->getType() == SDPPayload::PT_COMFORT_NOISE;
}

// The answer names a voice codec of the offer. The negotiation falls back
// to PCMU when none is common, which for an answer to our own offer would
// start media the peer cannot decode.
bool hasCommonVoiceCodec(SDPMedia* answer, SDPMedia* offered)
{
    int answerCount = answer->getNumOfCodecs(false);
    int offeredCount = offered->getNumOfCodecs(false);
    for (int i = 0; i < answerCount; ++i) {
        SDPPayload* a = answer->getCodec(i);
        if (a == nullptr || isEvent(a))
            continue;
        for (int k = 0; k < offeredCount; ++k) {
            SDPPayload* o = offered->getCodec(k);
            if (o != nullptr && !isEvent(o) && strcasecmp(a->getMime(), o->getMime()) == 0)
                return true;
        }
    }
    return false;
}

void postFailedInComm(int port, int channel)
{
    EventManager::getInstance()->postEvent(new EventCallFailedInComm(port, channel));
}

// The answer's media against the offer, the SRTP result and the DTMF
// method; false when the answer is unusable (the caller posts
// CALL_FAILED_IN_COMM once the ACK has left).
bool negotiateAnswer(Attempt& a, SDP* remote)
{
    SDPMedia* remoteMedia = remote->getSupportedMedia();
    SDPMedia* negotiated = remoteMedia != nullptr && hasCommonVoiceCodec(remoteMedia, a.offered)
                               ? SDP::negotiate(remoteMedia, a.offered, false)
                               : nullptr;
    bool ok = true;
    if (negotiated == nullptr) {
        if (a.directIp)
            QV_LOG(INFO, "SDP error on port " << a.port << " : " << a.channel);
        else
            QV_LOG(INFO, "SigCtrl::call: SDP error on port " << a.port << " : " << a.channel);
        ok = false;
    }
    if (ok && !a.directIp) {
        a.control->setSrtpStatusCaller(a.port, a.channel, remote, negotiated, a.rtp);
        if (!SipSigControl::isSrtpConfigValid(remote, a.record)) {
            QV_LOG(INFO, "SigCtrl::call: SRTP error on port " << a.port << " : " << a.channel);
            ok = false;
        }
    }
    if (ok) {
        bool peerHasRfc2833 = remoteMedia->contains(SDPPayload::PT_TEL_EVENT);
        a.stack->lock();
        bool peerAllowsInfo = SipSigControl::allowsInfo(a.transaction->getLastResponse());
        a.stack->unlock();
        SIPAccount::DTMF_METHOD method = SipSigControl::chooseDtmfMethod(*a.record, peerHasRfc2833, peerAllowsInfo);
        if (!a.record->getEnableUseDTMFConfigured()) {
            if (!peerHasRfc2833)
                remote->setDisableRFC2833(true);
            else if (method == SIPAccount::RFC_2833)
                remote->setDisableRFC2833(false);
        }
        QV_LOG(DEBUG, (a.directIp ? "SigCtrl::call, DTMF method negotiated for direct IP call: "
                                  : "SigCtrl::call, DTMF method negotiated: ")
                          << static_cast<int>(method));
        SipSigControl::callLines()->setDTMFMethodNegotiated(a.port, a.channel, method);
    }
    if (ok && a.directIp) {
        // The direct IP call settles SRTP after the DTMF method.
        a.control->setSrtpStatusCaller(a.port, a.channel, remote, negotiated, a.rtp);
        if (!SipSigControl::isSrtpConfigValid(remote, a.record)) {
            QV_LOG(INFO, "SigCtrl, Direct IP call, SRTP error on port " << a.port << " : " << a.channel);
            ok = false;
        }
    }
    delete negotiated;
    delete remoteMedia;
    return ok;
}

// Waits for the final answer of the sent INVITE and acts on it: media,
// SRTP and DTMF from a 2xx, CANCEL when the phone hung up meanwhile; the
// ACK of a 2xx, then a BYE when the phone hung up as the answer came or
// when a 2xx other than 200 set up a dialog that counts as failed. True
// only for a 200 with agreed media on a line still in use.
bool awaitAnswer(Attempt& a)
{
    int retryAfter = 0;
    int woken;
    while ((woken = a.transaction->waitForResponse(a.statusCode, retryAfter)) == SIPTransaction::ERROR_RESPONSE &&
           a.statusCode < 200) {
    }
    SipSigControl::callLines()->stopEarlyMedia(a.port, a.channel);

    a.stack->lock();
    SIPDialog* dialog = a.transaction->getDialog();
    if (dialog != nullptr)
        dialog->lock();
    a.stack->unlock();

    bool is2xx = a.statusCode >= 200 && a.statusCode < 300;
    bool mediaOk = true;
    bool unusableAnswer = false;
    // The media of a dialog that ended (a failure answer, a dead
    // transaction) or of an answer that is no 2xx is not looked at.
    if (dialog != nullptr && dialog->getState() != SIPDialog::STATE_TERMINATED && is2xx &&
        woken == SIPTransaction::ERROR_RESPONSE) {
        SDP* remote = dialog->getSDPAndLock();
        if (remote != nullptr) {
            mediaOk = negotiateAnswer(a, remote);
            unusableAnswer = !mediaOk;
            if (mediaOk)
                a.rtp->setSDP(remote);
            SDP::release(remote);
        }
    } else if (dialog != nullptr && dialog->getState() == SIPDialog::STATE_TERMINATED) {
        mediaOk = false;
    }
    delete a.offered;
    a.offered = nullptr;

    bool hungUp = false;
    if (woken == SIPTransaction::ERROR_CANCELLED) {
        SIPRequest* cancel = a.transaction->createCancel();
        if (cancel != nullptr) {
            SIPClientTransaction* t = dialog != nullptr ? dialog->createTransaction() : a.stack->createTransaction();
            t->setPortAndChannel(a.port, a.channel);
            if (cancel->getMessage() != nullptr)
                t->sendRequest(cancel);
            delete cancel;
        }
        if (dialog != nullptr)
            dialog->setState(SIPDialog::STATE_CANCELLED);
        a.cancelled = true;
    } else if (dialog != nullptr && dialog->getDialogReplacedFlag()) {
        // A new caller took the ringing call over (INVITE with Replaces):
        // the attempt ends as cancelled, so that no failure is reported for
        // the line that the new call now uses. The stack ends a 2xx that
        // crossed the CANCEL (ACK, then BYE).
        a.cancelled = true;
    } else if (!a.directIp && lineClosed(a.port, a.channel)) {
        // The phone hung up as the answer arrived.
        hungUp = true;
        a.cancelled = true;
    }

    bool result = a.statusCode == 200 && !a.cancelled && mediaOk;
    // The stack keeps the ACK of the first 2xx; it leaves from here.
    // At once, before a transfer's NOTIFY (which waits for its answer) and a BYE: the far end resends its 2xx meanwhile.
    if (dialog != nullptr && is2xx)
        dialog->sendAck();
    // The failure of an unusable answer is posted only now: its handling
    // ends the call with a BYE, which must not leave before the ACK.
    if (unusableAnswer)
        postFailedInComm(a.port, a.channel);
    // A dialog that the phone left as it came up, or that a 2xx other than
    // 200 set up (the call counts as failed), ends with a BYE after the ACK.
    if (dialog != nullptr && (hungUp || (is2xx && a.statusCode != 200 && !a.cancelled)) &&
        dialog->getState() == SIPDialog::STATE_CONFIRMED) {
        SIPRequest* bye = dialog->createByeRequest();
        dialog->setState(SIPDialog::STATE_TERMINATED);
        sendInDialog(dialog, bye);
    }
    if (dialog != nullptr)
        dialog->unlock();
    return result;
}

// Sends the INVITE with the attempt's offered media in the offer and waits
// for its outcome (awaitAnswer). Nothing leaves when the line closed
// meanwhile. The wrapper of the INVITE and the offer are given up here; the
// caller keeps its use count of the transaction.
bool sendOffer(Attempt& a, SIPRequest* invite, SDP* offer)
{
    offer->addMedia(a.offered);
    invite->addContentType(offer);
    // The 2xx settles the session timer of the call.
    a.transaction->setActionOn2xx(new SessionTimer2xxAction(a.transaction));

    bool sent = false;
    if (lineClosed(a.port, a.channel))
        invite->freeMessage();
    else
        sent = a.transaction->sendICT(invite);
    delete invite;
    SDP::release(offer);
    if (!sent) {
        delete a.offered;
        a.offered = nullptr;
        return false;
    }
    return awaitAnswer(a);
}

// The scheme of a URI text (display name, angle brackets and blanks
// skipped): the characters before the first ':' when they form a scheme.
std::string schemeOf(char const* target)
{
    std::string text = target != nullptr ? target : "";
    size_t start = text.find('<');
    start = start == std::string::npos ? text.find_first_not_of(" \t") : start + 1;
    if (start == std::string::npos)
        return std::string();
    size_t colon = text.find(':', start);
    if (colon == std::string::npos)
        return std::string();
    std::string scheme = text.substr(start, colon - start);
    for (char& c : scheme) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::string();
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

} // namespace

bool SipSigControl::hasDtmfPriority(SIPAccount const& account, SIPAccount::DTMF_METHOD method)
{
    for (int i = 0; i < SIPAccount::DTMF_SLOTS; ++i) {
        if (account.getDTMFPriority(i) == method)
            return true;
    }
    return false;
}

bool SipSigControl::allowsInfo(osip_message* message)
{
    if (message == nullptr)
        return false;
    for (int i = 0; i < osip_list_size(&message->allows); ++i) {
        auto* allow = static_cast<osip_allow_t*>(osip_list_get(&message->allows, i));
        if (allow != nullptr && allow->value != nullptr && strcasestr(allow->value, "INFO") != nullptr)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Shared decisions and state

SIPAccount::DTMF_METHOD SipSigControl::chooseDtmfMethod(SIPAccount const& account, bool peerHasRfc2833,
                                                        bool peerAllowsInfo)
{
    if (account.getEnableUseDTMFConfigured())
        return account.getDTMFPriority(0);
    if (peerHasRfc2833 && SipSigControl::hasDtmfPriority(account, SIPAccount::RFC_2833))
        return SIPAccount::RFC_2833;
    if (peerAllowsInfo && SipSigControl::hasDtmfPriority(account, SIPAccount::SIP_INFO))
        return SIPAccount::SIP_INFO;
    return SIPAccount::IN_AUDIO;
}

bool SipSigControl::isCallableReferTarget(char const* target)
{
    std::string scheme = schemeOf(target);
    return scheme == "sip" || scheme == "sips" || scheme == "tel";
}

unsigned short SipSigControl::getRtpNetPort(int port, int channel) const
{
    return validLine(port, channel) ? rtpNetPort[port][channel].load() : 0;
}

// ---------------------------------------------------------------------------
// Outgoing call

bool SipSigControl::call(int port, int channel, CallAttr const* attr, RTP* rtp, bool& cancelled, int& statusCode)
{
    cancelled = false;
    statusCode = 0;
    if (!validLine(port, channel) || attr == nullptr || rtp == nullptr)
        return false;
    // A transfer call that fails leaves the line with the referrer's call:
    // its media port and who holds it are put back.
    uint8_t savedHold = holdFlag[port][channel].load();
    resetHoldFlag(port, channel);
    unsigned short savedNetPort = rtpNetPort[port][channel].load();
    bool result = placeCall(port, channel, *attr, rtp, cancelled, statusCode);
    // A transfer call reports its outcome to the referrer on every path.
    if (attr->referDialogId != 0) {
        if (!result)
            holdFlag[port][channel].store(savedHold);
        reportTransfer(port, channel, attr->referDialogId, result, cancelled, statusCode, savedNetPort);
    }
    return result;
}

bool SipSigControl::placeCall(int port, int channel, CallAttr const& attr, RTP* rtp, bool& cancelled,
                              int& statusCode)
{
    ConfigManager* config = ConfigManager::getInstance();
    SIPAccount* record = config->getSIPAccountByPort(port);
    int account = config->getAccountFromPort(port);
    if (empty(attr.number))
        return false;
    // A REFER names what the gateway calls: nothing but SIP and telephone
    // URIs are dialled.
    if (attr.isRefer && !isCallableReferTarget(attr.number)) {
        QV_LOG(INFO, "SigCtrl::call, transfer target is no sip, sips or tel URI, not placing call on port " << port);
        return false;
    }
    if (!record->getEnabled()) {
        QV_LOG(ERROR, "SigCtrl::call, Account disabled, not placing call");
        return false;
    }
    char const* gateway = record->getMap2FxoVlqIP();
    bool hasServer = !empty(record->getServerHost());
    bool hasGateway = !empty(gateway);
    if (!hasServer && !hasGateway && !record->getEnableFxsPort())
        return false;

    // Read by the incoming-offer handler under the port it would ring.
    setCallWaitingOff(port, attr.callWaitingOff);
    if (!attr.isRefer)
        callLines()->putDialledNumber(port, attr.number);

    HeldStack stack = holdSipStack(account);
    if (!stack)
        return false;
    if (stack->getNumLiveCallDialogs() > MAX_CALL_DIALOGS) {
        QV_LOG(ERROR, "Cannot make the call because too many call dialogs at port " << port);
        return false;
    }

    unsigned short mediaPort = mediaPortOf(*record, rtp, "SigCtrl::call, ");
    rtpNetPort[port][channel].store(mediaPort);
    if (mediaPort == 0) {
        QV_LOG(DEBUG, "SigCtrl::call, STUN fails for port " << rtp->getPort());
        return false;
    }

    SIPClientTransaction* transaction = stack->createTransaction();
    transaction->lock();
    transaction->setPortAndChannel(port, channel);

    bool registered = getRegistered(record->getId());
    bool registrationOn = record->getEnableRegistration();
    char const* failoverServer = config->getFailoverForwardServer();
    bool failover = config->getEnableFailoverForward() && failoverServer != nullptr && registrationOn && !registered;
    unsigned short gatewayPort = static_cast<unsigned short>(record->getMap2FxoVlqIpPort());

    // Without a primary server the stack is pointed at the failover
    // forward server or the gateway.
    if (!hasServer && (hasGateway || failover)) {
        char address[TEXT_SIZE];
        char route[TEXT_SIZE];
        if (failover)
            snprintf(address, sizeof address, "%s", failoverServer);
        else
            proxyAddressText(address, sizeof address, gateway, gatewayPort, record->getSIPTransport());
        if (hasGateway)
            proxyRouteText(route, sizeof route, gateway, gatewayPort);
        else
            snprintf(route, sizeof route, "<sip:%s>", failoverServer);
        stackSetup(account);
        stack->setProxyUrl(address);
        stack->setProxy(route);
    }

    char target[TARGET_SIZE];
    char const* proxy = stack->getProxyUrl();
    bool withoutRegistration = record->getEnableDialingWithoutRegistration();
    bool viaProxy = !empty(proxy) && (registered || (registrationOn && withoutRegistration) ||
                                      (!hasGateway && withoutRegistration));
    bool viaGateway = withoutRegistration && hasGateway;
    bool haveTarget = true;
    if (failover) {
        snprintf(target, sizeof target, "<sip:%s@%s>", attr.number, failoverServer);
    } else if (attr.isRefer) {
        snprintf(target, sizeof target, "%s", attr.number);
    } else if (record->getUseTelUri() == SIPAccount::URI_TEL) {
        snprintf(target, sizeof target, "<tel:%s>", attr.number);
    } else if (viaProxy) {
        snprintf(target, sizeof target,
                 record->getUseTelUri() == SIPAccount::URI_SIP_USER_PHONE ? "<sip:%s@%s;user=phone>" : "<sip:%s@%s>",
                 attr.number, proxy);
    } else if (viaGateway) {
        snprintf(target, sizeof target, "<sip:%s@%s:%u>", attr.number, gateway, static_cast<unsigned>(gatewayPort));
    } else {
        if (record->getUseTelUri() == SIPAccount::URI_SIP_USER_PHONE)
            QV_LOG(INFO, "SigCtrl::call, Check Config 1: Outgoing Call w/o Regi, Primary SIP Server, and Map2FXO Gateway"
                             << port);
        else
            QV_LOG(INFO, "SigCtrl::call, Check config 2: Outgoing Call w/o Regi, Primary SIP Server, and Map2FXO Gateway "
                             << port);
        haveTarget = false;
    }

    SIPRequest* invite = haveTarget ? stack->createInviteRequest(target, attr.hideCallerId) : nullptr;
    if (invite == nullptr) {
        transaction->unlock();
        return false;
    }

    if (attr.intercom) {
        char text[TEXT_SIZE];
        snprintf(text, sizeof text, "<sip:%s>;answer-after=0", stack->getHost());
        invite->addHeader("Call-Info", text);
    }
    if (attr.replaces != nullptr)
        invite->addHeader("Replaces", attr.replaces);
    if (attr.referDialogId != 0) {
        stack->lock();
        SIPDialog* referring = stack->findCallDialogById(attr.referDialogId);
        if (referring != nullptr && referring->getReferredBy() != nullptr)
            invite->addHeader("Referred-By", referring->getReferredBy());
        stack->unlock();
    }
    addSessionTimer(invite, *record);

    int codec = attr.forcedVocoder;
    if (!callLines()->getFullCodecSupport(port, channel)) {
        codec = SDPPayload::PT_PCMU;
        QV_LOG(INFO, "SigCtrl::call, port does not have full codec support, forcing PCMU");
    } else if (codec != NO_FORCED_CODEC) {
        QV_LOG(INFO, "SigCtrl::call, force Codec to " << codec);
    }
    SDP* offer = SDP::create(stack->getHost(), stack->getUserId(), SDP_BASE + port * 2 + channel, SDP_BASE);
    Attempt a(this, port, channel, record, stack.get(), rtp, transaction);
    a.offered = createSDPMedia(account, mediaPort, SDPMedia::MODE_SENDRECV, codec);
    if (attr.srtpMode != 0) {
        addSrtpKeys(a.offered, rtp);
        QV_LOG(INFO, "SigCtrl::call, SRTP enabled on port " << port << " : " << channel);
    }

    bool result = sendOffer(a, invite, offer);
    statusCode = a.statusCode;
    cancelled = a.cancelled;
    transaction->unlock();
    return result;
}

void SipSigControl::reportTransfer(int port, int channel, unsigned referDialogId, bool result, bool cancelled,
                                   int statusCode, unsigned short savedNetPort)
{
    // The line stays with the transferor's call.
    if (!result)
        rtpNetPort[port][channel].store(savedNetPort);
    HeldStack stack = holdSipStack(ConfigManager::getInstance()->getAccountFromPort(port));
    if (!stack)
        return;
    stack->lock();
    SIPDialog* referring = stack->findCallDialogById(referDialogId);
    if (referring != nullptr)
        referring->lock();
    stack->unlock();
    if (referring == nullptr)
        return;

    int code = cancelled ? 487 : statusCode;
    char const* reason = SIPStack::getResponseReason(code);
    if (reason == nullptr) {
        code = result ? 200 : 503;
        reason = SIPStack::getResponseReason(code);
    }
    char body[128];
    snprintf(body, sizeof body, "SIP/2.0 %d %s", code, reason != nullptr ? reason : "");
    SIPRequest* notify = referring->createNotifyRequest("refer", "terminated;reason=noresource",
                                                        "message/sipfrag;version=2.0", body);
    if (notify != nullptr) {
        SIPClientTransaction* t = referring->createTransaction();
        t->lock();
        bool sent = notify->getMessage() != nullptr && t->sendRequest(notify);
        delete notify;
        int status = -1;
        int retryAfter = 0;
        if (sent) {
            while (t->waitForResponse(status, retryAfter) == SIPTransaction::ERROR_RESPONSE && status < 200) {
            }
        }
        t->unlock();
    }
    bool terminated = referring->getState() == SIPDialog::STATE_TERMINATED;
    if ((result || cancelled) && !terminated)
        sendInDialog(referring, referring->createByeRequest());
    referring->setFinalNotifySent();
    if (terminated) {
        referring->clearInTransfer();
        referring->resetDeleteTimer();
    } else if (!result) {
        referring->clearInTransfer();
    }
    referring->unlock();
}

// ---------------------------------------------------------------------------
// Direct IP call

bool SipSigControl::call(int port, int channel, char const* target, RTP* rtp, bool& cancelled)
{
    cancelled = false;
    if (!validLine(port, channel) || target == nullptr || rtp == nullptr)
        return false;
    resetHoldFlag(port, channel);
    ConfigManager* config = ConfigManager::getInstance();
    SIPAccount* record = config->getSIPAccountByPort(port);
    int account = config->getAccountFromPort(port);
    if (!record->getEnableFxsPort()) {
        QV_LOG(WARNING, "SigCtrl::call, Direct IP call cannot be performed with the port disabled");
        return false;
    }
    if (record->getSIPTransport() != TRANSPORT_UDP) {
        QV_LOG(WARNING, "SigCtrl::call, Direct IP call cannot be performed with a port configured with TCP/TLS");
        return false;
    }
    if (!isSipStackReady()) {
        QV_LOG(WARNING, "SigCtrl::call, Direct IP call cannot be performed if sip signaling not ready");
        return false;
    }
    setCallWaitingOff(port, record->getDisableCallWaiting());

    // The digits that repeat the call: "*47", then the target with every
    // ':' and '.' written '*'.
    std::string digits = std::string("*47") + target;
    if (digits.size() > 127)
        digits.resize(127);
    for (char& c : digits) {
        if (c == ':' || c == '.')
            c = '*';
    }
    callLines()->putDialledNumber(port, digits.c_str());

    unsigned short mediaPort = static_cast<unsigned short>(rtp->getPort());
    rtpNetPort[port][channel].store(mediaPort);
    HeldStack stack = holdSipStack(account);
    if (!stack)
        return false;
    // The transaction's use count is held until the call returns: the
    // handling of the answer (dialog, last response, ACK) still uses it.
    SIPClientTransaction* transaction = stack->createTransaction();
    transaction->lock();
    transaction->setPortAndChannel(port, channel);

    NetworkMonitor::Halves wan = NetworkMonitor::getInstance()->getMyWANIPAddr();
    SIPRequest* invite = stack->createInviteRequest(wan.half, target);
    if (invite == nullptr) {
        QV_LOG(WARNING, "Direct IP call cannot be performed with an invalid URI");
        transaction->unlock();
        return false;
    }
    addSessionTimer(invite, *record);

    char address[32];
    snprintf(address, sizeof address, "%u.%u.%u.%u", wan.half[0] >> 8, wan.half[0] & 0xffu, wan.half[1] >> 8,
             wan.half[1] & 0xffu);
    char const* user = empty(stack->getUserId()) ? "IPCall" : stack->getUserId();
    SDP* offer = SDP::create(address, user, SDP_BASE + port * 2 + channel, SDP_BASE);
    int codec = callLines()->getFullCodecSupport(port, channel) ? NO_FORCED_CODEC : SDPPayload::PT_PCMU;
    Attempt a(this, port, channel, record, stack.get(), rtp, transaction);
    a.directIp = true;
    a.offered = createSDPMedia(account, mediaPort, SDPMedia::MODE_SENDRECV, codec);
    if (record->getSrtpEnabled()) {
        addSrtpKeys(a.offered, rtp);
        QV_LOG(INFO, "SigCtrl, Direct IP Call, SRTP enabled on port " << port << " : " << channel);
    }

    bool result = sendOffer(a, invite, offer);
    cancelled = a.cancelled;
    transaction->unlock();
    return result;
}

// ---------------------------------------------------------------------------
// Answering

namespace {

// The answer to the incoming call ringing on a line, from its early dialog
// to the ACK of the 200.
struct Answering {
    Answering(SipSigControl& control, int port, int channel, RTP* rtp, SIPAccount* record, int account,
              SIPStack* stack)
        : control(control), port(port), channel(channel), rtp(rtp), record(record), account(account), stack(stack)
    {
    }

    SipSigControl& control;
    int port;
    int channel;
    RTP* rtp;
    SIPAccount* record;
    int account;
    SIPStack* stack;  // held by the caller
    // The line's early dialog and its newest incoming INVITE, each with a
    // use count held until release().
    SIPDialog* dialog = nullptr;
    SIPTransaction* invite = nullptr;
    // What the 200 carries: this side's media, the offered and the
    // negotiated media, and the description (all owned).
    unsigned short mediaPort = 0;
    SDPMedia* local = nullptr;
    SDPMedia* offered = nullptr;
    SDPMedia* negotiated = nullptr;
    SDP* answer = nullptr;
    bool acceptable = true;
};

// The early dialog of the port and line and its newest incoming INVITE,
// each held (null when there is none).
void findCall(Answering& a)
{
    a.stack->lock();
    a.dialog = a.stack->findCallDialogByPortAndChannel(a.port, a.channel);
    a.invite = a.dialog != nullptr ? a.dialog->findLastTransaction(SIPStack::METHOD_INVITE, false) : nullptr;
    if (a.dialog != nullptr)
        a.dialog->lock();
    if (a.invite != nullptr)
        a.invite->lock();
    a.stack->unlock();
}

// Lets go of the dialog and the INVITE; returns the result.
bool release(Answering& a, bool result)
{
    if (a.invite != nullptr)
        a.invite->unlock();
    if (a.dialog != nullptr)
        a.dialog->unlock();
    return result;
}

// Refuses the call that cannot be answered after all, so that the caller
// does not ring on: 480, the dialog ended.
void refuseAnswer(Answering& a, char const* why)
{
    QV_LOG(INFO, "Sig::acceptCall: " << why << " on port " << a.port << ":" << a.channel << ", answering 480");
    a.stack->lock();
    osip_message_t* request = a.invite->getOrigMessage();
    if (request != nullptr && a.invite->getState() != SIPTransaction::STATE_COMPLETED &&
        a.invite->getState() != SIPTransaction::STATE_TERMINATED) {
        SIPRequest wrapper(request);
        SIPResponse* response = wrapper.createResponse(a.dialog, 480, nullptr);
        if (response != nullptr) {
            a.invite->sendResponse(response);
            delete response;
        }
    }
    a.dialog->setState(SIPDialog::STATE_TERMINATED);
    a.stack->unlock();
}

// The answer to the INVITE's offer: the codec and packet time stored into
// the offer, the peer's hold in hold bit 2, the DTMF method, the answer's
// connection address 0.0.0.0 when it holds, and SRTP; acceptable cleared
// when nothing can be agreed.
void negotiateOffer(Answering& a, SDP* offer, int sessionId)
{
    a.offered = offer->getSupportedMedia();
    if (a.offered == nullptr)
        a.acceptable = false;
    if (a.acceptable) {
        SDPMedia::MODE mode = a.offered->getMode();
        if (mode == SDPMedia::MODE_SENDONLY || mode == SDPMedia::MODE_INACTIVE)
            a.control.setHoldFlag(a.port, a.channel, 2);
        else
            a.control.clearHoldFlag(a.port, a.channel, 2);
        a.negotiated = SDP::negotiate(a.offered, a.local, a.record->getUseFirstMatchVocoder());
        if (a.negotiated == nullptr)
            a.acceptable = false;
    }
    if (!a.acceptable)
        return;
    offer->setEncType(a.negotiated->getEncType());
    offer->setPTime(static_cast<unsigned short>(a.negotiated->getPTime()));
    bool offerHasRfc2833 = a.offered->contains(SDPPayload::PT_TEL_EVENT);
    a.stack->lock();
    osip_message_t* request = a.invite->getOrigMessage();
    bool peerAllowsInfo = SipSigControl::allowsInfo(request);
    a.stack->unlock();
    SIPAccount::DTMF_METHOD method = SipSigControl::chooseDtmfMethod(*a.record, offerHasRfc2833, peerAllowsInfo);
    if (!a.record->getEnableUseDTMFConfigured()) {
        if (!offerHasRfc2833)
            offer->setDisableRFC2833(true);
        else if (method == SIPAccount::RFC_2833)
            a.answer->setDisableRFC2833(false);
    }
    SipSigControl::callLines()->setDTMFMethodNegotiated(a.port, a.channel, method);
    SDPMedia::MODE answerMode = a.negotiated->getMode();
    if (answerMode == SDPMedia::MODE_SENDONLY || answerMode == SDPMedia::MODE_INACTIVE) {
        SDP::release(a.answer);
        a.answer = SDP::create(a.stack->getHost(), "0.0.0.0", a.stack->getUserId(), sessionId, SDP_BASE);
    }
    a.answer->addMedia(a.negotiated, offer);
    a.acceptable = a.control.setSrtpStatusCallee(a.port, a.channel, offer, a.negotiated, a.rtp);
}

// This side's media and the description the 200 carries: the answer to the
// INVITE's offer, or this side's offer when the INVITE carried none (the
// ACK then answers).
void buildAnswer(Answering& a)
{
    SDP* offer = a.dialog->getSDPAndLock();
    int codec = SipSigControl::callLines()->getFullCodecSupport(a.port, a.channel) ? SipSigControl::NO_FORCED_CODEC
                                                                                  : SDPPayload::PT_PCMU;
    a.local = a.control.createSDPMedia(a.account, a.mediaPort, SDPMedia::MODE_SENDRECV, codec);
    if (a.record->getSrtpEnabled())
        addSrtpKeys(a.local, a.rtp);
    int sessionId = SDP_BASE + a.port * 2 + a.channel;
    a.answer = SDP::create(a.stack->getHost(), a.stack->getUserId(), sessionId, SDP_BASE);
    if (offer == nullptr) {
        // No offer in the INVITE: the 200 carries ours, the ACK the answer.
        a.answer->addMedia(a.local);
    } else {
        negotiateOffer(a, offer, sessionId);
    }
    SDP::release(offer);
}

// 200 with the description (the dialog confirmed, the 200 kept for its
// retransmission), or 488 when nothing could be agreed; nothing for a call
// cancelled meanwhile. True when a 200 was sent. The media and the
// description are freed.
bool sendAnswer(Answering& a)
{
    bool answered = false;
    a.stack->lock();
    osip_message_t* request = a.invite->getOrigMessage();
    if (a.dialog->getState() == SIPDialog::STATE_CANCELLED) {
        QV_LOG(INFO, "SigCtrl::acceptCall: The call has already been cancelled");
    } else if (request != nullptr) {
        SIPRequest wrapper(request);
        SIPResponse* response;
        if (a.acceptable) {
            // The session timer first: the 200 carries what it settled.
            a.control.uasProcessSessionTimer(a.dialog);
            response = wrapper.createResponse(a.dialog, 200, nullptr);
            if (response != nullptr) {
                response->addContentType(a.answer);
                a.dialog->save200OK(response);
                a.dialog->setState(SIPDialog::STATE_CONFIRMED);
                answered = a.invite->sendResponse(response);
            }
        } else {
            response = wrapper.createResponse(a.dialog, 488, nullptr);
            if (response != nullptr) {
                response->addHeader("Warning", "304 QV \"Media type not available\"");
                a.invite->sendResponse(response);
            }
        }
        delete response;
    }
    a.stack->unlock();
    delete a.offered;
    delete a.negotiated;
    delete a.local;
    SDP::release(a.answer);
    a.offered = nullptr;
    a.negotiated = nullptr;
    a.local = nullptr;
    a.answer = nullptr;
    return answered;
}

// Waits for the ACK of the 200 (a BYE ends the call that gets none); the
// RTP object takes the dialog's description (by now the ACK's answer when
// the 200 offered). True when the ACK came.
bool awaitAck(Answering& a)
{
    bool acked = a.dialog->waitForAck();
    if (!acked && a.dialog->getState() != SIPDialog::STATE_TERMINATED) {
        SIPRequest* bye = a.dialog->createByeRequest();
        a.dialog->setState(SIPDialog::STATE_TERMINATED);
        sendInDialog(a.dialog, bye);
    }
    SDP* media = a.dialog->getSDPAndLock();
    a.rtp->setSDP(media);
    SDP::release(media);
    return acked;
}

} // namespace

bool SipSigControl::acceptCall(int port, int channel, RTP* rtp)
{
    if (!validLine(port, channel) || rtp == nullptr)
        return false;
    ConfigManager* config = ConfigManager::getInstance();
    SIPAccount* record = config->getSIPAccountByPort(port);
    int account = config->getAccountFromPort(port);
    HeldStack stack = holdSipStack(account);
    if (!stack)
        return false;
    Answering a(*this, port, channel, rtp, record, account, stack.get());
    findCall(a);

    // Read by the incoming-offer handler under the port it would ring.
    setCallWaitingOff(port, record->getDisableCallWaiting());
    resetHoldFlag(port, channel);
    cancelRingTimer(port, channel);

    a.mediaPort = mediaPortOf(*record, rtp, "Sig::acceptCall, ");
    rtpNetPort[port][channel].store(a.mediaPort);
    if (a.mediaPort == 0) {
        if (a.dialog != nullptr && a.invite != nullptr && a.dialog->getState() != SIPDialog::STATE_CANCELLED)
            refuseAnswer(a, "no public RTP port");
        return release(a, false);
    }
    if (a.dialog == nullptr) {
        QV_LOG(ERROR, "Sig::Cannot find the matching dialog to accept the call");
        return release(a, false);
    }
    if (a.invite == nullptr) {
        QV_LOG(ERROR, "Sig::Cannot find the matching INVITE transaction to accept the call");
        return release(a, false);
    }

    buildAnswer(a);
    if (!sendAnswer(a))
        return release(a, false);
    return release(a, awaitAck(a));
}
