// The responders of the ACS requests that read and change parameters and
// objects: GetParameterNames, GetParameterValues, SetParameterValues,
// AddObject and DeleteObject (rows of the responder table, incoming.h).
//
// Each takes the engine with the parser on the request element, reads the
// whole request before it writes anything, answers through the tree's
// handlers and writes the whole response, or a fault. Result 0 after a
// complete response; -1 after a fault (which the session loop takes as
// handled) or when the request lacks an element the responder needs (the
// session then fails).
//
// Names and values are read as they come, names up to 256 characters,
// values up to 1024 (longer texts are cut there), with no limit on their
// number: a request is refused with fault 9004 only when the receive path
// cannot take it (what the responder leaves unread at the end must fit
// into the receive area), before anything is changed.
//
// SetParameterValues is all or nothing: every parameter is checked (name,
// writability, xsi:type, validator) before any setter runs, and every bad
// one is listed in the fault; when a setter fails after others ran, their
// previous values (read through their getters before the change) are set
// again, in reverse order, and the request leaves the pending events as it
// found them (the transaction hooks let the agent do the same with its
// flags). Parameters whose setter reads the value from the
// request itself (CWMP_PATTERN_STREAM) are the exception: they are set
// where the request names them and cannot be set back.
//
// The array sizes of the GetParameterValues and GetParameterNames responses
// count the structs written: the names are resolved and counted before the
// response starts.
//
// Used only by the session thread.
#pragma once

#include <cstdint>

namespace cwmp {

class cwmp_engine;
struct pattern_node;

int resp_GetParameterNames(cwmp_engine* engine);
int resp_GetParameterValues(cwmp_engine* engine);
int resp_SetParameterValues(cwmp_engine* engine);
int resp_AddObject(cwmp_engine* engine);
int resp_DeleteObject(cwmp_engine* engine);

// Text limits of the requests (characters).
constexpr int CWMP_NAME_TEXT = 256;
constexpr int CWMP_VALUE_TEXT = 1024;
constexpr int CWMP_PARAMETER_KEY_TEXT = 32;

// The Status of SetParameterValues, AddObject and DeleteObject: the agent's
// need-reboot flag, asked through this function (nullptr: SetParameterValues
// answers 1 when one of its setters asked for a reboot, the others 0).
using cwmp_status_fn = int (*)();
void cwmp_set_status_function(cwmp_status_fn fn);

// The names of a ParameterNames element (GetParameterValues,
// GetParameterAttributes), read whole before any answer is written.
struct cwmp_name_list {
    char** names; // session memory
    int count;
};
// Steps into ParameterNames, logs its arrayType and reads the strings up to
// the first empty one after the first; an empty first name becomes the
// root's name and '.'. Ends the request. 0; -1 when ParameterNames or its
// first string is missing or the request overflowed the receive path (the
// session loop answers that with fault 9004).
int read_parameter_names(cwmp_engine* engine, cwmp_name_list* out);

// Runs node's getter for name with the answer captured into out (size
// bytes, NUL-terminated); faults the getter tries to send are refused
// meanwhile. The getter's result.
int cwmp_capture_value(cwmp_engine* engine, const pattern_node* node, const char* name, char* out, int size);

// Writes name XML-escaped into the response. 0 or -1.
int cwmp_send_name(cwmp_engine* engine, const char* name);

// Writes the start of name's ParameterValueStruct into the response, up to
// where its value goes: the name XML-escaped, then the Value element with
// the node's type as xsi:type ("xsd:" put before a type without prefix; no
// attribute when the node has no type). 0 or -1.
int cwmp_send_value_head(cwmp_engine* engine, const char* name, const pattern_node* node);

} // namespace cwmp
