// Fuzz target: the copy of the database in keys 8214-8219 as the agent
// restores it at start. The input is the joined text of the keys (cut into
// pieces of 2047 characters as a save writes them; NUL bytes, which the
// store cannot hold, end a piece); the load decodes it (the agent's
// uudecode variant), gunzips it into the database file and names that
// file. The restored file never passes 10240 bytes; nothing crashes or
// leaks. Runs in a private simulation root.
// Run: fuzz_cwmp_ddb_copy -max_total_time=60 corpus/
#include "FuzzRoot.h"
#include "cpe_ddb_copy.h"
#include "cwmp/mem.h"
#include "nvram.h"
#include "qv_root.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvtest::makeFuzzRoot("/tmp/qvfuzz-ddbcopy-XXXXXX");
    cwmp::cwmp_set_log_level(cwmp::CWMP_LOG_ERROR + 1);
    // The decoder's note about a missing last line goes to standard output.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > static_cast<size_t>(cpe::NVRAM_COPY_CAPACITY))
        return 0;
    size_t at = 0;
    for (const char* key : cpe::NVRAM_FILE_PVALUES) {
        std::string piece;
        while (at < size && piece.size() < static_cast<size_t>(cpe::NVRAM_PIECE_TEXT)) {
            char c = static_cast<char>(data[at++]);
            if (c == 0)
                break;
            piece += c;
        }
        nvram_set(key, piece.c_str());
    }
    char name[64] = "";
    cpe::cpe_load_nvram_ddb(name, sizeof name);
    struct stat st;
    if (stat(qv_path(name).c_str(), &st) == 0 && st.st_size > cpe::NVRAM_RESTORED_MAX)
        abort();
    return 0;
}
