// A far end scripted in sipp and registered behind the run's SIP server
// (GatewayRun's kamailio): a sipp UAS on 127.0.0.2 (or another local
// address, as a softphone on 127.0.0.1) that records every message it
// receives, and a second, short sipp run that registers the UAS's address as
// one of the server's users (digest with the run's password). Calls the
// gateway places to that user's number then reach the script.
//
// The user must be one the gateway does not register itself: user 1000, or
// a port's user when the test turns that port off (key 4595 + p = 0) before
// the gateway starts.
//
//   qvtest::SippParty b;
//   ASSERT_TRUE(b.start(gw, "1010", qvtest::sippAnswer() + ...)) << b.error;
//   ... phone 1 dials 1010# ...
//   std::vector<std::string> got = b.finished();   // sipp's run ended well
//   qvtest::messageStarting(got, "REFER ") ...
//
// The pieces of scenario below keep the route set and the addresses of the
// INVITE received first, so that the script can send requests in the dialog
// (NOTIFY, BYE) as the called party.
//
// Header-only; test code (GoogleTest).
#pragma once

#include "GatewayRun.h"
#include "SipText.h"
#include "SippPeer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

namespace qvtest {

// The password of every user of the run's SIP server (scripts/lib/sip.sh
// keeps it under the root).
inline std::string runPassword()
{
    std::ifstream in(root() + "/.host/kamailio.password");
    std::string word;
    in >> word;
    return word;
}

// When sipp first received ("received") or sent ("sent") a message
// starting with `start`: seconds since midnight of its log's clock (both
// parties run on this host); -1 when none.
inline double sippLogTime(std::string const& file, std::string const& way, std::string const& start)
{
    for (SippTraceEntry const& e : sippTrace(file)) {
        if (e.head.find("message " + way) == std::string::npos || e.message.compare(0, start.size(), start) != 0)
            continue;
        size_t colon = e.head.find(':');
        if (colon == std::string::npos || colon < 2)
            continue;
        return atoi(e.head.c_str() + colon - 2) * 3600.0 + atoi(e.head.c_str() + colon + 1) * 60.0 +
               atof(e.head.c_str() + colon + 4);
    }
    return -1;
}

// The first message whose text starts with `start` ("REFER ", "SIP/2.0 200"); "" when none.
inline std::string messageStarting(std::vector<std::string> const& messages, std::string const& start)
{
    for (auto const& m : messages) {
        if (m.compare(0, start.size(), start) == 0)
            return m;
    }
    return "";
}

// How many messages start with `start`.
inline size_t countStarting(std::vector<std::string> const& messages, std::string const& start)
{
    size_t n = 0;
    for (auto const& m : messages)
        n += m.compare(0, start.size(), start) == 0 ? 1 : 0;
    return n;
}

// The value of a header parameter (";tag=" ...) up to the next ';', '>' or blank; "" when absent.
inline std::string sipParam(std::string const& value, std::string const& name)
{
    size_t at = value.find(";" + name + "=");
    if (at == std::string::npos)
        return "";
    at += name.size() + 2;
    return value.substr(at, value.find_first_of(";> ", at) - at);
}

// %-escaping as a Replaces value in a URI carries it: letters and digits
// stay, anything else becomes %XX.
inline std::string uriEscaped(std::string const& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Pieces of a called party's scenario

// A response to the request received last, in its dialog (our tag added
// to the To when it has none yet), with the route set of the INVITE and an
// optional SDP body (sippAudio()).
inline std::string sippRespond(std::string const& status, std::string const& body = "",
                               std::string const& attributes = "")
{
    return "  <send" + std::string(status.compare(0, 3, "200") == 0 ? " retrans=\"500\"" : "") +
           "><![CDATA[\nSIP/2.0 " + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n"
           "[last_Record-Route:]\nContact: <sip:[$me]@[local_ip]:[local_port]>\n" +
           attributes + (body.empty() ? "Content-Length: 0\n\n" : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body) +
           "]]></send>\n";
}

// The same for a request inside the dialog (the To already carries our
// tag, no route set in responses to it).
inline std::string sippRespondInDialog(std::string const& status, std::string const& body = "")
{
    return "  <send" + std::string(status.compare(0, 3, "200") == 0 && !body.empty() ? " retrans=\"500\"" : "") +
           "><![CDATA[\nSIP/2.0 " + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
           "Contact: <sip:[$me]@[local_ip]:[local_port]>\n" +
           (body.empty() ? "Content-Length: 0\n\n" : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body) +
           "]]></send>\n";
}

// An audio description at sipp's media address (PCMU and telephone-event),
// with an optional direction attribute line ("a=recvonly") and more lines.
inline std::string sippAudio(std::string const& more = "")
{
    return "v=0\no=far 1 1 IN IP4 [media_ip]\ns=-\nc=IN IP4 [media_ip]\nt=0 0\n"
           "m=audio [media_port] RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n"
           "a=fmtp:101 0-15\n" +
           more;
}

// The INVITE of a call: its route set, the caller's From and our To kept
// (as $peer and $self) for requests this side sends in the dialog.
inline std::string sippRecvInvite()
{
    return "  <recv request=\"INVITE\" rrs=\"true\">\n"
           "    <action>\n"
           "      <ereg regexp=\"[^ ].*\" search_in=\"hdr\" header=\"From:\" check_it=\"true\" assign_to=\"peer\"/>\n"
           "      <ereg regexp=\"[^ ].*\" search_in=\"hdr\" header=\"To:\" check_it=\"true\" assign_to=\"self\"/>\n"
           "    </action>\n"
           "  </recv>\n"
           "  <Reference variables=\"peer,self\"/>\n";
}

// The call rings (for ringMs) and is answered; the ACK comes.
inline std::string sippAnswer(int ringMs = 0)
{
    return sippRecvInvite() + sippRespond("180 Ringing") +
           (ringMs > 0 ? "  <pause milliseconds=\"" + std::to_string(ringMs) + "\"/>\n" : std::string()) +
           sippRespond("200 OK", sippAudio()) + "  <recv request=\"ACK\"/>\n";
}

// The call rings until the caller cancels it: 200 to the CANCEL, 487 to
// the INVITE, its ACK.
inline std::string sippRingUntilCancelled()
{
    return sippRecvInvite() + sippRespond("180 Ringing") +
           "  <recv request=\"CANCEL\">\n    <action>\n"
           "      <ereg regexp=\"[0-9]+\" search_in=\"hdr\" header=\"CSeq:\" check_it=\"true\" assign_to=\"n\"/>\n"
           "    </action>\n  </recv>\n"
           "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n"
           "[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n"
           "  <send><![CDATA[\nSIP/2.0 487 Request Terminated\n[last_Via:]\n[last_From:]\n"
           "[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\nCSeq: [$n] INVITE\nContent-Length: 0\n\n]]></send>\n"
           "  <recv request=\"ACK\"/>\n";
}

// A re-INVITE (hold or resume) answered with our description, its ACK.
inline std::string sippAnswerReInvite()
{
    return "  <recv request=\"INVITE\"/>\n" + sippRespondInDialog("200 OK", sippAudio()) +
           "  <recv request=\"ACK\"/>\n";
}

// The ACK of an answer and a BYE in either order (the BYE answered): the
// two may pass each other on their way. `id` keeps the labels of two such
// steps of a scenario apart.
inline std::string sippAckAndBye(std::string const& id = "1")
{
    std::string bye = "  <recv request=\"BYE\"/>\n" + sippRespondInDialog("200 OK");
    return "  <recv request=\"ACK\" optional=\"true\" next=\"acked" + id + "\"/>\n" + bye +
           "  <recv request=\"ACK\"/>\n  <nop hide=\"true\" next=\"ended" + id + "\"/>\n  <label id=\"acked" + id +
           "\"/>\n" + bye + "  <label id=\"ended" + id + "\"/>\n";
}

// A re-INVITE answered, then its ACK and a BYE in either order.
inline std::string sippAnswerReInviteThenBye()
{
    return "  <recv request=\"INVITE\"/>\n" + sippRespondInDialog("200 OK", sippAudio()) + sippAckAndBye("reinvite");
}

// A request this side sends in the dialog of the INVITE (to its Contact,
// along its route set), with header lines and a body of a content type.
inline std::string sippRequestInDialog(std::string const& method, int cseq, std::string const& headers = "",
                                       std::string const& contentType = "", std::string const& body = "")
{
    return "  <send retrans=\"500\"><![CDATA[\n" + method +
           " [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n[routes]\n"
           "From: [$self];tag=[pid]SIPpTag01[call_number]\nTo: [$peer]\nCall-ID: [call_id]\nCSeq: " +
           std::to_string(cseq) + " " + method +
           "\nContact: <sip:[$me]@[local_ip]:[local_port]>\nMax-Forwards: 70\n" + headers +
           (body.empty() ? "Content-Length: 0\n\n" : "Content-Type: " + contentType + "\nContent-Length: [len]\n\n" + body) +
           "]]></send>\n";
}

// The BYE of the far end: answered with 200.
inline std::string sippByeAnswered()
{
    return "  <recv request=\"BYE\"/>\n" + sippRespondInDialog("200 OK");
}

// The transferee's NOTIFY that ends the implicit subscription of a REFER
// with the status line of the transfer's call ("SIP/2.0 200 OK"); then its
// 200 and the BYE that ends the transferred call, in either order, the BYE
// answered: the gateway sends the 200 first and the BYE a moment later,
// both through the server; a server with several workers may forward them
// the other way round.
inline std::string sippFinalNotifyThenBye(std::string const& statusLine, int cseq)
{
    return sippRequestInDialog("NOTIFY", cseq, "Event: refer\nSubscription-State: terminated;reason=noresource\n",
                               "message/sipfrag;version=2.0", statusLine + "\n") +
           "  <recv response=\"200\" optional=\"true\" next=\"notified\"/>\n" + sippByeAnswered() +
           "  <recv response=\"200\"/>\n  <nop hide=\"true\" next=\"byeAnswered\"/>\n  <label id=\"notified\"/>\n" +
           sippByeAnswered() + "  <label id=\"byeAnswered\"/>\n";
}

// ---------------------------------------------------------------------------

class SippParty {
public:
    // Starts the scenario `steps` (pieces above; the user's number is $me)
    // as a UAS on 127.0.0.2 and registers it as `user` at the run's server.
    // False, with error, when either run failed.
    bool start(GatewayRun& gw, std::string const& user, std::string const& steps, std::string const& timeout = "120s")
    {
        SippRun run = farEnd();
        run.timeout = timeout;
        run.rtpEcho = rtpEcho;
        return start(gw, user, steps, run);
    }

    // The same with sipp's address, media and time-out as `run` says (its
    // extra options are the party's own).
    bool start(GatewayRun& gw, std::string const& user, std::string const& steps, SippRun run)
    {
        number = user;
        std::string dir = root() + "/party-" + user;
        messages = dir + "/messages.log";
        run.extra = {"-trace_msg", "-message_file", messages};
        std::string text = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"party " + user +
                           "\">\n  <nop hide=\"true\"><action><assignstr assign_to=\"me\" value=\"" + user +
                           "\"/></action></nop>\n" + steps + "</scenario>\n";
        if (!uas.start(dir, "party.xml", text, run)) {
            error = uas.error;
            return false;
        }
        return registerAt(gw, user, run.address, uas.port);
    }

    // The run ended well (every step done, nothing unexpected); the
    // messages received.
    std::vector<std::string> finished(int ms = 60000)
    {
        int rc = uas.process.wait(ms);
        EXPECT_EQ(0, rc) << "party " << number << ": " << uas.file("sipp.out");
        return sippReceived(messages);
    }

    // What was received so far.
    std::vector<std::string> received() const { return sippReceived(messages); }

    SippPeer uas;
    std::string number;
    std::string messages;
    std::string error;
    // Set before start: RTP that reaches the party's media port goes back
    // (sipp's -rtp_echo).
    bool rtpEcho = false;

private:
    bool registerAt(GatewayRun& gw, std::string const& user, std::string const& address, int contactPort)
    {
        std::string proxy = "127.0.0.1:" + std::to_string(gw.serverPort);
        auto reg = [&](int cseq, bool auth) {
            return "  <send retrans=\"500\"><![CDATA[\nREGISTER sip:" + proxy +
                   " SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                   "From: <sip:" + user + "@" + proxy + ">;tag=[pid]reg[call_number]\nTo: <sip:" + user + "@" + proxy +
                   ">\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " REGISTER\nContact: <sip:" + user +
                   "@" + address + ":" + std::to_string(contactPort) + ">\nExpires: 3600\nMax-Forwards: 70\n" +
                   (auth ? "[authentication username=" + user + " password=" + runPassword() + "]\n" : "") +
                   "Content-Length: 0\n\n]]></send>\n";
        };
        std::string text = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"register " + user +
                           "\">\n" + reg(1, false) + "  <recv response=\"401\" auth=\"true\"/>\n" + reg(2, true) +
                           "  <recv response=\"200\"/>\n</scenario>\n";
        SippPeer registrar;
        SippRun run = farEnd();
        run.address = address;
        run.timeout = "20s";
        run.extra = {proxy};
        if (!registrar.start(root() + "/register-" + user, "register.xml", text, run)) {
            error = registrar.error;
            return false;
        }
        if (registrar.process.wait(20000) != 0) {
            error = "the registration of " + user + " failed: " + registrar.file("sipp.out");
            return false;
        }
        return true;
    }
};

} // namespace qvtest
