// The peer's new offer during a call: a re-INVITE in the confirmed dialog, or
// an UPDATE with a description. The stack has answered a re-INVITE with 100,
// kept the offer as the dialog's pending description and applied its
// session-timer headers; this answers it 200 with our answer (or our offer
// when it carried none) or 488, follows the peer's hold in hold bit 2, keeps
// this side's own hold in the answer's direction, renews the DTMF method and
// SRTP, and tells the call's media supervision when the media really changed
// (SIG_MEDIA_CHANGE). Main thread.
//
// Direction of the answer to an offer with a description:
//
//   this side holds | peer offers              | answer   | bit 2
//   no              | sendrecv                 | sendrecv | clear
//   no              | sendonly                 | recvonly | set
//   no              | inactive                 | inactive | set
//   no              | recvonly                 | sendonly | clear
//   no              | 0.0.0.0 or port 0        | recvonly | per the offer
//   no, line transferred by the peer | any     | inactive | per the offer
//   yes             | sendonly or inactive     | inactive | set
//   yes             | sendrecv or recvonly     | sendonly | clear
#include "SipSigControl.h"

#include "ConfigManager.h"
#include "Event.h"
#include "EventManager.h"
#include "OsipInclude.h"
#include "SDP.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "SIPAccount.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPStack.h"
#include "SIPTransaction.h"
#include "SessionTimer.h"
#include "SigEvents.h"
#include "dbgstream.h"

#include <osipparser2/sdp_message.h>

#include <cstring>
#include <strings.h>

namespace {

// Call control's channel statuses that matter here (CallControl::CallStatus).
const int CALL_IDLE = 0;
const int CALL_REMOTE_TRANSFERRED = 7;
const int CALL_ENDING = 9;

const int SDP_BASE = 8000;
const int HELD_HERE = 1;
const int HELD_THERE = 2;

// The description's first audio line with a port lists PCMU (payload 0).
// A parsed media shows PCMU also when the line listed no codec it knows.
bool listsPcmu(SDP* sdp)
{
    sdp_message_t* description = sdp != nullptr ? sdp->getSDP() : nullptr;
    if (description == nullptr)
        return false;
    for (int m = 0; m < osip_list_size(&description->m_medias); ++m) {
        auto* media = static_cast<sdp_media_t*>(osip_list_get(&description->m_medias, m));
        if (media == nullptr || media->m_media == nullptr || strcmp(media->m_media, "audio") != 0 ||
            media->m_port == nullptr || strcmp(media->m_port, "0") == 0)
            continue;
        for (int i = 0; i < osip_list_size(&media->m_payloads); ++i) {
            auto const* payload = static_cast<char const*>(osip_list_get(&media->m_payloads, i));
            if (payload != nullptr && strcmp(payload, "0") == 0)
                return true;
        }
        return false;
    }
    return false;
}

// The offer names a voice codec that the local media has too. (The answer
// the negotiation builds falls back to PCMU when none is common, which would
// answer with a codec the peer never offered.)
bool voiceCodecInCommon(SDP* offer, SDPMedia* offered, SDPMedia* local)
{
    if (offered->getNumOfCodecs(true) == 0)
        return false;
    bool pcmuOffered = listsPcmu(offer);
    int offeredCount = offered->getNumOfCodecs(false);
    int localCount = local->getNumOfCodecs(false);
    for (int i = 0; i < offeredCount; ++i) {
        SDPPayload* p = offered->getCodec(i);
        if (p == nullptr || p->getType() == SDPPayload::PT_TEL_EVENT || p->getType() == SDPPayload::PT_COMFORT_NOISE ||
            (p->getType() == SDPPayload::PT_PCMU && !pcmuOffered))
            continue;
        for (int k = 0; k < localCount; ++k) {
            SDPPayload* l = local->getCodec(k);
            if (l != nullptr && strcasecmp(l->getMime(), p->getMime()) == 0)
                return true;
        }
    }
    return false;
}

bool isHeld(SDPMedia::MODE mode)
{
    return mode == SDPMedia::MODE_SENDONLY || mode == SDPMedia::MODE_INACTIVE;
}

} // namespace

void SipSigControl::processSigRemoteReconnect(Event const* event, int port, int channel)
{
    if (event == nullptr || !validLine(port, channel))
        return;
    int id = static_cast<EventSigRemoteReconnect const*>(event)->getTransactionId();
    ConfigManager* config = ConfigManager::getInstance();
    int account = config->getAccountFromPort(port);
    SIPAccount const& record = *config->getSIPAccountByPort(port);
    SigCallLines* lines = callLines();
    int status = lines->getStatus(port, channel);
    HeldStack stack = holdSipStack(account);
    if (!stack)
        return;

    stack->lock();
    SIPTransaction* transaction = stack->findTransactionById(id);
    if (status == CALL_IDLE || status == CALL_ENDING) {
        // The line has no call left to change: no such dialog for it.
        if (transaction != nullptr) {
            if (SIPRequest* request = transaction->getOrigReqest()) {
                SIPResponse* response = request->createResponse(nullptr, 481, nullptr);
                if (response != nullptr && response->getMessage() != nullptr)
                    transaction->sendResponse(response);
                delete response;
                delete request;
            }
        }
        stack->unlock();
        return;
    }
    SIPDialog* dialog = transaction != nullptr ? transaction->getDialog() : nullptr;
    if (dialog == nullptr || transaction->getOrigMessage() == nullptr) {
        stack->unlock();
        return;
    }
    // Held while the stack lock is let go for call control's side.
    transaction->lock();
    dialog->lock();
    bool peerAllowsInfo = SipSigControl::allowsInfo(transaction->getOrigMessage());
    // The request's own description: without one, a pending description
    // left by an earlier refused offer is not this request's offer.
    SDP* carried = SDP::create(transaction->getOrigMessage());
    SDP* pending = carried != nullptr ? dialog->getReinviteSDP() : nullptr;
    SDP::release(carried);
    if (pending != nullptr)
        pending->use();
    SDP* current = dialog->getSDPAndLock();
    int version = dialog->getSDPVersion();
    stack->unlock();

    int holdBefore = getHoldFlag(port, channel);
    int codec = lines->getFullCodecSupport(port, channel) ? NO_FORCED_CODEC : SDPPayload::PT_PCMU;
    SDPMedia::MODE localMode = holdBefore == HELD_HERE ? SDPMedia::MODE_SENDONLY : SDPMedia::MODE_SENDRECV;
    SDPMedia* local = createSDPMedia(account, rtpNetPort[port][channel].load(), localMode, codec);
    setSrtpKey(port, channel, local);
    SDP* answer = SDP::create(stack->getHost(), stack->getUserId(), SDP_BASE + port * 2 + channel, version);

    bool acceptable = true;
    bool changed = false;
    SDPMedia* offered = nullptr;
    SDPMedia* inUse = nullptr;
    SDPMedia* negotiated = nullptr;
    if (pending == nullptr || current == nullptr) {
        // No description in the request: the 200 offers, the ACK answers.
        answer->addMedia(local);
    } else {
        inUse = current->getSupportedMedia();
        offered = pending->getSupportedMedia();
        if (offered == nullptr) {
            QV_LOG(INFO, "SipCtrl::SigRemoteReconnect on " << port << " : " << channel << ", NO media offered!");
            acceptable = false;
        }
        if (acceptable) {
            if (isHeld(offered->getMode()))
                setHoldFlag(port, channel, HELD_THERE);
            else
                clearHoldFlag(port, channel, HELD_THERE);
            bool toT38 = offered->getMediaType() == SDPPayload::MEDIA_IMAGE &&
                         (inUse == nullptr || inUse->getMediaType() != SDPPayload::MEDIA_IMAGE);
            if (toT38 && !record.getSupportT38()) {
                QV_LOG(INFO, "SipCtrl::SigRemoteReconnect on " << port << " : " << channel
                                                               << ", T.38 offered and not supported");
                acceptable = false;
            }
        }
        if (acceptable) {
            // Checked before the negotiation, which gives a media without
            // codecs a PCMU entry.
            bool common = offered->getMediaType() == SDPPayload::MEDIA_IMAGE || voiceCodecInCommon(pending, offered, local);
            if (common)
                negotiated = SDP::negotiate(offered, local, record.getUseFirstMatchVocoder());
            if (negotiated == nullptr || negotiated->getNumOfCodecs(false) == 0) {
                QV_LOG(INFO, "SipCtrl::SigRemoteReconnect on " << port << " : " << channel
                                                               << ", negotiated payload is NULL!");
                acceptable = false;
            }
        }
        if (acceptable) {
            pending->setEncType(negotiated->getEncType());
            pending->setPTime(static_cast<unsigned short>(negotiated->getPTime()));

            // DTMF method of the changed call.
            if (record.getEnableUseDTMFConfigured()) {
                lines->setDTMFMethodNegotiated(port, channel, record.getDTMFPriority(0));
            } else if (negotiated->contains(SDPPayload::PT_TEL_EVENT)) {
                if (SipSigControl::hasDtmfPriority(record, SIPAccount::RFC_2833)) {
                    lines->setDTMFMethodNegotiated(port, channel, SIPAccount::RFC_2833);
                    answer->setDisableRFC2833(false);
                } else if (SipSigControl::hasDtmfPriority(record, SIPAccount::SIP_INFO)) {
                    if (peerAllowsInfo)
                        lines->setDTMFMethodNegotiated(port, channel, SIPAccount::SIP_INFO);
                    // else the method agreed before stays
                } else {
                    lines->setDTMFMethodNegotiated(port, channel, SIPAccount::IN_AUDIO);
                }
            } else {
                pending->setDisableRFC2833(true);
                bool info = peerAllowsInfo && SipSigControl::hasDtmfPriority(record, SIPAccount::SIP_INFO);
                lines->setDTMFMethodNegotiated(port, channel, info ? SIPAccount::SIP_INFO : SIPAccount::IN_AUDIO);
            }

            // This side's own hold stays in the answer.
            int holdNow = getHoldFlag(port, channel);
            if (holdNow & HELD_HERE)
                negotiated->setMode((holdNow & HELD_THERE) ? SDPMedia::MODE_INACTIVE : SDPMedia::MODE_SENDONLY);
            else if (status == CALL_REMOTE_TRANSFERRED)
                negotiated->setMode(SDPMedia::MODE_INACTIVE);
            answer->addMedia(negotiated, pending);

            SDPPayload* chosen = pending->getEncType();
            if (chosen == nullptr || chosen->getType() != SDPPayload::PT_T38)
                acceptable = setSrtpStatusCallee(port, channel, pending, negotiated, lines->getRtp(port, channel));
        }
        if (acceptable) {
            changed = inUse == nullptr || !inUse->compare(offered);
            if (changed)
                EventManager::getInstance()->postEvent(new EventSigMediaChange(pending, port, channel));
        }
    }

    // The media objects point into their descriptions: they go first.
    delete offered;
    delete inUse;
    delete negotiated;
    delete local;

    stack->lock();
    if (acceptable && pending != nullptr && current != nullptr && dialog->getReinviteSDP() == pending)
        dialog->setSDP();
    SDP::release(pending);
    SDP::release(current);
    SIPRequest* request = transaction->getOrigReqest();
    if (request != nullptr) {
        SIPResponse* response;
        if (acceptable) {
            keepSessionTimerRoles(dialog, request);
            uasProcessSessionTimer(dialog);
            response = request->createResponse(dialog, 200, nullptr);
            if (response != nullptr && response->getMessage() != nullptr)
                response->addContentType(answer);
        } else {
            response = request->createResponse(dialog, 488, nullptr);
            if (response != nullptr && response->getMessage() != nullptr)
                response->addHeader("Warning", "304 QV \"Media type not available\"");
        }
        transaction->setPortAndChannel(port, channel);
        dialog->setPortAndChannel(port, channel);
        if (response != nullptr && response->getMessage() != nullptr)
            transaction->sendResponse(response);
        delete response;
        delete request;
    }
    stack->unlock();
    SDP::release(answer);
    dialog->unlock();
    transaction->unlock();
}
