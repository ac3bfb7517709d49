// Signalling control as an object: the stacks it builds from the accounts
// of the store (hunting-group followers get none; the proxy, route,
// outbound-proxy, name and credential texts each stack is given), the
// registration status keys written at start without a commit, the
// account of a local port, the event dispatch table and its flags, the
// ring timer slots, and the singleton's readiness before it exists; the NAT
// Warning, towards the registrar only (with stund: the detected type).
#include "CallEvents.h"
#include "ConfigManager.h"
#include "Event.h"
#include "OsipInclude.h"
#include "SIPStack.h"
#include "SigEvents.h"
#include "SipSigControl.h"
#include "Timer.h"
#include "TimerSlots.h"
#include "LoopbackSocket.h"
#include "PeerScript.h"
#include "STUN.h"
#include "TestRoot.h"
#include "Poll.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

std::string nvram(char const* key)
{
    char const* v = nvram_get(key);
    return v != nullptr ? v : "(absent)";
}

// A route of a stack as text ("" when none).
std::string routeText(osip_route_t* route)
{
    if (route == nullptr)
        return "";
    char* text = nullptr;
    if (osip_route_to_str(route, &text) != 0 || text == nullptr)
        return "(unprintable)";
    std::string out = text;
    osip_free(text);
    return out;
}

std::string textOf(char const* text)
{
    return text != nullptr ? text : "(null)";
}

// A timer that only records whether it was cancelled.
class MarkTimer : public Timer {
public:
    MarkTimer() : Timer(0, 0, 0) {}
    void action() override {}
};

class SigControlTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        SipSigControl::deleteInstance();
        ConfigManager::deleteInstance();
    }

    // Writes the keys (random local SIP ports unless a test sets key 40),
    // loads the configuration and creates signalling control.
    SipSigControl* create(Keys const& keys, bool randomPorts = true)
    {
        nvram_set("78", randomPorts ? "1" : "0");
        for (auto const& k : keys)
            nvram_set(k.first.c_str(), k.second.c_str());
        nvram_commit();
        ConfigManager::deleteInstance();
        ConfigManager::getInstance()->load();
        return SipSigControl::getInstance();
    }

    // Forgets every key a previous case wrote.
    static void unset(Keys const& keys)
    {
        for (auto const& k : keys)
            nvram_unset(k.first.c_str());
    }
};

TEST_F(SigControlTest, ReadinessIsFalseBeforeTheObjectExistsAndDoesNotCreateIt)
{
    nvram_unset(":210");
    EXPECT_FALSE(SipSigControl::isReady());
    EXPECT_FALSE(SipSigControl::isSipStackReady());
    EXPECT_EQ("(absent)", nvram(":210")) << "nothing was created (creation writes the status keys)";
    SipSigControl* control = create({});
    EXPECT_FALSE(SipSigControl::isReady()) << "the thread has not registered anything";
    EXPECT_FALSE(SipSigControl::isSipStackReady());
    EXPECT_EQ(control, SipSigControl::getInstance());
}

// Sixteen accounts, ports 0-2 a hunting group led by port 0: a stack for
// the leader and every other port, none for the two followers; the status
// keys read "Not Registered" and ":210" "No" without a commit; a port no
// stack listens on maps to no account.
TEST_F(SigControlTest, StacksForEveryAccountButHuntingGroupFollowers)
{
    Keys keys = {{"47", "127.0.0.2"}, {"4300", "1"}, {"4301", "1"}, {"4302", "1"}, {"32", "2"}};
    for (int p = 0; p < 16; ++p)
        keys.push_back({std::to_string(4060 + p), std::to_string(1001 + p)});
    nvram_set("78", "1");
    for (auto const& k : keys)
        nvram_set(k.first.c_str(), k.second.c_str());
    nvram_commit();
    ConfigManager::deleteInstance();
    ConfigManager::getInstance()->load();
    for (int p = 0; p < 16; ++p)
        nvram_set((":" + std::to_string(4921 + p)).c_str(), "Registered");
    nvram_set(":210", "Yes");
    unsigned long commits = nvram_commit_count();

    SipSigControl* control = SipSigControl::getInstance();

    EXPECT_EQ(commits, nvram_commit_count()) << "status keys are never committed";
    EXPECT_EQ("No", nvram(":210"));
    std::vector<unsigned short> ports;
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("Not Registered", nvram((":" + std::to_string(4921 + i)).c_str()));
        EXPECT_FALSE(control->getRegistered(i));
        EXPECT_EQ(120, control->getRegExpires(i)) << "the account's interval (2 minutes)";
        SIPStack* stack = control->getSipStack(i);
        if (i == 1 || i == 2) {
            EXPECT_EQ(nullptr, stack) << "a follower has no stack";
            continue;
        }
        ASSERT_NE(nullptr, stack);
        ASSERT_NE(0, stack->getLocalPort());
        ports.push_back(stack->getLocalPort());
        EXPECT_EQ(i, control->mapPortToAcct(stack->getLocalPort()));
        EXPECT_EQ(i, SIPStack::accountOfLocalPort(stack->getLocalPort())) << "the stack's own question";
        EXPECT_EQ(std::to_string(1001 + i), textOf(stack->getUserId()));
    }
    unsigned short unused = 1;
    while (std::find(ports.begin(), ports.end(), unused) != ports.end())
        ++unused;
    EXPECT_EQ(-1, control->mapPortToAcct(unused));
    EXPECT_EQ(-1, control->mapPortToAcct(0));
    EXPECT_EQ(0, control->getRegExpires(16));
    EXPECT_EQ(nullptr, control->getSipStack(16));
    EXPECT_EQ(nullptr, control->getSipStack(-1));
    unset(keys);
}

TEST_F(SigControlTest, TextsGivenToTheStacks)
{
    char out[SipSigControl::TEXT_SIZE];
    struct Address {
        TRANSPORT transport;
        unsigned short port;
        char const* expected;
    } const addresses[] = {
        {TRANSPORT_UDP, 5060, "sip.qv.test"},      {TRANSPORT_TCP, 5060, "sip.qv.test"},
        {TRANSPORT_TLS, 5060, "sip.qv.test:5060"}, {TRANSPORT_UDP, 5070, "sip.qv.test:5070"},
        {TRANSPORT_TCP, 5061, "sip.qv.test:5061"}, {TRANSPORT_TLS, 5061, "sip.qv.test:5061"},
    };
    for (Address const& a : addresses) {
        SCOPED_TRACE(std::to_string(a.transport) + " " + std::to_string(a.port));
        EXPECT_STREQ(a.expected, SipSigControl::proxyAddressText(out, sizeof out, "sip.qv.test", a.port, a.transport));
        EXPECT_STREQ(("<sip:sip.qv.test:" + std::to_string(a.port) + ">").c_str(),
                     SipSigControl::proxyRouteText(out, sizeof out, "sip.qv.test", a.port));
    }
    EXPECT_STREQ("<sip:obp.qv.test:5080;lr>", SipSigControl::obpRouteText(out, sizeof out, "obp.qv.test", 5080));
    EXPECT_STREQ("\"Front Desk\"", SipSigControl::displayNameText(out, sizeof out, "Front Desk"));
    EXPECT_STREQ("", SipSigControl::displayNameText(out, sizeof out, ""));
    EXPECT_STREQ("", SipSigControl::displayNameText(out, sizeof out, nullptr));
    // A host that fills the buffer is cut, never overrun.
    std::string longHost(400, 'h');
    EXPECT_EQ(SipSigControl::TEXT_SIZE - 1,
              strlen(SipSigControl::proxyAddressText(out, sizeof out, longHost.c_str(), 5070, TRANSPORT_UDP)));
}

// What account 3's stack is given, complete or not: proxy address and route
// only with a server, the outbound proxy route when one is set, the user id
// when there is one, the credentials and DNS mode only for a complete
// account (port enabled, server and user id set).
TEST_F(SigControlTest, AccountSettingsReachTheStack)
{
    struct Row {
        char const* name;
        Keys keys;
        char const* proxyUrl;
        char const* route;
        char const* obp;
        char const* userId;
        char const* authId;
        char const* password;
        char const* stackName;
        bool dnsSrv;
    } const rows[] = {
        {"complete over UDP on 5060",
         {{"47", "sip.qv.test"}, {"4063", "1004"}, {"4093", "auth4"}, {"4123", "pw4"}, {"4183", "Desk"},
          {"103", "1"}},
         "sip.qv.test", "<sip:sip.qv.test:5060>", "", "1004", "auth4", "pw4", "\"Desk\"", true},
        {"complete over TLS, outbound proxy",
         {{"47", "sip.qv.test"}, {"130", "2"}, {"48", "obp.qv.test:5090"}, {"4063", "1004"}, {"4093", "auth4"},
          {"4123", "pw4"}},
         "sip.qv.test:5061", "<sip:sip.qv.test:5061>", "<sip:obp.qv.test:5090;lr>", "1004", "auth4", "pw4", "",
         false},
        {"complete over UDP on another port",
         {{"47", "sip.qv.test:5070"}, {"4063", "1004"}, {"4123", "pw4"}},
         "sip.qv.test:5070", "<sip:sip.qv.test:5070>", "", "1004", "", "pw4", "", false},
        {"no user id",
         {{"47", "sip.qv.test"}, {"4093", "auth4"}, {"4123", "pw4"}, {"4183", "Desk"}, {"103", "1"}},
         "sip.qv.test", "<sip:sip.qv.test:5060>", "", "", "", "", "\"Desk\"", false},
        {"no server",
         {{"48", "obp.qv.test"}, {"4063", "1004"}, {"4093", "auth4"}, {"4123", "pw4"}, {"103", "2"}},
         "", "", "<sip:obp.qv.test:5060;lr>", "1004", "", "", "", false},
        {"port disabled",
         {{"47", "sip.qv.test"}, {"4063", "1004"}, {"4093", "auth4"}, {"4123", "pw4"}, {"4598", "0"},
          {"103", "1"}},
         "sip.qv.test", "<sip:sip.qv.test:5060>", "", "1004", "", "", "", false},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        SipSigControl::deleteInstance();
        SipSigControl* control = create(r.keys);
        SIPStack* stack = control->getSipStack(3);
        ASSERT_NE(nullptr, stack);
        EXPECT_EQ(r.proxyUrl, textOf(stack->getProxyUrl()));
        EXPECT_EQ(r.route, routeText(stack->getProxy()));
        EXPECT_EQ(r.obp, routeText(stack->getObp()));
        EXPECT_EQ(r.userId, textOf(stack->getUserId()));
        EXPECT_EQ(r.authId, textOf(stack->getAuthId()));
        EXPECT_EQ(r.password, textOf(stack->getPassword()));
        EXPECT_EQ(r.stackName, textOf(stack->getName()));
        EXPECT_EQ(r.dnsSrv, stack->getUseDNSSRV());
        unset(r.keys);
    }
}

TEST_F(SigControlTest, DispatchTable)
{
    using H = SipSigControl::Handler;
    struct Row {
        int type;
        H handler;
    } const rows[] = {
        {Event::SYS_EXIT, &SipSigControl::processSysExit},
        {Event::PHONE_FLASH, &SipSigControl::processPhoneFlash},
        {Event::PHONE_FAX_TX_DETECTED, &SipSigControl::processSigFaxModem},
        {Event::PHONE_FAX_RX_DETECTED, &SipSigControl::processSigFaxModem},
        {Event::PHONE_MODEM_DETECTED, &SipSigControl::processSigFaxModem},
        {Event::PHONE_FAX_RX_CED_DETECTED, &SipSigControl::processSigFaxModem},
        {Event::CALL_STARTED, &SipSigControl::processCallStarted},
        {Event::CALL_BUSY, &SipSigControl::processCallBusy},
        {Event::CALL_CANCELLED, &SipSigControl::processCallCancelled},
        {Event::CALL_TRANSFER, &SipSigControl::processCallTransfer},
        {Event::CALL_COMPLETED, &SipSigControl::processCallCompleted},
        {Event::CALL_TRANSFER_FAILED, &SipSigControl::processCallTransferFailed},
        {Event::CALL_FAILED_IN_COMM, &SipSigControl::processCallFailedInComm},
        {Event::SIG_REGISTERED, &SipSigControl::processSigRegistered},
        {Event::SIG_SUBSCRIBED, &SipSigControl::processSigSubscribed},
        {Event::SIG_REMOTE_CONNECT, &SipSigControl::processSigRemoteConnect},
        {Event::SIG_REMOTE_RECONNECT, &SipSigControl::processSigRemoteReconnect},
        {Event::SIG_REMOTE_UPDATE, &SipSigControl::processSigRemoteUpdate},
        {Event::SIG_DTMF, &SipSigControl::processSigDTMF},
        {Event::SIG_DIALOG_REPLACES, &SipSigControl::processSigDialogReplaces},
        {Event::SIG_MWI, &SipSigControl::processSigMwi},
        {Event::SIG_MIN_EXPIRES, &SipSigControl::processSigMinExpires},
        {Event::NET_PUBLIC_IP_CHANGE, &SipSigControl::processNetPublicIpChange},
        {Event::NET_WAN_LINK_DOWN, &SipSigControl::processNetWanLinkDown},
        {Event::NET_WAN_LINK_UP, &SipSigControl::processNetWanLinkUp},
        {Event::NETWORK_CONNECTIVITY_UP, &SipSigControl::processNetworkConnectivityUp},
        {Event::SIG_FAILOVER, &SipSigControl::processSigFailoverEvent},
        {Event::PHONE_FAX_SILENCE_DETECTED, &SipSigControl::processPhoneFaxSilenceDetected},
        {Event::PHONE_FAX_END, &SipSigControl::processPhoneFaxEnd},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(Event::typeName(r.type));
        EXPECT_TRUE(SipSigControl::handlerOf(r.type) == r.handler);
    }
    // Left to the other listeners, and numbers outside the table.
    for (int type : {1, 2, 3, 5, 6, 7, 12, 15, 16, 17, 24, 25, 26, 30, 31, 32, 34, 35, 38, 39, 44, 45, 48, 150, 200,
                     201, 209, 213, -1}) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(SipSigControl::handlerOf(type) == nullptr);
    }
}

// The network flags: the link going down only marks it down; coming up
// again clears that and asks for new stack set-up; a public address change
// and connectivity coming back ask for it too.
TEST_F(SigControlTest, NetworkEventsSetTheThreadsFlags)
{
    SipSigControl* control = create({});
    EXPECT_FALSE(control->getIpChanged());
    EXPECT_FALSE(control->getLinkDown());
    Event down(Event::NET_WAN_LINK_DOWN);
    EXPECT_TRUE(control->dispatchEvent(&down));
    EXPECT_TRUE(control->getLinkDown());
    EXPECT_FALSE(control->getIpChanged()) << "link down alone leaves ipChanged";
    Event up(Event::NET_WAN_LINK_UP);
    EXPECT_TRUE(control->dispatchEvent(&up));
    EXPECT_FALSE(control->getLinkDown());
    EXPECT_TRUE(control->getIpChanged());

    for (Event::EventType type : {Event::NET_PUBLIC_IP_CHANGE, Event::NETWORK_CONNECTIVITY_UP}) {
        SCOPED_TRACE(Event::typeName(type));
        SipSigControl::deleteInstance();
        control = SipSigControl::getInstance();
        Event e(type);
        EXPECT_TRUE(control->dispatchEvent(&e));
        EXPECT_TRUE(control->getIpChanged());
        EXPECT_FALSE(control->getLinkDown());
    }
}

// CALL_STARTED cancels the ring timer of its own line only; without one it
// changes nothing; a type outside the table changes nothing and is still
// taken (true).
TEST_F(SigControlTest, CallStartedCancelsTheLinesRingTimerAndUnknownTypesAreIgnored)
{
    SipSigControl* control = create({});
    MarkTimer timer;
    control->setRingTimer(3, 1, &timer);
    EventCallStarted other(true, 3, 0);
    EXPECT_TRUE(control->dispatchEvent(&other));
    EXPECT_TRUE(control->hasRingTimer(3, 1));
    EXPECT_FALSE(timer.getCancelled());

    for (int type : {150, 48, 213, static_cast<int>(Event::SIG_LOCAL_RING), static_cast<int>(Event::PHONE_OFF_HOOK)}) {
        SCOPED_TRACE(type);
        Event stray(static_cast<Event::EventType>(type), 3, 1);
        EXPECT_TRUE(control->dispatchEvent(&stray));
        EXPECT_TRUE(control->hasRingTimer(3, 1));
        EXPECT_FALSE(control->getIpChanged());
        EXPECT_FALSE(control->getLinkDown());
    }
    EXPECT_FALSE(timer.getCancelled());

    EventCallStarted started(false, 3, 1);
    EXPECT_TRUE(control->dispatchEvent(&started));
    EXPECT_TRUE(timer.getCancelled());
    EXPECT_FALSE(control->hasRingTimer(3, 1));
    EXPECT_TRUE(control->dispatchEvent(&started)) << "no timer any more: nothing to do";

    // Lines outside the table.
    EXPECT_FALSE(control->cancelRingTimer(16, 0));
    EXPECT_FALSE(control->cancelRingTimer(3, 2));
    EXPECT_FALSE(control->hasRingTimer(-1, 0));
}

// A slot never reaches a timer that has fired: the firing timer empties
// its slot, and a later cancel finds it empty; re-arming a slot cancels the
// timer it held.
TEST(TimerSlots, AFiredTimerLeavesItsSlotAndReArmingCancelsTheOldOne)
{
    TimerSlots<Timer> slots;
    Timer* slot = nullptr;
    MarkTimer first, second;
    slots.arm(slot, &first);
    EXPECT_FALSE(slots.release(slot, &second)) << "not the slot's timer";
    EXPECT_TRUE(slots.release(slot, &first)) << "the action may act";
    EXPECT_FALSE(slots.cancel(slot));
    EXPECT_FALSE(first.getCancelled());
    EXPECT_FALSE(slots.release(slot, &first)) << "released once only";

    slots.arm(slot, &first);
    slots.arm(slot, &second);
    EXPECT_TRUE(first.getCancelled());
    EXPECT_FALSE(second.getCancelled());
    EXPECT_TRUE(slots.cancel(slot));
    EXPECT_TRUE(second.getCancelled());
    EXPECT_EQ(nullptr, slot);
}

TEST_F(SigControlTest, HoldBitsOfValidLinesOnly)
{
    SipSigControl* control = create({});
    control->setHoldFlag(15, 1, 1);
    control->setHoldFlag(15, 1, 2);
    EXPECT_EQ(3, control->getHoldFlag(15, 1));
    control->clearHoldFlag(15, 1, 1);
    EXPECT_EQ(2, control->getHoldFlag(15, 1));
    control->resetHoldFlag(15, 1);
    EXPECT_EQ(0, control->getHoldFlag(15, 1));
    for (auto line : {std::make_pair(16, 0), std::make_pair(0, 2), std::make_pair(-1, 0)}) {
        control->setHoldFlag(line.first, line.second, 3);
        EXPECT_EQ(0, control->getHoldFlag(line.first, line.second));
    }
}

} // namespace

namespace {

TEST(SigRegistration, RefreshIntervalOfAGrantedRegistration)
{
    struct Row {
        int granted;
        int own;
        SIPAccount::SPECIAL_FEATURE feature;
        int refresh;
    } const rows[] = {
        {3600, 3600, SIPAccount::SF_STANDARD, 3000}, {1800, 3600, SIPAccount::SF_STANDARD, 1200},
        {1201, 3600, SIPAccount::SF_STANDARD, 601},  {1200, 3600, SIPAccount::SF_STANDARD, 600},
        {60, 3600, SIPAccount::SF_STANDARD, 30},     {20, 3600, SIPAccount::SF_STANDARD, 15},
        {1, 3600, SIPAccount::SF_STANDARD, 15},      {0, 3600, SIPAccount::SF_STANDARD, 3000},
        {0, 600, SIPAccount::SF_111, 300},           {3600, 3600, SIPAccount::SF_119, 3240},
        {10, 3600, SIPAccount::SF_119, 3240},        {11, 3600, SIPAccount::SF_119, 10},
        {0, 1200, SIPAccount::SF_119, 1080},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(std::to_string(r.granted) + " own " + std::to_string(r.own) + " SF " +
                     std::to_string(r.feature));
        EXPECT_EQ(r.refresh, SipSigControl::registrationRefreshInterval(r.granted, r.own, r.feature));
    }
}

// The registration handlers, driven by the events the stack would post
// with account 5's local port: a grant sets the refresh time and the keys,
// a Min-Expires replaces the interval, a failover without failover server
// only marks the account unregistered (and delays a REGISTER), with one it
// moves the proxy address to the failover server and back. Events of a
// port no stack uses change nothing.
TEST_F(SigControlTest, RegistrationEventsOfAnAccount)
{
    Keys keys = {{"47", "sip.qv.test"}, {"4065", "1006"}, {"138", "20"}};
    SipSigControl* control = create(keys);
    SIPStack* stack = control->getSipStack(5);
    ASSERT_NE(nullptr, stack);
    unsigned short port = stack->getLocalPort();

    EventSigRegistered granted(port, 1800);
    control->dispatchEvent(&granted);
    EXPECT_TRUE(control->getRegistered(5));
    EXPECT_EQ("Registered", nvram(":4926"));
    EXPECT_EQ("Yes", nvram(":210"));
    EXPECT_EQ("Not Registered", nvram(":4925"));
    long uptime = qv_uptime();
    EXPECT_NEAR(uptime + 1200, control->getRegRefreshTime(5), 2);
    EXPECT_NEAR(uptime, control->getRegRetryTime(5), 2);
    EXPECT_EQ(0, control->getRegRetries(5));

    EventSigMinExpires minExpires(port, 600);
    control->dispatchEvent(&minExpires);
    EXPECT_EQ(600, control->getRegExpires(5));

    EventSigRegistered stray(static_cast<unsigned short>(port + 1 == 0 ? 2 : port + 1), 60);
    EventSigMinExpires strayMin(static_cast<unsigned short>(port + 1 == 0 ? 2 : port + 1), 900);
    if (control->mapPortToAcct(stray.getNetPort()) < 0) {
        control->dispatchEvent(&stray);
        control->dispatchEvent(&strayMin);
        EXPECT_EQ(600, control->getRegExpires(5));
        EXPECT_NEAR(uptime + 1200, control->getRegRefreshTime(5), 2);
    }

    EventSigFailover failover(port, 1);
    control->dispatchEvent(&failover);
    EXPECT_FALSE(control->getRegistered(5));
    EXPECT_EQ("Not Registered", nvram(":4926"));
    EXPECT_EQ("No", nvram(":210"));
    EXPECT_NEAR(qv_uptime() + 20, control->getRegRetryTime(5), 2) << "the next REGISTER waits the retry wait";
    EXPECT_STREQ("sip.qv.test", stack->getProxyUrl()) << "no failover server: the address stays";
    unset(keys);

    // With a failover server the proxy address alternates.
    keys.push_back({"967", "backup.qv.test:5070"});
    SipSigControl::deleteInstance();
    control = create(keys);
    stack = control->getSipStack(5);
    ASSERT_NE(nullptr, stack);
    EventSigRegistered again(stack->getLocalPort(), 3600);
    control->dispatchEvent(&again);
    EventSigFailover toBackup(stack->getLocalPort(), 1);
    control->dispatchEvent(&toBackup);
    EXPECT_FALSE(control->getRegistered(5));
    EXPECT_STREQ("backup.qv.test:5070", stack->getProxyUrl());
    EXPECT_EQ("<sip:sip.qv.test:5060>", routeText(stack->getProxy())) << "the route stays";
    EventSigFailover toPrimary(stack->getLocalPort(), 0);
    control->dispatchEvent(&toPrimary);
    EXPECT_STREQ("sip.qv.test", stack->getProxyUrl());
    unset(keys);
}

// A stack held by a handler on another thread outlives the shutdown of
// the stacks until it is let go: the shutdown takes the pointer away for
// new holders at once, then waits for the holder before the stack goes.
TEST_F(SigControlTest, ShutdownWaitsForAHeldStack)
{
    Keys keys = {{"47", "sip.qv.test"}};
    SipSigControl* control = create(keys);
    std::atomic<bool> done{false};
    std::thread shutdown;
    {
        SipSigControl::HeldStack held = control->holdSipStack(2);
        ASSERT_TRUE(held);
        unsigned short port = held->getLocalPort();
        shutdown = std::thread([&done] {
            SipSigControl::deleteInstance();
            done.store(true);
        });
        ASSERT_TRUE(qvtest::eventually([&] { return control->getSipStack(2) == nullptr; }, 10000));
        EXPECT_FALSE(control->holdSipStack(2)) << "a new holder finds no stack";
        EXPECT_EQ(port, held->getLocalPort()) << "the held stack is still alive";
        EXPECT_FALSE(done.load());
    }
    shutdown.join();
    EXPECT_TRUE(done.load());
    unset(keys);
}

// Deleting the object waits for the stack threads it started: none is
// left to call the hooks the object set for the stacks (the account of a
// local port, the hold bits), which would reach a deleted object.
TEST_F(SigControlTest, NoStackThreadOutlivesTheObject)
{
    Keys keys = {{"47", "sip.qv.test"}};
    int before = PThread::getThreadCount();
    SipSigControl* control = create(keys);
    ASSERT_TRUE(control->startStack(2));
    ASSERT_TRUE(control->startStack(5));
    ASSERT_TRUE(qvtest::eventually([&] { return PThread::getThreadCount() == before + 2; }, 10000));
    SipSigControl::deleteInstance();
    EXPECT_EQ(before, PThread::getThreadCount()) << "a stack thread outlived the object";
    unset(keys);
}

} // namespace

namespace {

// A request outside any dialog that the stack answers itself, sent from
// the socket: a BYE in a dialog nobody has (481), or a method without To
// tag; the answer's text, "" when none came within 3 s.
std::string answerTo(int socket, unsigned short from, unsigned short stackPort, std::string const& callId,
                     std::string const& method = "BYE")
{
    std::string toTag = method == "BYE" ? ";tag=2" : "";
    std::string text = method + " sip:1006@127.0.0.1:" + std::to_string(stackPort) +
                       " SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 127.0.0.1:" +
                       std::to_string(from) + ";branch=z9hG4bK-" + callId +
                       ";rport\r\n"
                       "From: <sip:peer@127.0.0.1>;tag=1\r\n"
                       "To: <sip:1006@127.0.0.1>" +
                       toTag +
                       "\r\n"
                       "Call-ID: " +
                       callId +
                       "\r\n"
                       "CSeq: 1 " +
                       method +
                       "\r\n"
                       "Max-Forwards: 70\r\n"
                       "Content-Length: 0\r\n\r\n";
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(stackPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(socket, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    struct pollfd p = {socket, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1)
        return "";
    char buffer[4096];
    ssize_t n = recv(socket, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// The two ends a NAT Warning test sends from: the account's registrar and a
// stranger, each a socket of the test on 127.0.0.1 (closed at the end).
struct Ends {
    Ends()
    {
        registrar = qvtest::loopbackSocket(SOCK_DGRAM, registrarPort);
        stranger = qvtest::loopbackSocket(SOCK_DGRAM, strangerPort);
    }
    ~Ends()
    {
        if (registrar >= 0)
            close(registrar);
        if (stranger >= 0)
            close(stranger);
    }
    Ends(const Ends&) = delete;
    Ends& operator=(const Ends&) = delete;
    unsigned short registrarPort = 0;
    unsigned short strangerPort = 0;
    int registrar = -1;
    int stranger = -1;
};

// The stack's NAT Warning goes only to the account's registrar, not to
// anyone else who sends it a request: in the answers of a dialog nobody
// has, and in those the stack gives new requests outside dialogs.
TEST_F(SigControlTest, TheNatWarningGoesOnlyToTheRegistrar)
{
    Ends ends;
    ASSERT_GE(ends.registrar, 0);
    ASSERT_GE(ends.stranger, 0);
    int registrar = ends.registrar;
    int stranger = ends.stranger;
    unsigned short registrarPort = ends.registrarPort;
    unsigned short strangerPort = ends.strangerPort;
    Keys keys = {{"47", "127.0.0.1:" + std::to_string(registrarPort)}, {"4065", "1006"}};
    SipSigControl* control = create(keys);
    ASSERT_TRUE(control->stackSetup(5));
    SIPStack* stack = control->getSipStack(5);
    stack->setSTUNMessage("399 192.0.2.7 \"Detected NAT type is Full Cone NAT\"");
    ASSERT_TRUE(control->startStack(5));

    struct Row {
        char const* method;
        char const* status;
    } const rows[] = {{"BYE", "SIP/2.0 481"}, {"OPTIONS", "SIP/2.0 200"}, {"CANCEL", "SIP/2.0 481"}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.method);
        std::string id = std::string("nat-") + r.method;
        std::string toRegistrar = answerTo(registrar, registrarPort, stack->getLocalPort(), id + "-1", r.method);
        ASSERT_NE(std::string::npos, toRegistrar.find(r.status)) << toRegistrar;
        EXPECT_NE(std::string::npos,
                  toRegistrar.find("Warning: 399 192.0.2.7 \"Detected NAT type is Full Cone NAT\""))
            << toRegistrar;
        std::string toStranger = answerTo(stranger, strangerPort, stack->getLocalPort(), id + "-2", r.method);
        ASSERT_NE(std::string::npos, toStranger.find(r.status)) << toStranger;
        EXPECT_EQ(std::string::npos, toStranger.find("Detected NAT type")) << toStranger;
    }
    unset(keys);
}

// With stund as the STUN server and NAT traversal on, the set-up finds the
// NAT type (stund's own address differs from the unknown WAN address: full
// cone) and the stack's Warning names it, towards the registrar only.
TEST_F(SigControlTest, WithStundTheNatWarningNamesTheDetectedType)
{
    qvtest::PeerScript stund("stund", qvtest::makeRootDir("stund-nat"));
    ASSERT_TRUE(stund.start()) << stund.error();
    Ends ends;
    ASSERT_GE(ends.registrar, 0);
    ASSERT_GE(ends.stranger, 0);
    int registrar = ends.registrar;
    int stranger = ends.stranger;
    unsigned short registrarPort = ends.registrarPort;
    unsigned short strangerPort = ends.strangerPort;
    Keys keys = {{"47", "127.0.0.1:" + std::to_string(registrarPort)},
                 {"4065", "1006"},
                 {"52", "1"},
                 {"76", "127.0.0.1:" + std::to_string(stund.port())}};
    SipSigControl* control = create(keys);
    // What the network monitor does at start with the configured server.
    ASSERT_TRUE(STUN::getInstance()->init("127.0.0.1", static_cast<unsigned short>(stund.port())));
    STUN::getInstance()->startDetection();
    ASSERT_EQ(STUN::FULL_CONE_NAT, STUN::getInstance()->getType());
    ASSERT_TRUE(control->stackSetup(5));
    SIPStack* stack = control->getSipStack(5);
    ASSERT_TRUE(control->startStack(5));

    std::string toRegistrar = answerTo(registrar, registrarPort, stack->getLocalPort(), "stun-1");
    ASSERT_NE(std::string::npos, toRegistrar.find("SIP/2.0 481")) << toRegistrar;
    EXPECT_NE(std::string::npos, toRegistrar.find("\"Detected NAT type is Full Cone NAT\"")) << toRegistrar;
    std::string toStranger = answerTo(stranger, strangerPort, stack->getLocalPort(), "stun-2");
    ASSERT_NE(std::string::npos, toStranger.find("SIP/2.0 481")) << toStranger;
    EXPECT_EQ(std::string::npos, toStranger.find("Detected NAT type")) << toStranger;
    unset(keys);
    STUN::deleteInstance();
}

} // namespace
