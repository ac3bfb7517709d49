// Tones and ring cadences of the voice device, on the simulated chip: the
// tone table entries 32-45 that start-up loads, from the default texts, from
// texts that do not parse (the built-in fallbacks) and from a dial tone with
// a cadence; the ring text to cadence bits rules (rounding to 50 ms, a first
// step of 0, the 16 s limit, the filling up to whole bytes); the lookups
// getTone, getRingCadence and RingCadence::getId; the cadence requests.
// The tone language itself is in ToneDescriptionTest.cpp.
#include "DeviceFixture.h"
#include "VineticRingCadence.h"
#include "VineticTone.h"

#include <cstring>

namespace {

using qvtest::DeviceTest;
using qvtest::logged;

// One step of a cadence: how long it lasts and which of the four frequencies sound in it. Bit 0
// stands for the first frequency, so 3 plays the first two, 15 plays all four and 0 is silence.
struct Step {
    uint32_t ms;
    uint32_t mask;
};

// The values one table entry must hold. Frequencies and levels left out of an initialiser become
// 0, so the check also demands that unused slots are empty.
struct Entry {
    int index;
    uint32_t freq[4];
    // Levels are in tenths of the unit used in the texts: "@-13" in a text is -130 here.
    int32_t level[4];
    std::initializer_list<Step> steps;
    uint32_t loops;
    uint32_t pause;
};

class VineticTones : public DeviceTest {
protected:
    // The ASSERT only leaves this helper, not the calling test, so after a missing entry the
    // caller goes on with the next one. The trace names the entry, as the failing lines are the
    // same for all of them.
    void expectEntry(const Entry& e)
    {
        SCOPED_TRACE("tone " + std::to_string(e.index));
        qv_vc_tone t{};
        ASSERT_TRUE(sim.toneEntry(e.index, &t));
        EXPECT_EQ(1u, t.format);
        EXPECT_EQ(static_cast<uint32_t>(e.index), t.index);
        for (int f = 0; f < 4; ++f) {
            EXPECT_EQ(e.freq[f], t.freq[f]) << "frequency " << f;
            EXPECT_EQ(e.level[f], t.level[f]) << "level " << f;
        }
        int i = 0;
        for (const Step& s : e.steps) {
            EXPECT_EQ(s.ms, t.stepMs[i]) << "step " << i;
            EXPECT_EQ(s.mask, t.stepMask[i]) << "step " << i;
            ++i;
        }
        // Goes on from the last expected step. The steps behind it must have length 0, or a
        // surplus step would go unnoticed; their masks are not compared.
        for (; i < QV_VC_TONE_STEPS; ++i)
            EXPECT_EQ(0u, t.stepMs[i]) << "step " << i;
        EXPECT_EQ(e.loops, t.loops);
        EXPECT_EQ(e.pause, t.pauseMs);
    }

    // Entry 35 has no steps of its own to compare: it is of format 2 and refers to the entries 33
    // and 34 by index.
    void expectComposedStutterDial()
    {
        qv_vc_tone t{};
        ASSERT_TRUE(sim.toneEntry(35, &t));
        EXPECT_EQ(2u, t.format);
        EXPECT_EQ(2u, t.composedCount);
        EXPECT_EQ(33u, t.composed[0]);
        EXPECT_EQ(34u, t.composed[1]);
        EXPECT_EQ(0u, t.loops);
    }

    // The distinctive call-waiting and howler entries, which no text changes.
    void expectFixedEntries()
    {
        const Entry fixed[] = {
            {42, {440}, {-130}, {{300, 1}, {0, 0}}, 2, 10000},
            {43, {440}, {-130}, {{100, 1}, {100, 0}, {100, 1}}, 2, 10000},
            {44, {440}, {-130}, {{100, 1}, {100, 0}, {100, 1}, {100, 0}, {100, 1}}, 2, 10000},
            {45, {440}, {-130}, {{100, 1}, {100, 0}, {300, 1}, {100, 0}, {100, 1}}, 2, 10000},
            {39, {1400, 2060, 2450, 2600}, {-10, -10, -10, -10}, {{100, 15}, {100, 0}}, 0, 0},
        };
        for (const Entry& e : fixed)
            expectEntry(e);
        expectComposedStutterDial();
    }

    // The order in which the entries went to the chip.
    std::vector<int> loadOrder()
    {
        std::vector<int> order;
        for (const std::string& line : sim.startupTrace()) {
            // 21 is the length of the prefix including its last space, so atoi starts at the index
            // and stops at the first character that is no digit.
            if (line.compare(0, 21, "tone_table_set index ") == 0)
                order.push_back(atoi(line.c_str() + 21));
        }
        return order;
    }

    // Returns the repeating part as bytes, first bit highest, one bit for 50 ms. Five bytes 0xff
    // are 40 bits, or 2000 ms of ringing. The division would drop an incomplete last byte, which
    // is why the tests also compare periodicBits where the filling up matters.
    std::vector<uint8_t> bits(const VineticRingCadence& c)
    {
        const qv_vc_ring_cadence* r = c.getCadence();
        return std::vector<uint8_t>(r->periodic, r->periodic + r->periodicBits / 8);
    }
};

TEST_F(VineticTones, TableFromTheDefaultTexts)
{
    start();
    const Entry entries[] = {
        {33, {350, 440}, {-130, -130}, {{100, 3}, {100, 0}, {100, 3}, {100, 0}}, 5, 10},
        {34, {350, 440}, {-130, -130}, {{16383, 3}}, 0, 0},
        {32, {440}, {-130}, {{300, 1}, {10000, 0}, {300, 1}, {10000, 0}}, 0, 10000},
        {36, {480, 620}, {-240, -240}, {{250, 3}, {250, 0}}, 0, 0},
        {41, {480, 620}, {-240, -240}, {{250, 3}, {250, 0}}, 3, 0},
        {37, {350, 440}, {-110, -110}, {{100, 3}, {100, 0}, {100, 3}, {100, 0}, {100, 3}, {100, 0}}, 1, 0},
        {38, {440, 480}, {-190, -190}, {{2000, 3}, {4000, 0}}, 0, 0},
        {40, {480, 620}, {-240, -240}, {{500, 3}, {500, 0}}, 0, 0},
    };
    for (const Entry& e : entries)
        expectEntry(e);
    expectFixedEntries();
    // Entry 35 is made of 33 and 34, and the order shows both on the chip before it. The
    // comparison also fails on an entry loaded twice or left out.
    EXPECT_EQ((std::vector<int>{33, 34, 35, 32, 42, 43, 44, 45, 36, 41, 37, 38, 39, 40}), loadOrder());
}

TEST_F(VineticTones, TableFromTextsThatDoNotParse)
{
    // The texts are read during start-up, so they must be in place before start().
    for (const char* key : {"4000", "4001", "4002", "4003", "4004", "4005", "4040"})
        ASSERT_EQ(0, nvram_set(key, "F1=350;"));
    // Taken before start(), so that the search below covers the messages of start-up.
    size_t from = qvtest::logSize();
    start();
    // The fallbacks are not simply the default texts again: 32 is a single 300 ms step without a
    // pause, 36 and 41 hold their pair of steps twice, and 37 has one pair at level -130 with 3
    // loops.
    const Entry entries[] = {
        {33, {350, 440}, {-130, -130}, {{100, 3}, {100, 0}, {100, 3}, {100, 0}}, 5, 10},
        {34, {350, 440}, {-130, -130}, {{16383, 3}}, 0, 0},
        {32, {440}, {-130}, {{300, 1}}, 0, 0},
        {36, {480, 620}, {-240, -240}, {{250, 3}, {250, 0}, {250, 3}, {250, 0}}, 0, 0},
        {41, {480, 620}, {-240, -240}, {{250, 3}, {250, 0}, {250, 3}, {250, 0}}, 3, 0},
        {37, {350, 440}, {-130, -130}, {{100, 3}, {100, 0}}, 3, 0},
        {38, {440, 480}, {-190, -190}, {{2000, 3}, {4000, 0}}, 0, 0},
        {40, {480, 620}, {-240, -240}, {{500, 3}, {500, 0}}, 0, 0},
    };
    for (const Entry& e : entries)
        expectEntry(e);
    expectFixedEntries();
    // Only the ring says so; the default ring falls back to 2000/4000.
    EXPECT_TRUE(logged(from, "Failed to load ring candence: F1=350;", "INFO"));
    EXPECT_EQ(bits(VineticRingCadence::DEF_RING_CADENCE),
              bits(*Vinetic::getInstance()->getRingCadence(RingCadence::DEFAULT, 0)));
}

// A dial tone with a cadence: DIAL still starts with the longest step, and
// STUTTER keeps the text's last two steps after its own four.
TEST_F(VineticTones, DialToneWithACadence)
{
    ASSERT_EQ(0, nvram_set("4000", "f1=425@-10,c=100/200-300/400-500/600;"));
    ASSERT_EQ(0, nvram_set("4005", "f1=440@-13,f2=480@-13,c=200/800;"));
    start();
    // The text has six steps. Only the first is replaced, 100 by 16383 ms; the other five follow
    // unchanged.
    expectEntry({34, {425}, {-100}, {{16383, 1}, {200, 0}, {300, 1}, {400, 0}, {500, 1}, {600, 0}}, 0, 0});
    // The four leading steps keep mask 3 although this text defines one frequency; the two taken
    // from the text have mask 1.
    expectEntry({33, {425}, {-100}, {{100, 3}, {100, 0}, {100, 3}, {100, 0}, {500, 1}, {600, 0}}, 5, 10});
    // The pause follows the last silent step of the text, here 800 ms, just as the default text
    // gives 10000.
    expectEntry({32, {440, 480}, {-130, -130}, {{200, 3}, {800, 0}}, 0, 800});
}

TEST_F(VineticTones, RingTextsToCadenceBits)
{
    Vinetic* v = start();
    const uint8_t ff = 0xff;
    // Each time is rounded to 50 ms and becomes that many bits. 2000/4000 gives 40 ones and 80
    // zeros, 15 bytes. 1025/1975 gives 21 ones and 40 zeros; these 61 bits are filled up with
    // zeros to 64, which lengthens the silence.
    const struct {
        const char* text;
        std::vector<uint8_t> bytes;
        // Rows that expect the default ring differ in what is logged: a zero in one step of the
        // first pair is reported, while 0/0, a text without a cadence, a total over 16 s and a
        // huge number fall back silently.
        const char* info; // the info line, or null for none about the text
    } cases[] = {
        {"c=2000/4000;", {ff, ff, ff, ff, ff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {"c=1000/2000;", {ff, ff, 0xf0, 0, 0, 0, 0, 0}, nullptr},
        {"c=1012/1988;", {ff, ff, 0xf0, 0, 0, 0, 0, 0}, nullptr},
        {"c=1025/1975;", {ff, ff, 0xf8, 0, 0, 0, 0, 0}, nullptr}, // 25 ms rounds up
        {"c=600/600;", {ff, 0xf0, 0}, nullptr},
        {"c=100/100;", {0xc0}, nullptr}, // 200 ms, filled up to a byte
        {"c=300/200-1000/200-300/4000;", {0xfc, 0x3f, ff, 0xfc, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {"c=10/4000;", {ff, ff, ff, ff, ff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "The first ring cadence is 0. Use default ring cadence"},
        {"c=500/0;", {ff, ff, ff, ff, ff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "The first ring cadence is 0. Use default ring cadence"},
        {"c=8000/8050;", {ff, ff, ff, ff, ff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {"f1=350;", {ff, ff, ff, ff, ff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {"c=0/0;", {ff, ff, ff, ff, ff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {"two seconds", {ff, ff, ff, ff, ff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Failed to load ring candence: two seconds"},
        {"c=99999999999/1;", {ff, ff, ff, ff, ff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Built empty for each row, so that the bits compared below can only come from loadRing.
        VineticRingCadence cadence(RingCadence::RING_1, nullptr, 0, nullptr, 0);
        size_t from = qvtest::logSize();
        v->loadRing(c.text, &cadence);
        EXPECT_EQ(c.bytes, bits(cadence));
        EXPECT_EQ(8 * c.bytes.size(), cadence.getCadence()->periodicBits);
        EXPECT_EQ(0u, cadence.getCadence()->initialBits);
        // Looks for both messages whatever the row expects, so a row with null also fails when a
        // message appears unexpectedly.
        bool said = logged(from, "The first ring cadence", "INFO") || logged(from, "Failed to load ring candence", "INFO");
        EXPECT_EQ(c.info != nullptr, said);
        if (c.info) {
            EXPECT_TRUE(logged(from, c.info, "INFO"));
        }
    }

    // 8000/8010 rounds to 8000/8000: 16 s exactly is kept, all 40 bytes.
    VineticRingCadence longest(RingCadence::RING_1, nullptr, 0, nullptr, 0);
    // 8010 / 50 is 160.2 and becomes 160 bits; with the 160 ringing bits that makes 320. The row
    // 8000/8050 above has one bit more and is refused.
    v->loadRing("c=8000/8010;", &longest);
    std::vector<uint8_t> want(20, ff);
    want.resize(40, 0);
    EXPECT_EQ(want, bits(longest));
    EXPECT_EQ(320u, longest.getCadence()->periodicBits);
}

TEST_F(VineticTones, Lookups)
{
    ASSERT_EQ(0, nvram_set("4013", "c=1000/2000;")); // profile 1's fourth ring, used by every port
    ASSERT_EQ(0, nvram_set("4040", "c=600/600;"));
    Vinetic* v = start();

    // Ids and table indexes are separate numberings: ids 10 and 11 are swapped to indexes 11 and
    // 10, and id 17 is entry 34. Ids outside the range, such as 31 and -1, lead to index 0.
    const struct {
        int id;
        int index;
    } tones[] = {{0, 0},   {1, 1},   {9, 9},   {10, 11}, {11, 10}, {12, 12}, {13, 28}, {16, 31}, {17, 34},
                 {18, 33}, {19, 35}, {20, 40}, {21, 32}, {22, 36}, {23, 41}, {24, 37}, {25, 38}, {26, 39},
                 {27, 42}, {30, 45}, {31, 0},  {-1, 0},  {1000, 0}};
    for (const auto& t : tones) {
        SCOPED_TRACE(t.id);
        const VineticTone& tone = Vinetic::getTone(static_cast<Tone::TONE_ID>(t.id));
        EXPECT_EQ(t.index, tone.getIndex());
        if (t.index != 0) {
            EXPECT_EQ(t.id, tone.getId());
        } else {
            // Compares addresses: an unknown id must give the shared TONE_NONE object, not merely
            // some tone with index 0.
            EXPECT_EQ(&VineticTone::TONE_NONE, &tone);
        }
    }

    auto cadence = [&](int id, int port) { return v->getRingCadence(static_cast<RingCadence::RING_CADENCE_ID>(id), port); };
    EXPECT_EQ(&VineticRingCadence::DEF_RING_CADENCE_REMINDER, cadence(10, 0));
    EXPECT_EQ(&VineticRingCadence::RING_CADENCE_DR_1, cadence(11, 5));
    EXPECT_EQ(&VineticRingCadence::RING_CADENCE_DR_5, cadence(15, 5));
    // The device's own default cadence, not the static DEF_RING_CADENCE: its bits come from key
    // 4040, 600/600 being 12 ones and 12 zeros. Unknown ids return this same object.
    const VineticRingCadence* def = cadence(1000, 0);
    EXPECT_EQ(RingCadence::DEFAULT, def->getId());
    EXPECT_EQ(def, cadence(16, 0));
    EXPECT_EQ(def, cadence(-1, 3));
    EXPECT_EQ((std::vector<uint8_t>{0xff, 0xf0, 0}), bits(*def)) << "the default ring from key 4040";
    // The port's fourth custom cadence, from its ring text.
    const VineticRingCadence* fourth = cadence(3, 7);
    EXPECT_EQ(RingCadence::RING_4, fourth->getId());
    EXPECT_EQ((std::vector<uint8_t>{0xff, 0xff, 0xf0, 0, 0, 0, 0, 0}), bits(*fourth));
    EXPECT_NE(fourth, cadence(3, 8)) << "each port has its own";
    EXPECT_EQ(bits(*fourth), bits(*cadence(3, 8)));
    // The first custom ring has no text set here and stays at 2000/4000; it does not take over the
    // 600/600 of key 4040.
    EXPECT_EQ(bits(VineticRingCadence::DEF_RING_CADENCE), bits(*cadence(0, 7)));
    EXPECT_EQ(def, cadence(3, 16)) << "a port outside the table";

    // Only the listed numbers 1, 9 and 1000 keep their value; the numbers next to them, 10, 999
    // and 1001, become 0.
    const struct {
        int n;
        int id;
    } ids[] = {{0, 0}, {1, 1}, {9, 9}, {10, 0}, {-1, 0}, {11, 0}, {999, 0}, {1000, 1000}, {1001, 0}};
    for (const auto& c : ids)
        EXPECT_EQ(c.id, RingCadence::getId(c.n)) << c.n;
}

TEST_F(VineticTones, StaticCadences)
{
    // The bytes read as times: DR_2 is 16 ones, 8 zeros, 16 ones and 80 zeros, so 800/400-800/4000
    // ms; DR_5 is 10 ones and 6 zeros, so 500/300 ms.
    const struct {
        const VineticRingCadence* cadence;
        int id;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {&VineticRingCadence::DEF_RING_CADENCE, 1000, {0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {&VineticRingCadence::DEF_RING_CADENCE_REMINDER, 10, {0xff, 0xf0, 0}},
        {&VineticRingCadence::RING_CADENCE_DR_1, 11, {0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {&VineticRingCadence::RING_CADENCE_DR_2, 12, {0xff, 0xff, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {&VineticRingCadence::RING_CADENCE_DR_3, 13, {0xff, 0x0f, 0xf0, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {&VineticRingCadence::RING_CADENCE_DR_4, 14, {0xfc, 0x3f, 0xff, 0xfc, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {&VineticRingCadence::RING_CADENCE_DR_5, 15, {0xff, 0xc0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.id, c.cadence->getId());
        EXPECT_EQ(c.bytes, bits(*c.cadence));
        EXPECT_EQ(0u, c.cadence->getCadence()->initialBits);
    }
    // A copy under another id; byte counts above 40 are cut to 40.
    VineticRingCadence copy(RingCadence::RING_3, VineticRingCadence::RING_CADENCE_DR_2);
    EXPECT_EQ(RingCadence::RING_3, copy.getId());
    EXPECT_EQ(bits(VineticRingCadence::RING_CADENCE_DR_2), bits(copy));
    char many[64];
    memset(many, 0x55, sizeof many);
    // Both lengths are above the limit, 64 and 41 bytes, and both end at 40 bytes, which is 320
    // bits.
    VineticRingCadence big(RingCadence::RING_1, many, sizeof many, many, 41);
    EXPECT_EQ(320u, big.getCadence()->periodicBits);
    EXPECT_EQ(320u, big.getCadence()->initialBits);
}

TEST_F(VineticTones, CadenceRequests)
{
    Vinetic* v = start();
    EXPECT_TRUE(v->setRingCadence(4, &VineticRingCadence::RING_CADENCE_DR_2));
    // The static cadence serves several ports, so the channel of a request must not be left behind
    // in it.
    EXPECT_EQ(0, VineticRingCadence::RING_CADENCE_DR_2.getCadence()->ch) << "the shared cadence is not written";
    v->setMaxRing(4, 1);
    // Port 4 of the device is phone 5 of the simulator, which counts from 1. The fault hits one
    // request only, so the next call with a valid port works again.
    ASSERT_EQ("ok\n", ctl("fail ring_cadence_set phone 5 once"));
    EXPECT_FALSE(v->setRingCadence(4, v->getRingCadence(RingCadence::DEFAULT, 4)));
    EXPECT_FALSE(v->setRingCadence(16, &VineticRingCadence::RING_CADENCE_DR_2));
    ASSERT_EQ("ok\n", ctl("fail ring_max_set phone 5 once"));
    size_t from = qvtest::logSize();
    // The failure is visible only in the log. The limit of 1 set earlier stays in force, as
    // max-rings=1 at the end shows.
    v->setMaxRing(4, 0);
    EXPECT_TRUE(logged(from, "Vinetic::setMaxRing, Failed to set max rings on port 4", "ERROR"));

    // The chip rings the port with what it was given.
    ASSERT_TRUE(v->setRingCadence(4, &VineticRingCadence::RING_CADENCE_DR_2));
    qv_vc_line line{0, 4};
    ASSERT_EQ(0, qv_vc_request(v->getFD(0, 0), QV_VC_RING_START, &line));
    std::string shown = ctl("phone 5 show");
    EXPECT_NE(std::string::npos, shown.find("cadence=800on/400off/800on/4000off max-rings=1")) << shown;
}

} // namespace
