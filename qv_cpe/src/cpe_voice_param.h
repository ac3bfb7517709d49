// The voice parameters of the data model: the SIP settings of a voice
// profile (servers, ports and transports, timers, registration period,
// refreshers, DNS and SRTP modes, NAT traversal, user=phone, signalling
// protocol, reset, the SIP URIs of lines and profiles), the media settings
// (codec capabilities, each line's codec list with enable flags and
// priorities, receive/transmit and in-use codec, DTMF methods, T.38 fax and
// fax tone detection, jitter buffer, iLBC frame size, G.723 rate) and the
// line features and line state (caller ID scheme, line interface region,
// headset gain, call log, provider feature set, feature keys, the phone key
// tables, call state and line status).
//
// Every handler maps its parameter onto the configuration key that the voice
// daemon reads for the same setting; the key or key list is the node's value
// text (one key per instance slot, '!'-terminated). Handlers only write keys;
// the store is committed, and the device restarted when a row asks for it,
// after the session. Stored forms:
// - server key: host, optionally ":" and the port; a URL with a scheme is
//   read past its "http://" or "https://";
// - transport: "0" UDP, "1" TCP, "2" TLS;
// - SIP timers T1 and T2 in tens of milliseconds (50/100/200, 200/400/800);
// - registration period in minutes, "%f" (90 s as "1.500000");
// - enumerations as decimal codes.
//
// Codec list: a voice profile keeps its codec preferences as eight priority
// keys holding codec numbers (cpe_codec_keys). The list parameters are
// derived from those keys on every call (the distinct codecs in slot order,
// the tail repeating the last) and written back into them.
//
// Indexes taken from a name (profile, line, list row, key number) are
// checked against their tables before use (9005 or a refusal).
//
// Thread safety: handlers run on the engine's session thread only; the
// codec slot lists are scratch of one call.
#pragma once

#include "cwmp/cwmp.h"

#include <cstdint>
#include <string>

namespace cpe {

using cwmp::cwmp_engine;

// ---- server texts (also for the STUN server key) ---------------------------

// Host part of the key's text into out (size bytes, cut to size - 1): the
// text up to its last ':' unless one of the two characters after that ':'
// is '/'. An absent key leaves out untouched. 0.
int get_common_server_address(const char* key, char* out, int size);
// The number after the first ':' following an optional scheme; *port stays
// as it was when the key is absent or holds no such ':'. 0.
int get_common_server_port(const char* key, unsigned int* port);
// The host without scheme and port into out (size bytes). 0.
int get_common_remove_head_server_address(const char* key, char* out, int size);
// Writes address + ":" + the key's old port part (or the address alone).
int set_common_server_address(const char* key, const char* address);
// Writes the key's old host part + ":" + port (or the host alone when the
// port text is empty).
int set_common_server_port(const char* key, const char* port);
// "UDP", "TCP" or "TLS" of a stored 0/1/2 into out (size bytes).
int get_common_transport(const char* key, char* out, int size);
int set_common_transport(const char* key, const char* text);

// ---- codec list --------------------------------------------------------------

constexpr int CPE_CODEC_ROWS = 11;
constexpr int CPE_CODEC_SLOTS = 8;
constexpr int CPE_CODEC_PROFILES = 4;

struct cpe_codec_row {
    int number;          // what the priority keys hold
    const char* name;
    unsigned bit_rate;
    const char* periods;
    int silence_suppression;
    int runtime_id;      // the in-use codec's id
};
extern const cpe_codec_row g_codec_list[CPE_CODEC_ROWS];
// The eight priority keys of each profile index, in slot order.
extern const int cpe_codec_keys[CPE_CODEC_PROFILES][CPE_CODEC_SLOTS];

// The current slot list as built from a profile's keys (8 codec numbers, -1
// in every slot when no key holds one). For tests.
void cpe_codec_build(int profile, int out[CPE_CODEC_SLOTS]);
// The Enable rule ("false" disables; other texts change nothing) and the
// Priority move of codec table row (0-10) on profile's keys. -1 when
// nothing was done.
int set_codec_enable(int profile, int row, const char* text);
int set_codec_priority(int profile, int row, const char* text);
// "1" or "0"; the first slot of the row's codec, -1 when it is not listed.
int get_codec_enable(int profile, int row, char* out);
int get_codec_priority(int profile, int row, int* slot);
// The value of one Codec.List.{i} parameter of name as text (kind 1
// EntryID, 2 Codec, 3 BitRate, 4 PacketizationPeriod, 5
// SilenceSuppression, 6 Enable, 7 Priority); -1 for a profile outside 0-3
// or a name without a list row 1-11.
int get_codec_parameter(cwmp_engine* engine, const char* name, int profile, int kind, char* out, int size);

// ---- DTMF ------------------------------------------------------------------

// "In-audio" 100, "RFC2833" 101, "SIPInfo" 102 (any case); anything else
// 100.
int DTMF_to_code(const char* name);

// ---- line state ------------------------------------------------------------

// The TR-104 CallState and Status of a run-time hook or registration text
// (nullptr: no value).
const char* cpe_classify_callstate(const char* text);
const char* cpe_classify_line_status(const char* text);

} // namespace cpe
