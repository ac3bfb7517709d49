// Chip resource manager against the simulated chip (in-process).
//
// Covers: start-up numbering and its failures (no configuration, capability
// refusals, memory), the ConnID/VoipID pools with their reuse order and
// release codes, the coder budget, PCM links taking timeslots in order and
// failing cleanly when none is free, echo cancellers on the own device and on
// a far end, the mappings of a connection and an assignment whose mapping is
// refused, descriptor checks. Leaves out XT16 devices (none is simulated).
#include "ChipSim.h"
#include "DeviceFixture.h"
#include "svip/svip_rm_internal.h"

#include <gtest/gtest.h>

#include <cstdarg>

namespace {

// Value-initialises the descriptor, so a field not set here is zero. The kind defaults to the
// simulated chip's own, and DescriptorChecks overrides it to get a descriptor the manager has to
// refuse.
RM_SVIP_RU_t unit(int dev, int ch, int type, int kind = VIN_SUPERVIP)
{
    RM_SVIP_RU_t u{};
    u.nDev = static_cast<uint16_t>(dev);
    u.nCh = static_cast<uint16_t>(ch);
    u.devType = kind;
    u.ruType = type;
    return u;
}

// Runs the manager inside the test process. Its state (g_rm), the print hooks, the print level and
// the allocation failure setting are process-wide, so what a test changes there has to be undone
// in TearDown.
class SvipRmTest : public ::testing::Test {
protected:
    // The simulation is installed before the voice node is opened, so the descriptor the manager
    // gets belongs to the simulated chip. The captured text is cleared last, so a test can compare
    // it with an empty string.
    void SetUp() override
    {
        sim.installLocal();
        fd = qv_vc_open(QV_VC_NODE_VOICE);
        ASSERT_GE(fd, 0);
        qvtest::printed().clear();
        RmOs_SetPrintHooks(qvtest::capturePrint, qvtest::capturePrint);
        // The devices list the same highways 0 to 3, so two devices share a highway over which a
        // link between them can run.
        for (int d = 0; d < 4; ++d)
            for (int k = 0; k < 4; ++k)
                highways[d][k] = k;
        // Slots 0 to 127 make 128 timeslots per highway. Tests narrow or widen single highways
        // before they call start().
        for (auto& h : cfg.highway) {
            h.first = 0;
            h.last = 127;
        }
        // The configuration points into the fixture's own array, which lives as long as the test
        // does.
        cfg.svipHighways = highways;
        cfg.xt16Highways = nullptr;
    }
    // The manager is shut down first, while its descriptor and the simulation still exist; the
    // descriptor is closed next and the simulation goes last. In between, the process-wide
    // settings return to their defaults for the next test.
    void TearDown() override
    {
        SVIP_RM_DeInit(nullptr);
        RmOs_SetPrintHooks(nullptr, nullptr);
        // -1 switches the forced allocation failure off, in case a test stopped before doing so
        // itself.
        RmOs_FailAllocAfter(-1);
        IFXOS_PrnUsrModule_RM = 3;
        qv_vc_close(fd);
        ChipSim::uninstallLocal();
    }
    // Hands over cfg as it is at the time of the call, so a change to a highway range takes effect
    // with the next start().
    int32_t start(int devices = 1) { return SVIP_RM_Init(fd, devices, -1, 0, &cfg); }
    std::string ctl(const std::string& line) { return sim.control(line); }
    // Counts the mappings that exist on the simulated chip now, not the requests made. The cast to
    // a signed type keeps comparisons with plain integer literals free of sign mixing.
    long maps() { return static_cast<long>(sim.maps().size()); }

    // gtest builds a new fixture for each test, so request counts and statistics start from zero.
    ChipSim sim;
    int fd = -1;
    int highways[4][4];
    RM_SVIP_PCM_CFG_t cfg{};
};

TEST_F(SvipRmTest, StartUpNumbersLinesConnectionsAndVoipIds)
{
    ASSERT_EQ(SVIP_RM_Success, start());
    // On the first device the line number equals the analog channel number, 0 to 15. Later tests
    // rely on this when they use one for the other.
    for (int ch = 0; ch < 16; ++ch) {
        RM_SVIP_RU_t alm = unit(0, ch, RM_SVIP_RU_ALM);
        int32_t line = -1;
        ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RULineIdGet(&alm, &line));
        EXPECT_EQ(ch, line);
    }
    int32_t id;
    // A fresh pool hands out its ids in ascending order and, with 16 ids, refuses the seventeenth
    // request.
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(SVIP_RM_Success, SVIP_RM_ConnIdAlloc(&id));
        EXPECT_EQ(i, id);
    }
    EXPECT_EQ(SVIP_RM_NoFreeConnID, SVIP_RM_ConnIdAlloc(&id));
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdAlloc(&id));
        EXPECT_EQ(i, id);
    }
    EXPECT_EQ(SVIP_RM_NoFreeVoipID, SVIP_RM_VoipIdAlloc(&id));
    EXPECT_EQ("", qvtest::printed()); // pool exhaustion prints nothing

    // A second start-up starts from scratch instead of adding to the totals.
    ASSERT_EQ(SVIP_RM_Success, start());
    // Adding to the old totals would give 32 lines and 64 VoIP ids. ConnID 0 comes first again
    // although the first run had handed out all 16.
    EXPECT_EQ(16, g_rm.nLine);
    EXPECT_EQ(32, g_rm.nVoip);
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_ConnIdAlloc(&id));
    EXPECT_EQ(0, id);
}

TEST_F(SvipRmTest, StartUpFailuresLeaveTheManagerEmpty)
{
    EXPECT_EQ(SVIP_RM_NoPcmCfg, SVIP_RM_Init(fd, 1, -1, 0, nullptr));
    EXPECT_NE(std::string::npos, qvtest::printed().find("No PCM highway configuration specified"));

    // The simulated chip has one device: the kind check of a second fails.
    qvtest::printed().clear();
    EXPECT_EQ(SVIP_RM_CapEnumFailed, start(2));
    EXPECT_NE(std::string::npos, qvtest::printed().find("Capability enumeration failed"));
    EXPECT_EQ(0, g_rm.nLine);

    // With "always" the refusal lasts until "fail clear". Without that word it hits a single
    // request, as RefusedMappingLeavesTheLineOutOfTheConnection uses it.
    ASSERT_EQ("ok\n", ctl("fail cap_query always"));
    EXPECT_EQ(SVIP_RM_CapEnumFailed, start());
    ASSERT_EQ("ok\n", ctl("fail clear"));

    // The different counts break start-up at different depths, so the clean-up is exercised both
    // with nothing allocated yet and with earlier blocks to give back.
    for (long after : {0L, 2L, 5L}) {
        SCOPED_TRACE(after);
        RmOs_FailAllocAfter(after);
        EXPECT_EQ(SVIP_RM_NoMemory, start());
        RmOs_FailAllocAfter(-1);
        EXPECT_EQ(0, g_rm.nLine);
        EXPECT_EQ(nullptr, g_rm.svipDevs);
        int32_t id;
        // After a failed start the pool is empty, so a caller that ignores the failure gets an
        // ordinary refusal instead of an id.
        EXPECT_EQ(SVIP_RM_NoFreeConnID, SVIP_RM_ConnIdAlloc(&id));
    }

    // No echo cancellers is not a failure; the information print says so.
    ASSERT_EQ("ok\n", ctl("chip caps 0 lec 0"));
    // Information prints are suppressed at the default level 3; TearDown restores it.
    IFXOS_PrnUsrModule_RM = 2;
    qvtest::printed().clear();
    ASSERT_EQ(SVIP_RM_Success, start());
    EXPECT_EQ(0u, g_rm.svipDevs[0].lecFree);
    EXPECT_NE(std::string::npos, qvtest::printed().find("No LECs available on VIN_SUPERVIP device 0\n"));
    EXPECT_NE(std::string::npos, qvtest::printed().find("32 data channels available on VIN_SUPERVIP device 0\n"));

    // A range of 256 timeslots is an empty table (an 8-bit count).
    cfg.highway[2].last = 255;
    ASSERT_EQ(SVIP_RM_Success, start());
    EXPECT_EQ(0, g_rm.tsCount[2]);
    // The neighbouring range still counts 127 - 0 + 1 = 128, so one empty table neither fails
    // start-up nor disturbs the other highways.
    EXPECT_EQ(128, g_rm.tsCount[1]);
}

TEST_F(SvipRmTest, ConnectionIdsAreReusedLastReleasedFirst)
{
    ASSERT_EQ(SVIP_RM_Success, start());
    int32_t a, b, c;
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_ConnIdAlloc(&a));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_ConnIdAlloc(&b));
    EXPECT_EQ(0, a);
    EXPECT_EQ(1, b);
    // Id 1 is still held and 2 to 15 were never used. Getting 0 back, not 2, shows that a released
    // id goes to the front of the pool.
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_ConnIdRelease(a));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_ConnIdAlloc(&c));
    EXPECT_EQ(0, c);

    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_ConnIdRelease(b));
    qvtest::printed().clear();
    // The second release must be refused, otherwise the id would sit in the pool twice and two
    // connections could get it. The range check covers both ends: 16 is one past the last id, -1
    // one before the first.
    EXPECT_EQ(SVIP_RM_ConnIDNotAllocated, SVIP_RM_ConnIdRelease(b));
    EXPECT_NE(std::string::npos, qvtest::printed().find("ERROR \"svip_rm.cpp\":"));
    EXPECT_NE(std::string::npos, qvtest::printed().find(": Trying to release a ConnID which was not allocated\n"));
    EXPECT_EQ(SVIP_RM_ConnIDOutOfRange, SVIP_RM_ConnIdRelease(16));
    EXPECT_EQ(SVIP_RM_ConnIDOutOfRange, SVIP_RM_ConnIdRelease(-1));

    // A connection can be released once it is empty. A line and a VoIP id block it with different
    // codes, so each has to be deassigned first.
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_LineIdAssign(c, 5));
    EXPECT_EQ(SVIP_RM_LineIDAssigned, SVIP_RM_ConnIdRelease(c));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_LineIdDeassign(c, 5));
    int32_t v;
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdAlloc(&v));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdAssign(c, v));
    EXPECT_EQ(SVIP_RM_VoipIDAssigned, SVIP_RM_ConnIdRelease(c));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdDeassign(c, v));
    EXPECT_EQ(SVIP_RM_Success, SVIP_RM_ConnIdRelease(c));
}

TEST_F(SvipRmTest, VoipIdReleaseCodes)
{
    ASSERT_EQ(SVIP_RM_Success, start());
    int32_t v, c;
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdAlloc(&v));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_ConnIdAlloc(&c));
    // 32 is one past the last id. v + 1 is in range but still in the pool, so it gets the other
    // code.
    EXPECT_EQ(SVIP_RM_VoipIDOutOfRange, SVIP_RM_VoipIdRelease(32));
    EXPECT_EQ(SVIP_RM_VoipIDNotAllocated, SVIP_RM_VoipIdRelease(v + 1));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdAssign(c, v));
    EXPECT_EQ(SVIP_RM_VoipIDAssigned, SVIP_RM_VoipIdRelease(v));
    // Already in a connection: 8, whatever the ConnID.
    EXPECT_EQ(SVIP_RM_VoipIDAssigned, SVIP_RM_VoipIdAssign(9, v));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdDeassign(c, v));

    RM_SVIP_RU_t cod;
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RUCodAlloc(v, 8, 0, &cod));
    qvtest::printed().clear();
    // A coder holds its VoIP id even outside a connection. Unlike a ConnID released twice, this
    // refusal prints nothing, so the return code is the sole sign of it.
    EXPECT_EQ(SVIP_RM_VoipIDHoldsUnit, SVIP_RM_VoipIdRelease(v));
    EXPECT_EQ("", qvtest::printed());
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RUCodRelease(v));
    EXPECT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdRelease(v));
    int32_t again;
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdAlloc(&again));
    EXPECT_EQ(v, again);
}

TEST_F(SvipRmTest, CoderBudget)
{
    ASSERT_EQ(SVIP_RM_Success, start());
    RM_DevRec& dev = g_rm.svipDevs[0];
    // Sixteen ids use up the budget of 32 at two units each; the seventeenth is there to be
    // refused.
    int32_t v[17];
    for (auto& id : v)
        ASSERT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdAlloc(&id));
    RM_SVIP_RU_t cod;
    // The second argument sets the price: 8 costs one unit (32 to 31), 4 costs two (32 to 30).
    // Releasing the coder gives back what it cost.
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RUCodAlloc(v[0], 8, 0, &cod));
    EXPECT_EQ(31u, dev.codBudget);
    EXPECT_EQ(RM_SVIP_RU_COD, cod.ruType);
    EXPECT_EQ(VIN_SUPERVIP, cod.devType);
    // A second coder for the same VoIP id would lose the first.
    EXPECT_EQ(SVIP_RM_VoipIDHoldsUnit, SVIP_RM_RUCodAlloc(v[0], 8, 0, &cod));
    EXPECT_EQ(31u, dev.codBudget);
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RUCodRelease(v[0]));
    EXPECT_EQ(32u, dev.codBudget);
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RUCodAlloc(v[0], 4, 0, &cod));
    EXPECT_EQ(30u, dev.codBudget);

    // Fifteen more coders at two units take the remaining 30 down to exactly 0.
    for (int i = 1; i < 16; ++i)
        ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RUCodAlloc(v[i], 4, 0, &cod)) << i;
    EXPECT_EQ(0u, dev.codBudget);
    EXPECT_EQ(SVIP_RM_NoDevWithFreeCodRU, SVIP_RM_RUCodAlloc(v[16], 4, 0, &cod));
    EXPECT_EQ(SVIP_RM_NoDevWithFreeCodRU, SVIP_RM_RUCodAlloc(v[16], 8, 0, &cod));
    EXPECT_EQ(0u, dev.codBudget);
    // Gives back two units, of which the next coder takes one, leaving 1. That v[16] can take a
    // coder now shows that its two refusals left nothing attached to it.
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RUCodRelease(v[3]));
    EXPECT_EQ(SVIP_RM_Success, SVIP_RM_RUCodAlloc(v[16], 8, 0, &cod));
    EXPECT_EQ(1u, dev.codBudget);
    // v[3] has no coder any more, so a repeated release must not credit the budget again.
    EXPECT_EQ(SVIP_RM_NoCodRU, SVIP_RM_RUCodRelease(v[3]));
}

// Two devices: device 0 has no signal detectors of its own, device 1 lends
// them over PCM links on highway 0, which has room for two links.
TEST_F(SvipRmTest, PcmLinksTakeTimeslotsInOrderAndFailCleanlyWhenNoneIsFree)
{
    // The device count and capabilities are set before start(), because the manager reads them
    // while it starts.
    ASSERT_EQ("ok\n", ctl("chip reset 2"));
    ASSERT_EQ("ok\n", ctl("chip caps 0 sigdet 0"));
    // Slots 0 to 7 are eight, and a link uses four: two for each direction.
    cfg.highway[0].last = 7;
    ASSERT_EQ(SVIP_RM_Success, start(2));

    auto detect = [](int line, RM_SVIP_RU_t* out) {
        RM_SVIP_RU_t alm = unit(0, line, RM_SVIP_RU_ALM);
        return SVIP_RM_RUSigDetAlloc(&alm, out);
    };
    RM_SVIP_RU_t d0, d1, d2;
    ASSERT_EQ(SVIP_RM_Success, detect(0, &d0));
    // The descriptor names the far end of the link, a PCM unit on device 1, not the analog channel
    // that asked.
    EXPECT_EQ(RM_SVIP_RU_PCM, d0.ruType);
    EXPECT_EQ(1, d0.nDev);
    ASSERT_EQ(SVIP_RM_Success, detect(1, &d1));
    auto pcm = sim.activePcm();
    // Keyed by device and channel: the highway, then the two slots. The two ends hold the same
    // slots swapped, 0 and 2 against 2 and 0, so that what one end sends the other receives.
    typedef std::tuple<int, int, int> Link;
    EXPECT_EQ(Link(0, 0, 2), pcm[std::make_pair(0, 0)]);
    EXPECT_EQ(Link(0, 2, 0), pcm[std::make_pair(1, 0)]);
    EXPECT_EQ(Link(0, 4, 6), pcm[std::make_pair(0, 1)]);
    EXPECT_EQ(Link(0, 6, 4), pcm[std::make_pair(1, 1)]);
    EXPECT_EQ(4u, pcm.size());
    EXPECT_EQ(2, maps()); // each near end mapped to its line

    // No four free timeslots left: the link fails, nothing is taken or shared.
    qvtest::printed().clear();
    EXPECT_EQ(SVIP_RM_PcmAllocFailed, detect(2, &d2));
    EXPECT_NE(std::string::npos, qvtest::printed().find("RuPcmAlloc failed"));
    // Both devices started with 32 PCM channels and gave one to each of the two links. The failed
    // third attempt must return any channel it took, or these counts would be lower.
    EXPECT_EQ(30u, g_rm.svipDevs[0].nPcmFree);
    EXPECT_EQ(30u, g_rm.svipDevs[1].nPcmFree);
    // The line must keep no pointer to either end, or a later attempt would take the link as
    // already built.
    EXPECT_EQ(nullptr, g_rm.lines[2].t.fePcm);
    EXPECT_EQ(nullptr, g_rm.lines[2].t.nePcm);
    EXPECT_EQ(4u, sim.activePcm().size());
    EXPECT_EQ(0, sim.stats().doubleBooked);
    EXPECT_EQ(30u, g_rm.svipDevs[1].sigDetFree);

    // Releasing the first detector takes its link down and frees its slots.
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RUSigDetRelease(&d0));
    EXPECT_EQ(2u, sim.activePcm().size());
    EXPECT_EQ(1, maps());
    EXPECT_EQ(31u, g_rm.svipDevs[0].nPcmFree);
    ASSERT_EQ(SVIP_RM_Success, detect(2, &d2));
    pcm = sim.activePcm();
    EXPECT_EQ(Link(0, 0, 2), pcm[std::make_pair(0, 0)]);
    EXPECT_EQ(SVIP_RM_SigDetAllocated, detect(2, &d2));

    // A highway without usable timeslots gives no link either.
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_DeInit(nullptr));
    cfg.highway[0].last = 255;
    ASSERT_EQ(SVIP_RM_Success, start(2));
    EXPECT_EQ(0, g_rm.tsCount[0]);
    // PCM channels are free here; the missing timeslots alone make the link fail.
    EXPECT_EQ(SVIP_RM_PcmAllocFailed, detect(5, &d2));
}

TEST_F(SvipRmTest, EchoCancellerOnTheOwnDeviceOrAFarEnd)
{
    ASSERT_EQ(SVIP_RM_Success, start());
    RM_SVIP_RU_t lec;
    // The own device has a canceller, so the unit returned is the line's analog channel itself and
    // no link is built.
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RULecAlloc(3, &lec));
    EXPECT_EQ(0, lec.nDev);
    EXPECT_EQ(3, lec.nCh);
    EXPECT_EQ(VIN_SUPERVIP, lec.devType);
    EXPECT_EQ(RM_SVIP_RU_ALM, lec.ruType);
    EXPECT_TRUE(sim.activePcm().empty());
    EXPECT_EQ(SVIP_RM_LecAllocated, SVIP_RM_RULecAlloc(3, &lec));
    RM_SVIP_RU_t got;
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_LineIdRULecGet(3, &got));
    EXPECT_EQ(0, memcmp(&lec, &got, sizeof got));
    // A line without a canceller is not an error: the call succeeds and a device type of 0 marks
    // the empty descriptor. Callers have to look at that field, not at the return code.
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_LineIdRULecGet(4, &got));
    EXPECT_EQ(0, got.devType);
    EXPECT_EQ(SVIP_RM_LineIDOutOfRange, SVIP_RM_LineIdRULecGet(16, &got));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RULecRelease(3));
    EXPECT_EQ(SVIP_RM_LecNotAllocated, SVIP_RM_RULecRelease(3));

    // Device 0 without echo cancellers borrows one from device 1.
    ASSERT_EQ("ok\n", ctl("chip reset 2"));
    ASSERT_EQ("ok\n", ctl("chip caps 0 lec 0"));
    ASSERT_EQ(SVIP_RM_Success, start(2));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RULecAlloc(3, &lec));
    EXPECT_EQ(1, lec.nDev);
    EXPECT_EQ(RM_SVIP_RU_PCM, lec.ruType);
    EXPECT_EQ(2u, sim.activePcm().size());
    // Releasing the canceller also takes down both ends of the link and the near end's mapping to
    // the line.
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RULecRelease(3));
    EXPECT_TRUE(sim.activePcm().empty());
    EXPECT_EQ(0, maps());

    // With no device to lend one, the link stays for the caller to release.
    ASSERT_EQ("ok\n", ctl("chip reset 1"));
    ASSERT_EQ("ok\n", ctl("chip caps 0 lec 0"));
    ASSERT_EQ(SVIP_RM_Success, start(1));
    // With a single device both ends of the link lie on device 0, which is why two PCM channels
    // are active after the failure.
    EXPECT_EQ(SVIP_RM_FePcmNoLec, SVIP_RM_RULecAlloc(3, &lec));
    EXPECT_EQ(2u, sim.activePcm().size());
}

TEST_F(SvipRmTest, ConnectionMappingOnOneDevice)
{
    ASSERT_EQ(SVIP_RM_Success, start());
    // Sums the add and remove requests of the three unit types. This also catches a mapping that
    // was added and removed again, which maps() alone would not show.
    auto mapRequests = [&] {
        long n = 0;
        for (qv_vc_req r : {QV_VC_MAP_ALM_ADD, QV_VC_MAP_COD_ADD, QV_VC_MAP_PCM_ADD, QV_VC_MAP_ALM_REMOVE,
                            QV_VC_MAP_COD_REMOVE, QV_VC_MAP_PCM_REMOVE})
            n += sim.requestCount(r);
        return n;
    };
    int32_t c, v;
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_ConnIdAlloc(&c));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_LineIdAssign(c, 0));
    // A line alone does not settle the device the connection is mixed on, and a VoIP id without a
    // coder adds no unit to map. Hence no request has reached the chip so far.
    EXPECT_EQ(RM_UNDEF_CONFDEV, g_rm.conns[c].confDev);
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdAlloc(&v));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdAssign(c, v));
    EXPECT_EQ(0, mapRequests());

    RM_SVIP_RU_t cod;
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RUCodAlloc(v, 8, 0, &cod));
    EXPECT_EQ(0, g_rm.conns[c].confDev);
    EXPECT_EQ(1, sim.requestCount(QV_VC_MAP_COD_ADD));
    EXPECT_EQ(1, mapRequests());
    auto m = sim.maps();
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ(QV_VC_UNIT_COD, m[0].srcType);
    EXPECT_EQ(cod.nCh, m[0].srcCh);
    EXPECT_EQ(QV_VC_UNIT_ALM, m[0].dstType);
    EXPECT_EQ(0, m[0].dstCh);

    // A second line joins: its analog channel is mapped to the coder.
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_LineIdAssign(c, 1));
    // Two mappings in total mean that both lines are tied to the coder and not directly to each
    // other.
    EXPECT_EQ(1, sim.requestCount(QV_VC_MAP_ALM_ADD));
    m = sim.maps();
    ASSERT_EQ(2u, m.size());
    EXPECT_EQ(QV_VC_UNIT_ALM, m[1].srcType);
    EXPECT_EQ(1, m[1].srcCh);
    EXPECT_EQ(QV_VC_UNIT_COD, m[1].dstType);

    // The wrong connection changes nothing.
    int32_t other;
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_ConnIdAlloc(&other));
    EXPECT_EQ(SVIP_RM_LineIDNotAssigned, SVIP_RM_LineIdDeassign(other, 1));
    EXPECT_EQ(2, maps());

    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_LineIdDeassign(c, 1));
    EXPECT_EQ(1, maps());
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RUCodRelease(v));
    EXPECT_EQ(0, maps());
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdDeassign(c, v));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_LineIdDeassign(c, 0));
    // With its last member gone the connection has no device again, so its next use can settle on
    // another one.
    EXPECT_EQ(RM_UNDEF_CONFDEV, g_rm.conns[c].confDev);
    EXPECT_EQ(SVIP_RM_Success, SVIP_RM_ConnIdRelease(c));
}

TEST_F(SvipRmTest, RefusedMappingLeavesTheLineOutOfTheConnection)
{
    ASSERT_EQ(SVIP_RM_Success, start());
    int32_t c, v;
    RM_SVIP_RU_t cod;
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_ConnIdAlloc(&c));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdAlloc(&v));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RUCodAlloc(v, 8, 0, &cod));
    // The reverse of the order in ConnectionMappingOnOneDevice: the coder exists first, so
    // assigning its VoIP id is what fixes the device.
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdAssign(c, v));
    EXPECT_EQ(0, g_rm.conns[c].confDev); // the coder's device
    ASSERT_EQ("ok\n", ctl("fail map_alm_add"));
    qvtest::printed().clear();
    EXPECT_EQ(SVIP_RM_ConfDevFailed, SVIP_RM_LineIdAssign(c, 4));
    EXPECT_NE(std::string::npos, qvtest::printed().find("LineIDDevMap failed"));
    // The refused assignment must leave no trace: the line does not count as assigned and no
    // mapping remains. The retry below succeeds because the injected failure is used up.
    EXPECT_EQ(SVIP_RM_LineIDNotAssigned, SVIP_RM_LineIdDeassign(c, 4));
    EXPECT_EQ(0, maps());
    EXPECT_EQ(SVIP_RM_Success, SVIP_RM_LineIdAssign(c, 4));
    EXPECT_EQ(1, maps());
}

TEST_F(SvipRmTest, DescriptorChecks)
{
    ASSERT_EQ(SVIP_RM_Success, start());
    // The rows sit just outside what one device offers: analog channel 16 after 15, device 1 after
    // 0. PCM channel 3 is in range but belongs to no line, so it gets a code of its own.
    struct Case {
        RM_SVIP_RU_t ru;
        int32_t code;
        const char* text;
    } cases[] = {
        {unit(0, 0, RM_SVIP_RU_ALM, 11), SVIP_RM_InvalidRU, "Invalid device type"},
        {unit(0, 16, RM_SVIP_RU_ALM), SVIP_RM_InvalidRU, "Channel index of ALM-RU out of range"},
        {unit(1, 0, RM_SVIP_RU_ALM), SVIP_RM_DevIdxOutOfRange, "Device Index out of range"},
        {unit(0, 3, RM_SVIP_RU_PCM), SVIP_RM_PcmNotAllocated, "PCM-RU not allocated by any LineID"},
        {unit(0, 99, RM_SVIP_RU_PCM), SVIP_RM_InvalidRU, "Channel index of PCM-RU out of range"},
        {unit(0, 0, 5), SVIP_RM_InvalidRU, "Unsupported RU type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qvtest::printed().clear();
        int32_t line;
        EXPECT_EQ(c.code, SVIP_RM_RULineIdGet(&c.ru, &line));
        EXPECT_NE(std::string::npos, qvtest::printed().find(c.text)) << qvtest::printed();
    }

    // Signal units: a coder that nobody owns, and a coder release blocked by its detector.
    RM_SVIP_RU_t out;
    RM_SVIP_RU_t codTarget = unit(0, 7, RM_SVIP_RU_COD);
    EXPECT_EQ(SVIP_RM_NoVoipIDForCodRU, SVIP_RM_RUSigGenAlloc(&codTarget, &out));
    int32_t v;
    RM_SVIP_RU_t cod;
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdAlloc(&v));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RUCodAlloc(v, 8, 0, &cod));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RUSigDetAlloc(&cod, &out));
    EXPECT_EQ(SVIP_RM_SigDetAllocated, SVIP_RM_RUSigDetAlloc(&cod, &out));
    // Kept to show that a refused release credits nothing. The detector has to go first; after
    // that the coder can be released.
    uint32_t budget = g_rm.svipDevs[0].codBudget;
    EXPECT_EQ(SVIP_RM_SigDetAllocated, SVIP_RM_RUCodRelease(v));
    EXPECT_EQ(budget, g_rm.svipDevs[0].codBudget);
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_RUSigDetRelease(&out));
    EXPECT_EQ(SVIP_RM_SigDetNotAllocated, SVIP_RM_RUSigDetRelease(&out));
    EXPECT_EQ(SVIP_RM_Success, SVIP_RM_RUCodRelease(v));
    // A PCM unit is no valid target for a signal generator, and a release with an unknown unit
    // type is refused with the same code.
    RM_SVIP_RU_t pcmTarget = unit(0, 0, RM_SVIP_RU_PCM);
    EXPECT_EQ(SVIP_RM_InvalidRU, SVIP_RM_RUSigGenAlloc(&pcmTarget, &out));
    RM_SVIP_RU_t nobody = unit(0, 0, 9);
    EXPECT_EQ(SVIP_RM_InvalidRU, SVIP_RM_RUSigGenRelease(&nobody));
}

} // namespace
