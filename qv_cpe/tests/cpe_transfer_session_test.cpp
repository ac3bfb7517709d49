// File transfers in sessions of the engine with the agent's transfer hooks
// against the test ACS (every CPE message validated against the CWMP
// schema when the schema data is there) and a second test ACS as the file
// server and upload receiver; the device's converters and provisioning
// daemon are the stand-ins of standins/ placed under the root.
// Covers: a configuration download applied (key set, other line ignored,
// the agent's reboot asked for) and its TransferComplete after a
// "restart"; 404, a scheme in capitals, a body cut short, a converter that
// writes nothing (also with a stale result file) ending with their faults
// and no reboot; a TransferComplete answered by a fault sent again in the
// next session; a ScheduleDownload window with MaxRetries 2 tried three
// times; windows that passed while stopped; every record of a nearly full
// database planned or announced once at start; the queue listings, cancel
// and a full database; configuration and log uploads (frame, order,
// escaping, chunked when large); firmware downloads handed to the daemon
// stand-in, and its lock file honoured only for a process of its name.
#include "ChildProcess.h"
#include "acs/cwmp_requests.h"
#include "cpe_config_file.h"
#include "cpe_upgrade.h"
#include "cwmp/modules/periodic.h"
#include "cwmp/sched.h"
#include "cwmp/transfers.h"
#include "cwmp/utils.h"
#include "cwmp_session_support.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qvtest;
using namespace cwmp;
using qvtest::eventually;

namespace {

std::atomic<int> g_reboots{0};

// Stands for the agent's session end (hook 2, after every session and
// after an applied configuration): the real one reboots the device when a
// change asked for it (the reboot stand-in ends the process); this one
// counts those reboots.
int record_session_end(cwmp_engine*)
{
    if (cpe::cpe_get_need_reboot()) {
        cpe::cpe_set_need_reboot(0);
        ++g_reboots;
    }
    return 0;
}

std::string read_root_file(const std::string& device_path)
{
    std::ifstream f(qv_path(device_path), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_root_file(const std::string& device_path, const std::string& text)
{
    std::string path = qv_path(device_path);
    qv_make_parent_dirs(path);
    std::ofstream(path, std::ios::binary) << text;
}

void install_standin(const std::string& name, const std::string& device_path)
{
    std::ifstream in(source_file(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    write_root_file(device_path, s.str());
    chmod(qv_path(device_path).c_str(), 0755);
}

std::string download(const std::string& key, const std::string& type, const std::string& url,
                     const std::string& delay = "0")
{
    return "<cwmp:Download><CommandKey>" + key + "</CommandKey><FileType>" + type + "</FileType><URL>" + url +
           "</URL><Username></Username><Password></Password><FileSize>0</FileSize><TargetFileName>"
           "</TargetFileName><DelaySeconds>" +
           delay + "</DelaySeconds><SuccessURL></SuccessURL><FailureURL></FailureURL></cwmp:Download>";
}

std::string upload(const std::string& key, const std::string& type, const std::string& url)
{
    return "<cwmp:Upload><CommandKey>" + key + "</CommandKey><FileType>" + type + "</FileType><URL>" + url +
           "</URL><Username></Username><Password></Password><DelaySeconds>0</DelaySeconds></cwmp:Upload>";
}

std::string window(long start, long end, int retries)
{
    return "<TimeWindowStruct><WindowStart>" + std::to_string(start) + "</WindowStart><WindowEnd>" +
           std::to_string(end) + "</WindowEnd><WindowMode>1 AT ANY TIME</WindowMode><UserMessage></UserMessage>"
                                 "<MaxRetries>" +
           std::to_string(retries) + "</MaxRetries></TimeWindowStruct>";
}

std::string schedule_download(const std::string& key, const std::string& url, const std::string& windows, int n)
{
    return "<cwmp:ScheduleDownload><CommandKey>" + key +
           "</CommandKey><FileType>3 Vendor Configuration File</FileType><URL>" + url +
           "</URL><Username></Username><Password></Password><FileSize>0</FileSize><TargetFileName>"
           "</TargetFileName><TimeWindowList soap-enc:arrayType=\"cwmp:TimeWindowStruct[" +
           std::to_string(n) + "]\">" + windows + "</TimeWindowList></cwmp:ScheduleDownload>";
}

std::string cancel(const std::string& key)
{
    return "<cwmp:CancelTransfer><CommandKey>" + key + "</CommandKey></cwmp:CancelTransfer>";
}

std::string body_answer(const std::string& body) { return "{\"status\": 200, \"body\": " + qvtest::quote(body) + "}"; }

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Every message valid against the CWMP schema of its namespace (1-0), but
// for the fault codes 9013 to 9021 in TransferComplete and Fault: the
// engine reports those transfer faults, which the 1-0 schema predates.
void expect_valid(const std::vector<Json>& requests)
{
    for (const auto& r : requests) {
        if (r["body"].s.empty())
            continue;
        if (have_schema() && !r["schema"]["ok"].b) {
            std::string errors = r["schema"]["errors"].s;
            size_t newer = occurrences(errors, "Element 'FaultCode': [facet 'enumeration'] The value '901") +
                           occurrences(errors, "Element 'FaultCode': '9021' is not a valid value");
            EXPECT_TRUE(newer > 0 && newer == occurrences(errors, "Schemas validity error"))
                << method(r) << ": " << errors << "\n" << r["body"].s;
        }
        EXPECT_TRUE(r["arrays"]["ok"].b) << method(r) << ": " << r["arrays"]["errors"].s;
    }
}

class Transfers : public AgentSession {
protected:
    void SetUp() override
    {
        savedTimeouts = g_sys_timeouts;
        g_reboots = 0;
        cpe::cpe_clear_session_flags(1);
        set_downloding_flag(-1);
        set_upgrade_result(0);
        nvram_set("New_firmware_request", nullptr);
        nvram_set("New_firmware_updated", nullptr);
        install_standin("standins/prov_config_dec", cpe::CONFIG_DECODER);
        install_standin("standins/xml_config", cpe::CONFIG_XML_CONVERTER);
        install_standin("standins/provision", cpe::PROVISION_PROGRAM);
        unlink(qv_path("/tmp/provision.ran").c_str());
    }
    void TearDown() override
    {
        if (HasFailure() && getenv("QV_TEST_LOG"))
            for (const auto& l : log.lines())
                fprintf(stderr, "%s\n", l.c_str());
        set_downloding_flag(-1);
        nvram_set("New_firmware_request", nullptr);
        AgentSession::TearDown();
        files.reset();
        // The engine's transfer thread reads them until the engine is gone.
        g_sys_timeouts = savedTimeouts;
    }
    sys_timeouts savedTimeouts{};
    // The file server with its scripted answers (404 when they are used
    // up); then url() names its files.
    void serve(const std::vector<std::string>& answers)
    {
        std::string list;
        for (const auto& a : answers)
            list += (list.empty() ? "" : ",") + a;
        AcsOptions fo;
        fo.script = "{\"answers\": [" + list + "], \"default\": {\"status\": 404}}";
        std::string dir = std::string(qv_root()) + "/files";
        mkdir(dir.c_str(), 0700);
        files = std::make_unique<AcsServer>(dir, fo);
        ASSERT_TRUE(files->ok());
    }
    // The engine with the agent's transfer hooks and the ACS with these
    // sessions of ACS requests (extra: more members of the CWMP script).
    void begin(const std::vector<std::vector<std::string>>& sessions, const std::string& extra = "")
    {
        std::string list;
        for (const auto& one : sessions) {
            std::string reqs;
            for (const auto& r : one)
                reqs += (reqs.empty() ? "" : ",") + qvtest::quote(r);
            list += (list.empty() ? "" : ",") + ("[" + reqs + "]");
        }
        start("{\"sessions\": [" + list + "]" + extra + "}");
        hooks();
    }
    void hooks()
    {
        cwmp_register_handler(e, CWMP_HANDLER_SESSION_END, record_session_end);
        cwmp_register_handler(e, CWMP_HANDLER_DOWNLOAD_START, cpe::cpe_download_start);
        cwmp_register_handler(e, CWMP_HANDLER_CHECK_UPGRADE, cpe::cpe_check_upgrade);
        cwmp_register_handler(e, CWMP_HANDLER_DOWNLOAD_END, cpe::cpe_download_end);
        cwmp_register_handler(e, CWMP_HANDLER_UPLOAD, cpe::cpe_upload);
    }
    int session()
    {
        cwmp_event(e, CWMP_EVENT_CONNECTION_REQUEST, nullptr);
        return cwmp_session(e);
    }
    std::string url(const std::string& path) const { return files->url(path); }
    std::vector<Json> of(const std::string& name)
    {
        auto all = requests();
        expect_valid(all);
        return with_method(all, name);
    }
    // The TransferComplete messages so far as "key code string".
    std::vector<std::string> completes()
    {
        std::vector<std::string> out;
        for (const auto& r : of("TransferComplete"))
            out.push_back(text(r["body"].s, "CommandKey") + " " + text(r["body"].s, "FaultCode") + " " +
                          text(r["body"].s, "FaultString"));
        return out;
    }
    bool completes_reach(size_t n)
    {
        return eventually([&] { return with_method(requests(), "TransferComplete").size() >= n; }, 30000);
    }
    std::vector<Json> file_requests(const std::string& verb)
    {
        std::vector<Json> out;
        for (const auto& r : files->records())
            if (r["method"].s == verb)
                out.push_back(r);
        return out;
    }
    int stored_transfers()
    {
        int n = 0;
        ddb_entry c;
        sem_lock(&e->session_mtx);
        for (ddb_entry* x = ddb_begin(&e->ddb, &c); x; x = ddb_next(&e->ddb, x))
            n += x->type == CWMP_DDB_TRANSFER;
        sem_unlock(&e->session_mtx);
        return n;
    }
    // The engine stopped and started again on the same database, as after
    // the agent's reboot.
    void restart()
    {
        std::string path = "/usr/tr069/restart.ddb";
        cwmp_flush(e);
        std::string image(reinterpret_cast<const char*>(e->ddb.image), DDB_SIZE);
        cwmp_delete(e);
        e = nullptr;
        write_root_file(path, image);
        e = cwmp_new();
        cpe::g_cwmp = e;
        cwmp_set_http_user_agent(e, "QUORVANTEL CPE-test");
        cwmp_register_handler(e, CWMP_HANDLER_BEFORE_SESSION, cpe::cpe_before_session);
        cwmp_register_handler(e, CWMP_HANDLER_AFTER_SESSION, cpe::cpe_after_session);
        hooks();
        cwmp_open_pattern(e, tree);
        cpe::special_array_init(e);
        ASSERT_EQ(cwmp_open_ddb(e, path.c_str()), 0);
    }

    std::unique_ptr<AcsServer> files;
};

std::string cpe_config(const std::string& lines) { return "QVCFG1\n" + lines; }

std::vector<std::string> faults_of(const std::vector<Json>& all)
{
    std::vector<std::string> out;
    for (const auto& r : all)
        if (!r["body"].s.empty() && method(r) == "Fault")
            out.push_back(text(r["body"].s, "FaultCode") + " " + text(r["body"].s, "FaultString"));
    return out;
}

bool has(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

TEST_F(Transfers, ConfigurationDownloadIsAppliedAndReportedAfterTheRestart)
{
    nvram_set("208", "1");
    nvram_set("8204", nullptr);
    serve({body_answer(cpe_config("208=3\na line without equals\n8204=/tmp/other\n"))});
    begin({{download("cfg-1", "3 Vendor Configuration File", url("/c.cfg"))}, {}});
    ASSERT_EQ(session(), 0);
    auto dl = of("DownloadResponse");
    ASSERT_EQ(dl.size(), 1u);
    EXPECT_EQ(text(dl[0]["body"].s, "Status"), "1");
    ASSERT_TRUE(eventually([] { return g_reboots.load() == 1; }, 30000)) << "the agent's reboot is asked for";
    EXPECT_STREQ(nvram_get("208"), "3");
    EXPECT_EQ(nvram_get("8204"), nullptr) << "the agent's own key is not set";
    EXPECT_TRUE(cpe::cpe_get_need_commit());
    EXPECT_TRUE(completes().empty()) << "reported only after the restart";
    auto gets = file_requests("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0]["path"].s, "/c.cfg");

    restart();
    EXPECT_EQ(transfers_load(e), 0);
    ASSERT_TRUE(completes_reach(1));
    EXPECT_EQ(completes(), std::vector<std::string>{"cfg-1 0 "});
    auto inf = of("Inform");
    ASSERT_GE(inf.size(), 2u);
    auto codes = texts(inf.back()["body"].s, "EventCode");
    EXPECT_TRUE(has(codes, "7 TRANSFER COMPLETE"));
    EXPECT_TRUE(has(codes, "M Download"));
    EXPECT_TRUE(has(texts(inf.back()["body"].s, "CommandKey"), "cfg-1"));
    EXPECT_TRUE(eventually([&] { return stored_transfers() == 0; })) << "removed after its response";
}

TEST_F(Transfers, FailedDownloadsEndWithTheirFaultAndNoReboot)
{
    nvram_set("208", "1");
    // A stale result of an earlier download must not be applied again.
    write_root_file(cpe::CONFIG_RESULT_FILE, "208=7\n");
    serve({body_answer("not a configuration at all"),
           R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\nQVCFG1\n208=9\n", "close": true})"});
    begin({{download("garbage", "3 Vendor Configuration File", url("/g.cfg")),
            download("cut", "3 Vendor Configuration File", url("/cut.cfg")),
            download("missing", "3 Vendor Configuration File", url("/none.cfg")),
            download("caps", "3 Vendor Configuration File", "HTTP" + url("/c.cfg").substr(4))},
           {}, {}, {}, {}});
    ASSERT_EQ(session(), 0);
    ASSERT_TRUE(completes_reach(4)) << completes().size();
    auto c = completes();
    std::sort(c.begin(), c.end());
    EXPECT_EQ(c, (std::vector<std::string>{"caps 9013 Couldn't find protocol handler for given URL",
                                           "cut 9015 Error while reading from server",
                                           "garbage 9018 File is invalid!", "missing 9010 Could not start download"}));
    EXPECT_STREQ(nvram_get("208"), "1");
    EXPECT_EQ(g_reboots.load(), 0);
    EXPECT_EQ(read_root_file(cpe::CONFIG_RESULT_FILE), "");
}

TEST_F(Transfers, BrokenFileServerAnswersFailTheDownload)
{
    nvram_set("208", "1");
    // Waits of the engine's sockets lowered, so that a stall shows soon.
    g_sys_timeouts.recv_ms = 1000;  // the tear-down sets it back
    serve({R"({"raw": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\nQVCFG1\n208=9\n", "close": true})",
           R"({"status": 200, "body": "QVCFG1\n208=9\n", "chunked": true, "chunk_size": 4, "chunk_delay": 3})",
           R"({"status": 200, "body_size": 1048577})"});
    begin({{download("huge-chunk", "3 Vendor Configuration File", url("/a.cfg")),
            download("stall", "3 Vendor Configuration File", url("/b.cfg")),
            download("too-large", "3 Vendor Configuration File", url("/c.cfg"))},
           {}, {}, {}});
    ASSERT_EQ(session(), 0);
    ASSERT_TRUE(completes_reach(3));
    auto c = completes();
    std::sort(c.begin(), c.end());
    EXPECT_EQ(c, (std::vector<std::string>{"huge-chunk 9015 Error while reading from server",
                                           "stall 9015 Error while reading from server",
                                           "too-large 9010 File too large"}));
    EXPECT_STREQ(nvram_get("208"), "1");
    EXPECT_EQ(g_reboots.load(), 0);
}

TEST_F(Transfers, ATransferCompleteAnsweredByAFaultIsSentAgainInTheNextSession)
{
    serve({});
    begin({{download("again", "3 Vendor Configuration File", url("/none.cfg"))}, {}, {}},
          R"(, "transfer_faults": [{"fault": 8002}])");
    ASSERT_EQ(session(), 0);
    ASSERT_TRUE(completes_reach(1));
    // The fault fails that session; its retry sends the request again.
    ASSERT_TRUE(completes_reach(2));
    EXPECT_EQ(completes(), (std::vector<std::string>{"again 9010 Could not start download",
                                                     "again 9010 Could not start download"}));
    EXPECT_TRUE(log.wait_for("Failed to establish connection with ACS"));
    EXPECT_TRUE(eventually([&] { return stored_transfers() == 0; })) << "removed after its response";
    auto inf = of("Inform");
    ASSERT_GE(inf.size(), 3u);
    EXPECT_TRUE(has(texts(inf.back()["body"].s, "EventCode"), "7 TRANSFER COMPLETE"));
    EXPECT_TRUE(has(texts(inf.back()["body"].s, "CommandKey"), "again"));
}

TEST_F(Transfers, ScheduleDownloadRetriesInItsWindowThenEndsWithTheLastFault)
{
    serve({});
    begin({{schedule_download("sd", url("/none.cfg"), window(0, 3600, 2), 1)}, {}});
    ASSERT_EQ(session(), 0);
    ASSERT_EQ(of("ScheduleDownloadResponse").size(), 1u);
    ASSERT_TRUE(completes_reach(1));
    EXPECT_EQ(completes(), std::vector<std::string>{"sd 9010 Could not start download"});
    EXPECT_EQ(file_requests("GET").size(), 3u) << "MaxRetries 2: three attempts";
}

TEST_F(Transfers, WindowsThatPassedWhileStoppedEndWith9015AnnouncedOnce)
{
    serve({});
    begin({{schedule_download("late", url("/c.cfg"), window(100, 200, 1) + window(300, 400, 1), 2),
            "<cwmp:GetQueuedTransfers></cwmp:GetQueuedTransfers>",
            "<cwmp:GetAllQueuedTransfers></cwmp:GetAllQueuedTransfers>"},
           {}});
    ASSERT_EQ(session(), 0);
    auto q = of("GetQueuedTransfersResponse");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(texts(q[0]["body"].s, "State"), std::vector<std::string>{"1"});
    auto all = of("GetAllQueuedTransfersResponse");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(text(all[0]["body"].s, "IsDownload"), "true");
    EXPECT_EQ(text(all[0]["body"].s, "FileType"), "3 Vendor Configuration File");

    restart();
    move_clock(1000);
    transfers_load(e);
    ASSERT_TRUE(completes_reach(1));
    EXPECT_EQ(completes(), std::vector<std::string>{"late 9015 Out of time windows"});
    EXPECT_TRUE(file_requests("GET").empty());
    move_clock(-1000);
}

TEST_F(Transfers, LoadInANearlyFullDatabaseHandlesEveryRecordOnce)
{
    // Three records at start: "grows" and "late" have no window left, so
    // planning completes them with 9015, a longer form; in a full database
    // that of "grows" does not fit and the record goes, which moves "late"
    // into its place. "done" is completed already. Each of the two left is
    // announced exactly once and reported.
    serve({});
    begin({{}, {}, {}});
    auto stored = [](const char* key, bool done) {
        transfer_entry t{};
        t.status = TRANSFER_DOWNLOAD | (done ? TRANSFER_COMPLETED : 0);
        t.window[0] = transfer_window{100, 200, 1};
        t.window[1].attempts = -1;
        strcpy(t.command_key, key);
        strcpy(t.file_type, "3 Vendor Configuration File");
        if (!done)
            strcpy(t.url, "http://h/c.cfg");
        return t;
    };
    sem_lock(&e->session_mtx);
    for (const transfer_entry& t : {stored("grows", false), stored("late", false), stored("done", true)}) {
        uint8_t record[1024];
        uint32_t n = transfer_encode(&t, record, sizeof record);
        ASSERT_GT(n, 0u);
        ASSERT_EQ(ddb_add(&e->ddb, CWMP_DDB_TRANSFER, record, n, 2), 0);
    }
    // The rest filled by a record of a type nothing reads.
    uint32_t room = DDB_SIZE;
    while (room > 0 && !ddb_fits(&e->ddb, room))
        --room;
    std::string filler(room, 'x');
    ASSERT_EQ(ddb_add(&e->ddb, 9, filler.data(), room, 3), 0);
    sem_unlock(&e->session_mtx);

    EXPECT_EQ(transfers_load(e), 0);
    EXPECT_EQ(log.count("No room for transfer cmdKey:grows"), 1u);
    EXPECT_EQ(log.count("Transfer cmdKey:late has no available time window"), 1u);
    EXPECT_EQ(log.count("Going to add multiple event M Download ckey late"), 1u);
    EXPECT_EQ(log.count("Going to add multiple event M Download ckey done"), 1u);
    EXPECT_EQ(log.count("Going to add multiple event M Download ckey grows"), 0u);
    ASSERT_TRUE(completes_reach(2));
    auto c = completes();
    std::sort(c.begin(), c.end());
    EXPECT_EQ(c, (std::vector<std::string>{"done 0 ", "late 9015 Out of time windows"}));
    EXPECT_TRUE(eventually([&] { return stored_transfers() == 0; })) << "removed after their responses";
    EXPECT_TRUE(file_requests("GET").empty());
}

TEST_F(Transfers, QueueListingAndCancel)
{
    serve({});
    begin({{download("later", "3 Vendor Configuration File", url("/c.cfg"), "3600"), cancel("nobody"),
            "<cwmp:GetAllQueuedTransfers></cwmp:GetAllQueuedTransfers>", cancel("later"),
            "<cwmp:GetQueuedTransfers></cwmp:GetQueuedTransfers>"}});
    ASSERT_EQ(session(), 0);
    EXPECT_EQ(of("CancelTransferResponse").size(), 2u);
    auto all = of("GetAllQueuedTransfersResponse");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(texts(all[0]["body"].s, "CommandKey"), std::vector<std::string>{"later"});
    auto q = of("GetQueuedTransfersResponse");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(texts(q[0]["body"].s, "CommandKey").empty()) << "cancelled";
    EXPECT_EQ(stored_transfers(), 0);
}

TEST_F(Transfers, CancelOfACompletedEntryAndAFullDatabase)
{
    serve({});
    begin({{cancel("done"), download("full", "3 Vendor Configuration File", url("/c.cfg")),
            download("fw-full", "1 Firmware Upgrade Image", "http://h/fw.bin"),
            "<cwmp:GetQueuedTransfers></cwmp:GetQueuedTransfers>"}});
    // A completed entry waiting for its TransferComplete, and a database
    // with no room for another transfer.
    transfer_entry done{};
    done.status = TRANSFER_DOWNLOAD | TRANSFER_COMPLETED;
    done.window[1].attempts = -1;
    strcpy(done.command_key, "done");
    strcpy(done.file_type, "3 Vendor Configuration File");
    uint8_t record[1024];
    uint32_t n = transfer_encode(&done, record, sizeof record);
    std::string filler(DDB_SIZE, 'x');
    sem_lock(&e->session_mtx);
    ASSERT_EQ(ddb_add(&e->ddb, CWMP_DDB_TRANSFER, record, n, 2), 0);
    uint32_t room = DDB_SIZE;
    // A record of a type nothing reads, so the session leaves it alone.
    while (room > 0 && ddb_add(&e->ddb, 9, filler.data(), room, 3) != 0)
        --room;
    sem_unlock(&e->session_mtx);
    ASSERT_GT(room, 0u);
    ASSERT_EQ(session(), 0);
    auto all = requests();
    expect_valid(all);
    EXPECT_EQ(faults_of(all), (std::vector<std::string>{"9021 TransferComplete pending", "9004 No more space in queue",
                                                        "9004 No more space in queue"}));
    EXPECT_EQ(nvram_get("New_firmware_request"), nullptr) << "a firmware request without room is not marked";
    EXPECT_EQ(get_downloding_flag(), -1);
    auto q = with_method(all, "GetQueuedTransfersResponse");
    ASSERT_EQ(q.size(), 1u) << "the session goes on";
    EXPECT_EQ(texts(q[0]["body"].s, "CommandKey"), std::vector<std::string>{"done"});
    EXPECT_EQ(texts(q[0]["body"].s, "State"), std::vector<std::string>{"3"});
}

TEST_F(Transfers, ConfigurationAndLogUploads)
{
    nvram_set("208", "2");
    nvram_set(":4901", "On Hook");
    nvram_set("8215", "database copy");
    // Enough keys for a frame over 8 KB.
    for (int i = 0; i < 400; ++i)
        nvram_set(("9" + std::to_string(1000 + i)).c_str(), "value-value-value");
    serve({R"({"status": 200})", R"({"status": 200})"});
    begin({{upload("cfg-up", "1 Vendor Configuration File", url("/up/cfg")),
            upload("log-up", "2 vendor log file", url("/up/log")),
            upload("bad", "9 Something", url("/up/x"))},
           {}, {}, {}});
    ASSERT_EQ(session(), 0);
    ASSERT_EQ(of("UploadResponse").size(), 3u);
    ASSERT_TRUE(completes_reach(3));
    auto c = completes();
    std::sort(c.begin(), c.end());
    EXPECT_EQ(c, (std::vector<std::string>{"bad 9002 Couldn't find proper local file for selected file type",
                                           "cfg-up 0 ", "log-up 0 "}));
    auto puts = file_requests("PUT");
    ASSERT_EQ(puts.size(), 2u);
    std::string frame, note;
    for (const auto& p : puts) {
        if (p["path"].s == "/up/cfg") {
            frame = p["body"].s;
            EXPECT_TRUE(p["chunked"].b) << "a large frame goes chunked";
            EXPECT_TRUE(p["continue_sent"].b) << "after 100 Continue";
        } else {
            note = p["body"].s;
        }
    }
    EXPECT_NE(note.find("_Syslog.' to setup the syslog."), std::string::npos);
    ASSERT_GT(frame.size(), 8192u);
    ASSERT_EQ(frame.size() % 2, 0u);
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(frame[i])); };
    EXPECT_EQ((byte(2) << 8 | byte(3)), frame.size() / 2);
    uint32_t sum = 0;
    for (size_t i = 0; i < frame.size(); i += 2)
        sum += byte(i) << 8 | byte(i + 1);
    EXPECT_EQ(sum % 65536, 0u);
    EXPECT_EQ(frame.substr(12, 4), "\r\n\r\n");
    std::string text_part = frame.substr(16);
    EXPECT_NE(text_part.find("P208=2"), std::string::npos);
    EXPECT_NE(text_part.find("P4503=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << "escaped";
    EXPECT_EQ(text_part.find("P8215="), std::string::npos);
    EXPECT_EQ(text_part.find("On Hook"), std::string::npos);
}

TEST_F(Transfers, FirmwareGoesThroughTheProvisioningDaemon)
{
    nvram_set("212", "1");
    nvram_set("1360", nullptr);
    nvram_set("1361", nullptr);
    serve({});
    begin({{download("fw-1", "1 Firmware Upgrade Image", "TFTP://10.0.0.1/fw/a.bin"),
            download("fw-2", "1 Firmware Upgrade Image", "http://h/b.bin"), cancel("fw-1")},
           {}});
    ASSERT_EQ(session(), 0);
    auto dl = of("DownloadResponse");
    ASSERT_EQ(dl.size(), 1u);
    EXPECT_EQ(text(dl[0]["body"].s, "Status"), "1");
    EXPECT_EQ(faults_of(requests()),
              (std::vector<std::string>{"9001 Device is upgrading", "9021 Firmware upgrade in progress"}));
    EXPECT_STREQ(nvram_get("212"), "0");
    EXPECT_STREQ(nvram_get("192"), "10.0.0.1/fw");
    EXPECT_STREQ(nvram_get("7058"), "a.bin");
    EXPECT_STREQ(nvram_get("New_firmware_request"), "1");
    // The run starts the daemon stand-in, then waits for its answer.
    ASSERT_TRUE(eventually([] { return !read_root_file("/tmp/provision.ran").empty(); }, 30000));
    EXPECT_NE(read_root_file("/tmp/provision.ran").find(std::string(" ") + qv_root() + "\n"), std::string::npos)
        << "started in the root: " << read_root_file("/tmp/provision.ran");
    ASSERT_TRUE(log.wait_for("downloading sleep"));
    EXPECT_EQ(get_downloding_flag(), 2);
    // The daemon's answer "image invalid", as the change monitor passes it.
    nvram_set("New_firmware_updated", "4");
    nvram_set("New_firmware_request", "0");
    cpe::firmware_upgrade_result_monitor("New_firmware_request");
    ASSERT_TRUE(completes_reach(1));
    EXPECT_EQ(completes(), std::vector<std::string>{"fw-1 9018 The file is invalid"});
    EXPECT_TRUE(eventually([] { return get_downloding_flag() == -1; }));
    EXPECT_EQ(g_reboots.load(), 0);
}

TEST_F(Transfers, ProvisioningLockCountsOnlyWhileTheDaemonHoldsIt)
{
    // The lock file names a pid; only a live process of the daemon's own
    // name keeps a second daemon from starting. A stale lock whose pid now
    // belongs to another process (here this test) or to none does not.
    const std::string holder = qv_path("/tmp/lockholder/provision");
    qv_make_parent_dirs(holder);
    {
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream out(holder, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(chmod(holder.c_str(), 0755), 0);
    ChildProcess daemon;
    ASSERT_TRUE(daemon.start({holder, "600"}, std::string(qv_root()) + "/lockholder.log"));
    ASSERT_TRUE(eventually([&] { return qv_pid_is(daemon.pid(), "provision"); }));
    ChildProcess gone;
    ASSERT_TRUE(gone.start({"/bin/true"}, std::string(qv_root()) + "/gone.log"));
    const pid_t dead = gone.pid();
    ASSERT_EQ(gone.wait(20000), 0);

    struct Case {
        const char* what;
        std::string lock;
        bool present;
        int running;
    };
    const Case cases[] = {
        {"no lock file", "", false, 0},
        {"the daemon's pid", std::to_string(daemon.pid()) + "\n", true, 1},
        {"a pid of another process", std::to_string(getpid()) + "\n", true, 0},
        {"a pid of no process", std::to_string(dead), true, 0},
        {"garbage", "not a pid", true, 0},
        {"pid 1", "1", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.present)
            write_root_file(cpe::PROVISION_LOCK, c.lock);
        else
            unlink(qv_path(cpe::PROVISION_LOCK).c_str());
        EXPECT_EQ(cpe::is_provision_running(), c.running);
    }

    // While the daemon holds the lock, the run does not start another one.
    write_root_file(cpe::PROVISION_LOCK, std::to_string(daemon.pid()));
    cpe::cpe_set_upgrade_pending(1);
    EXPECT_EQ(cpe::cpe_check_upgrade(), 1);
    EXPECT_EQ(cpe::cpe_get_upgrade_pending(), 1);
    // Left behind by a daemon that ended, its pid taken by this process:
    // the daemon (stand-in) is started.
    write_root_file(cpe::PROVISION_LOCK, std::to_string(getpid()));
    EXPECT_EQ(cpe::cpe_check_upgrade(), 0);
    EXPECT_EQ(cpe::cpe_get_upgrade_pending(), 0);
    EXPECT_TRUE(eventually([] { return !read_root_file("/tmp/provision.ran").empty(); }, 30000));
    unlink(qv_path(cpe::PROVISION_LOCK).c_str());
}

TEST_F(Transfers, FirmwareRefusalsLeaveTheUpgradeKeysAlone)
{
    serve({});
    begin({{download("ftp", "1 Firmware Upgrade Image", "ftp://h/a.bin")}});
    ASSERT_EQ(session(), 0);
    EXPECT_EQ(faults_of(requests()), std::vector<std::string>{"9010 Device could not accept file transfer"});
    EXPECT_EQ(nvram_get("New_firmware_request"), nullptr);
    EXPECT_EQ(get_downloding_flag(), -1);
    EXPECT_EQ(stored_transfers(), 0);
}

TEST_F(Transfers, UpgradeRuleAndProtocolParameters)
{
    build();
    const std::string base = "Device.X_QUORVANTEL_FirmwareUpgrade.";
    uint16_t rule = cwmp_get_param_id(e, (base + "UpgradeRule").c_str());
    uint16_t via = cwmp_get_param_id(e, (base + "UpgradeProtocol").c_str());
    ASSERT_NE(rule, 0);
    ASSERT_NE(via, 0);
    auto get = [&](uint16_t id) {
        char out[64] = "";
        EXPECT_EQ(cwmp_gpv_byid(e, id, out, sizeof out), 0);
        return std::string(out);
    };
    struct Case {
        const char* stored;
        const char* rule;
        const char* via;
    };
    const Case cases[] = {{nullptr, "AlwaysCheck", "TFTP"}, {"0", "AlwaysCheck", "TFTP"},
                          {"1", "CheckWhenFWPrefixSuffixChanges", "HTTP"}, {"2", "AlwaysSkip", "HTTPS"},
                          {"7", "AlwaysCheck", "7"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "absent");
        nvram_set("238", c.stored);
        nvram_set("212", c.stored);
        EXPECT_EQ(get(rule), c.rule);
        EXPECT_EQ(get(via), c.via);
    }
    EXPECT_EQ(cwmp_spv_byid(e, rule, "alwaysskip"), 0);
    EXPECT_STREQ(nvram_get("238"), "2");
    EXPECT_EQ(cwmp_spv_byid(e, via, "HTTPS"), 0);
    EXPECT_STREQ(nvram_get("212"), "2");
    EXPECT_LT(cwmp_spv_byid(e, via, "FTP"), 0) << "9007";
    EXPECT_STREQ(nvram_get("212"), "2");
}
