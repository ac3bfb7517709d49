// Fuzz target: the input is one datagram as the raw ICMP socket delivers it
// (IP header first): echo replies, time-exceeded and destination-unreachable
// messages quoting a datagram. The echo reply reader and the trace route
// answer matcher read it with the identifier, ports and address the seeds
// use; an answer they accept must have been long enough to hold what they read.
// Run: fuzz_icmp -max_total_time=60 corpus/
#include "cwmp/mem.h"
#include "cwmp/modules/icmp_diag.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace cwmp;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    cwmp_set_log_level(5);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 2000)
        return 0;
    // An exact-size copy, so a read past the end is caught.
    std::vector<uint8_t> d(data, data + size);
    uint16_t seq = 0;
    if (ipping_unpack(d.data(), static_cast<int>(size), 0x4242, &seq) == 0 && size < 28)
        abort();
    uint32_t dest = 0, from = 0;
    inet_pton(AF_INET, "10.9.9.9", &dest);
    int rc = trace_parse_reply(d.data(), static_cast<int>(size), 40000, dest, 33434, &from);
    if (rc != TRACE_NOT_OURS && size < 20 + 8 + 20 + 4)
        abort();
    return 0;
}
