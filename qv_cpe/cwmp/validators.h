// Value validators for writable parameters. SetParameterValues runs a
// node's validator (pattern_validate) before its setter: 0 accepts the value,
// anything else refuses it (the request then gets "Illegal value").
//
// Each is called as validator(engine, value, rule) with the node's fourth
// handler word as rule:
//   string   rule number: maximum length; refusal: the character code one
//            past the maximum; -1 no value
//   ascii    rule text: one scan conversion "%[set]", "%[^set]" or "%s",
//            optionally with a width ("%8[0-9]"); the value must be read
//            whole. -1 otherwise (also no value or a rule of another form)
//   url      any value; -1 no value
//   int      rule text "min:max" or "min" (no numbers: no bound); an
//            optional '-' then decimal digits within 32 bits; -1 bad text,
//            overflow or below min, -2 above max
//   uint     as int, unsigned 32-bit, no sign
//   ip       dotted quad 0-255: -9 no value, -4 bad character, -2 a '.'
//            without a digit before it, -3 a fourth '.', -1 a number above
//            255, -5 no digit after the last '.', -6 fewer than three '.'
//   bool     "true"/"false" any case, "1", "0"; 1 otherwise, -1 no value
//   mac      17 characters of hex digits and ':' with every ':' at a
//            position p where p % 3 == 2: -9 no value, -1 a misplaced ':',
//            -2 another character, -3 another length
//   strenum  rule text: allowed values separated by ',' or ' ', matched
//            with case: -1 no match, -9 no value or rule
//
// They never log an error; a refusal is their result. The rule texts come
// from the data model file and are interpreted here, never handed to a
// formatting or scanning function.
#pragma once

#include <cstdint>

namespace cwmp {

class cwmp_engine;

int __cwmp_string_validator(cwmp_engine* engine, const char* value, uintptr_t rule);
int __cwmp_ascii_validator(cwmp_engine* engine, const char* value, uintptr_t rule);
int __cwmp_url_validator(cwmp_engine* engine, const char* value, uintptr_t rule);
int __cwmp_int_validator(cwmp_engine* engine, const char* value, uintptr_t rule);
int __cwmp_uint_validator(cwmp_engine* engine, const char* value, uintptr_t rule);
int __cwmp_ip_validator(cwmp_engine* engine, const char* value, uintptr_t rule);
int __cwmp_bool_validator(cwmp_engine* engine, const char* value, uintptr_t rule);
int __cwmp_mac_validator(cwmp_engine* engine, const char* value, uintptr_t rule);
int __cwmp_strenum_validator(cwmp_engine* engine, const char* value, uintptr_t rule);

} // namespace cwmp
