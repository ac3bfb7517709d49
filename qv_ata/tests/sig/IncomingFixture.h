// What the tests of incoming calls and call ending share: signalling
// control with account 0's stack running on a random local port, a
// recording stand-in for call control's side of the lines, an event tap
// on the bus in call control's place, a dispatcher thread that plays the
// main thread (the bus and the wall-clock timers), sipp as the far end on
// 127.0.0.2 with its messages traced, and a helper that answers a ringing
// line the way the answering side does (200, wait for the ACK).
//
// Time is moved (advance), never waited for, for our own timers; sipp and
// the stack's transactions run on real time.
// Header-only; test code.
#pragma once

#include "CallAnswer.h"
#include "CallEvents.h"
#include "ConfigManager.h"
#include "Event.h"
#include "EventManager.h"
#include "EventRecorder.h"
#include "IdleLines.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPStack.h"
#include "SIPTransaction.h"
#include "SigEvents.h"
#include "SipSigControl.h"
#include "StopControl.h"
#include "SipText.h"
#include "SippPeer.h"
#include "Poll.h"
#include "TestRoot.h"
#include "TimerQueue.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <map>
#include <mutex>
#include <sstream>
#include <set>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

namespace sigtest {

// Call control's line statuses and DTMF methods as the recording lines hold
// them (signalling control reads and sets plain numbers).
const int IDLE = 0;
const int DIALING = 1;
const int DIALED = 2;
const int RINGING = 3;
const int COMMUNICATION = 4;
const int ONHOLD = 5;
const int TRANSFERRED = 6;
const int REMOTE_TRANSFERRED = 7;
const int HANGUP = 8;
const int ENDING = 9;
const int IN_AUDIO = 100;
const int RFC_2833 = 101;
const int SIP_INFO = 102;

// Call control's side of the lines: statuses, hook state, DTMF method and
// early media as the test sets them; what signalling control asks it to
// do, recorded. getRingPort picks a hunting group's member the way call
// control does (from the group's next-ring position, the first member with
// both lines idle and the handset on hook; type 0 takes the first member
// anyway when none is free).
class Lines : public qvtest::IdleLines {
public:
    bool isPhoneOffHook(int port) override
    {
        std::lock_guard<std::mutex> g(m);
        return offHook[port];
    }
    int getStatus(int port, int channel) override
    {
        std::lock_guard<std::mutex> g(m);
        return status[port][channel];
    }
    void setMWI(int port, bool on) override
    {
        std::lock_guard<std::mutex> g(m);
        mwi.push_back({port, on});
    }
    int getRingPort(int port) override
    {
        std::lock_guard<std::mutex> g(m);
        ConfigManager* config = ConfigManager::getInstance();
        if (config->getHuntingGroup(port) == 0)
            return port;
        if (config->getSIPAccountByIndex(port)->getForward() != nullptr)
            return port;
        int start = ringPosition[port];
        for (int i = 0; i < 16; ++i) {
            int p = (start + i) % 16;
            if (config->getHuntingGroup(p) == port + 1 && status[p][0] == 0 && status[p][1] == 0 && !offHook[p] &&
                config->getSIPAccountByPort(p)->getForward() == nullptr) {
                ringPosition[port] = (p + 1) % 16;
                return p;
            }
        }
        if (config->getSIPAccountByIndex(port)->getHuntingGroupType() != 0)
            return -1;
        for (int i = 0; i < 16; ++i) {
            int p = (start + i) % 16;
            if (config->getHuntingGroup(p) == port + 1) {
                ringPosition[port] = (p + 1) % 16;
                return p;
            }
        }
        return -1;
    }
    void setHuntingGroupRingPort(int port, int ringPort) override
    {
        std::lock_guard<std::mutex> g(m);
        ringPosition[port] = ringPort;
    }
    void setStatus(int port, int channel, int s) override
    {
        std::lock_guard<std::mutex> g(m);
        statusMoves.push_back({port, channel, s});
        if (keepStatus)
            status[port][channel] = s;
    }
    void startSplashRing(int port) override
    {
        std::lock_guard<std::mutex> g(m);
        splashRings.push_back(port);
    }
    void stopRing(int port) override
    {
        std::lock_guard<std::mutex> g(m);
        stoppedRings.push_back(port);
    }
    void stopTone(int port, int) override
    {
        std::lock_guard<std::mutex> g(m);
        stoppedTones.push_back(port);
    }
    int getDTMFMethodNegotiated(int port, int channel) override
    {
        std::lock_guard<std::mutex> g(m);
        return dtmf[port][channel];
    }
    bool hasEarlyMedia(int port, int channel) override
    {
        std::lock_guard<std::mutex> g(m);
        return earlyMedia[port][channel];
    }
    void recordReceivedCall(int port, char const* number) override
    {
        std::lock_guard<std::mutex> g(m);
        received.push_back({port, number != nullptr ? number : "(null)"});
    }
    // Call transfer: the tones played (port, tone, direction) and the
    // ports given dial tone.
    void playTone(int port, int tone, int direction) override
    {
        std::lock_guard<std::mutex> g(m);
        tones.push_back({port, tone, direction});
    }
    void playDialTone(int port) override
    {
        std::lock_guard<std::mutex> g(m);
        dialTones.push_back(port);
    }

    // Test side.
    // Every line idle and on hook, DTMF in audio, no early media.
    void reset()
    {
        std::lock_guard<std::mutex> g(m);
        for (int p = 0; p < 16; ++p) {
            offHook[p] = false;
            ringPosition[p] = 0;
            for (int c = 0; c < 2; ++c) {
                status[p][c] = 0;
                dtmf[p][c] = 100;
                earlyMedia[p][c] = false;
            }
        }
        keepStatus = true;
    }
    void set(int port, int channel, int s)
    {
        std::lock_guard<std::mutex> g(m);
        status[port][channel] = s;
    }
    void setOffHook(int port, bool on)
    {
        std::lock_guard<std::mutex> g(m);
        offHook[port] = on;
    }
    void setDtmf(int port, int channel, int method)
    {
        std::lock_guard<std::mutex> g(m);
        dtmf[port][channel] = method;
    }
    void setEarlyMedia(int port, int channel, bool on)
    {
        std::lock_guard<std::mutex> g(m);
        earlyMedia[port][channel] = on;
    }
    void setKeepStatus(bool on)
    {
        std::lock_guard<std::mutex> g(m);
        keepStatus = on;
    }
    int position(int leader)
    {
        std::lock_guard<std::mutex> g(m);
        return ringPosition[leader];
    }
    template <class T>
    T read(T const& field)
    {
        std::lock_guard<std::mutex> g(m);
        return field;
    }

    struct Move {
        int port, channel, status;
    };
    std::vector<Move> statusMoves;
    std::vector<int> splashRings, stoppedRings, stoppedTones;
    std::vector<std::pair<int, std::string>> received;
    std::vector<std::pair<int, bool>> mwi;
    struct Tone {
        int port, tone, direction;
    };
    std::vector<Tone> tones;
    std::vector<int> dialTones;

private:
    std::mutex m;
    int status[16][2] = {};
    bool offHook[16] = {};
    int dtmf[16][2] = {};
    bool earlyMedia[16][2] = {};
    int ringPosition[16] = {};
    bool keepStatus = true;
};

// The tap in call control's place (after "SigControl"), what it records of
// an event, its marker, and the main thread (the bus and the wall-clock
// timers).
using Tap = qvtest::EventRecorder;
using Seen = qvtest::SeenEvent;
using Mark = qvtest::MarkerEvent;
using Dispatcher = qvtest::BusDispatcher;

inline std::string text(char const* t)
{
    return qvtest::textOf(t);
}

// The messages sipp received, from its -trace_msg file, in order.
inline std::vector<std::string> received(std::string const& file)
{
    return qvtest::sippReceived(file);
}

// The value of the first header of a message (case-insensitive name); "" when absent.
inline std::string header(std::string const& message, std::string const& name)
{
    return qvtest::sipHeader(message, name);
}

// The body of a message (the trace ends each message with one more "\n").
inline std::string bodyOf(std::string const& message)
{
    size_t at = message.find("\r\n\r\n");
    std::string body = at == std::string::npos ? "" : message.substr(at + 4);
    if (!body.empty() && body.back() == '\n')
        body.pop_back();
    return body;
}

// The status codes of the responses among the messages ("SIP/2.0 180 ..." -> 180).
// A response word for word the same as an earlier one is its retransmission
// (the caller sent its INVITE again before the first answer reached it, as
// a loaded machine makes it do) and counts once.
inline std::vector<int> statuses(std::vector<std::string> const& messages)
{
    std::vector<int> out;
    std::set<std::string> seen;
    for (std::string const& m : messages)
        if (m.compare(0, 8, "SIP/2.0 ") == 0 && seen.insert(m).second)
            out.push_back(atoi(m.c_str() + 8));
    return out;
}

// The first response with this code, or "".
inline std::string response(std::vector<std::string> const& messages, int code)
{
    std::string start = "SIP/2.0 " + std::to_string(code) + " ";
    for (std::string const& m : messages)
        if (m.compare(0, start.size(), start) == 0)
            return m;
    return "";
}

// Requests of a method among the messages.
inline std::vector<std::string> requests(std::vector<std::string> const& messages, std::string const& method)
{
    std::vector<std::string> out;
    for (std::string const& m : messages)
        if (m.compare(0, method.size() + 1, method + " ") == 0)
            out.push_back(m);
    return out;
}

// The messages with every request once: a request sent again (the same top
// Via and CSeq as one before, a retransmission of a transaction whose answer
// was late) is left out.
inline std::vector<std::string> withoutRepeats(std::vector<std::string> const& messages)
{
    std::vector<std::string> out;
    std::vector<std::string> seen;
    for (std::string const& m : messages) {
        if (m.compare(0, 8, "SIP/2.0 ") != 0) {
            std::string key = header(m, "Via") + "\n" + header(m, "CSeq");
            if (std::find(seen.begin(), seen.end(), key) != seen.end())
                continue;
            seen.push_back(key);
        }
        out.push_back(m);
    }
    return out;
}

// The caller's INVITE, in sipp's scenario language.
struct Invite {
    std::string requestUser = "1001";  // empty: a Request-URI without user
    std::string from = "\"Alice\" <sip:2000@[local_ip]:[local_port]>";
    std::string extra;                 // header lines, each ending in "\n"
    bool sdp = true;
};

inline std::string uri(Invite const& i)
{
    return "sip:" + (i.requestUser.empty() ? std::string() : i.requestUser + "@") + "[remote_ip]:[remote_port]";
}

inline std::string fromLine(Invite const& i)
{
    return "From: " + i.from + ";tag=[pid]SIPpTag00[call_number]\n";
}

inline std::string sendInvite(Invite const& i)
{
    return "  <send retrans=\"500\"><![CDATA[\n"
           "INVITE " + uri(i) + " SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" + fromLine(i) +
           "To: <" + uri(i) + ">\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
           "Contact: <sip:2000@[local_ip]:[local_port]>\nMax-Forwards: 70\n" + i.extra +
           (i.sdp ? "Content-Type: application/sdp\nContent-Length: [len]\n\n" + std::string(qvtest::SIPP_PCMU_SDP)
                  : std::string("Content-Length: 0\n")) +
           "\n]]></send>\n"
           "  <recv response=\"100\" optional=\"true\"/>\n";
}

// The ACK of a failure answer (same branch as the INVITE).
inline std::string ackFailure(Invite const& i)
{
    return "  <send><![CDATA[\nACK " + uri(i) + " SIP/2.0\n[last_Via:]\n" + fromLine(i) +
           "[last_To:]\nCall-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
}

// The INVITE gets `code` as its final answer (a provisional answer may come
// first when allowed), and the caller acknowledges it.
inline std::string finalAnswer(Invite const& i, int code, bool ringFirst)
{
    return sendInvite(i) + (ringFirst ? "  <recv response=\"180\"/>\n" : "") + "  <recv response=\"" +
           std::to_string(code) + "\"/>\n" + ackFailure(i);
}

// Rings, then after pauseMs the caller cancels: 200 to the CANCEL, 487 to
// the INVITE, ACK.
inline std::string ringThenCancel(Invite const& i, int pauseMs)
{
    return sendInvite(i) + "  <recv response=\"180\"/>\n" +
           (pauseMs > 0 ? "  <pause milliseconds=\"" + std::to_string(pauseMs) + "\"/>\n" : std::string()) +
           "  <send><![CDATA[\nCANCEL " + uri(i) + " SIP/2.0\n[last_Via:]\n" + fromLine(i) + "To: <" + uri(i) +
           ">\nCall-ID: [call_id]\nCSeq: 1 CANCEL\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
           "  <recv response=\"200\"/>\n"
           "  <recv response=\"487\"/>\n" +
           ackFailure(i);
}

// An in-dialog request of the caller after the call was answered.
inline std::string inDialog(Invite const& i, std::string const& method, int cseq)
{
    return "  <send><![CDATA[\n" + method + " [next_url] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" + fromLine(i) +
           "To: <" + uri(i) + ">[peer_tag_param]\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " " + method +
           "\nContact: <sip:2000@[local_ip]:[local_port]>\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
}

// Rings, is answered (200, ACK), then what `then` says.
inline std::string answered(Invite const& i, std::string const& then)
{
    return sendInvite(i) + "  <recv response=\"180\"/>\n  <recv response=\"200\" rrs=\"true\"/>\n" +
           inDialog(i, "ACK", 1) + then;
}

// sipp answers the request it receives with 200.
inline std::string receiveAndAnswer(std::string const& method)
{
    return "  <recv request=\"" + method + "\"/>\n" + qvtest::sippReply("200 OK");
}

inline std::string scenario(std::string const& steps)
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"caller\">\n" + steps +
           "</scenario>\n";
}

// Signalling control with account 0 (user 1001, server 127.0.0.9) on a
// random local port, the store holding the case's keys, the lines, the tap
// and the dispatcher.
class IncomingFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        SipSigControl::setCallLines(&lines);
        dispatcher = std::make_unique<Dispatcher>();
    }

    void TearDown() override
    {
        stop();
        dispatcher.reset();
        TimerQueue::getInstance()->run();
        SipSigControl::setCallLines(nullptr);
        ConfigManager::deleteInstance();
    }

    // (Re)starts signalling control on a store holding only these keys
    // besides the account's own.
    void start(std::map<std::string, std::string> const& keys = {})
    {
        stop();
        nvram_erase_all();
        std::map<std::string, std::string> all = {{"78", "1"}, {"47", "127.0.0.9"}, {"4060", "1001"}};
        for (auto const& k : keys)
            all[k.first] = k.second;
        for (auto const& k : all)
            nvram_set(k.first.c_str(), k.second.c_str());
        nvram_commit();
        lines.reset();
        tap.clear();
        ConfigManager::deleteInstance();
        ConfigManager::getInstance()->load();
        control = SipSigControl::getInstance();
        ASSERT_TRUE(control->stackSetup(0));
        ASSERT_TRUE(control->startStack(0));
        stackPort = control->getSipStack(0)->getLocalPort();
    }

    void stop()
    {
        if (control == nullptr)
            return;
        tap.settle();
        EXPECT_TRUE(qvtest::deleteSigControl()) << "the stacks' threads did not end";
        control = nullptr;
        tap.settle();
    }

    // Lets seconds pass on the wall clock; the due timers fire on the
    // dispatcher, and what they post is handed out.
    void advance(long seconds)
    {
        qv_clock_shift_wall(seconds);
        dispatcher->timersRun();
        tap.settle();
    }

    // sipp as the caller on 127.0.0.2, sending to our stack.
    bool caller(qvtest::SippPeer& sipp, std::string const& name, std::string const& steps, int calls = 1,
                std::vector<std::string> extra = {})
    {
        qvtest::SippPeer::Run run;
        run.address = "127.0.0.2";
        run.calls = calls;
        run.timeout = "40s";
        std::string dir = qvtest::root() + "/sipp-" + name + "-" + std::to_string(++runs);
        messages = dir + "/messages.log";
        run.extra = {"-trace_msg", "-message_file", messages, "127.0.0.1:" + std::to_string(stackPort)};
        run.extra.insert(run.extra.end(), extra.begin(), extra.end());
        return sipp.start(dir, "caller.xml", scenario(steps), run);
    }

    // sipp's run ended well; the messages it received, every request once:
    // one sent again because its answer was late (a loaded machine) is the
    // same request.
    std::vector<std::string> finished(qvtest::SippPeer& sipp)
    {
        int rc = sipp.process.wait(40000);
        EXPECT_EQ(0, rc) << sipp.file("sipp.out");
        return withoutRepeats(received(messages));
    }

    // Answers the early call of the line as the answering side does: 200
    // with an SDP saved for re-sending, dialog confirmed, then the wait for
    // the ACK. True when the ACK came.
    bool answer(int port, int channel)
    {
        return qvtest::answerEarlyCall(control->getSipStack(0), port, channel,
                                       "v=0\r\no=1001 8000 8000 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                                       "t=0 0\r\nm=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
                                       false);
    }

    // Hands an event to the bus (as call control or the device would).
    static void post(Event* event) { EventManager::getInstance()->postEvent(event); }

    Lines lines;
    Tap tap;
    std::unique_ptr<Dispatcher> dispatcher;
    SipSigControl* control = nullptr;
    unsigned short stackPort = 0;
    std::string messages;
    int runs = 0;
};

// sipp as the far end of a call this side placed, ringing as `user` and
// cancelled: 180, the CANCEL answered 200, the INVITE 487, its ACK.
inline std::string cancelledCallee(std::string const& user)
{
    return R"xml(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="callee cancelled">
  <recv request="INVITE">
    <action>
      <ereg regexp="[0-9]+" search_in="hdr" header="CSeq:" assign_to="cseq"/>
    </action>
  </recv>
)xml" + qvtest::sippReply("180 Ringing", "Contact: <sip:" + user + "@[local_ip]:[local_port]>\n") +
           "  <recv request=\"CANCEL\"/>\n" + qvtest::sippReply("200 OK") + R"xml(  <send><![CDATA[
SIP/2.0 487 Request Terminated
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
CSeq: [$cseq] INVITE
Content-Length: 0

]]></send>
  <recv request="ACK"/>
</scenario>
)xml";
}

} // namespace sigtest
