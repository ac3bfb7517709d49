// A private simulation root for a voice chip test process: made before any
// static constructor runs (so every path lookup of the process and of the
// children it starts uses it) and removed when the process ends.
#include "VcTestEnv.h"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <unistd.h>

namespace {

char g_root[4096];
pid_t g_owner = 0;

int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

void removeRoot()
{
    if (getpid() == g_owner && g_root[0])
        nftw(g_root, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

__attribute__((constructor(101))) void makeRoot()
{
    const char* tmp = getenv("TMPDIR");
    snprintf(g_root, sizeof g_root, "%s/qvchip-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(g_root)) {
        perror("mkdtemp");
        abort();
    }
    g_owner = getpid();
    setenv("QV_ROOT", g_root, 1);
    atexit(removeRoot);
}

} // namespace

namespace vctest {

std::string root()
{
    return g_root;
}

} // namespace vctest
