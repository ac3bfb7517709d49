// Helpers of the SIP stack tests: a running stack on 127.0.0.1 that tells
// when it has been deleted, peers that are plain sockets of the test,
// requests built from text, probes that show that nothing (more) was sent,
// and the dispatch's hand-over lines in the log. Header-only; test code.
#pragma once

#include "OsipInclude.h"
#include "Poll.h"
#include "SIPClientTransaction.h"
#include "SIPParser.h"
#include "SIPRequest.h"
#include "SIPStack.h"
#include "TestRoot.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qvtest {

// A stack whose destructor reports itself.
// Sets the flag when destroyed. As the first base of ProbeStack it is
// destroyed last, after SIPStack's own destructor (which still frees dialogs
// and logs), so a test that sees the flag knows the whole stack is gone.
class DeletedMark {
public:
    explicit DeletedMark(std::atomic<bool>* flag) : deleted(flag) {}
    ~DeletedMark()
    {
        if (deleted != nullptr)
            deleted->store(true);
    }

private:
    std::atomic<bool>* deleted;
};

class ProbeStack : private DeletedMark, public SIPStack {
public:
    ProbeStack(unsigned short port, std::atomic<bool>* deletedFlag) : DeletedMark(deletedFlag), SIPStack(port) {}
};

// A stack on 127.0.0.1 (the simulation's WAN), initialised and running.
// The destructor shuts it down and waits (generous bound) until its thread
// has deleted it.
class RunningStack {
public:
    explicit RunningStack(TRANSPORT transport = TRANSPORT_UDP, int t1 = 500, int t2 = 4000,
                          bool start = true)
    {
        static bool seeded = false;
        if (!seeded) {
            srandom(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
            seeded = true;
        }
        stack = new ProbeStack(0, &deleted);
        stack->setSIPTransport(transport);
        ok = stack->init();
        stack->setT1(t1);
        stack->setT2(t2);
        stack->setHost("127.0.0.1");
        stack->setPort(stack->getLocalPort());
        if (ok && start) {
            stack->start(PThread::PRIORITY_NORMAL);
            started = true;
        }
    }
    ~RunningStack() { stop(); }
    RunningStack(const RunningStack&) = delete;
    RunningStack& operator=(const RunningStack&) = delete;

    // True once the thread deleted the stack (within the bound).
    bool stop()
    {
        if (stack == nullptr)
            return true;
        if (!started) {
            delete stack;
            stack = nullptr;
            return true;
        }
        stack->shutdown();
        stack = nullptr;
        for (int i = 0; i < 2000 && !deleted.load(); ++i)
            usleep(10000);
        return deleted.load();
    }

    SIPStack* operator->() const { return stack; }
    SIPStack* get() const { return stack; }

    SIPStack* stack = nullptr;
    std::atomic<bool> deleted{false};
    bool ok = false;
    bool started = false;
};

// A UDP socket of the test on addr:0 (127.0.0.1 unless told otherwise).
class UdpPeer {
public:
    explicit UdpPeer(char const* address = "127.0.0.1")
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t l = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    }
    ~UdpPeer() { close(fd); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    // One datagram within ms; false on time-out. `at` is when it reached
    // the socket (nowMs()'s clock), from the kernel's time stamp: a test
    // thread that reads late on a loaded machine does not move it.
    bool receive(std::string& data, int ms, sockaddr_in* from = nullptr, double* at = nullptr)
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        char buf[8192];
        sockaddr_in src{};
        iovec iov = {buf, sizeof(buf)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr msg{};
        msg.msg_name = &src;
        msg.msg_namelen = sizeof(src);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(fd, &msg, 0);
        if (at != nullptr) {
            *at = nowMs();
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec arrived;
                    memcpy(&arrived, CMSG_DATA(c), sizeof(arrived));
                    timespec real;
                    clock_gettime(CLOCK_REALTIME, &real);
                    double ago = (real.tv_sec - arrived.tv_sec) * 1000.0 + (real.tv_nsec - arrived.tv_nsec) / 1e6;
                    *at -= ago;
                }
            }
        }
        if (n < 0)
            return false;
        data.assign(buf, static_cast<size_t>(n));
        if (from != nullptr)
            *from = src;
        return true;
    }

    void sendTo(std::string const& data, unsigned short toPort)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(toPort);
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }

    int fd = -1;
    unsigned short port = 0;
};

// What the stack sent to the peer before it answered a probe: an INFO
// outside dialogs (answered 481) from the peer, sent now, twice in a row.
// The stack reads one datagram a pass and finishes a pass (callbacks,
// queued retries) before it reads the next; the first probe's pass also
// runs what other threads queued before it (a request handed over from the
// test's thread may leave just after that probe's answer), so the second
// probe's answer comes after everything the stack was going to send for
// what happened before. This is how the tests show that nothing (more)
// was sent, without waiting for a time. `answered` is false when a probe's
// answer did not come (generous bound).
inline bool probeOnce(UdpPeer& peer, unsigned short stackPort, std::vector<std::string>& before)
{
    static std::atomic<int> n{0};
    std::string callId = "probe-" + std::to_string(getpid()) + "-" + std::to_string(++n) + "@127.0.0.1";
    peer.sendTo("INFO sip:gw@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port) +
                    ";branch=z9hG4bK-" + callId + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:probe@127.0.0.1>;tag=pr\r\n"
                    "To: <sip:gw@127.0.0.1>\r\nCall-ID: " + callId + "\r\nCSeq: 1 INFO\r\nContent-Length: 0\r\n\r\n",
                stackPort);
    double end = nowMs() + 5000;
    std::string data;
    int left;
    while ((left = static_cast<int>(end - nowMs())) > 0 && peer.receive(data, left)) {
        if (data.find("Call-ID: " + callId) != std::string::npos)
            return true;
        before.push_back(data);
    }
    return false;
}

inline std::vector<std::string> beforeProbe(UdpPeer& peer, unsigned short stackPort, bool* answered = nullptr)
{
    std::vector<std::string> before;
    bool ok = probeOnce(peer, stackPort, before) && probeOnce(peer, stackPort, before);
    if (answered != nullptr)
        *answered = ok;
    return before;
}

// A listening TCP socket of the test on 127.0.0.1:0.
class TcpListener {
public:
    TcpListener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd, 16);
        socklen_t l = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~TcpListener()
    {
        if (conn >= 0)
            close(conn);
        close(fd);
    }
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Accepts the next connection within ms (kept in `conn`).
    bool acceptOne(int ms)
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        if (conn >= 0)
            close(conn);
        conn = accept(fd, nullptr, nullptr);
        return conn >= 0;
    }

    // What arrives on the accepted connection within ms (one read); false on
    // time-out; an empty text at the end of the stream.
    bool read(std::string& data, int ms)
    {
        pollfd p = {conn, POLLIN, 0};
        if (conn < 0 || poll(&p, 1, ms) != 1)
            return false;
        char buf[8192];
        ssize_t n = ::read(conn, buf, sizeof(buf));
        data.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        return n >= 0;
    }

    int fd = -1;
    int conn = -1;
    unsigned short port = 0;
};

// A request of the stack toward host:port over transport ("UDP", "TCP").
inline std::string requestText(std::string const& method, std::string const& requestUri, SIPStack* stack,
                               std::string const& transport = "UDP", std::string const& extra = "")
{
    static std::atomic<int> counter{0};
    int n = ++counter;
    std::string local = std::to_string(stack->getLocalPort());
    return method + " " + requestUri + " SIP/2.0\r\n" + "Via: SIP/2.0/" + transport + " 127.0.0.1:" + local +
           ";branch=z9hG4bK-st" + std::to_string(getpid()) + "-" + std::to_string(n) + ";rport\r\n" +
           "Max-Forwards: 70\r\n" + "From: <sip:gw@127.0.0.1>;tag=gw" + std::to_string(n) + "\r\n" +
           "To: <sip:uas@127.0.0.1>\r\n" + "Call-ID: st-" + std::to_string(getpid()) + "-" + std::to_string(n) +
           "@127.0.0.1\r\n" + "CSeq: " + std::to_string(n) + " " + method + "\r\n" +
           "Contact: <sip:gw@127.0.0.1:" + local + ">\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

inline std::string uri(unsigned short port, std::string const& host = "127.0.0.1")
{
    return "sip:uas@" + host + ":" + std::to_string(port);
}

// Hands the request to a new client transaction of the stack (listed by the
// stack) with a use count held for the caller; null when it was refused.
inline SIPClientTransaction* send(SIPStack* stack, std::string const& text, SIPClientTransaction* t = nullptr)
{
    osip_message_t* m = SIPParser::parseMessage(text.data(), text.size());
    if (m == nullptr)
        return nullptr;
    if (t == nullptr)
        t = stack->createTransaction();
    t->lock();
    SIPRequest request(m);
    if (!t->sendRequest(&request)) {
        t->unlock();
        return nullptr;
    }
    return t;
}

// The response text of a received request: its Via, From, To (with a tag),
// Call-ID and CSeq.
inline std::string responseTo(std::string const& request, int code, char const* reason)
{
    std::string out = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
    size_t pos = 0;
    while (pos < request.size()) {
        size_t end = request.find("\r\n", pos);
        if (end == std::string::npos || end == pos)
            break;
        std::string line = request.substr(pos, end - pos);
        for (char const* name : {"Via:", "From:", "Call-ID:", "CSeq:"}) {
            if (strncasecmp(line.c_str(), name, strlen(name)) == 0)
                out += line + "\r\n";
        }
        if (strncasecmp(line.c_str(), "To:", 3) == 0)
            out += line + ";tag=peer1\r\n";
        pos = end + 2;
    }
    return out + "Content-Length: 0\r\n\r\n";
}

// Where the stack's dispatch handed a new request, as it logs it at debug
// priority: "SIPStack(3)::handleMessage: INFO 2 to call dialog 7". `where`
// is "the out-of-dialog handling", "call dialog 7" or "subscription dialog
// 9". The line is written before the handler runs, whatever the handler
// does with the request, so tests see the hand-over without looking into
// the handlers. The log level must be DEBUG.
inline std::string handOverLine(SIPStack* stack, std::string const& method, int cseq, std::string const& where)
{
    return "SIPStack(" + std::to_string(stack->getStackNumber()) + ")::handleMessage: " + method + " " +
           std::to_string(cseq) + " to " + where;
}

// Hand-over lines written since the log offset that end with `tail` (a
// whole line of handOverLine, or its end such as "to the out-of-dialog
// handling").
inline int handOvers(size_t logAt, std::string const& tail)
{
    int n = 0;
    for (std::string const& line : qvtest::logLinesSince(logAt)) {
        std::string message = qvtest::logMessage(line);
        if (message.find("::handleMessage: ") != std::string::npos && message.size() >= tail.size() &&
            message.compare(message.size() - tail.size(), tail.size(), tail) == 0)
            ++n;
    }
    return n;
}

// True once a hand-over line ending with `tail` has been written (generous
// bound).
inline bool handedOver(size_t logAt, std::string const& tail, int ms = 3000)
{
    return eventually([&] { return handOvers(logAt, tail) > 0; }, ms, 5);
}

} // namespace qvtest
