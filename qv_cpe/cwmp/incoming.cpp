#include "incoming.h"

#include "control.h"
#include "cwmp.h"
#include "faults.h"
#include "http.h"
#include "mem.h"
#include "messages.h"
#include "notify.h"
#include "params.h"
#include "transfers.h"
#include "xml.h"

#include <cstring>

namespace cwmp {

namespace {

// GetRPCMethods order. Rows whose responder is nullptr are listed but not
// served yet; their requests get fault 9000.
const cwmp_responder_row kResponders[CWMP_RESPONDER_COUNT] = {
    {CWMP_MSG_GET_RPC_METHODS, resp_GetRPCMethods},
    {CWMP_MSG_GET_PARAMETER_NAMES, resp_GetParameterNames},
    {CWMP_MSG_GET_PARAMETER_VALUES, resp_GetParameterValues},
    {CWMP_MSG_SET_PARAMETER_VALUES, resp_SetParameterValues},
    {CWMP_MSG_SET_PARAMETER_ATTRIBUTES, resp_SetParameterAttributes},
    {CWMP_MSG_GET_PARAMETER_ATTRIBUTES, resp_GetParameterAttributes},
    {CWMP_MSG_ADD_OBJECT, resp_AddObject},
    {CWMP_MSG_DELETE_OBJECT, resp_DeleteObject},
    {CWMP_MSG_REBOOT, resp_Reboot},
    {CWMP_MSG_FACTORY_RESET, resp_FactoryReset},
    {CWMP_MSG_DOWNLOAD, resp_Download},
    {CWMP_MSG_UPLOAD, resp_Upload},
    {CWMP_MSG_SCHEDULE_INFORM, resp_ScheduleInform},
    {CWMP_MSG_GET_QUEUED_TRANSFERS, resp_GetQueuedTransfers},
    {CWMP_MSG_GET_ALL_QUEUED_TRANSFERS, resp_GetAllQueuedTransfers},
    {CWMP_MSG_SCHEDULE_DOWNLOAD, resp_ScheduleDownload},
    {CWMP_MSG_CANCEL_TRANSFER, resp_CancelTransfer},
};

// Longest body element name read from an ACS request.
constexpr int kMethodName = 64;

} // namespace

const cwmp_responder_row* responder_table() { return kResponders; }

const cwmp_responder_row* responder_lookup(int type)
{
    for (const cwmp_responder_row& row : kResponders)
        if (row.type == type)
            return &row;
    const cwmp_message_row* m = message_lookup(type, nullptr);
    CWMP_WARNING("Message response definition not found for message of type %s", m ? m->name : "");
    return nullptr;
}

int resp_GetRPCMethods(cwmp_engine* engine)
{
    xml_parser* p = &engine->parser;
    parser_end(p);
    http_client* c = &engine->http;
    int rc = xml_begin(p);
    if (rc == 0)
        rc = http_fsend(c, "<cwmp:GetRPCMethodsResponse><MethodList soap-enc:arrayType=\"xsd:string[%d]\">",
                        CWMP_RESPONDER_COUNT);
    for (const cwmp_responder_row& row : kResponders) {
        if (rc != 0)
            break;
        const cwmp_message_row* m = message_lookup(row.type, nullptr);
        rc = http_fsend(c, "<string>%s</string>", m ? m->name : "UncategorizedMethod");
    }
    if (rc == 0)
        rc = http_fsend(c, "</MethodList></cwmp:GetRPCMethodsResponse>");
    if (rc == 0)
        rc = xml_end(p);
    return rc == 0 ? 0 : -1;
}

int handle_acs_request(cwmp_engine* engine)
{
    fault_reset(engine);
    xml_parser* p = &engine->parser;
    if (parser_begin(p) != 0) {
        CWMP_TRACE("Begin parse error");
        return -1;
    }
    char name[kMethodName];
    parser_getname(p, name, sizeof name);
    const cwmp_message_row* m = name[0] ? message_lookup(-1, name) : nullptr;
    const cwmp_responder_row* row = nullptr;
    if (!m) {
        CWMP_ERROR("Message '%s' not found error", name);
    } else if (!(row = responder_lookup(m->type)) || !row->responder) {
        CWMP_ERROR("No response handler for %s", name);
        row = nullptr;
    }
    engine->http.soap_action = "";
    if (!row) {
        // The method is refused and the session goes on.
        if (cwmp_send_fault(engine, CWMP_FAULT_METHOD_NOT_SUPPORTED, "Method '%s' not supported", name) != 0)
            return -1;
        return 0;
    }
    CWMP_TRACE("Handle message %s", name);
    engine->http.last_status = 0;
    int r = row->responder(engine);
    if (r != 0) {
        if (fault_test(engine)) {
            CWMP_TRACE("Fault has been send as a response");
            r = 0;
        } else if (engine->http.last_status == HTTP_STATUS_RECV_OVERFLOW) {
            CWMP_TRACE("Resource exceeded error");
            r = cwmp_send_fault(engine, CWMP_FAULT_RESOURCES_EXCEEDED, "Recv buffer exceeded") == 0 ? 0 : -1;
        }
    }
    return r;
}

} // namespace cwmp
