// Early media in the running gateway: phone 1 dials a sipp far end on
// 127.0.0.2 (the profile's server, registration off). The far end answers
// 183 with a description: the chip coder of phone 1 streams towards it
// before the answer, without ring-back; a second 183 moves the stream to its
// address; the 200 ends early media and the call's media runs towards the
// final address; the hang-up sends BYE, which the far end answers.
#include "GatewayHarness.h"
#include "OwnNetwork.h"
#include "QvAtaProcess.h"
#include "TestRoot.h"
#include "Tone.h"
#include "VcTestEnv.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

// An answer of the far end with its description: the session version and
// media port given (PCMU and telephone-event at sipp's media address), the
// header lines in `headers` before the body; `retrans` resends it until
// the ACK comes.
std::string answerWithSdp(const std::string& status, int version, int port, const std::string& headers = "",
                          bool retrans = false)
{
    return std::string(retrans ? "  <send retrans=\"500\">" : "  <send>") + "<![CDATA[\nSIP/2.0 " + status +
           "\n"
           "[last_Via:]\n"
           "[last_From:]\n"
           "[last_To:];tag=[pid]SIPpTag01[call_number]\n"
           "[last_Call-ID:]\n"
           "[last_CSeq:]\n"
           "Contact: <sip:[local_ip]:[local_port];transport=[transport]>\n" +
           headers +
           "Content-Type: application/sdp\n"
           "Content-Length: [len]\n"
           "\n"
           "v=0\n"
           "o=far 1 " + std::to_string(version) + " IN IP4 [media_ip]\n"
           "s=-\n"
           "c=IN IP4 [media_ip]\n"
           "t=0 0\n"
           "m=audio " + std::to_string(port) + " RTP/AVP 0 101\n"
           "a=rtpmap:0 PCMU/8000\n"
           "a=rtpmap:101 telephone-event/8000\n"
           "a=fmtp:101 0-15\n"
           "]]></send>\n";
}

// 183, a newer 183, 200 (each with its own media port), ACK, BYE. The
// pauses leave the test time to read the chip between the answers.
const std::string EARLY_MEDIA_UAS =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
    "<scenario name=\"183 twice with SDP, then 200\">\n"
    "  <recv request=\"INVITE\" crlf=\"true\"/>\n" +
    answerWithSdp("183 Session Progress", 1, 40000, "Allow: INVITE, ACK, BYE, CANCEL, INFO\n") +
    "  <pause milliseconds=\"6000\"/>\n" + answerWithSdp("183 Session Progress", 2, 40010) +
    "  <pause milliseconds=\"6000\"/>\n" + answerWithSdp("200 OK", 3, 40020, "", true) +
    "  <recv request=\"ACK\" crlf=\"true\"/>\n"
    "  <recv request=\"BYE\"/>\n"
    "  <send><![CDATA[\n"
    "SIP/2.0 200 OK\n"
    "[last_Via:]\n"
    "[last_From:]\n"
    "[last_To:]\n"
    "[last_Call-ID:]\n"
    "[last_CSeq:]\n"
    "Content-Length: 0\n"
    "\n"
    "]]></send>\n"
    "</scenario>\n";

class EarlyMediaRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_mac", "00:11:22:33:44:55\n");
        ASSERT_EQ(0, nvram_set(":syslog_id", "qvearly"));
        ASSERT_EQ(0, nvram_set("208", "1"));
        ASSERT_EQ(0, nvram_commit());
        ASSERT_TRUE(chip.start()) << "qv_chipsim did not start";
    }

    void TearDown() override
    {
        qv.kill();
        chip.stop();
        sipp.process.stop();
    }

    bool waitFor(std::function<bool()> const& condition, int ms = 20000)
    {
        return qv.waitUntil(condition, ms, 100);
    }
    static bool coderFar(unsigned short port)
    {
        std::string text = qvtest::showPhone(1).text;
        return text.find("far=127.0.0.2:" + std::to_string(port)) != std::string::npos &&
               text.find("enc=on") != std::string::npos;
    }

    qvtest::ChipsimDaemon chip;
    qvtest::QvAtaRun qv;
    qvtest::SippPeer sipp;
};

TEST_F(EarlyMediaRun, EarlyAnswersStreamBeforeTheAnswerAndTheAnswerTakesOver)
{
    qvtest::SippRun run = qvtest::farEnd();
    run.timeout = "90s";
    ASSERT_TRUE(sipp.start(qvtest::root() + "/sipp", "early.xml", EARLY_MEDIA_UAS, run)) << sipp.error;
    ASSERT_TRUE(qvtest::setKey("47", "127.0.0.2:" + std::to_string(sipp.port)));
    ASSERT_TRUE(qvtest::setKey("31", "0"));   // no registration
    ASSERT_TRUE(qvtest::setKey("109", "1"));  // calls without it
    ASSERT_TRUE(qvtest::setKey("40", std::to_string(qvtest::sipPortBase())));
    ASSERT_EQ(0, nvram_commit());
    ASSERT_TRUE(qv.start(qvtest::root() + "/stdout"));
    ASSERT_TRUE(qv.waitForLog({"Start-up registrations sent; calls may be placed"}, 60000));

    ASSERT_TRUE(qvtest::phoneDoes(1, {"offhook"}));
    EXPECT_TRUE(waitFor([] { return qvtest::showPhone(1).toneId == Tone::ID_DIAL; })) << qvtest::showPhone(1).text;
    ASSERT_TRUE(qvtest::phoneDoes(1, {"dial", "2000#"}));

    // The first 183: the coder streams to the far end before the answer.
    EXPECT_TRUE(waitFor([] { return coderFar(40000); }, 6000)) << qvtest::showPhone(1).text;
    EXPECT_EQ(-1, qvtest::showPhone(1).toneId) << "no ring-back over the far end's audio";
    EXPECT_EQ("Ring Back", qvtest::storeValue(qvtest::hookKey(0)));
    // The newer 183 moves it.
    EXPECT_TRUE(waitFor([] { return coderFar(40010); }, 8000)) << qvtest::showPhone(1).text;
    // The 200: the call's own media towards the final address.
    EXPECT_TRUE(waitFor([] { return coderFar(40020); }, 10000)) << qvtest::showPhone(1).text;
    EXPECT_TRUE(waitFor([] { return qvtest::storeValue(qvtest::hookKey(0)) == "In Use"; }));
    EXPECT_TRUE(qv.waitForLog({"Stop Early Media on port 0:0"}, 5000));

    ASSERT_TRUE(qvtest::phoneDoes(1, {"onhook"}));
    EXPECT_TRUE(waitFor([] { return qvtest::storeValue(":cur_call_cnt") == "0"; }));
    // The far end saw its BYE and ended its call successfully.
    EXPECT_EQ(0, sipp.process.wait(20000)) << sipp.file("sipp.out");
}

} // namespace
