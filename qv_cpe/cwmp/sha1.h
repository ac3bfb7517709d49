// SHA-1 and HMAC-SHA1 (RFC 2104, 64-byte block) for the TR-111 checks: the
// MESSAGE-INTEGRITY of STUN messages and the signature of UDP connection
// requests; both come from OpenSSL. Also the constant-time comparison the
// credential checks use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cwmp {

// SHA-1 digest of len bytes into out (20 bytes).
void cwmp_sha1(uint8_t out[20], const void* data, size_t len);

// One piece of the data an HMAC covers.
struct cwmp_hmac_piece {
    const void* data;
    int length; // bytes; 0 or less: the piece is empty
};

// HMAC-SHA1 keyed with the text key (its bytes up to the NUL; a key longer
// than 64 bytes is replaced by its SHA-1 digest, as RFC 2104 says) over
// count pieces, passed as that many const cwmp_hmac_piece* arguments,
// concatenated in order. Returns 0, or -1 for more than
// CWMP_HMAC_MAX_PIECES pieces or a failure of the library.
constexpr int CWMP_HMAC_MAX_PIECES = 8;
int _cwmp_hmac_sha1(uint8_t out[20], const char* key, int count, ...);
// The same with the pieces in an array.
int cwmp_hmac_sha1_pieces(uint8_t out[20], const char* key, int count, const cwmp_hmac_piece* pieces);

// Compares n bytes in time that does not depend on where they differ; true
// when equal.
bool cwmp_equal_secret(const void* a, const void* b, size_t n);

} // namespace cwmp
