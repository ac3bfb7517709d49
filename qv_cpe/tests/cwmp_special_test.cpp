// Special parameters and periodic Inform, on the tree of the shipped data
// model file with the agent's handlers (and small hand-made trees).
// Covers: names for a "Device" and an "InternetGatewayDevice" root; reads
// cut to the buffer; a getter's fault refused during a special read; writes
// of unknown parameters; writes in a transaction (commit failure, rollback);
// the ACS URL wrapper (same URL: nothing; new URL: BOOTSTRAP and a session);
// the periodic phase arithmetic, arming and disarming by the three
// parameters, a malformed time, rescheduling by a setter run on the
// scheduler thread, and the periodic job.
// The process's root is the one of cwmp_session_test.cpp.
#include "cpe_handlers.h"
#include "cwmp/faults.h"
#include "cwmp/modules/periodic.h"
#include "cwmp/variables.h"
#include "cwmp_session_support.h"

#include <atomic>

using namespace qvtest;
using namespace cwmp;

namespace {

using Special = AgentSession;

int faulting_gpv(cwmp_engine* e, uint16_t, const char*)
{
    cwmp_rets(e, "partial");
    cwmp_send_fault(e, 9002, "refused");
    return -1;
}

int url_gpv(cwmp_engine* e, uint16_t, const char*) { return cwmp_rets(e, "http://igd.example/"); }

template <typename F>
uintptr_t w(F* fn)
{
    return reinterpret_cast<uintptr_t>(fn);
}

std::vector<pattern_node> igd_nodes()
{
    const uint16_t P = CWMP_PATTERN_PARAMETER;
    return {
        {"InternetGatewayDevice", nullptr, 0, 0, 0, {0, 0, 0, 0}, 0, nullptr},
        {"ManagementServer", nullptr, 1, 0, 0, {0, 0, 0, 0}, 0, nullptr},
        {"URL", "string", 2, 4, P, {w(url_gpv), 0, 0, 0}, 0, nullptr},
        {"Username", "string", 2, 0, P, {w(faulting_gpv), 0, 0, 0}, 0, nullptr},
    };
}

std::atomic<int> g_tx_calls{0};
int g_commit_result = 0;
int tx_begin(cwmp_engine*)
{
    ++g_tx_calls;
    return 0;
}
int tx_commit(cwmp_engine*)
{
    ++g_tx_calls;
    return g_commit_result;
}
int tx_rollback(cwmp_engine*)
{
    g_tx_calls += 100;
    return 0;
}

// Runs fn on the engine's scheduler thread and waits for it.
struct OnSchedulerThread {
    static int job(cwmp_engine* e, void* arg)
    {
        auto* self = static_cast<OnSchedulerThread*>(arg);
        self->result = self->fn(e);
        self->done = true;
        return 0;
    }
    std::function<int(cwmp_engine*)> fn;
    std::atomic<bool> done{false};
    int result = 0;
    int run(cwmp_engine* e)
    {
        cwmp_sched(e, 0, job, this);
        qvtest::eventually([&] { return done.load(); });
        return result;
    }
};

} // namespace

TEST_F(Special, NamesFollowTheRoot)
{
    build();
    EXPECT_STREQ(special_getname(e, CWMP_SPECIAL_ACS_URL), "Device.ManagementServer.URL");
    EXPECT_STREQ(special_getname(e, CWMP_SPECIAL_PROVISIONING_CODE), "Device.DeviceInfo.ProvisioningCode");
    EXPECT_EQ(special_getname(e, CWMP_SPECIAL_COUNT), nullptr);
    EXPECT_NE(special_getpid(e, CWMP_SPECIAL_PERIODIC_INTERVAL), 0);

    std::vector<pattern_node> nodes = igd_nodes();
    pattern_tree igd{nodes.data(), static_cast<uint16_t>(nodes.size()), nullptr};
    cwmp_engine* other = cwmp_new();
    EXPECT_EQ(special_getname(other, CWMP_SPECIAL_ACS_URL), nullptr) << "no tree";
    cwmp_open_pattern(other, &igd);
    EXPECT_STREQ(special_getname(other, CWMP_SPECIAL_ACS_URL), "InternetGatewayDevice.ManagementServer.URL");
    char buf[64];
    EXPECT_EQ(special_gpv_x(other, CWMP_SPECIAL_ACS_URL, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "http://igd.example/");
    // A getter's fault during a special read is refused, not sent.
    EXPECT_EQ(special_gpv_x(other, CWMP_SPECIAL_ACS_USERNAME, buf, sizeof buf), -1);
    EXPECT_TRUE(log.has("Fault already sent"));
    EXPECT_EQ(other->fault_sent, 0);
    // Not in this tree: no handler, no transaction hook.
    g_tx_calls = 0;
    cwmp_register_handler(other, CWMP_HANDLER_BEGIN_TRANSACTION, tx_begin);
    EXPECT_EQ(special_spv(other, CWMP_SPECIAL_PARAMETER_KEY, "x", 1), -1);
    EXPECT_EQ(g_tx_calls.load(), 0);
    EXPECT_TRUE(log.has("Special parameter InternetGatewayDevice.ManagementServer.ParameterKey not found in tree"));
    cwmp_delete(other);
}

TEST_F(Special, ReadsAreCutToTheBuffer)
{
    nvram_set("4503", "http://acs.example.net/a/very/long/path/of/the/acs");
    build();
    char small[16];
    EXPECT_EQ(special_gpv_x(e, CWMP_SPECIAL_ACS_URL, small, sizeof small), 0);
    EXPECT_EQ(strlen(small), 15u);
    EXPECT_STREQ(small, "http://acs.exam");
}

TEST_F(Special, WritesInATransaction)
{
    build();
    cwmp_register_handler(e, CWMP_HANDLER_BEGIN_TRANSACTION, tx_begin);
    cwmp_register_handler(e, CWMP_HANDLER_COMMIT_TRANSACTION, tx_commit);
    cwmp_register_handler(e, CWMP_HANDLER_ROLLBACK_TRANSACTION, tx_rollback);
    g_tx_calls = 0;
    g_commit_result = 0;
    EXPECT_EQ(special_spv(e, CWMP_SPECIAL_PARAMETER_KEY, "key-1", 1), 0);
    EXPECT_STREQ(nvram_get("4509"), "key-1");
    EXPECT_EQ(g_tx_calls.load(), 2);
    g_commit_result = 1;
    EXPECT_EQ(special_spv(e, CWMP_SPECIAL_PARAMETER_KEY, "key-2", 1), -1) << "a failed commit fails the write";
    // ProvisioningCode's setter is set_pvalue; cpe_special_spv refuses any
    // node but ParameterKey: a handler below 0 rolls back.
    g_tx_calls = 0;
    g_commit_result = 0;
    uint16_t id = special_getpid(e, CWMP_SPECIAL_PROVISIONING_CODE);
    ASSERT_NE(id, 0);
    EXPECT_EQ(cpe::cpe_special_spv(e, id, "Device.DeviceInfo.ProvisioningCode", "x"), -1);
    EXPECT_EQ(special_spv(e, CWMP_SPECIAL_NAT_DETECTED, "true", 1), -1);
    EXPECT_GE(g_tx_calls.load(), 100) << "rolled back";
}

TEST_F(Special, AcsUrlChangeRaisesBootstrap)
{
    nvram_set("4503", "http://127.0.0.1:1/acs");
    build();
    char current[256];
    ASSERT_EQ(special_gpv_x(e, CWMP_SPECIAL_ACS_URL, current, sizeof current), 0);
    EXPECT_STREQ(current, "http://127.0.0.1:1/acs");
    // Rewriting the same URL changes nothing.
    EXPECT_EQ(special_spv(e, CWMP_SPECIAL_ACS_URL, current, 0), 0);
    EXPECT_EQ(events_present(e), 0u);
    EXPECT_EQ(cwmp_sched_when(e).sec, 0u);
    // A new one raises BOOTSTRAP and schedules a session.
    e->retry_count = 1; // keeps the scheduled session from running here
    EXPECT_EQ(special_spv(e, CWMP_SPECIAL_ACS_URL, "http://127.0.0.1:2/acs", 0), 0);
    EXPECT_EQ(events_present(e), uint32_t(CWMP_EVENT_BOOTSTRAP));
    EXPECT_STREQ(nvram_get("4503"), "http://127.0.0.1:2/acs");
    EXPECT_TRUE(log.has("Session is retrying"));
    e->retry_count = 0;
}

TEST(PeriodicPhase, FirstDelayKeepsThePhaseOfTheReferenceTime)
{
    struct Case {
        int64_t reference, now;
        uint32_t interval, expected;
    } cases[] = {
        {10 * 3600 + 15 * 60, 12 * 3600 + 20 * 60, 3600, 55 * 60}, // next quarter past
        {10 * 3600 + 15 * 60, 9 * 3600, 3600, 15 * 60},            // reference in the future
        {1000, 1000 + 7 * 300, 300, 0},                            // now on the phase: at once
        {0, 1700000001, 1, 0},
        {0, 5, 4294967295u, 4294967290u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(periodic_first_delay(c.reference, c.now, c.interval), c.expected);
    }
}

TEST_F(Special, PeriodicArmsFromTheThreeParameters)
{
    nvram_set("4506", "1");
    nvram_set("4507", "3600");
    nvram_set("4508", "2020-01-01T00:07:00Z");
    build();
    ASSERT_EQ(periodic_install(e), 0);
    ASSERT_GE(e->periodic_slot.load(), 0);
    EXPECT_EQ(e->periodic_interval_ms.load(), 3600000u);
    sys_time now;
    get_sys_time(&now);
    uint32_t expect = now.sec + periodic_first_delay(1577837220, now.sec, 3600);
    uint32_t due = cwmp_sched_when(e).sec;
    EXPECT_TRUE(due + 1 >= expect && due <= expect + 1) << due << " vs " << expect;

    // Disarming values.
    for (const char* off : {"false", "0", ""}) {
        SCOPED_TRACE(off);
        nvram_set("4506", off);
        EXPECT_EQ(periodic_schedule(e), 0);
        EXPECT_EQ(e->periodic_slot.load(), -1);
        EXPECT_EQ(cwmp_sched_when(e).sec, 0u);
    }
    nvram_set("4506", "1"); // the store keeps booleans as numbers: "true" would read false
    nvram_set("4507", "0");
    EXPECT_EQ(periodic_schedule(e), 0);
    EXPECT_EQ(e->periodic_slot.load(), -1) << "interval 0 schedules nothing";
    nvram_set("4507", "60");
    nvram_set("4508", "not a time");
    EXPECT_EQ(periodic_schedule(e), -1);
    EXPECT_TRUE(log.has("Invalid PeriodicTime dateTime format: not a time"));
    EXPECT_EQ(e->periodic_slot.load(), -1);
    nvram_set("4508", "");
    EXPECT_EQ(periodic_schedule(e), 0) << "an empty time reads as 0001-01-01T00:00:00Z";
    EXPECT_GE(e->periodic_slot.load(), 0);
    periodic_stop(e);
    EXPECT_EQ(e->periodic_slot.load(), -1);
    EXPECT_EQ(cwmp_sched_when(e).sec, 0u);
}

TEST_F(Special, IntervalSetOnTheSessionThreadReschedules)
{
    nvram_set("4506", "1");
    nvram_set("4507", "86400");
    nvram_set("4508", "");
    build();
    e->retry_count = 1; // periodic jobs that come due start no session here
    auto due = [&] {
        int slot = e->periodic_slot.load();
        return slot >= 0 ? e->sched.jobs[slot].sec : 0u;
    };
    ASSERT_EQ(periodic_install(e), 0);
    uint32_t first = due();
    ASSERT_NE(first, 0u);
    OnSchedulerThread set;
    set.fn = [](cwmp_engine* engine) { return special_spv(engine, CWMP_SPECIAL_PERIODIC_INTERVAL, "7", 0); };
    EXPECT_EQ(set.run(e), 0);
    EXPECT_TRUE(log.has("INTERVAL SET"));
    EXPECT_STREQ(nvram_get("4507"), "7");
    EXPECT_EQ(e->periodic_interval_ms.load(), 7000u);
    sys_time now;
    get_sys_time(&now);
    uint32_t second = due();
    if (second != 0) { // 0: it came due at once and already ran
        EXPECT_LT(second, first);
        EXPECT_LE(second, now.sec + 7);
    }

    // The job raises PERIODIC and schedules the next one an interval on.
    periodic_stop(e);
    events_clear(e, CWMP_EVENT_ALL);
    periodic_job(e, nullptr);
    EXPECT_EQ(events_present(e), uint32_t(CWMP_EVENT_PERIODIC));
    get_sys_time(&now);
    uint32_t next = due();
    EXPECT_TRUE(next >= now.sec + 6 && next <= now.sec + 7) << next - now.sec;
    periodic_stop(e);
    e->retry_count = 0;
}
