// Scheduler: a table of 20 one-shot jobs with wall-clock due times, run one
// after another on the engine's scheduler thread.
//
// The thread sleeps until the earliest job is due (at most 5 s when the table
// is empty; a new job wakes it), then runs every due job in slot order. Jobs
// run with the table unlocked, so a job may schedule or cancel jobs; a job it
// schedules gets a free slot at once and runs in a following pass, never in
// parallel with it. Repeating work reschedules itself.
//
// Thread safety: cwmp_sched, cwmp_sched_del and cwmp_sched_when may be
// called from any thread.
#pragma once

#include "sys.h"

#include <atomic>
#include <cstdint>

namespace cwmp {

class cwmp_engine;

// A job takes (engine, argument); non-zero counts as a failure that is only
// logged.
using sched_fn = int (*)(cwmp_engine* engine, void* argument);

constexpr int SCHED_SLOTS = 20;

struct sched_job {
    uint32_t sec;  // due time, wall-clock seconds
    uint16_t msec; // due milliseconds 0..999
    sched_fn function; // nullptr: the slot is free
    void* argument;
};

struct sched_state {
    sched_job jobs[SCHED_SLOTS];
    sys_sem mtx; // guards jobs
    sys_event event;
    sys_thread thread;
    std::atomic<bool> stop{false};
};

// Called by cwmp_init / cwmp_cleanup: create the table and start the thread;
// stop it (flag, wake, join) and delete the event and the mutex.
int sched_init(cwmp_engine* engine);
void sched_fini(cwmp_engine* engine);

// Schedules function(engine, argument) after delay milliseconds (held in 64
// bits, so delays of months do not wrap). Returns the slot 0..19, or -1 when
// the table is full or the mutex cannot be taken.
int cwmp_sched(cwmp_engine* engine, uint64_t delay, sched_fn function, void* argument);
// Frees slot 0..19; -1 for another slot number.
int cwmp_sched_del(cwmp_engine* engine, int slot);
// Frees slot 0..19 only while it still holds function with argument (a job
// that already ran may have left its slot to another); 0 when it was freed,
// -1 otherwise.
int cwmp_sched_cancel(cwmp_engine* engine, int slot, sched_fn function, void* argument);
// The earliest due time of the occupied slots; {0, 0} when none.
sys_time cwmp_sched_when(cwmp_engine* engine);
// Runs every job due now; 0, or -1 when the mutex cannot be taken.
int cwmp_sched_run(cwmp_engine* engine);
// Ends the thread's current wait at once (it then re-examines the table).
void sched_wake(cwmp_engine* engine);

} // namespace cwmp
