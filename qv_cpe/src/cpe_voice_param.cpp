/*
 * Answers and applies voice parameters of a CWMP (TR-069) data model over key/value settings
 * storage. A handler gets a node id and the parameter's full name; the node's text names a storage
 * key or a list of keys, and the name's instance index picks the entry. Getters turn the stored
 * text into the answer, mostly through code tables; setters turn the given text into a stored
 * code, write it and end in the reboot check. Codec priorities go through one shared work list,
 * which must be built for a profile before it is searched, changed or written back, so those calls
 * must not overlap.
 */
#include "cpe_voice_param.h"
#include "cpe_node.h"

#include "cpe_data.h"
#include "cpe_func.h"
#include "cpe_handlers.h"
#include "cpe_instance.h"
#include "cwmp/faults.h"
#include "cwmp/mem.h"
#include "nvram.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cpe {

const cpe_codec_row g_codec_list[CPE_CODEC_ROWS] = {
    {0, "G.711MuLaw", 64000, "10,20,...,640", 1, 2},
    {8, "G.711ALaw", 64000, "10,20,...,640", 1, 3},
    {4, "G.723.1", 5300, "30,60,...,1920", 1, 0},
    {18, "G.729", 8000, "10,20,...,640", 1, 1},
    {2, "G.726", 32000, "10,20,...,640", 1, 4},
    {100, "AAL2-G726", 16000, "10,20,...,640", 1, 8},
    {102, "AAL2-G726", 24000, "10,20,...,640", 1, 9},
    {104, "AAL2-G726", 32000, "10,20,...,640", 1, 10},
    {103, "AAL2-G726", 40000, "10,20,...,640", 1, 11},
    {98, "iLBC", 13330, "20,40,...,1280", 1, 6},
    {99, "G.729E", 8000, "10,20,...,640", 1, 12},
};

// One row per voice profile and one column per priority slot, the first column being the most
// preferred codec. The key numbers follow no fixed step, so they have to be looked up here and
// cannot be computed from profile and slot.
const int cpe_codec_keys[CPE_CODEC_PROFILES][CPE_CODEC_SLOTS] = {
    {57, 58, 59, 60, 61, 62, 46, 98},
    {757, 758, 759, 760, 761, 762, 814, 815},
    {557, 558, 559, 660, 661, 662, 514, 515},
    {651, 652, 653, 654, 655, 656, 4657, 658},
};

namespace {

// Longest key text in characters; the key buffers are one byte larger for the terminator.
constexpr int kKeyMax = 19;
// get_option_index results from 0 to 31 are accepted for these two uses; others are answered with
// a fault.
constexpr int kLines = 32; // line state and in-use codec serve lines 0-31

// Pairs the text the server sees with the stored code. Both searches stop at the first match, so
// names (compared without case) and codes must each be unique within a table.
struct code_name {
    const char* name;
    int code;
};

// Sends the fault and returns -1, so a getter can leave with "return not_found(engine)" and needs
// no second answer.
int not_found(cwmp_engine* engine)
{
    cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_INVALID_PARAMETER_NAME, "Cann't find this parameter!");
    return -1;
}

// Accepts "true" and "t" in either case and "1". Anything else counts as false, including null, an
// empty text, "yes" and "2".
bool is_true_text(const char* v)
{
    return v && (strcasecmp(v, "true") == 0 || strcasecmp(v, "t") == 0 || strcmp(v, "1") == 0);
}

// A decimal number of a stored or given text, clamped to int (atoi without
// its overflow).
int to_int(const char* text)
{
    if (!text)
        return 0;
    // strtoll stops at the first character that is no digit and gives 0 when there is no number,
    // so "12ab" is 12 and "ab" is 0. It saturates at the long long limits, so the clamps below
    // also catch very long texts: "99999999999" becomes 2147483647.
    long long v = strtoll(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// The instance key of parameter id for name (key resolution form A/B): the
// entry of the node's key list for the instance, or the value text itself
// when it is one key. Empty when there is none.
void instance_key(cwmp_engine* engine, uint16_t id, const char* name, char* key, int size)
{
    key[0] = 0;
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value)
        return;
    // A '!' marks a list with one entry per instance. Without it the whole text is one key that
    // the instances share, cut to the key length or to the caller's buffer, whichever is smaller.
    if (strchr(node->value, '!'))
        get_object_n_pvalue(engine, id, name, key, size);
    else
        copy_text(key, node->value, static_cast<size_t>(size - 1 < kKeyMax ? size - 1 : kKeyMax));
}

// Entry n of the node's key list, n the instance index of name (form C).
void list_key(cwmp_engine* engine, uint16_t id, const char* name, char* key, int size)
{
    key[0] = 0;
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value)
        return;
    // A failed lookup is turned into an empty key, which the callers test for instead of an error
    // code.
    if (get_n_value(node->value, get_option_index(engine, name), key, size) != 0)
        key[0] = 0;
}

// The stored text of key cut to max characters into out (max + 1 bytes);
// false when the key is empty or absent.
bool read_key_into(const char* key, char* out, int max)
{
    out[0] = 0;
    if (!key || !key[0])
        return false;
    // The size handed to the store counts the terminator, so max is the number of characters a
    // caller can get back.
    return nvram_get_data(key, out, max + 1) != nullptr;
}

// The same, never past the array.
template <size_t N>
bool read_key(const char* key, char (&out)[N], int max)
{
    // The smaller of max and the array's room wins: asking for 15 characters into a char[8] reads
    // 7.
    return read_key_into(key, out, max < static_cast<int>(N) - 1 ? max : static_cast<int>(N) - 1);
}

// Finds the code for a given text without regard to case. A null or unknown text gives the
// fallback, so callers cannot tell a bad value from the default one.
int code_of(const code_name* table, size_t count, const char* text, int fallback)
{
    for (size_t i = 0; text && i < count; ++i)
        if (strcasecmp(table[i].name, text) == 0)
            return table[i].code;
    return fallback;
}

// The reverse of code_of: the name of a stored code, or the fallback for a code the table does not
// hold.
const char* name_of(const code_name* table, size_t count, int code, const char* fallback)
{
    for (size_t i = 0; i < count; ++i)
        if (table[i].code == code)
            return table[i].name;
    return fallback;
}

// Form C write of a code: the node's list entry for name's instance.
int write_list_code(cwmp_engine* engine, uint16_t id, const char* name, int code)
{
    // The tree's count bounds the id before the node is looked up. Ids 0 and 1 are refused as
    // well, so the id - 1 passed to the reboot check below is at least 1.
    if (!engine || !engine->tree || id > engine->tree->count || id <= 1)
        return -1;
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value)
        return -1;
    char text[16];
    snprintf(text, sizeof text, "%d", code);
    // The node's text is a list of key names, so this writes to the key that the list holds for
    // this instance; the list itself stays as it is.
    if (set_n_pvalue(node->value, get_option_index(engine, name), text) != 0)
        return -1;
    return cpe_check_parameter_need_reboot(id - 1);
}

// An enumerated getter of form B: the key's code (read with max characters)
// as its name, the default when absent or unknown.
template <size_t N>
int get_enum_b(cwmp_engine* engine, uint16_t id, const char* name, const code_name (&table)[N], int max,
               const char* fallback)
{
    char key[kKeyMax + 1];
    instance_key(engine, id, name, key, sizeof key);
    char text[128];
    // The first test keeps max within text. An absent key, an empty key and an empty stored value
    // all lead to the fallback name.
    if (max > 127 || !read_key(key, text, max) || !text[0])
        return cwmp::cwmp_rets(engine, fallback);
    return cwmp::cwmp_rets(engine, name_of(table, N, to_int(text), fallback));
}

// An enumerated getter of form C: no key for the instance answers nothing
// (-1).
template <size_t N>
int get_enum_c(cwmp_engine* engine, uint16_t id, const char* name, const code_name (&table)[N], int max,
               const char* fallback)
{
    char key[kKeyMax + 1];
    list_key(engine, id, name, key, sizeof key);
    // This is the difference from get_enum_b: an instance without a key is an error here, while a
    // key without a stored value still gives the fallback name.
    if (!key[0])
        return -1;
    char text[128];
    if (!read_key(key, text, max) || !text[0])
        return cwmp::cwmp_rets(engine, fallback);
    return cwmp::cwmp_rets(engine, name_of(table, N, to_int(text), fallback));
}

// A text that is not in the table is not refused; the fallback code is stored in its place. With
// kSrtpMode and fallback 0, an unknown mode is stored as 0 and reads back as "Disabled".
template <size_t N>
int set_enum(cwmp_engine* engine, uint16_t id, const char* name, const char* value, const code_name (&table)[N],
             int fallback)
{
    return write_list_code(engine, id, name, code_of(table, N, value, fallback));
}

// ---- server, port and transport rows (form A) --------------------------------

// The instance key or fault 9001.
bool form_a_key(cwmp_engine* engine, uint16_t id, const char* name, char* key, int size)
{
    instance_key(engine, id, name, key, size);
    if (key[0])
        return true;
    // The fault goes out here, so callers only return -1 and must not send another.
    request_denied(engine);
    return false;
}

int get_server(cwmp_engine* engine, uint16_t id, const char* name)
{
    char key[kKeyMax + 1];
    if (!form_a_key(engine, id, name, key, sizeof key))
        return -1;
    // Starts empty because get_common_server_address leaves the buffer alone when nothing is
    // stored; the answer is then an empty text.
    char address[64] = "";
    get_common_server_address(key, address, sizeof address);
    return cwmp::cwmp_rets(engine, address);
}

// Replaces only the host part of the stored text; a port stored behind it stays. The port has its
// own handler, set_port, which works on the same key.
int set_server(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    char key[kKeyMax + 1];
    if (!form_a_key(engine, id, name, key, sizeof key))
        return -1;
    set_common_server_address(key, value);
    return cpe_check_parameter_need_reboot(id - 1);
}

int get_port(cwmp_engine* engine, uint16_t id, const char* name)
{
    char key[kKeyMax + 1];
    if (!form_a_key(engine, id, name, key, sizeof key))
        return -1;
    // The default SIP port. get_common_server_port changes it only when the stored text has a ':'
    // with a port, so "sip.example.com" answers 5060.
    unsigned port = 5060;
    get_common_server_port(key, &port);
    return cwmp::cwmp_retui(engine, port);
}

// Address and port share one stored text, so this rewrites the text with the old host and the new
// port. An empty value removes the port, and get_port then answers 5060 again.
int set_port(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    char key[kKeyMax + 1];
    if (!form_a_key(engine, id, name, key, sizeof key))
        return -1;
    set_common_server_port(key, value);
    return cpe_check_parameter_need_reboot(id - 1);
}

int get_transport(cwmp_engine* engine, uint16_t id, const char* name)
{
    char key[kKeyMax + 1];
    if (!form_a_key(engine, id, name, key, sizeof key))
        return -1;
    char text[16];
    get_common_transport(key, text, sizeof text);
    return cwmp::cwmp_rets(engine, text);
}

int set_transport(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    char key[kKeyMax + 1];
    if (!form_a_key(engine, id, name, key, sizeof key))
        return -1;
    set_common_transport(key, value);
    return cpe_check_parameter_need_reboot(id - 1);
}

// The skip of a scheme: after "https://" when the text holds it, else
// after "http://", else the text itself.
const char* past_scheme(const char* text)
{
    if (const char* s = strstr(text, "https://"))
        return s + 8;
    if (const char* s = strstr(text, "http://"))
        return s + 7;
    return text;
}

} // namespace

// ---- server text helpers -------------------------------------------------------

int get_common_server_address(const char* key, char* out, int size)
{
    char text[256];
    // On a missing key the function returns 0 without touching out, so the caller must fill in its
    // default beforehand.
    if (!out || size <= 0 || !read_key(key, text, 255))
        return 0;
    char* colon = strrchr(text, ':');
    if (colon && colon[1] != '/' && (colon[1] == 0 || colon[2] != '/'))
        *colon = 0;
    copy_text(out, text, static_cast<size_t>(size - 1));
    return 0;
}

int get_common_server_port(const char* key, unsigned int* port)
{
    char text[256];
    if (!port || !read_key(key, text, 255))
        return 0;
    const char* colon = strchr(past_scheme(text), ':');
    if (colon) {
        // Without a ':' the caller's value stays. With one, the port is what strtoll finds:
        // "host:" or "host:abc" gives 0, and negative or too large numbers are clamped to the
        // unsigned range.
        long long v = strtoll(colon + 1, nullptr, 10);
        *port = v < 0 ? 0u : v > UINT_MAX ? UINT_MAX : static_cast<unsigned>(v);
    }
    return 0;
}

int get_common_remove_head_server_address(const char* key, char* out, int size)
{
    char text[256];
    if (!out || size <= 0 || !read_key(key, text, 255))
        return 0;
    std::string host(past_scheme(text));
    size_t colon = host.find(':');
    if (colon != std::string::npos)
        host.resize(colon);
    copy_text(out, host.c_str(), static_cast<size_t>(size - 1));
    return 0;
}

int set_common_server_address(const char* key, const char* address)
{
    char text[256];
    // The result is not needed: read_key empties text before it reads, so an absent key simply
    // yields no port to carry over.
    read_key(key, text, 255);
    const char* colon = strchr(text, ':');
    std::string port = colon ? colon + 1 : "";
    std::string out = address ? address : "";
    // The old port is put behind the new address: a stored "old.example:5070" and the address
    // "new.example" give "new.example:5070". The given address should therefore carry no port of
    // its own.
    if (!port.empty())
        out += ":" + port;
    nvram_set_data(key, out.c_str());
    return 0;
}

// Cuts the stored text at its first ':' and appends the new port: "host:5060" with "5080" becomes
// "host:5080". A null or empty port leaves the host alone. The port text is stored as given,
// without a check that it is a number.
int set_common_server_port(const char* key, const char* port)
{
    char text[256];
    read_key(key, text, 255);
    std::string host(text);
    size_t colon = host.find(':');
    if (colon != std::string::npos)
        host.resize(colon);
    if (port && port[0])
        host += std::string(":") + port;
    nvram_set_data(key, host.c_str());
    return 0;
}

// Reads the stored code as a name: 1 is TCP, 2 is TLS, and any other or missing code is UDP. Once
// out and size are valid, out is filled in, which is why get_transport can pass an uninitialised
// buffer.
int get_common_transport(const char* key, char* out, int size)
{
    if (!out || size <= 0)
        return -1;
    char text[8];
    const char* name = "UDP";
    if (read_key(key, text, 5)) {
        int code = to_int(text);
        name = code == 1 ? "TCP" : code == 2 ? "TLS" : "UDP";
    }
    copy_text(out, name, static_cast<size_t>(size - 1));
    return 0;
}

// The codes mirror get_common_transport. Names are compared without case, and a null or unknown
// name is stored as "0", UDP, without an error.
int set_common_transport(const char* key, const char* text)
{
    const char* code = text && strcasecmp(text, "TCP") == 0 ? "1" : text && strcasecmp(text, "TLS") == 0 ? "2" : "0";
    nvram_set_data(key, code);
    return 0;
}

// ---- SIP handlers --------------------------------------------------------------

int get_proxy_server(cwmp_engine* e, uint16_t id, const char* n) { return get_server(e, id, n); }
// The server, port and transport handlers below differ only in name: each passes its arguments on
// unchanged, and the node id alone decides which key is used.
int set_proxy_server(cwmp_engine* e, uint16_t id, const char* n, const char* v) { return set_server(e, id, n, v); }
int get_registrar_server(cwmp_engine* e, uint16_t id, const char* n) { return get_server(e, id, n); }
int set_registrar_server(cwmp_engine* e, uint16_t id, const char* n, const char* v) { return set_server(e, id, n, v); }
int get_outbound_proxy(cwmp_engine* e, uint16_t id, const char* n) { return get_server(e, id, n); }
int set_outbound_proxy(cwmp_engine* e, uint16_t id, const char* n, const char* v) { return set_server(e, id, n, v); }
int get_proxy_server_port(cwmp_engine* e, uint16_t id, const char* n) { return get_port(e, id, n); }
int set_proxy_server_port(cwmp_engine* e, uint16_t id, const char* n, const char* v) { return set_port(e, id, n, v); }
int get_registrar_server_port(cwmp_engine* e, uint16_t id, const char* n) { return get_port(e, id, n); }
int set_registrar_server_port(cwmp_engine* e, uint16_t id, const char* n, const char* v)
{
    return set_port(e, id, n, v);
}
int get_outbound_proxy_port(cwmp_engine* e, uint16_t id, const char* n) { return get_port(e, id, n); }
int set_outbound_proxy_port(cwmp_engine* e, uint16_t id, const char* n, const char* v) { return set_port(e, id, n, v); }
int get_proxy_server_transport(cwmp_engine* e, uint16_t id, const char* n) { return get_transport(e, id, n); }
int set_proxy_server_transport(cwmp_engine* e, uint16_t id, const char* n, const char* v)
{
    return set_transport(e, id, n, v);
}
int get_registrar_server_transport(cwmp_engine* e, uint16_t id, const char* n) { return get_transport(e, id, n); }
int set_registrar_server_transport(cwmp_engine* e, uint16_t id, const char* n, const char* v)
{
    return set_transport(e, id, n, v);
}
int get_useragent_transport(cwmp_engine* e, uint16_t id, const char* n) { return get_transport(e, id, n); }
int set_useragent_transport(cwmp_engine* e, uint16_t id, const char* n, const char* v)
{
    return set_transport(e, id, n, v);
}

// Takes the node's text as one key without looking at the instance, unlike
// set_useragent_transport, which picks the entry for the name's instance. Without a key nothing is
// written and the result is still that of the reboot check.
int set_user_agent_transport(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    cwmp::pattern_node* node = node_of(engine, id);
    if (node && node->value && node->value[0]) {
        char key[kKeyMax + 1];
        copy_text(key, node->value, kKeyMax);
        set_common_transport(key, value);
    }
    return cpe_check_parameter_need_reboot(id - 1);
}

namespace {

// T1 and T2: the stored code in tens of milliseconds and the answer.
struct timer_map {
    int limit_1, limit_2;   // upper bounds of the first two steps (ms)
    int codes[3];           // stored codes of the three steps
    const char* names[3];   // the answers of those codes
};
// Both timers know three steps only. For T1, code 100 stands for 1000 ms; for T2, code 400 stands
// for 4000 ms.
const timer_map kT1 = {500, 1000, {50, 100, 200}, {"500", "1000", "2000"}};
const timer_map kT2 = {2000, 4000, {200, 400, 800}, {"2000", "4000", "8000"}};

int get_timer(cwmp_engine* engine, uint16_t id, const char* name, const timer_map& t)
{
    char key[kKeyMax + 1];
    instance_key(engine, id, name, key, sizeof key);
    char text[8];
    const char* answer = t.names[0];
    // Three characters hold the largest code, 800. A missing value or a code outside the table
    // answers the first step, "500" or "2000".
    if (read_key(key, text, 3)) {
        int code = to_int(text);
        if (code == t.codes[1])
            answer = t.names[1];
        else if (code == t.codes[2])
            answer = t.names[2];
    }
    return cwmp::cwmp_rets(engine, answer);
}

int set_timer(cwmp_engine* engine, uint16_t id, const char* name, const char* value, const timer_map& t)
{
    int ms = to_int(value);
    // A text without a number converts to 0, so it is refused here together with null, zero and
    // negative values, and nothing is stored.
    if (ms <= 0) {
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_INVALID_PARAMETER_VALUE, "Request denied");
        return -1;
    }
    // Rounds up to the next step, and everything above the second limit goes to the third. A T1 of
    // 700 is stored as 100 and reads back as "1000"; a T1 of 1500 is stored as 200 and reads back
    // as "2000". The server can thus read a value it did not set.
    int code = ms <= t.limit_1 ? t.codes[0] : ms <= t.limit_2 ? t.codes[1] : t.codes[2];
    return write_list_code(engine, id, name, code);
}

} // namespace

int get_timerT1(cwmp_engine* e, uint16_t id, const char* n) { return get_timer(e, id, n, kT1); }
int set_timerT1(cwmp_engine* e, uint16_t id, const char* n, const char* v) { return set_timer(e, id, n, v, kT1); }
int get_timerT2(cwmp_engine* e, uint16_t id, const char* n) { return get_timer(e, id, n, kT2); }
int set_timerT2(cwmp_engine* e, uint16_t id, const char* n, const char* v) { return set_timer(e, id, n, v, kT2); }

int get_register_period(cwmp_engine* engine, uint16_t id, const char* name)
{
    char key[kKeyMax + 1];
    instance_key(engine, id, name, key, sizeof key);
    char text[16];
    // Absent, the period is the voice daemon's default of 60 minutes.
    unsigned seconds = 60 * 60;
    if (read_key(key, text, 15)) {
        double minutes = strtod(text, nullptr);
        // The store holds minutes as a decimal text, so the half second rounds away the loss of
        // the six decimals: 110 s is stored as "1.833333", which is 109.99998 s and would be cut
        // to 109 without it.
        double s = minutes * 60 + 0.5;
        // Negative, non-finite or huge stored texts read as 0 or the limit.
        seconds = !(s > 0) ? 0u : s >= 4294967295.0 ? UINT_MAX : static_cast<unsigned>(s);
    }
    return cwmp::cwmp_retui(engine, seconds);
}

int set_register_period(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    if (!engine || !engine->tree || id > engine->tree->count || id <= 1)
        return -1;
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value)
        return -1;
    char text[32];
    // The server gives seconds and the store takes minutes, so the division must be in floating
    // point: 90 becomes "1.500000", where integer division would store 1.
    snprintf(text, sizeof text, "%f", to_int(value) / 60.0);
    if (set_n_pvalue(node->value, get_option_index(engine, name), text) != 0)
        return -1;
    return cpe_check_parameter_need_reboot(id - 1);
}

namespace {

const code_name kUacRefresher[] = {{"Omit", 0}, {"UAC", 1}, {"UAS", 2}};
const code_name kDnsModeSet[] = {{"ARecord", 0}, {"SRV", 1}, {"NAPTR_SRV", 2}};
// Differs from the set table only in the spelling of the first name, which matters for the answer.
// Setting compares without case, so both spellings are accepted there.
const code_name kDnsModeGet[] = {{"Arecord", 0}, {"SRV", 1}, {"NAPTR_SRV", 2}};
const code_name kSrtpMode[] = {{"Disabled", 0}, {"EnabledButNotForced", 1}, {"EnabledAndForced", 2}, {"Optional", 3}};
const code_name kUserIsPhone[] = {{"Disabled", 0}, {"UserIsPhone", 1}, {"Enabled", 2}};
const code_name kNatTraversal[] = {{"No", 0}, {"STUN", 1}, {"Keep-Alive", 2}, {"UPnP", 3}, {"Auto", 4}, {"VPN", 5}};

// A stored code (read with max characters) of form B; fallback when none.
int stored_code_b(cwmp_engine* engine, uint16_t id, const char* name, int max, int fallback)
{
    char key[kKeyMax + 1];
    instance_key(engine, id, name, key, sizeof key);
    char text[128];
    // The length test protects the 128-byte buffer. The callers choose max by the longest code
    // they expect; a longer stored text is cut, not refused.
    if (max > 127 || !read_key(key, text, max) || !text[0])
        return fallback;
    return to_int(text);
}

} // namespace

int get_uas_specify_refresher(cwmp_engine* engine, uint16_t id, const char* name)
{
    // Only code 2 reads as "UAS". The fallback 1 makes an absent value read as "UAC", the same as
    // other codes.
    return cwmp::cwmp_rets(engine, stored_code_b(engine, id, name, 2, 1) == 2 ? "UAS" : "UAC");
}
int set_uas_specify_refresher(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    // Writes 1 for anything but "UAS", so an unknown text ends as "UAC", in line with the getter.
    return write_list_code(engine, id, name, value && strcasecmp(value, "UAS") == 0 ? 2 : 1);
}
int get_uac_specify_refresher(cwmp_engine* e, uint16_t id, const char* n)
{
    return get_enum_b(e, id, n, kUacRefresher, 2, "Omit");
}
int set_uac_specify_refresher(cwmp_engine* e, uint16_t id, const char* n, const char* v)
{
    return set_enum(e, id, n, v, kUacRefresher, 0);
}
int get_dns_mode(cwmp_engine* e, uint16_t id, const char* n) { return get_enum_b(e, id, n, kDnsModeGet, 2, "Arecord"); }
int set_dns_mode(cwmp_engine* e, uint16_t id, const char* n, const char* v)
{
    return set_enum(e, id, n, v, kDnsModeSet, 0);
}
int get_srtp_mode(cwmp_engine* e, uint16_t id, const char* n) { return get_enum_b(e, id, n, kSrtpMode, 2, "Disabled"); }
int set_srtp_mode(cwmp_engine* e, uint16_t id, const char* n, const char* v) { return set_enum(e, id, n, v, kSrtpMode, 0); }
int get_user_is_phone(cwmp_engine* e, uint16_t id, const char* n)
{
    return get_enum_b(e, id, n, kUserIsPhone, 15, "Disabled");
}
int set_user_is_phone(cwmp_engine* e, uint16_t id, const char* n, const char* v)
{
    return set_enum(e, id, n, v, kUserIsPhone, 0);
}
int set_nat_traversal(cwmp_engine* e, uint16_t id, const char* n, const char* v)
{
    return set_enum(e, id, n, v, kNatTraversal, 0);
}
int get_nat_traversal(cwmp_engine* engine, uint16_t id, const char* name)
{
    return cwmp::cwmp_retbool(engine, stored_code_b(engine, id, name, 2, 0) == 1);
}
int get_sip_stun_enable(cwmp_engine* engine, uint16_t id, const char* name)
{
    return cwmp::cwmp_retbool(engine, stored_code_b(engine, id, name, 2, 0) == 1);
}
int set_sip_stun_enable(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    return write_list_code(engine, id, name, is_true_text(value) ? 1 : 0);
}

// Answers a word, not a boolean: "Enabled" only for a stored number above 0. An absent key, an
// empty text, 0 and negative numbers read as "Disabled".
int get_voiceprofile_enable(cwmp_engine* engine, uint16_t id, const char* name)
{
    char key[kKeyMax + 1];
    instance_key(engine, id, name, key, sizeof key);
    char text[16];
    bool enabled = read_key(key, text, 15) && to_int(text) > 0;
    return cwmp::cwmp_rets(engine, enabled ? "Enabled" : "Disabled");
}

// The only value accepted is "SIP/2.0", in either case; nothing is stored for it. Any other value
// gets an invalid-value fault.
int set_singnaling_protocol(cwmp_engine* engine, uint16_t, const char*, const char* value)
{
    if (value && strcasecmp(value, "SIP/2.0") == 0)
        return 0;
    cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_INVALID_PARAMETER_VALUE, "This singnaling protocol is not support!");
    return -1;
}

int set_unsupport(cwmp_engine* engine, uint16_t, const char*, const char*)
{
    return request_denied(engine, "This parameter can't be changed.");
}

// A write of a false value succeeds and does nothing. A true value only passes on the result of
// the reboot check; no key is changed here.
int reset_voice_profile(cwmp_engine*, uint16_t id, const char*, const char* value)
{
    return is_true_text(value) ? cpe_check_parameter_need_reboot(id - 1) : 0;
}

// ---- SIP URIs -------------------------------------------------------------------

namespace {

// The first three decimal numbers of a name.
bool three_numbers(const char* name, std::string out[3])
{
    // Keeps the numbers as digit texts, ready to be put into a path again: a name with
    // "VoiceService.1.VoiceProfile.2.Line.3" gives "1", "2" and "3". The words before them must
    // hold no digits, because the search takes the first three runs wherever they stand.
    const char* p = name;
    for (int i = 0; i < 3; ++i) {
        while (*p && (*p < '0' || *p > '9'))
            ++p;
        if (!*p)
            return false;
        const char* start = p;
        while (*p >= '0' && *p <= '9')
            ++p;
        out[i].assign(start, static_cast<size_t>(p - start));
        // Limits an instance number to five digits; a longer one makes the whole name invalid.
        if (out[i].size() > 5)
            return false;
    }
    return true;
}

// The key of a concrete path's node for its own instance, and that
// instance's index.
std::string key_of_path(cwmp_engine* engine, const std::string& path, int* index)
{
    *index = get_option_index(engine, path.c_str());
    cwmp::pattern_node* node = cwmp::pattern_find(engine, path.c_str());
    char key[kKeyMax + 1] = "";
    if (node && node->value)
        get_n_value(node->value, *index, key, sizeof key);
    return key;
}

// Appends the WAN address, with ":port" when port >= 0.
void append_device_address(std::string& uri, int port)
{
    char interface[IFNAMSIZ] = "";
    get_network_interface(interface, IFNAMSIZ - 1);
    // The socket is never connected; it only gives ioctl a descriptor for asking about the
    // interface.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct ifreq request;
    memset(&request, 0, sizeof request);
    copy_text(request.ifr_name, interface, IFNAMSIZ - 1);
    int rc = ioctl(fd, SIOCGIFADDR, &request);
    // Closed before the result is tested, so neither way out leaks the descriptor. After a failure
    // the URI keeps what was built so far, without an address.
    close(fd);
    if (rc < 0)
        return;
    auto addr = reinterpret_cast<const struct sockaddr_in*>(&request.ifr_addr)->sin_addr;
    // s_addr is in network byte order, so its bytes in memory are already in the order of the
    // dotted text on any processor.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
    char text[32];
    if (port >= 0)
        snprintf(text, sizeof text, "%u.%u.%u.%u:%d", b[0], b[1], b[2], b[3], port);
    else
        snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    uri += text;
}

// The URI of a line (line_offset: 2 x its slot) or profile (0).
int answer_uri(cwmp_engine* engine, const std::string& number_key, const std::string& transport_key,
               const std::string& port_key, int line_offset)
{
    std::string uri;
    // Without a number key the answer is the address alone, with neither "sip:" nor "@".
    if (!number_key.empty()) {
        char number[128];
        read_key(number_key.c_str(), number, 127);
        uri = std::string("sip:") + number + "@";
    }
    char text[16];
    // Code 2 is TLS (see set_common_transport), which uses the port one above the base port. The
    // result is added as 0 or 1 below.
    int tls = read_key(transport_key.c_str(), text, 5) && to_int(text) > 1 ? 1 : 0;
    int port = -1;
    // The port is base + TLS + line offset: base 5060 with TLS on line index 1 gives 5060 + 1 + 2
    // = 5063. The step of two per line leaves room for each line's TLS port. Without a stored
    // port, -1 makes append_device_address leave out the ":port".
    if (!port_key.empty() && read_key(port_key.c_str(), text, 15) && text[0])
        port = to_int(text) + tls + line_offset;
    append_device_address(uri, port);
    CWMP_DEBUG("URI is {%s}", uri.c_str());
    if (uri.size() > 299)
        uri.resize(299);
    return cwmp::cwmp_rets(engine, uri.c_str());
}

} // namespace

int get_line_sip_uri(cwmp_engine* engine, uint16_t, const char* name)
{
    if (!engine || !name) {
        CWMP_ERROR("get_line_sip_uri wrong parameters!");
        return -1;
    }
    CWMP_DEBUG("get_line_sip_uri !!!!!!!!!!!!!!");
    std::string n[3];
    // The three numbers are the service, profile and line instance, in that order. A name with
    // fewer gets the invalid-name fault.
    if (!three_numbers(name, n))
        return not_found(engine);
    const std::string profile = "Device.Services.VoiceService." + n[0] + ".VoiceProfile." + n[1];
    int line = -1;
    // The concrete path is built anew so that the number's key comes from this line's own node.
    // The line index it reports is kept for the port offset, while the index from the two
    // profile-level lookups below has no use.
    std::string number = key_of_path(engine, profile + ".Line." + n[2] + ".DirectoryNumber", &line);
    int unused = 0;
    std::string transport = key_of_path(engine, profile + ".SIP.UserAgentTransport", &unused);
    std::string port = key_of_path(engine, profile + ".SIP.UserAgentPort", &unused);
    return answer_uri(engine, number, transport, port, line < 0 ? 0 : 2 * line);
}

int get_voiceprofile_uri(cwmp_engine* engine, uint16_t, const char* name)
{
    CWMP_DEBUG("get_voiceprofile_uri !!!!!!!!!!!!!!");
    if (!engine || !name)
        return -1;
    // The profile's index selects the entry in all three key lists, including the DirectoryNumber
    // list, and no line offset is added to the port.
    int n = get_option_index(engine, name);
    auto entry = [&](const char* path) {
        cwmp::pattern_node* node = node_of(engine, cwmp::cwmp_get_schema_id(engine, path));
        char key[kKeyMax + 1] = "";
        if (node && node->value)
            get_n_value(node->value, n, key, sizeof key);
        return std::string(key);
    };
    // These are schema paths with "{i}" kept in place, unlike the concrete paths in
    // get_line_sip_uri: the node is found by its schema id, and n then picks the instance.
    const char* vp = "Device.Services.VoiceService.1.VoiceProfile.{i}";
    return answer_uri(engine, entry((std::string(vp) + ".Line.{i}.DirectoryNumber").c_str()),
                      entry((std::string(vp) + ".SIP.UserAgentTransport").c_str()),
                      entry((std::string(vp) + ".SIP.UserAgentPort").c_str()), 0);
}

// ---- codec list ----------------------------------------------------------------

namespace {

// The slot list of the call in progress.
int g_codec_now[CPE_CODEC_SLOTS];

// Fills g_codec_now from the profile's eight keys, skipping empty keys and repeats, so the
// distinct codecs move to the front in priority order. Stored 0, 8, empty, 0, 18 and three empty
// keys give 0, 8, 18 and then 18 five more times. With nothing stored, all slots stay -1.
void build_list(int profile)
{
    int count = 0;
    for (int s = 0; s < CPE_CODEC_SLOTS; ++s)
        g_codec_now[s] = -1;
    for (int s = 0; s < CPE_CODEC_SLOTS; ++s) {
        char key[16];
        snprintf(key, sizeof key, "%d", cpe_codec_keys[profile][s]);
        char text[16];
        if (!read_key(key, text, 11) || !text[0])
            continue;
        int codec = to_int(text);
        bool seen = false;
        for (int i = 0; i < count; ++i)
            seen = seen || g_codec_now[i] == codec;
        if (seen)
            continue;
        g_codec_now[count] = codec;
        ++count;
    }
    // The rest is filled with the last codec, so that no slot is left open when the list is
    // written back. The test for count keeps an empty list from reading slot -1.
    for (int s = count; count > 0 && s < CPE_CODEC_SLOTS; ++s)
        g_codec_now[s] = g_codec_now[count - 1];
}

// The leading distinct codecs of a built list.
int distinct_count(const int* list)
{
    // Stops at the first -1 or repeat. In a built list the first repeat is where the filling
    // starts, so 0, 8, 18, 18, ... counts 3, eight different codecs count 8 and an empty list
    // counts 0.
    int n = 0;
    for (; n < CPE_CODEC_SLOTS && list[n] >= 0; ++n)
        for (int i = 0; i < n; ++i)
            if (list[i] == list[n])
                return n;
    return n;
}

// Returns the first slot holding the codec. The last codec also fills the slots behind it, so only
// its first slot is its real priority.
int find_slot(const int* list, int codec)
{
    for (int s = 0; s < CPE_CODEC_SLOTS; ++s)
        if (list[s] == codec)
            return s;
    return -1;
}

// Writes g_codec_now as it stands, so it must have been built for this same profile. An empty list
// must not come here, because its -1 entries would be stored as codec numbers.
void write_slots(int profile)
{
    for (int s = 0; s < CPE_CODEC_SLOTS; ++s) {
        char key[16];
        char text[16];
        snprintf(key, sizeof key, "%d", cpe_codec_keys[profile][s]);
        snprintf(text, sizeof text, "%d", g_codec_now[s]);
        nvram_set_data(key, text);
    }
}

} // namespace

// For a profile outside the table out is left untouched and no error is returned, so the caller
// should initialise it.
void cpe_codec_build(int profile, int out[CPE_CODEC_SLOTS])
{
    if (profile < 0 || profile >= CPE_CODEC_PROFILES)
        return;
    build_list(profile);
    memcpy(out, g_codec_now, sizeof g_codec_now);
}

// Looks at the keys directly and leaves g_codec_now alone. The row counts as enabled when any slot
// key holds its codec number. out needs room for two bytes, the digit and the terminator.
int get_codec_enable(int profile, int row, char* out)
{
    if (profile < 0 || profile >= CPE_CODEC_PROFILES || row < 0 || row >= CPE_CODEC_ROWS || !out)
        return -1;
    bool listed = false;
    for (int s = 0; s < CPE_CODEC_SLOTS; ++s) {
        char key[16];
        snprintf(key, sizeof key, "%d", cpe_codec_keys[profile][s]);
        char text[16];
        if (read_key(key, text, 11) && text[0] && to_int(text) == g_codec_list[row].number)
            listed = true;
    }
    strcpy(out, listed ? "1" : "0");
    return 0;
}

// slot is counted from 0, while the Priority parameter counts from 1. When the codec is not in the
// list, slot is left as it was and the result is -1.
int get_codec_priority(int profile, int row, int* slot)
{
    if (profile < 0 || profile >= CPE_CODEC_PROFILES || row < 0 || row >= CPE_CODEC_ROWS || !slot)
        return -1;
    build_list(profile);
    int s = find_slot(g_codec_now, g_codec_list[row].number);
    if (s >= 0)
        *slot = s;
    return s >= 0 ? 0 : -1;
}

int set_codec_enable(int profile, int row, const char* text)
{
    if (profile < 0 || profile >= CPE_CODEC_PROFILES || row < 0 || row >= CPE_CODEC_ROWS)
        return -1;
    if (!text || strcasecmp(text, "false") != 0)
        return -1; // a codec is added only through Priority
    build_list(profile);
    int distinct = distinct_count(g_codec_now);
    // The last remaining codec cannot be disabled, as the profile would be left without one. An
    // empty list ends here too, which keeps it away from write_slots.
    if (distinct < 2)
        return -1;
    int codec = g_codec_list[row].number;
    int slot = find_slot(g_codec_now, codec);
    if (slot < 0) {
        CWMP_ERROR("Couldn't find the codec(%d)\n", codec);
        return -1;
    }
    // The last distinct codec also fills the tail, so each slot from its first one on takes its
    // left neighbour: 0, 8, 18, 18, ... without 18 becomes 0, 8, 8, 8, ... There are at least two
    // distinct codecs here, so slot is 1 or more and s - 1 is a valid index.
    if (codec == g_codec_now[distinct - 1]) {
        for (int s = slot; s < CPE_CODEC_SLOTS; ++s)
            g_codec_now[s] = g_codec_now[s - 1];
    } else {
        // Any other codec stands in one slot only, so the codecs behind it move up by one and the
        // last slot keeps its value as filling: 0, 8, 18, 18, ... without 8 becomes 0, 18, 18, ...
        for (int s = slot; s + 1 < CPE_CODEC_SLOTS; ++s)
            g_codec_now[s] = g_codec_now[s + 1];
    }
    // Every key: the list was compacted before the move, so a key whose
    // slot number did not change can still hold the disabled codec (a
    // repeat behind an empty key).
    write_slots(profile);
    return 0;
}

int set_codec_priority(int profile, int row, const char* text)
{
    if (profile < 0 || profile >= CPE_CODEC_PROFILES || row < 0 || row >= CPE_CODEC_ROWS)
        return -1;
    build_list(profile);
    int v = to_int(text);
    int rc = -1;
    // Priorities outside 1 to the number of slots, and texts without a number, leave the order
    // alone and return -1. The compacted list is still written below.
    if (v >= 1 && v <= CPE_CODEC_SLOTS) {
        int codec = g_codec_list[row].number;
        int others[CPE_CODEC_SLOTS];
        int k = 0;
        int distinct = distinct_count(g_codec_now);
        // Takes the codec out first, so moving it cannot create a repeat and a codec that was not
        // listed before is handled the same way.
        for (int s = 0; s < distinct; ++s)
            if (g_codec_now[s] != codec)
                others[k++] = g_codec_now[s];
        // A priority past the end means the end. With 0, 8, 18 listed, codec 18 at priority 1
        // gives 18, 0, 8; codec 4 at priority 5 has three others before it, goes to index 3 and
        // reads back as priority 4.
        int at = v - 1 < k ? v - 1 : k;
        // One entry longer than the slots, because eight listed codecs plus a new one make nine
        // before the cut. The new codec is at index 7 at most, so it is never the one that is cut.
        int list[CPE_CODEC_SLOTS + 1];
        int n = 0;
        for (int i = 0; i < k; ++i) {
            if (i == at)
                list[n++] = codec;
            list[n++] = others[i];
        }
        // The loop inserts only in front of another codec, so an insert at the end, or into an
        // empty list, is done here.
        if (at == k)
            list[n++] = codec;
        if (n > CPE_CODEC_SLOTS)
            n = CPE_CODEC_SLOTS; // the eighth distinct codec drops out
        // Fills the free slots with the last codec again, the form build_list produces. n is at
        // least 1, as the codec itself was added.
        for (int s = 0; s < CPE_CODEC_SLOTS; ++s)
            g_codec_now[s] = s < n ? list[s] : list[n - 1];
        rc = 0;
    }
    // All eight keys, also when the list stayed as built (an empty list
    // has nothing to write).
    if (g_codec_now[0] >= 0)
        write_slots(profile);
    return rc;
}

namespace {

// The profile index of a Codec.List name: its own profile's slot (the
// instance index of the name).
int codec_profile(cwmp_engine* engine, const char* name) { return get_option_index(engine, name); }

// The list row of a name: the number after "Codec.List." minus 1; -1 when
// there is none or it lies outside the codec table.
int codec_row(const char* name, const char* part)
{
    const char* at = name ? strstr(name, part) : nullptr;
    if (!at)
        return -1;
    at += strlen(part);
    // strtol would also accept blanks and a sign, so the first character must be a digit; a name
    // that still holds "{i}" gives no row.
    if (*at < '0' || *at > '9')
        return -1;
    long n = strtol(at, nullptr, 10);
    return n >= 1 && n <= CPE_CODEC_ROWS ? static_cast<int>(n - 1) : -1;
}

enum codec_kind { ENTRY_ID = 1, CODEC, BIT_RATE, PERIOD, SILENCE, ENABLE, PRIORITY };

} // namespace

int get_codec_parameter(cwmp_engine*, const char* name, int profile, int kind, char* out, int size)
{
    if (!out || size <= 0 || profile < 0 || profile >= CPE_CODEC_PROFILES)
        return -1;
    int row = codec_row(name, "Codec.List.");
    if (row < 0)
        return -1;
    // Needed for PRIORITY; the other kinds come from the fixed table or read the keys themselves.
    // It also overwrites any list built earlier, so this must not be called between building a
    // list and writing it.
    build_list(profile);
    const cpe_codec_row& c = g_codec_list[row];
    switch (kind) {
    case ENTRY_ID: snprintf(out, static_cast<size_t>(size), "%d", row + 1); break;
    case CODEC: snprintf(out, static_cast<size_t>(size), "%s", c.name); break;
    case BIT_RATE: snprintf(out, static_cast<size_t>(size), "%u", c.bit_rate); break;
    case PERIOD: snprintf(out, static_cast<size_t>(size), "%s", c.periods); break;
    case SILENCE: snprintf(out, static_cast<size_t>(size), "%d", c.silence_suppression); break;
    case ENABLE: get_codec_enable(profile, row, out); break;
    case PRIORITY: {
        int slot = find_slot(g_codec_now, c.number);
        // Turns the slot into the server's count from 1: slot 0 is priority 1, and 0 means the
        // codec is not in the list.
        snprintf(out, static_cast<size_t>(size), "%d", slot < 0 ? 0 : slot + 1);
        break;
    }
    default: break;
    }
    return 0;
}

namespace {

int codec_get(cwmp_engine* engine, const char* name, int kind, std::string* out)
{
    // Checked first so that a bad row gets the invalid-name fault. An index outside the codec
    // profiles comes back as -1 from get_codec_parameter, without a fault from here.
    if (codec_row(name, "Codec.List.") < 0)
        return not_found(engine);
    char text[64] = "";
    int rc = get_codec_parameter(engine, name, codec_profile(engine, name), kind, text, sizeof text);
    *out = text;
    return rc;
}

int codec_set(cwmp_engine* engine, uint16_t id, const char* name, int kind, const char* value)
{
    int profile = codec_profile(engine, name);
    int row = codec_row(name, "Codec.List.");
    // Every row of the codec table can be enabled and moved (the row
    // selects a codec, not a slot).
    if (profile >= 0 && profile < CPE_CODEC_PROFILES && row >= 0 && row < CPE_CODEC_ROWS) {
        // The results of the two setters are not passed on, so a refused change, such as disabling
        // the only codec, does not show in the return value.
        if (kind == ENABLE)
            set_codec_enable(profile, row, value);
        else if (kind == PRIORITY)
            set_codec_priority(profile, row, value);
    }
    return cpe_check_parameter_need_reboot(id - 1);
}

} // namespace

// The entry id is the row number of the table, the same for each profile; nothing is read from the
// store.
int get_entry_id(cwmp_engine* engine, uint16_t, const char* name)
{
    int row = codec_row(name, "Codec.List.");
    if (row < 0)
        return not_found(engine);
    return cwmp::cwmp_retui(engine, static_cast<unsigned>(row + 1));
}

int get_codec(cwmp_engine* engine, uint16_t, const char* name)
{
    int row = codec_row(name, "Codec.List.");
    if (row < 0)
        return not_found(engine);
    return cwmp::cwmp_rets(engine, g_codec_list[row].name);
}

int get_bit_rate(cwmp_engine* engine, uint16_t, const char* name)
{
    int row = codec_row(name, "Codec.List.");
    if (row < 0)
        return not_found(engine);
    return cwmp::cwmp_retui(engine, g_codec_list[row].bit_rate);
}

int get_packetization_period(cwmp_engine* engine, uint16_t, const char* name)
{
    int row = codec_row(name, "Codec.List.");
    if (row < 0)
        return not_found(engine);
    return cwmp::cwmp_rets(engine, g_codec_list[row].periods);
}

int get_silence_suppression(cwmp_engine* engine, uint16_t, const char* name)
{
    int row = codec_row(name, "Codec.List.");
    if (row < 0)
        return not_found(engine);
    return cwmp::cwmp_retbool(engine, g_codec_list[row].silence_suppression);
}

// The given period is not stored; get_packetization_period answers from the fixed codec table.
int set_packetization_period(cwmp_engine*, uint16_t id, const char*, const char*)
{
    return cpe_check_parameter_need_reboot(id - 1);
}

// As with the period, the value is not stored, and the getter answers from the fixed table.
int set_silence_suppression(cwmp_engine*, uint16_t id, const char*, const char*)
{
    return cpe_check_parameter_need_reboot(id - 1);
}

int get_codec_list_enable(cwmp_engine* engine, uint16_t, const char* name)
{
    std::string text;
    if (codec_get(engine, name, ENABLE, &text) != 0) {
        // An answer is set even on failure, so the engine holds a valid boolean beside the -1.
        cwmp::cwmp_retbool(engine, 0);
        return -1;
    }
    return cwmp::cwmp_retbool(engine, text == "1");
}

int set_codec_list_enable(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    return codec_set(engine, id, name, ENABLE, value);
}

int get_codec_list_priority(cwmp_engine* engine, uint16_t, const char* name)
{
    std::string text;
    if (codec_get(engine, name, PRIORITY, &text) != 0) {
        cwmp::cwmp_retui(engine, 0);
        return -1;
    }
    // Parses back the text that get_codec_parameter produced; 0 says that the codec is not in use
    // in this profile.
    return cwmp::cwmp_retui(engine, static_cast<unsigned>(strtoul(text.c_str(), nullptr, 10)));
}

int set_codec_list_priority(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    return codec_set(engine, id, name, PRIORITY, value);
}

namespace {

int capability_row(cwmp_engine*, const char* name)
{
    const char* at = name ? strstr(name, "Capabilities.Codecs.") : nullptr;
    if (!at)
        return -1;
    // Needs no test for a digit as in codec_row: a name without a number gives 0, which the range
    // test rejects.
    long n = strtol(at + strlen("Capabilities.Codecs."), nullptr, 10);
    return n >= 1 && n <= CPE_CODEC_ROWS ? static_cast<int>(n - 1) : -1;
}

} // namespace

int get_codec_name(cwmp_engine* engine, uint16_t, const char* name)
{
    int row = capability_row(engine, name);
    if (row < 0)
        return not_found(engine);
    return cwmp::cwmp_ret(engine, "%s", g_codec_list[row].name);
}

int get_codec_bitrate(cwmp_engine* engine, uint16_t, const char* name)
{
    int row = capability_row(engine, name);
    if (row < 0)
        return not_found(engine);
    return cwmp::cwmp_retui(engine, g_codec_list[row].bit_rate);
}

int get_codec_period(cwmp_engine* engine, uint16_t, const char* name)
{
    int row = capability_row(engine, name);
    if (row < 0)
        return not_found(engine);
    return cwmp::cwmp_ret(engine, "%s", g_codec_list[row].periods);
}

int get_codec_suppression(cwmp_engine* engine, uint16_t, const char* name)
{
    int row = capability_row(engine, name);
    if (row < 0)
        return not_found(engine);
    return cwmp::cwmp_retbool(engine, g_codec_list[row].silence_suppression);
}

namespace {

// Takes the node's text as a single key, without an instance, and answers the name of the codec
// whose number is stored there. A missing key, an empty value or a number outside the table
// answers "UNKNOWN".
int answer_codec_of_key(cwmp_engine* engine, uint16_t id)
{
    cwmp::pattern_node* node = node_of(engine, id);
    char text[128];
    if (!node || !node->value || !read_key(node->value, text, 127) || !text[0])
        return cwmp::cwmp_rets(engine, "UNKNOWN");
    int number = to_int(text);
    for (const cpe_codec_row& c : g_codec_list)
        if (c.number == number)
            return cwmp::cwmp_rets(engine, c.name);
    return cwmp::cwmp_rets(engine, "UNKNOWN");
}

// The in-use codec id of each line. Nothing in this system reports the
// codec a line uses, so every line keeps id 0.
int g_line_codec_id[kLines];

const cpe_codec_row* using_codec(cwmp_engine* engine, const char* name)
{
    int n = get_option_index(engine, name);
    // The index goes straight into g_line_codec_id, so it must be checked first. The callers turn
    // the null into the invalid-name fault.
    if (n < 0 || n >= kLines)
        return nullptr;
    for (int r = 0; r < 10; ++r)
        if (g_codec_list[r].runtime_id == g_line_codec_id[n])
            return &g_codec_list[r];
    return &g_codec_list[0];
}

} // namespace

int get_receive_codec(cwmp_engine* engine, uint16_t id, const char*) { return answer_codec_of_key(engine, id); }
int get_transmit_codec(cwmp_engine* engine, uint16_t id, const char*) { return answer_codec_of_key(engine, id); }

int get_using_audio_codec(cwmp_engine* engine, uint16_t, const char* name)
{
    const cpe_codec_row* c = using_codec(engine, name);
    return c ? cwmp::cwmp_rets(engine, c->name) : not_found(engine);
}

int get_using_audio_bitrate(cwmp_engine* engine, uint16_t, const char* name)
{
    const cpe_codec_row* c = using_codec(engine, name);
    return c ? cwmp::cwmp_retui(engine, c->bit_rate) : not_found(engine);
}

int get_using_audio_period(cwmp_engine* engine, uint16_t, const char* name)
{
    const cpe_codec_row* c = using_codec(engine, name);
    // atoi stops at the first comma, so the period list "30,60,...,1920" answers 30, its smallest
    // entry.
    return c ? cwmp::cwmp_retui(engine, static_cast<unsigned>(atoi(c->periods))) : not_found(engine);
}

// ---- DTMF ------------------------------------------------------------------

int DTMF_to_code(const char* name)
{
    if (name && strcasecmp(name, "RFC2833") == 0)
        return 101;
    if (name && strcasecmp(name, "SIPInfo") == 0)
        return 102;
    // Everything else is in-band tones, code 100, including null, an unknown name and the empty
    // names that set_dtmf passes for methods not given.
    return 100;
}

namespace {

// The three keys of the node's DTMF group for name's instance.
bool dtmf_keys(cwmp_engine* engine, uint16_t id, const char* name, int keys[3])
{
    char group[64] = "";
    cwmp::pattern_node* node = node_of(engine, id);
    if (node && node->value) {
        // With '!' each instance has its own group of three keys joined by commas; without it the
        // whole text is one group for all instances.
        if (strchr(node->value, '!'))
            get_object_n_pvalue(engine, id, name, group, sizeof group);
        else
            copy_text(group, node->value, sizeof group - 1);
    }
    // All three numbers must be there. A shorter group counts as no group, so the callers deny the
    // request and do not use keys that were never set.
    return group[0] && sscanf(group, "%d,%d,%d", &keys[0], &keys[1], &keys[2]) == 3;
}

int get_dtmf(cwmp_engine* engine, uint16_t id, const char* name)
{
    int keys[3];
    if (!dtmf_keys(engine, id, name, keys))
        return request_denied(engine);
    std::string names;
    for (int k : keys) {
        char key[16];
        char text[16];
        snprintf(key, sizeof key, "%d", k);
        // Empty slots and code 0 are left out with their comma: stored 101, 0, 102 answers
        // "RFC2833,SIPInfo". Codes other than 101 and 102 read as "In-audio".
        if (!read_key(key, text, 11))
            continue;
        int code = to_int(text);
        if (code == 0)
            continue;
        if (!names.empty())
            names += ",";
        names += code == 101 ? "RFC2833" : code == 102 ? "SIPInfo" : "In-audio";
    }
    if (names.size() > 63)
        names.resize(63);
    return cwmp::cwmp_rets(engine, names.c_str());
}

int set_dtmf(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    int keys[3];
    if (!dtmf_keys(engine, id, name, keys) || !value)
        return request_denied(engine);
    // The names start empty because sscanf leaves those untouched that the value does not hold.
    // Each scan takes at most 31 characters, which leaves one byte for the terminator.
    char names[3][32] = {"", "", ""};
    sscanf(value, "%31[^,],%31[^,],%31[^,]", names[0], names[1], names[2]);
    // All three keys are written each time, so no method from an earlier setting stays behind a
    // shorter list.
    for (int j = 0; j < 3; ++j) {
        char key[16];
        char text[16];
        snprintf(key, sizeof key, "%d", keys[j]);
        snprintf(text, sizeof text, "%d", DTMF_to_code(names[j]));
        nvram_set_data(key, text);
    }
    return cpe_check_parameter_need_reboot(id - 1);
}

} // namespace

int get_dtmf_method(cwmp_engine* e, uint16_t id, const char* n) { return get_dtmf(e, id, n); }
int set_dtmf_method(cwmp_engine* e, uint16_t id, const char* n, const char* v) { return set_dtmf(e, id, n, v); }
int get_dtmf_method_g711(cwmp_engine* e, uint16_t id, const char* n) { return get_dtmf(e, id, n); }
int set_dtmf_method_g711(cwmp_engine* e, uint16_t id, const char* n, const char* v) { return set_dtmf(e, id, n, v); }

// ---- fax, jitter buffer, iLBC, G.723 -------------------------------------------

int get_fax_mode(cwmp_engine* engine, uint16_t id, const char* name)
{
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value || !node->value[0])
        return request_denied(engine);
    char key[kKeyMax + 1] = "";
    if (strchr(node->value, '!'))
        list_key(engine, id, name, key, sizeof key);
    else
        copy_text(key, node->value, kKeyMax);
    // No stored value is the voice daemon's default, 0 (T.38 on): an empty
    // text would be no boolean.
    char text[128];
    if (!read_key(key, text, 127) || !text[0])
        return cwmp::cwmp_retbool(engine, 1);
    // The stored code is the reverse of the answer: 0 means T.38 is on and reads as true, any
    // other number as false.
    return cwmp::cwmp_retbool(engine, to_int(text) == 0);
}

int set_fax_mode(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    // Reversed like the getter: a true value stores 0. Anything that is_true_text does not accept
    // stores 1 and turns T.38 off.
    return write_list_code(engine, id, name, is_true_text(value) ? 0 : 1);
}

namespace {

const code_name kFaxTone[] = {{"Callee", 0}, {"Caller", 1}, {"CallerOrCallee", 2}};
const code_name kJitterLength[] = {{"Low", 0}, {"Medium", 1}, {"High", 2}};

} // namespace

int get_fax_tone_detection_mode(cwmp_engine* engine, uint16_t id, const char* name)
{
    CWMP_DEBUG("%s get_fax_tone_detection_mode START!!!!!!!!", name ? name : "");
    return get_enum_c(engine, id, name, kFaxTone, 127, "Callee");
}
int set_fax_tone_detection_mode(cwmp_engine* e, uint16_t id, const char* n, const char* v)
{
    return set_enum(e, id, n, v, kFaxTone, 0);
}

int get_jitter_buff_type(cwmp_engine* engine, uint16_t id, const char* name)
{
    CWMP_DEBUG("%s get_jitter_buff_type START!!!!!!!!", name ? name : "");
    char key[kKeyMax + 1];
    list_key(engine, id, name, key, sizeof key);
    if (!key[0])
        return -1;
    char text[128];
    // Only a stored 0 reads as "Fixed". The test for an empty text matters, because to_int would
    // turn it into 0 as well; an absent value must read as "Adaptive".
    bool fixed = read_key(key, text, 127) && text[0] && to_int(text) == 0;
    return cwmp::cwmp_rets(engine, fixed ? "Fixed" : "Adaptive");
}
int set_jitter_buff_type(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    return write_list_code(engine, id, name, value && strcasecmp(value, "Fixed") == 0 ? 0 : 1);
}

int get_jitter_buff_length(cwmp_engine* engine, uint16_t id, const char* name)
{
    CWMP_DEBUG("%s get_jitter_buff_length START!!!!!!!!", name ? name : "");
    return get_enum_c(engine, id, name, kJitterLength, 127, "Medium");
}
int set_jitter_buff_length(cwmp_engine* e, uint16_t id, const char* n, const char* v)
{
    // The fallback is 1, not 0 as in most tables, so an unknown text is stored as "Medium", the
    // same default the getter uses.
    return set_enum(e, id, n, v, kJitterLength, 1);
}

int get_ilbc_framesize(cwmp_engine* engine, uint16_t id, const char* name)
{
    // Any code but 0 reads as "30ms", and an absent value as "20ms".
    return cwmp::cwmp_rets(engine, stored_code_b(engine, id, name, 127, 0) != 0 ? "30ms" : "20ms");
}
int set_ilbc_framesize(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    return write_list_code(engine, id, name, value && strcasecmp(value, "30ms") == 0 ? 1 : 0);
}

int get_g723_encoding_rate(cwmp_engine* engine, uint16_t id, const char* name)
{
    // Only code 1 is the low rate; an absent value and other codes read as "6.3kbps".
    return cwmp::cwmp_rets(engine, stored_code_b(engine, id, name, 127, 0) == 1 ? "5.3kbps" : "6.3kbps");
}
int set_g723_encoding_rate(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    return write_list_code(engine, id, name, value && strcasecmp(value, "5.3kbps") == 0 ? 1 : 0);
}

// ---- line features -------------------------------------------------------------

namespace {

const code_name kCallerId[] = {{"BellcoreOrTelcordia", 0},
                               {"ETSI-FSKDuringRinging", 1},
                               {"ETSI-FSKPriorToRingingWithDTAS", 2},
                               {"ETSI-FSKPriorToRingingWithLR", 3},
                               {"ETSI-FSKPriorToRingingWithRP", 4},
                               {"ETSI-DTMFDuringRinging", 5},
                               {"ETSI-DTMFPriorToRingingWithDTAS", 6},
                               {"ETSI-DTMFPriorToRingingWithLR", 7},
                               {"ETSI-DTMFPriorToRingingWithRP", 8},
                               {"SIN227-BT", 9},
                               {"NTTJapan", 10}};
const code_name kSlic[] = {{"USA", 0},     {"AUSTRIA", 1}, {"BELGIUM", 2}, {"FINLAND", 3},
                           {"FRANCE", 4},  {"GERMANY", 5}, {"GREECE", 6},  {"ITALY", 7},
                           {"JAPAN", 8},   {"NORWAY", 9},  {"SPAIN", 10},  {"SWEDEN", 11},
                           {"UK", 12},     {"AUSTRALIA/NEW-ZEALAND", 13},  {"CHINA", 14}};
// The codes do not rise with the gain, so they cannot be compared as levels. The sign is part of
// the name: "6dB" without it matches nothing and is stored as 0, "0dB".
const code_name kHeadsetGain[] = {{"0dB", 0}, {"+6dB", 1}, {"+4dB", 2}, {"+2dB", 3},
                                  {"-2dB", 4}, {"-4dB", 5}, {"-6dB", 6}};
const code_name kCallLog[] = {{"LogAllCalls", 0}, {"LogIncomingOutgoingOnly", 1}, {"DisableCallLog", 2}};
const code_name kSpecialFeature[] = {{"Standard", 100}, {"VERDA", 108}, {"ZKW", 109}, {"BrovikIMS", 117}};
const code_name kFeatureKey[] = {{"Disable", 0}, {"Broadsoft", 1}};
// Codes 0 and 1 are the plain line modes and the functions start at 10, a split
// set_multilinekey_mode relies on. Codes without a name here, such as 16 and 19, read back as
// "Line".
const code_name kMultiKeyMode[] = {{"Line", 0},           {"SharedLine", 1},       {"SpeedDial", 10},
                                   {"BusyLampField", 11}, {"PresenceWatcher", 12}, {"EventListBLF", 13},
                                   {"SpeedDialViaActiveAccount", 14}, {"DialDTMF", 15}, {"CallReturn", 17},
                                   {"Transfer", 18},      {"Intercom", 20}};

} // namespace

int get_callerid_scheme(cwmp_engine* engine, uint16_t id, const char* name)
{
    CWMP_DEBUG("%s get_callerid_scheme START!!!!!!!!", name ? name : "");
    return get_enum_c(engine, id, name, kCallerId, 127, "BellcoreOrTelcordia");
}
int set_callerid_scheme(cwmp_engine* e, uint16_t id, const char* n, const char* v)
{
    return set_enum(e, id, n, v, kCallerId, 0);
}

int get_slic_setting(cwmp_engine* engine, uint16_t id, const char* name)
{
    char key[kKeyMax + 1];
    list_key(engine, id, name, key, sizeof key);
    if (!key[0])
        return request_denied(engine, "Request Denied.");
    char text[128];
    // Nothing stored answers an empty text, not the default name; only a stored number that the
    // table lacks reads as "USA".
    if (!read_key(key, text, 127) || !text[0])
        return cwmp::cwmp_rets(engine, "");
    return cwmp::cwmp_rets(engine, name_of(kSlic, sizeof kSlic / sizeof kSlic[0], to_int(text), "USA"));
}
int set_slic_setting(cwmp_engine* e, uint16_t id, const char* n, const char* v) { return set_enum(e, id, n, v, kSlic, 0); }

int get_headset_gain(cwmp_engine* e, uint16_t id, const char* n) { return get_enum_c(e, id, n, kHeadsetGain, 127, "0dB"); }
int set_headset_gain(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    write_list_code(engine, id, name, code_of(kHeadsetGain, sizeof kHeadsetGain / sizeof kHeadsetGain[0], value, 0));
    return cpe_check_parameter_need_reboot(id - 1);
}

int get_call_log(cwmp_engine* e, uint16_t id, const char* n) { return get_enum_b(e, id, n, kCallLog, 2, "LogAllCalls"); }
int set_call_log(cwmp_engine* e, uint16_t id, const char* n, const char* v) { return set_enum(e, id, n, v, kCallLog, 0); }

int get_special_feature(cwmp_engine* e, uint16_t id, const char* n)
{
    return get_enum_b(e, id, n, kSpecialFeature, 5, "Standard");
}
int set_special_feature(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    // Refuses a name without an instance before the value is looked at. The fallback below is 100,
    // the code of "Standard", as this table has no code 0.
    if (get_option_index(engine, name) < 0)
        return -1;
    return set_enum(engine, id, name, value, kSpecialFeature, 100);
}

int get_feature_key(cwmp_engine* engine, uint16_t id, const char* name)
{
    return cwmp::cwmp_rets(engine, stored_code_b(engine, id, name, 2, 0) == 1 ? "Broadsoft" : "Disable");
}
int set_feature_key(cwmp_engine* e, uint16_t id, const char* n, const char* v)
{
    return set_enum(e, id, n, v, kFeatureKey, 0);
}

// ---- phone key tables ----------------------------------------------------------

namespace {

// The key's instance number - 1 (its entry in the node's key list); -1
// when the name holds none.
int key_entry(cwmp_engine* engine, const char* name) { return get_option_index(engine, name); }

bool key_entry_key(cwmp_engine* engine, uint16_t id, const char* name, char* key, int size)
{
    key[0] = 0;
    cwmp::pattern_node* node = node_of(engine, id);
    int n = key_entry(engine, name);
    if (!node || !node->value || n < 0)
        return false;
    // Both conditions are needed: a list can hold an empty entry for an instance, which the lookup
    // may find but which names no key.
    return get_n_value(node->value, n, key, size) == 0 && key[0];
}

// Writes a code into the key entry (or the node key for a name without an
// instance). The store's result, or -1 when there is nowhere to write.
int write_key_entry(cwmp_engine* engine, uint16_t id, const char* name, const char* text)
{
    if (!engine || !engine->tree || id > engine->tree->count || id <= 1)
        return -1;
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value)
        return -1;
    int n = key_entry(engine, name);
    // Without an instance the node's text is one key and is written directly; otherwise it is a
    // list and entry n names the key.
    if (n < 0) {
        char key[kKeyMax + 1];
        copy_text(key, node->value, kKeyMax);
        return nvram_set_data(key, text);
    }
    return set_n_pvalue(node->value, n, text);
}

} // namespace

int get_multilinekey_mode(cwmp_engine* engine, uint16_t id, const char* name)
{
    CWMP_DEBUG("%s get_multilinekey_mode START!!!!!!!!", name ? name : "");
    char key[kKeyMax + 1];
    if (!key_entry_key(engine, id, name, key, sizeof key))
        return -1;
    char text[8];
    // An absent value is an ordinary line key. A code that the table does not know gets the same
    // answer.
    if (!read_key(key, text, 3) || !text[0])
        return cwmp::cwmp_rets(engine, "Line");
    return cwmp::cwmp_rets(engine, name_of(kMultiKeyMode, sizeof kMultiKeyMode / sizeof kMultiKeyMode[0], to_int(text), "Line"));
}

int set_multilinekey_mode(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    int code = code_of(kMultiKeyMode, sizeof kMultiKeyMode / sizeof kMultiKeyMode[0], value, 0);
    // On this model entries from 4 on (keys 5 and up, as entries count from 0) take only the
    // function codes from 10. Key 5 set to "SharedLine", code 1, is refused, while "SpeedDial",
    // code 10, passes. An unknown text has become 0 and is refused there too. The test comes
    // before the write, so a refused value changes nothing.
    if (strcasecmp(g_dev_info.model, "MDR3124") == 0 && key_entry(engine, name) > 3 && code < 10) {
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_REQUEST_DENIED, "The line keys 5-8 are not support this option");
        return -1;
    }
    char text[16];
    snprintf(text, sizeof text, "%d", code);
    write_key_entry(engine, id, name, text);
    return cpe_check_parameter_need_reboot(id - 1);
}

int get_linekey_mode(cwmp_engine* engine, uint16_t id, const char* name)
{
    char key[kKeyMax + 1];
    if (!key_entry_key(engine, id, name, key, sizeof key))
        return -1;
    char text[4];
    // Any number but 0 reads as a shared line; an absent or empty value is a plain line.
    bool shared = read_key(key, text, 2) && text[0] && to_int(text) != 0;
    int rc = cwmp::cwmp_rets(engine, shared ? "SharedLine" : "Line");
    CWMP_DEBUG("%s get_linekey_mode FINIISH!!!!!!!!", name ? name : "");
    return rc;
}

int set_linekey_mode(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    write_key_entry(engine, id, name, value && strcasecmp(value, "SharedLine") == 0 ? "1" : "0");
    return cpe_check_parameter_need_reboot(id - 1);
}

int get_linekey_account(cwmp_engine* engine, uint16_t id, const char* name)
{
    char key[kKeyMax + 1];
    if (!key_entry_key(engine, id, name, key, sizeof key))
        return -1;
    char text[4];
    // Two characters are just enough for the marker "-2", which like an absent value means no
    // account and answers an empty text.
    if (!read_key(key, text, 2) || !text[0] || to_int(text) == -2)
        return cwmp::cwmp_rets(engine, "");
    char account[32];
    // Accounts are stored from 0 and shown from 1: a stored 0 is "Account1".
    snprintf(account, sizeof account, "Account%d", to_int(text) + 1);
    return cwmp::cwmp_rets(engine, account);
}

int set_linekey_account(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    char digits[8] = "";
    // Skips the leading text and takes the digits behind it, so "Account3" gives 3. The skip needs
    // at least one character, so a bare "3" does not match and becomes 0, which is refused below.
    // Seven digits fit both the buffer and an int.
    int number = value && sscanf(value, "%*[^0-9]%7[0-9]", digits) == 1 ? atoi(digits) : 0;
    // The allowed accounts are 1 to max_profiles. The check is made on the stored form, number -
    // 1, which runs from 0 to max_profiles - 1.
    if (number - 1 < 0 || number - 1 > g_dev_info.max_profiles - 1) {
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_INVALID_PARAMETER_VALUE, "Account ID is out of range!");
        return -1;
    }
    char text[16];
    snprintf(text, sizeof text, "%d", number - 1);
    if (write_key_entry(engine, id, name, text) != 0)
        return -1;
    return cpe_check_parameter_need_reboot(id - 1);
}

// ---- line state ------------------------------------------------------------------

const char* cpe_classify_callstate(const char* text)
{
    if (!text || !text[0])
        return "Idle";
    // The order of the tests decides, since they look for parts of the text: one with both "on"
    // and "use" is "Idle". "ringback" is "Calling" through "back", which is why "ring" is compared
    // as a whole word further down. Unknown texts end as "Idle".
    if (strcasestr(text, "on"))
        return "Idle";
    if (strcasestr(text, "back"))
        return "Calling";
    if (strcasestr(text, "use"))
        return "InCall";
    if (strcasecmp(text, "ring") == 0)
        return "Ringing";
    return "Idle";
}

// A text containing "not", in either case, means the line is not up, and so does no text at all.
// Any other text counts as "Up".
const char* cpe_classify_line_status(const char* text)
{
    return !text || !text[0] || strcasestr(text, "not") ? "Disabled" : "Up";
}

namespace {

// Shared by call state and line status: finds the line's key, reads it and lets classify choose
// the word. The classifier must accept null, which it gets when the line has no key or nothing is
// stored.
int line_state(cwmp_engine* engine, uint16_t id, const char* name, const char* (*classify)(const char*))
{
    int n = get_option_index(engine, name);
    // A name without a usable line index is a fault, while a valid line with nothing stored still
    // gets an answer from the classifier.
    if (n < 0 || n >= kLines)
        return not_found(engine);
    char key[kKeyMax + 1] = "";
    cwmp::pattern_node* node = node_of(engine, id);
    if (node && node->value && get_n_value(node->value, n, key, sizeof key) != 0)
        key[0] = 0;
    char text[16];
    bool have = read_key(key, text, 15);
    return cwmp::cwmp_rets(engine, classify(have ? text : nullptr));
}

} // namespace

int get_line_callstate(cwmp_engine* engine, uint16_t id, const char* name)
{
    return line_state(engine, id, name, cpe_classify_callstate);
}

int get_line_status(cwmp_engine* engine, uint16_t id, const char* name)
{
    return line_state(engine, id, name, cpe_classify_line_status);
}

int get_session_value(cwmp_engine* engine, uint16_t id, const char* name)
{
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value || !node->value[0] || !name)
        return request_denied(engine);
    // The k-th session slot of the name's line holds the value.
    const char* at = strstr(name, ".Session.");
    // 9 is the length of ".Session.", so the number behind it is read. A name without that part
    // gives 0, which fails the range test below.
    long k = at ? strtol(at + 9, nullptr, 10) : 0;
    int index = get_option_index(engine, name);
    // session_search_pvalue is only called for a session number from 1 to max_sessions and a known
    // line index. In all other cases slot is -1 and the answer is the default of the type.
    int slot = k > 0 && k <= g_dev_info.max_sessions && index >= 0
                   ? session_search_pvalue(engine, index, static_cast<int>(k))
                   : -1;
    char value[32] = "";
    bool have = false;
    char key[kKeyMax + 1];
    if (slot >= 0 && get_n_value(node->value, slot, key, sizeof key) == 0 && key[0])
        have = read_key(key, value, 31);
    // The node's declared type decides how the text is answered and what stands for a missing
    // value: 0, false or an empty text. This way an idle session still answers in the right type.
    // A node without a type is answered as text.
    const char* type = node->type ? node->type : "";
    if (strcasecmp(type, "unsignedInt") == 0)
        return cwmp::cwmp_retui(engine, have ? static_cast<unsigned>(strtoul(value, nullptr, 10)) : 0u);
    if (strcasecmp(type, "boolean") == 0)
        return cwmp::cwmp_retbool(engine, have && to_int(value) != 0);
    if (strcasecmp(type, "int") == 0)
        return cwmp::cwmp_reti(engine, have ? to_int(value) : 0);
    // An empty text is no valid date, so it is treated like a missing value; year 1 is the data
    // model's way of saying the time is unknown.
    if (strcasecmp(type, "dateTime") == 0)
        return cwmp::cwmp_rets(engine, have && value[0] ? value : "0001-01-01T00:00:00Z");
    return cwmp::cwmp_rets(engine, have ? value : "");
}

int reset_line_stats(cwmp_engine*, uint16_t id, const char*, const char*)
{
    return cpe_check_parameter_need_reboot(id - 1);
}

} // namespace cpe
