// Data-model tree: lookups of concrete and schema names with instance
// checks, packed paths both ways, the two walkers in protocol order,
// instance numbers, handler replacement and the validator dispatch.
// Covers the refusals that protect the handlers: "{i}" in an outside name,
// instance numbers above 65535, names over 255 characters, a final '.'
// after a parameter; unresolved names give id 0.
// Left out: the debug dump (compared as a golden text in the agent's data
// model tests).
#include "cwmp_test_support.h"
#include "cwmp_tree_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace cwmp;
using namespace qvtest;

namespace {

// The tests drive one engine over the voice tree and check three things: the result, the log
// lines, and the calls made to the instance handlers. The handlers take their instances from
// g_profiles and g_lines, so a test changes what exists by assigning those globals before it calls
// the engine. The log is a member, so each test starts with its own capture.
class Patterns : public VoiceTree {
protected:
    qvtest::LogCapture log;
};

// Shared by collect, which appends to it, and gpn, which empties it first. A test that hands
// collect straight to a walker has to clear it itself, or names from the previous walk stay in
// front.
std::vector<std::string> g_walked;

// A return of 1 asks the walker to stop, 0 to go on. The name is stored before the limit is
// tested, so a limit of 3 leaves exactly three names; a null user pointer or a limit of 0 never
// stops the walk.
int collect(cwmp_engine*, const char* name, pattern_node*, int* user)
{
    g_walked.push_back(name);
    if (user && *user > 0 && static_cast<int>(g_walked.size()) >= *user)
        return 1;
    return 0;
}

// Runs one walk without a limit and returns a copy of the names, so a later walk does not change
// an earlier result. rc is written unconditionally and must not be null. A depth of 1 is the
// protocol's NextLevel; the tests pass 500 to mean the whole subtree.
std::vector<std::string> gpn(cwmp_engine* e, const char* path, int report, int depth, int* rc)
{
    g_walked.clear();
    *rc = pattern_gpn(e, path, report, depth, collect, nullptr);
    return g_walked;
}

} // namespace

TEST_F(Patterns, ConcreteNamesResolveWhenEveryInstanceExists)
{
    struct Case {
        const char* name;
        // A pointer to member, because the ids are values of the fixture object: the table names
        // the field and the loop reads it from this test's ids.
        uint16_t Ids::*expected; // nullptr: does not resolve
    } cases[] = {
        {"Device.Services.VoiceService.1.VoiceProfile.2.Line.3.Enable", &Ids::line_enable},
        {"Device.Services.VoiceService.1.VoiceProfile.1.Line.1.", &Ids::line_i},
        {"Device.Services.VoiceService.1.VoiceProfile.", &Ids::vp},
        {"Device.Services.", &Ids::services},
        {"Device.Services", &Ids::services},
        {"Device.DeviceInfo.Manufacturer", &Ids::manufacturer},
        {"Device.Services.VoiceService.1.VoiceProfile.7.Line.1.Enable", nullptr}, // no profile 7
        {"Device.Services.VoiceService.2.VoiceProfile.1.Enable", nullptr},        // one voice service
        {"Device.Services.VoiceService.1.VoiceProfile.2.Line.2.Enable", nullptr}, // lines 1 and 3
        {"Device.DeviceInfo.Manufacturer.More", nullptr},   // a component after a parameter
        {"Device.DeviceInfo.Manufacturer.", nullptr},       // a final '.' after a parameter
        {"Device.DeviceInfo.Nothing", nullptr},
        {"Devices.DeviceInfo", nullptr},
        {"", nullptr},
        // An instance number past 16 bits must not wrap onto instance 1.
        {"Device.Services.VoiceService.65537.VoiceProfile.1.Enable", nullptr},
        // Names from the outside never name the schema.
        {"Device.Services.VoiceService.1.VoiceProfile.{i}.Line.{i}.Enable", nullptr},
        {"Device.Services.VoiceService.{i}.", nullptr},
    };
    // Both lookups must agree on every name. A name that does not resolve gives a null node, which
    // pattern_getid turns into id 0, the same value cwmp_get_param_id returns by itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pattern_node* node = pattern_find(&engine, c.name);
        uint16_t id = c.expected ? ids.*c.expected : 0;
        EXPECT_EQ(pattern_getid(&engine, node), id);
        EXPECT_EQ(cwmp_get_param_id(&engine, c.name), id);
    }
}

TEST_F(Patterns, InstancesAreCheckedOuterFirstWithTheWholeName)
{
    const char* name = "Device.Services.VoiceService.1.VoiceProfile.7.Line.1.Enable";
    EXPECT_EQ(pattern_find(&engine, name), nullptr);
    // VoiceService is a fixed-count table: its own handler, not table_exists.
    ASSERT_EQ(g_exists_calls.size(), 1u);
    EXPECT_EQ(g_exists_calls[0], std::to_string(ids.vp_i) + ":" + name);
    EXPECT_TRUE(log.has(std::string("ERROR")));
    EXPECT_TRUE(log.has(std::string("OBJECT NOT EXIST ") + name));

    // Recorded calls add up across lookups, so the list is emptied before each one that is
    // compared.
    g_exists_calls.clear();
    EXPECT_NE(pattern_find(&engine, "Device.Services.VoiceService.1.VoiceProfile.2.Line.3.Enable"), nullptr);
    // Both handlers get the complete name, not the part up to their own level. Each must therefore
    // pick its own instance number out of it, 2 for the profile and 3 for the line.
    std::vector<std::string> expected = {
        std::to_string(ids.vp_i) + ":Device.Services.VoiceService.1.VoiceProfile.2.Line.3.Enable",
        std::to_string(ids.line_i) + ":Device.Services.VoiceService.1.VoiceProfile.2.Line.3.Enable",
    };
    EXPECT_EQ(g_exists_calls, expected);

    // A literal "{i}" is refused before any handler is asked.
    g_exists_calls.clear();
    EXPECT_EQ(pattern_find(&engine, "Device.Services.VoiceService.1.VoiceProfile.{i}.Enable"), nullptr);
    EXPECT_TRUE(g_exists_calls.empty());
}

// The schema lookup takes "{i}" and real numbers mixed in one name and needs no final '.'. It does
// not ask whether an instance exists, which the empty call list at the end of the lookups proves.
TEST_F(Patterns, SchemaNamesForTheAgent)
{
    EXPECT_EQ(cwmp_get_schema_id(&engine, "Device.Services.VoiceService.{i}.VoiceProfile.{i}.Line.{i}.Enable"),
              ids.line_enable);
    EXPECT_EQ(cwmp_get_schema_id(&engine, "Device.Services.VoiceService.1.VoiceProfile.{i}.Line.{i}"), ids.line_i);
    EXPECT_EQ(cwmp_get_schema_id(&engine, "Device.Services.VoiceService.1.VoiceProfile.{i}.Line"), ids.line);
    EXPECT_EQ(cwmp_get_schema_id(&engine, "Device.Services.Nothing"), 0);
    EXPECT_TRUE(g_exists_calls.empty());

    char name[PATTERN_NAME_MAX + 1];
    EXPECT_STREQ(cwmp_get_param_name(&engine, ids.line_enable, name),
                 "Device.Services.VoiceService.{i}.VoiceProfile.{i}.Line.{i}.Enable");
    // An id outside the tree gives a null pointer rather than an empty name. The log prints the id
    // in hexadecimal: 999 is 3 * 256 + 231, so 0x03e7.
    EXPECT_EQ(cwmp_get_param_name(&engine, 999, name), nullptr);
    EXPECT_TRUE(log.has("Couldn't find parameter 0x03e7"));
}

TEST_F(Patterns, NamesLongerThanTheBufferResolveToNothing)
{
    // The loop ends with the name exactly one character over the limit, the shortest length that
    // must be refused. The walker reports it with -3, the same code as for a name that is not
    // found.
    std::string name = "Device.Services.";
    while (name.size() <= PATTERN_NAME_MAX)
        name += "x";
    EXPECT_EQ(pattern_find(&engine, name.c_str()), nullptr);
    EXPECT_EQ(cwmp_get_schema_id(&engine, name.c_str()), 0);
    int rc = 0;
    gpn(&engine, name.c_str(), 1, 5, &rc);
    EXPECT_EQ(rc, -3);
}

// The number is read from the text at the level whose instance node is given, with no check that
// the instance exists: 65535 comes back although there is no such profile. 0 stands for every
// failure here, whether "{i}", a number over 16 bits, a table's id instead of its instance node's,
// or an unknown id.
TEST_F(Patterns, InstanceNumbersByLevel)
{
    const char* name = "Device.Services.VoiceService.1.VoiceProfile.2.Line.3.Enable";
    EXPECT_EQ(cwmp_get_instance_no(&engine, name, ids.vs_i), 1);
    EXPECT_EQ(cwmp_get_instance_no(&engine, name, ids.vp_i), 2);
    EXPECT_EQ(cwmp_get_instance_no(&engine, name, ids.line_i), 3);
    EXPECT_EQ(cwmp_get_instance_no(&engine, "Device.Services.VoiceService.1.VoiceProfile.{i}", ids.vp_i), 0);
    EXPECT_EQ(cwmp_get_instance_no(&engine, "Device.Services.VoiceService.1.VoiceProfile.70000", ids.vp_i), 0);
    EXPECT_EQ(cwmp_get_instance_no(&engine, "Device.Services.VoiceService.1.VoiceProfile.65535", ids.vp_i), 65535);
    EXPECT_EQ(cwmp_get_instance_no(&engine, name, ids.vp), 0);
    EXPECT_TRUE(log.has("is not an instance (should ends with _i)"));
    EXPECT_EQ(cwmp_get_instance_no(&engine, name, 999), 0);
    EXPECT_TRUE(log.has("Object with id 999 not found"));
}

// A packed path is the node id in two bytes followed by two bytes for each instance level, all
// with the high byte first. A line parameter has three levels, so it takes 2 + 3 * 2 = 8 bytes.
TEST_F(Patterns, PackedPathOfALineParameter)
{
    uint8_t packed[16];
    int n = param_to_mem(&engine, "Device.Services.VoiceService.1.VoiceProfile.2.Line.3.Enable", packed, sizeof packed);
    ASSERT_EQ(n, 8);
    const uint8_t expected[8] = {static_cast<uint8_t>(ids.line_enable >> 8), static_cast<uint8_t>(ids.line_enable), 0, 1, 0,
                                 2, 0, 3};
    EXPECT_EQ(0, memcmp(packed, expected, 8));

    char name[PATTERN_NAME_MAX + 1];
    // Ids count from 1 and the node array from 0, hence the - 1 wherever a test reaches a node by
    // its id.
    EXPECT_EQ(mem_to_param(&engine, packed, n, name), &tree->nodes[ids.line_enable - 1]);
    EXPECT_STREQ(name, "Device.Services.VoiceService.1.VoiceProfile.2.Line.3.Enable");

    // Objects and instances come back with their final '.'.
    n = param_to_mem(&engine, "Device.Services.VoiceService.1.VoiceProfile.2.", packed, sizeof packed);
    // Two levels, the voice service and the profile: 2 + 2 * 2 = 6 bytes. DeviceInfo below has no
    // instance level, so its id alone is the whole path.
    ASSERT_EQ(n, 6);
    mem_to_param(&engine, packed, n, name);
    EXPECT_STREQ(name, "Device.Services.VoiceService.1.VoiceProfile.2.");
    n = param_to_mem(&engine, "Device.DeviceInfo", packed, sizeof packed);
    ASSERT_EQ(n, 2);
    mem_to_param(&engine, packed, n, name);
    EXPECT_STREQ(name, "Device.DeviceInfo.");
}

// Numbers are matched to levels from the end of the record. Of 9, 1, 2, 3 the three levels of the
// line take 1, 2 and 3, and the 9 is dropped. Cut to 6 bytes, the record holds only 9 and 1, one
// number short.
TEST_F(Patterns, UnpackingWithExtraOrMissingInstanceNumbers)
{
    uint16_t id = ids.line_enable;
    char name[PATTERN_NAME_MAX + 1];
    // Extra numbers in front: the last ones belong to the levels.
    const uint8_t extra[] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 9, 0, 1, 0, 2, 0, 3};
    ASSERT_NE(mem_to_param(&engine, extra, sizeof extra, name), nullptr);
    EXPECT_STREQ(name, "Device.Services.VoiceService.1.VoiceProfile.2.Line.3.Enable");
    // Too few numbers, a short record, an unknown id: nothing.
    EXPECT_EQ(mem_to_param(&engine, extra, 6, name), nullptr);
    // One byte cannot hold even the node id.
    EXPECT_EQ(mem_to_param(&engine, extra, 1, name), nullptr);
    const uint8_t unknown[] = {0x7f, 0xff, 0, 1};
    EXPECT_EQ(mem_to_param(&engine, unknown, sizeof unknown, name), nullptr);
    // Instance 0 reads as an empty level.
    const uint8_t zero[] = {static_cast<uint8_t>(ids.vs_i >> 8), static_cast<uint8_t>(ids.vs_i), 0, 0};
    ASSERT_NE(mem_to_param(&engine, zero, sizeof zero, name), nullptr);
    // The level's text is empty but its separator and the final '.' are both written, which gives
    // the two dots in a row.
    EXPECT_STREQ(name, "Device.Services.VoiceService..");
}

// Packing works on the text and the tree alone, so it refuses unknown names, "{i}", numbers over
// 16 bits and buffers that are too small, but not instances that do not exist.
TEST_F(Patterns, PackingRefusals)
{
    uint8_t packed[16];
    const char* line = "Device.Services.VoiceService.1.VoiceProfile.2.Line.3.Enable";
    // The id and two levels fill 6 bytes; the third level needs bytes 7 and 8, so a 7-byte buffer
    // fails as a whole instead of giving a shorter path.
    EXPECT_EQ(param_to_mem(&engine, line, packed, 7), -1);  // the third level does not fit
    EXPECT_EQ(param_to_mem(&engine, line, packed, 1), -1);
    EXPECT_EQ(param_to_mem(&engine, "Other.Services", packed, sizeof packed), -1);
    EXPECT_EQ(param_to_mem(&engine, "Device.Nothing", packed, sizeof packed), -1);
    EXPECT_EQ(param_to_mem(&engine, "Device.Services.VoiceService.{i}.VoiceProfile", packed, sizeof packed), -1);
    EXPECT_EQ(param_to_mem(&engine, "Device.Services.VoiceService.65536.VoiceProfile", packed, sizeof packed), -1);
    // Letters in place of a number are no existence check here: instance 0.
    ASSERT_EQ(param_to_mem(&engine, "Device.Services.VoiceService.x.VoiceProfile", packed, sizeof packed), 4);
    EXPECT_EQ(packed[2], 0);
    EXPECT_EQ(packed[3], 0);
    // Digits then other text: the digits count.
    ASSERT_EQ(param_to_mem(&engine, "Device.Services.VoiceService.12ab.VoiceProfile", packed, sizeof packed), 4);
    // 12 fits in the low byte; the number stops at the first character that is no digit.
    EXPECT_EQ(packed[3], 12);
}

TEST_F(Patterns, NamesAreListedInProtocolOrder)
{
    g_profiles = {2, 1}; // the handler's order, not the numbers' order
    g_lines = {3};
    int rc = 0;
    // The walk is depth first: an object comes before its contents, and profile 2 is listed to its
    // last line before profile 1 begins. With the report argument 0 the starting object "Device."
    // is not in the list.
    std::vector<std::string> all = gpn(&engine, "Device.", 0, 500, &rc);
    EXPECT_EQ(rc, 0);
    std::vector<std::string> expected = {
        "Device.Services.",
        "Device.Services.VoiceServiceNumberOfEntries",
        "Device.Services.VoiceService.",
        "Device.Services.VoiceService.1.",
        "Device.Services.VoiceService.1.VoiceProfileNumberOfEntries",
        "Device.Services.VoiceService.1.VoiceProfile.",
        "Device.Services.VoiceService.1.VoiceProfile.2.",
        "Device.Services.VoiceService.1.VoiceProfile.2.Enable",
        "Device.Services.VoiceService.1.VoiceProfile.2.Line.",
        "Device.Services.VoiceService.1.VoiceProfile.2.Line.3.",
        "Device.Services.VoiceService.1.VoiceProfile.2.Line.3.Enable",
        "Device.Services.VoiceService.1.VoiceProfile.2.Line.3.DirectoryNumber",
        "Device.Services.VoiceService.1.VoiceProfile.1.",
        "Device.Services.VoiceService.1.VoiceProfile.1.Enable",
        "Device.Services.VoiceService.1.VoiceProfile.1.Line.",
        "Device.Services.VoiceService.1.VoiceProfile.1.Line.3.",
        "Device.Services.VoiceService.1.VoiceProfile.1.Line.3.Enable",
        "Device.Services.VoiceService.1.VoiceProfile.1.Line.3.DirectoryNumber",
        "Device.DeviceInfo.",
        "Device.DeviceInfo.Manufacturer",
        "Device.DeviceInfo.Password",
    };
    EXPECT_EQ(all, expected);

    // NextLevel: the children only.
    std::vector<std::string> next = gpn(&engine, "Device.Services.VoiceService.1.", 0, 1, &rc);
    EXPECT_EQ(next, (std::vector<std::string>{"Device.Services.VoiceService.1.VoiceProfileNumberOfEntries",
                                              "Device.Services.VoiceService.1.VoiceProfile."}));
    // The empty path with NextLevel true: the root alone.
    EXPECT_EQ(gpn(&engine, "", 0, 1, &rc), (std::vector<std::string>{"Device."}));
    EXPECT_EQ(rc, 0);
    // A parameter with NextLevel true lists nothing; without, itself.
    EXPECT_TRUE(gpn(&engine, "Device.DeviceInfo.Manufacturer", 0, 1, &rc).empty());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(gpn(&engine, "Device.DeviceInfo.Manufacturer", 1, 500, &rc),
              (std::vector<std::string>{"Device.DeviceInfo.Manufacturer"}));
}

TEST_F(Patterns, WalkResults)
{
    int rc = 0;
    // The walker is stricter than pattern_find, which accepts "Device.Services" without the dot.
    gpn(&engine, "Device.Services", 1, 500, &rc); // an object needs its final '.'
    EXPECT_EQ(rc, -3);
    EXPECT_TRUE(log.has("Parameter 'Device.Services' doesn't exists"));
    gpn(&engine, "Device.Services.VoiceService.3.", 1, 500, &rc);
    EXPECT_EQ(rc, -3);
    gpn(&engine, "Device.Services.VoiceService.{i}.", 1, 500, &rc);
    EXPECT_EQ(rc, -3);

    // The walker does not pass on the callback's own value: collect returns 1 and the caller sees
    // -1. That keeps a stopped walk apart from -2, no tree attached, and -3, name not found.
    int stop_after = 3;
    g_walked.clear();
    EXPECT_EQ(pattern_gpn(&engine, "Device.", 1, 500, collect, &stop_after), -1);
    EXPECT_EQ(g_walked.size(), 3u);

    // An engine on which no tree was opened: the walkers and the lookup must return an error
    // instead of following a null tree.
    cwmp_engine bare;
    EXPECT_EQ(pattern_gpn(&bare, "Device.", 1, 500, collect, nullptr), -2);
    EXPECT_TRUE(log.has("Pattern not set"));
    EXPECT_EQ(pattern_gpa(&bare, "Device.", collect, nullptr), -2);
    EXPECT_EQ(pattern_find(&bare, "Device"), nullptr);
    EXPECT_TRUE(log.has("Pattern is not specified"));
}

// This walk has no depth argument and goes to the bottom of the subtree. Objects, tables and
// instances are passed through but not reported, unlike in pattern_gpn.
TEST_F(Patterns, AttributeWalkGivesParametersOnly)
{
    g_walked.clear();
    EXPECT_EQ(pattern_gpa(&engine, "Device.Services.VoiceService.1.VoiceProfile.1.", collect, nullptr), 0);
    EXPECT_EQ(g_walked, (std::vector<std::string>{"Device.Services.VoiceService.1.VoiceProfile.1.Enable",
                                                  "Device.Services.VoiceService.1.VoiceProfile.1.Line.1.Enable",
                                                  "Device.Services.VoiceService.1.VoiceProfile.1.Line.1.DirectoryNumber",
                                                  "Device.Services.VoiceService.1.VoiceProfile.1.Line.3.Enable",
                                                  "Device.Services.VoiceService.1.VoiceProfile.1.Line.3.DirectoryNumber"}));
    g_walked.clear();
    EXPECT_EQ(pattern_gpa(&engine, "Device.DeviceInfo.Password", collect, nullptr), 0);
    EXPECT_EQ(g_walked, (std::vector<std::string>{"Device.DeviceInfo.Password"}));
    EXPECT_EQ(pattern_gpa(&engine, "Device.Nothing.", collect, nullptr), -3);
}

TEST_F(Patterns, CountersCountTheTablesInstances)
{
    // Instances 1, 2 and 4 count as 3: the value is the number of instances, not the highest
    // number. It is worked out at each read, so clearing g_profiles shows up as 0 at once.
    g_profiles = {1, 2, 4};
    EXPECT_EQ(get(ids.vp_counter, "Device.Services.VoiceService.1.VoiceProfileNumberOfEntries"), "3");
    EXPECT_TRUE(log.has("Get counter (Device.Services.VoiceService.1.VoiceProfile)"));
    EXPECT_EQ(get(ids.vs_counter, "Device.Services.VoiceServiceNumberOfEntries"), "1");
    g_profiles.clear();
    EXPECT_EQ(get(ids.vp_counter, "Device.Services.VoiceService.1.VoiceProfileNumberOfEntries"), "0");
    int rc = 0;
    get(ids.vp_counter, "NoDot", &rc);
    // The table's name is built from the counter's own name, so a name without any '.' gives no
    // parent to look in.
    EXPECT_EQ(rc, -2);
    // This word tells the counter which table to count; 999 matches no node, and the read fails
    // rather than returning 0.
    tree->nodes[ids.vp_counter - 1].handlers[PATTERN_COUNTED] = 999;
    get(ids.vp_counter, "Device.Services.VoiceService.1.VoiceProfileNumberOfEntries", &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(log.has("Array not found"));
}

TEST_F(Patterns, ValidatorDispatch)
{
    const pattern_node* enable = &tree->nodes[ids.vp_enable - 1];
    // 0 accepts a value and anything else refuses it. The comparison is case-sensitive, so
    // "enabled" is refused.
    EXPECT_EQ(pattern_validate(&engine, enable, "Enabled"), 0);
    EXPECT_NE(pattern_validate(&engine, enable, "enabled"), 0);
    // No validator: anything goes.
    EXPECT_EQ(pattern_validate(&engine, &tree->nodes[ids.line_enable - 1], "whatever"), 0);
    EXPECT_TRUE(log.has("No validator set for node Enable"));
    // A read-only node's validator is not run.
    tree->nodes[ids.manufacturer - 1].handlers[PATTERN_VALIDATOR] = reinterpret_cast<uintptr_t>(&__cwmp_bool_validator);
    EXPECT_EQ(pattern_validate(&engine, &tree->nodes[ids.manufacturer - 1], "nope"), 0);
    // A confidential value stays out of the validator's log lines.
    log.clear();
    EXPECT_EQ(pattern_validate(&engine, &tree->nodes[ids.password - 1], "secretword"), 0);
    EXPECT_NE(pattern_validate(&engine, &tree->nodes[ids.password - 1], "Secret9"), 0);
    // Shows that the validator did write to the log; without this line the loop below would also
    // pass on an empty log.
    EXPECT_TRUE(log.has("rule is %[a-z]"));
    // Both spellings are searched because find is case-sensitive, and the accepted and the refused
    // value start with different letters.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
    }
}

// The handler words are replaced only in nodes of the range whose flags equal the given ones
// exactly. A node with one flag more or less keeps its handlers, which is how one call can reach
// just the plain writable parameters.
TEST_F(Patterns, SetHandlerOverASubtree)
{
    auto marker = reinterpret_cast<uintptr_t>(&table_exists); // a word no node holds yet
    const uint16_t writable = CWMP_PATTERN_PARAMETER | CWMP_PATTERN_WRITABLE;
    // End below first: the whole subtree of VoiceProfile (up to DeviceInfo).
    EXPECT_EQ(cwmp_set_handler(&engine, ids.vp, 0, writable, marker, 0, 0, 7), 0);
    // With 0 as the end, the range is worked out from the tree: DeviceInfo is the next node after
    // everything below VoiceProfile.
    EXPECT_TRUE(log.has("Recursive: " + std::to_string(ids.vp) + " - " + std::to_string(ids.info)));
    EXPECT_EQ(tree->nodes[ids.vp_enable - 1].handlers[3], 7u);
    EXPECT_EQ(tree->nodes[ids.line_enable - 1].handlers[3], 7u);
    EXPECT_EQ(tree->nodes[ids.line_dn - 1].handlers[3], 0u); // read-only: other flags
    // Password lies beyond the range and also carries the confidential flag, so it must keep its
    // own handler.
    EXPECT_NE(tree->nodes[ids.password - 1].handlers[0], marker);
    // A node without later siblings up its chain: to the end of the array.
    const uint16_t secret = CWMP_PATTERN_PARAMETER | CWMP_PATTERN_WRITABLE | CWMP_PATTERN_CONFIDENTIAL;
    EXPECT_EQ(cwmp_set_handler(&engine, ids.password, 0, secret, marker, 0, 0, 0), 0);
    EXPECT_EQ(tree->nodes[ids.password - 1].handlers[0], marker);
    // An unknown start id also returns 0, so the result does not tell the caller whether a handler
    // was replaced.
    EXPECT_EQ(cwmp_set_handler(&engine, 999, 0, secret, 0, 0, 0, 0), 0);
}
