/*
 * Gives the engine its clock, locks, events, threads, random numbers, name resolution, sockets and
 * files on top of POSIX calls. Wall time and file paths go through the qv_ functions, so a moved
 * clock or another root directory applies to the callers without their doing anything. Live events
 * are kept in one list, which lets sys_clock_moved end the waits of event_recv and thread_sleep.
 * An outgoing connection first takes up a pending TR-143 binding, then resolves the host from the
 * cached name-server list, then connects. Socket and file functions hand out descriptors through
 * an out parameter in which 0 stands for none.
 */
#include "sys.h"

#include "mem.h"
#include "qv_root.h"

#include <algorithm>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/ip.h>
#include <poll.h>
#include <random>
#include <resolv.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace cwmp {

// ---- time -----------------------------------------------------------------

namespace {

// Offset that the root's clock adds to the real wall clock. Read so that the
// second does not change between the two readings.
int64_t wall_shift()
{
    for (;;) {
        time_t before = time(nullptr);
        time_t moved = qv_time(nullptr);
        time_t after = time(nullptr);
        // If the second ticked in between, the difference could be one off: with an offset of
        // 3600, before = 100 and a qv_time read just after the tick give 3701 - 100 = 3601. Such a
        // round is thrown away and repeated.
        if (before == after)
            return static_cast<int64_t>(moved) - static_cast<int64_t>(before);
    }
}

} // namespace

// The offset is in whole seconds, so the milliseconds come straight from the real clock and stay
// in 0..999.
sys_time* get_sys_time(sys_time* out)
{
    int64_t shift = wall_shift();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    out->sec = static_cast<uint32_t>(static_cast<int64_t>(ts.tv_sec) + shift);
    out->msec = static_cast<uint16_t>(ts.tv_nsec / 1000000);
    return out;
}

// Same reading as get_sys_time, but with 64-bit seconds and microseconds 0..999999.
sys_microtime* get_sys_microtime(sys_microtime* out)
{
    int64_t shift = wall_shift();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    out->sec = static_cast<int64_t>(ts.tv_sec) + shift;
    out->usec = static_cast<int32_t>(ts.tv_nsec / 1000);
    return out;
}

// ---- locks ----------------------------------------------------------------

int sem_init(sys_sem* sem)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return rc;
    // Recursive: the thread that holds the lock may take it again, and must then unlock it as many
    // times as it locked it.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    rc = pthread_mutex_init(&sem->mtx, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

int sem_lock(sys_sem* sem) { return pthread_mutex_lock(&sem->mtx); }
int sem_unlock(sys_sem* sem) { return pthread_mutex_unlock(&sem->mtx); }
int sem_delete(sys_sem* sem) { return pthread_mutex_destroy(&sem->mtx); }

// ---- event ----------------------------------------------------------------

namespace {

// Every live event, so that a move of the root's clock can end each wait
// (the waiter then reads the moved clock again).
std::mutex g_events_mtx;
// Plain pointers, not owned: an event has to go through event_delete before its memory is
// released.
std::vector<sys_event*> g_events;

} // namespace

// The event joins the list last, when its mutex and condition variable both work, so
// sys_clock_moved cannot meet a half-built one. On -1 nothing is left to delete.
int event_init(sys_event* ev)
{
    ev->signalled = 0;
    if (pthread_mutex_init(&ev->mtx, nullptr) != 0)
        return -1;
    if (pthread_cond_init(&ev->cond, nullptr) != 0) {
        pthread_mutex_destroy(&ev->mtx);
        return -1;
    }
    std::lock_guard<std::mutex> g(g_events_mtx);
    g_events.push_back(ev);
    return 0;
}

// The list lock is held during the sends, and event_delete needs the same lock before it destroys
// anything, so no event disappears in the middle. The lock order is list first, then event;
// event_send must therefore not take the list lock.
void sys_clock_moved()
{
    std::lock_guard<std::mutex> g(g_events_mtx);
    for (sys_event* ev : g_events)
        event_send(ev);
}

int event_send(sys_event* ev)
{
    if (pthread_mutex_lock(&ev->mtx) != 0)
        return -1;
    // The flag keeps a send that comes while nobody waits, and the next event_recv returns at
    // once. Several sends before that receive count as one.
    ev->signalled = 1;
    int rc = pthread_cond_signal(&ev->cond);
    rc |= pthread_mutex_unlock(&ev->mtx);
    CWMP_TRACE("Send event");
    return rc;
}

// Waits for a send or until ms have passed, and consumes the signal. The result is 0 for a signal,
// a timeout and a spurious wakeup alike, so callers check their own condition again afterwards, as
// the loops in sched_thread and thread_sleep do.
int event_recv(sys_event* ev, uint64_t ms)
{
    if (pthread_mutex_lock(&ev->mtx) != 0)
        return -1;
    if (ev->signalled) {
        ev->signalled = 0;
        return pthread_mutex_unlock(&ev->mtx);
    }
    // The deadline is taken on the real wall clock (the condition variable's
    // clock); the root's test shift only moves what the engine reads.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Example: a clock at .9004 s and ms = 250 make total 1150, so the deadline is one second on
    // at 150 ms, plus the 0.4 ms left over below the millisecond.
    uint64_t total = static_cast<uint64_t>(now.tv_nsec / 1000000) + ms;
    struct timespec deadline;
    uint64_t secs = static_cast<uint64_t>(now.tv_sec) + total / 1000;
    const uint64_t max_secs = static_cast<uint64_t>(INT64_MAX / 2);
    deadline.tv_sec = static_cast<time_t>(std::min(secs, max_secs));
    deadline.tv_nsec = static_cast<long>((total % 1000) * 1000000 + now.tv_nsec % 1000000);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&ev->cond, &ev->mtx, &deadline);
    // The mutex is held again here, so a signal that arrived together with the timeout is cleared
    // too.
    ev->signalled = 0;
    return pthread_mutex_unlock(&ev->mtx);
}

int event_delete(sys_event* ev)
{
    {
        // Leaves the list before anything is destroyed; otherwise a clock move could send to a
        // dead event. No thread may still be waiting on the event at this point.
        std::lock_guard<std::mutex> g(g_events_mtx);
        g_events.erase(std::remove(g_events.begin(), g_events.end(), ev), g_events.end());
    }
    int rc = pthread_cond_destroy(&ev->cond);
    rc |= pthread_mutex_destroy(&ev->mtx);
    return rc;
}

// ---- threads --------------------------------------------------------------

namespace {

// Start data on the heap, because thread_start may return before the new thread has read it.
// thread_entry owns and deletes it; thread_start deletes it only when the thread could not be
// created.
struct thread_block {
    sys_thread_fn fn;
    void* argument;
};

void* thread_entry(void* p)
{
    thread_block* block = static_cast<thread_block*>(p);
    // Copied out so that the block can be freed before fn runs, which may take as long as the
    // agent lives.
    sys_thread_fn fn = block->fn;
    void* argument = block->argument;
    delete block;
    fn(argument);
    return nullptr;
}

// When set, thread_sleep calls it with the requested milliseconds and does no waiting of its own.
std::atomic<void (*)(uint64_t)> g_sleep_hook{nullptr};

} // namespace

// Returns 0 or an error number (ENOMEM, or that of pthread_create), not -1. After a failure valid
// is false, so thread_join on the handle does nothing.
int thread_start(sys_thread* out, sys_thread_fn fn, void* argument)
{
    out->valid = false;
    thread_block* block = new (std::nothrow) thread_block{fn, argument};
    if (!block)
        return ENOMEM;
    int rc = pthread_create(&out->id, nullptr, thread_entry, block);
    if (rc != 0) {
        delete block;
        return rc;
    }
    out->valid = true;
    return 0;
}

void thread_sleep(uint64_t ms)
{
    if (auto hook = g_sleep_hook.load()) {
        hook(ms);
        return;
    }
    // Rounded up to whole seconds: 1 ms sleeps 1 s, 1500 ms sleeps 2 s, and 0 returns at once.
    uint64_t secs = ms / 1000 + (ms % 1000 ? 1 : 0);
    if (secs == 0)
        return;
    // The cap of INT32_MAX seconds keeps the product within 64 bits.
    const int64_t total_ms = static_cast<int64_t>(std::min<uint64_t>(secs, INT32_MAX)) * 1000;
    // The time slept is the real time that passed plus every move of the
    // root's clock since the sleep began; a step of the host's own clock
    // changes nothing.
    const int64_t shift_at_start = wall_shift();
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // A private event that nobody sends to directly; being in the event list, it is signalled by
    // sys_clock_moved, and the loop then counts the time again.
    sys_event ev;
    bool have_event = event_init(&ev) == 0;
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Example: in a 60 s sleep, a move of the root's clock by 3600 s after 10 s makes slept
        // 3610000, which ends the sleep. A move backwards makes it longer.
        int64_t slept = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000 +
                        (wall_shift() - shift_at_start) * 1000;
        if (slept >= total_ms)
            break;
        uint64_t left = static_cast<uint64_t>(total_ms - slept);
        if (have_event) {
            event_recv(&ev, left);
        } else {
            // Without an event the rest is slept in one piece, so a clock move is noticed only
            // when nanosleep returns.
            struct timespec ts = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
            nanosleep(&ts, nullptr);
        }
    }
    if (have_event)
        event_delete(&ev);
}

void sys_set_sleep_hook(void (*hook)(uint64_t ms)) { g_sleep_hook = hook; }

int thread_isself(const sys_thread* thread)
{
    // A handle that is null or not valid matches no thread; its id is not looked at.
    return thread && thread->valid && pthread_equal(thread->id, pthread_self());
}

void thread_self(sys_thread* out)
{
    out->id = pthread_self();
    out->valid = true;
}

void thread_join(sys_thread* thread)
{
    if (!thread || !thread->valid)
        return;
    pthread_join(thread->id, nullptr);
    // Cleared so that a second join of the same handle does nothing.
    thread->valid = false;
}

// ---- random numbers -------------------------------------------------------

namespace {

// Guards both the generator and its seeded flag.
std::mutex g_random_mtx;
std::mt19937_64 g_random;
bool g_random_seeded = false;

} // namespace

// A fixed seed makes the following numbers repeatable and keeps sys_random_upto from seeding by
// itself.
void sys_srandom(uint32_t seed)
{
    std::lock_guard<std::mutex> g(g_random_mtx);
    g_random.seed(seed);
    g_random_seeded = true;
}

// Uniform over 0..max with both ends included, so max = 0 gives 0. The first call seeds the
// generator if sys_srandom has not done so.
uint64_t sys_random_upto(uint64_t max)
{
    std::lock_guard<std::mutex> g(g_random_mtx);
    if (!g_random_seeded) {
        g_random.seed(qv_random_seed());
        g_random_seeded = true;
    }
    std::uniform_int_distribution<uint64_t> dist(0, max);
    return dist(g_random);
}

// ---- resolver -------------------------------------------------------------

namespace {

// Guards the name-server list, its loaded flag and the stat record, which must change together.
std::mutex g_resolver_mtx;
std::vector<struct sockaddr_in> g_nameservers;
bool g_resolver_loaded = false;
struct stat g_resolver_stat; // of the file the list was read from

// Inode and device reveal a file replaced by renaming; size and modification time reveal one
// edited in place.
bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Accepts an IPv4 address, optionally followed by ':' or '#' and a port, with 53 as the default.
// An IPv6 address is refused, because it is cut at its first ':'.
bool parse_nameserver(const char* token, struct sockaddr_in* out)
{
    char addr[64];
    int port = 53;
    size_t len = strcspn(token, ":#");
    if (len == 0 || len >= sizeof addr)
        return false;
    memcpy(addr, token, len);
    addr[len] = 0;
    if (token[len]) {
        char* end = nullptr;
        long p = strtol(token + len + 1, &end, 10);
        // Refuses an empty port, text after the digits and numbers outside 1..65535.
        if (!end || *end || p <= 0 || p > 65535)
            return false;
        port = static_cast<int>(p);
    }
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, addr, &out->sin_addr) == 1;
}

// Reads the root's resolv.conf; false when it cannot be read.
bool load_nameservers(std::vector<struct sockaddr_in>& list, struct stat* st)
{
    std::string path = qv_path("/etc/resolv.conf");
    // Stays all zero when the file cannot be opened. resolve_host zeroes its own record when stat
    // fails, so a missing file compares as unchanged and is not tried again on every lookup.
    memset(st, 0, sizeof *st);
    FILE* f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    // Taken from the open file rather than the path, so the record belongs to the content being
    // read even if the path is replaced meanwhile.
    fstat(fileno(f), st);
    char line[512];
    while (fgets(line, sizeof line, f)) {
        char word[32];
        char value[128];
        if (sscanf(line, "%31s %127s", word, value) != 2 || strcmp(word, "nameserver") != 0)
            continue;
        struct sockaddr_in sa;
        // Entries beyond MAXNS and addresses that do not parse are skipped without failing the
        // load. The list is appended to, so callers pass an empty one.
        if (list.size() < MAXNS && parse_nameserver(value, &sa))
            list.push_back(sa);
    }
    fclose(f);
    return true;
}

// Asks the given servers for an IPv4 address and stores the first one found; -1 when there is
// none. Only sin_addr is filled, already in network byte order.
int query_a(const std::vector<struct sockaddr_in>& servers, const char* host, struct in_addr* out)
{
    struct __res_state st;
    memset(&st, 0, sizeof st);
    // Must come first: it fills the state with defaults, whose servers and options are then
    // overwritten.
    if (res_ninit(&st) != 0)
        return -1;
    // Only our own servers; no search list of the host's configuration.
    st.nscount = static_cast<int>(std::min<size_t>(servers.size(), MAXNS));
    for (int i = 0; i < st.nscount; ++i)
        st.nsaddr_list[i] = servers[static_cast<size_t>(i)];
    st.options &= ~static_cast<unsigned long>(RES_DNSRCH | RES_DEFNAMES);
    unsigned char answer[1024];
    int len = res_nquery(&st, host, ns_c_in, ns_t_a, answer, sizeof answer);
    int rc = -1;
    ns_msg msg;
    if (len > 0 && ns_initparse(answer, len, &msg) == 0) {
        // The answer section may hold other records ahead of the address, such as CNAME, so it is
        // walked until an A record of 4 bytes turns up.
        int count = ns_msg_count(msg, ns_s_an);
        for (int i = 0; i < count && rc != 0; ++i) {
            ns_rr rr;
            if (ns_parserr(&msg, ns_s_an, i, &rr) == 0 && ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4) {
                memcpy(out, ns_rr_rdata(rr), 4);
                rc = 0;
            }
        }
    }
    res_nclose(&st);
    return rc;
}

} // namespace

// Reads the file before taking the lock, so lookups are not held up by it. The cached list is
// replaced even when reading fails, and is then empty.
int resolver_reload()
{
    std::vector<struct sockaddr_in> list;
    struct stat st;
    bool ok = load_nameservers(list, &st);
    std::lock_guard<std::mutex> g(g_resolver_mtx);
    g_nameservers = list;
    g_resolver_stat = st;
    g_resolver_loaded = true;
    return ok ? 0 : -1;
}

// Tries a numeric address, then "localhost", then DNS, so the first two work without any name
// server. The port is left 0 for the caller to fill in. An empty or overlong name gives -1.
int resolve_host(const char* host, struct sockaddr_in* out)
{
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    if (!host || !*host || strlen(host) > NS_MAXDNAME - 1)
        return -1;
    if (inet_aton(host, &out->sin_addr))
        return 0;
    if (strcasecmp(host, "localhost") == 0) {
        out->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return 0;
    }
    // The list is read again whenever the file changed, so a new name-server
    // list takes effect at once (and in any case after a failed lookup).
    struct stat now;
    if (stat(qv_path("/etc/resolv.conf").c_str(), &now) != 0)
        memset(&now, 0, sizeof now);
    std::vector<struct sockaddr_in> servers;
    {
        // Locked only to refresh and copy the list. The query below runs on the copy, so a slow
        // server does not block other threads' lookups.
        std::lock_guard<std::mutex> g(g_resolver_mtx);
        if (!g_resolver_loaded || !same_file(now, g_resolver_stat)) {
            g_nameservers.clear();
            load_nameservers(g_nameservers, &g_resolver_stat);
            g_resolver_loaded = true;
        }
        servers = g_nameservers;
    }
    if (servers.empty())
        return -1;
    return query_a(servers, host, &out->sin_addr);
}

namespace {

// After a failed lookup: the name-server list is read again, so a change
// takes effect at the next attempt.
void lookup_failed(const char* host)
{
    CWMP_ERROR("Can't convert hostname address: %s", host ? host : "");
    if (resolver_reload() != 0)
        CWMP_ERROR("Call res_init fail!!");
    else
        CWMP_DEBUG("Call res_init successful!! DNS will work in next connection.");
}

// Returns what poll gives: above 0 when ready, 0 on timeout, below 0 on failure. An error or
// hang-up on the socket counts as ready, and the caller's next call on the socket then reports it.
int wait_for(int sock, short events, int ms)
{
    struct pollfd p;
    p.fd = sock;
    p.events = events;
    p.revents = 0;
    for (;;) {
        int rc = poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR)
            continue;
        return rc;
    }
}

} // namespace

// ---- TR-143 binding -------------------------------------------------------

sys_interface g_interface[SYS_MAX_INTERFACES];
// Number of entries in use in g_interface; tr143_bind clamps it to the array size before looping.
std::atomic<int> g_interface_number{0};
// 0 when no test is pending; 2 selects g_tr143_target[2], any other value g_tr143_target[1].
std::atomic<int> g_tr143_flag{0};
sys_bind_target g_tr143_target[3];

// Sets the socket's TOS byte from the table row of the class. A class without a row is logged and
// answered with 0, so the connection goes ahead unmarked; a negative result means setsockopt
// failed.
int set_dscp(int sock, int dscp_class)
{
    static const struct {
        int dscp;
        unsigned char tos;
    } dscp_map[] = {
        {0, 0x00}, {10, 0xA0}, {18, 0x90}, {26, 0xD0}, {34, 0x88}, {46, 0xB8}, {48, 0xC0}, {56, 0xE0},
    };
    CWMP_DEBUG("DSCP is %d ", dscp_class);
    for (const auto& row : dscp_map) {
        if (row.dscp == dscp_class) {
            unsigned char tos = row.tos;
            return setsockopt(sock, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
        }
    }
    CWMP_ERROR("DSCP is invalid");
    return 0;
}

// ---- sockets --------------------------------------------------------------

sys_timeouts g_sys_timeouts = {30000, 30000, 5000};

// udp_init binds to this address, so outside the test network namespace a bound UDP socket is
// reachable only from the host itself.
const char* sys_listen_address() { return qv_in_test_netns() ? "0.0.0.0" : "127.0.0.1"; }

int tcp_init(int* sock)
{
    *sock = 0;
    return 0;
}

namespace {

// Binds the socket for a pending TR-143 test. 0 to go on connecting, -1 on
// a bind or DSCP failure. The flag is consumed on every path: only the first
// connection after it was set belongs to the test.
int tr143_bind(int sock)
{
    // Read and cleared in one atomic step, so two connections opened at the same time cannot both
    // take the test's binding.
    int flag = g_tr143_flag.exchange(0);
    if (!flag)
        return 0;
    CWMP_DEBUG("Download or Upload Diagnostics's sys layer");
    int count = std::clamp(g_interface_number.load(), 0, SYS_MAX_INTERFACES);
    CWMP_DEBUG("g_interface_number => %d", count);
    const sys_bind_target& target = g_tr143_target[flag == 2 ? 2 : 1];
    for (int i = 0; i < count; ++i) {
        CWMP_DEBUG("%.64s     %.64s", g_interface[i].name, target.Interface);
        // Compares at most the size of the field, so a name that fills it without a NUL does not
        // run over the end.
        if (strncmp(g_interface[i].name, target.Interface, sizeof target.Interface) != 0)
            continue;
        if (bind(sock, reinterpret_cast<const struct sockaddr*>(&g_interface[i].addr),
                 sizeof g_interface[i].addr) != 0) {
            CWMP_WARNING("Bind error (%s)----------------------", strerror(errno));
            return -1;
        }
        int on = 1;
        if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            CWMP_DEBUG("Re use addr failed!");
            return 0;
        }
        if (set_dscp(sock, target.DSCP) < 0) {
            CWMP_ERROR("Set DSCP error!");
            return -1;
        }
        CWMP_DEBUG("Bind success!----------------------");
        return 0;
    }
    // No interface carries the target's name: the connection goes on with the source address the
    // system picks.
    return 0;
}

} // namespace

// Returns 0 with a connected socket that the caller closes with tcp_close, or -1 with *out left at
// 0 and the socket closed.
int tcp_connect(int* out, const char* host, int port)
{
    *out = 0;
    CWMP_DEBUG("Connecting to %s:%d", host ? host : "", port);
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        CWMP_ERROR("Couldn't create socket: %s", strerror(errno));
        return -1;
    }
    // The source address has to be fixed before connect, which would otherwise choose one itself.
    if (tr143_bind(sock) != 0) {
        close(sock);
        return -1;
    }
    struct sockaddr_in sa;
    if (resolve_host(host, &sa) != 0) {
        // Closed before lookup_failed, which only logs and reads the name-server list again for
        // the next attempt.
        close(sock);
        lookup_failed(host);
        return -1;
    }
    sa.sin_port = htons(static_cast<uint16_t>(port));
    int rc;
    do {
        rc = connect(sock, reinterpret_cast<const struct sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        CWMP_ERROR("Couldn't establish connection to %s:%d: %s", host, port, strerror(errno));
        close(sock);
        return -1;
    }
    *out = sock;
    return 0;
}

// Returns 0 once every byte is handed to the kernel, or -1; after -1 part of the data may already
// have gone out. With len 0 the loop body still runs once, so the socket must become writable
// within the limit.
int tcp_send(int sock, const void* data, int len)
{
    if (len < 0)
        return -1;
    // The sends do not block: a peer that stops reading while only part of
    // the data fits would otherwise hold the session for ever. The whole
    // send has the one time limit.
    const char* p = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(len);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        // Example: with send_ms 30000 and 12000 ms already spent, the next wait may last 18000 ms.
        long long remaining = g_sys_timeouts.send_ms - spent;
        if (remaining <= 0 || wait_for(sock, POLLOUT, static_cast<int>(remaining)) <= 0) {
            CWMP_ERROR("Sending timeout on socket %d", sock);
            return -1;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // whose default action ends the process.
        ssize_t sent = send(sock, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        // Nothing was sent, so the loop goes back to waiting, with the time limit still running.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (sent <= 0 && left > 0) {
            CWMP_ERROR("Sending %d bytes failed with code %d: %s", len, static_cast<int>(sent),
                       sent < 0 ? strerror(errno) : "connection closed");
            return -1;
        }
        p += sent;
        left -= static_cast<size_t>(sent);
    } while (left > 0);
    return 0;
}

// Waits once and returns what has arrived, which may be less than size. 0 stands for a timeout, a
// failed poll and a closed connection alike; -1 is an error of recv.
int tcp_recv(int sock, void* buf, int size)
{
    if (wait_for(sock, POLLIN, g_sys_timeouts.recv_ms) <= 0) {
        CWMP_ERROR("Receiving timeout on socket %d", sock);
        return 0;
    }
    return static_cast<int>(recv(sock, buf, static_cast<size_t>(std::max(size, 0)), 0));
}

// Opens a listening socket. The result tells the failed step: -1 for preparing the socket or the
// address, -2 for bind, -3 for listen.
int tcp_bind(int* out, const char* address, int port)
{
    *out = 0;
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        CWMP_ERROR("Coudt't create socket: %s", strerror(errno));
        return -1;
    }
    int on = 1;
    // Set before bind, so that a restarted agent can take the port again while old connections are
    // in TIME_WAIT.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        CWMP_ERROR("Can't set socket opt");
        close(sock);
        return -1;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Only a numeric IPv4 address is accepted; host names are not resolved here.
    if (!address || inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        CWMP_ERROR("Can't convert hostname address '%s': %s", address ? address : "", strerror(EINVAL));
        close(sock);
        if (resolver_reload() != 0)
            CWMP_ERROR("Call res_init fail!!");
        else
            CWMP_DEBUG("Call res_init successful!! DNS will work in next connection.");
        return -1;
    }
    if (bind(sock, reinterpret_cast<const struct sockaddr*>(&sa), sizeof sa) != 0) {
        CWMP_ERROR("Bind error: %s", strerror(errno));
        close(sock);
        return -2;
    }
    if (listen(sock, 1) != 0) {
        CWMP_ERROR("Listen error: %s", strerror(errno));
        close(sock);
        return -3;
    }
    *out = sock;
    return 0;
}

// Waits up to accept_ms for one connection. On -1 *out is not touched, unlike in the functions
// that clear it first.
int tcp_accept(int* out, int listening)
{
    if (wait_for(listening, POLLIN, g_sys_timeouts.accept_ms) <= 0)
        return -1;
    int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd <= 0) {
        // Descriptor 0 would read as "no socket" to the callers, so it is given back and reported
        // as a failure.
        if (fd == 0)
            close(fd);
        return -1;
    }
    *out = fd;
    return 0;
}

int tcp_close(int sock)
{
    if (sock > 0)
        close(sock);
    return 0;
}

// With a port of 0 or less the socket stays unbound, and the system gives it a port at its first
// send. -1 means no socket, -2 a failed bind.
int udp_init(int* out, int port)
{
    *out = 0;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    if (port > 0) {
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, sys_listen_address(), &sa.sin_addr);
        if (bind(sock, reinterpret_cast<const struct sockaddr*>(&sa), sizeof sa) != 0) {
            close(sock);
            return -2;
        }
    }
    *out = sock;
    return 0;
}

// Resolves the host for each datagram. Returns the bytes sent, -1 when sending fails, or -2 when
// the name does not resolve.
int udp_sendto(int sock, const void* data, int len, const char* host, int port)
{
    struct sockaddr_in sa;
    if (resolve_host(host, &sa) != 0) {
        lookup_failed(host);
        return -2;
    }
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return static_cast<int>(sendto(sock, data, static_cast<size_t>(std::max(len, 0)), MSG_NOSIGNAL,
                                   reinterpret_cast<const struct sockaddr*>(&sa), sizeof sa));
}

// Returns one datagram, cut to size if it is longer. 0 means a timeout, a failed poll or an empty
// datagram.
int udp_recv(int sock, void* buf, int size)
{
    if (wait_for(sock, POLLIN, g_sys_timeouts.recv_ms) <= 0)
        return 0;
    return static_cast<int>(recv(sock, buf, static_cast<size_t>(std::max(size, 0)), 0));
}

int udp_close(int sock) { return tcp_close(sock); }

// ---- files ----------------------------------------------------------------

namespace {

// Maps a device path into the root and leaves a path already below the root alone, so it is not
// prefixed twice. The '/' check keeps a root of "/srv/a" from matching "/srv/ab/x".
std::string root_file(const char* path)
{
    const char* root = qv_root();
    size_t n = strlen(root);
    if (strncmp(path, root, n) == 0 && path[n] == '/')
        return path;
    return qv_path(path);
}

} // namespace

int file_open(int* out, const char* path, int read, int write)
{
    *out = 0;
    if (!path || !*path)
        return -1;
    // The file is created even when opened for reading, and an existing one is not truncated:
    // writing 10 bytes over a file of 50 leaves the last 40 in place.
    int flags = O_CREAT | O_CLOEXEC;
    if (read && write)
        flags |= O_RDWR;
    else if (write)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    // Mode 0600: the files (database, transferred files) hold data only the agent reads, never programs.
    int fd = open(root_file(path).c_str(), flags, 0600);
    // Descriptor 0 is refused here because file_read and file_write take 0 as "no file".
    if (fd <= 0) {
        if (fd == 0)
            close(fd);
        return -1;
    }
    *out = fd;
    return 0;
}

// One read, so fewer bytes than size may come back; 0 is the end of the file, -1 an error.
int file_read(int fd, void* buf, int size)
{
    if (fd == 0 || size < 0)
        return -1;
    for (;;) {
        ssize_t n = read(fd, buf, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? -1 : static_cast<int>(n);
    }
}

// Goes on after short writes until all bytes are out. After -1 the file may hold part of the data.
int file_write(int fd, const void* data, int len)
{
    if (fd == 0 || len < 0)
        return -1;
    const char* p = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(len);
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

// Nothing is buffered here, since file_write passes its bytes straight to the kernel. It does not
// force them onto the disk.
int file_flush(int) { return 0; }

// A failure is reported as 1, not -1.
int file_rewind(int fd) { return lseek(fd, 0, SEEK_SET) == 0 ? 0 : 1; }

int file_close(int fd)
{
    if (fd != 0)
        close(fd);
    return 0;
}

// Creates an empty file and gives its device path, not its place below the root; file_open,
// file_size and file_remove map that path again. buf needs at least 22 bytes, 21 characters and
// the NUL. The file stays until it is removed.
int file_mktemp(char* buf, size_t size)
{
    static const char dir_device[] = "/tmp/cwmp";
    static const char name_device[] = "/tmp/cwmp/cwmp_XXXXXX";
    if (!buf || size < sizeof name_device)
        return -1;
    std::string dir = qv_path(dir_device);
    qv_make_parent_dirs(dir);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    // The directory must be a real directory of ours, private to us.
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR check.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return -1;
    if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0)
        return -1;
    std::string pattern = dir + "/cwmp_XXXXXX";
    std::vector<char> tmpl(pattern.begin(), pattern.end());
    tmpl.push_back(0);
    // Creates the file together with its unique name, so the name stays taken after the descriptor
    // is closed.
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    close(fd);
    memcpy(buf, name_device, sizeof name_device);
    // Puts the six generated characters over the X's: both offsets point 7 bytes before the end,
    // that is six characters and the NUL, here index 22 - 7 = 15.
    memcpy(buf + sizeof name_device - 7, tmpl.data() + tmpl.size() - 7, 6);
    return 0;
}

// 0, or -1 when path is null or unlink fails, which includes a file that does not exist.
int file_remove(const char* path)
{
    if (!path)
        return -1;
    return unlink(root_file(path).c_str());
}

// Size in bytes; -1 for a null path or a file that cannot be examined, so an empty file (0)
// differs from a missing one.
long long file_size(const char* path)
{
    struct stat st;
    if (!path || stat(root_file(path).c_str(), &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

// ---- default log output ---------------------------------------------------

void cwmp_default_log_handler(int level, const char* text)
{
    // A level without a case of its own is logged as an error, so an unknown one is not lost among
    // debug lines.
    int priority;
    switch (level) {
    case CWMP_LOG_TRACE:
    case CWMP_LOG_DEBUG: priority = LOG_DEBUG; break;
    case CWMP_LOG_INFO: priority = LOG_INFO; break;
    case CWMP_LOG_WARNING: priority = LOG_WARNING; break;
    default: priority = LOG_ERR; break;
    }
    qv_log_line(LOG_USER | priority, text);
}

} // namespace cwmp
