// Pieces of sipp scenarios for a far end talking to the running gateway,
// and reading back what sipp received.
//
// - A caller (UAC on 127.0.0.2) sending its INVITE straight to an account's
//   SIP port: sippInvite, SIPP_RINGING, sippInDialog, SIPP_ACK_OF_FAILURE,
//   SIPP_CANCEL_AFTER_RINGING, wrapped by sippScenario and started by
//   callGateway (its log in DIR/sipp.log, every message in DIR/messages.log).
// - What sipp received: receivedMessage picks the first received message
//   whose start line begins with a text out of messages.log, headerOf one
//   header's value out of it.
//
//   qvtest::SippPeer caller;
//   ASSERT_TRUE(qvtest::callGateway(caller, gw.wanAddress, port, "dnd",
//       qvtest::sippInvite(true) + "  <recv response=\"486\"/>\n" + qvtest::SIPP_ACK_OF_FAILURE)) << caller.error;
//   EXPECT_EQ(0, caller.process.wait(20000));
//   std::string answer = qvtest::receivedMessage(caller.file("messages.log"), "SIP/2.0 486");
//
// Header-only; test code. Needs what GatewayHarness.h needs.
#pragma once

#include "GatewayHarness.h"
#include "SipText.h"
#include "SippPeer.h"
#include "TestRoot.h"

#include <string>

namespace qvtest {

// The end of a sipp message that carries an offer of PCMU and
// telephone-event (the session version given).
inline std::string sippPcmuOffer(int version)
{
    std::string v = std::to_string(version);
    return "Content-Type: application/sdp\n"
           "Content-Length: [len]\n\n"
           "v=0\n"
           "o=- " + v + " " + v + " IN IP[local_ip_type] [local_ip]\n"
           "s=-\n"
           "c=IN IP[media_ip_type] [media_ip]\n"
           "t=0 0\n"
           "m=audio [media_port] RTP/AVP 0 101\n"
           "a=rtpmap:0 PCMU/8000\n"
           "a=rtpmap:101 telephone-event/8000\n"
           "]]></send>\n";
}

// The caller's INVITE to user 1001 at the gateway's port, with or without an
// offer (PCMU and telephone-event).
inline std::string sippInvite(bool withSdp)
{
    std::string head = "  <send retrans=\"500\"><![CDATA[\n"
                       "INVITE sip:1001@[remote_ip]:[remote_port] SIP/2.0\n"
                       "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                       "From: \"Alice\" <sip:2000@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
                       "To: <sip:1001@[remote_ip]:[remote_port]>\n"
                       "Call-ID: [call_id]\n"
                       "CSeq: 1 INVITE\n"
                       "Contact: <sip:2000@[local_ip]:[local_port]>\n"
                       "Max-Forwards: 70\n";
    if (!withSdp)
        return head + "Content-Length: 0\n\n]]></send>\n";
    return head + sippPcmuOffer(1);
}

// 100 (when it comes) and the 180 with its Allow-Events.
std::string const SIPP_RINGING = "  <recv response=\"100\" optional=\"true\"/>\n"
                                 "  <recv response=\"180\">\n    <action>\n"
                                 "      <ereg regexp=\"talk, hold\" search_in=\"hdr\" header=\"Allow-Events:\" "
                                 "check_it=\"true\" assign_to=\"events\"/>\n"
                                 "      <log message=\"180 Allow-Events [$events]\"/>\n"
                                 "    </action>\n  </recv>\n";

// An in-dialog request of the caller (ACK, BYE) with an optional body.
inline std::string sippInDialog(std::string const& method, int cseq, bool withSdp = false)
{
    std::string text = "  <send><![CDATA[\n" + method +
                       " [next_url] SIP/2.0\n"
                       "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                       "From: \"Alice\" <sip:2000@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
                       "[last_To:]\n"
                       "Call-ID: [call_id]\n"
                       "CSeq: " +
                       std::to_string(cseq) + " " + method +
                       "\n"
                       "Contact: <sip:2000@[local_ip]:[local_port]>\n"
                       "Max-Forwards: 70\n";
    if (!withSdp)
        return text + "Content-Length: 0\n\n]]></send>\n";
    return text + sippPcmuOffer(2);
}

// A caller's whole call: the INVITE with its offer, the ringing, the answer
// and its ACK, then the gateway's BYE answered.
inline std::string sippCallUntilBye()
{
    return sippInvite(true) + SIPP_RINGING + "  <recv response=\"200\" rrs=\"true\"/>\n" + sippInDialog("ACK", 1) +
           "  <recv request=\"BYE\"/>\n"
           "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n"
           "[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n";
}

// The ACK of a final answer other than 2xx: the INVITE's branch (its Via
// comes back in the answer).
std::string const SIPP_ACK_OF_FAILURE = "  <send><![CDATA[\n"
                                        "ACK sip:1001@[remote_ip]:[remote_port] SIP/2.0\n"
                                        "[last_Via:]\n"
                                        "[last_From:]\n"
                                        "[last_To:]\n"
                                        "[last_Call-ID:]\n"
                                        "CSeq: 1 ACK\n"
                                        "Max-Forwards: 70\n"
                                        "Content-Length: 0\n\n]]></send>\n";

// After the 180: 3 s of ringing, then CANCEL, its 200, the INVITE's 487 and
// the ACK of it.
std::string const SIPP_CANCEL_AFTER_RINGING =
    "  <pause milliseconds=\"3000\"/>\n"
    "  <send><![CDATA[\nCANCEL sip:1001@[remote_ip]:[remote_port] SIP/2.0\n"
    "[last_Via:]\n[last_From:]\n"
    "To: <sip:1001@[remote_ip]:[remote_port]>\n[last_Call-ID:]\n"
    "CSeq: 1 CANCEL\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "  <recv response=\"200\"/>\n  <recv response=\"487\"/>\n" +
    SIPP_ACK_OF_FAILURE;

inline std::string sippScenario(std::string const& name, std::string const& steps)
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" + name + "\">\n" + steps +
           "</scenario>\n";
}

// sipp on 127.0.0.2 running these steps once against a SIP port of the
// gateway (at its address, GatewayRun::wanAddress), in the root's directory
// `name`; false, with caller.error, when it did not start.
inline bool callGateway(SippPeer& caller, std::string const& gateway, int port, std::string const& name,
                        std::string const& steps)
{
    std::string dir = makeRootDir(name);
    SippRun run = farEnd();
    run.extra = {gateway + ":" + std::to_string(port), "-trace_logs", "-log_file", dir + "/sipp.log",
                 "-trace_msg", "-message_file", dir + "/messages.log"};
    return caller.start(dir, "caller.xml", sippScenario(name, steps), run);
}

// The first message sipp received whose start line begins with `start`
// ("SIP/2.0 302", "REFER "), line ends as "\n"; "" when none came.
inline std::string receivedMessage(std::string const& messages, std::string const& start)
{
    for (SippTraceEntry const& e : sippTraceOf(messages)) {
        if (e.head.find("message received") == std::string::npos || e.message.compare(0, start.size(), start) != 0)
            continue;
        std::string out;
        for (char c : e.message) {
            if (c != '\r')
                out += c;
        }
        return out;
    }
    return "";
}

// The value of the first header `name` of a message, "" when absent.
inline std::string headerOf(std::string const& message, std::string const& name)
{
    return sipHeader(message, name);
}

} // namespace qvtest
