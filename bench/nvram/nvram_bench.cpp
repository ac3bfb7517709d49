// Cost of the configuration store's calls, in the private root of
// qv_test_support.
// Reads are served from the process's local copy: nvram_get of an existing
// key should stay far below a microsecond, also with several threads.
#include "nvram.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void fill(int keys)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    for (int i = 0; i < keys; ++i)
        nvram_set(std::to_string(i).c_str(), ("value of key " + std::to_string(i)).c_str());
    nvram_set(":4901", "On Hook");
    nvram_set("cert", std::string(4000, 'c').c_str());
}

void BM_GetExisting(benchmark::State& state)
{
    fill(3000);
    for (auto _ : state)
        benchmark::DoNotOptimize(nvram_get("1500"));
}
BENCHMARK(BM_GetExisting);
BENCHMARK(BM_GetExisting)->Threads(4);

void BM_GetRunTime(benchmark::State& state)
{
    fill(3000);
    for (auto _ : state)
        benchmark::DoNotOptimize(nvram_get("4901"));
}
BENCHMARK(BM_GetRunTime);

void BM_GetAbsent(benchmark::State& state)
{
    fill(3000);
    for (auto _ : state)
        benchmark::DoNotOptimize(nvram_get("no such key"));
}
BENCHMARK(BM_GetAbsent);

// A write followed by a read: the read re-syncs the local copy.
void BM_SetThenGet(benchmark::State& state)
{
    fill(3000);
    long i = 0;
    for (auto _ : state) {
        nvram_set(":cur_call_cnt", (i++ & 1) ? "1" : "2");
        benchmark::DoNotOptimize(nvram_get("1500"));
    }
}
BENCHMARK(BM_SetThenGet);

void BM_SetUnchanged(benchmark::State& state)
{
    fill(3000);
    for (auto _ : state)
        benchmark::DoNotOptimize(nvram_set("1500", "value of key 1500"));
}
BENCHMARK(BM_SetUnchanged);

void BM_Commit(benchmark::State& state)
{
    fill(3000);
    for (auto _ : state)
        benchmark::DoNotOptimize(nvram_commit());
}
BENCHMARK(BM_Commit)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
