// Platform layer of the CWMP engine: sockets, files, threads, recursive
// locks, the wake-up event and the clocks. The rest of the engine never calls
// the operating system for these directly.
//
// Conventions: functions return 0 for success and a negative value for
// failure unless their comment says otherwise. Descriptors are plain ints; a
// socket of 0 or below and a file of 0 mean "none open", so closing such a
// value does nothing.
//
// Paths: every path given to the file functions is a device path
// ("/tmp/x", "/usr/tr069/cpe.ddb"); it is placed under the simulation root
// (qv_path) here. A path that already lies under the root is used as is.
//
// Clocks: get_sys_time and get_sys_microtime read the wall clock through the
// root's clock (qv_time), so tests that move it move the engine's time too.
// The engine's own waits follow the moved clock as well: the scheduler's
// due times and thread_sleep. A test moves the clock with
// qv_clock_shift_wall and then calls sys_clock_moved, which ends every
// wait at once so that it reads the clock again.
//
// Threads are stopped by their owners with a flag, a wake and a join; this
// layer offers no cancellation.
//
// Thread safety: every function may be called from any thread; each socket
// and file is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <pthread.h>

namespace cwmp {

// ---- time -----------------------------------------------------------------

// Wall-clock time as the engine keeps it (scheduler due times).
struct sys_time {
    uint32_t sec;  // seconds since 1970-01-01 UTC
    uint16_t msec; // 0..999
};

struct sys_microtime {
    int64_t sec;  // seconds since the epoch
    int32_t usec; // 0..999999
};

sys_time* get_sys_time(sys_time* out);
sys_microtime* get_sys_microtime(sys_microtime* out);

// ---- locks, events, threads ----------------------------------------------

// Recursive mutex: the owner may take it again and must release it as often.
struct sys_sem {
    pthread_mutex_t mtx;
};

// The engine's lock functions keep their names; inside this namespace they
// never meet the POSIX semaphore call of the same name (different arguments).
int sem_init(sys_sem* sem);
int sem_lock(sys_sem* sem);
int sem_unlock(sys_sem* sem);
int sem_delete(sys_sem* sem);

// Auto-reset wake-up event. A send while nobody waits is remembered and ends
// the next wait at once; several sends before one wait count as one.
struct sys_event {
    uint8_t signalled; // guarded by mtx
    pthread_mutex_t mtx;
    pthread_cond_t cond;
};

int event_init(sys_event* ev);
int event_send(sys_event* ev);
// Waits for a send or for ms milliseconds, whichever comes first. The result
// (0) does not tell the two apart; -1 when the mutex cannot be taken.
int event_recv(sys_event* ev, uint64_t ms);
int event_delete(sys_event* ev);
// Tests, after moving the root's clock: sends every live event, so each
// wait ends now and its owner reads the moved clock again.
void sys_clock_moved();

struct sys_thread {
    pthread_t id;
    bool valid; // false: the null handle
};

using sys_thread_fn = void (*)(void* argument);

// Starts a joinable thread running fn(argument); the result of the creation.
int thread_start(sys_thread* out, sys_thread_fn fn, void* argument);
// Sleeps ceil(ms / 1000) whole seconds (0 returns at once). A move of the
// root's clock counts as time slept (announced with sys_clock_moved).
void thread_sleep(uint64_t ms);
int thread_isself(const sys_thread* thread);
void thread_self(sys_thread* out);
// Waits for the thread to end; nothing for a null handle. The handle becomes
// null.
void thread_join(sys_thread* thread);

// Tests: replaces what thread_sleep does (nullptr restores real sleeping).
// The hook receives the milliseconds asked for.
void sys_set_sleep_hook(void (*hook)(uint64_t ms));

// ---- random numbers -------------------------------------------------------

// The process's seeded generator, used only for the session retry jitter.
// Protocol identifiers take their random bytes from qv_random_bytes.
void sys_srandom(uint32_t seed);
// A whole number from 0 to max inclusive.
uint64_t sys_random_upto(uint64_t max);

// ---- sockets --------------------------------------------------------------

int tcp_init(int* sock);
int tcp_connect(int* out, const char* host, int port);
int tcp_send(int sock, const void* data, int len);
int tcp_recv(int sock, void* buf, int size);
int tcp_bind(int* out, const char* address, int port);
int tcp_accept(int* out, int listening);
int tcp_close(int sock);

// A port above 0 is bound on the listening address (sys_listen_address).
int udp_init(int* out, int port);
int udp_sendto(int sock, const void* data, int len, const char* host, int port);
int udp_recv(int sock, void* buf, int size);
int udp_close(int sock);

// The address the device's listeners (connection requests, TR-111) bind:
// every address ("0.0.0.0") inside a network namespace a test registered
// under a "qvtest" name, else only loopback ("127.0.0.1"), so the
// simulation never listens on the host's own network.
const char* sys_listen_address();

// Waiting limits of the socket functions in milliseconds. Tests may lower
// them; the engine never changes them.
struct sys_timeouts {
    int send_ms;   // tcp_send: 30000
    int recv_ms;   // tcp_recv, udp_recv: 30000
    int accept_ms; // tcp_accept: 5000
};
extern sys_timeouts g_sys_timeouts;

// Host lookup with the engine's private resolver: a dotted IPv4 address, the
// name "localhost", or an A record asked of the name servers listed in the
// root's /etc/resolv.conf ("nameserver ADDR", optionally "ADDR:PORT" or
// "ADDR#PORT"). The host's own resolver configuration is never used.
int resolve_host(const char* host, struct sockaddr_in* out);
// Re-reads the name-server list (after a failed lookup).
int resolver_reload();

// ---- TR-143 binding of the next TCP connection -----------------------------

// Filled by the diagnostics code; read and cleared by tcp_connect.
struct sys_interface {
    char name[64];
    struct sockaddr_in addr;
};
constexpr int SYS_MAX_INTERFACES = 16;
extern sys_interface g_interface[SYS_MAX_INTERFACES];
extern std::atomic<int> g_interface_number;
// 0 none, 1 the next connection belongs to a download test, 2 to an upload test.
extern std::atomic<int> g_tr143_flag;

// Interface name and DSCP class of the running download (index 1) and upload
// (index 2) tests; index 0 is unused.
struct sys_bind_target {
    char Interface[64];
    int DSCP;
};
extern sys_bind_target g_tr143_target[3];

// Sets the socket's IP TOS byte for a DSCP class (0, 10, 18, 26, 34, 46, 48,
// 56). Another class leaves the socket alone and returns 0; otherwise the
// result of the option call.
int set_dscp(int sock, int dscp_class);

// ---- files ----------------------------------------------------------------

int file_open(int* out, const char* path, int read, int write);
int file_read(int fd, void* buf, int size);
int file_write(int fd, const void* data, int len);
int file_flush(int fd);
int file_rewind(int fd);
int file_close(int fd);
// Creates a new empty file (mode 0600) in the engine's private temporary
// directory /tmp/cwmp (mode 0700, under the root) and leaves its device path
// in buf. SYS_TMPNAME_SIZE bytes are enough. -1 when buf is too small or the
// file cannot be made.
constexpr size_t SYS_TMPNAME_SIZE = 32;
int file_mktemp(char* buf, size_t size);
int file_remove(const char* path);
long long file_size(const char* path);

// The log output in force until the agent installs its own handler: every
// line goes to the system log and to the log file under the root.
void cwmp_default_log_handler(int level, const char* text);

} // namespace cwmp
