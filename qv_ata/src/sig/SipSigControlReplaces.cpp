// An INVITE with Replaces (RFC 3891) that names a call of the account: the
// SIP stack matched it by Call-ID and both tags, bound the new INVITE and its
// dialog to the port and line of the call it replaces, and posted
// SIG_DIALOG_REPLACES. Here the new caller either takes over an outgoing
// call still ringing at the far end (the old INVITE is cancelled, the new
// one rings and the line's answering Call thread answers it), or the
// running call's media moves to the new dialog (200) and the old dialog
// ends with a BYE.
//
// Runs on the main thread. The line's call status does not change: the line
// now belongs to the new dialog.
#include "SipSigControl.h"

#include "ConfigManager.h"
#include "EventManager.h"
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
#include "SigEvents.h"
#include "dbgstream.h"

#include <strings.h>

namespace {

const int CALL_IDLE = 0;
const int CALL_RINGING = 3;

const int SDP_BASE = 8000;

char const* const WARNING_DIALOG_NOT_FOUND = "399 QV \"Dialog not found\"";
char const* const WARNING_MEDIA = "304 QV \"Media type not available\"";

// Answers the INVITE of the transaction in the dialog (null: outside any
// dialog) with the code, the Warning and the description given (each may
// be null). The caller holds the stack lock.
bool answer(SIPTransaction* transaction, SIPDialog* dialog, int code, char const* warning, SDP* body)
{
    osip_message_t* message = transaction->getOrigMessage();
    if (message == nullptr)
        return false;
    SIPRequest request(message);
    SIPResponse* response = request.createResponse(dialog, code, nullptr);
    if (response == nullptr)
        return false;
    if (warning != nullptr)
        response->addHeader("Warning", warning);
    if (body != nullptr)
        response->addContentType(body);
    if (code >= 200 && code < 300 && dialog != nullptr)
        dialog->save200OK(response);
    bool sent = transaction->sendResponse(response);
    delete response;
    return sent;
}

bool isEvent(SDPPayload const* p)
{
    return p->getType() == SDPPayload::PT_TEL_EVENT || p->getType() == SDPPayload::PT_COMFORT_NOISE;
}

// The offer names a voice codec of ours. The negotiation falls back to PCMU
// when none is common, which would answer with a codec the peer never
// offered.
bool hasCommonVoiceCodec(SDPMedia* offered, SDPMedia* local)
{
    for (int i = 0; i < offered->getNumOfCodecs(false); ++i) {
        SDPPayload* o = offered->getCodec(i);
        if (o == nullptr || isEvent(o))
            continue;
        for (int k = 0; k < local->getNumOfCodecs(false); ++k) {
            SDPPayload* l = local->getCodec(k);
            if (l != nullptr && !isEvent(l) && strcasecmp(o->getMime(), l->getMime()) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

void SipSigControl::processSigDialogReplaces(Event const* event, int port, int channel)
{
    if (event == nullptr || !validLine(port, channel))
        return;
    auto const* replaces = static_cast<EventSigDialogReplaces const*>(event);
    ConfigManager* config = ConfigManager::getInstance();
    int account = config->getAccountFromPort(port);
    SIPAccount* record = config->getSIPAccountByPort(port);
    SigCallLines* lines = callLines();
    int status = lines->getStatus(port, channel);
    HeldStack stack = holdSipStack(account);
    if (!stack)
        return;

    stack->lock();
    SIPTransaction* transaction = stack->findTransactionById(replaces->getTransactionId());
    SIPDialog* dialog = stack->findCallDialogById(static_cast<unsigned>(replaces->getDialogId()));
    SIPDialog* orig = stack->findCallDialogById(static_cast<unsigned>(replaces->getOrigDialogId()));
    osip_message_t* request = transaction != nullptr ? transaction->getOrigMessage() : nullptr;
    if (transaction == nullptr || dialog == nullptr || orig == nullptr || request == nullptr) {
        QV_LOG(INFO, "SipCtrl::processSigDialogReplaces, dialog not found on port " << port << ":" << channel);
        if (request != nullptr)
            answer(transaction, dialog, 488, WARNING_DIALOG_NOT_FOUND, nullptr);
        stack->unlock();
        return;
    }

    if (status == CALL_IDLE) {
        answer(transaction, dialog, 481, nullptr, nullptr);
        dialog->setState(SIPDialog::STATE_TERMINATED);
        stack->unlock();
        return;
    }

    if (status == CALL_RINGING) {
        if (orig->getState() != SIPDialog::STATE_TERMINATED) {
            SIPTransaction* invite = orig->findLastTransaction(SIPStack::METHOD_INVITE, true);
            if (invite == nullptr) {
                // The ringing call is one offered to this line, not one it
                // placed. An early dialog this side did not start cannot be
                // replaced (RFC 3891 answers 481), and the new INVITE is
                // refused rather than left without a final answer.
                QV_LOG(INFO, "SipCtrl::processSigDialogReplaces, orig dialog INV transaction not found !");
                answer(transaction, dialog, 481, nullptr, nullptr);
                dialog->setState(SIPDialog::STATE_TERMINATED);
                stack->unlock();
                return;
            }
            // Marked before the CANCEL leaves: the waiting Call thread ends
            // the old attempt as cancelled, not as failed.
            orig->setDialogReplacedFlag(true);
            orig->setState(SIPDialog::STATE_CANCELLED);
            if (SIPRequest* cancel = invite->createCancel()) {
                SIPClientTransaction* t = orig->createTransaction();
                t->setPortAndChannel(port, channel);
                if (cancel->getMessage() != nullptr)
                    t->sendRequest(cancel);
                delete cancel;
            }
        }
        answer(transaction, dialog, 180, nullptr, nullptr);
        dialog->setState(SIPDialog::STATE_CONFIRMED);
        stack->unlock();
        QV_LOG(INFO, "SipCtrl::processSigDialogReplaces, the new caller takes over the ringing call on port "
                         << port << ":" << channel);
        lines->startAnsweringCall(port, channel);
        return;
    }

    // The call is up: its media moves to the new dialog.
    int codec = lines->getFullCodecSupport(port, channel) ? NO_FORCED_CODEC : SDPPayload::PT_PCMU;
    SDPMedia* local = createSDPMedia(account, rtpNetPort[port][channel].load(), SDPMedia::MODE_SENDRECV, codec);
    setSrtpKey(port, channel, local);
    SDP* mine = SDP::create(stack->getHost(), stack->getUserId(), SDP_BASE + port * 2 + channel, SDP_BASE);
    SDP* offer = dialog->getSDPAndLock();
    SDPMedia* offered = nullptr;
    SDPMedia* negotiated = nullptr;
    bool accepted = true;
    if (offer != nullptr) {
        offered = offer->getSupportedMedia();
        negotiated = offered != nullptr && hasCommonVoiceCodec(offered, local)
                         ? SDP::negotiate(offered, local, record->getUseFirstMatchVocoder())
                         : nullptr;
        SDPPayload* chosen = negotiated != nullptr ? negotiated->getEncType() : nullptr;
        if (chosen == nullptr) {
            accepted = false;
        } else {
            offer->setEncType(chosen);
            offer->setPTime(static_cast<unsigned short>(negotiated->getPTime()));
            if (!negotiated->contains(SDPPayload::PT_TEL_EVENT))
                offer->setDisableRFC2833(true);
            mine->addMedia(negotiated, offer);
            if (chosen->getType() != SDPPayload::PT_T38) {
                offer->setSrtpStatus(negotiated->getSrtpStatus());
                if (!isSrtpConfigValid(offer, record)) {
                    QV_LOG(INFO, "SigCtrl::SigDialogReplaces, SRTP error on port " << port << " : " << channel);
                    accepted = false;
                } else {
                    lines->setSrtpStatusAndKey(port, channel, negotiated->getSrtpStatus(), nullptr);
                }
            }
        }
        if (accepted)
            EventManager::getInstance()->postEvent(new EventSigMediaChange(offer, port, channel));
    } else if (osip_list_size(&request->bodies) > 0) {
        // A body without a description the stack could use.
        accepted = false;
    } else {
        // No offer: ours goes in the 200, the answer comes in the ACK.
        mine->addMedia(local);
        dialog->setInviteWithReplaceNoSdp(true);
    }

    if (accepted) {
        dialog->setState(SIPDialog::STATE_CONFIRMED);
        answer(transaction, dialog, 200, nullptr, mine);
        if (orig->getState() != SIPDialog::STATE_TERMINATED) {
            SIPRequest* bye = orig->createByeRequest();
            orig->setState(SIPDialog::STATE_TERMINATED);
            if (bye != nullptr) {
                SIPClientTransaction* t = orig->createTransaction();
                t->setPortAndChannel(port, channel);
                if (bye->getMessage() != nullptr)
                    t->sendRequest(bye);
                delete bye;
            }
        }
    } else {
        answer(transaction, dialog, 488, WARNING_MEDIA, nullptr);
    }
    stack->unlock();
    delete offered;
    delete negotiated;
    delete local;
    SDP::release(offer);
    SDP::release(mine);
}
