// The SIP side of the end of a call and of signals in a call, against sipp:
// BYE when the line hangs up (once per dialog) or the call fails in
// communication, the CANCEL of an abandoned outgoing call, and INFO for
// digits and the hook flash where SIP INFO was agreed. sipp fails its run on
// any request it did not expect, so a BYE or INFO too many shows.
#include "IncomingFixture.h"

#include "SIPClientTransaction.h"
#include "SystemEvents.h"

#include <future>

using namespace sigtest;

namespace {

class CallEnding : public IncomingFixture {
protected:
    // A call from sipp rung on port 0 line 0 and answered; sipp then does
    // `then`, and after it waits a second for anything unexpected.
    void answeredCall(qvtest::SippPeer& sipp, std::string const& name, std::string const& then)
    {
        Invite invite;
        ASSERT_TRUE(caller(sipp, name, answered(invite, then + "  <pause milliseconds=\"1000\"/>\n"))) << sipp.error;
        ASSERT_TRUE(tap.waitFor(Event::SIG_LOCAL_RING));
        ASSERT_TRUE(answer(0, 0));
        post(new EventCallStarted(false, 0, 0));
        tap.settle();
        lines.set(0, 0, COMMUNICATION);
    }
};

class InCallSignals : public CallEnding {};

// CALL_COMPLETED sends a BYE only when the line hung up or was
// transferred; the line is idle afterwards whatever its status was, and a
// second CALL_COMPLETED sends no second BYE.
TEST_F(CallEnding, ByeOnlyWhenTheLineHangsUp)
{
    struct Row {
        char const* name;
        int status;
    } const rows[] = {{"hang-up", HANGUP}, {"transferred", TRANSFERRED}, {"remote transferred", REMOTE_TRANSFERRED}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        start();
        qvtest::SippPeer sipp;
        ASSERT_NO_FATAL_FAILURE(answeredCall(sipp, "bye", receiveAndAnswer("BYE")));
        for (int status : {COMMUNICATION, ONHOLD}) {
            lines.set(0, 0, status);
            post(new EventCallCompleted(0, 0));
            tap.settle();
            EXPECT_EQ(IDLE, lines.getStatus(0, 0)) << status;
        }
        lines.set(0, 0, r.status);
        post(new EventCallCompleted(0, 0));
        tap.settle();
        EXPECT_EQ(IDLE, lines.getStatus(0, 0));
        lines.set(0, 0, HANGUP);
        post(new EventCallCompleted(0, 0));
        tap.settle();
        std::vector<std::string> got = finished(sipp);
        EXPECT_EQ(1u, requests(got, "BYE").size());
    }
}

// CALL_FAILED_IN_COMM on an idle line sends nothing; on a line in a call
// it sends a BYE.
TEST_F(CallEnding, FailureInCommunicationSendsBye)
{
    start();
    qvtest::SippPeer sipp;
    ASSERT_NO_FATAL_FAILURE(answeredCall(sipp, "failed", receiveAndAnswer("BYE")));
    lines.set(0, 0, IDLE);
    post(new EventCallFailedInComm(0, 0));
    tap.settle();
    lines.set(0, 0, COMMUNICATION);
    post(new EventCallFailedInComm(0, 0));
    tap.settle();
    std::vector<std::string> got = finished(sipp);
    EXPECT_EQ(1u, requests(got, "BYE").size());
}


// CALL_CANCELLED on a line that is ending abandons its outgoing call: the
// waiting caller wakes as cancelled (and sends the CANCEL). On a ringing
// line (an incoming call) nothing is abandoned.
TEST_F(CallEnding, CancelAbandonsTheOutgoingCallOfAnEndingLine)
{
    qvtest::SippPeer callee;
    qvtest::SippPeer::Run run;
    run.address = "127.0.0.2";
    std::string dir = qvtest::root() + "/sipp-callee";
    run.extra = {"-trace_msg", "-message_file", dir + "/messages.log"};
    ASSERT_TRUE(callee.start(dir, "callee.xml", cancelledCallee("1002"), run)) << callee.error;
    start({{"47", "127.0.0.2:" + std::to_string(callee.port)}});

    SIPStack* stack = control->getSipStack(0);
    std::string to = "<sip:1002@127.0.0.2:" + std::to_string(callee.port) + ">";
    SIPRequest* invite = stack->createInviteRequest(to.c_str(), false);
    ASSERT_NE(nullptr, invite);
    SIPClientTransaction* t = stack->createTransaction();
    t->setPortAndChannel(0, 0);
    t->lock();
    ASSERT_TRUE(t->sendICT(invite));
    delete invite;
    // The calling side's wait; woken as cancelled it sends the CANCEL.
    auto outcome = std::async(std::launch::async, [t, stack] {
        int status = -1;
        int retryAfter = 0;
        int r = 0;
        while ((r = t->waitForResponse(status, retryAfter, 20)) == 0 && status < 200) {
        }
        if (r == SIPTransaction::ERROR_CANCELLED) {
            if (SIPRequest* cancel = t->createCancel()) {
                stack->createTransaction()->sendRequest(cancel);
                delete cancel;
            }
        }
        return r;
    });
    // Ringing: CALL_CANCELLED of a ringing line sends nothing.
    ASSERT_TRUE(qvtest::eventually([&] { return t->getStatusCode() == 180; }, 8000));
    lines.set(0, 0, RINGING);
    post(new EventCallCancelled(0, 0));
    tap.settle();
    EXPECT_EQ(std::future_status::timeout, outcome.wait_for(std::chrono::milliseconds(0)));
    lines.set(0, 0, ENDING);
    post(new EventCallCancelled(0, 0));
    tap.settle();
    EXPECT_EQ(SIPTransaction::ERROR_CANCELLED, outcome.get());
    t->unlock();
    EXPECT_EQ(0, callee.process.wait(20000)) << callee.file("sipp.out");
    EXPECT_EQ(1u, requests(received(dir + "/messages.log"), "CANCEL").size());
}

// With SIP INFO agreed, a digit in the call goes out as dtmf-relay INFO
// and, with flash events on, a hook flash as hook-flash INFO (on the call
// that talks when the flash comes on the held line). Another DTMF method,
// or a ringing line without early media, sends nothing.
TEST_F(InCallSignals, InfoForDigitsAndFlash)
{
    start({{"74", "1"}});
    qvtest::SippPeer sipp;
    ASSERT_NO_FATAL_FAILURE(
        answeredCall(sipp, "info", receiveAndAnswer("INFO") + receiveAndAnswer("INFO") + receiveAndAnswer("BYE")));

    // Nothing goes out for these. Each method's events are handled before
    // the line's method changes (the bus hands them out on its own thread).
    for (int method : {IN_AUDIO, RFC_2833}) {
        lines.setDtmf(0, 0, method);
        post(new EventSigDTMF('1', 0, 0));
        post(new EventFlash(0, 0));
        tap.settle();
    }
    lines.setDtmf(0, 0, SIP_INFO);
    lines.set(0, 0, RINGING);
    post(new EventSigDTMF('2', 0, 0));
    tap.settle();

    // The digit, then the flash on the held line 1 while line 0 talks. Each
    // INFO has its answer before the next request leaves: one unanswered
    // for 500 ms (a loaded machine) is sent again, and sipp takes a repeat
    // that comes after its next request as unexpected.
    size_t from = qvtest::logSize();
    auto infosAnswered = [&](int n) {
        return qvtest::eventually([&] {
            int answered = 0;
            for (std::string const& line : qvtest::logLinesSince(from)) {
                std::string t = qvtest::logText(line);
                answered += t.find("Received 200 response for transaction") != std::string::npos &&
                            t.find("(INFO)") != std::string::npos;
            }
            return answered >= n;
        });
    };
    lines.set(0, 0, COMMUNICATION);
    post(new EventSigDTMF('5', 0, 0));
    tap.settle();
    ASSERT_TRUE(infosAnswered(1)) << "the digit's INFO";
    lines.set(0, 1, ONHOLD);
    lines.setDtmf(0, 1, SIP_INFO);
    post(new EventFlash(0, 1));
    tap.settle();
    ASSERT_TRUE(infosAnswered(2)) << "the flash's INFO";
    lines.set(0, 1, IDLE);
    lines.set(0, 0, HANGUP);
    post(new EventCallCompleted(0, 0));
    tap.settle();

    std::vector<std::string> infos = requests(finished(sipp), "INFO");
    ASSERT_EQ(2u, infos.size());
    EXPECT_EQ("application/dtmf-relay", header(infos[0], "Content-Type"));
    EXPECT_EQ("Signal=5\r\nDuration=240\r\n", bodyOf(infos[0]));
    EXPECT_EQ("application/hook-flash", header(infos[1], "Content-Type"));
    EXPECT_EQ("signal=hf", bodyOf(infos[1]));
}

// Flash events off: a flash sends nothing even with SIP INFO agreed.
TEST_F(InCallSignals, NoFlashInfoWhenFlashEventsAreOff)
{
    start();
    qvtest::SippPeer sipp;
    ASSERT_NO_FATAL_FAILURE(answeredCall(sipp, "noflash", receiveAndAnswer("BYE")));
    lines.setDtmf(0, 0, SIP_INFO);
    post(new EventFlash(0, 0));
    tap.settle();
    lines.set(0, 0, HANGUP);
    post(new EventCallCompleted(0, 0));
    tap.settle();
    std::vector<std::string> got = finished(sipp);
    EXPECT_TRUE(requests(got, "INFO").empty());
    EXPECT_EQ(1u, requests(got, "BYE").size());
}

} // namespace
