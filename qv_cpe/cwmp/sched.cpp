/*
 * Runs deferred jobs on one thread that repeats three steps: find the earliest due time, wait on
 * the event until then, run what is due. cwmp_sched fills a free slot and sends the event, so the
 * thread works out its wait again when an earlier job arrives. Once the thread runs, the job table
 * is read and written under the mutex, which is released around the call of a job. Stopping relies
 * on order: the stop flag is set first, then the event is sent.
 */
#include "sched.h"

#include "cwmp.h"
#include "mem.h"

#include <cstring>

namespace cwmp {

namespace {

constexpr uint64_t SCHED_IDLE_WAIT_MS = 5000;

// True when a is later than b.
bool later(uint32_t a_sec, uint16_t a_msec, const sys_time& b)
{
    // Equal times are not later: a job due exactly now runs, and of two jobs with the same time
    // cwmp_sched_when keeps the lower slot's.
    return a_sec > b.sec || (a_sec == b.sec && a_msec > b.msec);
}

void sched_thread(void* argument)
{
    cwmp_engine* engine = static_cast<cwmp_engine*>(argument);
    sched_state& s = engine->sched;
    while (!s.stop.load()) {
        sys_time now;
        get_sys_time(&now);
        sys_time next = cwmp_sched_when(engine);
        // Milliseconds to sleep: now 100.900 and next 102.100 give 2 * 1000 + 100 - 900 = 1200; a
        // due time already past gives 0. {0, 0} also comes back when the mutex could not be taken,
        // so that case waits too instead of spinning.
        uint64_t wait;
        if (next.sec == 0 && next.msec == 0)
            wait = SCHED_IDLE_WAIT_MS;
        else if (next.sec > now.sec || (next.sec == now.sec && next.msec >= now.msec))
            wait = (static_cast<uint64_t>(next.sec) - now.sec) * 1000 + next.msec - now.msec;
        else
            wait = 0;
        if (wait > 0)
            event_recv(&s.event, wait);
        else
            CWMP_TRACE("No more waiting for event");
        if (s.stop.load())
            break;
        cwmp_sched_run(engine);
    }
}

} // namespace

int sched_init(cwmp_engine* engine)
{
    sched_state& s = engine->sched;
    memset(s.jobs, 0, sizeof s.jobs);
    s.stop = false;
    s.thread.valid = false;
    // The mutex and the event must exist before the thread starts, since it uses both at once; a
    // failure undoes them in reverse order.
    if (sem_init(&s.mtx) != 0)
        return -1;
    if (event_init(&s.event) != 0) {
        sem_delete(&s.mtx);
        return -1;
    }
    if (thread_start(&s.thread, sched_thread, engine) != 0) {
        event_delete(&s.event);
        sem_delete(&s.mtx);
        return -1;
    }
    return 0;
}

void sched_fini(cwmp_engine* engine)
{
    sched_state& s = engine->sched;
    if (!s.thread.valid)
        return;
    s.stop = true;
    event_send(&s.event);
    // A thread cannot join itself. The event and the mutex stay, because cwmp_sched_run locks the
    // mutex again once the job returns.
    if (thread_isself(&s.thread)) {
        // Stopped from one of its own jobs: it ends after that job returns.
        pthread_detach(s.thread.id);
        s.thread.valid = false;
        return;
    }
    thread_join(&s.thread);
    event_delete(&s.event);
    sem_delete(&s.mtx);
}

void sched_wake(cwmp_engine* engine)
{
    event_send(&engine->sched.event);
}

int cwmp_sched(cwmp_engine* engine, uint64_t delay, sched_fn function, void* argument)
{
    sched_state& s = engine->sched;
    sys_time now;
    get_sys_time(&now);
    // Carry example: now.msec 900 and delay 2500 make 3400, so the job is due 3 seconds on, at 400
    // ms.
    uint64_t total_ms = static_cast<uint64_t>(now.msec) + delay;
    uint32_t due_sec = static_cast<uint32_t>(now.sec + total_ms / 1000);
    uint16_t due_msec = static_cast<uint16_t>(total_ms % 1000);
    CWMP_TRACE("Schedule for %u.%u", due_sec, static_cast<unsigned>(due_msec));
    if (!function || sem_lock(&s.mtx) != 0)
        return -1;
    int slot = -1;
    for (int i = 0; i < SCHED_SLOTS; ++i) {
        if (!s.jobs[i].function) {
            s.jobs[i].sec = due_sec;
            s.jobs[i].msec = due_msec;
            s.jobs[i].function = function;
            s.jobs[i].argument = argument;
            slot = i;
            break;
        }
    }
    sem_unlock(&s.mtx);
    if (slot < 0) {
        CWMP_WARNING("Sched table is overloaded");
        return -1;
    }
    event_send(&s.event);
    return slot;
}

int cwmp_sched_del(cwmp_engine* engine, int slot)
{
    sched_state& s = engine->sched;
    if (slot < 0 || slot >= SCHED_SLOTS)
        return -1;
    if (sem_lock(&s.mtx) != 0)
        return -1;
    // A job that is already running is not stopped by this: its slot was cleared before it was
    // called.
    memset(&s.jobs[slot], 0, sizeof s.jobs[slot]);
    sem_unlock(&s.mtx);
    return 0;
}

int cwmp_sched_cancel(cwmp_engine* engine, int slot, sched_fn function, void* argument)
{
    sched_state& s = engine->sched;
    if (slot < 0 || slot >= SCHED_SLOTS || !function)
        return -1;
    if (sem_lock(&s.mtx) != 0)
        return -1;
    int rc = -1;
    if (s.jobs[slot].function == function && s.jobs[slot].argument == argument) {
        memset(&s.jobs[slot], 0, sizeof s.jobs[slot]);
        rc = 0;
    }
    sem_unlock(&s.mtx);
    return rc;
}

sys_time cwmp_sched_when(cwmp_engine* engine)
{
    sched_state& s = engine->sched;
    sys_time best = {0, 0};
    if (sem_lock(&s.mtx) != 0)
        return best;
    bool found = false;
    for (const sched_job& job : s.jobs) {
        if (!job.function)
            continue;
        if (!found || later(best.sec, best.msec, sys_time{job.sec, job.msec})) {
            best.sec = job.sec;
            best.msec = job.msec;
            found = true;
        }
    }
    sem_unlock(&s.mtx);
    return best;
}

int cwmp_sched_run(cwmp_engine* engine)
{
    sched_state& s = engine->sched;
    // Read once for the pass, so a job whose time comes while others run waits for the next pass.
    sys_time now;
    get_sys_time(&now);
    if (sem_lock(&s.mtx) != 0)
        return -1;
    for (int i = 0; i < SCHED_SLOTS && !s.stop.load(); ++i) {
        sched_job& job = s.jobs[i];
        if (!job.function || later(job.sec, job.msec, now))
            continue;
        sched_fn function = job.function;
        void* argument = job.argument;
        // Copied and cleared before unlocking, because the slot may be refilled by the job itself
        // or by another thread while the job runs.
        memset(&job, 0, sizeof job);
        sem_unlock(&s.mtx);
        if (function(engine, argument) != 0)
            CWMP_WARNING("Non-zero exit status of scheduled job %u", static_cast<unsigned>(i));
        if (sem_lock(&s.mtx) != 0)
            return -1;
    }
    sem_unlock(&s.mtx);
    return 0;
}

} // namespace cwmp
