// Message waiting in the running gateway: account 0 (phone 1) registers with
// kamailio; voice-mail summaries sent by sipp reach it through kamailio (the
// account's server). "Voice-Message: 2/5" lights the idle phone's lamp and
// flashes the port LED; a summary with garbled counts is answered 200 and
// leaves lamp and LED as they are; 0/0 puts both out. While the phone is
// off hook the lamp waits and comes on after the hang-up.
//
// The lamp follows a summary about 3 s later and the LED on the signalling
// thread's one-second round: both run in qv_ata's own process on real time,
// so the test waits on them with a bound rather than moving a clock.
#include "GatewayHarness.h"
#include "QvAtaProcess.h"
#include "TestRoot.h"
#include "VcTestEnv.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The port LED as `phone N show` prints it: "1.55555555" flashing, "1" on,
// "0" off, "-" never set.
std::string ledOf(qvtest::PhoneView const& v)
{
    return qvtest::fieldAfter(v.text.substr(0, v.text.find('\n')), "led=");
}

const char* const FLASHING = "1.55555555";

class MessageWaitingRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::writeRootFile("/proc/qvboard/dev_info/dev_mac", "00:11:22:33:44:55\n");
        ASSERT_EQ(0, nvram_set(":syslog_id", "qvmwi"));
        ASSERT_EQ(0, nvram_set("208", "1"));
        ASSERT_EQ(0, nvram_commit());
        ASSERT_TRUE(chip.start()) << "qv_chipsim did not start";
        kdir = qvtest::root() + "/kamailio";
        port = qvtest::startRegistrar(kamailio, {0}, "secret");
        ASSERT_NE(0, port) << kamailio.error();
        qvtest::GatewayAccounts accounts;
        accounts.server = "127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(accounts.write({0}));
        ASSERT_TRUE(qvtest::setKey("40", std::to_string(qvtest::sipPortBase())));
        // The message-waiting kind of the profile is read (4380) and is the
        // lamp (4371 = 2) rather than the caller-ID signal.
        ASSERT_TRUE(qvtest::setKey("4380", "1"));
        ASSERT_TRUE(qvtest::setKey("4371", "2"));
        ASSERT_EQ(0, nvram_commit());
        ASSERT_TRUE(qv.start(qvtest::root() + "/stdout"));
        ASSERT_TRUE(qv.waitUntil([] { return qvtest::storeValue(qvtest::registrationKey(0)) == "Registered"; },
                                 60000, 200))
            << "see " << kdir << "/kamailio.log";
    }

    void TearDown() override
    {
        qv.kill();
        chip.stop();
    }

    // Sends one unsolicited summary with this body to user 1001 through
    // kamailio; true when it was answered 200.
    bool sendSummary(std::string const& body)
    {
        std::string scenario =
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"summary\">\n"
            "  <send retrans=\"500\"><![CDATA[\n"
            "NOTIFY sip:1001@[remote_ip]:[remote_port] SIP/2.0\n"
            "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
            "From: <sip:vm@[local_ip]:[local_port]>;tag=[pid]vm[call_number]\n"
            "To: <sip:1001@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 NOTIFY\n"
            "Contact: <sip:vm@[local_ip]:[local_port]>\nMax-Forwards: 70\nEvent: message-summary\n"
            "Subscription-State: active\nContent-Type: application/simple-message-summary\n"
            "Content-Length: [len]\n\n" +
            body + "]]></send>\n  <recv response=\"200\"/>\n</scenario>\n";
        qvtest::SippPeer vm;
        qvtest::SippRun run;
        run.extra = {"127.0.0.1:" + std::to_string(port)};
        run.timeout = "15s";
        if (!vm.start(qvtest::root() + "/sipp-vm-" + std::to_string(++summaries), "summary.xml", scenario, run)) {
            ADD_FAILURE() << vm.error;
            return false;
        }
        int status = vm.process.wait(20000);
        if (status != 0)
            ADD_FAILURE() << vm.file("sipp.out");
        return status == 0;
    }

    bool waitPhone(std::function<bool(qvtest::PhoneView const&)> const& condition, int ms = 15000)
    {
        return qv.waitUntil([&] { return condition(qvtest::showPhone(1)); }, ms, 100);
    }

    qvtest::ChipsimDaemon chip;
    qvtest::QvAtaRun qv;
    std::string kdir;
    qvtest::PeerScript kamailio{"kamailio", qvtest::root() + "/kamailio"};
    int port = 0;
    int summaries = 0;
};

// 2/5 lights the lamp and flashes the LED; a garbled summary changes
// nothing (no lamp signal, no count taken, its log line written); a later
// readable summary is still taken; 0/0 turns both off.
TEST_F(MessageWaitingRun, SummariesLightTheLampAndGarbledOnesLeaveItAsItIs)
{
    EXPECT_FALSE(qvtest::showPhone(1).lamp);
    ASSERT_TRUE(sendSummary("Messages-Waiting: yes\nVoice-Message: 2/5 (0/0)\n"));
    EXPECT_TRUE(waitPhone([](qvtest::PhoneView const& v) { return v.lamp; })) << qvtest::showPhone(1).text;
    EXPECT_TRUE(waitPhone([](qvtest::PhoneView const& v) { return ledOf(v) == FLASHING; }))
        << qvtest::showPhone(1).text;
    EXPECT_TRUE(qv.logged("Voice mail for acct 0: 2/5"));

    // Garbled counts of several kinds: each answered, none taken.
    for (char const* body : {"Messages-Waiting: yes\nVoice-Message: x/y\n",
                             "Messages-Waiting: no\nVoice-Message: -1/5\n",
                             "Messages-Waiting: yes\nVoice-Message: 99999999999/0\n", "Voice-Message: 0/0\n"}) {
        SCOPED_TRACE(body);
        ASSERT_TRUE(sendSummary(body));
    }
    // A readable summary after them: once it is taken, the garbled ones
    // (handled before it, in order) have had every chance to act; the
    // handler logs every count it takes.
    ASSERT_TRUE(sendSummary("Messages-Waiting: yes\nVoice-Message: 3/5\n"));
    EXPECT_TRUE(qv.waitForLog({"Voice mail for acct 0: 3/5"}, 15000));
    EXPECT_TRUE(qv.logged("Unreadable message summary"));
    EXPECT_FALSE(qv.logged("Voice mail for acct 0: 0/")) << "a garbled summary taken as no messages";
    EXPECT_FALSE(qv.logged("Voice mail for acct 0: 1/")) << "a garbled summary taken as one message";
    qvtest::PhoneView now = qvtest::showPhone(1);
    EXPECT_TRUE(now.lamp) << now.text;
    EXPECT_EQ(FLASHING, ledOf(now)) << now.text;

    // No messages: lamp and LED off.
    ASSERT_TRUE(sendSummary("Messages-Waiting: no\nVoice-Message: 0/0\n"));
    EXPECT_TRUE(waitPhone([](qvtest::PhoneView const& v) { return !v.lamp && ledOf(v) != FLASHING; }))
        << qvtest::showPhone(1).text;
    EXPECT_TRUE(qv.logged("Voice mail for acct 0: 0/0"));
}

// Off hook the lamp waits; after the hang-up it comes on (within 30 s).
TEST_F(MessageWaitingRun, TheLampWaitsForTheHangUp)
{
    ASSERT_TRUE(qvtest::phoneDoes(1, {"offhook"}));
    ASSERT_TRUE(waitPhone([](qvtest::PhoneView const& v) { return v.offHook; }));
    ASSERT_TRUE(sendSummary("Messages-Waiting: yes\nVoice-Message: 2/5\n"));
    ASSERT_TRUE(qv.waitForLog({"Voice mail for acct 0: 2/5"}, 15000));
    // The LED flashes at once; the lamp's timer (3 s) finds the phone off
    // hook and waits another 30 s.
    EXPECT_TRUE(waitPhone([](qvtest::PhoneView const& v) { return ledOf(v) == FLASHING; }))
        << qvtest::showPhone(1).text;
    ASSERT_TRUE(qv.waitForLog({"Message-waiting indication of port 0 waits 30 s for the line to be idle"}, 15000));
    EXPECT_FALSE(qvtest::showPhone(1).lamp) << qvtest::showPhone(1).text;
    ASSERT_TRUE(qvtest::phoneDoes(1, {"onhook"}));
    EXPECT_TRUE(waitPhone([](qvtest::PhoneView const& v) { return v.lamp; }, 35000)) << qvtest::showPhone(1).text;
}

} // namespace
