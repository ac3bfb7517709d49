// Hold and session refresh of a running call: the re-INVITE that holds or
// resumes the call when the user presses hold or flash, this side's session
// refresh (re-INVITE with a new offer, or UPDATE without body), and the 200
// to the peer's UPDATE without body.
//
// The requests leave without waiting: their answers are handled by the
// stack, by the transaction's session-timer actions (SessionTimer.h) and,
// for a new description, by call control through SIG_MEDIA_CHANGE.
//
// The direction of every offer of a call follows the line's hold bits: 0
// sendrecv, 1 sendonly (held by this side), 2 recvonly (held by the peer), 3
// inactive (both).
#include "SipSigControl.h"

#include "ConfigManager.h"
#include "Event.h"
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
#include "SessionTimer.h"
#include "SessionTimerInfo.h"
#include "SigEvents.h"
#include "dbgstream.h"

namespace {

// Session id of a line's descriptions: 8000 + port x 2 + line.
const int SDP_BASE = 8000;

// Hold bit of this side.
const int HELD_HERE = 1;

} // namespace

bool SipSigControl::changeHold(int port, int channel, bool hold)
{
    if (!validLine(port, channel))
        return false;
    int account = ConfigManager::getInstance()->getAccountFromPort(port);
    // What call control knows of the line, read before the stack lock.
    SigCallLines* lines = callLines();
    int codec = lines->getFullCodecSupport(port, channel) ? NO_FORCED_CODEC : SDPPayload::PT_PCMU;
    HeldStack stack = holdSipStack(account);
    if (!stack)
        return false;

    stack->lock();
    SIPDialog* dialog = stack->findCallDialogByPortAndChannel(port, channel);
    if (dialog == nullptr) {
        stack->unlock();
        return false;
    }
    QV_LOG(DEBUG, "SigCtrl::changeHold, holdFlag[" << port << "][" << channel << "] = " << getHoldFlag(port, channel));
    if (hold)
        setHoldFlag(port, channel, HELD_HERE);
    else
        clearHoldFlag(port, channel, HELD_HERE);
    int bits = getHoldFlag(port, channel);
    QV_LOG(DEBUG, "SigCtrl::changeHold, New holdFlag[" << port << "][" << channel << "] = " << bits);

    SIPRequest* invite = dialog->createInviteRequest();
    if (invite == nullptr || invite->getMessage() == nullptr) {
        QV_LOG(INFO, "SigCtrl::changeHold on " << port << ":" << channel << ", Failed to create INVITE request.");
        delete invite;
        stack->unlock();
        return false;
    }
    SDP* offer = SDP::create(stack->getHost(), hold ? "0.0.0.0" : stack->getHost(), stack->getUserId(),
                             SDP_BASE + port * 2 + channel, dialog->getSDPVersion());
    SDPMedia* media = createSDPMedia(account, rtpNetPort[port][channel].load(),
                                     static_cast<SDPMedia::MODE>(bits & 3), codec);
    setSrtpKey(port, channel, media);
    offer->addMedia(media);
    invite->addContentType(offer);
    SIPClientTransaction* transaction = dialog->createTransaction();
    transaction->setMediaChange();
    transaction->setActionOn2xx(new SessionTimer2xxAction(transaction));
    bool sent = transaction->sendICT(invite);
    delete invite;
    delete media;
    SDP::release(offer);
    stack->unlock();
    return sent;
}

void SipSigControl::performRefresh(int port, int channel)
{
    if (!validLine(port, channel))
        return;
    ConfigManager* config = ConfigManager::getInstance();
    int account = config->getAccountFromPort(port);
    SIPAccount const& record = *config->getSIPAccountByPort(port);
    int codec = callLines()->getFullCodecSupport(port, channel) ? NO_FORCED_CODEC : SDPPayload::PT_PCMU;
    HeldStack stack = holdSipStack(account);
    if (!stack)
        return;

    stack->lock();
    SIPDialog* dialog = stack->findCallDialogByPortAndChannel(port, channel);
    SessionTimerInfo* rec = dialog != nullptr ? dialog->getSessionTimer() : nullptr;
    if (rec == nullptr) {
        stack->unlock();
        return;
    }
    dialog->clearTransaction();
    // This side refreshes: the request says ";refresher=uac".
    rec->refresher = 1;
    bool useInvite = !rec->allowUpdate || record.getAlwaysUseInviteToRefresh();
    SIPRequest* request = useInvite ? dialog->createInviteRequest() : dialog->createUpdateRequest();
    if (request == nullptr || request->getMessage() == nullptr) {
        if (useInvite)
            QV_LOG(INFO, "SipCtrl::performRefresh on port " << port << ":" << channel << ", Failed to create INVITE");
        else
            QV_LOG(INFO, "SigCtrl::performRefresh on port " << port << ":" << channel << ", Failed to create UPDATE");
        delete request;
        stack->unlock();
        return;
    }
    SDP* offer = nullptr;
    SDPMedia* media = nullptr;
    if (useInvite) {
        // Our own address also while held: a refresh is no hold.
        offer = SDP::create(stack->getHost(), stack->getUserId(), SDP_BASE + port * 2 + channel,
                            dialog->getSDPVersion());
        media = createSDPMedia(account, rtpNetPort[port][channel].load(),
                               static_cast<SDPMedia::MODE>(getHoldFlag(port, channel) & 3), codec);
        setSrtpKey(port, channel, media);
        offer->addMedia(media);
        request->addContentType(offer);
    }
    SIPClientTransaction* transaction = dialog->createTransaction();
    transaction->setActionOn2xx(new SessionTimer2xxAction(transaction));
    transaction->setActionOn4xx(new SessionTimer4xxAction(transaction));
    transaction->sendICT(request);
    delete request;
    delete media;
    SDP::release(offer);
    stack->unlock();
}

void SipSigControl::processSigRemoteUpdate(Event const* event, int port, int channel)
{
    if (event == nullptr || !validLine(port, channel))
        return;
    int id = static_cast<EventSigRemoteUpdate const*>(event)->getTransactionId();
    HeldStack stack = holdSipStack(ConfigManager::getInstance()->getAccountFromPort(port));
    if (!stack)
        return;
    stack->lock();
    SIPTransaction* transaction = stack->findTransactionById(id);
    SIPDialog* dialog = transaction != nullptr ? transaction->getDialog() : nullptr;
    SIPRequest* request = dialog != nullptr ? transaction->getOrigReqest() : nullptr;
    if (request == nullptr) {
        stack->unlock();
        return;
    }
    // The 200 carries what the record says once settled.
    keepSessionTimerRoles(dialog, request);
    uasProcessSessionTimer(dialog);
    SIPResponse* response = request->createResponse(dialog, 200, nullptr);
    transaction->setPortAndChannel(port, channel);
    dialog->setPortAndChannel(port, channel);
    if (response != nullptr && response->getMessage() != nullptr)
        transaction->sendResponse(response);
    delete response;
    delete request;
    stack->unlock();
}
