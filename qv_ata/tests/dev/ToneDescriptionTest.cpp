// The tone description language and its reader (loadTone): which texts are
// valid (spaces, letter case, keyword spellings, lone numbers and yes/no
// words, the end of the text), and the tone record a valid text gives
// (frequencies and their limit, levels with the adjustment and their limits,
// the steps from the on/off pairs, steady tones), overlong numbers that
// saturate instead of overflowing, and a refused text leaving the record as
// it was. The tone table and ring cadences built from these records are in
// VineticTonesTest.cpp.
#include "ToneDescription.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(ToneDescription, WhichTextsAreValid)
{
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"", false},
        {";", false},
        {";;", false},
        {"f1=350", false},                  // every segment ends with ';'
        {"f1=350;", true},
        {"f 1 = 3 5 0 ;", true},            // spaces anywhere
        {"  c = 2 0 0 0 / 4 0 0 0 ;  ", true},
        {"F1=350;", false},                 // upper-case keyword
        {"C=100/100;", false},
        {"f1=\t350;", false},               // a tab
        {"f1=350.5;", false},               // a decimal point
        {"f1=350Hz;", false},               // a unit
        {"f1=350&;", false},                // known characters no rule accepts
        {"f1=350:;", false},
        {"yes;", true},
        {"YES;", true},
        {"Yes;", false},
        {"y;", true},
        {"Y;", true},
        {"n;", true},
        {"N;", true},
        {"no;", true},
        {"NO;", true},
        {"No;", false},
        {"ye;", false},
        {"12;", true},                      // a lone number
        {"+12;", true},
        {"-12;", true},
        {"12,f1=350;", true},               // may open an item list
        {"yes,c=100/100;", true},
        {"f1=350,12;", false},              // may not follow a comma
        {"f1=350,yes;", false},
        {"12,13;", false},
        {",f1=350;", false},
        {"f1=350,;", false},
        {"f1==350;", false},
        {"f1=-350;", false},                // a frequency has no sign
        {"f1=350@-13;", true},
        {"f1=350@+3;", true},
        {"f1=350@;", false},
        {"f3=350;", false},
        {"f1=350;f2=440;", true},
        {"freq1=350,freq2=440;", true},
        {"frequency1=350,frequency2=440;", true},
        {"fre1=350;", false},
        {"freqency1=350;", false},
        {"cad=100/100;", true},
        {"cadence=100/100;", true},
        {"ca=100/100;", false},
        {"cade=100/100;", false},
        {"c=100;", false},
        {"c=100/;", false},
        {"c=/100;", false},
        {"c=100/100-;", false},
        {"c=100/100-200/200-300/300-400/400;", true},
        {"c=100/100;c=200/200;", true},
        {"f1=350;\x80 anything", true},     // a byte of 128 or above ends the text
        {"f1=350\x80;", false},             // ... so what stands before it must be complete
        {"\xff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        qv_vc_tone r{};
        EXPECT_EQ(c.valid, loadTone(c.text, &r, 0));
        if (c.valid) {
            EXPECT_EQ(1u, r.format);
        }
    }
}

struct Step {
    uint32_t ms;
    uint32_t mask;
};

void expectSteps(const qv_vc_tone& r, std::initializer_list<Step> steps)
{
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(s.ms, r.stepMs[i]);
        EXPECT_EQ(s.mask, r.stepMask[i]);
        ++i;
    }
    for (; i < QV_VC_TONE_STEPS; ++i) {
        EXPECT_EQ(0u, r.stepMs[i]) << "step " << i;
        EXPECT_EQ(0u, r.stepMask[i]) << "step " << i;
    }
}

TEST(ToneDescription, RecordsOfValidTexts)
{
    const struct {
        const char* text;
        int adjust;
        uint32_t freqA, freqB;
        int32_t levelA, levelB;
        std::initializer_list<Step> steps;
    } cases[] = {
        // The built-in dial tone: steady, both frequencies.
        {"f1=350@-13,f2=440@-13,c=0/0;", 0, 350, 440, -130, -130, {{32000, 3}}},
        {"f1=350@-11,f2=440@-11,c=100/100-100/100-100/100;", 0, 350, 440, -110, -110,
         {{100, 3}, {100, 0}, {100, 3}, {100, 0}, {100, 3}, {100, 0}}},
        // The built-in call-waiting tone: the third pair is stored but ends the steps.
        {"f1=440@-13,c=300/10000-300/10000-0/0;", 0, 440, 0, -130, 0, {{300, 1}, {10000, 0}, {300, 1}, {10000, 0}}},
        {"c=2000/4000;", 0, 0, 0, 0, 0, {{2000, 1}, {4000, 0}}},
        // No cadence at all: a steady tone.
        {"f1=350;", 0, 350, 0, 0, 0, {{32000, 1}}},
        {"f2=440;", 0, 0, 440, 0, 0, {{32000, 3}}},
        // Levels: the adjustment in 0.1 dB, limited to -300 .. 0.
        {"f1=350@-40;", 0, 350, 0, -300, 0, {{32000, 1}}},
        {"f1=350@+3;", 0, 350, 0, 0, 0, {{32000, 1}}},
        {"f1=350@3;", 0, 350, 0, 0, 0, {{32000, 1}}},
        {"f1=350@-13,f2=440@-13;", -5, 350, 440, -135, -135, {{32000, 3}}},
        {"f1=350@-13;", 200, 350, 0, 0, 0, {{32000, 1}}},
        {"f1=350;", -20, 350, 0, -20, -20, {{32000, 1}}},
        // Frequencies above 4000 Hz are limited.
        {"f1=5000,f2=4001;", 0, 4000, 4000, 0, 0, {{32000, 3}}},
        // Later items override earlier ones; a level without '@' stays.
        {"f1=350@-10,f1=400;", 0, 400, 0, -100, 0, {{32000, 1}}},
        {"f1=350;f1=425@-20;", 0, 425, 0, -200, 0, {{32000, 1}}},
        // At most three pairs over the whole text.
        {"c=100/100-200/200-300/300-400/400;", 0, 0, 0, 0, 0,
         {{100, 1}, {100, 0}, {200, 1}, {200, 0}, {300, 1}, {300, 0}}},
        {"c=100/100;c=200/200;", 0, 0, 0, 0, 0, {{100, 1}, {100, 0}, {200, 1}, {200, 0}}},
        {"c=1/1;c=2/2;c=3/3;c=4/4;", 0, 0, 0, 0, 0, {{1, 1}, {1, 0}, {2, 1}, {2, 0}, {3, 1}, {3, 0}}},
        // A first pair with an off time of 0 gives no step at all.
        {"c=500/0;", 0, 0, 0, 0, 0, {}},
        {"12,f1=350;", 0, 350, 0, 0, 0, {{32000, 1}}},
        // Overlong numbers saturate instead of overflowing.
        {"f1=99999999999@-99999999999;", 0, 4000, 0, -300, 0, {{32000, 1}}},
        {"f1=350@+99999999999999999999;", 0, 350, 0, 0, 0, {{32000, 1}}},
        {"c=99999999999/5;", 0, 0, 0, 0, 0, {{4294967295u, 1}, {5, 0}}},
        {"f1=4294967646;", 0, 4000, 0, 0, 0, {{32000, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "' adjust " + std::to_string(c.adjust));
        qv_vc_tone r;
        memset(&r, 0x5a, sizeof r);
        ASSERT_TRUE(loadTone(c.text, &r, c.adjust));
        EXPECT_EQ(1u, r.format);
        EXPECT_EQ(0u, r.index);
        EXPECT_EQ(0u, r.loops);
        EXPECT_EQ(0u, r.pauseMs);
        EXPECT_EQ(c.freqA, r.freq[0]);
        EXPECT_EQ(c.freqB, r.freq[1]);
        EXPECT_EQ(c.levelA, r.level[0]);
        EXPECT_EQ(c.levelB, r.level[1]);
        EXPECT_EQ(0u, r.freq[2]);
        EXPECT_EQ(0u, r.freq[3]);
        EXPECT_EQ(0u, r.composedCount);
        expectSteps(r, c.steps);
    }
}

TEST(ToneDescription, ARefusedTextLeavesTheRecordAsItWas)
{
    qv_vc_tone before;
    memset(&before, 0xab, sizeof before);
    for (const char* text : {"", "F1=350;", "f1=350", "f1=350,12;", "c=1/1-2/2-3/3-;"}) {
        SCOPED_TRACE(text);
        qv_vc_tone r = before;
        EXPECT_FALSE(loadTone(text, &r, 0));
        EXPECT_EQ(0, memcmp(&before, &r, sizeof r));
    }
    qv_vc_tone r = before;
    EXPECT_FALSE(loadTone(nullptr, &r, 0));
    EXPECT_EQ(0, memcmp(&before, &r, sizeof r));
    EXPECT_FALSE(loadTone("f1=350;", nullptr, 0));
}

// Long texts: every list is read in a loop, so length alone never makes a
// text invalid or costs stack.
TEST(ToneDescription, LongTexts)
{
    std::string items = "f1=350";
    for (int i = 0; i < 20000; ++i)
        items += ",c=100/100";
    items += ";";
    qv_vc_tone r{};
    EXPECT_TRUE(loadTone(items.c_str(), &r, 0));
    expectSteps(r, {{100, 1}, {100, 0}, {100, 1}, {100, 0}, {100, 1}, {100, 0}});

    std::string segments;
    for (int i = 0; i < 20000; ++i)
        segments += "yes;";
    EXPECT_TRUE(loadTone(segments.c_str(), &r, 0));
    EXPECT_FALSE(loadTone((segments + "x;").c_str(), &r, 0));
}

} // namespace
