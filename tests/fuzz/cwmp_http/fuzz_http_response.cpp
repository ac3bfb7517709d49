// Fuzz target: the input is everything the server sends on the connection
// after the client's request (any number of answers, interim ones included).
// The client sends a small or a chunked request, then reads the answer body
// with getch, peeks and bulk reads, and ends it; repetitions (401, 403,
// redirects) go to a loopback port where nothing listens.
//
// Input: byte 0 selects the request (bit 0: a chunked 9000-byte body; bit 1:
// credentials; bit 2: read with peeks) and the rest is the answer stream.
// Run: fuzz_http_response -max_total_time=60 corpus/
#include "cwmp/http.h"
#include "cwmp/mem.h"
#include "cwmp/sys.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace cwmp;

namespace {

std::string g_url;
http_client* g_client;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    cwmp_set_log_level(5);
    g_sys_timeouts.recv_ms = 20;
    g_sys_timeouts.send_ms = 200;
    // A bound but not listening port: every new connection is refused at
    // once. The socket stays open for the life of the process.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<struct sockaddr*>(&sa), &len);
    g_url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/acs";
    g_client = new http_client();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 200000)
        return 0;
    const uint8_t mode = data[0];
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    int big = 1 << 21;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    size_t off = 1;
    while (off < size) {
        ssize_t n = send(sv[1], data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);

    http_client* c = g_client;
    memset(c, 0, sizeof *c);
    http_setup(c, "fuzz", g_url.c_str(), HTTP_POST);
    c->sock = sv[0];
    c->plain = 1;
    c->flags |= HTTP_F_CONNECTED;
    if (mode & 2)
        http_authsetup(c, "user", "secret");
    c->soap_action = "cwmp:Inform";
    std::string body((mode & 1) ? 9000 : 100, 'b');
    int rc = http_send(c, body.data(), static_cast<int>(body.size()));
    if (rc == 0)
        rc = http_send_end(c);
    if (rc == 0) {
        char buf[300];
        for (int i = 0; i < 100000; ++i) {
            if (mode & 4) {
                http_hintp(c, i % 11);
                if (http_getch(c) == 0)
                    break;
            } else if (http_recv(c, buf, sizeof buf) == 0) {
                break;
            }
        }
        http_recv_end(c);
        // A second message on whatever connection is left.
        http_send(c, "x", 1);
        http_send_end(c);
        http_recv_end(c);
    }
    http_disconnect(c);
    close(sv[1]);
    return 0;
}
