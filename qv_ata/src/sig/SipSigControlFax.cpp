// Fax and modem switch-over: when the chip hears fax or modem tones during
// a call, the call leaves the voice codec by a re-INVITE, for T.38 fax relay
// or for G.711 pass-through with silence suppression off; when the fax is
// over the call can be offered voice again. Which side switches follows the
// account's fax tone detection mode (0: the called side, 1: the calling
// side, 2: both). Starting the new media once the peer answered is the
// line's media supervision (the stack posts SIG_MEDIA_CHANGE for the 2xx of
// a re-INVITE marked as a media change); here the offer is chosen and sent.
//
// Every handler and the DIS wait timer run on the main thread.
#include "SipSigControl.h"

#include "ConfigManager.h"
#include "Event.h"
#include "FaxRxWaitDISTimer.h"
#include "SDP.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "SIPAccount.h"
#include "SIPClientTransaction.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPStack.h"
#include "SessionTimer.h"
#include "Utils.h"
#include "dbgstream.h"

namespace {

const int CALL_RINGING = 3;
const int CALL_COMMUNICATION = 4;

const int SDP_BASE = 8000;

// Fax tone detection modes: which side of a call switches.
const int FAX_MODE_CALLED = 0;
const int FAX_MODE_CALLER = 1;
const int FAX_MODE_BOTH = 2;

// The chip's T.38 session is given this long to stop after fax silence
// before voice is offered again.
const int FAX_STOP_WAIT_MS = 600;

char const* statusName(int status)
{
    switch (status) {
    case 0:
        return "CALL_IDLE";
    case 1:
        return "CALL_DIALING";
    case 2:
        return "CALL_DIALED";
    case CALL_RINGING:
        return "CALL_RINGING";
    case CALL_COMMUNICATION:
        return "CALL_COMMUNICATION";
    case 5:
        return "CALL_ONHOLD";
    default:
        return "OTHER";
    }
}

char const* eventName(int type)
{
    switch (type) {
    case Event::PHONE_FAX_TX_DETECTED:
        return "CNG";
    case Event::PHONE_FAX_RX_DETECTED:
        return "DIS";
    case Event::PHONE_MODEM_DETECTED:
        return "modem";
    case Event::PHONE_FAX_RX_CED_DETECTED:
        return "CED";
    default:
        return "?";
    }
}

// Sends the re-INVITE with the media line as the offer of the dialog's
// next session version; the caller holds the stack lock. A media change
// re-INVITE (T.38, pass-through) goes through sendRequest, the way back to
// voice as an INVITE client transaction run at once.
void sendReInvite(SIPStack* stack, SIPDialog* dialog, SIPRequest* invite, SDPMedia* media, int sessionId,
                  bool mediaChange)
{
    SDP* offer = SDP::create(stack->getHost(), stack->getUserId(), sessionId, dialog->getSDPVersion());
    offer->addMedia(media);
    invite->addContentType(offer);
    SIPClientTransaction* t = dialog->createTransaction();
    t->setPortAndChannel(dialog->getPort(), dialog->getChannel());
    t->setActionOn2xx(new SessionTimer2xxAction(t));
    if (mediaChange) {
        t->setMediaChange();
        t->sendRequest(invite);
    } else {
        t->sendICT(invite);
    }
    delete invite;
    SDP::release(offer);
}

} // namespace

void SipSigControl::processSigFaxModem(Event const* event, int port, int channel)
{
    if (event == nullptr || !validLine(port, channel))
        return;
    int type = event->getType();
    SigCallLines* lines = callLines();
    ConfigManager* config = ConfigManager::getInstance();
    SIPAccount* record = config->getSIPAccountByPort(port);
    int mode = record->getFaxToneDetectionMode();
    bool isCaller = lines->getIsCaller(port, channel);
    int other = channel == 0 ? 1 : 0;
    int status = lines->getStatus(port, channel);
    int otherStatus = lines->getStatus(port, other);
    QV_LOG(INFO, "SigCtrl::processSigFaxModem, " << eventName(type) << " on port " << port << ":" << channel
                                                 << " status (" << statusName(lines->getStatus(port, 0)) << ":"
                                                 << statusName(lines->getStatus(port, 1)) << "), fax mode " << mode
                                                 << ", caller " << isCaller);

    // The call to switch: this line's talking call, the other line's, then
    // a ringing one.
    int line = status == CALL_COMMUNICATION        ? channel
               : otherStatus == CALL_COMMUNICATION ? other
               : status == CALL_RINGING            ? channel
               : otherStatus == CALL_RINGING       ? other
                                                   : -1;
    faxRxWaitDISTimerSlots.cancel(faxRxWaitDISTimer[port]);

    bool acts = mode == FAX_MODE_BOTH || (mode == FAX_MODE_CALLED && !isCaller) ||
                (mode == FAX_MODE_CALLER && isCaller);
    if (line < 0 || !acts)
        return;
    HeldStack stack = holdSipStack(config->getAccountFromPort(port));
    if (!stack)
        return;

    stack->lock();
    SIPDialog* dialog = stack->findCallDialogByPortAndChannel(port, line);
    SDP* current = dialog != nullptr ? dialog->getSDPAndLock() : nullptr;
    if (current == nullptr) {
        stack->unlock();
        return;
    }
    bool t38 = type != Event::PHONE_MODEM_DETECTED && record->getSupportT38() &&
               dialog->getFaxState() != SIPDialog::FAX_PASS_THROUGH;
    unsigned short mediaPort = rtpNetPort[port][line].load();
    int sessionId = SDP_BASE + 2 * port + line;
    if (t38) {
        if (type == Event::PHONE_FAX_RX_CED_DETECTED) {
            stack->unlock();
            SDP::release(current);
            FaxRxWaitDISTimer::arm(port, channel, &faxRxWaitDISTimer[port], faxRxWaitDISTimerSlots);
            return;
        }
        SDPMedia* running = current->getSupportedMedia();
        bool voice = running != nullptr && running->getEncType()->getType() != SDPPayload::PT_T38;
        delete running;
        if (voice) {
            SIPRequest* invite = dialog->createInviteRequest();
            if (invite == nullptr) {
                QV_LOG(INFO, "SigCtrl::processSigFaxModem on port " << port << ":" << line
                                                                    << ", Failed to create INVITE.");
            } else {
                auto* media = new SDPMedia(SDPPayload::MEDIA_IMAGE, stack->getHost(), mediaPort,
                                           static_cast<unsigned short>(record->getPTime()), SDPMedia::MODE_SENDRECV);
                setSrtpKey(port, line, media);
                media->addPayload(new SDPPayload(SDPPayload::T38, SDPPayload::T38.getPayloadType()));
                media->initT38Attr();
                sendReInvite(stack.get(), dialog, invite, media, sessionId, true);
                delete media;
                dialog->setFaxState(SIPDialog::FAX_T38_REINVITE_SENT);
                QV_LOG(INFO, "SigCtrl::processSigFaxModem, T.38 offered on port " << port << ":" << line);
            }
        }
    } else {
        SIPRequest* invite = dialog->createInviteRequest();
        if (invite != nullptr) {
            auto* media = new SDPMedia(SDPPayload::MEDIA_AUDIO, stack->getHost(), mediaPort,
                                       static_cast<unsigned short>(record->getPTime()), SDPMedia::MODE_SENDRECV);
            setSrtpKey(port, line, media);
            media->addPayload(new SDPPayload(SDPPayload::PCMU, SDPPayload::PCMU.getPayloadType()));
            media->addPayload(new SDPPayload(SDPPayload::PCMA, SDPPayload::PCMA.getPayloadType()));
            for (int i = 0; i < SIPAccount::DTMF_SLOTS; ++i) {
                if (record->getDTMFPriority(i) == SIPAccount::RFC_2833) {
                    media->addPayload(new SDPPayload(SDPPayload::TEL_EVENT,
                                                     record->getDynamicPayloadType(SDPPayload::PT_TEL_EVENT)));
                    break;
                }
            }
            media->setSilenceSuppOff(true);
            sendReInvite(stack.get(), dialog, invite, media, sessionId, true);
            delete media;
            QV_LOG(INFO, "SigCtrl::processSigFaxModem, pass-through offered on port " << port << ":" << line);
        }
    }
    stack->unlock();
    SDP::release(current);
}

void SipSigControl::processPhoneFaxSilenceDetected(Event const* event, int port, int channel)
{
    if (!validLine(port, channel))
        return;
    QV_LOG(INFO, "SipCtrl::Fax Silence Detected on port " << port << ":" << channel);
    faxRxWaitDISTimerSlots.cancel(faxRxWaitDISTimer[port]);
    callLines()->stopT38(port, channel);
    safe_sleep(0, FAX_STOP_WAIT_MS);
    if (ConfigManager::getInstance()->getSIPAccountByPort(port)->getSendReInviteAfterFax())
        processPhoneFaxEnd(event, port, channel);
}

void SipSigControl::processPhoneFaxEnd(Event const*, int port, int channel)
{
    if (!validLine(port, channel))
        return;
    ConfigManager* config = ConfigManager::getInstance();
    int account = config->getAccountFromPort(port);
    SigCallLines* lines = callLines();
    HeldStack stack = holdSipStack(account);
    if (!stack)
        return;
    int codec = lines->getFullCodecSupport(port, channel) ? NO_FORCED_CODEC : SDPPayload::PT_PCMU;
    int srtp = lines->getSrtpStatus(port, channel);
    char const* key = lines->getSrtpKey(port, channel);

    stack->lock();
    SIPDialog* dialog = stack->findCallDialogByPortAndChannel(port, channel);
    if (dialog == nullptr) {
        stack->unlock();
        return;
    }
    SIPRequest* invite = dialog->createInviteRequest();
    if (invite == nullptr) {
        QV_LOG(INFO, "SipCtrl::processPhoneFaxEnd on port " << port << ":" << channel << ", Failed to create INVITE");
        stack->unlock();
        return;
    }
    SDPMedia* media = createSDPMedia(account, rtpNetPort[port][channel].load(), SDPMedia::MODE_SENDRECV, codec);
    // The call's agreed key is offered again, as the only crypto line.
    if (key != nullptr && srtp == SDPMedia::SRTP_STATUS_AES_80) {
        media->setSrtpKey(AES_CM_128_HMAC_SHA1_80, key, CRYPTO_SUITE_NONE, nullptr);
        media->setSrtpStatus(SDPMedia::SRTP_STATUS_AES_80);
    } else if (key != nullptr && srtp == SDPMedia::SRTP_STATUS_AES_32) {
        media->setSrtpKey(CRYPTO_SUITE_NONE, nullptr, AES_CM_128_HMAC_SHA1_32, key);
        media->setSrtpStatus(SDPMedia::SRTP_STATUS_AES_32);
    }
    sendReInvite(stack.get(), dialog, invite, media, SDP_BASE + 2 * port + channel, false);
    stack->unlock();
    delete media;
    QV_LOG(INFO, "SipCtrl::processPhoneFaxEnd, voice offered again on port " << port << ":" << channel);
}
