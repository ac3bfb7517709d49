// MD5 message digest (RFC 1321), used by HTTP Digest authentication: the
// client's Authorization line and the connection-request server's check.
// Not for anything that needs collision resistance.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cwmp {

struct cvs_MD5Context {
    uint32_t buf[4];   // state words A, B, C, D
    uint32_t bits[2];  // message length in bits, low word first
    uint8_t in[64];    // input block being filled
};

void cvs_MD5Init(cvs_MD5Context* ctx);
void cvs_MD5Update(cvs_MD5Context* ctx, const void* data, size_t len);
// Writes the 16-byte digest; the context is wiped afterwards.
void cvs_MD5Final(uint8_t digest[16], cvs_MD5Context* ctx);

// MD5 of the bytes as 32 lower-case hexadecimal digits; out holds 33 bytes.
char* md5_hex(const void* data, size_t len, char out[33]);

} // namespace cwmp
