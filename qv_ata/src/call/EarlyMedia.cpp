// EarlyMedia: the thread body, the SRTP and DTMF rules of an early
// description, and the hand-over of newer descriptions and of the stop.
#include "EarlyMedia.h"

#include "ATACallControl.h"
#include "ConfigManager.h"
#include "Lock.h"
#include "RTP.h"
#include "SDP.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "dbgstream.h"

namespace {

bool lists(SIPAccount const& account, SIPAccount::DTMF_METHOD method)
{
    for (int i = 0; i < 3; ++i)
        if (account.getDTMFPriority(i) == method)
            return true;
    return false;
}

} // namespace

EarlyMedia::EarlyMedia(int port_, int channel_, RTP* rtp_, bool forceLECOff_, bool hasInfo_)
    : PThread(false), callControl(ATACallControl::getInstance()), rtp(rtp_), port(port_), channel(channel_),
      forceLECOff(forceLECOff_), hasInfo(hasInfo_)
{
    PThread::name = "EarlyMedia";
    // The reference the caller took on the early description it has just
    // set into the RTP object is this object's now.
    currentSdp = rtp ? rtp->getSDP() : nullptr;
    QV_LOG(DEBUG, "Creating Early Media object at port " << port << ":" << channel << ", forceLECOff "
                                                         << forceLECOff << ", hasInfo " << hasInfo);
}

EarlyMedia::~EarlyMedia()
{
    QV_LOG(DEBUG, "Deleting Early Media object at port " << port);
    SDP::release(currentSdp);
    SDP::release(pendingSdp);
}

SIPAccount::DTMF_METHOD EarlyMedia::negotiateDtmf(SIPAccount const& account, SDPMedia const& media, SDP* sdp,
                                                  bool hasInfo, int port, int channel)
{
    SIPAccount::DTMF_METHOD method;
    if (account.getEnableUseDTMFConfigured()) {
        method = account.getDTMFPriority(0);
        QV_LOG(DEBUG, "EarlyMedia, DTMF method configured: " << ATACallControl::getDTMFMethodNegotiatedString(method));
    } else if (media.contains(SDPPayload::PT_TEL_EVENT)) {
        QV_LOG(DEBUG, "EarlyMedia, peer has RFC2833, we prefer " << account.getDTMFPriorityString(0) << ", "
                                                                 << account.getDTMFPriorityString(1) << ", "
                                                                 << account.getDTMFPriorityString(2));
        // RFC 2833 whenever the account lists it at all, whatever its rank.
        if (lists(account, SIPAccount::RFC_2833)) {
            method = SIPAccount::RFC_2833;
            if (sdp)
                sdp->setDisableRFC2833(false);
        } else if (lists(account, SIPAccount::SIP_INFO)) {
            method = hasInfo ? SIPAccount::SIP_INFO : SIPAccount::IN_AUDIO;
        } else {
            method = SIPAccount::IN_AUDIO;
        }
    } else {
        if (sdp)
            sdp->setDisableRFC2833(true);
        QV_LOG(DEBUG, "EarlyMedia, peer has no RFC2833, INFO=" << hasInfo << ", port " << port << ", ch "
                                                                << channel);
        method = hasInfo && lists(account, SIPAccount::SIP_INFO) ? SIPAccount::SIP_INFO : SIPAccount::IN_AUDIO;
    }
    QV_LOG(DEBUG, "EarlyMedia, DTMF method negotiated: " << ATACallControl::getDTMFMethodNegotiatedString(method));
    return method;
}

void EarlyMedia::applySrtp(SDPMedia* media)
{
    SDPMedia::SRTP_STATUS status = SDPMedia::SRTP_STATUS_NONE;
    int keyIndex = -1;
    if (media->getSrtpCryptoSuite(0) == AES_CM_128_HMAC_SHA1_80) {
        status = SDPMedia::SRTP_STATUS_AES_80;
        keyIndex = 0;
    } else if (media->getSrtpCryptoSuite(1) == AES_CM_128_HMAC_SHA1_32) {
        status = SDPMedia::SRTP_STATUS_AES_32;
        keyIndex = 1;
    }
    media->setSrtpStatus(status);
    if (keyIndex < 0)
        return; // no SRTP: the channel's stored status stays as it was
    rtp->setSrtpSenderKey();
    callControl->setSrtpStatusAndKey(port, channel, status, rtp->getSrtpSenderKey(keyIndex));
}

void EarlyMedia::takeCodec(SDP* sdp, SDPMedia* media)
{
    if (sdp->getEncType())
        media->setEncType(sdp->getEncType());
    if (sdp->getPTime())
        media->setPTime(sdp->getPTime());
}

void EarlyMedia::startMedia(SDPMedia* media, SIPAccount::DTMF_METHOD method)
{
    callControl->startRTP(port, channel, media, false, method == SIPAccount::IN_AUDIO, method, forceLECOff, false);
}

void EarlyMedia::run()
{
    if (!rtp || !currentSdp)
        return;
    ATACallControl* cc = callControl;
    SDPMedia* media = currentSdp->getSupportedMedia();
    if (!media) {
        QV_LOG(ERROR, "EarlyMedia::run() on port " << port << ":" << channel << ", Failed to get the media!");
        // Only the mark: a stopper may hold the early-media lock while it
        // joins this thread. The owner deletes the object later.
        cc->markEarlyMediaStopped(port, channel);
        return;
    }
    {
        Lock lock(cond.getMutex());
        if (running) {
            QV_LOG(INFO, "Start Early Media on port " << port << ":" << channel << ", forceLECOff " << forceLECOff
                                                      << ", hasInfo =" << hasInfo);
            applySrtp(media);
            currentSdp->setSrtpStatus(media->getSrtpStatus());
            takeCodec(currentSdp, media);
            SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
            SIPAccount::DTMF_METHOD method =
                account ? negotiateDtmf(*account, *media, currentSdp, hasInfo, port, channel) : SIPAccount::IN_AUDIO;
            cc->setDTMFMethodNegotiated(port, channel, method);
            media->setDisableRFC2833(currentSdp->getDisableRFC2833());
            startMedia(media, method);
        }
    }
    while (running) {
        Lock lock(cond.getMutex());
        // A description handed over while the stream was being (re)started
        // is not missed: the wait is on the condition, not on a signal.
        while (running && !pendingSdp)
            cond.wait(0);
        if (!running || !pendingSdp)
            continue;
        SDPMedia* media2 = pendingSdp->getSupportedMedia();
        if (media2) {
            cc->stopRTP(port, channel, forceLECOff);
            applySrtp(media2);
            pendingSdp->setSrtpStatus(media2->getSrtpStatus());
            takeCodec(pendingSdp, media2);
            media2->setDisableRFC2833(currentSdp->getDisableRFC2833());
            // The DTMF method is not negotiated again.
            startMedia(media2, cc->getDTMFMethodNegotiated(port, channel));
            rtp->setSDP(pendingSdp);
            delete media2;
        }
        // The first media refers into the first description: it goes
        // before that description does.
        delete media;
        media = nullptr;
        SDP::release(currentSdp);
        currentSdp = pendingSdp;
        pendingSdp = nullptr;
    }
    cc->stopRTP(port, channel, forceLECOff);
    delete media;
}

void EarlyMedia::mediaChange(SDP* sdp)
{
    Lock lock(cond.getMutex());
    QV_LOG(INFO, "Early Media change on port " << port);
    SDP::release(pendingSdp);
    pendingSdp = sdp;
    cond.signal();
}

void EarlyMedia::stop()
{
    {
        Lock lock(cond.getMutex());
        QV_LOG(INFO, "Stop Early Media on port " << port << ":" << channel);
        running = false;
        cond.signal();
    }
    join();
}
