// Data-model tree: one node per path component of the schema, in pre-order;
// a node's id is its 1-based position, 0 meaning none. Table instances are
// not stored but asked from the table's handlers.
//
// The tree belongs to the agent; the engine refers to it and never frees it.
// It does not change after it is attached, so it is read without locks.
#pragma once

#include <cstdint>

namespace cwmp {

class cwmp_engine;

enum cwmp_pattern_flags : uint16_t {
    CWMP_PATTERN_ARRAY = 0x1,        // table: an object with instances
    CWMP_PATTERN_WRITABLE = 0x2,     // writable parameter; table accepting Add/DeleteObject
    CWMP_PATTERN_PARAMETER = 0x4,    // leaf parameter
    CWMP_PATTERN_INSTANCE = 0x8,     // the "{i}" level of a table
    CWMP_PATTERN_CONFIDENTIAL = 0x10,
    CWMP_PATTERN_ACTIVENOTIF = 0x20,
    CWMP_PATTERN_STREAM = 0x40,
    CWMP_PATTERN_AUTONOTIF = 0x80,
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
//   parameter:      getter, setter, validator, rule
//   writable table: exists, instance number, add object, delete object
enum pattern_handler_words {
    PATTERN_GPV = 0,
    PATTERN_SPV = 1,
    PATTERN_VALIDATOR = 2,
    PATTERN_RULE = 3,
    PATTERN_EXISTS = 0,
    PATTERN_INUMBER = 1,
    PATTERN_ADD = 2,
    PATTERN_DELETE = 3,
};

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

struct pattern_tree {
    pattern_node* nodes;
    uint16_t count;
};

// Longest name handled, without its NUL.
constexpr int PATTERN_NAME_MAX = 255;

int pattern_up(cwmp_engine* engine, pattern_tree* tree);
void pattern_fini(cwmp_engine* engine);
// nullptr for id 0, an id above the node count, or no tree.
pattern_node* pattern_find_byid(cwmp_engine* engine, uint16_t id);
uint16_t pattern_getid(cwmp_engine* engine, const pattern_node* node);
pattern_node* pattern_getparent(cwmp_engine* engine, const pattern_node* node);
// Writes the node's schema name ("Device.Services.VoiceService.{i}") into
// buffer (PATTERN_NAME_MAX + 1 bytes; a longer name is cut) and returns it.
char* pattern_flat(cwmp_engine* engine, const pattern_node* node, char* buffer);

} // namespace cwmp
