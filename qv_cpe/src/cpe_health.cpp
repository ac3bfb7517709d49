/*
 * Reads memory and processor figures from the proc files and obtains an ACS URL through the
 * device's DHCP client. The memory check publishes its last totals in two atomics, which the
 * memory getter later answers without touching the file again. The CPU check keeps running tick
 * counters between calls and logs a share computed from the difference of two passes, so one pass
 * alone yields no percentage. Discovery signals the DHCP client, polls the store for the URL and
 * hands it to the engine.
 */
#include "cpe_health.h"

#include "cpe_func.h"
#include "cpe_handlers.h"
#include "cpe_proc.h"
#include "cwmp/variables.h"
#include "nvram.h"
#include "qv_root.h"

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace cpe {

namespace {

// Both hold the kilobyte figures of the last cpe_mem_check that opened the file, and are 0 until
// the first one.
std::atomic<unsigned> g_mem_total{0};
std::atomic<unsigned> g_mem_free{0};
// Clock ticks since boot, as the kernel counts them. The process counters and the system total
// share that unit, so their ratio needs no conversion.
long long g_cpe_ticks = 0;
long long g_ata_ticks = 0;
long long g_sys_ticks = 0;
long long g_prev_cpe_ticks = 0;
long long g_prev_ata_ticks = 0;
long long g_prev_sys_ticks = 0;
// Stays 1 until a pass reaches its end, because the first pass has nothing earlier to subtract.
int g_first_run = 1;
int g_interval = 0;
void (*g_discovery_wait)() = nullptr;

// The whole file (at most max bytes) as text; false when it cannot be opened.
bool read_small(const std::string& path, char* buf, size_t max)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    // The terminator goes to buf[n] and n can equal max, so buf must have room for max + 1 bytes.
    // Callers pass sizeof - 1 for this reason.
    size_t n = fread(buf, 1, max, f);
    buf[n] = 0;
    fclose(f);
    return true;
}

} // namespace

int& cpe_cpu_interval() { return g_interval; }

void cpe_set_discovery_wait(void (*wait)()) { g_discovery_wait = wait; }

// Adds up the reclaimable parts of memory and compares them with the total. The figures are
// published before the total is checked, so the getter sees them even when the result is 0 for
// lack of a total.
int cpe_mem_check()
{
    FILE* f = fopen(cpe_proc_path("meminfo").c_str(), "r");
    if (!f) {
        CWMP_WARNING("Open /proc/meminfo faiiled");
        return 0;
    }
    unsigned long total = 0, mem_free = 0, buffers = 0, cached = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        unsigned long* target = nullptr;
        if (strncmp(line, "MemTotal", 8) == 0)
            target = &total;
        else if (strncmp(line, "MemFree", 7) == 0)
            target = &mem_free;
        else if (strncmp(line, "Buffers", 7) == 0)
            target = &buffers;
        else if (strncmp(line, "Cached", 6) == 0)
            target = &cached;
        if (target) {
            const char* p = strchr(line, ':');
            *target = p ? strtoul(p + 1, nullptr, 10) : 0;
        }
        // The kernel prints MemTotal, MemFree and Buffers ahead of Cached, so nothing needed
        // follows this line.
        if (strstr(line, "Cached"))
            break;
    }
    fclose(f);
    unsigned long available = mem_free + buffers + cached;
    g_mem_total = static_cast<unsigned>(total);
    g_mem_free = static_cast<unsigned>(available);
    if (total == 0)
        return 0;
    // With a total of 1000000, 50000 available gives 0.05 and reports a shortage, while 200000
    // gives 0.2 and does not.
    float share = static_cast<float>(available) / static_cast<float>(total);
    return share < 0.1f ? 1 : 0;
}

int get_mem_info(cwmp_engine* engine, uint16_t, const char* name)
{
    if (!name) {
        CWMP_ERROR("pn is NULL");
        return -1;
    }
    // The parameter is recognised by a part of its name, so the object path in front of it does
    // not matter.
    unsigned value;
    if (strstr(name, "MemoryStatus.Total")) {
        value = g_mem_total;
    } else if (strstr(name, "MemoryStatus.Free")) {
        value = g_mem_free;
    } else {
        cwmp::cwmp_retui(engine, 0);
        CWMP_ERROR("pn = %s is error", name);
        return -1;
    }
    CWMP_DEBUG("%s is %d", name, static_cast<int>(value));
    return cwmp::cwmp_retui(engine, value);
}

int get_cpu_info(cwmp_engine* engine, uint16_t, const char* name)
{
    if (!name) {
        CWMP_ERROR("pn is NULL");
        return -1;
    }
    if (!strstr(name, "ProcessStatus.CPUUsage") && !strstr(name, "ProcessStatus.ProcessNumberOfEntries")) {
        CWMP_ERROR("pn = %s is error", name);
        return -1;
    }
    CWMP_DEBUG("%s is %d", name, 0);
    return cwmp::cwmp_retui(engine, 0);
}

// Takes one sample of the system's and the two processes' ticks and logs their share of the time
// since the previous sample. The caller sees only success or failure; the percentages go to the
// log alone.
int cpe_cpu_check(cwmp_engine*)
{
    char text[32];
    nvram_get_data("cpe_cpu_check", text, sizeof text);
    // An absent key leaves the zeroed buffer empty, which atoi reads as 0, so the check is off by
    // default.
    if (atoi(text) == 0) {
        CWMP_DEBUG("CPU check is disable");
        return 1;
    }
    // The last sample must be saved before the counters are cleared, since the process ticks are
    // summed up from 0 again below. The system total is assigned rather than summed and needs no
    // clearing.
    g_prev_cpe_ticks = g_cpe_ticks;
    g_prev_ata_ticks = g_ata_ticks;
    g_prev_sys_ticks = g_sys_ticks;
    g_cpe_ticks = 0;
    g_ata_ticks = 0;
    // One static buffer serves the system file and then each process file, so this function must
    // not run twice at once.
    static char buf[4096];
    std::string stat = cpe_proc_path("stat");
    if (!read_small(stat, buf, sizeof buf - 1)) {
        CWMP_ERROR("open %s error", "/proc/stat");
        return 1;
    }
    // The blank after "cpu" selects the line for all processors together and rejects "cpu0" and
    // its siblings.
    if (strncmp(buf, "cpu", 3) == 0 && (buf[3] == ' ' || buf[3] == '\t')) {
        long long v[7] = {};
        char* p = buf + 3;
        // Each number is parsed from where the previous one ended. If the line has fewer than
        // seven, the remaining values become 0.
        for (long long& value : v) {
            char* end = nullptr;
            value = strtoll(p, &end, 10);
            p = end;
        }
        CWMP_TRACE("user(%lld)", v[0]);
        CWMP_TRACE("nice(%lld)", v[1]);
        CWMP_TRACE("system(%lld)", v[2]);
        CWMP_TRACE("idle(%lld)", v[3]);
        CWMP_TRACE("iowait(%lld)", v[4]);
        CWMP_TRACE("irq(%lld)", v[5]);
        CWMP_TRACE("softirq(%lld)", v[6]);
        // Idle and I/O wait time are included, so the sum grows with elapsed time on all
        // processors and 100 percent means the whole machine.
        long long sum = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6];
        g_sys_ticks = sum;
        CWMP_DEBUG("system total time => %d", static_cast<int>(sum));
    }
    DIR* dir = opendir(cpe_proc_path("").c_str());
    if (!dir) {
        CWMP_ERROR("Open dir(%s) failed!", "/proc/");
        return 1;
    }
    nvram_get_data("cpe_cpu_check_interval", text, sizeof text);
    // An absent key gives 5 silently, "3" gives 5 with a warning, and "60" gives 60. The countdown
    // is set before the scan, so it holds even if a process file then fails.
    int interval = text[0] ? atoi(text) : 5;
    CWMP_DEBUG("interval => %s, intval => %d", text, interval);
    if (interval < 5) {
        if (text[0])
            CWMP_WARNING("Interval(%d) is Invalid", interval);
        interval = 5;
    }
    g_interval = interval;
    while (struct dirent* entry = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        std::string path = cpe_proc_path((std::string(entry->d_name) + "/stat").c_str());
        if (!read_small(path, buf, sizeof buf - 1)) {
            CWMP_ERROR("read file (%s) failed!", path.c_str());
            closedir(dir);
            return 1;
        }
        CWMP_TRACE("buf =====> %s", buf);
        // The command may itself contain blanks or parentheses, so it is taken from the first '('
        // to the last ')'. Counting fields from the start of the line would go wrong there.
        const char* open = strchr(buf, '(');
        const char* close = strrchr(buf, ')');
        if (!open || !close || close < open)
            continue;
        std::string command(open + 1, static_cast<size_t>(close - open - 1));
        CWMP_TRACE("command => %s", command.c_str());
        // A part of the command is enough to match, and several matching processes add to the same
        // counter.
        long long* target = command.find("qv_cpe") != std::string::npos   ? &g_cpe_ticks
                            : command.find("qv_ata") != std::string::npos ? &g_ata_ticks
                                                                          : nullptr;
        if (!target)
            continue;
        // Fields 3 onwards follow the command; utime and stime are 14 and 15.
        const char* p = close + 1;
        long long utime = 0, stime = 0;
        // In "12 (qv_cpe) S 1 ..." the walk starts behind the ')' with "S" as field 3. A short
        // line ends the loop early and leaves the missing times at 0.
        for (int field = 3; field <= 15 && *p; ++field) {
            while (*p == ' ')
                ++p;
            if (field == 14)
                utime = atoll(p);
            if (field == 15)
                stime = atoll(p);
            while (*p && *p != ' ')
                ++p;
        }
        *target += utime + stime;
    }
    closedir(dir);
    if (!g_first_run) {
        long long span = g_sys_ticks - g_prev_sys_ticks;
        CWMP_DEBUG("cpe: %d, %d", static_cast<int>(g_prev_cpe_ticks), static_cast<int>(g_cpe_ticks));
        CWMP_DEBUG("Current CPU usage of qv_cpe, qv_gui, qv_phone");
        CWMP_DEBUG("+----------+---------+");
        // Process ticks can fall only when a process ended or was replaced, so no share is
        // computed then. The test on span also prevents a division by zero. Ticks going from 100
        // to 150 over a span of 1000 print 5.000%.
        if (g_cpe_ticks < g_prev_cpe_ticks || span <= 0)
            CWMP_DEBUG("| qv_cpe   | stopped  |");
        else
            CWMP_DEBUG("| qv_cpe   | %.3lf%% |", 100.0 * static_cast<double>(g_cpe_ticks - g_prev_cpe_ticks) /
                                                     static_cast<double>(span));
        if (g_ata_ticks < g_prev_ata_ticks || span <= 0)
            CWMP_DEBUG("| qv_ata    | stopped  |");
        else
            CWMP_DEBUG("| qv_ata | %.3lf%% |", 100.0 * static_cast<double>(g_ata_ticks - g_prev_ata_ticks) /
                                                  static_cast<double>(span));
        CWMP_DEBUG("+----------+---------+");
    }
    g_first_run = 0;
    return 0;
}

int cpe_redicover_dhcp()
{
    char text[32] = "";
    if (!read_small(qv_path(CPE_DHCP_PID_FILE), text, sizeof text - 1))
        return -1;
    long pid = strtol(text, nullptr, 10);
    // An empty file parses as 0. To kill, 0 and negative values mean process groups, and 1 is
    // init, so these are refused. The name check guards against a stale file whose pid now belongs
    // to another process.
    if (pid <= 1 || !qv_pid_is(static_cast<pid_t>(pid), "udhcpc"))
        return -1;
    CWMP_DEBUG("Get pid: %s %d", "udhcpc", static_cast<int>(pid));
    return kill(static_cast<pid_t>(pid), SIGUSR2);
}

// Returns 0 also when discovery is switched off, so 0 does not prove that a URL was found.
int cpe_acs_discovery(int force)
{
    if (!is_acs_discovery_enabled()) {
        CWMP_DEBUG("The ACS Discovery function is disabled.");
        return 0;
    }
    char url[256];
    nvram_get_data("ACSURL", url, sizeof url);
    if (!url[0] || force == 1) {
        // The result is ignored: the key is still polled when no client could be signalled.
        cpe_redicover_dhcp();
        url[0] = 0;
        for (int i = 0; i < 30 && !url[0]; ++i) {
            if (g_discovery_wait)
                g_discovery_wait();
            else
                sleep(1);
            nvram_get_data("ACSURL", url, sizeof url);
        }
        if (!url[0])
            return -1;
    }
    // Before start-up has set the engine there is nowhere to store the URL, and finding it still
    // counts as success.
    if (g_cwmp)
        cwmp::special_spv(g_cwmp, cwmp::CWMP_SPECIAL_ACS_URL, url, 0);
    return 0;
}

} // namespace cpe
