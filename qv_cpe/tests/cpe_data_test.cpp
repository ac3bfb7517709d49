// Device identity and limits: the model table by the board's model text,
// the OEM table by key "oem_id" (override of profiles, unknown ids), the
// manufacturer and OUI from the vendor file, the limits with their lower
// bounds, two VoiceServices on a PNT414, the MaxProfileCount value, and an
// unknown model stopping the agent with ":cpe_running" = "0". The handler
// table: names bind to their own kind only, nothing outside the table binds,
// stubs refuse.
// Left out: a WAN address other than loopback's (needs a namespace; the OUI
// read itself is the same call).
#include "cpe_test_support.h"
#include "cwmp_test_support.h"

#include "cpe_handlers.h"
#include "cwmp/cwmp.h"
#include "cwmp/datamodels.h"
#include "cwmp/utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

using namespace cpe;
using namespace cwmp;
using qvtest::device;

namespace {

// The shipped data model attached to an engine, for a device set up first.
class Device : public ::testing::Test {
protected:
    // Takes the engine off the tree before the tree is deleted, since the engine refers to it
    // until then. A test that never built a tree, or cleared the pointer itself, skips both steps.
    void TearDown() override
    {
        if (tree) {
            pattern_fini(&engine);
            dp_delete_pattern(tree);
        }
        set_key(":ext_connect", nullptr);
    }
    void set_key(const char* k, const char* v) { qvtest::set_key(k, v); }
    // Call this after device(): the build already reads the board's model text into g_hardware, so
    // files or keys changed later would not shape this tree.
    void start()
    {
        tree = cpe_dp_build(QV_CPE_DATAMODEL);
        ASSERT_NE(tree, nullptr);
        pattern_up(&engine, tree);
    }
    // Reads as the engine does, from name to id to value. out starts as empty text, so a read that
    // writes nothing compares as "".
    std::string get(const char* name)
    {
        char out[64] = "";
        cwmp_gpv_byid(&engine, cwmp_get_param_id(&engine, name), out, sizeof out);
        return out;
    }
    // Compares the global g_dev_info, not the tree, so each test runs special_array_init() before
    // calling it.
    void expect_limits(int profiles, int lines, int per_line, int sessions, int line_keys, int mp_keys)
    {
        EXPECT_EQ(g_dev_info.max_profiles, profiles);
        EXPECT_EQ(g_dev_info.max_lines, lines);
        EXPECT_EQ(g_dev_info.max_sessions_per_line, per_line);
        EXPECT_EQ(g_dev_info.max_sessions, sessions);
        EXPECT_EQ(g_dev_info.line_keys, line_keys);
        EXPECT_EQ(g_dev_info.mp_keys, mp_keys);
    }
    qvtest::LogCapture log;
    cwmp_engine engine;
    pattern_tree* tree = nullptr;
};

} // namespace

TEST_F(Device, Vlq7316Limits)
{
    // The line end in the model file must not reach g_hardware, which is compared below without
    // it. The vendor text is treated differently: there a line end makes the name unknown.
    device("VLQ7316\n", nullptr);
    start();
    EXPECT_STREQ(g_hardware, "VLQ7316");
    EXPECT_EQ(special_array_init(&engine), 1);
    EXPECT_STREQ(g_dev_info.model, "VLQ7316");
    expect_limits(4, 16, 1, 16, 1, 0); // line keys raised from 0
    EXPECT_TRUE(log.has("Get the device VLQ7316"));
    // The limit is checked twice: as the text held in the tree's node, and through a read by id on
    // the next line. The two must agree with max_profiles, here 4.
    EXPECT_STREQ(pattern_find(&engine, "Device.Services.VoiceService.1.Capabilities.MaxProfileCount")->value, "4");
    EXPECT_EQ(get("Device.Services.VoiceService.1.Capabilities.MaxProfileCount"), "4");
    EXPECT_EQ(get("Device.Services.VoiceService.1.Capabilities.MaxLineCount"), "16");
    EXPECT_EQ(get("Device.Services.VoiceService.1.Capabilities.MaxSessionsPerLine"), "1");
    EXPECT_EQ(get("Device.Services.VoiceService.1.Capabilities.MaxSessionCount"), "16");
    EXPECT_EQ(get("Device.Services.VoiceServiceNumberOfEntries"), "1");
    EXPECT_EQ(pattern_find(&engine, "Device.Services.VoiceService.2."), nullptr);
}

TEST_F(Device, Pnt414HasTwoVoiceServices)
{
    // The file's text is longer than the model name PNT414, and the row is still found because the
    // lookup searches for the name inside the text.
    device("PNT414-A", "0");
    start();
    special_array_init(&engine);
    EXPECT_NE(pattern_find(&engine, "Device.Services.VoiceService.2.Capabilities."), nullptr);
    EXPECT_EQ(pattern_find(&engine, "Device.Services.VoiceService.3."), nullptr);
    EXPECT_EQ(get("Device.Services.VoiceServiceNumberOfEntries"), "2");
    EXPECT_STREQ(pattern_find(&engine, "Device.Services.VoiceService.1.Capabilities.MaxProfileCount")->value, "3");
    // The session limit is a value of its own and no product: 3 lines with 2 sessions each would
    // give 6, but 3 is expected.
    expect_limits(3, 3, 2, 3, 1, 0);
}

TEST_F(Device, OemOverridesAndUnknownOems)
{
    device("KB612", "3");
    start();
    EXPECT_EQ(g_oem_id, 3);
    EXPECT_STREQ(g_oem_name, "VESTRA");
    special_array_init(&engine);
    expect_limits(1, 2, 1, 2, 1, 0);
    // start() overwrites tree, so the first tree has to be released here or it would leak. The
    // nullptr keeps TearDown from deleting it again should the test end before a new tree exists.
    pattern_fini(&engine);
    dp_delete_pattern(tree);
    tree = nullptr;

    // An id without a row: no name, no manufacturer, and every override
    // reads 0, so the lower bounds decide.
    device("VLQ7316", "30");
    start();
    EXPECT_EQ(g_oem_id, 30);
    EXPECT_STREQ(g_oem_name, "");
    EXPECT_STREQ(g_oem_info.manufacturer, "");
    EXPECT_STREQ(g_oem_info.oui, "");
    special_array_init(&engine);
    // An unknown id is not the same as no id. VLQ7316 without an OEM has 4 profiles and 16 lines,
    // but with id 30 both drop to 1. Only mp_keys may stay 0.
    expect_limits(1, 1, 1, 1, 1, 0);
}

TEST(Identity, ManufacturerAndOuiFromTheVendorFile)
{
    qvtest::LogCapture log;
    // A known vendor matches in any letter case and yields the table's own spelling, so "brovik"
    // becomes "BROVIK". An unknown vendor falls back to Quorvantel with an empty OUI, while a
    // missing file gives the same manufacturer but still reads the OUI from the interface.
    struct Case {
        const char* vendor; // nullptr: no vendor file
        const char* manufacturer;
        const char* oui;
    } cases[] = {
        {"QUORVANTEL", "Quorvantel", "000000"}, // loopback's address
        {"Vox Harbor", "Vox Harbor", "000000"},
        {"brovik", "BROVIK", "000000"},
        {"Unknown Maker", "Quorvantel", ""},
        {"Quorvantel\n", "Quorvantel", ""}, // a line end makes it another text
        {nullptr, "Quorvantel", "000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vendor ? c.vendor : "(no file)");
        device("VLQ7316", "0", c.vendor);
        // Called directly, without building a tree. It must refill g_oem_info each time: the
        // fourth case expects an empty OUI right after three that left "000000".
        cpe_dp_get_info();
        EXPECT_STREQ(g_oem_info.manufacturer, c.manufacturer);
        EXPECT_STREQ(g_oem_info.oui, c.oui);
    }
    EXPECT_TRUE(log.has("Fail to open vendor file, default is Quorvantel"));
    EXPECT_TRUE(log.has("oui is 000000"));
}

TEST(Identity, KeysAndInterfaces)
{
    qvtest::set_key("oem_id", "4");
    // The key is read afresh on each call, so changing it takes effect without a reset. A missing
    // key counts as id 0.
    EXPECT_EQ(is_QLX(), 1);
    qvtest::set_key("oem_id", "3");
    EXPECT_EQ(is_QLX(), 0);
    EXPECT_EQ(get_oem_id(), 3);
    qvtest::set_key("oem_id", nullptr);
    EXPECT_EQ(is_QLX(), 0);
    EXPECT_EQ(get_oem_id(), 0);

    char name[16];
    qvtest::set_key("wan_device", nullptr);
    EXPECT_STREQ(get_network_interface(name, 15), "eth0");
    qvtest::set_key("wan_device", "");
    EXPECT_STREQ(get_network_interface(name, 15), "eth0");
    qvtest::set_key("wan_device", "a-very-long-interface-name");
    // The length passed counts characters without the terminator: 15 characters are kept and the
    // terminator takes the last of the 16 bytes in name.
    EXPECT_STREQ(get_network_interface(name, 15), "a-very-long-int");
    qvtest::set_key("wan_device", "no-such-if0");
    EXPECT_EQ(get_wan_mac_addr_oui(), nullptr);
    qvtest::set_key("wan_device", "lo");

    cpe_data_reset();
    qvtest::set_key(":ext_connect", "2");
    ext_board_check();
    // ext_board_check() sets the key count anew instead of adding to it: two boards give 112 keys,
    // and after the key is cleared the next call gives 0.
    EXPECT_EQ(g_dev_info.ext_boards, 2);
    EXPECT_EQ(g_dev_info.ext_keys, 112);
    qvtest::set_key(":ext_connect", nullptr);
    ext_board_check();
    EXPECT_EQ(g_dev_info.ext_keys, 0);
}

TEST(Identity, ModelTable)
{
    // The plain numbers pin the order of the table, so a row inserted before one of them fails
    // here. The lookup ignores letter case, and no match or an empty text gives -1.
    EXPECT_EQ(cpe_model_row_of("VLQ7316"), 10);
    EXPECT_EQ(cpe_model_row_of("board vlq7396 rev b"), 14);
    EXPECT_EQ(cpe_model_row_of("PNT414"), CPE_MODEL_PNT414);
    EXPECT_EQ(cpe_model_row_of("XYZ"), -1);
    EXPECT_EQ(cpe_model_row_of(""), -1);
    // No model name contains another, so a model text matches one row.
    for (int i = 0; i < CPE_MODEL_COUNT; ++i) {
        // Both orders of each pair are tried because strstr() works one way: it finds "AB" in
        // "ABC" but not "ABC" in "AB".
        for (int j = 0; j < CPE_MODEL_COUNT; ++j) {
            if (i != j) {
                EXPECT_EQ(strstr(g_device_list[i].model, g_device_list[j].model), nullptr);
            }
        }
    }
}

TEST(IdentityDeathTest, MissingModelFileStopsTheAgent)
{
    qvtest::LogCapture log;
    device("VLQ7316", nullptr);
    // device() has just written this file, so it can only be taken away afterwards.
    qvtest::board_file("dev_base", nullptr);
    // The tree is still built: every rule but NONE applies to no model.
    pattern_tree* tree = cpe_dp_build(QV_CPE_DATAMODEL);
    ASSERT_NE(tree, nullptr);
    EXPECT_STREQ(g_hardware, "");
    EXPECT_TRUE(log.has("Fail to open the product model file"));
    cwmp_engine engine;
    pattern_up(&engine, tree);
    nvram_set(":cpe_running", "1");
    ::testing::FLAGS_gtest_death_test_style = "fast";
    // In the "fast" style the statement runs in a forked child that already has the engine, the
    // tree and the key set to "1". The exit ends only that child, so this process still has to
    // release its own engine and tree below.
    EXPECT_EXIT(special_array_init(&engine), ::testing::ExitedWithCode(255), "");
    // The "0" was written by the child, so reading it here shows that it reached the store and not
    // just the child's memory.
    const char* running = nvram_get(":cpe_running");
    ASSERT_NE(running, nullptr);
    EXPECT_STREQ(running, "0");
    pattern_fini(&engine);
    dp_delete_pattern(tree);
}

TEST(HandlerTable, NamesBindToTheirOwnKindOnly)
{
    size_t count = 0;
    const cpe_handler_entry* table = cpe_handler_table(&count);
    ASSERT_GT(count, 190u);
    std::set<std::string> names;
    std::set<uintptr_t> functions;
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_TRUE(names.insert(table[i].name).second);
        // Distinct addresses are what lets cpe_handler_name() lead from a function back to a
        // single name.
        EXPECT_TRUE(functions.insert(table[i].function).second); // every stub is its own function
        EXPECT_NE(table[i].function, 0u);
        EXPECT_EQ(cpe_bind_handler(table[i].name, table[i].kind), table[i].function);
        // Picks a kind that differs from the row's own in every case: SPV for a GPV row, GPV for
        // the rest. A handler bound as the wrong kind would be called with the wrong signature, so
        // the bind has to give 0.
        cpe_handler_kind other = table[i].kind == CPE_HANDLER_GPV ? CPE_HANDLER_SPV : CPE_HANDLER_GPV;
        EXPECT_EQ(cpe_bind_handler(table[i].name, other), 0u);
        EXPECT_STREQ(cpe_handler_name(table[i].function), table[i].name);
    }
    // Functions that exist in the process, such as "system" or cpe_dp_build, must not be reachable
    // by name from a data model file. The trailing space in the last entry checks that the whole
    // text is compared.
    for (const char* outside : {"system", "exit", "dlopen", "main", "cpe_dp_build", "", "get_pvalue "}) {
        SCOPED_TRACE(outside);
        EXPECT_EQ(cpe_find_handler(outside), nullptr);
        EXPECT_EQ(cpe_bind_handler(outside, CPE_HANDLER_GPV), 0u);
    }
    EXPECT_EQ(cpe_bind_handler(nullptr, CPE_HANDLER_GPV), 0u);
    // The loop above compares the table only with itself. These two checks tie names to the real
    // functions.
    EXPECT_EQ(cpe_bind_handler("is_object_exist", CPE_HANDLER_EXISTS),
              reinterpret_cast<uintptr_t>(&is_object_exist));
    EXPECT_EQ(cpe_bind_handler("get_max_line_count", CPE_HANDLER_GPV),
              reinterpret_cast<uintptr_t>(&get_max_line_count));
}

TEST(HandlerTable, StubsRefuse)
{
    qvtest::LogCapture log;
    cwmp_engine engine;
    size_t count = 0;
    const cpe_handler_entry* table = cpe_handler_table(&count);
    for (size_t i = 0; i < count; ++i) {
        const cpe_handler_entry& e = table[i];
        // Real handlers are passed over, as this engine has no tree attached for them to work on.
        if (!cpe_handler_is_stub(e.name))
            continue;
        SCOPED_TRACE(e.name);
        // The table keeps functions as plain integers, so each must be cast back to the signature
        // of its kind before the call. Reads, writes and deletes refuse with -1; the other three
        // kinds refuse with 0.
        switch (e.kind) {
        case CPE_HANDLER_GPV:
            EXPECT_EQ(reinterpret_cast<pattern_gpv_fn>(e.function)(&engine, 1, "Device.X"), -1);
            break;
        case CPE_HANDLER_SPV:
            EXPECT_EQ(reinterpret_cast<pattern_spv_fn>(e.function)(&engine, 1, "Device.X", "v"), -1);
            break;
        case CPE_HANDLER_EXISTS:
            EXPECT_EQ(reinterpret_cast<pattern_exists_fn>(e.function)(&engine, 1, "Device.X.1."), 0);
            break;
        case CPE_HANDLER_INUMBER:
            EXPECT_EQ(reinterpret_cast<pattern_inumber_fn>(e.function)(&engine, 1, "Device.X.", 1), 0);
            break;
        case CPE_HANDLER_ADD:
            EXPECT_EQ(reinterpret_cast<pattern_add_fn>(e.function)(&engine, 1, "Device.X."), 0);
            break;
        case CPE_HANDLER_DELETE:
            EXPECT_EQ(reinterpret_cast<pattern_delete_fn>(e.function)(&engine, 1, "Device.X.1."), -1);
            break;
        }
        // The two spaces in the expected text enclose an empty name: the engine has no tree, and
        // the path passed in does not show up in the message.
        if (e.kind != CPE_HANDLER_EXISTS && e.kind != CPE_HANDLER_INUMBER) {
            EXPECT_TRUE(log.has(std::string("Handler ") + e.name + " of  is not available"));
        }
    }
    // False means only "not a stub": a real handler and a name outside the table get the same
    // answer.
    EXPECT_FALSE(cpe_handler_is_stub("get_max_line_count"));
    EXPECT_FALSE(cpe_handler_is_stub("system"));
}
