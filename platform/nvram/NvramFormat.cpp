/*
 * Converts store entries to and from their text form. formatStore() writes a first line with the
 * commit number, one escaped line per entry and an end line with the count. parseStore() reads
 * that text, or a plain list without markers, and uses the count to refuse a file that was cut
 * off. Both share the marker strings and the escaping pair, so a change on one side must be
 * matched on the other.
 */
#include "NvramFormat.h"

#include <unordered_map>

namespace qvnvram {

namespace {

constexpr std::string_view kHead = "#qvnvram 1";
constexpr std::string_view kEnd = "#end ";

// Digits only: a sign, a space or an empty text is refused, and out is written only on success.
bool parseNumber(std::string_view text, unsigned long& out)
{
    if (text.empty() || text.size() > 20)
        return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        unsigned long d = static_cast<unsigned long>(c - '0');
        // Tests before multiplying, so the next step cannot wrap. With a 64-bit long and v =
        // 1844674407370955161, d = 5 still fits and d = 6 is refused.
        if (v > (~0UL - d) / 10)
            return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

} // namespace

static_assert(kMaxKeyLen == 255, "keyProblem names the limit in its text");

const char* keyProblem(std::string_view key)
{
    if (key.empty())
        return "the key is empty";
    if (key.size() > kMaxKeyLen)
        return "the key is longer than 255 bytes";
    if (key == ":")
        return "the key is ':' alone";
    for (char c : key) {
        switch (c) {
        case '=': return "the key holds '='";
        case '\n': return "the key holds a line feed";
        case '\r': return "the key holds a carriage return";
        case '\0': return "the key holds a NUL byte";
        default: break;
        }
    }
    return nullptr;
}

bool validKey(std::string_view key)
{
    return keyProblem(key) == nullptr;
}

// A raw line feed would split the entry, and a raw carriage return at the end of the value would
// be dropped by parseStore(). Doubling the backslash keeps a value holding a backslash and an n
// from coming back as a line feed.
std::string escapeValue(std::string_view value)
{
    std::string out;
    out.reserve(value.size() + 8);
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string unescapeValue(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        char n = text[i + 1];
        if (n == '\\' || n == 'n' || n == 'r') {
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : '\\';
            // Skips the character just used, so two backslashes and an n give one backslash and an
            // n, not a line feed.
            ++i;
        } else {
            // Lenient with hand-written files: an unknown escape stays as written.
            out += c;
        }
    }
    return out;
}

// Keys are written as they are, so they must pass validKey(). They must also be unique: the end
// line counts all entries, while parseStore() compares it with the number of distinct keys.
std::string formatStore(const KeyValues& entries, unsigned long commits)
{
    std::string out;
    size_t total = 64;
    for (const auto& kv : entries)
        total += kv.first.size() + kv.second.size() + 2;
    out.reserve(total + total / 16);
    out += kHead;
    out += ' ';
    out += std::to_string(commits);
    out += '\n';
    for (const auto& kv : entries) {
        out += kv.first;
        out += '=';
        out += escapeValue(kv.second);
        out += '\n';
    }
    out += kEnd;
    out += std::to_string(entries.size());
    out += '\n';
    return out;
}

bool parseStore(std::string_view text, KeyValues& entries, unsigned long* commits, std::string* error)
{
    auto fail = [&](const std::string& why) {
        entries.clear();
        if (commits)
            *commits = 0;
        if (error)
            *error = why;
        return false;
    };
    entries.clear();
    if (commits)
        *commits = 0;
    if (text.find('\0') != std::string_view::npos)
        return fail("NUL byte in the file");

    bool marked = false;
    bool ended = false;
    size_t lineNo = 0;
    size_t pos = 0;
    std::unordered_map<std::string, size_t> index;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? text.size() : eol + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Stands before the test for empty lines, so even an empty line after the end line is
        // refused.
        if (ended)
            return fail("text after the end line");
        if (lineNo == 1 && line.substr(0, kHead.size()) == kHead) {
            std::string_view rest = line.substr(kHead.size());
            unsigned long n = 0;
            if (!rest.empty()) {
                // "#qvnvram 12" ends here: the rest is "2", which does not start with a space. The
                // bare marker is accepted with commit number 0.
                if (rest[0] != ' ' || !parseNumber(rest.substr(1), n))
                    return fail("bad first line");
            }
            if (commits)
                *commits = n;
            marked = true;
            continue;
        }
        if (line.empty())
            continue;
        size_t eq = line.find('=');
        // The end marker is looked for only in a line without '=', so a key that begins with "#end
        // " is still read as an entry.
        if (eq == std::string_view::npos) {
            if (line.substr(0, kEnd.size()) == kEnd) {
                unsigned long n = 0;
                if (!parseNumber(line.substr(kEnd.size()), n))
                    return fail("bad end line");
                if (n != index.size())
                    return fail("end line counts " + std::to_string(n) + " entries, the file holds " +
                                std::to_string(index.size()));
                ended = true;
                continue;
            }
            return fail("line " + std::to_string(lineNo) + " is not key=value");
        }
        std::string_view key = line.substr(0, eq);
        if (!validKey(key))
            return fail("line " + std::to_string(lineNo) + ": bad key");
        std::string value = unescapeValue(line.substr(eq + 1));
        if (value.size() > kMaxValueLen)
            return fail("line " + std::to_string(lineNo) + ": value too long");
        std::string k(key);
        auto it = index.find(k);
        if (it != index.end()) {
            // A repeated key keeps its first position and takes the later value.
            entries[it->second].second = std::move(value);
        } else {
            index.emplace(k, entries.size());
            entries.emplace_back(std::move(k), std::move(value));
        }
    }
    if (marked && !ended)
        return fail("the end line is missing (torn file)");
    return true;
}

} // namespace qvnvram
