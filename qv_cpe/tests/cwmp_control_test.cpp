// The device-control RPCs in sessions of the engine against the test ACS
// (every CPE message validated against the CWMP schema when the schema
// data is there), with recording hooks in place of the agent's reboot and
// factory reset.
// Covers: Reboot and FactoryReset answered, their hooks run once each on
// the scheduler thread after the session, "M Reboot" with its CommandKey
// (escaped) in the next Inform; refused with 9002 without their hooks and
// with 9001 "Device is upgrading" while the device cannot restart (nothing
// run, no event); a request without its element ending the session as
// failed; ScheduleInform with 0 (9003 "Invalid delay 0"), with 60 s (the
// clock moved: one session with "3 SCHEDULED" and "M ScheduleInform" and
// its CommandKey) and with the largest unsignedInt (waiting, not wrapped
// round to now).
// Shares the process root of cwmp_session_test.cpp.
#include "acs/cwmp_requests.h"
#include "cwmp/control.h"
#include "cwmp/sched.h"
#include "cwmp_session_support.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

using namespace qvtest;
using namespace cwmp;
using namespace qvtest::requests;
using qvtest::eventually;

namespace {

std::atomic<int> g_reboots{0};
std::atomic<int> g_resets{0};
std::atomic<int> g_in_session{-1};
std::atomic<int> g_upgrading{0};

int record_reboot(cwmp_engine* engine, void*)
{
    g_in_session = engine->in_session;
    ++g_reboots;
    return 0;
}

int record_reset(cwmp_engine* engine, void*)
{
    g_in_session = engine->in_session;
    ++g_resets;
    return 0;
}

int upgrading() { return g_upgrading; }

class Control : public AgentSession {
protected:
    void SetUp() override
    {
        g_reboots = 0;
        g_resets = 0;
        g_in_session = -1;
        g_upgrading = 0;
        cwmp_set_upgrading_function(upgrading);
    }
    void TearDown() override
    {
        cwmp_set_upgrading_function(nullptr);
        // Scheduled informs that never ran still hold their CommandKeys.
        if (e) {
            sem_lock(&e->sched.mtx);
            for (sched_job& job : e->sched.jobs) {
                if (job.function == schedule_inform_job) {
                    free(job.argument);
                    job = sched_job{};
                }
            }
            sem_unlock(&e->sched.mtx);
        }
        AgentSession::TearDown();
    }
    void hooks()
    {
        cwmp_register_handler(e, CWMP_HANDLER_REBOOT, record_reboot);
        cwmp_register_handler(e, CWMP_HANDLER_FACTORY_RESET, record_reset);
    }
    int session()
    {
        cwmp_event(e, CWMP_EVENT_CONNECTION_REQUEST, nullptr);
        return cwmp_session(e);
    }
    // A session on the scheduler thread, as the agent runs them; true when
    // it ended successfully.
    bool async_session()
    {
        size_t before = log.count("Session with ACS ended successfully");
        cwmp_event(e, CWMP_EVENT_CONNECTION_REQUEST, nullptr);
        if (cwmp_session_async(e) < 0)
            return false;
        return eventually([&] { return log.count("Session with ACS ended successfully") > before; });
    }
    std::vector<Json> answers()
    {
        std::vector<Json> out;
        auto all = requests();
        expect_all_valid(all);
        for (const auto& r : all)
            if (method(r) != "Inform" && !r["body"].s.empty())
                out.push_back(r);
        return out;
    }
    std::vector<Json> informs() { return with_method(requests(), "Inform"); }
    static std::string fault(const Json& r)
    {
        return method(r) + " " + text(r["body"].s, "FaultCode") + " " + text(r["body"].s, "FaultString");
    }
    std::vector<std::string> stored_events()
    {
        std::vector<std::string> out;
        ddb_entry c;
        for (ddb_entry* x = ddb_begin(&e->ddb, &c); x; x = ddb_next(&e->ddb, x))
            if (x->type == CWMP_DDB_MULTIPLE_EVENT)
                out.push_back(cwmp_event_row_at(x->data[0])->code + std::string("/") +
                              reinterpret_cast<char*>(x->data + 1));
        return out;
    }
};

} // namespace

TEST_F(Control, RebootAndFactoryResetRunTheirHooksAfterTheSession)
{
    start(script({{reboot("k&amp;&lt;1"), factory_reset()}, {}}));
    hooks();
    ASSERT_TRUE(async_session());
    auto a = answers();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0]["body"].s.find("<cwmp:RebootResponse></cwmp:RebootResponse>") != std::string::npos, true);
    EXPECT_EQ(method(a[1]), "FactoryResetResponse");
    // Both hooks are scheduler jobs: they run once the session is over.
    ASSERT_TRUE(eventually([] { return g_reboots == 1 && g_resets == 1; }));
    EXPECT_EQ(g_in_session.load(), 0);
    EXPECT_EQ(stored_events(), std::vector<std::string>{"M Reboot/k&<1"});
    EXPECT_TRUE(log.has("Command Key=k&<1"));

    ASSERT_TRUE(async_session());
    auto inf = informs();
    ASSERT_EQ(inf.size(), 2u);
    EXPECT_EQ(texts(inf[1]["body"].s, "EventCode"), (std::vector<std::string>{"6 CONNECTION REQUEST", "M Reboot"}));
    EXPECT_EQ(texts(inf[1]["body"].s, "CommandKey"), (std::vector<std::string>{"", "k&amp;&lt;1"}));
    EXPECT_TRUE(stored_events().empty()) << "settled by the InformResponse";
    EXPECT_EQ(g_reboots.load(), 1);
}

TEST_F(Control, RefusedWithoutHooksAndWhileUpgrading)
{
    start(script({{reboot("a"), factory_reset()}, {reboot("b"), factory_reset(), schedule_inform("5", "c")}}));
    ASSERT_EQ(session(), 0);
    hooks();
    g_upgrading = 1;
    ASSERT_EQ(session(), 0);
    auto a = answers();
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(fault(a[0]), "Fault 9002 No reboot handler found");
    EXPECT_EQ(fault(a[1]), "Fault 9002 No factory reset handler found");
    EXPECT_EQ(fault(a[2]), "Fault 9001 Device is upgrading");
    EXPECT_EQ(fault(a[3]), "Fault 9001 Device is upgrading");
    EXPECT_EQ(method(a[4]), "ScheduleInformResponse") << "the session goes on";
    EXPECT_TRUE(log.has("No reboot handler!"));
    // Nothing was run or promised.
    usleep(200000);
    EXPECT_EQ(g_reboots.load(), 0);
    EXPECT_EQ(g_resets.load(), 0);
    EXPECT_TRUE(stored_events().empty());
}

TEST_F(Control, ARequestWithoutItsElementFailsTheSession)
{
    start(script({{"<cwmp:Reboot></cwmp:Reboot>"}}));
    hooks();
    cwmp_event(e, CWMP_EVENT_CONNECTION_REQUEST, nullptr);
    ASSERT_GE(cwmp_session_async(e), 0);
    ASSERT_TRUE(log.wait_for("Failed to establish connection with ACS (retry after"));
    EXPECT_TRUE(answers().empty()) << "no answer to a request it could not read";
    EXPECT_EQ(g_reboots.load(), 0);
}

TEST_F(Control, ScheduleInformAfterItsDelay)
{
    sys_time before;
    get_sys_time(&before);
    start(script({{schedule_inform("0", "z"), schedule_inform("60", "k&amp;1"), schedule_inform("-5", "m"),
                   schedule_inform("4294967295", "far")},
                  {}}));
    ASSERT_EQ(session(), 0);
    auto a = answers();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(fault(a[0]), "Fault 9003 Invalid delay 0");
    EXPECT_EQ(method(a[1]), "ScheduleInformResponse");
    EXPECT_EQ(fault(a[2]), "Fault 9003 Invalid delay 0");
    EXPECT_EQ(method(a[3]), "ScheduleInformResponse");
    // Two jobs wait: the nearer one 60 s after the request was handled
    // (somewhere between the start and now), the other kept whole.
    sys_time now;
    get_sys_time(&now);
    sys_time due = cwmp_sched_when(e);
    EXPECT_GE(static_cast<long>(due.sec) - static_cast<long>(before.sec), 60);
    EXPECT_LE(static_cast<long>(due.sec) - static_cast<long>(now.sec), 60);
    EXPECT_EQ(informs().size(), 1u);

    qvtest::move_clock(61);
    ASSERT_TRUE(eventually([&] { return informs().size() == 2; }));
    ASSERT_TRUE(log.wait_for("Session with ACS ended successfully"));
    auto inf = informs();
    EXPECT_EQ(texts(inf[1]["body"].s, "EventCode"), (std::vector<std::string>{"3 SCHEDULED", "M ScheduleInform"}));
    EXPECT_EQ(texts(inf[1]["body"].s, "CommandKey"), (std::vector<std::string>{"", "k&amp;1"}));
    expect_all_valid(requests());
    // The far one waits (until the scheduler's last second, not wrapped
    // round to now).
    due = cwmp_sched_when(e);
    EXPECT_GE(due.sec, 4294967000u);
    qvtest::move_clock(-61);
}
