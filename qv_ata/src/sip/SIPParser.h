// libosip2's message parser with the two repairs the gateway needs:
//
// - A Call-Info, Alert-Info or Error-Info value without a URI in angle
//   brackets is accepted: its whole value is read as parameters and the URI
//   is taken as "<http://127.0.0.1>", so "Alert-Info: info=ring2" (a ring
//   cadence choice) yields the parameter info=ring2. The library refuses such
//   a value and, inside a message, silently drops the header; the received
//   text is therefore rewritten before it is parsed (header names without
//   case, each element of a comma list on its own).
// - A To header whose URI is a one-character tel URI ("<tel:5>") makes the
//   library refuse the whole message. The text is parsed with an "x" after
//   that character and the To URI is put back to the one character
//   afterwards, so the message renders as received.
// - A multipart body part with more than one Content-Type makes the library
//   leak all but the last; the earlier ones are renamed in place (same
//   length) to an unknown part header, so the library reads the part as it
//   did, without the leak.
//
// Everything else is the library's own parse. Results belong to the caller
// (osip_event_free / osip_message_free).
//
// Thread safety: no state of its own beyond libosip2's parser tables, which
// are set up once; any thread.
#pragma once

#include "OsipInclude.h"

#include <cstddef>
#include <string>

class SIPParser {
public:
    enum INFO_HEADER { INFO_CALL, INFO_ALERT, INFO_ERROR };

    // The received text as an incoming-message event (osip_parse), or none
    // when the library refuses it.
    static osip_event_t* parse(char const* text, size_t length);
    // The same into a bare message, or none.
    static osip_message_t* parseMessage(char const* text, size_t length);

    // The repaired text when the received text needs a repair; false (and
    // `out` untouched) when it is parsed as it is. `telFixed` tells whether
    // the To URI got its "x".
    static bool prepare(char const* text, size_t length, std::string& out, bool& telFixed);

    // The value parse of the three headers: the library's own when the value
    // has '<' and a '>' after it; otherwise the whole value read as
    // parameters (a ';' put in front unless there is one) with the URI
    // "<http://127.0.0.1>". libosip2's result.
    static int parseCallInfo(osip_call_info_t* header, char const* value);
    // Appends a Call-Info, Alert-Info or Error-Info header parsed that way.
    static int addInfoHeader(osip_message_t* message, INFO_HEADER which, char const* value);

    // The text of one body part, rendered by libosip2 and copied with its
    // length (the library does not always end it with a NUL). False for a
    // part that renders to nothing.
    static bool bodyText(osip_body_t* body, std::string& out);

    // Sets up libosip2's parser tables once (osip_init does it too).
    static void init();
};
