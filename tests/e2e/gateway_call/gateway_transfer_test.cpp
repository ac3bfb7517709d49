// Transfers and three-way calling by flash and hang-up on the running
// gateway, set up as `scripts/run` does (qv_ata, qv_chipsim, the run's
// kamailio), with the far ends scripted in sipp and registered behind
// kamailio as users of ports the gateway leaves off. Phone 1 (user 1001)
// talks to B, a flash holds B and gives dial tone, phone 1 calls C; what a
// flash or phone 1's hang-up then sends, and how B's answers to the REFER
// end the calls, is read from the messages B and C received. sipp fails its
// run on any message it did not expect, so a BYE or REFER too many shows.
// Last, SRTP offers and keys of an outgoing call against a sipp far end
// that stands in for the server (GatewaySrtp).
#include "GatewayRun.h"
#include "OwnNetwork.h"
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
    // number at the proxy (or the URI `at`), C's Call-ID, C's tag and ours,
    // escaped.
    std::string replacingReferTo(std::vector<std::string> const& cGot, std::string const& cNumber,
                                 std::string const& at = "")
    {
        std::string invite = qvtest::messageStarting(cGot, "INVITE ");
        std::string ack = qvtest::messageStarting(cGot, "ACK ");
        return "<" + (at.empty() ? "sip:" + cNumber + "@127.0.0.1:" + std::to_string(gw.serverPort) : at) +
               "?Replaces=" + qvtest::uriEscaped(sipHeader(invite, "Call-ID")) + "%3Bto-tag%3D" +
               qvtest::uriEscaped(sipParam(sipHeader(ack, "To"), "tag")) + "%3Bfrom-tag%3D" +
               qvtest::uriEscaped(sipParam(sipHeader(invite, "From"), "tag")) + ">";
    }

    // B answers, is held by a flash, C answers, phone 1 hangs up; B's and
    // C's scenarios go on as told (C's with the ACK of its hold and its BYE
    // in either order when cAfterHold is empty). The REFER reached B in its dialog, its
    // Refer-To replacing C's dialog (at C's Contact with useContact), C was
    // held before it, and no call is left.
    void transferOnHangUp(std::string const& bNumber, std::string const& cNumber, std::string const& bAfterRefer,
                          std::string const& cAfterHold, bool useContact)
    {
        qvtest::SippParty b, c;
        ASSERT_TRUE(b.start(gw, bNumber,
                            qvtest::sippAnswer() + qvtest::sippAnswerReInvite() + "  <recv request=\"REFER\"/>\n" +
                                bAfterRefer))
            << b.error;
        ASSERT_TRUE(c.start(gw, cNumber,
                            qvtest::sippAnswer() + (cAfterHold.empty() ? qvtest::sippAnswerReInviteThenBye()
                                                                       : qvtest::sippAnswerReInvite() + cAfterHold)))
            << c.error;

        ASSERT_NO_FATAL_FAILURE(callBThenDialC(b, c));
        ASSERT_NO_FATAL_FAILURE(waitAnswered(c));
        ASSERT_TRUE(phoneDoes(1, {"onhook"}));

        std::vector<std::string> bGot = b.finished();
        std::vector<std::string> cGot = c.finished();
        std::string invite = qvtest::messageStarting(bGot, "INVITE ");
        std::string refer = qvtest::messageStarting(bGot, "REFER ");
        ASSERT_NE("", refer) << "no REFER reached B";
        EXPECT_EQ(sipHeader(invite, "Call-ID"), sipHeader(refer, "Call-ID")) << "the REFER is in the A-B dialog";
        std::string at = useContact ? "sip:" + cNumber + "@127.0.0.2:" + std::to_string(c.uas.port) : "";
        EXPECT_EQ(replacingReferTo(cGot, cNumber, at), sipHeader(refer, "Refer-To")) << refer;
        EXPECT_EQ(referredBy(), sipHeader(refer, "Referred-By")) << refer;
        // The hold of C before the REFER.
        std::vector<std::string> cInvites = invites(cGot);
        ASSERT_EQ(2u, cInvites.size());
        EXPECT_TRUE(heldOffer(cInvites[1])) << cInvites[1];
        ASSERT_NO_FATAL_FAILURE(allEnded());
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
         qvtest::sippRespondInDialog("202 Accepted") + qvtest::sippFinalNotifyThenBye("SIP/2.0 200 OK", 1),
         "  <pause milliseconds=\"8000\"/>\n" + qvtest::sippRequestInDialog("BYE", 1) +
             "  <recv response=\"200\"/>\n"},
        // C's BYE follows the 403 at once: it may pass the ACK of C's hold.
        {"refused", "1012", "1013", qvtest::sippRespondInDialog("403 Forbidden") + qvtest::sippByeAnswered(), ""},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(transferOnHangUp(r.b, r.c, r.bAfterRefer, r.cAfterHold, false));
    }
}

// The same accepted transfer with refer-use-contact on: the Refer-To names
// C's Contact.
TEST_F(GatewayTransfer, AttendedTransferToTheSecondPartysContact)
{
    ASSERT_NO_FATAL_FAILURE(startWith({{"4560", "1"}, {"135", "1"}}));
    ASSERT_NO_FATAL_FAILURE(transferOnHangUp(
        "1010", "1011",
        qvtest::sippRespondInDialog("202 Accepted") + qvtest::sippFinalNotifyThenBye("SIP/2.0 200 OK", 1),
        "  <pause milliseconds=\"8000\"/>\n" + qvtest::sippRequestInDialog("BYE", 1) + "  <recv response=\"200\"/>\n",
        true));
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
                            qvtest::sippFinalNotifyThenBye("SIP/2.0 200 OK", 1)))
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
                            qvtest::sippRespondInDialog("202 Accepted") + qvtest::sippFinalNotifyThenBye("SIP/2.0 200 OK", 1)))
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
                            qvtest::sippFinalNotifyThenBye("SIP/2.0 200 OK", 1)))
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

// The far end of a call transfers phone 1 (a REFER in the call) to a
// target that refuses before it rings (404 or 486 from a party registered
// behind the run's server): the gateway accepts the REFER, calls the
// target, and tells the referrer of the refusal by its final NOTIFY; the
// call with the referrer goes on as it was, its RTP flowing both ways
// (the referrer echoes what it gets), no tone over it, and phone 1's
// hang-up then ends it with a BYE.
TEST_F(GatewayTransfer, RefusedTransferTargetLeavesTheCallAsItWas)
{
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    struct Row {
        char const* referrer;
        char const* target;
        char const* refusal;
    } const rows[] = {{"1010", "1011", "404 Not Found"}, {"1012", "1013", "486 Busy Here"}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.refusal);
        std::string code = std::string(r.refusal).substr(0, 3);
        std::string server = "127.0.0.1:" + std::to_string(gw.serverPort);
        qvtest::SippParty b, c;
        b.rtpEcho = true;
        // The REFER's 202 and the subscription's two NOTIFYs (trying, then
        // the refusal) may pass each other on their way through the server:
        // the 202 may come first, between the NOTIFYs or last.
        std::string ok = qvtest::sippRespondInDialog("200 OK");
        std::string notified = "  <recv response=\"202\" optional=\"true\" next=\"first202\"/>\n"
                               "  <recv request=\"NOTIFY\"/>\n" +
                               ok +
                               "  <recv response=\"202\" optional=\"true\" next=\"second202\"/>\n"
                               "  <recv request=\"NOTIFY\"/>\n" +
                               ok +
                               "  <recv response=\"202\"/>\n  <nop hide=\"true\" next=\"notified\"/>\n"
                               "  <label id=\"first202\"/>\n  <recv request=\"NOTIFY\"/>\n" +
                               ok + "  <label id=\"second202\"/>\n  <recv request=\"NOTIFY\"/>\n" + ok +
                               "  <label id=\"notified\"/>\n";
        ASSERT_TRUE(b.start(gw, r.referrer,
                            qvtest::sippAnswer() + "  <pause milliseconds=\"3000\"/>\n" +
                                qvtest::sippRequestInDialog("REFER", 1,
                                                            std::string("Refer-To: <sip:") + r.target + "@" + server +
                                                                ">\nReferred-By: <sip:" + r.referrer + "@" +
                                                                server + ">\n") +
                                notified + qvtest::sippByeAnswered()))
            << b.error;
        ASSERT_TRUE(c.start(gw, r.target,
                            qvtest::sippRecvInvite() + qvtest::sippRespond(r.refusal) +
                                "  <recv request=\"ACK\"/>\n"))
            << c.error;

        ASSERT_NO_FATAL_FAILURE(dial(b.number));
        ASSERT_NO_FATAL_FAILURE(waitAnswered(b));
        ASSERT_TRUE(gw.waitFor([] { return storeValue(hookKey(0)) == "In Use"; })) << storeValue(hookKey(0));
        // The target was called and refused; the referrer heard of it.
        ASSERT_TRUE(gw.waitFor([&] { return qvtest::countStarting(b.received(), "NOTIFY ") >= 2; }, 30000))
            << "no final NOTIFY; " << b.uas.file("sipp.out");
        EXPECT_EQ(1u, qvtest::countStarting(c.received(), "INVITE ")) << c.uas.file("sipp.out");

        // RTP keeps flowing both ways on phone 1's call.
        qvtest::CoderView then = qvtest::showCoder(0);
        EXPECT_TRUE(gw.waitFor([&] {
            qvtest::CoderView now = qvtest::showCoder(0);
            return now.sent > then.sent + 50 && now.received > then.received + 50;
        })) << then.text << qvtest::showCoder(0).text;
        EXPECT_EQ("127.0.0.2", qvtest::showCoder(0).farHost);
        EXPECT_EQ(b.uas.mediaPort, qvtest::showCoder(0).farPort);
        EXPECT_EQ("In Use", storeValue(hookKey(0)));
        EXPECT_FALSE(chipPlayedLast(VineticTone::INDEX_REORDER));
        EXPECT_FALSE(chipPlayedLast(VineticTone::INDEX_BUSY));

        ASSERT_TRUE(phoneDoes(1, {"onhook"}));
        std::vector<std::string> bGot = b.finished();
        c.finished();
        EXPECT_EQ(1u, qvtest::countStarting(bGot, "BYE ")) << "the hang-up ends the call with the referrer";
        std::string final;
        for (auto const& m : bGot) {
            if (m.compare(0, 7, "NOTIFY ") == 0 && m.find("terminated") != std::string::npos)
                final = m;
        }
        EXPECT_NE(std::string::npos, final.find("SIP/2.0 " + code)) << final;
        ASSERT_NO_FATAL_FAILURE(allEnded());
    }
}

// SRTP of an outgoing call, phone 1 calling a sipp far end that is the
// profile's server itself (no registration). With SRTP optional (mode 1)
// the INVITE offers two crypto lines, suites 80 and 32; a 183 that picks
// suite 80 keys the chip coder before the answer: its receive key and salt
// are the 30 bytes of the 183's key, its send key those of the offer's
// suite-80 line. With SRTP forced (mode 2) an answer without crypto gets its
// ACK and a BYE (in either order).
class GatewaySrtp : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ("", gw.prepare()); }
    void TearDown() override
    {
        gw.stop();
        sipp.process.stop();
    }

    // sipp with the steps as the profile's server, SRTP in `mode`, qv_ata
    // started; phone 1 dials 2000.
    void callFarEnd(std::string const& mode, std::string const& steps)
    {
        qvtest::SippRun run = qvtest::farEnd();
        run.timeout = "90s";
        std::string dir = qvtest::root() + "/srtp-far-end-" + mode;
        messages = dir + "/messages.log";
        run.extra = {"-trace_msg", "-message_file", messages};
        ASSERT_TRUE(sipp.start(dir, "far.xml",
                               "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"srtp far end\">\n"
                               "  <nop hide=\"true\"><action><assignstr assign_to=\"me\" value=\"2000\"/></action></nop>\n" +
                                   steps + "</scenario>\n",
                               run))
            << sipp.error;
        ASSERT_TRUE(setKey("47", "127.0.0.2:" + std::to_string(sipp.port)));
        ASSERT_TRUE(setKey("31", "0"));    // no registration
        ASSERT_TRUE(setKey("109", "1"));   // calls without it
        ASSERT_TRUE(setKey("183", mode));  // SRTP mode of profile 0
        ASSERT_TRUE(setKey("40", std::to_string(qvtest::sipPortBase())));
        ASSERT_EQ(0, nvram_commit());
        ASSERT_TRUE(gw.qv.start(qvtest::root() + "/stdout"));
        ASSERT_TRUE(gw.qv.waitForLog({"Start-up registrations sent; calls may be placed"}, 60000));
        ASSERT_NO_FATAL_FAILURE(dialFromPhone1());
    }

    void dialFromPhone1()
    {
        ASSERT_TRUE(phoneDoes(1, {"offhook"}));
        ASSERT_TRUE(gw.waitFor([] { return showPhone(1).toneId == Tone::ID_DIAL; })) << showPhone(1).text;
        ASSERT_TRUE(phoneDoes(1, {"dial", "2000#"}));
    }

    std::vector<std::string> finished()
    {
        EXPECT_EQ(0, sipp.process.wait(30000)) << sipp.file("sipp.out");
        return qvtest::sippReceived(messages);
    }

    qvtest::GatewayRun gw;
    qvtest::SippPeer sipp;
    std::string messages;
};

// Bytes 1 to 30, the far end's key and salt, in base64.
const char* const FAR_KEY = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e";

std::string hexOf(std::vector<unsigned char> const& bytes, size_t from, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = from; i < from + count && i < bytes.size(); ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

std::vector<unsigned char> base64(std::string const& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> out;
    unsigned bits = 0;
    int count = 0;
    for (char ch : text) {
        size_t v = alphabet.find(ch);
        if (v == std::string::npos)
            break;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<unsigned char>((bits >> count) & 0xff));
        }
    }
    return out;
}

// The "a=crypto:" lines of a message.
std::vector<std::string> cryptoLines(std::string const& message)
{
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = message.find("a=crypto:", at)) != std::string::npos) {
        size_t end = message.find_first_of("\r\n", at);
        out.push_back(message.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? message.size() : end;
    }
    return out;
}

TEST_F(GatewaySrtp, OptionalSrtpOffersTwoSuitesAndAnEarlyAnswerKeysTheCoder)
{
    std::string answer = "v=0\no=far 1 1 IN IP4 [media_ip]\ns=-\nc=IN IP4 [media_ip]\nt=0 0\n"
                         "m=audio [media_port] RTP/SAVP 0 101\na=rtpmap:0 PCMU/8000\n"
                         "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-15\n"
                         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
                         std::string(FAR_KEY) + "\n";
    ASSERT_NO_FATAL_FAILURE(callFarEnd("1", qvtest::sippRecvInvite() + qvtest::sippRespond("183 Session Progress", answer) +
                                                "  <pause milliseconds=\"20000\"/>\n" +
                                                qvtest::sippRespond("200 OK", answer) + "  <recv request=\"ACK\"/>\n" +
                                                qvtest::sippByeAnswered()));
    // The 183 keys coder 0 before the answer. The answer waits 20 s: every
    // look at the coder starts the phone tool, which takes seconds of its
    // own on a loaded machine, and the early state must be read before the
    // answer changes it.
    std::vector<unsigned char> far = base64(FAR_KEY);
    ASSERT_EQ(30u, far.size());
    std::string rx = "rx-key=" + hexOf(far, 0, 16) + " rx-salt=" + hexOf(far, 16, 14);
    EXPECT_TRUE(gw.waitFor([&] {
        std::string text = qvtest::showCoder(0).text;
        return text.find("srtp=on(tag 10)") != std::string::npos && text.find(rx) != std::string::npos;
    }, 20000)) << qvtest::showCoder(0).text;
    qvtest::CoderView early = qvtest::showCoder(0);
    EXPECT_EQ("Ring Back", storeValue(hookKey(0)));

    // The offer: suites 80 and 32; the coder sends with the suite-80 key.
    std::vector<std::string> got = qvtest::sippReceived(messages);
    std::vector<std::string> offered = cryptoLines(qvtest::messageStarting(got, "INVITE "));
    ASSERT_EQ(2u, offered.size()) << qvtest::messageStarting(got, "INVITE ");
    EXPECT_NE(std::string::npos, offered[0].find(" AES_CM_128_HMAC_SHA1_80 inline:")) << offered[0];
    EXPECT_NE(std::string::npos, offered[1].find(" AES_CM_128_HMAC_SHA1_32 inline:")) << offered[1];
    std::string inline80 = offered[0].substr(offered[0].find("inline:") + 7);
    std::vector<unsigned char> own = base64(inline80.substr(0, inline80.find_first_of("|; ")));
    ASSERT_EQ(30u, own.size()) << offered[0];
    EXPECT_NE(std::string::npos, early.text.find("tx-key=" + hexOf(own, 0, 16) + " tx-salt=" + hexOf(own, 16, 14)))
        << early.text;

    // The answer keeps the coder encrypted; the hang-up sends BYE.
    ASSERT_TRUE(gw.waitFor([] { return storeValue(hookKey(0)) == "In Use"; }, 40000)) << storeValue(hookKey(0));
    EXPECT_TRUE(gw.waitFor([] {
        qvtest::CoderView v = qvtest::showCoder(0);
        return v.text.find("srtp=on(tag 10)") != std::string::npos && v.text.find(" enc=on") != std::string::npos;
    })) << qvtest::showCoder(0).text;
    ASSERT_TRUE(phoneDoes(1, {"onhook"}));
    finished();
    EXPECT_TRUE(gw.waitFor([] { return storeValue(":cur_call_cnt") == "0"; }));
}

TEST_F(GatewaySrtp, ForcedSrtpEndsACallAnsweredWithoutCrypto)
{
    ASSERT_NO_FATAL_FAILURE(callFarEnd("2", qvtest::sippRecvInvite() + qvtest::sippRespond("180 Ringing") +
                                                qvtest::sippRespond("200 OK", qvtest::sippAudio()) +
                                                qvtest::sippAckAndBye()));
    std::vector<std::string> got = finished();
    EXPECT_EQ(2u, cryptoLines(qvtest::messageStarting(got, "INVITE ")).size());
    EXPECT_EQ(1u, qvtest::countStarting(got, "ACK "));
    EXPECT_EQ(1u, qvtest::countStarting(got, "BYE "));
    EXPECT_TRUE(gw.waitFor([] { return storeValue(":cur_call_cnt") == "0"; }));
    EXPECT_EQ(std::string::npos, qvtest::showCoder(0).text.find("enc=on")) << qvtest::showCoder(0).text;
    ASSERT_TRUE(phoneDoes(1, {"onhook"}));
}

} // namespace
