#include "SIPResponse.h"

SIPResponse::SIPResponse(osip_message_t* m) : SIPMessage(m), request(nullptr) {}

SIPResponse::~SIPResponse() {}

void SIPResponse::completeForDialog(char const* contact)
{
    // A wrapper around a received response has no request to copy from.
    if (message == nullptr || request == nullptr)
        return;
    int n = osip_list_size(&request->record_routes);
    for (int i = 0; i < n; ++i) {
        auto* rr = static_cast<osip_record_route_t*>(osip_list_get(&request->record_routes, i));
        osip_record_route_t* copy = nullptr;
        if (osip_record_route_clone(rr, &copy) == OSIP_SUCCESS)
            osip_list_add(&message->record_routes, copy, -1);
    }
    if (contact != nullptr) {
        while (osip_list_size(&message->contacts) > 0) {
            auto* old = static_cast<osip_contact_t*>(osip_list_get(&message->contacts, 0));
            osip_list_remove(&message->contacts, 0);
            osip_contact_free(old);
        }
        osip_message_set_contact(message, contact);
    }
}

// Placeholders until the response builders are built.
SIPResponse::SIPResponse(SIPDialog*, SIPRequest*, int, char const*) : SIPMessage(nullptr), request(nullptr) {}
SIPResponse::SIPResponse(SIPRequest*, char const*) : SIPMessage(nullptr), request(nullptr) {}
