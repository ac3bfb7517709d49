// A SIP response: the message wrapper (SIPMessage) of a libosip2 response,
// which also remembers the request it answers (not owned). The builders of
// responses made from requests set that request; a SIPResponse made around a
// received message has none.
#pragma once

#include "SIPMessage.h"

class SIPDialog;
class SIPRequest;

class SIPResponse : public SIPMessage {
public:
    explicit SIPResponse(osip_message_t* message);
    // The general builder: the answer of `code` to the request, in the
    // dialog when one is given; reason null takes the standard phrase.
    SIPResponse(SIPDialog* dialog, SIPRequest* request, int code, char const* reason);
    // A 401 digest challenge to the request with this realm.
    SIPResponse(SIPRequest* request, char const* realm);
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
