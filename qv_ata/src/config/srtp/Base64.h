// Base64 coder of RFC 4648 (standard alphabet, "=" padding) for the SRTP
// master keys that session descriptions carry in their a=crypto lines: a
// 30-byte key and salt is written as exactly 40 characters after "inline:".
//
// Neither function writes a terminating NUL. The coder has no state and may
// be used from any thread.
#pragma once

// Encodes n bytes of in into out and returns the number of characters
// written, 4 for each started group of 3 bytes. n = 0 takes strlen(in). A null
// input gives 0. out must hold 4 * ceil(n / 3) characters.
unsigned encode_base64(unsigned length, const unsigned char* in, char* out);

// Decodes the first n characters of in into out and returns the number of
// bytes written. A null input, an empty text or n = 0 gives 0. Characters are
// not validated (anything outside the alphabet reads as 63); characters past
// n in the last group read as 'A'. out must hold 3 * ceil(n / 4) bytes: the
// caller bounds n (session descriptions pass 40).
unsigned decode_base64(unsigned length, const char* in, char* out);

namespace base64 {
// One 6-bit value to its character (values above 62 give '/').
char encode(unsigned value);
// One character to its 6-bit value (characters outside A-Z, a-z, 0-9 and '+'
// give 63).
unsigned decode(char c);
}  // namespace base64
