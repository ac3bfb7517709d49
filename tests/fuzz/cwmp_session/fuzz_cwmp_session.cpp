// Fuzz target: what the ACS sends inside a session. The first input byte
// picks the reader: even, the rest is the HTTP answer to an Inform (read as
// InformResponse or as a fault whose code is taken); odd, the rest is the
// body of an ACS request, handled and answered (GetRPCMethods, or fault 9000
// for anything else). The engine runs on a small tree that answers the
// DeviceId.
// Run: fuzz_cwmp_session -max_total_time=60 corpus/
#include "cwmp/cwmp.h"
#include "cwmp/events.h"
#include "cwmp/http.h"
#include "cwmp/incoming.h"
#include "cwmp/mem.h"
#include "cwmp/sys.h"
#include "cwmp/xml.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace cwmp;

namespace {

cwmp_engine* g_engine;
std::vector<pattern_node> g_nodes;
pattern_tree g_tree;

int answer(cwmp_engine* e, uint16_t, const char*) { return cwmp_rets(e, "00E4A7"); }

void make_tree()
{
    const uint16_t P = CWMP_PATTERN_PARAMETER;
    uintptr_t g = reinterpret_cast<uintptr_t>(&answer);
    g_nodes = {
        {"Device", nullptr, 0, 0, 0, {0, 0, 0, 0}, 0, nullptr},
        {"DeviceInfo", nullptr, 1, 0, 0, {0, 0, 0, 0}, 0, nullptr},
        {"Manufacturer", "string", 2, 4, P, {g, 0, 0, 0}, 0, nullptr},
        {"ManufacturerOUI", "string", 2, 5, P, {g, 0, 0, 0}, 0, nullptr},
        {"ProductClass", "string", 2, 6, P, {g, 0, 0, 0}, 0, nullptr},
        {"SerialNumber", "string", 2, 0, P, {g, 0, 0, 0}, 0, nullptr},
    };
    g_tree = pattern_tree{g_nodes.data(), static_cast<uint16_t>(g_nodes.size()), nullptr};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    cwmp_set_log_level(5);
    g_sys_timeouts.recv_ms = 20;
    g_sys_timeouts.send_ms = 20;
    make_tree();
    g_engine = cwmp_new();
    cwmp_open_pattern(g_engine, &g_tree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 200000)
        return 0;
    bool request = data[0] & 1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    int big = 1 << 21;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    std::string stream;
    if (request)
        stream = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size - 1) + "\r\n\r\n";
    stream.append(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t off = 0;
    while (off < stream.size()) {
        ssize_t n = send(sv[1], stream.data() + off, stream.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);

    cwmp_engine* e = g_engine;
    http_client* c = &e->http;
    memset(c, 0, sizeof *c);
    e->parser = xml_parser{};
    e->parser.http = c;
    e->response_writer = xml_response_writer;
    e->fault_sent = 0;
    e->events = CWMP_EVENT_BOOT;
    http_setup(c, nullptr, "http://127.0.0.1:1/acs", HTTP_POST);
    c->sock = sv[0];
    c->plain = 1;
    c->flags |= HTTP_F_CONNECTED;
    if (request) {
        if (http_send_end(c) == 0)
            handle_acs_request(e);
    } else {
        call_Inform(e);
    }
    http_disconnect(c);
    cwmp_dealloc(e);
    close(sv[1]);
    return 0;
}
