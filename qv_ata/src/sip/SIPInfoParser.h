// Reads the INFO bodies the gateway understands: a DTMF digit
// (application/dtmf-relay, application/vnd.nortelnetworks.digits), a hook
// flash (application/hook-flash) and a call-waiting caller ID
// (application/sscc).
//
// The parser keeps no state; each call reads the message's body parts as
// libosip2 renders them and releases those texts before it returns. The
// result is a new object the caller deletes, or none when no part matches
// (never an error).
#pragma once

#include "OsipInclude.h"

class SIPInfoContent;

class SIPInfoParser {
public:
    SIPInfoParser();
    ~SIPInfoParser();

    // By the Content-Type application/<subtype> (without case): dtmf-relay
    // and vnd.nortelnetworks.digits, hook-flash, sscc; none for any other.
    SIPInfoContent* parse(osip_message_t* message) const;
    // One kind each, without the Content-Type test; the first body part that
    // yields one wins.
    SIPInfoContent* parseDTMFRelay(osip_message_t* message) const;
    SIPInfoContent* parseHookFlash(osip_message_t* message) const;
    SIPInfoContent* parseCWCID(osip_message_t* message) const;
};
