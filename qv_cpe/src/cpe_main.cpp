/*
 * Brings the agent process up and then polls once a second. cpe_main works in a fixed order: log,
 * data model, signal handling, pattern tree, engine, handlers, database. cpe_init then loads saved
 * settings and sees that an ACS URL exists, and cpe_prepare_events queues the event that the first
 * session reports. The settings store links the steps: values are read from it by key, and changes
 * are either committed or marked as owing a commit. If the model file, the tree, the engine or an
 * ACS URL cannot be had, the running mark goes back to "0" and start-up ends.
 */
#include "cpe_main.h"
#include "cpe_node.h"

#include "cpe_data.h"
#include "cpe_ddb_copy.h"
#include "cpe_device.h"
#include "cpe_dp_builder.h"
#include "cpe_config_file.h"
#include "cpe_func.h"
#include "cpe_health.h"
#include "cpe_mgmt.h"
#include "cpe_monitor.h"
#include "cpe_upgrade.h"
#include "cpe_voice.h"
#include "cwmp/control.h"
#include "cwmp/ddb.h"
#include "cwmp/events.h"
#include "cwmp/modules/icmp_diag.h"
#include "cwmp/modules/periodic.h"
#include "cwmp/modules/tr111.h"
#include "cwmp/modules/transfer_diag.h"
#include "cwmp/notify.h"
#include "cwmp/params.h"
#include "cwmp/sys.h"
#include "cwmp/tls.h"
#include "cwmp/transfers.h"
#include "cwmp/variables.h"
#include "nvram.h"
#include "qv_root.h"

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <climits>
#include <string>
#include <strings.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

namespace cpe {

namespace {

// Sized for the bracketed version: "[", at most 13 characters, "]" and the terminator make exactly
// 16 bytes.
char g_log_tag[16] = "[0.0.0.0]";
// Must stay static, because openlog keeps the pointer it is given instead of copying the text.
char g_syslog_ident[48] = "";
std::atomic<int> g_log_level{5};
// Passes of the main loop so far; it picks out every 30th pass for the slower checks.
int g_pass = 0;
// Seconds of network up time; counted once the agent's objects are set up.
std::atomic<unsigned> g_network_up_time{0};
// Set by cpe_init; until then the passes do not add to the up time.
std::atomic<bool> g_network_up_counting{false};
// Set in the signal handler and taken back on the main thread by report_continue.
std::atomic<bool> g_continued{false};
// The User-Agent text lives as long as the process.
char g_user_agent[64] = "";

constexpr const char* kCaFile = "/tmp/cpe_cacert.pem";

// The change reports the agent asks for at start.
const char* const kWatchedKeys[] = {
    "New_firmware_updated",         "New_firmware_request", "208", "GatewayManufacturerOUI", "GatewayProductClass",
    "GatewaySerialNumber",          "ACSURL",               "ProvisioningCode", "CWMPRetryMinimumWaitInterval",
    "CWMPRetryIntervalMultiplier",
};

// Writes text to a device path, replacing the file; false when it cannot be
// created.
bool write_device_file(const char* device_path, const char* text, size_t length)
{
    // Callers name files as the device knows them; qv_path turns that into the path really opened.
    std::string path = qv_path(device_path);
    qv_make_parent_dirs(path);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // A short write is remembered, not returned at once, so that the file is still closed.
    bool ok = fwrite(text, 1, length, f) == length;
    // fclose flushes the buffered data, so a full disk may show up only here; its result counts as
    // much as that of fwrite.
    return fclose(f) == 0 && ok;
}

void on_sigcont(int) { g_continued = true; }

// Reports the SIGCONT seen since the last call (logging is not done in the
// signal handler itself).
void report_continue()
{
    // Reading and clearing in one atomic step means a signal that arrives in between is not lost.
    if (g_continued.exchange(false))
        CWMP_DEBUG("Continue CPE");
}

// The last accepted UDP connection-request timestamp, kept in the store.
constexpr const char* kTr111TsKey = "tr111_last_ts";
uint32_t load_tr111_ts()
{
    char text[16];
    nvram_get_data(kTr111TsKey, text, sizeof text);
    return static_cast<uint32_t>(strtoul(text, nullptr, 10));
}
void save_tr111_ts(uint32_t ts)
{
    // The largest 32-bit value, 4294967295, has ten digits and fits with its terminator.
    char text[16];
    snprintf(text, sizeof text, "%u", ts);
    nvram_set_data(kTr111TsKey, text);
    // Only marks the commit as owed; the store is not committed for each accepted request.
    cpe_set_need_commit(1);
}

int count_char(const char* text, char c)
{
    int n = 0;
    for (; *text; ++text)
        n += *text == c;
    return n;
}

} // namespace

// ---- log ----------------------------------------------------------------------

bool cpelog_format(int level, const char* text, char* out, int size)
{
    // Rejects a level outside DEBUG to ERROR before out is touched, so out holds nothing new when
    // the result is false.
    if (!text || level < cwmp::CWMP_LOG_DEBUG || level > cwmp::CWMP_LOG_ERROR || size <= 0)
        return false;
    char word[12] = "";
    int n = 0;
    const char* p = text;
    while (isalpha(static_cast<unsigned char>(*p)) && n < 11)
        word[n++] = *p++;
    word[n] = 0;
    // Skips the letters of a word longer than 11, which would otherwise be taken for the start of
    // the position.
    while (isalpha(static_cast<unsigned char>(*p)))
        ++p;
    while (*p == ' ')
        ++p;
    // The bracketed source position and its colon.
    while (*p && *p != ' ' && *p != '\n')
        ++p;
    while (*p == ' ')
        ++p;
    // Only the first line of the text is kept, since one call makes one syslog line.
    size_t rest = strcspn(p, "\n");
    if (rest > 511)
        rest = 511;
    snprintf(out, static_cast<size_t>(size), "%s %s %.*s", word, g_log_tag, static_cast<int>(rest), p);
    return true;
}

void cpelog(int level, const char* text)
{
    int priority;
    switch (level) {
    case cwmp::CWMP_LOG_TRACE: return;
    case cwmp::CWMP_LOG_DEBUG: priority = LOG_DEBUG; break;
    case cwmp::CWMP_LOG_INFO: priority = LOG_INFO; break;
    case cwmp::CWMP_LOG_WARNING: priority = LOG_WARNING; break;
    case cwmp::CWMP_LOG_ERROR: priority = LOG_ERR; break;
    default: printf("Unknown syslog level\n"); return;
    }
    // Large enough for the longest result: 11 letters, a space, a 15-character tag, a space, 511
    // characters of text and the terminator make 540.
    char line[600];
    if (!cpelog_format(level, text, line, sizeof line))
        return;
    qv_log_line(LOG_USER | priority, line);
}

int get_log_level()
{
    char text[3];
    nvram_get_data("208", text, sizeof text);
    // atoi gives 0 for text without a leading number, so an empty key also falls outside 1..4 and
    // ends as 5.
    int level = atoi(text);
    if (level < 1 || level > 4)
        level = 5;
    g_log_level = level;
    return level;
}

int cpelog_init()
{
    // The store may hold a longer version than the tag can show; "%.13s" cuts it so that the
    // closing bracket still fits.
    char version[32];
    if (nvram_get_data("cpe_version", version, sizeof version))
        snprintf(g_log_tag, sizeof g_log_tag, "[%.13s]", version);
    else
        copy_text(g_log_tag, "[0.0.0.0]", sizeof g_log_tag - 1);
    nvram_get_data("syslog_id", g_syslog_ident, sizeof g_syslog_ident);
    // Without a configured ident openlog gets nullptr and the C library picks its own; the log
    // file line below needs a name and falls back to "qv_cpe".
    openlog(g_syslog_ident[0] ? g_syslog_ident : nullptr, LOG_ODELAY, LOG_USER);
    qv_log_ident(g_syslog_ident[0] ? g_syslog_ident : "qv_cpe");
    return get_log_level();
}

void cpelog_close() { closelog(); }

int syslog_level_monitor(const char* key)
{
    if (!key || strcmp(key, "208") != 0)
        return -1;
    // Re-reads the key instead of taking a value from the caller, so a new threshold applies
    // without a restart.
    cwmp::cwmp_set_log_level(get_log_level());
    return 0;
}

// ---- start-up -----------------------------------------------------------------

int get_data_model_path(char** argv, char* path, int size)
{
    if (!path || size <= 0)
        return -1;
    char key[65];
    nvram_get_data("8204", key, sizeof key);
    // Emptied first, so that without a configured path the first attempt is skipped.
    path[0] = 0;
    if (key[0]) {
        // A configured path is a device path.
        std::string placed = qv_path(key);
        copy_text(path, placed.c_str(), static_cast<size_t>(size - 1));
    }
    CWMP_DEBUG("Path of external data model is %s", path);
    if (path[0]) {
        // Opening the file for reading is the test; existence alone would not show that the model
        // can be read.
        if (FILE* f = fopen(path, "r")) {
            fclose(f);
            return 0;
        }
    }
    std::string program = argv && argv[0] ? argv[0] : "";
    size_t slash = program.rfind('/');
    // "/usr/bin/agent" gives "/usr/bin/dataModel"; a program name without a slash gives
    // "./dataModel"; "/agent" gives "/dataModel".
    std::string dir = slash == std::string::npos ? "." : program.substr(0, slash);
    copy_text(path, (dir + "/dataModel").c_str(), static_cast<size_t>(size - 1));
    CWMP_DEBUG("The external data model is not available. Now using is %s", path);
    if (FILE* f = fopen(path, "r")) {
        fclose(f);
        return 0;
    }
    CWMP_DEBUG("Fail to get the data model !!!!");
    return -1;
}

char* cpe_complete_acs_url(const char* text, char* out, int size)
{
    // A URL that already has a scheme is copied unchanged, with no port or path added.
    if (strncasecmp(text, "http://", 7) == 0 || strncasecmp(text, "https://", 8) == 0) {
        copy_text(out, text, static_cast<size_t>(size - 1));
        return out;
    }
    std::string url = std::string("http://") + text;
    if (url.size() > 255)
        url.resize(255);
    if (count_char(url.c_str(), ':') < 2)
        url += ":80";
    if (count_char(url.c_str(), '/') < 3)
        url += "/";
    copy_text(out, url.c_str(), static_cast<size_t>(size - 1));
    return out;
}

void cpe_init(cwmp_engine* engine, cwmp::pattern_tree*)
{
    cpe_clear_session_flags(1);
    cpe_clean_notification_list();
    special_array_init(engine);
    // The three routines fill in missing settings and report whether they wrote. The sum saves a
    // commit on a start where nothing was written. stun_nvram_init also takes the copies that the
    // change monitors compare with, so it must run before changes are handled.
    int written = password_nvram_init();
    written += object_nvram_init();
    written += stun_nvram_init();
    if (written > 0)
        nvram_commit();
    cpe_init_org_ip();
    for (const char* key : kWatchedKeys)
        cpe_watch_monitor_key(key);

    char url[256];
    nvram_get_data("4503", url, sizeof url);
    CWMP_INFO("ACS URL----------------------%s", url);
    // The agent cannot go on without an ACS URL, so discovery runs here and start-up waits for its
    // result.
    if (!url[0]) {
        CWMP_INFO("No default ACS URL, start the ACS Discovery function.");
        cpe_set_acs_discovery(1);
        if (cpe_acs_discovery(0) != 0) {
            CWMP_ERROR("Can not get an ACS URL, just exit!");
            // The engine goes first and g_cwmp is cleared right after, so that nothing reached
            // from here on finds a pointer to a deleted engine.
            cwmp::cwmp_delete(engine);
            g_cwmp = nullptr;
            cpelog_close();
            nvram_set(":cpe_running", "0");
            CWMP_ERROR("TR069 Exit!");
            exit(0);
        }
        // Discovery leaves its result in the store, so the key is read again.
        nvram_get_data("4503", url, sizeof url);
    }
    if (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "https://", 8) != 0) {
        char full[256];
        cpe_complete_acs_url(url, full, sizeof full);
        // The completed URL is set through the engine's parameter and not written straight to the
        // key.
        cwmp::special_spv(engine, cwmp::CWMP_SPECIAL_ACS_URL, full, 0);
    }
    // From here on each main-loop pass counts as one second of up time.
    g_network_up_counting = true;
    cpe_create_nvram_monitor();
    cpe_register_nvram_monitor(engine);
    // While the bootstrap is owed (key 4501 not "0") a change of the LAN
    // address starts a session of its own.
    const char* done = nvram_get("4501");
    if (!done || strcmp(done, "0") != 0)
        cwmp::cwmp_set_notification(engine, "Device.LAN.IPAddress", 2);
}

void cpe_prepare_events(cwmp_engine* engine, int at_start)
{
    // Only at start: called for a new ACS URL, this runs on the main thread
    // while a session may run, and that session's reboot, commit and
    // accepted firmware upgrade are owed at its end (or when its transfer
    // starts), which clears them.
    if (at_start == 1)
        cpe_clear_session_flags(0);
    char lan[50] = "";
    get_ip_address_local(lan, sizeof lan);
    const char* done = nvram_get("4501");
    // cpe_check_acs_address is asked only when key 4501 is "0", because the first two tests
    // already decide the other cases.
    bool bootstrap = !done || strcmp(done, "0") != 0 || cpe_check_acs_address() == 1;
    if (bootstrap) {
        // Events already queued are dropped, so BOOTSTRAP is put into an empty queue.
        cwmp::events_clear(engine, cwmp::CWMP_EVENT_ALL);
        cwmp::cwmp_event(engine, cwmp::CWMP_EVENT_BOOTSTRAP, nullptr);
    } else {
        cwmp::cwmp_event(engine, cwmp::CWMP_EVENT_BOOT, nullptr);
        // Key 8212 holds the LAN address last recorded. It is replaced before the notification, so
        // the next start compares with the new address and does not report the same change again.
        const char* last = nvram_get("8212");
        if (last && strcmp(last, lan) != 0) {
            nvram_set("8212", lan);
            cpe_set_need_commit(1);
            CWMP_INFO("IP address have been changed!!!! Need to send session");
            cwmp::cwmp_notify(engine, "Device.LAN.IPAddress");
            cwmp::cwmp_notify_commit_async(engine);
        }
    }
    // With no recorded address there is nothing to compare with, so the present one is stored
    // without a notification.
    if (!nvram_get("8212")) {
        nvram_set("8212", lan);
        cpe_set_need_commit(1);
    }
    if (at_start == 1)
        cwmp::transfers_load(engine);
    // A session with BOOT or BOOTSTRAP is due in either case, so a waiting periodic event is not
    // carried along.
    cwmp::events_clear(engine, cwmp::CWMP_EVENT_PERIODIC);
    // At start main asks for the first session itself, with its periodic
    // install (cpe_main).
    if (at_start != 1)
        cwmp::cwmp_session_async(engine);
}

unsigned cpe_network_up_time() { return g_network_up_time; }

void cpe_main_loop_pass()
{
    report_continue();
    ++g_pass;
    // With the one-second sleep this comes round about every 30 seconds, the first time on pass 30
    // and not at once.
    if (g_pass % 30 == 0) {
        // The event and both memory values are queued before the session is requested, so that the
        // session finds them.
        if (cpe_mem_check() == 1 && g_cwmp) {
            cwmp::cwmp_event(g_cwmp, cwmp::CWMP_EVENT_MEM_FULL, nullptr);
            cwmp::cwmp_parameter_list(g_cwmp, "Device.DeviceInfo.MemoryStatus.Total");
            cwmp::cwmp_parameter_list(g_cwmp, "Device.DeviceInfo.MemoryStatus.Free");
            cwmp::cwmp_session_async(g_cwmp);
        }
        cpe_check_ip_address();
        if (cwmp::get_total_fail_time() > 500)
            cpe_acs_discovery(1);
    }
    if (g_network_up_counting)
        ++g_network_up_time;
    // Unlike the checks above this runs on every pass, so a changed key is noticed after about a
    // second.
    if (g_cwmp)
        cpe_check_nvram_monitor(g_cwmp);
}

namespace {

void cpu_check_control()
{
    char text[16];
    nvram_get_data("cpe_cpu_check", text, sizeof text);
    // A reference to the counter itself, so the changes below last from one pass to the next.
    int& interval = cpe_cpu_interval();
    if (text[0] == '1') {
        // The check runs when the counter steps from 0 to -1. From 0 that is this very pass; from
        // 3 it goes 2, 1, 0, -1 and runs on the fourth.
        if (--interval == -1)
            cpe_cpu_check(g_cwmp);
    } else if (text[0] == '0' || text[0] == 0) {
        // Switched off or unset puts the counter back to 0, so switching on again runs the check
        // on the next pass. Any other text leaves the counter as it is.
        interval = 0;
    }
}

} // namespace

int cpe_main(int, char** argv)
{
    // Each failure return below, and the exit in cpe_init, must set this back to "0", or the agent
    // would still be shown as running.
    nvram_set(":cpe_running", "1");
    nvram_set(":cpe_version", CPE_VERSION);
    {
        char oem[16];
        nvram_get_data("oem_id", oem, sizeof oem);
        g_oem_id = atoi(oem);
    }
    // Runs before cpelog becomes the handler, so that the first engine line already has its ident
    // and tag.
    cpelog_init();
    cwmp::cwmp_set_log_level(cwmp::CWMP_LOG_DEBUG);
    cwmp::cwmp_set_log_handler(cpelog);

    // Host paths of the program are longer than the device's 64 bytes.
    char path[PATH_MAX];
    if (get_data_model_path(argv, path, sizeof path) != 0) {
        nvram_set(":cpe_running", "0");
        return -1;
    }
    // Allows a core file of any size after a crash. The result is not checked, so if the system
    // refuses, the start goes on with the inherited limit.
    struct rlimit core = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &core);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    // Must be installed before the pause below: pause returns only after a signal handler has run,
    // and SIGCONT without a handler would not end it.
    sa.sa_handler = on_sigcont;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCONT, &sa, nullptr);

    char model[32] = "";
    get_prod_model(model, sizeof model - 1);
    if (strstr(model, "PNT417")) {
        write_device_file("/tmp/cpe_preload", "", 0);
        pause();
        report_continue();
    }
    write_device_file("/tmp/cpe_continued", "", 0);

    uint32_t seed = 0;
    qv_random_bytes(&seed, sizeof seed);
    // Zero is also what remains when no random bytes were delivered; the clock then gives the
    // seed.
    if (seed == 0)
        seed = static_cast<uint32_t>(qv_time(nullptr));
    cwmp::sys_srandom(seed);

    g_pattern = cpe_dp_build(path);
    if (!g_pattern) {
        CWMP_ERROR("Pattern is NULL");
        nvram_set(":cpe_running", "0");
        return -1;
    }
    cwmp::cwmp_set_QLX(is_QLX());
    g_cwmp = cwmp::cwmp_new();
    if (!g_cwmp) {
        nvram_set(":cpe_running", "0");
        return -1;
    }
    cwmp_engine* engine = g_cwmp;
    // At most 40 characters of name, " CPE-", the 8-character version and the terminator: 54 bytes
    // of the 64.
    snprintf(g_user_agent, sizeof g_user_agent, "%.40s CPE-%s", g_oem_name, CPE_VERSION);
    cwmp::cwmp_set_http_user_agent(engine, g_user_agent);

    std::string ca(2048, '\0');
    nvram_get_data("8220", &ca[0], static_cast<int>(ca.size()));
    // Cuts the buffer to the text read, so that the zero padding does not end up in the CA file.
    ca.resize(strlen(ca.c_str()));
    if (!ca.empty() && write_device_file(kCaFile, ca.data(), ca.size()))
        cwmp::sys_ssl_config(1, kCaFile, nullptr);
    else
        cwmp::sys_ssl_config(0, nullptr, nullptr);
    cwmp::cwmp_set_proto(engine, 0);

    // The handlers are in place before a session is asked for, so the first one already finds
    // them.
    cwmp::cwmp_register_handler(engine, cwmp::CWMP_HANDLER_BEFORE_SESSION, cpe_before_session);
    cwmp::cwmp_register_handler(engine, cwmp::CWMP_HANDLER_AFTER_SESSION, cpe_after_session);
    cwmp::cwmp_register_handler(engine, cwmp::CWMP_HANDLER_SESSION_END, cpe_session_end);
    cwmp::cwmp_register_handler(engine, cwmp::CWMP_HANDLER_REBOOT, cpe_reboot_safe);
    cwmp::cwmp_register_handler(engine, cwmp::CWMP_HANDLER_FACTORY_RESET, cpe_factory_reset);
    cwmp::cwmp_register_handler(engine, cwmp::CWMP_HANDLER_DOWNLOAD_START, cpe_download_start);
    cwmp::cwmp_register_handler(engine, cwmp::CWMP_HANDLER_CHECK_UPGRADE, cpe_check_upgrade);
    cwmp::cwmp_register_handler(engine, cwmp::CWMP_HANDLER_DOWNLOAD_END, cpe_download_end);
    cwmp::cwmp_register_handler(engine, cwmp::CWMP_HANDLER_UPLOAD, cpe_upload);
    cwmp::cwmp_register_handler(engine, cwmp::CWMP_HANDLER_BEGIN_TRANSACTION, cpe_begin_transaction);
    cwmp::cwmp_register_handler(engine, cwmp::CWMP_HANDLER_COMMIT_TRANSACTION, cpe_commit_transaction);
    cwmp::cwmp_register_handler(engine, cwmp::CWMP_HANDLER_ROLLBACK_TRANSACTION, cpe_rollback_transaction);
    cwmp::cwmp_register_handler(engine, cwmp::CWMP_HANDLER_SET_NOTIFICATION, cpe_set_notification);
    cwmp::cwmp_register_handler(engine, cwmp::CWMP_HANDLER_BEFORE_SPV, cpe_pause_notif);
    cwmp::cwmp_register_handler(engine, cwmp::CWMP_HANDLER_AFTER_SPV, cpe_renotif);
    cwmp::cwmp_set_upgrading_function(cpe_is_upgrading);

    cwmp::cwmp_set_status_function(cpe_get_need_reboot);

    cwmp::cwmp_open_pattern(engine, g_pattern);
    // The diagnostics parameters (download, upload, ping, trace route) are
    // answered by the engine itself.
    cwmp::tr143_transfer_install(engine);
    cwmp::tr143_icmp_install(engine);
    // The database file is restored from its copy in the store at open and
    // copied back after every write.
    cwmp::ddb_set_copy_functions(cpe_load_nvram_ddb, cpe_save_nvram_ddb);
    cwmp::cwmp_open_ddb(engine, DDB_FILE);
    // Needs the tree and the database opened above, since it sets parameters and notifications
    // through the engine.
    cpe_init(engine, g_pattern);
    write_device_file("/tmp/qv_cpe", CPE_REVISION, strlen(CPE_REVISION));
    cpe_prepare_events(engine, 1);
    // Set before the install, so that the module can reach the stored timestamp from its start.
    cwmp::tr111_set_timestamp_store(load_tr111_ts, save_tr111_ts);
    // The value comes from the copy that stun_nvram_init filled inside cpe_init, so this test
    // cannot move above that call.
    if (get_org_stun_enable() > 0)
        cwmp::tr111_install(engine);
    // The first session is asked for only now, under the session mutex that
    // the periodic install reads the tree with: a session running before it
    // would hold that mutex to its end and keep the main thread (and with it
    // the change monitor) away from its loop for the whole first session.
    // Asked for first, the first session still runs before a periodic job
    // that falls due at once.
    bool locked = cwmp::sem_lock(&engine->session_mtx) == 0;
    cwmp::cwmp_session_async(engine);
    cwmp::periodic_install(engine);
    if (locked)
        cwmp::sem_unlock(&engine->session_mtx);

    for (;;) {
        cpe_main_loop_pass();
        // The sleep comes on top of the work of a pass, so the up time counts passes and can lag
        // slightly behind the clock.
        cwmp::thread_sleep(1000);
        cpu_check_control();
    }
}

} // namespace cpe
