// Transfers by flash and hang-up on the running gateway, set up as
// `scripts/run` does (qv_ata, qv_chipsim, the run's kamailio), with the far
// ends B and C scripted in sipp and registered behind kamailio as users of
// ports the gateway leaves off. Phone 1 (user 1001) talks to B, a flash
// holds B and gives dial tone, phone 1 calls C; what phone 1's hang-up
// then sends, and how B's answers to the REFER end the calls, is read from
// the messages B and C received. sipp fails its run on any message it did
// not expect, so a BYE or REFER too many shows.
#include "GatewayRun.h"
#include "SippParty.h"
#include "Tone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qvtest::hookKey;
using qvtest::phoneDoes;
using qvtest::setKey;
using qvtest::showPhone;
using qvtest::sipHeader;
using qvtest::sipParam;
using qvtest::storeValue;

// Ports whose users the sipp parties register (1010-1013): off in the
// gateway.
const int PARTY_PORTS[] = {9, 10, 11, 12};

class GatewayTransfer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ("", gw.prepare()); }
    void TearDown() override { gw.stop(); }

    // The keys of the run (phone 1's profile is profile 0), the party
    // ports off, then the gateway started with phone 1 registered.
    void startWith(std::vector<std::pair<std::string, std::string>> const& keys)
    {
        for (int p : PARTY_PORTS)
            ASSERT_TRUE(setKey(std::to_string(4595 + p), "0"));
        for (auto const& k : keys)
            ASSERT_TRUE(setKey(k.first, k.second));
        ASSERT_EQ("", gw.start({0}));
    }

    // Phone 1 lifts and dials `number`.
    void dial(std::string const& number)
    {
        ASSERT_TRUE(phoneDoes(1, {"offhook"}));
        ASSERT_TRUE(gw.waitFor([] { return showPhone(1).toneId == Tone::ID_DIAL; })) << showPhone(1).text;
        ASSERT_TRUE(phoneDoes(1, {"dial", number + "#"}));
    }

    // Phone 1 calls B, B answers; a flash holds B (B answers the re-INVITE)
    // and gives dial tone; phone 1 dials C.
    void callBThenDialC(qvtest::SippParty& b, qvtest::SippParty& c)
    {
        ASSERT_NO_FATAL_FAILURE(dial(b.number));
        ASSERT_TRUE(gw.waitFor([&] { return qvtest::countStarting(b.received(), "ACK ") >= 1; }))
            << "B's answer was not acknowledged; " << b.uas.file("sipp.out");
        ASSERT_TRUE(gw.waitFor([] { return storeValue(hookKey(0)) == "In Use"; })) << storeValue(hookKey(0));
        ASSERT_TRUE(phoneDoes(1, {"flash"}));
        ASSERT_TRUE(gw.waitFor([&] { return qvtest::countStarting(b.received(), "ACK ") >= 2; }))
            << "B's hold was not acknowledged; " << b.uas.file("sipp.out");
        ASSERT_TRUE(gw.waitFor([] { return showPhone(1).toneId == Tone::ID_DIAL; })) << showPhone(1).text;
        ASSERT_TRUE(phoneDoes(1, {"dial", c.number + "#"}));
    }

    void waitAnswered(qvtest::SippParty& party)
    {
        ASSERT_TRUE(gw.waitFor([&] { return qvtest::countStarting(party.received(), "ACK ") >= 1; }))
            << party.number << " was not answered; " << party.uas.file("sipp.out");
    }

    // Phone 1 is on hook and no call is left.
    void allEnded()
    {
        EXPECT_TRUE(gw.waitFor([] {
            return storeValue(hookKey(0)) == "On Hook" && storeValue(":cur_call_cnt") == "0";
        })) << storeValue(hookKey(0)) << " / " << storeValue(":cur_call_cnt");
    }

    // The Refer-To of an attended transfer that replaces C's dialog: C's
    // number at the proxy, C's Call-ID, C's tag and ours, escaped.
    std::string replacingReferTo(std::vector<std::string> const& cGot, std::string const& cNumber)
    {
        std::string invite = qvtest::messageStarting(cGot, "INVITE ");
        std::string ack = qvtest::messageStarting(cGot, "ACK ");
        return "<sip:" + cNumber + "@127.0.0.1:" + std::to_string(gw.serverPort) +
               "?Replaces=" + qvtest::uriEscaped(sipHeader(invite, "Call-ID")) + "%3Bto-tag%3D" +
               qvtest::uriEscaped(sipParam(sipHeader(ack, "To"), "tag")) + "%3Bfrom-tag%3D" +
               qvtest::uriEscaped(sipParam(sipHeader(invite, "From"), "tag")) + ">";
    }

    std::string referredBy() const
    {
        return "<sip:1001@127.0.0.1:" + std::to_string(gw.serverPort) + ">";
    }

    qvtest::GatewayRun gw;
};

// A talks to B, flash, dials C, C answers, A hangs up: C is held and an
// attended REFER goes in the A-B dialog, its Refer-To replacing C's dialog,
// Referred-By phone 1's account. Accepted (202), B's final NOTIFY "SIP/2.0
// 200 OK" brings the BYE to B and C hears nothing more from the gateway (C
// leaves as a replaced call does). Refused (403), both calls end: BYE to B
// and to C.
TEST_F(GatewayTransfer, AttendedTransferOnHangUp)
{
    ASSERT_NO_FATAL_FAILURE(startWith({{"4560", "1"}}));  // transfer on hang-up
    struct Row {
        char const* name;
        char const* b;
        char const* c;
        std::string bAfterRefer;
        std::string cAfterHold;
    } const rows[] = {
        {"accepted", "1010", "1011",
         qvtest::sippRespondInDialog("202 Accepted") + qvtest::sippFinalNotify("SIP/2.0 200 OK", 1) +
             qvtest::sippByeAnswered(),
         "  <pause milliseconds=\"8000\"/>\n" + qvtest::sippRequestInDialog("BYE", 1) +
             "  <recv response=\"200\"/>\n"},
        {"refused", "1012", "1013", qvtest::sippRespondInDialog("403 Forbidden") + qvtest::sippByeAnswered(),
         qvtest::sippByeAnswered()},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        qvtest::SippParty b, c;
        ASSERT_TRUE(b.start(gw, r.b,
                            qvtest::sippAnswer() + qvtest::sippAnswerReInvite() + "  <recv request=\"REFER\"/>\n" +
                                r.bAfterRefer))
            << b.error;
        ASSERT_TRUE(c.start(gw, r.c, qvtest::sippAnswer() + qvtest::sippAnswerReInvite() + r.cAfterHold)) << c.error;

        ASSERT_NO_FATAL_FAILURE(callBThenDialC(b, c));
        ASSERT_NO_FATAL_FAILURE(waitAnswered(c));
        ASSERT_TRUE(phoneDoes(1, {"onhook"}));

        std::vector<std::string> bGot = b.finished();
        std::vector<std::string> cGot = c.finished();
        std::string invite = qvtest::messageStarting(bGot, "INVITE ");
        std::string refer = qvtest::messageStarting(bGot, "REFER ");
        ASSERT_NE("", refer) << "no REFER reached B";
        EXPECT_EQ(sipHeader(invite, "Call-ID"), sipHeader(refer, "Call-ID")) << "the REFER is in the A-B dialog";
        EXPECT_EQ(replacingReferTo(cGot, r.c), sipHeader(refer, "Refer-To")) << refer;
        EXPECT_EQ(referredBy(), sipHeader(refer, "Referred-By")) << refer;
        // The hold of C before the REFER: a re-INVITE without an address.
        std::vector<std::string> cInvites;
        for (auto const& m : cGot) {
            if (m.compare(0, 7, "INVITE ") == 0)
                cInvites.push_back(m);
        }
        ASSERT_EQ(2u, cInvites.size());
        EXPECT_NE(std::string::npos, cInvites[1].find("a=sendonly")) << cInvites[1];
        ASSERT_NO_FATAL_FAILURE(allEnded());
    }
}

} // namespace
