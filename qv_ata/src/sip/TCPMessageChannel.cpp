#include "TCPMessageChannel.h"

#include "Hop.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

TCPMessageChannel::TCPMessageChannel(int s)
    : MessageChannel(s), connected(false), selected(false), remoteIP(0), remotePort(0)
{
}

TCPMessageChannel::~TCPMessageChannel() = default;

bool TCPMessageChannel::connectPeer()
{
    if (::connect(socket, reinterpret_cast<sockaddr const*>(&sockAddr), sizeof(sockAddr)) != 0) {
        return false;
    }
    connected = true;
    return true;
}

bool TCPMessageChannel::conn(Hop& hop)
{
    if (connected) {
        return false;
    }
    if (!hop.resolve(sockAddr)) {
        return false;
    }
    return connectPeer();
}

bool TCPMessageChannel::conn(sockaddr_in const& addr)
{
    if (connected) {
        return false;
    }
    sockAddr = addr;
    return connectPeer();
}

bool TCPMessageChannel::conn(unsigned int ip, unsigned short port)
{
    if (connected) {
        return false;
    }
    sockAddr = sockaddr_in();
    sockAddr.sin_family = AF_INET;
    sockAddr.sin_port = htons(port);
    sockAddr.sin_addr.s_addr = ip;
    return connectPeer();
}

bool TCPMessageChannel::send(void const* data, unsigned int len)
{
    // send with MSG_NOSIGNAL rather than write: a peer that reset the
    // connection must not end the daemon with SIGPIPE.
    return ::send(socket, data, len, MSG_NOSIGNAL) > 0;
}

bool TCPMessageChannel::recv(void* buf, unsigned int& len)
{
    ssize_t n = ::read(socket, buf, len);
    if (n < 0) {
        len = 0;
        return false;
    }
    len = static_cast<unsigned int>(n);
    return true;
}

void TCPMessageChannel::shutdown()
{
    close();
}

void TCPMessageChannel::close()
{
    if (socket != -1) {
        ::close(socket);
        socket = -1;
    }
}

bool TCPMessageChannel::accept()
{
    return true;
}
