// Periodic Inform: while PeriodicInformEnable is true the engine raises
// "2 PERIODIC" and starts a session every PeriodicInformInterval seconds, in
// phase with PeriodicInformTime (the first Inform comes at the next moment
// that lies a whole number of intervals from that time, in the past or the
// future; each later one an interval after the previous job ran).
//
// The three parameters are read through the tree (special parameters 20 to
// 22). periodic_install puts wrappers in front of their setters, so every
// successful change reschedules at once, whichever thread makes it.
//
// Thread safety: periodic_schedule runs on the thread that changed a
// parameter (the session thread) or on the main thread at install; the job
// runs on the scheduler thread. Both hold the engine's session mutex while
// they cancel and schedule, so one periodic job is pending at most (an
// install waiting for a session that sets the parameters does not add a
// second job). The scheduler guards its own slots.
#pragma once

#include <cstdint>

namespace cwmp {

class cwmp_engine;

// Wraps the three setters (in the order enable, interval, time; a missing
// parameter stops there with -1) and schedules.
int periodic_install(cwmp_engine* engine);
// Cancels the pending job; 0.
int periodic_stop(cwmp_engine* engine);
int periodic_restart(cwmp_engine* engine);
// (Re)computes the schedule from the current values; 0, or -1 when a
// parameter cannot be read or the time is malformed (periodic Inform then
// stays off).
int periodic_schedule(cwmp_engine* engine);
// Seconds from now to the first periodic Inform for a reference time and an
// interval of at least 1: (time - now) modulo interval, in 0..interval-1.
uint32_t periodic_first_delay(int64_t reference, int64_t now, uint32_t interval);

int periodic_job(cwmp_engine* engine, void* argument);

// The wrappers put in front of the three setters.
int periodic_enable_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int periodic_interval_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int periodic_time_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value);

} // namespace cwmp
