// The agent's session hooks and session flags, its access to the
// configuration store, and the parameter handlers a session reads: the
// generic key handlers, the DeviceId and DeviceInfo getters, the LAN
// address, and the management-server handlers (ACS URL, connection-request
// URL, periodic Inform time).
//
// Session flags (process-wide): need-reboot (a change of this session needs
// a reboot; the engine reads it as the Status of parameter RPCs), deferred
// reboot (owed until a firmware upgrade ends), need-commit (commit the store
// after the session), upgrade pending, ACS discovery. Setters raise
// need-commit (and need-reboot for nodes flagged CPE_DATA_NEEDREBOOT); hook 2
// commits and reboots.
//
// A setter whose store write fails answers fault 9002 and returns -1: a
// value that was not stored is never reported as set.
//
// Hooks (registered by the agent's start-up): 0 adds the fixed Inform
// parameters, 1 records that the bootstrap is done (key 4501 "0"), 2 commits
// the store and reboots when a change asked for it, 4 and 5 (scheduler jobs
// after the Reboot and FactoryReset requests) reboot and reset the device.
//
// The handler functions themselves are declared in cpe_handlers.h and bound
// by name through the table in cpe_data.cpp.
//
// Thread safety: hooks and handlers run on the engine's session thread; the
// flags are plain words read and written there and by the start-up code.
#pragma once

#include "cpe_instance.h"
#include "cwmp/cwmp.h"

#include <cstdint>

namespace cpe {

using cwmp::cwmp_engine;

// The agent's one engine and its committed tree (set by the start-up).
extern cwmp_engine* g_cwmp;
extern cwmp::pattern_tree* g_pattern;

// ---- session flags ----------------------------------------------------------

int cpe_get_need_reboot();
void cpe_set_need_commit(int n);
int cpe_get_need_commit();
int is_acs_discovery_enabled();
void cpe_set_acs_discovery(int n);
// Clears need-reboot, need-commit and upgrade pending; with all also the
// deferred reboot and ACS discovery.
void cpe_clear_session_flags(int all);
// Firmware upgrade and configuration download (cpe_upgrade.h,
// cpe_config_file.h): the upgrade-pending flag, and need-reboot raised by
// an applied configuration file.
void cpe_set_upgrade_pending(int n);
int cpe_get_upgrade_pending();
void cpe_set_need_reboot(int n);

// ---- hooks ------------------------------------------------------------------

int cpe_before_session(cwmp_engine* engine, int retry_count);
int cpe_prepare_inform_parameters(cwmp_engine* engine);
int cpe_after_session(cwmp_engine* engine);
int cpe_session_end(cwmp_engine* engine);
// Hooks 10 to 12, around the changes of one ACS request: a request the
// engine rolls back leaves need-reboot and need-commit as they were before
// it (its setters, and those that set the old values back, raised them for
// changes that were undone). Each returns 0.
int cpe_begin_transaction(cwmp_engine* engine);
int cpe_commit_transaction(cwmp_engine* engine);
int cpe_rollback_transaction(cwmp_engine* engine);
// Flushes the database and restarts the device (the host stand-in records
// the reboot and ends the process); refused with fault 9001 while a
// firmware upgrade runs.
int cpe_reboot_safe(cwmp_engine* engine, void* argument = nullptr);
int cpe_reboot(cwmp_engine* engine);
// Hook 5: keeps the management, network and (on models with a LAN port)
// LAN keys, erases the store with the change monitor stopped, writes the
// kept keys back, commits and restarts the device without saving the
// database (its copy in the store is gone). Refused while an upgrade runs.
// Nothing is kept for OEM id 18.
int cpe_factory_reset(cwmp_engine* engine, void* argument = nullptr);
// Non-zero while a firmware upgrade runs (key "New_firmware_request").
int cpe_is_upgrading();
// OEM operations: each raises its event (BOOT, CHECK_VERSION,
// ACCOUNT_CHANGE) and starts a session. Nothing in this system calls them.
int cpe_vestra_relogin();
int cpe_vestra_check_version();
int cpe_vestra_account_change();

// The parameters every Inform carries.
constexpr int CPE_FIXED_INFORM_COUNT = 7;
extern const char* const g_fixed_inform_parameters[CPE_FIXED_INFORM_COUNT];

// ---- configuration store --------------------------------------------------

// Copies key's text into buffer (at most length - 1 characters, always
// terminated; the buffer is zeroed first) and returns the store's full text,
// nullptr when the key is absent or the arguments are invalid.
const char* nvram_get_data(const char* key, char* buffer, int length);
int nvram_set_data(const char* key, const char* value);
int nvram_commit_data();
int nvram_set_notification_data(const char* key);
int nvram_unset_notification_data(const char* key);
int nvram_check_notification_data(const char* key);

// Sets need-commit for a node index below the node count, and need-reboot
// (result 1) when the node is flagged CPE_DATA_NEEDREBOOT; else 0.
int cpe_check_parameter_need_reboot(int node_index);

// The instance slot of a parameter name and the entries of key lists:
// cpe_instance.h.

// ---- device information ---------------------------------------------------

int get_prod_class_local(char* buffer, int length);
int get_hardware_version_local(char* buffer, int length);
// Twelve lower-case hex digits of the interface's hardware address; the
// buffer is left as it was when the address cannot be read.
char* get_pure_mac_address(const char* interface, char* buffer, int size);
// The device serial (hardware address of "eth0") as a new text the caller
// frees, also stored in *out; nullptr only when memory runs out.
char* create_serial_number(char** out);
// The WAN interface's IPv4 address in dotted decimal into buffer; -1 when no
// socket can be made (the buffer is untouched when the request fails).
int get_ip_address_local(char* buffer, int size);

// ---- management server ------------------------------------------------------

// The ACS URL of key text with a scheme, a port and a path (see
// get_acs_url); out holds 256 bytes.
char* cpe_normalize_acs_url(const char* text, char* out);
// 1 when key 4503 differs from the URL of the last bootstrap (key 8213),
// which then takes key 4503's value.
int cpe_check_acs_address();

} // namespace cpe
