// RADIUS helpers of the tests, written from RFC 2865/2866 independently of
// the client's code: MD5 through OpenSSL's one-shot digest, attribute
// parsing (vendor-specific attributes flattened), replies and
// server-initiated requests with their authenticators, and a small RADIUS
// responder and sender on loopback (RadiusTestServer) whose behaviour each
// test chooses per request.
// Header-only; test code.
#pragma once

#include "qv_root.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

using Bytes = std::vector<unsigned char>;

inline Bytes md5(Bytes const& data)
{
    Bytes out(16);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

inline Bytes concat(Bytes a, Bytes const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes bytesOf(std::string const& s)
{
    return Bytes(s.begin(), s.end());
}

// One attribute; a vendor-specific one appears as its sub-attribute with
// the vendor set.
struct Attr {
    int type = 0;
    int vendor = 0;
    Bytes value;

    std::string text() const { return std::string(value.begin(), value.end()); }
    uint32_t number() const
    {
        return value.size() == 4 ? (uint32_t(value[0]) << 24) | (uint32_t(value[1]) << 16) |
                                       (uint32_t(value[2]) << 8) | value[3]
                                 : 0xffffffffu;
    }
};

// The attributes of a packet (header included); an empty list when the
// lengths do not add up (ok false).
inline std::vector<Attr> parseAttrs(Bytes const& packet, bool* ok = nullptr)
{
    std::vector<Attr> out;
    bool good = packet.size() >= 20;
    size_t end = good ? std::min(packet.size(), size_t((packet[2] << 8) | packet[3])) : 0;
    size_t i = 20;
    while (good && i < end) {
        if (i + 2 > end || packet[i + 1] < 2 || i + packet[i + 1] > end) {
            good = false;
            break;
        }
        int type = packet[i];
        size_t len = packet[i + 1];
        if (type == 26 && len >= 6) {
            int vendor = int((uint32_t(packet[i + 2]) << 24) | (uint32_t(packet[i + 3]) << 16) |
                             (uint32_t(packet[i + 4]) << 8) | packet[i + 5]);
            size_t j = i + 6;
            while (j < i + len) {
                if (j + 2 > i + len || packet[j + 1] < 2 || j + packet[j + 1] > i + len) {
                    good = false;
                    break;
                }
                Attr a;
                a.type = packet[j];
                a.vendor = vendor;
                a.value.assign(packet.begin() + long(j + 2), packet.begin() + long(j + packet[j + 1]));
                out.push_back(a);
                j += packet[j + 1];
            }
        } else {
            Attr a;
            a.type = type;
            a.value.assign(packet.begin() + long(i + 2), packet.begin() + long(i + len));
            out.push_back(a);
        }
        i += len;
    }
    if (ok != nullptr)
        *ok = good;
    if (!good)
        out.clear();
    return out;
}

inline std::vector<Attr> find(std::vector<Attr> const& attrs, int type, int vendor = 0)
{
    std::vector<Attr> out;
    for (Attr const& a : attrs)
        if (a.type == type && a.vendor == vendor)
            out.push_back(a);
    return out;
}

inline Bytes attr(int type, Bytes const& value)
{
    Bytes out = {static_cast<unsigned char>(type), static_cast<unsigned char>(value.size() + 2)};
    return concat(out, value);
}

inline Bytes attr32(int type, uint32_t v)
{
    return attr(type, {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                       static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
}

// Un-hides a User-Password value (RFC 2865 5.2).
inline Bytes unhidePassword(Bytes const& hidden, Bytes const& authenticator, std::string const& secret)
{
    Bytes out;
    Bytes previous = authenticator;
    for (size_t i = 0; i + 16 <= hidden.size(); i += 16) {
        Bytes b = md5(concat(bytesOf(secret), previous));
        for (size_t k = 0; k < 16; ++k)
            out.push_back(hidden[i + k] ^ b[k]);
        previous.assign(hidden.begin() + long(i), hidden.begin() + long(i + 16));
    }
    return out;
}

inline void setLength(Bytes& packet)
{
    packet[2] = static_cast<unsigned char>(packet.size() >> 8);
    packet[3] = static_cast<unsigned char>(packet.size());
}

// A reply to request: code, the request's identifier, and the response
// authenticator MD5(code id length requestAuth attributes secret).
inline Bytes reply(Bytes const& request, int code, Bytes const& attributes, std::string const& secret)
{
    Bytes r = {static_cast<unsigned char>(code), request[1], 0, 0};
    r.insert(r.end(), request.begin() + 4, request.begin() + 20);
    r.insert(r.end(), attributes.begin(), attributes.end());
    setLength(r);
    Bytes digest = md5(concat(r, bytesOf(secret)));
    std::copy(digest.begin(), digest.end(), r.begin() + 4);
    return r;
}

// RFC 2866 request authenticator of an Accounting-Request as sent.
inline Bytes accountingAuthenticator(Bytes packet, std::string const& secret)
{
    std::fill(packet.begin() + 4, packet.begin() + 20, 0);
    return md5(concat(packet, bytesOf(secret)));
}

// Update (100) or CutLine (101): MD5 over the packet (Length bytes, or all
// of it when Length is given as 0) with a zero authenticator, then secret.
inline Bytes serverRequest(int code, Bytes const& attributes, std::string const& secret, int lengthField = 0,
                           int identifier = 0x42)
{
    Bytes r = {static_cast<unsigned char>(code), static_cast<unsigned char>(identifier), 0, 0};
    r.resize(20, 0);
    r.insert(r.end(), attributes.begin(), attributes.end());
    setLength(r);
    if (lengthField != 0) {
        r[2] = static_cast<unsigned char>(lengthField >> 8);
        r[3] = static_cast<unsigned char>(lengthField);
    }
    size_t covered = std::min(r.size(), size_t((r[2] << 8) | r[3]));
    Bytes digest = md5(concat(Bytes(r.begin(), r.begin() + long(covered)), bytesOf(secret)));
    std::copy(digest.begin(), digest.end(), r.begin() + 4);
    return r;
}

inline sockaddr_in loopback(unsigned short port, char const* address = "127.0.0.1")
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A RADIUS server of the test on 127.0.0.1: an authentication and an
// accounting socket, a thread that records every datagram with the moved
// wall clock at its arrival and answers what the behaviour returns (no
// datagram: silent).
class RadiusTestServer {
public:
    struct Request {
        Bytes packet;
        long time;           // qv_time() at arrival
        bool accounting;     // arrived on the accounting socket
        sockaddr_in from;
    };
    // Datagrams to send back for a request (empty: no answer).
    using Behaviour = std::function<std::vector<Bytes>(Request const&)>;

    explicit RadiusTestServer(std::string secret) : secret_(std::move(secret))
    {
        auth_ = bound(authPort_);
        acct_ = bound(acctPort_);
        if (pipe(stop_) != 0)
            stop_[0] = stop_[1] = -1;
        behaviour_ = [this](Request const& r) { return std::vector<Bytes>{accept(r)}; };
        thread_ = std::thread([this] { loop(); });
    }
    ~RadiusTestServer()
    {
        char b = 1;
        if (write(stop_[1], &b, 1) != 1)
            perror("RadiusTestServer: stop");
        thread_.join();
        close(auth_);
        close(acct_);
        close(stop_[0]);
        close(stop_[1]);
    }

    unsigned short authPort() const { return authPort_; }
    unsigned short acctPort() const { return acctPort_; }
    std::string const& secret() const { return secret_; }

    void setBehaviour(Behaviour b)
    {
        std::lock_guard<std::mutex> g(mutex_);
        behaviour_ = std::move(b);
    }
    static std::vector<Bytes> silent(Request const&) { return {}; }
    // Access-Accept or Accounting-Response, with a correct authenticator.
    Bytes accept(Request const& r) const { return reply(r.packet, r.accounting ? 5 : 2, {}, secret_); }

    std::vector<Request> requests()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_.size();
    }
    // Waits until n requests arrived; false after ms.
    bool waitFor(size_t n, int ms = 5000)
    {
        std::unique_lock<std::mutex> g(mutex_);
        return cond_.wait_for(g, std::chrono::milliseconds(ms), [&] { return requests_.size() >= n; });
    }
    // The client's authentication socket, learnt from the first request that
    // came to the authentication port.
    sockaddr_in clientAuth()
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (Request const& r : requests_)
            if (!r.accounting)
                return r.from;
        return sockaddr_in{};
    }
    // Sends a datagram to the client's authentication socket from this
    // server's authentication socket, or from a socket on another loopback
    // address.
    void sendToClient(Bytes const& data, char const* fromAddress = nullptr)
    {
        sockaddr_in to = clientAuth();
        if (fromAddress == nullptr) {
            sendto(auth_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            return;
        }
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = loopback(0, fromAddress);
        bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        close(s);
    }

private:
    static int bound(unsigned short& port)
    {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        return s;
    }

    void loop()
    {
        for (;;) {
            pollfd fds[3] = {{auth_, POLLIN, 0}, {acct_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 3, -1) <= 0)
                continue;
            if (fds[2].revents)
                return;
            for (int k = 0; k < 2; ++k) {
                if (!(fds[k].revents & POLLIN))
                    continue;
                Request r;
                r.packet.resize(4096);
                socklen_t l = sizeof r.from;
                ssize_t n = recvfrom(fds[k].fd, r.packet.data(), r.packet.size(), 0,
                                     reinterpret_cast<sockaddr*>(&r.from), &l);
                if (n <= 0)
                    continue;
                r.packet.resize(static_cast<size_t>(n));
                r.time = static_cast<long>(qv_time());
                r.accounting = k == 1;
                Behaviour b;
                {
                    std::lock_guard<std::mutex> g(mutex_);
                    requests_.push_back(r);
                    b = behaviour_;
                }
                for (Bytes const& answer : b(r))
                    sendto(fds[k].fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&r.from),
                           sizeof r.from);
                cond_.notify_all();
            }
        }
    }

    std::string secret_;
    int auth_ = -1;
    int acct_ = -1;
    unsigned short authPort_ = 0;
    unsigned short acctPort_ = 0;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Request> requests_;
    Behaviour behaviour_;
    std::thread thread_;
};

} // namespace qvtest
