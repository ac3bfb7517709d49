// Helpers of the response-handling and transaction-end tests: a recorder of
// the events the stack posts (dispatched on the test thread), a UDP peer
// that reads the stack's requests and answers with crafted responses, and
// the text of requests and responses. Header-only; test code.
#pragma once

#include "CallEvents.h"
#include "Event.h"
#include "EventManager.h"
#include "EventRecorder.h"
#include "SDP.h"
#include "SigEvents.h"
#include "StackTestUtil.h"
#include "SystemEvents.h"

#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace qvtest {

// The recorder of the events the stack posts, dispatched on the test
// thread (waiting dispatches too).
class Recorder : public EventRecorder {
public:
    Recorder() : EventRecorder("CallbackTestRecorder", DISPATCH_HERE) {}
};
using Seen = SeenEvent;

// The value of the first header `name` (without case) of a message text;
// empty when absent.
inline std::string header(std::string const& text, std::string const& name)
{
    size_t pos = text.find("\r\n");
    while (pos != std::string::npos && pos + 2 < text.size()) {
        size_t start = pos + 2;
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos || end == start)
            break;
        std::string line = text.substr(start, end - start);
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':') {
            size_t v = name.size() + 1;
            while (v < line.size() && line[v] == ' ')
                ++v;
            return line.substr(v);
        }
        pos = end;
    }
    return std::string();
}

inline std::string methodOf(std::string const& text)
{
    return text.substr(0, text.find(' '));
}

// A session description with one audio line on the port.
inline std::string sdpBody(int mediaPort)
{
    return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
           std::to_string(mediaPort) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

// The answer to a received request: its Vias, From, Call-ID, CSeq and To
// (with `tag` unless it has one), the extra header lines (each ending in
// CR LF) and the body (SDP when not empty).
inline std::string reply(std::string const& request, int code, char const* reason, std::string const& extra = "",
                         std::string const& body = "", std::string const& tag = "peer1")
{
    std::string out = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
    size_t pos = request.find("\r\n");
    while (pos != std::string::npos && pos + 2 < request.size()) {
        size_t start = pos + 2;
        size_t end = request.find("\r\n", start);
        if (end == std::string::npos || end == start)
            break;
        std::string line = request.substr(start, end - start);
        for (char const* name : {"Via:", "From:", "Call-ID:", "CSeq:"}) {
            if (strncasecmp(line.c_str(), name, strlen(name)) == 0)
                out += line + "\r\n";
        }
        if (strncasecmp(line.c_str(), "To:", 3) == 0)
            out += line + (line.find(";tag=") == std::string::npos && !tag.empty() ? ";tag=" + tag : "") + "\r\n";
        pos = end;
    }
    out += extra;
    if (!body.empty())
        out += "Content-Type: application/sdp\r\n";
    return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A UDP peer of the test that reads the stack's requests.
class Peer : public qvtest::UdpPeer {
public:
    // The next message whose method (or "SIP/2.0" for a response) is
    // `method`, skipping others, within ms; empty on time-out.
    std::string next(std::string const& method, int ms = 3000)
    {
        double end = qvtest::nowMs() + ms;
        std::string data;
        for (;;) {
            int left = static_cast<int>(end - qvtest::nowMs());
            if (left <= 0 || !receive(data, left))
                return std::string();
            if (methodOf(data) == method)
                return data;
        }
    }

    // The messages that arrive within ms.
    std::vector<std::string> all(int ms)
    {
        std::vector<std::string> out;
        double end = qvtest::nowMs() + ms;
        std::string data;
        for (;;) {
            int left = static_cast<int>(end - qvtest::nowMs());
            if (left <= 0 || !receive(data, left))
                return out;
            out.push_back(data);
        }
    }

    void answer(std::string const& text, unsigned short stackPort) { sendTo(text, stackPort); }

    // What the stack sent before it answered two probes (see
    // qvtest::beforeProbe).
    std::vector<std::string> beforeProbe(unsigned short stackPort, bool* answered = nullptr)
    {
        return qvtest::beforeProbe(*this, stackPort, answered);
    }
};

// Messages of `all` with this method.
inline int countMethod(std::vector<std::string> const& messages, std::string const& method)
{
    int n = 0;
    for (auto const& m : messages)
        n += methodOf(m) == method ? 1 : 0;
    return n;
}

// A request of the stack toward the peer, with a chosen CSeq and Call-ID,
// extra header lines and an optional SDP body.
inline std::string requestTo(SIPStack* stack, std::string const& method, unsigned short peerPort, int cseq,
                             std::string const& callId, std::string const& extra = "",
                             std::string const& toTag = "", std::string const& body = "")
{
    static std::atomic<int> branch{0};
    std::string local = std::to_string(stack->getLocalPort());
    std::string target = "sip:uas@127.0.0.1:" + std::to_string(peerPort);
    std::string out = method + " " + target + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP 127.0.0.1:" + local +
                      ";branch=z9hG4bK-cb" + std::to_string(getpid()) + "-" + std::to_string(++branch) +
                      ";rport\r\n" + "Max-Forwards: 70\r\n" + "From: <sip:gw@127.0.0.1>;tag=gwtag\r\n" +
                      "To: <" + target + ">" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n" +
                      "Call-ID: " + callId + "\r\n" + "CSeq: " + std::to_string(cseq) + " " + method + "\r\n" +
                      "Contact: <sip:gw@127.0.0.1:" + local + ">\r\n" + extra;
    if (!body.empty())
        out += "Content-Type: application/sdp\r\n";
    return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string uniqueCallId(char const* what)
{
    static std::atomic<int> n{0};
    return std::string("cb-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++n) + "@127.0.0.1";
}

} // namespace qvtest
