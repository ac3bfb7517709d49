// Speed of the dial plan: one digit decision (one dialPlanEngine call, made
// by a dialling session after every digit) and the load of a plan at start.
#include "DialPlan.h"
#include "dbgstream.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

char const* const DEFAULT_PLAN = "{ x+ | *x+ | *xx*x+ }";
// The doubled backslash is C++ escaping, so the plan text itself holds \+ there.
char const* const EXAMPLE_PLAN = "{ ^1900x. | 1[2-9]xx[2-9]xxxxxx | L2:<9=>xxxxxxx | <00=\\+>x.T }";

// Rule i carries the prefix 100 + i, so manyRules(25) yields prefixes 100 to 124, and the
// catch-all x. closes the plan after them.
std::string manyRules(int n)
{
    std::string text = "{";
    for (int i = 0; i < n; i++)
        text += (i ? " | " : " ") + std::string("L1:<") + std::to_string(100 + i) + "=0>[2-9]xxxxxx";
    return text + " | x. }";
}

std::unique_ptr<DialPlan> loadPlan(std::string const& text, bool poundEnds)
{
    dbg.setLogLevel(LOG_LEVEL_NONE);
    std::unique_ptr<DialPlan> plan(new DialPlan());
    // The plan gets its own copy, terminating NUL included, so it does not depend on the lifetime
    // of text.
    plan->planText = new char[text.size() + 1];
    memcpy(plan->planText, text.c_str(), text.size() + 1);
    if (!plan->load(poundEnds))
        return nullptr;
    return plan;
}

void matchBench(benchmark::State& state, std::string const& text, bool poundEnds, char const* digits)
{
    // Loading happens before the timed loop, so only the dialPlanEngine calls are measured.
    auto plan = loadPlan(text, poundEnds);
    if (!plan) {
        state.SkipWithError("plan does not load");
        return;
    }
    int count = (int)strlen(digits);
    char out[DialPlanSeg::OUTPUT_SIZE];
    for (auto _ : state) {
        // Reset in each pass because the engine gets its address; every decision starts from the
        // same input.
        int line = 0;
        benchmark::DoNotOptimize(plan->dialPlanEngine(digits, count, poundEnds, out, 0, &line));
        benchmark::ClobberMemory();
    }
}

void BM_DigitDecisionDefaultPlan(benchmark::State& state)
{
    matchBench(state, DEFAULT_PLAN, true, "5551234");
}
void BM_DigitDecisionExamplePlan(benchmark::State& state)
{
    // These digits fit the second rule: 1, then 2 for [2-9], 12 for xx, 5 for [2-9] and 550100 for
    // xxxxxx.
    matchBench(state, EXAMPLE_PLAN, false, "12125550100");
}
// Worst case of a long plan: every rule is tried and the last one decides.
void BM_DigitDecisionTwentyFiveRules(benchmark::State& state)
{
    matchBench(state, manyRules(25), false, "5551234567890123456789012345678901234567890123456789012345678901");
}

void BM_LoadDefaultPlan(benchmark::State& state)
{
    // Each pass also times building the string, copying it and destroying the plan.
    for (auto _ : state)
        benchmark::DoNotOptimize(loadPlan(DEFAULT_PLAN, true));
}
void BM_LoadTwentyFiveRules(benchmark::State& state)
{
    // Built once outside the loop, so composing the rules is not timed.
    std::string text = manyRules(25);
    for (auto _ : state)
        benchmark::DoNotOptimize(loadPlan(text, false));
}

}  // namespace

BENCHMARK(BM_DigitDecisionDefaultPlan);
BENCHMARK(BM_DigitDecisionExamplePlan);
BENCHMARK(BM_DigitDecisionTwentyFiveRules);
BENCHMARK(BM_LoadDefaultPlan);
BENCHMARK(BM_LoadTwentyFiveRules);
BENCHMARK_MAIN();
