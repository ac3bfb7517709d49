// Cost of one parameter answer: the value writers into the capture buffer
// and into a response writer, and the dateTime texts written and read.
#include "cwmp/cwmp.h"
#include "cwmp/utils.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

using namespace cwmp;

namespace {

// An engine without a scheduler thread: the writers only need the capture
// fields and the response writer.
struct Bench {
    Bench()
    {
        cwmp_set_log_level(5);
        // Accepts the bytes and drops them, so the writer benchmarks measure formatting without
        // any I/O; DoNotOptimize keeps the compiler from discarding the arguments.
        engine.response_writer = [](cwmp_engine*, const char* bytes, int length) {
            benchmark::DoNotOptimize(bytes);
            benchmark::DoNotOptimize(length);
            return 0;
        };
    }
    void capture()
    {
        // Called in every iteration, so that each value starts at length 0 of the 1024 bytes.
        engine.capture = buf;
        engine.capture_size = sizeof buf;
        engine.capture_len = 0;
    }
    cwmp_engine engine;
    char buf[1024];
};

void BM_rets_capture(benchmark::State& state)
{
    Bench b;
    for (auto _ : state) {
        b.capture();
        cwmp_rets(&b.engine, "sip.example.net");
        benchmark::DoNotOptimize(b.buf);
    }
}
BENCHMARK(BM_rets_capture);

void BM_retui_capture(benchmark::State& state)
{
    Bench b;
    unsigned n = 0;
    for (auto _ : state) {
        b.capture();
        cwmp_retui(&b.engine, n++);
    }
}
BENCHMARK(BM_retui_capture);

void BM_ret_format_writer(benchmark::State& state)
{
    Bench b;
    // With no capture buffer set, the answer goes to the response writer from the constructor.
    b.engine.capture = nullptr;
    // Argument types must match the conversions, as in any variadic call; 1ULL << 40 needs more
    // than 32 bits.
    for (auto _ : state)
        cwmp_ret(&b.engine, "%s:%d/%u %D %U %b", "host", 5060, 20u, -1LL, 1ULL << 40, 1);
}
BENCHMARK(BM_ret_format_writer);

void BM_ret_datetime_writer(benchmark::State& state)
{
    Bench b;
    b.engine.capture = nullptr;
    // 2010-05-01T10:00:00Z; it moves on one second per iteration, so the text differs each time.
    time_t t = 1272708000;
    for (auto _ : state)
        cwmp_ret(&b.engine, "%t", t++);
}
BENCHMARK(BM_ret_datetime_writer);

void BM_format_utc(benchmark::State& state)
{
    char out[32];
    time_t t = 1272708000;
    for (auto _ : state)
        benchmark::DoNotOptimize(format_utc(t++, out, sizeof out));
}
BENCHMARK(BM_format_utc);

void BM_format_localtime(benchmark::State& state)
{
    // POSIX counts offsets west of UTC, so -5:30 means 5 h 30 min east: 10:00 UTC is 15:30 local.
    // The setting outlasts this benchmark.
    setenv("TZ", "<+0530>-5:30", 1);
    tzset();
    char out[32];
    time_t t = 1272708000;
    for (auto _ : state)
        benchmark::DoNotOptimize(format_localtime(t++, out, sizeof out));
}
BENCHMARK(BM_format_localtime);

void BM_s2dateTime(benchmark::State& state)
{
    // The first three name the same instant, the last is half a second later.
    static const char* const texts[] = {"2010-05-01T10:00:00Z", "2010-05-01T12:00:00+02:00",
                                        "20100501T100000Z", "2010-05-01T10:00:00.5Z"};
    const char* text = texts[state.range(0)];
    uint32_t t;
    for (auto _ : state)
        benchmark::DoNotOptimize(s2dateTime(text, &t));
    state.SetLabel(text);
}
// Both ends are inclusive and index texts, so a new text needs a higher end.
BENCHMARK(BM_s2dateTime)->DenseRange(0, 3);

void BM_s2dateTime_local(benchmark::State& state)
{
    // Set here too, since a filter may run this benchmark alone.
    setenv("TZ", "<+0530>-5:30", 1);
    tzset();
    uint32_t t;
    for (auto _ : state)
        benchmark::DoNotOptimize(s2dateTime("2010-05-01T15:30:00", &t));
}
BENCHMARK(BM_s2dateTime_local);

} // namespace

BENCHMARK_MAIN();
