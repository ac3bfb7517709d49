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
// after 401 on a new connection with nc 00000001; a certificate naming
// another host, one from an untrusted CA and an HTTP/1.0 answer refused;
// an Inform refused twice with fault 8005 and retried with waits of 1 s;
// GetRPCMethods and an unknown method inside a session; "2 PERIODIC"
// sessions at interval 2.
// Left out: rescheduling by a setter (cwmp_session_test, in process).
#include "TestRoot.h"
#include "AcsServer.h"
#include "Poll.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using qvtest::AcsOptions;
using qvtest::AcsServer;
using qvtest::Json;
using qvtest::eventually;

namespace {

std::string binary_dir()
{
    const char* env = getenv("QV_BINARY_DIR");
    return env && *env ? env : QV_BINARY_DIR;
}

std::string agent_path() { return binary_dir() + "/qv_cpe/qv_cpe"; }

using qvtest::have_schema;
using qvtest::method;
using qvtest::schema_dir;
using qvtest::texts;

std::vector<Json> informs(const std::vector<Json>& requests)
{
    return qvtest::with_method(requests, "Inform");
}

class Agent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(access(agent_path().c_str(), X_OK), 0) << agent_path();
        // Every test starts from a fresh device: empty store, no database.
        ASSERT_EQ(nvram_erase_all(), 0);
        unlink(qv_path("/usr/tr069/cpe.ddb").c_str());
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

    void start_acs(AcsOptions opt, const std::string& cwmp = "{}")
    {
        if (have_schema())
            opt.schema_dir = schema_dir();
        opt.cwmp = cwmp;
        acs = std::make_unique<AcsServer>(dir, opt);
        ASSERT_TRUE(acs->ok());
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
        std::string path = agent_path();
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

    // The agent's log lines since the test began.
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
        return qvtest::eventually([&] { return log_count(text) >= count; }, seconds * 1000, 20);
    }
    std::string log_dump() const
    {
        std::string all;
        for (const auto& l : agent_log())
            all += l + "\n";
        return all;
    }

    // Every message with a body validated (when the schema data is there).
    void expect_all_valid(const std::vector<Json>& requests)
    {
        if (!have_schema())
            return;
        for (const auto& r : requests) {
            if (r["body"].s.empty())
                continue;
            EXPECT_TRUE(r["schema"]["ok"].b) << method(r) << ": " << r["schema"]["errors"].s << "\n" << r["body"].s;
        }
    }

    std::string dir;
    size_t log_start = 0;
    std::unique_ptr<AcsServer> acs;
    pid_t child = -1;
};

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
    EXPECT_EQ(texts(inform, "SerialNumber"), std::vector<std::string>{"001a2b3c4d5e"});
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

TEST_F(Agent, InformRetriedAfterFault8005ThenRpcs)
{
    if (!have_schema())
        GTEST_SKIP() << "no CWMP schema in " << schema_dir();
    key("4520", "1");    // CWMPRetryMinimumWaitInterval
    key("4519", "1000"); // CWMPRetryIntervalMultiplier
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
