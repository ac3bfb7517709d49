// nvram: the configuration store from the command line, as on the device.
//
//   nvram get KEY          prints the value; nothing and exit 1 when absent
//   nvram set KEY VALUE    writes the key (not committed)
//   nvram unset KEY        removes the key
//   nvram commit           makes the written keys permanent
//   nvram show             every key, one "key=value" per line
//
// The store is the one of the simulation root QV_ROOT.
#include "nvram.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage()
{
    fprintf(stderr,
            "usage: nvram get KEY | set KEY VALUE | unset KEY | commit | show\n");
    return 2;
}

int show()
{
    // Grow the buffer until the whole list fits.
    for (size_t size = 64 * 1024; size <= (size_t(256) << 20); size *= 2) {
        std::vector<char> buf(size, 0);
        if (nvram_getall(buf.data(), static_cast<int>(size)) != 0)
            continue;
        for (const char* p = buf.data(); *p; p += strlen(p) + 1)
            printf("%s\n", p);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    fprintf(stderr, "nvram: cannot read the store\n");
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "get" && argc == 3) {
        const char* v = nvram_get(argv[2]);
        if (!v)
            return 1;
        printf("%s\n", v);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (cmd == "set" && argc == 4) {
        if (nvram_set(argv[2], argv[3]) != 0) {
            fprintf(stderr, "nvram: cannot set %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (cmd == "unset" && argc == 3) {
        if (nvram_unset(argv[2]) != 0) {
            fprintf(stderr, "nvram: cannot unset %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (cmd == "commit" && argc == 2) {
        if (nvram_commit() != 0) {
            fprintf(stderr, "nvram: commit failed\n");
            return 1;
        }
        return 0;
    }
    if (cmd == "show" && argc == 2)
        return show();
    return usage();
}
