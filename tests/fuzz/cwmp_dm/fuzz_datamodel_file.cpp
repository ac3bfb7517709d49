// The data model file reader on arbitrary files, for an OEM whose vendor
// prefix is rewritten, then lookups, walks, packed paths, validation and the
// dump over whatever tree came out: no crash, no over-read, no leak.
#include "cpe_data.h"
#include "cpe_dp_builder.h"
#include "cwmp/cwmp.h"
#include "cwmp/datamodels.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

using namespace cwmp;

namespace {

int visit(cwmp_engine* engine, const char* name, pattern_node* node, int* user)
{
    uint8_t packed[64];
    int n = param_to_mem(engine, name, packed, sizeof packed);
    if (n > 0) {
        char back[PATTERN_NAME_MAX + 1];
        mem_to_param(engine, packed, n, back);
    }
    pattern_validate(engine, node, name);
    return ++*user > 2000; // bounded work per input
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        cwmp_set_log_level(CWMP_LOG_ERROR + 1);
        strcpy(cpe::g_hardware, "VLQ7316");
        cpe::g_oem_id = 3;
        strcpy(cpe::g_oem_name, "VESTRA");
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
    pattern_tree* tree = cpe::cpe_dp_read(file);
    fclose(file);
    if (!tree)
        return 0;
    cwmp_engine engine;
    pattern_up(&engine, tree);
    int count = 0;
    pattern_gpn(&engine, "", 0, 500, visit, &count);
    count = 0;
    pattern_gpa(&engine, "Device.", visit, &count);
    char name[PATTERN_NAME_MAX + 1];
    for (uint16_t id = 1; id <= tree->count && id < 200; ++id)
        cwmp_get_schema_id(&engine, cwmp_get_param_name(&engine, id, name));
    FILE* null = fopen("/dev/null", "w");
    pattern_show_to(null, tree);
    fclose(null);
    pattern_fini(&engine);
    dp_delete_pattern(tree);
    return 0;
}
