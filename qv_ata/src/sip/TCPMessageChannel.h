// Stream channel on a TCP socket. A channel connects at most once; close()
// and shutdown() close the socket (without clearing the connected state, so
// a closed channel is deleted, never reconnected).
//
// The SIP stack keeps these in its connection cache and records the peer
// with setRemoteIP/setRemotePort; a selected connection is in the stack's
// receive set.
#pragma once

#include "MessageChannel.h"

class TCPMessageChannel : public MessageChannel {
public:
    // A channel on an open socket; the peer is unset. Never fails.
    explicit TCPMessageChannel(int socket);
    ~TCPMessageChannel() override;

    // False when already connected, when the peer does not resolve or when
    // connect fails.
    bool conn(Hop& hop) override;
    bool conn(sockaddr_in const& addr) override;
    bool conn(unsigned int ip, unsigned short port) override;
    // One write; true when it took more than 0 bytes. A reset connection is
    // a failure, never a SIGPIPE.
    bool send(void const* data, unsigned int len) override;
    // One read; true with len 0 at the end of the stream.
    bool recv(void* buf, unsigned int& len) override;
    void shutdown() override;
    void close() override;
    // Server side of an accepted connection: nothing to do over plain TCP.
    virtual bool accept();

    bool isConnected() const { return connected; }
    void setSelected() { selected = true; }
    bool getSelected() const { return selected; }
    void setRemoteIP(unsigned int ip) { remoteIP = ip; }
    unsigned int getRemoteIP() const { return remoteIP; }
    void setRemotePort(unsigned short port) { remotePort = port; }
    unsigned short getRemotePort() const { return remotePort; }

protected:
    // connect() to sockAddr; sets connected on success.
    bool connectPeer();

    bool connected;

private:
    bool selected;
    unsigned int remoteIP;
    unsigned short remotePort;
};
