// Two phones of the running gateway call each other through kamailio, set up
// as `scripts/run` does (the steps: TwoPhoneCall.h), with DTMF by RFC 2833
// preferred so that a digit in the call is seen on the wire. And a phone whose
// account is not registered, with calls without registration switched off:
// its off-hook plays the not-registered announcement to the phone instead
// of dial tone, and the number dialled afterwards fails at once with the
// reorder tone, no INVITE leaving the gateway. And a direct IP call placed
// through the voice menu's item 047 to a sipp UAS on 127.0.0.2. And a
// softphone on 127.0.0.1, where every local client and the run's SIP server
// live (the gateway has an address of its own): it calls phone 1 and phone 2
// calls it, with RTP both ways on the wire.
#include "GatewayRun.h"
#include "OwnNetwork.h"
#include "SippParty.h"
#include "SippPeer.h"
#include "SippSteps.h"
#include "TwoPhoneCall.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class GatewayCall : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ("", gw.prepare()); }
    void TearDown() override { gw.stop(); }

    qvtest::GatewayRun gw;
};

TEST_F(GatewayCall, TwoPhonesCallEachOtherThroughTheLocalServer)
{
    // DTMF by RFC 2833 first (profile 1).
    ASSERT_TRUE(qvtest::setKey("850", "101"));
    ASSERT_EQ(0, nvram_commit());
    ASSERT_EQ("", gw.start({0, 1}));
    ASSERT_NO_FATAL_FAILURE(qvtest::twoPhonesCallEachOther(gw, true));
}

TEST_F(GatewayCall, UnregisteredPhoneHearsTheAnnouncementAndPlacesNoCall)
{
    // Port 0's password is not the server's: its account never registers.
    // Profile 1 allows no calls without registration.
    ASSERT_TRUE(qvtest::setKey("4120", "not-the-password"));
    ASSERT_TRUE(qvtest::setKey("109", "0"));
    ASSERT_EQ(0, nvram_commit());
    ASSERT_EQ("", gw.start({1}));
    ASSERT_NE("Registered", qvtest::storeValue(qvtest::registrationKey(0)));
    qvtest::LoCapture sip;
    ASSERT_TRUE(sip.start(qvtest::makeRootDir("sip-capture"), "udp port " + std::to_string(gw.serverPort)));

    // Off hook: the announcement's packets go to the port's coder, one per
    // packet the chip sends; no dial tone.
    long before = qvtest::showCoder(0).received;
    ASSERT_TRUE(qvtest::phoneDoes(1, {"offhook"}));
    EXPECT_TRUE(gw.waitFor([&] {
        qvtest::CoderView c = qvtest::showCoder(0);
        return c.text.find("prompt") != std::string::npos && c.received > std::max(before, 0L) + 5;
    })) << qvtest::showCoder(0).text;
    EXPECT_NE(Tone::ID_DIAL, qvtest::showPhone(1).toneId) << qvtest::showPhone(1).text;
    // The announcement ends (its clip, or 3 s without a chip packet).
    EXPECT_TRUE(gw.waitFor([] { return qvtest::showCoder(0).text.find("enc=on") == std::string::npos; }, 10000))
        << qvtest::showCoder(0).text;

    // Digits afterwards: the call fails with code 0, reorder tone, no INVITE.
    ASSERT_TRUE(qvtest::phoneDoes(1, {"dial", "1002#"}));
    EXPECT_TRUE(gw.waitFor([] { return qvtest::showPhone(1).toneId == Tone::ID_REORDER; }))
        << qvtest::showPhone(1).text;
    EXPECT_FALSE(qvtest::showPhone(2).ringing);
    ASSERT_TRUE(qvtest::phoneDoes(1, {"onhook"}));
    EXPECT_TRUE(gw.waitFor([] {
        return qvtest::storeValue(qvtest::hookKey(0)) == "On Hook" && qvtest::storeValue(":cur_call_cnt") == "0";
    }));
    ASSERT_TRUE(sip.stop()) << "the capture did not catch up with lo";
    EXPECT_TRUE(sip.fields("sip.Method==\"INVITE\"", {"frame.number"}, gw.serverPort).empty())
        << "an INVITE reached the server";
    EXPECT_TRUE(qvtest::registrarLog(gw.serverDir(), "qv-recv INVITE").empty());
}

// The voice menu ("***"), item 047, then the address and port with '*'
// for '.': an INVITE to sip:127.0.0.2:PORT, answered; the chip's coder sends
// to the UAS's media address; the phone's hang-up sends BYE.
TEST_F(GatewayCall, DirectIpCallThroughTheVoiceMenu)
{
    // Registered: an unregistered account's off-hook plays the announcement.
    ASSERT_EQ("", gw.start({0}));
    qvtest::SippPeer uas;
    qvtest::SippRun run = qvtest::farEnd();
    run.extra = {"-trace_logs", "-log_file", qvtest::root() + "/direct-ip/sipp.log"};
    std::string const reply200 = "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n"
                                 "[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n"
                                 "Contact: <sip:[local_ip]:[local_port]>\n"
                                 "Content-Type: application/sdp\nContent-Length: [len]\n\n"
                                 "v=0\no=- 1 1 IN IP4 [media_ip]\ns=-\nc=IN IP4 [media_ip]\nt=0 0\n"
                                 "m=audio [media_port] RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n"
                                 "a=rtpmap:101 telephone-event/8000\n]]></send>\n";
    std::string const steps =
        "  <recv request=\"INVITE\">\n    <action>\n"
        "      <ereg regexp=\"^INVITE sip:127.0.0.2:[0-9]+ SIP/2.0\" search_in=\"msg\" check_it=\"true\" "
        "assign_to=\"line\"/>\n"
        "      <log message=\"request line [$line]\"/>\n"
        "    </action>\n  </recv>\n" +
        reply200 +
        "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n"
        "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
        "[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n";
    ASSERT_TRUE(uas.start(qvtest::makeRootDir("direct-ip"), "uas.xml",
                          "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"direct IP\">\n" +
                              steps + "</scenario>\n",
                          run))
        << uas.error;

    ASSERT_TRUE(qvtest::phoneDoes(1, {"offhook"}));
    EXPECT_TRUE(gw.waitFor([] { return qvtest::showPhone(1).toneId == Tone::ID_DIAL; })) << qvtest::showPhone(1).text;
    ASSERT_TRUE(qvtest::phoneDoes(1, {"dial", "***"}));
    EXPECT_TRUE(gw.waitFor([] { return qvtest::showCoder(0).text.find("prompt") != std::string::npos; }))
        << qvtest::showCoder(0).text;
    // Item 047 announces itself, then plays dial tone for the address.
    ASSERT_TRUE(qvtest::phoneDoes(1, {"dial", "047"}));
    EXPECT_TRUE(gw.waitFor([] { return qvtest::showPhone(1).toneId == Tone::ID_DIAL; })) << qvtest::showPhone(1).text;
    // The first key starts the direct-IP dialling session; the rest go to it
    // (keys the menu queued before the session took over are the menu's).
    ASSERT_TRUE(qvtest::phoneDoes(1, {"dial", "1"}));
    ASSERT_TRUE(gw.qv.waitForLog({"create direct IP call"}, 20000));
    ASSERT_TRUE(qvtest::phoneDoes(1, {"dial", "27*0*0*2*" + std::to_string(uas.port) + "#"}));
    // The call's encoder has started: until then the coder may show the
    // call's far address with the packet count of the menu's prompts.
    ASSERT_TRUE(gw.qv.waitForLog({"Vinetic::startRTP, RTP started on 0:0"}, 20000));
    EXPECT_TRUE(gw.waitFor([&] {
        qvtest::CoderView c = qvtest::showCoder(0);
        return c.farHost == "127.0.0.2" && c.farPort == uas.mediaPort && c.sent > 10;
    })) << qvtest::showCoder(0).text;
    EXPECT_EQ("In Use", qvtest::storeValue(qvtest::hookKey(0)));
    ASSERT_TRUE(qvtest::phoneDoes(1, {"onhook"}));
    EXPECT_EQ(0, uas.process.wait(20000)) << uas.file("sipp.out");
    EXPECT_NE(std::string::npos, uas.file("sipp.log").find("request line INVITE sip:127.0.0.2:" +
                                                             std::to_string(uas.port) + " SIP/2.0"))
        << uas.file("sipp.log");
    EXPECT_TRUE(gw.waitFor([] { return qvtest::storeValue(":cur_call_cnt") == "0"; }));
}

// RTP packets on the wire between the gateway's coder port and a media port
// of 127.0.0.1: those towards 127.0.0.1 and those from it.
struct WireCount {
    size_t toClient = 0;
    size_t fromClient = 0;
};

WireCount rtpOnTheWire(qvtest::LoCapture& capture, std::string const& gateway, int coderPort, int clientPort)
{
    std::string coder = "ip.addr==" + gateway + " && udp.port==" + std::to_string(coderPort);
    std::string client = "udp.port==" + std::to_string(clientPort);
    WireCount n;
    n.toClient = capture.fields(coder + " && " + client + " && ip.dst==127.0.0.1", {"frame.number"}).size();
    n.fromClient = capture.fields(coder + " && " + client + " && ip.src==127.0.0.1", {"frame.number"}).size();
    return n;
}

// A softphone on the host's own address (sipp with -rtp_echo on 127.0.0.1,
// the address kamailio and every local client have) is a far end like any
// other: the chip's coder sends to it and takes what it sends back, both
// counted on the wire. It calls phone 1 straight at the gateway's address,
// and phone 2 calls it as user 1000 through the run's SIP server.
TEST_F(GatewayCall, SoftphoneOnTheHostsAddressHasMediaBothWays)
{
    ASSERT_EQ("", gw.start({0, 1}));
    ASSERT_FALSE(gw.wanAddress.empty());
    ASSERT_NE("127.0.0.1", gw.wanAddress) << "the gateway needs an address of its own";
    int const PACKETS = 100;  // 2 s of media at 20 ms

    {
        SCOPED_TRACE("the softphone calls phone 1");
        qvtest::SippPeer caller;
        qvtest::SippRun run;
        run.address = "127.0.0.1";
        run.rtpEcho = true;
        std::string dir = qvtest::makeRootDir("softphone-calls");
        run.extra = {gw.wanAddress + ":" + std::to_string(gw.sipBase), "-trace_msg", "-message_file",
                     dir + "/messages.log"};
        std::string steps = qvtest::sippCallUntilBye();
        ASSERT_TRUE(caller.start(dir, "caller.xml", qvtest::sippScenario("softphone calls", steps), run))
            << caller.error;
        qvtest::LoCapture capture;
        ASSERT_TRUE(capture.start(qvtest::makeRootDir("softphone-calls-rtp"),
                                  "udp port " + std::to_string(caller.mediaPort)));
        ASSERT_TRUE(gw.waitFor([] { return qvtest::showPhone(1).ringing; })) << qvtest::showPhone(1).text;
        ASSERT_TRUE(qvtest::phoneDoes(1, {"offhook"}));
        EXPECT_TRUE(gw.waitFor([&] {
            qvtest::CoderView c = qvtest::showCoder(0);
            return c.farHost == "127.0.0.1" && c.farPort == caller.mediaPort && c.sent >= PACKETS &&
                   c.received >= PACKETS;
        })) << qvtest::showCoder(0).text;
        int coderPort = 50000;  // coder 0 (phone 1) sends from 50000 + 0
        ASSERT_TRUE(qvtest::phoneDoes(1, {"onhook"}));
        EXPECT_EQ(0, caller.process.wait(20000)) << caller.file("sipp.out");
        ASSERT_TRUE(capture.stop()) << "the capture did not catch up with lo";
        WireCount n = rtpOnTheWire(capture, gw.wanAddress, coderPort, caller.mediaPort);
        EXPECT_GE(n.toClient, static_cast<size_t>(PACKETS)) << "from the coder to the softphone";
        EXPECT_GE(n.fromClient, static_cast<size_t>(PACKETS)) << "from the softphone to the coder";
    }

    {
        SCOPED_TRACE("phone 2 calls the softphone");
        qvtest::SippParty softphone;
        qvtest::SippRun run = qvtest::farEnd();
        run.address = "127.0.0.1";
        run.rtpEcho = true;
        ASSERT_TRUE(softphone.start(gw, "1000", qvtest::sippAnswer() + qvtest::sippByeAnswered(), run))
            << softphone.error;
        qvtest::LoCapture capture;
        ASSERT_TRUE(capture.start(qvtest::makeRootDir("softphone-called-rtp"),
                                  "udp port " + std::to_string(softphone.uas.mediaPort)));
        ASSERT_TRUE(qvtest::phoneDoes(2, {"offhook"}));
        ASSERT_TRUE(qvtest::phoneDoes(2, {"dial", "1000#"}));
        EXPECT_TRUE(gw.waitFor([&] {
            qvtest::CoderView c = qvtest::showCoder(1);
            return c.farHost == "127.0.0.1" && c.farPort == softphone.uas.mediaPort && c.sent >= PACKETS &&
                   c.received >= PACKETS;
        })) << qvtest::showCoder(1).text;
        int coderPort = 50001;  // coder 1 (phone 2) sends from 50000 + 1
        ASSERT_TRUE(qvtest::phoneDoes(2, {"onhook"}));
        std::vector<std::string> got = softphone.finished();
        EXPECT_EQ(1u, qvtest::countStarting(got, "BYE ")) << "phone 2's hang-up sent BYE";
        ASSERT_TRUE(capture.stop()) << "the capture did not catch up with lo";
        WireCount n = rtpOnTheWire(capture, gw.wanAddress, coderPort, softphone.uas.mediaPort);
        EXPECT_GE(n.toClient, static_cast<size_t>(PACKETS)) << "from the coder to the softphone";
        EXPECT_GE(n.fromClient, static_cast<size_t>(PACKETS)) << "from the softphone to the coder";
    }
}

} // namespace
