// SIPStack: the thread loop, the collection of finished dialogs and
// transactions, the deferred work of the callbacks, and the reading of the
// account's sockets.
#include "SIPStack.h"

#include "Crypto.h"
#include "Lock.h"
#include "SIPDialog.h"
#include "SIPParser.h"
#include "SIPTransaction.h"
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

namespace {

// The shortest read that can hold a SIP message.
const unsigned int MIN_MESSAGE = 11;
// readSocket's result for a stream read that held only line breaks.
const int KEEPALIVE_READ = -2;

char const* dotted(unsigned int address, char* buf, size_t size)
{
    in_addr a;
    a.s_addr = address;
    return inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(size));
}

// First occurrence of needle in [data, data + length), letters compared
// without case; null when none.
char const* findNoCase(char const* data, unsigned int length, char const* needle)
{
    size_t n = strlen(needle);
    if (n > length)
        return nullptr;
    for (unsigned int i = 0; i + n <= length; ++i) {
        if (strncasecmp(data + i, needle, n) == 0)
            return data + i;
    }
    return nullptr;
}

bool onlyLineBreaks(char const* data, int length)
{
    for (int i = 0; i < length; ++i) {
        if (data[i] != '\r' && data[i] != '\n')
            return false;
    }
    return length > 0;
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
    struct timeval timeout = {MAX_WAIT_SECONDS, 0};
    if (context != nullptr) {
        Lock guard(stackMutex);
        osip_timers_gettimeout(context, &timeout);
    }
    if (timeout.tv_sec > MAX_WAIT_SECONDS)
        timeout.tv_sec = MAX_WAIT_SECONDS;
    if (timeout.tv_sec < 0 || timeout.tv_usec < 0)
        timeout = {0, 0};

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
        Lock guard(stackMutex);
        osip_timers_ict_execute(context);
        osip_timers_nict_execute(context);
        osip_timers_ist_execute(context);
        osip_timers_nist_execute(context);
        osip_nist_execute(context);
        osip_nict_execute(context);
        osip_ist_execute(context);
        osip_ict_execute(context);
    }
    runDeferredWork();
    collect();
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
        channel = new TLSMessageChannel(fd, tlsContext);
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
        int length = -1;
        sockaddr_in from;
        {
            Lock guard(connectionMutex);
            TCPMessageChannel* c = cache[slot];
            if (c == nullptr || !c->getSelected() || c->getSocket() < 0 || c->getSocket() >= FD_SETSIZE ||
                !FD_ISSET(c->getSocket(), &readSet))
                continue;
            length = readSocket(c->getSocket(), buffer, from);
            if (length == KEEPALIVE_READ)
                continue;
            if (length <= 0) {
                c->shutdown();
                delete c;
                cache[slot] = nullptr;
                QV_LOG(INFO, "SIPStack::run: Shutdown TCP/TLS connection " << slot);
                continue;
            }
        }
        // Parsing takes the stack lock: never while holding the connection lock.
        dispatchData(buffer, static_cast<unsigned int>(length), from, true);
    }
}

bool SIPStack::receiveMessage(int socket, char* buffer)
{
    sockaddr_in from;
    int length;
    bool stream = transport != TRANSPORT_UDP;
    {
        Lock guard(connectionMutex);
        length = readSocket(socket, buffer, from);
    }
    if (length <= 0)
        return false;
    dispatchData(buffer, static_cast<unsigned int>(length), from, stream);
    return true;
}

int SIPStack::readSocket(int socket, char* buffer, sockaddr_in& from)
{
    memset(buffer, 0, RECEIVE_BUFFER_SIZE + 1);
    memset(&from, 0, sizeof(from));
    from.sin_family = AF_INET;
    int length;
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
        length = static_cast<int>(got);
        // A server's answer to our CR LF CR LF keep-alive is a bare line
        // break: it keeps the connection up and carries nothing to parse.
        if (onlyLineBreaks(buffer, length))
            return KEEPALIVE_READ;
    } else {
        socklen_t fromLength = sizeof(from);
        ssize_t n = recvfrom(socket, buffer, RECEIVE_BUFFER_SIZE, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            QV_LOG(WARNING, "SIPStack::receiveMessage, Failed to receive network packet: " << errno);
            return -1;
        }
        length = static_cast<int>(n);
    }
    if (static_cast<unsigned int>(length) < MIN_MESSAGE)
        return 0;
    return length;
}

unsigned int SIPStack::streamMessageLength(char const* data, unsigned int length)
{
    char const* end = nullptr;
    for (unsigned int i = 0; i + 4 <= length; ++i) {
        if (memcmp(data + i, "\r\n\r\n", 4) == 0) {
            end = data + i;
            break;
        }
    }
    if (end == nullptr)
        return 0;
    unsigned int header = static_cast<unsigned int>(end - data);
    long body = 0;
    char const* field = findNoCase(data, length, "\r\nContent-Length:");
    size_t nameLength = strlen("\r\nContent-Length:");
    if (field == nullptr) {
        field = findNoCase(data, length, "\r\nl:");
        nameLength = strlen("\r\nl:");
    }
    if (field != nullptr && field < end) {
        char digits[16];
        unsigned int i = 0;
        char const* p = field + nameLength;
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        while (p < end && i + 1 < sizeof(digits) && (*p == '-' || (*p >= '0' && *p <= '9')))
            digits[i++] = *p++;
        digits[i] = '\0';
        if (i == 0 || sscanf(digits, "%ld", &body) != 1 || body < 0)
            return 0;
    }
    unsigned long total = header + 4UL + static_cast<unsigned long>(body);
    return total <= length ? static_cast<unsigned int>(total) : 0;
}

void SIPStack::dispatchData(char* data, unsigned int length, sockaddr_in const& from, bool stream)
{
    if (specialFeature == SIPAccount::SF_108) {
        Crypto* scrambler = Crypto::getInstance(Crypto::CRYPTO_VERDA);
        if (scrambler != nullptr) {
            scrambler->decrypt(reinterpret_cast<unsigned char*>(data), length);
            delete scrambler;
        }
    }
    while (length >= MIN_MESSAGE) {
        if (stream) {
            while (length > 0 && (isspace(static_cast<unsigned char>(*data)) ||
                                  static_cast<unsigned char>(*data) > 127)) {
                ++data;
                --length;
            }
        }
        if (length < 10)
            return;
        if (!stream) {
            parseMessage(data, length, from, sizeof(from));
            return;
        }
        // A stream carries messages back to back; a partial one is dropped
        // with the rest of the read.
        unsigned int one = streamMessageLength(data, length);
        if (one == 0)
            return;
        parseMessage(data, one, from, sizeof(from));
        data += one;
        length -= one;
    }
}

void SIPStack::parseMessage(char const* text, unsigned int length, sockaddr_in from, unsigned int fromLength)
{
    osip_event_t* event = SIPParser::parse(text, length);
    if (event == nullptr || event->sip == nullptr) {
        if (event != nullptr)
            osip_event_free(event);
        return;
    }
    Lock guard(stackMutex);
    char hostText[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&from), fromLength, hostText, sizeof(hostText), nullptr, 0,
                    NI_NUMERICHOST) == 0)
        osip_message_fix_last_via_header(event->sip, hostText, ntohs(from.sin_port));
    if (MSG_IS_RESPONSE(event->sip) && event->sip->cseq == nullptr) {
        QV_LOG(INFO, "SIPStack::parseMessage: Ignore responses without CSeq header");
        osip_event_free(event);
        return;
    }
    if (context != nullptr && osip_find_transaction_and_add_event(context, event) == OSIP_SUCCESS)
        return;  // the state machines run it later in this pass
    if (MSG_IS_RESPONSE(event->sip))
        QV_LOG(INFO, "SIPStack::parseMessage: The response does not "
                         << "match any transaction. Check for retransmission");
    // Requests that start a transaction are dispatched by the incoming-request
    // handling; until it is in place they are dropped unanswered.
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
        if ((*it)->canDelete()) {
            QV_LOG(INFO, "SIPStack(" << stackNumber << ")::run: Deleting call dialog (" << (*it)->getId() << ")");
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
    for (auto it = transactions.begin(); it != transactions.end();) {
        if ((*it)->canDelete()) {
            delete *it;
            it = transactions.erase(it);
        } else {
            ++it;
        }
    }
    if (!callDialogs.empty())
        QV_LOG(INFO, "SIPStack(" << stackNumber << ")::run: Active call dialogs: " << callDialogs.size());
    if (!transactions.empty())
        QV_LOG(INFO, "SIPStack(" << stackNumber << ")::run: Active transactions (" << stackNumber
                                 << "): " << transactions.size());
}
