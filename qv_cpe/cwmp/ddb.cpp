/*
 * Keeps a list of records in one fixed byte image and mirrors it in a file. Opening loads the
 * file, cuts the list at the first unreadable record and, when the stored tree hash differs,
 * rebuilds the image from the records worth keeping. After that the add, delete and replace calls
 * edit the image and lower flush_level; nothing reaches the file until ddb_flush. The length of
 * the list is not stored: its end is found by walking the records from offset 4, so every edit
 * must leave a 0 byte behind the last one.
 */
#include "ddb.h"

#include "cwmp.h"
#include "mem.h"
#include "sys.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace cwmp {

namespace {

std::atomic<ddb_load_fn> g_load{nullptr};
std::atomic<ddb_save_fn> g_save{nullptr};

constexpr uint32_t HEADER = 5; // type byte and length

uint32_t get_u32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void put_u32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Reads the record header at offset into the cursor; false at the end mark
// or when the record would reach past the image (damaged data).
bool read_at(ddb_store* store, uint32_t offset, ddb_entry* cursor)
{
    if (offset >= DDB_SIZE || store->image[offset] == 0)
        return false;
    // Must come before the subtraction below: with fewer than 5 bytes left, DDB_SIZE - offset -
    // HEADER would wrap to a huge unsigned value and let a wrong length pass.
    if (offset + HEADER > DDB_SIZE)
        return false;
    uint32_t length = get_u32(store->image + offset + 1);
    if (length > DDB_SIZE - offset - HEADER)
        return false;
    cursor->type = store->image[offset];
    cursor->length = length;
    cursor->data = store->image + offset + HEADER;
    return true;
}

// Offset of the end mark.
uint32_t end_offset(ddb_store* store)
{
    ddb_entry e;
    uint32_t offset = 4;
    while (read_at(store, offset, &e))
        offset += HEADER + e.length;
    return offset;
}

void reset_with_hash(ddb_store* store, uint32_t hash)
{
    memset(store->image, 0, sizeof store->image);
    put_u32(store->image, hash);
    // Clean although the image just changed: a caller that wants the new hash in the file lowers
    // the level itself, as open_ddb does after a rebuild.
    store->flush_level = DDB_CLEAN;
}

} // namespace

void ddb_set_copy_functions(ddb_load_fn load, ddb_save_fn save)
{
    g_load = load;
    g_save = save;
}

void ddb_reset(ddb_store* store)
{
    reset_with_hash(store, 0);
    store->fd = 0;
}

uint32_t ddb_pattern_hash(cwmp_engine* engine)
{
    uint32_t hash = 5381;
    pattern_tree* tree = engine->tree;
    if (!tree)
        return hash;
    for (uint16_t i = 0; i < tree->count; ++i) {
        const char* name = tree->nodes[i].name;
        // The sum wraps at 32 bits and a null name adds nothing. A single node named "A" gives
        // 5381 * 33 + 65 = 177638.
        for (const char* c = name; c && *c; ++c)
            hash = hash * 33 + static_cast<unsigned char>(*c);
    }
    return hash;
}

namespace {

int open_ddb(cwmp_engine* engine, const char* path);

} // namespace

// The connection-request server listens from cwmp_open_pattern on: a
// request can start a session on the scheduler thread while the database is
// opened here. The session mutex keeps the two apart.
int cwmp_open_ddb(cwmp_engine* engine, const char* path)
{
    if (sem_lock(&engine->session_mtx) != 0)
        return -1;
    int rc = open_ddb(engine, path);
    sem_unlock(&engine->session_mtx);
    return rc;
}

namespace {

int open_ddb(cwmp_engine* engine, const char* path)
{
    ddb_store* store = &engine->ddb;
    ddb_close(store);
    reset_with_hash(store, 0);
    char name[64] = {};
    const char* file = path;
    // One byte less than the buffer is offered, so the last 0 of the zeroed name stays as
    // terminator. When load fails or leaves the name empty, path is opened.
    if (ddb_load_fn load = g_load.load(); load && load(name, sizeof name - 1) == 0 && name[0])
        file = name;
    if (file_open(&store->fd, file, 1, 1) != 0) {
        store->fd = 0;
        CWMP_ERROR("Couldn't open ddb file");
        return -1;
    }
    uint32_t hash = ddb_pattern_hash(engine);
    CWMP_TRACE("OPEN %s (hash %x)", file, hash);
    int got = 0;
    while (got < DDB_SIZE) {
        int n = file_read(store->fd, store->image + got, DDB_SIZE - got);
        if (n <= 0)
            break;
        got += n;
    }
    if (got < DDB_SIZE) {
        CWMP_ERROR("Cannot read DDB file contents.");
        // A new or short file starts as an empty list under the current hash. The level stays
        // clean, so the file is first written at a flush after the next change.
        reset_with_hash(store, hash);
        return 0;
    }
    // Bytes after the end mark must be 0; a damaged file is cut at its
    // first unreadable record.
    uint32_t end = end_offset(store);
    memset(store->image + end, 0, DDB_SIZE - end);
    if (get_u32(store->image) != hash) {
        CWMP_WARNING("Pattern hash is different in old DDB file. DDB file will be rewritten.");
        // The kept records are read from a copy because the reset wipes the image they sit in.
        // Adding them with DDB_CLEAN leaves the level alone; the ddb_flushat after the loop makes
        // the image dirty even when no record was kept, so the new hash gets written.
        ddb_store copy = *store;
        reset_with_hash(store, hash);
        ddb_entry e;
        for (ddb_entry* c = ddb_begin(&copy, &e); c; c = ddb_next(&copy, c))
            if (c->type == CWMP_DDB_TRANSFER || c->type == CWMP_DDB_MULTIPLE_EVENT)
                ddb_add(store, c->type, c->data, c->length, DDB_CLEAN);
        ddb_flushat(store, 3);
        ddb_flush(store);
    }
    return 0;
}

} // namespace

void ddb_close(ddb_store* store)
{
    if (store->fd > 0)
        file_close(store->fd);
    store->fd = 0;
}

int cwmp_flush(cwmp_engine* engine)
{
    ddb_flushat(&engine->ddb, 0);
    return ddb_flush(&engine->ddb);
}

ddb_entry* ddb_begin(ddb_store* store, ddb_entry* cursor)
{
    return read_at(store, 4, cursor) ? cursor : nullptr;
}

ddb_entry* ddb_next(ddb_store* store, ddb_entry* cursor)
{
    if (!cursor || !cursor->data)
        return nullptr;
    // After ddb_del the cursor has length 0 and data at the start of the removed record, so this
    // sum is the offset of the record that moved up into its place.
    uint32_t offset = static_cast<uint32_t>(cursor->data - store->image) + cursor->length;
    return read_at(store, offset, cursor) ? cursor : nullptr;
}

int ddb_add(ddb_store* store, uint8_t type, const void* contents, uint32_t length, int level)
{
    uint32_t e = end_offset(store);
    // The 6 is the 5-byte header plus the end mark. The sum must stay below DDB_SIZE, so an empty
    // list (e = 4) takes at most 10229 bytes of contents. Adding in 64 bits keeps a huge length
    // from wrapping past the check. Type 0 is refused because it would read as the end mark.
    if (type == 0 || static_cast<uint64_t>(e) + length + 6 >= DDB_SIZE) {
        printf("No more space to write ddb entry (off @ %p, data @ %p, buflen %u, datalen %lu)\n",
               static_cast<void*>(store->image + e), static_cast<void*>(store->image), DDB_SIZE,
               static_cast<unsigned long>(length));
        return -1;
    }
    store->image[e] = type;
    put_u32(store->image + e + 1, length);
    if (length)
        memcpy(store->image + e + HEADER, contents, length);
    // The end mark; after damaged data the byte may not be 0 yet.
    store->image[e + HEADER + length] = 0;
    ddb_flushat(store, level);
    return 0;
}

ddb_entry* ddb_del(ddb_store* store, ddb_entry* cursor, int level)
{
    uint8_t* start = cursor->data - HEADER;
    uint32_t size = HEADER + cursor->length;
    uint8_t* after = cursor->data + cursor->length;
    size_t tail = static_cast<size_t>(store->image + DDB_SIZE - after);
    memmove(start, after, tail);
    memset(store->image + DDB_SIZE - size, 0, size);
    cursor->type = 0;
    cursor->length = 0;
    cursor->data = start;
    ddb_flushat(store, level);
    return cursor;
}

bool ddb_fits(ddb_store* store, uint32_t length)
{
    return static_cast<uint64_t>(end_offset(store)) + length + 6 < DDB_SIZE;
}

int ddb_replace(ddb_store* store, ddb_entry* cursor, const void* contents, uint32_t length, int level)
{
    uint32_t e = end_offset(store);
    int64_t grow = static_cast<int64_t>(length) - cursor->length;
    if (static_cast<int64_t>(e) + grow + 1 >= DDB_SIZE)
        return -1;
    uint8_t* after = cursor->data + cursor->length;
    size_t tail = static_cast<size_t>(store->image + e + 1 - after); // the end mark moves too
    // Move first, copy second: longer contents would overwrite the next record. For the same
    // reason contents must not point into the part of the image that moves.
    memmove(cursor->data + length, after, tail);
    // Shrinking leaves stale bytes behind the moved end mark. Going from 10 to 4 bytes, grow is
    // -6: the mark moves from e to e - 6, and the 6 bytes from e - 5 to e are cleared.
    if (grow < 0)
        memset(store->image + e + 1 + grow, 0, static_cast<size_t>(-grow));
    if (length)
        memcpy(cursor->data, contents, length);
    put_u32(cursor->data - HEADER + 1, length);
    cursor->length = length;
    ddb_flushat(store, level);
    return 0;
}

void ddb_flushat(ddb_store* store, int level)
{
    if (level < store->flush_level)
        store->flush_level = static_cast<int8_t>(level);
}

int ddb_flush(ddb_store* store)
{
    if (store->flush_level >= DDB_CLEAN) {
        CWMP_TRACE("DDB flush not required");
        return 0;
    }
    if (store->fd <= 0) {
        CWMP_WARNING("No DDB file present");
        return -1;
    }
    if (file_rewind(store->fd) != 0)
        return -1;
    CWMP_TRACE("file write %d", DDB_SIZE);
    if (file_write(store->fd, store->image, DDB_SIZE) != 0)
        return -1;
    file_flush(store->fd);
    // Set only after the write succeeded, so a failed rewind or write leaves the image dirty and
    // the next ddb_flush tries again.
    store->flush_level = DDB_CLEAN;
    if (ddb_save_fn save = g_save.load())
        save();
    return 0;
}

} // namespace cwmp
