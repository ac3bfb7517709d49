// Instance key lists and mapping, and the agent's small text functions.
// Covers: the '!'-list primitives and their edge cases (empty entries,
// missing entries, a suffix after the last '!', long stored lists kept
// whole); ','-groups in every written form; the slot of a concrete name for
// profiles, lines (restricted to their profile), codecs and names of no
// table; the list-mapped key read and written through the generic handlers;
// instance groups and the name a changed key stands for; the profile line
// map queries; highest numbers (per table and per profile), the refused
// stores, and new numbers after 65535 skipping numbers in use; slot
// allocation; the keys cleared when a profile or line goes, groups
// included; the text functions with their limits.
// The tree is read from a small data model file written by the test; the
// instance lists live in the store of the test root.
#include "cpe_data.h"
#include "cpe_dp_builder.h"
#include "cpe_func.h"
#include "cpe_handlers.h"
#include "cpe_instance.h"
#include "cpe_test_support.h"
#include "cpe_model_text.h"
#include "cpe_text.h"
#include "cwmp/cwmp.h"
#include "cwmp/datamodels.h"
#include "cwmp_test_support.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace cpe;
using namespace cwmp;


namespace {

using qvtest::row;

// Tests append a number or {i} to this prefix. A concrete number selects a slot, while {i} names
// the schema node that the instances share.
const std::string kProfile = "Device.Services.VoiceService.1.VoiceProfile.";
const std::string kTables = "is_object_exist;get_voice_profile_num;add_voice_profile;del_voice_profile";

// Builds the model as semicolon rows. A row with a full path opens an object, and the bare names
// after it are its parameters, so moving a row changes its owner. In a '!' key list the first
// entry belongs to slot 0, the next to slot 1: the profile Enable of slot 1 is key 401.
std::string voice_model()
{
    std::string m = "name;type;access;\n";
    m += row("Device.", "object", "", "", "", "");
    m += row("Device.Services.", "object", "", "", "", "");
    m += row("Device.Services.VoiceService.{i}.", "object", "", "1", "", "");
    m += row("Device.Services.VoiceService.{i}.VoiceProfile.{i}.", "object", "w", kTables, "8203", "0");
    m += row("Enable", "string", "w", "get_pvalue;set_pvalue", "271!401!501!601!");
    // The entries differ in blanks and trailing commas, so a lookup of k2b has to cope with "
    // k2b," as well as with the plain "k1a,k1b" form.
    m += row("Keys", "string", "w", "get_pvalue;set_pvalue", "k1a,k1b!k2a, k2b,!k3a!k4a,k4b,!");
    m += row("Device.Services.VoiceService.{i}.VoiceProfile.{i}.Line.{i}.", "object", "w", kTables, "8207", "0");
    m += row("Enable", "string", "w", "get_pvalue;set_pvalue", "4595!4596!4597!4598!");
    m += row("DirectoryNumber", "string", "w", "get_pvalue;set_pvalue", "4601!4602!4603!4604!");
    m += row("Session", "string", "r", "get_pvalue", "5001!5002!5003!5004!");
    m += row("Device.Services.VoiceService.{i}.Capabilities.", "object", "", "", "", "");
    m += row("Device.Services.VoiceService.{i}.Capabilities.Codecs.{i}.", "object", "", "2", "", "");
    m += row("Codec", "string", "r", "get_pvalue", "c1!c2!");
    m += row("Device.LAN.", "object", "", "", "", "");
    // Without a '!' this is one group of four keys, not four slot entries, so the parameter has no
    // instance slot.
    m += row("IPAddress", "string", "w", "get_pvalue;set_pvalue", "9,10,11,12");
    // 401 is the tail of 1401 and 140 its head, so a lookup that compared substrings would pick
    // the wrong entry or find one where none exists.
    m += row("Shared", "string", "w", "get_pvalue;set_pvalue", "1401!401!");
    return m;
}

// Gives each test a parsed tree, an engine opened on it and a known set of instance lists. A test
// may overwrite those lists or switch g_need_line_map, since SetUp writes the lists again and
// TearDown restores the mode and the device limits.
class Instances : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::device("VLQ7316", nullptr);
        cpe_dp_get_info();
        std::string text = voice_model();
        // The stream reads straight from the memory of text, so text has to outlive it. The cast
        // is there because fmemopen takes a non-const pointer; mode "r" does not write through it.
        FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        tree = cpe_dp_read(f);
        fclose(f);
        ASSERT_NE(tree, nullptr);
        e = cwmp_new();
        ASSERT_NE(e, nullptr);
        cwmp_open_pattern(e, tree);
        g_cwmp = e;
        g_pattern = tree;
        // The copy has to be taken before the three limits are set to 4, or TearDown would restore
        // the test's own values.
        saved_info = g_dev_info;
        g_dev_info.max_profiles = 4;
        g_dev_info.max_lines = 4;
        g_dev_info.max_sessions = 4;
        // With the line map on, a line name is resolved through 8208: the profile's slot picks an
        // entry, and the line number is looked for among the line slots listed there.
        g_need_line_map = 1;
        // Profiles 1, 2 and 5 in slots 0, 1 and 3; lines: profile slot 0
        // holds line slots 0 and 1 (lines 1 and 2), slot 1 line slot 2
        // (line 1), slot 3 line slot 3 (line 3).
        key("8203", "1!2!!5!<5>");
        // Between '<' and '>' stands the highest line number per profile slot, here 2, 1, 0 and 3.
        // Entry n of 8208 lists the line slots of profile slot n, so a changed layout needs both
        // keys to agree.
        key("8207", "1!2!1!3!<2!1!0!3!>");
        key("8208", "0,1,!2,!!3,!");
    }
    // The globals are emptied before the objects they point to are deleted, and the engine goes
    // before the tree it was opened on.
    void TearDown() override
    {
        g_dev_info = saved_info;
        g_need_line_map = 0;
        g_cwmp = nullptr;
        g_pattern = nullptr;
        cwmp_delete(e);
        dp_delete_pattern(tree);
    }
    // A failed ASSERT_EQ returns from this helper alone; the calling test carries on.
    static void key(const char* k, const char* v) { ASSERT_EQ(nvram_set(k, v), 0); }
    static std::string stored(const char* k)
    {
        const char* v = nvram_get(k);
        return v ? v : "<absent>";
    }
    uint16_t id(const std::string& schema) { return cwmp_get_schema_id(e, schema.c_str()); }
    // Runs the getter with the engine's output redirected into a local buffer. The former capture
    // pointer is put back before returning, because the buffer ends with this call. A refused read
    // yields a text with its return code, which cannot be mistaken for the empty value of an unset
    // key.
    std::string read(const std::string& name)
    {
        char out[64] = "";
        char* saved = e->capture;
        e->capture = out;
        e->capture_size = sizeof out;
        e->capture_len = 0;
        int rc = get_pvalue(e, id(name), name.c_str());
        e->capture = saved;
        return rc == 0 ? std::string(out) : "<rc " + std::to_string(rc) + ">";
    }

    qvtest::LogCapture log;
    pattern_tree* tree = nullptr;
    cwmp_engine* e = nullptr;
    cpe_dev_info saved_info{};
};

} // namespace

TEST(KeyLists, Primitives)
{
    char out[16] = "unchanged";
    // Entry 1 lies between the two adjacent '!', so it exists and is empty: success with an empty
    // text. Entry 3 is past the end, which is a failure that leaves the buffer as it was.
    EXPECT_EQ(get_n_value("1!!3!", 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    strcpy(out, "unchanged");
    EXPECT_EQ(get_n_value("1!!3!", 3, out, sizeof out), -1);
    EXPECT_STREQ(out, "unchanged");
    EXPECT_EQ(get_n_value("a!b!tail", 2, out, sizeof out), -1) << "text after the last '!' is no entry";
    EXPECT_EQ(get_n_value("a!b!", -1, out, sizeof out), -1);
    EXPECT_EQ(get_n_value(nullptr, 0, out, sizeof out), -1);
    EXPECT_EQ(get_n_value("abcdefgh!", 0, out, 4), 0);
    EXPECT_STREQ(out, "abc") << "cut to the buffer";

    char list[256] = "a!b!c!";
    EXPECT_EQ(set_n_value(list, sizeof list, 1, "X"), 0);
    EXPECT_STREQ(list, "a!X!c!");
    EXPECT_EQ(set_n_value(list, sizeof list, 5, "Y"), 0);
    EXPECT_STREQ(list, "a!X!c!") << "a list without the entry stays";
    // "a!X!" and 300 characters do not fit in 256 bytes; the list is cut to 255 characters plus
    // the terminator, and the call still reports success.
    EXPECT_EQ(set_n_value(list, sizeof list, 2, std::string(300, 'z').c_str()), 0);
    EXPECT_EQ(strlen(list), 255u);

    // Entry 2 is the empty one before '<'. The part from '<' on is no entry and has to survive the
    // rewrite unchanged.
    ASSERT_EQ(nvram_set("t_list", "1!2!!<2>"), 0);
    EXPECT_EQ(set_n_data("t_list", 2, "3"), 0);
    EXPECT_STREQ(nvram_get("t_list"), "1!2!3!<2>");
    // A stored list longer than 255 characters is kept whole.
    std::string longer;
    for (int i = 0; i < 60; ++i)
        longer += std::to_string(1000 + i) + "!";
    longer += "<1059>";
    ASSERT_EQ(nvram_set("t_long", longer.c_str()), 0);
    EXPECT_EQ(set_n_data("t_long", 59, "7"), 0);
    // Searching for "1059!" finds the last entry and not the trailing "<1059>", which has no '!'
    // after its digits. Sixty entries of five characters make 300, well over the 255 of a short
    // buffer.
    EXPECT_EQ(std::string(nvram_get("t_long")), longer.substr(0, longer.find("1059!")) + "7!<1059>");
    nvram_unset("t_absent");
    // With no stored list there is no entry 0 to replace, so the value "1" is dropped while the
    // call returns 0.
    EXPECT_EQ(set_n_data("t_absent", 0, "1"), 0);
    EXPECT_STREQ(nvram_get("t_absent"), "");

    // Here the list is passed as text and its entries are key names: the value goes to the key
    // named by entry 0, and the list itself stays as it is.
    EXPECT_EQ(set_n_pvalue("k_a!!k_c!", 0, "v"), 0);
    EXPECT_STREQ(nvram_get("k_a"), "v");
    EXPECT_EQ(set_n_pvalue("k_a!!k_c!", 1, "v"), -1) << "empty entry";
    EXPECT_EQ(set_n_pvalue("", 0, "v"), -1);
    EXPECT_EQ(set_n_pvalue("k_a!", 0, nullptr), 0);
    EXPECT_TRUE(nvram_get("k_a") == nullptr || !*nvram_get("k_a")) << "nullptr clears the key";
}

TEST(KeyLists, GroupsInEveryForm)
{
    char keys[CPE_GROUP_KEYS_MAX][CPE_KEY_TEXT];
    struct Case {
        const char* entry;
        std::vector<std::string> keys;
    } cases[] = {
        {"9,10,11,12", {"9", "10", "11", "12"}},
        {"9, 10, 11, 12,", {"9", "10", "11", "12"}},
        {"9,10,11,12,", {"9", "10", "11", "12"}},
        {"401", {"401"}},
        {",,", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        // The count is asserted before the loop because it bounds the index into the expected
        // keys. Empty parts between commas are not counted, so ",," gives 0.
        int n = cpe_group_keys(c.entry, keys, CPE_GROUP_KEYS_MAX);
        ASSERT_EQ(n, static_cast<int>(c.keys.size()));
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(keys[i], c.keys[static_cast<size_t>(i)]);
    }
    // With room for two keys the third is left out, and the result is the number stored, not the
    // number found.
    EXPECT_EQ(cpe_group_keys("a,b,c", keys, 2), 2);
}

TEST_F(Instances, SlotOfAConcreteName)
{
    struct Case {
        std::string name;
        int slot;
    } cases[] = {
        {kProfile + "1.Enable", 0},
        {kProfile + "2.Enable", 1},
        {kProfile + "5.Enable", 3},
        {kProfile + "3.Enable", -1},
        {kProfile + "1.Line.2.DirectoryNumber", 1},
        {kProfile + "2.Line.1.DirectoryNumber", 2} /* line 1 of profile 2, not of profile 1 */,
        {kProfile + "5.Line.3.DirectoryNumber", 3},
        {kProfile + "5.Line.1.DirectoryNumber", -1},
        {kProfile + "2.Line.1.Enable", 2} /* one enable key per line: the line's slot */,
        {kProfile + "2.Line.1.Keys", 1} /* any other parameter of a line: its profile's slot */,
        {"Device.Services.VoiceService.1.Capabilities.Codecs.2.Codec", 1},
        {"Device.LAN.IPAddress", -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_option_index(e, c.name.c_str()), c.slot);
    }
    EXPECT_EQ(to_object_instanceid("Device.Services.VoiceService.X_QUORVANTEL_LINEKeys.LineKeys.7.Mode"), 7);
    // The last instance level decides: a {i} there gives 0 although the service level before it
    // carries the number 1.
    EXPECT_EQ(to_object_instanceid("Device.Services.VoiceService.1.VoiceProfile.{i}.Enable"), 0);
    EXPECT_EQ(to_object_instanceid(nullptr), -1);
    EXPECT_EQ(is_line_param("X_QUORVANTEL_DisplayName"), 1);
    // Enable exists under profiles as well as lines, so the bare name cannot mark a line
    // parameter; is_line_enable_name settles it from the full path.
    EXPECT_EQ(is_line_param("Enable"), 0);
    EXPECT_EQ(is_line_enable_name((kProfile + "1.Line.12.Enable").c_str()), 1);
    EXPECT_EQ(is_line_enable_name((kProfile + "{i}.Line.{i}.Enable").c_str()), 1);
    EXPECT_EQ(is_line_enable_name((kProfile + "1.Line.12.EnableX").c_str()), 0);
    EXPECT_EQ(is_line_enable_name((kProfile + "1.Enable").c_str()), 0);
}

TEST_F(Instances, ListMappedKeysThroughTheHandlers)
{
    key("4603", "2001");
    key("401", "Enabled");
    EXPECT_EQ(read(kProfile + "2.Line.1.DirectoryNumber"), "2001");
    EXPECT_EQ(read(kProfile + "2.Enable"), "Enabled");
    std::string name = kProfile + "1.Line.2.DirectoryNumber";
    EXPECT_EQ(set_pvalue(e, id(name), name.c_str(), "3002"), 0);
    EXPECT_EQ(stored("4602"), "3002");
    // An instance without a slot has no key: refused.
    name = kProfile + "3.Enable";
    EXPECT_EQ(set_pvalue(e, id(name), name.c_str(), "x"), -1);
    EXPECT_EQ(read("Device.Services.VoiceService.1.Capabilities.Codecs.2.Codec"), "");

    char out[CPE_KEY_TEXT];
    name = kProfile + "5.Line.3.Enable";
    EXPECT_EQ(get_object_n_pvalue(e, id(name), name.c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, "4598");
    EXPECT_EQ(set_object_n_pvalue(e, id(name), name.c_str(), "Disabled"), 0);
    EXPECT_EQ(stored("4598"), "Disabled");
    EXPECT_EQ(get_object_n_pvalue(e, 1, name.c_str(), out, sizeof out), -1) << "the first node";
    EXPECT_EQ(get_object_n_pvalue(e, id("Device.LAN.IPAddress"), "Device.LAN.IPAddress", out, sizeof out), -1);
}

TEST_F(Instances, InstanceGroupsAndTheNameOfAChangedKey)
{
    char groups[256] = "";
    ASSERT_EQ(get_object_instance_list(e, id(kProfile + "{i}.Line.{i}.DirectoryNumber"), groups, sizeof groups), 0);
    // Each group holds the profile number and the line number, ended by '!'. The empty profile
    // slot 2 adds no group, so a group's position is not a slot number.
    EXPECT_STREQ(groups, "1,1,!1,2,!2,1,!5,3,!");
    groups[0] = 0;
    ASSERT_EQ(get_object_instance_list(e, id(kProfile + "{i}.Enable"), groups, sizeof groups), 0);
    EXPECT_STREQ(groups, "1,!2,!,!5,!");
    EXPECT_EQ(get_object_instance_num(e, id(kProfile + "{i}.Line.{i}.Enable")), 4);
    EXPECT_EQ(get_object_instance_num(e, id("Device.LAN.IPAddress")), 0);

    char name[256];
    EXPECT_EQ(get_instance_name(e, "4603", id(kProfile + "{i}.Line.{i}.DirectoryNumber"), name, sizeof name), 0);
    EXPECT_STREQ(name, (kProfile + "2.Line.1.DirectoryNumber").c_str());
    EXPECT_EQ(get_instance_name(e, "601", id(kProfile + "{i}.Enable"), name, sizeof name), 0);
    EXPECT_STREQ(name, (kProfile + "5.Enable").c_str());
    // Key 401 is entry 1 of "1401!401!", not part of entry 0.
    uint16_t shared = id("Device.LAN.Shared");
    EXPECT_EQ(get_instance_name(e, "401", shared, name, sizeof name), 0);
    EXPECT_STREQ(name, "Device.LAN.Shared");
    // 140 is just the beginning of 1401. A key has to match a whole entry, so this is a miss and
    // is logged.
    EXPECT_EQ(get_instance_name(e, "140", shared, name, sizeof name), -1);
    EXPECT_TRUE(log.has("NVRAM not macth!"));
    // A key of a group, with or without blanks after the ','.
    EXPECT_EQ(get_instance_name(e, "11", id("Device.LAN.IPAddress"), name, sizeof name), 0);
    EXPECT_STREQ(name, "Device.LAN.IPAddress");
    EXPECT_EQ(get_instance_name(e, "k2b", id(kProfile + "{i}.Keys"), name, sizeof name), 0);
    EXPECT_STREQ(name, (kProfile + "2.Keys").c_str());
    EXPECT_EQ(get_instance_name(e, "999", shared, name, sizeof name), -1);
    EXPECT_EQ(get_instance_name(e, "", shared, name, sizeof name), -1);

    // A line's key names the line of its slot, wherever its profile's
    // group stands and whatever slots lie empty before it.
    uint16_t number = id(kProfile + "{i}.Line.{i}.DirectoryNumber");
    key("8207", "1!1!2!3!<2!1!0!3!>");
    key("8208", "0,2,!1,!!3,!");
    EXPECT_EQ(get_instance_name(e, "4602", number, name, sizeof name), 0);
    EXPECT_STREQ(name, (kProfile + "2.Line.1.DirectoryNumber").c_str());
    EXPECT_EQ(get_instance_name(e, "4603", number, name, sizeof name), 0);
    EXPECT_STREQ(name, (kProfile + "1.Line.2.DirectoryNumber").c_str());
    EXPECT_EQ(get_instance_name(e, "4597", id(kProfile + "{i}.Line.{i}.Enable"), name, sizeof name), 0);
    EXPECT_STREQ(name, (kProfile + "1.Line.2.Enable").c_str());
    // Line slot 2 is emptied and three groups remain. Key 4604 still belongs to line slot 3, which
    // a count over the remaining groups would miss.
    key("8207", "1!1!!3!<2!1!0!3!>");
    key("8208", "0,!1,!!3,!");
    EXPECT_EQ(get_instance_name(e, "4603", number, name, sizeof name), -1) << "a line slot left empty";
    EXPECT_EQ(get_instance_name(e, "4604", number, name, sizeof name), 0);
    EXPECT_STREQ(name, (kProfile + "5.Line.3.DirectoryNumber").c_str());

    char text[64] = "A.{i}.B.{i}.C";
    // The ids fill the {i} levels from left to right, and their number has to suit the name: two
    // ids for one level are refused, as is an empty list.
    EXPECT_EQ(fill_instance_ids(text, sizeof text, "2,3,"), 0);
    EXPECT_STREQ(text, "A.2.B.3.C");
    char one[64] = "A.{i}.C";
    EXPECT_EQ(fill_instance_ids(one, sizeof one, "2,3,"), -1) << "more items than levels";
    EXPECT_EQ(fill_instance_ids(one, sizeof one, ""), -1);
}

TEST_F(Instances, ProfileLineMap)
{
    // Both argument and result are slots, not instance numbers: line slot 2 is listed in entry 1
    // of the map.
    EXPECT_EQ(get_line_profile_index(2), 1);
    EXPECT_EQ(get_line_profile_index(3), 3);
    EXPECT_EQ(get_line_profile_index(7), -1);
    EXPECT_EQ(get_total_num_of_line(0), 2);
    EXPECT_EQ(get_total_num_of_line(2), 0);
    EXPECT_EQ(get_total_num_of_line(9), 0);
    // Line slot 1 is listed under profile slot 0, so it goes with that profile and not with slot
    // 1. A profile slot of -1 sets no restriction, and the answer is 1 even for slot 5.
    EXPECT_EQ(is_need_delete(1, 0), 1);
    EXPECT_EQ(is_need_delete(1, 1), 0);
    EXPECT_EQ(is_need_delete(5, -1), 1);
    // "11," contains the text "1,", so the map entry has to be compared item by item.
    key("8208", "11,12,!");
    EXPECT_EQ(is_need_delete(1, 0), 0) << "11,12, does not hold line slot 1";
    key("8208", "");
    EXPECT_EQ(get_total_num_of_line(0), 0);
    EXPECT_TRUE(log.has("ERROR MAP data!"));

    key("8208", "0,1,!2,!!3,!");
    char ids[64] = "";
    EXPECT_EQ(get_line_ids_of_profile(e, 0, ids, sizeof ids), 0);
    EXPECT_STREQ(ids, "|1,!|2,!");
    EXPECT_EQ(get_line_ids_of_profile(e, -1, ids, sizeof ids), -1);

    // Sessions 0, 2 and 3 hold the number 3, which is what a search for index 2 matches. The first
    // match is slot 0, the second slot 2, and a fourth does not exist.
    key("5001", "3");
    key("5002", "1");
    key("5003", "3");
    key("5004", "3");
    EXPECT_EQ(session_search_pvalue(e, 2, 1), 0);
    EXPECT_EQ(session_search_pvalue(e, 2, 2), 2);
    EXPECT_EQ(session_search_pvalue(e, 2, 4), -1);
}

TEST_F(Instances, HighestNumbers)
{
    // The highest numbers come in two forms. A list inside the brackets is read by profile slot,
    // so slot 1 gives 12; a single number, as in t_max2, is read with slot -1.
    key("t_max", "1!2!<4!12!3!1!>");
    EXPECT_EQ(get_obj_max_id("t_max", 1), 12);
    EXPECT_EQ(get_obj_max_id("t_max", 7), -1);
    key("t_max2", "1!2!!<17>");
    EXPECT_EQ(get_obj_max_id("t_max2", -1), 17);
    EXPECT_EQ(get_obj_max_id("t_max2", 0), -1);
    EXPECT_TRUE(log.has("Map error!"));
    key("t_none", "1!2!");
    EXPECT_EQ(get_obj_max_id("t_none", -1), -1);

    EXPECT_EQ(set_obj_max_id("t_max2", -1, 16), -1) << "below the highest";
    EXPECT_EQ(set_obj_max_id("t_max2", -1, 70000), -1);
    EXPECT_EQ(set_obj_max_id("t_max2", -1, 18), 0);
    EXPECT_EQ(stored("t_max2"), "1!2!!<18>");
    // 0 is accepted although it is below the stored 18: it resets the highest number, whereas 16
    // was refused against 17.
    EXPECT_EQ(set_obj_max_id("t_max2", -1, 0), 0);
    EXPECT_EQ(stored("t_max2"), "1!2!!<0>");
    EXPECT_EQ(set_obj_max_id("t_max", 2, 9), 0);
    EXPECT_EQ(stored("t_max"), "1!2!<4!12!9!1!>");
    // Without a bracketed part there is nothing to replace, and none is added.
    EXPECT_EQ(set_obj_max_id("t_none", -1, 3), -1);

    uint16_t profiles = id("Device.Services.VoiceService.1.VoiceProfile");
    // The table node is taken as the id just before its {i} node, which relies on ids following
    // the order of the tree.
    uint16_t lines = static_cast<uint16_t>(id(kProfile + "{i}.Line.{i}") - 1);
    EXPECT_EQ(get_object_max_id(e, profiles, -1), 5);
    // The new number is the highest plus one, 5 + 1, although 3 and 4 are unused; gaps are not
    // filled before 65535 is reached.
    EXPECT_EQ(get_new_instance_number(e, profiles, -1), 6);
    EXPECT_EQ(get_object_max_id(e, lines, 0), 2);
    EXPECT_EQ(get_object_max_num(e, profiles), 4);

    // After 65535 numbers start again at 1 and skip those in use.
    key("8203", "1!2!!65535!<65535>");
    EXPECT_EQ(get_new_instance_number(e, profiles, -1), 3);
    key("8203", "7!!!65535!<65535>");
    EXPECT_EQ(get_new_instance_number(e, profiles, -1), 1);
    // Line numbers count per profile: a number in use in another profile
    // does not block it.
    key("8207", "1!2!1!3!<65535!65535!0!3!>");
    EXPECT_EQ(get_new_instance_number(e, lines, 0), 3);
    EXPECT_EQ(get_new_instance_number(e, lines, 1), 2);
    // Line slot 2, the one slot of profile slot 1, is now empty, so numbering there begins at 1;
    // the 3 in line slot 0 belongs to another profile.
    key("8207", "3!!!!<65535!65535!0!3!>");
    EXPECT_EQ(get_new_instance_number(e, lines, 1), 1);
}

TEST_F(Instances, SlotAllocation)
{
    uint16_t profiles = id("Device.Services.VoiceService.1.VoiceProfile");
    // Slot -1 asks for the first free slot, which is 2. The list changes but "<5>" does not: the
    // highest number is kept separately, through set_obj_max_id.
    EXPECT_EQ(set_object_exist(e, profiles, 6, -1, 1), 2);
    EXPECT_EQ(stored("8203"), "1!2!6!5!<5>");
    EXPECT_EQ(set_object_exist(e, profiles, 7, -1, 1), -1) << "no free slot";
    // With 0 as the last argument the number is looked up and its slot emptied; the result is that
    // slot. The later store of 7 into slot 1 depends on this removal.
    EXPECT_EQ(set_object_exist(e, profiles, 2, -1, 0), 1);
    EXPECT_EQ(stored("8203"), "1!!6!5!<5>");
    EXPECT_EQ(set_object_exist(e, profiles, 7, 0, 1), -1) << "slot 0 is taken";
    EXPECT_EQ(set_object_exist(e, profiles, 7, 1, 1), 1);
    EXPECT_EQ(set_object_exist(e, profiles, 9, -1, 0), -1);
    // Lines: only a line of the given profile slot is emptied.
    uint16_t lines = static_cast<uint16_t>(id(kProfile + "{i}.Line.{i}") - 1);
    // Number 1 stands in line slots 0 and 2. Profile slot 1 owns slot 2, so slot 0 has to keep its
    // number.
    EXPECT_EQ(set_object_exist(e, lines, 1, 1, 0), 2);
    EXPECT_EQ(stored("8207"), "1!2!!3!<2!1!0!3!>");
}

TEST_F(Instances, KeysOfADeletedInstanceAreCleared)
{
    // Each key gets a value first, so that a cleared key can be told from one that was empty from
    // the start.
    for (const char* k : {"271", "401", "501", "601", "4595", "4596", "4597", "4598", "4601", "4602", "4603", "4604",
                          "k1a", "k1b", "k2a", "k2b"})
        key(k, "x");
    uint16_t profiles = id("Device.Services.VoiceService.1.VoiceProfile");
    uint16_t lines = static_cast<uint16_t>(id(kProfile + "{i}.Line.{i}") - 1);
    // Clearing may leave the key missing or empty; both count.
    auto cleared = [](const char* k) { return nvram_get(k) == nullptr || !*nvram_get(k); };

    // Line 2 of profile 1 (line slot 1): its line parameter at the line's
    // slot; the others at the profile's slot.
    reset_object_n_pvalues(e, lines, (kProfile + "1.Line.2.").c_str());
    EXPECT_TRUE(cleared("4602"));
    EXPECT_FALSE(cleared("4601"));
    EXPECT_FALSE(cleared("4595")) << "the instance's first parameter (Enable) is left to its own handlers";
    EXPECT_FALSE(cleared("4596"));
    EXPECT_FALSE(cleared("401"));

    // Profile 2 (slot 1): its keys, a group's each key, no line parameter.
    reset_object_n_pvalues(e, profiles, (kProfile + "2.").c_str());
    EXPECT_TRUE(cleared("k2a"));
    EXPECT_TRUE(cleared("k2b"));
    EXPECT_FALSE(cleared("k1a"));
    EXPECT_FALSE(cleared("4603")) << "line parameters go with their lines";
    EXPECT_FALSE(cleared("4596")) << "so do the lines' enable keys";
    EXPECT_FALSE(cleared("401")) << "the instance's first parameter (Enable) is left to its own handlers";

    // Outside line-map mode the instance's own slot.
    g_need_line_map = 0;
    reset_object_n_pvalues(e, lines, (kProfile + "5.Line.3.").c_str());
    EXPECT_TRUE(cleared("4604"));
    EXPECT_FALSE(cleared("4603"));

    // The call's result is not read here, so the log line is what shows the refusal.
    reset_object_n_pvalues(e, id("Device.Services.VoiceService.1.Capabilities.Codecs") , "x");
    EXPECT_TRUE(log.has("Object reset error!"));
}

TEST(Texts, Functions)
{
    EXPECT_EQ(chrcount("a!b!c", '!'), 2);
    EXPECT_EQ(chrcount(nullptr, '!'), -1);
    // Counting ends at '<': two of the four '!' are entries, the others belong to the highest
    // numbers.
    EXPECT_EQ(strchrcount("1!2!<3!4!>", '!'), 2);
    EXPECT_EQ(strchrcount(nullptr, '!'), -1);
    char out[8];
    EXPECT_EQ(strleft("ab<cd", '<', out, sizeof out), 0);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(strleft("abcd", '<', out, sizeof out), -1);
    EXPECT_EQ(strleft("abcdefghij<", '<', out, sizeof out), 0);
    EXPECT_STREQ(out, "abcdefg");

    char text[32] = "A.{i}.B.{i}";
    // One call replaces the first match alone, so filling several {i} levels takes one call per
    // level.
    EXPECT_EQ(strreplace(text, sizeof text, "{i}", "12"), 0);
    EXPECT_STREQ(text, "A.12.B.{i}");
    EXPECT_EQ(strreplace(text, sizeof text, "zz", "1"), -1);
    EXPECT_EQ(strreplace(nullptr, 8, "a", "b"), -1);
    char small[8] = "ab{i}";
    EXPECT_EQ(strreplace(small, sizeof small, "{i}", "123456789"), 0);
    EXPECT_STREQ(small, "ab12345") << "written back with at most the buffer";

    char list[32] = "11,1,21";
    EXPECT_EQ(indexreplace(list, sizeof list, "1", "X"), 0);
    EXPECT_STREQ(list, "X1,1,21");
    // A match has to start an item. The 1 inside 21 does not, so the item after the comma is
    // replaced; in "21,31" no item starts with 1 and the call fails.
    char later[32] = "21,1,";
    EXPECT_EQ(indexreplace(later, sizeof later, "1", "X"), 0);
    EXPECT_STREQ(later, "21,X,");
    char none[32] = "21,31";
    EXPECT_EQ(indexreplace(none, sizeof none, "1", "X"), -1);

    // The copy is heap memory owned by the caller and released with free.
    char* copy = str_dup("abc");
    EXPECT_STREQ(copy, "abc");
    free(copy);
    EXPECT_EQ(str_dup(nullptr), nullptr);
    // Twelve bytes hold the longest 32-bit value, "-2147483648", which is 11 characters and the
    // terminator.
    char digits[12];
    EXPECT_STREQ(itoa(4095, digits), "4095");
    EXPECT_EQ(itoa(1, nullptr), nullptr);
    int numbers[3] = {1, 2, 3};
    // The length counts ints, not bytes, and the fill value is -1 rather than 0; the third element
    // lies outside and keeps its 3.
    EXPECT_EQ(clean_buffer(numbers, 2), 1);
    EXPECT_EQ(numbers[0], -1);
    EXPECT_EQ(numbers[2], 3);
    EXPECT_EQ(clean_buffer(nullptr, 2), 0);

    const char* cursor = "first  second\tthird";
    char word[8];
    // The cursor moves past the word and the whole run of blanks after it, so the next call starts
    // at a word. skip_one_value does the same across a tab without copying.
    EXPECT_EQ(get_one_value(&cursor, word, sizeof word), 0);
    EXPECT_STREQ(word, "first");
    EXPECT_STREQ(cursor, "second\tthird");
    skip_one_value(&cursor);
    EXPECT_STREQ(cursor, "third");
    EXPECT_EQ(get_one_value(&cursor, nullptr, 0), 1);
    EXPECT_EQ(close_dir(nullptr), 1);
}
