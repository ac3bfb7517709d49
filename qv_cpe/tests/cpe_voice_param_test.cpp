// The voice parameters (SIP, codecs and media, line features and line
// state) and the device and network parameters, on the shipped data model
// of the simulation's device (16 lines, 4 profiles, every line in profile 1)
// and, for handlers the shipped file binds to no row, on a small tree of
// their own.
// Covers: server, port and transport texts (bare ':', URL with and without
// a port, absent key, keeping the port or host on a set); T1/T2 steps and
// refusals; registration period in minutes; refreshers, DNS and SRTP modes,
// STUN, signalling protocol, reset, profile enable; line and profile URIs
// (port 5060 + TLS + 2 x line slot); the codec list (worked example, one
// codec in every key, eight distinct, enable true, priority 0/9, rows
// beyond the table); DTMF groups; T.38 and the media enumerations; call
// state and status classification; caller ID, SLIC, special feature; key
// tables (multi-purpose key modes on MDR3124, line-key accounts); session
// values (the k-th session slot of a line, none, no value text); counters
// of /proc/net/dev (64-bit), up time; bandwidth, addresses, static and
// listed DNS servers, cloned MAC; time zone table, file and self-defined
// text; the start-up defaults; every parameter with a range read inside it
// on a fresh store (the voice daemon's own defaults where it reads the same
// key); and every voice row's keys against the keys
// the voice daemon reads.
#include "cpe_device.h"
#include "cpe_main.h"
#include "cpe_mgmt.h"
#include "cpe_proc.h"
#include "cpe_voice_param.h"
#include "cpe_voice_support.h"
#include "cwmp/faults.h"
#include "cwmp/modules/icmp_diag.h"
#include "cwmp/modules/transfer_diag.h"
#include "cwmp/params.h"
#include "TestRoot.h"

#include "ConfigManager.h"
#include "SIPAccount.h"

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace voice_test;

namespace {

// Tests append the profile number and the rest of the parameter's name.
const std::string kVp = "Device.Services.VoiceService.1.VoiceProfile.";

// Keeps a missing key apart from an empty one, which several tests depend on.
std::string stored(const char* k)
{
    const char* v = nvram_get(k);
    return v ? v : "<absent>";
}

// ASSERT_EQ needs a function returning void. A failure leaves this helper but not the calling
// test.
void key(const char* k, const std::string& v) { ASSERT_EQ(nvram_set(k, v.c_str()), 0); }

// The engine on a tree, with readers of handler answers.
class TreeFixture : public qvtest::AgentTreeTest {
protected:
    // The model has to be set before cpe_dp_get_info reads the device's data, and the store is
    // emptied first so that no earlier test's keys are seen.
    void SetUp() override
    {
        ASSERT_EQ(nvram_erase_all(), 0);
        qvtest::device(model, nullptr);
        cpe::cpe_dp_get_info();
    }

    void open(cwmp::pattern_tree* t) { attach(t); }

    // A getter's answer through the tree; "<rc N>" when it failed.
    std::string get(const std::string& name)
    {
        // An unknown name gives "<no node>", which tests can tell apart from a handler that was
        // found and failed.
        cwmp::pattern_node* node = cwmp::pattern_find(e, name.c_str());
        if (!node)
            return "<no node>";
        return capture([&] { return cwmp::cwmp_get_parameter_value(e, node, name.c_str()); });
    }
    // A setter's result through the tree (validators are the RPC's, not
    // run here).
    int set(const std::string& name, const char* value)
    {
        // An earlier fault is cleared so that it cannot colour this result. The -100 for an
        // unknown name lies outside the results handlers give in these tests: -1 refused, 0
        // accepted, 1 accepted on a row that needs a reboot.
        cwmp::fault_reset(e);
        cwmp::pattern_node* node = cwmp::pattern_find(e, name.c_str());
        return node ? cwmp::cwmp_set_parameter_value(e, node, name.c_str(), value) : -100;
    }
    // Getters write their answer through the engine, so this points the engine's capture fields at
    // a local buffer for the length of one call. The buffer starts empty, and a getter that
    // succeeds without writing reads as "".
    template <typename F>
    std::string capture(F call)
    {
        cwmp::fault_reset(e);
        char out[512] = "";
        e->capture = out;
        e->capture_size = sizeof out;
        e->capture_len = 0;
        int rc = call();
        // The buffer dies with this function, so the engine must not keep a pointer to it.
        e->capture = nullptr;
        e->capture_size = 0;
        e->capture_len = 0;
        return rc == 0 ? std::string(out) : "<rc " + std::to_string(rc) + ">";
    }
    uint16_t id(const std::string& schema) { return cwmp::cwmp_get_schema_id(e, schema.c_str()); }

    qvtest::LogCapture log;
    // A derived fixture may change this before it calls the base SetUp, which is where it is used.
    const char* model = "VLQ7316";
};

// The shipped file on the simulation's model, the voice tables built.
class VoiceRows : public TreeFixture {
protected:
    // The tree must be attached before object_nvram_init, which builds the voice tables from it.
    void SetUp() override
    {
        TreeFixture::SetUp();
        open(cpe::cpe_dp_build(QV_CPE_DATAMODEL));
        ASSERT_GT(cpe::object_nvram_init(), 0);
    }
};

// A small tree of nodes for the handlers the shipped file binds to no row:
// each node's value text is a key or key list.
class ParamHandlers : public TreeFixture {
protected:
    // The model text is put together in memory and read by the same reader that takes a stream.
    // Tests then hand a node's id straight to a handler, so the row itself needs no handler name.
    void SetUp() override
    {
        TreeFixture::SetUp();
        std::string m = "name;type;access;\n";
        m += row("Device.", "object", "", "", "", "");
        m += row("Device.T.", "object", "", "", "", "");
        // Eight consecutive keys from 7001, so instance 6 of a key table lands on 7006.
        m += row("Keys", "string", "w", "", seq(7001, 8));
        m += row("Mode", "string", "w", "", "7100");
        m += row("Cloned", "string", "w", "", "301,302,303,304,305,306");
        m += row("Dns", "string", "w", "", "21,22,23,24,25,26,27,28");
        m += row("Preferred", "string", "w", "", "92,93,94,95");
        m += row("Address", "string", "w", "", "9,10,11,12");
        m += row("Zone", "string", "w", "", "4517");
        m += row("Codec", "string", "", "", "7300");
        // A row without value text, for the answers of handlers that find no key to work on.
        m += row("Bare", "string", "w", "", "");
        // Two entries separated by '!', one key for each session slot. The types of this row and
        // the next matter too, since the answer for a missing session depends on them.
        m += row("Start", "dateTime", "", "", "7401!7402!");
        m += row("Count", "unsignedInt", "", "", "7401!7402!");
        FILE* f = fmemopen(const_cast<char*>(m.data()), m.size(), "r");
        open(cpe::cpe_dp_read(f));
        fclose(f);
    }
    uint16_t node(const char* n) { return id(std::string("Device.T.") + n); }
    // Calls a getter directly with a node's id. The name matters just to handlers that take an
    // instance number from it; others are content with "x".
    std::string call(cwmp::pattern_gpv_fn fn, const char* n, const std::string& name = "x")
    {
        return capture([&] { return fn(e, node(n), name.c_str()); });
    }
    // The setter form returns the handler's own result, without the tree's additions for the row.
    int call(int (*fn)(cwmp::cwmp_engine*, uint16_t, const char*, const char*), const char* n, const char* value,
             const std::string& name = "x")
    {
        cwmp::fault_reset(e);
        return fn(e, node(n), name.c_str(), value);
    }
};

} // namespace

// ---- the whole tree on a fresh store ------------------------------------------

namespace {

struct RangeWalk {
    int count = 0; // first: the walker hands the callback this int
    std::map<std::string, std::string> ranged; // name -> value read
    std::vector<std::string> outside;
};

// Every parameter whose row gives a range (the number validators).
int check_range(cwmp::cwmp_engine* e, const char* name, cwmp::pattern_node* node, int* user)
{
    // count is the first member, so its address is also the record's address and the cast leads
    // back to the whole record. Another member placed before it would break this.
    auto* walk = reinterpret_cast<RangeWalk*>(user);
    ++walk->count;
    // The handler table holds addresses as numbers, so the validators are compared in that form.
    // Rows with other validators are counted and then left out.
    auto validator = node->handlers[cwmp::PATTERN_VALIDATOR];
    if (validator != reinterpret_cast<uintptr_t>(&cwmp::__cwmp_uint_validator) &&
        validator != reinterpret_cast<uintptr_t>(&cwmp::__cwmp_int_validator))
        return 0;
    char value[64] = "";
    int rc = cwmp::cwmp_capture_value(e, node, name, value, sizeof value);
    // Stored before the checks, so a failing row also shows up under its name. The callback
    // returns 0 in the failure case too, and the walk goes on to report further rows.
    walk->ranged[name] = value;
    if (rc != 0 || cwmp::pattern_validate(e, node, value) != 0)
        walk->outside.push_back(std::string(name) + " reads \"" + value + "\" (rc " + std::to_string(rc) + ")");
    return 0;
}

} // namespace

// A device fresh from the factory (an empty store, then the start-up's own
// writes): every parameter of the shipped tree whose row gives a range
// reads a value inside it, so an ACS that writes back what it read is not
// refused; where the voice daemon reads the same key with a default, the
// agent answers that default.
TEST_F(VoiceRows, FreshStoreReadsInsideEveryRange)
{
    // These two are the writes the agent itself makes at start-up; without them the store would be
    // emptier than that of a running device.
    cpe::password_nvram_init();
    cpe::stun_nvram_init();
    // The diagnostics parameters are the engine's, with its database open.
    const std::string ddb = "/usr/tr069/fresh.ddb";
    qv_make_parent_dirs(qv_path(ddb));
    // A database left by an earlier run would supply stored settings and spoil the fresh state. It
    // has to be open before the two diagnostics modules are installed.
    unlink(qv_path(ddb).c_str());
    ASSERT_EQ(cwmp::cwmp_open_ddb(e, ddb.c_str()), 0);
    ASSERT_EQ(cwmp::tr143_transfer_install(e), 0);
    ASSERT_EQ(cwmp::tr143_icmp_install(e), 0);
    RangeWalk walk;
    ASSERT_EQ(cwmp::pattern_gpa(e, "Device.", check_range, &walk.count), 0);
    // Guards against a walk that finds hardly a ranged row and so passes without having checked
    // much.
    EXPECT_GT(walk.ranged.size(), 30u) << "of " << walk.count << " parameters";
    for (const auto& o : walk.outside)
        ADD_FAILURE() << o;
    // operator[] adds an empty text for a name that was not met, so a row that disappears fails
    // here as well.
    EXPECT_EQ(walk.ranged["Device.ManagementServer.PeriodicInformInterval"], "300");
    EXPECT_EQ(walk.ranged["Device.ManagementServer.CWMPRetryMinimumWaitInterval"], "5");
    EXPECT_EQ(walk.ranged["Device.ManagementServer.CWMPRetryIntervalMultiplier"], "2000");

    // The same store as the voice daemon loads it.
    ConfigManager::deleteInstance();
    ASSERT_TRUE(ConfigManager::getInstance()->load());
    for (int p = 1; p <= 4; ++p) {
        SCOPED_TRACE("profile " + std::to_string(p));
        // Profiles count from 1 in parameter names and from 0 in the daemon's accounts.
        SIPAccount const* account = ConfigManager::getInstance()->getProfileAccount(p - 1);
        ASSERT_NE(account, nullptr);
        const std::string sip = kVp + std::to_string(p) + ".SIP.";
        EXPECT_EQ(walk.ranged[sip + "UserAgentPort"], std::to_string(account->getSipPort()));
        EXPECT_EQ(walk.ranged[sip + "RegistrationPeriod"], std::to_string(account->getRegistrationInterval()));
    }
    // Later tests must not meet an instance filled from this store.
    ConfigManager::deleteInstance();
}

// ---- SIP ----------------------------------------------------------------------

TEST(ServerTexts, AddressAndPortOfAKey)
{
    ASSERT_EQ(nvram_erase_all(), 0);
    struct Case {
        const char* stored;
        std::string address;
        unsigned port;
    } cases[] = {
        {"sip.example.net", "sip.example.net", 5060},
        {"sip.example.net:", "sip.example.net", 0},
        {"sip.example.net:5070", "sip.example.net", 5070},
        {"http://acs.example.net:7547/cwmp", "http://acs.example.net", 7547},
        {"http://acs.example.net", "http://acs.example.net", 5060},
        {"https://acs.example.net:8443", "https://acs.example.net", 8443},
        {nullptr, "", 5060},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(absent)");
        qvtest::set_key("47", c.stored);
        char address[64] = "";
        // Starts at 5060, the value expected wherever the stored text names no port.
        unsigned port = 5060;
        cpe::get_common_server_address("47", address, sizeof address);
        cpe::get_common_server_port("47", &port);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.port);
    }
    // A set keeps the other half.
    nvram_set("47", "sip.example.net:5070");
    cpe::set_common_server_address("47", "other.example.net");
    EXPECT_EQ(stored("47"), "other.example.net:5070");
    // An empty port removes the ':' too, so the text does not turn into the port-0 form.
    cpe::set_common_server_port("47", "");
    EXPECT_EQ(stored("47"), "other.example.net");
    nvram_unset("47");
    // With no host stored, the port is written alone behind its ':'.
    cpe::set_common_server_port("47", "5070");
    EXPECT_EQ(stored("47"), ":5070");
    // A long stored text is read up to 255 characters and answered cut.
    nvram_set("47", (std::string(300, 'h') + ":5080").c_str());
    char address[64] = "";
    cpe::get_common_server_address("47", address, sizeof address);
    // The answer fills the 64-byte buffer with 63 characters and the terminator.
    EXPECT_EQ(std::string(address), std::string(63, 'h'));
}

TEST_F(VoiceRows, ServersPortsAndTransports)
{
    // Host and port are set by two separate calls and meet in key 47, which the proxy and
    // registrar rows share; key 130 likewise serves the proxy, registrar and user agent
    // transports.
    const std::string sip = kVp + "1.SIP.";
    EXPECT_EQ(set(sip + "ProxyServer", "sip.qv.test"), 1);
    EXPECT_EQ(set(sip + "ProxyServerPort", "5070"), 1);
    EXPECT_EQ(set(sip + "ProxyServerTransport", "tls"), 1);
    EXPECT_EQ(stored("47"), "sip.qv.test:5070");
    EXPECT_EQ(stored("130"), "2");
    EXPECT_EQ(get(sip + "RegistrarServer"), "sip.qv.test") << "the same key";
    EXPECT_EQ(get(sip + "ProxyServerPort"), "5070");
    EXPECT_EQ(get(sip + "UserAgentTransport"), "TLS");
    // Rows that answered 1 have raised the reboot flag on the way.
    EXPECT_EQ(cpe::cpe_get_need_reboot(), 1);
    // Profile 3 has its own keys.
    EXPECT_EQ(set(kVp + "3.SIP.OutboundProxy", "obp.qv.test"), 1);
    EXPECT_EQ(set(kVp + "3.SIP.OutboundProxyPort", "5090"), 1);
    EXPECT_EQ(stored("548"), "obp.qv.test:5090");
    EXPECT_EQ(get(kVp + "2.SIP.ProxyServerPort"), "5060") << "absent: 5060";
    EXPECT_EQ(get(kVp + "2.SIP.ProxyServer"), "");
    // Case is ignored, and a word outside the table, here "SCTP", is stored as 0 for UDP. The last
    // pair leaves 2 in the key, which the read after the loop relies on.
    for (auto t : std::vector<std::pair<const char*, const char*>>{
             {"TCP", "1"}, {"udp", "0"}, {"SCTP", "0"}, {"Tls", "2"}}) {
        SCOPED_TRACE(t.first);
        set(sip + "RegistrarServerTransport", t.first);
        EXPECT_EQ(stored("130"), t.second);
    }
    EXPECT_EQ(get(sip + "ProxyServerTransport"), "TLS");
    // A stored code outside the table reads as UDP as well.
    key("130", "7");
    EXPECT_EQ(get(sip + "ProxyServerTransport"), "UDP");
}

TEST_F(VoiceRows, TimersAndRegistrationPeriod)
{
    const std::string sip = kVp + "1.SIP.";
    // A timer is stored as a code that is a tenth of its milliseconds, rounded up to the next
    // step: T1 has 50, 100 and 200, T2 has 200, 400 and 800. So 501 becomes 100 and reads 1000,
    // and 5000 for T1 ends at the top step and reads 2000. The registration period goes from
    // seconds to minutes with six decimals, 90 / 60 = 1.500000.
    struct Case {
        const char* name;
        const char* value;
        const char* key;
        std::string stored, read;
    } cases[] = {
        {"TimerT1", "700", "209", "100", "1000"},  {"TimerT1", "5000", "209", "200", "2000"},
        {"TimerT1", "1", "209", "50", "500"},      {"TimerT1", "500", "209", "50", "500"},
        {"TimerT1", "501", "209", "100", "1000"},  {"TimerT2", "2000", "250", "200", "2000"},
        {"TimerT2", "2001", "250", "400", "4000"}, {"TimerT2", "5000", "250", "800", "8000"},
        {"RegistrationPeriod", "90", "32", "1.500000", "90"},
        {"RegistrationPeriod", "3600", "32", "60.000000", "3600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        EXPECT_EQ(set(sip + c.name, c.value), 1);
        EXPECT_EQ(stored(c.key), c.stored);
        EXPECT_EQ(get(sip + c.name), c.read);
    }
    // Zero, a negative number and a text that is no number are refused before the key is touched.
    for (const char* bad : {"-5", "0", "x"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(set(sip + "TimerT1", bad), -1) << "fault 9007";
        EXPECT_EQ(set(sip + "TimerT2", bad), -1);
    }
    // This 100 is what the last accepted T1 value, 501, left behind.
    EXPECT_EQ(stored("209"), "100") << "unchanged";
    // Profile 4 has its own T2 key, and the stored code follows the same steps.
    EXPECT_EQ(set(kVp + "4.SIP.TimerT2", "4000"), 1);
    EXPECT_EQ(stored("641"), "400");
    // Stored texts of other writers.
    for (auto m : std::vector<std::pair<const char*, const char*>>{
             {"0.75", "45"}, {"60", "3600"}, {"x", "0"}, {"-3", "0"}, {"1e300", "4294967295"}}) {
        SCOPED_TRACE(m.first);
        key("732", m.first);
        EXPECT_EQ(get(kVp + "2.SIP.RegistrationPeriod"), m.second);
    }
    // 300 is not among the T1 codes, so the answer falls back to 500, the reading of code 50.
    key("440", "300");
    EXPECT_EQ(get(kVp + "2.SIP.TimerT1"), "500") << "an unknown code";
}

TEST_F(VoiceRows, SipEnumerationsAndFlags)
{
    const std::string sip = kVp + "1.SIP.";
    // Each row gives the text set, the code stored and the text read back, which need not be the
    // one set: words outside a table are stored as that table's fallback. "Omit" for the UAS
    // refresher becomes 1 and reads UAC, and "other" for the jitter buffer type reads Adaptive.
    // Key 228 is inverted: "false" stores 1 and "t", taken as true, stores 0.
    struct Case {
        std::string name;
        const char* value;
        const char* key;
        std::string stored, read;
    } cases[] = {
        {sip + "X_QUORVANTEL_UASRefresher", "Omit", "267", "1", "UAC"},
        {sip + "X_QUORVANTEL_UASRefresher", "uas", "267", "2", "UAS"},
        {sip + "X_QUORVANTEL_UACRefresher", "UAS", "266", "2", "UAS"},
        {sip + "X_QUORVANTEL_UACRefresher", "never", "266", "0", "Omit"},
        {sip + "X_QUORVANTEL_DNSMode", "arecord", "103", "0", "Arecord"},
        {sip + "X_QUORVANTEL_DNSMode", "naptr_srv", "103", "2", "NAPTR_SRV"},
        {sip + "X_QUORVANTEL_SRTPMode", "EnabledAndForced", "183", "2", "EnabledAndForced"},
        {sip + "X_QUORVANTEL_UserIsPhone", "enabled", "63", "2", "Enabled"},
        {sip + "X_QUORVANTEL_STUNEnable", "true", "52", "1", "true"},
        {sip + "X_QUORVANTEL_STUNEnable", "0", "52", "0", "false"},
        {kVp + "1.FaxT38.Enable", "false", "228", "1", "false"},
        {kVp + "1.FaxT38.Enable", "t", "228", "0", "true"},
        {kVp + "1.X_QUORVANTEL_FaxToneDetection", "callerorcallee", "894", "2", "CallerOrCallee"},
        {kVp + "1.X_QUORVANTEL_JitterBufferType", "fixed", "133", "0", "Fixed"},
        {kVp + "1.X_QUORVANTEL_JitterBufferType", "other", "133", "1", "Adaptive"},
        {kVp + "1.X_QUORVANTEL_JitterBufferLength", "HIGH", "132", "2", "High"},
        {kVp + "1.X_QUORVANTEL_JitterBufferLength", "?", "132", "1", "Medium"},
        {kVp + "1.X_QUORVANTEL_ILBCFrameSize", "30ms", "97", "1", "30ms"},
        {kVp + "1.X_QUORVANTEL_G723EncodingRate", "5.3KBPS", "49", "1", "5.3kbps"},
        {kVp + "1.X_QUORVANTEL_G723EncodingRate", "6.3kbps", "49", "0", "6.3kbps"},
        {kVp + "1.X_QUORVANTEL_CallerIDScheme", "etsi-dtmfduringringing", "853", "5", "ETSI-DTMFDuringRinging"},
        {kVp + "1.X_QUORVANTEL_SLICSetting", "China", "854", "14", "CHINA"},
        {kVp + "1.X_QUORVANTEL_SpecialFeature", "brovikims", "198", "117", "BrovikIMS"},
        {kVp + "1.X_QUORVANTEL_SpecialFeature", "none", "198", "100", "Standard"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.value);
        // Rows with and without the need-reboot mark stand side by side here, so 0 and 1 are both
        // accepted.
        EXPECT_GE(set(c.name, c.value), 0);
        EXPECT_EQ(stored(c.key), c.stored);
        EXPECT_EQ(get(c.name), c.read);
    }
    // Stored codes of other writers.
    key("52", "2");
    EXPECT_EQ(get(sip + "X_QUORVANTEL_STUNEnable"), "false");
    // For this inverted key 0 means enabled, so 5 reads false.
    key("228", "5");
    EXPECT_EQ(get(kVp + "1.FaxT38.Enable"), "false");
    key("198", "105");
    EXPECT_EQ(get(kVp + "1.X_QUORVANTEL_SpecialFeature"), "Standard");
    // An unknown code falls back to USA, whereas an empty key is answered with an empty text and
    // no fallback.
    key("854", "99");
    EXPECT_EQ(get(kVp + "1.X_QUORVANTEL_SLICSetting"), "USA");
    key("854", "");
    EXPECT_EQ(get(kVp + "1.X_QUORVANTEL_SLICSetting"), "");
    // Profile 2 has nothing stored here, so this is the answer for a missing key.
    EXPECT_EQ(get(kVp + "2.X_QUORVANTEL_CallerIDScheme"), "BellcoreOrTelcordia");
    // Profile flags and the fixed rows.
    EXPECT_EQ(get(kVp + "1.Enable"), "Disabled");
    key("271", "1");
    EXPECT_EQ(get(kVp + "1.Enable"), "Enabled");
    // The protocol is fixed: setting the text it already has, in either case, is accepted with
    // nothing to do, and another text is refused.
    EXPECT_EQ(set(kVp + "1.SignalingProtocol", "sip/2.0"), 0);
    EXPECT_EQ(set(kVp + "1.SignalingProtocol", "H.323"), -1);
    EXPECT_EQ(get(kVp + "1.SignalingProtocol"), "SIP/2.0");
    // The sets above raised the reboot flag; it has to be down before Reset can be seen to raise
    // it.
    cpe::cpe_clear_session_flags(1);
    EXPECT_EQ(set(kVp + "1.Reset", "false"), 0);
    EXPECT_EQ(cpe::cpe_get_need_reboot(), 0);
    EXPECT_EQ(set(kVp + "1.Reset", "1"), 1);
    EXPECT_EQ(cpe::cpe_get_need_reboot(), 1);
}

TEST_F(VoiceRows, LineAndProfileUris)
{
    key("4063", "1004");
    key("40", "5060");
    key("130", "2");
    EXPECT_EQ(get(kVp + "1.Line.4.SIP.URI"), "sip:1004@127.0.0.1:5067") << "5060 + TLS + 2 x line slot 3";
    key("130", "0");
    EXPECT_EQ(get(kVp + "1.Line.1.SIP.URI"), "sip:@127.0.0.1:5060") << "no number";
    nvram_unset("40");
    EXPECT_EQ(get(kVp + "1.Line.4.SIP.URI"), "sip:1004@127.0.0.1") << "no port";
    // The URI is put together from other keys, so a set is refused.
    EXPECT_EQ(set(kVp + "1.Line.4.SIP.URI", "sip:x@y"), -1);
    // The profile URI: the first line's number, no line offset.
    key("4060", "1001");
    // A base port different from before shows the sum: 5062 plus 1 for TLS is 5063, without an
    // offset for the line.
    key("40", "5062");
    key("130", "2");
    cwmp::pattern_node* node = cwmp::pattern_find(e, (kVp + "1.Line.1.SIP.URI").c_str());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(capture([&] { return cpe::get_voiceprofile_uri(e, 1, (kVp + "1.X").c_str()); }),
              "sip:1001@127.0.0.1:5063");
}

// ---- codecs -------------------------------------------------------------------

namespace {

// The first profile's codec keys in order of priority. The order matters, since the last two do
// not continue the run of numbers.
const char* const kCodecKeys[] = {"57", "58", "59", "60", "61", "62", "46", "98"};

// Sets up the eight keys at once. "-" and positions past the end of the list remove the key,
// whereas "" stores an empty text, and the codec code is expected to cope with both.
void codec_keys(const std::vector<std::string>& values)
{
    for (size_t i = 0; i < 8; ++i)
        qvtest::set_key(kCodecKeys[i], i < values.size() && values[i] != "-" ? values[i].c_str() : nullptr);
}

std::vector<std::string> codec_keys()
{
    std::vector<std::string> out;
    for (const char* k : kCodecKeys)
        out.push_back(stored(k));
    return out;
}

using V = std::vector<std::string>;

} // namespace

TEST_F(VoiceRows, CodecListWorkedExample)
{
    const std::string list = kVp + "1.Line.1.Codec.List.";
    // Reading this gives the list 0, 8, 18, 4: the empty key is passed over, the second 18 counts
    // once, and the two missing keys add nothing.
    const V example = {"0", "8", "18", "", "18", "4", "-", "-"};
    // A change works on that built list, and the result is written back with the last codec
    // repeated until the eight keys are full. Moving G.729 (18) to priority 1 gives 18, 0, 8, 4
    // and four more 4s. Codec 98 at priority 8 joins a list of four, so it becomes the fifth and
    // fills the rest. Priorities 0 and 9 move nothing but still write the built form.
    struct Case {
        const char* what;
        int row;
        const char* parameter;
        const char* value;
        V keys;
    } cases[] = {
        {"G.729 to priority 1", 4, "Priority", "1", {"18", "0", "8", "4", "4", "4", "4", "4"}},
        {"new codec 98 at priority 8", 10, "Priority", "8", {"0", "8", "18", "4", "98", "98", "98", "98"}},
        // Only the fourth to eighth keys are written (the others keep their
        // stored text).
        {"disabling 4", 3, "Enable", "false", {"0", "8", "18", "18", "18", "18", "18", "18"}},
        {"enable true changes nothing", 5, "Enable", "true", {"0", "8", "18", "", "18", "4", "<absent>", "<absent>"}},
        {"priority 0 rewrites in built form", 1, "Priority", "0", {"0", "8", "18", "4", "4", "4", "4", "4"}},
        {"priority 9 the same", 2, "Priority", "9", {"0", "8", "18", "4", "4", "4", "4", "4"}},
        {"moving the last to 2", 3, "Priority", "2", {"0", "4", "8", "18", "18", "18", "18", "18"}},
        {"row 9 to priority 1", 9, "Priority", "1", {"103", "0", "8", "18", "4", "4", "4", "4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restored for each case, since the previous one has rewritten the keys.
        codec_keys(example);
        // The 1 comes even when nothing was changed, as for "enable true".
        EXPECT_EQ(set(list + std::to_string(c.row) + "." + c.parameter, c.value), 1) << "need-reboot row";
        EXPECT_EQ(codec_keys(), c.keys);
    }
    codec_keys(example);
    // Priorities follow the built list and not the key positions: 4 sits in the sixth key but is
    // the fourth codec. Row 5's codec is not listed, so it reads disabled with priority 0.
    EXPECT_EQ(get(list + "4.Priority"), "3");
    EXPECT_EQ(get(list + "3.Priority"), "4");
    EXPECT_EQ(get(list + "3.Enable"), "true");
    EXPECT_EQ(get(list + "5.Enable"), "false");
    EXPECT_EQ(get(list + "5.Priority"), "0");
    EXPECT_EQ(get(list + "4.Codec"), "G.729");
    EXPECT_EQ(get(list + "10.BitRate"), "13330");
    EXPECT_EQ(get(list + "3.PacketizationPeriod"), "30,60,...,1920");
    EXPECT_EQ(get(list + "11.EntryID"), "11");
    EXPECT_EQ(get(list + "1.SilenceSuppression"), "true");
    EXPECT_EQ(set(list + "1.SilenceSuppression", "false"), 0) << "accepted, nothing stored";
    EXPECT_EQ(get(list + "12.Codec"), "<no node>");
    EXPECT_EQ(get(list + "0.Codec"), "<no node>");
    // Names the tree would not give still stay inside the table.
    const std::string beyond = list + "12.Codec";
    // The handlers are called directly because the tree finds no node for such names. They must
    // check the row number themselves, including one too large for an int.
    EXPECT_EQ(capture([&] { return cpe::get_codec(e, 1, beyond.c_str()); }), "<rc -1>");
    EXPECT_EQ(capture([&] { return cpe::get_codec_list_priority(e, 1, (list + "99999999999.Priority").c_str()); }),
              "<rc -1>");
    EXPECT_EQ(capture([&] { return cpe::get_codec_name(e, 1, "Device.Services.VoiceService.1.Capabilities.Codecs.0.Codec"); }),
              "<rc -1>");
    EXPECT_EQ(get("Device.Services.VoiceService.1.Capabilities.Codecs.11.Codec"), "G.729E");
    EXPECT_EQ(get("Device.Services.VoiceService.1.Capabilities.Codecs.3.BitRate"), "5300");
    // Another profile's keys.
    qvtest::set_key("757", "8");
    EXPECT_EQ(set(kVp + "2.Line.1.Codec.List.1.Priority", "1"), -100) << "profile 2 has no line";
    // The profile index counts from 0 here, so 1 means profile 2. Its single stored 8 is spread
    // over the eight built places.
    int built[8];
    cpe::cpe_codec_build(1, built);
    EXPECT_EQ(built[0], 8);
    EXPECT_EQ(built[7], 8);
    // Profile 2, codec row 1, to priority 1: 0 goes to the front and the former first codec, 8,
    // moves behind it and fills the remaining keys.
    EXPECT_EQ(cpe::set_codec_priority(1, 0, "1"), 0);
    EXPECT_EQ(stored("757"), "0");
    EXPECT_EQ(stored("815"), "8");
    // The indexes are checked on both sides, profile as well as row, and a refused call answers
    // -1.
    EXPECT_EQ(cpe::set_codec_priority(4, 0, "1"), -1) << "no fifth profile";
    EXPECT_EQ(cpe::set_codec_enable(0, 11, "false"), -1) << "no twelfth row";
    EXPECT_EQ(cpe::set_codec_priority(0, -1, "1"), -1);
}

TEST_F(VoiceRows, CodecListEdges)
{
    const std::string list = kVp + "1.Line.1.Codec.List.";
    // One codec in every key.
    codec_keys({"0", "0", "0", "0", "0", "0", "0", "0"});
    // Eight equal keys make a list of one, so the codec has priority 1 and the second row is not
    // listed.
    EXPECT_EQ(get(list + "1.Priority"), "1");
    EXPECT_EQ(get(list + "2.Priority"), "0");
    EXPECT_EQ(get(list + "2.Enable"), "false");
    set(list + "1.Enable", "false");
    // Without it there would be no codec left to repeat through the keys.
    EXPECT_EQ(codec_keys(), V(8, "0")) << "the last codec stays";
    // Eight distinct codecs: disabling the eighth repeats the seventh.
    codec_keys({"0", "8", "4", "18", "2", "100", "102", "104"});
    set(list + "8.Enable", "false");
    // The row of 104 is the eighth; with it gone, 102 is the last codec and takes the free key.
    EXPECT_EQ(codec_keys(), (V{"0", "8", "4", "18", "2", "100", "102", "102"}));
    // A new codec at priority 1 of eight: the eighth drops out.
    codec_keys({"0", "8", "4", "18", "2", "100", "102", "104"});
    set(list + "10.Priority", "1");
    // The list has at most eight places, so 98 pushes 104 off the end.
    EXPECT_EQ(codec_keys(), (V{"98", "0", "8", "4", "18", "2", "100", "102"}));
    // Disabling a middle codec moves the rest forward; every key is
    // written, the tail too.
    codec_keys({"0", "8", "4", "-", "-", "-", "-", "-"});
    set(list + "2.Enable", "false");
    EXPECT_EQ(codec_keys(), (V{"0", "4", "4", "4", "4", "4", "4", "4"}));
    // A codec not listed is left alone; no key at all builds no list.
    codec_keys({"0", "8"});
    set(list + "4.Enable", "false");
    // Nothing is written, not even the built form: the six missing keys are still missing.
    EXPECT_EQ(codec_keys(), (V{"0", "8", "<absent>", "<absent>", "<absent>", "<absent>", "<absent>", "<absent>"}));
    codec_keys({});
    EXPECT_EQ(get(list + "1.Priority"), "0");
    set(list + "1.Priority", "0");
    // Priority 0 on an empty list has nothing to write back, so the keys stay absent, while
    // priority 3 below makes the codec the first and sole entry of a new list.
    EXPECT_EQ(codec_keys(), V(8, "<absent>"));
    set(list + "1.Priority", "3");
    EXPECT_EQ(codec_keys(), V(8, "0")) << "the only codec";
}

// A disabled codec is gone from every key of the profile, also where the
// keys held it again behind an empty key or as a repeat: the list reads it
// disabled and the voice daemon's load offers it in no slot.
TEST_F(VoiceRows, DisabledCodecLeavesEveryKey)
{
    const std::string list = kVp + "1.Line.1.Codec.List.";
    // In the second case the keys read as 18, 0, 8, 4 once repeats and the empty key are passed
    // over. Taking out 18 leaves 0, 8, 4, and the 4 fills the last six keys. Removing just the
    // first 18 would let a later one come back on the next read.
    struct Case {
        const char* what;
        V start;
        V keys;
    } cases[] = {
        {"repeat behind an empty key", {"0", "8", "18", "", "18", "4", "-", "-"}, {"0", "8", "4", "4", "4", "4", "4", "4"}},
        {"two repeats", {"18", "0", "18", "8", "18", "", "4", "18"}, {"0", "8", "4", "4", "4", "4", "4", "4"}},
        {"repeats of the tail codec", {"0", "18", "8", "18", "18", "-", "18", "18"}, {"0", "8", "8", "8", "8", "8", "8", "8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        codec_keys(c.start);
        // Makes sure the codec is in the list to begin with, or the check after the set would
        // prove nothing.
        ASSERT_EQ(get(list + "4.Enable"), "true");
        EXPECT_EQ(set(list + "4.Enable", "false"), 1) << "need-reboot row";
        EXPECT_EQ(codec_keys(), c.keys);
        EXPECT_EQ(get(list + "4.Enable"), "false");
        EXPECT_EQ(get(list + "4.Priority"), "0");
        // The daemon's load is repeated for each case, because an existing instance would still
        // hold the previous keys.
        ConfigManager::deleteInstance();
        ASSERT_TRUE(ConfigManager::getInstance()->load());
        SIPAccount const* account = ConfigManager::getInstance()->getProfileAccount(0);
        ASSERT_NE(account, nullptr);
        for (int slot = 0; slot < 8; ++slot)
            EXPECT_NE(account->getVocoder(slot), SDPPayload::PT_G729) << "slot " << slot;
        // Shows that the load did bring in codecs, so the missing G.729 is not due to an empty
        // account.
        EXPECT_EQ(account->getVocoder(0), SDPPayload::PT_PCMU);
        ConfigManager::deleteInstance();
    }
}

TEST_F(VoiceRows, DtmfGroups)
{
    const std::string dtmf = kVp + "1.DTMFMethod";
    // The list is taken into three keys in order, with 100 for In-audio, 101 for RFC2833 and 102
    // for SIPInfo. Missing places become 100. A blank after the comma makes the second name
    // unknown, so "RFC2833, SIPInfo" stores 101, 100, 100.
    struct Case {
        const char* value;
        V keys;
        std::string read;
    } cases[] = {
        {"RFC2833", {"101", "100", "100"}, "RFC2833,In-audio,In-audio"},
        {"sipinfo,rfc2833,In-audio", {"102", "101", "100"}, "SIPInfo,RFC2833,In-audio"},
        {"RFC2833, SIPInfo", {"101", "100", "100"}, "RFC2833,In-audio,In-audio"},
        {"", {"100", "100", "100"}, "In-audio,In-audio,In-audio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(set(dtmf, c.value), 1);
        EXPECT_EQ((V{stored("850"), stored("851"), stored("852")}), c.keys);
        EXPECT_EQ(get(dtmf), c.read);
    }
    // Unlike a set, which fills the three keys, another writer may leave gaps; the getter passes
    // over them and adds no comma for them.
    key("4584", "0");
    key("4583", "102");
    EXPECT_EQ(get(kVp + "4.DTMFMethod"), "SIPInfo") << "0 and absent skipped";
    EXPECT_EQ(set(kVp + "4.DTMFMethod", "In-audio"), 1);
    EXPECT_EQ(stored("4585"), "100");
}

// ---- line state and features ----------------------------------------------------

TEST(LineState, Classification)
{
    // The same text goes through two classifications. "Ring Back" is Calling although it starts
    // like "Ring", and "Not Registered" is Disabled although it contains "Registered". A missing
    // or empty text gives Idle and Disabled, and other texts count as Up.
    struct Case {
        const char* text;
        const char* callstate;
        const char* status;
    } cases[] = {
        {nullptr, "Idle", "Disabled"},       {"On Hook", "Idle", "Up"},
        {"Off Hook", "Idle", "Up"},          {"BBD Failure", "Idle", "Up"},
        {"In Use", "InCall", "Up"},          {"Ring Back", "Calling", "Up"},
        {"Ring", "Ringing", "Up"},           {"ring", "Ringing", "Up"},
        {"Dialing", "Idle", "Up"},           {"Registered", "Idle", "Up"},
        {"Not Registered", "Idle", "Disabled"}, {"Registering", "Idle", "Up"},
        {"", "Idle", "Disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        EXPECT_STREQ(cpe::cpe_classify_callstate(c.text), c.callstate);
        EXPECT_STREQ(cpe::cpe_classify_line_status(c.text), c.status);
    }
}

TEST_F(VoiceRows, LineStateKeys)
{
    key(":4901", "In Use");
    key("4916", "Ring");
    key(":4921", "Registered");
    key("4936", "Not Registered");
    EXPECT_EQ(get(kVp + "1.Line.1.CallState"), "InCall");
    EXPECT_EQ(get(kVp + "1.Line.16.CallState"), "Ringing");
    EXPECT_EQ(get(kVp + "1.Line.2.CallState"), "Idle");
    EXPECT_EQ(get(kVp + "1.Line.1.Status"), "Up");
    EXPECT_EQ(get(kVp + "1.Line.16.Status"), "Disabled");
    EXPECT_EQ(get(kVp + "1.Line.17.Status"), "<no node>");
    EXPECT_EQ(capture([&] { return cpe::get_line_status(e, 1, (kVp + "1.Line.40.Status").c_str()); }), "<rc -1>")
        << "9005 for a line outside 0-31";
    // The in-use codec has no source: every line answers G.723.1.
    EXPECT_EQ(capture([&] { return cpe::get_using_audio_codec(e, 1, (kVp + "1.Line.1.X").c_str()); }), "G.723.1");
    EXPECT_EQ(capture([&] { return cpe::get_using_audio_period(e, 1, (kVp + "1.Line.1.X").c_str()); }), "30");
    EXPECT_EQ(capture([&] { return cpe::get_using_audio_bitrate(e, 1, (kVp + "1.Line.1.X").c_str()); }), "5300");
}

// The same tree on a desk phone model with key tables.
class Mdr3124Handlers : public ParamHandlers {
protected:
    // The base SetUp reads the model, so it has to be changed first.
    void SetUp() override
    {
        model = "MDR3124";
        ParamHandlers::SetUp();
    }
};

TEST_F(Mdr3124Handlers, KeyTables)
{
    // The key tables depend on the model and the number of profiles, so both are confirmed before
    // they are used.
    ASSERT_STREQ(cpe::g_dev_info.model, "MDR3124");
    ASSERT_EQ(cpe::g_dev_info.max_profiles, 4);
    // The number in the name picks the key from the node's list of eight, so "6.Mode" goes to
    // 7006.
    const std::string mp = "Device.Services.VoiceService.X_QUORVANTEL_MultiPurposeKeys.MultiPurposeKeys.";
    EXPECT_GE(call(cpe::set_multilinekey_mode, "Keys", "SpeedDial", mp + "6.Mode"), 0);
    EXPECT_EQ(stored("7006"), "10");
    EXPECT_EQ(call(cpe::set_multilinekey_mode, "Keys", "Line", mp + "6.Mode"), -1) << "keys 5-8 refuse Line";
    EXPECT_EQ(call(cpe::set_multilinekey_mode, "Keys", "whatever", mp + "5.Mode"), -1);
    // The refused texts have left the 10 of SpeedDial in place.
    EXPECT_EQ(stored("7006"), "10");
    EXPECT_GE(call(cpe::set_multilinekey_mode, "Keys", "Line", mp + "4.Mode"), 0);
    EXPECT_EQ(stored("7004"), "0");
    EXPECT_EQ(call(cpe::get_multilinekey_mode, "Keys", mp + "6.Mode"), "SpeedDial");
    // 16 has no mode in this table and reads as Line.
    key("7003", "16");
    EXPECT_EQ(call(cpe::get_multilinekey_mode, "Keys", mp + "3.Mode"), "Line");
    EXPECT_EQ(call(cpe::get_multilinekey_mode, "Keys", mp + "9.Mode"), "<rc -1>") << "no ninth key";
    const std::string lk = "Device.Services.VoiceService.X_QUORVANTEL_LINEKeys.LineKeys.";
    // Accounts are named from 1 and stored from 0: "Account1" becomes 0 and "Account4" becomes 3.
    // The limit is the number of profiles, so 5 is refused as well as 0.
    EXPECT_EQ(call(cpe::set_linekey_account, "Keys", "Account1", lk + "2.Account"), 0);
    EXPECT_EQ(stored("7002"), "0");
    EXPECT_EQ(call(cpe::get_linekey_account, "Keys", lk + "2.Account"), "Account1");
    EXPECT_EQ(call(cpe::set_linekey_account, "Keys", "Account4", lk + "2.Account"), 0) << "four profiles";
    EXPECT_EQ(call(cpe::set_linekey_account, "Keys", "Account5", lk + "2.Account"), -1);
    EXPECT_EQ(call(cpe::set_linekey_account, "Keys", "Account0", lk + "2.Account"), -1);
    EXPECT_EQ(call(cpe::set_linekey_account, "Keys", "12345678901", lk + "2.Account"), -1) << "no leading text";
    // The three refusals did not replace the 3 stored for Account4.
    EXPECT_EQ(stored("7002"), "3");
    // A stored number that belongs to no account is answered with an empty text and not with a
    // failure.
    key("7002", "-2");
    EXPECT_EQ(call(cpe::get_linekey_account, "Keys", lk + "2.Account"), "");
    EXPECT_GE(call(cpe::set_linekey_mode, "Keys", "sharedline", lk + "1.Mode"), 0);
    EXPECT_EQ(call(cpe::get_linekey_mode, "Keys", lk + "1.Mode"), "SharedLine");
    // Key 7007 is absent, and a missing mode reads as Line.
    EXPECT_EQ(call(cpe::get_linekey_mode, "Keys", lk + "7.Mode"), "Line");
    // Garbage in a name never reaches past the list.
    EXPECT_EQ(call(cpe::get_linekey_mode, "Keys", lk + "99999999999999.Mode"), "<rc -1>");
    EXPECT_EQ(call(cpe::set_headset_gain, "Keys", "+6dB", "x"), 0) << "no instance: nothing written";
}

TEST_F(ParamHandlers, SessionValuesWithoutASlot)
{
    // No session slot names this line, so the node's type decides the answer: a dateTime gives the
    // unknown time of year 1 and a number gives 0. A row without keys is a failure instead.
    const std::string session = kVp + "1.Line.1.Session.1.";
    EXPECT_EQ(call(cpe::get_session_value, "Start", session + "SessionStartTime"), "0001-01-01T00:00:00Z");
    EXPECT_EQ(call(cpe::get_session_value, "Count", session + "SessionDuration"), "0");
    EXPECT_EQ(call(cpe::get_session_value, "Bare", session + "X"), "<rc -1>") << "9001";
    // A session number too large for an int is treated like a session that does not exist.
    EXPECT_EQ(call(cpe::get_session_value, "Count", kVp + "1.Line.1.Session.99999999999.X"), "0");
}

// The voice tables with a session table whose slots name their line.
class Sessions : public TreeFixture {
protected:
    // Adds a session table to a generated voice model, as the nodes of ParamHandlers have no table
    // to look a slot up in. The table's own keys, from 7500, say which line a slot belongs to, and
    // the rows below it have one key for each slot.
    void SetUp() override
    {
        TreeFixture::SetUp();
        const std::string line = "Device.Services.VoiceService.{i}.VoiceProfile.{i}.Line.{i}.";
        std::string m = voice_model(16);
        // The table's key list: the line number each session slot belongs to.
        std::string rows = row(line + "Session.{i}.", "object", "", "2", seq(7500, 16), "2");
        rows += row("SessionDuration", "unsignedInt", "", "get_session_value", seq(7600, 16));
        rows += row("FarEndIPAddress", "string", "", "get_session_value", seq(7700, 16));
        // Below the line rows, before the next top-level object.
        m.insert(m.find("Device.ManagementServer."), rows);
        FILE* f = fmemopen(const_cast<char*>(m.data()), m.size(), "r");
        open(cpe::cpe_dp_read(f));
        fclose(f);
        ASSERT_GT(cpe::object_nvram_init(), 0);
    }
};

TEST_F(Sessions, TheKthSlotOfTheLine)
{
    key("7502", "1");
    key("7505", "1");
    key("7503", "2");
    key("7602", "42");
    key("7605", "7");
    key("7702", "192.0.2.1");
    const std::string schema = "Device.Services.VoiceService.1.VoiceProfile.{i}.Line.{i}.Session.{i}.";
    const uint16_t duration = id(schema + "SessionDuration");
    const uint16_t far_end = id(schema + "FarEndIPAddress");
    // An unknown schema name would give id 0, and the readings below would then test nothing.
    ASSERT_NE(duration, 0);
    auto value = [&](uint16_t node, const std::string& name) {
        return capture([&] { return cpe::get_session_value(e, node, name.c_str()); });
    };
    const std::string s = kVp + "1.Line.1.Session.";
    EXPECT_EQ(value(duration, s + "1.SessionDuration"), "42");
    EXPECT_EQ(value(far_end, s + "1.FarEndIPAddress"), "192.0.2.1");
    EXPECT_EQ(value(duration, s + "2.SessionDuration"), "7");
    // The slot exists but 7705 is absent, so the text row answers empty.
    EXPECT_EQ(value(far_end, s + "2.FarEndIPAddress"), "") << "a slot whose key holds nothing";
    EXPECT_EQ(value(duration, s + "3.SessionDuration"), "0") << "no third session";
}

TEST_F(ParamHandlers, MediaHandlersOfNodeKeys)
{
    // The key is still absent here. A missing key, a number outside the codec table such as 97 and
    // a row without keys give the same UNKNOWN.
    EXPECT_EQ(call(cpe::get_receive_codec, "Codec"), "UNKNOWN");
    key("7300", "18");
    EXPECT_EQ(call(cpe::get_transmit_codec, "Codec"), "G.729");
    key("7300", "97");
    EXPECT_EQ(call(cpe::get_receive_codec, "Codec"), "UNKNOWN");
    EXPECT_EQ(call(cpe::get_receive_codec, "Bare"), "UNKNOWN");
    // For the fax mode a row without keys is a failure, in contrast to a key that is merely
    // absent.
    EXPECT_EQ(call(cpe::get_fax_mode, "Bare"), "<rc -1>");
    nvram_unset("7300");
    EXPECT_EQ(call(cpe::get_fax_mode, "Codec"), "true") << "no value: the daemon's default, T.38 on";
    // The setting is inverted, so a stored 1 means T.38 is off.
    key("7300", "1");
    EXPECT_EQ(call(cpe::get_fax_mode, "Codec"), "false");
    // The handler writes to the key of the node it is given, which lets a plain test row stand in
    // for the transport row.
    EXPECT_EQ(call(cpe::set_user_agent_transport, "Mode", "tcp"), 0);
    EXPECT_EQ(stored("7100"), "1");
    EXPECT_EQ(call(cpe::get_dtmf_method, "Bare"), "<rc -1>") << "fault 9001";
    EXPECT_EQ(call(cpe::set_unsupport, "Bare", "x"), -1);
}

// ---- device information and network ------------------------------------------

TEST_F(ParamHandlers, CountersAndUpTime)
{
    // The table is in the kernel's layout, with names set in to the right and two heading lines
    // that hold no ':'. The eth1 figures pass the 32-bit range, and its sent bytes are the largest
    // 64-bit number.
    const std::string dev = "Inter-|   Receive                            |  Transmit\n"
                            " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
                            "    lo:  77 7 0 0 0 0 0 0 77 7 0 0 0 0 0 0\n"
                            "  eth0: 1000 20 0 0 0 0 0 0 3000 40 0 0 0 0 0 0\n"
                            "  eth1: 3000000000 5000000000 0 0 0 0 0 0 18446744073709551615 9 0 0 0 0 0 0\n";
    qvtest::writeRootFile("/proc/net/dev", dev);
    struct Case {
        const char* wan;
        unsigned long long bytes_in, packets_in, bytes_out, packets_out;
    } cases[] = {
        {nullptr, 1000, 20, 3000, 40},
        {"ppp0", 1000, 20, 3000, 40},
        {"eth1", 3000000000ULL, 5000000000ULL, 18446744073709551615ULL, 9},
        {"lo", 77, 7, 77, 7},
        {"wlan9", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wan ? c.wan : "(eth0)");
        qvtest::set_key("wan_device", c.wan);
        unsigned long long v[4];
        // The receive side has eight columns, so 0 and 1 are its bytes and packets, and 8 and 9
        // are the same for the transmit side.
        const int columns[4] = {0, 1, 8, 9};
        for (int i = 0; i < 4; ++i)
            cpe::net_dev_info_get(columns[i], &v[i]);
        EXPECT_EQ(v[0], c.bytes_in);
        EXPECT_EQ(v[1], c.packets_in);
        EXPECT_EQ(v[2], c.bytes_out);
        EXPECT_EQ(v[3], c.packets_out);
    }
    // The handler has to print the number in 64 bits; 3000000000 would turn negative in a signed
    // 32-bit one.
    qvtest::set_key("wan_device", "eth1");
    EXPECT_EQ(call(cpe::get_total_bytes_received, "Bare"), "3000000000");
    // The second line ends before column 5, so there is no number to give and the parse reports
    // failure.
    unsigned long long v = 1;
    EXPECT_FALSE(cpe::net_dev_info_parse("eth0 1 2 3", 0, &v)) << "no ':'";
    EXPECT_FALSE(cpe::net_dev_info_parse("eth0: 1 2", 5, &v));
    qvtest::writeRootFile("/proc/uptime", "456.78 901.25\n");
    // The fraction is cut off, not rounded: 456.78 gives 456. A text without a number gives 0.
    EXPECT_EQ(call(cpe::get_up_time, "Bare"), "456");
    qvtest::writeRootFile("/proc/uptime", "garbage");
    EXPECT_EQ(call(cpe::get_up_time, "Bare"), "0");
    // The fixture files are removed to see the path fall back to the real one.
    unlink(qv_path("/proc/uptime").c_str());
    unlink(qv_path("/proc/net/dev").c_str());
    EXPECT_EQ(cpe::cpe_proc_path("uptime"), "/proc/uptime") << "without a fixture the host's";
    EXPECT_EQ(call(cpe::get_device_status, "Bare"), "Up");
}

TEST_F(ParamHandlers, NetworkSettings)
{
    // Bandwidth and the other mapped settings.
    EXPECT_GE(call(cpe::set_bandwidth, "Mode", "1m"), 0);
    EXPECT_EQ(stored("7100"), "5");
    key("7100", "1");
    EXPECT_EQ(call(cpe::get_bandwidth, "Mode"), "Disabled");
    key("7100", "11");
    EXPECT_EQ(call(cpe::get_bandwidth, "Mode"), "15M");
    call(cpe::set_addressing_type, "Mode", "pppoe");
    EXPECT_EQ(call(cpe::get_addressing_type, "Mode"), "PPPoE");
    EXPECT_EQ(call(cpe::get_addressing_type, "Bare"), "") << "no value text: nothing answered";
    // Mode 1 and mode 2 decide on their own, PPPoE on Wifi and DHCP on 3G. In mode 0 the type is
    // read from further keys: device_type 2 means PPPoE, and with device_type 1 ra0_nettype
    // decides, 1 for Static and 0 for DHCP, even where eth0_nettype says the opposite.
    struct TypeCase {
        const char *mode, *device_type, *ra0, *eth0, *v2, *lan;
    } types[] = {
        {"1", nullptr, nullptr, nullptr, "PPPoE", "Wifi"},
        {"0", "2", nullptr, nullptr, "PPPoE", "Ethernet"},
        {"0", "1", "1", "0", "Static", "Ethernet"},
        {"0", "1", "0", "1", "DHCP", "Ethernet"},
        {"0", nullptr, "1", "1", "Static", "Ethernet"},
        {"2", nullptr, nullptr, nullptr, "DHCP", "3G"},
    };
    for (const TypeCase& t : types) {
        SCOPED_TRACE(std::string(t.mode) + " " + (t.device_type ? t.device_type : "-"));
        key("7100", t.mode);
        // A null entry removes the key, so nothing of the previous row is left to influence this
        // one.
        qvtest::set_key("device_type", t.device_type);
        qvtest::set_key("ra0_nettype", t.ra0);
        qvtest::set_key("eth0_nettype", t.eth0);
        EXPECT_EQ(call(cpe::get_addressing_type_v2, "Mode"), t.v2);
        EXPECT_EQ(call(cpe::get_lan_device_type, "Mode"), t.lan);
    }
    // The address setters below look at device_type too, and the first of them is meant to run
    // without it.
    nvram_unset("device_type");
    call(cpe::set_nat_device_mode, "Mode", "BRIDGE");
    EXPECT_EQ(call(cpe::get_nat_device_mode, "Mode"), "Bridge");
    call(cpe::set_perfer_internet_protocol, "Mode", "ipv6");
    EXPECT_EQ(call(cpe::get_prefer_internet_protocol, "Mode"), "IPv6");
    // Addresses.
    call(cpe::set_ip_address, "Address", "10.1.2.3");
    EXPECT_EQ((V{stored("9"), stored("10"), stored("11"), stored("12")}), (V{"10", "1", "2", "3"}));
    // With device_type 1 the address goes as one text to ra0_ip, and the four keys of the node
    // keep the earlier 10.1.2.3.
    key("device_type", "1");
    call(cpe::set_ip_address, "Address", "192.168.9.9");
    EXPECT_EQ(stored("ra0_ip"), "192.168.9.9");
    EXPECT_EQ(stored("9"), "10");
    nvram_unset("device_type");
    // The node has keys for a single address, so just the first of the two is stored.
    call(cpe::set_dns_servers, "Address", "1.2.3.4,5.6.7.8");
    EXPECT_EQ((V{stored("9"), stored("10"), stored("11"), stored("12")}), (V{"1", "2", "3", "4"}));
    call(cpe::set_preferred_dns_address, "Preferred", "8.8.8.8");
    EXPECT_EQ(call(cpe::get_preferred_dns_address, "Preferred"), "8.8.8.8");
    // Static DNS servers.
    key("8", "1");
    EXPECT_EQ(call(cpe::set_static_mode_dns_server, "Dns", "8.8.8.8,8.8.4.4"), 0);
    V dns;
    // Eight keys take the two addresses, one number each, the second address from 25 on.
    for (int k = 21; k <= 28; ++k)
        dns.push_back(stored(std::to_string(k).c_str()));
    EXPECT_EQ(dns, (V{"8", "8", "8", "8", "8", "8", "4", "4"}));
    // The refused texts have an empty second address, too few or too many numbers, a number
    // outside 0 to 255 or letters. In three of them the first address is good, so the whole text
    // has to be checked before the first key is written.
    struct Refused {
        const char* value;
    } refused[] = {{"8.8.8.8,"}, {"8.8.8"}, {"8.8.8.8.8"}, {"1.2.3.4,5.6.7"}, {"1.2.3.999"}, {"1.2.3.4,5.6.7.-1"},
                   {"a.b.c.d"}};
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(call(cpe::set_static_mode_dns_server, "Dns", r.value), -1);
    }
    EXPECT_EQ(stored("24"), "8") << "nothing written";
    EXPECT_EQ(call(cpe::set_static_mode_dns_server, "Dns", "9..9.9.9"), -1) << "three dots, but no address";
    EXPECT_EQ(stored("21"), "8");
    key("8", "0");
    EXPECT_EQ(call(cpe::set_static_mode_dns_server, "Dns", "8.8.8.8,8.8.4.4"), -1) << "9001 under DHCP";
    // The DNS list.
    qvtest::writeRootFile("/etc/resolv.conf", "# x\nnameserver 192.168.1.1\nnameserver 10.0.0.1\n");
    for (auto k : std::vector<std::pair<const char*, const char*>>{{"21", "8"}, {"22", "8"}, {"23", "8"}, {"24", "8"},
                                                                   {"25", "0"}, {"26", "0"}, {"27", "0"}, {"28", "0"},
                                                                   {"92", "8"}, {"93", "8"}, {"94", "8"}, {"95", "8"}})
        key(k.first, k.second);
    EXPECT_EQ(call(cpe::get_dns_servers, "Dns"), "192.168.1.1,8.8.8.8");
    // With one of the preferred address's four keys missing, the answer shrinks to the file's
    // server.
    nvram_unset("95");
    EXPECT_EQ(call(cpe::get_dns_servers, "Dns"), "192.168.1.1") << "the list failed";
    key("95", "4");
    EXPECT_EQ(call(cpe::get_dns_servers, "Dns"), "192.168.1.1,8.8.8.8,8.8.8.4");
    // Cloned MAC address.
    for (auto k : std::vector<std::pair<const char*, const char*>>{
             {"301", "a"}, {"302", "1b"}, {"303", "2c"}, {"304", "3d"}, {"305", "4e"}, {"306", "5f"}})
        key(k.first, k.second);
    // Stored parts may be one digit long and are filled up to two, so "a" reads as 0a. An empty
    // part reads as 00, whereas a missing one, further down, empties the whole answer.
    EXPECT_EQ(call(cpe::get_cloned_mac_address, "Cloned"), "0a:1b:2c:3d:4e:5f");
    key("301", "");
    EXPECT_EQ(call(cpe::get_cloned_mac_address, "Cloned"), "00:1b:2c:3d:4e:5f");
    EXPECT_EQ(call(cpe::set_cloned_mac_address, "Cloned", "00:11:22:33:44:55"), 0);
    EXPECT_EQ(stored("306"), "55");
    EXPECT_EQ(call(cpe::set_cloned_mac_address, "Bare", "00:11:22:33:44:55"), -1) << "9003";
    nvram_unset("303");
    EXPECT_EQ(call(cpe::get_cloned_mac_address, "Cloned"), "");
}

TEST(AddressTexts, FilterOfReturnedAddresses)
{
    // Loopback, broadcast and all-zero addresses are taken out of the list together with their
    // commas, at the start, in the middle or at the end, so no stray comma remains.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"192.168.1.1,8.8.8.8,0.0.0.0", "192.168.1.1,8.8.8.8"},
        {"0.0.0.0,8.8.8.8", "8.8.8.8"},
        {"127.0.0.1", ""},
        {"127.0.0.1,255.255.255.255,0.0.0.0,1.1.1.1", "1.1.1.1"},
        {"1.1.1.1,0.0.0.0,0.0.0.0", "1.1.1.1"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char text[64];
        // The filter works in place and needs a writable copy. The longest text here has 41
        // characters, so 64 bytes are enough.
        strcpy(text, c.in);
        cpe::fliter_returned_ip_string(text);
        EXPECT_STREQ(text, c.out);
    }
}

TEST_F(ParamHandlers, TimeZones)
{
    // The TZ notation counts hours west of Greenwich, so the sign turns round: UTC+0100 is stored
    // as TZO-1. The set writes the file as well as the key.
    EXPECT_EQ(call(cpe::set_local_time_zone, "Zone", "utc+0100"), 0);
    EXPECT_EQ(qvtest::readRootFile("/etc/TZ"), "TZO-1\n");
    EXPECT_EQ(stored("4517"), "TZO-1");
    EXPECT_EQ(call(cpe::get_local_time_zone, "Zone"), "UTC+0100");
    // The file counts before the key: the key still says TZO-1, but the answer follows pst8pdt,
    // matched without regard to case, and is eight hours behind UTC.
    qvtest::writeRootFile("/etc/TZ", "pst8pdt\n");
    EXPECT_EQ(call(cpe::get_local_time_zone, "Zone"), "UTC-0800");
    qvtest::writeRootFile("/etc/TZ", "FOO-3\nBAR\n");
    EXPECT_EQ(call(cpe::get_local_time_zone, "Zone"), "FOO-3") << "a text of no row, its first line";
    EXPECT_EQ(call(cpe::set_local_time_zone, "Zone", "UTC+0101"), -1) << "9007";
    // "Customize" is kept in the key as a mark and leaves the zone in the file as it was.
    EXPECT_EQ(call(cpe::set_local_time_zone, "Zone", "Customize"), 0);
    EXPECT_EQ(stored("4517"), "customize");
    EXPECT_EQ(qvtest::readRootFile("/etc/TZ"), "FOO-3\nBAR\n");
    // Several rows share an offset, so going from offset to text gives the first of them, while
    // the way back from EST-10 still finds its own row.
    EXPECT_STREQ(cpe::cpe_timezone_of("UTC+1000"), "TZb-10") << "the first row of an offset";
    EXPECT_STREQ(cpe::cpe_offset_of("EST-10"), "UTC+1000");
    // Self-defined texts: one printable line of at most 63 characters.
    EXPECT_EQ(call(cpe::set_selfdefinedtimezone_value, "Zone", "ABC-3DEF,M3.5.0,M10.5.0"), 0);
    EXPECT_EQ(qvtest::readRootFile("/etc/TZ"), "ABC-3DEF,M3.5.0,M10.5.0\n");
    // The longest text that is taken; the list below has the same text with one more character.
    const std::string at63(63, 'Z');
    EXPECT_EQ(call(cpe::set_selfdefinedtimezone_value, "Zone", at63.c_str()), 0);
    // A newline would add a second line to the file, a tab is not printable, and an empty text
    // names no zone.
    for (std::string bad : {std::string("ABC-3\nrm -rf /"), std::string(64, 'Z'), std::string("A\tB"),
                            std::string("")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(call(cpe::set_selfdefinedtimezone_value, "Zone", bad.c_str()), -1);
    }
    // Still the text of 63 characters, the last one accepted.
    EXPECT_EQ(qvtest::readRootFile("/etc/TZ"), at63 + "\n");
    // No node has the id 999, so there is no key to write.
    EXPECT_EQ(capture([&] { return cpe::set_selfdefinedtimezone_value(e, 999, "x", "UTC"); }), "<rc -1>");
    std::string now = call(cpe::get_current_local_time, "Zone");
    // A date and time down to the second take 19 characters, as in 2001-02-03T04:05:06, with the
    // 'T' at index 10. The length is checked first because the next line reads that place.
    ASSERT_GE(now.size(), 19u) << now;
    EXPECT_EQ(now[10], 'T') << now;
}

TEST(StartUpDefaults, PasswordsPortAndSerial)
{
    ASSERT_EQ(nvram_erase_all(), 0);
    qvtest::device("VLQ7316", nullptr);
    // Set before the serial number is made, so that the number taken here and the one made by the
    // start-up code come from the same settings.
    nvram_set("wan_device", "eth0");
    // The text is allocated for the caller, so it is copied and then freed.
    char* serial = cpe::create_serial_number(nullptr);
    ASSERT_NE(serial, nullptr);
    std::string expected = serial;
    free(serial);
    // The result tells whether something was written: 1 on the empty store and 0 on the second
    // call, when the defaults are in place.
    EXPECT_EQ(cpe::password_nvram_init(), 1);
    EXPECT_EQ(stored("2"), QV_CPE_DEFAULT_PASSWORD_2);
    EXPECT_EQ(stored("196"), QV_CPE_DEFAULT_PASSWORD_196);
    EXPECT_EQ(stored("4518"), "7547");
    EXPECT_EQ(stored("8206"), expected);
    EXPECT_EQ(cpe::password_nvram_init(), 0) << "nothing more to write";
    // The two kinds of key differ: a password that exists, even as an empty text, is kept, but a
    // serial number that differs from the device's own is put right, which is why the call answers
    // 1.
    nvram_set("2", "");
    nvram_set("8206", "another");
    EXPECT_EQ(cpe::password_nvram_init(), 1);
    EXPECT_EQ(stored("2"), "") << "an empty key is left alone";
    EXPECT_EQ(stored("8206"), expected);
}

// ---- the data model file against the voice daemon -------------------------------

namespace {

// Every key number of a value text ("a!b!", "a,b,c!d,e,f!").
std::vector<int> keys_of(const std::string& value)
{
    // Gathers digits until another character ends the number. The added '!' ends a number that
    // stands at the very end of the text, and empty stretches between separators give nothing.
    std::vector<int> out;
    std::string number;
    for (char c : value + "!") {
        if (c >= '0' && c <= '9') {
            number += c;
        } else {
            if (!number.empty())
                out.push_back(std::stoi(number));
            number.clear();
        }
    }
    return out;
}

} // namespace

// Each voice row's keys, profile by profile, are the keys the voice
// daemon's configuration load reads for the same setting: a value written
// through the row is what the load gives that profile.
TEST_F(VoiceRows, EveryVoiceRowNamesTheDaemonsKey)
{
    // Each case writes a text through the agent's row and reads the setting back through the
    // daemon's account, so a wrong key on either side shows up. The expected text is the daemon's
    // own reading: 150 seconds are stored as 2.5 minutes and must come back as 150, and "false"
    // for T.38 is stored as 1 but loads as 0.
    struct Case {
        std::string parameter;  // below VoiceProfile.<n>.
        const char* value;
        std::function<std::string(SIPAccount const*)> loaded;
        std::string expected;
    } cases[] = {
        {"SIP.ProxyServer", "p.qv.test", [](SIPAccount const* a) { return std::string(a->getServerHost()); }, "p.qv.test"},
        {"SIP.ProxyServerPort", "5071", [](SIPAccount const* a) { return std::to_string(a->getServerPort()); }, "5071"},
        {"SIP.OutboundProxy", "o.qv.test", [](SIPAccount const* a) { return std::string(a->getOutboundProxyHost()); },
         "o.qv.test"},
        {"SIP.OutboundProxyPort", "5072", [](SIPAccount const* a) { return std::to_string(a->getOutboundProxyPort()); },
         "5072"},
        {"SIP.ProxyServerTransport", "TCP", [](SIPAccount const* a) { return std::to_string(a->getSIPTransport()); }, "1"},
        {"SIP.UserAgentPort", "5099", [](SIPAccount const* a) { return std::to_string(a->getSipPort()); }, "5099"},
        {"SIP.RegistrationPeriod", "150", [](SIPAccount const* a) { return std::to_string(a->getRegistrationInterval()); },
         "150"},
        {"SIP.TimerT1", "1000", [](SIPAccount const* a) { return std::to_string(a->getT1()); }, "1000"},
        {"SIP.TimerT2", "8000", [](SIPAccount const* a) { return std::to_string(a->getT2()); }, "8000"},
        {"SIP.X_QUORVANTEL_DNSMode", "SRV", [](SIPAccount const* a) { return std::to_string(a->getDNSMode()); }, "1"},
        {"SIP.X_QUORVANTEL_SRTPMode", "EnabledAndForced",
         [](SIPAccount const* a) { return std::to_string(a->getSrtpMode()); }, "2"},
        // stored 2: "tel:" URIs (the record numbers them 1)
        {"SIP.X_QUORVANTEL_UserIsPhone", "Enabled", [](SIPAccount const* a) { return std::to_string(a->getUseTelUri()); },
         "1"},
        {"SIP.X_QUORVANTEL_STUNEnable", "true", [](SIPAccount const* a) { return std::to_string(a->getNATTraversal()); },
         "1"},
        {"SIP.X_QUORVANTEL_UACRefresher", "UAS",
         [](SIPAccount const* a) { return std::to_string(a->getUacDefaultRefreshParty()); }, "2"},
        {"SIP.X_QUORVANTEL_UASRefresher", "UAS",
         [](SIPAccount const* a) { return std::to_string(a->getUasDefaultRefreshParty()); }, "2"},
        {"FaxT38.Enable", "false", [](SIPAccount const* a) { return std::to_string(a->getSupportT38()); }, "0"},
        {"X_QUORVANTEL_FaxToneDetection", "Caller",
         [](SIPAccount const* a) { return std::to_string(a->getFaxToneDetectionMode()); }, "1"},
        {"X_QUORVANTEL_JitterBufferType", "Fixed", [](SIPAccount const* a) { return std::to_string(a->getJBType()); }, "0"},
        {"X_QUORVANTEL_JitterBufferLength", "High", [](SIPAccount const* a) { return std::to_string(a->getJBLength()); },
         "2"},
        {"X_QUORVANTEL_ILBCFrameSize", "30ms", [](SIPAccount const* a) { return std::to_string(a->getILBCLoRate()); }, "1"},
        {"X_QUORVANTEL_G723EncodingRate", "5.3kbps",
         [](SIPAccount const* a) { return std::to_string(a->getG723LoRate()); }, "1"},
        {"X_QUORVANTEL_CallerIDScheme", "SIN227-BT",
         [](SIPAccount const* a) { return std::to_string(a->getCallerIdScheme()); }, "9"},
        {"X_QUORVANTEL_SLICSetting", "UK", [](SIPAccount const* a) { return std::to_string(a->getSLICSetting()); }, "12"},
        {"X_QUORVANTEL_SpecialFeature", "VERDA", [](SIPAccount const* a) { return std::to_string(a->getSpecialFeature()); },
         "108"},
        {"DTMFMethod", "SIPInfo,RFC2833",
         [](SIPAccount const* a) {
             return std::to_string(a->getDTMFPriority(0)) + "," + std::to_string(a->getDTMFPriority(1));
         },
         "102,101"},
        {"Enable", "Enabled", [](SIPAccount const* a) { return std::to_string(a->getEnabled()); }, "1"},
    };
    // Rows below a profile that map keys, each checked for every profile.
    std::map<std::string, std::string> covered;
    for (const Case& c : cases)
        covered[c.parameter] = c.parameter;
    // Rows on the keys of another row.
    covered["SIP.RegistrarServer"] = "SIP.ProxyServer";
    covered["SIP.RegistrarServerPort"] = "SIP.ProxyServerPort";
    covered["SIP.RegistrarServerTransport"] = "SIP.ProxyServerTransport";
    covered["SIP.UserAgentTransport"] = "SIP.ProxyServerTransport";
    for (int p = 1; p <= 4; ++p) {
        // The profile's settings are written in one go and loaded together afterwards. Two rows
        // that wrongly shared a key would overwrite each other, and one of them would then load
        // the wrong value.
        for (const Case& c : cases) {
            SCOPED_TRACE("profile " + std::to_string(p) + " " + c.parameter);
            std::string name = kVp + std::to_string(p) + "." + c.parameter;
            cwmp::pattern_node* node = cwmp::pattern_find(e, name.c_str());
            if (!node) {
                // Profiles without lines are still there as instances.
                ADD_FAILURE() << "no node";
                // Goes on with the remaining cases, so one missing row does not hide the state of
                // the others.
                continue;
            }
            EXPECT_GE(cwmp::cwmp_set_parameter_value(e, node, name.c_str(), c.value), 0);
        }
        // The load has to follow the writes, and an instance from the previous profile would not
        // know them.
        ConfigManager::deleteInstance();
        ASSERT_TRUE(ConfigManager::getInstance()->load());
        SIPAccount const* account = ConfigManager::getInstance()->getProfileAccount(p - 1);
        ASSERT_NE(account, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE("profile " + std::to_string(p) + " " + c.parameter);
            EXPECT_EQ(c.loaded(account), c.expected);
        }
        ConfigManager::deleteInstance();
    }
    // No row below VoiceProfile.{i}. maps keys without a case here (the
    // line rows are the daemon's per-port keys, checked by the voice table
    // tests, and the run-time state keys).
    const std::string schema = "Device.Services.VoiceService.{i}.VoiceProfile.{i}.";
    // Node ids count from 1 while the array counts from 0.
    for (uint16_t i = 1; i <= tree->count; ++i) {
        char name[cwmp::PATTERN_NAME_MAX + 1];
        if (!cwmp::cwmp_get_param_name(e, i, name))
            continue;
        std::string n = name;
        const cwmp::pattern_node& node = tree->nodes[i - 1];
        // What passes is a parameter below a profile, outside the line table, whose value text is
        // marked as keys. An object or a row without value text has no keys to compare.
        if (n.compare(0, schema.size(), schema) != 0 || !node.value || !(node.data_flags & 2) ||
            !(node.flags & cwmp::CWMP_PATTERN_PARAMETER) || n.find(".Line.{i}.") != std::string::npos)
            continue;
        auto c = covered.find(n.substr(schema.size()));
        // A new row with keys fails here until it gets a case or an entry among the shared rows.
        ASSERT_NE(c, covered.end()) << n << " (" << node.value << ")";
        // Four profiles have the same number of keys each, so the total divides by four; the
        // three-key DTMF row, for instance, has twelve.
        EXPECT_EQ(keys_of(node.value).size() % 4, 0u) << n;
        cwmp::pattern_node* same = cwmp::pattern_find_byid(e, id(schema + c->second));
        ASSERT_NE(same, nullptr) << c->second;
        // For a shared row this proves that it names the very keys of the row that was tested, in
        // the same order.
        EXPECT_STREQ(node.value, same->value) << n;
    }
}
