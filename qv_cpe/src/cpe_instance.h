// Instance key lists and instance mapping: how the parameters of the voice
// service's multi-instance tables (voice profiles, lines, sessions, codecs
// and the three key tables) find the configuration key of one instance.
//
// Texts:
// - '!'-list: entries each ended by '!'; entry n (from 0) is the text after
//   the n-th '!' up to the next; "!!" holds an empty entry; text after the
//   last '!' belongs to no entry.
// - ','-group: the items of one entry. In a key list it names the keys of
//   one value ("9,10,11,12"); in an instance list of lines it holds the
//   profile and line instance numbers ("1,2,"); in the profile line map
//   (key 8208) the line slots of a profile ("0,1,"). Items are split at
//   ','; blanks around them and empty items are ignored, so "a,b,c,d",
//   "a, b, c, d," and "a,b,c,d," name the same four keys.
// - Instance-list key (the value text of a table node): one slot per
//   possible instance, holding the decimal instance number or nothing,
//   then the highest number given so far: "<n>", or for lines one per
//   profile slot "<n!n!...!>". The slot count is the number of '!' before
//   '<'.
// - A parameter's value text is one key, or a key list whose entry n
//   belongs to instance slot n.
//
// Instance numbers are 1..65535; after 65535 new numbers start again at 1
// and skip the numbers in use.
//
// The device limits come from cpe_data.h (g_dev_info); the line-map mode
// (several lines per profile) is set by the voice tables at start.
//
// Thread safety: the handlers run on the session thread, the change
// monitor on the main thread; both only read the tree and the store here.
#pragma once

#include "cwmp/cwmp.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cpe {

using cwmp::cwmp_engine;

// 1 where a profile may hold several lines (set by the voice tables).
extern int g_need_line_map;

constexpr int CPE_KEY_TEXT = 20;        // a key: at most 19 characters
constexpr int CPE_GROUP_KEYS_MAX = 16;  // keys of one ','-group
constexpr const char* CPE_PROFILE_LINE_MAP_KEY = "8208";
constexpr const char* CPE_LINE_INSTANCE_KEY = "8207";
constexpr const char* CPE_VOICE_PROFILE = "Device.Services.VoiceService.1.VoiceProfile.";
constexpr const char* CPE_LINE_ENABLE = "Device.Services.VoiceService.1.VoiceProfile.{i}.Line.{i}.Enable";

// ---- list primitives ---------------------------------------------------------

// Entry n of a '!'-list into out (size bytes); 0, or -1 (out unchanged)
// when list or out is nullptr, n is below 0 or the list has no entry n.
int get_n_value(const char* list, int n, char* out, int size);
// The same after clearing the first 4 bytes of out (a node's value text).
int get_n_static_data(const char* list, int n, char* out, int size);
int get_index_data(const char* text, int n, char* out, int size);
// Entry n of key's stored value (the first 4 bytes of out cleared first).
int get_n_data(const char* key, int n, char* out, int size);
// Replaces entry n of the list in its buffer (size bytes; the result is at
// most 255 characters) by value; a list without entry n stays as it was. 0.
int set_n_value(char* list, size_t size, int n, const char* value);
// Replaces entry n of key's stored value (text after the last '!' kept) and
// writes it back; an absent key is written as "". The store's result.
int set_n_data(const char* key, int n, const char* value);
// Writes value to the key in entry n of list (nullptr clears the key). The
// store's result; -1 for a nullptr or empty list or an empty or missing
// entry.
int set_n_pvalue(const char* list, int n, const char* value);
// Slot count of a table's instance-list key; -1 when the table has no value
// text or the key is absent.
int get_object_max_num(cwmp_engine* engine, uint16_t table_id);

// The keys of one ','-group into keys; their number (at most max).
int cpe_group_keys(const char* entry, char (*keys)[CPE_KEY_TEXT], int max);
// The items of a ','-group, as many as it holds (the line slots of a
// profile in the profile line map).
std::vector<std::string> cpe_group_items(const char* entry);

// ---- mapping ----------------------------------------------------------------

// The schema name of node id into out (PATTERN_NAME_MAX + 1 bytes) with the
// one voice service written as instance 1
// ("Device.Services.VoiceService.1.VoiceProfile.{i}.Line.{i}.Enable"): the
// form the mapping functions compare and fill. nullptr for an unknown id.
char* cpe_node_name(cwmp_engine* engine, uint16_t id, char* out);

// The instance number a name outside the voice profiles holds after the
// first of its table prefixes (".Line.", "...VoiceProfile.",
// "...Capabilities.Codecs.", and the three key tables); 0 for "{i}", -1
// when none matches or name is nullptr.
int to_object_instanceid(const char* name);
// The slot of the instance-list key of the table above "{i}" node
// instance_id whose entry is the instance number name holds there; with
// profile_slot >= 0 the slot must also be a line of that profile. -1 when
// none.
int get_object_index(cwmp_engine* engine, uint16_t instance_id, const char* name, int profile_slot);
// The instance slot of a concrete parameter name; -1 (or -2 for a name of
// no table) when it has none. Below a line, the line parameters and the
// line enable parameter take the line's slot (within its profile), the
// others their profile's slot.
int get_option_index(cwmp_engine* engine, const char* name);
// The key of one instance of parameter id into out; 0, or -1 (first node,
// unknown id, no key list, nullptr out).
int get_object_n_pvalue(cwmp_engine* engine, uint16_t id, const char* name, char* out, int size);
int set_object_n_pvalue(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
// Instances to walk for a parameter: lines, profiles, key-table counts, 0
// for others; -1 for an unknown id.
int get_object_instance_num(cwmp_engine* engine, uint16_t id);
// Appends the instance groups of the tables above parameter id to out
// (size bytes): one ','-group and '!' per instance slot. 0 or -1.
int get_object_instance_list(cwmp_engine* engine, uint16_t id, char* out, size_t size);
// Replaces the "{i}" of name (size bytes) from left to right by the items
// of group. 0 or -1.
int fill_instance_ids(char* name, size_t size, const char* group);
// The full parameter name that a changed key stands for at node id; 0 or -1.
// Below a line the entry holding the key is a line slot (line parameters)
// or a profile slot (the others, named by the profile's first line).
int get_instance_name(cwmp_engine* engine, const char* key, uint16_t id, char* out, int size);
int is_line_param(const char* name);
// 1 for a name ending in ".Line.<n>.Enable" (or ".Line.{i}.Enable"): the
// line enable parameter, whose key list holds one key per line slot (or,
// shorter, one per profile slot: see get_object_n_pvalue).
int is_line_enable_name(const char* name);
int is_line_mapping_parameters(cwmp_engine* engine, uint16_t id, const char* name);

// ---- profile line map (key 8208) ------------------------------------------------

int get_line_profile_index(int line_slot);
int get_total_num_of_line(int profile_slot);
// Appends "|" + line instance + ",!" for every line slot of the profile.
int get_line_ids_of_profile(cwmp_engine* engine, int profile_slot, char* out, size_t size);
int is_need_delete(int line_slot, int profile_slot);
int session_search_pvalue(cwmp_engine* engine, int line_slot, int count);

// ---- highest instance numbers and slots ---------------------------------------------

int get_obj_max_id(const char* key, int profile_slot);
// Stores value as the highest number; the store's result or -1 (refused).
int set_obj_max_id(const char* key, int profile_slot, int value);
int get_object_max_id(cwmp_engine* engine, uint16_t table_id, int profile_slot);
int set_object_max_id(cwmp_engine* engine, uint16_t table_id, int profile_slot, int value);
// The number a new instance gets: the highest + 1, after 65535 from 1 on,
// skipping numbers in use (of that profile for lines); -1 when none is free
// or the key cannot be read.
int get_new_instance_number(cwmp_engine* engine, uint16_t table_id, int profile_slot);
// mode 1: puts the instance number into the first empty slot (or slot when
// it is 0 or more); mode 0: empties the slot holding it (slot is then the
// profile slot for is_need_delete). The slot, or -1.
int set_object_exist(cwmp_engine* engine, uint16_t table_id, int instance_number, int slot, int mode);
// Clears the keys of a deleted profile or line instance.
void reset_object_n_pvalues(cwmp_engine* engine, uint16_t table_id, const char* instance_name);

} // namespace cpe
