// Registration of one account against a sipp registrar, with the object's
// own REGISTER and wait (performRegistration) and the bus delivering the
// stack's events to it: a refresh of a live binding keeps the account
// registered while the registrar delays its answer and ends it on a final
// failure; a first REGISTER counts as unregistered until its 2xx; 403 and a
// Retry-After set the retry counters. The message-waiting SUBSCRIBE against
// a sipp voice-mail server, and its NOTIFY.
#include "ConfigManager.h"
#include "EventManager.h"
#include "EventRecorder.h"
#include "IdleLines.h"
#include "Poll.h"
#include "SIPStack.h"
#include "SippPeer.h"
#include "SipSigControl.h"
#include "SystemEvents.h"
#include "Process.h"
#include "TestRoot.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

std::string nvram(char const* key)
{
    char const* v = nvram_get(key);
    return v != nullptr ? v : "(absent)";
}

// The registrar's answer to a REGISTER: 100 at once, then after the delay
// the final status with the given header lines.
std::string answer(std::string const& status, std::string const& headers, int delayMs)
{
    std::string out = "  <recv request=\"REGISTER\"/>\n" + qvtest::sippReply("100 Trying");
    if (delayMs > 0)
        out += "  <pause milliseconds=\"" + std::to_string(delayMs) + "\"/>\n";
    return out + qvtest::sippReply(status, headers);
}

std::string scenario(std::string const& steps)
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n" + steps +
           "  <label id=\"done\"/>\n</scenario>\n";
}

const std::string GRANT = "[last_Contact:]\nExpires: 60\n";

class RegistrationPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        dispatcher = std::make_unique<qvtest::BusDispatcher>(qvtest::BusDispatcher::BUS_ONLY);
    }

    void TearDown() override
    {
        SipSigControl::deleteInstance();
        dispatcher.reset();
        ConfigManager::deleteInstance();
    }

    // Account 5 against the registrar, its stack set up and running.
    SipSigControl* start(int registrarPort)
    {
        nvram_set("78", "1");
        nvram_set("47", ("127.0.0.1:" + std::to_string(registrarPort)).c_str());
        nvram_set("4065", "1006");
        nvram_set("138", "20");
        nvram_commit();
        ConfigManager::deleteInstance();
        ConfigManager::getInstance()->load();
        SipSigControl* control = SipSigControl::getInstance();
        EXPECT_TRUE(control->stackSetup(5));
        EXPECT_TRUE(control->startStack(5));
        return control;
    }

    static bool eventually(std::function<bool()> const& done, int ms = 15000)
    {
        return qvtest::eventually(done, ms, 20);
    }

    std::unique_ptr<qvtest::BusDispatcher> dispatcher;
};

TEST_F(RegistrationPeer, ARefreshOfALiveBindingKeepsTheAccountRegisteredUntilItFails)
{
    struct Row {
        char const* name;
        std::string refresh;   // the registrar's answer to the refresh
        bool registeredAfter;
    } const rows[] = {
        {"delayed 200", answer("200 OK", GRANT, 3000), true},
        {"delayed 403", answer("403 Forbidden", "", 3000), false},
        // A 2xx without Contact grants no binding.
        {"delayed 200 without Contact", answer("200 OK", "Expires: 60\n", 3000), false},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        qvtest::SippPeer registrar;
        ASSERT_TRUE(registrar.start(qvtest::root() + "/sipp-" + std::to_string(&r - rows),
                                    "registrar.xml", scenario(answer("200 OK", GRANT, 0) + r.refresh)))
            << registrar.error;
        SipSigControl* control = start(registrar.port);

        // The first REGISTER: unregistered until its 2xx.
        control->performRegistration(5, 60);
        ASSERT_TRUE(eventually([&] { return control->getRegistered(5); }));
        EXPECT_TRUE(eventually([&] { return nvram(":4926") == "Registered"; })) << nvram(":4926");

        // The refresh, answered late: registered throughout.
        // (The answer comes 3 s after the REGISTER; the look is well before,
        // even on a loaded machine.)
        auto refresh = std::async(std::launch::async, [&] { control->performRegistration(5, 60); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(control->getRegistered(5)) << "a refresh is outstanding";
        EXPECT_TRUE(eventually([&] { return nvram(":4926") == "Registered"; })) << nvram(":4926");
        EXPECT_EQ("Yes", nvram(":210"));
        refresh.get();
        EXPECT_TRUE(eventually([&] { return control->getRegistered(5) == r.registeredAfter; }));
        EXPECT_EQ(r.registeredAfter ? "Registered" : "Not Registered", nvram(":4926"));
        EXPECT_EQ(0, registrar.process.wait(10000)) << registrar.file("sipp.out");
        SipSigControl::deleteInstance();
    }
}

// Answers that are not 2xx: 403 sets one attempt outstanding and the
// configured wait; a 503 with Retry-After waits that long; a plain 404
// waits the configured time. A REGISTER not yet answered counts as
// unregistered.
TEST_F(RegistrationPeer, FailureAnswersSetTheRetryState)
{
    struct Row {
        char const* name;
        std::string status;
        std::string headers;
        int retries;
        int retryWait;
    } const rows[] = {
        {"403", "403 Forbidden", "", 1, 20},
        {"503 Retry-After 120", "503 Service Unavailable", "Retry-After: 120\n", 1, 120},
        {"404", "404 Not Found", "", 0, 20},
        // Retry-After as the registrar may garble it.
        {"503 Retry-After with a comment", "503 Service Unavailable", "Retry-After: 5 (back soon)\n", 1, 5},
        {"503 Retry-After not a number", "503 Service Unavailable", "Retry-After: soon\n", 0, 20},
        {"503 Retry-After negative", "503 Service Unavailable", "Retry-After: -5\n", 0, 20},
        {"503 Retry-After empty", "503 Service Unavailable", "Retry-After:\n", 0, 20},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        qvtest::SippPeer registrar;
        ASSERT_TRUE(registrar.start(qvtest::root() + "/sipp-fail-" + std::to_string(&r - rows), "registrar.xml",
                                    scenario(answer(r.status, r.headers, 1000))))
            << registrar.error;
        SipSigControl* control = start(registrar.port);
        auto attempt = std::async(std::launch::async, [&] { control->performRegistration(5, 60); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(control->getRegistered(5));
        EXPECT_EQ("Not Registered", nvram(":4926"));
        attempt.get();
        EXPECT_FALSE(control->getRegistered(5));
        EXPECT_EQ(r.retries, control->getRegRetries(5));
        EXPECT_EQ(r.retryWait, control->getRegRetryWait(5));
        EXPECT_EQ(0, registrar.process.wait(10000)) << registrar.file("sipp.out");
        SipSigControl::deleteInstance();
    }
}


// Our log from byte `from` on.
std::string logSince(size_t from)
{
    std::string all = qvtest::readFile(qv_log_file());
    return from < all.size() ? all.substr(from) : std::string();
}

// A REGISTER whose Expires header must match the regular expression.
std::string expectRegister(std::string const& expiresRegexp)
{
    return "  <recv request=\"REGISTER\">\n    <action>\n      <ereg regexp=\"" + expiresRegexp +
           "\" search_in=\"hdr\" header=\"Expires:\" check_it=\"true\" assign_to=\"e\"/>\n"
           "      <log message=\"REGISTER Expires [$e]\"/>\n    </action>\n  </recv>\n";
}

// The registrar's Min-Expires in a 423: a positive number becomes the
// interval of every later REGISTER; anything else is ignored with a log
// line, and the next REGISTER asks for the interval in force (60 s), never
// for 0 s (which would remove the binding).
TEST_F(RegistrationPeer, MinExpiresOfA423)
{
    struct Row {
        char const* name;
        char const* minExpires;
        int interval;         // regExpires afterwards
        char const* logLine;  // what the handler logs
    } const rows[] = {
        {"600", "600", 600, "Set new registration interval 600 for account 5"},
        {"not a number", "soon", 60, "Min-Expires 0 for account 5 ignored, interval stays 60"},
        {"negative", "-20", 60, "Min-Expires -20 for account 5 ignored, interval stays 60"},
        {"zero", "0", 60, "Min-Expires 0 for account 5 ignored, interval stays 60"},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        qvtest::SippPeer registrar;
        qvtest::SippRun run;
        run.extra = {"-trace_logs", "-log_file", qvtest::root() + "/sipp-423-" + std::to_string(&r - rows) + "/log"};
        std::string expires = "^ *" + std::to_string(r.interval) + " *$";
        ASSERT_TRUE(registrar.start(qvtest::root() + "/sipp-423-" + std::to_string(&r - rows), "registrar.xml",
                                    scenario(expectRegister("^ *60 *$") +
                                             qvtest::sippReply("423 Interval Too Brief",
                                                               std::string("Min-Expires: ") + r.minExpires + "\n") +
                                             expectRegister(expires) + qvtest::sippReply("200 OK", GRANT) +
                                             expectRegister(expires) + qvtest::sippReply("200 OK", GRANT)),
                                    run))
            << registrar.error;
        nvram_set("32", "1");
        size_t from = qvtest::readFile(qv_log_file()).size();
        SipSigControl* control = start(registrar.port);
        ASSERT_EQ(60, control->getRegExpires(5));
        control->performRegistration(5, control->getRegExpires(5));
        ASSERT_TRUE(eventually([&] { return logSince(from).find(r.logLine) != std::string::npos; }))
            << logSince(from);
        EXPECT_EQ(r.interval, control->getRegExpires(5));
        EXPECT_FALSE(control->getRegistered(5));
        // The next REGISTER, and a refresh after it, ask for the interval.
        control->performRegistration(5, control->getRegExpires(5));
        ASSERT_TRUE(eventually([&] { return control->getRegistered(5); }));
        control->performRegistration(5, control->getRegExpires(5));
        EXPECT_TRUE(control->getRegistered(5));
        EXPECT_EQ(0, registrar.process.wait(10000)) << registrar.file("sipp.out") << registrar.file("log");
        SipSigControl::deleteInstance();
        nvram_unset("32");
    }
}

// The expiry the registrar grants in its 2xx: a number that is no number
// counts as none, and so does a negative one (the refresh after half the
// account's own 60 s, not at once in every pass).
TEST_F(RegistrationPeer, GrantedExpiryOfA2xx)
{
    struct Row {
        char const* name;
        std::string headers;
        int refreshIn;  // s from the 2xx to the refresh
    } const rows[] = {
        {"120", "[last_Contact:]\nExpires: 120\n", 60},
        {"in the Contact only", "Contact: <[$c]>;expires=100\n", 50},
        {"not a number", "[last_Contact:]\nExpires: never\n", 30},
        {"negative", "[last_Contact:]\nExpires: -5\n", 30},
        {"negative in the Contact", "Contact: <[$c]>;expires=-40\n", 30},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        qvtest::SippPeer registrar;
        // The own Contact of the REGISTER as $c where the answer names it
        // (sipp refuses a variable that is set and never used).
        bool named = r.headers.find("[$c]") != std::string::npos;
        std::string steps =
            (named ? "  <recv request=\"REGISTER\">\n    <action>\n      <ereg regexp=\"sip:[^>;]*\" "
                     "search_in=\"hdr\" header=\"Contact:\" check_it=\"true\" assign_to=\"c\"/>\n    "
                     "</action>\n  </recv>\n"
                   : "  <recv request=\"REGISTER\"/>\n") +
            qvtest::sippReply("200 OK", r.headers);
        ASSERT_TRUE(registrar.start(qvtest::root() + "/sipp-grant-" + std::to_string(&r - rows), "registrar.xml",
                                    scenario(steps)))
            << registrar.error;
        nvram_set("32", "1");
        SipSigControl* control = start(registrar.port);
        long before = qv_uptime();
        control->performRegistration(5, 60);
        // The handler marks the account registered before it stores the time.
        ASSERT_TRUE(
            eventually([&] { return control->getRegistered(5) && control->getRegRefreshTime(5) != 0; }, 15000));
        EXPECT_NEAR(before + r.refreshIn, control->getRegRefreshTime(5), 2);
        EXPECT_EQ(0, registrar.process.wait(10000)) << registrar.file("sipp.out");
        SipSigControl::deleteInstance();
        nvram_unset("32");
    }
}

// What call control keeps of the voice mail of a port.
class VoiceMailLines : public qvtest::IdleLines {
public:
    int getNewVMCount(int port) override { return newVM[port].load(); }
    void setNewVMCount(int port, int count) override { newVM[port].store(count); }
    std::atomic<int> newVM[16] = {};
};

// A voice-mail server: the SUBSCRIBE must carry Event message-summary,
// Accept application/simple-message-summary and the account's registration
// expiry (10 minutes); it is granted for 1800 s, and a NOTIFY in the new
// dialog reports 2 new and 5 old messages.
const std::string VOICE_MAIL_SERVER = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="voice mail">
  <recv request="SUBSCRIBE">
    <action>
      <ereg regexp="message-summary" search_in="hdr" header="Event:" check_it="true" assign_to="ev"/>
      <ereg regexp="application/simple-message-summary" search_in="hdr" header="Accept:" check_it="true" assign_to="acc"/>
      <ereg regexp="^ *600 *$" search_in="hdr" header="Expires:" check_it="true" assign_to="exp"/>
      <ereg regexp=".*" search_in="hdr" header="From:" check_it="true" assign_to="remote"/>
      <ereg regexp=".*" search_in="hdr" header="To:" check_it="true" assign_to="local"/>
      <ereg regexp="sip:[^>;]*" search_in="hdr" header="Contact:" check_it="true" assign_to="contact"/>
      <log message="SUBSCRIBE Event [$ev], Accept [$acc], Expires [$exp]"/>
    </action>
  </recv>
)" + qvtest::sippReply("200 OK", "Contact: <sip:vm@[local_ip]:[local_port]>\nExpires: 1800\n") +
                                     R"(  <send><![CDATA[
NOTIFY [$contact] SIP/2.0
Via: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]
From:[$local];tag=[pid]SIPpTag01[call_number]
To:[$remote]
Call-ID: [call_id]
CSeq: 1 NOTIFY
Contact: <sip:vm@[local_ip]:[local_port]>
Event: message-summary
Subscription-State: active;expires=1800
Content-Type: application/simple-message-summary
Content-Length: [len]

Messages-Waiting: yes
Voice-Message: 2/5
]]></send>
  <recv response="200"/>
</scenario>
)";

TEST_F(RegistrationPeer, SubscriptionAndSummaryFromAVoiceMailServer)
{
    VoiceMailLines lines;
    SipSigControl::setCallLines(&lines);
    qvtest::SippPeer server;
    qvtest::SippRun run;
    run.extra = {"-trace_msg", "-message_file", qvtest::root() + "/sipp-vm/msgs.log"};
    ASSERT_TRUE(server.start(qvtest::root() + "/sipp-vm", "vm.xml", VOICE_MAIL_SERVER, run)) << server.error;
    nvram_set("32", "10");
    SipSigControl* control = start(server.port);
    EXPECT_EQ(600, control->getRegExpires(5));

    long before = static_cast<long>(qv_time());
    control->performMWISubscription(5);
    EXPECT_TRUE(eventually([&] { return control->getMwiRefreshTime(5) != 0; })) << "SIG_SUBSCRIBED";
    EXPECT_NEAR(before + 1200, control->getMwiRefreshTime(5), 3);
    EXPECT_TRUE(eventually([&] { return lines.newVM[5].load() == 2; })) << "SIG_MWI";
    // The count is stored before the timer is armed.
    EXPECT_TRUE(eventually([&] { return control->hasMwiTimer(5); }));
    EXPECT_EQ(0, server.process.wait(10000)) << server.file("sipp.out") << server.file("msgs.log");
    SipSigControl::deleteInstance();
    SipSigControl::setCallLines(nullptr);
    nvram_unset("32");
}

} // namespace
