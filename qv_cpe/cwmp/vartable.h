// The engine's named-variable table: values (a machine word each) kept in
// memory under a text key for the life of the engine, each with an optional
// release function called when the value is replaced, deleted or cleaned.
//
// An open-addressing hash table: the djb2 hash of the key, then the slots
// (hash + i(i+1)/2) mod capacity for i = 0, 1, ...; the capacity is a power
// of two (64 at first use, doubled when a new key would bring the table
// above three quarters full), so the probe reaches every slot. A deletion
// places the remaining entries again, so every key stays reachable by its
// probe sequence.
//
// Thread safety: none of its own; its users run on the session thread or
// under the engine's session mutex.
#pragma once

#include <cstdint>

namespace cwmp {

class cwmp_engine;

using cwmp_variable_release = void (*)(cwmp_engine* engine, uintptr_t value);

struct cwmp_variable_entry {
    char* key; // owned by the table; nullptr = empty slot
    uint32_t hash;
    uintptr_t value;
    cwmp_variable_release release;
};

struct cwmp_variable_table {
    cwmp_variable_entry* entries;
    uint32_t capacity;
    uint32_t used;
};

constexpr uint32_t CWMP_VARIABLE_FIRST_CAPACITY = 64;

// The djb2 hash: 5381, then hash * 33 + byte (unsigned) per byte.
uint32_t cwmp_variable_hash(const char* key);

// Stores value under key (a copy of the key is kept). An existing entry's
// release function is called with its old value first. 0, or -1 (the new
// release function is then called with value) when the key cannot be
// stored.
int cwmp_variable_set(cwmp_engine* engine, const char* key, uintptr_t value, cwmp_variable_release release);
// The value, 0 when the key is absent.
uintptr_t cwmp_variable_get(cwmp_engine* engine, const char* key);
// 1 when the key is present, else 0.
int cwmp_variable_exists(cwmp_engine* engine, const char* key);
// Removes the key (its release function is called); 0, also when absent.
int cwmp_variable_del(cwmp_engine* engine, const char* key);
// Releases every value and frees the table.
void cwmp_variable_clean(cwmp_engine* engine);

} // namespace cwmp
