// The RADIUS client against freeradius (scripts/peers/freeradius) on
// 127.0.0.1, with the tests' silent responder as a server that never
// answers, and the wall clock moved instead of waited for.
//
// Covers: an off-hook or flash parked at CALL_ENDING until Access-Accept,
// then posted and the line given back its status, with what freeradius
// decoded (user, password, vendor attributes, NAS address = WAN address);
// Access-Reject leaving the line parked and on-hook sending a stop of
// session time 0; a 65 s call accounted (start delay 0, stop 65, station
// identifiers from the call record and the account); authentication port
// 0 passing off-hooks while calls are accounted; an empty server 0 address
// counting as not configured; fail-over from a silent server (transmissions
// at 0, 2 and 4 s, one switch, accepted by the other server, also while the
// device request exhausts its tries in the same pass); both servers silent;
// transmissions 0.
// Not covered here: server requests, garbled answers, the end of the thread
// (RadiusServerTest.cpp).
#include "CallEvents.h"
#include "FreeradiusDetail.h"
#include "PeerScript.h"
#include "RadiusClientHarness.h"
#include "RadiusTestUtil.h"
#include "dbgstream.h"

#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

using namespace qvtest;

namespace {

const std::string kSecret = "s3cret-of-the-nas";

class RadiusFreeradiusTest : public RadiusClientHarness {
protected:
    static void SetUpTestSuite()
    {
        RadiusClientHarness::SetUpTestSuite();
        dbg.setLogLevel(DEBUG);
        dir = qvtest::makeRootDir("freeradius");
        peer = std::make_unique<PeerScript>("freeradius", dir);
        started = peer->start({"--user", "alice", "--password", "secret", "--secret", kSecret});
    }
    static void TearDownTestSuite()
    {
        peer.reset();
        RadiusClientHarness::TearDownTestSuite();
    }
    void SetUp() override
    {
        RadiusClientHarness::SetUp();
        ASSERT_TRUE(started) << peer->error();
        authRecords = detailRecords(authDetail()).size();
        acctRecords = detailRecords(acctDetail()).size();
    }

    static int authPort() { return peer->port(); }
    static int acctPort() { return peer->port() + 1; }
    static std::string authDetail() { return dir + "/log/radauth/detail"; }
    static std::string acctDetail() { return dir + "/log/radacct/detail"; }

    // Records written since the test began.
    std::vector<std::map<std::string, std::string>> newAuth() const
    {
        auto all = detailRecords(authDetail());
        return {all.begin() + long(std::min(authRecords, all.size())), all.end()};
    }
    std::vector<std::map<std::string, std::string>> newAcct() const
    {
        auto all = detailRecords(acctDetail());
        return {all.begin() + long(std::min(acctRecords, all.size())), all.end()};
    }
    // The Access-Requests of port 3 that freeradius received.
    std::vector<std::map<std::string, std::string>> port3Auth() const
    {
        std::vector<std::map<std::string, std::string>> out;
        for (auto const& r : newAuth())
            if (r.count("Quorvantel-Port") && r.at("Quorvantel-Port") == "3")
                out.push_back(r);
        return out;
    }
    std::vector<std::map<std::string, std::string>> acctOf(std::string const& type) const
    {
        std::vector<std::map<std::string, std::string>> out;
        for (auto const& r : newAcct())
            if (r.count("Acct-Status-Type") && r.at("Acct-Status-Type") == type)
                out.push_back(r);
        return out;
    }

    static std::string dir;
    static std::unique_ptr<PeerScript> peer;
    static bool started;
    size_t authRecords = 0;
    size_t acctRecords = 0;
};

std::string RadiusFreeradiusTest::dir;
std::unique_ptr<PeerScript> RadiusFreeradiusTest::peer;
bool RadiusFreeradiusTest::started = false;

TEST_F(RadiusFreeradiusTest, OffHookIsParkedUntilAccessAccept)
{
    useServer(0, "127.0.0.1", authPort(), acctPort(), kSecret);
    startClient();
    ATACallControl::getInstance()->setStatus(3, 0, CallControl::CALL_DIALING);

    post(new EventOffHookUnauthed(3, 0));
    ASSERT_TRUE(pump([&] { return log->count(Event::PHONE_OFF_HOOK, 3, 0) == 1; }));
    EXPECT_EQ((std::vector<int>{CallControl::CALL_ENDING, CallControl::CALL_DIALING}), recording.statusesOf(3, 0))
        << "parked while the server decided, then the earlier status";
    EXPECT_EQ(CallControl::CALL_DIALING, status(3, 0));
    EXPECT_EQ(Radius::ACCT_AUTH_SENT, Radius::getInstance()->getAcctState(3, 0));
    EXPECT_TRUE(waitLogged("Radius authentication accept received for port 3 ch 0"));

    auto requests = port3Auth();
    ASSERT_EQ(1u, requests.size());
    auto const& r = requests[0];
    EXPECT_EQ("alice", r.at("User-Name"));
    EXPECT_EQ("secret", r.at("User-Password")) << "the password decodes with the shared secret";
    EXPECT_EQ("16", r.at("Quorvantel-Port-Count"));
    EXPECT_EQ("KB6XX", r.at("Quorvantel-Model"));
    EXPECT_EQ("127.0.0.1", r.at("NAS-IP-Address")) << "the WAN address while STUN knows no public one";

    // A flash on the other channel the same way.
    post(new EventFlashUnauthed(3, 1));
    ASSERT_TRUE(pump([&] { return log->count(Event::PHONE_FLASH, 3, 1) == 1; }));
    EXPECT_EQ((std::vector<int>{CallControl::CALL_ENDING, CallControl::CALL_IDLE}), recording.statusesOf(3, 1));
    EXPECT_EQ(CallControl::CALL_IDLE, status(3, 1));
    EXPECT_EQ(0, log->count(Event::PHONE_OFF_HOOK, 3, 1));
    for (std::string const& line : qvtest::logLinesSince(logStart))
        EXPECT_EQ(std::string::npos, line.find(kSecret)) << "a secret in the log: " << line;
}

TEST_F(RadiusFreeradiusTest, RejectedLineStaysParkedAndOnHookStopsAccounting)
{
    nvram_set("4123", "wrong");
    useServer(0, "127.0.0.1", authPort(), acctPort(), kSecret);
    startClient();

    post(new EventOffHookUnauthed(3, 0));
    ASSERT_TRUE(waitLogged("Radius authentication rejected on port 3 ch 0"));
    EXPECT_EQ(CallControl::CALL_ENDING, status(3, 0));
    EXPECT_EQ(std::vector<int>{CallControl::CALL_ENDING}, recording.statusesOf(3, 0));
    EXPECT_EQ(0, log->count(Event::PHONE_OFF_HOOK));
    EXPECT_EQ("wrong", port3Auth().at(0).at("User-Password"));

    post(new EventOnHook(3, 0));
    ASSERT_TRUE(pump([&] { return acctOf("Stop").size() == 1; }));
    auto stop = acctOf("Stop")[0];
    EXPECT_EQ("0", stop.at("Acct-Session-Time"));
    EXPECT_EQ(0u, stop.count("Called-Station-Id"));
    EXPECT_EQ(0u, stop.count("Calling-Station-Id"));
    EXPECT_EQ("alice", stop.at("User-Name"));
    EXPECT_EQ(Radius::ACCT_NONE, Radius::getInstance()->getAcctState(3, 0));
}

TEST_F(RadiusFreeradiusTest, CallIsAccountedWithItsLength)
{
    useServer(0, "127.0.0.1", authPort(), acctPort(), kSecret);
    startClient();
    ATACallControl::getInstance()->setIsCaller(3, 0, true);
    CallRecord::getInstance()->put(CallRecord::DIALLED, "1000", 3);
    CallRecord::getInstance()->put(CallRecord::DIALLED, "1001", 3);
    CallRecord::getInstance()->put(CallRecord::RECEIVED, "7777", 3);

    // The clock moves only once the start is answered: moved while it is
    // still out, it would send the start again (its time-out passed), with
    // a delay of 65 s. The bound below allows for the real seconds that
    // pass meanwhile.
    long before = static_cast<long>(qv_time());
    post(new EventCallStarted(true, 3, 0));
    EXPECT_EQ(Radius::ACCT_STARTED, Radius::getInstance()->getAcctState(3, 0));
    ASSERT_TRUE(waitLogged("Radius accounting accept received for port 3 ch 0", 1, 20000));
    advance(65);
    post(new EventCallCompleted(3, 0));
    long elapsed = static_cast<long>(qv_time()) - before;
    ASSERT_TRUE(pump([&] { return acctOf("Start").size() == 1 && acctOf("Stop").size() == 1; }, 20000))
        << logged("Radius accounting") << " accounting log lines";
    EXPECT_TRUE(waitLogged("Radius accounting accept received for port 3 ch 0", 2));

    auto start = acctOf("Start")[0];
    auto stop = acctOf("Stop")[0];
    EXPECT_EQ("0", start.at("Acct-Delay-Time"));
    long length = std::stol(stop.at("Acct-Session-Time"));
    EXPECT_GE(length, 65);
    EXPECT_LE(length, elapsed);
    if (elapsed == 65) {
        EXPECT_EQ(65, length);
    }
    for (auto const& r : {start, stop}) {
        EXPECT_EQ("1001", r.at("Called-Station-Id")) << "the newest dialled number";
        EXPECT_EQ("2001", r.at("Calling-Station-Id")) << "the account's user id";
        EXPECT_EQ("3", r.at("Quorvantel-Port"));
        EXPECT_EQ("127.0.0.1", r.at("NAS-IP-Address"));
    }
    EXPECT_EQ(Radius::ACCT_NONE, Radius::getInstance()->getAcctState(3, 0));

    // An answered call: the stations the other way round.
    ATACallControl::getInstance()->setIsCaller(3, 0, false);
    post(new EventCallStarted(false, 3, 0));
    ASSERT_TRUE(pump([&] { return acctOf("Start").size() == 2; }));
    EXPECT_EQ("2001", acctOf("Start")[1].at("Called-Station-Id"));
    EXPECT_EQ("7777", acctOf("Start")[1].at("Calling-Station-Id"));
}

TEST_F(RadiusFreeradiusTest, AuthenticationPortZeroPassesOffHookAndAccountsCalls)
{
    useServer(0, "127.0.0.1", 0, acctPort(), kSecret);
    startClient();
    post(new EventOffHookUnauthed(3, 0));
    EXPECT_EQ(1, log->count(Event::PHONE_OFF_HOOK, 3, 0)) << "at once, unauthenticated";
    EXPECT_EQ(CallControl::CALL_IDLE, status(3, 0));
    post(new EventFlashUnauthed(3, 0));
    EXPECT_EQ(1, log->count(Event::PHONE_FLASH, 3, 0));

    // The clock is the wall clock moved: real seconds pass while freeradius
    // writes the start. The client reads the clock once for each event, in
    // post(); the readings around each post name the one it took.
    long startBefore = static_cast<long>(qv_time());
    post(new EventCallStarted(true, 3, 0));
    long startAfter = static_cast<long>(qv_time());
    ASSERT_TRUE(pump([&] { return acctOf("Start").size() == 1; }));
    // Answered before the clock moves, or the start would go again.
    ASSERT_TRUE(waitLogged("Radius accounting accept received for port 3 ch 0", 1, 20000));
    advance(5);
    long stopBefore = static_cast<long>(qv_time());
    post(new EventCallFailedInComm(3, 0));
    long stopAfter = static_cast<long>(qv_time());
    ASSERT_TRUE(pump([&] { return acctOf("Stop").size() == 1; }));
    long length = std::stol(acctOf("Stop")[0].at("Acct-Session-Time"));
    EXPECT_GE(length, 5) << "the 5 s the clock was moved";
    EXPECT_GE(length, stopBefore - startAfter);
    EXPECT_LE(length, stopAfter - startBefore);
    if (startBefore == startAfter && stopBefore == stopAfter) {
        EXPECT_EQ(stopBefore - startBefore, length) << "the clock's time from start to end of the call";
    }
    EXPECT_TRUE(port3Auth().empty());
    EXPECT_EQ(1, logged("Radius::getMsgChannel, Radius server 0 auth disabled, port: 0"));
}

TEST_F(RadiusFreeradiusTest, EmptyFirstAddressCountsAsNotConfigured)
{
    useServer(0, "", authPort(), acctPort(), kSecret);
    useServer(1, "127.0.0.1", authPort(), acctPort(), kSecret);
    startClient();
    EXPECT_EQ(1, Radius::getInstance()->getCurrentServer());
    post(new EventOffHookUnauthed(3, 0));
    ASSERT_TRUE(pump([&] { return log->count(Event::PHONE_OFF_HOOK, 3, 0) == 1; }));
}

TEST_F(RadiusFreeradiusTest, SilentServerFailsOverToTheOther)
{
    RadiusTestServer silent(kSecret);
    silent.setBehaviour(RadiusTestServer::silent);
    useServer(0, "127.0.0.1", silent.authPort(), silent.acctPort(), kSecret);
    useServer(1, "127.0.0.1", authPort(), acctPort(), kSecret);
    setTiming(2, 3);
    startClient();
    ASSERT_TRUE(silent.waitFor(1)) << "the device request at start";
    long t0 = static_cast<long>(qv_time());
    post(new EventOffHookUnauthed(3, 0));
    ASSERT_TRUE(silent.waitFor(2));
    for (size_t n : {4u, 6u}) {
        advance(2);
        ASSERT_TRUE(silent.waitFor(n));  // the off-hook and the device request again
    }
    advance(2);
    ASSERT_TRUE(pump([&] { return log->count(Event::PHONE_OFF_HOOK, 3, 0) == 1; }));
    EXPECT_EQ(CallControl::CALL_IDLE, status(3, 0));
    EXPECT_EQ(1, logged("Radius::processPendingRequests, Switch Radius server"))
        << "two requests exhausted in one pass switch once";
    EXPECT_EQ(1, Radius::getInstance()->getCurrentServer());
    ASSERT_EQ(1u, port3Auth().size()) << "accepted by server 1";

    std::vector<long> times;
    for (auto const& r : silent.requests())
        if (!find(parseAttrs(r.packet), 5, 7391).empty())
            times.push_back(r.time - t0);
    // At 0, 2 and 4 s on the moved clock, each within the second that the
    // client's loop may take to notice (its wait is one second of real
    // time, which the clock also counts), and one more whole second when a
    // loaded machine lets a real second boundary pass as well.
    ASSERT_EQ(3u, times.size());
    EXPECT_LE(times[0], 1);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_GE(times[i] - times[i - 1], 2) << i;
        EXPECT_LE(times[i] - times[i - 1], 4) << i;
    }
    stopClient();
    EXPECT_EQ(6u, silent.count()) << "nothing more reached the silent server";
}

TEST_F(RadiusFreeradiusTest, BothServersSilent)
{
    RadiusTestServer first(kSecret);
    RadiusTestServer second(kSecret);
    first.setBehaviour(RadiusTestServer::silent);
    second.setBehaviour(RadiusTestServer::silent);
    useServer(0, "127.0.0.1", first.authPort(), first.acctPort(), kSecret);
    useServer(1, "127.0.0.1", second.authPort(), second.acctPort(), kSecret);
    setTiming(2, 3);
    startClient();
    ASSERT_TRUE(first.waitFor(1));
    post(new EventOffHookUnauthed(3, 0));
    ASSERT_TRUE(first.waitFor(2));
    for (int step = 0; step < 6; ++step) {
        advance(2);
        ASSERT_TRUE(pump([&] { return first.count() + second.count() >= size_t(4 + 2 * step) ||
                                      logged("Both Radius servers failed") > 0; }));
    }
    ASSERT_TRUE(waitLogged("Radius::processPendingRequests, Both Radius servers failed", 2));
    EXPECT_EQ(1, logged("Radius::processPendingRequests, Radius authentication retry failed on port 3 ch 0"));
    EXPECT_EQ(0, Radius::getInstance()->getPendingCount()) << "the requests are gone";
    EXPECT_EQ(CallControl::CALL_ENDING, status(3, 0)) << "the line stays parked until on-hook";
    stopClient();
    EXPECT_EQ(6u, first.count());
    EXPECT_EQ(6u, second.count());
}

TEST_F(RadiusFreeradiusTest, NoRetransmissionsMeansOneTransmission)
{
    RadiusTestServer first(kSecret);
    RadiusTestServer second(kSecret);
    first.setBehaviour(RadiusTestServer::silent);
    useServer(0, "127.0.0.1", first.authPort(), first.acctPort(), kSecret);
    useServer(1, "127.0.0.1", second.authPort(), second.acctPort(), kSecret);
    setTiming(2, 0);
    startClient();
    ASSERT_TRUE(first.waitFor(1));
    post(new EventOffHookUnauthed(3, 0));
    ASSERT_TRUE(first.waitFor(2));
    advance(2);
    ASSERT_TRUE(waitLogged("Radius::processPendingRequests, Switch Radius server"));
    advance(2);
    ASSERT_TRUE(waitLogged("Radius::processPendingRequests, Both Radius servers failed", 2));
    stopClient();
    EXPECT_EQ(2u, first.count()) << "the device request and the off-hook, once each";
    EXPECT_EQ(0u, second.count()) << "never to the second server";
}

} // namespace
