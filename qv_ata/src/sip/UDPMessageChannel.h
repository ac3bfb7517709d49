// Datagram channel on a UDP socket owned by someone else (the SIP stack's
// socket, a RADIUS socket, a voice chip media socket). conn() only sets the
// peer; send() never blocks; neither shutdown() nor close() closes the socket.
#pragma once

#include "MessageChannel.h"

class UDPMessageChannel : public MessageChannel {
public:
    explicit UDPMessageChannel(int socket);
    ~UDPMessageChannel() override;

    bool conn(Hop& hop) override;
    bool conn(sockaddr_in const& addr) override;
    bool conn(unsigned int ip, unsigned short port) override;
    // sendto the peer with MSG_DONTWAIT; a full socket buffer is a failure.
    bool send(void const* data, unsigned int len) override;
    // One datagram from anyone; the sender is not kept.
    bool recv(void* buf, unsigned int& len) override;
};
