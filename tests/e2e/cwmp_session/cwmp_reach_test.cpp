// qv_cpe as a whole program: how the ACS reaches it and how key changes by
// other processes reach it. A Digest connection request from the test
// ACS's client gets 204 and a session with "6 CONNECTION REQUEST"; key 4518
// changed with tools/nvram moves the listener and ConnectionRequestURL
// (reported as a value change); key 4503 changed by another process
// bootstraps at the second ACS, and the same URL written again does not;
// without an ACS URL at start the stand-in DHCP client is asked once
// (SIGUSR2) and the URL it writes leads to a session there. Every message is
// validated against the CWMP schema when its data is present.
#include "LoopbackSocket.h"
#include "AgentRun.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using qvtest::AcsOptions;
using qvtest::AcsServer;
using qvtest::Json;
using qvtest::eventually;

namespace {

std::vector<std::string> event_codes(const Json& inform) { return qvtest::texts(inform["body"].s, "EventCode"); }

class Reach : public qvtest::AgentRun {
protected:
    void SetUp() override
    {
        AgentRun::SetUp();
        if (HasFatalFailure())
            return;
        key("4511", "acs");
        key("4512", "crpass");
        port = qvtest::freeLoopbackPort(SOCK_STREAM);
        key("4518", std::to_string(port));
    }
    void TearDown() override
    {
        stop_agent();
        if (dhcp > 0) {
            kill(dhcp, SIGTERM);
            waitpid(dhcp, nullptr, 0);
        }
    }

    std::unique_ptr<AcsServer> make_acs(const std::string& cwmp = "{}")
    {
        static int serial = 0;
        std::string d = dir + "/" + std::to_string(++serial);
        mkdir(d.c_str(), 0700);
        auto server = qvtest::start_test_acs(d, AcsOptions(), cwmp);
        EXPECT_TRUE(server->ok());
        return server;
    }

    pid_t spawn(const std::vector<std::string>& args, const std::string& out)
    {
        return qvtest::spawn_in_root(args, out);
    }

    // tools/nvram as another process.
    void tool_set(const char* k, const std::string& v)
    {
        pid_t pid = spawn({qvtest::nvram_tool_path(), "set", k, v}, qvtest::root() + "/tool.out");
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::readFile(qvtest::root() + "/tool.out");
    }

    // The test ACS's connection-request client.
    std::vector<int> connreq(int to_port, std::vector<std::string> args)
    {
        std::string log = qvtest::root() + "/connreq.log";
        unlink(log.c_str());
        std::vector<std::string> argv = {qvtest::python(), qvtest::server_script(), "connreq",
                                         "http://127.0.0.1:" + std::to_string(to_port) + "/cpe"};
        argv.insert(argv.end(), args.begin(), args.end());
        qvtest::run(argv, log);
        std::vector<int> statuses;
        std::istringstream in(qvtest::readFile(log));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line[0] == '{')
                statuses.push_back(Json::parse(line)["status"].i());
        return statuses;
    }

    std::vector<Json> informs(AcsServer& acs, size_t n)
    {
        std::vector<Json> r;
        eventually([&] { return (r = qvtest::with_method(acs.requests(), "Inform")).size() >= n; }, 30000);
        return r;
    }

    // Schema-valid (when the schema data is there).
    static void expect_all_valid(const std::vector<Json>& requests) { AgentRun::expect_all_valid(requests, false); }

    int port = 0;
    pid_t dhcp = -1;
};

} // namespace

TEST_F(Reach, ConnectionRequestsAndAPortChange)
{
    // The third session (after the port change) reads ConnectionRequestURL.
    auto acs = make_acs(qvtest::requests::script(
        {{}, {}, {qvtest::requests::gpv({"Device.ManagementServer.ConnectionRequestURL"})}}));
    key("4503", acs->url());
    start_agent();
    ASSERT_EQ(informs(*acs, 1).size(), 1u);
    ASSERT_TRUE(eventually([&] { return qvtest::loopbackPortListens(port); }, 10000));

    EXPECT_EQ(connreq(port, {"--user", "acs", "--password", "crpass"}), (std::vector<int>{401, 204}));
    auto inf = informs(*acs, 2);
    ASSERT_EQ(inf.size(), 2u);
    EXPECT_EQ(event_codes(inf[1]), std::vector<std::string>{"6 CONNECTION REQUEST"});
    EXPECT_EQ(connreq(port, {"--user", "acs", "--password", "wrong"}), (std::vector<int>{401, 401}));

    // The port changed by another process: the server moves.
    int next = qvtest::freeLoopbackPort(SOCK_STREAM);
    tool_set("4518", std::to_string(next));
    ASSERT_TRUE(eventually([&] { return qvtest::loopbackPortListens(next); }, 15000)) << log_dump();
    EXPECT_FALSE(qvtest::loopbackPortListens(port));
    EXPECT_EQ(connreq(next, {"--user", "acs", "--password", "crpass"}), (std::vector<int>{401, 204}));
    inf = informs(*acs, 3);
    ASSERT_EQ(inf.size(), 3u) << log_dump();
    EXPECT_EQ(event_codes(inf[2]), std::vector<std::string>{"6 CONNECTION REQUEST"});
    std::vector<Json> answers;
    ASSERT_TRUE(eventually(
        [&] { return !(answers = qvtest::with_method(acs->requests(), "GetParameterValuesResponse")).empty(); },
        15000));
    EXPECT_NE(answers[0]["body"].s.find("<Value xsi:type=\"xsd:string\">http://127.0.0.1:" + std::to_string(next) +
                                        "/cpe</Value>"),
              std::string::npos)
        << answers[0]["body"].s;
    expect_all_valid(acs->requests());
}

TEST_F(Reach, AcsUrlChangedByAnotherProcessBootstrapsThere)
{
    auto first = make_acs();
    auto second = make_acs();
    key("4503", first->url());
    start_agent();
    ASSERT_EQ(informs(*first, 1).size(), 1u);
    ASSERT_TRUE(eventually([] {
        const char* v = nvram_get("4501");
        return v && strcmp(v, "0") == 0;
    }, 15000));

    tool_set("4503", second->url());
    auto inf = informs(*second, 1);
    ASSERT_EQ(inf.size(), 1u);
    EXPECT_EQ(event_codes(inf[0]), std::vector<std::string>{"0 BOOTSTRAP"});
    ASSERT_TRUE(eventually([] {
        const char* v = nvram_get("4501");
        return v && strcmp(v, "0") == 0;
    }, 15000));

    // The same URL written again: no new bootstrap.
    tool_set("4503", second->url());
    // The agent takes one report a second; another report after it proves
    // the first was handled.
    tool_set("208", "2");
    usleep(3000 * 1000);
    EXPECT_EQ(qvtest::with_method(second->requests(), "Inform").size(), 1u);
    EXPECT_STREQ(nvram_get("4501"), "0");
    expect_all_valid(second->requests());
}

TEST_F(Reach, NoAcsUrlAtStartAsksTheDhcpClient)
{
    auto acs = make_acs();
    std::string pidfile = qv_path("/var/run/udhcpc.pid");
    qv_make_parent_dirs(pidfile);
    std::string clientlog = qvtest::root() + "/udhcpc.log";
    dhcp = spawn({QV_UDHCPC_STANDIN, pidfile, clientlog, acs->url()}, qvtest::root() + "/udhcpc.out");
    ASSERT_TRUE(eventually([&] { return access(pidfile.c_str(), R_OK) == 0; }, 5000));
    start_agent();
    auto inf = informs(*acs, 1);
    ASSERT_EQ(inf.size(), 1u);
    EXPECT_EQ(event_codes(inf[0]), std::vector<std::string>{"0 BOOTSTRAP"});
    EXPECT_EQ(qvtest::readFile(clientlog), "USR2\n");
    EXPECT_EQ(std::string(nvram_get("4503")), acs->url());
}

TEST_F(Reach, AcsUrlSetByTheAcsAndPeriodicKeysByAnotherProcess)
{
    auto second = make_acs();
    auto first = make_acs(qvtest::requests::script(
        {{qvtest::requests::spv({{"Device.ManagementServer.URL", "xsd:string", second->url()}}, "k1")}}));
    key("4503", first->url());
    start_agent();
    std::vector<Json> answers;
    ASSERT_TRUE(eventually(
        [&] { return !(answers = qvtest::with_method(first->requests(), "SetParameterValuesResponse")).empty(); },
        30000));
    EXPECT_EQ(qvtest::texts(answers[0]["body"].s, "Status"), std::vector<std::string>{"0"});
    auto inf = informs(*second, 1);
    ASSERT_GE(inf.size(), 1u) << log_dump();
    EXPECT_EQ(event_codes(inf[0]), std::vector<std::string>{"0 BOOTSTRAP"});
    EXPECT_EQ(std::string(nvram_get("4503")), second->url());

    // Periodic Inform switched on by another process: "2 PERIODIC" follows
    // at the interval without a restart.
    size_t before = qvtest::with_method(second->requests(), "Inform").size();
    tool_set("4507", "2");
    tool_set("4506", "1");
    ASSERT_TRUE(eventually([&] {
        size_t periodic = 0;
        for (const auto& i : qvtest::with_method(second->requests(), "Inform"))
            periodic += event_codes(i) == std::vector<std::string>{"2 PERIODIC"};
        return periodic >= 2;
    }, 30000)) << log_dump();
    EXPECT_GT(qvtest::with_method(second->requests(), "Inform").size(), before);
    expect_all_valid(first->requests());
    expect_all_valid(second->requests());
}
