// Call: media supervision, the last step of every session.
//
// Once the call is placed or answered, processMedia() starts the call's
// media on the voice chip with the negotiated description, restarts it for
// every new description that signalling control hands over
// (SIG_MEDIA_CHANGE: hold and resume, codec change, T.38 and back), signals
// the line at the start and the end of the call (ATACallControl's
// lineConnectSignal and lineDisconnectSignal), and stops the media when the
// call ends. Every media change happens under cond's mutex; the event
// handler waits for it meanwhile and a description arriving during a
// restart is applied at the next pass.
#include "Call.h"

#include "ATACallControl.h"
#include "Lock.h"
#include "RTP.h"
#include "SDP.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "SipSigControl.h"
#include "Vinetic.h"
#include "dbgstream.h"

bool Call::isT38(SDPMedia* media)
{
    SDPPayload* codec = media ? media->getEncType() : nullptr;
    return codec && codec->getMediaType() == SDPPayload::MEDIA_IMAGE;
}

void Call::takeDescription(SDP* sdp, SDPMedia* media)
{
    if (sdp->getEncType())
        media->setEncType(sdp->getEncType());
    if (sdp->getPTime() != 0)
        media->setPTime(sdp->getPTime());
    media->setDisableRFC2833(sdp->getDisableRFC2833());
}

void Call::startVoice(SDPMedia* media, bool lecOff)
{
    SIPAccount* acct = account();
    SIPAccount::DTMF_METHOD dtmf = ATACallControl::getInstance()->getDTMFMethodNegotiated(port, channel);
    bool vad = acct && acct->getEnableVAD() && !media->getSilenceSuppOff();
    operations().startRTP(port, channel, media, vad, dtmf == SIPAccount::IN_AUDIO, dtmf, lecOff, isFax);
}

void Call::processMedia(bool lecOff)
{
    ATACallControl* cc = ATACallControl::getInstance();
    SDP* negotiated = rtp ? rtp->getSDP() : nullptr;
    if (!negotiated || !negotiated->getSDP()) {
        // Nothing to supervise. A transfer session whose call failed leaves
        // the chip media alone: it is the referred call's, which goes on.
        return;
    }

    // The call's RTP object lives as long as the call: without usable
    // media at set-up the supervision still waits for the call's end (and
    // for a description that brings media), starting nothing meanwhile.
    SDPMedia* m0 = negotiated->getSupportedMedia();
    QV_LOG(INFO, "Call::processMedia, start media on " << port << ":" << channel << ", rtp port " << rtp->getPort()
                                                      << ", rfc2833 off " << negotiated->getDisableRFC2833()
                                                      << ", dtmf " << cc->getDTMFMethodNegotiatedString(port, channel)
                                                      << ", lecOff " << lecOff << ", status "
                                                      << CallControl::getCallStatus(cc->getStatus(port, channel))
                                                      << (m0 ? "" : ", no usable media"));
    bool connected = false;
    bool t38 = false;
    // A call set up for fax switches to T.38 once, at its first pass.
    bool setupT38 = false;
    bool transferred = false;
    {
        Lock lock(cond.getMutex());
        if (m0) {
            cc->lineConnectSignal(port, channel);
            connected = true;
            canSend = m0->canSend();
            canReceive = m0->canReceive();
            takeDescription(negotiated, m0);
            // Whatever ran before (early media) stops first.
            operations().stopRTP(port, channel, lecOff);
            startVoice(m0, lecOff);
            mediaStarted = true;
            setupT38 = isT38(m0);
        }

        while (running) {
            if (pendingSdp) {
                SDPMedia* m = pendingSdp->getSupportedMedia();
                if (m) {
                    canSend = false;
                    canReceive = false;
                    if (t38) {
                        Vinetic::getInstance()->stopT38(port, channel);
                    } else {
                        operations().stopRTP(port, channel, lecOff);
                        CallControl::CallStatus status = cc->getStatus(port, channel);
                        // A line that is ending (a failed transfer hangs it
                        // up while the answer to its hold is still on the
                        // way) keeps its status and its tone.
                        if (status != CallControl::CALL_ONHOLD && status != CallControl::CALL_ONHOLD_WAIT &&
                            status != CallControl::CALL_IDLE && status != CallControl::CALL_HANGUP) {
                            // A waiting call's tone goes on.
                            bool waiting = status == CallControl::CALL_COMMUNICATION &&
                                           cc->getStatus(port, 1 - channel) == CallControl::CALL_RINGING;
                            if (!waiting)
                                cc->stopTone(port, CallControl::TONE_BOTH);
                            cc->setTalkingUnlessEnding(port, channel);
                        }
                    }
                    canSend = m->canSend();
                    canReceive = m->canReceive();
                    takeDescription(pendingSdp, m);
                    if (canSend && canReceive && (SipSigControl::isReady() || SipSigControl::isSipStackReady()))
                        SipSigControl::getInstance()->resetHoldFlag(port, channel);
                    if (!connected) {
                        cc->lineConnectSignal(port, channel);
                        connected = true;
                    }
                    if (isT38(m)) {
                        t38 = true;
                        Vinetic::getInstance()->startT38(port, channel, m);
                    } else {
                        startVoice(m, lecOff);
                        t38 = false;
                        isFax = false;
                        rtp->setSDP(pendingSdp);
                    }
                    mediaStarted = true;
                    setupT38 = false;
                    delete m;
                }
                SDP::release(pendingSdp);
            }
            if (!t38 && setupT38) {
                QV_LOG(INFO, "Call::processMedia, start T38 on port " << port << ":" << channel);
                canSend = false;
                canReceive = false;
                operations().stopRTP(port, channel, lecOff);
                canSend = m0->canSend();
                canReceive = m0->canReceive();
                t38 = true;
                setupT38 = false;
                Vinetic::getInstance()->startT38(port, channel, m0);
            }
            if (!running)
                break;
            cond.wait(0);
        }

        // The transfer call on the same channel owns the chip media now.
        transferred = inTransfer.load();
        if (!(transferred && cc->getStatus(port, channel) == CallControl::CALL_COMMUNICATION))
            operations().stopRTP(port, channel, lecOff);
        if (t38)
            Vinetic::getInstance()->stopT38(port, channel);
        delete m0;
        QV_LOG(INFO, "Call::processMedia, stop media on " << port << ":" << channel << ", inTransfer " << transferred);
    }
    if (!transferred && connected)
        cc->lineDisconnectSignal(port, channel);
}
