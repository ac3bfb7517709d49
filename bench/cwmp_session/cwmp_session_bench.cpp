// The management agent's first figures.
//
// inform_session: one whole CWMP session (Inform with its DeviceId and the
// seven fixed parameters, InformResponse, the empty POST that ends it) of
// the engine with the agent's handlers on the shipped data model, against
// the test ACS (acs_server.py, no schema validation) on loopback. Reported:
// wall time per session and the CPU time the session took on its thread
// (counter cpu_us); the ACS's own time is in the wall time only.
//
// agent_start: the qv_cpe program started in the same root, measured once
// its start-up session ended: resident memory (rss_kb, VmRSS) and the CPU
// the process used up to then (cpu_ms).
//
// gpv_tree_session/<path>: one session in which the ACS asks for
// GetParameterValues of a whole subtree of the shipped data model (the
// simulation's 16 lines and 4 profiles): "Device.Services." (every voice
// parameter) and "Device." (the whole tree). Reported: wall time and the
// session's CPU as above, the parameters answered (values) and the size of
// the response (response_bytes); faulted counts sessions answered with a
// fault instead (a handler that still answers 9002 ends the whole read).
//
// Runs in a private simulation root holding a VLQ7316's board files.
#include "AcsServer.h"
#include "acs/cwmp_requests.h"
#include "TestRoot.h"
#include "agent_device.h"
#include "agent_engine.h"
#include "cpe_data.h"
#include "cpe_dp_builder.h"
#include "cpe_func.h"
#include "cpe_voice.h"
#include "cwmp/cwmp.h"
#include "cwmp/modules/icmp_diag.h"
#include "cwmp/modules/transfer_diag.h"
#include "cwmp/datamodels.h"
#include "cwmp/ddb.h"
#include "cwmp/events.h"
#include "nvram.h"
#include "qv_root.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace cwmp;

namespace {

std::string g_root;
std::unique_ptr<qvtest::AcsServer> g_acs;

double thread_cpu_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// An engine on the complete tree as the agent sets it up (user agent,
// before-session hook, special parameters, database); released with the
// object.
struct BenchAgent {
    pattern_tree* tree = nullptr;
    cwmp_engine* e = nullptr;

    bool open()
    {
        tree = cpe::cpe_dp_build(QV_CPE_DATAMODEL);
        e = cwmp_new();
        if (!tree || !e)
            return false;
        cpe::g_cwmp = e;
        cpe::g_pattern = tree;
        cwmp_set_http_user_agent(e, "QUORVANTEL CPE-bench");
        cwmp_register_handler(e, CWMP_HANDLER_BEFORE_SESSION, cpe::cpe_before_session);
        return true;
    }
    // After the handlers a benchmark adds: the tree, the special
    // parameters and the database.
    void start(const char* ddb)
    {
        cwmp_open_pattern(e, tree);
        cpe::special_array_init(e);
        cwmp_open_ddb(e, ddb);
    }
    ~BenchAgent() { qvtest::detach_agent_engine(e, tree); }
};

// One periodic session; its session thread's CPU time is added to cpu.
int timed_session(cwmp_engine* e, double& cpu)
{
    cwmp_event(e, CWMP_EVENT_PERIODIC, nullptr);
    double before = thread_cpu_us();
    int failed = cwmp_session(e) != 0;
    cpu += thread_cpu_us() - before;
    return failed;
}

void inform_session(benchmark::State& state)
{
    BenchAgent agent;
    if (!agent.open()) {
        state.SkipWithError("no tree or engine");
        return;
    }
    cwmp_engine* e = agent.e;
    cwmp_register_handler(e, CWMP_HANDLER_AFTER_SESSION, cpe::cpe_after_session);
    cwmp_register_handler(e, CWMP_HANDLER_SESSION_END, cpe::cpe_session_end);
    agent.start("/usr/tr069/bench.ddb");
    double cpu = 0;
    int failed = 0;
    for (auto _ : state)
        failed += timed_session(e, cpu);
    state.counters["cpu_us"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["failed"] = failed;
}
BENCHMARK(inform_session)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One GetParameterValues session per iteration against an ACS of its own
// scripted with as many such sessions.
void gpv_tree_session(benchmark::State& state, const char* path)
{
    constexpr int kSessions = 30;
    std::string dir = g_root + "/acs-gpv";
    mkdir(dir.c_str(), 0700);
    qvtest::AcsOptions options;
    options.cwmp = qvtest::requests::script(
        std::vector<std::vector<std::string>>(kSessions + 1, {qvtest::requests::gpv({path})}));
    qvtest::AcsServer acs(dir, options);
    if (!acs.ok()) {
        state.SkipWithError("the test ACS did not start");
        return;
    }
    std::string saved = nvram_get("4503") ? nvram_get("4503") : "";
    nvram_set("4503", acs.url().c_str());
    BenchAgent agent;
    if (!agent.open()) {
        state.SkipWithError("no tree or engine");
        nvram_set("4503", saved.c_str());
        return;
    }
    cwmp_engine* e = agent.e;
    agent.start("/usr/tr069/bench-gpv.ddb");
    cpe::object_nvram_init();
    // The diagnostics rows are answered by the engine, as in the agent.
    tr143_transfer_install(e);
    tr143_icmp_install(e);
    double cpu = 0;
    int failed = 0;
    int runs = 0;
    for (auto _ : state) {
        if (runs++ >= kSessions) {
            state.SkipWithError("more iterations than scripted sessions");
            break;
        }
        failed += timed_session(e, cpu);
    }
    int faulted = 0;
    double values = 0;
    double bytes = 0;
    for (const auto& r : acs.requests()) {
        std::string m = qvtest::method(r);
        if (m == "Fault")
            ++faulted;
        if (m != "GetParameterValuesResponse")
            continue;
        const std::string& body = r["body"].s;
        bytes = static_cast<double>(body.size());
        values = 0;
        for (size_t at = body.find("<ParameterValueStruct>"); at != std::string::npos;
             at = body.find("<ParameterValueStruct>", at + 1))
            ++values;
    }
    state.counters["cpu_us"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["failed"] = failed;
    state.counters["faulted"] = faulted;
    state.counters["values"] = values;
    state.counters["response_bytes"] = bytes;
    nvram_set("4503", saved.c_str());
}
BENCHMARK_CAPTURE(gpv_tree_session, services, "Device.Services.")->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(gpv_tree_session, device, "Device.")->Unit(benchmark::kMillisecond)->Iterations(20);

long status_kb(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return atol(line.c_str() + strlen(field));
    return -1;
}

double process_cpu_ms(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

void agent_start(benchmark::State& state)
{
    std::string agent = std::string(QV_BINARY_DIR) + "/qv_cpe/qv_cpe";
    std::string log = qv_log_file();
    for (auto _ : state) {
        nvram_set("4501", "0");
        nvram_set("8213", nvram_get("4503"));
        nvram_commit();
        struct stat st;
        off_t start = stat(log.c_str(), &st) == 0 ? st.st_size : 0;
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open("/dev/null", O_WRONLY);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(agent.c_str(), agent.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        bool done = false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < end) {
            std::ifstream in(log);
            in.seekg(start);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            done = text.find("Session with ACS ended successfully") != std::string::npos;
            if (!done)
                usleep(10000);
        }
        long rss = status_kb(pid, "VmRSS:");
        double cpu = process_cpu_ms(pid);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        if (!done) {
            state.SkipWithError("the agent's first session did not end");
            return;
        }
        state.counters["rss_kb"] = static_cast<double>(rss);
        state.counters["cpu_ms"] = cpu;
    }
}
BENCHMARK(agent_start)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    g_root = qvtest::root();
    qvtest::agent_device("1.0", "1.0.2.3");
    qv_make_parent_dirs(qv_path("/usr/tr069/x"));
    cwmp_set_log_level(CWMP_LOG_ERROR + 1);
    std::string dir = g_root + "/acs";
    mkdir(dir.c_str(), 0700);
    qvtest::AcsOptions options;
    options.cwmp = "{}";
    g_acs = std::make_unique<qvtest::AcsServer>(dir, options);
    int rc = 0;
    if (!g_acs->ok()) {
        fprintf(stderr, "the test ACS did not start\n");
        rc = 1;
    } else {
        nvram_set("4503", g_acs->url().c_str());
        nvram_commit();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    g_acs.reset();
    return rc;
}
