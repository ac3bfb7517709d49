/*
 * Queues file downloads and uploads as encoded records in the engine's database, runs them inside
 * their time windows and reports the finished ones to the server. A responder parses a request
 * into a transfer_entry, transfer_add stores it, and plan schedules transfer_run_job, which
 * performs the transfer through a protocol handler and then completes or replans the entry.
 * call_TransferComplete sends the report and deletes the record once it is acknowledged. The
 * session mutex guards the stored records but is let go while data moves, so a record is found
 * again by comparing its bytes. Three atomics carry the firmware upgrade state.
 */
#include "transfers.h"

#include "cwmp.h"
#include "ddb.h"
#include "events.h"
#include "faults.h"
#include "http.h"
#include "mem.h"
#include "messages.h"
#include "modules/periodic.h"
#include "sched.h"
#include "sys.h"
#include "utils.h"
#include "xml.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

namespace cwmp {

const char* const __cwmp_file_type_firmware_upgrade = "1 Firmware Upgrade";
const char* const __cwmp_file_type_web_content = "2 Web Content";
const char* const __cwmp_file_type_vendor_configuration_file = "3 Vendor Configuration File";
const char* const __cwmp_file_type_arg_version = "Version";

namespace {

// The state firmware_run polls: -1 for no upgrade, 0 for done, 1 for requested, 2 for downloading.
// Both -1 and 0 end the wait, and any value other than -1 makes transfer_cancel refuse a firmware
// download. It is atomic because it is read there without a common lock.
std::atomic<int> g_downloading{-1};
// Outcome 0 to 5, turned into a fault code in two places, firmware_run and call_TransferComplete.
// The two switches have to agree when a value is added.
std::atomic<int> g_upgrade_result{0};
// When set, a firmware entry is stored as completed before the upgrade runs, so that its report
// survives the end of this process.
std::atomic<int> g_kill{0};

// Size of each protocol table. The built-in http and https take two of the ten slots, which leaves
// eight for registration.
constexpr int kProtoSlots = 10;
constexpr int kSchemeMax = 7;
constexpr int kBlock = 2048;
// Fixed part of a stored entry: status, FileSize, two windows (29 bytes),
// FaultCode, StartTime, CompleteTime.
constexpr uint32_t kFixed = 29 + 4 + 4 + 4;
// The largest stored entry: the fixed part and every text at its limit.
constexpr uint32_t kRecordMax = kFixed + TRANSFER_COMMAND_KEY_MAX + TRANSFER_FILE_TYPE_MAX +
                                4 * TRANSFER_TEXT_MAX + TRANSFER_FAULT_TEXT_MAX + 7;
// Texts read from a request beyond the stored ones.
constexpr int kNumberText = 31;
constexpr int kWindowText = 15;

// An empty scheme marks a free slot. Slots without an initialiser are zero-filled, so they start
// out free.
struct proto_slot {
    char scheme[kSchemeMax + 1];
    transfer_proto_fn handler;
};

proto_slot g_download_protos[kProtoSlots] = {{"http", http_download_handler}, {"https", http_download_handler}};
proto_slot g_upload_protos[kProtoSlots] = {{"http", http_upload_handler}, {"https", http_upload_handler}};

// Holds the session mutex for a scope. Locking can fail, so callers test ok() before they touch
// the records, and the destructor unlocks only what was really locked.
class session_lock {
public:
    explicit session_lock(cwmp_engine* engine) : engine_(engine), ok_(sem_lock(&engine->session_mtx) == 0) {}
    ~session_lock()
    {
        if (ok_)
            sem_unlock(&engine_->session_mtx);
    }
    // A copy would unlock the same mutex a second time.
    session_lock(const session_lock&) = delete;
    session_lock& operator=(const session_lock&) = delete;
    bool ok() const { return ok_; }

private:
    cwmp_engine* engine_;
    bool ok_;
};

// Stores the high byte first, whatever the byte order of the processor, so 0x01020304 becomes 01
// 02 03 04. get32 is the exact inverse, and stored records depend on the two staying in step.
void put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t get32(const uint8_t* p)
{
    // Each byte is widened to uint32_t before the shift. Without the cast it would be promoted to
    // a signed int, and a top byte of 0x80 or more would be shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Copies text (cut to max characters) into out, which holds max + 1.
void copy_text(char* out, const char* text, size_t max)
{
    // A null text counts as empty. strnlen stops at max, so the source needs no terminator within
    // that length.
    size_t n = text ? strnlen(text, max) : 0;
    if (n)
        memcpy(out, text, n);
    out[n] = 0;
}

// The limit is taken from the array type, which leaves no size to get wrong. A plain pointer does
// not match the parameter and fails to compile.
template <size_t N>
void set_text(char (&out)[N], const char* text)
{
    copy_text(out, text, N - 1);
}

void set_fault(transfer_entry* entry, uint32_t code, const char* text)
{
    entry->fault_code = code;
    set_text(entry->fault_string, text);
}

// Appends the text and its terminator at *at and moves *at past both. When they do not fit it
// returns false with *at unchanged and nothing written. "abc" at offset 29 takes bytes 29 to 32
// and leaves *at at 33.
bool put_text(uint8_t* out, uint32_t size, uint32_t* at, const char* text, size_t max)
{
    size_t n = strnlen(text, max);
    if (*at + n + 1 > size)
        return false;
    memcpy(out + *at, text, n);
    out[*at + n] = 0;
    *at += static_cast<uint32_t>(n + 1);
    return true;
}

// Reads one zero-terminated text; false when it runs past the contents.
template <size_t N>
bool get_text(const uint8_t* data, uint32_t length, uint32_t* at, char (&out)[N])
{
    const void* zero = *at < length ? memchr(data + *at, 0, length - *at) : nullptr;
    if (!zero)
        return false;
    size_t n = static_cast<size_t>(static_cast<const uint8_t*>(zero) - (data + *at));
    // A stored text longer than the field is cut, yet *at moves on by its full stored length, so
    // the fields behind it are still read from the right offset.
    copy_text(out, reinterpret_cast<const char*>(data + *at), N - 1 < n ? N - 1 : n);
    *at += static_cast<uint32_t>(n + 1);
    return true;
}

uint32_t now_sec()
{
    sys_time t;
    get_sys_time(&t);
    return t.sec;
}

bool completed(const transfer_entry& e) { return (e.status & TRANSFER_COMPLETED) != 0; }

// The stored record whose contents equal the snapshot.
bool find_record(cwmp_engine* engine, const uint8_t* snapshot, uint32_t length, ddb_entry* out)
{
    ddb_entry c;
    for (ddb_entry* x = ddb_begin(&engine->ddb, &c); x; x = ddb_next(&engine->ddb, x)) {
        if (x->type == CWMP_DDB_TRANSFER && x->length == length && memcmp(x->data, snapshot, length) == 0) {
            *out = *x;
            return true;
        }
    }
    return false;
}

// A stored entry, kept with the bytes it was read from so that it can be
// found again after the session mutex was let go.
struct held_entry {
    transfer_entry entry;
    uint8_t snapshot[kRecordMax];
    uint32_t length;
};

void hold(held_entry* h, const ddb_entry& record)
{
    // The cap keeps the copy inside the snapshot buffer, whatever length the database reports.
    h->length = record.length <= kRecordMax ? record.length : kRecordMax;
    memcpy(h->snapshot, record.data, h->length);
    transfer_decode(record.data, record.length, &h->entry);
}

// Puts the entry in place of its old record (level 1); when the new form
// does not fit, the old record is removed all the same. Under the mutex.
// False when the entry is no longer stored (cancelled meanwhile, or no
// room).
bool store_in_place(cwmp_engine* engine, held_entry* h)
{
    uint8_t buf[kRecordMax];
    uint32_t n = transfer_encode(&h->entry, buf, sizeof buf);
    ddb_entry record;
    // The search uses the old bytes, not the newly encoded ones, because the old ones are what the
    // database still holds.
    if (!find_record(engine, h->snapshot, h->length, &record)) {
        CWMP_WARNING("Transfer cmdKey:%s is no longer stored", h->entry.command_key);
        return false;
    }
    if (n == 0 || ddb_replace(&engine->ddb, &record, buf, n, 1) != 0) {
        CWMP_ERROR("No room for transfer cmdKey:%s", h->entry.command_key);
        ddb_del(&engine->ddb, &record, 1);
        // Tells transfers_load that the record is gone, as opposed to merely not found, so that it
        // can correct its position in the walk.
        h->length = 0;
        return false;
    }
    // From here on the new form is the one to look for, so a second store_in_place or plan on the
    // same held entry works.
    memcpy(h->snapshot, buf, n);
    h->length = n;
    return true;
}

// Adds the completed bit and leaves the download and autonomous bits as they are, since announce
// still needs them. URL, user name and password are cleared here, before the caller stores the
// record, so a completed record no longer holds them.
void complete_entry(transfer_entry* e)
{
    e->status |= TRANSFER_COMPLETED;
    transfer_wipe(e);
}

bool transfer_complete_queued(cwmp_engine* engine)
{
    for (int i = 0; i < engine->queue_count; ++i)
        if (engine->queue[i].type == CWMP_MSG_TRANSFER_COMPLETE)
            return true;
    return false;
}

// Queues one TransferComplete unless one waits already (it reports the
// first completed entry, and queues the next one after its answer).
void queue_transfer_complete(cwmp_engine* engine)
{
    // plan and transfers_load come here through announce with the mutex already held, so the same
    // thread takes it a second time.
    session_lock lock(engine);
    if (!lock.ok() || transfer_complete_queued(engine))
        return;
    cwmp_que_message(engine, CWMP_MSG_TRANSFER_COMPLETE, call_TransferComplete, nullptr);
}

// After a TransferComplete that did not go through: queued again for the
// next session, which the events still pending will bring.
int requeue_job(cwmp_engine* engine, void*)
{
    queue_transfer_complete(engine);
    return 0;
}

// Algorithm of the announcement of a completed entry.
void announce(cwmp_engine* engine, const transfer_entry& e)
{
    if (e.status & TRANSFER_AUTONOMOUS) {
        cwmp_event(engine, CWMP_EVENT_AUTONOMOUS_TRANSFER_COMPLETE, nullptr);
        return;
    }
    cwmp_event(engine, CWMP_EVENT_TRANSFER_COMPLETE, nullptr);
    cwmp_event(engine, (e.status & TRANSFER_DOWNLOAD) ? CWMP_EVENT_M_DOWNLOAD : CWMP_EVENT_M_UPLOAD, e.command_key);
    queue_transfer_complete(engine);
    cwmp_session_async(engine);
}

// Plans a queued entry (under the mutex): schedules the runner, or, with no
// usable window left, completes the entry with its last fault or 9015 and
// announces it (-1).
int plan(cwmp_engine* engine, held_entry* h)
{
    CWMP_TRACE("Transfer run");
    transfer_entry* e = &h->entry;
    uint32_t now = now_sec();
    if (transfer_window_choice_usable(e, now, 0) == false && transfer_window_choice_usable(e, now, 1))
        CWMP_DEBUG("Choose second time window for transfer %d", e->window[1].attempts);
    int64_t delay = transfer_plan_delay(e, now);
    if (delay >= 0) {
        if (cwmp_sched(engine, static_cast<uint64_t>(delay) * 1000u, transfer_run_job, nullptr) < 0)
            CWMP_ERROR("Couldn't schedule transfer cmdKey:%s; planned again at the next start", e->command_key);
        else
            CWMP_TRACE("Transfer download sheduled at %dsec", static_cast<int>(delay));
        return 0;
    }
    CWMP_WARNING("Transfer cmdKey:%s has no available time window", e->command_key);
    // Completing comes before storing, so the record is rewritten without its credentials. A fault
    // text left by the last run is kept; 9015 is set just for an entry that has none, such as one
    // whose windows passed before it ever ran.
    complete_entry(e);
    if (!e->fault_string[0])
        set_fault(e, 9015, "Out of time windows");
    if (!e->complete_time)
        e->complete_time = now;
    // An entry cancelled in the meantime, or one that did not fit, is not announced, as there
    // would be no record to report.
    if (store_in_place(engine, h))
        announce(engine, *e);
    return -1;
}

// ---- runs -------------------------------------------------------------------------

int firmware_run(cwmp_engine* engine, transfer_entry* e)
{
    CWMP_INFO("++++++++++++++++++++++++++++++++++++++++");
    CWMP_INFO("Download do %s", e->url);
    CWMP_INFO("++++++++++++++++++++++++++++++++++++++++");
    if (auto hook = cwmp_hook_get<cwmp_check_upgrade_hook>(engine, CWMP_HANDLER_CHECK_UPGRADE))
        hook();
    int pass = 0;
    for (; pass < TRANSFER_FIRMWARE_WAIT_PASSES; ++pass) {
        int flag = g_downloading.load();
        if (flag == 0 || flag == -1)
            break;
        // Logs on passes 0, 30, 60 and so on, to keep a long wait from flooding the log.
        if (pass % 30 == 0)
            CWMP_INFO("downloading sleep");
        thread_sleep(1000);
    }
    e->complete_time = now_sec();
    // Reached with this value only when no pass broke out of the loop, that is, when the flag
    // never became 0 or -1.
    if (pass == TRANSFER_FIRMWARE_WAIT_PASSES) {
        set_fault(e, 9016, "Fail to get the file");
        CWMP_INFO("@@@@@@@Fail To Get Image");
        return 0;
    }
    CWMP_INFO("Download do finished!!!! %s", e->url);
    // An upgrade that ended without a result (none given, an unknown one,
    // or a request lost by a restart of the agent) is not a success.
    if (e->fault_code == 0)
        set_fault(e, 9016, "Fail to get the file");
    switch (g_upgrade_result.load()) {
    case 0: CWMP_INFO("@@@@@@@No Upgrade Result"); return 0;
    case 1:
        set_fault(e, 0, "");
        CWMP_INFO("@@@@@@@Upgrade Success");
        return TRANSFER_RESULT_FIRMWARE_REBOOT;
    case 2:
        set_fault(e, 9017, "Download failure: unable to complete");
        CWMP_INFO("@@@@@@@Upgrade Fail");
        return TRANSFER_RESULT_FIRMWARE_REBOOT;
    case 3: set_fault(e, 9016, "Fail to get the file"); CWMP_INFO("@@@@@@@Fail To Get Image"); return 0;
    case 4: set_fault(e, 9018, "The file is invalid"); CWMP_INFO("@@@@@@@the file is invalid"); return 0;
    case 5:
        set_fault(e, 9018, "Same version, don't need upgrade");
        CWMP_INFO("@@@@@@@same version");
        return 0;
    default: CWMP_INFO("@@@@@@@Unknow ERROR!!!!"); return 0;
    }
}

// Fetches into a fresh temporary file and hands it to the download-end hook. A negative result
// makes the runner retry or give up; zero or more comes from the hook and is passed through, which
// is how a hook can ask for a reboot. A missing end hook counts as a failure, since nobody would
// take the file.
int download_run(cwmp_engine* engine, transfer_entry* e)
{
    if (auto hook = cwmp_hook_get<cwmp_download_start_hook>(engine, CWMP_HANDLER_DOWNLOAD_START)) {
        // The responders call this same hook with a null last argument when the request arrives.
        // Here, at the start of the run, it gets a separate buffer filled from the target, so
        // writing to it leaves the entry unchanged.
        char work[TRANSFER_TEXT_MAX + 1];
        set_text(work, e->target);
        if (hook(engine, e->file_type, e->file_size, e->url, e->username, e->password, e->target, work) != 0) {
            CWMP_INFO("Before download handler fault");
            set_fault(e, 9004, "Device could not accept file transfer");
            e->complete_time = now_sec();
            return -1;
        }
    }
    char local[SYS_TMPNAME_SIZE];
    if (file_mktemp(local, sizeof local) != 0) {
        set_fault(e, 9016, "Could not open local file");
        e->complete_time = now_sec();
        return -1;
    }
    CWMP_DEBUG("Download data into %s", local);
    transfer_io io{};
    io.local_file = local;
    io.max_bytes = TRANSFER_DOWNLOAD_MAX;
    int result;
    if (download_file_helper(engine, e, &io) != 0) {
        result = -2;
    } else if (auto hook = cwmp_hook_get<cwmp_download_end_hook>(engine, CWMP_HANDLER_DOWNLOAD_END)) {
        CWMP_INFO("download_ready: %s %s", local, e->file_type);
        result = hook(engine, local, e->file_type);
        if (result < 0) {
            CWMP_INFO("Download ready handler fault");
            set_fault(e, 9018, "File is invalid!");
            result = -1;
        }
    } else {
        CWMP_ERROR("No download ready handler!!");
        set_fault(e, 9002, "No Download Ready handler set!");
        result = -1;
    }
    if (result < 0) {
        CWMP_DEBUG("Removing %s, cause of download error", local);
        file_remove(local);
    } else {
        // On success the file is kept and the entry names it, so the stored record shows where the
        // data went. On failure the target still holds the requested name, which a later attempt
        // needs.
        set_text(e->target, local);
    }
    e->complete_time = now_sec();
    return result;
}

// The hook turns the file type into a local file name, and upload_file_helper sends that file.
// Every failure is negative, so the runner decides between another attempt and the final fault.
int upload_run(cwmp_engine* engine, transfer_entry* e)
{
    auto hook = cwmp_hook_get<cwmp_upload_hook>(engine, CWMP_HANDLER_UPLOAD);
    int result = 0;
    if (!hook) {
        CWMP_ERROR("Upload filename handler is not set!");
        set_fault(e, 9002, "Upload handler not set");
        result = -1;
    } else {
        char local[TRANSFER_LOCAL_NAME] = "";
        if (hook(engine, e->file_type, local) != 0) {
            CWMP_ERROR("Error while converting file type into file name");
            set_fault(e, 9002, "Couldn't find proper local file for selected file type");
            result = -1;
        } else {
            // Forces a terminator in case the hook filled the whole buffer.
            local[sizeof local - 1] = 0;
            CWMP_DEBUG("Upload from file %s", local);
            set_text(e->target, local);
            transfer_io io{};
            io.local_file = local;
            if (upload_file_helper(engine, e, &io) != 0) {
                // A fault set by the protocol handler says more than this general one, so it is
                // kept.
                if (!e->fault_code)
                    set_fault(e, 9002, "Unknown uploading error");
                result = -2;
            }
        }
    }
    e->complete_time = now_sec();
    return result;
}

int find_proto(proto_slot* table, const char* url)
{
    for (int i = 0; i < kProtoSlots; ++i) {
        size_t n = strlen(table[i].scheme);
        if (n && strncmp(url, table[i].scheme, n) == 0 && url[n] == ':')
            return i;
    }
    return -1;
}

// Takes the first free slot. find_proto also searches from the front, so when a scheme is
// registered twice the earlier handler is used, and the built-in http and https stay in force.
int register_proto(proto_slot* table, const char* scheme, transfer_proto_fn handler)
{
    for (int i = 0; i < kProtoSlots; ++i) {
        if (!table[i].scheme[0]) {
            copy_text(table[i].scheme, scheme, kSchemeMax);
            table[i].handler = handler;
            return 0;
        }
    }
    CWMP_ERROR("Couldn't add proto '%s'. Protocols limit exceeded", scheme);
    return -1;
}

// ---- responders --------------------------------------------------------------

int read_text(xml_parser* p, char* out, int limit)
{
    int n = parser_getel(p, out, limit);
    if (n < 0)
        n = 0;
    out[n] = 0;
    return n;
}

// Reads the next sibling's text; false when there is none.
bool next_text(xml_parser* p, char* out, int limit)
{
    if (parser_nextsibling(p) != 0)
        return false;
    read_text(p, out, limit);
    return true;
}

// Sends one whole response: opening, formatted body, closing. A step is skipped once an earlier
// one has failed, and any failure becomes -1. The arguments must match the format exactly, with a
// time_t for each %t.
int write_body(cwmp_engine* engine, const char* format, ...)
{
    xml_parser* p = &engine->parser;
    int rc = xml_begin(p);
    if (rc == 0) {
        va_list ap;
        va_start(ap, format);
        rc = http_vsend(&engine->http, format, ap);
        va_end(ap);
    }
    if (rc == 0)
        rc = xml_end(p);
    return rc == 0 ? 0 : -1;
}

// The return value of a responder that has just called cwmp_send_fault: 0 when fault_test confirms
// the fault, so a refused request still counts as answered, and -1 otherwise.
int fault_result(cwmp_engine* engine) { return fault_test(engine) ? 0 : -1; }

// Whether the entry can still be stored: asked before the download-start
// hook, so that a firmware request the agent accepts (and marks in its
// keys) is never then refused for want of room.
bool fits(cwmp_engine* engine, const transfer_entry* e)
{
    uint8_t buf[kRecordMax];
    uint32_t n = transfer_encode(e, buf, sizeof buf);
    // The encoded form contains the user name and password. explicit_bzero is used because a
    // compiler may drop a plain memset on a buffer that is not read again.
    explicit_bzero(buf, sizeof buf);
    session_lock lock(engine);
    // The mutex is released on return, so this is a forecast. transfer_add can still run out of
    // room, and its callers check for that.
    return n && lock.ok() && ddb_fits(&engine->ddb, n);
}

// The common elements of Download, Upload and ScheduleDownload into entry.
bool read_common(xml_parser* p, transfer_entry* e, bool with_file)
{
    if (parser_firstchild(p) != 0)
        return false;
    read_text(p, e->command_key, TRANSFER_COMMAND_KEY_MAX);
    if (!next_text(p, e->file_type, TRANSFER_FILE_TYPE_MAX) || !next_text(p, e->url, TRANSFER_TEXT_MAX) ||
        !next_text(p, e->username, TRANSFER_TEXT_MAX) || !next_text(p, e->password, TRANSFER_TEXT_MAX))
        return false;
    if (with_file) {
        char size[kNumberText + 1];
        if (!next_text(p, size, kNumberText) || !next_text(p, e->target, TRANSFER_TEXT_MAX))
            return false;
        e->file_size = static_cast<uint32_t>(parseint(size));
    }
    return true;
}

// Runs in a fixed order: parse the whole request, check for room, ask the hook, store, answer.
// Each way out after parsing starts wipes the entry, since it holds credentials. A return of -1 is
// for a request that could not be read or an answer that could not be sent; refusals go through
// fault_result.
int download_or_upload(cwmp_engine* engine, bool download)
{
    const char* what = download ? "Download" : "Upload";
    CWMP_DEBUG("resp %s", what);
    xml_parser* p = &engine->parser;
    auto e = std::make_unique<transfer_entry>();
    *e = transfer_entry{};
    char delay[kNumberText + 1];
    bool ok = read_common(p, e.get(), download) && next_text(p, delay, kNumberText);
    uint32_t now = now_sec();
    if (!ok) {
        transfer_wipe(e.get());
        return -1;
    }
    e->status = download ? TRANSFER_DOWNLOAD : 0;
    // The first window opens after the requested delay and has no end. Its attempts value of 0
    // allows a single run, because the runner lowers it to -1 afterwards. With now 1000 and a
    // delay of 60 the window is {1060, 0, 0}. The second window has -1 from the start and is
    // therefore unused.
    e->window[0] = transfer_window{static_cast<uint32_t>(now + static_cast<uint32_t>(parseint(delay))), 0, 0};
    e->window[1] = transfer_window{0, 0, -1};
    if (parser_parent(p) != 0 || parser_end(p) != 0) {
        transfer_wipe(e.get());
        return -1;
    }
    if (!fits(engine, e.get())) {
        transfer_wipe(e.get());
        CWMP_ERROR("Couldn't queue transfer");
        cwmp_send_fault(engine, CWMP_FAULT_RESOURCES_EXCEEDED, "No more space in queue");
        return fault_result(engine);
    }
    int started = 0;
    if (download) {
        if (auto hook = cwmp_hook_get<cwmp_download_start_hook>(engine, CWMP_HANDLER_DOWNLOAD_START)) {
            // The hook's result picks the path: -1 and -2 refuse the request with different
            // faults, 1 means there is nothing left to transfer, 2 means a firmware download is
            // under way. Any other value queues the entry as usual.
            started = hook(engine, e->file_type, e->file_size, e->url, e->username, e->password, e->target, nullptr);
            if (started == -1 || started == -2) {
                CWMP_INFO("Before download handler fault");
                transfer_wipe(e.get());
                if (started == -1)
                    cwmp_send_fault(engine, CWMP_FAULT_DOWNLOAD_FAILURE, "Device could not accept file transfer");
                else
                    cwmp_send_fault(engine, CWMP_FAULT_REQUEST_DENIED, "Device is upgrading");
                return fault_result(engine);
            }
            if (started == 1) {
                CWMP_INFO("Send 0 download status and do not queue a transfer");
                transfer_wipe(e.get());
                // Status 0 tells the server that the transfer is already finished, so no
                // TransferComplete will follow. Both times are the arrival time of the request.
                return write_body(engine,
                                  "<cwmp:DownloadResponse><Status>0</Status><StartTime>%t</StartTime>"
                                  "<CompleteTime>%t</CompleteTime></cwmp:DownloadResponse>",
                                  static_cast<time_t>(now), static_cast<time_t>(now));
            }
            // Set before transfer_add, which may schedule the runner with no delay. If the flag
            // were still -1, firmware_run would stop waiting on its first pass.
            if (started == 2)
                set_downloding_flag(2);
        }
    }
    int rc = transfer_add(engine, e.get());
    transfer_wipe(e.get());
    if (rc != 0) {
        CWMP_ERROR("Couldn't queue transfer");
        cwmp_send_fault(engine, CWMP_FAULT_RESOURCES_EXCEEDED, "No more space in queue");
        return fault_result(engine);
    }
    if (started == 2)
        cwmp_flush(engine);
    // Status 1 says that the result comes later in a TransferComplete, so both times are given as
    // the unknown time.
    return write_body(engine,
                      "<cwmp:%sResponse><Status>1</Status><StartTime>0001-01-01T00:00:00Z</StartTime>"
                      "<CompleteTime>0001-01-01T00:00:00Z</CompleteTime></cwmp:%sResponse>",
                      what, what);
}

// One TimeWindowStruct (the position on it) into w; false when an element
// is missing.
bool read_window(xml_parser* p, uint32_t now, transfer_window* w)
{
    char start[kWindowText + 1];
    char end[kWindowText + 1];
    char skip[kWindowText + 1];
    char retries[kWindowText + 1];
    if (parser_firstchild(p) != 0)
        return false;
    read_text(p, start, kWindowText);
    if (!next_text(p, end, kWindowText) || !next_text(p, skip, kWindowText) || !next_text(p, skip, kWindowText) ||
        !next_text(p, retries, kWindowText))
        return false;
    // Climbs back to the window element, so that the caller's parser_nextsibling reaches the
    // second window.
    if (parser_parent(p) != 0)
        return false;
    int r = parseint(retries);
    w->start = now + static_cast<uint32_t>(parseint(start));
    w->end = now + static_cast<uint32_t>(parseint(end));
    // Counts the retries beyond the first run, and a window is usable down to 0. A value of 2 thus
    // allows three runs: 2, 1, 0, then -1 closes it. A negative request is raised to 0, because -1
    // would mean an unused window.
    w->attempts = r < 0 ? 0 : r;
    return true;
}

} // namespace

// ---- stored form -----------------------------------------------------------------

uint32_t transfer_encode(const transfer_entry* e, uint8_t* out, uint32_t size)
{
    if (size < kFixed)
        return 0;
    out[0] = e->status;
    put32(out + 1, e->file_size);
    for (int i = 0; i < 2; ++i) {
        // Each window takes 12 bytes, so the second has its start at 17, its end at 21 and its
        // attempts at 25, and the texts begin at 29.
        put32(out + 5 + 12 * i, e->window[i].start);
        put32(out + 9 + 12 * i, e->window[i].end);
        put32(out + 13 + 12 * i, static_cast<uint32_t>(e->window[i].attempts));
    }
    uint32_t at = 29;
    if (!put_text(out, size, &at, e->command_key, TRANSFER_COMMAND_KEY_MAX) ||
        !put_text(out, size, &at, e->file_type, TRANSFER_FILE_TYPE_MAX) ||
        !put_text(out, size, &at, e->url, TRANSFER_TEXT_MAX) ||
        !put_text(out, size, &at, e->username, TRANSFER_TEXT_MAX) ||
        !put_text(out, size, &at, e->password, TRANSFER_TEXT_MAX) ||
        !put_text(out, size, &at, e->target, TRANSFER_TEXT_MAX) || at + 4 > size)
        return 0;
    put32(out + at, e->fault_code);
    at += 4;
    if (!put_text(out, size, &at, e->fault_string, TRANSFER_FAULT_TEXT_MAX) || at + 8 > size)
        return 0;
    put32(out + at, e->start_time);
    put32(out + at + 4, e->complete_time);
    return at + 8;
}

// Bounds are checked before each read, so a short or damaged record yields false and an all-zero
// entry, never a half-filled one. Callers that ignore the result therefore see a queued upload
// with empty texts.
bool transfer_decode(const uint8_t* data, uint32_t length, transfer_entry* e)
{
    *e = transfer_entry{};
    if (!data || length < kFixed)
        return false;
    e->status = data[0];
    e->file_size = get32(data + 1);
    for (int i = 0; i < 2; ++i) {
        e->window[i].start = get32(data + 5 + 12 * i);
        e->window[i].end = get32(data + 9 + 12 * i);
        // The attempts value can be -1. It is stored as its 32-bit pattern 0xFFFFFFFF and gets its
        // sign back here.
        e->window[i].attempts = static_cast<int32_t>(get32(data + 13 + 12 * i));
    }
    uint32_t at = 29;
    bool ok = get_text(data, length, &at, e->command_key) && get_text(data, length, &at, e->file_type) &&
              get_text(data, length, &at, e->url) && get_text(data, length, &at, e->username) &&
              get_text(data, length, &at, e->password) && get_text(data, length, &at, e->target) &&
              at + 4 <= length;
    if (ok) {
        e->fault_code = get32(data + at);
        at += 4;
        ok = get_text(data, length, &at, e->fault_string) && at + 8 <= length;
    }
    if (!ok) {
        transfer_wipe(e);
        *e = transfer_entry{};
        return false;
    }
    e->start_time = get32(data + at);
    e->complete_time = get32(data + at + 4);
    return true;
}

// Clears the URL along with the user name and password. Command key, file type, target, status and
// times stay, and callers such as transfer_cancel and transfers_send go on using them after the
// wipe.
void transfer_wipe(transfer_entry* e)
{
    explicit_bzero(e->url, sizeof e->url);
    explicit_bzero(e->username, sizeof e->username);
    explicit_bzero(e->password, sizeof e->password);
}

// ---- windows ---------------------------------------------------------------------

transfer_choice transfer_window_choice(const transfer_entry* e, uint32_t now)
{
    if (now < e->window[0].start)
        return TRANSFER_EARLY;
    if (e->window[0].end == 0 || e->window[0].end >= now)
        return TRANSFER_FIRST;
    if (e->window[1].attempts < 0 || now < e->window[1].start)
        return TRANSFER_NONE;
    if (e->window[1].end != 0 && e->window[1].end < now)
        return TRANSFER_NONE;
    return TRANSFER_SECOND;
}

bool transfer_window_choice_usable(const transfer_entry* e, uint32_t now, int which)
{
    const transfer_window& w = e->window[which];
    // Looks at attempts and end but not at the start, so a window that has yet to open counts as
    // usable. That is what lets plan schedule ahead for it.
    return w.attempts >= 0 && (w.end == 0 || w.end >= now);
}

int64_t transfer_plan_delay(const transfer_entry* e, uint32_t now)
{
    for (int i = 0; i < 2; ++i) {
        if (transfer_window_choice_usable(e, now, i)) {
            // The subtraction is done in 64 bits, since a start in the past would wrap in unsigned
            // arithmetic. With start 900 and now 1000 the result is -100, returned as 0 to run at
            // once. A return of -1 is kept for no usable window.
            int64_t delay = static_cast<int64_t>(e->window[i].start) - now;
            return delay < 0 ? 0 : delay;
        }
    }
    return -1;
}

// ---- queue -----------------------------------------------------------------------

int transfer_add(cwmp_engine* engine, transfer_entry* entry)
{
    // Also clears the fault in the caller's entry. Planning then works on a copy, so the caller
    // keeps its own texts and has to wipe them itself.
    entry->fault_code = 0;
    auto h = std::make_unique<held_entry>();
    h->entry = *entry;
    h->length = transfer_encode(entry, h->snapshot, sizeof h->snapshot);
    session_lock lock(engine);
    int rc = h->length && lock.ok() ? ddb_add(&engine->ddb, CWMP_DDB_TRANSFER, h->snapshot, h->length, 2) : -1;
    // The result of plan is ignored on purpose: the entry has been accepted, and if its windows
    // have already passed, the server hears of it through TransferComplete rather than as a
    // refusal.
    if (rc == 0)
        plan(engine, h.get());
    transfer_wipe(&h->entry);
    explicit_bzero(h->snapshot, sizeof h->snapshot);
    return rc;
}

// Picks up the stored transfers: completed ones are announced again, the others planned. The
// return value is the number of completed firmware downloads found, or 0 when the mutex cannot be
// taken.
int transfers_load(cwmp_engine* engine)
{
    session_lock lock(engine);
    if (!lock.ok())
        return 0;
    auto h = std::make_unique<held_entry>();
    int firmware = 0;
    // Planning may rewrite records, so the walk starts over after each
    // entry it handled, skipping the ones done.
    int done = 0;
    for (;;) {
        ddb_entry c;
        int index = 0;
        bool handled = false;
        for (ddb_entry* x = ddb_begin(&engine->ddb, &c); x; x = ddb_next(&engine->ddb, x)) {
            if (x->type != CWMP_DDB_TRANSFER)
                continue;
            // With done at 2, the transfers at positions 0 and 1 are passed over and the third is
            // handled. This relies on a rewritten record keeping its place among the transfers.
            if (index++ < done)
                continue;
            hold(h.get(), *x);
            ++done;
            handled = true;
            if (completed(h->entry)) {
                if ((h->entry.status & TRANSFER_DOWNLOAD) && transfer_is_firmware(h->entry.file_type))
                    ++firmware;
                announce(engine, h->entry);
            } else if (plan(engine, h.get()) < 0 && h->length == 0) {
                // Its completed form did not fit and the record is gone: the
                // next one has moved into its place.
                --done;
            }
            break;
        }
        if (!handled)
            break;
    }
    transfer_wipe(&h->entry);
    return firmware;
}

// Removes every matching queued entry that may be cancelled and goes on past those that may not.
// The result is 0 when nothing stood in the way, which includes an unknown key; -1 when a match is
// already completed; -2 when a firmware upgrade holds one. If both occur, -1 wins.
int transfer_cancel(cwmp_engine* engine, const char* command_key)
{
    session_lock lock(engine);
    if (!lock.ok())
        return -1;
    int rc = 0;
    ddb_entry c;
    transfer_entry e;
    for (ddb_entry* x = ddb_begin(&engine->ddb, &c); x; x = ddb_next(&engine->ddb, x)) {
        if (x->type != CWMP_DDB_TRANSFER || !transfer_decode(x->data, x->length, &e))
            continue;
        bool match = strcmp(e.command_key, command_key) == 0;
        transfer_wipe(&e);
        // Status, file type and command key are still valid here, as the wipe above leaves them
        // alone. Autonomous transfers are passed over even when the key is equal.
        if (!match || (e.status & TRANSFER_AUTONOMOUS))
            continue;
        if (completed(e)) {
            rc = -1;
            continue;
        }
        // A firmware download handed to the device's own upgrade cannot be
        // taken back: the provisioning daemon holds it.
        if ((e.status & TRANSFER_DOWNLOAD) && transfer_is_firmware(e.file_type) && g_downloading.load() != -1) {
            rc = rc ? rc : -2;
            continue;
        }
        x = ddb_del(&engine->ddb, x, 2);
    }
    return rc;
}

// Walks the records twice, because the array's opening tag has to state the number of elements
// before the first is sent. Both loops apply the same filter, and the records must not change in
// between, or the number would be wrong.
int transfers_send(cwmp_engine* engine, int all)
{
    http_client* c = &engine->http;
    xml_parser* p = &engine->parser;
    int count = 0;
    ddb_entry cur;
    transfer_entry e;
    for (ddb_entry* x = ddb_begin(&engine->ddb, &cur); x; x = ddb_next(&engine->ddb, x)) {
        if (x->type == CWMP_DDB_TRANSFER && x->length >= 1 && (all || !(x->data[0] & TRANSFER_AUTONOMOUS)))
            ++count;
    }
    const char* kind = all ? "All" : "";
    if (http_fsend(c, "<TransferList soap-enc:arrayType=\"cwmp:%sQueuedTransferStruct[%d]\">", kind, count) != 0)
        return -1;
    for (ddb_entry* x = ddb_begin(&engine->ddb, &cur); x; x = ddb_next(&engine->ddb, x)) {
        if (x->type != CWMP_DDB_TRANSFER || x->length < 1 || (!all && (x->data[0] & TRANSFER_AUTONOMOUS)))
            continue;
        // The result is not checked: an undecodable record gives a zeroed entry and still produces
        // an element, which keeps the announced count right. The wipe that follows costs nothing,
        // as the list shows neither URL nor credentials.
        transfer_decode(x->data, x->length, &e);
        transfer_wipe(&e);
        // State 1 is reported for every entry not yet completed, including one whose run is in
        // progress, since a run does not mark the record.
        int state = completed(e) ? 3 : 1;
        int rc = http_fsend(c, "<%sQueuedTransferStruct><CommandKey>", kind);
        if (rc == 0)
            rc = xml_send_encoded(p, e.command_key, static_cast<int>(strlen(e.command_key)));
        if (rc == 0)
            rc = http_fsend(c, "</CommandKey><State>%d</State>", state);
        if (rc == 0 && all) {
            rc = http_fsend(c, "<IsDownload>%s</IsDownload><FileType>",
                            (e.status & TRANSFER_DOWNLOAD) ? "true" : "false");
            if (rc == 0)
                rc = xml_send_encoded(p, e.file_type, static_cast<int>(strlen(e.file_type)));
            if (rc == 0)
                rc = http_fsend(c, "</FileType><FileSize>%d</FileSize><TargetFileName>",
                                static_cast<int>(e.file_size));
            if (rc == 0)
                rc = xml_send_encoded(p, e.target, static_cast<int>(strlen(e.target)));
            if (rc == 0)
                rc = http_fsend(c, "</TargetFileName>");
        }
        if (rc == 0)
            rc = http_fsend(c, "</%sQueuedTransferStruct>", kind);
        if (rc != 0)
            return -1;
    }
    return http_fsend(c, "</TransferList>") == 0 ? 0 : -1;
}

// Raises the events again for every completed record. Several of them still lead to one queued
// message, because queue_transfer_complete adds none while one waits.
int cwmp_send_transfer_complete(cwmp_engine* engine)
{
    session_lock lock(engine);
    if (!lock.ok())
        return -1;
    ddb_entry c;
    transfer_entry e;
    for (ddb_entry* x = ddb_begin(&engine->ddb, &c); x; x = ddb_next(&engine->ddb, x)) {
        if (x->type == CWMP_DDB_TRANSFER && transfer_decode(x->data, x->length, &e) && completed(e))
            announce(engine, e);
    }
    return 0;
}

// ---- runner -----------------------------------------------------------------------

int transfer_run_job(cwmp_engine* engine, void*)
{
    auto h = std::make_unique<held_entry>();
    transfer_choice choice = TRANSFER_EARLY;
    {
        session_lock lock(engine);
        if (!lock.ok())
            return -1;
        uint32_t now = now_sec();
        bool found = false;
        // Planning an entry without window rewrites it: the walk starts
        // again after each one.
        for (bool again = true; again && !found;) {
            again = false;
            ddb_entry c;
            for (ddb_entry* x = ddb_begin(&engine->ddb, &c); x; x = ddb_next(&engine->ddb, x)) {
                if (x->type != CWMP_DDB_TRANSFER || x->length < 1 || (x->data[0] & TRANSFER_COMPLETED))
                    continue;
                hold(h.get(), *x);
                CWMP_DEBUG("Transfer entry cmdKey:%s", h->entry.command_key);
                choice = transfer_window_choice(&h->entry, now);
                // An early entry is left alone, as planning it has scheduled a job for its own
                // start time.
                if (choice == TRANSFER_EARLY)
                    continue;
                if (choice == TRANSFER_NONE) {
                    plan(engine, h.get());
                    again = true;
                    break;
                }
                found = true;
                break;
            }
        }
        if (!found) {
            transfer_wipe(&h->entry);
            CWMP_INFO("No transfer entries found for processing");
            return 0;
        }
        h->entry.start_time = now;
    }
    transfer_entry* e = &h->entry;
    bool firmware = (e->status & TRANSFER_DOWNLOAD) && transfer_is_firmware(e->file_type);
    if (firmware && will_killed()) {
        // This process may end before the upgrade does, so a completed form of the entry is stored
        // and flushed first. It is made on a copy, because completing wipes the URL that the run
        // still uses. The completion time is an estimate 300 seconds ahead; call_TransferComplete
        // replaces it with the real time when it reports in this mode.
        session_lock lock(engine);
        held_entry done = *h;
        complete_entry(&done.entry);
        set_fault(&done.entry, 0, "");
        done.entry.complete_time = now_sec() + 300;
        store_in_place(engine, &done);
        cwmp_flush(engine);
        ddb_entry record;
        if (done.length == 0 || !find_record(engine, done.snapshot, done.length, &record)) {
            CWMP_WARNING("Reload Firmware upgrade task fail !!!!");
            transfer_wipe(e);
            return -1;
        }
        // The database now holds the completed form, so the held entry adopts those bytes.
        // Otherwise the store after the run would look for a record that no longer exists.
        h->length = done.length;
        memcpy(h->snapshot, done.snapshot, done.length);
    }
    char request_target[TRANSFER_TEXT_MAX + 1];
    // upload_run puts the local file name into the target before it sends. The requested name is
    // saved here and restored after a failed run.
    set_text(request_target, e->target);
    int result;
    if (firmware)
        result = firmware_run(engine, e);
    else if (e->status & TRANSFER_DOWNLOAD)
        result = download_run(engine, e);
    else
        result = upload_run(engine, e);
    transfer_window& w = e->window[choice == TRANSFER_SECOND ? 1 : 0];
    // Every run uses up an attempt of the window it was started in, whether it succeeds or not.
    // Going from 0 to -1 closes that window.
    --w.attempts;

    session_lock lock(engine);
    if (result < 0) {
        set_text(e->target, request_target);
        CWMP_INFO("Transfer failed, retriesLeft = %d", w.attempts);
        // The run's fault stays with the entry only when no window is left.
        if (transfer_plan_delay(e, now_sec()) >= 0) {
            // Another attempt is coming, so the fault of this one is dropped, and the lowered
            // attempts value is stored before planning. In the other branch the fault is left in
            // place for plan to store with the completed entry.
            set_fault(e, 0, "");
            store_in_place(engine, h.get());
            plan(engine, h.get());
        } else {
            plan(engine, h.get());
        }
        transfer_wipe(e);
        return 0;
    }
    complete_entry(e);
    bool stored = store_in_place(engine, h.get());
    // Neither reboot branch announces the entry here. The record is stored as completed, and
    // transfers_load announces it when the stored transfers are next loaded.
    if (result == TRANSFER_RESULT_REBOOT) {
        if (auto hook = cwmp_hook_get<cwmp_session_hook>(engine, CWMP_HANDLER_SESSION_END))
            hook(engine);
    } else if (result == TRANSFER_RESULT_FIRMWARE_REBOOT) {
        char target[TRANSFER_TEXT_MAX + 1];
        char type[TRANSFER_FILE_TYPE_MAX + 1];
        set_text(target, e->target);
        set_text(type, e->file_type);
        CWMP_INFO("Process reboot after upgrade:%s %s", target, type);
        // Flushes before the hook, because the hook may restart the device and not return.
        cwmp_flush(engine);
        if (auto hook = cwmp_hook_get<cwmp_download_end_hook>(engine, CWMP_HANDLER_DOWNLOAD_END))
            hook(engine, target, type);
    } else {
        if (stored)
            announce(engine, *e);
        if (firmware) {
            periodic_restart(engine);
            // The upgrade ended without a reboot, so the state goes back to "none" and firmware
            // entries can be cancelled again.
            set_downloding_flag(-1);
        }
    }
    return result;
}

// Reports the first completed record and deletes it only after the server's answer, so a broken
// connection leads to a repeated report and not a lost one. Later records follow one by one, each
// through a newly queued message.
int call_TransferComplete(cwmp_engine* engine, int, void*)
{
    auto h = std::make_unique<held_entry>();
    bool found = false;
    ddb_entry c;
    for (ddb_entry* x = ddb_begin(&engine->ddb, &c); x; x = ddb_next(&engine->ddb, x)) {
        if (x->type == CWMP_DDB_TRANSFER && x->length >= 1 && (x->data[0] & TRANSFER_COMPLETED)) {
            hold(h.get(), *x);
            found = true;
            break;
        }
    }
    if (!found) {
        CWMP_ERROR("Completed transfer not found");
        return -1;
    }
    transfer_entry* e = &h->entry;
    CWMP_DEBUG("Send TransferComplete for %s", e->command_key);
    // In this mode the record was completed before the upgrade ended, so its stored fault and time
    // are provisional, and the outcome is taken from the upgrade result now. Only the entry used
    // for the message changes; the snapshot stays as stored, which find_record depends on below.
    if (will_killed() && transfer_is_firmware(e->file_type)) {
        e->complete_time = now_sec();
        switch (g_upgrade_result.load()) {
        case 0: CWMP_INFO("@@@@@@@No Upgrade Result"); break;
        case 1: set_fault(e, 0, ""); break;
        case 2: set_fault(e, 9017, "Download failure: unable to complete"); break;
        case 3: set_fault(e, 9016, "Fail to get the file"); break;
        case 4: set_fault(e, 9018, "The file is invalid"); break;
        case 5: set_fault(e, 9018, "Same version, don't need upgrade"); break;
        default: CWMP_INFO("@@@@@@@Unknow ERROR!!!!"); break;
        }
    }
    http_client* hc = &engine->http;
    xml_parser* p = &engine->parser;
    hc->soap_action = "cwmp:TransferComplete";
    int rc = xml_begin(p);
    if (rc == 0)
        rc = http_fsend(hc, "<cwmp:TransferComplete><CommandKey>");
    if (rc == 0)
        rc = xml_send_encoded(p, e->command_key, static_cast<int>(strlen(e->command_key)));
    if (rc == 0)
        rc = http_fsend(hc, "</CommandKey><FaultStruct><FaultCode>%d</FaultCode><FaultString>",
                        static_cast<int>(e->fault_code));
    if (rc == 0)
        rc = xml_send_encoded(p, e->fault_string, static_cast<int>(strlen(e->fault_string)));
    if (rc == 0)
        rc = http_fsend(hc,
                        "</FaultString></FaultStruct><StartTime>%t</StartTime><CompleteTime>%t</CompleteTime>"
                        "</cwmp:TransferComplete>",
                        static_cast<time_t>(e->start_time), static_cast<time_t>(e->complete_time));
    bool answered = false;
    if (rc != 0) {
        // The request may have been sent in part, so the connection cannot carry another one as it
        // is.
        http_reset(hc);
    } else if ((rc = xml_end(p)) >= 0 && parser_begin(p) == 0) {
        rc = 0;
        char name[32];
        parser_getname(p, name, sizeof name);
        // From here two values matter. rc tells whether the exchange worked at all, and answered
        // whether the reply was the expected one and was read to its end.
        answered = strcmp(name, "TransferCompleteResponse") == 0;
        if (!answered)
            CWMP_INFO("TransferComplete failure. Got %s as response", name);
        if (parser_end(p) != 0)
            answered = false;
    } else {
        parser_end(p);
        rc = -1;
    }
    if (!answered) {
        // The entry stays, and so do the events for the next Inform. A
        // failed exchange (a fault answer included) fails the session: the
        // request waits in the queue for the retry. Another answer lets the
        // session go on; the request is queued again once it has ended.
        if (rc != 0) {
            if (!transfer_complete_queued(engine))
                cwmp_que_message(engine, CWMP_MSG_TRANSFER_COMPLETE, call_TransferComplete, nullptr);
            return -1;
        }
        cwmp_sched(engine, 0, requeue_job, nullptr);
        return 0;
    }
    ddb_entry record;
    if (find_record(engine, h->snapshot, h->length, &record))
        ddb_del(&engine->ddb, &record, 1);
    if (ddb_flush(&engine->ddb) != 0)
        CWMP_WARNING("Couldn't store data in ddb file");
    bool more = false;
    for (ddb_entry* x = ddb_begin(&engine->ddb, &c); x; x = ddb_next(&engine->ddb, x))
        more = more || (x->type == CWMP_DDB_TRANSFER && x->length >= 1 && (x->data[0] & TRANSFER_COMPLETED));
    // The events are cleared only when no completed transfer is left, since the remaining ones
    // still need them in the next Inform.
    if (more)
        cwmp_que_message(engine, CWMP_MSG_TRANSFER_COMPLETE, call_TransferComplete, nullptr);
    else
        events_clear(engine, CWMP_EVENT_TRANSFER_COMPLETE | CWMP_EVENT_M_DOWNLOAD | CWMP_EVENT_M_UPLOAD);
    return 0;
}

// ---- protocols ----------------------------------------------------------------------

int cwmp_register_download_proto(const char* scheme, transfer_proto_fn handler)
{
    return register_proto(g_download_protos, scheme, handler);
}

int cwmp_register_upload_proto(const char* scheme, transfer_proto_fn handler)
{
    return register_proto(g_upload_protos, scheme, handler);
}

// Chooses the handler by the URL's scheme and returns its result. An unknown scheme sets fault
// 9013 and counts as a failed run like any other.
int download_file_helper(cwmp_engine* engine, transfer_entry* entry, const transfer_io* io)
{
    int i = find_proto(g_download_protos, entry->url);
    if (i < 0) {
        set_fault(entry, 9013, "Couldn't find protocol handler for given URL");
        return -1;
    }
    CWMP_DEBUG("Found download protocol handler [%s] for URL %s", g_download_protos[i].scheme, entry->url);
    return g_download_protos[i].handler(engine, entry, io);
}

int upload_file_helper(cwmp_engine* engine, transfer_entry* entry, const transfer_io* io)
{
    int i = find_proto(g_upload_protos, entry->url);
    if (i < 0) {
        set_fault(entry, 9013, "Couldn't find protocol handler for given URL");
        return -1;
    }
    CWMP_DEBUG("Found upload protocol handler [%s] for URL %s", g_upload_protos[i].scheme, entry->url);
    return g_upload_protos[i].handler(engine, entry, io);
}

namespace {

// Reports a step only when no local file is involved, that is, when the transfer is made for its
// timing. With a local file, or without a callback, it does nothing.
void measure(const transfer_io* io, cwmp_engine* engine, int step, uint32_t bytes = 0)
{
    if (!io->local_file && io->measure)
        io->measure(engine, step, bytes);
}

void set_credentials(http_client* c, const transfer_entry* entry, const transfer_io* io)
{
    if (io->anonymous)
        return;
    CWMP_TRACE("Transfer user '%s'", entry->username);
    http_authsetup(c, entry->username, entry->password);
}

// Runs on every way out of the handlers. The password copied into the client is cleared after
// disconnecting and before the memory is given back.
struct client_deleter {
    void operator()(http_client* c) const
    {
        http_disconnect(c);
        explicit_bzero(c->password, sizeof c->password);
        delete c;
    }
};

} // namespace

// Receives the body block by block into the local file, or discards it when there is none. On an
// error the partly written file stays behind, and download_run removes it.
int http_download_handler(cwmp_engine* engine, transfer_entry* entry, const transfer_io* io)
{
    CWMP_DEBUG("HTTP download handler '%s'", entry->url);
    int fd = 0;
    if (io->local_file && file_open(&fd, io->local_file, 0, 1) != 0) {
        set_fault(entry, 9016, "Could not open local file");
        return -1;
    }
    std::unique_ptr<http_client, client_deleter> c(new http_client());
    measure(io, engine, TRANSFER_MEASURE_BEFORE_REQUEST);
    int rc = http_setup(c.get(), engine->user_agent, entry->url, HTTP_GET);
    if (rc == 0) {
        set_credentials(c.get(), entry, io);
        rc = http_send_end(c.get());
    }
    if (rc != 0) {
        measure(io, engine, TRANSFER_MEASURE_REQUEST_FAILED);
        measure(io, engine, TRANSFER_MEASURE_AFTER_REQUEST);
        CWMP_ERROR("HTTP Download error status %d", rc);
        set_fault(entry, 9010, "Could not start download");
        file_close(fd);
        return -1;
    }
    measure(io, engine, TRANSFER_MEASURE_AFTER_REQUEST);
    char buf[kBlock];
    uint64_t total = 0;
    int result = 0;
    for (;;) {
        int n = http_recv(c.get(), buf, sizeof buf);
        if (n <= 0) {
            // http_recv returns zero or less both at the normal end and on a failure. body_broken
            // tells them apart, so a body cut short is not taken for a complete file.
            if (c->body_broken) {
                measure(io, engine, TRANSFER_MEASURE_READ_ERROR);
                set_fault(entry, 9015, "Error while reading from server");
                result = -1;
            }
            break;
        }
        total += static_cast<uint64_t>(n);
        measure(io, engine, TRANSFER_MEASURE_RECEIVED, static_cast<uint32_t>(n));
        // Checked before the write, so no more than max_bytes ever reach the file. With a limit of
        // 5000, blocks of 2048, 2048 and 904 pass, and one further byte is refused. A limit of 0
        // means none.
        if (io->max_bytes && total > io->max_bytes) {
            // The device's temporary space is small: a file beyond the
            // limit is refused rather than filling it.
            CWMP_ERROR("Download larger than %u bytes refused", static_cast<unsigned>(io->max_bytes));
            set_fault(entry, 9010, "File too large");
            result = -1;
            break;
        }
        if (io->local_file && file_write(fd, buf, n) != 0) {
            set_fault(entry, 9004, "Error while writing into local file");
            result = -1;
            break;
        }
    }
    if (result == 0) {
        CWMP_DEBUG("Download Finish------------------!");
        measure(io, engine, TRANSFER_MEASURE_END);
    }
    file_close(fd);
    return result;
}

// Sends the local file or, without one, upload_length generated bytes. Success needs more than
// sending: the request must be closed and the server's answer read without error.
int http_upload_handler(cwmp_engine* engine, transfer_entry* entry, const transfer_io* io)
{
    CWMP_DEBUG("HTTP upload handler '%s'", entry->url);
    int fd = 0;
    if (io->local_file && file_open(&fd, io->local_file, 1, 0) != 0) {
        set_fault(entry, 9011, "Could not open local file");
        return -1;
    }
    std::unique_ptr<http_client, client_deleter> c(new http_client());
    // A measured upload records its request time too, as a download does.
    measure(io, engine, TRANSFER_MEASURE_BEFORE_REQUEST);
    int result = 0;
    if (http_setup(c.get(), engine->user_agent, entry->url, HTTP_PUT) != 0) {
        set_fault(entry, 9011, "Http sending error");
        result = -1;
    } else if (!io->anonymous && entry->username[0]) {
        set_credentials(c.get(), entry, io);
    }
    char buf[kBlock];
    uint32_t left = io->upload_length;
    bool first = true;
    while (result == 0) {
        int n;
        if (io->local_file) {
            n = file_read(fd, buf, sizeof buf);
            if (n < 0) {
                set_fault(entry, 9011, "File reading error");
                result = -1;
                break;
            }
        } else {
            // Generated data is cut into blocks of at most 2048 bytes. A length of 5000 gives
            // 2048, 2048 and 904; the next n is 0, which ends the loop just as the end of a file
            // does.
            n = left < sizeof buf ? static_cast<int>(left) : static_cast<int>(sizeof buf);
            memset(buf, '*', static_cast<size_t>(n));
            left -= static_cast<uint32_t>(n);
        }
        if (n == 0)
            break;
        int sent = http_send(c.get(), buf, n);
        // The request time of a generated upload ends with its first block, whether or not that
        // block went through.
        if (first && !io->local_file) {
            measure(io, engine, TRANSFER_MEASURE_AFTER_REQUEST);
            if (sent != 0)
                measure(io, engine, TRANSFER_MEASURE_REQUEST_FAILED);
        }
        first = false;
        if (sent != 0) {
            set_fault(entry, 9011, "Http sending error");
            result = -1;
            break;
        }
        measure(io, engine, TRANSFER_MEASURE_SENT, static_cast<uint32_t>(n));
    }
    if (result == 0 && (http_send_end(c.get()) != 0 || http_recv_end(c.get()) != 0)) {
        set_fault(entry, 9011, "Http error");
        result = -1;
    }
    if (result == 0)
        measure(io, engine, TRANSFER_MEASURE_END);
    else
        measure(io, engine, TRANSFER_MEASURE_UPLOAD_FAILED);
    file_close(fd);
    return result;
}

// ---- firmware state ------------------------------------------------------------------

int set_downloding_flag(int value)
{
    g_downloading = value;
    switch (value) {
    case -1: CWMP_DEBUG("no frimware upgrade!!!!!!!!!!!!!!!!!!!!!!!!!!!!"); break;
    case 0: CWMP_DEBUG("frimware upgrade done!!!!!!!!!!!!!!!!!!!!!!!!!!!!"); break;
    case 1: CWMP_DEBUG("request upgrade!!!!!!!!!!!!!!!!!!!!!!!!!!!!"); break;
    case 2: CWMP_DEBUG("downloading frimware!!!!!!!!!!!!!!!!!!!!!!!!!!!!"); break;
    default: break;
    }
    return value;
}

int get_downloding_flag() { return g_downloading; }

int set_upgrade_result(int value)
{
    g_upgrade_result = value;
    static const char* const kMeaning[] = {
        "no frimware upgrade result!!!!!!!!!!!!!!!!!!!!!!!!!!!!",
        "frimware upgrade successful, need reboot!!!!!!!!!!!!!!!!!!!!!!!!!!!!",
        "frimware upgrade fail, need reboot!!!!!!!!!!!!!!!!!!!!!!!!!!!!",
        "fail to get the image!!!!!!!!!!!!!!!!!!!!!!!!!!!!",
        "the image is invalid!!!!!!!!!!!!!!!!!!!!!!!!!!!!",
        "the image is same as flash version!!!!!!!!!!!!!!!!!!!!!!!!!!!!",
    };
    // Guards the index into the table of six texts. A value outside it is stored all the same, and
    // firmware_run treats it as an unknown result with fault 9016.
    if (value >= 0 && value <= 5)
        CWMP_DEBUG("%s", kMeaning[value]);
    return value;
}

int get_upgrade_result() { return g_upgrade_result; }

int set_will_killed(int value)
{
    g_kill = value;
    return value;
}

int will_killed() { return g_kill; }

// The comparison ignores case, and a null type is not firmware.
bool transfer_is_firmware(const char* file_type)
{
    return file_type && strcasecmp(file_type, TRANSFER_FIRMWARE_FILE_TYPE) == 0;
}

// ---- responders ---------------------------------------------------------------------

int resp_Download(cwmp_engine* engine) { return download_or_upload(engine, true); }

int resp_Upload(cwmp_engine* engine) { return download_or_upload(engine, false); }

// Like Download, but with one or two time windows instead of a delay. Any negative hook result
// refuses the request, and the values 1 and 2 have no special meaning here.
int resp_ScheduleDownload(cwmp_engine* engine)
{
    CWMP_DEBUG("resp ScheduleDownload");
    xml_parser* p = &engine->parser;
    auto e = std::make_unique<transfer_entry>();
    *e = transfer_entry{};
    // Wipes the credentials on each of the many returns. It is declared after e and so destroyed
    // before it, while the entry still exists.
    struct wiper {
        transfer_entry* e;
        ~wiper() { transfer_wipe(e); }
    } wipe{e.get()};
    if (!read_common(p, e.get(), true))
        return -1;
    uint32_t now = now_sec();
    e->status = TRANSFER_DOWNLOAD;
    e->window[1] = transfer_window{0, 0, -1};
    if (parser_nextsibling(p) != 0 || parser_firstchild(p) != 0 || !read_window(p, now, &e->window[0]))
        return -1;
    // The second window is optional. When there is no sibling, the attempts value of -1 set above
    // keeps it unused; when there is one, it has to be complete.
    if (parser_nextsibling(p) == 0 && !read_window(p, now, &e->window[1]))
        return -1;
    // Two steps up: from the window to the list, and from the list to the request.
    if (parser_parent(p) != 0 || parser_parent(p) != 0 || parser_end(p) != 0)
        return -1;
    if (!fits(engine, e.get())) {
        CWMP_ERROR("Couldn't queue transfer");
        cwmp_send_fault(engine, CWMP_FAULT_RESOURCES_EXCEEDED, "No more space in queue");
        return fault_result(engine);
    }
    if (auto hook = cwmp_hook_get<cwmp_download_start_hook>(engine, CWMP_HANDLER_DOWNLOAD_START)) {
        if (hook(engine, e->file_type, e->file_size, e->url, e->username, e->password, e->target, nullptr) < 0) {
            CWMP_INFO("Before download handler fault");
            cwmp_send_fault(engine, CWMP_FAULT_DOWNLOAD_FAILURE, "Device could not accept file transfer");
            return fault_result(engine);
        }
    }
    if (transfer_add(engine, e.get()) != 0) {
        CWMP_ERROR("Couldn't queue transfer");
        cwmp_send_fault(engine, CWMP_FAULT_RESOURCES_EXCEEDED, "No more space in queue");
        return fault_result(engine);
    }
    return write_body(engine, "<cwmp:ScheduleDownloadResponse></cwmp:ScheduleDownloadResponse>");
}

int resp_CancelTransfer(cwmp_engine* engine)
{
    CWMP_DEBUG("resp CancelTransfer");
    xml_parser* p = &engine->parser;
    if (parser_firstchild(p) != 0)
        return -1;
    char key[TRANSFER_COMMAND_KEY_MAX + 1];
    read_text(p, key, TRANSFER_COMMAND_KEY_MAX);
    if (parser_parent(p) != 0 || parser_end(p) != 0)
        return -1;
    int rc = transfer_cancel(engine, key);
    // Both refusals use the same fault code, and the text tells the server which case applies.
    if (rc != 0) {
        cwmp_send_fault(engine, CWMP_FAULT_CANCELATION_NOT_PERMITTED,
                        rc == -2 ? "Firmware upgrade in progress" : "TransferComplete pending");
        return fault_result(engine);
    }
    return write_body(engine, "<cwmp:CancelTransferResponse></cwmp:CancelTransferResponse>");
}

namespace {

int queued_transfers(cwmp_engine* engine, int all)
{
    xml_parser* p = &engine->parser;
    // The request has no arguments to read, so it is finished at once, before the response is
    // begun.
    if (parser_end(p) != 0)
        return -1;
    const char* kind = all ? "All" : "";
    http_client* c = &engine->http;
    int rc = xml_begin(p);
    if (rc == 0)
        rc = http_fsend(c, "<cwmp:Get%sQueuedTransfersResponse>", kind);
    if (rc == 0)
        rc = transfers_send(engine, all);
    if (rc == 0)
        rc = http_fsend(c, "</cwmp:Get%sQueuedTransfersResponse>", kind);
    if (rc == 0)
        rc = xml_end(p);
    return rc == 0 ? 0 : -1;
}

} // namespace

int resp_GetQueuedTransfers(cwmp_engine* engine) { return queued_transfers(engine, 0); }

int resp_GetAllQueuedTransfers(cwmp_engine* engine) { return queued_transfers(engine, 1); }

} // namespace cwmp
