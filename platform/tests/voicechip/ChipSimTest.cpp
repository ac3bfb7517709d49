// The simulated chip in-process, through the driver library.
//
// Covers: event delivery only while enabled and the descriptor's readiness;
// hook timing (glitch, flash, on-hook) and ring trip; ring count limit;
// capability answers and injected refusals; request checks that catch a
// misbehaving caller (ranges, double-booked timeslots, unknown mappings);
// what a line shows; the note on a phone action of a line nobody enabled; the
// interleaving check; the views of a start-up (trace from the firmware state
// query on, calibration results a test sets, line setup, mode history with
// times, decoded tone table, RFC 2833 events with durations); bad control
// lines getting their exact error (usage mistakes named) and changing
// nothing. The daemon and the phone tool are in
// ChipsimDaemonTest.cpp.
#include "ChipSim.h"
// The program lives in a network namespace of its own: the chip's fixed coder
// ports are no other test program's.
#include "OwnNetwork.h"
#include "VcTestEnv.h"

#include "qv_root.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace {

// Polls with a zero timeout, so it tells whether an event is waiting now and never blocks. A poll
// error, or a wakeup without POLLIN, reads as not readable.
bool readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Each test gets its own simulator, installed behind the driver library in this process. Requests
// go in through the descriptor, as the gateway's would, while the test plays the phones and the
// operator with text commands. Channels in requests count from 0 and phones in commands from 1, so
// phone 4 is channel 3.
class ChipSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The simulator has to be in place before the open, since the open and the requests that
        // follow are meant to reach it.
        sim.installLocal();
        // With the manual clock, hook and ring timing moves only through advanceClock, so edges
        // such as 2399 against 2400 ms can be tested exactly.
        sim.setManualClock(true);
        fd = qv_vc_open(QV_VC_NODE_VOICE);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when SetUp failed, so the descriptor may still be negative
        // here.
        if (fd >= 0)
            qv_vc_close(fd);
        // Uninstalling comes after the close, which still needs the simulator, and before the sim
        // member is destroyed with the fixture.
        ChipSim::uninstallLocal();
    }

    // Returns the driver's result instead of checking it, so a caller can assert on it. The device
    // stays 0, and flags travel in the event's data field.
    int enable(uint16_t ch, uint32_t id, uint32_t module = QV_VC_UNIT_ALM, uint32_t flags = 0)
    {
        qv_vc_event ev{};
        ev.ch = ch;
        ev.module = module;
        ev.id = id;
        ev.data = flags;
        return qv_vc_request(fd, QV_VC_EVENT_ENABLE, &ev);
    }
    // Enables the three events a hook change can produce. ASSERT needs a void function and leaves
    // only this helper on failure; the calling test goes on.
    void enableHook(uint16_t ch)
    {
        ASSERT_EQ(0, enable(ch, QV_VC_EV_ONHOOK));
        ASSERT_EQ(0, enable(ch, QV_VC_EV_OFFHOOK));
        ASSERT_EQ(0, enable(ch, QV_VC_EV_FLASH));
    }
    // Takes the next event of any line. An empty queue is no error: the request still returns 0
    // and the event's id is 0, which callers use as the end mark. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value.
    qv_vc_event fetch()
    {
        qv_vc_event ev{};
        ev.dev = QV_VC_ANY;
        ev.ch = QV_VC_ANY;
        EXPECT_EQ(0, qv_vc_request(fd, QV_VC_EVENT_FETCH, &ev));
        return ev;
    }
    // Empties the queue and returns the ids in order of delivery. The channel is dropped, so it
    // suits tests where one line is active. Calling it after a setup step also keeps that step's
    // events out of the next check.
    std::vector<uint32_t> drain()
    {
        std::vector<uint32_t> ids;
        for (qv_vc_event ev = fetch(); ev.id; ev = fetch())
            ids.push_back(ev.id);
        return ids;
    }
    std::string ctl(const std::string& line) { return sim.control(line); }
    // The reply of a phone action on a line nobody enabled (feed DISABLED).
    static std::string noted(int phone)
    {
        return "note: the line of phone " + std::to_string(phone) +
               " is disabled (the gateway has not enabled it)\nok\n";
    }
    // For requests that need no more than a channel. The number is a line for the ring requests
    // and a coder for the encoder and decoder ones, hence values above 15 in some calls.
    int lineReq(qv_vc_req req, uint16_t ch)
    {
        qv_vc_line r{};
        r.ch = ch;
        return qv_vc_request(fd, req, &r);
    }

    ChipSim sim;
    int fd = -1;
};

// The descriptor must be readable exactly while an event is queued: not before the hook change,
// not after the last fetch, and not for events that are disabled or enabled on another line only.
TEST_F(ChipSimTest, OffHookEventOnlyWhileEnabledAndDescriptorFollowsTheQueue)
{
    EXPECT_FALSE(readable(fd));
    ASSERT_EQ(0, enable(3, QV_VC_EV_OFFHOOK));
    // The note about the disabled feed does not stop the action: the hook change goes through and
    // its event is queued.
    EXPECT_EQ(noted(4), ctl("phone 4 offhook"));
    EXPECT_TRUE(readable(fd));
    qv_vc_event ev = fetch();
    EXPECT_EQ(QV_VC_EV_OFFHOOK, ev.id);
    EXPECT_EQ(0, ev.dev);
    EXPECT_EQ(3, ev.ch);
    EXPECT_EQ(static_cast<uint32_t>(QV_VC_UNIT_ALM), ev.module);
    // No further event waits behind this one, which agrees with the descriptor going quiet on the
    // next line.
    EXPECT_EQ(0, ev.more);
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(0u, fetch().id);

    // Disabled: the phone goes off hook, nothing is queued.
    qv_vc_event dis{};
    dis.ch = 3;
    dis.module = QV_VC_UNIT_ALM;
    dis.id = QV_VC_EV_OFFHOOK;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_EVENT_DISABLE, &dis));
    ASSERT_EQ(noted(4), ctl("phone 4 onhook"));
    // Five seconds on hook is far beyond a flash, so the next off-hook is a real one. Without the
    // wait it could pass as a glitch, and the empty queue would prove nothing about the disabled
    // event.
    sim.advanceClock(5000);
    EXPECT_EQ(noted(4), ctl("phone 4 offhook"));
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(0u, fetch().id);

    // Enabled on another line only: this line's events stay away.
    ASSERT_EQ(0, enable(7, QV_VC_EV_OFFHOOK));
    // Phone 5 is channel 4, while the event was just enabled on channel 7.
    EXPECT_EQ(noted(5), ctl("phone 5 offhook"));
    EXPECT_FALSE(readable(fd));
}

// The queue holds off-hook of channel 1, off-hook of channel 2, then flash of channel 1. Asking
// for channel 2 takes the middle one and leaves the order of the others alone.
TEST_F(ChipSimTest, FetchCountsFurtherEventsAndCanAskForOneLine)
{
    enableHook(1);
    enableHook(2);
    ctl("phone 2 offhook");
    ctl("phone 3 offhook");
    ctl("phone 2 flash");
    qv_vc_event ev{};
    ev.dev = 0;
    ev.ch = 2;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_EVENT_FETCH, &ev));
    EXPECT_EQ(QV_VC_EV_OFFHOOK, ev.id);
    EXPECT_EQ(2, ev.ch);
    // Two events of channel 1 are still queued, yet the count is 0: it covers only events that
    // match the channel asked for.
    EXPECT_EQ(0, ev.more);
    ev = fetch();
    EXPECT_EQ(1, ev.ch);
    // Now any channel matches, and the flash of channel 1 is the one event left.
    EXPECT_EQ(1, ev.more);
    ev = fetch();
    EXPECT_EQ(QV_VC_EV_FLASH, ev.id);
    EXPECT_EQ(0u, fetch().id);
}

// An on-hook cannot be named at once, as it may turn out to be a glitch, a flash or the end of a
// call. The length of the on-hook against the 300 to 1100 ms window decides, and both edges belong
// to the flash.
TEST_F(ChipSimTest, HookTimingClassifiesShortOnHooks)
{
    enableHook(0);
    qv_vc_line_timing t{};
    t.kind = QV_VC_TIMING_FLASH;
    t.minMs = 300;
    t.maxMs = 1100;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_LINE_TIMING_SET, &t));
    ctl("phone 1 offhook");
    // Throws away the off-hook event from picking up, so each case below sees only its own events.
    drain();

    struct Case {
        long ms;
        std::vector<uint32_t> events;
    } cases[] = {
        {100, {}},                                        // a glitch
        {300, {QV_VC_EV_FLASH}},                          // flash window, lower edge
        {1100, {QV_VC_EV_FLASH}},                         // upper edge
        {1200, {QV_VC_EV_ONHOOK, QV_VC_EV_OFFHOOK}},      // a real on-hook, then off hook again
    };
    // Every case starts and ends off hook, so the cases can follow one another without a reset.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        ASSERT_EQ(noted(1), ctl("phone 1 onhook"));
        // While undecided the line still reads off hook.
        qv_vc_value hook{};
        ASSERT_EQ(0, qv_vc_request(fd, QV_VC_HOOK_GET, &hook));
        // 1 means off hook. The line's state must not run ahead of the event that will report it.
        EXPECT_EQ(1u, hook.value);
        sim.advanceClock(c.ms);
        ASSERT_EQ(noted(1), ctl("phone 1 offhook"));
        EXPECT_EQ(c.events, drain());
    }

    // The flash command uses the middle of the window; a long one is an on-hook.
    EXPECT_EQ(noted(1), ctl("phone 1 flash"));
    // The middle of 300 to 1100 is 700 ms, well inside the window. The 2000 ms below lies above
    // the upper edge and gives the on-hook and off-hook pair, while 50 ms lies below the lower
    // edge and gives nothing.
    EXPECT_EQ(std::vector<uint32_t>{QV_VC_EV_FLASH}, drain());
    EXPECT_NE(std::string::npos, ctl("phone 1 flash 2000").find("longer than a flash"));
    EXPECT_EQ((std::vector<uint32_t>{QV_VC_EV_ONHOOK, QV_VC_EV_OFFHOOK}), drain());
    EXPECT_NE(std::string::npos, ctl("phone 1 flash 50").find("ignored"));
    EXPECT_TRUE(drain().empty());

    // An on-hook left alone is reported once the flash window has passed.
    ctl("phone 1 onhook");
    // At 1000 ms the on-hook could still become a flash. The next step brings it to 1200 ms, past
    // the 1100 ms limit, and only then is it reported, without the phone doing anything more.
    sim.advanceClock(1000);
    EXPECT_TRUE(drain().empty());
    sim.advanceClock(200);
    EXPECT_EQ(std::vector<uint32_t>{QV_VC_EV_ONHOOK}, drain());
    qv_vc_value hook{};
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_HOOK_GET, &hook));
    EXPECT_EQ(0u, hook.value);
}

// Two ways for ringing to end without a stop request: the phone is picked up, or the set number of
// rings has passed.
TEST_F(ChipSimTest, OffHookWhileRingingTripsTheRingAndRingsStopAfterTheLimit)
{
    enableHook(5);
    ASSERT_EQ(0, lineReq(QV_VC_RING_START, 5));
    EXPECT_NE(std::string::npos, ctl("phone 6 show").find("ring=on"));
    ctl("phone 6 offhook");
    EXPECT_EQ(std::vector<uint32_t>{QV_VC_EV_OFFHOOK}, drain());
    EXPECT_NE(std::string::npos, ctl("phone 6 show").find("ring=off"));

    // Two rings of a 600/600 cadence, then silence.
    qv_vc_ring_cadence cad{};
    cad.ch = 7;
    // The cadence is a bit pattern, one bit for each 50 ms: 0xff and the high half of 0xf0 give 12
    // set bits, or 600 ms of ringing. The other 12 of the 24 bits give 600 ms of pause.
    cad.periodic[0] = 0xff;
    cad.periodic[1] = 0xf0;
    cad.periodicBits = 24;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_RING_CADENCE_SET, &cad));
    qv_vc_value max{};
    max.ch = 7;
    max.value = 2;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_RING_MAX_SET, &max));
    ASSERT_EQ(0, lineReq(QV_VC_RING_START, 7));
    std::string shown = ctl("phone 8 show");
    EXPECT_NE(std::string::npos, shown.find("cadence=600on/600off")) << shown;
    // Two periods of 1200 ms make 2400 ms. One millisecond earlier the line is in the pause of the
    // second ring and still counts as ringing, so the limit takes effect at the end of the full
    // period.
    sim.advanceClock(2399);
    EXPECT_NE(std::string::npos, ctl("phone 8 show").find("ring=on"));
    sim.advanceClock(1);
    EXPECT_NE(std::string::npos, ctl("phone 8 show").find("ring=off"));
}

// The request's return value says whether the capability exists, and the count comes back in the
// value field. An exactly of 0 in the table means that only the lower bound is checked.
TEST_F(ChipSimTest, CapabilitiesAnswerCountsInTheLowByte)
{
    struct Case {
        uint32_t type;
        uint32_t atLeast;
        uint32_t exactly;
    } cases[] = {
        {QV_VC_CAP_DATA, 32, 32}, {QV_VC_CAP_PHONE, 16, 16}, {QV_VC_CAP_PCM, 1, 0},
        {QV_VC_CAP_SIGDET, 16, 0}, {QV_VC_CAP_SIGGEN, 16, 0}, {QV_VC_CAP_LEC, 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        qv_vc_cap cap{};
        cap.type = c.type;
        ASSERT_EQ(1, qv_vc_request(fd, QV_VC_CAP_QUERY, &cap));
        // Only the low byte is the count, so the upper bits are masked off before comparing.
        EXPECT_GE(cap.value & 0xff, c.atLeast);
        if (c.exactly) {
            EXPECT_EQ(c.exactly, cap.value & 0xff);
        }
    }
    qv_vc_cap kind{};
    // For the device type the value field is an input: the caller names a type, and the return
    // value says yes (1) or no (0).
    kind.type = QV_VC_CAP_DEVTYPE;
    kind.value = QV_VC_DEV_SVIP;
    EXPECT_EQ(1, qv_vc_request(fd, QV_VC_CAP_QUERY, &kind));
    kind.value = QV_VC_DEV_XT16;
    EXPECT_EQ(0, qv_vc_request(fd, QV_VC_CAP_QUERY, &kind));

    ASSERT_EQ("ok\n", ctl("chip caps 0 lec 0"));
    qv_vc_cap none{};
    none.type = QV_VC_CAP_LEC;
    // A value the answer must overwrite: with a count of 0 the request returns 0 and also clears
    // the field, so a caller cannot pick up a stale number.
    none.value = 77;
    EXPECT_EQ(0, qv_vc_request(fd, QV_VC_CAP_QUERY, &none));
    EXPECT_EQ(0u, none.value);

    qv_vc_cap other{};
    // A device or type that does not exist is an error (-1), which is different from a known
    // capability that is absent (0).
    other.dev = 1; // no second device
    other.type = QV_VC_CAP_DATA;
    EXPECT_EQ(-1, qv_vc_request(fd, QV_VC_CAP_QUERY, &other));
    other.dev = 0;
    other.type = 99;
    EXPECT_EQ(-1, qv_vc_request(fd, QV_VC_CAP_QUERY, &other));
}

// An injected refusal matches on both request and channel, and is used up by its first hit unless
// set to always. Calls that do not match must neither fail nor use it up.
TEST_F(ChipSimTest, InjectedRefusalHitsExactlyThatRequest)
{
    // "ring start on port 5": phone 6.
    ASSERT_EQ("ok\n", ctl("fail ring_start phone 6"));
    EXPECT_EQ(0, lineReq(QV_VC_RING_START, 4));
    EXPECT_EQ(0, lineReq(QV_VC_RING_STOP, 5));
    EXPECT_EQ(-1, lineReq(QV_VC_RING_START, 5));
    // errno is checked directly after the refused request, before another call can change it.
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(0, lineReq(QV_VC_RING_START, 5)); // once only
    EXPECT_EQ(0, lineReq(QV_VC_RING_START, 6));

    ASSERT_EQ("ok\n", ctl("fail enc_start ch 20 always"));
    // The ring_start refusal is missing from the list because its single use is spent. The one
    // marked always stays until it is cleared.
    EXPECT_EQ("fail enc_start ch 20 always\nok\n", ctl("fail list"));
    EXPECT_EQ(-1, lineReq(QV_VC_ENC_START, 20));
    EXPECT_EQ(-1, lineReq(QV_VC_ENC_START, 20));
    EXPECT_EQ(0, lineReq(QV_VC_ENC_START, 19));
    ASSERT_EQ("ok\n", ctl("fail clear"));
    EXPECT_EQ(0, lineReq(QV_VC_ENC_START, 20));

    ASSERT_EQ("ok\n", ctl("fail hook_get"));
    qv_vc_value hook{};
    // The command named no channel, so the refusal takes whichever channel asks first, here 9, and
    // then it is spent as well.
    hook.ch = 9;
    EXPECT_EQ(-1, qv_vc_request(fd, QV_VC_HOOK_GET, &hook));
    EXPECT_EQ(0, qv_vc_request(fd, QV_VC_HOOK_GET, &hook));
}

// Each refusal is paired with a nearby request that is accepted, or with a count, so that a
// simulator refusing everything would fail here too.
TEST_F(ChipSimTest, RefusesWhatARealChipWouldNot)
{
    qv_vc_value mode{};
    // Lines are 0 to 15 and coders 0 to 31, so 16 here and 32 below are the first numbers out of
    // range.
    mode.ch = 16;
    mode.value = QV_VC_LINE_ACTIVE;
    EXPECT_EQ(-1, qv_vc_request(fd, QV_VC_LINE_MODE_SET, &mode)) << "line 16";
    mode.ch = 3;
    mode.value = 3;
    EXPECT_EQ(-1, qv_vc_request(fd, QV_VC_LINE_MODE_SET, &mode)) << "mode 3";
    EXPECT_EQ(-1, lineReq(QV_VC_ENC_START, 32)) << "coder 32";

    // A mapping joins two units; removing it names either end.
    qv_vc_map m{};
    // Seen from the coder: ch is the coder and dstCh the line. The request below names the same
    // link from the line's end, with the roles swapped.
    m.ch = 4;
    m.dstCh = 4;
    m.dstType = QV_VC_MAPDST_ALM;
    EXPECT_EQ(-1, qv_vc_request(fd, QV_VC_MAP_COD_REMOVE, &m)) << "not mapped";
    EXPECT_EQ(0, qv_vc_request(fd, QV_VC_MAP_COD_ADD, &m));
    EXPECT_EQ(-1, qv_vc_request(fd, QV_VC_MAP_COD_ADD, &m)) << "twice";
    qv_vc_map back{};
    back.ch = 4;
    back.dstCh = 4;
    back.dstType = QV_VC_MAPDST_COD;
    EXPECT_EQ(0, qv_vc_request(fd, QV_VC_MAP_ALM_REMOVE, &back));
    // Removing the link from the other end must leave nothing behind at the end it was added from.
    EXPECT_TRUE(sim.maps().empty());

    // Two PCM channels may not send on the same timeslot of a highway.
    for (uint16_t ch : {0, 1}) {
        // Both channels get transmit slot 8 on highway 1. The configuration is accepted twice,
        // because a clash only arises once both are active; the second activation is the one
        // refused and counted.
        qv_vc_pcm_cfg p{};
        p.ch = ch;
        p.slotTx = 8;
        p.slotRx = 10;
        p.highway = 1;
        p.coding = 2;
        ASSERT_EQ(0, qv_vc_request(fd, QV_VC_PCM_CFG_SET, &p));
    }
    qv_vc_value on{};
    on.value = 1;
    EXPECT_EQ(0, qv_vc_request(fd, QV_VC_PCM_ACTIVATE, &on));
    on.ch = 1;
    EXPECT_EQ(-1, qv_vc_request(fd, QV_VC_PCM_ACTIVATE, &on));
    EXPECT_EQ(1, sim.stats().doubleBooked);

    // NAT requests belong to the NAT device.
    qv_vc_nat_rule rule{};
    rule.port = htons(50003);
    // The same rule is accepted on the NAT descriptor below, so it is the device that is wrong
    // here and not the rule.
    EXPECT_EQ(-1, qv_vc_request(fd, QV_VC_NAT_RULE_ADD, &rule));
    EXPECT_EQ(EINVAL, errno);
    int nat = qv_vc_open(QV_VC_NODE_NAT);
    ASSERT_GE(nat, 0);
    EXPECT_EQ(0, qv_vc_request(nat, QV_VC_NAT_RULE_ADD, &rule));
    EXPECT_EQ(0, qv_vc_request(nat, QV_VC_NAT_RULE_REMOVE, &rule));
    EXPECT_EQ(-1, qv_vc_request(nat, QV_VC_NAT_RULE_REMOVE, &rule));
    EXPECT_EQ(0, qv_vc_close(nat));
    // A closed descriptor is no longer known to the driver, so closing it again reports an error.
    EXPECT_EQ(-1, qv_vc_close(nat));
    EXPECT_EQ(-1, qv_vc_open("/dev/other"));
}

// Phone 2 (channel 1) gets the caller ID. Phone 3 (channel 2) gets the tone, lamp, mode, LED and
// coder. The display is then compared with what the requests said.
TEST_F(ChipSimTest, ALineShowsWhatThePhoneSees)
{
    // Ringing with caller ID.
    qv_vc_cid_msg cid{};
    cid.ch = 1;
    cid.msgType = 128;
    cid.count = 3;
    cid.elements[0].type = QV_VC_CID_NUMBER;
    // The text has no terminating zero; the length field says how many bytes count.
    cid.elements[0].length = 4;
    memcpy(cid.elements[0].text, "1002", 4);
    cid.elements[1].type = QV_VC_CID_DATETIME;
    cid.elements[1].month = 3;
    cid.elements[1].day = 14;
    cid.elements[1].hour = 9;
    cid.elements[1].minute = 5;
    cid.elements[2].type = QV_VC_CID_NAME;
    cid.elements[2].length = 5;
    memcpy(cid.elements[2].text, "Alice", 5);
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_CID_SEND, &cid));

    // A tone of the table, the lamp, the line mode, the LED file.
    qv_vc_tone tone{};
    tone.format = 1;
    tone.index = 34;
    tone.freq[0] = 350;
    tone.freq[1] = 440;
    tone.stepMs[0] = 16383;
    // The mask picks the frequencies that sound in a step: 3 has the bits of the first two set,
    // shown as 350+440Hz. The mask of 1 in the start-up test plays only the first.
    tone.stepMask[0] = 3;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_TONE_TABLE_SET, &tone));
    qv_vc_tone_play play{};
    play.ch = 2;
    play.index = 34;
    play.unitType = QV_VC_UNIT_ALM;
    play.dir = QV_VC_TONE_DIR_LOCAL;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_TONE_PLAY, &play));
    play.index = 99; // not in the table
    // A refused play must leave the running tone alone: the display below still expects tone 34.
    EXPECT_EQ(-1, qv_vc_request(fd, QV_VC_TONE_PLAY, &play));
    qv_vc_value lamp{};
    lamp.ch = 2;
    lamp.value = 1;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_LAMP_SET, &lamp));
    qv_vc_value mode{};
    mode.ch = 2;
    mode.value = QV_VC_LINE_ACTIVE_REVERSED;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_LINE_MODE_SET, &mode));
    std::string led = qv_path("/proc/qvboard/led2");
    // The stream below can create the file but not its directories. It is a temporary, so the text
    // is written and the file closed before the display is read.
    qv_make_parent_dirs(led);
    std::ofstream(led) << "1.55555555";

    // A coder mapped to the line, streaming with SRTP.
    qv_vc_map m{};
    m.ch = 2;
    m.dstCh = 2;
    m.dstType = QV_VC_MAPDST_ALM;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_MAP_COD_ADD, &m));
    qv_vc_payload_table pt{};
    pt.ch = 2;
    // The table is indexed by coder type and gives the RTP payload type. Coder 9 below therefore
    // sends type 8, shown as codec=PCMA pt=8; its ptime code of 7 is shown as 30 ms.
    pt.enc[8] = 0;
    pt.enc[9] = 8;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_PAYLOAD_TABLE_SET, &pt));
    qv_vc_enc_cfg enc{};
    enc.ch = 2;
    enc.coder = 9;
    enc.ptime = 7;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_ENC_CFG_SET, &enc));
    qv_vc_coder_addr addr{};
    addr.ch = 2;
    addr.dstIp = htonl(0x7f000001);
    addr.dstPort = htons(40000);
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_CODER_ADDR_SET, &addr));
    qv_vc_srtp_cfg srtp{};
    srtp.ch = 2;
    srtp.on = 1;
    srtp.tagLen = 10;
    EXPECT_EQ(-1, qv_vc_request(fd, QV_VC_SRTP_CFG_SET, &srtp)) << "no keys yet";
    // Both directions need both key parts, so four requests come before SRTP can be switched on.
    for (uint32_t dir : {0u, 1u}) {
        for (uint32_t part : {0u, 1u}) {
            qv_vc_srtp_key k{};
            k.ch = 2;
            k.dir = dir;
            k.part = part;
            ASSERT_EQ(0, qv_vc_request(fd, QV_VC_SRTP_KEY_SET, &k));
        }
    }
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_SRTP_CFG_SET, &srtp));
    ASSERT_EQ(0, lineReq(QV_VC_ENC_START, 2));
    ASSERT_EQ(0, lineReq(QV_VC_DEC_START, 2));

    // The line mode set above is what removes the note that other tests see on phone actions.
    EXPECT_EQ("ok\n", ctl("phone 3 offhook")) << "an enabled line: no note";
    EXPECT_EQ("ok\n", ctl("phone 3 onhook"));
    std::string two = ctl("phone 2 show");
    EXPECT_NE(std::string::npos, two.find("ring=on")) << two;
    EXPECT_NE(std::string::npos, two.find("caller-id: number=\"1002\" name=\"Alice\" time=03-14 09:05")) << two;
    std::string three = ctl("phone 3 show");
    // Looks for pieces instead of whole lines, so fields between them may change without breaking
    // the test.
    for (const char* want : {"phone 3 (port 2): hook=on line=ACTIVE_REVERSED", "tone=34(350+440Hz,phone)",
                             "lamp=on", "led=1.55555555",
                             "coder 2: codec=PCMA pt=8 ptime=30 far=127.0.0.1:40000 srtp=on(tag 10) t38=off enc=on dec=on"}) {
        EXPECT_NE(std::string::npos, three.find(want)) << want << "\n" << three;
    }
    std::string all = ctl("phone show");
    EXPECT_NE(std::string::npos, all.find("phone 16 (port 15)"));
    EXPECT_EQ("ok\n", all.substr(all.size() - 3));
}

// Repeats the requests a gateway makes at start-up and checks each view of them. The steps build
// on one another: the setup line checked after calibration holds values from the requests traced
// first.
TEST_F(ChipSimTest, ViewsOfAStartUp)
{
    // The trace begins anew with each firmware state query.
    qv_vc_line line{0, 2};
    // Sent before the firmware state query, so it must be missing from the trace expected below.
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_RING_STOP, &line));
    qv_vc_value state{};
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_FW_STATE_GET, &state));
    const char coef[] = "FRANCE10.BIN\nsimulated\n";
    // The length leaves out the string's terminating zero: 13 bytes for the first line and 10 for
    // the second give the 23 shown. The views name the data by its first line.
    qv_vc_coef c{0, 2, 0, sizeof coef - 1};
    ASSERT_EQ(0, qv_vc_request_data(fd, QV_VC_COEF_DOWNLOAD, &c, coef, c.length));
    qv_vc_cid_cfg cid{};
    cid.ch = 2;
    cid.standard = 3;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_CID_CFG, &cid));
    qv_vc_line_timing timing{0, 2, QV_VC_TIMING_ONHOOK, 400, 401};
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_LINE_TIMING_SET, &timing));
    qv_vc_tone tone{};
    tone.format = 1;
    tone.index = 34;
    tone.freq[0] = 350;
    tone.level[0] = -130;
    tone.stepMs[0] = 16383;
    tone.stepMask[0] = 1;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_TONE_TABLE_SET, &tone));
    qv_vc_tone composed{};
    composed.format = 2;
    composed.index = 35;
    composed.composedCount = 2;
    composed.composed[0] = 33;
    composed.composed[1] = 34;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_TONE_TABLE_SET, &composed));
    qv_vc_value refused{0, 99, QV_VC_LINE_ACTIVE};
    // Refused requests are traced too, with their result, so a failing start-up can be read from
    // the trace.
    EXPECT_EQ(-1, qv_vc_request(fd, QV_VC_LINE_MODE_SET, &refused));
    EXPECT_EQ("fw_state_get dev 0 ch 0 -> 0\n"
              "coef_download dev 0 ch 2 bytes 23 'FRANCE10.BIN' -> 0\n"
              "cid_cfg dev 0 ch 2 standard 3 params no dtmf no -> 0\n"
              "line_timing_set dev 0 ch 2 onhook 400-401 -> 0\n"
              "tone_table_set index 34 -> 0\n"
              "tone_table_set index 35 -> 0\n"
              "line_mode_set dev 0 ch 99 mode ACTIVE -> -1\n"
              "ok\n",
              ctl("chip trace"));
    // Seven requests since the query, the query itself included. The closing ok belongs to the
    // command's reply and not to the trace.
    EXPECT_EQ(7u, sim.startupTrace().size());
    // Tone 35 refers to tone 33, which is not in the table: the composed tone is accepted and
    // listed without its parts being looked up.
    EXPECT_EQ("tone 34: simple A=350Hz@-130 steps 16383:A loops 0 pause 0\n"
              "tone 35: composed 33+34 loops 0\n"
              "ok\n",
              ctl("chip tones"));

    // Calibration reports what the test chose; the line shows it.
    qv_vc_event all{};
    all.dev = QV_VC_ANY;
    all.ch = QV_VC_ANY;
    all.module = 255;
    all.id = QV_VC_EV_CALIBRATION_END;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_EVENT_ENABLE, &all));
    // With none, the calibrate request still succeeds but no end event ever comes, which lets a
    // test check how a caller deals with a silent chip.
    const struct {
        const char* setting;
        int events;
        uint32_t data;
        const char* shown;
    } calibrations[] = {{"ok", 1, 0, "calibration=ok"}, {"error", 1, 1, "calibration=error"},
                        {"none", 0, 0, "calibration=silent"}};
    for (auto& k : calibrations) {
        SCOPED_TRACE(k.setting);
        ASSERT_EQ("ok\n", ctl(std::string("phone 3 calibration ") + k.setting));
        ASSERT_EQ(0, qv_vc_request(fd, QV_VC_LINE_CALIBRATE, &line));
        std::vector<qv_vc_event> got;
        for (qv_vc_event ev = fetch(); ev.id; ev = fetch())
            got.push_back(ev);
        ASSERT_EQ(static_cast<size_t>(k.events), got.size());
        if (k.events) {
            EXPECT_EQ(QV_VC_EV_CALIBRATION_END, got[0].id);
            EXPECT_EQ(k.data, got[0].data);
        }
        std::string shown = ctl("phone 3 show");
        EXPECT_NE(std::string::npos, shown.find(std::string("  setup: coef='FRANCE10.BIN'(23 bytes) ") + k.shown +
                                                " cid-standard=3(no parameters) onhook=400-401"))
            << shown;
    }

    // The line-mode history with the chip's times.
    qv_vc_value mode{0, 2, QV_VC_LINE_DISABLED};
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_LINE_MODE_SET, &mode));
    sim.advanceClock(200);
    mode.value = QV_VC_LINE_STANDBY;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_LINE_MODE_SET, &mode));
    auto history = sim.lineModeHistory(2);
    // Only accepted changes of this line count: the refused request for channel 99 left no entry
    // here or elsewhere in this history.
    ASSERT_EQ(2u, history.size());
    EXPECT_EQ(200, history[1].first - history[0].first);
    std::string shownHistory = ctl("phone 3 history");
    EXPECT_NE(std::string::npos, shownHistory.find("phone 3 line DISABLED at ")) << shownHistory;
    EXPECT_NE(std::string::npos, shownHistory.find(" ms (+200)\nok\n")) << shownHistory;
    // A line whose mode was never set has an empty history, which is not an error.
    EXPECT_EQ("ok\n", ctl("phone 4 history"));

    // RFC 2833 events with their durations.
    qv_vc_rfc2833 event{0, 7, 16, 1, 70, {0, 0, 0}, 0};
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_RFC2833_SEND, &event));
    event.event = 13;
    event.duration = 24;
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_RFC2833_SEND, &event));
    // Pairs of event and duration in the order sent. The history belongs to the coder, so channel
    // 7 here is coder 7 in the command below, with no shift by one.
    EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{16, 70}, {13, 24}}), sim.rfc2833Sent(7));
    EXPECT_NE(std::string::npos, ctl("coder 7 show").find("  rfc2833 sent: event 16 duration 70; event 13 duration 24;\n"));
}

TEST_F(ChipSimTest, CountsRequestsThatArriveWhileAnotherIsInProgress)
{
    // One at a time: nothing counted.
    for (int i = 0; i < 5; ++i)
        lineReq(QV_VC_RING_STOP, 1);
    EXPECT_EQ(0, sim.stats().interleaved);

    // A request held inside the chip while a second one arrives.
    sim.holdNext(QV_VC_RING_START);
    // The hold was set before this thread starts; otherwise its request could pass through before
    // there was anything to stop it.
    std::thread a([&] { lineReq(QV_VC_RING_START, 1); });
    // The second request may only start once the first is known to be inside the chip, or the two
    // might not overlap.
    ASSERT_TRUE(sim.waitHeld(5000));
    std::thread b([&] { lineReq(QV_VC_RING_STOP, 2); });
    // Waits up to 5 seconds (500 times 10 ms) for the count, since the second thread starts at a
    // moment the test cannot know.
    for (int i = 0; i < 500 && sim.stats().interleaved == 0; ++i)
        usleep(10000);
    EXPECT_EQ(1, sim.stats().interleaved);
    // Must come before the joins: the first thread stays inside its request until it is released.
    sim.releaseHeld();
    a.join();
    b.join();
}

// Sends each bad line, compares the whole reply, and at the end compares the simulator's state
// with the state before the first one.
TEST_F(ChipSimTest, BadControlLinesGetAnErrorAndChangeNothing)
{
    // Gives the state something to lose: one phone off hook and one pending refusal. Several table
    // entries rely on this too, such as "already off hook" and the digit checks, which come after
    // the on-hook check.
    ctl("phone 3 offhook");
    ctl("fail ring_start phone 2");
    // Joins five views into one string, so a change in any of them shows up in a single
    // comparison.
    auto state = [&] {
        return ctl("phone show") + ctl("chip show") + ctl("chip events") + ctl("fail list") + ctl("chip maps");
    };
    std::string before = state();
    const std::string badPhone = "error: bad phone 1 action 'jump' (show history offhook onhook flash [MS] dial DIGITS "
                                 "[pulse] fax SIGNAL fault NAME calibration RESULT)\n";
    const std::string faults = "general chinfo devinfo fifo overtemp overcurrent overtemp-end driver hwsync hwreset ssi";
    const std::string capsUsage = "error: usage: chip caps DEV data|phone|pcm|sigdet|siggen|lec COUNT (DEV 0-0, COUNT "
                                  "0-255)\n";
    // Strings instead of plain pointers, because some entries are built at run time, such as the
    // line of 300 characters that breaks the limit of 255. In the last entry the space ends the
    // \xff escape.
    const struct {
        std::string line;
        std::string reply;
    } bad[] = {
        {"", "error: empty command (try 'help')\n"},
        {"   ", "error: empty command (try 'help')\n"},
        {"frobnicate", "error: unknown command 'frobnicate' (try 'help')\n"},
        {"phone", "error: bad phone number (none) (phones are 1-16)\n"},
        {"phone 0 offhook", "error: bad phone number '0' (phones are 1-16)\n"},
        {"phone 17 offhook", "error: bad phone number '17' (phones are 1-16)\n"},
        {"phone -1 show", "error: bad phone number '-1' (phones are 1-16)\n"},
        {"phone 1x offhook", "error: bad phone number '1x' (phones are 1-16)\n"},
        {"phone 99999999999999 show", "error: bad phone number '99999999999999' (phones are 1-16)\n"},
        {"phone 3 offhook", "error: phone 3 is already off hook\n"},
        {"phone 4 onhook", "error: phone 4 is already on hook\n"},
        {"phone 1", "error: phone 1: missing action\n"},
        {"phone 1 jump", badPhone},
        // Usage mistakes name the real problem.
        {"phone 1 offhook now", "error: offhook takes no argument\n"},
        {"phone 3 onhook now", "error: onhook takes no argument\n"},
        {"phone 3 show all", "error: show takes no argument\n"},
        {"phone 3 dial", "error: dial needs digits\n"},
        {"phone 3 dial 1 tone", "error: unknown dial mode 'tone' (dial DIGITS [pulse])\n"},
        {"phone 3 dial 1 pulse now", "error: dial takes at most two arguments (dial DIGITS [pulse])\n"},
        {"phone 3 flash 100 200", "error: flash takes at most one argument (flash [MS])\n"},
        {"phone 3 fax", "error: fax needs a signal (cng ced dis modem silence)\n"},
        {"phone 3 fax cng ced", "error: fax takes at most one argument (fax SIGNAL)\n"},
        {"phone 3 fault", "error: fault needs a name (" + faults + ")\n"},
        {"phone 3 dial 12Z", "error: bad digit 'Z' (0-9 * # A-D)\n"},
        {"phone 3 dial * pulse", "error: bad digit '*' (pulse dialling knows 0-9)\n"},
        {"phone 4 dial 123", "error: phone 4 is on hook\n"},
        {"phone 3 fax beep", "error: unknown fax signal 'beep' (cng ced dis modem silence)\n"},
        {"phone 3 fault melt", "error: unknown fault 'melt' (" + faults + ")\n"},
        {"phone 3 flash 0", "error: bad flash duration '0' (1-10000 ms)\n"},
        {"fail", "error: usage: fail REQUEST [phone N | ch C] [once|always] | fail list | fail clear\n"},
        {"fail nosuch", "error: unknown request 'nosuch'\n"},
        {"fail ring_start phone 0", "error: bad phone number '0' (phones are 1-16)\n"},
        {"fail ring_start ch", "error: missing number after 'ch'\n"},
        {"fail ring_start twice", "error: expected 'once' or 'always', got 'twice'\n"},
        {"chip", "error: usage: chip show|maps|events|pcm|nat|stats|log|trace|tones|caps|reset|delay\n"},
        {"phone 1 calibration", "error: calibration needs a result (ok error none)\n"},
        {"phone 1 calibration maybe", "error: unknown calibration result 'maybe' (ok error none)\n"},
        {"phone 1 history now", "error: history takes no argument\n"},
        {"chip caps 0 lec 999", capsUsage},
        {"chip caps 0 phone 17", "error: device 0 has at most 16 lines\n"},
        {"chip caps 1 lec 3", capsUsage},
        {"chip reset 9", "error: usage: chip reset [DEVICES] (1-4)\n"},
        {"chip delay -1", "error: usage: chip delay US (0-100000)\n"},
        {"chip frob", "error: unknown chip action 'frob'\n"},
        {"coder 32 show", "error: usage: coder show | coder C show | coder C t38error [CODE] | coder C sent N (C is 0-31)\n"},
        {"coder 1 explode", "error: unknown coder action 'explode'\n"},
        {std::string(300, 'x'), "error: line too long (at most 255 characters)\n"},
        {"phone 3 show\x01", "error: control characters are not allowed\n"},
        {"phone \xff show", "error: control characters are not allowed\n"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.line);
        EXPECT_EQ(b.reply, ctl(b.line));
    }
    // Compared once after all lines, so a difference here does not say which line caused it; run
    // fewer entries to find it.
    EXPECT_EQ(before, state());
}

} // namespace

namespace {

// The host's own network namespace: the chip's media leave only towards
// loopback addresses, and the internal link's addresses stand for loopback
// ones where no interface carries them.
TEST_F(ChipSimTest, MediaInTheHostNamespaceStayOnLoopback)
{
    // Only the first byte changes, from 10 to 127, so both ends of the link keep distinct
    // addresses. Other addresses come back unchanged.
    EXPECT_EQ(inet_addr("127.2.1.81"), qv_vc_link_address(inet_addr("10.2.1.81")));
    EXPECT_EQ(inet_addr("127.2.1.82"), qv_vc_link_address(inet_addr("10.2.1.82")));
    EXPECT_EQ(inet_addr("192.0.2.1"), qv_vc_link_address(inet_addr("192.0.2.1"))) << "not a link address";

    // The fixture closes only the voice descriptor, so this one is closed at the end of the test.
    int nat = qv_vc_open(QV_VC_NODE_NAT);
    ASSERT_GE(nat, 0);
    // Coder 31 addressed to a far end outside loopback, with its NAT rule.
    qv_vc_enc_cfg enc{};
    enc.ch = 31;
    enc.coder = 8;
    enc.ptime = 4; // 10 ms
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_ENC_CFG_SET, &enc));
    qv_vc_coder_addr addr{};
    addr.ch = 31;
    addr.dstIp = inet_addr("192.0.2.1");
    addr.dstPort = htons(9);
    ASSERT_EQ(0, qv_vc_request(fd, QV_VC_CODER_ADDR_SET, &addr));
    qv_vc_nat_rule rule{};
    // Port 50031 is the one that goes with coder 31: the coder is bound to the WAN while this rule
    // exists and loses that when it is removed.
    rule.port = htons(50031);
    ASSERT_EQ(0, qv_vc_request(nat, QV_VC_NAT_RULE_ADD, &rule));
    ASSERT_EQ(0, lineReq(QV_VC_ENC_START, 31));
    ChipSim::MediaCounts m;
    // Packets are sent in real time although the clock is manual, so the test sleeps and looks
    // again, for up to 3 seconds, until five have been counted.
    for (int i = 0; i < 300; ++i) {
        m = sim.mediaCounts(31);
        if (m.sent >= 5)
            break;
        usleep(10000);
    }
    ASSERT_GE(m.sent, 5u);
    EXPECT_TRUE(m.wanBound);
    // The sent count includes packets that went nowhere. All of them being refused, with none
    // blocked, shows that the rule let them through and the loopback limit then stopped them.
    EXPECT_EQ(static_cast<uint64_t>(m.sent), m.refused) << "nothing leaves for 192.0.2.1";
    EXPECT_EQ(0u, m.blocked);

    // Without the rule the packets are blocked instead.
    ASSERT_EQ(0, qv_vc_request(nat, QV_VC_NAT_RULE_REMOVE, &rule));
    // Taken after the removal, so the three further packets waited for are ones handled without
    // the rule, and the blocked count below can be relied on to reach 3.
    uint32_t sent = sim.mediaCounts(31).sent;
    for (int i = 0; i < 300 && sim.mediaCounts(31).sent < sent + 3; ++i)
        usleep(10000);
    m = sim.mediaCounts(31);
    EXPECT_FALSE(m.wanBound);
    EXPECT_GE(m.blocked, 3u);
    EXPECT_NE(std::string::npos, ctl("coder 31 show").find("wan=none"));
    // Stops the stream before the descriptors are closed, so the coder does not go on sending
    // while the fixture is taken down.
    ASSERT_EQ(0, lineReq(QV_VC_ENC_STOP, 31));
    qv_vc_close(nat);
}

} // namespace
