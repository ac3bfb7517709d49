/*
 * Connects the CWMP engine to the device: it reads and writes parameters in the configuration
 * store and decides when the device commits, restarts or is reset to factory settings. A handler
 * gets a node id, finds the node in the data model tree, takes a store key or a fixed text from
 * its value and answers through the engine in the node's type. Setters finish in
 * cpe_check_parameter_need_reboot, which raises the commit and reboot flags shared by the session
 * hooks. cpe_session_end acts on those flags, committing first and restarting afterwards, and puts
 * the restart off while a firmware upgrade runs. A request's flag changes can be undone between
 * cpe_begin_transaction and cpe_rollback_transaction.
 */
#include "cpe_func.h"
#include "cpe_node.h"

#include "cpe_data.h"
#include "cpe_dp_builder.h"
#include "cpe_handlers.h"
#include "cpe_instance.h"
#include "cpe_monitor.h"
#include "cwmp/ddb.h"
#include "cwmp/events.h"
#include "cwmp/faults.h"
#include "cwmp/mem.h"
#include "cwmp/modules/periodic.h"
#include "cwmp/modules/tr111.h"
#include "nvram.h"
#include "qv_root.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <netinet/in.h>
#include <utility>
#include <vector>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cpe {

cwmp_engine* g_cwmp = nullptr;
// Stands in for the engine's own tree in cpe_check_parameter_need_reboot as long as the engine or
// its tree is not there.
cwmp::pattern_tree* g_pattern = nullptr;

// cpe_prepare_inform_parameters adds these names to the engine's parameter list one by one, in
// this order.
const char* const g_fixed_inform_parameters[CPE_FIXED_INFORM_COUNT] = {
    "Device.DeviceInfo.HardwareVersion",
    "Device.DeviceInfo.SoftwareVersion",
    "Device.DeviceInfo.ProvisioningCode",
    "Device.ManagementServer.ConnectionRequestURL",
    "Device.ManagementServer.ParameterKey",
    "Device.LAN.IPAddress",
    "Device.DeviceSummary",
};

namespace {

// g_need_reboot asks for a restart at the end of the running session. cpe_session_end turns it
// into g_deferred_reboot, which outlives the session, so a restart held back by an upgrade is
// still done at a later session end.
std::atomic<int> g_need_reboot{0};
std::atomic<int> g_deferred_reboot{0};
std::atomic<int> g_need_commit{0};
std::atomic<int> g_upgrade_pending{0};
std::atomic<int> g_acs_discovery{0};

// The fault-code parameter's text (at most 7 characters).
char g_fault_code[8] = "";

// Key buffers are declared one larger than this, 20 bytes, for the terminator.
constexpr int kKeyMax = 19;
// The CWMP data model's "unknown time", answered when no date is stored.
constexpr const char* kDateTimeNone = "0001-01-01T00:00:00Z";
constexpr const char* kDevRev = "/proc/qvboard/dev_info/dev_rev";
constexpr const char* kDevAlias = "/proc/qvboard/dev_info/dev_alias";

// The key of a store-mapped node for a concrete name: the value text cut to
// 19 characters, or its list entry for the name's instance.
void key_of(cwmp_engine* engine, const cwmp::pattern_node* node, const char* name, char* key)
{
    // The key starts out empty because set_pvalue takes an empty key as "no key" and refuses the
    // request.
    key[0] = 0;
    // A '!' marks the value as a list with one key per instance; the instance number in the
    // concrete name selects the entry. Without it the whole value is the key.
    if (strchr(node->value, '!')) {
        get_n_value(node->value, get_option_index(engine, name), key, kKeyMax + 1);
        CWMP_TRACE("get_pvalue: the nvram is %s", key);
    } else {
        copy_text(key, node->value, kKeyMax);
    }
}

// Keys that the voice daemon (or the engine) reads with a default of its
// own when they are absent: the agent answers the same default, so a
// device fresh from the factory reads values inside the parameters' ranges.
struct key_default {
    const char* key;
    const char* text;
};
// Used by get_pvalue only when a key is absent. The default is answered but not written to the
// store, so a key stored with an empty value does not get it.
const key_default kKeyDefaults[] = {
    {"4507", "300"},  // PeriodicInformInterval, as the voice daemon loads it
    {"4519", "2000"}, // CWMPRetryIntervalMultiplier, the engine's retry default
    // SIP.UserAgentPort of the four profiles, as the voice daemon loads them
    {"40", "5060"},
    {"740", "6060"},
    {"640", "7060"},
    {"613", "8060"},
};

const char* default_of(const char* key)
{
    for (const key_default& d : kKeyDefaults)
        if (strcmp(d.key, key) == 0)
            return d.text;
    return nullptr;
}

// A node without a type matches no type name; case does not matter.
bool type_is(const cwmp::pattern_node* node, const char* type)
{
    return node->type && strcasecmp(node->type, type) == 0;
}


// "true" and "t" count in any case, and so does "1"; null and other texts are false. set_pvalue
// relies on this to store just "1" or "0".
bool is_true_text(const char* v)
{
    return v && (strcasecmp(v, "true") == 0 || strcasecmp(v, "t") == 0 || strcmp(v, "1") == 0);
}

// The IPv4 address of an interface; false when it cannot be read.
bool interface_address(const char* interface, struct in_addr* out, bool* no_socket)
{
    *no_socket = false;
    // The socket is only a handle for the ioctl; nothing is connected or sent. Failing to get one
    // is reported apart through no_socket, because get_ip_address_local answers that case
    // differently.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *no_socket = true;
        return false;
    }
    struct ifreq request;
    memset(&request, 0, sizeof request);
    copy_text(request.ifr_name, interface, IFNAMSIZ - 1);
    int rc = ioctl(fd, SIOCGIFADDR, &request);
    // Closed before the result is tested, so the failure path gives the descriptor back too.
    close(fd);
    if (rc < 0)
        return false;
    *out = reinterpret_cast<const struct sockaddr_in*>(&request.ifr_addr)->sin_addr;
    return true;
}

} // namespace

// ---- session flags ----------------------------------------------------------

int cpe_get_need_reboot() { return g_need_reboot; }
void cpe_set_need_commit(int n) { g_need_commit = n; }
int cpe_get_need_commit() { return g_need_commit; }
int is_acs_discovery_enabled() { return g_acs_discovery; }
void cpe_set_acs_discovery(int n) { g_acs_discovery = n; }

void cpe_set_upgrade_pending(int n) { g_upgrade_pending = n; }
int cpe_get_upgrade_pending() { return g_upgrade_pending; }
void cpe_set_need_reboot(int n) { g_need_reboot = n; }

// With all equal to 0 a deferred restart and the discovery setting survive; any other value drops
// them as well.
void cpe_clear_session_flags(int all)
{
    g_need_reboot = 0;
    g_need_commit = 0;
    g_upgrade_pending = 0;
    if (all) {
        g_deferred_reboot = 0;
        g_acs_discovery = 0;
    }
}

// ---- hooks ------------------------------------------------------------------

int cpe_before_session(cwmp_engine* engine, int) { return cpe_prepare_inform_parameters(engine); }

int cpe_prepare_inform_parameters(cwmp_engine* engine)
{
    // The engine handed in gives way to g_cwmp when the two differ, so the names reach the list of
    // the agent's own engine.
    if (g_cwmp && engine != g_cwmp) {
        CWMP_ERROR("The key pointer have been changed!!!!!");
        engine = g_cwmp;
    }
    int rc = 0;
    for (const char* name : g_fixed_inform_parameters)
        rc = cwmp::cwmp_parameter_list(engine, name);
    return rc;
}

int cpe_after_session(cwmp_engine*)
{
    // The key is written only when it is absent or not already "0", so a session that finds it at
    // "0" causes no commit. The commit itself is left to cpe_session_end, so this hook has to run
    // before it.
    const char* done = nvram_get("4501");
    if (!done || strcmp(done, "0") != 0) {
        nvram_set("4501", "0");
        g_need_commit = 1;
    }
    return 0;
}

// The store is asked on every call, so an upgrade begun by another process is seen at once. An
// absent key or a text that is no number counts as 0, not upgrading.
int cpe_is_upgrading()
{
    const char* v = nvram_get("New_firmware_request");
    return v ? atoi(v) : 0;
}

namespace {

int upgrading() { return cpe_is_upgrading(); }

// A refused restart: logged, and answered to the ACS when a session is
// running (the Reboot and FactoryReset requests were refused by their
// responders already while the upgrade ran; this is an upgrade begun
// since).
void refuse_restart(cwmp_engine* engine)
{
    CWMP_INFO("Device is upgrading, won't reboot");
    if (engine && engine->in_session)
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_REQUEST_DENIED, "Device is upgrading");
}

} // namespace

int cpe_session_end(cwmp_engine* engine)
{
    // Exchange reads and clears the flag in one step, so a request for a commit that arrives
    // during nvram_commit stays set for the next session end. The commit comes before both restart
    // paths because a restart ends the process.
    if (g_need_commit.exchange(0))
        nvram_commit();
    int upgrade = upgrading();
    // A restart held back at an earlier session end is done now that the upgrade is over. The flag
    // is cleared first, and normally cpe_reboot_safe does not return.
    if (g_deferred_reboot && !upgrade) {
        g_deferred_reboot = 0;
        CWMP_DEBUG("Do the blocked reboot");
        cpe_reboot_safe(engine);
        return 0;
    }
    if (!g_need_reboot)
        return 0;
    // The request is moved to the deferred flag before the upgrade is looked at. If an upgrade is
    // running, or begins before cpe_reboot_safe makes its own test, the flag stays set and a later
    // session end tries again. If the restart goes ahead, the flag ends with the process.
    g_deferred_reboot = 1;
    g_need_reboot = 0;
    if (upgrade) {
        CWMP_DEBUG("Will reboot when firmware upgrade finish");
        return 0;
    }
    cpe_reboot_safe(engine);
    return 0;
}

namespace {

// The flags as they were when the running request began its changes.
struct saved_flags {
    // True between begin and commit or rollback; a rollback without a begin leaves the flags
    // alone.
    bool held = false;
    int need_reboot = 0;
    int need_commit = 0;
};
saved_flags g_before_request; // session thread only

} // namespace

int cpe_begin_transaction(cwmp_engine*)
{
    // Saves the flags so that a request that fails half way does not leave its own restart or
    // commit behind. This must run before the request's first setter.
    g_before_request.held = true;
    g_before_request.need_reboot = g_need_reboot;
    g_before_request.need_commit = g_need_commit;
    return 0;
}

int cpe_commit_transaction(cwmp_engine*)
{
    g_before_request.held = false;
    return 0;
}

int cpe_rollback_transaction(cwmp_engine*)
{
    // Puts back the flags, not stored values. With need_reboot 0 at the begin, a setter that
    // raised it to 1 is undone to 0; if an earlier request had already made it 1, it stays 1.
    if (g_before_request.held) {
        g_need_reboot = g_before_request.need_reboot;
        g_need_commit = g_before_request.need_commit;
    }
    g_before_request.held = false;
    return 0;
}

// Returns only when an upgrade forbids the restart; otherwise the process ends here.
int cpe_reboot_safe(cwmp_engine* engine, void*)
{
    if (upgrading()) {
        refuse_restart(engine);
        return 0;
    }
    CWMP_INFO("Save all data, going to reboot.");
    // The engine's data is flushed first and the file systems are synced after it, so that what
    // the flush wrote is covered by the sync. The three seconds give the writes time to finish.
    cwmp::cwmp_flush(engine);
    sync();
    cwmp::thread_sleep(3000);
    CWMP_INFO("Reboot device!");
    qv_reboot_standin("reboot");
    // Ends the process at once, without exit handlers or static destructors, so whatever must be
    // kept has to be written before this point.
    _exit(0);
}

// Unlike cpe_reboot_safe this neither flushes nor waits. cpe_factory_reset ends here, so no flush
// of engine data follows the erase.
int cpe_reboot(cwmp_engine* engine)
{
    if (upgrading()) {
        refuse_restart(engine);
        return 0;
    }
    qv_reboot_standin("reboot");
    _exit(0);
}

// ---- factory reset ----------------------------------------------------------

namespace {

// One key that survives a factory reset. A longer stored value is cut to length: with a limit of
// 4, "12345" comes back as "1234".
struct kept_key {
    const char* key;
    size_t length; // the longest value kept
};

// In the order they are written back after the erase.
const kept_key kLanGroup[] = {
    {"5001", 2},  {"111", 49}, {"5002", 49}, {"5003", 49}, {"110", 49}, {"112", 32}, {"113", 64},
    {"150", 6},   {"151", 6},  {"152", 6},   {"153", 6},   {"154", 6},  {"155", 6},  {"156", 6},
    {"157", 6},   {"158", 6},  {"159", 6},   {"160", 6},   {"161", 6},  {"162", 6},  {"163", 6},
    {"164", 6},   {"165", 6},  {"166", 6},   {"167", 6},   {"168", 6},  {"169", 6},  {"170", 6},
    {"171", 6},   {"172", 6},  {"173", 6},
};
const kept_key kNetwork[] = {
    {"8", 4},  {"9", 4},  {"10", 4}, {"11", 4}, {"12", 4}, {"13", 4}, {"14", 4}, {"15", 4}, {"16", 4},
    {"17", 4}, {"18", 4}, {"19", 4}, {"20", 4}, {"21", 4}, {"22", 4}, {"23", 4}, {"24", 4}, {"25", 4},
    {"26", 4}, {"27", 4}, {"28", 4}, {"92", 4}, {"93", 4}, {"94", 4}, {"95", 4},
};
const kept_key kManagement[] = {
    {"82", 64},   {"83", 64},   {"269", 255}, {"1409", 2}, {"4504", 64}, {"4505", 64},
    {"4503", 255}, {"4506", 2}, {"4507", 32}, {"4511", 64}, {"4512", 64},
};
// Models whose LAN settings a factory reset does not keep.
const char* const kNoLanModels[] = {"KB811",   "KB812",   "KB814",   "VLQ2024", "VLQ2032",
                                    "VLQ7324", "VLQ7332", "VLQ7348", "MDR3124"};
// For this OEM id a factory reset reads none of the tables above, so nothing is written back.
constexpr int kResetAllOem = 18;

using kept_values = std::vector<std::pair<std::string, std::string>>;

// Values are copied into strings because the store is erased before they are written back. An
// absent key is skipped, so the reset does not create it with an empty value.
void read_kept(const kept_key* keys, size_t count, kept_values* out)
{
    for (size_t i = 0; i < count; ++i) {
        const char* v = nvram_get(keys[i].key);
        if (v)
            out->emplace_back(keys[i].key, std::string(v, strnlen(v, keys[i].length)));
    }
}

// An empty string stands for a key that was not stored; the reset uses this for its trace lines
// only.
std::string kept(const kept_values& values, const char* key)
{
    for (const auto& v : values)
        if (v.first == key)
            return v.second;
    return std::string();
}

// A listed name may stand anywhere in the model text, in any case, so "kb811-x" does not keep its
// LAN settings. An empty model name matches nothing and keeps them.
bool keeps_lan(const char* model)
{
    for (const char* m : kNoLanModels)
        if (strcasestr(model, m))
            return false;
    return true;
}

} // namespace

int cpe_factory_reset(cwmp_engine* engine, void*)
{
    // Tested before anything is stopped or erased, so a refused reset leaves the device as it was.
    if (upgrading()) {
        refuse_restart(engine);
        return 0;
    }
    // The periodic informs and the TR-111 part are shut down first, so that they do not work on a
    // store that is being emptied.
    cwmp::periodic_stop(engine);
    cwmp::tr111_close(engine);
    CWMP_DEBUG("OEM IS %d", g_oem_id);
    kept_values lan;
    kept_values others;
    if (g_oem_id == kResetAllOem) {
        CWMP_INFO("Ostelka OEM id, reset all data!!");
    } else {
        // The kept values must be in memory before nvram_erase_all; what is not read here is lost.
        read_kept(kNetwork, sizeof kNetwork / sizeof kNetwork[0], &others);
        read_kept(kManagement, sizeof kManagement / sizeof kManagement[0], &others);
        CWMP_DEBUG("for WAN port devices, we need to keep the LAN settings too");
        char model[32] = "";
        get_prod_model(model, sizeof model - 1);
        if (keeps_lan(model)) {
            CWMP_DEBUG("keep LAN settings For KB612 KB613 VLQ2004 VLQ2008");
            read_kept(kLanGroup, sizeof kLanGroup / sizeof kLanGroup[0], &lan);
            CWMP_DEBUG("sub_netmask %s", kept(lan, "110").c_str());
            CWMP_DEBUG("dhcp_base_ip %s", kept(lan, "111").c_str());
            CWMP_DEBUG("dhcp_ip_lease_time %s", kept(lan, "112").c_str());
            CWMP_DEBUG("dmz_ip %s", kept(lan, "113").c_str());
        }
    }
    // The erase reports every watched key: none of it is a change to tell.
    g_stop_monitor = 1;
    nvram_erase_all();
    for (const auto& v : lan)
        nvram_set(v.first.c_str(), v.second.c_str());
    for (const auto& v : others)
        nvram_set(v.first.c_str(), v.second.c_str());
    // The values written back need this commit of their own, since the restart below does not go
    // through cpe_session_end.
    nvram_commit();
    sync();
    cwmp::thread_sleep(1000);
    // The database copy in the store is gone with the rest.
    return cpe_reboot(engine);
}

// ---- OEM operations -----------------------------------------------------------

namespace {

// Gives -1 while there is no engine, otherwise the result of starting the session. The event is
// raised before the session is started so that this session can report it.
int raise_and_start(const char* what, uint32_t event)
{
    CWMP_DEBUG("%s", what);
    if (!g_cwmp)
        return -1;
    cwmp::cwmp_event(g_cwmp, event, nullptr);
    return cwmp::cwmp_session_async(g_cwmp);
}

} // namespace

int cpe_vestra_relogin() { return raise_and_start("VESTRA -- RELOGIN", cwmp::CWMP_EVENT_BOOT); }
int cpe_vestra_check_version() { return raise_and_start("VESTRA -- CHECK_VERSION", cwmp::CWMP_EVENT_CHECK_VERSION); }
int cpe_vestra_account_change()
{
    return raise_and_start("VESTRA -- ACCOUNT_CHANGE", cwmp::CWMP_EVENT_ACCOUNT_CHANGE);
}

// ---- configuration store --------------------------------------------------

const char* nvram_get_data(const char* key, char* buffer, int length)
{
    // The buffer gets the value cut to length - 1 characters, but the returned pointer is the
    // store's own uncut value, or null when the key is absent. With a 2-byte buffer and "300"
    // stored, the buffer holds "3" and the result still reads "300".
    if (!buffer || length <= 0) {
        CWMP_WARNING("NVRAM get with invalid parameters");
        return nullptr;
    }
    memset(buffer, 0, static_cast<size_t>(length));
    const char* value = key && *key ? nvram_get(key) : nullptr;
    if (value)
        copy_text(buffer, value, static_cast<size_t>(length - 1));
    return value;
}

int nvram_set_data(const char* key, const char* value) { return nvram_set(key, value); }
int nvram_commit_data() { return nvram_commit(); }
int nvram_set_notification_data(const char* key) { return nvram_set_notification(key); }
int nvram_unset_notification_data(const char* key) { return nvram_unset_notification(key); }
int nvram_check_notification_data(const char* key) { return nvram_check_notification(key); }

// Takes the node's index from 0, not its id from 1. A valid index always asks for a commit, and
// for a restart only if the node carries CPE_DATA_NEEDREBOOT: data flags 0x42 contain 0x40 and
// give 1, while 0x2 gives 0. An index outside the tree changes no flag and gives 0.
int cpe_check_parameter_need_reboot(int node_index)
{
    int result = 0;
    uint32_t flags = 0;
    const char* value = "";
    cwmp::pattern_tree* tree = g_cwmp && g_cwmp->tree ? g_cwmp->tree : g_pattern;
    if (tree && node_index >= 0 && node_index < tree->count) {
        const cwmp::pattern_node& node = tree->nodes[node_index];
        flags = node.data_flags;
        value = node.value ? node.value : "";
        g_need_commit = 1;
        if (flags & CPE_DATA_NEEDREBOOT) {
            g_need_reboot = 1;
            result = 1;
        }
    }
    CWMP_DEBUG("%s::flag(%x),value(%s), ret(%d)!\n", "cpe_check_parameter_need_reboot", flags, value, result);
    return result;
}

// ---- generic handlers -------------------------------------------------------

int get_pvalue(cwmp_engine* engine, uint16_t id, const char* name)
{
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value)
        return request_denied(engine);
    CWMP_TRACE("pn => %s, nvram list => %s", name ? name : "", node->value);
    char key[kKeyMax + 1];
    key_of(engine, node, name, key);
    // Only the returned pointer is used below, so this buffer may be too small for the value.
    char buffer[2];
    const char* stored = nvram_get_data(key, buffer, sizeof buffer);
    // Null means absent, not empty. With key 4507 absent the text becomes "300", and an
    // unsignedInt node answers 300.
    if (!stored)
        stored = default_of(key);
    if (type_is(node, "unsignedInt"))
        return cwmp::cwmp_retui(engine, stored ? static_cast<unsigned>(strtoul(stored, nullptr, 10)) : 0u);
    // Booleans are kept as "1" or "0" by set_pvalue, hence the numeric test here.
    if (type_is(node, "boolean"))
        return cwmp::cwmp_retbool(engine, stored ? atoi(stored) != 0 : 0);
    if (type_is(node, "int"))
        return cwmp::cwmp_reti(engine, stored ? atoi(stored) : 0);
    if (type_is(node, "dateTime"))
        return cwmp::cwmp_rets(engine, stored ? stored : kDateTimeNone);
    return cwmp::cwmp_rets(engine, stored ? stored : "");
}

int set_pvalue(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node)
        return request_denied(engine);
    char key[kKeyMax + 1] = "";
    if (node->value)
        key_of(engine, node, name, key);
    // Without a key there is no place to store the value, so the request is denied before any
    // write and before a flag is raised.
    if (!key[0])
        return request_denied(engine);
    char text[24];
    int stored = 0;
    // Numbers are parsed and printed again, so the store holds one plain form: "007" is stored as
    // "7", and null as "0".
    if (type_is(node, "unsignedInt")) {
        snprintf(text, sizeof text, "%u", value ? static_cast<unsigned>(strtoul(value, nullptr, 10)) : 0u);
        stored = nvram_set_data(key, text);
    } else if (type_is(node, "boolean")) {
        stored = nvram_set_data(key, is_true_text(value) ? "1" : "0");
    } else if (type_is(node, "int")) {
        snprintf(text, sizeof text, "%d", value ? atoi(value) : 0);
        stored = nvram_set_data(key, text);
    } else if (type_is(node, "string")) {
        stored = nvram_set_data(key, value ? value : "");
    }
    if (stored != 0) {
        // Answered 9002: a value the store did not take is never reported as set.
        CWMP_ERROR("Cannot store %s in key %s", name ? name : "", key);
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_INTERNAL_ERROR, "Cannot store the value of %s", name ? name : "");
        return -1;
    }
    // Ids count from 1 and node indexes from 0. The caller gets 1 when the change needs a reboot
    // and 0 when it does not; -1 above means that a fault was already sent.
    return cpe_check_parameter_need_reboot(id - 1);
}

int get_static_value(cwmp_engine* engine, uint16_t id, const char* name)
{
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value)
        return request_denied(engine);
    // A fixed text may be long (DeviceSummary); lists hold short entries.
    const char* text = node->value;
    char entry[256];
    if (strchr(node->value, '!')) {
        // A failed list lookup leaves an empty text, which reads as 0, false or an empty string
        // according to the type.
        if (get_n_value(node->value, get_option_index(engine, name), entry, sizeof entry) != 0)
            entry[0] = 0;
        text = entry;
    }
    if (type_is(node, "unsignedInt"))
        return cwmp::cwmp_retui(engine, static_cast<unsigned>(strtoul(text, nullptr, 10)));
    // Fixed values come from the data model file, where a true boolean is spelled "true"; a "1"
    // there reads as false, unlike in get_pvalue.
    if (type_is(node, "boolean"))
        return cwmp::cwmp_retbool(engine, strcasecmp(text, "true") == 0);
    if (type_is(node, "int"))
        return cwmp::cwmp_reti(engine, atoi(text));
    if (type_is(node, "string") || type_is(node, "dateTime"))
        return cwmp::cwmp_rets(engine, text);
    return 0;
}

int cpe_special_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    // Only the ParameterKey may be set this way. The id is turned back into its full name for the
    // comparison, and any other parameter gives -1 without a fault being sent.
    char flat[cwmp::PATTERN_NAME_MAX + 1];
    if (!node_of(engine, id) || !cwmp::cwmp_get_param_name(engine, id, flat) ||
        strcmp(flat, "Device.ManagementServer.ParameterKey") != 0)
        return -1;
    return set_pvalue(engine, id, name, value);
}

int get_fault_code(cwmp_engine* engine, uint16_t, const char*)
{
    CWMP_INFO("FaultCode is %s...", g_fault_code);
    return cwmp::cwmp_rets(engine, g_fault_code);
}

int set_fault_code(cwmp_engine* engine, uint16_t, const char*, const char* value)
{
    if (!value) {
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_REQUEST_DENIED, "Invalid value!");
        return -1;
    }
    // Longer texts are cut to 7 characters; "9002" fits whole.
    copy_text(g_fault_code, value, sizeof g_fault_code - 1);
    return 0;
}

// ---- device information ---------------------------------------------------

int get_prod_class_local(char* buffer, int length)
{
    if (!buffer || length <= 0)
        return -1;
    CWMP_DEBUG("%s vlq73xx!", "get_prod_class_local");
    read_board_file(kDevAlias, buffer, static_cast<size_t>(length - 1));
    // The file's line end is no part of the product class (it would reach
    // the Inform's DeviceId).
    buffer[strcspn(buffer, "\r\n")] = 0;
    return 0;
}

int get_hardware_version_local(char* buffer, int length)
{
    if (!buffer || length <= 0)
        return -1;
    if (!read_board_file(kDevRev, buffer, static_cast<size_t>(length - 1)))
        return -1;
    // Cuts at the first line end. Without one, strcspn gives the full length and the terminator is
    // just written over itself.
    buffer[strcspn(buffer, "\r\n")] = 0;
    return 0;
}

char* get_pure_mac_address(const char* interface, char* buffer, int size)
{
    // On any failure the buffer is left as it was, so a caller must set it beforehand to tell
    // failure from success; create_serial_number starts with an empty text for this reason.
    if (!interface || !buffer || size <= 0)
        return buffer;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return buffer;
    struct ifreq request;
    memset(&request, 0, sizeof request);
    copy_text(request.ifr_name, interface, IFNAMSIZ - 1);
    int rc = ioctl(fd, SIOCGIFHWADDR, &request);
    close(fd);
    if (rc < 0)
        return buffer;
    auto* b = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    // Six bytes make 12 lower-case hex digits without separators, plus the terminator: the bytes
    // 0, 26, 43, 60, 77, 94 become "001a2b3c4d5e".
    char text[13];
    snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    copy_text(buffer, text, static_cast<size_t>(size - 1));
    return buffer;
}

// The caller owns the result and must free it. When out is given it receives the same pointer, not
// a second copy, so it must be freed only once. The text is empty when the address of eth0 cannot
// be read.
char* create_serial_number(char** out)
{
    char serial[13] = "";
    get_pure_mac_address("eth0", serial, sizeof serial);
    char* copy = strdup(serial);
    if (out)
        *out = copy;
    return copy;
}

int get_manufacturer(cwmp_engine* engine, uint16_t, const char*)
{
    if (!g_oem_info.manufacturer[0])
        return 0;
    return cwmp::cwmp_rets(engine, g_oem_info.manufacturer);
}

int get_manufacturer_oui(cwmp_engine* engine, uint16_t, const char*)
{
    return cwmp::cwmp_rets(engine, g_oem_info.oui[0] ? g_oem_info.oui : "00E4A7");
}

int get_prod_class(cwmp_engine* engine, uint16_t, const char*)
{
    // The board file is read only while no product class is known. The result stays in g_oem_info,
    // so later calls answer from there.
    if (!g_oem_info.product_class[0])
        get_prod_class_local(g_oem_info.product_class, sizeof g_oem_info.product_class);
    return cwmp::cwmp_rets(engine, g_oem_info.product_class);
}

int get_hardware_version(cwmp_engine* engine, uint16_t, const char*)
{
    char text[64] = "";
    int rc = get_hardware_version_local(text, sizeof text);
    cwmp::cwmp_rets(engine, text);
    return rc == 0 ? 0 : -1;
}

int get_serial_number(cwmp_engine* engine, uint16_t, const char*)
{
    // A stored serial number has priority; the one made from the MAC address is used only when the
    // stored text is absent or empty.
    char serial[64];
    nvram_get_data("8206", serial, sizeof serial);
    if (serial[0])
        return cwmp::cwmp_rets(engine, serial);
    char* made = create_serial_number(nullptr);
    int rc = cwmp::cwmp_rets(engine, made ? made : "");
    free(made);
    return rc;
}

int get_ip_address_local(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return -1;
    char interface[IFNAMSIZ] = "";
    get_network_interface(interface, IFNAMSIZ - 1);
    struct in_addr addr;
    bool no_socket = false;
    // Only a missing socket is an error. An interface without an address gives 0 and leaves the
    // buffer alone, which is why get_ip_address starts with an empty text.
    if (!interface_address(interface, &addr, &no_socket))
        return no_socket ? -1 : 0;
    // s_addr is in network byte order, so its bytes in memory are already in printing order on any
    // processor.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
    snprintf(buffer, static_cast<size_t>(size), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return 0;
}

int get_ip_address(cwmp_engine* engine, uint16_t, const char*)
{
    char text[50] = "";
    get_ip_address_local(text, sizeof text);
    return cwmp::cwmp_rets(engine, text);
}

// ---- management server ------------------------------------------------------

char* cpe_normalize_acs_url(const char* text, char* out)
{
    char url[256];
    int port;
    if (strncasecmp(text, "https://", 8) == 0) {
        copy_text(url, text, 255);
        port = 443;
    } else if (strncasecmp(text, "http://", 7) == 0) {
        copy_text(url, text, 255);
        port = 80;
    } else {
        // The 7 characters of the scheme and at most 248 of the text make 255, which with the
        // terminator fills url exactly.
        snprintf(url, sizeof url, "http://%.248s", text);
        port = 80;
    }
    if (strchr(url, ':') == strrchr(url, ':')) {
        // One ':' only (the scheme's): the default port goes after the host.
        bool secure = strncasecmp(url, "https://", 8) == 0;
        const char* host = url + (secure ? 8 : 7);
        const char* slash = strchr(host, '/');
        // Splits the text at the first '/' after the scheme to put the port between host and path.
        // For "acs/tr" the host is "acs" and the rest "/tr", giving "acs:80/tr" behind the scheme;
        // with https the port is 443.
        std::string h = slash ? std::string(host, static_cast<size_t>(slash - host)) : std::string(host);
        std::string rest = slash ? std::string(slash) : std::string();
        // Holds the longest url, 255 characters, plus ":443" without loss; the copy back cuts the
        // result to 255 again.
        char rebuilt[300];
        snprintf(rebuilt, sizeof rebuilt, "%s%s:%d%s", secure ? "https://" : "http://", h.c_str(), port,
                 rest.c_str());
        copy_text(url, rebuilt, 255);
    }
    int slashes = 0;
    for (const char* p = url; *p; ++p)
        slashes += *p == '/';
    // Two slashes belong to the scheme, so fewer than three means there is no path and a '/' is
    // added. The length test keeps room for it and the terminator.
    if (slashes < 3 && strlen(url) < 255)
        strcat(url, "/");
    // The caller's buffer must hold 256 bytes.
    copy_text(out, url, 255);
    return out;
}

int get_acs_url(cwmp_engine* engine, uint16_t id, const char*)
{
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value)
        return 0;
    char text[256];
    // The store keeps the address as it was entered; only the answer is normalized.
    nvram_get_data(node->value, text, sizeof text);
    CWMP_DEBUG("ACS URL org is %s", text);
    char url[256];
    cpe_normalize_acs_url(text, url);
    CWMP_DEBUG("ACS URL is %s", url);
    return cwmp::cwmp_rets(engine, url);
}

int get_connection_request_url(cwmp_engine* engine, uint16_t id, const char*)
{
    char interface[IFNAMSIZ] = "";
    get_network_interface(interface, IFNAMSIZ - 1);
    struct in_addr addr;
    addr.s_addr = 0;
    bool no_socket = false;
    if (!interface_address(interface, &addr, &no_socket))
        addr.s_addr = 0;
    unsigned port = 7547;
    cwmp::pattern_node* node = node_of(engine, id);
    if (node && node->value) {
        char text[16];
        // The default port stays in use unless the store holds a text that is not empty.
        if (nvram_get_data(node->value, text, sizeof text) && text[0])
            port = static_cast<unsigned>(strtoul(text, nullptr, 10));
    }
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
    char url[64];
    snprintf(url, sizeof url, "http://%u.%u.%u.%u:%u/cpe", b[0], b[1], b[2], b[3], port);
    return cwmp::cwmp_rets(engine, url);
}

int get_periodic_inform_time(cwmp_engine* engine, uint16_t id, const char*)
{
    cwmp::pattern_node* node = node_of(engine, id);
    char text[64] = "";
    if (node && node->value)
        nvram_get_data(node->value, text, sizeof text);
    // An empty stored text is answered like an absent one, so clearing the value through
    // set_periodic_inform_time reads back as the unknown time.
    return cwmp::cwmp_rets(engine, text[0] ? text : kDateTimeNone);
}

int set_periodic_inform_time(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    cwmp::pattern_node* node = node_of(engine, id);
    if (node && node->value)
        nvram_set_data(node->value, value ? value : "");
    return cpe_check_parameter_need_reboot(id - 1);
}

// Gives 1 when the ACS address differs from the one recorded in key 8213 and that record was not
// empty. Both texts are cut to 255 characters, so long addresses still compare alike.
int cpe_check_acs_address()
{
    char current[256];
    char original[256];
    nvram_get_data("4503", current, sizeof current);
    nvram_get_data("8213", original, sizeof original);
    CWMP_TRACE("current ACS: %s", current);
    CWMP_TRACE("original ACS: %s", original);
    // An empty or unchanged address leaves the record alone; a difference in case only is no
    // change.
    if (!current[0] || strcasecmp(current, original) == 0)
        return 0;
    int result;
    if (original[0]) {
        CWMP_INFO("ACS address have been changed!!!! Need to send '0 BOOTSTRAP'");
        result = 1;
    } else {
        CWMP_INFO("Orignal ACS address is empty");
        result = 0;
    }
    // The new address is recorded on first use and on a change, so each change is reported once:
    // with "a" recorded and "b" current the first call gives 1, the next one 0.
    nvram_set("8213", current);
    return result;
}

} // namespace cpe
