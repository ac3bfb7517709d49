// The fixture of the call feature tests of signalling control (dialog
// replacement, fax and modem switch-over, direct IP calls): signalling
// control's own stack for account 0 (user 1000) on 127.0.0.1, set up and
// started as the signalling thread would (the stacks count as ready), sipp
// peers on 127.0.0.2, a dispatcher thread that runs the bus and the timer
// queue as the main thread does, and a tap named "CallControl" that sees
// every event after signalling control.
//
// Call control's side of the lines is a recording stand-in: the statuses
// the test sets, whether this side placed the call, full codec support; it
// records the dialled numbers, the chip's T.38 stops and the answering
// Call threads asked for (it runs the answer a Call thread would give,
// SipSigControl::acceptCall, on a thread of its own).
//
// Header-only; test code.
#pragma once

#include "CallAttr.h"
#include "ConfigManager.h"
#include "Event.h"
#include "EventManager.h"
#include "EventRecorder.h"
#include "IdleLines.h"
#include "LoopbackSocket.h"
#include "RTP.h"
#include "SIPDialog.h"
#include "SIPStack.h"
#include "SigEvents.h"
#include "SippPeer.h"
#include "SipSigControl.h"
#include "StopControl.h"
#include "SystemEvents.h"
#include "TestRoot.h"
#include "TimerQueue.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvtest {

using Keys = std::vector<std::pair<std::string, std::string>>;

class FeatureLines : public qvtest::IdleLines {
public:
    bool isPhoneOffHook(int) override { return offHook.load(); }
    int getStatus(int, int channel) override { return channel == 0 ? status.load() : status1.load(); }
    void setSrtpStatusAndKey(int, int, int s, char const* key) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        srtp = s;
        if (key != nullptr)
            srtpKey.assign(key, 30);
    }
    int getSrtpStatus(int, int) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        return srtp;
    }
    char const* getSrtpKey(int, int) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        return srtpKey.empty() ? nullptr : srtpKey.c_str();
    }
    bool getFullCodecSupport(int, int) override { return true; }
    void putDialledNumber(int port, char const* number) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        dialled.push_back(std::to_string(port) + ":" + number);
    }
    void setStatus(int, int channel, int s) override { (channel == 0 ? status : status1).store(s); }
    bool getIsCaller(int, int) override { return isCaller.load(); }
    void stopT38(int port, int channel) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        t38Stops.push_back({port, channel});
    }
    // What the answering Call thread does first: answer the line's call.
    void startAnsweringCall(int port, int channel) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        answerings.push_back({port, channel});
        answered = std::async(std::launch::async, [port, channel] {
            RTP rtp(port, static_cast<unsigned short>(freeLoopbackPort(SOCK_DGRAM)));
            return SipSigControl::getInstance()->acceptCall(port, channel, &rtp);
        });
    }

    std::vector<std::string> dialledNumbers()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return dialled;
    }
    // The lines whose answering began (the bus thread adds them).
    std::vector<std::pair<int, int>> answeringsSeen()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return answerings;
    }
    // The outcome of the last answering, handed over (not valid when none
    // began).
    std::future<bool> takeAnswered()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return std::move(answered);
    }

    std::atomic<int> status{1};   // line 0: dialling
    std::atomic<int> status1{0};  // line 1: idle
    std::atomic<bool> offHook{true};
    std::atomic<bool> isCaller{false};
    std::mutex mutex;
    int srtp = 0;
    std::string srtpKey;
    std::vector<std::string> dialled;
    std::vector<std::pair<int, int>> t38Stops;
    std::vector<std::pair<int, int>> answerings;
    std::future<bool> answered;
};

// The tap named "CallControl": every event after signalling control.
using FeatureTap = EventRecorder;

inline std::string const& xmlHead()
{
    static const std::string head = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"call\">\n";
    return head;
}

// The SDP sipp sends: PCMU (or the formats given), telephone-event when asked.
inline std::string peerSdp(bool telephoneEvent, std::string const& formats = "0",
                           std::string const& rtpmaps = "a=rtpmap:0 PCMU/8000\n")
{
    std::string s = "v=0\n"
                    "o=peer 53655765 2353687637 IN IP[local_ip_type] [local_ip]\n"
                    "s=-\n"
                    "c=IN IP[media_ip_type] [media_ip]\n"
                    "t=0 0\n"
                    "m=audio [media_port] RTP/AVP " +
                    formats + (telephoneEvent ? " 101\n" : "\n") + rtpmaps;
    if (telephoneEvent)
        s += "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-15\n";
    return s;
}

// The SDP of a peer that takes T.38.
inline std::string peerT38Sdp()
{
    return "v=0\n"
           "o=peer 53655765 2353687638 IN IP[local_ip_type] [local_ip]\n"
           "s=-\n"
           "c=IN IP[media_ip_type] [media_ip]\n"
           "t=0 0\n"
           "m=image [media_port] udptl t38\n"
           "a=T38FaxVersion:0\n"
           "a=T38MaxBitRate:14400\n"
           "a=T38FaxRateManagement:transferredTCF\n"
           "a=T38FaxMaxDatagram:400\n"
           "a=T38FaxUdpEC:t38UDPRedundancy\n";
}

// A response of sipp to the request it received last (a new dialog gets
// sipp's To tag when newDialog).
inline std::string replyTo(std::string const& status, std::string const& sdp = "", bool newDialog = false)
{
    std::string out = "  <send><![CDATA[\nSIP/2.0 " + status + "\n[last_Via:]\n[last_From:]\n[last_To:]" +
                      (newDialog ? ";tag=[pid]SIPpTag01[call_number]" : "") +
                      "\n[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:1001@[local_ip]:[local_port]>\n";
    if (sdp.empty())
        return out + "Content-Length: 0\n\n]]></send>\n";
    return out + "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp + "]]></send>\n";
}

// The steps of a UAS whose ringing call is cancelled: 180, the CANCEL
// answered 200, the INVITE 487, its ACK.
inline std::string uasRingingCancelled()
{
    return "  <recv request=\"INVITE\"/>\n" + replyTo("180 Ringing", "", true) +
           "  <recv request=\"CANCEL\">\n    <action>\n"
           "      <ereg regexp=\"[0-9]+\" search_in=\"hdr\" header=\"CSeq:\" check_it=\"true\" assign_to=\"n\"/>\n"
           "    </action>\n  </recv>\n" +
           replyTo("200 OK", "", true) +
           "  <send><![CDATA[\nSIP/2.0 487 Request Terminated\n[last_Via:]\n[last_From:]\n"
           "[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\nCSeq: [$n] INVITE\n"
           "Content-Length: 0\n\n]]></send>\n"
           "  <recv request=\"ACK\"/>\n";
}

// Who a sipp UAC calls as: the display name and user of its From (and of
// its Contact).
struct UacCaller {
    char const* name;
    char const* user;
};
const UacCaller CAROL{"Carol", "3000"};
const UacCaller ALICE{"Alice", "2000"};

inline std::string uacFrom(UacCaller const& from)
{
    return std::string("From: \"") + from.name + "\" <sip:" + from.user +
           "@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n";
}

// An INVITE of a sipp UAC to account 0, with the extra headers and the SDP
// given (none: no body), from the caller given, allowing the methods given.
inline std::string uacInviteWith(std::string const& headers, std::string const& sdp, UacCaller const& from = CAROL,
                                  std::string const& allow = "INVITE, ACK, BYE, CANCEL")
{
    std::string out = "  <send retrans=\"500\"><![CDATA[\n"
                      "INVITE sip:1000@[remote_ip]:[remote_port] SIP/2.0\n"
                      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" +
                      uacFrom(from) +
                      "To: <sip:1000@[remote_ip]:[remote_port]>\n"
                      "Call-ID: [call_id]\n"
                      "CSeq: 1 INVITE\n"
                      "Contact: <sip:" + from.user + "@[local_ip]:[local_port]>\n"
                      "Max-Forwards: 70\n"
                      "Allow: " + allow + "\n" +
                      headers;
    if (sdp.empty())
        return out + "Content-Length: 0\n\n]]></send>\n";
    return out + "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp + "]]></send>\n";
}

// The ACK of the UAC's INVITE: of a 2xx (a new branch, the SDP given) or
// of a failure (the INVITE's branch).
inline std::string uacAckOf(bool success, std::string const& sdp = "", UacCaller const& from = CAROL)
{
    std::string out = std::string("  <send><![CDATA[\n"
                                  "ACK sip:1000@[remote_ip]:[remote_port] SIP/2.0\n") +
                      (success ? "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" : "[last_Via:]\n") +
                      uacFrom(from) +
                      "[last_To:]\n"
                      "Call-ID: [call_id]\n"
                      "CSeq: 1 ACK\n"
                      "Max-Forwards: 70\n";
    if (sdp.empty())
        return out + "Content-Length: 0\n\n]]></send>\n";
    return out + "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp + "]]></send>\n";
}

// The BYE of the UAC's call and the wait for its 200.
inline std::string uacBye()
{
    return "  <send><![CDATA[\n"
           "BYE sip:1000@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" +
           uacFrom(CAROL) +
           "[last_To:]\n"
           "Call-ID: [call_id]\n"
           "CSeq: 9 BYE\n"
           "Max-Forwards: 70\n"
           "Content-Length: 0\n\n]]></send>\n"
           "  <recv response=\"200\"/>\n";
}

inline bool has(std::string const& text, std::string const& part)
{
    return text.find(part) != std::string::npos;
}

// The first message of a sipp message log that begins with start (from
// the n-th on, 1 the first), up to the log's next separator.
inline std::string messageOf(std::string const& log, std::string const& start, int n = 1)
{
    size_t at = 0;
    for (int k = 0; k < n; ++k) {
        at = log.find("\n" + start, k == 0 ? 0 : at + 1);
        if (at == std::string::npos)
            return std::string();
    }
    size_t end = log.find("\n----", at + 1);
    return log.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// How many messages of the log begin with start.
inline int countOf(std::string const& log, std::string const& start)
{
    int n = 0;
    for (size_t at = log.find("\n" + start); at != std::string::npos; at = log.find("\n" + start, at + 1))
        ++n;
    return n;
}

// The store holding account 0 (user 1000, the server given, DTMF
// priorities RFC 2833 then in audio twice, the local SIP port given) and the
// extra keys, after the keys an earlier call wrote were taken out (written:
// the keys written, for the next call and the test's end); the
// configuration loaded again.
inline void storeAccountZero(std::string const& server, std::string const& localSipPort, Keys const& keys,
                             std::vector<std::string>& written)
{
    Keys all = {{"47", server}, {"4060", "1000"}, {"40", localSipPort}, {"850", "101"}, {"851", "100"}, {"852", "100"}};
    all.insert(all.end(), keys.begin(), keys.end());
    for (auto const& k : written)
        nvram_unset(k.c_str());
    written.clear();
    for (auto const& k : all) {
        nvram_set(k.first.c_str(), k.second.c_str());
        written.push_back(k.first);
    }
    nvram_commit();
    ConfigManager::deleteInstance();
    ConfigManager::getInstance()->load();
}

// Account 0's stack set up on 127.0.0.1 with its Contact, then started;
// the Contact.
inline std::string startAccountZeroStack(SipSigControl* control)
{
    EXPECT_TRUE(control->stackSetup(0));
    SIPStack* stack = control->getSipStack(0);
    stack->setHost("127.0.0.1");
    std::string contact = "<sip:1000@127.0.0.1:" + std::to_string(stack->getLocalPort()) + ">";
    stack->setContact(contact.c_str());
    EXPECT_TRUE(control->startStack(0));
    return contact;
}

// Signalling control whose stacks count as set up (what the signalling
// thread's start-up marks).
class ReadyControl : public SipSigControl {
public:
    ReadyControl() = default;
};

class CallFeatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SipSigControl::setCallLines(&lines);
        dispatcher = std::make_unique<BusDispatcher>();
    }

    void TearDown() override
    {
        std::future<bool> answering = lines.takeAnswered();
        if (answering.valid())
            answering.wait();
        EXPECT_TRUE(qvtest::deleteSigControl()) << "the stacks' threads did not end";
        dispatcher.reset();
        SipSigControl::setCallLines(nullptr);
        ConfigManager::deleteInstance();
        for (auto const& k : written)
            nvram_unset(k.c_str());
        nvram_commit();
        qv_clock_reset();
    }

    // Account 0 (user 1000, server 127.0.0.2:5060 unless the keys say
    // otherwise) with the keys given; its stack on 127.0.0.1, started.
    SipSigControl* start(Keys const& keys = Keys())
    {
        EXPECT_TRUE(qvtest::deleteSigControl()) << "the stacks' threads did not end";
        tap.clear();
        storeAccountZero("127.0.0.2:5060", std::to_string(freeLoopbackPort(SOCK_DGRAM)), keys, written);
        auto* control = new ReadyControl();
        EXPECT_TRUE(SipSigControl::installInstance(control, true, true));
        control->init();
        contact = startAccountZeroStack(control);
        localPort = control->getSipStack(0)->getLocalPort();
        return control;
    }

    static unsigned short mediaPort() { return static_cast<unsigned short>(freeLoopbackPort(SOCK_DGRAM)); }

    // sipp on 127.0.0.2 with the steps, its messages logged; a UAC calls our
    // stack.
    void startPeer(SippPeer& peer, std::string const& name, std::string const& steps, bool uac)
    {
        SippPeer::Run run;
        run.address = "127.0.0.2";
        run.extra = {"-trace_msg", "-message_file", root() + "/" + name + "/messages.log"};
        if (uac)
            run.extra.push_back("127.0.0.1:" + std::to_string(localPort));
        ASSERT_TRUE(peer.start(root() + "/" + name, uac ? "uac.xml" : "uas.xml", xmlHead() + steps + "</scenario>\n",
                               run))
            << peer.error << "\n"
            << peer.file("sipp.out");
    }

    static std::string messages(SippPeer const& peer) { return peer.file("messages.log"); }

    // The line's call dialog (its Call-ID and tags), read under the stack lock.
    struct DialogIds {
        unsigned id = 0;
        std::string callId;
        std::string localTag;
        std::string remoteTag;
        int faxState = -1;
        int localCSeq = -1;
    };
    DialogIds dialogOf(SipSigControl* control, int port, int channel)
    {
        DialogIds ids;
        SIPStack* stack = control->getSipStack(0);
        stack->lock();
        SIPDialog* d = stack->findCallDialogByPortAndChannel(port, channel);
        if (d != nullptr) {
            ids.id = d->getId();
            ids.callId = d->getCallId() != nullptr ? d->getCallId() : "";
            ids.localTag = d->getLocalTag() != nullptr ? d->getLocalTag() : "";
            ids.remoteTag = d->getRemoteTag() != nullptr ? d->getRemoteTag() : "";
            ids.faxState = d->getFaxState();
            ids.localCSeq = d->getLocalCSeq();
        }
        stack->unlock();
        return ids;
    }

    FeatureLines lines;
    FeatureTap tap;
    unsigned short localPort = 0;
    std::string contact;
    std::vector<std::string> written;
    std::unique_ptr<BusDispatcher> dispatcher;
};

} // namespace qvtest
