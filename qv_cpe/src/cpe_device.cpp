/*
 * Implements device-level parameters of the data model: uptime, traffic counters, address and DNS
 * settings, the cloned MAC address and the time zone, plus a watch on the LAN address. Getters
 * read proc files, the interface or the configuration store and pass text to the engine; setters
 * write store keys and then call cpe_check_parameter_need_reboot. The node's value text tells a
 * mapped handler where its setting lives: one key, or a comma-separated list with one key per
 * octet. The address watch keeps its state in g_org_ip, which cpe_init_org_ip or the first check
 * fills.
 */
#include "cpe_device.h"
#include "cpe_node.h"

#include "cpe_data.h"
#include "cpe_func.h"
#include "cpe_handlers.h"
#include "cpe_main.h"
#include "cpe_proc.h"
#include "cwmp/faults.h"
#include "cwmp/mem.h"
#include "cwmp/notify.h"
#include "cwmp/utils.h"
#include "nvram.h"
#include "qv_root.h"

#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef QV_CPE_DEFAULT_PASSWORD_2
#error "QV_CPE_DEFAULT_PASSWORD_2 (the default of key 2) comes from the build"
#endif
#ifndef QV_CPE_DEFAULT_PASSWORD_196
#error "QV_CPE_DEFAULT_PASSWORD_196 (the default of key 196) comes from the build"
#endif

namespace cpe {

// The LAN address last recorded. Empty means none is known yet, and cpe_check_ip_address then
// records the current one without notifying.
char g_org_ip[50] = "";

namespace {

// The longest key text without its terminator; buffers passed to node_key hold one byte more.
constexpr int kKeyMax = 19;

// Node ids count from 1, so an id equal to count is valid and 0 is not.
bool id_in_tree(cwmp_engine* engine, uint16_t id) { return engine && engine->tree && id > 0 && id <= engine->tree->count; }

// The node's single key; empty when it has no value text.
void node_key(cwmp_engine* engine, uint16_t id, char* key)
{
    key[0] = 0;
    cwmp::pattern_node* node = node_of(engine, id);
    if (node && node->value)
        copy_text(key, node->value, kKeyMax);
}

// The fallback covers an empty key name and an absent or empty value. Text without leading digits
// is not covered: strtoll makes it 0. Numbers beyond int are clamped, so "99999999999" gives
// INT_MAX.
int stored_number(const char* key, int fallback)
{
    const char* v = key && key[0] ? nvram_get(key) : nullptr;
    if (!v || !v[0])
        return fallback;
    long long n = strtoll(v, nullptr, 10);
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
}

// Reads one line of a file (at most size - 1 characters, line end removed);
// false when it cannot be opened.
bool read_first_line(const std::string& path, char* out, size_t size)
{
    out[0] = 0;
    FILE* f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    // An empty file still returns true with empty text, so callers can tell it from a file that
    // does not open.
    if (!fgets(out, static_cast<int>(size), f))
        out[0] = 0;
    fclose(f);
    out[strcspn(out, "\r\n")] = 0;
    return true;
}

// An interface request on an IPv4 stream socket; 1 done, 0 failed, -1 no
// socket.
int interface_request(unsigned long request, struct ifreq* out)
{
    char interface[IFNAMSIZ] = "";
    get_network_interface(interface, IFNAMSIZ - 1);
    // The socket is only a handle for the ioctl; nothing is connected or sent.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    memset(out, 0, sizeof *out);
    copy_text(out->ifr_name, interface, IFNAMSIZ - 1);
    int rc = ioctl(fd, request, out);
    close(fd);
    return rc < 0 ? 0 : 1;
}

// s_addr is in network byte order, so its bytes in memory are already in dotted order on any host
// and need no swapping: C0 A8 00 01 prints as 192.168.0.1.
std::string dotted(const struct sockaddr* address)
{
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(address);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&in->sin_addr.s_addr);
    char text[20];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

} // namespace

// ---- device information ---------------------------------------------------

int get_up_time(cwmp_engine* engine, uint16_t, const char*)
{
    char line[64];
    unsigned long seconds = 0;
    // The first number is the uptime with a fraction, and strtoul stops at the point: "12345.67
    // 54321.00" gives 12345. An unreadable file answers 0.
    if (read_first_line(cpe_proc_path("uptime"), line, sizeof line))
        seconds = strtoul(line, nullptr, 10);
    // The answer is formatted as an int, so a larger count is clamped before the cast.
    if (seconds > INT_MAX)
        seconds = INT_MAX;
    return cwmp::cwmp_ret(engine, "%d", static_cast<int>(seconds));
}

int get_device_status(cwmp_engine* engine, uint16_t, const char*) { return cwmp::cwmp_rets(engine, "Up"); }
int get_regions(cwmp_engine* engine, uint16_t, const char*) { return cwmp::cwmp_rets(engine, "CN"); }
int get_pstn_softswitch_over(cwmp_engine* engine, uint16_t, const char*) { return cwmp::cwmp_retbool(engine, 0); }

int get_network_up_time(cwmp_engine* engine, uint16_t, const char*)
{
    return cwmp::cwmp_retul(engine, cpe_network_up_time());
}

// Columns count from 0 after the colon, so the name before it never counts, with or without a
// blank behind it. In "eth0: 1500 12 0 0 0 0 0 0 900 8" column 0 is 1500, column 1 is 12, column 8
// is 900 and column 9 is 8. A line with too few columns returns false and leaves out unchanged.
bool net_dev_info_parse(const char* line, int column, unsigned long long* out)
{
    const char* p = line ? strchr(line, ':') : nullptr;
    if (!p || column < 0 || !out)
        return false;
    ++p;
    for (int n = 0;; ++n) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p || *p == '\n')
            return false;
        size_t length = strcspn(p, " \t\n");
        if (n == column) {
            // Up to 20 digits: any unsigned 64-bit count.
            char token[21];
            copy_text(token, p, length < 20 ? length : 20);
            *out = strtoull(token, nullptr, 10);
            return true;
        }
        p += length;
    }
}

// Only a null out gives -1. A missing file, interface or column returns 0 with the count at 0,
// which is why answer_counter can ignore the result.
int net_dev_info_get(int column, unsigned long long* out)
{
    if (!out)
        return -1;
    *out = 0;
    char interface[32] = "";
    const char* wan = nvram_get("wan_device");
    // A PPP name is not looked up: its counters are taken from eth0, as when the key is missing or
    // empty.
    if (!wan || !wan[0] || strcasestr(wan, "ppp"))
        wan = "eth0";
    copy_text(interface, wan, sizeof interface - 1);
    FILE* f = fopen(cpe_proc_path("net/dev").c_str(), "re");
    if (!f)
        return 0;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        if (strcasestr(line, interface)) {
            net_dev_info_parse(line, column, out);
            break;
        }
    }
    fclose(f);
    return 0;
}

namespace {

int answer_counter(cwmp_engine* engine, int column)
{
    unsigned long long value = 0;
    net_dev_info_get(column, &value);
    return cwmp::cwmp_retul(engine, value);
}

} // namespace

// In net/dev the receive counts fill columns 0 to 7 and the transmit counts start at 8; bytes come
// first and packets second in both halves.
int get_total_bytes_received(cwmp_engine* engine, uint16_t, const char*) { return answer_counter(engine, 0); }
int get_total_packets_received(cwmp_engine* engine, uint16_t, const char*) { return answer_counter(engine, 1); }
int get_total_bytes_sent(cwmp_engine* engine, uint16_t, const char*) { return answer_counter(engine, 8); }
int get_total_packets_sent(cwmp_engine* engine, uint16_t, const char*) { return answer_counter(engine, 9); }

// Fills in settings the store lacks. The first three keys are written only when nvram_get returns
// null, so a value already set is kept. The result is 1 when anything was written; nothing is
// committed here.
int password_nvram_init()
{
    int written = 0;
    if (!nvram_get("196")) {
        nvram_set("196", QV_CPE_DEFAULT_PASSWORD_196);
        written = 1;
    }
    if (!nvram_get("2")) {
        nvram_set("2", QV_CPE_DEFAULT_PASSWORD_2);
        written = 1;
    }
    if (!nvram_get("4518")) {
        nvram_set("4518", "7547");
        written = 1;
    }
    char* serial = create_serial_number(nullptr);
    const char* stored = nvram_get("8206");
    // Unlike the keys above, this one is compared with the device on each call and rewritten when
    // it differs, so it follows the device's serial number. Without a serial number the stored
    // value stays.
    if (serial && (!stored || strcmp(stored, serial) != 0)) {
        nvram_set("8206", serial);
        written = 1;
    }
    free(serial);
    return written;
}

// ---- mapped settings -----------------------------------------------------------

namespace {

struct code_name {
    int code;
    const char* name;
};

// The codes do not follow the speeds (1M is 5, 2M is 8, 3M is 9), so rows must be found by code or
// name, not by position or order.
const code_name kBandwidth[] = {{2, "128k"}, {3, "256k"}, {4, "512k"}, {5, "1M"},   {6, "4M"},
                                {7, "10M"},  {8, "2M"},   {9, "3M"},   {10, "5M"}, {11, "15M"}};

// Shared tail of the setters that store a code. A node without a key stores nothing but still gets
// the reboot check. The calls to that check in these setters pass id - 1, not the id itself.
int set_mapped(cwmp_engine* engine, uint16_t id, int code)
{
    char key[kKeyMax + 1];
    node_key(engine, id, key);
    if (key[0]) {
        char text[16];
        snprintf(text, sizeof text, "%d", code);
        nvram_set_data(key, text);
    }
    return cpe_check_parameter_need_reboot(id - 1);
}

// A null value matches nothing, so in the setters it ends up at the code for unknown text.
bool is(const char* value, const char* text) { return value && strcasecmp(value, text) == 0; }

} // namespace

// Code 1 is Static, 2 is PPPoE and anything else reads as DHCP. A node without a key returns 0
// without sending an answer.
int get_addressing_type(cwmp_engine* engine, uint16_t id, const char*)
{
    char key[kKeyMax + 1];
    node_key(engine, id, key);
    if (!key[0])
        return 0;
    int code = stored_number(key, 0);
    return cwmp::cwmp_rets(engine, code == 1 ? "Static" : code == 2 ? "PPPoE" : "DHCP");
}

// Any other text, null included, is stored as 0, which get_addressing_type reads back as DHCP.
int set_addressing_type(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    return set_mapped(engine, id, is(value, "Static") ? 1 : is(value, "PPPoE") ? 2 : 0);
}

// Decides in steps, and the first match wins: the node's own key at 1 means PPPoE, then
// device_type 2 means PPPoE. Otherwise a flag key chosen by device_type separates Static from
// DHCP. With the node's key at 0, device_type 1 and ra0_nettype 1, the answer is Static.
int get_addressing_type_v2(cwmp_engine* engine, uint16_t id, const char*)
{
    char key[kKeyMax + 1];
    node_key(engine, id, key);
    if (!key[0])
        return 0;
    if (stored_number(key, 0) == 1)
        return cwmp::cwmp_rets(engine, "PPPoE");
    int type = stored_number("device_type", 0);
    if (type == 2)
        return cwmp::cwmp_rets(engine, "PPPoE");
    int flag = stored_number(type == 1 ? "ra0_nettype" : "eth0_nettype", 0);
    return cwmp::cwmp_rets(engine, flag != 0 ? "Static" : "DHCP");
}

// An absent or unknown code reads as Ethernet; a node without a key sends no answer.
int get_lan_device_type(cwmp_engine* engine, uint16_t id, const char*)
{
    char key[kKeyMax + 1];
    node_key(engine, id, key);
    if (!key[0])
        return 0;
    int code = stored_number(key, 0);
    return cwmp::cwmp_rets(engine, code == 1 ? "Wifi" : code == 2 ? "3G" : "Ethernet");
}

int get_nat_device_mode(cwmp_engine* engine, uint16_t id, const char*)
{
    char key[kKeyMax + 1];
    node_key(engine, id, key);
    // An empty key makes stored_number return 0, so a node without a key answers NATRouter, where
    // get_addressing_type sends nothing.
    return cwmp::cwmp_rets(engine, stored_number(key, 0) == 1 ? "Bridge" : "NATRouter");
}

int set_nat_device_mode(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    return set_mapped(engine, id, is(value, "Bridge") ? 1 : 0);
}

int get_bandwidth(cwmp_engine* engine, uint16_t id, const char*)
{
    char key[kKeyMax + 1];
    node_key(engine, id, key);
    int code = stored_number(key, 0);
    // Codes not in the table, such as 0 for an absent key, fall through to "Disabled".
    for (const code_name& b : kBandwidth)
        if (b.code == code)
            return cwmp::cwmp_rets(engine, b.name);
    return cwmp::cwmp_rets(engine, "Disabled");
}

int set_bandwidth(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    // Text that matches no row keeps code 0, which get_bandwidth reports as "Disabled". Letter
    // case is ignored: "2m" stores 8.
    int code = 0;
    for (const code_name& b : kBandwidth)
        if (is(value, b.name))
            code = b.code;
    return set_mapped(engine, id, code);
}

int get_prefer_internet_protocol(cwmp_engine* engine, uint16_t id, const char*)
{
    char key[kKeyMax + 1];
    node_key(engine, id, key);
    return cwmp::cwmp_rets(engine, stored_number(key, 0) == 1 ? "IPv6" : "IPv4");
}

int set_perfer_internet_protocol(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    return set_mapped(engine, id, is(value, "IPv6") ? 1 : 0);
}

// ---- live values of the WAN interface ------------------------------------------

int get_subnet_mask(cwmp_engine* engine, uint16_t, const char*)
{
    struct ifreq request;
    int rc = interface_request(SIOCGIFNETMASK, &request);
    // Without a socket no answer is sent. A failed request on an open socket answers empty text
    // instead.
    if (rc < 0)
        return 0;
    return cwmp::cwmp_rets(engine, rc == 1 ? dotted(&request.ifr_netmask).c_str() : "");
}

int get_mac_address(cwmp_engine* engine, uint16_t, const char*)
{
    struct ifreq request;
    // Here both failures, no socket and a refused request, answer empty text.
    if (interface_request(SIOCGIFHWADDR, &request) != 1)
        return cwmp::cwmp_rets(engine, "");
    const auto* b = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    char text[20];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return cwmp::cwmp_rets(engine, text);
}

int get_default_gateway(cwmp_engine* engine, uint16_t, const char*)
{
    FILE* f = fopen(cpe_proc_path("net/route").c_str(), "re");
    std::string gateway;
    if (f) {
        char line[128];
        while (fgets(line, sizeof line, f)) {
            char interface[128];
            unsigned destination = 0;
            unsigned address = 0;
            // The default route is the row whose destination is 0. The heading row is skipped
            // because its words do not scan as two hex numbers.
            if (sscanf(line, "%127s %x %x", interface, &destination, &address) == 3 && destination == 0) {
                struct sockaddr_in in;
                memset(&in, 0, sizeof in);
                // The file prints the address as a hex number of the stored word, so assigning
                // that number restores the original bytes. On a little-endian device 0100A8C0
                // becomes C0 A8 00 01, which dotted prints as 192.168.0.1.
                in.sin_addr.s_addr = address;
                gateway = dotted(reinterpret_cast<const struct sockaddr*>(&in));
                break;
            }
        }
        fclose(f);
    }
    return cwmp::cwmp_rets(engine, gateway.c_str());
}

// ---- address settings ------------------------------------------------------------

int cpe_key_list_count(const char* keys)
{
    // Counts the usable keys at the head of the list and stops at the first entry that is empty,
    // not a positive number or followed by something other than a comma. "92,93,94,95" gives 4,
    // "92,93,,95" gives 2 and "92,0,94" gives 1.
    if (!keys)
        return 0;
    int n = 0;
    for (const char* p = keys;;) {
        const char* end = p;
        while (*end >= '0' && *end <= '9')
            ++end;
        if (end == p || strtol(p, nullptr, 10) <= 0 || (*end && *end != ','))
            return n;
        ++n;
        if (!*end)
            return n;
        p = end + 1;
    }
}

// How many keys a setter's node has to name, or 0 for a setter that takes no key list. The numbers
// mirror the checks in set_common_address (4) and set_static_mode_dns_server (8), so they have to
// change together.
int cpe_setter_key_count(uintptr_t setter)
{
    static const struct {
        cwmp::pattern_spv_fn setter;
        int keys;
    } kNeeds[] = {
        {set_ip_address, 4},
        {set_subnet_mask, 4},
        {set_default_gateway, 4},
        {set_dns_servers, 4},
        {set_preferred_dns_address, 4},
        {set_static_mode_dns_server, 8},
    };
    for (const auto& row : kNeeds)
        if (reinterpret_cast<uintptr_t>(row.setter) == setter)
            return row.keys;
    return 0;
}

int set_common_address(const char* keys, const char* address)
{
    // Every octet goes to a key of its own: a shorter list is no address.
    if (cpe_key_list_count(keys) < 4)
        return -1;
    int k[4] = {0, 0, 0, 0};
    int octet[4] = {0, 0, 0, 0};
    // The count check above ensures that all four numbers are there and positive, so no octet goes
    // to key "0".
    sscanf(keys, "%d,%d,%d,%d", &k[0], &k[1], &k[2], &k[3]);
    if (address)
        sscanf(address, "%d.%d.%d.%d", &octet[0], &octet[1], &octet[2], &octet[3]);
    for (int i = 0; i < 4; ++i) {
        char key[16];
        char text[16];
        snprintf(key, sizeof key, "%d", k[i]);
        snprintf(text, sizeof text, "%d", octet[i]);
        nvram_set_data(key, text);
    }
    return 0;
}

namespace {

int set_address(cwmp_engine* engine, uint16_t id, const char* value, const char* wifi_key)
{
    cwmp::pattern_node* node = node_of(engine, id);
    // With device_type 1 the whole address goes as one text into the given key and the node's list
    // is not used. The DNS setters pass no such key and so always store by octet.
    if (wifi_key && stored_number("device_type", 0) == 1)
        nvram_set_data(wifi_key, value ? value : "");
    else
        set_common_address(node ? node->value : nullptr, value);
    return cpe_check_parameter_need_reboot(id - 1);
}

} // namespace

int set_ip_address(cwmp_engine* e, uint16_t id, const char*, const char* v) { return set_address(e, id, v, "ra0_ip"); }
int set_subnet_mask(cwmp_engine* e, uint16_t id, const char*, const char* v) { return set_address(e, id, v, "ra0_mask"); }
int set_default_gateway(cwmp_engine* e, uint16_t id, const char*, const char* v)
{
    return set_address(e, id, v, "ra0_gateway");
}
int set_dns_servers(cwmp_engine* e, uint16_t id, const char*, const char* v) { return set_address(e, id, v, nullptr); }
int set_preferred_dns_address(cwmp_engine* e, uint16_t id, const char*, const char* v)
{
    return set_address(e, id, v, nullptr);
}

int get_preferred_dns_address(cwmp_engine* engine, uint16_t id, const char*)
{
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value)
        return 0;
    int k[4] = {0, 0, 0, 0};
    sscanf(node->value, "%d,%d,%d,%d", &k[0], &k[1], &k[2], &k[3]);
    std::string address;
    for (int i = 0; i < 4; ++i) {
        char key[16];
        snprintf(key, sizeof key, "%d", k[i]);
        const char* v = nvram_get(key);
        // One absent key empties the whole answer, so a partial address is not reported.
        if (!v)
            return cwmp::cwmp_rets(engine, "");
        // At most three characters of each key are taken, the width of an octet.
        address += (i ? "." : "") + std::string(v, strnlen(v, 3));
    }
    return cwmp::cwmp_rets(engine, address.c_str());
}

// Takes one address or two separated by a comma. All checks come before the first write, so a
// rejected value leaves the stored servers as they were. Only the refusal for key "8" at "0" sends
// a fault here; the other rejections just return -1.
int set_static_mode_dns_server(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    const char* type = nvram_get("8");
    if (type && strcmp(type, "0") == 0) {
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_REQUEST_DENIED,
                              "This value is variable only in the static address type. Request denied.");
        return -1;
    }
    if (!value)
        return -1;
    // Dots (a run counts once) and whether a ',' follows the third.
    int dots = 0;
    bool comma_after_third = false;
    for (const char* p = value; *p; ++p) {
        if (*p == '.' && (p == value || p[-1] != '.'))
            ++dots;
        else if (*p == ',' && dots >= 3)
            comma_after_third = true;
    }
    int count;
    if (dots == 3 && !comma_after_third)
        count = 4;
    else if (dots == 6 && comma_after_third)
        count = 8;
    else
        return -1;
    int octet[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // sscanf returns how many numbers it read, which catches what the dot count lets through:
    // "1..2.3.4" counts as three dots, but reading stops after the first number.
    int read = count == 4 ? sscanf(value, "%d.%d.%d.%d", &octet[0], &octet[1], &octet[2], &octet[3])
                          : sscanf(value, "%d.%d.%d.%d,%d.%d.%d.%d", &octet[0], &octet[1], &octet[2], &octet[3],
                                   &octet[4], &octet[5], &octet[6], &octet[7]);
    // An octet outside 0-255 (or one not read) is no address: nothing is
    // written.
    if (read != count)
        return -1;
    for (int i = 0; i < count; ++i)
        if (octet[i] < 0 || octet[i] > 255)
            return -1;
    if (!engine || !engine->tree || id <= 1 || id > engine->tree->count)
        return -1;
    cwmp::pattern_node* node = node_of(engine, id);
    // Eight keys are required even for a single address, because the node serves both servers.
    if (!node || cpe_key_list_count(node->value) < 8)
        return -1;
    int k[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    sscanf(node->value, "%d,%d,%d,%d,%d,%d,%d,%d", &k[0], &k[1], &k[2], &k[3], &k[4], &k[5], &k[6], &k[7]);
    // With one address only the first four keys are written; those of the second server keep their
    // values.
    for (int i = 0; i < count; ++i) {
        char key[16];
        char text[16];
        snprintf(key, sizeof key, "%d", k[i]);
        snprintf(text, sizeof text, "%d", octet[i]);
        nvram_set_data(key, text);
    }
    // The result of the reboot check is dropped: once the keys are written, this setter returns 0.
    cpe_check_parameter_need_reboot(id - 1);
    return 0;
}

void fliter_returned_ip_string(char* text)
{
    if (!text)
        return;
    for (const char* drop : {"127.0.0.1", "255.255.255.255", "0.0.0.0"}) {
        size_t n = strlen(drop);
        // The search starts again from the beginning after each removal, since the text has moved.
        // Every pass shortens the text, so the loop ends.
        for (char* at = strstr(text, drop); at; at = strstr(text, drop)) {
            if (at[n]) {
                // Source and target overlap, which memmove allows. The last + 1 carries the
                // terminator along.
                memmove(at, at + n + 1, strlen(at + n + 1) + 1);
            } else if (at > text) {
                // The entry was the last one, so the cut is made at the comma before it.
                at[-1] = 0;
            } else {
                at[0] = 0;
            }
        }
    }
}

namespace {

// The configured DNS list; false when a key is absent.
bool get_dns_server_from_nvram(cwmp_engine* engine, uint16_t id, std::string* out)
{
    // Joins four keys into one dotted address. After an absent key the text may hold part of an
    // address, so callers must drop it when the result is false.
    auto octets = [](const int* keys, std::string* address) {
        for (int i = 0; i < 4; ++i) {
            char key[16];
            snprintf(key, sizeof key, "%d", keys[i]);
            const char* v = nvram_get(key);
            if (!v)
                return false;
            *address += (i ? "." : "") + std::string(v, strnlen(v, 3));
        }
        return true;
    };
    static const int kPreferred[4] = {92, 93, 94, 95};
    std::string preferred;
    if (!octets(kPreferred, &preferred)) {
        CWMP_WARNING("Perfer DNS server ip's pvalue is NULL!!!");
        return false;
    }
    // Without a valid node there is no list of keys to read, so the preferred server alone is the
    // result.
    if (!id_in_tree(engine, id)) {
        *out = preferred;
        return true;
    }
    cwmp::pattern_node* node = node_of(engine, id);
    int k[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (node && node->value)
        sscanf(node->value, "%d,%d,%d,%d,%d,%d,%d,%d", &k[0], &k[1], &k[2], &k[3], &k[4], &k[5], &k[6], &k[7]);
    std::string first;
    std::string second;
    // The first four keys of the node form one server and the last four the other; both must be
    // complete.
    if (!octets(k, &first) || !octets(k + 4, &second)) {
        CWMP_WARNING("DNS server ip's pvalue is NULL!!!");
        return false;
    }
    std::string list = first + "," + second;
    // The preferred server is added at the end only when its text is not in the list yet, which
    // avoids naming it twice.
    if (list.find(preferred) == std::string::npos)
        list += "," + preferred;
    // Three addresses of at most 15 characters and two commas take 47, so the list stays within
    // this bound.
    if (list.size() > 63)
        list.resize(63);
    *out = list;
    return true;
}

} // namespace

// Puts the server in use, taken from the resolver file, in front of the configured list unless the
// list already has it. When the configured list cannot be built, the resolver's server is the
// whole answer.
int get_dns_servers(cwmp_engine* engine, uint16_t id, const char*)
{
    std::string resolver;
    FILE* f = fopen(qv_path("/etc/resolv.conf").c_str(), "re");
    if (f) {
        char line[128];
        while (fgets(line, sizeof line, f)) {
            char address[32];
            // The first nameserver line decides. The blank in the format matches any run of white
            // space, and lines that start otherwise do not scan.
            if (sscanf(line, "nameserver %31s", address) == 1) {
                resolver = address;
                break;
            }
        }
        fclose(f);
    }
    std::string list;
    std::string answer;
    if (!get_dns_server_from_nvram(engine, id, &list))
        answer = resolver;
    else if (list.find(resolver) != std::string::npos)
        answer = list;
    else
        answer = resolver + "," + list;
    char text[256];
    copy_text(text, answer.c_str(), sizeof text - 1);
    // The filter runs on the joined text, so placeholders from the resolver file and from the
    // store are both removed.
    fliter_returned_ip_string(text);
    return cwmp::cwmp_rets(engine, text);
}

// ---- cloned MAC address ------------------------------------------------------------

int set_cloned_mac_address(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value || !node->value[0] || !value) {
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_INVALID_ARGUMENTS, "Invalid arguments.");
        return -1;
    }
    CWMP_TRACE("pattern->nodes[pid].value is %s", node->value);
    CWMP_TRACE("pv is %s", value);
    // Three characters and a terminator: a longer key name would stop the scan at that point and
    // leave the remaining keys empty.
    char keys[6][4] = {"", "", "", "", "", ""};
    char octets[6][3] = {"", "", "", "", "", ""};
    sscanf(node->value, "%3[^,],%3[^,],%3[^,],%3[^,],%3[^,],%3[^,]", keys[0], keys[1], keys[2], keys[3], keys[4],
           keys[5]);
    // Each field takes up to two characters before a colon. Octets the value lacks stay empty.
    sscanf(value, "%2[^:]:%2[^:]:%2[^:]:%2[^:]:%2[^:]:%2[^:]", octets[0], octets[1], octets[2], octets[3], octets[4],
           octets[5]);
    for (int i = 0; i < 6; ++i) {
        CWMP_TRACE("PV is %s, PVBUF is %s, i is %d", keys[i], octets[i], i);
        // Keys the node does not name are skipped. A missing octet is stored as empty text, which
        // get_cloned_mac_address shows as "00".
        if (keys[i][0])
            nvram_set_data(keys[i], octets[i]);
    }
    return cpe_check_parameter_need_reboot(id - 1);
}

int get_cloned_mac_address(cwmp_engine* engine, uint16_t id, const char*)
{
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value || !node->value[0])
        return cwmp::cwmp_rets(engine, "");
    char keys[6][4] = {"", "", "", "", "", ""};
    sscanf(node->value, "%3[^,],%3[^,],%3[^,],%3[^,],%3[^,],%3[^,]", keys[0], keys[1], keys[2], keys[3], keys[4],
           keys[5]);
    std::string mac;
    for (int i = 0; i < 6; ++i) {
        const char* v = keys[i][0] ? nvram_get(keys[i]) : nullptr;
        // A key that is not named or not stored empties the whole answer.
        if (!v)
            return cwmp::cwmp_rets(engine, "");
        std::string octet(v, strnlen(v, 4));
        // Short octets are padded to two characters: "" becomes "00" and "a" becomes "0a".
        if (octet.empty())
            octet = "00";
        else if (octet.size() == 1)
            octet = "0" + octet;
        mac += (i ? ":" : "") + octet;
    }
    return cwmp::cwmp_rets(engine, mac.c_str());
}

// ---- time ----------------------------------------------------------------------------

namespace {

// Pairs the offset exchanged with the server with the time zone text that goes into /etc/TZ.
struct zone {
    const char* offset;
    const char* text;
};

// The row order matters, because both lookups take the first match. UTC-0800 has three rows and is
// set as "PST8PDT", while each of the three texts reads back as UTC-0800. Zone texts have the
// POSIX sign, which counts west as positive: UTC+0800 goes with "TZY-8". Texts are compared
// without letter case, so "TZF+7" and "TZf+4:30" are told apart only by their numbers.
const zone kZones[] = {
    {"UTC-1200", "TZA+12"},
    {"UTC-1100", "TZB+11"},
    {"UTC-1000", "HAW10"},
    {"UTC-1000", "TZ+10"},
    {"UTC-1000", "TZC+10"},
    {"UTC-0900", "AKST9AKDT"},
    {"UTC-0900", "TZD+9"},
    {"UTC-0800", "PST8PDT"},
    {"UTC-0800", "TZE+8"},
    {"UTC-0800", "PST8PDT,M4.1.0,M10.5.0"},
    {"UTC-0700", "MST7MDT"},
    {"UTC-0700", "TZF+7"},
    {"UTC-0700", "MST7"},
    {"UTC-0700", "MST7MDT,M4.1.0,M10.5.0"},
    {"UTC-0600", "CST6CDT"},
    {"UTC-0600", "CST+6"},
    {"UTC-0600", "TZG+6"},
    {"UTC-0600", "CST6CDT,M4.1.0,M10.5.0"},
    {"UTC-0500", "EST5EDT"},
    {"UTC-0500", "TZH+5"},
    {"UTC-0430", "TZf+4:30"},
    {"UTC-0400", "TZI+4"},
    {"UTC-0400", "AST4ADT"},
    {"UTC-0400", "AST4ADT,M4.1.0/00:01:00,M10.5.0/00:01:00"},
    {"UTC-0330", "NST+3:30NDT+2:30,M4.1.0/00:01:00,M10.5.0/00:01:00"},
    {"UTC-0330", "TZJ+3:30"},
    {"UTC-0300", "TZK+3"},
    {"UTC-0300", "BRST+3BRDT+2,M10.3.0,M2.3.0"},
    {"UTC-0200", "UTC+3"},
    {"UTC-0200", "TZL+2"},
    {"UTC-0100", "TZM+1"},
    {"UTC+0000", "TZN+0"},
    {"UTC+0000", "GMT+0BST-1,M3.5.0/01:00:00,M10.5.0/02:00:00"},
    {"UTC+0000", "WET-0WEST-1,M3.5.0/01:00:00,M10.5.0/02:00:00"},
    {"UTC+0000", "GMT+0IST-1,M3.5.0/01:00:00,M10.5.0/02:00:00"},
    {"UTC+0100", "TZO-1"},
    {"UTC+0100", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00"},
    {"UTC+0200", "TZP-2"},
    {"UTC+0200", "EET-2EEST-3,M3.5.0/03:00:00,M10.5.0/04:00:00"},
    {"UTC+0200", "EET-2EEST,M3.5.0/3,M10.5.0/4"},
    {"UTC+0300", "TZQ-3"},
    {"UTC+0300", "MSK-3MSD,M3.5.0/2,M10.5.0/3"},
    {"UTC+0300", "MST-3MDT,M3.5.0/2,M10.5.0/3"},
    {"UTC+0400", "TZR-4"},
    {"UTC+0500", "TZS-5"},
    {"UTC+0530", "TZT-5:30"},
    {"UTC+0545", "TZU-5:45"},
    {"UTC+0600", "TZV-6"},
    {"UTC+0630", "TZW-6:30"},
    {"UTC+0700", "TZX-7"},
    {"UTC+0700", "WIB-7"},
    {"UTC+0800", "TZY-8"},
    {"UTC+0800", "SGT-8"},
    {"UTC+0800", "ULAT-8"},
    {"UTC+0800", "WST-8"},
    {"UTC+0900", "TZZ-9"},
    {"UTC+0930", "CST-9:30CDT-10:30,M10.5.0/02:00:00,M3.5.0/03:00:00"},
    {"UTC+0930", "CST-9:30"},
    {"UTC+0930", "TZa-9:30"},
    {"UTC+1000", "TZb-10"},
    {"UTC+1000", "EST-10EDT-11,M10.1.0/02:00:00,M3.5.0/03:00:00"},
    {"UTC+1000", "EST-10EDT-11,M10.5.0/02:00:00,M3.5.0/03:00:00"},
    {"UTC+1000", "EST-10"},
    {"UTC+1100", "TZc-11"},
    {"UTC+1200", "NZST-12NZDT-13,M10.1.0/02:00:00,M3.3.0/03:00:00"},
    {"UTC+1200", "TZd-12"},
    {"UTC+1300", "TZe-13"},
};
static_assert(sizeof kZones / sizeof kZones[0] == 67, "the time zone table has 67 rows");

constexpr const char* kTzFile = "/etc/TZ";

// Replaces the root's /etc/TZ by text and one line end.
bool write_tz(const char* text)
{
    // The text is written to a file beside the target and renamed over it, so a reader finds the
    // old zone or the new one, not a half-written line. On failure the extra file is removed and
    // the old zone stays.
    std::string path = qv_path(kTzFile);
    qv_make_parent_dirs(path);
    std::string temp = path + ".new";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::string data = std::string(text) + "\n";
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    // close stands first so that it runs even when the write failed; the other order would skip it
    // and leak the descriptor.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace

// The result points into the static table and must not be freed. A null or unknown offset gives
// nullptr.
const char* cpe_timezone_of(const char* offset)
{
    for (const zone& z : kZones)
        if (offset && strcasecmp(z.offset, offset) == 0)
            return z.text;
    return nullptr;
}

// The reverse lookup does not always lead back: "WIB-7" gives UTC+0700, which cpe_timezone_of
// turns into "TZX-7".
const char* cpe_offset_of(const char* timezone)
{
    for (const zone& z : kZones)
        if (timezone && strcasecmp(z.text, timezone) == 0)
            return z.offset;
    return nullptr;
}

// At most 63 characters, since get_local_time_zone reads the line back into 64 bytes.
bool cpe_timezone_text_ok(const char* text)
{
    if (!text || !text[0] || strlen(text) > 63)
        return false;
    // The cast matters: isprint is undefined for negative values, which a plain char can hold.
    for (const char* p = text; *p; ++p)
        if (!isprint(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

int set_local_time_zone(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    char key[kKeyMax + 1];
    node_key(engine, id, key);
    // These two words are stored as modes in the key; /etc/TZ keeps its present zone.
    if (is(value, "auto") || is(value, "customize")) {
        if (key[0])
            nvram_set_data(key, is(value, "auto") ? "auto" : "customize");
        return cpe_check_parameter_need_reboot(id - 1);
    }
    const char* text = cpe_timezone_of(value);
    if (!text) {
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_INVALID_PARAMETER_VALUE,
                              "Local Time Zone Format is UTC+/-xxxx,eg:UTC-0200. Or Your UTC value isn't supported");
        return -1;
    }
    write_tz(text);
    // The key gets the zone text from the table, not the offset the server sent.
    if (key[0])
        nvram_set_data(key, text);
    return cpe_check_parameter_need_reboot(id - 1);
}

int get_local_time_zone(cwmp_engine* engine, uint16_t id, const char*)
{
    if (!engine)
        return -1;
    if (!id_in_tree(engine, id))
        return cwmp::cwmp_rets(engine, "");
    char text[64];
    // The answer comes from the file in use, not from the node's key. When the file cannot be
    // opened, 0 is returned and no answer is sent.
    if (!read_first_line(qv_path(kTzFile), text, sizeof text))
        return 0;
    // A text missing from the table, such as one from set_selfdefinedtimezone_value, is answered
    // as it stands.
    const char* offset = cpe_offset_of(text);
    return cwmp::cwmp_rets(engine, offset ? offset : text);
}

// Takes any printable text of up to 63 characters instead of an offset from the table. The text
// goes unchanged into the key and the file.
int set_selfdefinedtimezone_value(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    if (!id_in_tree(engine, id)) {
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_REQUEST_DENIED, "Request denied.");
        return -1;
    }
    if (!value)
        return -1;
    // The text becomes one line of /etc/TZ: a line end or a control
    // character would add lines of its own.
    if (!cpe_timezone_text_ok(value)) {
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_INVALID_PARAMETER_VALUE, "Request denied.");
        return -1;
    }
    char key[kKeyMax + 1];
    node_key(engine, id, key);
    if (key[0])
        nvram_set_data(key, value);
    write_tz(value);
    cpe_check_parameter_need_reboot(id - 1);
    return 0;
}

int get_current_local_time(cwmp_engine* engine, uint16_t id, const char*)
{
    if (!id_in_tree(engine, id)) {
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_REQUEST_DENIED, "Request denied");
        return -1;
    }
    char text[32];
    cwmp::format_localtime(qv_time(nullptr), text, sizeof text);
    return cwmp::cwmp_rets(engine, text);
}

// ---- LAN address watch ----------------------------------------------------------------

void cpe_init_org_ip()
{
    // Records the address only once, so a later call does not overwrite the address the watch
    // compares with and hide a change.
    if (!g_org_ip[0])
        get_ip_address_local(g_org_ip, sizeof g_org_ip);
}

// Compares the current LAN address with the recorded one and notifies the engine of a change. Only
// a missing engine gives -1; no change, no address and no notification set on the parameter all
// return 0.
int cpe_check_ip_address()
{
    cwmp_engine* engine = g_cwmp;
    if (!engine) {
        CWMP_ERROR("CWMP is NULL!!!");
        return -1;
    }
    // Leaves before the address is read, so g_org_ip keeps its old value while the parameter is
    // not watched.
    if (cwmp::cwmp_get_notification(engine, "Device.LAN.IPAddress") < 0) {
        CWMP_DEBUG("Device.LAN.IPAddress doesn't be notified");
        return 0;
    }
    char current[50] = "";
    get_ip_address_local(current, sizeof current);
    CWMP_TRACE("current IP: %s", current);
    CWMP_TRACE("original IP: %s", g_org_ip);
    // An interface without an address is not a change: when the same address returns later,
    // nothing is sent.
    if (!current[0] || strcasecmp(current, g_org_ip) == 0)
        return 0;
    // With no address recorded before, the new one is only stored, since there is no change to
    // report.
    if (g_org_ip[0]) {
        CWMP_INFO("IP address have been changed!!!! Need to send session");
        cwmp::cwmp_notify(engine, "Device.LAN.IPAddress");
        cwmp::cwmp_notify_commit_async(engine);
    }
    // Recording the new address makes each change count once; otherwise the next check would
    // notify again.
    copy_text(g_org_ip, current, sizeof g_org_ip - 1);
    nvram_set("8212", current);
    return 0;
}

} // namespace cpe
