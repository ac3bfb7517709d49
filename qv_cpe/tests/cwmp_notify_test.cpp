// Notification attributes and the named-variable table.
// Covers: an object's attribute inherited by its own instance only; the
// nearest record winning; setting an object's attribute replacing those
// below it; an explicit 0 below an object with 1, kept when set again; no
// record where the value is inherited anyway; value 2 reading 0 without
// active notification (set on the parameter or on an object above it);
// deletion at and below a name; the veto of hook 19; a full database;
// cwmp_notify (one list entry per parameter, passive and active) and the
// one session that cwmp_notify_commit_async starts. The variable table:
// growth at its 49th key, release functions, and keys that share a probe
// sequence staying reachable after a deletion.
// Runs on the voice tree of cwmp_tree_support.h (profile Enable allows
// active notification here); shares the process root of cwmp_ddb_test.cpp.
#include "cwmp/events.h"
#include "cwmp/notify.h"
#include "cwmp/vartable.h"
#include "cwmp_test_support.h"
#include "cwmp_tree_support.h"

#include <atomic>
#include <string>
#include <vector>

using namespace cwmp;
using namespace qvtest;

namespace {

// The final '.' matters: appending "1." names a profile object and "1.Enable" a parameter, while
// "1" alone names neither and is refused.
const std::string kVp = "Device.Services.VoiceService.1.VoiceProfile.";

// Atomic because the test polls it while a session started asynchronously may be counting itself
// on another thread.
std::atomic<int> g_sessions{0};
int count_session(cwmp_engine*)
{
    ++g_sessions;
    return 0;
}

// One "id name value" string per hook call. A non-zero g_hook_result makes the hook refuse the
// change.
std::vector<std::string> g_hook_calls;
int g_hook_result = 0;
int notification_hook(cwmp_engine*, uint16_t id, const char* name, int value)
{
    g_hook_calls.push_back(std::to_string(id) + " " + name + " " + std::to_string(value));
    return g_hook_result;
}

// Each test gets a fresh tree, engine and database, and the globals behind the tree and the
// callbacks are reset, so record counts start at 0.
class Attributes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The instance sets have gaps on purpose: lines are 1 and 3, and a profile such as 7 does
        // not exist, so lookups must go by real instance numbers.
        g_profiles = {1, 2};
        g_lines = {1, 3};
        g_values.clear();
        tree = build_voice_tree(&ids);
        ASSERT_NE(tree, nullptr);
        // Node ids count from 1, hence the - 1. The flag sits on the node, which all profile
        // instances share, so 1.Enable and 2.Enable may both read 2; a line's Enable is another
        // node and stays without it.
        tree->nodes[ids.vp_enable - 1].flags |= CWMP_PATTERN_ACTIVENOTIF;
        e = cwmp_new();
        ASSERT_NE(e, nullptr);
        pattern_up(e, tree);
        e->session_loop = count_session;
        g_sessions = 0;
        g_hook_calls.clear();
        g_hook_result = 0;
    }
    void TearDown() override
    {
        // The engine was brought up on this tree, so the steps run in reverse of SetUp and the
        // tree goes last.
        pattern_fini(e);
        cwmp_delete(e);
        dp_delete_pattern(tree);
    }
    int get(const std::string& name) { return notification_get(e, name.c_str()); }
    int set(const std::string& name, int value) { return notification_set(e, name.c_str(), value); }
    // Walks the whole database and counts the entries of one type. Inform parameter entries live
    // in the same database, so the type filter keeps the two kinds apart.
    int records(uint8_t type = CWMP_DDB_NOTIFICATION)
    {
        int n = 0;
        ddb_entry c;
        for (ddb_entry* r = ddb_begin(&e->ddb, &c); r; r = ddb_next(&e->ddb, r))
            n += r->type == type;
        return n;
    }

    qvtest::LogCapture log;
    pattern_tree* tree = nullptr;
    cwmp_engine* e = nullptr;
    Ids ids{};
};

} // namespace

TEST_F(Attributes, AnObjectsAttributeIsInheritedByItsOwnInstanceOnly)
{
    ASSERT_EQ(set(kVp + "1.", 1), 0);
    EXPECT_EQ(get(kVp + "1.Enable"), 1);
    EXPECT_EQ(get(kVp + "1.Line.3.DirectoryNumber"), 1);
    EXPECT_EQ(get(kVp + "1.Line.1."), 1);
    EXPECT_EQ(get(kVp + "2.Enable"), 0);
    EXPECT_EQ(get(kVp + "2.Line.1.Enable"), 0);
    EXPECT_EQ(get("Device.DeviceInfo.Manufacturer"), 0);
    EXPECT_EQ(get(kVp + "1"), -1) << "an object without its final '.'";
    EXPECT_EQ(get(kVp + "7.Enable"), -1) << "no such instance";
    EXPECT_EQ(get("Device.Nothing"), -1);
    // An unknown name gives -1 from a read but -3 from a write, where -1 and -2 stand for a full
    // database and a hook's veto.
    EXPECT_EQ(set("Device.Nothing", 1), -3);
    EXPECT_EQ(set(kVp + "1", 1), -3);
    EXPECT_TRUE(log.has("Parameter Device.Nothing for SPA not found"));
}

TEST_F(Attributes, TheNearestRecordWinsAndAnObjectReplacesThoseBelow)
{
    ASSERT_EQ(set(kVp + "1.", 1), 0);
    ASSERT_EQ(set(kVp + "1.Line.1.", 0), 0);
    EXPECT_EQ(records(), 2) << "an explicit 0 where 1 was in force";
    EXPECT_EQ(get(kVp + "1.Line.1.Enable"), 0);
    EXPECT_EQ(get(kVp + "1.Line.3.Enable"), 1);
    ASSERT_EQ(set(kVp + "1.Line.1.Enable", 1), 0);
    EXPECT_EQ(get(kVp + "1.Line.1.Enable"), 1);
    EXPECT_EQ(get(kVp + "1.Line.1.DirectoryNumber"), 0);
    // The three are "1." with 1, "1.Line.1." with 0 and "1.Line.1.Enable" with 1; each differs
    // from what it would inherit.
    EXPECT_EQ(records(), 3);
    // The object again: every record below it goes.
    ASSERT_EQ(set(kVp + "1.", 1), 0);
    EXPECT_EQ(records(), 1);
    EXPECT_EQ(get(kVp + "1.Line.1.DirectoryNumber"), 1);
    // Deeper records of another instance stay.
    ASSERT_EQ(set(kVp + "2.Line.3.Enable", 1), 0);
    ASSERT_EQ(set(kVp + "1.", 0), 0);
    // Profile 1 has nothing above it to override, so setting it to 0 removes its record too; the
    // one left belongs to profile 2.
    EXPECT_EQ(records(), 1);
    EXPECT_EQ(get(kVp + "2.Line.3.Enable"), 1);
}

TEST_F(Attributes, AnExplicitZeroBelowAnObjectWithOneStaysZero)
{
    ASSERT_EQ(set(kVp + "1.", 1), 0);
    ASSERT_EQ(set(kVp + "1.Enable", 0), 0);
    EXPECT_EQ(get(kVp + "1.Enable"), 0);
    EXPECT_EQ(records(), 2);
    // Set to 0 once more: still 0, not the object's 1.
    ASSERT_EQ(set(kVp + "1.Enable", 0), 0);
    EXPECT_EQ(get(kVp + "1.Enable"), 0);
    EXPECT_EQ(records(), 2);
    ASSERT_EQ(set(kVp + "1.Enable", 1), 0);
    EXPECT_EQ(get(kVp + "1.Enable"), 1);
    // 0 where 0 is inherited stores nothing.
    ASSERT_EQ(set(kVp + "2.Enable", 0), 0);
    // Still the object "1." and its Enable. The latter keeps its record although its 1 now equals
    // the inherited value.
    EXPECT_EQ(records(), 2);
}

TEST_F(Attributes, ActiveReadsZeroWithoutActiveNotification)
{
    ASSERT_EQ(cwmp_set_notification(e, "Device.DeviceInfo.Manufacturer", 2), 0);
    EXPECT_EQ(records(), 1) << "stored";
    EXPECT_EQ(cwmp_get_notification(e, "Device.DeviceInfo.Manufacturer"), 0);
    ASSERT_EQ(set(kVp + "1.Enable", 2), 0);
    EXPECT_EQ(get(kVp + "1.Enable"), 2);
    ASSERT_EQ(set(kVp + "2.", 2), 0);
    EXPECT_EQ(get(kVp + "2.Enable"), 2);
    // The inherited 2 is judged at the parameter being read, not at the object that holds the
    // record: this node lacks the flag, so it reads 0.
    EXPECT_EQ(get(kVp + "2.Line.1.Enable"), 0);
    EXPECT_EQ(get(kVp + "2.Line.1.DirectoryNumber"), 0);
    // A stored value below 0 never reads as "not found".
    ASSERT_EQ(set(kVp + "1.Line.1.Enable", -1), 0);
    EXPECT_EQ(get(kVp + "1.Line.1.Enable"), 0);
}

TEST_F(Attributes, DeletionAtAndBelowAName)
{
    ASSERT_EQ(set(kVp + "1.", 1), 0);
    ASSERT_EQ(set(kVp + "1.Line.1.Enable", 2), 0);
    ASSERT_EQ(set(kVp + "2.Enable", 1), 0);
    ASSERT_EQ(records(), 3);
    EXPECT_EQ(notification_del(e, (kVp + "1.").c_str()), 0);
    // "1." and "1.Line.1.Enable" went together; only the record of profile 2 remains.
    EXPECT_EQ(records(), 1);
    EXPECT_EQ(get(kVp + "2.Enable"), 1);
    EXPECT_EQ(notification_del(e, "Device.Nothing."), -3);
    EXPECT_TRUE(log.has("Cannot find parameter to delete."));
    EXPECT_LT(e->ddb.flush_level, DDB_CLEAN) << "the change is written at the next flush";
}

TEST_F(Attributes, HookVetoAndFullDatabase)
{
    cwmp_register_handler(e, CWMP_HANDLER_SET_NOTIFICATION, notification_hook);
    g_hook_result = 1;
    EXPECT_EQ(set(kVp + "1.Enable", 1), -2);
    // The hook is asked before anything is stored, so a veto leaves no record behind.
    EXPECT_EQ(records(), 0);
    ASSERT_EQ(g_hook_calls.size(), 1u);
    EXPECT_EQ(g_hook_calls[0], std::to_string(ids.vp_enable) + " " + kVp + "1.Enable 1");
    g_hook_result = 0;
    EXPECT_EQ(set(kVp + "1.Enable", 1), 0);
    EXPECT_EQ(records(), 1);

    // The filler is sized so that its own add succeeds but too little room is left for another
    // notification record.
    std::vector<uint8_t> filler(DDB_SIZE - 4 - 6 - 5 - 9, 0);
    ASSERT_EQ(ddb_add(&e->ddb, CWMP_DDB_TRANSFER, filler.data(), static_cast<uint32_t>(filler.size()), 2), 0);
    EXPECT_EQ(set(kVp + "2.Line.3.Enable", 1), -1);
}

TEST_F(Attributes, NotifyListsOnceAndCommitStartsOneSession)
{
    ASSERT_EQ(set(kVp + "1.Enable", 1), 0);
    ASSERT_EQ(set(kVp + "2.Enable", 2), 0);

    EXPECT_EQ(cwmp_notify(e, "Device.DeviceInfo.Manufacturer"), 0);
    EXPECT_EQ(events_present(e), 0u) << "attribute 0: nothing";
    EXPECT_EQ(cwmp_notify(e, (kVp + "1.Enable").c_str()), 0);
    EXPECT_EQ(cwmp_notify(e, (kVp + "1.Enable").c_str()), 0);
    EXPECT_EQ(events_present(e), static_cast<uint32_t>(CWMP_EVENT_VALUE_CHANGE));
    // The second call for 1.Enable finds it already listed and adds nothing.
    EXPECT_EQ(records(CWMP_DDB_INFORM_PARAMETER), 1);
    EXPECT_EQ(e->active_notify.load(), 0);
    EXPECT_EQ(cwmp_notify_commit_async(e), -1) << "passive changes start no session";

    EXPECT_EQ(cwmp_notify(e, (kVp + "2.Enable").c_str()), 0);
    EXPECT_EQ(records(CWMP_DDB_INFORM_PARAMETER), 2);
    EXPECT_EQ(e->active_notify.load(), 1);
    EXPECT_GE(cwmp_notify_commit_async(e), 0);
    // count_session writes no Inform, so the first commit's claim stays in force and a second
    // commit is refused.
    EXPECT_EQ(cwmp_notify_commit_async(e), -1) << "one session until the Inform is written";
    EXPECT_TRUE(qvtest::eventually([] { return g_sessions.load() == 1; }));
    EXPECT_EQ(cwmp_notify(e, (kVp + "2.Enable").c_str()), 0);
    // The counter rises with each active call, even for a parameter already listed. Only a commit
    // starts a session, so the count of sessions stays at 1.
    EXPECT_EQ(e->active_notify.load(), 2);
    EXPECT_EQ(g_sessions.load(), 1);
}

// ---- the variable table -----------------------------------------------------------

namespace {

std::vector<uintptr_t> g_released;
void release(cwmp_engine*, uintptr_t value) { g_released.push_back(value); }

} // namespace

// 48 keys are three quarters of 64 slots; the next key doubles the table to 128, and the keys must
// all be found again after the move.
TEST(VariableTable, GrowsAtItsFortyNinthKeyAndReleasesValues)
{
    cwmp_engine* e = cwmp_new();
    g_released.clear();
    for (int i = 0; i < 48; ++i)
        ASSERT_EQ(cwmp_variable_set(e, ("key" + std::to_string(i)).c_str(), static_cast<uintptr_t>(i), release), 0);
    EXPECT_EQ(e->variables.capacity, 64u);
    EXPECT_EQ(e->variables.used, 48u);
    ASSERT_EQ(cwmp_variable_set(e, "key48", 48, release), 0);
    EXPECT_EQ(e->variables.capacity, 128u);
    for (int i = 0; i < 49; ++i)
        EXPECT_EQ(cwmp_variable_get(e, ("key" + std::to_string(i)).c_str()), static_cast<uintptr_t>(i)) << i;
    EXPECT_EQ(cwmp_variable_exists(e, "absent"), 0);
    EXPECT_EQ(cwmp_variable_get(e, "absent"), 0u);

    ASSERT_EQ(cwmp_variable_set(e, "key3", 300, release), 0);
    // Replacing a value releases the old one, 3, at once; the new 300 is released only when its
    // key is deleted.
    EXPECT_EQ(g_released, std::vector<uintptr_t>{3});
    EXPECT_EQ(cwmp_variable_get(e, "key3"), 300u);
    EXPECT_EQ(cwmp_variable_del(e, "key3"), 0);
    EXPECT_EQ(g_released.back(), 300u);
    EXPECT_EQ(cwmp_variable_exists(e, "key3"), 0);
    // Deleting an absent key succeeds and changes nothing: 49 keys less key3 leave 48.
    EXPECT_EQ(cwmp_variable_del(e, "key3"), 0);
    EXPECT_EQ(e->variables.used, 48u);
    g_released.clear();
    cwmp_variable_clean(e);
    EXPECT_EQ(g_released.size(), 48u);
    EXPECT_EQ(e->variables.capacity, 0u);
    // 5381 * 33 + 97 = 177670, which is slot 6 of 64.
    EXPECT_EQ(cwmp_variable_hash("a"), 5381u * 33 + 'a');
    cwmp_delete(e);
}

TEST(VariableTable, KeysSharingAProbeSequenceStayReachableAfterADeletion)
{
    cwmp_engine* e = cwmp_new();
    // Two keys whose hashes differ but start at the same slot of 64.
    const std::string first = "a";
    std::string second;
    // Tries k0, k1 and so on until one starts at the slot of "a" with a different hash. If every
    // character is folded in the same way, k6 is the first to reach slot 6.
    for (int i = 0; second.empty(); ++i) {
        std::string k = "k" + std::to_string(i);
        if (cwmp_variable_hash(k.c_str()) % 64 == cwmp_variable_hash(first.c_str()) % 64 &&
            cwmp_variable_hash(k.c_str()) != cwmp_variable_hash(first.c_str()))
            second = k;
    }
    ASSERT_EQ(cwmp_variable_set(e, first.c_str(), 1, nullptr), 0);
    ASSERT_EQ(cwmp_variable_set(e, second.c_str(), 2, nullptr), 0);
    // This empties the slot where the search for the second key begins. A lookup that took the gap
    // for the end of the sequence would miss that key.
    ASSERT_EQ(cwmp_variable_del(e, first.c_str()), 0);
    EXPECT_EQ(cwmp_variable_exists(e, second.c_str()), 1);
    EXPECT_EQ(cwmp_variable_get(e, second.c_str()), 2u);
    // Storing must also look past the gap; reusing it straight away would leave two entries for
    // one key.
    ASSERT_EQ(cwmp_variable_set(e, second.c_str(), 3, nullptr), 0);
    EXPECT_EQ(e->variables.used, 1u) << "no second entry for the same key";
    cwmp_delete(e);
}
