// The SIP stack object, its loop and its send path on 127.0.0.1, with plain
// sockets of the test as peers (they read what the stack sends, and never
// answer unless the test says so).
//
// Covers: ports at init (random range, a taken port replaced, a drawn port
// never one that another socket holds, even a sharing one), setLocalPort
// and rebindSocketAddress rules, setters and routes, method names; wakeup
// ends the loop's wait; shutdown ends the thread and deletes the stack; a
// running stack's new socket keeps the descriptor number of the old; the
// stream splitter; destinations of the send path (response by received and
// rport, maddr, a Route without lr, a tel URI through the proxy route, the
// outbound proxy taken out of Route on every transmission); UDP from the
// stack's own port; the TCP connection cache with eviction of the newer
// half; keep-alives; special feature 108 on the wire; DNS SRV: no fifth
// transmission, the target marked unreachable and the request queued for
// the next target; an INVITE refused (its 486 repeated, each copy
// acknowledged) stays with that target.
#include "ConfigManager.h"
#include "Crypto_VERDA.h"
#include "DNS.h"
#include "LoopbackSocket.h"
#include "PeerScript.h"
#include "SippPeer.h"
#include "StackTestUtil.h"
#include "TCPMessageChannel.h"
#include "TestRoot.h"
#include "dbgstream.h"
#include "nvram.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace qvtest;

namespace {

bool portInRange(unsigned short p, int low, int high)
{
    return p >= low && p <= high;
}

osip_message_t* parse(std::string const& text)
{
    return SIPParser::parseMessage(text.data(), text.size());
}

TEST(StackObject, PortsAtInitAndAfterwards)
{
    RunningStack random(TRANSPORT_UDP, 500, 4000, false);
    ASSERT_TRUE(random.ok);
    EXPECT_TRUE(portInRange(random->getLocalPort(), 10000, 49999)) << random->getLocalPort();
    EXPECT_GE(random->getSocket(), 0);

    // A configured port that is taken is replaced by a random one.
    UdpPeer taken;
    std::atomic<bool> deleted{false};
    ProbeStack* s = new ProbeStack(taken.port, &deleted);
    ASSERT_TRUE(s->init());
    EXPECT_NE(taken.port, s->getLocalPort());
    EXPECT_TRUE(portInRange(s->getLocalPort(), 10000, 49999));
    ASSERT_TRUE(s->init());  // a second init replaces the socket
    EXPECT_GE(s->getSocket(), 0);

    unsigned short before = s->getLocalPort();
    s->setLocalPort(5);
    EXPECT_EQ(before, s->getLocalPort());
    for (int i = 0; i < 5; ++i) {
        s->setLocalPort(0);
        EXPECT_TRUE(portInRange(s->getLocalPort(), 10000, 59999));
    }
    s->rebindSocketAddress();
    EXPECT_GE(s->getSocket(), 0);
    delete s;
    EXPECT_TRUE(deleted.load());

    RunningStack tcp(TRANSPORT_TCP, 500, 4000, false);
    ASSERT_TRUE(tcp.ok);
    unsigned short tcpPort = tcp->getLocalPort();
    int tcpSocket = tcp->getSocket();
    tcp->setLocalPort(0);
    tcp->rebindSocketAddress();
    EXPECT_EQ(tcpPort, tcp->getLocalPort());
    EXPECT_EQ(tcpSocket, tcp->getSocket());
    EXPECT_STREQ("TCP", tcp->getSIPTransport());
    EXPECT_STREQ("UDP", random->getSIPTransport());
}

// A UDP socket that lets others share its port (SO_REUSEADDR, as a stack's
// own socket does) on 127.0.0.1:port; -1 when the port is taken.
int sharingSocket(unsigned short port)
{
    return qvtest::sharingLoopbackSocket(SOCK_DGRAM, port);
}

// A drawn port is never one that another socket holds, even one that would
// share it: Linux would bind both, and the datagrams for the port would
// reach only one of them. The test holds the port the first draw comes to
// (init draws from 10000 on 40000 ports, setLocalPort(0) on 50000).
TEST(StackObject, DrawnPortIsNeverOneAnotherSocketHolds)
{
    struct Case {
        char const* what;
        int span;
    };
    for (Case c : {Case{"init", 40000}, Case{"setLocalPort(0)", 50000}}) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> deleted{false};
        ProbeStack* s = new ProbeStack(0, &deleted);
        if (c.span == 50000) {
            ASSERT_TRUE(s->init());
        }
        int held = -1;
        unsigned short first = 0;
        for (unsigned seed = 1; held < 0 && seed < 100; ++seed) {
            srandom(seed);
            first = static_cast<unsigned short>(10000 + random() % c.span);
            srandom(seed);
            held = sharingSocket(first);
        }
        ASSERT_GE(held, 0);
        if (c.span == 50000) {
            s->setLocalPort(0);
        } else {
            ASSERT_TRUE(s->init());
        }
        EXPECT_NE(first, s->getLocalPort());
        EXPECT_GE(s->getSocket(), 0);
        close(held);
        delete s;
        EXPECT_TRUE(deleted.load());
    }
}

// Only a stack that speaks TLS makes a TLS context, and so reads the CA
// file: in a root without one, a UDP or TCP stack logs nothing about it.
TEST(StackObject, TlsContextOnlyForTlsStacks)
{
    ASSERT_FALSE(rootFileExists("/etc/ssl/certs/ca-certificates.crt"));
    nvram_unset("sip_tls_ca_file");
    ConfigManager::getInstance()->load();
    dbg.setLogLevel(DEBUG);
    struct Case {
        TRANSPORT transport;
        size_t caLines;
    };
    for (Case c : {Case{TRANSPORT_UDP, 0}, Case{TRANSPORT_TCP, 0}, Case{TRANSPORT_TLS, 1}}) {
        SCOPED_TRACE(c.transport == TRANSPORT_UDP ? "UDP" : c.transport == TRANSPORT_TCP ? "TCP" : "TLS");
        size_t logAt = qvtest::logSize();
        {
            RunningStack s(c.transport, 500, 4000, false);
            ASSERT_TRUE(s.ok);
        }
        size_t lines = 0;
        for (std::string const& line : qvtest::logLinesSince(logAt))
            lines += line.find("TLSMessageChannel::newContext: cannot load CA file") != std::string::npos;
        EXPECT_EQ(c.caLines, lines);
    }
}

TEST(StackObject, SettersRoutesAndNames)
{
    RunningStack s(TRANSPORT_UDP, 500, 4000, false);
    std::string longText(300, 'u');
    s->setUserId(longText.c_str());
    EXPECT_EQ(64u, strlen(s->getUserId()));
    s->setProxyUrl(longText.c_str());
    EXPECT_EQ(256u, strlen(s->getProxyUrl()));
    s->setSTUNMessage(longText.c_str());
    EXPECT_EQ(63u, strlen(s->getSTUNMessage()));
    s->setUserId(nullptr);
    EXPECT_STREQ("", s->getUserId());
    EXPECT_EQ(500, s->getT1());
    EXPECT_EQ(SIPAccount::SF_STANDARD, s->getSpecialFeature());

    s->setProxy("<sip:192.0.2.1:5070>");
    ASSERT_NE(nullptr, s->getProxy());
    EXPECT_STREQ("192.0.2.1", s->getProxy()->url->host);
    s->setProxy("<sip:>>>");
    EXPECT_EQ(nullptr, s->getProxy());
    s->setObpUrl("<sip:192.0.2.9:5080;lr>");
    ASSERT_NE(nullptr, s->getObp());
    s->setObpUrl(nullptr);
    EXPECT_EQ(nullptr, s->getObp());

    char const* names[] = {"ACK",   "BYE",       "CANCEL", "INFO",     "INVITE", "MESSAGE", "NOTIFY", "OPTIONS",
                           "PUBLISH", "SUBSCRIBE", "REFER", "REGISTER", "UPDATE", "PRACK"};
    for (int m = 0; m <= SIPStack::METHOD_PRACK; ++m)
        EXPECT_STREQ(names[m], SIPStack::getMethodString(static_cast<SIPStack::METHOD>(m)));
    EXPECT_STREQ("UNKNOWN", SIPStack::getMethodString(static_cast<SIPStack::METHOD>(14)));
    EXPECT_STREQ("Not Found", SIPStack::getResponseReason(404));
}

TEST(StackLoop, WakeupEndsTheWaitAndShutdownDeletesTheStack)
{
    int threadsBefore = PThread::getThreadCount();
    RunningStack s;
    ASSERT_TRUE(s.ok);
    UdpPeer peer;
    // Let the loop settle into its idle wait (up to 15 s without timers).
    usleep(300000);
    SIPClientTransaction* t = send(s.get(), requestText("OPTIONS", uri(peer.port), s.get()));
    ASSERT_NE(nullptr, t);
    std::string got;
    // Without the wake-up the loop would sleep on for seconds.
    EXPECT_TRUE(peer.receive(got, 5000));
    t->unlock();
    EXPECT_TRUE(s.stop());
    for (int i = 0; i < 500 && PThread::getThreadCount() != threadsBefore; ++i)
        usleep(10000);
    EXPECT_EQ(threadsBefore, PThread::getThreadCount());
}

// A running stack's new socket (a new random port, or the WAN address
// again) takes the old socket's descriptor number: the loop may be waiting
// on that number, and no other socket can take it in between. The loop
// reads the new socket (a request to the stack's port is answered); after
// a new port the old one is free again.
TEST(StackLoop, ANewSocketTakesTheOldDescriptorNumber)
{
    RunningStack s;
    ASSERT_TRUE(s.ok);
    UdpPeer peer;
    struct Step {
        char const* name;
        void (*replace)(SIPStack*);
        bool newPort;
    } const steps[] = {
        {"setLocalPort(0)", [](SIPStack* stack) { stack->setLocalPort(0); }, true},
        {"rebindSocketAddress", [](SIPStack* stack) { stack->rebindSocketAddress(); }, false},
        {"setLocalPort(0) again", [](SIPStack* stack) { stack->setLocalPort(0); }, true},
    };
    for (Step const& step : steps) {
        SCOPED_TRACE(step.name);
        int number = s->getSocket();
        unsigned short before = s->getLocalPort();
        step.replace(s.get());
        EXPECT_EQ(number, s->getSocket());
        EXPECT_EQ(step.newPort, before != s->getLocalPort());
        bool answered = false;
        beforeProbe(peer, s->getLocalPort(), &answered);
        EXPECT_TRUE(answered) << "the loop does not read the new socket";
        if (step.newPort) {
            int again = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(before);
            EXPECT_EQ(0, bind(again, reinterpret_cast<sockaddr*>(&a), sizeof(a))) << "the old socket is still open";
            close(again);
        }
    }
}

// A rebind to the address and port the socket already has (the public
// address or the connectivity changed, the WAN address did not) keeps the
// socket: a datagram waiting in it is still there to be read.
TEST(StackObject, ARebindToTheSameAddressKeepsTheWaitingDatagrams)
{
    RunningStack s(TRANSPORT_UDP, 500, 4000, false);
    ASSERT_TRUE(s.ok);
    UdpPeer peer;
    peer.sendTo("waiting", s->getLocalPort());
    pollfd p = {s->getSocket(), POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000)) << "the datagram did not arrive";
    unsigned short port = s->getLocalPort();
    s->rebindSocketAddress();
    EXPECT_EQ(port, s->getLocalPort());
    char buffer[64] = {};
    EXPECT_EQ(7, recv(s->getSocket(), buffer, sizeof(buffer), MSG_DONTWAIT)) << "the waiting datagram was lost";
    EXPECT_STREQ("waiting", buffer);
}

TEST(StackReceive, StreamMessageLengths)
{
    struct Case {
        char const* name;
        std::string data;
        unsigned int length;
    };
    std::string head = "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/TCP h\r\n";
    // Lengths are up to the "NEXT" marker that starts the following data.
    auto upTo = [](std::string const& d) { return static_cast<unsigned>(d.find("NEXT")); };
    std::string noBody = head + "Content-Length: 0\r\n\r\nNEXT";
    std::string body = head + "content-length:   5\r\n\r\nhelloNEXT";
    std::string compact = head + "l: 2\r\n\r\nhiNEXT";
    std::string noLength = head + "\r\nNEXT";
    Case cases[] = {
        {"no body", noBody, upTo(noBody)},
        {"body", body, upTo(body)},
        {"compact", compact, upTo(compact)},
        {"no length header", noLength, upTo(noLength)},
        {"incomplete body", head + "Content-Length: 50\r\n\r\nshort", 0},
        {"no header end", head + "Content-Length: 0\r\n", 0},
        {"bad number", head + "Content-Length: x\r\n\r\n", 0},
        {"negative", head + "Content-Length: -4\r\n\r\n", 0},
        {"length in body only", "A\r\nB: c\r\n\r\n\r\nContent-Length: 5\r\n", 11},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.length, SIPStack::streamMessageLength(c.data.data(), static_cast<unsigned>(c.data.size())));
    }
}

class SendPath : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(stack.ok); }

    // Sends a message outside transactions; 0 when sent.
    int sendText(std::string const& text)
    {
        osip_message_t* m = parse(text);
        EXPECT_NE(nullptr, m);
        if (m == nullptr)
            return -1;
        int r = stack->sendMessage(m);
        osip_message_free(m);
        return r;
    }

    RunningStack stack;
};

TEST_F(SendPath, Destinations)
{
    UdpPeer a;
    UdpPeer b;
    UdpPeer other("127.0.0.2");
    std::string got;
    std::string ra = std::to_string(a.port);
    std::string rb = std::to_string(b.port);

    // A response goes to received/rport, not to the Via's sent-by.
    std::string response = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.77:" + rb + ";received=127.0.0.1;rport=" + ra +
                           ";branch=z9hG4bK1\r\nFrom: <sip:a@x>;tag=1\r\nTo: <sip:b@x>;tag=2\r\n"
                           "Call-ID: r1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(0, sendText(response));
    EXPECT_TRUE(a.receive(got, 2000));
    EXPECT_NE(std::string::npos, got.find("Call-ID: r1"));

    // maddr wins over received.
    std::string viaMaddr = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.77:" + rb +
                           ";maddr=127.0.0.2;received=127.0.0.1;rport=" + std::to_string(other.port) +
                           ";branch=z9hG4bK2\r\nFrom: <sip:a@x>;tag=1\r\nTo: <sip:b@x>;tag=2\r\n"
                           "Call-ID: r2\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(0, sendText(viaMaddr));
    EXPECT_TRUE(other.receive(got, 2000));
    EXPECT_NE(std::string::npos, got.find("Call-ID: r2"));

    // A Route without lr is not the next hop: the Request-URI is. The
    // datagram is delivered when sendMessage returns.
    std::string strict = requestText("OPTIONS", uri(a.port), stack.get(), "UDP",
                                     "Route: <sip:127.0.0.1:" + rb + ">\r\n");
    EXPECT_EQ(0, sendText(strict));
    EXPECT_TRUE(a.receive(got, 0));
    EXPECT_FALSE(b.receive(got, 0));
    std::string loose = requestText("OPTIONS", uri(a.port), stack.get(), "UDP",
                                    "Route: <sip:127.0.0.1:" + rb + ";lr>\r\n");
    EXPECT_EQ(0, sendText(loose));
    EXPECT_TRUE(b.receive(got, 2000));

    // A tel URI goes through the proxy route.
    stack->setProxy(("<sip:127.0.0.1:" + ra + ">").c_str());
    EXPECT_EQ(0, sendText(requestText("INVITE", "tel:5551234", stack.get())));
    EXPECT_TRUE(a.receive(got, 2000));
    EXPECT_EQ(0u, got.find("INVITE tel:5551234 SIP/2.0"));

    // Nothing to send: no Via, no destination.
    EXPECT_EQ(-1, sendText("OPTIONS sip:x@127.0.0.1 SIP/2.0\r\nFrom: <sip:a@x>;tag=1\r\nTo: <sip:b@x>\r\n"
                           "Call-ID: n\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(-1, sendText(requestText("OPTIONS", "sip:x@does-not-resolve.invalid", stack.get())));
}

TEST_F(SendPath, UdpLeavesFromTheStackPort)
{
    UdpPeer peer;
    SIPClientTransaction* t = send(stack.get(), requestText("OPTIONS", uri(peer.port), stack.get()));
    ASSERT_NE(nullptr, t);
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(peer.receive(got, 3000, &from));
    EXPECT_EQ(stack->getLocalPort(), ntohs(from.sin_port));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
    EXPECT_EQ(1, t->getRetry());
    // The stack thread wrote the target under the stack lock.
    stack->lock();
    EXPECT_STREQ("127.0.0.1", t->getTargetHost());
    stack->unlock();
    t->unlock();
}

TEST_F(SendPath, OutboundProxyIsTakenOutOfRouteOnEveryTransmission)
{
    UdpPeer proxy;
    std::string p = std::to_string(proxy.port);
    stack->setObpUrl(("<sip:127.0.0.1:" + p + ";lr>").c_str());
    stack->setRemoveObpFromRoute(true);
    std::string text = requestText("OPTIONS", "sip:uas@192.0.2.50:5060", stack.get(), "UDP",
                                   "Route: <sip:127.0.0.1:" + p + ";lr>\r\n");
    SIPClientTransaction* t = send(stack.get(), text);
    ASSERT_NE(nullptr, t);
    std::string first;
    std::string second;
    ASSERT_TRUE(proxy.receive(first, 3000));
    ASSERT_TRUE(proxy.receive(second, 3000));  // Timer E: T1 later
    EXPECT_EQ(std::string::npos, first.find("Route:"));
    EXPECT_EQ(first, second);
    stack->lock();
    EXPECT_NE(nullptr, t->getSavedRoute());
    stack->unlock();
    t->unlock();
}

TEST_F(SendPath, TcpConnectionsAreCachedAndTheEleventhEvictsTheNewerHalf)
{
    // Short timers: the unanswered transactions end (64 x T1) while the
    // test looks at the cache.
    stack->setT1(20);
    std::vector<std::unique_ptr<TcpListener>> peers;
    std::vector<SIPClientTransaction*> sent;
    for (int i = 0; i < 11; ++i) {
        peers.emplace_back(new TcpListener());
        TcpListener& l = *peers.back();
        SIPClientTransaction* t = send(stack.get(), requestText("OPTIONS", uri(l.port) + ";transport=tcp",
                                                                stack.get(), "TCP"));
        ASSERT_NE(nullptr, t);
        sent.push_back(t);
        ASSERT_TRUE(l.acceptOne(3000)) << i;
        std::string got;
        ASSERT_TRUE(l.read(got, 3000)) << i;
        EXPECT_EQ(0u, got.find("OPTIONS "));
    }
    stack->lockConnections();
    for (int slot = 0; slot < 5; ++slot) {
        ASSERT_NE(nullptr, stack->getCachedConnection(slot));
        EXPECT_EQ(peers[slot]->port, stack->getCachedConnection(slot)->getRemotePort()) << slot;
    }
    ASSERT_NE(nullptr, stack->getCachedConnection(5));
    EXPECT_EQ(peers[10]->port, stack->getCachedConnection(5)->getRemotePort());
    for (int slot = 6; slot < 10; ++slot)
        EXPECT_EQ(nullptr, stack->getCachedConnection(slot)) << slot;
    EXPECT_EQ(0, stack->findCachedConnection(htonl(INADDR_LOOPBACK), peers[0]->port));
    EXPECT_EQ(-1, stack->findCachedConnection(htonl(INADDR_LOOPBACK), peers[7]->port));
    stack->unlockConnections();
    // The evicted connections were closed.
    for (int i = 5; i < 10; ++i) {
        std::string got = "x";
        EXPECT_TRUE(peers[i]->read(got, 3000)) << i;
        EXPECT_EQ("", got) << i;
    }
    // Over TCP nothing is retransmitted: once the first transaction has
    // ended (Timer F), its peer has still only the one request.
    int status = 0;
    int retryAfter = 0;
    EXPECT_EQ(SIPTransaction::ERROR_KILLED, sent[0]->waitForResponse(status, retryAfter, 10));
    std::string more;
    EXPECT_FALSE(peers[0]->read(more, 0));
    stack->closeCachedConnection();
    stack->lockConnections();
    for (int slot = 0; slot < 10; ++slot)
        EXPECT_EQ(nullptr, stack->getCachedConnection(slot));
    stack->unlockConnections();
    for (SIPClientTransaction* t : sent)
        t->unlock();
}

TEST(KeepAlive, NothingBeforeRegisterThenStunOverUdpAndCrLfOverTcp)
{
    RunningStack udp;
    ASSERT_TRUE(udp.ok);
    UdpPeer registrar;
    std::string got;
    udp->keepAlive();  // sends on this thread: anything sent is in by now
    EXPECT_FALSE(registrar.receive(got, 0));
    SIPClientTransaction* reg = send(udp.get(), requestText("REGISTER", uri(registrar.port), udp.get()));
    ASSERT_NE(nullptr, reg);
    ASSERT_TRUE(registrar.receive(got, 3000));
    EXPECT_EQ(0u, got.find("REGISTER"));
    EXPECT_EQ(registrar.port, udp->getRegistrarPort());
    udp->keepAlive();
    // Skip retransmissions of the REGISTER; the keep-alive is the 20-byte one.
    bool found = false;
    for (int i = 0; i < 5 && !found; ++i) {
        ASSERT_TRUE(registrar.receive(got, 3000));
        if (got.size() == 20) {
            found = true;
            EXPECT_EQ(0x00, static_cast<unsigned char>(got[0]));
            EXPECT_EQ(0x01, static_cast<unsigned char>(got[1]));
            EXPECT_EQ(0x00, static_cast<unsigned char>(got[2]));
            EXPECT_EQ(0x00, static_cast<unsigned char>(got[3]));
        }
    }
    EXPECT_TRUE(found);
    reg->unlock();

    RunningStack tcp(TRANSPORT_TCP);
    ASSERT_TRUE(tcp.ok);
    TcpListener server;
    tcp->keepAlive();  // no REGISTER yet: nothing, and no connection
    EXPECT_FALSE(server.acceptOne(0));
    SIPClientTransaction* treg = send(tcp.get(), requestText("REGISTER", uri(server.port) + ";transport=tcp",
                                                              tcp.get(), "TCP"));
    ASSERT_NE(nullptr, treg);
    ASSERT_TRUE(server.acceptOne(3000));
    ASSERT_TRUE(server.read(got, 3000));
    tcp->keepAlive();
    ASSERT_TRUE(server.read(got, 3000));
    EXPECT_EQ("\r\n\r\n", got);
    treg->unlock();
}

// Special feature 108: what leaves is the scrambled text; keep-alives are
// never scrambled.
class Scrambled : public ::testing::Test {
protected:
    void SetUp() override { nvram_set(Crypto_VERDA::KEY_NAME, "3ca5"); }
    void TearDown() override { nvram_unset(Crypto_VERDA::KEY_NAME); }

    static std::string unscramble(std::string data)
    {
        Crypto_VERDA c(0x3c, 0xa5);
        c.decrypt(reinterpret_cast<unsigned char*>(&data[0]), static_cast<unsigned>(data.size()));
        return data;
    }
};

TEST_F(Scrambled, UdpAndTcpOnTheWire)
{
    RunningStack udp;
    ASSERT_TRUE(udp.ok);
    udp->setSpecialFeature(SIPAccount::SF_108);
    UdpPeer peer;
    std::string text = requestText("REGISTER", uri(peer.port), udp.get());
    SIPClientTransaction* t = send(udp.get(), text);
    ASSERT_NE(nullptr, t);
    std::string got;
    ASSERT_TRUE(peer.receive(got, 3000));
    EXPECT_NE(0u, got.find("REGISTER"));
    std::string clear = unscramble(got);
    EXPECT_EQ(0u, clear.find("REGISTER " + uri(peer.port) + " SIP/2.0\r\n"));
    EXPECT_NE(std::string::npos, clear.find("Call-ID: st-"));
    udp->keepAlive();
    bool stun = false;
    for (int i = 0; i < 5 && !stun; ++i) {
        ASSERT_TRUE(peer.receive(got, 3000));
        stun = got.size() == 20 && got[0] == 0 && got[1] == 1;
    }
    EXPECT_TRUE(stun);
    t->unlock();

    RunningStack tcp(TRANSPORT_TCP);
    ASSERT_TRUE(tcp.ok);
    tcp->setSpecialFeature(SIPAccount::SF_108);
    TcpListener server;
    SIPClientTransaction* u = send(tcp.get(), requestText("REGISTER", uri(server.port) + ";transport=tcp",
                                                           tcp.get(), "TCP"));
    ASSERT_NE(nullptr, u);
    ASSERT_TRUE(server.acceptOne(3000));
    ASSERT_TRUE(server.read(got, 3000));
    EXPECT_EQ(0u, unscramble(got).find("REGISTER "));
    tcp->keepAlive();
    ASSERT_TRUE(server.read(got, 3000));
    EXPECT_EQ("\r\n\r\n", got);
    u->unlock();
}

// DNS SRV with two targets (dnsmasq): the first stays silent; after four
// transmissions the fifth is not sent, the target is marked unreachable and
// the transaction goes to the loop for the next target (the re-send itself
// is the client transaction's; here it only records that it was asked).
class RecordingTransaction : public SIPClientTransaction {
public:
    explicit RecordingTransaction(SIPStack* s) : SIPClientTransaction(s) {}
    bool resend() override
    {
        notifyOnKillAtResend = isNotifyOnKill();
        resent = true;
        return true;
    }
    std::atomic<bool> resent{false};
    std::atomic<bool> notifyOnKillAtResend{false};
};

// dnsmasq serving _sip._udp.qv.test with two SRV targets, first (priority
// 10) and second (priority 20), and the root's resolver pointed at it.
void serveTwoSrvTargets(PeerScript& dns, int firstPort, int secondPort)
{
    ASSERT_TRUE(dns.start({"--local=/qv.test/", "--host-record=a.qv.test,127.0.0.1",
                           "--host-record=b.qv.test,127.0.0.2",
                           "--srv-host=_sip._udp.qv.test,a.qv.test," + std::to_string(firstPort) + ",10,60",
                           "--srv-host=_sip._udp.qv.test,b.qv.test," + std::to_string(secondPort) + ",20,40"}))
        << dns.error();
    qvtest::writeRootFile("/etc/resolv.conf", "nameserver 127.0.0.1:" + std::to_string(dns.port()) +
                                                  "\noptions timeout:1 attempts:1\n");
    DNS::deleteInstance();
}

// The two SRV targets of dnsmasq (in the root directory `name`) as UDP
// peers of the test: first (127.0.0.1, priority 10), second (127.0.0.2,
// priority 20).
struct TwoSrvTargets {
    explicit TwoSrvTargets(std::string const& name) : dns("dnsmasq", qvtest::makeRootDir(name))
    {
        serveTwoSrvTargets(dns, first.port, second.port);
    }
    UdpPeer first{"127.0.0.1"};
    UdpPeer second{"127.0.0.2"};
    PeerScript dns;
};

TEST(DnsSrv, FifthTransmissionIsNotSentAndTheNextTargetIsQueued)
{
    TwoSrvTargets targets("dnsmasq");
    if (HasFatalFailure())
        return;

    RunningStack s;
    ASSERT_TRUE(s.ok);
    s->setUseDNSSRV(true);
    RecordingTransaction* t = new RecordingTransaction(s.get());
    s->addTransaction(t);
    ASSERT_NE(nullptr, send(s.get(), requestText("OPTIONS", "sip:uas@qv.test", s.get()), t));

    // Sent at 0, 0.5, 1.5 and 3.5 s; at 7.5 s the fifth is not sent and the
    // re-send is asked for. Then the stack ends and the targets are counted.
    for (int i = 0; i < 1500 && !t->resent.load(); ++i)
        usleep(10000);
    EXPECT_TRUE(t->resent.load());
    EXPECT_EQ(4, t->getRetry());
    EXPECT_TRUE(t->hasMoreDestinationToRetry());
    EXPECT_EQ(0, t->getErrorCode());
    EXPECT_TRUE(t->notifyOnKillAtResend.load());
    // The first target's cache entry carries the mark.
    bool marked = false;
    for (int i = 0; i < DNS::CACHE_SIZE; ++i) {
        DNSCacheEntry e;
        char name[256];
        if (DNS::getInstance()->getEntry(i, e, name, sizeof(name)) && e.ip == htonl(INADDR_LOOPBACK))
            marked = marked || e.isUnreachable;
    }
    EXPECT_TRUE(marked);
    // The old libosip2 transaction died without waking the waiter.
    EXPECT_EQ(0, t->getErrorCode());
    t->unlock();
    EXPECT_TRUE(s.stop());
    std::string got;
    int received = 0;
    while (targets.first.receive(got, 0))
        ++received;
    EXPECT_EQ(4, received);
    EXPECT_FALSE(targets.second.receive(got, 0));
    DNS::deleteInstance();
}

// With two SRV targets, a request the first one leaves unanswered goes on
// to the second, on a fresh libosip2 transaction of the same wrapper, and
// the waiter gets the second target's answer.
TEST(DnsSrv, SilentFirstTargetGivesWayToTheSecond)
{
    TwoSrvTargets targets("dnsmasq-continue");
    if (HasFatalFailure())
        return;

    RunningStack s;
    ASSERT_TRUE(s.ok);
    s->setUseDNSSRV(true);
    SIPClientTransaction* t = send(s.get(), requestText("OPTIONS", "sip:uas@qv.test", s.get()));
    ASSERT_NE(nullptr, t);
    int status = -1;
    int retryAfter = 0;
    int result = -1;
    std::thread waiter([&] { result = t->waitForResponse(status, retryAfter, 30); });

    // The second target gets the request after four copies to the first
    // (0, 0.5, 1.5, 3.5 s; the fifth at 7.5 s is not sent).
    std::string request;
    sockaddr_in from{};
    // (Generous bound: on a loaded machine the resolver's answers come late.)
    bool reached = targets.second.receive(request, 25000, &from);
    EXPECT_TRUE(reached) << "the request never reached the second target";
    std::string got;
    int toFirst = 0;
    while (targets.first.receive(got, 0))
        ++toFirst;
    EXPECT_EQ(4, toFirst);
    if (reached)
        targets.second.sendTo(responseTo(request, 200, "OK"), ntohs(from.sin_port));
    waiter.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ(200, status);
    t->unlock();
    s.stop();
    DNS::deleteInstance();
}

// A request times out (Timer F) at the first of two SRV targets after its
// 100: the first target's address is marked unreachable, and since the
// name still has the second one cached, the transaction keeps its mark of
// a destination left to retry; the waiter is woken as killed.
TEST(DnsSrv, TimeOutWithAnotherTargetLeft)
{
    TwoSrvTargets targets("dnsmasq-timeout");
    if (HasFatalFailure())
        return;

    RunningStack s(TRANSPORT_UDP, 20, 4000);  // Timer F after 1.28 s; T2 keeps the proceeding request quiet
    ASSERT_TRUE(s.ok);
    s->setUseDNSSRV(true);
    int savedLevel = dbg.getLogLevel();
    dbg.setLogLevel(INFO);
    size_t logAt = qvtest::logSize();
    SIPClientTransaction* t = send(s.get(), requestText("OPTIONS", "sip:uas@qv.test", s.get()));
    ASSERT_NE(nullptr, t);
    std::string request;
    sockaddr_in from{};
    ASSERT_TRUE(targets.first.receive(request, 5000, &from));
    targets.first.sendTo(responseTo(request, 100, "Trying"), ntohs(from.sin_port));
    int status = -1, retryAfter = 0;
    EXPECT_EQ(SIPTransaction::ERROR_KILLED, t->waitForResponse(status, retryAfter, 10));
    bool timedOut = false;
    for (auto const& line : qvtest::logLinesSince(logAt))
        timedOut = timedOut || line.find(")::cb_timeout, Transaction timed out - OPTIONS") != std::string::npos;
    EXPECT_TRUE(timedOut);
    EXPECT_STREQ("qv.test", t->getTargetHost());
    EXPECT_TRUE(t->hasMoreDestinationToRetry());
    bool firstMarked = false, secondMarked = true;
    for (int i = 0; i < DNS::CACHE_SIZE; ++i) {
        DNSCacheEntry e;
        char name[256];
        if (!DNS::getInstance()->getEntry(i, e, name, sizeof(name)) || e.name == nullptr)
            continue;
        if (e.ip == htonl(INADDR_LOOPBACK))
            firstMarked = e.isUnreachable;
        else
            secondMarked = e.isUnreachable;
    }
    EXPECT_TRUE(firstMarked);
    EXPECT_FALSE(secondMarked);
    std::string got;
    EXPECT_FALSE(targets.second.receive(got, 0)) << "the stack itself moved on";
    dbg.setLogLevel(savedLevel);
    t->unlock();
    EXPECT_TRUE(s.stop());
    DNS::deleteInstance();
}

// A first target that refuses the INVITE with 486 and repeats the 486 at
// once, six times, as a server does whose ACKs were lost (sipp). To the
// stack every copy after the first is a retransmission of the answer, and
// each gets its ACK. The ACKs do not count as transmissions of the INVITE,
// so the answered INVITE never goes on to the second target; the ACK of the
// failure answer carries the INVITE's branch and the 486's To tag.
//
// sipp sends the six copies without waiting; the ACKs reach it while it
// sends (taken as unexpected and let pass, -abortunexp off) and are all in
// its message trace, which the test reads.
std::string busySixTimes()
{
    std::string busy = "  <send><![CDATA[\nSIP/2.0 486 Busy Here\n[last_Via:]\n[last_From:]\n"
                       "[last_To:];tag=busy486\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n";
    std::string text = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
                       "<scenario name=\"INVITE refused with 486, sent six times\">\n"
                       "  <recv request=\"INVITE\"/>\n";
    for (int i = 0; i < 6; ++i)
        text += busy;
    return text + "  <timewait milliseconds=\"15000\"/>\n</scenario>\n";
}

// The messages of a sipp message trace that sipp received, in order.
std::vector<std::string> receivedBySipp(std::string const& trace)
{
    std::vector<std::string> out;
    std::string const marker = "message received [";
    for (size_t at = trace.find(marker); at != std::string::npos; at = trace.find(marker, at + 1)) {
        size_t start = trace.find(":\n\n", at);
        if (start == std::string::npos)
            break;
        start += 3;
        size_t end = trace.find("\n-----------------------------------------------", start);
        out.push_back(trace.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return out;
}

// The value of a parameter of a header line in a message text ("" when absent).
std::string headerParam(std::string const& message, std::string const& header, std::string const& name)
{
    size_t line = message.find("\n" + header + ":");
    if (line == std::string::npos)
        return "";
    std::string text = message.substr(line + 1, message.find('\n', line + 1) - line - 1);
    size_t at = text.find(";" + name + "=");
    if (at == std::string::npos)
        return "";
    at += name.size() + 2;
    size_t end = text.find_first_of(";\r\n ", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(DnsSrv, RejectedInviteStaysWithTheTargetThatAnswered)
{
    std::string dir = qvtest::makeRootDir("srv-busy");
    qvtest::SippPeer busy;
    qvtest::SippPeer::Run run;
    run.timeout = "30s";
    run.extra = {"-default_behaviors", "-abortunexp", "-trace_msg", "-message_file", dir + "/messages.log"};
    ASSERT_TRUE(busy.start(dir, "busy.xml", busySixTimes(), run)) << busy.error;
    UdpPeer second("127.0.0.2");
    PeerScript dns("dnsmasq", dir + "/dns");
    mkdir((dir + "/dns").c_str(), 0755);
    serveTwoSrvTargets(dns, busy.port, second.port);
    if (HasFatalFailure())
        return;

    RunningStack s;
    ASSERT_TRUE(s.ok);
    s->setUseDNSSRV(true);
    std::string invite = requestText("INVITE", "sip:uas@qv.test", s.get());
    SIPClientTransaction* t = send(s.get(), invite);
    ASSERT_NE(nullptr, t);
    int status = -1;
    int retryAfter = 0;
    EXPECT_EQ(0, t->waitForResponse(status, retryAfter, 20));
    EXPECT_EQ(486, status);
    t->unlock();

    // Each copy gets its ACK; the sixth ACK is the last thing the stack
    // sends for the INVITE. Then sipp and the stack end, and the second
    // target's socket is counted.
    auto acks = [&] {
        std::vector<std::string> out;
        for (std::string const& m : receivedBySipp(busy.file("messages.log"))) {
            if (m.compare(0, 4, "ACK ") == 0)
                out.push_back(m);
        }
        return out;
    };
    for (int i = 0; i < 500 && acks().size() < 6; ++i)
        usleep(10000);
    busy.process.stop();
    EXPECT_TRUE(s.stop());
    std::string got;
    int toSecond = 0;
    while (second.receive(got, 0))
        ++toSecond;
    EXPECT_EQ(0, toSecond) << got;

    std::string inviteBranch = headerParam("\n" + invite, "Via", "branch");
    ASSERT_FALSE(inviteBranch.empty());
    std::vector<std::string> received = acks();
    EXPECT_EQ(6u, received.size()) << busy.file("messages.log");
    for (std::string const& ack : received) {
        EXPECT_EQ(inviteBranch, headerParam(ack, "Via", "branch")) << ack;
        EXPECT_EQ("busy486", headerParam(ack, "To", "tag")) << ack;
    }
    DNS::deleteInstance();
}

} // namespace
