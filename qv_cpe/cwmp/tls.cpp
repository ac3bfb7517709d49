/*
 * Runs TLS client connections over plain TCP sockets, with certificate checking and readable
 * logging of certificate failures. ssl_connect resolves the host, connects, shakes hands and then
 * checks the chain result and the certificate's name, leaving the session in the caller's ssl_conn
 * for ssl_send and ssl_recv until ssl_close. The socket is non-blocking after the TCP connect, so
 * each of these calls loops: try the library, wait with poll for what it asked, try again. The CA
 * paths and the verify switch are process-wide and should be set with sys_ssl_config before
 * connecting. Certificate dates seen by the verify callback go through the cpe_ASN1 printers to
 * the log.
 */
#include "tls.h"

#include "mem.h"
#include "sys.h"
#include "qv_root.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace cwmp {

namespace {

// Used twice: as the library's chain limit in ssl_setup_ctx and as the bound in ssl_verify_cb up
// to which a failed verdict is overridden.
constexpr int VERIFY_DEPTH = 9;

// Process-wide settings. Each is atomic by itself, but the three are not replaced as one unit, so
// a connection starting during sys_ssl_config may see a mix of old and new values.
std::atomic<int> g_ssl_verify{0};
std::atomic<const char*> g_ssl_ca_file{nullptr};
std::atomic<const char*> g_ssl_ca_dir{nullptr};
std::atomic<bool> g_ssl_initialised{false};

// The library's last error as text (or what the system said when the library
// has nothing queued).
std::string ssl_error_text()
{
    // Peeks without removing the entry, so the queue is unchanged. Call it before ssl_close, which
    // clears the queue.
    unsigned long e = ERR_peek_last_error();
    if (e == 0)
        return errno ? strerror(errno) : "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// The TLS library writes to its socket with plain write(2): a peer that has
// gone would raise SIGPIPE and end the agent. While a guard lives, SIGPIPE
// is blocked for this thread and one raised meanwhile is taken back.
class sigpipe_guard {
public:
    // Records whether SIGPIPE was pending before the guard, because such a signal belongs to
    // someone else and must survive it.
    sigpipe_guard()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    // The order matters: the signal raised under the guard is consumed while still blocked, since
    // unblocking first would deliver it. The zero timeout keeps sigtimedwait from sleeping.
    // Restoring old_ rather than unblocking makes guards nest, as when ssl_connect calls
    // ssl_close: the inner one leaves SIGPIPE blocked for the outer.
    ~sigpipe_guard()
    {
        if (!was_pending_) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                struct timespec zero = {0, 0};
                sigtimedwait(&pipe_, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    // A copy would consume the signal and restore the mask a second time.
    sigpipe_guard(const sigpipe_guard&) = delete;
    sigpipe_guard& operator=(const sigpipe_guard&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    bool was_pending_;
};

// A device path placed under the root; a path already under it stays.
std::string root_file(const char* path)
{
    // The character after the prefix must be a slash. With a root of /srv/sim, the path
    // /srv/sim/etc/ca.pem stays as it is, while /srv/simple/ca.pem merely shares the letters and
    // is placed under the root.
    const char* root = qv_root();
    size_t n = strlen(root);
    if (strncmp(path, root, n) == 0 && path[n] == '/')
        return path;
    return qv_path(path);
}

// Decides two things in ssl_connect: whether a server name is sent in the handshake, and whether
// the certificate is matched by address or by host name. The buffer has the IPv6 size, which also
// holds an IPv4 address.
bool is_ip_literal(const char* host)
{
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// Waits until the socket is ready for what the TLS layer asked for. False on
// time-out or error.
bool wait_ssl(SSL* ssl, int sock, int err, int ms)
{
    (void)ssl;
    struct pollfd p;
    p.fd = sock;
    p.events = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    p.revents = 0;
    // A signal restarts the wait with the full ms, so the limit applies to one undisturbed wait,
    // not to the whole operation. An error or hang-up on the socket also makes poll return above
    // 0; the caller then repeats its TLS call, which reports the real failure.
    for (;;) {
        int rc = poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR)
            continue;
        return rc > 0;
    }
}

// Plain TCP connect for a TLS session: never bound to a TR-143 test
// interface (that binding belongs to plain connections only).
int tls_tcp_connect(const char* host, int port)
{
    struct sockaddr_in sa;
    if (resolve_host(host, &sa) != 0) {
        CWMP_ERROR("Can't convert hostname address: %s", host);
        if (resolver_reload() != 0)
            CWMP_ERROR("Call res_init fail!!");
        else
            CWMP_DEBUG("Call res_init successful!! DNS will work in next connection.");
        return -1;
    }
    sa.sin_port = htons(static_cast<uint16_t>(port));
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        CWMP_ERROR("Couldn't create socket: %s", strerror(errno));
        return -1;
    }
    int rc;
    do {
        rc = connect(sock, reinterpret_cast<const struct sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        CWMP_ERROR("Couldn't connect BIO: %s", strerror(errno));
        close(sock);
        return -1;
    }
    // Switched only after connect, which therefore blocks. From here on the TLS calls return
    // WANT_READ or WANT_WRITE instead of blocking, which is what lets wait_ssl apply the time
    // limits.
    int fl = fcntl(sock, F_GETFL);
    if (fl < 0 || fcntl(sock, F_SETFL, fl | O_NONBLOCK) != 0) {
        CWMP_ERROR("Couldn't connect BIO: %s", strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

// Context preparation; false at the first failure (logged).
bool ssl_setup_ctx(SSL_CTX* ctx)
{
    ERR_clear_error();
    // The library seeds itself from the kernel; only check that it did.
    if (RAND_status() != 1) {
        CWMP_ERROR("Can't load randomness");
        return false;
    }
    const char* ca_file = g_ssl_ca_file.load();
    const char* ca_dir = g_ssl_ca_dir.load();
    if ((ca_file && *ca_file) || (ca_dir && *ca_dir)) {
        // An unset path stays an empty string and is handed over as nullptr, the library's way of
        // saying "not given". The condition above ensures that at least one of the two is present.
        std::string file = ca_file && *ca_file ? root_file(ca_file) : std::string();
        std::string dir = ca_dir && *ca_dir ? root_file(ca_dir) : std::string();
        if (SSL_CTX_load_verify_locations(ctx, file.empty() ? nullptr : file.c_str(),
                                          dir.empty() ? nullptr : dir.c_str()) != 1) {
            CWMP_ERROR("Can't read CA file and directory");
            return false;
        }
    }
    // The device's default trust anchors: the hashed directory under the
    // root (never the host's own store).
    if (SSL_CTX_load_verify_dir(ctx, qv_path("/etc/ssl/certs").c_str()) != 1) {
        CWMP_ERROR("Can't read default CA file and/or directory");
        return false;
    }
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    // With SSL_VERIFY_PEER, a 0 from the callback aborts the handshake; a 1 lets it go on, and the
    // recorded error is then found by ssl_connect.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, ssl_verify_cb);
    SSL_CTX_set_verify_depth(ctx, VERIFY_DEPTH);
    return true;
}

// The first CN of the certificate's subject ("" when it has none).
std::string subject_cn(X509* cert)
{
    char cn[256] = "";
    X509_NAME* name = X509_get_subject_name(cert);
    if (name)
        X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn);
    return cn;
}

const char* const k_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Callers must make sure that n bytes are readable; no terminator is expected.
bool digits(const unsigned char* p, int n)
{
    for (int i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

// Two ASCII digits to a number, "47" giving 4 * 10 + 7 = 47. Both bytes must already have passed
// digits().
int num2(const unsigned char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Common tail of both printers: p points at MMDDHHMM[SS], n bytes remain.
void print_time(int year, const unsigned char* p, int n, bool gmt)
{
    // The callers have checked the eight digits of MMDDHHMM, so only the month is range-checked
    // here, because it indexes k_months. For "0314092653Z" the index is 3 - 1 = 2, and with year
    // 2025 the line reads "Mar 14 09:26:53 2025 GMT".
    int month = num2(p) - 1;
    if (month < 0 || month > 11) {
        CWMP_INFO("Bad time value");
        return;
    }
    int sec = 0;
    // Seconds are optional: they need n of at least 10 and two digits, otherwise 0 is printed. The
    // length test comes first so that digits() stays within the data.
    if (n >= 10 && digits(p + 8, 2))
        sec = num2(p + 8);
    CWMP_INFO("%s %2d %02d:%02d:%02d %d%s", k_months[month], num2(p + 2), num2(p + 4), num2(p + 6), sec, year,
              gmt ? " GMT" : "");
}

} // namespace

// Only the pointers are kept, so both strings must stay valid and unchanged as long as connections
// are made. The paths are read for each new context, the verify switch at each callback.
void sys_ssl_config(int verify, const char* ca_file, const char* ca_dir)
{
    g_ssl_verify = verify;
    g_ssl_ca_file = ca_file;
    g_ssl_ca_dir = ca_dir;
}

// The exchange lets just the first caller run the library set-up. The configuration file is not
// loaded, so the host's OpenSSL settings do not affect the engine. The argument is unused.
int ssl_init(ssl_conn*)
{
    if (!g_ssl_initialised.exchange(true))
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                             OPENSSL_INIT_NO_LOAD_CONFIG,
                         nullptr);
    CWMP_TRACE("SSL init");
    return 0;
}

// Returns 0 with an open session, or -1 with conn zeroed and everything released. The structure is
// overwritten at the start without being closed, so a connection still open in it must first go
// through ssl_close.
int ssl_connect(ssl_conn* conn, const char* host, int port)
{
    CWMP_TRACE("SSL connect %s:%d", host ? host : "", port);
    memset(conn, 0, sizeof *conn);
    ssl_init(conn);
    if (!host || !*host) {
        CWMP_ERROR("Couldn't connect BIO: %s", "no host");
        return -1;
    }

    conn->ctx = SSL_CTX_new(TLS_client_method());
    if (!conn->ctx || !ssl_setup_ctx(conn->ctx)) {
        CWMP_ERROR("Unable to set up SSL context: %s", ssl_error_text().c_str());
        ssl_close(conn);
        return -1;
    }

    int sock = tls_tcp_connect(host, port);
    if (sock < 0) {
        ssl_close(conn);
        return -1;
    }
    conn->sock = sock;
    // BIO_CLOSE hands the socket to the BIO, which closes it when freed. If the BIO cannot be
    // made, the socket is still ours: it is closed here and sock reset, so that ssl_close does not
    // close it again.
    conn->bio = BIO_new_socket(sock, BIO_CLOSE);
    if (!conn->bio) {
        close(sock);
        conn->sock = 0;
        CWMP_ERROR("Unable to set up BIO: %s", ssl_error_text().c_str());
        ssl_close(conn);
        return -1;
    }
    conn->ssl = SSL_new(conn->ctx);
    if (!conn->ssl) {
        CWMP_ERROR("Couldn't locate SSL: %s", ssl_error_text().c_str());
        ssl_close(conn);
        return -1;
    }
    // The session now owns the BIO, and through it the socket. conn->bio remains only as a
    // borrowed pointer.
    SSL_set_bio(conn->ssl, conn->bio, conn->bio);
    SSL_set_mode(conn->ssl, SSL_MODE_AUTO_RETRY);
    // Server name indication is defined for host names, not for address literals.
    bool ip = is_ip_literal(host);
    if (!ip)
        SSL_set_tlsext_host_name(conn->ssl, host);

    // SSL_get_error also looks at this thread's error queue, so a stale entry would make a simple
    // WANT_READ look like a fatal error.
    ERR_clear_error();
    sigpipe_guard guard;
    for (;;) {
        int rc = SSL_connect(conn->ssl);
        if (rc == 1)
            break;
        int err = SSL_get_error(conn->ssl, rc);
        if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) &&
            wait_ssl(conn->ssl, sock, err, g_sys_timeouts.recv_ms))
            continue;
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
            CWMP_ERROR("Couldn't connect BIO: %s", "handshake timed out");
        else
            CWMP_ERROR("Couldn't connect BIO: %s", ssl_error_text().c_str());
        ssl_close(conn);
        return -1;
    }
    CWMP_DEBUG("SSL connection established");

    // This check refuses a bad chain when g_ssl_verify is set, because ssl_verify_cb then lets the
    // handshake finish despite the error.
    if (SSL_get_verify_result(conn->ssl) != X509_V_OK) {
        CWMP_WARNING("Verification of SSL certificate failed");
        ssl_close(conn);
        return -1;
    }
    // A valid chain only proves who issued the certificate; the name must match the host too. The
    // cn is used for the log text alone. The flag rejects patterns such as "w*.example.com" but
    // still accepts "*.example.com". The call returns a reference of our own, hence X509_free.
    X509* cert = SSL_get1_peer_certificate(conn->ssl);
    bool name_ok = false;
    std::string cn;
    if (cert) {
        cn = subject_cn(cert);
        if (ip)
            name_ok = X509_check_ip_asc(cert, host, 0) == 1;
        else
            name_ok = X509_check_host(cert, host, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
        X509_free(cert);
    }
    if (!name_ok) {
        CWMP_ERROR("Certificate CN(%s) doesn't match ACS URL hostname part(%s)", cn.c_str(), host);
        ssl_close(conn);
        return -1;
    }
    return 0;
}

// Returns 0 once all bytes are handed over, -1 otherwise; part of the data may have gone out by
// then. A len of 0 succeeds without writing.
int ssl_send(ssl_conn* conn, const void* data, int len)
{
    CWMP_TRACE("SSL send");
    if (!conn->ssl || len < 0)
        return -1;
    const char* p = static_cast<const char*>(data);
    sigpipe_guard guard;
    while (len > 0) {
        ERR_clear_error();
        int n = SSL_write(conn->ssl, p, len);
        if (n > 0) {
            p += n;
            len -= n;
            continue;
        }
        int err = SSL_get_error(conn->ssl, n);
        // After a wait the call is repeated with p and len unchanged, as the library requires for
        // an unfinished write.
        if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) &&
            wait_ssl(conn->ssl, conn->sock, err, g_sys_timeouts.send_ms))
            continue;
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
            CWMP_ERROR("Sending timeout on socket %d", conn->sock);
        else
            CWMP_ERROR("SSL send failed: %s", ssl_error_text().c_str());
        return -1;
    }
    return 0;
}

// Returns the number of bytes read, which may be less than size, 0 at the end of the stream or on
// a time-out, and -1 for other errors.
int ssl_recv(ssl_conn* conn, void* buf, int size)
{
    CWMP_TRACE("SSL recv");
    if (!conn->ssl || size < 0)
        return -1;
    sigpipe_guard guard; // reading may write (alerts, key updates)
    for (;;) {
        ERR_clear_error();
        int n = SSL_read(conn->ssl, buf, size);
        if (n > 0)
            return n;
        int err = SSL_get_error(conn->ssl, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (wait_ssl(conn->ssl, conn->sock, err, g_sys_timeouts.recv_ms))
                continue;
            CWMP_ERROR("Receiving timeout on socket %d", conn->sock);
            return 0;
        }
        if (err == SSL_ERROR_ZERO_RETURN)
            return 0;
        // A peer that closes without the TLS close notification: the end of
        // the stream. Bodies with a length notice the truncation themselves.
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
            return 0;
        // The same abrupt close, in the form where the library queues it as a TLS error instead of
        // leaving the queue empty.
        if (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return 0;
        return -1;
    }
}

// Works on a half-built connection as well, and a second call does nothing because the structure
// is zeroed at the end. Just one of the three branches runs, the outermost owner releasing what it
// holds: the session frees the BIO, and the BIO closes the socket. Freeing more than one would
// close the descriptor twice.
int ssl_close(ssl_conn* conn)
{
    if (!conn->ssl && !conn->ctx && !conn->bio && !conn->sock)
        return 0;
    CWMP_TRACE("SSL close");
    sigpipe_guard guard;
    if (conn->ssl) {
        // One try at the close notification; a peer that does not take it
        // at once does not hold us up.
        if (SSL_is_init_finished(conn->ssl))
            SSL_shutdown(conn->ssl);
        SSL_free(conn->ssl); // frees the socket stream and closes the socket
    } else if (conn->bio) {
        BIO_free(conn->bio);
    } else if (conn->sock > 0) {
        close(conn->sock);
    }
    if (conn->ctx)
        SSL_CTX_free(conn->ctx);
    // Drops errors left by the shutdown, so they are not blamed on this thread's next TLS call.
    ERR_clear_error();
    memset(conn, 0, sizeof *conn);
    return 0;
}

// Called by the library during chain checking, for certificates that pass as well as for errors;
// depth 0 is the server's own certificate. With the switch off the library's verdict stands and a
// failure aborts the handshake. With it on, the details are logged and the refusal moves to
// ssl_connect.
int ssl_verify_cb(int verdict, X509_STORE_CTX* store)
{
    if (!g_ssl_verify)
        return verdict;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    int depth = X509_STORE_CTX_get_error_depth(store);
    int err = X509_STORE_CTX_get_error(store);
    char subject[257] = "";
    if (cert)
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    CWMP_INFO("SSL depth=%d %s", depth, subject);
    if (!verdict) {
        CWMP_ERROR("verify error:num=%d:%s", err, X509_verify_cert_error_string(err));
        // Let the handshake finish so that ssl_connect refuses the
        // connection with its own message (the result is checked there).
        verdict = depth <= VERIFY_DEPTH ? 1 : 0;
    }
    switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT: {
        char issuer[257] = "";
        if (cert)
            X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
        CWMP_ERROR("issuer= %s", issuer);
        break;
    }
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        CWMP_ERROR("notBefore-----------------------");
        if (cert)
            cpe_ASN1_TIME_print(X509_get0_notBefore(cert));
        CWMP_ERROR("end-----------------------------");
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        CWMP_ERROR("notAfter------------------------");
        if (cert)
            cpe_ASN1_TIME_print(X509_get0_notAfter(cert));
        CWMP_ERROR("end-----------------------------");
        break;
    default: break;
    }
    return verdict;
}

void cpe_ASN1_TIME_print(const ASN1_TIME* t)
{
    // A missing time gets type 0, which matches neither format and ends in the "Bad time value"
    // line.
    int type = t ? ASN1_STRING_type(t) : 0;
    if (type == V_ASN1_UTCTIME)
        cpe_ASN1_UTCTIME_print(t);
    else if (type == V_ASN1_GENERALIZEDTIME)
        cpe_ASN1_GENERALIZEDTIME_print(t);
    else
        CWMP_INFO("Bad time value");
}

void cpe_ASN1_UTCTIME_print(const ASN1_TIME* t)
{
    const unsigned char* p = t ? ASN1_STRING_get0_data(t) : nullptr;
    int n = t ? ASN1_STRING_length(t) : 0;
    if (!p || n < 10 || !digits(p, 10)) {
        CWMP_INFO("Bad time value");
        return;
    }
    // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950. In "250314092653Z" the
    // year is 2025, and the tail passed on starts at "0314".
    int yy = num2(p);
    int year = yy < 50 ? 2000 + yy : 1900 + yy;
    print_time(year, p + 2, n - 2, p[n - 1] == 'Z');
}

void cpe_ASN1_GENERALIZEDTIME_print(const ASN1_TIME* t)
{
    const unsigned char* p = t ? ASN1_STRING_get0_data(t) : nullptr;
    int n = t ? ASN1_STRING_length(t) : 0;
    if (!p || n < 12 || !digits(p, 12)) {
        CWMP_INFO("Bad time value");
        return;
    }
    // The year has four digits here: "2051" gives 20 * 100 + 51 = 2051. The twelve digits checked
    // above cover it and MMDDHHMM.
    int year = num2(p) * 100 + num2(p + 2);
    print_time(year, p + 4, n - 4, p[n - 1] == 'Z');
}

} // namespace cwmp
