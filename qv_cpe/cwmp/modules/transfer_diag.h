// Parameters of the download and upload throughput diagnostics
// (DownloadDiagnostics, UploadDiagnostics): the stored state of each test and
// the handlers that read and write it, and the list of local interfaces a
// test may be bound to.
//
// Setting DiagnosticsState marks the test "Requested" and clears its times
// and byte count; the data model's validator refuses any other value.
// TestFileLength is kept as set: a run counts down its own copy, so the
// parameter reads back the value the ACS wrote.
//
// Thread safety: the handlers run inside sessions, on the scheduler thread.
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

// Handlers; the test is told by "Download" in the parameter name, the field
// by its last component.
int tr143_transfer_gpv(cwmp_engine* engine, uint16_t id, const char* name);
int tr143_transfer_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value);

} // namespace cwmp
