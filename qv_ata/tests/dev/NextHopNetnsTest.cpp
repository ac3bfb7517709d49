// The next-hop MAC of a remote address and the NAT rule of a stream, on real
// links: a network namespace of the test's own ("qvtest-nh-<pid>") holds the
// WAN "eth0" (10.77.0.2/24, static neighbours, a default route via
// 10.77.0.1) and the chip link's host end "veth0" (10.2.1.81); a second one
// ("qvtest-nhpeer-<pid>") holds a peer that answers ARP for 10.77.0.7. The
// test thread enters the first, so the library uses the real interface
// names there and the ARP probe stand-in probes for real. Nothing leaves the
// namespaces. The route table is the namespace's, copied under the
// simulation root where the library reads it. Needs root and `ip netns`.
#include "ChipSim.h"
#include "DeviceFixture.h"
#include "Process.h"
#include "TestRoot.h"
#include "qv_root.h"
#include "svip/rm_os.h"
#include "svip/svip_lib.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using qvtest::addr;
using qvtest::mac;
using qvtest::quiet;

const char* const IP = "/usr/sbin/ip";
const char* const NS_PREFIX = "qvtest-nh-";
const char* const PEER_PREFIX = "qvtest-nhpeer-";

int ip(std::vector<std::string> args)
{
    args.insert(args.begin(), IP);
    return qvtest::runProgramQuietly(args);
}

// Namespaces left behind by an earlier run that was killed.
void removeStale()
{
    DIR* dir = opendir("/run/netns");
    if (!dir)
        return;
    std::vector<std::string> stale;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        for (const char* prefix : {NS_PREFIX, PEER_PREFIX}) {
            if (name.rfind(prefix, 0) != 0)
                continue;
            pid_t owner = atoi(name.c_str() + strlen(prefix));
            if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH)
                stale.push_back(name);
        }
    }
    closedir(dir);
    for (auto& name : stale)
        ip({"netns", "del", name});
}

class NextHopNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0u, geteuid()) << "network namespaces need root";
        ASSERT_EQ(0, access(IP, X_OK)) << IP;
        RmOs_SetPrintHooks(quiet, quiet);
        removeStale();
        ns = NS_PREFIX + std::to_string(getpid());
        peer = PEER_PREFIX + std::to_string(getpid());
        ASSERT_EQ(0, ip({"netns", "add", ns}));
        ASSERT_EQ(0, ip({"netns", "add", peer}));
        created = true;
        const std::vector<std::vector<std::string>> steps = {
            {"-n", ns, "link", "add", "eth0", "address", "02:00:00:00:00:02", "type", "veth", "peer", "name",
             "qvpeer0", "address", "02:00:00:00:00:07"},
            {"-n", ns, "link", "set", "qvpeer0", "netns", peer},
            {"-n", ns, "link", "add", "veth0", "address", "02:00:00:00:00:81", "type", "veth", "peer", "name",
             "qvchip0"},
            {"-n", ns, "addr", "add", "10.77.0.2/24", "dev", "eth0"},
            {"-n", ns, "addr", "add", "10.2.1.81/24", "dev", "veth0"},
            {"-n", peer, "addr", "add", "10.77.0.7/24", "dev", "qvpeer0"},
            {"-n", ns, "link", "set", "lo", "up"},
            {"-n", ns, "link", "set", "eth0", "up"},
            {"-n", ns, "link", "set", "veth0", "up"},
            {"-n", ns, "link", "set", "qvchip0", "up"},
            {"-n", peer, "link", "set", "lo", "up"},
            {"-n", peer, "link", "set", "qvpeer0", "up"},
            {"-n", ns, "neigh", "add", "10.77.0.5", "lladdr", "02:00:00:00:00:05", "dev", "eth0", "nud", "permanent"},
            {"-n", ns, "neigh", "add", "10.77.0.1", "lladdr", "02:00:00:00:00:01", "dev", "eth0", "nud", "permanent"},
            {"-n", ns, "route", "add", "default", "via", "10.77.0.1"},
        };
        for (auto& s : steps)
            ASSERT_EQ(0, ip(s)) << s[2] << " " << s[3];

        home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(home, 0);
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, setns(fd, CLONE_NEWNET));
        close(fd);
        entered = true;
        ASSERT_TRUE(qv_in_test_netns());

        // The namespace's route table where the library reads it, and the
        // probe stand-in of scripts/lib/root.sh.
        std::ifstream routes("/proc/thread-self/net/route");
        std::stringstream text;
        text << routes.rdbuf();
        ASSERT_NE(std::string::npos, text.str().find("eth0\t00000000\t01004D0A")) << text.str();
        qvtest::writeRootFile("/proc/net/route", text.str());
        std::string script = std::string(QV_SOURCE_DIR) + "/scripts/lib/root.sh";
        ASSERT_EQ(0, qvtest::runProgramQuietly({"/bin/bash", "-c", ". \"$1\" && qv_make_chip_files \"$2\"", "bash", script, qvtest::root()}));
    }

    void TearDown() override
    {
        SVIP_NAT_LibDeInit();
        ChipSim::uninstallLocal();
        RmOs_SetPrintHooks(nullptr, nullptr);
        if (entered)
            setns(home, CLONE_NEWNET);
        if (home >= 0)
            close(home);
        if (created) {
            ip({"netns", "del", ns});
            ip({"netns", "del", peer});
        }
    }

    int probes()
    {
        std::ifstream f(qvtest::root() + "/var/log/arping.log");
        int n = 0;
        std::string line;
        while (std::getline(f, line))
            n += line.find("arping -f -c 1 ") != std::string::npos;
        return n;
    }

    ChipSim sim;
    std::string ns, peer;
    bool created = false;
    bool entered = false;
    int home = -1;
};

TEST_F(NextHopNetns, NextHopOfRemoteAddresses)
{
    const struct {
        const char* remote;
        int result;
        const char* mac;
        int probesAfter;
    } cases[] = {
        {"10.77.0.2", 0, "02:00:00:00:00:02", 0},   // eth0's own address: its own MAC
        {"10.77.0.5", 0, "02:00:00:00:00:05", 0},   // a neighbour entry: no probe
        {"10.77.0.7", 0, "02:00:00:00:00:07", 1},   // unknown: probed once, and it answers
        {"10.77.0.7", 0, "02:00:00:00:00:07", 1},   // known since the probe
        {"10.77.0.9", 13, nullptr, 2},              // probed once, nobody answers
        {"192.0.2.10", 0, "02:00:00:00:00:01", 2},  // off the subnet: the default gateway, no probe
        {"198.51.100.3", 0, "02:00:00:00:00:01", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        unsigned char m[6] = {0};
        EXPECT_EQ(c.result, SVIP_libMAC_AddressForVoIPGet(addr(c.remote), m));
        if (c.mac) {
            EXPECT_EQ(c.mac, mac(m));
        }
        EXPECT_EQ(c.probesAfter, probes());
    }

    // A gateway missing from the ARP table: 13, and still no probe.
    ASSERT_EQ(0, ip({"neigh", "del", "10.77.0.1", "dev", "eth0"}));
    unsigned char m[6];
    EXPECT_EQ(13, SVIP_libMAC_AddressForVoIPGet(addr("192.0.2.10"), m));
    EXPECT_EQ(2, probes());
}

TEST_F(NextHopNetns, StreamRuleOnTheNatDevice)
{
    sim.installLocal();
    unsigned char hop[6];
    ASSERT_EQ(0, SVIP_libMAC_AddressForVoIPGet(addr("192.0.2.10"), hop));
    qv_vc_coder_addr coder;
    qv_vc_nat_rule rule;
    ASSERT_EQ(0, SVIP_libVoIP_CFG_Set(0, 1, 50001, 4000, -1, 0, hop, addr("192.0.2.10").s_addr, &coder, &rule));
    EXPECT_EQ("02:00:00:00:00:81", mac(coder.dstMac)) << "the coder sends to veth0";
    EXPECT_EQ("02:00:00:00:00:01", mac(rule.dstMac)) << "the NAT rule sends to the gateway";

    EXPECT_EQ(10, SVIP_NAT_RuleAdd(&rule)) << "before the NAT device is open";
    ASSERT_EQ(0, SVIP_NAT_LibInit());
    ASSERT_EQ(0, SVIP_NAT_RuleAdd(&rule));
    EXPECT_EQ("nat port=50001 dst=192.0.2.10 src=10.2.1.82\nok\n", sim.control("chip nat"));
    ASSERT_EQ(0, SVIP_NAT_RuleRemove(&rule));
    EXPECT_EQ("ok\n", sim.control("chip nat"));

    // Without veth0 no media can be carried.
    ASSERT_EQ(0, ip({"link", "del", "veth0"}));
    EXPECT_EQ(1, SVIP_libVoIP_CFG_Set(0, 1, 50001, 4000, -1, 0, hop, addr("192.0.2.10").s_addr, &coder, &rule));
}

} // namespace
