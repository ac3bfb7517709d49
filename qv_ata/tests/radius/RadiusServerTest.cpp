// The RADIUS client against the tests' own responder on 127.0.0.1, which
// drops, garbles or delays answers and sends server-initiated requests.
//
// Covers: an accounting start retransmitted after a dropped first one
// (Acct-Delay-Time from the moved clock, a new identifier, a valid RFC 2866
// authenticator), also after the call ended meanwhile; Update (the device
// request again) and CutLine
// (CALL_FAILED_IN_COMM for the port's accounted channel, then the stop);
// the requests that change nothing (wrong authenticator, Update of Length
// 21, CutLine without port or for port 16, a valid request from another
// address, any request while no verification secret is set); a server
// request carrying a pending request's identifier is no answer; an answer
// with a wrong authenticator dropped while the request waits for the right
// one; a reply of 1480 bytes with a 20-character secret; SYS_EXIT ending the
// thread at once with pending requests dropped unsent; sockets that cannot
// be bound (in a network namespace of the test without free ports) leaving
// lines unparked.
// "Changes nothing" is proven by a later round trip on the same socket: the
// client handles datagrams in order, so once the answer after them has been
// handled, so have they.
#include "CallEvents.h"
#include "RadiusClientHarness.h"
#include "RadiusTestUtil.h"
#include "dbgstream.h"

#include <sched.h>
#include <sys/socket.h>

using namespace qvtest;

namespace {

const std::string kSecret = "twenty-characters-ok";  // 20 characters
const std::string kVerify = "update-and-cutline";

bool isDeviceRequest(RadiusTestServer::Request const& r)
{
    return !r.accounting && find(parseAttrs(r.packet), 33, 7391).size() == 1;
}

bool isPortRequest(RadiusTestServer::Request const& r, int code)
{
    return r.packet[0] == code && !find(parseAttrs(r.packet), 5, 7391).empty();
}

class RadiusServerTest : public RadiusClientHarness {
protected:
    static void SetUpTestSuite()
    {
        RadiusClientHarness::SetUpTestSuite();
        dbg.setLogLevel(DEBUG);
    }
    void SetUp() override
    {
        RadiusClientHarness::SetUp();
        server = std::make_unique<RadiusTestServer>(kSecret);
        useServer(0, "127.0.0.1", server->authPort(), server->acctPort(), kSecret);
    }
    void TearDown() override
    {
        RadiusClientHarness::TearDown();
        server.reset();
    }
    void start()
    {
        startClient();
        ASSERT_TRUE(server->waitFor(1)) << "the device request at start";
    }

    // The server accepts every request but the first accounting start,
    // which it drops unanswered.
    void dropFirstAccountingStart()
    {
        // The server's thread runs this until the server is deleted: it
        // holds the server itself, not the member that the tear-down resets.
        RadiusTestServer* self = server.get();
        server->setBehaviour([this, self](RadiusTestServer::Request const& r) {
            if (r.accounting && find(parseAttrs(r.packet), PW_ACCT_STATUS_TYPE).at(0).number() == 1 &&
                startsSeen++ == 0)
                return std::vector<Bytes>{};
            return std::vector<Bytes>{self->accept(r)};
        });
    }

    size_t deviceRequests()
    {
        size_t n = 0;
        for (auto const& r : server->requests())
            n += isDeviceRequest(r);
        return n;
    }
    // An authenticated off-hook of port 5 on its first channel, answered:
    // every datagram the test sent to the client before is handled after it.
    bool roundTrip()
    {
        int before = log->count(Event::PHONE_OFF_HOOK, 5, 0);
        post(new EventOffHookUnauthed(5, 0));
        return pump([&] { return log->count(Event::PHONE_OFF_HOOK, 5, 0) == before + 1; });
    }

    std::unique_ptr<RadiusTestServer> server;
    int startsSeen = 0;
};

TEST_F(RadiusServerTest, DroppedAccountingStartIsSentAgainWithItsDelay)
{
    setTiming(4, 3);
    dropFirstAccountingStart();
    start();
    long t0 = static_cast<long>(qv_time());
    post(new EventCallStarted(true, 3, 0));
    ASSERT_TRUE(server->waitFor(2));
    advance(4);
    ASSERT_TRUE(server->waitFor(3));
    ASSERT_TRUE(waitLogged("Radius accounting accept received for port 3 ch 0"));

    auto requests = server->requests();
    Bytes first = requests[1].packet;
    Bytes second = requests[2].packet;
    uint32_t delay = find(parseAttrs(second), PW_ACCT_DELAY_TIME).at(0).number();
    EXPECT_EQ(0u, find(parseAttrs(first), PW_ACCT_DELAY_TIME).at(0).number());
    EXPECT_GE(delay, 4u);
    EXPECT_LE(long(delay), requests[2].time - t0) << "the time since the call started";
    EXPECT_NE(first[1], second[1]) << "a new identifier";
    EXPECT_EQ(accountingAuthenticator(second, kSecret), Bytes(second.begin() + 4, second.begin() + 20));
    EXPECT_EQ(0, Radius::getInstance()->getPendingCount());
}

TEST_F(RadiusServerTest, StartSentAgainAfterItsCallEndedCountsFromThatCall)
{
    setTiming(4, 3);
    dropFirstAccountingStart();
    start();
    long t0 = static_cast<long>(qv_time());
    post(new EventCallStarted(true, 3, 0));
    advance(2);
    post(new EventCallCompleted(3, 0));  // the stop goes out and is answered
    ASSERT_TRUE(server->waitFor(3));
    advance(2);
    ASSERT_TRUE(server->waitFor(4));
    auto requests = server->requests();
    Bytes again = requests[3].packet;
    ASSERT_EQ(1u, find(parseAttrs(again), PW_ACCT_STATUS_TYPE).at(0).number());
    uint32_t delay = find(parseAttrs(again), PW_ACCT_DELAY_TIME).at(0).number();
    EXPECT_GE(delay, 4u);
    EXPECT_LE(long(delay), requests[3].time - t0) << "counted from the call, which has ended meanwhile";
}

TEST_F(RadiusServerTest, UpdateSendsTheDeviceRequestAgain)
{
    nvram_set(Radius::REQUEST_SECRET_KEY, kVerify.c_str());
    start();
    server->sendToClient(serverRequest(100, {}, kVerify));
    ASSERT_TRUE(pump([&] { return deviceRequests() == 2; }));
    EXPECT_EQ(1, logged("Received Radius Update Request"));
}

TEST_F(RadiusServerTest, CutLineEndsTheAccountedCallOfThePort)
{
    nvram_set(Radius::REQUEST_SECRET_KEY, kVerify.c_str());
    start();
    post(new EventCallStarted(true, 3, 0));
    ASSERT_TRUE(waitLogged("Radius accounting accept received for port 3 ch 0"));
    server->sendToClient(serverRequest(101, attr32(28, 3), kVerify));
    ASSERT_TRUE(pump([&] { return log->count(Event::CALL_FAILED_IN_COMM, 3, 0) == 1; }));
    EXPECT_EQ(0, log->count(Event::CALL_FAILED_IN_COMM, 3, 1)) << "the channel without accounting";
    EXPECT_EQ(1, logged("Received Radius CutLine Request on port 3"));
    ASSERT_TRUE(pump([&] {
        for (auto const& r : server->requests())
            if (r.accounting && find(parseAttrs(r.packet), PW_ACCT_STATUS_TYPE).at(0).number() == 2)
                return true;
        return false;
    })) << "the stop follows the event";
    EXPECT_EQ(Radius::ACCT_NONE, Radius::getInstance()->getAcctState(3, 0));
}

TEST_F(RadiusServerTest, InvalidServerRequestsChangeNothing)
{
    nvram_set(Radius::REQUEST_SECRET_KEY, kVerify.c_str());
    start();
    post(new EventCallStarted(true, 3, 0));
    ASSERT_TRUE(waitLogged("Radius accounting accept received for port 3 ch 0"));

    Bytes wrongDigest = serverRequest(100, {}, kVerify);
    wrongDigest[10] ^= 0x40;
    struct Case {
        char const* name;
        Bytes packet;
        char const* from;
        char const* logText;
    } const cases[] = {
        {"wrong authenticator", wrongDigest, nullptr, "Received invalid digest in Radius Update Request"},
        {"Update of Length 21", serverRequest(100, {0}, kVerify), nullptr,
         "Received invalid length of Radius Update Request"},
        {"CutLine without port", serverRequest(101, {}, kVerify), nullptr, "Received Radius CutLine Request on port 16"},
        {"CutLine for port 16", serverRequest(101, attr32(28, 16), kVerify), nullptr,
         "Received Radius CutLine Request on port 16"},
        {"valid CutLine from another address", serverRequest(101, attr32(28, 3), kVerify), "127.0.0.2",
         "not a configured Radius server"},
        {"valid Update from another address", serverRequest(100, {}, kVerify), "127.0.0.2",
         "not a configured Radius server"},
        {"CutLine with the shared secret", serverRequest(101, attr32(28, 3), kSecret), nullptr,
         "Received invalid digest in Radius CutLine Request"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        int before = logged(c.logText);
        server->sendToClient(c.packet, c.from);
        ASSERT_TRUE(roundTrip());
        EXPECT_EQ(before + 1, logged(c.logText));
        EXPECT_EQ(1u, deviceRequests());
        EXPECT_EQ(0, log->count(Event::CALL_FAILED_IN_COMM));
        EXPECT_EQ(Radius::ACCT_STARTED, Radius::getInstance()->getAcctState(3, 0));
    }
}

TEST_F(RadiusServerTest, WithoutVerificationSecretServerRequestsAreIgnored)
{
    start();
    post(new EventCallStarted(true, 3, 0));
    ASSERT_TRUE(waitLogged("Radius accounting accept received for port 3 ch 0"));
    EXPECT_EQ(1, logged("no verification secret in radius_request_secret"));
    for (std::string const& secret : {std::string(), kVerify}) {
        server->sendToClient(serverRequest(100, {}, secret));
        server->sendToClient(serverRequest(101, attr32(28, 3), secret));
    }
    ASSERT_TRUE(roundTrip());
    EXPECT_EQ(1u, deviceRequests());
    EXPECT_EQ(0, log->count(Event::CALL_FAILED_IN_COMM));
    EXPECT_EQ(0, logged("Received Radius"));
}

TEST_F(RadiusServerTest, ServerRequestIsNeverTakenAsAnAnswer)
{
    nvram_set(Radius::REQUEST_SECRET_KEY, kVerify.c_str());
    std::vector<Bytes> held;
    RadiusTestServer* self = server.get();  // not the member the tear-down resets
    server->setBehaviour([self](RadiusTestServer::Request const& r) {
        if (isPortRequest(r, 1))
            return std::vector<Bytes>{};  // held back; answered by the test
        return std::vector<Bytes>{self->accept(r)};
    });
    start();
    post(new EventOffHookUnauthed(3, 0));
    ASSERT_TRUE(server->waitFor(2));
    Bytes request = server->requests()[1].packet;
    ASSERT_TRUE(isPortRequest(server->requests()[1], 1));

    // Update and CutLine carrying the pending request's identifier, one
    // with a wrong digest, one valid for another port.
    Bytes update = serverRequest(100, {}, "other", 0, request[1]);
    Bytes cutline = serverRequest(101, attr32(28, 9), kVerify, 0, request[1]);
    server->sendToClient(update);
    server->sendToClient(cutline);
    server->sendToClient(reply(request, 2, {}, kSecret));
    ASSERT_TRUE(pump([&] { return log->count(Event::PHONE_OFF_HOOK, 3, 0) == 1; }))
        << "the request still took its answer";
    EXPECT_EQ(1, logged("Received invalid digest in Radius Update Request"));
    EXPECT_EQ(1, logged("Received Radius CutLine Request on port 9"));
}

TEST_F(RadiusServerTest, WrongAuthenticatorIsDroppedAndTheRequestWaits)
{
    RadiusTestServer* self = server.get();  // not the member the tear-down resets
    server->setBehaviour([self](RadiusTestServer::Request const& r) {
        if (!isPortRequest(r, 1))
            return std::vector<Bytes>{self->accept(r)};
        Bytes forged = reply(r.packet, 2, {}, "not-the-secret");
        Bytes otherId = reply(r.packet, 2, {}, kSecret);
        otherId[1] ^= 0x80;
        // Garbled first, then the right answer with a reply near 1500 bytes.
        Bytes attributes;
        while (attributes.size() + 20 + 255 <= 1480)
            attributes = concat(attributes, attr(PW_REPLY_MESSAGE, Bytes(253, 'm')));
        Bytes full = reply(r.packet, 2, attributes, kSecret);
        return std::vector<Bytes>{forged, otherId, Bytes(r.packet.begin(), r.packet.begin() + 19), full};
    });
    start();
    ATACallControl::getInstance()->setStatus(3, 0, CallControl::CALL_DIALING);
    post(new EventOffHookUnauthed(3, 0));
    ASSERT_TRUE(pump([&] { return log->count(Event::PHONE_OFF_HOOK, 3, 0) == 1; }));
    EXPECT_EQ(CallControl::CALL_DIALING, status(3, 0));
    EXPECT_EQ(0, Radius::getInstance()->getPendingCount());
    EXPECT_GE(logged("Radius authentication response error"), 1);
    EXPECT_EQ(2u, server->count()) << "answered without a retransmission";
}

TEST_F(RadiusServerTest, SysExitEndsTheThreadAndDropsPendingRequests)
{
    server->setBehaviour(RadiusTestServer::silent);
    start();
    post(new EventOffHookUnauthed(3, 0));
    post(new EventCallStarted(true, 4, 1));
    ASSERT_TRUE(server->waitFor(3));
    EXPECT_EQ(3, Radius::getInstance()->getPendingCount());
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(stopClient(3000));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
    // The thread is gone with its requests: however far the clock moves,
    // nothing more is sent.
    advance(60);
    post(new EventOffHookUnauthed(3, 0));
    EXPECT_EQ(3u, server->count());
}

TEST_F(RadiusServerTest, WithoutSocketsLinesAreNeverParked)
{
    ConfigManager::getInstance()->load();
    NetworkMonitor::getInstance()->getIntfAddrNow();
    drain();
    log->seen.clear();
    // The client is made on a helper thread inside a network namespace of
    // its own whose only two ephemeral ports are taken, so neither RADIUS
    // socket can be bound. The test's own thread stays where it was.
    Radius* client = nullptr;
    std::string failure;
    std::thread maker([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            failure = "unshare(CLONE_NEWNET) failed";
            return;
        }
        FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
        if (range == nullptr || fputs("40000 40001", range) < 0 || fclose(range) != 0) {
            failure = "cannot narrow the namespace's port range";
            return;
        }
        int blockers[2];
        for (int i = 0; i < 2; ++i) {
            blockers[i] = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in any = loopback(static_cast<unsigned short>(40000 + i), "0.0.0.0");
            if (bind(blockers[i], reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
                failure = "cannot take the namespace's ports";
        }
        if (failure.empty())
            client = Radius::getInstance();
        close(blockers[0]);
        close(blockers[1]);
    });
    maker.join();
    ASSERT_EQ("", failure);
    ASSERT_NE(nullptr, client);

    client->start(PThread::PRIORITY_NORMAL);
    EXPECT_EQ(1, logged("Failed to bind Radius Auth socket"));
    post(new EventOffHookUnauthed(3, 0));
    EXPECT_EQ(1, log->count(Event::PHONE_OFF_HOOK, 3, 0)) << "passed on at once";
    EXPECT_EQ(CallControl::CALL_IDLE, status(3, 0));
    post(new EventFlashUnauthed(3, 0));
    EXPECT_EQ(1, log->count(Event::PHONE_FLASH, 3, 0));
    post(new EventCallStarted(true, 3, 0));
    EXPECT_EQ(0, client->getPendingCount());
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(stopClient(3000));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
    EXPECT_EQ(0u, server->count()) << "nothing was sent";
}

} // namespace
