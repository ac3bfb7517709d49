// The voice profile and line tables: which profile and line instances
// exist, which lines belong to which profile, and how the ACS (AddObject,
// DeleteObject, the Enable parameters) and the device's web interface (key
// writes seen by the change monitor) change them.
//
// Keys kept here (formats in cpe_instance.h):
// - 8203 profile instance list: one slot per profile slot, "<highest>".
// - 8207 line instance list: one slot per line of the device (line-map
//   mode) or per profile slot (otherwise); a slot holds the line's number
//   within its profile; "<highest of profile 0!highest of profile 1!...>".
// - 8208 profile line map: one entry per profile slot, the ','-group of its
//   line slots ("0,1,2,!3,!!!").
// Keys of other processes (qv_ata's per-port keys, written by the web
// interface): the profile slot of line slot s (4150 + s below 30, 4246 and
// 4247 for slots 30 and 31), line slot s enabled (4595 + s; above 0, absent
// counts as enabled), profile slot p enabled (271, 401, 501, 601, 701, 801).
//
// Line slots from 32 on have no keys of their own (the keys after 4247 and
// 4626 belong to other settings), so they take no part in the tables: the
// start-up leaves them empty and out of the map, the monitors ignore them,
// and AddObject never places a line there. A profile key that is absent or
// empty means profile slot 0, as it does for the voice daemon, wherever it
// is read; any other text that is no profile slot of the device leaves the
// line out.
//
// Line-map mode (g_need_line_map, cpe_instance.h): off on the one- and
// two-port adapters KB612, KB613, KB811 and KB812, where profile slot p has
// exactly the line in slot p.
//
// Writes: the agent's own writes of watched keys are made with change
// reports off for the key, so they raise no report; everything is committed
// at the end of the session (need-commit), except that line_map_monitor
// commits at once. Add and delete set need-commit.
//
// Thread safety: the handlers run on the session thread, the monitors on
// the main thread; they meet only in the store.
#pragma once

#include "cwmp/cwmp.h"

#include <cstddef>
#include <cstdint>

namespace cpe {

using cwmp::cwmp_engine;

constexpr const char* CPE_PROFILE_INSTANCE_KEY = "8203";
// Line slots that have a profile key and an enable key.
constexpr int CPE_LINE_SLOTS_WITH_KEYS = 32;
// Profile slots that have an enable key (271 ... 801).
constexpr int CPE_PROFILE_ENABLE_SLOTS = 6;

// The profile key and the enable key of line slot s into out; false for a
// slot without keys (below 0 or from 32 on).
bool line_profile_key(int slot, char* out, size_t size);
bool line_enable_key(int slot, char* out, size_t size);
// The enable key of profile slot p (271, 401, ...); 0 for none.
int profile_enable_key(int profile_slot);
// The profile slot a profile key's text names: 0 for absent or empty, the
// number when it is a profile slot of the device, else -1.
int line_profile_value(const char* text);
// The line slot whose profile key or enable key this is (and which the
// device has); -1 for any other key.
int line_slot_of_profile_key(const char* key);
int line_slot_of_enable_key(const char* key);

// Start: builds the three keys when missing, empty or while key 4501 is
// absent, and turns on the change reports the monitors need. The number of
// steps that wrote a key (the caller commits when above 0).
int object_nvram_init();
int line_object_nvram_init();
int line_voiceprofile_map_nvram_init();

// Moves line slot s in the profile line map: out of every profile, and with
// add 1 into profile slot p's entry. The number of lines of p afterwards;
// -1 without line-map mode or without a map.
int set_line_voiceprofile_map(int line_slot, int profile_slot, int add);
// A web interface change: line slot s leaves its profile and, unless p is
// -1, joins profile p with that profile's next line number.
int set_line_object_exist_local(int line_slot, int profile_slot);
// A profile created in slot p (web interface), with one line; its number,
// 0 on failure.
int add_voice_profile_local(cwmp_engine* engine, uint16_t table_id, int profile_slot);
// 1 when a line slot that may take a line is empty.
int is_have_empty_line();

// Key monitors (change monitor): 0 when the key was theirs and handled,
// -1 for a key that is not theirs.
int line_map_monitor(const char* key);
int voiceprofile_enable_monitor(const char* key);

// The handlers (is_object_exist, get_voice_profile_num, ...) are declared
// with the others in cpe_handlers.h.

} // namespace cpe
