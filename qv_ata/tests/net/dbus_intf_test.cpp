// The D-Bus signal interface, without a bus and on a private dbus-daemon
// (scripts/peers/dbus) watched by dbus-monitor.
//
// Covers: no DBUS_SYSTEM_BUS_ADDRESS (no connection attempt, senders do
// nothing, run() false); the filter's table (members, arguments, handled or
// not, log lines, the network monitor calls); the "ipchange" hand-over to
// call control (early signals held, one re-read); the signals sent as
// dbus-monitor sees them; "netstop" and "ipchange" sent with dbus-send reach
// the network monitor from root, and not from another user (bus policy);
// the retry while the bus is not up yet, and giving up after ten attempts
// (the pauses between attempts pass as the test moves time).
#include "ClockWait.h"
#include "ConfigManager.h"
#include "DBusIntf.h"
#include "NetworkMonitor.h"
#include "PThread.h"
#include "TestRoot.h"
#include "dbgstream.h"
#include "monitor_test_util.h"
#include "nvram.h"

#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <sys/stat.h>

namespace {

// Object path and interface for the signals built in this process and for those sent with
// dbus-send. The filter matches on the interface as well as the member: the table's "ipchange" row
// under another interface is left unhandled and unlogged.
const char* const PATH = "/com/quorvantel/dbus/app";
const char* const IFACE = "com.quorvantel.dbus.signal";

class DBusTest : public ::testing::Test {
protected:
    // The log level must be DEBUG because several tests count DEBUG lines. The WAN device is set
    // to loopback before the configuration loads, and the tests later expect the address
    // 0x7f000001, which is 127.0.0.1.
    void SetUp() override
    {
        dbg.setLogLevel(DEBUG);
        nvram_set("wan_device", "lo");
        ConfigManager::getInstance()->load();
        recorder = std::make_unique<qvtest::NetEventRecorder>();
    }
    // The bus interface and the network monitor go before the recorder. Deleting the singletons
    // makes the next test's getInstance() start afresh, with a new connection attempt and no IP
    // change state carried over; clearing the address keeps a private bus from leaking into a test
    // that expects none.
    void TearDown() override
    {
        DBusIntf::deleteInstance();
        NetworkMonitor::deleteInstance();
        recorder.reset();
        ConfigManager::deleteInstance();
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    std::vector<std::string> logSince(size_t from)
    {
        std::vector<std::string> out;
        for (auto const& l : qvtest::logLinesSince(from))
            out.push_back(qvtest::logText(l));
        return out;
    }
    int logCount(size_t from, std::string const& text) { return qvtest::logCount(from, text); }

    std::unique_ptr<qvtest::NetEventRecorder> recorder;
};

// The kind selects what makeSignal appends. The text is read only for STRING, so the other kinds
// may leave it null; UINT32 sends a fixed number, which gives the filter an argument of the wrong
// type.
struct Arg {
    enum Kind { NONE, STRING, UINT32 } kind;
    char const* text;
};

// Returns a message whose one reference belongs to the caller; filter() drops it. libdbus takes
// the address of each value to append, so a string is passed as a pointer to its char pointer.
DBusMessage* makeSignal(char const* iface, char const* member, Arg arg)
{
    DBusMessage* m = dbus_message_new_signal(PATH, iface, member);
    if (arg.kind == Arg::STRING)
        dbus_message_append_args(m, DBUS_TYPE_STRING, &arg.text, DBUS_TYPE_INVALID);
    if (arg.kind == Arg::UINT32) {
        dbus_uint32_t v = 7;
        dbus_message_append_args(m, DBUS_TYPE_UINT32, &v, DBUS_TYPE_INVALID);
    }
    return m;
}

// Calls the filter directly with a null connection, so no bus is needed. getInstance() creates the
// interface if none exists yet, so the bus address must be set or unset before the first call. The
// message is consumed and must not be used afterwards.
DBusHandlerResult filter(DBusMessage* m)
{
    DBusHandlerResult r = DBusIntf::signal_filter(nullptr, m, DBusIntf::getInstance());
    dbus_message_unref(m);
    return r;
}

} // namespace

TEST_F(DBusTest, WithoutBusAddressRunsWithoutDBusAtOnce)
{
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Marked before the interface is created, so that the lines logged while it starts count. The
    // single "running without D-Bus" expected below covers both getInstance() calls.
    size_t log = qvtest::logSize();
    DBusIntf* bus = DBusIntf::getInstance();
    ASSERT_NE(nullptr, bus);
    EXPECT_FALSE(bus->isConnected());
    EXPECT_EQ(bus, DBusIntf::getInstance()) << "no second attempt";
    EXPECT_FALSE(bus->run());
    EXPECT_EQ(-1, bus->getUnixFd());
    bus->sendBoot(1);
    bus->sendSigTerm(15);
    bus->sendIPAddr("10.0.0.1");
    // The result is 1 even though no signal was held; the log line checked at the end tells this
    // case from a real hand-over, which returns 1 too.
    EXPECT_EQ(1, bus->processIPChangeNow());

    auto lines = logSince(log);
    EXPECT_EQ(0, logCount(log, "Failed to connect to Message Bus")) << ::testing::PrintToString(lines);
    EXPECT_EQ(1, logCount(log, "running without D-Bus")) << ::testing::PrintToString(lines);
    EXPECT_EQ(0, logCount(log, "Send GUI IP")) << "nothing is sent without a bus";
    EXPECT_EQ(1, logCount(log, "DEBUG: DBusIntf::processIPChangeNow, no IP change signal to be sent"));
}

TEST_F(DBusTest, FilterTable)
{
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    DBusIntf::getInstance()->processIPChangeNow();  // "ipchange" acts at once
    const auto H = DBUS_HANDLER_RESULT_HANDLED;
    const auto N = DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // One signal and all its expected effects. A wrong or absent argument to "ipchange" or
    // "netstop" is still logged as received, but gives N and no event. An empty string is enough
    // for "netstop", while "zeon" depends on the text: "GOUF" is handled, "ZAKU" is not.
    struct Case {
        char const* iface;
        char const* member;
        Arg arg;
        DBusHandlerResult result;
        char const* logged;  // a line expected, or null
        int linkDown;
        int ipChange;
    } const cases[] = {
        {IFACE, "ipchange", {Arg::STRING, "x"}, H, "INFO: DBusIntf::signal_filter, Received IP change signal", 0, 1},
        {IFACE, "ipchange", {Arg::NONE, nullptr}, N, "INFO: DBusIntf::signal_filter, Received IP change signal", 0, 0},
        {IFACE, "ipchange", {Arg::UINT32, nullptr}, N, "INFO: DBusIntf::signal_filter, Received IP change signal", 0, 0},
        {IFACE, "netstop", {Arg::STRING, ""}, H, "INFO: DBusIntf::signal_filter, Received network stop signal", 1, 0},
        {IFACE, "netstop", {Arg::NONE, nullptr}, N, "INFO: DBusIntf::signal_filter, Received network stop signal", 0, 0},
        {IFACE, "zeon", {Arg::STRING, "GOUF"}, H, "DEBUG: GOUF DEBUG ---> THIS IS NO ZAKU", 0, 0},
        {IFACE, "zeon", {Arg::STRING, "ZAKU"}, N, nullptr, 0, 0},
        {IFACE, "control", {Arg::NONE, nullptr}, H, nullptr, 0, 0},
        // Text from outside stays on one log line.
        {IFACE, "control", {Arg::STRING, "up\nINFO: forged"}, H,
         "INFO: DBusIntf::signal_filter, Received control message up?INFO: forged", 0, 0},
        {IFACE, "reloadConfig", {Arg::STRING, "all"}, H,
         "DEBUG: DBusIntf::signal_filter, Received reload configuration message", 0, 0},
        {IFACE, "reloadConfig", {Arg::NONE, nullptr}, N, nullptr, 0, 0},
        {IFACE, "boot", {Arg::STRING, "1"}, N, nullptr, 0, 0},
        {"com.example.other", "ipchange", {Arg::STRING, "x"}, N, nullptr, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.iface) + "." + c.member);
        // Events and log position start anew for each row, so the counts below are per row and not
        // running totals.
        recorder->clear();
        size_t log = qvtest::logSize();
        EXPECT_EQ(c.result, filter(makeSignal(c.iface, c.member, c.arg)));
        auto lines = logSince(log);
        // A null expectation is strict: the row must log nothing at all, as with "control" without
        // an argument, which is handled silently.
        if (c.logged)
            EXPECT_EQ(1, logCount(log, c.logged)) << ::testing::PrintToString(lines);
        else
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        EXPECT_EQ(c.linkDown, recorder->count(Event::NET_WAN_LINK_DOWN));
        EXPECT_EQ(c.ipChange, recorder->count(Event::NET_PUBLIC_IP_CHANGE));
    }

    // A method call with the interface and a member of the table.
    DBusMessage* call = dbus_message_new_method_call(nullptr, PATH, IFACE, "netstop");
    // The call carries a string argument, so a missing argument cannot be why the filter leaves it
    // unhandled.
    char const* text = "x";
    dbus_message_append_args(call, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    EXPECT_EQ(N, filter(call));
    EXPECT_EQ(0, recorder->count(Event::NET_WAN_LINK_DOWN));
}

TEST_F(DBusTest, EarlyIpChangesAreHeldForCallControl)
{
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    DBusIntf* bus = DBusIntf::getInstance();
    // No processIPChangeNow() has run on this new instance, so each of the three signals is
    // handled but only postponed: three log lines, no event yet.
    size_t log = qvtest::logSize();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(DBUS_HANDLER_RESULT_HANDLED, filter(makeSignal(IFACE, "ipchange", {Arg::STRING, "x"})));
    EXPECT_EQ(3, logCount(log, "INFO: DBusIntf::signal_filter, Postponing IP change signal"));
    EXPECT_EQ(0, recorder->count(Event::NET_PUBLIC_IP_CHANGE));

    EXPECT_EQ(1, bus->processIPChangeNow());
    EXPECT_EQ(1, logCount(log, "INFO: DBusIntf::processIPChangeNow, doing IP change"));
    EXPECT_EQ(1, recorder->count(Event::NET_PUBLIC_IP_CHANGE)) << "one re-read for any number of early signals";
    ASSERT_EQ(1u, recorder->addresses.size());
    EXPECT_EQ(0x7f000001u, recorder->addresses[0]);

    // The recorder is not cleared, so the expected 2 is the one combined event plus this immediate
    // one, and the postponed count stays at 3.
    EXPECT_EQ(DBUS_HANDLER_RESULT_HANDLED, filter(makeSignal(IFACE, "ipchange", {Arg::STRING, "x"})));
    EXPECT_EQ(2, recorder->count(Event::NET_PUBLIC_IP_CHANGE)) << "after call control's init: at once";
    EXPECT_EQ(3, logCount(log, "Postponing IP change signal"));
}

// ---------------------------------------------------------------------------
// On a private bus.

class DBusBusTest : public DBusTest {
protected:
    // The address is set before anything calls getInstance(), since the connection is attempted
    // there. If the daemon does not start, the fatal assertion ends SetUp and the test body is
    // skipped.
    void SetUp() override
    {
        DBusTest::SetUp();
        peer = std::make_unique<qvtest::DBusPeer>(qvtest::root() + "/bus");
        ASSERT_TRUE(peer->start()) << "dbus-daemon did not start, see " << qvtest::root() << "/bus";
        setenv("DBUS_SYSTEM_BUS_ADDRESS", peer->address().c_str(), 1);
    }
    // The base teardown comes first so that the interface is deleted while its bus is still
    // running; the daemon goes last.
    void TearDown() override
    {
        DBusTest::TearDown();
        watch.stop();
        peer.reset();
    }

    // Dispatches (as call control's thread does) until done() or about ms.
    template <class F>
    bool pump(F done, int ms)
    {
        // Only the sleeps are counted, so 5000 ms means up to 250 passes and the real time is
        // somewhat longer. Events are drained after each dispatch and before done() looks at them.
        for (int waited = 0; waited < ms; waited += 20) {
            DBusIntf::getInstance()->run();
            recorder->drain();
            if (done())
                return true;
            qvtest::sleepMs(20);
        }
        return false;
    }

    // Returns the exit status of dbus-send. Zero means the signal was sent, not that it was
    // delivered: the calls for the other user also expect 0 although the policy stops two of them.
    int dbusSend(char const* member, char const* arg, uid_t uid = 0)
    {
        return qvtest::runProgram({"/usr/bin/dbus-send", "--bus=" + peer->address(), "--type=signal", PATH,
                                   std::string(IFACE) + "." + member, std::string("string:") + arg},
                                  uid, uid);
    }

    std::unique_ptr<qvtest::DBusPeer> peer;
    qvtest::DBusWatch watch;
};

TEST_F(DBusBusTest, SignalsSentAsTheBusSeesThem)
{
    // The watch starts before the interface connects, so that the first broadcast is not missed.
    ASSERT_TRUE(watch.start(peer->address(), qvtest::root() + "/monitor.out"));
    size_t log = qvtest::logSize();
    DBusIntf* bus = DBusIntf::getInstance();
    ASSERT_TRUE(bus->isConnected());
    EXPECT_EQ(1, logCount(log, "DEBUG: DBusIntf::init, Got system bus"));
    EXPECT_GE(bus->getUnixFd(), 0);

    bus->sendBoot(1);
    bus->sendBoot(2);
    bus->sendLCDGUI(245);
    bus->sendSigTerm(15);
    bus->sendSigTerm(-3);
    bus->sendZeon();
    bus->sendIPAddr("\xff\xfe");  // not UTF-8: cannot be built, nothing sent
    bus->sendIPAddr("10.0.0.1");
    // "ipaddr" is sent last and the bus keeps one sender's order, so once it is seen the whole
    // list can be compared exactly, which also shows that the malformed address left no trace.
    EXPECT_TRUE(watch.waitFor("ipaddr", "10.0.0.1", 5000));
    std::vector<std::pair<std::string, std::string>> expected = {
        {"boot", "1"},    {"boot", "2"},  {"lcdgui", "245"},  {"sigterm", "15"},
        {"sigterm", "-3"}, {"zeon", "GOUF"}, {"ipaddr", "10.0.0.1"},
    };
    EXPECT_EQ(expected, watch.signals());
    EXPECT_EQ(1, logCount(log, "INFO: DBusIntf::send: Send GUI IP 10.0.0.1"));

    // The interface hears its own broadcasts; "zeon" with "GOUF" is answered
    // by its own filter.
    EXPECT_TRUE(pump([&] { return logCount(log, "GOUF DEBUG ---> THIS IS NO ZAKU") == 1; }, 5000));
}

TEST_F(DBusBusTest, RequestsReachTheMonitorFromRootOnly)
{
    // Let another user reach the bus socket under the test's root.
    ASSERT_EQ(0, chmod(qvtest::root().c_str(), 0711));
    DBusIntf* bus = DBusIntf::getInstance();
    ASSERT_TRUE(bus->isConnected());
    // Ends the holding of early signals; otherwise root's "ipchange" below would be postponed and
    // its event would not come.
    bus->processIPChangeNow();
    size_t log = qvtest::logSize();

    const uid_t nobody = 65534;
    EXPECT_EQ(0, dbusSend("netstop", "x", nobody));
    EXPECT_EQ(0, dbusSend("ipchange", "x", nobody));
    // Sent last as a marker: once it has arrived, the absence of the two requests before it is not
    // just a matter of waiting too briefly.
    EXPECT_EQ(0, dbusSend("control", "from-nobody", nobody));
    // The other user's allowed signal arrives; its requests never do.
    ASSERT_TRUE(pump([&] { return logCount(log, "Received control message from-nobody") == 1; }, 10000));
    EXPECT_EQ(0, recorder->count(Event::NET_WAN_LINK_DOWN));
    EXPECT_EQ(0, recorder->count(Event::NET_PUBLIC_IP_CHANGE));
    EXPECT_EQ(0, logCount(log, "Received network stop signal"));

    EXPECT_EQ(0, dbusSend("netstop", "eth0"));
    EXPECT_TRUE(pump([&] { return recorder->count(Event::NET_WAN_LINK_DOWN) == 1; }, 10000));
    EXPECT_EQ(0, dbusSend("ipchange", "eth0"));
    EXPECT_TRUE(pump([&] { return recorder->count(Event::NET_PUBLIC_IP_CHANGE) == 1; }, 10000));
    ASSERT_EQ(1u, recorder->addresses.size());
    EXPECT_EQ(0x7f000001u, recorder->addresses[0]);
    // Exactly one line of each kind over the whole test: root's signals, with none from the other
    // user turning up late.
    EXPECT_EQ(1, logCount(log, "INFO: DBusIntf::signal_filter, Received network stop signal"));
    EXPECT_EQ(1, logCount(log, "INFO: DBusIntf::signal_filter, Received IP change signal"));
    ASSERT_EQ(0, chmod(qvtest::root().c_str(), 0700));
}

// The bus comes up during the pause after the first attempt: the second
// attempt, 3 s later, connects. Without a bus the interface gives up after
// ten attempts, nine pauses of 3 s. The pauses pass as the test moves time.
TEST_F(DBusTest, RetriesUntilTheBusIsUpOrGivesUp)
{
    struct Case {
        char const* name;
        int pausesBeforeBus;  // -1: the bus never comes
    } const cases[] = {{"bus up after one pause", 1}, {"no bus", -1}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case its own directory: "late2" when the bus comes after one pause, "late0"
        // when it never comes.
        std::string dir = qvtest::root() + "/late" + std::to_string(c.pausesBeforeBus + 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/bus.sock").c_str(), 1);
        qvtest::DBusPeer peer(dir);
        size_t log = qvtest::logSize();
        // The number of waits is compared relative to this start value, as the counter runs on
        // from one case to the next.
        unsigned long begun = ClockWait::waitsBegun();
        // getInstance() blocks through its pauses, so it runs on a thread of its own while this
        // one moves the clock.
        std::thread connector([] { DBusIntf::getInstance(); });
        // A pause lies between two attempts, so ten failed attempts make nine pauses; with the bus
        // up after the first pause there is just one.
        int pauses = c.pausesBeforeBus < 0 ? DBusIntf::CONNECT_ATTEMPTS - 1 : c.pausesBeforeBus;
        bool started = false;
        for (int p = 1; p <= pauses; ++p) {
            // Time moves only once the connector has begun its pause; moved earlier, it would not
            // count towards that pause. Starting the daemon before the advance ensures that the
            // next attempt finds it.
            EXPECT_TRUE(ClockWait::awaitWaitsBegun(begun + p, 10000)) << "pause " << p;
            if (p == c.pausesBeforeBus)
                started = peer.start();
            ClockWait::advance(DBusIntf::CONNECT_PAUSE_SECONDS);
        }
        // Joined before any fatal assertion, since leaving the scope with a joinable thread would
        // terminate the program. That is why a failed start is only remembered in the loop and
        // asserted further down.
        connector.join();
        EXPECT_EQ(begun + pauses, ClockWait::waitsBegun());
        EXPECT_EQ(pauses, logCount(log, "INFO: DBusIntf::init: Failed to connect to Message Bus. Sleep for 3 seconds"))
            << ::testing::PrintToString(logSince(log));
        if (c.pausesBeforeBus < 0) {
            EXPECT_FALSE(DBusIntf::getInstance()->isConnected());
            EXPECT_EQ(1, logCount(log, "ERROR: DBusIntf::init: Failed to start GUI interface"));
        } else {
            ASSERT_TRUE(started) << "dbus-daemon did not start, see " << dir;
            EXPECT_TRUE(DBusIntf::getInstance()->isConnected());
            EXPECT_EQ(0, logCount(log, "Failed to start GUI interface"));
        }
        // Without this the second case would get the connected instance of the first and make no
        // attempts.
        DBusIntf::deleteInstance();
    }
    qv_clock_reset();
}
