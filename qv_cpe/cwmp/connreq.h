// Connection-request server: the small HTTP server on the port of
// ConnectionRequestURL through which the ACS asks the device to open a
// session (TR-069 connection request). One accept thread serves one
// connection at a time: it checks the request line and path, the HTTP
// Digest credentials against ConnectionRequestUsername and
// ConnectionRequestPassword, answers with a status line and no body, and on
// success raises "6 CONNECTION REQUEST" and starts a session. The final
// step (connection_request) also serves TR-111's UDP connection requests.
//
// Authentication is required: while ConnectionRequestUsername is empty
// every request is refused (401), since the ACS has not set credentials yet.
// A challenge's nonce (13 hexadecimal digits from the system's random
// source) is good for one Authorization only, only while it is the latest
// one sent, and only for CONNREQ_NONCE_LIFETIME seconds of the engine's
// clock; the username and realm of the header must match, and the response
// is compared in constant time. Neither responses nor passwords are logged.
//
// A request that arrives while a session runs gets 503 as soon as its
// request line has been read: the parameters it would read next are held by
// the running session until it ends.
//
// The listener binds the address of sys_listen_address(): loopback, or
// every address inside a test's network namespace.
//
// Threads: the accept thread reads the parameters through special_gpv_x
// (session mutex) and raises events (cwmp_event, session mutex); it takes
// no other engine lock. cwmp_connreq_reload and connreq_fini run on their
// caller's thread; they stop the accept thread (flag, shutdown of the
// listening socket, join) before the socket is closed, so the thread never
// waits on a closed or reused descriptor.
#pragma once

#include "sys.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace cwmp {

class cwmp_engine;

constexpr int CONNREQ_INPUT_SIZE = 1024;
constexpr int CONNREQ_OUTPUT_SIZE = 256;
constexpr int CONNREQ_NONCE_DIGITS = 13;
constexpr uint32_t CONNREQ_NONCE_LIFETIME = 60;
constexpr const char* CONNREQ_REALM = "WLN-9.1.2";

// The latest challenge. Written and read on the accept thread only (a new
// accept thread starts after the old one was joined).
struct connreq_challenge {
    char nonce[CONNREQ_NONCE_DIGITS + 1] = "";
    uint32_t issued = 0; // engine clock seconds
    bool valid = false;
};

// The connection-request server's part of the engine.
struct connreq_state {
    sys_thread thread{};             // accept thread; null before the first start
    std::atomic<uint8_t> running{0}; // 1 while the accept loop must go on
    std::atomic<int> sock{0};        // listening socket, 0 when none
    std::mutex control;              // serialises reload and fini
    connreq_challenge challenge;
};

// The fields of one Authorization header (each cut to 256 characters).
struct connreq_digest_fields {
    char username[257];
    char realm[257];
    char nonce[257];
    char uri[257];
    char qop[257];
    char nc[257];
    char cnonce[257];
    char response[257];
    bool has_username, has_realm, has_nonce, has_uri, has_qop, has_nc, has_cnonce, has_response;
};

// Called by cwmp_init: nothing to do, the state starts empty; 0.
int connreq_init();
// (Re)binds the listener to the port of ConnectionRequestURL and restarts
// the accept thread; the thread start's result (0), or -1.
int cwmp_connreq_reload(cwmp_engine* engine);
// Stops the accept thread and closes the listener (cwmp_cleanup).
void connreq_fini(cwmp_engine* engine);
// Handles one request on an accepted connection and closes it; 0.
int cwmp_connreq_serve(cwmp_engine* engine, int sock);
// Raises CONNECTION REQUEST and starts a session; 0.
int connection_request(cwmp_engine* engine);

// The port of a ConnectionRequestURL text: the digits after its second ':'
// (none: 0), 80 without a second ':'.
int connreq_port_of(const char* url);
// The path the requests must name: from the first '/' at or after the
// ninth character; nullptr when there is none.
const char* connreq_path_of(const char* url);
// Reads the fields of an Authorization header value (the text after
// "Authorization:").
void connreq_parse_authorization(const char* value, connreq_digest_fields* out);
// The Digest response (32 lower-case hex digits into out[33]) for a GET of
// uri with qop "auth" in the realm CONNREQ_REALM.
void connreq_digest_response(const char* username, const char* password, const char* uri, const char* nonce,
                             const char* nc, const char* cnonce, char out[33]);

// Reads one request from bytes (tests, fuzzing) as the server would, with
// the given ConnectionRequestURL and credentials, no session running, and
// challenge as the latest challenge (updated as the server would). The
// status it would answer (204 when authorised; no event is raised), and the
// response bytes in response (at most response_size - 1, terminated) when
// response is not null.
int connreq_check_request(const char* bytes, int length, const char* url, const char* username,
                          const char* password, connreq_challenge* challenge, char* response = nullptr,
                          int response_size = 0);

} // namespace cwmp
