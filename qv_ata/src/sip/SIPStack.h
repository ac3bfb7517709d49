// The SIP user agent core of one account: its thread, its SIP socket and
// wake-up socket pair, a libosip2 context with the stack's callbacks, the
// lists of dialogs and transactions, the cache of TCP and TLS connections,
// the counters from which requests are built and the queues through which
// callbacks defer work to the loop.
//
// Life (signalling control drives it):
//   SIPStack* s = new SIPStack(localPort);   // 0: a random port at init
//   s->setSIPTransport(TRANSPORT_UDP);
//   s->setIPTOS(tos);
//   s->init();                               // socket, pair, libosip2 context
//   s->setProxyUrl(...); ...                 // the account's settings
//   s->start(PThread::PRIORITY_NORMAL);      // run(): the loop
//   ...
//   s->shutdown();                           // the thread ends and deletes the stack
//
// Threads: only the stack's thread reads the account's sockets and runs
// libosip2's state machines and timers, so every libosip2 callback runs on
// it. Other threads hand requests and responses to transactions under the
// stack lock and then call wakeup().
//
// Locks: the stack lock (lock/unlock, recursive) guards the libosip2
// context and the dialog and transaction lists. The connection lock
// (recursive) guards the connection cache and every send. Order: the stack
// lock before the connection lock, never the reverse. sendMessage never
// takes the stack lock, so a thread that holds a lock the stack thread
// takes under the stack lock may still send.
//
// The implementation is spread over SIPStack.cpp (object, settings,
// lifecycle), SIPStackLoop.cpp (thread and receive), SIPStackSend.cpp (send
// path, connection cache, keep-alive), SIPStackRegistry.cpp (lists and
// lookups) and SIPStackCallbacks.cpp (libosip2 callbacks).
#pragma once

#include "OsipInclude.h"
#include "PMutex.h"
#include "PThread.h"
#include "SIPAccount.h"
#include "Transport.h"

#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class MessageChannel;
class SIPClientTransaction;
class SIPDialog;
class SIPMessage;
class SIPRequest;
class SIPServerTransaction;
class SIPTransaction;
class TCPMessageChannel;

class SIPStack : public PThread {
public:
    enum METHOD : int {
        METHOD_ACK = 0,
        METHOD_BYE = 1,
        METHOD_CANCEL = 2,
        METHOD_INFO = 3,
        METHOD_INVITE = 4,
        METHOD_MESSAGE = 5,
        METHOD_NOTIFY = 6,
        METHOD_OPTIONS = 7,
        METHOD_PUBLISH = 8,
        METHOD_SUBSCRIBE = 9,
        METHOD_REFER = 10,
        METHOD_REGISTER = 11,
        METHOD_UPDATE = 12,
        METHOD_PRACK = 13,
    };

    static const int CACHE_SLOTS = 10;
    static const int RECEIVE_BUFFER_SIZE = 4096;
    static const int MAX_WAIT_SECONDS = 15;
    static const int DNS_SRV_MAX_TRANSMISSIONS = 4;
    // Random local ports: init and rebindSocketAddress draw from 10000 to
    // 49999, setLocalPort(0) from 10000 to 59999.
    static const int RANDOM_PORT_BASE = 10000;
    static const int RANDOM_PORT_SPAN = 40000;
    static const int RANDOM_PORT_SPAN_WIDE = 50000;

    // Every constructed stack takes the value as its number, then adds 1.
    static int currentId;

    explicit SIPStack(unsigned short localPort);
    ~SIPStack() override;

    // Opens and binds the SIP socket, makes the wake-up pair and the
    // libosip2 context and registers the callbacks. True on success.
    bool init();
    // The thread body (the loop).
    void run() override;
    // Asks the thread to end; it deletes the stack when it has. The caller
    // forgets the stack afterwards.
    void shutdown();
    // Makes the loop leave its wait now (any thread).
    void wakeup();
    // UDP stacks: with 0, a new socket on a random port (10000-59999).
    // Anything else, and every call on a TCP or TLS stack, changes nothing.
    void setLocalPort(unsigned short port);
    // UDP stacks: a new socket on the current WAN address.
    void rebindSocketAddress();
    // (Both keep the old socket when no new one can be bound; the new
    // socket takes the old one's descriptor number.)

    void lock() { stackMutex.lock(); }
    void unlock() { stackMutex.unlock(); }
    // True on the stack's own thread (its loop).
    bool onStackThread() const { return pthread_equal(pthread_self(), threadId) != 0; }

    osip_t* getContext() const { return context; }
    int getSocket() const { return sipSocket.load(); }
    unsigned short getLocalPort() const { return localPort.load(); }
    int getStackNumber() const { return stackNumber; }

    // Account settings. Texts are copied into fixed fields (at most the
    // capacity; null empties) under the stack lock, which the stack's
    // thread holds while it reads them; the other settings are atomic.
    void setProxyUrl(char const* text);
    char const* getProxyUrl() const { return proxyUrl; }
    void setHost(char const* text);
    char const* getHost() const { return host; }
    void setProxyRequire(char const* text);
    char const* getProxyRequire() const { return proxyRequire; }
    // Routes parsed from "<sip:host:port>" (outbound proxy with ";lr");
    // a text that does not parse leaves no route. Replaced under the
    // connection lock, which the send path holds.
    void setProxy(char const* text);
    osip_route_t* getProxy() const { return proxy; }
    void setObpUrl(char const* text);
    osip_route_t* getObp() const { return obp; }
    void setPort(unsigned short p) { port = p; }
    unsigned short getPort() const { return port; }
    void setContact(char const* text);
    char const* getContact() const { return contact; }
    void setUserId(char const* text);
    char const* getUserId() const { return userId; }
    void setAuthId(char const* text);
    char const* getAuthId() const { return authId; }
    void setPassword(char const* text);
    char const* getPassword() const { return password; }
    void setName(char const* text);
    char const* getName() const { return name; }
    void setInstanceId(char const* text);
    void setSTUNMessage(char const* text);
    // Digest realm of the gateway's own challenges made by the general
    // response builder.
    void setRealm(char const* text);
    char const* getRealm() const { return realm; }
    char const* getSTUNMessage() const { return stunMessage; }
    void setUseDNSSRV(bool on) { useDNSSRV = on; }
    bool getUseDNSSRV() const { return useDNSSRV; }
    // Before init.
    void setSIPTransport(TRANSPORT t) { transport = t; }
    TRANSPORT getTransport() const { return transport; }
    // "TCP", "TLS" or "UDP".
    char const* getSIPTransport() const;
    void setUseTelUri(SIPAccount::TEL_URI mode) { useTelUri = mode; }
    SIPAccount::TEL_URI getUseTelUri() const { return useTelUri; }
    void setSpecialFeature(SIPAccount::SPECIAL_FEATURE f) { specialFeature = f; }
    SIPAccount::SPECIAL_FEATURE getSpecialFeature() const { return specialFeature; }
    // Before init; 0 keeps the system default.
    void setIPTOS(int tos) { ipTOS = tos; }
    void setEnable100rel(bool on) { enable100rel = on; }
    bool getEnable100rel() const { return enable100rel; }
    void setValidateMessage(bool on) { validateMessage = on; }
    bool getValidateMessage() const { return validateMessage; }
    void setRemoveObpFromRoute(bool on) { removeObpFromRoute = on; }
    bool getRemoveObpFromRoute() const { return removeObpFromRoute; }
    void setCompactHeader(bool on) { compactHeader = on; }
    bool getCompactHeader() const { return compactHeader; }
    void setAllowSipFromProxyOnly(bool on) { allowSipFromProxyOnly = on; }
    bool getAllowSipFromProxyOnly() const { return allowSipFromProxyOnly; }
    // T1 and T2 in ms; transactions made afterwards take them.
    void setT1(int ms) { t1 = ms; }
    int getT1() const { return t1.load(); }
    void setT2(int ms) { t2 = ms; }
    int getT2() const { return t2.load(); }

    // Request state. The builders change it under the stack lock; these
    // take it too.
    unsigned int getCallIdCount() const { return callIdCount; }
    void setCallIdCount(unsigned int n) { stackMutex.lock(); callIdCount = n; stackMutex.unlock(); }
    void incrementRegisterCSeq() { stackMutex.lock(); ++registerCSeq; stackMutex.unlock(); }
    void setMWISubscribeCallId(char const* callId);
    void resetMWISubscribeCallId() { stackMutex.lock(); mwiSubscribeCallId[0] = '\0'; stackMutex.unlock(); }

    static char const* getMethodString(METHOD method);
    // The standard reason phrase of a status code, or null.
    static char const* getResponseReason(int code);

    // Accounts. Signalling control knows which account (0-15) listens on a
    // local SIP port and answers through a hook it sets when it starts;
    // without a hook the answer is -1.
    static int accountOfLocalPort(int localPort);
    static void setAccountOfLocalPortHook(int (*hook)(int localPort));
    // The configuration record of an FXS port's account, or null for a
    // port outside 0-15 (a transaction or dialog that serves no port).
    static SIPAccount* accountOfPort(int port);
    // The record of the account this stack serves (its local port through
    // the hook), or null.
    SIPAccount* getAccount() const;

    // Registry (SIPStackRegistry.cpp). Lookups hold the stack lock while
    // they walk and return the first fit or null; a returned pointer stays
    // valid only while the caller holds the stack lock or a use count.
    void addTransaction(SIPTransaction* transaction);
    void addCallDialog(SIPDialog* dialog);
    void addSubscriptionsDialog(SIPDialog* dialog);
    SIPDialog* findCallDialogById(unsigned int id);
    SIPDialog* findCallDialogByCallId(char const* callId);
    // The call dialog with this Call-ID, local tag and remote tag (the
    // dialog an INVITE with Replaces names, RFC 3891).
    SIPDialog* findCallDialogByIds(char const* callId, char const* localTag, char const* remoteTag);
    SIPDialog* findCallDialogByPortAndChannel(int port, int channel);
    SIPDialog* findConfirmedDialogByPortAndChannel(int port, int channel);
    SIPDialog* findSubscribeDialogByCallId(char const* callId);
    SIPDialog* findMWISubscriberDialog();
    SIPTransaction* findTransactionById(int id);
    SIPTransaction* findCallTransactionToCancel(SIPRequest* cancel);
    int getNumCallDialogs();
    // The call dialogs that are not over: an ended dialog (terminated or
    // cancelled) stays listed until its transactions and delay have passed
    // but is no call any more; the call-dialog limits count these.
    int getNumLiveCallDialogs();
    // The same count over the dialogs listed up to this one (itself
    // included): an offer is weighed against the calls that came before it,
    // not against offers that arrived after it and are not yet decided.
    // All of them when the dialog is not listed.
    int getNumLiveCallDialogsUpTo(SIPDialog const* dialog);
    // Takes the first listed transaction with the same libosip2 id out of
    // the list; nothing is deleted.
    void removeTransaction(SIPTransaction* transaction);
    // A new client transaction, listed; it gets its libosip2 transaction
    // when its request is sent.
    SIPClientTransaction* createTransaction();
    // Number of transactions in the stack's own list (tests, logs).
    int getNumTransactions();
    // A libosip2 transaction of this stack ended (kill callbacks): the
    // loop looks at the listed transactions within 100 ms.
    void transactionEnded() { sweepTransactions.store(true); }

    // Send path (SIPStackSend.cpp).
    static int cb_snd_message(osip_transaction_t* tr, osip_message_t* msg, char* host, int port, int socket);
    static int snd_message(osip_transaction_t* tr, osip_message_t* msg, char* host, int port, int socket,
                           SIPStack* stack);
    // Sends outside any transaction on the stack's socket or connections;
    // the caller keeps the message. 0 sent, -1 not sent.
    int sendMessage(osip_message_t* msg);
    // Connection cache. findCachedConnection and getCachedConnection need
    // the connection lock held (lockConnections).
    int findCachedConnection(unsigned int ip, unsigned short port);
    int addCachedConnection(TCPMessageChannel* channel);
    TCPMessageChannel* getCachedConnection(int slot) const { return cache[slot]; }
    void closeCachedConnection();
    void lockConnections() { connectionMutex.lock(); }
    void unlockConnections() { connectionMutex.unlock(); }
    // One keep-alive toward the registrar: CR LF CR LF on the TCP or TLS
    // connection, a 20-byte STUN Binding Request over UDP; never scrambled.
    void keepAlive();
    unsigned int getRegistrarAddress() const { return registrarAddress; }
    unsigned short getRegistrarPort() const { return registrarPort; }

    // Receive path (SIPStackLoop.cpp): reads what waits on a socket and
    // parses every complete message in it; false when a connection ended.
    bool receiveMessage(int socket, char* buffer);
    // Parses and dispatches one message; length counts the bytes from text
    // to the end of the data read.
    void parseMessage(char const* text, unsigned int length, sockaddr_in from, unsigned int fromLength);
    // Length of the first complete message of a stream buffer (header, CR LF
    // CR LF and body), or 0 when the data holds no complete message.
    static unsigned int streamMessageLength(char const* data, unsigned int length);

    // Dispatch of a new request that matched no transaction (SIPStackIncoming.cpp):
    // makes its server transaction, applies the acceptance rules and hands
    // the request to its dialog, to SIPTransaction::process or to the
    // stack's own out-of-dialog NOTIFY handling. Takes the event. The result
    // is a server transaction the caller lists (addTransaction), or null.
    SIPServerTransaction* handleMessage(osip_event_t* event);

    // Digest authentication (SIPStackAuth.cpp).
    // Keeps a copy of a 401/407 answer to one of our REGISTERs (stale
    // removed) for the pre-emptive credentials of later REGISTERs.
    void saveRegisterChallenge(osip_message_t* response);
    // Replaces the request's credentials by answers to every challenge of
    // the response; false when the response has no challenge.
    bool addAuthInfo(osip_message_t* request, osip_message_t* response);
    bool createAuthorizationHeader(osip_message_t* request, osip_www_authenticate_t* challenge,
                                   osip_authorization_t** out);
    bool createProxyAuthorizationHeader(osip_message_t* request, osip_proxy_authenticate_t* challenge,
                                        osip_proxy_authorization_t** out);
    // True when the request's first Authorization answers one of this
    // gateway's own challenges (nonce made by makeNonce, fresh, unused).
    bool authenticate(osip_message_t* request);
    bool authenticate(SIPRequest* request);
    // True when the challenge (a 401 or 407 to the transaction's request)
    // may be answered with the account's credentials: it came from one of
    // the account's servers (in any realm), or from the target a 3xx of one
    // of them named. A far end could otherwise collect our digest answers
    // for guessing offline.
    bool acceptsChallenge(SIPTransaction* transaction, osip_message_t* challenge);
    // The nonce of the gateway's own 401 challenges, written into buffer
    // (NUL-terminated, cut to size): it starts with the decimal time in
    // seconds and cannot be forged.
    static void makeNonce(char* buffer, size_t size);

    // Request builders (SIPStackRequests.cpp). Each returns a new request
    // (the caller owns wrapper and message) or null.
    SIPMessage* createRequest(METHOD method);
    SIPRequest* createInviteRequest(char const* to, bool anonymous);
    SIPRequest* createInviteRequest(unsigned short const* ip, char const* target);
    SIPRequest* createRegisterRequest(int expires);
    SIPRequest* createUnRegisterRequest();
    SIPRequest* createMWISubscribeRequest(int expires);
    // Request-URI and Route of a new request for the outbound proxy.
    static void addRecordRoute(osip_message_t* message, char const* routeText, char const* proxyText,
                               osip_from_t* outboundProxy);
    void addRecordRoute(osip_message_t* message, char const* routeText);
    void addRecordRoute(osip_message_t* message, osip_uri_t* uri);
    // The Contact of a message that names this stack, else the first, else null.
    osip_contact_t* getContact(osip_message_t* message);
    // New arrays; the caller releases them with delete[].
    static char* encodeURI(char const* text);
    static char* decodeURI(char const* text);
    // First case-insensitive occurrence of pattern in text, or null; an
    // empty or missing pattern gives the text itself.
    static char const* stristr(char const* text, char const* pattern);
    bool isMessegeFromAllowedProxy(char* host, unsigned int address, unsigned short port);
    // True when the address (network byte order) and port are one of the
    // servers of this stack's account: the proxy address, proxy route and
    // outbound proxy route signalling control gave the stack, or the
    // account's configured proxy, outbound proxy or failover server; each
    // given as an address or as a name the resolver found this address for
    // (an SRV target with its own port). Only such a source may assert a
    // caller's identity, send unsolicited message summaries, refer our calls
    // elsewhere or challenge our requests.
    bool isFromAccountServer(unsigned int address, unsigned short port);
    char const* getMWISubscribeCallId() const { return mwiSubscribeCallId; }

    // Response handling (SIPStackCallbacks.cpp).
    void handle2xxForRegister(SIPTransaction* transaction, osip_message_t* response);
    void handle2xxForSubscribe(SIPTransaction* transaction, osip_message_t* response);
    void handle2xxForInvite(SIPTransaction* transaction, osip_message_t* response);
    // A 2xx to INVITE that matched no transaction (a retransmission or another fork).
    void handle2xxForInvite(osip_message_t* response);
    // Abandons the outgoing call of a port and line (signalling thread).
    void cancelCall(int port, int channel);

    // libosip2 callbacks (SIPStackCallbacks.cpp).
    static void cb_rcv1xx(int type, osip_transaction_t* tr, osip_message_t* msg);
    static void cb_rcv2xx(int type, osip_transaction_t* tr, osip_message_t* msg);
    static void cb_rcv3xx(int type, osip_transaction_t* tr, osip_message_t* msg);
    static void cb_rcv4xx(int type, osip_transaction_t* tr, osip_message_t* msg);
    static void cb_rcv5xx(int type, osip_transaction_t* tr, osip_message_t* msg);
    static void cb_rcv6xx(int type, osip_transaction_t* tr, osip_message_t* msg);
    static void cb_rcvreq(int type, osip_transaction_t* tr, osip_message_t* msg);
    static void cb_rcvreqrexmit(int type, osip_transaction_t* tr, osip_message_t* msg);
    static void cb_reqsent(int type, osip_transaction_t* tr, osip_message_t* msg);
    static void cb_timeout(int type, osip_transaction_t* tr, osip_message_t* msg);
    static void cb_ict_kill_transaction(int type, osip_transaction_t* tr);
    static void cb_ist_kill_transaction(int type, osip_transaction_t* tr);
    static void cb_nict_kill_transaction(int type, osip_transaction_t* tr);
    static void cb_nist_kill_transaction(int type, osip_transaction_t* tr);
    static void cb_transport_error(int type, osip_transaction_t* tr, int error);

    // Deferred work: transactions the loop handles after its libosip2 pass
    // (each holds a use count while queued). Filled by callbacks, which run
    // on the stack thread, or on a signalling thread inside sendICT.
    void queueAuthRetry(SIPTransaction* transaction, int statusCode);
    void queueResend(SIPTransaction* transaction);

protected:
    // The stack that owns a libosip2 transaction (through its wrapper).
    static SIPStack* stackOf(osip_transaction_t* tr);

private:
    // The start of every REGISTER (SIPStackRequests.cpp): To and From name
    // the account (From with the display name when given and the tag all of
    // this stack's REGISTERs share), Request-URI and Route for the proxy.
    SIPRequest* createRegisterBase(char const* displayName);
    void makeTLSContext();
    // The TLS context, made on first use: by init() for a TLS stack, by the
    // first TLS connection of any other (a Route may name TLS). A stack that
    // never speaks TLS makes none, and so reads no CA file.
    SSL_CTX* tlsContextForUse();
    // The WAN address in network byte order.
    static unsigned int wanAddress();
    // Opens the SIP socket per transport; -1 on failure.
    int openSocket();
    static bool bindTo(int fd, unsigned int address, unsigned short port);
    void setSocketOptions(int fd);
    void copyText(char* field, unsigned int capacity, char const* text);
    void replaceRoute(osip_route_t*& field, char const* text);
    // EventSigFailover for this stack's account when it has a failover server.
    void postFailover();

    // The steps of snd_message (SIPStackSend.cpp), all under the connection
    // lock: where the message goes, the outbound proxy's Route taken out,
    // the channel it leaves on (opening a connection when needed), the send.
    struct SendTarget {
        std::string host;
        int port = 0;
        char const* protocol = "";  // the Via's transport, or the stream stack's own
        int defaultPort = 5060;
        bool request = false;
        bool isRegister = false;
    };
    bool chooseDestination(SIPTransaction* wrapper, osip_message_t* msg, osip_via_t* via, char const* host,
                           int port, SendTarget& target);
    void stripOutboundProxyRoute(SIPTransaction* wrapper, osip_message_t* msg, SendTarget const& target);
    // The channel of the send and whether the caller deletes it after the
    // send (UDP) or the cache keeps it (TCP, TLS); null when nothing can go.
    MessageChannel* channelFor(SIPTransaction* wrapper, osip_message_t* msg, osip_via_t* via,
                               SendTarget const& target, bool& owned);
    TCPMessageChannel* responseConnection(osip_via_t* via, int port);
    TCPMessageChannel* connectStream(SIPTransaction* wrapper, osip_message_t* msg, SendTarget const& target,
                                     sockaddr_in const& addr, bool tls);
    int sendText(MessageChannel* channel, char* text, size_t length);

    // One pass of the loop and its parts (SIPStackLoop.cpp).
    void loopPass(char* buffer);
    void acceptConnection();
    void readCachedConnections(char* buffer, fd_set const& readSet);
    void runDeferredWork();
    void collect();
    // First stage of receiveMessage: the read (the connection lock held).
    // The length read (a stream read of any length; the connection frames
    // it); 0 at the end of a stream, or for a datagram too short or too long
    // to be a message; -1 on a read error. A connection ends on 0 and -1.
    int readSocket(int socket, char* buffer, sockaddr_in& from);
    // Dispatch of handleMessage (SIPStackIncoming.cpp), under the stack
    // lock: into a call dialog, outside call dialogs, NOTIFY outside dialogs.
    SIPServerTransaction* dispatchInCall(SIPDialog* dialog, SIPServerTransaction* transaction,
                                         osip_event_t* own, SIPRequest& request);
    SIPServerTransaction* dispatchOutside(SIPServerTransaction* transaction, osip_event_t* own,
                                          SIPRequest& request);
    SIPServerTransaction* notifyOutside(SIPServerTransaction* transaction, osip_event_t* own,
                                        SIPRequest& request);
    // Second stage: a datagram is descrambled, its Content-Length checked
    // and parsed; a stream message (stream true) was framed by its
    // connection and is parsed.
    void dispatchData(char* data, unsigned int length, sockaddr_in const& from, bool stream);
    // Puts the bound socket fd in place of the SIP socket, under the same
    // descriptor number when there is one.
    void replaceSocket(int fd);

    osip_t* context;
    std::atomic<int> sipSocket;
    std::atomic<unsigned short> localPort;
    int stackNumber;
    std::atomic<bool> shutdownInProgress;
    PMutex stackMutex;
    mutable PMutex connectionMutex;

    std::list<SIPDialog*> callDialogs;
    // The call dialogs by the Call-ID they had when listed (in list order;
    // a dialog's Call-ID never changes, but its record may go, so a find
    // compares it again), and the key each was listed under: finds by
    // Call-ID do not walk every dialog. Stack lock.
    std::unordered_map<std::string, std::vector<SIPDialog*>> callDialogsByCallId;
    std::unordered_map<SIPDialog*, std::string> callIdOfDialog;
    void unindexCallDialog(SIPDialog* dialog);
    // The listed call dialogs whose Call-ID is callId, in list order.
    std::vector<SIPDialog*> const* callDialogsWithCallId(char const* callId) const;
    std::list<SIPDialog*> subscriptionDialogs;
    std::list<SIPTransaction*> transactions;
    // Loop bookkeeping (SIPStackLoop.cpp, stack thread): the listed
    // transactions are looked at shortly after one ended and once a second,
    // not on every pass; the counts last logged; when libosip2's timers are
    // to run next.
    std::atomic<bool> sweepTransactions{false};
    struct timeval lastSweep = {0, 0};
    size_t loggedTransactions = 0;
    size_t loggedCallDialogs = 0;
    long long timersDueUs = 0;  // libosip2 clock, microseconds; 0: not known
    // Sender of the message being dispatched (stack lock): address in
    // network byte order, port in host byte order; the server transaction
    // made for a request keeps them (SIPTransaction::setSource).
    unsigned int dispatchAddress = 0;
    unsigned short dispatchPort = 0;

    char proxyUrl[257];
    char host[129];
    char proxyRequire[257];
    osip_route_t* proxy;
    osip_route_t* obp;
    std::atomic<unsigned short> port;
    char contact[257];
    char userId[65];
    char authId[65];
    char password[65];
    char name[129];
    char instanceId[128];
    char stunMessage[64];
    char realm[129];
    std::atomic<bool> useDNSSRV;
    TRANSPORT transport;
    std::atomic<SIPAccount::TEL_URI> useTelUri;
    std::atomic<SIPAccount::SPECIAL_FEATURE> specialFeature;
    int ipTOS;
    std::atomic<bool> enable100rel;
    std::atomic<bool> validateMessage;
    std::atomic<bool> removeObpFromRoute;
    std::atomic<bool> compactHeader;
    std::atomic<bool> allowSipFromProxyOnly;
    std::atomic<int> t1;
    std::atomic<int> t2;

    unsigned int callIdCount;
    char registerCallId[65];
    char registerFromTag[65];
    char mwiSubscribeCallId[65];
    unsigned int registerCSeq;
    unsigned int subscribeCSeq;
    unsigned int requestCSeq;

    osip_message_t* registerChallenge;
    char* lastNonce;  // osip allocator
    unsigned int nonceCount;
    // Guards the challenge, nonce and count above and the used nonces.
    PMutex authMutex;
    // Nonces of our own challenges already accepted once (single use),
    // with the time each was made.
    std::list<std::pair<long, std::string>> usedNonces;

    std::atomic<unsigned int> registrarAddress;
    std::atomic<unsigned short> registrarPort;
    TCPMessageChannel* cache[CACHE_SLOTS];
    SSL_CTX* tlsContext;
    std::once_flag tlsContextMade;

    PMutex deferredMutex;  // guards the three queues; never held across a call out
    std::deque<SIPTransaction*> pendingAuthRetry401;
    std::deque<SIPTransaction*> pendingAuthRetry407;
    std::deque<SIPTransaction*> pendingResend;
};
