// The signalling thread's registration of one account against a sipp
// registrar, the thread's seconds let pass by moving time (one pass of its
// loop per second moved): after a 503 with Retry-After the next REGISTER
// waits that many seconds, after a 403 the configured retry wait; after a
// 423 the next REGISTER and the message-waiting SUBSCRIBE ask for the
// registrar's Min-Expires; a refused primary sends the account to its
// failover server, and with prefer-primary the refresh returns to the
// primary. sipp checks what arrives, and in which order. With a registrar
// of the test's own: NAT keep-alives, nothing sent while the link is down,
// registration again after link-up and after an address change (which
// waits while a call is up). With stund in a namespace of the test: a STUN
// check of a running stack's socket while sipp sends it OPTIONS.
#include "ClockWait.h"
#include "ConfigManager.h"
#include "EventManager.h"
#include "EventRecorder.h"
#include "IdleLines.h"
#include "LoopbackSocket.h"
#include "NetworkMonitor.h"
#include "PeerScript.h"
#include "Poll.h"
#include "Process.h"
#include "SIPStack.h"
#include "SippPeer.h"
#include "SigCallLines.h"
#include "SipSigControl.h"
#include "STUN.h"
#include "SystemEvents.h"
#include "TestNetns.h"
#include "TestRoot.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::string logText()
{
    return qvtest::readFile(qv_log_file());
}

int count(std::string const& text, std::string const& needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

std::string scenario(std::string const& steps)
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n" + steps +
           "</scenario>\n";
}

// A request of this method whose Expires must match the expression.
std::string expect(std::string const& method, std::string const& expiresRegexp)
{
    return "  <recv request=\"" + method + "\">\n    <action>\n      <ereg regexp=\"" + expiresRegexp +
           "\" search_in=\"hdr\" header=\"Expires:\" check_it=\"true\" assign_to=\"e\"/>\n"
           "      <log message=\"" + method + " Expires [$e]\"/>\n    </action>\n  </recv>\n";
}

bool eventually(std::function<bool()> const& done, int ms = 5000)
{
    return qvtest::eventually(done, ms, 20);
}

const char* const ATTEMPT = "SigCtrl::performRegistration: Transaction got code";
// A REGISTER of account 5 answered with 200.
const char* const GRANTED = "SigCtrl::performRegistration: Transaction got code 0 status 200 account 5 ";

class RegistrationLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        dispatcher = std::make_unique<qvtest::BusDispatcher>(qvtest::BusDispatcher::BUS_ONLY);
    }

    void TearDown() override
    {
        endRun();
        dispatcher.reset();
    }

    // Stops the thread of a run (it ends at its next pause and deletes the
    // object) and puts the store and the clocks back.
    void endRun()
    {
        if (started) {
            if (SipSigControl* control = SipSigControl::getInstance(); control != nullptr)
                control->stop();
            for (int i = 0; i < 500 && logText().find("SigControl exits", logFrom) == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (int i = 0; i < 500 && SipSigControl::isReady(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // A thread still in a pass keeps its object (it deletes it
            // itself when it ends).
            if (SipSigControl::isReady()) {
                ADD_FAILURE() << "the signalling thread did not end";
                started = false;
                return;
            }
        }
        started = false;
        SipSigControl::deleteInstance();
        ConfigManager::deleteInstance();
        for (auto const& kv : keys)
            nvram_unset(kv.first);
        nvram_commit();
        keys.clear();
        qv_clock_reset();
        seconds = 0;
    }

    // Account 5 against the registrar with these keys; the thread started.
    void run(int registrarPort, std::vector<std::pair<char const*, std::string>> const& extra)
    {
        // A fixed local port: a retry after a failure draws a new random
        // one, and sipp answers a call where it first came from. Account 5
        // has the profile's port + 10.
        int sipPort = qvtest::freeLoopbackPort(SOCK_DGRAM) - 10;
        keys = {{"78", "0"},
                {"40", std::to_string(sipPort)},
                {"47", "127.0.0.1:" + std::to_string(registrarPort)},
                {"4065", "1006"},
                {"32", "1"}};
        keys.insert(keys.end(), extra.begin(), extra.end());
        for (auto const& kv : keys)
            nvram_set(kv.first, kv.second.c_str());
        nvram_commit();
        ConfigManager::deleteInstance();
        ConfigManager::getInstance()->load();
        logFrom = logText().size();
        seen = ClockWait::waitsBegun();
        SipSigControl::getInstance()->start(PThread::PRIORITY_NORMAL);
        started = true;
        EXPECT_TRUE(awaitPause());
    }

    // Until the thread waits in its next pause: what it does before is done.
    bool awaitPause()
    {
        bool ok = ClockWait::awaitWaitsBegun(seen + 1, 20000);
        seen = ClockWait::waitsBegun();
        return ok;
    }

    // One second passes: the thread ends its pause, makes its next step and
    // waits again. False when it did not come to wait.
    bool second()
    {
        ClockWait::advance(1);
        ++seconds;
        return awaitPause();
    }

    // Seconds moved until the log holds n attempts (REGISTER outcomes), or
    // -1 when that did not come within limit seconds.
    int secondsUntilAttempts(int n, int limit)
    {
        while (count(logText().substr(logFrom), ATTEMPT) < n) {
            if (seconds >= limit || !second())
                return -1;
        }
        return seconds;
    }

    std::string since() { return logText().substr(logFrom); }

    // Seconds move until done() holds (false when it does not within
    // limit seconds). A pass whose REGISTER got its 2xx marks the account
    // through the bus, on another thread: that is waited for before the
    // next second, which could otherwise find the account unregistered
    // past its retry wait and set it up anew.
    bool untilRegistered(std::function<bool()> const& done, int limit)
    {
        int granted = count(since(), GRANTED);
        while (!done() && seconds < limit) {
            if (!second())
                return false;
            int now = count(since(), GRANTED);
            if (now > granted) {
                granted = now;
                eventually(done, 20000);
            }
        }
        return done();
    }

    std::vector<std::pair<char const*, std::string>> keys;
    std::unique_ptr<qvtest::BusDispatcher> dispatcher;
    bool started = false;
    unsigned long seen = 0;
    size_t logFrom = 0;
    int seconds = 0;
};

// A failure with Retry-After, or a 403: the next REGISTER waits that long
// (counted in passes of the loop, one a second), then goes and is granted.
// A refresh answered 200 without Contact grants no binding: the account is
// unregistered and the next REGISTER waits the retry wait, as after a
// failure.
TEST_F(RegistrationLoop, TheNextAttemptWaitsRetryAfterOrTheRetryWait)
{
    std::string const grant = "  <recv request=\"REGISTER\"/>\n" +
                              qvtest::sippReply("200 OK", "[last_Contact:]\nExpires: 60\n");
    struct Row {
        char const* name;
        std::string status;
        std::string headers;
        char const* retryWait;  // key 138
        int wait;               // seconds without REGISTER
        bool refresh;           // the answer is to the refresh of a granted binding
    } const rows[] = {
        {"503 Retry-After 5", "503 Service Unavailable", "Retry-After: 5\n", "20", 5, false},
        {"403", "403 Forbidden", "", "3", 3, false},
        {"503 Retry-After 12", "503 Service Unavailable", "Retry-After: 12\n", "3", 12, false},
        {"refresh answered 200 without Contact", "200 OK", "Expires: 60\n", "3", 3, true},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        endRun();
        qvtest::SippPeer registrar;
        ASSERT_TRUE(registrar.start(qvtest::root() + "/sipp-loop-" + std::to_string(&row - rows), "registrar.xml",
                                    scenario((row.refresh ? grant : std::string()) +
                                             "  <recv request=\"REGISTER\"/>\n" +
                                             qvtest::sippReply(row.status, row.headers) + grant)))
            << registrar.error;
        run(registrar.port, {{"138", row.retryWait}});
        int attempt = row.refresh ? 2 : 1;
        // The start-up REGISTER has its answer once the thread pauses; its
        // grant is marked through the bus, on another thread, which is waited
        // for before seconds move on (a pass could otherwise find the account
        // unregistered past its retry wait and set it up anew). A grant of
        // 60 s is refreshed after 30.
        if (row.refresh) {
            ASSERT_TRUE(eventually([] { return SipSigControl::getInstance()->getRegistered(5); }, 20000))
                << since();
        }
        int failed = secondsUntilAttempts(attempt, row.refresh ? 40 : 10);
        ASSERT_GE(failed, 0) << since();
        EXPECT_NE(std::string::npos, since().find("status " + row.status.substr(0, 3))) << since();
        EXPECT_TRUE(eventually([] { return !SipSigControl::getInstance()->getRegistered(5); }));
        EXPECT_EQ("Not Registered", std::string(nvram_get(":4926") ? nvram_get(":4926") : ""));
        int next = secondsUntilAttempts(attempt + 1, failed + row.wait + 10);
        ASSERT_GE(next, 0) << since();
        EXPECT_GE(next - failed, row.wait) << "no REGISTER before the wait is over";
        EXPECT_LE(next - failed, row.wait + 1) << "the REGISTER right after the wait";
        EXPECT_TRUE(eventually([] { return SipSigControl::getInstance()->getRegistered(5); }));
        EXPECT_EQ(0, registrar.process.wait(10000)) << registrar.file("sipp.out");
    }
}

// The public address of a running stack's socket, found through STUN while
// the stack keeps answering: the whole run in a network namespace of the
// test's own (lo only), with stund as STUN server and NAT traversal by
// STUN. The REGISTER after the start-up is refused, so the stack is set up
// again after the retry wait (time moved) while sipp sends OPTIONS to the
// account's port, one at a time and never twice: every OPTIONS is answered
// 200, and the next REGISTER's Contact carries the mapped address, which
// only the check can give (the WAN address is unknown here: 0.0.0.0).
TEST_F(RegistrationLoop, AStunCheckOfARunningStackLosesNoSipDatagram)
{
    qvtest::TestNetns netns("qvtest-stun-");
    ASSERT_EQ(0u, geteuid()) << "network namespaces need root";
    ASSERT_EQ(0, netns.add()) << "ip netns add " << netns.name();
    ASSERT_EQ(0, netns.ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(netns.enter());
    NetworkMonitor::Halves const wan = NetworkMonitor::getInstance()->getMyWANIPAddr();
    ASSERT_TRUE(wan.half[0] == 0 && wan.half[1] == 0) << "the WAN address must be unknown here";
    qvtest::PeerScript stund("stund", qvtest::makeRootDir("stund-loop"));
    ASSERT_TRUE(stund.start()) << stund.error();
    ASSERT_TRUE(STUN::getInstance()->init("127.0.0.1", static_cast<unsigned short>(stund.port())));

    qvtest::SippPeer registrar;
    {
        qvtest::SippRun options;
        options.extra = {"-trace_logs", "-log_file", qvtest::root() + "/sipp-stun-registrar/log"};
        std::string again = "  <recv request=\"REGISTER\">\n    <action>\n"
                            "      <ereg regexp=\"sip:1006@127\\.0\\.0\\.1:[0-9]+\" search_in=\"hdr\" "
                            "header=\"Contact:\" check_it=\"true\" assign_to=\"contact\"/>\n"
                            "      <log message=\"Contact [$contact]\"/>\n    </action>\n  </recv>\n";
        ASSERT_TRUE(registrar.start(qvtest::root() + "/sipp-stun-registrar", "registrar.xml",
                                    scenario("  <recv request=\"REGISTER\"/>\n" +
                                             qvtest::sippReply("403 Forbidden") + again +
                                             qvtest::sippReply("200 OK", "[last_Contact:]\nExpires: 60\n")),
                                    options))
            << registrar.error;
    }
    run(registrar.port, {{"52", "1"}, {"76", "127.0.0.1:" + std::to_string(stund.port())}, {"138", "3"}});
    SipSigControl* control = SipSigControl::getInstance();
    // The stacks are set up (their sockets checked before they run: each
    // check's waits take some of the seconds moved) and started, then the
    // first REGISTER is refused.
    while (!SipSigControl::isSipStackReady() && seconds < 200)
        ASSERT_TRUE(second()) << since();
    int failed = secondsUntilAttempts(1, seconds + 20);
    ASSERT_GE(failed, 0) << since();
    unsigned short stackPort = control->getSipStack(5)->getLocalPort();

    // OPTIONS throughout, 40 a second, each sent once and answered within 5 s.
    qvtest::SippPeer sender;
    {
        qvtest::SippRun options;
        options.calls = 400;
        options.extra = {"-r", "40", "-nr", "127.0.0.1:" + std::to_string(stackPort)};
        std::string steps = "  <send><![CDATA[\n"
                            "OPTIONS sip:1006@[remote_ip]:[remote_port] SIP/2.0\n"
                            "Via: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
                            "From: <sip:sender@[local_ip]:[local_port]>;tag=[pid]-[call_number]\n"
                            "To: <sip:1006@[remote_ip]:[remote_port]>\n"
                            "Call-ID: [call_id]\n"
                            "CSeq: 1 OPTIONS\n"
                            "Max-Forwards: 70\n"
                            "Content-Length: 0\n\n]]></send>\n"
                            "  <recv response=\"200\" timeout=\"5000\"/>\n";
        ASSERT_TRUE(sender.start(qvtest::root() + "/sipp-stun-options", "options.xml", scenario(steps), options))
            << sender.error;
    }
    std::string const answered = "Received SIP request OPTIONS";
    ASSERT_TRUE(eventually([&] { return count(since(), answered) >= 3; }, 20000)) << since();

    // The retry wait passes: the stack is set up again, its socket checked
    // through STUN while it runs; then the REGISTER goes.
    int next = secondsUntilAttempts(2, failed + 20);
    ASSERT_GE(next, 0) << since();
    ASSERT_TRUE(eventually([&] { return control->getRegistered(5); })) << since();
    // The OPTIONS went on past the check.
    size_t secondAttempt = since().find(ATTEMPT, since().find(ATTEMPT) + 1);
    EXPECT_TRUE(eventually([&] { return since().find(answered, secondAttempt) != std::string::npos; }, 20000))
        << "the OPTIONS ended before the check";

    EXPECT_EQ(0, sender.process.wait(60000)) << "an OPTIONS went unanswered: " << sender.file("sipp.out");
    EXPECT_EQ(0, registrar.process.wait(10000)) << registrar.file("sipp.out");
    EXPECT_NE(std::string::npos,
              registrar.file("log").find("Contact sip:1006@127.0.0.1:" + std::to_string(stackPort) + "\n"))
        << registrar.file("log");
    endRun();
    STUN::deleteInstance();
    stund.stop();
    netns.leave();
}

// 423 with Min-Expires 600: the next REGISTER asks for 600 s and so does
// the message-waiting SUBSCRIBE that follows the registration.
TEST_F(RegistrationLoop, MinExpiresReachesTheRegisterAndTheSubscribe)
{
    // Two calls: the registration (REGISTER, 423, REGISTER, 200) and the
    // subscription, told apart by their first request.
    qvtest::SippPeer registrar;
    qvtest::SippRun runOptions;
    runOptions.calls = 2;
    runOptions.extra = {"-trace_logs", "-log_file", qvtest::root() + "/sipp-423/log"};
    std::string firstRegister = expect("REGISTER", "^ *60 *$");
    firstRegister.replace(firstRegister.find(">"), 1, " optional=\"true\" next=\"register\">");
    ASSERT_TRUE(registrar.start(qvtest::root() + "/sipp-423", "registrar.xml",
                                scenario(firstRegister + expect("SUBSCRIBE", "^ *600 *$") +
                                         qvtest::sippReply("200 OK", "Contact: <sip:vm@127.0.0.1>\nExpires: 600\n",
                                                           "done") +
                                         "  <label id=\"register\"/>\n" +
                                         qvtest::sippReply("423 Interval Too Brief", "Min-Expires: 600\n") +
                                         expect("REGISTER", "^ *600 *$") +
                                         qvtest::sippReply("200 OK", "[last_Contact:]\nExpires: 600\n") +
                                         "  <label id=\"done\"/>\n"),
                                runOptions))
        << registrar.error;
    run(registrar.port, {{"138", "2"}, {"99", "1"}});
    // The answers' events reach the object on the bus, on another thread:
    // no time moves before they are in.
    SipSigControl* control = SipSigControl::getInstance();
    ASSERT_GE(secondsUntilAttempts(1, 10), 0) << since();
    ASSERT_TRUE(eventually([&] { return control->getRegExpires(5) == 600; })) << since();
    ASSERT_GE(secondsUntilAttempts(2, 40), 0) << since();
    ASSERT_TRUE(eventually([&] { return control->getRegistered(5); })) << since();
    // The subscription goes out in the first pass that finds the account
    // registered: the pass of the REGISTER's 2xx itself when the bus marked
    // the account before the pass went on, else the next one. Its grant is
    // marked through the bus too, which is waited for before seconds move
    // on (a pass could otherwise find no grant and subscribe again).
    if (since().find("SigCtrl::performMWISubscription: Transaction got code") == std::string::npos) {
        ASSERT_TRUE(second()) << since();
    }
    EXPECT_TRUE(eventually([&] { return control->getMwiRefreshTime(5) != 0; })) << since();
    EXPECT_EQ(600, control->getRegExpires(5));
    EXPECT_EQ(0, registrar.process.wait(10000)) << registrar.file("sipp.out") << registrar.file("log");
}

// A registrar of the test's own on a TCP socket: refuses connections until
// it listens, then answers one REGISTER with 200 (granted 60 s) and keeps
// the request's text.
class PrimaryRegistrar {
public:
    PrimaryRegistrar() { socket = qvtest::loopbackSocket(SOCK_STREAM, port); }
    ~PrimaryRegistrar()
    {
        if (connection >= 0)
            close(connection);
        if (socket >= 0)
            close(socket);
    }
    bool listening() { return ::listen(socket, 4) == 0; }
    // A connection waits to be accepted.
    bool knocked()
    {
        pollfd p = {socket, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    // Accepts, reads one request and answers it.
    bool answer()
    {
        connection = accept(socket, nullptr, nullptr);
        if (connection < 0)
            return false;
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p = {connection, POLLIN, 0};
            char buffer[4096];
            if (poll(&p, 1, 5000) != 1)
                return false;
            ssize_t n = recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            request.append(buffer, static_cast<size_t>(n));
        }
        std::string reply = "SIP/2.0 200 OK\r\n";
        for (char const* name : {"Via:", "From:", "To:", "Call-ID:", "CSeq:", "Contact:"}) {
            size_t at = request.find(std::string("\r\n") + name);
            if (at == std::string::npos)
                return false;
            size_t end = request.find("\r\n", at + 2);
            reply += request.substr(at + 2, end - at - 2);
            if (std::string(name) == "To:")
                reply += ";tag=primary1";
            reply += "\r\n";
        }
        reply += "Expires: 60\r\nContent-Length: 0\r\n\r\n";
        return send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
    }

    unsigned short port = 0;
    int socket = -1;
    int connection = -1;
    std::string request;
};

// Over TCP a primary that refuses the connection sends the account to its
// failover server (sipp), where it registers, "Not Registered" until then;
// with prefer-primary on, the first refresh while on the failover server
// goes to the primary again.
TEST_F(RegistrationLoop, FailsOverAndTheRefreshReturnsToThePrimary)
{
    PrimaryRegistrar primary;
    ASSERT_GE(primary.socket, 0);
    qvtest::SippPeer failover;
    qvtest::SippRun tcp;
    tcp.tcp = true;
    ASSERT_TRUE(failover.start(qvtest::root() + "/sipp-failover", "registrar.xml",
                               scenario("  <recv request=\"REGISTER\"/>\n" +
                                        qvtest::sippReply("200 OK", "[last_Contact:]\nExpires: 60\n")),
                               tcp))
        << failover.error;
    run(primary.port, {{"130", "1"},
                       {"47", "127.0.0.1:" + std::to_string(primary.port)},
                       {"967", "127.0.0.1:" + std::to_string(failover.port)},
                       {"4567", "1"},
                       {"138", "1"}});
    SipSigControl* control = SipSigControl::getInstance();
    // The first REGISTER: the primary refuses the connection.
    ASSERT_GE(secondsUntilAttempts(1, 10), 0) << since();
    EXPECT_NE(std::string::npos, since().find("cannot connect to - 127.0.0.1:" + std::to_string(primary.port)));
    EXPECT_EQ("Not Registered", std::string(nvram_get(":4926") ? nvram_get(":4926") : ""));
    std::string failoverUrl = "127.0.0.1:" + std::to_string(failover.port);
    // The failover rewrites the text on the bus's thread, under the stack
    // lock: it is read under that lock.
    auto proxyUrl = [&] {
        SipSigControl::HeldStack stack = control->holdSipStack(5);
        if (!stack)
            return std::string();
        stack->lock();
        std::string url = stack->getProxyUrl() != nullptr ? stack->getProxyUrl() : "";
        stack->unlock();
        return url;
    };
    ASSERT_TRUE(eventually([&]() -> bool { return proxyUrl() == failoverUrl; })) << proxyUrl();
    // Registered there after the retry wait.
    ASSERT_TRUE(untilRegistered([&] { return control->getRegistered(5); }, 20)) << since();
    ASSERT_TRUE(eventually([&] { return control->getRegRefreshTime(5) != 0; }));
    EXPECT_EQ(0, failover.process.wait(10000)) << failover.file("sipp.out");

    // Granted 60 s: the refresh is due 30 s later, at the primary. It is
    // due on the uptime clock, on which the real seconds of the passes below
    // count as well as the moved ones (several on a loaded machine).
    EXPECT_NE(std::string::npos, since().find("Account 5 registered, tried 0; Next reg in 30 seconds")) << since();
    long due = control->getRegRefreshTime(5);
    ASSERT_TRUE(primary.listening());
    int registeredAt = seconds;
    // The pass that connects waits for the answer: each second ends when
    // the thread pauses again or the primary is called.
    bool knocked = false;
    while (!knocked && seconds < registeredAt + 40) {
        ClockWait::advance(1);
        ++seconds;
        for (int i = 0; i < 2000 && !knocked && ClockWait::waitsBegun() <= seen; ++i) {
            knocked = primary.knocked();
            if (!knocked)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        seen = ClockWait::waitsBegun();
    }
    ASSERT_TRUE(knocked) << since();
    EXPECT_GE(qv_uptime(), due) << "not before it was due, " << seconds - registeredAt << " s moved";
    ASSERT_TRUE(primary.answer()) << primary.request;
    EXPECT_EQ(0u, primary.request.find("REGISTER ")) << primary.request;
    EXPECT_TRUE(awaitPause());
    EXPECT_TRUE(eventually([&] { return control->getRegistered(5); }));
}

// A registrar of the test's own on a UDP socket: answers every REGISTER
// with 200 (granted 60 s) and counts REGISTERs and 20-byte STUN Binding
// Requests (keep-alives). sync() returns once everything sent to it before
// has been read.
class UdpRegistrar {
public:
    UdpRegistrar()
    {
        socket = qvtest::loopbackSocket(SOCK_DGRAM, port);
        reader = std::thread([this] { loop(); });
    }
    ~UdpRegistrar()
    {
        poke("STOP");
        reader.join();
        close(socket);
    }
    bool sync()
    {
        int before = syncs.load();
        poke("SYNC");
        for (int i = 0; i < 500 && syncs.load() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return syncs.load() > before;
    }

    unsigned short port = 0;
    std::atomic<int> registers{0};
    std::atomic<int> keepAlives{0};
    std::atomic<int> others{0};

private:
    void poke(char const* what)
    {
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(s, what, strlen(what), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        close(s);
    }
    void loop()
    {
        for (;;) {
            char buffer[4096];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0)
                continue;
            std::string text(buffer, static_cast<size_t>(n));
            if (text == "STOP")
                return;
            if (text == "SYNC") {
                syncs.fetch_add(1);
            } else if (n == 20 && buffer[0] == 0 && buffer[1] == 1) {
                keepAlives.fetch_add(1);
            } else if (text.compare(0, 9, "REGISTER ") == 0) {
                registers.fetch_add(1);
                std::string reply = "SIP/2.0 200 OK\r\n";
                for (char const* name : {"Via:", "From:", "To:", "Call-ID:", "CSeq:", "Contact:"}) {
                    size_t at = text.find(std::string("\r\n") + name);
                    if (at == std::string::npos)
                        continue;
                    size_t end = text.find("\r\n", at + 2);
                    reply += text.substr(at + 2, end - at - 2);
                    if (std::string(name) == "To:")
                        reply += ";tag=udp1";
                    reply += "\r\n";
                }
                reply += "Expires: 60\r\nContent-Length: 0\r\n\r\n";
                sendto(socket, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            } else {
                others.fetch_add(1);
            }
        }
    }

    int socket = -1;
    std::atomic<int> syncs{0};
    std::thread reader;
};

// What call control tells of the lines: busy or not.
class BusyLines : public qvtest::IdleLines {
public:
    bool isBusy() override { return busy.load(); }
    std::atomic<bool> busy{false};
};

// NAT keep-alives over UDP (a STUN Binding Request every keep-alive
// interval), then the network monitor's events: with the link down nothing
// leaves, not even the refresh that falls due; after link-up the stacks are
// set up again and register again; an address change waits while a call
// is up and re-registers once the lines are idle.
TEST_F(RegistrationLoop, KeepAlivesLinkDownAndAddressChange)
{
    UdpRegistrar registrar;
    // Outlives a failed run's thread, which the fixture stops after the body.
    static BusyLines lines;
    lines.busy.store(false);
    SipSigControl::setCallLines(&lines);
    run(registrar.port, {{"52", "2"}, {"84", "10"}, {"138", "1"}});
    SipSigControl* control = SipSigControl::getInstance();
    ASSERT_TRUE(untilRegistered([&] { return control->getRegistered(5); }, 10)) << since();
    ASSERT_TRUE(eventually([&] { return control->getRegRefreshTime(5) != 0; }));

    // Keep-alives: one every 10 s (the refresh is 30 s away).
    ASSERT_TRUE(registrar.sync());
    int keepAlives = registrar.keepAlives.load();
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(second());
    ASSERT_TRUE(registrar.sync());
    EXPECT_GE(registrar.keepAlives.load() - keepAlives, 2);
    EXPECT_LE(registrar.keepAlives.load() - keepAlives, 3);
    EXPECT_EQ(1, registrar.registers.load());
    EXPECT_EQ(0, registrar.others.load());

    // Link down: a minute passes, nothing leaves.
    EventManager::getInstance()->postEvent(new EventLinkDown());
    ASSERT_TRUE(eventually([&] { return control->getLinkDown(); }));
    ASSERT_TRUE(registrar.sync());
    int registers = registrar.registers.load();
    keepAlives = registrar.keepAlives.load();
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(second());
    ASSERT_TRUE(registrar.sync());
    EXPECT_EQ(registers, registrar.registers.load()) << "no REGISTER while the link is down";
    EXPECT_EQ(keepAlives, registrar.keepAlives.load()) << "no keep-alive while the link is down";

    // Link up: set up again, registered again.
    EventManager::getInstance()->postEvent(new EventLinkUp());
    ASSERT_TRUE(eventually([&] { return !control->getLinkDown(); }));
    int upAt = seconds;
    ASSERT_TRUE(untilRegistered(
                    [&] { return registrar.registers.load() > registers && control->getRegistered(5); }, upAt + 10))
        << since();
    EXPECT_LE(seconds - upAt, 3);

    // An address change while a call is up waits for the call to end.
    lines.busy.store(true);
    unsigned short address[2] = {0x7f00, 0x0001};
    EventManager::getInstance()->postEvent(new EventPublicIPChange(address));
    ASSERT_TRUE(eventually([&] { return control->getIpChanged(); }));
    ASSERT_TRUE(registrar.sync());
    registers = registrar.registers.load();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(second());
    ASSERT_TRUE(registrar.sync());
    EXPECT_EQ(registers, registrar.registers.load()) << "nothing set up again during the call";
    EXPECT_TRUE(control->getIpChanged());
    std::string const waits = "Network changed; the stacks are set up again once no port is busy";
    std::string const ends = "No port is busy; the stacks are set up again after the network change";
    size_t at = since().find(waits);
    EXPECT_NE(std::string::npos, at) << since();
    EXPECT_EQ(std::string::npos, since().find(waits, at + 1)) << "the wait is logged once";
    lines.busy.store(false);
    int idleAt = seconds;
    ASSERT_TRUE(untilRegistered(
                    [&] { return registrar.registers.load() > registers && control->getRegistered(5); }, idleAt + 10))
        << since();
    EXPECT_FALSE(control->getIpChanged());
    EXPECT_LE(seconds - idleAt, 3);
    EXPECT_NE(std::string::npos, since().find(ends)) << since();
    endRun();
    SipSigControl::setCallLines(nullptr);
}

// Over TCP the keep-alive is a blank line pair (CR LF CR LF) on the
// registrar's connection, every keep-alive interval.
TEST_F(RegistrationLoop, KeepAlivesOverTcpAreBlankLines)
{
    PrimaryRegistrar registrar;
    ASSERT_GE(registrar.socket, 0);
    ASSERT_TRUE(registrar.listening());
    run(registrar.port, {{"130", "1"}, {"52", "2"}, {"84", "10"}, {"138", "1"}});
    SipSigControl* control = SipSigControl::getInstance();
    // The start-up REGISTER waits for the answer: each second ends when the
    // thread pauses again or the registrar is called.
    bool knocked = false;
    while (!knocked && seconds < 10) {
        ClockWait::advance(1);
        ++seconds;
        for (int i = 0; i < 2000 && !knocked && ClockWait::waitsBegun() <= seen; ++i) {
            knocked = registrar.knocked();
            if (!knocked)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        seen = ClockWait::waitsBegun();
    }
    ASSERT_TRUE(knocked) << since();
    ASSERT_TRUE(registrar.answer()) << registrar.request;
    ASSERT_TRUE(awaitPause());
    ASSERT_TRUE(eventually([&] { return control->getRegistered(5) && control->getRegRefreshTime(5) != 0; }));

    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(second());
    std::string received;
    for (;;) {
        pollfd p = {registrar.connection, POLLIN, 0};
        if (poll(&p, 1, 300) != 1)
            break;
        char buffer[256];
        ssize_t n = recv(registrar.connection, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<size_t>(n));
    }
    // Nothing but keep-alives, one every 10 s.
    size_t pairs = received.size() / 4;
    std::string expected;
    for (size_t i = 0; i < pairs; ++i)
        expected += "\r\n\r\n";
    EXPECT_EQ(expected, received);
    EXPECT_GE(pairs, 2u);
    EXPECT_LE(pairs, 3u);
}

} // namespace
