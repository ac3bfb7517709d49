/*
 * Sets up and tears down the engine record, routes calls on tree nodes to the agent's handlers,
 * and drives ACS sessions with their retries. A session request reaches cwmp_run_session, which
 * takes the session mutex, checks that events are pending and calls the engine's session_loop. A
 * failed attempt raises retry_count and waits, either asleep on the caller's thread or through a
 * scheduler job that enters the same function again. retry_count links those runs: it tells a
 * retry from a new series and keeps cwmp_session_async from scheduling a session beside a waiting
 * retry.
 */
#include "cwmp.h"

#include "modules/icmp_diag.h"
#include "modules/transfer_diag.h"

#include "utils.h"
#include "variables.h"

#include <climits>
#include <cstring>
#include <new>

namespace cwmp {

namespace {

// Process-wide rather than part of the engine record, so cwmp_init does not reset it. The total is
// cleared when a new series starts, not when one ends, so it can still be read afterwards.
std::atomic<int> g_total_fail_time{0};
std::atomic<int> g_connect_state{0};
std::atomic<int> g_QLX{0};

// Gives the log calls a printable text for a null or unnamed node, since a null pointer must not
// reach %s.
const char* node_name(const pattern_node* node)
{
    return node && node->name ? node->name : "";
}

// Reads one handler word as a function of type F. The meaning of a word depends on the kind of
// node, so callers test the node's flags first; a word read as the wrong kind would be called with
// the wrong signature.
template <typename F>
F node_word(const pattern_node* node, int word)
{
    return node ? reinterpret_cast<F>(node->handlers[word]) : nullptr;
}

uint64_t mul_sat(uint64_t a, uint64_t b)
{
    // Dividing first finds the overflow before it happens, and the test for a = 0 keeps the
    // division valid.
    if (a != 0 && b > UINT64_MAX / a)
        return UINT64_MAX;
    return a * b;
}

} // namespace

const char* cwmp_get_version_string() { return "3.2.3"; }

cwmp_engine* cwmp_new()
{
    cwmp_engine* engine = new (std::nothrow) cwmp_engine;
    if (!engine) {
        CWMP_ERROR("Could not allocate memory for cwmp object [%d bytes]", static_cast<int>(sizeof(cwmp_engine)));
        return nullptr;
    }
    // A failed cwmp_init has already undone its locks, so the record is deleted directly and
    // cwmp_cleanup is not needed.
    if (cwmp_init(engine) != 0) {
        delete engine;
        return nullptr;
    }
    return engine;
}

// Puts the record into its empty state, then creates the two locks, then starts the scheduler. The
// scheduler comes last because its thread may use the record and both locks as soon as it runs.
// Returns 0, or -1 with the locks made so far deleted.
int cwmp_init(cwmp_engine* engine)
{
    engine->in_session = 0;
    engine->retry_count = 0;
    engine->proto_version = 0;
    engine->acs_last_status = 0;
    engine->user_agent = nullptr;
    engine->capture = nullptr;
    engine->capture_size = 0;
    engine->capture_len = 0;
    engine->response_writer = nullptr;
    engine->events = 0;
    memset(engine->handlers, 0, sizeof engine->handlers);
    engine->tree = nullptr;
    engine->session_thread = pthread_t{};
    engine->mem_session = engine->mem_old = engine->mem_new = nullptr;
    // The driver calls the session through this pointer, so another session function can be put in
    // its place after cwmp_init.
    engine->session_loop = session_loop;
    engine->queue_count = 0;
    ddb_reset(&engine->ddb);
    engine->active_notify = 0;
    engine->variables = cwmp_variable_table{};
    memset(engine->periodic_saved, 0, sizeof engine->periodic_saved);
    engine->periodic_slot = -1;
    connreq_init();
    if (sem_init(&engine->session_mtx) != 0)
        return -1;
    if (sem_init(&engine->mem_mtx) != 0) {
        sem_delete(&engine->session_mtx);
        return -1;
    }
    // Marks the record as one that cwmp_cleanup has to undo; a failed scheduler start takes the
    // mark back below.
    engine->locks_ready = true;
    if (sched_init(engine) != 0) {
        CWMP_ERROR("Couldn't start the scheduler");
        sem_delete(&engine->mem_mtx);
        sem_delete(&engine->session_mtx);
        engine->locks_ready = false;
        return -1;
    }
    return 0;
}

// Does nothing on a record whose cwmp_init failed or that was cleaned before, so a second call is
// harmless. The mutexes go last because the steps before them may still need them.
void cwmp_cleanup(cwmp_engine* engine)
{
    if (!engine->locks_ready)
        return;
    // The accept and TR-111 threads schedule sessions and read the tree:
    // they end first; then the scheduler (a running session ends), and
    // only then is the tree detached.
    tr111_close(engine);
    connreq_fini(engine);
    sched_fini(engine);
    pattern_fini(engine);
    // After the scheduler thread ended: no session touches the image now.
    if (engine->ddb.fd > 0)
        cwmp_flush(engine);
    ddb_close(&engine->ddb);
    cwmp_variable_clean(engine);
    cwmp_que_clear(engine);
    engine->in_session = 0;
    cwmp_dealloc(engine);
    cwmp_dealloc(engine);
    sem_delete(&engine->mem_mtx);
    sem_delete(&engine->session_mtx);
    engine->locks_ready = false;
}

// Accepts nullptr. When called from a scheduler job, everything cwmp_cleanup covers is released,
// but the record and its two diagnostics records stay allocated.
void cwmp_delete(cwmp_engine* engine)
{
    if (!engine)
        return;
    // Asked before cwmp_cleanup, because sched_fini ends the scheduler whose thread is compared
    // here.
    bool from_job = thread_isself(&engine->sched.thread);
    cwmp_cleanup(engine);
    if (from_job) {
        // The scheduler thread still reads the record after this job returns;
        // the record is left allocated for it.
        CWMP_WARNING("Engine deleted from a scheduled job; its record is kept");
        return;
    }
    tr143_icmp_free(engine);
    tr143_transfer_free(engine);
    delete engine;
}

void cwmp_set_http_user_agent(cwmp_engine* engine, const char* text) { engine->user_agent = text; }

int cwmp_register_handler(cwmp_engine* engine, int slot, cwmp_hook function)
{
    if (slot < 0 || slot >= CWMP_HANDLER_COUNT) {
        CWMP_ERROR("No handler slot for type %d", slot);
        return 1;
    }
    // A nullptr function empties the slot, and the callers then take their path for a missing
    // hook.
    engine->handlers[slot] = function;
    return 0;
}

int cwmp_open_pattern(cwmp_engine* engine, pattern_tree* tree)
{
    pattern_up(engine, tree);
    cwmp_acs_url_install(engine);
    cwmp_connreq_reload(engine);
    return 0;
}

// ---- tree dispatch ----------------------------------------------------------

int cwmp_object_exists(cwmp_engine* engine, const pattern_node* node, const char* name)
{
    // Whether an instance exists is answered by its table: dp_add_array stores the exists handler
    // on the table node, so the parent of the "{i}" node is asked. Other nodes go straight to the
    // default slot. With no handler at all, the answer is 0.
    pattern_exists_fn fn = nullptr;
    if (node && (node->flags & CWMP_PATTERN_INSTANCE))
        fn = node_word<pattern_exists_fn>(pattern_getparent(engine, node), PATTERN_EXISTS);
    if (!fn)
        fn = cwmp_hook_get<pattern_exists_fn>(engine, CWMP_HANDLER_DEFAULT_OBJECT_EXISTS);
    if (!fn) {
        CWMP_ERROR("No object exists handler for %s", node_name(node));
        return 0;
    }
    return fn(engine, pattern_getid(engine, node), name);
}

int cwmp_object_instance_number(cwmp_engine* engine, const pattern_node* node, const char* name, uint16_t n)
{
    pattern_inumber_fn fn = nullptr;
    // Unlike the exists handler, this one is read from the node itself, which must be the table
    // and not its "{i}" level.
    if (node && (node->flags & CWMP_PATTERN_ARRAY))
        fn = node_word<pattern_inumber_fn>(node, PATTERN_INUMBER);
    if (!fn)
        fn = cwmp_hook_get<pattern_inumber_fn>(engine, CWMP_HANDLER_DEFAULT_INSTANCE_NUMBER);
    if (!fn) {
        CWMP_ERROR("No instance number handler for object %s", node_name(node));
        return 0;
    }
    return fn(engine, pattern_getid(engine, node), name, n);
}

int cwmp_get_parameter_value(cwmp_engine* engine, const pattern_node* node, const char* name)
{
    pattern_gpv_fn fn = nullptr;
    if (node && (node->flags & CWMP_PATTERN_PARAMETER))
        fn = node_word<pattern_gpv_fn>(node, PATTERN_GPV);
    if (!fn)
        fn = cwmp_hook_get<pattern_gpv_fn>(engine, CWMP_HANDLER_DEFAULT_GPV);
    if (!fn) {
        CWMP_ERROR("No GPV handler for parameter %s", node_name(node));
        return -1;
    }
    return fn(engine, pattern_getid(engine, node), name);
}

int cwmp_set_parameter_value(cwmp_engine* engine, const pattern_node* node, const char* name,
                             const char* value)
{
    pattern_spv_fn fn = nullptr;
    // The setter word is used only when the node is also writable or special. For a read-only
    // parameter the word may hold something else, such as the text stored by dp_add_static_param,
    // and the call goes to the default setter instead.
    if (node && (node->flags & CWMP_PATTERN_PARAMETER) &&
        (node->flags & (CWMP_PATTERN_WRITABLE | CWMP_PATTERN_SPECIAL)))
        fn = node_word<pattern_spv_fn>(node, PATTERN_SPV);
    if (!fn)
        fn = cwmp_hook_get<pattern_spv_fn>(engine, CWMP_HANDLER_DEFAULT_SPV);
    if (!fn) {
        CWMP_ERROR("No SPV handler for parameter %s", node_name(node));
        return -1;
    }
    uint16_t id = pattern_getid(engine, node);
    if (auto before = cwmp_hook_get<pattern_spv_fn>(engine, CWMP_HANDLER_BEFORE_SPV))
        before(engine, id, name, value);
    int rc = fn(engine, id, name, value);
    // Runs whatever the setter returned, so the hook cannot take its call as proof that the value
    // changed. It gets no result code either; the setter's own result goes to the caller.
    if (auto after = cwmp_hook_get<pattern_gpv_fn>(engine, CWMP_HANDLER_AFTER_SPV))
        after(engine, id, name);
    return rc;
}

int cwmp_add_object(cwmp_engine* engine, const pattern_node* node, const char* name)
{
    pattern_add_fn fn = nullptr;
    // A table without the writable or special flag, such as one from dp_add_static_array, does not
    // have its add word read; the default slot decides. With no handler the result is 0, whereas
    // cwmp_delete_object reports -1.
    if (node && (node->flags & CWMP_PATTERN_ARRAY) &&
        (node->flags & (CWMP_PATTERN_WRITABLE | CWMP_PATTERN_SPECIAL)))
        fn = node_word<pattern_add_fn>(node, PATTERN_ADD);
    if (!fn)
        fn = cwmp_hook_get<pattern_add_fn>(engine, CWMP_HANDLER_DEFAULT_ADD_OBJECT);
    if (!fn) {
        CWMP_ERROR("No Add Object Handler set for object %s", node_name(node));
        return 0;
    }
    return fn(engine, pattern_getid(engine, node), name);
}

int cwmp_delete_object(cwmp_engine* engine, const pattern_node* node, const char* name)
{
    pattern_delete_fn fn = nullptr;
    if (node && (node->flags & CWMP_PATTERN_ARRAY) &&
        (node->flags & (CWMP_PATTERN_WRITABLE | CWMP_PATTERN_SPECIAL)))
        fn = node_word<pattern_delete_fn>(node, PATTERN_DELETE);
    if (!fn)
        fn = cwmp_hook_get<pattern_delete_fn>(engine, CWMP_HANDLER_DEFAULT_DELETE_OBJECT);
    if (!fn) {
        CWMP_ERROR("No Delete handler for object %s", node_name(node));
        return -1;
    }
    return fn(engine, pattern_getid(engine, node), name);
}

// ---- transactions -----------------------------------------------------------

int cwmp_begin_transaction(cwmp_engine* engine)
{
    // The agent's result is passed on as it is. Without a hook a transaction step counts as done
    // and gives 0, so an agent without transactions still works; commit and rollback follow the
    // same rule.
    if (auto fn = cwmp_hook_get<cwmp_session_hook>(engine, CWMP_HANDLER_BEGIN_TRANSACTION))
        return fn(engine);
    CWMP_INFO("Begin Transaction handler is not set");
    return 0;
}

int cwmp_commit_transaction(cwmp_engine* engine)
{
    if (auto fn = cwmp_hook_get<cwmp_session_hook>(engine, CWMP_HANDLER_COMMIT_TRANSACTION))
        return fn(engine);
    CWMP_INFO("Commit Transaction handler is not set");
    return 0;
}

int cwmp_rollback_transaction(cwmp_engine* engine)
{
    if (auto fn = cwmp_hook_get<cwmp_session_hook>(engine, CWMP_HANDLER_ROLLBACK_TRANSACTION))
        return fn(engine);
    CWMP_INFO("Rollback Transaction handler is not set");
    return 0;
}

// ---- session driver ---------------------------------------------------------

int cwmp_retry_wait_value(int min_wait, int multiplier, int count)
{
    uint64_t m = min_wait <= 0 ? 1 : static_cast<uint64_t>(min_wait);
    // The division drops the fraction: a multiplier of 1500 gives k = 1, so the wait stays at the
    // minimum and has no random part.
    uint64_t k = static_cast<uint64_t>(multiplier < 1000 ? 1000 : multiplier) / 1000;
    int n = count > 10 ? 10 : (count < 1 ? 1 : count);
    uint64_t base = m;
    for (int i = 1; i < n; ++i)
        base = mul_sat(base, k);
    if (base >= static_cast<uint64_t>(INT_MAX))
        return INT_MAX;
    uint64_t span = mul_sat(base, k - 1);
    // Cutting span to the room left below INT_MAX keeps the sum within int when it is cast.
    uint64_t room = static_cast<uint64_t>(INT_MAX) - base;
    if (span > room)
        span = room;
    uint64_t jitter = span ? sys_random_upto(span) : 0;
    return static_cast<int>(base + jitter);
}

namespace {

// A retry parameter as a number, or its default when it cannot be read, is
// not a decimal number, or is 0. Neither parameter can be 0 (their ranges
// start at 1 and 1000); a 0 is what the agent answers for a key that was
// never written, which must not turn the back-off into one retry a second.
int retry_parameter(cwmp_engine* engine, int index, int fallback)
{
    // Large enough for any int in decimal. Testing the first character also turns away an empty
    // text and a minus sign.
    char text[16];
    if (special_gpv_x(engine, index, text, sizeof text) != 0 || text[0] < '0' || text[0] > '9')
        return fallback;
    int value = parseint(text);
    return value == 0 ? fallback : value;
}

} // namespace

// Reads both parameters again at each failure, so a value the ACS changed during a series applies
// from the next wait.
int cwmp_retry_wait(cwmp_engine* engine, int count)
{
    int min_wait = retry_parameter(engine, CWMP_SPECIAL_RETRY_MIN_WAIT, CWMP_RETRY_MIN_WAIT_DEFAULT);
    int multiplier = retry_parameter(engine, CWMP_SPECIAL_RETRY_MULTIPLIER, CWMP_RETRY_MULTIPLIER_DEFAULT);
    return cwmp_retry_wait_value(min_wait, multiplier, count);
}

int get_total_fail_time() { return g_total_fail_time.load(); }

namespace {

void add_fail_time(int w)
{
    int now = g_total_fail_time.load();
    // Comparing with INT_MAX - w avoids overflowing the sum. The load and the store are separate
    // steps; cwmp_run_session makes the call with the session mutex held.
    g_total_fail_time = now > INT_MAX - w ? INT_MAX : now + w;
}

} // namespace

// Returns 0 when a session succeeded, when no event was pending, or when an asynchronous retry was
// scheduled, so 0 does not prove that the ACS was reached. A non-zero result means the mutex could
// not be taken or the series was ended before it succeeded.
int cwmp_run_session(cwmp_engine* engine, int asynchronous)
{
    if (sem_lock(&engine->session_mtx) != 0) {
        CWMP_WARNING("Cannot lock session mtx");
        return -1;
    }
    engine->session_thread = pthread_self();
    if (engine->events.load() == 0) {
        CWMP_DEBUG("Skipping session - there is no events to deliver");
        // A retry job that finds its events gone ends the series here; otherwise retry_count would
        // stay above 0 and cwmp_session_async would keep declining to schedule a session.
        engine->retry_count = 0;
        sem_unlock(&engine->session_mtx);
        return 0;
    }
    if (engine->retry_count.load() > 0) {
        CWMP_INFO("Retrying session with ACS (attempt %d)", engine->retry_count.load());
    } else {
        CWMP_INFO("Starting new session with ACS");
        // Cleared only for a new series: an asynchronous retry enters with retry_count above 0 and
        // keeps adding to the total.
        g_total_fail_time = 0;
    }
    int r = engine->session_loop(engine);
    if (r != 0) {
        CWMP_DEBUG("Couldn't start CWMP session (attempt %d)", engine->retry_count.load());
        engine->proto_version = 0;
        while (r != 0) {
            int count = engine->retry_count.load() + 1;
            // The count stops at 50, which fits int8_t, but the attempts go on; only success, the
            // retry hook or a failed scheduling ends the series.
            if (count > CWMP_MAX_RETRY_COUNT)
                count = CWMP_MAX_RETRY_COUNT;
            engine->retry_count = static_cast<int8_t>(count);
            if (auto hook = cwmp_hook_get<cwmp_retry_hook>(engine, CWMP_HANDLER_SESSION_RETRY)) {
                // The hook gets -1 when the attempt failed without leaving an ACS status, so it
                // does not see 0 for a failure.
                int status = engine->acs_last_status ? engine->acs_last_status : -1;
                if (hook(engine, count, status) != 0)
                    break;
            }
            int w = cwmp_retry_wait(engine, count);
            add_fail_time(w);
            CWMP_WARNING("Failed to establish connection with ACS (retry after %dsec)", w);
            // Widened before multiplying, since a wait near INT_MAX seconds would overflow an int
            // in milliseconds.
            uint64_t ms = static_cast<uint64_t>(w) * 1000;
            if (asynchronous) {
                if (cwmp_sched(engine, ms, cwmp_session_job, nullptr) < 0) {
                    // No job would ever continue the series: end it, so the
                    // next request starts a new one.
                    CWMP_ERROR("Couldn't schedule the session retry; retry series ended");
                    break;
                }
                // retry_count stays set while the job waits, which marks the series as running
                // although the mutex is free.
                sem_unlock(&engine->session_mtx);
                return 0;
            }
            // The synchronous path sleeps with the session mutex held, so other threads that need
            // it wait through the whole series.
            thread_sleep(ms);
            CWMP_INFO("Retrying session with ACS (attempt %d)", count);
            r = engine->session_loop(engine);
        }
    }
    if (r == 0)
        CWMP_INFO("Session with ACS ended successfully");
    engine->retry_count = 0;
    sem_unlock(&engine->session_mtx);
    return r;
}

int cwmp_session(cwmp_engine* engine) { return cwmp_run_session(engine, 0); }

// A failed run is only logged; the job itself reports 0 in either case.
int cwmp_session_job(cwmp_engine* engine, void*)
{
    int r = cwmp_run_session(engine, 1);
    if (r != 0)
        CWMP_ERROR("Async session starting returns %d", r);
    return 0;
}

int cwmp_session_async(cwmp_engine* engine)
{
    // A waiting retry will deliver whatever events are pending by then, so no second job is needed
    // and 0 is returned.
    if (engine->retry_count.load() >= 1) {
        CWMP_INFO("Session is retrying");
        return 0;
    }
    return cwmp_sched(engine, 0, cwmp_session_job, nullptr);
}

void cwmp_set_proto(cwmp_engine* engine, int n) { engine->proto_version = n; }
void cwmp_set_connect_state(int n) { g_connect_state = n; }
int cwmp_get_connect_state() { return g_connect_state; }
void cwmp_set_QLX(int n) { g_QLX = n; }
int cwmp_get_QLX() { return g_QLX; }

} // namespace cwmp
