// SIP transports and next hops against real peers on 127.0.0.1.
//
// Covers: a UDP datagram and a TCP connection answered by a sipp UAS; a
// second connect on a connected TCP channel; end of stream and a reset peer
// over TCP (no SIGPIPE); a UDP channel deleted without closing its socket;
// setNoBlocking; next hops by address, by name and by SRV (dnsmasq); TLS to
// openssl s_server with a CA made here: the trusted server succeeds, an
// untrusted or wrongly named certificate fails and leaves no session or cached
// session behind, TLS 1.0 only with the setting, a silent peer times out, a
// reset connection neither kills the process nor leaks the session; the
// server side (accept) against our own client.
#include "DNS.h"
#include "Hop.h"
#include "LoopbackSocket.h"
#include "PeerScript.h"
#include "SippPeer.h"
#include "TCPMessageChannel.h"
#include "TLSMessageChannel.h"
#include "TestRoot.h"  // the private root of qv_test_support, set before static constructors
#include "UDPMessageChannel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using qvtest::PeerScript;

namespace {

using qvtest::freeLoopbackPort;

// The port argument is an output: callers pass 0 and afterwards read the port the socket got. The
// caller owns the descriptor and closes it, because a UDP channel leaves that to its owner.
int udpSocket(unsigned short& port)
{
    return qvtest::loopbackSocket(SOCK_DGRAM, port);
}

// A listening TCP socket on 127.0.0.1.
int listener(unsigned short& port)
{
    int s = qvtest::loopbackSocket(SOCK_STREAM, port);
    // Up to the backlog the kernel completes connections before accept is called. That is why
    // single-threaded tests can call conn first and accept afterwards, and why a listener that
    // nobody serves still lets a TCP connect succeed.
    listen(s, 4);
    return s;
}

// Takes the port in host order, as an int so that both PeerScript ports and unsigned short values
// fit, and stores it in network order: 5060 (0x13C4) is kept as the bytes 13 C4.
sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<unsigned short>(port));
    return a;
}

std::string options(const char* transport, int localPort, int remotePort)
{
    return std::string("OPTIONS sip:uas@127.0.0.1:") + std::to_string(remotePort) + " SIP/2.0\r\n" +
           "Via: SIP/2.0/" + transport + " 127.0.0.1:" + std::to_string(localPort) + ";branch=z9hG4bK-qv" +
           std::to_string(localPort) + "\r\n" + "Max-Forwards: 70\r\n" +
           "From: <sip:qv@127.0.0.1>;tag=qv1\r\n" + "To: <sip:uas@127.0.0.1>\r\n" + "Call-ID: qvtest-" +
           std::to_string(localPort) + "@127.0.0.1\r\n" + "CSeq: 1 OPTIONS\r\n" + "Contact: <sip:qv@127.0.0.1:" +
           std::to_string(localPort) + ">\r\n" + "Content-Length: 0\r\n\r\n";
}

// Waits for data on fd (generous bound, only so that a broken peer cannot
// hang the test).
bool readable(int fd, int ms = 20000)
{
    // The milliseconds are split into seconds and microseconds: 20000 gives {20, 0} and 1500 gives
    // {1, 500000}. End of stream and a reset also make a socket readable, so true means that recv
    // will not block, not that bytes have arrived. A timeout or a select error gives false.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
}

// A sipp UAS that answers one OPTIONS with 200 over UDP or TCP.
bool startUas(qvtest::SippPeer& uas, bool tcp)
{
    // Each transport gets its own directory, sipp_tcp or sipp_udp, so the two runs do not share
    // files. On false the reason is in uas.error, which the callers print.
    qvtest::SippPeer::Run run;
    run.tcp = tcp;
    run.timeout = "30s";
    run.extra = {"-trace_err"};
    return uas.start(qvtest::root() + "/sipp_" + (tcp ? "tcp" : "udp"), "options_uas.xml", qvtest::SIPP_OPTIONS_UAS,
                     run);
}

}  // namespace

// ---------------------------------------------------------------------------
// UDP and TCP against sipp

TEST(TransportSipp, UdpDatagramAnsweredBySippUas)
{
    qvtest::SippPeer uas;
    ASSERT_TRUE(startUas(uas, false)) << uas.error;
    unsigned short local = 0;
    int s = udpSocket(local);
    // Built only after both ports are known: uas.port from the started peer, local from the bound
    // socket.
    std::string request = options("UDP", local, uas.port);
    {
        UDPMessageChannel ch(s);
        // The address goes in already in network order, as inet_addr returns it, but the port goes
        // in host order. The two checks below show that the channel stored the port converted.
        ASSERT_TRUE(ch.conn(inet_addr("127.0.0.1"), static_cast<unsigned short>(uas.port)));
        EXPECT_EQ(AF_INET, ch.getSockAddr()->sin_family);
        EXPECT_EQ(uas.port, ntohs(ch.getSockAddr()->sin_port));
        ASSERT_TRUE(ch.send(request.data(), static_cast<unsigned int>(request.size())));
    }
    // The first channel is gone; the socket is still ours and usable.
    UDPMessageChannel ch2(s);
    ASSERT_TRUE(readable(s)) << "no answer from sipp";
    char buf[2048];
    // The length is the capacity on entry and the byte count on return. One byte is held back
    // because recv adds no terminator and the text is compared and printed as a C string.
    unsigned int len = sizeof(buf) - 1;
    ASSERT_TRUE(ch2.recv(buf, len));
    buf[len] = '\0';
    EXPECT_EQ(0, strncmp(buf, "SIP/2.0 200 OK", 14)) << buf;
    // The answer alone does not show that the peer was satisfied, so its exit status must be 0 as
    // well. The TCP test below is looser and accepts any result except -1.
    EXPECT_EQ(0, uas.process.wait(10000)) << "sipp counts the call as successful";
    close(s);
}

TEST(TransportSipp, TcpConnectionAnsweredBySippUas)
{
    qvtest::SippPeer uas;
    ASSERT_TRUE(startUas(uas, true)) << uas.error;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    TCPMessageChannel ch(s);
    ASSERT_TRUE(ch.conn(inet_addr("127.0.0.1"), static_cast<unsigned short>(uas.port)));
    EXPECT_TRUE(ch.isConnected());
    // A connected channel never connects again, by any form.
    EXPECT_FALSE(ch.conn(inet_addr("127.0.0.1"), static_cast<unsigned short>(uas.port)));
    // With the address and port form above, this and the Hop form cover the three overloads of
    // conn. Each has to refuse by itself while the first connection stays usable for the request
    // that follows.
    sockaddr_in again = loopback(uas.port);
    EXPECT_FALSE(ch.conn(again));
    Hop hop("127.0.0.1", static_cast<unsigned short>(uas.port), TRANSPORT_TCP);
    EXPECT_FALSE(ch.conn(hop));

    // The kernel picks the local port during connect, so it can be read only after conn has
    // succeeded, and the request needs it for its Via.
    sockaddr_in me{};
    socklen_t l = sizeof(me);
    getsockname(s, reinterpret_cast<sockaddr*>(&me), &l);
    std::string request = options("TCP", ntohs(me.sin_port), uas.port);
    ASSERT_TRUE(ch.send(request.data(), static_cast<unsigned int>(request.size())));
    ASSERT_TRUE(readable(s)) << "no answer from sipp";
    char buf[2048];
    unsigned int len = sizeof(buf) - 1;
    ASSERT_TRUE(ch.recv(buf, len));
    buf[len] = '\0';
    EXPECT_EQ(0, strncmp(buf, "SIP/2.0 200 OK", 14)) << buf;
    // For TCP, shutdown gives up the descriptor and getSocket turns to -1, so the test does not
    // close s itself, unlike the UDP test.
    ch.shutdown();
    EXPECT_EQ(-1, ch.getSocket());
    EXPECT_NE(-1, uas.process.wait(10000));
}

// ---------------------------------------------------------------------------
// TCP and UDP channel behaviour with local sockets

TEST(TransportLocal, TcpEndOfStreamAndResetPeer)
{
    unsigned short port = 0;
    int l = listener(port);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    TCPMessageChannel ch(s);
    ASSERT_TRUE(ch.conn(loopback(port)));
    int peer = accept(l, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    close(peer);
    char buf[64];
    unsigned int len = sizeof(buf);
    ASSERT_TRUE(readable(s));
    // An orderly close by the peer is a successful recv with length 0. A reset, tested below, also
    // gives length 0 but returns false, so callers need both values to tell the two apart.
    EXPECT_TRUE(ch.recv(buf, len));
    EXPECT_EQ(0u, len) << "end of stream";

    // A peer that resets: writes fail, and no SIGPIPE ends the test.
    int s2 = socket(AF_INET, SOCK_STREAM, 0);
    TCPMessageChannel ch2(s2);
    ASSERT_TRUE(ch2.conn(inet_addr("127.0.0.1"), port));
    peer = accept(l, nullptr, nullptr);
    // Linger switched on with a time of 0 makes close send a reset instead of the normal end of
    // stream. Without it the second half would only repeat the first.
    linger lg = {1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(peer);
    ASSERT_TRUE(readable(s2));
    len = sizeof(buf);
    EXPECT_FALSE(ch2.recv(buf, len));
    EXPECT_EQ(0u, len);
    // The recv above has already consumed the reset error, so this write meets a broken pipe, the
    // case that raises SIGPIPE by default.
    EXPECT_FALSE(ch2.send("x", 1));
    ch2.shutdown();
    ch.close();
    EXPECT_EQ(-1, ch.getSocket());
    ch.shutdown();  // closing twice is harmless
    close(l);
}

TEST(TransportLocal, ConnectFailureAndNoBlocking)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    TCPMessageChannel ch(s);
    // Nobody listens on a free port, so the connect is refused at once. The channel keeps its open
    // descriptor after the failure, which the fcntl calls below depend on.
    EXPECT_FALSE(ch.conn(loopback(freeLoopbackPort(SOCK_STREAM))));
    EXPECT_FALSE(ch.isConnected());
    ch.setNoBlocking();
    int flags = fcntl(s, F_GETFL);
    EXPECT_NE(0, flags & O_NONBLOCK);
    // A second call has to leave the flags exactly as they were: the method sets the mode and does
    // not toggle it.
    ch.setNoBlocking();
    EXPECT_EQ(flags, fcntl(s, F_GETFL));
    ch.shutdown();

    // Destroying a UDP channel leaves its socket open.
    unsigned short port = 0;
    int u = udpSocket(port);
    delete new UDPMessageChannel(u);
    // F_GETFD fails with -1 on a closed descriptor, so it tests whether the socket is still open
    // without touching its data.
    EXPECT_NE(-1, fcntl(u, F_GETFD));
    UDPMessageChannel ch2(u);
    ch2.shutdown();
    ch2.close();
    EXPECT_NE(-1, fcntl(u, F_GETFD));
    // The destination is the socket's own port, so the datagram comes back to its sender and one
    // socket proves both send and recv. It also shows that shutdown and close did not disable the
    // channel.
    ASSERT_TRUE(ch2.conn(loopback(port)));
    ASSERT_TRUE(ch2.send("ping", 4));
    char buf[8];
    unsigned int len = sizeof(buf);
    ASSERT_TRUE(readable(u));
    ASSERT_TRUE(ch2.recv(buf, len));
    EXPECT_EQ(4u, len);
    close(u);
}

// ---------------------------------------------------------------------------
// Next hops through dnsmasq

class HopTest : public ::testing::Test {
protected:
    // Runs once for the whole suite. The outcome is kept in started and checked in SetUp, so when
    // dnsmasq cannot start, each test fails with its error text.
    static void SetUpTestSuite()
    {
        dns = std::make_unique<PeerScript>("dnsmasq", qvtest::makeRootDir("dnsmasq"));
        // The --local option makes dnsmasq answer for qv.test itself and never forward, so
        // nohost.qv.test fails without outside help. In the SRV entry the numbers after the target
        // are port 5070, priority 10 and weight 10.
        started = dns->start({"--local=/qv.test/", "--host-record=sip.qv.test,127.0.0.1",
                              "--host-record=proxy.qv.test,127.0.0.41",
                              "--srv-host=_sip._udp.proxy.qv.test,sip.qv.test,5070,10,10"});
    }
    static void TearDownTestSuite() { dns.reset(); }
    void SetUp() override
    {
        ASSERT_TRUE(started) << dns->error();
        // Written after the start because it needs the port dnsmasq listens on. One attempt of one
        // second keeps a lookup without an answer short.
        qvtest::writeRootFile("/etc/resolv.conf", "nameserver 127.0.0.1:" + std::to_string(dns->port()) +
                                                      "\noptions timeout:1 attempts:1\n");
    }
    // Drops the DNS instance so that no resolver state carries over to the next test.
    void TearDown() override { DNS::deleteInstance(); }

    static std::unique_ptr<PeerScript> dns;
    static bool started;
};

std::unique_ptr<PeerScript> HopTest::dns;
bool HopTest::started = false;

TEST_F(HopTest, ResolvesByAddressNameOrSrv)
{
    struct Case {
        const char* host;
        bool srv;
        bool ok;
        const char* ip;
        int port;
    } cases[] = {
        {"127.0.0.9", false, true, "127.0.0.9", 5060},
        {"127.0.0.9", true, true, "127.0.0.9", 5060},  // a dotted address is never looked up
        {"proxy.qv.test", false, true, "127.0.0.41", 5060},
        {"proxy.qv.test", true, true, "127.0.0.1", 5070},  // the SRV target and its port
        {"sip.qv.test", true, true, "127.0.0.1", 5060},    // no SRV record: the port stays
        {"nohost.qv.test", false, false, "255.255.255.255", 5060},
        {"255.255.255.255", false, false, "255.255.255.255", 5060},  // looked up as a name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.srv ? " by SRV" : ""));
        Hop hop(c.host, 5060, TRANSPORT_UDP, c.srv);
        EXPECT_STREQ(c.host, hop.getHost());
        EXPECT_EQ(5060, hop.getPort());
        EXPECT_EQ(TRANSPORT_UDP, hop.getTransport());
        sockaddr_in a;
        EXPECT_EQ(c.ok, hop.resolve(a));
        EXPECT_EQ(AF_INET, a.sin_family);
        EXPECT_STREQ(c.ip, inet_ntoa(a.sin_addr));
        EXPECT_EQ(c.port, ntohs(a.sin_port));
    }
    // A UDP channel takes whatever the hop resolution gave.
    unsigned short port = 0;
    int u = udpSocket(port);
    UDPMessageChannel ch(u);
    Hop bad("nohost.qv.test", 5060, TRANSPORT_UDP);
    EXPECT_FALSE(ch.conn(bad));
    // The failed conn has overwritten the destination instead of keeping an earlier one. The next
    // conn on the same channel succeeds, so a UDP channel can be pointed elsewhere repeatedly,
    // while a connected TCP channel refuses.
    EXPECT_EQ(INADDR_NONE, ch.getSockAddr()->sin_addr.s_addr);
    Hop good("proxy.qv.test", 5060, TRANSPORT_UDP, true);
    EXPECT_TRUE(ch.conn(good));
    EXPECT_EQ(5070, ntohs(ch.getSockAddr()->sin_port));
    close(u);
}

// ---------------------------------------------------------------------------
// TLS against openssl s_server

class TlsTest : public HopTest {
protected:
    // This hides the base class function of the same name, so the base version must be called
    // explicitly or dnsmasq would not run for this suite. The error text is copied because the
    // PeerScript that made the certificates is gone when the function returns.
    static void SetUpTestSuite()
    {
        HopTest::SetUpTestSuite();
        certDir = qvtest::makeRootDir("tls");
        PeerScript certs("tlsserver", certDir);
        certsMade = certs.command("certs");
        certsError = certs.error();
    }
    static void TearDownTestSuite() { HopTest::TearDownTestSuite(); }

    void SetUp() override
    {
        HopTest::SetUp();
        ASSERT_TRUE(certsMade) << certsError;
        // Each test gets a new context, so its session cache starts empty and the count of 0
        // checked later is meaningful.
        ctx = TLSMessageChannel::newContext((certDir + "/ca.crt").c_str(), false);
        ASSERT_NE(nullptr, ctx);
    }
    void TearDown() override
    {
        // Runs even when SetUp stopped early; ctx may then still be null, which SSL_CTX_free
        // accepts. The handshake timeout is static and shared by all channels, so a test that
        // shortened it would otherwise affect the following ones.
        server.reset();
        SSL_CTX_free(ctx);
        TLSMessageChannel::setHandshakeTimeout(TLSMessageChannel::DEFAULT_HANDSHAKE_TIMEOUT_MS);
        HopTest::TearDown();
    }

    // Starts s_server with certificate cert (a name made by "certs").
    int startServer(const std::string& cert, const std::vector<std::string>& extra = {})
    {
        static int n = 0;
        // The counter gives each server a fresh directory: tls_server1, tls_server2 and so on. The
        // assignment destroys the previous PeerScript before the new one is started, so a test can
        // call this repeatedly and has one server at a time.
        server = std::make_unique<PeerScript>("tlsserver", qvtest::makeRootDir("tls_server" + std::to_string(++n)));
        std::vector<std::string> args = {certDir + "/" + cert};
        args.insert(args.end(), extra.begin(), extra.end());
        // A function that returns a value cannot use ASSERT, so a failed start is only recorded
        // here and the port is still returned.
        EXPECT_TRUE(server->start(args)) << server->error();
        return server->port();
    }

    static std::string certDir;
    static bool certsMade;
    static std::string certsError;
    std::unique_ptr<PeerScript> server;
    SSL_CTX* ctx = nullptr;
};

std::string TlsTest::certDir;
bool TlsTest::certsMade = false;
std::string TlsTest::certsError;

namespace {

// One line through s_server -rev comes back reversed.
void echo(TLSMessageChannel& ch)
{
    // The server reverses whole lines, so the newline is needed to get an answer. It stays at the
    // end: "hello\n" comes back as "olleh\n".
    ASSERT_TRUE(ch.send("hello\n", 6));
    ASSERT_TRUE(readable(ch.getSocket()));
    char buf[64];
    unsigned int len = sizeof(buf) - 1;
    ASSERT_TRUE(ch.recv(buf, len));
    buf[len] = '\0';
    EXPECT_STREQ("olleh\n", buf);
}

}  // namespace

// Covers the three ways to name the peer: a Hop carrying the host name, setHostName followed by a
// plain address, and an address with no name at all. The same server certificate has to be
// accepted in each case.
TEST_F(TlsTest, TrustedServerByNameAndByAddress)
{
    int port = startServer("server");
    ASSERT_GT(port, 0);
    {
        TLSMessageChannel ch(socket(AF_INET, SOCK_STREAM, 0), ctx);
        Hop hop("sip.qv.test", static_cast<unsigned short>(port), TRANSPORT_TLS);
        ASSERT_TRUE(ch.conn(hop));
        EXPECT_TRUE(ch.hasSession());
        echo(ch);
        ch.shutdown();
        EXPECT_FALSE(ch.hasSession());
        EXPECT_EQ(-1, ch.getSocket());
    }
    {
        TLSMessageChannel ch(socket(AF_INET, SOCK_STREAM, 0), ctx);
        ch.setHostName("sip.qv.test");
        ASSERT_TRUE(ch.conn(loopback(port)));
        echo(ch);
        ch.shutdown();
    }
    {
        TLSMessageChannel ch(socket(AF_INET, SOCK_STREAM, 0), ctx);
        ASSERT_TRUE(ch.conn(inet_addr("127.0.0.1"), static_cast<unsigned short>(port)));
        echo(ch);
        ch.shutdown();
    }
}

TEST_F(TlsTest, UntrustedOrWronglyNamedCertificateFails)
{
    struct Case {
        const char* cert;
        const char* host;
    } cases[] = {
        {"untrusted", "sip.qv.test"},
        {"untrusted", "127.0.0.1"},
        {"wrongname", "sip.qv.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " as " + c.host);
        int port = startServer(c.cert);
        ASSERT_GT(port, 0);
        TLSMessageChannel ch(socket(AF_INET, SOCK_STREAM, 0), ctx);
        Hop hop(c.host, static_cast<unsigned short>(port), TRANSPORT_TLS);
        EXPECT_FALSE(ch.conn(hop));
        EXPECT_FALSE(ch.hasSession());
        EXPECT_FALSE(ch.send("x", 1));
        char buf[4];
        // 77 is just a recognisable marker. Without a session recv must leave the length alone,
        // whereas a reset TCP channel sets it to 0.
        unsigned int len = 77;
        EXPECT_FALSE(ch.recv(buf, len));
        EXPECT_EQ(77u, len) << "untouched without a session";
        // A session left in the context's cache after a failed handshake could be offered again by
        // a later connection, so the failure must leave none.
        EXPECT_EQ(0, SSL_CTX_sess_number(ctx)) << "no session cached";
        ch.shutdown();
        EXPECT_EQ(-1, ch.getSocket());
    }
    // Without a context nothing is tried.
    TLSMessageChannel none(socket(AF_INET, SOCK_STREAM, 0), nullptr);
    EXPECT_FALSE(none.conn(loopback(1)));
    EXPECT_FALSE(none.accept());
    none.shutdown();
}

TEST_F(TlsTest, TlsOneZeroOnlyWithTheSetting)
{
    // The server speaks TLS 1.0 only. The cipher string lowers OpenSSL's security level to 0,
    // since higher levels can refuse this protocol version and the second half would then fail
    // whatever the client allows.
    int port = startServer("server", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"});
    ASSERT_GT(port, 0);
    {
        TLSMessageChannel ch(socket(AF_INET, SOCK_STREAM, 0), ctx);
        ch.setHostName("sip.qv.test");
        EXPECT_FALSE(ch.conn(loopback(port))) << "TLS 1.2 is the default minimum";
        ch.shutdown();
    }
    SSL_CTX* old = TLSMessageChannel::newContext((certDir + "/ca.crt").c_str(), true);
    ASSERT_NE(nullptr, old);
    {
        TLSMessageChannel ch(socket(AF_INET, SOCK_STREAM, 0), old);
        ch.setHostName("sip.qv.test");
        ASSERT_TRUE(ch.conn(loopback(port)));
        echo(ch);
        ch.shutdown();
    }
    SSL_CTX_free(old);
}

TEST_F(TlsTest, MissingCaFileTrustsNothing)
{
    int port = startServer("server");
    // A missing CA file does not make newContext fail. The context comes back usable but with no
    // trusted issuer, so the problem shows only when conn rejects the certificate.
    SSL_CTX* empty = TLSMessageChannel::newContext((certDir + "/no-such-ca.crt").c_str(), false);
    ASSERT_NE(nullptr, empty);
    TLSMessageChannel ch(socket(AF_INET, SOCK_STREAM, 0), empty);
    ch.setHostName("sip.qv.test");
    EXPECT_FALSE(ch.conn(loopback(port)));
    ch.shutdown();
    SSL_CTX_free(empty);
}

TEST_F(TlsTest, SilentPeerTimesOut)
{
    // Shortens the wait to 300 ms. The TCP connect succeeds through the listen backlog, so it is
    // the TLS handshake that runs into this limit.
    TLSMessageChannel::setHandshakeTimeout(300);
    unsigned short port = 0;
    int l = listener(port);  // accepts in the kernel, never answers
    TLSMessageChannel ch(socket(AF_INET, SOCK_STREAM, 0), ctx);
    EXPECT_FALSE(ch.conn(loopback(port)));
    EXPECT_FALSE(ch.hasSession());
    // A failed handshake ends the session but leaves the descriptor open and in the channel, so
    // its flags can still be read here and shutdown is still needed.
    int flags = fcntl(ch.getSocket(), F_GETFL);
    EXPECT_EQ(0, flags & O_NONBLOCK) << "the socket's mode is restored";
    ch.shutdown();
    close(l);
}

TEST_F(TlsTest, ResetConnectionNeitherKillsNorLeaks)
{
    int port = startServer("server");
    ASSERT_GT(port, 0);
    TLSMessageChannel ch(socket(AF_INET, SOCK_STREAM, 0), ctx);
    ch.setHostName("sip.qv.test");
    ASSERT_TRUE(ch.conn(loopback(port)));
    echo(ch);
    server->stop();  // the server goes away under the connection
    bool failed = false;
    // The first write after the peer has gone can still succeed, because the kernel accepts the
    // bytes before the reset arrives. Up to ten tries 20 ms apart, about 200 ms of pauses, give
    // the error time to show.
    for (int i = 0; i < 10 && !failed; ++i) {
        failed = !ch.send("hello again\n", 12);
        usleep(20000);
    }
    EXPECT_TRUE(failed);
    // The session is freed even when the socket was closed first.
    ch.close();
    // Closing drops only the socket. The session stays until shutdown, which therefore has to work
    // on a channel whose socket is already closed.
    EXPECT_TRUE(ch.hasSession());
    ch.shutdown();
    EXPECT_FALSE(ch.hasSession());

    // A channel deleted without shutdown frees its session (the socket stays
    // its owner's).
    port = startServer("server");
    // The descriptor is kept in its own variable because it has to be checked and closed after the
    // channel is deleted.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    auto* ch2 = new TLSMessageChannel(s, ctx);
    ch2->setHostName("sip.qv.test");
    ASSERT_TRUE(ch2->conn(loopback(port)));
    delete ch2;
    EXPECT_NE(-1, fcntl(s, F_GETFD));
    close(s);
}

TEST_F(TlsTest, AcceptsAClient)
{
    SSL_CTX* serverCtx = TLSMessageChannel::newContext((certDir + "/ca.crt").c_str(), false);
    ASSERT_EQ(1, SSL_CTX_use_certificate_file(serverCtx, (certDir + "/server.crt").c_str(), SSL_FILETYPE_PEM));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(serverCtx, (certDir + "/server.key").c_str(), SSL_FILETYPE_PEM));
    unsigned short port = 0;
    int l = listener(port);
    bool clientOk = false;
    std::string clientGot;
    // The client needs its own thread because each side of a TLS handshake waits for the other. It
    // writes clientOk and clientGot without a lock, so they may be read only after join.
    std::thread client([&] {
        TLSMessageChannel ch(socket(AF_INET, SOCK_STREAM, 0), ctx);
        ch.setHostName("sip.qv.test");
        clientOk = ch.conn(loopback(port));
        if (clientOk && ch.send("REGISTER", 8) && readable(ch.getSocket())) {
            char buf[16];
            unsigned int len = sizeof(buf);
            if (ch.recv(buf, len)) {
                clientGot.assign(buf, len);
            }
        }
        ch.shutdown();
    });
    int a = accept(l, nullptr, nullptr);
    // This local channel hides the fixture's server member, which stays empty in this test because
    // no s_server is started.
    TLSMessageChannel server(a, serverCtx);
    EXPECT_TRUE(server.accept());
    char buf[16];
    unsigned int len = sizeof(buf);
    ASSERT_TRUE(readable(a));
    EXPECT_TRUE(server.recv(buf, len));
    EXPECT_EQ("REGISTER", std::string(buf, len));
    EXPECT_TRUE(server.send("200", 3));
    client.join();
    EXPECT_TRUE(clientOk);
    EXPECT_EQ("200", clientGot);
    server.shutdown();

    // A client that never speaks: the accept gives up.
    TLSMessageChannel::setHandshakeTimeout(300);
    int mute = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = loopback(port);
    // A plain connect completes through the backlog, so no second thread is needed. Since no TLS
    // bytes follow, the accept below can end only by its timeout.
    ASSERT_EQ(0, connect(mute, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    int b = accept(l, nullptr, nullptr);
    TLSMessageChannel silent(b, serverCtx);
    EXPECT_FALSE(silent.accept());
    silent.shutdown();
    close(mute);
    close(l);
    SSL_CTX_free(serverCtx);
}
