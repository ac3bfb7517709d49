/*
 * Stores words under text keys in an open-addressing table that belongs to the engine. Lookups,
 * insertions and deletions all start with probe, which yields either the slot of the key or the
 * first gap in its sequence. That shortcut holds only while no key lies behind a gap, so grow
 * places entries afresh and settle repairs the table after a deletion. The table takes charge of a
 * value as soon as it is passed to cwmp_variable_set, even when storing it fails.
 */
#include "vartable.h"

#include "cwmp.h"
#include "mem.h"

#include <cstdlib>
#include <cstring>

namespace cwmp {

namespace {

// The sum is formed in 64 bits so that it cannot wrap before the modulo. Hash 70 with capacity 64
// visits slots 6, 7, 9, 12 and so on.
uint32_t probe_slot(uint32_t hash, uint32_t i, uint32_t capacity)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(hash) + static_cast<uint64_t>(i) * (i + 1) / 2) % capacity);
}

// The slot that holds key, or the first empty slot of its probe sequence;
// -1 when the table has no slot or the whole sequence is taken by others.
long probe(const cwmp_variable_table& t, const char* key, uint32_t hash)
{
    if (t.capacity == 0 || !t.entries)
        return -1;
    for (uint32_t i = 0; i < t.capacity; ++i) {
        uint32_t s = probe_slot(hash, i, t.capacity);
        const cwmp_variable_entry& e = t.entries[s];
        // A gap ends the search, as the key cannot lie further on. The stored hash is compared
        // first to spare most string comparisons.
        if (!e.key || (e.hash == hash && strcmp(e.key, key) == 0))
            return s;
    }
    CWMP_WARNING("Hashing warning - full loop [%u]", hash);
    return -1;
}

// The first empty slot of hash's probe sequence in entries; -1 for none.
long free_slot(const cwmp_variable_entry* entries, uint32_t capacity, uint32_t hash)
{
    for (uint32_t i = 0; i < capacity; ++i) {
        uint32_t s = probe_slot(hash, i, capacity);
        if (!entries[s].key)
            return s;
    }
    return -1;
}

// On failure the old table stays untouched and usable, so the caller has to check for room again.
void grow(cwmp_variable_table& t)
{
    uint32_t capacity = t.capacity ? t.capacity * 2 : CWMP_VARIABLE_FIRST_CAPACITY;
    CWMP_TRACE("Expanding variable table (%u->%u)", t.capacity, capacity);
    // Zeroed memory matters here: a null key is what marks a slot as empty.
    auto* fresh = static_cast<cwmp_variable_entry*>(calloc(capacity, sizeof(cwmp_variable_entry)));
    if (!fresh) {
        CWMP_WARNING("No memory avaiable to expand VT to %d", static_cast<int>(capacity));
        return;
    }
    if (t.entries) {
        CWMP_TRACE("Copy VT data to expanded tab");
        for (uint32_t i = 0; i < t.capacity; ++i) {
            const cwmp_variable_entry& e = t.entries[i];
            if (!e.key)
                continue;
            CWMP_TRACE("Copy key %s hash %u", e.key, e.hash);
            long s = free_slot(fresh, capacity, e.hash);
            if (s < 0) {
                CWMP_ERROR("VT copying error");
                continue;
            }
            // The key pointer moves along with the entry, so only the old array is freed
            // afterwards, not the keys.
            fresh[s] = e;
        }
        free(t.entries);
    }
    t.entries = fresh;
    t.capacity = capacity;
}

// After a deletion: moves every entry to the first free slot of its probe
// sequence until none moves, so no entry lies behind an emptied slot of its
// sequence. Each move shortens an entry's position in its sequence, so this
// ends.
void settle(cwmp_variable_table& t)
{
    for (bool moved = true; moved;) {
        moved = false;
        for (uint32_t i = 0; i < t.capacity; ++i) {
            cwmp_variable_entry& e = t.entries[i];
            if (!e.key)
                continue;
            for (uint32_t k = 0; k < t.capacity; ++k) {
                uint32_t s = probe_slot(e.hash, k, t.capacity);
                if (s == i)
                    break;
                // Example with capacity 64: hashes 6 and 70 both start at slot 6, so the second
                // key sits in slot 7. Once slot 6 is emptied, a search for the second key would
                // stop there; moving it to slot 6 keeps it reachable. The move opens a gap at slot
                // 7, hence another pass.
                if (!t.entries[s].key) {
                    t.entries[s] = e;
                    e = cwmp_variable_entry{};
                    moved = true;
                    break;
                }
            }
        }
    }
}

} // namespace

// The sum wraps at 32 bits. "a" gives 5381 * 33 + 97 = 177670, which is slot 6 of 64; a null key
// hashes like an empty one.
uint32_t cwmp_variable_hash(const char* key)
{
    uint32_t hash = 5381;
    for (const char* c = key; c && *c; ++c)
        hash = hash * 33 + static_cast<unsigned char>(*c);
    return hash;
}

int cwmp_variable_set(cwmp_engine* engine, const char* key, uintptr_t value, cwmp_variable_release release)
{
    cwmp_variable_table& t = engine->variables;
    if (!key) {
        if (release)
            release(engine, value);
        return -1;
    }
    uint32_t hash = cwmp_variable_hash(key);
    long s = probe(t, key, hash);
    if (s >= 0 && t.entries[s].key) {
        cwmp_variable_entry& e = t.entries[s];
        // The old value is released before the new one is stored, so a value that needs releasing
        // must not be set again under its own key. The release function must not change the table,
        // because e still points into it.
        if (e.release)
            e.release(engine, e.value);
        e.value = value;
        e.release = release;
        return 0;
    }
    // With 64 slots the 48th key still fits (48 > 48 is false) and the 49th doubles the table.
    // Capacity 0 also lands here, which creates the table on first use.
    if (t.used + 1 > t.capacity * 3 / 4) {
        grow(t);
        // The slot found earlier belongs to the old array, so the key is probed again.
        s = probe(t, key, hash);
    }
    // Reached with a full table only if growing failed. At least one slot is kept empty, so that a
    // search for an absent key can end at a gap.
    if (s < 0 || t.used + 1 >= t.capacity) {
        CWMP_WARNING("Unable to add new variable for key %s", key);
        if (release)
            release(engine, value);
        return -1;
    }
    char* copy = strdup(key);
    if (!copy) {
        CWMP_WARNING("Unable to add new veriable - OoM");
        if (release)
            release(engine, value);
        return -1;
    }
    t.entries[s] = cwmp_variable_entry{copy, hash, value, release};
    ++t.used;
    CWMP_TRACE("New key in VT %s", key);
    return 0;
}

// A stored 0 looks the same as an absent key; cwmp_variable_exists tells them apart.
uintptr_t cwmp_variable_get(cwmp_engine* engine, const char* key)
{
    const cwmp_variable_table& t = engine->variables;
    if (!key)
        return 0;
    long s = probe(t, key, cwmp_variable_hash(key));
    return s >= 0 && t.entries[s].key ? t.entries[s].value : 0;
}

int cwmp_variable_exists(cwmp_engine* engine, const char* key)
{
    const cwmp_variable_table& t = engine->variables;
    if (!key)
        return 0;
    long s = probe(t, key, cwmp_variable_hash(key));
    return s >= 0 && t.entries[s].key ? 1 : 0;
}

int cwmp_variable_del(cwmp_engine* engine, const char* key)
{
    cwmp_variable_table& t = engine->variables;
    if (!key)
        return 0;
    long s = probe(t, key, cwmp_variable_hash(key));
    if (s < 0 || !t.entries[s].key)
        return 0;
    // The entry is copied out and the table settled before the release function runs, so that
    // function sees a consistent table without this key.
    cwmp_variable_entry gone = t.entries[s];
    t.entries[s] = cwmp_variable_entry{};
    --t.used;
    settle(t);
    if (gone.release)
        gone.release(engine, gone.value);
    free(gone.key);
    return 0;
}

void cwmp_variable_clean(cwmp_engine* engine)
{
    cwmp_variable_table& t = engine->variables;
    for (uint32_t i = 0; t.entries && i < t.capacity; ++i) {
        cwmp_variable_entry& e = t.entries[i];
        if (!e.key)
            continue;
        if (e.release)
            e.release(engine, e.value);
        free(e.key);
    }
    free(t.entries);
    // Back to capacity 0, so a later cwmp_variable_set starts a new table.
    t = cwmp_variable_table{};
}

} // namespace cwmp
