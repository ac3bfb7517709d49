// Fuzz target: the applier of downloaded configuration files. The input is
// the converter's result file (/tmp/config.txt) as the agent reads it back:
// lines of up to 1023 bytes, "key=value" written into the store, other
// lines skipped. Every write reaches a recording writer, never the store;
// the agent's own keys (8204, 8214-8219) are never written, a key never
// holds '=' and a value never a line feed; nothing crashes or leaks.
// Run: fuzz_cwmp_config -max_total_time=60 corpus/
#include "cpe_config_file.h"
#include "cwmp/mem.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int check_set(const char* key, const char* value)
{
    if (cpe::cpe_config_key_reserved(key) || strchr(key, '=') || strchr(key, '\n') || strchr(value, '\n'))
        abort();
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    cwmp::cwmp_set_log_level(cwmp::CWMP_LOG_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> copy(data, data + size);
    copy.push_back(0);
    FILE* f = fmemopen(copy.data(), size ? size : 1, "r");
    if (!f)
        return 0;
    cpe::cpe_apply_config_stream(f, check_set);
    fclose(f);
    return 0;
}
