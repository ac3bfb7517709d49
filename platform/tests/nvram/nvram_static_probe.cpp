// Uses the store from a static constructor, before main, as the qv_ata log
// stream does: prints what it read and wrote then, and what main reads.
#include "nvram.h"

#include <cstdio>
#include <string>

namespace {

struct EarlyUser {
    std::string ident;
    int setRc;
    EarlyUser()
    {
        const char* id = nvram_get(":syslog_id");
        ident = id ? id : "<none>";
        setRc = nvram_set(":probe_started", "yes");
    }
};

EarlyUser early;

} // namespace

int main()
{
    const char* started = nvram_get("probe_started");
    printf("%s %d %s\n", early.ident.c_str(), early.setRc, started ? started : "<none>");
    return 0;
}
