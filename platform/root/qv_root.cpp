#include "qv_root.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace {

std::string& rootStorage()
{
    static std::string root;
    return root;
}

bool g_defaultRoot = false;
std::once_flag g_rootOnce;

void initRoot()
{
    const char* env = getenv("QV_ROOT");
    std::string r;
    if (env && *env) {
        r = env;
    } else {
        char cwd[4096];
        r = getcwd(cwd, sizeof cwd) ? cwd : ".";
        r += "/.qvroot";
        g_defaultRoot = true;
    }
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    rootStorage() = r;
}

std::atomic<long> g_wallShift{0};
std::atomic<long> g_uptimeShift{0};

std::mutex g_logMutex;
char g_logIdent[100] = "qv";
int g_logFd = -1;
bool g_logDefaultNoted = false;

const char* levelWord(int pri)
{
    switch (pri & LOG_PRIMASK) {
    case LOG_EMERG: return "EMERG";
    case LOG_ALERT: return "ALERT";
    case LOG_CRIT: return "CRIT";
    case LOG_ERR: return "ERROR";
    case LOG_WARNING: return "WARNING";
    case LOG_NOTICE: return "NOTICE";
    case LOG_INFO: return "INFO";
    default: return "DEBUG";
    }
}

void writeAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

} // namespace

const char* qv_root()
{
    std::call_once(g_rootOnce, initRoot);
    return rootStorage().c_str();
}

bool qv_root_is_default()
{
    qv_root();
    return g_defaultRoot;
}

std::string qv_path(const char* devicePath)
{
    std::string p = qv_root();
    if (!devicePath || !*devicePath)
        return p;
    if (devicePath[0] != '/')
        p += '/';
    p += devicePath;
    return p;
}

std::string qv_path(const std::string& devicePath)
{
    return qv_path(devicePath.c_str());
}

bool qv_make_parent_dirs(const std::string& path)
{
    std::string dir = path;
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    dir.resize(slash);
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

time_t qv_time(time_t* out)
{
    time_t t = time(nullptr) + g_wallShift.load();
    if (out)
        *out = t;
    return t;
}

int qv_sysinfo(struct sysinfo* info)
{
    int rc = sysinfo(info);
    if (rc == 0)
        info->uptime += g_uptimeShift.load();
    return rc;
}

long qv_uptime()
{
    // The clock sysinfo() reads its uptime from (seconds since boot, a
    // started second counting as whole), read without a system call.
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
        struct sysinfo si;
        return qv_sysinfo(&si) == 0 ? si.uptime : 0;
    }
    return static_cast<long>(ts.tv_sec) + (ts.tv_nsec != 0 ? 1 : 0) + g_uptimeShift.load();
}

long qv_uptime_shift() { return g_uptimeShift.load(); }

void qv_clock_shift_wall(long seconds) { g_wallShift += seconds; }
void qv_clock_shift_uptime(long seconds) { g_uptimeShift += seconds; }
void qv_clock_reset()
{
    g_wallShift = 0;
    g_uptimeShift = 0;
}

namespace {

// Fills buf from the kernel's random source.
void kernelRandom(unsigned char* p, size_t len)
{
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The kernel source is always there on Linux; fall back on
            // /dev/urandom only if the call itself is missing.
            int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                abort();
            while (len > 0) {
                ssize_t r = read(fd, p, len);
                if (r <= 0)
                    abort();
                p += r;
                len -= static_cast<size_t>(r);
            }
            close(fd);
            return;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
}

// Small requests (identifiers, tags, seeds) are served from a per-thread
// buffer that one call to the kernel fills: every byte is handed out once.
// A forked child drops what its parent's thread had left (the parent hands
// out the same bytes).
const size_t RANDOM_BUFFER = 256;
std::atomic<unsigned long> g_forkGeneration{0};
std::once_flag g_randomForkOnce;

struct RandomBuffer {
    unsigned char bytes[RANDOM_BUFFER];
    size_t left = 0;
    unsigned long generation = 0;
};

thread_local RandomBuffer t_random;

} // namespace

void qv_random_bytes(void* buf, size_t len)
{
    unsigned char* p = static_cast<unsigned char*>(buf);
    if (len >= RANDOM_BUFFER / 2) {
        kernelRandom(p, len);
        return;
    }
    std::call_once(g_randomForkOnce, [] { pthread_atfork(nullptr, nullptr, [] { ++g_forkGeneration; }); });
    RandomBuffer& r = t_random;
    unsigned long generation = g_forkGeneration.load();
    if (r.generation != generation) {
        memset(r.bytes, 0, sizeof r.bytes);
        r.left = 0;
        r.generation = generation;
    }
    if (r.left < len) {
        kernelRandom(r.bytes, sizeof r.bytes);
        r.left = sizeof r.bytes;
    }
    unsigned char* from = r.bytes + (sizeof r.bytes - r.left);
    memcpy(p, from, len);
    memset(from, 0, len);  // handed out: not kept
    r.left -= len;
}

unsigned int qv_random_seed()
{
    unsigned int s;
    qv_random_bytes(&s, sizeof s);
    return s;
}

std::string qv_log_file()
{
    return qv_path("/var/log/messages");
}

void qv_log_ident(const char* ident)
{
    std::lock_guard<std::mutex> g(g_logMutex);
    snprintf(g_logIdent, sizeof g_logIdent, "%s", ident ? ident : "");
}

namespace {

// Whether a system logger listens: syslog(3) without one tries to connect
// again for every line (three system calls that lead nowhere). Its socket is
// looked for at most every few seconds, so a logger that starts later is
// found.
const long SYSLOG_RECHECK_S = 5;
std::atomic<long> g_syslogCheckedAt{-SYSLOG_RECHECK_S};
std::atomic<bool> g_syslogPresent{false};

// The process id of the file's lines, read once per process (a forked
// child reads its own).
int g_logPid = 0;
std::once_flag g_logPidOnce;

int logPid()
{
    std::call_once(g_logPidOnce, [] { pthread_atfork(nullptr, nullptr, [] { g_logPid = 0; }); });
    if (g_logPid == 0)
        g_logPid = static_cast<int>(getpid());
    return g_logPid;
}

bool syslogReachable()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    long now = static_cast<long>(ts.tv_sec);
    long checked = g_syslogCheckedAt.load();
    if (now - checked >= SYSLOG_RECHECK_S && g_syslogCheckedAt.compare_exchange_strong(checked, now)) {
        struct stat st;
        g_syslogPresent.store(stat(_PATH_LOG, &st) == 0 && S_ISSOCK(st.st_mode));
    }
    return g_syslogPresent.load();
}

} // namespace

void qv_log_line(int syslogPriority, const char* text)
{
    if (!text)
        text = "";
    if (syslogReachable())
        syslog(syslogPriority, "%s", text);

    std::lock_guard<std::mutex> g(g_logMutex);
    if (g_logFd < 0) {
        std::string file = qv_log_file();
        qv_make_parent_dirs(file);
        g_logFd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (g_logFd < 0)
            return;
    }
    if (qv_root_is_default() && !g_logDefaultNoted) {
        g_logDefaultNoted = true;
        char note[4200];
        int n = snprintf(note, sizeof note, "%s[%d]: WARNING: QV_ROOT is not set; using the root %s\n",
                         g_logIdent, logPid(), qv_root());
        if (n > 0)
            writeAll(g_logFd, note, std::min(static_cast<size_t>(n), sizeof note - 1));
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The date and time of day change once a second: formatted again only
    // then (localtime_r takes the time zone lock, strftime is not cheap),
    // under the log lock that already orders the lines.
    static time_t g_stampSecond = -1;
    static char g_stamp[40];
    if (ts.tv_sec != g_stampSecond) {
        struct tm tmv;
        localtime_r(&ts.tv_sec, &tmv);
        strftime(g_stamp, sizeof g_stamp, "%Y-%m-%dT%H:%M:%S", &tmv);
        g_stampSecond = ts.tv_sec;
    }
    // The whole line in one buffer on the stack and one write; a text longer
    // than the buffer (none of the programs' own lines is) goes on the heap.
    char buf[1536];
    int head = snprintf(buf, sizeof buf, "%s.%03ld %s[%d]: %s: ", g_stamp, ts.tv_nsec / 1000000L, g_logIdent,
                        logPid(), levelWord(syslogPriority));
    if (head < 0)
        return;
    size_t used = std::min(static_cast<size_t>(head), sizeof buf - 1);
    size_t len = strlen(text);
    if (used + len + 1 <= sizeof buf) {
        memcpy(buf + used, text, len);
        buf[used + len] = '\n';
        writeAll(g_logFd, buf, used + len + 1);
        return;
    }
    std::string line;
    line.reserve(used + len + 1);
    line.append(buf, used);
    line.append(text, len);
    line += '\n';
    writeAll(g_logFd, line.data(), line.size());
}

void qv_reboot_standin(const char* kind)
{
    if (!kind)
        kind = "reboot";
    char msg[200];
    snprintf(msg, sizeof msg, "host simulation: device %s requested; the host is not rebooted", kind);
    qv_log_line(LOG_USER | LOG_CRIT, msg);
    std::string file = qv_path("/var/run/reboot.requested");
    qv_make_parent_dirs(file);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char line[120];
        int n = snprintf(line, sizeof line, "%s %d\n", kind, static_cast<int>(getpid()));
        if (n > 0)
            writeAll(fd, line, static_cast<size_t>(n));
        fsync(fd);
        close(fd);
    }
}

bool qv_pid_is(pid_t pid, const char* comm)
{
    if (pid <= 1 || !comm)
        return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (!f)
        return false;
    char buf[64] = {0};
    bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (!ok)
        return false;
    buf[strcspn(buf, "\n")] = 0;
    // /proc/PID/comm holds at most 15 characters of the name.
    return strncmp(buf, comm, 15) == 0;
}

bool qv_in_test_netns()
{
    struct stat own;
    if (stat("/proc/thread-self/ns/net", &own) != 0)
        return false;
    struct stat names;
    if (stat("/run/netns", &names) != 0)
        return false;
    // The answer of the last look, kept per thread while the thread's
    // namespace and the list of named namespaces (the folder's change time)
    // stay the same: the media set-up asks several times per call.
    struct Seen {
        bool valid = false;
        ino_t ino = 0;
        dev_t dev = 0;
        struct timespec changed {};
        bool inside = false;
    };
    thread_local Seen seen;
    if (seen.valid && seen.ino == own.st_ino && seen.dev == own.st_dev &&
        seen.changed.tv_sec == names.st_mtim.tv_sec && seen.changed.tv_nsec == names.st_mtim.tv_nsec)
        return seen.inside;
    DIR* dir = opendir("/run/netns");
    if (!dir)
        return false;
    const char prefix[] = "qvtest";
    bool inside = false;
    while (struct dirent* entry = readdir(dir)) {
        if (strncmp(entry->d_name, prefix, sizeof prefix - 1) != 0)
            continue;
        std::string path = std::string("/run/netns/") + entry->d_name;
        struct stat ns;
        if (stat(path.c_str(), &ns) == 0 && ns.st_ino == own.st_ino && ns.st_dev == own.st_dev) {
            inside = true;
            break;
        }
    }
    closedir(dir);
    seen.valid = true;
    seen.ino = own.st_ino;
    seen.dev = own.st_dev;
    seen.changed = names.st_mtim;
    seen.inside = inside;
    return inside;
}

uint32_t qv_loopback_wan_address(const char* device, const char* text)
{
    if (!device || strcmp(device, "lo") != 0 || !text)
        return 0;
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
        return 0;
    return a.s_addr;
}
