// The SIP stack as signalling control uses it, measured end to end on
// 127.0.0.1.
//
// BM_RegisterRoundTrip: per iteration a REGISTER is built by the stack's
// builder (with pre-emptive digest credentials in the digest variant), sent
// on a new client transaction by the stack's thread, answered 200 (Contact
// with expires, Expires) by a responder socket of the benchmark, handled by
// the stack's response callbacks (the registered event is posted and
// dispatched), and the waiter is woken. Counters:
//   stack_cpu_us   CPU time of the whole process per request, minus the
//                  responder thread's own CPU time (stack thread, waiter,
//                  event dispatch, logging)
//   rtt_per_req    datagrams the responder received per request (1 when
//                  nothing is retransmitted and no challenge is needed)
//   events_per_req registered events dispatched per request
// A finished UDP transaction stays with the stack for Timer K (5 s), so at
// these rates thousands of them are held and the per-request cost grows
// with the run's length (compare --benchmark_min_time=0.1 and =4).
// Variants: plain / digest (the responder challenges a REGISTER without
// Authorization once, then accepts the stack's pre-emptive credentials),
// each with logging off and at INFO (the log file under the private root).
//
// BM_SixteenRegisteredStacks: the memory of sixteen running, registered
// stacks (each with its thread, socket, libosip2 context and the finished
// REGISTER transactions it still holds), as the growth of the resident set
// and of the malloc heap (in use) from before the stacks were made, after a
// warm-up stack has paid the one-time costs.
#include "LoopbackSocket.h"
#include "SigHarness.h"
#include "StackTestUtil.h"
#include "dbgstream.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

qvtest::EventPump& pump()
{
    static qvtest::EventPump* instance = new qvtest::EventPump();
    return *instance;
}

double seconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A registrar stand-in on 127.0.0.1: 200 OK to every REGISTER (its Contact
// with ;expires=3600 and Expires 3600); with `challenge`, 401 to a REGISTER
// without Authorization.
class Responder {
public:
    explicit Responder(bool challenge) : challenge(challenge)
    {
        fd = qvtest::loopbackSocket(SOCK_DGRAM, port);
        worker = std::thread([this] { serve(); });
    }
    ~Responder()
    {
        stop = true;
        worker.join();
        close(fd);
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // CPU seconds the responder thread has used so far.
    double cpu()
    {
        clockid_t clock;
        if (pthread_getcpuclockid(worker.native_handle(), &clock) != 0)
            return 0;
        return seconds(clock);
    }

    unsigned short port = 0;
    std::atomic<long> received{0};

private:
    void serve()
    {
        char buf[8192];
        while (!stop) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            sockaddr_in from{};
            socklen_t l = sizeof(from);
            ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &l);
            if (n <= 0)
                continue;
            ++received;
            std::string request(buf, static_cast<size_t>(n));
            if (request.compare(0, 9, "REGISTER ") != 0)
                continue;
            std::string response;
            if (challenge && qvtest::headerValue(request, "Authorization").empty()) {
                response = withHeaders(qvtest::responseTo(request, 401, "Unauthorized"),
                                       "WWW-Authenticate: Digest realm=\"bench.local\", "
                                       "nonce=\"5f1c0a7e3b2d4c6a8e9f0a1b2c3d4e5f\", algorithm=MD5, qop=\"auth\"\r\n");
            } else {
                response = withHeaders(qvtest::responseTo(request, 200, "OK"),
                                       "Contact: " + qvtest::headerValue(request, "Contact") +
                                           ";expires=3600\r\nExpires: 3600\r\n");
            }
            sendto(fd, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&from), l);
        }
    }

    static std::string withHeaders(std::string response, std::string const& extra)
    {
        size_t at = response.find("Content-Length:");
        response.insert(at, extra);
        return response;
    }

    bool challenge;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread worker;
};

void setAccount(SIPStack* s, unsigned short registrarPort)
{
    std::string proxy = "127.0.0.1:" + std::to_string(registrarPort);
    s->setProxyUrl(proxy.c_str());
    s->setUserId("1001");
    s->setAuthId("alice");
    s->setPassword("secret");
    std::string contact = "<sip:1001@127.0.0.1:" + std::to_string(s->getLocalPort()) + ">";
    s->setContact(contact.c_str());
}

// One REGISTER the way signalling control sends it; its final status code
// (-1 when none came within 10 s).
int registerOnce(SIPStack* s)
{
    SIPRequest* request = s->createRegisterRequest(3600);
    if (request == nullptr)
        return -1;
    SIPClientTransaction* t = s->createTransaction();
    t->lock();
    bool sent = t->sendRequest(request);
    delete request;
    int status = -1;
    int retryAfter = 0;
    if (sent) {
        for (int waited = 0; waited < 10; ++waited) {
            if (t->waitForResponse(status, retryAfter, 1) != 0 || status >= 200)
                break;
        }
    }
    t->unlock();
    return status;
}

void BM_RegisterRoundTrip(benchmark::State& state)
{
    bool digest = state.range(0) != 0;
    dbg.setLogLevel(state.range(1) != 0 ? INFO : LOG_LEVEL_NONE);
    pump();
    Responder responder(digest);
    qvtest::RunningStack stack;
    if (!stack.ok) {
        state.SkipWithError("stack init failed");
        return;
    }
    setAccount(stack.get(), responder.port);
    // The first REGISTER meets the challenge (digest); later ones answer it
    // at once.
    if (registerOnce(stack.get()) != 200) {
        state.SkipWithError("the first REGISTER was not answered 200");
        return;
    }
    pump().sync();
    size_t events0 = pump().count(Event::SIG_REGISTERED);
    long received0 = responder.received.load();
    double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    double responderCpu0 = responder.cpu();
    for (auto _ : state) {
        if (registerOnce(stack.get()) != 200) {
            state.SkipWithError("a REGISTER was not answered 200");
            break;
        }
    }
    double responderCpu = responder.cpu() - responderCpu0;
    double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - responderCpu;
    pump().sync();
    double n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["stack_cpu_us"] = cpu * 1e6 / n;
        state.counters["rtt_per_req"] = static_cast<double>(responder.received.load() - received0) / n;
        state.counters["events_per_req"] = static_cast<double>(pump().count(Event::SIG_REGISTERED) - events0) / n;
    }
    state.SetItemsProcessed(state.iterations());
    stack.stop();
    dbg.setLogLevel(INFO);
}
BENCHMARK(BM_RegisterRoundTrip)
    ->ArgNames({"digest", "log"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

long residentKb()
{
    FILE* f = fopen("/proc/self/statm", "r");
    long size = 0;
    long resident = 0;
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &size, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long heapKb()
{
    struct mallinfo2 m = mallinfo2();
    return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

void BM_SixteenRegisteredStacks(benchmark::State& state)
{
    const int stacks = 16;
    dbg.setLogLevel(LOG_LEVEL_NONE);
    pump();
    Responder responder(true);
    {
        // One-time costs (libraries, the bus, the first TLS context) are
        // not the stacks'.
        qvtest::RunningStack warmUp;
        setAccount(warmUp.get(), responder.port);
        registerOnce(warmUp.get());
    }
    for (auto _ : state) {
        malloc_trim(0);
        long rss0 = residentKb();
        long heap0 = heapKb();
        std::vector<std::unique_ptr<qvtest::RunningStack>> all;
        int registered = 0;
        for (int i = 0; i < stacks; ++i) {
            all.push_back(std::make_unique<qvtest::RunningStack>());
            if (!all.back()->ok)
                continue;
            setAccount(all.back()->get(), responder.port);
            if (registerOnce(all.back()->get()) == 200)
                ++registered;
        }
        long rss = residentKb() - rss0;
        long heap = heapKb() - heap0;
        if (registered != stacks)
            state.SkipWithError("not every stack registered");
        state.counters["registered"] = registered;
        state.counters["rss_kb"] = static_cast<double>(rss);
        state.counters["heap_kb"] = static_cast<double>(heap);
        state.counters["rss_kb_per_stack"] = static_cast<double>(rss) / stacks;
        state.counters["heap_kb_per_stack"] = static_cast<double>(heap) / stacks;
        state.PauseTiming();
        all.clear();
        state.ResumeTiming();
    }
    dbg.setLogLevel(INFO);
}
BENCHMARK(BM_SixteenRegisteredStacks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
