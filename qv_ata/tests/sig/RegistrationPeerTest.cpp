// Registration of one account against a sipp registrar, with the object's
// own REGISTER and wait (performRegistration) and the bus delivering the
// stack's events to it: a refresh of a live binding keeps the account
// registered while the registrar delays its answer and ends it on a final
// failure; a first REGISTER counts as unregistered until its 2xx; 403 and a
// Retry-After set the retry counters.
#include "ConfigManager.h"
#include "EventManager.h"
#include "SIPStack.h"
#include "SippPeer.h"
#include "SipSigControl.h"
#include "SystemEvents.h"
#include "TestRoot.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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
        dispatcher = std::thread([this] {
            while (!stopping.load())
                EventManager::getInstance()->run();
        });
    }

    void TearDown() override
    {
        SipSigControl::deleteInstance();
        stopping.store(true);
        EventManager::getInstance()->postEvent(new EventSysReboot());
        dispatcher.join();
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

    static bool eventually(std::function<bool()> const& done, int ms = 5000)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

    std::atomic<bool> stopping{false};
    std::thread dispatcher;
};

TEST_F(RegistrationPeer, ARefreshOfALiveBindingKeepsTheAccountRegisteredUntilItFails)
{
    struct Row {
        char const* name;
        std::string refresh;   // the registrar's answer to the refresh
        bool registeredAfter;
    } const rows[] = {
        {"delayed 200", answer("200 OK", GRANT, 1500), true},
        {"delayed 403", answer("403 Forbidden", "", 1500), false},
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
        EXPECT_EQ("Registered", nvram(":4926"));

        // The refresh, answered late: registered throughout.
        auto refresh = std::async(std::launch::async, [&] { control->performRegistration(5, 60); });
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_TRUE(control->getRegistered(5)) << "a refresh is outstanding";
        EXPECT_EQ("Registered", nvram(":4926"));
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

} // namespace
