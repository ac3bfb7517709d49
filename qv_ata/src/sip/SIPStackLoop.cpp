// SIPStack: the thread loop, the collection of finished dialogs and
// transactions, the deferred work of the callbacks, and the reading of the
// account's sockets.
#include "SIPStack.h"

#include "Crypto.h"
#include "DNS.h"
#include "Lock.h"
#include "OsipTrace.h"
#include "SIPDialog.h"
#include "SIPParser.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPServerTransaction.h"
#include "SIPTransaction.h"
#include "STUN.h"
#include "TCPMessageChannel.h"
#include "TLSMessageChannel.h"
#include "dbgstream.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/ip.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// The shortest read that can hold a SIP message.
const unsigned int MIN_MESSAGE = 11;

char const* dotted(unsigned int address, char* buf, size_t size)
{
    in_addr a;
    a.s_addr = address;
    return inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(size));
}

// Special feature 108: received data is scrambled, read by read.
void descramble(SIPStack* stack, char* data, unsigned int length)
{
    if (stack->getSpecialFeature() != SIPAccount::SF_108 || length == 0)
        return;
    Crypto* scrambler = Crypto::getInstance(Crypto::CRYPTO_VERDA);
    if (scrambler != nullptr) {
        scrambler->decrypt(reinterpret_cast<unsigned char*>(data), length);
        delete scrambler;
    }
}

// Descrambles a stream read and hands it to the connection's reassembly;
// false on a framing error (the connection must end).
bool frameStream(SIPStack* stack, TCPMessageChannel* channel, char* data, unsigned int length,
                 std::vector<std::string>& messages)
{
    descramble(stack, data, length);
    if (channel->takeMessages(data, length, messages))
        return true;
    char text[INET_ADDRSTRLEN] = "";
    QV_LOG(WARNING, "SIPStack::receiveMessage, Framing error on the connection from "
                        << dotted(channel->getRemoteIP(), text, sizeof(text)) << ", closing it");
    return false;
}

// libosip2's timers run at most this late (see loopPass).
const long long TIMER_SLACK_US = 10000;
// The listed transactions are looked at once a second, and 100 ms at most
// after one ended (under load one look serves many ends).
const long long SWEEP_INTERVAL_US = 1000000;
const long long SWEEP_AFTER_END_US = 100000;

long long microseconds(struct timeval const& t)
{
    return static_cast<long long>(t.tv_sec) * 1000000LL + t.tv_usec;
}

} // namespace

void SIPStack::run()
{
    char* buffer = new char[RECEIVE_BUFFER_SIZE + 1];
    while (running)
        loopPass(buffer);
    delete[] buffer;
    QV_LOG(INFO, "SIPStack(" << stackNumber << ")::run: SIPStack prepares to exit");
    while (shutdownInProgress)
        usleep(1000);
    QV_LOG(INFO, "SIPStack(" << stackNumber << ")::run: SIPStack exits");
}

void SIPStack::loopPass(char* buffer)
{
    // libosip2's timers are run (a look at every transaction) only once the
    // earliest of them is due, TIMER_SLACK_US late at most: under load one
    // run serves the expiries of that span instead of one run per pass.
    // libosip2 also answers 0 while an event waits in a transaction; such
    // events come from other threads, which wake the loop.
    struct timeval timeout = {MAX_WAIT_SECONDS, 0};
    struct timeval now = {0, 0};
    if (context != nullptr) {
        Lock guard(stackMutex);
        osip_timers_gettimeout(context, &timeout);
    }
    osip_gettimeofday(&now, nullptr);
    long long nowUs = microseconds(now);
    if (context != nullptr) {
        long long wait = microseconds(timeout);
        if (wait < 0)
            wait = 0;
        long long due = nowUs + wait + TIMER_SLACK_US;
        if (wait < MAX_WAIT_SECONDS * 1000000LL && (timersDueUs == 0 || due < timersDueUs))
            timersDueUs = due;
    }
    {
        long long wait = MAX_WAIT_SECONDS * 1000000LL;
        if (timersDueUs != 0 && timersDueUs - nowUs < wait)
            wait = timersDueUs > nowUs ? timersDueUs - nowUs : 0;
        if (sweepTransactions.load()) {
            long long sweepAt = microseconds(lastSweep) + SWEEP_AFTER_END_US;
            if (sweepAt - nowUs < wait)
                wait = sweepAt > nowUs ? sweepAt - nowUs : 0;
        }
        timeout.tv_sec = static_cast<time_t>(wait / 1000000);
        timeout.tv_usec = static_cast<suseconds_t>(wait % 1000000);
    }

    fd_set readSet;
    FD_ZERO(&readSet);
    int highest = -1;
    auto add = [&](int fd) {
        if (fd < 0 || fd >= FD_SETSIZE)
            return false;
        FD_SET(fd, &readSet);
        if (fd > highest)
            highest = fd;
        return true;
    };
    int sip = sipSocket.load();
    add(sip);
    int wake = socketPair[0];
    add(wake);
    {
        Lock guard(connectionMutex);
        for (TCPMessageChannel* c : cache) {
            if (c != nullptr && add(c->getSocket()))
                c->setSelected();
        }
    }

    int ready = select(highest + 1, &readSet, nullptr, nullptr, &timeout);
    if (ready > 0) {
        if (sip != -1 && FD_ISSET(sip, &readSet)) {
            if (transport == TRANSPORT_UDP)
                receiveMessage(sip, buffer);
            else
                acceptConnection();
        }
        readCachedConnections(buffer, readSet);
        if (wake != -1 && FD_ISSET(wake, &readSet)) {
            char discard[32];
            readSocketPair(discard, sizeof(discard));
        }
    }

    if (context != nullptr) {
        osip_gettimeofday(&now, nullptr);
        bool timersDue = timersDueUs != 0 && microseconds(now) >= timersDueUs;
        Lock guard(stackMutex);
        if (timersDue) {
            timersDueUs = 0;
            osip_timers_ict_execute(context);
            osip_timers_nict_execute(context);
            osip_timers_ist_execute(context);
            osip_timers_nist_execute(context);
        }
        osip_nist_execute(context);
        osip_nict_execute(context);
        osip_ist_execute(context);
        osip_ict_execute(context);
    }
    runDeferredWork();
    collect();
    OsipTrace::flush();
}

void SIPStack::acceptConnection()
{
    sockaddr_in peer;
    socklen_t peerLength = sizeof(peer);
    int fd = accept(sipSocket.load(), reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (fd < 0)
        return;
    if (ipTOS != 0)
        setsockopt(fd, IPPROTO_IP, IP_TOS, &ipTOS, sizeof(ipTOS));
    char text[INET_ADDRSTRLEN] = "";
    dotted(peer.sin_addr.s_addr, text, sizeof(text));
    TCPMessageChannel* channel;
    if (transport == TRANSPORT_TLS) {
        QV_LOG(INFO, "SIPStack::run: New TLS connection from " << text);
        channel = new TLSMessageChannel(fd, tlsContextForUse());
    } else {
        QV_LOG(INFO, "SIPStack::run: New TCP connection from " << text);
        channel = new TCPMessageChannel(fd);
    }
    if (channel->accept()) {
        channel->setRemotePort(ntohs(peer.sin_port));
        channel->setRemoteIP(peer.sin_addr.s_addr);
        addCachedConnection(channel);
    } else {
        channel->shutdown();
        delete channel;
    }
}

void SIPStack::readCachedConnections(char* buffer, fd_set const& readSet)
{
    for (int slot = 0; slot < CACHE_SLOTS; ++slot) {
        std::vector<std::string> messages;
        sockaddr_in from;
        {
            Lock guard(connectionMutex);
            TCPMessageChannel* c = cache[slot];
            if (c == nullptr || !c->getSelected() || c->getSocket() < 0 || c->getSocket() >= FD_SETSIZE ||
                !FD_ISSET(c->getSocket(), &readSet))
                continue;
            int length = readSocket(c->getSocket(), buffer, from);
            if (length <= 0 || !frameStream(this, c, buffer, static_cast<unsigned int>(length), messages)) {
                c->shutdown();
                delete c;
                cache[slot] = nullptr;
                QV_LOG(INFO, "SIPStack::run: Shutdown TCP/TLS connection " << slot);
            }
        }
        // Parsing takes the stack lock: never while holding the connection lock.
        for (std::string const& m : messages)
            parseMessage(m.data(), static_cast<unsigned int>(m.size()), from, sizeof(from));
    }
}

bool SIPStack::receiveMessage(int socket, char* buffer)
{
    sockaddr_in from;
    if (transport == TRANSPORT_UDP) {
        int length = readSocket(socket, buffer, from);
        if (length <= 0)
            return false;
        // The answer to a public-address check of this socket (signalling
        // control's, while this loop runs) goes to the check, not to SIP.
        if (STUN::takeAnswer(socket, buffer, length, from))
            return true;
        dispatchData(buffer, static_cast<unsigned int>(length), from, false);
        return true;
    }
    std::vector<std::string> messages;
    bool open;
    {
        Lock guard(connectionMutex);
        TCPMessageChannel* channel = nullptr;
        for (TCPMessageChannel* c : cache) {
            if (c != nullptr && c->getSocket() == socket)
                channel = c;
        }
        int length = readSocket(socket, buffer, from);
        open = length > 0 && channel != nullptr &&
               frameStream(this, channel, buffer, static_cast<unsigned int>(length), messages);
    }
    for (std::string const& m : messages)
        dispatchData(const_cast<char*>(m.data()), static_cast<unsigned int>(m.size()), from, true);
    return open;
}

int SIPStack::readSocket(int socket, char* buffer, sockaddr_in& from)
{
    memset(buffer, 0, RECEIVE_BUFFER_SIZE + 1);
    memset(&from, 0, sizeof(from));
    from.sin_family = AF_INET;
    if (transport != TRANSPORT_UDP) {
        TCPMessageChannel* channel = nullptr;
        for (TCPMessageChannel* c : cache) {
            if (c != nullptr && c->getSocket() == socket)
                channel = c;
        }
        if (channel == nullptr)
            return -1;
        from.sin_addr.s_addr = channel->getRemoteIP();
        from.sin_port = htons(channel->getRemotePort());
        unsigned int got = RECEIVE_BUFFER_SIZE;
        if (!channel->recv(buffer, got)) {
            int err = errno;
            if (err == ECONNRESET)
                channel->close();
            QV_LOG(WARNING, "SIPStack::receiveMessage, Failed to receive network packet: " << err);
            return -1;
        }
        if (got == 0) {
            char text[INET_ADDRSTRLEN] = "";
            QV_LOG(INFO, "SIPStack::receiveMessage, Network connection closed from "
                             << dotted(channel->getRemoteIP(), text, sizeof(text)));
            return 0;
        }
        // Any number of bytes: the connection keeps what does not make a
        // whole message yet (a bare CR LF keep-alive included).
        return static_cast<int>(got);
    }
    socklen_t fromLength = sizeof(from);
    ssize_t n = recvfrom(socket, buffer, RECEIVE_BUFFER_SIZE, MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
        QV_LOG(WARNING, "SIPStack::receiveMessage, Failed to receive network packet: " << errno);
        return -1;
    }
    if (n > RECEIVE_BUFFER_SIZE) {
        // The datagram was cut to the buffer: what is left is no message.
        QV_LOG(INFO, "SIPStack::receiveMessage, Dropped datagram of " << n << " bytes (too long)");
        return 0;
    }
    if (static_cast<unsigned int>(n) < MIN_MESSAGE)
        return 0;
    return static_cast<int>(n);
}

unsigned int SIPStack::streamMessageLength(char const* data, unsigned int length)
{
    size_t one = 0;
    if (TCPMessageChannel::frameMessage(data, length, one) != TCPMessageChannel::FRAME_COMPLETE)
        return 0;
    return static_cast<unsigned int>(one);
}

void SIPStack::dispatchData(char* data, unsigned int length, sockaddr_in const& from, bool stream)
{
    if (stream) {
        // One message a stream connection delivered whole (already
        // descrambled and framed).
        parseMessage(data, length, from, sizeof(from));
        return;
    }
    descramble(this, data, length);
    if (length < MIN_MESSAGE)
        return;
    // A datagram holds one message. Its Content-Length must be a size.
    size_t end = 0;
    while (end + 4 <= length && memcmp(data + end, "\r\n\r\n", 4) != 0)
        ++end;
    if (end + 4 <= length && TCPMessageChannel::declaredBodyLength(data, end + 2) < 0) {
        char text[INET_ADDRSTRLEN] = "";
        QV_LOG(INFO, "SIPStack::receiveMessage, Dropped datagram with a bad Content-Length from "
                         << dotted(from.sin_addr.s_addr, text, sizeof(text)));
        return;
    }
    parseMessage(data, length, from, sizeof(from));
}

namespace {

bool isMethod(osip_message_t* m, char const* method)
{
    return m->sip_method != nullptr && strcmp(m->sip_method, method) == 0;
}

bool isCSeqMethod(osip_message_t* m, char const* method)
{
    return m->cseq != nullptr && m->cseq->method != nullptr && strcmp(m->cseq->method, method) == 0;
}

// The numeric text of the sender, or false.
bool senderText(sockaddr_in const& from, unsigned int fromLength, char* host, size_t size)
{
    return getnameinfo(reinterpret_cast<sockaddr const*>(&from), fromLength, host, static_cast<socklen_t>(size),
                       nullptr, 0, NI_NUMERICHOST) == 0;
}


// An answer to the request (400, 505), sent outside any transaction.
void answerStateless(SIPStack* stack, osip_message_t* request, int code = 400)
{
    SIPRequest wrapper(request);
    SIPResponse* response = wrapper.createResponse(nullptr, code, nullptr);
    if (response != nullptr) {
        if (response->getMessage() != nullptr) {
            stack->sendMessage(response->getMessage());
            response->freeMessage();
        }
        delete response;
    }
}

// True when the text is a decimal number below 2^31, as a CSeq number must
// be (RFC 3261 8.1.1.5).
bool cseqNumberInRange(char const* text)
{
    if (text == nullptr || *text == '\0')
        return false;
    unsigned long long value = 0;
    for (char const* p = text; *p != '\0'; ++p) {
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value >= 0x80000000ULL)
            return false;
    }
    return true;
}

// What RFC 3261 asks of every complete request, with validation on or off:
// 505 for another SIP version (8.2.2 and 21.5.7), 400 for a CSeq number of
// 2^31 or more or a CSeq method other than the request's (8.1.1.5). 0 when
// it passes.
int protocolRefusal(osip_message_t* m)
{
    if (m->sip_version == nullptr || strcasecmp(m->sip_version, "SIP/2.0") != 0)
        return 505;
    if (!cseqNumberInRange(m->cseq->number))
        return 400;
    // Refused although the request would parse: handled under its own method,
    // it would be answered under the CSeq's, which the sender cannot match.
    if (strcmp(m->cseq->method, m->sip_method) != 0)
        return 400;
    return 0;
}

} // namespace

void SIPStack::parseMessage(char const* text, unsigned int length, sockaddr_in from, unsigned int fromLength)
{
    if (text == nullptr || length == 0)
        return;
    osip_event_t* event = SIPParser::parse(text, length);
    char hostText[NI_MAXHOST];
    bool haveHost = senderText(from, fromLength, hostText, sizeof(hostText));
    if (event == nullptr || event->sip == nullptr) {
        if (event != nullptr)
            osip_event_free(event);
        if (!validateMessage)
            return;
        // Answer what can be read of it: a request with a Via gets 400.
        osip_message_t* partial = nullptr;
        if (osip_message_init(&partial) != OSIP_SUCCESS)
            return;
        osip_message_parse(partial, text, length);
        if (MSG_IS_REQUEST(partial) && partial->sip_method != nullptr &&
            osip_list_size(&partial->vias) > 0) {
            Lock guard(stackMutex);
            // The answer goes back to the sender, as every answer does.
            if (haveHost)
                osip_message_fix_last_via_header(partial, hostText, ntohs(from.sin_port));
            if (!allowSipFromProxyOnly || (haveHost && isMessegeFromAllowedProxy(hostText, from.sin_addr.s_addr,
                                                                                  ntohs(from.sin_port))))
                answerStateless(this, partial);
        }
        osip_message_free(partial);
        return;
    }

    Lock guard(stackMutex);
    osip_message_t* message = event->sip;
    if (haveHost)
        osip_message_fix_last_via_header(message, hostText, ntohs(from.sin_port));

    if (allowSipFromProxyOnly &&
        !(haveHost && isMessegeFromAllowedProxy(hostText, from.sin_addr.s_addr, ntohs(from.sin_port)))) {
        char text2[INET_ADDRSTRLEN] = "";
        QV_LOG(INFO, "SIPStack::parseMessage, Rejected message from "
                         << (haveHost ? hostText : "") << ":" << dotted(from.sin_addr.s_addr, text2, sizeof(text2))
                         << ":" << ntohs(from.sin_port) << " (not our SIP proxy)!!");
        osip_event_free(event);
        return;
    }

    if (MSG_IS_REQUEST(message)) {
        // libosip2 cannot run a transaction for a request that lacks one of
        // these; with validation on it is answered 400.
        bool incomplete = message->sip_method == nullptr || message->call_id == nullptr ||
                          message->cseq == nullptr || message->cseq->number == nullptr ||
                          message->cseq->method == nullptr || message->from == nullptr || message->to == nullptr ||
                          osip_list_size(&message->vias) == 0;
        bool bad = incomplete;
        if (validateMessage && !isMethod(message, "ACK") && !bad) {
            // The Request-URI as received starts with s (sip, sips) or t (tel).
            char const* p = text;
            char const* last = text + length;
            while (p < last && isspace(static_cast<unsigned char>(*p)))
                ++p;
            p += strlen(message->sip_method) + 1;
            bad = p >= last || (*p != 's' && *p != 't');
        }
        if (bad) {
            if (validateMessage && !isMethod(message, "ACK") && osip_list_size(&message->vias) > 0)
                answerStateless(this, message);
            osip_event_free(event);
            return;
        }
        int refusal = protocolRefusal(message);
        if (refusal != 0) {
            if (refusal == 505)
                QV_LOG(INFO, "SIPStack::parseMessage, " << message->sip_method << " of version "
                                                        << (message->sip_version != nullptr ? message->sip_version : "")
                                                        << " refused with 505");
            else
                QV_LOG(INFO, "SIPStack::parseMessage, " << message->sip_method << " with CSeq "
                                                        << message->cseq->number << " " << message->cseq->method
                                                        << " refused with 400");
            // An ACK gets no answer.
            if (!isMethod(message, "ACK"))
                answerStateless(this, message, refusal);
            osip_event_free(event);
            return;
        }
    } else if (message->cseq == nullptr) {
        QV_LOG(INFO, "SIPStack::parseMessage: Ignore responses without CSeq header");
        osip_event_free(event);
        return;
    }

    bool response = MSG_IS_RESPONSE(message);
    // Who sent it: the server transaction of a request and the client
    // transaction a response answers keep the sender.
    dispatchAddress = from.sin_addr.s_addr;
    dispatchPort = ntohs(from.sin_port);
    if (response && context != nullptr) {
        osip_transaction_t* answered = __osip_find_transaction(context, event, 0);
        SIPTransaction* wrapper =
            answered != nullptr ? static_cast<SIPTransaction*>(osip_transaction_get_your_instance(answered)) : nullptr;
        if (wrapper != nullptr)
            wrapper->setSource(dispatchAddress, dispatchPort);
    }
    bool registerChallenge = response && (message->status_code == 401 || message->status_code == 407) &&
                             isCSeqMethod(message, "REGISTER");
    if (context != nullptr && osip_find_transaction_and_add_event(context, event) == OSIP_SUCCESS) {
        // Only a challenge that answers one of our own REGISTERs is kept.
        if (registerChallenge)
            saveRegisterChallenge(message);
        return;  // the state machines run it later in this pass
    }
    if (!response) {
        if (isMethod(message, "OPTIONS")) {
            char text2[INET_ADDRSTRLEN] = "";
            QV_LOG(DEBUG, "SIPStack::parseMessage: Mark server " << dotted(from.sin_addr.s_addr, text2, sizeof(text2))
                                                                 << " available");
            DNS::getInstance()->reachable(from.sin_addr.s_addr);
        }
        SIPServerTransaction* transaction = handleMessage(event);
        if (transaction != nullptr)
            addTransaction(transaction);
        return;
    }
    QV_LOG(INFO, "SIPStack::parseMessage: The response does not "
                     << "match any transaction. Check for retransmission");
    if (message->status_code >= 200 && message->status_code < 300 && isCSeqMethod(message, "INVITE"))
        handle2xxForInvite(message);
    osip_event_free(event);
}

void SIPStack::queueAuthRetry(SIPTransaction* transaction, int statusCode)
{
    transaction->lock();
    Lock guard(deferredMutex);
    if (statusCode == 407)
        pendingAuthRetry407.push_back(transaction);
    else
        pendingAuthRetry401.push_back(transaction);
}

void SIPStack::queueResend(SIPTransaction* transaction)
{
    transaction->lock();
    Lock guard(deferredMutex);
    pendingResend.push_back(transaction);
}

namespace {

SIPTransaction* takeFirst(PMutex& mutex, std::deque<SIPTransaction*>& queue)
{
    Lock guard(mutex);
    if (queue.empty())
        return nullptr;
    SIPTransaction* t = queue.front();
    queue.pop_front();
    return t;
}

} // namespace

void SIPStack::runDeferredWork()
{
    while (SIPTransaction* t = takeFirst(deferredMutex, pendingAuthRetry401)) {
        if (!t->isAuthTriedFor401())
            t->retryWithAuth(401);
        t->unlock();
    }
    while (SIPTransaction* t = takeFirst(deferredMutex, pendingAuthRetry407)) {
        if (!t->isAuthTriedFor407())
            t->retryWithAuth(407);
        t->unlock();
    }
    while (SIPTransaction* t = takeFirst(deferredMutex, pendingResend)) {
        t->setNotifyOnKill();
        t->resend();
        t->unlock();
    }
}

void SIPStack::collect()
{
    Lock guard(stackMutex);
    for (auto it = callDialogs.begin(); it != callDialogs.end();) {
        // Only an ended dialog can go (canDelete() says no to the others
        // without looking at the clock).
        SIPDialog::STATE state = (*it)->getState();
        bool ended = state == SIPDialog::STATE_TERMINATED || state == SIPDialog::STATE_CANCELLED;
        if (ended && (*it)->canDelete()) {
            QV_LOG(INFO, "SIPStack(" << stackNumber << ")::run: Deleting call dialog (" << (*it)->getId() << ")");
            unindexCallDialog(*it);
            delete *it;
            it = callDialogs.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = subscriptionDialogs.begin(); it != subscriptionDialogs.end();) {
        if ((*it)->canDelete()) {
            QV_LOG(INFO, "SIPStack(" << stackNumber << ")::run: Deleting subscribe dialog (" << (*it)->getId()
                                     << ")");
            delete *it;
            it = subscriptionDialogs.erase(it);
        } else {
            ++it;
        }
    }
    // The transaction list holds every finished transaction until its
    // libosip2 transaction ends (Timer K and J keep a UDP one for seconds):
    // it is walked shortly after one ended (the loop wakes for it), and once
    // a second for what ends by time or by its last holder letting go.
    struct timeval now;
    osip_gettimeofday(&now, nullptr);
    long long sinceSweep = microseconds(now) - microseconds(lastSweep);
    if ((sweepTransactions.load() && sinceSweep >= SWEEP_AFTER_END_US) || sinceSweep >= SWEEP_INTERVAL_US ||
        sinceSweep < 0) {
        sweepTransactions.store(false);
        lastSweep = now;
        for (auto it = transactions.begin(); it != transactions.end();) {
            if ((*it)->canDelete()) {
                delete *it;
                it = transactions.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The counts are logged when they change, not on every pass.
    if (callDialogs.size() != loggedCallDialogs) {
        loggedCallDialogs = callDialogs.size();
        QV_LOG(INFO, "SIPStack(" << stackNumber << ")::run: Active call dialogs: " << loggedCallDialogs);
    }
    if (transactions.size() != loggedTransactions) {
        loggedTransactions = transactions.size();
        QV_LOG(INFO, "SIPStack(" << stackNumber << ")::run: Active transactions (" << stackNumber
                                 << "): " << loggedTransactions);
    }
}
