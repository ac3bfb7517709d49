// Shared by the agent's data model tests: board files and store keys under
// the test root, the identity reset, a tree dump with every handler address
// replaced by its bound name, and the data model files.
#pragma once

#include "Process.h"
#include "cpe_data.h"
#include "agent_engine.h"
#include "cpe_dp_builder.h"
#include "cwmp/ddb.h"
#include "cwmp/handlers.h"
#include "cwmp/patterns.h"
#include "cwmp/validators.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace qvtest {

inline const std::string kBoard = "/proc/qvboard/dev_info/";

// Writes (or with nullptr removes) a board file under the root.
inline void board_file(const char* name, const char* content)
{
    std::string path = qv_path(kBoard + name);
    if (!content) {
        unlink(path.c_str());
        return;
    }
    qv_make_parent_dirs(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline void set_key(const char* key, const char* value)
{
    if (value)
        nvram_set(key, value);
    else
        nvram_unset(key);
}

// A device of this model and OEM id (nullptr: key missing), with the WAN
// interface on loopback so no host interface is read.
inline void device(const char* model, const char* oem_id, const char* vendor = "Quorvantel")
{
    cpe::cpe_data_reset();
    board_file("dev_base", model);
    board_file("vendor", vendor);
    set_key("oem_id", oem_id);
    set_key("wan_device", "lo");
}

inline std::string source_file(const std::string& relative)
{
    return std::string(QV_SOURCE_DIR) + "/qv_cpe/tests/" + relative;
}

// Names of every function a tree node may hold.
inline const std::map<uintptr_t, std::string>& function_names()
{
    static const std::map<uintptr_t, std::string> names = [] {
        std::map<uintptr_t, std::string> m;
        size_t count = 0;
        const cpe::cpe_handler_entry* table = cpe::cpe_handler_table(&count);
        for (size_t i = 0; i < count; ++i)
            m[table[i].function] = table[i].name;
        using namespace cwmp;
        const std::pair<uintptr_t, const char*> engine[] = {
            {reinterpret_cast<uintptr_t>(&__cwmp_get_counter), "__cwmp_get_counter"},
            {reinterpret_cast<uintptr_t>(&__cwmp_get_static_param), "__cwmp_get_static_param"},
            {reinterpret_cast<uintptr_t>(&__cwmp_exists_static_array), "__cwmp_exists_static_array"},
            {reinterpret_cast<uintptr_t>(&__cwmp_inumber_static_array), "__cwmp_inumber_static_array"},
            {reinterpret_cast<uintptr_t>(&__cwmp_string_validator), "__cwmp_string_validator"},
            {reinterpret_cast<uintptr_t>(&__cwmp_ascii_validator), "__cwmp_ascii_validator"},
            {reinterpret_cast<uintptr_t>(&__cwmp_url_validator), "__cwmp_url_validator"},
            {reinterpret_cast<uintptr_t>(&__cwmp_int_validator), "__cwmp_int_validator"},
            {reinterpret_cast<uintptr_t>(&__cwmp_uint_validator), "__cwmp_uint_validator"},
            {reinterpret_cast<uintptr_t>(&__cwmp_ip_validator), "__cwmp_ip_validator"},
            {reinterpret_cast<uintptr_t>(&__cwmp_bool_validator), "__cwmp_bool_validator"},
            {reinterpret_cast<uintptr_t>(&__cwmp_mac_validator), "__cwmp_mac_validator"},
            {reinterpret_cast<uintptr_t>(&__cwmp_strenum_validator), "__cwmp_strenum_validator"},
        };
        for (const auto& e : engine)
            m[e.first] = e.second;
        return m;
    }();
    return names;
}

// The debug dump of tree, numbered afresh, with addresses as names.
inline std::string dump(cwmp::pattern_tree* tree)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    cwmp::pattern_show_reset_counter();
    cwmp::pattern_show_to(out, tree);
    fclose(out);
    std::string raw(text, size);
    free(text);
    // Every "0x<hex>" is an address printed with %p.
    std::string result;
    for (size_t i = 0; i < raw.size();) {
        size_t end = i + 2;
        while (end < raw.size() && isxdigit(static_cast<unsigned char>(raw[end])))
            ++end;
        if (raw.compare(i, 2, "0x") != 0 || end == i + 2) {
            result += raw[i++];
            continue;
        }
        auto found = function_names().find(static_cast<uintptr_t>(strtoull(raw.c_str() + i, nullptr, 16)));
        result += found != function_names().end() ? found->second : "?address";
        i = end;
    }
    return result;
}

// A test with the agent's engine on a tree of its own. While the engine
// lives, the sessions that notifications ask for are not started.
class AgentTreeTest : public ::testing::Test {
protected:
    void TearDown() override { stop(); }

    // The engine attached to t (which it owns from now on), with a
    // database file at ddb when one is named; the session flags cleared.
    void attach(cwmp::pattern_tree* t, const std::string& ddb = "")
    {
        ASSERT_NE(t, nullptr);
        tree = t;
        e = attach_agent_engine(tree);
        ASSERT_NE(e, nullptr);
        if (!ddb.empty()) {
            qv_make_parent_dirs(qv_path(ddb));
            ASSERT_EQ(cwmp::cwmp_open_ddb(e, ddb.c_str()), 0);
        }
        cpe::cpe_clear_session_flags(1);
        e->retry_count = 1;
    }
    void stop()
    {
        if (e)
            e->retry_count = 0;
        detach_agent_engine(e, tree);
    }

    cwmp::pattern_tree* tree = nullptr;
    cwmp::cwmp_engine* e = nullptr;
};

// Compares with a golden file; QV_UPDATE_GOLDEN=1 rewrites it instead.
inline ::testing::AssertionResult matches_golden(const std::string& text, const std::string& golden)
{
    std::string path = source_file("data/datamodel/" + golden);
    if (getenv("QV_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return ::testing::AssertionSuccess();
    }
    std::string expected = readFile(path);
    if (expected == text)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "dump differs from " << path << ":\n" << text;
}

} // namespace qvtest
