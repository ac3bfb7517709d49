// Star codes and the hot line on the running gateway, the phones driven
// through the phone tool and the store read through the nvram tool:
// phone 1 dials *78, "dnd_0" reads "1" with one commit, phone 1 hears dial
// tone again, and a call from phone 2 to 1001 is refused (busy tone, phone
// 1 never rings); *79 lets the next call ring. Then the voice menu's 700
// rings every other phone, phone 2's off-hook bridges it to phone 1 through
// the chip (RTP coder to coder), and phone 2's hang-up gives phone 1 busy
// tone.
#include "GatewayRun.h"
#include "OwnNetwork.h"
#include "PhoneSteps.h"
#include "RingCadence.h"
#include "Tone.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class LineFeatures : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ("", gw.prepare()); }
    void TearDown() override { gw.stop(); }

    bool waitFor(std::function<bool()> const& condition, int ms = 20000) { return gw.waitFor(condition, ms); }

    ::testing::AssertionResult lift(int phone) { return qvtest::lift(gw, phone); }
    ::testing::AssertionResult hangUp(int phone) { return qvtest::hangUp(gw, phone); }

    qvtest::GatewayRun gw;
};

TEST_F(LineFeatures, DoNotDisturbByStarCodeAndTheHotLine)
{
    ASSERT_EQ("", gw.start({0, 1}));

    // *78: do-not-disturb stored with one commit; dial tone again.
    unsigned long commits = qvtest::commitCount();
    ASSERT_TRUE(lift(1));
    ASSERT_TRUE(qvtest::phoneDoes(1, {"dial", "*78"}));
    EXPECT_TRUE(waitFor([] { return qvtest::nvramTool("dnd_0") == "1"; })) << qvtest::nvramTool("dnd_0");
    EXPECT_EQ(commits + 1, qvtest::commitCount());
    EXPECT_TRUE(waitFor([] { return qvtest::showPhone(1).toneId == Tone::ID_DIAL; })) << qvtest::showPhone(1).text;
    ASSERT_TRUE(hangUp(1));

    // Phone 2 calls 1001: refused; phone 1 gives at most the short splash
    // ring that tells of a refused call.
    ASSERT_TRUE(lift(2));
    ASSERT_TRUE(qvtest::phoneDoes(2, {"dial", "1001#"}));
    EXPECT_TRUE(waitFor([] { return qvtest::showPhone(2).toneId == Tone::ID_BUSY; })) << qvtest::showPhone(2).text;
    qvtest::PhoneView one = qvtest::showPhone(1);
    EXPECT_TRUE(!one.ringing || one.ringId == RingCadence::BELLCORE_DR_5) << one.text;
    ASSERT_TRUE(qvtest::phoneDoes(2, {"onhook"}));
    EXPECT_TRUE(waitFor([] { return qvtest::storeValue(":cur_call_cnt") == "0"; }));

    // *79, and the next call rings phone 1.
    ASSERT_TRUE(lift(1));
    ASSERT_TRUE(qvtest::phoneDoes(1, {"dial", "*79"}));
    EXPECT_TRUE(waitFor([] { return qvtest::nvramTool("dnd_0") == "0"; })) << qvtest::nvramTool("dnd_0");
    ASSERT_TRUE(hangUp(1));
    ASSERT_TRUE(lift(2));
    ASSERT_TRUE(qvtest::phoneDoes(2, {"dial", "1001#"}));
    EXPECT_TRUE(waitFor([] { return qvtest::showPhone(1).ringing; })) << qvtest::showPhone(1).text;
    ASSERT_TRUE(qvtest::phoneDoes(2, {"onhook"}));
    EXPECT_TRUE(waitFor([] { return !qvtest::showPhone(1).ringing && qvtest::storeValue(":cur_call_cnt") == "0"; }));

    // The voice menu's 700 rings the other phones; phone 2 answers and is
    // bridged to phone 1 through the chip.
    ASSERT_TRUE(lift(1));
    ASSERT_TRUE(qvtest::phoneDoes(1, {"dial", "***"}));
    ASSERT_TRUE(gw.qv.waitForLog({"Creating VoicePrompt object on port 0"}, 20000));
    ASSERT_TRUE(qvtest::phoneDoes(1, {"dial", "700"}));
    EXPECT_TRUE(waitFor([] { return qvtest::showPhone(2).ringing && qvtest::showPhone(3).ringing; }))
        << qvtest::showPhone(2).text;
    EXPECT_TRUE(waitFor([] { return qvtest::showPhone(1).toneId == Tone::ID_RING_BACK; }))
        << qvtest::showPhone(1).text;
    ASSERT_TRUE(qvtest::phoneDoes(2, {"offhook"}));
    EXPECT_TRUE(waitFor([] {
        return qvtest::storeValue(qvtest::hookKey(0)) == "In Use" && qvtest::storeValue(qvtest::hookKey(1)) == "In Use";
    })) << qvtest::storeValue(qvtest::hookKey(0)) << " / " << qvtest::storeValue(qvtest::hookKey(1));
    EXPECT_FALSE(qvtest::showPhone(3).ringing);
    qvtest::CoderView first[2] = {qvtest::showCoder(0), qvtest::showCoder(1)};
    EXPECT_TRUE(waitFor([&] {
        qvtest::CoderView now[2] = {qvtest::showCoder(0), qvtest::showCoder(1)};
        for (int c = 0; c < 2; ++c) {
            if (now[c].sent < first[c].sent + 100 || now[c].received < first[c].received + 100)
                return false;
        }
        return true;
    })) << qvtest::showCoder(0).text << qvtest::showCoder(1).text;
    ASSERT_TRUE(qvtest::phoneDoes(2, {"onhook"}));
    EXPECT_TRUE(waitFor([] { return qvtest::showPhone(1).toneId == Tone::ID_BUSY; })) << qvtest::showPhone(1).text;
    ASSERT_TRUE(qvtest::phoneDoes(1, {"onhook"}));
    EXPECT_TRUE(waitFor([] {
        return qvtest::storeValue(qvtest::hookKey(0)) == "On Hook" && qvtest::storeValue(qvtest::hookKey(1)) == "On Hook";
    })) << qvtest::storeValue(qvtest::hookKey(0)) << " / " << qvtest::storeValue(qvtest::hookKey(1));
    EXPECT_TRUE(gw.qv.waitForLog({"HotlineCall Deleted on port 0"}, 10000));
}

} // namespace
