/*
 * Runs one HTTP/1.1 request at a time over TCP or TLS and reads its answer. Request bytes gather
 * in sbuf through http_send; a body that fits goes out with Content-Length at http_send_end, while
 * a longer one becomes a chunked request. http_flush starts the request, and http_request beneath
 * it follows redirects and repeats for authentication. The answer's head is parsed in hbuf, the
 * bytes behind it move to rbuf, and fill_body feeds the readers from there. http_recv_end finishes
 * the body and closes the connection or leaves it for the next request.
 */
#include "http.h"

#include "cwmp.h"
#include "mem.h"
#include "sys.h"
#include "utils.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace cwmp {

namespace {

// Indexed by the method number, so the order must match the numbers 0 to 2 that method_name
// accepts.
const char* const k_method_names[] = {"GET", "POST", "PUT"};

// Interim (1xx) answers read over before the final one.
constexpr int MAX_INTERIM_RESPONSES = 8;
// Bytes of an oversized body that are read and dropped before the
// connection is closed instead.
constexpr long long MAX_DROPPED_BYTES = 16LL * 1024 * 1024;
// Chunk extensions and trailers together, per body.
constexpr int MAX_CHUNK_FRAMING = 4096;

// Position of decode_chunks inside the framing. It is kept in the client between calls because a
// size line or CRLF can be split across two receives.
enum chunk_state : uint8_t {
    CH_SIZE = 0,
    CH_EXT,
    CH_SIZE_LF,
    CH_DATA,
    CH_DATA_CR,
    CH_DATA_LF,
    CH_TRAILER_START,
    CH_TRAILER_CR,
    CH_TRAILER_LINE,
};

const char* method_name(int m) { return m >= 0 && m <= 2 ? k_method_names[m] : "POST"; }

// The request is repeated with the same method and body for each of these. Another 3xx status,
// such as 303, is handed back as the outcome.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 307; }

// Scheme, port and host decide and the path does not matter. http_request keeps the cookies across
// a redirect only when this holds.
bool same_origin(const http_endpoint& a, const http_endpoint& b)
{
    return a.plain == b.plain && a.port == b.port && strcasecmp(a.host, b.host) == 0;
}

http_endpoint current_endpoint(const http_client* c)
{
    http_endpoint ep;
    memset(&ep, 0, sizeof ep);
    ep.plain = c->url_plain;
    memcpy(ep.host, c->host, sizeof ep.host);
    ep.port = c->port;
    memcpy(ep.path, c->path, sizeof ep.path);
    return ep;
}

void apply_endpoint(http_client* c, const http_endpoint& ep)
{
    c->url_plain = ep.plain;
    memcpy(c->host, ep.host, sizeof c->host);
    c->port = ep.port;
    memcpy(c->path, ep.path, sizeof c->path);
}

// An empty send succeeds without touching the transport, but still fails when there is no
// connection.
int transport_send(http_client* c, const void* data, int len)
{
    if (!(c->flags & HTTP_F_CONNECTED))
        return -1;
    if (len <= 0)
        return len < 0 ? -1 : 0;
    if (c->plain)
        return tcp_send(c->sock, data, len);
    return ssl_send(&c->tls, data, len);
}

int transport_recv(http_client* c, void* buf, int size)
{
    if (!(c->flags & HTTP_F_CONNECTED))
        return -1;
    if (c->plain)
        return tcp_recv(c->sock, buf, size);
    return ssl_recv(&c->tls, buf, size);
}

// Leaves HTTP_F_STARTED, HTTP_F_CHUNKED and the buffered request bytes alone, so restart can send
// the same request again on a new connection.
void close_conn(http_client* c)
{
    if (c->sock > 0)
        tcp_close(c->sock);
    c->sock = 0;
    ssl_close(&c->tls);
    c->flags &= ~(HTTP_F_CONNECTED | HTTP_F_RECEIVING | HTTP_F_CHUNKED_RECV);
}

// Sets up the order the receive code relies on: rpos <= rlen <= chunk_len <= raw_len. Bytes from
// rpos to rlen are readable, and those from chunk_len to raw_len are still undecoded. With
// body_done at 1, a read before any answer returns nothing instead of going to the connection.
void reset_receive(http_client* c)
{
    c->rpos = c->rlen = c->raw_len = c->chunk_len = 0;
    c->content_left = 0;
    c->body_mode = HTTP_BODY_NONE;
    c->body_done = 1;
    c->body_broken = 0;
    c->chunk_state = CH_SIZE;
    c->chunk_digits = 0;
    c->trailer_bytes = 0;
}

int send_cb(void* ctx, const char* bytes, int len) { return http_send(static_cast<http_client*>(ctx), bytes, len); }

// ---- chunked bodies ---------------------------------------------------------

void chunk_error(http_client* c, const char* why)
{
    CWMP_ERROR("Chunked body error: %s", why);
    c->body_done = 1;
    c->body_broken = 1;
    c->flags |= HTTP_F_CLOSE;
    c->flags &= ~HTTP_F_CHUNKED_RECV;
    c->raw_len = c->chunk_len = c->rlen;
}

void chunk_finished(http_client* c)
{
    c->body_done = 1;
    c->flags &= ~HTTP_F_CHUNKED_RECV;
    if (c->chunk_len < c->raw_len)
        c->flags |= HTTP_F_CLOSE; // bytes behind the body: the stream is out of step
    c->raw_len = c->chunk_len = c->rlen;
}

int hex_value(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// Decodes the raw bytes [chunk_len, raw_len) in place: chunk data moves down
// to rlen, size lines, chunk ends and trailers are dropped.
void decode_chunks(http_client* c)
{
    while (c->chunk_len < c->raw_len && !c->body_done) {
        char ch = c->rbuf[c->chunk_len];
        switch (c->chunk_state) {
        case CH_SIZE: {
            int v = hex_value(ch);
            if (v >= 0) {
                // Checked before the multiplication: 0x07FFFFFF * 16 + 15 is 0x7FFFFFFF, the
                // largest value that still fits. The digit limit bounds a run of leading zeros,
                // which would never trip the size test.
                if (c->content_left > (0x7FFFFFFF >> 4) || ++c->chunk_digits > 16)
                    return chunk_error(c, "chunk size too large");
                // For the line "1A" the value goes from 0 to 1 and then to 1 * 16 + 10 = 26.
                c->content_left = c->content_left * 16 + v;
                ++c->chunk_len;
                continue;
            }
            if (c->chunk_digits == 0)
                return chunk_error(c, "no chunk size");
            if (ch == ';' || ch == ' ' || ch == '\t')
                c->chunk_state = CH_EXT;
            else if (ch == '\r')
                c->chunk_state = CH_SIZE_LF;
            else if (ch != '\n')
                return chunk_error(c, "bad chunk size line");
            ++c->chunk_len;
            // In this switch, continue goes on with the next byte, while break is reached only
            // when a size line is complete and leads to the code behind the switch. A bare LF ends
            // the line as well as CRLF does.
            if (ch != '\n')
                continue;
            break; // the size line ended
        }
        case CH_EXT:
            ++c->chunk_len;
            // trailer_bytes is cleared per body and not per chunk, so many short extensions add up
            // to the same limit as one long one.
            if (++c->trailer_bytes > MAX_CHUNK_FRAMING)
                return chunk_error(c, "chunk extension too long");
            if (ch != '\n')
                continue;
            break;
        case CH_SIZE_LF:
            if (ch != '\n')
                return chunk_error(c, "bad chunk size line");
            ++c->chunk_len;
            break;
        case CH_DATA: {
            // Only what has arrived is taken: of a 26-byte chunk with 10 bytes present, 10 are
            // moved, content_left becomes 16 and the state stays CH_DATA for the next receive.
            int n = std::min(c->content_left, c->raw_len - c->chunk_len);
            // Source and target may overlap, hence memmove. In "5\r\nhello\r\n" the size line
            // takes 3 bytes, so the data moves from offset 3 to offset 0.
            if (c->rlen != c->chunk_len)
                memmove(c->rbuf + c->rlen, c->rbuf + c->chunk_len, static_cast<size_t>(n));
            c->rlen += n;
            c->chunk_len += n;
            c->content_left -= n;
            if (c->content_left == 0)
                c->chunk_state = CH_DATA_CR;
            continue;
        }
        case CH_DATA_CR:
            if (ch == '\r')
                c->chunk_state = CH_DATA_LF;
            else if (ch == '\n')
                c->chunk_state = CH_SIZE;
            else
                return chunk_error(c, "chunk not ended by CRLF");
            ++c->chunk_len;
            // The next size line must bring at least one digit of its own. Its value starts from 0
            // because this state is entered only when content_left has run down to 0.
            c->chunk_digits = 0;
            continue;
        case CH_DATA_LF:
            if (ch != '\n')
                return chunk_error(c, "chunk not ended by CRLF");
            ++c->chunk_len;
            c->chunk_state = CH_SIZE;
            continue;
        // At the start of a trailer line, an empty line ends the body; anything else is a trailer
        // field that is skipped up to its LF.
        case CH_TRAILER_START:
            ++c->chunk_len;
            if (ch == '\n')
                return chunk_finished(c);
            c->chunk_state = ch == '\r' ? CH_TRAILER_CR : CH_TRAILER_LINE;
            continue;
        case CH_TRAILER_CR:
            if (ch != '\n')
                return chunk_error(c, "bad trailer");
            ++c->chunk_len;
            return chunk_finished(c);
        case CH_TRAILER_LINE:
            ++c->chunk_len;
            if (++c->trailer_bytes > MAX_CHUNK_FRAMING)
                return chunk_error(c, "trailer too long");
            if (ch == '\n')
                c->chunk_state = CH_TRAILER_START;
            continue;
        }
        // A size line has ended.
        CWMP_TRACE("Chunk size %d", c->content_left);
        c->chunk_digits = 0;
        // A size of 0 marks the last chunk, behind which only trailers and an empty line follow.
        c->chunk_state = c->content_left == 0 ? CH_TRAILER_START : CH_DATA;
    }
}

// Moves the unread bytes to the front of the receive area.
void compact(http_client* c)
{
    if (c->rpos == 0 && c->chunk_len == c->rlen)
        return;
    int decoded = c->rlen - c->rpos;
    int raw = c->raw_len - c->chunk_len;
    if (c->body_mode != HTTP_BODY_CHUNKED)
        raw = 0;
    CWMP_TRACE("Store old %d bytes", decoded + raw);
    // The decoded part must move first. It ends at or before chunk_len, so it cannot overwrite raw
    // bytes that still have to move. With rpos 10, rlen 50, chunk_len 60 and raw_len 80, the
    // result is rlen and chunk_len 40 and raw_len 60.
    if (decoded > 0 && c->rpos > 0)
        memmove(c->rbuf, c->rbuf + c->rpos, static_cast<size_t>(decoded));
    if (raw > 0)
        memmove(c->rbuf + decoded, c->rbuf + c->chunk_len, static_cast<size_t>(raw));
    c->rpos = 0;
    c->rlen = decoded;
    c->chunk_len = decoded;
    c->raw_len = decoded + raw;
}

// Reads more of the body. The number of new readable bytes; 0 when the body
// has ended, the area is full or nothing came; -1 on an error.
int fill_body(http_client* c)
{
    CWMP_TRACE("Load http");
    if (c->body_done) {
        CWMP_TRACE("No more data left");
        return 0;
    }
    if ((c->flags & (HTTP_F_RECEIVING | HTTP_F_CONNECTED)) != (HTTP_F_RECEIVING | HTTP_F_CONNECTED)) {
        CWMP_ERROR("Connection is closed");
        c->body_broken = 1;
        return -1;
    }
    // Repeats while a receive brought only chunk framing and no readable byte, because a 0
    // returned then would look like the end of the body to the readers.
    for (;;) {
        compact(c);
        int room = HTTP_RECV_AREA - c->raw_len;
        // The area is full of unread bytes. body_done is still 0, which is how http_recv_end tells
        // this case from a finished body.
        if (room <= 0)
            return 0;
        // Never asks for more than the announced length, so bytes that follow the body are not
        // pulled into it.
        if (c->body_mode == HTTP_BODY_LENGTH)
            room = std::min(room, c->content_left);
        int n = transport_recv(c, c->rbuf + c->raw_len, room);
        if (n < 0) {
            CWMP_ERROR("Reading error (code %d)", n);
            c->body_done = 1;
            c->body_broken = 1;
            c->flags |= HTTP_F_CLOSE;
            return -1;
        }
        if (n == 0) {
            // End of the stream or a time-out. Only a body delimited by the
            // close ends normally here; the connection is finished either way.
            if (c->body_mode != HTTP_BODY_TO_CLOSE) {
                CWMP_WARNING("Response body ended early");
                c->body_broken = 1;
            }
            c->body_done = 1;
            c->flags |= HTTP_F_CLOSE;
            c->flags &= ~HTTP_F_CHUNKED_RECV;
            return 0;
        }
        int before = c->rlen;
        c->raw_len += n;
        if (c->body_mode == HTTP_BODY_CHUNKED) {
            decode_chunks(c);
        } else {
            c->rlen = c->raw_len;
            c->chunk_len = c->rlen;
            if (c->body_mode == HTTP_BODY_LENGTH) {
                c->content_left -= n;
                if (c->content_left <= 0)
                    c->body_done = 1;
            }
        }
        CWMP_TRACE("content left: %d", c->content_left);
        CWMP_TRACE("rlen: %d", c->rlen);
        // The difference is 0 when the receive brought just the closing chunk. A framing error
        // also returns here, with the bytes decoded before it, and is visible only in body_broken.
        if (c->rlen > before || c->body_done)
            return c->rlen - before;
    }
}

// Hands the bytes that followed the head to the receive area and decides how
// the body is delimited.
void commit_head(http_client* c)
{
    CWMP_TRACE("Headers commit");
    reset_receive(c);
    c->body_done = 0;
    // The order of the tests matters: a status that has no body wins over the headers, and chunked
    // coding wins over Content-Length. Without either header only the end of the connection marks
    // the end of the body, so the connection cannot be reused.
    int st = c->status;
    if ((st >= 100 && st < 200) || st == 204 || st == 304) {
        c->body_mode = HTTP_BODY_NONE;
    } else if (c->flags & HTTP_F_CHUNKED_RECV) {
        c->body_mode = HTTP_BODY_CHUNKED;
    } else if (c->content_length >= 0) {
        c->body_mode = HTTP_BODY_LENGTH;
        c->content_left = c->content_length;
    } else {
        c->body_mode = HTTP_BODY_TO_CLOSE;
        c->flags |= HTTP_F_CLOSE;
    }
    if (c->body_mode != HTTP_BODY_CHUNKED)
        c->flags &= ~HTTP_F_CHUNKED_RECV;
    // The last head read may have brought body bytes along. Up to HTTP_HEAD_AREA bytes are copied,
    // so the receive area must not be made smaller than the head area.
    int left = c->hlen - c->hpos;
    if (left > 0)
        memcpy(c->rbuf, c->hbuf + c->hpos, static_cast<size_t>(left));
    c->hpos = c->hlen = 0;
    CWMP_TRACE("Copy %d bytes from hbuf, cleft = %d", left, c->content_left);
    c->raw_len = left;
    switch (c->body_mode) {
    case HTTP_BODY_NONE:
        c->rlen = c->raw_len = c->chunk_len = 0;
        c->body_done = 1;
        if (left > 0)
            c->flags |= HTTP_F_CLOSE;
        break;
    case HTTP_BODY_LENGTH: {
        // With Content-Length 100 and 30 bytes here, 30 are taken and 70 remain. With
        // Content-Length 20, the surplus 10 are dropped and the connection is marked for closing.
        // A length of 0 finishes the body at once.
        int take = std::min(left, c->content_left);
        if (left > take)
            c->flags |= HTTP_F_CLOSE;
        c->rlen = c->raw_len = c->chunk_len = take;
        c->content_left -= take;
        if (c->content_left <= 0)
            c->body_done = 1;
        break;
    }
    case HTTP_BODY_CHUNKED:
        decode_chunks(c);
        break;
    case HTTP_BODY_TO_CLOSE:
        c->rlen = c->chunk_len = left;
        break;
    }
}

// ---- response head ----------------------------------------------------------

// One line of the response head from hbuf, NUL-terminated in place, without
// its CRLF. 1 with a line; 0 when the stream ended before any byte of it;
// -1 on a read error, a line longer than the head area, a stream that ended
// inside the line, or a CR inside the line.
int read_line(http_client* c, char** line)
{
    for (;;) {
        char* start = c->hbuf + c->hpos;
        char* lf = static_cast<char*>(memchr(start, '\n', static_cast<size_t>(c->hlen - c->hpos)));
        if (lf) {
            char* end = lf;
            if (end > start && end[-1] == '\r')
                --end;
            if (memchr(start, '\r', static_cast<size_t>(end - start)))
                return -1;
            *end = 0;
            *line = start;
            c->hpos = static_cast<int32_t>(lf + 1 - c->hbuf);
            return 1;
        }
        // No complete line yet: the partial one moves to the front so that the whole head area is
        // available for its rest.
        if (c->hpos > 0) {
            memmove(c->hbuf, c->hbuf + c->hpos, static_cast<size_t>(c->hlen - c->hpos));
            c->hlen -= c->hpos;
            c->hpos = 0;
        }
        if (c->hlen >= HTTP_HEAD_AREA)
            return -1;
        CWMP_TRACE("Load http header");
        int n = transport_recv(c, c->hbuf + c->hlen, HTTP_HEAD_AREA - c->hlen);
        if (n < 0) {
            CWMP_ERROR("Reading error (code %d)", n);
            return -1;
        }
        if (n == 0)
            return c->hlen == 0 ? 0 : -1;
        CWMP_TRACE("Header %d bytes recved", n);
        c->hlen += n;
    }
}

const char* skip_blanks(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// Compares a header name (up to the colon) without regard to case.
bool header_is(const char* line, size_t name_len, const char* name)
{
    return strlen(name) == name_len && strncasecmp(line, name, name_len) == 0;
}

// Returns 0 to go on, also for a line without a colon or an unknown name, and -1 when the answer
// can no longer be framed reliably.
int take_header(http_client* c, const char* line)
{
    CWMP_TRACE("Header: %s", line);
    const char* colon = strchr(line, ':');
    if (!colon)
        return 0;
    size_t name_len = static_cast<size_t>(colon - line);
    const char* value = skip_blanks(colon + 1);

    if (header_is(line, name_len, "WWW-Authenticate")) {
        // Several challenges: Digest wins over Basic, and an unknown scheme
        // beside a known one is not an error of the response
        // (http_parse_challenge has logged it).
        bool basic = strncasecmp(value, "Basic", 5) == 0 && (value[5] == 0 || value[5] == ' ');
        if (basic && c->head_digest)
            return 0;
        if (http_parse_challenge(c, line) == 0 && c->auth == HTTP_AUTH_DIGEST)
            c->head_digest = 1;
        return 0;
    }
    if (header_is(line, name_len, "Set-Cookie") || header_is(line, name_len, "Set-Cookie2")) {
        // A cookie that does not fit is dropped (with its warning); the
        // response itself is still good.
        c->set_cookie2 = name_len == strlen("Set-Cookie2") ? 1 : 0;
        http_store_cookies(c, value);
        c->set_cookie2 = 0;
        return 0;
    }
    if (header_is(line, name_len, "Content-Length")) {
        const char* p = value;
        long long n = 0;
        int digits = 0;
        // Ten digits keep n well inside long long; the range test below then refuses values such
        // as 4294967296 that do not fit the 32-bit length.
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (++digits > 10)
                return -1;
            n = n * 10 + (*p - '0');
        }
        if (digits == 0 || *skip_blanks(p) != 0 || n > 0x7FFFFFFF)
            return -1;
        // A repeated Content-Length is accepted only with the same value, as two different lengths
        // leave the end of the body undecided.
        if (c->content_length >= 0 && c->content_length != n)
            return -1;
        c->content_length = static_cast<int32_t>(n);
        return 0;
    }
    if (header_is(line, name_len, "Connection")) {
        // Connection options are tokens, compared without regard to case.
        if (strncasecmp(value, "Keep-Alive", 10) != 0)
            c->flags |= HTTP_F_CLOSE;
        return 0;
    }
    if (header_is(line, name_len, "Transfer-Encoding")) {
        // "chunked" must come first in the value; "gzip, chunked" is refused.
        if (strncasecmp(value, "chunked", 7) != 0)
            return -1; // a coding we cannot undo leaves the body unframed
        c->flags |= HTTP_F_CHUNKED_RECV;
        CWMP_TRACE("Enable chunked encoding recv mode");
        return 0;
    }
    if (header_is(line, name_len, "Location") && is_redirect(c->status)) {
        if (http_parse_url(value, &c->moved) != 0) {
            CWMP_ERROR("Invalid enpoint name %s", value);
            c->moved_valid = 0;
        } else {
            c->moved_valid = 1;
            CWMP_TRACE("Moved ep: %s %d %s", c->moved.host, c->moved.port, c->moved.path);
        }
        return 0;
    }
    return 0;
}

// Reads a response head. The status; 100 when waiting for "100 Continue"
// and the server sent it or nothing; -1 on any failure.
int read_head(http_client* c, bool expect_continue)
{
    for (int interim = 0;; ++interim) {
        // Everything taken from one head is cleared for each round, so that the headers of an
        // interim answer do not affect the final one.
        c->content_length = -1;
        c->flags &= ~(HTTP_F_CLOSE | HTTP_F_CHUNKED_RECV);
        c->moved_valid = 0;
        c->head_digest = 0;
        c->status = 0;
        char* line = nullptr;
        int r = read_line(c, &line);
        if (r == 0 && expect_continue) {
            CWMP_INFO("Server has not responded with 100-continue. Proceed with sending data.");
            return 100;
        }
        if (r <= 0) {
            CWMP_ERROR("HTTP receiving error");
            return -1;
        }
        int status = 0;
        bool ok = strncmp(line, "HTTP/1.1 ", 9) == 0;
        if (ok) {
            const char* p = line + 9;
            int digits = 0;
            // Up to four digits are read so that "2000" fails the test for exactly three, while
            // "200 OK" gives 200.
            for (; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits)
                status = status * 10 + (*p - '0');
            ok = digits == 3 && (*p == ' ' || *p == 0) && status >= 100;
        }
        if (!ok) {
            CWMP_ERROR("No HTTP/1.1 response message");
            return -1;
        }
        c->status = status;
        CWMP_DEBUG("Status %d from resp line '%s'", status, line);
        int headers = 0;
        for (;;) {
            r = read_line(c, &line);
            if (r <= 0) {
                CWMP_ERROR("Header reading error");
                return -1;
            }
            if (!*line)
                break;
            ++headers;
            if (take_header(c, line) != 0) {
                CWMP_ERROR("Header handling error on header: %s", line);
                return -1;
            }
        }
        CWMP_TRACE("End of header lines %d", headers);
        if (status >= 200)
            return status;
        if (status == 100 && expect_continue)
            return 100;
        // interim counts from 0: eight interim answers are read over and the ninth fails. A "100"
        // that nobody is waiting for counts as one of them.
        if (interim >= MAX_INTERIM_RESPONSES) {
            CWMP_ERROR("HTTP receiving error");
            return -1;
        }
    }
}

// ---- request ----------------------------------------------------------------

int write_head(http_client* c)
{
    // hbuf serves as the write buffer here, and HTTP_F_HEAD steers http_send and http_flush to it.
    // The body waiting in sbuf is not touched, and http_flush does not try to start the request
    // again.
    c->hlen = c->hpos = 0;
    c->flags |= HTTP_F_HEAD;
    int rc = http_fsend(c, "%s %s HTTP/1.1\r\n", method_name(c->method), c->path);
    if (rc == 0)
        rc = http_fsend(c, "Host: %s:%d\r\n", c->host, c->port);
    if (rc == 0) {
        if (c->user_agent)
            rc = http_fsend(c, "User-Agent: %s (%s)\r\n", c->user_agent, cwmp_get_version_string());
        else
            rc = http_fsend(c, "User-Agent: (%s)\r\n", cwmp_get_version_string());
    }
    if (rc == 0)
        rc = http_write_auth_lines(c);
    if (rc == 0 && c->method == HTTP_POST) {
        rc = http_fsend(c, "Content-Type: text/xml; charset=utf-8\r\n");
        if (rc == 0 && c->soap_action)
            rc = http_fsend(c, "SOAPAction: %s\r\n", c->soap_action);
    }
    if (rc == 0) {
        // The Content-Length is simply slen, so an unchunked request must have its complete body
        // in sbuf by now.
        if (c->flags & HTTP_F_CHUNKED)
            rc = http_fsend(c, "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n");
        else if (c->method != HTTP_GET)
            rc = http_fsend(c, "Content-Length: %d\r\n", c->slen);
    }
    if (rc == 0)
        rc = http_fsend(c, "\r\n");
    if (rc == 0)
        rc = http_flush(c); // sends what the head area holds
    // Done on failure too, otherwise later body bytes would go into the head. hbuf is emptied
    // because the answer is read into it next.
    c->flags &= ~HTTP_F_HEAD;
    c->hlen = c->hpos = 0;
    return rc;
}

// One attempt of the request on the current endpoint.
int http_exchange(http_client* c)
{
    // An open connection is reused. plain records how that connection was made, while url_plain
    // describes the current endpoint and is set when the endpoint changes.
    if (!(c->flags & HTTP_F_CONNECTED)) {
        c->plain = c->url_plain;
        int rc = c->url_plain ? tcp_connect(&c->sock, c->host, c->port) : ssl_connect(&c->tls, c->host, c->port);
        if (rc != 0) {
            CWMP_ERROR("Couldn't connect to %s:%d", c->host, c->port);
            close_conn(c);
            return -1;
        }
        c->flags |= HTTP_F_CONNECTED;
        CWMP_TRACE("TCP/SSL connection established (type=%d)", c->plain);
    }
    reset_receive(c);
    if (write_head(c) != 0) {
        close_conn(c);
        return -1;
    }
    bool chunked = (c->flags & HTTP_F_CHUNKED) != 0;
    // slen is kept after sending, so that a repeat for authentication or a redirect can send the
    // same body again; http_request clears it at the end.
    if (!chunked && c->slen > 0 && transport_send(c, c->sbuf + HTTP_CHUNK_ROOM, c->slen) != 0) {
        CWMP_WARNING("Could not send message");
        close_conn(c);
        return -1;
    }
    cwmp_set_connect_state(1);
    int status = read_head(c, chunked);
    if (status < 0) {
        close_conn(c);
        return -1;
    }
    // No body state is set up, because the final head comes only after the chunks. Bytes that
    // arrived behind the interim head remain in hbuf, where http_send_end's read_head finds them.
    if (status == 100)
        return 100;
    commit_head(c);
    c->flags |= HTTP_F_RECEIVING;
    return status;
}

// A new connection for a repetition of the request.
void restart(http_client* c)
{
    close_conn(c);
    reset_receive(c);
    c->flags |= HTTP_F_STARTED;
}

// Repeats the request at most once and returns the second answer whatever it is. After 403 it goes
// out with authentication switched off. After 401 it uses the challenge that take_header stored
// while reading the head.
int repeat_for_auth(http_client* c, int status)
{
    if (status == 403) {
        restart(c);
        c->auth = HTTP_AUTH_NONE;
        return http_exchange(c);
    }
    if (status == 401) {
        if ((c->flags & HTTP_F_AUTH) && c->auth == HTTP_AUTH_BASIC && c->url_plain) {
            CWMP_WARNING("Basic authentication is not sent over plain HTTP");
            return status;
        }
        restart(c);
        return http_exchange(c);
    }
    return status;
}

int http_request(http_client* c)
{
    CWMP_TRACE("HTTP REQUEST");
    int status = repeat_for_auth(c, http_exchange(c));
    // Each hop gets its own authentication repeat. When HTTP_MAX_REDIRECTS is used up, the last
    // redirect status becomes the outcome.
    for (int redirects = 0; is_redirect(status) && redirects < HTTP_MAX_REDIRECTS; ++redirects) {
        if (!c->moved_valid)
            break; // nowhere to go: the redirect is the outcome
        if (!c->url_plain && c->moved.plain) {
            CWMP_ERROR("Redirect from https to http refused: %s:%d%s", c->moved.host, c->moved.port, c->moved.path);
            status = -1;
            break;
        }
        http_endpoint previous = current_endpoint(c);
        http_endpoint target = c->moved;
        restart(c);
        apply_endpoint(c, target);
        if (!same_origin(previous, target) && c->cookies_len > 0) {
            CWMP_DEBUG("Cookies dropped on the way to another server");
            http_clear_cookies(c);
        }
        CWMP_INFO("HTTP client moved to %s:%d%s (attempt %d)", c->host, c->port, c->path, redirects);
        status = repeat_for_auth(c, http_exchange(c));
    }
    bool chunked = (c->flags & HTTP_F_CHUNKED) != 0;
    // A chunked request goes on only after "100 Continue" (or the wait for
    // it); any final answer before the body is the outcome.
    if (chunked && status == 100) {
        CWMP_TRACE("100-Continue!");
        // 0 means that the body may follow now. A final answer to a chunked request, even 200,
        // stays non-zero, and http_flush then gives the request up.
        status = 0;
    } else if (!chunked && status >= 200 && status <= 299) {
        status = 0;
    }
    // Keeps the real number, since http_flush reports each non-zero outcome as -1.
    c->last_status = status;
    // An unchunked body has gone out with its head, so http_flush must find nothing left to send.
    // A chunked request still has its first chunk in sbuf.
    if (!chunked)
        c->slen = 0;
    CWMP_TRACE("HTTP REQUEST RES: %d", status);
    return status;
}

// The size line is written into the room in front of the data, so size, data and CRLF go out in
// one send. For 26 bytes it is "1A\r\n" and 4 + 26 + 2 = 32 bytes are sent. sbuf needs two bytes
// behind the send area for the CRLF. slen must not be 0, because an empty chunk would end the
// body; http_flush returns before that.
int send_chunk(http_client* c)
{
    char size_line[16];
    int n = snprintf(size_line, sizeof size_line, "%X\r\n", static_cast<unsigned>(c->slen));
    char* start = c->sbuf + HTTP_CHUNK_ROOM - n;
    memcpy(start, size_line, static_cast<size_t>(n));
    memcpy(c->sbuf + HTTP_CHUNK_ROOM + c->slen, "\r\n", 2);
    return transport_send(c, start, n + c->slen + 2);
}

} // namespace

// ---- URL and set-up -----------------------------------------------------------

int http_parse_url(const char* url, http_endpoint* out)
{
    // On failure the endpoint is left zeroed or partly filled, so callers must check the result
    // before using it. The scheme is compared with regard to case.
    memset(out, 0, sizeof *out);
    if (!url)
        return -1;
    const char* p;
    if (strncmp(url, "https://", 8) == 0) {
        out->plain = 0;
        p = url + 8;
    } else if (strncmp(url, "http://", 7) == 0) {
        out->plain = 1;
        p = url + 7;
    } else {
        CWMP_ERROR("Unknown protocol");
        return -1;
    }
    // The host ends at '/', ':' or the end of the text. Only letters, digits, '.', '-' and '_' are
    // accepted, which excludes bracketed IPv6 addresses.
    size_t host_len = 0;
    while (p[host_len] && p[host_len] != '/' && p[host_len] != ':') {
        unsigned char ch = static_cast<unsigned char>(p[host_len]);
        if (!isalnum(ch) && ch != '.' && ch != '-' && ch != '_')
            return -1;
        ++host_len;
    }
    if (host_len == 0 || host_len >= sizeof out->host)
        return -1;
    memcpy(out->host, p, host_len);
    p += host_len;
    if (*p == ':') {
        ++p;
        long port = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (++digits > 5)
                return -1;
            port = port * 10 + (*p - '0');
        }
        // After the port only a path or the end may follow. Five digits can still say 99999, hence
        // the range test.
        if (digits == 0 || port > 65535 || (*p && *p != '/'))
            return -1;
        out->port = static_cast<int32_t>(port);
    }
    // An explicit ":0" gets the scheme's default port as well.
    if (out->port == 0)
        out->port = out->plain ? 80 : 443;
    if (!*p) {
        strcpy(out->path, "/");
        return 0;
    }
    size_t path_len = strlen(p);
    if (path_len >= sizeof out->path)
        return -1;
    for (size_t i = 0; i < path_len; ++i) {
        // The path is written unescaped into the request line, where a blank or a line end would
        // break the line apart.
        unsigned char ch = static_cast<unsigned char>(p[i]);
        if (ch <= 0x20 || ch == 0x7F || ch == '"')
            return -1;
    }
    memcpy(out->path, p, path_len + 1);
    return 0;
}

int http_setup(http_client* c, const char* user_agent, const char* url, int method)
{
    // Must come before flags is cleared below: without HTTP_F_CONNECTED the open connection would
    // be forgotten and never closed. It also happens when the new URL turns out to be invalid, and
    // the old endpoint then stays in place.
    if (c->flags & HTTP_F_CONNECTED)
        http_disconnect(c);
    http_endpoint ep;
    if (http_parse_url(url, &ep) != 0) {
        CWMP_ERROR("Invalid enpoint name %s", url ? url : "");
        return -1;
    }
    apply_endpoint(c, ep);
    // Redirects change host, port and path but leave origin as the endpoint that was set up.
    c->origin = ep;
    c->moved_valid = 0;
    // Only the pointer is kept, so the text must outlive its use by the client.
    c->user_agent = user_agent;
    c->method = method >= HTTP_GET && method <= HTTP_PUT ? method : HTTP_POST;
    c->flags = 0;
    c->slen = 0;
    reset_receive(c);
    return 0;
}

// ---- writing ------------------------------------------------------------------

int http_send(http_client* c, const void* data, int len)
{
    if (len < 0 || (!data && len > 0))
        return -1;
    const char* p = static_cast<const char*>(data);
    if (c->flags & HTTP_F_HEAD) {
        while (len > 0) {
            int room = HTTP_HEAD_AREA - c->hlen;
            // A full head area goes straight to the transport, so a head may be longer than the
            // area.
            if (room == 0) {
                int rc = transport_send(c, c->hbuf, c->hlen);
                c->hlen = 0;
                if (rc != 0)
                    return rc;
                room = HTTP_HEAD_AREA;
            }
            int n = std::min(room, len);
            memcpy(c->hbuf + c->hlen, p, static_cast<size_t>(n));
            c->hlen += n;
            p += n;
            len -= n;
        }
        return 0;
    }
    char* area = c->sbuf + HTTP_CHUNK_ROOM;
    // A body of exactly HTTP_SEND_AREA bytes stays buffered and can still be sent with
    // Content-Length. If 10 bytes are free and 25 come, 10 fill the area, it is flushed, and 15
    // remain buffered.
    while (len > HTTP_SEND_AREA - c->slen) {
        int n = HTTP_SEND_AREA - c->slen;
        memcpy(area + c->slen, p, static_cast<size_t>(n));
        c->slen = HTTP_SEND_AREA;
        p += n;
        len -= n;
        // Set before the flush, because the first flush starts the request and write_head chooses
        // the framing by this flag.
        c->flags |= HTTP_F_CHUNKED;
        int rc = http_flush(c);
        CWMP_TRACE("Flush res: %d", rc);
        if (rc != 0)
            return rc;
    }
    memcpy(area + c->slen, p, static_cast<size_t>(len));
    c->slen += len;
    return 0;
}

// Passes literal runs and converted values to out piece by piece and stops at its first non-zero
// result. Widths and length modifiers are not understood: an unknown conversion writes nothing and
// does not consume its argument, so the following conversions would read the wrong one.
int http_vformat(int (*out)(void* ctx, const char* bytes, int len), void* ctx, const char* format, va_list ap)
{
    if (!format)
        return -1;
    const char* p = format;
    while (*p) {
        const char* pct = strchr(p, '%');
        int run = pct ? static_cast<int>(pct - p) : static_cast<int>(strlen(p));
        if (run > 0) {
            int rc = out(ctx, p, run);
            if (rc != 0)
                return rc;
        }
        // A single '%' at the end of the format is dropped.
        if (!pct || !pct[1])
            break;
        p = pct + 2;
        int rc = 0;
        char text[40];
        switch (pct[1]) {
        case 's': {
            // A null string writes nothing, but its argument is consumed.
            const char* s = va_arg(ap, const char*);
            if (s)
                rc = out(ctx, s, static_cast<int>(strlen(s)));
            break;
        }
        case 'd': {
            int n = snprintf(text, sizeof text, "%d", va_arg(ap, int));
            rc = out(ctx, text, n);
            break;
        }
        case 'T': {
            format_localtime(va_arg(ap, time_t), text, sizeof text);
            rc = out(ctx, text, static_cast<int>(strlen(text)));
            break;
        }
        case 't': {
            format_utc(va_arg(ap, time_t), text, sizeof text);
            rc = out(ctx, text, static_cast<int>(strlen(text)));
            break;
        }
        case '%': rc = out(ctx, "%", 1); break;
        default: break;
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

int http_vsend(http_client* c, const char* format, va_list ap) { return http_vformat(send_cb, c, format, ap); }

int http_fsend(http_client* c, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = http_vsend(c, format, ap);
    va_end(ap);
    return rc;
}

int http_flush(http_client* c)
{
    if (c->flags & HTTP_F_HEAD) {
        int rc = transport_send(c, c->hbuf, c->hlen);
        c->hlen = 0;
        return rc;
    }
    // The previous answer has to be out of the way before a new request uses the connection. If
    // this closes the connection, http_exchange opens a new one.
    if (c->flags & HTTP_F_RECEIVING) {
        CWMP_TRACE("Still recving");
        if (http_recv_end(c) != 0) {
            CWMP_DEBUG("Recv buffer exceeded. Could not send this request");
            return -1;
        }
    }
    // Runs once per request. For an unchunked request http_request does everything, including
    // sending the body and reading the answer's head, and slen is 0 afterwards. For a chunked one
    // the first chunk is sent below.
    if (!(c->flags & HTTP_F_STARTED)) {
        c->flags |= HTTP_F_STARTED;
        if (http_request(c) != 0) {
            // A chunked body cannot follow a refused start on this connection.
            if (c->flags & HTTP_F_CHUNKED)
                close_conn(c);
            CWMP_ERROR("Couldn't establish connection");
            cwmp_set_connect_state(0);
            return -1;
        }
    }
    if (c->slen == 0)
        return 0;
    CWMP_TRACE("Flushing %d bytes", c->slen);
    cwmp_set_connect_state(1);
    int rc = (c->flags & HTTP_F_CHUNKED) ? send_chunk(c) : transport_send(c, c->sbuf + HTTP_CHUNK_ROOM, c->slen);
    // The chunk counts as consumed even when sending failed; the connection is closed then, so
    // nothing is sent twice.
    c->slen = 0;
    if (rc != 0)
        close_conn(c);
    return rc;
}

int http_send_end(http_client* c)
{
    CWMP_TRACE("HTTP SEND END");
    // Nothing has gone out yet, so the whole body is in sbuf and its length is known.
    if (!(c->flags & HTTP_F_STARTED))
        c->flags &= ~HTTP_F_CHUNKED;
    int rc = http_flush(c);
    if (c->flags & HTTP_F_CHUNKED) {
        c->flags &= ~HTTP_F_CHUNKED;
        // The closing chunk of size 0 and the empty line that ends the trailers.
        if (rc == 0 && transport_send(c, "0\r\n\r\n", 5) != 0) {
            close_conn(c);
            rc = -1;
        }
        // The answer to a chunked request is read here, as http_request saw only the interim one.
        // The result is 0 for 2xx, otherwise the status itself, or -1 when reading failed.
        if (rc == 0 && c->method != HTTP_GET) {
            int status = read_head(c, false);
            CWMP_TRACE("HTTP Response %d", status);
            if (status < 0) {
                close_conn(c);
                rc = -1;
            } else {
                commit_head(c);
                c->flags |= HTTP_F_RECEIVING;
                rc = status >= 200 && status <= 299 ? 0 : status;
            }
            c->last_status = rc;
        }
    }
    c->flags &= ~HTTP_F_STARTED;
    // After a failing HTTP status the body of that answer stays readable
    // (a SOAP fault may travel with it); the next request skips it.
    if (rc < 0)
        c->flags &= ~HTTP_F_RECEIVING;
    CWMP_TRACE("HTTP SEND END %d", rc);
    return rc;
}

// Gives up the request being written. If nothing was sent yet, only the buffered bytes are
// discarded and the connection can stay open. vfault_begin relies on this to replace a
// half-written response with a fault.
int http_reset(http_client* c)
{
    if (c->flags & HTTP_F_STARTED)
        c->flags |= HTTP_F_CLOSE; // bytes already sent cannot be taken back
    http_recv_end(c);
    c->flags &= ~(HTTP_F_STARTED | HTTP_F_CHUNKED);
    c->slen = 0;
    return 0;
}

// ---- reading ------------------------------------------------------------------

int http_getch(http_client* c)
{
    if (c->rpos >= c->rlen && (fill_body(c) <= 0 || c->rpos >= c->rlen))
        return 0;
    return static_cast<unsigned char>(c->rbuf[c->rpos++]);
}

int http_hintp(http_client* c, int offset)
{
    if (offset < 0 || offset >= HTTP_RECV_AREA)
        return 0;
    // Looks ahead without consuming. rpos + offset is worked out anew each round because fill_body
    // may shift the buffer. If the area is full or the body ends before that byte, the answer is
    // 0.
    while (c->rpos + offset >= c->rlen) {
        if (fill_body(c) <= 0)
            break;
    }
    if (c->rpos + offset < c->rlen)
        return static_cast<unsigned char>(c->rbuf[c->rpos + offset]);
    return 0;
}

// Fills buf across several receives; fewer than size bytes means that the body ended or failed,
// and body_broken tells which.
int http_recv(http_client* c, void* buf, int size)
{
    char* out = static_cast<char*>(buf);
    int copied = 0;
    while (copied < size) {
        if (c->rpos >= c->rlen && (fill_body(c) <= 0 || c->rpos >= c->rlen))
            break;
        int n = std::min(size - copied, c->rlen - c->rpos);
        memcpy(out + copied, c->rbuf + c->rpos, static_cast<size_t>(n));
        c->rpos += n;
        copied += n;
    }
    return copied;
}

int http_recv_end(http_client* c)
{
    CWMP_TRACE("Http recv end %d", c->content_left);
    int rc = 0;
    if ((c->flags & HTTP_F_RECEIVING) && !c->body_done) {
        // Peek ahead: the rest of the body must fit into the receive area.
        while (!c->body_done && fill_body(c) > 0) {
        }
        if (!c->body_done && c->raw_len >= HTTP_RECV_AREA) {
            long long dropped = 0;
            while (!c->body_done) {
                dropped += c->rlen - c->rpos;
                // Marking the bytes as read lets compact free the area, so that the next fill_body
                // has room again.
                c->rpos = c->rlen;
                if (dropped > MAX_DROPPED_BYTES) {
                    c->flags |= HTTP_F_CLOSE;
                    break;
                }
                if (fill_body(c) <= 0 && !c->body_done)
                    break;
            }
            dropped += c->rlen - c->rpos;
            CWMP_WARNING("Recv buffer exceeded. Dropping %d message bytes.",
                         static_cast<int>(std::min<long long>(dropped, 0x7FFFFFFF)));
            c->last_status = HTTP_STATUS_RECV_OVERFLOW;
            rc = -1;
        }
    }
    // HTTP_F_CLOSE takes effect only here, so code that finds the stream unusable can set it while
    // the body's decoded bytes are still being read.
    if (c->flags & HTTP_F_CLOSE)
        close_conn(c);
    reset_receive(c);
    c->flags &= ~(HTTP_F_RECEIVING | HTTP_F_CHUNKED_RECV);
    return rc;
}

// Ends the connection and the answer being read, but keeps the endpoint, the cookies and the bytes
// waiting in sbuf.
http_client* http_disconnect(http_client* c)
{
    CWMP_DEBUG("Disconnecting http connection (type=%d)", c->plain);
    close_conn(c);
    c->flags &= ~(HTTP_F_RECEIVING | HTTP_F_CONNECTED | HTTP_F_HEAD | HTTP_F_STARTED | HTTP_F_CHUNKED_RECV);
    reset_receive(c);
    c->hpos = c->hlen = 0;
    return c;
}

} // namespace cwmp
