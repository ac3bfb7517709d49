// Engine object: hook slots, tree dispatch, transactions, by-id access and
// the session driver with its retry back-off.
// Covers: registration limits; every dispatch call with the node's own
// handler, with the default slot and with neither (error text and result),
// hooks 20/21 around SPV; the retry wait as a function (bounds for several
// policies, the k = 1 and m <= 0 cases, saturation, the seeded generator)
// and as read through the retry parameters; the synchronous driver with an
// injected sleep (series, cap at 50, veto, no events); the asynchronous
// driver on the scheduler thread with the clock moved (series, "Session is
// retrying", veto, a full scheduler table ending the series).
// Left out: the session loop itself (tests put their own loop in its place).
#include "cwmp/cwmp.h"
#include "cwmp/utils.h"
#include "cwmp_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace cwmp;
using qvtest::eventually;

namespace {

// Guards g_calls here and, further down, the lists of retry counts and hook calls. The
// asynchronous tests fill those from the scheduler thread while the test thread reads them.
std::mutex g_mtx;
std::vector<std::string> g_calls;

void call(const std::string& what)
{
    std::lock_guard<std::mutex> g(g_mtx);
    g_calls.push_back(what);
}

// Hands out a copy made under the lock, so a test can compare it while handlers go on recording.
std::vector<std::string> calls()
{
    std::lock_guard<std::mutex> g(g_mtx);
    return g_calls;
}

void reset_calls()
{
    std::lock_guard<std::mutex> g(g_mtx);
    g_calls.clear();
}

// Builds the key the expected call lists are written in: id 2 with "Device.Param" gives
// "2:Device.Param". A null name becomes "-", since a std::string must not be built from a null
// pointer.
std::string id_name(uint16_t id, const char* name) { return std::to_string(id) + ":" + (name ? name : "-"); }

// The value travels as text through cwmp_ret, and the return value is only a status. "gpv own"
// therefore expects 0, and the text itself is checked in ByIdAccess.
int gpv_param(cwmp_engine* e, uint16_t id, const char* name)
{
    call("gpv " + id_name(id, name));
    return cwmp_ret(e, "value of %s", name);
}
int spv_param(cwmp_engine*, uint16_t id, const char* name, const char* value)
{
    call("spv " + id_name(id, name) + "=" + value);
    return 1;
}
int table_exists(cwmp_engine*, uint16_t id, const char* name)
{
    call("exists " + id_name(id, name));
    return 1;
}
// The result depends on the index, so one number shows both that n was passed in and that this
// handler's result came out: n = 2 gives 12.
int table_inumber(cwmp_engine*, uint16_t id, const char* name, uint16_t n)
{
    call("inumber " + id_name(id, name) + "#" + std::to_string(n));
    return n + 10;
}
int table_add(cwmp_engine*, uint16_t id, const char* name)
{
    call("add " + id_name(id, name));
    return 3;
}
// Differs from the -1 that a delete without any handler gives, so the two outcomes cannot be mixed
// up.
int table_delete(cwmp_engine*, uint16_t id, const char* name)
{
    call("delete " + id_name(id, name));
    return -2;
}
// The six default handlers return 21 to 26, one number each and none shared with a node's own
// handler, so the result alone tells which slot was used.
int default_gpv(cwmp_engine*, uint16_t id, const char* name)
{
    call("default-gpv " + id_name(id, name));
    return 21;
}
int default_spv(cwmp_engine*, uint16_t id, const char* name, const char*)
{
    call("default-spv " + id_name(id, name));
    return 22;
}
int default_exists(cwmp_engine*, uint16_t id, const char* name)
{
    call("default-exists " + id_name(id, name));
    return 23;
}
int default_inumber(cwmp_engine*, uint16_t id, const char* name, uint16_t)
{
    call("default-inumber " + id_name(id, name));
    return 24;
}
int default_add(cwmp_engine*, uint16_t id, const char* name)
{
    call("default-add " + id_name(id, name));
    return 25;
}
int default_delete(cwmp_engine*, uint16_t id, const char* name)
{
    call("default-delete " + id_name(id, name));
    return 26;
}
// The 99 of this hook and of after_spv must not reach the caller: TreeDispatch expects the
// setter's own 1 or 22 although both hooks ran around it.
int before_spv(cwmp_engine*, uint16_t id, const char* name, const char*)
{
    call("before " + id_name(id, name));
    return 99;
}
int after_spv(cwmp_engine*, uint16_t id, const char* name)
{
    call("after " + id_name(id, name));
    return 99;
}

// The handler columns of a node are plain integers, so the function's type is lost here. Only the
// column says how it is called: get and set on a parameter; exists, instance number, add and
// delete on a table. A handler in the wrong column compiles all the same.
template <typename F>
uintptr_t w(F* fn)
{
    return reinterpret_cast<uintptr_t>(fn);
}

// 1 Device, 2 Param (writable), 3 ROParam, 4 Table (writable) with 5 {i},
// 6 Special (special access), 7 ROTable with 8 {i}, 9 ManagementServer with
// the two retry parameters 10 and 11 (no handlers: the default GPV slot
// answers them).
std::vector<pattern_node> make_nodes()
{
    const uint16_t P = CWMP_PATTERN_PARAMETER, W = CWMP_PATTERN_WRITABLE, A = CWMP_PATTERN_ARRAY,
                   I = CWMP_PATTERN_INSTANCE, S = CWMP_PATTERN_SPECIAL;
    // A node's id is its position counted from 1. The third field is the parent's id and the
    // fourth that of the next sibling, with 0 for none: Table is 4, has parent 1 and goes on at 6,
    // while its {i} is 5 with parent 4. Inserting a row shifts the ids after it, in these links
    // and in the tests.
    return {
        {"Device", nullptr, 0, 0, 0, {0, 0, 0, 0}, 0, nullptr},
        {"Param", "string", 1, 3, uint16_t(P | W), {w(gpv_param), w(spv_param), 0, 0}, 0, nullptr},
        {"ROParam", "string", 1, 4, P, {0, 0, 0, 0}, 0, nullptr},
        {"Table", nullptr, 1, 6, uint16_t(A | W), {w(table_exists), w(table_inumber), w(table_add), w(table_delete)}, 0, nullptr},
        {"{i}", nullptr, 4, 0, uint16_t(I | W), {0, 0, 0, 0}, 0, nullptr},
        {"Special", "string", 1, 7, uint16_t(P | S), {w(gpv_param), w(spv_param), 0, 0}, 0, nullptr},
        {"ROTable", nullptr, 1, 9, A, {w(table_exists), w(table_inumber), w(table_add), w(table_delete)}, 0, nullptr},
        {"{i}", nullptr, 7, 0, I, {0, 0, 0, 0}, 0, nullptr},
        {"ManagementServer", nullptr, 1, 0, 0, {0, 0, 0, 0}, 0, nullptr},
        {"CWMPRetryMinimumWaitInterval", "unsignedInt", 9, 11, P, {0, 0, 0, 0}, 0, nullptr},
        {"CWMPRetryIntervalMultiplier", "unsignedInt", 9, 0, P, {0, 0, 0, 0}, 0, nullptr},
    };
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_calls();
        e = cwmp_new();
        ASSERT_NE(e, nullptr);
        nodes = make_nodes();
        // The tree holds a bare pointer into the vector and the engine is given the address of the
        // tree. So nodes must not grow after this, and both must stay in place until TearDown has
        // deleted the engine.
        tree.nodes = nodes.data();
        tree.count = static_cast<uint16_t>(nodes.size());
        ASSERT_EQ(cwmp_open_pattern(e, &tree), 0);
    }
    void TearDown() override
    {
        cwmp_delete(e);
        // The sleep hook and the clock shift belong to the process, not to the engine, so without
        // these two resets the next test would inherit them.
        sys_set_sleep_hook(nullptr);
        qv_clock_reset();
    }
    // Valid for ids 1 to 11 only; 0 would wrap around to a huge index.
    const pattern_node* node(uint16_t id) { return &nodes[id - 1u]; }
    // Kept out of SetUp because many cases need these slots empty, to see what a dispatch call
    // does with no handler at all.
    void register_defaults()
    {
        cwmp_register_handler(e, CWMP_HANDLER_DEFAULT_GPV, default_gpv);
        cwmp_register_handler(e, CWMP_HANDLER_DEFAULT_SPV, default_spv);
        cwmp_register_handler(e, CWMP_HANDLER_DEFAULT_OBJECT_EXISTS, default_exists);
        cwmp_register_handler(e, CWMP_HANDLER_DEFAULT_INSTANCE_NUMBER, default_inumber);
        cwmp_register_handler(e, CWMP_HANDLER_DEFAULT_ADD_OBJECT, default_add);
        cwmp_register_handler(e, CWMP_HANDLER_DEFAULT_DELETE_OBJECT, default_delete);
    }
    qvtest::LogCapture log;
    cwmp_engine* e = nullptr;
    std::vector<pattern_node> nodes;
    pattern_tree tree{};
};

} // namespace

TEST_F(Engine, VersionAndHandlerSlots)
{
    EXPECT_STREQ(cwmp_get_version_string(), "3.2.3");
    EXPECT_EQ(cwmp_register_handler(e, CWMP_HANDLER_DEFAULT_GPV, default_gpv), 0);
    cwmp_hook before[CWMP_HANDLER_COUNT];
    // A byte copy of the whole table, taken after a valid registration, lets the test see that the
    // refused types 22 and -1 changed no slot.
    memcpy(before, e->handlers, sizeof before);
    EXPECT_EQ(cwmp_register_handler(e, 22, default_gpv), 1);
    EXPECT_EQ(cwmp_register_handler(e, -1, default_gpv), 1);
    EXPECT_TRUE(log.has("No handler slot for type 22"));
    EXPECT_EQ(0, memcmp(before, e->handlers, sizeof before));
    // 21 is the highest type that is accepted, one below the refused 22.
    EXPECT_EQ(cwmp_register_handler(e, 21, after_spv), 0);
}

TEST_F(Engine, TreeDispatch)
{
    struct Case {
        const char* name;
        // Whether the six default slots are filled for the case. With the same node, false shows
        // the error path and true the fallback: ROParam gives -1 and an error, or 21 from
        // default_gpv.
        bool defaults;
        // Runs later, inside the loop, once the slots are set. The lambdas capture by reference,
        // so they see the handler table as it is then.
        std::function<int()> run;
        int result;
        std::vector<std::string> calls;
        const char* error; // expected ERROR text, or nullptr
    } cases[] = {
        {"gpv own", false, [&] { return cwmp_get_parameter_value(e, node(2), "Device.Param"); }, 0,
         {"gpv 2:Device.Param"}, nullptr},
        {"gpv none", false, [&] { return cwmp_get_parameter_value(e, node(3), "Device.ROParam"); }, -1, {},
         "No GPV handler for parameter ROParam"},
        {"gpv default", true, [&] { return cwmp_get_parameter_value(e, node(3), "Device.ROParam"); }, 21,
         {"default-gpv 3:Device.ROParam"}, nullptr},
        {"gpv object", true, [&] { return cwmp_get_parameter_value(e, node(1), "Device."); }, 21,
         {"default-gpv 1:Device."}, nullptr},
        {"spv own", false, [&] { return cwmp_set_parameter_value(e, node(2), "Device.Param", "v"); }, 1,
         {"before 2:Device.Param", "spv 2:Device.Param=v", "after 2:Device.Param"}, nullptr},
        {"spv special access", false, [&] { return cwmp_set_parameter_value(e, node(6), "Device.Special", "s"); }, 1,
         {"before 6:Device.Special", "spv 6:Device.Special=s", "after 6:Device.Special"}, nullptr},
        {"spv read-only none", false, [&] { return cwmp_set_parameter_value(e, node(3), "Device.ROParam", "v"); },
         -1, {}, "No SPV handler for parameter ROParam"},
        {"spv read-only default", true,
         [&] { return cwmp_set_parameter_value(e, node(3), "Device.ROParam", "v"); }, 22,
         {"before 3:Device.ROParam", "default-spv 3:Device.ROParam", "after 3:Device.ROParam"}, nullptr},
        {"exists instance", false, [&] { return cwmp_object_exists(e, node(5), "Device.Table.4."); }, 1,
         {"exists 5:Device.Table.4."}, nullptr},
        {"exists not instance", false, [&] { return cwmp_object_exists(e, node(4), "Device.Table."); }, 0, {},
         "No object exists handler for Table"},
        {"exists default", true, [&] { return cwmp_object_exists(e, node(4), "Device.Table."); }, 23,
         {"default-exists 4:Device.Table."}, nullptr},
        {"inumber own", false, [&] { return cwmp_object_instance_number(e, node(4), "Device.Table.", 2); }, 12,
         {"inumber 4:Device.Table.#2"}, nullptr},
        {"inumber not table", false, [&] { return cwmp_object_instance_number(e, node(5), "x", 1); }, 0, {},
         "No instance number handler for object {i}"},
        {"add own", false, [&] { return cwmp_add_object(e, node(4), "Device.Table."); }, 3,
         {"add 4:Device.Table."}, nullptr},
        {"add read-only none", false, [&] { return cwmp_add_object(e, node(7), "Device.ROTable."); }, 0, {},
         "No Add Object Handler set for object ROTable"},
        {"add read-only default", true, [&] { return cwmp_add_object(e, node(7), "Device.ROTable."); }, 25,
         {"default-add 7:Device.ROTable."}, nullptr},
        {"delete own", false, [&] { return cwmp_delete_object(e, node(4), "Device.Table.1."); }, -2,
         {"delete 4:Device.Table.1."}, nullptr},
        {"delete read-only none", false, [&] { return cwmp_delete_object(e, node(7), "Device.ROTable.1."); }, -1,
         {}, "No Delete handler for object ROTable"},
        {"delete read-only default", true, [&] { return cwmp_delete_object(e, node(7), "Device.ROTable.1."); },
         26, {"default-delete 7:Device.ROTable.1."}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the case before registered. The two SPV hooks go back in for every case, so
        // "spv read-only none" with its empty call list also shows that no hook runs when there is
        // no setter.
        memset(e->handlers, 0, sizeof e->handlers);
        cwmp_register_handler(e, CWMP_HANDLER_BEFORE_SPV, before_spv);
        cwmp_register_handler(e, CWMP_HANDLER_AFTER_SPV, after_spv);
        if (c.defaults)
            register_defaults();
        reset_calls();
        log.clear();
        char sink[64];
        // A place for the text of a getter that answers through cwmp_ret. The buffer lives for one
        // round of the loop only, so the pointer is cleared after the call, or the engine would
        // keep a dangling one.
        e->capture = sink;
        e->capture_size = sizeof sink;
        e->capture_len = 0;
        EXPECT_EQ(c.run(), c.result);
        e->capture = nullptr;
        EXPECT_EQ(calls(), c.calls);
        if (c.error) {
            // The leading "]: " ties the text to the start of the message, right after the log's
            // source position, and the count asks for exactly one such line.
            EXPECT_EQ(log.count(std::string("]: ") + c.error), 1u);
        } else {
            EXPECT_EQ(log.count("ERROR ["), 0u);
        }
    }
}

// The fixture registers no hooks, so slots 20 and 21 are empty: the setter must still run, and its
// call is the only one recorded.
TEST_F(Engine, SpvWithoutSurroundingHooks)
{
    EXPECT_EQ(cwmp_set_parameter_value(e, node(2), "Device.Param", "x"), 1);
    EXPECT_EQ(calls(), (std::vector<std::string>{"spv 2:Device.Param=x"}));
}

namespace {

// Any value other than 0 would do. 0 is what a missing handler gives, so 5 proves that the
// handler's own result is passed on.
int begin_tx(cwmp_engine*) { return 5; }

} // namespace

TEST_F(Engine, Transactions)
{
    // A missing transaction handler is no failure: each of the three calls returns 0 and leaves a
    // log line at INFO, not ERROR.
    EXPECT_EQ(cwmp_begin_transaction(e), 0);
    EXPECT_EQ(cwmp_commit_transaction(e), 0);
    EXPECT_EQ(cwmp_rollback_transaction(e), 0);
    EXPECT_TRUE(log.has("INFO [cwmp.cpp:"));
    EXPECT_TRUE(log.has("]: Begin Transaction handler is not set"));
    EXPECT_TRUE(log.has("]: Commit Transaction handler is not set"));
    EXPECT_TRUE(log.has("]: Rollback Transaction handler is not set"));
    cwmp_register_handler(e, CWMP_HANDLER_BEGIN_TRANSACTION, begin_tx);
    EXPECT_EQ(cwmp_begin_transaction(e), 5);
}

TEST_F(Engine, ByIdAccess)
{
    char out[64];
    EXPECT_EQ(cwmp_gpv_byid(e, 2, out, sizeof out), 0);
    EXPECT_STREQ(out, "value of Device.Param");
    EXPECT_TRUE(log.has("Flatted param 2 -> Device.Param"));
    // The engine writes the value through a pointer to the caller's buffer. It must be null again
    // afterwards, or a later getter would write into memory that is gone.
    EXPECT_EQ(e->capture, nullptr) << "capture left set";
    // Nine bytes hold eight characters and the terminator, so "value of Device.Param" is cut to
    // "value of". The cut is not reported: the result is still 0.
    char small[9];
    EXPECT_EQ(cwmp_gpv_byid(e, 2, small, sizeof small), 0);
    EXPECT_STREQ(small, "value of");
    // 0 is no node at all, and 9 is ManagementServer, an object without a value. Both give -1.
    EXPECT_EQ(cwmp_gpv_byid(e, 0, out, sizeof out), -1);
    EXPECT_EQ(cwmp_gpv_byid(e, 9, out, sizeof out), -1);
    reset_calls();
    EXPECT_EQ(cwmp_spv_byid(e, 6, "z"), 1);
    EXPECT_EQ(calls(), (std::vector<std::string>{"spv 6:Device.Special=z"}));
    EXPECT_EQ(cwmp_spv_byid(e, 100, "z"), -1);
    // The buffer needs room for the longest name and its terminator. An instance node keeps the
    // literal {i} in its path, as an id says nothing about which instance is meant.
    char name[PATTERN_NAME_MAX + 1];
    EXPECT_STREQ(pattern_flat(e, node(5), name), "Device.Table.{i}");
}

// ---- retry wait ---------------------------------------------------------------

TEST(RetryWait, LiesWithinTheBackOffBounds)
{
    // The first two fields go in; eff_m and k are what they should count as. A minimum of 0 or
    // less counts as 1, and k is the multiplier divided by 1000 in whole numbers, at least 1: 2500
    // gives 2, 999 gives 1 and 65535 gives 65.
    struct Policy {
        int m;
        int multiplier;
        long long eff_m;
        long long k;
    } policies[] = {
        {5, 2000, 5, 2}, {1, 1000, 1, 1}, {10, 3000, 10, 3}, {0, 2000, 1, 2}, {-5, 2500, 1, 2},
        {5, 1500, 5, 1}, {5, 999, 5, 1}, {60, 65535, 60, 65},
    };
    sys_srandom(1234);
    for (const Policy& p : policies) {
        for (int count : {1, 2, 3, 7, 10, 11, 50}) {
            SCOPED_TRACE("m=" + std::to_string(p.m) + " multiplier=" + std::to_string(p.multiplier) +
                         " count=" + std::to_string(count));
            // The wait lies between m * k^(n-1) and m * k^n, and n stops growing at 10. With m = 5
            // and k = 2, count 3 gives 20 to 40, and counts 10, 11 and 50 share the same bounds.
            int n = count > 10 ? 10 : count;
            // Floating point because the bounds outgrow the integer types: 60 * 65^10 is about
            // 8e19, beyond a 64-bit integer.
            long double lo = p.eff_m, hi = p.eff_m;
            for (int i = 1; i < n; ++i)
                lo *= p.k;
            hi = lo * p.k;
            std::set<int> seen;
            for (int i = 0; i < 200; ++i) {
                int wv = cwmp_retry_wait_value(p.m, p.multiplier, count);
                seen.insert(wv);
                // The wait is an int and saturates, so both bounds are clipped to INT_MAX before
                // comparing.
                EXPECT_GE(wv, static_cast<long double>(std::min<long double>(lo, INT_MAX)));
                EXPECT_LE(wv, static_cast<long double>(std::min<long double>(hi, INT_MAX)));
            }
            if (p.k == 1) {
                EXPECT_EQ(seen.size(), 1u) << "k = 1 gives exactly m";
            } else if (lo < INT_MAX) {
                // Skipped once the lower bound has reached INT_MAX, since both bounds are then
                // clipped to the same value and no spread is left.
                EXPECT_GT(seen.size(), 1u) << "no jitter";
            }
        }
    }
}

TEST(RetryWait, DefaultsAndSeededGenerator)
{
    // First retry 5..10 s, second 10..20 s, tenth and later 2560..5120 s.
    for (int i = 0; i < 50; ++i) {
        int a = cwmp_retry_wait_value(5, 2000, 1);
        EXPECT_TRUE(a >= 5 && a <= 10) << a;
        int b = cwmp_retry_wait_value(5, 2000, 2);
        EXPECT_TRUE(b >= 10 && b <= 20) << b;
        // Count 40 is treated as 10, so the bounds are 5 * 2^9 = 2560 and 5 * 2^10 = 5120.
        int c = cwmp_retry_wait_value(5, 2000, 40);
        EXPECT_TRUE(c >= 2560 && c <= 5120) << c;
    }
    std::vector<int> first, second;
    sys_srandom(77);
    // Count 10 has the widest range, 2560 to 5120, so two equal series of twenty values can hardly
    // come about by chance.
    for (int i = 0; i < 20; ++i)
        first.push_back(cwmp_retry_wait_value(5, 2000, 10));
    sys_srandom(77);
    for (int i = 0; i < 20; ++i)
        second.push_back(cwmp_retry_wait_value(5, 2000, 10));
    EXPECT_EQ(first, second);
}

namespace {

// The texts that answer_retry_parameters gives out for the two retry parameters. In an
// asynchronous test they must be set before the series starts, because the scheduler thread may
// read them without a lock.
std::string g_min_wait_text;
std::string g_multiplier_text;

// Meant for the default GPV slot, which is asked because nodes 10 and 11 have no handler of their
// own. Any other name is answered with -1, as unreadable.
int answer_retry_parameters(cwmp_engine* e, uint16_t, const char* name)
{
    std::string n = name;
    if (n.find("CWMPRetryMinimumWaitInterval") != std::string::npos)
        return cwmp_rets(e, g_min_wait_text.c_str());
    if (n.find("CWMPRetryIntervalMultiplier") != std::string::npos)
        return cwmp_rets(e, g_multiplier_text.c_str());
    return -1;
}

} // namespace

TEST_F(Engine, RetryWaitReadsTheRetryParameters)
{
    // Unreadable: the defaults 5 and 2000.
    for (int i = 0; i < 20; ++i) {
        int wv = cwmp_retry_wait(e, 1);
        EXPECT_TRUE(wv >= 5 && wv <= 10) << wv;
    }
    cwmp_register_handler(e, CWMP_HANDLER_DEFAULT_GPV, answer_retry_parameters);
    // A value that is no number, or 0 (what the agent answers for a key that
    // was never written), takes its default: minimum wait 5, multiplier 2000.
    struct Case {
        const char* m;
        const char* k;
        // The count shows which bounds apply. "3" with multiplier "0" falls back to 2000, so k is
        // 2 and count 2 gives 6 to 12. "7" with "1999" has k = 1 and stays at exactly 7, even for
        // count 5.
        int count;
        int low;
        int high;
    } cases[] = {
        {"7", "1000", 3, 7, 7},
        {"7", "1999", 5, 7, 7},
        {"3", "500", 2, 3, 3}, // a multiplier below 1000 still counts as 1000
        {"0", "1000", 2, 5, 5},
        {"abc", "1000", 1, 5, 5},
        {"", "1000", 1, 5, 5},
        {"3", "0", 2, 6, 12},
        {"3", "", 1, 3, 6},
        {"3", "x1000", 1, 3, 6},
        {"000000000000000123", "1000", 1, 5, 5}, // read as 15 characters: "000...0" is 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.m) + "/" + c.k);
        g_min_wait_text = c.m;
        g_multiplier_text = c.k;
        for (int i = 0; i < 20; ++i) {
            int wv = cwmp_retry_wait(e, c.count);
            EXPECT_GE(wv, c.low);
            EXPECT_LE(wv, c.high);
        }
    }
}

// ---- session driver -----------------------------------------------------------

namespace {

// The call counters are atomic because the asynchronous tests poll them while the scheduler thread
// runs the loop.
std::atomic<int> g_loop_calls{0};
std::atomic<int> g_fail_first{0};
std::vector<int> g_loop_retry_counts;
// Has no lock, unlike the other lists: it is filled on the test's own thread by the synchronous
// driver, and an asynchronous series is expected to leave it empty.
std::vector<uint64_t> g_sleeps;
std::vector<std::pair<int, int>> g_retry_hook_calls;
int g_retry_veto = 0;

// Takes the place of the session loop and notes the retry count it finds on entry, so a test can
// check that the driver raises the count before each new attempt.
int failing_loop(cwmp_engine* e)
{
    {
        std::lock_guard<std::mutex> g(g_mtx);
        g_loop_retry_counts.push_back(e->retry_count.load());
    }
    // Calls are numbered from 1: with g_fail_first at 4, calls 1 to 4 fail and the fifth succeeds.
    int n = ++g_loop_calls;
    return n <= g_fail_first.load() ? -1 : 0;
}

// Returns at once, so a series whose waits add up to minutes runs without delay while the
// requested milliseconds are kept for checking.
void record_sleep(uint64_t ms) { g_sleeps.push_back(ms); }

int retry_hook(cwmp_engine*, int count, int status)
{
    std::lock_guard<std::mutex> g(g_mtx);
    g_retry_hook_calls.emplace_back(count, status);
    // Any value other than 0 is a veto that ends the retry series.
    return g_retry_veto;
}

class Driver : public Engine {
protected:
    void SetUp() override
    {
        // Must come first, since it creates the engine that the lines below change.
        Engine::SetUp();
        g_loop_calls = 0;
        g_fail_first = 0;
        g_loop_retry_counts.clear();
        g_sleeps.clear();
        g_retry_hook_calls.clear();
        g_retry_veto = 0;
        e->session_loop = failing_loop;
        // Something to deliver: with no event pending the driver skips the session and never calls
        // the loop.
        e->events = 1;
        cwmp_register_handler(e, CWMP_HANDLER_SESSION_RETRY, retry_hook);
        sys_set_sleep_hook(record_sleep);
    }
    std::vector<int> loop_counts()
    {
        std::lock_guard<std::mutex> g(g_mtx);
        return g_loop_retry_counts;
    }
    std::vector<std::pair<int, int>> hook_calls()
    {
        std::lock_guard<std::mutex> g(g_mtx);
        return g_retry_hook_calls;
    }
};

} // namespace

TEST_F(Driver, SynchronousSeriesWithInjectedSleep)
{
    g_fail_first = 4;
    e->acs_last_status = 0;
    EXPECT_EQ(cwmp_session(e), 0);
    EXPECT_EQ(g_loop_calls.load(), 5);
    EXPECT_EQ(loop_counts(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(e->retry_count.load(), 0);
    ASSERT_EQ(g_sleeps.size(), 4u);
    long long total = 0;
    for (size_t i = 0; i < g_sleeps.size(); ++i) {
        SCOPED_TRACE(i);
        // Sleep i belongs to retry i + 1 and lies between 5 * 2^i and 5 * 2^(i+1) seconds, for
        // example 20 to 40 for the third. The waits are random but always whole seconds, and their
        // sum must equal the total failure time.
        long long lo = 5LL << i, hi = 5LL << (i + 1);
        EXPECT_EQ(g_sleeps[i] % 1000, 0u);
        EXPECT_GE(static_cast<long long>(g_sleeps[i] / 1000), lo);
        EXPECT_LE(static_cast<long long>(g_sleeps[i] / 1000), hi);
        total += static_cast<long long>(g_sleeps[i] / 1000);
    }
    EXPECT_EQ(get_total_fail_time(), total);
    // With no status from the ACS the retry hook gets -1; RetryCountStopsAtFifty shows a real
    // status, 401, being passed on.
    EXPECT_EQ(hook_calls(), (std::vector<std::pair<int, int>>{{1, -1}, {2, -1}, {3, -1}, {4, -1}}));
    EXPECT_TRUE(log.has("]: Starting new session with ACS"));
    EXPECT_TRUE(log.has("]: Couldn't start CWMP session (attempt 0)"));
    EXPECT_TRUE(log.has("]: Retrying session with ACS (attempt 4)"));
    EXPECT_TRUE(log.has("]: Session with ACS ended successfully"));
    EXPECT_EQ(log.count("WARNING [cwmp.cpp:"), 4u);
    // The total failure wait stays until the next new session starts.
    e->events = 0;
    EXPECT_EQ(cwmp_session(e), 0);
    EXPECT_EQ(get_total_fail_time(), total);
}

TEST_F(Driver, RetryCountStopsAtFifty)
{
    g_fail_first = 60;
    e->acs_last_status = 401;
    EXPECT_EQ(cwmp_session(e), 0);
    auto hooks = hook_calls();
    ASSERT_EQ(hooks.size(), 60u);
    // The list starts at index 0, so entry 48 is the 49th failure. From the 50th on the count
    // stays at 50 but the series goes on, up to the success after 60 failures.
    EXPECT_EQ(hooks[48].first, 49);
    EXPECT_EQ(hooks[49].first, 50);
    EXPECT_EQ(hooks[59].first, 50);
    EXPECT_EQ(hooks[0].second, 401);
    EXPECT_EQ(e->retry_count.load(), 0);
}

TEST_F(Driver, VetoEndsTheSeries)
{
    g_fail_first = 100;
    g_retry_veto = 1;
    // The veto comes after the first failure and before any wait: one loop call, no sleep, the
    // loop's -1 as the result, and a count back at 0.
    EXPECT_EQ(cwmp_session(e), -1);
    EXPECT_EQ(g_loop_calls.load(), 1);
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(e->retry_count.load(), 0);
}

TEST_F(Driver, NoPendingEventNoSession)
{
    e->events = 0;
    // A count left over from earlier must be cleared although no loop runs, or the next session
    // would start as a retry.
    e->retry_count = 3;
    EXPECT_EQ(cwmp_session(e), 0);
    EXPECT_EQ(g_loop_calls.load(), 0);
    EXPECT_EQ(e->retry_count.load(), 0);
    EXPECT_TRUE(log.has("DEBUG [cwmp.cpp:"));
    EXPECT_TRUE(log.has("]: Skipping session - there is no events to deliver"));
}

TEST_F(Driver, AsynchronousSeriesOnTheSchedulerThread)
{
    g_fail_first = 2;
    // Waits of exactly 1000 s, so no retry comes before the clock is moved.
    g_min_wait_text = "1000";
    g_multiplier_text = "1000";
    cwmp_register_handler(e, CWMP_HANDLER_DEFAULT_GPV, answer_retry_parameters);
    ASSERT_GE(cwmp_session_async(e), 0);
    // First attempt failed: a retry job is pending and the series runs.
    ASSERT_TRUE(eventually([&] { return g_loop_calls.load() == 1 && cwmp_sched_when(e).sec != 0; }));
    EXPECT_EQ(e->retry_count.load(), 1);
    // While a retry is pending a further request is accepted with 0 but starts nothing, as the
    // loop counts 0, 1, 2 at the end confirm.
    EXPECT_EQ(cwmp_session_async(e), 0);
    EXPECT_TRUE(log.has("INFO [cwmp.cpp:"));
    EXPECT_TRUE(log.has("]: Session is retrying"));
    EXPECT_TRUE(g_sleeps.empty()) << "an asynchronous series never sleeps";

    EXPECT_EQ(get_total_fail_time(), 1000);
    // One second past the wait of 1000. Moving the clock alone does not rouse a sleeping scheduler
    // thread, so it is woken to look at the time again.
    qv_clock_shift_wall(1001);
    sched_wake(e);
    ASSERT_TRUE(eventually([&] { return g_loop_calls.load() == 2 && cwmp_sched_when(e).sec != 0; }));
    EXPECT_EQ(e->retry_count.load(), 2);
    qv_clock_shift_wall(1001);
    sched_wake(e);
    ASSERT_TRUE(log.wait_for("Session with ACS ended successfully"));
    ASSERT_TRUE(eventually([&] { return e->retry_count.load() == 0; }));
    EXPECT_EQ(loop_counts(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(cwmp_sched_when(e).sec, 0u);
}

TEST_F(Driver, AsynchronousVetoLeavesNoJob)
{
    g_fail_first = 100;
    g_retry_veto = 1;
    ASSERT_GE(cwmp_session_async(e), 0);
    ASSERT_TRUE(log.wait_for("Async session starting returns -1"));
    EXPECT_EQ(e->retry_count.load(), 0); // set before the job logs its result
    // A time of 0 means that no job is pending.
    EXPECT_EQ(cwmp_sched_when(e).sec, 0u);
    EXPECT_EQ(g_loop_calls.load(), 1);
}

namespace {

int far_job(cwmp_engine*, void*) { return 0; }

// Fills the scheduler table from inside the session loop and then fails, so the driver finds no
// room for its retry job. The jobs lie an hour ahead and so keep their places for the rest of the
// test.
int filling_loop(cwmp_engine* e)
{
    ++g_loop_calls;
    while (cwmp_sched(e, 3600ull * 1000, far_job, nullptr) >= 0) {
    }
    return -1;
}

} // namespace

TEST_F(Driver, FullSchedulerTableEndsTheSeries)
{
    e->session_loop = filling_loop;
    ASSERT_GE(cwmp_session_async(e), 0);
    ASSERT_TRUE(log.wait_for("retry series ended"));
    ASSERT_TRUE(log.wait_for("Async session starting returns -1"));
    // The count must go back to 0 here. Otherwise later requests would be taken for part of a
    // running series that has no job left to continue it.
    EXPECT_EQ(e->retry_count.load(), 0);
    // A new request is not swallowed as "retrying": it meets the full table.
    log.clear();
    EXPECT_EQ(cwmp_session_async(e), -1);
    EXPECT_FALSE(log.has("Session is retrying"));
    EXPECT_TRUE(log.has("Sched table is overloaded"));
}
