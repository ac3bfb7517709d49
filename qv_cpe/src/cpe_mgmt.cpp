/*
 * Answers parameter reads and writes for device and management-server settings, and reacts when
 * the stored values change. A handler looks up the node by its id, takes the node's value text as
 * a store key and reads or writes that key; a write ends in the check for a needed reboot. The
 * monitors take the name of a changed key. Several compare the store with copies kept in this file
 * and then restart, reload or report only on a real difference. stun_nvram_init fills those copies
 * and registers the watched keys, so it has to run before the monitors.
 */
#include "cpe_mgmt.h"
#include "cpe_node.h"

#include "cpe_data.h"
#include "cpe_func.h"
#include "cpe_handlers.h"
#include "cpe_main.h"
#include "cpe_monitor.h"
#include "cwmp/connreq.h"
#include "cwmp/events.h"
#include "cwmp/faults.h"
#include "cwmp/modules/tr111.h"
#include "cwmp/variables.h"
#include "nvram.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace cpe {

// Pairs a language tag, as the ACS sees it, with the code kept in the store. Reading searches by
// code and writing by tag. A row without a code cannot be found when reading, and the empty rows
// at the end match nothing.
const cpe_lang_row g_lang[CPE_LANG_ROWS] = {
    {"en-US", "0"}, {"de", ""},    {"fr", ""},    {"ru", ""},    {"zh-CN", "4"}, {"zh-TW", ""}, {"ar", ""},
    {"he", ""},     {"hr", ""},    {"hu", ""},    {"es", "10"},  {"it", ""},    {"ja", ""},    {"ko", ""},
    {"nl-NL", ""},  {"pl", ""},    {"pt", ""},    {"sl", ""},    {"tr", ""},    {"fi", ""},    {"no", ""},
    {"sv-SE", ""},  {"da-DK", ""}, {"cs", ""},    {"en-GB", ""}, {"th", ""},    {"", ""},      {"", ""},
};

namespace {

// Saved copies (main thread).
char g_acs_org_url[128] = "";
// The connection-request port last acted on, at most 8 characters.
char g_connreq_org_port[9] = "";
// The STUN settings the TR-111 module was last started or restarted with. Each text has one byte
// more than the 128 or 32 characters compared and copied in reconfigure_cpe_tr111.
struct {
    int enable;
    int port;
    char address[129];
    char username[33];
    char password[33];
} g_stun_org_cfg = {};
// Gateway values last reported. The limits in gateway_info_monitor, 7 and 65, are these sizes less
// the terminator and must change with them.
struct {
    char oui[8];
    char serial[66];
    char product_class[66];
} g_org_gateway = {};

// The node's key (its value text), or nullptr.
const char* key_of(cwmp_engine* engine, uint16_t id)
{
    // An empty key counts like a missing node, so callers have a single nullptr case to handle.
    cwmp::pattern_node* node = node_of(engine, id);
    return node && node->value && node->value[0] ? node->value : nullptr;
}

bool is_true(const char* value)
{
    // "true" and "t" are taken in any letter case; nullptr and all other texts are false.
    return value && (strcasecmp(value, "true") == 0 || strcasecmp(value, "t") == 0 || strcmp(value, "1") == 0);
}

// A number stored under key ("%d"), or fallback when absent or empty.
int stored_number(const char* key, int fallback)
{
    char text[16];
    if (!key || !nvram_get_data(key, text, sizeof text) || !text[0])
        return fallback;
    // The fallback covers only a missing or empty value; text that is not a number gives 0.
    return atoi(text);
}

int write_number(cwmp_engine* engine, uint16_t id, int number)
{
    const char* key = key_of(engine, id);
    // Without a key nothing is stored and no fault is sent; only the reboot check is made.
    if (!key)
        return cpe_check_parameter_need_reboot(id - 1);
    char text[16];
    snprintf(text, sizeof text, "%d", number);
    // The fault goes out here and -1 tells the caller that the set failed, so the reboot check is
    // skipped.
    if (nvram_set_data(key, text) != 0) {
        // Answered 9002: a value the store did not take is never reported as set.
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_INTERNAL_ERROR, "Internal error");
        return -1;
    }
    return cpe_check_parameter_need_reboot(id - 1);
}

// Skips "https://" or "http://" when the text holds it.
const char* after_scheme(const char* text)
{
    if (const char* p = strstr(text, "https://"))
        return p + 8;
    if (const char* p = strstr(text, "http://"))
        return p + 7;
    return text;
}

// The host of a URL key: the scheme skipped, cut at the first ':' or '/'.
void key_host(const char* key, char* out, int size)
{
    char text[256];
    // out is left as it was when the key cannot be read, so the caller has to preset it.
    if (!nvram_get_data(key, text, sizeof text))
        return;
    const char* host = after_scheme(text);
    size_t n = strcspn(host, ":/");
    // size counts characters without the terminator, so out must have size + 1 bytes; the caller
    // passes its buffer size less one.
    if (n > static_cast<size_t>(size))
        n = static_cast<size_t>(size);
    memcpy(out, host, n);
    out[n] = 0;
}

void set_server_address(const char* key, const char* address)
{
    char text[256] = "";
    nvram_get_data(key, text, sizeof text);
    // Address and port share one key as "address:port", so the old port has to be carried over.
    // "old:5000" with the address "new" becomes "new:5000".
    const char* colon = strchr(text, ':');
    char out[512];
    // A colon with nothing after it holds no port and is dropped.
    if (colon && colon[1])
        snprintf(out, sizeof out, "%s:%s", address ? address : "", colon + 1);
    else
        snprintf(out, sizeof out, "%s", address ? address : "");
    nvram_set_data(key, out);
}

void set_server_port(const char* key, const char* port)
{
    char text[256] = "";
    nvram_get_data(key, text, sizeof text);
    // Cuts the old port off and keeps the address. "myhost:5000" with the port "6000" becomes
    // "myhost:6000"; with an empty port only "myhost" remains.
    text[strcspn(text, ":")] = 0;
    char out[300];
    if (port && port[0])
        snprintf(out, sizeof out, "%s:%s", text, port);
    else
        snprintf(out, sizeof out, "%s", text);
    nvram_set_data(key, out);
}

} // namespace

// ---- server texts -----------------------------------------------------------

int stun_key_address(const char* key, char* out, int size)
{
    // Returns 0 even when the key cannot be read and then leaves out alone, so callers preset it.
    // size is the number of characters, without the terminator.
    char text[256];
    if (!nvram_get_data(key, text, sizeof text))
        return 0;
    char* colon = strrchr(text, ':');
    if (colon && colon[1] != '/' && (colon[1] == 0 || colon[2] != '/'))
        *colon = 0;
    copy_text(out, text, static_cast<size_t>(size));
    return 0;
}

int stun_key_port(const char* key, int* port)
{
    char text[256];
    if (!nvram_get_data(key, text, sizeof text))
        return 0;
    // The scheme has a colon of its own, which would otherwise be taken for the one before the
    // port.
    const char* p = after_scheme(text);
    // Without a port *port keeps the caller's preset: 3478 when answering the ACS, 0 when
    // comparing for changes.
    if (const char* colon = strchr(p, ':'))
        *port = atoi(colon + 1);
    return 0;
}

// ---- device settings stored as numbers ------------------------------------------

int get_syslog_level(cwmp_engine* engine, uint16_t id, const char*)
{
    // The position in the table is the number stored, and set_syslog_level uses the same order;
    // both tables must change together.
    static const char* const names[] = {"None", "Debug", "Info", "Warning", "Error"};
    int n = stored_number(key_of(engine, id), 0);
    // A number outside 1..4 is answered as "None", which also keeps the index inside the table.
    return cwmp::cwmp_rets(engine, n >= 1 && n <= 4 ? names[n] : "None");
}

int set_syslog_level(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    static const char* const names[] = {"None", "Debug", "Info", "Warning", "Error"};
    // A name not in the table, or no value at all, leaves 0 and is stored as "None" without a
    // fault.
    int n = 0;
    for (int i = 0; value && i < 5; ++i)
        if (strcasecmp(value, names[i]) == 0)
            n = i;
    return write_number(engine, id, n);
}

int get_time_display_format(cwmp_engine* engine, uint16_t id, const char*)
{
    // Any number but 0 reads as "24hour"; a missing key reads as "12hour".
    return cwmp::cwmp_rets(engine, stored_number(key_of(engine, id), 0) != 0 ? "24hour" : "12hour");
}

int set_time_display_format(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    // Only "24hour", in any letter case, stores 1; other texts are not refused but store 0.
    return write_number(engine, id, value && strcasecmp(value, "24hour") == 0 ? 1 : 0);
}

int get_headset_port(cwmp_engine* engine, uint16_t id, const char*)
{
    // Same scheme as the time format: 0 or nothing stored is "2.5mm", any other number "RJ22".
    return cwmp::cwmp_rets(engine, stored_number(key_of(engine, id), 0) != 0 ? "RJ22" : "2.5mm");
}

int set_headset_port(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    // Only "RJ22" stores 1; all other values select "2.5mm".
    return write_number(engine, id, value && strcasecmp(value, "RJ22") == 0 ? 1 : 0);
}

int get_display_language(cwmp_engine* engine, uint16_t id, const char*)
{
    const char* key = key_of(engine, id);
    if (!key)
        return -1;
    char code[16] = "";
    nvram_get_data(key, code, sizeof code);
    // The stored code "10" is answered as "es" and "4" as "zh-CN". An empty or unknown code falls
    // through to "en-US".
    if (code[0]) {
        for (const auto& row : g_lang)
            if (row.code[0] && strcasecmp(row.code, code) == 0)
                return cwmp::cwmp_rets(engine, row.tag);
    }
    return cwmp::cwmp_rets(engine, "en-US");
}

int set_display_language(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    const char* key = key_of(engine, id);
    if (!key || !value)
        return request_denied(engine);
    // An empty value changes nothing and is not an error.
    if (value[0]) {
        for (const auto& row : g_lang) {
            // A tag that is not in the table leaves the stored code as it is, and the call still
            // succeeds or fails by the reboot check alone.
            if (row.tag[0] && strcasecmp(row.tag, value) == 0) {
                nvram_set_data(key, row.code);
                break;
            }
        }
    }
    return cpe_check_parameter_need_reboot(id - 1);
}

// Automatic language selection: "true" stores the first row's code; any
// other value the default family code "en". Reading answers true only for
// the code of the automatic row, which has none in this table.
int get_auto_select_language(cwmp_engine* engine, uint16_t id, const char*)
{
    const char* key = key_of(engine, id);
    if (!key)
        return -1;
    char code[16] = "";
    nvram_get_data(key, code, sizeof code);
    // The first test keeps an empty store from matching an empty code, which would otherwise read
    // as true.
    return cwmp::cwmp_retbool(engine, g_lang[27].code[0] && strcmp(code, g_lang[27].code) == 0);
}

int set_auto_select_language(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    const char* key = key_of(engine, id);
    if (!key || !value)
        return request_denied(engine);
    // No row has the code "en", so after a false value get_display_language answers "en-US".
    nvram_set_data(key, is_true(value) ? g_lang[0].code : "en");
    return cpe_check_parameter_need_reboot(id - 1);
}

// ---- management server ------------------------------------------------------------

int get_udp_conn_req_addr_notif_limit(cwmp_engine* engine, uint16_t id, const char*)
{
    const char* key = key_of(engine, id);
    char text[16] = "";
    if (key)
        nvram_get_data(key, text, sizeof text);
    // 60 stands in for both a missing key and an empty value; a stored "0" is returned as 0.
    return cwmp::cwmp_retui(engine, text[0] ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : 60u);
}

int set_udp_conn_req_addr_notif_limit(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    if (const char* key = key_of(engine, id))
        nvram_set_data(key, value ? value : "");
    return cpe_check_parameter_need_reboot(id - 1);
}

int get_stun_enable(cwmp_engine* engine, uint16_t id, const char*)
{
    const char* key = key_of(engine, id);
    if (!key)
        return request_denied(engine);
    int n = stored_number(key, 0);
    // Both 1 and 4 read as enabled, although set_stun_enable writes only "1" or "0".
    return cwmp::cwmp_retbool(engine, n == 1 || n == 4);
}

int set_stun_enable(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    CWMP_TRACE("Set STUN ENABLE !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!1");
    const char* key = key_of(engine, id);
    if (!key || !value)
        return request_denied(engine);
    // Only the store changes here. Starting and closing TR-111 is the work of
    // reconfigure_cpe_tr111, when the change is reported.
    nvram_set_data(key, is_true(value) ? "1" : "0");
    return cpe_check_parameter_need_reboot(id - 1);
}

int get_stun_server_address(cwmp_engine* engine, uint16_t id, const char*)
{
    const char* key = key_of(engine, id);
    if (!key)
        return request_denied(engine);
    char address[64] = "";
    char text[256] = "";
    nvram_get_data(key, text, sizeof text);
    // With no STUN server stored, the host of the ACS URL is answered instead, without scheme,
    // port or path. If that has no key either, the answer is an empty text.
    if (text[0]) {
        stun_key_address(key, address, sizeof address - 1);
    } else {
        uint16_t url_id = cwmp::cwmp_get_param_id(engine, "Device.ManagementServer.URL");
        if (const char* url_key = key_of(engine, url_id))
            key_host(url_key, address, sizeof address - 1);
    }
    return cwmp::cwmp_rets(engine, address);
}

int set_stun_server_address(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    const char* key = key_of(engine, id);
    if (!key)
        return request_denied(engine);
    // The port kept under the same key survives; a nullptr value clears only the address part.
    set_server_address(key, value);
    return cpe_check_parameter_need_reboot(id - 1);
}

int get_stun_server_port(cwmp_engine* engine, uint16_t id, const char*)
{
    const char* key = key_of(engine, id);
    if (!key)
        return request_denied(engine);
    // The standard STUN port, answered when the key is empty or names no port: "myhost" gives
    // 3478, "myhost:5000" gives 5000.
    int port = 3478;
    char text[256] = "";
    nvram_get_data(key, text, sizeof text);
    if (text[0])
        stun_key_port(key, &port);
    return cwmp::cwmp_retui(engine, static_cast<unsigned>(port));
}

int set_stun_server_port(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    const char* key = key_of(engine, id);
    if (!key)
        return request_denied(engine);
    // An empty value removes the port from the key, so the next read answers 3478 again.
    set_server_port(key, value);
    return cpe_check_parameter_need_reboot(id - 1);
}

int get_login_value(cwmp_engine* engine, uint16_t id, const char* name)
{
    if (!engine || !name) {
        CWMP_WARNING("Invalid parameter");
        return -1;
    }
    CWMP_DEBUG("g_gui_state is %d", 0);
    int rc = get_pvalue(engine, id, name);
    // Prints an empty text in place of the value, so the login data does not appear in this line.
    CWMP_DEBUG("get login value %s", "");
    return rc;
}

// The saved copy, not the store: 0 until stun_nvram_init has run, then the value last acted on by
// the monitor.
int get_org_stun_enable() { return g_stun_org_cfg.enable; }

// ---- monitors ------------------------------------------------------------------------

int reset_cpe_to_bootstrap(const char* key)
{
    if (!key || strcmp(key, "4503") != 0)
        return 0;
    char url[256];
    if (!nvram_get_data("4503", url, sizeof url))
        return 0;
    // Compared without regard to letter case, so a URL that differs only in case starts no new
    // bootstrap.
    if (strcasecmp(url, g_acs_org_url) == 0) {
        // The same non-empty URL marks the bootstrap as done; an empty one leaves key 4501 alone.
        if (url[0]) {
            CWMP_DEBUG("ACS URL IS NOT CHANGED, DON'T NEED '0 BOOTSTRAP' !!!!!!!");
            nvram_set_data("4501", "0");
            cpe_set_need_commit(1);
        }
        return 0;
    }
    copy_text(g_acs_org_url, url, sizeof g_acs_org_url - 1);
    CWMP_DEBUG("ACS URL IS CHANGED, NEED '0 BOOTSTRAP' !!!!!!!");
    // Any text but "0" means that the bootstrap is owed, which is how cpe_prepare_events reads
    // this key at the next start too.
    nvram_set_data("4501", "");
    nvram_set_data("8213", url);
    cpe_set_need_commit(1);
    // The only result other than 0; it tells the caller that the ACS has changed.
    return 1;
}

int reconfigure_cpe_connreq(const char* key)
{
    if (!key || strcmp(key, "4518") != 0)
        return 0;
    char port[16];
    if (nvram_get_data("4518", port, sizeof port) && strcasecmp(port, g_connreq_org_port) != 0) {
        CWMP_DEBUG("CONNECT REQUEST PORT IS CHANGED, NEED RELOAD !!!!!!!");
        // The copy is renewed even without an engine, so the same port does not cause a reload
        // later.
        copy_text(g_connreq_org_port, port, sizeof g_connreq_org_port - 1);
        if (g_cwmp)
            cwmp::cwmp_connreq_reload(g_cwmp);
    } else {
        CWMP_DEBUG("CONNECT REQUEST PORT IS NOT CHANGED, DON'T NEED RELOAD !!!!!!!");
    }
    return 0;
}

int reconfigure_cpe_periodic(const char* key)
{
    if (!key || !g_cwmp || !g_cwmp->tree)
        return 0;
    // Key 4506 switches the periodic Inform and 4507 sets its interval; other keys are ignored.
    bool enable = strcmp(key, "4506") == 0;
    if (!enable && strcmp(key, "4507") != 0)
        return 0;
    const char* name = enable ? "Device.ManagementServer.PeriodicInformEnable"
                              : "Device.ManagementServer.PeriodicInformInterval";
    char value[19] = "";
    nvram_get_data(key, value, sizeof value);
    // A value the schedule already follows (the ACS's own SetParameterValues
    // rescheduled through the wrapper before this report came) is no
    // change: scheduling again at a moment in phase would send a second
    // periodic Inform at once.
    bool scheduled = g_cwmp->periodic_slot.load() >= 0;
    // The store has seconds and the engine milliseconds, so "300" matches 300000. An equal
    // interval counts as unchanged only while a job is scheduled.
    if (enable ? (value[0] == '1' || value[0] == 't' || value[0] == 'T') == scheduled
               : scheduled && strtoull(value, nullptr, 10) * 1000 == g_cwmp->periodic_interval_ms.load())
        return 0;
    uint16_t id = cwmp::cwmp_get_param_id(g_cwmp, name);
    cwmp::pattern_node* node = node_of(g_cwmp, id);
    if (!node)
        return 0;
    // Uses the set handler of the parameter's own node, so a change in the store takes the same
    // way as one set by the ACS.
    auto spv = reinterpret_cast<cwmp::pattern_spv_fn>(node->handlers[cwmp::PATTERN_SPV]);
    if (!spv)
        return 0;
    spv(g_cwmp, id, name, value);
    if (enable)
        CWMP_DEBUG("Reconfig PeriodicInformEnable to %s", value);
    else
        CWMP_DEBUG("Reconfig PeriodicInformInterval to %s", value);
    return 0;
}

int reconfigure_cpe_tr111(const char* key)
{
    if (!key)
        return 0;
    bool changed = false;
    if (strcmp(key, "8205") == 0) {
        char text[16];
        if (!nvram_get_data("8205", text, sizeof text))
            return 0;
        int n = atoi(text);
        // A report without a real change must not start the module twice or close it.
        if (n == g_stun_org_cfg.enable)
            return 0;
        CWMP_DEBUG("STUNEnable IS CHANGED !!!!!!!");
        // The choice rests on the old value, which shows whether the module was started: from 0 to
        // 1 it is installed, from 1 to 0 it is closed.
        if (g_stun_org_cfg.enable <= 0) {
            CWMP_DEBUG("STUNEnable IS CHANGED TO ENABLE, STARTING TR111");
            if (g_cwmp)
                cwmp::tr111_install(g_cwmp);
        } else {
            CWMP_DEBUG("STUNEnable IS CHANGED TO DISABLE, CLOSING TR111");
            if (g_cwmp)
                cwmp::tr111_close(g_cwmp);
        }
        // Saved only now, because the branch above still needs the old value.
        g_stun_org_cfg.enable = n;
        return 0;
    }
    if (strcmp(key, "8209") == 0) {
        // Preset because the two parsers leave their output alone when there is nothing to read.
        // stun_nvram_init uses the same presets, so a missing port compares as 0 with 0.
        char address[129] = "";
        int port = 0;
        stun_key_address("8209", address, 128);
        stun_key_port("8209", &port);
        // Address and port are compared separately but share one flag, so a change of both causes
        // a single restart.
        if (port != g_stun_org_cfg.port) {
            CWMP_DEBUG("STUN Address Port IS CHANGED !!!!!!!");
            g_stun_org_cfg.port = port;
            changed = true;
        }
        if (strcmp(address, g_stun_org_cfg.address) != 0) {
            CWMP_DEBUG("STUN Address IS CHANGED !!!!!!!");
            copy_text(g_stun_org_cfg.address, address, 128);
            changed = true;
        }
    } else if (strcmp(key, "8201") == 0 || strcmp(key, "8202") == 0) {
        // The fourth character tells the keys apart: "8201" is the user name, "8202" the password.
        bool user = key[3] == '1';
        char* saved = user ? g_stun_org_cfg.username : g_stun_org_cfg.password;
        char text[256];
        // The saved copy has at most 32 characters, so a difference beyond the 32nd is no change.
        if (!nvram_get_data(key, text, sizeof text) || strncmp(text, saved, 32) == 0)
            return 0;
        if (user)
            CWMP_DEBUG("STUN Username IS CHANGED !!!!!!!");
        else
            CWMP_DEBUG("STUN Password is changed !");
        copy_text(saved, text, 32);
        changed = true;
    }
    // The copies are already renewed here, so without an engine the change is remembered but
    // nothing is restarted.
    if (changed) {
        CWMP_DEBUG("TR111 need reload !");
        if (g_cwmp)
            cwmp::tr111_restart(g_cwmp);
    }
    return 0;
}

int acs_discovery_monitor(const char* key)
{
    // While ACS discovery is switched off, changes of these keys are not passed to the engine.
    if (!key || !g_cwmp || !is_acs_discovery_enabled())
        return 0;
    if (strcmp(key, "ProvisioningCode") == 0) {
        char text[128];
        char current[65];
        nvram_get_data(key, text, sizeof text);
        // If the present code cannot be read it counts as empty, so any non-empty text from the
        // store is then set.
        if (cwmp::special_gpv_x(g_cwmp, cwmp::CWMP_SPECIAL_PROVISIONING_CODE, current, sizeof current) != 0)
            current[0] = 0;
        // An empty text never replaces the present code, and an equal one is not set again.
        if (text[0] && strcmp(text, current) != 0)
            cwmp::special_spv(g_cwmp, cwmp::CWMP_SPECIAL_PROVISIONING_CODE, text, 0);
        return 0;
    }
    int index = strcmp(key, "CWMPRetryMinimumWaitInterval") == 0  ? cwmp::CWMP_SPECIAL_RETRY_MIN_WAIT
                : strcmp(key, "CWMPRetryIntervalMultiplier") == 0 ? cwmp::CWMP_SPECIAL_RETRY_MULTIPLIER
                                                                   : -1;
    if (index < 0)
        return 0;
    char text[32];
    nvram_get_data(key, text, sizeof text);
    // Unlike the provisioning code, these two are set without comparing them with the present
    // value; only an empty text is held back.
    if (text[0])
        cwmp::special_spv(g_cwmp, index, text, 0);
    return 0;
}

int gateway_info_monitor(const char* key)
{
    if (!key)
        return 0;
    char* saved;
    size_t max;
    const char* name;
    if (strcmp(key, "GatewayManufacturerOUI") == 0) {
        saved = g_org_gateway.oui;
        max = 7;
        name = "Device.GatewayInfo.ManufacturerOUI";
    } else if (strcmp(key, "GatewayProductClass") == 0) {
        saved = g_org_gateway.product_class;
        max = 65;
        name = "Device.GatewayInfo.ProductClass";
    } else if (strcmp(key, "GatewaySerialNumber") == 0) {
        saved = g_org_gateway.serial;
        max = 65;
        name = "Device.GatewayInfo.SerialNumber";
    } else {
        return 0;
    }
    char text[128];
    nvram_get_data(key, text, sizeof text);
    // The length test is needed because strncmp stops at max: a longer text with the same
    // beginning still counts as changed.
    if (strncmp(text, saved, max) == 0 && strlen(text) <= max)
        return 0;
    // Saved before the engine test, so a change seen without an engine is not reported later.
    copy_text(saved, text, max);
    if (!g_cwmp)
        return 0;
    // The event and the parameter are queued first, so that the session requested last can carry
    // both.
    cwmp::cwmp_event(g_cwmp, cwmp::CWMP_EVENT_VALUE_CHANGE, nullptr);
    cwmp::cwmp_parameter_list(g_cwmp, name);
    cwmp::cwmp_session_async(g_cwmp);
    return 0;
}

// ---- start -------------------------------------------------------------------------

int stun_nvram_init()
{
    // Whether key 4501 exists decides below if the defaults are forced.
    bool has_4501 = nvram_get("4501") != nullptr;
    // These are the keys that the monitors above test for; a key missing here would not be watched
    // by this routine.
    static const char* const watched[] = {"4503", "8205", "8209", "8201", "8202", "4518", "4506", "4507"};
    for (const char* key : watched)
        cpe_watch_monitor_key(key);
    for (int i = 0; i < g_dev_info.max_profiles; ++i) {
        char key[16];
        // The profile keys lie in two ranges: index 0 gives 4921 and 19 gives 4940, then 20 jumps
        // to 4953.
        snprintf(key, sizeof key, "%d", i < 20 ? 4921 + i : 4933 + i);
        CWMP_TRACE("pvalue is %s", key);
        nvram_set_notification_data(key);
    }
    // Taken before cpe_init runs ACS discovery, so a URL found later still differs from this copy.
    nvram_get_data("4503", g_acs_org_url, sizeof g_acs_org_url);
    int wrote = 0;
    char text[16];
    // The default is written when the key is missing or empty, and also over an existing value
    // when key 4501 does not exist.
    if (!nvram_get_data("4510", text, sizeof text) || !text[0] || !has_4501) {
        nvram_set_data("4510", "60");
        wrote = 1;
    }
    if (!nvram_get_data("4520", text, sizeof text) || !text[0] || !has_4501) {
        nvram_set_data("4520", "5");
        wrote = 1;
    }
    nvram_get_data("4518", g_connreq_org_port, sizeof g_connreq_org_port);
    g_stun_org_cfg.enable = stored_number("8205", 0);
    nvram_get_data("8201", g_stun_org_cfg.username, sizeof g_stun_org_cfg.username);
    nvram_get_data("8202", g_stun_org_cfg.password, sizeof g_stun_org_cfg.password);
    // Preset because the two calls below write nothing when key 8209 cannot be read.
    g_stun_org_cfg.port = 0;
    g_stun_org_cfg.address[0] = 0;
    stun_key_port("8209", &g_stun_org_cfg.port);
    stun_key_address("8209", g_stun_org_cfg.address, 128);
    nvram_get_data("GatewayManufacturerOUI", g_org_gateway.oui, sizeof g_org_gateway.oui);
    nvram_get_data("GatewaySerialNumber", g_org_gateway.serial, sizeof g_org_gateway.serial);
    nvram_get_data("GatewayProductClass", g_org_gateway.product_class, sizeof g_org_gateway.product_class);
    // 1 when at least one default was written, not the number of keys; cpe_init adds it up to
    // decide on the commit.
    return wrote;
}

} // namespace cpe
