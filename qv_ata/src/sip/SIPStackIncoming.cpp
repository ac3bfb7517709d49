// SIPStack: dispatch of new incoming requests (placeholder until built).
#include "SIPStack.h"

#include "SIPServerTransaction.h"

SIPServerTransaction* SIPStack::handleMessage(osip_event_t* event)
{
    if (event != nullptr)
        osip_event_free(event);
    return nullptr;
}
