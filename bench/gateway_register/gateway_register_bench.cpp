// The whole gateway with sixteen digest accounts on the run's own kamailio
// (the set-up of scripts/lib/sip.sh: users 1001-1016, phones provisioned,
// key 47 its address), qv_chipsim beside qv_ata, and baresip with the same
// sixteen accounts on the same server, measured side by side in the same
// run. Runs ($QV_BENCH_RUNS, default 5) one after another, each run:
//
//   1. One-hour registrations (key 32 = 60; baresip regint=3600). qv_ata
//      starts; then baresip. For each, from its own start:
//        - CPU before its first REGISTER reached the server, and CPU until
//          the server had accepted all sixteen accounts (qv_ata's CPU only:
//          the chip simulator runs apart);
//        - RssAnon and Pss once all sixteen are registered;
//      then both idle side by side for $QV_BENCH_IDLE_S (default 120) s:
//      CPU over that time, scaled to 120 s.
//   2. One-minute registrations (key 32 = 1; regint=60): both start, all
//      sixteen registered, then $QV_BENCH_ROUNDS (default 4) rounds of 60 s:
//        - idle CPU per 120 s with the refreshes;
//        - CPU per refresh exchange (REGISTER, 401, REGISTER, 200): the
//          CPU above the one-hour idle of the same run, divided by the
//          refreshes the server accepted from the program in that time;
//        - RssAnon growth from the end of the first round to the end of the
//          last (the first round's refreshes make what stays).
//
// A third column, "floor", is what the gateway's fixed design costs on this
// machine with nothing else done, measured by pacing_floor during each run's
// idle period: the idle wake-ups of its threads (sixteen stack loops capped
// at 15 s, the 1 s signalling pass, the 3 s device poll, the event bus's
// 3 s wait), the seven thread wake-ups of one refresh exchange, and the
// round trips of qv_ata's chip requests until registered (the count from
// the chip simulator).
//
// CPU is the process's own (all threads, ended ones too) from its CPU clock
// (clock_getcpuclockid), not wall time: the machine may be loaded. The
// registrations are followed in the server's log (one "qv-register" line
// per accepted REGISTER, with its source port). The table at the end gives
// each figure's median [lowest-highest] over the runs, with the load
// average. qv_ata logs at INFO as in scripts/run ($QV_BENCH_LOG_LEVEL: the
// value of key 208, 1 for DEBUG). $QV_BINARY_DIR picks another build's
// qv_ata (a baseline measured in the same run from a second process).
//
// Every process the benchmark starts ends with it: qv_ata, qv_chipsim,
// baresip and kamailio with its workers, also after a failed step or a
// termination signal (SIGINT, SIGTERM, SIGHUP end the run's waits).
#include "BaresipPeer.h"
#include "GatewayHarness.h"
#include "QvAtaProcess.h"
#include "SideBySide.h"
#include "TestRoot.h"
#include "VcTestEnv.h"
#include "nvram.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A termination signal (SIGINT, SIGTERM, SIGHUP) ends the benchmark's waits:
// the run stops through its normal way out, which ends every process it
// started.
volatile sig_atomic_t g_stop = 0;

void onStopSignal(int)
{
    g_stop = 1;
}

void catchStopSignals()
{
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

// Sleeps ms, or less when a stop signal came; false then.
bool pause(int ms)
{
    for (int left = ms; left > 0 && !g_stop; left -= 200)
        usleep(static_cast<useconds_t>(std::min(left, 200)) * 1000);
    return !g_stop;
}

int envInt(char const* name, int fallback)
{
    char const* v = getenv(name);
    return v != nullptr && atoi(v) > 0 ? atoi(v) : fallback;
}

double wallNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time of every thread of the process, ended ones included, in ms; -1
// when it cannot be read.
double cpuMs(pid_t pid)
{
    clockid_t clock;
    timespec ts{};
    if (pid <= 0 || clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0)
        return -1;
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A "Name:   value kB" line of /proc/PID/status or smaps_rollup; -1 absent.
long procField(pid_t pid, std::string const& file, std::string const& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return -1;
}

// A UDP port on 127.0.0.1 free now (the kernel's pick).
int freeUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// The server's log: REGISTERs received and accepted per source port.
class ServerLog {
public:
    std::string path;

    size_t size() const
    {
        std::ifstream in(path, std::ios::ate);
        return in ? static_cast<size_t>(in.tellg()) : 0;
    }

    struct Seen {
        int received = 0;           // REGISTERs that reached the server
        std::set<std::string> users;  // users whose REGISTER was accepted
        int accepted = 0;           // accepted REGISTERs
    };

    // What came from address:[lo, hi] between two offsets of the log.
    Seen between(size_t from, size_t to, std::string const& address, int lo, int hi) const
    {
        Seen s;
        std::string const source = " src=" + address + ":";
        std::ifstream in(path);
        in.seekg(static_cast<std::streamoff>(from));
        std::string line;
        size_t at = from;
        while (at < to && std::getline(in, line)) {
            at += line.size() + 1;
            size_t src = line.find(source);
            if (src == std::string::npos)
                continue;
            int port = atoi(line.c_str() + src + source.size());
            if (port < lo || port > hi)
                continue;
            if (line.find("qv-recv REGISTER ") != std::string::npos)
                ++s.received;
            size_t user = line.find("qv-register user=");
            if (user != std::string::npos) {
                ++s.accepted;
                s.users.insert(line.substr(user + 17, line.find(' ', user + 17) - user - 17));
            }
        }
        return s;
    }
};

// One program under measurement: how it starts, the ports it sends from.
struct Program {
    std::string name;
    std::function<bool(int regSeconds)> start;  // false: did not start
    std::function<pid_t()> pid;
    std::function<void()> stop;
    std::string address = "127.0.0.1";  // the address it sends from
    int portLo = 0;
    int portHi = 0;
};

// From a program's start: CPU at its first REGISTER and once the server
// accepted all sixteen accounts (the log looked at every 10 ms); false
// when that did not happen within 90 s.
struct StartFigures {
    double cpuBeforeFirstMs = std::nan("");
    double cpuRegisteredMs = std::nan("");
    double firstTo16thMs = std::nan("");
};

bool startAndRegister(Program& p, ServerLog const& log, int regSeconds, StartFigures& f, std::string& error)
{
    size_t from = log.size();
    if (!p.start(regSeconds)) {
        error = p.name + " did not start";
        return false;
    }
    double first = 0;
    for (double until = wallNow() + 90; wallNow() < until && !g_stop;) {
        double cpu = cpuMs(p.pid());
        ServerLog::Seen s = log.between(from, log.size(), p.address, p.portLo, p.portHi);
        if (s.received > 0 && std::isnan(f.cpuBeforeFirstMs)) {
            f.cpuBeforeFirstMs = cpu;
            first = wallNow();
        }
        if (s.users.size() == 16) {
            f.cpuRegisteredMs = cpuMs(p.pid());
            f.firstTo16thMs = (wallNow() - first) * 1000;
            return true;
        }
        usleep(10000);
    }
    error = p.name + ": not all sixteen accounts registered within 90 s";
    return false;
}

std::string const FIG_REFRESH = "CPU per refresh exchange (ms)";
std::string const FIG_START = "CPU from start to 16 registered (ms)";
std::string const FIG_BEFORE_FIRST = "  of which before the first REGISTER (ms)";
std::string const FIG_IDLE_HOUR = "idle CPU per 120 s, 16 registered, 1 h registrations (ms)";
std::string const FIG_IDLE_MINUTE = "idle CPU per 120 s, 60 s registrations (ms)";
std::string const FIG_ANON = "RssAnon with 16 registered (kB)";
std::string const FIG_PSS = "Pss with 16 registered (kB)";
std::string const FIG_GROWTH = "RssAnon growth over the rounds after the first (kB)";
std::string const FIG_GROWTH_ALL = "RssAnon growth from registered to the last round (kB)";
std::string const FIG_SPAN = "first REGISTER to 16th registered, wall (ms)";
std::string const FIG_THREADS = "threads";
std::string const FIG_CHIP_REQUESTS = "chip requests until 16 registered";
std::string const FIG_CHIP_FLOOR = "  their round trips alone (ms)";

// The chip simulator's count of requests received; -1 unknown.
long chipRequests()
{
    std::string stats = qvtest::control("chip stats");
    size_t at = stats.find("requests=");
    return at == std::string::npos ? -1 : atol(stats.c_str() + at + 9);
}

std::string floorProgram()
{
    char const* env = getenv("QV_BENCH_FLOOR");
    return env != nullptr && *env != 0 ? env : qvtest::binary("bench/gateway_register/pacing_floor");
}

// "name value" lines of the floor program's output.
std::map<std::string, double> floorFigures(std::string const& path)
{
    std::map<std::string, double> out;
    std::ifstream in(path);
    std::string name;
    double value = 0;
    while (in >> name >> value)
        out[name] = value;
    return out;
}

void BM_SideBySideWithBaresip(benchmark::State& state)
{
    int const runs = envInt("QV_BENCH_RUNS", 5);
    int const idle = envInt("QV_BENCH_IDLE_S", 120);
    int const rounds = envInt("QV_BENCH_ROUNDS", 4);
    char const* levelEnv = getenv("QV_BENCH_LOG_LEVEL");
    std::string level = levelEnv != nullptr && *levelEnv != 0 ? levelEnv : "2";

    SideBySide table({"qv_ata", "baresip", "floor"});
    table.target(FIG_REFRESH, "<= 0.3");
    table.target(FIG_START, "<= 60");
    table.target(FIG_BEFORE_FIRST, "");
    table.target(FIG_CHIP_REQUESTS, "");
    table.target(FIG_CHIP_FLOOR, "");
    table.target(FIG_IDLE_HOUR, "<= 25");
    table.target(FIG_IDLE_MINUTE, "<= 50");
    table.target(FIG_ANON, "<= 2200");
    table.target(FIG_PSS, "<= 5500");
    table.target(FIG_GROWTH, "flat");
    table.target(FIG_GROWTH_ALL, "");
    table.target(FIG_SPAN, "");
    table.target(FIG_THREADS, "");

    for (auto _ : state) {
        // The run's SIP server, stopped on every way out.
        struct StopRegistrar {
            ~StopRegistrar() { qvtest::registrarScript("qv_stop_registrar"); }
        } stopRegistrar;
        nvram_set("208", level.c_str());
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_mac", "00:11:22:33:44:55\n");
        nvram_commit();
        std::string logPath = qvtest::registrarScript("qv_start_registrar");
        if (logPath == "(failed)") {
            state.SkipWithError("the run's kamailio did not start");
            return;
        }
        while (!logPath.empty() && (logPath.back() == '\n' || logPath.back() == ' '))
            logPath.pop_back();
        ServerLog log{logPath};
        std::string server = qvtest::storeValue("47");
        std::string password = qvtest::readFile(qvtest::root() + "/.host/kamailio.password");
        while (!password.empty() && password.back() == '\n')
            password.pop_back();
        int base = qvtest::sipPortBase();
        qvtest::setKey("40", std::to_string(base));
        nvram_commit();

        // qv_ata with the chip beside it.
        qvtest::ChipsimDaemon* chip = nullptr;
        qvtest::QvAtaRun qv;
        Program qvProgram;
        qvProgram.name = "qv_ata";
        // The gateway sends from its own WAN address (the run's set-up gives
        // it one on loopback), baresip from 127.0.0.1.
        std::string wan = qvtest::storeValue("wan_address");
        if (!wan.empty() && wan != "(absent)")
            qvProgram.address = wan;
        qvProgram.portLo = base;
        qvProgram.portHi = base + 31;
        qvProgram.start = [&](int regSeconds) {
            qvtest::setKey("32", std::to_string(regSeconds / 60));
            nvram_commit();
            chip = new qvtest::ChipsimDaemon;
            if (!chip->start())
                return false;
            return qv.start(qvtest::root() + "/stdout");
        };
        qvProgram.pid = [&] { return qv.pid(); };
        qvProgram.stop = [&] {
            qv.kill();
            delete chip;
            chip = nullptr;
        };

        // baresip with the same sixteen accounts.
        qvtest::BaresipPeer* baresip = nullptr;
        int bsPort = freeUdpPort();
        Program bsProgram;
        bsProgram.name = "baresip";
        bsProgram.portLo = bsPort;
        bsProgram.portHi = bsPort;
        bsProgram.start = [&](int regSeconds) {
            baresip = new qvtest::BaresipPeer(qvtest::makeRootDir("baresip"));
            for (int a = 0; a < 16; ++a)
                baresip->accounts.push_back("<sip:" + qvtest::userOfPort(a) + "@" + server +
                                            ">;auth_pass=" + password + ";regint=" + std::to_string(regSeconds) +
                                            ";answermode=auto;audio_codecs=pcmu,pcma");
            return baresip->start(bsPort, freeUdpPort());
        };
        bsProgram.pid = [&] { return baresip != nullptr ? baresip->pid() : -1; };
        bsProgram.stop = [&] {
            delete baresip;
            baresip = nullptr;
        };
        struct StopBoth {
            Program& a;
            Program& b;
            ~StopBoth()
            {
                a.stop();
                b.stop();
            }
        } stopBoth{qvProgram, bsProgram};
        std::vector<Program*> both = {&qvProgram, &bsProgram};

        for (int run = 0; run < runs; ++run) {
            std::string error;
            // 1. One-hour registrations: start-up, memory, idle.
            std::map<std::string, double> idleHour;
            long chipAtRegistered = 650;
            for (Program* p : both) {
                StartFigures f;
                if (!startAndRegister(*p, log, 3600, f, error)) {
                    state.SkipWithError(error.c_str());
                    return;
                }
                if (p == &qvProgram) {
                    chipAtRegistered = chipRequests();
                    table.add(FIG_CHIP_REQUESTS, p->name, static_cast<double>(chipAtRegistered));
                }
                table.add(FIG_START, p->name, f.cpuRegisteredMs);
                table.add(FIG_BEFORE_FIRST, p->name, f.cpuBeforeFirstMs);
                table.add(FIG_SPAN, p->name, f.firstTo16thMs);
                pause(1000);
                table.add(FIG_ANON, p->name, static_cast<double>(procField(p->pid(), "status", "RssAnon")));
                table.add(FIG_PSS, p->name, static_cast<double>(procField(p->pid(), "smaps_rollup", "Pss")));
                table.add(FIG_THREADS, p->name, static_cast<double>(procField(p->pid(), "status", "Threads")));
            }
            // The floor: the same wake-ups and hand-offs with nothing else
            // done, measured meanwhile.
            qvtest::ChildProcess floorRun;
            std::string floorOut = qvtest::root() + "/pacing_floor.out";
            floorRun.start({floorProgram(), std::to_string(idle), "64", std::to_string(chipAtRegistered)},
                           floorOut);
            double cpu0[2] = {cpuMs(qvProgram.pid()), cpuMs(bsProgram.pid())};
            if (!pause(idle * 1000)) {
                state.SkipWithError("stopped by a signal");
                return;
            }
            for (int i = 0; i < 2; ++i) {
                idleHour[both[i]->name] = (cpuMs(both[i]->pid()) - cpu0[i]) * 120.0 / idle;
                table.add(FIG_IDLE_HOUR, both[i]->name, idleHour[both[i]->name]);
            }
            table.sampleLoad();
            for (Program* p : both)
                p->stop();
            floorRun.wait(120000);
            std::map<std::string, double> floor = floorFigures(floorOut);
            table.add(FIG_IDLE_HOUR, "floor", floor.count("idle_ms_per_120s") ? floor["idle_ms_per_120s"] : NAN);
            table.add(FIG_REFRESH, "floor", floor.count("exchange_ms") ? floor["exchange_ms"] : NAN);
            if (floor.count("chip_request_ms"))
                table.add(FIG_CHIP_FLOOR, "floor", floor["chip_request_ms"] * chipAtRegistered);

            // 2. One-minute registrations: refreshes, their CPU, memory growth.
            for (Program* p : both) {
                StartFigures f;
                if (!startAndRegister(*p, log, 60, f, error)) {
                    state.SkipWithError(error.c_str());
                    return;
                }
            }
            size_t logFrom = log.size();
            double start[2] = {cpuMs(qvProgram.pid()), cpuMs(bsProgram.pid())};
            long anonAfterFirst[2] = {0, 0};
            long anonStart[2] = {procField(qvProgram.pid(), "status", "RssAnon"),
                                 procField(bsProgram.pid(), "status", "RssAnon")};
            for (int r = 1; r <= rounds; ++r) {
                if (!pause(60000)) {
                    state.SkipWithError("stopped by a signal");
                    return;
                }
                for (int i = 0; i < 2 && r == 1; ++i)
                    anonAfterFirst[i] = procField(both[i]->pid(), "status", "RssAnon");
            }
            size_t logTo = log.size();
            for (int i = 0; i < 2; ++i) {
                Program& p = *both[i];
                double scale = 120.0 / (rounds * 60.0);
                double perIdle = (cpuMs(p.pid()) - start[i]) * scale;
                int refreshes = log.between(logFrom, logTo, p.address, p.portLo, p.portHi).accepted;
                table.add(FIG_IDLE_MINUTE, p.name, perIdle);
                if (refreshes > 0)
                    table.add(FIG_REFRESH, p.name, (perIdle - idleHour[p.name]) / (refreshes * scale));
                long anonEnd = procField(p.pid(), "status", "RssAnon");
                if (rounds > 1)
                    table.add(FIG_GROWTH, p.name, static_cast<double>(anonEnd - anonAfterFirst[i]));
                table.add(FIG_GROWTH_ALL, p.name, static_cast<double>(anonEnd - anonStart[i]));
            }
            table.sampleLoad();
            for (Program* p : both)
                p->stop();
            fprintf(stderr, "run %d of %d done\n", run + 1, runs);
        }
        table.print(stdout);
        state.counters["qv_refresh_cpu_ms"] = table.median(FIG_REFRESH, "qv_ata");
        state.counters["qv_start_cpu_ms"] = table.median(FIG_START, "qv_ata");
        state.counters["qv_idle_hour_ms"] = table.median(FIG_IDLE_HOUR, "qv_ata");
        state.counters["qv_idle_minute_ms"] = table.median(FIG_IDLE_MINUTE, "qv_ata");
        state.counters["qv_rssanon_kb"] = table.median(FIG_ANON, "qv_ata");
        state.counters["qv_pss_kb"] = table.median(FIG_PSS, "qv_ata");
        state.counters["baresip_refresh_cpu_ms"] = table.median(FIG_REFRESH, "baresip");
        state.counters["baresip_idle_hour_ms"] = table.median(FIG_IDLE_HOUR, "baresip");
        state.SetIterationTime(1);
    }
}

BENCHMARK(BM_SideBySideWithBaresip)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    catchStopSignals();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_stop ? 1 : 0;
}
