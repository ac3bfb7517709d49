// The copy of the engine's database file in six keys of the configuration
// store (8214 to 8219), so that attributes, Inform parameters, pending
// events and transfers survive a restart.
//
// Stored form: the database file -> gzip (zlib's gzip writer, default
// level) -> printable lines of the agent's own uuencode variant (below) ->
// cut into pieces of at most 2047 characters, stored in the keys in order;
// keys after the last piece hold an empty value. The keys hold 12282
// characters, about 8.9 KB of gzip data; a copy that does not fit is
// logged as an error (the next start would lose the database).
//
// Encoding: lines of up to 45 input bytes: the count, then four characters
// per three bytes (missing bytes taken as 0), then a line feed; a last line
// "m" for count 0. No header, trailer or checksum lines. Character of a
// 6-bit value v: 0 'm', 7 'h', 59 'd', 60 'e', 61 'f', 62 'g', any other v
// the character v + 32; so blank, apostrophe, '[', '\', ']' and '^' never
// occur. Decoding takes every character c as (c - 32) & 63 except those six.
//
// Files: the restored database is "/tmp/cwmp/nvram_decompress", in the
// engine's private temporary directory (mode 0700, the file 0600, under the
// root); the intermediate files are made there with file_mktemp and removed
// after use.
//
// Load runs once on the main thread at start (before the database is
// opened); saves run after every write of the database (on the scheduler
// thread, and once on the main thread when the open rewrites it). Saves and
// loads are serialised by a lock of their own.
#pragma once

#include <cstdio>

namespace cpe {

constexpr const char* NVRAM_TEMP_DECOMPRESS_FILE = "/tmp/cwmp/nvram_decompress";
constexpr const char* DDB_FILE = "/usr/tr069/cpe.ddb";
constexpr int NVRAM_FILE_PVALUE_COUNT = 6;
extern const char* const NVRAM_FILE_PVALUES[NVRAM_FILE_PVALUE_COUNT];
constexpr int NVRAM_PIECE_TEXT = 2047;
constexpr int NVRAM_COPY_CAPACITY = NVRAM_FILE_PVALUE_COUNT * NVRAM_PIECE_TEXT;
// The most a restored database file takes (the engine reads no more).
constexpr long NVRAM_RESTORED_MAX = 10240;

// Restores the database file from the keys and leaves its name in name
// (at most size bytes, terminated). Always 0; a missing or damaged copy
// gives an empty or short file, which the engine replaces by an empty
// database.
int cpe_load_nvram_ddb(char* name, int size);
// Stores the database file in the keys (only the keys whose piece changed;
// one commit when any did). 0.
int cpe_save_nvram_ddb();

// Device paths (placed under the root). zlib_compress writes an empty gzip
// stream when the input cannot be read; zlib_uncompress stops after
// max_bytes output bytes (below 0: no limit). 0, or -1 when the output
// cannot be made.
int zlib_compress(const char* in, const char* out);
int zlib_uncompress(const char* in, const char* out, long max_bytes = -1);
void uu_encode(const char* in, const char* out);
void uu_decode(const char* in, const char* out);
// The stream forms.
void encode(FILE* in, FILE* out);
void decode(FILE* in, FILE* out);
// The character of a 6-bit value, the value of a character.
char ENC(int value);
int DECN(int c);
// Reads up to count bytes; fewer only at the end of the stream.
int fr(FILE* in, unsigned char* buffer, int count);

} // namespace cpe
