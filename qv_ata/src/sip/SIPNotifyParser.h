// Reads the message-waiting summary (RFC 3842) of a received NOTIFY.
//
// The parser keeps no state; each call reads the message's body parts as
// libosip2 renders them and releases those texts before it returns. The
// result is a new object the caller deletes, or none when the body does not
// match (never an error). A summary whose Messages-Waiting line is missing or
// garbled, or whose counts are not plain non-negative numbers that fit, is
// unreadable: none, with a log line, so that the caller keeps the counts it
// had instead of taking the garbage as "no messages".
#pragma once

#include "OsipInclude.h"

class SIPSimpleMessageSummary;

class SIPNotifyParser {
public:
    SIPNotifyParser();
    ~SIPNotifyParser();

    // Content-Type application/simple-message-summary (without case) and a
    // body part with text: the summary of the first such part.
    SIPSimpleMessageSummary* parse(osip_message_t* message) const;
    // The same without the Content-Type test.
    SIPSimpleMessageSummary* parseSimpleMessageSummary(osip_message_t* message) const;

    // First occurrence of pattern in text compared without case, or none; an
    // absent or empty pattern yields the text itself.
    static char const* stristr(char const* text, char const* pattern);
};
