// What the phone hears and sees, on the simulated chip: ringing with caller
// ID (cadence, number and name elements, the date-time element, the number
// without a leading '+', a withheld number, a name cut to 50 bytes, the wait
// for a recent on-hook, the fall-back to a plain ring, the ring tripped by
// going off hook, a failed port), tones (a tone stops the previous one, both
// directions at once play nothing), the call-waiting caller ID with its tone
// 3 s later or cancelled by a tone operation, and message waiting by FSK
// message and by neon lamp.
#include "DeviceFixture.h"
#include "TimerQueue.h"
#include "VineticRingCadence.h"
#include "VineticTone.h"

namespace {

using qvtest::DeviceTest;
using qvtest::logged;

// The device's waits of the test: the chip's clock and the wall clock move,
// and the waits are recorded.
struct RecordedWaits {
    static std::vector<long>& waits()
    {
        static std::vector<long> w;
        return w;
    }
    static void wait(long ms)
    {
        waits().push_back(ms);
        qv_clock_shift_wall(ms / 1000);
        qvtest::moveChipClock(ms);
    }
};

class VineticTonePlay : public DeviceTest {
protected:
    void TearDown() override
    {
        TimerQueue::deleteInstance();
        DeviceTest::TearDown();
    }
    Vinetic* startQuiet()
    {
        Vinetic* v = start();
        v->stop(); // poll steps read only what is queued
        return v;
    }
    std::string show(int phone) { return ctl("phone " + std::to_string(phone) + " show"); }
    bool shows(int phone, const std::string& text) { return show(phone).find(text) != std::string::npos; }
    // Off hook, then on hook, each seen by the device.
    void hookCycle(Vinetic* v, int phone)
    {
        ASSERT_EQ("ok\n", ctl("phone " + std::to_string(phone) + " offhook"));
        poll(v);
        ASSERT_EQ("ok\n", ctl("phone " + std::to_string(phone) + " onhook"));
        sim.advanceClock(1200);
        poll(v);
    }
};

TEST_F(VineticTonePlay, RingWithCallerId)
{
    Vinetic* v = startQuiet();
    VineticRingCadence const* dr2 = v->getRingCadence(RingCadence::BELLCORE_DR_2, 3);
    size_t t = traceSize();
    size_t from = qvtest::logSize();
    v->startRing(3, dr2, "+4930123", "Alice");
    std::string four = show(4);
    EXPECT_NE(std::string::npos, four.find("ring=on")) << four;
    EXPECT_NE(std::string::npos, four.find("ringing: cadence=800on/400off/800on/4000off")) << four;
    EXPECT_NE(std::string::npos, four.find("caller-id: number=\"4930123\" name=\"Alice\" time=")) << four;
    EXPECT_EQ((std::vector<std::string>{"cid_send dev 0 ch 3 hook 0 type 128 elements 2:7 1 7:5 -> 0"}),
              traced(t, "cid_send"));
    EXPECT_TRUE(traced(t, "ring_start").empty()) << "the caller-ID sequence rings by itself";
    EXPECT_TRUE(logged(from, "Vinetic::startRing with CID, Attempting to deliver CID +4930123 on port 3", "INFO"));

    struct Case {
        const char* what;
        const char* number;
        std::string name;
        const char* element;
        std::string view;
    } cases[] = {
        {"a withheld number", "anonymous", "Bob", "4:'O' 1 7:3", "number=unavailable name=\"Bob\""},
        {"no number and no name", nullptr, "", "4:'O' 1 8:'O'", "number=unavailable name=unavailable"},
        {"a 60-character name", "12", std::string(60, 'n'), "2:2 1 7:50",
         "number=\"12\" name=\"" + std::string(50, 'n') + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        t = traceSize();
        v->startRing(3, dr2, c.number, c.what == std::string("no number and no name") ? nullptr : c.name.c_str());
        auto sent = traced(t, "cid_send");
        ASSERT_EQ(1u, sent.size());
        EXPECT_NE(std::string::npos, sent[0].find(std::string("elements ") + c.element)) << sent[0];
        EXPECT_NE(std::string::npos, show(4).find(c.view)) << show(4);
    }
    // Every sequence is kept in the view, oldest first.
    four = show(4);
    EXPECT_LT(four.find("\"4930123\""), four.find("name=\"Bob\""));

    // Going off hook while it rings trips the ring.
    ASSERT_EQ("ok\n", ctl("phone 4 offhook"));
    EXPECT_TRUE(shows(4, "ring=off"));
}

TEST_F(VineticTonePlay, RingSoonAfterOnHookWaitsForTheLine)
{
    Vinetic* v = startQuiet();
    // The on-hook delay is counted in whole wall-clock seconds: when a real
    // second boundary passes between the on-hook and the ring (a loaded
    // machine), the remaining delay is already used up and no wait is due.
    time_t before = qv_time();
    hookCycle(v, 4);
    qv_clock_shift_wall(1); // 1 s of the 2 s on-hook delay has passed
    RecordedWaits::waits().clear();
    Vinetic::setWaitFunction(RecordedWaits::wait);
    size_t t = traceSize();
    v->startRing(3, v->getRingCadence(RingCadence::DEFAULT, 3), "555", "Carol");
    Vinetic::setWaitFunction(qvtest::moveChipClock);
    long waited = 0;
    for (long w : RecordedWaits::waits())
        waited += w;
    bool sameSecond = qv_time() - 1 - waited / 1000 == before;
    if (sameSecond)
        EXPECT_EQ((std::vector<long>{1000}), RecordedWaits::waits());
    else
        EXPECT_TRUE(RecordedWaits::waits().empty() || RecordedWaits::waits() == std::vector<long>{1000});
    auto trace = sim.startupTrace();
    std::vector<std::string> order;
    for (size_t i = t; i < trace.size(); ++i) {
        if (trace[i].rfind("line_mode_set", 0) == 0 || trace[i].rfind("cid_send", 0) == 0)
            order.push_back(trace[i].substr(0, trace[i].find(" dev")));
    }
    EXPECT_EQ((std::vector<std::string>{"line_mode_set", "cid_send"}), order) << "STANDBY first";
    EXPECT_EQ(QV_VC_LINE_STANDBY, sim.lineMode(3));
    // The timer is used up: the next ring does not wait, and the poll
    // leaves the line alone.
    RecordedWaits::waits().clear();
    Vinetic::setWaitFunction(RecordedWaits::wait);
    v->startRing(3, v->getRingCadence(RingCadence::DEFAULT, 3), "555", "Carol");
    Vinetic::setWaitFunction(qvtest::moveChipClock);
    EXPECT_TRUE(RecordedWaits::waits().empty());
}

TEST_F(VineticTonePlay, RefusedCallerIdFallsBackToAPlainRing)
{
    Vinetic* v = startQuiet();
    ASSERT_EQ("ok\n", ctl("fail cid_send phone 4 once"));
    size_t t = traceSize();
    size_t from = qvtest::logSize();
    v->startRing(3, v->getRingCadence(RingCadence::BELLCORE_DR_2, 3), "4930123", "Alice");
    EXPECT_TRUE(logged(from, "Vinetic::startRing with CID, Failed to start CID sequence on port 3", "ERROR"));
    EXPECT_EQ(1u, traced(t, "ring_start").size());
    EXPECT_TRUE(shows(4, "ringing: cadence=800on/400off/800on/4000off"));
    EXPECT_TRUE(logged(from, "Vinetic::startRing, Ring started on port 3", "DEBUG"));
}

TEST_F(VineticTonePlay, AFailedPortIgnoresRings)
{
    ASSERT_EQ("ok\n", ctl("fail coef_download phone 6 always"));
    Vinetic* v = startQuiet();
    ASSERT_EQ("BBD Failure", hookKey(5));
    size_t t = traceSize();
    size_t from = qvtest::logSize();
    v->startRing(5, v->getRingCadence(RingCadence::DEFAULT, 5));
    v->startRing(5, v->getRingCadence(RingCadence::DEFAULT, 5), "1", "x");
    EXPECT_TRUE(logged(from, "Vinetic::startRing, Port failed, ignoring ring", "DEBUG"));
    EXPECT_TRUE(logged(from, "Vinetic::startRing with CID, Port failed, ignoring ring", "DEBUG"));
    EXPECT_EQ(t, traceSize()) << "no request at all";
}

TEST_F(VineticTonePlay, Tones)
{
    Vinetic* v = startQuiet();
    ASSERT_EQ("ok\n", ctl("phone 3 offhook"));
    poll(v);
    v->playTone(2, Vinetic::getTone(Tone::ID_DIAL), Vinetic::TONE_LOCAL);
    EXPECT_TRUE(shows(3, "tone=34(350+440Hz,phone)")) << show(3);
    v->playTone(2, Vinetic::getTone(Tone::ID_BUSY), Vinetic::TONE_NETWORK);
    EXPECT_TRUE(shows(3, "tone=40(480+620Hz,network)")) << show(3);

    // Both directions at once: the busy tone stops, nothing new plays.
    size_t from = qvtest::logSize();
    v->playTone(2, Vinetic::getTone(Tone::ID_RING_BACK), Vinetic::TONE_BOTH);
    EXPECT_TRUE(shows(3, "tone=none")) << show(3);
    EXPECT_TRUE(logged(from, "Vinetic::playTone, Can NOT play tone 38 on port 2, on BOTH direction 0", "DEBUG"));

    // The tone form stops only that tone.
    v->playTone(2, Vinetic::getTone(Tone::ID_DIAL), Vinetic::TONE_LOCAL);
    v->stopTone(2, Vinetic::getTone(Tone::ID_BUSY));
    EXPECT_TRUE(shows(3, "tone=34")) << show(3);
    v->stopTone(2, Vinetic::getTone(Tone::ID_DIAL));
    EXPECT_TRUE(shows(3, "tone=none")) << show(3);
}

TEST_F(VineticTonePlay, CallWaitingToneFollowsTheCallerId)
{
    Vinetic* v = startQuiet();
    ASSERT_EQ("ok\n", ctl("phone 3 offhook"));
    poll(v);
    size_t t = traceSize();
    size_t from = qvtest::logSize();
    v->playCallWaitingTone(2, "+4930123", "Bob", Vinetic::getTone(Tone::ID_CALL_WAITING));
    EXPECT_TRUE(logged(from, "Attempting to deliver CW CID +4930123, Bob on port 2", "INFO"));
    EXPECT_EQ((std::vector<std::string>{"cid_send dev 0 ch 2 hook 1 type 128 elements 2:8 1 7:3 -> 0"}),
              traced(t, "cid_send"))
        << "sent at once, off hook, '+' kept";
    EXPECT_TRUE(shows(3, "caller-id (call waiting): number=\"+4930123\" name=\"Bob\""));
    TimerQueue* timers = TimerQueue::getInstance();
    // The timers count whole seconds of the wall clock: 1 s in, the tone is
    // not due whatever part of a second the test takes; 3 s in, it is.
    qv_clock_shift_wall(1);
    timers->run();
    EXPECT_TRUE(shows(3, "tone=none"));
    qv_clock_shift_wall(2);
    timers->run();
    EXPECT_TRUE(shows(3, "tone=32(440Hz,phone)")) << show(3);

    // A tone within the 3 s cancels the call-waiting tone.
    v->stopTone(2, Vinetic::TONE_BOTH);
    v->playCallWaitingTone(2, "1", nullptr, Vinetic::getTone(Tone::ID_CALL_WAITING));
    v->playTone(2, Vinetic::getTone(Tone::ID_DIAL), Vinetic::TONE_LOCAL);
    qv_clock_shift_wall(3);
    timers->run();
    EXPECT_TRUE(shows(3, "tone=34(350+440Hz,phone)")) << show(3);

    // Without a tone only the caller ID goes, and a pending tone stays.
    v->stopTone(2, Vinetic::TONE_BOTH);
    v->playCallWaitingTone(2, nullptr, "Dora", Vinetic::getTone(Tone::ID_CALL_WAITING));
    t = traceSize();
    v->playCallWaitingTone(2, nullptr, nullptr, Vinetic::getTone(Tone::ID_NONE));
    EXPECT_EQ(1u, traced(t, "cid_send").size());
    qv_clock_shift_wall(3);
    timers->run();
    EXPECT_TRUE(shows(3, "tone=32(440Hz,phone)")) << show(3);
}

TEST_F(VineticTonePlay, MessageWaitingByFskMessage)
{
    Vinetic* v = startQuiet();
    size_t t = traceSize();
    v->setMWI(3, true);
    v->setMWI(3, true);
    EXPECT_EQ((std::vector<std::string>{"cid_send dev 0 ch 3 hook 0 type 130 elements 11:255 -> 0"}),
              traced(t, "cid_send"));
    EXPECT_TRUE(shows(4, "message-waiting: on"));

    // A refused message is tried again by the next call.
    ASSERT_EQ("ok\n", ctl("fail cid_send phone 4 once"));
    size_t from = qvtest::logSize();
    t = traceSize();
    v->setMWI(3, false);
    EXPECT_TRUE(logged(from, "Failed to set MWI on port 3", "WARNING"));
    v->setMWI(3, false);
    EXPECT_EQ(2u, traced(t, "cid_send").size());
    EXPECT_TRUE(shows(4, "message-waiting: off"));

    // An off-hook port changes nothing.
    ASSERT_EQ("ok\n", ctl("phone 4 offhook"));
    t = traceSize();
    v->setMWI(3, true);
    auto after = traced(t, "");
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(0u, after[0].rfind("hook_get", 0)) << after[0];
}

TEST_F(VineticTonePlay, MessageWaitingByNeonLamp)
{
    ASSERT_EQ(0, nvram_set("4380", "1"));
    ASSERT_EQ(0, nvram_set("4371", "2"));
    Vinetic* v = startQuiet();
    size_t t = traceSize();
    v->setMWI(3, true);
    EXPECT_EQ(1u, traced(t, "lamp_set").size());
    EXPECT_TRUE(shows(4, "lamp=on"));
    EXPECT_EQ(QV_VC_LINE_STANDBY, sim.lineMode(3));
    // Already lit: read back, no set request.
    t = traceSize();
    size_t from = qvtest::logSize();
    v->setMWI(3, true);
    EXPECT_TRUE(traced(t, "lamp_set").empty());
    EXPECT_TRUE(logged(from, "Vinetic::setMWI, NEON VMWI state already set on port 3. Setting MWI flag to match"));
    v->setMWI(3, false);
    EXPECT_TRUE(shows(4, "lamp=off"));
    // Off hook: nothing, not even for the lamp.
    ASSERT_EQ("ok\n", ctl("phone 4 offhook"));
    t = traceSize();
    v->setMWI(3, true);
    EXPECT_TRUE(traced(t, "lamp").empty());
    EXPECT_TRUE(shows(4, "lamp=off"));
}

} // namespace
