// The whole gateway answering and carrying calls, as `scripts/run` starts
// it: qv_ata (this build's Release program) beside qv_chipsim under the
// benchmark's private root, the run's SIP server (kamailio, users
// 1001-1016, every phone registered), sipp as the caller and tshark on lo.
// Everything runs in a network namespace the benchmark makes for itself
// before main, so nothing else on the machine shares its loopback (needs
// root). The daemon logs at INFO, as in `scripts/run` (QV_BENCH_LOG_LEVEL=1
// for the DEBUG lines the call tests write).
//
// BM_AnsweredCalls/server and /direct: sipp calls account 0 (user 1001)
// 100 times one after another (QV_BENCH_CALLS), about 4 s apart, through
// the SIP server or straight to the account's port; phone 1 is answered through the chip's control socket as
// soon as it rings, the caller hangs up after 200 ms and the phone goes on
// hook on the busy tone. From tshark's time stamps at the account's port:
//   invite_to_180_ms_p50, _p90   INVITE received to 180 sent
//   invite_to_200_ms_p50         INVITE received to 200 sent (the phone's
//                                answer included)
//   offhook_to_200_ms_p50        the phone's off-hook to 200 sent
//   cpu_ms_per_call              qv_ata's CPU time (user + system, all its
//                                threads, /proc/PID/stat) over the 100
//                                calls, per call
//   idle_cpu_ms_per_call         qv_ata's CPU time in an idle stretch as
//                                long as the calls took, per call (what of
//                                the figure above is not the calls' own)
//   calls_ok                     calls sipp counted as successful
//
// BM_SideBySideWithBaresip: the same calls (QV_BENCH_SIDE_CALLS, default 20,
// through the SIP server) answered by qv_ata's phone 1 and by baresip
// (auto-answer, PCMU, registered on a kamailio of its own with the same
// set-up), QV_BENCH_RUNS (default 5) runs interleaved, one side then the
// other. Per run and side: the median INVITE -> 180 (tshark at the UA's
// port) and the CPU per answered call net of idle (the process's CPU clock
// over the calls, less its idle rate measured right after over up to 30 s,
// per call the UA answered with a 200);
// for qv_ata also the chip requests and log lines per call. The table at the
// end gives each figure's median [lowest-highest] over the runs, with the
// load average.
//
// BM_EightInternalCalls: phones 1-8 call phones 9-16 through the server;
// once every call is up, QV_BENCH_CALL_SECONDS (default 60) of media coder
// to coder, real RTP on lo:
//   qv_ata_cpu_pct, chipsim_cpu_pct   CPU in percent of one core
//   lost                     packets the chip's decoders found missing
//   jitter_max_ms            the largest interarrival jitter estimate of the
//                            16 decoders (RFC 3550), in ms
//   received_per_coder_per_s packets each decoder received per second (50
//                            at 20 ms)
//
// Every process the benchmark starts ends with it, also on SIGINT, SIGTERM
// or SIGHUP (EndChildrenOnSignal.h).
#include "BaresipPeer.h"
#include "EndChildrenOnSignal.h"
#include "GatewayRun.h"
#include "PrivateNetwork.h"
#include "SideBySide.h"
#include "SippPeer.h"
#include "TestRoot.h"
#include "Tone.h"
#include "VcTestEnv.h"

#include <benchmark/benchmark.h>

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

qvtest::PrivateNetwork& privateNetwork()
{
    static qvtest::PrivateNetwork network(std::initializer_list<const char*>{});
    return network;
}

// Before main, while the process has one thread.
bool const g_inPrivateNetwork = privateNetwork().ok;

// A termination signal ends the gateway, the chip, the SIP servers, sipp,
// tshark and baresip with the benchmark (its waits do not look for one).
bool const g_endChildrenOnSignal = qvbench::endChildrenOnSignal();

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User + system CPU time of a process and all its threads, ended ones too.
double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14 || i == 15)
            ticks += atof(f.c_str());
        if (i == 15)
            break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The gateway of every benchmark, started once: all sixteen phones
// registered; stopped at the end of main. Its error text, "" when it runs.
qvtest::GatewayRun* gw = nullptr;

qvtest::GatewayRun& gateway(std::string& error)
{
    static std::string why;
    if (gw == nullptr) {
        gw = new qvtest::GatewayRun;
        if (!g_inPrivateNetwork)
            why = privateNetwork().error;
        if (why.empty())
            why = gw->prepare();
        // The log level of the run (key 208): INFO as `scripts/run` sets it,
        // or QV_BENCH_LOG_LEVEL (1 DEBUG, as the call tests log).
        char const* level = getenv("QV_BENCH_LOG_LEVEL");
        if (why.empty() && (!qvtest::setKey("208", level != nullptr && *level != 0 ? level : "2") ||
                            nvram_commit() != 0))
            why = "cannot write the log level";
        if (why.empty()) {
            std::vector<int> all;
            for (int p = 0; p < 16; ++p)
                all.push_back(p);
            why = gw->start(all);
        }
    }
    error = why;
    return *gw;
}

// A phone through the chip's control socket, without a program started.
qvtest::PhoneView phoneShown(int phone)
{
    std::string reply = qvtest::control("phone " + std::to_string(phone) + " show");
    return qvtest::parsePhoneShow(reply);
}

// Phone `phone` answers every ring and hangs up on the busy tone (the
// caller's BYE) until stopped; the times of its off-hooks.
class AnsweringPhone {
public:
    explicit AnsweringPhone(int phone) : number(phone)
    {
        worker = std::thread([this] { run(); });
    }
    ~AnsweringPhone() { stop(); }

    void stop()
    {
        done = true;
        if (worker.joinable())
            worker.join();
    }

    std::vector<double> offHooks;
    int onHooks = 0;

private:
    void run()
    {
        std::string id = std::to_string(number);
        while (!done) {
            qvtest::PhoneView v = phoneShown(number);
            if (!v.offHook && v.ringing) {
                double t = now();
                qvtest::control("phone " + id + " offhook");
                offHooks.push_back(t);
            } else if (v.offHook && (v.toneId == Tone::ID_BUSY || v.toneId == Tone::ID_REORDER)) {
                qvtest::control("phone " + id + " onhook");
                ++onHooks;
            }
            usleep(500);
        }
    }

    int number;
    std::atomic<bool> done{false};
    std::thread worker;
};

// sipp's calls: INVITE with PCMU and telephone-event, the answer awaited,
// ACK and BYE along the route set, then a pause (GAP ms: QV_BENCH_CALL_GAP_MS,
// default 4000) for the phone to hang up on the busy tone: a call that
// arrives while the handset is still off hook is refused with 486.
std::string const CALLER_SCENARIO = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="calls answered by a phone">
  <send retrans="500"><![CDATA[
INVITE sip:1001@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: "Bench" <sip:2000@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
To: <sip:1001@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:2000@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=- 1 1 IN IP[local_ip_type] [local_ip]
s=-
c=IN IP[media_ip_type] [media_ip]
t=0 0
m=audio [media_port] RTP/AVP 0 101
a=rtpmap:0 PCMU/8000
a=rtpmap:101 telephone-event/8000
]]></send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="183" optional="true"/>
  <recv response="200" rtd="true" rrs="true"/>
  <send><![CDATA[
ACK [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
[routes]
From: "Bench" <sip:2000@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Contact: <sip:2000@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Length: 0

]]></send>
  <pause milliseconds="200"/>
  <send retrans="500"><![CDATA[
BYE [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
[routes]
From: "Bench" <sip:2000@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 2 BYE
Contact: <sip:2000@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200"/>
  <pause milliseconds="GAP"/>
</scenario>
)";

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// QV_BENCH_CALLS changes the number of calls.
int callCount()
{
    char const* env = getenv("QV_BENCH_CALLS");
    return env != nullptr && atoi(env) > 0 ? atoi(env) : 100;
}

void BM_AnsweredCalls(benchmark::State& state)
{
    bool throughServer = state.range(0) == 1;
    std::string error;
    qvtest::GatewayRun& gw = gateway(error);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    int port = gw.accountPort(0);
    if (port == 0) {
        state.SkipWithError("account 0's port is not in the server's log");
        return;
    }
    std::string name = throughServer ? "server" : "direct";
    int const CALLS = callCount();
    for (auto _ : state) {
        qvtest::LoCapture capture;
        if (!capture.start(qvtest::makeRootDir("capture-" + name), "udp port " + std::to_string(port))) {
            state.SkipWithError("tshark did not start");
            return;
        }
        AnsweringPhone phone(1);
        qvtest::SippPeer caller;
        qvtest::SippRun run;
        run.calls = CALLS;
        run.timeout = "900s";
        std::string target = (throughServer ? "127.0.0.1:" + std::to_string(gw.serverPort)
                                            : gw.wanAddress + ":" + std::to_string(port));
        run.extra = {target, "-r", "50", "-l", "1", "-trace_err", "-error_file",
                     qvtest::root() + "/sipp-" + name + "/errors.log"};
        double cpu0 = cpuSeconds(gw.qv.pid());
        double t0 = now();
        std::string scenario = CALLER_SCENARIO;
        char const* gap = getenv("QV_BENCH_CALL_GAP_MS");
        scenario.replace(scenario.find("GAP"), 3, gap != nullptr && atoi(gap) > 0 ? gap : "4000");
        if (!caller.start(qvtest::makeRootDir("sipp-" + name), "caller.xml", scenario, run)) {
            state.SkipWithError(caller.error.c_str());
            return;
        }
        int rc = caller.process.wait(900000);
        double cpu1 = cpuSeconds(gw.qv.pid());
        double took = now() - t0;
        phone.stop();
        // The same stretch without calls.
        double idle0 = cpuSeconds(gw.qv.pid());
        usleep(static_cast<useconds_t>(took * 1e6));
        double idle1 = cpuSeconds(gw.qv.pid());
        if (!capture.stop()) {
            state.SkipWithError("the capture did not catch up with lo");
            return;
        }

        std::string portText = std::to_string(port);
        auto times = [&](std::string const& filter) {
            std::vector<std::pair<std::string, double>> out;
            for (auto const& line :
                 capture.fields(filter, {"sip.Call-ID", "frame.time_epoch"}, port)) {
                std::vector<std::string> f = qvtest::splitFields(line);
                if (f.size() == 2)
                    out.emplace_back(f[0], atof(f[1].c_str()));
            }
            return out;
        };
        auto first = [](std::vector<std::pair<std::string, double>> const& list, std::string const& id) {
            for (auto const& e : list) {
                if (e.first == id)
                    return e.second;
            }
            return -1.0;
        };
        auto invites = times("sip.Method==\"INVITE\" && udp.dstport==" + portText);
        auto ringing = times("sip.Status-Code==180 && udp.srcport==" + portText);
        auto answers = times("sip.Status-Code==200 && sip.CSeq.method==\"INVITE\" && udp.srcport==" + portText);
        std::vector<double> toRing, toAnswer, offHookToAnswer;
        std::vector<std::string> seen;
        for (auto const& inv : invites) {
            if (std::find(seen.begin(), seen.end(), inv.first) != seen.end())
                continue;  // a retransmission
            seen.push_back(inv.first);
            double r = first(ringing, inv.first);
            double a = first(answers, inv.first);
            if (r > 0)
                toRing.push_back((r - inv.second) * 1000);
            if (a > 0) {
                toAnswer.push_back((a - inv.second) * 1000);
                double lifted = -1;
                for (double h : phone.offHooks) {
                    if (h >= inv.second && h <= a)
                        lifted = h;
                }
                if (lifted > 0)
                    offHookToAnswer.push_back((a - lifted) * 1000);
            }
        }
        if (rc != 0) {
            fprintf(stderr, "phone: %zu off-hooks, %d on-hooks; now %s\n", phone.offHooks.size(), phone.onHooks,
                    phoneShown(1).text.c_str());
            std::string errors = caller.file("errors.log");
            fprintf(stderr, "sipp (%s): %s\n%s\n", name.c_str(), caller.file("sipp.out").c_str(),
                    errors.substr(0, 3000).c_str());
        }
        state.counters["invite_to_180_ms_p50"] = percentile(toRing, 0.5);
        state.counters["invite_to_180_ms_p90"] = percentile(toRing, 0.9);
        state.counters["invite_to_200_ms_p50"] = percentile(toAnswer, 0.5);
        state.counters["offhook_to_200_ms_p50"] = percentile(offHookToAnswer, 0.5);
        state.counters["cpu_ms_per_call"] = (cpu1 - cpu0) * 1000 / CALLS;
        state.counters["idle_cpu_ms_per_call"] = (idle1 - idle0) * 1000 / CALLS;
        state.counters["calls_seen"] = static_cast<double>(seen.size());
        state.counters["calls_ok"] = rc == 0 ? CALLS : -1;
        state.SetIterationTime(took);
    }
}
BENCHMARK(BM_AnsweredCalls)->Arg(1)->Arg(0)->ArgName("through_server")->Iterations(1)->Unit(benchmark::kSecond)
    ->UseManualTime();

// CPU time of every thread of the process (ended ones included), in ms;
// NaN when it cannot be read.
double cpuClockMs(pid_t pid)
{
    clockid_t clock;
    timespec ts{};
    if (pid <= 0 || clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0)
        return std::nan("");
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The chip simulator's count of requests received.
long chipRequests()
{
    std::string stats = qvtest::control("chip stats");
    size_t at = stats.find("requests=");
    return at == std::string::npos ? -1 : atol(stats.c_str() + at + 9);
}

// One side's calls: sipp calls `target` (the server) `calls` times with a
// pause of gapMs after each; the UA's SIP port `uaPort` is captured.
struct CallFigures {
    double ringMs = std::nan("");     // median INVITE -> 180 at the UA
    double cpuPerCallMs = std::nan("");  // net of idle
    int answered = 0;
    std::string error;
};

CallFigures placeCalls(std::string const& name, pid_t pid, std::string const& target, int uaPort, int calls,
                       int gapMs)
{
    CallFigures f;
    qvtest::LoCapture capture;
    if (!capture.start(qvtest::makeRootDir("capture-" + name), "udp port " + std::to_string(uaPort))) {
        f.error = "tshark did not start";
        return f;
    }
    qvtest::SippPeer caller;
    qvtest::SippRun run;
    run.calls = calls;
    run.timeout = "900s";
    run.extra = {target, "-r", "50", "-l", "1"};
    std::string scenario = CALLER_SCENARIO;
    scenario.replace(scenario.find("GAP"), 3, std::to_string(gapMs));
    double cpu0 = cpuClockMs(pid);
    double t0 = now();
    if (!caller.start(qvtest::makeRootDir("sipp-" + name), "caller.xml", scenario, run)) {
        f.error = caller.error;
        return f;
    }
    int rc = caller.process.wait(900000);
    double cpu1 = cpuClockMs(pid);
    double took = now() - t0;
    // The idle rate right after, over up to 30 s.
    double idleS = std::min(took, 30.0);
    double idle0 = cpuClockMs(pid);
    usleep(static_cast<useconds_t>(idleS * 1e6));
    double idle1 = cpuClockMs(pid);
    if (!capture.stop()) {
        f.error = "the capture did not catch up with lo";
        return f;
    }
    std::string portText = std::to_string(uaPort);
    auto times = [&](std::string const& filter) {
        std::vector<std::pair<std::string, double>> out;
        for (auto const& line : capture.fields(filter, {"sip.Call-ID", "frame.time_epoch"}, uaPort)) {
            std::vector<std::string> v = qvtest::splitFields(line);
            if (v.size() == 2)
                out.emplace_back(v[0], atof(v[1].c_str()));
        }
        return out;
    };
    auto invites = times("sip.Method==\"INVITE\" && udp.dstport==" + portText);
    auto ringing = times("sip.Status-Code==180 && udp.srcport==" + portText);
    auto answers = times("sip.Status-Code==200 && sip.CSeq.method==\"INVITE\" && udp.srcport==" + portText);
    std::vector<std::string> answeredIds;
    for (auto const& a : answers) {
        if (std::find(answeredIds.begin(), answeredIds.end(), a.first) == answeredIds.end())
            answeredIds.push_back(a.first);
    }
    // A call sipp counts as failed (a softphone's request it did not expect
    // in the scenario) is still an answered call when the UA sent its 200.
    f.answered = static_cast<int>(answeredIds.size());
    if (f.answered == 0) {
        f.error = name + ": no call answered; sipp (" + std::to_string(rc) +
                  "): " + caller.file("sipp.out").substr(0, 2000);
        return f;
    }
    f.cpuPerCallMs = ((cpu1 - cpu0) - (idle1 - idle0) * took / idleS) / f.answered;
    std::vector<double> toRing;
    std::vector<std::string> seen;
    for (auto const& inv : invites) {
        if (std::find(seen.begin(), seen.end(), inv.first) != seen.end())
            continue;  // a retransmission
        seen.push_back(inv.first);
        for (auto const& r : ringing) {
            if (r.first == inv.first) {
                toRing.push_back((r.second - inv.second) * 1000);
                break;
            }
        }
    }
    if (!toRing.empty())
        f.ringMs = percentile(toRing, 0.5);
    return f;
}

std::string const FIG_RING = "INVITE -> 180 through kamailio (ms)";
std::string const FIG_CALL_CPU = "CPU per answered call, net of idle (ms)";
std::string const FIG_CHIP = "chip requests per call";
std::string const FIG_LOG = "log lines per call";
std::string const FIG_ANSWERED = "calls answered (of QV_BENCH_SIDE_CALLS)";

void BM_SideBySideWithBaresip(benchmark::State& state)
{
    std::string error;
    qvtest::GatewayRun& gw = gateway(error);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    int port = gw.accountPort(0);
    if (port == 0) {
        state.SkipWithError("account 0's port is not in the server's log");
        return;
    }
    char const* runsEnv = getenv("QV_BENCH_RUNS");
    int const runs = runsEnv != nullptr && atoi(runsEnv) > 0 ? atoi(runsEnv) : 5;
    char const* callsEnv = getenv("QV_BENCH_SIDE_CALLS");
    int const calls = callsEnv != nullptr && atoi(callsEnv) > 0 ? atoi(callsEnv) : 20;
    char const* gapEnv = getenv("QV_BENCH_CALL_GAP_MS");
    int const gap = gapEnv != nullptr && atoi(gapEnv) > 0 ? atoi(gapEnv) : 4000;

    // baresip registered as user 1001 on a kamailio of its own.
    std::string password = "bench";
    qvtest::PeerScript server("kamailio", qvtest::makeRootDir("baresip-kamailio"));
    if (!server.start({"--user", "1001", "--password", password})) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    int bsPort = 40000 + static_cast<int>(getpid() % 1000) * 2;
    qvtest::BaresipPeer baresip(qvtest::makeRootDir("baresip"));
    baresip.accounts.push_back("<sip:1001@127.0.0.1:" + std::to_string(server.port()) + ">;auth_pass=" + password +
                               ";regint=3600;answermode=auto;audio_codecs=pcmu");
    if (!baresip.start(bsPort, 42000)) {
        state.SkipWithError(baresip.error.c_str());
        return;
    }
    bool registered = gw.waitFor(
        [&] {
            return !qvtest::registrarLog(server.dir(), "qv-register user=1001 ").empty();
        },
        30000);
    if (!registered) {
        state.SkipWithError("baresip did not register");
        return;
    }

    SideBySide table({"qv_ata", "baresip"});
    table.target(FIG_RING, "<= 0.95");
    table.target(FIG_CALL_CPU, "<= 4.0");
    table.target(FIG_CHIP, "");
    table.target(FIG_LOG, "");
    table.target(FIG_ANSWERED, "");
    for (auto _ : state) {
        for (int r = 0; r < runs; ++r) {
            {
                AnsweringPhone phone(1);
                long chip0 = chipRequests();
                size_t log0 = qvtest::logLinesSince(0).size();
                CallFigures f = placeCalls("qv-" + std::to_string(r), gw.qv.pid(),
                                           "127.0.0.1:" + std::to_string(gw.serverPort), port, calls, gap);
                phone.stop();
                if (!f.error.empty()) {
                    state.SkipWithError(f.error.c_str());
                    return;
                }
                table.add(FIG_RING, "qv_ata", f.ringMs);
                table.add(FIG_CALL_CPU, "qv_ata", f.cpuPerCallMs);
                table.add(FIG_CHIP, "qv_ata", static_cast<double>(chipRequests() - chip0) / f.answered);
                table.add(FIG_LOG, "qv_ata",
                          static_cast<double>(qvtest::logLinesSince(0).size() - log0) / f.answered);
                table.add(FIG_ANSWERED, "qv_ata", f.answered);
            }
            CallFigures b = placeCalls("baresip-" + std::to_string(r), baresip.pid(),
                                       "127.0.0.1:" + std::to_string(server.port()), bsPort, calls, gap);
            if (!b.error.empty()) {
                state.SkipWithError(b.error.c_str());
                return;
            }
            table.add(FIG_RING, "baresip", b.ringMs);
            table.add(FIG_CALL_CPU, "baresip", b.cpuPerCallMs);
            table.add(FIG_ANSWERED, "baresip", b.answered);
            table.sampleLoad();
            fprintf(stderr, "run %d of %d done\n", r + 1, runs);
        }
        table.print(stdout);
        state.counters["qv_invite_to_180_ms"] = table.median(FIG_RING, "qv_ata");
        state.counters["qv_cpu_per_call_ms"] = table.median(FIG_CALL_CPU, "qv_ata");
        state.counters["baresip_invite_to_180_ms"] = table.median(FIG_RING, "baresip");
        state.counters["baresip_cpu_per_call_ms"] = table.median(FIG_CALL_CPU, "baresip");
        state.SetIterationTime(1);
    }
}
BENCHMARK(BM_SideBySideWithBaresip)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

void BM_EightInternalCalls(benchmark::State& state)
{
    std::string error;
    qvtest::GatewayRun& gw = gateway(error);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    char const* env = getenv("QV_BENCH_CALL_SECONDS");
    int seconds = env != nullptr && atoi(env) > 0 ? atoi(env) : 60;
    for (auto _ : state) {
        for (int caller = 1; caller <= 8; ++caller) {
            qvtest::control("phone " + std::to_string(caller) + " offhook");
            qvtest::control("phone " + std::to_string(caller) + " dial " + std::to_string(1008 + caller) + "#");
        }
        bool up = gw.waitFor(
            [&] {
                for (int callee = 9; callee <= 16; ++callee) {
                    qvtest::PhoneView v = phoneShown(callee);
                    if (v.ringing && !v.offHook)
                        qvtest::control("phone " + std::to_string(callee) + " offhook");
                }
                for (int p = 0; p < 16; ++p) {
                    if (qvtest::storeValue(qvtest::hookKey(p)) != "In Use")
                        return false;
                }
                return true;
            },
            60000);
        if (!up) {
            state.SkipWithError("the eight calls did not come up");
            return;
        }
        usleep(1000000);  // media settles
        std::vector<qvtest::CoderView> before, after;
        for (int c = 0; c < 16; ++c)
            before.push_back(qvtest::showCoder(c));
        double qv0 = cpuSeconds(gw.qv.pid());
        double chip0 = cpuSeconds(gw.chip.pidOf());
        double t0 = now();
        sleep(static_cast<unsigned>(seconds));
        double took = now() - t0;
        double qv1 = cpuSeconds(gw.qv.pid());
        double chip1 = cpuSeconds(gw.chip.pidOf());
        long lost = 0, received = 0, jitter = 0;
        for (int c = 0; c < 16; ++c) {
            after.push_back(qvtest::showCoder(c));
            lost += after[c].lost - before[c].lost;
            received += after[c].received - before[c].received;
            jitter = std::max(jitter, after[c].jitter);
        }
        for (int p = 1; p <= 16; ++p)
            qvtest::control("phone " + std::to_string(p) + " onhook");
        gw.waitFor([] { return qvtest::storeValue(":cur_call_cnt") == "0"; }, 30000);
        state.counters["qv_ata_cpu_pct"] = 100 * (qv1 - qv0) / took;
        state.counters["chipsim_cpu_pct"] = 100 * (chip1 - chip0) / took;
        state.counters["lost"] = static_cast<double>(lost);
        state.counters["jitter_max_ms"] = static_cast<double>(jitter) / 8.0;
        state.counters["received_per_coder_per_s"] = static_cast<double>(received) / 16.0 / took;
        state.SetIterationTime(took);
    }
}
BENCHMARK(BM_EightInternalCalls)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // qv_ata, the chip and the SIP server end with the benchmark.
    delete gw;
    gw = nullptr;
    return 0;
}
