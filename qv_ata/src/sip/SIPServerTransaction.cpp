#include "SIPServerTransaction.h"

#include "SIPStack.h"

#include <map>
#include <mutex>
#include <string>

namespace {

// Stand-in bookkeeping of process(): requests received by method.
std::mutex g_processedMutex;
std::map<std::string, int> g_processed;

} // namespace

SIPServerTransaction::SIPServerTransaction(SIPStack* stack_) : SIPTransaction(stack_) {}

SIPServerTransaction::~SIPServerTransaction() = default;

bool SIPServerTransaction::init(bool isInvite, osip_message_t* request)
{
    return createOsipTransaction(isInvite ? IST : NIST, request);
}

// TEMPORARY STAND-IN: the out-of-dialog handling of CANCEL, OPTIONS, new
// INVITE, MESSAGE, SUBSCRIBE, REFER and REGISTER arrives with the incoming
// request handling. Until then the request is only counted; the transaction
// goes to the stack's list so that it is collected.
void SIPServerTransaction::process(osip_event_t* event)
{
    if (event == nullptr)
        return;
    char const* method = event->sip != nullptr && event->sip->sip_method != nullptr ? event->sip->sip_method : "";
    {
        std::lock_guard<std::mutex> guard(g_processedMutex);
        ++g_processed[method];
    }
    osip_event_free(event);
    if (stack != nullptr)
        stack->addTransaction(this);
}

int SIPServerTransaction::getProcessedCount(char const* method)
{
    std::lock_guard<std::mutex> guard(g_processedMutex);
    auto it = g_processed.find(method != nullptr ? method : "");
    return it != g_processed.end() ? it->second : 0;
}

void SIPServerTransaction::resetProcessedCounts()
{
    std::lock_guard<std::mutex> guard(g_processedMutex);
    g_processed.clear();
}
