// Who the HTTP client is and what the server asked it to remember: the
// credentials, the WWW-Authenticate challenge, the Basic or Digest
// Authorization line, and the cookie store.
#include "http.h"

#include "md5.h"
#include "mem.h"
#include "qv_root.h"
#include "utils.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <strings.h>

namespace cwmp {

namespace {

constexpr size_t COOKIE_MAX = HTTP_COOKIE_AREA - 1;

void copy_cut(char* dst, size_t size, const char* src)
{
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = 0;
}

bool has_control(const char* s)
{
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F)
            return true;
    return false;
}

bool same_origin(const http_endpoint& a, const http_client* c)
{
    return a.plain == c->url_plain && a.port == c->port && strcasecmp(a.host, c->host) == 0;
}

// Writes text as the inside of a quoted string: '"' and '\' escaped.
int send_quoted(http_client* c, const char* text)
{
    const char* run = text;
    for (const char* p = text;; ++p) {
        if (*p && *p != '"' && *p != '\\')
            continue;
        if (p > run && http_send(c, run, static_cast<int>(p - run)) != 0)
            return -1;
        if (!*p)
            return 0;
        char esc[2] = {'\\', *p};
        if (http_send(c, esc, 2) != 0)
            return -1;
        run = p + 1;
    }
}

void wipe(void* p, size_t n)
{
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--)
        *v++ = 0;
}

int write_basic(http_client* c)
{
    CWMP_TRACE("Basic http auth");
    // user ":" password, cut to 255 characters
    char joined[256];
    size_t n = 0;
    for (const char* part : {static_cast<const char*>(c->username), ":", static_cast<const char*>(c->password)})
        for (; *part && n < sizeof joined - 1; ++part)
            joined[n++] = *part;
    joined[n] = 0;
    char token[4 * ((sizeof joined + 2) / 3) + 1];
    s2base64(reinterpret_cast<const uint8_t*>(joined), token, strlen(joined));
    int rc = http_fsend(c, "Authorization: Basic %s\r\n", token);
    wipe(joined, sizeof joined);
    wipe(token, sizeof token);
    return rc;
}

int write_digest(http_client* c, const char* method)
{
    CWMP_TRACE("Digest auth: (nonce=%s, real=%s)", c->nonce, c->realm);
    if (has_control(c->username) || has_control(c->path) || has_control(c->opaque)) {
        CWMP_ERROR("Digest credentials not sendable");
        return 0;
    }
    uint8_t random[8];
    qv_random_bytes(random, sizeof random);
    char cnonce[17];
    s2hex(random, cnonce, sizeof random);
    // Every request with the same nonce counts up (also on a new connection
    // or in a later session), so the server can tell a replay.
    char nc[9];
    snprintf(nc, sizeof nc, "%08x", ++c->nonce_count);

    char ha1[33], ha2[33], response[33];
    cvs_MD5Context ctx;
    uint8_t digest[16];
    cvs_MD5Init(&ctx);
    cvs_MD5Update(&ctx, c->username, strlen(c->username));
    cvs_MD5Update(&ctx, ":", 1);
    cvs_MD5Update(&ctx, c->realm, strlen(c->realm));
    cvs_MD5Update(&ctx, ":", 1);
    cvs_MD5Update(&ctx, c->password, strlen(c->password));
    cvs_MD5Final(digest, &ctx);
    s2hex(digest, ha1, sizeof digest);

    cvs_MD5Init(&ctx);
    cvs_MD5Update(&ctx, method, strlen(method));
    cvs_MD5Update(&ctx, ":", 1);
    cvs_MD5Update(&ctx, c->path, strlen(c->path));
    cvs_MD5Final(digest, &ctx);
    s2hex(digest, ha2, sizeof digest);

    cvs_MD5Init(&ctx);
    cvs_MD5Update(&ctx, ha1, 32);
    cvs_MD5Update(&ctx, ":", 1);
    cvs_MD5Update(&ctx, c->nonce, strlen(c->nonce));
    cvs_MD5Update(&ctx, ":", 1);
    cvs_MD5Update(&ctx, nc, 8);
    cvs_MD5Update(&ctx, ":", 1);
    cvs_MD5Update(&ctx, cnonce, 16);
    static const char qop[] = ":auth:";
    cvs_MD5Update(&ctx, qop, sizeof qop - 1);
    cvs_MD5Update(&ctx, ha2, 32);
    cvs_MD5Final(digest, &ctx);
    s2hex(digest, response, sizeof digest);
    wipe(ha1, sizeof ha1);

    int rc = http_fsend(c, "Authorization: Digest username=\"");
    if (rc == 0)
        rc = send_quoted(c, c->username);
    if (rc == 0)
        rc = http_fsend(c, "\", realm=\"");
    if (rc == 0)
        rc = send_quoted(c, c->realm);
    if (rc == 0)
        rc = http_fsend(c, "\", nonce=\"");
    if (rc == 0)
        rc = send_quoted(c, c->nonce);
    if (rc == 0)
        rc = http_fsend(c, "\", uri=\"%s\", qop=\"auth\", nc=%s, cnonce=\"%s\", response=\"%s\"", c->path, nc, cnonce,
                        response);
    if (rc == 0 && c->opaque_given) {
        rc = http_fsend(c, ", opaque=\"");
        if (rc == 0)
            rc = send_quoted(c, c->opaque);
        if (rc == 0)
            rc = http_fsend(c, "\"");
    }
    if (rc == 0)
        rc = http_fsend(c, "\r\n");
    wipe(response, sizeof response);
    return rc;
}

// ---- cookie store -----------------------------------------------------------

// Piece boundaries in the store: [start, end) of the piece that begins at
// start.
size_t piece_end(const http_client* c, size_t start)
{
    const char* semi = static_cast<const char*>(memchr(c->cookies + start, ';', c->cookies_len - start));
    return semi ? static_cast<size_t>(semi - c->cookies) : c->cookies_len;
}

size_t name_len(const char* piece, size_t len)
{
    const char* eq = static_cast<const char*>(memchr(piece, '=', len));
    return eq ? static_cast<size_t>(eq - piece) : len;
}

// Replaces [start, end) of the store by text; false when it would not fit.
bool splice(http_client* c, size_t start, size_t end, const char* text, size_t len)
{
    size_t new_len = c->cookies_len - (end - start) + len;
    if (new_len > COOKIE_MAX)
        return false;
    memmove(c->cookies + start + len, c->cookies + end, c->cookies_len - end);
    memcpy(c->cookies + start, text, len);
    c->cookies_len = static_cast<uint32_t>(new_len);
    c->cookies[new_len] = 0;
    return true;
}

int store_piece(http_client* c, const char* piece, size_t len)
{
    size_t nlen = name_len(piece, len);
    for (size_t start = 0; start < c->cookies_len;) {
        size_t end = piece_end(c, start);
        size_t plen = end - start;
        if (plen == len && memcmp(c->cookies + start, piece, len) == 0)
            return 0; // already stored as it is
        if (name_len(c->cookies + start, plen) == nlen && memcmp(c->cookies + start, piece, nlen) == 0)
            return splice(c, start, end, piece, len) ? 0 : -1;
        start = end + 1;
    }
    if (c->cookies_len == 0)
        return splice(c, 0, 0, piece, len) ? 0 : -1;
    if (c->cookies_len + 1 + len > COOKIE_MAX)
        return -1;
    c->cookies[c->cookies_len] = ';';
    memcpy(c->cookies + c->cookies_len + 1, piece, len);
    c->cookies_len += static_cast<uint32_t>(1 + len);
    c->cookies[c->cookies_len] = 0;
    return 0;
}

bool is_version_piece(const char* piece, size_t len)
{
    if (len && *piece == '$') {
        ++piece;
        --len;
    }
    return name_len(piece, len) == 7 && strncasecmp(piece, "Version", 7) == 0;
}

// The store begins with its version piece: moved to the front, or Version=1
// put there.
int put_version_first(http_client* c)
{
    for (size_t start = 0; start < c->cookies_len;) {
        size_t end = piece_end(c, start);
        if (is_version_piece(c->cookies + start, end - start)) {
            if (start > 0) {
                char piece[HTTP_COOKIE_AREA];
                size_t plen = end - start;
                memcpy(piece, c->cookies + start, plen);
                // Drop the piece with the ';' in front of it, then put it
                // first.
                splice(c, start - 1, end, "", 0);
                splice(c, 0, 0, ";", 1);
                splice(c, 0, 0, piece, plen);
            }
            while (c->cookies_len && c->cookies[c->cookies_len - 1] == ';')
                c->cookies[--c->cookies_len] = 0;
            CWMP_DEBUG("Cookie set: %s", c->cookies);
            return 0;
        }
        start = end + 1;
    }
    const char* prefix = c->set_cookie2 ? "$Version=1;" : "Version=1;";
    if (!splice(c, 0, 0, prefix, strlen(prefix)))
        return -1;
    CWMP_DEBUG("Cookie set: %s", c->cookies);
    return 0;
}

const char* const k_cookie2_attributes[] = {"Version", "Path", "Comment", "CommentURL", "Domain", "Max-Age", "Port"};

bool is_cookie2_attribute(const char* piece, size_t len)
{
    size_t n = name_len(piece, len);
    for (const char* attr : k_cookie2_attributes)
        if (strlen(attr) == n && strncasecmp(piece, attr, n) == 0)
            return true;
    return false;
}

} // namespace

int http_authsetup(http_client* c, const char* username, const char* password)
{
    copy_cut(c->username, sizeof c->username, username);
    copy_cut(c->password, sizeof c->password, password);
    c->flags |= HTTP_F_AUTH;
    CWMP_TRACE("HTTP authentication for user %s", c->username);
    return 0;
}

void http_clear_cookies(http_client* c)
{
    c->cookies[0] = 0;
    c->cookies_len = 0;
    c->set_cookie2 = 0;
}

int http_parse_challenge(http_client* c, const char* line)
{
    // Tokens: outside double quotes each of blank, CR, tab, LF, '"', '=',
    // '\'' and ',' separates; a double-quoted run is one token.
    auto is_sep = [](char ch) {
        return ch == ' ' || ch == '\r' || ch == '\t' || ch == '\n' || ch == '"' || ch == '=' || ch == '\'' ||
               ch == ',';
    };
    const char* p = line;
    auto next_token = [&](char* out, size_t size) -> bool {
        while (*p && is_sep(*p) && *p != '"')
            ++p;
        if (!*p)
            return false;
        const char* start;
        size_t len;
        if (*p == '"') {
            start = ++p;
            while (*p && *p != '"')
                ++p;
            len = static_cast<size_t>(p - start);
            if (*p)
                ++p;
        } else {
            start = p;
            while (*p && !is_sep(*p))
                ++p;
            len = static_cast<size_t>(p - start);
        }
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(out, start, n);
        out[n] = 0;
        return true;
    };
    char header[64], scheme[32];
    if (!next_token(header, sizeof header) || !next_token(scheme, sizeof scheme)) {
        CWMP_ERROR("Unknown auth method");
        return -1;
    }
    char previous_nonce[sizeof c->nonce];
    memcpy(previous_nonce, c->nonce, sizeof previous_nonce);
    bool digest = strcasecmp(scheme, "Digest") == 0;
    if (digest) {
        c->auth = HTTP_AUTH_DIGEST;
        c->realm[0] = c->nonce[0] = c->opaque[0] = 0;
        c->opaque_given = 0;
    } else if (strcasecmp(scheme, "Basic") == 0) {
        c->auth = HTTP_AUTH_BASIC;
    } else {
        CWMP_ERROR("Unknown auth method");
        return -1;
    }
    char name[32], value[512];
    while (next_token(name, sizeof name)) {
        if (!next_token(value, sizeof value))
            break;
        if (strcasecmp(name, "realm") == 0)
            copy_cut(c->realm, sizeof c->realm, value);
        else if (strcasecmp(name, "nonce") == 0)
            copy_cut(c->nonce, sizeof c->nonce, value);
        else if (digest && strcasecmp(name, "opaque") == 0) {
            copy_cut(c->opaque, sizeof c->opaque, value);
            c->opaque_given = 1;
        }
    }
    if (digest && strncmp(previous_nonce, c->nonce, sizeof previous_nonce) != 0)
        c->nonce_count = 0;
    return 0;
}

int http_store_cookies(http_client* c, const char* value)
{
    // A value that does not fit is dropped whole: the store goes back to
    // what it held before, so no cookie is kept without its attributes.
    char saved[HTTP_COOKIE_AREA];
    uint32_t saved_len = c->cookies_len;
    memcpy(saved, c->cookies, saved_len);
    auto drop = [&]() {
        memcpy(c->cookies, saved, saved_len);
        c->cookies_len = saved_len;
        c->cookies[saved_len] = 0;
        CWMP_WARNING("Not enough space to store the cookie");
        return -1;
    };
    const char* p = value ? value : "";
    while (*p) {
        while (*p == ' ' || *p == '\t')
            ++p;
        const char* start = p;
        while (*p && *p != ';')
            ++p;
        const char* end = p;
        if (*p == ';')
            ++p;
        while (end > start && (end[-1] == ' ' || end[-1] == '\t'))
            --end;
        size_t len = static_cast<size_t>(end - start);
        if (len == 0 || !memchr(start, '=', len))
            continue;
        char piece[HTTP_COOKIE_AREA + 1];
        size_t plen = 0;
        if (c->set_cookie2 && is_cookie2_attribute(start, len))
            piece[plen++] = '$';
        if (plen + len > COOKIE_MAX)
            return drop();
        memcpy(piece + plen, start, len);
        plen += len;
        piece[plen] = 0;
        if (has_control(piece))
            continue;
        if (store_piece(c, piece, plen) != 0)
            return drop();
    }
    if (c->cookies_len == 0)
        return 0;
    if (put_version_first(c) != 0)
        return drop();
    return 0;
}

int http_write_auth_lines(http_client* c)
{
    if (c->cookies_len > 0) {
        CWMP_TRACE("Have cookie %s", c->cookies);
        if (http_fsend(c, "Cookie: %s\r\n", c->cookies) != 0) {
            CWMP_ERROR("Sending error");
            return -1;
        }
    }
    if (!(c->flags & HTTP_F_AUTH))
        return 0;
    // Credentials belong to the endpoint they were given for.
    if (!same_origin(c->origin, c)) {
        CWMP_TRACE("No credentials for %s:%d", c->host, c->port);
        return 0;
    }
    switch (c->auth) {
    case HTTP_AUTH_BASIC:
        if (c->url_plain) {
            CWMP_TRACE("Basic authentication only over TLS");
            return 0;
        }
        return write_basic(c);
    case HTTP_AUTH_DIGEST: {
        static const char* const names[] = {"GET", "POST", "PUT"};
        return write_digest(c, names[c->method >= 0 && c->method <= 2 ? c->method : 1]);
    }
    default: CWMP_TRACE("HTTP authentication not set"); return 0;
    }
}

} // namespace cwmp
