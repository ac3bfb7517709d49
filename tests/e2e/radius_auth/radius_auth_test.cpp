// qv_ata with a RADIUS server configured (freeradius through
// scripts/peers/freeradius on 127.0.0.1) and the simulated chip, driven with
// tools/phone as a person would: the device posts the unauthenticated
// off-hook, the RADIUS client parks the channel at CALL_ENDING and asks
// freeradius; an Access-Accept brings PHONE_OFF_HOOK and the earlier status
// (the line goes active), an Access-Reject leaves the line parked and the
// on-hook then sends an accounting stop of session time 0. What freeradius
// received is read from its detail files (passwords decoded there).
// Call control does not act on the off-hook yet: the checks stop at the
// events, the call statuses the client sets and the device's line.
#include "FreeradiusDetail.h"
#include "PeerScript.h"
#include "QvAtaProcess.h"
#include "TestRoot.h"
#include "VcTestEnv.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kSecret = "nas-secret-e2e";

std::string phone(std::vector<std::string> args)
{
    qvtest::ToolResult r = qvtest::runTool("tools/phone/phone", args);
    EXPECT_EQ(0, r.status) << r.err;
    return r.out;
}

class RadiusAuth : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_mac", "00:11:22:33:44:55\n");
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_alias", "VLQ7316\n");
        for (int p = 0; p < 16; ++p)
            qvtest::writeRootFile(("/proc/qvboard/led" + std::to_string(p)).c_str(), "-\n");
        dir = qvtest::makeRootDir("freeradius");
        radius = std::make_unique<qvtest::PeerScript>("freeradius", dir);
        ASSERT_TRUE(radius->start({"--user", "alice", "--password", "secret", "--secret", kSecret}))
            << radius->error();
    }

    void TearDown() override
    {
        qv.kill();
        chip.stop();
        radius.reset();
    }

    // Stores the RADIUS server and port 3's credentials, then starts the
    // chip and qv_ata and waits until the client has its server.
    void start(const std::string& password)
    {
        const std::pair<const char*, std::string> keys[] = {
            {":syslog_id", "qvradius"},
            {"208", "1"}, // debug
            {"4550", "127.0.0.1"},
            {"4551", std::to_string(radius->port())},
            {"4552", std::to_string(radius->port() + 1)},
            {"4553", kSecret},
            {"4093", "alice"},
            {"4123", password},
        };
        for (auto const& k : keys)
            ASSERT_EQ(0, nvram_set(k.first, k.second.c_str())) << k.first;
        ASSERT_EQ(0, nvram_commit());
        ASSERT_TRUE(chip.start()) << "qv_chipsim did not start";
        ASSERT_TRUE(qv.start(qvtest::root() + "/stdout"));
        ASSERT_TRUE(qv.waitForLog({"Vinetic::init, Initialization done.", "Register event listener Vinetic",
                                   "Radius::getMsgChannel, Radius server 0 auth: 127.0.0.1 : " +
                                       std::to_string(radius->port())}))
            << "qv_ata did not start with its RADIUS client";
        EXPECT_FALSE(qv.logged("No Radius Server configured"));
    }

    // This run's log messages (without level and version), in order.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        std::string tag = "[" + std::to_string(qv.pid()) + "]: ";
        for (auto const& l : qvtest::logLinesSince(0)) {
            if (l.find(tag) != std::string::npos)
                out.push_back(qvtest::logMessage(l));
        }
        return out;
    }

    // Index of the first message from `from` on that holds text; -1 if none.
    int find(const std::string& text, int from = 0) const
    {
        auto all = messages();
        for (size_t i = static_cast<size_t>(from); i < all.size(); ++i) {
            if (all[i].find(text) != std::string::npos)
                return static_cast<int>(i);
        }
        return -1;
    }

    // The statuses call control was given for port 3 channel 0, in order,
    // from message `from` on.
    std::vector<std::string> port3Statuses(int from = 0) const
    {
        const std::string prefix = "CallControl::setStatus, port 3:0 ";
        std::vector<std::string> out;
        auto all = messages();
        for (size_t i = static_cast<size_t>(from); i < all.size(); ++i) {
            size_t at = all[i].find(prefix);
            if (at != std::string::npos)
                out.push_back(all[i].substr(at + prefix.size()));
        }
        return out;
    }

    // freeradius's Access-Requests and Accounting-Requests for port 3.
    std::vector<qvtest::DetailRecord> port3(const std::string& file) const
    {
        std::vector<qvtest::DetailRecord> out;
        for (auto const& r : qvtest::detailRecords(dir + "/log/" + file + "/detail")) {
            auto it = r.find("Quorvantel-Port");
            if (it != r.end() && it->second == "3")
                out.push_back(r);
        }
        return out;
    }

    std::string nvramGet(const std::string& key)
    {
        qvtest::ToolResult r = qvtest::runTool("tools/nvram/nvram", {"get", key});
        return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "(" + r.err + ")";
    }

    std::string dir;
    std::unique_ptr<qvtest::PeerScript> radius;
    qvtest::ChipsimDaemon chip;
    qvtest::QvAtaRun qv;
};

TEST_F(RadiusAuth, OffHookWaitsForAccessAccept)
{
    start("secret");
    phone({"4", "offhook"});
    ASSERT_TRUE(qv.waitForLog({"Dispatching event 200 (PHONE_OFF_HOOK_UNAUTHED) on port 3:0"}));
    ASSERT_TRUE(qv.waitForLog({"Radius authentication accept received for port 3 ch 0",
                               "Dispatching event 3 (PHONE_OFF_HOOK) on port 3:0",
                               "Vinetic::processEvent, Phone at port 3 is off-hook"}));
    ASSERT_TRUE(qv.waitUntil([&] { return port3Statuses().size() >= 2; }));

    int unauthed = find("Dispatching event 200 (PHONE_OFF_HOOK_UNAUTHED) on port 3:0");
    int accepted = find("Radius authentication accept received for port 3 ch 0");
    int offHook = find("Dispatching event 3 (PHONE_OFF_HOOK) on port 3:0");
    EXPECT_LT(unauthed, accepted);
    EXPECT_LT(accepted, offHook);
    EXPECT_EQ(-1, find("Dispatching event 3 (PHONE_OFF_HOOK) on port 3:0", offHook + 1)) << "posted once";
    EXPECT_LT(unauthed, find("CallControl::setStatus, port 3:0 CALL_ENDING"));
    EXPECT_LT(find("CallControl::setStatus, port 3:0 CALL_ENDING"), accepted) << "parked until the answer";
    EXPECT_EQ((std::vector<std::string>{"CALL_ENDING", "CALL_IDLE"}), port3Statuses())
        << "parked while the server decided, then the earlier status";
    EXPECT_EQ("Off Hook", nvramGet(":4904"));
    EXPECT_EQ(0u, phone({"4", "show"}).find("phone 4 (port 3): hook=off line=ACTIVE ")) << phone({"4", "show"});

    auto requests = port3("radauth");
    ASSERT_EQ(1u, requests.size());
    auto const& r = requests[0];
    EXPECT_EQ("alice", r.at("User-Name")) << "key 4093";
    EXPECT_EQ("secret", r.at("User-Password")) << "the password decodes with the shared secret";
    EXPECT_EQ("16", r.at("Quorvantel-Port-Count"));
    EXPECT_EQ(1u, r.count("Quorvantel-Model"));
    ASSERT_EQ(1u, r.count("NAS-IP-Address"));
    EXPECT_NE("0.0.0.0", r.at("NAS-IP-Address")) << "the WAN address while STUN knows no public one";
    std::string debug = qvtest::readFile(dir + "/freeradius.log");
    EXPECT_NE(std::string::npos, debug.find("User-Name = \"alice\"")) << "freeradius's own log";
    EXPECT_NE(std::string::npos, debug.find("User-Password = \"secret\""));
    for (auto const& m : messages())
        EXPECT_EQ(std::string::npos, m.find(kSecret)) << "a secret in the log: " << m;
}

TEST_F(RadiusAuth, RejectedOffHookStaysParkedAndOnHookStopsAccounting)
{
    start("wrong");
    phone({"4", "offhook"});
    ASSERT_TRUE(qv.waitForLog({"Radius authentication rejected on port 3 ch 0"}));
    auto requests = port3("radauth");
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("alice", requests[0].at("User-Name"));
    EXPECT_EQ("wrong", requests[0].at("User-Password"));

    // The on-hook is handled after anything the rejection could have posted
    // (the bus keeps order): up to it, no off-hook and no other status.
    phone({"4", "onhook"});
    ASSERT_TRUE(qv.waitForLog({"Dispatching event 2 (PHONE_ON_HOOK) on port 3:0"}));
    EXPECT_NE(std::string::npos, qvtest::readFile(dir + "/freeradius.log").find("User-Password = \"wrong\""));
    int onHook = find("Dispatching event 2 (PHONE_ON_HOOK) on port 3:0");
    int offHook = find("Dispatching event 3 (PHONE_OFF_HOOK) on port 3:0");
    EXPECT_TRUE(offHook == -1 || offHook > onHook) << "no off-hook after the rejection";
    auto statuses = port3Statuses();
    auto afterOnHook = port3Statuses(onHook);
    statuses.resize(statuses.size() - afterOnHook.size());
    EXPECT_EQ(std::vector<std::string>{"CALL_ENDING"}, statuses) << "the line stays parked";

    std::vector<qvtest::DetailRecord> stops;
    auto stopped = [&] {
        stops.clear();
        for (auto const& a : port3("radacct")) {
            if (a.count("Acct-Status-Type") && a.at("Acct-Status-Type") == "Stop")
                stops.push_back(a);
        }
        return !stops.empty();
    };
    ASSERT_TRUE(qv.waitUntil(stopped, 20000)) << "no accounting stop reached freeradius";
    ASSERT_EQ(1u, stops.size());
    EXPECT_EQ("0", stops[0].at("Acct-Session-Time"));
    EXPECT_EQ("alice", stops[0].at("User-Name"));
    EXPECT_EQ(0u, stops[0].count("User-Password"));
}

} // namespace
