// The agent's engine for the fuzz targets of its handlers (cwmp_instances,
// cwmp_params), and the input cut into line fields.
//
//   extern "C" int LLVMFuzzerInitialize(int*, char***)
//   {
//       g_engine = qvtest::fuzzAgentEngine("/tmp/qvfuzz-x-XXXXXX", model_text);
//   ...
//   std::vector<std::string> f = qvtest::fuzzLines(data, size, 6);
//
// Header-only; test code.
#pragma once

#include "FuzzRoot.h"
#include "cpe_data.h"
#include "cpe_dp_builder.h"
#include "cpe_func.h"
#include "cwmp/cwmp.h"
#include "cwmp/mem.h"
#include "nvram.h"
#include "qv_root.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace qvtest {

// A fresh private root (FuzzRoot.h pattern) holding a VLQ7316's board files
// with the WAN on loopback; the engine on the tree of the data model text,
// attached as the agent's own (cpe::g_cwmp, cpe::g_pattern). The engine's
// log is silenced below errors. Aborts when the tree or the engine cannot
// be made.
inline cwmp::cwmp_engine* fuzzAgentEngine(char const* rootPattern, std::string const& model)
{
    makeFuzzRoot(rootPattern);
    cwmp::cwmp_set_log_level(cwmp::CWMP_LOG_ERROR + 1);
    char const* const boards[][2] = {{"dev_base", "VLQ7316"}, {"vendor", "Quorvantel"}};
    for (auto const& board : boards) {
        std::string path = qv_path(std::string("/proc/qvboard/dev_info/") + board[0]);
        qv_make_parent_dirs(path);
        std::ofstream(path) << board[1];
    }
    nvram_set("wan_device", "lo");
    cpe::cpe_dp_get_info();
    FILE* f = fmemopen(const_cast<char*>(model.data()), model.size(), "r");
    cwmp::pattern_tree* tree = cpe::cpe_dp_read(f);
    fclose(f);
    cwmp::cwmp_engine* engine = cwmp::cwmp_new();
    if (!tree || !engine)
        abort();
    cwmp::cwmp_open_pattern(engine, tree);
    cpe::g_cwmp = engine;
    cpe::g_pattern = tree;
    return engine;
}

// The input cut at its line ends into `count` fields (NUL bytes dropped,
// what follows the last field ignored).
inline std::vector<std::string> fuzzLines(uint8_t const* data, size_t size, size_t count)
{
    std::vector<std::string> fields(count);
    size_t field = 0;
    for (size_t i = 0; i < size && field < fields.size(); ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '\n') {
            ++field;
            continue;
        }
        if (c != 0)
            fields[field] += c;
    }
    return fields;
}

} // namespace qvtest
