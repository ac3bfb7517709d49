// qv_cpe as a whole program against the test ACS on loopback: the IP ping
// and trace route diagnostics, on the shipped data model under a private
// root (the runs use raw sockets: root, loopback only). Every message the
// agent sends is checked against the CWMP 1.0 schema (when its data is
// there).
// Covers: a ping of 127.0.0.1 requested in one session runs after it, the
// next Inform carries "8 DIAGNOSTICS COMPLETE" and the results read 5 of 5;
// DataBlockSize above the send buffer refused with 9007; a trace route to
// 127.0.0.1 with MaxHopCount 1 completes with one hop whose HopHost reads
// the address, a hop beyond the recorded ones fails; a Host starting with
// "0" ends in "Error_CannotResolveHostName"; DSCP 12 and 63 read back 10
// and 56, 64 is refused with 9007; "Error_MaxHopCountExceeded" is refused
// on ping and taken on trace route.
#include "AgentRun.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace qvtest;
using namespace qvtest::requests;

namespace {

const std::string kPing = "Device.LAN.IPPingDiagnostics.";
const std::string kTrace = "Device.LAN.TraceRouteDiagnostics.";

class Diag : public qvtest::AgentRun {
protected:
    Diag() { commit_empty_store = true; }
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
    start_agent();
    ASSERT_TRUE(wait_log(qvtest::kSessionEnded, 4, 60)) << log_dump();
    stop_agent();
    expect_all_valid();
    auto inf = informs();
    ASSERT_GE(inf.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        SCOPED_TRACE("Inform " + std::to_string(i + 1));
        EXPECT_NE(body(inf[i]).find("8 DIAGNOSTICS COMPLETE"), std::string::npos);
    }
    auto a = answers();
    std::string methods;
    for (const auto& r : a)
        methods += method(r) + " ";
    ASSERT_EQ(a.size(), 13u) << methods;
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
