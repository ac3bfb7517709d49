// qv_cpe as a whole program against the test ACS on loopback: the voice
// tables, the change monitor and the device-control RPCs, on the shipped
// data model of the simulation's device (16 lines, 4 profiles, every port
// in profile 1 by default), under a private root. Every message the agent
// sends is checked against the CWMP 1.0 schema (when its data is there)
// and for the array sizes it announces. The agent restarts itself only by
// asking for a device reboot (the stand-in records it and the process
// ends); the tests start it again as a boot would.
// Covers: profiles and lines added and deleted by the ACS with the three
// keys after each session and committed at its end (and qv_ata's load of
// that store); the web interface's key writes followed at once; value
// changes of another process's writes (also run-time ones) in sessions of
// their own or at the next Inform, none for the ACS's own change, one
// report a second; the commit and reboot at a session's end and a reboot
// held back while an upgrade runs; Reboot with its CommandKey after the
// restart; Reboot and FactoryReset refused while upgrading; FactoryReset
// keeping its keys and bootstrapping to the same ACS; ScheduleInform;
// nonsense written into the table keys and the watched line and profile
// keys by another process, the agent answering on.
#include "AgentRun.h"
#include "ConfigManager.h"
#include "SIPAccount.h"
#include "cpe_model_text.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace qvtest;
using namespace qvtest::requests;

namespace {

const std::string kVp = "Device.Services.VoiceService.1.VoiceProfile.";

std::string tool_get(const std::string& key) { return qvtest::nvram_tool({"get", key}); }
void tool_set(const std::string& key, const std::string& value) { qvtest::nvram_tool({"set", key, value}); }

// The database copy in the committed store.
std::string committed_database()
{
    auto store = committed();
    std::string text;
    for (int k = 8214; k <= 8219; ++k)
        text += store[std::to_string(k)] + "|";
    return text;
}


// The milliseconds of a log line's time ("YYYY-MM-DDTHH:MM:SS.mmm ...").
long long log_ms(const std::string& line)
{
    if (line.size() < 23)
        return -1;
    int h = atoi(line.substr(11, 2).c_str());
    int m = atoi(line.substr(14, 2).c_str());
    int s = atoi(line.substr(17, 2).c_str());
    int ms = atoi(line.substr(20, 3).c_str());
    return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

class Device : public qvtest::AgentRun {
protected:
    Device() { commit_empty_store = true; }
};

} // namespace

TEST_F(Device, VoiceTablesThroughTheAcs)
{
    const std::string line1 = kVp + "1.Line.1.DirectoryNumber";
    start_sessions({
        {spa({{line1, 2}}),
         gpv({kVp + "1.NumberOfLines", kVp + "2.NumberOfLines", kVp + "3.NumberOfLines", kVp + "4.NumberOfLines"}),
         object_request("AddObject", kVp, "a1")},
        {object_request("DeleteObject", kVp + "1.Line.16.", "d1")},
        {object_request("DeleteObject", kVp + "4.", "d2")},
        {object_request("AddObject", kVp, "a2"), gpv({kVp + "5.NumberOfLines"})},
    });
    start_agent();
    ASSERT_TRUE(ended(1)) << log_dump();
    struct Golden {
        std::string profiles, lines, map;
    } golden[] = {
        {"1!2!3!4!<4>", numbers_text(1, 16) + "<16!0!0!0!>", items(0, 15) + "!!!!"},
        {"1!2!3!4!<4>", numbers_text(1, 15) + "!<16!0!0!0!>", items(0, 14) + "!!!!"},
        {"1!2!3!!<4>", numbers_text(1, 15) + "!<16!0!0!0!>", items(0, 14) + "!!!!"},
        {"1!2!3!5!<5>", numbers_text(1, 15) + "1!<16!0!0!1!>", items(0, 14) + "!!!15,!"},
    };
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE("after session " + std::to_string(step + 1));
        if (step > 0) {
            // A change of the active line number starts the next session.
            unsigned long commits = nvram_commit_count();
            std::string database = committed_database();
            tool_set("4060", "step-" + std::to_string(step));
            ASSERT_TRUE(ended(static_cast<size_t>(step) + 1)) << log_dump();
            // One commit at the session's end, one more when the database
            // copy in the store changed.
            unsigned long copies = committed_database() != database ? 1 : 0;
            EXPECT_EQ(nvram_commit_count(), commits + 1 + copies);
        }
        EXPECT_EQ(tool_get("8203"), golden[step].profiles);
        EXPECT_EQ(tool_get("8207"), golden[step].lines);
        EXPECT_EQ(tool_get("8208"), golden[step].map);
        auto store = committed();
        EXPECT_EQ(store["8203"], golden[step].profiles) << "committed";
        EXPECT_EQ(store["8207"], golden[step].lines);
        EXPECT_EQ(store["8208"], golden[step].map);
    }
    stop_agent();
    auto a = answers();
    ASSERT_EQ(a.size(), 7u) << log_dump();
    expect_all_valid();
    EXPECT_EQ(method(a[0]), "SetParameterAttributesResponse");
    auto counts = parameter_values(a[1]);
    EXPECT_EQ(counts[kVp + "1.NumberOfLines"], "16");
    EXPECT_EQ(counts[kVp + "2.NumberOfLines"], "0");
    EXPECT_EQ(counts[kVp + "4.NumberOfLines"], "0");
    EXPECT_EQ(fault(a[2]), "Fault 9001 Create default 'Line' fail!");
    EXPECT_EQ(method(a[3]), "DeleteObjectResponse");
    EXPECT_EQ(first(a[3], "Status"), "0");
    EXPECT_EQ(method(a[4]), "DeleteObjectResponse");
    EXPECT_EQ(method(a[5]), "AddObjectResponse");
    EXPECT_EQ(first(a[5], "InstanceNumber"), "5");
    EXPECT_EQ(parameter_values(a[6])[kVp + "5.NumberOfLines"], "1");
    auto store = committed();
    EXPECT_EQ(store["4610"], "1");
    EXPECT_EQ(store["4165"], "3");
    EXPECT_EQ(store["601"], "0") << "the new profile starts disabled";

    // The voice daemon loads this store: port 15 in its fourth profile.
    ConfigManager::deleteInstance();
    ASSERT_TRUE(ConfigManager::getInstance()->load());
    EXPECT_EQ(ConfigManager::getInstance()->getSIPAccountByIndex(15)->getProfileId(), 3);
    EXPECT_EQ(ConfigManager::getInstance()->getSIPAccountByIndex(14)->getProfileId(), 0);
    ConfigManager::deleteInstance();
}

TEST_F(Device, WebInterfaceChangesAreFollowed)
{
    // A recorded bootstrap and a profile slot left empty; the line keys are
    // built at this start.
    key("4501", "0");
    key("8203", "1!2!3!!<3>");
    start_sessions({{}});
    key("8213", acs->url());
    start_agent();
    ASSERT_TRUE(ended(1)) << log_dump();
    ASSERT_EQ(tool_get("8207"), numbers_text(1, 16) + "<16!0!0!0!>");
    struct Step {
        const char* key;
        const char* value;
        std::string lines, map;
    } steps[] = {
        {"4152", "1", "1!2!1!" + numbers_text(4, 16) + "<16!1!0!0!>", "0,1," + items(3, 15) + "!2,!!!"},
        {"4597", "0", "1!2!!" + numbers_text(4, 16) + "<16!1!0!0!>", "0,1," + items(3, 15) + "!!!!"},
        {"4597", "1", "1!2!2!" + numbers_text(4, 16) + "<16!2!0!0!>", "0,1," + items(3, 15) + "!2,!!!"},
        {"4597", "0", "1!2!!" + numbers_text(4, 16) + "<16!2!0!0!>", "0,1," + items(3, 15) + "!!!!"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.key) + "=" + s.value);
        unsigned long commits = nvram_commit_count();
        tool_set(s.key, s.value);
        ASSERT_TRUE(eventually([&] { return tool_get("8208") == s.map && tool_get("8207") == s.lines; }, 30000, 20))
            << tool_get("8207") << "\n" << tool_get("8208") << "\n" << log_dump();
        // Committed at once.
        ASSERT_TRUE(eventually([&] { return committed()["8208"] == s.map; }, 30000, 20));
        EXPECT_EQ(committed()["8207"], s.lines);
        EXPECT_GT(nvram_commit_count(), commits);
    }
    // The enable key of the empty profile slot: a profile there, with the
    // free line slot.
    tool_set("601", "1");
    ASSERT_TRUE(eventually([&] { return tool_get("8203") == "1!2!3!4!<4>"; }, 30000, 20)) << log_dump();
    EXPECT_EQ(tool_get("8207"), "1!2!1!" + numbers_text(4, 16) + "<16!2!0!1!>");
    EXPECT_EQ(tool_get("8208"), "0,1," + items(3, 15) + "!!!2,!");
    EXPECT_EQ(tool_get("4152"), "3");
    EXPECT_EQ(tool_get("4597"), "1");
    EXPECT_GE(log_count("Create a new VoiceProfile by WebUI, ID IS 4"), 1u) << log_dump();
    expect_all_valid();
}

TEST_F(Device, ValueChangesOfOtherProcesses)
{
    const std::string line3 = kVp + "1.Line.3.DirectoryNumber";
    const std::string line4 = kVp + "1.Line.4.DirectoryNumber";
    start_sessions({{spa({{line3, 2}, {line4, 1}})}, {}, {}, {spv({{line3, "xsd:string", "acs-set"}}, "k")}, {}});
    start_agent();
    ASSERT_TRUE(ended(1)) << log_dump();

    // Active: a session of its own, with the new value.
    tool_set("4062", "5551234");
    ASSERT_TRUE(ended(2)) << log_dump();
    auto inf = informs();
    ASSERT_EQ(inf.size(), 2u);
    auto events = texts(body(inf[1]), "EventCode");
    EXPECT_NE(std::find(events.begin(), events.end(), "4 VALUE CHANGE"), events.end());
    EXPECT_EQ(parameter_values(inf[1])[line3], "5551234");

    // A run-time write, as the voice daemon writes its status keys.
    tool_set(":4062", "rt-1");
    ASSERT_TRUE(ended(3)) << log_dump();
    inf = informs();
    ASSERT_EQ(inf.size(), 3u);
    EXPECT_EQ(parameter_values(inf[2])[line3], "rt-1");

    // Passive: taken, and reported with the next Inform only.
    tool_set("4063", "passive");
    ASSERT_TRUE(wait_log("Going to send notification:(4063," + line4 + ")!")) << log_dump();
    EXPECT_EQ(informs().size(), 3u) << "no session for a passive change";
    // Removing the run-time value is a change too.
    size_t taken = log_count("Receive message OK:1,4062!");
    qvtest::nvram_tool({"unset", ":4062"});
    // The ACS's own change in that session raises no value change (the
    // number needs a reboot, made at the session's end).
    ASSERT_TRUE(rebooted()) << log_dump();
    EXPECT_EQ(log_count("Receive message OK:1,4062!"), taken + 1) << log_dump();
    inf = informs();
    ASSERT_EQ(inf.size(), 4u);
    EXPECT_EQ(parameter_values(inf[3])[line4], "passive");
    EXPECT_EQ(parameter_values(inf[3])[line3], "5551234") << "the run-time value gone, the stored one shows";
    EXPECT_EQ(committed()["4062"], "acs-set");
    auto a = answers();
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(first(a.back(), "Status"), "1");

    // At most one report a second.
    start_agent();
    ASSERT_TRUE(ended(4)) << log_dump();
    inf = informs();
    EXPECT_EQ(texts(body(inf.back()), "EventCode"), std::vector<std::string>{"1 BOOT"});
    size_t before = log_count("Receive message OK:1,4062!");
    for (const char* v : {"r1", "r2", "r3"})
        tool_set("4062", v);
    ASSERT_TRUE(wait_log("Receive message OK:1,4062!", before + 3)) << log_dump();
    std::vector<long long> at;
    for (const auto& l : agent_log())
        if (l.find("Receive message OK:1,4062!") != std::string::npos)
            at.push_back(log_ms(l));
    ASSERT_EQ(at.size(), before + 3);
    for (size_t i = before + 1; i < at.size(); ++i) {
        printf("report %zu taken +%lld ms after the previous\n", i - before, at[i] - at[i - 1]);
        EXPECT_GE(at[i] - at[i - 1], 900) << "one report a main-loop pass";
    }
    stop_agent();
    expect_all_valid();
}

TEST_F(Device, SessionEndCommitsAndRebootsOrWaitsForTheUpgrade)
{
    const std::string enable3 = kVp + "1.Line.3.Enable";
    start_sessions({{spv({{enable3, "xsd:string", "Enabled"}}, "k1")},
                    {spa({{kVp + "1.Line.1.DirectoryNumber", 2}}), spv({{enable3, "xsd:string", "Disabled"}}, "k2")},
                    {}});
    start_agent();
    ASSERT_TRUE(rebooted()) << log_dump();
    auto a = answers();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(first(a[0], "Status"), "1");
    auto store = committed();
    EXPECT_EQ(store["4597"], "1");
    EXPECT_EQ(store["4501"], "0") << "the bootstrap is recorded too";
    EXPECT_EQ(store["4509"], "k1");

    // Restarted: BOOT; the next change needing a reboot waits for the
    // upgrade.
    key("New_firmware_request", "1");
    start_agent();
    ASSERT_TRUE(ended(1)) << log_dump();
    EXPECT_EQ(texts(body(informs()[1]), "EventCode"), std::vector<std::string>{"1 BOOT"});
    ASSERT_TRUE(wait_log("Will reboot when firmware upgrade finish")) << log_dump();
    EXPECT_EQ(committed()["4597"], "0");
    EXPECT_FALSE(qvtest::rootFileExists("/var/run/reboot.requested"));
    // The upgrade over, the next session's end reboots.
    tool_set("New_firmware_request", "0");
    tool_set("4060", "next");
    ASSERT_TRUE(rebooted()) << log_dump();
    EXPECT_EQ(log_count("Do the blocked reboot"), 1u);
    EXPECT_EQ(informs().size(), 3u);
    expect_all_valid();
}

TEST_F(Device, RebootReportsItsCommandKeyAfterTheRestart)
{
    start_sessions({{reboot("k&amp;&lt;1")}, {}});
    start_agent();
    ASSERT_TRUE(rebooted()) << log_dump();
    auto a = answers();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(method(a[0]), "RebootResponse");
    start_agent();
    ASSERT_TRUE(ended(2)) << log_dump();
    auto inf = informs();
    ASSERT_EQ(inf.size(), 2u);
    EXPECT_EQ(texts(body(inf[1]), "EventCode"), (std::vector<std::string>{"1 BOOT", "M Reboot"}));
    EXPECT_EQ(texts(body(inf[1]), "CommandKey"), (std::vector<std::string>{"", "k&amp;&lt;1"}));
    expect_all_valid();
}

TEST_F(Device, FactoryResetKeepsItsKeysAndBootstrapsToTheSameAcs)
{
    key("New_firmware_request", "1");
    for (const auto& k : std::vector<std::pair<const char*, const char*>>{
             {"1409", "1"}, {"8", "1"}, {"9", "192"}, {"5001", "1"}, {"111", "192.168.1.100"}, {"150", "abc"},
             {"82", "ntp"}, {"7777", "x"}, {"4060", "1001"}})
        key(k.first, k.second);
    start_sessions({{reboot("r"), factory_reset(), spa({{kVp + "1.Line.1.DirectoryNumber", 2}})},
                    {factory_reset()},
                    {}});
    start_agent();
    ASSERT_TRUE(ended(1)) << log_dump();
    auto a = answers();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(fault(a[0]), "Fault 9001 Device is upgrading");
    EXPECT_EQ(fault(a[1]), "Fault 9001 Device is upgrading");
    EXPECT_FALSE(qvtest::rootFileExists("/var/run/reboot.requested"));

    tool_set("New_firmware_request", "0");
    tool_set("4060", "1002");
    ASSERT_TRUE(rebooted()) << log_dump();
    a = answers();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(method(a[3]), "FactoryResetResponse");
    const std::string url = acs->url();
    std::map<std::string, std::string> kept = {{"4503", url},  {"4504", "cpe"}, {"4505", "secret"},
                                               {"1409", "1"},  {"8", "1"},      {"9", "192"},
                                               {"5001", "1"},  {"111", "192.168.1.100"}, {"150", "abc"},
                                               {"82", "ntp"}};
    EXPECT_EQ(committed(), kept) << "the database copy (8214-8219) is gone with the rest";
    EXPECT_EQ(log_count("Going to send notification"), 1u) << "the erase raises none";

    start_agent();
    ASSERT_TRUE(ended(3)) << log_dump();
    auto inf = informs();
    ASSERT_EQ(inf.size(), 3u);
    EXPECT_EQ(texts(body(inf[2]), "EventCode"), std::vector<std::string>{"0 BOOTSTRAP"});
    expect_all_valid();
}

TEST_F(Device, ScheduleInform)
{
    start_sessions({{schedule_inform("1", "s"), schedule_inform("0", "z")}, {}});
    start_agent();
    ASSERT_TRUE(ended(2)) << log_dump();
    auto a = answers();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(method(a[0]), "ScheduleInformResponse");
    EXPECT_EQ(fault(a[1]), "Fault 9003 Invalid delay 0");
    auto inf = informs();
    ASSERT_EQ(inf.size(), 2u);
    EXPECT_EQ(texts(body(inf[1]), "EventCode"), (std::vector<std::string>{"3 SCHEDULED", "M ScheduleInform"}));
    EXPECT_EQ(texts(body(inf[1]), "CommandKey"), (std::vector<std::string>{"", "s"}));
    printf("scheduled Inform %.2f s after the response\n", inf[1]["t"].n - a[0]["t"].n);
    // Timed from the response's arrival, which a loaded machine may delay:
    // a loose bound that still tells a scheduled Inform from an immediate one.
    EXPECT_GE(inf[1]["t"].n - a[0]["t"].n, 0.5);
    stop_agent();
    expect_all_valid();
}

TEST_F(Device, GarbageInTheKeysLeavesTheAgentRunning)
{
    // The second session comes a few seconds after the first, once the
    // writes below were taken.
    start_sessions({{schedule_inform("8", "g")},
                    {gpn(kVp, false), gpv({kVp + "1.NumberOfLines", kVp + "2.NumberOfLines"}),
                     object_request("AddObject", kVp, "g1"), object_request("DeleteObject", kVp + "1.Line.2.", "g2"),
                     object_request("AddObject", kVp + "1.Line.", "g3")},
                    {}});
    start_agent();
    ASSERT_TRUE(ended(1)) << log_dump();
    // Another process writes nonsense into the agent's keys and the keys it
    // watches (five of them), each report taken in turn.
    const std::vector<std::pair<std::string, std::string>> writes = {
        {"8203", "99999!-1!0!x!<70000>" + std::string(5000, '9')},
        {"8207", std::string(40, '!') + "<9!9!>"},
        {"8208", "99,100,-1,!x,!,,,!" + std::string(3000, '0') + ",!"},
        {"4152", "99999999999"},
        {"4597", "zz"},
        {":4598", "-7"},
        {"601", "1"},
        {"4153", "1<2"},
    };
    size_t taken = log_count("Receive message OK");
    for (const auto& w : writes)
        tool_set(w.first, w.second);
    ASSERT_TRUE(wait_log("Receive message OK", taken + 5, 30)) << log_dump();
    ASSERT_TRUE(ended(2)) << log_dump();
    auto a = answers();
    ASSERT_EQ(a.size(), 6u) << log_dump();
    EXPECT_EQ(method(a[0]), "ScheduleInformResponse");
    EXPECT_EQ(method(a[1]), "GetParameterNamesResponse");
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "still running";
    expect_all_valid();
}
