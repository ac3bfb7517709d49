// qv_cpe as a whole program moving files: a second test ACS is the file
// server, the device's converters and provisioning daemon are the stand-ins
// of qv_cpe/tests/standins under the simulation root (the daemon answers
// through the store tool), the reboot is the platform's stand-in (it
// records the request and the agent ends, as a restart would), and the
// test starts the agent again as the device's boot would.
// Covers: a configuration download applied, the reboot, and the
// TransferComplete (FaultCode 0, "7 TRANSFER COMPLETE", "M Download" with
// its CommandKey) in the first session after the restart; a firmware
// download handed to the daemon: its answer "success" reboots the device
// and is reported after the restart, with the credentials gone from the
// store; its answer "image invalid" is reported at once without a reboot;
// the ACS URL rewritten by another process while a session runs: the
// reboot that session's change asked for and the daemon of the firmware
// download it accepted still follow;
// configuration and log uploads from inside a network namespace of the
// test's own ("qvtest-up-<pid>", made with `ip netns`, whose eth0 is one end
// of a veth pair with a fixed MAC address): the frame's length, word count, zero
// checksum sum, that MAC address, CR LF CR LF and the escaped items in the
// reverse of the store's order, sent chunked after "100 Continue" when over
// 8 KB; the log note for "2 vendor log file" written in lower case.
// Every message is validated against the CWMP schema, but for the transfer
// fault codes above 9012, which the 1-0 schema predates.
#include "AgentRun.h"
#include "TestRoot.h"
#include "AcsServer.h"
#include "Poll.h"
#include "Process.h"
#include "TestNetns.h"
#include "acs/cwmp_requests.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sched.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using qvtest::AcsOptions;
using qvtest::AcsServer;
using qvtest::eventually;
using qvtest::have_schema;
using qvtest::Json;
using qvtest::method;
using qvtest::schema_dir;
using qvtest::texts;

namespace {

std::string source_dir()
{
    const char* env = getenv("QV_SOURCE_DIR");
    return env && *env ? env : QV_SOURCE_DIR;
}

std::string download(const std::string& key, const std::string& type, const std::string& url)
{
    return "<cwmp:Download><CommandKey>" + key + "</CommandKey><FileType>" + type + "</FileType><URL>" + url +
           "</URL><Username>fw-user</Username><Password>fw-secret</Password><FileSize>0</FileSize>"
           "<TargetFileName></TargetFileName><DelaySeconds>0</DelaySeconds><SuccessURL></SuccessURL>"
           "<FailureURL></FailureURL></cwmp:Download>";
}

class AgentTransfer : public qvtest::AgentRun {
protected:
    void SetUp() override
    {
        AgentRun::SetUp();
        if (HasFatalFailure())
            return;
        unlink(qv_path("/tmp/provision.answer").c_str());
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_data", "board");
        for (const auto& s : {std::make_pair("prov_config_dec", "/usr/bin/prov_config_dec"),
                              std::make_pair("xml_config", "/usr/bin/xml_config"),
                              std::make_pair("provision", "/sbin/provision")}) {
            std::ifstream in(source_dir() + "/qv_cpe/tests/standins/" + s.first, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            qvtest::writeRootFile(s.second, text.str());
            chmod(qv_path(s.second).c_str(), 0755);
        }
        key("4501", "0"); // bootstrapped before: the Informs carry "1 BOOT"
        agent_env = {"QV_NVRAM_TOOL=" + qvtest::nvram_tool_path()};
    }
    void TearDown() override
    {
        stop_agent();
        if (HasFailure())
            fprintf(stderr, "%s", log_dump().c_str());
    }

    void serve(const std::string& answers)
    {
        AcsOptions fo;
        fo.script = "{\"answers\": [" + answers + "], \"default\": {\"status\": 404}}";
        files = std::make_unique<AcsServer>(dir, fo);
        ASSERT_TRUE(files->ok());
    }
    void start_acs(const std::vector<std::string>& first_session)
    {
        std::string reqs;
        for (const auto& r : first_session)
            reqs += (reqs.empty() ? "" : ",") + qvtest::quote(r);
        AgentRun::start_acs(AcsOptions(), "{\"sessions\": [[" + reqs + "]]}");
        key("4503", acs->url());
    }
    // The first session sends `request`; once the agent answered it with
    // `response`, key 4503 is rewritten by another process (tools/nvram) to
    // the URL of a second ACS, and the session goes on (one more request,
    // held back by the ACS until the agent took the new URL) to its end.
    void url_rewritten_during_the_session(const std::string& request, const std::string& response)
    {
        next_acs = qvtest::start_test_acs(dir, AcsOptions());
        ASSERT_TRUE(next_acs->ok());
        const std::string go = dir + "/url-taken";
        AgentRun::start_acs(AcsOptions(), "{\"sessions\": [[" + qvtest::quote(request) +
                                              ", {\"body\": \"<cwmp:GetRPCMethods/>\", \"wait_file\": " +
                                              qvtest::quote(go) + "}]]}");
        key("4503", acs->url());
        start_agent();
        ASSERT_TRUE(eventually([&] { return !qvtest::with_method(acs->requests(), response).empty(); }, 60000));
        qvtest::nvram_tool({"set", "4503", next_acs->url()});
        ASSERT_TRUE(wait_log("ACS URL IS CHANGED, NEED '0 BOOTSTRAP'"));
        qvtest::writeFile(go, "");
        ASSERT_TRUE(eventually(
            [&] { return !qvtest::with_method(acs->requests(), "GetRPCMethodsResponse").empty(); }, 60000));
    }
    std::vector<Json> completes() { return qvtest::with_method(acs->requests(), "TransferComplete"); }
    bool completes_reach(size_t n, int seconds = 60)
    {
        return eventually([&] { return completes().size() >= n; }, seconds * 1000, 50);
    }
    // Schema-valid, but for the newer transfer fault codes.
    void expect_valid()
    {
        for (const auto& r : acs->requests()) {
            if (r["body"].s.empty() || !have_schema() || r["schema"]["ok"].b)
                continue;
            const std::string& errors = r["schema"]["errors"].s;
            EXPECT_EQ(method(r), "TransferComplete") << errors;
            EXPECT_NE(errors.find("Element 'FaultCode': [facet 'enumeration'] The value '901"), std::string::npos)
                << errors;
        }
    }

    std::unique_ptr<AcsServer> files;
    std::unique_ptr<AcsServer> next_acs;
};

bool has(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

TEST_F(AgentTransfer, ConfigurationDownloadRebootsAndIsReportedAfterTheRestart)
{
    serve("{\"status\": 200, \"body\": " + qvtest::quote("QVCFG1\n4513=applied-by-file\nnot a setting\n") + "}");
    start_acs({download("cfg-e2e", "3 Vendor Configuration File", files->url("/device.cfg"))});
    start_agent();
    ASSERT_TRUE(agent_ended()) << "the reboot stand-in ends the agent";
    EXPECT_NE(qvtest::readRootFile("/var/run/reboot.requested").find("reboot"), std::string::npos);
    EXPECT_EQ(value("4513"), "applied-by-file");
    EXPECT_TRUE(completes().empty()) << "reported after the restart";

    start_agent();
    ASSERT_TRUE(completes_reach(1));
    auto tc = completes();
    ASSERT_EQ(tc.size(), 1u);
    EXPECT_EQ(texts(tc[0]["body"].s, "CommandKey"), std::vector<std::string>{"cfg-e2e"});
    EXPECT_EQ(texts(tc[0]["body"].s, "FaultCode"), std::vector<std::string>{"0"});
    auto informs = qvtest::with_method(acs->requests(), "Inform");
    ASSERT_EQ(informs.size(), 2u);
    auto codes = texts(informs[1]["body"].s, "EventCode");
    EXPECT_TRUE(has(codes, "1 BOOT"));
    EXPECT_TRUE(has(codes, "7 TRANSFER COMPLETE"));
    EXPECT_TRUE(has(codes, "M Download"));
    EXPECT_TRUE(has(texts(informs[1]["body"].s, "CommandKey"), "cfg-e2e"));
    expect_valid();
}

TEST_F(AgentTransfer, FirmwareSuccessFromTheDaemonRebootsThenReports)
{
    key("212", "1");
    qvtest::writeRootFile("/tmp/provision.answer", "0 1\n");
    serve("");
    start_acs({download("fw-e2e", "1 Firmware Upgrade Image", "https://127.0.0.1/fw/img.bin")});
    start_agent();
    ASSERT_TRUE(agent_ended()) << "rebooted after the daemon's success";
    EXPECT_TRUE(qvtest::rootFileExists("/tmp/provision.ran"));
    EXPECT_EQ(value("212"), "2");
    EXPECT_EQ(value("192"), "127.0.0.1/fw");
    EXPECT_EQ(value("7058"), "img.bin");
    EXPECT_EQ(value("1360"), "<absent>") << "the credentials do not outlive the upgrade";
    EXPECT_EQ(value("1361"), "<absent>");
    EXPECT_TRUE(completes().empty());

    start_agent();
    ASSERT_TRUE(completes_reach(1));
    auto tc = completes();
    EXPECT_EQ(texts(tc[0]["body"].s, "CommandKey"), std::vector<std::string>{"fw-e2e"});
    EXPECT_EQ(texts(tc[0]["body"].s, "FaultCode"), std::vector<std::string>{"0"});
    expect_valid();
}

TEST_F(AgentTransfer, FirmwareRefusedByTheDaemonIsReportedAtOnce)
{
    key("212", "1");
    qvtest::writeRootFile("/tmp/provision.answer", "0 4\n");
    serve("");
    start_acs({download("fw-bad", "1 Firmware Upgrade Image", "http://127.0.0.1/fw/bad.bin")});
    start_agent();
    ASSERT_TRUE(completes_reach(1));
    auto tc = completes();
    EXPECT_EQ(texts(tc[0]["body"].s, "FaultCode"), std::vector<std::string>{"9018"});
    EXPECT_EQ(texts(tc[0]["body"].s, "FaultString"), std::vector<std::string>{"The file is invalid"});
    EXPECT_FALSE(qvtest::rootFileExists("/var/run/reboot.requested"));
    EXPECT_EQ(child > 0 && waitpid(child, nullptr, WNOHANG) == 0, true) << "the agent keeps running";
    expect_valid();
}

// The reboot a change of the session asked for follows the session's end,
// although another process changed the ACS URL while the session ran.
TEST_F(AgentTransfer, AcsUrlChangedDuringTheSessionKeepsItsReboot)
{
    url_rewritten_during_the_session(
        qvtest::requests::spv({{"Device.Services.VoiceService.1.VoiceProfile.1.Line.3.Enable", "xsd:string", "Enabled"}},
                              "k1"),
        "SetParameterValuesResponse");
    ASSERT_TRUE(rebooted()) << "the stand-in records the reboot at the session's end";
    auto a = qvtest::with_method(acs->requests(), "SetParameterValuesResponse");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(texts(a[0]["body"].s, "Status"), std::vector<std::string>{"1"});
    expect_valid();
}

// A firmware download accepted in such a session still reaches the
// provisioning daemon, whose success reboots the device.
TEST_F(AgentTransfer, AcsUrlChangedDuringTheSessionKeepsItsFirmwareUpgrade)
{
    key("212", "1");
    qvtest::writeRootFile("/tmp/provision.answer", "0 1\n");
    url_rewritten_during_the_session(download("fw-url", "1 Firmware Upgrade Image", "https://127.0.0.1/fw/img.bin"),
                                     "DownloadResponse");
    ASSERT_TRUE(eventually([] { return qvtest::rootFileExists("/tmp/provision.ran"); }, 60000))
        << "the provisioning daemon was started";
    ASSERT_TRUE(agent_ended()) << "rebooted after the daemon's success";
    EXPECT_EQ(value("7058"), "img.bin");
    expect_valid();
}

namespace {

// The test's main thread inside a namespace of its own: the ACS, the file
// server and the agent it starts live there too.
class AgentUpload : public AgentTransfer {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0u, geteuid()) << "network namespaces need root";
        ASSERT_EQ(0, access(qvtest::kIpProgram, X_OK)) << qvtest::kIpProgram;
        ASSERT_EQ(0, netns.add());
        ASSERT_EQ(0, netns.ip({"link", "set", "lo", "up"}));
        ASSERT_EQ(0, netns.ip({"link", "add", "eth0", "type", "veth", "peer", "name", "qvpeer0"}));
        ASSERT_EQ(0, netns.ip({"link", "set", "eth0", "address", "02:51:c0:de:00:42"}));
        ASSERT_EQ(0, netns.ip({"link", "set", "eth0", "up"}));
        ASSERT_TRUE(netns.enter());
        AgentTransfer::SetUp();
    }
    void TearDown() override
    {
        AgentTransfer::TearDown();
        acs.reset();
        files.reset();
        netns.leave();
        netns.remove();
    }
    qvtest::TestNetns netns{"qvtest-up-"};
};

std::string upload(const std::string& key, const std::string& type, const std::string& url)
{
    return "<cwmp:Upload><CommandKey>" + key + "</CommandKey><FileType>" + type + "</FileType><URL>" + url +
           "</URL><Username></Username><Password></Password><DelaySeconds>0</DelaySeconds></cwmp:Upload>";
}

} // namespace

TEST_F(AgentUpload, ConfigurationAndLogFilesFromTheDevice)
{
    key("208", "2");
    key("9001", "a:b/c");
    key("8216", "database copy");
    key("9002", "");
    for (int i = 0; i < 400; ++i)
        key(("95" + std::to_string(100 + i)).c_str(), "value-value-value");
    serve("{\"status\": 200}, {\"status\": 200}");
    start_acs({upload("up-cfg", "1 Vendor Configuration File", files->url("/up/cfg")),
               upload("up-log", "2 vendor log file", files->url("/up/log"))});
    start_agent();
    ASSERT_TRUE(completes_reach(2));
    for (const auto& tc : completes())
        EXPECT_EQ(texts(tc["body"].s, "FaultCode"), std::vector<std::string>{"0"});
    std::string frame;
    std::string note;
    for (const auto& r : files->records()) {
        if (r["method"].s != "PUT")
            continue;
        if (r["path"].s == "/up/cfg") {
            frame = r["body"].s;
            EXPECT_TRUE(r["chunked"].b) << "over 8 KB: chunked";
            EXPECT_TRUE(r["continue_sent"].b) << "after 100 Continue";
        } else {
            note = r["body"].s;
        }
    }
    EXPECT_EQ(note, "Please use 'Device.X_QUORVANTEL_Syslog.' to setup the syslog.");
    ASSERT_GT(frame.size(), 8192u);
    ASSERT_EQ(frame.size() % 2, 0u);
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(frame[i])); };
    EXPECT_EQ(byte(0) << 8 | byte(1), 0u);
    EXPECT_EQ(byte(2) << 8 | byte(3), frame.size() / 2);
    uint32_t sum = 0;
    for (size_t i = 0; i < frame.size(); i += 2)
        sum += byte(i) << 8 | byte(i + 1);
    EXPECT_EQ(sum % 65536, 0u);
    EXPECT_EQ(frame.substr(6, 6), std::string("\x02\x51\xc0\xde\x00\x42", 6));
    EXPECT_EQ(frame.substr(12, 4), "\r\n\r\n");
    const std::string text = frame.substr(16);
    // The items in the reverse of the order the store lists its keys.
    std::vector<char> listing(65536);
    ASSERT_EQ(nvram_getall(listing.data(), static_cast<int>(listing.size())), 0);
    std::vector<std::string> order;
    for (const char* entry = listing.data(); *entry; entry += strlen(entry) + 1)
        if (strncmp(entry, "208=", 4) == 0 || strncmp(entry, "9001=", 5) == 0)
            order.push_back(entry[0] == '2' ? "P208=2" : "P9001=a%3Ab%2Fc");
    ASSERT_EQ(order.size(), 2u);
    size_t first = text.find(order[0] + "&");
    size_t second = text.find(order[1] + "&");
    ASSERT_NE(first, std::string::npos) << "escaped";
    ASSERT_NE(second, std::string::npos) << "escaped";
    EXPECT_LT(second, first) << "reverse store order";
    EXPECT_EQ(text.find("P8216="), std::string::npos);
    EXPECT_EQ(text.find("P9002="), std::string::npos) << "no empty values";
    EXPECT_EQ(text.find("P:"), std::string::npos) << "no run-time keys";
    expect_valid();
}
