// Chip start-up as the simulated chip's start-up trace and line views show
// it: the coefficient file of each port's country, calibration, the event
// enables in order, the PCM interface, the caller-ID standard of each scheme,
// the account's hook timing, gains, LEDs and hook status texts, and the order
// of the phases. Then what goes wrong: a missing coefficient file (two
// attempts, the port failed and left out), a download refused once, a phone
// already off hook (also with its off-hook event queued during calibration),
// calibration errors and silence, and the failures that end the process
// (caller-ID configuration, chip start, NAT device). D-Bus "boot" 2 is seen
// on a real bus in tests/e2e/phone_show.
#include "DeviceFixture.h"
#include "SIPAccount.h"
#include "VineticInternal.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace {

using qvtest::DeviceTest;
using qvtest::logged;

// The trace lines whose text begins with `prefix`.
std::vector<std::string> tracedWith(ChipSim& sim, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& l : sim.startupTrace()) {
        // compare() clips to the length of the line, so a line shorter than the prefix is simply
        // unequal and needs no length check of its own.
        if (l.compare(0, prefix.size(), prefix) == 0)
            out.push_back(l);
    }
    return out;
}

// Position of the first trace line beginning with prefix (-1 none).
int firstAt(ChipSim& sim, const std::string& prefix)
{
    // The trace is fetched once and searched by position, so indexes from separate calls can be
    // compared as long as the trace only grows in between. The -1 for "not found" sorts before any
    // real position, which a caller comparing order has to rule out first.
    auto trace = sim.startupTrace();
    for (size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].compare(0, prefix.size(), prefix) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// The spaces on both sides are part of the match: " dev 0 ch 1 " does not match the lines of
// channels 10 to 15, which a bare "ch 1" prefix would.
std::string ch(int line)
{
    return " dev 0 ch " + std::to_string(line) + " ";
}

// The 23 event ids expected with module 0 on a line, in the order the requests are made.
// FromTheTrace compares them by index, so adding, dropping or moving an enable in start-up means
// changing this table and the count of 23 there.
const uint32_t kEnables[] = {0xf2000005, 0xf2000006, 0xf200000b, 0xf1000001, 0xf1000002, 0xf1000003,
                             0xf1000004, 0xf3000005, 0xf3000006, 0xf3000007, 0x20000004, 0x20000005,
                             0x20000006, 0xf3000004, 0x43000001, 0x32000001, 0x32000002, 0x32000003,
                             0x32000004, 0x35000014, 0x32000022, 0x32000023, 0x34000003};

// Fixture for tests that prepare settings, files or chip failures first and then call start().
// What is prepared after start() is not seen by that start-up.
class VineticStartup : public DeviceTest {
protected:
    // Ports 0-3 use profile 0 (USA, Bellcore), 4-7 profile 1, 8-11 profile 2,
    // 12-15 profile 3, with these SLIC settings and caller-ID schemes.
    void fourProfiles()
    {
        // Key 4150 + p holds the profile of port p, and integer division makes groups of four:
        // port 7 sets key 4157 to 7 / 4 = 1.
        for (int p = 0; p < 16; ++p)
            ASSERT_EQ(0, nvram_set(std::to_string(4150 + p).c_str(), std::to_string(p / 4).c_str()));
        // The four arrays run in parallel by profile: entry i gives the SLIC key, the caller-ID
        // scheme key and their values for profile i.
        const char* slic[] = {"854", "864", "564", "4335"};
        const char* scheme[] = {"853", "863", "663", "4337"};
        const char* slicValue[] = {"0", "4", "99", "14"}; // 99 loads as 0
        const char* schemeValue[] = {"0", "9", "5", "10"};
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(0, nvram_set(slic[i], slicValue[i]));
            ASSERT_EQ(0, nvram_set(scheme[i], schemeValue[i]));
        }
    }
};

TEST_F(VineticStartup, FromTheTrace)
{
    // The profiles must be stored before start(), which picks the coefficient files and caller-ID
    // standards from them.
    fourProfiles();
    size_t from = qvtest::logSize();
    start();
    EXPECT_TRUE(logged(from, "Vinetic::init, Load VINETIC-SVIP16 V1.1 firmware", "INFO"));
    EXPECT_TRUE(logged(from, "Vinetic::init, Initialization done.", "DEBUG"));
    // No failure is armed in this test, so one refused request would mean start-up sent something
    // the simulated chip does not accept.
    EXPECT_EQ(0, sim.stats().refused);

    // Coefficients: one download per port, its profile's country.
    const char* files[] = {"USA10.BIN", "FRANCE10.BIN", "USA10.BIN", "CHINA10.BIN"};
    // Indexing this list by port also checks that the downloads run in port order, since entry p
    // has to name channel p. Profile 2 stores SLIC 99 and must therefore show USA10.BIN, as
    // profile 0 does.
    auto coef = tracedWith(sim, "coef_download");
    ASSERT_EQ(16u, coef.size());
    for (int p = 0; p < 16; ++p) {
        SCOPED_TRACE(p);
        std::string file = files[p / 4];
        EXPECT_NE(std::string::npos, coef[p].find(ch(p))) << coef[p];
        EXPECT_NE(std::string::npos, coef[p].find("'" + file + "' -> 0")) << coef[p];
    }
    // Port 5 belongs to profile 5 / 4 = 1, whose SLIC setting is 4.
    EXPECT_TRUE(logged(from, "Vinetic::init, init port 5 SLIC: 4", "DEBUG"));

    // Calibration on every line, after the calibration-end event is enabled
    // for all lines.
    EXPECT_EQ(1u, tracedWith(sim, "event_enable dev 65535 ch 65535 module 255 id 0x36000001").size());
    EXPECT_EQ(16u, tracedWith(sim, "line_calibrate").size());

    // The event enables of each line, in order.
    for (int p = 0; p < 16; ++p) {
        SCOPED_TRACE(p);
        // The prefix includes "module 0 " so that enables made for the same channel under another
        // module number stay out of the count and the order.
        std::vector<std::string> got;
        for (const std::string& l : tracedWith(sim, "event_enable" + ch(p) + "module 0 "))
            got.push_back(l);
        // A fatal check, because the loop below reads got[0] to got[22] without looking at the
        // size again.
        ASSERT_EQ(23u, got.size());
        for (size_t i = 0; i < 23; ++i) {
            char want[96];
            // Index 22, the last entry, is the one enable that carries data (0x80000000); the
            // other 22 must carry 0.
            snprintf(want, sizeof want, "id 0x%08x data 0x%08x -> 0", kEnables[i], i == 22 ? 0x80000000u : 0u);
            EXPECT_NE(std::string::npos, got[i].find(want)) << got[i];
        }
    }

    // Four PCM interface records.
    auto pcm = tracedWith(sim, "pcm_if_cfg");
    ASSERT_EQ(4u, pcm.size());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ("pcm_if_cfg dev 0 if " + std::to_string(i) + " words 2,4,0,0,1 -> 0", pcm[i]);
    EXPECT_EQ(4, qvtest::countLogged(from, "return from PCM IF CFG SET 0 vin:0"));

    // Caller-ID standard per scheme: Bellcore 0, SIN 227 3 without
    // parameters, DTMF 2 with its DTMF block, NTT 4.
    const char* cid[] = {"standard 0 params yes dtmf no", "standard 3 params no dtmf no",
                         "standard 2 params yes dtmf yes", "standard 4 params yes dtmf no"};
    // The stored schemes 0, 9, 5 and 10 should come out as standards 0, 3, 2 and 4. Port 9, for
    // example, is in profile 2 with scheme 5, so it expects standard 2 with the DTMF block.
    auto cids = tracedWith(sim, "cid_cfg");
    ASSERT_EQ(16u, cids.size());
    for (int p = 0; p < 16; ++p)
        EXPECT_EQ("cid_cfg" + ch(p) + cid[p / 4] + " -> 0", cids[p]) << p;

    // Hook timing from the account (flash window first), gains 0 dB.
    for (int p = 0; p < 16; ++p) {
        SCOPED_TRACE(p);
        // Two requests per line share this prefix, so their position in the list shows that the
        // flash window is set before the on-hook time.
        auto timing = tracedWith(sim, "line_timing_set" + ch(p));
        ASSERT_EQ(2u, timing.size());
        EXPECT_EQ("line_timing_set" + ch(p) + "flash 300-1100 -> 0", timing[0]);
        EXPECT_EQ("line_timing_set" + ch(p) + "onhook 400-401 -> 0", timing[1]);
        auto gains = tracedWith(sim, "line_gain_set" + ch(p));
        ASSERT_EQ(1u, gains.size());
        EXPECT_EQ("line_gain_set" + ch(p) + "rx 0 tx 0 -> 0", gains[0]);
        EXPECT_EQ(QV_VC_LINE_STANDBY, sim.lineMode(p));
        EXPECT_EQ("0", led(p));
        EXPECT_EQ("On Hook", hookKey(p));
    }
    // The control commands count phones from 1 while ports count from 0: phone 13 is port 12, the
    // first port of profile 3, hence the China file and standard 4. Phone 5 below is port 4, in
    // profile 1.
    std::string shown = ctl("phone 13 show");
    EXPECT_NE(std::string::npos, shown.find("  setup: coef='CHINA10.BIN'(")) << shown;
    EXPECT_NE(std::string::npos, shown.find("calibration=ok cid-standard=4 onhook=400-401 flash=300-1100")) << shown;
    EXPECT_NE(std::string::npos, ctl("phone 5 show").find("cid-standard=3(no parameters)"));

    // The phases in order: chip start, coefficients, calibration, line
    // modes, resources, event enables, PCM, caller ID, tones, timing,
    // gains; the NAT device last.
    std::vector<int> phases = {firstAt(sim, "fw_state_get"),   firstAt(sim, "dev_start"),
                               firstAt(sim, "coef_download"),  firstAt(sim, "line_calibrate"),
                               firstAt(sim, "line_mode_set dev 0 ch 0 mode STANDBY"),
                               firstAt(sim, "map_cod_add"),    firstAt(sim, "event_enable dev 0 ch 0 module 0"),
                               firstAt(sim, "pcm_if_cfg"),     firstAt(sim, "cid_cfg"),
                               firstAt(sim, "tone_table_set"), firstAt(sim, "line_timing_set"),
                               firstAt(sim, "line_gain_set")};
    // Both checks are needed: a missing phase has position -1, which would still pass as "earlier"
    // than the phase after it. The comparison is between first occurrences, so it shows when
    // phases begin, not that one has finished before the next.
    for (size_t i = 0; i < phases.size(); ++i) {
        EXPECT_GE(phases[i], 0) << i;
        if (i > 0) {
            EXPECT_LT(phases[i - 1], phases[i]) << i;
        }
    }
    EXPECT_EQ(1, sim.stats().handlesNat);
}

TEST_F(VineticStartup, TablesOfSchemesAndCountries)
{
    // SLIC values 0 to 14 have their own entries; the last three rows, 15, -1 and 1000, check that
    // values outside that range fall back to the USA file.
    const struct {
        int slic;
        const char* file;
    } files[] = {{0, "USA10.BIN"},     {1, "AUSTRA10.BIN"}, {2, "BLGIUM10.BIN"}, {3, "FINLND10.BIN"},
                 {4, "FRANCE10.BIN"},  {5, "GERMNY10.BIN"}, {6, "GREECE10.BIN"}, {7, "ITALY10.BIN"},
                 {8, "JAPAN10.BIN"},   {9, "NORWAY10.BIN"}, {10, "SPAN10.BIN"},  {11, "SWEDEN10.BIN"},
                 {12, "UK10.BIN"},     {13, "NZLAND10.BIN"}, {14, "CHINA10.BIN"}, {15, "USA10.BIN"},
                 {-1, "USA10.BIN"},    {1000, "USA10.BIN"}};
    for (const auto& f : files)
        EXPECT_EQ(std::string("/opt/lantiq/downloads/") + f.file, vinetic::coefficientFile(f.slic)) << f.slic;

    // The parameter block is raw bytes, so a 32-bit field is copied out with memcpy rather than
    // read through a cast pointer, which could break alignment and aliasing rules.
    auto word = [](const qv_vc_cid_cfg& c, size_t at) {
        uint32_t w;
        memcpy(&w, c.params + at, sizeof w);
        return w;
    };
    // Each row lists the non-default content of the parameter block as pairs of byte offset and
    // value, 32-bit fields under words and single bytes under bytes. Schemes 11, 99 and -1 repeat
    // the row of scheme 0, the fallback for unknown numbers.
    const struct {
        int scheme;
        uint32_t standard;
        bool params;
        std::vector<std::pair<size_t, uint32_t>> words;
        std::vector<std::pair<size_t, uint8_t>> bytes;
    } schemes[] = {
        {0, 0, true, {{12, 200}}, {{24, 68}}},
        {1, 1, true, {{8, 0}, {12, 2}, {24, 500}}, {{28, 68}}},
        {2, 1, true, {{8, 1}, {12, 1}, {24, 500}}, {{28, 68}}},
        {3, 1, true, {{8, 3}, {12, 3}, {24, 500}}, {{28, 68}}},
        {4, 1, true, {{8, 2}, {12, 0}, {24, 500}}, {{28, 68}}},
        {5, 2, true, {{12, 0}, {16, 0}, {28, 500}}, {{32, 68}}},
        {6, 2, true, {{12, 1}, {16, 1}, {28, 500}}, {{32, 68}}},
        {7, 2, true, {{12, 3}, {16, 3}, {28, 500}}, {{32, 68}}},
        {8, 2, true, {{12, 2}, {16, 0}, {28, 500}}, {{32, 68}}},
        {9, 3, false, {}, {}},
        {10, 4, true, {{16, 500}, {20, 5}, {24, 500}, {28, 7000}}, {}},
        {11, 0, true, {{12, 200}}, {{24, 68}}},
        {99, 0, true, {{12, 200}}, {{24, 68}}},
        {-1, 0, true, {{12, 200}}, {{24, 68}}},
    };
    for (const auto& s : schemes) {
        SCOPED_TRACE(s.scheme);
        // The third argument must come back as the record's channel; 7 is used so that a field
        // left at zero would be noticed.
        qv_vc_cid_cfg c = vinetic::callerIdConfig(s.scheme, 0, 7);
        EXPECT_EQ(7, c.ch);
        EXPECT_EQ(s.standard, c.standard);
        EXPECT_EQ(s.params ? 1u : 0u, c.paramsPresent);
        // The expected block starts as zeros and receives just the listed fields, so the memcmp
        // also proves that no other byte is set. For scheme 5 that leaves 500 at offset 28 and 68
        // at offset 32; for scheme 9 the whole block must stay zero.
        uint8_t expected[sizeof c.params] = {};
        for (auto& w : s.words)
            memcpy(expected + w.first, &w.second, sizeof w.second);
        for (auto& b : s.bytes)
            expected[b.first] = b.second;
        EXPECT_EQ(0, memcmp(expected, c.params, sizeof expected));
        // The memcmp above already covers these fields; reading them one by one makes a failure
        // name the offset and show both values.
        for (auto& w : s.words)
            EXPECT_EQ(w.second, word(c, w.first)) << w.first;
        bool dtmf = s.standard == 2;
        EXPECT_EQ(dtmf ? 1u : 0u, c.dtmfPresent);
        // The DTMF block is the four characters "ACBD" followed by two 32-bit times of 70, at
        // offsets 4 and 8. It is checked for standard 2, that is schemes 5 to 8.
        if (dtmf) {
            EXPECT_EQ(0, memcmp("ACBD", c.dtmf, 4));
            uint32_t times[2];
            memcpy(times, c.dtmf + 4, sizeof times);
            EXPECT_EQ(70u, times[0]);
            EXPECT_EQ(70u, times[1]);
        }
    }
}

TEST_F(VineticStartup, AMissingCoefficientFileFailsThatPortOnly)
{
    // Key 4156 is 4150 + 6, so port 6 alone moves to profile 1 and needs the file removed below.
    // The removal must come before start(), and it happens under the test's own root directory.
    ASSERT_EQ(0, nvram_set("4156", "1"));
    ASSERT_EQ(0, nvram_set("864", "4")); // profile 1: France, for port 6 only
    ASSERT_EQ(0, unlink((qvtest::root() + "/opt/lantiq/downloads/FRANCE10.BIN").c_str()));
    size_t from = qvtest::logSize();
    start();
    // Two failure messages but a single REDO: the first attempt fails, the retry is announced
    // once, and its failure is final.
    EXPECT_EQ(2, qvtest::countLogged(from, "Vinetic::init, err: failed to download bbd to channel 0:6"));
    EXPECT_EQ(1, qvtest::countLogged(from, "Vinetic::init, REDO last port BBD"));
    // Both attempts fail before reaching the chip, so the trace holds downloads for the other 15
    // ports and none for this one.
    EXPECT_TRUE(tracedWith(sim, "coef_download" + ch(6)).empty()) << "no request without a file";
    EXPECT_EQ(15u, tracedWith(sim, "coef_download").size());
    EXPECT_EQ("BBD Failure", hookKey(6));
    // Giving up on the port also disables its account; the loop at the end checks that the other
    // accounts stay enabled.
    EXPECT_FALSE(ConfigManager::getInstance()->getSIPAccountByPort(6)->getEnabled());
    // Left out of every later step; never given a working line mode.
    for (std::string step : {"line_calibrate", "line_mode_set", "cid_cfg", "line_timing_set", "line_gain_set"})
        EXPECT_TRUE(tracedWith(sim, step + ch(6)).empty()) << step;
    EXPECT_TRUE(tracedWith(sim, "event_enable" + ch(6) + "module 0 ").empty());
    EXPECT_EQ(QV_VC_LINE_DISABLED, sim.lineMode(6));
    EXPECT_EQ("0", led(6)) << "every LED starts off";
    for (int p = 0; p < 16; ++p) {
        if (p == 6)
            continue;
        SCOPED_TRACE(p);
        EXPECT_EQ(QV_VC_LINE_STANDBY, sim.lineMode(p));
        EXPECT_EQ("On Hook", hookKey(p));
        EXPECT_TRUE(ConfigManager::getInstance()->getSIPAccountByPort(p)->getEnabled());
    }
}

TEST_F(VineticStartup, ADownloadRefusedOnceThenAccepted)
{
    // Phone 3 is port 2. With "once" the chip refuses the first download and accepts the retry, so
    // unlike with a missing file both attempts appear in the trace, -1 and then 0.
    ASSERT_EQ("ok\n", ctl("fail coef_download phone 3 once"));
    size_t from = qvtest::logSize();
    start();
    auto coef = tracedWith(sim, "coef_download" + ch(2));
    ASSERT_EQ(2u, coef.size());
    EXPECT_NE(std::string::npos, coef[0].find("-> -1"));
    EXPECT_NE(std::string::npos, coef[1].find("-> 0"));
    EXPECT_EQ(1, qvtest::countLogged(from, "Vinetic::init, err: failed to download bbd to channel 0:2"));
    EXPECT_TRUE(logged(from, "Vinetic::init, REDO last port BBD", "DEBUG"));
    EXPECT_EQ("On Hook", hookKey(2));
    EXPECT_EQ(QV_VC_LINE_STANDBY, sim.lineMode(2));
    // The repeated download must not repeat later steps: the port is configured once, like a port
    // that succeeded at first try.
    EXPECT_EQ(1u, tracedWith(sim, "cid_cfg" + ch(2)).size());
    EXPECT_TRUE(ConfigManager::getInstance()->getSIPAccountByPort(2)->getEnabled());
}

TEST_F(VineticStartup, APhoneAlreadyOffHook)
{
    // Phone 4 is port 3. Port 4 is checked as well, so mixing up the two ways of counting would
    // show.
    ASSERT_NE(std::string::npos, ctl("phone 4 offhook").find("ok"));
    Vinetic* v = start();
    EXPECT_EQ(QV_VC_LINE_ACTIVE, sim.lineMode(3));
    EXPECT_EQ("Off Hook", hookKey(3));
    EXPECT_EQ("On Hook", hookKey(4));

    // Started again while the chip still has the events enabled: an
    // off-hook during calibration is consumed there, and the hook state read
    // afterwards brings the line up.
    stopDevice();
    // The phone is lifted between the two runs, while the events enabled by the first run still
    // apply, so the chip queues the event.
    ASSERT_NE(std::string::npos, ctl("phone 9 offhook").find("ok\n"));
    // Confirms the starting condition; without a queued event the rest would pass without testing
    // what calibration does with it.
    ASSERT_NE(std::string::npos, ctl("chip events").find("queued dev=0 ch=8 module=1 id=0x20000005"));
    v = start();
    EXPECT_EQ(QV_VC_LINE_ACTIVE, sim.lineMode(8));
    EXPECT_EQ("Off Hook", hookKey(8));
    // Start-up has emptied the queue, and the poll below finds nothing either: a phone lifted
    // before start-up shows as line mode and hook text, not as a PHONE_OFF_HOOK event.
    EXPECT_EQ(std::string::npos, ctl("chip events").find("queued"));
    EXPECT_EQ(0, poll(v));
    EXPECT_EQ(0, count(Event::PHONE_OFF_HOOK));
}

TEST_F(VineticStartup, CalibrationErrorsAndSilence)
{
    // Phones 2 and 3 are ports 1 and 2, logged as 0:1 and 0:2. Port 3 gets a normal result and
    // must not appear in either message.
    ASSERT_EQ("ok\n", ctl("phone 2 calibration error"));
    ASSERT_EQ("ok\n", ctl("phone 3 calibration none"));
    size_t from = qvtest::logSize();
    start();
    EXPECT_TRUE(logged(from, "Vinetic::init, Calibration error on 0:1", "DEBUG"));
    EXPECT_TRUE(logged(from, "Vinetic::init, No calibration result on 0:2", "DEBUG"));
    EXPECT_FALSE(logged(from, "calibration result on 0:3"));
    EXPECT_FALSE(logged(from, "Calibration error on 0:3"));
    // Such lines are still brought up and used.
    EXPECT_EQ(QV_VC_LINE_STANDBY, sim.lineMode(1));
    EXPECT_EQ(QV_VC_LINE_STANDBY, sim.lineMode(2));
    EXPECT_NE(std::string::npos, ctl("phone 2 show").find("calibration=error"));
    EXPECT_NE(std::string::npos, ctl("phone 3 show").find("calibration=silent"));
    EXPECT_NE(std::string::npos, ctl("phone 4 show").find("calibration=ok"));
    // An enable from the later per-line phase shows that the port with the calibration error was
    // not left out, in contrast to a port whose download failed.
    EXPECT_EQ(1u, tracedWith(sim, "event_enable" + ch(1) + "module 0 id 0xf2000005").size());
}

TEST_F(VineticStartup, RefusedCallerIdConfigurationEndsTheProcess)
{
    ASSERT_EQ("ok\n", ctl("fail cid_cfg phone 2 always"));
    size_t from = qvtest::logSize();
    // EXPECT_EXIT runs start() in a child process, so the exit does not end the test program. The
    // log position is taken beforehand, and the child's messages are looked up from the parent
    // afterwards. The empty pattern accepts any error output.
    EXPECT_EXIT(start(), ::testing::ExitedWithCode(255), "");
    EXPECT_TRUE(logged(from, "err: failed to set Caller ID configuration on port 1", "ERROR"));
    EXPECT_TRUE(logged(from, "Failed to initialize VINETIC system. Program exits.", "ERROR"));
    // Caller-ID setup comes before the end of start-up, so the closing message must be absent.
    EXPECT_FALSE(logged(from, "Vinetic::init, Initialization done."));
}

TEST_F(VineticStartup, RefusedChipStartEndsTheProcess)
{
    ASSERT_EQ("ok\n", ctl("fail dev_start"));
    size_t from = qvtest::logSize();
    EXPECT_EXIT(start(), ::testing::ExitedWithCode(255), "");
    EXPECT_TRUE(logged(from, "err: start dev 0 failed", "ERROR"));
    EXPECT_TRUE(logged(from, "Failed to initialize VINETIC system. Program exits.", "ERROR"));
}

// A chip whose NAT device cannot be opened.
struct NoNatChip {
    // Borrowed from the fixture; the simulated chip must outlive this object, since the callbacks
    // below go through it.
    ChipSim* sim;
    // The callbacks are static so that they fit the plain function pointers of qv_vc_backend; the
    // object itself arrives as ctx.
    static int open(void* ctx, const char* node, int* handle)
    {
        auto* self = static_cast<NoNatChip*>(ctx);
        if (strcmp(node, QV_VC_NODE_NAT) == 0) {
            // Reports the failure the way open() does for a node that does not exist: errno set
            // and -1 returned. Other nodes go on to the simulated chip.
            errno = ENOENT;
            return -1;
        }
        int h = self->sim->openHandle(node);
        // The caller receives its own duplicate of the chip's event descriptor, so closing it
        // leaves the original open for the simulation.
        int fd = fcntl(self->sim->eventFd(), F_DUPFD_CLOEXEC, 0);
        if (h < 0 || fd < 0)
            return -1;
        *handle = h;
        // There are two results: the descriptor is the return value, and the chip handle used by
        // request and closeHandle goes out through the pointer.
        return fd;
    }
    static int request(void* ctx, int handle, qv_vc_req req, void* record, size_t size, const void* data,
                       uint32_t length)
    {
        // Requests pass through unchanged, so the missing NAT node is the one difference from the
        // ordinary simulated chip.
        return static_cast<NoNatChip*>(ctx)->sim->request(handle, req, record, size, data, length);
    }
    static void closeHandle(void* ctx, int handle) { static_cast<NoNatChip*>(ctx)->sim->closeHandle(handle); }
};

TEST_F(VineticStartup, NatDeviceThatCannotBeOpenedEndsTheProcess)
{
    NoNatChip chip{&sim};
    qv_vc_backend b{};
    b.ctx = &chip;
    b.open = NoNatChip::open;
    b.request = NoNatChip::request;
    b.close = NoNatChip::closeHandle;
    // Must happen before start(), so that start-up opens its devices through this backend. The
    // child process made by EXPECT_EXIT inherits it.
    qv_vc_set_backend(&b);
    size_t from = qvtest::logSize();
    EXPECT_EXIT(start(), ::testing::ExitedWithCode(255), "");
    EXPECT_TRUE(logged(from, "Vinetic::initNAT, Failed to init SVIP NAT", "ERROR"));
    EXPECT_TRUE(logged(from, "Failed to initialize VINETIC system. Program exits.", "ERROR"));
}

} // namespace
