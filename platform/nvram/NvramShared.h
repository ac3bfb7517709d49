// The part of the configuration store that every process under one root
// shares: a file mapped into memory (<root>/tmp/nvram.shm, run-time state
// that a restart of the simulation removes), guarded by a process-shared
// robust mutex. It holds
//  - the key/value table: open-addressing slots pointing at blocks in a
//    data area; two copies ("halves") of table and area, of which one is in
//    use; compaction and erase-all build the other half and then switch,
//    so a process killed at any moment leaves a usable store;
//  - a generation counter bumped by every change, and a journal of the
//    slots changed by the last kJournal changes, so readers re-sync their
//    local copy cheaply;
//  - the set of keys whose changes are reported;
//  - the message queues: the service queue and private queues, each a ring
//    of 64-byte messages. A full queue drops its oldest message.
//
// A process that dies while holding the mutex leaves it to the next locker
// (EOWNERDEAD), which checks the table and the queues, drops what is
// damaged and carries on.
//
// Thread safety: every method but generation() must be called between
// lock() and unlock(); the mutex serialises threads and processes alike.
#pragma once

#include "NvramFormat.h"

#include <pthread.h>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qvnvram {

constexpr uint32_t kSlots = 16384;            // table slots (power of two)
constexpr uint32_t kMaxKeys = 12000;          // keys the table accepts
constexpr uint32_t kArenaBytes = 8u << 20;    // data area of one half
constexpr uint32_t kJournal = 4096;           // changes a reader may lag behind
constexpr uint32_t kWatchSlots = 1024;        // keys with change reports on
constexpr uint32_t kWatchKeyLen = 59;         // a report carries at most this
constexpr uint32_t kQueues = 64;              // queue 0 is the service queue
constexpr uint32_t kQueueDepth = 512;         // messages pending per queue
constexpr uint32_t kMsgSize = 64;
constexpr int kServiceQueueId = 1;            // queue index + 1

struct SharedLayout;

class SharedStore {
public:
    enum class PutResult { Changed, Unchanged, Full };

    // Maps the shared file at path, creating it when absent. On creation
    // loader() gives the initial persistent entries. nullptr on failure.
    static SharedStore* attach(const std::string& path, const std::function<KeyValues()>& loader);

    bool lock();
    void unlock();

    // Readable without the lock: changes when the table changed.
    uint64_t generation() const;

    // Table (locked).
    uint64_t epoch() const;
    bool find(std::string_view key, std::string_view* value) const;
    PutResult put(std::string_view key, std::string_view value);
    bool remove(std::string_view key);
    // Removes every key; fills removed with the keys there were.
    void eraseAll(std::vector<std::string>* removed);
    void forEach(const std::function<void(uint32_t slot, std::string_view key, std::string_view value)>& fn) const;
    // The key and value in slot, false for an empty slot.
    bool slotEntry(uint32_t slot, std::string_view* key, std::string_view* value) const;
    // Slots changed after generation since; false when the journal no longer
    // covers it (or the table was rebuilt since epoch): read everything.
    bool changedSince(uint64_t since, uint64_t sinceEpoch, std::vector<uint32_t>* slots) const;
    uint32_t keyCount() const;

    // Change reports (locked). key is given without a leading ':'.
    int setWatch(std::string_view key);
    void unsetWatch(std::string_view key);
    bool watched(std::string_view key) const;
    // Sends a change report of key (type 1, the key at offset 4) to every
    // registered queue.
    void report(std::string_view key);

    // Queues (locked). Ids: kServiceQueueId, or 2..kQueues for private ones.
    int openPrivateQueue(int ownerPid);
    bool queueOpen(int id) const;
    bool registerQueue(int id);
    bool push(int id, const unsigned char* msg);
    int pending(int id, long type) const;
    bool take(int id, long type, unsigned char* msg);

    // Serialises commits across processes (robust too).
    bool lockCommit();
    void unlockCommit();

    // The mapped file itself (NvramLayout.h), for tests that damage it.
    SharedLayout* layout() { return l_; }

private:
    explicit SharedStore(SharedLayout* l) : l_(l) {}
    void repair();
    bool compact(bool empty);
    void changed(uint32_t slot);
    int32_t findSlot(std::string_view key, uint32_t hash) const;

    SharedLayout* l_;
};

// The store of this process (attached on first use), or nullptr when the
// shared file cannot be used. Defined with the C API.
SharedStore* sharedStore();

// Records text as the calling thread's last problem, the one that
// nvram_last_error() reports; every problem the store logs is recorded.
// Defined with the C API.
void noteProblem(const std::string& text);

} // namespace qvnvram
