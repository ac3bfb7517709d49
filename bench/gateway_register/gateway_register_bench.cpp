// The whole gateway with sixteen accounts on the run's own kamailio (the
// set-up of scripts/lib/sip.sh: users 1001-1016, phones provisioned, key 47
// its address), qv_chipsim beside qv_ata, 60 s registrations (key 32 = 1
// minute, or $QV_BENCH_REG_MIN). One iteration; counters:
//   first_to_16th_ms  from the first REGISTER on the wire to the 200 that
//                     completed the sixteenth account's registration (tshark
//                     on lo); also the manual time of the iteration
//   vmrss_kb, rssanon_kb, pss_kb
//                     qv_ata's memory once all sixteen read "Registered"
//                     (/proc/PID/status, /proc/PID/smaps_rollup)
//   idle_cpu_ms       CPU time of all of qv_ata's threads (the sum of their
//                     schedstat run times) over the idle period that follows
//   idle_cpu_stat_ms  the same from utime + stime (ticks; threads that ended
//                     count too)
//   idle_s            the idle period's length: $QV_BENCH_IDLE_S, else 120
//   threads           qv_ata's thread count
//   busiest_thread_ms the idle CPU time of the thread that took most
//   switches          context switches of all threads over the idle period
//                     (about one per wake-up)
//   reg_min           the registration interval in minutes (key 32):
//                     $QV_BENCH_REG_MIN, else 1
#include "GatewayHarness.h"
#include "QvAtaProcess.h"
#include "TestRoot.h"
#include "VcTestEnv.h"
#include "nvram.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <dirent.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A "Name:   value kB" line of /proc/PID/status or smaps_rollup; -1 absent.
long procField(std::string const& path, std::string const& name)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return -1;
}

// Nanoseconds on the CPU of every thread of the process.
long long cpuNs(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    long long total = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream in(dir + "/" + e->d_name + "/schedstat");
            long long run = 0;
            if (in >> run)
                total += run;
        }
        closedir(d);
    }
    return total;
}

// utime + stime of /proc/PID/stat (threads that ended included), in ms.
double statCpuMs(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream f(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && f >> field; ++i) {
        if (i == 14)
            utime = strtoull(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Per thread (by id): nanoseconds on the CPU and context switches (each
// wake-up of a waiting thread is a voluntary one).
struct ThreadUse {
    long long ns = 0;
    long long switches = 0;
};

std::map<std::string, ThreadUse> useByThread(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::map<std::string, ThreadUse> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string task = dir + "/" + e->d_name;
            ThreadUse u;
            std::ifstream in(task + "/schedstat");
            in >> u.ns;
            u.switches = procField(task + "/status", "voluntary_ctxt_switches") +
                         procField(task + "/status", "nonvoluntary_ctxt_switches");
            out[e->d_name] = u;
        }
        closedir(d);
    }
    return out;
}

int threadCount(pid_t pid)
{
    return static_cast<int>(procField("/proc/" + std::to_string(pid) + "/status", "Threads"));
}

bool allRegistered()
{
    for (int a = 0; a < 16; ++a) {
        if (qvtest::storeValue(qvtest::registrationKey(a)) != "Registered")
            return false;
    }
    return true;
}

// From the capture: the first REGISTER's time and the time of the 200 to a
// REGISTER that made the sixteenth distinct user registered; 0 when absent.
void registrationSpan(qvtest::LoCapture& capture, double& first, double& sixteenth)
{
    first = 0;
    sixteenth = 0;
    std::set<std::string> done;
    for (std::string const& line :
         capture.fields("sip.CSeq.method == \"REGISTER\"",
                        {"frame.time_epoch", "sip.Method", "sip.Status-Code", "sip.to.user"})) {
        std::stringstream f(line);
        std::string time, method, status, user;
        std::getline(f, time, '|');
        std::getline(f, method, '|');
        std::getline(f, status, '|');
        std::getline(f, user, '|');
        double t = atof(time.c_str());
        if (method == "REGISTER" && first == 0)
            first = t;
        if (status == "200" && done.insert(user).second && done.size() == 16)
            sixteenth = t;
    }
}

void BM_SixteenAccountsOnTheRunsServer(benchmark::State& state)
{
    char const* idleEnv = getenv("QV_BENCH_IDLE_S");
    int idle = idleEnv != nullptr && atoi(idleEnv) > 0 ? atoi(idleEnv) : 120;
    char const* regEnv = getenv("QV_BENCH_REG_MIN");
    int regMinutes = regEnv != nullptr && atoi(regEnv) > 0 ? atoi(regEnv) : 1;
    for (auto _ : state) {
        nvram_set("208", "1");
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_mac", "00:11:22:33:44:55\n");
        nvram_commit();
        qvtest::ChipsimDaemon chip;
        if (!chip.start()) {
            state.SkipWithError("qv_chipsim did not start");
            return;
        }
        struct Stop {
            ~Stop() { qvtest::registrarScript("qv_stop_registrar"); }
        } stopRegistrar;
        if (qvtest::registrarScript("qv_start_registrar") == "(failed)") {
            state.SkipWithError("the run's kamailio did not start");
            return;
        }
        std::string server = qvtest::storeValue("47");
        std::string kport = server.substr(server.rfind(':') + 1);
        qvtest::setKey("32", std::to_string(regMinutes));
        qvtest::setKey("40", std::to_string(qvtest::sipPortBase()));
        nvram_commit();
        qvtest::LoCapture capture;
        if (!capture.start(qvtest::root(), "udp port " + kport)) {
            state.SkipWithError("tshark did not start");
            return;
        }
        qvtest::QvAtaRun qv;
        if (!qv.start(qvtest::root() + "/stdout") || !qv.waitUntil(allRegistered, 120000, 50)) {
            state.SkipWithError("not all sixteen accounts registered");
            return;
        }
        pid_t pid = qv.pid();
        std::string proc = "/proc/" + std::to_string(pid);
        state.counters["vmrss_kb"] = static_cast<double>(procField(proc + "/status", "VmRSS"));
        state.counters["rssanon_kb"] = static_cast<double>(procField(proc + "/status", "RssAnon"));
        state.counters["pss_kb"] = static_cast<double>(procField(proc + "/smaps_rollup", "Pss"));
        state.counters["threads"] = threadCount(pid);

        long long before = cpuNs(pid);
        double statBefore = statCpuMs(pid);
        std::map<std::string, ThreadUse> threadsBefore = useByThread(pid);
        qvtest::pauseMs(idle * 1000);
        long long after = cpuNs(pid);
        double busiest = 0;
        long long switches = 0;
        for (auto const& t : useByThread(pid)) {
            auto b = threadsBefore.find(t.first);
            ThreadUse was = b != threadsBefore.end() ? b->second : ThreadUse();
            busiest = std::max(busiest, static_cast<double>(t.second.ns - was.ns) / 1e6);
            switches += t.second.switches - was.switches;
        }
        state.counters["busiest_thread_ms"] = busiest;
        state.counters["switches"] = static_cast<double>(switches);
        state.counters["idle_cpu_ms"] = static_cast<double>(after - before) / 1e6;
        state.counters["idle_cpu_stat_ms"] = statCpuMs(pid) - statBefore;
        state.counters["idle_s"] = idle;
        state.counters["reg_min"] = regMinutes;
        qv.kill();
        capture.stop();

        double first = 0, sixteenth = 0;
        registrationSpan(capture, first, sixteenth);
        if (first == 0 || sixteenth == 0) {
            state.SkipWithError("the capture holds no complete registration of sixteen accounts");
            return;
        }
        state.counters["first_to_16th_ms"] = (sixteenth - first) * 1000.0;
        state.SetIterationTime(sixteenth - first);
        chip.stop();
    }
}

BENCHMARK(BM_SixteenAccountsOnTheRunsServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
