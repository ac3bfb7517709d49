/*
 * Keeps voice profiles and their lines as three stored texts: profile numbers by slot, line
 * numbers by slot, and a map from profile slot to line slots. At start they are built from the
 * line keys when missing; later the add and delete handlers and the web interface monitors change
 * them. Lines are numbered within their profile, so finding one takes the profile slot, the map
 * and then the line list. object_nvram_init has to run first, because it leads to the setting of
 * g_need_line_map, which decides how line slots are chosen.
 */
#include "cpe_voice.h"
#include "cpe_node.h"

#include "cpe_data.h"
#include "cpe_dp_builder.h"
#include "cpe_func.h"
#include "cpe_handlers.h"
#include "cpe_instance.h"
#include "cpe_monitor.h"
#include "cpe_text.h"
#include "cwmp/faults.h"
#include "cwmp/mem.h"
#include "nvram.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace cpe {

namespace {

constexpr const char* kProfileTable = "Device.Services.VoiceService.1.VoiceProfile";
constexpr const char* kLineTable = "Device.Services.VoiceService.1.VoiceProfile.{i}.Line";
constexpr const char* kProfileEnable = "Device.Services.VoiceService.1.VoiceProfile.{i}.Enable";
constexpr const char* kProfileName = "Device.Services.VoiceService.1.VoiceProfile.";
// Indexed by profile slot; voiceprofile_enable_monitor searches it the other way, from key to
// slot.
constexpr int kProfileEnableKeys[CPE_PROFILE_ENABLE_SLOTS] = {271, 401, 501, 601, 701, 801};
// Longest line group of one profile built at start.
constexpr size_t kMapGroupText = 600;
// Tries of a highest-number store, a second apart.
constexpr int kHighestTries = 5;
// Models where each profile has its one line.
const char* const kOneLinePerProfile[] = {"KB612", "KB613", "KB811", "KB812"};

std::string decimal(long n) { return std::to_string(n); }

// A key given as a decimal number: its value, -1 for any other text.
long key_number(const char* key)
{
    // Nine digits at most keep the sum at 999999999 or less, which fits a 32-bit long.
    if (!key || !*key || strlen(key) > 9)
        return -1;
    long n = 0;
    for (const char* p = key; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}

// The slots of an instance list (the entries before '<'), or the entries of
// the profile line map.
std::vector<std::string> slots_of(const char* list)
{
    std::vector<std::string> out;
    if (!list)
        return out;
    size_t start = 0;
    // An entry counts once its '!' is reached, and empty entries are kept because the position is
    // the slot: "1!!3!<3>" gives "1", "" and "3". Text after the last '!' is dropped.
    for (size_t i = 0; list[i] && list[i] != '<'; ++i) {
        if (list[i] == '!') {
            out.emplace_back(list + start, i - start);
            start = i + 1;
        }
    }
    return out;
}

// An instance number 1..65535 written in a slot; 0 for anything else.
int instance_number(const std::string& text)
{
    long n = key_number(text.c_str());
    // An empty slot gives 0 as well, so 0 can stand for "no instance" in the callers.
    return n >= 1 && n <= 65535 ? static_cast<int>(n) : 0;
}

// The value of a key as the enable keys are read: its leading number; the
// fallback when the key is absent.
int enable_value(const char* key, int absent)
{
    // Absent and empty differ: an empty or non-numeric value reads as 0, which the callers treat
    // as disabled, while an absent key takes the caller's default.
    const char* v = key && *key ? nvram_get(key) : nullptr;
    return v ? atoi(v) : absent;
}

int line_slots() { return g_dev_info.max_lines > 0 ? g_dev_info.max_lines : 0; }
int profile_slots() { return g_dev_info.max_profiles > 0 ? g_dev_info.max_profiles : 0; }

// The line slots that may hold a line: every line of the device that has
// keys (line-map mode), or one per profile slot.
int usable_line_slots()
{
    // Without the map, a line has the same slot number as its profile.
    if (!g_need_line_map)
        return profile_slots();
    int n = line_slots();
    return n < CPE_LINE_SLOTS_WITH_KEYS ? n : CPE_LINE_SLOTS_WITH_KEYS;
}

uint16_t table_id(cwmp_engine* engine, const char* schema)
{
    // 0 for a missing tree can be passed on: node_of turns it into nullptr.
    return engine && engine->tree ? cwmp::cwmp_get_schema_id(engine, schema) : 0;
}

bool is_line_table(cwmp_engine* engine, uint16_t id)
{
    uint16_t line = table_id(engine, kLineTable);
    // The first test keeps an id of 0 from matching a table that was not found.
    return line && id == line;
}

// The key of profile slot p in the VoiceProfile Enable key list (the
// node's own list, as the handlers read it).
std::string profile_enable_entry(cwmp_engine* engine, int p)
{
    cwmp::pattern_node* node = node_of(engine, table_id(engine, kProfileEnable));
    char key[CPE_KEY_TEXT] = "";
    if (node && node->value)
        get_n_value(node->value, p, key, sizeof key);
    return key;
}

// The profile line map with item s removed wherever it stands whole (also
// first in an entry or without its ',').
std::string map_without(const std::string& map, int line_slot)
{
    std::string item = decimal(line_slot);
    std::string out;
    std::string current;
    // Blanks are ignored for the comparison alone; items that stay are copied with theirs.
    auto trimmed = [](const std::string& t) {
        size_t a = t.find_first_not_of(" \t");
        size_t b = t.find_last_not_of(" \t");
        return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
    };
    // Whole items are compared, not substrings: removing 1 from "1,11,!2,!" gives "11,!2,!". The
    // '!' marks are copied even when an entry becomes empty, since the position of an entry is its
    // profile slot.
    for (char c : map) {
        if (c == ',') {
            if (trimmed(current) != item)
                out += current + ",";
            current.clear();
        } else if (c == '!') {
            if (trimmed(current) != item)
                out += current;
            out += '!';
            current.clear();
        } else {
            current += c;
        }
    }
    return out + current;
}

// The map with "s," appended to profile slot p's entry; unchanged when the
// map has no such entry.
std::string map_with(const std::string& map, int profile_slot, int line_slot)
{
    size_t at = 0;
    for (int i = 0; i <= profile_slot; ++i) {
        size_t bang = map.find('!', at);
        if (bang == std::string::npos)
            return map;
        if (i == profile_slot)
            return map.substr(0, bang) + decimal(line_slot) + "," + map.substr(bang);
        at = bang + 1;
    }
    return map;
}

// Stores value as the highest number of a table (of profile slot p),
// trying again a few times a second apart when it is refused.
void store_highest(cwmp_engine* engine, uint16_t table, int profile_slot, int value)
{
    for (int i = 0; i < kHighestTries; ++i) {
        if (set_object_max_id(engine, table, profile_slot, value) == 0)
            return;
        // There is no wait after the last try, so the calling thread is held for about four
        // seconds at most.
        if (i + 1 < kHighestTries)
            cwmp::thread_sleep(1000);
    }
    CWMP_WARNING("Cannot store %d as the highest number", value);
}

// The first empty slot of an instance list below limit; -1 for none.
int first_empty(const char* list, int limit)
{
    std::vector<std::string> slots = slots_of(list);
    // Slots at or beyond limit are not offered even when the list has them empty; a list shorter
    // than limit is not extended.
    int n = static_cast<int>(slots.size()) < limit ? static_cast<int>(slots.size()) : limit;
    for (int i = 0; i < n; ++i)
        if (slots[i].empty())
            return i;
    return -1;
}

// The line slots of profile slot p (its entry in the profile line map),
// in map order; items that are no number are left out.
std::vector<int> lines_of_profile(int p)
{
    std::vector<int> out;
    std::vector<std::string> entries = slots_of(nvram_get(CPE_PROFILE_LINE_MAP_KEY));
    // A profile slot the map does not cover has no lines.
    if (p < 0 || p >= static_cast<int>(entries.size()))
        return out;
    for (const std::string& item : cpe_group_items(entries[static_cast<size_t>(p)].c_str())) {
        long s = key_number(item.c_str());
        // An item that is not a number from 0 to 65535 is kept as -1. The callers test for a
        // negative slot before using it as an index.
        out.push_back(s >= 0 && s <= 65535 ? static_cast<int>(s) : -1);
    }
    return out;
}

// The profile of line slot s at start: its profile key (absent or empty
// counts as profile 0, with a warning of the caller's kind).
enum class start_warning { line_list, line_map };

// Gives -1 for a slot without keys and for a profile outside the device's range: with four
// profiles "3" gives 3 and "4" gives -1. Both start functions leave such a line out.
int start_profile(int s, start_warning warning)
{
    char key[CPE_KEY_TEXT];
    if (!line_profile_key(s, key, sizeof key))
        return -1;
    const char* v = nvram_get(key);
    if (!v || !*v) {
        if (warning == start_warning::line_list)
            CWMP_WARNING("The P%s is NULL or empty! view it as the first profile", key);
        else
            CWMP_WARNING("WRONG NVRAM Value FOR LINE");
        return 0;
    }
    return line_profile_value(v);
}

bool is_one_line_per_profile_model()
{
    // The model is compared without regard to case; a match switches the line map off in
    // line_object_nvram_init.
    for (const char* m : kOneLinePerProfile)
        if (strcasecmp(g_dev_info.model, m) == 0)
            return true;
    return false;
}

} // namespace

// ---- keys -------------------------------------------------------------------

bool line_profile_key(int slot, char* out, size_t size)
{
    if (!out || size == 0 || slot < 0 || slot >= CPE_LINE_SLOTS_WITH_KEYS)
        return false;
    // The keys are not contiguous: slot 29 has 4179, slot 30 has 4246. line_slot_of_profile_key
    // reverses this and must be changed with it.
    snprintf(out, size, "%d", slot < 30 ? 4150 + slot : 4216 + slot);
    return true;
}

bool line_enable_key(int slot, char* out, size_t size)
{
    if (!out || size == 0 || slot < 0 || slot >= CPE_LINE_SLOTS_WITH_KEYS)
        return false;
    snprintf(out, size, "%d", 4595 + slot);
    return true;
}

int profile_enable_key(int profile_slot)
{
    // 0 means that the slot has no enable key.
    return profile_slot >= 0 && profile_slot < CPE_PROFILE_ENABLE_SLOTS ? kProfileEnableKeys[profile_slot] : 0;
}

int line_profile_value(const char* text)
{
    // An empty or absent value means the first profile, whereas a text that is no number, or a
    // number too large, is refused with -1.
    if (!text || !*text)
        return 0;
    long p = key_number(text);
    return p >= 0 && p < profile_slots() ? static_cast<int>(p) : -1;
}

int line_slot_of_profile_key(const char* key)
{
    long k = key_number(key);
    long s = -1;
    if (k >= 4150 && k <= 4179)
        s = k - 4150;
    else if (k == 4246 || k == 4247)
        s = k - 4216;
    // A key may belong to a line the device does not use, so the slot is checked against the
    // usable ones as well.
    return s >= 0 && s < usable_line_slots() ? static_cast<int>(s) : -1;
}

int line_slot_of_enable_key(const char* key)
{
    long k = key_number(key);
    // The range covers slots 0 to 31 and must stay the reverse of line_enable_key.
    long s = k >= 4595 && k <= 4626 ? k - 4595 : -1;
    return s >= 0 && s < usable_line_slots() ? static_cast<int>(s) : -1;
}

// ---- start ------------------------------------------------------------------

int object_nvram_init()
{
    int wrote = 0;
    const char* stored = nvram_get(CPE_PROFILE_INSTANCE_KEY);
    // The list is kept when it has content and key 4501 exists; otherwise it is built anew. The
    // line list and the map use the same test, so a missing 4501 renews the three together.
    if (stored && *stored && nvram_get("4501")) {
        // A list without its tail keeps its slots and gains the highest number: "1!3!!" becomes
        // "1!3!!<3>". Without it the numbers given out so far would not be recorded.
        if (!strchr(stored, '<')) {
            int highest = 0;
            for (const std::string& slot : slots_of(stored)) {
                int n = instance_number(slot);
                if (n > highest)
                    highest = n;
            }
            std::string text = std::string(stored) + "<" + decimal(highest) + ">";
            nvram_set(CPE_PROFILE_INSTANCE_KEY, text.c_str());
            ++wrote;
        }
    } else {
        std::string text;
        // Two profiles give "1!2!<2>", each slot holding its own number.
        for (int p = 1; p <= profile_slots(); ++p)
            text += decimal(p) + "!";
        text += "<" + decimal(profile_slots()) + ">";
        nvram_set(CPE_PROFILE_INSTANCE_KEY, text.c_str());
        ++wrote;
    }
    cwmp::pattern_node* enable = node_of(g_cwmp, table_id(g_cwmp, kProfileEnable));
    if (enable && enable->value) {
        // The node's value is itself a '!' list, with one enable key for each profile slot; slots
        // without a key are passed over.
        for (const std::string& key : slots_of(enable->value)) {
            if (key.empty())
                continue;
            CWMP_DEBUG("MONITOR VoiceProfile EN %s", key.c_str());
            cpe_watch_monitor_key(key.c_str());
        }
    }
    // This call sets g_need_line_map, which the map's initialisation reads, so the two must stay
    // in this order.
    wrote += line_object_nvram_init();
    wrote += line_voiceprofile_map_nvram_init();
    return wrote;
}

int line_object_nvram_init()
{
    g_need_line_map = is_one_line_per_profile_model() ? 0 : 1;
    const char* stored = nvram_get(CPE_LINE_INSTANCE_KEY);
    bool rebuilt = false;
    if (!stored || !*stored || !nvram_get("4501")) {
        std::vector<int> highest(static_cast<size_t>(profile_slots()), 0);
        std::string text;
        if (g_need_line_map) {
            // Lines are numbered by counting within their profile. With three enabled lines, slots
            // 0 and 1 on profile 0 and slot 2 on profile 1, and two profiles, the list becomes
            // "1!2!1!<2!1!>": the tail holds one highest number per profile.
            for (int s = 0; s < line_slots(); ++s) {
                CWMP_TRACE("INIT I IS %d", s);
                char key[CPE_KEY_TEXT];
                int p = -1;
                // Slots without keys stay empty; a disabled line too.
                if (line_enable_key(s, key, sizeof key) && enable_value(key, 1) >= 1)
                    p = start_profile(s, start_warning::line_list);
                if (p >= 0) {
                    ++highest[static_cast<size_t>(p)];
                    CWMP_DEBUG("the %d profile's line max index is %d", p, highest[static_cast<size_t>(p)]);
                    text += decimal(highest[static_cast<size_t>(p)]);
                }
                // Written even for an unused slot, so that later lines keep their positions.
                text += "!";
                CWMP_TRACE("INIT nvram IS %s", text.c_str());
            }
        } else {
            for (int p = 0; p < profile_slots(); ++p) {
                text += "1!";
                highest[static_cast<size_t>(p)] = 1;
            }
        }
        text += "<";
        for (int h : highest)
            text += decimal(h) + "!";
        text += ">";
        nvram_set(CPE_LINE_INSTANCE_KEY, text.c_str());
        rebuilt = true;
    }
    if (!g_need_line_map) {
        CWMP_INFO("Do not need to monitor Line");
        return rebuilt ? 1 : 0;
    }
    // The keys are watched on every start, also when the stored list was kept.
    for (int s = 0; s < line_slots(); ++s) {
        char profile[CPE_KEY_TEXT];
        char enable[CPE_KEY_TEXT];
        if (!line_profile_key(s, profile, sizeof profile) || !line_enable_key(s, enable, sizeof enable)) {
            CWMP_INFO("WRONG NVRAM FOR LINE");
            continue;
        }
        CWMP_DEBUG("Monitor Line prof: %s en: %s", profile, enable);
        cpe_watch_monitor_key(profile);
        cpe_watch_monitor_key(enable);
    }
    return rebuilt ? 1 : 0;
}

int line_voiceprofile_map_nvram_init()
{
    const char* stored = nvram_get(CPE_PROFILE_LINE_MAP_KEY);
    if (stored && *stored && nvram_get("4501"))
        return 0;
    std::string text;
    if (g_need_line_map) {
        std::vector<std::string> groups(static_cast<size_t>(profile_slots()));
        for (int s = 0; s < line_slots(); ++s) {
            char enable[CPE_KEY_TEXT];
            if (!line_enable_key(s, enable, sizeof enable)) {
                CWMP_INFO("WRONG NVRAM FOR LINE");
                continue;
            }
            int enabled = enable_value(enable, 1);
            CWMP_DEBUG("INIT enabled IS %d", enabled);
            int p = start_profile(s, start_warning::line_map);
            CWMP_DEBUG("INIT profile_id IS %d", p);
            // The same conditions as in line_object_nvram_init, so a line that has a number there
            // also appears in the map, and one that was left out does not.
            if (enabled < 1 || p < 0)
                continue;
            std::string item = decimal(s) + ",";
            std::string& group = groups[static_cast<size_t>(p)];
            // An item that would take the group past its limit is left out whole, so no number is
            // cut in half. The three lines of the example above give "0,1,!2,!".
            if (group.size() + item.size() <= kMapGroupText)
                group += item;
        }
        for (const std::string& g : groups)
            text += g + "!";
    } else {
        // The fixed map for one line per profile: two profiles give "0,!1,!".
        for (int p = 0; p < profile_slots(); ++p)
            text += decimal(p) + ",!";
    }
    nvram_set(CPE_PROFILE_LINE_MAP_KEY, text.c_str());
    return 1;
}

// ---- map and web interface changes -----------------------------------------

int set_line_voiceprofile_map(int line_slot, int profile_slot, int add)
{
    if (!g_need_line_map) {
        CWMP_DEBUG("DO NOT NEED MAP !");
        return -1;
    }
    const char* stored = nvram_get(CPE_PROFILE_LINE_MAP_KEY);
    if (!stored || !*stored) {
        CWMP_WARNING("ERROR MAP data!");
        return -1;
    }
    CWMP_TRACE("org mapping is %s", stored);
    // The line is first taken out of whatever entry holds it, so adding it twice or moving it
    // leaves it in a single entry.
    std::string map = map_without(stored, line_slot);
    if (add == 1)
        map = map_with(map, profile_slot, line_slot);
    CWMP_TRACE("Set MAP buffer %s", map.c_str());
    nvram_set(CPE_PROFILE_LINE_MAP_KEY, map.c_str());
    // The count is taken after the map is stored. del_line_instance depends on it to see whether
    // the profile has lost its last line.
    return get_total_num_of_line(profile_slot);
}

int set_line_object_exist_local(int line_slot, int profile_slot)
{
    CWMP_TRACE("set_line_object_exist_local Lidx %d Pidx %d", line_slot, profile_slot);
    if (line_slot < 0 || line_slot >= static_cast<int>(slots_of(nvram_get(CPE_LINE_INSTANCE_KEY)).size()))
        return -1;
    // The old number is removed before a new one is asked for below, so the line does not hold two
    // numbers when it moves between profiles.
    set_n_data(CPE_LINE_INSTANCE_KEY, line_slot, "");
    const char* stored = nvram_get(CPE_PROFILE_LINE_MAP_KEY);
    std::string map = map_without(stored ? stored : "", line_slot);
    // A negative profile means removal: the line has left the list and the map, and nothing is
    // added.
    if (profile_slot < 0)
        return nvram_set(CPE_PROFILE_LINE_MAP_KEY, map.c_str());
    map = map_with(map, profile_slot, line_slot);
    int rc = nvram_set(CPE_PROFILE_LINE_MAP_KEY, map.c_str());
    uint16_t lines = table_id(g_cwmp, kLineTable);
    int number = get_new_instance_number(g_cwmp, lines, profile_slot);
    // The highest number is raised only after the slot has taken the new number, so a failed write
    // does not use one up.
    if (number > 0 && set_n_data(CPE_LINE_INSTANCE_KEY, line_slot, decimal(number).c_str()) == 0)
        store_highest(g_cwmp, lines, profile_slot, number);
    return rc;
}

int is_have_empty_line()
{
    return first_empty(nvram_get(CPE_LINE_INSTANCE_KEY), usable_line_slots()) >= 0 ? 1 : 0;
}

int line_map_monitor(const char* key)
{
    CWMP_DEBUG("line_map_monitor %s", key ? key : "");
    if (!key) {
        CWMP_WARNING("PValue is NULL!");
        return -1;
    }
    // Without the map, both lookups are skipped and the key is reported as not concerning a line.
    int by_enable = g_need_line_map ? line_slot_of_enable_key(key) : -1;
    int by_profile = g_need_line_map ? line_slot_of_profile_key(key) : -1;
    if (by_enable < 0 && by_profile < 0) {
        CWMP_DEBUG("Not a Line Map PValue");
        return -1;
    }
    CWMP_INFO("Change a Line from Web UI!");
    int slot;
    int profile;
    if (by_enable >= 0) {
        slot = by_enable;
        // Stays -1 for a line that was switched off, which makes the call below remove it. A line
        // switched on joins the profile its key names.
        profile = -1;
        if (enable_value(key, 1) > 0) {
            char profile_key[CPE_KEY_TEXT];
            line_profile_key(slot, profile_key, sizeof profile_key);
            profile = line_profile_value(nvram_get(profile_key));
        }
    } else {
        slot = by_profile;
        char enable[CPE_KEY_TEXT];
        line_enable_key(slot, enable, sizeof enable);
        CWMP_DEBUG("Line object's pvalue is %s", enable);
        // A disabled line has no instance to move. Its new profile is not lost: the branch above
        // reads the profile key when the line is enabled.
        if (enable_value(enable, 1) <= 0) {
            CWMP_INFO("This Line is disabled, ignore it!");
            return 0;
        }
        CWMP_INFO("This Line is enabled, need to process!");
        profile = line_profile_value(nvram_get(key));
    }
    // An unusable profile number arrives here as -1 and removes the line from the list and the
    // map, although it is enabled.
    set_line_object_exist_local(slot, profile);
    nvram_commit();
    return 0;
}

int voiceprofile_enable_monitor(const char* key)
{
    CWMP_DEBUG("voiceprofile_enable_monitor %s", key ? key : "");
    if (!key) {
        CWMP_WARNING("PValue is NULL!");
        return -1;
    }
    long k = key_number(key);
    int slot = -1;
    // Both limits are needed: the table may have more entries than the device has profiles, or
    // fewer.
    for (int p = 0; p < CPE_PROFILE_ENABLE_SLOTS && p < profile_slots(); ++p)
        if (k == kProfileEnableKeys[p])
            slot = p;
    if (slot < 0) {
        CWMP_DEBUG("Not a VoicePorifle Enable PValue");
        return -1;
    }
    // An absent enable key means disabled for a profile, the opposite of the default for lines.
    bool enabled = enable_value(key, 0) > 0;
    std::vector<std::string> profiles = slots_of(nvram_get(CPE_PROFILE_INSTANCE_KEY));
    // A slot beyond the end of the list counts as empty here; add_profile then turns it down,
    // because it needs an existing slot.
    bool empty = slot >= static_cast<int>(profiles.size()) || profiles[static_cast<size_t>(slot)].empty();
    if (empty) {
        CWMP_INFO("Create a new VoiceProfile by WebUI");
        if (enabled) {
            int number = add_voice_profile_local(g_cwmp, table_id(g_cwmp, kProfileTable), slot);
            CWMP_INFO("Create a new VoiceProfile by WebUI, ID IS %d", number);
            // Committed with the next session's end.
            if (number > 0)
                cpe_set_need_commit(1);
        } else {
            CWMP_ERROR("Disable a unexist VoiceProfile, maybe some problem have happened!");
        }
    } else if (enabled) {
        CWMP_DEBUG("Already have VoiceProfile instance, do not need to create one");
    }
    return 0;
}

// ---- handlers -------------------------------------------------------------------

namespace {

// The value of the instance-list key a table node names.
const char* list_of(cwmp_engine* engine, uint16_t table)
{
    cwmp::pattern_node* node = node_of(engine, table);
    // Two steps: the table node's value is the name of a key, and the list is the content of that
    // key.
    return node && node->value && *node->value ? nvram_get(node->value) : nullptr;
}

// The profile slot of the name's profile (the part before ".Line."); -1
// when there is none.
int profile_slot_of(cwmp_engine* engine, const char* name)
{
    // For a name ending in "VoiceProfile.2.Line.1." the part up to "VoiceProfile.2" is looked up;
    // a name without ".Line." is used whole.
    const char* line = name ? strstr(name, ".Line.") : nullptr;
    std::string head = line ? std::string(name, static_cast<size_t>(line - name)) : std::string(name ? name : "");
    return get_option_index(engine, head.c_str());
}

// Adds a profile into profile slot `slot` (the first empty one for -1) with
// its first line; the profile's number, 0 on failure. For the ACS a missing
// line slot is fault 9001 and the new profile starts disabled; for the web
// interface (which enabled it) neither.
int add_profile(cwmp_engine* engine, uint16_t id, int slot, bool from_acs)
{
    int number = get_new_instance_number(engine, id, -1);
    // Checked before anything is written, since a profile is not kept without a line.
    if (!is_have_empty_line()) {
        if (from_acs)
            cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_REQUEST_DENIED, "Create default 'Line' fail!");
        return 0;
    }
    const char* list = list_of(engine, id);
    if (slot < 0)
        slot = first_empty(list, profile_slots());
    std::vector<std::string> slots = slots_of(list);
    // The slot must exist, be empty and be the one set_object_exist reports back; a different slot
    // counts as a failure.
    if (number <= 0 || slot < 0 || slot >= profile_slots() || slot >= static_cast<int>(slots.size()) ||
        !slots[static_cast<size_t>(slot)].empty() || set_object_exist(engine, id, number, slot, 1) != slot)
        return 0;
    if (from_acs) {
        CWMP_TRACE("add_voice_profile success id is %d !!!!!", number);
        std::string enable = profile_enable_entry(engine, slot);
        if (!enable.empty())
            cpe_quiet_set(enable.c_str(), "0");
    } else {
        CWMP_TRACE("add_voice_profile_local success id is %d %d == %d !!!!!", number, slot, slot);
    }
    // -1 because profiles are numbered across the device, not within another profile as lines are.
    store_highest(engine, id, -1, number);
    // add_line_instance finds the profile slot through this name, so the new number has to be in
    // the profile list already.
    std::string line = kProfileName + decimal(number) + ".Line.";
    if (add_line_instance(engine, table_id(engine, kLineTable), line.c_str()) <= 0) {
        CWMP_WARNING("Added line instance fail!");
        // No profile without its line: the slot is given back.
        set_n_data(node_of(engine, id)->value, slot, "");
        return 0;
    }
    cpe_set_need_commit(1);
    return number;
}

} // namespace

int add_voice_profile_local(cwmp_engine* engine, uint16_t table, int profile_slot)
{
    CWMP_TRACE("add_voice_profile_local %d %d", table, profile_slot);
    if (!node_of(engine, table) || profile_slot < 0)
        return 0;
    return add_profile(engine, table, profile_slot, false);
}

int is_object_exist(cwmp_engine* engine, uint16_t id, const char* name)
{
    if (!engine || !name)
        return 0;
    cwmp::pattern_node* instance = node_of(engine, id);
    // The id is that of an instance, but the key of the list is held by the table above it.
    cwmp::pattern_node* table = instance ? cwmp::pattern_getparent(engine, instance) : nullptr;
    if (!table || !table->value || !nvram_get(table->value))
        return 0;
    if (cwmp::cwmp_get_instance_no(engine, name, id) == 0)
        return 0;
    int profile = -1;
    if (is_line_table(engine, cwmp::pattern_getid(engine, table))) {
        // Line numbers count within their profile.
        profile = profile_slot_of(engine, name);
        if (profile < 0)
            return 0;
    }
    return get_object_index(engine, id, name, profile) >= 0 ? 1 : 0;
}

int get_voice_profile_num(cwmp_engine* engine, uint16_t id, const char* name, uint16_t n)
{
    if (n == 0 || !name) {
        CWMP_WARNING("wrong param!");
        return 0;
    }
    int seen = 0;
    // n counts instances from 1 and passes over empty slots: in "1!!3!<3>" the second profile is
    // number 3.
    for (const std::string& slot : slots_of(list_of(engine, id))) {
        int number = instance_number(slot);
        if (number > 0 && ++seen == n)
            return number;
    }
    return 0;
}

int get_line_instance_num(cwmp_engine* engine, uint16_t id, const char* name, uint16_t n)
{
    if (n == 0 || !name) {
        CWMP_WARNING("Wrong param!");
        return 0;
    }
    int p = get_option_index(engine, name);
    if (p < 0)
        return 0;
    std::vector<std::string> slots = slots_of(list_of(engine, id));
    std::vector<int> numbers;
    // The order is that of the map, not of the slots. With map "0,2,!1,!" and list "1!1!2!<2!1!>",
    // profile slot 0 has line slots 0 and 2, so n = 2 gives number 2.
    for (int s : lines_of_profile(p)) {
        if (s < 0 || s >= static_cast<int>(slots.size())) {
            numbers.push_back(0); // a missing slot ends the list
            continue;
        }
        const std::string& slot = slots[static_cast<size_t>(s)];
        // A mapped line whose slot is empty is skipped and does not use up a position.
        if (!slot.empty())
            numbers.push_back(instance_number(slot));
    }
    return n <= numbers.size() ? numbers[n - 1] : 0;
}

int add_voice_profile(cwmp_engine* engine, uint16_t id, const char* name)
{
    CWMP_TRACE("add_voice_profile %d %s", id, name ? name : "");
    if (!node_of(engine, id))
        return 0;
    return add_profile(engine, id, -1, true);
}

int add_line_instance(cwmp_engine* engine, uint16_t id, const char* name)
{
    CWMP_TRACE("add_line_instance %d %s", id, name ? name : "");
    if (!name || !strstr(name, ".Line.") || !node_of(engine, id))
        return 0;
    int p = profile_slot_of(engine, name);
    if (p < 0)
        return 0;
    int number = get_new_instance_number(engine, id, p);
    const char* list = list_of(engine, id);
    int slot;
    // With the map, a line may take any free usable slot; without it, the slot is fixed by the
    // profile and must be empty.
    if (g_need_line_map) {
        slot = first_empty(list, usable_line_slots());
    } else {
        std::vector<std::string> slots = slots_of(list);
        slot = p < static_cast<int>(slots.size()) && slots[static_cast<size_t>(p)].empty() ? p : -1;
    }
    if (number <= 0 || slot < 0 || set_object_exist(engine, id, number, slot, 1) != slot) {
        CWMP_DEBUG("add_line_instance fail id is %d !!!!!", number);
        return 0;
    }
    CWMP_DEBUG("add_line_instance success id is %d !!!!!", number);
    char profile_key[CPE_KEY_TEXT] = "";
    char enable_key[CPE_KEY_TEXT] = "";
    line_profile_key(slot, profile_key, sizeof profile_key);
    line_enable_key(slot, enable_key, sizeof enable_key);
    CWMP_DEBUG("the %dst nvram_id is %s, nvram_en is %s", slot, profile_key, enable_key);
    // The stored profile key ties the line to its profile, so the lists can be rebuilt from the
    // keys at a later start.
    if (profile_key[0])
        cpe_quiet_set(profile_key, decimal(p).c_str());
    if (enable_key[0])
        cpe_quiet_set(enable_key, "1");
    // Without the map this changes nothing, because the fixed map already names the line.
    set_line_voiceprofile_map(slot, p, 1);
    store_highest(engine, id, p, number);
    cpe_set_need_commit(1);
    return number;
}

int del_line_instance(cwmp_engine* engine, uint16_t id, const char* name)
{
    CWMP_DEBUG("del_line_instance name is %d, %s", id, name ? name : "");
    // The instance node is taken to follow its table directly, so its id is one higher.
    uint16_t instance = static_cast<uint16_t>(id + 1);
    int number = node_of(engine, instance) && name ? cwmp::cwmp_get_instance_no(engine, name, instance) : 0;
    CWMP_DEBUG("del_line_instance instance is %d", number);
    if (!name || !strstr(name, ".Line.") || number == 0 || !is_object_exist(engine, instance, name))
        return -1;
    // The profile slot and the line's parameters are resolved by name, so both are handled while
    // the instance is still in the list.
    int p = profile_slot_of(engine, name);
    reset_object_n_pvalues(engine, id, name);
    int slot = set_object_exist(engine, id, number, p, 0);
    if (slot < 0) {
        CWMP_DEBUG("del_line_instance instance %d fail !!!", number);
        return -1;
    }
    char profile_key[CPE_KEY_TEXT] = "";
    char enable_key[CPE_KEY_TEXT] = "";
    line_profile_key(slot, profile_key, sizeof profile_key);
    line_enable_key(slot, enable_key, sizeof enable_key);
    CWMP_DEBUG("the %dst nvram_id is %s, nvram_en is %s", slot, profile_key, enable_key);
    if (enable_key[0])
        cpe_quiet_set(enable_key, "0");
    // A count of 0 disables the profile. Without the map the call returns -1 and leads here too,
    // which fits, as the deleted line was the profile's one line.
    if (set_line_voiceprofile_map(slot, p, 0) <= 0) {
        // The profile has no line left.
        std::string enable = profile_enable_entry(engine, p);
        if (!enable.empty())
            nvram_set(enable.c_str(), "0");
    }
    CWMP_DEBUG("del_line_instance instance %d success !!!", number);
    cpe_set_need_commit(1);
    return 0;
}

int del_voice_profile(cwmp_engine* engine, uint16_t id, const char* name)
{
    CWMP_TRACE("del_voice_profile name is %s", name ? name : "");
    uint16_t instance = static_cast<uint16_t>(id + 1);
    int number = node_of(engine, instance) && name ? cwmp::cwmp_get_instance_no(engine, name, instance) : 0;
    CWMP_TRACE("del_voice_profile instance is %d", number);
    if (number == 0 || !is_object_exist(engine, instance, name))
        return -1;
    int p = get_option_index(engine, name);
    if (p >= 0) {
        uint16_t lines = table_id(engine, kLineTable);
        std::vector<std::string> slots = slots_of(list_of(engine, lines));
        // The numbers are collected beforehand, because each deletion below rewrites the list and
        // the map they come from.
        std::vector<int> numbers;
        for (int s : lines_of_profile(p))
            if (s >= 0 && s < static_cast<int>(slots.size()) && instance_number(slots[static_cast<size_t>(s)]))
                numbers.push_back(instance_number(slots[static_cast<size_t>(s)]));
        for (int line : numbers) {
            std::string line_name = kProfileName + decimal(number) + ".Line." + decimal(line) + ".";
            CWMP_TRACE("del line %d %s", line, line_name.c_str());
            del_line_instance(engine, lines, line_name.c_str());
        }
        // The line numbering of this profile slot is set back to 0, so the count does not carry
        // over to a profile that takes the slot later.
        store_highest(engine, lines, p, 0);
    }
    reset_object_n_pvalues(engine, id, name);
    int slot = set_object_exist(engine, id, number, -1, 0);
    if (slot < 0) {
        CWMP_TRACE("del_voice_profile instance %d fail !!!", number);
        return -1;
    }
    CWMP_TRACE("del_voice_profile instance %d success !!!", number);
    // The slot that set_object_exist freed is used here, not p, which may be negative.
    std::string enable = profile_enable_entry(engine, slot);
    if (!enable.empty())
        cpe_quiet_set(enable.c_str(), "0");
    cpe_set_need_commit(1);
    return 0;
}

int get_line_total_count(cwmp_engine* engine, uint16_t, const char* name)
{
    if (!engine || !name) {
        CWMP_WARNING("Wrong parameters, when getting 'NumberOfLines'");
        return -1;
    }
    int p = get_option_index(engine, name);
    // A name without a known profile is answered with 0 lines, not with a fault.
    return cwmp::cwmp_reti(engine, p >= 0 ? get_total_num_of_line(p) : 0);
}

int get_voiceprofile_line_enable(cwmp_engine* engine, uint16_t id, const char* name)
{
    // The index is checked first, so an instance that does not exist is reported as an invalid
    // name and not as an enabled line.
    int index = get_option_index(engine, name);
    if (index < 0 || index >= g_dev_info.max_lines) {
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_INVALID_PARAMETER_NAME, "Cann't find this parameter!");
        return -1;
    }
    char key[CPE_KEY_TEXT] = "";
    get_object_n_pvalue(engine, id, name, key, sizeof key);
    // An absent key means enabled, as everywhere the lines are read.
    return cwmp::cwmp_rets(engine, enable_value(key, 1) > 0 ? "Enabled" : "Disabled");
}

int set_voiceprofile_line_enable(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    char key[CPE_KEY_TEXT] = "";
    // The key depends on the instance in the name, so it is looked up before the write. "enabled"
    // in any case stores "1"; another text, or null, stores "0".
    if (!node_of(engine, id) || get_object_n_pvalue(engine, id, name, key, sizeof key) != 0 || !key[0] ||
        cpe_quiet_set(key, value && strcasecmp(value, "enabled") == 0 ? "1" : "0") != 0) {
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_REQUEST_DENIED, "Request denied");
        return -1;
    }
    return cpe_check_parameter_need_reboot(id - 1);
}

int set_voiceprofile_enable(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    char key[CPE_KEY_TEXT] = "";
    // The same lookup and conversion as for a line; here a failure is passed back as -1 alone.
    if (!node_of(engine, id) || get_object_n_pvalue(engine, id, name, key, sizeof key) != 0 || !key[0] ||
        cpe_quiet_set(key, value && strcasecmp(value, "enabled") == 0 ? "1" : "0") != 0)
        return -1;
    return cpe_check_parameter_need_reboot(id - 1);
}

} // namespace cpe
