// Fuzz target: the database file as the engine reads it at open (any bytes:
// short, long, another data model's hash or this tree's), then every reader
// of its records: notification attributes (read, set, deleted, the passive
// check that names every record's packed path), the Inform parameter list
// and the multiple events (added and cleared), and a flush. The first four
// input bytes are replaced by the tree's hash when the fifth byte is odd, so
// both the kept and the rewritten image are reached.
// Runs in a private simulation root.
// Run: fuzz_cwmp_ddb_image -max_total_time=60 corpus/
#include "FuzzRoot.h"
#include "cwmp/cwmp.h"
#include "cwmp/datamodels.h"
#include "cwmp/ddb.h"
#include "cwmp/events.h"
#include "cwmp/mem.h"
#include "cwmp/notify.h"
#include "qv_root.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace cwmp;

namespace {

cwmp_engine* g_engine;
pattern_tree* g_tree;

int answer(cwmp_engine* e, uint16_t, const char* name) { return cwmp_rets(e, name); }
int exists(cwmp_engine* e, uint16_t id, const char* name)
{
    int n = cwmp_get_instance_no(e, name, id);
    return n >= 1 && n <= 3;
}
int inumber(cwmp_engine*, uint16_t, const char*, uint16_t n) { return n <= 3 ? n : 0; }

void make_tree()
{
    dp_builder* b = dp_new();
    dp_add_object(b, "Device");
    dp_add_object(b, "Table");
    dp_add_array(b, exists, inumber, nullptr, nullptr);
    dp_add_param(b, "Enable", "string", answer, nullptr);
    dp_add_flags(b, CWMP_PATTERN_ACTIVENOTIF);
    dp_add_object(b, "Sub");
    dp_add_array(b, exists, inumber, nullptr, nullptr);
    dp_add_ro_param(b, "Leaf", "string", answer);
    dp_goto_parent(b);
    dp_goto_parent(b);
    dp_goto_parent(b);
    dp_goto_parent(b);
    dp_add_ro_param(b, "Top", "string", answer);
    dp_goto_parent(b);
    g_tree = dp_commit(b);
    dp_delete(b);
}

const char* const kNames[] = {"Device.", "Device.Top", "Device.Table.2.", "Device.Table.1.Enable",
                              "Device.Table.3.Sub.2.Leaf", "Device.Table.2.Sub."};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvtest::makeFuzzRoot("/tmp/qvfuzz-ddbimage-XXXXXX");
    cwmp_set_log_level(CWMP_LOG_ERROR + 1);
    if (!freopen("/dev/null", "w", stdout))
        abort();
    make_tree();
    g_engine = cwmp_new();
    pattern_up(g_engine, g_tree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 3 * DDB_SIZE)
        return 0;
    std::string image(reinterpret_cast<const char*>(data), size);
    if (image.size() >= 5 && (image[4] & 1)) {
        uint32_t hash = ddb_pattern_hash(g_engine);
        for (int i = 0; i < 4; ++i)
            image[static_cast<size_t>(i)] = static_cast<char>(hash >> (24 - 8 * i));
    }
    std::string path = qv_path("/usr/tr069/fuzz.ddb");
    qv_make_parent_dirs(path);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    fwrite(image.data(), 1, image.size(), f);
    fclose(f);

    cwmp_engine* e = g_engine;
    e->events = 0;
    if (cwmp_open_ddb(e, "/usr/tr069/fuzz.ddb") != 0)
        return 0;
    for (const char* name : kNames)
        notification_get(e, name);
    autonotif_run(e);
    ddb_entry c;
    char back[PATTERN_NAME_MAX + 1];
    for (ddb_entry* r = ddb_begin(&e->ddb, &c); r; r = ddb_next(&e->ddb, r))
        if (r->type == CWMP_DDB_INFORM_PARAMETER)
            mem_to_param(e, r->data, static_cast<int>(r->length), back);
    notification_set(e, kNames[data[0] % 6], size > 1 ? data[1] % 3 : 1);
    cwmp_parameter_list(e, "Device.Table.1.Enable");
    cwmp_event(e, CWMP_EVENT_M_REBOOT, "fuzz");
    notification_del(e, "Device.Table.2.");
    events_clear(e, CWMP_EVENT_ALL);
    parameter_list_clear(e, 100);
    cwmp_flush(e);
    ddb_close(&e->ddb);
    cwmp_variable_clean(e);
    return 0;
}
