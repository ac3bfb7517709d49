// XML pull parser and SOAP envelope writer.
//
// Reading: the ACS's SOAP messages are walked without building a document,
// directly on the response body of the ACS HTTP client (http_getch /
// http_hintp). The position moves to the first child, the next sibling or
// the parent; element names, texts and attributes are read as the RPC
// responders ask for them. Only the envelope itself (Envelope, Header with
// cwmp:ID and HoldRequests, Body) is interpreted here. Nothing is buffered
// beyond the client's receive area, so messages of any length are walked as
// they arrive, and nothing recurses: deep nesting costs a counter only.
// Entity declarations are never expanded; only the predefined entities and
// character references are decoded (character references to UTF-8).
//
// Writing: xml_begin writes the fixed SOAP 1.1 envelope head (with the
// cwmp:ID of the message, escaped), xml_end its end and completes the HTTP
// request; xml_send_encoded writes text with XML escaping. Every text that
// came from the ACS and goes back into a message passes through it.
//
// Navigation results: 0 for success, non-zero for failure, unless stated.
// Used only by the thread that runs the session.
#pragma once

#include <cstdint>

namespace cwmp {

struct http_client;
class cwmp_engine;

enum xml_state_bits : uint8_t {
    XML_F_HOLD_REQUESTS = 0x1, // the message's Header held HoldRequests true
    XML_F_IN_TEXT = 0x2,       // reading inside an element's text
    XML_F_IN_CDATA = 0x4,      // inside a CDATA section
    XML_F_IN_TAG = 0x8,        // inside a start tag (after its name)
};

constexpr int XML_ID_MAX = 127;

struct xml_parser {
    int32_t pending; // end tags consumed that the next tag scans still report
    uint8_t state;   // xml_state_bits
    uint8_t cwmp_minor; // n of the namespace "urn:dslforum-org:cwmp-1-n"
    char id[XML_ID_MAX + 3]; // cwmp:ID; empty = no cwmp:ID element
    http_client* http;       // the ACS client whose body is read and written
    // Bytes of a decoded character reference that did not fit into the
    // caller's buffer; delivered first by the next parser_getel.
    uint8_t carry[4];
    uint8_t carry_len;
    uint8_t carry_pos;
};

// Parses the envelope of the response just received and leaves the position
// at the name of the first element inside the Body. 0 or -1.
int parser_begin(xml_parser* p);
// Ends reading the message (http_recv_end) and returns its result.
int parser_end(xml_parser* p);
// 1 when the response has no body byte at all, else 0.
int parser_testempty(xml_parser* p);
// 1 when the current element has no child element.
int parser_firstchild(xml_parser* p);
// 1 when there is no further element at the same level.
int parser_nextsibling(xml_parser* p);
// Makes the parent current (positioned before its end); 1 at the end of the
// data.
int parser_parent(xml_parser* p);
// The element name at the position without its prefix, at most size - 1
// characters, NUL-terminated; its length (0 = no name).
int parser_getname(xml_parser* p, char* buf, int size);
// The current element's text: at most size bytes, not terminated; the count.
// A longer text is read on by further calls.
int parser_getel(xml_parser* p, char* buf, int size);
// The next attribute of the current start tag: the value's length (> 0),
// 0 when there is none (or the value is empty), -1, -2 or -3 for malformed
// input. The name keeps its prefix and is NUL-terminated; the value is not.
int parser_getattr(xml_parser* p, char* name, int name_size, char* value, int value_size);

// Writes the envelope head; 0 or non-zero on a write failure.
int xml_begin(xml_parser* p);
// Writes the envelope end and completes the request (http_send_end); its
// result, -1 when the write failed.
int xml_end(xml_parser* p);
// Writes the bytes with '"', '&', '<' and '>' escaped. 0 or -1.
int xml_send_encoded(xml_parser* p, const char* bytes, int len);

// The engine's response writer for the value writers (cwmp_retb): the bytes
// escaped into the message being written on the ACS connection.
int xml_response_writer(cwmp_engine* engine, const char* bytes, int len);

} // namespace cwmp
