// Data-model tree: one node per path component of the schema, in pre-order;
// a node's id is its 1-based position, 0 meaning none. Table instances are
// not stored but asked from the table's handlers.
//
// Layout rules (the tree builder, datamodels.h, keeps them):
// - The root is node 1. The first child of an object is the node right after
//   it; further children follow through next_sibling. Parameters have no
//   children. Lookups and walkers also check the first child's parent, so an
//   object that got no child simply has none.
// - A table (CWMP_PATTERN_ARRAY) has one child, its "{i}" node
//   (CWMP_PATTERN_INSTANCE); the table's columns are children of "{i}".
//
// Names: a concrete name holds instance numbers where the schema has "{i}"
// ("Device.Services.VoiceService.1.Capabilities"). Names from the outside
// go through pattern_find and the walkers, which refuse a literal "{i}" (so
// no handler is ever asked for instance "{i}"), check that every instance on
// the path exists, and refuse instance numbers outside 1..65535. The agent's
// own lookups of schema names ("...VoiceProfile.{i}.Line.{i}") use
// cwmp_get_schema_id. Names are at most PATTERN_NAME_MAX characters; longer
// ones resolve to nothing.
//
// Packed path: the compact form of a concrete name kept in the database: the
// node id as a big-endian u16, then one big-endian u16 instance number per
// "{i}" level from the root down. It is only meaningful with the tree that
// made it.
//
// Ownership: the tree owns its node array and every text the builder copied
// (names, types, values, rule texts), all kept in one text store freed with
// the tree; handler words and texts put into nodes later by other code stay
// theirs (pattern_set_value copies into the tree's store). The tree belongs
// to the agent; the engine refers to it and never frees it. It does not
// change after it is attached, except for handler words and the instance
// count of fixed-count tables set at start, so it is read without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace cwmp {

class cwmp_engine;

enum cwmp_pattern_flags : uint16_t {
    CWMP_PATTERN_ARRAY = 0x1,        // table: an object with instances
    CWMP_PATTERN_WRITABLE = 0x2,     // writable parameter; table accepting Add/DeleteObject
    CWMP_PATTERN_PARAMETER = 0x4,    // leaf parameter
    CWMP_PATTERN_INSTANCE = 0x8,     // the "{i}" level of a table
    CWMP_PATTERN_CONFIDENTIAL = 0x10, // GetParameterValues answers an empty value
    CWMP_PATTERN_ACTIVENOTIF = 0x20, // active notification allowed
    CWMP_PATTERN_STREAM = 0x40,      // the setter reads the value from the request itself
    CWMP_PATTERN_AUTONOTIF = 0x80,   // stored only
    CWMP_PATTERN_SPECIAL = 0x100,    // dispatch treats the node as writable (engine's own access)
};

// Handler signatures held in the nodes' handler words.
using pattern_gpv_fn = int (*)(cwmp_engine* engine, uint16_t id, const char* name);
using pattern_spv_fn = int (*)(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
using pattern_validator_fn = int (*)(cwmp_engine* engine, const char* value, uintptr_t rule);
using pattern_exists_fn = int (*)(cwmp_engine* engine, uint16_t id, const char* name);
using pattern_inumber_fn = int (*)(cwmp_engine* engine, uint16_t id, const char* name, uint16_t n);
using pattern_add_fn = int (*)(cwmp_engine* engine, uint16_t id, const char* name);
using pattern_delete_fn = int (*)(cwmp_engine* engine, uint16_t id, const char* name);

// Meaning of the four handler words by node kind:
//   parameter:         getter, setter, validator, rule (a number up to
//                      PATTERN_RULE_NUMBER_MAX, or a text)
//   counter parameter: __cwmp_get_counter, id of the counted table
//   fixed value:       __cwmp_get_static_param, the value text
//   writable table:    exists, instance number, add object, delete object
//   fixed-count table: __cwmp_exists_static_array,
//                      __cwmp_inumber_static_array, instance count (u16)
enum pattern_handler_words {
    PATTERN_GPV = 0,
    PATTERN_SPV = 1,
    PATTERN_VALIDATOR = 2,
    PATTERN_RULE = 3,
    PATTERN_EXISTS = 0,
    PATTERN_INUMBER = 1,
    PATTERN_ADD = 2,
    PATTERN_DELETE = 3,
    PATTERN_COUNTED = 1, // counter: the table's id
    PATTERN_COUNT = 2,   // fixed-count table: the instance count
};

// A rule word up to this value is a number; a larger one points to a text.
constexpr intptr_t PATTERN_RULE_NUMBER_MAX = 1024;

struct pattern_node {
    const char* name;  // one path component; "{i}" for the instance level
    const char* type;  // xsi:type of a parameter; nullptr for objects
    uint16_t parent;   // id of the parent; 0 for the root
    uint16_t next_sibling;
    uint16_t flags;    // CWMP_PATTERN_*
    uintptr_t handlers[4];
    uint32_t data_flags; // the agent's own bits
    const char* value;   // the agent's own text
};

// The tree's text store (one block list).
struct pattern_texts;

struct pattern_tree {
    pattern_node* nodes;
    uint16_t count;
    pattern_texts* texts;
};

// Longest name handled, without its NUL.
constexpr int PATTERN_NAME_MAX = 255;

// ---- text store ---------------------------------------------------------------

// Copies text into the store (created on first use); nullptr when memory
// runs out or text is nullptr.
char* pattern_texts_dup(pattern_texts** store, const char* text);
void pattern_texts_free(pattern_texts* store);
// Bytes held by the store.
size_t pattern_texts_size(const pattern_texts* store);
// Bytes held by the tree: node array, text store and the tree record.
size_t pattern_tree_memory(const pattern_tree* tree);
// Replaces a node's value text by a copy kept in the tree's store; 0, or -1
// when memory runs out (the value is then unchanged).
int pattern_set_value(pattern_tree* tree, pattern_node* node, const char* text);

// ---- attach and ids -------------------------------------------------------

int pattern_up(cwmp_engine* engine, pattern_tree* tree);
void pattern_fini(cwmp_engine* engine);
// nullptr for id 0, an id above the node count, or no tree.
pattern_node* pattern_find_byid(cwmp_engine* engine, uint16_t id);
uint16_t pattern_getid(cwmp_engine* engine, const pattern_node* node);
pattern_node* pattern_getparent(cwmp_engine* engine, const pattern_node* node);
// The first child of an object, nullptr for a parameter or a childless node.
pattern_node* pattern_first_child(cwmp_engine* engine, const pattern_node* node);
// Writes the node's schema name ("Device.Services.VoiceService.{i}") into
// buffer (PATTERN_NAME_MAX + 1 bytes; a longer name is cut) and returns it.
char* pattern_flat(cwmp_engine* engine, const pattern_node* node, char* buffer);

// ---- lookups --------------------------------------------------------------

// The node the path names, matched from start without existence checks;
// sets *has_instance to 1 when the path passes a "{i}" node (never clears
// it). A "{i}" node takes any component. A final '.' is accepted after an
// object, not after a parameter.
pattern_node* pattern_find_subtree(cwmp_engine* engine, pattern_node* start, const char* path,
                                   uint8_t* has_instance);
// pattern_find_subtree from the root. Without a tree: ERROR, nullptr.
pattern_node* pattern_find_node_for_name(cwmp_engine* engine, const char* path);
// The node of a concrete name, every instance on the path checked to exist
// (outer levels first) through the tables' exists handlers; nullptr when it
// does not resolve. A name holding "{i}" is refused.
pattern_node* pattern_find(cwmp_engine* engine, const char* path);
pattern_node* pattern_check_field(cwmp_engine* engine, const char* path);

// ---- walkers --------------------------------------------------------------

// Callback of the walkers: non-zero stops the walk.
using pattern_walk_fn = int (*)(cwmp_engine* engine, const char* name, pattern_node* node, int* user);

// Lists names below path in tree order, tables' instances in the order
// their handlers give them: objects and instances with a final '.',
// parameters without. report_start: whether the start name itself is given
// to the callback; depth: levels below the start to list. An empty path
// starts at the root, reports it and lowers depth by one.
// 0 done, -1 stopped by the callback, -2 no tree, -3 the path names nothing
// (or an object without its final '.').
int pattern_gpn(cwmp_engine* engine, const char* path, int report_start, int depth, pattern_walk_fn callback,
                int* user);
// The same walk to any depth; the callback gets parameters only.
int pattern_gpa(cwmp_engine* engine, const char* path, pattern_walk_fn callback, int* user);

// ---- values, packed paths, ids ----------------------------------------------

// 0 when value is acceptable for node (a writable parameter with a
// validator runs it; any other node accepts everything).
int pattern_validate(cwmp_engine* engine, const pattern_node* node, const char* value);
// True while pattern_validate runs the validator of a confidential node (on
// this thread): validators then keep the value out of their log lines.
bool pattern_validating_confidential();

// The packed path of a concrete name into buffer; its length, or -1 (wrong
// root, unknown component, "{i}" or an instance number above 65535, or
// buffer too small).
int param_to_mem(cwmp_engine* engine, const char* name, uint8_t* buffer, int capacity);
// The concrete name of a packed path into buffer (PATTERN_NAME_MAX + 1
// bytes) and its node; nullptr for a short record, an unknown id, missing
// instance numbers or a name that does not fit. Extra leading instance
// numbers are ignored.
pattern_node* mem_to_param(cwmp_engine* engine, const uint8_t* packed, int length, char* buffer);

// pattern_flat of node id; nullptr (WARNING) for an unknown id.
char* cwmp_get_param_name(cwmp_engine* engine, uint16_t id, char* buffer);
// The id of a concrete name (pattern_find); 0 when it does not resolve.
uint16_t cwmp_get_param_id(cwmp_engine* engine, const char* name);
// The id of the node a schema name names, "{i}" or instance numbers at
// the table levels alike, without asking any handler; 0 when none.
uint16_t cwmp_get_schema_id(cwmp_engine* engine, const char* name);
// The instance number name holds at the level of "{i}" node id; 0 when
// there is none, it is not a number or it is above 65535.
uint16_t cwmp_get_instance_no(cwmp_engine* engine, const char* name, uint16_t id);
// Replaces the handler words of the nodes first .. end - 1 whose flags equal
// flags exactly; an end below first means first's whole subtree. 0.
int cwmp_set_handler(cwmp_engine* engine, uint16_t first, uint16_t end, uint16_t flags, uintptr_t w1,
                     uintptr_t w2, uintptr_t w3, uintptr_t w4);

// ---- debug dump -------------------------------------------------------------

// Prints the tree to standard output, one line per node, numbered by a
// process-wide counter that starts at 2.
void pattern_show(cwmp_engine* engine, pattern_tree* tree);
void pattern_node_show(cwmp_engine* engine, pattern_node* node);
// The same dump into out; pattern_show_reset_counter starts the numbering
// afresh (tests).
void pattern_show_to(FILE* out, pattern_tree* tree);
void pattern_show_reset_counter();

} // namespace cwmp
