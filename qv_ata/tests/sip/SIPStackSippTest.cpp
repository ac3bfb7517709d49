// The stack against a sipp UAS on 127.0.0.1 that answers 200: over UDP the
// answer reaches the waiting transaction; over TCP two requests share one
// cached connection and the finished transactions are collected.
#include "ChildProcess.h"
#include "StackTestUtil.h"
#include "TCPMessageChannel.h"
#include "TestRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace stacktest;

namespace {

const char* const OK_UAS = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="OPTIONS answered with 200">
  <recv request="OPTIONS"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
)";

int freePort(int type)
{
    int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    close(s);
    return ntohs(a.sin_port);
}

class Sipp {
public:
    bool start(bool tcp, int calls)
    {
        std::string dir = qvtest::root() + (tcp ? "/sipp_tcp" : "/sipp_udp");
        mkdir(dir.c_str(), 0755);
        std::string scenario = dir + "/uas.xml";
        FILE* f = fopen(scenario.c_str(), "w");
        if (f == nullptr)
            return false;
        fputs(OK_UAS, f);
        fclose(f);
        port = freePort(tcp ? SOCK_STREAM : SOCK_DGRAM);
        std::vector<std::string> argv = {"/usr/bin/sipp", "-sf", scenario, "-i", "127.0.0.1", "-p",
                                         std::to_string(port), "-bind_local", "-mp",
                                         std::to_string(freePort(SOCK_DGRAM)), "-cp",
                                         std::to_string(freePort(SOCK_DGRAM)), "-m", std::to_string(calls),
                                         "-nostdin", "-t", tcp ? "t1" : "u1", "-timeout", "60s"};
        if (!process.start(argv, dir + "/sipp.log"))
            return false;
        return process.waitBound(tcp ? "tcp" : "udp", port, 5000);
    }
    ChildProcess process;
    int port = 0;
};

TEST(StackWithSipp, UdpAnswerReachesTheWaiter)
{
    Sipp uas;
    ASSERT_TRUE(uas.start(false, 1)) << "sipp did not start";
    RunningStack s;
    ASSERT_TRUE(s.ok);
    SIPClientTransaction* t = send(s.get(), requestText("OPTIONS", uri(uas.port), s.get()));
    ASSERT_NE(nullptr, t);
    int status = 0;
    int retryAfter = 0;
    EXPECT_EQ(0, t->waitForResponse(status, retryAfter, 20));
    EXPECT_EQ(200, status);
    EXPECT_TRUE(t->getRespRec());
    EXPECT_NE(nullptr, t->getLastResponse());
    t->unlock();
    EXPECT_EQ(0, uas.process.wait(10000));
}

TEST(StackWithSipp, TcpConnectionIsReusedByTheSecondRequest)
{
    Sipp uas;
    // sipp closes the connection after its last call: one more keeps it open
    // while the test looks at the cache.
    ASSERT_TRUE(uas.start(true, 3)) << "sipp did not start";
    RunningStack s(TRANSPORT_TCP);
    ASSERT_TRUE(s.ok);
    TCPMessageChannel* firstChannel = nullptr;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        SIPClientTransaction* t =
            send(s.get(), requestText("OPTIONS", uri(uas.port) + ";transport=tcp", s.get(), "TCP"));
        ASSERT_NE(nullptr, t);
        int status = 0;
        int retryAfter = 0;
        EXPECT_EQ(0, t->waitForResponse(status, retryAfter, 20));
        EXPECT_EQ(200, status);
        t->unlock();
        s->lockConnections();
        int slot = s->findCachedConnection(htonl(INADDR_LOOPBACK), static_cast<unsigned short>(uas.port));
        EXPECT_EQ(0, slot);
        if (slot == 0) {
            if (firstChannel == nullptr)
                firstChannel = s->getCachedConnection(0);
            EXPECT_EQ(firstChannel, s->getCachedConnection(0));
        }
        EXPECT_EQ(nullptr, s->getCachedConnection(1));
        s->unlockConnections();
    }
    // Over TCP Timer K is 0: both transactions end at once and are collected
    // by the next pass of the loop (woken here: an idle loop waits 15 s).
    for (int i = 0; i < 500 && s->getNumTransactions() > 0; ++i) {
        s->wakeup();
        usleep(20000);
    }
    EXPECT_EQ(0, s->getNumTransactions());
}

} // namespace
