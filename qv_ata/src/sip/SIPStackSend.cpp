// SIPStack: the send path (every message the stack puts on the wire), the
// cache of TCP and TLS connections and the keep-alive toward the registrar.
//
// snd_message runs its steps in order: the destination (chooseDestination),
// the outbound proxy's Route taken out (stripOutboundProxyRoute), the
// channel (channelFor: UDP per message, a cached or new TCP/TLS
// connection) and the send (sendText, scrambled for special feature 108).
// cb_snd_message, libosip2's send callback, counts the transmissions of a
// request toward the DNS SRV limit; an ACK is no transmission of its
// INVITE, and an answered transaction never moves to another target.
//
// snd_message holds the connection lock for a whole send and never takes
// the stack lock: libosip2 sends under the stack lock (lock order stack
// before connection), and other threads send through sendMessage while
// they hold locks the stack thread takes under the stack lock.
#include "SIPStack.h"

#include "Crypto.h"
#include "DNS.h"
#include "EventManager.h"
#include "Hop.h"
#include "Lock.h"
#include "SIPTransaction.h"
#include "SigEvents.h"
#include "TCPMessageChannel.h"
#include "TLSMessageChannel.h"
#include "UDPMessageChannel.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int TCP_KEEPALIVE_IDLE = 30;
const int TCP_KEEPALIVE_INTERVAL = 20;
const int TCP_KEEPALIVE_COUNT = 5;
const int TCP_SYN_RETRIES = 1;

bool hasParam(osip_uri_t* uri, char const* name)
{
    osip_uri_param_t* p = nullptr;
    return uri != nullptr && osip_uri_uparam_get_byname(uri, const_cast<char*>(name), &p) == OSIP_SUCCESS &&
           p != nullptr;
}

char const* paramValue(osip_uri_t* uri, char const* name)
{
    osip_uri_param_t* p = nullptr;
    if (uri == nullptr || osip_uri_uparam_get_byname(uri, const_cast<char*>(name), &p) != OSIP_SUCCESS ||
        p == nullptr)
        return nullptr;
    return p->gvalue;
}

char const* viaParam(osip_via_t* via, char const* name, bool& present)
{
    osip_generic_param_t* p = nullptr;
    present = osip_via_param_get_byname(via, const_cast<char*>(name), &p) == OSIP_SUCCESS && p != nullptr;
    return present ? p->gvalue : nullptr;
}

bool isMethod(osip_message_t* msg, char const* method)
{
    return msg->sip_method != nullptr && strcasecmp(msg->sip_method, method) == 0;
}

} // namespace

namespace {

// The transaction has its final response: nothing of it (its ACK, a late
// copy) may move it to another destination.
bool hasFinalResponse(osip_transaction_t* tr)
{
    return tr != nullptr && tr->last_response != nullptr && tr->last_response->status_code >= 200;
}

} // namespace

int SIPStack::cb_snd_message(osip_transaction_t* tr, osip_message_t* msg, char* host, int port, int socket)
{
    SIPTransaction* wrapper = tr != nullptr ? static_cast<SIPTransaction*>(osip_transaction_get_your_instance(tr))
                                            : nullptr;
    SIPStack* stack = wrapper != nullptr ? wrapper->getSIPStack() : nullptr;
    if (stack == nullptr || msg == nullptr)
        return -1;
    // Transmissions of the request count toward the DNS SRV limit; the ACK
    // of a failure answer is no transmission of it, and a transaction that
    // has been answered stays with the target that answered.
    if (MSG_IS_REQUEST(msg) && !MSG_IS_ACK(msg) && !hasFinalResponse(tr)) {
        if (stack->getUseDNSSRV() && wrapper->getRetry() >= DNS_SRV_MAX_TRANSMISSIONS) {
            // This target stayed silent: the next one gets the request.
            if (wrapper->getTargetHost() != nullptr &&
                DNS::getInstance()->unreachable(wrapper->getTargetHost(), wrapper->getTargetIP()) == 0)
                wrapper->NoMoreDestinationToRetry();
            if (wrapper->hasMoreDestinationToRetry()) {
                wrapper->clearNotifyOnKill();
                stack->queueResend(wrapper);
            }
            return -1;
        }
        wrapper->setRetry(wrapper->getRetry() + 1);
    }
    return snd_message(tr, msg, host, port, socket, stack);
}

int SIPStack::sendMessage(osip_message_t* msg)
{
    return snd_message(nullptr, msg, nullptr, 0, sipSocket.load(), this);
}

int SIPStack::snd_message(osip_transaction_t* tr, osip_message_t* msg, char* hostArg, int portArg, int socket,
                          SIPStack* stack)
{
    if (msg == nullptr || stack == nullptr)
        return -1;
    // UDP leaves from the stack's current socket: the descriptor libosip2
    // hands over is the one the transaction was made with, stale once the
    // socket has been re-bound.
    static_cast<void>(socket);
    Lock guard(stack->connectionMutex);
    SIPTransaction* wrapper = tr != nullptr ? static_cast<SIPTransaction*>(osip_transaction_get_your_instance(tr))
                                            : nullptr;
    osip_via_t* via = nullptr;
    if (osip_message_get_via(msg, 0, &via) < 0 || via == nullptr || via->protocol == nullptr)
        return -1;
    SendTarget target;
    bool haveTarget = stack->chooseDestination(wrapper, msg, via, hostArg, portArg, target);
    stack->stripOutboundProxyRoute(wrapper, msg, target);

    char* text = nullptr;
    size_t length = 0;
    if (osip_message_to_str(msg, &text, &length) != OSIP_SUCCESS || text == nullptr || length == 0 || !haveTarget) {
        osip_free(text);
        return -1;
    }
    bool owned = false;
    MessageChannel* channel = stack->channelFor(wrapper, msg, via, target, owned);
    int result = channel != nullptr ? stack->sendText(channel, text, length) : -1;
    if (owned)
        delete channel;
    osip_free(text);
    return result;
}

bool SIPStack::chooseDestination(SIPTransaction* wrapper, osip_message_t* msg, osip_via_t* via, char const* hostArg,
                                 int portArg, SendTarget& target)
{
    target.protocol = via->protocol;
    // A TCP or TLS stack speaks only its own transport, whatever transport
    // the Via names: nothing of it goes out over UDP (its SIP socket is the
    // listening one).
    if (transport != TRANSPORT_UDP)
        target.protocol = transport == TRANSPORT_TLS ? "TLS" : "TCP";
    target.defaultPort =
        (strcasecmp(target.protocol, "udp") == 0 || strcasecmp(target.protocol, "tcp") == 0) ? 5060 : 5061;
    target.request = MSG_IS_REQUEST(msg);
    target.isRegister = target.request && isMethod(msg, "REGISTER");

    bool haveHost = hostArg != nullptr;
    target.host = haveHost ? hostArg : "";
    target.port = portArg;

    // A Route taken out by an earlier send goes back first: the destination
    // is derived again, and stripOutboundProxyRoute takes it out again.
    if (target.request && wrapper != nullptr && wrapper->getSavedRoute() != nullptr) {
        osip_route_t* copy = nullptr;
        if (osip_from_clone(wrapper->getSavedRoute(), &copy) == OSIP_SUCCESS) {
            osip_list_add(&msg->routes, copy, 0);
            osip_message_force_update(msg);
        }
        wrapper->setSavedRoute(nullptr);
        haveHost = false;
    }

    if (haveHost) {
        char const* maddr = target.request && msg->req_uri != nullptr ? paramValue(msg->req_uri, "maddr") : nullptr;
        if (maddr != nullptr)
            target.host = maddr;
    } else if (!target.request) {
        // A response goes back by the top Via: maddr, received, sent-by;
        // rport, the sent-by port, the default.
        bool present = false;
        char const* maddr = viaParam(via, "maddr", present);
        char const* received = nullptr;
        bool hasReceived = false;
        if (!present || maddr == nullptr)
            received = viaParam(via, "received", hasReceived);
        if (present && maddr != nullptr)
            target.host = maddr;
        else if (hasReceived && received != nullptr)
            target.host = received;
        else
            target.host = via->host != nullptr ? via->host : "";
        bool hasRport = false;
        char const* rport = viaParam(via, "rport", hasRport);
        if (rport != nullptr && rport[0] != '\0')
            target.port = atoi(rport);
        else if (via->port != nullptr)
            target.port = atoi(via->port);
        else
            target.port = target.defaultPort;
    } else {
        // A request goes to a loose-routing first Route, else to the
        // Request-URI (its maddr first), and a tel URI through the proxy.
        target.host.clear();
        target.port = 0;
        osip_route_t* route = static_cast<osip_route_t*>(osip_list_get(&msg->routes, 0));
        if (route != nullptr && route->url != nullptr && hasParam(route->url, "lr")) {
            if (route->url->host != nullptr)
                target.host = route->url->host;
            target.port = route->url->port != nullptr ? atoi(route->url->port) : target.defaultPort;
        } else if (msg->req_uri != nullptr) {
            char const* maddr = paramValue(msg->req_uri, "maddr");
            if (maddr != nullptr)
                target.host = maddr;
            else if (msg->req_uri->host != nullptr)
                target.host = msg->req_uri->host;
            target.port = msg->req_uri->port != nullptr ? atoi(msg->req_uri->port) : target.defaultPort;
            if (msg->req_uri->host == nullptr && proxy != nullptr && proxy->url != nullptr &&
                proxy->url->host != nullptr) {
                target.host = proxy->url->host;
                if (proxy->url->port != nullptr)
                    target.port = atoi(proxy->url->port);
            }
        }
    }
    return !target.host.empty() && target.port > 0 && target.port <= 65535;
}

void SIPStack::stripOutboundProxyRoute(SIPTransaction* wrapper, osip_message_t* msg, SendTarget const& target)
{
    // Outbound proxy: the message goes there without naming it in Route.
    if (!target.request || obp == nullptr || obp->url == nullptr || !removeObpFromRoute || wrapper == nullptr ||
        wrapper->getSavedRoute() != nullptr)
        return;
    osip_route_t* route = static_cast<osip_route_t*>(osip_list_get(&msg->routes, 0));
    if (route == nullptr || route->url == nullptr || !hasParam(route->url, "lr") || route->url->host == nullptr ||
        obp->url->host == nullptr || strcasecmp(route->url->host, obp->url->host) != 0)
        return;
    int obpPort = obp->url->port != nullptr ? atoi(obp->url->port) : target.defaultPort;
    if (target.port != obpPort)
        return;
    osip_list_remove(&msg->routes, 0);
    osip_message_force_update(msg);
    wrapper->setSavedRoute(route);
}

MessageChannel* SIPStack::channelFor(SIPTransaction* wrapper, osip_message_t* msg, osip_via_t* via,
                                     SendTarget const& target, bool& owned)
{
    owned = false;
    bool udp = strcasecmp(target.protocol, "udp") == 0;
    bool tls = strcasecmp(target.protocol, "tls") == 0;
    if (!udp && !tls && strcasecmp(target.protocol, "tcp") != 0)
        return nullptr;
    // A response goes back over the connection its request came in on
    // while it is open.
    if (!udp && !target.request && transport != TRANSPORT_UDP) {
        TCPMessageChannel* open = responseConnection(via, target.port);
        if (open != nullptr)
            return open;
    }
    TRANSPORT kind = udp ? TRANSPORT_UDP : tls ? TRANSPORT_TLS : TRANSPORT_TCP;
    Hop hop(target.host.c_str(), static_cast<unsigned short>(target.port), kind, useDNSSRV);
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    if (!hop.resolve(addr))
        return nullptr;
    if (wrapper != nullptr)
        wrapper->setTargetIP(target.host.c_str(), addr.sin_addr.s_addr);
    if (target.isRegister) {
        registrarAddress = addr.sin_addr.s_addr;
        registrarPort = ntohs(addr.sin_port);
    }
    if (udp) {
        MessageChannel* channel = new UDPMessageChannel(sipSocket.load());
        channel->conn(addr);
        owned = true;
        return channel;
    }
    int slot = findCachedConnection(addr.sin_addr.s_addr, ntohs(addr.sin_port));
    if (slot >= 0)
        return cache[slot];
    return connectStream(wrapper, msg, target, addr, tls);
}

TCPMessageChannel* SIPStack::responseConnection(osip_via_t* via, int port)
{
    // The Via's received and rport (set from the sender on receipt) name
    // the connection; without rport, a connection from the same address.
    bool present = false;
    char const* source = viaParam(via, "received", present);
    if (source == nullptr)
        source = via->host;
    char const* rport = viaParam(via, "rport", present);
    int sourcePort = rport != nullptr && rport[0] != '\0' ? atoi(rport) : port;
    in_addr peer;
    if (source == nullptr || inet_pton(AF_INET, source, &peer) != 1)
        return nullptr;
    int slot = findCachedConnection(peer.s_addr, static_cast<unsigned short>(sourcePort));
    for (int i = 0; slot < 0 && i < CACHE_SLOTS; ++i) {
        if (cache[i] != nullptr && cache[i]->getRemoteIP() == peer.s_addr)
            slot = i;
    }
    return slot >= 0 ? cache[slot] : nullptr;
}

TCPMessageChannel* SIPStack::connectStream(SIPTransaction* wrapper, osip_message_t* msg, SendTarget const& target,
                                           sockaddr_in const& addr, bool tls)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        QV_LOG(ERROR, "SIPStack::snd_message: Failed to create STREAM socket");
        return nullptr;
    }
    int on = 1;
    int idle = TCP_KEEPALIVE_IDLE;
    int interval = TCP_KEEPALIVE_INTERVAL;
    int count = TCP_KEEPALIVE_COUNT;
    int syn = TCP_SYN_RETRIES;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
    setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &syn, sizeof(syn));
    if (ipTOS != 0)
        setsockopt(fd, IPPROTO_IP, IP_TOS, &ipTOS, sizeof(ipTOS));
    TCPMessageChannel* stream;
    if (tls) {
        TLSMessageChannel* secure = new TLSMessageChannel(fd, tlsContextForUse());
        secure->setHostName(target.host.c_str());
        stream = secure;
    } else {
        stream = new TCPMessageChannel(fd);
    }
    if (stream->conn(addr)) {
        stream->setRemoteIP(addr.sin_addr.s_addr);
        stream->setRemotePort(ntohs(addr.sin_port));
        addCachedConnection(stream);
        return stream;
    }
    if (DNS::getInstance()->unreachable(target.host.c_str(), addr.sin_addr.s_addr) == 0 && wrapper != nullptr)
        wrapper->NoMoreDestinationToRetry();
    stream->shutdown();
    delete stream;
    if (target.request && (target.isRegister || isMethod(msg, "INVITE") || isMethod(msg, "UPDATE"))) {
        QV_LOG(INFO, "SIPStack(" << stackNumber << ")::snd message cannot connect to - " << target.host << ":"
                                 << target.port);
        postFailover();
    }
    return nullptr;
}

int SIPStack::sendText(MessageChannel* channel, char* text, size_t length)
{
    if (specialFeature == SIPAccount::SF_108) {
        Crypto* scrambler = Crypto::getInstance(Crypto::CRYPTO_VERDA);
        if (scrambler != nullptr) {
            scrambler->encrypt(reinterpret_cast<unsigned char*>(text), static_cast<unsigned>(length));
            delete scrambler;
        }
    }
    if (channel->send(text, static_cast<unsigned int>(length)))
        return 0;
    QV_LOG(ERROR, "SIPStack::snd_message: Failed to send SIP message");
    return -1;
}

void SIPStack::postFailover()
{
    SIPAccount* record = getAccount();
    char const* failover = record != nullptr ? record->getFailoverServerHost() : nullptr;
    if (failover != nullptr && failover[0] != '\0')
        EventManager::getInstance()->postEvent(new EventSigFailover(localPort.load(), 1));
}

int SIPStack::findCachedConnection(unsigned int ip, unsigned short p)
{
    Lock guard(connectionMutex);
    for (int slot = 0; slot < CACHE_SLOTS; ++slot) {
        TCPMessageChannel* c = cache[slot];
        if (c != nullptr && c->getRemoteIP() == ip && c->getRemotePort() == p)
            return slot;
    }
    // Every first send to a peer misses: not worth more than a debug line.
    QV_LOG(DEBUG, "SIPStack::findCachedConnection: No cached TCP connection found");
    return -1;
}

int SIPStack::addCachedConnection(TCPMessageChannel* channel)
{
    Lock guard(connectionMutex);
    for (int slot = 0; slot < CACHE_SLOTS; ++slot) {
        if (cache[slot] == nullptr) {
            cache[slot] = channel;
            return slot;
        }
    }
    // Full: the newer half goes, the older half stays.
    for (int slot = CACHE_SLOTS / 2; slot < CACHE_SLOTS; ++slot) {
        cache[slot]->shutdown();
        delete cache[slot];
        cache[slot] = nullptr;
    }
    cache[CACHE_SLOTS / 2] = channel;
    return CACHE_SLOTS / 2;
}

void SIPStack::closeCachedConnection()
{
    for (int slot = 0; slot < CACHE_SLOTS; ++slot) {
        Lock guard(connectionMutex);
        if (cache[slot] == nullptr)
            continue;
        cache[slot]->shutdown();
        delete cache[slot];
        cache[slot] = nullptr;
        QV_LOG(INFO, "SIPStack::closeCachedConnection, Shutdown TCP/TLS connection " << slot);
    }
}

void SIPStack::keepAlive()
{
    Lock guard(connectionMutex);
    if (registrarAddress == 0 || registrarPort == 0)
        return;
    if (transport != TRANSPORT_UDP) {
        int slot = findCachedConnection(registrarAddress, registrarPort);
        if (slot < 0) {
            QV_LOG(INFO, "SIPStack::keepAlive: TCP message channel not found");
            return;
        }
        cache[slot]->send("\r\n\r\n", 4);
        return;
    }
    // RFC 3489 Binding Request: type 0x0001, length 0, 16-byte transaction id
    // of eight 16-bit values below 65535.
    unsigned char request[20];
    request[0] = 0x00;
    request[1] = 0x01;
    request[2] = 0x00;
    request[3] = 0x00;
    uint16_t random16[8];
    qv_random_bytes(random16, sizeof(random16));
    for (int i = 0; i < 8; ++i) {
        uint16_t v = static_cast<uint16_t>(random16[i] % 65535);
        request[4 + 2 * i] = static_cast<unsigned char>(v >> 8);
        request[5 + 2 * i] = static_cast<unsigned char>(v & 0xff);
    }
    UDPMessageChannel channel(sipSocket.load());
    channel.conn(registrarAddress, registrarPort);
    channel.send(request, sizeof(request));
}
