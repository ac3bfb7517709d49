// The device event poll and the front-end's own listener, on the simulated
// chip with the event bus: hook changes (bus events, hook status texts,
// LEDs, line modes, the 2 s on-hook timer), flash, DTMF and pulse digits,
// the unauthenticated variants with a RADIUS server, fax and modem tones with
// their detectors switched off after detection, faults (log, standard
// output even with logging off), T.38 data errors (end of the fax or of the
// call, once per session, call status set without the device lock), the
// neon lamp refreshed on hook, and the port and channel of coder events.
// D-Bus "lcdgui" is seen on a real bus in tests/e2e/phone_show.
#include "DeviceFixture.h"
#include "Lock.h"
#include "VineticLock.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using qvtest::DeviceTest;
using qvtest::logged;

// Whether another thread can take the device lock right now.
bool deviceLockFree()
{
    auto got = std::make_shared<std::promise<void>>();
    std::future<void> taken = got->get_future();
    std::thread t([got] {
        Lock lock(VineticLock::mutex());
        got->set_value();
    });
    bool free = taken.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (free)
        t.join();
    else
        t.detach(); // it takes the lock once the holder lets go
    return free;
}

// Call control whose status setter checks the device lock is not held.
class CheckingCallControl : public qvtest::FakeCallControl {
public:
    void setStatus(int port, int channel, int s) override
    {
        lockFreeAtSet = deviceLockFree();
        FakeCallControl::setStatus(port, channel, s);
    }
    bool lockFreeAtSet = false;
};

class VineticEvents : public DeviceTest {
protected:
    // Starts the device and ends its poll waits, so each poll step only
    // reads what is queued.
    Vinetic* startPolling(bool withCallControl = true)
    {
        Vinetic* v = start(withCallControl);
        v->stop();
        return v;
    }
    // The line modes set on a line since the history index `from`.
    std::vector<int> modesSince(int line, size_t from)
    {
        std::vector<int> out;
        auto h = sim.lineModeHistory(line);
        for (size_t i = from; i < h.size(); ++i)
            out.push_back(h[i].second);
        return out;
    }
    size_t historySize(int line) { return sim.lineModeHistory(line).size(); }
    // The phone goes on hook; the chip reports it once the flash window has
    // passed (1100 ms with the account's defaults).
    void onHook(int phone)
    {
        ASSERT_EQ("ok\n", ctl("phone " + std::to_string(phone) + " onhook"));
        sim.advanceClock(1200);
    }
    const qvtest::Seen& last() { return recorder.seen.back(); }
};

TEST_F(VineticEvents, OffHookAndOnHook)
{
    Vinetic* v = startPolling();
    ASSERT_EQ("ok\n", ctl("phone 5 offhook"));
    EXPECT_EQ(1, poll(v));
    ASSERT_EQ(1u, recorder.seen.size());
    EXPECT_EQ(Event::PHONE_OFF_HOOK, last().type);
    EXPECT_EQ(4, last().port);
    EXPECT_EQ(0, last().channel);
    EXPECT_EQ("Off Hook", hookKey(4));
    EXPECT_EQ("1", led(4));
    EXPECT_EQ(QV_VC_LINE_ACTIVE, sim.lineMode(4));

    size_t h = historySize(4);
    onHook(5);
    EXPECT_EQ(1, poll(v));
    EXPECT_EQ(Event::PHONE_ON_HOOK, last().type);
    EXPECT_EQ(4, last().port);
    EXPECT_EQ("On Hook", hookKey(4));
    EXPECT_EQ("0", led(4));
    EXPECT_EQ((std::vector<int>{QV_VC_LINE_STANDBY}), modesSince(4, h)) << "STANDBY at once";

    // Not yet due: nothing; 2 s later the poll puts the line to STANDBY
    // again, once.
    EXPECT_EQ(0, poll(v));
    EXPECT_EQ((std::vector<int>{QV_VC_LINE_STANDBY}), modesSince(4, h));
    qv_clock_shift_wall(2);
    poll(v);
    poll(v);
    EXPECT_EQ((std::vector<int>{QV_VC_LINE_STANDBY, QV_VC_LINE_STANDBY}), modesSince(4, h));

    // Off hook again within the 2 s: the timer is cleared.
    ASSERT_EQ("ok\n", ctl("phone 5 offhook"));
    poll(v);
    onHook(5);
    poll(v);
    ASSERT_EQ("ok\n", ctl("phone 5 offhook"));
    poll(v);
    h = historySize(4);
    qv_clock_shift_wall(3);
    poll(v);
    EXPECT_TRUE(modesSince(4, h).empty());
    EXPECT_EQ(QV_VC_LINE_ACTIVE, sim.lineMode(4));
    EXPECT_EQ("Off Hook", hookKey(4));
}

TEST_F(VineticEvents, FlashAndDigits)
{
    Vinetic* v = startPolling();
    ASSERT_EQ("ok\n", ctl("phone 3 offhook"));
    poll(v);
    recorder.seen.clear();
    size_t from = qvtest::logSize();

    ASSERT_EQ("ok\n", ctl("phone 3 flash"));
    EXPECT_EQ(1, poll(v));
    EXPECT_EQ(Event::PHONE_FLASH, last().type);
    EXPECT_EQ(2, last().port);
    EXPECT_TRUE(logged(from, "IFX_TAPI_EVENT_FXS_FLASH received", "DEBUG"));
    EXPECT_TRUE(logged(from, "Vinetic::processEvent, Phone at port 2 flashed", "DEBUG"));
    // Too short for a flash, and too long: the chip's hook classification.
    ASSERT_NE(std::string::npos, ctl("phone 3 flash 100").find("shorter than a flash"));
    EXPECT_EQ(0, poll(v));

    recorder.seen.clear();
    ASSERT_EQ("ok\n", ctl("phone 3 dial 5*#aD"));
    ASSERT_EQ("ok\n", ctl("phone 3 dial 0 pulse"));
    ASSERT_EQ("ok\n", ctl("phone 3 dial 19 pulse"));
    EXPECT_EQ(8, poll(v)) << "every queued event in one step";
    std::string digits;
    for (auto& s : recorder.seen) {
        EXPECT_EQ(Event::PHONE_DIALING, s.type);
        EXPECT_EQ(2, s.port);
        digits += s.digit;
    }
    EXPECT_EQ("5*#AD019", digits);
    EXPECT_TRUE(logged(from, "DTMF_DIGIT event received: local 1, network 0, digit 10, mapped to *", "DEBUG"));

    const struct {
        unsigned code;
        char digit;
    } codes[] = {{1, '1'}, {9, '9'}, {10, '*'}, {11, '0'}, {12, '#'}, {28, 'A'}, {31, 'D'},
                 {0, 0},   {13, 0},  {27, 0},   {32, 0},   {255, 0}};
    for (auto& c : codes)
        EXPECT_EQ(c.digit, Vinetic::mapFromVineticDigitEvent(c.code)) << c.code;
}

TEST_F(VineticEvents, UnauthenticatedVariantsWithARadiusServer)
{
    ASSERT_EQ(0, nvram_set("4554", "127.0.0.1")); // the second server alone
    Vinetic* v = startPolling();
    ASSERT_EQ("ok\n", ctl("phone 2 offhook"));
    poll(v);
    ASSERT_EQ("ok\n", ctl("phone 2 flash"));
    poll(v);
    ASSERT_EQ(2u, recorder.seen.size());
    EXPECT_EQ(Event::PHONE_OFF_HOOK_UNAUTHED, recorder.seen[0].type);
    EXPECT_EQ(Event::PHONE_FLASH_UNAUTHED, recorder.seen[1].type);
    EXPECT_EQ(1, recorder.seen[1].port);
    // The device follows only the plain events.
    EXPECT_EQ("On Hook", hookKey(1));
}

TEST_F(VineticEvents, FaxAndModemTones)
{
    Vinetic* v = startPolling();
    ASSERT_EQ("ok\n", ctl("phone 7 offhook"));
    poll(v);
    recorder.seen.clear();

    // Nothing is detected before call set-up switches the detector on.
    ASSERT_EQ("ok\n", ctl("phone 7 fax cng"));
    EXPECT_EQ(0, poll(v));

    const struct {
        const char* signal;
        int type;
        bool switchesOff;
        const char* info;
    } tones[] = {
        {"cng", Event::PHONE_FAX_TX_DETECTED, true, "Vinetic, CNG TX signal detected on port 6"},
        {"dis", Event::PHONE_FAX_RX_DETECTED, true, "Vinetic, DIS TX signal detected on port 6"},
        {"modem", Event::PHONE_MODEM_DETECTED, true, "Vinetic, CND MOD TX signal detected on port 6"},
        {"ced", Event::PHONE_FAX_RX_CED_DETECTED, false, "Vinetic, CED TX signal detected on port 6"},
    };
    for (auto& t : tones) {
        SCOPED_TRACE(t.signal);
        v->enableDetectFaxModem(6, 0);
        EXPECT_TRUE(sim.eventEnabled(QV_VC_UNIT_ALM, 0, 6, QV_VC_EV_FAX_CNG));
        recorder.seen.clear();
        size_t from = qvtest::logSize();
        ASSERT_EQ("ok\n", ctl(std::string("phone 7 fax ") + t.signal));
        EXPECT_EQ(1, poll(v));
        ASSERT_EQ(1u, recorder.seen.size());
        EXPECT_EQ(t.type, last().type);
        EXPECT_EQ(6, last().port);
        EXPECT_TRUE(logged(from, t.info, "INFO"));
        EXPECT_EQ(t.switchesOff, logged(from, "Vinetic::processEvent, Fax/Modem signal detected on port 6", "INFO"));
        // A second tone of the same kind reaches the bus only while the
        // detector is still on.
        ASSERT_EQ("ok\n", ctl(std::string("phone 7 fax ") + t.signal));
        EXPECT_EQ(t.switchesOff ? 0 : 1, poll(v));
        EXPECT_EQ(!t.switchesOff, sim.eventEnabled(QV_VC_UNIT_ALM, 0, 6, QV_VC_EV_FAX_MODEM));
    }

    // Fax silence: on with the account's default, off again after one.
    v->enableDetectFaxSilence(6, 0);
    recorder.seen.clear();
    ASSERT_EQ("ok\n", ctl("phone 7 fax silence"));
    EXPECT_EQ(1, poll(v));
    ASSERT_EQ(1u, recorder.seen.size());
    EXPECT_EQ(Event::PHONE_FAX_SILENCE_DETECTED, last().type);
    ASSERT_EQ("ok\n", ctl("phone 7 fax silence"));
    EXPECT_EQ(0, poll(v));
}

TEST_F(VineticEvents, FaultsAreReported)
{
    Vinetic* v = startPolling();
    const struct {
        const char* fault;
        const char* text;
        const char* level;
        const char* out;
    } faults[] = {
        {"general", "Vinetic, General fault detected on dev/ch 3 (0x0), type 0x0 at time ", "INFO", nullptr},
        {"chinfo", "FAULT: GENERAL CH INFO on port 3 at time ", "DEBUG", nullptr},
        {"devinfo", "FAULT: GENERAL DEV INFO on port 3 at time ", "DEBUG", nullptr},
        {"fifo", "FAULT: GENERAL EVT FIFO OVERFLOW on port 3 at time ", "DEBUG", nullptr},
        {"overtemp", "FAULT: OVERTEMP on port 3 at time ", "DEBUG", nullptr},
        {"overcurrent", "FAULT: OVERCURRENT on port 3 at time ", "DEBUG", "FAULT: OVERCURRENT on port 3 at time "},
        {"overtemp-end", "FAULT: OVERTEMP END on port 3 at time ", "DEBUG", "FAULT: OVERTEMP END on port 3 at time "},
        {"driver", "Vinetic, Driver Event detected on device 3, type 0x0 at time ", "ERROR", nullptr},
        {"hwsync", "FAULT: HW SYNC on port 3 at time ", "DEBUG", nullptr},
        {"hwreset", "FAULT: HW RESET on port 3 at time ", "DEBUG", nullptr},
        {"ssi", "FAULT: HW SSI ERR on port 3 at time ", "DEBUG", nullptr},
    };
    for (auto& f : faults) {
        SCOPED_TRACE(f.fault);
        size_t from = qvtest::logSize();
        ASSERT_EQ("ok\n", ctl(std::string("phone 4 fault ") + f.fault));
        testing::internal::CaptureStdout();
        EXPECT_EQ(1, poll(v));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(logged(from, f.text, f.level));
        if (f.out)
            EXPECT_EQ(0u, out.find(f.out)) << out;
        else
            EXPECT_EQ("", out);
    }
    EXPECT_TRUE(recorder.seen.empty()) << "faults post nothing";

    // The standard-output lines come whatever the log level.
    dbg.setLogLevel(LOG_LEVEL_NONE);
    size_t from = qvtest::logSize();
    ASSERT_EQ("ok\n", ctl("phone 4 fault overcurrent"));
    testing::internal::CaptureStdout();
    poll(v);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, out.find("FAULT: OVERCURRENT on port 3 at time ")) << out;
    EXPECT_EQ('\n', out.back());
    EXPECT_TRUE(qvtest::logLinesSince(from).empty());
}

TEST_F(VineticEvents, T38DataErrorEndsTheCallOnce)
{
    CheckingCallControl checking;
    DeviceCallControl::install(&checking);
    Vinetic* v = startPolling(false);
    size_t from = qvtest::logSize();
    ASSERT_EQ("ok\n", ctl("coder 5 t38error 258"));
    EXPECT_EQ(1, poll(v));
    ASSERT_EQ(1u, recorder.seen.size());
    EXPECT_EQ(Event::CALL_COMPLETED, last().type);
    EXPECT_EQ(5, last().port);
    EXPECT_EQ(0, last().channel);
    ASSERT_EQ(1u, checking.setCalls.size());
    EXPECT_EQ(5, checking.setCalls[0].port);
    EXPECT_EQ(0, checking.setCalls[0].channel);
    EXPECT_EQ(DeviceCallControl::CALL_HANGUP, checking.setCalls[0].value);
    EXPECT_TRUE(checking.lockFreeAtSet) << "call control is called without the device lock";
    EXPECT_TRUE(logged(from, "Vinetic, T38 data error 0x102 on port 5:0", "INFO"));

    // The second error of the session is only logged.
    ASSERT_EQ("ok\n", ctl("coder 5 t38error"));
    EXPECT_EQ(1, poll(v));
    EXPECT_EQ(1u, recorder.seen.size());
    EXPECT_EQ(1u, checking.setCalls.size());
    EXPECT_TRUE(logged(from, "Vinetic, Already processed previous T38 data error on port 5:0", "INFO"));

    // A coder of call channel 1: coder 20 belongs to port 4, channel 1.
    ASSERT_EQ("ok\n", ctl("coder 20 t38error"));
    poll(v);
    ASSERT_EQ(2u, recorder.seen.size());
    EXPECT_EQ(4, last().port);
    EXPECT_EQ(1, last().channel);
    ASSERT_EQ(2u, checking.setCalls.size());
    EXPECT_EQ(4, checking.setCalls[1].port);
    EXPECT_EQ(1, checking.setCalls[1].channel);
    DeviceCallControl::install(nullptr);
}

TEST_F(VineticEvents, T38DataErrorEndsTheFaxWithReInviteAfterFax)
{
    ASSERT_EQ(0, nvram_set("4367", "1"));
    Vinetic* v = startPolling();
    ASSERT_EQ("ok\n", ctl("coder 31 t38error"));
    poll(v);
    ASSERT_EQ(1u, recorder.seen.size());
    EXPECT_EQ(Event::PHONE_FAX_END, last().type);
    EXPECT_EQ(15, last().port);
    EXPECT_EQ(1, last().channel);
    EXPECT_TRUE(callControl.setCalls.empty());
}

TEST_F(VineticEvents, NeonLampRefreshedOnHookWhenBothChannelsAreIdle)
{
    ASSERT_EQ(0, nvram_set("4380", "1"));
    ASSERT_EQ(0, nvram_set("4371", "2")); // profile 1: neon lamp
    Vinetic* v = startPolling();
    callControl.vmCount[2] = 3;
    for (int phone : {3, 4})
        ASSERT_EQ("ok\n", ctl("phone " + std::to_string(phone) + " offhook"));
    poll(v);
    onHook(3);
    poll(v);
    ASSERT_EQ(1u, callControl.mwiCalls.size());
    EXPECT_EQ(2, callControl.mwiCalls[0].port);
    EXPECT_EQ(1, callControl.mwiCalls[0].channel) << "on: new voice mail waits";

    // A call channel in use: the lamp is left alone.
    callControl.status[3][1] = 4;
    onHook(4);
    poll(v);
    EXPECT_EQ(1u, callControl.mwiCalls.size());
}

TEST_F(VineticEvents, FskIndicatorIsNotRefreshedOnHook)
{
    Vinetic* v = startPolling();
    ASSERT_EQ("ok\n", ctl("phone 3 offhook"));
    poll(v);
    onHook(3);
    poll(v);
    EXPECT_TRUE(callControl.mwiCalls.empty());
}

} // namespace
