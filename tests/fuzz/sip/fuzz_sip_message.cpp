// Received SIP text -> parse repairs -> libosip2 -> message wrappers, body
// parsers and caller identity. Everything the stack thread reads from a
// message it did not build goes through here.
#include "CallerIdentity.h"
#include "SIPAccount.h"
#include "SIPInfoContent.h"
#include "SIPInfoParser.h"
#include "SIPNotifyParser.h"
#include "SIPParser.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPSimpleMessageSummary.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

void readMessage(osip_message_t* m)
{
    SIPMessage wrapper(m);
    (void)wrapper.getHeader("Session-Expires");
    (void)wrapper.getHeader("Privacy", 1);
    delete wrapper.getSessionTimer();
    char* text = wrapper.toString();
    osip_free(text);

    for (int feature : {static_cast<int>(SIPAccount::SF_STANDARD), static_cast<int>(SIPAccount::SF_114)}) {
        char* name = nullptr;
        char* number = nullptr;
        CallerIdentity::parseCallerId(m, feature, name, number);
        osip_free(name);
        osip_free(number);
    }
    SIPNotifyParser notify;
    delete notify.parse(m);
    delete notify.parseSimpleMessageSummary(m);
    SIPInfoParser info;
    delete info.parse(m);
    delete info.parseDTMFRelay(m);
    delete info.parseHookFlash(m);
    delete info.parseCWCID(m);

    if (MSG_IS_REQUEST(m)) {
        SIPRequest request(m);
        std::unique_ptr<SIPRequest> cancel(request.createCancel());
        if (cancel)
            cancel->freeMessage();
    }
}

// libosip2 prints its parse errors unless a trace function takes them.
void silent(char const*, int, osip_trace_level_t, char const*, va_list) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    osip_trace_initialize_func(TRACE_LEVEL0, silent);
    SIPParser::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    if (osip_event_t* ev = SIPParser::parse(text, size)) {
        readMessage(ev->sip);
        osip_event_free(ev);
    }

    // The same bytes as one Alert-Info value.
    std::string value(text, size);
    osip_call_info_t* header = nullptr;
    if (osip_call_info_init(&header) == OSIP_SUCCESS) {
        SIPParser::parseCallInfo(header, value.c_str());
        osip_call_info_free(header);
    }
    return 0;
}
