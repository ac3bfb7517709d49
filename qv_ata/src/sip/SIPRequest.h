// A SIP request: the message wrapper (SIPMessage) of a libosip2 request.
// Like its base it never owns the wrapped message.
#pragma once

#include "SIPMessage.h"

class SIPDialog;
class SIPResponse;

class SIPRequest : public SIPMessage {
public:
    explicit SIPRequest(osip_message_t* message);
    ~SIPRequest() override;

    // The CANCEL for this INVITE: the INVITE's Request-URI, To, From,
    // Call-ID, CSeq number (method CANCEL), first Via (same branch) and every
    // Route, then Max-Forwards 70 and the User-Agent. The caller owns the new
    // wrapper and its message. None when a copy fails (a header missing from
    // the INVITE included) or without a message.
    SIPRequest* createCancel() const;

    // Responses to this request (the caller owns the new wrapper and hands
    // its message to the request's transaction): the general builder, a
    // 401 challenge with this realm, and a 302 to `target` (user part) with
    // a Diversion of `reason` (dialog required).
    SIPResponse* createResponse(SIPDialog* dialog, int code, char const* reason);
    SIPResponse* createResponse(char const* realm);
    SIPResponse* createResponse(SIPDialog* dialog, char const* target, char const* reason);
};
