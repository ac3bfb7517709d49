// The CWMP engine's HTTP client on a connection whose far end has already
// sent the fuzz input, for the targets that read what an ACS sends
// (cwmp_http, cwmp_session, cwmp_xml).
//
//   int sv[2];
//   if (!qvtest::fuzzPeerSent(bytes, size, sv))
//       return 0;
//   qvtest::fuzzClientOn(client, sv[0], nullptr, "http://127.0.0.1:1/acs");
//   ... read ...
//   http_disconnect(client);
//   close(sv[1]);
//
// Header-only; test code.
#pragma once

#include "cwmp/http.h"

#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/types.h>

namespace qvtest {

// A socket pair whose far end (fds[1]) has sent the bytes, as many as the
// enlarged buffers take, and shut its sending side: fds[0] reads them and
// then the end of the stream. False when no pair could be made.
inline bool fuzzPeerSent(const void* bytes, size_t size, int fds[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    int big = 1 << 21;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    const char* data = static_cast<const char*>(bytes);
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(fds[1], data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
    return true;
}

// The client cleared and set up for a POST to url with the User-Agent
// userAgent (nullptr: none), connected in plain HTTP over sock.
inline void fuzzClientOn(cwmp::http_client* c, int sock, const char* userAgent, const char* url)
{
    memset(c, 0, sizeof *c);
    cwmp::http_setup(c, userAgent, url, cwmp::HTTP_POST);
    c->sock = sock;
    c->plain = 1;
    c->flags |= cwmp::HTTP_F_CONNECTED;
}

} // namespace qvtest
