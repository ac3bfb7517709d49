// TLS over a TCP channel. The OpenSSL context belongs to the SIP stack
// (made with newContext); the channel owns at most one session, made by
// each connect or accept and freed by shutdown() (or by the destructor when
// the owner never called shutdown()).
//
// Client sessions verify the server's certificate chain against the context's
// trusted CAs and, when the channel knows the server's host name (from a Hop,
// or setHostName before an address connect), its name (the name also goes out
// as SNI). A dotted address as host name is not matched. Handshakes in both
// directions give up after the handshake time-out, so a silent peer cannot
// block the caller.
#pragma once

#include "TCPMessageChannel.h"

#include <openssl/ssl.h>

class TLSMessageChannel : public TCPMessageChannel {
public:
    static const int DEFAULT_HANDSHAKE_TIMEOUT_MS = 10000;

    // A channel on an open socket with the stack's context (not owned); no
    // session yet. Never fails.
    TLSMessageChannel(int socket, SSL_CTX* context);
    ~TLSMessageChannel() override;

    // TCP connect, then the client handshake; false when the context is
    // missing, the connect or the handshake fails or the server's
    // certificate does not verify. A failed handshake leaves no session.
    bool conn(Hop& hop) override;
    bool conn(sockaddr_in const& addr) override;
    bool conn(unsigned int ip, unsigned short port) override;
    bool send(void const* data, unsigned int len) override;
    bool recv(void* buf, unsigned int& len) override;
    // Ends and frees the session (also after a reset connection), then
    // closes the socket.
    void shutdown() override;
    // Server handshake on an accepted connection (no client certificate is
    // asked for).
    bool accept() override;

    // Host name to verify and to send as SNI on the next connect (a copy is
    // kept; null clears it).
    void setHostName(char const* host);
    bool hasSession() const { return ssl != nullptr; }

    // The context of a SIP stack: TLS 1.2 or later, or TLS 1.0 or later when
    // allowTLS10 is set (this also lowers OpenSSL's security level to 0, which
    // those servers need). Trusted CAs come from caFile (a path as given),
    // or, when it is null or empty, from the system bundle under the
    // simulation root. The caller frees it with SSL_CTX_free.
    static SSL_CTX* newContext(char const* caFile, bool allowTLS10);
    static char const* const DEFAULT_CA_FILE;

    // Handshake time-out in milliseconds for every channel (tests shorten it).
    static void setHandshakeTimeout(int ms);

private:
    bool handshake();
    // Runs SSL_connect or SSL_accept until done, failed or timed out.
    bool runHandshake(bool client);
    void endSession();

    SSL* ssl;
    SSL_CTX* ctx;
    char* hostName;
    bool failed;  // a fatal TLS or socket error: no close_notify may be sent
};
