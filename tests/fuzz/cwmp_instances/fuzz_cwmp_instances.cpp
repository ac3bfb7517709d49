// Fuzz target: the voice tables' instance lists as another process may
// leave them in the store. The input holds, one per line, the profile
// instance list (8203), the line instance list (8207), the profile line map
// (8208), the values of a line's profile key and enable key, and a changed
// key's name. On a tree of the voice tables of a 16-line device, every
// reader and writer of the lists runs over them: instance numbers and
// existence, slots of names, counts and highest numbers, the names a
// changed key stands for, the key monitors, AddObject and DeleteObject of
// profiles and lines. Nothing crashes, leaks or indexes outside the lists.
// Runs in a private simulation root.
// Run: fuzz_cwmp_instances -max_total_time=60 corpus/
#include "FuzzCpeAgent.h"
#include "cpe_model_text.h"
#include "cpe_data.h"
#include "cpe_dp_builder.h"
#include "cpe_func.h"
#include "cpe_handlers.h"
#include "cpe_instance.h"
#include "cpe_voice.h"
#include "cwmp/cwmp.h"
#include "cwmp/datamodels.h"
#include "cwmp/mem.h"
#include "nvram.h"
#include "qv_root.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string kVp = "Device.Services.VoiceService.1.VoiceProfile.";

cwmp::cwmp_engine* g_engine = nullptr;
uint16_t g_profiles = 0;
uint16_t g_lines = 0;
uint16_t g_number = 0;

using qvtest::row;
using qvtest::seq;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A refused highest number is tried again a second later: no waiting.
    cwmp::sys_set_sleep_hook([](uint64_t) {});
    std::string m = "name;type;access;\n";
    m += row("Device.", "object", "", "", "", "");
    m += row("Device.Services.", "object", "", "", "", "");
    m += row("Device.Services.VoiceService.{i}.", "object", "", "1", "", "");
    m += row("Device.Services.VoiceService.{i}.VoiceProfile.{i}.", "object", "w",
             "is_object_exist;get_voice_profile_num;add_voice_profile;del_voice_profile", "8203", "0");
    m += row("Enable", "string", "w", "get_pvalue;set_voiceprofile_enable", "271!401!501!601!", "2");
    m += row("NumberOfLines", "unsignedInt", "", "get_line_total_count", "", "0");
    m += row("Device.Services.VoiceService.{i}.VoiceProfile.{i}.Line.{i}.", "object", "w",
             "is_object_exist;get_line_instance_num;add_line_instance;del_line_instance", "8207", "0");
    m += row("Enable", "string", "w", "get_voiceprofile_line_enable;set_voiceprofile_line_enable", seq(4595, 16), "2");
    m += row("DirectoryNumber", "string", "w", "get_pvalue;set_pvalue", seq(4060, 16), "2");
    g_engine = qvtest::fuzzAgentEngine("/tmp/qvfuzz-instances-XXXXXX", m);
    cpe::special_array_init(g_engine);
    g_profiles = cwmp::cwmp_get_schema_id(g_engine, "Device.Services.VoiceService.1.VoiceProfile");
    g_lines = cwmp::cwmp_get_schema_id(g_engine, "Device.Services.VoiceService.1.VoiceProfile.{i}.Line");
    g_number = cwmp::cwmp_get_schema_id(g_engine, "Device.Services.VoiceService.1.VoiceProfile.{i}.Line.{i}.DirectoryNumber");
    if (!g_profiles || !g_lines || !g_number)
        abort();
    nvram_set("4501", "0");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    std::vector<std::string> fields = qvtest::fuzzLines(data, size, 6);
    nvram_set("8203", fields[0].c_str());
    nvram_set("8207", fields[1].c_str());
    nvram_set("8208", fields[2].c_str());
    nvram_set("4152", fields[3].c_str());
    nvram_set("4246", fields[3].c_str());
    nvram_set("4597", fields[4].c_str());
    const std::string& changed = fields[5];
    cwmp::cwmp_engine* e = g_engine;

    cpe::object_nvram_init();
    std::vector<char> groups(8192, 0);
    cpe::get_object_instance_list(e, g_number, groups.data(), groups.size());
    for (uint16_t n = 1; n <= 8; ++n)
        cpe::get_voice_profile_num(e, g_profiles, (kVp.substr(0, kVp.size() - 1)).c_str(), n);
    for (int p = 1; p <= 3; ++p)
        for (uint16_t n = 1; n <= 20; ++n)
            cpe::get_line_instance_num(e, g_lines, (kVp + std::to_string(p) + ".Line").c_str(), n);
    for (const std::string& name : {kVp + "1.", kVp + "5.", kVp + "1.Line.2.", kVp + "2.Line.1."})
        cpe::is_object_exist(e, static_cast<uint16_t>((name.find("Line") != std::string::npos ? g_lines : g_profiles) + 1),
                             name.c_str());
    for (const std::string& name : {kVp + "1.Line.2.DirectoryNumber", kVp + "2.Line.1.Enable", kVp + "3.Enable"})
        cpe::get_option_index(e, name.c_str());
    for (int p = -1; p <= 4; ++p) {
        cpe::get_total_num_of_line(p);
        cpe::get_obj_max_id("8207", p);
    }
    for (int s = 0; s <= 20; ++s)
        cpe::get_line_profile_index(s);
    char name[256];
    cpe::get_instance_name(e, changed.c_str(), g_number, name, sizeof name);
    cpe::get_instance_name(e, "4062", g_number, name, sizeof name);
    for (const char* k : {changed.c_str(), "4152", "4246", "4597", "601"}) {
        cpe::line_map_monitor(k);
        cpe::voiceprofile_enable_monitor(k);
    }
    cpe::set_line_voiceprofile_map(2, 1, 1);
    cpe::add_voice_profile(e, g_profiles, kVp.c_str());
    cpe::add_line_instance(e, g_lines, (kVp + "1.Line.").c_str());
    cpe::del_line_instance(e, g_lines, (kVp + "1.Line.2.").c_str());
    cpe::del_voice_profile(e, g_profiles, (kVp + "2.").c_str());
    e->fault_sent = 0;
    return 0;
}
