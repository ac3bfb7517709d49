#include "cpe_data.h"

#include "cpe_func.h"
#include "cpe_handlers.h"
#include "cwmp/faults.h"
#include "cwmp/mem.h"
#include "cwmp/patterns.h"
#include "nvram.h"
#include "qv_root.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace cpe {

// Reads up to max bytes of a board file into out (max + 1 bytes); false
// when it cannot be opened.
bool read_board_file(const char* device_path, char* out, size_t max)
{
    FILE* f = fopen(qv_path(device_path).c_str(), "rb");
    if (!f)
        return false;
    size_t n = fread(out, 1, max, f);
    out[n] = 0;
    fclose(f);
    return true;
}

// ---- identity ---------------------------------------------------------------

const cpe_model_row g_device_list[CPE_MODEL_COUNT] = {
    {"KB612", 2, 2, 0, 0, 1},    {"KB613", 2, 2, 0, 0, 1},     {"KB811", 1, 1, 0, 0, 1},
    {"KB812", 2, 2, 0, 0, 1},    {"KB814", 2, 4, 0, 0, 1},     {"RH815", 2, 5, 0, 0, 1},
    {"VLQ2004", 2, 4, 0, 0, 1},  {"VLQ2008", 2, 8, 0, 0, 1},   {"VLQ2024", 3, 24, 0, 0, 1},
    {"VLQ2032", 4, 32, 0, 0, 1}, {"VLQ7316", 4, 16, 0, 0, 1},  {"VLQ7324", 4, 24, 0, 0, 1},
    {"VLQ7332", 4, 32, 0, 0, 1}, {"VLQ7348", 4, 48, 0, 0, 1},  {"VLQ7396", 4, 96, 0, 0, 1},
    {"MDR210", 1, 1, 0, 4, 2},   {"MDR215", 1, 1, 0, 0, 2},    {"MDR216", 1, 1, 0, 0, 2},
    {"MDR240", 2, 2, 2, 0, 2},   {"MDR245", 2, 2, 2, 0, 2},    {"MDR310", 4, 4, 4, 7, 4},
    {"MDR311", 4, 4, 4, 18, 4},  {"MDR3120", 6, 6, 6, 7, 6},   {"MDR3124", 4, 4, 8, 24, 4},
    {"MDR3200", 6, 6, 0, 0, 6},  {"PNT410", 1, 1, 0, 0, 2},    {"PNT414", 3, 3, 0, 0, 2},
    {"PNT417", 3, 3, 0, 130, 2},
};

namespace {

// Every override "take the model's value"; the texts empty.
constexpr cpe_oem_record kModelValues = {-1, -1, -1, -1, -1, -1, "", "", "", ""};
// The same with one voice profile at most.
constexpr cpe_oem_record kOneProfile = {1, -1, -1, -1, -1, -1, "", "", "", ""};

} // namespace

const cpe_oem_row g_oem_list[CPE_OEM_COUNT] = {
    {0, "QUORVANTEL", "Quorvantel", kModelValues}, {1, "TRB", "TRB", kModelValues},
    {2, "QLX", "QLX", kModelValues},               {3, "VESTRA", "Quorvantel", kOneProfile},
    {4, "QLX", "QLX", kModelValues},               {5, "QLX", "QLX", kModelValues},
    {6, "VESTRA", "Quorvantel", kOneProfile},      {7, "VESTRA", "BROVIK", kModelValues},
    {8, "PLMW", "Quorvantel", kOneProfile},        {9, "SampleTel", "Quorvantel", kModelValues},
    {10, "BROVIK", "BROVIK", kModelValues},        {11, "MERI-TAN", "Quorvantel", kModelValues},
    {12, "NORVALINK", "Quorvantel", kOneProfile},  {13, "KVO", "Quorvantel", kModelValues},
    {14, "QLX", "QLX", kModelValues},              {15, "VOXHARBOR", "Vox Harbor", kModelValues},
    {16, "BROVIK", "BROVIK", kModelValues},        {17, "BROVIK", "BROVIK", kModelValues},
    {18, "QUORVANTEL", "Quorvantel", kModelValues}, {19, "QUORVANTEL", "Quorvantel", kModelValues},
    {20, "BROVIK", "BROVIK", kModelValues},        {21, "LMR", "LMR", kModelValues},
    {22, "HVQ", "HVQ", kModelValues},              {23, "TELQUA", "TELQUA", kModelValues},
    {24, "ORVALIS", "ORVALIS", kModelValues},
};

int g_oem_id = 0;
char g_oem_name[64] = "";
cpe_oem_record g_oem_info = {};
char g_hardware[64] = "";
cpe_dev_info g_dev_info = {};

namespace {

const char* const kDevBase = "/proc/qvboard/dev_info/dev_base";
const char* const kVendor = "/proc/qvboard/dev_info/vendor";

// Copies at most max characters of text into out (max + 1 bytes).
void copy_text(char* out, const char* text, size_t max)
{
    size_t n = strnlen(text, max);
    memcpy(out, text, n);
    out[n] = 0;
}


int key_number(const char* key)
{
    const char* value = nvram_get(key);
    return value ? atoi(value) : 0;
}

int pick(int override_value, int model_value) { return override_value != -1 ? override_value : model_value; }

} // namespace

int cpe_model_row_of(const char* product_model)
{
    if (!product_model)
        return -1;
    for (int i = 0; i < CPE_MODEL_COUNT; ++i)
        if (strcasestr(product_model, g_device_list[i].model))
            return i;
    return -1;
}

char* get_prod_model(char* buffer, int length)
{
    if (!buffer || length <= 0)
        return buffer;
    if (g_oem_info.product_model[0]) {
        memset(buffer, 0, static_cast<size_t>(length));
        copy_text(buffer, g_oem_info.product_model, length >= 2 ? static_cast<size_t>(length - 2) : 0);
        return buffer;
    }
    CWMP_DEBUG("%s vlq73xx!", "get_prod_model");
    if (!read_board_file(kDevBase, buffer, static_cast<size_t>(length)))
        CWMP_WARNING("Fail to open the product model file");
    return buffer;
}

char* get_vendor(char* buffer, int length)
{
    if (!buffer || length <= 0)
        return buffer;
    CWMP_DEBUG("%s vlq73xx!", "get_vendor");
    if (!read_board_file(kVendor, buffer, static_cast<size_t>(length - 1))) {
        CWMP_WARNING("Fail to open vendor file, default is Quorvantel");
        copy_text(buffer, "Quorvantel", static_cast<size_t>(length - 1));
    }
    return buffer;
}

char* get_network_interface(char* buffer, int length)
{
    if (!buffer || length < 0)
        return buffer;
    const char* value = nvram_get("wan_device");
    copy_text(buffer, value && *value ? value : "eth0", static_cast<size_t>(length));
    return buffer;
}

char* get_wan_mac_addr_oui()
{
    char interface[IFNAMSIZ] = "";
    get_network_interface(interface, IFNAMSIZ - 1);
    char mac[13] = "";
    get_pure_mac_address(interface, mac, sizeof mac);
    if (strlen(mac) != 12)
        return nullptr;
    char* oui = static_cast<char*>(malloc(7));
    if (oui) {
        for (int i = 0; i < 6; ++i)
            oui[i] = static_cast<char>(toupper(static_cast<unsigned char>(mac[i])));
        oui[6] = '\0';
    }
    return oui;
}

int get_oem_id() { return key_number("oem_id"); }

int is_QLX()
{
    int id = get_oem_id();
    return id == 2 || id == 4 || id == 5 || id == 14 ? 1 : 0;
}

void get_oem_info()
{
    g_oem_id = get_oem_id();
    const cpe_oem_row* row = nullptr;
    for (const cpe_oem_row& r : g_oem_list)
        if (r.id == g_oem_id)
            row = &r;
    if (!row)
        return;
    copy_text(g_oem_name, row->name, sizeof g_oem_name - 1);
    g_oem_info = row->record;
    char vendor[32] = "";
    get_vendor(vendor, sizeof vendor);
    CWMP_DEBUG("vendor is %s", vendor);
    copy_text(g_oem_info.manufacturer, g_oem_list[0].manufacturer, sizeof g_oem_info.manufacturer - 1);
    for (const cpe_oem_row& r : g_oem_list) {
        if (strcasecmp(vendor, r.manufacturer) != 0)
            continue;
        copy_text(g_oem_info.manufacturer, r.manufacturer, sizeof g_oem_info.manufacturer - 1);
        if (r.record.oui[0]) {
            copy_text(g_oem_info.oui, r.record.oui, sizeof g_oem_info.oui - 1);
        } else if (char* oui = get_wan_mac_addr_oui()) {
            copy_text(g_oem_info.oui, oui, 6);
            free(oui);
        } else {
            g_oem_info.oui[0] = 0;
        }
        CWMP_DEBUG("manufacturer is %s", g_oem_info.manufacturer);
        CWMP_DEBUG("oui is %s", g_oem_info.oui[0] ? g_oem_info.oui : "NIL");
        break;
    }
}

void cpe_dp_get_info()
{
    char model[32] = "";
    get_prod_model(model, sizeof model - 1);
    int row = cpe_model_row_of(model);
    copy_text(g_hardware, row >= 0 ? g_device_list[row].model : "", sizeof g_hardware - 1);
    get_oem_info();
}

int special_array_init(cwmp_engine* engine)
{
    char model[32] = "";
    get_prod_model(model, sizeof model - 1);
    CWMP_DEBUG("Model is %s", model);
    int index = cpe_model_row_of(model);
    if (index < 0) {
        CWMP_ERROR("Unknow device, couldn't support it! Exit!!");
        nvram_set(":cpe_running", "0");
        exit(-1);
    }
    const cpe_model_row& row = g_device_list[index];
    CWMP_DEBUG("Get the device %s", row.model);

    if (index == CPE_MODEL_PNT414) {
        // Two voice services. Only a fixed-count table keeps its count in
        // that word; a writable one holds its add handler there.
        uint16_t id = cwmp::cwmp_get_param_id(engine, "Device.Services.VoiceService");
        cwmp::pattern_node* table = cwmp::pattern_find_byid(engine, id);
        if (table && (table->flags & cwmp::CWMP_PATTERN_ARRAY) && !(table->flags & cwmp::CWMP_PATTERN_WRITABLE))
            table->handlers[cwmp::PATTERN_COUNT] = 2;
    }

    cpe_dev_info& d = g_dev_info;
    copy_text(d.model, row.model, sizeof d.model - 1);
    d.max_profiles = pick(g_oem_info.max_profiles, row.max_profiles);
    d.max_lines = pick(g_oem_info.max_lines, row.max_lines);
    d.max_sessions_per_line = pick(g_oem_info.max_sessions_per_line, row.max_sessions_per_line);
    d.line_keys = pick(g_oem_info.line_keys, row.line_keys);
    d.mp_keys = pick(g_oem_info.mp_keys, row.mp_keys);
    d.max_sessions = pick(g_oem_info.max_sessions, d.max_lines);

    uint16_t id = cwmp::cwmp_get_param_id(engine, "Device.Services.VoiceService.1.Capabilities.MaxProfileCount");
    if (cwmp::pattern_node* node = cwmp::pattern_find_byid(engine, id)) {
        char text[16];
        snprintf(text, sizeof text, "%d", d.max_profiles);
        cwmp::pattern_set_value(engine->tree, node, text);
    }

    int result = d.max_sessions > 0 ? 1 : 0;
    if (d.max_lines <= 0)
        d.max_lines = 1;
    if (d.max_profiles <= 0)
        d.max_profiles = 1;
    if (d.max_sessions_per_line <= 0)
        d.max_sessions_per_line = 1;
    if (d.line_keys <= 0)
        d.line_keys = 1;
    if (d.max_sessions <= 0)
        d.max_sessions = d.max_lines;
    return result;
}

void ext_board_check()
{
    int boards = key_number(":ext_connect");
    if (boards != g_dev_info.ext_boards) {
        g_dev_info.ext_boards = boards;
        g_dev_info.ext_keys = CPE_EXT_KEYS_PER_BOARD * boards;
    }
}

void cpe_data_reset()
{
    g_oem_id = 0;
    g_oem_name[0] = 0;
    g_oem_info = cpe_oem_record{};
    g_hardware[0] = 0;
    g_dev_info = cpe_dev_info{};
}

int get_max_profile_count(cwmp_engine* engine, uint16_t, const char*)
{
    cwmp::cwmp_retui(engine, static_cast<unsigned>(g_dev_info.max_profiles));
    return 0;
}

int get_max_line_count(cwmp_engine* engine, uint16_t, const char*)
{
    cwmp::cwmp_retui(engine, static_cast<unsigned>(g_dev_info.max_lines));
    return 0;
}

int get_max_session_per_line(cwmp_engine* engine, uint16_t, const char*)
{
    cwmp::cwmp_retui(engine, static_cast<unsigned>(g_dev_info.max_sessions_per_line));
    return 0;
}

int get_max_session_count(cwmp_engine* engine, uint16_t, const char*)
{
    cwmp::cwmp_retui(engine, static_cast<unsigned>(g_dev_info.max_sessions));
    return 0;
}

// ---- handlers not built yet -------------------------------------------------

namespace {

const char* node_name(cwmp_engine* engine, uint16_t id)
{
    cwmp::pattern_node* node = engine ? cwmp::pattern_find_byid(engine, id) : nullptr;
    return node && node->name ? node->name : "";
}

int refuse(cwmp_engine* engine, const char* handler, uint16_t id)
{
    CWMP_WARNING("Handler %s of %s is not available", handler, node_name(engine, id));
    if (engine)
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_INTERNAL_ERROR, "Handler %s is not available", handler);
    return -1;
}

// The names of the handlers that are still stubs.
std::vector<const char*>& stub_names()
{
    static std::vector<const char*> names;
    return names;
}

bool note_stub(const char* name)
{
    stub_names().push_back(name);
    return true;
}

} // namespace

// Each stub carries its own name, so it is told apart in dumps and logs;
// building a handler means replacing its line here by the real function.
#define CPE_STUB_GPV(fn)                                                                          \
    int fn(cwmp_engine* engine, uint16_t id, const char*) { return refuse(engine, #fn, id); }     \
    [[maybe_unused]] static const bool stub_##fn = note_stub(#fn);
#define CPE_STUB_SPV(fn)                                                                          \
    int fn(cwmp_engine* engine, uint16_t id, const char*, const char*)                            \
    {                                                                                             \
        return refuse(engine, #fn, id);                                                           \
    }                                                                                             \
    [[maybe_unused]] static const bool stub_##fn = note_stub(#fn);
#define CPE_STUB_EXISTS(fn)                                                                       \
    int fn(cwmp_engine*, uint16_t, const char*) { return 0; }                                     \
    [[maybe_unused]] static const bool stub_##fn = note_stub(#fn);
#define CPE_STUB_INUMBER(fn)                                                                      \
    int fn(cwmp_engine*, uint16_t, const char*, uint16_t) { return 0; }                           \
    [[maybe_unused]] static const bool stub_##fn = note_stub(#fn);
#define CPE_STUB_ADD(fn)                                                                          \
    int fn(cwmp_engine* engine, uint16_t id, const char*)                                         \
    {                                                                                             \
        refuse(engine, #fn, id);                                                                  \
        return 0;                                                                                 \
    }                                                                                             \
    [[maybe_unused]] static const bool stub_##fn = note_stub(#fn);
#define CPE_STUB_DELETE(fn)                                                                       \
    int fn(cwmp_engine* engine, uint16_t id, const char*) { return refuse(engine, #fn, id); }     \
    [[maybe_unused]] static const bool stub_##fn = note_stub(#fn);

// health checks: memory and process status
CPE_STUB_GPV(get_mem_info)
CPE_STUB_GPV(get_cpu_info)
// firmware upgrade rule and protocol
CPE_STUB_GPV(get_upgrade_rule)
CPE_STUB_SPV(set_upgrade_rule)
CPE_STUB_GPV(get_upgrade_via)
CPE_STUB_SPV(set_upgrade_via)
// device information
CPE_STUB_GPV(get_up_time)
CPE_STUB_GPV(get_device_status)
CPE_STUB_GPV(get_regions)
CPE_STUB_GPV(get_pstn_softswitch_over)
CPE_STUB_GPV(get_network_up_time)
CPE_STUB_GPV(get_total_bytes_received)
CPE_STUB_GPV(get_total_packets_received)
CPE_STUB_GPV(get_total_bytes_sent)
CPE_STUB_GPV(get_total_packets_sent)
// network settings and time
CPE_STUB_GPV(get_addressing_type)
CPE_STUB_SPV(set_addressing_type)
CPE_STUB_GPV(get_addressing_type_v2)
CPE_STUB_GPV(get_lan_device_type)
CPE_STUB_GPV(get_nat_device_mode)
CPE_STUB_SPV(set_nat_device_mode)
CPE_STUB_GPV(get_bandwidth)
CPE_STUB_SPV(set_bandwidth)
CPE_STUB_GPV(get_prefer_internet_protocol)
CPE_STUB_SPV(set_perfer_internet_protocol)
CPE_STUB_SPV(set_ip_address)
CPE_STUB_GPV(get_subnet_mask)
CPE_STUB_SPV(set_subnet_mask)
CPE_STUB_GPV(get_default_gateway)
CPE_STUB_SPV(set_default_gateway)
CPE_STUB_GPV(get_mac_address)
CPE_STUB_SPV(set_dns_servers)
CPE_STUB_GPV(get_preferred_dns_address)
CPE_STUB_SPV(set_preferred_dns_address)
CPE_STUB_SPV(set_static_mode_dns_server)
CPE_STUB_GPV(get_dns_servers)
CPE_STUB_GPV(get_cloned_mac_address)
CPE_STUB_SPV(set_cloned_mac_address)
CPE_STUB_GPV(get_local_time_zone)
CPE_STUB_SPV(set_local_time_zone)
CPE_STUB_SPV(set_selfdefinedtimezone_value)
CPE_STUB_GPV(get_current_local_time)
// management server and device settings
CPE_STUB_GPV(get_syslog_level)
CPE_STUB_SPV(set_syslog_level)
CPE_STUB_GPV(get_time_display_format)
CPE_STUB_SPV(set_time_display_format)
CPE_STUB_GPV(get_headset_port)
CPE_STUB_SPV(set_headset_port)
CPE_STUB_GPV(get_display_language)
CPE_STUB_SPV(set_display_language)
CPE_STUB_GPV(get_auto_select_language)
CPE_STUB_SPV(set_auto_select_language)
CPE_STUB_GPV(get_udp_conn_req_addr_notif_limit)
CPE_STUB_SPV(set_udp_conn_req_addr_notif_limit)
CPE_STUB_GPV(get_stun_enable)
CPE_STUB_SPV(set_stun_enable)
CPE_STUB_GPV(get_stun_server_address)
CPE_STUB_SPV(set_stun_server_address)
CPE_STUB_GPV(get_stun_server_port)
CPE_STUB_SPV(set_stun_server_port)
CPE_STUB_GPV(get_login_value)
// voice profile and line tables
CPE_STUB_EXISTS(is_object_exist)
CPE_STUB_INUMBER(get_voice_profile_num)
CPE_STUB_INUMBER(get_line_instance_num)
CPE_STUB_ADD(add_voice_profile)
CPE_STUB_ADD(add_line_instance)
CPE_STUB_DELETE(del_voice_profile)
CPE_STUB_DELETE(del_line_instance)
CPE_STUB_GPV(get_line_total_count)
CPE_STUB_GPV(get_voiceprofile_line_enable)
CPE_STUB_SPV(set_voiceprofile_line_enable)
CPE_STUB_SPV(set_voiceprofile_enable)
// SIP settings
CPE_STUB_GPV(get_proxy_server)
CPE_STUB_SPV(set_proxy_server)
CPE_STUB_GPV(get_registrar_server)
CPE_STUB_SPV(set_registrar_server)
CPE_STUB_GPV(get_outbound_proxy)
CPE_STUB_SPV(set_outbound_proxy)
CPE_STUB_GPV(get_proxy_server_port)
CPE_STUB_SPV(set_proxy_server_port)
CPE_STUB_GPV(get_registrar_server_port)
CPE_STUB_SPV(set_registrar_server_port)
CPE_STUB_GPV(get_outbound_proxy_port)
CPE_STUB_SPV(set_outbound_proxy_port)
CPE_STUB_GPV(get_proxy_server_transport)
CPE_STUB_SPV(set_proxy_server_transport)
CPE_STUB_GPV(get_registrar_server_transport)
CPE_STUB_SPV(set_registrar_server_transport)
CPE_STUB_GPV(get_useragent_transport)
CPE_STUB_SPV(set_useragent_transport)
CPE_STUB_SPV(set_user_agent_transport)
CPE_STUB_GPV(get_timerT1)
CPE_STUB_SPV(set_timerT1)
CPE_STUB_GPV(get_timerT2)
CPE_STUB_SPV(set_timerT2)
CPE_STUB_GPV(get_register_period)
CPE_STUB_SPV(set_register_period)
CPE_STUB_GPV(get_uas_specify_refresher)
CPE_STUB_SPV(set_uas_specify_refresher)
CPE_STUB_GPV(get_uac_specify_refresher)
CPE_STUB_SPV(set_uac_specify_refresher)
CPE_STUB_GPV(get_dns_mode)
CPE_STUB_SPV(set_dns_mode)
CPE_STUB_GPV(get_srtp_mode)
CPE_STUB_SPV(set_srtp_mode)
CPE_STUB_GPV(get_user_is_phone)
CPE_STUB_SPV(set_user_is_phone)
CPE_STUB_GPV(get_nat_traversal)
CPE_STUB_SPV(set_nat_traversal)
CPE_STUB_GPV(get_sip_stun_enable)
CPE_STUB_SPV(set_sip_stun_enable)
CPE_STUB_GPV(get_voiceprofile_enable)
CPE_STUB_SPV(set_singnaling_protocol)
CPE_STUB_SPV(set_unsupport)
CPE_STUB_SPV(reset_voice_profile)
CPE_STUB_GPV(get_line_sip_uri)
CPE_STUB_GPV(get_voiceprofile_uri)
// media, codecs and fax
CPE_STUB_GPV(get_codec_name)
CPE_STUB_GPV(get_codec_bitrate)
CPE_STUB_GPV(get_codec_period)
CPE_STUB_GPV(get_codec_suppression)
CPE_STUB_GPV(get_entry_id)
CPE_STUB_GPV(get_codec)
CPE_STUB_GPV(get_bit_rate)
CPE_STUB_GPV(get_packetization_period)
CPE_STUB_SPV(set_packetization_period)
CPE_STUB_GPV(get_silence_suppression)
CPE_STUB_SPV(set_silence_suppression)
CPE_STUB_GPV(get_codec_list_enable)
CPE_STUB_SPV(set_codec_list_enable)
CPE_STUB_GPV(get_codec_list_priority)
CPE_STUB_SPV(set_codec_list_priority)
CPE_STUB_GPV(get_receive_codec)
CPE_STUB_GPV(get_transmit_codec)
CPE_STUB_GPV(get_using_audio_codec)
CPE_STUB_GPV(get_using_audio_bitrate)
CPE_STUB_GPV(get_using_audio_period)
CPE_STUB_GPV(get_dtmf_method)
CPE_STUB_SPV(set_dtmf_method)
CPE_STUB_GPV(get_dtmf_method_g711)
CPE_STUB_SPV(set_dtmf_method_g711)
CPE_STUB_GPV(get_fax_mode)
CPE_STUB_SPV(set_fax_mode)
CPE_STUB_GPV(get_fax_tone_detection_mode)
CPE_STUB_SPV(set_fax_tone_detection_mode)
CPE_STUB_GPV(get_jitter_buff_type)
CPE_STUB_SPV(set_jitter_buff_type)
CPE_STUB_GPV(get_jitter_buff_length)
CPE_STUB_SPV(set_jitter_buff_length)
CPE_STUB_GPV(get_ilbc_framesize)
CPE_STUB_SPV(set_ilbc_framesize)
CPE_STUB_GPV(get_g723_encoding_rate)
CPE_STUB_SPV(set_g723_encoding_rate)
// line features and line state
CPE_STUB_GPV(get_callerid_scheme)
CPE_STUB_SPV(set_callerid_scheme)
CPE_STUB_GPV(get_slic_setting)
CPE_STUB_SPV(set_slic_setting)
CPE_STUB_GPV(get_headset_gain)
CPE_STUB_SPV(set_headset_gain)
CPE_STUB_GPV(get_call_log)
CPE_STUB_SPV(set_call_log)
CPE_STUB_GPV(get_special_feature)
CPE_STUB_SPV(set_special_feature)
CPE_STUB_GPV(get_feature_key)
CPE_STUB_SPV(set_feature_key)
CPE_STUB_GPV(get_multilinekey_mode)
CPE_STUB_SPV(set_multilinekey_mode)
CPE_STUB_GPV(get_linekey_mode)
CPE_STUB_SPV(set_linekey_mode)
CPE_STUB_GPV(get_linekey_account)
CPE_STUB_SPV(set_linekey_account)
CPE_STUB_GPV(get_line_callstate)
CPE_STUB_GPV(get_line_status)
CPE_STUB_GPV(get_session_value)
CPE_STUB_SPV(reset_line_stats)

#undef CPE_STUB_GPV
#undef CPE_STUB_SPV
#undef CPE_STUB_EXISTS
#undef CPE_STUB_INUMBER
#undef CPE_STUB_ADD
#undef CPE_STUB_DELETE

// ---- handler table ----------------------------------------------------------

namespace {

template <typename F>
uintptr_t fn(F* function)
{
    return reinterpret_cast<uintptr_t>(function);
}

const cpe_handler_entry kHandlers[] = {
    // health checks: memory and process status
    {"get_mem_info", CPE_HANDLER_GPV, fn(get_mem_info)},
    {"get_cpu_info", CPE_HANDLER_GPV, fn(get_cpu_info)},
    // firmware upgrade rule and protocol
    {"get_upgrade_rule", CPE_HANDLER_GPV, fn(get_upgrade_rule)},
    {"set_upgrade_rule", CPE_HANDLER_SPV, fn(set_upgrade_rule)},
    {"get_upgrade_via", CPE_HANDLER_GPV, fn(get_upgrade_via)},
    {"set_upgrade_via", CPE_HANDLER_SPV, fn(set_upgrade_via)},
    // device limits (Capabilities)
    {"get_max_profile_count", CPE_HANDLER_GPV, fn(get_max_profile_count)},
    {"get_max_line_count", CPE_HANDLER_GPV, fn(get_max_line_count)},
    {"get_max_session_per_line", CPE_HANDLER_GPV, fn(get_max_session_per_line)},
    {"get_max_session_count", CPE_HANDLER_GPV, fn(get_max_session_count)},
    // device information
    {"get_manufacturer", CPE_HANDLER_GPV, fn(get_manufacturer)},
    {"get_manufacturer_oui", CPE_HANDLER_GPV, fn(get_manufacturer_oui)},
    {"get_prod_class", CPE_HANDLER_GPV, fn(get_prod_class)},
    {"get_hardware_version", CPE_HANDLER_GPV, fn(get_hardware_version)},
    {"get_serial_number", CPE_HANDLER_GPV, fn(get_serial_number)},
    {"get_up_time", CPE_HANDLER_GPV, fn(get_up_time)},
    {"get_device_status", CPE_HANDLER_GPV, fn(get_device_status)},
    {"get_regions", CPE_HANDLER_GPV, fn(get_regions)},
    {"get_pstn_softswitch_over", CPE_HANDLER_GPV, fn(get_pstn_softswitch_over)},
    {"get_network_up_time", CPE_HANDLER_GPV, fn(get_network_up_time)},
    {"get_total_bytes_received", CPE_HANDLER_GPV, fn(get_total_bytes_received)},
    {"get_total_packets_received", CPE_HANDLER_GPV, fn(get_total_packets_received)},
    {"get_total_bytes_sent", CPE_HANDLER_GPV, fn(get_total_bytes_sent)},
    {"get_total_packets_sent", CPE_HANDLER_GPV, fn(get_total_packets_sent)},
    // network settings and time
    {"get_addressing_type", CPE_HANDLER_GPV, fn(get_addressing_type)},
    {"set_addressing_type", CPE_HANDLER_SPV, fn(set_addressing_type)},
    {"get_addressing_type_v2", CPE_HANDLER_GPV, fn(get_addressing_type_v2)},
    {"get_lan_device_type", CPE_HANDLER_GPV, fn(get_lan_device_type)},
    {"get_nat_device_mode", CPE_HANDLER_GPV, fn(get_nat_device_mode)},
    {"set_nat_device_mode", CPE_HANDLER_SPV, fn(set_nat_device_mode)},
    {"get_bandwidth", CPE_HANDLER_GPV, fn(get_bandwidth)},
    {"set_bandwidth", CPE_HANDLER_SPV, fn(set_bandwidth)},
    {"get_prefer_internet_protocol", CPE_HANDLER_GPV, fn(get_prefer_internet_protocol)},
    {"set_perfer_internet_protocol", CPE_HANDLER_SPV, fn(set_perfer_internet_protocol)},
    {"get_ip_address", CPE_HANDLER_GPV, fn(get_ip_address)},
    {"set_ip_address", CPE_HANDLER_SPV, fn(set_ip_address)},
    {"get_subnet_mask", CPE_HANDLER_GPV, fn(get_subnet_mask)},
    {"set_subnet_mask", CPE_HANDLER_SPV, fn(set_subnet_mask)},
    {"get_default_gateway", CPE_HANDLER_GPV, fn(get_default_gateway)},
    {"set_default_gateway", CPE_HANDLER_SPV, fn(set_default_gateway)},
    {"get_mac_address", CPE_HANDLER_GPV, fn(get_mac_address)},
    {"set_dns_servers", CPE_HANDLER_SPV, fn(set_dns_servers)},
    {"get_preferred_dns_address", CPE_HANDLER_GPV, fn(get_preferred_dns_address)},
    {"set_preferred_dns_address", CPE_HANDLER_SPV, fn(set_preferred_dns_address)},
    {"set_static_mode_dns_server", CPE_HANDLER_SPV, fn(set_static_mode_dns_server)},
    {"get_dns_servers", CPE_HANDLER_GPV, fn(get_dns_servers)},
    {"get_cloned_mac_address", CPE_HANDLER_GPV, fn(get_cloned_mac_address)},
    {"set_cloned_mac_address", CPE_HANDLER_SPV, fn(set_cloned_mac_address)},
    {"get_local_time_zone", CPE_HANDLER_GPV, fn(get_local_time_zone)},
    {"set_local_time_zone", CPE_HANDLER_SPV, fn(set_local_time_zone)},
    {"set_selfdefinedtimezone_value", CPE_HANDLER_SPV, fn(set_selfdefinedtimezone_value)},
    {"get_current_local_time", CPE_HANDLER_GPV, fn(get_current_local_time)},
    // management server and device settings
    {"get_syslog_level", CPE_HANDLER_GPV, fn(get_syslog_level)},
    {"set_syslog_level", CPE_HANDLER_SPV, fn(set_syslog_level)},
    {"get_time_display_format", CPE_HANDLER_GPV, fn(get_time_display_format)},
    {"set_time_display_format", CPE_HANDLER_SPV, fn(set_time_display_format)},
    {"get_headset_port", CPE_HANDLER_GPV, fn(get_headset_port)},
    {"set_headset_port", CPE_HANDLER_SPV, fn(set_headset_port)},
    {"get_display_language", CPE_HANDLER_GPV, fn(get_display_language)},
    {"set_display_language", CPE_HANDLER_SPV, fn(set_display_language)},
    {"get_auto_select_language", CPE_HANDLER_GPV, fn(get_auto_select_language)},
    {"set_auto_select_language", CPE_HANDLER_SPV, fn(set_auto_select_language)},
    {"get_udp_conn_req_addr_notif_limit", CPE_HANDLER_GPV, fn(get_udp_conn_req_addr_notif_limit)},
    {"set_udp_conn_req_addr_notif_limit", CPE_HANDLER_SPV, fn(set_udp_conn_req_addr_notif_limit)},
    {"get_periodic_inform_time", CPE_HANDLER_GPV, fn(get_periodic_inform_time)},
    {"set_periodic_inform_time", CPE_HANDLER_SPV, fn(set_periodic_inform_time)},
    {"get_stun_enable", CPE_HANDLER_GPV, fn(get_stun_enable)},
    {"set_stun_enable", CPE_HANDLER_SPV, fn(set_stun_enable)},
    {"get_stun_server_address", CPE_HANDLER_GPV, fn(get_stun_server_address)},
    {"set_stun_server_address", CPE_HANDLER_SPV, fn(set_stun_server_address)},
    {"get_stun_server_port", CPE_HANDLER_GPV, fn(get_stun_server_port)},
    {"set_stun_server_port", CPE_HANDLER_SPV, fn(set_stun_server_port)},
    {"get_acs_url", CPE_HANDLER_GPV, fn(get_acs_url)},
    {"get_connection_request_url", CPE_HANDLER_GPV, fn(get_connection_request_url)},
    {"get_login_value", CPE_HANDLER_GPV, fn(get_login_value)},
    // generic handlers
    {"get_pvalue", CPE_HANDLER_GPV, fn(get_pvalue)},
    {"set_pvalue", CPE_HANDLER_SPV, fn(set_pvalue)},
    {"get_static_value", CPE_HANDLER_GPV, fn(get_static_value)},
    {"cpe_special_spv", CPE_HANDLER_SPV, fn(cpe_special_spv)},
    {"get_fault_code", CPE_HANDLER_GPV, fn(get_fault_code)},
    {"set_fault_code", CPE_HANDLER_SPV, fn(set_fault_code)},
    // voice profile and line tables
    {"is_object_exist", CPE_HANDLER_EXISTS, fn(is_object_exist)},
    {"get_voice_profile_num", CPE_HANDLER_INUMBER, fn(get_voice_profile_num)},
    {"get_line_instance_num", CPE_HANDLER_INUMBER, fn(get_line_instance_num)},
    {"add_voice_profile", CPE_HANDLER_ADD, fn(add_voice_profile)},
    {"add_line_instance", CPE_HANDLER_ADD, fn(add_line_instance)},
    {"del_voice_profile", CPE_HANDLER_DELETE, fn(del_voice_profile)},
    {"del_line_instance", CPE_HANDLER_DELETE, fn(del_line_instance)},
    {"get_line_total_count", CPE_HANDLER_GPV, fn(get_line_total_count)},
    {"get_voiceprofile_line_enable", CPE_HANDLER_GPV, fn(get_voiceprofile_line_enable)},
    {"set_voiceprofile_line_enable", CPE_HANDLER_SPV, fn(set_voiceprofile_line_enable)},
    {"set_voiceprofile_enable", CPE_HANDLER_SPV, fn(set_voiceprofile_enable)},
    // SIP settings
    {"get_proxy_server", CPE_HANDLER_GPV, fn(get_proxy_server)},
    {"set_proxy_server", CPE_HANDLER_SPV, fn(set_proxy_server)},
    {"get_registrar_server", CPE_HANDLER_GPV, fn(get_registrar_server)},
    {"set_registrar_server", CPE_HANDLER_SPV, fn(set_registrar_server)},
    {"get_outbound_proxy", CPE_HANDLER_GPV, fn(get_outbound_proxy)},
    {"set_outbound_proxy", CPE_HANDLER_SPV, fn(set_outbound_proxy)},
    {"get_proxy_server_port", CPE_HANDLER_GPV, fn(get_proxy_server_port)},
    {"set_proxy_server_port", CPE_HANDLER_SPV, fn(set_proxy_server_port)},
    {"get_registrar_server_port", CPE_HANDLER_GPV, fn(get_registrar_server_port)},
    {"set_registrar_server_port", CPE_HANDLER_SPV, fn(set_registrar_server_port)},
    {"get_outbound_proxy_port", CPE_HANDLER_GPV, fn(get_outbound_proxy_port)},
    {"set_outbound_proxy_port", CPE_HANDLER_SPV, fn(set_outbound_proxy_port)},
    {"get_proxy_server_transport", CPE_HANDLER_GPV, fn(get_proxy_server_transport)},
    {"set_proxy_server_transport", CPE_HANDLER_SPV, fn(set_proxy_server_transport)},
    {"get_registrar_server_transport", CPE_HANDLER_GPV, fn(get_registrar_server_transport)},
    {"set_registrar_server_transport", CPE_HANDLER_SPV, fn(set_registrar_server_transport)},
    {"get_useragent_transport", CPE_HANDLER_GPV, fn(get_useragent_transport)},
    {"set_useragent_transport", CPE_HANDLER_SPV, fn(set_useragent_transport)},
    {"set_user_agent_transport", CPE_HANDLER_SPV, fn(set_user_agent_transport)},
    {"get_timerT1", CPE_HANDLER_GPV, fn(get_timerT1)},
    {"set_timerT1", CPE_HANDLER_SPV, fn(set_timerT1)},
    {"get_timerT2", CPE_HANDLER_GPV, fn(get_timerT2)},
    {"set_timerT2", CPE_HANDLER_SPV, fn(set_timerT2)},
    {"get_register_period", CPE_HANDLER_GPV, fn(get_register_period)},
    {"set_register_period", CPE_HANDLER_SPV, fn(set_register_period)},
    {"get_uas_specify_refresher", CPE_HANDLER_GPV, fn(get_uas_specify_refresher)},
    {"set_uas_specify_refresher", CPE_HANDLER_SPV, fn(set_uas_specify_refresher)},
    {"get_uac_specify_refresher", CPE_HANDLER_GPV, fn(get_uac_specify_refresher)},
    {"set_uac_specify_refresher", CPE_HANDLER_SPV, fn(set_uac_specify_refresher)},
    {"get_dns_mode", CPE_HANDLER_GPV, fn(get_dns_mode)},
    {"set_dns_mode", CPE_HANDLER_SPV, fn(set_dns_mode)},
    {"get_srtp_mode", CPE_HANDLER_GPV, fn(get_srtp_mode)},
    {"set_srtp_mode", CPE_HANDLER_SPV, fn(set_srtp_mode)},
    {"get_user_is_phone", CPE_HANDLER_GPV, fn(get_user_is_phone)},
    {"set_user_is_phone", CPE_HANDLER_SPV, fn(set_user_is_phone)},
    {"get_nat_traversal", CPE_HANDLER_GPV, fn(get_nat_traversal)},
    {"set_nat_traversal", CPE_HANDLER_SPV, fn(set_nat_traversal)},
    {"get_sip_stun_enable", CPE_HANDLER_GPV, fn(get_sip_stun_enable)},
    {"set_sip_stun_enable", CPE_HANDLER_SPV, fn(set_sip_stun_enable)},
    {"get_voiceprofile_enable", CPE_HANDLER_GPV, fn(get_voiceprofile_enable)},
    {"set_singnaling_protocol", CPE_HANDLER_SPV, fn(set_singnaling_protocol)},
    {"set_unsupport", CPE_HANDLER_SPV, fn(set_unsupport)},
    {"reset_voice_profile", CPE_HANDLER_SPV, fn(reset_voice_profile)},
    {"get_line_sip_uri", CPE_HANDLER_GPV, fn(get_line_sip_uri)},
    {"get_voiceprofile_uri", CPE_HANDLER_GPV, fn(get_voiceprofile_uri)},
    // media, codecs and fax
    {"get_codec_name", CPE_HANDLER_GPV, fn(get_codec_name)},
    {"get_codec_bitrate", CPE_HANDLER_GPV, fn(get_codec_bitrate)},
    {"get_codec_period", CPE_HANDLER_GPV, fn(get_codec_period)},
    {"get_codec_suppression", CPE_HANDLER_GPV, fn(get_codec_suppression)},
    {"get_entry_id", CPE_HANDLER_GPV, fn(get_entry_id)},
    {"get_codec", CPE_HANDLER_GPV, fn(get_codec)},
    {"get_bit_rate", CPE_HANDLER_GPV, fn(get_bit_rate)},
    {"get_packetization_period", CPE_HANDLER_GPV, fn(get_packetization_period)},
    {"set_packetization_period", CPE_HANDLER_SPV, fn(set_packetization_period)},
    {"get_silence_suppression", CPE_HANDLER_GPV, fn(get_silence_suppression)},
    {"set_silence_suppression", CPE_HANDLER_SPV, fn(set_silence_suppression)},
    {"get_codec_list_enable", CPE_HANDLER_GPV, fn(get_codec_list_enable)},
    {"set_codec_list_enable", CPE_HANDLER_SPV, fn(set_codec_list_enable)},
    {"get_codec_list_priority", CPE_HANDLER_GPV, fn(get_codec_list_priority)},
    {"set_codec_list_priority", CPE_HANDLER_SPV, fn(set_codec_list_priority)},
    {"get_receive_codec", CPE_HANDLER_GPV, fn(get_receive_codec)},
    {"get_transmit_codec", CPE_HANDLER_GPV, fn(get_transmit_codec)},
    {"get_using_audio_codec", CPE_HANDLER_GPV, fn(get_using_audio_codec)},
    {"get_using_audio_bitrate", CPE_HANDLER_GPV, fn(get_using_audio_bitrate)},
    {"get_using_audio_period", CPE_HANDLER_GPV, fn(get_using_audio_period)},
    {"get_dtmf_method", CPE_HANDLER_GPV, fn(get_dtmf_method)},
    {"set_dtmf_method", CPE_HANDLER_SPV, fn(set_dtmf_method)},
    {"get_dtmf_method_g711", CPE_HANDLER_GPV, fn(get_dtmf_method_g711)},
    {"set_dtmf_method_g711", CPE_HANDLER_SPV, fn(set_dtmf_method_g711)},
    {"get_fax_mode", CPE_HANDLER_GPV, fn(get_fax_mode)},
    {"set_fax_mode", CPE_HANDLER_SPV, fn(set_fax_mode)},
    {"get_fax_tone_detection_mode", CPE_HANDLER_GPV, fn(get_fax_tone_detection_mode)},
    {"set_fax_tone_detection_mode", CPE_HANDLER_SPV, fn(set_fax_tone_detection_mode)},
    {"get_jitter_buff_type", CPE_HANDLER_GPV, fn(get_jitter_buff_type)},
    {"set_jitter_buff_type", CPE_HANDLER_SPV, fn(set_jitter_buff_type)},
    {"get_jitter_buff_length", CPE_HANDLER_GPV, fn(get_jitter_buff_length)},
    {"set_jitter_buff_length", CPE_HANDLER_SPV, fn(set_jitter_buff_length)},
    {"get_ilbc_framesize", CPE_HANDLER_GPV, fn(get_ilbc_framesize)},
    {"set_ilbc_framesize", CPE_HANDLER_SPV, fn(set_ilbc_framesize)},
    {"get_g723_encoding_rate", CPE_HANDLER_GPV, fn(get_g723_encoding_rate)},
    {"set_g723_encoding_rate", CPE_HANDLER_SPV, fn(set_g723_encoding_rate)},
    // line features and line state
    {"get_callerid_scheme", CPE_HANDLER_GPV, fn(get_callerid_scheme)},
    {"set_callerid_scheme", CPE_HANDLER_SPV, fn(set_callerid_scheme)},
    {"get_slic_setting", CPE_HANDLER_GPV, fn(get_slic_setting)},
    {"set_slic_setting", CPE_HANDLER_SPV, fn(set_slic_setting)},
    {"get_headset_gain", CPE_HANDLER_GPV, fn(get_headset_gain)},
    {"set_headset_gain", CPE_HANDLER_SPV, fn(set_headset_gain)},
    {"get_call_log", CPE_HANDLER_GPV, fn(get_call_log)},
    {"set_call_log", CPE_HANDLER_SPV, fn(set_call_log)},
    {"get_special_feature", CPE_HANDLER_GPV, fn(get_special_feature)},
    {"set_special_feature", CPE_HANDLER_SPV, fn(set_special_feature)},
    {"get_feature_key", CPE_HANDLER_GPV, fn(get_feature_key)},
    {"set_feature_key", CPE_HANDLER_SPV, fn(set_feature_key)},
    {"get_multilinekey_mode", CPE_HANDLER_GPV, fn(get_multilinekey_mode)},
    {"set_multilinekey_mode", CPE_HANDLER_SPV, fn(set_multilinekey_mode)},
    {"get_linekey_mode", CPE_HANDLER_GPV, fn(get_linekey_mode)},
    {"set_linekey_mode", CPE_HANDLER_SPV, fn(set_linekey_mode)},
    {"get_linekey_account", CPE_HANDLER_GPV, fn(get_linekey_account)},
    {"set_linekey_account", CPE_HANDLER_SPV, fn(set_linekey_account)},
    {"get_line_callstate", CPE_HANDLER_GPV, fn(get_line_callstate)},
    {"get_line_status", CPE_HANDLER_GPV, fn(get_line_status)},
    {"get_session_value", CPE_HANDLER_GPV, fn(get_session_value)},
    {"reset_line_stats", CPE_HANDLER_SPV, fn(reset_line_stats)},
};

} // namespace

const cpe_handler_entry* cpe_handler_table(size_t* count)
{
    if (count)
        *count = sizeof kHandlers / sizeof kHandlers[0];
    return kHandlers;
}

const cpe_handler_entry* cpe_find_handler(const char* name)
{
    if (!name)
        return nullptr;
    for (const cpe_handler_entry& e : kHandlers)
        if (strcmp(e.name, name) == 0)
            return &e;
    return nullptr;
}

uintptr_t cpe_bind_handler(const char* name, cpe_handler_kind kind)
{
    const cpe_handler_entry* e = cpe_find_handler(name);
    return e && e->kind == kind ? e->function : 0;
}

bool cpe_handler_is_stub(const char* name)
{
    for (const char* stub : stub_names())
        if (name && strcmp(stub, name) == 0)
            return true;
    return false;
}

const char* cpe_handler_name(uintptr_t function)
{
    for (const cpe_handler_entry& e : kHandlers)
        if (e.function == function)
            return e.name;
    return nullptr;
}

} // namespace cpe
