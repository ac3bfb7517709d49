// The answer the answering side gives an incoming call, for tests that
// stand in for it on a running stack. Header-only; test code.
#pragma once

#include "SIPClientTransaction.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPStack.h"
#include "SIPTransaction.h"

#include <string>

namespace qvtest {

// Answers the early call of the port and line: a 200 (the SDP text as its
// body when given) saved in the dialog for re-sending, the dialog confirmed,
// the 200 sent, then the wait for its ACK. With byeWithoutAck, a call whose
// ACK never came and whose dialog has not ended gets a BYE and its dialog
// ends. The wait's result; false when the line has no early call.
inline bool answerEarlyCall(SIPStack* stack, int port, int channel, std::string const& sdp, bool byeWithoutAck)
{
    stack->lock();
    SIPDialog* d = stack->findCallDialogByPortAndChannel(port, channel);
    SIPTransaction* t = d != nullptr ? d->findLastTransaction(SIPStack::METHOD_INVITE, false) : nullptr;
    osip_message_t* invite = t != nullptr ? t->getOrigMessage() : nullptr;
    if (invite == nullptr) {
        stack->unlock();
        return false;
    }
    d->lock();
    SIPRequest request(invite);
    SIPResponse* ok = request.createResponse(d, 200, nullptr);
    if (!sdp.empty())
        ok->addSdpText(sdp.c_str());
    d->save200OK(ok);
    d->setState(SIPDialog::STATE_CONFIRMED);
    t->sendResponse(ok);
    delete ok;
    stack->unlock();
    bool acked = d->waitForAck();
    if (byeWithoutAck && !acked && d->getState() != SIPDialog::STATE_TERMINATED) {
        SIPRequest* bye = d->createByeRequest();
        if (bye != nullptr) {
            d->createTransaction()->sendRequest(bye);
            delete bye;
        }
        d->setState(SIPDialog::STATE_TERMINATED);
    }
    d->unlock();
    return acked;
}

} // namespace qvtest
