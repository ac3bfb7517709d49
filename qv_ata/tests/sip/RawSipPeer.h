// A raw SIP peer of a running stack for the receive-path tests: a UDP
// socket, or a TCP connection to the stack's listening socket from a bound
// loopback port. It sends text as it is and reads messages whole (TCP data
// is framed the way the stack frames it). Header-only; test code.
#pragma once

#include "LoopbackSocket.h"
#include "SipText.h"
#include "StackTestUtil.h"
#include "TCPMessageChannel.h"
#include "Transport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace qvtest {

// The value of the first header `name` in a message text, or "".
inline std::string rawHeader(std::string const& m, std::string const& name)
{
    return sipHeader(m, name);
}

// A raw peer of the stack: a UDP socket, or a TCP connection to the stack's
// listening socket. Responses are read whole (TCP data is framed the way
// the stack frames it).
class RawSipPeer {
public:
    RawSipPeer(TRANSPORT transport, unsigned short stackPort_) : tcp(transport == TRANSPORT_TCP), stackPort(stackPort_)
    {
        fd = qvtest::loopbackSocket(tcp ? SOCK_STREAM : SOCK_DGRAM, port);
        if (tcp) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(stackPort);
            connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
        }
    }
    ~RawSipPeer() { close(fd); }
    RawSipPeer(const RawSipPeer&) = delete;
    RawSipPeer& operator=(const RawSipPeer&) = delete;

    char const* name() const { return tcp ? "TCP" : "UDP"; }

    void send(std::string const& data)
    {
        if (tcp) {
            ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            return;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(stackPort);
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }

    // The next message within ms.
    bool next(std::string& message, int ms)
    {
        double end = nowMs() + ms;
        for (;;) {
            if (tcp) {
                size_t one = 0;
                size_t skip = 0;
                while (skip < stream.size() && (stream[skip] == '\r' || stream[skip] == '\n'))
                    ++skip;
                stream.erase(0, skip);
                if (TCPMessageChannel::frameMessage(stream.data(), stream.size(), one) ==
                    TCPMessageChannel::FRAME_COMPLETE) {
                    message = stream.substr(0, one);
                    stream.erase(0, one);
                    return true;
                }
            }
            int left = static_cast<int>(end - nowMs());
            if (left <= 0)
                return false;
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, left) != 1)
                return false;
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                closedByStack = tcp;
                return false;
            }
            if (!tcp) {
                message.assign(buf, static_cast<size_t>(n));
                return true;
            }
            stream.append(buf, static_cast<size_t>(n));
        }
    }

    // The first final response within ms (provisional ones are kept in
    // `provisional`); 0 when none came.
    int finalResponse(int ms, std::string* text = nullptr)
    {
        double end = nowMs() + ms;
        std::string m;
        while (next(m, static_cast<int>(end - nowMs()) > 0 ? static_cast<int>(end - nowMs()) : 0)) {
            int code = statusOf(m);
            if (code >= 200) {
                if (text != nullptr)
                    *text = m;
                return code;
            }
            if (code > 0)
                provisional.push_back(m);
        }
        return 0;
    }

    // TCP: true while the stack keeps the connection open.
    bool open()
    {
        if (!tcp)
            return true;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            char c;
            ssize_t n = recv(fd, &c, 1, MSG_PEEK);
            if (n == 0 || (n < 0 && errno != EAGAIN))
                return false;
        }
        return !closedByStack;
    }

    // TCP: true when the stack closes the connection within ms.
    bool closedWithin(int ms)
    {
        std::string m;
        double end = nowMs() + ms;
        while (!closedByStack && nowMs() < end)
            next(m, 100);
        return closedByStack;
    }

    static int statusOf(std::string const& m)
    {
        if (m.compare(0, 8, "SIP/2.0 ") != 0)
            return 0;
        return atoi(m.c_str() + 8);
    }

    // The first response with this status class (final: 200 and above) to
    // the request "cseq method" within ms; other messages are skipped. The
    // status code, 0 when none came.
    int responseTo(int cseq, std::string const& method, std::string* text = nullptr, bool final = true,
                   int ms = 3000)
    {
        std::string want = std::to_string(cseq) + " " + method;
        double end = nowMs() + ms;
        std::string m;
        int left;
        while ((left = static_cast<int>(end - nowMs())) > 0 && next(m, left)) {
            int code = statusOf(m);
            if (code == 0 || rawHeader(m, "CSeq") != want || (final && code < 200))
                continue;
            if (text != nullptr)
                *text = m;
            return code;
        }
        return 0;
    }

    // The next request of the stack with this method within ms (others
    // skipped); empty on time-out.
    std::string requestOf(std::string const& method, int ms = 3000)
    {
        double end = nowMs() + ms;
        std::string m;
        int left;
        while ((left = static_cast<int>(end - nowMs())) > 0 && next(m, left)) {
            if (m.compare(0, method.size() + 1, method + " ") == 0)
                return m;
        }
        return std::string();
    }

    bool tcp;
    unsigned short stackPort;
    int fd = -1;
    unsigned short port = 0;
    bool connected = false;
    bool closedByStack = false;
    std::string stream;
    std::vector<std::string> provisional;
};

} // namespace qvtest
