// Shared by the voice table and change monitor tests: a small data model of
// the voice tables (profiles, lines with their enable, number and SIP user
// keys, one line of every kind the monitor meets) sized for a device model
// of the model table, the engine on it with a private database, and
// readers of the store and of handler answers.
//
// The process's root is the private root of the test support library;
// every test starts on an erased store.
#pragma once

#include "cpe_data.h"
#include "cpe_dp_builder.h"
#include "cpe_func.h"
#include "cpe_handlers.h"
#include "cpe_instance.h"
#include "cpe_model_text.h"
#include "cpe_monitor.h"
#include "cpe_test_support.h"
#include "cpe_voice.h"
#include "cwmp/cwmp.h"
#include "cwmp/datamodels.h"
#include "cwmp/ddb.h"
#include "cwmp/mem.h"
#include "cwmp_test_support.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voice_test {

const std::string kProfile = "Device.Services.VoiceService.1.VoiceProfile.";
const std::string kLineSchema = kProfile + "{i}.Line.{i}";

using qvtest::row;
using qvtest::seq;

// The voice tables of a device with `lines` lines.
inline std::string voice_model(int lines)
{
    const std::string active = "CWMP_PATTERN_ACTIVENOTIF";
    std::string m = "name;type;access;\n";
    m += row("Device.", "object", "", "", "", "");
    m += row("Device.Services.", "object", "", "", "", "");
    m += row("Device.Services.VoiceService.{i}.", "object", "", "1", "", "");
    m += row("Device.Services.VoiceService.{i}.VoiceProfile.{i}.", "object", "w",
             "is_object_exist;get_voice_profile_num;add_voice_profile;del_voice_profile", "8203", "0");
    m += row("Enable", "string", "w", "get_pvalue;set_voiceprofile_enable", "271!401!501!601!", "2", active, true);
    m += row("NumberOfLines", "unsignedInt", "", "get_line_total_count", "", "0");
    m += row("Region", "string", "w", "get_pvalue;set_pvalue", "p1!p2!p3!p4!");
    m += row("Device.Services.VoiceService.{i}.VoiceProfile.{i}.Line.{i}.", "object", "w",
             "is_object_exist;get_line_instance_num;add_line_instance;del_line_instance", "8207", "0");
    m += row("Enable", "string", "w", "get_voiceprofile_line_enable;set_voiceprofile_line_enable", seq(4595, lines),
             "2", active, true);
    m += row("DirectoryNumber", "string", "w", "get_pvalue;set_pvalue", seq(4060, lines), "2", active);
    m += row("Device.Services.VoiceService.{i}.VoiceProfile.{i}.Line.{i}.SIP.", "object", "", "", "", "");
    m += row("AuthUserName", "string", "w", "get_pvalue;set_pvalue", seq(4090, lines), "2", active);
    m += row("Device.ManagementServer.", "object", "", "", "", "");
    m += row("URL", "string", "w", "get_pvalue;set_pvalue", "4503", "2", active);
    m += row("PeriodicInformInterval", "unsignedInt", "w", "get_pvalue;set_pvalue", "4507", "2", active);
    m += row("Device.LAN.", "object", "", "", "", "");
    m += row("IPAddress", "string", "w", "get_pvalue;set_pvalue", "9,10,11,12", "2", active);
    m += row("Fixed", "string", "", "get_static_value", "x", "0", active);
    return m;
}

// Every key the voice tables watch or write, for a clean start.
inline std::vector<std::string> voice_keys()
{
    std::vector<std::string> k = {"8203", "8207", "8208", "271", "401", "501", "601", "701", "801",
                                  "4246", "4247", "4503", "4507", "9", "10", "11", "12"};
    for (int i = 0; i < 30; ++i)
        k.push_back(std::to_string(4150 + i));
    for (int i = 0; i < 32; ++i) {
        k.push_back(std::to_string(4595 + i));
        k.push_back(std::to_string(4060 + i));
        k.push_back(std::to_string(4090 + i));
    }
    return k;
}

class VoiceFixture : public qvtest::AgentTreeTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(nvram_erase_all(), 0);
        for (const std::string& k : voice_keys())
            nvram_unset_notification(k.c_str());
        cpe::g_stop_monitor = 0;
        cpe::cpe_clean_notification_list();
    }

    // The tree of voice_model for the model's line count, the engine on it
    // with the device limits of the model.
    void build(const char* model)
    {
        stop();
        qvtest::device(model, nullptr);
        cpe::cpe_dp_get_info();
        int row = cpe::cpe_model_row_of(model);
        ASSERT_GE(row, 0);
        std::string text = voice_model(cpe::g_device_list[row].max_lines);
        FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        cwmp::pattern_tree* read = cpe::cpe_dp_read(f);
        fclose(f);
        static int serial = 0;
        attach(read, "/usr/tr069/voice-" + std::to_string(++serial) + ".ddb");
    }

    static void key(const char* k, const std::string& v) { ASSERT_EQ(nvram_set(k, v.c_str()), 0); }
    static std::string stored(const char* k)
    {
        const char* v = nvram_get(k);
        return v ? v : "<absent>";
    }
    static bool watched(const std::string& k) { return nvram_check_notification(k.c_str()) == 1; }

    uint16_t id(const std::string& schema) { return cwmp::cwmp_get_schema_id(e, schema.c_str()); }
    uint16_t profiles() { return id(kProfile.substr(0, kProfile.size() - 1)); }
    uint16_t lines() { return id(kLineSchema.substr(0, kLineSchema.size() - 4)); }

    // A getter's answer for a concrete name (its node found by schema).
    std::string get(const std::string& name)
    {
        cwmp::pattern_node* node = cwmp::pattern_find(e, name.c_str());
        if (!node)
            return "<no node>";
        char out[128] = "";
        char* saved = e->capture;
        int saved_size = e->capture_size;
        int saved_len = e->capture_len;
        e->capture = out;
        e->capture_size = sizeof out;
        e->capture_len = 0;
        int rc = cwmp::cwmp_get_parameter_value(e, node, name.c_str());
        e->capture = saved;
        e->capture_size = saved_size;
        e->capture_len = saved_len;
        return rc == 0 ? std::string(out) : "<rc " + std::to_string(rc) + ">";
    }
    int set(const std::string& name, const char* value)
    {
        cwmp::pattern_node* node = cwmp::pattern_find(e, name.c_str());
        return node ? cwmp::cwmp_set_parameter_value(e, node, name.c_str(), value) : -100;
    }
    bool exists(const std::string& object) { return cwmp::pattern_find(e, object.c_str()) != nullptr; }
    int add(const std::string& table)
    {
        cwmp::pattern_node* node = cwmp::pattern_find(e, table.c_str());
        return node ? cwmp::cwmp_add_object(e, node, table.c_str()) : -100;
    }
    int del(const std::string& instance)
    {
        cwmp::pattern_node* node = cwmp::pattern_find(e, instance.c_str());
        cwmp::pattern_node* table = node ? cwmp::pattern_getparent(e, node) : nullptr;
        return table ? cwmp::cwmp_delete_object(e, table, instance.c_str()) : -100;
    }
    // The instance numbers of a table (a name ending in '.') in order.
    std::vector<int> numbers(const std::string& table)
    {
        std::vector<int> out;
        cwmp::pattern_node* node = cwmp::pattern_find(e, table.c_str());
        for (int n = 1; node && n < 100; ++n) {
            int number = cwmp::cwmp_object_instance_number(e, node, table.c_str(), static_cast<uint16_t>(n));
            if (number <= 0)
                break;
            out.push_back(number);
        }
        return out;
    }

    qvtest::LogCapture log;
};

} // namespace voice_test
