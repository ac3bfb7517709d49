// The responders of the ACS requests that act on the device: Reboot,
// FactoryReset and ScheduleInform (rows of the responder table,
// incoming.h). The transfer requests (Download, Upload, ScheduleDownload,
// CancelTransfer, GetQueuedTransfers, GetAllQueuedTransfers) are answered
// with the transfers.
//
// Reboot and FactoryReset answer and leave the work to the agent's hooks
// (CWMP_HANDLER_REBOOT, CWMP_HANDLER_FACTORY_RESET), run as scheduler jobs
// after the session: the response is written before the device goes. A
// device that cannot restart now (a firmware upgrade runs, as the function
// set with cwmp_set_upgrading_function tells) refuses the request with fault
// 9001 "Device is upgrading" in place of its response, so the ACS never
// waits for a restart that does not come. Reboot raises "M Reboot" with its
// CommandKey, reported by the Inform after the restart.
//
// ScheduleInform schedules a job DelaySeconds later (held in 64 bits, so
// any unsignedInt delay is kept whole, up to the scheduler's last second)
// that raises "3 SCHEDULED" and "M ScheduleInform" with the CommandKey and
// starts a session.
//
// Requests are read element by element in TR-069's order; texts are cut at
// their buffers (CommandKey 32 characters, DelaySeconds 32).
//
// Used only by the session thread; the scheduled inform job runs on the
// scheduler thread.
#pragma once

namespace cwmp {

class cwmp_engine;

int resp_Reboot(cwmp_engine* engine);
int resp_FactoryReset(cwmp_engine* engine);
int resp_ScheduleInform(cwmp_engine* engine);

// The job ScheduleInform schedules: argument is the CommandKey copy (freed
// here) or nullptr.
int schedule_inform_job(cwmp_engine* engine, void* argument);

// Non-zero while the device cannot restart (a firmware upgrade runs);
// nullptr: it always can.
using cwmp_upgrading_fn = int (*)();
void cwmp_set_upgrading_function(cwmp_upgrading_fn fn);

} // namespace cwmp
