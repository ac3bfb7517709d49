// Fuzz target: what the ACS sends inside a session. The first input byte
// picks the reader: even, the rest is the HTTP answer to an Inform (read as
// InformResponse or as a fault whose code is taken); odd, the rest is the
// body of an ACS request, handled and answered: GetRPCMethods, the
// parameter and attribute RPCs (names, values, attributes, objects) or
// fault 9000 for anything else. The engine runs on a small tree with the
// DeviceId, ParameterKey, writable parameters of several types with
// validators, a confidential one, one whose setter reads the request
// itself, and a writable table of at most 8 instances; the database image
// and the table start afresh for every input.
// Run: fuzz_cwmp_session -max_total_time=60 corpus/
#include "FuzzCwmpStream.h"
#include "cwmp/cwmp.h"
#include "cwmp/datamodels.h"
#include "cwmp/events.h"
#include "cwmp/http.h"
#include "cwmp/incoming.h"
#include "cwmp/mem.h"
#include "cwmp/sys.h"
#include "cwmp/validators.h"
#include "cwmp/xml.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using namespace cwmp;

namespace {

cwmp_engine* g_engine;
pattern_tree* g_tree;
std::map<std::string, std::string> g_values;
std::vector<int> g_instances;

int answer(cwmp_engine* e, uint16_t, const char*) { return cwmp_rets(e, "00E4A7"); }

int get_value(cwmp_engine* e, uint16_t, const char* name)
{
    auto it = g_values.find(name);
    return cwmp_rets(e, it == g_values.end() ? "" : it->second.c_str());
}

// Only names of the tree come here; the map stays small.
int set_value(cwmp_engine*, uint16_t, const char* name, const char* value)
{
    if (value && strcmp(value, "fail") == 0)
        return -1;
    g_values[name] = value ? value : "";
    return 0;
}

// Reads the value from the request itself, as a stream parameter does.
int set_stream(cwmp_engine* e, uint16_t, const char* name, const char*)
{
    char chunk[64];
    size_t total = 0;
    int n;
    while ((n = parser_getel(&e->parser, chunk, sizeof chunk)) > 0 && total < 4096)
        total += static_cast<size_t>(n);
    g_values[name] = std::to_string(total);
    return 0;
}

int exists(cwmp_engine* e, uint16_t id, const char* name)
{
    int n = cwmp_get_instance_no(e, name, id);
    return std::find(g_instances.begin(), g_instances.end(), n) != g_instances.end();
}

int inumber(cwmp_engine*, uint16_t, const char*, uint16_t n)
{
    return n >= 1 && n <= g_instances.size() ? g_instances[n - 1u] : 0;
}

int add(cwmp_engine*, uint16_t, const char*)
{
    if (g_instances.size() >= 8)
        return 0;
    int n = g_instances.empty() ? 1 : g_instances.back() + 1;
    g_instances.push_back(n);
    return n;
}

int del(cwmp_engine* e, uint16_t id, const char* name)
{
    int n = cwmp_get_instance_no(e, name, static_cast<uint16_t>(id + 1));
    auto it = std::find(g_instances.begin(), g_instances.end(), n);
    if (it == g_instances.end())
        return -1;
    g_instances.erase(it);
    return 0;
}

void make_tree()
{
    dp_builder* b = dp_new();
    dp_add_object(b, "Device");
    dp_add_object(b, "DeviceInfo");
    for (const char* name : {"Manufacturer", "ManufacturerOUI", "ProductClass", "SerialNumber"})
        dp_add_ro_param(b, name, "string", answer);
    dp_goto_parent(b);
    dp_add_object(b, "ManagementServer");
    dp_add_param(b, "ParameterKey", "string", get_value, set_value);
    dp_add_flags(b, CWMP_PATTERN_SPECIAL);
    dp_add_param(b, "PeriodicInformInterval", "unsignedInt", get_value, set_value);
    dp_add_flags(b, CWMP_PATTERN_WRITABLE | CWMP_PATTERN_ACTIVENOTIF);
    dp_add_validator_text(b, __cwmp_uint_validator, "1:4294967295");
    dp_add_param(b, "Password", "string", get_value, set_value);
    dp_add_flags(b, CWMP_PATTERN_WRITABLE | CWMP_PATTERN_CONFIDENTIAL);
    dp_add_validator(b, __cwmp_string_validator, 256);
    dp_goto_parent(b);
    dp_add_object(b, "X");
    dp_add_param(b, "Mode", "string", get_value, set_value);
    dp_add_flags(b, CWMP_PATTERN_WRITABLE);
    dp_add_validator_text(b, __cwmp_strenum_validator, "Off,On,fail");
    dp_add_param(b, "Flag", "boolean", get_value, set_value);
    dp_add_flags(b, CWMP_PATTERN_WRITABLE);
    dp_add_validator(b, __cwmp_bool_validator, 0);
    dp_add_param(b, "Blob", "string", get_value, set_stream);
    dp_add_flags(b, CWMP_PATTERN_WRITABLE | CWMP_PATTERN_STREAM);
    dp_add_object(b, "Table");
    dp_add_array(b, exists, inumber, add, del);
    dp_add_param(b, "Name", "string", get_value, set_value);
    dp_add_flags(b, CWMP_PATTERN_WRITABLE);
    dp_goto_parent(b);
    dp_goto_parent(b);
    dp_goto_parent(b);
    dp_goto_parent(b);
    g_tree = dp_commit(b);
    dp_delete(b);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    cwmp_set_log_level(5);
    g_sys_timeouts.recv_ms = 20;
    g_sys_timeouts.send_ms = 20;
    make_tree();
    g_engine = cwmp_new();
    cwmp_open_pattern(g_engine, g_tree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 200000)
        return 0;
    bool request = data[0] & 1;
    std::string stream;
    if (request)
        stream = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size - 1) + "\r\n\r\n";
    stream.append(reinterpret_cast<const char*>(data + 1), size - 1);
    int sv[2];
    if (!qvtest::fuzzPeerSent(stream.data(), stream.size(), sv))
        return 0;

    cwmp_engine* e = g_engine;
    ddb_reset(&e->ddb);
    g_values.clear();
    g_instances = {1, 2};
    http_client* c = &e->http;
    e->parser = xml_parser{};
    e->parser.http = c;
    e->response_writer = xml_response_writer;
    e->fault_sent = 0;
    e->events = CWMP_EVENT_BOOT;
    qvtest::fuzzClientOn(c, sv[0], nullptr, "http://127.0.0.1:1/acs");
    if (request) {
        if (http_send_end(c) == 0)
            handle_acs_request(e);
    } else {
        call_Inform(e);
    }
    http_disconnect(c);
    cwmp_dealloc(e);
    close(sv[1]);
    return 0;
}
