// Registration of one account by name and over TLS, with real peers on
// 127.0.0.1: kamailio as registrar (UDP, TCP, TLS), dnsmasq answering for
// the qv.test names, openssl s_server as a TLS 1.0-only server.
//
// A server named by SRV records registers at the SRV target; in NAPTR mode
// the start-up query of the configuration rewrites the server and transport
// of the profile, so the account registers over the located transport; a
// name that does not resolve leaves a log line and the account
// unregistered. Over TLS the CA-file key decides whom the stack trusts (the
// registrar's CA: registered; another CA, a missing file, a file without a
// certificate: the handshake fails with its log line and the account stays
// unregistered, while an account over UDP beside it registers), and the
// TLS 1.0 key whether an old server is spoken to.
#include "ConfigManager.h"
#include "DNS.h"
#include "EventManager.h"
#include "EventRecorder.h"
#include "PeerScript.h"
#include "Poll.h"
#include "Process.h"
#include "SipSigControl.h"
#include "SystemEvents.h"
#include "TestRoot.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using qvtest::PeerScript;

namespace {

const int ACCOUNT = 5;  // user 1006: keys 4065, 4095, 4125

std::string nvram(char const* key)
{
    char const* v = nvram_get(key);
    return v != nullptr ? v : "(absent)";
}

// Our log from byte `from` on.
std::string logSince(size_t from)
{
    std::string all = qvtest::readFile(qv_log_file());
    return from < all.size() ? all.substr(from) : std::string();
}

size_t logSize()
{
    return qvtest::readFile(qv_log_file()).size();
}

int countLines(std::string const& text, std::string const& needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

bool eventually(std::function<bool()> const& done, int ms = 5000)
{
    return qvtest::eventually(done, ms, 20);
}

// The peers of the whole process: kamailio with user 1006, dnsmasq naming
// it (started after it, to know its ports), the test CAs.
class Peers {
public:
    static Peers& get()
    {
        static Peers* instance = new Peers();
        return *instance;
    }
    bool ok() const { return error.empty(); }

    std::string error;
    std::string kamDir;
    int kamPort = 0;
    int kamTls = 0;
    std::string certDir;  // tlsserver's CA and certificates: another CA than kamailio's
    std::unique_ptr<PeerScript> kamailio;
    std::unique_ptr<PeerScript> dnsmasq;

private:
    Peers()
    {
        kamDir = qvtest::makeRootDir("kamailio");
        kamailio = std::make_unique<PeerScript>("kamailio", kamDir);
        if (!kamailio->start({"--user", "1006", "--user", "1007", "--password", "secret", "--min-expires", "10"})) {
            error = "kamailio: " + kamailio->error();
            return;
        }
        kamPort = kamailio->port();
        kamTls = atoi(qvtest::readFile(kamDir + "/kamailio.tlsport").c_str());
        if (kamTls <= 0) {
            error = "kamailio: no TLS port";
            return;
        }
        std::string p = std::to_string(kamPort);
        dnsmasq = std::make_unique<PeerScript>("dnsmasq", qvtest::makeRootDir("dnsmasq"));
        if (!dnsmasq->start({
                "--local=/qv.test/",
                "--host-record=kam.qv.test,127.0.0.1",
                "--srv-host=_sip._udp.reg.qv.test,kam.qv.test," + p + ",10,10",
                "--naptr-record=nap.qv.test,10,50,s,SIP+D2T,,_sip._tcp.kamtcp.qv.test",
                "--srv-host=_sip._tcp.kamtcp.qv.test,kam.qv.test," + p + ",10,10",
            })) {
            error = "dnsmasq: " + dnsmasq->error();
            return;
        }
        qvtest::writeRootFile("/etc/resolv.conf", "nameserver 127.0.0.1:" + std::to_string(dnsmasq->port()) +
                                                      "\noptions timeout:1 attempts:1\n");
        certDir = qvtest::makeRootDir("tlscerts");
        PeerScript certs("tlsserver", certDir);
        if (!certs.command("certs")) {
            error = "tlsserver certs: " + certs.error();
            return;
        }
        // Device paths of CA files the key may name.
        qvtest::writeRootFile("/etc/ssl/qv/registrar-ca.crt", qvtest::readFile(kamDir + "/ca.crt"));
        qvtest::writeRootFile("/etc/ssl/qv/other-ca.crt", qvtest::readFile(certDir + "/ca.crt"));
        qvtest::writeRootFile("/etc/ssl/qv/garbage.crt", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n");
        qvtest::writeRootFile("/etc/ssl/qv/empty.crt", "");
        qvtest::writeRootFile("/etc/ssl/qv/text.crt", "this is no certificate\n");
        // Stopped when the process ends (the test process is its subreaper).
        atexit([] {
            get().dnsmasq.reset();
            get().kamailio.reset();
        });
    }
};

class RegistrationNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        Peers& peers = Peers::get();
        ASSERT_TRUE(peers.ok()) << peers.error;
        DNS::attachToConfig();
        dispatcher = std::make_unique<qvtest::BusDispatcher>(qvtest::BusDispatcher::BUS_ONLY);
    }

    void TearDown() override
    {
        SipSigControl::deleteInstance();
        dispatcher.reset();
        ConfigManager::deleteInstance();
        ConfigManager::setResolver({nullptr, nullptr});
        DNS::deleteInstance();
        for (char const* k : KEYS)
            nvram_unset(k);
        nvram_commit();
    }

    // Account 5 (profile 1) with these keys on top of its user and password,
    // loaded, its stack set up and running.
    SipSigControl* start(std::vector<std::pair<char const*, std::string>> const& keys)
    {
        for (char const* k : KEYS)
            nvram_unset(k);
        nvram_set("78", "1");
        nvram_set("4065", "1006");
        nvram_set("4125", "secret");
        for (auto const& kv : keys)
            nvram_set(kv.first, kv.second.c_str());
        nvram_commit();
        ConfigManager::deleteInstance();
        DNS::deleteInstance();
        ConfigManager::getInstance()->load();
        SipSigControl* control = SipSigControl::getInstance();
        EXPECT_TRUE(control->stackSetup(ACCOUNT));
        EXPECT_TRUE(control->startStack(ACCOUNT));
        return control;
    }

    // Account 6 (user 1007) on profile 2 with the registrar's UDP address:
    // an account beside account 5 that must register whatever befalls it.
    static std::vector<std::pair<char const*, std::string>> withNeighbour(
        std::vector<std::pair<char const*, std::string>> keys)
    {
        keys.insert(keys.end(), {{"4156", "1"},
                                 {"778", "1"},
                                 {"747", "127.0.0.1:" + std::to_string(Peers::get().kamPort)},
                                 {"4066", "1007"},
                                 {"4126", "secret"}});
        return keys;
    }

    // Account 6's stack set up and started, its registration sent; true
    // once it is registered, in the flag and the store.
    static bool neighbourRegisters(SipSigControl* control)
    {
        if (!control->stackSetup(6) || !control->startStack(6))
            return false;
        control->performRegistration(6, 60);
        return eventually([&] { return control->getRegistered(6); }) &&
               eventually([&] { return nvram(":4927") == "Registered"; });
    }

    static constexpr char const* KEYS[] = {"78",   "4065", "4125", "47",   "103", "130", "sip_tls_ca_file",
                                           "sip_tls_allow_tls10", "4156", "4066", "4126", "747", "778"};
    std::unique_ptr<qvtest::BusDispatcher> dispatcher;
};

constexpr char const* RegistrationNames::KEYS[];

// SRV: the REGISTER goes to the SRV target (kamailio) over UDP. NAPTR: the
// record names TCP, so the load switches the profile to TCP and the
// registration arrives over TCP at the SRV target of the located domain.
TEST_F(RegistrationNames, SrvTargetAndNaptrTransport)
{
    struct Row {
        char const* name;
        std::vector<std::pair<char const*, std::string>> keys;
        TRANSPORT transport;  // of the account after the load
        char const* proto;    // as kamailio logs it
    } const rows[] = {
        {"SRV", {{"103", "1"}, {"47", "reg.qv.test"}}, TRANSPORT_UDP, "proto=udp"},
        {"NAPTR", {{"103", "2"}, {"47", "nap.qv.test"}}, TRANSPORT_TCP, "proto=tcp"},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        std::string before = qvtest::readFile(Peers::get().kamDir + "/kamailio.log");
        SipSigControl* control = start(r.keys);
        EXPECT_EQ(r.transport, ConfigManager::getInstance()->getSIPAccountByIndex(ACCOUNT)->getSIPTransport());
        control->performRegistration(ACCOUNT, 60);
        EXPECT_TRUE(eventually([&] { return control->getRegistered(ACCOUNT); }))
            << "see " << Peers::get().kamDir << "/kamailio.log";
        // The state reaches the store just after the flag.
        EXPECT_TRUE(eventually([&] { return nvram(":4926") == "Registered"; })) << nvram(":4926");
        std::string after = qvtest::readFile(Peers::get().kamDir + "/kamailio.log");
        std::string line = std::string("qv-register user=1006 ") + r.proto;
        EXPECT_EQ(countLines(before, line) + 1, countLines(after, line)) << after;
        SipSigControl::deleteInstance();
    }
}

// A server name without any record: a log line, no REGISTER of the account
// reaches the registrar, the account stays unregistered; account 6, on
// profile 2 with the registrar's address, registers all the same.
TEST_F(RegistrationNames, ANameThatDoesNotResolve)
{
    size_t from = logSize();
    std::string kamLog = Peers::get().kamDir + "/kamailio.log";
    std::string before = qvtest::readFile(kamLog);
    SipSigControl* control = start(withNeighbour({{"103", "1"}, {"47", "nowhere.qv.test"}}));
    EXPECT_NE(std::string::npos, logSince(from).find("Config: cannot resolve the server nowhere.qv.test of profile 1"));
    control->performRegistration(ACCOUNT, 60);
    EXPECT_TRUE(neighbourRegisters(control)) << nvram(":4927");
    EXPECT_FALSE(control->getRegistered(ACCOUNT));
    EXPECT_EQ("Not Registered", nvram(":4926"));
    std::string after = qvtest::readFile(kamLog);
    EXPECT_EQ(countLines(before, "qv-register user=1006"), countLines(after, "qv-register user=1006"));
    EXPECT_EQ(countLines(before, "qv-register user=1007") + 1, countLines(after, "qv-register user=1007"));
}

// The CA-file key over TLS: only the registrar's CA lets the account
// register; every other trust fails the handshake with its log line. A CA
// file that is missing or holds no certificate says so at the stack's
// set-up. Account 6 over UDP registers in every case.
TEST_F(RegistrationNames, TheCaFileKeyDecidesWhomTlsTrusts)
{
    struct Row {
        char const* name;
        char const* caFile;  // key value, null: unset (the system bundle, absent under the root)
        bool registers;
        std::string logLine;  // a line of our log the attempt leaves
    } const rows[] = {
        {"the registrar's CA", "/etc/ssl/qv/registrar-ca.crt", true, "Remote SSL certificate subject: /CN=sip.qv.test"},
        {"another CA", "/etc/ssl/qv/other-ca.crt", false, "SSL failed to connect to remote host"},
        {"a missing file", "/etc/ssl/qv/none.crt", false,
         "cannot load CA file " + qvtest::root() + "/etc/ssl/qv/none.crt (no such file); no TLS server is trusted"},
        {"an empty file", "/etc/ssl/qv/empty.crt", false,
         "/etc/ssl/qv/empty.crt (no certificate in it); no TLS server is trusted"},
        {"a file of plain text", "/etc/ssl/qv/text.crt", false,
         "/etc/ssl/qv/text.crt (no certificate in it); no TLS server is trusted"},
        {"a file without a certificate", "/etc/ssl/qv/garbage.crt", false,
         "/etc/ssl/qv/garbage.crt (no certificate in it); no TLS server is trusted"},
        {"no key, no bundle under the root", nullptr, false, "SSL failed to connect to remote host"},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        size_t from = logSize();
        std::vector<std::pair<char const*, std::string>> keys = {
            {"130", "2"}, {"47", "127.0.0.1:" + std::to_string(Peers::get().kamTls)}};
        if (r.caFile != nullptr)
            keys.push_back({"sip_tls_ca_file", r.caFile});
        SipSigControl* control = start(withNeighbour(keys));
        control->performRegistration(ACCOUNT, 60);
        EXPECT_TRUE(neighbourRegisters(control)) << nvram(":4927");
        if (r.registers) {
            EXPECT_TRUE(eventually([&] { return control->getRegistered(ACCOUNT); }));
            EXPECT_TRUE(eventually([&] { return nvram(":4926") == "Registered"; })) << nvram(":4926");
        } else {
            EXPECT_FALSE(control->getRegistered(ACCOUNT));
            EXPECT_EQ("Not Registered", nvram(":4926"));
        }
        std::string log = logSince(from);
        EXPECT_NE(std::string::npos, log.find(r.logLine)) << log;
        if (!r.registers) {
            EXPECT_EQ(std::string::npos, log.find("Remote SSL certificate subject")) << log;
        }
        SipSigControl::deleteInstance();
    }
}

// A TLS 1.0-only server: the stack's handshake fails unless the key allows
// old servers (the server only echoes, so no registration follows).
TEST_F(RegistrationNames, TlsOneZeroServerOnlyWithTheKey)
{
    PeerScript server("tlsserver", qvtest::makeRootDir("tls10"));
    ASSERT_TRUE(server.start({Peers::get().certDir + "/server", "-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}))
        << server.error();
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "allowed" : "not allowed");
        size_t from = logSize();
        std::vector<std::pair<char const*, std::string>> keys = {
            {"130", "2"}, {"47", "127.0.0.1:" + std::to_string(server.port())},
            {"sip_tls_ca_file", "/etc/ssl/qv/other-ca.crt"}};
        if (allow)
            keys.push_back({"sip_tls_allow_tls10", "1"});
        SipSigControl* control = start(keys);
        auto attempt = std::async(std::launch::async, [&] { control->performRegistration(ACCOUNT, 60); });
        char const* expected = allow ? "Remote SSL certificate subject: /CN=sip.qv.test"
                                     : "SSL failed to connect to remote host";
        EXPECT_TRUE(eventually([&] { return logSince(from).find(expected) != std::string::npos; }, 10000))
            << logSince(from);
        // The shutdown ends a REGISTER still waiting for an answer.
        SipSigControl::deleteInstance();
        attempt.get();
        EXPECT_EQ("Not Registered", nvram(":4926"));
        if (!allow) {
            EXPECT_EQ(std::string::npos, logSince(from).find("Remote SSL certificate subject"));
        }
    }
}

} // namespace
