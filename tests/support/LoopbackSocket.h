// Sockets of the tests' own on 127.0.0.1 (or another loopback address), on
// ports of the kernel's choice.
// Header-only; test code.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvtest {

// A socket of the type (SOCK_DGRAM, SOCK_STREAM) bound to a loopback
// address (127.0.0.1 unless told otherwise); port receives the port it got.
inline int loopbackSocket(int type, unsigned short& port, char const* address = "127.0.0.1")
{
    int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    return s;
}

// A free port on the loopback address (127.0.0.1 unless told otherwise)
// for the type (the kernel's choice; the caller binds it soon after).
inline int freeLoopbackPort(int type, char const* address = "127.0.0.1")
{
    unsigned short port = 0;
    close(loopbackSocket(type, port, address));
    return port;
}

// A socket of the type on 127.0.0.1:port that lets others share the port
// (SO_REUSEADDR, as a SIP stack's own socket does); -1 when the port is
// taken.
inline int sharingLoopbackSocket(int type, unsigned short port)
{
    int fd = socket(AF_INET, type, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when a TCP connection to the port on the loopback address (127.0.0.1
// unless told otherwise) is taken: something listens there.
inline bool loopbackPortListens(int port, char const* address = "127.0.0.1")
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
}

} // namespace qvtest
