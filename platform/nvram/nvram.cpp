// The configuration store's C API over the shared store (NvramShared.h).
//
// Each process keeps a local copy of the key/value set, re-synced from the
// shared store only when its generation counter moved, so a read costs a
// local lock and a hash look-up. Texts handed out are interned: one copy per
// distinct text, never freed, so a pointer a caller keeps stays valid and
// unchanged whatever later writes do.
//
// Everything is created on first use (function-local statics), so the
// store works when first called from another file's static constructor.
#include "nvram.h"

#include "NvramFormat.h"
#include "NvramShared.h"
#include "qv_root.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace qvnvram {

namespace {

// Never-freed copies of the texts handed out, one per distinct text.
class Interner {
public:
    const char* intern(std::string_view s)
    {
        auto it = set_.find(s);
        if (it != set_.end())
            return it->data();
        size_t n = s.size() + 1;
        char* p;
        if (n > kChunk / 4) {
            p = new char[n];
        } else {
            if (n > left_) {
                chunk_ = new char[kChunk];
                left_ = kChunk;
            }
            p = chunk_;
            chunk_ += n;
            left_ -= n;
        }
        memcpy(p, s.data(), s.size());
        p[s.size()] = 0;
        set_.insert(std::string_view(p, s.size()));
        return p;
    }

private:
    static constexpr size_t kChunk = 64 * 1024;
    std::unordered_set<std::string_view> set_;
    char* chunk_ = nullptr;
    size_t left_ = 0;
};

struct Entry {
    std::string key;             // as written, ":K" for a run-time key
    std::string value;
    const char* text = nullptr;  // interned value, made on the first read
};

// Keyed by the name without the leading ':' (a view into Entry::key).
using EntryMap = std::unordered_map<std::string_view, std::unique_ptr<Entry>>;

struct FactoryState {
    bool present = false;
    struct stat st {};
    std::unordered_map<std::string, const char*> values;
};

struct Local {
    std::mutex mu;
    std::atomic<SharedStore*> shared{nullptr};
    bool synced = false;
    uint64_t gen = 0;
    uint64_t epoch = 0;
    // Key last seen in each occupied shared slot (a few thousand of the
    // 16384 slots are used: a table of all of them took 512 kB).
    std::unordered_map<uint32_t, std::string> slotKey;
    std::vector<uint32_t> scratch;
    EntryMap runtime;
    EntryMap persist;
    Interner interner;
    FactoryState factory;
};

Local& local()
{
    static Local* l = new Local;
    return *l;
}

const std::string& storeFile()
{
    static const std::string* p = new std::string(qv_path("/etc/nvram/nvram.dat"));
    return *p;
}

const std::string& factoryFile()
{
    static const std::string* p = new std::string(qv_path("/etc/nvram/factory.defaults"));
    return *p;
}

const std::string& sharedFile()
{
    static const std::string* p = new std::string(qv_path("/tmp/nvram.shm"));
    return *p;
}

// The calling thread's last problem (nvram_last_error).
thread_local std::string t_problem;

void clearProblem()
{
    t_problem.clear();
}

void logLine(int pri, const std::string& text)
{
    qv_log_line(LOG_USER | pri, ("nvram: " + text).c_str());
    noteProblem(text);
}

// A key the store refuses: recorded as the problem; true when key is usable.
bool keyUsable(const char* key)
{
    if (!key) {
        noteProblem("no key given");
        return false;
    }
    if (const char* why = keyProblem(key)) {
        noteProblem(why);
        return false;
    }
    return true;
}

// Locks the shared store; a lock that cannot be had means a damaged store.
bool lockShared(SharedStore* s)
{
    if (s->lock())
        return true;
    noteProblem("the shared store " + sharedFile() + " is damaged: its lock cannot be taken");
    return false;
}

// A read never creates a simulation root: a tool run outside the simulation
// (no QV_ROOT, no ./.qvroot) sees an empty store instead of leaving a store
// behind in its working directory.
bool rootMissing(const Local& l)
{
    if (l.shared.load(std::memory_order_acquire) || access(qv_root(), F_OK) == 0)
        return false;
    noteProblem(std::string("the simulation root ") + qv_root() + " does not exist");
    return true;
}

std::string_view baseKey(std::string_view key)
{
    return !key.empty() && key[0] == ':' ? key.substr(1) : key;
}

bool readFile(const std::string& path, std::string& out, bool* absent)
{
    *absent = false;
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *absent = errno == ENOENT;
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool writeAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// New file, fsync, rename over the old one, fsync of the folder: a crash at
// any point leaves either the old or the new file, whole.
bool replaceFile(const std::string& path, const std::string& text)
{
    if (!qv_make_parent_dirs(path))
        return false;
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    std::string dir = path.substr(0, path.rfind('/'));
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

// The persistent entries, read when the shared store is created.
KeyValues loadStoreFile()
{
    KeyValues entries;
    std::string text;
    bool absent = false;
    if (!readFile(storeFile(), text, &absent)) {
        if (!absent)
            logLine(LOG_ERR, "cannot read " + storeFile() + ": " + strerror(errno));
        return entries;
    }
    std::string why;
    if (!parseStore(text, entries, nullptr, &why)) {
        // Keep the damaged file for inspection; the store starts empty.
        std::string bad = storeFile() + ".bad";
        rename(storeFile().c_str(), bad.c_str());
        logLine(LOG_ERR, "store file " + storeFile() + " is damaged (" + why + "); moved to " + bad);
        entries.clear();
    }
    return entries;
}

SharedStore* attachLocked(Local& l)
{
    SharedStore* s = l.shared.load(std::memory_order_acquire);
    if (s)
        return s;
    s = SharedStore::attach(sharedFile(), loadStoreFile);
    if (!s) {
        std::string why = t_problem.empty() ? "the shared store cannot be set up" : t_problem;
        noteProblem(std::string("the store under the simulation root ") + qv_root() + " cannot be used: " + why);
        return nullptr;
    }
    l.slotKey.clear();
    l.shared.store(s, std::memory_order_release);
    return s;
}

void putLocal(Local& l, std::string_view key, std::string_view value)
{
    bool runtime = key[0] == ':';
    EntryMap& map = runtime ? l.runtime : l.persist;
    auto it = map.find(baseKey(key));
    if (it != map.end()) {
        Entry& e = *it->second;
        if (e.value != value) {
            e.value.assign(value.data(), value.size());
            e.text = nullptr;
        }
        return;
    }
    auto e = std::make_unique<Entry>();
    e->key.assign(key.data(), key.size());
    e->value.assign(value.data(), value.size());
    std::string_view name = baseKey(e->key);
    map.emplace(name, std::move(e));
}

void eraseLocal(Local& l, const std::string& key)
{
    EntryMap& map = key[0] == ':' ? l.runtime : l.persist;
    map.erase(baseKey(key));
}

// Brings the local copy up to the shared store's generation.
bool syncLocked(Local& l, SharedStore* s)
{
    if (l.synced && s->generation() == l.gen)
        return true;
    if (!lockShared(s))
        return false;
    if (l.synced && s->changedSince(l.gen, l.epoch, &l.scratch)) {
        // Two passes: a key may have left one changed slot for another.
        for (uint32_t slot : l.scratch) {
            auto known = l.slotKey.find(slot);
            if (known != l.slotKey.end()) {
                if (!known->second.empty())
                    eraseLocal(l, known->second);
                l.slotKey.erase(known);
            }
        }
        for (uint32_t slot : l.scratch) {
            std::string_view k, v;
            if (s->slotEntry(slot, &k, &v)) {
                putLocal(l, k, v);
                l.slotKey[slot].assign(k.data(), k.size());
            }
        }
    } else {
        l.runtime.clear();
        l.persist.clear();
        l.slotKey.clear();
        s->forEach([&l](uint32_t slot, std::string_view k, std::string_view v) {
            putLocal(l, k, v);
            l.slotKey[slot].assign(k.data(), k.size());
        });
    }
    l.gen = s->generation();
    l.epoch = s->epoch();
    l.synced = true;
    s->unlock();
    return true;
}

Entry* lookup(EntryMap& map, std::string_view name)
{
    auto it = map.find(name);
    return it == map.end() ? nullptr : it->second.get();
}

void refreshFactory(Local& l)
{
    FactoryState& f = l.factory;
    struct stat st;
    if (stat(factoryFile().c_str(), &st) != 0) {
        f.present = false;
        f.values.clear();
        return;
    }
    if (f.present && st.st_dev == f.st.st_dev && st.st_ino == f.st.st_ino && st.st_size == f.st.st_size &&
        st.st_mtim.tv_sec == f.st.st_mtim.tv_sec && st.st_mtim.tv_nsec == f.st.st_mtim.tv_nsec)
        return;
    f.present = true;
    f.st = st;
    f.values.clear();
    std::string text;
    bool absent = false;
    if (!readFile(factoryFile(), text, &absent))
        return;
    KeyValues entries;
    std::string why;
    if (!parseStore(text, entries, nullptr, &why)) {
        logLine(LOG_ERR, "factory defaults " + factoryFile() + " are damaged (" + why + ")");
        return;
    }
    for (const auto& kv : entries)
        f.values[kv.first] = l.interner.intern(kv.second);
}

// Runs fn between lock() and unlock() of the shared store; -1 when the
// store cannot be used.
template <typename Fn>
int withShared(Fn fn)
{
    SharedStore* s = sharedStore();
    if (!s || !lockShared(s))
        return -1;
    int rc = fn(*s);
    s->unlock();
    return rc;
}

unsigned long commitsOf(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char head[64] = {0};
    ssize_t n = read(fd, head, sizeof head - 1);
    close(fd);
    if (n <= 0)
        return 0;
    unsigned long count = 0;
    if (sscanf(head, "#qvnvram 1 %lu", &count) != 1)
        return 0;
    return count;
}

} // namespace

void noteProblem(const std::string& text)
{
    t_problem = text;
}

SharedStore* sharedStore()
{
    Local& l = local();
    SharedStore* s = l.shared.load(std::memory_order_acquire);
    if (s)
        return s;
    std::lock_guard<std::mutex> g(l.mu);
    return attachLocked(l);
}

} // namespace qvnvram

using namespace qvnvram;

char* nvram_get(const char* key)
{
    clearProblem();
    if (!keyUsable(key))
        return nullptr;
    std::string_view name = baseKey(key);
    Local& l = local();
    std::lock_guard<std::mutex> g(l.mu);
    if (rootMissing(l))
        return nullptr;
    SharedStore* s = attachLocked(l);
    if (!s || !syncLocked(l, s))
        return nullptr;
    Entry* e = lookup(l.runtime, name);
    if (!e)
        e = lookup(l.persist, name);
    if (!e)
        return nullptr;
    if (!e->text)
        e->text = l.interner.intern(e->value);
    return const_cast<char*>(e->text);
}

int nvram_set(const char* key, const char* value)
{
    if (!value)
        return nvram_unset(key);
    clearProblem();
    if (!keyUsable(key))
        return -1;
    size_t len = strnlen(value, kMaxValueLen + 1);
    if (len > kMaxValueLen) {
        noteProblem("the value is longer than " + std::to_string(kMaxValueLen) + " bytes");
        return -1;
    }
    std::string_view k(key), v(value, len);
    return withShared([&](SharedStore& s) {
        SharedStore::PutResult r = s.put(k, v);
        if (r == SharedStore::PutResult::Full) {
            logLine(LOG_ERR, std::string("the store is full: no room for key ") + key);
            return -1;
        }
        if (r == SharedStore::PutResult::Changed && s.watched(baseKey(k)))
            s.report(baseKey(k));
        return 0;
    });
}

int nvram_unset(const char* key)
{
    clearProblem();
    if (!keyUsable(key))
        return -1;
    std::string_view k(key);
    return withShared([&](SharedStore& s) {
        if (s.remove(k) && s.watched(baseKey(k)))
            s.report(baseKey(k));
        return 0;
    });
}

int nvram_commit(void)
{
    clearProblem();
    SharedStore* s = sharedStore();
    if (!s)
        return -1;
    if (!s->lockCommit()) {
        noteProblem("the shared store " + sharedFile() + " is damaged: its commit lock cannot be taken");
        return -1;
    }
    // Under the commit lock, so commits of two processes land in the order
    // of their snapshots.
    KeyValues entries;
    if (!lockShared(s)) {
        s->unlockCommit();
        return -1;
    }
    entries.reserve(s->keyCount());
    s->forEach([&entries](uint32_t, std::string_view k, std::string_view v) {
        if (k[0] != ':')
            entries.emplace_back(std::string(k), std::string(v));
    });
    s->unlock();
    std::sort(entries.begin(), entries.end());
    bool ok = replaceFile(storeFile(), formatStore(entries, commitsOf(storeFile()) + 1));
    s->unlockCommit();
    if (!ok) {
        logLine(LOG_ERR, "commit to " + storeFile() + " failed: " + strerror(errno));
        return -1;
    }
    return 0;
}

int nvram_erase_all(void)
{
    clearProblem();
    return withShared([](SharedStore& s) {
        std::vector<std::string> removed;
        s.eraseAll(&removed);
        std::set<std::string> names;
        for (const std::string& k : removed)
            names.emplace(baseKey(k));
        for (const std::string& name : names) {
            if (s.watched(name))
                s.report(name);
        }
        return 0;
    });
}

char* nvram_l2get(const char* key)
{
    clearProblem();
    if (!key)
        return nullptr;
    Local& l = local();
    std::lock_guard<std::mutex> g(l.mu);
    refreshFactory(l);
    auto it = l.factory.values.find(key);
    return it == l.factory.values.end() ? nullptr : const_cast<char*>(it->second);
}

int nvram_getall(char* buf, int count)
{
    clearProblem();
    if (!buf || count <= 0)
        return -1;
    Local& l = local();
    std::lock_guard<std::mutex> g(l.mu);
    if (rootMissing(l)) {
        buf[0] = 0; // an empty store, as nvram_get sees it
        return 0;
    }
    SharedStore* s = attachLocked(l);
    if (!s || !syncLocked(l, s)) {
        buf[0] = 0;
        return -1;
    }
    std::vector<const Entry*> all;
    all.reserve(l.runtime.size() + l.persist.size());
    for (const auto& kv : l.runtime)
        all.push_back(kv.second.get());
    for (const auto& kv : l.persist)
        all.push_back(kv.second.get());
    std::sort(all.begin(), all.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
    size_t used = 0;
    size_t room = static_cast<size_t>(count);
    for (const Entry* e : all) {
        size_t n = e->key.size() + 1 + e->value.size() + 1;
        if (used + n + 1 > room) {
            buf[used] = 0;
            return -1;
        }
        memcpy(buf + used, e->key.data(), e->key.size());
        buf[used + e->key.size()] = '=';
        memcpy(buf + used + e->key.size() + 1, e->value.data(), e->value.size());
        buf[used + n - 1] = 0;
        used += n;
    }
    buf[used] = 0;
    return 0;
}

int nvram_set_notification(const char* key)
{
    clearProblem();
    if (!key || !validKey(key))
        return -1;
    std::string_view name = baseKey(key);
    return withShared([name](SharedStore& s) { return s.setWatch(name); });
}

int nvram_unset_notification(const char* key)
{
    clearProblem();
    if (!key || !validKey(key))
        return -1;
    std::string_view name = baseKey(key);
    return withShared([name](SharedStore& s) {
        s.unsetWatch(name);
        return 0;
    });
}

int nvram_check_notification(const char* key)
{
    clearProblem();
    if (!key || !validKey(key))
        return 0;
    std::string_view name = baseKey(key);
    int rc = withShared([name](SharedStore& s) { return s.watched(name) ? 1 : 0; });
    return rc == 1 ? 1 : 0;
}

int open_queue(int queueKey)
{
    clearProblem();
    if (queueKey == NVRAM_SERVICE_QUEUE_KEY)
        return sharedStore() ? kServiceQueueId : -1;
    if (queueKey != 0)
        return -1;
    return withShared([](SharedStore& s) { return s.openPrivateQueue(static_cast<int>(getpid())); });
}

int send_message(int queueId, void* message, int size, int ownQueueId)
{
    clearProblem();
    (void)ownQueueId; // the registration names the queue in the message itself
    if (!message || size < 4 || size > static_cast<int>(kMsgSize))
        return -1;
    unsigned char msg[kMsgSize] = {0};
    memcpy(msg, message, static_cast<size_t>(size));
    return withShared([queueId, &msg](SharedStore& s) {
        if (queueId != kServiceQueueId)
            return s.push(queueId, msg) ? 0 : -1;
        int32_t type;
        memcpy(&type, msg, sizeof type);
        if (type != NVRAM_MSG_REGISTER)
            return 0; // the service acts on registrations only
        int32_t id;
        memcpy(&id, msg + 4, sizeof id);
        return s.registerQueue(id) ? 0 : -1;
    });
}

int read_message(int queueId, long type, void* buffer, int size)
{
    clearProblem();
    if (!buffer || size <= 0)
        return -1;
    unsigned char msg[kMsgSize];
    int rc = withShared([&](SharedStore& s) { return s.take(queueId, type, msg) ? 0 : -1; });
    if (rc != 0)
        return -1;
    size_t n = std::min(static_cast<size_t>(size), sizeof msg);
    memcpy(buffer, msg, n);
    return static_cast<int>(n);
}

int peek_message(int queueId, long type)
{
    clearProblem();
    int rc = withShared([&](SharedStore& s) { return s.pending(queueId, type); });
    return rc > 0 ? rc : 0;
}

unsigned long nvram_commit_count(void)
{
    return commitsOf(storeFile());
}

const char* nvram_store_file(void)
{
    return storeFile().c_str();
}

const char* nvram_factory_file(void)
{
    return factoryFile().c_str();
}

const char* nvram_last_error(void)
{
    return t_problem.c_str();
}
