// Small helpers for reading DNS messages, shared by the resolver's parsers
// and the SRV and NAPTR lists. Private to this folder.
#pragma once

namespace dnswire {

const int HEADER_SIZE = 12;
const int RR_FIXED_SIZE = 10;  // TYPE, CLASS, TTL, RDLENGTH

inline unsigned int get16(unsigned char const* p)
{
    return (static_cast<unsigned int>(p[0]) << 8) | p[1];
}

}  // namespace dnswire
