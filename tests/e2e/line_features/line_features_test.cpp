// Star codes and the hot line on the running gateway, the phones driven
// through the phone tool and the store read through the nvram tool:
// phone 1 dials *78, "dnd_0" reads "1" with one commit, phone 1 hears dial
// tone again, and a call from phone 2 to 1001 is refused (busy tone, phone
// 1 never rings); *79 lets the next call ring. Then the voice menu's 700
// rings every other phone, phone 2's off-hook bridges it to phone 1 through
// the chip (RTP coder to coder), and phone 2's hang-up gives phone 1 busy
// tone.
#include "GatewayHarness.h"
#include "QvAtaProcess.h"
#include "RingCadence.h"
#include "TestRoot.h"
#include "Tone.h"
#include "VcTestEnv.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The "sent=" and "received=" counts of `phone coder N show`; -1 when absent.
struct CoderCounts {
    long sent = -1;
    long received = -1;
};

CoderCounts coderCounts(int coder)
{
    qvtest::ToolResult r = qvtest::runTool("tools/phone/phone", {"coder", std::to_string(coder), "show"});
    CoderCounts c;
    auto field = [&](std::string const& key) {
        size_t at = r.out.find(" " + key + "=");
        return at == std::string::npos ? -1L : strtol(r.out.c_str() + at + key.size() + 2, nullptr, 10);
    };
    c.sent = field("sent");
    c.received = field("received");
    return c;
}

class LineFeatures : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_mac", "00:11:22:33:44:55\n");
        ASSERT_EQ(0, nvram_set(":syslog_id", "qvlinefeat"));
        ASSERT_EQ(0, nvram_set("208", "1"));
        ASSERT_EQ(0, nvram_commit());
        ASSERT_TRUE(chip.start()) << "qv_chipsim did not start";
    }

    void TearDown() override
    {
        qv.kill();
        chip.stop();
        qvtest::registrarScript("qv_stop_registrar");
    }

    bool waitFor(std::function<bool()> const& condition, int ms = 20000)
    {
        return qv.waitUntil(condition, ms, 100);
    }
    // The phone lifted, hearing dial tone.
    ::testing::AssertionResult lift(int phone)
    {
        if (!qvtest::phoneDoes(phone, {"offhook"}))
            return ::testing::AssertionFailure() << "phone " << phone << " offhook failed";
        if (!waitFor([&] { return qvtest::showPhone(phone).toneId == Tone::ID_DIAL; }))
            return ::testing::AssertionFailure() << "no dial tone: " << qvtest::showPhone(phone).text;
        return ::testing::AssertionSuccess();
    }

    // The phone hung up, and the gateway took it as on hook (the chip
    // reports an on-hook once the flash window has passed): a call that
    // came before would find the phone still off hook.
    ::testing::AssertionResult hangUp(int phone)
    {
        if (!qvtest::phoneDoes(phone, {"onhook"}))
            return ::testing::AssertionFailure() << "phone " << phone << " onhook failed";
        if (!waitFor([&] { return qvtest::storeValue(qvtest::hookKey(phone - 1)) == "On Hook"; }))
            return ::testing::AssertionFailure() << "hook key " << qvtest::storeValue(qvtest::hookKey(phone - 1));
        return ::testing::AssertionSuccess();
    }

    qvtest::ChipsimDaemon chip;
    qvtest::QvAtaRun qv;
};

TEST_F(LineFeatures, DoNotDisturbByStarCodeAndTheHotLine)
{
    ASSERT_NE("(failed)", qvtest::registrarScript("qv_start_registrar"));
    int base = qvtest::sipPortBase();
    ASSERT_TRUE(qvtest::setKey("40", std::to_string(base)));
    ASSERT_EQ(0, nvram_commit());
    ASSERT_TRUE(qv.start(qvtest::root() + "/stdout"));
    std::string kdir = qvtest::root() + "/.host/kamailio";
    ASSERT_TRUE(waitFor(
        [] {
            return qvtest::storeValue(qvtest::registrationKey(0)) == "Registered" &&
                   qvtest::storeValue(qvtest::registrationKey(1)) == "Registered";
        },
        90000))
        << "see " << kdir << "/kamailio.log";
    ASSERT_TRUE(qv.waitForLog({"Start-up registrations sent; calls may be placed"}, 60000));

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
    ASSERT_TRUE(qv.waitForLog({"Creating VoicePrompt object on port 0"}, 20000));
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
    CoderCounts first[2] = {coderCounts(0), coderCounts(1)};
    EXPECT_TRUE(waitFor([&] {
        CoderCounts now[2] = {coderCounts(0), coderCounts(1)};
        for (int c = 0; c < 2; ++c) {
            if (now[c].sent < first[c].sent + 100 || now[c].received < first[c].received + 100)
                return false;
        }
        return true;
    })) << "coder 0: " << coderCounts(0).sent << "/" << coderCounts(0).received << ", coder 1: "
        << coderCounts(1).sent << "/" << coderCounts(1).received;
    ASSERT_TRUE(qvtest::phoneDoes(2, {"onhook"}));
    EXPECT_TRUE(waitFor([] { return qvtest::showPhone(1).toneId == Tone::ID_BUSY; })) << qvtest::showPhone(1).text;
    ASSERT_TRUE(qvtest::phoneDoes(1, {"onhook"}));
    EXPECT_TRUE(waitFor([] {
        return qvtest::storeValue(qvtest::hookKey(0)) == "On Hook" && qvtest::storeValue(qvtest::hookKey(1)) == "On Hook";
    })) << qvtest::storeValue(qvtest::hookKey(0)) << " / " << qvtest::storeValue(qvtest::hookKey(1));
    EXPECT_TRUE(qv.waitForLog({"HotlineCall Deleted on port 0"}, 10000));
}

} // namespace
