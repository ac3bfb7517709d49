// Dial plans: loading (grammar, pattern texts, limits, star-code flag) and
// matching (rule results, plan result bits, output, route line, port
// placeholder, output limit), driven by the shared case table.
// Log lines are checked through the dialplan command (DialPlanToolTest.cpp),
// where the log goes to a root of the test's own.
#include "DialPlan.h"
#include "DialPlanCases.h"
#include "dbgstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

using namespace qvtest;

namespace {

// Runs each shared case in-process against DialPlan objects. A test builds a plan from text, loads
// it, then feeds digits to dialPlanEngine or inspects the compiled rules as pattern texts. The
// paired-port lookup is a plain function without test context, so it answers from this variable,
// which has to be set before the match that depends on it. The fixture installs the lookup and
// clears the variable before a test and removes the lookup afterwards.
int g_fxoPort = 0;
int fxoLookup(int)
{
    return g_fxoPort;
}

// Hands the text over the way load() reads it, as a new[] array in planText including the
// terminator. It does not load, so that tests of failing plans can call load() themselves. The
// array is not freed here.
std::unique_ptr<DialPlan> makePlan(std::string const& text)
{
    std::unique_ptr<DialPlan> plan(new DialPlan());
    plan->planText = new char[text.size() + 1];
    memcpy(plan->planText, text.c_str(), text.size() + 1);
    return plan;
}

// A load failure is recorded without stopping: the fatal ASSERT macros need a function returning
// void, so the caller still receives the plan after a failure.
std::unique_ptr<DialPlan> loaded(std::string const& text, bool poundEnds)
{
    auto plan = makePlan(text);
    EXPECT_TRUE(plan->load(poundEnds)) << text << ": " << plan->getLoadError();
    return plan;
}

// Renders one rule as a list that can be compared in a single assertion. Plain groups appear as
// their pattern text, substitutions as "<pattern=replacement>". The rule x<=>x becomes "[0-9]",
// "<=>", "[0-9]$".
std::vector<std::string> patterns(DialPlanSeg const* seg)
{
    std::vector<std::string> v;
    for (int i = 0; i < seg->getExprCount(); i++) {
        std::string p = seg->getExprType(i) == DialPlanSeg::EXPR_SUBSTITUTION ? "<" : "";
        p += seg->getPatternText(i);
        if (seg->getExprType(i) == DialPlanSeg::EXPR_SUBSTITUTION)
            p += std::string("=") + seg->getReplacement(i) + ">";
        v.push_back(p);
    }
    return v;
}

class DialPlanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests here check results, not log lines; keep the log quiet.
        dbg.setLogLevel(LOG_LEVEL_NONE);
        DialPlan::setPairedFxoLookup(fxoLookup);
        g_fxoPort = 0;
    }
    void TearDown() override { DialPlan::setPairedFxoLookup(nullptr); }
};

TEST_F(DialPlanTest, MatchTable)
{
    for (auto const& c : matchCases()) {
        // Rows carry no name, so the trace spells out plan, settings and digits to identify the
        // failing one.
        SCOPED_TRACE(std::string(c.plan) + (c.poundEnds ? " #e" : "") + " port " + std::to_string(c.port) + " fxo " +
                     std::to_string(c.fxoPort) + " digits " + c.digits);
        auto plan = loaded(c.plan, c.poundEnds);
        g_fxoPort = c.fxoPort;
        char out[DialPlanSeg::OUTPUT_SIZE];
        // A marker text makes an untouched buffer visible: rows with NOT_WRITTEN expect to find it
        // again after the match. In the same way the route line starts at -1, so an expected 0
        // proves that the engine stored it.
        strcpy(out, "untouched");
        int line = -1;
        int result = plan->dialPlanEngine(c.digits.c_str(), (int)c.digits.size(), c.poundEnds, out, c.port, &line);
        // The result is a set of bits. With "{ 1234 | 12 }" and the digits "12", the first rule is
        // still partial (8) and the second is complete (1), so the row expects 9. With ^12 as the
        // second rule it is 8 + 2 = 10.
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.output.written ? c.output.text : std::string("untouched"), std::string(out));
        EXPECT_EQ(c.line, line);
        for (char const* p = out; c.output.written && *p; p++)
            EXPECT_TRUE(strchr("0123456789ABCDabcd*#+", *p)) << "character " << *p;
    }
}

TEST_F(DialPlanTest, LoadTable)
{
    for (auto const& c : loadCases()) {
        SCOPED_TRACE(std::string(c.plan) + (c.poundEnds ? " #e" : ""));
        auto plan = makePlan(c.plan);
        // Calls load() directly instead of through loaded(), because many rows must fail. The
        // error text has to agree with the return value: empty after success, filled after
        // failure.
        bool ok = plan->load(c.poundEnds);
        EXPECT_EQ(c.loads, ok) << plan->getLoadError();
        if (ok) {
            EXPECT_EQ(c.rules, plan->getRuleCount());
            EXPECT_EQ(c.callFeatureFlag, plan->getCallFeatureFlag());
            EXPECT_EQ("", plan->getLoadError());
        } else {
            EXPECT_NE("", plan->getLoadError());
        }
    }
}

TEST_F(DialPlanTest, PatternTextsOfTheWorkedExamples)
{
    auto dflt = loaded(DEFAULT_PLAN, false);
    ASSERT_EQ(3, dflt->getRuleCount());
    // An x turns into [0-9], and the end of the rule adds the anchor "$". A star key is escaped so
    // that the regular expression takes it literally.
    EXPECT_EQ(std::vector<std::string>{"[0-9]+$"}, patterns(dflt->getRule(0)));
    EXPECT_EQ(std::vector<std::string>{"\\*[0-9]+$"}, patterns(dflt->getRule(1)));
    EXPECT_EQ(std::vector<std::string>{"\\*[0-9][0-9]\\*[0-9]+$"}, patterns(dflt->getRule(2)));
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(dflt->getRule(i)->isRepetitive());

    auto pound = loaded(DEFAULT_PLAN, true);
    // When '#' ends dialling, "[#]*" goes in front of the anchor, which lets "456#" match as well
    // as "456".
    EXPECT_EQ(std::vector<std::string>{"[0-9]+[#]*$"}, patterns(pound->getRule(0)));

    auto ex = loaded(EXAMPLE_PLAN, false);
    ASSERT_EQ(4, ex->getRuleCount());
    DialPlanSeg const* r1 = ex->getRule(0);
    EXPECT_EQ(std::vector<std::string>{"1900[0-9]+$"}, patterns(r1));
    EXPECT_TRUE(r1->isProhibitive());
    EXPECT_TRUE(r1->isRepetitive());
    DialPlanSeg const* r2 = ex->getRule(1);
    EXPECT_EQ(std::vector<std::string>{"1[2-9][0-9][0-9][2-9]" + repeat("[0-9]", 6) + "$"}, patterns(r2));
    EXPECT_FALSE(r2->isProhibitive());
    EXPECT_FALSE(r2->isRepetitive());
    DialPlanSeg const* r3 = ex->getRule(2);
    // A substitution is an expression of its own, so this rule has two parts, and only the last
    // one carries the anchor.
    EXPECT_EQ((std::vector<std::string>{"<9=>", repeat("[0-9]", 7) + "$"}), patterns(r3));
    EXPECT_EQ(2, r3->getCallRouteLine());
    DialPlanSeg const* r4 = ex->getRule(3);
    EXPECT_EQ((std::vector<std::string>{"<00=+>", "[0-9]+$"}), patterns(r4));
    EXPECT_TRUE(r4->isRepetitive());
    EXPECT_EQ(0, r4->getCallRouteLine());

    auto mid = loaded("{x<=>x}", false);
    EXPECT_EQ((std::vector<std::string>{"[0-9]", "<=>", "[0-9]$"}), patterns(mid->getRule(0)));

    auto keys = loaded("{ <*\\+#1=\\+#*$PAd> [x#*\\+1-3A-D]* }", true);
    // In the replacement the backslash and the '$' are gone, so the placeholder $P is kept as a
    // bare P. The star after the bracket is the star key, "\*", not a repetition.
    EXPECT_EQ((std::vector<std::string>{"<\\*\\+#1=+#*PAd>", "[0-9#\\*\\+1-3A-D]\\*[#]*$"}), patterns(keys->getRule(0)));
    // A substitution after the last element: the rule ends there, no anchor;
    // the repetitive flag follows the last element, not the substitution.
    auto tail = loaded("{ x.<1=2> }", false);
    EXPECT_EQ((std::vector<std::string>{"[0-9]+", "<1=2>"}), patterns(tail->getRule(0)));
    EXPECT_TRUE(tail->getRule(0)->isRepetitive());
}

TEST_F(DialPlanTest, ElementGroupAndDigitSetLimits)
{
    // 29 'x' are 145 characters; the anchor counts towards the 150.
    struct {
        // The two digit-set rows show a limit separate from the 150 characters of a group: 34
        // ranges make 102 characters inside the brackets, well below 150, and still fail.
        std::string plan;
        bool poundEnds;
        bool loads;
    } const cases[] = {
        {groupOfLength(4), false, true},   // 149 + "$"
        {groupOfLength(5), false, false},  // 150 + "$"
        {groupOfLength(0), true, true},    // 145 + "[#]*$"
        {groupOfLength(1), true, false},
        {groupOfLength(40), false, false},
        {"{[" + repeat("1-9", 33) + "]}", false, true},  // 99 characters inside the brackets
        {"{[" + repeat("1-9", 34) + "]}", false, false},
        // A substitution closes the group: each group has its own limit.
        {"{" + repeat("x", 29) + "1111<=>" + repeat("x", 29) + "1111}", false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.plan);
        auto plan = makePlan(c.plan);
        EXPECT_EQ(c.loads, plan->load(c.poundEnds)) << plan->getLoadError();
        if (c.loads) {
            EXPECT_LE(strlen(plan->getRule(0)->getPatternText(0)), 150u);
        }
    }
}

TEST_F(DialPlanTest, TenExpressionsKeepTheFirstNine)
{
    auto plan = loaded("{1<=>1<=>1<=>1<=>1<=>}", false);
    ASSERT_EQ(1, plan->getRuleCount());
    std::vector<std::string> expect = {"1", "<=>", "1", "<=>", "1", "<=>", "1", "<=>", "1"};
    EXPECT_EQ(expect, patterns(plan->getRule(0)));

    // The tenth expression, <3=4>, differs from the others on purpose. Had it been kept, nine ones
    // could not complete the rule; as it is dropped, they give nine twos.
    auto subs = loaded("{" + repeat("<1=2>", 9) + "<3=4>}", false);
    EXPECT_EQ(9, subs->getRule(0)->getExprCount());
    char out[DialPlanSeg::OUTPUT_SIZE];
    EXPECT_EQ(DialPlan::RESULT_COMPLETE, subs->dialPlanEngine("111111111", 9, false, out, 0, nullptr));
    EXPECT_STREQ("222222222", out);
}

TEST_F(DialPlanTest, RuleArrayGrowsByTwentyAndKeepsOrder)
{
    for (int n : {19, 20, 25, 41}) {
        SCOPED_TRACE(n);
        std::string text = "{";
        for (int i = 0; i < n; i++)
            text += (i ? "|" : "") + std::to_string(1000 + i);
        text += "}";
        auto plan = loaded(text, false);
        ASSERT_EQ(n, plan->getRuleCount());
        // Growth happens as soon as the array is full, so capacity stays above the count: 19 rules
        // give 20, 20 and 25 give 40, and 41 give 60.
        EXPECT_EQ(20 * (n / 20 + 1), plan->getCapacity());
        for (int i = 0; i < n; i++)
            EXPECT_EQ(std::to_string(1000 + i) + "$", plan->getRule(i)->getPatternText(0));
        char out[DialPlanSeg::OUTPUT_SIZE];
        int line = -1;
        // The last rule was stored after every growth step, and its four digits match no other
        // rule, so a complete match shows that it survived the copying.
        std::string last = std::to_string(1000 + n - 1);
        EXPECT_EQ(DialPlan::RESULT_COMPLETE, plan->dialPlanEngine(last.c_str(), 4, false, out, 0, &line));
        EXPECT_EQ(last, out);
    }
}

TEST_F(DialPlanTest, RuleThatDoesNotCompileFailsTheLoadButParsingGoesOn)
{
    auto plan = makePlan("{ x | . | 12 }");
    EXPECT_FALSE(plan->load(false));
    // The lone "." compiles to a repetition with nothing before it and is left out, so "12" moves
    // up to index 1. The error text still counts by position in the plan and names rule 2.
    EXPECT_EQ(2, plan->getRuleCount());
    EXPECT_STREQ("12$", plan->getRule(1)->getPatternText(0));
    EXPECT_NE(std::string::npos, plan->getLoadError().find("rule 2 does not compile")) << plan->getLoadError();

    auto syntax = makePlan("{ x | 1 2 ] }");
    EXPECT_FALSE(syntax->load(false));
    // Offsets count from 0 and include blanks: the stray ']' is the eleventh character, offset 10.
    EXPECT_NE(std::string::npos, syntax->getLoadError().find("offset 10")) << syntax->getLoadError();
}

TEST_F(DialPlanTest, NoDigitsOrNoRulesGiveNone)
{
    auto plan = loaded(DEFAULT_PLAN, false);
    char out[DialPlanSeg::OUTPUT_SIZE] = "untouched";
    int line = -1;
    EXPECT_EQ(DialPlan::RESULT_NONE, plan->dialPlanEngine(nullptr, 3, false, out, 0, &line));
    // Even without usable digits the route line is reset from -1 to 0, while the output buffer
    // keeps its old text.
    EXPECT_EQ(0, line);
    EXPECT_EQ(DialPlan::RESULT_NONE, plan->dialPlanEngine("123", -1, false, out, 0, nullptr));
    EXPECT_EQ(DialPlan::RESULT_NONE, plan->dialPlanEngine("", 0, false, out, 0, nullptr));
    EXPECT_STREQ("untouched", out);

    DialPlan empty;  // never loaded, no text
    EXPECT_EQ(DialPlan::RESULT_NONE, empty.dialPlanEngine("1", 1, false, out, 0, nullptr));
    EXPECT_FALSE(empty.load(false));
}

TEST_F(DialPlanTest, DigitsAreMatchedByCountNotByTerminator)
{
    auto plan = loaded("{ xxx }", false);
    char out[DialPlanSeg::OUTPUT_SIZE];
    // Only the first three of the buffer's characters are the dialled digits.
    EXPECT_EQ(DialPlan::RESULT_COMPLETE, plan->dialPlanEngine("1234", 3, false, out, 0, nullptr));
    EXPECT_STREQ("123", out);
    EXPECT_EQ(DialPlan::RESULT_PARTIAL, plan->dialPlanEngine("1234", 2, false, out, 0, nullptr));
}

TEST_F(DialPlanTest, ConcurrentMatchesOnOnePlanAgree)
{
    auto plan = loaded(EXAMPLE_PLAN, false);
    // Threads share only the loaded plan; buffer, line and failure counter belong to one thread
    // each, so no lock is needed. Failures are counted here and asserted on the main thread after
    // the join.
    auto worker = [&plan](int port, int* failures) {
        for (int i = 0; i < 500; i++) {
            char out[DialPlanSeg::OUTPUT_SIZE];
            int line = -1;
            if (plan->dialPlanEngine("95550100", 8, false, out, port, &line) != 1 || strcmp(out, "5550100") != 0 ||
                line != 2)
                (*failures)++;
            if (plan->dialPlanEngine("0049", 4, false, out, port, &line) != 4 || strcmp(out, "+49") != 0)
                (*failures)++;
        }
    };
    int failures[4] = {0, 0, 0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back(worker, t, &failures[t]);
    for (auto& t : threads)
        t.join();
    for (int f : failures)
        EXPECT_EQ(0, f);
}

}  // namespace
