/*
 * Turns an accepted firmware download into stored keys and a daemon start, then follows the
 * daemon's answers. cpe_download_start checks and stores the request through cpe_setup_upgrade,
 * which raises the pending flag; cpe_check_upgrade sees that flag and starts the daemon;
 * firmware_upgrade_result_monitor copies the daemon's two keys into the engine's flag and result;
 * cpe_download_end reads the result and reboots. The order matters: the keys must be complete
 * before the pending flag is raised. The parameter handlers at the end are independent of this
 * path.
 */
#include "cpe_upgrade.h"
#include "cpe_node.h"

#include "cpe_config_file.h"
#include "cpe_func.h"
#include "cpe_handlers.h"
#include "cpe_spawn.h"
#include "cwmp/faults.h"
#include "cwmp/mem.h"
#include "cwmp/modules/periodic.h"
#include "cwmp/transfers.h"
#include "nvram.h"
#include "qv_root.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace cpe {

namespace {

constexpr const char* kRequestKey = "New_firmware_request";
constexpr const char* kUpdatedKey = "New_firmware_updated";

// Writes key when its value changes (an absent or empty new value clears a
// stored key); true when it wrote.
bool update_key(const char* key, const char* value)
{
    const char* old = nvram_get(key);
    // Null and "" both mean "no value", so an absent key stays absent instead of being created
    // empty. The result tells the caller whether a commit is needed.
    bool has_new = value && *value;
    if (!old) {
        if (!has_new)
            return false;
    } else if (has_new && strcmp(old, value) == 0) {
        return false;
    }
    nvram_set(key, has_new ? value : nullptr);
    return true;
}

// The key of a node's value, nullptr when the node has none.
const char* node_key(cwmp_engine* engine, uint16_t id)
{
    if (!engine || !engine->tree || id == 0 || id > engine->tree->count)
        return nullptr;
    cwmp::pattern_node* node = cwmp::pattern_find_byid(engine, id);
    return node && node->value && node->value[0] ? node->value : nullptr;
}

int stored_number(const char* key, bool* present)
{
    char buffer[3];
    const char* v = key ? nvram_get_data(key, buffer, sizeof buffer) : nullptr;
    *present = v != nullptr;
    return v ? atoi(buffer) : 0;
}

// Stores the position of the matching name, ignoring case: with kVia, "http" is stored as "1". A
// node without a key or a null value is denied, while an unlisted name is an invalid value.
int set_code(cwmp_engine* engine, uint16_t id, const char* value, const char* const* names, int count)
{
    const char* key = node_key(engine, id);
    if (!key || !value) {
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_REQUEST_DENIED, "Request denied");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (strcasecmp(value, names[i]) == 0) {
            char text[12];
            snprintf(text, sizeof text, "%d", i);
            nvram_set_data(key, text);
            return cpe_check_parameter_need_reboot(id - 1);
        }
    }
    cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_INVALID_PARAMETER_VALUE, "Invalid Value");
    return -1;
}

// The position in these two lists is the number kept in the store, so reordering them would change
// the meaning of settings already saved.
const char* const kRules[] = {"AlwaysCheck", "CheckWhenFWPrefixSuffixChanges", "AlwaysSkip"};
const char* const kVia[] = {"TFTP", "HTTP", "HTTPS"};

} // namespace

void upgrade_split_url(const char* url, upgrade_target* out)
{
    *out = upgrade_target{};
    if (strncasecmp(url, "tftp://", 7) == 0)
        copy_text(out->mode, "0", 1);
    else if (strncasecmp(url, "https://", 8) == 0)
        copy_text(out->mode, "2", 1);
    else
        copy_text(out->mode, "1", 1);
    const char* rest = strstr(url, "://");
    rest = rest ? rest + 3 : url;
    // The last '/' is taken, so directories stay with the server part. The search begins after
    // "://", otherwise the slashes of the scheme would count for a url without a path.
    const char* slash = strrchr(rest, '/');
    if (!slash) {
        copy_text(out->server, rest, sizeof out->server - 1);
        return;
    }
    size_t n = static_cast<size_t>(slash - rest);
    // The slash does not end the string, so the length must stop at it as well as at the buffer's
    // end.
    copy_text(out->server, rest, n < sizeof out->server - 1 ? n : sizeof out->server - 1);
    copy_text(out->file, slash + 1, sizeof out->file - 1);
}

int cpe_setup_upgrade(const char* url, const char* username, const char* password, const char* note)
{
    if (!url)
        return -1;
    CWMP_DEBUG("Upgrade:(%s,%s)!\n", url, note ? note : "");
    // A firmware transfer holds the download flag away from -1 from its
    // acceptance to its end: a second one is refused for that whole time,
    // not only until the daemon starts.
    if (cpe_get_upgrade_pending() || cwmp::get_downloding_flag() != -1) {
        CWMP_DEBUG("Only one upgrade task could run!");
        return -2;
    }
    if (strncasecmp(url, "ftp://", 6) == 0) {
        CWMP_DEBUG("Upade not support FTP!!!!");
        return -1;
    }
    upgrade_target t;
    upgrade_split_url(url, &t);
    bool written = false;
    const char* mode = nvram_get(UPGRADE_MODE);
    if (mode && strcmp(mode, t.mode) != 0) {
        nvram_set(UPGRADE_MODE, t.mode);
        written = true;
    }
    written |= update_key(UPGRADE_SERVER, t.server);
    written |= update_key(UPGRADE_FILENAME, t.file);
    written |= update_key(UPGRADE_USERNAME, username);
    written |= update_key(UPGRADE_PASSWORD, password);
    // One commit covers the whole set of keys, and none is made when the same request comes again.
    if (written)
        nvram_commit();
    // Raised last: cpe_check_upgrade may start the daemon as soon as it sees this flag, and the
    // daemon needs the keys in place. It is raised even when no key changed, since repeating an
    // identical upgrade is a valid request.
    cpe_set_upgrade_pending(1);
    return written ? 1 : 0;
}

int cpe_download_start(cwmp_engine* engine, const char* file_type, uint32_t file_size, const char* url,
                       const char* username, const char* password, const char*, char*)
{
    CWMP_INFO("FUNC-Enter : %s(%s:%d)!\n", __func__, file_type ? file_type : "", static_cast<int>(file_size));
    if (!cwmp::transfer_is_firmware(file_type))
        return 0;
    int rc = cpe_setup_upgrade(url, username, password, "");
    // Refusals are negative; 0 and 1 are both acceptances and go on to the marks.
    if (rc < 0)
        return rc;
    // Marked only once accepted: the mark blocks reboot and factory reset.
    nvram_set(kRequestKey, "1");
    // The result of an earlier upgrade is put back to "0", so that it is not taken for the outcome
    // of this one.
    nvram_set(kUpdatedKey, "0");
    cwmp::periodic_stop(engine);
    cwmp::set_downloding_flag(1);
    cwmp::set_upgrade_result(0);
    return 2;
}

int is_provision_running()
{
    FILE* f = fopen(qv_path(PROVISION_LOCK).c_str(), "r");
    if (!f)
        return 0;
    char text[64] = "";
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    long pid = strtol(text, nullptr, 10);
    // A larger number would change its value in the cast to pid_t and could name another process.
    if (pid <= 0 || pid > INT_MAX)
        return 0;
    // A lock left behind by a daemon that ended may name a pid that another
    // process has taken since: only a process of the daemon's name counts.
    const char* name = strrchr(PROVISION_PROGRAM, '/') + 1;
    return qv_pid_is(static_cast<pid_t>(pid), name) ? 1 : 0;
}

int cpe_check_upgrade()
{
    if (!cpe_get_upgrade_pending())
        return 0;
    // The pending flag stays set while an earlier daemon runs, so a later call starts the new one.
    if (is_provision_running()) {
        CWMP_DEBUG("The provision is running, wait it stops!");
        return 1;
    }
    CWMP_DEBUG("************Start provision process************!");
    CWMP_DEBUG("Start provision process.");
    CWMP_DEBUG("Start provision daemon.");
    // argv[0] is the bare program name; the path to run is passed separately.
    const char* const argv[] = {"provision", nullptr};
    if (cpe_spawn_detached(PROVISION_PROGRAM, argv) < 0)
        CWMP_ERROR("Start provision process fail.");
    cpe_set_upgrade_pending(0);
    return 0;
}

int firmware_upgrade_result_monitor(const char* key)
{
    if (!key || (strcasecmp(key, kUpdatedKey) != 0 && strcasecmp(key, kRequestKey) != 0))
        return 0;
    char request[3];
    char result[3];
    const char* r = nvram_get_data(kRequestKey, request, sizeof request);
    const char* u = nvram_get_data(kUpdatedKey, result, sizeof result);
    CWMP_DEBUG("Provision state is %s, result is %s!!!!!!!", r ? request : "", u ? result : "");
    // Both keys are read whichever one changed. Until both hold a text, the flag and the result
    // stay as they are.
    if (!r || !u || !request[0] || !result[0])
        return 0;
    // The result is set before the flag, so the flag does not announce an end whose result has yet
    // to be stored.
    cwmp::set_upgrade_result(atoi(result));
    int state = atoi(request);
    // -1 is the idle value that cpe_setup_upgrade tests for, so it is not copied: that would admit
    // a second download before the transfer is finished. A request of "0" sets the flag to 0,
    // which still refuses one.
    if (state != -1)
        cwmp::set_downloding_flag(state);
    if (state == 0 || state == -1) {
        // The upgrade has ended: its credentials do not stay in the store.
        bool cleared = update_key(UPGRADE_USERNAME, nullptr);
        cleared |= update_key(UPGRADE_PASSWORD, nullptr);
        if (cleared)
            nvram_commit();
    }
    return 0;
}

int cpe_download_end(cwmp_engine* engine, const char* file, const char* file_type)
{
    CWMP_TRACE("FUNC-Enter : %s(%s:%s)!", __func__, file ? file : "", file_type ? file_type : "");
    if (!file_type)
        return 0;
    if (cwmp::transfer_is_firmware(file_type)) {
        int result = cwmp::get_upgrade_result();
        // Results 1 and 2 ask for a reboot first; with another result the firmware branch just
        // returns 1.
        if (result == 1 || result == 2) {
            CWMP_INFO("Reboot after provision done!");
            cpe_reboot_safe(engine);
        }
        return 1;
    }
    if (strcasecmp(file_type, cwmp::__cwmp_file_type_web_content) == 0)
        return 1;
    if (strcasecmp(file_type, cwmp::__cwmp_file_type_vendor_configuration_file) == 0)
        return cpe_load_config_file(file);
    return 0;
}

// ---- parameter handlers -------------------------------------------------------------

int get_upgrade_rule(cwmp_engine* engine, uint16_t id, const char*)
{
    bool present = false;
    int n = stored_number(node_key(engine, id), &present);
    // An absent key, or a number other than 1 and 2, reads as "AlwaysCheck".
    return cwmp::cwmp_rets(engine, present && (n == 1 || n == 2) ? kRules[n] : kRules[0]);
}

int set_upgrade_rule(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    return set_code(engine, id, value, kRules, 3);
}

int get_upgrade_via(cwmp_engine* engine, uint16_t id, const char*)
{
    const char* key = node_key(engine, id);
    char buffer[16];
    const char* v = key ? nvram_get_data(key, buffer, sizeof buffer) : nullptr;
    if (!v || !buffer[0])
        return cwmp::cwmp_rets(engine, kVia[0]);
    int n = atoi(buffer);
    // "2" reads as "HTTPS", but a stored text such as "abc", or a number above 2, is returned as
    // it stands. The digit test is needed because atoi gives 0 for "abc", which would read as
    // "TFTP".
    bool number = strspn(buffer, "0123456789") == strlen(buffer);
    if (number && n >= 0 && n <= 2)
        return cwmp::cwmp_rets(engine, kVia[n]);
    return cwmp::cwmp_rets(engine, buffer);
}

int set_upgrade_via(cwmp_engine* engine, uint16_t id, const char*, const char* value)
{
    return set_code(engine, id, value, kVia, 3);
}

} // namespace cpe
