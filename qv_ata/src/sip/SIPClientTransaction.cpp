#include "SIPClientTransaction.h"

#include "Lock.h"
#include "SIPRequest.h"
#include "SIPStack.h"
#include "TransactionLock.h"
#include "dbgstream.h"

#include <strings.h>

SIPClientTransaction::SIPClientTransaction(SIPStack* stack_) : SIPTransaction(stack_) {}

SIPClientTransaction::~SIPClientTransaction() = default;

bool SIPClientTransaction::init(bool isInvite, osip_message_t* request)
{
    transaction = nullptr;
    if (!createOsipTransaction(isInvite ? ICT : NICT, request)) {
        QV_LOG(ERROR, "SIPClientTransaction::init: Failed to create "
                          << (isInvite ? "INVITE" : "NON-INVITE") << " transaction");
        return false;
    }
    return true;
}

bool SIPClientTransaction::sendRequest(SIPRequest* request)
{
    osip_message_t* message = request != nullptr ? request->getMessage() : nullptr;
    if (message == nullptr)
        return false;
    TransactionLock hold(this);
    bool isInvite = message->sip_method != nullptr && strcasecmp(message->sip_method, "INVITE") == 0;
    release();
    {
        Lock guard(cond.getMutex());
        statusCode = -1;
        errorCode = ERROR_RESPONSE;
    }
    if (!init(isInvite, message)) {
        osip_message_free(message);
        return false;
    }
    int id = transaction->transactionid;
    queueOutgoing(message);
    QV_LOG(INFO, "SIPClientTransaction::sendRequest: Request " << id);
    return true;
}

bool SIPClientTransaction::sendICT(SIPRequest* request)
{
    bool sent = sendRequest(request);
    stack->lock();
    osip_ict_execute(stack->getContext());
    stack->unlock();
    return sent;
}

// Placeholders until the retries are built.
SIPClientTransaction::SIPClientTransaction(SIPClientTransaction* other) : SIPTransaction(other->getSIPStack()) {}
bool SIPClientTransaction::retryWithAuth(int) { return false; }
bool SIPClientTransaction::retryWithMove() { return false; }
bool SIPClientTransaction::retryWithSt() { return false; }
bool SIPClientTransaction::resend() { return false; }
