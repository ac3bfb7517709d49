// Figures of the parameter RPCs and of the database copy.
//
// gpv_whole_fixture: one GetParameterValues of the single empty name (every
// parameter of the fixture data model, 35 values read from the store by
// the agent's handlers) handled and answered by the engine over a socket
// pair whose other end plays the ACS (an empty POST fetches the request,
// the response goes back as the next POST; request_bytes counts both).
// Wall time per exchange and the CPU time of the engine's thread.
//
// ddb_flush_copy: one write of the database (10240 bytes, a realistic mix
// of attribute, Inform parameter and multiple-event records) followed by
// its copy into keys 8214-8219 (gzip, encoding, the keys compared and the
// changed ones set, one commit), the copy changed by every flush;
// ddb_flush_unchanged: the same flush when the copy comes out unchanged (no
// key set, no commit).
//
// Runs in the private simulation root of qv_test_support, holding a
// VLQ7316's board files.
#include "agent_device.h"
#include "agent_engine.h"
#include "cpe_data.h"
#include "cpe_ddb_copy.h"
#include "cpe_dp_builder.h"
#include "cpe_func.h"
#include "cwmp/cwmp.h"
#include "cwmp/datamodels.h"
#include "cwmp/ddb.h"
#include "cwmp/events.h"
#include "cwmp/http.h"
#include "cwmp/incoming.h"
#include "cwmp/messages.h"
#include "cwmp/notify.h"
#include "cwmp/xml.h"
#include "nvram.h"
#include "qv_root.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace cwmp;

namespace {

const char kRequest[] =
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
    "<soap:Header><cwmp:ID soap:mustUnderstand=\"1\">b1</cwmp:ID></soap:Header><soap:Body>"
    "<cwmp:GetParameterValues><ParameterNames soap-enc:arrayType=\"xsd:string[1]\"><string></string>"
    "</ParameterNames></cwmp:GetParameterValues></soap:Body></soap:Envelope>";

struct Agent {
    pattern_tree* tree = nullptr;
    cwmp_engine* e = nullptr;
    bool ok() const { return tree && e; }
    Agent()
    {
        tree = cpe::cpe_dp_build(QV_CPE_FIXTURE_DATAMODEL);
        e = cwmp_new();
        if (!ok())
            return;
        cpe::g_cwmp = e;
        cpe::g_pattern = tree;
        cwmp_open_pattern(e, tree);
        cpe::special_array_init(e);
    }
    ~Agent() { qvtest::detach_agent_engine(e, tree); }
};

double thread_cpu_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// The ACS end of a socket pair: answers each request of the client with the
// next of two answers in turn (the GetParameterValues request, then the end
// of the session), and counts the bytes of the requests.
class AcsEnd {
public:
    explicit AcsEnd(int sock) : sock_(sock)
    {
        const std::string request = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(strlen(kRequest)) +
                                    "\r\n\r\n" + kRequest;
        answers_[0] = request;
        answers_[1] = "HTTP/1.1 204 No Content\r\n\r\n";
        thread_ = std::thread([this] { serve(); });
    }
    ~AcsEnd()
    {
        shutdown(sock_, SHUT_RDWR);
        thread_.join();
        close(sock_);
    }
    double bytes() const { return static_cast<double>(bytes_.load()); }

private:
    void serve()
    {
        std::string buffer;
        char chunk[8192];
        for (int turn = 0;; turn ^= 1) {
            size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = recv(sock_, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return;
                buffer.append(chunk, static_cast<size_t>(n));
            }
            size_t length = 0;
            size_t cl = buffer.find("Content-Length: ");
            if (cl != std::string::npos && cl < head_end)
                length = std::stoul(buffer.substr(cl + 16));
            size_t total = head_end + 4 + length;
            while (buffer.size() < total) {
                ssize_t n = recv(sock_, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return;
                buffer.append(chunk, static_cast<size_t>(n));
            }
            bytes_ += total;
            buffer.erase(0, total);
            const std::string& a = answers_[turn];
            if (send(sock_, a.data(), a.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(a.size()))
                return;
        }
    }
    int sock_;
    std::string answers_[2];
    std::atomic<size_t> bytes_{0};
    std::thread thread_;
};

void gpv_whole_fixture(benchmark::State& state)
{
    Agent agent;
    if (!agent.ok()) {
        state.SkipWithError("no tree or engine");
        return;
    }
    cwmp_engine* e = agent.e;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    AcsEnd acs(sv[1]);
    http_client* c = &e->http;
    memset(c, 0, sizeof *c);
    http_setup(c, nullptr, "http://127.0.0.1:1/acs", HTTP_POST);
    c->sock = sv[0];
    c->plain = 1;
    c->flags |= HTTP_F_CONNECTED;
    double cpu = 0;
    int failed = 0;
    for (auto _ : state) {
        e->parser = xml_parser{};
        e->parser.http = c;
        e->response_writer = xml_response_writer;
        double before = thread_cpu_us();
        // The empty POST brings the request; its answer ends the exchange.
        if (send_empty_post(e) != 0 || handle_acs_request(e) != 0 || e->fault_sent)
            ++failed;
        http_recv_end(c);
        cpu += thread_cpu_us() - before;
        cwmp_dealloc(e);
    }
    http_disconnect(c);
    state.counters["cpu_us"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["request_bytes"] = benchmark::Counter(acs.bytes(), benchmark::Counter::kAvgIterations);
    state.counters["failed"] = failed;
}
BENCHMARK(gpv_whole_fixture)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The engine's database with the copy functions registered and a realistic
// content: attributes of most parameters, a full Inform list, two events.
struct Database {
    Agent agent;
    Database()
    {
        ddb_set_copy_functions(cpe::cpe_load_nvram_ddb, cpe::cpe_save_nvram_ddb);
        for (const char* k : cpe::NVRAM_FILE_PVALUES)
            nvram_set(k, "");
        cwmp_open_ddb(agent.e, cpe::DDB_FILE);
        int n = 0;
        pattern_gpa(
            agent.e, "Device.",
            [](cwmp_engine* e, const char* name, pattern_node*, int* count) {
                notification_set(e, name, ++*count % 2 + 1);
                if (*count <= 7)
                    cwmp_parameter_list(e, name);
                return 0;
            },
            &n);
        cwmp_event(agent.e, CWMP_EVENT_M_REBOOT, "bench-reboot");
        cwmp_event(agent.e, CWMP_EVENT_M_DOWNLOAD, "bench-download");
        cwmp_flush(agent.e);
    }
    ~Database() { ddb_set_copy_functions(nullptr, nullptr); }
    // The first attribute record, switched between 1 and 2.
    void toggle()
    {
        ddb_entry c;
        for (ddb_entry* r = ddb_begin(&agent.e->ddb, &c); r; r = ddb_next(&agent.e->ddb, r)) {
            if (r->type == CWMP_DDB_NOTIFICATION) {
                r->data[0] = r->data[0] == 1 ? 2 : 1;
                break;
            }
        }
        ddb_flushat(&agent.e->ddb, 1);
    }
};

void ddb_flush_copy(benchmark::State& state)
{
    Database db;
    unsigned long commits = nvram_commit_count();
    for (auto _ : state) {
        db.toggle();
        if (ddb_flush(&db.agent.e->ddb) != 0)
            state.SkipWithError("flush failed");
    }
    state.counters["commits"] =
        benchmark::Counter(static_cast<double>(nvram_commit_count() - commits), benchmark::Counter::kAvgIterations);
    size_t text = 0;
    for (const char* k : cpe::NVRAM_FILE_PVALUES)
        text += strlen(nvram_get(k) ? nvram_get(k) : "");
    state.counters["copy_chars"] = static_cast<double>(text);
}
BENCHMARK(ddb_flush_copy)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void ddb_flush_unchanged(benchmark::State& state)
{
    Database db;
    unsigned long commits = nvram_commit_count();
    for (auto _ : state) {
        ddb_flushat(&db.agent.e->ddb, 1);
        if (ddb_flush(&db.agent.e->ddb) != 0)
            state.SkipWithError("flush failed");
    }
    state.counters["commits"] =
        benchmark::Counter(static_cast<double>(nvram_commit_count() - commits), benchmark::Counter::kAvgIterations);
}
BENCHMARK(ddb_flush_unchanged)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    qvtest::agent_device("1.0", "1.0.2.3");
    nvram_set("4503", "http://127.0.0.1:1/acs");
    for (int k = 9901; k <= 9906; ++k)
        nvram_set(std::to_string(k).c_str(), "value");
    cwmp_set_log_level(CWMP_LOG_ERROR + 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
