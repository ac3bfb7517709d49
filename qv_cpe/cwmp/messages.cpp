/*
 * Drives one CWMP session over the engine's shared HTTP client, parser and request queue.
 * session_loop calls session_setup, sends the Inform, then lets the CPE and the ACS take turns
 * until one step fails or the ACS has nothing more to ask. Requests added by cwmp_que_message go
 * out on the CPE's turns, oldest first. Once set-up has succeeded, session_teardown has to follow,
 * because it closes the connection and clears in_session.
 */
#include "messages.h"

#include "cwmp.h"
#include "ddb.h"
#include "events.h"
#include "faults.h"
#include "http.h"
#include "incoming.h"
#include "mem.h"
#include "notify.h"
#include "variables.h"
#include "xml.h"

#include <cstdlib>
#include <cstring>

namespace cwmp {

namespace {

// The lookup compares the type field and not the index, but the header promises that both agree,
// so a new row goes at its own number and CWMP_MSG_COUNT grows with it.
const cwmp_message_row kMessages[CWMP_MSG_COUNT] = {
    {0, "GetRPCMethods"},
    {1, "SetParameterValues"},
    {2, "GetParameterValues"},
    {3, "GetParameterNames"},
    {4, "SetParameterAttributes"},
    {5, "GetParameterAttributes"},
    {6, "AddObject"},
    {7, "DeleteObject"},
    {8, "Reboot"},
    {9, "Download"},
    {10, "Upload"},
    {11, "FactoryReset"},
    {12, "GetQueuedTransfers"},
    {13, "GetAllQueuedTransfers"},
    {14, "ScheduleInform"},
    {15, "SetVouchers"},
    {16, "GetOptions"},
    {17, "ScheduleDownload"},
    {18, "CancelTransfer"},
    {19, "ChangeDUState"},
    {20, "Inform"},
    {21, "TransferComplete"},
    {22, "AutonomousTransferComplete"},
    {23, "RequestDownload"},
    {24, "Kicked"},
    {25, "DUStateChangeComplete"},
    {26, "AutonomousDUStateChangeComplete"},
};
static_assert(sizeof kMessages / sizeof kMessages[0] == CWMP_MSG_COUNT, "one row per message type");
// This constant is declared in events.h, apart from the other message types, so the check catches
// a drift between the two.
static_assert(CWMP_MSG_REQUEST_DOWNLOAD == 23, "RequestDownload is row 23");

// Size of the buffers that receive the ACS URL and credentials.
constexpr int kLoginText = 257;

template <typename F>
void call_hook(cwmp_engine* engine, int slot)
{
    // An empty slot is skipped. The before-session hook also takes the retry count, so
    // session_setup fetches that one itself.
    if (auto hook = cwmp_hook_get<F>(engine, slot))
        hook(engine);
}

// Saves the status outside the HTTP client, since the next session_setup resets the client's copy
// to 0.
void keep_status(cwmp_engine* engine) { engine->acs_last_status = engine->http.last_status; }

} // namespace

const cwmp_message_row* message_lookup(int type, const char* name)
{
    // A given name takes precedence and type then only appears in the warning: type 0 with
    // "Reboot" returns row 8. The result points into the constant table and must not be freed.
    for (const cwmp_message_row& row : kMessages) {
        if (name ? strcmp(row.name, name) == 0 : row.type == type)
            return &row;
    }
    CWMP_WARNING("Message of type %d not found", type);
    return nullptr;
}

int cwmp_que_message(cwmp_engine* engine, int type, cwmp_sender_fn sender, void* argument, bool owned)
{
    // The space check and the append share one lock, so two callers cannot take the same slot.
    // With two entries waiting, the new one lands in queue[2] and the next call gets -1.
    if (sem_lock(&engine->session_mtx) != 0) {
        CWMP_WARNING("Cannot lock session mtx");
        return -1;
    }
    int rc = -1;
    if (engine->queue_count >= CWMP_QUEUE_SIZE) {
        CWMP_WARNING("No more space for queued messages");
    } else {
        engine->queue[engine->queue_count++] = cwmp_queued_message{type, sender, argument, owned};
        CWMP_TRACE("Message %d queued", type);
        rc = 0;
    }
    sem_unlock(&engine->session_mtx);
    return rc;
}

void cwmp_que_clear(cwmp_engine* engine)
{
    // Takes no lock, so no session or cwmp_que_message call may run at the same time.
    for (int i = 0; i < engine->queue_count; ++i)
        if (engine->queue[i].owned)
            free(engine->queue[i].argument);
    engine->queue_count = 0;
}

int session_setup(cwmp_engine* engine, int retry_count)
{
    // A fresh parser drops what the last session left, a pending HoldRequests flag included, so
    // the HTTP client and the Inform's ID must be set again.
    engine->parser = xml_parser{};
    engine->parser.http = &engine->http;
    strcpy(engine->parser.id, CWMP_INFORM_ID);
    engine->response_writer = xml_response_writer;
    if (!engine->tree) {
        CWMP_ERROR("No pattern set");
        return -1;
    }
    char url[kLoginText];
    char username[kLoginText];
    char password[kLoginText];
    if (special_gpv_x(engine, CWMP_SPECIAL_ACS_URL, url, sizeof url) != 0) {
        CWMP_ERROR("Couldn't get Management Server URL");
        return -1;
    }
    if (special_gpv_x(engine, CWMP_SPECIAL_ACS_USERNAME, username, sizeof username) != 0 ||
        special_gpv_x(engine, CWMP_SPECIAL_ACS_PASSWORD, password, sizeof password) != 0) {
        CWMP_ERROR("Getting login data failed");
        return -1;
    }
    int rc = http_setup(&engine->http, engine->user_agent, url, HTTP_POST);
    // explicit_bzero is used because the compiler may remove a plain memset of a buffer that is
    // not read again.
    explicit_bzero(url, sizeof url);
    if (rc == 0)
        rc = http_authsetup(&engine->http, username, password);
    explicit_bzero(username, sizeof username);
    explicit_bzero(password, sizeof password);
    if (rc != 0)
        return -1;
    http_clear_cookies(&engine->http);
    // Without this reset, a session that gets no HTTP answer would report the status of the one
    // before.
    engine->http.last_status = 0;
    // Set only after every step that can fail, so a -1 from here needs no teardown. The passive
    // check and the hook already run as part of the session.
    engine->in_session = 1;
    autonotif_run(engine);
    if (auto hook = cwmp_hook_get<cwmp_before_session_hook>(engine, CWMP_HANDLER_BEFORE_SESSION))
        hook(engine, retry_count);
    return 0;
}

int session_teardown(cwmp_engine* engine)
{
    http_disconnect(&engine->http);
    engine->in_session = 0;
    engine->http.auth = HTTP_AUTH_NONE;
    // A failed flush is only logged; the session's result does not change.
    if (engine->ddb.flush_level < DDB_CLEAN && ddb_flush(&engine->ddb) != 0)
        CWMP_WARNING("Couldn't store data in ddb file");
    return 0;
}

int send_empty_post(cwmp_engine* engine)
{
    http_client* c = &engine->http;
    // The client keeps the action of the previous message, which would otherwise go out with the
    // empty POST.
    c->soap_action = nullptr;
    return http_send_end(c);
}

int session_loop(cwmp_engine* engine)
{
    CWMP_TRACE("Session loop %d", engine->retry_count.load());
    if (session_setup(engine, engine->retry_count.load()) != 0) {
        CWMP_ERROR("Before session error");
        return -1;
    }
    // On this path neither the after-session nor the session-end hook runs, and the queued
    // requests stay for a later attempt.
    if (call_Inform(engine) != 0) {
        CWMP_WARNING("Error while sending Inform message");
        keep_status(engine);
        session_teardown(engine);
        return -1;
    }
    int r = 0;
    bool our_turn = true;
    bool empty_sent = false;
    while (r == 0) {
        // Each round frees the temporary blocks of the one before, so nothing from cwmp_malloc may
        // be kept across turns.
        cwmp_dealloc(engine);
        if (our_turn) {
            // With an empty queue, round one sends the empty POST, round two reads an empty answer
            // and round three ends here. A request queued after that POST waits for the next
            // session.
            if (empty_sent) {
                CWMP_TRACE("Empty switch - session ending");
                break;
            }
            if (engine->parser.state & XML_F_HOLD_REQUESTS) {
                // The hold covers the CPE's next message only.
                engine->parser.state &= static_cast<uint8_t>(~XML_F_HOLD_REQUESTS);
                CWMP_TRACE("Hold requests. Send empty HTTP message");
                r = send_empty_post(engine) == 0 ? 0 : -1;
                our_turn = false;
            } else if (engine->queue_count > 0) {
                // The entry is copied and removed before its sender runs. With three queued, the
                // count drops to 2 and two entries move down. The turn stays with the CPE, as the
                // sender reads the ACS's answer itself.
                cwmp_queued_message m = engine->queue[0];
                CWMP_TRACE("Send message from qeue: type(%d)", m.type);
                --engine->queue_count;
                memmove(&engine->queue[0], &engine->queue[1], sizeof engine->queue[0] * engine->queue_count);
                r = m.sender ? m.sender(engine, m.type, m.argument) : -1;
                if (m.owned)
                    free(m.argument);
            } else {
                empty_sent = true;
                CWMP_TRACE("Msg queue empty. Send empty HTTP message");
                r = send_empty_post(engine) == 0 ? 0 : -1;
                our_turn = false;
            }
        } else {
            if (parser_testempty(&engine->parser)) {
                http_recv_end(&engine->http);
                our_turn = true;
            } else {
                // The turn stays with the ACS, because the response just sent brings another
                // message or an empty body.
                r = handle_acs_request(engine);
                CWMP_TRACE("Recv all res: %d", r);
            }
        }
    }
    CWMP_TRACE("Res: %d", r);
    keep_status(engine);
    if (r == 0)
        call_hook<cwmp_session_hook>(engine, CWMP_HANDLER_AFTER_SESSION);
    session_teardown(engine);
    // Runs after the teardown has cleared in_session, so it also ages the blocks allocated outside
    // a session.
    cwmp_dealloc(engine);
    call_hook<cwmp_session_hook>(engine, CWMP_HANDLER_SESSION_END);
    return r == 0 ? 0 : -1;
}

} // namespace cwmp
