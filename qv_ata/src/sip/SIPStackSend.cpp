// SIPStack: the send path (every message the stack puts on the wire), the
// cache of TCP and TLS connections and the keep-alive toward the registrar.
//
// snd_message holds the connection lock for a whole send and never takes
// the stack lock: libosip2 sends under the stack lock (lock order stack
// before connection), and other threads send through sendMessage while
// they hold locks the stack thread takes under the stack lock.
#include "SIPStack.h"

#include "ConfigManager.h"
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

int SIPStack::cb_snd_message(osip_transaction_t* tr, osip_message_t* msg, char* host, int port, int socket)
{
    SIPTransaction* wrapper = tr != nullptr ? static_cast<SIPTransaction*>(osip_transaction_get_your_instance(tr))
                                            : nullptr;
    SIPStack* stack = wrapper != nullptr ? wrapper->getSIPStack() : nullptr;
    if (stack == nullptr || msg == nullptr)
        return -1;
    if (MSG_IS_REQUEST(msg)) {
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
    char const* protocol = via->protocol;
    // A TCP or TLS stack speaks only its own transport, whatever transport
    // the Via names: nothing of it goes out over UDP (its SIP socket is the
    // listening one).
    bool streamStack = stack->transport != TRANSPORT_UDP;
    if (streamStack)
        protocol = stack->transport == TRANSPORT_TLS ? "TLS" : "TCP";
    int defaultPort = (strcasecmp(protocol, "udp") == 0 || strcasecmp(protocol, "tcp") == 0) ? 5060 : 5061;
    bool request = MSG_IS_REQUEST(msg);

    bool haveHost = hostArg != nullptr;
    std::string host = haveHost ? hostArg : "";
    int port = portArg;

    // A Route taken out by an earlier send goes back first: the destination
    // is derived again, and step "outbound proxy" below takes it out again.
    if (request && wrapper != nullptr && wrapper->getSavedRoute() != nullptr) {
        osip_route_t* copy = nullptr;
        if (osip_from_clone(wrapper->getSavedRoute(), &copy) == OSIP_SUCCESS) {
            osip_list_add(&msg->routes, copy, 0);
            osip_message_force_update(msg);
        }
        wrapper->setSavedRoute(nullptr);
        haveHost = false;
    }

    if (!haveHost) {
        host.clear();
        port = 0;
        if (!request) {
            bool present = false;
            char const* maddr = viaParam(via, "maddr", present);
            char const* received = nullptr;
            bool hasReceived = false;
            if (!present || maddr == nullptr)
                received = viaParam(via, "received", hasReceived);
            if (present && maddr != nullptr)
                host = maddr;
            else if (hasReceived && received != nullptr)
                host = received;
            else if (via->host != nullptr)
                host = via->host;
            bool hasRport = false;
            char const* rport = viaParam(via, "rport", hasRport);
            if (rport != nullptr && rport[0] != '\0')
                port = atoi(rport);
            else if (via->port != nullptr)
                port = atoi(via->port);
            else
                port = defaultPort;
        } else {
            osip_route_t* route = static_cast<osip_route_t*>(osip_list_get(&msg->routes, 0));
            if (route != nullptr && route->url != nullptr && hasParam(route->url, "lr")) {
                if (route->url->host != nullptr)
                    host = route->url->host;
                port = route->url->port != nullptr ? atoi(route->url->port) : defaultPort;
            } else if (msg->req_uri != nullptr) {
                char const* maddr = paramValue(msg->req_uri, "maddr");
                if (maddr != nullptr)
                    host = maddr;
                else if (msg->req_uri->host != nullptr)
                    host = msg->req_uri->host;
                port = msg->req_uri->port != nullptr ? atoi(msg->req_uri->port) : defaultPort;
                if (msg->req_uri->host == nullptr && stack->proxy != nullptr && stack->proxy->url != nullptr &&
                    stack->proxy->url->host != nullptr) {
                    host = stack->proxy->url->host;
                    if (stack->proxy->url->port != nullptr)
                        port = atoi(stack->proxy->url->port);
                }
            }
        }
    } else if (request && msg->req_uri != nullptr) {
        char const* maddr = paramValue(msg->req_uri, "maddr");
        if (maddr != nullptr)
            host = maddr;
    }

    // Outbound proxy: the message goes there without naming it in Route.
    if (request && stack->obp != nullptr && stack->obp->url != nullptr && stack->removeObpFromRoute &&
        wrapper != nullptr && wrapper->getSavedRoute() == nullptr) {
        osip_route_t* route = static_cast<osip_route_t*>(osip_list_get(&msg->routes, 0));
        if (route != nullptr && route->url != nullptr && hasParam(route->url, "lr") && route->url->host != nullptr &&
            stack->obp->url->host != nullptr && strcasecmp(route->url->host, stack->obp->url->host) == 0) {
            int obpPort = stack->obp->url->port != nullptr ? atoi(stack->obp->url->port) : defaultPort;
            if (port == obpPort) {
                osip_list_remove(&msg->routes, 0);
                osip_message_force_update(msg);
                wrapper->setSavedRoute(route);
            }
        }
    }

    char* text = nullptr;
    size_t length = 0;
    if (osip_message_to_str(msg, &text, &length) != OSIP_SUCCESS || text == nullptr || length == 0) {
        osip_free(text);
        return -1;
    }
    if (host.empty() || port <= 0 || port > 65535) {
        osip_free(text);
        return -1;
    }

    bool isRegister = request && isMethod(msg, "REGISTER");
    MessageChannel* channel = nullptr;
    bool ownChannel = false;
    if (strcasecmp(protocol, "udp") == 0) {
        Hop hop(host.c_str(), static_cast<unsigned short>(port), TRANSPORT_UDP, stack->useDNSSRV);
        sockaddr_in addr;
        memset(&addr, 0, sizeof(addr));
        if (hop.resolve(addr)) {
            if (wrapper != nullptr)
                wrapper->setTargetIP(host.c_str(), addr.sin_addr.s_addr);
            channel = new UDPMessageChannel(stack->sipSocket.load());
            ownChannel = true;
            channel->conn(addr);
            if (isRegister) {
                stack->registrarAddress = addr.sin_addr.s_addr;
                stack->registrarPort = ntohs(addr.sin_port);
            }
        }
    } else if (strcasecmp(protocol, "tcp") == 0 || strcasecmp(protocol, "tls") == 0) {
        bool tls = strcasecmp(protocol, "tls") == 0;
        // A response goes back over the connection its request came in on
        // while it is open: the Via's received and rport (set from the
        // sender on receipt) name it; without rport, a connection from the
        // same address. Else a new connection to the Via's address.
        if (!request && streamStack) {
            bool present = false;
            char const* source = viaParam(via, "received", present);
            if (source == nullptr)
                source = via->host;
            char const* rport = viaParam(via, "rport", present);
            int sourcePort = rport != nullptr && rport[0] != '\0' ? atoi(rport) : port;
            in_addr peer;
            if (source != nullptr && inet_pton(AF_INET, source, &peer) == 1) {
                int slot = stack->findCachedConnection(peer.s_addr, static_cast<unsigned short>(sourcePort));
                for (int i = 0; slot < 0 && i < CACHE_SLOTS; ++i) {
                    if (stack->cache[i] != nullptr && stack->cache[i]->getRemoteIP() == peer.s_addr)
                        slot = i;
                }
                if (slot >= 0)
                    channel = stack->cache[slot];
            }
        }
        Hop hop(host.c_str(), static_cast<unsigned short>(port), tls ? TRANSPORT_TLS : TRANSPORT_TCP,
                stack->useDNSSRV);
        sockaddr_in addr;
        memset(&addr, 0, sizeof(addr));
        if (channel == nullptr && hop.resolve(addr)) {
            if (wrapper != nullptr)
                wrapper->setTargetIP(host.c_str(), addr.sin_addr.s_addr);
            if (isRegister) {
                stack->registrarAddress = addr.sin_addr.s_addr;
                stack->registrarPort = ntohs(addr.sin_port);
            }
            int slot = stack->findCachedConnection(addr.sin_addr.s_addr, ntohs(addr.sin_port));
            if (slot >= 0) {
                channel = stack->cache[slot];
            } else {
                int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0) {
                    QV_LOG(ERROR, "SIPStack::snd_message: Failed to create STREAM socket");
                } else {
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
                    if (stack->ipTOS != 0)
                        setsockopt(fd, IPPROTO_IP, IP_TOS, &stack->ipTOS, sizeof(stack->ipTOS));
                    TCPMessageChannel* stream;
                    if (tls) {
                        TLSMessageChannel* secure = new TLSMessageChannel(fd, stack->tlsContext);
                        secure->setHostName(host.c_str());
                        stream = secure;
                    } else {
                        stream = new TCPMessageChannel(fd);
                    }
                    if (stream->conn(addr)) {
                        stream->setRemoteIP(addr.sin_addr.s_addr);
                        stream->setRemotePort(ntohs(addr.sin_port));
                        stack->addCachedConnection(stream);
                        channel = stream;
                    } else {
                        if (DNS::getInstance()->unreachable(host.c_str(), addr.sin_addr.s_addr) == 0 &&
                            wrapper != nullptr)
                            wrapper->NoMoreDestinationToRetry();
                        stream->shutdown();
                        delete stream;
                        if (request && (isRegister || isMethod(msg, "INVITE") || isMethod(msg, "UPDATE"))) {
                            QV_LOG(INFO, "SIPStack(" << stack->stackNumber << ")::snd message cannot connect to - "
                                                     << host << ":" << port);
                            stack->postFailover();
                        }
                    }
                }
            }
        }
    }

    int result = -1;
    if (channel != nullptr) {
        if (stack->specialFeature == SIPAccount::SF_108) {
            Crypto* scrambler = Crypto::getInstance(Crypto::CRYPTO_VERDA);
            if (scrambler != nullptr) {
                scrambler->encrypt(reinterpret_cast<unsigned char*>(text), static_cast<unsigned>(length));
                delete scrambler;
            }
        }
        if (channel->send(text, static_cast<unsigned int>(length))) {
            result = 0;
        } else {
            QV_LOG(ERROR, "SIPStack::snd_message: Failed to send SIP message");
        }
    }
    if (ownChannel)
        delete channel;
    osip_free(text);
    return result;
}

void SIPStack::postFailover()
{
    unsigned short local = localPort.load();
    int account = SIPStack::accountOfLocalPort(local);
    if (account < 0)
        return;
    SIPAccount* record = ConfigManager::getInstance()->getSIPAccountByPort(account);
    char const* failover = record != nullptr ? record->getFailoverServerHost() : nullptr;
    if (failover != nullptr && failover[0] != '\0')
        EventManager::getInstance()->postEvent(new EventSigFailover(local, 1));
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
