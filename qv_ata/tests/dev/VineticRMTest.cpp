// VineticRM and the ports' resources (VineticResources) against the
// simulated chip (in-process).
//
// Covers: start-up from the chip's capabilities and the resources of every
// port as the chip's map graph and event enables show them; shut-down giving
// everything back (front-end steps played by the test: lines DISABLED, its
// descriptor closed); ports outside the table; getCodec's failures; shared
// connections and their line counts; releases that go on past refusals; two
// threads on different ports never interleaving driver requests. Leaves out
// the front-end itself (Vinetic), built later.
#include "ChipSim.h"
#include "LockWait.h"
#include "Lock.h"
#include "TestRoot.h"
#include "VineticLock.h"
#include "VineticResources.h"
#include "dbgstream.h"
#include "svip/svip_rm_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

namespace {

int quiet(const char*, ...)
{
    return 0;
}

bool logged(size_t from, const std::string& text)
{
    for (const std::string& line : qvtest::logLinesSince(from)) {
        if (qvtest::logMessage(line).find(text) != std::string::npos)
            return true;
    }
    return false;
}

class VineticRMTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dbg.setLogLevel(DEBUG);
        RmOs_SetPrintHooks(quiet, quiet); // the manager's own error prints are expected here
        sim.installLocal();
        rm = VineticRM::getInstance();
        ASSERT_NE(nullptr, rm);
        fd = qv_vc_open(QV_VC_NODE_VOICE); // the front-end's own descriptor
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        VineticRM::deleteInstance();
        if (fd >= 0)
            qv_vc_close(fd);
        ChipSim::uninstallLocal();
        RmOs_SetPrintHooks(nullptr, nullptr);
        dbg.setLogLevel(INFO);
    }
    void startPorts()
    {
        ASSERT_TRUE(VineticResources::getCoders(*rm, fd, fullCodec));
    }
    bool hasMap(int srcType, int srcCh, int dstType, int dstCh)
    {
        for (auto& m : sim.maps()) {
            if (m.dev == 0 && m.srcType == srcType && m.srcCh == srcCh && m.dstType == dstType && m.dstCh == dstCh)
                return true;
        }
        return false;
    }

    ChipSim sim;
    VineticRM* rm = nullptr;
    int fd = -1;
    bool fullCodec[16][2] = {};
};

TEST_F(VineticRMTest, StartUpGivesEveryPortItsResourcesAndShutDownReturnsThem)
{
    EXPECT_EQ(2, sim.stats().handlesVoice); // the bookkeeping's and the front-end's
    EXPECT_GE(sim.requestCount(QV_VC_CAP_QUERY), 7);
    startPorts();

    EXPECT_EQ(32u, sim.maps().size());
    for (int p = 0; p < 16; ++p) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(hasMap(QV_VC_UNIT_COD, p, QV_VC_UNIT_ALM, p)) << "coder p to line p";
        EXPECT_TRUE(hasMap(QV_VC_UNIT_COD, p + 16, QV_VC_UNIT_COD, p)) << "coder p+16 to coder p";
        uint32_t flags = 0;
        EXPECT_TRUE(sim.eventEnabled(QV_VC_UNIT_ALM, 0, p, QV_VC_EV_DTMF_DIGIT, &flags));
        EXPECT_EQ(QV_VC_EVDATA_LOCAL, flags);
        EXPECT_TRUE(sim.eventEnabled(QV_VC_UNIT_ALM, 0, p, QV_VC_EV_PULSE_DIGIT, &flags));
        EXPECT_EQ(0u, flags);
        for (int c : {p, p + 16}) {
            EXPECT_TRUE(sim.eventEnabled(QV_VC_UNIT_COD, 0, c, QV_VC_EV_T38_ERROR, &flags)) << c;
            EXPECT_EQ(QV_VC_EVDATA_NETWORK, flags);
        }
        EXPECT_TRUE(fullCodec[p][0]);
        EXPECT_FALSE(fullCodec[p][1]);

        _PHONE_t* phone = rm->getVineticPhone(p);
        ASSERT_EQ(2, phone->voipIDCount);
        EXPECT_EQ(p, phone->lineID);
        EXPECT_NE(-1, phone->connID);
        _CODEC_t* c0 = rm->getCodec(phone->voipIDs[0]);
        _CODEC_t* c1 = rm->getCodec(phone->voipIDs[1]);
        ASSERT_NE(nullptr, c0);
        ASSERT_NE(nullptr, c1);
        EXPECT_EQ(p, c0->ch);
        EXPECT_EQ(50000 + p, c0->udpPort);
        EXPECT_EQ(50016 + p, c1->udpPort);
        EXPECT_EQ(1, rm->connIDLineIDCntCheck(phone));
        RM_SVIP_RU_t u;
        ASSERT_EQ(SVIP_RM_Success, SVIP_RM_LineIdRUSigGenGet(phone->lineID, &u));
        EXPECT_EQ(RM_SVIP_RU_ALM, u.ruType);
        ASSERT_EQ(SVIP_RM_Success, SVIP_RM_LineIdRULecGet(phone->lineID, &u));
        EXPECT_EQ(p, u.nCh);
    }
    EXPECT_EQ(0u, g_rm.svipDevs[0].codBudget);
    EXPECT_EQ(0, sim.stats().interleaved);

    // Shut-down as the front-end does it: lines DISABLED, each port's
    // resources released, the bookkeeping deleted, its own descriptor closed.
    std::vector<std::pair<int, int>> stopped;
    for (int p = 0; p < 16; ++p) {
        qv_vc_value mode{};
        mode.ch = static_cast<uint16_t>(p);
        mode.value = QV_VC_LINE_DISABLED;
        ASSERT_EQ(0, qv_vc_request(fd, QV_VC_LINE_MODE_SET, &mode));
    }
    for (int p = 0; p < 16; ++p) {
        EXPECT_TRUE(VineticResources::releaseCoder(*rm, p, [&](int port, int ch, bool keepLEC) {
            EXPECT_FALSE(keepLEC);
            stopped.emplace_back(port, ch);
        })) << p;
    }
    EXPECT_EQ(32u, stopped.size());
    EXPECT_EQ(std::make_pair(15, 1), stopped.back());
    RM_DevRec& dev = g_rm.svipDevs[0];
    EXPECT_EQ(32u, dev.codBudget);
    EXPECT_EQ(32u, dev.sigDetFree);
    EXPECT_EQ(32u, dev.sigGenFree);
    EXPECT_EQ(32u, dev.lecFree);
    VineticRM::deleteInstance();
    rm = nullptr;
    qv_vc_close(fd);
    fd = -1;

    EXPECT_TRUE(sim.maps().empty());
    for (int p = 0; p < 16; ++p)
        EXPECT_EQ(QV_VC_LINE_DISABLED, sim.lineMode(p)) << p;
    ChipSim::Stats st = sim.stats();
    EXPECT_EQ(0, st.handlesVoice);
    EXPECT_EQ(0, st.handlesNat);
    EXPECT_EQ(0, st.refused);
    EXPECT_EQ(0, st.interleaved);

    // Started again in the same process: the same numbering.
    rm = VineticRM::getInstance();
    fd = qv_vc_open(QV_VC_NODE_VOICE);
    startPorts();
    EXPECT_EQ(32u, sim.maps().size());
    EXPECT_EQ(50000, rm->getCodec(rm->getVineticPhone(0)->voipIDs[0])->udpPort);
}

TEST_F(VineticRMTest, PortsOutsideTheTableHaveNoRecord)
{
    for (int port : {16, 17, 31, 100, INT_MAX})
        EXPECT_EQ(nullptr, rm->getVineticPhone(port)) << port;
    EXPECT_EQ(rm->getVineticPhone(0), rm->getVineticPhone(-1));
    EXPECT_EQ(rm->getVineticPhone(0), rm->getVineticPhone(INT_MIN));
    EXPECT_EQ(15, rm->getVineticPhone(15)->ch);
    EXPECT_FALSE(rm->isSVIP8(0));
    EXPECT_FALSE(VineticResources::getAndEnableDigit(*rm, fd, 16));
    EXPECT_FALSE(VineticResources::releaseCoder(*rm, 16, nullptr));
}

TEST_F(VineticRMTest, GetCodecFailures)
{
    size_t from = qvtest::logSize();
    EXPECT_EQ(nullptr, rm->getCodec(-1));
    EXPECT_TRUE(logged(from, "VineticRM::getCodec.Err, invalid voipID. (File: "));
    int32_t v;
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_VoipIdAlloc(&v));
    EXPECT_EQ(nullptr, rm->getCodec(v));
    EXPECT_TRUE(logged(from, "VineticRM::getCodec.Err, codec not allocated."));
    EXPECT_EQ(nullptr, rm->getCodec(32));
    EXPECT_TRUE(logged(from, "VineticRM::getCodec.Err, SVIP_RM_VoipIdRUCodGet returned 10"));
}

TEST_F(VineticRMTest, SharedConnectionIsReleasedWithItsLastCountedLine)
{
    // Two phones in one connection: their lines are mapped to each other.
    _PHONE_t* a = rm->getVineticPhone(1);
    _PHONE_t* b = rm->getVineticPhone(2);
    const _RESOURCES_t own = {RES_CONNID, -1, -1};
    ASSERT_TRUE(rm->resourcesGet(a, &own));
    int conn = a->connID;
    ASSERT_NE(-1, conn);
    const _RESOURCES_t join = {0, conn, -1};
    ASSERT_TRUE(rm->resourcesGet(b, &join));
    EXPECT_EQ(conn, b->connID);
    EXPECT_EQ(2, rm->connIDLineIDCntCheck(a));
    EXPECT_TRUE(hasMap(QV_VC_UNIT_ALM, 2, QV_VC_UNIT_ALM, 1));

    const _RESOURCES_t leave = {RES_CONNID, -1, -1};
    ASSERT_TRUE(rm->resourcesRelease(a, &leave));
    EXPECT_EQ(-1, a->connID);
    EXPECT_EQ(1, rm->connIDLineIDCntCheck(b));
    EXPECT_TRUE(g_rm.conns[conn].allocated);
    EXPECT_TRUE(sim.maps().empty());
    ASSERT_TRUE(rm->resourcesRelease(b, &leave));
    EXPECT_FALSE(g_rm.conns[conn].allocated);

    // The last counted line leaves while an uncounted one is still assigned:
    // the answer 7 is logged and is not a failure.
    _PHONE_t* c = rm->getVineticPhone(3);
    ASSERT_TRUE(rm->resourcesGet(c, &own));
    ASSERT_EQ(SVIP_RM_Success, SVIP_RM_LineIdAssign(c->connID, rm->getVineticPhone(4)->lineID));
    size_t from = qvtest::logSize();
    int shared = c->connID;
    EXPECT_TRUE(rm->resourcesRelease(c, &leave));
    EXPECT_TRUE(logged(from, "Line ID still assigned, other phone will free Conn ID " + std::to_string(shared)));
    EXPECT_EQ(-1, c->connID);
    EXPECT_TRUE(g_rm.conns[shared].allocated);

    // A phone already in a connection cannot take another one.
    ASSERT_TRUE(rm->resourcesGet(a, &own));
    EXPECT_FALSE(rm->resourcesGet(a, &own));
    EXPECT_TRUE(logged(from, "VineticRM::resourcesGet err, connID already assigned to phone."));
}

TEST_F(VineticRMTest, SeventeenthConnectionIdCannotBeCounted)
{
    std::vector<_PHONE_t> phones(17);
    for (int i = 0; i < 17; ++i) {
        phones[i] = _PHONE_t{i, i, nullptr, 0, 0, i};
        EXPECT_EQ(i < 16, rm->connIDLineIDCntAdd(&phones[i])) << i;
    }
    EXPECT_TRUE(rm->connIDLineIDCntAdd(&phones[3])); // a counted id still counts up
    EXPECT_EQ(2, rm->connIDLineIDCntCheck(&phones[3]));
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(rm->connIDLineIDCntRemove(&phones[i]));
    EXPECT_FALSE(rm->connIDLineIDCntRemove(&phones[16]));
    EXPECT_EQ(1, rm->connIDLineIDCntCheck(&phones[3]));
    phones[0].connID = -1;
    EXPECT_FALSE(rm->connIDLineIDCntAdd(&phones[0]));
    EXPECT_FALSE(rm->connIDLineIDCntAdd(nullptr));
}

TEST_F(VineticRMTest, ReleaseGoesOnPastRefusals)
{
    _PHONE_t* p = rm->getVineticPhone(5);
    const _RESOURCES_t coder = {RES_VOIPID | RES_CODEC, -1, -1};
    ASSERT_TRUE(rm->resourcesGet(p, &coder));
    ASSERT_TRUE(rm->resourcesGet(p, &coder));
    ASSERT_EQ(2, p->voipIDCount);
    // The VoIP ids still hold their coders: the manager refuses, the list empties.
    const _RESOURCES_t ids = {RES_VOIPID, -1, -1};
    EXPECT_FALSE(rm->resourcesRelease(p, &ids));
    EXPECT_EQ(0, p->voipIDCount);
    // Nothing of that kind left: both steps fail, the sequence still ends.
    const _RESOURCES_t again = {RES_VOIPID | RES_CONNID | RES_SIGGEN, -1, -1};
    EXPECT_FALSE(rm->resourcesRelease(p, &again));
    EXPECT_EQ(-1, p->connID);
}

TEST_F(VineticRMTest, ANewVoipIdJoinsThePhonesConnection)
{
    _PHONE_t* p = rm->getVineticPhone(6);
    const _RESOURCES_t all = {RES_CONNID | RES_VOIPID | RES_CODEC | RES_SIGDET | RES_SIGGEN | RES_LEC, -1, -1};
    ASSERT_TRUE(rm->resourcesGet(p, &all));
    const _RESOURCES_t more = {RES_VOIPID | RES_CODEC, -1, -1};
    ASSERT_TRUE(rm->resourcesGet(p, &more));
    EXPECT_EQ(2u, sim.maps().size());
    const _RESOURCES_t one = {RES_CODEC | RES_VOIPID, -1, p->voipIDs[1]};
    ASSERT_TRUE(rm->resourcesRelease(p, &one));
    EXPECT_EQ(1, p->voipIDCount);
    EXPECT_EQ(1u, sim.maps().size());
}

// Two threads drive different ports; every VineticRM operation holds the
// device lock, so the chip never sees two requests at once.
TEST_F(VineticRMTest, TwoThreadsOnDifferentPortsNeverInterleave)
{
    startPorts();
    ASSERT_EQ("ok\n", sim.control("chip delay 200"));
    long before = sim.requestCount(QV_VC_MAP_COD_ADD);
    // Each round gives the channel-1 coder back and takes it again, which
    // unmaps and maps it on the chip.
    auto drive = [this](int port) {
        _PHONE_t* p = rm->getVineticPhone(port);
        const _RESOURCES_t get = {RES_CODEC, -1, -1};
        const _RESOURCES_t tone = {RES_SIGGEN, -1, -1};
        for (int i = 0; i < 15; ++i) {
            const _RESOURCES_t put = {RES_CODEC, -1, p->voipIDs[1]};
            EXPECT_TRUE(rm->resourcesRelease(p, &put));
            EXPECT_TRUE(rm->resourcesGet(p, &get));
            EXPECT_TRUE(rm->resourcesRelease(p, &tone));
            EXPECT_TRUE(rm->resourcesGet(p, &tone));
        }
    };
    std::thread a(drive, 2), b(drive, 9);
    a.join();
    b.join();
    EXPECT_EQ(before + 30, sim.requestCount(QV_VC_MAP_COD_ADD));
    EXPECT_EQ(0, sim.stats().interleaved);
    EXPECT_EQ(32u, sim.maps().size());

    // The same with a request held inside the chip: the second thread waits
    // for the device lock, not inside the chip. Once it sleeps at the lock
    // nothing of it has reached the chip; the held request ends, then its
    // requests come.
    sim.holdNext(QV_VC_RING_STOP);
    std::thread held([this] {
        Lock lock(VineticLock::mutex());
        qv_vc_line r{};
        r.ch = 2;
        qv_vc_request(fd, QV_VC_RING_STOP, &r);
    });
    ASSERT_TRUE(sim.waitHeld(5000));
    long requests = sim.stats().requests;
    std::atomic<pid_t> otherId{0};
    std::thread other([&drive, &otherId] {
        otherId = qvtest::threadId();
        drive(9);
    });
    while (otherId == 0)
        std::this_thread::yield();
    EXPECT_TRUE(qvtest::waitUntilBlocked(otherId)) << "the second thread waits";
    EXPECT_EQ(requests, sim.stats().requests) << "nothing of the second thread reached the chip";
    sim.releaseHeld();
    held.join();
    other.join();
    EXPECT_LT(requests, sim.stats().requests);
    EXPECT_EQ(0, sim.stats().interleaved);
}

} // namespace

namespace {

TEST(VineticRMStartUpTest, AFailedStartUpEndsTheProcess)
{
    RmOs_SetPrintHooks(quiet, quiet);
    ChipSim sim;
    sim.installLocal();
    ASSERT_EQ("ok\n", sim.control("fail cap_query always"));
    size_t from = qvtest::logSize();
    EXPECT_EXIT(VineticRM::getInstance(), ::testing::ExitedWithCode(255), "");
    EXPECT_TRUE(logged(from, "VineticRM err: SVIP_RM_Init failed"));
    EXPECT_TRUE(logged(from, "Failed to initialize VINETICRM. Program exits."));
    ChipSim::uninstallLocal();
    RmOs_SetPrintHooks(nullptr, nullptr);
}

} // namespace
