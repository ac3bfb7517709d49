/*
 * Keeps one repeating scheduler job that raises the periodic event and asks for a session.
 * Installing puts a wrapper before each of the three setters; a wrapper runs the original setter
 * and, on success, computes the schedule anew. The schedule turns the enable flag, reference time
 * and interval into a first delay, and the job then re-arms itself with the stored interval. The
 * engine holds the pending slot, the interval and the saved setters; scheduling and the job both
 * take the session mutex.
 */
#include "periodic.h"

#include "../cwmp.h"
#include "../events.h"
#include "../mem.h"
#include "../utils.h"
#include "../variables.h"

#include <cerrno>
#include <cstdlib>

namespace cwmp {

namespace {

// The two arrays run in parallel, and their index is also the slot in periodic_saved and the
// number each wrapper passes to wrapped(), so reordering means changing all of them.
const int kSpecials[3] = {CWMP_SPECIAL_PERIODIC_ENABLE, CWMP_SPECIAL_PERIODIC_INTERVAL, CWMP_SPECIAL_PERIODIC_TIME};
const pattern_spv_fn kWrappers[3] = {periodic_enable_spv, periodic_interval_spv, periodic_time_spv};

void cancel(cwmp_engine* engine)
{
    // Taking the slot and marking it empty is one atomic step, so two callers cannot both delete
    // the same job.
    int slot = engine->periodic_slot.exchange(-1);
    if (slot >= 0)
        cwmp_sched_del(engine, slot);
}

int wrapped(cwmp_engine* engine, int which, uint16_t id, const char* name, const char* value)
{
    pattern_spv_fn saved = engine->periodic_saved[which];
    if (!saved)
        return -1;
    // The original setter stores the value first, because periodic_schedule reads it back from the
    // tree. If it fails, the running schedule stays as it is.
    int rc = saved(engine, id, name, value);
    if (rc < 0)
        return rc;
    return periodic_schedule(engine);
}

// An unsignedInt text: its leading digits, held at UINT32_MAX.
uint32_t parse_interval(const char* text)
{
    // The 0 returned here makes periodic_schedule leave the job off.
    if (!text || *text < '0' || *text > '9')
        return 0;
    errno = 0;
    unsigned long long v = strtoull(text, nullptr, 10);
    if (errno == ERANGE || v > UINT32_MAX)
        return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

} // namespace

uint32_t periodic_first_delay(int64_t reference, int64_t now, uint32_t interval)
{
    if (interval == 0)
        return 0;
    // The C++ remainder takes the sign of the dividend, hence the correction. With reference 100,
    // now 250 and interval 60, -150 % 60 is -30, plus 60 gives 30: the moment 280 is 100 plus
    // three intervals.
    int64_t d = (reference - now) % static_cast<int64_t>(interval);
    if (d < 0)
        d += interval;
    return static_cast<uint32_t>(d);
}

int periodic_install(cwmp_engine* engine)
{
    for (int i = 0; i < 3; ++i) {
        pattern_node* node = special_getpn(engine, kSpecials[i]);
        if (!node)
            return -1;
        auto current = reinterpret_cast<pattern_spv_fn>(node->handlers[PATTERN_SPV]);
        // On a repeated install the wrapper is already in place; saving it as the original would
        // make it call itself without end.
        if (current != kWrappers[i]) {
            engine->periodic_saved[i] = current;
            node->handlers[PATTERN_SPV] = reinterpret_cast<uintptr_t>(kWrappers[i]);
        }
    }
    engine->periodic_slot = -1;
    return periodic_schedule(engine);
}

int periodic_stop(cwmp_engine* engine)
{
    cancel(engine);
    return 0;
}

int periodic_restart(cwmp_engine* engine) { return periodic_schedule(engine); }

namespace {

// The session mutex for the length of a scope: a schedule made at start-up
// on the main thread and one made by a session's setter must not both
// leave a job behind.
class SessionLock {
public:
    explicit SessionLock(cwmp_engine* engine) : engine_(engine), ok_(sem_lock(&engine->session_mtx) == 0) {}
    ~SessionLock()
    {
        // Only a mutex that was really taken is given back.
        if (ok_)
            sem_unlock(&engine_->session_mtx);
    }
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;
    bool ok() const { return ok_; }

private:
    cwmp_engine* engine_;
    bool ok_;
};

} // namespace

int periodic_schedule(cwmp_engine* engine)
{
    SessionLock lock(engine);
    if (!lock.ok())
        return -1;
    CWMP_DEBUG("SCHEUDLE PERIODIC");
    // The old job goes before anything is read, so each early return below leaves the periodic
    // Inform off.
    cancel(engine);
    char text[32];
    if (special_gpv_x(engine, CWMP_SPECIAL_PERIODIC_ENABLE, text, sizeof text) != 0)
        return -1;
    // Only the first character counts, which covers "true", "True" and "1".
    if (text[0] != 'T' && text[0] != 't' && text[0] != '1') {
        CWMP_DEBUG("Periodic inform disabled");
        return 0;
    }
    if (special_gpv_x(engine, CWMP_SPECIAL_PERIODIC_TIME, text, sizeof text) != 0)
        return -1;
    uint32_t reference = 0;
    if (s2dateTime(text, &reference) != 0) {
        CWMP_ERROR("Invalid PeriodicTime dateTime format: %s", text);
        return -1;
    }
    if (special_gpv_x(engine, CWMP_SPECIAL_PERIODIC_INTERVAL, text, sizeof text) != 0)
        return -1;
    uint32_t interval = parse_interval(text);
    CWMP_DEBUG("Interval %usec", interval);
    if (interval < 1)
        return 0;
    sys_time now;
    get_sys_time(&now);
    uint32_t delay = periodic_first_delay(reference, now.sec, interval);
    CWMP_DEBUG("Now %usec, PeriodicTime %usec, When %usec", now.sec, reference, delay);
    // The job re-arms from this value without reading the tree again. The product needs 64 bits,
    // as a large interval times 1000 exceeds 32.
    engine->periodic_interval_ms = static_cast<uint64_t>(interval) * 1000;
    int slot = cwmp_sched(engine, static_cast<uint64_t>(delay) * 1000, periodic_job, nullptr);
    engine->periodic_slot = slot;
    return 0;
}

int periodic_job(cwmp_engine* engine, void*)
{
    SessionLock lock(engine);
    if (!lock.ok())
        return -1;
    // The slot that ran this job is free now.
    engine->periodic_slot = -1;
    cwmp_event(engine, CWMP_EVENT_PERIODIC, nullptr);
    cwmp_session_async(engine);
    uint64_t interval = engine->periodic_interval_ms;
    CWMP_TRACE("Schedule next periodic inform: %llu", static_cast<unsigned long long>(interval));
    // The next wait counts from this run, not from the reference time.
    engine->periodic_slot = cwmp_sched(engine, interval, periodic_job, nullptr);
    return 0;
}

int periodic_enable_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    return wrapped(engine, 0, id, name, value);
}

int periodic_interval_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    CWMP_DEBUG("INTERVAL SET");
    return wrapped(engine, 1, id, name, value);
}

int periodic_time_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value)
{
    return wrapped(engine, 2, id, name, value);
}

} // namespace cwmp
