// Placing and answering calls: the outgoing call and the direct IP call,
// answering an incoming call, the chip media of a call, hold and resume, and
// the end of a channel's early media (its thread joined and deleted).
//
// The three call operations run on the channel's Call thread and block it
// while signalling control sends the INVITE or the 200 and waits for the
// outcome. Each makes the call's RTP object (for the port and the UDP port
// of the channel's chip coder), records the call in the channel's CallInfo
// and reports the outcome as CALL_STARTED or CALL_FAILED on the bus; the
// handlers of those events move the channel's status. On failure the RTP
// object is deleted again and the record is cleared first, so it never
// points to a deleted object.
//
// statusLock guards the tests and writes of the statuses and records here
// and is never held across a call into signalling control or the voice
// device.
#include "ATACallControl.h"
#include "CallAttr.h"

#include "CallEvents.h"
#include "ConfigManager.h"
#include "EarlyMedia.h"
#include "EventManager.h"
#include "Lock.h"
#include "NetworkMonitor.h"
#include "RTP.h"
#include "SIPAccount.h"
#include "SipSigControl.h"
#include "Vinetic.h"
#include "dbgstream.h"

#include <cstdio>
#include <cstring>

namespace {

void post(Event* event)
{
    EventManager::getInstance()->postEvent(event);
}

// The failover forward server may carry the calls of an account that
// registers and is not registered.
bool failoverMayCarry(SIPAccount const* account, bool registered)
{
    ConfigManager* config = ConfigManager::getInstance();
    char const* server = config->getFailoverForwardServer();
    return config->getEnableFailoverForward() && server && *server && account->getEnableRegistration() &&
           !registered;
}

bool networkReady()
{
    return NetworkMonitor::getInstance()->getNetworkReady();
}

} // namespace

void ATACallControl::recordOutgoing(int port, int channel, SIPAccount const& account, char const* number,
                                    bool forceLECOff)
{
    // Without the three-way-calling star code, flash may join calls freely.
    if (!account.getEnableStarCode3WC())
        canConference[port].store(true);
    Lock lock(statusLock);
    CallInfo& info = callInfo[port][channel];
    snprintf(info.number, sizeof info.number, "%s", number ? number : "");
    info.forceLECOff = forceLECOff;
    info.isCaller = true;
    info.lastParty = false;
}

RTP* ATACallControl::newOutgoingRtp(int port, int channel, int phonePort, bool srtp)
{
    RTP* rtp = new RTP(port, static_cast<unsigned short>(phonePort));
    {
        Lock early(earlyMediaLock[port][channel]);
        callInfo[port][channel].earlyMedia = nullptr;
        callInfo[port][channel].earlyMediaStopped = false;
    }
    {
        Lock lock(statusLock);
        callInfo[port][channel].rtp = rtp;
    }
    if (srtp)
        rtp->setSrtpSenderKey();
    vinetic->disableDetectFaxModem(port, channel);
    return rtp;
}

bool ATACallControl::outgoingPlaced(int port, int channel, bool ok)
{
    stopEarlyMedia(port, channel);
    if (!ok)
        return false;
    vinetic->enableDetectFaxModem(port, channel);
    post(new EventCallStarted(true, port, channel));
    return true;
}

void ATACallControl::dropCallRtp(int port, int channel, RTP* rtp)
{
    {
        Lock lock(statusLock);
        callInfo[port][channel].rtp = nullptr;
    }
    delete rtp;
}

void ATACallControl::referCallFailed(int port, int channel, ReferredCall const& referred)
{
    {
        Lock lock(statusLock);
        CallInfo& info = callInfo[port][channel];
        memcpy(info.number, referred.number, sizeof info.number);
        info.isCaller = referred.isCaller;
        info.lastParty = referred.lastParty;
        info.forceLECOff = referred.forceLECOff;
        info.rtp = referred.rtp;
        info.referCallFailed = true;
    }
    canConference[port].store(referred.canConference);
    // The transfer call turned the detection off while it was placed.
    vinetic->enableDetectFaxModem(port, channel);
}

RTP* ATACallControl::call(int port, int channel, CallAttr const* attr, int& statusCode)
{
    if (!validLine(port, channel))
        return nullptr;
    // A transfer call (REFER received) is placed beside the referred call
    // on the same channel; when it fails, the referred call goes on with
    // the record it had.
    bool transfer = attr != nullptr && attr->referDialogId != 0;
    ReferredCall referred;
    if (transfer) {
        Lock lock(statusLock);
        CallInfo const& info = callInfo[port][channel];
        memcpy(referred.number, info.number, sizeof referred.number);
        referred.isCaller = info.isCaller;
        referred.lastParty = info.lastParty;
        referred.forceLECOff = info.forceLECOff;
        referred.rtp = info.rtp;
        referred.canConference = canConference[port].load();
    }
    if (!SipSigControl::isReady()) {
        if (transfer)
            referCallFailed(port, channel, referred);
        post(new EventCallFailed(port, channel, 503));
        return nullptr;
    }
    statusCode = 0;
    bool cancelled = false;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    int phonePort = vinetic->getPhonePort(port, channel);
    recordOutgoing(port, channel, *account, attr != nullptr ? attr->number : nullptr,
                   attr != nullptr && attr->forceLECOff);
    SipSigControl* sig = SipSigControl::getInstance();
    bool registered = sig->getRegistered(account->getId());
    bool mayCall = networkReady() && account->getEnabled() && account->getEnableFxsPort() &&
                   (registered || account->getEnableDialingWithoutRegistration() ||
                    failoverMayCarry(account, registered));
    RTP* rtp = nullptr;
    if (mayCall) {
        rtp = newOutgoingRtp(port, channel, phonePort, attr != nullptr && attr->srtpMode != 0);
        bool ok = sig->call(port, channel, attr, rtp, cancelled, statusCode);
        if (outgoingPlaced(port, channel, ok))
            return rtp;
    }
    dropCallRtp(port, channel, rtp);
    if (!cancelled) {
        if (transfer)
            referCallFailed(port, channel, referred);
        QV_LOG(INFO, " sig return cancelled=" << cancelled << " throw call failed event, status " << statusCode);
        post(new EventCallFailed(port, channel, statusCode));
    }
    return nullptr;
}

RTP* ATACallControl::call(int port, int channel, char const* address)
{
    if (!validLine(port, channel) || !SipSigControl::isSipStackReady())
        return nullptr;
    bool cancelled = false;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    int phonePort = vinetic->getPhonePort(port, channel);
    recordOutgoing(port, channel, *account, address, account->getForceLECOff());
    SipSigControl* sig = SipSigControl::getInstance();
    bool registered = sig->getRegistered(account->getId());
    // Wider than a call through a server: no registration is needed.
    bool mayCall = networkReady() && (account->getEnabled() || failoverMayCarry(account, registered) ||
                                      account->getEnableFxsPort());
    RTP* rtp = nullptr;
    if (mayCall) {
        rtp = newOutgoingRtp(port, channel, phonePort, account->getSrtpEnabled());
        bool ok = sig->call(port, channel, address, rtp, cancelled);
        if (outgoingPlaced(port, channel, ok))
            return rtp;
    }
    if (!cancelled)
        post(new EventCallFailed(port, channel));
    dropCallRtp(port, channel, rtp);
    return nullptr;
}

RTP* ATACallControl::acceptCall(int port, int channel, int, int, bool skipSig)
{
    if (!validLine(port, channel))
        return nullptr;
    if (!skipSig && !SipSigControl::isReady()) {
        // A line rings only for an INVITE that an account's stack took, so
        // that stack is up even while the start-up registrations of other
        // accounts still go out: the call is answered all the same (refusing
        // would leave the caller ringing and the phone silent).
        if (SipSigControl::existingInstance() == nullptr) {
            QV_LOG(WARNING, "ATACallControl::acceptCall, no SIP signalling yet: the call on port "
                                << port << ":" << channel << " cannot be answered");
            return nullptr;
        }
        QV_LOG(INFO, "ATACallControl::acceptCall, answering on port "
                         << port << ":" << channel
                         << " before the start-up registrations are done: the account's SIP stack is up");
    }
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    int phonePort = vinetic->getPhonePort(port, channel);
    RTP* rtp = skipSig ? nullptr : new RTP(port, static_cast<unsigned short>(phonePort));
    canConference[port].store(false);
    {
        Lock lock(statusLock);
        CallInfo& info = callInfo[port][channel];
        info.isCaller = false;
        info.lastParty = false;
        info.rtp = rtp;
    }
    if (rtp && account->getSrtpEnabled())
        rtp->setSrtpSenderKey();
    if (!skipSig) {
        {
            Lock lock(statusLock);
            callInfo[port][channel].answering = true;
        }
        bool ok = SipSigControl::getInstance()->acceptCall(port, channel, rtp);
        {
            Lock lock(statusLock);
            callInfo[port][channel].answering = false;
        }
        if (ok) {
            vinetic->enableDetectFaxModem(port, channel);
            post(new EventCallStarted(false, port, channel));
            return rtp;
        }
    }
    post(new EventCallFailed(port, channel));
    dropCallRtp(port, channel, rtp);
    return nullptr;
}

void ATACallControl::stopEarlyMedia(int port, int channel)
{
    if (!validLine(port, channel))
        return;
    Lock early(earlyMediaLock[port][channel]);
    CallInfo& info = callInfo[port][channel];
    info.earlyMediaStopped = true;
    // Call control owns the thread object: joined, then deleted here, and
    // only here. The early-media thread never comes here itself (it only
    // marks its channel stopped), so no thread joins itself.
    EarlyMedia* media = info.earlyMedia;
    info.earlyMedia = nullptr;
    if (media) {
        media->stop();
        delete media;
    }
}

void ATACallControl::markEarlyMediaStopped(int port, int channel)
{
    if (validLine(port, channel))
        callInfo[port][channel].earlyMediaStopped = true;
}

ATACallControl::CallStatus ATACallControl::holdLocked(int port, int channel)
{
    CallStatus before = statusOf(port, channel);
    if (before == CALL_COMMUNICATION)
        callStatus[port][channel] = CALL_ONHOLD;
    else if (before == CALL_RINGING)
        callStatus[port][channel] = CALL_ONHOLD_WAIT;
    return before;
}

void ATACallControl::holdSignal(int port, int channel, CallStatus before)
{
    if (before == CALL_COMMUNICATION) {
        QV_LOG(INFO, "ATACallControl::hold, Hold call at " << port << ":" << channel);
        SipSigControl::getInstance()->changeHold(port, channel, true);
    } else if (before == CALL_RINGING) {
        // The far end still rings: no request now, the hold bit makes the
        // answer's acknowledgement and later offers held.
        QV_LOG(INFO, "ATACallControl::hold, Hold call at " << port << ":" << channel << ", ringing state");
        SipSigControl::getInstance()->setHoldFlag(port, channel, 1);
    } else {
        return;
    }
    post(new EventCallHold(port, channel));
}

void ATACallControl::hold(int port, int channel)
{
    if (!validLine(port, channel))
        return;
    CallStatus before;
    {
        Lock lock(statusLock);
        before = holdLocked(port, channel);
    }
    holdSignal(port, channel, before);
}

bool ATACallControl::unholdLocked(int port, int channel)
{
    CallStatus s = statusOf(port, channel);
    if (s != CALL_ONHOLD && s != CALL_ONHOLD_WAIT)
        return false;
    callStatus[port][channel] = CALL_COMMUNICATION;
    return true;
}

void ATACallControl::unholdSignal(int port, int channel)
{
    QV_LOG(INFO, "ATACallControl::unhold, Unhold call at " << port << ":" << channel);
    SipSigControl::getInstance()->changeHold(port, channel, false);
    post(new EventCallUnHold(port, channel));
}

void ATACallControl::unhold(int port, int channel)
{
    if (!validLine(port, channel))
        return;
    bool moved;
    {
        Lock lock(statusLock);
        moved = unholdLocked(port, channel);
    }
    if (moved)
        unholdSignal(port, channel);
}

void ATACallControl::startRTP(int port, int channel, SDPMedia* media, bool vad, bool inAudioDtmf,
                              SIPAccount::DTMF_METHOD dtmf, bool lecOff, bool fax)
{
    if (!validLine(port, channel))
        return;
    {
        Lock lock(statusLock);
        CallStatus s = statusOf(port, channel);
        if (s == CALL_ONHOLD || s == CALL_ONHOLD_WAIT) {
            QV_LOG(DEBUG, "ATACtrl::startRTP ignored on " << port << ":" << channel << ", status = "
                                                           << getCallStatus(s) << "/"
                                                           << getCallStatus(statusOf(port, 1 - channel)));
            return;
        }
    }
    vinetic->startRTP(port, channel, media, vad, inAudioDtmf, dtmf, lecOff, fax, -1);
}

void ATACallControl::stopRTP(int port, int channel, bool lecOff)
{
    if (!validLine(port, channel))
        return;
    RTPStat stat;
    if (vinetic->getRTPStat(port, channel, stat)) {
        QV_LOG(INFO, "RTPStat on port " << port << "/" << channel << ": sent " << stat.sent << ", loss "
                                         << stat.lost << ", jitter " << stat.jitter);
    }
    vinetic->stopRTP(port, channel, lecOff);
}
