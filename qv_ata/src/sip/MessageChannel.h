// A channel over one socket with a peer address: the SIP stack sends to a
// next hop over UDP, TCP or TLS with the same calls, and other components
// send and receive datagrams on sockets they own.
//
// Ownership: destroying a channel never closes its socket. Stream channels
// close it in shutdown() (and close()); their owner calls shutdown() before
// deleting them. A UDP channel never closes the socket, which stays owned by
// whoever made it.
//
// Thread safety: a channel is used by one thread at a time.
#pragma once

#include <netinet/in.h>

class Hop;

class MessageChannel {
public:
    explicit MessageChannel(int socket);
    virtual ~MessageChannel();
    MessageChannel(const MessageChannel&) = delete;
    MessageChannel& operator=(const MessageChannel&) = delete;

    // Set (datagram) or connect (stream) the peer. The address form takes an
    // IPv4 address in network byte order and a port in host byte order.
    virtual bool conn(Hop& hop);
    virtual bool conn(sockaddr_in const& addr);
    virtual bool conn(unsigned int ip, unsigned short port);
    virtual bool send(void const* data, unsigned int len) = 0;
    // len: the buffer size on entry, the received length on return.
    virtual bool recv(void* buf, unsigned int& len) = 0;
    virtual void shutdown();
    virtual void close();
    // Sets O_NONBLOCK when it is not set yet.
    virtual void setNoBlocking();

    // The socket descriptor; -1 once a stream channel has closed it.
    int getSocket() const { return socket; }
    sockaddr_in* getSockAddr() { return &sockAddr; }

protected:
    int socket;
    sockaddr_in sockAddr;
};
