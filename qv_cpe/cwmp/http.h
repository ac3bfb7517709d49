// The engine's own HTTP/1.1 client, built for SOAP streaming.
//
// One http_client record is one connection to one endpoint: the engine holds
// the ACS client for the whole CWMP session (the connection stays open
// between messages unless the server asks to close it); each file transfer
// makes a record of its own. No memory is allocated per request: the send,
// receive, header and cookie areas are fixed parts of the record and bodies
// of any length stream through them.
//
// Writing: the body is poured through http_send / http_fsend into an
// 8192-byte send area. A body that fits goes out with Content-Length when
// http_send_end runs; the first time the area overflows, the request starts
// with "Expect: 100-continue" and "Transfer-Encoding: chunked" and the body
// goes out in chunks of up to 8192 bytes.
//
// Reading: the response body is read through http_getch / http_hintp /
// http_recv from an 8192-byte receive area that slides along the body
// (Content-Length, chunked, or until the server closes). http_recv_end ends
// it; an unread remainder larger than the receive area is dropped and the
// request's last_status becomes HTTP_STATUS_RECV_OVERFLOW (7).
//
// Repetitions within one request, each on a new connection: one after a 401
// (with the Authorization line its challenge asks for), one after a 403
// (without any), and up to 5 redirects (301, 302, 307). Redirect rules:
// an https URL never moves to http (the request fails), and a target on
// another scheme, host or port gets neither the Authorization line nor the
// cookies (the cookie store is emptied when the origin changes). Basic
// credentials go only over TLS.
//
// Calling order for one message: http_setup, http_authsetup and (at the
// start of a CWMP session) http_clear_cookies; then per request the writes,
// http_send_end, the body reads, http_recv_end; http_disconnect at the end.
//
// Results: 0 for success, non-zero for failure unless stated.
//
// Thread safety: a record is used by one thread at a time; nothing locks.
#pragma once

#include "tls.h"

#include <cstdarg>
#include <cstdint>

namespace cwmp {

constexpr int HTTP_SEND_AREA = 8192;
constexpr int HTTP_CHUNK_ROOM = 6; // room for "2000\r\n" in front of the data
constexpr int HTTP_RECV_AREA = 8192;
constexpr int HTTP_HEAD_AREA = 512;
constexpr int HTTP_COOKIE_AREA = 512;
constexpr int HTTP_MAX_REDIRECTS = 5;
constexpr int HTTP_STATUS_RECV_OVERFLOW = 7;

enum http_method_index {
    HTTP_GET = 0,
    HTTP_POST = 1,
    HTTP_PUT = 2,
};

enum http_auth_scheme {
    HTTP_AUTH_NONE = 0,
    HTTP_AUTH_BASIC = 1,
    HTTP_AUTH_DIGEST = 2,
};

// State bits of http_client::flags.
enum http_flag : uint32_t {
    HTTP_F_RECEIVING = 0x2,      // a response body is being read
    HTTP_F_CONNECTED = 0x4,      // the TCP or TLS connection is open
    HTTP_F_CLOSE = 0x8,          // close the connection after this response
    HTTP_F_HEAD = 0x10,          // writes go to the request head
    HTTP_F_CHUNKED = 0x20,       // the request body goes out chunked
    HTTP_F_STARTED = 0x40,       // the head of the current request was sent
    HTTP_F_AUTH = 0x80,          // credentials were given with http_authsetup
    HTTP_F_CHUNKED_RECV = 0x100, // the response body is chunked and not at its end
};

// How the body of the response being read is delimited.
enum http_body_mode : uint8_t {
    HTTP_BODY_NONE = 0,    // no body (1xx, 204, 304, or none announced)
    HTTP_BODY_LENGTH = 1,  // Content-Length
    HTTP_BODY_CHUNKED = 2, // chunked transfer coding
    HTTP_BODY_TO_CLOSE = 3 // until the server closes the connection
};

// scheme, host and port of a URL, and its path
struct http_endpoint {
    uint8_t plain; // 1 http://, 0 https://
    char host[64];
    int32_t port;
    char path[128];
};

struct http_client {
    char sbuf[HTTP_CHUNK_ROOM + HTTP_SEND_AREA + 2]; // chunk-size room, data, CRLF
    char rbuf[HTTP_RECV_AREA];                       // response body window
    char hbuf[HTTP_HEAD_AREA];                       // request head out, response head in
    char cookies[HTTP_COOKIE_AREA];                  // cookie store, one text
    uint32_t cookies_len;
    uint8_t set_cookie2;    // 1 while a Set-Cookie2 value is stored
    const char* user_agent; // not owned, may be nullptr
    int32_t slen;           // bytes waiting in the send area
    int32_t rlen;           // end of the readable (decoded) body bytes in rbuf
    int32_t hlen;           // bytes in hbuf
    int32_t rpos;           // read position in rbuf
    int32_t hpos;           // read position in hbuf
    int32_t content_left;   // body bytes still to come (chunked: of the current chunk)
    int32_t content_length; // Content-Length of the head being read, -1 for none
    int32_t chunk_len;      // chunk decoding position: first raw byte not yet decoded
    int32_t last_status;    // 0 success, an HTTP status, -1 transport failure, 7 overflow
    uint32_t flags;
    char host[64];
    const char* soap_action; // SOAPAction value; nullptr = no header
    int32_t port;
    char path[128];
    int32_t method; // http_method_index
    uint8_t plain;     // transport of the open connection: 1 TCP, 0 TLS
    uint8_t url_plain; // transport named by the URL: 1 http://, 0 https://
    int32_t sock;
    ssl_conn tls;
    uint8_t auth; // http_auth_scheme asked for by the last challenge
    char username[257];
    char password[257];
    char nonce[64];
    char realm[64];
    // Digest state beyond nonce and realm: the challenge's opaque, which
    // goes back unchanged, and the count of requests sent with the nonce
    // (the nc of the last one; a new nonce starts again at 1).
    char opaque[128];
    uint8_t opaque_given;
    uint32_t nonce_count;

    // Where the request was set up: credentials and cookies belong to this
    // scheme, host and port only.
    http_endpoint origin;
    // Target named by the Location header of the response being read.
    http_endpoint moved;
    uint8_t moved_valid;
    // Receive state beyond the fields above.
    uint8_t body_mode; // http_body_mode
    uint8_t body_done; // no further body byte will come
    uint8_t body_broken; // the body ended early or could not be read (length, chunks, read error)
    uint8_t chunk_state;
    uint8_t chunk_digits;
    int32_t raw_len;  // end of all received bytes in rbuf (chunked: undecoded tail)
    int32_t trailer_bytes;
    int32_t status;   // status of the response head being read
    uint8_t head_digest; // the head being read offered Digest (preferred to Basic)
};

// ---- set-up and writing ---------------------------------------------------

// Parses the URL, stores the User-Agent reference and the method, clears all
// flags and the send area; -1 with ERROR "Invalid enpoint name %s".
int http_setup(http_client* c, const char* user_agent, const char* url, int method);
// Parses an "http://" or "https://" URL (default port 80/443, empty path
// "/"); -1 for anything else.
int http_parse_url(const char* url, http_endpoint* out);

int http_send(http_client* c, const void* data, int len);
// Formatted write: %s text, %d int, %T local dateTime of a time_t, %t UTC
// dateTime of a time_t, %% a percent sign; any other conversion writes
// nothing and takes no argument.
int http_fsend(http_client* c, const char* format, ...);
int http_vsend(http_client* c, const char* format, va_list ap);
// The formatter behind http_vsend, writing through out(ctx, bytes, length).
int http_vformat(int (*out)(void* ctx, const char* bytes, int len), void* ctx, const char* format, va_list ap);

// Starts the request when it has not started and sends what the send area
// holds.
int http_flush(http_client* c);
// Completes the request; 0 when the response is a success (2xx) and its body
// is ready to be read, else the failing status or -1. last_status holds the
// outcome.
int http_send_end(http_client* c);
// Abandons the message being written (a fault replaces a half-written
// response); a request already on the wire drops the connection. 0.
int http_reset(http_client* c);

// ---- reading --------------------------------------------------------------

// Next body byte, or 0 when the body has ended or cannot be read.
int http_getch(http_client* c);
// The body byte offset bytes ahead of the read position, without consuming
// it (reads on until it has arrived), or 0.
int http_hintp(http_client* c, int offset);
// Copies up to size body bytes; the count, 0 at the end of the body.
int http_recv(http_client* c, void* buf, int size);
// Ends reading the response; -1 (and last_status 7) when the remainder was
// larger than the receive area.
int http_recv_end(http_client* c);

// Closes the connection; a second call closes nothing. Returns c.
http_client* http_disconnect(http_client* c);

// ---- authentication and cookies -------------------------------------------

// Stores both (each cut to 256 characters) and sets HTTP_F_AUTH. 0.
int http_authsetup(http_client* c, const char* username, const char* password);
void http_clear_cookies(http_client* c);
// A WWW-Authenticate header line: takes the scheme, realm, nonce and opaque
// (a nonce other than the last one starts its count again). -1 for a scheme
// other than Basic and Digest (auth is then left as it was).
int http_parse_challenge(http_client* c, const char* line);
// Merges a Set-Cookie (set_cookie2 0) or Set-Cookie2 (1) value into the
// store. -1 when the store would grow beyond 511 characters: the value is
// then dropped whole with a WARNING and the store stays as it was.
int http_store_cookies(http_client* c, const char* value);
// Writes the Cookie line (when the store is not empty) and the Authorization
// line (when credentials may go to the current endpoint) into the request
// head. 0 or -1.
int http_write_auth_lines(http_client* c);

} // namespace cwmp
