// The change monitor, the notification list and the factory reset.
// Covers: reports taken one a poll from the agent's queue and handed to the
// key monitors (a run-time write reported as its key), and taken and
// dropped while the monitor is stopped; the list following
// SetParameterAttributes (a node kept while two instances still report, a
// monitor's key never unwatched, an object's parameters marked, with
// notification 2 only those allowing active notification); a changed key
// raising a value change for each list entry it matches, an active one
// asking for a session and a passive one not, other report types reaching
// the monitors only; the hooks around SetParameterValues (no report of the
// ACS's own change, the ACS URL still reported); the list built at start
// from the stored attributes; the factory reset's kept keys per model and
// OEM, refused while an upgrade runs.
#include "cpe_voice_support.h"
#include "cwmp/events.h"
#include "cwmp/notify.h"

#include <fstream>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>

using namespace voice_test;

namespace {

// The agent's own queue, made once per process.
int own_queue()
{
    static int own = cpe::cpe_create_nvram_monitor();
    return own;
}

void drain()
{
    char buffer[64];
    while (peek_message(own_queue(), 0) > 0)
        read_message(own_queue(), 0, buffer, sizeof buffer);
}

class Monitor : public VoiceFixture {
protected:
    void start(const char* model = "VLQ7316")
    {
        build(model);
        ASSERT_GE(own_queue(), 0);
        cwmp::cwmp_register_handler(e, cwmp::CWMP_HANDLER_SET_NOTIFICATION, cpe::cpe_set_notification);
        cwmp::cwmp_register_handler(e, cwmp::CWMP_HANDLER_BEFORE_SPV, cpe::cpe_pause_notif);
        cwmp::cwmp_register_handler(e, cwmp::CWMP_HANDLER_AFTER_SPV, cpe::cpe_renotif);
        ASSERT_EQ(cpe::object_nvram_init(), 3);
        ASSERT_EQ(cpe::cpe_register_nvram_monitor(e), 0);
        drain();
        log.clear();
    }
    int attribute(const std::string& name, int value) { return cwmp::notification_set(e, name.c_str(), value); }
    std::vector<uint16_t> listed()
    {
        uint16_t entries[256];
        int n = cpe::cpe_notification_list(entries, 256);
        std::vector<uint16_t> out;
        for (int i = 0; i < n && i < 256; ++i)
            if (entries[i] != cpe::CPE_NOTIFICATION_FREE)
                out.push_back(entries[i]);
        return out;
    }
    size_t listed_times(const std::string& schema)
    {
        uint16_t index = static_cast<uint16_t>(id(schema) - 1);
        size_t n = 0;
        for (uint16_t i : listed())
            n += i == index;
        return n;
    }
    static int waiting() { return peek_message(own_queue(), 0); }

    const std::string dn = kLineSchema + ".DirectoryNumber";
};

} // namespace

TEST_F(Monitor, ReportsReachTheKeyMonitorsOneAPoll)
{
    start();
    key("4152", "1");
    key("4153", "1");
    EXPECT_EQ(waiting(), 2);
    EXPECT_EQ(cpe::cpe_check_nvram_monitor(e), 0);
    EXPECT_EQ(waiting(), 1) << "one report a poll";
    EXPECT_TRUE(log.has("Receive message OK:1,4152!"));
    EXPECT_EQ(cpe::cpe_check_nvram_monitor(e), 0);
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(stored("8208"), "0,1,4,5,6,7,8,9,10,11,12,13,14,15,!2,3,!!!");
    EXPECT_EQ(cpe::cpe_check_nvram_monitor(e), 0) << "nothing waits";

    // The voice daemon's run-time writes are reported as their key.
    key(":4598", "0");
    EXPECT_EQ(waiting(), 1);
    cpe::cpe_check_nvram_monitor(e);
    EXPECT_TRUE(log.has("Receive message OK:1,4598!"));
    EXPECT_EQ(stored("8208"), "0,1,4,5,6,7,8,9,10,11,12,13,14,15,!2,!!!");

    // Stopped: taken and dropped.
    cpe::g_stop_monitor = 1;
    key("4154", "1");
    EXPECT_EQ(waiting(), 1);
    EXPECT_EQ(cpe::cpe_check_nvram_monitor(e), 0);
    EXPECT_EQ(waiting(), 0);
    EXPECT_TRUE(log.has("Ingore this nvram change!"));
    EXPECT_EQ(stored("8208"), "0,1,4,5,6,7,8,9,10,11,12,13,14,15,!2,!!!");
    cpe::g_stop_monitor = 0;
}

TEST_F(Monitor, NotificationListFollowsTheAttributes)
{
    start();
    EXPECT_EQ(cpe::cpe_notification_capacity(), 10);
    EXPECT_EQ(cpe::cpe_notification_size(), 0);
    ASSERT_EQ(attribute(kProfile + "1.Line.1.DirectoryNumber", 1), 0);
    ASSERT_EQ(attribute(kProfile + "1.Line.2.DirectoryNumber", 2), 0);
    EXPECT_EQ(listed_times(dn), 2u) << "once per notified instance";
    EXPECT_TRUE(watched("4060"));
    EXPECT_TRUE(watched("4061"));
    EXPECT_FALSE(watched("4062"));

    // Off for line 1: two instances still report, so the node stays.
    ASSERT_EQ(attribute(kProfile + "1.Line.1.DirectoryNumber", 0), 0);
    EXPECT_EQ(listed_times(dn), 2u);
    EXPECT_FALSE(watched("4060"));
    EXPECT_TRUE(watched("4061"));
    ASSERT_EQ(attribute(kProfile + "1.Line.2.DirectoryNumber", 0), 0);
    EXPECT_EQ(listed_times(dn), 1u);
    EXPECT_FALSE(watched("4061"));

    // The line enable keys stay watched for the line map whatever the
    // attribute.
    ASSERT_EQ(attribute(kProfile + "1.Line.3.Enable", 1), 0);
    ASSERT_EQ(attribute(kProfile + "1.Line.3.Enable", 0), 0);
    EXPECT_TRUE(watched("4597"));

    // The list grows by ten.
    for (int line = 1; line <= 12; ++line)
        ASSERT_EQ(attribute(kProfile + "1.Line." + std::to_string(line) + ".SIP.AuthUserName", 1), 0);
    EXPECT_EQ(cpe::cpe_notification_capacity(), 20);
    EXPECT_TRUE(log.has("Resize the notification list size from 10 to 20!"));
    EXPECT_TRUE(watched("4101"));

    // A parameter without keys is not listed.
    ASSERT_EQ(attribute("Device.LAN.Fixed", 1), 0);
    EXPECT_EQ(listed_times("Device.LAN.Fixed"), 0u);
    EXPECT_TRUE(log.has("Can't notify not-pvalue parameters!"));
    ASSERT_EQ(attribute("Device.ManagementServer.URL", 1), 0);
    ASSERT_EQ(attribute("Device.ManagementServer.URL", 2), 0);
    EXPECT_EQ(listed_times("Device.ManagementServer.URL"), 1u);
    EXPECT_TRUE(log.has("The item has been active, do nothing!"));
}

TEST_F(Monitor, ObjectAttributesMarkTheirParameters)
{
    start();
    // Notification 2 on a profile: only its parameters that allow active
    // notification take part, each line of the profile included.
    ASSERT_EQ(attribute(kProfile + "2.", 2), 0);
    EXPECT_TRUE(watched("401"));
    EXPECT_FALSE(watched("p2")) << "Region allows no active notification";
    EXPECT_TRUE(log.has("Don't support active notification!"));
    // Profile 1 with notification 1: its lines' keys too.
    ASSERT_EQ(attribute(kProfile + "1.", 1), 0);
    EXPECT_TRUE(watched("p1"));
    EXPECT_TRUE(watched("4060"));
    EXPECT_TRUE(watched("4075"));
    EXPECT_TRUE(watched("4105"));
    EXPECT_FALSE(watched("p2"));
    EXPECT_EQ(listed_times(dn), 16u);
    // A group key: each key of it.
    ASSERT_EQ(attribute("Device.LAN.", 1), 0);
    for (const char* k : {"9", "10", "11", "12"})
        EXPECT_TRUE(watched(k)) << k;
    EXPECT_TRUE(log.has("while break"));
}

TEST_F(Monitor, ChangedKeysRaiseValueChanges)
{
    start();
    ASSERT_EQ(attribute(kProfile + "1.Line.3.DirectoryNumber", 2), 0);
    ASSERT_EQ(attribute(kProfile + "1.Line.4.DirectoryNumber", 1), 0);
    e->events = 0;

    // Passive: reported at the next Inform, no session asked for.
    key("4063", "200");
    ASSERT_EQ(waiting(), 1);
    EXPECT_EQ(cpe::cpe_check_nvram_monitor(e), 1);
    EXPECT_TRUE(log.has("Going to send notification:(4063," + kProfile + "1.Line.4.DirectoryNumber)!"));
    EXPECT_EQ(cwmp::events_present(e) & cwmp::CWMP_EVENT_VALUE_CHANGE, cwmp::CWMP_EVENT_VALUE_CHANGE);
    EXPECT_EQ(e->active_notify.load(), 0);

    // Active: a session is asked for.
    key("4062", "100");
    EXPECT_EQ(cpe::cpe_check_nvram_monitor(e), 1);
    EXPECT_TRUE(log.has("Going to send notification:(4062," + kProfile + "1.Line.3.DirectoryNumber)!"));
    EXPECT_EQ(e->active_notify.load(), 2);
    e->active_notify = 0;

    // A key of no listed node, a report of another type.
    EXPECT_EQ(cpe::cpe_process_nvram_change(1, "4999"), 0);
    EXPECT_EQ(cpe::cpe_process_nvram_change(2, "4062"), 0) << "other types reach the key monitors only";
    key("4599", "0");
    EXPECT_EQ(cpe::cpe_process_nvram_change(2, "4599"), 0);
    EXPECT_EQ(stored("8208"), "0,1,2,3,5,6,7,8,9,10,11,12,13,14,15,!!!!");
    drain();

    // A key several list entries match: one notification each.
    log.clear();
    ASSERT_EQ(attribute(kProfile + "1.Line.6.DirectoryNumber", 1), 0);
    EXPECT_EQ(listed_times(dn), 3u);
    EXPECT_EQ(cpe::cpe_process_nvram_change(1, "4062"), 1);
    EXPECT_EQ(log.count("Going to send notification:(4062,"), 3u);
}

TEST_F(Monitor, SetParameterValuesRaisesNoReportOfItsOwn)
{
    start();
    ASSERT_EQ(attribute(kProfile + "1.Line.3.DirectoryNumber", 2), 0);
    ASSERT_EQ(attribute("Device.ManagementServer.URL", 1), 0);
    drain();
    EXPECT_EQ(set(kProfile + "1.Line.3.DirectoryNumber", "777"), 0);
    EXPECT_EQ(stored("4062"), "777");
    EXPECT_EQ(waiting(), 0);
    EXPECT_TRUE(watched("4062")) << "reports on again after the write";
    EXPECT_TRUE(log.has("The pvalue is 4062"));
    EXPECT_TRUE(log.has("THE PVALUE IS 4062"));
    // The ACS URL keeps reporting: its monitor must see the ACS's change.
    EXPECT_EQ(set("Device.ManagementServer.URL", "http://127.0.0.1:9/acs"), 0);
    EXPECT_EQ(waiting(), 1);
    EXPECT_TRUE(log.has("The pvalue is empty or is 4503!!!"));
    drain();
    // A parameter without notification is left alone by the hooks.
    nvram_set_notification("4092");
    EXPECT_EQ(set(kProfile + "1.Line.3.SIP.AuthUserName", "u3"), 0);
    EXPECT_EQ(waiting(), 1);
    drain();
}

TEST_F(Monitor, StartBuildsTheListFromTheStoredAttributes)
{
    start();
    ASSERT_EQ(attribute(kProfile + "1.Line.2.DirectoryNumber", 1), 0);
    ASSERT_EQ(attribute("Device.LAN.", 1), 0);
    // As after a boot: the store's reports are off, the list is gone.
    for (const char* k : {"4061", "9", "10", "11", "12"})
        nvram_unset_notification(k);
    cpe::cpe_clean_notification_list();
    log.clear();
    ASSERT_EQ(cpe::cpe_register_nvram_monitor(e), 0);
    EXPECT_EQ(cpe::cpe_notification_size(), 3) << "the number, the LAN address and the fixed value";
    EXPECT_EQ(cpe::cpe_notification_capacity(), 13);
    EXPECT_EQ(listed_times(dn), 1u);
    for (const char* k : {"4061", "9", "10", "11", "12"})
        EXPECT_TRUE(watched(k)) << k;
    EXPECT_FALSE(watched("4060"));
    EXPECT_TRUE(log.has("Notification enabled:" + kProfile + "1.Line.2.DirectoryNumber!"));
    EXPECT_TRUE(log.has("Notification list size:3!"));
}

// ---- factory reset ------------------------------------------------------------

namespace {

using FactoryReset = Monitor;

const std::vector<std::pair<const char*, std::string>> kSeed = {
    {"4503", "http://acs.example/" + std::string(300, 'u')},
    {"4504", "cpe"},
    {"4505", "secret"},
    {"1409", "123"},
    {"8", "1"},
    {"9", "192"},
    {"95", "7"},
    {"82", "ntp"},
    {"269", "tz"},
    {"5001", "1"},
    {"111", "192.168.1.100"},
    {"150", "abcdefgh"},
    {"173", "z"},
    {"8214", "db copy"},
    {"4501", "0"},
    {"4062", "100"},
    {"7777", "x"},
};

} // namespace

TEST_F(FactoryReset, KeepsItsKeysPerModelAndOem)
{
    ::testing::FLAGS_gtest_death_test_style = "fast";
    struct Case {
        const char* model;
        const char* oem;
        std::map<std::string, std::string> kept;
    } cases[] = {
        {"VLQ7316", nullptr,
         {{"4503", ("http://acs.example/" + std::string(300, 'u')).substr(0, 255)},
          {"4504", "cpe"}, {"4505", "secret"}, {"1409", "12"}, {"8", "1"}, {"9", "192"}, {"95", "7"},
          {"82", "ntp"}, {"269", "tz"}, {"5001", "1"}, {"111", "192.168.1.100"}, {"150", "abcdef"}, {"173", "z"}}},
        {"VLQ7324", "0",
         {{"4503", ("http://acs.example/" + std::string(300, 'u')).substr(0, 255)},
          {"4504", "cpe"}, {"4505", "secret"}, {"1409", "12"}, {"8", "1"}, {"9", "192"}, {"95", "7"},
          {"82", "ntp"}, {"269", "tz"}}},
        {"VLQ7316", "18", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " oem " + (c.oem ? c.oem : "(none)"));
        SetUp();
        start(c.model);
        qvtest::set_key("oem_id", c.oem);
        cpe::g_oem_id = c.oem ? atoi(c.oem) : 0;
        for (const auto& k : kSeed)
            key(k.first, k.second);
        unlink(qv_path("/var/run/reboot.requested").c_str());
        EXPECT_EXIT(cpe::cpe_factory_reset(e), ::testing::ExitedWithCode(0), "");
        // The committed store (the child's erase and write back).
        EXPECT_EQ(qvtest::readKeyValueFile(nvram_store_file()), c.kept);
        EXPECT_EQ(access(qv_path("/var/run/reboot.requested").c_str(), F_OK), 0) << "the device restarts";
    }
}

TEST_F(FactoryReset, RefusedWhileAnUpgradeRuns)
{
    start();
    key("New_firmware_request", "1");
    key("7777", "x");
    EXPECT_EQ(cpe::cpe_factory_reset(e), 0);
    EXPECT_EQ(stored("7777"), "x");
    EXPECT_EQ(cpe::g_stop_monitor.load(), 0);
    EXPECT_TRUE(log.has("Device is upgrading, won't reboot"));
    EXPECT_EQ(cpe::cpe_reboot_safe(e), 0);
    key("New_firmware_request", "0");
}
