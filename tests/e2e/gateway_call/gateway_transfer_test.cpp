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

// Ports whose users the sipp parties register (1010-1015): off in the
// gateway.
const int PARTY_PORTS[] = {9, 10, 11, 12, 13, 14};

// The INVITEs among the messages a party received, in order.
std::vector<std::string> invites(std::vector<std::string> const& got)
{
    std::vector<std::string> out;
    for (auto const& m : got) {
        if (m.compare(0, 7, "INVITE ") == 0)
            out.push_back(m);
    }
    return out;
}

// The tone the chip was told to play last is this index, accepted (its
// request log, the last 64 requests: a tone of a line in a call plays on
// the call's signal unit, which `phone N show` does not show).
bool chipPlayedLast(int toneIndex)
{
    qvtest::ToolResult r = qvtest::runTool("tools/phone/phone", {"chip", "log"});
    size_t at = r.out.rfind("tone_play");
    if (at == std::string::npos)
        return false;
    std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    return line.find(" index " + std::to_string(toneIndex) + " ") != std::string::npos &&
           line.find("-> 0") != std::string::npos;
}

// A held offer: sendonly without an address; a resumed one: sendrecv (or
// no direction) with one.
bool heldOffer(std::string const& invite)
{
    return invite.find("a=sendonly") != std::string::npos && invite.find("c=IN IP4 0.0.0.0") != std::string::npos;
}

bool resumedOffer(std::string const& invite)
{
    return invite.find("a=sendonly") == std::string::npos && invite.find("a=inactive") == std::string::npos &&
           invite.find("c=IN IP4 0.0.0.0") == std::string::npos && invite.find("m=audio ") != std::string::npos;
}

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
        // The hold of C before the REFER.
        std::vector<std::string> cInvites = invites(cGot);
        ASSERT_EQ(2u, cInvites.size());
        EXPECT_TRUE(heldOffer(cInvites[1])) << cInvites[1];
        ASSERT_NO_FATAL_FAILURE(allEnded());
    }
}

// Three-way calling: phone 1 calls A, a flash holds A, phone 1 calls B; B
// answers and a flash joins both (confirmation tone, A resumed by a
// re-INVITE sendrecv). Then a flash drops the party added last (BYE to B)
// and the hang-up ends A; or the hang-up ends both.
TEST_F(GatewayTransfer, ThreeWayConference)
{
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    struct Row {
        char const* name;
        char const* a;
        char const* b;
        bool flashDrops;
    } const rows[] = {{"a flash drops B", "1010", "1011", true}, {"the hang-up ends both", "1012", "1013", false}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        qvtest::SippParty a, b;
        ASSERT_TRUE(a.start(gw, r.a,
                            qvtest::sippAnswer() + qvtest::sippAnswerReInvite() + qvtest::sippAnswerReInvite() +
                                qvtest::sippByeAnswered()))
            << a.error;
        ASSERT_TRUE(b.start(gw, r.b, qvtest::sippAnswer() + qvtest::sippByeAnswered())) << b.error;
        ASSERT_NO_FATAL_FAILURE(callBThenDialC(a, b));
        ASSERT_NO_FATAL_FAILURE(waitAnswered(b));

        ASSERT_TRUE(phoneDoes(1, {"flash"}));
        EXPECT_TRUE(gw.waitFor([] { return chipPlayedLast(VineticTone::INDEX_CONFIRMATION); }))
            << qvtest::runTool("tools/phone/phone", {"chip", "log"}).out;
        ASSERT_TRUE(gw.waitFor([&] { return qvtest::countStarting(a.received(), "ACK ") >= 3; }))
            << "A was not resumed; " << a.uas.file("sipp.out");
        std::vector<std::string> aInvites = invites(a.received());
        ASSERT_EQ(3u, aInvites.size());
        EXPECT_TRUE(heldOffer(aInvites[1])) << aInvites[1];
        EXPECT_TRUE(resumedOffer(aInvites[2])) << aInvites[2];

        if (r.flashDrops) {
            ASSERT_TRUE(phoneDoes(1, {"flash"}));
            EXPECT_TRUE(gw.waitFor([&] { return qvtest::countStarting(b.received(), "BYE ") == 1; }))
                << "B was not dropped; " << b.uas.file("sipp.out");
            EXPECT_EQ(0u, qvtest::countStarting(a.received(), "BYE ")) << "A stays";
            EXPECT_EQ("In Use", storeValue(hookKey(0)));
        }
        ASSERT_TRUE(phoneDoes(1, {"onhook"}));
        a.finished();
        b.finished();
        ASSERT_NO_FATAL_FAILURE(allEnded());
    }
}

// With transfer on hang-up, hanging up in the conference holds both calls
// and transfers A to B: an attended REFER in the A dialog whose Refer-To
// replaces B's dialog. A's 202 and final NOTIFY bring A's BYE; B leaves as
// a replaced call does.
TEST_F(GatewayTransfer, ThreeWayConferenceTransferredOnHangUp)
{
    ASSERT_NO_FATAL_FAILURE(startWith({{"4560", "1"}}));
    qvtest::SippParty a, b;
    ASSERT_TRUE(a.start(gw, "1010",
                        qvtest::sippAnswer() + qvtest::sippAnswerReInvite() + qvtest::sippAnswerReInvite() +
                            "  <recv request=\"REFER\"/>\n" + qvtest::sippRespondInDialog("202 Accepted") +
                            qvtest::sippFinalNotify("SIP/2.0 200 OK", 1) + qvtest::sippByeAnswered()))
        << a.error;
    ASSERT_TRUE(b.start(gw, "1011",
                        qvtest::sippAnswer() + "  <pause milliseconds=\"12000\"/>\n" +
                            qvtest::sippRequestInDialog("BYE", 1) + "  <recv response=\"200\"/>\n"))
        << b.error;
    ASSERT_NO_FATAL_FAILURE(callBThenDialC(a, b));
    ASSERT_NO_FATAL_FAILURE(waitAnswered(b));
    ASSERT_TRUE(phoneDoes(1, {"flash"}));
    ASSERT_TRUE(gw.waitFor([&] { return qvtest::countStarting(a.received(), "ACK ") >= 3; }))
        << "A was not resumed; " << a.uas.file("sipp.out");
    ASSERT_TRUE(phoneDoes(1, {"onhook"}));

    std::vector<std::string> aGot = a.finished();
    std::vector<std::string> bGot = b.finished();
    std::string refer = qvtest::messageStarting(aGot, "REFER ");
    ASSERT_NE("", refer) << "no REFER reached A";
    EXPECT_EQ(sipHeader(qvtest::messageStarting(aGot, "INVITE "), "Call-ID"), sipHeader(refer, "Call-ID"));
    EXPECT_EQ(replacingReferTo(bGot, "1011"), sipHeader(refer, "Refer-To")) << refer;
    EXPECT_EQ(referredBy(), sipHeader(refer, "Referred-By")) << refer;
    EXPECT_EQ(0u, qvtest::countStarting(bGot, "REFER "));
    ASSERT_NO_FATAL_FAILURE(allEnded());
}

// A talks to B, flash, dials C, and hangs up while C still rings. Without
// ring transfer C's line waits on hold and the attended REFER goes to B once
// C answers; with ring transfer C's call is cancelled and B gets a blind
// REFER naming C's number at the proxy, and no BYE after the 202: B's call
// stays until B's final NOTIFY, whose 200 ends it.
class GatewayRingTransfer : public GatewayTransfer {
protected:
    void hangUpWhileCRings(qvtest::SippParty& b, qvtest::SippParty& c)
    {
        ASSERT_NO_FATAL_FAILURE(callBThenDialC(b, c));
        ASSERT_TRUE(gw.waitFor([&] { return qvtest::countStarting(c.received(), "INVITE ") >= 1; }))
            << "C does not ring; " << c.uas.file("sipp.out");
        ASSERT_TRUE(phoneDoes(1, {"onhook"}));
    }
};

TEST_F(GatewayRingTransfer, WithoutRingTransferTheAnswerIsTransferred)
{
    ASSERT_NO_FATAL_FAILURE(startWith({{"4820", "0"}}));
    qvtest::SippParty b, c;
    ASSERT_TRUE(b.start(gw, "1010",
                        qvtest::sippAnswer() + qvtest::sippAnswerReInvite() + "  <recv request=\"REFER\"/>\n" +
                            qvtest::sippRespondInDialog("202 Accepted") + qvtest::sippFinalNotify("SIP/2.0 200 OK", 1) +
                            qvtest::sippByeAnswered()))
        << b.error;
    ASSERT_TRUE(c.start(gw, "1011",
                        qvtest::sippAnswer(6000) + "  <pause milliseconds=\"8000\"/>\n" +
                            qvtest::sippRequestInDialog("BYE", 1) + "  <recv response=\"200\"/>\n"))
        << c.error;
    ASSERT_NO_FATAL_FAILURE(hangUpWhileCRings(b, c));
    std::vector<std::string> bGot = b.finished();
    std::vector<std::string> cGot = c.finished();
    // The REFER follows C's answer (C rang 6 s after the hang-up).
    double answered = qvtest::sippLogTime(c.messages, "sent", "SIP/2.0 200 OK");
    double referred = qvtest::sippLogTime(b.messages, "received", "REFER ");
    ASSERT_GT(answered, 0);
    EXPECT_GT(referred, answered) << "a REFER before C answered";
    std::string refer = qvtest::messageStarting(bGot, "REFER ");
    ASSERT_NE("", refer) << "no REFER reached B";
    EXPECT_EQ(replacingReferTo(cGot, "1011"), sipHeader(refer, "Refer-To")) << refer;
    EXPECT_EQ(referredBy(), sipHeader(refer, "Referred-By")) << refer;
    ASSERT_NO_FATAL_FAILURE(allEnded());
}

TEST_F(GatewayRingTransfer, WithRingTransferTheRingingCallIsReferredBlind)
{
    ASSERT_NO_FATAL_FAILURE(startWith({{"4820", "1"}}));
    qvtest::SippParty b, c;
    ASSERT_TRUE(b.start(gw, "1010",
                        qvtest::sippAnswer() + qvtest::sippAnswerReInvite() + "  <recv request=\"REFER\"/>\n" +
                            qvtest::sippRespondInDialog("202 Accepted") + "  <pause milliseconds=\"4000\"/>\n" +
                            qvtest::sippFinalNotify("SIP/2.0 200 OK", 1) + qvtest::sippByeAnswered()))
        << b.error;
    ASSERT_TRUE(c.start(gw, "1011", qvtest::sippRingUntilCancelled())) << c.error;
    ASSERT_NO_FATAL_FAILURE(hangUpWhileCRings(b, c));

    std::vector<std::string> bGot = b.finished();
    std::vector<std::string> cGot = c.finished();
    std::string refer = qvtest::messageStarting(bGot, "REFER ");
    ASSERT_NE("", refer) << "no REFER reached B";
    EXPECT_EQ("<sip:1011@127.0.0.1:" + std::to_string(gw.serverPort) + ">", sipHeader(refer, "Refer-To")) << refer;
    EXPECT_EQ(referredBy(), sipHeader(refer, "Referred-By")) << refer;
    // B's scenario fails on a BYE in the 4 s between its 202 and its final
    // NOTIFY; the NOTIFY ends the transferred call with a BYE.
    EXPECT_EQ(1u, qvtest::countStarting(bGot, "BYE "));
    EXPECT_EQ(1u, qvtest::countStarting(cGot, "CANCEL "));
    ASSERT_NO_FATAL_FAILURE(allEnded());
}

} // namespace
