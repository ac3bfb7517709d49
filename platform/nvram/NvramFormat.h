// Text form of the persistent store file and of the factory defaults file.
//
// One entry per line, "key=value". In the value a backslash is written "\\",
// a newline "\n" and a carriage return "\r", so a value may hold any byte but
// NUL (PEM keys included). Keys hold no '=', newline, carriage return or NUL.
//
// A file written by the store starts with "#qvnvram 1 <commits>" and ends
// with "#end <entries>": a file that starts with the first marker but lacks
// a matching end line is damaged and refused as a whole. A file without the
// markers (a hand-written factory defaults file) is a plain list of entries;
// empty lines are skipped, a trailing carriage return (CRLF files) is
// dropped. Any other line is an error. A later entry of the same key wins.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvnvram {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kMaxKeyLen = 255;
constexpr size_t kMaxValueLen = 65536;

// True for a key the store accepts: 1 to kMaxKeyLen bytes, no '=', newline,
// carriage return or NUL, and not ":" alone.
bool validKey(std::string_view key);
// Why the store refuses key ("the key holds '='", ...), or nullptr when it
// accepts it.
const char* keyProblem(std::string_view key);

// The store file text of entries, with the commit number in the first line.
std::string formatStore(const KeyValues& entries, unsigned long commits);

// Parses a store or factory defaults text into entries (in file order).
// commits receives the number from the first line (0 without it). Returns
// false with error set for a damaged text; entries is then empty.
bool parseStore(std::string_view text, KeyValues& entries, unsigned long* commits, std::string* error);

// Escaping of one value, exposed for the tests and the tool.
std::string escapeValue(std::string_view value);
std::string unescapeValue(std::string_view text);

} // namespace qvnvram
