/*
 * Builds SOAP fault answers and hands them to the engine's HTTP writer. A fault has three stages:
 * begin discards the unfinished normal response and opens the detail, optional parameter entries
 * follow, and end closes the elements and sends. The variadic entry points share the va_list
 * helpers vfault_begin and vfault_param, and the SetParameterValues refusals all go through
 * spv_fault. The engine's fault_sent flag ties the stages together: begin refuses while it is set,
 * and only a successful end sets it.
 */
#include "faults.h"

#include "cwmp.h"
#include "http.h"
#include "mem.h"
#include "xml.h"

#include <cstdarg>
#include <cstring>

namespace cwmp {

namespace {

xml_parser* parser_of(cwmp_engine* engine)
{
    // The parser is bound to the engine's HTTP client on first use, so fault text and markup end
    // up in the same send buffer in the order they are written.
    if (!engine->parser.http)
        engine->parser.http = &engine->http;
    return &engine->parser;
}

int encoded_cb(void* ctx, const char* bytes, int len)
{
    return xml_send_encoded(static_cast<xml_parser*>(ctx), bytes, len);
}

int send_encoded_text(xml_parser* p, const char* text)
{
    return xml_send_encoded(p, text ? text : "", text ? static_cast<int>(strlen(text)) : 0);
}

// Stops at the first step that fails and returns its code. fault_sent stays 0 here, so a caller
// that gets 0 must still call fault_end.
int vfault_begin(cwmp_engine* engine, int code, const char* format, va_list ap)
{
    if (engine->fault_sent) {
        CWMP_INFO("Fault already sent");
        return -1;
    }
    xml_parser* p = parser_of(engine);
    http_reset(p->http);
    int rc = xml_begin(p);
    if (rc == 0)
        rc = http_fsend(p->http,
                        "<soap:Fault><faultcode>%s</faultcode><faultstring>CWMP Fault</faultstring>"
                        "<detail><cwmp:Fault><FaultCode>%d</FaultCode><FaultString>",
                        fault_is_client(code) ? "Client" : "Server", code);
    // Literal text and arguments both pass through encoded_cb and are escaped, while the markup
    // around them goes out raw through http_fsend. http_vformat rejects a null format, hence the
    // empty string.
    if (rc == 0)
        rc = http_vformat(encoded_cb, p, format ? format : "", ap);
    if (rc == 0)
        rc = http_fsend(p->http, "</FaultString>");
    return rc;
}

int vfault_param(cwmp_engine* engine, int code, const char* name, const char* format, va_list ap)
{
    xml_parser* p = parser_of(engine);
    int rc = http_fsend(p->http, "<SetParameterValuesFault><ParameterName>");
    if (rc == 0)
        rc = send_encoded_text(p, name);
    if (rc == 0)
        rc = http_fsend(p->http, "</ParameterName><FaultCode>%d</FaultCode><FaultString>", code);
    if (rc == 0)
        rc = http_vformat(encoded_cb, p, format ? format : "", ap);
    if (rc == 0)
        rc = http_fsend(p->http, "</FaultString></SetParameterValuesFault>");
    return rc;
}

// The outer fault is 9003 and the given code goes into the entry: a read-only parameter gives
// FaultCode 9003 with 9008 inside SetParameterValuesFault. Every failure is reported as 1.
int spv_fault(cwmp_engine* engine, const char* name, int code, const char* format, ...)
{
    if (fault_begin(engine, CWMP_FAULT_INVALID_ARGUMENTS, "") != 0)
        return 1;
    va_list ap;
    va_start(ap, format);
    int rc = vfault_param(engine, code, name, format, ap);
    va_end(ap);
    if (rc != 0)
        return 1;
    return fault_end(engine) == 0 ? 0 : 1;
}

} // namespace

bool fault_is_client(int code)
{
    return code == 9003 || code == 9005 || code == 9006 || code == 9007 || code == 9008;
}

int fault_begin(cwmp_engine* engine, int code, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = vfault_begin(engine, code, format, ap);
    va_end(ap);
    return rc;
}

int fault_param(cwmp_engine* engine, int code, const char* name, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = vfault_param(engine, code, name, format, ap);
    va_end(ap);
    return rc;
}

int fault_end(cwmp_engine* engine)
{
    xml_parser* p = parser_of(engine);
    if (http_fsend(p->http, "</cwmp:Fault></detail></soap:Fault>") != 0)
        return -1;
    int rc = xml_end(p);
    // Set only once xml_end has succeeded, so a fault that could not be sent does not block
    // another attempt.
    if (rc == 0)
        engine->fault_sent = 1;
    return rc;
}

int cwmp_send_fault(cwmp_engine* engine, int code, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = vfault_begin(engine, code, format, ap);
    va_end(ap);
    if (rc != 0)
        return rc;
    return fault_end(engine);
}

int fault_test(cwmp_engine* engine) { return engine->fault_sent; }

void fault_reset(cwmp_engine* engine) { engine->fault_sent = 0; }

int fault_send_spv_parameter_not_found(cwmp_engine* engine, const char* name)
{
    return spv_fault(engine, name, CWMP_FAULT_INVALID_PARAMETER_NAME, "Parameter not found");
}

int fault_send_spv_parameter_read_only(cwmp_engine* engine, const char* name)
{
    return spv_fault(engine, name, CWMP_FAULT_NON_WRITABLE_PARAMETER, "This parameter is read-only");
}

int fault_send_spv_illegal_value(cwmp_engine* engine, const char* name)
{
    return spv_fault(engine, name, CWMP_FAULT_INVALID_PARAMETER_VALUE, "Illegal value");
}

int fault_send_spv_handler_error(cwmp_engine* engine, const char* name, int code)
{
    return spv_fault(engine, name, CWMP_FAULT_INTERNAL_ERROR, "SPV Handler error (code %d)", code);
}

} // namespace cwmp
