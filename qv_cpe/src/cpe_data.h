// Device identity and limits, and the agent's table of parameter handlers.
//
// Identity: one agent serves a family of devices. Before the data model file
// is read, cpe_dp_get_info identifies the device: the product model text
// (board file dev_base, or an OEM override) selects a row of the model
// table, the store key "oem_id" a row of the OEM table. They give the model
// name the data model rules test (g_hardware), the OEM name (g_oem_name:
// rules, the vendor prefix X_<OEM>_), the manufacturer and OUI reported in
// DeviceInfo (g_oem_info). Once the tree exists, special_array_init sets
// the device limits (g_dev_info) that size the voice tables; an unknown
// model stops the agent there.
//
// Handler table: every handler name a data model file may give is bound
// through this compiled table, never through the dynamic linker, and only
// to a function of the word's own kind (a getter name in a setter field
// binds nothing). The names, kinds and states come from the one list in
// cpe_handler_list.h. Names whose handlers are not built yet bind to stubs:
// getters and setters send fault 9002 and fail, add and delete fail, exists
// and instance-number stubs give no instances.
//
// Thread safety: the identity is set once on the main thread before the
// engine's threads run; later it is only read.
#pragma once

#include "cwmp/cwmp.h"

#include <cstddef>
#include <cstdint>

namespace cpe {

using cwmp::cwmp_engine;

// ---- identity ---------------------------------------------------------------

struct cpe_oem_record {
    // Overrides of the model's values; -1: the model's value is taken.
    int max_profiles;
    int max_lines;
    int max_sessions_per_line;
    int max_sessions;
    int line_keys;
    int mp_keys;
    char manufacturer[32]; // set from the vendor match
    char product_class[32]; // empty: read from the device
    char product_model[16]; // empty: read from the device
    char oui[8];            // empty: read from the device
};

struct cpe_oem_row {
    int id;
    const char* name;
    const char* manufacturer;
    cpe_oem_record record;
};

struct cpe_model_row {
    const char* model;
    int max_profiles;
    int max_lines;
    int line_keys;
    int mp_keys;
    int max_sessions_per_line;
};

struct cpe_dev_info {
    char model[64];
    int max_profiles;
    int max_lines;
    int max_sessions_per_line;
    int max_sessions;
    int line_keys;
    int mp_keys;
    int ext_boards;
    int ext_keys;
};

constexpr int CPE_MODEL_COUNT = 28;
constexpr int CPE_OEM_COUNT = 25;
constexpr int CPE_MODEL_PNT414 = 26;
constexpr int CPE_EXT_KEYS_PER_BOARD = 56;

extern const cpe_model_row g_device_list[CPE_MODEL_COUNT];
extern const cpe_oem_row g_oem_list[CPE_OEM_COUNT];

extern int g_oem_id;
extern char g_oem_name[64];
extern cpe_oem_record g_oem_info;
extern char g_hardware[64];
extern cpe_dev_info g_dev_info;

// Sets g_hardware from the product model, then get_oem_info.
void cpe_dp_get_info();
// Sets g_oem_id, g_oem_name and g_oem_info (with manufacturer and OUI).
void get_oem_info();
// The device limits from the model and OEM tables, the fixed instance count
// of the VoiceService table (two on a PNT414) and the value of
// Capabilities.MaxProfileCount. An unknown model logs, sets the run-time key
// ":cpe_running" to "0" and ends the process with status -1. Returns 1 when
// a session count was set, else 0.
int special_array_init(cwmp_engine* engine);

// Reads up to max bytes of a board file (a device path, placed under the
// simulation root) into out, which holds max + 1 bytes; false when it
// cannot be opened.
bool read_board_file(const char* device_path, char* out, size_t max);
// The row of the model table the product model text names, -1 for none.
int cpe_model_row_of(const char* product_model);
// The number in key "oem_id", 0 when it is missing.
int get_oem_id();
// 1 when key "oem_id" holds 2, 4, 5 or 14.
int is_QLX();
// Follows the run-time key ":ext_connect" (number of extension boards).
void ext_board_check();
// The product model text into buffer (length + 1 bytes, cleared by the
// caller): the OEM override, else up to length bytes of the board file.
char* get_prod_model(char* buffer, int length);
// The vendor text into buffer (up to length - 1 characters); "Quorvantel"
// when the board file cannot be read.
char* get_vendor(char* buffer, int length);
// The WAN interface: key "wan_device", or "eth0" when missing or empty; at
// most length characters (buffer holds length + 1).
char* get_network_interface(char* buffer, int length);
// The WAN interface's OUI as six upper-case hex digits in a heap text the
// caller frees; nullptr when the address cannot be read.
char* get_wan_mac_addr_oui();
// Clears the identity and limits (tests).
void cpe_data_reset();

// The getters of the Capabilities counts (get_max_profile_count, ...) are
// declared with the other handlers in cpe_handlers.h.

// ---- handler table ----------------------------------------------------------

enum cpe_handler_kind {
    CPE_HANDLER_GPV,     // cwmp::pattern_gpv_fn
    CPE_HANDLER_SPV,     // cwmp::pattern_spv_fn
    CPE_HANDLER_EXISTS,  // cwmp::pattern_exists_fn
    CPE_HANDLER_INUMBER, // cwmp::pattern_inumber_fn
    CPE_HANDLER_ADD,     // cwmp::pattern_add_fn
    CPE_HANDLER_DELETE,  // cwmp::pattern_delete_fn
};

struct cpe_handler_entry {
    const char* name;
    cpe_handler_kind kind;
    uintptr_t function;
    bool stub; // the handler's area is not built yet
};

// The whole table.
const cpe_handler_entry* cpe_handler_table(size_t* count);
// The entry of name, nullptr when the table has none.
const cpe_handler_entry* cpe_find_handler(const char* name);
// The function name binds for a word of kind, 0 when none.
uintptr_t cpe_bind_handler(const char* name, cpe_handler_kind kind);
// True while name's handler is a stub.
bool cpe_handler_is_stub(const char* name);
// The name a bound function came from (debug dumps and tests), nullptr when
// it is not in the table.
const char* cpe_handler_name(uintptr_t function);

} // namespace cpe
