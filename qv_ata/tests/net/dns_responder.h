// A small scripted DNS server on 127.0.0.1 for the resolver tests: it answers
// each UDP query with whatever the test's handler builds (raw bytes, so
// answers can be malformed on purpose), and counts the queries it saw.
// Used where dnsmasq cannot serve the case: CNAME-only answers that make the
// resolver follow an alias round by round, and broken answers.
//
// Header-only; test code.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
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

struct DnsQuery {
    unsigned short id = 0;
    std::string name;      // dotted, lower case, without the trailing dot
    unsigned short type = 0;
    std::string question;  // the raw question section (name, type, class)
};

class DnsResponder {
public:
    // Returns the whole response datagram, or "" to stay silent.
    using Handler = std::function<std::string(const DnsQuery&)>;

    explicit DnsResponder(Handler h) : handler(std::move(h))
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t l = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port_ = ntohs(a.sin_port);
        if (pipe(stopPipe) != 0) {
            stopPipe[0] = stopPipe[1] = -1;
        }
        worker = std::thread([this] { loop(); });
    }
    ~DnsResponder()
    {
        if (write(stopPipe[1], "x", 1) < 0) {
        }
        worker.join();
        close(fd);
        close(stopPipe[0]);
        close(stopPipe[1]);
    }

    int port() const { return port_; }
    int queries() const { return count.load(); }
    std::vector<DnsQuery> seen()
    {
        std::lock_guard<std::mutex> g(lock);
        return log;
    }

    // Builders.
    static std::string u16(unsigned v) { return std::string{char(v >> 8), char(v & 0xff)}; }
    static std::string u32(unsigned v) { return u16(v >> 16) + u16(v & 0xffff); }
    static std::string encodeName(const std::string& dotted)
    {
        std::string out;
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) {
                dot = dotted.size();
            }
            out += char(dot - start);
            out += dotted.substr(start, dot - start);
            start = dot + 1;
        }
        return out + '\0';
    }
    // Response header (QR, RD, RA set, RCODE rcode) and the query's question.
    static std::string header(const DnsQuery& q, unsigned answers, unsigned rcode = 0)
    {
        return u16(q.id) + u16(0x8180 | rcode) + u16(1) + u16(answers) + u16(0) + u16(0) + q.question;
    }
    // A record with a pointer to the question name as owner.
    static std::string rr(unsigned type, const std::string& rdata, const std::string& owner = "\xc0\x0c")
    {
        return owner + u16(type) + u16(1) + u32(60) + u16(unsigned(rdata.size())) + rdata;
    }
    static std::string aData(const char* ip)
    {
        in_addr a;
        inet_pton(AF_INET, ip, &a);
        return std::string(reinterpret_cast<const char*>(&a), 4);
    }

private:
    void loop()
    {
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                continue;
            }
            if (p[1].revents != 0) {
                return;
            }
            unsigned char buf[1500];
            sockaddr_in from{};
            socklen_t fl = sizeof(from);
            ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < 17) {
                continue;
            }
            DnsQuery q;
            q.id = static_cast<unsigned short>((buf[0] << 8) | buf[1]);
            size_t pos = 12;
            while (pos < static_cast<size_t>(n) && buf[pos] != 0) {
                size_t l = buf[pos];
                if (!q.name.empty()) {
                    q.name += '.';
                }
                for (size_t i = 1; i <= l && pos + i < static_cast<size_t>(n); ++i) {
                    q.name += static_cast<char>(tolower(buf[pos + i]));
                }
                pos += l + 1;
            }
            if (pos + 5 > static_cast<size_t>(n)) {
                continue;
            }
            q.type = static_cast<unsigned short>((buf[pos + 1] << 8) | buf[pos + 2]);
            q.question.assign(reinterpret_cast<char*>(buf) + 12, pos + 5 - 12);
            {
                std::lock_guard<std::mutex> g(lock);
                log.push_back(q);
            }
            ++count;
            std::string reply = handler(q);
            if (!reply.empty()) {
                sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
            }
        }
    }

    Handler handler;
    int fd = -1;
    int port_ = 0;
    int stopPipe[2] = {-1, -1};
    std::atomic<int> count{0};
    std::mutex lock;
    std::vector<DnsQuery> log;
    std::thread worker;
};
