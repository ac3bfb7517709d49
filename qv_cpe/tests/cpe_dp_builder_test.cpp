// Data model file reader: the header rule, parameters joining the last
// taken object, the hardware and OEM rules, the vendor prefix of an OEM,
// counters linked to their tables, fixed-count tables, handler names bound
// only through the agent's table and only to their own kind, validators and
// their rules; the built tree compared as a golden dump (addresses as bound
// names) for a VLQ7316 of OEM 0 and a KB612 of OEM 3. Bad input: overlong
// lines and fields, missing parents, lines without type, key lists shorter
// than their setter writes, garbage bytes.
// Left out: the shipped file (cpe_datamodel_file_test.cpp).
#include "cpe_device.h"
#include "cpe_test_support.h"
#include "cwmp_test_support.h"

#include "cwmp/cwmp.h"
#include "cwmp/datamodels.h"
#include "cwmp/utils.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace cpe;
using namespace cwmp;
using qvtest::device;

namespace {

class Reader : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (tree) {
            pattern_fini(&engine);
            dp_delete_pattern(tree);
        }
    }
    void build(const std::string& path)
    {
        tree = cpe_dp_build(path.c_str());
        if (tree)
            pattern_up(&engine, tree);
    }
    // Reads text as a data model file with the identity already set.
    void read(const std::string& text)
    {
        FILE* f = text.empty() ? nullptr : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        tree = cpe_dp_read(f);
        if (f)
            fclose(f);
        if (tree)
            pattern_up(&engine, tree);
    }
    bool has(const char* name) { return pattern_find(&engine, name) != nullptr; }
    // The value text of a parameter (its getters are not all built yet).
    std::string value(const char* name)
    {
        pattern_node* n = pattern_find(&engine, name);
        return n && n->value ? n->value : "(none)";
    }
    pattern_node* node(const char* name) { return pattern_find(&engine, name); }
    std::string get(const char* name)
    {
        char out[128] = "";
        cwmp_gpv_byid(&engine, cwmp_get_param_id(&engine, name), out, sizeof out);
        return out;
    }
    qvtest::LogCapture log;
    cwmp_engine engine;
    pattern_tree* tree = nullptr;
};

std::vector<std::string> g_names;

int collect(cwmp_engine*, const char* name, pattern_node*, int*)
{
    g_names.push_back(name);
    return 0;
}

} // namespace

TEST(RuleParser, ModelAndOemRules)
{
    struct Case {
        const char* rule;
        const char* current;
        int applies;
    } cases[] = {
        {nullptr, "VLQ7316", 1},
        {"ALL", "VLQ7316", 1},
        {"all", "VLQ7316", 1},
        {"NONE", "VLQ7316", 0},
        {"VLQ7316", "VLQ7316", 1},
        {"vlq7316", "VLQ7316", 1},
        {"VLQ7324|VLQ7316", "VLQ7316", 1},
        {"!VLQ7316", "VLQ7316", 0},
        {"!KB612|!KB613", "VLQ7316", 1},
        {"!KB612|!KB613", "KB612", 0},
        {"!KB612|!KB613", "KB613", 0},
        {"VLQ7324", "VLQ7316", 0},
        {"KB612|KB613", "VLQ7316", 0},
        {"KB612|KB613", "KB613", 1},
        {"!KB612", "VLQ7316", 1},
        {"VLQ73160", "VLQ7316", 1}, // a longer name containing the current one
        {"KB612", "", 1},           // unknown model: every rule but NONE
        {"NONE", "", 0},
        {"!VESTRA", "VESTRA", 0},
        {"VESTRA", "QUORVANTEL", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rule ? c.rule : "(none)") + " on " + c.current);
        EXPECT_EQ(rule_parser(c.rule, c.current), c.applies);
    }
}

TEST_F(Reader, GoldenTreeOfAVlq7316)
{
    device("VLQ7316", nullptr);
    build(qvtest::source_file("data/datamodel/rules.dm"));
    ASSERT_NE(tree, nullptr);
    EXPECT_STREQ(g_hardware, "VLQ7316");
    EXPECT_EQ(g_oem_id, 0);
    EXPECT_TRUE(qvtest::matches_golden(qvtest::dump(tree), "rules_vlq7316.golden"));
}

TEST_F(Reader, GoldenTreeOfAKb612OfOem3)
{
    device("KB612", "3");
    build(qvtest::source_file("data/datamodel/rules.dm"));
    ASSERT_NE(tree, nullptr);
    EXPECT_STREQ(g_hardware, "KB612");
    EXPECT_STREQ(g_oem_name, "VESTRA");
    EXPECT_TRUE(qvtest::matches_golden(qvtest::dump(tree), "rules_kb612_oem3.golden"));
}

TEST_F(Reader, LinesFiledAsTheFileSays)
{
    device("VLQ7316", nullptr);
    build(qvtest::source_file("data/datamodel/rules.dm"));
    ASSERT_NE(tree, nullptr);
    EXPECT_FALSE(has("Device.Orphan"));
    EXPECT_FALSE(has("Orphan"));
    EXPECT_EQ(value("Device.nextIsData"), "a second n line is data"); // only the first 'n' line is the header
    EXPECT_TRUE(has("Device.Rules.OnlyVLQ7316"));
    EXPECT_TRUE(has("Device.Rules.VLQ7324orVLQ7316"));
    EXPECT_FALSE(has("Device.Rules.NotVLQ7316"));
    EXPECT_TRUE(has("Device.Rules.NotKB612NotKB613"));
    EXPECT_FALSE(has("Device.Rules.OnlyVLQ7324"));
    EXPECT_FALSE(has("Device.Rules.KB612orKB613"));
    EXPECT_TRUE(has("Device.Rules.AllModels"));
    EXPECT_FALSE(has("Device.Rules.NoModel"));
    EXPECT_FALSE(has("Device.Rules.OemVestra"));
    EXPECT_TRUE(has("Device.Rules.NotVestra"));
    EXPECT_TRUE(has("Device.Rules.Wide"));
    EXPECT_TRUE(has("Device.Rules.WideVLQ7316")); // fields after the 20th are not rules
    // The dropped object's parameters join the object before it.
    EXPECT_FALSE(has("Device.Dropped."));
    EXPECT_EQ(value("Device.Rules.JoinsRules"), "joined");
    // OEM 0 keeps the maker's prefix.
    EXPECT_TRUE(has("Device.X_QUORVANTEL_Keys.X_QUORVANTEL_Mode"));
    // A line without type builds nothing and says so.
    EXPECT_FALSE(has("Device.Values.Untyped"));
    EXPECT_TRUE(log.has("No type for Untyped, line ignored"));
    EXPECT_TRUE(log.has("Percent ERROR NotificationType !!!!!!"));
    // B came before A: built, but outside the root's subtree.
    EXPECT_TRUE(has("Device.A.InA"));
    EXPECT_FALSE(has("Device.A.B.InB"));
    EXPECT_EQ(cwmp_get_schema_id(&engine, "Device.A.B"), 0);
}

TEST_F(Reader, VendorPrefixOfOem3)
{
    device("KB612", "3");
    build(qvtest::source_file("data/datamodel/rules.dm"));
    ASSERT_NE(tree, nullptr);
    EXPECT_TRUE(has("Device.X_VESTRA_Keys.X_VESTRA_Mode"));
    EXPECT_FALSE(has("Device.X_QUORVANTEL_Keys."));
    EXPECT_TRUE(has("Device.Rules.OemVestra"));
    EXPECT_FALSE(has("Device.Rules.NotVestra"));
    EXPECT_TRUE(has("Device.Rules.KB612orKB613"));
    EXPECT_FALSE(has("Device.Rules.NotKB612NotKB613"));
}

TEST_F(Reader, TablesCountersAndHandlers)
{
    device("VLQ7316", nullptr);
    build(qvtest::source_file("data/datamodel/rules.dm"));
    ASSERT_NE(tree, nullptr);
    // A read-only table with a count: instances 1..3, counted by its counter.
    EXPECT_TRUE(has("Device.Lines.Line.3.Status"));
    EXPECT_FALSE(has("Device.Lines.Line.4.Status"));
    EXPECT_FALSE(has("Device.Lines.Line.0.Status"));
    EXPECT_EQ(get("Device.Lines.LineNumberOfEntries"), "3");
    g_names.clear();
    EXPECT_EQ(pattern_gpn(&engine, "Device.Lines.Line.", 0, 1, collect, nullptr), 0);
    EXPECT_EQ(g_names, (std::vector<std::string>{"Device.Lines.Line.1.", "Device.Lines.Line.2.", "Device.Lines.Line.3."}));
    // A writable table binds its four handlers by kind.
    pattern_node* profile = node("Device.Lines.Profile.");
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->flags, CWMP_PATTERN_ARRAY | CWMP_PATTERN_WRITABLE);
    EXPECT_EQ(profile->handlers[PATTERN_EXISTS], cpe_bind_handler("is_object_exist", CPE_HANDLER_EXISTS));
    EXPECT_EQ(profile->handlers[PATTERN_DELETE], cpe_bind_handler("del_voice_profile", CPE_HANDLER_DELETE));
    EXPECT_STREQ(profile->value, "8203");
    // A non-table object with a count: instances by the fixed-count helpers,
    // and the flag named with a count reads as ARRAY.
    pattern_node* counted = node("Device.Counted.");
    ASSERT_NE(counted, nullptr);
    EXPECT_EQ(counted->flags, CWMP_PATTERN_ARRAY);
    EXPECT_EQ(counted->handlers[PATTERN_COUNT], 4u);
    // Names that are no agent handler, or a handler of another kind, bind
    // nothing: the file cannot reach the C library or a wrong signature.
    pattern_node* bound = node("Device.Values.Bound");
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->handlers[PATTERN_GPV], 0u);
    EXPECT_EQ(bound->handlers[PATTERN_SPV], 0u);
    pattern_node* crossed = node("Device.Values.Crossed");
    ASSERT_NE(crossed, nullptr);
    EXPECT_EQ(crossed->handlers[PATTERN_GPV], 0u);
    EXPECT_EQ(crossed->handlers[PATTERN_SPV], 0u);
}

TEST_F(Reader, ValidatorsAndFlags)
{
    device("VLQ7316", nullptr);
    build(qvtest::source_file("data/datamodel/rules.dm"));
    ASSERT_NE(tree, nullptr);
    struct Case {
        const char* name;
        const char* good;
        const char* bad; // nullptr: no validator, anything passes
    } cases[] = {
        {"Device.Values.Name", "abc", "0123456789012345678901234567890123"},
        {"Device.Values.Special", "x", nullptr},  // "s": no validator
        {"Device.Values.ReadOnly", "x", nullptr}, // read-only: no validator
        {"Device.Values.Percent", "100", "101"},
        {"Device.Values.Port", "65535", "0"},
        {"Device.Values.Digits", "0123", "12a"},
        {"Device.Values.Address", "10.0.0.1", "10.0.0"},
        {"Device.Values.Flag", "TRUE", "yes"},
        {"Device.Values.Mac", "00:11:22:33:44:55", "0011.2233.4455"},
        {"Device.Values.Url", "http://acs", nullptr},
        {"Device.Lines.Profile.1.Enable", "Enabled", "On"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pattern_node* n = pattern_find_node_for_name(&engine, c.name);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(pattern_validate(&engine, n, c.good), 0);
        if (c.bad)
            EXPECT_NE(pattern_validate(&engine, n, c.bad), 0);
        else
            EXPECT_EQ(pattern_validate(&engine, n, "anything at all"), 0);
    }
    // string(5000) is held at the largest number rule, 1024.
    const pattern_node* huge = pattern_find_node_for_name(&engine, "Device.Values.Huge");
    EXPECT_EQ(huge->handlers[PATTERN_RULE], 1024u);
    EXPECT_EQ(pattern_validate(&engine, huge, std::string(1024, 'x').c_str()), 0);
    EXPECT_NE(pattern_validate(&engine, huge, std::string(1025, 'x').c_str()), 0);

    const pattern_node* special = pattern_find_node_for_name(&engine, "Device.Values.Special");
    EXPECT_EQ(special->flags, CWMP_PATTERN_PARAMETER | CWMP_PATTERN_SPECIAL);
    EXPECT_EQ(special->data_flags, CPE_DATA_DEFAULT_ACTIVE);
    const pattern_node* secret = pattern_find_node_for_name(&engine, "Device.Values.Secret");
    EXPECT_TRUE(secret->flags & CWMP_PATTERN_CONFIDENTIAL);
    EXPECT_EQ(pattern_find_node_for_name(&engine, "Device.Values.Port")->data_flags, CPE_DATA_NONOTIF);
    EXPECT_EQ(pattern_find_node_for_name(&engine, "Device.Values.Percent")->data_flags, CPE_DATA_DEFAULT_OFF);
    const pattern_node* enable = pattern_find_node_for_name(&engine, "Device.Lines.Profile.1.Enable");
    EXPECT_EQ(enable->data_flags, CPE_DATA_PVALUE | CPE_DATA_NEEDREBOOT);
    EXPECT_TRUE(enable->flags & CWMP_PATTERN_ACTIVENOTIF);
}

TEST_F(Reader, CountersLinkOnlyToObjects)
{
    device("VLQ7316", nullptr);
    cpe_dp_get_info();
    read("Device.;object;\n"
         "X;string;w;;;;;;get_pvalue;set_pvalue;\n"        // a parameter that a counter's name names
         "XNumberOfEntries;unsignedInt;\n"
         "YNumberOfEntries;unsignedInt;\n"
         "Device.Y.;object;w;;;StringValidator;string(5);\n" // a writable plain object
         "Inner;string;\n");
    ASSERT_NE(tree, nullptr);
    pattern_node* x = node("Device.X");
    pattern_node* y = node("Device.Y.");
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    // The parameter keeps its setter and does not become a table.
    EXPECT_EQ(x->flags & CWMP_PATTERN_ARRAY, 0);
    EXPECT_EQ(x->handlers[PATTERN_SPV], cpe_bind_handler("set_pvalue", CPE_HANDLER_SPV));
    EXPECT_EQ(node("Device.XNumberOfEntries")->handlers[PATTERN_COUNTED], 0u);
    // The object is counted; no validator sits in its table words.
    EXPECT_EQ(node("Device.YNumberOfEntries")->handlers[PATTERN_COUNTED], pattern_getid(&engine, y));
    EXPECT_EQ(y->flags, CWMP_PATTERN_ARRAY | CWMP_PATTERN_WRITABLE);
    for (uintptr_t word : y->handlers)
        EXPECT_EQ(word, 0u);
    EXPECT_EQ(get("Device.YNumberOfEntries"), "0");
    EXPECT_EQ(cwmp_add_object(&engine, y, "Device.Y."), 0); // no handler: refused, not called
}

TEST_F(Reader, KeyListsShorterThanTheirSetterWritesAreRefused)
{
    // The address setters write one key per octet (four, or eight for the
    // two DNS servers); a row whose list holds fewer is refused when the
    // file is read, with its line number, and never writes key "0".
    device("VLQ7316", nullptr);
    cpe_dp_get_info();
    nvram_unset("device_type");
    nvram_unset("0");
    struct Case {
        const char* name;
        const char* access;
        const char* getter;
        const char* setter;
        const char* keys; // field 16
        bool kept;
    };
    const Case cases[] = {
        {"Address", "w", "get_ip_address", "set_ip_address", "9,10,11,12", true},
        {"ThreeKeys", "w", "get_ip_address", "set_ip_address", "9,10,11", false},
        {"Mask", "w", "get_subnet_mask", "set_subnet_mask", "13,14", false},
        {"NoKeys", "w", "get_default_gateway", "set_default_gateway", "", false},
        {"NotAKey", "w", "get_preferred_dns_address", "set_preferred_dns_address", "92,93,94,x", false},
        {"ZeroKey", "s", "get_preferred_dns_address", "set_dns_servers", "92,93,0,95", false},
        {"Servers", "w", "get_dns_servers", "set_static_mode_dns_server", "21,22,23,24,25,26,27,28", true},
        {"FourServerKeys", "w", "get_dns_servers", "set_static_mode_dns_server", "21,22,23,24", false},
        {"ReadOnly", "r", "get_ip_address", "", "9,10", true},       // no setter, nothing written
        {"OtherSetter", "w", "get_pvalue", "set_pvalue", "4510", true}, // one key, no fixed count
    };
    std::string text = "name;type;\nDevice.;object;\nDevice.LAN.;object;\n";
    for (const Case& c : cases)
        text += std::string(c.name) + ";string;" + c.access + ";;;;;;" + c.getter + ";" + c.setter + ";;;;;;2;" +
                c.keys + ";\n";
    read(text);
    ASSERT_NE(tree, nullptr);
    int line = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = std::string("Device.LAN.") + c.name;
        EXPECT_EQ(has(name.c_str()), c.kept);
        EXPECT_EQ(log.count("Line " + std::to_string(line) + ": " + c.name + " holds"), c.kept ? 0u : 1u);
        ++line;
    }
    EXPECT_TRUE(log.has("Line 5: ThreeKeys holds 3 of the 4 keys its setter writes (\"9,10,11\")"));
    EXPECT_TRUE(log.has("Line 11: FourServerKeys holds 4 of the 8 keys its setter writes"));

    // The rows kept write their own keys only.
    EXPECT_EQ(cwmp_spv_byid(&engine, cwmp_get_param_id(&engine, "Device.LAN.Address"), "10.1.2.3"), 0);
    EXPECT_STREQ(nvram_get("9"), "10");
    EXPECT_STREQ(nvram_get("12"), "3");
    EXPECT_EQ(nvram_get("0"), nullptr);
    EXPECT_EQ(set_common_address("9,10,11", "10.9.9.9"), -1);
    EXPECT_STREQ(nvram_get("9"), "10") << "a short list writes nothing";
    EXPECT_EQ(nvram_get("0"), nullptr);
}

TEST_F(Reader, NoFileOrNoNodeGivesNoTree)
{
    device("VLQ7316", nullptr);
    build("/nonexistent/dataModel");
    EXPECT_EQ(tree, nullptr);
    EXPECT_TRUE(log.has("DP error"));
    read("name;header only;\nParam;string;;\n\n;;;\n");
    EXPECT_EQ(tree, nullptr);
}

TEST_F(Reader, OverlongLinesAndFields)
{
    device("VLQ7316", nullptr);
    cpe_dp_get_info();
    std::string text = "Device.;object;\n";
    // A 3000-character line is read as pieces of 1023: the pieces without
    // ';' make nothing, the last piece is a line of its own.
    text += std::string(2046, 'x') + "Tail;string;;;;;;;get_static_value;;;;;;;0;tail;\n";
    // A field of 600 characters is cut to 511.
    std::string long_name(600, 'L');
    text += long_name + ";string;;;;;;;get_static_value;;;;;;;0;long;\n";
    read(text);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(value("Device.Tail"), "tail");
    bool found_cut = false;
    for (uint16_t i = 0; i < tree->count; ++i)
        if (tree->nodes[i].name && std::string(tree->nodes[i].name) == std::string(511, 'L'))
            found_cut = true;
    EXPECT_TRUE(found_cut);
}

TEST_F(Reader, MissingParentsAndOddNames)
{
    device("VLQ7316", nullptr);
    cpe_dp_get_info();
    read("Device.;object;\n"
         "P;string;;;;;;;get_static_value;;;;;;;0;p;\n"
         "Device.Nope.Child.;object;\n"   // no Device.Nope: top level, unreachable
         "C;string;\n"
         ".;object;\n"                    // no node name: its children are skipped
         "Lost;string;\n"
         "Device..;object;\n"
         "Device.{i}.;object;;;;;;;2;\n"  // a table made of the root's name
         "Device.Empty.;object;\n"        // an object without children
         "Device.After;string;\n"
         "Device.ro.;object;;;;;;;99999999;\n"); // count held at 65535
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(value("Device.P"), "p");
    EXPECT_EQ(cwmp_get_schema_id(&engine, "Device.Nope.Child"), 0);
    EXPECT_TRUE(has("Device.Empty."));
    EXPECT_TRUE(log.has("held at 65535"));
    // Every walk over the result ends.
    g_names.clear();
    EXPECT_EQ(pattern_gpn(&engine, "", 0, 500, collect, nullptr), 0);
    EXPECT_FALSE(g_names.empty());
    qvtest::dump(tree);
}

TEST_F(Reader, GarbageBytesLoadWithoutHarm)
{
    device("VLQ7316", nullptr);
    cpe_dp_get_info();
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::string text = round % 2 ? "Device.;object;\n" : "";
        size_t size = random() % 4000;
        const char alphabet[] = "Device.{i};object;w;s;NumberOfEntries;X_QUORVANTEL_;!|\n\r\0\xff 7";
        for (size_t i = 0; i < size; ++i)
            text += random() % 3 ? alphabet[random() % (sizeof alphabet - 1)] : static_cast<char>(random());
        read(text);
        if (tree) {
            g_names.clear();
            pattern_gpn(&engine, "", 0, 500, collect, nullptr);
            qvtest::dump(tree);
            pattern_fini(&engine);
            dp_delete_pattern(tree);
            tree = nullptr;
        }
    }
}
