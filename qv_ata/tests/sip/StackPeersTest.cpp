// Whole stacks against real registrars on 127.0.0.1, driven the way
// signalling control drives them (SigHarness): digest registration against
// sipp's verifyauth (with and without qop), against kamailio over UDP, TCP
// and TLS, a wrong password, and sixteen stacks keeping their registrations
// fresh at one kamailio for two minutes.
#include "PeerScript.h"
#include "Process.h"
#include "SigHarness.h"
#include "SippPeer.h"
#include "TestRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>

using namespace qvtest;

namespace {

int countLines(std::string const& text, std::string const& needle)
{
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(needle) != std::string::npos)
            ++n;
    }
    return n;
}

// The CSeq numbers of the requests kamailio logged with this method and
// Call-ID, each once (retransmissions share theirs).
std::set<std::string> loggedCSeqs(std::string const& log, std::string const& method, std::string const& callId)
{
    std::set<std::string> out;
    std::string needle = "qv-recv " + method + " callid=" + callId + " cseq=";
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find(needle);
        if (at != std::string::npos)
            out.insert(line.substr(at + needle.size(), line.find(' ', at + needle.size()) - at - needle.size()));
    }
    return out;
}

// A cnonce as the stack writes it: eight decimal digits in quotes.
bool isCnonce(std::string const& text)
{
    if (text.size() != 10 || text.front() != '"' || text.back() != '"')
        return false;
    for (size_t i = 1; i < 9; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// The Request-URI of a request text.
std::string requestUri(std::string const& request)
{
    size_t a = request.find(' ');
    size_t b = request.find(' ', a + 1);
    return a == std::string::npos || b == std::string::npos ? std::string() : request.substr(a + 1, b - a - 1);
}

// One EventPump per test process, made before the first stack and kept
// until the process ends (stacks of a test are gone before it).
EventPump& pump()
{
    static EventPump* instance = new EventPump();
    return *instance;
}

// ---------------------------------------------------------------------------
// sipp as a registrar with verifyauth

// One call (all REGISTERs of a stack share the Call-ID): 401 challenge; the
// answer checked by verifyauth gets 200 with the stack's Contact and Expires
// 3600; the next REGISTER must carry credentials at once (checked again) and
// gets 200 without Contact; the third gets 423 with Min-Expires 120. A
// failed check gets 403 and ends the scenario.
std::string registrarScenario(bool qop)
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
           "<scenario name=\"registrar with digest challenge\">\n" +
           qvtest::sippChallengeRegister(qop) +
           qvtest::sippVerifiedRegister("1", "first answer", "[last_Contact:];expires=3600\nExpires: 3600\n") +
           qvtest::sippVerifiedRegister("2", "pre-emptive answer", "Expires: 3600\n") +
           "  <recv request=\"REGISTER\"/>\n" + qvtest::sippReply("423 Interval Too Brief", "Min-Expires: 120\n") +
           "  <label id=\"done\"/>\n"
           "  <timewait milliseconds=\"500\"/>\n"
           "</scenario>\n";
}

// sipp as the registrar of registrarScenario on a free UDP port, its
// action log in "actions.log".
bool startRegistrar(qvtest::SippPeer& sipp, std::string const& dirName, bool qop)
{
    std::string dir = qvtest::root() + "/" + dirName;
    qvtest::SippPeer::Run run;
    run.extra = {"-trace_logs", "-log_file", dir + "/actions.log", "-trace_err", "-error_file", dir + "/errors.log"};
    return sipp.start(dir, "registrar.xml", registrarScenario(qop), run);
}

class SippRegistration : public ::testing::TestWithParam<bool> {};

// First REGISTER 401; the retry answers with the auth id and password, the
// Request-URI as uri, nc 00000001 and a fresh cnonce (qop) and verifyauth
// accepts it; 200 with Contact and Expires 3600 posts the registered event
// with 3600. The next REGISTER carries credentials at once (nc 00000002 and a
// new cnonce); its 200 has no Contact and posts nothing. The third meets 423
// with Min-Expires 120 and posts the min-expires event with 120.
TEST_P(SippRegistration, DigestRegistrationAgainstVerifyauth)
{
    bool qop = GetParam();
    pump();
    qvtest::SippPeer sipp;
    ASSERT_TRUE(startRegistrar(sipp, qop ? "sipp_qop" : "sipp_noqop", qop)) << sipp.error;

    // The user id names the account; the digest user name is the auth id.
    Account account{"127.0.0.1:" + std::to_string(sipp.port), "1001", "alice", "secret", TRANSPORT_UDP};
    SigHarness gw(account);
    ASSERT_TRUE(gw.ok());
    int netPort = gw.netPort();

    // 1: challenge, retry with credentials, 200 with Contact and Expires.
    size_t from = pump().mark();
    Outcome first = gw.registerAccount(3600);
    ASSERT_FALSE(first.timedOut);
    EXPECT_EQ(0, first.result);
    EXPECT_EQ(200, first.status) << first.lastResponse;
    EXPECT_EQ("", headerValue(first.firstRequest, "Authorization")) << "no challenge was known yet";
    EXPECT_EQ("3600", headerValue(first.firstRequest, "Expires"));
    std::string uri = requestUri(first.lastRequest);
    EXPECT_EQ("sip:127.0.0.1:" + std::to_string(sipp.port), uri);
    std::string auth1 = headerValue(first.lastRequest, "Authorization");
    ASSERT_NE("", auth1) << first.lastRequest;
    EXPECT_EQ("\"alice\"", digestParam(auth1, "username"));
    EXPECT_EQ("\"test.local\"", digestParam(auth1, "realm"));
    EXPECT_EQ("\"47ebe028cda119c35d4877b383027d28da013815\"", digestParam(auth1, "nonce"));
    EXPECT_EQ("\"" + uri + "\"", digestParam(auth1, "uri"));
    EXPECT_EQ("MD5", digestParam(auth1, "algorithm"));
    if (qop) {
        EXPECT_EQ("auth", digestParam(auth1, "qop"));
        EXPECT_EQ("00000001", digestParam(auth1, "nc"));
        EXPECT_TRUE(isCnonce(digestParam(auth1, "cnonce"))) << auth1;
    } else {
        EXPECT_EQ("", digestParam(auth1, "qop"));
        EXPECT_EQ("", digestParam(auth1, "nc"));
        EXPECT_EQ("", digestParam(auth1, "cnonce"));
    }
    ASSERT_TRUE(pump().sync());
    std::vector<SeenEvent> registered = pump().find(Event::SIG_REGISTERED, -1, from);
    ASSERT_EQ(1u, registered.size());
    EXPECT_EQ(netPort, registered[0].netPort);
    EXPECT_EQ(3600, registered[0].expires);

    // 2: pre-emptive credentials; a 200 without Contact is ignored.
    from = pump().mark();
    Outcome second = gw.registerAccount(3600);
    ASSERT_FALSE(second.timedOut);
    EXPECT_EQ(200, second.status) << second.lastResponse;
    std::string auth2 = headerValue(second.firstRequest, "Authorization");
    ASSERT_NE("", auth2) << second.firstRequest;
    EXPECT_EQ(headerValue(first.lastRequest, "Call-ID"), headerValue(second.firstRequest, "Call-ID"));
    EXPECT_EQ("\"" + uri + "\"", digestParam(auth2, "uri"));
    if (qop) {
        EXPECT_EQ("00000002", digestParam(auth2, "nc"));
        EXPECT_TRUE(isCnonce(digestParam(auth2, "cnonce"))) << auth2;
        EXPECT_NE(digestParam(auth1, "cnonce"), digestParam(auth2, "cnonce"));
    } else {
        EXPECT_EQ("", digestParam(auth2, "nc"));
    }
    ASSERT_TRUE(pump().sync());
    EXPECT_EQ(0u, pump().count(Event::SIG_REGISTERED, -1, from));

    // 3: 423 with Min-Expires.
    from = pump().mark();
    Outcome third = gw.registerAccount(60);
    ASSERT_FALSE(third.timedOut);
    EXPECT_EQ(423, third.status) << third.lastResponse;
    ASSERT_TRUE(pump().sync());
    std::vector<SeenEvent> brief = pump().find(Event::SIG_MIN_EXPIRES, -1, from);
    ASSERT_EQ(1u, brief.size());
    EXPECT_EQ(netPort, brief[0].netPort);
    EXPECT_EQ(120, brief[0].expires);
    EXPECT_EQ(0u, pump().count(Event::SIG_REGISTERED, -1, from));

    EXPECT_EQ(0, sipp.process.wait(15000)) << "sipp failed, see " << sipp.dir;
    std::string log = sipp.file("actions.log");
    EXPECT_EQ(1, countLines(log, "first answer: Digest")) << log;
    EXPECT_EQ(1, countLines(log, "pre-emptive answer: Digest")) << log;
    EXPECT_EQ(2, countLines(log, "valid=true")) << log;
}

INSTANTIATE_TEST_SUITE_P(Qop, SippRegistration, ::testing::Values(true, false),
                         [](::testing::TestParamInfo<bool> const& info) {
                             return std::string(info.param ? "WithQop" : "WithoutQop");
                         });

// ---------------------------------------------------------------------------
// kamailio

// One kamailio per test process: alice/secret (realm test.local), 30 s
// nonces, registrations granted from 10 s up. The test CA becomes the CA
// file the stacks' TLS contexts read under the simulation root.
struct Kamailio {
    static ProcessKamailio& get()
    {
        return ProcessKamailio::get(
            {"--nonce-expire", "30", "--min-expires", "10", "--default-expires", "3600"}, true);
    }
};

char const* transportName(TRANSPORT t)
{
    return t == TRANSPORT_TCP ? "tcp" : t == TRANSPORT_TLS ? "tls" : "udp";
}

Account kamailioAccount(TRANSPORT t, std::string const& userId, std::string const& password = "secret")
{
    int port = t == TRANSPORT_TLS ? Kamailio::get().tlsPort() : Kamailio::get().port();
    return Account{"127.0.0.1:" + std::to_string(port), userId, "alice", password, t};
}

class KamailioRegistration : public ::testing::TestWithParam<TRANSPORT> {};

// Registration with digest (challenge answered, then pre-emptive
// credentials), the expiry granted in the own Contact of the 200, 423 for a
// too brief request with kamailio's Min-Expires, and un-registration.
TEST_P(KamailioRegistration, RegistersRefreshesAndUnregisters)
{
    TRANSPORT transport = GetParam();
    pump();
    ProcessKamailio& kam = Kamailio::get();
    ASSERT_TRUE(kam.ok()) << kam.error();
    std::string user = std::string("k") + transportName(transport);
    SigHarness gw(kamailioAccount(transport, user));
    ASSERT_TRUE(gw.ok());
    int netPort = gw.netPort();

    size_t from = pump().mark();
    Outcome first = gw.registerAccount(300);
    ASSERT_FALSE(first.timedOut);
    ASSERT_EQ(200, first.status) << first.lastResponse;
    std::string auth1 = headerValue(first.lastRequest, "Authorization");
    EXPECT_EQ("\"alice\"", digestParam(auth1, "username"));
    EXPECT_EQ("\"" + requestUri(first.lastRequest) + "\"", digestParam(auth1, "uri"));
    EXPECT_EQ("00000001", digestParam(auth1, "nc"));
    ASSERT_TRUE(pump().sync());
    std::vector<SeenEvent> registered = pump().find(Event::SIG_REGISTERED, netPort, from);
    ASSERT_EQ(1u, registered.size());
    EXPECT_EQ(300, registered[0].expires) << "the expiry of the own Contact in the 200";

    from = pump().mark();
    Outcome second = gw.registerAccount(300);
    ASSERT_EQ(200, second.status) << second.lastResponse;
    std::string auth2 = headerValue(second.firstRequest, "Authorization");
    EXPECT_EQ("00000002", digestParam(auth2, "nc")) << second.firstRequest;
    EXPECT_EQ(digestParam(auth1, "nonce"), digestParam(auth2, "nonce"));
    ASSERT_TRUE(pump().sync());
    EXPECT_EQ(1u, pump().count(Event::SIG_REGISTERED, netPort, from));

    from = pump().mark();
    Outcome brief = gw.registerAccount(5);
    EXPECT_EQ(423, brief.status) << brief.lastResponse;
    ASSERT_TRUE(pump().sync());
    std::vector<SeenEvent> minimum = pump().find(Event::SIG_MIN_EXPIRES, netPort, from);
    ASSERT_EQ(1u, minimum.size());
    EXPECT_EQ(10, minimum[0].expires);

    from = pump().mark();
    Outcome gone = gw.unregister();
    EXPECT_EQ(200, gone.status) << gone.lastResponse;
    EXPECT_EQ("*", headerValue(gone.firstRequest, "Contact"));
    ASSERT_TRUE(pump().sync());
    EXPECT_EQ(0u, pump().count(Event::SIG_REGISTERED, netPort, from)) << "the 200 lists no binding";

    std::string log = kam.log();
    std::string proto = std::string("proto=") + transportName(transport);
    EXPECT_GE(countLines(log, "qv-register user=alice " + proto), 3) << "see " << kam.directory();
    EXPECT_TRUE(gw.stop());
}

INSTANTIATE_TEST_SUITE_P(Transports, KamailioRegistration,
                         ::testing::Values(TRANSPORT_UDP, TRANSPORT_TCP, TRANSPORT_TLS),
                         [](::testing::TestParamInfo<TRANSPORT> const& info) {
                             return std::string(transportName(info.param));
                         });

// A wrong password: the challenge is answered once, the second 401 reaches
// the waiter as the final answer, and no further REGISTER follows.
TEST(KamailioWrongPassword, FinalChallengeReachesTheWaiter)
{
    pump();
    ProcessKamailio& kam = Kamailio::get();
    ASSERT_TRUE(kam.ok()) << kam.error();
    SigHarness gw(kamailioAccount(TRANSPORT_UDP, "kwrong", "not-the-secret"));
    ASSERT_TRUE(gw.ok());
    size_t from = pump().mark();
    Outcome o = gw.registerAccount(300);
    ASSERT_FALSE(o.timedOut);
    EXPECT_EQ(0, o.result);
    EXPECT_EQ(401, o.status);
    EXPECT_NE("", headerValue(o.lastRequest, "Authorization")) << "the challenge was answered once";
    // A looping retry would leave before this request, whose answer comes
    // after kamailio has logged what came before.
    Outcome probe = gw.options("sip:nobody@127.0.0.1:" + std::to_string(kam.port()));
    EXPECT_EQ(404, probe.status) << probe.lastResponse;
    std::string callId = headerValue(o.firstRequest, "Call-ID");
    ASSERT_NE("", callId);
    EXPECT_EQ(2u, loggedCSeqs(kam.log(), "REGISTER", callId).size()) << "see " << kam.directory();
    ASSERT_TRUE(pump().sync());
    EXPECT_EQ(0u, pump().count(Event::SIG_REGISTERED, -1, from));
}

// The other out-of-dialog requests of the builders through the proxy: an
// INVITE and an OPTIONS to a user nobody registered get kamailio's 404, the
// message-summary SUBSCRIBE its 405; each final answer reaches the waiter
// once, without a retry.
TEST(KamailioRequests, OutOfDialogRequestsGetTheProxyAnswer)
{
    pump();
    ProcessKamailio& kam = Kamailio::get();
    ASSERT_TRUE(kam.ok()) << kam.error();
    SigHarness gw(kamailioAccount(TRANSPORT_UDP, "kreq"));
    ASSERT_TRUE(gw.ok());
    std::string proxy = "127.0.0.1:" + std::to_string(kam.port());
    struct Case {
        char const* name;
        std::function<Outcome()> send;
        char const* method;
        int status;
    };
    std::vector<Case> cases = {
        {"INVITE", [&] { return gw.invite("<sip:nobody@" + proxy + ">"); }, "INVITE", 404},
        {"OPTIONS", [&] { return gw.options("sip:nobody@" + proxy); }, "OPTIONS", 404},
        {"SUBSCRIBE", [&] { return gw.subscribeMWI(3600); }, "SUBSCRIBE", 405},
    };
    std::vector<std::string> callIds;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = c.send();
        ASSERT_TRUE(o.sent);
        EXPECT_FALSE(o.timedOut);
        EXPECT_EQ(c.status, o.status) << o.lastResponse;
        EXPECT_EQ(0, o.firstRequest.compare(0, strlen(c.method) + 1, std::string(c.method) + " "));
        callIds.push_back(headerValue(o.firstRequest, "Call-ID"));
    }
    // A retry of any of them would leave before this last request, whose
    // answer comes after kamailio has logged what came before.
    Outcome probe = gw.options("sip:nobody@" + proxy);
    EXPECT_EQ(404, probe.status) << probe.lastResponse;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(1u, loggedCSeqs(kam.log(), cases[i].method, callIds[i]).size()) << "see " << kam.directory();
    }
}

// Sixteen stacks of one process (UDP, TCP and TLS) register at one kamailio
// with a short expiry and re-register at half the granted expiry, for two
// minutes (QV_PEERS_LOAD_SECONDS overrides), without a single failure.
TEST(KamailioLoad, SixteenStacksKeepTheirRegistrations)
{
    pump();
    ProcessKamailio& kam = Kamailio::get();
    ASSERT_TRUE(kam.ok()) << kam.error();
    const int stacks = 16;
    const int requested = 20;
    int seconds = 120;
    if (char const* text = getenv("QV_PEERS_LOAD_SECONDS"))
        seconds = std::max(10, atoi(text));

    std::vector<std::unique_ptr<SigHarness>> gateways;
    for (int i = 0; i < stacks; ++i) {
        TRANSPORT t = i % 4 == 1 ? TRANSPORT_TCP : i % 4 == 3 ? TRANSPORT_TLS : TRANSPORT_UDP;
        gateways.push_back(std::make_unique<SigHarness>(kamailioAccount(t, "20" + std::to_string(10 + i))));
        ASSERT_TRUE(gateways.back()->ok()) << "stack " << i;
    }

    struct Tally {
        int registrations = 0;
        std::vector<std::string> failures;
    };
    std::vector<Tally> tallies(stacks);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    for (int i = 0; i < stacks; ++i) {
        workers.emplace_back([&, i] {
            SigHarness& gw = *gateways[i];
            Tally& tally = tallies[i];
            while (std::chrono::steady_clock::now() < end && tally.failures.empty()) {
                size_t from = pump().mark();
                Outcome o = gw.registerAccount(requested);
                SeenEvent e;
                if (o.timedOut || o.result != 0 || o.status != 200) {
                    tally.failures.push_back("registration " + std::to_string(tally.registrations + 1) +
                                             ": result " + std::to_string(o.result) + " status " +
                                             std::to_string(o.status) + (o.timedOut ? " (timed out)" : ""));
                } else if (!pump().waitFor(Event::SIG_REGISTERED, gw.netPort(), from, 10000, &e)) {
                    tally.failures.push_back("registration " + std::to_string(tally.registrations + 1) +
                                             ": no registered event");
                } else if (e.expires <= 0 || e.expires > requested) {
                    tally.failures.push_back("registration " + std::to_string(tally.registrations + 1) +
                                             ": granted " + std::to_string(e.expires));
                } else {
                    ++tally.registrations;
                    // Signalling control refreshes at half the granted expiry.
                    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(e.expires * 500);
                    while (std::chrono::steady_clock::now() < std::min(next, end))
                        usleep(100000);
                }
            }
        });
    }
    for (std::thread& w : workers)
        w.join();

    int total = 0;
    for (int i = 0; i < stacks; ++i) {
        SCOPED_TRACE("stack " + std::to_string(i));
        for (std::string const& f : tallies[i].failures)
            ADD_FAILURE() << f;
        // At least one refresh after the first registration.
        EXPECT_GE(tallies[i].registrations, 2);
        total += tallies[i].registrations;
    }
    for (int i = 0; i < stacks; ++i) {
        Outcome gone = gateways[i]->unregister();
        EXPECT_EQ(200, gone.status) << "stack " << i;
    }
    std::string log = kam.log();
    int accepted = countLines(log, "qv-register user=alice");
    EXPECT_GE(accepted, total) << "see " << kam.directory();
    printf("%d stacks, %d s: %d registrations granted; kamailio received %d REGISTERs and accepted %d\n", stacks,
           seconds, total, countLines(log, "qv-recv REGISTER"), accepted);
    for (auto& gw : gateways)
        EXPECT_TRUE(gw->stop());
}

} // namespace
