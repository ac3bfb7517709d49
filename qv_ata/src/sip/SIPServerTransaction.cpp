#include "SIPServerTransaction.h"

SIPServerTransaction::SIPServerTransaction(SIPStack* stack_) : SIPTransaction(stack_) {}

SIPServerTransaction::~SIPServerTransaction() = default;

bool SIPServerTransaction::init(bool isInvite, osip_message_t* request)
{
    return createOsipTransaction(isInvite ? IST : NIST, request);
}

void SIPServerTransaction::process(osip_event_t* event)
{
    if (event != nullptr)
        osip_event_free(event);
}
