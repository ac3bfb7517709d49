// Value texts and conversions: decimal and dotted-address parsing, base64
// and hexadecimal text, the TR-069 dateTime texts and their parser, and the
// by-node-id parameter access. The texts go on the wire and are fixed here.
// The conversions never log; their failures are their results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace cwmp {

class cwmp_engine;

// The decimal number formed by the leading digits; 0 for nullptr or a text
// that does not start with a digit. No sign, no blanks; a number too large
// for an int wraps.
int parseint(const char* text);
// Four bytes from the first four runs of decimal digits, each modulo 256,
// skipping other characters between the runs; missing runs give 0.
void parseip(const char* text, uint8_t out[4]);
// Standard base64 with '=' padding; out must hold 4 * ceil(length / 3) + 1.
char* s2base64(const uint8_t* bytes, char* out, size_t length);
// Two lower-case hex digits per byte; out must hold 2 * length + 1.
// nullptr bytes give "", nullptr out returns nullptr.
char* s2hex(const uint8_t* bytes, char* out, size_t length);
// A heap copy the caller frees; nullptr for nullptr or when memory is short.
char* SYS_STRDUP(const char* text);

// dateTime texts. size is the capacity of out (32 bytes hold every form);
// a smaller area gets a cut, NUL-terminated text.
// Local time "%Y-%m-%dT%H:%M:%S" and the UTC offset "+hh:mm".
char* format_localtime(time_t t, char* out, size_t size);
// UTC "%Y-%m-%dT%H:%M:%SZ".
char* format_utc(time_t t, char* out, size_t size);
// As format_utc for usec <= 0; else the UTC time, '.', six digits, no 'Z'.
char* format_micro_utc(time_t t, long usec, char* out, size_t size);
// Reads a dateTime text (dashed or compact, optional fraction, zone 'Z',
// "+hh:mm", "+hhmm" or none for local time). 0 and the epoch seconds; -1
// when the text cannot be read, a field lies outside its range (month
// 1-12, day within the month, hour 0-23, minute and second 0-59) or the
// time does not fit; nullptr text returns 0 and leaves out unchanged. Year
// 1 stands for 1970.
int s2dateTime(const char* text, uint32_t* out);

// Runs the GPV handler of node id with the answer captured into out (size
// bytes); the handler's result, -1 when no node has the id.
int cwmp_gpv_byid(cwmp_engine* engine, uint16_t id, char* out, int size);
int cwmp_spv_byid(cwmp_engine* engine, uint16_t id, const char* value);

} // namespace cwmp
