// Tree builder: pre-order linking, the growth and shrink of the node array,
// the table calls that replace the table's flags and handlers, validator
// rules as numbers or copied texts, the cursor at the top level, and the
// setters before any node. Also the fixed-count table and fixed-value
// handlers the builder puts in.
// Left out: out-of-memory paths (no allocator hook in the builder).
#include "cwmp_test_support.h"
#include "cwmp_tree_support.h"
#include "cwmp/utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace cwmp;

namespace {

// Adds an object with n - 1 parameters under it (n nodes in all).
void add_nodes(dp_builder* b, int n)
{
    dp_add_object(b, "Device");
    for (int i = 1; i < n; ++i)
        dp_add_ro_param(b, ("P" + std::to_string(i)).c_str(), "string", nullptr);
}

int dummy_validator(cwmp_engine*, const char*, uintptr_t) { return 0; }

} // namespace

TEST(TreeBuilder, ArrayGrowsByHalfAndCommitShrinksIt)
{
    dp_builder* b = dp_new();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 80);
    add_nodes(b, 80);
    EXPECT_EQ(b->capacity, 80);
    dp_add_ro_param(b, "P80", "string", nullptr);
    EXPECT_EQ(b->capacity, 120);
    while (b->count < 100)
        dp_add_ro_param(b, "Q", "string", nullptr);
    pattern_tree* tree = dp_commit(b);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->count, 100);
    EXPECT_EQ(b->count, 0);
    EXPECT_EQ(b->nodes, nullptr);
    dp_delete(b);
    EXPECT_EQ(pattern_tree_memory(tree),
              sizeof(pattern_tree) + 100 * sizeof(pattern_node) + pattern_texts_size(tree->texts));
    dp_delete_pattern(tree);

    // A full array is taken as it is.
    b = dp_new();
    add_nodes(b, 120);
    ASSERT_EQ(b->capacity, 120);
    pattern_node* nodes = b->nodes;
    tree = dp_commit(b);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->nodes, nodes);
    dp_delete(b);
    dp_delete_pattern(tree);

    // No nodes, no tree.
    b = dp_new();
    EXPECT_EQ(dp_commit(b), nullptr);
    dp_delete(b);
    dp_delete(nullptr);
    dp_delete_pattern(nullptr);
}

TEST(TreeBuilder, PreOrderLinks)
{
    dp_builder* b = dp_new2(2); // grows on the way
    EXPECT_EQ(dp_goto_parent(b), 0); // nothing to leave at the top
    EXPECT_EQ(dp_add_object(b, "Device"), 1);
    EXPECT_EQ(dp_add_ro_param(b, "A", "string", nullptr), 2);
    EXPECT_EQ(dp_add_object(b, "Sub"), 3);
    EXPECT_EQ(dp_add_param(b, "B", "int", nullptr, nullptr), 4);
    EXPECT_EQ(dp_goto_parent(b), 1);
    EXPECT_EQ(dp_add_ro_param(b, "C", "string", nullptr), 5);
    EXPECT_EQ(dp_goto_parent(b), 0);
    EXPECT_EQ(dp_add_object(b, "Other"), 6); // a second top-level object
    EXPECT_EQ(dp_add_ro_param(b, "D", "string", nullptr), 7);
    EXPECT_EQ(dp_goto_parent(b), 0);
    pattern_tree* tree = dp_commit(b);
    dp_delete(b);
    ASSERT_NE(tree, nullptr);
    struct {
        const char* name;
        uint16_t parent, next, flags;
    } expected[] = {
        {"Device", 0, 6, 0}, {"A", 1, 3, CWMP_PATTERN_PARAMETER}, {"Sub", 1, 5, 0}, {"B", 3, 0, CWMP_PATTERN_PARAMETER},
        {"C", 1, 0, CWMP_PATTERN_PARAMETER}, {"Other", 0, 0, 0}, {"D", 6, 0, CWMP_PATTERN_PARAMETER},
    };
    ASSERT_EQ(tree->count, 7);
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_STREQ(tree->nodes[i].name, expected[i].name);
        EXPECT_EQ(tree->nodes[i].parent, expected[i].parent);
        EXPECT_EQ(tree->nodes[i].next_sibling, expected[i].next);
        EXPECT_EQ(tree->nodes[i].flags, expected[i].flags);
    }
    // Lookups start at the root only.
    cwmp_engine e;
    pattern_up(&e, tree);
    EXPECT_NE(pattern_find_node_for_name(&e, "Device.Sub.B"), nullptr);
    EXPECT_EQ(pattern_find_node_for_name(&e, "Other.D"), nullptr);
    pattern_fini(&e);
    dp_delete_pattern(tree);
}

TEST(TreeBuilder, TablesTakeExactlyTheirFlagsAndHandlers)
{
    dp_builder* b = dp_new();
    dp_add_object(b, "Device");
    dp_add_object(b, "Table");
    dp_add_flags(b, CWMP_PATTERN_ACTIVENOTIF);
    dp_add_validator(b, dummy_validator, 9); // the table words are replaced below
    uint16_t inst = dp_add_array(b, qvtest::table_exists, qvtest::table_inumber, nullptr, nullptr);
    EXPECT_EQ(inst, 3);
    dp_add_ro_param(b, "Col", "string", nullptr);
    dp_goto_parent(b);
    dp_goto_parent(b);
    dp_add_object(b, "Fixed");
    dp_add_validator(b, dummy_validator, 5);
    EXPECT_EQ(dp_add_static_array(b, 2), 6);
    dp_add_ro_param(b, "Col", "string", nullptr);
    dp_goto_parent(b);
    dp_goto_parent(b);
    // A table needs an object without children.
    dp_add_object(b, "Busy");
    dp_add_ro_param(b, "X", "string", nullptr);
    EXPECT_EQ(dp_add_static_array(b, 1), 0);
    pattern_tree* tree = dp_commit(b);
    dp_delete(b);

    const pattern_node& table = tree->nodes[1];
    EXPECT_EQ(table.flags, CWMP_PATTERN_ARRAY | CWMP_PATTERN_WRITABLE);
    EXPECT_EQ(table.handlers[PATTERN_EXISTS], reinterpret_cast<uintptr_t>(&qvtest::table_exists));
    EXPECT_EQ(table.handlers[PATTERN_DELETE], 0u);
    EXPECT_STREQ(tree->nodes[2].name, "{i}");
    EXPECT_EQ(tree->nodes[2].flags, CWMP_PATTERN_INSTANCE | CWMP_PATTERN_WRITABLE);
    const pattern_node& fixed = tree->nodes[4];
    EXPECT_EQ(fixed.flags, CWMP_PATTERN_ARRAY);
    EXPECT_EQ(fixed.handlers[PATTERN_EXISTS], reinterpret_cast<uintptr_t>(&__cwmp_exists_static_array));
    EXPECT_EQ(fixed.handlers[PATTERN_INUMBER], reinterpret_cast<uintptr_t>(&__cwmp_inumber_static_array));
    EXPECT_EQ(fixed.handlers[PATTERN_COUNT], 2u);
    EXPECT_EQ(fixed.handlers[3], 5u); // word 4 left as it was
    EXPECT_EQ(tree->nodes[5].flags, CWMP_PATTERN_INSTANCE);

    // The fixed count gives instances 1 and 2.
    cwmp_engine e;
    pattern_up(&e, tree);
    EXPECT_EQ(__cwmp_exists_static_array(&e, 6, "Device.Fixed.1.Col"), 1);
    EXPECT_EQ(__cwmp_exists_static_array(&e, 6, "Device.Fixed.2."), 1);
    EXPECT_EQ(__cwmp_exists_static_array(&e, 6, "Device.Fixed.3."), 0);
    EXPECT_EQ(__cwmp_exists_static_array(&e, 6, "Device.Fixed.0."), 0);
    EXPECT_EQ(__cwmp_exists_static_array(&e, 5, "Device.Fixed.1."), 0); // not the "{i}" node
    EXPECT_EQ(__cwmp_inumber_static_array(&e, 5, "", 2), 2);
    EXPECT_EQ(__cwmp_inumber_static_array(&e, 5, "", 3), 0);
    EXPECT_NE(pattern_find(&e, "Device.Fixed.2.Col"), nullptr);
    EXPECT_EQ(pattern_find(&e, "Device.Fixed.3.Col"), nullptr);
    pattern_fini(&e);
    dp_delete_pattern(tree);
}

TEST(TreeBuilder, SettersOfTheLastNode)
{
    dp_builder* b = dp_new();
    // Nothing added yet: nothing to set.
    EXPECT_EQ(dp_add_flags(b, 1), 0);
    EXPECT_EQ(dp_set_type(b, "x"), 0);
    EXPECT_EQ(dp_set_value(b, "x"), 0);
    EXPECT_EQ(dp_set_data_flags(b, 1), 0);
    EXPECT_EQ(dp_set_roarray_handler(b, 1, 2, 3, 4), 0);
    EXPECT_EQ(dp_add_validator(b, dummy_validator, 1), 0);
    EXPECT_EQ(dp_add_array(b, nullptr, nullptr, nullptr, nullptr), 0); // no current object
    EXPECT_EQ(dp_add_object(b, nullptr), 0);                          // no name: not added
    EXPECT_EQ(b->count, 0);

    dp_add_object(b, "Device");
    char rule[] = "0:100";
    dp_add_param(b, "Num", "int", nullptr, nullptr);
    dp_add_validator(b, dummy_validator, 64);
    dp_add_param(b, "Max", "int", nullptr, nullptr);
    dp_add_validator(b, dummy_validator, 1024);
    dp_add_param(b, "Big", "int", nullptr, nullptr);
    dp_add_validator(b, dummy_validator, 5000); // held at the number maximum
    dp_add_param(b, "Range", "int", nullptr, nullptr);
    dp_add_validator_text(b, dummy_validator, rule);
    dp_set_type(b, "unsignedInt");
    dp_set_value(b, nullptr);
    dp_set_data_flags(b, 0x42);
    dp_add_static_param(b, "Fixed", "string", "fixed text");
    pattern_tree* tree = dp_commit(b);
    dp_delete(b);

    EXPECT_EQ(tree->nodes[1].handlers[PATTERN_RULE], 64u);
    EXPECT_EQ(tree->nodes[2].handlers[PATTERN_RULE], 1024u);
    EXPECT_EQ(tree->nodes[3].handlers[PATTERN_RULE], 1024u);
    const pattern_node& range = tree->nodes[4];
    auto* text = reinterpret_cast<const char*>(range.handlers[PATTERN_RULE]);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(text, rule); // a copy
    rule[0] = '9';
    EXPECT_STREQ(text, "0:100");
    EXPECT_STREQ(range.type, "unsignedInt");
    EXPECT_STREQ(range.value, "");
    EXPECT_EQ(range.data_flags, 0x42u);

    cwmp_engine e;
    pattern_up(&e, tree);
    char out[64] = "";
    EXPECT_EQ(cwmp_gpv_byid(&e, 6, out, sizeof out), 0);
    EXPECT_STREQ(out, "fixed text");
    EXPECT_EQ(__cwmp_get_static_param(&e, 99, ""), -1);
    pattern_fini(&e);
    dp_delete_pattern(tree);
}

TEST(TreeBuilder, ValuesSetAfterCommitBelongToTheTree)
{
    dp_builder* b = dp_new();
    dp_add_object(b, "Device");
    dp_add_ro_param(b, "P", "string", nullptr);
    dp_set_value(b, "first");
    pattern_tree* tree = dp_commit(b);
    dp_delete(b);
    std::string big(5000, 'v'); // a text larger than a store block
    ASSERT_EQ(pattern_set_value(tree, &tree->nodes[1], big.c_str()), 0);
    EXPECT_EQ(tree->nodes[1].value, big);
    ASSERT_EQ(pattern_set_value(tree, &tree->nodes[1], "3"), 0);
    EXPECT_STREQ(tree->nodes[1].value, "3");
    dp_delete_pattern(tree); // frees every text (checked by the leak sanitizer)
}
