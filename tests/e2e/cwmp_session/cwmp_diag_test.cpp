// qv_cpe as a whole program against the test ACS on loopback: the IP ping
// and trace route diagnostics, on the shipped data model under a private
// root (the runs use raw sockets: root, loopback only). Every message the
// agent sends is checked against the CWMP 1.0 schema (when its data is
// there).
// Covers: a ping of 127.0.0.1 requested in one session runs after it, the
// next Inform carries "8 DIAGNOSTICS COMPLETE" and the results read 5 of 5;
// DataBlockSize above the send buffer refused with 9007; a trace route to
// 127.0.0.1 with MaxHopCount 1 completes with one hop whose HopHost reads
// the address, a hop beyond the recorded ones fails; a Host starting with
// "0" ends in "Error_CannotResolveHostName"; DSCP 12 and 63 read back 10
// and 56, 64 is refused with 9007; "Error_MaxHopCountExceeded" is refused
// on ping and taken on trace route.
#include "TestRoot.h"
#include "AcsServer.h"
#include "Poll.h"
#include "acs/cwmp_requests.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using qvtest::AcsOptions;
using qvtest::AcsServer;
using qvtest::Json;
using namespace qvtest::requests;
using qvtest::eventually;
using qvtest::have_schema;
using qvtest::method;
using qvtest::schema_dir;
using qvtest::texts;

namespace {

const std::string kPing = "Device.LAN.IPPingDiagnostics.";
const std::string kTrace = "Device.LAN.TraceRouteDiagnostics.";
const std::string kEnded = "Session with ACS ended successfully";

std::string binary_dir()
{
    const char* env = getenv("QV_BINARY_DIR");
    return env && *env ? env : QV_BINARY_DIR;
}

std::string body(const Json& r) { return r["body"].s; }

std::string first(const Json& r, const std::string& tag)
{
    auto all = texts(body(r), tag);
    return all.empty() ? "<none>" : all[0];
}

std::string fault(const Json& r) { return method(r) + " " + first(r, "FaultCode") + " " + first(r, "FaultString"); }

// The Value of each ParameterValueStruct by its Name.
std::map<std::string, std::string> parameter_values(const Json& r)
{
    std::map<std::string, std::string> out;
    const std::string b = body(r);
    for (size_t at = b.find("<ParameterValueStruct>"); at != std::string::npos;
         at = b.find("<ParameterValueStruct>", at + 1)) {
        size_t name = b.find("<Name>", at);
        size_t name_end = b.find("</Name>", name);
        size_t value = b.find('>', b.find("<Value", name_end));
        size_t value_end = b.find("</Value>", value);
        if (name == std::string::npos || value_end == std::string::npos)
            break;
        out[b.substr(name + 6, name_end - name - 6)] = b.substr(value + 1, value_end - value - 1);
    }
    return out;
}

class Diag : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(access((binary_dir() + "/qv_cpe/qv_cpe").c_str(), X_OK), 0);
        ASSERT_EQ(nvram_erase_all(), 0);
        ASSERT_EQ(nvram_commit(), 0);
        unlink(qv_path("/usr/tr069/cpe.ddb").c_str());
        unlink(qv_path("/tmp/cwmp/nvram_decompress").c_str());
        unlink(qv_path("/var/run/reboot.requested").c_str());
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_base", "VLQ7316");
        qvtest::writeRootFile("/proc/qvboard/dev_info/vendor", "Quorvantel");
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_alias", "VLQ7316");
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_rev", "1.0");
        qvtest::writeRootFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
        mkdir(qv_path("/usr/tr069").c_str(), 0755);
        key("wan_device", "lo");
        key("8206", "001a2b3c4d5e");
        key("68", "1.0.2.3");
        key("4504", "cpe");
        key("4505", "secret");
        dir = qvtest::root() + "/acs-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(dir.c_str(), 0700);
        log_start = qvtest::logSize();
    }
    void TearDown() override { stop_agent(); }

    static void key(const char* k, const std::string& v) { ASSERT_EQ(nvram_set(k, v.c_str()), 0); }

    void start_sessions(const std::vector<std::vector<std::string>>& sessions)
    {
        AcsOptions opt;
        if (have_schema())
            opt.schema_dir = schema_dir();
        opt.cwmp = script(sessions);
        acs = std::make_unique<AcsServer>(dir, opt);
        ASSERT_TRUE(acs->ok());
        key("4503", acs->url());
    }

    void start_agent()
    {
        ASSERT_EQ(nvram_commit(), 0);
        std::string out = qvtest::root() + "/agent.out";
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "QV_ROOT=", 8) != 0)
                env.push_back(*e);
        env.push_back("QV_ROOT=" + qvtest::root());
        std::vector<char*> envp;
        for (auto& s : env)
            envp.push_back(&s[0]);
        envp.push_back(nullptr);
        std::string path = binary_dir() + "/qv_cpe/qv_cpe";
        char* argv[] = {&path[0], nullptr};
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            if (chdir(qvtest::root().c_str()) != 0)
                _exit(126);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
    }

    void stop_agent()
    {
        if (child <= 0)
            return;
        kill(child, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; ++i)
            usleep(10000);
        if (waitpid(child, &status, WNOHANG) == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        child = -1;
    }

    // Waits for the agent to end by itself (a device reboot): true when it
    // did with status 0 and the stand-in recorded the reboot.
    bool rebooted(int seconds = 30)
    {
        if (child <= 0)
            return false;
        int status = 0;
        bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, seconds * 1000, 20);
        if (!ended)
            return false;
        child = -1;
        bool recorded = qvtest::rootFileExists("/var/run/reboot.requested");
        unlink(qv_path("/var/run/reboot.requested").c_str());
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 && recorded;
    }

    std::vector<std::string> agent_log() const { return qvtest::logLinesSince(log_start); }
    size_t log_count(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& l : agent_log())
            n += l.find(text) != std::string::npos;
        return n;
    }
    bool wait_log(const std::string& text, size_t count = 1, int seconds = 30) const
    {
        return eventually([&] { return log_count(text) >= count; }, seconds * 1000, 20);
    }
    bool ended(size_t sessions) const { return wait_log(kEnded, sessions); }
    std::string log_dump() const
    {
        std::string all;
        for (const auto& l : agent_log())
            all += l + "\n";
        return all;
    }

    void expect_all_valid()
    {
        for (const auto& r : acs->requests()) {
            if (r["body"].s.empty())
                continue;
            if (have_schema()) {
                EXPECT_TRUE(r["schema"]["ok"].b) << method(r) << ": " << r["schema"]["errors"].s << "\n" << body(r);
            }
            EXPECT_TRUE(r["arrays"]["ok"].b) << method(r) << ": " << r["arrays"]["errors"].s;
        }
    }
    std::vector<Json> informs() const
    {
        std::vector<Json> out;
        for (const auto& r : acs->requests())
            if (method(r) == "Inform")
                out.push_back(r);
        return out;
    }
    std::vector<Json> answers() const
    {
        std::vector<Json> out;
        for (const auto& r : acs->requests())
            if (method(r) != "Inform" && !r["body"].s.empty())
                out.push_back(r);
        return out;
    }

    std::string dir;
    size_t log_start = 0;
    std::unique_ptr<AcsServer> acs;
    pid_t child = -1;
};


} // namespace

TEST_F(Diag, PingAndTraceRouteThroughTheAcs)
{
    start_sessions({
        {spv({{kPing + "DataBlockSize", "xsd:unsignedInt", "1501"}}, "p0"),
         spv({{kPing + "Host", "xsd:string", "127.0.0.1"},
              {kPing + "NumberOfRepetitions", "xsd:unsignedInt", "5"},
              {kPing + "DiagnosticsState", "xsd:string", "Requested"}},
             "p1")},
        {gpv({kPing + "DiagnosticsState", kPing + "SuccessCount", kPing + "FailureCount",
              kPing + "MaximumResponseTime", kPing + "DataBlockSize"}),
         spv({{kTrace + "Host", "xsd:string", "127.0.0.1"},
              {kTrace + "MaxHopCount", "xsd:unsignedInt", "1"},
              {kTrace + "Timeout", "xsd:unsignedInt", "2000"},
              {kTrace + "DiagnosticsState", "xsd:string", "Requested"}},
             "t1")},
        {gpv({kTrace + "DiagnosticsState", kTrace + "NumberOfRouteHops", kTrace + "RouteHops.1.HopHost"}),
         gpv({kTrace + "RouteHops.5.HopHost"}),
         spv({{kPing + "Host", "xsd:string", "0.1.2.3"}, {kPing + "DiagnosticsState", "xsd:string", "Requested"}},
             "p2")},
        {gpv({kPing + "DiagnosticsState", kPing + "SuccessCount"}),
         spv({{kPing + "DSCP", "xsd:unsignedInt", "12"}, {kTrace + "DSCP", "xsd:unsignedInt", "63"}}, "d1"),
         spv({{kTrace + "DSCP", "xsd:unsignedInt", "64"}}, "d2"),
         spv({{kPing + "DiagnosticsState", "xsd:string", "Error_MaxHopCountExceeded"}}, "s1"),
         spv({{kTrace + "DiagnosticsState", "xsd:string", "Error_MaxHopCountExceeded"}}, "s2"),
         gpv({kPing + "DSCP", kTrace + "DSCP", kTrace + "DiagnosticsState"})},
    });
    start_agent();
    ASSERT_TRUE(wait_log(kEnded, 4, 60)) << log_dump();
    stop_agent();
    expect_all_valid();
    auto inf = informs();
    ASSERT_GE(inf.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        SCOPED_TRACE("Inform " + std::to_string(i + 1));
        EXPECT_NE(body(inf[i]).find("8 DIAGNOSTICS COMPLETE"), std::string::npos);
    }
    auto a = answers();
    std::string methods;
    for (const auto& r : a)
        methods += method(r) + " ";
    ASSERT_EQ(a.size(), 13u) << methods;
    EXPECT_EQ(method(a[0]), "Fault");
    EXPECT_NE(body(a[0]).find("9007"), std::string::npos) << body(a[0]);
    EXPECT_EQ(method(a[1]), "SetParameterValuesResponse");
    auto ping = parameter_values(a[2]);
    EXPECT_EQ(ping[kPing + "DiagnosticsState"], "Complete");
    EXPECT_EQ(ping[kPing + "SuccessCount"], "5");
    EXPECT_EQ(ping[kPing + "FailureCount"], "0");
    EXPECT_EQ(ping[kPing + "DataBlockSize"], "64");
    EXPECT_LT(atoi(ping[kPing + "MaximumResponseTime"].c_str()), 1000);
    EXPECT_EQ(method(a[3]), "SetParameterValuesResponse");
    auto trace = parameter_values(a[4]);
    EXPECT_EQ(trace[kTrace + "DiagnosticsState"], "Complete");
    EXPECT_EQ(trace[kTrace + "NumberOfRouteHops"], "1");
    EXPECT_EQ(trace[kTrace + "RouteHops.1.HopHost"], "127.0.0.1");
    EXPECT_EQ(method(a[5]), "Fault") << fault(a[5]);
    EXPECT_EQ(method(a[6]), "SetParameterValuesResponse");
    const Json& last = a[7];
    EXPECT_EQ(parameter_values(last)[kPing + "DiagnosticsState"], "Error_CannotResolveHostName");
    EXPECT_EQ(parameter_values(last)[kPing + "SuccessCount"], "5") << "a run that did not send keeps the results";
    EXPECT_EQ(method(a[8]), "SetParameterValuesResponse");
    EXPECT_EQ(method(a[9]), "Fault") << "DSCP 64";
    EXPECT_NE(body(a[9]).find("9007"), std::string::npos) << body(a[9]);
    EXPECT_EQ(method(a[10]), "Fault") << "no hop count on ping";
    EXPECT_NE(body(a[10]).find("9007"), std::string::npos) << body(a[10]);
    EXPECT_EQ(method(a[11]), "SetParameterValuesResponse");
    auto read = parameter_values(a[12]);
    EXPECT_EQ(read[kPing + "DSCP"], "10");
    EXPECT_EQ(read[kTrace + "DSCP"], "56");
    EXPECT_EQ(read[kTrace + "DiagnosticsState"], "Error_MaxHopCountExceeded");
}
