// The engine object: root of the CWMP engine. The agent creates exactly one
// (cwmp_new), passes it to every engine call, and gets it back in every hook
// and tree handler.
//
// It holds the hook slots through which the engine calls the agent, the
// dispatch from a tree node to its handler (with the engine-wide defaults
// of the hook slots as fallback), the scheduler, the temporary memory, the
// value-writer target and the session driver: the code that runs a session
// when events are pending and, when it fails, retries with the TR-069
// back-off (a wait in [m * k^(n-1), m * k^n] seconds after the n-th failure,
// m and k from CWMPRetryMinimumWaitInterval and CWMPRetryIntervalMultiplier).
//
// Threads: asynchronous sessions run on the scheduler thread. The session
// mutex (recursive) is held for a whole attempt series; everything that
// touches session state takes it, so handler calls never overlap.
#pragma once

#include "connreq.h"
#include "ddb.h"
#include "http.h"
#include "mem.h"
#include "messages.h"
#include "modules/tr111.h"
#include "patterns.h"
#include "sched.h"
#include "sys.h"
#include "vartable.h"
#include "xml.h"

#include <atomic>
#include <cstdint>

namespace cwmp {

// Hook slots. The arguments each slot is called with are given beside it.
enum cwmp_handler_slot {
    CWMP_HANDLER_BEFORE_SESSION = 0,        // (engine, int retry count)
    CWMP_HANDLER_AFTER_SESSION = 1,         // (engine)
    CWMP_HANDLER_SESSION_END = 2,           // (engine)
    CWMP_HANDLER_SESSION_RETRY = 3,         // (engine, int retry count, int status); non-zero ends the series
    CWMP_HANDLER_REBOOT = 4,                // scheduler job (engine, void*)
    CWMP_HANDLER_FACTORY_RESET = 5,         // scheduler job (engine, void*)
    CWMP_HANDLER_DOWNLOAD_START = 6,
    CWMP_HANDLER_CHECK_UPGRADE = 7,
    CWMP_HANDLER_DOWNLOAD_END = 8,
    CWMP_HANDLER_UPLOAD = 9,
    CWMP_HANDLER_BEGIN_TRANSACTION = 10,    // (engine)
    CWMP_HANDLER_COMMIT_TRANSACTION = 11,   // (engine)
    CWMP_HANDLER_ROLLBACK_TRANSACTION = 12, // (engine)
    CWMP_HANDLER_DEFAULT_SPV = 13,          // pattern_spv_fn
    CWMP_HANDLER_DEFAULT_GPV = 14,          // pattern_gpv_fn
    CWMP_HANDLER_DEFAULT_INSTANCE_NUMBER = 15, // pattern_inumber_fn
    CWMP_HANDLER_DEFAULT_OBJECT_EXISTS = 16,   // pattern_exists_fn
    CWMP_HANDLER_DEFAULT_DELETE_OBJECT = 17,   // pattern_delete_fn
    CWMP_HANDLER_DEFAULT_ADD_OBJECT = 18,      // pattern_add_fn
    CWMP_HANDLER_SET_NOTIFICATION = 19,     // (engine, u16 id, name, int notification); non-zero vetoes
    CWMP_HANDLER_BEFORE_SPV = 20,           // pattern_spv_fn; result ignored
    CWMP_HANDLER_AFTER_SPV = 21,            // pattern_gpv_fn shape (engine, id, name); result ignored
    CWMP_HANDLER_COUNT = 22,
};

using cwmp_session_hook = int (*)(cwmp_engine* engine);
using cwmp_before_session_hook = int (*)(cwmp_engine* engine, int retry_count);
using cwmp_retry_hook = int (*)(cwmp_engine* engine, int retry_count, int status);
using cwmp_notification_hook = int (*)(cwmp_engine* engine, uint16_t id, const char* name, int notification);

// A hook slot holds any function; it is called back with the slot's own
// signature.
using cwmp_hook = void (*)();

// Indexes of the engine's special parameters (read and written through the
// tree by index).
enum cwmp_special_index {
    CWMP_SPECIAL_MANUFACTURER = 0,
    CWMP_SPECIAL_MANUFACTURER_OUI = 1,
    CWMP_SPECIAL_PRODUCT_CLASS = 2,
    CWMP_SPECIAL_SERIAL_NUMBER = 3,
    CWMP_SPECIAL_ACS_URL = 4,
    CWMP_SPECIAL_ACS_USERNAME = 5,
    CWMP_SPECIAL_ACS_PASSWORD = 6,
    CWMP_SPECIAL_CONNREQ_URL = 7,
    CWMP_SPECIAL_CONNREQ_USERNAME = 8,
    CWMP_SPECIAL_CONNREQ_PASSWORD = 9,
    CWMP_SPECIAL_PARAMETER_KEY = 10,
    CWMP_SPECIAL_RETRY_MIN_WAIT = 11,
    CWMP_SPECIAL_RETRY_MULTIPLIER = 12,
    CWMP_SPECIAL_UDP_CONNREQ_ADDRESS = 13,
    CWMP_SPECIAL_STUN_ENABLE = 14,
    CWMP_SPECIAL_STUN_SERVER_ADDRESS = 15,
    CWMP_SPECIAL_STUN_SERVER_PORT = 16,
    CWMP_SPECIAL_STUN_USERNAME = 17,
    CWMP_SPECIAL_STUN_PASSWORD = 18,
    CWMP_SPECIAL_NAT_DETECTED = 19,
    CWMP_SPECIAL_PERIODIC_ENABLE = 20,
    CWMP_SPECIAL_PERIODIC_INTERVAL = 21,
    CWMP_SPECIAL_PERIODIC_TIME = 22,
    CWMP_SPECIAL_GATEWAY_OUI = 23,
    CWMP_SPECIAL_GATEWAY_PRODUCT_CLASS = 24,
    CWMP_SPECIAL_GATEWAY_SERIAL_NUMBER = 25,
    CWMP_SPECIAL_PROVISIONING_CODE = 26,
    CWMP_SPECIAL_COUNT = 27,
};

// Where value writers send an answer when no capture buffer is set (the SOAP
// response being written). Returns 0 when every byte was written.
using cwmp_response_writer = int (*)(cwmp_engine* engine, const char* bytes, int length);

// One session attempt: 0 when it ended normally, non-zero on failure.
using cwmp_session_loop_fn = int (*)(cwmp_engine* engine);

constexpr int CWMP_MAX_RETRY_COUNT = 50;

struct tr143_icmp_records;
struct tr143_transfer_records;

class cwmp_engine {
public:
    cwmp_engine() = default;
    cwmp_engine(const cwmp_engine&) = delete;
    cwmp_engine& operator=(const cwmp_engine&) = delete;

    // 1 from session set-up to teardown; read by other threads.
    std::atomic<uint8_t> in_session{0};
    // Failed attempts of the running retry series, 0..50; 0 when none runs.
    std::atomic<int8_t> retry_count{0};
    // CWMP minor version written into the namespace of the next messages.
    int proto_version = 0;
    // Last status of the ACS connection: 0 for a 2xx answer, else the HTTP
    // status or the engine's own code.
    int acs_last_status = 0;
    const char* user_agent = nullptr; // not copied; outlives the engine

    // Capture buffer of the value writers (nullptr: no capture).
    char* capture = nullptr;
    int capture_size = 0;
    int capture_len = 0;
    cwmp_response_writer response_writer = nullptr;

    // ACS connection, the SOAP parser state on it (parser.http refers to
    // http once a session set it up) and the fault-sent flag of the ACS
    // request being answered.
    http_client http{};
    xml_parser parser{};
    uint8_t fault_sent = 0;

    // Pending single events (bit mask); a session is due while non-zero.
    std::atomic<uint32_t> events{0};
    // CPE requests waiting for the next session (changed under session_mtx).
    cwmp_queued_message queue[CWMP_QUEUE_SIZE] = {};
    int queue_count = 0;
    // The persisted records (Inform parameters, multiple events, ...).
    ddb_store ddb{};
    // Active-notification state: 0 none, 1 an active parameter changed, 2 a
    // session was asked for; back to 0 when an Inform's ParameterList is
    // written (notify.h).
    std::atomic<uint8_t> active_notify{0};
    // Named values kept for the life of the engine (vartable.h).
    cwmp_variable_table variables{};
    // Periodic Inform: the setters of PeriodicInformEnable, Interval and
    // Time behind their wrappers, the scheduler slot of the next periodic
    // job (-1 none) and the interval.
    pattern_spv_fn periodic_saved[3] = {};
    std::atomic<int> periodic_slot{-1};
    std::atomic<uint64_t> periodic_interval_ms{0};
    // IP ping and trace route records (modules/icmp_diag.h); nullptr until
    // their parameters are installed.
    tr143_icmp_records* icmp_diag = nullptr;
    // Download and upload diagnostics records (modules/transfer_diag.h);
    // nullptr until their parameters are installed.
    tr143_transfer_records* transfer_diag = nullptr;

    cwmp_hook handlers[CWMP_HANDLER_COUNT] = {};

    sched_state sched;
    pattern_tree* tree = nullptr;
    // The connection-request server (connreq.h).
    connreq_state connreq;
    // TR-111 (modules/tr111.h).
    tr111_state tr111;

    std::atomic<pthread_t> session_thread{};
    sys_sem session_mtx;
    sys_sem mem_mtx;
    bool locks_ready = false;

    // Temporary memory: this session's blocks, the older and the newer
    // generation of blocks made outside a session.
    mem_node* mem_session = nullptr;
    mem_node* mem_old = nullptr;
    mem_node* mem_new = nullptr;

    // The session run by the driver for each attempt.
    cwmp_session_loop_fn session_loop = nullptr;
};

const char* cwmp_get_version_string();

cwmp_engine* cwmp_new();
int cwmp_init(cwmp_engine* engine);
void cwmp_cleanup(cwmp_engine* engine);
void cwmp_delete(cwmp_engine* engine);

void cwmp_set_http_user_agent(cwmp_engine* engine, const char* text);

// Slots 0..21 store the function and return 0; any other slot logs and
// returns 1, leaving every slot unchanged.
int cwmp_register_handler(cwmp_engine* engine, int slot, cwmp_hook function);
template <typename R, typename... A>
int cwmp_register_handler(cwmp_engine* engine, int slot, R (*function)(A...))
{
    return cwmp_register_handler(engine, slot, reinterpret_cast<cwmp_hook>(function));
}
// The function in a slot, as the caller's signature (nullptr when empty).
template <typename F>
F cwmp_hook_get(const cwmp_engine* engine, int slot)
{
    return reinterpret_cast<F>(engine->handlers[slot]);
}

int cwmp_open_pattern(cwmp_engine* engine, pattern_tree* tree);

// Tree dispatch: the node's own handler, else the default slot, else an
// error log. The handler's result is returned unchanged.
int cwmp_object_exists(cwmp_engine* engine, const pattern_node* node, const char* name);
int cwmp_object_instance_number(cwmp_engine* engine, const pattern_node* node, const char* name, uint16_t n);
int cwmp_get_parameter_value(cwmp_engine* engine, const pattern_node* node, const char* name);
int cwmp_set_parameter_value(cwmp_engine* engine, const pattern_node* node, const char* name,
                             const char* value);
int cwmp_add_object(cwmp_engine* engine, const pattern_node* node, const char* name);
int cwmp_delete_object(cwmp_engine* engine, const pattern_node* node, const char* name);

int cwmp_begin_transaction(cwmp_engine* engine);
int cwmp_commit_transaction(cwmp_engine* engine);
int cwmp_rollback_transaction(cwmp_engine* engine);

// Session driver.
int cwmp_session(cwmp_engine* engine);       // synchronous, on the caller's thread
int cwmp_session_async(cwmp_engine* engine); // as a scheduler job
int cwmp_run_session(cwmp_engine* engine, int asynchronous);
int cwmp_session_job(cwmp_engine* engine, void* argument);
// Seconds to wait after the count-th failed attempt, from the two retry
// parameters. A parameter that cannot be read, is no decimal number or is 0
// (the answer for a key never written) takes its default: minimum wait 5,
// multiplier 2000.
constexpr int CWMP_RETRY_MIN_WAIT_DEFAULT = 5;
constexpr int CWMP_RETRY_MULTIPLIER_DEFAULT = 2000;
int cwmp_retry_wait(cwmp_engine* engine, int count);
// The wait itself: min_wait m (0 or less becomes 1), multiplier (below 1000
// becomes 1000; k = multiplier / 1000), n = min(count, 10); m * k^(n-1) plus
// a random 0..m * k^(n-1) * (k - 1). Results beyond INT_MAX are held there.
int cwmp_retry_wait_value(int min_wait, int multiplier, int count);

// Seconds of retry wait accumulated since the current series began.
int get_total_fail_time();

// Reads a special parameter into buffer (cut to size - 1, NUL-terminated)
// through its GPV handler; the handler's result, -1 when it cannot be read.
int special_gpv_x(cwmp_engine* engine, int index, char* buffer, int size);

void cwmp_set_proto(cwmp_engine* engine, int n);
void cwmp_set_connect_state(int n);
int cwmp_get_connect_state();
void cwmp_set_QLX(int n);
int cwmp_get_QLX();

} // namespace cwmp
