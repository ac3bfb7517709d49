// What a user does during a call on the running gateway, set up as
// `scripts/run` does: phones 1 and 2 talk through the run's SIP server;
// phone 1's flash holds phone 2 (the offer without an address leaves phone
// 2's coder configured and idle, phone 1's stopped) and gives phone 1 dial
// tone, a second flash resumes the call (both directions
// again); phone 3 calling phone 1 meanwhile gives phone 1 the call-waiting
// caller ID 1003 and tone, and a flash answers it while phone 2 waits on
// hold. Then phone 1 calls phone 2 straight at its address and SIP port,
// without the server, and a fax calling tone on the called line moves that call to T.38.
#include "GatewayRun.h"
#include "OwnNetwork.h"
#include "PhoneSteps.h"
#include "Tone.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>

namespace {

using qvtest::phoneDoes;
using qvtest::showCoder;
using qvtest::showPhone;
using qvtest::storeValue;
using qvtest::hookKey;

bool encodes(qvtest::CoderView const& c)
{
    return c.text.find(" enc=on") != std::string::npos;
}

bool decodes(qvtest::CoderView const& c)
{
    return c.text.find(" dec=on") != std::string::npos;
}

// A coder of a held call: configured, neither direction running.
bool idle(qvtest::CoderView const& c)
{
    return !encodes(c) && !decodes(c);
}

class GatewayMidCall : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ("", gw.prepare()); }
    void TearDown() override { gw.stop(); }

    void connect(int from, std::string const& number, int to) { qvtest::connect(gw, from, number, to); }

    void hangUpAll(std::initializer_list<int> phones) { qvtest::hangUpAll(gw, phones); }

    qvtest::GatewayRun gw;
};

TEST_F(GatewayMidCall, FlashHoldsResumesAndAnswersAWaitingCall)
{
    ASSERT_EQ("", gw.start({0, 1, 2}));
    ASSERT_NO_FATAL_FAILURE(connect(1, "1002#", 2));
    ASSERT_TRUE(gw.waitFor([] { return encodes(showCoder(1)) && decodes(showCoder(1)); })) << showCoder(1).text;

    // The first flash holds phone 2 and gives phone 1 dial tone.
    ASSERT_TRUE(phoneDoes(1, {"flash"}));
    EXPECT_TRUE(gw.waitFor([] { return showPhone(1).toneId == Tone::ID_DIAL; })) << showPhone(1).text;
    EXPECT_TRUE(gw.waitFor([] { return idle(showCoder(1)) && idle(showCoder(0)); }))
        << "both coders idle while held: " << showCoder(0).text << showCoder(1).text;

    // The second flash resumes the call both ways.
    ASSERT_TRUE(phoneDoes(1, {"flash"}));
    EXPECT_TRUE(gw.waitFor([] { return encodes(showCoder(1)) && decodes(showCoder(1)); })) << showCoder(1).text;
    EXPECT_NE(Tone::ID_DIAL, showPhone(1).toneId) << showPhone(1).text;
    EXPECT_EQ("In Use", storeValue(hookKey(1)));

    // Phone 3 calls phone 1: phone 1 gets the call-waiting caller ID and tone.
    ASSERT_TRUE(phoneDoes(3, {"offhook"}));
    EXPECT_TRUE(gw.waitFor([] { return showPhone(3).toneId == Tone::ID_DIAL; })) << showPhone(3).text;
    ASSERT_TRUE(phoneDoes(3, {"dial", "1001#"}));
    EXPECT_TRUE(gw.waitFor([] {
        qvtest::PhoneView one = showPhone(1);
        return !one.callerIds.empty() && one.callerIds.back().callWaiting && one.callerIds.back().number == "1003";
    })) << showPhone(1).text;
    EXPECT_TRUE(gw.waitFor([] { return showPhone(3).toneId == Tone::ID_RING_BACK; })) << showPhone(3).text;

    // A flash answers it; phone 2 waits on hold meanwhile.
    ASSERT_TRUE(phoneDoes(1, {"flash"}));
    EXPECT_TRUE(gw.waitFor([] { return storeValue(hookKey(2)) == "In Use"; })) << storeValue(hookKey(2));
    EXPECT_TRUE(gw.waitFor([] { return idle(showCoder(1)); })) << showCoder(1).text;
    EXPECT_TRUE(gw.waitFor([] { return showPhone(3).toneId != Tone::ID_RING_BACK; })) << showPhone(3).text;

    // Everyone hangs up: no call is left.
    ASSERT_NO_FATAL_FAILURE(hangUpAll({3, 2, 1}));
}

TEST_F(GatewayMidCall, DirectCallToAnotherPortAndAFaxToneInIt)
{
    ASSERT_EQ("", gw.start({0, 1}));
    // Phone 2's account listens at the gateway's address, on key 40's base + 2.
    std::string address = gw.wanAddress;
    std::replace(address.begin(), address.end(), '.', '*');
    std::string digits = "*47" + address + "*" + std::to_string(gw.sipBase + 2) + "#";
    size_t invitesBefore = qvtest::registrarLog(gw.serverDir(), "qv-recv INVITE").size();
    ASSERT_NO_FATAL_FAILURE(connect(1, digits, 2));
    EXPECT_EQ(invitesBefore, qvtest::registrarLog(gw.serverDir(), "qv-recv INVITE").size())
        << "the direct call does not pass the server";

    // A fax calling tone heard on the called side's line moves the call to
    // T.38.
    ASSERT_TRUE(phoneDoes(2, {"fax", "cng"}));
    EXPECT_TRUE(gw.waitFor([] {
        return showCoder(0).text.find(" t38=on") != std::string::npos &&
               showCoder(1).text.find(" t38=on") != std::string::npos;
    })) << showCoder(0).text << showCoder(1).text;

    ASSERT_NO_FATAL_FAILURE(hangUpAll({1, 2}));
}

} // namespace
