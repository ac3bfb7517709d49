// Start-up cost of the data model: reading the shipped data model file into
// the tree (identity included), and one walk over every name, as a
// GetParameterNames of the whole tree does. The tree's memory (node array
// and texts) is reported as counters of the load.
//
// Runs in the private simulation root of qv_test_support, holding a
// VLQ7316's board files.
#include "cpe_data.h"
#include "cpe_dp_builder.h"
#include "cwmp/cwmp.h"
#include "cwmp/datamodels.h"
#include "nvram.h"
#include "qv_root.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

using namespace cwmp;

namespace {

void load(benchmark::State& state)
{
    size_t bytes = 0;
    uint16_t nodes = 0;
    for (auto _ : state) {
        pattern_tree* tree = cpe::cpe_dp_build(QV_CPE_DATAMODEL);
        if (!tree) {
            state.SkipWithError("the data model file gave no tree");
            return;
        }
        bytes = pattern_tree_memory(tree);
        nodes = tree->count;
        dp_delete_pattern(tree);
    }
    state.counters["tree_bytes"] = static_cast<double>(bytes);
    state.counters["nodes"] = nodes;
    state.counters["bytes_per_node"] = nodes ? static_cast<double>(bytes) / nodes : 0;
}
BENCHMARK(load)->Unit(benchmark::kMicrosecond);

int count(cwmp_engine*, const char*, pattern_node*, int* user)
{
    ++*user;
    return 0;
}

void walk(benchmark::State& state)
{
    pattern_tree* tree = cpe::cpe_dp_build(QV_CPE_DATAMODEL);
    if (!tree) {
        state.SkipWithError("the data model file gave no tree");
        return;
    }
    cwmp_engine engine;
    pattern_up(&engine, tree);
    cpe::special_array_init(&engine);
    int names = 0;
    for (auto _ : state) {
        names = 0;
        pattern_gpn(&engine, "", 0, 500, count, &names);
    }
    state.counters["names"] = names;
    pattern_fini(&engine);
    dp_delete_pattern(tree);
}
BENCHMARK(walk)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    std::string board = qv_path("/proc/qvboard/dev_info/dev_base");
    qv_make_parent_dirs(board);
    std::ofstream(board) << "VLQ7316";
    std::ofstream(qv_path("/proc/qvboard/dev_info/vendor")) << "Quorvantel";
    nvram_set("wan_device", "lo");
    cwmp_set_log_level(CWMP_LOG_ERROR + 1);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
