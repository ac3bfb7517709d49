// The stack against a sipp UAS on 127.0.0.1 that answers 200: over UDP the
// answer reaches the waiting transaction; over TCP two requests share one
// cached connection and the finished transactions are collected.
#include "SippPeer.h"
#include "StackTestUtil.h"
#include "TCPMessageChannel.h"
#include "TestRoot.h"

#include <gtest/gtest.h>

using namespace qvtest;

namespace {

// sipp as a UAS that answers `calls` OPTIONS with 200.
bool startUas(qvtest::SippPeer& uas, bool tcp, int calls)
{
    qvtest::SippPeer::Run run;
    run.tcp = tcp;
    run.calls = calls;
    return uas.start(qvtest::root() + (tcp ? "/sipp_tcp" : "/sipp_udp"), "uas.xml", qvtest::SIPP_OPTIONS_UAS, run);
}

TEST(StackWithSipp, UdpAnswerReachesTheWaiter)
{
    qvtest::SippPeer uas;
    ASSERT_TRUE(startUas(uas, false, 1)) << uas.error;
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
    qvtest::SippPeer uas;
    // sipp closes the connection after its last call: one more keeps it open
    // while the test looks at the cache.
    ASSERT_TRUE(startUas(uas, true, 3)) << uas.error;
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
