// Events and the Inform: what the next Inform must report, the writing of
// the Inform and the reading of its answer, and the CPE request
// RequestDownload.
//
// Single events are bits of the engine's pending mask (a session is due
// while it is not 0); the mask is not persisted, so the agent raises BOOT or
// BOOTSTRAP at every start. Multiple events ("M Reboot", "M Download", ...)
// are database records, one per occurrence with its CommandKey, and survive
// restarts. The Inform ParameterList is a list of database records (packed
// parameter paths) that an InformResponse settles.
//
// An InformResponse clears the events of CWMP_EVENT_INFORM_SETTLED (and only
// the multiple-event records it reported) and the list entries it carried;
// TRANSFER COMPLETE, REQUEST DOWNLOAD and their multiple events are settled
// by the responses to TransferComplete and RequestDownload.
//
// Thread safety: raising events and changing the parameter list take the
// engine's session mutex, so they wait while a session runs on another
// thread and nest freely on the session's own thread.
#pragma once

#include <cstdint>

namespace cwmp {

class cwmp_engine;

enum cwmp_event_bits : uint32_t {
    CWMP_EVENT_BOOTSTRAP = 0x1,
    CWMP_EVENT_BOOT = 0x2,
    CWMP_EVENT_PERIODIC = 0x4,
    CWMP_EVENT_SCHEDULED = 0x8,
    CWMP_EVENT_VALUE_CHANGE = 0x10,
    CWMP_EVENT_KICKED = 0x20,
    CWMP_EVENT_CONNECTION_REQUEST = 0x40,
    CWMP_EVENT_TRANSFER_COMPLETE = 0x80,
    CWMP_EVENT_DIAGNOSTICS_COMPLETE = 0x100,
    CWMP_EVENT_REQUEST_DOWNLOAD = 0x200,
    CWMP_EVENT_AUTONOMOUS_TRANSFER_COMPLETE = 0x400,
    CWMP_EVENT_DU_STATE_CHANGE_COMPLETE = 0x800,
    CWMP_EVENT_AUTONOMOUS_DU_STATE_CHANGE_COMPLETE = 0x1000,
    CWMP_EVENT_M_REBOOT = 0x2000,
    CWMP_EVENT_M_SCHEDULE_INFORM = 0x4000,
    CWMP_EVENT_M_DOWNLOAD = 0x8000,
    CWMP_EVENT_M_UPLOAD = 0x10000,
    CWMP_EVENT_M_CHANGE_DU_STATE = 0x20000,
    CWMP_EVENT_ACCOUNT_CHANGE = 0x100000,
    CWMP_EVENT_CHECK_VERSION = 0x200000,
    CWMP_EVENT_VENDOR_1 = 0x400000,
    CWMP_EVENT_VENDOR_0 = 0x800000,
    CWMP_EVENT_MEM_FULL = 0x1000000,
};

constexpr uint32_t CWMP_EVENT_ALL = 0xFFFFFFFFu;
// Events an InformResponse settles.
constexpr uint32_t CWMP_EVENT_INFORM_SETTLED = 0x1F0615F;
constexpr int CWMP_EVENT_COUNT = 23;
constexpr int CWMP_COMMAND_KEY_MAX = 32;
// Longest packed path kept in the parameter list.
constexpr int CWMP_PACKED_PATH_MAX = 16;
// Message type of RequestDownload in the message table.
constexpr int CWMP_MSG_REQUEST_DOWNLOAD = 23;

struct cwmp_event_row {
    uint32_t bit;
    const char* code;
    bool multiple; // stored as a database record with its CommandKey
};

// The event table row (0..22), nullptr for another row.
const cwmp_event_row* cwmp_event_row_at(int row);
// The row of an event bit, -1 when no row has it.
int cwmp_event_row_of(uint32_t bit);

// Raises an event: a single event sets its bit; a multiple event is stored
// with its CommandKey (cut to 32 characters; nullptr stores an empty key),
// unless the same event with the same non-empty key is stored already.
// 0, or -1 (unknown bit, duplicate, database full, lock failure).
int cwmp_event(cwmp_engine* engine, uint32_t bit, const char* command_key);
uint32_t events_present(cwmp_engine* engine);
int events_clear(cwmp_engine* engine, uint32_t mask);
// Clears mask's bits and deletes at most limit multiple-event records of
// mask, in database order.
int events_clear_ex(cwmp_engine* engine, uint32_t mask, int limit);

// Adds a parameter to the Inform ParameterList once; 0, or -1 when the name
// does not pack into a path.
int cwmp_parameter_list(cwmp_engine* engine, const char* name);
// Deletes the first n ParameterList records.
void parameter_list_clear(cwmp_engine* engine, int n);

// Write the Event and ParameterList elements of the Inform; the number of
// multiple events and of list entries the Inform settles go to *count (a
// list entry whose parameter vanished is settled, but neither written nor
// counted in the array size). 0 or -1.
int event_list_send(cwmp_engine* engine, int* count);
int parameter_list_send(cwmp_engine* engine, int* count);

// Writes and sends the Inform and reads its answer: 0 after an
// InformResponse, else -1 (a SOAP fault's FaultCode becomes the last status
// of the ACS connection).
int call_Inform(cwmp_engine* engine);

// Raises REQUEST DOWNLOAD, queues the request and starts a session; 0 or -1.
// The request's texts live in a block the queue owns until it is sent.
int cwmp_request_download(cwmp_engine* engine, const char* file_type, const char* version);
// The queued request's sender.
int call_RequestDownload(cwmp_engine* engine, int type, void* argument);

} // namespace cwmp
