/*
 * Runs a TLS session on top of the TCP channel, as client through conn and as server through
 * accept. Each conn first makes the TCP connection and then calls handshake, which verifies the
 * server's certificate; both roles share runHandshake and its time limit. A null ssl means there
 * is no session, and send and recv then return false. Fatal errors set failed, which tells
 * endSession to free the session without writing to the peer. The context comes from the creator
 * of the channel and is not freed here.
 */
#include "TLSMessageChannel.h"

#include "Hop.h"
#include "Utils.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>

char const* const TLSMessageChannel::DEFAULT_CA_FILE = "/etc/ssl/certs/ca-certificates.crt";

namespace {

// Shared by all channels. runHandshake reads it once at its start, so a change affects later
// handshakes only.
std::atomic<int> handshakeTimeoutMs(TLSMessageChannel::DEFAULT_HANDSHAKE_TIMEOUT_MS);

// OpenSSL writes to the socket with write(2): a peer that reset the
// connection would raise SIGPIPE and end the daemon. SIGPIPE is blocked on
// this thread for the call, and one raised by it is taken off again.
class SigPipeBlock {
public:
    SigPipeBlock() : wasPending(false)
    {
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0) {
            // Noted before blocking, so that the destructor leaves a SIGPIPE alone that was
            // already pending.
            wasPending = sigismember(&pending, SIGPIPE) == 1;
        }
        pthread_sigmask(SIG_BLOCK, &pipeSet, &saved);
    }
    ~SigPipeBlock()
    {
        if (!wasPending) {
            sigset_t pending;
            sigemptyset(&pending);
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
                timespec zero = {0, 0};
                // The signal must be taken off before the old mask returns, or it would be
                // delivered at that moment. The zero timeout keeps this from waiting.
                while (sigtimedwait(&pipeSet, nullptr, &zero) == -1 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    SigPipeBlock(const SigPipeBlock&) = delete;
    SigPipeBlock& operator=(const SigPipeBlock&) = delete;

private:
    sigset_t pipeSet;
    sigset_t saved;
    bool wasPending;
};

long nowMs()
{
    timespec ts;
    // The monotonic clock keeps a change of the system time from stretching or cutting a handshake
    // deadline.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

bool isDottedAddress(char const* host)
{
    in_addr a;
    return inet_pton(AF_INET, host, &a) == 1;
}

}  // namespace

TLSMessageChannel::TLSMessageChannel(int s, SSL_CTX* context)
    : TCPMessageChannel(s), ssl(nullptr), ctx(context), hostName(nullptr), failed(false)
{
}

TLSMessageChannel::~TLSMessageChannel()
{
    // The owner should have called shutdown(); a session left behind is
    // freed without touching the socket, which stays the owner's.
    if (ssl != nullptr) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    delete[] hostName;
}

void TLSMessageChannel::setHandshakeTimeout(int ms)
{
    handshakeTimeoutMs = ms > 0 ? ms : DEFAULT_HANDSHAKE_TIMEOUT_MS;
}

void TLSMessageChannel::setHostName(char const* host)
{
    // The old name is freed before host is read, so host must not point into it.
    delete[] hostName;
    hostName = nullptr;
    safe_strcpy(hostName, host);
}

SSL_CTX* TLSMessageChannel::newContext(char const* caFile, bool allowTLS10)
{
    SSL_CTX* c = SSL_CTX_new(TLS_method());
    if (c == nullptr) {
        QV_LOG(ERROR, "TLSMessageChannel::newContext: SSL_CTX_new failed");
        return nullptr;
    }
    if (allowTLS10) {
        SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
        // Lowering the minimum version may not be enough: at higher security levels OpenSSL can
        // refuse the signatures used by the older protocols.
        SSL_CTX_set_security_level(c, 0);
    } else {
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    }
    std::string path = (caFile != nullptr && caFile[0] != '\0') ? std::string(caFile)
                                                                 : qv_path(DEFAULT_CA_FILE);
    if (SSL_CTX_load_verify_locations(c, path.c_str(), nullptr) != 1) {
        // Nothing is trusted then: every client handshake fails verification.
        struct stat st;
        char const* why = stat(path.c_str(), &st) != 0 ? "no such file" : "no certificate in it";
        QV_LOG(ERROR, "TLSMessageChannel::newContext: cannot load CA file " << path << " (" << why
                                                                            << "); no TLS server is trusted");
        // SSL_get_error also looks at this thread's error queue, so an entry left here could make
        // a later, unrelated call look failed.
        ERR_clear_error();
    }
    return c;
}

void TLSMessageChannel::endSession()
{
    if (ssl == nullptr) {
        return;
    }
    // OpenSSL forbids SSL_shutdown after a fatal error. Otherwise one call sends the close notice,
    // without waiting for the peer's.
    if (socket != -1 && !failed) {
        SigPipeBlock block;
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ssl = nullptr;
    failed = false;
    ERR_clear_error();
}

bool TLSMessageChannel::runHandshake(bool client)
{
    int flags = fcntl(socket, F_GETFL);
    // The handshake runs non-blocking so that poll can limit the wait; a socket that was blocking
    // is set back at the end, whatever the result.
    bool restore = flags != -1 && (flags & O_NONBLOCK) == 0;
    if (restore) {
        fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    }
    // One deadline covers all rounds: with a limit of 5000 ms, a peer that answers after 3500 ms
    // leaves 1500 ms for the rest.
    long deadline = nowMs() + handshakeTimeoutMs;
    bool ok = false;
    SigPipeBlock block;
    for (;;) {
        int r = client ? SSL_connect(ssl) : SSL_accept(ssl);
        if (r == 1) {
            ok = true;
            break;
        }
        int err = SSL_get_error(ssl, r);
        short events = 0;
        if (err == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (err == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            failed = true;
            break;
        }
        long left = deadline - nowMs();
        // Must come before poll, which takes a negative timeout as no limit.
        if (left <= 0) {
            failed = true;
            break;
        }
        pollfd p = {socket, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        // An interrupted poll just goes round again with the time that is left. Socket errors make
        // poll return above 0, and the next SSL call reports them.
        if (n == 0 || (n < 0 && errno != EINTR)) {
            failed = true;
            break;
        }
    }
    if (restore) {
        fcntl(socket, F_SETFL, flags);
    }
    return ok;
}

bool TLSMessageChannel::handshake()
{
    endSession();
    ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, socket) != 1) {
        QV_LOG(ERROR, "SSL failed to connect to remote host");
        if (ssl != nullptr) {
            SSL_free(ssl);
            ssl = nullptr;
        }
        return false;
    }
    // With SSL_VERIFY_PEER a client handshake fails when the certificate chain does not verify.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    // SNI carries DNS names, not literal addresses, so the name settings are made only for a host
    // that is not dotted IPv4.
    if (hostName != nullptr && hostName[0] != '\0' && !isDottedAddress(hostName)) {
        // Refuses a wildcard that covers part of a label, such as sip*; a * standing for the whole
        // label still matches.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, hostName);
        SSL_set_tlsext_host_name(ssl, hostName);
    }
    if (!runHandshake(true)) {
        // Read before endSession, which frees the session that holds the result.
        long v = SSL_get_verify_result(ssl);
        QV_LOG(ERROR, "SSL failed to connect to remote host");
        if (v != X509_V_OK) {
            QV_LOG(INFO, "TLSMessageChannel::conn: certificate: " << X509_verify_cert_error_string(v));
        }
        failed = true;
        endSession();
        return false;
    }
    // This call returns a counted reference, hence the X509_free below.
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) {
        QV_LOG(INFO, "Failed to get peer certificate");
        endSession();
        return false;
    }
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
    QV_LOG(INFO, "Remote SSL certificate subject: " << subject);
    X509_free(cert);
    if (SSL_get_verify_result(ssl) != X509_V_OK) {
        endSession();
        return false;
    }
    return true;
}

bool TLSMessageChannel::conn(Hop& hop)
{
    if (ctx == nullptr) {
        return false;
    }
    // Set before connecting because handshake uses it for the name check and SNI. The address
    // overloads leave hostName as an earlier setHostName left it.
    setHostName(hop.getHost());
    if (!TCPMessageChannel::conn(hop)) {
        return false;
    }
    // connected is already true here, so after a failed handshake another conn on this channel
    // returns false.
    return handshake();
}

bool TLSMessageChannel::conn(sockaddr_in const& addr)
{
    if (ctx == nullptr || !TCPMessageChannel::conn(addr)) {
        return false;
    }
    return handshake();
}

bool TLSMessageChannel::conn(unsigned int ip, unsigned short port)
{
    if (ctx == nullptr || !TCPMessageChannel::conn(ip, port)) {
        return false;
    }
    return handshake();
}

bool TLSMessageChannel::send(void const* data, unsigned int len)
{
    if (ssl == nullptr) {
        return false;
    }
    SigPipeBlock block;
    int n = SSL_write(ssl, data, static_cast<int>(len));
    if (n <= 0) {
        int err = SSL_get_error(ssl, n);
        // Other errors, such as a write that would block, leave the session usable and failed
        // unset.
        if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) {
            failed = true;
        }
        ERR_clear_error();
        return false;
    }
    return true;
}

bool TLSMessageChannel::recv(void* buf, unsigned int& len)
{
    if (ssl == nullptr) {
        return false;
    }
    int n = SSL_read(ssl, buf, static_cast<int>(len));
    // A zero read without the peer's close notice can mark the session failed, yet is still
    // reported as the end of the stream: true with len 0.
    if (n < 0 || (n == 0 && SSL_get_error(ssl, n) != SSL_ERROR_ZERO_RETURN)) {
        int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) {
            failed = true;
        }
        ERR_clear_error();
        if (n < 0) {
            len = 0;
            return false;
        }
    }
    len = static_cast<unsigned int>(n);
    return true;
}

void TLSMessageChannel::shutdown()
{
    // Must precede close(), which sets socket to -1; endSession would then skip the close notice.
    endSession();
    close();
}

bool TLSMessageChannel::accept()
{
    if (ctx == nullptr) {
        return false;
    }
    endSession();
    ssl = SSL_new(ctx);
    if (ssl == nullptr) {
        return false;
    }
    SSL_set_fd(ssl, socket);
    // As server, no certificate is requested from the client.
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    // On failure ssl stays set with failed true, so a later shutdown() frees it without a close
    // notice.
    return runHandshake(false);
}
