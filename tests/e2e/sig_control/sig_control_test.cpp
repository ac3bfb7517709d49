// Signalling control in the running gateway. Sixteen accounts, ports 0-2 a
// hunting group led by port 0: once the network is up qv_ata has a SIP
// socket on the profile port + 2 x i for accounts 0 and 3-15 and none for
// the followers 1 and 2; the registration keys ":4921"-":4936" read "Not
// Registered" and ":210" "No" through tools/nvram, and nothing is committed
// for them. Registration against kamailio: the exchange and Contact on the
// wire (tshark), the status keys, the registrar's Min-Expires, the refresh
// halfway through a grant, failover from a silent primary, and the run's
// own set-up (scripts/lib/sip.sh) with all sixteen phones, twice. Also the
// harness's reading of `phone N show` against the voice device's tone and
// cadence tables.
#include "GatewayHarness.h"
#include "LoopbackSocket.h"
#include "QvAtaProcess.h"
#include "TestRoot.h"
#include "VcTestEnv.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Local UDP ports of the sockets the process holds (its fds' inodes looked
// up in /proc/net/udp).
std::set<int> udpPortsOf(pid_t pid)
{
    std::set<unsigned long> inodes;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(fdDir.c_str())) {
        while (dirent* e = readdir(d)) {
            char link[128];
            ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), link, sizeof link - 1);
            if (n <= 0)
                continue;
            link[n] = '\0';
            unsigned long inode = 0;
            if (sscanf(link, "socket:[%lu]", &inode) == 1)
                inodes.insert(inode);
        }
        closedir(d);
    }
    std::set<int> ports;
    std::ifstream udp("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    std::getline(udp, line);  // heading
    while (std::getline(udp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        size_t colon = local.find(':');
        if (colon != std::string::npos && inodes.count(inode))
            ports.insert(static_cast<int>(strtol(local.c_str() + colon + 1, nullptr, 16)));
    }
    return ports;
}

class SigControlRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_mac", "00:11:22:33:44:55\n");
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_alias", "VLQ7316\n");
        ASSERT_EQ(0, nvram_set(":syslog_id", "qvsig"));
        ASSERT_EQ(0, nvram_set("208", "1"));
        ASSERT_EQ(0, nvram_commit());
        ASSERT_TRUE(chip.start()) << "qv_chipsim did not start";
    }

    void TearDown() override
    {
        qv.kill();
        chip.stop();
    }

    qvtest::ChipsimDaemon chip;
    qvtest::QvAtaRun qv;
};

TEST_F(SigControlRun, StacksOfEveryAccountButTheHuntingGroupFollowersAndUncommittedStatus)
{
    // A profile port of this test process's own, so that parallel runs of
    // the gateway do not share SIP ports.
    int base = qvtest::sipPortBase();
    qvtest::GatewayAccounts accounts;
    accounts.server = "127.0.0.2";
    ASSERT_TRUE(accounts.writeAll());
    ASSERT_TRUE(qvtest::writeHuntingGroup(0, {1, 2}));
    ASSERT_TRUE(qvtest::setKey("40", std::to_string(base)));
    ASSERT_EQ(0, nvram_commit());

    // The configuration's own write-back (a commit when it applied
    // defaults) is done before the program logs its start; signalling
    // control comes later, once the network is up.
    ASSERT_TRUE(qv.start(qvtest::root() + "/stdout"));
    ASSERT_TRUE(qv.waitForLog({"Program starting"})) << "qv_ata did not load its configuration";
    unsigned long commits = qvtest::commitCount();
    ASSERT_TRUE(qv.waitForLog({"No Radius Server configured", "NetworkMonitor::run, WAN "}))
        << "qv_ata did not reach its main loop with the network up";

    std::vector<int> expected = {base};
    for (int i = 3; i < 16; ++i)
        expected.push_back(base + 2 * i);
    std::set<int> ports;
    bool bound = qv.waitUntil(
        [&] {
            ports = udpPortsOf(qv.pid());
            for (int p : expected) {
                if (!ports.count(p))
                    return false;
            }
            return true;
        },
        30000);
    std::string seen;
    for (int p : ports)
        seen += std::to_string(p) + " ";
    EXPECT_TRUE(bound) << "bound: " << seen;
    EXPECT_EQ(0u, ports.count(base + 2)) << "follower 1 has no stack; bound: " << seen;
    EXPECT_EQ(0u, ports.count(base + 4)) << "follower 2 has no stack; bound: " << seen;

    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("Not Registered", qvtest::nvramTool(qvtest::registrationKey(i)));
    }
    EXPECT_EQ("No", qvtest::nvramTool(":210"));
    EXPECT_EQ(commits, qvtest::commitCount()) << "status keys are never committed";
    std::ifstream store(nvram_store_file());
    std::stringstream text;
    text << store.rdbuf();
    EXPECT_EQ(std::string::npos, text.str().find("4921=")) << "no status key in the store file";
    EXPECT_EQ(std::string::npos, text.str().find("210=")) << "no status key in the store file";
}

// The harness reads tones and rings back through the voice device's own
// tables: every tone object's index gives its id, every fixed cadence's
// record its id (distinctive ring 1 sounds like the default and reads as
// it), and a whole `phone N show` text parses.
TEST(GatewayHarness, PhoneShowReadsBackThroughTheDeviceTables)
{
    struct ToneRow {
        VineticTone const* tone;
    } const tones[] = {{&VineticTone::TONE_DIAL}, {&VineticTone::TONE_BUSY}, {&VineticTone::TONE_RING_BACK},
                       {&VineticTone::TONE_CALL_WAITING}, {&VineticTone::TONE_DTMF_POUND},
                       {&VineticTone::TONE_CW_DR_4}, {&VineticTone::TONE_HOWLER}};
    for (ToneRow const& r : tones) {
        SCOPED_TRACE(Tone::idName(r.tone->getId()));
        EXPECT_EQ(r.tone->getId(), qvtest::toneIdOfIndex(r.tone->getIndex()));
    }
    EXPECT_EQ(-1, qvtest::toneIdOfIndex(99));
    struct RingRow {
        VineticRingCadence const* cadence;
        int id;
    } const rings[] = {
        {&VineticRingCadence::DEF_RING_CADENCE, RingCadence::DEFAULT},
        {&VineticRingCadence::DEF_RING_CADENCE_REMINDER, RingCadence::REMINDER},
        {&VineticRingCadence::RING_CADENCE_DR_1, RingCadence::DEFAULT},
        {&VineticRingCadence::RING_CADENCE_DR_2, RingCadence::BELLCORE_DR_2},
        {&VineticRingCadence::RING_CADENCE_DR_3, RingCadence::BELLCORE_DR_3},
        {&VineticRingCadence::RING_CADENCE_DR_4, RingCadence::BELLCORE_DR_4},
        {&VineticRingCadence::RING_CADENCE_DR_5, RingCadence::BELLCORE_DR_5},
    };
    for (RingRow const& r : rings) {
        std::string shown = qvtest::cadenceShown(*r.cadence->getCadence());
        SCOPED_TRACE(shown);
        EXPECT_EQ(r.id, qvtest::ringIdOfCadence(shown));
    }
    EXPECT_EQ(RingCadence::DEFAULT, qvtest::ringIdOfCadence("2000on/4000off(default)"));
    EXPECT_EQ(-1, qvtest::ringIdOfCadence("150on/150off"));

    std::string dial = std::to_string(VineticTone::TONE_DIAL.getIndex());
    qvtest::PhoneView v = qvtest::parsePhoneShow(
        "phone 4 (port 3): hook=on line=ACTIVE ring=on tone=" + dial +
        "(350+440Hz,phone) lamp=off led=1\n"
        "  ringing: cadence=" +
        qvtest::cadenceShown(*VineticRingCadence::RING_CADENCE_DR_2.getCadence()) +
        " max-rings=0\n"
        "  caller-id: number=\"1002\" name=\"Front Desk\" time=01-02 03:04\n"
        "  caller-id (call waiting): number=unavailable name=unavailable time=01-02 03:05\n"
        "  message-waiting: on\n");
    EXPECT_FALSE(v.offHook);
    EXPECT_TRUE(v.ringing);
    EXPECT_EQ("ACTIVE", v.line);
    EXPECT_EQ(Tone::ID_DIAL, v.toneId);
    EXPECT_EQ("phone", v.toneDirection);
    EXPECT_EQ(RingCadence::BELLCORE_DR_2, v.ringId);
    EXPECT_EQ(0, v.maxRings);
    ASSERT_EQ(2u, v.callerIds.size());
    EXPECT_EQ("1002", v.callerIds[0].number);
    EXPECT_EQ("Front Desk", v.callerIds[0].name);
    EXPECT_FALSE(v.callerIds[0].callWaiting);
    EXPECT_EQ("unavailable", v.callerIds[1].number);
    EXPECT_TRUE(v.callerIds[1].callWaiting);
    EXPECT_EQ(std::vector<bool>{true}, v.messageWaiting);
}


class Registration : public SigControlRun {
protected:
    // Waits until the registration keys of the accounts read as given.
    bool waitRegistered(std::vector<int> const& accounts, int ms = 60000)
    {
        return qv.waitUntil(
            [&] {
                for (int a : accounts) {
                    if (qvtest::storeValue(qvtest::registrationKey(a)) != "Registered")
                        return false;
                }
                return true;
            },
            ms, 200);
    }
};

// US-01: accounts 0 and 1 register with kamailio (REGISTER, 401, REGISTER
// with credentials, 200); the Contact carries the account's reg-id and the
// instance id made of the WAN MAC, the REGISTER Supported: path; the keys
// of the two accounts read "Registered", ":210" "Yes", account 2's "Not
// Registered".
TEST_F(Registration, TwoAccountsRegisterWithKamailio)
{
    std::string kdir = qvtest::root() + "/kamailio";
    qvtest::PeerScript kamailio("kamailio", kdir);
    int port = qvtest::startRegistrar(kamailio, {0, 1}, "secret");
    ASSERT_NE(0, port) << kamailio.error();
    qvtest::GatewayAccounts accounts;
    accounts.server = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(accounts.write({0, 1}));
    int base = qvtest::sipPortBase();
    ASSERT_TRUE(qvtest::setKey("40", std::to_string(base)));
    ASSERT_EQ(0, nvram_commit());
    qvtest::LoCapture capture;
    ASSERT_TRUE(capture.start(qvtest::root(), "udp port " + std::to_string(port))) << "tshark did not start";

    ASSERT_TRUE(qv.start(qvtest::root() + "/stdout"));
    EXPECT_TRUE(waitRegistered({0, 1})) << "see " << kdir << "/kamailio.log";
    EXPECT_EQ("Registered", qvtest::nvramTool(":4921"));
    EXPECT_EQ("Registered", qvtest::nvramTool(":4922"));
    EXPECT_EQ("Not Registered", qvtest::nvramTool(":4923"));
    EXPECT_EQ("Yes", qvtest::nvramTool(":210"));
    EXPECT_EQ(1u, qvtest::registrarLog(kdir, "qv-register user=1001 ").size());
    EXPECT_EQ(1u, qvtest::registrarLog(kdir, "qv-register user=1002 ").size());
    ASSERT_TRUE(capture.stop()) << "the capture did not catch up with lo";

    // method|status|Call-ID|Contact|Supported|Authorization present
    std::vector<std::string> packets =
        capture.fields("sip", {"sip.Method", "sip.Status-Code", "sip.Call-ID", "sip.Contact", "sip.Supported",
                               "sip.Authorization"});
    for (int account = 0; account < 2; ++account) {
        SCOPED_TRACE(account);
        std::string user = qvtest::userOfPort(account);
        std::string callId;
        for (auto const& p : packets) {
            if (p.find("REGISTER|") == 0 && p.find("<sip:" + user + "@") != std::string::npos) {
                callId = p.substr(p.find('|', 9) + 1);
                callId = callId.substr(0, callId.find('|'));
                break;
            }
        }
        ASSERT_FALSE(callId.empty());
        std::vector<std::string> flow;
        std::string contact, supported;
        for (auto const& p : packets) {
            if (p.find("|" + callId + "|") == std::string::npos)
                continue;
            std::vector<std::string> f;
            std::stringstream fields(p);
            std::string one;
            while (std::getline(fields, one, '|'))
                f.push_back(one);
            f.resize(6);
            flow.push_back(!f[0].empty() ? f[0] + (f[5].empty() ? "" : "+auth") : f[1]);
            if (!f[0].empty()) {
                contact = f[3];
                supported = f[4];
            }
        }
        EXPECT_EQ((std::vector<std::string>{"REGISTER", "401", "REGISTER+auth", "200"}), flow);
        std::string ownContact = "<sip:" + user + "@127.0.0.1:" + std::to_string(base + 2 * account) + ">";
        EXPECT_EQ(0u, contact.find(ownContact)) << contact;
        EXPECT_NE(std::string::npos, contact.find("reg-id=" + std::to_string(account + 1) + ";")) << contact;
        EXPECT_NE(std::string::npos, contact.find("+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-")) << contact;
        EXPECT_NE(std::string::npos, supported.find("path")) << supported;
    }
}

// The run's own set-up (scripts/lib/sip.sh): kamailio with users 1000-1016
// and the phones provisioned against it; all sixteen register. A second
// start on the kept store, with a new kamailio port, registers again.
TEST_F(Registration, TheRunsSetUpRegistersEveryPhoneAgainAfterARestart)
{
    struct Stop {
        ~Stop() { qvtest::registrarScript("qv_stop_registrar"); }
    } stop;
    ASSERT_NE("(failed)", qvtest::registrarScript("qv_start_registrar"));
    std::string first = qvtest::storeValue("47");
    std::vector<int> all;
    for (int p = 0; p < 16; ++p)
        all.push_back(p);
    int base = qvtest::sipPortBase();
    ASSERT_TRUE(qvtest::setKey("40", std::to_string(base)));
    ASSERT_EQ(0, nvram_commit());

    ASSERT_TRUE(qv.start(qvtest::root() + "/stdout.1"));
    EXPECT_TRUE(waitRegistered(all, 90000));
    EXPECT_EQ("Yes", qvtest::nvramTool(":210"));
    std::string dir = qvtest::root() + "/.host/kamailio";
    for (int p = 0; p < 16; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(1u, qvtest::registrarLog(dir, "qv-register user=" + qvtest::userOfPort(p) + " ").size());
    }
    qv.kill();

    ASSERT_NE("(failed)", qvtest::registrarScript("qv_start_registrar"));
    EXPECT_NE(first, qvtest::storeValue("47")) << "the server's new address";
    for (int p = 0; p < 16; ++p)
        nvram_set(qvtest::registrationKey(p).c_str(), "Not Registered");
    ASSERT_TRUE(qv.start(qvtest::root() + "/stdout.2"));
    EXPECT_TRUE(waitRegistered(all, 90000));
}


// A registrar that wants longer registrations (423, Min-Expires 120): the
// next REGISTER asks for 120 s and is granted.
TEST_F(Registration, TheRegistrarsMinExpiresIsFollowed)
{
    std::string kdir = qvtest::root() + "/kamailio";
    qvtest::PeerScript kamailio("kamailio", kdir);
    int port = qvtest::startRegistrar(kamailio, {0}, "secret", {"--min-expires", "120"});
    ASSERT_NE(0, port) << kamailio.error();
    qvtest::GatewayAccounts accounts;
    accounts.server = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(accounts.write({0}));
    ASSERT_TRUE(qvtest::setKey("32", "1"));  // one minute
    ASSERT_TRUE(qvtest::setKey("40", std::to_string(qvtest::sipPortBase())));
    ASSERT_EQ(0, nvram_commit());
    ASSERT_TRUE(qv.start(qvtest::root() + "/stdout"));
    EXPECT_TRUE(waitRegistered({0})) << "see " << kdir << "/kamailio.log";
    EXPECT_TRUE(qv.waitForLog({"SigCtrl::processSigMinExpires: Set new registration interval 120 for account 0"}));
    // Every REGISTER that passed authentication is logged (a retransmission
    // too, when the server is slow to answer on a loaded machine): the
    // refused one asked for 60 s, every later one for 120 s.
    std::vector<std::string> asked = qvtest::registrarLog(kdir, "qv-register user=1001 ");
    ASSERT_GE(asked.size(), 2u);
    EXPECT_NE(std::string::npos, asked.front().find("expires=60")) << asked.front();
    EXPECT_NE(std::string::npos, asked.back().find("expires=120")) << asked.back();
    bool raised = false;
    for (std::string const& a : asked) {
        raised = raised || a.find("expires=120") != std::string::npos;
        if (raised) {
            EXPECT_NE(std::string::npos, a.find("expires=120")) << a;
        }
    }
}

// Granted 60 s, the refresh goes out about 30 s later.
TEST_F(Registration, TheRefreshGoesOutHalfwayThroughTheGrant)
{
    std::string kdir = qvtest::root() + "/kamailio";
    qvtest::PeerScript kamailio("kamailio", kdir);
    int port = qvtest::startRegistrar(kamailio, {0}, "secret");
    ASSERT_NE(0, port) << kamailio.error();
    qvtest::GatewayAccounts accounts;
    accounts.server = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(accounts.write({0}));
    ASSERT_TRUE(qvtest::setKey("32", "1"));
    ASSERT_TRUE(qvtest::setKey("40", std::to_string(qvtest::sipPortBase())));
    ASSERT_EQ(0, nvram_commit());
    ASSERT_TRUE(qv.start(qvtest::root() + "/stdout"));
    ASSERT_TRUE(qv.waitUntil([&] { return qvtest::registrarLog(kdir, "qv-register user=1001 ").size() >= 1; },
                             60000, 100));
    auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(qv.waitUntil([&] { return qvtest::registrarLog(kdir, "qv-register user=1001 ").size() >= 2; },
                             60000, 100));
    long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - first).count();
    EXPECT_GE(seconds, 27);
    EXPECT_LE(seconds, 36);
    EXPECT_EQ("Registered", qvtest::storeValue(":4921")) << "registered throughout the refresh";
}


// A silent primary server with a failover server set: the REGISTER times
// out (32 s), the account stays "Not Registered" meanwhile, and then
// registers with the failover server.
TEST_F(Registration, ASilentPrimaryFailsOverToTheFailoverServer)
{
    unsigned short silentPort = 0;
    int silent = qvtest::loopbackSocket(SOCK_DGRAM, silentPort);
    ASSERT_GE(silent, 0);
    std::string kdir = qvtest::root() + "/kamailio";
    qvtest::PeerScript kamailio("kamailio", kdir);
    int port = qvtest::startRegistrar(kamailio, {0}, "secret");
    ASSERT_NE(0, port) << kamailio.error();
    qvtest::GatewayAccounts accounts;
    accounts.server = "127.0.0.1:" + std::to_string(silentPort);
    ASSERT_TRUE(accounts.write({0}));
    ASSERT_TRUE(qvtest::setKey("967", "127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(qvtest::setKey("138", "1"));  // retry wait 1 s
    ASSERT_TRUE(qvtest::setKey("40", std::to_string(qvtest::sipPortBase())));
    ASSERT_EQ(0, nvram_commit());
    ASSERT_TRUE(qv.start(qvtest::root() + "/stdout"));
    struct pollfd arrived = {silent, POLLIN, 0};
    ASSERT_EQ(1, poll(&arrived, 1, 30000)) << "no REGISTER reached the primary";
    char request[4096];
    ssize_t n = recv(silent, request, sizeof request - 1, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(0, std::string(request, static_cast<size_t>(n)).find("REGISTER "));
    EXPECT_EQ("Not Registered", qvtest::storeValue(":4921")) << "no answer yet";
    EXPECT_TRUE(qv.waitForLog({"SigCtrl::processSigFailover, Ready to Register to SIP Proxy: 127.0.0.1:" +
                               std::to_string(port)},
                              60000));
    EXPECT_TRUE(waitRegistered({0}, 60000)) << "see " << kdir << "/kamailio.log";
    EXPECT_EQ(1u, qvtest::registrarLog(kdir, "qv-register user=1001 ").size());
    close(silent);
}

} // namespace
