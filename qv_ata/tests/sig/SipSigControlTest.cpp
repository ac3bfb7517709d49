// Signalling control as the SIP stack's answer for the account of a local
// port: before signalling control exists the stack gets -1 (no hook); once
// it is created, the stack's question reaches its port map, and only ports
// it mapped give an account.
#include "SIPStack.h"
#include "SipSigControl.h"

#include <gtest/gtest.h>

TEST(SipSigControl, AnswersTheStacksQuestionForThePortsAccountOnceCreated)
{
    SIPStack::setAccountOfLocalPortHook(nullptr);
    EXPECT_EQ(-1, SIPStack::accountOfLocalPort(5060)) << "no hook: no account";

    SipSigControl* control = SipSigControl::getInstance();
    control->mapAccountPort(3, 5064);
    control->mapAccountPort(15, 5090);
    struct Case {
        int port;
        int account;
    } const cases[] = {{5064, 3}, {5090, 15}, {5060, -1}, {0, -1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(c.account, SIPStack::accountOfLocalPort(c.port));
        EXPECT_EQ(control->mapPortToAcct(static_cast<unsigned short>(c.port)), SIPStack::accountOfLocalPort(c.port));
    }
}
