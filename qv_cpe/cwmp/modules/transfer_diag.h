// Download and upload throughput diagnostics (DownloadDiagnostics,
// UploadDiagnostics): the stored state of each test, the handlers that read
// and write it, the list of local interfaces a test may be bound to, and
// the runs.
//
// Setting DiagnosticsState marks the test "Requested", clears its times and
// byte count and schedules its run with no delay; the data model's
// validator refuses any other value. The scheduler runs one job at a time,
// so the run starts after the session that asked for it.
//
// A run is one HTTP transfer in measuring mode (transfers.h: nothing is
// written to or read from a file): a GET of DownloadURL, or a PUT to
// UploadURL of TestFileLength bytes of '*' in blocks of 2048. Its first TCP
// connection is bound to the address of the test's Interface (when that
// names a listed interface) and marked with the test's DSCP class
// (g_tr143_flag, g_tr143_target in sys.h). The transfer reports its steps
// to tr143_download / tr143_upload: ROMTime before the request, BOMTime
// once it went out, EOMTime at the end of the data, the bytes of every
// block; the first failing step gives the error state (request failed:
// Error_InitConnectionFailed; download body broken: Error_TransferFailed;
// any other failure: Error_NoResponse), else "Completed". Then "8
// DIAGNOSTICS COMPLETE" is raised and a session started, in which the ACS
// reads the results.
//
// TestFileLength is kept as set: a run counts down its own copy, so the
// parameter reads back the value the ACS wrote. Each run starts from zero
// times and count, so a second request made before the first run started
// does not add its bytes to the first one's.
//
// The URL reaches only the HTTP client (and through it the resolver and
// the socket calls).
//
// Thread safety: the handlers run inside sessions and the runs are jobs,
// all on the scheduler thread.
#pragma once

#include <cstdint>
#include <string>

namespace cwmp {

class cwmp_engine;

// DiagnosticsState texts of the two tests, indexed by tr143_transfer_test::state.
extern const char* const tr143_download_state_names[12];
extern const char* const tr143_upload_state_names[12];
enum tr143_transfer_state {
    TR143_TRANSFER_NONE = 0,
    TR143_TRANSFER_REQUESTED = 1,
    TR143_TRANSFER_COMPLETED = 2,
};

struct tr143_time {
    long sec = 0;
    long usec = 0;
};

struct tr143_transfer_test {
    int state = TR143_TRANSFER_NONE;
    std::string Interface;
    std::string URL; // DownloadURL or UploadURL
    tr143_time ROMTime, BOMTime, EOMTime;
    uint32_t bytes = 0; // received (download) or sent (upload)
    int DSCP = 0;       // one of the DSCP classes (map_tos)
};

// The records of one engine; owned by the engine (cwmp_engine::transfer_diag).
struct tr143_transfer_records {
    tr143_transfer_test download;
    tr143_transfer_test upload;
    unsigned TestFileLength = 0; // upload bytes to send
};

// Interface names joined by ',' (empty when there are none): the answer of
// AvailableInterfaceValue and the rule of the Interface validators.
extern char g_string_enum[256];

// Lists the IPv4 interfaces into g_interface, g_interface_number and
// g_string_enum; 0, or -1 when no socket can be opened or the list cannot be
// read.
int getlocalip();

// Creates the engine's records (kept when present) and attaches the handlers
// to the 20 DownloadDiagnostics and UploadDiagnostics parameters under
// Device. (or InternetGatewayDevice.); the Interface validators get
// g_string_enum as their rule. 0, or -1 when a parameter is missing (nothing
// is attached then).
int tr143_transfer_install(cwmp_engine* engine);
// Frees the records (cwmp_delete).
void tr143_transfer_free(cwmp_engine* engine);

// Progress of a run (the transfer's measure function): step 2 ROMTime, 3
// BOMTime, 4 EOMTime (now); 5 and 6 add bytes; a failing step (8, 9, 10 for
// a download; 8, 9 for an upload) or 7 (completed) ends a "Requested" test
// in its state (step - 5) and does nothing to a test already ended.
void tr143_download(cwmp_engine* engine, int step, uint32_t bytes);
void tr143_upload(cwmp_engine* engine, int step, uint32_t bytes);

// Scheduler jobs: one run of the test, then "8 DIAGNOSTICS COMPLETE" and a
// session. 0, or -1 without records.
int tr143_download_job(cwmp_engine* engine, void* argument);
int tr143_upload_job(cwmp_engine* engine, void* argument);

// Handlers; the test is told by "Download" in the parameter name, the field
// by its last component.
int tr143_transfer_gpv(cwmp_engine* engine, uint16_t id, const char* name);
int tr143_transfer_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value);

} // namespace cwmp
