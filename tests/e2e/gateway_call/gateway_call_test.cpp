// Two phones of the running gateway call each other through kamailio, set up
// as `scripts/run` does: phone 1 dials 1002, phone 2 rings with the caller's
// number, its off-hook connects the call, the chip's coders exchange RTP
// both ways, phone 2's hang-up gives phone 1 the busy tone, and once both
// are on hook every line is idle and no call is left. A number nobody has
// ends in the server's 404 and the reorder tone.
#include "GatewayHarness.h"
#include "QvAtaProcess.h"
#include "TestRoot.h"
#include "Tone.h"
#include "VcTestEnv.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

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

class GatewayCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_mac", "00:11:22:33:44:55\n");
        ASSERT_EQ(0, nvram_set(":syslog_id", "qvcall"));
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

    qvtest::ChipsimDaemon chip;
    qvtest::QvAtaRun qv;
};

TEST_F(GatewayCall, TwoPhonesCallEachOtherThroughTheLocalServer)
{
    ASSERT_NE("(failed)", qvtest::registrarScript("qv_start_registrar"));
    int base = 20000 + 2 * (getpid() % 5000);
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
    // Signalling control places calls once its start-up registrations (one
    // a second, sixteen accounts) have gone out.
    ASSERT_TRUE(qv.waitForLog({"Start-up registrations sent; calls may be placed"}, 60000));

    // Phone 1 lifts and hears dial tone; it dials phone 2's number.
    ASSERT_TRUE(qvtest::phoneDoes(1, {"offhook"}));
    EXPECT_TRUE(waitFor([] { return qvtest::showPhone(1).toneId == Tone::ID_DIAL; })) << qvtest::showPhone(1).text;
    ASSERT_TRUE(qvtest::phoneDoes(1, {"dial", "1002#"}));

    // Phone 2 rings with the caller's number.
    EXPECT_TRUE(waitFor([] { return qvtest::showPhone(2).ringing; })) << qvtest::showPhone(2).text;
    qvtest::PhoneView ringing = qvtest::showPhone(2);
    ASSERT_FALSE(ringing.callerIds.empty()) << ringing.text;
    EXPECT_EQ("1001", ringing.callerIds.back().number);
    EXPECT_EQ("Ring", qvtest::storeValue(qvtest::hookKey(1)));
    EXPECT_EQ(Tone::ID_RING_BACK, qvtest::showPhone(1).toneId) << qvtest::showPhone(1).text;

    // Phone 2 answers: the call is up and RTP flows coder to coder both ways.
    ASSERT_TRUE(qvtest::phoneDoes(2, {"offhook"}));
    EXPECT_TRUE(waitFor([] {
        return qvtest::storeValue(qvtest::hookKey(0)) == "In Use" && qvtest::storeValue(qvtest::hookKey(1)) == "In Use";
    })) << qvtest::storeValue(qvtest::hookKey(0)) << " / " << qvtest::storeValue(qvtest::hookKey(1));
    EXPECT_FALSE(qvtest::showPhone(2).ringing);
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

    // Phone 2 hangs up: phone 1 hears the busy tone.
    ASSERT_TRUE(qvtest::phoneDoes(2, {"onhook"}));
    EXPECT_TRUE(waitFor([] { return qvtest::showPhone(1).toneId == Tone::ID_BUSY; })) << qvtest::showPhone(1).text;
    ASSERT_TRUE(qvtest::phoneDoes(1, {"onhook"}));
    EXPECT_TRUE(waitFor([] {
        return qvtest::storeValue(qvtest::hookKey(0)) == "On Hook" &&
               qvtest::storeValue(qvtest::hookKey(1)) == "On Hook" && qvtest::storeValue(":cur_call_cnt") == "0";
    })) << qvtest::storeValue(qvtest::hookKey(0)) << " / " << qvtest::storeValue(qvtest::hookKey(1)) << " / "
        << qvtest::storeValue(":cur_call_cnt");
    EXPECT_FALSE(qvtest::registrarLog(kdir, "qv-recv INVITE").empty()) << "the INVITE went through the server";

    // A number nobody has: the server's 404 gives the reorder tone.
    ASSERT_TRUE(qvtest::phoneDoes(1, {"offhook"}));
    EXPECT_TRUE(waitFor([] { return qvtest::showPhone(1).toneId == Tone::ID_DIAL; })) << qvtest::showPhone(1).text;
    ASSERT_TRUE(qvtest::phoneDoes(1, {"dial", "1099#"}));
    EXPECT_TRUE(waitFor([] { return qvtest::showPhone(1).toneId == Tone::ID_REORDER; })) << qvtest::showPhone(1).text;
    ASSERT_TRUE(qvtest::phoneDoes(1, {"onhook"}));
    EXPECT_TRUE(waitFor([] { return qvtest::storeValue(":cur_call_cnt") == "0"; }));
}

} // namespace
