/*
 * Carries out the reboot, factory reset and scheduled inform requests of the ACS. Each handler
 * reads its arguments from the engine's parser in document order, sends a fault when it must
 * refuse, and leaves the action itself to a scheduler job. Reboot and reset send their response
 * before scheduling, so the answer is out before the device goes down; the inform is scheduled
 * first, so that a failure can still be answered with a fault.
 */
#include "control.h"

#include "cwmp.h"
#include "events.h"
#include "faults.h"
#include "http.h"
#include "mem.h"
#include "sched.h"
#include "utils.h"
#include "xml.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace cwmp {

namespace {

// Null until a function is set, which counts as not upgrading. upgrading() loads it once, so a
// change between its test and its call does no harm.
std::atomic<cwmp_upgrading_fn> g_upgrading{nullptr};

constexpr int kDelayText = 32;

// The callers' buffers are one larger than limit, which leaves room for the NUL when the text
// fills it.
int read_text(xml_parser* p, char* out, int limit)
{
    int n = parser_getel(p, out, limit);
    out[n] = 0;
    return n;
}

// The first step that fails skips the rest. The body goes through "%s" so that a '%' in it is not
// taken as a format.
int send_response(cwmp_engine* engine, const char* body)
{
    xml_parser* p = &engine->parser;
    int rc = xml_begin(p);
    if (rc == 0)
        rc = http_fsend(&engine->http, "%s", body);
    if (rc == 0)
        rc = xml_end(p);
    return rc == 0 ? 0 : -1;
}

bool upgrading()
{
    cwmp_upgrading_fn fn = g_upgrading.load();
    return fn && fn() != 0;
}

// A device that cannot restart refuses at once; the result after the
// fault (0: handled).
int refuse_upgrading(cwmp_engine* engine)
{
    CWMP_INFO("Device is upgrading, won't reboot");
    cwmp_send_fault(engine, CWMP_FAULT_REQUEST_DENIED, "Device is upgrading");
    return 0;
}

// DelaySeconds as an unsignedInt: its leading digits, held at the largest
// unsignedInt.
uint64_t delay_seconds(const char* text)
{
    // "30x" gives 30, and "4294967296" is held at 4294967295. Leaving at the limit keeps long
    // digit strings from overflowing n. Text without leading digits, such as "" or "-5", gives 0,
    // which resp_ScheduleInform refuses.
    uint64_t n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        n = n * 10 + static_cast<uint64_t>(*text - '0');
        if (n > UINT32_MAX)
            return UINT32_MAX;
    }
    return n;
}

} // namespace

void cwmp_set_upgrading_function(cwmp_upgrading_fn fn) { g_upgrading = fn; }

int resp_Reboot(cwmp_engine* engine)
{
    CWMP_DEBUG("resp Reboot");
    xml_parser* p = &engine->parser;
    if (parser_firstchild(p) != 0)
        return -1;
    char key[CWMP_COMMAND_KEY_MAX + 1];
    read_text(p, key, CWMP_COMMAND_KEY_MAX);
    if (parser_parent(p) != 0 || parser_end(p) != 0)
        return -1;
    CWMP_TRACE("Command Key=%s", key);
    // The handler is looked up before the upgrade test, so a missing one is reported as an
    // internal error even during an upgrade.
    auto hook = cwmp_hook_get<sched_fn>(engine, CWMP_HANDLER_REBOOT);
    if (!hook) {
        CWMP_ERROR("No reboot handler!");
        cwmp_send_fault(engine, CWMP_FAULT_INTERNAL_ERROR, "No reboot handler found");
        return -1;
    }
    if (upgrading())
        return refuse_upgrading(engine);
    if (send_response(engine, "<cwmp:RebootResponse></cwmp:RebootResponse>") != 0)
        return -1;
    if (cwmp_sched(engine, 0, hook, nullptr) < 0)
        CWMP_ERROR("Could not schedule the reboot");
    cwmp_event(engine, CWMP_EVENT_M_REBOOT, key);
    return 0;
}

int resp_FactoryReset(cwmp_engine* engine)
{
    CWMP_DEBUG("resp FactoryReset");
    if (parser_end(&engine->parser) != 0)
        return -1;
    auto hook = cwmp_hook_get<sched_fn>(engine, CWMP_HANDLER_FACTORY_RESET);
    if (!hook) {
        CWMP_ERROR("No factory reset handler!");
        cwmp_send_fault(engine, CWMP_FAULT_INTERNAL_ERROR, "No factory reset handler found");
        return -1;
    }
    if (upgrading())
        return refuse_upgrading(engine);
    if (send_response(engine, "<cwmp:FactoryResetResponse></cwmp:FactoryResetResponse>") != 0)
        return -1;
    if (cwmp_sched(engine, 0, hook, nullptr) < 0)
        CWMP_ERROR("Could not schedule the factory reset");
    return 0;
}

int resp_ScheduleInform(cwmp_engine* engine)
{
    CWMP_DEBUG("resp ScheduleInform");
    xml_parser* p = &engine->parser;
    if (parser_firstchild(p) != 0)
        return -1;
    char delay[kDelayText + 1];
    read_text(p, delay, kDelayText);
    if (parser_nextsibling(p) != 0)
        return -1;
    char key[CWMP_COMMAND_KEY_MAX + 1];
    read_text(p, key, CWMP_COMMAND_KEY_MAX);
    if (parser_parent(p) != 0 || parser_end(p) != 0)
        return -1;
    uint64_t seconds = delay_seconds(delay);
    if (seconds == 0) {
        cwmp_send_fault(engine, CWMP_FAULT_INVALID_ARGUMENTS, "Invalid delay %d", parseint(delay));
        return -1;
    }
    // The scheduler keeps due times in 32-bit seconds: a delay past them
    // waits until the last one rather than wrap to now.
    sys_time now;
    get_sys_time(&now);
    // With the clock at 1000 the longest delay is 4294966294 seconds. seconds is 64 bits wide, so
    // the later conversion to milliseconds does not overflow.
    uint64_t room = static_cast<uint64_t>(UINT32_MAX) - now.sec - 1;
    if (seconds > room)
        seconds = room;
    // The job needs the key after this function's buffer is gone. Once scheduled, the copy belongs
    // to schedule_inform_job, which frees it; if scheduling fails it is freed here. An empty key
    // travels as null.
    char* copy = nullptr;
    if (key[0]) {
        copy = SYS_STRDUP(key);
        if (!copy) {
            cwmp_send_fault(engine, CWMP_FAULT_REQUEST_DENIED, "No mem for CommandKey");
            return -1;
        }
    }
    if (cwmp_sched(engine, seconds * 1000u, schedule_inform_job, copy) < 0) {
        free(copy);
        cwmp_send_fault(engine, CWMP_FAULT_INTERNAL_ERROR, "Could not schedule inform");
        return -1;
    }
    return send_response(engine, "<cwmp:ScheduleInformResponse></cwmp:ScheduleInformResponse>");
}

int schedule_inform_job(cwmp_engine* engine, void* argument)
{
    char* key = static_cast<char*>(argument);
    // Both events are raised before the session is requested, and key is freed only after the
    // event that takes it.
    cwmp_event(engine, CWMP_EVENT_SCHEDULED, nullptr);
    cwmp_event(engine, CWMP_EVENT_M_SCHEDULE_INFORM, key);
    free(key);
    return cwmp_session_async(engine) < 0 ? -1 : 0;
}

} // namespace cwmp
