/*
 * Translates between data model parameter names and slots in the '!'-terminated lists of the
 * configuration store. A table's list holds instance numbers, and the position of a number is the
 * slot that picks the matching entry from a parameter's key list; get_option_index goes from name
 * to slot and get_instance_name from store key back to name. In line-map mode a further list
 * assigns line slots to profile slots, otherwise both share one slot number. A new instance takes
 * its number from get_new_instance_number and its slot through set_object_exist. On deletion,
 * reset_object_n_pvalues must run while the number is still listed, because it finds the slot by
 * that number.
 */
#include "cpe_instance.h"
#include "cpe_node.h"

#include "cpe_data.h"
#include "cpe_dp_builder.h"
#include "cpe_func.h"
#include "cpe_monitor.h"
#include "cpe_text.h"
#include "cwmp/mem.h"
#include "nvram.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace cpe {

// Non-zero when lines and profiles have separate slots joined by the profile line map. At 0, line
// slot s belongs to profile slot s.
int g_need_line_map = 0;

namespace {

// Bounds the list texts held in fixed buffers here, to 255 characters and the terminator.
constexpr size_t kListText = 256;
constexpr int kItemText = 8;   // an item of a group: at most 7 characters
constexpr int kGroupText = 20; // a group: at most 19 characters
// The service instance is written as 1, matching what cpe_node_name returns, so only the profile
// and line numbers stay open.
constexpr const char* kLineTable = "Device.Services.VoiceService.1.VoiceProfile.{i}.Line.{i}";
constexpr const char* kProfileTable = "Device.Services.VoiceService.1.VoiceProfile.{i}";
constexpr const char* kProfileTableName = "Device.Services.VoiceService.1.VoiceProfile";
constexpr const char* kSession = "Device.Services.VoiceService.1.VoiceProfile.{i}.Line.{i}.Session";

// Start of entry n of a '!'-list; nullptr when it has none.
const char* entry_start(const char* list, int n)
{
    if (!list || n < 0)
        return nullptr;
    const char* p = list;
    for (int i = 0; i < n; ++i) {
        p = strchr(p, '!');
        if (!p)
            return nullptr;
        ++p;
    }
    // An entry exists only if a '!' closes it: "1!2!<5>" has entries 0 and 1, and the tail is
    // none. A tail with its own '!', as in "1!2!<4!7!>", would still answer for entry 2, so loops
    // over instance slots are bounded by slot_count.
    return strchr(p, '!') ? p : nullptr;
}

std::string entry_text(const char* list, int n)
{
    // A missing entry and an empty one both give empty text. Code that must tell them apart asks
    // entry_start.
    const char* p = entry_start(list, n);
    if (!p)
        return std::string();
    return std::string(p, static_cast<size_t>(strchr(p, '!') - p));
}

// True when the group (an entry of ','-separated items) holds item. The
// line slots of a profile are not limited to the keys of a group.
bool group_holds(const std::string& group, const char* item)
{
    // Whole items are compared, so "1" is not found in "10,11,".
    for (const std::string& i : cpe_group_items(group.c_str()))
        if (i == item)
            return true;
    return false;
}

std::string decimal(int n) { return std::to_string(n); }

// The profile line map's entry of a profile slot holds the line slot.
bool profile_holds_line(int profile_slot, int line_slot)
{
    // Items are line slots counted from 0. With the map "0,1,!2,!", profile slot 0 holds line
    // slots 0 and 1, and profile slot 1 holds line slot 2.
    const char* map = nvram_get(CPE_PROFILE_LINE_MAP_KEY);
    if (!map || profile_slot < 0 || !entry_start(map, profile_slot))
        return false;
    return group_holds(entry_text(map, profile_slot), decimal(line_slot).c_str());
}

// The OEM's form of a vendor prefix ("X_" + OEM name + "_" + rest).
std::string vendor_prefix(const char* rest)
{
    return std::string("Device.Services.VoiceService.X_") + (g_oem_name[0] ? g_oem_name : "QUORVANTEL") + "_" + rest;
}

std::string ext_keys_prefix() { return vendor_prefix("EXTKeys.MultiPurposeKeys."); }
std::string line_keys_prefix() { return vendor_prefix("LINEKeys.LineKeys."); }
std::string mp_keys_prefix() { return vendor_prefix("MultiPurposeKeys.MultiPurposeKeys."); }

// The decimal number at text (its leading digits); 0 for none.
int leading_number(const char* text)
{
    long n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        n = n * 10 + (*text - '0');
        // The cap prevents overflow on a long run of digits and lies far above the largest
        // instance number, 65535.
        if (n > 1000000)
            return 1000000;
    }
    return static_cast<int>(n);
}

std::string schema_name(cwmp_engine* engine, uint16_t id)
{
    char name[cwmp::PATTERN_NAME_MAX + 1];
    return cpe_node_name(engine, id, name) ? std::string(name) : std::string();
}

// The value of the key a table node names; nullptr when absent.
const char* table_list(cwmp_engine* engine, uint16_t table_id)
{
    cwmp::pattern_node* table = node_of(engine, table_id);
    if (!table || !table->value || !*table->value)
        return nullptr;
    return nvram_get(table->value);
}

// The number of slots of an instance list (entries before '<').
int slot_count(const char* list) { return list ? strchrcount(list, '!') : 0; }

const char* profile_instance_list(cwmp_engine* engine)
{
    uint16_t id = cwmp::cwmp_get_schema_id(engine, kProfileTableName);
    return id ? table_list(engine, id) : nullptr;
}

void append(char* out, size_t size, const std::string& text)
{
    // The text in out must already be terminated, as its length decides where to continue. What
    // does not fit is cut without notice.
    size_t used = strlen(out);
    if (used + 1 >= size)
        return;
    size_t n = text.size() < size - 1 - used ? text.size() : size - 1 - used;
    memcpy(out + used, text.data(), n);
    out[used + n] = 0;
}

// Clears every key of a key-list entry (one key or a ','-group), with its
// change reports off: the instance is going, its keys raise no report.
void clear_entry_keys(const char* list, int n)
{
    // An entry that does not exist gives empty text and so no keys, which makes a negative or too
    // large n harmless.
    std::string entry = entry_text(list, n);
    char keys[CPE_GROUP_KEYS_MAX][CPE_KEY_TEXT];
    int count = cpe_group_keys(entry.c_str(), keys, CPE_GROUP_KEYS_MAX);
    for (int i = 0; i < count; ++i)
        cpe_quiet_set(keys[i], nullptr);
}

// True when the entries of node's key list belong to line slots: the line
// parameters, and the line enable parameter unless its list holds one key
// per profile (fewer entries than lines in line-map mode).
bool keyed_by_line_slot(const cwmp::pattern_node* node, const char* name)
{
    if (is_line_param(name))
        return true;
    if (!is_line_enable_name(name))
        return false;
    // With four lines in line-map mode, an enable list of two entries is read by profile slot and
    // one of four entries by line slot.
    return !(g_need_line_map && node->value && chrcount(node->value, '!') < g_dev_info.max_lines);
}

// The instance group ("profile,line,") of line slot s; empty when the slot
// is empty or belongs to no profile.
std::string line_group(cwmp_engine* engine, int s)
{
    const char* lines = nvram_get(CPE_LINE_INSTANCE_KEY);
    const char* profiles = profile_instance_list(engine);
    if (!lines || !profiles || s < 0 || s >= slot_count(lines))
        return std::string();
    // With lines "1!2!", profiles "1!3!" and line slot 1 in profile slot 1, the group is "3,2,".
    // The profile number comes first because its "{i}" comes first in the name.
    int p = g_need_line_map ? get_line_profile_index(s) : s;
    if (p < 0 || p >= slot_count(profiles))
        return std::string();
    std::string profile = entry_text(profiles, p);
    std::string line = entry_text(lines, s);
    if (profile.empty() || line.empty())
        return std::string();
    return profile + "," + line + ",";
}

// The first line slot of profile slot p; -1 when it has none.
int first_line_of_profile(int p)
{
    if (!g_need_line_map)
        return p;
    const char* map = nvram_get(CPE_PROFILE_LINE_MAP_KEY);
    if (!map || p < 0 || !entry_start(map, p))
        return -1;
    std::vector<std::string> items = cpe_group_items(entry_text(map, p).c_str());
    if (items.empty())
        return -1;
    // leading_number gives 0 for text without digits, which would pass for line slot 0, so the
    // first character is tested beforehand.
    const char* t = items[0].c_str();
    if (*t < '0' || *t > '9')
        return -1;
    return leading_number(t);
}

} // namespace

// Puts the fixed service number 1 in place of the first "{i}", so that names compare equal to the
// constants above and only table numbers remain to be filled. The buffer out must hold
// PATTERN_NAME_MAX + 1 bytes.
char* cpe_node_name(cwmp_engine* engine, uint16_t id, char* out)
{
    static const char kService[] = "Device.Services.VoiceService.{i}.";
    if (!out || !node_of(engine, id) || !cwmp::cwmp_get_param_name(engine, id, out))
        return nullptr;
    if (strncmp(out, kService, sizeof kService - 1) == 0) {
        // The rest is copied first because snprintf must not read from the buffer it writes to.
        std::string rest(out + sizeof kService - 1);
        snprintf(out, cwmp::PATTERN_NAME_MAX + 1, "Device.Services.VoiceService.1.%s", rest.c_str());
    }
    return out;
}

// ---- list primitives ---------------------------------------------------------

int get_n_value(const char* list, int n, char* out, int size)
{
    if (!list || !out || size <= 0 || n < 0)
        return -1;
    const char* p = entry_start(list, n);
    if (!p)
        return -1;
    size_t len = static_cast<size_t>(strchr(p, '!') - p);
    if (len > static_cast<size_t>(size - 1))
        len = static_cast<size_t>(size - 1);
    memcpy(out, p, len);
    out[len] = 0;
    return 0;
}

// Clears the start of out first, so a failed lookup leaves an empty string instead of old
// contents.
int get_n_static_data(const char* list, int n, char* out, int size)
{
    if (out && size > 0)
        memset(out, 0, static_cast<size_t>(size < 4 ? size : 4));
    return get_n_value(list, n, out, size);
}

int get_index_data(const char* text, int n, char* out, int size) { return get_n_value(text, n, out, size); }

int get_n_data(const char* key, int n, char* out, int size)
{
    if (out && size > 0)
        memset(out, 0, static_cast<size_t>(size < 4 ? size : 4));
    return get_n_value(key ? nvram_get(key) : nullptr, n, out, size);
}

// Replaces entry n and keeps its '!', so "1!2!3!" with n 1 and value "7" becomes "1!7!3!"; a null
// value empties the entry. The result is 0 even when the entry does not exist, and the list then
// stays as it was.
int set_n_value(char* list, size_t size, int n, const char* value)
{
    if (!list || size == 0)
        return 0;
    const char* p = entry_start(list, n);
    if (!p)
        return 0;
    // The new text is built apart because p points into the list that is about to be overwritten.
    std::string result(list, static_cast<size_t>(p - list));
    result += value ? value : "";
    result += strchr(p, '!');
    // The text is cut to whichever is smaller, the caller's buffer or 255 characters.
    size_t limit = size - 1 < kListText - 1 ? size - 1 : kListText - 1;
    if (result.size() > limit)
        result.resize(limit);
    memcpy(list, result.c_str(), result.size() + 1);
    return 0;
}

// Rewrites one entry of the list stored under key. If entry n does not exist, the text is stored
// back unchanged, so a result of 0 does not prove that the slot was there.
int set_n_data(const char* key, int n, const char* value)
{
    if (!key)
        return -1;
    const char* stored = nvram_get(key);
    std::string text = stored ? stored : "";
    // The whole stored text is kept: a long instance list is never cut.
    const char* p = entry_start(text.c_str(), n);
    if (p) {
        size_t at = static_cast<size_t>(p - text.c_str());
        size_t end = text.find('!', at);
        text = text.substr(0, at) + (value ? value : "") + text.substr(end);
    }
    return nvram_set(key, text.c_str());
}

// Goes through one more step than set_n_data: entry n of list is itself the name of a store key,
// and value is written under that key. An empty entry means the slot has no such key and fails.
int set_n_pvalue(const char* list, int n, const char* value)
{
    if (!list || !*list)
        return -1;
    char key[CPE_KEY_TEXT];
    if (get_n_value(list, n, key, sizeof key) != 0 || !key[0])
        return -1;
    CWMP_TRACE("pvalue is %s, set %dst data, data is %s", key, n, value ? value : "");
    return nvram_set(key, value);
}

// Counts slots whether filled or empty, so this is the capacity of the table and not its number of
// instances.
int get_object_max_num(cwmp_engine* engine, uint16_t table_id)
{
    cwmp::pattern_node* table = node_of(engine, table_id);
    if (!table || !table->value || !*table->value)
        return -1;
    const char* list = nvram_get(table->value);
    return list ? slot_count(list) : -1;
}

// Splits at commas, trims blanks and skips empty items: " a , b,,c" gives "a", "b" and "c". Longer
// keys are cut to fit a row, and items beyond max are left out.
int cpe_group_keys(const char* entry, char (*keys)[CPE_KEY_TEXT], int max)
{
    int count = 0;
    if (!entry || !keys)
        return 0;
    const char* p = entry;
    while (*p && count < max) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            ++p;
        const char* end = p;
        while (*end && *end != ',')
            ++end;
        const char* last = end;
        while (last > p && (last[-1] == ' ' || last[-1] == '\t'))
            --last;
        if (last > p) {
            size_t n = static_cast<size_t>(last - p);
            if (n > CPE_KEY_TEXT - 1)
                n = CPE_KEY_TEXT - 1;
            memcpy(keys[count], p, n);
            keys[count][n] = 0;
            ++count;
        }
        p = end;
    }
    return count;
}

// Splits by the same rules as cpe_group_keys but without a limit on count or length, as a
// profile's entry in the line map may list more lines than a key group has keys.
std::vector<std::string> cpe_group_items(const char* entry)
{
    std::vector<std::string> items;
    if (!entry)
        return items;
    const char* p = entry;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            ++p;
        const char* end = p;
        while (*end && *end != ',')
            ++end;
        const char* last = end;
        while (last > p && (last[-1] == ' ' || last[-1] == '\t'))
            --last;
        if (last > p)
            items.emplace_back(p, static_cast<size_t>(last - p));
        p = end;
    }
    return items;
}

// Accepts "Line.{i}.Enable" and "Line.2.Enable" but no deeper parameter, because ".Enable" must
// follow the line number directly and end the name.
int is_line_enable_name(const char* name)
{
    const char* line = name ? strstr(name, ".Line.") : nullptr;
    if (!line)
        return 0;
    const char* p = line + 6;
    if (strncmp(p, "{i}", 3) == 0)
        p += 3;
    else
        while (*p >= '0' && *p <= '9')
            ++p;
    return strcmp(p, ".Enable") == 0 ? 1 : 0;
}

// ---- mapping ----------------------------------------------------------------

int to_object_instanceid(const char* name)
{
    if (!name)
        return -1;
    const std::string prefixes[] = {
        ".Line.",
        CPE_VOICE_PROFILE,
        "Device.Services.VoiceService.1.Capabilities.Codecs.",
        ext_keys_prefix(),
        line_keys_prefix(),
        mp_keys_prefix(),
    };
    for (const std::string& prefix : prefixes) {
        const char* hit = strstr(name, prefix.c_str());
        if (!hit)
            continue;
        // An open "{i}" gives 0, a valid answer distinct from the -1 for a name that matches no
        // prefix.
        const char* at = hit + prefix.size();
        if (strncmp(at, "{i}", 3) == 0)
            return 0;
        return leading_number(at);
    }
    return -1;
}

// Finds the slot whose entry equals the instance number in name. The parameter instance_id is the
// "{i}" node, whose parent names the key of the instance list.
int get_object_index(cwmp_engine* engine, uint16_t instance_id, const char* name, int profile_slot)
{
    cwmp::pattern_node* instance = node_of(engine, instance_id);
    cwmp::pattern_node* table = instance ? cwmp::pattern_getparent(engine, instance) : nullptr;
    if (!table || !table->value || !*table->value)
        return -1;
    const char* list = nvram_get(table->value);
    if (!list)
        return -1;
    uint16_t number = cwmp::cwmp_get_instance_no(engine, name, instance_id);
    if (number == 0)
        return -1;
    std::string wanted = decimal(number);
    int slots = slot_count(list);
    for (int i = 0; i < slots; ++i) {
        if (entry_text(list, i) != wanted)
            continue;
        if (profile_slot >= 0 && !profile_holds_line(profile_slot, i))
            continue;
        return i;
    }
    return -1;
}

// Turns a concrete parameter name into the slot used for its key list. Names outside the voice
// profiles need no lookup: their number minus 1 is the slot. Any negative result means that there
// is none.
int get_option_index(cwmp_engine* engine, const char* name)
{
    if (!engine || !name)
        return -1;
    const char* profile = strstr(name, CPE_VOICE_PROFILE);
    if (!profile)
        return to_object_instanceid(name) - 1;
    int profile_number = leading_number(profile + strlen(CPE_VOICE_PROFILE));
    uint16_t profile_i = cwmp::cwmp_get_schema_id(engine, kProfileTable);
    char text[cwmp::PATTERN_NAME_MAX + 16];
    snprintf(text, sizeof text, "%s%d", CPE_VOICE_PROFILE, profile_number);
    int p = get_object_index(engine, profile_i, text, -1);
    const char* line = strstr(name, ".Line.");
    // Other parameters below a line keep one entry per profile, so the profile slot is the answer
    // for them.
    if (!line || !(is_line_param(name) || is_line_enable_name(name)))
        return p;
    std::string head(name, static_cast<size_t>(line - name));
    uint16_t line_i = cwmp::cwmp_get_schema_id(engine, (head + ".Line.{i}").c_str());
    snprintf(text, sizeof text, "%.*s.Line.%d", static_cast<int>(head.size() > 200 ? 200 : head.size()), head.c_str(),
             leading_number(line + 6));
    // The profile slot is passed on so that an equal line number in another profile is not taken.
    return get_object_index(engine, line_i, text, p);
}

// Fetches the store key that belongs to the instance in name. A slot that cannot be found still
// returns 0 with out empty, so the caller must look at the text as well.
int get_object_n_pvalue(cwmp_engine* engine, uint16_t id, const char* name, char* out, int size)
{
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || id == 1 || !node->value || !strchr(node->value, '!') || !out || size <= 0)
        return -1;
    out[0] = 0;
    int index = get_option_index(engine, name);
    if (g_need_line_map && is_line_mapping_parameters(engine, id, name) && chrcount(node->value, '!') < g_dev_info.max_lines) {
        CWMP_DEBUG("Process sepcail Line map pvalue");
        // A short enable list has one key per profile, so the line slot found above is exchanged
        // for the slot of its profile.
        index = get_line_profile_index(index);
    }
    get_n_value(node->value, index, out, size);
    return 0;
}

int set_object_n_pvalue(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value || !strchr(node->value, '!') || !value)
        return -1;
    return set_n_pvalue(node->value, get_option_index(engine, name), value);
}

int get_object_instance_num(cwmp_engine* engine, uint16_t id)
{
    if (!node_of(engine, id))
        return -1;
    std::string name = schema_name(engine, id);
    if (name.empty())
        return -1;
    // Tested before the profile prefix, since a line's name contains both. The result is the
    // device's maximum and not the number of instances present.
    if (name.find(".Line.") != std::string::npos)
        return g_dev_info.max_lines;
    if (name.find(CPE_VOICE_PROFILE) != std::string::npos)
        return g_dev_info.max_profiles;
    if (name.find(ext_keys_prefix()) != std::string::npos)
        return g_dev_info.ext_keys;
    if (name.find(mp_keys_prefix()) != std::string::npos)
        return g_dev_info.mp_keys;
    if (name.find(line_keys_prefix()) != std::string::npos)
        return g_dev_info.line_keys;
    return 0;
}

// Lists the instance numbers as groups ready for fill_instance_ids. It appends to out, which must
// hold a terminated string on entry.
int get_object_instance_list(cwmp_engine* engine, uint16_t id, char* out, size_t size)
{
    if (!node_of(engine, id) || !out || size == 0)
        return -1;
    std::string name = schema_name(engine, id);
    if (name.empty())
        return -1;
    if (name.find(CPE_VOICE_PROFILE) != std::string::npos) {
        const char* profiles = profile_instance_list(engine);
        bool lines = name.find(".Line.") != std::string::npos;
        for (int i = 0; i < g_dev_info.max_profiles; ++i) {
            std::string profile = entry_text(profiles, i);
            if (!lines) {
                append(out, size, profile + ",!");
                continue;
            }
            char ids[kListText] = "";
            // A profile whose map entry names an invalid line slot is left out, and the others are
            // still listed.
            if (get_line_ids_of_profile(engine, i, ids, sizeof ids) != 0)
                continue;
            std::string groups;
            // Each '|' marks the place for the profile number: with profile 3, "|1,!|2,!" becomes
            // "3,1,!3,2,!".
            for (const char* c = ids; *c; ++c)
                groups += *c == '|' ? profile + "," : std::string(1, *c);
            append(out, size, groups);
        }
        return 0;
    }
    const struct {
        std::string prefix;
        int count;
    } tables[] = {
        {ext_keys_prefix(), g_dev_info.ext_keys},
        {mp_keys_prefix(), g_dev_info.mp_keys},
        {line_keys_prefix(), g_dev_info.line_keys},
    };
    for (const auto& t : tables) {
        if (name.find(t.prefix) == std::string::npos)
            continue;
        for (int n = 1; n <= t.count; ++n)
            append(out, size, decimal(n) + ",!");
    }
    return 0;
}

// Hands the group's items to strreplace in order, so the outer table's number must come first. On
// failure name may already be partly filled.
int fill_instance_ids(char* name, size_t size, const char* group)
{
    if (!name || !group || !*name || !*group) {
        CWMP_WARNING("fill instance id with wrong param!");
        return -1;
    }
    char text[kGroupText];
    snprintf(text, sizeof text, "%s", group);
    char items[CPE_GROUP_KEYS_MAX][CPE_KEY_TEXT];
    int count = cpe_group_keys(text, items, CPE_GROUP_KEYS_MAX);
    if (count == 0) {
        CWMP_WARNING("fill instance id with wrong param!");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        // Seven characters are enough, as an instance number has at most five digits.
        items[i][kItemText - 1] = 0;
        if (strreplace(name, size, "{i}", items[i]) != 0) {
            CWMP_WARNING("replace error %s %s", name, items[i]);
            return -1;
        }
    }
    return 0;
}

// Goes the opposite way to get_option_index: finds key in the node's key list, takes its entry
// number and fills the matching instance numbers into the node's name.
int get_instance_name(cwmp_engine* engine, const char* key, uint16_t id, char* out, int size)
{
    cwmp::pattern_node* node = node_of(engine, id);
    if (!engine || !key || !*key || !node || !out || size <= 0) {
        CWMP_WARNING("Wrong params!");
        return -1;
    }
    if (!node->value) {
        CWMP_WARNING("Wrong pattern node's value!");
        return -1;
    }
    std::string value(node->value, strnlen(node->value, kListText - 1));
    size_t keylen = strlen(key);
    size_t found = std::string::npos;
    bool inside = false;
    for (size_t at = value.find(key); at != std::string::npos; at = value.find(key, at + 1)) {
        // Only a whole key counts. Looking for "A1" in "A10!A1!" passes over the first hit,
        // because '0' follows it, and accepts the second.
        bool starts = at == 0 || strchr(" !,:", value[at - 1]);
        char after = at + keylen < value.size() ? value[at + keylen] : 0;
        if (starts && (after == 0 || after == '!' || after == ',')) {
            found = at;
            break;
        }
        inside = true;
    }
    if (found == std::string::npos) {
        if (inside)
            CWMP_DEBUG("NVRAM not macth!");
        else
            CWMP_DEBUG("NVRam not macth!");
        return -1;
    }
    CWMP_DEBUG("NVRam macth!");
    char name[cwmp::PATTERN_NAME_MAX + 1];
    if (!cpe_node_name(engine, id, name))
        return -1;
    snprintf(out, static_cast<size_t>(size), "%s", name);
    // A name without "{i}" belongs to a single object and is complete already.
    if (!strstr(out, "{i}")) {
        CWMP_DEBUG("Notify:(%s,%s)!", key, out);
        return 0;
    }
    // The '!' characters before the hit give the entry: in "a!b,c!d!" key "c" has one before it
    // and so belongs to entry 1.
    int n = 0;
    for (size_t i = 0; i < found; ++i)
        n += value[i] == '!';
    if (strstr(name, ".Line.{i}.")) {
        // Entry n of a line parameter's list is line slot n, of any other
        // list under Line profile slot n (named by its first line); the
        // instance groups run in profile order and skip empty slots, so
        // they cannot be taken by position.
        int slot = keyed_by_line_slot(node, name) ? n : first_line_of_profile(n);
        std::string group = line_group(engine, slot);
        if (group.empty())
            return -1;
        return fill_instance_ids(out, static_cast<size_t>(size), group.c_str());
    }
    char groups[kListText * 4] = "";
    get_object_instance_list(engine, id, groups, sizeof groups);
    char group[kGroupText];
    if (get_n_value(groups, n, group, sizeof group) != 0)
        return -1;
    return fill_instance_ids(out, static_cast<size_t>(size), group);
}

// Looks for the words anywhere in the name, so a vendor prefix before "_DisplayName" makes no
// difference.
int is_line_param(const char* name)
{
    static const char* const kLine[] = {"DirectoryNumber", "Status", "CallState", "AuthUserName", "AuthPassword",
                                        "_DisplayName"};
    if (!name)
        return 0;
    for (const char* l : kLine)
        if (strstr(name, l))
            return 1;
    return 0;
}

// Decides by the schema name of id, ignoring case; name itself only has to be present.
int is_line_mapping_parameters(cwmp_engine* engine, uint16_t id, const char* name)
{
    if (!engine || !name || !node_of(engine, id))
        return 0;
    return strcasecmp(schema_name(engine, id).c_str(), CPE_LINE_ENABLE) == 0 ? 1 : 0;
}

// ---- profile line map ---------------------------------------------------------------

int get_line_profile_index(int line_slot)
{
    for (int p = 0; p < g_dev_info.max_profiles; ++p) {
        if (profile_holds_line(p, line_slot)) {
            CWMP_TRACE("Get the voiceprofile index of the %d line, index is %d", line_slot, p);
            return p;
        }
    }
    CWMP_TRACE("Cann't find this line %d", line_slot);
    return -1;
}

int get_total_num_of_line(int profile_slot)
{
    const char* map = nvram_get(CPE_PROFILE_LINE_MAP_KEY);
    if (!map || !*map) {
        CWMP_WARNING("ERROR MAP data!");
        return 0;
    }
    if (!entry_start(map, profile_slot))
        return 0;
    return static_cast<int>(cpe_group_items(entry_text(map, profile_slot).c_str()).size());
}

// Appends "|number,!" for each line of the profile, the form get_object_instance_list expects. A
// profile without a map entry is a success with nothing added. On -1, out may already hold the
// lines before the invalid slot.
int get_line_ids_of_profile(cwmp_engine* engine, int profile_slot, char* out, size_t size)
{
    if (!engine || !out || profile_slot < 0) {
        CWMP_WARNING("Wrong params!");
        return -1;
    }
    const char* map = nvram_get(CPE_PROFILE_LINE_MAP_KEY);
    if (!map || !entry_start(map, profile_slot))
        return 0;
    const char* lines = nvram_get(CPE_LINE_INSTANCE_KEY);
    for (const std::string& item : cpe_group_items(entry_text(map, profile_slot).c_str())) {
        // Only the slots of the line list: its suffix holds no lines.
        int slot = leading_number(item.c_str());
        if (!lines || slot >= slot_count(lines) || !entry_start(lines, slot))
            return -1;
        append(out, size, "|" + entry_text(lines, slot) + ",!");
    }
    return 0;
}

// A negative profile slot means no restriction to a profile, so each line slot qualifies.
int is_need_delete(int line_slot, int profile_slot)
{
    CWMP_TRACE("is_need_delete line:%d profile:%d", line_slot, profile_slot);
    if (profile_slot < 0) {
        CWMP_DEBUG("default need delete ");
        return 1;
    }
    return profile_holds_line(profile_slot, line_slot) ? 1 : 0;
}

// Finds the count-th session, counted from 1, that is assigned to the line. The store holds line
// numbers from 1, hence the + 1: with sessions stored as "1", "2", "1", line slot 0 and count 2
// give session slot 2.
int session_search_pvalue(cwmp_engine* engine, int line_slot, int count)
{
    uint16_t id = cwmp::cwmp_get_schema_id(engine, kSession);
    cwmp::pattern_node* node = node_of(engine, id);
    if (!node || !node->value)
        return -1;
    std::string wanted = decimal(line_slot + 1);
    int matches = 0;
    for (int s = 0; s < g_dev_info.max_sessions; ++s) {
        char key[CPE_KEY_TEXT];
        if (get_n_value(node->value, s, key, sizeof key) != 0 || !key[0])
            continue;
        const char* stored = nvram_get(key);
        if (stored && wanted == stored && ++matches == count)
            return s;
    }
    return -1;
}

// ---- highest instance numbers and slots -----------------------------------------

namespace {

// The text between '<' and '>' of a stored instance list.
bool bracket_text(const char* stored, std::string* head, std::string* inside)
{
    // "1!2!<5>" splits into "1!2!" and "5". Without a closing '>' the rest of the text counts as
    // inside.
    const char* open = stored ? strchr(stored, '<') : nullptr;
    if (!open)
        return false;
    const char* close = strchr(open, '>');
    *head = std::string(stored, static_cast<size_t>(open - stored));
    *inside = close ? std::string(open + 1, static_cast<size_t>(close - open - 1)) : std::string(open + 1);
    return true;
}

} // namespace

// Reads the highest number ever given out, kept behind the instance list. A negative profile slot
// reads a single number as in "<5>"; otherwise the brackets hold one entry per profile, so
// "<4!7!>" with slot 1 gives 7.
int get_obj_max_id(const char* key, int profile_slot)
{
    if (!g_cwmp || !key)
        return -1;
    std::string head, inside;
    if (!bracket_text(nvram_get(key), &head, &inside))
        return -1;
    if (profile_slot < 0)
        return atoi(inside.c_str());
    if (inside.find('!') == std::string::npos) {
        CWMP_WARNING("Map error!");
        return -1;
    }
    if (!entry_start(inside.c_str(), profile_slot))
        return -1;
    return atoi(entry_text(inside.c_str(), profile_slot).c_str());
}

int set_obj_max_id(const char* key, int profile_slot, int value)
{
    if (!key)
        return -1;
    int current = get_obj_max_id(key, profile_slot);
    if (value == 0) {
        CWMP_DEBUG("Reset OBJ MAX ID to 0");
    } else if (value > 65535 || (current <= 65534 && value < current)) {
        return -1;
    }
    std::string head, inside;
    if (!bracket_text(nvram_get(key), &head, &inside))
        return -1;
    std::string text;
    if (profile_slot < 0) {
        text = head + "<" + decimal(value) + ">";
    } else {
        if (inside.find('!') == std::string::npos) {
            CWMP_WARNING("Map error!!");
            return -1;
        }
        char list[kListText];
        snprintf(list, sizeof list, "%s", inside.c_str());
        set_n_value(list, sizeof list, profile_slot, decimal(value).c_str());
        text = head + "<" + list + ">";
    }
    return nvram_set(key, text.c_str());
}

int get_object_max_id(cwmp_engine* engine, uint16_t table_id, int profile_slot)
{
    cwmp::pattern_node* table = node_of(engine, table_id);
    if (!table || !table->value)
        return -1;
    return get_obj_max_id(table->value, profile_slot);
}

int set_object_max_id(cwmp_engine* engine, uint16_t table_id, int profile_slot, int value)
{
    cwmp::pattern_node* table = node_of(engine, table_id);
    if (!table || !table->value)
        return -1;
    return set_obj_max_id(table->value, profile_slot, value);
}

// Proposes the number after the highest one used, or the next free one. Nothing is stored here:
// the caller records the choice through set_object_max_id and set_object_exist.
int get_new_instance_number(cwmp_engine* engine, uint16_t table_id, int profile_slot)
{
    int highest = get_object_max_id(engine, table_id, profile_slot);
    const char* list = table_list(engine, table_id);
    if (highest < 0 || !list)
        return -1;
    int slots = slot_count(list);
    auto in_use = [&](int number) {
        std::string text = decimal(number);
        for (int i = 0; i < slots; ++i)
            if ((profile_slot < 0 || profile_holds_line(profile_slot, i)) && entry_text(list, i) == text)
                return true;
        return false;
    };
    // After 65535 counting starts again at 1: 65535 - 65534 is 1.
    int candidate = highest + 1 > 65535 ? highest - 65534 : highest + 1;
    if (candidate < 1)
        candidate = 1;
    // One try for each possible number, so the loop ends even if all are taken.
    for (int tries = 0; tries < 65535; ++tries) {
        if (!in_use(candidate))
            return candidate;
        candidate = candidate == 65535 ? 1 : candidate + 1;
    }
    return -1;
}

// Enters or removes an instance number and returns the list slot concerned, or -1. The meaning of
// slot depends on mode: for mode 1 it is the list slot to fill, with a negative value taking the
// first empty one; for mode 0 it is the profile slot the line must belong to, with a negative
// value accepting any.
int set_object_exist(cwmp_engine* engine, uint16_t table_id, int instance_number, int slot, int mode)
{
    cwmp::pattern_node* table = node_of(engine, table_id);
    int result = -1;
    const char* list = table && table->value ? nvram_get(table->value) : nullptr;
    if (list) {
        int slots = slot_count(list);
        std::string number = decimal(instance_number);
        if (mode == 1) {
            for (int i = slot >= 0 ? slot : 0; i < slots; ++i) {
                if (entry_text(list, i).empty()) {
                    result = set_n_data(table->value, i, number.c_str()) == 0 ? i : -1;
                    break;
                }
                // A requested slot that is occupied fails; no other slot is tried.
                if (slot >= 0)
                    break;
            }
        } else if (mode == 0) {
            for (int i = 0; i < slots; ++i) {
                std::string entry = entry_text(list, i);
                CWMP_DEBUG("delete object %d, data is %s", instance_number, entry.c_str());
                if (entry != number || !is_need_delete(i, slot))
                    continue;
                // The entry is emptied but its '!' stays, so later instances keep their slots and
                // with them their keys.
                if (set_n_data(table->value, i, "") == 0) {
                    CWMP_DEBUG("Delete the object! line index:%d profile index:%d", i, slot);
                    result = i;
                }
                break;
            }
        }
    }
    CWMP_TRACE("set_object_exist function result is %d", result);
    return result;
}

// Clears the stored values of an instance that is being removed, walking the schema nodes below
// its table. Only the line and profile tables are handled.
void reset_object_n_pvalues(cwmp_engine* engine, uint16_t table_id, const char* instance_name)
{
    cwmp::pattern_node* table = node_of(engine, table_id);
    if (!table || !instance_name)
        return;
    uint16_t line_i = cwmp::cwmp_get_schema_id(engine, kLineTable);
    uint16_t profile_i = cwmp::cwmp_get_schema_id(engine, kProfileTable);
    // This relies on the "{i}" node having the id directly after its table.
    bool line = line_i && table_id == line_i - 1;
    bool profile = profile_i && table_id == profile_i - 1;
    if (!line && !profile) {
        CWMP_ERROR("Object reset error!");
        return;
    }
    if (!table->value)
        return;
    int profile_slot;
    int line_slot = -1;
    if (line) {
        const char* at = strstr(instance_name, ".Line.");
        std::string cut = at ? std::string(instance_name, static_cast<size_t>(at - instance_name)) : instance_name;
        profile_slot = get_option_index(engine, cut.c_str());
        std::string base = instance_name;
        if (base.empty() || base.back() != '.')
            base += '.';
        // get_option_index gives a line slot only for line parameters, so one is appended to the
        // instance name to ask for it.
        line_slot = get_option_index(engine, (base + "DirectoryNumber").c_str());
        if (line_slot < 0)
            return;
    } else {
        profile_slot = get_option_index(engine, instance_name);
        if (profile_slot < 0)
            return;
    }
    uint16_t instance_id = static_cast<uint16_t>(table_id + 1);
    for (uint32_t id = instance_id + 2u; id <= engine->tree->count; ++id) {
        cwmp::pattern_node* node = node_of(engine, static_cast<uint16_t>(id));
        bool below = false;
        // Ids above the table's also include nodes of other branches, so each node's parents are
        // followed until the table or its "{i}" node turns up.
        for (cwmp::pattern_node* up = cwmp::pattern_getparent(engine, node); up; up = cwmp::pattern_getparent(engine, up)) {
            uint16_t up_id = cwmp::pattern_getid(engine, up);
            if (up_id == table_id || up_id == instance_id) {
                below = true;
                break;
            }
        }
        if (!below || !(node->flags & cwmp::CWMP_PATTERN_WRITABLE) || !(node->data_flags & CPE_DATA_PVALUE) ||
            !node->value)
            continue;
        std::string name = schema_name(engine, static_cast<uint16_t>(id));
        int index;
        bool by_line = keyed_by_line_slot(node, name.c_str());
        // Removing a profile in line-map mode leaves keys stored per line alone, because its slot
        // number would point at an unrelated line. Removing a line uses its own slot for those
        // keys and the profile slot for the others.
        if (g_need_line_map && profile) {
            if (by_line) {
                CWMP_DEBUG("param: %s", name.c_str());
                CWMP_DEBUG("This param should reset by Line's index");
                continue;
            }
            index = profile_slot;
        } else if (g_need_line_map && line) {
            if (by_line) {
                index = line_slot;
            } else {
                CWMP_DEBUG("param: %s", name.c_str());
                CWMP_DEBUG("This param should reset by VoiceProfile's index %d", profile_slot);
                index = profile_slot;
            }
        } else {
            // Without the map, line and profile slots coincide, so one index serves all key lists.
            index = line ? line_slot : profile_slot;
        }
        clear_entry_keys(node->value, index);
    }
}

} // namespace cpe
