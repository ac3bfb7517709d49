// A next hop: host (name or dotted IPv4 address), port and transport, which
// resolves itself into an IPv4 socket address through the DNS resolver.
//
// Usage: a Hop lives on the caller's stack for one resolution.
//   Hop hop("proxy.example.net", 5060, TRANSPORT_UDP, useSRV);
//   sockaddr_in addr;
//   if (hop.resolve(addr)) ...
#pragma once

#include "Transport.h"

#include <netinet/in.h>

class Hop {
public:
    Hop(char const* host, unsigned short port, TRANSPORT transport);
    Hop(char const* host, unsigned short port, TRANSPORT transport, bool useDNSSRV);
    ~Hop();
    Hop(const Hop&) = delete;
    Hop& operator=(const Hop&) = delete;

    char const* getHost() const { return host; }
    unsigned short getPort() const { return port; }
    TRANSPORT getTransport() const { return transport; }

    // addr gets AF_INET and the hop's port; a dotted address is taken as it
    // is, a name is looked up (by SRV for the transport when the hop says
    // so, which may replace the port). False when the name does not resolve;
    // the address is then INADDR_NONE or what the resolver left.
    bool resolve(sockaddr_in& addr);

private:
    char* host;
    unsigned short port;
    TRANSPORT transport;
    bool useDNSSRV;
};
