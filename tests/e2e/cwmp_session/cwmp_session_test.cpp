// qv_cpe as a whole program against the test ACS on loopback: start-up in a
// simulation root with board files, CWMP sessions over HTTP and HTTPS, the
// bootstrap recorded across a restart, authentication, retries and
// periodic Inform. Every message the agent sends is validated against the
// CWMP 1.0 schema (xmllint with the catalog of the schema data, offline);
// the tests that assert it are skipped, with the reason, when that data is
// absent.
// Covers: the first Inform ("0 BOOTSTRAP" only, DeviceId, the fixed
// ParameterList, one empty POST) and "1 BOOT" after a restart; Digest over
// HTTP and Basic over HTTPS (CA from key 8220) with a cookie, the retry
// after 401 on a new connection with nc 00000001 and each later message
// counting up with the challenge's opaque; a certificate naming another
// host, one from an untrusted CA and an HTTP/1.0 answer refused; a refused
// connection on a fresh store waiting the default back-off (5 to 10 s);
// an Inform refused twice with fault 8005 and retried with waits of 1 s;
// GetRPCMethods and an unknown method inside a session; "2 PERIODIC"
// sessions at interval 2. The parameter and attribute RPCs, the database
// copy in the store and the data model change: see the section at the end.
// Left out: rescheduling by a setter (cwmp_session_test, in process).
#include "AgentRun.h"
#include "cpe_ddb_copy.h"
#include "cpe_func.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace qvtest;

namespace {

class Agent : public qvtest::AgentRun {};

} // namespace

TEST_F(Agent, FirstStartBootstrapsThenARestartBoots)
{
    if (!have_schema())
        GTEST_SKIP() << "no CWMP schema in " << schema_dir();
    start_acs(AcsOptions());
    key("4503", acs->url());
    start_agent();
    ASSERT_TRUE(wait_log("Session with ACS ended successfully")) << log_dump();
    auto r = acs->requests();
    ASSERT_EQ(r.size(), 2u) << log_dump();
    expect_all_valid(r);
    ASSERT_EQ(method(r[0]), "Inform");
    const std::string inform = r[0]["body"].s;
    EXPECT_EQ(texts(inform, "EventCode"), std::vector<std::string>{"0 BOOTSTRAP"});
    EXPECT_EQ(texts(inform, "Manufacturer"), std::vector<std::string>{"Quorvantel"});
    EXPECT_EQ(texts(inform, "ProductClass"), std::vector<std::string>{"VLQ7316"});
    // The start replaces key 8206 by the serial of eth0's address.
    char* serial = cpe::create_serial_number(nullptr);
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(texts(inform, "SerialNumber"), std::vector<std::string>{serial});
    free(serial);
    EXPECT_EQ(texts(inform, "OUI").size(), 1u);
    EXPECT_EQ(texts(inform, "Name"),
              (std::vector<std::string>{"Device.DeviceInfo.HardwareVersion", "Device.DeviceInfo.SoftwareVersion",
                                        "Device.DeviceInfo.ProvisioningCode",
                                        "Device.ManagementServer.ConnectionRequestURL",
                                        "Device.ManagementServer.ParameterKey", "Device.LAN.IPAddress",
                                        "Device.DeviceSummary"}));
    EXPECT_TRUE(r[1]["body"].s.empty()) << "one empty POST ends the session";
    EXPECT_EQ(r[1]["answer_status"].i(), 204);
    EXPECT_EQ(log_count("Session with ACS ended successfully"), 1u);
    // The log lines carry the agent's version tag.
    EXPECT_GE(log_count("INFO [0.1.1.28] Starting new session with ACS"), 1u) << log_dump();
    EXPECT_TRUE(qvtest::rootFileExists("/tmp/cpe_continued"));
    EXPECT_EQ(qvtest::readRootFile("/tmp/qv_cpe"), "$Revision: 1.101 $");

    // The bootstrap is recorded in the store; the next start sends BOOT.
    ASSERT_TRUE(eventually([] {
        const char* v = nvram_get("4501");
        return v && strcmp(v, "0") == 0;
    }, 30000));
    stop_agent();
    start_agent();
    ASSERT_TRUE(wait_log("Session with ACS ended successfully", 2)) << log_dump();
    auto again = informs(acs->requests());
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(texts(again[1]["body"].s, "EventCode"), std::vector<std::string>{"1 BOOT"});
    expect_all_valid(acs->requests());
}

TEST_F(Agent, DigestOverHttpWithACookie)
{
    AcsOptions o;
    o.auth = "digest";
    o.user = "cpe";
    o.password = "secret";
    o.cookie = "sid=s1";
    start_acs(o);
    key("4503", acs->url());
    start_agent();
    ASSERT_TRUE(wait_log("Session with ACS ended successfully")) << log_dump();
    auto r = acs->requests();
    ASSERT_GE(r.size(), 3u);
    expect_all_valid(r);
    // The Inform is challenged, then repeated on a new connection.
    EXPECT_EQ(r[0]["answer_status"].i(), 401);
    EXPECT_EQ(method(r[1]), "Inform");
    EXPECT_NE(r[1]["conn"].i(), r[0]["conn"].i());
    EXPECT_TRUE(r[1]["auth"]["valid"].b);
    EXPECT_EQ(r[1]["auth"]["nc"].s, "00000001");
    EXPECT_EQ(r[1]["answer_status"].i(), 200);
    // Every later message reuses the nonce with the next count and returns
    // the challenge's opaque.
    for (size_t i = 1; i < r.size(); ++i) {
        SCOPED_TRACE(i);
        char nc[17];
        snprintf(nc, sizeof nc, "%08zx", i);
        EXPECT_EQ(r[i]["auth"]["nc"].s, nc);
        EXPECT_EQ(r[i]["auth"]["nonce"].s, r[1]["auth"]["nonce"].s);
        EXPECT_TRUE(r[i]["auth"]["opaque_ok"].b);
        EXPECT_TRUE(r[i]["auth"]["valid"].b);
    }
    // The cookie set on that answer comes back on the empty POST.
    EXPECT_NE(r.back()["cookie"].s.find("sid=s1"), std::string::npos) << r.back()["cookie"].s;
    EXPECT_TRUE(r.back()["body"].s.empty());
    for (const auto& l : agent_log())
        EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST_F(Agent, BasicOverHttpsWithTheCaOfKey8220)
{
    std::string certs = qvtest::root() + "/certs";
    ASSERT_TRUE(qvtest::make_certs(certs));
    AcsOptions o;
    o.auth = "basic";
    o.user = "cpe";
    o.password = "secret";
    o.cookie = "sid=tls";
    o.tls_cert = certs + "/server.pem";
    o.tls_key = certs + "/server.key";
    start_acs(o);
    key("4503", acs->url("/acs", "localhost"));
    key("8220", qvtest::readFile(certs + "/ca.pem"));
    start_agent();
    ASSERT_TRUE(wait_log("Session with ACS ended successfully")) << log_dump();
    auto r = acs->requests();
    ASSERT_GE(r.size(), 3u);
    expect_all_valid(r);
    EXPECT_TRUE(r[0]["tls"].b);
    EXPECT_EQ(r[0]["answer_status"].i(), 401);
    EXPECT_TRUE(r[1]["auth"]["valid"].b);
    EXPECT_EQ(r[1]["auth"]["scheme"].s, "Basic");
    EXPECT_NE(r.back()["cookie"].s.find("sid=tls"), std::string::npos) << r.back()["cookie"].s;
    EXPECT_EQ(qvtest::readFile(qv_path("/tmp/cpe_cacert.pem")), qvtest::readFile(certs + "/ca.pem"));
}

TEST_F(Agent, RefusedServers)
{
    std::string certs = qvtest::root() + "/certs";
    ASSERT_TRUE(qvtest::make_certs(certs));
    struct Case {
        const char* name;
        const char* cert; // nullptr: plain HTTP answering HTTP/1.0
        const char* expected_log;
    } cases[] = {
        {"wrong name", "wrong", "Failed to establish connection with ACS"},
        {"untrusted CA", "untrusted", "Failed to establish connection with ACS"},
        {"HTTP/1.0", nullptr, "No HTTP/1.1 response message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcsOptions o;
        if (c.cert) {
            o.tls_cert = certs + "/" + c.cert + ".pem";
            o.tls_key = certs + "/" + c.cert + ".key";
        } else {
            o.script = R"({"answers": [{"version": "HTTP/1.0", "body": "x"}]})";
        }
        start_acs(o);
        key("4503", acs->url("/acs", "localhost"));
        key("8220", qvtest::readFile(certs + "/ca.pem"));
        log_start = qvtest::logSize();
        start_agent();
        ASSERT_TRUE(wait_log("Failed to establish connection with ACS")) << log_dump();
        EXPECT_GE(log_count(c.expected_log), 1u) << log_dump();
        stop_agent();
        auto r = acs->requests();
        EXPECT_EQ(log_count("Session with ACS ended successfully"), 0u);
        if (c.cert) {
            EXPECT_TRUE(r.empty()) << "no request goes to a server that failed the check";
            // The connection was made and dropped by the agent's check (with
            // TLS 1.3 the server may finish its side of the handshake first).
            size_t connections = 0;
            for (const auto& e : acs->records())
                connections += e["event"].s == "connection";
            EXPECT_GE(connections, 1u);
        } else {
            EXPECT_EQ(r.size(), 1u);
        }
    }
}

TEST_F(Agent, RefusedConnectionWaitsTheDefaultBackOffOnAFreshStore)
{
    // Neither retry key was ever written: the first wait is 5 to 10 s (the
    // defaults 5 and 2000), never one second.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<struct sockaddr*>(&sa), &len);
    close(s); // nothing listens there now: the connection is refused
    const int port = ntohs(sa.sin_port);
    ASSERT_EQ(nvram_get("4520"), nullptr);
    ASSERT_EQ(nvram_get("4519"), nullptr);
    key("4503", "http://127.0.0.1:" + std::to_string(port) + "/acs");
    start_agent();
    const std::string failed = "Failed to establish connection with ACS (retry after ";
    ASSERT_TRUE(wait_log(failed)) << log_dump();
    stop_agent();
    EXPECT_GE(log_count("Couldn't connect to 127.0.0.1:" + std::to_string(port)), 1u) << log_dump();
    int wait = -1;
    for (const auto& l : agent_log())
        if (l.find(failed) != std::string::npos)
            wait = atoi(l.c_str() + l.find(failed) + failed.size());
    EXPECT_GE(wait, 5) << log_dump();
    EXPECT_LE(wait, 10) << log_dump();
    EXPECT_EQ(log_count("Retrying session with ACS"), 0u) << "no second try within the wait";
}

TEST_F(Agent, InformRetriedAfterFault8005ThenRpcs)
{
    if (!have_schema())
        GTEST_SKIP() << "no CWMP schema in " << schema_dir();
    key("4520", "1");    // CWMPRetryMinimumWaitInterval
    key("4519", "1000"); // CWMPRetryIntervalMultiplier
    // Present (a bootstrap is still owed): a first start without key 4501
    // would put the default wait 5 back into key 4520.
    key("4501", "");
    start_acs(AcsOptions(), R"({"informs": [{"fault": 8005}, {"fault": 8005}],
                               "sessions": [["<cwmp:GetRPCMethods/>", "<cwmp:NoSuchMethod/>"]]})");
    key("4503", acs->url());
    start_agent();
    ASSERT_TRUE(wait_log("Session with ACS ended successfully")) << log_dump();
    auto r = acs->requests();
    expect_all_valid(r);
    auto inf = informs(r);
    ASSERT_EQ(inf.size(), 3u);
    for (size_t i = 0; i < inf.size(); ++i)
        EXPECT_EQ(texts(inf[i]["body"].s, "RetryCount"), std::vector<std::string>{std::to_string(i)});
    EXPECT_EQ(log_count("Failed to establish connection with ACS (retry after 1sec)"), 2u) << log_dump();
    printf("Inform attempts at +%.2f s and +%.2f s\n", inf[1]["t"].n - inf[0]["t"].n, inf[2]["t"].n - inf[1]["t"].n);

    std::vector<std::string> seq;
    for (const auto& q : r)
        if (q["seq"].i() > inf[2]["seq"].i())
            seq.push_back(method(q));
    EXPECT_EQ(seq, (std::vector<std::string>{"", "GetRPCMethodsResponse", "Fault"}));
    for (const auto& q : r) {
        if (method(q) == "GetRPCMethodsResponse") {
            auto names = texts(q["body"].s, "string");
            ASSERT_EQ(names.size(), 17u);
            EXPECT_EQ(names.front(), "GetRPCMethods");
            EXPECT_EQ(names.back(), "CancelTransfer");
        }
        if (method(q) == "Fault") {
            EXPECT_EQ(texts(q["body"].s, "FaultCode"), std::vector<std::string>{"9000"});
            EXPECT_EQ(q["answer_status"].i(), 204) << "the session goes on to its normal end";
        }
    }
}

TEST_F(Agent, PeriodicInformEveryTwoSeconds)
{
    start_acs(AcsOptions());
    key("4503", acs->url());
    key("4501", "0");          // bootstrap done: this start sends BOOT
    key("8213", acs->url());   // the ACS of that bootstrap
    key("4506", "1");          // PeriodicInformEnable
    key("4507", "2");          // PeriodicInformInterval
    start_agent();
    ASSERT_TRUE(eventually([&] {
        size_t periodic = 0;
        for (const auto& i : informs(acs->requests()))
            periodic += texts(i["body"].s, "EventCode") == std::vector<std::string>{"2 PERIODIC"};
        return periodic >= 3;
    }, 30000)) << log_dump();
    stop_agent();
    auto inf = informs(acs->requests());
    expect_all_valid(acs->requests());
    EXPECT_EQ(texts(inf[0]["body"].s, "EventCode"), std::vector<std::string>{"1 BOOT"});
    std::vector<double> at;
    for (const auto& i : inf)
        if (texts(i["body"].s, "EventCode") == std::vector<std::string>{"2 PERIODIC"})
            at.push_back(i["t"].n);
    ASSERT_GE(at.size(), 3u);
    for (size_t i = 1; i < at.size(); ++i)
        printf("periodic Inform %zu: +%.2f s\n", i, at[i] - at[i - 1]);
}

// ---- parameters, attributes and the database copy ------------------------------
//
// The parameter and attribute RPCs of the agent process: names, values and
// attributes on the shipped data model (whose handlers not built yet answer
// fault 9002); whole-tree reads and changes on the fixture data model
// (qv_cpe/tests/data/datamodel/fixture.table, given through key 8204); the
// attributes and the database restored from keys 8214-8219 after a restart
// without the database file; the LAN address reported after a restart; a
// data model change keeping transfers and multiple events.

namespace {

using namespace qvtest::requests;

const std::string kFixture = "Device.X_QUORVANTEL_Fixture.";

// A key as another process (tools/nvram) reads it.
std::string tool_get(const std::string& key) { return qvtest::nvram_tool({"get", key}); }

class AgentRpc : public Agent {
protected:
    // The fixture data model (and extra lines) as the agent's model.
    void use_fixture_model(const std::string& name = "fixtureModel", const std::string& extra = "")
    {
        std::string device = "/usr/tr069/" + name;
        qvtest::writeRootFile(device.c_str(), qvtest::readFile(QV_CPE_FIXTURE_DATAMODEL) + extra);
        key("8204", device);
    }
    // The texts of the Value elements (which carry an xsi:type).
    static std::vector<std::string> values(const Json& r)
    {
        std::vector<std::string> out;
        const std::string b = body(r);
        for (size_t at = b.find("<Value"); at != std::string::npos; at = b.find("<Value", at + 1)) {
            size_t open = b.find('>', at);
            size_t close = b.find("</Value>", open);
            if (open == std::string::npos || close == std::string::npos)
                break;
            out.push_back(b.substr(open + 1, close - open - 1));
        }
        return out;
    }
    // The arrayType size written in a response.
    static int array_size(const Json& r)
    {
        const std::string b = body(r);
        size_t at = b.find("arrayType=\"");
        size_t open = at == std::string::npos ? at : b.find('[', at);
        return open == std::string::npos ? -1 : atoi(b.c_str() + open + 1);
    }
    bool ended(size_t sessions) { return wait_log("Session with ACS ended successfully", sessions); }
};

// The database image the keys hold now, decoded by the agent's own copy
// functions.
std::string image_from_keys()
{
    std::string text;
    for (const char* k : cpe::NVRAM_FILE_PVALUES) {
        const char* v = nvram_get(k);
        text += v ? v : "";
    }
    qvtest::writeRootFile("/tmp/seed.enc", text);
    cpe::uu_decode("/tmp/seed.enc", "/tmp/seed.gz");
    cpe::zlib_uncompress("/tmp/seed.gz", "/tmp/seed.db");
    return qvtest::readRootFile("/tmp/seed.db");
}

void keys_from_image(const std::string& image)
{
    qvtest::writeRootFile("/tmp/seed.db", image);
    cpe::zlib_compress("/tmp/seed.db", "/tmp/seed.gz");
    cpe::uu_encode("/tmp/seed.gz", "/tmp/seed.enc");
    std::string text = qvtest::readRootFile("/tmp/seed.enc");
    size_t at = 0;
    for (const char* k : cpe::NVRAM_FILE_PVALUES) {
        std::string piece = at < text.size() ? text.substr(at, cpe::NVRAM_PIECE_TEXT) : "";
        at += piece.size();
        ASSERT_EQ(nvram_set(k, piece.c_str()), 0);
    }
}

struct Record {
    uint8_t type;
    std::string contents;
};

std::vector<Record> records_of(const std::string& image)
{
    std::vector<Record> out;
    size_t at = 4;
    while (at + 5 <= image.size() && image[at] != 0) {
        uint32_t length = 0;
        for (int i = 1; i <= 4; ++i)
            length = length << 8 | static_cast<uint8_t>(image[at + static_cast<size_t>(i)]);
        if (at + 5 + length > image.size())
            break;
        out.push_back({static_cast<uint8_t>(image[at]), image.substr(at + 5, length)});
        at += 5 + length;
    }
    return out;
}

std::string with_record(const std::string& image, uint8_t type, const std::string& contents)
{
    size_t end = 4;
    for (const auto& r : records_of(image))
        end += 5 + r.contents.size();
    std::string out = image;
    std::string record(1, static_cast<char>(type));
    for (int shift = 24; shift >= 0; shift -= 8)
        record += static_cast<char>((contents.size() >> shift) & 0xff);
    record += contents;
    out.replace(end, record.size(), record);
    return out;
}

// A stored download: flags, size, two time windows, the texts, fault code,
// fault string and the two times.
std::string transfer(const std::string& command_key)
{
    // A queued download whose first window opens in 2096: it stays queued
    // while the test runs.
    std::string t(1, '\x01');
    t += std::string(4, '\0') + std::string("\xee\x6b\x28\x00", 4) + std::string(20, '\0');
    for (const std::string& text : {command_key, std::string("1 Firmware Upgrade Image"),
                                    std::string("http://127.0.0.1/fw.bin"), std::string(), std::string(),
                                    std::string()})
        t += text + '\0';
    t += std::string(4, '\0') + '\0' + std::string(8, '\0');
    return t;
}

} // namespace

TEST_F(AgentRpc, NamesValuesAndAttributesOnTheShippedFile)
{
    const std::vector<std::string> attributes = {"Device.ManagementServer.URL", "Device.ManagementServer.Username",
                                                 "Device.GatewayInfo.ManufacturerOUI", "Device.LAN.IPAddress"};
    start_sessions({{gpn("", false), gpn("", true), gpn("Device.ManagementServer", false),
                     gpv({"Device.DeviceInfo.UpTime"}), gpv({"Device.ManagementServer.URL"}),
                     spa({{"Device.ManagementServer.", 1}}), spa({{"Device.DeviceInfo.UpTime", 2}}),
                     spa({{"Device.ManagementServer.Username", 0}}), gpa(attributes)},
                    {gpa(attributes)}});
    start_agent();
    ASSERT_TRUE(ended(1)) << log_dump();
    auto a = answers();
    ASSERT_EQ(a.size(), 9u) << log_dump();
    expect_all_valid(acs->requests());

    auto names = texts(body(a[0]), "Name");
    ASSERT_GT(names.size(), 50u);
    EXPECT_EQ(array_size(a[0]), static_cast<int>(names.size()));
    EXPECT_EQ(names[0], "Device.");
    EXPECT_EQ(names[1], "Device.DeviceSummary");
    auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(at("Device.Services."), at("Device.DeviceInfo."));
    EXPECT_LT(at("Device.DeviceInfo."), at("Device.ManagementServer."));
    EXPECT_LT(at("Device.ManagementServer."), at("Device.LAN."));
    EXPECT_EQ(at("Device.ManagementServer.URL"), at("Device.ManagementServer.") + 1);
    EXPECT_LT(at("Device.Services.VoiceService.1.Capabilities.MaxProfileCount"), static_cast<long>(names.size()));
    EXPECT_NE(body(a[0]).find("<Name>Device.ManagementServer.URL</Name><Writable>true</Writable>"), std::string::npos);
    EXPECT_NE(body(a[0]).find("<Name>Device.DeviceInfo.Manufacturer</Name><Writable>false</Writable>"),
              std::string::npos);
    EXPECT_EQ(texts(body(a[1]), "Name"), std::vector<std::string>{"Device."});
    EXPECT_EQ(fault(a[2]), "Fault 9005 Parameter Device.ManagementServer not found");
    EXPECT_EQ(method(a[3]), "GetParameterValuesResponse");
    EXPECT_EQ(method(a[4]), "GetParameterValuesResponse");
    EXPECT_EQ(values(a[4]), std::vector<std::string>{acs->url()});
    EXPECT_EQ(method(a[5]), "SetParameterAttributesResponse");
    EXPECT_EQ(fault(a[6]), "Fault 9009 Parameter Device.DeviceInfo.UpTime does not support active notification");
    EXPECT_EQ(texts(body(a[8]), "Notification"), (std::vector<std::string>{"1", "0", "0", "2"}));

    // Without the database file the keys restore the same attributes.
    stop_agent();
    unlink(qv_path("/tmp/cwmp/nvram_decompress").c_str());
    unlink(qv_path("/usr/tr069/cpe.ddb").c_str());
    start_agent();
    ASSERT_TRUE(ended(2)) << log_dump();
    a = answers();
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(texts(body(a[9]), "Notification"), (std::vector<std::string>{"1", "0", "0", "2"}));
    expect_all_valid(acs->requests());
}

TEST_F(AgentRpc, ValuesOnTheFixtureFile)
{
    use_fixture_model();
    key("9901", "alpha");
    key("9802", "G.729");
    key("9905", "hidden");
    start_sessions({{gpv({""}),
                     gpv({kFixture + "Name", "Device.ManagementServer.",
                          "Device.Services.VoiceService.1.Capabilities.Codecs.2.Codec"}),
                     gpv({kFixture + "Secret"}), gpv({"Device.Nothing"})}});
    start_agent();
    ASSERT_TRUE(ended(1)) << log_dump();
    auto a = answers();
    ASSERT_EQ(a.size(), 4u) << log_dump();
    expect_all_valid(acs->requests());
    auto names = texts(body(a[0]), "Name");
    EXPECT_EQ(method(a[0]), "GetParameterValuesResponse");
    EXPECT_EQ(names.size(), 35u) << "every parameter of the fixture file";
    EXPECT_EQ(array_size(a[0]), static_cast<int>(names.size()));
    EXPECT_EQ(names.front(), "Device.DeviceSummary");
    EXPECT_EQ(array_size(a[1]), 14);
    EXPECT_EQ(texts(body(a[1]), "Name").size(), 14u);
    EXPECT_EQ(values(a[1]).front(), "alpha");
    EXPECT_EQ(values(a[1]).back(), "G.729");
    EXPECT_NE(body(a[2]).find("<Value xsi:type=\"xsd:string\"></Value>"), std::string::npos) << body(a[2]);
    EXPECT_EQ(body(a[2]).find("hidden"), std::string::npos);
    EXPECT_EQ(fault(a[3]), "Fault 9005 Device.Nothing not found");
}

TEST_F(AgentRpc, SetValuesOnTheFixtureFile)
{
    use_fixture_model();
    start_sessions({{
        spv({{kFixture + "Name", "xsd:string", "alpha"}, {kFixture + "Count", "xsd:unsignedInt", "7"}}, "key-1"),
        spv({{kFixture + "Name", "xsd:string", "beta"}, {kFixture + "Fixed", "xsd:string", "x"}}, "key-2"),
        spv({{kFixture + "Name", "xsd:int", "x"},
             {kFixture + "Count", "xsd:unsignedInt", "500"},
             {kFixture + "Mode", "xsd:string", "Maybe"},
             {"Device.Nothing", "xsd:string", "x"}},
            "key-3"),
        spv({{kFixture + "Mode", "xsd:anySimpleType", "On"}, {kFixture + "Level", "xsd:int", "-3"}}, nullptr),
        spv({{"Device.ManagementServer.PeriodicInformEnable", "xsd:boolean", "true"},
             {"Device.ManagementServer.PeriodicInformInterval", "xsd:unsignedInt", "2"}},
            "key-4"),
    }});
    start_agent();
    ASSERT_TRUE(ended(1)) << log_dump();
    auto a = answers();
    ASSERT_EQ(a.size(), 5u) << log_dump();
    expect_all_valid(acs->requests());
    EXPECT_EQ(method(a[0]), "SetParameterValuesResponse");
    EXPECT_EQ(first(a[0], "Status"), "0");
    EXPECT_EQ(texts(body(a[1]), "FaultCode"), (std::vector<std::string>{"9003", "9008"}));
    EXPECT_EQ(texts(body(a[1]), "ParameterName"), std::vector<std::string>{kFixture + "Fixed"});
    EXPECT_EQ(texts(body(a[2]), "FaultCode"), (std::vector<std::string>{"9003", "9006", "9007", "9007", "9005"}));
    EXPECT_EQ(texts(body(a[2]), "ParameterName").size(), 4u);
    EXPECT_EQ(method(a[3]), "SetParameterValuesResponse");
    EXPECT_GE(log_count("Bad Request. ACS has not send ParameterKey."), 1u);
    EXPECT_EQ(method(a[4]), "SetParameterValuesResponse");

    // What the store holds, read by another process.
    EXPECT_EQ(tool_get("9901"), "alpha") << "the refused request changed nothing";
    EXPECT_EQ(tool_get("9902"), "7");
    EXPECT_EQ(tool_get("9904"), "On");
    EXPECT_EQ(tool_get("9906"), "-3");
    EXPECT_EQ(tool_get("4509"), "key-4");

    // The new interval takes effect at once.
    ASSERT_TRUE(eventually([&] {
        size_t periodic = 0;
        for (const auto& i : informs(acs->requests()))
            periodic += texts(i["body"].s, "EventCode") == std::vector<std::string>{"2 PERIODIC"};
        return periodic >= 2;
    }, 30000)) << log_dump();
    std::vector<double> at;
    for (const auto& i : informs(acs->requests()))
        if (texts(i["body"].s, "EventCode") == std::vector<std::string>{"2 PERIODIC"})
            at.push_back(i["t"].n);
    printf("periodic Informs after the change: +%.2f s\n", at[1] - at[0]);
    // One periodic job: a second one (the start-up's, made while this
    // session ran) would send its Inform right after the first.
    EXPECT_GT(at[1] - at[0], 0.5);
    expect_all_valid(acs->requests());
}

TEST_F(AgentRpc, BadInputAndAChangeThatNeedsAReboot)
{
    use_fixture_model();
    // Values past 8 KB in total are taken; a ParameterKey that the agent
    // leaves unread at the request's end and that does not fit into its
    // receive area is refused with 9004.
    std::vector<Value> big;
    for (int i = 0; i < 9; ++i)
        big.push_back({kFixture + "Secret", "xsd:string", std::string(1000, 's')});
    const std::string too_long_key(10000, 'k');
    start_sessions({{
        spv(big, "big"),
        spv({{kFixture + "Name", "xsd:string", "unset"}}, too_long_key.c_str()),
        spv({{kFixture + "Secret", "xsd:string", std::string(2000, 'c')}}, "cut"),
        spv({{"Device.Services.VoiceService.{i}.Capabilities.Codecs.1.PacketizationPeriod", "xsd:string", "20"}},
            "x"),
        gpv({"Device.Services.VoiceService.{i}.Capabilities."}),
        spv({{kFixture + "Switch", "xsd:boolean", "true"}}, "reboot"),
    }});
    start_agent();
    // The session ends with the reboot the last change asked for.
    ASSERT_TRUE(eventually([] { return qvtest::rootFileExists("/var/run/reboot.requested"); }, 30000)) << log_dump();
    auto a = answers();
    ASSERT_EQ(a.size(), 6u) << log_dump();
    expect_all_valid(acs->requests());
    EXPECT_EQ(method(a[0]), "SetParameterValuesResponse");
    EXPECT_EQ(fault(a[1]), "Fault 9004 Recv buffer exceeded");
    EXPECT_NE(tool_get("9901"), "unset") << "nothing of the refused request was set";
    EXPECT_EQ(method(a[2]), "SetParameterValuesResponse");
    EXPECT_EQ(texts(body(a[3]), "FaultCode"), (std::vector<std::string>{"9003", "9005"}));
    EXPECT_EQ(first(a[4], "FaultCode"), "9005");
    EXPECT_EQ(first(a[5], "Status"), "1") << "the row needs a reboot";
    EXPECT_EQ(tool_get("9905"), std::string(1024, 'c'));
    EXPECT_EQ(tool_get("9903"), "1");
    EXPECT_EQ(tool_get("4509"), "reboot");
    for (const auto& l : agent_log())
        EXPECT_EQ(l.find(std::string(20, 'c')), std::string::npos) << "no confidential value in the log";
}

// Lists as ACSs send them, past 8 KB of names (and values): nine
// parameters of each of the sixteen lines and six more, read and their
// attributes read, all answered in full; four values of every line set.
TEST_F(AgentRpc, BulkListsOfTheSixteenLinesAnsweredInFull)
{
    const std::string vp = "Device.Services.VoiceService.1.VoiceProfile.1.";
    std::vector<std::string> names;
    std::vector<Value> values;
    for (int line = 1; line <= 16; ++line) {
        const std::string l = vp + "Line." + std::to_string(line) + ".";
        for (const char* p : {"Enable", "DirectoryNumber", "CallState", "Status", "SIP.AuthUserName",
                              "SIP.AuthPassword", "SIP.URI", "Codec.List.1.Codec", "Codec.List.4.Priority"})
            names.push_back(l + p);
        values.push_back({l + "DirectoryNumber", "xsd:string", "55501" + std::to_string(100 + line)});
        values.push_back({l + "SIP.AuthUserName", "xsd:string", "user-" + std::to_string(line) + std::string(120, 'u')});
        values.push_back({l + "SIP.AuthPassword", "xsd:string", "pass-" + std::to_string(line) + std::string(120, 'p')});
        values.push_back({l + "Codec.List.1.PacketizationPeriod", "xsd:string", "20"});
    }
    for (const char* n : {"Device.DeviceInfo.Manufacturer", "Device.DeviceInfo.SerialNumber",
                          "Device.DeviceInfo.SoftwareVersion", "Device.ManagementServer.URL",
                          "Device.ManagementServer.Username", "Device.LAN.IPAddress"})
        names.push_back(n);
    ASSERT_EQ(names.size(), 150u);
    size_t text = 0;
    for (const auto& n : names)
        text += n.size();
    ASSERT_GT(text, 8192u);
    text = 0;
    for (const auto& v : values)
        text += v.name.size() + v.value.size();
    ASSERT_GT(text, 8192u);
    start_sessions({{gpv(names), gpa(names), spv(values, "bulk")}});
    start_agent();
    // The credentials need a reboot, made at the session's end.
    ASSERT_TRUE(eventually([] { return qvtest::rootFileExists("/var/run/reboot.requested"); }, 30000)) << log_dump();
    auto a = answers();
    ASSERT_EQ(a.size(), 3u) << log_dump();
    expect_all_valid(acs->requests());
    EXPECT_EQ(method(a[0]), "GetParameterValuesResponse");
    EXPECT_EQ(array_size(a[0]), 150);
    EXPECT_EQ(texts(body(a[0]), "Name"), names);
    EXPECT_EQ(method(a[1]), "GetParameterAttributesResponse");
    EXPECT_EQ(array_size(a[1]), 150);
    EXPECT_EQ(texts(body(a[1]), "Name"), names);
    EXPECT_EQ(method(a[2]), "SetParameterValuesResponse");
    EXPECT_EQ(first(a[2], "Status"), "1");
    EXPECT_EQ(tool_get("4060"), "55501101");
    EXPECT_EQ(tool_get("4105"), "user-16" + std::string(120, 'u'));
    EXPECT_EQ(tool_get("4509"), "bulk");
}

TEST_F(AgentRpc, TheLanAddressReportedAfterARestart)
{
    start_sessions({{}, {}});
    start_agent();
    ASSERT_TRUE(ended(1)) << log_dump();
    ASSERT_TRUE(eventually([] { return tool_get("4501") == "0"; }, 30000));
    stop_agent();
    key("8212", "10.9.8.7");
    start_agent();
    ASSERT_TRUE(ended(2)) << log_dump();
    auto inf = informs(acs->requests());
    ASSERT_GE(inf.size(), 2u);
    auto events = texts(inf[1]["body"].s, "EventCode");
    EXPECT_EQ(events, (std::vector<std::string>{"1 BOOT", "4 VALUE CHANGE"}));
    auto names = texts(inf[1]["body"].s, "Name");
    EXPECT_NE(std::find(names.begin(), names.end(), "Device.LAN.IPAddress"), names.end());
    EXPECT_EQ(tool_get("8212"), "127.0.0.1");
    expect_all_valid(acs->requests());
}

TEST_F(AgentRpc, ADataModelChangeKeepsTransfersAndMultipleEvents)
{
    use_fixture_model();
    start_sessions({{spa({{kFixture + "Name", 1}})}, {gpa({kFixture + "Name"})}});
    start_agent();
    ASSERT_TRUE(ended(1)) << log_dump();
    ASSERT_TRUE(eventually([] { return tool_get("4501") == "0"; }, 30000));
    stop_agent();

    // Records of every kind seeded through the keys, after the attribute.
    std::string image = image_from_keys();
    ASSERT_EQ(image.size(), 10240u);
    // The LAN address made active at the first start, then the fixture's.
    auto before = records_of(image);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(before[1].type, 4);
    const std::string packed = before[1].contents.substr(1);
    image = with_record(image, 1, transfer("t-1"));
    image = with_record(image, 3, std::string("\x0d") + "reboot-1" + '\0');
    image = with_record(image, 2, packed);
    image = with_record(image, 1, transfer("t-2"));
    image = with_record(image, 3, std::string("\x0f") + "dl-1" + '\0');
    keys_from_image(image);

    // One more row: another data model.
    use_fixture_model("fixtureModel2", "Extra;string;;;;;;;get_static_value;;;;;;;0;extra;;;\n");
    start_agent();
    ASSERT_TRUE(ended(2)) << log_dump();
    EXPECT_GE(log_count("Pattern hash is different in old DDB file. DDB file will be rewritten."), 1u);
    auto inf = informs(acs->requests());
    ASSERT_EQ(inf.size(), 2u);
    const std::string inform = inf[1]["body"].s;
    EXPECT_EQ(texts(inform, "EventCode"), (std::vector<std::string>{"1 BOOT", "M Reboot", "M Download"}));
    EXPECT_EQ(texts(inform, "CommandKey"), (std::vector<std::string>{"", "reboot-1", "dl-1"}));
    auto names = texts(inform, "Name");
    EXPECT_EQ(std::find(names.begin(), names.end(), kFixture + "Name"), names.end())
        << "the Inform parameters of the old model are gone";
    auto a = answers();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(texts(body(a[1]), "Notification"), std::vector<std::string>{"0"}) << "so are its attributes";
    expect_all_valid(acs->requests());

    // The transfers stay in their order, and "M Download" until its
    // TransferComplete; "M Reboot" was settled by the InformResponse.
    stop_agent();
    auto after = records_of(image_from_keys());
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].type, 1);
    EXPECT_EQ(after[0].contents, transfer("t-1"));
    EXPECT_EQ(after[1].type, 1);
    EXPECT_EQ(after[1].contents, transfer("t-2"));
    EXPECT_EQ(after[2].type, 3);
    EXPECT_EQ(after[2].contents, std::string("\x0f") + "dl-1" + '\0');
}
