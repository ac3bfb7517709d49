// File transfers: the Download, Upload and ScheduleDownload requests of the
// ACS become transfer entries in the persisted database, run in their time
// windows on the scheduler thread, and end with a TransferComplete message,
// also after a reboot. Also the responders of the six transfer RPCs
// (Download, Upload, ScheduleDownload, CancelTransfer, GetQueuedTransfers,
// GetAllQueuedTransfers: rows of the responder table, incoming.h).
//
// Life of an entry: queued (transfer_add, planned at once) -> run by the
// runner job when its window is open -> completed (URL and credentials
// cleared, FaultCode/FaultString and the times kept) -> announced ("7
// TRANSFER COMPLETE" and "M Download" / "M Upload" with its CommandKey, a
// TransferComplete queued for the next session) -> removed only once the
// ACS answered the TransferComplete with TransferCompleteResponse. A failed
// exchange or a fault from the ACS keeps the entry, and the TransferComplete
// goes out again in the next session; a restart announces every completed
// entry again (transfers_load).
//
// Windows: the first window is used while its attempts left are not
// negative and it has not ended; each run takes one attempt; a failed run
// is planned again (at once while the window lasts), then the second
// window, then the entry completes with its last fault or 9015 "Out of time
// windows".
//
// Stored form (record type CWMP_DDB_TRANSFER, big-endian, no alignment):
// status flags u8, FileSize u32, two windows {start u32, end u32, attempts
// i32}, CommandKey, FileType, URL, Username, Password, TargetFileName (each
// zero-terminated), FaultCode u32, FaultString (zero-terminated),
// StartTime u32, CompleteTime u32. The credentials of a queued entry are
// kept in it (and so in the database copy in the configuration store) until
// the entry completes: a queued transfer must survive a restart.
//
// Protocols: one table for downloads and one for uploads (10 schemes each);
// "http" and "https" are built in, bound to the HTTP handlers below. A URL
// matches a scheme compared with regard to case, followed by ':'.
//
// The HTTP handlers also serve the throughput tests: given no local file
// they run in measuring mode (nothing is written or read from a file; a
// measuring upload sends blocks of '*'), and report each step to the
// measure function of their transfer_io.
//
// Firmware: a download of FileType "1 Firmware Upgrade Image" is fetched by
// the device's provisioning daemon, not by the engine: the run calls the
// check-upgrade hook (the agent starts the daemon), then polls the download
// flag that the agent sets from the daemon's answers once a second for at
// most 1200 s, and reports the upgrade result. An upgrade that ends without
// a result is reported as 9016, never as a success. Room in the database is
// checked before the download-start hook accepts a request, and a firmware
// download handed to the daemon cannot be cancelled (9021).
//
// Other downloads land in a private temporary file of at most
// TRANSFER_DOWNLOAD_MAX bytes; a body cut short, a broken chunk or a stall
// fails the run with 9015.
//
// Thread safety: runs, planning and TransferComplete run on the scheduler
// thread; the responders in the session (also the scheduler thread);
// transfers_load on the agent's main thread at start, before the first
// session. Database changes are made under the engine's session mutex; the
// HTTP transfers and the firmware wait run without it. The firmware state
// words are atomics written by the agent's main loop and read by the run.
#pragma once

#include <cstdint>

namespace cwmp {

class cwmp_engine;

enum transfer_status_bits : uint8_t {
    TRANSFER_DOWNLOAD = 0x1,   // clear: an upload
    TRANSFER_COMPLETED = 0x2,  // waiting for its TransferComplete
    TRANSFER_AUTONOMOUS = 0x4, // announced as an autonomous transfer; never set here
};

constexpr int TRANSFER_COMMAND_KEY_MAX = 32;
constexpr int TRANSFER_FILE_TYPE_MAX = 64;
constexpr int TRANSFER_TEXT_MAX = 256; // URL, Username, Password, TargetFileName
constexpr int TRANSFER_FAULT_TEXT_MAX = 127;

struct transfer_window {
    uint32_t start;   // seconds since 1970
    uint32_t end;     // 0: no end
    int32_t attempts; // attempts left; negative: the window can no longer be used
};

struct transfer_entry {
    uint8_t status;
    uint32_t file_size;
    transfer_window window[2];
    char command_key[TRANSFER_COMMAND_KEY_MAX + 1];
    char file_type[TRANSFER_FILE_TYPE_MAX + 1];
    char url[TRANSFER_TEXT_MAX + 1];
    char username[TRANSFER_TEXT_MAX + 1];
    char password[TRANSFER_TEXT_MAX + 1];
    char target[TRANSFER_TEXT_MAX + 1];
    uint32_t fault_code;
    char fault_string[TRANSFER_FAULT_TEXT_MAX + 1];
    uint32_t start_time;
    uint32_t complete_time;
};

// ---- stored form ------------------------------------------------------------

// The record contents of an entry; the length, 0 when out is too small.
uint32_t transfer_encode(const transfer_entry* entry, uint8_t* out, uint32_t size);
// Reads record contents; false for damaged contents (then *entry is zeroed).
bool transfer_decode(const uint8_t* data, uint32_t length, transfer_entry* entry);
// Zeroes the credentials and the URL of an entry in memory.
void transfer_wipe(transfer_entry* entry);

// ---- queue ------------------------------------------------------------------

// FaultCode 0; stores the entry and plans it. 0, or -1 when the database
// has no room for it.
int transfer_add(cwmp_engine* engine, transfer_entry* entry);
// At start: announces every completed entry, plans every other. The number
// of completed firmware entries.
int transfers_load(cwmp_engine* engine);
// Removes the queued (not completed, not autonomous) entries of exactly
// this CommandKey; -1 when such an entry is already completed, -2 when it
// is a firmware download handed to the device's upgrade (the download
// flag is not -1), else 0.
int transfer_cancel(cwmp_engine* engine, const char* command_key);
// Writes the TransferList of GetQueuedTransfers (all 0) or
// GetAllQueuedTransfers (all 1); 0 or -1.
int transfers_send(cwmp_engine* engine, int all);
// Announces every completed entry again.
int cwmp_send_transfer_complete(cwmp_engine* engine);

// Which window of an entry may run at time now.
enum transfer_choice { TRANSFER_EARLY = 0, TRANSFER_FIRST = 1, TRANSFER_SECOND = 2, TRANSFER_NONE = 3 };
transfer_choice transfer_window_choice(const transfer_entry* entry, uint32_t now);
// True when window which (0 or 1) may still be planned at now: attempts
// left not negative and not ended.
bool transfer_window_choice_usable(const transfer_entry* entry, uint32_t now, int which);
// The delay (seconds from now) of the next run of an entry, or -1 when no
// window can be used any more.
int64_t transfer_plan_delay(const transfer_entry* entry, uint32_t now);

// The runner: a scheduler job (one per planned entry) that runs the first
// entry whose window is open.
int transfer_run_job(cwmp_engine* engine, void* argument);
// The sender of a queued TransferComplete (message type 21); the argument
// is the CommandKey of the entry to report (a heap copy, freed here) or
// nullptr for the first completed entry.
int call_TransferComplete(cwmp_engine* engine, int type, void* argument);

// ---- protocols ----------------------------------------------------------------

// Measuring mode steps, reported to transfer_io::measure.
enum transfer_measure_step {
    TRANSFER_MEASURE_BEFORE_REQUEST = 2,
    TRANSFER_MEASURE_AFTER_REQUEST = 3,
    TRANSFER_MEASURE_END = 4,
    TRANSFER_MEASURE_RECEIVED = 5, // bytes: the chunk's size
    TRANSFER_MEASURE_SENT = 6,     // bytes: the block's size
    TRANSFER_MEASURE_REQUEST_FAILED = 8,
    TRANSFER_MEASURE_UPLOAD_FAILED = 9,
    TRANSFER_MEASURE_READ_ERROR = 10,
};
using transfer_measure_fn = void (*)(cwmp_engine* engine, int step, uint32_t bytes);

// How a protocol handler moves the data.
struct transfer_io {
    const char* local_file;      // device path; nullptr: measuring mode
    bool anonymous;              // no credentials at all (measuring mode)
    transfer_measure_fn measure; // measuring mode only
    uint32_t upload_length;      // measuring upload: bytes to send
    uint64_t max_bytes;          // a download beyond this fails with 9010; 0: no limit
};

// The largest file a configuration or other non-firmware download may
// bring into the device's temporary space.
constexpr uint64_t TRANSFER_DOWNLOAD_MAX = 1024 * 1024;

// A protocol handler: 0, or -1 with FaultCode and FaultString set in the
// entry.
using transfer_proto_fn = int (*)(cwmp_engine* engine, transfer_entry* entry, const transfer_io* io);

int cwmp_register_download_proto(const char* scheme, transfer_proto_fn handler);
int cwmp_register_upload_proto(const char* scheme, transfer_proto_fn handler);
// Runs the handler of the entry's URL; 0, the handler's failure, or -1
// with 9013 when no scheme matches.
int download_file_helper(cwmp_engine* engine, transfer_entry* entry, const transfer_io* io);
int upload_file_helper(cwmp_engine* engine, transfer_entry* entry, const transfer_io* io);
int http_download_handler(cwmp_engine* engine, transfer_entry* entry, const transfer_io* io);
int http_upload_handler(cwmp_engine* engine, transfer_entry* entry, const transfer_io* io);

// ---- firmware state -------------------------------------------------------------

// g_downloading: -1 no firmware upgrade, 0 done, 1 requested, 2 downloading.
int set_downloding_flag(int value);
int get_downloding_flag();
// g_upgrade_result: 0 none, 1 success (reboot), 2 failed (reboot), 3 image
// not obtained, 4 image invalid, 5 same version.
int set_upgrade_result(int value);
int get_upgrade_result();
// Non-zero: the upgrade itself ends the agent's process (never set by this
// agent).
int set_will_killed(int value);
int will_killed();
// Passes of one second the firmware run waits for the daemon (1200).
constexpr int TRANSFER_FIRMWARE_WAIT_PASSES = 1200;

// File types.
extern const char* const __cwmp_file_type_firmware_upgrade;
extern const char* const __cwmp_file_type_web_content;
extern const char* const __cwmp_file_type_vendor_configuration_file;
extern const char* const __cwmp_file_type_arg_version;
constexpr const char* TRANSFER_FIRMWARE_FILE_TYPE = "1 Firmware Upgrade Image";
bool transfer_is_firmware(const char* file_type);

// Results of a download run that the runner treats specially.
constexpr int TRANSFER_RESULT_REBOOT = 17;          // the agent reboots at once (session-end hook)
constexpr int TRANSFER_RESULT_FIRMWARE_REBOOT = 999; // firmware done, the device reboots

// ---- hooks ----------------------------------------------------------------------

// CWMP_HANDLER_DOWNLOAD_START: (engine, FileType, FileSize, URL, Username,
// Password, TargetFileName, work buffer of TRANSFER_TEXT_MAX + 1 bytes or
// nullptr at request time).
using cwmp_download_start_hook = int (*)(cwmp_engine* engine, const char* file_type, uint32_t file_size,
                                         const char* url, const char* username, const char* password,
                                         const char* target, char* work);
// CWMP_HANDLER_CHECK_UPGRADE: ().
using cwmp_check_upgrade_hook = int (*)();
// CWMP_HANDLER_DOWNLOAD_END: (engine, local file or TargetFileName, FileType).
using cwmp_download_end_hook = int (*)(cwmp_engine* engine, const char* file, const char* file_type);
// CWMP_HANDLER_UPLOAD: (engine, FileType, out buffer of 256 bytes for the
// local file); non-zero: no such file.
using cwmp_upload_hook = int (*)(cwmp_engine* engine, const char* file_type, char* out);
constexpr int TRANSFER_LOCAL_NAME = 256;

// ---- responders -------------------------------------------------------------------

int resp_Download(cwmp_engine* engine);
int resp_Upload(cwmp_engine* engine);
int resp_ScheduleDownload(cwmp_engine* engine);
int resp_CancelTransfer(cwmp_engine* engine);
int resp_GetQueuedTransfers(cwmp_engine* engine);
int resp_GetAllQueuedTransfers(cwmp_engine* engine);

} // namespace cwmp
