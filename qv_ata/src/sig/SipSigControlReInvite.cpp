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

// The peer's new offer in a call, from its transaction to the answer.
struct Reoffer {
    Reoffer(SipSigControl& control, int port, int channel, int account, SIPAccount const& record, int status,
            SIPStack* stack)
        : control(control), port(port), channel(channel), account(account), record(record),
          lines(SipSigControl::callLines()), status(status), stack(stack)
    {
    }

    SipSigControl& control;
    int port;
    int channel;
    int account;
    SIPAccount const& record;
    SigCallLines* lines;
    int status;       // the line's status when the offer came
    SIPStack* stack;  // held by the handler
    // The request's transaction and dialog, each with a use count held.
    SIPTransaction* transaction = nullptr;
    SIPDialog* dialog = nullptr;
    bool peerAllowsInfo = false;
    // The new offer (null when the request carried none) and the
    // description in use, each with a reference held; the version of the
    // answer.
    SDP* pending = nullptr;
    SDP* current = nullptr;
    int version = 0;
    // This side's media, the offered, the running and the negotiated media,
    // and the description the 200 carries (all owned).
    SDPMedia* local = nullptr;
    SDPMedia* offered = nullptr;
    SDPMedia* inUse = nullptr;
    SDPMedia* negotiated = nullptr;
    SDP* answer = nullptr;
    bool acceptable = true;
};

// The request's transaction and dialog, held, with the offer it carries
// and the description in use. False when there is nothing to answer: a line
// with no call left (481 when the transaction exists), or no transaction or
// dialog.
bool takeOffer(Reoffer& r, int id)
{
    SIPStack* stack = r.stack;
    stack->lock();
    SIPTransaction* transaction = stack->findTransactionById(id);
    if (r.status == CALL_IDLE || r.status == CALL_ENDING) {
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
        return false;
    }
    SIPDialog* dialog = transaction != nullptr ? transaction->getDialog() : nullptr;
    if (dialog == nullptr || transaction->getOrigMessage() == nullptr) {
        stack->unlock();
        return false;
    }
    // Held while the stack lock is let go for call control's side.
    transaction->lock();
    dialog->lock();
    r.transaction = transaction;
    r.dialog = dialog;
    r.peerAllowsInfo = SipSigControl::allowsInfo(transaction->getOrigMessage());
    // The request's own description: without one, a pending description
    // left by an earlier refused offer is not this request's offer.
    SDP* carried = SDP::create(transaction->getOrigMessage());
    r.pending = carried != nullptr ? dialog->getReinviteSDP() : nullptr;
    SDP::release(carried);
    if (r.pending != nullptr)
        r.pending->use();
    r.current = dialog->getSDPAndLock();
    r.version = dialog->getSDPVersion();
    stack->unlock();
    return true;
}

// This side's media (held here while the peer is not: sendonly) with the
// running call's SRTP key, and the description of the answer.
void buildLocal(Reoffer& r)
{
    int holdBefore = r.control.getHoldFlag(r.port, r.channel);
    int codec = r.lines->getFullCodecSupport(r.port, r.channel) ? SipSigControl::NO_FORCED_CODEC
                                                                : SDPPayload::PT_PCMU;
    SDPMedia::MODE localMode = holdBefore == HELD_HERE ? SDPMedia::MODE_SENDONLY : SDPMedia::MODE_SENDRECV;
    r.local = r.control.createSDPMedia(r.account, r.control.getRtpNetPort(r.port, r.channel), localMode, codec);
    r.control.setSrtpKey(r.port, r.channel, r.local);
    r.answer =
        SDP::create(r.stack->getHost(), r.stack->getUserId(), SDP_BASE + r.port * 2 + r.channel, r.version);
}

// The offered media: usable, the peer's hold in hold bit 2, no switch to
// T.38 the account does not allow. False refuses.
bool checkOfferedMedia(Reoffer& r)
{
    r.inUse = r.current->getSupportedMedia();
    r.offered = r.pending->getSupportedMedia();
    if (r.offered == nullptr) {
        QV_LOG(INFO, "SipCtrl::SigRemoteReconnect on " << r.port << " : " << r.channel << ", NO media offered!");
        return false;
    }
    if (isHeld(r.offered->getMode()))
        r.control.setHoldFlag(r.port, r.channel, HELD_THERE);
    else
        r.control.clearHoldFlag(r.port, r.channel, HELD_THERE);
    bool toT38 = r.offered->getMediaType() == SDPPayload::MEDIA_IMAGE &&
                 (r.inUse == nullptr || r.inUse->getMediaType() != SDPPayload::MEDIA_IMAGE);
    if (toT38 && !r.record.getSupportT38()) {
        QV_LOG(INFO, "SipCtrl::SigRemoteReconnect on " << r.port << " : " << r.channel
                                                       << ", T.38 offered and not supported");
        return false;
    }
    return true;
}

// The answer media from the offered and this side's media. False refuses.
bool negotiateMedia(Reoffer& r)
{
    // Checked before the negotiation, which gives a media without codecs a
    // PCMU entry.
    bool common =
        r.offered->getMediaType() == SDPPayload::MEDIA_IMAGE || voiceCodecInCommon(r.pending, r.offered, r.local);
    if (common)
        r.negotiated = SDP::negotiate(r.offered, r.local, r.record.getUseFirstMatchVocoder());
    if (r.negotiated == nullptr || r.negotiated->getNumOfCodecs(false) == 0) {
        QV_LOG(INFO, "SipCtrl::SigRemoteReconnect on " << r.port << " : " << r.channel
                                                       << ", negotiated payload is NULL!");
        return false;
    }
    return true;
}

// DTMF method of the changed call.
void renewDtmfMethod(Reoffer& r)
{
    SIPAccount const& record = r.record;
    int port = r.port;
    int channel = r.channel;
    if (record.getEnableUseDTMFConfigured()) {
        r.lines->setDTMFMethodNegotiated(port, channel, record.getDTMFPriority(0));
    } else if (r.negotiated->contains(SDPPayload::PT_TEL_EVENT)) {
        if (SipSigControl::hasDtmfPriority(record, SIPAccount::RFC_2833)) {
            r.lines->setDTMFMethodNegotiated(port, channel, SIPAccount::RFC_2833);
            r.answer->setDisableRFC2833(false);
        } else if (SipSigControl::hasDtmfPriority(record, SIPAccount::SIP_INFO)) {
            if (r.peerAllowsInfo)
                r.lines->setDTMFMethodNegotiated(port, channel, SIPAccount::SIP_INFO);
            // else the method agreed before stays
        } else {
            r.lines->setDTMFMethodNegotiated(port, channel, SIPAccount::IN_AUDIO);
        }
    } else {
        r.pending->setDisableRFC2833(true);
        bool info = r.peerAllowsInfo && SipSigControl::hasDtmfPriority(record, SIPAccount::SIP_INFO);
        r.lines->setDTMFMethodNegotiated(port, channel, info ? SIPAccount::SIP_INFO : SIPAccount::IN_AUDIO);
    }
}

// The answer to an offer with a description: codec, DTMF method, this
// side's own hold in its direction, SRTP; SIG_MEDIA_CHANGE when the media
// really changed.
void answerOffer(Reoffer& r)
{
    r.acceptable = checkOfferedMedia(r) && negotiateMedia(r);
    if (!r.acceptable)
        return;
    r.pending->setEncType(r.negotiated->getEncType());
    r.pending->setPTime(static_cast<unsigned short>(r.negotiated->getPTime()));
    renewDtmfMethod(r);

    // This side's own hold stays in the answer.
    int holdNow = r.control.getHoldFlag(r.port, r.channel);
    if (holdNow & HELD_HERE)
        r.negotiated->setMode((holdNow & HELD_THERE) ? SDPMedia::MODE_INACTIVE : SDPMedia::MODE_SENDONLY);
    else if (r.status == CALL_REMOTE_TRANSFERRED)
        r.negotiated->setMode(SDPMedia::MODE_INACTIVE);
    r.answer->addMedia(r.negotiated, r.pending);

    SDPPayload* chosen = r.pending->getEncType();
    if (chosen == nullptr || chosen->getType() != SDPPayload::PT_T38) {
        RTP* rtp = r.lines->getRtp(r.port, r.channel);
        r.acceptable = r.control.setSrtpStatusCallee(r.port, r.channel, r.pending, r.negotiated, rtp);
    }
    if (!r.acceptable)
        return;
    bool changed = r.inUse == nullptr || !r.inUse->compare(r.offered);
    if (changed)
        EventManager::getInstance()->postEvent(new EventSigMediaChange(r.pending, r.port, r.channel));
}

// 200 with the answer (the offer becomes the description in use, the
// session timer settled) or 488, bound to the port and line; then every
// reference and use count let go.
void sendAnswer(Reoffer& r)
{
    SIPDialog* dialog = r.dialog;
    SIPTransaction* transaction = r.transaction;
    r.stack->lock();
    if (r.acceptable && r.pending != nullptr && r.current != nullptr && dialog->getReinviteSDP() == r.pending)
        dialog->setSDP();
    SDP::release(r.pending);
    SDP::release(r.current);
    SIPRequest* request = transaction->getOrigReqest();
    if (request != nullptr) {
        SIPResponse* response;
        if (r.acceptable) {
            keepSessionTimerRoles(dialog, request);
            r.control.uasProcessSessionTimer(dialog);
            response = request->createResponse(dialog, 200, nullptr);
            if (response != nullptr && response->getMessage() != nullptr)
                response->addContentType(r.answer);
        } else {
            response = request->createResponse(dialog, 488, nullptr);
            if (response != nullptr && response->getMessage() != nullptr)
                response->addHeader("Warning", "304 QV \"Media type not available\"");
        }
        transaction->setPortAndChannel(r.port, r.channel);
        dialog->setPortAndChannel(r.port, r.channel);
        if (response != nullptr && response->getMessage() != nullptr)
            transaction->sendResponse(response);
        delete response;
        delete request;
    }
    r.stack->unlock();
    SDP::release(r.answer);
    dialog->unlock();
    transaction->unlock();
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
    int status = callLines()->getStatus(port, channel);
    HeldStack stack = holdSipStack(account);
    if (!stack)
        return;

    Reoffer r(*this, port, channel, account, record, status, stack.get());
    if (!takeOffer(r, id))
        return;
    buildLocal(r);
    if (r.pending == nullptr || r.current == nullptr) {
        // No description in the request: the 200 offers, the ACK answers.
        r.answer->addMedia(r.local);
    } else {
        answerOffer(r);
    }

    // The media objects point into their descriptions: they go first.
    delete r.offered;
    delete r.inUse;
    delete r.negotiated;
    delete r.local;
    sendAnswer(r);
}
