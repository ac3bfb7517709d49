// A scripted classic STUN server for the client tests, laid out like stund:
// sockets on 127.0.0.1 and 127.0.0.2, each on ports P and P+1. The test's
// handler sees every request and decides what is sent back, from which of
// the four sockets, so answers can come from the wrong place, carry a
// foreign transaction ID or have broken lengths. An optional second function
// runs after the replies to each request have been sent (the tests move the
// client's clock there instead of letting its tries run out).
//
// Header-only; test code.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class StunFakeServer {
public:
    // Socket indexes: primary 127.0.0.1:P, 127.0.0.1:P+1, 127.0.0.2:P, 127.0.0.2:P+1.
    enum { PRIMARY = 0, PRIMARY_ALT_PORT = 1, ALT_IP = 2, ALT_IP_ALT_PORT = 3 };

    struct Request {
        int socketIndex;        // where it arrived
        sockaddr_in from;
        std::string txid;       // 16 bytes
        unsigned int flags;     // CHANGE-REQUEST flags, 0 without
    };
    struct Reply {
        int socketIndex;        // where it is sent from
        std::string bytes;
    };
    using Handler = std::function<std::vector<Reply>(const Request&)>;
    using After = std::function<void(const Request&)>;

    explicit StunFakeServer(Handler h, After a = nullptr) : handler(std::move(h)), after(std::move(a))
    {
        for (int attempt = 0; attempt < 20 && !bound; ++attempt) {
            bound = bindAll();
        }
        if (pipe(stopPipe) != 0) {
            stopPipe[0] = stopPipe[1] = -1;
        }
        if (bound) {
            worker = std::thread([this] { loop(); });
        }
    }
    ~StunFakeServer()
    {
        if (worker.joinable()) {
            if (write(stopPipe[1], "x", 1) < 0) {
            }
            worker.join();
        }
        closeAll();
        close(stopPipe[0]);
        close(stopPipe[1]);
    }

    bool ok() const { return bound; }
    int port() const { return port_; }
    int requests() const { return count.load(); }
    std::vector<Request> seen()
    {
        std::lock_guard<std::mutex> g(lock);
        return log;
    }
    // Requests seen with this transaction ID: the client's send number.
    int sends(const std::string& txid)
    {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (const Request& r : log) {
            n += r.txid == txid ? 1 : 0;
        }
        return n;
    }

    // Message builders (RFC 3489 layout).
    static std::string u16(unsigned v) { return std::string{char(v >> 8), char(v & 0xff)}; }
    static std::string addressAttr(unsigned type, const char* ip, unsigned port)
    {
        in_addr a;
        inet_pton(AF_INET, ip, &a);
        return u16(type) + u16(8) + std::string("\x00\x01", 2) + u16(port) +
               std::string(reinterpret_cast<const char*>(&a), 4);
    }
    static std::string message(unsigned type, const std::string& txid, const std::string& attrs)
    {
        return u16(type) + u16(unsigned(attrs.size())) + txid + attrs;
    }
    // A Binding Response mapping to (ip, port) and naming 127.0.0.2:P+1 as
    // the changed address.
    std::string response(const std::string& txid, const char* ip, unsigned port) const
    {
        return message(0x0101, txid,
                       addressAttr(1, ip, port) + addressAttr(4, "127.0.0.1", unsigned(port_)) +
                           addressAttr(5, "127.0.0.2", unsigned(port_ + 1)));
    }
    std::string response(const Request& r) const
    {
        return response(r.txid, inet_ntoa(r.from.sin_addr), ntohs(r.from.sin_port));
    }

private:
    bool bindAll()
    {
        closeAll();
        const char* ips[4] = {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"};
        for (int i = 0; i < 4; ++i) {
            fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, ips[i], &a.sin_addr);
            a.sin_port = htons(i == 0 ? 0 : static_cast<unsigned short>(port_ + (i & 1)));
            if (bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                return false;
            }
            if (i == 0) {
                socklen_t l = sizeof(a);
                getsockname(fds[0], reinterpret_cast<sockaddr*>(&a), &l);
                port_ = ntohs(a.sin_port);
                if (port_ >= 65535) {
                    return false;
                }
            }
        }
        return true;
    }
    void closeAll()
    {
        for (int& fd : fds) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
    }
    void loop()
    {
        for (;;) {
            pollfd p[5];
            for (int i = 0; i < 4; ++i) {
                p[i] = {fds[i], POLLIN, 0};
            }
            p[4] = {stopPipe[0], POLLIN, 0};
            if (poll(p, 5, -1) < 0) {
                continue;
            }
            if (p[4].revents != 0) {
                return;
            }
            for (int i = 0; i < 4; ++i) {
                if (p[i].revents == 0) {
                    continue;
                }
                unsigned char buf[600];
                Request r;
                socklen_t fl = sizeof(r.from);
                ssize_t n = recvfrom(fds[i], buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&r.from), &fl);
                if (n < 20 || buf[0] != 0 || buf[1] != 1) {
                    continue;
                }
                r.socketIndex = i;
                r.txid.assign(reinterpret_cast<char*>(buf) + 4, 16);
                r.flags = n >= 28 && buf[21] == 3 ? ((unsigned(buf[26]) << 8) | buf[27]) : 0;
                {
                    std::lock_guard<std::mutex> g(lock);
                    log.push_back(r);
                }
                ++count;
                for (const Reply& reply : handler(r)) {
                    sendto(fds[reply.socketIndex], reply.bytes.data(), reply.bytes.size(), 0,
                           reinterpret_cast<sockaddr*>(&r.from), fl);
                }
                if (after) {
                    after(r);
                }
            }
        }
    }

    Handler handler;
    After after;
    int fds[4] = {-1, -1, -1, -1};
    int port_ = 0;
    bool bound = false;
    int stopPipe[2] = {-1, -1};
    std::atomic<int> count{0};
    std::mutex lock;
    std::vector<Request> log;
    std::thread worker;
};
