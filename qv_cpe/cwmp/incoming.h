// ACS requests: the table of RPC responders (also the GetRPCMethods answer)
// and the handling of one request.
//
// A responder takes the engine with the parser on the request element, reads
// the request, writes and sends its whole response or a fault, and returns
// 0 or non-zero. A row without a responder function is an RPC whose
// responder is not built in: its request is answered with fault 9000 like an
// unknown method.
//
// An unknown or unsupported method is answered with fault 9000 and the
// session goes on: a harmless RPC the device does not offer must not turn the
// session into a failure (which would start the retry back-off and resend
// every event).
//
// Used only by the session thread.
#pragma once

namespace cwmp {

class cwmp_engine;

using cwmp_responder_fn = int (*)(cwmp_engine* engine);

struct cwmp_responder_row {
    int type; // message table row (messages.h)
    cwmp_responder_fn responder;
};

constexpr int CWMP_RESPONDER_COUNT = 17;

// The 17 rows in GetRPCMethods order.
const cwmp_responder_row* responder_table();
// The row of a message type; nullptr (WARNING) when the type has none.
const cwmp_responder_row* responder_lookup(int type);

// Reads one ACS request and answers it; 0 when the exchange completed (a
// fault counts as an answer), -1 when the session must end as failed.
int handle_acs_request(cwmp_engine* engine);

int resp_GetRPCMethods(cwmp_engine* engine);

} // namespace cwmp
