// qv_cpe as a whole program against the test ACS: the voice parameters
// (SIP, codecs, line state) through the store and the voice daemon's
// configuration load, and the device and network parameters in a network
// namespace of the test's own ("qvtest-cpe-<pid>", made with `ip netns`,
// holding eth0, a veth of fixed MAC, whose peer stays inside too). Every
// message the agent sends is checked against the CWMP 1.0 schema (when its
// data is there) and for the array sizes it announces.
// Covers: GetParameterValues of Device.Services., Device.Time. and the
// DeviceInfo and LAN parameters, each answered; the SIP settings of the
// worked example written into keys 47, 130, 209, 250, 32, 850-852 and
// loaded by the voice daemon, and bad values refused by the validators (a
// port out of range or not numeric, a timer not numeric, a registration
// period below a minute, an overlong server name, an address octet above
// 255); the codec list's worked steps on keys 57-62,
// 46, 98 and the daemon's preference list, Codec.List.12 and .0 refused;
// line call state and status of another process's run-time writes, and a
// value change of the status opening a session; serial number, OUI, product
// class without its line end, up time and 64-bit counters from /proc
// fixtures, the interface's address, mask, MAC and default gateway, time
// zone set and read through the root's TZ file, the DNS list, static DNS
// refused under DHCP, the start-up defaults committed, and an address
// change of eth0 reported in a session of its own; GetParameterValues of
// all of Device. over the shipped data model file.
#include "AgentRun.h"
#include "ConfigManager.h"
#include "SIPAccount.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace qvtest;
using namespace qvtest::requests;

namespace {

const std::string kVp = "Device.Services.VoiceService.1.VoiceProfile.";
const char* const kIp = "/usr/sbin/ip";
const char* const kNsPrefix = "qvtest-cpe-";

// Runs tools/nvram (another process).
void tool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {nvram_tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(qvtest::runProgram(argv), 0);
}

int ip(std::vector<std::string> args)
{
    args.insert(args.begin(), kIp);
    return qvtest::runProgram(args);
}

class Params : public qvtest::AgentRun {
protected:
    Params() { commit_empty_store = true; }
    void SetUp() override
    {
        AgentRun::SetUp();
        if (HasFatalFailure())
            return;
        // A device whose serial number is still to be made (from eth0's
        // MAC), with board files that end in a line end.
        ASSERT_EQ(nvram_unset("8206"), 0);
        writeRootFile("/proc/qvboard/dev_info/dev_alias", "VLQ7316\n");
        writeRootFile("/proc/qvboard/dev_info/dev_rev", "1.0\n");
    }
    void TearDown() override
    {
        AgentRun::TearDown();
        acs.reset();
        leave_namespace();
    }

    // A namespace of the test's own with eth0 (fixed MAC, 10.77.0.2/24,
    // default route by 10.77.0.1); the test's thread enters it, so the ACS
    // and the agent started afterwards run inside it.
    void enter_namespace()
    {
        ASSERT_EQ(0u, geteuid()) << "network namespaces need root";
        ASSERT_EQ(0, access(kIp, X_OK)) << kIp;
        ns = kNsPrefix + std::to_string(getpid());
        if (access(("/run/netns/" + ns).c_str(), F_OK) == 0)
            ip({"netns", "del", ns});
        ASSERT_EQ(0, ip({"netns", "add", ns})) << "ip netns add " << ns;
        created = true;
        ASSERT_EQ(0, ip({"-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", "qvpeer0"}));
        ASSERT_EQ(0, ip({"-n", ns, "link", "set", "eth0", "address", "02:5a:00:12:34:56"}));
        for (const char* l : {"lo", "eth0", "qvpeer0"})
            ASSERT_EQ(0, ip({"-n", ns, "link", "set", l, "up"}));
        ASSERT_EQ(0, ip({"-n", ns, "addr", "add", "10.77.0.2/24", "dev", "eth0"}));
        ASSERT_EQ(0, ip({"-n", ns, "route", "add", "default", "via", "10.77.0.1", "dev", "eth0"}));
        home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(home, 0);
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, setns(fd, CLONE_NEWNET));
        close(fd);
        entered = true;
    }
    void leave_namespace()
    {
        if (entered)
            setns(home, CLONE_NEWNET);
        entered = false;
        if (home >= 0)
            close(home);
        home = -1;
        if (created)
            ip({"netns", "del", ns});
        created = false;
    }

    std::string ns;
    int home = -1;
    bool created = false;
    bool entered = false;
};

} // namespace

TEST_F(Params, SipSettingsReachTheVoiceDaemon)
{
    const std::string sip = kVp + "1.SIP.";
    start_sessions({{spv({{sip + "ProxyServer", "xsd:string", "sip.qv.test"},
                          {sip + "ProxyServerPort", "xsd:unsignedInt", "5070"},
                          {sip + "ProxyServerTransport", "xsd:string", "tls"},
                          {sip + "TimerT1", "xsd:unsignedInt", "700"},
                          {sip + "TimerT2", "xsd:unsignedInt", "5000"},
                          {sip + "RegistrationPeriod", "xsd:unsignedInt", "90"},
                          {kVp + "1.DTMFMethod", "xsd:string", "RFC2833"}},
                         "sip1")},
                    {gpv({sip + "ProxyServerTransport", sip + "TimerT1", sip + "TimerT2", sip + "RegistrationPeriod",
                          kVp + "1.DTMFMethod", sip + "ProxyServer", sip + "ProxyServerPort"}),
                     spv({{sip + "ProxyServerPort", "xsd:unsignedInt", "70000"}}, "bad1"),
                     spv({{sip + "ProxyServerPort", "xsd:unsignedInt", "50x"}}, "bad2"),
                     spv({{sip + "TimerT1", "xsd:unsignedInt", "abc"}}, "bad3"),
                     spv({{sip + "RegistrationPeriod", "xsd:unsignedInt", "59"}}, "bad4"),
                     spv({{sip + "ProxyServer", "xsd:string", std::string(64, 'a')}}, "bad5"),
                     spv({{"Device.LAN.IPAddress", "xsd:string", "10.0.0.256"}}, "bad6")}});
    start_agent();
    ASSERT_TRUE(rebooted()) << log_dump();
    auto a = answers();
    ASSERT_EQ(a.size(), 1u) << log_dump();
    EXPECT_EQ(method(a[0]), "SetParameterValuesResponse");
    EXPECT_EQ(first(a[0], "Status"), "1");
    auto store = committed();
    EXPECT_EQ(store["47"], "sip.qv.test:5070");
    EXPECT_EQ(store["130"], "2");
    EXPECT_EQ(store["209"], "100");
    EXPECT_EQ(store["250"], "800");
    EXPECT_EQ(store["32"], "1.500000");
    EXPECT_EQ(store["850"], "101");
    EXPECT_EQ(store["851"], "100");
    EXPECT_EQ(store["852"], "100");

    // The session that reboots ends without its line in the log.
    start_agent();
    ASSERT_TRUE(ended(1)) << log_dump();
    stop_agent();
    a = answers();
    ASSERT_EQ(a.size(), 8u) << log_dump();
    auto v = parameter_values(a[1]);
    EXPECT_EQ(v[sip + "ProxyServerTransport"], "TLS");
    EXPECT_EQ(v[sip + "TimerT1"], "1000");
    EXPECT_EQ(v[sip + "TimerT2"], "8000");
    EXPECT_EQ(v[sip + "RegistrationPeriod"], "90");
    EXPECT_EQ(v[kVp + "1.DTMFMethod"], "RFC2833,In-audio,In-audio");
    EXPECT_EQ(v[sip + "ProxyServer"], "sip.qv.test");
    EXPECT_EQ(v[sip + "ProxyServerPort"], "5070");
    for (size_t i = 2; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(method(a[i]), "Fault");
        EXPECT_EQ(first(a[i], "FaultCode"), "9003");
        EXPECT_EQ(texts(body(a[i]), "FaultCode").back(), "9007") << "the parameter's fault";
    }
    EXPECT_EQ(committed()["47"], "sip.qv.test:5070") << "nothing of the refused values";
    EXPECT_EQ(committed().count("12"), 0u);
    expect_all_valid();

    // The voice daemon's load of that store.
    ConfigManager::deleteInstance();
    ASSERT_TRUE(ConfigManager::getInstance()->load());
    SIPAccount const* p = ConfigManager::getInstance()->getProfileAccount(0);
    EXPECT_STREQ(p->getServerHost(), "sip.qv.test");
    EXPECT_EQ(p->getServerPort(), 5070);
    EXPECT_EQ(p->getSIPTransport(), TRANSPORT_TLS);
    EXPECT_EQ(p->getT1(), 1000);
    EXPECT_EQ(p->getT2(), 8000);
    EXPECT_EQ(p->getRegistrationInterval(), 90);
    EXPECT_EQ(p->getDTMFPriority(0), SIPAccount::RFC_2833);
    ConfigManager::deleteInstance();
}

TEST_F(Params, CodecListAndLineState)
{
    const std::string list = kVp + "1.Line.1.Codec.List.";
    const std::string line1 = kVp + "1.Line.1.";
    for (auto k : std::vector<std::pair<const char*, const char*>>{
             {"57", "0"}, {"58", "8"}, {"59", "18"}, {"60", ""}, {"61", "18"}, {"62", "4"}})
        key(k.first, k.second);
    start_sessions({{spv({{list + "4.Priority", "xsd:unsignedInt", "1"}}, "c1"),
                     spv({{list + "10.Priority", "xsd:unsignedInt", "8"}}, "c2"),
                     spv({{list + "3.Enable", "xsd:boolean", "false"}}, "c3"),
                     gpv({list + "12.Codec"}), gpv({list + "0.Codec"}),
                     gpv({list + "1.Priority", list + "3.Enable", list + "10.Priority"}),
                     spa({{line1 + "Status", 2}})},
                    {gpv({line1 + "CallState", line1 + "Status"})},
                    {gpv({line1 + "CallState", line1 + "Status"})},
                    {gpv({line1 + "CallState", line1 + "Status"})},
                    {gpv({line1 + "CallState", line1 + "Status"})},
                    {gpv({line1 + "CallState", line1 + "Status"})},
                    {}});
    start_agent();
    ASSERT_TRUE(rebooted()) << log_dump();
    // 18 to priority 1, then 98 at 8, then 4 disabled (not the tail codec:
    // the rest moves forward).
    auto store = committed();
    std::vector<std::string> keys;
    for (const char* k : {"57", "58", "59", "60", "61", "62", "46", "98"})
        keys.push_back(store[k]);
    EXPECT_EQ(keys, (std::vector<std::string>{"18", "0", "8", "98", "98", "98", "98", "98"}));
    auto a = answers();
    ASSERT_EQ(a.size(), 7u) << log_dump();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(first(a[i], "Status"), "1") << i;
    EXPECT_EQ(fault(a[3]), "Fault 9005 " + list + "12.Codec not found");
    EXPECT_EQ(fault(a[4]), "Fault 9005 " + list + "0.Codec not found");
    auto v = parameter_values(a[5]);
    EXPECT_EQ(v[list + "1.Priority"], "2");
    EXPECT_EQ(v[list + "3.Enable"], "false");
    EXPECT_EQ(v[list + "10.Priority"], "4");

    ConfigManager::deleteInstance();
    ASSERT_TRUE(ConfigManager::getInstance()->load());
    SIPAccount const* p = ConfigManager::getInstance()->getProfileAccount(0);
    EXPECT_EQ(p->getVocoder(0), SDPPayload::PT_G729);
    EXPECT_EQ(p->getVocoder(1), SDPPayload::PT_PCMU);
    EXPECT_EQ(p->getVocoder(2), SDPPayload::PT_PCMA);
    EXPECT_EQ(p->getVocoder(3), SDPPayload::PT_ILBC) << "stored 98";
    ConfigManager::deleteInstance();

    // Line state written by another process at run time, one session each.
    start_agent();
    ASSERT_TRUE(ended(1)) << log_dump();
    size_t sessions = 1;
    const std::vector<std::pair<std::string, std::string>> states = {
        {"In Use", "InCall"}, {"Ring Back", "Calling"}, {"Ring", "Ringing"}, {"Off Hook", "Idle"}};
    tool({"set", ":4901", "In Use"});
    tool({"set", ":4921", "Not Registered"});
    // The status change opens a session of its own (notification 2).
    ASSERT_TRUE(ended(++sessions)) << log_dump();
    auto inf = informs();
    ASSERT_EQ(inf.size(), 3u);
    EXPECT_EQ(texts(body(inf[2]), "EventCode"), std::vector<std::string>{"4 VALUE CHANGE"});
    EXPECT_EQ(parameter_values(inf[2])[line1 + "Status"], "Disabled");
    a = answers();
    v = parameter_values(a.back());
    EXPECT_EQ(v[line1 + "CallState"], "InCall");
    EXPECT_EQ(v[line1 + "Status"], "Disabled");
    for (size_t i = 1; i < states.size(); ++i) {
        SCOPED_TRACE(states[i].first);
        tool({"set", ":4901", states[i].first});
        tool({"set", ":4921", i == states.size() - 1 ? "Registered" : (i % 2 ? "Registered" : "Not Registered")});
        ASSERT_TRUE(ended(++sessions)) << log_dump();
        a = answers();
        EXPECT_EQ(parameter_values(a.back())[line1 + "CallState"], states[i].second);
    }
    inf = informs();
    EXPECT_EQ(texts(body(inf.back()), "EventCode"), std::vector<std::string>{"4 VALUE CHANGE"});
    EXPECT_EQ(parameter_values(inf.back())[line1 + "Status"], "Up");
    EXPECT_EQ(parameter_values(a.back())[line1 + "Status"], "Up");
    stop_agent();
    expect_all_valid();
}

TEST_F(Params, DeviceAndNetworkInANamespace)
{
    enter_namespace();
    // The first start writes the default connection-request port; in a
    // namespace of its own the agent's 7547 is no other test's.
    ASSERT_EQ(nvram_unset("4518"), 0);
    key("wan_device", "eth0");
    qvtest::writeRootFile("/proc/uptime", "456.78 901.25\n");
    qvtest::writeRootFile("/proc/net/dev",
                          "Inter-|   Receive |  Transmit\n face |bytes packets|bytes\n"
                          "  eth0: 3000000000 20 0 0 0 0 0 0 4000000000 40 0 0 0 0 0 0\n");
    qvtest::writeRootFile("/etc/resolv.conf", "nameserver 192.168.1.1\n");
    for (auto k : std::vector<std::pair<const char*, const char*>>{{"21", "8"}, {"22", "8"}, {"23", "8"}, {"24", "8"},
                                                                   {"25", "0"}, {"26", "0"}, {"27", "0"}, {"28", "0"},
                                                                   {"92", "8"}, {"93", "8"}, {"94", "8"}, {"95", "8"},
                                                                   {"8", "0"}})
        key(k.first, k.second);
    const std::vector<std::string> device = {
        "Device.DeviceInfo.Manufacturer",   "Device.DeviceInfo.ManufacturerOUI", "Device.DeviceInfo.ModelName",
        "Device.DeviceInfo.Description",    "Device.DeviceInfo.ProductClass",    "Device.DeviceInfo.SerialNumber",
        "Device.DeviceInfo.HardwareVersion", "Device.DeviceInfo.SoftwareVersion", "Device.DeviceInfo.DeviceStatus",
        "Device.DeviceInfo.UpTime",         "Device.LAN.AddressingType",         "Device.LAN.IPAddress",
        "Device.LAN.SubnetMask",            "Device.LAN.DefaultGateway",         "Device.LAN.DNSServers",
        "Device.LAN.MACAddress",            "Device.LAN.Stats.ConnectionUpTime", "Device.LAN.Stats.TotalBytesSent",
        "Device.LAN.Stats.TotalBytesReceived", "Device.LAN.Stats.TotalPacketsSent",
        "Device.LAN.Stats.TotalPacketsReceived"};
    start_sessions({{gpv(device), gpv({"Device.Services."}), gpv({"Device.Time."}),
                     spv({{"Device.Time.LocalTimeZone", "xsd:string", "utc+0100"}}, "t1"),
                     gpv({"Device.Time.LocalTimeZone"}),
                     spv({{"Device.LAN.DNSServers", "xsd:string", "8.8.8.8,8.8.4.4"}}, "d1"),
                     spv({{"Device.Time.X_QUORVANTEL_SelfDefinedTimeZone", "xsd:string", "EST5\nEDT"}}, "t2")},
                    {gpv({"Device.Time.LocalTimeZone", "Device.LAN.IPAddress"})},
                    {}});
    start_agent();
    ASSERT_TRUE(ended(1)) << log_dump();
    auto store = committed();
    EXPECT_EQ(store["2"], QV_CPE_DEFAULT_PASSWORD_2) << "the first start's defaults, committed";
    EXPECT_EQ(store["196"], QV_CPE_DEFAULT_PASSWORD_196);
    EXPECT_EQ(store["4518"], "7547");
    EXPECT_EQ(store["8206"], "025a00123456");
    EXPECT_EQ(qvtest::readRootFile("/etc/TZ"), "TZO-1\n");
    auto a = answers();
    ASSERT_EQ(a.size(), 7u) << log_dump();
    std::map<std::string, std::string> types;
    auto v = parameter_values(a[0], &types);
    EXPECT_EQ(v.size(), device.size()) << "every parameter answered";
    EXPECT_EQ(v["Device.DeviceInfo.SerialNumber"], "025a00123456");
    EXPECT_EQ(v["Device.DeviceInfo.ManufacturerOUI"], "025A00") << "of the WAN address";
    EXPECT_EQ(v["Device.DeviceInfo.ProductClass"], "VLQ7316") << "without the file's line end";
    EXPECT_EQ(v["Device.DeviceInfo.HardwareVersion"], "1.0");
    EXPECT_EQ(v["Device.DeviceInfo.UpTime"], "456");
    EXPECT_EQ(types["Device.DeviceInfo.UpTime"], "xsd:unsignedInt");
    EXPECT_EQ(v["Device.DeviceInfo.DeviceStatus"], "Up");
    EXPECT_EQ(v["Device.LAN.Stats.TotalBytesReceived"], "3000000000");
    EXPECT_EQ(v["Device.LAN.Stats.TotalBytesSent"], "4000000000");
    EXPECT_EQ(v["Device.LAN.Stats.TotalPacketsSent"], "40");
    EXPECT_EQ(v["Device.LAN.IPAddress"], "10.77.0.2");
    EXPECT_EQ(v["Device.LAN.SubnetMask"], "255.255.255.0");
    EXPECT_EQ(v["Device.LAN.MACAddress"], "02:5a:00:12:34:56");
    EXPECT_EQ(v["Device.LAN.DefaultGateway"], "10.77.0.1");
    EXPECT_EQ(v["Device.LAN.DNSServers"], "192.168.1.1,8.8.8.8");
    EXPECT_EQ(v["Device.LAN.AddressingType"], "DHCP");
    auto services = parameter_values(a[1], &types);
    EXPECT_GT(services.size(), 16u * 11u * 7u) << "the whole voice service";
    EXPECT_EQ(services[kVp + "1.Line.16.Codec.List.11.Codec"], "G.729E");
    EXPECT_EQ(types[kVp + "1.Line.16.Codec.List.11.Priority"], "xsd:unsignedInt");
    EXPECT_EQ(method(a[1]), "GetParameterValuesResponse");
    EXPECT_EQ(method(a[2]), "GetParameterValuesResponse");
    EXPECT_EQ(parameter_values(a[2]).count("Device.Time.CurrentLocalTime"), 1u);
    EXPECT_EQ(first(a[3], "Status"), "0") << "the time zone takes no reboot";
    EXPECT_EQ(parameter_values(a[4])["Device.Time.LocalTimeZone"], "UTC+0100");
    EXPECT_EQ(texts(body(a[5]), "FaultCode").back(), "9001");
    EXPECT_EQ(texts(body(a[6]), "FaultCode").back(), "9007") << "a time zone with a line end";
    EXPECT_EQ(qvtest::readRootFile("/etc/TZ"), "TZO-1\n");

    // An address change of eth0 opens a session (Device.LAN.IPAddress is
    // active while the bootstrap is owed).
    qvtest::writeRootFile("/etc/TZ", "PST8PDT\n");
    // (Removing the first address of a subnet removes the others too.)
    ASSERT_EQ(0, ip({"-n", ns, "addr", "del", "10.77.0.2/24", "dev", "eth0"}));
    ASSERT_EQ(0, ip({"-n", ns, "addr", "add", "10.77.0.3/24", "dev", "eth0"}));
    ASSERT_TRUE(ended(2, 45)) << log_dump();
    auto inf = informs();
    ASSERT_EQ(inf.size(), 2u);
    auto codes = texts(body(inf[1]), "EventCode");
    EXPECT_NE(std::find(codes.begin(), codes.end(), "4 VALUE CHANGE"), codes.end());
    EXPECT_EQ(parameter_values(inf[1])["Device.LAN.IPAddress"], "10.77.0.3");
    a = answers();
    v = parameter_values(a.back());
    EXPECT_EQ(v["Device.Time.LocalTimeZone"], "UTC-0800");
    EXPECT_EQ(v["Device.LAN.IPAddress"], "10.77.0.3");
    stop_agent();
    const char* last = nvram_get("8212");
    EXPECT_STREQ(last ? last : "<absent>", "10.77.0.3") << "the new address kept (not committed by the watch)";
    expect_all_valid();
}

// GetParameterValues of the whole tree over the shipped data model file: one
// response, the ParameterList's announced size equal to the structs written,
// and values of each area as the store and the root hold them. The same
// session reads every area outside the diagnostics objects on its own: the
// whole read holds each of their values and the diagnostics rows besides.
TEST_F(Params, WholeTreeRead)
{
    qvtest::writeRootFile("/proc/uptime", "789.12 1000.50\n");
    key("47", "sip.qv.test:5070");
    key("4507", "600");
    key("238", "2");
    key("212", "1");
    const std::vector<std::string> areas = {
        "Device.DeviceSummary", "Device.Services.", "Device.DeviceInfo.", "Device.ManagementServer.",
        "Device.GatewayInfo.", "Device.X_QUORVANTEL_DeviceSettings.", "Device.Time.", "Device.LAN.Stats.",
        "Device.X_QUORVANTEL_FirmwareUpgrade."};
    std::vector<std::string> session = {gpv({"Device."})};
    for (const auto& area : areas)
        session.push_back(gpv({area}));
    start_sessions({session});
    start_agent();
    ASSERT_TRUE(ended(1)) << log_dump();
    stop_agent();
    auto a = answers();
    ASSERT_EQ(a.size(), 1 + areas.size()) << log_dump();

    std::map<std::string, std::string> v, types, whole;
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "Device." : areas[i - 1]);
        ASSERT_EQ(method(a[i]), "GetParameterValuesResponse") << fault(a[i]);
        const std::string b = body(a[i]);
        size_t structs = 0;
        for (size_t at = b.find("<ParameterValueStruct>"); at != std::string::npos;
             at = b.find("<ParameterValueStruct>", at + 1))
            ++structs;
        const std::string announced = "cwmp:ParameterValueStruct[" + std::to_string(structs) + "]";
        EXPECT_NE(b.find(announced), std::string::npos) << "the ParameterList announces " << announced;
        auto got = parameter_values(a[i], &types);
        EXPECT_EQ(got.size(), structs) << "each parameter once";
        (i == 0 ? whole : v).insert(got.begin(), got.end());
    }
    EXPECT_GT(whole.size(), v.size()) << "the areas and the LAN and diagnostics rows";
    for (const auto& p : v)
        EXPECT_EQ(whole.count(p.first), 1u) << p.first;
    v = whole;
    EXPECT_GT(v.size(), 16u * 11u * 7u) << "the whole voice service and the rest";
    const std::string sip = kVp + "1.SIP.";
    EXPECT_EQ(v[sip + "ProxyServer"], "sip.qv.test");
    EXPECT_EQ(v[sip + "ProxyServerPort"], "5070");
    EXPECT_EQ(v["Device.ManagementServer.URL"], acs->url());
    EXPECT_EQ(v["Device.ManagementServer.Username"], "cpe");
    EXPECT_EQ(v["Device.ManagementServer.Password"], "") << "confidential";
    EXPECT_EQ(v["Device.ManagementServer.PeriodicInformInterval"], "600");
    EXPECT_EQ(types["Device.ManagementServer.PeriodicInformInterval"], "xsd:unsignedInt");
    EXPECT_EQ(v["Device.X_QUORVANTEL_FirmwareUpgrade.UpgradeRule"], "AlwaysSkip");
    EXPECT_EQ(v["Device.X_QUORVANTEL_FirmwareUpgrade.UpgradeProtocol"], "HTTP");
    EXPECT_EQ(v["Device.DeviceInfo.UpTime"], "789");
    EXPECT_EQ(types["Device.DeviceInfo.UpTime"], "xsd:unsignedInt");
    EXPECT_EQ(v["Device.DeviceInfo.ProductClass"], "VLQ7316");
    EXPECT_EQ(v.count("Device.Time.CurrentLocalTime"), 1u);
    expect_all_valid();

    EXPECT_EQ(v["Device.DownloadDiagnostics.DiagnosticsState"], "None");
    EXPECT_EQ(v["Device.UploadDiagnostics.TestFileLength"], "0");
    EXPECT_EQ(types["Device.UploadDiagnostics.ROMTime"], "xsd:dateTime");
    EXPECT_EQ(v["Device.LAN.IPPingDiagnostics.DiagnosticsState"], "None");
}
