// One CWMP session and the tables around it.
//
// session_loop runs one session from the opening of the ACS connection to
// its close: set-up (connection, credentials, cookies, the check of passive
// parameters of notify.h, hook 0), the Inform, then the alternation of the
// CPE's turn (its queued requests, then an empty POST that hands the turn
// over) and the ACS's turn (each request answered
// by its responder, incoming.h), until the ACS answers the CPE's empty POST
// with an empty body. Hook 1 follows a session that ended normally; the
// teardown writes the database; hook 2 follows every session that got past
// the Inform. The session driver (cwmp.h) runs it once per attempt and
// retries a failed one.
//
// HoldRequests in an ACS message holds back the CPE's own requests for one
// message: the CPE sends an empty POST instead, and the session does not end
// on the ACS's answer to it.
//
// The outgoing queue holds up to CWMP_QUEUE_SIZE CPE requests
// (TransferComplete, RequestDownload); they wait across failed sessions
// until one sends them. An argument the queue owns lives as long as its
// entry: it is freed once its sender has run, or when the engine is cleaned
// up with the entry still queued.
//
// Thread safety: the session runs on the driver's thread under the session
// mutex; cwmp_que_message takes the same mutex.
#pragma once

#include <cstdint>

namespace cwmp {

class cwmp_engine;

// Sender of a queued CPE request: writes and sends it and reads the ACS's
// answer itself; 0 or non-zero.
using cwmp_sender_fn = int (*)(cwmp_engine* engine, int type, void* argument);

constexpr int CWMP_QUEUE_SIZE = 3;

struct cwmp_queued_message {
    int type;
    cwmp_sender_fn sender;
    void* argument;
    bool owned; // argument is a malloc'd block the queue frees
};

// Rows of the message table; the type is the row number.
enum cwmp_message_type {
    CWMP_MSG_GET_RPC_METHODS = 0,
    CWMP_MSG_SET_PARAMETER_VALUES = 1,
    CWMP_MSG_GET_PARAMETER_VALUES = 2,
    CWMP_MSG_GET_PARAMETER_NAMES = 3,
    CWMP_MSG_SET_PARAMETER_ATTRIBUTES = 4,
    CWMP_MSG_GET_PARAMETER_ATTRIBUTES = 5,
    CWMP_MSG_ADD_OBJECT = 6,
    CWMP_MSG_DELETE_OBJECT = 7,
    CWMP_MSG_REBOOT = 8,
    CWMP_MSG_DOWNLOAD = 9,
    CWMP_MSG_UPLOAD = 10,
    CWMP_MSG_FACTORY_RESET = 11,
    CWMP_MSG_GET_QUEUED_TRANSFERS = 12,
    CWMP_MSG_GET_ALL_QUEUED_TRANSFERS = 13,
    CWMP_MSG_SCHEDULE_INFORM = 14,
    CWMP_MSG_SET_VOUCHERS = 15,
    CWMP_MSG_GET_OPTIONS = 16,
    CWMP_MSG_SCHEDULE_DOWNLOAD = 17,
    CWMP_MSG_CANCEL_TRANSFER = 18,
    CWMP_MSG_CHANGE_DU_STATE = 19,
    CWMP_MSG_INFORM = 20,
    CWMP_MSG_TRANSFER_COMPLETE = 21,
    CWMP_MSG_AUTONOMOUS_TRANSFER_COMPLETE = 22,
    // 23 RequestDownload: CWMP_MSG_REQUEST_DOWNLOAD (events.h)
    CWMP_MSG_KICKED = 24,
    CWMP_MSG_DU_STATE_CHANGE_COMPLETE = 25,
    CWMP_MSG_AUTONOMOUS_DU_STATE_CHANGE_COMPLETE = 26,
    CWMP_MSG_COUNT = 27,
};

struct cwmp_message_row {
    int type;
    const char* name;
};

// The cwmp:ID of every Inform.
constexpr const char* CWMP_INFORM_ID = "ptA617qZro";

// The row named name (compared exactly) when name is given, else the row of
// type; nullptr (WARNING) when there is none.
const cwmp_message_row* message_lookup(int type, const char* name);

// Appends a CPE request for the next session; 0, or -1 when the queue is
// full or the mutex cannot be taken. With owned, the queue takes argument
// (a malloc'd block) over once queued; after a -1 it stays the caller's.
int cwmp_que_message(cwmp_engine* engine, int type, cwmp_sender_fn sender, void* argument, bool owned = false);
// Frees the owned arguments of the entries still queued and empties the
// queue (engine clean-up).
void cwmp_que_clear(cwmp_engine* engine);

int session_setup(cwmp_engine* engine, int retry_count);
int session_teardown(cwmp_engine* engine);
// One session: 0 when it ended normally, -1 otherwise.
int session_loop(cwmp_engine* engine);
// A POST without body and without SOAPAction; 0 when the ACS accepted it.
int send_empty_post(cwmp_engine* engine);

} // namespace cwmp
