/*
 * Keeps a key/value table, a list of watched keys and a set of message queues in one file mapped
 * by several processes. attach() maps or builds the file; the other methods work directly on the
 * mapping and take no lock themselves, so callers hold lock() around them. A put appends a block
 * to the active half and then points a hash slot at it, and compact() copies the live blocks to
 * the other half and switches over. Each table change raises the generation and journals its slot,
 * which lets changedSince() tell a reader what to look at again.
 */
#include "NvramShared.h"

#include "NvramLayout.h"

#include "qv_root.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace qvnvram {

namespace {

constexpr uint64_t kEmpty = 0;
constexpr uint64_t kTombstone = 1;
constexpr uint32_t kSlotMask = kSlots - 1;
static_assert((kSlots & kSlotMask) == 0, "slot count must be a power of two");

// This is 32-bit FNV-1a. The result is stored in each block and checked by blockValid(), so
// another hash function would make existing blocks invalid.
uint32_t hashKey(std::string_view s)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// Rounds up to a multiple of 8 so that the next block head stays aligned. A key of 3 and a value
// of 5 bytes need 16 + 4 + 6 = 26 bytes and take 32.
uint64_t blockSize(uint64_t keyLen, uint64_t valLen)
{
    return (sizeof(Block) + keyLen + 1 + valLen + 1 + 7) & ~uint64_t(7);
}

const Block* blockAt(const Half& h, uint64_t ref)
{
    return reinterpret_cast<const Block*>(h.arena + (ref - 2));
}

std::string_view blockKey(const Block* b)
{
    return std::string_view(reinterpret_cast<const char*>(b + 1), b->keyLen);
}

std::string_view blockValue(const Block* b)
{
    return std::string_view(reinterpret_cast<const char*>(b + 1) + b->keyLen + 1, b->valLen);
}

// Checks a block reference of a half whose writer may have died.
bool blockValid(const Half& h, uint64_t ref)
{
    if (ref < 2)
        return false;
    uint64_t off = ref - 2;
    // The offset is checked before the head is read, and the lengths before they are used to find
    // the two NUL bytes.
    if (off % 8 != 0 || off + sizeof(Block) > kArenaBytes)
        return false;
    const Block* b = blockAt(h, ref);
    if (b->magic != kBlockMagic || b->keyLen == 0 || b->keyLen > kMaxKeyLen || b->valLen > kMaxValueLen)
        return false;
    if (off + blockSize(b->keyLen, b->valLen) > kArenaBytes)
        return false;
    const char* key = reinterpret_cast<const char*>(b + 1);
    if (key[b->keyLen] != 0 || key[b->keyLen + 1 + b->valLen] != 0)
        return false;
    std::string_view k = blockKey(b);
    return validKey(k) && hashKey(k) == b->hash && blockValue(b).find('\0') == std::string_view::npos;
}

// The mutex lives in the mapped file, so it must be process-shared. Robust means that the next
// locker gets EOWNERDEAD when the holder has died, instead of waiting forever.
bool initRobust(pthread_mutex_t* m)
{
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a) != 0)
        return false;
    bool ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 && pthread_mutex_init(m, &a) == 0;
    pthread_mutexattr_destroy(&a);
    return ok;
}

void logLine(int pri, const std::string& text)
{
    qv_log_line(LOG_USER | pri, ("nvram: " + text).c_str());
    noteProblem(text);
}

// A pid of 0 or less must not reach kill(), where it would address process groups. Only ESRCH
// means gone; EPERM means that the process exists under another user.
bool processGone(int pid)
{
    return pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH);
}

// Selects as msgrcv() does: 0 takes any type, 5 takes only type 5, and -5 takes every type up to
// 5.
bool typeMatches(long want, int32_t type)
{
    if (want == 0)
        return true;
    if (want > 0)
        return type == want;
    return type <= -want;
}

int32_t msgType(const unsigned char* m)
{
    int32_t t;
    memcpy(&t, m, sizeof t);
    return t;
}

} // namespace

// Each round either maps the existing file or builds a new one. Removing an unusable file or
// losing the race to publish leads to another round; other errors return nullptr at once.
SharedStore* SharedStore::attach(const std::string& path, const std::function<KeyValues()>& loader)
{
    if (!qv_make_parent_dirs(path)) {
        logLine(LOG_ERR, "cannot create the folder of " + path + ": " + strerror(errno));
        return nullptr;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            // The size is compared before mapping, because touching pages beyond the end of a
            // shorter file would raise SIGBUS.
            bool sized = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == sizeof(SharedLayout);
            void* p = sized ? mmap(nullptr, sizeof(SharedLayout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                            : MAP_FAILED;
            close(fd);
            if (p != MAP_FAILED) {
                auto* l = static_cast<SharedLayout*>(p);
                if (l->magic == kMagic && l->version == kVersion && l->size == sizeof(SharedLayout))
                    return new SharedStore(l);
                munmap(p, sizeof(SharedLayout));
            }
            // Left by a build with another layout: start a new one.
            logLine(LOG_WARNING, "replacing the unusable shared store " + path);
            unlink(path.c_str());
            continue;
        }
        if (errno != ENOENT) {
            logLine(LOG_ERR, "cannot open " + path + ": " + strerror(errno));
            return nullptr;
        }

        // Build the store in a private file and publish it with link(), so
        // nobody ever maps a half-initialised store; a loser of the race
        // maps the winner's.
        std::string tmp = path + ".new." + std::to_string(getpid());
        // A leftover from an earlier process with the same pid would make O_EXCL fail.
        unlink(tmp.c_str());
        fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            logLine(LOG_ERR, "cannot create " + tmp + ": " + strerror(errno));
            return nullptr;
        }
        void* p = MAP_FAILED;
        // Growing the file fills it with zeros, which already means empty slots, closed queues and
        // no watches. Only the mutexes and the fields that are not zero need setting below.
        if (ftruncate(fd, sizeof(SharedLayout)) == 0)
            p = mmap(nullptr, sizeof(SharedLayout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED) {
            logLine(LOG_ERR, "cannot map " + tmp + ": " + strerror(errno));
            unlink(tmp.c_str());
            return nullptr;
        }
        auto* l = static_cast<SharedLayout*>(p);
        if (!initRobust(&l->mutex) || !initRobust(&l->commitMutex)) {
            munmap(p, sizeof(SharedLayout));
            unlink(tmp.c_str());
            return nullptr;
        }
        l->gen = 1;
        l->epoch = 1;
        l->active = 0;
        SharedStore init(l);
        size_t loaded = 0;
        for (const auto& kv : loader()) {
            if (kv.first[0] == ':')
                continue;
            // A full table ends the loading but not the attach: the entries stored so far are
            // still published.
            if (init.put(kv.first, kv.second) == PutResult::Full) {
                logLine(LOG_ERR, "the store is full; stored entries after \"" + kv.first + "\" are not loaded");
                break;
            }
            ++loaded;
        }
        l->version = kVersion;
        l->size = sizeof(SharedLayout);
        // Written last, after everything attach() checks together with it.
        __atomic_store_n(&l->magic, kMagic, __ATOMIC_RELEASE);
        // link() fails with EEXIST when another process was first, whereas rename() would replace
        // a store already in use. On success both names mean the same file, so the mapping stays
        // good when the temporary name goes.
        if (link(tmp.c_str(), path.c_str()) == 0) {
            unlink(tmp.c_str());
            return new SharedStore(l);
        }
        // Saved first, since munmap() and unlink() may overwrite errno.
        int err = errno;
        munmap(p, sizeof(SharedLayout));
        unlink(tmp.c_str());
        if (err != EEXIST) {
            logLine(LOG_ERR, "cannot publish " + path + ": " + strerror(err));
            return nullptr;
        }
    }
    return nullptr;
}

// On false the mutex is not held. After EOWNERDEAD it is held, and repair() runs before the mutex
// is marked consistent, so a death during the repair makes the next locker repair again.
bool SharedStore::lock()
{
    int rc = pthread_mutex_lock(&l_->mutex);
    if (rc == EOWNERDEAD) {
        repair();
        pthread_mutex_consistent(&l_->mutex);
        return true;
    }
    return rc == 0;
}

void SharedStore::unlock()
{
    pthread_mutex_unlock(&l_->mutex);
}

bool SharedStore::lockCommit()
{
    int rc = pthread_mutex_lock(&l_->commitMutex);
    if (rc == EOWNERDEAD) {
        // The commit of the dead process either renamed its file or not;
        // the store file is whole either way.
        pthread_mutex_consistent(&l_->commitMutex);
        return true;
    }
    return rc == 0;
}

void SharedStore::unlockCommit()
{
    pthread_mutex_unlock(&l_->commitMutex);
}

// Pairs with the release store in changed(): who sees the new number also sees the writes made
// before it.
uint64_t SharedStore::generation() const
{
    return __atomic_load_n(&l_->gen, __ATOMIC_ACQUIRE);
}

// Moves on with each compact(). Slot numbers remembered under another epoch no longer name the
// same entries.
uint64_t SharedStore::epoch() const
{
    return l_->epoch;
}

uint32_t SharedStore::keyCount() const
{
    return l_->half[l_->active].keys;
}

// Runs with the mutex held, after its owner died at an unknown point. Counters and flags are
// therefore recomputed or forced into range rather than believed.
void SharedStore::repair()
{
    logLine(LOG_WARNING, "a process died while changing the shared store; checking it");
    if (l_->active > 1)
        l_->active = 0;
    Half& h = l_->half[l_->active];
    uint32_t dropped = 0;
    for (uint32_t i = 0; i < kSlots; ++i) {
        if (h.ref[i] >= 2 && !blockValid(h, h.ref[i])) {
            // A tombstone, not an empty slot, so that keys further along the probe chain can still
            // be reached.
            h.ref[i] = kTombstone;
            ++dropped;
        }
    }
    // Rebuilding the table also mends probe chains that an interrupted
    // change left behind, and recounts everything.
    compact(false);

    uint32_t watches = 0;
    for (Watch& w : l_->watch) {
        // Terminated by force, because hashKey() below reads the key up to its NUL.
        w.key[kWatchKeyLen] = 0;
        if (w.on > 1)
            w.on = 0;
        if (w.on) {
            w.hash = hashKey(w.key);
            ++watches;
        }
    }
    l_->watchCount = watches;
    for (Queue& q : l_->queue) {
        if (q.open > 1)
            q.open = 0;
        // More waiting messages than the ring can hold, or a tail before the head, cannot be
        // right; the queue is emptied.
        if (q.tail < q.head || q.tail - q.head > kQueueDepth)
            q.head = q.tail;
    }
    if (dropped)
        logLine(LOG_ERR, "dropped " + std::to_string(dropped) + " damaged entries of the shared store");
}

// The slot is journalled before the new generation is published, so a reader never looks up a
// number whose entry is not written. The ring keeps the last kJournal changes.
void SharedStore::changed(uint32_t slot)
{
    uint64_t g = l_->gen + 1;
    l_->journal[g % kJournal] = slot;
    __atomic_store_n(&l_->gen, g, __ATOMIC_RELEASE);
}

// Builds the new table in the idle half, so a crash before the switch leaves the active one as it
// was. With empty set nothing is copied, which clears the table.
bool SharedStore::compact(bool empty)
{
    const Half& from = l_->half[l_->active];
    uint32_t toIndex = 1 - l_->active;
    Half& to = l_->half[toIndex];
    memset(to.ref, 0, sizeof to.ref);
    to.used = 0;
    to.garbage = 0;
    to.keys = 0;
    to.tombstones = 0;
    if (!empty) {
        // In area order, so that after a crash a later copy of a key wins.
        std::vector<uint64_t> refs;
        // After a crash the key count may be wrong, so it is capped before it sizes an allocation.
        refs.reserve(std::min<uint32_t>(from.keys, kSlots) + 16);
        for (uint32_t i = 0; i < kSlots; ++i) {
            if (from.ref[i] >= 2 && blockValid(from, from.ref[i]))
                refs.push_back(from.ref[i]);
        }
        std::sort(refs.begin(), refs.end());
        for (uint64_t r : refs) {
            const Block* b = blockAt(from, r);
            uint64_t size = blockSize(b->keyLen, b->valLen);
            uint32_t i = b->hash & kSlotMask;
            while (to.ref[i] != kEmpty) {
                const Block* o = blockAt(to, to.ref[i]);
                if (o->hash == b->hash && blockKey(o) == blockKey(b))
                    break;
                i = (i + 1) & kSlotMask;
            }
            // The key was already copied from a lower offset. That older copy becomes garbage, and
            // the slot moves to the later block.
            if (to.ref[i] != kEmpty) {
                const Block* o = blockAt(to, to.ref[i]);
                to.garbage += blockSize(o->keyLen, o->valLen);
            } else {
                ++to.keys;
            }
            memcpy(to.arena + to.used, b, size);
            to.ref[i] = to.used + 2;
            to.used += size;
        }
    }
    __atomic_store_n(&l_->active, toIndex, __ATOMIC_RELEASE);
    ++l_->epoch;
    // Slot 0 is only a filler. The new epoch already makes changedSince() refuse, so the call
    // serves to raise the generation.
    changed(0);
    return true;
}

// Linear probing: an empty slot ends the search, a tombstone does not. If two keys both hash to
// slot 5, the second sits in slot 6 and is found after the first is removed only because slot 5 is
// not empty. The loop bound ends the search even in a table without empty slots.
int32_t SharedStore::findSlot(std::string_view key, uint32_t hash) const
{
    const Half& h = l_->half[l_->active];
    uint32_t i = hash & kSlotMask;
    for (uint32_t n = 0; n < kSlots; ++n) {
        uint64_t r = h.ref[i];
        if (r == kEmpty)
            return -1;
        if (r != kTombstone) {
            const Block* b = blockAt(h, r);
            if (b->hash == hash && blockKey(b) == key)
                return static_cast<int32_t>(i);
        }
        i = (i + 1) & kSlotMask;
    }
    return -1;
}

// The returned view points into the shared mapping, so copy it before releasing the lock. Pass a
// null value to test only for presence.
bool SharedStore::find(std::string_view key, std::string_view* value) const
{
    int32_t slot = findSlot(key, hashKey(key));
    if (slot < 0)
        return false;
    if (value)
        *value = blockValue(blockAt(l_->half[l_->active], l_->half[l_->active].ref[slot]));
    return true;
}

// The key must pass validKey(), and the value must hold no NUL and at most kMaxValueLen bytes.
// This is not checked here, but blockValid() would drop such a block at the next compaction.
// Storing an equal value returns Unchanged and does not raise the generation.
SharedStore::PutResult SharedStore::put(std::string_view key, std::string_view value)
{
    uint32_t hash = hashKey(key);
    int32_t slot = findSlot(key, hash);
    if (slot >= 0) {
        const Half& h = l_->half[l_->active];
        if (blockValue(blockAt(h, h.ref[slot])) == value)
            return PutResult::Unchanged;
    } else {
        const Half& h = l_->half[l_->active];
        if (h.keys >= kMaxKeys)
            return PutResult::Full;
        // Tombstones lengthen probes just as keys do, so both count. A table of 4096 slots would
        // be compacted once the new key took it past 3584. The key is absent, so slot stays -1 and
        // needs no second search.
        if (h.keys + h.tombstones + 1 > kSlots / 8 * 7) {
            compact(false);
        }
    }
    uint64_t need = blockSize(key.size(), value.size());
    // An old value of the same key still counts as used, so there must be room for both blocks at
    // once. Without garbage a compaction would gain nothing.
    if (l_->half[l_->active].used + need > kArenaBytes) {
        if (l_->half[l_->active].garbage == 0)
            return PutResult::Full;
        compact(false);
        if (l_->half[l_->active].used + need > kArenaBytes)
            return PutResult::Full;
        // Compaction has moved the entries, so the earlier slot number is void.
        slot = findSlot(key, hash);
    }

    // Taken only now, because compact() may have switched the active half.
    Half& h = l_->half[l_->active];
    uint64_t off = h.used;
    Block* b = reinterpret_cast<Block*>(h.arena + off);
    b->magic = kBlockMagic;
    b->hash = hash;
    b->keyLen = static_cast<uint32_t>(key.size());
    b->valLen = static_cast<uint32_t>(value.size());
    char* p = reinterpret_cast<char*>(b + 1);
    memcpy(p, key.data(), key.size());
    p[key.size()] = 0;
    memcpy(p + key.size() + 1, value.data(), value.size());
    p[key.size() + 1 + value.size()] = 0;
    // Raised before the slot refers to the block. A crash in between wastes the space, but no
    // later put can overwrite a published block.
    h.used = off + need;

    if (slot >= 0) {
        const Block* old = blockAt(h, h.ref[slot]);
        h.garbage += blockSize(old->keyLen, old->valLen);
    } else {
        uint32_t i = hash & kSlotMask;
        // The first tombstone can be reused, since findSlot() has already shown that the key is
        // nowhere further along.
        while (h.ref[i] != kEmpty && h.ref[i] != kTombstone)
            i = (i + 1) & kSlotMask;
        if (h.ref[i] == kTombstone)
            --h.tombstones;
        ++h.keys;
        slot = static_cast<int32_t>(i);
    }
    // One aligned store publishes the new block: a crash before it leaves the
    // old value, after it the new one.
    __atomic_store_n(&h.ref[slot], off + 2, __ATOMIC_RELEASE);
    changed(static_cast<uint32_t>(slot));
    return PutResult::Changed;
}

// The block's bytes stay in the area until a compaction leaves them behind. Removing an absent key
// returns false and changes nothing.
bool SharedStore::remove(std::string_view key)
{
    int32_t slot = findSlot(key, hashKey(key));
    if (slot < 0)
        return false;
    Half& h = l_->half[l_->active];
    const Block* old = blockAt(h, h.ref[slot]);
    h.garbage += blockSize(old->keyLen, old->valLen);
    __atomic_store_n(&h.ref[slot], kTombstone, __ATOMIC_RELEASE);
    --h.keys;
    ++h.tombstones;
    changed(static_cast<uint32_t>(slot));
    return true;
}

// Names are collected before the table is cleared and are appended to what removed already holds.
// Watches and queues are not touched.
void SharedStore::eraseAll(std::vector<std::string>* removed)
{
    if (removed) {
        forEach([removed](uint32_t, std::string_view key, std::string_view) { removed->emplace_back(key); });
    }
    compact(true);
}

// Goes in slot order, not in order of insertion. The views passed to fn point into the mapping,
// and fn must not change the table.
void SharedStore::forEach(
    const std::function<void(uint32_t slot, std::string_view key, std::string_view value)>& fn) const
{
    const Half& h = l_->half[l_->active];
    for (uint32_t i = 0; i < kSlots; ++i) {
        if (h.ref[i] >= 2) {
            const Block* b = blockAt(h, h.ref[i]);
            fn(i, blockKey(b), blockValue(b));
        }
    }
}

// False for an empty or removed slot, with the outputs left alone. A reader following
// changedSince() learns of a removal this way.
bool SharedStore::slotEntry(uint32_t slot, std::string_view* key, std::string_view* value) const
{
    if (slot >= kSlots)
        return false;
    const Half& h = l_->half[l_->active];
    if (h.ref[slot] < 2)
        return false;
    const Block* b = blockAt(h, h.ref[slot]);
    *key = blockKey(b);
    *value = blockValue(b);
    return true;
}

// False means that the journal cannot answer and the caller must read the whole table again. With
// a journal of 8, generation 20 and since 13, the entries 14 to 20 are read; since 12 is refused.
// Being up to date gives true and an empty list.
bool SharedStore::changedSince(uint64_t since, uint64_t sinceEpoch, std::vector<uint32_t>* slots) const
{
    slots->clear();
    if (sinceEpoch != l_->epoch || since > l_->gen || l_->gen - since > kJournal - 1)
        return false;
    for (uint64_t g = since + 1; g <= l_->gen; ++g)
        slots->push_back(l_->journal[g % kJournal]);
    // A slot changed several times is listed once.
    std::sort(slots->begin(), slots->end());
    slots->erase(std::unique(slots->begin(), slots->end()), slots->end());
    return true;
}

// Returns 0 also for a key already watched, and -1 for an empty or too long key or when no place
// is free.
int SharedStore::setWatch(std::string_view key)
{
    if (key.empty() || key.size() > kWatchKeyLen)
        return -1;
    if (watched(key))
        return 0;
    uint32_t hash = hashKey(key);
    for (Watch& w : l_->watch) {
        if (!w.on) {
            memcpy(w.key, key.data(), key.size());
            w.key[key.size()] = 0;
            w.hash = hash;
            // Set last, so a crash while the key is being copied leaves the place unused.
            __atomic_store_n(&w.on, 1u, __ATOMIC_RELEASE);
            ++l_->watchCount;
            return 0;
        }
    }
    return -1;
}

void SharedStore::unsetWatch(std::string_view key)
{
    if (key.size() > kWatchKeyLen)
        return;
    uint32_t hash = hashKey(key);
    for (Watch& w : l_->watch) {
        if (w.on && w.hash == hash && key == w.key) {
            w.on = 0;
            --l_->watchCount;
        }
    }
}

bool SharedStore::watched(std::string_view key) const
{
    if (l_->watchCount == 0 || key.empty() || key.size() > kWatchKeyLen)
        return false;
    uint32_t hash = hashKey(key);
    for (const Watch& w : l_->watch) {
        if (w.on && w.hash == hash && key == w.key)
            return true;
    }
    return false;
}

// Puts type 1 in the first four bytes and the key, cut to kWatchKeyLen, after it; the rest is
// zero. It does not ask watched(), so that test is up to the caller.
void SharedStore::report(std::string_view key)
{
    unsigned char msg[kMsgSize] = {0};
    int32_t type = 1;
    memcpy(msg, &type, sizeof type);
    size_t n = std::min<size_t>(key.size(), kWatchKeyLen);
    memcpy(msg + 4, key.data(), n);
    for (uint32_t i = 1; i < kQueues; ++i) {
        const Queue& q = l_->queue[i];
        if (q.open && q.registered)
            push(static_cast<int>(i + 1), msg);
    }
}

// The id is the index plus one, so private queues start at 2, and -1 means none could be had. A
// reused queue loses its old messages and its registration.
int SharedStore::openPrivateQueue(int ownerPid)
{
    // A free queue first; else one whose owner has ended (a queue is never
    // closed explicitly, so a restarted program would otherwise use them up).
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 1; i < kQueues; ++i) {
            Queue& q = l_->queue[i];
            if (pass == 0 ? q.open == 0 : processGone(q.owner)) {
                q.owner = ownerPid;
                q.registered = 0;
                q.head = 0;
                q.tail = 0;
                q.open = 1;
                return static_cast<int>(i + 1);
            }
        }
    }
    return -1;
}

bool SharedStore::queueOpen(int id) const
{
    if (id == kServiceQueueId)
        return true;
    return id >= 2 && id <= static_cast<int>(kQueues) && l_->queue[id - 1].open;
}

bool SharedStore::registerQueue(int id)
{
    if (id == kServiceQueueId || !queueOpen(id))
        return false;
    l_->queue[id - 1].registered = 1;
    return true;
}

// Always stores the message in an open private queue, even a full one. With a depth of 16, head 3
// and tail 19, head moves to 4 and the message goes to place 19 % 16 = 3, the one just freed.
bool SharedStore::push(int id, const unsigned char* msg)
{
    if (id == kServiceQueueId || !queueOpen(id))
        return false;
    Queue& q = l_->queue[id - 1];
    if (q.tail - q.head >= kQueueDepth)
        ++q.head; // full: the oldest message makes room
    memcpy(q.msg[q.tail % kQueueDepth], msg, kMsgSize);
    ++q.tail;
    return true;
}

int SharedStore::pending(int id, long type) const
{
    if (id == kServiceQueueId || !queueOpen(id))
        return 0;
    const Queue& q = l_->queue[id - 1];
    int n = 0;
    for (uint64_t i = q.head; i < q.tail; ++i) {
        if (typeMatches(type, msgType(q.msg[i % kQueueDepth])))
            ++n;
    }
    return n;
}

// Takes the oldest match, or for a negative type the oldest of the lowest type. With types 3, 1,
// 2, 1 waiting, -2 takes the second message.
bool SharedStore::take(int id, long type, unsigned char* msg)
{
    if (id == kServiceQueueId || !queueOpen(id))
        return false;
    Queue& q = l_->queue[id - 1];
    uint64_t pick = q.tail;
    for (uint64_t i = q.head; i < q.tail; ++i) {
        int32_t t = msgType(q.msg[i % kQueueDepth]);
        if (!typeMatches(type, t))
            continue;
        // A negative type asks for the lowest type up to -type.
        if (pick == q.tail || (type < 0 && t < msgType(q.msg[pick % kQueueDepth])))
            pick = i;
        if (type >= 0)
            break;
    }
    if (pick == q.tail)
        return false;
    memcpy(msg, q.msg[pick % kQueueDepth], kMsgSize);
    // Closes the gap by moving the later messages one place forward, which keeps their order.
    for (uint64_t i = pick; i + 1 < q.tail; ++i)
        memcpy(q.msg[i % kQueueDepth], q.msg[(i + 1) % kQueueDepth], kMsgSize);
    --q.tail;
    return true;
}

} // namespace qvnvram
