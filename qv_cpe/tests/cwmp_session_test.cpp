// Sessions of the engine with the agent's handlers, against the test ACS on
// loopback (its CWMP side) with every CPE message validated against the
// CWMP schema (when the schema data is present).
// Covers: the bootstrap session (events, DeviceId, fixed ParameterList, one
// empty POST, key 4501 recorded by the hooks, BOOT afterwards); GetRPCMethods
// and its 17 methods; unknown methods (and Inform sent by the ACS) answered
// with fault 9000 while the session goes on; an ACS cwmp:ID needing escapes;
// an Inform refused with fault 8005 twice and retried with the back-off
// (RetryCount, last status 8005 to the retry hook); multiple events with a
// CommandKey holding XML characters; a queued RequestDownload and
// HoldRequests (its xsd:boolean texts); a queued RequestDownload that waits
// through two sessions failing before the CPE's turn; the queue limit; what an
// InformResponse settles (a vanished list parameter neither written nor
// counted).
// Also: a refused connection with the retry keys never written, retried
// after the default back-off (the clock moved, not waited for).
// Left out: HTTP transport details (cwmp_http_test) and the agent process
// (tests/e2e/cwmp_session).
#include "LoopbackSocket.h"
#include "cwmp/incoming.h"
#include "cwmp/variables.h"
#include "cwmp_session_support.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qvtest;
using namespace cwmp;

namespace {

const char* const kRpcMethods[] = {
    "GetRPCMethods",   "GetParameterNames",      "GetParameterValues", "SetParameterValues",
    "SetParameterAttributes", "GetParameterAttributes", "AddObject",  "DeleteObject",
    "Reboot",          "FactoryReset",           "Download",           "Upload",
    "ScheduleInform",  "GetQueuedTransfers",     "GetAllQueuedTransfers", "ScheduleDownload",
    "CancelTransfer",
};

using Session = AgentSession;

} // namespace

TEST_F(Session, BootstrapSessionThenBoot)
{
    nvram_set("4501", "");
    start("{}");
    ASSERT_EQ(cwmp_event(e, CWMP_EVENT_BOOTSTRAP, nullptr), 0);
    ASSERT_EQ(cwmp_session(e), 0);

    auto r = requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(method(r[0]), "Inform");
    EXPECT_EQ(method(r[1]), "") << "the second message is the empty POST";
    EXPECT_TRUE(r[1]["body"].s.empty());
    EXPECT_EQ(qvtest::header(r[0], "SOAPAction"), "cwmp:Inform");
    EXPECT_FALSE(qvtest::has_header(r[1], "SOAPAction"));
    expect_all_valid(r);

    const std::string inform = r[0]["body"].s;
    EXPECT_EQ(texts(inform, "EventCode"), std::vector<std::string>{"0 BOOTSTRAP"});
    EXPECT_EQ(text(inform, "Manufacturer"), "Quorvantel");
    EXPECT_EQ(text(inform, "ProductClass"), "VLQ7316");
    EXPECT_EQ(text(inform, "SerialNumber"), "001a2b3c4d5e");
    EXPECT_TRUE(is_oui(text(inform, "OUI"))) << text(inform, "OUI");
    EXPECT_EQ(text(inform, "RetryCount"), "0");
    EXPECT_EQ(texts(inform, "Name"), fixed_inform_names());
    EXPECT_NE(inform.find("<Name>Device.DeviceInfo.SoftwareVersion</Name><Value xsi:type=\"xsd:string\">1.2.3.4</Value>"),
              std::string::npos);
    EXPECT_NE(inform.find("<Name>Device.DeviceInfo.HardwareVersion</Name><Value xsi:type=\"xsd:string\">2.1</Value>"),
              std::string::npos);

    // The hooks recorded the bootstrap and committed it; the list and the
    // events are settled.
    EXPECT_STREQ(nvram_get("4501"), "0");
    EXPECT_EQ(events_present(e), 0u);
    ddb_entry c;
    EXPECT_EQ(ddb_begin(&e->ddb, &c), nullptr);
    EXPECT_TRUE(log.has("Session with ACS ended successfully"));
}

TEST_F(Session, GetRPCMethodsAndUnsupportedMethodsKeepTheSessionGoing)
{
    start(R"({"sessions": [["<cwmp:GetRPCMethods/>", "<cwmp:SetVouchers><VoucherList/></cwmp:SetVouchers>",
                            {"body": "<cwmp:Inform/>", "id": "a&b<c>"}, "<cwmp:X_Vendor_Do/>",
                            "<cwmp:GetRPCMethods></cwmp:GetRPCMethods>"]]})");
    cwmp_event(e, CWMP_EVENT_CONNECTION_REQUEST, nullptr);
    ASSERT_EQ(cwmp_session(e), 0);
    auto r = requests();
    expect_all_valid(r);
    // Inform, empty POST, then one answer per ACS request.
    ASSERT_EQ(r.size(), 7u);
    auto methods = with_method(r, "GetRPCMethodsResponse");
    ASSERT_EQ(methods.size(), 2u);
    const std::string list = methods[0]["body"].s;
    EXPECT_EQ(texts(list, "string"), std::vector<std::string>(std::begin(kRpcMethods), std::end(kRpcMethods)));
    EXPECT_NE(list.find("soap-enc:arrayType=\"xsd:string[17]\""), std::string::npos);
    EXPECT_EQ(methods[0]["cwmp"]["id"].s, "acs-1");

    auto faults = with_method(r, "Fault");
    ASSERT_EQ(faults.size(), 3u);
    const char* names[] = {"SetVouchers", "Inform", "X_Vendor_Do"};
    for (size_t i = 0; i < faults.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(text(faults[i]["body"].s, "FaultCode"), "9000");
        EXPECT_EQ(text(faults[i]["body"].s, "FaultString"), std::string("Method '") + names[i] + "' not supported");
        EXPECT_EQ(qvtest::header(faults[i], "SOAPAction"), "");
    }
    // The ACS's cwmp:ID goes back escaped and reads back unchanged.
    EXPECT_NE(faults[1]["body"].s.find("<cwmp:ID soap:mustUnderstand=\"1\">a&amp;b&lt;c&gt;</cwmp:ID>"),
              std::string::npos);
    EXPECT_EQ(faults[1]["cwmp"]["id"].s, "a&b<c>");
    EXPECT_TRUE(log.has("Session with ACS ended successfully"));
    EXPECT_EQ(e->retry_count.load(), 0);
}

namespace {

std::mutex g_mtx;
std::vector<uint64_t> g_sleeps;
std::vector<std::pair<int, int>> g_retries;

void record_sleep(uint64_t ms)
{
    std::lock_guard<std::mutex> g(g_mtx);
    g_sleeps.push_back(ms);
}

int record_retry(cwmp_engine*, int count, int status)
{
    std::lock_guard<std::mutex> g(g_mtx);
    g_retries.emplace_back(count, status);
    return 0;
}

} // namespace

TEST_F(Session, InformRefusedWithFault8005IsRetriedWithTheBackOff)
{
    nvram_set("4520", "1");    // CWMPRetryMinimumWaitInterval
    nvram_set("4519", "1000"); // CWMPRetryIntervalMultiplier
    // The first fault comes with HTTP 200, so its detail is read; the second
    // with HTTP 500, which fails the request itself.
    start(R"({"informs": [{"fault": 8005, "status": 200}, {"fault": 8005}]})");
    g_sleeps.clear();
    g_retries.clear();
    sys_set_sleep_hook(record_sleep);
    cwmp_register_handler(e, CWMP_HANDLER_SESSION_RETRY, record_retry);
    cwmp_event(e, CWMP_EVENT_BOOT, nullptr);
    int rc = cwmp_session(e);
    sys_set_sleep_hook(nullptr);
    ASSERT_EQ(rc, 0);

    auto r = requests();
    expect_all_valid(r);
    auto informs = with_method(r, "Inform");
    ASSERT_EQ(informs.size(), 3u);
    for (size_t i = 0; i < informs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(text(informs[i]["body"].s, "RetryCount"), std::to_string(i));
        EXPECT_EQ(texts(informs[i]["body"].s, "EventCode"), std::vector<std::string>{"1 BOOT"})
            << "a refused Inform leaves its events for the next attempt";
    }
    // Minimum wait 1 and multiplier 1000 (k = 1): every wait is 1 s.
    EXPECT_EQ(g_sleeps, (std::vector<uint64_t>{1000, 1000}));
    EXPECT_EQ(g_retries, (std::vector<std::pair<int, int>>{{1, 8005}, {2, 500}}));
    EXPECT_EQ(log.count("Failed to establish connection with ACS (retry after 1sec)"), 2u);
    EXPECT_EQ(log.count("Inform failure. Got Fault as response"), 1u);
    EXPECT_TRUE(log.has("Fault Code is 8005"));
    EXPECT_EQ(e->retry_count.load(), 0);
    EXPECT_EQ(events_present(e), 0u);
}

namespace {

std::vector<uint64_t> g_attempts_ms; // the engine's clock as each attempt began

int timed_before_session(cwmp_engine* e, int retry_count)
{
    sys_time t;
    get_sys_time(&t);
    {
        std::lock_guard<std::mutex> g(g_mtx);
        g_attempts_ms.push_back(static_cast<uint64_t>(t.sec) * 1000 + t.msec);
    }
    return cpe::cpe_before_session(e, retry_count);
}

std::vector<uint64_t> attempts()
{
    std::lock_guard<std::mutex> g(g_mtx);
    return g_attempts_ms;
}

struct ClockReset {
    ~ClockReset() { qv_clock_reset(); }
};

} // namespace

TEST_F(Session, RefusedConnectionIsRetriedAfterTheDefaultWaitWithoutRetryKeys)
{
    // A fresh store: neither CWMPRetryMinimumWaitInterval (4520) nor
    // CWMPRetryIntervalMultiplier (4519) was ever written, so the first
    // getter answers 0 and the second its default 2000; the back-off takes
    // the defaults 5 and 2000 (first wait 5 to 10 s), not one retry a
    // second. The clock is moved, not waited for.
    ClockReset reset;
    build();
    nvram_unset("4520");
    nvram_unset("4519");
    ASSERT_EQ(nvram_get("4520"), nullptr);
    ASSERT_EQ(nvram_get("4519"), nullptr);
    const int port = qvtest::freeLoopbackPort(SOCK_STREAM); // refuses connections
    nvram_set("4503", ("http://127.0.0.1:" + std::to_string(port) + "/acs").c_str());
    {
        std::lock_guard<std::mutex> g(g_mtx);
        g_attempts_ms.clear();
    }
    cwmp_register_handler(e, CWMP_HANDLER_BEFORE_SESSION, timed_before_session);
    cwmp_event(e, CWMP_EVENT_BOOT, nullptr);
    ASSERT_GE(cwmp_session_async(e), 0);

    ASSERT_TRUE(eventually([&] { return attempts().size() == 1 && cwmp_sched_when(e).sec != 0; }));
    EXPECT_TRUE(log.has("Couldn't connect to 127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(e->retry_count.load(), 1);
    int wait = -1;
    for (const auto& line : log.lines()) {
        size_t at = line.find("Failed to establish connection with ACS (retry after ");
        if (at != std::string::npos)
            wait = atoi(line.c_str() + at + strlen("Failed to establish connection with ACS (retry after "));
    }
    EXPECT_GE(wait, 5);
    EXPECT_LE(wait, 10);
    // The retry is due no sooner than the wait after the first attempt.
    const sys_time due = cwmp_sched_when(e);
    const uint64_t due_ms = static_cast<uint64_t>(due.sec) * 1000 + due.msec;
    EXPECT_GE(due_ms, attempts()[0] + 5000);
    EXPECT_LE(due_ms, attempts()[0] + 11000);

    // Moved to the due time, the second attempt follows.
    sys_time now;
    get_sys_time(&now);
    qvtest::move_clock(static_cast<long>(due.sec) - static_cast<long>(now.sec) + 1);
    ASSERT_TRUE(eventually([&] { return attempts().size() == 2; }));
    EXPECT_GE(attempts()[1], attempts()[0] + 5000);
    ASSERT_TRUE(log.wait_for("Retrying session with ACS (attempt 1)"));
}

TEST_F(Session, MultipleEventsAndQueuedRequestDownload)
{
    start("{}");
    const std::string key = "k&<1>\"'";
    ASSERT_EQ(cwmp_event(e, CWMP_EVENT_M_REBOOT, key.c_str()), 0);
    EXPECT_EQ(cwmp_event(e, CWMP_EVENT_M_REBOOT, key.c_str()), -1) << "the same key is stored once";
    ASSERT_EQ(cwmp_event(e, CWMP_EVENT_M_REBOOT, "second"), 0);
    ASSERT_EQ(cwmp_event(e, CWMP_EVENT_M_DOWNLOAD, "dl"), 0);
    ASSERT_EQ(cwmp_event(e, CWMP_EVENT_VALUE_CHANGE, nullptr), 0);
    ASSERT_EQ(cwmp_event(e, CWMP_EVENT_VALUE_CHANGE, nullptr), 0);
    ASSERT_EQ(cwmp_event(e, CWMP_EVENT_TRANSFER_COMPLETE, nullptr), 0);
    EXPECT_EQ(cwmp_event(e, 0x40000, nullptr), -1) << "no event has this bit";
    // Starts the session on the scheduler thread.
    ASSERT_EQ(cwmp_request_download(e, "1 Firmware Upgrade Image", "2&3"), 0);
    ASSERT_TRUE(log.wait_for("Session with ACS ended successfully"));

    auto r = requests();
    expect_all_valid(r);
    ASSERT_GE(r.size(), 3u);
    ASSERT_EQ(method(r[0]), "Inform");
    const std::string inform = r[0]["body"].s;
    EXPECT_EQ(texts(inform, "EventCode"),
              (std::vector<std::string>{"4 VALUE CHANGE", "7 TRANSFER COMPLETE", "9 REQUEST DOWNLOAD", "M Reboot",
                                        "M Reboot", "M Download"}));
    EXPECT_EQ(texts(inform, "CommandKey"), (std::vector<std::string>{"", "", "", "k&amp;&lt;1&gt;&quot;'", "second", "dl"}));
    EXPECT_NE(inform.find("cwmp:EventStruct[6]"), std::string::npos);
    // The queued request goes right after the InformResponse, escaped.
    EXPECT_EQ(method(r[1]), "RequestDownload");
    EXPECT_EQ(qvtest::header(r[1], "SOAPAction"), "cwmp:RequestDownload");
    EXPECT_EQ(text(r[1]["body"].s, "FileType"), "1 Firmware Upgrade Image");
    EXPECT_EQ(text(r[1]["body"].s, "Value"), "2&amp;3");
    EXPECT_EQ(method(r[2]), "");

    // Settled: VALUE CHANGE, M Reboot (by the InformResponse), REQUEST
    // DOWNLOAD (by its response). Left: TRANSFER COMPLETE and M Download.
    EXPECT_EQ(events_present(e), static_cast<uint32_t>(CWMP_EVENT_TRANSFER_COMPLETE));
    std::vector<std::string> left;
    ddb_entry c;
    for (ddb_entry* x = ddb_begin(&e->ddb, &c); x; x = ddb_next(&e->ddb, x))
        if (x->type == CWMP_DDB_MULTIPLE_EVENT)
            left.push_back(cwmp_event_row_at(x->data[0])->code + std::string("/") + reinterpret_cast<char*>(x->data + 1));
    EXPECT_EQ(left, std::vector<std::string>{"M Download/dl"});
}

TEST_F(Session, HoldRequestsDelaysTheQueuedRequestForOneMessage)
{
    // HoldRequests is an xsd:boolean: "true" and "1" hold, "false" and "0"
    // do not, white space around the text ignored.
    // Held: Inform; empty POST (held); the ACS request is answered; the
    // ACS's empty answer gives the turn back: RequestDownload, then the
    // closing empty POST. Not held: the queued request goes first.
    const std::vector<std::string> held = {"Inform", "", "GetRPCMethodsResponse", "RequestDownload", ""};
    const std::vector<std::string> not_held = {"Inform", "RequestDownload", "", "GetRPCMethodsResponse"};
    struct Case {
        const char* hold; // the JSON value of the ACS's "hold"
        const std::vector<std::string>* sequence;
    } cases[] = {
        {"true", &held}, {"\" true \"", &held}, {"\"\\n1\\n\"", &held}, {"\"false\"", &not_held}, {"\"0\"", &not_held},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hold);
        stop();
        log.clear();
        start(std::string(R"({"informs": [{"hold": )") + c.hold + R"(}], "sessions": [["<cwmp:GetRPCMethods/>"]]})");
        ASSERT_EQ(cwmp_request_download(e, "3 Vendor Configuration File", nullptr), 0);
        ASSERT_TRUE(log.wait_for("Session with ACS ended successfully"));
        auto r = requests();
        expect_all_valid(r);
        std::vector<std::string> seq;
        for (auto& q : r)
            seq.push_back(method(q));
        ASSERT_EQ(seq, *c.sequence);
        const Json& download = r[c.sequence == &held ? 3 : 1];
        EXPECT_EQ(text(download["body"].s, "FileType"), "3 Vendor Configuration File");
        EXPECT_NE(download["body"].s.find("cwmp:ArgStruct[0]"), std::string::npos);
    }
}

TEST_F(Session, QueuedRequestDownloadOutlivesSessionsThatFailBeforeItsTurn)
{
    // Two sessions whose InformResponse holds the CPE's requests and whose
    // held empty POST the ACS refuses (HTTP 500): both end before the CPE's
    // turn, and the session memory is released twice meanwhile. The third
    // session sends the queued request with its texts intact (the sanitizer
    // build reads them).
    start(R"({"informs": [{"hold": true}, {"hold": true}], "end_status": 500})");
    cwmp_register_handler(e, CWMP_HANDLER_SESSION_RETRY, +[](cwmp_engine*, int, int) { return 1; });
    ASSERT_EQ(cwmp_request_download(e, "1 Firmware Upgrade Image", "7.1.0-rc&2"), 0);
    // The first session runs on the scheduler thread.
    ASSERT_TRUE(eventually([&] { return requests().size() >= 2; }));
    ASSERT_TRUE(log.wait_for("Async session starting returns"));
    EXPECT_NE(cwmp_session(e), 0);
    EXPECT_NE(cwmp_session(e), 0) << "the closing empty POST is refused as well";

    auto r = requests();
    std::vector<std::string> seq;
    for (auto& q : r)
        seq.push_back(method(q));
    ASSERT_EQ(seq, (std::vector<std::string>{"Inform", "", "Inform", "", "Inform", "RequestDownload", ""}));
    expect_all_valid(r);
    EXPECT_EQ(text(r[5]["body"].s, "FileType"), "1 Firmware Upgrade Image");
    EXPECT_EQ(text(r[5]["body"].s, "Value"), "7.1.0-rc&amp;2");
    EXPECT_EQ(events_present(e) & CWMP_EVENT_REQUEST_DOWNLOAD, 0u) << "settled by its response";
    EXPECT_EQ(e->queue_count, 0);
}

TEST_F(Session, QueueHoldsThreeRequests)
{
    start("{}");
    int dummy = 0;
    auto sender = [](cwmp_engine*, int, void*) { return 0; };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cwmp_que_message(e, 21, sender, &dummy), 0);
    EXPECT_EQ(cwmp_que_message(e, 21, sender, &dummy), -1);
    EXPECT_TRUE(log.has("No more space for queued messages"));
}

TEST_F(Session, ParameterListEntriesAndAVanishedParameter)
{
    start("{}");
    EXPECT_EQ(cwmp_parameter_list(e, "Device.DeviceInfo.SoftwareVersion"), 0);
    EXPECT_EQ(cwmp_parameter_list(e, "Device.DeviceInfo.SoftwareVersion"), 0);
    EXPECT_TRUE(log.has("Parameter already on list"));
    EXPECT_EQ(cwmp_parameter_list(e, "Device.No.Such"), -1);
    // A record whose node id lies beyond the tree stands for a parameter the
    // data model no longer has: neither counted nor written, but settled.
    uint8_t gone[2] = {0xFF, 0xF0};
    ASSERT_EQ(ddb_add(&e->ddb, CWMP_DDB_INFORM_PARAMETER, gone, sizeof gone, 3), 0);
    cwmp_event(e, CWMP_EVENT_VALUE_CHANGE, nullptr);
    ASSERT_EQ(cwmp_session(e), 0);
    auto r = requests();
    expect_all_valid(r);
    const std::string inform = r[0]["body"].s;
    // SoftwareVersion first, then the vanished one, then the fixed ones
    // (SoftwareVersion is not added twice).
    EXPECT_NE(inform.find("cwmp:ParameterValueStruct[7]"), std::string::npos);
    EXPECT_EQ(texts(inform, "Name").size(), 7u);
    EXPECT_TRUE(log.has("Inform parameter '"));
    ddb_entry c;
    EXPECT_EQ(ddb_begin(&e->ddb, &c), nullptr) << "the InformResponse removed every entry";
}

TEST_F(Session, SessionSetupFailsWithoutAnAcsUrl)
{
    start("{}");
    nvram_set("4503", "");
    cwmp_event(e, CWMP_EVENT_BOOT, nullptr);
    sys_set_sleep_hook(record_sleep);
    cwmp_register_handler(e, CWMP_HANDLER_SESSION_RETRY, +[](cwmp_engine*, int, int) { return 1; });
    EXPECT_NE(cwmp_session(e), 0);
    sys_set_sleep_hook(nullptr);
    EXPECT_TRUE(log.has("Invalid enpoint name"));
    EXPECT_TRUE(log.has("Before session error"));
    EXPECT_TRUE(requests().empty());
}
