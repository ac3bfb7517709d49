// ConfigManager::load on a provisioned store: every key present and valid,
// so the load reads and parses everything and writes nothing. Runs under the
// private simulation root of qv_test_support (made before any static
// constructor reads the store, removed at exit).
#include "ConfigManager.h"
#include "dbgstream.h"
#include "nvram.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A store as a provisioned 16-port device has it: defaults written back by a
// first load, credentials of every port, servers of every profile.
void provision() {
    dbg.setLogLevel(LOG_LEVEL_NONE);
    ConfigManager::getInstance()->load();
    ConfigManager::deleteInstance();
    for (char const* k : {"4503", "4504", "4505", "4511", "4512"})
        nvram_set(k, "");
    // The TLS material a first start copies from the factory defaults.
    nvram_set("279", std::string(950, 'k').c_str());
    nvram_set("281", "passphrs");
    nvram_set("280", std::string(1345, 'c').c_str());
    for (int p = 0; p < ConfigManager::PORTS; ++p) {
        std::string n = std::to_string(1000 + p);
        nvram_set(std::to_string(4060 + p).c_str(), n.c_str());
        nvram_set(std::to_string(4090 + p).c_str(), n.c_str());
        nvram_set(std::to_string(4120 + p).c_str(), "secret");
        nvram_set(std::to_string(4180 + p).c_str(), ("Port " + n).c_str());
        nvram_set(std::to_string(4150 + p).c_str(), std::to_string(p % 4).c_str());
    }
    for (char const* k : {"47", "747", "547", "602"})
        nvram_set(k, "sip.example.net:5060");
    for (char const* k : {"48", "748", "548", "603"})
        nvram_set(k, "proxy.example.net");
    nvram_set("4200", "{ ^1900x. | 1[2-9]xx[2-9]xxxxxx | L2:<9=>xxxxxxx | <00=\\+>x.T | x+ }");
    nvram_commit();
}

void BM_ConfigLoad(benchmark::State& state) {
    static bool ready = [] {
        provision();
        return true;
    }();
    (void)ready;
    unsigned long commits = nvram_commit_count();
    for (auto _ : state) {
        ConfigManager::getInstance()->load();
        state.PauseTiming();
        ConfigManager::deleteInstance();
        state.ResumeTiming();
    }
    if (nvram_commit_count() != commits)
        state.SkipWithError("a load of the provisioned store committed");
}
BENCHMARK(BM_ConfigLoad)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
