// Management-server and device-setting parameters through the shipped
// tree (device settings stored as numbers, the language table, STUN enable,
// server and port, the UDP notification limit), the change monitors (ACS
// URL and bootstrap, connection-request port, periodic Inform, TR-111
// enable, gateway identity) and their start-up (stun_nvram_init); the
// health checks (memory and CPU from /proc fixtures under the root, the
// MemoryStatus getters) and ACS discovery through the stand-in DHCP client
// (SIGUSR2, "ACSURL").
#include "LoopbackSocket.h"
#include "ChildProcess.h"
#include "cpe_health.h"
#include "cpe_main.h"
#include "cpe_mgmt.h"
#include "cpe_proc.h"
#include "cwmp/modules/periodic.h"
#include "cwmp/modules/tr111.h"
#include "cwmp/utils.h"
#include "cwmp/variables.h"
#include "cwmp_session_support.h"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qvtest;
using namespace cwmp;

namespace {

// Parent directories are made first because paths such as 41/stat have none yet under a fresh
// root. The temporary stream closes at the end of its statement, so the text is written out before
// the agent code reads it. An existing file is replaced.
void write_file(const std::string& path, const std::string& text)
{
    qv_make_parent_dirs(path);
    std::ofstream(path) << text;
}

// Where a test puts a file standing in for /proc/<name>: under the root (the
// agent reads the host's own while no such file is there).
std::string proc_fixture(const std::string& name) { return qv_path("/proc/" + name); }

// Adds short access to parameters and keys on top of a built agent. Its helpers return distinct
// texts or codes for a missing node, a refused call and a missing key, so a failed check shows
// which step went wrong.
class Mgmt : public AgentSession {
protected:
    void SetUp() override
    {
        // The connection-request port has to be in the store before build(), so that the agent
        // takes a port that was free a moment ago rather than a fixed one.
        nvram_set("4518", std::to_string(qvtest::freeLoopbackPort(SOCK_STREAM)).c_str());
        build();
    }
    std::string get(const char* name)
    {
        uint16_t id = cwmp_get_param_id(e, name);
        if (!id)
            return "<no node>";
        char out[300];
        int rc = cwmp_gpv_byid(e, id, out, sizeof out);
        return rc == 0 ? std::string(out) : "<rc " + std::to_string(rc) + ">";
    }
    // A missing node gives -100, so a check for a result of at least 0 also fails on a misspelt
    // name.
    int set(const char* name, const char* value)
    {
        uint16_t id = cwmp_get_param_id(e, name);
        return id ? cwmp_spv_byid(e, id, value) : -100;
    }
    static std::string key(const char* k)
    {
        const char* v = nvram_get(k);
        return v ? v : "<absent>";
    }
};

const char* const kSettings = "Device.X_QUORVANTEL_DeviceSettings.";

std::string setting(const char* leaf) { return std::string(kSettings) + leaf; }

} // namespace

TEST_F(Mgmt, DeviceSettingsStoredAsNumbers)
{
    // The texts are matched in any letter case and read back in the table's spelling: "debug" is
    // stored as 1 and read as "Debug". An unknown level such as "loud" is stored as 0, the code of
    // None.
    struct Case {
        const char* leaf;
        const char* key;
        const char* value;  // set
        const char* stored; // key afterwards
        const char* read;   // read back
    } cases[] = {
        {"SyslogLevel", "208", "debug", "1", "Debug"},
        {"SyslogLevel", "208", "Error", "4", "Error"},
        {"SyslogLevel", "208", "None", "0", "None"},
        {"SyslogLevel", "208", "loud", "0", "None"},
        {"TimeDisplayFormat", "time_display_format", "24HOUR", "1", "24hour"},
        {"TimeDisplayFormat", "time_display_format", "12hour", "0", "12hour"},
        {"HeadsetPort", "headset_port", "rj22", "1", "RJ22"},
        {"HeadsetPort", "headset_port", "2.5mm", "0", "2.5mm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + "=" + c.value);
        uint16_t id = cwmp_get_param_id(e, setting(c.leaf).c_str());
        ASSERT_NE(id, 0);
        // The setters themselves (the validators of the file come first in a
        // session and would refuse the texts outside the table).
        pattern_node* node = pattern_find_byid(e, id);
        // The handler table keeps its entries untyped, so the cast has to name the function type
        // that belongs to the PATTERN_SPV position.
        auto spv = reinterpret_cast<pattern_spv_fn>(node->handlers[PATTERN_SPV]);
        EXPECT_GE(spv(e, id, setting(c.leaf).c_str(), c.value), 0);
        EXPECT_EQ(key(c.key), c.stored);
        EXPECT_EQ(get(setting(c.leaf).c_str()), c.read);
    }
    // Stored codes outside the tables read as the default.
    nvram_set("208", "7");
    EXPECT_EQ(get(setting("SyslogLevel").c_str()), "None");
    nvram_set("headset_port", "");
    EXPECT_EQ(get(setting("HeadsetPort").c_str()), "2.5mm");
    // The fallback here is 24hour, the text of code 1, while the other two settings fall back to
    // the text of code 0.
    nvram_set("time_display_format", "2");
    EXPECT_EQ(get(setting("TimeDisplayFormat").c_str()), "24hour");
}

TEST_F(Mgmt, LanguageTable)
{
    // Two rows are pinned by position, so inserting or removing a row before them is noticed.
    ASSERT_EQ(cpe::g_lang[0].tag, std::string("en-US"));
    ASSERT_EQ(cpe::g_lang[25].tag, std::string("th"));
    struct Case {
        const char* value;
        const char* stored;
        const char* read;
    } cases[] = {
        {"de", "", "en-US"},    // a row without a code
        {"zh-cn", "4", "zh-CN"}, // any case
        {"ES", "10", "es"},
        {"en-US", "0", "en-US"},
    };
    const std::string lang = setting("DisplayLanguage");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The "x" shows that a write took place: for "de" the setter stores an empty text, which
        // would otherwise look like an untouched key.
        nvram_set("display_language", "x");
        EXPECT_GE(set(lang.c_str(), c.value), 0);
        EXPECT_EQ(key("display_language"), c.stored);
        EXPECT_EQ(get(lang.c_str()), c.read);
    }
    // No row: nothing written.
    nvram_set("display_language", "4");
    // An unknown tag is not reported as an error; the key simply keeps its 4.
    EXPECT_GE(set(lang.c_str(), "xx"), 0);
    EXPECT_EQ(key("display_language"), "4");

    const std::string automatic = setting("AutoSelectLanguage");
    // This parameter shares its key with DisplayLanguage, so switching it replaces the chosen
    // language: true stores "0", false stores "en".
    EXPECT_GE(set(automatic.c_str(), "true"), 0);
    EXPECT_EQ(key("display_language"), "0");
    EXPECT_GE(set(automatic.c_str(), "false"), 0);
    EXPECT_EQ(key("display_language"), "en");
    EXPECT_EQ(get(automatic.c_str()), "false");
}

TEST_F(Mgmt, StunAndNotificationLimitParameters)
{
    const char* enable = "Device.ManagementServer.STUNEnable";
    EXPECT_GE(set(enable, "T"), 0);
    EXPECT_EQ(key("8205"), "1");
    EXPECT_GE(set(enable, "false"), 0);
    EXPECT_EQ(key("8205"), "0");
    // The getter treats 1 and 4 as true and 2 as false, although the setter writes 1 or 0.
    for (const char* stored : {"1", "4"}) {
        nvram_set("8205", stored);
        EXPECT_EQ(get(enable), "true") << stored;
    }
    nvram_set("8205", "2");
    EXPECT_EQ(get(enable), "false");

    const char* address = "Device.ManagementServer.STUNServerAddress";
    const char* port = "Device.ManagementServer.STUNServerPort";
    // With no STUN server stored, the address falls back to the host of the ACS URL without
    // scheme, port and path. The port does not follow that URL: 7548 is ignored and 3478 is
    // reported.
    nvram_set("8209", "");
    nvram_set("4503", "https://10.1.2.3:7548/x");
    EXPECT_EQ(get(address), "10.1.2.3") << "the host of the ACS URL";
    EXPECT_EQ(get(port), "3478");
    nvram_set("4503", "http://acs.example/path");
    EXPECT_EQ(get(address), "acs.example");
    nvram_set("8209", "stun.example:3479");
    EXPECT_EQ(get(address), "stun.example");
    EXPECT_EQ(get(port), "3479");
    EXPECT_GE(set(address, "10.9.9.9"), 0);
    EXPECT_EQ(key("8209"), "10.9.9.9:3479") << "the port part stays";
    EXPECT_GE(set(port, "100"), 0);
    EXPECT_EQ(key("8209"), "10.9.9.9:100") << "the host part stays";
    // An empty port removes the ':' together with the number, after which the getter reports the
    // default again.
    EXPECT_GE(set(port, ""), 0);
    EXPECT_EQ(key("8209"), "10.9.9.9");
    EXPECT_EQ(get(port), "3478");

    const char* limit = "Device.ManagementServer.UDPConnectionRequestAddressNotificationLimit";
    nvram_set("4510", "");
    EXPECT_EQ(get(limit), "60");
    EXPECT_GE(set(limit, "15"), 0);
    EXPECT_EQ(key("4510"), "15");
    EXPECT_EQ(get(limit), "15");
}

TEST_F(Mgmt, StartUpDefaultsAndAcsUrlMonitor)
{
    nvram_unset("4501");
    nvram_set("4510", "15");
    nvram_set("4520", "");
    nvram_set("4503", "http://acs.one:80/");
    // The result tells whether defaults were written. They replace values already present, so 15
    // becomes 60; once 4501 exists, even as "0", both settings are left alone.
    EXPECT_EQ(cpe::stun_nvram_init(), 1);
    EXPECT_EQ(key("4510"), "60") << "a first start (no key 4501) writes the defaults";
    EXPECT_EQ(key("4520"), "5");
    nvram_set("4501", "0");
    nvram_set("4510", "15");
    nvram_set("4520", "3");
    EXPECT_EQ(cpe::stun_nvram_init(), 0);
    EXPECT_EQ(key("4510"), "15");

    // The same URL written again: no bootstrap, 4501 "0".
    nvram_set("4501", "");
    // The monitor compares 4503 with the URL remembered from before, so stun_nvram_init has to run
    // first.
    EXPECT_EQ(cpe::reset_cpe_to_bootstrap("4503"), 0);
    EXPECT_EQ(key("4501"), "0");
    // Another URL: a bootstrap, 4501 cleared, 8213 takes the URL.
    nvram_set("4503", "http://acs.two:80/");
    EXPECT_EQ(cpe::reset_cpe_to_bootstrap("4503"), 1);
    EXPECT_EQ(key("4501"), "");
    EXPECT_EQ(key("8213"), "http://acs.two:80/");
    // The previous call took over the new URL, so the same key change reported twice causes one
    // bootstrap.
    EXPECT_EQ(cpe::reset_cpe_to_bootstrap("4503"), 0);
    EXPECT_EQ(cpe::reset_cpe_to_bootstrap("4504"), 0) << "another key";
}

TEST_F(Mgmt, ConnectionRequestPortAndPeriodicMonitors)
{
    // Start-up records the current port. Without that the monitor would have nothing to compare
    // the new one with.
    cpe::stun_nvram_init();
    std::string port = std::to_string(qvtest::freeLoopbackPort(SOCK_STREAM));
    nvram_set("4518", port.c_str());
    cpe::reconfigure_cpe_connreq("4518");
    EXPECT_TRUE(log.has("CONNECT REQUEST PORT IS CHANGED, NEED RELOAD"));
    EXPECT_TRUE(log.has("Bind on " + port));
    EXPECT_EQ(get("Device.ManagementServer.ConnectionRequestURL").substr(0, 7), "http://");
    EXPECT_NE(get("Device.ManagementServer.ConnectionRequestURL").find(":" + port + "/cpe"), std::string::npos);
    // The first call adopted the new port, so a repeated notice with the same value does not bind
    // again.
    cpe::reconfigure_cpe_connreq("4518");
    EXPECT_TRUE(log.has("CONNECT REQUEST PORT IS NOT CHANGED"));

    // Periodic Inform follows key changes made by another process at once.
    nvram_set("4506", "1");
    nvram_set("4507", "600");
    ASSERT_EQ(periodic_install(e), 0);
    // The key is written directly to the store, past the parameter setter, so the running timer
    // learns of it through the monitor alone. The interval is kept in milliseconds: 120 seconds
    // become 120000.
    nvram_set("4507", "120");
    cpe::reconfigure_cpe_periodic("4507");
    EXPECT_EQ(e->periodic_interval_ms.load(), 120000u);
    EXPECT_TRUE(log.has("Reconfig PeriodicInformInterval to 120"));
    nvram_set("4506", "0");
    cpe::reconfigure_cpe_periodic("4506");
    EXPECT_EQ(e->periodic_slot.load(), -1) << "periodic Inform off";
    EXPECT_TRUE(log.has("Reconfig PeriodicInformEnable to 0"));
}

TEST_F(Mgmt, GatewayIdentityAndStunEnableMonitors)
{
    nvram_set("GatewaySerialNumber", "GW1");
    nvram_set("8205", "0");
    cpe::stun_nvram_init();
    // The value still equals the one recorded at start-up, so being notified is not enough to
    // raise the event; the serial number has to differ.
    cpe::gateway_info_monitor("GatewaySerialNumber");
    EXPECT_EQ(events_present(e) & CWMP_EVENT_VALUE_CHANGE, 0u) << "unchanged";
    nvram_set("GatewaySerialNumber", "GW2");
    cpe::gateway_info_monitor("GatewaySerialNumber");
    EXPECT_NE(events_present(e) & CWMP_EVENT_VALUE_CHANGE, 0u);

    // STUN enable 0 -> 1 installs and starts TR-111; 1 -> 4 closes it (the
    // saved number was above 0).
    g_tr111_port = qvtest::freeLoopbackPort(SOCK_DGRAM);
    nvram_set("8209", "127.0.0.1:3478");
    nvram_set("8205", "1");
    cpe::reconfigure_cpe_tr111("8205");
    EXPECT_TRUE(tr111_running(e));
    EXPECT_EQ(cpe::get_org_stun_enable(), 1);
    // 4 closes TR-111 here although the STUNEnable parameter reads 4 as true, so the two views of
    // this key must not be merged.
    nvram_set("8205", "4");
    cpe::reconfigure_cpe_tr111("8205");
    EXPECT_FALSE(tr111_running(e));
    // A server change restarts only when something changed.
    nvram_set("8209", "127.0.0.1:3479");
    cpe::reconfigure_cpe_tr111("8209");
    EXPECT_EQ(log.count("TR111 need reload"), 1u);
    // The first call took over the new server, and the log count staying at 1 shows that the
    // repeated notice found no difference.
    cpe::reconfigure_cpe_tr111("8209");
    EXPECT_EQ(log.count("TR111 need reload"), 1u);
    // The port is a global shared with other tests. The checks above are EXPECTs, which do not
    // leave the body, so this line is reached even after one fails.
    g_tr111_port = TR111_PORT;
}

// ---- health checks --------------------------------------------------------------

TEST_F(Mgmt, MemoryCheckFromMeminfo)
{
    // Free memory is the sum of MemFree, Buffers and Cached, and a shortage means less than 10
    // percent of the total. 4000 + 2000 + 3000 = 9000 of 100000 is short; 10000 is exactly the
    // limit and is not. With no total there is no shortage.
    struct Case {
        const char* text;
        int shortage;
        unsigned total;
        unsigned free;
    } cases[] = {
        {"MemTotal: 100000 kB\nMemFree: 4000 kB\nBuffers: 2000 kB\nCached: 3000 kB\n", 1, 100000, 9000},
        {"MemTotal: 100000 kB\nMemFree: 4000 kB\nBuffers: 2000 kB\nCached: 4000 kB\n", 0, 100000, 10000},
        // Reading stops at the first line holding "Cached".
        {"MemTotal: 100000 kB\nMemFree: 1000 kB\nSwapCached: 50000 kB\nBuffers: 90000 kB\n", 1, 100000, 1000},
        {"MemFree: 10 kB\n", 0, 0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(proc_fixture("meminfo"), c.text);
        EXPECT_EQ(cpe::cpe_mem_check(), c.shortage);
        EXPECT_EQ(get("Device.DeviceInfo.MemoryStatus.Total"), std::to_string(c.total));
        EXPECT_EQ(get("Device.DeviceInfo.MemoryStatus.Free"), std::to_string(c.free));
    }
    // Without the file under the root the host's own meminfo is read.
    unlink(proc_fixture("meminfo").c_str());
    EXPECT_EQ(cpe::cpe_proc_path("meminfo"), "/proc/meminfo");
    cpe::cpe_mem_check();
    unsigned long long hostTotal = 0;
    {
        // The first line of the host's file is MemTotal, so one label and one number suffice. The
        // free amount changes from moment to moment and is not compared.
        std::ifstream meminfo("/proc/meminfo");
        std::string label;
        meminfo >> label >> hostTotal;
    }
    EXPECT_EQ(get("Device.DeviceInfo.MemoryStatus.Total"), std::to_string(hostTotal));
}

TEST_F(Mgmt, CpuCheckLogsATableFromTheSecondRun)
{
    nvram_set("cpe_cpu_check", "1");
    // 2 is refused as an interval and 5 is used instead, while 10 is accepted in the second run.
    nvram_set("cpe_cpu_check_interval", "2");
    write_file(proc_fixture("stat"), "cpu  100 0 100 800 0 0 0 0\ncpu0 1 1 1 1\n");
    write_file(proc_fixture("41/stat"), "41 (qv_cpe) S 1 1 1 0 -1 0 0 0 0 0 10 10 0 0\n");
    write_file(proc_fixture("42/stat"), "42 (qv_ata) S 1 1 1 0 -1 0 0 0 0 0 50 50 0 0\n");
    write_file(proc_fixture("43/stat"), "43 (other) S 1 1 1 0 -1 0 0 0 0 0 500 500 0 0\n");
    // Usage is a difference between two samples, so the first run merely records the counters and
    // logs no table.
    EXPECT_EQ(cpe::cpe_cpu_check(e), 0);
    EXPECT_EQ(cpe::cpe_cpu_interval(), 5);
    EXPECT_TRUE(log.has("Interval(2) is Invalid"));
    EXPECT_FALSE(log.has("Current CPU usage"));
    // Total time grows from 1000 to 2000 ticks. Process 41 goes from 10 + 10 to 20 + 20, which is
    // 20 of 1000 or 2.000 percent; process 42 stands still and shows 0.000.
    write_file(proc_fixture("stat"), "cpu  200 0 200 1600 0 0 0 0\n");
    write_file(proc_fixture("41/stat"), "41 (qv_cpe) S 1 1 1 0 -1 0 0 0 0 0 20 20 0 0\n");
    write_file(proc_fixture("42/stat"), "42 (qv_ata) S 1 1 1 0 -1 0 0 0 0 0 50 50 0 0\n");
    nvram_set("cpe_cpu_check_interval", "10");
    EXPECT_EQ(cpe::cpe_cpu_check(e), 0);
    EXPECT_EQ(cpe::cpe_cpu_interval(), 10);
    EXPECT_TRUE(log.has("| qv_cpe   | 2.000% |"));
    EXPECT_TRUE(log.has("| qv_ata | 0.000% |"));

    nvram_set("cpe_cpu_check", "0");
    EXPECT_EQ(cpe::cpe_cpu_check(e), 1);
    EXPECT_TRUE(log.has("CPU check is disable"));
}

TEST_F(Mgmt, AcsDiscoveryThroughTheDhcpClient)
{
    // Replaces the wait for the DHCP client with a tenth of a second. The hook is global, so the
    // end of the test removes it with nullptr.
    cpe::cpe_set_discovery_wait([] { usleep(100000); });
    cpe::cpe_clear_session_flags(1);
    // Discovery off: nothing is signalled.
    EXPECT_EQ(cpe::cpe_acs_discovery(1), 0);
    EXPECT_TRUE(log.has("The ACS Discovery function is disabled."));

    cpe::cpe_set_acs_discovery(1);
    // No DHCP client: the pid file is missing, the wait ends without a URL.
    nvram_set("ACSURL", "");
    EXPECT_EQ(cpe::cpe_redicover_dhcp(), -1);
    EXPECT_EQ(cpe::cpe_acs_discovery(0), -1);

    // A pid file naming another program is never signalled.
    std::string pidfile = qv_path(cpe::CPE_DHCP_PID_FILE);
    // The pid is the test's own. Were the program name not checked, SIGUSR2 would hit this
    // process, whose default action is to terminate.
    write_file(pidfile, std::to_string(getpid()) + "\n");
    EXPECT_EQ(cpe::cpe_redicover_dhcp(), -1);

    std::string clientlog = std::string(qv_root()) + "/udhcpc.log";
    // The file from the previous step has to go, or the wait below would succeed at once on the
    // old pid before the client is ready for a signal.
    unlink(pidfile.c_str());
    ChildProcess client;
    ASSERT_TRUE(client.start({QV_UDHCPC_STANDIN, pidfile, clientlog, "http://127.0.0.1:7/acs"},
                             std::string(qv_root()) + "/udhcpc.out"));
    ASSERT_TRUE(eventually([&] { return access(pidfile.c_str(), R_OK) == 0; }, 5000));
    // A URL different from the one the client delivers is needed, since an equal one would store
    // without a bootstrap.
    nvram_set("4503", "http://127.0.0.1:9/old");
    EXPECT_EQ(cpe::cpe_acs_discovery(0), 0);
    EXPECT_EQ(readFile(clientlog), "USR2\n") << "one SIGUSR2";
    EXPECT_EQ(key("4503"), "http://127.0.0.1:7/acs");
    EXPECT_NE(events_present(e) & CWMP_EVENT_BOOTSTRAP, 0u) << "a new URL bootstraps";

    // The same URL again: stored without an event.
    events_clear(e, CWMP_EVENT_ALL);
    EXPECT_EQ(cpe::cpe_acs_discovery(0), 0);
    EXPECT_EQ(readFile(clientlog), "USR2\n") << "a URL present: no signal";
    EXPECT_EQ(events_present(e), 0u);
    cpe::cpe_set_discovery_wait(nullptr);
    cpe::cpe_clear_session_flags(1);
}

TEST_F(Mgmt, MemoryShortageRaisesMemFullSession)
{
    // A session needs the ACS: the engine of this fixture is rebuilt with it.
    stop();
    // The first agent's port may not be free again at once, so the restarted one gets another.
    nvram_set("4518", std::to_string(qvtest::freeLoopbackPort(SOCK_STREAM)).c_str());
    start("{}");
    write_file(proc_fixture("meminfo"),
               "MemTotal: 100000 kB\nMemFree: 4000 kB\nBuffers: 2000 kB\nCached: 4000 kB\n");
    // Thirty passes complete one checking round, so the counter starts afresh for the second half:
    // 29 passes must then stay quiet and the thirtieth must raise the event.
    for (int i = 0; i < 30; ++i)
        cpe::cpe_main_loop_pass();
    EXPECT_EQ(events_present(e) & CWMP_EVENT_MEM_FULL, 0u) << "exactly 10 percent free";

    write_file(proc_fixture("meminfo"),
               "MemTotal: 100000 kB\nMemFree: 4000 kB\nBuffers: 2000 kB\nCached: 3000 kB\n");
    for (int i = 0; i < 29; ++i)
        cpe::cpe_main_loop_pass();
    EXPECT_EQ(events_present(e) & CWMP_EVENT_MEM_FULL, 0u) << "checked every 30 passes";
    cpe::cpe_main_loop_pass();
    auto r = acs->wait_requests(1);
    // The size is asserted because the next line reads the first request.
    ASSERT_GE(r.size(), 1u);
    const std::string inform = r[0]["body"].s;
    EXPECT_EQ(texts(inform, "EventCode"), std::vector<std::string>{"X 00E4A7 MemFull"});
    EXPECT_NE(inform.find("<Name>Device.DeviceInfo.MemoryStatus.Total</Name><Value "
                          "xsi:type=\"xsd:unsignedInt\">100000</Value>"),
              std::string::npos)
        << inform;
    // The Inform carries the computed 9000, not the bare MemFree of 4000, so the ACS sees the
    // figure on which the decision was made.
    EXPECT_NE(inform.find("<Name>Device.DeviceInfo.MemoryStatus.Free</Name><Value "
                          "xsi:type=\"xsd:unsignedInt\">9000</Value>"),
              std::string::npos)
        << inform;
    expect_all_valid(r);
}
