// Fuzz target: the resolver's DNS answer parsers (A and CNAME answers, the
// alias test) and the SRV and NAPTR list parsers, on one arbitrary message.
#include "DNS.h"
#include "dbgstream.h"
#include "naptrhost.h"
#include "srvhost.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    dbg.setLogLevel(LOG_LEVEL_NONE);  // the parsers log every fault
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The resolver's answers are at most 1024 bytes.
    int len = size > 1024 ? 1024 : static_cast<int>(size);
    unsigned int addrs[DNS::MAX_ADDRESSES];
    DNS::parse_pkt_a(data, len, addrs, DNS::MAX_ADDRESSES);
    char name[255];
    DNS::parse_pkt_cname(data, len, name, sizeof(name));
    DNS::isAliasAnswer(data, len);
    freesrvhost(parsesrv(data, len));
    freenaptrhost(parsenaptr(data, len));
    return 0;
}
