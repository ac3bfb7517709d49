// nvram: the configuration store from the command line, as on the device.
//
//   nvram get KEY          prints the value; nothing and exit 1 when absent
//   nvram set KEY VALUE    writes the key (not committed)
//   nvram unset KEY        removes the key
//   nvram commit           makes the written keys permanent
//   nvram show             every key, one "key=value" per line; in values a
//                          backslash, line feed, carriage return and tab read
//                          \\ \n \r \t, other control bytes \xHH
//
// The store is the one of the simulation root QV_ROOT; without QV_ROOT the
// tool refuses to run (exit 2) rather than use a root of its own. get and
// show never create a root. Every failure says why on standard error (a key
// or value the store refuses, a full or damaged store, an unusable root);
// exit 1 for a failure or an absent key, 2 for a usage mistake.
#include "nvram.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int usage()
{
    fprintf(stderr,
            "usage: nvram get KEY | set KEY VALUE | unset KEY | commit | show\n");
    return 2;
}

// The store's last problem, on standard error after what was asked; true
// when there was one.
bool reportProblem(const std::string& what)
{
    const char* why = nvram_last_error();
    if (!why || !*why)
        return false;
    fprintf(stderr, "nvram: %s: %s\n", what.c_str(), why);
    return true;
}

// Reads never create a root: a root that does not exist is said so.
bool rootExists(const char* what)
{
    const char* root = getenv("QV_ROOT");
    if (access(root, F_OK) == 0)
        return true;
    fprintf(stderr, "nvram: %s: the simulation root %s does not exist\n", what, root);
    return false;
}

std::string escapeForShow(const char* value)
{
    std::string out;
    for (const char* p = value; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[5];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

int get(const char* key)
{
    std::string what = "get " + escapeForShow(key);
    if (!rootExists(what.c_str()))
        return 1;
    const char* v = nvram_get(key);
    reportProblem(what);
    if (!v)
        return 1;
    printf("%s\n", v);
    return fflush(stdout) == 0 ? 0 : 1;
}

int show()
{
    if (!rootExists("show"))
        return 1;
    // Grow the buffer until the whole list fits.
    for (size_t size = 64 * 1024; size <= (size_t(256) << 20); size *= 2) {
        std::vector<char> buf(size, 0);
        int rc = nvram_getall(buf.data(), static_cast<int>(size));
        bool problem = reportProblem("show");
        if (rc != 0 && problem)
            return 1;
        if (rc != 0)
            continue;
        for (const char* p = buf.data(); *p; p += strlen(p) + 1) {
            const char* eq = strchr(p, '=');
            if (!eq) // never: every entry has its '='
                continue;
            printf("%.*s=%s\n", static_cast<int>(eq - p), p, escapeForShow(eq + 1).c_str());
        }
        return fflush(stdout) == 0 ? 0 : 1;
    }
    fprintf(stderr, "nvram: show: the store does not fit in 256 MiB\n");
    return 1;
}

// set, unset and commit: 0, or 1 with the reason on standard error.
int change(const std::string& what, int rc)
{
    if (!reportProblem(what) && rc != 0)
        fprintf(stderr, "nvram: %s: failed\n", what.c_str());
    return rc == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    bool known = (cmd == "get" && argc == 3) || (cmd == "set" && argc == 4) || (cmd == "unset" && argc == 3) ||
                 (cmd == "commit" && argc == 2) || (cmd == "show" && argc == 2);
    if (!known)
        return usage();
    const char* root = getenv("QV_ROOT");
    if (!root || !*root) {
        fprintf(stderr, "nvram: QV_ROOT is not set: it names the simulation root that holds the store\n");
        return 2;
    }
    if (cmd == "get")
        return get(argv[2]);
    if (cmd == "set")
        return change("set " + escapeForShow(argv[2]), nvram_set(argv[2], argv[3]));
    if (cmd == "unset")
        return change("unset " + escapeForShow(argv[2]), nvram_unset(argv[2]));
    if (cmd == "commit")
        return change("commit", nvram_commit());
    return show();
}
