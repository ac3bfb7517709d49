// SOAP faults: the answer to an ACS request that cannot be carried out.
//
// fault_begin abandons whatever part of the normal response was already
// written, writes the envelope head and the CWMP fault detail up to the
// FaultString; fault_param adds one SetParameterValuesFault entry;
// fault_end closes the fault and sends it. Only the first fault of a request
// reaches the ACS: a second one is refused ("Fault already sent") until
// fault_reset, which the session loop calls before each ACS request.
//
// FaultString formats take the HTTP writer's conversions (%s, %d, %T, %t,
// %%). Everything written from them, and every parameter name, is XML
// escaped: these texts often quote what the ACS sent.
//
// faultcode is "Client" for 9003, 9005, 9006, 9007 and 9008, else "Server".
// Results: 0 for success, non-zero for failure.
#pragma once

namespace cwmp {

class cwmp_engine;

enum cwmp_fault_code {
    CWMP_FAULT_METHOD_NOT_SUPPORTED = 9000,
    CWMP_FAULT_REQUEST_DENIED = 9001,
    CWMP_FAULT_INTERNAL_ERROR = 9002,
    CWMP_FAULT_INVALID_ARGUMENTS = 9003,
    CWMP_FAULT_RESOURCES_EXCEEDED = 9004,
    CWMP_FAULT_INVALID_PARAMETER_NAME = 9005,
    CWMP_FAULT_INVALID_PARAMETER_TYPE = 9006,
    CWMP_FAULT_INVALID_PARAMETER_VALUE = 9007,
    CWMP_FAULT_NON_WRITABLE_PARAMETER = 9008,
    CWMP_FAULT_NOTIFICATION_REJECTED = 9009,
    CWMP_FAULT_DOWNLOAD_FAILURE = 9010,
    CWMP_FAULT_FILE_CORRUPTED = 9018,
    CWMP_FAULT_CANCELATION_NOT_PERMITTED = 9021,
};

// True for the five codes whose faultcode is "Client".
bool fault_is_client(int code);

int fault_begin(cwmp_engine* engine, int code, const char* format, ...);
int fault_param(cwmp_engine* engine, int code, const char* name, const char* format, ...);
int fault_end(cwmp_engine* engine);
// fault_begin then fault_end: the usual way to refuse a request.
int cwmp_send_fault(cwmp_engine* engine, int code, const char* format, ...);

// The fault-sent flag of the request being handled.
int fault_test(cwmp_engine* engine);
void fault_reset(cwmp_engine* engine);

// SetParameterValues refusals: fault 9003 with an empty FaultString and one
// entry for the named parameter. 0 when all was sent, 1 otherwise.
int fault_send_spv_parameter_not_found(cwmp_engine* engine, const char* name);  // 9005
int fault_send_spv_parameter_read_only(cwmp_engine* engine, const char* name);  // 9008
int fault_send_spv_illegal_value(cwmp_engine* engine, const char* name);        // 9007
int fault_send_spv_handler_error(cwmp_engine* engine, const char* name, int code); // 9002

} // namespace cwmp
