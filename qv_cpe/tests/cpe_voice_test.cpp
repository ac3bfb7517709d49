// The voice profile and line tables.
// Covers: the three keys built at start on the simulation model, from the
// line keys (a disabled line, an absent, empty, foreign or out-of-range
// profile key), on a one-line-per-profile adapter, on 32 lines (keys 4246
// and 4247) and on 48 (slots from 32 on left out), and kept while the
// bootstrap is recorded; the reports turned on for the monitors; instance
// numbers, existence (line numbers within their profile), NumberOfLines;
// AddObject and DeleteObject of profiles and lines with the keys after
// each step (refused without a free line slot, a new profile disabled with
// one line, the last line's profile disabled, the deleted line's keys
// cleared, nothing committed by the handlers); the same without line-map
// mode; the web interface's writes (profile keys 4246 and 4247, enable
// keys off and on again, a disabled line's profile key ignored, a profile
// created by its enable key, keys of no line of the device ignored, the
// commit at once); the line and profile Enable parameters; garbage in
// every key never indexing outside the tables.
#include "cpe_voice_support.h"

#include <cstring>
#include <string>
#include <vector>

using namespace voice_test;


namespace {

using VoiceTables = VoiceFixture;

using qvtest::items;
using qvtest::numbers_text;

} // namespace

TEST_F(VoiceTables, StartUpOnTheSimulationModel)
{
    build("VLQ7316");
    EXPECT_EQ(cpe::object_nvram_init(), 3);
    EXPECT_EQ(cpe::g_need_line_map, 1);
    EXPECT_EQ(stored("8203"), "1!2!3!4!<4>");
    EXPECT_EQ(stored("8207"), numbers_text(1, 16) + "<16!0!0!0!>");
    EXPECT_EQ(stored("8208"), items(0, 15) + "!!!!");
    EXPECT_TRUE(log.has("The P4150 is NULL or empty! view it as the first profile"));
    for (int s = 0; s < 16; ++s) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(watched(std::to_string(4150 + s)));
        EXPECT_TRUE(watched(std::to_string(4595 + s)));
    }
    EXPECT_FALSE(watched("4166")) << "the device has 16 lines";
    for (const char* k : {"271", "401", "501", "601"})
        EXPECT_TRUE(watched(k)) << k;
    EXPECT_TRUE(cpe::cpe_is_monitor_key("4597"));

    EXPECT_EQ(numbers(kProfile), (std::vector<int>{1, 2, 3, 4}));
    std::vector<int> sixteen;
    for (int i = 1; i <= 16; ++i)
        sixteen.push_back(i);
    EXPECT_EQ(numbers(kProfile + "1.Line."), sixteen);
    EXPECT_TRUE(numbers(kProfile + "2.Line.").empty());
    EXPECT_EQ(get(kProfile + "1.NumberOfLines"), "16");
    for (const char* p : {"2", "3", "4"})
        EXPECT_EQ(get(kProfile + p + ".NumberOfLines"), "0") << p;
    EXPECT_TRUE(exists(kProfile + "1.Line.16."));
    EXPECT_FALSE(exists(kProfile + "2.Line.1.")) << "line numbers count within their profile";
    EXPECT_FALSE(exists(kProfile + "5."));

    // Kept while the bootstrap is recorded; a list without its highest
    // number gets it.
    key("4501", "0");
    key("8203", "1!2!!7!");
    key("8207", "1!<1!0!0!0!>");
    key("8208", "0,!!!!");
    EXPECT_EQ(cpe::object_nvram_init(), 1);
    EXPECT_EQ(stored("8203"), "1!2!!7!<7>");
    EXPECT_EQ(stored("8207"), "1!<1!0!0!0!>");
    EXPECT_EQ(stored("8208"), "0,!!!!");
}

TEST_F(VoiceTables, StartUpReadsTheLineKeys)
{
    struct Case {
        const char* model;
        std::vector<std::pair<const char*, const char*>> keys;
        std::string profiles, lines, map;
        int line_map;
    } cases[] = {
        {"VLQ7316",
         {{"4151", "1"}, {"4153", "1"}, {"4597", "0"}, {"4154", "x"}, {"4155", "9"}, {"4156", ""}, {"4598", "2"}},
         "1!2!3!4!<4>",
         "1!1!!2!!!2!" + numbers_text(3, 11) + "<11!2!0!0!>",
         "0,6,7,8,9,10,11,12,13,14,15,!1,3,!!!",
         1},
        {"KB612", {{"4151", "0"}, {"4595", "0"}}, "1!2!<2>", "1!1!<1!1!>", "0,!1,!", 0},
        {"VLQ2032", {{"4246", "2"}, {"4247", "3"}}, "1!2!3!4!<4>", numbers_text(1, 30) + "1!1!<30!0!1!1!>",
         items(0, 29) + "!!30,!31,!", 1},
        {"VLQ7348", {{"4247", "1"}}, "1!2!3!4!<4>", numbers_text(1, 31) + "1!" + std::string(16, '!') + "<31!1!0!0!>",
         items(0, 30) + "!31,!!!", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        SetUp();
        build(c.model);
        for (const auto& k : c.keys)
            key(k.first, k.second);
        EXPECT_EQ(cpe::object_nvram_init(), 3);
        EXPECT_EQ(cpe::g_need_line_map, c.line_map);
        EXPECT_EQ(stored("8203"), c.profiles);
        EXPECT_EQ(stored("8207"), c.lines);
        EXPECT_EQ(stored("8208"), c.map);
    }
    // The adapter watches no line key; 48 lines watch 32 of them.
    EXPECT_TRUE(watched("4247"));
    EXPECT_TRUE(watched("4626"));
    EXPECT_FALSE(watched("4248"));
    EXPECT_FALSE(watched("4627"));
    EXPECT_TRUE(log.has("WRONG NVRAM FOR LINE"));
    EXPECT_TRUE(log.has("Do not need to monitor Line"));
}

TEST_F(VoiceTables, AcsAddsAndDeletesProfilesAndLines)
{
    build("VLQ7316");
    ASSERT_EQ(cpe::object_nvram_init(), 3);
    key("4075", "1016"); // line 16's number
    key("4074", "1015");
    key("601", "1");
    unsigned long commits = nvram_commit_count();
    const std::string map15 = items(0, 14);

    // No free line slot for the new profile's line.
    EXPECT_EQ(add(kProfile), 0);
    EXPECT_EQ(stored("8203"), "1!2!3!4!<4>");
    EXPECT_EQ(stored("601"), "1");

    EXPECT_EQ(del(kProfile + "1.Line.16."), 0);
    EXPECT_EQ(stored("4610"), "0");
    EXPECT_EQ(stored("8207"), numbers_text(1, 15) + "!<16!0!0!0!>");
    EXPECT_EQ(stored("8208"), map15 + "!!!!");
    EXPECT_EQ(stored("4075"), "<absent>") << "the deleted line's keys are cleared";
    EXPECT_EQ(stored("4074"), "1015");
    EXPECT_FALSE(exists(kProfile + "1.Line.16."));
    EXPECT_EQ(get(kProfile + "1.NumberOfLines"), "15");
    EXPECT_EQ(del(kProfile + "1.Line.16."), -100) << "gone";

    EXPECT_EQ(del(kProfile + "4."), 0);
    EXPECT_EQ(stored("601"), "0");
    EXPECT_EQ(stored("8203"), "1!2!3!!<4>");
    EXPECT_FALSE(exists(kProfile + "4."));

    EXPECT_EQ(add(kProfile), 5);
    EXPECT_EQ(stored("8203"), "1!2!3!5!<5>");
    EXPECT_EQ(stored("601"), "0") << "a new profile starts disabled";
    EXPECT_EQ(stored("8207"), numbers_text(1, 15) + "1!<16!0!0!1!>");
    EXPECT_EQ(stored("8208"), map15 + "!!!15,!");
    EXPECT_EQ(stored("4165"), "3");
    EXPECT_EQ(stored("4610"), "1");
    EXPECT_EQ(numbers(kProfile + "5.Line."), std::vector<int>{1});
    EXPECT_EQ(get(kProfile + "5.NumberOfLines"), "1");
    // The keys written stay watched for the monitors.
    for (const char* k : {"4165", "4610", "601"})
        EXPECT_TRUE(watched(k)) << k;

    // The last line of a profile goes: the profile is disabled; a new line
    // takes the profile's next number.
    key("601", "1");
    EXPECT_EQ(del(kProfile + "5.Line.1."), 0);
    EXPECT_EQ(stored("601"), "0");
    EXPECT_EQ(stored("8208"), map15 + "!!!!");
    EXPECT_EQ(add(kProfile + "5.Line."), 2);
    EXPECT_EQ(stored("8207"), numbers_text(1, 15) + "2!<16!0!0!2!>");
    EXPECT_EQ(add(kProfile + "5.Line."), 0) << "no free line slot";
    EXPECT_EQ(add(kProfile + "9.Line."), -100) << "no such profile";

    // A profile with lines: each line goes with it.
    EXPECT_EQ(del(kProfile + "5."), 0);
    EXPECT_EQ(stored("8203"), "1!2!3!!<5>");
    EXPECT_EQ(stored("8207"), numbers_text(1, 15) + "!<16!0!0!0!>");
    EXPECT_EQ(stored("4610"), "0");

    EXPECT_EQ(nvram_commit_count(), commits) << "the handlers commit nothing themselves";
    EXPECT_EQ(cpe::cpe_get_need_commit(), 1);
}

TEST_F(VoiceTables, WithoutLineMapEachProfileHasItsLine)
{
    build("KB612");
    ASSERT_EQ(cpe::object_nvram_init(), 3);
    EXPECT_EQ(numbers(kProfile + "1.Line."), std::vector<int>{1});
    EXPECT_EQ(numbers(kProfile + "2.Line."), std::vector<int>{1});
    EXPECT_EQ(get(kProfile + "2.NumberOfLines"), "1");
    EXPECT_EQ(add(kProfile + "1.Line."), 0) << "the profile's slot is taken";
    key("401", "1");
    EXPECT_EQ(del(kProfile + "2.Line.1."), 0);
    EXPECT_EQ(stored("401"), "0");
    EXPECT_EQ(stored("8207"), "1!!<1!1!>");
    EXPECT_EQ(stored("8208"), "0,!1,!");
    EXPECT_EQ(add(kProfile + "2.Line."), 2);
    EXPECT_EQ(stored("8207"), "1!2!<1!2!>");
    EXPECT_EQ(stored("4151"), "1");
    EXPECT_EQ(stored("4596"), "1");
    EXPECT_EQ(stored("8208"), "0,!1,!");
    EXPECT_EQ(cpe::line_map_monitor("4151"), -1) << "no line map to follow";
}

TEST_F(VoiceTables, WebInterfaceMovesLines)
{
    build("VLQ2032");
    ASSERT_EQ(cpe::object_nvram_init(), 3);
    ASSERT_EQ(stored("8207"), numbers_text(1, 32) + "<32!0!0!0!>");
    unsigned long commits = nvram_commit_count();
    struct Step {
        const char* key;
        const char* value; // nullptr: removed
        std::string lines, map;
        bool followed;
    } steps[] = {
        // Keys 4246 and 4247 hold the profiles of slots 30 and 31.
        {"4246", "1", numbers_text(1, 30) + "1!32!<32!1!0!0!>", items(0, 29) + "31,!30,!!!", true},
        {"4247", "2", numbers_text(1, 30) + "1!1!<32!1!1!0!>", items(0, 29) + "!30,!31,!!", true},
        // Off empties the slot; on again gives the profile's next number.
        {"4625", "0", numbers_text(1, 30) + "!1!<32!1!1!0!>", items(0, 29) + "!!31,!!", true},
        {"4625", "1", numbers_text(1, 30) + "2!1!<32!2!1!0!>", items(0, 29) + "!30,!31,!!", true},
        {"4597", "0", "1!2!!" + numbers_text(4, 30) + "2!1!<32!2!1!0!>", "0,1," + items(3, 29) + "!30,!31,!!", true},
        // The profile key of a disabled line is not followed.
        {"4152", nullptr, "1!2!!" + numbers_text(4, 30) + "2!1!<32!2!1!0!>", "0,1," + items(3, 29) + "!30,!31,!!",
         false},
        // A line without a profile key belongs to profile 0.
        {"4597", "1", "1!2!33!" + numbers_text(4, 30) + "2!1!<33!2!1!0!>", "0,1," + items(3, 29) + "2,!30,!31,!!",
         true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.key) + "=" + (s.value ? s.value : "(removed)"));
        if (s.value)
            key(s.key, s.value);
        else
            nvram_unset(s.key);
        EXPECT_EQ(cpe::line_map_monitor(s.key), 0);
        EXPECT_EQ(stored("8207"), s.lines);
        EXPECT_EQ(stored("8208"), s.map);
        if (s.followed)
            ++commits;
        EXPECT_EQ(nvram_commit_count(), commits) << "committed at once";
    }
    EXPECT_TRUE(log.has("Change a Line from Web UI!"));
    EXPECT_TRUE(log.has("This Line is disabled, ignore it!"));
    EXPECT_EQ(numbers(kProfile + "2.Line."), (std::vector<int>{2}));
    for (const char* other : {"4248", "4180", "4627", "4245", "abc", "04150x", "4150x", ""})
        EXPECT_EQ(cpe::line_map_monitor(other), -1) << other;
    EXPECT_EQ(cpe::line_map_monitor(nullptr), -1);
    // On a device of 16 lines the keys of slots 16 to 31 are no line's.
    build("VLQ7316");
    EXPECT_EQ(cpe::line_map_monitor("4620"), -1);
    EXPECT_EQ(cpe::line_map_monitor("4246"), -1);
}

TEST_F(VoiceTables, WebInterfaceCreatesAProfile)
{
    build("VLQ7316");
    ASSERT_EQ(cpe::object_nvram_init(), 3);
    ASSERT_EQ(del(kProfile + "4."), 0);
    cpe::cpe_clear_session_flags(0);
    // No free line slot yet: nothing is made.
    key("601", "1");
    EXPECT_EQ(cpe::voiceprofile_enable_monitor("601"), 0);
    EXPECT_EQ(stored("8203"), "1!2!3!!<4>");
    key("4610", "0");
    ASSERT_EQ(cpe::line_map_monitor("4610"), 0);
    EXPECT_EQ(cpe::voiceprofile_enable_monitor("601"), 0);
    EXPECT_EQ(stored("8203"), "1!2!3!5!<5>");
    EXPECT_EQ(stored("8207"), numbers_text(1, 15) + "1!<16!0!0!1!>");
    EXPECT_EQ(stored("8208"), items(0, 14) + "!!!15,!");
    EXPECT_EQ(stored("4165"), "3");
    EXPECT_EQ(stored("4610"), "1");
    EXPECT_EQ(stored("601"), "1") << "the web interface enabled it";
    EXPECT_TRUE(log.has("Create a new VoiceProfile by WebUI, ID IS 5"));
    EXPECT_EQ(cpe::cpe_get_need_commit(), 1) << "committed with the next session's end";
    EXPECT_EQ(cpe::voiceprofile_enable_monitor("601"), 0);
    EXPECT_TRUE(log.has("Already have VoiceProfile instance, do not need to create one"));
    ASSERT_EQ(del(kProfile + "5."), 0);
    EXPECT_EQ(cpe::voiceprofile_enable_monitor("601"), 0);
    EXPECT_TRUE(log.has("Disable a unexist VoiceProfile, maybe some problem have happened!"));
    EXPECT_EQ(cpe::voiceprofile_enable_monitor("701"), -1) << "the device has 4 profiles";
    EXPECT_EQ(cpe::voiceprofile_enable_monitor("4503"), -1);
    EXPECT_EQ(cpe::voiceprofile_enable_monitor(nullptr), -1);
}

TEST_F(VoiceTables, EnableParameters)
{
    build("VLQ7316");
    ASSERT_EQ(cpe::object_nvram_init(), 3);
    EXPECT_EQ(get(kProfile + "1.Line.3.Enable"), "Enabled") << "an absent key means enabled";
    key("4597", "0");
    EXPECT_EQ(get(kProfile + "1.Line.3.Enable"), "Disabled");
    EXPECT_EQ(get(kProfile + "1.Line.4.Enable"), "Enabled");
    EXPECT_EQ(set(kProfile + "1.Line.3.Enable", "Enabled"), 1) << "needs a reboot";
    EXPECT_EQ(stored("4597"), "1");
    EXPECT_EQ(cpe::cpe_get_need_reboot(), 1);
    EXPECT_EQ(set(kProfile + "1.Line.3.Enable", "Quiescent"), 1);
    EXPECT_EQ(stored("4597"), "0");
    EXPECT_TRUE(watched("4597")) << "written with its reports off, then on again";
    EXPECT_EQ(set(kProfile + "2.Enable", "enabled"), 1);
    EXPECT_EQ(stored("401"), "1");
    EXPECT_EQ(set(kProfile + "2.Enable", "Disabled"), 1);
    EXPECT_EQ(stored("401"), "0");
    // A line outside the device's lines answers 9005.
    cpe::g_dev_info.max_lines = 2;
    EXPECT_EQ(get(kProfile + "1.Line.3.Enable"), "<rc -1>");
}

TEST_F(VoiceTables, GarbageInTheKeysStaysInsideTheTables)
{
    const std::string big(5000, '9');
    const std::vector<std::string> profile_lists = {
        "", "!!!!!!!!!!", "abc", "1!2!3!4!5!6!7!8!9!<", "<<<>>>", "99999!-1!0!x!<70000>", big + "!", "1!2", "1!<4!",
        "1!1!1!1!<1>"};
    const std::vector<std::string> line_lists = {
        "", "1!2!<", "1!2!3!<1>", std::string(40, '!') + "<9!9!>", big, "65535!65536!0!-3!<65535!!!!>", "<1!2!3!4!>"};
    const std::vector<std::string> maps = {"99,100,-1,!x,!", "0,0,0,!", ",,,!!!,", "", std::string(2000, '0') + ",!",
                                           "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,!", "15,!15,!15,!15,!"};
    const std::vector<std::string> line_keys = {"-1", "3x", "99999999999", "", "3"};
    build("VLQ7316");
    // Short sleeps: a refused highest number is tried again a second later.
    cwmp::sys_set_sleep_hook([](uint64_t) {});
    int round = 0;
    for (const std::string& profiles : profile_lists) {
        for (size_t l = 0; l < line_lists.size(); ++l) {
            const std::string& list = line_lists[l];
            const std::string& map = maps[(l + static_cast<size_t>(round)) % maps.size()];
            const std::string& line_key = line_keys[static_cast<size_t>(round) % line_keys.size()];
            ++round;
            SCOPED_TRACE(profiles.substr(0, 40) + " | " + list.substr(0, 40) + " | " + map.substr(0, 40));
            key("4501", "0");
            key("8203", profiles);
            key("8207", list);
            key("8208", map);
            key("4152", line_key);
            key("4597", line_key);
            cpe::object_nvram_init();
            for (const std::string& table : {kProfile, kProfile + "1.Line.", kProfile + "5.Line."})
                for (int n : numbers(table)) {
                    EXPECT_GE(n, 1);
                    EXPECT_LE(n, 65535);
                }
            for (int p = 1; p <= 6; ++p)
                get(kProfile + std::to_string(p) + ".NumberOfLines");
            get(kProfile + "1.Line.3.Enable");
            add(kProfile);
            add(kProfile + "1.Line.");
            del(kProfile + "1.Line.2.");
            for (const char* k : {"4150", "4152", "4179", "4246", "4247", "4595", "4597", "4626", "271", "601", "801"}) {
                cpe::line_map_monitor(k);
                cpe::voiceprofile_enable_monitor(k);
            }
            del(kProfile + "1.");
            char name[256];
            for (const char* k : {"4060", "4062", "4075", "4091"}) {
                uint16_t number = id(kLineSchema + ".DirectoryNumber");
                cpe::get_instance_name(e, k, number, name, sizeof name);
            }
            EXPECT_LE(cpe::get_total_num_of_line(0), 2000);
        }
    }
    cwmp::sys_set_sleep_hook(nullptr);
}
