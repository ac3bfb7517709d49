// Fuzz target: the input is everything the server sends on the connection
// after the client's request (any number of answers, interim ones included).
// The client sends a small or a chunked request, then reads the answer body
// with getch, peeks and bulk reads, and ends it; repetitions (401, 403,
// redirects) go to a loopback port where nothing listens.
//
// Input: byte 0 selects the request (bit 0: a chunked 9000-byte body; bit 1:
// credentials; bit 2: read with peeks) and the rest is the answer stream.
// Run: fuzz_http_response -max_total_time=60 corpus/
#include "FuzzCwmpStream.h"
#include "LoopbackSocket.h"
#include "cwmp/http.h"
#include "cwmp/mem.h"
#include "cwmp/sys.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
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
    unsigned short port = 0;
    qvtest::loopbackSocket(SOCK_STREAM, port);
    g_url = "http://127.0.0.1:" + std::to_string(port) + "/acs";
    g_client = new http_client();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 200000)
        return 0;
    const uint8_t mode = data[0];
    int sv[2];
    if (!qvtest::fuzzPeerSent(data + 1, size - 1, sv))
        return 0;

    http_client* c = g_client;
    qvtest::fuzzClientOn(c, sv[0], "fuzz", g_url.c_str());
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
