/*
 * Turns a host text into a socket address in stages: family and port first, then a numeric parse,
 * and DNS only when that parse fails.
 */
#include "Hop.h"

#include "DNS.h"
#include "Utils.h"

#include <arpa/inet.h>
#include <cstring>

Hop::Hop(char const* h, unsigned short p, TRANSPORT t)
    : host(nullptr), port(p), transport(t), useDNSSRV(false)
{
    safe_strcpy(host, h);
}

Hop::Hop(char const* h, unsigned short p, TRANSPORT t, bool srv)
    : host(nullptr), port(p), transport(t), useDNSSRV(srv)
{
    safe_strcpy(host, h);
}

Hop::~Hop()
{
    delete[] host;
}

bool Hop::resolve(sockaddr_in& addr)
{
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (host == nullptr) {
        addr.sin_addr.s_addr = INADDR_NONE;
        return false;
    }
    addr.sin_addr.s_addr = inet_addr(host);
    if (addr.sin_addr.s_addr != INADDR_NONE) {
        return true;
    }
    if (useDNSSRV) {
        return DNS::getInstance()->lookup(host, transport, addr);
    }
    return DNS::getInstance()->lookup(host, addr);
}
