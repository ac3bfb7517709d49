/*
 * Answers one small HTTP GET per connection and, when its Digest credentials hold, raises an event
 * and asks for a session. cwmp_connreq_reload binds the socket and starts connreq_thread, which
 * passes accepted connections to cwmp_connreq_serve; that runs connreq_handle_request on a fresh
 * connreq_request. Lines come in through connreq_read_line, answers leave through connreq_write
 * and connreq_flush. connreq_check_request drives the same handler from a byte array. The
 * challenge outlives the connection: a 401 fills it and a later Authorization header uses it up,
 * so a client needs two requests.
 */
#include "connreq.h"

#include "cwmp.h"
#include "events.h"
#include "md5.h"
#include "mem.h"
#include "sha1.h"
#include "variables.h"

#include "qv_root.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/socket.h>

namespace cwmp {

namespace {

// Where the request bytes come from and where the credentials are read:
// the engine (a served connection) or fixed texts (connreq_check_request).
struct connreq_source {
    // When set, read_parameter asks the engine and ignores the three texts below, which are
    // borrowed and must outlive the request.
    cwmp_engine* engine = nullptr;
    const char* url = nullptr;
    const char* username = nullptr;
    const char* password = nullptr;
    const char* bytes = nullptr; // without a socket: the request bytes
    int length = 0;
    int consumed = 0;
};

// One accepted connection.
struct connreq_request {
    char in[CONNREQ_INPUT_SIZE];
    char out[CONNREQ_OUTPUT_SIZE];
    // in[read_pos..in_len) holds the bytes received but not yet handed out as lines; read_pos
    // never passes in_len.
    int in_len;
    int read_pos;
    int out_len;
    int authorised; // 1 once an Authorization header was examined
    int skip_lf;    // the line before ended with the last byte received: drop a leading LF
    int sock;       // 0 for a request read from bytes
    int status;     // the status answered
    connreq_source* source;
    connreq_challenge* challenge;
    char* response;    // copy of what was answered (bytes mode)
    int response_size;
    int response_len;
};

// A parameter of the request's source into buffer; 0, or -1 when it cannot
// be read.
int read_parameter(connreq_request* r, int index, char* buffer, int size)
{
    connreq_source* s = r->source;
    if (s->engine)
        return special_gpv_x(s->engine, index, buffer, size);
    const char* text = index == CWMP_SPECIAL_CONNREQ_URL        ? s->url
                       : index == CWMP_SPECIAL_CONNREQ_USERNAME ? s->username
                       : index == CWMP_SPECIAL_CONNREQ_PASSWORD ? s->password
                                                                : nullptr;
    if (!text)
        return -1;
    // A text longer than the buffer is cut to size - 1 characters and still counts as read.
    snprintf(buffer, static_cast<size_t>(size), "%s", text);
    return 0;
}

// More bytes into in[from..size); the count, 0 at the end, negative on error.
int receive(connreq_request* r, int from)
{
    // connreq_read_line calls this only with from below the buffer size, so room is at least 1 and
    // a result of 0 really means the end of the input.
    int room = CONNREQ_INPUT_SIZE - from;
    if (r->sock > 0)
        return tcp_recv(r->sock, r->in + from, room);
    connreq_source* s = r->source;
    int n = s->length - s->consumed;
    if (n > room)
        n = room;
    if (n <= 0)
        return 0;
    memcpy(r->in + from, s->bytes + s->consumed, static_cast<size_t>(n));
    s->consumed += n;
    return n;
}

// The next line (its CR replaced by a NUL), or nullptr when it cannot be
// read: no CR within 1024 bytes, a receive error, a time-out or the end.
char* connreq_read_line(connreq_request* r)
{
    // The line returned lies inside in and is good only until the next call, which may move or
    // overwrite those bytes. A CR ends a line; a LF directly after it is swallowed.
    int search = r->read_pos;
    for (;;) {
        // If one receive ends with "GET /cr HTTP/1.1\r" and the next starts with "\nHost", the LF
        // is dropped here. Otherwise the next line would begin with it, and the blank line that
        // closes the headers would not look empty.
        if (r->skip_lf && search < r->in_len) {
            if (r->in[search] == '\n') {
                ++r->read_pos;
                ++search;
            }
            r->skip_lf = 0;
        }
        for (int i = search; i < r->in_len; ++i) {
            if (r->in[i] != '\r')
                continue;
            char* line = r->in + r->read_pos;
            r->in[i] = 0;
            if (i + 1 < r->in_len) {
                r->read_pos = r->in[i + 1] == '\n' ? i + 2 : i + 1;
            } else {
                r->read_pos = i + 1;
                r->skip_lf = 1;
            }
            return line;
        }
        int unread = r->in_len - r->read_pos;
        if (unread >= CONNREQ_INPUT_SIZE)
            return nullptr;
        // Moves the unfinished line to the front to make room for its rest: with read_pos 1000 and
        // in_len 1024, 24 bytes move and 1000 become free. The search then resumes behind the
        // moved bytes, already known to hold no CR.
        if (r->read_pos > 0) {
            if (unread > 0) {
                CWMP_TRACE("Store old %d bytes", unread);
                memmove(r->in, r->in + r->read_pos, static_cast<size_t>(unread));
            }
            r->read_pos = 0;
            r->in_len = unread;
        }
        search = r->in_len;
        int n = receive(r, r->in_len);
        if (n < 0) {
            CWMP_ERROR("Reading error (code %d)", n);
            return nullptr;
        }
        if (n == 0)
            return nullptr;
        r->in_len += n;
    }
}

// Empties out even when the send fails, so nothing is sent twice. In bytes mode one place is kept
// for the terminating NUL: a response_size of 10 takes 9 bytes and the rest is dropped. Without a
// response buffer the output is discarded.
int connreq_flush(connreq_request* r)
{
    int rc = 0;
    if (r->out_len > 0) {
        if (r->sock > 0) {
            rc = tcp_send(r->sock, r->out, r->out_len);
        } else if (r->response) {
            int n = r->out_len;
            if (n > r->response_size - 1 - r->response_len)
                n = r->response_size - 1 - r->response_len;
            if (n > 0) {
                memcpy(r->response + r->response_len, r->out, static_cast<size_t>(n));
                r->response_len += n;
                r->response[r->response_len] = 0;
            }
        }
    }
    r->out_len = 0;
    return rc;
}

// Gathers text in out until it is full. Text that does not fit flushes what came before it first,
// which keeps the order; text longer than the whole buffer then goes straight to the socket.
int connreq_write(connreq_request* r, const char* text)
{
    int len = static_cast<int>(strlen(text));
    if (r->out_len + len <= CONNREQ_OUTPUT_SIZE) {
        memcpy(r->out + r->out_len, text, static_cast<size_t>(len));
        r->out_len += len;
        return 0;
    }
    int rc = connreq_flush(r);
    if (len > CONNREQ_OUTPUT_SIZE) {
        if (r->sock > 0)
            return tcp_send(r->sock, text, len) | rc;
        return rc;
    }
    memcpy(r->out, text, static_cast<size_t>(len));
    r->out_len = len;
    return rc;
}

// 13 lower-case hexadecimal digits from the system's random source.
void random_hex(char out[CONNREQ_NONCE_DIGITS + 1])
{
    // Seven bytes hold 14 digits, of which 13 are used, the low half of each byte first: 0x3a
    // gives "a3".
    uint8_t bytes[7];
    qv_random_bytes(bytes, sizeof bytes);
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < CONNREQ_NONCE_DIGITS; ++i)
        out[i] = digits[(bytes[i / 2] >> ((i % 2) * 4)) & 0xF];
    out[CONNREQ_NONCE_DIGITS] = 0;
}

uint32_t now_seconds()
{
    sys_time t;
    get_sys_time(&t);
    return t.sec;
}

// A status without an entry in the table is sent as 400, while r->status keeps the number passed
// in.
int connreq_respond(connreq_request* r, int status)
{
    CWMP_TRACE("Http resp with code %d", status);
    r->status = status;
    const char* text = status == 204   ? "204 No Content"
                       : status == 401 ? "401 Unauthorized"
                       : status == 404 ? "404 Not Found"
                       : status == 405 ? "405 Method Not Allowed"
                       : status == 503 ? "503 Service Unavailable"
                                       : "400 Bad Request";
    int rc = connreq_write(r, "HTTP/1.1 ");
    rc |= connreq_write(r, text);
    rc |= connreq_write(r, "\r\nServer:WLN-9.1.2\r\nContent-Length: 0\r\nConnection: close\r\n");
    if (status == 401) {
        // Each 401 replaces the challenge before it, so a client answering an older nonce is
        // refused and given a new one. The opaque value is sent but not stored, and
        // connreq_parse_authorization does not pick it up from the reply.
        connreq_challenge* c = r->challenge;
        random_hex(c->nonce);
        c->issued = now_seconds();
        c->valid = true;
        char opaque[CONNREQ_NONCE_DIGITS + 1];
        random_hex(opaque);
        char line[160];
        // With the 9-character realm and two 13-digit values the line takes 103 characters. The
        // whole 401 answer comes to 188 bytes, so it fits in out and leaves in the one flush at
        // the end.
        snprintf(line, sizeof line,
                 "WWW-Authenticate: Digest realm=\"%s\", qop=\"auth\", nonce=\"%s\", opaque=\"%s\"\r\n", CONNREQ_REALM,
                 c->nonce, opaque);
        rc |= connreq_write(r, line);
    }
    rc |= connreq_write(r, "\r\n");
    rc |= connreq_flush(r);
    return rc;
}

// One Authorization header: true when it proves the configured credentials.
bool connreq_check_authorization(connreq_request* r, const char* line)
{
    // Three steps, each taken only if the one before held: the fields and names, then the
    // challenge, then the digest. On false the caller answers 401, which issues the next nonce.
    CWMP_DEBUG("Parsing Authorization header");
    r->authorised = 1;
    connreq_digest_fields f;
    connreq_parse_authorization(line + strlen("Authorization:"), &f);
    CWMP_TRACE("username=%s realm=%s nonce=%s qop=%s cnonce=%s nc=%s uri=%s", f.username, f.realm, f.nonce, f.qop,
               f.cnonce, f.nc, f.uri);
    char username[257];
    char password[257];
    if (read_parameter(r, CWMP_SPECIAL_CONNREQ_USERNAME, username, sizeof username) != 0 ||
        read_parameter(r, CWMP_SPECIAL_CONNREQ_PASSWORD, password, sizeof password) != 0) {
        memset(password, 0, sizeof password);
        return false;
    }
    // Without configured credentials nothing can be proven.
    bool ok = username[0] && f.has_uri && f.has_nonce && f.has_nc && f.has_cnonce && f.has_response &&
              f.has_username && f.has_realm && strcmp(f.username, username) == 0 &&
              strcmp(f.realm, CONNREQ_REALM) == 0;
    connreq_challenge* c = r->challenge;
    if (ok) {
        // Only the latest challenge, once, and not after its lifetime.
        uint32_t now = now_seconds();
        // With issued at 1000, a header examined at 1060 is still in time and one at 1061 is too
        // late. A clock set back to before issued fails as well.
        ok = c->valid && strcmp(f.nonce, c->nonce) == 0 && now >= c->issued &&
             now - c->issued <= CONNREQ_NONCE_LIFETIME;
        // The nonce is spent before the digest is compared, so a wrong password costs it too and
        // another try needs a new 401.
        c->valid = false;
    }
    if (ok) {
        char expected[33];
        connreq_digest_response(username, password, f.uri, f.nonce, f.nc, f.cnonce, expected);
        // Stays all NULs unless the response has exactly 32 characters, so a wrong length cannot
        // equal the hexadecimal digits in expected. Lower-casing accepts clients that send
        // upper-case digits.
        char given[33] = "";
        if (strlen(f.response) == 32) {
            for (int i = 0; i < 32; ++i)
                given[i] = static_cast<char>(tolower(static_cast<unsigned char>(f.response[i])));
            given[32] = 0;
        }
        ok = cwmp_equal_secret(expected, given, 33);
        memset(expected, 0, sizeof expected);
    }
    memset(password, 0, sizeof password);
    return ok;
}

// The first check that fails decides the answer, and each path answers once: "POST /cr" gets 405
// whatever its credentials, and a GET for another path gets 404 before a header is read. A null
// engine skips the session tests and the event.
void connreq_handle_request(connreq_request* r, cwmp_engine* engine)
{
    char* line = connreq_read_line(r);
    if (!line) {
        connreq_respond(r, 400);
        return;
    }
    char* slash = strchr(line, '/');
    if (!slash) {
        connreq_respond(r, 400);
        return;
    }
    // A line has at most 1023 characters before its NUL, so the copy always fits. A query string
    // stays in uri and has to match the configured path too.
    char uri[CONNREQ_INPUT_SIZE];
    size_t ulen = strcspn(slash, " ");
    memcpy(uri, slash, ulen);
    uri[ulen] = 0;
    if (strncmp(line, "GET ", 4) != 0) {
        connreq_respond(r, 405);
        return;
    }
    // The parameters below are held by a running session until it ends.
    if (engine && engine->in_session.load()) {
        connreq_respond(r, 503);
        return;
    }
    CWMP_TRACE("CR Uri = %s", uri);
    char url[257];
    if (read_parameter(r, CWMP_SPECIAL_CONNREQ_URL, url, sizeof url) != 0) {
        connreq_respond(r, 404);
        return;
    }
    const char* path = connreq_path_of(url);
    if (!path || strcmp(uri, path) != 0) {
        CWMP_WARNING("HTTP GET for %s, real URI is %s", uri, path ? path : "");
        connreq_respond(r, 404);
        return;
    }
    bool passed = false;
    // Each Authorization header must pass by itself. The first good one spends the challenge, so a
    // second in the same request fails and the answer becomes 401.
    for (;;) {
        char* header = connreq_read_line(r);
        if (!header || !header[0])
            break;
        if (strncmp(header, "Authorization:", 14) != 0)
            continue;
        if (!connreq_check_authorization(r, header)) {
            CWMP_WARNING("Invalid auth for connection request");
            connreq_respond(r, 401);
            return;
        }
        passed = true;
    }
    if (!passed) {
        char username[257];
        // Only the log message depends on this read; the answer is 401 either way. A client's
        // first request, still without credentials, also ends here and gets its nonce.
        if (read_parameter(r, CWMP_SPECIAL_CONNREQ_USERNAME, username, sizeof username) == 0 && !username[0])
            CWMP_WARNING("Connection request refused: no ConnectionRequestUsername set");
        connreq_respond(r, 401);
        return;
    }
    // Asked again because a session may have begun while the headers were coming in.
    if (engine && engine->in_session.load()) {
        connreq_respond(r, 503);
        return;
    }
    // The answer is written before the session is asked for, so the ACS is not kept waiting for
    // its 204 by the session start.
    connreq_respond(r, 204);
    if (engine) {
        CWMP_TRACE("Connection request");
        connection_request(engine);
    }
}

// running is tested again after the accept because a stop may have come in the meantime; a
// connection accepted then is closed unserved. cwmp_connreq_serve closes the connections it is
// given, so they must not be closed here too.
void connreq_thread(void* argument)
{
    cwmp_engine* engine = static_cast<cwmp_engine*>(argument);
    connreq_state& s = engine->connreq;
    CWMP_INFO("Connection request thread started");
    while (s.running.load()) {
        int conn = 0;
        if (tcp_accept(&conn, s.sock.load()) == 0 && s.running.load()) {
            CWMP_DEBUG("Connection accepted\n");
            cwmp_connreq_serve(engine, conn);
        } else if (conn > 0) {
            tcp_close(conn);
        }
    }
    CWMP_INFO("Connection request thread stopped");
}

// Ends the accept thread: flag, wake its accept wait, join.
void stop_thread(connreq_state& s)
{
    // The flag falls before the wake-up; in the other order the woken thread could see 1 and go
    // back to accept. The join waits out a request being served, so the accept thread itself must
    // never call this.
    s.running = 0;
    int sock = s.sock.load();
    if (sock > 0)
        shutdown(sock, SHUT_RDWR);
    thread_join(&s.thread);
}

} // namespace

int connreq_init() { return 0; }

int connreq_port_of(const char* url)
{
    const char* first = strchr(url, ':');
    const char* second = first ? strchr(first + 1, ':') : nullptr;
    if (!second)
        return 80;
    int port = 0;
    for (const char* p = second + 1; *p >= '0' && *p <= '9' && port <= 65535; ++p)
        port = port * 10 + (*p - '0');
    return port > 65535 ? 0 : port;
}

const char* connreq_path_of(const char* url)
{
    if (strlen(url) < 9)
        return nullptr;
    return strchr(url + 8, '/');
}

// Splits the value into name=value tokens and tells the names apart by single letters. The scheme
// word Digest drops out because it has no '='. In uri="/a?b=c" the quotes go and the first '='
// splits, leaving "/a?b=c". A field given twice keeps its last value.
void connreq_parse_authorization(const char* value, connreq_digest_fields* out)
{
    memset(out, 0, sizeof *out);
    char token[257];
    const char* p = value;
    bool quoted = false;
    while (*p) {
        // One token: up to ',' or ' ' outside quotes; quotes switch and are dropped.
        int n = 0;
        size_t total = 0;
        bool has_eq = false;
        while (*p && (quoted || (*p != ',' && *p != ' '))) {
            if (*p == '"' || *p == '\'') {
                quoted = !quoted;
            } else {
                if (*p == '=')
                    has_eq = true;
                // Characters past 256 are counted but not stored, which leaves room for the NUL at
                // token[n].
                if (n < 256)
                    token[n++] = *p;
                ++total;
            }
            ++p;
        }
        token[n] = 0;
        if (*p)
            ++p;
        if (total < 6 || !has_eq)
            continue;
        char* eq = strchr(token, '=');
        if (!eq) // the '=' lay beyond the kept 256 characters
            continue;
        *eq = 0;
        const char* name = token;
        const char* val = eq + 1;
        size_t nl = strlen(name);
        char c0 = name[0];
        char c1 = nl > 1 ? name[1] : 0;
        char c2 = nl > 2 ? name[2] : 0;
        char* dest = nullptr;
        bool* has = nullptr;
        // The order matters: "response" and "realm" share their second letter, so the third-letter
        // test must come before the test for 'e'. "opaque" and "algorithm" match no test and are
        // skipped.
        if (c1 == 's') {
            dest = out->username;
            has = &out->has_username;
        } else if (c0 == 'q') {
            dest = out->qop;
            has = &out->has_qop;
        } else if (c0 == 'c') {
            dest = out->cnonce;
            has = &out->has_cnonce;
        } else if (c1 == 'r') {
            dest = out->uri;
            has = &out->has_uri;
        } else if (c1 == 'o') {
            dest = out->nonce;
            has = &out->has_nonce;
        } else if (c1 == 'c') {
            dest = out->nc;
            has = &out->has_nc;
        } else if (c2 == 's') {
            dest = out->response;
            has = &out->has_response;
        } else if (c1 == 'e') {
            dest = out->realm;
            has = &out->has_realm;
        }
        if (!dest)
            continue;
        // 257 is the size of the arrays in connreq_digest_fields, which dest no longer carries;
        // the two must change together.
        snprintf(dest, 257, "%s", val);
        *has = true;
    }
}

void connreq_digest_response(const char* username, const char* password, const char* uri, const char* nonce,
                             const char* nc, const char* cnonce, char out[33])
{
    // Builds MD5(HA1:nonce:nc:cnonce:auth:HA2), where HA1 covers username, realm and password and
    // HA2 covers the method and uri. GET, the realm and "auth" are fixed here, so a client that
    // used other values gets a different digest and fails.
    std::string a1 = std::string(username) + ":" + CONNREQ_REALM + ":" + password;
    char ha1[33];
    md5_hex(a1.data(), a1.size(), ha1);
    std::fill(a1.begin(), a1.end(), '\0');
    std::string a2 = std::string("GET:") + uri;
    char ha2[33];
    md5_hex(a2.data(), a2.size(), ha2);
    std::string all = std::string(ha1) + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2;
    md5_hex(all.data(), all.size(), out);
    memset(ha1, 0, sizeof ha1);
}

int connection_request(cwmp_engine* engine)
{
    CWMP_INFO("Connection Request received");
    // Raised before the session is asked for, so the event is already there when that session
    // starts.
    cwmp_event(engine, CWMP_EVENT_CONNECTION_REQUEST, nullptr);
    cwmp_session_async(engine);
    return 0;
}

int cwmp_connreq_serve(cwmp_engine* engine, int sock)
{
    CWMP_TRACE("Serving TCP Connection Request");
    connreq_source source;
    source.engine = engine;
    // The parentheses zero the whole request, which the line reader and the output buffer rely on
    // for their starting counts.
    auto* r = new connreq_request();
    r->sock = sock;
    r->source = &source;
    r->challenge = &engine->connreq.challenge;
    connreq_handle_request(r, engine);
    // A request answered before it was read whole: the rest is drained
    // after the answer, so that closing does not reset the connection and
    // lose the answer on the way.
    shutdown(sock, SHUT_WR);
    // Reads into in, no longer needed, and stops after four rounds so that a peer that keeps
    // sending cannot hold the accept thread indefinitely.
    for (int i = 0; i < 4 && tcp_recv(sock, r->in, sizeof r->in) > 0; ++i) {
    }
    delete r;
    tcp_close(sock);
    return 0;
}

int connreq_check_request(const char* bytes, int length, const char* url, const char* username,
                          const char* password, connreq_challenge* challenge, char* response, int response_size)
{
    connreq_source source;
    source.url = url;
    source.username = username;
    source.password = password;
    source.bytes = bytes;
    source.length = length < 0 ? 0 : length;
    // The zeroed sock stays 0, which is what sends receive and connreq_flush to the byte array and
    // the response buffer.
    auto* r = new connreq_request();
    r->source = &source;
    r->challenge = challenge;
    r->response = response_size > 0 ? response : nullptr;
    r->response_size = response_size;
    if (r->response)
        r->response[0] = 0;
    connreq_handle_request(r, nullptr);
    int status = r->status;
    delete r;
    return status;
}

int cwmp_connreq_reload(cwmp_engine* engine)
{
    if (!engine->tree)
        return -1;
    connreq_state& s = engine->connreq;
    std::lock_guard<std::mutex> guard(s.control);
    // The URL is read while the old listener still runs, so a failed read leaves it working. A
    // failed bind further down leaves no listener and no thread.
    char url[64];
    if (special_gpv_x(engine, CWMP_SPECIAL_CONNREQ_URL, url, sizeof url) != 0) {
        CWMP_ERROR("Couldn't get connection request address data");
        return -1;
    }
    int port = connreq_port_of(url);
    CWMP_DEBUG("Bind on %d", port);
    // The thread ends before its socket is closed: it never waits on a
    // closed or reused descriptor.
    stop_thread(s);
    tcp_close(s.sock.exchange(0));
    int sock = 0;
    if (tcp_bind(&sock, sys_listen_address(), port) != 0) {
        CWMP_DEBUG("Couldn't reload connection request socket");
        return -1;
    }
    // Both values are set before the thread starts because its loop reads them at once. If the
    // start fails they are taken back and the new socket is closed.
    s.sock = sock;
    s.running = 1;
    int rc = thread_start(&s.thread, connreq_thread, engine);
    if (rc != 0) {
        s.running = 0;
        tcp_close(s.sock.exchange(0));
    }
    return rc;
}

void connreq_fini(cwmp_engine* engine)
{
    connreq_state& s = engine->connreq;
    std::lock_guard<std::mutex> guard(s.control);
    // Nothing to do when no thread was started and no socket is open, as when reload never ran.
    if (!s.thread.valid && s.sock.load() <= 0)
        return;
    CWMP_DEBUG("Stopping Connection Request thread");
    stop_thread(s);
    tcp_close(s.sock.exchange(0));
}

} // namespace cwmp
