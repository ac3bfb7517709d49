// qv_cpe as a whole program against the test ACS on loopback: the IP ping
// and trace route diagnostics, and the download and upload throughput
// tests, on the shipped data model under a private root (the ping and trace
// route runs use raw sockets: root, loopback only). Every message the agent
// sends is checked against the CWMP 1.0 schema (when its data is there).
// Covers: a ping of 127.0.0.1 requested in one session runs after it, the
// next Inform carries "8 DIAGNOSTICS COMPLETE" and the results read 5 of 5;
// DataBlockSize above the send buffer refused with 9007; a trace route to
// 127.0.0.1 with MaxHopCount 1 completes with one hop whose HopHost reads
// the address, a hop beyond the recorded ones fails; a Host starting with
// "0" ends in "Error_CannotResolveHostName"; DSCP 12 and 63 read back 10
// and 56, 64 is refused with 9007; "Error_MaxHopCountExceeded" is refused
// on ping and taken on trace route.
// Throughput (a second test ACS in script mode is the download server and
// upload receiver): a download requested in one session runs after it, the
// next Inform carries "8 DIAGNOSTICS COMPLETE", DiagnosticsState reads
// "Completed", ROMTime <= BOMTime <= EOMTime and TestBytesReceived equals
// the file's size; an upload with TestFileLength 5000 puts 5000 bytes of
// '*', TotalBytesSent reads 5000 and TestFileLength still 5000; a closed
// port and a garbage answer give "Error_InitConnectionFailed", a body cut
// short "Error_TransferFailed", and the agent goes on to a download bound
// to lo that completes; DSCP 12 and 63 read 10 and 56, 64 and
// DiagnosticsState "None" are refused with 9007.
#include "LoopbackSocket.h"
#include "AgentRun.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace qvtest;
using namespace qvtest::requests;

namespace {

const std::string kPing = "Device.LAN.IPPingDiagnostics.";
const std::string kTrace = "Device.LAN.TraceRouteDiagnostics.";
const std::string kDown = "Device.DownloadDiagnostics.";
const std::string kUp = "Device.UploadDiagnostics.";

class Diag : public qvtest::AgentRun {
protected:
    Diag() { commit_empty_store = true; }

    // Runs the agent until `sessions` sessions have ended (within
    // `seconds`) and stops it. Every message it sent is valid, and the
    // Inform of every session after the first reports "8 DIAGNOSTICS
    // COMPLETE" (each session but the last requests a run).
    void run_diagnostics(size_t sessions, int seconds)
    {
        start_agent();
        ASSERT_TRUE(wait_log(qvtest::kSessionEnded, sessions, seconds)) << log_dump();
        stop_agent();
        expect_all_valid();
        auto inf = informs();
        ASSERT_GE(inf.size(), sessions);
        for (size_t i = 1; i < sessions; ++i) {
            SCOPED_TRACE("Inform " + std::to_string(i + 1));
            EXPECT_NE(body(inf[i]).find("8 DIAGNOSTICS COMPLETE"), std::string::npos);
        }
    }

    // The methods of the messages, for a failure's text.
    static std::string methods(const std::vector<Json>& messages)
    {
        std::string text;
        for (const auto& r : messages)
            text += method(r) + " ";
        return text;
    }
};


} // namespace

TEST_F(Diag, PingAndTraceRouteThroughTheAcs)
{
    start_sessions({
        {spv({{kPing + "DataBlockSize", "xsd:unsignedInt", "1501"}}, "p0"),
         spv({{kPing + "Host", "xsd:string", "127.0.0.1"},
              {kPing + "NumberOfRepetitions", "xsd:unsignedInt", "5"},
              {kPing + "DiagnosticsState", "xsd:string", "Requested"}},
             "p1")},
        {gpv({kPing + "DiagnosticsState", kPing + "SuccessCount", kPing + "FailureCount",
              kPing + "MaximumResponseTime", kPing + "DataBlockSize"}),
         spv({{kTrace + "Host", "xsd:string", "127.0.0.1"},
              {kTrace + "MaxHopCount", "xsd:unsignedInt", "1"},
              {kTrace + "Timeout", "xsd:unsignedInt", "2000"},
              {kTrace + "DiagnosticsState", "xsd:string", "Requested"}},
             "t1")},
        {gpv({kTrace + "DiagnosticsState", kTrace + "NumberOfRouteHops", kTrace + "RouteHops.1.HopHost"}),
         gpv({kTrace + "RouteHops.5.HopHost"}),
         spv({{kPing + "Host", "xsd:string", "0.1.2.3"}, {kPing + "DiagnosticsState", "xsd:string", "Requested"}},
             "p2")},
        {gpv({kPing + "DiagnosticsState", kPing + "SuccessCount"}),
         spv({{kPing + "DSCP", "xsd:unsignedInt", "12"}, {kTrace + "DSCP", "xsd:unsignedInt", "63"}}, "d1"),
         spv({{kTrace + "DSCP", "xsd:unsignedInt", "64"}}, "d2"),
         spv({{kPing + "DiagnosticsState", "xsd:string", "Error_MaxHopCountExceeded"}}, "s1"),
         spv({{kTrace + "DiagnosticsState", "xsd:string", "Error_MaxHopCountExceeded"}}, "s2"),
         gpv({kPing + "DSCP", kTrace + "DSCP", kTrace + "DiagnosticsState"})},
    });
    ASSERT_NO_FATAL_FAILURE(run_diagnostics(4, 60));
    auto a = answers();
    ASSERT_EQ(a.size(), 13u) << methods(a);
    EXPECT_EQ(method(a[0]), "Fault");
    EXPECT_NE(body(a[0]).find("9007"), std::string::npos) << body(a[0]);
    EXPECT_EQ(method(a[1]), "SetParameterValuesResponse");
    auto ping = parameter_values(a[2]);
    EXPECT_EQ(ping[kPing + "DiagnosticsState"], "Complete");
    EXPECT_EQ(ping[kPing + "SuccessCount"], "5");
    EXPECT_EQ(ping[kPing + "FailureCount"], "0");
    EXPECT_EQ(ping[kPing + "DataBlockSize"], "64");
    EXPECT_LT(atoi(ping[kPing + "MaximumResponseTime"].c_str()), 1000);
    EXPECT_EQ(method(a[3]), "SetParameterValuesResponse");
    auto trace = parameter_values(a[4]);
    EXPECT_EQ(trace[kTrace + "DiagnosticsState"], "Complete");
    EXPECT_EQ(trace[kTrace + "NumberOfRouteHops"], "1");
    EXPECT_EQ(trace[kTrace + "RouteHops.1.HopHost"], "127.0.0.1");
    EXPECT_EQ(method(a[5]), "Fault") << fault(a[5]);
    EXPECT_EQ(method(a[6]), "SetParameterValuesResponse");
    const Json& last = a[7];
    EXPECT_EQ(parameter_values(last)[kPing + "DiagnosticsState"], "Error_CannotResolveHostName");
    EXPECT_EQ(parameter_values(last)[kPing + "SuccessCount"], "5") << "a run that did not send keeps the results";
    EXPECT_EQ(method(a[8]), "SetParameterValuesResponse");
    EXPECT_EQ(method(a[9]), "Fault") << "DSCP 64";
    EXPECT_NE(body(a[9]).find("9007"), std::string::npos) << body(a[9]);
    EXPECT_EQ(method(a[10]), "Fault") << "no hop count on ping";
    EXPECT_NE(body(a[10]).find("9007"), std::string::npos) << body(a[10]);
    EXPECT_EQ(method(a[11]), "SetParameterValuesResponse");
    auto read = parameter_values(a[12]);
    EXPECT_EQ(read[kPing + "DSCP"], "10");
    EXPECT_EQ(read[kTrace + "DSCP"], "56");
    EXPECT_EQ(read[kTrace + "DiagnosticsState"], "Error_MaxHopCountExceeded");
}

TEST_F(Diag, ThroughputTestsThroughTheAcs)
{
    const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + std::string(2500, '#');
    AcsOptions fo;
    fo.script = "{\"answers\": [{\"body_size\": 20000}, {\"status\": 204}, {\"raw\": " + quote(cut) +
                "}, {\"raw\": \"garbage\\r\\n\\r\\n\"}, {\"body_size\": 64}], \"default\": {\"status\": 404}}";
    auto files = std::make_unique<AcsServer>(dir, fo);
    ASSERT_TRUE(files->ok());
    // A loopback port nobody listens on.
    const std::string closed = "http://127.0.0.1:" + std::to_string(qvtest::freeLoopbackPort(SOCK_STREAM)) + "/none";
    auto request_download = [&](const std::string& url, const char* key) {
        return spv({{kDown + "DownloadURL", "xsd:string", url}, {kDown + "DiagnosticsState", "xsd:string", "Requested"}},
                   key);
    };
    start_sessions({
        {request_download(files->url("/file.bin"), "d1")},
        {gpv({kDown + "DiagnosticsState", kDown + "ROMTime", kDown + "BOMTime", kDown + "EOMTime",
              kDown + "TestBytesReceived", kDown + "TotalBytesReceived"}),
         spv({{kUp + "UploadURL", "xsd:string", files->url("/in")},
              {kUp + "TestFileLength", "xsd:unsignedInt", "5000"},
              {kUp + "DiagnosticsState", "xsd:string", "Requested"}},
             "u1")},
        {gpv({kUp + "DiagnosticsState", kUp + "TotalBytesSent", kUp + "TestFileLength", kUp + "ROMTime",
              kUp + "BOMTime", kUp + "EOMTime"}),
         request_download(closed, "d2")},
        {gpv({kDown + "DiagnosticsState"}), request_download(files->url("/cut"), "d3")},
        {gpv({kDown + "DiagnosticsState", kDown + "TestBytesReceived"}),
         request_download(files->url("/garbage"), "d4")},
        {gpv({kDown + "DiagnosticsState"}),
         spv({{kDown + "DSCP", "xsd:unsignedInt", "12"}, {kUp + "DSCP", "xsd:unsignedInt", "63"}}, "q1"),
         spv({{kDown + "DSCP", "xsd:unsignedInt", "64"}}, "q2"),
         spv({{kUp + "DiagnosticsState", "xsd:string", "None"}}, "q3"),
         spv({{kDown + "Interface", "xsd:string", "lo"}}, "q4"), request_download(files->url("/again"), "d5")},
        {gpv({kDown + "DiagnosticsState", kDown + "TestBytesReceived", kDown + "DSCP", kUp + "DSCP",
              kUp + "DiagnosticsState", kDown + "Interface"})},
    });
    ASSERT_NO_FATAL_FAILURE(run_diagnostics(7, 90));
    EXPECT_EQ(body(informs()[0]).find("8 DIAGNOSTICS COMPLETE"), std::string::npos);
    auto a = answers();
    ASSERT_EQ(a.size(), 16u) << methods(a);

    auto down = parameter_values(a[1]);
    EXPECT_EQ(down[kDown + "DiagnosticsState"], "Completed");
    EXPECT_EQ(down[kDown + "TestBytesReceived"], "20000");
    EXPECT_EQ(down[kDown + "TotalBytesReceived"], "20000");
    EXPECT_GT(down[kDown + "ROMTime"], "2000");
    EXPECT_LE(down[kDown + "ROMTime"], down[kDown + "BOMTime"]);
    EXPECT_LE(down[kDown + "BOMTime"], down[kDown + "EOMTime"]);

    auto up = parameter_values(a[3]);
    EXPECT_EQ(up[kUp + "DiagnosticsState"], "Completed");
    EXPECT_EQ(up[kUp + "TotalBytesSent"], "5000");
    EXPECT_EQ(up[kUp + "TestFileLength"], "5000");
    EXPECT_GT(up[kUp + "ROMTime"], "2000");
    EXPECT_LE(up[kUp + "ROMTime"], up[kUp + "BOMTime"]);
    EXPECT_LE(up[kUp + "BOMTime"], up[kUp + "EOMTime"]);

    EXPECT_EQ(parameter_values(a[5])[kDown + "DiagnosticsState"], "Error_InitConnectionFailed") << "closed port";
    EXPECT_EQ(parameter_values(a[7])[kDown + "DiagnosticsState"], "Error_TransferFailed") << "body cut short";
    EXPECT_EQ(parameter_values(a[7])[kDown + "TestBytesReceived"], "2500");
    EXPECT_EQ(parameter_values(a[9])[kDown + "DiagnosticsState"], "Error_InitConnectionFailed") << "garbage";
    EXPECT_EQ(method(a[10]), "SetParameterValuesResponse");
    for (size_t i : {11u, 12u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(method(a[i]), "Fault");
        EXPECT_NE(body(a[i]).find("9007"), std::string::npos) << body(a[i]);
    }
    EXPECT_EQ(method(a[13]), "SetParameterValuesResponse");
    EXPECT_EQ(method(a[14]), "SetParameterValuesResponse");
    auto last = parameter_values(a[15]);
    EXPECT_EQ(last[kDown + "DiagnosticsState"], "Completed") << "the agent went on";
    EXPECT_EQ(last[kDown + "TestBytesReceived"], "64");
    EXPECT_EQ(last[kDown + "Interface"], "lo");
    EXPECT_EQ(last[kDown + "DSCP"], "10");
    EXPECT_EQ(last[kUp + "DSCP"], "56");
    EXPECT_EQ(last[kUp + "DiagnosticsState"], "Completed") << "\"None\" refused";

    auto reqs = files->requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0]["method"].s, "GET");
    EXPECT_EQ(reqs[0]["path"].s, "/file.bin");
    EXPECT_EQ(reqs[1]["method"].s, "PUT");
    EXPECT_EQ(reqs[1]["body"].s, std::string(5000, '*'));
    EXPECT_EQ(header(reqs[1], "Content-Length"), "5000");
    EXPECT_EQ(reqs[4]["path"].s, "/again");
}
