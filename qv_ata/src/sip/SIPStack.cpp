// SIPStack: the object, its settings, socket set-up and lifecycle.
#include "SIPStack.h"

#include "ConfigManager.h"
#include "Lock.h"
#include "NetworkMonitor.h"
#include "OsipTrace.h"
#include "SIPDialog.h"
#include "SIPTransaction.h"
#include "TCPMessageChannel.h"
#include "TLSMessageChannel.h"
#include "Utils.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/ip.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

// Number for the next stack; it only grows, so a deleted stack's number is not given out again.
int SIPStack::currentId = 0;

namespace {

// How many ports init and rebindSocketAddress draw before they give up when
// every bind fails for a reason no port choice mends (an address that no
// interface carries).
const int MAX_PORT_DRAWS = 1000;

// OpenSSL asks here for the pass phrase of a private key. The result is the length without the
// terminator, and 0 means there is none. A phrase too long for the buffer is cut: 20 characters
// into a buffer of 16 gives 15 and the terminator.
int passPhraseCallback(char* buf, int size, int, void* userData)
{
    char const* phrase = static_cast<char const*>(userData);
    if (phrase == nullptr || size <= 0)
        return 0;
    int n = static_cast<int>(strlen(phrase));
    if (n > size - 1)
        n = size - 1;
    memcpy(buf, phrase, static_cast<size_t>(n));
    buf[n] = '\0';
    return n;
}

void setNonBlocking(int fd)
{
    if (fd < 0)
        return;
    // The present flags are read first so that adding O_NONBLOCK keeps the others.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Binds a drawn port only when no other socket holds it. With SO_REUSEADDR
// set, Linux binds a second UDP socket to a port another socket with the
// option holds, and the datagrams for it then reach only one of the two:
// the draw binds with the option off and sets it again afterwards. errno is
// that of the bind.
bool bindDrawn(int fd, unsigned int address, unsigned short port, bool (*bindTo)(int, unsigned int, unsigned short))
{
    int reuse = 0;
    socklen_t length = sizeof(reuse);
    // When the option cannot be read it counts as off, and then nothing is switched or restored.
    if (getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length) != 0)
        reuse = 0;
    int off = 0;
    if (reuse != 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof(off));
    bool bound = bindTo(fd, address, port);
    // Restoring the option may overwrite errno, and callers use the bind's errno to decide whether
    // another port is worth trying.
    int error = errno;
    if (reuse != 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    errno = error;
    return bound;
}

} // namespace

// Only sets up fields. The socket, the wake-up pair and the libosip2 context are made by init, and
// the TLS context on first use, so a stack can be configured before it touches the network.
// REGISTER, SUBSCRIBE and other requests count their CSeq separately, from different starting
// values.
SIPStack::SIPStack(unsigned short localPort_)
    : PThread(true), context(nullptr), sipSocket(-1), localPort(localPort_), stackNumber(0),
      shutdownInProgress(false), proxy(nullptr), obp(nullptr), port(0), useDNSSRV(false),
      transport(TRANSPORT_UDP), useTelUri(static_cast<SIPAccount::TEL_URI>(0)),
      specialFeature(SIPAccount::SF_STANDARD), ipTOS(0), enable100rel(false), validateMessage(false),
      removeObpFromRoute(false), compactHeader(false), allowSipFromProxyOnly(false),
      t1(TransactionTimers::T1_DEFAULT), t2(TransactionTimers::T2_DEFAULT), callIdCount(1),
      registerCSeq(2000), subscribeCSeq(20000), requestCSeq(10), registerChallenge(nullptr),
      lastNonce(nullptr), nonceCount(1), registrarAddress(0), registrarPort(0), tlsContext(nullptr)
{
    PThread::name = "SIPStack";
    proxyUrl[0] = host[0] = proxyRequire[0] = contact[0] = userId[0] = authId[0] = password[0] = '\0';
    name[0] = instanceId[0] = stunMessage[0] = realm[0] = '\0';
    registerCallId[0] = registerFromTag[0] = mwiSubscribeCallId[0] = '\0';
    for (TCPMessageChannel*& c : cache)
        c = nullptr;
    stackNumber = currentId++;
}

// Tears down from the outside in: the socket and connections first, then the TLS context, then
// dialogs and transactions, and the libosip2 context last, once nothing is linked to it.
SIPStack::~SIPStack()
{
    if (registerChallenge != nullptr)
        osip_message_free(registerChallenge);
    osip_free(lastNonce);
    // The exchange takes the descriptor out in one step, so no one who reads the field afterwards
    // finds a closed number.
    int fd = sipSocket.exchange(-1);
    if (fd != -1)
        close(fd);
    {
        Lock guard(connectionMutex);
        for (TCPMessageChannel*& c : cache) {
            if (c != nullptr) {
                c->shutdown();
                delete c;
                c = nullptr;
            }
        }
    }
    if (tlsContext != nullptr)
        SSL_CTX_free(tlsContext);
    if (proxy != nullptr)
        osip_route_free(proxy);
    if (obp != nullptr)
        osip_route_free(obp);

    // Entries nobody holds any more go with the stack; an entry still held
    // (a waiter or an event keeps a use count) is left to its holder and only
    // detached from the libosip2 context, which goes now.
    {
        Lock guard(stackMutex);
        // The retry queues give up their hold before the use counts are read below; otherwise a
        // transaction waiting only in a queue would look as if someone still held it.
        for (std::deque<SIPTransaction*>* q : {&pendingAuthRetry401, &pendingAuthRetry407, &pendingResend}) {
            for (SIPTransaction* t : *q)
                t->unlock();
            q->clear();
        }
        for (std::list<SIPDialog*>* l : {&callDialogs, &subscriptionDialogs}) {
            for (SIPDialog* d : *l) {
                if (d->getRefCount() == 0)
                    delete d;
                else
                    d->detachStack();  // its holder (a timer, a waiter) must not reach this stack
            }
            l->clear();
        }
        // The lookup tables refer to the dialogs handled above, so they are emptied together with
        // the list.
        callDialogsByCallId.clear();
        callIdOfDialog.clear();
        for (SIPTransaction* t : transactions) {
            if (t->getRefCount() == 0)
                delete t;
            else
                t->notifyForResponse(SIPTransaction::ERROR_KILLED);  // no answer can come any more
        }
        transactions.clear();
        if (context != nullptr) {
            for (osip_list_t* l : {&context->osip_ict_transactions, &context->osip_ist_transactions,
                                   &context->osip_nict_transactions, &context->osip_nist_transactions}) {
                // osip_list_remove only unlinks the entry and frees nothing. Transactions left to
                // their holders therefore stay valid after the context is released.
                while (!osip_list_eol(l, 0))
                    osip_list_remove(l, 0);
            }
            osip_release(context);
            context = nullptr;
        }
    }
}

// The first caller builds the context, and others arriving meanwhile wait for it. A failed build
// is not tried again: the result stays null for the life of this stack.
SSL_CTX* SIPStack::tlsContextForUse()
{
    std::call_once(tlsContextMade, [this] { makeTLSContext(); });
    return tlsContext;
}

// Only a failure to create the context itself leaves the stack without one. A missing or
// unreadable key or certificate is logged, and the context stays in use without it.
void SIPStack::makeTLSContext()
{
    ConfigManager* config = ConfigManager::getInstance();
    // The CA file is a device path; without one the system bundle is trusted.
    std::string caFile = config->getSipTlsCaFile() != nullptr ? qv_path(config->getSipTlsCaFile()) : std::string();
    tlsContext = TLSMessageChannel::newContext(caFile.empty() ? nullptr : caFile.c_str(),
                                               config->getSipTlsAllowTls10());
    if (tlsContext == nullptr)
        return;
    SSL_CTX_set_default_passwd_cb(tlsContext, passPhraseCallback);
    // OpenSSL keeps this pointer and not a copy of the text, so the configured password must stay
    // in place as long as the context may ask for it.
    SSL_CTX_set_default_passwd_cb_userdata(tlsContext, const_cast<char*>(config->getSSLPrivateKeyPassword()));

    char const* keyText = config->getSSLPrivateKey();
    EVP_PKEY* key = nullptr;
    if (keyText != nullptr && keyText[0] != '\0') {
        // The memory BIO reads the configured text where it lies, without copying it, so the text
        // must not change until the key has been parsed.
        BIO* bio = BIO_new_mem_buf(keyText, static_cast<int>(strlen(keyText) + 1));
        if (bio != nullptr) {
            key = PEM_read_bio_PrivateKey(bio, nullptr, passPhraseCallback,
                                          const_cast<char*>(config->getSSLPrivateKeyPassword()));
            BIO_free(bio);
        }
    }
    if (key == nullptr)
        QV_LOG(ERROR, "SIPStack::SIPStack: Failed to load SSL private key");

    char const* certText = config->getSSLCert();
    X509* cert = nullptr;
    if (certText != nullptr && certText[0] != '\0') {
        BIO* bio = BIO_new_mem_buf(certText, static_cast<int>(strlen(certText) + 1));
        if (bio != nullptr) {
            // Reads the first certificate in the text only; further ones after it are not loaded.
            cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
        }
    }
    if (cert == nullptr)
        QV_LOG(ERROR, "SIPStack::SIPStack: Failed to load SSL certificate");

    // The context keeps its own references to what it installs.
    if (cert != nullptr) {
        // The certificate is installed before the key, so OpenSSL compares the key with it and
        // refuses one that does not belong to it.
        SSL_CTX_use_certificate(tlsContext, cert);
        X509_free(cert);
    }
    if (key != nullptr) {
        SSL_CTX_use_PrivateKey(tlsContext, key);
        EVP_PKEY_free(key);
    }
    // OpenSSL keeps errors in a queue for each thread. Anything left from the loading above could
    // make a later SSL call on this thread look as if it had failed.
    ERR_clear_error();
}

// The WAN address in network byte order, as bindTo expects it. The monitor gives it in two 16-bit
// halves, the high one first: 0x0A01 and 0x0203 become 0x0A010203 before the conversion.
unsigned int SIPStack::wanAddress()
{
    NetworkMonitor::Halves wan = NetworkMonitor::getInstance()->getMyWANIPAddr();
    uint32_t host = (static_cast<uint32_t>(wan.half[0]) << 16) | wan.half[1];
    return htonl(host);
}

// The address must already be in network byte order, while the port is in host order and converted
// here. On failure errno is left as bind set it, for the callers to judge.
bool SIPStack::bindTo(int fd, unsigned int address, unsigned short p)
{
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(p);
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

void SIPStack::setSocketOptions(int fd)
{
    if (transport == TRANSPORT_UDP) {
        // Turns path MTU discovery off, so a SIP message larger than the path allows is fragmented
        // on its way instead of being refused or dropped.
        int dont = IP_PMTUDISC_DONT;
        setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof(dont));
    }
    // Zero leaves the system's default type of service in place.
    if (ipTOS != 0)
        setsockopt(fd, IPPROTO_IP, IP_TOS, &ipTOS, sizeof(ipTOS));
}

// Can be called again: the socket and the wake-up pair are replaced, while an existing libosip2
// context is kept along with its transactions. Returns false when no socket, port or context can
// be had; a missing wake-up pair is only logged.
bool SIPStack::init()
{
    // libosip2's trace lines go to the log, not to standard output.
    OsipTrace::install();
    // Built now so that loading the certificates does not delay the first connection.
    if (transport == TRANSPORT_TLS)
        tlsContextForUse();
    int old = sipSocket.exchange(-1);
    if (old != -1)
        close(old);

    int fd = socket(AF_INET, transport == TRANSPORT_UDP ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    if (transport == TRANSPORT_UDP) {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
            QV_LOG(ERROR, "SIPStack::init: Failed to set SO_REUSEADDR");
    }
    unsigned int address = wanAddress();
    unsigned short p = localPort.load();
    // The configured port is tried once. If it is taken, p becomes 0, the same as no port
    // configured, and the loop below draws a random one.
    if (p != 0 && !bindTo(fd, address, p))
        p = 0;
    for (int draws = 0; p == 0; ++draws) {
        if (draws == MAX_PORT_DRAWS) {
            QV_LOG(ERROR, "SIPStack::init: no local port could be bound");
            close(fd);
            return false;
        }
        // The remainder runs from 0 to RANDOM_PORT_SPAN - 1, so draws stay between
        // RANDOM_PORT_BASE and RANDOM_PORT_BASE + RANDOM_PORT_SPAN - 1.
        p = static_cast<unsigned short>(RANDOM_PORT_BASE + random() % RANDOM_PORT_SPAN);
        if (!bindDrawn(fd, address, p, &SIPStack::bindTo)) {
            // A port in use or not permitted may be cured by another draw. Any other error, such
            // as an address that no interface carries, would fail for every port, so the loop ends
            // at once.
            bool hopeless = errno != EADDRINUSE && errno != EACCES;
            p = 0;
            if (hopeless) {
                QV_LOG(ERROR, "SIPStack::init: cannot bind the WAN address: " << errno);
                close(fd);
                return false;
            }
        }
    }
    // Stores the port really bound, which may differ from the configured one; getAccount and the
    // connect event for incoming calls use this value.
    localPort = p;
    if (transport != TRANSPORT_UDP)
        listen(fd, 5);
    setSocketOptions(fd);
    // Published only when the socket is bound and its options are set, so other threads never pick
    // up a half-prepared one.
    sipSocket = fd;

    closeSocketPair();
    if (!createSocketPair()) {
        QV_LOG(WARNING, "SIPStack::init: Failed to create Unix socket pair");
    } else {
        // A wake-up never blocks the waker; a full pair already holds one.
        setNonBlocking(socketPair[0]);
        setNonBlocking(socketPair[1]);
    }

    // Callbacks are registered once, together with the context. A repeated init finds it set and
    // skips all of this.
    if (context == nullptr) {
        if (osip_init(&context) != OSIP_SUCCESS) {
            context = nullptr;
            QV_LOG(ERROR, "SIPStack::init: Failed to initialize SIP stack");
            return false;
        }
        osip_set_cb_send_message(context, &SIPStack::cb_snd_message);
        osip_set_kill_transaction_callback(context, OSIP_ICT_KILL_TRANSACTION, &SIPStack::cb_ict_kill_transaction);
        osip_set_kill_transaction_callback(context, OSIP_IST_KILL_TRANSACTION, &SIPStack::cb_ist_kill_transaction);
        osip_set_kill_transaction_callback(context, OSIP_NICT_KILL_TRANSACTION,
                                           &SIPStack::cb_nict_kill_transaction);
        osip_set_kill_transaction_callback(context, OSIP_NIST_KILL_TRANSACTION,
                                           &SIPStack::cb_nist_kill_transaction);
        // All four machines report a transport failure to the same callback.
        osip_set_transport_error_callback(context, OSIP_ICT_TRANSPORT_ERROR, &SIPStack::cb_transport_error);
        osip_set_transport_error_callback(context, OSIP_IST_TRANSPORT_ERROR, &SIPStack::cb_transport_error);
        osip_set_transport_error_callback(context, OSIP_NICT_TRANSPORT_ERROR, &SIPStack::cb_transport_error);
        osip_set_transport_error_callback(context, OSIP_NIST_TRANSPORT_ERROR, &SIPStack::cb_transport_error);

        // The INVITE and non-INVITE client machines share one callback for each class of response.
        osip_set_message_callback(context, OSIP_ICT_STATUS_1XX_RECEIVED, &SIPStack::cb_rcv1xx);
        osip_set_message_callback(context, OSIP_NICT_STATUS_1XX_RECEIVED, &SIPStack::cb_rcv1xx);
        osip_set_message_callback(context, OSIP_ICT_STATUS_2XX_RECEIVED, &SIPStack::cb_rcv2xx);
        osip_set_message_callback(context, OSIP_NICT_STATUS_2XX_RECEIVED, &SIPStack::cb_rcv2xx);
        osip_set_message_callback(context, OSIP_ICT_STATUS_3XX_RECEIVED, &SIPStack::cb_rcv3xx);
        osip_set_message_callback(context, OSIP_NICT_STATUS_3XX_RECEIVED, &SIPStack::cb_rcv3xx);
        osip_set_message_callback(context, OSIP_ICT_STATUS_4XX_RECEIVED, &SIPStack::cb_rcv4xx);
        osip_set_message_callback(context, OSIP_NICT_STATUS_4XX_RECEIVED, &SIPStack::cb_rcv4xx);
        osip_set_message_callback(context, OSIP_ICT_STATUS_5XX_RECEIVED, &SIPStack::cb_rcv5xx);
        osip_set_message_callback(context, OSIP_NICT_STATUS_5XX_RECEIVED, &SIPStack::cb_rcv5xx);
        osip_set_message_callback(context, OSIP_ICT_STATUS_6XX_RECEIVED, &SIPStack::cb_rcv6xx);
        osip_set_message_callback(context, OSIP_NICT_STATUS_6XX_RECEIVED, &SIPStack::cb_rcv6xx);
        // Every kind of incoming request goes to a single callback.
        for (int type : {OSIP_IST_INVITE_RECEIVED, OSIP_IST_ACK_RECEIVED, OSIP_NIST_REGISTER_RECEIVED,
                         OSIP_NIST_BYE_RECEIVED, OSIP_NIST_OPTIONS_RECEIVED, OSIP_NIST_INFO_RECEIVED,
                         OSIP_NIST_CANCEL_RECEIVED, OSIP_NIST_NOTIFY_RECEIVED, OSIP_NIST_SUBSCRIBE_RECEIVED,
                         OSIP_NIST_UNKNOWN_REQUEST_RECEIVED})
            osip_set_message_callback(context, type, &SIPStack::cb_rcvreq);
        osip_set_message_callback(context, OSIP_ICT_INVITE_SENT_AGAIN, &SIPStack::cb_rcvreqrexmit);
        osip_set_message_callback(context, OSIP_NICT_REQUEST_SENT_AGAIN, &SIPStack::cb_rcvreqrexmit);
        osip_set_message_callback(context, OSIP_ICT_STATUS_TIMEOUT, &SIPStack::cb_timeout);
        osip_set_message_callback(context, OSIP_NICT_STATUS_TIMEOUT, &SIPStack::cb_timeout);
        // Timer E follows the stack's T2 from its first transmission on;
        // Timer A counts from the INVITE's first transmission.
        osip_set_message_callback(context, OSIP_ICT_INVITE_SENT, &SIPStack::cb_reqsent);
        for (int type : {OSIP_NICT_REGISTER_SENT, OSIP_NICT_BYE_SENT, OSIP_NICT_OPTIONS_SENT,
                         OSIP_NICT_INFO_SENT, OSIP_NICT_CANCEL_SENT, OSIP_NICT_NOTIFY_SENT,
                         OSIP_NICT_SUBSCRIBE_SENT, OSIP_NICT_UNKNOWN_REQUEST_SENT})
            osip_set_message_callback(context, type, &SIPStack::cb_reqsent);
    }
    return true;
}

// Acts only on 0 over UDP, which asks for a move to a fresh random port; any other value changes
// nothing. The new socket is bound before the old one is touched, so if no port can be had, the
// stack keeps its present socket and port.
void SIPStack::setLocalPort(unsigned short p)
{
    if (p != 0 || transport != TRANSPORT_UDP)
        return;
    unsigned int address = wanAddress();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    unsigned short drawn = 0;
    for (int draws = 0; draws < MAX_PORT_DRAWS; ++draws) {
        // Draws from RANDOM_PORT_SPAN_WIDE, not the span that init and rebindSocketAddress use.
        drawn = static_cast<unsigned short>(RANDOM_PORT_BASE + random() % RANDOM_PORT_SPAN_WIDE);
        if (bindDrawn(fd, address, drawn, &SIPStack::bindTo))
            break;
        bool hopeless = errno != EADDRINUSE && errno != EACCES;
        // Zero marks the draw as failed, both for the next round and for the check after the loop.
        drawn = 0;
        if (hopeless)
            break;
    }
    if (drawn == 0) {
        close(fd);
        return;
    }
    localPort = drawn;
    replaceSocket(fd);
}

// Moves the UDP socket to the current WAN address, on the same port if possible and otherwise on a
// random one. The old socket and port number stay in use until a replacement is bound, so every
// early return leaves the stack as it was.
void SIPStack::rebindSocketAddress()
{
    if (transport != TRANSPORT_UDP)
        return;
    unsigned int address = wanAddress();
    // A socket already bound to that address and port stays: a new one
    // would change nothing but lose the datagrams waiting in the old one
    // (a change of the public address or of connectivity leaves the WAN
    // address as it was).
    {
        int current = sipSocket.load();
        sockaddr_in bound;
        socklen_t length = sizeof(bound);
        memset(&bound, 0, sizeof(bound));
        // All parts must agree: a socket exists, a port is known, and the system reports the same
        // address and port for it. If the address cannot be read, the socket is replaced.
        if (current != -1 && localPort.load() != 0 &&
            getsockname(current, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
            bound.sin_family == AF_INET && bound.sin_addr.s_addr == address &&
            ntohs(bound.sin_port) == localPort.load()) {
            QV_LOG(INFO, "SIPStack::rebindSocketAddress, still bound to port " << localPort.load());
            return;
        }
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        QV_LOG(ERROR, "SIPStack::rebindSocketAddress, error opening socket");
        return;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        QV_LOG(ERROR, "SIPStack, rebindSocketAddress, failed to set reuse flag");
    unsigned short p = localPort.load();
    if (p != 0) {
        if (bindTo(fd, address, p)) {
            QV_LOG(INFO, "SIPStack::rebindSocketAddress, bound to port " << p);
        } else {
            QV_LOG(ERROR, "SIPStack::rebindSocketAddress, failed to bind port " << p);
            p = 0;
        }
    }
    for (int draws = 0; p == 0; ++draws) {
        if (draws == MAX_PORT_DRAWS) {
            close(fd);
            return;
        }
        p = static_cast<unsigned short>(RANDOM_PORT_BASE + random() % RANDOM_PORT_SPAN);
        if (bindDrawn(fd, address, p, &SIPStack::bindTo)) {
            QV_LOG(INFO, "SIPStack::rebindSocketAddress, bound to random port " << p);
        } else {
            bool hopeless = errno != EADDRINUSE && errno != EACCES;
            QV_LOG(ERROR, "SIPStack::rebindSocketAddress, failed to bind random port " << p);
            p = 0;
            if (hopeless) {
                close(fd);
                return;
            }
            // A short pause between draws, so that a run of failures does not keep the processor
            // busy.
            safe_sleep(0, 200);
        }
    }
    localPort = p;
    // Options belong to the socket and not to its number, so they survive the dup2 in
    // replaceSocket.
    setSocketOptions(fd);
    replaceSocket(fd);
}

// Takes over fd: it is either closed after its socket has moved to the old number or becomes the
// stack's descriptor itself. The caller must not use or close it afterwards.
void SIPStack::replaceSocket(int fd)
{
    // The loop (and a sender) may hold the old descriptor number at this
    // moment: closing it would free the number for the next socket anyone
    // opens, whose data the loop would then read. The new socket takes the
    // old number instead (dup2 closes the old socket in the same step).
    // The loop's wait goes on watching the old socket (which it keeps open
    // until then): it is woken to watch the new one.
    {
        Lock guard(connectionMutex);
        int current = sipSocket.load();
        // Example: with the old socket on 7 and the new one on 12, dup2 makes 7 refer to the new
        // socket, and 12 is closed as a spare. The stored number stays 7.
        if (current != -1 && dup2(fd, current) == current) {
            close(fd);
        } else {
            if (current != -1)
                QV_LOG(ERROR, "SIPStack: cannot put the new SIP socket in place of the old: " << errno);
            sipSocket = fd;
        }
    }
    // Before init has made the pair there is no loop to wake.
    if (socketPair[1] != -1)
        wakeup();
}

// Returns without waiting for the thread to end. The flag is up during the wake-up so that the
// thread does not delete the stack while this method still uses it.
void SIPStack::shutdown()
{
    shutdownInProgress = true;
    // Cleared before the wake-up, so that the loop sees it when it wakes and does not go back to
    // waiting.
    running = false;
    wakeup();
    // The thread deletes the stack as soon as this is cleared: nothing of
    // the object may be touched afterwards.
    shutdownInProgress = false;
}

// Writes to the socket pair that the stack's loop watches, which ends its wait. Can be called from
// other threads, and does not block once init has made the pair non-blocking.
void SIPStack::wakeup()
{
    static const char message[] = "ready";
    if (!writeSocketPair(message, sizeof(message))) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;  // the pair is full of wake-ups already
        QV_LOG(WARNING, "SIPStack::wakeup: Failed to wake up SIP stack: " << errno);
    }
}

// The field must hold capacity + 1 bytes. Longer text is cut without notice: with a capacity of
// 63, a text of 80 characters keeps its first 63, and the terminator goes to index 63. Null
// empties the field.
void SIPStack::copyText(char* field, unsigned int capacity, char const* text)
{
    // The stack's thread reads these while it handles a message, under the
    // stack lock; signalling control sets them up again on its own thread.
    Lock guard(stackMutex);
    if (text == nullptr) {
        field[0] = '\0';
        return;
    }
    strncpy(field, text, capacity);
    // strncpy writes no terminator when the text fills the capacity, so it is always set here.
    field[capacity] = '\0';
}

void SIPStack::setProxyUrl(char const* text)
{
    // The size must be taken here, where the field is still an array, since copyText sees only a
    // pointer. One byte is held back for the terminator; the setters below do the same.
    copyText(proxyUrl, sizeof(proxyUrl) - 1, text);
}

void SIPStack::setHost(char const* text)
{
    copyText(host, sizeof(host) - 1, text);
}

void SIPStack::setProxyRequire(char const* text)
{
    copyText(proxyRequire, sizeof(proxyRequire) - 1, text);
}

void SIPStack::setContact(char const* text)
{
    copyText(contact, sizeof(contact) - 1, text);
}

void SIPStack::setUserId(char const* text)
{
    copyText(userId, sizeof(userId) - 1, text);
}

void SIPStack::setAuthId(char const* text)
{
    copyText(authId, sizeof(authId) - 1, text);
}

void SIPStack::setPassword(char const* text)
{
    copyText(password, sizeof(password) - 1, text);
}

void SIPStack::setName(char const* text)
{
    copyText(name, sizeof(name) - 1, text);
}

void SIPStack::setInstanceId(char const* text)
{
    copyText(instanceId, sizeof(instanceId) - 1, text);
}

void SIPStack::setRealm(char const* text)
{
    copyText(realm, sizeof(realm) - 1, text);
}

void SIPStack::setSTUNMessage(char const* text)
{
    copyText(stunMessage, sizeof(stunMessage) - 1, text);
}

void SIPStack::setMWISubscribeCallId(char const* callId)
{
    copyText(mwiSubscribeCallId, sizeof(mwiSubscribeCallId) - 1, callId);
}

// Null text, or text that libosip2 cannot parse, clears the route instead of keeping the old one.
// Parsing happens before the lock is taken, so connectionMutex is held only for the exchange. The
// old route is freed there, so a pointer to it must not be kept beyond the lock.
void SIPStack::replaceRoute(osip_route_t*& field, char const* text)
{
    osip_route_t* route = nullptr;
    if (text != nullptr) {
        if (osip_route_init(&route) == OSIP_SUCCESS && osip_route_parse(route, text) != OSIP_SUCCESS) {
            osip_route_free(route);
            route = nullptr;
        }
    }
    Lock guard(connectionMutex);
    if (field != nullptr)
        osip_route_free(field);
    field = route;
}

void SIPStack::setProxy(char const* text)
{
    replaceRoute(proxy, text);
}

void SIPStack::setObpUrl(char const* text)
{
    replaceRoute(obp, text);
}

char const* SIPStack::getSIPTransport() const
{
    switch (transport) {
    case TRANSPORT_TCP:
        return "TCP";
    case TRANSPORT_TLS:
        return "TLS";
    // UDP, and also any value outside the known transports.
    default:
        return "UDP";
    }
}

namespace {

// Atomic because the hook may be set on one thread while another looks up an account.
std::atomic<int (*)(int)> g_accountOfLocalPort{nullptr};

} // namespace

// Without a hook the answer is -1, which accountOfPort turns into no account.
int SIPStack::accountOfLocalPort(int localPort)
{
    // Loaded once, so the pointer tested is also the one called, even if the hook is changed in
    // between.
    int (*hook)(int) = g_accountOfLocalPort.load();
    return hook != nullptr ? hook(localPort) : -1;
}

void SIPStack::setAccountOfLocalPortHook(int (*hook)(int localPort))
{
    g_accountOfLocalPort.store(hook);
}

// Checks the range before asking the configuration, so an unknown port such as -1 gives null.
SIPAccount* SIPStack::accountOfPort(int port)
{
    if (port < 0 || port >= ConfigManager::PORTS)
        return nullptr;
    ConfigManager* cm = ConfigManager::getInstance();
    return cm != nullptr ? cm->getSIPAccountByPort(port) : nullptr;
}

// Goes from the bound local port through the hook to the account's port, and from there to the
// configured account. Null when a step finds nothing, so callers must check. The result can change
// after a move to another local port.
SIPAccount* SIPStack::getAccount() const
{
    return accountOfPort(accountOfLocalPort(localPort.load()));
}

char const* SIPStack::getMethodString(METHOD method)
{
    // The order must follow the METHOD enumeration, because the value is used as the index. The
    // assertion below catches a missing or extra name but not two that are swapped.
    static char const* const names[] = {"ACK",     "BYE",       "CANCEL", "INFO",     "INVITE",
                                        "MESSAGE", "NOTIFY",    "OPTIONS", "PUBLISH", "SUBSCRIBE",
                                        "REFER",   "REGISTER",  "UPDATE", "PRACK"};
    static_assert(sizeof(names) / sizeof(names[0]) == METHOD_PRACK + 1, "one name per method");
    if (method < METHOD_ACK || method > METHOD_PRACK)
        return "UNKNOWN";
    return names[method];
}

// Null for a code libosip2 has no phrase for; the response builder then falls back on its own
// texts, such as the one for 433.
char const* SIPStack::getResponseReason(int code)
{
    return osip_message_get_reason(code);
}
