// A SIP response: the message wrapper (SIPMessage) of a libosip2 response,
// which also remembers the request it answers (not owned). The builders of
// responses made from requests set that request; a SIPResponse made around a
// received message has none.
#pragma once

#include "SIPMessage.h"

class SIPResponse : public SIPMessage {
public:
    explicit SIPResponse(osip_message_t* message);
    ~SIPResponse() override;

    // The request this response answers, or none.
    osip_message_t* getRequest() const { return request; }

    // Appends a copy of every Record-Route of the answered request, in
    // their order, then, when `contact` is given, makes it the response's
    // Contact (replacing any Contact it had). Nothing without a message or
    // without an answered request.
    void completeForDialog(char const* contact);

protected:
    osip_message_t* request;
};
