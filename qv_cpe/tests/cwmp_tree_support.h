// Shared by the tree tests: a small voice tree made with the builder, with
// table handlers that serve instance lists the test sets, and parameters
// that keep what is set (g_values) or refuse it (g_refused), and getters
// that fail for the names in g_unreadable.
//
// Device
//   Services
//     VoiceServiceNumberOfEntries      counter of VoiceService
//     VoiceService.{i}                 fixed count 1
//       VoiceProfileNumberOfEntries    counter of VoiceProfile
//       VoiceProfile.{i}               writable, instances from g_profiles
//         Enable                       writable, strenum validator
//         Line.{i}                     writable, instances from g_lines
//           Enable                     writable
//           DirectoryNumber            read-only
//   DeviceInfo
//     Manufacturer                     read-only
//     Password                         writable, confidential, ascii validator
//     ManufacturerOUI, ProductClass, SerialNumber   with_session only
//   ManagementServer                   with_session only
//     URL, Username, Password          read-only, answering g_values
//     ParameterKey                     set by the engine only
// The tables get no add and delete handlers here; table_add and
// table_delete below serve the instance lists when a test puts them in.
#pragma once

#include "cwmp/cwmp.h"
#include "cwmp/datamodels.h"
#include "cwmp/handlers.h"
#include "cwmp/validators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qvtest {

using namespace cwmp;

inline std::vector<int> g_profiles;
inline std::vector<int> g_lines;
inline std::vector<std::string> g_exists_calls; // "id:name"

inline std::vector<int>& instances_of(cwmp_engine* e, uint16_t table_id)
{
    pattern_node* n = pattern_find_byid(e, table_id);
    return std::string(n->name) == "Line" ? g_lines : g_profiles;
}

inline int table_exists(cwmp_engine* e, uint16_t id, const char* name)
{
    g_exists_calls.push_back(std::to_string(id) + ":" + name);
    const std::vector<int>& list = instances_of(e, pattern_find_byid(e, id)->parent);
    int n = cwmp_get_instance_no(e, name, id);
    return std::find(list.begin(), list.end(), n) != list.end() ? 1 : 0;
}

inline int table_inumber(cwmp_engine* e, uint16_t id, const char*, uint16_t n)
{
    const std::vector<int>& list = instances_of(e, id);
    return n >= 1 && n <= list.size() ? list[n - 1u] : 0;
}

// Values set through param_spv by name; a name without one reads as itself.
inline std::map<std::string, std::string> g_values;
// Names whose setter fails (-1, no fault sent).
inline std::set<std::string> g_refused;
// Names whose getter answers nothing and fails (-1, no fault sent).
inline std::set<std::string> g_unreadable;
// Every call of param_spv in order: "name=value".
inline std::vector<std::string> g_sets;
// Makes table_delete fail.
inline bool g_delete_fails = false;

inline int param_gpv(cwmp_engine* e, uint16_t, const char* name)
{
    if (g_unreadable.count(name))
        return -1;
    auto it = g_values.find(name);
    return cwmp_rets(e, it == g_values.end() ? name : it->second.c_str());
}
inline int param_spv(cwmp_engine*, uint16_t, const char* name, const char* value)
{
    g_sets.push_back(std::string(name) + "=" + (value ? value : ""));
    if (g_refused.count(name))
        return -1;
    g_values[name] = value ? value : "";
    return 0;
}

// Add: the next number after the highest one in the list; delete: removes
// the instance number the name holds at the table's "{i}" level.
inline int table_add(cwmp_engine* e, uint16_t id, const char*)
{
    std::vector<int>& list = instances_of(e, id);
    int n = list.empty() ? 1 : *std::max_element(list.begin(), list.end()) + 1;
    list.push_back(n);
    return n;
}
inline int table_delete(cwmp_engine* e, uint16_t id, const char* name)
{
    if (g_delete_fails)
        return -1;
    std::vector<int>& list = instances_of(e, id);
    int n = cwmp_get_instance_no(e, name, static_cast<uint16_t>(id + 1));
    auto it = std::find(list.begin(), list.end(), n);
    if (it == list.end())
        return -1;
    list.erase(it);
    return 0;
}

struct Ids {
    uint16_t device, services, vs_counter, vs, vs_i, vp_counter, vp, vp_i, vp_enable, line, line_i, line_enable,
        line_dn, info, manufacturer, password, management, url, parameter_key;
};

// Builds the tree above (with_session: also what a session reads: the
// DeviceId and the ACS URL and login); the caller frees it with
// dp_delete_pattern.
inline pattern_tree* build_voice_tree(Ids* ids, bool with_session = false)
{
    dp_builder* b = dp_new();
    Ids i{};
    i.device = dp_add_object(b, "Device");
    i.services = dp_add_object(b, "Services");
    i.vs_counter = dp_add_ro_param(b, "VoiceServiceNumberOfEntries", "unsignedInt", __cwmp_get_counter);
    i.vs = dp_add_object(b, "VoiceService");
    i.vs_i = dp_add_static_array(b, 1);
    i.vp_counter = dp_add_ro_param(b, "VoiceProfileNumberOfEntries", "unsignedInt", __cwmp_get_counter);
    i.vp = dp_add_object(b, "VoiceProfile");
    i.vp_i = dp_add_array(b, table_exists, table_inumber, nullptr, nullptr);
    i.vp_enable = dp_add_param(b, "Enable", "string", param_gpv, param_spv);
    dp_add_flags(b, CWMP_PATTERN_WRITABLE);
    dp_add_validator_text(b, __cwmp_strenum_validator, "Disabled,Quiescent,Enabled");
    i.line = dp_add_object(b, "Line");
    i.line_i = dp_add_array(b, table_exists, table_inumber, nullptr, nullptr);
    i.line_enable = dp_add_param(b, "Enable", "string", param_gpv, param_spv);
    dp_add_flags(b, CWMP_PATTERN_WRITABLE);
    i.line_dn = dp_add_ro_param(b, "DirectoryNumber", "string", param_gpv);
    dp_goto_parent(b); // Line.{i}
    dp_goto_parent(b); // Line
    dp_goto_parent(b); // VoiceProfile.{i}
    dp_goto_parent(b); // VoiceProfile
    dp_goto_parent(b); // VoiceService.{i}
    dp_goto_parent(b); // VoiceService
    dp_goto_parent(b); // Services
    i.info = dp_add_object(b, "DeviceInfo");
    i.manufacturer = dp_add_ro_param(b, "Manufacturer", "string", param_gpv);
    i.password = dp_add_param(b, "Password", "string", param_gpv, param_spv);
    dp_add_flags(b, CWMP_PATTERN_WRITABLE | CWMP_PATTERN_CONFIDENTIAL);
    dp_add_validator_text(b, __cwmp_ascii_validator, "%[a-z]");
    if (with_session) {
        for (const char* name : {"ManufacturerOUI", "ProductClass", "SerialNumber"})
            dp_add_ro_param(b, name, "string", param_gpv);
        dp_goto_parent(b); // DeviceInfo
        i.management = dp_add_object(b, "ManagementServer");
        i.url = dp_add_ro_param(b, "URL", "string", param_gpv);
        for (const char* name : {"Username", "Password"})
            dp_add_ro_param(b, name, "string", param_gpv);
        i.parameter_key = dp_add_param(b, "ParameterKey", "string", param_gpv, param_spv);
        dp_add_flags(b, CWMP_PATTERN_SPECIAL);
    }
    dp_goto_parent(b);
    dp_goto_parent(b);
    pattern_tree* tree = dp_commit(b);
    dp_delete(b);
    // Counters: linked by id as the agent's reader does after commit.
    tree->nodes[i.vs_counter - 1].handlers[PATTERN_COUNTED] = i.vs;
    tree->nodes[i.vp_counter - 1].handlers[PATTERN_COUNTED] = i.vp;
    if (ids)
        *ids = i;
    return tree;
}

// An engine without threads holding the voice tree.
class VoiceTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_profiles = {1, 2};
        g_lines = {1, 3};
        g_exists_calls.clear();
        g_values.clear();
        g_refused.clear();
        g_unreadable.clear();
        g_sets.clear();
        g_delete_fails = false;
        tree = build_voice_tree(&ids);
        ASSERT_NE(tree, nullptr);
        pattern_up(&engine, tree);
    }
    void TearDown() override
    {
        pattern_fini(&engine);
        dp_delete_pattern(tree);
    }
    // The value a getter answers, captured.
    std::string get(uint16_t id, const char* name, int* rc = nullptr)
    {
        char out[256] = "";
        engine.capture = out;
        engine.capture_size = sizeof out;
        engine.capture_len = 0;
        int r = cwmp_get_parameter_value(&engine, pattern_find_byid(&engine, id), name);
        engine.capture = nullptr;
        if (rc)
            *rc = r;
        return out;
    }
    cwmp_engine engine;
    pattern_tree* tree = nullptr;
    Ids ids{};
};

} // namespace qvtest
