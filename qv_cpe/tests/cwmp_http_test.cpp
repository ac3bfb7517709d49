// HTTP client of the engine against the test ACS on loopback, and its
// authentication, cookie and TLS pieces.
// Covers: request framing (Content-Length up to the send area, chunked with
// "Expect: 100-continue" beyond it, a server that never sends 100);
// response bodies (Content-Length, chunked across many reads with peeks,
// until close, a remainder larger than the receive area, a remainder
// skipped by the next request); redirects (five followed, the sixth is the
// outcome, none without Location, https->http refused, credentials and
// cookies kept for the same origin and dropped for another scheme, host or
// port); refused answers (HTTP/1.0, a 600-character header line);
// "Connection:" handling (its keep-alive in any letter case); Digest (retry
// on a new connection, nc counting up from 00000001 for the nonce, also on
// a new connection, the challenge's opaque returned, fresh cnonce per line,
// a wrong password), Basic only over TLS, 403 repeated without
// Authorization; cookies, one that would overflow the store dropped while
// the request goes on; TLS name and trust checks
// (subjectAltName DNS and IP, CN fallback, wrong name, untrusted CA with and
// without verify logging, no CA); URL parsing; the cookie store and
// challenge parser; MD5; the certificate time printers.
// Not covered: certificate expiry and chain depth (no way to make such
// certificates with the openssl command here), the 30 s transport time-outs
// (lowered where a wait is needed).
#include "AcsServer.h"
#include "TestRoot.h"
#include "cwmp/cwmp.h"
#include "cwmp/http.h"
#include "cwmp/md5.h"
#include "cwmp/sys.h"
#include "cwmp/tls.h"
#include "cwmp_test_support.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>

#include <sys/stat.h>

using namespace cwmp;
using qvtest::AcsOptions;
using qvtest::AcsServer;
using qvtest::has_header;
using qvtest::header;

namespace {

// The result of mkdir is ignored because the directory is usually there already from an earlier
// test.
std::string work_dir()
{
    std::string d = qvtest::root() + "/acs";
    mkdir(d.c_str(), 0700);
    return d;
}

std::string certs_dir()
{
    // Goes through work_dir() so that the parent exists first, as mkdir makes only one level.
    std::string d = work_dir() + "/certs";
    mkdir(d.c_str(), 0700);
    return d;
}

// Repeats 37 bytes; sizeof counts the terminator, hence the minus 1. As 37 shares no factor with
// 700 or 8192, a lost or doubled chunk shifts the text and a comparison finds it. The test server
// fills its body_size answers with the same text.
std::string pattern(size_t n)
{
    static const char p[] = "0123456789abcdefghijklmnopqrstuvwxyz\n";
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += p[i % (sizeof p - 1)];
    return s;
}

// Joins the pieces into the server's script, one answer for each request in order. The pieces go
// in as they are, so each must already be a JSON object.
std::string answers(const std::vector<std::string>& list)
{
    std::string s = "{\"answers\": [";
    for (size_t i = 0; i < list.size(); ++i)
        s += (i ? ", " : "") + list[i];
    return s + "]}";
}

class Http : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The time-outs and the TLS settings are global. The first are saved here and put back in
        // TearDown; the second are cleared on both sides, so a test has a CA only if it installs
        // one itself.
        saved_ = g_sys_timeouts;
        c_ = new http_client();
        sys_ssl_config(0, nullptr, nullptr);
    }
    void TearDown() override
    {
        http_disconnect(c_);
        delete c_;
        g_sys_timeouts = saved_;
        sys_ssl_config(0, nullptr, nullptr);
    }

    std::unique_ptr<AcsServer> start(const AcsOptions& o)
    {
        auto s = std::make_unique<AcsServer>(work_dir(), o);
        // A function that returns a value cannot use ASSERT, so a failed start is only noted here.
        // That is why the tests check ok() again before they use the server.
        EXPECT_TRUE(s->ok());
        return s;
    }
    // Only names the files of a certificate; a test must have run make_certs before it starts a
    // server with them.
    AcsOptions tls_options(const std::string& cert)
    {
        AcsOptions o;
        o.tls_cert = certs_dir() + "/" + cert + ".pem";
        o.tls_key = certs_dir() + "/" + cert + ".key";
        return o;
    }
    void install_ca(const std::string& pem)
    {
        // The file is written where qv_path puts the name, while the TLS settings get the plain
        // name. Both must use the same path, or the client would look for its CA elsewhere. Verify
        // logging is switched on as well.
        std::string dst = qv_path("/tmp/cpe_cacert.pem");
        qv_make_parent_dirs(dst);
        qvtest::writeFile(dst, qvtest::readFile(certs_dir() + "/" + pem));
        sys_ssl_config(1, "/tmp/cpe_cacert.pem", nullptr);
    }

    // Sets the target but does not connect: the TLS tests expect 0 here even for servers whose
    // certificate is refused later, in post().
    int setup(const std::string& url, int method = HTTP_POST)
    {
        return http_setup(c_, "qvcpe", url.c_str(), method);
    }

    // One request: the body written in slices, then the whole answer read.
    // The result of http_send_end.
    int post(const std::string& body, std::string* answer = nullptr, size_t slice = 1000)
    {
        for (size_t i = 0; i < body.size(); i += slice) {
            int rc = http_send(c_, body.data() + i, static_cast<int>(std::min(slice, body.size() - i)));
            if (rc != 0) {
                // A failed write still closes the request, but the first error is what the caller
                // gets.
                http_send_end(c_);
                return rc;
            }
        }
        int rc = http_send_end(c_);
        if (rc == 0) {
            std::string got;
            // http_getch marks the end with 0, so this loop suits text only: a zero byte in a body
            // would end it early.
            for (int ch; (ch = http_getch(c_)) != 0;)
                got += static_cast<char>(ch);
            if (answer)
                *answer = got;
            rc = http_recv_end(c_);
        }
        return rc;
    }

    qvtest::LogCapture log;
    sys_timeouts saved_;
    http_client* c_ = nullptr;
};

// ---- request framing ----------------------------------------------------

TEST_F(Http, BodyUpToTheSendAreaGoesWithContentLengthLongerOnesChunkedAfter100Continue)
{
    // The limit is the send area of 8192 bytes. 8192 still goes out with a Content-Length; one
    // byte more makes chunks of 8192 and 1 and the closing 0. 20000 is twice 8192 plus 3616.
    struct Case {
        size_t size;
        bool chunked;
        std::vector<int> chunks;
    } cases[] = {
        {100, false, {}},
        {8192, false, {}},
        {8193, true, {8192, 1, 0}},
        {20000, true, {8192, 8192, 3616, 0}},
    };
    auto s = start(AcsOptions());
    ASSERT_TRUE(s->ok());
    // One server takes all four cases, so n is the running number of requests and back() is the
    // one just made.
    size_t n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.size);
        ASSERT_EQ(0, setup(s->url()));
        c_->soap_action = "cwmp:Inform";
        std::string body = pattern(k.size);
        // Slices of 777 do not line up with 8192: ten make 7770 and the eleventh crosses the end
        // of the send area, so one write has to be split over two chunks.
        ASSERT_EQ(0, post(body, nullptr, 777));
        auto r = s->wait_requests(++n);
        ASSERT_EQ(n, r.size());
        const auto& q = r.back();
        EXPECT_EQ(body, q["body"].s);
        EXPECT_EQ("text/xml; charset=utf-8", header(q, "Content-Type"));
        EXPECT_EQ("cwmp:Inform", header(q, "SOAPAction"));
        EXPECT_EQ("qvcpe (3.2.3)", header(q, "User-Agent"));
        EXPECT_EQ("127.0.0.1:" + std::to_string(s->port()), header(q, "Host"));
        EXPECT_EQ("HTTP/1.1", q["version"].s);
        EXPECT_EQ(k.chunked, q["chunked"].b);
        EXPECT_EQ(k.chunked, q["expect"].b);
        EXPECT_EQ(k.chunked, q["continue_sent"].b);
        if (k.chunked) {
            EXPECT_EQ("chunked", header(q, "Transfer-Encoding"));
            // The two ways to frame a body exclude each other: a chunked request must not carry a
            // Content-Length too.
            EXPECT_FALSE(has_header(q, "Content-Length"));
            std::vector<int> sizes;
            for (auto& v : q["chunk_sizes"].a)
                sizes.push_back(v.i());
            EXPECT_EQ(k.chunks, sizes);
        } else {
            EXPECT_EQ(std::to_string(k.size), header(q, "Content-Length"));
            EXPECT_FALSE(has_header(q, "Expect"));
        }
    }
    // Two of the four cases are chunked, and each of them sees the interim answer once.
    EXPECT_EQ(2u, log.count("100-Continue!"));
}

TEST_F(Http, EmptyPostCarriesLengthZeroAndNoSoapAction)
{
    auto s = start(AcsOptions());
    ASSERT_TRUE(s->ok());
    ASSERT_EQ(0, setup(s->url()));
    // With an empty body post() makes no http_send call at all, so http_send_end alone has to
    // produce a complete request.
    ASSERT_EQ(0, post(""));
    auto r = s->wait_requests(1);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("POST", r[0]["method"].s);
    EXPECT_EQ("/acs", r[0]["path"].s);
    EXPECT_EQ("0", header(r[0], "Content-Length"));
    EXPECT_EQ("text/xml; charset=utf-8", header(r[0], "Content-Type"));
    // The header depends on soap_action, which this test leaves unset.
    EXPECT_FALSE(has_header(r[0], "SOAPAction"));
    EXPECT_FALSE(has_header(r[0], "Authorization"));
    EXPECT_FALSE(has_header(r[0], "Cookie"));
}

TEST_F(Http, ServerThatNeverSends100ContinueGetsTheChunksAfterTheWait)
{
    // Long enough for any answer of the server, short for a test.
    g_sys_timeouts.recv_ms = 2000;
    auto s = start([] {
        AcsOptions o;
        o.script = answers({R"({"status": 200, "no_continue": true})"});
        return o;
    }());
    ASSERT_TRUE(s->ok());
    ASSERT_EQ(0, setup(s->url()));
    // Over 8192 bytes, so the request is chunked and the client has to wait for the 100 that does
    // not come.
    std::string body = pattern(20000);
    ASSERT_EQ(0, post(body));
    EXPECT_TRUE(log.has("Server has not responded with 100-continue. Proceed with sending data."));
    auto r = s->wait_requests(1);
    ASSERT_EQ(1u, r.size());
    EXPECT_FALSE(r[0]["continue_sent"].b);
    // Giving up the wait costs no data: the server never sent its 100 and still gets all 20000
    // bytes.
    EXPECT_EQ(body, r[0]["body"].s);
}

// ---- response bodies ------------------------------------------------------

TEST_F(Http, ChunkedAnswerArrivingInManyReadsIsDeliveredWithoutSizeLinesAndPeekable)
{
    auto s = start([] {
        AcsOptions o;
        // Makes 29 chunks, the last one of 400 bytes, with a pause after each so that the client
        // needs many reads.
        o.script = answers({R"({"chunked": true, "body_size": 20000, "chunk_size": 700, "chunk_delay": 0.002})"});
        return o;
    }());
    ASSERT_TRUE(s->ok());
    ASSERT_EQ(0, setup(s->url()));
    ASSERT_EQ(0, http_send_end(c_));
    const std::string expected = pattern(20000);
    size_t i = 0;
    for (; i < expected.size(); ++i) {
        // Peeks now and then, and at each place near the end of a chunk: from offset 691 the
        // eighth byte on is still the last of its chunk, from 692 it lies in the next. The peek
        // must then get past a size line. The first condition keeps the index inside the body.
        if (i + 8 < expected.size() && (i % 97 == 0 || i % 700 > 690)) {
            // Looks 8 bytes ahead without using anything up: the http_getch below must still
            // return the byte at i.
            ASSERT_EQ(static_cast<unsigned char>(expected[i + 8]), http_hintp(c_, 8)) << "at " << i;
        }
        int ch = http_getch(c_);
        ASSERT_EQ(static_cast<unsigned char>(expected[i]), ch) << "at " << i;
    }
    // After the last chunk the client reports the end with 0, and no part of the closing chunk
    // shows up as data.
    EXPECT_EQ(0, http_getch(c_));
    EXPECT_EQ(0, http_recv_end(c_));
    // The connection stays usable for the next message.
    ASSERT_EQ(0, post(""));
    auto r = s->wait_requests(2);
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(r[0]["conn"].i(), r[1]["conn"].i());
}

TEST_F(Http, BodyEndings)
{
    auto s = start([] {
        AcsOptions o;
        o.script = answers({
            R"({"body_size": 30000})",                              // read 10 bytes: too much left
            R"({"body_size": 12000})",                              // read 5000: the rest fits
            R"({"body_size": 100})",                                // not read at all
            R"({"body_size": 5000, "no_content_length": true, "close": true})", // until close
        });
        return o;
    }());
    ASSERT_TRUE(s->ok());
    ASSERT_EQ(0, setup(s->url()));

    ASSERT_EQ(0, http_send_end(c_));
    char buf[10];
    EXPECT_EQ(10, http_recv(c_, buf, sizeof buf));
    // Ten of 30000 bytes are read, and the rest is more than the receive area takes. That is
    // reported as a failure with a status of its own, so a caller can tell it from a transport
    // error.
    EXPECT_EQ(-1, http_recv_end(c_));
    EXPECT_EQ(HTTP_STATUS_RECV_OVERFLOW, c_->last_status);
    EXPECT_TRUE(log.has("Recv buffer exceeded. Dropping"));

    ASSERT_EQ(0, http_send_end(c_));
    std::string part(5000, 0);
    // Leaves 7000 of the 12000 bytes unread. That much still fits, so ending the message succeeds
    // and the rest is thrown away.
    EXPECT_EQ(5000, http_recv(c_, &part[0], 5000));
    EXPECT_EQ(pattern(5000), part);
    EXPECT_EQ(0, http_recv_end(c_));

    ASSERT_EQ(0, http_send_end(c_)); // its body is skipped by the next request
    std::string got;
    ASSERT_EQ(0, post("", &got));
    // Had any of the unread 100 bytes stayed behind, they would come out in front of this body.
    // With neither a length nor chunks, the body ends when the server closes.
    EXPECT_EQ(pattern(5000), got);

    auto r = s->wait_requests(4);
    ASSERT_EQ(4u, r.size());
    // All four requests share one connection, even the one after the overflow, so the large
    // remainder neither costs the connection nor spoils the next answer.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(r[0]["conn"].i(), r[i]["conn"].i()) << "request " << i;
}

// ---- redirects ----------------------------------------------------------------

TEST_F(Http, RedirectChains)
{
    // Makes n redirects to /r1 up to /rn on the same server. "{port}" stays in the text for the
    // server to fill in, as the port is not known before it starts.
    auto moved = [](int n) {
        std::vector<std::string> list;
        for (int i = 1; i <= n; ++i)
            list.push_back(R"({"status": 302, "headers": [["Location", "http://127.0.0.1:{port}/r)" +
                           std::to_string(i) + R"("]]})");
        return list;
    };
    struct Case {
        const char* name;
        std::vector<std::string> script;
        int result;
        int last_status;
        // Six redirects and five lead to the same six requests, /acs and /r1 to /r5. The
        // difference is the last answer: a sixth 302 is not followed and becomes the result, while
        // otherwise /r5 is answered normally and the status ends at 0.
        size_t requests;
        const char* last_path;
    } cases[] = {
        {"six redirects: the sixth is the outcome", moved(6), -1, 302, 6, "/r5"},
        {"five redirects, then an answer", moved(5), 0, 0, 6, "/r5"},
        {"a redirect without Location", {R"({"status": 301})"}, -1, 301, 1, "/acs"},
        {"307", {R"({"status": 307, "headers": [["Location", "http://localhost:{port}/t"]]})"}, 0, 0, 2, "/t"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The count of "HTTP client moved to" below is for one case, so lines of the case before
        // must go.
        log.clear();
        AcsOptions o;
        o.script = answers(k.script);
        auto s = start(o);
        ASSERT_TRUE(s->ok());
        ASSERT_EQ(0, setup(s->url()));
        EXPECT_EQ(k.result, post("<x/>"));
        EXPECT_EQ(k.last_status, c_->last_status);
        auto r = s->wait_requests(k.requests);
        ASSERT_EQ(k.requests, r.size());
        EXPECT_EQ(k.last_path, r.back()["path"].s);
        // The body is sent again in full at every stop, also after a 302, for which some clients
        // switch to a GET without a body.
        for (auto& q : r)
            EXPECT_EQ("<x/>", q["body"].s);
        EXPECT_EQ(std::min<size_t>(k.requests - 1, 5), log.count("HTTP client moved to"));
        http_disconnect(c_);
    }
}

TEST_F(Http, CredentialsAndCookiesStayWithTheirOrigin)
{
    ASSERT_TRUE(qvtest::make_certs(certs_dir()));
    install_ca("ca.pem");
    auto other_port = start(AcsOptions());
    auto other_scheme = start(tls_options("server"));
    ASSERT_TRUE(other_port->ok() && other_scheme->ok());
    struct Case {
        const char* name;
        AcsServer* target;
    } cases[] = {{"another port", other_port.get()}, {"another scheme", other_scheme.get()}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Counted beforehand, so that only the request caused by this case is looked at.
        size_t before = k.target->requests().size();
        AcsOptions o;
        o.cookie = "ID=7f";
        // One answer for each request: the first plain, the second moving to /other on the same
        // server, the third answering there, the fourth moving to the target. Three posts thus
        // make four requests here and one at the target.
        o.script = answers({
            R"({"status": 200})",
            R"({"status": 302, "headers": [["Location", "http://127.0.0.1:{port}/other"]]})",
            R"({"status": 200})",
            R"({"status": 302, "headers": [["Location", ")" + k.target->url("/away", "localhost") + R"("]]})",
        });
        auto s = start(o);
        ASSERT_TRUE(s->ok());
        ASSERT_EQ(0, setup(s->url()));
        http_authsetup(c_, "cpe", "pw");
        // As after a Digest challenge earlier in the session.
        c_->auth = HTTP_AUTH_DIGEST;
        strcpy(c_->realm, "QV ACS");
        strcpy(c_->nonce, "0123abcd");

        ASSERT_EQ(0, post("1"));
        ASSERT_EQ(0, post("2")); // moved within the same origin
        ASSERT_EQ(0, post("3")); // moved to another origin
        auto r = s->wait_requests(4);
        ASSERT_EQ(4u, r.size());
        EXPECT_TRUE(has_header(r[0], "Authorization"));
        // The cookie arrives with the first answer, so it can only be sent from the second request
        // on.
        EXPECT_FALSE(has_header(r[0], "Cookie"));
        EXPECT_EQ("/other", r[2]["path"].s);
        EXPECT_EQ("2", r[2]["body"].s);
        for (int i = 1; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ("Version=1;ID=7f;Path=/", header(r[i], "Cookie"));
            EXPECT_TRUE(has_header(r[i], "Authorization"));
        }
        // The Digest line covers the path, so following a redirect means computing it anew;
        // sending the old line again would name /acs.
        EXPECT_NE(std::string::npos, header(r[2], "Authorization").find("uri=\"/other\""));

        auto t = k.target->wait_requests(before + 1);
        ASSERT_EQ(before + 1, t.size());
        EXPECT_EQ("/away", t.back()["path"].s);
        EXPECT_EQ("3", t.back()["body"].s);
        // The body goes along to the other origin, but neither the credentials nor the cookie may.
        EXPECT_FALSE(has_header(t.back(), "Authorization"));
        EXPECT_FALSE(has_header(t.back(), "Cookie"));
        http_disconnect(c_);
    }
}

TEST_F(Http, CookieThatWouldOverflowTheStoreIsDroppedAndTheRequestGoesOn)
{
    // Each cookie fits a header line and the store alone; together they do
    // not: the second is dropped with a warning and its answer still counts.
    const std::string a = "A=" + std::string(300, 'a');
    const std::string b = "B=" + std::string(300, 'b');
    AcsOptions o;
    o.script = answers({R"({"headers": [["Set-Cookie", ")" + a + R"("]]})",
                        R"({"status": 200, "body": "kept", "headers": [["Set-Cookie", ")" + b + R"("]]})",
                        R"({"status": 200})"});
    auto s = start(o);
    ASSERT_TRUE(s->ok());
    ASSERT_EQ(0, setup(s->url()));
    ASSERT_EQ(0, post("1"));
    std::string answer;
    ASSERT_EQ(0, post("2", &answer));
    EXPECT_EQ("kept", answer);
    ASSERT_EQ(0, post("3"));
    auto r = s->wait_requests(3);
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ("Version=1;" + a, header(r[1], "Cookie"));
    // The third request still sends the first cookie whole: the one that did not fit has not
    // damaged the store.
    EXPECT_EQ("Version=1;" + a, header(r[2], "Cookie"));
    EXPECT_EQ(r[0]["conn"].i(), r[2]["conn"].i()) << "the connection was kept";
    EXPECT_TRUE(log.has("WARNING [http_auth.cpp:"));
    EXPECT_TRUE(log.has("]: Not enough space to store the cookie"));
    // A dropped cookie must not count as a bad header, since that would fail the whole answer, as
    // the "bad Content-Length" case of MalformedAnswersFailCleanly shows.
    EXPECT_FALSE(log.has("Header handling error"));
}

TEST_F(Http, HttpsRedirectToPlainHttpIsRefused)
{
    ASSERT_TRUE(qvtest::make_certs(certs_dir()));
    install_ca("ca.pem");
    auto plain = start(AcsOptions());
    ASSERT_TRUE(plain->ok());
    AcsOptions o = tls_options("server");
    o.script = answers({R"({"status": 302, "headers": [["Location", ")" + plain->url("/plain") + R"("]]})"});
    auto s = start(o);
    ASSERT_TRUE(s->ok());
    ASSERT_EQ(0, setup(s->url("/acs", "localhost")));
    EXPECT_NE(0, post("<x/>"));
    // -1 and not 302: the refusal counts as a failed exchange, not as an answer of the ACS.
    EXPECT_EQ(-1, c_->last_status);
    EXPECT_TRUE(log.has("Redirect from https to http refused"));
    EXPECT_EQ(1u, s->wait_requests(1).size());
    // The plain server's record shows that the refusal came before any request was sent in the
    // clear.
    EXPECT_EQ(0u, plain->requests().size());
}

// ---- refused answers and Connection -----------------------------------------

TEST_F(Http, MalformedAnswersFailCleanly)
{
    struct Case {
        const char* name;
        // Sent by the server byte for byte in place of a built answer, which allows broken status
        // lines and heads that stop halfway.
        std::string raw;
        const char* message;
    } cases[] = {
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", "No HTTP/1.1 response message"},
        {"600-character header line", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(600, 'a') + "\r\nContent-Length: 0\r\n\r\n",
         "Header reading error"},
        {"status below 100", "HTTP/1.1 099 Odd\r\n\r\n", "No HTTP/1.1 response message"},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", "Header reading error"},
        {"nothing", "", "HTTP receiving error"},
        {"bad Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", "Header handling error on header"},
        {"CR inside a header", "HTTP/1.1 200 OK\r\nX-A: a\rInjected: b\r\n\r\n", "Header reading error"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        log.clear();
        AcsOptions o;
        // Quoting makes the raw bytes a JSON string, so carriage returns and line feeds survive
        // the trip through the script.
        o.script = answers({"{\"raw\": " + qvtest::quote(k.raw) + "}"});
        auto s = start(o);
        ASSERT_TRUE(s->ok());
        ASSERT_EQ(0, setup(s->url()));
        EXPECT_EQ(-1, post("<x/>"));
        EXPECT_EQ(-1, c_->last_status);
        EXPECT_TRUE(log.has(k.message));
        EXPECT_EQ(0, cwmp_get_connect_state());
        // The client is usable again: the next request gets a new connection.
        ASSERT_EQ(0, post("<y/>"));
        auto r = s->wait_requests(2);
        ASSERT_EQ(2u, r.size());
        // After a malformed answer nobody knows where the next message would begin, so the old
        // connection must not be used again.
        EXPECT_NE(r[0]["conn"].i(), r[1]["conn"].i());
        http_disconnect(c_);
    }
}

TEST_F(Http, ConnectionHeaderDecidesWhetherTheNextMessageReusesTheConnection)
{
    // Without the header the connection is kept, which is the rule in HTTP/1.1. Only "close" ends
    // it, and the case of the letters makes no difference for either value.
    struct Case {
        const char* value; // nullptr: no Connection header
        bool reused;
    } cases[] = {{nullptr, true},    {"Keep-Alive", true}, {"keep-alive", true},
                 {"KEEP-ALIVE", true}, {"close", false},     {"Close", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.value ? k.value : "(none)");
        AcsOptions o;
        o.script = answers({k.value ? std::string(R"({"headers": [["Connection", ")") + k.value + "\"]]}"
                                    : std::string("{}")});
        auto s = start(o);
        ASSERT_TRUE(s->ok());
        ASSERT_EQ(0, setup(s->url()));
        ASSERT_EQ(0, post("1"));
        ASSERT_EQ(0, post("2"));
        auto r = s->wait_requests(2);
        ASSERT_EQ(2u, r.size());
        EXPECT_EQ(k.reused, r[0]["conn"].i() == r[1]["conn"].i());
        http_disconnect(c_);
    }
}

// ---- authentication -----------------------------------------------------------

TEST_F(Http, DigestRetriesOnceOnANewConnectionAndThenAuthenticatesEveryMessage)
{
    const std::string secret = "s3cr3t-Pass";
    AcsOptions o;
    o.auth = "digest";
    o.password = secret;
    auto s = start(o);
    ASSERT_TRUE(s->ok());
    ASSERT_EQ(0, setup(s->url()));
    http_authsetup(c_, "cpe", secret.c_str());
    ASSERT_EQ(0, post(pattern(20000))); // chunked: the 401 comes instead of 100
    ASSERT_EQ(0, post("<b/>"));
    // Drops the connection but not the challenge: the next request must authenticate at once,
    // without another 401, and go on counting.
    http_disconnect(c_); // the nonce goes on over a new connection
    ASSERT_EQ(0, post("<c/>"));
    auto r = s->wait_requests(4);
    // Three posts make four requests: the first without credentials is answered with 401, then
    // come its repeat and the two that follow.
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ(401, r[0]["answer_status"].i());
    EXPECT_FALSE(has_header(r[0], "Authorization"));
    EXPECT_NE(r[0]["conn"].i(), r[1]["conn"].i());
    EXPECT_EQ(r[1]["conn"].i(), r[2]["conn"].i());
    EXPECT_NE(r[2]["conn"].i(), r[3]["conn"].i());
    // Each request with the nonce counts up and returns the challenge's
    // opaque (the ACS checks both).
    const char* const counts[] = {"00000001", "00000002", "00000003"};
    for (int i = 1; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(r[i]["auth"]["valid"].b);
        EXPECT_EQ(counts[i - 1], r[i]["auth"]["nc"].s);
        EXPECT_TRUE(r[i]["auth"]["opaque_ok"].b) << header(r[i], "Authorization");
        EXPECT_TRUE(r[i]["auth"]["nc_ok"].b);
        EXPECT_EQ(r[1]["auth"]["nonce"].s, r[i]["auth"]["nonce"].s);
        EXPECT_EQ(16u, r[i]["auth"]["cnonce"].s.size());
        // A position of 0 means that the header starts with exactly this text, in this order.
        EXPECT_EQ(0u, header(r[i], "Authorization").find("Digest username=\"cpe\", realm=\"QV ACS\", nonce=\""));
    }
    // The first attempt was cut off by the 401, so the client must have kept or rebuilt all 20000
    // bytes for the repeat.
    EXPECT_EQ(pattern(20000), r[1]["body"].s);
    EXPECT_NE(r[1]["auth"]["cnonce"].s, r[2]["auth"]["cnonce"].s);
    // Neither the password nor a response digest reaches the log.
    std::string response = header(r[1], "Authorization");
    // The text response=" is 10 characters long and is followed by an MD5 digest of 32 hex digits.
    response = response.substr(response.find("response=\"") + 10, 32);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.find(secret)) << line;
        EXPECT_EQ(std::string::npos, line.find(response)) << line;
    }
}

TEST_F(Http, SecondRejectionIsTheOutcome)
{
    AcsOptions o;
    o.auth = "digest";
    o.password = "right";
    auto s = start(o);
    ASSERT_TRUE(s->ok());
    ASSERT_EQ(0, setup(s->url()));
    http_authsetup(c_, "cpe", "wrong");
    EXPECT_NE(0, post("<a/>"));
    EXPECT_EQ(401, c_->last_status);
    // Waiting shows that at least two requests came: the first attempt and one repeat with
    // credentials. The exact count after stop() shows that no third followed, so a wrong password
    // cannot cause an endless loop.
    EXPECT_EQ(2u, s->wait_requests(2).size());
    s->stop(); // the record is complete once the server has ended
    EXPECT_EQ(2u, s->requests().size());
}

TEST_F(Http, BasicGoesOnlyOverTls)
{
    ASSERT_TRUE(qvtest::make_certs(certs_dir()));
    install_ca("ca.pem");
    // Plain HTTP: the Basic challenge is not answered.
    AcsOptions plain;
    plain.auth = "basic";
    auto p = start(plain);
    ASSERT_TRUE(p->ok());
    ASSERT_EQ(0, setup(p->url()));
    http_authsetup(c_, "cpe", "");
    EXPECT_NE(0, post("<a/>"));
    EXPECT_EQ(401, c_->last_status);
    EXPECT_TRUE(log.has("Basic authentication is not sent over plain HTTP"));
    p->stop(); // the record is complete once the server has ended
    auto r = p->requests();
    ASSERT_EQ(1u, r.size());
    EXPECT_FALSE(has_header(r[0], "Authorization"));
    http_disconnect(c_);
    // The same client goes on to the TLS half, which has to begin without a method so that its
    // first request draws a 401.
    c_->auth = HTTP_AUTH_NONE; // as at the end of a session

    // Over TLS, with a cookie: an empty password sends base64("cpe:").
    AcsOptions o = tls_options("server");
    o.auth = "basic";
    o.cookie = "SID=42";
    auto s = start(o);
    ASSERT_TRUE(s->ok());
    ASSERT_EQ(0, setup(s->url("/acs", "localhost")));
    http_authsetup(c_, "cpe", "");
    ASSERT_EQ(0, post("<a/>"));
    ASSERT_EQ(0, post("<b/>"));
    r = s->wait_requests(3);
    // The 401, its repeat and the second post. The last one is valid straight away, so Basic, once
    // accepted, is sent without being asked for again.
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ(401, r[0]["answer_status"].i());
    EXPECT_EQ("Basic Y3BlOg==", header(r[1], "Authorization"));
    EXPECT_TRUE(r[1]["auth"]["valid"].b);
    EXPECT_TRUE(r[2]["auth"]["valid"].b);
    EXPECT_EQ("Version=1;SID=42;Path=/", header(r[2], "Cookie"));
    EXPECT_TRUE(r[2]["tls"].b);
}

TEST_F(Http, ForbiddenIsRepeatedOnceWithoutAuthorization)
{
    AcsOptions o;
    o.script = answers({R"({"status": 403})", R"({"status": 200})"});
    auto s = start(o);
    ASSERT_TRUE(s->ok());
    ASSERT_EQ(0, setup(s->url()));
    http_authsetup(c_, "cpe", "pw");
    // A method and nonce set by hand give the first request an Authorization line, which is what
    // the repeat after the 403 has to leave out.
    c_->auth = HTTP_AUTH_DIGEST;
    strcpy(c_->nonce, "n1");
    ASSERT_EQ(0, post("<a/>"));
    auto r = s->wait_requests(2);
    ASSERT_EQ(2u, r.size());
    EXPECT_TRUE(has_header(r[0], "Authorization"));
    EXPECT_FALSE(has_header(r[1], "Authorization"));
    EXPECT_NE(r[0]["conn"].i(), r[1]["conn"].i());
}

// ---- TLS ----------------------------------------------------------------------

TEST_F(Http, TlsConnectsOnlyWhenTheCertificateNamesTheHostAndIsTrusted)
{
    ASSERT_TRUE(qvtest::make_certs(certs_dir()));
    // The servers run through all cases, so that at the end each one's record can be compared with
    // the number of connections that should have succeeded.
    std::map<std::string, std::unique_ptr<AcsServer>> servers;
    for (const char* cert : {"server", "wrong", "cnonly", "untrusted"}) {
        servers[cert] = start(tls_options(cert));
        ASSERT_TRUE(servers[cert]->ok());
    }
    struct Case {
        const char* cert;
        const char* host;
        const char* ca; // nullptr: none configured
        int verify;
        bool ok;
        const char* message;
    } cases[] = {
        {"server", "localhost", "ca.pem", 1, true, "SSL connection established"},
        {"server", "127.0.0.1", "ca.pem", 1, true, "SSL connection established"},
        {"server", "localhost", "ca.pem", 0, true, "SSL connection established"},
        {"cnonly", "localhost", "ca.pem", 1, true, "SSL connection established"},
        {"wrong", "localhost", "ca.pem", 1, false,
         "Certificate CN(wrong.example) doesn't match ACS URL hostname part(localhost)"},
        {"wrong", "127.0.0.1", "ca.pem", 1, false, "doesn't match ACS URL hostname part(127.0.0.1)"},
        {"cnonly", "127.0.0.1", "ca.pem", 1, false, "Certificate CN(localhost) doesn't match"},
        {"untrusted", "localhost", "ca.pem", 1, false, "Verification of SSL certificate failed"},
        {"untrusted", "localhost", "ca.pem", 0, false, "Couldn't connect BIO"},
        {"server", "localhost", nullptr, 0, false, "Couldn't connect BIO"},
    };
    std::map<std::string, size_t> accepted; // requests each server must have seen
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.cert) + " as " + k.host + (k.ca ? "" : " without CA") +
                     (k.verify ? " verify" : ""));
        log.clear();
        if (k.ca) {
            install_ca(k.ca);
            // Has to follow install_ca, which always sets verify to 1; this puts in the value of
            // the case.
            sys_ssl_config(k.verify, "/tmp/cpe_cacert.pem", nullptr);
        } else {
            sys_ssl_config(0, nullptr, nullptr);
        }
        AcsServer& s = *servers[k.cert];
        ASSERT_EQ(0, setup(s.url("/acs", k.host)));
        int rc = post("<x/>");
        EXPECT_EQ(k.ok, rc == 0);
        EXPECT_TRUE(log.has(k.message));
        if (k.verify && !k.ok && std::string(k.cert) == "untrusted") {
            EXPECT_TRUE(log.has("verify error:num="));
        }
        if (k.verify) {
            EXPECT_TRUE(log.has("SSL depth=0"));
        }
        // Refused cases add 0, so a server that only ever appears in those is expected to have
        // seen no request at all.
        accepted[k.cert] += k.ok ? 1 : 0;
        http_disconnect(c_);
    }
    // No request reached a server whose certificate was refused: each
    // server's record, complete once it has ended, holds only the accepted
    // ones.
    for (auto& [cert, server] : servers) {
        SCOPED_TRACE(cert);
        server->stop();
        EXPECT_EQ(accepted[cert], server->requests().size());
    }
}

TEST_F(Http, PeerGoneWhileWritingFailsTheRequestNotTheProcess)
{
    ASSERT_TRUE(qvtest::make_certs(certs_dir()));
    install_ca("ca.pem");
    // The server answers as if it kept the connection, then drops it.
    const std::string quiet_close = R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"})";
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "TCP");
        AcsOptions o = tls ? tls_options("server") : AcsOptions();
        o.script = answers({quiet_close, quiet_close, quiet_close});
        auto s = start(o);
        ASSERT_TRUE(s->ok());
        ASSERT_EQ(0, setup(s->url("/acs", "localhost")));
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(0, post("<a/>"));
            // The server has closed its side of this connection.
            ASSERT_TRUE(qvtest::eventually([&] {
                size_t closed = 0;
                for (const auto& e : s->records())
                    closed += e["event"].s == "closed";
                // Each round must add exactly one closed connection. Without this wait the large
                // post could go out before the server has closed, and would then not meet a dead
                // connection.
                return closed == static_cast<size_t>(i + 1);
            }));
            // Stays below the 8192 of the send area, so it goes out with a Content-Length and does
            // not stop to wait for a 100 first.
            std::string big = pattern(8000);
            // Writing to a socket whose peer has gone raises SIGPIPE, which by default ends the
            // process. The test passes only if the client turns that into an error result.
            EXPECT_NE(0, post(big));
            // The next message opens a new connection.
        }
        http_disconnect(c_);
    }
}

TEST(TlsTime, CertificateTimesPrintAsOneLine)
{
    qvtest::LogCapture log;
    // UTCTIME has two-digit years: 00 to 49 belong to 20xx and 50 to 99 to 19xx, so 49 prints as
    // 2049 and 50 as 1950. Missing seconds print as 00, "GMT" appears only with the closing Z, and
    // month 13, a text that is too short or another type gives "Bad time value".
    struct Case {
        int type;
        const char* text;
        const char* line;
    } cases[] = {
        {V_ASN1_UTCTIME, "490630235959Z", "Jun 30 23:59:59 2049 GMT"},
        {V_ASN1_UTCTIME, "500101000000Z", "Jan  1 00:00:00 1950 GMT"},
        {V_ASN1_UTCTIME, "4906302359Z", "Jun 30 23:59:00 2049 GMT"},
        {V_ASN1_UTCTIME, "491330235959Z", "Bad time value"},
        {V_ASN1_UTCTIME, "4906", "Bad time value"},
        {V_ASN1_GENERALIZEDTIME, "20491231235958Z", "Dec 31 23:59:58 2049 GMT"},
        {V_ASN1_GENERALIZEDTIME, "204912312359", "Dec 31 23:59:00 2049"},
        {V_ASN1_OCTET_STRING, "490630235959Z", "Bad time value"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        log.clear();
        ASN1_STRING* t = ASN1_STRING_type_new(k.type);
        // A length of -1 makes OpenSSL take the length of the C string.
        ASN1_STRING_set(t, k.text, -1);
        cpe_ASN1_TIME_print(t);
        ASN1_STRING_free(t);
        auto lines = log.lines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].find(std::string("]: ") + k.line)) << lines[0];
        // Compares everything after the prefix, so anything printed behind the time would be
        // noticed; the find above accepts extra text.
        EXPECT_EQ(k.line, lines[0].substr(lines[0].find("]: ") + 3));
    }
}

// ---- URL, cookies, challenges, MD5 -------------------------------------------------

TEST(HttpUrl, Parsing)
{
    qvtest::LogCapture log;
    // A missing port, or 0, becomes the scheme's own: 80 or 443. The scheme must be in lower case,
    // and a colon must be followed by digits alone. Spaces and line breaks are refused because the
    // path goes into the request line, which they would split.
    struct Case {
        const char* url;
        bool ok;
        int plain;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"http://acs.example.com/acs", true, 1, "acs.example.com", 80, "/acs"},
        {"https://acs.example.com:8443/cwmp?x=1&y=2", true, 0, "acs.example.com", 8443, "/cwmp?x=1&y=2"},
        {"https://10.0.0.1", true, 0, "10.0.0.1", 443, "/"},
        {"http://h:7547", true, 1, "h", 7547, "/"},
        {"http://h:0/", true, 1, "h", 80, "/"},
        {"ftp://h/", false, 0, "", 0, ""},
        {"HTTP://h/", false, 0, "", 0, ""},
        {"http://", false, 0, "", 0, ""},
        {"http://h:99999/", false, 0, "", 0, ""},
        {"http://h:/", false, 0, "", 0, ""},
        {"http://h:80x/", false, 0, "", 0, ""},
        {"http://user@h/", false, 0, "", 0, ""},
        {"http://h/a b", false, 0, "", 0, ""},
        {"http://h/a\r\nX: y", false, 0, "", 0, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.url);
        http_endpoint ep;
        ASSERT_EQ(k.ok ? 0 : -1, http_parse_url(k.url, &ep));
        if (!k.ok)
            continue;
        EXPECT_EQ(k.plain, ep.plain);
        EXPECT_STREQ(k.host, ep.host);
        EXPECT_EQ(k.port, ep.port);
        EXPECT_STREQ(k.path, ep.path);
    }
    // Both sides of each limit: a host may have 63 characters, and a path 127 with its leading
    // slash, so 126 letters pass and 127 fail. Longer input is refused, not cut.
    std::string host63(63, 'h'), host64(64, 'h');
    http_endpoint ep;
    EXPECT_EQ(0, http_parse_url(("http://" + host63 + "/").c_str(), &ep));
    EXPECT_EQ(-1, http_parse_url(("http://" + host64 + "/").c_str(), &ep));
    EXPECT_EQ(0, http_parse_url(("http://h/" + std::string(126, 'p')).c_str(), &ep));
    EXPECT_EQ(-1, http_parse_url(("http://h/" + std::string(127, 'p')).c_str(), &ep));

    auto c = std::make_unique<http_client>();
    EXPECT_EQ(-1, http_setup(c.get(), nullptr, "gopher://x/", HTTP_POST));
    EXPECT_TRUE(log.has("Unknown protocol"));
    EXPECT_TRUE(log.has("Invalid enpoint name gopher://x/"));
}

TEST(HttpCookies, Store)
{
    qvtest::LogCapture log;
    // 417 characters long. Replacing "ID=1" by a value of 200 characters would make it 616, beyond
    // the store's 511. It is declared before the cases because they keep a bare pointer to its
    // text.
    const std::string with_z = "Version=1;ID=1;Z=" + std::string(400, 'z');
    struct Step {
        // Selects the form of the stored pieces: with 1, Version and Path get a "$" in front,
        // while the cookie's own name stays as it is.
        int cookie2;
        std::string value;
        int rc;
        const char* store;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"Set-Cookie on an empty store", {{0, "ID=7f; Path=/acs", 0, "Version=1;ID=7f;Path=/acs"}}},
        {"Set-Cookie2", {{1, "Version=1; ID=7f; Path=/acs", 0, "$Version=1;ID=7f;$Path=/acs"}}},
        {"same cookie again", {{0, "ID=7f", 0, "Version=1;ID=7f"}, {0, "ID=7f", 0, "Version=1;ID=7f"}}},
        {"new value replaces", {{0, "ID=1", 0, "Version=1;ID=1"}, {0, "ID=2", 0, "Version=1;ID=2"}}},
        {"names match whole", {{0, "SID=1; ID=2", 0, "Version=1;SID=1;ID=2"}, {0, "ID=3", 0, "Version=1;SID=1;ID=3"}}},
        {"version moves to the front", {{0, "A=1; Version=2", 0, "Version=2;A=1"}}},
        {"pieces without '=' ignored", {{0, "ID=1; HttpOnly; Secure", 0, "Version=1;ID=1"}}},
        {"nothing to store", {{0, "HttpOnly", 0, ""}}},
        // A value that does not fit is dropped whole; the store keeps what
        // it held.
        {"too long", {{0, "ID=1", 0, "Version=1;ID=1"}, {0, "X=" + std::string(520, 'x'), -1, "Version=1;ID=1"}}},
        {"fits only in part",
         {{0, "ID=1", 0, "Version=1;ID=1"},
          {0, "A=" + std::string(300, 'a') + "; Path=/" + std::string(300, 'p'), -1, "Version=1;ID=1"},
          {0, "B=2", 0, "Version=1;ID=1;B=2"}}},
        {"replacement too long", {{0, "ID=1; Z=" + std::string(400, 'z'), 0, with_z.c_str()},
                                  {0, "ID=" + std::string(200, 'i'), -1, with_z.c_str()}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = std::make_unique<http_client>();
        // The steps of a case share one client, so each starts from the store the step before
        // left. "names match whole" needs that: ID=3 must replace ID=2 and leave SID=1 alone.
        for (const auto& s : k.steps) {
            c->set_cookie2 = static_cast<uint8_t>(s.cookie2);
            EXPECT_EQ(s.rc, http_store_cookies(c.get(), s.value.c_str()));
            if (s.store) {
                EXPECT_STREQ(s.store, c->cookies);
                // The length is kept beside the text, and the two must agree after refused cookies
                // as well.
                EXPECT_EQ(strlen(s.store), c->cookies_len);
            }
        }
    }
    EXPECT_TRUE(log.has("WARNING [http_auth.cpp:"));
    EXPECT_TRUE(log.has("]: Not enough space to store the cookie"));

    // After clearing, a cookie stored before comes back alone with the
    // version piece.
    auto c = std::make_unique<http_client>();
    http_store_cookies(c.get(), "A=1; B=2");
    http_clear_cookies(c.get());
    EXPECT_EQ(0u, c->cookies_len);
    // Only B may return. If clearing had reset the length alone, the text of A=1 could still show
    // up here.
    EXPECT_EQ(0, http_store_cookies(c.get(), "B=2"));
    EXPECT_STREQ("Version=1;B=2", c->cookies);

    // Filling the store piece by piece stops at 511 characters.
    http_clear_cookies(c.get());
    int rc = 0;
    // Each of the first ten cookies takes 24 characters with its separator, later ones 25. With
    // the 9 of "Version=1", twenty make 499, and the next would pass 511. The limit of 100 only
    // keeps the loop finite should nothing be refused.
    for (int i = 0; i < 100 && rc == 0; ++i)
        rc = http_store_cookies(c.get(), ("K" + std::to_string(i) + "=" + std::string(20, 'v')).c_str());
    EXPECT_EQ(-1, rc);
    EXPECT_LE(c->cookies_len, 511u);
    EXPECT_EQ(strlen(c->cookies), c->cookies_len);
}

TEST(HttpChallenge, Parsing)
{
    qvtest::LogCapture log;
    struct Case {
        const char* line;
        int rc;
        // 1 stands for Basic and 2 for Digest; 0 means that no method was taken from the line.
        int auth;
        const char* realm;
        const char* nonce;
    } cases[] = {
        {"WWW-Authenticate: Digest realm=\"QV ACS\", nonce=\"abc\", qop=\"auth\"", 0, 2, "QV ACS", "abc"},
        {"WWW-Authenticate: Digest nonce=abc,realm=r, opaque=\"zz\"", 0, 2, "r", "abc"},
        {"WWW-Authenticate: Basic realm=\"x\"", 0, 1, "x", "old-nonce"},
        {"WWW-Authenticate: Negotiate", -1, 0, "old-realm", "old-nonce"},
        {"WWW-Authenticate:", -1, 0, "old-realm", "old-nonce"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        auto c = std::make_unique<http_client>();
        // Old values are put in first to show what a challenge overwrites: Digest sets both, Basic
        // only the realm, and a line with an unknown or missing method neither.
        strcpy(c->realm, "old-realm");
        strcpy(c->nonce, "old-nonce");
        EXPECT_EQ(k.rc, http_parse_challenge(c.get(), k.line));
        EXPECT_EQ(k.auth, c->auth);
        EXPECT_STREQ(k.realm, c->realm);
        EXPECT_STREQ(k.nonce, c->nonce);
    }
    EXPECT_TRUE(log.has("Unknown auth method"));
    auto c = std::make_unique<http_client>();
    std::string line = "WWW-Authenticate: Digest nonce=\"" + std::string(100, 'n') + "\"";
    EXPECT_EQ(0, http_parse_challenge(c.get(), line.c_str()));
    // A nonce that is too long is cut to 63 characters and the challenge still counts, unlike a
    // cookie, which is dropped whole.
    EXPECT_EQ(std::string(63, 'n'), c->nonce);

    // The opaque is kept for the Authorization line; the nonce count goes on
    // while the nonce stays and starts again with a new one.
    ASSERT_EQ(0, http_parse_challenge(c.get(), "WWW-Authenticate: Digest nonce=\"n1\", opaque=\"o1\""));
    EXPECT_STREQ("o1", c->opaque);
    EXPECT_EQ(1, c->opaque_given);
    EXPECT_EQ(0u, c->nonce_count);
    // As if five requests had used this nonce. The same nonce offered again keeps the count, even
    // with stale=true; only n2 sets it back to 0.
    c->nonce_count = 5;
    ASSERT_EQ(0, http_parse_challenge(c.get(), "WWW-Authenticate: Digest nonce=\"n1\", opaque=\"o1\", stale=true"));
    EXPECT_EQ(5u, c->nonce_count);
    ASSERT_EQ(0, http_parse_challenge(c.get(), "WWW-Authenticate: Digest nonce=\"n2\""));
    EXPECT_EQ(0u, c->nonce_count);
    // The new challenge has no opaque, so the old one must go, or it would be sent back with a
    // nonce it does not belong to.
    EXPECT_STREQ("", c->opaque);
    EXPECT_EQ(0, c->opaque_given);
}

TEST(Md5, Rfc1321Suite)
{
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        char hex[33];
        EXPECT_STREQ(k.digest, md5_hex(k.text, strlen(k.text), hex));
        // The same bytes fed in uneven pieces.
        cvs_MD5Context ctx;
        cvs_MD5Init(&ctx);
        size_t n = strlen(k.text);
        // The pieces are 1, 3, 7, 15, 31 and so on. For the text of 80 characters, 57 bytes are in
        // after five pieces and the last 23 cross the 64-byte block of MD5, so buffering over a
        // block's end is covered too. std::min trims the last piece to what is left.
        for (size_t i = 0, step = 1; i < n; i += step, step = step * 2 + 1)
            cvs_MD5Update(&ctx, k.text + i, std::min(step, n - i));
        uint8_t d[16];
        cvs_MD5Final(d, &ctx);
        char hex2[33];
        // Each step writes two digits and a terminator that the next one overwrites. The last
        // starts at 30 and ends at 32, which just fits the 33 bytes.
        for (int i = 0; i < 16; ++i)
            snprintf(hex2 + 2 * i, 3, "%02x", d[i]);
        EXPECT_STREQ(k.digest, hex2);
    }
}

} // namespace
