// Line signalling on the simulated chip, read from its line-mode history,
// its trace and its coders: the loop-current disconnect (DISABLED for its
// duration, then STANDBY, with hook events and the on-hook timer leaving the
// line alone meanwhile, and the hook timings restored), polarity reversal
// (kept by an off-hook heard after it), hook timings and gains with their
// refusals, the port LEDs (written once per change; a failed write is tried
// again), RFC 2833 digits and hook flash, and the fax/modem and fax silence
// detectors.
#include "DeviceFixture.h"
#include "VineticInternal.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using qvtest::DeviceTest;
using qvtest::logged;

// What happens on the main thread while currentDisconnect waits: a hook
// event and a poll pass with the on-hook timer long expired.
struct DuringDisconnect {
    static Vinetic* device;
    static int port;
    static void wait(long ms)
    {
        EventOnHook onHook(port, 0);
        device->processEvent(&onHook);
        qv_clock_shift_wall(10);
        device->run();
        qvtest::moveChipClock(ms);
    }
};
Vinetic* DuringDisconnect::device = nullptr;
int DuringDisconnect::port = 0;

class VineticLine : public DeviceTest {};

TEST_F(VineticLine, LoopCurrentDisconnect)
{
    Vinetic* v = start();
    v->stop(); // poll passes never wait
    ASSERT_EQ("ok\n", ctl("phone 3 offhook"));
    poll(v);
    size_t h = sim.lineModeHistory(2).size();
    size_t t = traceSize();
    size_t from = qvtest::logSize();

    DuringDisconnect::device = v;
    DuringDisconnect::port = 2;
    Vinetic::setWaitFunction(DuringDisconnect::wait);
    v->currentDisconnect(2, 0, 200);
    Vinetic::setWaitFunction(qvtest::moveChipClock);

    auto history = sim.lineModeHistory(2);
    ASSERT_EQ(h + 2, history.size()) << "the on-hook and the expired timer changed no mode";
    EXPECT_EQ(QV_VC_LINE_DISABLED, history[h].second);
    EXPECT_EQ(QV_VC_LINE_STANDBY, history[h + 1].second);
    EXPECT_EQ(200, history[h + 1].first - history[h].first);
    EXPECT_TRUE(logged(from, "Vinetic::currentDisconnect, duration = 0:200", "DEBUG"));
    EXPECT_TRUE(logged(from, "Current disconnect period: ", "DEBUG"));
    // The interruption is hidden from the hook detection, then the
    // account's timings come back.
    EXPECT_EQ((std::vector<std::string>{"line_timing_set dev 0 ch 2 onhook 200-201 -> 0",
                                        "line_timing_set dev 0 ch 2 flash 80-81 -> 0",
                                        "line_timing_set dev 0 ch 2 onhook 400-401 -> 0",
                                        "line_timing_set dev 0 ch 2 flash 300-1100 -> 0"}),
              traced(t, "line_timing_set"));

    // Once the disconnect is over, the on-hook timer acts again.
    size_t after = sim.lineModeHistory(2).size();
    poll(v);
    EXPECT_EQ(after + 1, sim.lineModeHistory(2).size());
    EXPECT_EQ(QV_VC_LINE_STANDBY, sim.lineMode(2));
}

TEST_F(VineticLine, PolarityTimingAndGains)
{
    Vinetic* v = start();
    v->polarityReversal(3, 1, true);
    EXPECT_EQ(QV_VC_LINE_ACTIVE_REVERSED, sim.lineMode(3));
    v->polarityReversal(3, 0, false);
    EXPECT_EQ(QV_VC_LINE_ACTIVE, sim.lineMode(3));

    // Call control hears an off-hook before the chip does, and the answer's
    // call reverses the line on a thread of its own: when the chip's turn
    // comes the reversed line keeps its polarity; after an on-hook an
    // off-hook makes the line ACTIVE again.
    v->polarityReversal(3, 0, true);
    EventOffHook offHook(3, 0);
    v->processEvent(&offHook);
    EXPECT_EQ(QV_VC_LINE_ACTIVE_REVERSED, sim.lineMode(3));
    EventOnHook onHook(3, 0);
    v->processEvent(&onHook);
    EXPECT_EQ(QV_VC_LINE_STANDBY, sim.lineMode(3));
    v->processEvent(&offHook);
    EXPECT_EQ(QV_VC_LINE_ACTIVE, sim.lineMode(3));

    size_t t = traceSize();
    EXPECT_TRUE(v->setHookOnTiming(0, 4, 600));
    EXPECT_TRUE(v->setHookOffTiming(0, 4, 50));
    EXPECT_TRUE(v->setHookFlashTiming(0, 4, 100, 900));
    EXPECT_EQ((std::vector<std::string>{"line_timing_set dev 0 ch 4 onhook 600-601 -> 0",
                                        "line_timing_set dev 0 ch 4 offhook 50-51 -> 0",
                                        "line_timing_set dev 0 ch 4 flash 100-900 -> 0"}),
              traced(t, "line_timing_set"));
    EXPECT_NE(std::string::npos, ctl("phone 5 show").find("onhook=600-601 flash=100-900 offhook=50-51"));

    ASSERT_EQ("ok\n", ctl("fail line_timing_set phone 5 always"));
    EXPECT_FALSE(v->setHookOnTiming(0, 4, 600));
    size_t from = qvtest::logSize();
    v->setHookOnTiming(4);
    v->setHookFlashTiming(4);
    EXPECT_TRUE(logged(from, "Failed to set hook on timing on port 4", "ERROR"));
    EXPECT_TRUE(logged(from, "Failed to set hook flash timing on port 4", "ERROR"));

    v->setVolume(4, 0, -2, 3);
    EXPECT_TRUE(logged(from, "Vinetic::setVolume, Set line volume on port 4:0, txGain 3, rxGain -2", "DEBUG"));
    EXPECT_NE(std::string::npos, ctl("phone 5 show").find("gain rx=-2 tx=3"));
    ASSERT_EQ("ok\n", ctl("fail line_gain_set phone 5 once"));
    v->setVolume(4, 0, 6, -6);
    EXPECT_TRUE(logged(from, "Vinetic::setVolume, Failed to set line volume on port 4:0 to -6:6", "ERROR"));
}

TEST_F(VineticLine, LedsAreWrittenOncePerChange)
{
    Vinetic* v = start();
    size_t from = qvtest::logSize();
    v->setLED(3, 2);
    EXPECT_EQ("1.55555555", led(3));
    qvtest::writeRootFile("/proc/qvboard/led3", "untouched");
    v->setLED(3, 2);
    EXPECT_EQ("untouched", led(3)) << "an unchanged state writes nothing";
    EXPECT_EQ(1, qvtest::countLogged(from, "Vinetic::setLED, setting LED to 2"));
    v->setLED(3, 1);
    EXPECT_EQ("1", led(3));
    v->setLED(3, 7);
    EXPECT_EQ("0", led(3)) << "any other state is off";

    // A file that cannot be opened keeps the old state, so the same state
    // is tried again.
    std::string path = qvtest::root() + "/proc/qvboard/led9";
    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_EQ(0, mkdir(path.c_str(), 0755));
    from = qvtest::logSize();
    v->setLED(9, 1);
    EXPECT_TRUE(logged(from, "Vinetic::setLED, failed to open /proc/qvboard/led9", "ERROR"));
    ASSERT_EQ(0, rmdir(path.c_str()));
    v->setLED(9, 1);
    EXPECT_EQ("1", led(9));
}

TEST_F(VineticLine, Rfc2833)
{
    Vinetic* v = start();
    // Hook flash goes out on the coder of the call channel, RTP running or not.
    v->sendHookFlashEvent(2, 0, 700);
    v->sendHookFlashEvent(2, 1, 150);
    EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{16, 70}}), sim.rfc2833Sent(2));
    EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{16, 15}}), sim.rfc2833Sent(18));
    EXPECT_NE(std::string::npos, ctl("coder 2 show").find("rfc2833 sent: event 16 duration 70;"));
    size_t from = qvtest::logSize();
    ASSERT_EQ("ok\n", ctl("fail rfc2833_send ch 2 once"));
    v->sendHookFlashEvent(2, 0, 700);
    EXPECT_TRUE(logged(from, "Vinetic::sendRFC2833, Failed to generate RFC2833 FLASH on 2:0", "DEBUG"));
    v->sendHookFlashEvent(2, 2, 700);
    EXPECT_TRUE(logged(from, "Vinetic::sendRFC2833, Err, failed to get codec.", "DEBUG"));

    // Digits only on a coder that streams RTP: none does before media starts.
    v->sendRFC2833(2, 0, '5');
    EXPECT_TRUE(logged(from, "Vinetic::sendRFC2833, Channel not active, returning", "DEBUG"));
    EXPECT_EQ(1u, sim.rfc2833Sent(2).size());

    const struct {
        char digit;
        int event;
    } digits[] = {{'0', 0}, {'9', 9}, {'*', 10}, {'#', 11}, {'A', 12}, {'b', 13},
                  {'C', 14}, {'d', 15}, {'E', -1}, {'e', -1}, {' ', -1}, {'\0', -1}};
    for (auto& d : digits)
        EXPECT_EQ(d.event, vinetic::rfc2833Event(d.digit)) << d.digit;
}

TEST_F(VineticLine, FaxModemDetector)
{
    Vinetic* v = start();
    size_t t = traceSize();
    v->enableDetectFaxModem(5, 0);
    for (uint32_t id : {QV_VC_EV_FAX_CNG, QV_VC_EV_FAX_MODEM, QV_VC_EV_FAX_DIS, QV_VC_EV_FAX_CED}) {
        uint32_t flags = 0;
        EXPECT_TRUE(sim.eventEnabled(QV_VC_UNIT_ALM, 0, 5, id, &flags)) << id;
        EXPECT_EQ(QV_VC_EVDATA_LOCAL | QV_VC_EVDATA_NETWORK, flags);
    }
    v->disableDetectFaxModem(5, 0);
    EXPECT_FALSE(sim.eventEnabled(QV_VC_UNIT_ALM, 0, 5, QV_VC_EV_FAX_CED));
    auto sent = traced(t, "detect_");
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("detect_enable dev 0 ch 5 ids 0x35000008 0x35000009 0x35000001 0x35000002 -> 0", sent[0]);
    EXPECT_EQ("detect_disable dev 0 ch 5 ids 0x35000008 0x35000009 0x35000001 0x35000002 -> 0", sent[1]);

    size_t from = qvtest::logSize();
    ASSERT_EQ("ok\n", ctl("fail detect_enable phone 6 once"));
    v->enableDetectFaxModem(5, 1);
    EXPECT_TRUE(
        logged(from, "VineticRM::enableDetectFaxModem, Failed to enable Fax/Modem detection on port 5:1", "ERROR"));
    v->enableDetectFaxModem(5, 1);
    EXPECT_TRUE(logged(from, "VineticRM::enableDetectFaxModem, Enabled Fax/Modem detection on port 5:1", "DEBUG"));
}

TEST_F(VineticLine, FaxSilenceDetector)
{
    Vinetic* v = start();
    v->enableDetectFaxSilence(8, 0);
    uint32_t flags = 0;
    EXPECT_TRUE(sim.eventEnabled(QV_VC_UNIT_ALM, 0, 8, QV_VC_EV_FAX_HOLDEND, &flags));
    EXPECT_EQ(QV_VC_EVDATA_LOCAL | QV_VC_EVDATA_NETWORK, flags);
    v->disableDetectFaxSilence(8, 0);
    EXPECT_FALSE(sim.eventEnabled(QV_VC_UNIT_ALM, 0, 8, QV_VC_EV_FAX_HOLDEND));
}

TEST_F(VineticLine, FaxSilenceDetectionOffInTheAccountSendsNothing)
{
    ASSERT_EQ(0, nvram_set("4406", "0"));
    Vinetic* v = start();
    long before = sim.stats().requests;
    v->enableDetectFaxSilence(8, 0);
    v->disableDetectFaxSilence(8, 1);
    EXPECT_EQ(before, sim.stats().requests);
    EXPECT_FALSE(sim.eventEnabled(QV_VC_UNIT_ALM, 0, 8, QV_VC_EV_FAX_HOLDEND));
    // The DTMF event switches have no effect either.
    v->enableDtmfEvent(8, 0, Vinetic::TONE_LOCAL);
    v->disableDtmfEvent(8, 0, Vinetic::TONE_BOTH);
    EXPECT_EQ(before, sim.stats().requests);
}

} // namespace
