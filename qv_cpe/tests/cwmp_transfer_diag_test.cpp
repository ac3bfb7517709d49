// Download and upload diagnostics, on a small tree holding the two objects.
// Covers: installation (handlers on all 20 rows, the Interface rule; a
// missing row attaches nothing); the DSCP setter (values mapped to their
// class, 64 and text refused with 9007 and the class kept); TestFileLength
// read back as set; DiagnosticsState, URL and Interface written and read;
// the result rows of a fresh test; the progress rules (first failing step
// wins, steps of the other kind ignored, the count never wraps).
// Runs (Runs.*) go through the scheduler, with the test ACS in script mode
// as the download server and upload receiver: a download completes with
// ROMTime <= BOMTime <= EOMTime and the file's size; an upload of 5000
// bytes sends blocks of 2048, 2048 and 904 bytes of '*' and leaves
// TestFileLength as set; servers that refuse, stall, cut the body short or
// answer garbage give their error states and the next run completes; a
// second request before the run measures one run, not two; the bind target
// and the pending-bind flag.
#include "LoopbackSocket.h"
#include "cwmp/cwmp.h"
#include "cwmp/events.h"
#include "cwmp/faults.h"
#include "cwmp/modules/transfer_diag.h"
#include "cwmp/patterns.h"
#include "cwmp/sched.h"
#include "cwmp/sys.h"
#include "cwmp/transfers.h"
#include "AcsServer.h"
#include "TestRoot.h"
#include "cwmp_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace cwmp;

namespace {

// The parameter rows of the two objects, ten each. build creates them in this order and the
// installation test walks them by index, so a change in their number has to be made there too.
const char* const kDownload[] = {"DiagnosticsState", "AvailableInterfaceValue", "DownloadURL", "Interface",
                                 "ROMTime", "DSCP", "BOMTime", "EOMTime", "TestBytesReceived",
                                 "TotalBytesReceived"};
const char* const kUpload[] = {"DiagnosticsState", "AvailableInterfaceValue", "UploadURL", "Interface",
                               "TestFileLength", "DSCP", "ROMTime", "BOMTime", "EOMTime", "TotalBytesSent"};

// Holds an engine on a small parameter tree built by hand. get and set call the module's getter
// and setter directly, so a test needs neither a session nor an ACS to read or write a row.
class TransferDiag : public ::testing::Test {
protected:
    // The engine goes before the fixture's members are destroyed, so the tree it was opened on and
    // the log capture outlive it. A test that failed before build has no engine to delete.
    void TearDown() override
    {
        if (e)
            cwmp_delete(e);
    }

    // Device. with both objects; skip names one row to leave out.
    void build(const std::string& skip = "")
    {
        // The nodes refer to each other by ids that count from 1, so node id n sits at nodes[n -
        // 1]. With nothing skipped, Device is 1, DownloadDiagnostics 2 with its rows 3 to 12, and
        // UploadDiagnostics 13 with its rows 14 to 23.
        const uint16_t P = CWMP_PATTERN_PARAMETER;
        nodes.push_back({"Device", nullptr, 0, 0, 0, {0, 0, 0, 0}, 0, nullptr});
        auto object = [&](const char* name, const char* const* params, size_t count) {
            uint16_t id = static_cast<uint16_t>(nodes.size() + 1);
            // The second object is linked from the first one, whose id was kept for this. Just one
            // such link is made, which is enough for the two objects of this tree.
            if (nodes.size() > 1)
                nodes[first_object - 1].next_sibling = id;
            else
                first_object = id;
            nodes.push_back({name, nullptr, 1, 0, 0, {0, 0, 0, 0}, 0, nullptr});
            for (size_t i = 0; i < count; ++i) {
                if (skip == std::string(name) + "." + params[i])
                    continue;
                // The last node has this object as its parent only from the second row on; before
                // that it is the object itself. The link holds the id of the node pushed next, so
                // a skipped row leaves no gap in the chain.
                if (nodes.back().parent == id)
                    nodes.back().next_sibling = static_cast<uint16_t>(nodes.size() + 1);
                nodes.push_back({params[i], "string", id, 0, P, {0, 0, 0, 0}, 0, nullptr});
            }
        };
        object("DownloadDiagnostics", kDownload, 10);
        object("UploadDiagnostics", kUpload, 10);
        // Taken after the last push_back, since a growing vector moves its elements and an earlier
        // pointer would dangle.
        tree = {nodes.data(), static_cast<uint16_t>(nodes.size()), nullptr};
        e = cwmp_new();
        ASSERT_NE(e, nullptr);
        cwmp_open_pattern(e, &tree);
    }

    std::string get(const std::string& name)
    {
        // Clears the fault a refused call may have left, so that each read starts fresh.
        fault_reset(e);
        char out[300] = "";
        // The getter writes its answer to the engine's output, which is redirected into this local
        // buffer for the one call. It is detached again right after, because the buffer ends with
        // this function.
        e->capture = out;
        e->capture_size = sizeof out;
        e->capture_len = 0;
        int rc = tr143_transfer_gpv(e, 0, name.c_str());
        e->capture = nullptr;
        e->capture_size = 0;
        e->capture_len = 0;
        // A failed read returns a text such as "<rc -1>", so it cannot be confused with an empty
        // value. The installation test looks for that prefix.
        return rc == 0 ? std::string(out) : "<rc " + std::to_string(rc) + ">";
    }
    int set(const std::string& name, const char* value)
    {
        // The fault is cleared here too; the setter's own result is passed on, 0 for accepted and
        // -1 for refused in these tests.
        fault_reset(e);
        return tr143_transfer_spv(e, 0, name.c_str(), value);
    }

    std::vector<pattern_node> nodes;
    uint16_t first_object = 0;
    pattern_tree tree{};
    cwmp_engine* e = nullptr;
    qvtest::LogCapture log;
};

} // namespace

TEST_F(TransferDiag, InstallAttachesEveryRow)
{
    build();
    ASSERT_EQ(tr143_transfer_install(e), 0);
    for (const char* object : {"Device.DownloadDiagnostics.", "Device.UploadDiagnostics."})
        for (const char* const* params : {kDownload, kUpload}) {
            // Pairs each object with its own table: the combination is skipped when one side is
            // the download and the other is not.
            if ((params == kDownload) != (std::string(object).find("Download") != std::string::npos))
                continue;
            for (int i = 0; i < 10; ++i) {
                std::string name = std::string(object) + params[i];
                SCOPED_TRACE(name);
                pattern_node* n = pattern_find_node_for_name(e, name.c_str());
                ASSERT_NE(n, nullptr);
                EXPECT_EQ(n->handlers[PATTERN_GPV], reinterpret_cast<uintptr_t>(tr143_transfer_gpv));
                EXPECT_EQ(n->handlers[PATTERN_SPV], reinterpret_cast<uintptr_t>(tr143_transfer_spv));
                // rfind with position 0 can match at the start alone, so this is a test for the
                // failure prefix.
                EXPECT_EQ(get(name).rfind("<rc", 0), std::string::npos) << "every row reads";
            }
        }
    pattern_node* iface = pattern_find_node_for_name(e, "Device.UploadDiagnostics.Interface");
    // The rule is the list of interface names itself: the node carries the address of the text, so
    // a list refilled in place is seen through the node as well.
    EXPECT_EQ(iface->handlers[PATTERN_RULE], reinterpret_cast<uintptr_t>(g_string_enum));
    EXPECT_EQ(get("Device.DownloadDiagnostics.AvailableInterfaceValue"), g_string_enum);
    // The commas around both sides make the search match a whole name, also when it is the first
    // or last of the list.
    EXPECT_NE((std::string(",") + g_string_enum + ",").find(",lo,"), std::string::npos) << "loopback is listed";
}

TEST_F(TransferDiag, MissingRowAttachesNothing)
{
    // The missing row is the last of the second object, so all the others are found before it. The
    // download rows must still be without handlers, which shows that the search for rows is
    // finished before the first one is attached.
    build("UploadDiagnostics.TotalBytesSent");
    EXPECT_EQ(tr143_transfer_install(e), -1);
    EXPECT_TRUE(log.has("Required parameter Device.UploadDiagnostics.TotalBytesSent not found"));
    pattern_node* n = pattern_find_node_for_name(e, "Device.DownloadDiagnostics.DSCP");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->handlers[PATTERN_GPV], 0u);
    EXPECT_EQ(e->transfer_diag, nullptr);
}

TEST_F(TransferDiag, DscpKeepsItsClass)
{
    build();
    ASSERT_EQ(tr143_transfer_install(e), 0);
    // The rows run in order and a refused value must leave the one before it: 63 is stored as 56,
    // and 64 then fails and still reads 56. Accepted values are reduced to their class, such as 12
    // to 10 and 47 to 46, while 26 and 0 stay as they are.
    struct Case {
        const char* value;
        int rc;
        const char* read;
    } cases[] = {
        {"12", 0, "10"}, {"63", 0, "56"}, {"64", -1, "56"}, {"0", 0, "0"},  {"47", 0, "46"},
        {"26", 0, "26"}, {"-1", -1, "26"}, {"x", -1, "26"}, {"", -1, "26"},
    };
    for (const char* object : {"Device.DownloadDiagnostics.DSCP", "Device.UploadDiagnostics.DSCP"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(object) + " = " + c.value);
            EXPECT_EQ(set(object, c.value), c.rc);
            EXPECT_EQ(get(object), c.read);
            if (c.rc != 0) {
                EXPECT_TRUE(log.has("Invalid DSCP!"));
            }
        }
    // The stored field is compared as well: 26 was the last value accepted, and the three after it
    // were refused.
    EXPECT_EQ(e->transfer_diag->download.DSCP, 26);
}

TEST_F(TransferDiag, WrittenValuesReadBack)
{
    build();
    ASSERT_EQ(tr143_transfer_install(e), 0);
    const std::string up = "Device.UploadDiagnostics.", down = "Device.DownloadDiagnostics.";
    EXPECT_EQ(get(up + "TestFileLength"), "0");
    // The last value is the largest a 32-bit number holds. One more must be refused and not
    // wrapped to 0, and so must a sign or trailing letters.
    for (const char* v : {"5000", "0", "4294967295"}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(set(up + "TestFileLength", v), 0);
        EXPECT_EQ(get(up + "TestFileLength"), v);
    }
    for (const char* bad : {"4294967296", "-5", "5k"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(set(up + "TestFileLength", bad), -1);
        EXPECT_EQ(get(up + "TestFileLength"), "4294967295");
    }

    EXPECT_EQ(set(down + "DownloadURL", "http://127.0.0.1:8080/file"), 0);
    EXPECT_EQ(set(up + "UploadURL", "http://127.0.0.1:8080/in"), 0);
    EXPECT_EQ(get(down + "DownloadURL"), "http://127.0.0.1:8080/file");
    EXPECT_EQ(get(up + "UploadURL"), "http://127.0.0.1:8080/in");
    EXPECT_EQ(set(down + "Interface", "lo"), 0);
    EXPECT_EQ(set(down + "Interface", nullptr), 0) << "a null value changes nothing";
    EXPECT_EQ(get(down + "Interface"), "lo");
    EXPECT_EQ(get(up + "Interface"), "");

    EXPECT_EQ(get(down + "DiagnosticsState"), "None");
    // The states are set by number to test the texts without a transfer. Download and upload have
    // separate lists, which is why state 5 is checked on the upload further down.
    e->transfer_diag->download.state = 3;
    e->transfer_diag->download.bytes = 77;
    // 1000 seconds after the epoch are 16 minutes and 40 seconds, and the second number is printed
    // as six digits of microseconds.
    e->transfer_diag->download.ROMTime = {1000, 5};
    EXPECT_EQ(get(down + "DiagnosticsState"), "Error_InitConnectionFailed");
    EXPECT_EQ(get(down + "TestBytesReceived"), "77");
    EXPECT_EQ(get(down + "TotalBytesReceived"), "77");
    EXPECT_EQ(get(down + "ROMTime"), "1970-01-01T00:16:40.000005");
    // The scheduler thread is stopped while the request is read back: it
    // would run the requested test at once (and fail it, nothing listens).
    e->sched.stop = true;
    sched_wake(e);
    thread_join(&e->sched.thread);
    EXPECT_EQ(set(down + "DiagnosticsState", "Requested"), 0);
    EXPECT_EQ(get(down + "DiagnosticsState"), "Requested");
    EXPECT_EQ(get(down + "TestBytesReceived"), "0") << "a request clears the results";
    // All times are cleared to the same value by a request, so the 1000 seconds written above must
    // be gone.
    EXPECT_EQ(get(down + "ROMTime"), get(down + "EOMTime"));
    // A fresh scheduler (the queued test dropped) for the engine's end.
    event_delete(&e->sched.event);
    sem_delete(&e->sched.mtx);
    ASSERT_EQ(sched_init(e), 0);
    EXPECT_EQ(get(up + "DiagnosticsState"), "None") << "the other test keeps its state";
    e->transfer_diag->upload.state = 5;
    EXPECT_EQ(get(up + "DiagnosticsState"), "Error_PasswordRequestFailed") << "the upload list";
}

TEST_F(TransferDiag, ProgressRules)
{
    build();
    ASSERT_EQ(tr143_transfer_install(e), 0);
    const std::string down = "Device.DownloadDiagnostics.", up = "Device.UploadDiagnostics.";
    // A step 5 adds its bytes to a download and a step 6 to an upload; the other steps add nothing
    // although they are called with 100 too. So 2, 3, 5, 5, 4, 7 gives 200 bytes and Completed. In
    // 2, 8, 3, 9 the 8 ends the test and the later 9 cannot replace its error.
    struct Case {
        bool download;
        std::vector<int> steps; // each with 100 bytes
        const char* state;
        const char* bytes;
    } cases[] = {
        {true, {2, 3, 5, 5, 4, 7}, "Completed", "200"},
        {true, {2, 8, 3, 9}, "Error_InitConnectionFailed", "0"}, // the first failing step wins
        {true, {2, 3, 5, 10, 9}, "Error_TransferFailed", "100"},
        {true, {2, 3, 9}, "Error_NoResponse", "0"},
        {true, {11, 12, 7}, "Completed", "0"},         // unknown steps change nothing
        {false, {3, 6, 6, 4, 7}, "Completed", "200"},
        {false, {10, 6, 9}, "Error_NoResponse", "100"}, // no transfer-failed state for uploads
        {false, {8, 9}, "Error_InitConnectionFailed", "0"},
    };
    for (const Case& c : cases) {
        const std::string& o = c.download ? down : up;
        SCOPED_TRACE(o + c.state);
        tr143_transfer_test& t = c.download ? e->transfer_diag->download : e->transfer_diag->upload;
        // Each row starts from a requested test with no bytes, since a test that has already ended
        // ignores further steps.
        t.state = TR143_TRANSFER_REQUESTED;
        t.bytes = 0;
        for (int step : c.steps)
            (c.download ? tr143_download : tr143_upload)(e, step, 100);
        EXPECT_EQ(get(o + "DiagnosticsState"), c.state);
        EXPECT_EQ(get(o + (c.download ? "TestBytesReceived" : "TotalBytesSent")), c.bytes);
    }
    // 4294967000 + 1000 is larger than 32 bits can hold and would wrap to 704. The count has to
    // stop at 4294967295 instead.
    e->transfer_diag->download.bytes = 4294967000u;
    tr143_download(e, 5, 1000);
    EXPECT_EQ(get(down + "TotalBytesReceived"), "4294967295") << "the count stops at its largest value";
    e->transfer_diag->download.state = TR143_TRANSFER_COMPLETED;
    tr143_download(e, 8, 0);
    EXPECT_EQ(get(down + "DiagnosticsState"), "Completed") << "an ended test keeps its state";
}

TEST_F(TransferDiag, LongUrlRefused)
{
    build();
    ASSERT_EQ(tr143_transfer_install(e), 0);
    // The text before the filler is 17 characters long, so the URL has exactly TRANSFER_TEXT_MAX
    // characters, the longest one accepted. The upload URL gets one more and is refused whole.
    std::string url = "http://127.0.0.1/" + std::string(TRANSFER_TEXT_MAX - 17, 'a');
    EXPECT_EQ(set("Device.DownloadDiagnostics.DownloadURL", url.c_str()), 0);
    EXPECT_EQ(set("Device.UploadDiagnostics.UploadURL", (url + "b").c_str()), -1);
    EXPECT_TRUE(log.has("pvalue is illeage"));
    EXPECT_EQ(get("Device.DownloadDiagnostics.DownloadURL"), url);
    EXPECT_EQ(get("Device.UploadDiagnostics.UploadURL"), "") << "never cut to a shorter, other URL";
}

namespace {

std::string work_dir()
{
    std::string d = qvtest::root() + "/acs";
    // The result is ignored because the directory exists from the second call on.
    mkdir(d.c_str(), 0700);
    return d;
}

// Atomic, since sessions are counted on a thread of the engine and read by the test.
std::atomic<int> g_sessions{0};
// Takes the place of the engine's session loop. It reports success at once, so a run's closing
// session is counted without an ACS to talk to.
int counting_session(cwmp_engine*)
{
    ++g_sessions;
    return 0;
}

// Steps reported by a measured transfer, passed on to the upload test.
std::vector<std::pair<int, uint32_t>> g_steps;
// Sits between the transfer and the upload test: each step is noted and then handed on, so the
// byte count of the test grows as in a real run. The list is a global because the hook is a plain
// function.
void record_step(cwmp_engine* engine, int step, uint32_t bytes)
{
    g_steps.push_back({step, bytes});
    tr143_upload(engine, step, bytes);
}

std::atomic<bool> g_hold{false};
// Keeps the scheduler's thread busy until g_hold is cleared, so jobs queued after it have to wait.
// The limit of 20 seconds keeps a failed test from blocking for good.
int hold_job(cwmp_engine*, void*)
{
    qvtest::eventually([] { return !g_hold.load(); }, 20000, 2);
    return 0;
}

const std::string kDown = "Device.DownloadDiagnostics.";
const std::string kUp = "Device.UploadDiagnostics.";

} // namespace

// Runs through the engine's scheduler; sessions are counted, not made.
class Runs : public TransferDiag {
protected:
    void SetUp() override
    {
        // A test may shorten the process-wide timeouts, so they are kept here and put back in
        // TearDown.
        saved_ = g_sys_timeouts;
        build();
        ASSERT_EQ(tr143_transfer_install(e), 0);
        e->session_loop = counting_session;
        g_sessions = 0;
    }
    void TearDown() override
    {
        // Released before the engine is deleted, because a job still holding would delay the end
        // of the scheduler's thread. The server object is a member and is destroyed after
        // TearDown, so it is still there while the engine shuts down.
        g_hold = false;
        TransferDiag::TearDown();
        e = nullptr;
        g_sys_timeouts = saved_;
        g_tr143_flag = 0;
    }

    // The test ACS in script mode answering each request with the next of
    // answers (JSON objects), then 404.
    void serve(const std::string& answers)
    {
        // The answers are used up one per request in the order given, whatever path was asked for,
        // so a test must list them in the order of its runs.
        qvtest::AcsOptions o;
        o.script = "{\"answers\": [" + answers + "], \"default\": {\"status\": 404}}";
        files = std::make_unique<qvtest::AcsServer>(work_dir(), o);
        ASSERT_TRUE(files->ok());
    }

    // Requests the test and waits for its run to end; its state.
    std::string run(const std::string& object)
    {
        // Both counts are taken before the request, because the log and the session counter run on
        // through the whole test. A run that ends very quickly is then still noticed as an
        // increase.
        size_t before = log.count("diagnostics ended");
        int sessions = g_sessions;
        // Cleared first, so that the check below sees the event of this run and not of the one
        // before.
        events_clear(e, CWMP_EVENT_DIAGNOSTICS_COMPLETE);
        EXPECT_EQ(set(object + "DiagnosticsState", "Requested"), 0);
        EXPECT_TRUE(qvtest::eventually([&] { return log.count("diagnostics ended") > before; }, 60000, 5));
        EXPECT_TRUE(qvtest::eventually([&] { return g_sessions > sessions; }, 20000, 5)) << "a session follows";
        EXPECT_TRUE(events_present(e) & CWMP_EVENT_DIAGNOSTICS_COMPLETE);
        return get(object + "DiagnosticsState");
    }
    void expect_times_in_order(const std::string& object)
    {
        std::string rom = get(object + "ROMTime"), bom = get(object + "BOMTime"), eom = get(object + "EOMTime");
        // The times have a fixed format from year to microseconds, so comparing them as text
        // orders them by time. The year must lie beyond 2000, which a time left at zero, in 1970,
        // would not.
        EXPECT_GT(rom, "2000") << rom;
        EXPECT_LE(rom, bom);
        EXPECT_LE(bom, eom);
    }

    sys_timeouts saved_;
    std::unique_ptr<qvtest::AcsServer> files;
};

TEST_F(Runs, DownloadCompletes)
{
    // Two answers for two runs: a body of known length, then one in chunks of 700 bytes whose
    // length is not announced in the head.
    serve(R"({"body_size": 12345}, {"chunked": true, "body_size": 5000, "chunk_size": 700})");
    ASSERT_EQ(set(kDown + "DownloadURL", files->url("/file.bin").c_str()), 0);
    EXPECT_EQ(run(kDown), "Completed");
    EXPECT_EQ(get(kDown + "TestBytesReceived"), "12345");
    EXPECT_EQ(get(kDown + "TotalBytesReceived"), "12345");
    expect_times_in_order(kDown);
    EXPECT_EQ(run(kDown), "Completed") << "a chunked body";
    // 5000 and not 17345: the second request starts the count again.
    EXPECT_EQ(get(kDown + "TestBytesReceived"), "5000");
    auto reqs = files->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["method"].s, "GET");
    EXPECT_EQ(reqs[0]["path"].s, "/file.bin");
    EXPECT_FALSE(qvtest::has_header(reqs[0], "Authorization")) << "no credentials";
    EXPECT_EQ(get(kUp + "DiagnosticsState"), "None") << "the other test is left alone";
    EXPECT_EQ(g_tr143_flag.load(), 0);
}

TEST_F(Runs, UploadSendsBlocksOfStars)
{
    // The first answer serves the run through the scheduler, the other two serve the transfers
    // called directly below. All three are success codes, so 201 and 204 count as accepted too.
    serve(R"({"status": 200}, {"status": 201}, {"status": 204})");
    ASSERT_EQ(set(kUp + "UploadURL", files->url("/in").c_str()), 0);
    ASSERT_EQ(set(kUp + "TestFileLength", "5000"), 0);
    EXPECT_EQ(run(kUp), "Completed");
    EXPECT_EQ(get(kUp + "TotalBytesSent"), "5000");
    EXPECT_EQ(get(kUp + "TestFileLength"), "5000") << "the run counts down its own copy";
    expect_times_in_order(kUp);
    auto reqs = files->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"].s, "PUT");
    EXPECT_EQ(reqs[0]["body"].s, std::string(5000, '*'));

    // The blocks as the transfer reports them; a body beyond the send area
    // goes out chunked.
    transfer_entry entry{};
    // The part below calls the transfer function itself, with no scheduler in between, so that the
    // single blocks can be seen. The entry needs nothing but the URL; the rest stays zero.
    snprintf(entry.url, sizeof entry.url, "%s", files->url("/in").c_str());
    transfer_io io{};
    // No credentials are to be used, as in a diagnostics run. The content comes from upload_length
    // and no file is named.
    io.anonymous = true;
    io.measure = record_step;
    for (uint32_t length : {5000u, 20000u}) {
        SCOPED_TRACE(length);
        g_steps.clear();
        io.upload_length = length;
        // Prepared by hand, since no request was written for this transfer and the test would
        // otherwise still be in its ended state and ignore the steps.
        e->transfer_diag->upload.state = TR143_TRANSFER_REQUESTED;
        e->transfer_diag->upload.bytes = 0;
        ASSERT_EQ(upload_file_helper(e, &entry, &io), 0);
        std::vector<uint32_t> blocks;
        for (auto& s : g_steps)
            if (s.first == TRANSFER_MEASURE_SENT)
                blocks.push_back(s.second);
        // 5000 makes two full blocks and a rest of 904; 20000 makes nine and a rest of 1568. The
        // rest is added without a condition, so a length used here must not be a multiple of 2048.
        std::vector<uint32_t> want(length / 2048, 2048);
        want.push_back(length % 2048);
        EXPECT_EQ(blocks, want);
        ASSERT_GE(g_steps.size(), 3u);
        // The first two steps and the last have fixed places, and the blocks lie between them.
        EXPECT_EQ(g_steps.front().first, TRANSFER_MEASURE_BEFORE_REQUEST);
        EXPECT_EQ(g_steps[1].first, TRANSFER_MEASURE_AFTER_REQUEST);
        EXPECT_EQ(g_steps.back().first, TRANSFER_MEASURE_END);
        EXPECT_EQ(e->transfer_diag->upload.bytes, length);
    }
    reqs = files->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1]["body"].s, std::string(5000, '*'));
    EXPECT_EQ(reqs[2]["body"].s, std::string(20000, '*'));
    EXPECT_TRUE(reqs[2]["chunked"].b);
}

TEST_F(Runs, BadServersGiveTheirErrorStates)
{
    // The delays of 3 seconds in the script are far beyond this limit, so they count as stalls
    // while the test stays quick.
    g_sys_timeouts.recv_ms = 400;
    // Announces 10000 bytes and sends 3000, so the transfer fails after a part of the body was
    // counted.
    const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + std::string(3000, '#');
    // Ten answers for the ten rows below that reach the server. The closed port and the ftp URL
    // use none, so adding, removing or moving a row that does reach it means changing this list in
    // step.
    serve(R"({"status": 404},)"                                                     // refused file
          R"({"raw": "\u0001\u0002 no HTTP here\r\n\r\n"},)"                        // garbage
          R"({"raw": )" + qvtest::quote(cut) + "}," +                                // cut short
          R"({"delay": 3},)"                                                        // stalls before the head
          R"({"chunked": true, "body_size": 3000, "chunk_size": 1000, "chunk_delay": 3},)" // stalls in the body
          R"({"status": 500},)"                                                     // upload refused
          R"({"raw": "garbage\r\n\r\n"},)"                                          // upload garbage
          R"({"delay": 3},)"                                                        // upload stalls
          R"({"body_size": 777}, {"status": 200})");
    // A loopback port nobody listens on.
    const std::string closed = "http://127.0.0.1:" + std::to_string(qvtest::freeLoopbackPort(SOCK_STREAM)) + "/x";
    // The byte count tells how far a run came. A body that stalls after its first chunk has
    // counted 1000 bytes, a cut one 3000, and a failure before the body 0. The failing uploads
    // show all 100, because the blocks count when they are put into the buffer, before the server
    // has answered.
    struct Case {
        const std::string& object;
        std::string url;
        const char* state;
        const char* bytes;
    } cases[] = {
        {kDown, closed, "Error_InitConnectionFailed", "0"},
        {kDown, "ftp://127.0.0.1/x", "Error_NoResponse", "0"},
        {kDown, files->url("/404"), "Error_InitConnectionFailed", "0"},
        {kDown, files->url("/garbage"), "Error_InitConnectionFailed", "0"},
        {kDown, files->url("/cut"), "Error_TransferFailed", "3000"},
        {kDown, files->url("/stall-head"), "Error_InitConnectionFailed", "0"},
        {kDown, files->url("/stall-body"), "Error_TransferFailed", "1000"},
        {kUp, closed, "Error_NoResponse", "100"}, // the buffered body meets the network only at its end
        {kUp, files->url("/500"), "Error_NoResponse", "100"},
        {kUp, files->url("/garbage"), "Error_NoResponse", "100"},
        {kUp, files->url("/stall"), "Error_NoResponse", "100"},
        // The agent goes on: the next runs complete.
        {kDown, files->url("/ok"), "Completed", "777"},
        {kUp, files->url("/ok"), "Completed", "100"},
    };
    // Set once for all upload rows, since a run leaves the length as it was.
    ASSERT_EQ(set(kUp + "TestFileLength", "100"), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object + " " + c.url);
        ASSERT_EQ(set(c.object + (c.object == kDown ? "DownloadURL" : "UploadURL"), c.url.c_str()), 0);
        EXPECT_EQ(run(c.object), c.state);
        EXPECT_EQ(get(c.object + (c.object == kDown ? "TestBytesReceived" : "TotalBytesSent")), c.bytes);
        // Checked after every run, the failing ones included: the flag is shared by the process,
        // and a bind left pending would apply to the next connection opened.
        EXPECT_EQ(g_tr143_flag.load(), 0) << "no pending bind left for the next connection";
    }
}

TEST_F(Runs, SecondRequestBeforeTheRunMeasuresOneRun)
{
    serve(R"({"body_size": 4000}, {"body_size": 4000})");
    ASSERT_EQ(set(kDown + "DownloadURL", files->url("/f").c_str()), 0);
    // A job ahead of both requests stands for the session they are made in.
    g_hold = true;
    // Queued ahead of the requests with no delay, it occupies the scheduler's thread, so both
    // requests are written before the first run can begin.
    ASSERT_GE(cwmp_sched(e, 0, hold_job, nullptr), 0);
    EXPECT_EQ(set(kDown + "DiagnosticsState", "Requested"), 0);
    EXPECT_EQ(set(kDown + "DiagnosticsState", "Requested"), 0);
    g_hold = false;
    // Each request queues a run of its own, so two endings are awaited. The size of 4000 shows
    // that the second run did not add to the first one's bytes.
    ASSERT_TRUE(qvtest::eventually([&] { return log.count("diagnostics ended") >= 2; }, 60000, 5));
    EXPECT_EQ(get(kDown + "DiagnosticsState"), "Completed");
    EXPECT_EQ(get(kDown + "TestBytesReceived"), "4000");
    EXPECT_EQ(files->requests().size(), 2u);
}

TEST_F(Runs, BindTargetFromInterfaceAndDscp)
{
    serve(R"({"body_size": 100}, {"body_size": 100})");
    ASSERT_EQ(set(kDown + "DownloadURL", files->url("/f").c_str()), 0);
    ASSERT_EQ(get(kDown + "AvailableInterfaceValue").empty(), false);
    ASSERT_EQ(set(kDown + "Interface", "lo"), 0);
    // 12 is stored as its class 10, and the class is what must arrive in the bind target and in
    // the log line below.
    ASSERT_EQ(set(kDown + "DSCP", "12"), 0);
    EXPECT_EQ(run(kDown), "Completed");
    // The entry with index 1 is the one the download run fills. It is read after the run has
    // ended, so it still holds the values that were used.
    EXPECT_STREQ(g_tr143_target[1].Interface, "lo");
    EXPECT_EQ(g_tr143_target[1].DSCP, 10);
    EXPECT_TRUE(log.has("Bind success!")) << "bound to the address of lo";
    EXPECT_TRUE(log.has("DSCP is 10 "));

    // Emptied so that the lines checked next belong to the second run; the first has already
    // logged a successful bind.
    log.clear();
    ASSERT_EQ(set(kDown + "Interface", "no-such-if"), 0);
    EXPECT_EQ(run(kDown), "Completed") << "an unknown interface leaves the connection unbound";
    EXPECT_TRUE(log.has("Download or Upload Diagnostics's sys layer"));
    EXPECT_FALSE(log.has("Bind success!"));
}
