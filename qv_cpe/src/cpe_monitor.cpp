/*
 * Turns change reports about stored keys into value changes of the parameters built on those keys.
 * cpe_create_nvram_monitor has to open the queues before cpe_register_nvram_monitor announces the
 * own queue, builds the notification list and switches the reports on. After that
 * cpe_check_nvram_monitor takes one message and cpe_process_nvram_change matches its key against
 * the listed nodes, while cpe_set_notification, cpe_pause_notif and cpe_renotif change which keys
 * report. Both sides share g_list and g_in_use under g_list_mutex, and store and engine calls are
 * made outside that lock.
 */
#include "cpe_monitor.h"
#include "cpe_node.h"

#include "cpe_data.h"
#include "cpe_dp_builder.h"
#include "cpe_func.h"
#include "cpe_instance.h"
#include "cpe_main.h"
#include "cpe_mgmt.h"
#include "cpe_nvram.h"
#include "cpe_upgrade.h"
#include "cpe_voice.h"
#include "cwmp/mem.h"
#include "cwmp/notify.h"
#include "nvram.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace cpe {

// Atomic so that another thread can set it without a lock; cpe_process_nvram_change reads it once
// per report, so a report already being handled runs to its end.
std::atomic<int> g_stop_monitor{0};

namespace {

// Both queue ids stay negative until cpe_create_nvram_monitor has run; registration and the poll
// test for that and give up early.
std::atomic<int> g_service_queue{-1};
std::atomic<int> g_own_queue{-1};

// The notification list: node indexes, CPE_NOTIFICATION_FREE for a free
// entry; its capacity is its size, g_in_use the entries taken.
std::mutex g_list_mutex;
std::vector<uint16_t> g_list;
// Equals the number of entries in g_list that are not CPE_NOTIFICATION_FREE, so both must change
// together under g_list_mutex; list_add relies on it to decide when to grow.
int g_in_use = 0;

// Keys the key monitors need (never unwatched by attribute changes).
std::mutex g_monitor_keys_mutex;
// Keys are inserted and not erased, so a key put here stays protected from unwatch for the life of
// the process.
std::set<std::string> g_monitor_keys;

constexpr int kNameText = 256;
// Longest value text keys_of and check_object_param_notif take when it has no '!' list; strnlen
// stops there even if no terminator was met.
constexpr size_t kValueText = 255;
// The shorter limit spv_keys applies to the same kind of text, for the writes of
// SetParameterValues.
constexpr size_t kSpvKeyText = 31;

bool is_parameter(const cwmp::pattern_node* node) { return node && (node->flags & cwmp::CWMP_PATTERN_PARAMETER); }

// The keys one instance of parameter id stands for: the entry of its key
// list (a concrete name) or its value text, each ','-group split.
std::vector<std::string> keys_of(cwmp_engine* engine, uint16_t id, const char* name)
{
    std::vector<std::string> keys;
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value)
        return keys;
    std::string text;
    if (strchr(node->value, '!')) {
        char key[kNameText] = "";
        if (get_object_n_pvalue(engine, id, name, key, sizeof key) != 0)
            return keys;
        text = key;
    } else {
        text.assign(node->value, strnlen(node->value, kValueText));
    }
    return cpe_group_items(text.c_str());
}

// Calls visit with every concrete name of parameter id: the instance groups
// of its tables filled in, or its own name.
void for_each_instance(cwmp_engine* engine, uint16_t id, const std::function<void(const char*)>& visit)
{
    char name[cwmp::PATTERN_NAME_MAX + 1];
    if (!cpe_node_name(engine, id, name))
        return;
    if (!strstr(name, "{i}")) {
        visit(name);
        return;
    }
    // Zeroed first because the result of the next call is not checked: a buffer it leaves
    // untouched then reads as empty text.
    std::vector<char> groups(4096, 0);
    get_object_instance_list(engine, id, groups.data(), groups.size());
    bool any = false;
    for (int n = 0;; ++n) {
        char group[32];
        if (get_n_value(groups.data(), n, group, sizeof group) != 0)
            break;
        any = true;
        char concrete[cwmp::PATTERN_NAME_MAX + 1];
        snprintf(concrete, sizeof concrete, "%s", name);
        // A group that is empty, does not fit or leaves an "{i}" unfilled is skipped, so visit
        // gets only fully concrete names; the remaining groups are still tried.
        if (!group[0] || fill_instance_ids(concrete, sizeof concrete, group) != 0 || strstr(concrete, "{i}")) {
            if (any)
                CWMP_DEBUG("%s change {i} fail", name);
            continue;
        }
        visit(concrete);
    }
}

// Puts node index into the list, growing it by ten entries when it is full;
// false when memory ran out (the list stays as it was).
bool list_add(uint16_t index)
{
    if (g_in_use + 1 > static_cast<int>(g_list.size())) {
        size_t grown = g_list.size() + CPE_NOTIFICATION_GROWTH;
        CWMP_DEBUG("Resize the notification list size from %d to %d!\n", static_cast<int>(g_list.size()),
                   static_cast<int>(grown));
        // A resize that throws leaves the vector unchanged, so g_list and g_in_use still agree
        // after the failure.
        try {
            g_list.resize(grown, CPE_NOTIFICATION_FREE);
        } catch (const std::bad_alloc&) {
            CWMP_ERROR("malloc error!");
            return false;
        }
    }
    for (size_t i = 0; i < g_list.size(); ++i) {
        if (g_list[i] == CPE_NOTIFICATION_FREE) {
            g_list[i] = index;
            ++g_in_use;
            CWMP_DEBUG("Notification Add to list %dth is: %d", static_cast<int>(i), index);
            return true;
        }
    }
    return false;
}

// Gives the lowest position holding index, or -1; the caller must hold g_list_mutex, and the
// position is good only until that lock is released.
int list_find(uint16_t index)
{
    for (size_t i = 0; i < g_list.size(); ++i)
        if (g_list[i] == index)
            return static_cast<int>(i);
    return -1;
}

// Reports off for a notified key, unless a key monitor needs it.
void unwatch(const char* key)
{
    if (cpe_is_monitor_key(key))
        return;
    nvram_unset_notification_data(key);
}

// The key of parameter id that SetParameterValues writes for name: the
// entry of its key list, or its value text.
std::vector<std::string> spv_keys(cwmp_engine* engine, uint16_t id, const char* name)
{
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value)
        return {};
    std::string text;
    if (strchr(node->value, '!')) {
        // Starts empty because the result of get_n_value is not checked; a lookup that writes
        // nothing then yields empty text instead of stack contents.
        char key[CPE_KEY_TEXT] = "";
        get_n_value(node->value, get_option_index(engine, name), key, sizeof key);
        text = key;
    } else {
        text.assign(node->value, strnlen(node->value, kSpvKeyText));
    }
    return cpe_group_items(text.c_str());
}

} // namespace

// ---- queues -------------------------------------------------------------------

int cpe_create_nvram_monitor()
{
    g_service_queue = open_queue(CPE_NVRAM_SERVICE_QUEUE);
    g_own_queue = open_queue(0);
    return g_own_queue;
}

int cpe_nvram_msg_register_user()
{
    if (g_service_queue < 0)
        return -1;
    // The message carries the own queue's id, which is how the service learns where to send
    // reports.
    cpe_nvram_msg msg = cpe_nvram_msg_register(g_own_queue);
    return send_message(g_service_queue, &msg, CPE_NVRAM_MSG_SIZE, g_own_queue);
}

int cpe_watch_monitor_key(const char* key)
{
    if (!key || !*key)
        return -1;
    {
        // The key is recorded before its reports are turned on, and the lock is dropped before the
        // store call, so an unwatch that checks after this point already leaves the key alone.
        std::lock_guard<std::mutex> guard(g_monitor_keys_mutex);
        g_monitor_keys.insert(key);
    }
    return nvram_set_notification_data(key);
}

bool cpe_is_monitor_key(const char* key)
{
    if (!key)
        return false;
    std::lock_guard<std::mutex> guard(g_monitor_keys_mutex);
    return g_monitor_keys.count(key) > 0;
}

int cpe_quiet_set(const char* key, const char* value)
{
    if (!key || !*key)
        return -1;
    // Only a key whose reports were on is switched off and on again; otherwise the write would
    // leave reports enabled that nobody asked for.
    int watched = nvram_check_notification_data(key) == 1;
    if (watched)
        nvram_unset_notification_data(key);
    int rc = nvram_set_data(key, value);
    // Done whether or not the write succeeded, so a failed write does not leave the key silent; rc
    // still carries the result of the write itself.
    if (watched)
        nvram_set_notification_data(key);
    return rc;
}

// ---- the list -----------------------------------------------------------------

int cpe_register_nvram_monitor(cwmp_engine* engine)
{
    // Runs before the engine check, so the queue is registered even when this returns -1 for want
    // of an engine or tree.
    cpe_nvram_msg_register_user();
    if (!engine || !engine->tree)
        return -1;
    // Names are collected first without the lock, since finding instances and reading attributes
    // calls into the engine; the list is then filled in one short locked step.
    std::vector<std::pair<uint16_t, std::string>> notified;
    // Node ids start at 1 while the list stores id - 1. The 32-bit counter also keeps the loop
    // from wrapping at 65535.
    for (uint32_t id = 1; id <= engine->tree->count; ++id) {
        cwmp::pattern_node* node = node_of(engine, static_cast<uint16_t>(id));
        if (!is_parameter(node))
            continue;
        for_each_instance(engine, static_cast<uint16_t>(id), [&](const char* name) {
            if (cwmp::cwmp_get_notification(engine, name) > 0)
                notified.emplace_back(static_cast<uint16_t>(id), name);
        });
    }
    {
        std::lock_guard<std::mutex> guard(g_list_mutex);
        // Ten spare entries follow the taken ones: 3 notified instances give a size of 13 with
        // g_in_use ending at 3. Anything listed before is discarded.
        g_list.assign(notified.size() + CPE_NOTIFICATION_GROWTH, CPE_NOTIFICATION_FREE);
        g_in_use = 0;
        for (const auto& n : notified) {
            CWMP_DEBUG("Notification enabled:%s!", n.second.c_str());
            g_list[static_cast<size_t>(g_in_use++)] = static_cast<uint16_t>(n.first - 1);
        }
    }
    for (const auto& n : notified) {
        cwmp::pattern_node* node = node_of(engine, n.first);
        // Such a parameter keeps its list entry but has no keys to watch, and
        // cpe_process_nvram_change skips it by the same flag.
        if (!(node->data_flags & CPE_DATA_PVALUE))
            continue;
        for (const std::string& key : keys_of(engine, n.first, n.second.c_str())) {
            CWMP_DEBUG("Set nvram notification:%s!", key.c_str());
            nvram_set_notification_data(key.c_str());
        }
    }
    CWMP_DEBUG("Notification list size:%d!", static_cast<int>(notified.size()));
    return 0;
}

// A later list_add still works: it finds size 0 and grows the list to ten entries.
void cpe_clean_notification_list()
{
    std::lock_guard<std::mutex> guard(g_list_mutex);
    g_list.clear();
    g_list.shrink_to_fit();
    g_in_use = 0;
}

// Copies from position 0 and returns the full size whatever was copied: with 13 entries and max 4,
// four are written and 13 is returned. A null out just asks for the size.
int cpe_notification_list(uint16_t* out, int max)
{
    std::lock_guard<std::mutex> guard(g_list_mutex);
    int n = 0;
    for (uint16_t entry : g_list)
        if (n < max && out)
            out[n++] = entry;
    return static_cast<int>(g_list.size());
}

int cpe_notification_capacity()
{
    std::lock_guard<std::mutex> guard(g_list_mutex);
    return static_cast<int>(g_list.size());
}

int cpe_notification_size()
{
    std::lock_guard<std::mutex> guard(g_list_mutex);
    return g_in_use;
}

// ---- reports ------------------------------------------------------------------

int cpe_check_nvram_monitor(cwmp_engine*)
{
    int own = g_own_queue;
    if (own < 0 || peek_message(own, 0) == 0)
        return 0;
    cpe_nvram_msg msg;
    memset(&msg, 0, sizeof msg);
    // A stopped monitor takes the report too, and drops it.
    if (read_message(own, 0, &msg, sizeof msg) < 0)
        return 0;
    // One byte longer than the message field, which leaves room for a terminator when the key
    // fills the field completely.
    char key[sizeof msg.u.key + 1];
    cpe_nvram_msg_key(msg, key, sizeof key);
    CWMP_DEBUG("Receive message OK:%ld,%s!", static_cast<long>(msg.type), key);
    return cpe_process_nvram_change(msg.type, key);
}

int cpe_process_nvram_change(long type, const char* key)
{
    if (!key || g_stop_monitor) {
        CWMP_DEBUG("Ingore this nvram change!");
        return 0;
    }
    // The key monitors, in this order: the ACS URL (4503), the firmware
    // upgrade result, the gateway, the ACS discovery settings, the voice
    // tables, then the connection-request, TR-111 and periodic settings
    // and the log level.
    if (reset_cpe_to_bootstrap(key) == 1 && g_cwmp)
        cpe_prepare_events(g_cwmp, 0);
    firmware_upgrade_result_monitor(key);
    gateway_info_monitor(key);
    acs_discovery_monitor(key);
    voiceprofile_enable_monitor(key);
    line_map_monitor(key);
    reconfigure_cpe_connreq(key);
    reconfigure_cpe_tr111(key);
    reconfigure_cpe_periodic(key);
    syslog_level_monitor(key);
    // Reports of other types have reached the key monitors by now but raise no value change, so a
    // monitor must not rely on the type having been checked.
    if (type != CPE_NVRAM_CHANGE)
        return 0;
    cwmp_engine* engine = g_cwmp;
    if (!engine)
        return 0;
    // The entries are copied: cwmp_notify waits for a running session, whose
    // hook 19 takes the list lock.
    std::vector<uint16_t> entries;
    {
        std::lock_guard<std::mutex> guard(g_list_mutex);
        CWMP_DEBUG("Notification total : %d", static_cast<int>(g_list.size()));
        CWMP_DEBUG("Notification size : %d", g_in_use);
        entries = g_list;
    }
    int raised = 0;
    for (uint16_t index : entries) {
        if (index == CPE_NOTIFICATION_FREE)
            continue;
        // Undoes the id - 1 stored in the list; entry 0 stands for node 1.
        cwmp::pattern_node* node = node_of(engine, static_cast<uint16_t>(index + 1));
        if (!node || !(node->data_flags & CPE_DATA_PVALUE))
            continue;
        char name[kNameText];
        // Ties the changed key back to a concrete parameter name; a nonzero result means this
        // entry has no match, and the search goes on because several parameters may use one key.
        if (get_instance_name(engine, key, static_cast<uint16_t>(index + 1), name, sizeof name) != 0)
            continue;
        cwmp::cwmp_notify(engine, name);
        CWMP_INFO("Going to send notification:(%s,%s)!", key, name);
        ++raised;
    }
    if (!raised)
        return 0;
    // One commit after the loop covers every name raised by this report, and none is made when
    // nothing matched.
    cwmp::cwmp_notify_commit_async(engine);
    return 1;
}

// ---- hooks ----------------------------------------------------------------------

int check_object_param_notif(cwmp_engine* engine, uint16_t id)
{
    if (!engine)
        return -1;
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value)
        return 0;
    auto any_watched = [](const std::string& entry) {
        for (const std::string& key : cpe_group_items(entry.c_str()))
            if (nvram_check_notification_data(key.c_str()) == 1)
                return true;
        return false;
    };
    if (!strchr(node->value, '!'))
        return any_watched(std::string(node->value, strnlen(node->value, kValueText))) ? 1 : 0;
    int instances = get_object_instance_num(engine, id);
    // A parameter outside a table reports no instances but may still have a first entry to look
    // at.
    if (instances < 1)
        instances = 1;
    int count = 0;
    for (int i = 0; i < instances; ++i) {
        char key[kNameText];
        if (get_n_value(node->value, i, key, sizeof key) == 0 && any_watched(key))
            ++count;
    }
    return count;
}

// Works on one concrete name, while the list knows only the node index, so instances of one table
// parameter are told apart through their keys' report state. Returns 0 in every case, including an
// unknown node or a null name.
int cpe_notification_changed(cwmp_engine* engine, uint16_t id, const char* name, int notification)
{
    CWMP_DEBUG("Notification changed: %s, %d!\n", name ? name : "", notification);
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !name)
        return 0;
    uint16_t index = static_cast<uint16_t>(id - 1);
    bool pvalue = node->data_flags & CPE_DATA_PVALUE;
    bool listed;
    {
        std::lock_guard<std::mutex> guard(g_list_mutex);
        listed = list_find(index) >= 0;
    }
    if (notification == 0) {
        CWMP_DEBUG("notification is 0!!!!!!!!!!!!!!!!!!!!!!!!!!");
        if (listed && pvalue) {
            // Counted before the keys below are unwatched, so this instance is still included: a
            // result of 2 means another instance is still watched and no entry is freed, while 1
            // means this is the last. Unwatching first would shift the count by one.
            bool free_entry = !strchr(node->value ? node->value : "", '!') || check_object_param_notif(engine, id) < 2;
            if (free_entry) {
                std::lock_guard<std::mutex> guard(g_list_mutex);
                // Looked up again because the lock was released after the first search and the
                // position may have changed.
                int at = list_find(index);
                if (at >= 0) {
                    g_list[static_cast<size_t>(at)] = CPE_NOTIFICATION_FREE;
                    --g_in_use;
                }
            }
            for (const std::string& key : keys_of(engine, id, name)) {
                CWMP_DEBUG("Unset notification: P%s!\n", key.c_str());
                unwatch(key.c_str());
            }
        }
    } else {
        CWMP_DEBUG("notification > 0!!!!!!!!!!!!!!!!!!!!!!!!!!");
        if (!pvalue) {
            CWMP_INFO("Can't notify not-pvalue parameters!");
        } else if (!listed || get_object_instance_num(engine, id) > 1) {
            for (const std::string& key : keys_of(engine, id, name)) {
                CWMP_DEBUG("Set notification: P%s !", key.c_str());
                nvram_set_notification_data(key.c_str());
            }
            std::lock_guard<std::mutex> guard(g_list_mutex);
            list_add(index);
        } else {
            CWMP_DEBUG("The item has been active, do nothing!!!!!!!!!!!!!!!!!!!!!!!!!!");
        }
    }
    {
        std::lock_guard<std::mutex> guard(g_list_mutex);
        CWMP_DEBUG("Current notification list size is:%d!\n", g_in_use);
    }
    return 0;
}

int cpe_set_notification(cwmp_engine* engine, uint16_t id, const char* name, int notification)
{
    CWMP_INFO("Set notif: %s as %d !", name ? name : "", notification);
    if (!engine || !name) {
        CWMP_WARNING("SPA parameter is invalid!");
        return -1;
    }
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node)
        return 0;
    if (is_parameter(node))
        return cpe_notification_changed(engine, id, name, notification);
    // An object: its parameters below, in tree order, each instance of them
    // inside the object the name gives.
    size_t prefix = strlen(name);
    // Relies on tree order: a node's descendants directly follow it, so the first node without
    // this object among its ancestors ends the loop.
    for (uint32_t child = id + 1u; child <= engine->tree->count; ++child) {
        cwmp::pattern_node* c = node_of(engine, static_cast<uint16_t>(child));
        bool inside = false;
        for (cwmp::pattern_node* up = cwmp::pattern_getparent(engine, c); up; up = cwmp::pattern_getparent(engine, up))
            if (up == node) {
                inside = true;
                break;
            }
        char schema[cwmp::PATTERN_NAME_MAX + 1] = "";
        cpe_node_name(engine, static_cast<uint16_t>(child), schema);
        if (!inside) {
            CWMP_DEBUG("while break");
            break;
        }
        if (!is_parameter(c)) {
            CWMP_DEBUG("OBJECT %s", schema);
            continue;
        }
        CWMP_DEBUG("PARAMETER %s", schema);
        // Asking for active notification on an object leaves out parameters that do not allow it,
        // without failing the whole request.
        if (notification == 2 && !(c->flags & cwmp::CWMP_PATTERN_ACTIVENOTIF)) {
            CWMP_DEBUG("Don't support active notification!");
            continue;
        }
        if (!(c->data_flags & CPE_DATA_PVALUE))
            continue;
        for_each_instance(engine, static_cast<uint16_t>(child), [&](const char* concrete) {
            // The subtree covers every instance of a table, so the given name narrows it: for
            // "A.B.2." the name "A.B.2.C" is changed and "A.B.1.C" is left alone.
            if (strncmp(concrete, name, prefix) == 0)
                cpe_notification_changed(engine, static_cast<uint16_t>(child), concrete, notification);
        });
    }
    return 0;
}

// Must be paired with cpe_renotif after the write, or the keys stay silent. The new value is not
// used.
int cpe_pause_notif(cwmp_engine* engine, uint16_t id, const char* name, const char*)
{
    if (!engine || !name)
        return -1;
    if (cwmp::notification_get(engine, name) <= 0)
        return 0;
    std::vector<std::string> keys = spv_keys(engine, id, name);
    if (keys.empty())
        CWMP_DEBUG("The pvalue is empty or is 4503!!!");
    for (const std::string& key : keys) {
        if (key == "4503") {
            CWMP_DEBUG("The pvalue is empty or is 4503!!!");
            continue;
        }
        CWMP_DEBUG("The pvalue is %s", key.c_str());
        // Goes straight to the store instead of through unwatch, so a key that a key monitor needs
        // is silenced too until cpe_renotif turns it back on.
        nvram_unset_notification_data(key.c_str());
    }
    return 0;
}

// Applies the same notification test and key lookup as cpe_pause_notif, so it restores the keys
// silenced there as long as neither changed in between. 4503 needs no exception here, as its
// reports were left on.
int cpe_renotif(cwmp_engine* engine, uint16_t id, const char* name)
{
    if (!engine || !name)
        return -1;
    if (cwmp::notification_get(engine, name) <= 0)
        return 0;
    for (const std::string& key : spv_keys(engine, id, name)) {
        CWMP_DEBUG("THE PVALUE IS %s", key.c_str());
        nvram_set_notification_data(key.c_str());
    }
    return 0;
}

} // namespace cpe
