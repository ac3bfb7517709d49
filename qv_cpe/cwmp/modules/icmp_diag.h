// IP ping and trace route diagnostics: the two runs, their records and the
// readers of the ICMP answers they receive.
//
// Ping sends NumberOfRepetitions ICMP echo requests of DataBlockSize bytes
// (8-byte header included) back to back over a raw ICMP socket, then collects
// the echo replies. A reply counts only when it carries this run's identifier
// (a fresh random one per run, so the replies of another ping running at the
// same time are ignored), a sequence number that was sent and not yet
// answered, and comes from the pinged address; its response time runs from
// that request's own send time.
//
// Trace route sends three UDP probes of 56 bytes per time-to-live (1 up to
// MaxHopCount) from an ephemeral port to port 33433 + probe number, and
// listens on a raw ICMP socket. An answer counts only when the datagram it
// quotes is that probe (UDP, our source port, its destination port, the
// traced address); the first counted answer of a time-to-live is its hop.
// The run stops after the time-to-live at which the destination answered
// with port unreachable.
//
// Host texts go only to the address parser and the engine's resolver
// (resolve_host), never anywhere else.
//
// Thread safety: a run uses only its record and locals; one run of a kind at
// a time per record. The readers are pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cwmp {

// DiagnosticsState texts of ping and trace route (third column of the
// diagnostics state names).
extern const char* const tr143_icmp_state_names[7];
enum tr143_icmp_state {
    TR143_ICMP_NONE = 0,
    TR143_ICMP_REQUESTED,
    TR143_ICMP_COMPLETE,
    TR143_ICMP_CANNOT_RESOLVE,
    TR143_ICMP_MAX_HOP_EXCEEDED,
    TR143_ICMP_INTERNAL,
    TR143_ICMP_OTHER,
};

// Largest echo request that fits the send buffer; a larger DataBlockSize is
// refused by the parameter's setter (fault 9007).
constexpr int TR143_PING_MAX_BLOCK = 1500;

struct tr143_ping_test {
    const char* DiagnosticsState = nullptr;
    std::string Host;
    int NumberOfRepetitions = 0; // 0 means 5
    int Timeout = 0;             // milliseconds; 0 means 5000
    int DataBlockSize = 0;       // 0 means 64
    int DSCP = 0;
    int SuccessCount = 0;
    int FailureCount = 0;
    int AverageResponseTime = 0;
    int MinimumResponseTime = 0;
    int MaximumResponseTime = 0;
};

struct tr143_trace_test {
    const char* DiagnosticsState = nullptr;
    std::string Host;
    int Timeout = 0;       // milliseconds; 0 means 5000
    int DataBlockSize = 0; // 0 means 56; stored only, probes are 56 bytes
    int MaxHopCount = 0;   // 1..64; 0 means 30
    int DSCP = 0;
    int ResponseTime = 0;
    int NumberOfRouteHops = 0;
    std::vector<std::string> RouteHops; // entry n-1 is RouteHops.n.HopHost
};

// Running statistics of one ping run.
struct tr143_ping_stats {
    unsigned sent = 0;
    unsigned received = 0;
    unsigned min_ms = 0;
    unsigned max_ms = 0;
    double sum_ms = 0;
};

// Adds one counted reply of the given response time (cut to whole ms).
void ipping_stats_add(tr143_ping_stats* stats, double ms);
// Stores the counts and times of the stats in the record.
void calculate(tr143_ping_test* test, const tr143_ping_stats& stats);

// The first character of a host must be a digit 1 to 9 or a letter; 0 or -1.
int tr143_host_check(const char* host);
// Dotted IPv4 text or a name through the engine's resolver; 0 and the
// address (network order), or -1.
int tr143_resolve_host(const char* host, uint32_t* address);

// Internet checksum (RFC 1071) of len bytes, an odd last byte taken as the
// high byte of a word.
uint16_t icmp_checksum(const uint8_t* data, int len);
// Writes an echo request of size bytes (8 .. buffer size) with the identifier
// and sequence into buf; its length.
int ipping_pack(uint8_t* buf, int size, uint16_t id, uint16_t sequence);
// Reads one datagram (IP header first) received on the raw socket: 0 and the
// sequence number for an echo reply with the identifier, -1 otherwise.
int ipping_unpack(const uint8_t* buf, int len, uint16_t id, uint16_t* sequence);

// Results of trace_parse_reply.
enum {
    TRACE_NOT_OURS = 0,
    TRACE_TIME_EXCEEDED = -2,
    TRACE_PORT_UNREACHABLE = -4,
};
// Reads one datagram (IP header first) received on the raw ICMP socket while
// waiting for the probe sent from sport to dest:dport (ports and address in
// host order). Time exceeded in transit: TRACE_TIME_EXCEEDED; destination
// unreachable: TRACE_PORT_UNREACHABLE for code 3, else the code (1..15);
// anything else, a short datagram or one quoting another datagram:
// TRACE_NOT_OURS. *from gets the datagram's source address (network order)
// when the answer is ours.
int trace_parse_reply(const uint8_t* buf, int len, uint16_t sport, uint32_t dest, uint16_t dport, uint32_t* from);

// One ping run: 0 when at least one reply was counted, -2 when none, -1 when
// the run did not get to send (DiagnosticsState says why).
int ipping(tr143_ping_test* test);
// One trace route run: 0 when it ran to its end, -1 when it stopped early.
int traceroute(tr143_trace_test* test);

} // namespace cwmp

// ---- parameters and jobs --------------------------------------------------

namespace cwmp {

class cwmp_engine;

// The records of one engine; owned by the engine (cwmp_engine::icmp_diag).
struct tr143_icmp_records {
    tr143_ping_test ping;
    tr143_trace_test trace;
};

// Creates the engine's records (kept when present) and attaches the
// handlers to the IPPingDiagnostics and TraceRouteDiagnostics parameters of
// the tree under Device.LAN. (or InternetGatewayDevice.LAN.); 0, or -1 when
// a parameter is missing (nothing is attached then).
int tr143_icmp_install(cwmp_engine* engine);
// Frees the records (cwmp_delete).
void tr143_icmp_free(cwmp_engine* engine);

// Scheduler jobs: one run, then "8 DIAGNOSTICS COMPLETE" and a session.
int ipping_diagnose(cwmp_engine* engine, void* argument);
int traceroute_diagnose(cwmp_engine* engine, void* argument);

// DSCP class of a value 0..63 (the largest class not above it); -1 outside.
int map_tos(long value);

// Handlers (by key word of the parameter name).
int tr143_ping_gpv(cwmp_engine* engine, uint16_t id, const char* name);
int tr143_ping_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int tr143_trace_gpv(cwmp_engine* engine, uint16_t id, const char* name);
int tr143_trace_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int tr143_hop_host_gpv(cwmp_engine* engine, uint16_t id, const char* name);

// Shared by the diagnostics setters: a decimal value in lo..hi (false for
// anything else), and the refusal of a value (logged, fault 9007).
bool tr143_parse_range(const char* value, long long lo, long long hi, long long* out);
int tr143_refuse(cwmp_engine* engine, const char* text);

} // namespace cwmp
