// Full-length timing of what a dialog re-sends on its own, as tshark sees it
// on lo (one run each: the short-timer runs are in IncomingCallTest.cpp),
// and sixteen stacks answering a sipp UAC's OPTIONS at 200 per second for a
// minute. A raw socket of the test plays the caller; SigHarness plays
// signalling control and its pump runs the timer queue on real time.
#include "CaptureMarker.h"
#include "ChildProcess.h"
#include "Process.h"
#include "SigHarness.h"
#include "SippPeer.h"
#include "StackTestUtil.h"
#include "TestRoot.h"
#include "TsharkCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace qvtest;

namespace {

EventPump& pump()
{
    static EventPump* instance = new EventPump();
    return *instance;
}

// One SIP message on the wire.
struct Packet {
    double time = 0;  // seconds (epoch)
    int sourcePort = 0;
    int status = 0;   // 0 for a request
    std::string method;
    std::string cseq;
};

// tshark on lo for the UDP port, writing to a file of the directory; the
// packets are read back when it stops, once it holds every packet sent
// before (none when it does not catch up).
class Capture {
public:
    bool start(std::string const& directory, int port)
    {
        dir = directory;
        file = dir + "/capture.pcapng";
        if (!marker.open())
            return false;
        return qvtest::startTsharkCapture(process, file, "udp port " + std::to_string(port), dir + "/tshark.out");
    }

    std::vector<Packet> stop()
    {
        bool whole = process.running() && marker.reached(file);
        process.stop();
        ChildProcess reader;
        std::vector<Packet> out;
        if (!whole ||
            !reader.start({"/usr/bin/tshark", "-r", file, "-Y", qvtest::CaptureMarker::displayFilter("sip"), "-T",
                           "fields", "-E", "separator=|", "-e", "frame.time_epoch", "-e", "udp.srcport", "-e",
                           "sip.Status-Code", "-e", "sip.Method", "-e", "sip.CSeq"},
                          dir + "/fields.txt") ||
            reader.wait(30000) != 0)
            return out;
        std::istringstream in(qvtest::readFile(dir + "/fields.txt"));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::stringstream fields(line);
            std::string one;
            while (std::getline(fields, one, '|'))
                f.push_back(one);
            if (f.size() < 5 || f[0].empty() || !isdigit(static_cast<unsigned char>(f[0][0])))
                continue;
            Packet p;
            p.time = atof(f[0].c_str());
            p.sourcePort = atoi(f[1].c_str());
            p.status = atoi(f[2].c_str());
            p.method = f[3];
            p.cseq = f[4];
            out.push_back(p);
        }
        return out;
    }

    std::string dir;
    std::string file;
    qvtest::CaptureMarker marker;
    ChildProcess process;
};

// The caller's INVITE to the stack (with the extra header lines).
std::string inviteTo(qvtest::UdpPeer const& caller, unsigned short stackPort, std::string const& callId,
                     std::string const& extra)
{
    std::string port = std::to_string(caller.port);
    return "INVITE sip:gw@127.0.0.1:" + std::to_string(stackPort) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port +
           ";branch=z9hG4bK-" + callId + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:caller@127.0.0.1>;tag=c1\r\n"
           "To: <sip:gw@127.0.0.1>\r\nCall-ID: " + callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:caller@127.0.0.1:" +
           port + ">\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// The To header line of a message (with its line end).
std::string toLineOf(std::string const& m)
{
    size_t at = m.find("\r\nTo:");
    if (at == std::string::npos)
        return "To: <sip:gw@127.0.0.1>\r\n";
    return m.substr(at + 2, m.find("\r\n", at + 2) - at);
}

// Seconds after the first of the stack's messages that pass the filter.
template <class Filter>
std::vector<double> offsetsOf(std::vector<Packet> const& packets, int stackPort, Filter filter)
{
    std::vector<double> out;
    double first = -1;
    for (Packet const& p : packets) {
        if (p.sourcePort != stackPort || !filter(p))
            continue;
        if (first < 0)
            first = p.time;
        out.push_back(p.time - first);
    }
    return out;
}

// Our reliable 180, never PRACKed: sent again 1, 2, 4, 8 and 16 s after the
// copy before it, then never again. The re-send timers count whole seconds
// of the wall clock from the second at which they were set, and the main
// loop runs them within the second after they fall due: so each interval is
// its doubling less at most one second, or more by at most one second and
// what a loaded machine adds to the loop's wake-up.
TEST(DialogTiming, ReliableRingingResentOverThirtyOneSeconds)
{
    pump();
    SigHarness gw(Account{"127.0.0.1:9", "gw", "", "", TRANSPORT_UDP});
    ASSERT_TRUE(gw.ok());
    gw.get()->setEnable100rel(true);
    Capture capture;
    ASSERT_TRUE(capture.start(qvtest::makeRootDir("capture_180"), gw.netPort())) << qvtest::readFile(capture.dir + "/tshark.out");

    qvtest::UdpPeer caller;
    std::string callId = "timing-180-" + std::to_string(getpid());
    size_t from = pump().mark();
    caller.sendTo(inviteTo(caller, gw.netPort(), callId, "Supported: 100rel\r\n"), gw.netPort());
    SeenEvent connect;
    ASSERT_TRUE(pump().waitFor(Event::SIG_REMOTE_CONNECT, gw.netPort(), from, 5000, &connect));
    ASSERT_TRUE(gw.takeCall(connect.transactionId, 0, 0));
    ASSERT_TRUE(gw.ring(connect.transactionId));
    // Long enough for the last re-send (31 s after the first, a second or
    // two later on a loaded machine) and a while after it.
    usleep(38 * 1000 * 1000);
    gw.reject(connect.transactionId, 486);
    std::string m;
    while (caller.receive(m, 2000) && m.compare(0, 11, "SIP/2.0 486") != 0) {
    }
    caller.sendTo("ACK sip:gw@127.0.0.1:" + std::to_string(gw.netPort()) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                      std::to_string(caller.port) + ";branch=z9hG4bK-" + callId + ";rport\r\nMax-Forwards: 70\r\n"
                      "From: <sip:caller@127.0.0.1>;tag=c1\r\n" + toLineOf(m) + "Call-ID: " + callId +
                      "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n",
                  gw.netPort());
    std::vector<Packet> packets = capture.stop();
    std::vector<double> at = offsetsOf(packets, gw.netPort(), [](Packet const& p) { return p.status == 180; });
    ASSERT_EQ(6u, at.size()) << "the first 180 and five re-sends (" << packets.size() << " SIP packets captured)";
    double interval = 1;
    for (int i = 1; i <= 5; ++i, interval *= 2) {
        double gap = at[i] - at[i - 1];
        EXPECT_GT(gap, interval - 1.25) << "re-send " << i;
        EXPECT_LT(gap, interval + 1.5) << "re-send " << i;
    }
    printf("reliable 180 re-sent after %.2f %.2f %.2f %.2f %.2f s\n", at[1], at[2], at[3], at[4], at[5]);
}

// Our 2xx whose ACK never comes (T1 500 ms, T2 4 s): sent again 0.5, 1, 2
// and 4 s after the copy before it and then every 4 s, ten times (31.5 s in
// all); then the wait gives up and signalling control's BYE leaves. Each
// wait starts when the copy before it has left, so a loaded machine's late
// wake-ups add up over the ten: each interval is checked on its own.
TEST(DialogTiming, AnswerResentUntilTheWaitGivesUp)
{
    pump();
    SigHarness gw(Account{"127.0.0.1:9", "gw", "", "", TRANSPORT_UDP}, 500, 4000);
    ASSERT_TRUE(gw.ok());
    Capture capture;
    ASSERT_TRUE(capture.start(qvtest::makeRootDir("capture_2xx"), gw.netPort())) << qvtest::readFile(capture.dir + "/tshark.out");

    qvtest::UdpPeer caller;
    std::string callId = "timing-2xx-" + std::to_string(getpid());
    size_t from = pump().mark();
    caller.sendTo(inviteTo(caller, gw.netPort(), callId, ""), gw.netPort());
    SeenEvent connect;
    ASSERT_TRUE(pump().waitFor(Event::SIG_REMOTE_CONNECT, gw.netPort(), from, 5000, &connect));
    ASSERT_TRUE(gw.takeCall(connect.transactionId, 0, 0));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(gw.acceptCall(0, 0));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The BYE: answered by the caller.
    std::string m;
    while (caller.receive(m, 3000)) {
        if (m.compare(0, 4, "BYE ") == 0) {
            std::string ok = qvtest::responseTo(m, 200, "OK");
            caller.sendTo(ok, gw.netPort());
            break;
        }
    }
    std::vector<Packet> packets = capture.stop();
    std::vector<double> oks = offsetsOf(packets, gw.netPort(), [](Packet const& p) {
        return p.status == 200 && p.cseq.find("INVITE") != std::string::npos;
    });
    ASSERT_EQ(11u, oks.size()) << "the 2xx and ten re-sends (" << packets.size() << " SIP packets captured)";
    double interval = 0.5;
    for (int i = 1; i <= 10; ++i, interval = std::min(2 * interval, 4.0)) {
        double gap = oks[i] - oks[i - 1];
        EXPECT_GT(gap, interval - 0.02) << "re-send " << i;
        EXPECT_LT(gap, interval + 0.3) << "re-send " << i;
    }
    std::vector<double> byes = offsetsOf(packets, gw.netPort(), [](Packet const& p) {
        return p.method == "BYE" || (p.status == 200 && p.cseq.find("INVITE") != std::string::npos);
    });
    ASSERT_EQ(12u, byes.size());
    EXPECT_LT(byes.back() - oks.back(), 0.5) << "the BYE follows the last re-send";
    EXPECT_NEAR(oks.back(), waited, 1.0) << "the wait ends with the last re-send";
    printf("2xx re-sent after %.2f ... %.2f s; BYE after %.2f s\n", oks[1], oks[10], byes.back());
}

// Sixteen stacks of one process answer a sipp UAC's OPTIONS, sent to them
// in turn at 200 per second for a minute: every OPTIONS gets its 200. At
// most 20 wait for their answer at once: a machine too loaded to answer
// 200 a second slows the sender down instead of leaving requests queued
// beyond sipp's retransmissions (the count and the rate stay as they are
// wherever the stacks keep up). With N waiting, an answer comes N requests
// after its OPTIONS: at 100 a process that answered fewer than five a second
// for a while (a fraction of a core, beside seven other test programs) let
// requests wait past sipp's 20 s of retransmissions.
TEST(IncomingLoad, SixteenStacksAnswerOptionsForAMinute)
{
    pump();
    const int stacks = 16;
    const int rate = 200;
    int seconds = 60;
    if (char const* text = getenv("QV_PEERS_LOAD_SECONDS"))
        seconds = std::max(5, atoi(text));
    std::vector<std::unique_ptr<SigHarness>> gateways;
    std::string injection = "SEQUENTIAL\n";
    for (int i = 0; i < stacks; ++i) {
        gateways.push_back(std::make_unique<SigHarness>(Account{"127.0.0.1:9", "gw" + std::to_string(i), "", "",
                                                                TRANSPORT_UDP}));
        ASSERT_TRUE(gateways.back()->ok());
        injection += std::to_string(gateways.back()->netPort()) + ";\n";
    }
    std::string dir = qvtest::makeRootDir("sipp_load");
    std::ofstream(dir + "/stacks.csv") << injection;
    std::string scenario =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"OPTIONS to the stacks in turn\">\n"
        "  <nop>\n    <action>\n      <setdest host=\"127.0.0.1\" port=\"[field0]\" protocol=\"udp\"/>\n"
        "    </action>\n  </nop>\n"
        "  <send retrans=\"500\"><![CDATA[\n"
        "OPTIONS sip:gw@127.0.0.1:[field0] SIP/2.0\n"
        "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "From: <sip:load@[local_ip]:[local_port]>;tag=[pid]L[call_number]\n"
        "To: <sip:gw@127.0.0.1:[field0]>\nCall-ID: [call_id]\nCSeq: 1 OPTIONS\nMax-Forwards: 70\n"
        "Content-Length: 0\n\n]]></send>\n"
        "  <recv response=\"200\"/>\n</scenario>\n";
    int calls = rate * seconds;
    qvtest::SippPeer uac;
    qvtest::SippPeer::Run run;
    run.calls = calls;
    run.timeout = std::to_string(2 * seconds + 60) + "s";
    run.extra = {"-inf", dir + "/stacks.csv", "-r", std::to_string(rate), "-l", "20",
                 "127.0.0.1:" + std::to_string(gateways[0]->netPort())};
    ASSERT_TRUE(uac.start(dir, "options.xml", scenario, run)) << uac.error << uac.file("sipp.out");
    int rc = uac.process.wait((2 * seconds + 90) * 1000);
    std::string out = uac.file("sipp.out");
    EXPECT_EQ(0, rc) << out;
    size_t at = out.rfind("Successful call");
    ASSERT_NE(std::string::npos, at) << out;
    std::string line = out.substr(at, out.find('\n', at) - at);
    // "Successful call | <periodic> | <cumulative>"
    int successful = atoi(line.substr(line.rfind('|') + 1).c_str());
    EXPECT_EQ(calls, successful) << line;
    at = out.rfind("OPTIONS ---------->");
    std::string options = at != std::string::npos ? out.substr(at, out.find('\n', at) - at) : "";
    printf("%d stacks, %d OPTIONS at %d/s: %d answered; %s\n", stacks, calls, rate, successful, options.c_str());
    for (auto& gw : gateways)
        EXPECT_TRUE(gw->stop());
}

} // namespace
