// Fuzz target: the input is the body of an ACS message. It is parsed as the
// session does (envelope, then the RPC element) and every element is
// visited depth first, reading names, attributes and texts in small pieces.
// Run: fuzz_xml -max_total_time=60 corpus/
#include "FuzzCwmpStream.h"
#include "cwmp/http.h"
#include "cwmp/mem.h"
#include "cwmp/sys.h"
#include "cwmp/xml.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace cwmp;

namespace {

http_client* g_client;

void walk(xml_parser* p)
{
    char name[64], an[32], av[64], text[7];
    int depth = 0;
    for (int seen = 0; seen < 100000; ++seen) {
        parser_getname(p, name, sizeof name);
        for (int i = 0; i < 64 && parser_getattr(p, an, sizeof an, av, sizeof av) > 0; ++i) {
        }
        for (int i = 0; i < 1000 && parser_getel(p, text, sizeof text) > 0; ++i) {
        }
        if (parser_firstchild(p) == 0) {
            ++depth;
            continue;
        }
        while (parser_nextsibling(p) != 0) {
            if (depth == 0 || parser_parent(p) != 0)
                return;
            --depth;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    cwmp_set_log_level(5);
    g_sys_timeouts.recv_ms = 20;
    g_client = new http_client();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 200000)
        return 0;
    std::string stream = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    stream.append(reinterpret_cast<const char*>(data), size);
    int sv[2];
    if (!qvtest::fuzzPeerSent(stream.data(), stream.size(), sv))
        return 0;

    http_client* c = g_client;
    qvtest::fuzzClientOn(c, sv[0], nullptr, "http://127.0.0.1:1/acs");
    if (http_send_end(c) == 0) {
        xml_parser p;
        memset(&p, 0, sizeof p);
        p.http = c;
        parser_testempty(&p);
        if (parser_begin(&p) == 0)
            walk(&p);
        parser_end(&p);
    }
    http_disconnect(c);
    close(sv[1]);
    return 0;
}
