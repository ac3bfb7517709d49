// Persisted database: one fixed image of DDB_SIZE bytes inside the engine,
// mirrored in one file, holding what must outlive a restart of the agent
// (queued transfers, the Inform parameter list, pending multiple events with
// their CommandKeys, notification attributes).
//
// Layout of the image and of the file (big-endian numbers, no alignment):
//   0   u32 hash of the data-model tree the records were written for
//   4   records, in the order they were added: u8 type (1..4), u32 length,
//       length bytes of contents
//   ... one 0 byte ends the list; every byte after it is 0.
//
// Changes are made in memory and only lower the flush level (4 = clean);
// ddb_flush writes the whole image with one write when anything is dirty,
// then asks the agent's copy function (if one is registered) to save it.
// A database written for another tree keeps only its transfer and
// multiple-event records.
//
// Cursors: ddb_add moves nothing, so cursors stay valid across it; ddb_del
// moves every later record, so only the cursor it returns stays usable.
//
// Thread safety: none of its own. Users run on the session thread or under
// the engine's session mutex; the agent opens it before the first session.
#pragma once

#include <cstdint>

namespace cwmp {

class cwmp_engine;

constexpr int DDB_SIZE = 10240;
constexpr int DDB_CLEAN = 4; // flush level of an image with nothing to write

enum cwmp_ddb_type : uint8_t {
    CWMP_DDB_TRANSFER = 1,
    CWMP_DDB_INFORM_PARAMETER = 2,
    CWMP_DDB_MULTIPLE_EVENT = 3,
    CWMP_DDB_NOTIFICATION = 4,
};

struct ddb_store {
    uint8_t image[DDB_SIZE];
    int fd;              // 0: no file open
    int8_t flush_level;  // lowest level changed since the last write; 4 clean
};

// One record seen through a cursor.
struct ddb_entry {
    uint8_t type;
    uint8_t* data; // contents inside the image
    uint32_t length;
};

// The agent's copy of the database file in its configuration store: load
// (before the file is opened) may restore the file and leave its name in
// name (size usable bytes); 0 means "use that name". save is called after
// every successful write.
using ddb_load_fn = int (*)(char* name, int size);
using ddb_save_fn = int (*)();
void ddb_set_copy_functions(ddb_load_fn load, ddb_save_fn save);

// Empties the image (hash field too), no file, clean.
void ddb_reset(ddb_store* store);
// Opens or creates the file and loads the image; 0, or -1 when no file
// could be opened (the engine then runs on the empty image). The tree must
// be attached first: its hash decides which records are kept.
int cwmp_open_ddb(cwmp_engine* engine, const char* path);
// Closes the file (engine clean-up); the image stays.
void ddb_close(ddb_store* store);
// Flush level 0, then ddb_flush.
int cwmp_flush(cwmp_engine* engine);

// The hash of the attached tree: 5381, then hash * 33 + byte over every
// node name in id order (no separators). 5381 without a tree.
uint32_t ddb_pattern_hash(cwmp_engine* engine);

ddb_entry* ddb_begin(ddb_store* store, ddb_entry* cursor);
ddb_entry* ddb_next(ddb_store* store, ddb_entry* cursor);
// Appends a record; 0, or -1 when it does not fit (then nothing changes).
int ddb_add(ddb_store* store, uint8_t type, const void* contents, uint32_t length, int level);
// Removes the record under the cursor; the returned cursor makes ddb_next
// yield the record that followed it.
ddb_entry* ddb_del(ddb_store* store, ddb_entry* cursor, int level);
// True when a record of length content bytes would fit (as ddb_add counts).
bool ddb_fits(ddb_store* store, uint32_t length);
// Puts new contents in place of the record under the cursor, keeping its
// position in the list; 0, or -1 when the new contents do not fit (then
// nothing changes). Later records move, so only the returned cursor (the
// given one, now on the new contents) stays usable.
int ddb_replace(ddb_store* store, ddb_entry* cursor, const void* contents, uint32_t length, int level);
void ddb_flushat(ddb_store* store, int level);
// Writes the image when it is dirty; 0 when written or clean, -1 on failure
// (the image then stays dirty).
int ddb_flush(ddb_store* store);

} // namespace cwmp
