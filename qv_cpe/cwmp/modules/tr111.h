// TR-111 part 2: a STUN client (RFC 3489 with the TR-111 attributes) on a
// UDP socket that learns the public address the NAT gives it, publishes it
// as UDPConnectionRequestAddress (and NATDetected), keeps the binding open
// with Binding Requests at a period it finds by probing from a second
// socket, and accepts UDP connection requests on the same socket, each
// signed with HMAC-SHA1 and checked before a session starts.
//
// Safety: a UDP connection request needs ConnectionRequestUsername and a
// valid signature; its timestamp must be above the last accepted one,
// which the agent keeps in the store (tr111_set_timestamp_store) so a
// captured request cannot be replayed after a restart either. A STUN username that does not
// fit into the 259-byte request is left out. Nothing secret is logged.
//
// Threads and locks: a receive thread (tr111_serve), the scheduler thread
// (keep-alive jobs, the start and stop jobs of STUNEnable's setter) and the
// thread that installs, restarts or closes the module (the agent's main
// loop, the factory reset job). Order: control, then the TR-111 lock, then
// the engine's session mutex; the session never takes either of the first
// two: STUNEnable's setter only schedules the start or stop, and the two
// getters read the published values under a leaf lock of their own. A stop
// wakes the receive thread (shutdown), joins it and only then closes the
// sockets; the locks live as long as the engine.
#pragma once

#include "../patterns.h"
#include "../sys.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace cwmp {

class cwmp_engine;

constexpr int TR111_PORT = 54320;
constexpr int TR111_PACKET_SIZE = 259;
constexpr int TR111_RECEIVE_SIZE = 256;
constexpr int TR111_MIN_PERIOD = 5;
constexpr int TR111_MAX_PERIOD = 130;

// Where the last accepted UDP connection-request timestamp is kept between
// runs (read at install, written at each accepted request); unset: kept in
// memory only.
using tr111_ts_load_fn = uint32_t (*)();
using tr111_ts_save_fn = void (*)(uint32_t ts);
void tr111_set_timestamp_store(tr111_ts_load_fn load, tr111_ts_save_fn save);

// Tests: the local port of the primary socket (TR111_PORT by default).
extern std::atomic<int> g_tr111_port;

struct tr111_state {
    std::mutex control;         // serialises install, start, stop, close
    std::recursive_mutex lock;  // the exchange state and the packet buffer
    std::mutex data;            // leaf: mapped address and NAT detected for the getters
    std::atomic<int> primary{0};
    std::atomic<int> secondary{0};
    sys_thread thread{};
    uint8_t auth_on = 0;
    std::atomic<uint8_t> nat_detected{0};
    std::atomic<uint8_t> response_seen{0};
    std::atomic<uint8_t> secondary_pending{0};
    std::atomic<int> lower{TR111_MIN_PERIOD};
    std::atomic<int> upper{TR111_MAX_PERIOD};
    int min_period = TR111_MIN_PERIOD;
    std::atomic<uint8_t> running{0};
    std::atomic<uint8_t> installed{0};
    std::atomic<int> refresh{0};
    char server[256] = "";
    int server_port = 0;
    char username[256] = "";
    char password[256] = "";
    pattern_spv_fn saved[3] = {}; // STUNEnable, STUNPassword, STUNUsername
    std::atomic<int> keepalive_job{-1};
    std::atomic<int> switch_job{-1}; // pending start or stop of STUNEnable's setter
    uint32_t last_ts = 0;
    // The gateway's identity from its DHCP option 125 (under data).
    char gateway_oui[7] = "";
    char gateway_serial[65] = "";
    char gateway_class[65] = "";
    uint8_t mapped[8] = {};
    uint8_t local[4] = {};
    uint8_t packet[TR111_PACKET_SIZE] = {};
    int packet_len = 0;
    uint8_t tid[2][16] = {};
};

// Resets the state, hooks the parameters, starts the client when
// STUNEnable is true; 0, the start result, or -1 without a tree.
int tr111_install(cwmp_engine* engine);
// Stops the client (the hooks stay); 0.
int tr111_close(cwmp_engine* engine);
int tr111_restart(cwmp_engine* engine);
// Receives and handles one datagram (waits up to the receive limit).
int tr111_serve(cwmp_engine* engine, int sock);
int tr111_getsock(cwmp_engine* engine);
// True while the client runs.
bool tr111_running(cwmp_engine* engine);

// ---- DHCP option 125 (vendor-identifying vendor-specific information) -------
//
// Layout: 125, option length (bytes after these two), the enterprise
// number 3561 (00 00 0D E9), data length (bytes after it), then
// sub-options {code, length, value}. The device sends codes 1 (its
// ManufacturerOUI), 2 (SerialNumber), 3 (ProductClass); the gateway's
// answer carries 4 (its OUI, at most 6 characters), 5 (its serial number,
// at most 64), 6 (its product class, at most 64). No caller in this agent:
// the DHCP client is outside it.

constexpr uint32_t TR111_DHCP_ENTERPRISE = 3561;
constexpr uint8_t TR111_DHCP_OPTION = 125;

// Writes the option with the device's identity into out; its total length,
// or -1 when size is 6 or less, a value cannot be read or the option does
// not fit.
int tr111_prepare_dhcp_option(cwmp_engine* engine, uint8_t* out, int size);
// Reads the gateway's option: -1 unless it holds at least 7 bytes, code 125
// and the enterprise number; else 0. The sub-options are walked inside the
// option's data length and the bytes given (one that crosses the end ends
// the walk); a value too long for its text is not taken. A value that
// differs from the stored one is stored and raises "4 VALUE CHANGE" with
// its GatewayInfo parameter on the Inform list; a sub-option not taken
// clears its stored text (a change too when it held one). Then a session
// is asked for.
int tr111_handle_dhcp_option(cwmp_engine* engine, const uint8_t* data, int size);
// Getter of GatewayInfo.ManufacturerOUI, ProductClass and SerialNumber
// (told by the node id): the stored text. Attached to no parameter here.
int tr111_gateway_info_gpv(cwmp_engine* engine, uint16_t id, const char* name);

// ---- pieces with no socket (tests, fuzzing) --------------------------------

// The keep-alive search after one probe: new (lower, upper) from the bounds
// and whether the secondary request was answered.
void tr111_next_bounds(int* lower, int* upper, bool answered, int min_period);

// A UDP connection request's fields (each cut to 64 characters).
struct tr111_connreq_fields {
    char ts[65], id[65], un[65], cn[65], sig[65];
    bool has_ts, has_id, has_un, has_cn, has_sig;
};
// Reads a UDP connection request: -1 without "HTTP/1" in its first line,
// else 0 and the fields.
int tr111_parse_udp_connreq(const uint8_t* data, int len, tr111_connreq_fields* out);
// Checks the signature of a parsed request: 0 when it is good for the
// credentials (never with an empty username), -1 otherwise.
int tr111_verify_udp_connreq(const tr111_connreq_fields* f, const char* username, const char* password);

// One attribute of a STUN message.
struct tr111_attribute {
    uint16_t type;
    uint16_t length;
    int offset; // of the value in the message
};
// Walks the attributes of a STUN message (header checked for 20 bytes);
// the number found (at most max), -1 when the message is too short.
int tr111_attributes(const uint8_t* msg, int len, tr111_attribute* out, int max);
// The MESSAGE-INTEGRITY of msg whose attribute starts at mi_offset.
int tr111_message_integrity(const uint8_t* msg, int mi_offset, const char* password, uint8_t out[20]);

} // namespace cwmp
