// TLS client connections of the engine (OpenSSL 3): one connection per HTTP
// client record, made, used and closed with ssl_connect, ssl_send, ssl_recv
// and ssl_close.
//
// Trust: sys_ssl_config sets, once at start, whether certificate checks are
// logged in detail (verify flag) and which CA file and CA directory are
// trusted besides the default locations (<root>/etc/ssl/certs). The paths
// are device paths ("/tmp/cpe_cacert.pem"); they are placed under the
// simulation root at every connect, so a later sys_ssl_config or a rewritten
// CA file applies to the next connection.
//
// Every connection checks the server's chain against those anchors and the
// server's name against the URL host: the subjectAltName DNS names (the
// subject CN only when the certificate has none) for a host name, the
// subjectAltName IP addresses for an address. Any failure refuses the
// connection before a byte of the request is sent.
//
// Time limits: a read or write (and the handshake) that makes no progress for
// g_sys_timeouts.recv_ms / send_ms fails like its plain TCP twin: the read
// returns 0, the write -1.
//
// Thread safety: only the scheduler thread opens connections; a record is
// used by one thread at a time. sys_ssl_config is called before the first
// session.
#pragma once

#include <openssl/types.h>

namespace cwmp {

// A closed record is all zero.
struct ssl_conn {
    BIO* bio;     // socket stream; owned by ssl once attached
    SSL_CTX* ctx; // context made for this connection alone
    SSL* ssl;     // TLS session
    int sock;     // TCP socket under the session
};

// Stores the three settings for every later connection. The texts are kept
// by reference (the caller keeps them alive); either may be nullptr.
void sys_ssl_config(int verify, const char* ca_file, const char* ca_dir);

// Initialises the library once per process; always 0.
int ssl_init(ssl_conn* conn);
// 0 with an established and verified connection; -1 with the record closed.
int ssl_connect(ssl_conn* conn, const char* host, int port);
// 0 when all bytes were written, -1 otherwise.
int ssl_send(ssl_conn* conn, const void* data, int len);
// Bytes read, 0 when the peer closed or nothing came in time, negative on
// error.
int ssl_recv(ssl_conn* conn, void* buf, int size);
// Frees everything and zero-fills the record; a second call does nothing.
// Always 0.
int ssl_close(ssl_conn* conn);

// Certificate check callback installed on every context.
int ssl_verify_cb(int verdict, X509_STORE_CTX* store);

// Certificate time printers: one INFO line "Jun 30 23:59:59 2049 GMT" or
// "Bad time value".
void cpe_ASN1_TIME_print(const ASN1_TIME* t);
void cpe_ASN1_UTCTIME_print(const ASN1_TIME* t);
void cpe_ASN1_GENERALIZEDTIME_print(const ASN1_TIME* t);

} // namespace cwmp
