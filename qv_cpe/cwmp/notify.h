// Notification attributes: 0 off, 1 passive (a change is reported at the
// next Inform), 2 active (a change also starts a session). They are set by
// the ACS (SetParameterAttributes) and by the agent, read by the ACS
// (GetParameterAttributes), and turn value changes that the agent reports
// (cwmp_notify) into "4 VALUE CHANGE" events.
//
// Storage: sparse records of the database (CWMP_DDB_NOTIFICATION: the
// attribute as a signed byte, then the packed path of a parameter or
// object), inherited along the path: a name without a record of its own
// takes the attribute of the nearest object above it that has one, with
// the same instance numbers. A record of value 2 reads as 0 on a parameter
// that does not allow active notification. Setting an attribute on an
// object replaces every attribute stored below it. Names with more than 7
// instance levels have no record (they read 0 and cannot be set).
//
// AccessList is neither stored nor checked.
//
// Passive parameters whose values change without cwmp_notify are found by
// autonotif_run at the set-up of every session: it reads the value of each
// parameter that has a record of value 1 of its own and reports a changed
// value (a hash of it is kept in the engine's variable table under 'N' and
// the name).
//
// Thread safety: the responders and autonotif_run run in the session. The
// entry points the agent calls from its main loop (cwmp_get_notification,
// cwmp_set_notification, cwmp_notify, the commits) take the engine's
// session mutex, so they wait while a session runs on another thread.
#pragma once

#include <cstdint>

namespace cwmp {

class cwmp_engine;

// Capacity of a notification record's packed path.
constexpr int CWMP_NOTIFICATION_PATH_MAX = 16;
// Records at this distance or more above a name do not count.
constexpr int CWMP_NOTIFICATION_MAX_DISTANCE = 300;
// Parameters autonotif_run reports in one run at most.
constexpr int CWMP_AUTONOTIF_MAX_REPORTS = 5;

// The attribute in force for a parameter name, or an object name with its
// final '.'; -1 when the name does not resolve (or names an object without
// its final '.'). Stored values below 0 read as 0.
int notification_get(cwmp_engine* engine, const char* name);
// Stores an attribute: 0; -1 (no packed path, or the database is full),
// -2 (refused by the hook CWMP_HANDLER_SET_NOTIFICATION), -3 (unknown
// name). Nothing is stored when the value equals the attribute the name
// would inherit.
int notification_set(cwmp_engine* engine, const char* name, int value);
// Removes every record at or below a name that resolves: 0, -1, -3.
int notification_del(cwmp_engine* engine, const char* name);
// The same for a packed path taken earlier (an instance being deleted no
// longer resolves); 0.
int notification_del_packed(cwmp_engine* engine, const uint8_t* packed, int length);

// The agent's entry points (with the session mutex).
int cwmp_get_notification(cwmp_engine* engine, const char* name);
int cwmp_set_notification(cwmp_engine* engine, const char* name, int8_t value);

// A parameter's value changed: with an attribute above 0 raises "4 VALUE
// CHANGE" and puts the name into the Inform ParameterList; an active one
// makes the active-notification state 1. Returns 0.
int cwmp_notify(cwmp_engine* engine, const char* name);
// With the active-notification state 1: state 2 and a session
// (synchronous, or on the scheduler); that call's result. Else -1.
int cwmp_notify_commit(cwmp_engine* engine);
int cwmp_notify_commit_async(cwmp_engine* engine);

// The responders of SetParameterAttributes and GetParameterAttributes.
int resp_SetParameterAttributes(cwmp_engine* engine);
int resp_GetParameterAttributes(cwmp_engine* engine);

// Reports passive parameters whose value changed since the last run; the
// number reported.
int autonotif_run(cwmp_engine* engine);
// After a change made by the ACS: the kept hash of name (when autonotif_run
// keeps one) takes the new value, so the change is not reported back.
void autonotif_refresh(cwmp_engine* engine, const char* name);

} // namespace cwmp
