// Sockets of the tests' own on 127.0.0.1, on ports of the kernel's choice.
// Header-only; test code.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvtest {

// A socket of the type (SOCK_DGRAM, SOCK_STREAM) bound to 127.0.0.1; port
// receives the port it got.
inline int loopbackSocket(int type, unsigned short& port)
{
    int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    return s;
}

// A free port on 127.0.0.1 for the type (the kernel's choice; the caller
// binds it soon after).
inline int freeLoopbackPort(int type)
{
    unsigned short port = 0;
    close(loopbackSocket(type, port));
    return port;
}

} // namespace qvtest
