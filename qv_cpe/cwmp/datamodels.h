// Tree builder: a cursor over a growing node array that takes objects,
// tables and parameters in pre-order, one call per node plus calls that fill
// in the last added node, and turns the finished array into a pattern_tree
// (patterns.h).
//
// Use: dp_add_object(name) and its setters; for a table dp_add_array(...)
// or dp_add_static_array(count); the children; dp_goto_parent once, and for
// a table a second time to leave the "{i}" level. Every object should get a
// child before it is left (an object without children simply lists none).
// Then dp_commit, and dp_delete for the builder.
//
// Texts given to the builder are copied into the tree's text store, except
// the value of dp_add_static_param, which the caller keeps alive.
//
// Single-threaded: used once at start on the agent's main thread.
#pragma once

#include "patterns.h"

#include <cstdint>

namespace cwmp {

struct dp_builder {
    pattern_node* nodes;   // owned until dp_commit
    uint16_t capacity;
    uint16_t count;        // also the id of the last added node
    uint16_t current;      // object under which the next node goes; 0: top level
    uint16_t last_child;   // last node added under current; 0: none yet
    pattern_texts* texts;  // owned until dp_commit
};

constexpr uint16_t DP_INITIAL_CAPACITY = 80;

dp_builder* dp_new();
dp_builder* dp_new2(uint16_t capacity);
// Appends node (copied whole) under the current object; its id, or 0. A
// node without a name is not added.
uint16_t dp_add(dp_builder* builder, const pattern_node& node);
uint16_t dp_add_object(dp_builder* builder, const char* name);
uint16_t dp_add_ro_param(dp_builder* builder, const char* name, const char* type, pattern_gpv_fn getter);
uint16_t dp_add_param(dp_builder* builder, const char* name, const char* type, pattern_gpv_fn getter,
                      pattern_spv_fn setter);
uint16_t dp_add_static_param(dp_builder* builder, const char* name, const char* type, const char* value);
// Turns the current object (which must have no children yet) into a
// writable table: appends its "{i}" node and sets the table's flags to
// exactly ARRAY | WRITABLE and its handler words. The "{i}" id, or 0.
uint16_t dp_add_array(dp_builder* builder, pattern_exists_fn exists, pattern_inumber_fn inumber, pattern_add_fn add,
                      pattern_delete_fn del);
// The same for a table of count fixed instances (flags exactly ARRAY).
uint16_t dp_add_static_array(dp_builder* builder, uint16_t count);
// Leaves the current object; the new current id (0 at the top level).
uint16_t dp_goto_parent(dp_builder* builder);

// Setters of the last added node; each does nothing and gives 0 when no
// node was added yet, else 1 (dp_set_type, dp_set_value and
// dp_add_validator give 0 when memory runs out).
int dp_add_flags(dp_builder* builder, uint16_t bits);
int dp_set_type(dp_builder* builder, const char* text);
int dp_set_data_flags(dp_builder* builder, uint32_t flags);
int dp_set_value(dp_builder* builder, const char* text);
int dp_set_roarray_handler(dp_builder* builder, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4);
// Sets the validator and its rule: a number up to PATTERN_RULE_NUMBER_MAX
// (a larger one is held at that maximum: word 4 above it means a text).
int dp_add_validator(dp_builder* builder, pattern_validator_fn validator, intptr_t rule);
// The same with a rule text (copied; nullptr gives the number 0).
int dp_add_validator_text(dp_builder* builder, pattern_validator_fn validator, const char* rule);

// The finished tree, or nullptr (no nodes, or no memory: the builder keeps
// its nodes then).
pattern_tree* dp_commit(dp_builder* builder);
void dp_delete(dp_builder* builder);
void dp_delete_pattern(pattern_tree* tree);

} // namespace cwmp
