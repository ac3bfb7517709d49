// Parameters and runs of the download and upload throughput diagnostics,
// and the list of local interfaces.
#include "transfer_diag.h"

#include "icmp_diag.h"

#include "../cwmp.h"
#include "../events.h"
#include "../faults.h"
#include "../mem.h"
#include "../patterns.h"
#include "../sched.h"
#include "../sys.h"
#include "../transfers.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace cwmp {

// The order is fixed by progress(), which stores step - 5 as the index: step 7 gives 2,
// "Completed", and the highest download step, 10, gives 5, "Error_TransferFailed". Moving an entry
// changes the text reported for a step.
const char* const tr143_download_state_names[12] = {
    "None", "Requested", "Completed", "Error_InitConnectionFailed", "Error_NoResponse", "Error_TransferFailed",
    "Error_PasswordRequestFailed", "Error_LoginFailed", "Error_NoTransferMode", "Error_NoPASV",
    "Error_IncorrectSize", "Error_Timeout"};
// The first five texts match the download table; the two part at index 5. Upload steps stop at 9,
// so progress() reaches index 4, "Error_NoResponse", at the highest.
const char* const tr143_upload_state_names[12] = {
    "None", "Requested", "Completed", "Error_InitConnectionFailed", "Error_NoResponse",
    "Error_PasswordRequestFailed", "Error_LoginFailed", "Error_NoTransferMode", "Error_NoPASV", "Error_NoCWD",
    "Error_NoSTOR", "Error_NoTransferComplete"};

// tr143_transfer_install() hands out this buffer's address as the validator rule, so getlocalip()
// rewrites it in place and the rule follows without a new installation. All engines share the one
// text.
char g_string_enum[256];

namespace {

const char* const kRoots[] = {"Device.", "InternetGatewayDevice."};

// The order matters: tr143_transfer_install() attaches the interface rule by position, so
// "Interface" must stay at index 3 and the list must keep ten names.
const char* const kDownloadParams[] = {"DiagnosticsState", "AvailableInterfaceValue", "DownloadURL", "Interface",
                                       "ROMTime", "DSCP", "BOMTime", "EOMTime", "TestBytesReceived",
                                       "TotalBytesReceived"};
// These follow the ten download names in the node array, so "Interface" at index 3 here becomes
// node 13.
const char* const kUploadParams[] = {"DiagnosticsState", "AvailableInterfaceValue", "UploadURL", "Interface",
                                     "TestFileLength", "DSCP", "ROMTime", "BOMTime", "EOMTime", "TotalBytesSent"};

const char* leaf(const char* name)
{
    // A name without a dot is its own leaf. A name that ends in a dot gives an empty string, which
    // matches no key in the handlers.
    const char* dot = strrchr(name, '.');
    return dot ? dot + 1 : name;
}

int answer_time(cwmp_engine* engine, const tr143_time& t)
{
    // The arguments pass through a variadic call, so the cast fixes the type of the seconds as
    // time_t whatever type the record uses.
    return cwmp_ret(engine, "%m", static_cast<time_t>(t.sec), t.usec);
}

void clear_results(tr143_transfer_test& t)
{
    // URL, Interface and DSCP are settings and stay as they are. Going back to Requested is what
    // lets progress() record an ending again.
    t.ROMTime = t.BOMTime = t.EOMTime = tr143_time();
    t.bytes = 0;
    t.state = TR143_TRANSFER_REQUESTED;
}

// One progress step of a test; last_error is the highest failing step the
// test knows (10 for a download, 9 for an upload).
void progress(tr143_transfer_test& t, int step, uint32_t bytes, int last_error)
{
    // The first ending wins. In a download, step 9 turns state 1 into 4, "Error_NoResponse"; a
    // later 7 then finds the state no longer Requested and changes nothing. Step 10 in an upload
    // is above last_error and is dropped.
    if (step > 6) {
        if (step <= last_error && t.state == TR143_TRANSFER_REQUESTED)
            t.state = step - 5;
        return;
    }
    // Steps below 2 select no field and add no bytes, so they pass through without effect.
    tr143_time* field = step == 2 ? &t.ROMTime : step == 3 ? &t.BOMTime : step == 4 ? &t.EOMTime : nullptr;
    if (field) {
        sys_microtime now;
        get_sys_microtime(&now);
        field->sec = static_cast<long>(now.sec);
        field->usec = now.usec;
    } else if (step == 5 || step == 6) {
        // The count stops at its largest value rather than wrapping round.
        t.bytes = bytes > UINT32_MAX - t.bytes ? UINT32_MAX : t.bytes + bytes;
    }
}

int run_test(cwmp_engine* engine, bool download)
{
    // A result of -1 means there were no records to run with. A transfer that fails still returns
    // 0, because its outcome is told by the test's state and by the event.
    tr143_transfer_records* r = engine ? engine->transfer_diag : nullptr;
    if (!r)
        return -1;
    tr143_transfer_test& t = download ? r->download : r->upload;
    // The transfer gets this function as its measure callback, and the closing step below goes
    // through it too, so both kinds of step obey the same rules in progress().
    const transfer_measure_fn report = download ? tr143_download : tr143_upload;
    clear_results(t);
    if (download)
        CWMP_DEBUG("download.url => %s", t.URL.c_str());

    // A record that holds only the URL: no credentials, no local file.
    transfer_entry entry;
    // Zeroing the whole record leaves its other text fields as empty strings, and gives the fault
    // code and text logged after a failure a defined start.
    memset(&entry, 0, sizeof entry);
    snprintf(entry.url, sizeof entry.url, "%s", t.URL.c_str());
    transfer_io io{};
    io.local_file = nullptr;
    io.anonymous = true;
    io.measure = report;
    io.upload_length = r->TestFileLength; // the run's own copy, counted down
    io.max_bytes = 0;                     // nothing is kept: no limit

    const int kind = download ? 1 : 2;
    // The same number selects the target slot and is stored in the flag: 1 for a download, 2 for
    // an upload. The slot is filled before the flag is raised, so a connection that sees the flag
    // finds the interface and class of this run.
    sys_bind_target& target = g_tr143_target[kind];
    snprintf(target.Interface, sizeof target.Interface, "%s", t.Interface.c_str());
    target.DSCP = t.DSCP;
    g_tr143_flag = kind;
    int rc = download ? download_file_helper(engine, &entry, &io) : upload_file_helper(engine, &entry, &io);
    // A run that never made a plain TCP connection (no handler for the URL,
    // an https URL) leaves the flag set: the next connection, the ACS
    // session's, must not be bound to the test.
    g_tr143_flag = 0;
    if (rc != 0)
        CWMP_INFO("Diagnostics transfer failed: %d %s", static_cast<int>(entry.fault_code), entry.fault_string);
    // This closes a test that the transfer left Requested: 9 gives state 4, "Error_NoResponse",
    // and 7 gives state 2, "Completed". If the transfer already reported a more exact failing
    // step, that state stands.
    report(engine, rc != 0 ? 9 : 7, 0);
    const char* const* names = download ? tr143_download_state_names : tr143_upload_state_names;
    CWMP_DEBUG("%s diagnostics ended: %s, %u bytes", download ? "Download" : "Upload",
               names[t.state >= 0 && t.state < 12 ? t.state : 0], static_cast<unsigned>(t.bytes));
    // The event is raised before the session is asked for, so that the session has it to deliver.
    // This happens after failed runs as well.
    cwmp_event(engine, CWMP_EVENT_DIAGNOSTICS_COMPLETE, nullptr);
    cwmp_session_async(engine);
    return 0;
}

} // namespace

void tr143_download(cwmp_engine* engine, int step, uint32_t bytes)
{
    // The records are looked up again at each step, so a step that arrives without them is
    // ignored.
    if (engine && engine->transfer_diag)
        progress(engine->transfer_diag->download, step, bytes, 10);
}

void tr143_upload(cwmp_engine* engine, int step, uint32_t bytes)
{
    if (engine && engine->transfer_diag)
        progress(engine->transfer_diag->upload, step, bytes, 9);
}

int tr143_download_job(cwmp_engine* engine, void*) { return run_test(engine, true); }

int tr143_upload_job(cwmp_engine* engine, void*) { return run_test(engine, false); }

int getlocalip()
{
    // The socket serves as a handle for the ioctl and carries no traffic. It is closed before the
    // result is examined, so both outcomes release it.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    struct ifreq reqs[SYS_MAX_INTERFACES];
    struct ifconf conf {};
    // ifc_len goes in as the size of the buffer and comes back as the number of bytes filled,
    // which is why the count below is a division by the entry size.
    conf.ifc_len = sizeof reqs;
    conf.ifc_req = reqs;
    int rc = ioctl(sock, SIOCGIFCONF, &conf);
    close(sock);
    if (rc != 0) {
        CWMP_ERROR("Get local interface error!");
        return -1;
    }
    int count = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
    if (count > SYS_MAX_INTERFACES)
        count = SYS_MAX_INTERFACES;
    // The count is zero while the table is rewritten and gets its value once the entries are
    // complete. The failure returns above leave the previous table and text untouched.
    g_interface_number = 0;
    std::string list;
    for (int i = 0; i < count; ++i) {
        const struct ifreq& r = reqs[i];
        CWMP_DEBUG("Network interface %d: %.*s", i, IFNAMSIZ, r.ifr_name);
        // The precision bounds the read to IFNAMSIZ bytes, so a name that fills its field without
        // a final zero is not read past its end.
        snprintf(g_interface[i].name, sizeof g_interface[i].name, "%.*s", IFNAMSIZ, r.ifr_name);
        memcpy(&g_interface[i].addr, &r.ifr_addr, sizeof g_interface[i].addr);
        if (!list.empty())
            list += ',';
        list += g_interface[i].name;
    }
    g_interface_number = count;
    // The text keeps whole names only: a name that does not fit ends it.
    size_t cut = list.size();
    // Searching from cut - 1 finds a comma before the present cut, so each pass shortens the text.
    // With 260 characters and the last comma at 250, the cut moves from 260 to 250, which fits the
    // 256 bytes with the final zero and leaves out the comma.
    while (cut >= sizeof g_string_enum) {
        cut = list.rfind(',', cut - 1);
        if (cut == std::string::npos)
            cut = 0;
    }
    memcpy(g_string_enum, list.data(), cut);
    g_string_enum[cut] = 0;
    CWMP_DEBUG("Get local interface successfully, validator string (%s)", g_string_enum);
    return 0;
}

int tr143_transfer_gpv(cwmp_engine* engine, uint16_t, const char* name)
{
    tr143_transfer_records* r = engine ? engine->transfer_diag : nullptr;
    if (!r || !name)
        return -1;
    const bool download = strstr(name, "Download") != nullptr;
    tr143_transfer_test& t = download ? r->download : r->upload;
    const char* key = leaf(name);
    if (strcmp(key, "DiagnosticsState") == 0) {
        const char* const* names = download ? tr143_download_state_names : tr143_upload_state_names;
        // A state outside the table reads as "None" instead of indexing past it.
        return cwmp_rets(engine, names[t.state >= 0 && t.state < 12 ? t.state : 0]);
    }
    if (strcmp(key, "AvailableInterfaceValue") == 0) {
        // Each read lists the interfaces afresh. The result is ignored on purpose of the answer:
        // after a failure the last text that was built is returned.
        getlocalip();
        return cwmp_rets(engine, g_string_enum);
    }
    if (strcmp(key, "DownloadURL") == 0 || strcmp(key, "UploadURL") == 0)
        return cwmp_rets(engine, t.URL.c_str());
    if (strcmp(key, "Interface") == 0)
        return cwmp_rets(engine, t.Interface.c_str());
    // The length belongs to the upload test alone; asked for under the download object, it falls
    // through to the error at the end.
    if (strcmp(key, "TestFileLength") == 0 && !download)
        return cwmp_retui(engine, r->TestFileLength);
    if (strcmp(key, "DSCP") == 0)
        return cwmp_retui(engine, static_cast<unsigned>(t.DSCP));
    if (strcmp(key, "ROMTime") == 0)
        return answer_time(engine, t.ROMTime);
    if (strcmp(key, "BOMTime") == 0)
        return answer_time(engine, t.BOMTime);
    if (strcmp(key, "EOMTime") == 0)
        return answer_time(engine, t.EOMTime);
    if ((download && (strcmp(key, "TestBytesReceived") == 0 || strcmp(key, "TotalBytesReceived") == 0)) ||
        (!download && strcmp(key, "TotalBytesSent") == 0))
        return cwmp_retui(engine, t.bytes);
    CWMP_ERROR("pn is invalid, gpv failed");
    return -1;
}

int tr143_transfer_spv(cwmp_engine* engine, uint16_t, const char* name, const char* value)
{
    tr143_transfer_records* r = engine ? engine->transfer_diag : nullptr;
    if (!r || !name)
        return -1;
    const bool download = strstr(name, "Download") != nullptr;
    tr143_transfer_test& t = download ? r->download : r->upload;
    const char* key = leaf(name);
    long long v = 0;
    if (strcmp(key, "DiagnosticsState") == 0) {
        // Clearing here, and not just when the job starts, makes a read in between show
        // "Requested" with zero times instead of the previous results.
        clear_results(t);
        cwmp_sched(engine, 0, download ? tr143_download_job : tr143_upload_job, nullptr);
        return 0;
    }
    if (strcmp(key, "DownloadURL") == 0 || strcmp(key, "UploadURL") == 0) {
        // A URL the transfer record cannot hold whole is refused, never cut.
        if (!value || strlen(value) > static_cast<size_t>(TRANSFER_TEXT_MAX))
            return tr143_refuse(engine, "pvalue is illeage");
        t.URL = value;
        return 0;
    }
    if (strcmp(key, "Interface") == 0) {
        // A null value leaves the setting as it was and still counts as success.
        if (value)
            t.Interface = value;
        return 0;
    }
    if (strcmp(key, "TestFileLength") == 0 && !download) {
        // The parsed number is a long long, which holds the whole unsigned range, so the bounds
        // are checked before the cast can lose anything.
        if (!tr143_parse_range(value, 0, UINT_MAX, &v))
            return tr143_refuse(engine, "pvalue is illeage");
        r->TestFileLength = static_cast<unsigned>(v);
        return 0;
    }
    if (strcmp(key, "DSCP") == 0) {
        // Text that is no number from 0 to 63 and a number map_tos() rejects both end as -1. What
        // is stored, and later read back, is the class map_tos() returned, not the text written.
        int cls = tr143_parse_range(value, 0, 63, &v) ? map_tos(static_cast<long>(v)) : -1;
        if (cls < 0)
            return tr143_refuse(engine, "Invalid DSCP!");
        t.DSCP = cls;
        return 0;
    }
    CWMP_ERROR("pn is invalid, spv failed");
    return -1;
}

int tr143_transfer_install(cwmp_engine* engine)
{
    if (!engine || !engine->tree) {
        CWMP_ERROR("Pattern should be installed before TR-143 plugin");
        return -1;
    }
    for (const char* root : kRoots) {
        const std::string base = root;
        // The first root that has the download object decides. If a parameter is missing below it,
        // the installation fails without trying the other root.
        if (!pattern_find_node_for_name(engine, (base + "DownloadDiagnostics.").c_str()))
            continue;
        pattern_node* nodes[20];
        int n = 0;
        for (const char* p : kDownloadParams)
            nodes[n++] = pattern_find_node_for_name(engine, (base + "DownloadDiagnostics." + p).c_str());
        for (const char* p : kUploadParams)
            nodes[n++] = pattern_find_node_for_name(engine, (base + "UploadDiagnostics." + p).c_str());
        // All 20 nodes are checked before the first handler is attached. Indices 0 to 9 are
        // download names and 10 to 19 upload names, so node 14 is kUploadParams[4],
        // "TestFileLength".
        for (int i = 0; i < n; ++i) {
            if (nodes[i])
                continue;
            const char* object = i < 10 ? "DownloadDiagnostics." : "UploadDiagnostics.";
            const char* param = i < 10 ? kDownloadParams[i] : kUploadParams[i - 10];
            CWMP_WARNING("Required parameter %s%s%s not found", root, object, param);
            return -1;
        }
        if (!engine->transfer_diag)
            engine->transfer_diag = new tr143_transfer_records();
        // The rule text is filled before the validators receive it. A failure here does not stop
        // the installation.
        getlocalip();
        for (pattern_node* node : nodes) {
            node->handlers[PATTERN_GPV] = reinterpret_cast<uintptr_t>(tr143_transfer_gpv);
            node->handlers[PATTERN_SPV] = reinterpret_cast<uintptr_t>(tr143_transfer_spv);
        }
        // Node 3 is the download "Interface" and node 13, 10 + 3, the upload one; both rules point
        // at the shared buffer.
        nodes[3]->handlers[PATTERN_RULE] = reinterpret_cast<uintptr_t>(g_string_enum);
        nodes[13]->handlers[PATTERN_RULE] = reinterpret_cast<uintptr_t>(g_string_enum);
        return 0;
    }
    CWMP_WARNING("No diagnostics root found");
    return -1;
}

void tr143_transfer_free(cwmp_engine* engine)
{
    if (!engine)
        return;
    delete engine->transfer_diag;
    // With the pointer cleared, later handler calls and jobs on this engine find no records and
    // return -1, and a second call here deletes null, which does nothing.
    engine->transfer_diag = nullptr;
}

} // namespace cwmp
