// Call control on the simulated chip in-process: the status names, the SRTP
// key store and the DTMF method names; bad ports and channels; the
// forwarding of tones, rings, the ring splash, message waiting and LEDs as
// the chip sees them; the off-hook idle supervision with the uptime clock
// moved (arming, the warning and its end, cancelling, the slot rules when a
// cancel meets a running timer); the bus order of a phone event; and the
// call-control thread without a D-Bus bus.
#include "CallTestSupport.h"

#include "CallEvents.h"
#include "IdleTimers.h"
#include "Poll.h"

#include <cstring>
#include <thread>

namespace {

class CallControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::startSimulatedChip(sim);
        logStart = qvtest::logSize();
    }

    void TearDown() override
    {
        ATACallControlInspector::destroy();
        qvtest::stopSimulatedChip();
    }

    // Call control (and with it the voice device) with the store as the
    // test left it, registered with the bus.
    ATACallControl* start()
    {
        ConfigManager::getInstance()->load();
        cc = ATACallControl::getInstance();
        cc->init();
        return cc;
    }

    void dispatch() { qvtest::dispatchBus(); }
    void post(Event* e)
    {
        EventManager::getInstance()->postEvent(e);
        dispatch();
    }
    // Moves the uptime clock and runs the uptime timers.
    void advanceUptime(long seconds)
    {
        qv_clock_shift_uptime(seconds);
        NewTimerQueue::getInstance()->run();
    }

    std::string show(int port) { return qvtest::phoneShow(sim, port); }
    std::string tone(int port) { return qvtest::phoneTone(sim, port); }
    std::string led(int port)
    {
        return qvtest::readRootFile(("/proc/qvboard/led" + std::to_string(port)).c_str());
    }
    std::string reference(Tone::TONE_ID id, int sparePort = 15) { return qvtest::referenceTone(sim, id, sparePort); }
    int messageWaitingLines(int port)
    {
        std::string s = show(port);
        int n = 0;
        for (size_t at = s.find("message-waiting:"); at != std::string::npos; at = s.find("message-waiting:", at + 1))
            ++n;
        return n;
    }

    ChipSim sim;
    ATACallControl* cc = nullptr;
    size_t logStart = 0;
};

// ---- tables ----------------------------------------------------------------

TEST_F(CallControlTest, StatusNamesAndConstructionState)
{
    struct Case {
        int value;
        const char* name;
    } cases[] = {
        {0, "CALL_IDLE"},          {1, "CALL_DIALING"},      {4, "CALL_COMMUNICATION"}, {9, "CALL_ENDING"},
        {10, "FXO_INCOMING_RING"}, {18, "FXO_PIN_FAILED"},   {19, "CALL_ONHOLD_WAIT"},  {20, "CALL_ENDING_WAIT"},
        {21, "UNKNOWN"},           {-1, "UNKNOWN"},          {1000, "UNKNOWN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(c.name, CallControl::getCallStatus(c.value));
    }

    start();
    for (int p = 0; p < CallControl::PORTS; ++p) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(cc->getCanDialOut(p));
        EXPECT_FALSE(cc->getCanConference(p));
        EXPECT_EQ(0, cc->getNewVMCount(p));
        EXPECT_FALSE(cc->isPhoneOffHook(p));
        EXPECT_EQ(p, cc->getHuntingGroupRingPort(p));
        for (int c = 0; c < CallControl::CHANNELS; ++c) {
            EXPECT_EQ(CallControl::CALL_IDLE, cc->getStatus(p, c));
            EXPECT_EQ(nullptr, cc->getSrtpKey(p, c));
            EXPECT_EQ(ConfigManager::getInstance()->getSIPAccountByPort(p)->getDTMFPriority(0),
                      cc->getDTMFMethodNegotiated(p, c));
        }
    }
    EXPECT_FALSE(cc->isBusy());
    cc->setStatus(9, 1, CallControl::CALL_RINGING);
    EXPECT_TRUE(cc->isBusy());
}

TEST_F(CallControlTest, DtmfMethodNames)
{
    struct Case {
        int method;
        const char* name;
    } cases[] = {{100, "IN_AUDIO"}, {101, "RFC_2833"}, {102, "SIP_INFO"},
                 {0, "IN_AUDIO"},   {103, "IN_AUDIO"}, {-1, "IN_AUDIO"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_STREQ(c.name, ATACallControl::getDTMFMethodNegotiatedString(c.method));
    }
    start();
    cc->setDTMFMethodNegotiated(2, 1, SIPAccount::SIP_INFO);
    EXPECT_STREQ("SIP_INFO", cc->getDTMFMethodNegotiatedString(2, 1));
    cc->setDTMFMethodNegotiated(2, 1, static_cast<SIPAccount::DTMF_METHOD>(7));
    EXPECT_STREQ("IN_AUDIO", cc->getDTMFMethodNegotiatedString(2, 1));
}

TEST_F(CallControlTest, SrtpKeyStore)
{
    start();
    DeviceCallControl* device = DeviceCallControl::installed();
    ASSERT_NE(nullptr, device);

    // A first null key: an all-zero key.
    cc->setSrtpStatusAndKey(4, 0, SDPMedia::SRTP_STATUS_AES_80, nullptr);
    const char* buffer = cc->getSrtpKey(4, 0);
    ASSERT_NE(nullptr, buffer);
    EXPECT_EQ(std::string(31, '\0'), std::string(buffer, 31));
    EXPECT_EQ(SDPMedia::SRTP_STATUS_AES_80, cc->getSrtpStatus(4, 0));

    // Exactly 30 bytes are taken; the buffer stays the same.
    char key[40];
    for (int i = 0; i < 40; ++i)
        key[i] = static_cast<char>('A' + i);
    cc->setSrtpStatusAndKey(4, 0, SDPMedia::SRTP_STATUS_AES_32, key);
    EXPECT_EQ(buffer, cc->getSrtpKey(4, 0)) << "one buffer per channel";
    EXPECT_EQ(std::string(key, 30), std::string(buffer, 30));
    EXPECT_EQ('\0', buffer[30]);

    // A later null key keeps the key; the status still changes.
    cc->setSrtpStatusAndKey(4, 0, SDPMedia::SRTP_STATUS_NO_MATCH, nullptr);
    EXPECT_EQ(std::string(key, 30), std::string(cc->getSrtpKey(4, 0), 30));
    EXPECT_EQ(SDPMedia::SRTP_STATUS_NO_MATCH, cc->getSrtpStatus(4, 0));

    // The other channel has a buffer of its own; the device reads the same.
    EXPECT_EQ(nullptr, cc->getSrtpKey(4, 1));
    cc->setSrtpStatusAndKey(4, 1, SDPMedia::SRTP_STATUS_AES_80, key + 5);
    EXPECT_NE(buffer, cc->getSrtpKey(4, 1));
    EXPECT_EQ(std::string(key + 5, 30), std::string(cc->getSrtpKey(4, 1), 30));
    EXPECT_EQ(std::string(key, 30), std::string(buffer, 30));
    EXPECT_EQ(cc->getSrtpKey(4, 1), device->getSrtpKey(4, 1));
    EXPECT_EQ(SDPMedia::SRTP_STATUS_AES_80, device->getSrtpStatus(4, 1));
}

// ---- bad input -------------------------------------------------------------

TEST_F(CallControlTest, BadPortsAndChannelsChangeNothingAndReadIdle)
{
    start();
    std::string before[CallControl::PORTS];
    for (int p = 0; p < CallControl::PORTS; ++p)
        before[p] = show(p);
    struct Case {
        int port;
        int channel;
    } cases[] = {{16, 0}, {17, 1}, {-1, 0}, {0, 2}, {3, -1}, {100, 5}};
    char key[30];
    memset(key, 'k', sizeof key);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + ":" + std::to_string(c.channel));
        cc->setStatus(c.port, c.channel, CallControl::CALL_COMMUNICATION);
        EXPECT_EQ(CallControl::CALL_IDLE, cc->getStatus(c.port, c.channel));
        cc->setSrtpStatusAndKey(c.port, c.channel, SDPMedia::SRTP_STATUS_AES_80, key);
        EXPECT_EQ(nullptr, cc->getSrtpKey(c.port, c.channel));
        EXPECT_EQ(SDPMedia::SRTP_STATUS_NONE, cc->getSrtpStatus(c.port, c.channel));
        cc->setIsCaller(c.port, c.channel, true);
        EXPECT_FALSE(cc->getIsCaller(c.port, c.channel));
        cc->setDTMFMethodNegotiated(c.port, c.channel, SIPAccount::RFC_2833);
        EXPECT_STREQ("IN_AUDIO", cc->getDTMFMethodNegotiatedString(c.port, c.channel));
        EXPECT_EQ(nullptr, cc->getEarlyMediaLock(c.port, c.channel));
        EXPECT_FALSE(cc->getFullCodecSupport(c.port, c.channel));
        if (CallControl::validPort(c.port))
            continue; // the port operations below take a valid port
        // Forwarding and phone events.
        cc->playTone(c.port, Tone::ID_DIAL, CallControl::TONE_LOCAL);
        cc->stopTone(c.port, CallControl::TONE_BOTH);
        cc->startRing(c.port, RingCadence::BELLCORE_DR_1);
        cc->startRing(c.port);
        cc->setMWI(c.port, true);
        cc->flashLED(c.port);
        cc->setNewVMCount(c.port, 3);
        EXPECT_EQ(0, cc->getNewVMCount(c.port));
        post(new EventOffHook(c.port, c.channel));
        EXPECT_FALSE(cc->isPhoneOffHook(c.port));
        cc->cancelIdleTimer(c.port);
        EXPECT_FALSE(cc->hasIdleTimer(c.port));
    }
    EXPECT_FALSE(cc->isBusy());
    for (int p = 0; p < CallControl::PORTS; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(before[p], show(p));
        for (int c = 0; c < CallControl::CHANNELS; ++c) {
            EXPECT_EQ(CallControl::CALL_IDLE, cc->getStatus(p, c));
            EXPECT_EQ(nullptr, cc->getSrtpKey(p, c));
            EXPECT_FALSE(cc->getIsCaller(p, c));
        }
    }
}

TEST_F(CallControlTest, EventsOutsideTheTableAndStandInHandlersChangeNothing)
{
    start();
    cc->setStatus(5, 0, CallControl::CALL_DIALED);
    post(new EventFlash(5, 1));             // hook flash: no rule acts, the tone ends
    post(new EventCallHold(5, 0));          // not call control's business
    post(new EventFaxTxDetected(5, 0));
    EXPECT_EQ(CallControl::CALL_DIALED, cc->getStatus(5, 0));
    EXPECT_EQ(CallControl::CALL_IDLE, cc->getStatus(5, 1));
    EXPECT_EQ("none", tone(5));
}

// ---- forwarding to the chip ------------------------------------------------

TEST_F(CallControlTest, TonesReachTheChip)
{
    start();
    std::string dial = reference(Tone::ID_DIAL);
    ASSERT_NE("none", dial);
    ASSERT_NE(std::string::npos, dial.find(",phone)"));

    // Direction 5 plays towards the phone.
    cc->playTone(3, Tone::ID_DIAL, static_cast<CallControl::TONE_DIRECTION>(5));
    EXPECT_EQ(dial, tone(3));
    // Direction 5 stops both: a tone towards the network stops too (a stop
    // towards the phone alone would leave it).
    cc->stopTone(3, static_cast<CallControl::TONE_DIRECTION>(5));
    EXPECT_EQ("none", tone(3));
    cc->playTone(3, Tone::ID_BUSY, CallControl::TONE_NETWORK);
    EXPECT_NE(std::string::npos, tone(3).find(",network)"));
    cc->stopTone(3, CallControl::TONE_LOCAL);
    EXPECT_NE("none", tone(3)) << "a stop towards the phone leaves the network tone";
    cc->stopTone(3, static_cast<CallControl::TONE_DIRECTION>(5));
    EXPECT_EQ("none", tone(3));

    // Tone 0 plays nothing, whatever the direction.
    cc->playTone(3, Tone::ID_NONE, CallControl::TONE_LOCAL);
    cc->playTone(3, Tone::ID_NONE, CallControl::TONE_NETWORK);
    EXPECT_EQ("none", tone(3));

    // Stopping by tone id.
    cc->playTone(6, Tone::ID_REORDER, CallControl::TONE_LOCAL);
    EXPECT_EQ(reference(Tone::ID_REORDER), tone(6));
    cc->stopTone(6, Tone::ID_REORDER);
    EXPECT_EQ("none", tone(6));
}

TEST_F(CallControlTest, RingsAndTheRingSplash)
{
    start();
    // A normal ring has no ring limit.
    cc->startRing(2, RingCadence::BELLCORE_DR_1);
    EXPECT_NE(std::string::npos, show(2).find("max-rings=0")) << show(2);
    cc->stopRing(2);
    EXPECT_NE(std::string::npos, show(2).find("ring=off"));

    // The splash: one ring of cadence 15 on an idle, on-hook port.
    cc->startRing(2);
    std::string splash = show(2);
    EXPECT_NE(std::string::npos, splash.find("ring=on")) << splash;
    EXPECT_NE(std::string::npos, splash.find("max-rings=1")) << splash;
    cc->stopRing(2);
    // Same cadence as the device's dr5.
    Vinetic::getInstance()->setMaxRing(14, 1);
    Vinetic::getInstance()->startRing(14, Vinetic::getInstance()->getRingCadence(RingCadence::BELLCORE_DR_5, 14));
    std::string dr5 = show(14);
    auto cadence = [](const std::string& s) {
        size_t at = s.find("cadence=");
        return at == std::string::npos ? std::string("?") : s.substr(at, s.find(' ', at) - at);
    };
    EXPECT_EQ(cadence(dr5), cadence(splash));
    Vinetic::getInstance()->stopRing(14);

    // No splash when a channel is busy or the phone is off hook.
    struct Case {
        const char* name;
        CallControl::CallStatus c0, c1;
        bool offHook;
    } cases[] = {
        {"channel 0 dialling", CallControl::CALL_DIALING, CallControl::CALL_IDLE, false},
        {"channel 1 ringing", CallControl::CALL_IDLE, CallControl::CALL_RINGING, false},
        {"channel 1 ending", CallControl::CALL_IDLE, CallControl::CALL_ENDING, false},
        {"off hook, both idle", CallControl::CALL_IDLE, CallControl::CALL_IDLE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cc->setStatus(7, 0, c.c0);
        cc->setStatus(7, 1, c.c1);
        if (c.offHook)
            post(new EventOffHook(7, 0));
        cc->startRing(7);
        EXPECT_NE(std::string::npos, show(7).find("ring=off")) << show(7);
        if (c.offHook)
            post(new EventOnHook(7, 0));
    }
    cc->setStatus(7, 0, CallControl::CALL_IDLE);
    cc->setStatus(7, 1, CallControl::CALL_IDLE);
    cc->startRing(7);
    EXPECT_NE(std::string::npos, show(7).find("ring=on")) << "on hook again and idle";
}

TEST_F(CallControlTest, MessageWaitingAndLeds)
{
    start();
    cc->setMWI(1, true);
    EXPECT_EQ(1, messageWaitingLines(1));
    EXPECT_NE(std::string::npos, show(1).find("message-waiting: on"));
    cc->flashLED(1);
    EXPECT_EQ("1.55555555", led(1));
    cc->setMWI(1, false);
    EXPECT_EQ(2, messageWaitingLines(1));
    EXPECT_EQ("0", led(1));
}

TEST_F(CallControlTest, MessageWaitingDisabledStillTurnsTheLedOff)
{
    nvram_set("855", "1"); // message waiting disabled
    start();
    cc->flashLED(4);
    EXPECT_EQ("1.55555555", led(4));
    cc->setMWI(4, true);
    EXPECT_EQ(0, messageWaitingLines(4));
    EXPECT_EQ("1.55555555", led(4)) << "switching on leaves the LED alone";
    cc->setMWI(4, false);
    EXPECT_EQ(0, messageWaitingLines(4));
    EXPECT_EQ("0", led(4));
}

TEST_F(CallControlTest, DtmfCallerIdSchemesIgnoreMessageWaiting)
{
    for (int scheme : {0, 5, 6, 7, 8}) {
        SCOPED_TRACE(scheme);
        nvram_set("853", std::to_string(scheme).c_str());
        start();
        cc->flashLED(0);
        int before = messageWaitingLines(0);
        cc->setMWI(0, true);
        cc->setMWI(0, false);
        if (scheme == 0) {
            EXPECT_EQ(before + 2, messageWaitingLines(0));
            EXPECT_EQ("0", led(0));
        } else {
            EXPECT_EQ(before, messageWaitingLines(0));
            EXPECT_EQ("1.55555555", led(0)) << "not even the LED";
        }
        ATACallControlInspector::destroy();
        EventManager::deleteInstance();
        ConfigManager::deleteInstance();
    }
}

// ---- off-hook idle supervision ---------------------------------------------

TEST_F(CallControlTest, IdleOffHookGetsTheWarningAndItEnds)
{
    start();
    std::string howler = reference(Tone::ID_HOWLER);
    post(new EventOffHook(3, 0));
    cc->stopTone(3, CallControl::TONE_BOTH); // the dial tone of off-hook
    ASSERT_TRUE(cc->isPhoneOffHook(3));
    cc->superviseIdle();
    ASSERT_TRUE(cc->hasIdleTimer(3));
    for (int p = 0; p < CallControl::PORTS; ++p)
        EXPECT_EQ(p == 3, cc->hasIdleTimer(p)) << p;
    cc->superviseIdle(); // one timer, not two: the slot is taken

    advanceUptime(59);
    EXPECT_EQ("none", tone(3));
    EXPECT_TRUE(cc->getCanDialOut(3));
    advanceUptime(1);
    EXPECT_EQ(howler, tone(3)) << "60 s of uptime after arming";
    EXPECT_FALSE(cc->getCanDialOut(3));
    EXPECT_TRUE(cc->hasIdleTimer(3)) << "the warning's end is pending";
    cc->superviseIdle();

    advanceUptime(29);
    EXPECT_EQ(howler, tone(3));
    advanceUptime(1);
    EXPECT_EQ("none", tone(3)) << "30 s of warning";
    EXPECT_FALSE(cc->hasIdleTimer(3));
    EXPECT_FALSE(cc->getCanDialOut(3)) << "dialling stays forbidden until on-hook";

    // The supervision arms a fresh 60 s.
    cc->superviseIdle();
    EXPECT_TRUE(cc->hasIdleTimer(3));
    advanceUptime(60);
    EXPECT_EQ(howler, tone(3));

    // On-hook during the warning ends it at once and allows dialling again.
    post(new EventOnHook(3, 0));
    EXPECT_EQ("none", tone(3));
    EXPECT_FALSE(cc->hasIdleTimer(3));
    EXPECT_TRUE(cc->getCanDialOut(3));
    advanceUptime(100);
    EXPECT_EQ("none", tone(3));
}

TEST_F(CallControlTest, CallsInProgressCancelTheIdleTimer)
{
    start();
    struct Case {
        CallControl::CallStatus c0, c1;
        bool armed;
    } cases[] = {
        {CallControl::CALL_IDLE, CallControl::CALL_IDLE, true},
        {CallControl::CALL_DIALING, CallControl::CALL_IDLE, true},
        {CallControl::CALL_IDLE, CallControl::CALL_ENDING, true},
        {CallControl::CALL_DIALING, CallControl::CALL_ENDING, true},
        {CallControl::CALL_COMMUNICATION, CallControl::CALL_IDLE, false},
        {CallControl::CALL_IDLE, CallControl::CALL_RINGING, false},
        {CallControl::CALL_DIALED, CallControl::CALL_IDLE, false},
        {CallControl::CALL_IDLE, CallControl::CALL_ONHOLD, false},
        {CallControl::CALL_HANGUP, CallControl::CALL_IDLE, false},
        {CallControl::CALL_IDLE, CallControl::CALL_ENDING_WAIT, false},
    };
    post(new EventOffHook(8, 0));
    cc->stopTone(8, CallControl::TONE_BOTH); // the dial tone of off-hook
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(CallControl::getCallStatus(c.c0)) + "/" + CallControl::getCallStatus(c.c1));
        // Armed first, then the statuses decide whether it stays.
        cc->setStatus(8, 0, CallControl::CALL_IDLE);
        cc->setStatus(8, 1, CallControl::CALL_IDLE);
        cc->superviseIdle();
        ASSERT_TRUE(cc->hasIdleTimer(8));
        cc->setStatus(8, 0, c.c0);
        cc->setStatus(8, 1, c.c1);
        cc->superviseIdle();
        EXPECT_EQ(c.armed, cc->hasIdleTimer(8));
        cc->cancelIdleTimer(8);
    }
    // A cancelled timer never warns.
    cc->setStatus(8, 0, CallControl::CALL_IDLE);
    cc->setStatus(8, 1, CallControl::CALL_IDLE);
    cc->superviseIdle();
    cc->setStatus(8, 0, CallControl::CALL_COMMUNICATION);
    cc->superviseIdle();
    advanceUptime(61);
    EXPECT_EQ("none", tone(8));
    EXPECT_TRUE(cc->getCanDialOut(8));
    // A call in progress during the warning ends it.
    cc->setStatus(8, 0, CallControl::CALL_IDLE);
    cc->superviseIdle();
    advanceUptime(60);
    EXPECT_NE("none", tone(8));
    cc->setStatus(8, 0, CallControl::CALL_RINGING);
    cc->superviseIdle();
    EXPECT_EQ("none", tone(8));
    EXPECT_FALSE(cc->hasIdleTimer(8));
}

TEST_F(CallControlTest, DisabledReceiverOffHookToneStillForbidsDialling)
{
    nvram_set("4793", "1");
    start();
    post(new EventOffHook(0, 0));
    cc->stopTone(0, CallControl::TONE_BOTH); // the dial tone of off-hook
    cc->superviseIdle();
    advanceUptime(60);
    EXPECT_EQ("none", tone(0));
    EXPECT_FALSE(cc->getCanDialOut(0));
    EXPECT_TRUE(cc->hasIdleTimer(0));
}

// The slot rules: a timer whose slot no longer holds it does nothing when
// the queue runs it; a timer deleted by the queue leaves its slot empty, so
// a later cancel finds nothing to reach.
TEST_F(CallControlTest, IdleTimerSlotRules)
{
    start();
    post(new EventOffHook(10, 0));
    cc->stopTone(10, CallControl::TONE_BOTH); // the dial tone of off-hook
    cc->superviseIdle();
    ASSERT_TRUE(cc->hasIdleTimer(10));
    // An action started while its slot was emptied does nothing.
    NewTimer* slot = nullptr;
    IdleTimerStart stray(10, 0, 0, &slot);
    stray.action();
    EXPECT_EQ(nullptr, slot);
    EXPECT_EQ("none", tone(10));
    EXPECT_TRUE(cc->getCanDialOut(10));

    // A timer deleted while it still holds its slot clears it.
    {
        auto* t = new IdleTimerStart(11, 0, 0, &slot);
        slot = t;
        delete t;
    }
    EXPECT_EQ(nullptr, slot);

    // The queue deleting a cancelled timer: the slot stays empty and a
    // second cancel is a no-op.
    cc->cancelIdleTimer(10);
    NewTimerQueue::getInstance()->run();
    cc->cancelIdleTimer(10);
    EXPECT_FALSE(cc->hasIdleTimer(10));
}

// Cancels from another thread racing the queue that fires the timers: no
// cancel reaches a deleted timer (ASan would see it) and no warning is left
// playing once the phone is on hook.
TEST_F(CallControlTest, CancelsRacingFiringTimers)
{
    start();
    post(new EventOffHook(12, 0));
    cc->stopTone(12, CallControl::TONE_BOTH); // the dial tone of off-hook
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        while (!done.load()) {
            cc->cancelIdleTimer(12);
            cc->superviseIdle();
        }
    });
    for (int i = 0; i < 300; ++i) {
        cc->superviseIdle();
        advanceUptime(30);
    }
    done = true;
    canceller.join();
    post(new EventOnHook(12, 0));
    cc->superviseIdle();
    NewTimerQueue::getInstance()->run();
    EXPECT_FALSE(cc->hasIdleTimer(12));
    EXPECT_EQ("none", tone(12));
}

// ---- the bus ---------------------------------------------------------------

// Records the moment it sees an off-hook of port 3: whether call control and
// the voice device had seen it already. The one named "SigControl" also
// registers a late listener during the dispatch.
class Probe : public EventListener {
public:
    Probe(char const* name, ATACallControl* cc_, std::vector<std::string>* order_)
        : EventListener(name), cc(cc_), order(order_)
    {
    }
    void processEvent(Event const* e) override
    {
        if (e->getType() != Event::PHONE_OFF_HOOK || e->getPort() != 3)
            return;
        const char* key = nvram_get(":4904");
        order->push_back(std::string(getName()) + (cc->isPhoneOffHook(3) ? " cc" : "") +
                         (key && std::string(key) == "Off Hook" ? " dev" : ""));
        if (late) {
            EventManager::getInstance()->registerEventListener(late);
            late = nullptr;
        }
    }
    ATACallControl* cc;
    std::vector<std::string>* order;
    EventListener* late = nullptr;
};

TEST_F(CallControlTest, PhoneEventReachesSigControlThenCallControlThenTheDeviceThenTheTap)
{
    nvram_unset(":4904");
    nvram_set("208", "0"); // debug lines: the listener registrations
    start();
    dbg.setLogLevel(DEBUG);
    std::vector<std::string> order;
    Probe late("Late", cc, &order);
    Probe sig("SigControl", cc, &order);
    sig.late = &late;
    Probe tap("Tap", cc, &order);
    EventManager* bus = EventManager::getInstance();
    bus->registerEventListener(&tap);
    bus->registerEventListener(&sig);

    // The device reports the phone's off-hook; the bus dispatches it.
    EXPECT_EQ("ok\n", sim.control("phone 4 offhook"));
    Vinetic::getInstance()->run();
    dispatch();
    EXPECT_EQ((std::vector<std::string>{"SigControl", "Tap cc dev", "Late cc dev"}), order);
    // Call control went before the device: both registered by init, in that order.
    std::vector<std::string> registered;
    for (const std::string& line : qvtest::logLinesSince(logStart)) {
        std::string m = qvtest::logMessage(line);
        size_t at = m.find("Register event listener ");
        if (at != std::string::npos)
            registered.push_back(m.substr(at + 24));
    }
    ASSERT_GE(registered.size(), 2u);
    EXPECT_EQ("CallControl", registered[0]);
    EXPECT_EQ("Vinetic", registered[1]);

    bus->unregisterEventListener(&tap);
    bus->unregisterEventListener(&sig);
    bus->unregisterEventListener(&late);
}

// ---- the thread --------------------------------------------------------------

TEST_F(CallControlTest, ThreadPollsAndSupervisesWithoutDBus)
{
    start();
    ASSERT_NE(nullptr, CallControl::dbus);
    EXPECT_FALSE(CallControl::dbus->isConnected());
    int threads = PThread::getThreadCount();
    cc->start(PThread::PRIORITY_NORMAL);

    // The thread's poll turns the chip's off-hook into a bus event; its
    // supervision arms the idle timer.
    EXPECT_EQ("ok\n", sim.control("phone 6 offhook"));
    ASSERT_TRUE(qvtest::eventually([&] {
        dispatch();
        return cc->isPhoneOffHook(5);
    }, 10000));
    ASSERT_TRUE(qvtest::eventually([&] { return cc->hasIdleTimer(5); }, 10000));
    // The thread fills the slot before it hands the timer (due 60 s after
    // the slot was filled) to the queue: run the queue until it has it.
    std::string howler = reference(Tone::ID_HOWLER);
    qv_clock_shift_uptime(60);
    EXPECT_TRUE(qvtest::eventually([&] {
        NewTimerQueue::getInstance()->run();
        return tone(5) == howler;
    }, 10000)) << tone(5);

    // SYS_EXIT ends the thread, which deletes call control.
    post(new EventSysExit());
    ASSERT_TRUE(qvtest::eventually([&] { return ATACallControl::peekInstance() == nullptr; }, 10000));
    EXPECT_TRUE(qvtest::eventually([&] { return PThread::getThreadCount() == threads; }, 5000));
    EXPECT_TRUE(qvtest::logged(logStart, "CallControl exits", "INFO"));
    cc = nullptr;
    // Its pending timer outlives it and does nothing.
    advanceUptime(100);
}

} // namespace
