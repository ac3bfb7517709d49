// Stream channel on a TCP socket. A channel connects at most once; close()
// and shutdown() close the socket (without clearing the connected state, so
// a closed channel is deleted, never reconnected).
//
// The SIP stack keeps these in its connection cache and records the peer
// with setRemoteIP/setRemotePort; a selected connection is in the stack's
// receive set. Each channel keeps what it received of a message that is not
// complete yet (takeMessages), so a message may arrive in any number of
// reads and several messages in one.
#pragma once

#include "MessageChannel.h"

#include <cstddef>
#include <string>
#include <vector>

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

    // Stream framing (RFC 3261 section 18.3). A message is its start line
    // and headers up to the first CR LF CR LF, followed by as many body
    // bytes as its Content-Length (compact "l") says, none without one.
    // No message, and no header section still waiting for its end, may
    // exceed MAX_MESSAGE bytes.
    static const size_t MAX_MESSAGE = 65536;
    enum FRAME { FRAME_INCOMPLETE = 0, FRAME_COMPLETE = 1, FRAME_ERROR = 2 };
    // The first message of data, which starts at its start line: complete
    // (its length in messageLength), incomplete (more must be read) or a
    // framing error (bad Content-Length, or MAX_MESSAGE bytes without a
    // complete message).
    static FRAME frameMessage(char const* data, size_t length, size_t& messageLength);
    // The body length that the header section [data, data + headerLength)
    // declares: 0 without Content-Length, -1 when a Content-Length is not a
    // plain decimal number (a sign, other characters, a folded value), is
    // larger than MAX_MESSAGE, or differs from another Content-Length. The
    // first line (the start line) is not read.
    static long declaredBodyLength(char const* data, size_t headerLength);

    // Appends what was read to the bytes kept from earlier reads and moves
    // every complete message out, in order, into `messages`. White space and
    // bytes that are not ASCII in front of a message are dropped (a peer's
    // CR LF keep-alive or its answer to ours). A partial message stays for
    // the next read. False on a framing error: the kept bytes are dropped and
    // the connection must end (messages complete before the error are still
    // delivered).
    bool takeMessages(char const* data, size_t length, std::vector<std::string>& messages);
    // Bytes kept for a message still incomplete.
    size_t getPendingLength() const { return pending.size(); }

protected:
    // connect() to sockAddr; sets connected on success.
    bool connectPeer();

    bool connected;

private:
    bool selected;
    unsigned int remoteIP;
    unsigned short remotePort;
    std::string pending;
};
