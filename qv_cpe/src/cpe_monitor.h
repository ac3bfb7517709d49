// The change monitor: how changes that other processes (the voice daemon,
// the web interface, provisioning and DHCP helpers) make to configuration
// keys reach the agent, and the notification list that turns them into
// value changes of parameters.
//
// The store's queue service sends a change report to the agent's own queue
// for every change of a key whose reports are on (a change of the run-time
// value ":K" is reported as K). The main loop takes at most one report per
// pass (one a second) and hands it to the key monitors, in a fixed order,
// then, for a report of type 1, to every parameter in the notification
// list whose keys hold the changed key: each raises a value change
// (cwmp_notify), and an active one starts a session.
//
// Notification list: node indexes (node id - 1), one entry per notified
// instance of a parameter, 0xFFFF for a free entry; built at start from the
// stored attributes, kept in step by hook 19 (SetParameterAttributes).
// Hooks 20 and 21 silence the reports of the key an ACS SetParameterValues
// writes (except the ACS URL's, 4503, which its monitor must see), so the
// ACS's own changes come back as no value change.
//
// Keys a key monitor needs are watched through cpe_watch_monitor_key:
// turning a parameter's notification off never turns their reports off.
//
// Stop flag: set by the factory reset before it erases the store; reports
// are then taken and dropped until the process ends.
//
// Thread safety: the poll, the dispatch and the key monitors run on the
// main thread; hooks 19-21 on the session thread. The list has a lock of
// its own, never held while the engine's session mutex is asked for.
#pragma once

#include "cwmp/cwmp.h"

#include <atomic>
#include <cstdint>

namespace cpe {

using cwmp::cwmp_engine;

constexpr int CPE_NVRAM_SERVICE_QUEUE = 0x3838A3;
constexpr uint16_t CPE_NOTIFICATION_FREE = 0xFFFF;
constexpr int CPE_NOTIFICATION_GROWTH = 10;

// Set by the factory reset: every report is dropped.
extern std::atomic<int> g_stop_monitor;

// Opens the service's queue and the agent's own; the own queue id (-1).
int cpe_create_nvram_monitor();
// Registers the own queue with the service; -1 when the service queue is
// not open.
int cpe_nvram_msg_register_user();
// Registration, then the notification list built from the attributes, with
// the reports of every notified parameter's keys turned on.
int cpe_register_nvram_monitor(cwmp_engine* engine);
// One poll of the own queue: 1 when a notification was raised, else 0.
int cpe_check_nvram_monitor(cwmp_engine* engine);
// One report: the key monitors, then (type 1) the notification list.
int cpe_process_nvram_change(long type, const char* key);
// Frees the list and forgets its sizes.
void cpe_clean_notification_list();

// Hook 19 (SetParameterAttributes, before the attribute is stored).
int cpe_set_notification(cwmp_engine* engine, uint16_t id, const char* name, int notification);
// Hooks 20 and 21, around every setter the engine calls.
int cpe_pause_notif(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int cpe_renotif(cwmp_engine* engine, uint16_t id, const char* name);
// The list change of one concrete parameter name.
int cpe_notification_changed(cwmp_engine* engine, uint16_t id, const char* name, int notification);
// The number of instances of parameter id whose keys have reports on.
int check_object_param_notif(cwmp_engine* engine, uint16_t id);

// Turns on the reports of a key a key monitor needs, for good.
int cpe_watch_monitor_key(const char* key);
bool cpe_is_monitor_key(const char* key);
// Writes key with its change reports off during the write (their state is
// restored afterwards); the store's result.
int cpe_quiet_set(const char* key, const char* value);

// Tests: the list's entries (free ones included) into out, at most max;
// returns its capacity.
int cpe_notification_list(uint16_t* out, int max);
int cpe_notification_capacity();
int cpe_notification_size();

} // namespace cpe
