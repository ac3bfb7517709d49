/*
 * Sends and receives datagrams on a socket it is given, with no connection behind it. The conn()
 * overloads only fill sockAddr, which send() uses as destination, so one must succeed before the
 * first send.
 */
#include "UDPMessageChannel.h"

#include "Hop.h"

#include <arpa/inet.h>
#include <sys/socket.h>

UDPMessageChannel::UDPMessageChannel(int s) : MessageChannel(s) {}

UDPMessageChannel::~UDPMessageChannel() = default;

bool UDPMessageChannel::conn(Hop& hop)
{
    return hop.resolve(sockAddr);
}

bool UDPMessageChannel::conn(sockaddr_in const& addr)
{
    sockAddr = addr;
    return true;
}

bool UDPMessageChannel::conn(unsigned int ip, unsigned short port)
{
    sockAddr = sockaddr_in();
    sockAddr.sin_family = AF_INET;
    sockAddr.sin_port = htons(port);
    // Stored unconverted, so ip must already be in network byte order, while port is in host
    // order.
    sockAddr.sin_addr.s_addr = ip;
    return true;
}

bool UDPMessageChannel::send(void const* data, unsigned int len)
{
    // MSG_NOSIGNAL: on a stream stack's socket (a request whose Via names
    // UDP arrived over TCP) the send fails instead of raising SIGPIPE.
    ssize_t n = ::sendto(socket, data, len, MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr const*>(&sockAddr), sizeof(sockAddr));
    return n > 0;
}

bool UDPMessageChannel::recv(void* buf, unsigned int& len)
{
    // On entry len is the capacity of buf; a longer datagram is cut to it.
    ssize_t n = ::recvfrom(socket, buf, len, 0, nullptr, nullptr);
    if (n < 0) {
        len = 0;
        return false;
    }
    // An empty datagram counts as success with len 0.
    len = static_cast<unsigned int>(n);
    return true;
}
