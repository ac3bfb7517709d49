// The connection-request server: the port and path of ConnectionRequestURL,
// the Authorization reader, the status of each kind of request read from
// bytes (request line, path, Digest credentials, single-use and expiring
// nonces, refusal without configured credentials, the response texts), and
// the server in the engine against the test ACS's connection-request client
// (acs/acs_server.py connreq): a Digest GET answered 204 and followed by a
// session whose Inform carries "6 CONNECTION REQUEST", wrong password,
// replay, stale nonce, 503 during a session, a port change rebinding the
// listener. Also HMAC-SHA1 against RFC 2202 and the key-length boundary.
#include "LoopbackSocket.h"
#include "cwmp/connreq.h"
#include "cwmp/sha1.h"
#include "cwmp/utils.h"
#include "cwmp_session_support.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qvtest;
using namespace cwmp;

namespace {

// Default configured URL for check(). Requests that are to pass the path test must ask for exactly
// "/cpe", its path. The host and port play no part there, since check() hands over bytes and opens
// no socket.
const char* const kUrl = "http://10.0.0.5:7547/cpe";

// Builds the Authorization line a client would send for the given nonce. The realm goes only into
// the header text and is not passed to the digest calculation, so the "wrong realm" case changes
// that one field and leaves the response hash as it was. The opaque is a fixed text that differs
// from the one issued, and the accepted requests show that it is not compared.
std::string digest_header(const std::string& user, const std::string& realm, const std::string& password,
                          const std::string& uri, const std::string& nonce, const char* nc = "00000001",
                          const char* cnonce = "0a4f113b")
{
    // Room for 32 hex digits of the digest and the terminating zero.
    char response[33];
    connreq_digest_response(user.c_str(), password.c_str(), uri.c_str(), nonce.c_str(), nc, cnonce, response);
    (void)realm;
    return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
           "\", uri=\"" + uri + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\", response=\"" + response +
           "\", opaque=\"5ccc069c403\"\r\n";
}

// Feeds one complete request to the checker and returns its status. The challenge is state carried
// from call to call: a 401 writes a new nonce into it, and an accepted answer uses it up. A test
// that sends several requests must therefore keep one challenge object and mind the order of its
// calls.
int check(const std::string& request, connreq_challenge* c, const char* user = "acs", const char* password = "pw",
          const char* url = kUrl, std::string* response = nullptr)
{
    char out[512];
    int status = connreq_check_request(request.data(), static_cast<int>(request.size()), url, user, password, c, out,
                                       sizeof out);
    if (response)
        *response = out;
    return status;
}

bool hex13(const std::string& s)
{
    return s.size() == 13 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Reads a quoted value from a response header. The offset skips the name plus the two characters
// =" so for nonce it is 5 + 2 = 7. An absent name gives an empty string; a missing closing quote
// gives the rest of the response, because substr cuts an oversized length.
std::string field(const std::string& response, const std::string& name)
{
    size_t p = response.find(name + "=\"");
    if (p == std::string::npos)
        return "";
    p += name.size() + 2;
    return response.substr(p, response.find('"', p) - p);
}

} // namespace

TEST(ConnreqTables, PortAndPathOfTheUrl)
{
    struct Case {
        const char* url;
        int port;
        const char* path; // nullptr: none
    } cases[] = {
        {"http://10.0.0.5:7547/tr069", 7547, "/tr069"},
        {"http://10.0.0.5/cpe", 80, "/cpe"},
        {"https://10.0.0.5:7548/x/y", 7548, "/x/y"},
        {"http://10.0.0.5:x1/cpe", 0, "/cpe"},
        {"http://10.0.0.5:7547", 7547, nullptr},
        {"http://h/", 80, "/"}, // the first '/' at or after the ninth character
        {"http://h", 80, nullptr},
        {"http://ab/c", 80, "/c"},
        {"http://10.0.0.5:99999/cpe", 0, "/cpe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(connreq_port_of(c.url), c.port);
        const char* path = connreq_path_of(c.url);
        if (c.path)
            EXPECT_STREQ(path, c.path);
        else
            EXPECT_EQ(path, nullptr);
    }
}

TEST(ConnreqTables, AuthorizationFields)
{
    connreq_digest_fields f;
    // The input is the header value after the colon, leading space included. It mixes
    // double-quoted, single-quoted and bare values, and ends with an algorithm field that none of
    // the checks below read.
    connreq_parse_authorization(" Digest username=\"acs\", realm=\"WLN-9.1.2\", nonce=\"abc, def\", uri=\"/cpe\","
                                " qop=auth, nc=00000001, cnonce='xy z', response=\"0123\", opaque=\"99\", algorithm=MD5",
                                &f);
    EXPECT_STREQ(f.username, "acs");
    EXPECT_STREQ(f.realm, "WLN-9.1.2");
    EXPECT_STREQ(f.nonce, "abc, def") << "a quoted comma stays in the value";
    EXPECT_STREQ(f.uri, "/cpe");
    EXPECT_STREQ(f.qop, "auth");
    EXPECT_STREQ(f.nc, "00000001");
    EXPECT_STREQ(f.cnonce, "xy z");
    EXPECT_STREQ(f.response, "0123");
    EXPECT_TRUE(f.has_response && f.has_nc && f.has_cnonce);

    // Short tokens, tokens without '=', an unterminated quote, a long value.
    std::string long_value(600, 'a');
    // The same struct is parsed into again, so the flags left true by the first call must be
    // cleared; has_username and has_response check that. The token is cut at 256 characters
    // counting its name, which leaves 256 - 7 = 249 of the 600 letters.
    connreq_parse_authorization(("Basic YWNzOnB3 nc=1 cnonce=\"" + long_value).c_str(), &f);
    EXPECT_FALSE(f.has_nc) << "nc=1 is shorter than 6 characters";
    EXPECT_TRUE(f.has_cnonce);
    EXPECT_EQ(strlen(f.cnonce), 256u - strlen("cnonce="));
    EXPECT_FALSE(f.has_username || f.has_response);
}

TEST(ConnreqRequests, StatusOfEachKindOfRequest)
{
    connreq_challenge c;
    std::string r;
    // A challenge first: no Authorization at all.
    ASSERT_EQ(check("GET /cpe HTTP/1.1\r\nHost: x\r\n\r\n", &c, "acs", "pw", kUrl, &r), 401);
    EXPECT_EQ(r.rfind("HTTP/1.1 401 Unauthorized\r\nServer:WLN-9.1.2\r\nContent-Length: 0\r\nConnection: close\r\n"
                      "WWW-Authenticate: Digest realm=\"WLN-9.1.2\", qop=\"auth\", nonce=\"",
                      0),
              0u)
        << r;
    // The nonce or opaque value closes the last header, so the text must end in a quote, the line
    // end and the empty line that finishes the headers.
    EXPECT_EQ(r.substr(r.size() - 5), "\"\r\n\r\n");
    std::string nonce = field(r, "nonce");
    std::string opaque = field(r, "opaque");
    EXPECT_TRUE(hex13(nonce)) << nonce;
    EXPECT_TRUE(hex13(opaque)) << opaque;
    // The nonce sent to the client and the one remembered for the next check must be the same
    // text, or no answer could match.
    EXPECT_EQ(nonce, c.nonce);

    const std::string good = "GET /cpe HTTP/1.1\r\n" + digest_header("acs", "WLN-9.1.2", "pw", "/cpe", nonce) + "\r\n";
    // The line is judged before the credentials: length and a '/' first (400), then the method
    // (405) and path (404), and only a GET for the right path gets as far as 401. The long line
    // has 5 + 1100 + 9 = 1114 bytes, over the limit of 1023. The path is compared whole, so a
    // query string makes it a different path.
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"no '/' in the request line", "GET cpe\r\n\r\n", 400},
        {"the first '/' is the protocol's", "GET cpe HTTP/1.1\r\n\r\n", 404},
        {"request line over 1023 bytes", "GET /" + std::string(1100, 'a') + " HTTP/1.1\r\n\r\n", 400},
        {"no line end at all", "GET /cpe HTTP/1.1", 400},
        {"POST", "POST /cpe HTTP/1.1\r\n\r\n", 405},
        {"lower-case get", "get /cpe HTTP/1.1\r\n\r\n", 405},
        {"other path", "GET /other HTTP/1.1\r\n\r\n", 404},
        {"query", "GET /cpe?x=1 HTTP/1.1\r\n\r\n", 404},
        {"Basic", "GET /cpe HTTP/1.1\r\nAuthorization: Basic YWNzOnB3\r\n\r\n", 401},
        {"wrong password",
         "GET /cpe HTTP/1.1\r\n" + digest_header("acs", "WLN-9.1.2", "bad", "/cpe", nonce) + "\r\n", 401},
        {"wrong username",
         "GET /cpe HTTP/1.1\r\n" + digest_header("acs2", "WLN-9.1.2", "pw", "/cpe", nonce) + "\r\n", 401},
        {"wrong realm", "GET /cpe HTTP/1.1\r\n" + digest_header("acs", "Other", "pw", "/cpe", nonce) + "\r\n", 401},
        {"lower-case header name", "GET /cpe HTTP/1.1\r\nauthorization: x=yyyyyy\r\n\r\n", 401},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each failed check issues a new challenge; the test's header keeps
        // naming the first nonce, which is what matters here.
        c.valid = true;
        snprintf(c.nonce, sizeof c.nonce, "%s", nonce.c_str());
        EXPECT_EQ(check(k.request, &c), k.status);
    }

    // The right answer passes once; the same Authorization again does not.
    c.valid = true;
    // The last case of the loop left a new nonce in the challenge, while the good request was
    // built from the first one. Without putting that back, the correct answer would be refused as
    // stale.
    snprintf(c.nonce, sizeof c.nonce, "%s", nonce.c_str());
    EXPECT_EQ(check(good, &c, "acs", "pw", kUrl, &r), 204);
    EXPECT_EQ(r, "HTTP/1.1 204 No Content\r\nServer:WLN-9.1.2\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(check(good, &c), 401) << "a nonce is good for one request";

    // A missing nc or cnonce.
    for (const char* drop : {"nc=00000001, ", "cnonce=\"0a4f113b\", "}) {
        SCOPED_TRACE(drop);
        c.valid = true;
        snprintf(c.nonce, sizeof c.nonce, "%s", nonce.c_str());
        std::string req = good;
        // The text removed includes the comma and space, so the rest of the header stays well
        // formed and its response is still correct; the refusal comes from the missing field
        // alone. The strings must match the defaults of digest_header, as erase throws when find
        // does not succeed.
        req.erase(req.find(drop), strlen(drop));
        EXPECT_EQ(check(req, &c), 401);
    }

    // Response hex digits in capitals still match.
    c.valid = true;
    snprintf(c.nonce, sizeof c.nonce, "%s", nonce.c_str());
    std::string upper = good;
    // The 10 is the length of response=" and the 32 characters after it are the hex digest.
    size_t at = upper.find("response=\"") + 10;
    for (size_t i = at; i < at + 32; ++i)
        upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(upper[i])));
    EXPECT_EQ(check(upper, &c), 204);
}

TEST(ConnreqRequests, NoncesAreFreshSingleUseAndExpire)
{
    connreq_challenge c;
    std::string r1;
    std::string r2;
    ASSERT_EQ(check("GET /cpe HTTP/1.1\r\n\r\n", &c, "acs", "pw", kUrl, &r1), 401);
    ASSERT_EQ(check("GET /cpe HTTP/1.1\r\n\r\n", &c, "acs", "pw", kUrl, &r2), 401);
    EXPECT_NE(field(r1, "nonce"), field(r2, "nonce"));
    EXPECT_NE(field(r1, "opaque"), field(r2, "opaque"));
    // The older nonce is stale once a newer one was sent.
    EXPECT_EQ(check("GET /cpe HTTP/1.1\r\n" + digest_header("acs", "WLN-9.1.2", "pw", "/cpe", field(r1, "nonce")) +
                        "\r\n",
                    &c),
              401);

    // An answer later than the lifetime of its challenge.
    ASSERT_EQ(check("GET /cpe HTTP/1.1\r\n\r\n", &c, "acs", "pw", kUrl, &r1), 401);
    // Moves the wall clock one second past the lifetime after the challenge was issued, so the
    // test need not wait.
    qv_clock_shift_wall(static_cast<long>(CONNREQ_NONCE_LIFETIME) + 1);
    int late = check("GET /cpe HTTP/1.1\r\n" + digest_header("acs", "WLN-9.1.2", "pw", "/cpe", field(r1, "nonce")) +
                         "\r\n",
                     &c);
    // The status was kept in a variable so that the clock can be put back before the checks that
    // follow, which would otherwise run on shifted time.
    qv_clock_reset();
    EXPECT_EQ(late, 401);

    // Without a configured username nothing is accepted, with or without
    // an Authorization header.
    ASSERT_EQ(check("GET /cpe HTTP/1.1\r\n\r\n", &c, "", "", kUrl, &r1), 401);
    EXPECT_EQ(check("GET /cpe HTTP/1.1\r\n" + digest_header("", "WLN-9.1.2", "", "/cpe", field(r1, "nonce")) + "\r\n",
                    &c, "", ""),
              401);
    EXPECT_EQ(check("GET /cpe HTTP/1.1\r\n\r\n", &c, "", ""), 401);

    // A URL without a path: every GET is 404.
    EXPECT_EQ(check("GET / HTTP/1.1\r\n\r\n", &c, "acs", "pw", "http://10.0.0.5:7547"), 404);
}

TEST(ConnreqRequests, HeadersSplitAcrossReadsAndBareCrLineEnds)
{
    // A request larger than one read of the 1024-byte buffer: many headers
    // before the Authorization, lines ending in CR alone.
    connreq_challenge c;
    std::string r;
    ASSERT_EQ(check("GET /cpe HTTP/1.1\r\n\r\n", &c, "acs", "pw", kUrl, &r), 401);
    // The request line ends in a bare CR with the first filler header right behind it. The fillers
    // end in CR LF and add 10 * 44 + 50 * 45 = 2690 bytes, so Authorization starts at offset 2708,
    // beyond two full buffers of 1024.
    std::string req = "GET /cpe HTTP/1.1\r";
    for (int i = 0; i < 60; ++i)
        req += "X-Filler-" + std::to_string(i) + ": " + std::string(30, 'f') + "\r\n";
    req += digest_header("acs", "WLN-9.1.2", "pw", "/cpe", field(r, "nonce")) + "\r\n";
    EXPECT_EQ(check(req, &c), 204);
}

TEST(ConnreqHmac, Rfc2202AndTheKeyLengthBoundary)
{
    auto hex = [](const uint8_t* d) {
        char out[41];
        s2hex(d, out, 20);
        return std::string(out);
    };
    uint8_t out[20];
    // The pieces are hashed as if joined, 16 + 12 = 28 bytes, so the split must not change the
    // published digest. The lengths are given by hand and leave out the terminating zero.
    cwmp_hmac_piece p1{"what do ya want ", 16};
    cwmp_hmac_piece p2{"for nothing?", 12};
    ASSERT_EQ(_cwmp_hmac_sha1(out, "Jefe", 2, &p1, &p2), 0);
    EXPECT_EQ(hex(out), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");

    // A key of 64 bytes is used as it is, one of 65 bytes through its
    // digest (values from Python's hmac module).
    std::string k64(64, 'k');
    std::string k65(65, 'k');
    cwmp_hmac_piece data{"payload", 7};
    uint8_t a[20];
    ASSERT_EQ(cwmp_hmac_sha1_pieces(a, k65.c_str(), 1, &data), 0);
    EXPECT_EQ(hex(a), "0eb723fdd9df5bd04e9da92a357f08d67b246f16");
    ASSERT_EQ(cwmp_hmac_sha1_pieces(a, k64.c_str(), 1, &data), 0);
    EXPECT_EQ(hex(a), "a87c016e4e529aa58126fe021c573aa7b8ddafd4");
    // Empty key and no data; too many pieces.
    EXPECT_EQ(cwmp_hmac_sha1_pieces(a, "", 0, nullptr), 0);
    EXPECT_EQ(hex(a), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
    // The array is null here, so the count has to be refused before any piece is read.
    EXPECT_EQ(cwmp_hmac_sha1_pieces(a, "k", CWMP_HMAC_MAX_PIECES + 1, nullptr), -1);

    EXPECT_TRUE(cwmp_equal_secret("abc", "abc", 3));
    EXPECT_FALSE(cwmp_equal_secret("abc", "abd", 3));
}

// ---- the server in the engine against the test ACS's client -------------------

namespace {

// Runs the real listener on a free loopback port and drives it with the external client script.
// Tests call start_server() first, then client(), which connects to whatever the port member holds
// at that moment.
class ConnreqServer : public AgentSession {
protected:
    void start_server(const std::string& cwmp = "{}")
    {
        port = qvtest::freeLoopbackPort(SOCK_STREAM);
        // Port, username and password go into the store before the engine starts, so the listener
        // comes up on the chosen port.
        nvram_set("4518", std::to_string(port).c_str());
        nvram_set("4511", "acs");
        nvram_set("4512", "secret");
        cwmp::g_sys_timeouts.recv_ms = 5000;
        start(cwmp);
    }
    void TearDown() override
    {
        AgentSession::TearDown();
        // The receive timeout is a process-wide global that start_server() changed; it is set
        // again here so that later tests do not inherit the 5000 ms.
        cwmp::g_sys_timeouts = cwmp::sys_timeouts{30000, 30000, 5000};
    }

    // The test ACS's connection-request client; one entry per exchange.
    std::vector<Json> client(std::vector<std::string> args, int to_port = 0)
    {
        static int serial = 0;
        std::string log = std::string(qv_root()) + "/connreq-client-" + std::to_string(++serial) + ".log";
        std::vector<std::string> argv = {python(), server_script(), "connreq",
                                         "http://127.0.0.1:" + std::to_string(to_port ? to_port : port) + "/cpe"};
        argv.insert(argv.end(), args.begin(), args.end());
        int rc = run(argv, log);
        std::vector<Json> out;
        std::istringstream in(readFile(log));
        std::string line;
        // The client's output is mixed with other text, so only lines starting with '{' are
        // parsed, one exchange each and in order. A failing exit code is recorded without
        // stopping, and the exchanges read so far are still returned for the caller to compare.
        while (std::getline(in, line))
            if (!line.empty() && line[0] == '{')
                out.push_back(Json::parse(line));
        if (rc != 0)
            ADD_FAILURE() << "client exit " << rc << ": " << readFile(log);
        return out;
    }

    static std::vector<int> statuses(const std::vector<Json>& r)
    {
        std::vector<int> s;
        for (const auto& e : r)
            s.push_back(e["status"].i());
        return s;
    }

    int port = 0;
};

} // namespace

TEST_F(ConnreqServer, DigestRequestStartsASessionWithConnectionRequest)
{
    start_server();
    auto r = client({"--user", "acs", "--password", "secret"});
    ASSERT_EQ(statuses(r), (std::vector<int>{401, 204}));
    EXPECT_TRUE(hex13(r[0]["challenge"]["nonce"].s));
    EXPECT_TRUE(hex13(r[0]["challenge"]["opaque"].s));
    auto requests = acs->wait_requests(2);
    // One request is enough, because only the first is examined for its event. Comparing the whole
    // list of EventCode texts also proves that no other event came with it.
    ASSERT_GE(requests.size(), 1u);
    expect_all_valid(requests);
    EXPECT_EQ(texts(requests[0]["body"].s, "EventCode"), std::vector<std::string>{"6 CONNECTION REQUEST"});
    EXPECT_TRUE(log.has("Connection Request received"));
    // No password or digest response reaches the log.
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(ConnreqServer, RefusalsRaiseNoEvent)
{
    start_server();
    // Statuses are listed per exchange. A Digest client first collects a 401 challenge and then
    // answers it, hence the pairs; Basic and the requests refused for their method, path or length
    // end after one exchange.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<int> statuses;
    } cases[] = {
        {"wrong password", {"--user", "acs", "--password", "wrong"}, {401, 401}},
        {"wrong username", {"--user", "other", "--password", "secret"}, {401, 401}},
        {"Basic", {"--basic", "--user", "acs", "--password", "secret"}, {401}},
        {"no nc", {"--user", "acs", "--password", "secret", "--drop", "nc"}, {401, 401}},
        {"no cnonce", {"--user", "acs", "--password", "secret", "--drop", "cnonce"}, {401, 401}},
        {"stale nonce", {"--user", "acs", "--password", "secret", "--stale"}, {401, 401, 401}},
        {"POST", {"--method", "POST"}, {405}},
        {"other path", {"--target", "/other"}, {404}},
        {"query", {"--target", "/cpe?x=1"}, {404}},
        {"long request line", {"--target", "/" + std::string(1100, 'a')}, {400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statuses(client(c.args)), c.statuses);
    }
    EXPECT_FALSE(log.has("Connection Request received"));
    EXPECT_EQ(events_present(e) & CWMP_EVENT_CONNECTION_REQUEST, 0u);

    // A replayed Authorization: accepted once only.
    auto r = client({"--user", "acs", "--password", "secret", "--replay"});
    // The replay comes after the checks above because its middle exchange is accepted and logs the
    // very line they require to be absent.
    EXPECT_EQ(statuses(r), (std::vector<int>{401, 204, 401}));
    EXPECT_EQ(log.count("Connection Request received"), 1u);
}

TEST_F(ConnreqServer, NoUsernameRefusesAndASessionAnswers503)
{
    start_server();
    // No reload follows, so the username has to be read from the store for each request, unlike
    // the port, which needs cwmp_connreq_reload().
    nvram_set("4511", "");
    EXPECT_EQ(statuses(client({"--user", "acs", "--password", "secret"})), (std::vector<int>{401, 401}));
    EXPECT_EQ(statuses(client({"--user", "", "--password", ""})), (std::vector<int>{401, 401}));
    EXPECT_FALSE(log.has("Connection Request received"));

    nvram_set("4511", "acs");
    // Sets the flag by hand in place of a real session. The lone 503 shows that the request is
    // turned away before any challenge is issued.
    e->in_session = 1;
    EXPECT_EQ(statuses(client({"--user", "acs", "--password", "secret"})), (std::vector<int>{503}));
    e->in_session = 0;
    EXPECT_FALSE(log.has("Connection Request received"));
    EXPECT_EQ(events_present(e) & CWMP_EVENT_CONNECTION_REQUEST, 0u);
}

TEST_F(ConnreqServer, PortChangeRebindsTheListener)
{
    start_server();
    int old_port = port;
    port = qvtest::freeLoopbackPort(SOCK_STREAM);
    // With equal ports the check that the old one is closed would contradict the new listener.
    ASSERT_NE(port, old_port);
    nvram_set("4518", std::to_string(port).c_str());
    ASSERT_EQ(cwmp_connreq_reload(e), 0);
    // A POST needs no credentials and raises no event, so its 405 shows that the new port is
    // served without starting a session.
    EXPECT_EQ(statuses(client({"--method", "POST"})), (std::vector<int>{405}));
    // Nothing listens on the old port any more.
    EXPECT_FALSE(qvtest::loopbackPortListens(old_port));
    EXPECT_TRUE(log.has("Bind on " + std::to_string(port)));
}
