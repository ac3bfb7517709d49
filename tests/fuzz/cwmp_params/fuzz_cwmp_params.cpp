// Fuzz target: the text functions of the agent's voice, device and network
// parameters over values an ACS sends and texts another process leaves in
// the store. The input holds, one per line: a server key's stored text, a
// server address or port value, an IPv4 address or DNS server list, a MAC
// address, a time zone text, a /proc/net/dev line, a DTMF method list and a
// codec priority. Every reader and writer runs over them: server address,
// port and transport texts, the octet keys of addresses and static DNS
// servers, the DNS list and its filter, the cloned MAC keys, time zone
// texts, counters, DTMF groups and the codec list. Nothing crashes, leaks,
// reads past a buffer or writes the time zone file with more than one line.
// Runs in a private simulation root.
// Run: fuzz_cwmp_params -max_total_time=60 corpus/
#include "FuzzCpeAgent.h"
#include "cpe_data.h"
#include "cpe_device.h"
#include "cpe_dp_builder.h"
#include "cpe_func.h"
#include "cpe_handlers.h"
#include "cpe_voice_param.h"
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
#include <sstream>
#include <string>
#include <vector>

namespace {

cwmp::cwmp_engine* g_engine = nullptr;

std::string row(const std::string& name, const std::string& type, const std::string& value)
{
    return name + ";" + type + ";w;;;;;;;;;;;;;2;" + value + ";;;\n";
}

uint16_t id(const char* name) { return cwmp::cwmp_get_schema_id(g_engine, name); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string m = "name;type;access;\n";
    m += "Device.;object;;;;;;;;;;;;;;;;;;\n";
    m += "Device.T.;object;;;;;;;;;;;;;;;;;;\n";
    m += row("Dns", "string", "21,22,23,24,25,26,27,28");
    m += row("Address", "string", "9,10,11,12");
    m += row("Cloned", "string", "301,302,303,304,305,306");
    m += row("Zone", "string", "4517");
    m += row("Dtmf", "string", "850,851,852!860,861,862!");
    m += row("Server", "string", "47!747!");
    g_engine = qvtest::fuzzAgentEngine("/tmp/qvfuzz-params-XXXXXX", m);
    if (!id("Device.T.Dns") || !id("Device.T.Server"))
        abort();
    nvram_set("8", "1");
    for (int k : {92, 93, 94, 95})
        nvram_set(std::to_string(k).c_str(), "8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    std::vector<std::string> f = qvtest::fuzzLines(data, size, 8);
    cwmp::cwmp_engine* e = g_engine;
    char out[512];
    e->capture = out;
    e->capture_size = sizeof out;

    // Server texts.
    nvram_set("47", f[0].c_str());
    char address[64] = "";
    unsigned port = 5060;
    cpe::get_common_server_address("47", address, sizeof address);
    cpe::get_common_server_port("47", &port);
    cpe::get_common_remove_head_server_address("47", address, sizeof address);
    cpe::get_common_transport("47", address, sizeof address);
    const uint16_t server = id("Device.T.Server");
    const char* name = "Device.Services.VoiceService.1.VoiceProfile.1.SIP.ProxyServer";
    e->capture_len = 0;
    cpe::get_proxy_server(e, server, name);
    e->capture_len = 0;
    cpe::get_proxy_server_port(e, server, name);
    cpe::set_common_server_address("47", f[1].c_str());
    cpe::set_common_server_port("47", f[1].c_str());
    cpe::set_common_transport("47", f[1].c_str());

    // Addresses and DNS servers.
    cpe::set_common_address("9,10,11,12", f[2].c_str());
    cpe::set_common_address(f[2].c_str(), "1.2.3.4");
    e->fault_sent = 0;
    cpe::set_static_mode_dns_server(e, id("Device.T.Dns"), "x", f[2].c_str());
    e->capture_len = 0;
    cpe::get_dns_servers(e, id("Device.T.Dns"), "x");
    std::vector<char> list(f[2].begin(), f[2].end());
    list.push_back(0);
    cpe::fliter_returned_ip_string(list.data());

    // Cloned MAC address.
    e->fault_sent = 0;
    cpe::set_cloned_mac_address(e, id("Device.T.Cloned"), "x", f[3].c_str());
    e->capture_len = 0;
    cpe::get_cloned_mac_address(e, id("Device.T.Cloned"), "x");

    // Time zones: the file holds one line at most.
    e->fault_sent = 0;
    cpe::set_local_time_zone(e, id("Device.T.Zone"), "x", f[4].c_str());
    cpe::set_selfdefinedtimezone_value(e, id("Device.T.Zone"), "x", f[4].c_str());
    std::ifstream tz(qv_path("/etc/TZ"));
    std::stringstream text;
    text << tz.rdbuf();
    std::string zone = text.str();
    if (!zone.empty() && zone.find('\n') != zone.size() - 1)
        abort();
    e->capture_len = 0;
    cpe::get_local_time_zone(e, id("Device.T.Zone"), "x");

    // Counters, DTMF, codec list.
    unsigned long long counter = 0;
    for (int column : {0, 1, 8, 9, 40})
        cpe::net_dev_info_parse(f[5].c_str(), column, &counter);
    e->fault_sent = 0;
    cpe::set_dtmf_method(e, id("Device.T.Dtmf"), "x", f[6].c_str());
    e->capture_len = 0;
    cpe::get_dtmf_method(e, id("Device.T.Dtmf"), "x");
    for (int row = 0; row < cpe::CPE_CODEC_ROWS; row += 3) {
        cpe::set_codec_priority(0, row, f[7].c_str());
        cpe::set_codec_enable(0, row, f[7].c_str());
    }
    nvram_set("57", f[7].c_str());
    int built[cpe::CPE_CODEC_SLOTS];
    cpe::cpe_codec_build(0, built);
    e->capture = nullptr;
    e->capture_size = 0;
    e->capture_len = 0;
    e->fault_sent = 0;
    return 0;
}
