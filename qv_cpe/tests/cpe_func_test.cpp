// The agent's session-side handlers and start-up pieces.
// Covers: the generic key handlers by node type (reads of present and
// absent keys, conversions on write, need-commit and need-reboot, a write
// the store refuses answered as a failure), fixed
// values, the fault-code parameter; the ACS URL forms (getter and start-up
// completion); the log handler's line and level key; the ACS address check;
// the boot events after a first start, a restart and a changed ACS; the
// session hooks (bootstrap recorded, commit, reboot deferred while an
// upgrade runs); the data model path.
// The process's root is the one of cwmp_session_test.cpp.
#include "cpe_handlers.h"
#include "cpe_main.h"
#include "cwmp/utils.h"
#include "cwmp_session_support.h"

#include <fstream>

using namespace qvtest;
using namespace cwmp;

namespace {

// Turns a handler pointer into the integer word that a node's handlers array holds, so getters and
// setters of different signatures can share one array.
template <typename F>
uintptr_t w(F* fn)
{
    return reinterpret_cast<uintptr_t>(fn);
}

// 1 Device; 2..8 parameters of each type mapped to keys t1..t7; 8 flagged
// need-reboot; 9 a list-mapped parameter.
class Handlers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each parameter is marked writable, the read-type ones included, so the same node serves
        // both the read and the write tests.
        const uint16_t P = CWMP_PATTERN_PARAMETER | CWMP_PATTERN_WRITABLE;
        auto param = [&](const char* name, const char* type, const char* key, uint16_t next, uint32_t flags,
                         pattern_gpv_fn get) {
            // The 1 makes Device the parent of each parameter and next names the following
            // sibling. The getter and setter fill the first two handler words; the last two stay
            // 0.
            return pattern_node{name, type, 1, next, P, {w(get), w(cpe::set_pvalue), 0, 0}, flags, key};
        };
        // Ids are one-based while the vector is zero-based: U is id 2 and sits at nodes[1], which
        // is why the tests write nodes[id - 1]. U's next is 3, and L, id 9, ends the chain with 0.
        // A row inserted in the middle shifts the ids and next values after it, and the literal
        // ids in the tests.
        nodes = {
            {"Device", nullptr, 0, 0, 0, {0, 0, 0, 0}, 0, nullptr},
            param("U", "unsignedInt", "t1", 3, 0, cpe::get_pvalue),
            param("B", "boolean", "t2", 4, 0, cpe::get_pvalue),
            param("I", "int", "t3", 5, 0, cpe::get_pvalue),
            param("D", "dateTime", "t4", 6, 0, cpe::get_pvalue),
            param("S", "string", "t5", 7, 0, cpe::get_pvalue),
            param("F", "boolean", "true", 8, 0, cpe::get_static_value),
            param("R", "string", "t7", 9, cpe::CPE_DATA_NEEDREBOOT, cpe::get_pvalue),
            param("L", "string", "k1!k2!", 0, 0, cpe::get_pvalue),
        };
        // The tree keeps a pointer into the vector's storage, so nodes must not grow or be
        // reassigned from here on. Tests only change the value of a row in place.
        tree = pattern_tree{nodes.data(), static_cast<uint16_t>(nodes.size()), nullptr};
        e = cwmp_new();
        cwmp_open_pattern(e, &tree);
        // The agent's global is pointed at this test's engine.
        cpe::g_cwmp = e;
        cpe::cpe_clear_session_flags(1);
        // The store outlives a single test, so the keys are emptied for each one. There is no t6:
        // the node in that place, F, holds the fixed text "true" and not a key.
        for (const char* k : {"t1", "t2", "t3", "t4", "t5", "t7"})
            nvram_set(k, "");
    }
    void TearDown() override
    {
        // Cleared before the engine is deleted, so the global never points at a freed engine.
        cpe::g_cwmp = nullptr;
        cwmp_delete(e);
    }
    std::string get(uint16_t id)
    {
        char out[64];
        // A failed read comes back as "<rc N>", so a comparison with an expected value fails and
        // shows the return code.
        int rc = cwmp_gpv_byid(e, id, out, sizeof out);
        return rc == 0 ? std::string(out) : "<rc " + std::to_string(rc) + ">";
    }
    // Calls the setter directly, without the engine's own write path. The return value is
    // therefore the handler's: 0 for done, 1 for done with a reboot needed, -1 for refused. The
    // name is the same for every id.
    int set(uint16_t id, const char* value) { return cpe::set_pvalue(e, id, "Device.X", value); }

    qvtest::LogCapture log;
    std::vector<pattern_node> nodes;
    pattern_tree tree{};
    cwmp_engine* e = nullptr;
};

} // namespace

TEST_F(Handlers, ReadsByType)
{
    // A stored boolean is true as "1"; the row storing "true" expects "false". Absent keys give a
    // default by type: 0 for numbers, false, the year 0001 for a dateTime and an empty string.
    struct Case {
        uint16_t id;
        const char* stored; // nullptr: key absent
        const char* answer;
    } cases[] = {
        {2, "42", "42"},    {2, nullptr, "0"},     {3, "1", "true"},  {3, "true", "false"}, {3, nullptr, "false"},
        {4, "-5", "-5"},    {4, nullptr, "0"},     {5, nullptr, "0001-01-01T00:00:00Z"},
        {5, "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"}, {6, nullptr, ""}, {6, "a<b", "a<b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + "=" + (c.stored ? c.stored : "(absent)"));
        // SetUp left the key empty, which is not the same as absent, so it is removed first and
        // written only when the row has a stored value.
        nvram_unset(nodes[c.id - 1].value);
        if (c.stored)
            nvram_set(nodes[c.id - 1].value, c.stored);
        EXPECT_EQ(get(c.id), c.answer);
    }
    EXPECT_EQ(get(7), "true") << "a fixed boolean reads true only for \"true\"";
    // Here the value is the answer itself and not a key name. "1" reads false, unlike a key-mapped
    // boolean, and "TRUE" shows that letter case does not matter.
    nodes[6].value = "1";
    EXPECT_EQ(get(7), "false");
    nodes[6].value = "TRUE";
    EXPECT_EQ(get(7), "true");
}

TEST_F(Handlers, WritesConvertByTypeAndRaiseTheFlags)
{
    // Numbers keep their leading part, so "12abc" is stored as "12" and "-3x" as "-3". Booleans
    // are stored as "1" or "0", with "yes" counting as false. A null value stores 0 or an empty
    // string.
    struct Case {
        uint16_t id;
        const char* value;
        const char* stored;
    } cases[] = {
        {2, "12abc", "12"}, {2, nullptr, "0"}, {3, "T", "1"},   {3, "true", "1"},  {3, "yes", "0"},
        {3, nullptr, "0"},  {4, "-3x", "-3"},  {6, "v&1", "v&1"}, {6, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + "<-" + (c.value ? c.value : "(none)"));
        EXPECT_EQ(set(c.id, c.value), 0);
        EXPECT_STREQ(nvram_get(nodes[c.id - 1].value), c.stored);
    }
    // The writes above raise only the commit flag, since none of their nodes carries
    // CPE_DATA_NEEDREBOOT.
    EXPECT_EQ(cpe::cpe_get_need_commit(), 1);
    EXPECT_EQ(cpe::cpe_get_need_reboot(), 0);
    // A dateTime is not written by the generic setter.
    nvram_set("t4", "old");
    // The call still answers 0, so only the unchanged key shows that nothing was written.
    EXPECT_EQ(set(5, "2024-01-01T00:00:00Z"), 0);
    EXPECT_STREQ(nvram_get("t4"), "old");
    // Id 8 is the node flagged need-reboot: the value is taken and the 1 tells the caller about
    // the reboot.
    EXPECT_EQ(set(8, "x"), 1);
    EXPECT_EQ(cpe::cpe_get_need_reboot(), 1);
    cpe::cpe_clear_session_flags(0);
    EXPECT_EQ(cpe::cpe_get_need_reboot(), 0);
    // A name of no table has no slot in a key list: no key, refused.
    EXPECT_EQ(set(9, "x"), -1);
    // A value the store does not take is a failure, not a success.
    cpe::cpe_clear_session_flags(0);
    // Points S, id 6, at a key name the store refuses. The flags were cleared just before, so a
    // need-commit of 0 afterwards proves that a failed write does not raise it.
    nodes[5].value = "bad=key";
    EXPECT_EQ(set(6, "v"), -1);
    EXPECT_TRUE(log.has("Cannot store Device.X in key bad=key"));
    EXPECT_EQ(cpe::cpe_get_need_commit(), 0);
}

TEST_F(Handlers, FaultCodeKeepsSevenCharacters)
{
    uint16_t id = 2;
    EXPECT_EQ(cpe::set_fault_code(e, id, "Device.X", "12345678"), 0);
    char out[16];
    // The getter's answer lands in the engine's capture buffer, so pointer, size and length are
    // set before the call. The pointer is taken back afterwards because out is a local array.
    e->capture = out;
    e->capture_size = sizeof out;
    e->capture_len = 0;
    out[0] = 0;
    EXPECT_EQ(cpe::get_fault_code(e, id, "Device.X"), 0);
    e->capture = nullptr;
    EXPECT_STREQ(out, "1234567");
}

TEST(AcsUrl, GetterForms)
{
    // The getter form always spells out the port, 80 for http and 443 for https, and ends a bare
    // host with a slash. An upper-case scheme comes out in lower case.
    struct Case {
        const char* key;
        const char* url;
    } cases[] = {
        {"10.1.2.3", "http://10.1.2.3:80/"},
        {"https://10.1.2.3/x", "https://10.1.2.3:443/x"},
        {"http://10.1.2.3:7547", "http://10.1.2.3:7547/"},
        {"HTTP://acs.example/path", "http://acs.example:80/path"},
        {"", "http://:80/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        char out[256];
        EXPECT_STREQ(cpe::cpe_normalize_acs_url(c.key, out), c.url);
    }
}

TEST(AcsUrl, StartUpCompletion)
{
    // Only a key without a scheme is completed, and a port or path already there is kept. A key
    // with a scheme, in either letter case, passes unchanged, even without port or slash, unlike
    // the getter form.
    struct Case {
        const char* key;
        const char* url;
    } cases[] = {
        {"acs.example", "http://acs.example:80/"},
        {"acs.example:8080/cwmp", "http://acs.example:8080/cwmp"},
        {"HTTPS://acs.example", "HTTPS://acs.example"},
        {"http://h", "http://h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        char out[256];
        EXPECT_STREQ(cpe::cpe_complete_acs_url(c.key, out, sizeof out), c.url);
    }
}

TEST(AgentLog, LinesAndLevels)
{
    nvram_set("cpe_version", "0.1.1.28");
    // Version and level are put in the store before cpelog_init, which returns the level it found.
    nvram_set("208", "2");
    EXPECT_EQ(cpe::cpelog_init(), 2);
    char line[600];
    // The source position in brackets is replaced by the agent version, and the text after it is
    // kept.
    ASSERT_TRUE(cpe::cpelog_format(CWMP_LOG_INFO, "INFO [cwmp.cpp:412]: Session with ACS ended successfully", line,
                                   sizeof line));
    EXPECT_STREQ(line, "INFO [0.1.1.28] Session with ACS ended successfully");
    // The line ends at the first newline, so one message cannot spread over several log lines.
    ASSERT_TRUE(cpe::cpelog_format(CWMP_LOG_ERROR, "ERROR [x.cpp:1]: first\nsecond", line, sizeof line));
    EXPECT_STREQ(line, "ERROR [0.1.1.28] first");
    // False means there is no line to write: for trace messages, an unknown level and a null
    // message.
    EXPECT_FALSE(cpe::cpelog_format(CWMP_LOG_TRACE, "TRACE [x.cpp:1]: never", line, sizeof line));
    EXPECT_FALSE(cpe::cpelog_format(7, "X [x.cpp:1]: never", line, sizeof line));
    EXPECT_FALSE(cpe::cpelog_format(CWMP_LOG_INFO, nullptr, line, sizeof line));

    struct Case {
        const char* value;
        int level;
    } cases[] = {{"0", 5}, {"1", 1}, {"4", 4}, {"9", 5}, {"x", 5}, {nullptr, 5}};
    // Values that are zero, too large, not a number or absent all fall back to level 5.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        if (c.value)
            nvram_set("208", c.value);
        else
            nvram_unset("208");
        EXPECT_EQ(cpe::get_log_level(), c.level);
    }
    nvram_set("208", "3");
    // The monitor answers -1 for a key other than 208. For 208 it applies the stored level to the
    // running library, as the check after it shows.
    EXPECT_EQ(cpe::syslog_level_monitor("207"), -1);
    EXPECT_EQ(cpe::syslog_level_monitor("208"), 0);
    EXPECT_EQ(cwmp_get_log_level(), 3);
    // The library's level is not tied to an engine, so the change made above is undone here.
    cwmp_set_log_level(CWMP_LOG_INFO);
    nvram_unset("cpe_version");
    cpe::cpelog_init();
    ASSERT_TRUE(cpe::cpelog_format(CWMP_LOG_DEBUG, "DEBUG [x.cpp:1]: t", line, sizeof line));
    EXPECT_STREQ(line, "DEBUG [0.0.0.0] t");
    cpe::cpelog_close();
}

TEST(AcsAddress, RecordsTheUrlOfTheLastBootstrap)
{
    nvram_set("4503", "http://a.example/");
    nvram_unset("8213");
    // With no recorded address the current one is stored in 8213 and does not count as a change.
    EXPECT_EQ(cpe::cpe_check_acs_address(), 0);
    EXPECT_STREQ(nvram_get("8213"), "http://a.example/");
    EXPECT_EQ(cpe::cpe_check_acs_address(), 0);
    nvram_set("4503", "HTTP://A.example/");
    EXPECT_EQ(cpe::cpe_check_acs_address(), 0) << "letter case is ignored";
    nvram_set("4503", "http://b.example/");
    // A change is reported once: the same call that answers 1 also records the new address.
    EXPECT_EQ(cpe::cpe_check_acs_address(), 1);
    EXPECT_STREQ(nvram_get("8213"), "http://b.example/");
    // An empty address is not a change, although 8213 still holds the former one.
    nvram_set("4503", "");
    EXPECT_EQ(cpe::cpe_check_acs_address(), 0);
}

namespace {

using Boot = AgentSession;

} // namespace

TEST_F(Boot, EventsOfAFirstStartARestartAndANewAcs)
{
    nvram_set("4503", "http://127.0.0.1:1/acs");
    build();
    e->retry_count = 1; // the sessions asked for are not started here
    // An absent or empty 4501 means no bootstrap is recorded yet. Once it is "0", the event is
    // BOOT unless 8213 names a different address; an empty 8213 does not count as different.
    struct Step {
        const char* done; // key 4501
        const char* last_acs; // key 8213
        uint32_t events;
    } steps[] = {
        {nullptr, nullptr, CWMP_EVENT_BOOTSTRAP},
        {"", nullptr, CWMP_EVENT_BOOTSTRAP},
        {"0", "http://127.0.0.1:1/acs", CWMP_EVENT_BOOT},
        {"0", "", CWMP_EVENT_BOOT},
        {"0", "http://127.0.0.1:9/other", CWMP_EVENT_BOOTSTRAP},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.done ? s.done : "(absent)") + " / " + (s.last_acs ? s.last_acs : "(absent)"));
        if (s.done)
            nvram_set("4501", s.done);
        else
            nvram_unset("4501");
        if (s.last_acs)
            nvram_set("8213", s.last_acs);
        else
            nvram_unset("8213");
        // Both events are set anew in each round to see which survive: BOOT keeps VALUE_CHANGE,
        // BOOTSTRAP drops both.
        e->events = CWMP_EVENT_PERIODIC | CWMP_EVENT_VALUE_CHANGE;
        cpe::cpe_prepare_events(e, 1);
        uint32_t expected = s.events;
        if (s.events == CWMP_EVENT_BOOT)
            expected |= CWMP_EVENT_VALUE_CHANGE; // kept; PERIODIC is always cleared
        EXPECT_EQ(events_present(e), expected);
    }
    EXPECT_NE(nvram_get("8212"), nullptr);
    e->retry_count = 0;
}

TEST_F(Boot, HooksRecordTheBootstrapCommitAndDeferTheReboot)
{
    build();
    nvram_unset("4501");
    cpe::cpe_clear_session_flags(1);
    EXPECT_EQ(cpe::cpe_after_session(e), 0);
    EXPECT_STREQ(nvram_get("4501"), "0");
    EXPECT_EQ(cpe::cpe_get_need_commit(), 1);
    // Taken after cpe_after_session, which only raised the need-commit flag, so the difference
    // below counts the commits of cpe_session_end alone.
    unsigned long commits = nvram_commit_count();
    nvram_set("New_firmware_request", "1");
    // A change that needs a reboot while an upgrade runs: committed, the
    // reboot waits.
    uint16_t reboot_node = 0;
    // Index 0 doubles as "none found". If several nodes carry the flag, the last one is used.
    for (uint16_t i = 0; i < tree->count; ++i)
        if (tree->nodes[i].data_flags & cpe::CPE_DATA_NEEDREBOOT)
            reboot_node = i;
    ASSERT_NE(reboot_node, 0);
    EXPECT_EQ(cpe::cpe_check_parameter_need_reboot(reboot_node), 1);
    EXPECT_EQ(cpe::cpe_session_end(e), 0);
    EXPECT_EQ(nvram_commit_count(), commits + 1);
    EXPECT_EQ(cpe::cpe_get_need_commit(), 0);
    EXPECT_TRUE(log.has("Will reboot when firmware upgrade finish"));
    EXPECT_EQ(cpe::cpe_session_end(e), 0);
    EXPECT_EQ(nvram_commit_count(), commits + 1) << "nothing more to commit";
    // The upgrade mark is removed only after the last cpe_session_end, because it is what holds
    // the reboot back.
    nvram_set("New_firmware_request", "0");
    cpe::cpe_clear_session_flags(1); // drops the owed reboot: this process must not end here
}

TEST(DataModelPath, KeyThenBesideTheProgram)
{
    // The key holds the path as the agent knows it, while the file is created at the place qv_path
    // maps it to. The expected result is the mapped path.
    std::string placed = qv_path("/usr/tr069/dataModel.alt");
    qv_make_parent_dirs(placed);
    std::ofstream(placed) << "x";
    nvram_set("8204", "/usr/tr069/dataModel.alt");
    char path[256];
    std::string program = std::string(QV_CPE_DATAMODEL);
    // Builds a program path in the directory of the data model file, so the search beside the
    // program can find that file.
    program = program.substr(0, program.rfind('/')) + "/qv_cpe";
    char* argv[] = {&program[0], nullptr};
    ASSERT_EQ(cpe::get_data_model_path(argv, path, sizeof path), 0);
    EXPECT_EQ(std::string(path), placed);
    // A key naming a file that does not exist is passed over, and the file beside the program is
    // used.
    nvram_set("8204", "/usr/tr069/missing");
    ASSERT_EQ(cpe::get_data_model_path(argv, path, sizeof path), 0);
    EXPECT_EQ(std::string(path), std::string(QV_CPE_DATAMODEL));
    std::string nowhere = "/nonexistent-dir/qv_cpe";
    char* argv2[] = {&nowhere[0], nullptr};
    // The key still names the missing file, so both places fail and the answer is -1.
    EXPECT_EQ(cpe::get_data_model_path(argv2, path, sizeof path), -1);
    nvram_set("8204", "");
}
