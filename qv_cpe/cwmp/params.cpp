#include "params.h"

#include "cwmp.h"
#include "events.h"
#include "faults.h"
#include "guards.h"
#include "http.h"
#include "mem.h"
#include "notify.h"
#include "utils.h"
#include "variables.h"
#include "xml.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace cwmp {

namespace {

std::atomic<cwmp_status_fn> g_status{nullptr};

// Limits of the attribute texts read from the requests.
constexpr int kAttrText = 64;
constexpr int kArrayTypeText = 32;
constexpr int kNextLevelText = 32;

bool is_parameter(const pattern_node* node) { return node && (node->flags & CWMP_PATTERN_PARAMETER); }

bool ends_with_dot(const char* name)
{
    size_t n = strlen(name);
    return n > 0 && name[n - 1] == '.';
}

// Reads the current element's text (at most limit characters) into a new
// session block; nullptr when memory runs out.
char* read_text(cwmp_engine* engine, int limit, int* length)
{
    char* text = static_cast<char*>(cwmp_malloc(engine, static_cast<size_t>(limit) + 1));
    if (!text)
        return nullptr;
    int n = parser_getel(&engine->parser, text, limit);
    text[n] = 0;
    if (length)
        *length = n;
    return text;
}

int read_into(xml_parser* p, char* out, int limit)
{
    int n = parser_getel(p, out, limit);
    out[n] = 0;
    return n;
}

int send_head(cwmp_engine* engine) { return xml_begin(&engine->parser); }

int send_status_response(cwmp_engine* engine, const char* format, int a, int b)
{
    int rc = send_head(engine);
    if (rc == 0)
        rc = http_fsend(&engine->http, format, a, b);
    if (rc == 0)
        rc = xml_end(&engine->parser);
    return rc == 0 ? 0 : -1;
}

int status_flag(int fallback)
{
    cwmp_status_fn fn = g_status.load();
    return fn ? fn() : fallback;
}

// The ParameterKey step with the parser on the element before ParameterKey:
// the key's text into key (33 bytes); *present 0 when there is none.
void read_parameter_key(cwmp_engine* engine, char* key, int* present)
{
    key[0] = 0;
    *present = parser_nextsibling(&engine->parser) == 0;
    if (*present)
        read_into(&engine->parser, key, CWMP_PARAMETER_KEY_TEXT);
}

// Stores the ParameterKey read before; 0, or -1 after fault 9002.
int store_parameter_key(cwmp_engine* engine, const char* key, int present)
{
    if (!present) {
        CWMP_WARNING("Bad Request. ACS has not send ParameterKey.");
        return 0;
    }
    if (special_spv(engine, CWMP_SPECIAL_PARAMETER_KEY, key, 0) < 0) {
        cwmp_send_fault(engine, CWMP_FAULT_INTERNAL_ERROR, "Error while setting ParameterKey");
        return -1;
    }
    return 0;
}

// ---- walker contexts ----------------------------------------------------------

// The walkers hand the callback an int*; the contexts start with an int so
// that pointer stands for the whole context.
struct walk_count {
    int count;
};

int count_cb(cwmp_engine*, const char*, pattern_node*, int* user)
{
    ++reinterpret_cast<walk_count*>(user)->count;
    return 0;
}

struct walk_write {
    int failed;
};

int write_name_cb(cwmp_engine* engine, const char* name, pattern_node* node, int*)
{
    http_client* c = &engine->http;
    if (http_fsend(c, "<ParameterInfoStruct><Name>") != 0 || cwmp_send_name(engine, name) != 0 ||
        http_fsend(c, "</Name><Writable>%s</Writable></ParameterInfoStruct>",
                   (node->flags & CWMP_PATTERN_WRITABLE) ? "true" : "false") != 0)
        return 1;
    return 0;
}

// One ParameterValueStruct, the getter's result in *got: 0 when it was
// written, -1 when a write failed or the getter sent a fault, -2 when the
// connection's last status went bad.
int write_value_struct(cwmp_engine* engine, const char* name, pattern_node* node, int* got)
{
    *got = 0;
    http_client* c = &engine->http;
    if (cwmp_send_value_head(engine, name, node) != 0)
        return -1;
    if (!(node->flags & CWMP_PATTERN_CONFIDENTIAL)) {
        *got = cwmp_get_parameter_value(engine, node, name);
        if (c->last_status != 0)
            return -2;
    }
    if (fault_test(engine))
        return -1;
    if (http_fsend(c, "</Value></ParameterValueStruct>") != 0)
        return -1;
    return 0;
}

// Below a partial path the getter's result is not looked at (a getter that
// answered nothing leaves its Value empty), unless the getter answered with
// a fault (which is then the response).
int write_value_cb(cwmp_engine* engine, const char* name, pattern_node* node, int* user)
{
    int got = 0;
    if (write_value_struct(engine, name, node, &got) != 0) {
        reinterpret_cast<walk_write*>(user)->failed = 1;
        return 1;
    }
    return 0;
}

} // namespace

void cwmp_set_status_function(cwmp_status_fn fn) { g_status = fn; }

int cwmp_capture_value(cwmp_engine* engine, const pattern_node* node, const char* name, char* out, int size)
{
    if (!out || size <= 0)
        return -1;
    CaptureGuard capture(engine, out, size);
    FaultGuard guard(engine);
    return cwmp_get_parameter_value(engine, node, name);
}

int cwmp_send_name(cwmp_engine* engine, const char* name)
{
    return xml_send_encoded(&engine->parser, name, static_cast<int>(strlen(name)));
}

int cwmp_send_value_head(cwmp_engine* engine, const char* name, const pattern_node* node)
{
    http_client* c = &engine->http;
    if (http_fsend(c, "<ParameterValueStruct><Name>") != 0 || cwmp_send_name(engine, name) != 0 ||
        http_fsend(c, "</Name><Value") != 0)
        return -1;
    if (node->type && *node->type &&
        http_fsend(c, " xsi:type=\"%s%s\"", strchr(node->type, ':') ? "" : "xsd:", node->type) != 0)
        return -1;
    return http_fsend(c, ">") != 0 ? -1 : 0;
}

int read_parameter_names(cwmp_engine* engine, cwmp_name_list* out)
{
    xml_parser* p = &engine->parser;
    out->names = nullptr;
    out->count = 0;
    if (parser_firstchild(p) != 0)
        return -1;
    bool found = false;
    for (;;) {
        char name[kArrayTypeText + 1];
        char value[kArrayTypeText + 1];
        int n = parser_getattr(p, name, sizeof name, value, kArrayTypeText);
        if (n <= 0)
            break;
        value[n] = 0;
        CWMP_TRACE("Has attribute %s %s", name, value);
        if (!found && strstr(name, "arrayType") && strchr(value, '[')) {
            CWMP_TRACE("Found arrayType Parameter '%s' => '%s'", name, value);
            found = true;
        }
    }
    if (!found)
        CWMP_WARNING("arrayType not found");
    if (parser_firstchild(p) != 0)
        return -1;
    // The names are held for the session: the response is counted before
    // it is written. Each name is read as it comes; only the receive path
    // limits the request.
    int capacity = 16;
    char** names = static_cast<char**>(cwmp_malloc(engine, sizeof(char*) * static_cast<size_t>(capacity)));
    if (!names)
        return -1;
    int count = 0;
    for (;;) {
        char* name = read_text(engine, CWMP_NAME_TEXT, nullptr);
        if (!name)
            return -1;
        if (count > 0 && !name[0])
            break;
        if (count == capacity) {
            capacity *= 2;
            auto** grown = static_cast<char**>(cwmp_malloc(engine, sizeof(char*) * static_cast<size_t>(capacity)));
            if (!grown)
                return -1;
            memcpy(grown, names, sizeof(char*) * static_cast<size_t>(count));
            names = grown;
        }
        names[count++] = name;
        if (parser_nextsibling(p) != 0) {
            CWMP_TRACE("No next sibling");
            break;
        }
    }
    if (!names[0][0]) {
        const char* root = engine->tree && engine->tree->count ? engine->tree->nodes[0].name : nullptr;
        char* full = static_cast<char*>(cwmp_malloc(engine, CWMP_NAME_TEXT + 2));
        if (!full)
            return -1;
        snprintf(full, CWMP_NAME_TEXT + 2, "%s.", root ? root : "");
        names[0] = full;
    }
    out->names = names;
    out->count = count;
    if (parser_end(p) != 0)
        return -1;
    return 0;
}

// ---- GetParameterNames ----------------------------------------------------------

int resp_GetParameterNames(cwmp_engine* engine)
{
    CWMP_DEBUG("resp GPN");
    xml_parser* p = &engine->parser;
    if (parser_firstchild(p) != 0)
        return -1;
    char path[CWMP_NAME_TEXT + 1];
    read_into(p, path, CWMP_NAME_TEXT);
    if (parser_nextsibling(p) != 0)
        return -1;
    char level[kNextLevelText + 1];
    read_into(p, level, kNextLevelText);
    if (parser_end(p) != 0)
        return -1;
    int next_level = level[0] == 'T' || level[0] == 't' || level[0] == '1';
    CWMP_TRACE("Nextlevel %d", next_level);
    int report = next_level ? 0 : 1;
    int depth = next_level ? 1 : 500;

    walk_count counted{0};
    if (pattern_gpn(engine, path, report, depth, count_cb, &counted.count) != 0) {
        CWMP_TRACE("GPN Error");
        cwmp_send_fault(engine, CWMP_FAULT_INVALID_PARAMETER_NAME, "Parameter %s not found", path);
        return -1;
    }
    CWMP_TRACE("Number of params: %d", counted.count);
    http_client* c = &engine->http;
    int rc = send_head(engine);
    if (rc == 0)
        rc = http_fsend(c,
                        "<cwmp:GetParameterNamesResponse><ParameterList "
                        "soap-enc:arrayType=\"cwmp:ParameterInfoStruct[%d]\">",
                        counted.count);
    if (rc != 0)
        return -1;
    walk_write written{0};
    if (pattern_gpn(engine, path, report, depth, write_name_cb, &written.failed) != 0) {
        cwmp_send_fault(engine, CWMP_FAULT_INTERNAL_ERROR, "Error when sending Parameters names");
        return -1;
    }
    if (http_fsend(c, "</ParameterList></cwmp:GetParameterNamesResponse>") != 0 || xml_end(p) != 0)
        return -1;
    return 0;
}

// ---- GetParameterValues ---------------------------------------------------------

int resp_GetParameterValues(cwmp_engine* engine)
{
    CWMP_DEBUG("resp GPV");
    cwmp_name_list list;
    int r = read_parameter_names(engine, &list);
    if (r != 0)
        return -1;
    CWMP_TRACE("GPV(%s)", list.names[0]);

    // Every name is resolved and counted before the response starts.
    int count = 0;
    for (int i = 0; i < list.count; ++i) {
        const char* name = list.names[i];
        if (ends_with_dot(name)) {
            walk_count counted{0};
            int rc = pattern_gpa(engine, name, count_cb, &counted.count);
            if (rc != 0) {
                CWMP_DEBUG("Parameter %s: error %d", name, rc);
                if (rc == -3)
                    cwmp_send_fault(engine, CWMP_FAULT_INVALID_PARAMETER_NAME, "Couldn't find param %s", name);
                else
                    cwmp_send_fault(engine, CWMP_FAULT_INTERNAL_ERROR, "Internal error %s", name);
                return -1;
            }
            count += counted.count;
        } else {
            if (!is_parameter(pattern_find(engine, name))) {
                CWMP_DEBUG("Parameter error: %s", name);
                cwmp_send_fault(engine, CWMP_FAULT_INVALID_PARAMETER_NAME, "%s not found", name);
                return -1;
            }
            ++count;
        }
    }

    http_client* c = &engine->http;
    int rc = send_head(engine);
    if (rc == 0)
        rc = http_fsend(c, "<cwmp:GetParameterValuesResponse><ParameterList ");
    if (rc == 0)
        rc = http_fsend(c, "soap-enc:arrayType=\"cwmp:ParameterValueStruct[%d]\">", count);
    if (rc != 0)
        return -1;
    CWMP_TRACE("Headers sent");
    for (int i = 0; i < list.count; ++i) {
        const char* name = list.names[i];
        if (ends_with_dot(name)) {
            walk_write written{0};
            int walked = pattern_gpa(engine, name, write_value_cb, &written.failed);
            if (walked != 0 || written.failed) {
                if (!fault_test(engine) && c->last_status == 0) {
                    CWMP_DEBUG("Parameter %s: error %d", name, walked);
                    cwmp_send_fault(engine, CWMP_FAULT_INTERNAL_ERROR, "Internal error %s", name);
                }
                return -1;
            }
            continue;
        }
        pattern_node* node = pattern_find(engine, name);
        int got = 0;
        if (write_value_struct(engine, name, node, &got) != 0)
            return -1;
        if (got != 0) {
            cwmp_send_fault(engine, CWMP_FAULT_INTERNAL_ERROR, "GPV handler error (code %d)", got);
            return -1;
        }
    }
    CWMP_TRACE("END");
    if (http_fsend(c, "</ParameterList></cwmp:GetParameterValuesResponse>") != 0 || xml_end(&engine->parser) != 0)
        return -1;
    return 0;
}

// ---- SetParameterValues ---------------------------------------------------------

namespace {

struct spv_entry {
    char* name;
    char* value;
    pattern_node* node;
    int fault;      // 0, or the code of its SetParameterValuesFault entry
    int stream;     // set where the request named it
    int applied;    // its setter ran successfully
    char* previous; // its value before the change (nullptr: could not be read)
};

const char* spv_fault_text(int code)
{
    switch (code) {
    case CWMP_FAULT_INVALID_PARAMETER_NAME: return "Parameter not found";
    case CWMP_FAULT_NON_WRITABLE_PARAMETER: return "This parameter is read-only";
    case CWMP_FAULT_INVALID_PARAMETER_TYPE: return "Illegal type";
    case CWMP_FAULT_INVALID_PARAMETER_VALUE: return "Illegal value";
    default: return "SPV Handler error (code -1)";
    }
}

// The type attribute of the Value element the parser is on (the attribute
// whose name, without prefix, is "type"); empty when there is none.
void read_type_attribute(cwmp_engine* engine, char* out)
{
    out[0] = 0;
    for (;;) {
        char aname[kAttrText + 1] = "";
        char avalue[kAttrText + 1] = "";
        int n = parser_getattr(&engine->parser, aname, sizeof aname, avalue, kAttrText);
        if (n <= 0)
            return;
        avalue[n] = 0;
        CWMP_DEBUG("aname is %s  avalue is %s", aname, avalue);
        const char* colon = strrchr(aname, ':');
        if (strcmp(colon ? colon + 1 : aname, "type") == 0) {
            memcpy(out, avalue, static_cast<size_t>(n) + 1);
            return;
        }
    }
}

bool has_setter(cwmp_engine* engine, const pattern_node* node)
{
    return (is_parameter(node) && node->handlers[PATTERN_SPV]) || engine->handlers[CWMP_HANDLER_DEFAULT_SPV];
}

bool is_any_simple_type(const char* type)
{
    const char* colon = strchr(type, ':');
    return strcasecmp(type, "anySimpleType") == 0 || (colon && strcasecmp(colon + 1, "anySimpleType") == 0);
}

// True when the request's type (attribute value) does not fit the node.
bool type_differs(const pattern_node* node, const char* attribute)
{
    if (cwmp_get_QLX() || !node->type || !*node->type || !*attribute)
        return false;
    if (strcasecmp(node->type, "anySimpleType") == 0 || is_any_simple_type(attribute))
        return false;
    const char* colon = strchr(attribute, ':');
    const char* type = colon ? colon + 1 : "";
    CWMP_DEBUG("type is %s", type);
    return strcasecmp(type, node->type) != 0;
}

// Sets the values read before the change back, newest first.
void restore(cwmp_engine* engine, spv_entry* entries, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        spv_entry& e = entries[i];
        if (!e.applied)
            continue;
        e.applied = 0;
        if (!e.previous) {
            CWMP_WARNING("Parameter %s cannot be set back", e.name);
            continue;
        }
        FaultGuard guard(engine);
        if (cwmp_set_parameter_value(engine, e.node, e.name, e.previous) < 0)
            CWMP_ERROR("Parameter %s could not be set back", e.name);
        else
            CWMP_INFO("Parameter %s set back", e.name);
    }
}

// Forgets the values read before the change (confidential ones included).
void wipe(spv_entry* entries, int count)
{
    for (int i = 0; i < count; ++i) {
        if (entries[i].previous)
            explicit_bzero(entries[i].previous, CWMP_VALUE_TEXT + 1);
        if (entries[i].value)
            explicit_bzero(entries[i].value, strlen(entries[i].value));
    }
}

// Runs the setter of one entry, its previous value read first; the
// setter's result.
int apply(cwmp_engine* engine, spv_entry& e, int* reboot)
{
    if (!e.stream) {
        char* previous = static_cast<char*>(cwmp_malloc(engine, CWMP_VALUE_TEXT + 1));
        if (previous && cwmp_capture_value(engine, e.node, e.name, previous, CWMP_VALUE_TEXT + 1) == 0)
            e.previous = previous;
    }
    int rc = cwmp_set_parameter_value(engine, e.node, e.name, e.stream ? "" : e.value);
    if (rc >= 0) {
        e.applied = 1;
        if (rc > 0)
            *reboot = 1;
    }
    return rc;
}

// One request: its entries in request order and the transaction its
// setters run in.
struct spv_request {
    cwmp_engine* engine;
    spv_entry* entries = nullptr; // session memory
    int capacity = 0;
    int count = 0;
    int bad = 0;         // entries refused by the checks
    int transaction = 0; // begun before the first set
    int reboot = 0;      // a setter asked for a reboot
    uint32_t events_before = 0;
};

// Room for one more entry (8 at first, doubled when full); false when
// memory runs out.
bool reserve_entry(spv_request& r)
{
    if (r.count < r.capacity)
        return true;
    int capacity = r.capacity ? r.capacity * 2 : 8;
    auto* grown = static_cast<spv_entry*>(cwmp_malloc(r.engine, sizeof(spv_entry) * static_cast<size_t>(capacity)));
    if (!grown)
        return false;
    if (r.count)
        memcpy(grown, r.entries, sizeof(spv_entry) * static_cast<size_t>(r.count));
    r.entries = grown;
    r.capacity = capacity;
    return true;
}

// The transaction, begun before the first set of the request.
void begin_once(spv_request& r)
{
    if (r.transaction)
        return;
    r.events_before = events_present(r.engine);
    cwmp_begin_transaction(r.engine);
    r.transaction = 1;
}

// Undoes the request: the values set are put back and the transaction
// rolled back. rc.
int undo(spv_request& r, int rc)
{
    restore(r.engine, r.entries, r.count);
    if (r.transaction) {
        // Events raised by setters whose change was undone (a new ACS
        // URL's "0 BOOTSTRAP", raised again when it is set back) go
        // with it; the session mutex keeps other raisers out meanwhile.
        uint32_t raised = events_present(r.engine) & ~r.events_before;
        if (raised)
            events_clear_ex(r.engine, raised, 0);
        cwmp_rollback_transaction(r.engine);
    }
    wipe(r.entries, r.count);
    return rc;
}

// The refusal checks of the entry's name: known, writable, with a setter.
void check_name(cwmp_engine* engine, spv_entry& e)
{
    e.node = pattern_find(engine, e.name);
    if (!e.node) {
        CWMP_ERROR("Parameter '%s' not found", e.name);
        e.fault = CWMP_FAULT_INVALID_PARAMETER_NAME;
    } else if (!(e.node->flags & CWMP_PATTERN_WRITABLE)) {
        CWMP_ERROR("Parameter %s is read-only", e.name);
        e.fault = CWMP_FAULT_NON_WRITABLE_PARAMETER;
    } else if (!has_setter(engine, e.node)) {
        // A writable table, or a parameter without setter.
        CWMP_ERROR("Value error for param %s", e.name);
        e.fault = CWMP_FAULT_INTERNAL_ERROR;
    }
}

// A stream parameter is set at once (its setter reads the value from the
// request itself), unless this or an earlier entry was refused. 0; -1
// after the setter failed.
int set_stream(spv_request& r, spv_entry& e)
{
    e.stream = 1;
    e.value = nullptr;
    if (e.fault || r.bad)
        return 0;
    begin_once(r);
    int rc = apply(r.engine, e, &r.reboot);
    if (rc < 0) {
        CWMP_ERROR("Value error for param %s", e.name);
        if (fault_send_spv_handler_error(r.engine, e.name, rc) != 0)
            CWMP_ERROR("Cannot send Fault response");
        return -1;
    }
    return 0;
}

// The Value of any other parameter: its type attribute (when the element
// is there), its text, the type check and the validator. 0; -1 when memory
// runs out.
int read_value(cwmp_engine* engine, spv_entry& e, int has_value)
{
    char type[kAttrText + 1] = "";
    if (has_value)
        read_type_attribute(engine, type);
    e.value = read_text(engine, CWMP_VALUE_TEXT, nullptr);
    if (!e.value)
        return -1;
    if (!e.fault && type_differs(e.node, type)) {
        CWMP_ERROR("Invalid type for param %s", e.name);
        e.fault = CWMP_FAULT_INVALID_PARAMETER_TYPE;
    }
    if (!e.fault && pattern_validate(engine, e.node, e.value) != 0) {
        CWMP_ERROR("Invalid value for param %s", e.name);
        e.fault = CWMP_FAULT_INVALID_PARAMETER_VALUE;
    }
    return 0;
}

// One ParameterValueStruct, the parser on it: its name checked, its value
// read and checked (a stream parameter set), the parser back on the
// struct. 0; -1 when the request must be undone (a fault was sent or
// memory ran out).
int read_struct(spv_request& r)
{
    xml_parser* p = &r.engine->parser;
    if (parser_firstchild(p) != 0) {
        cwmp_send_fault(r.engine, CWMP_FAULT_REQUEST_DENIED, "Parsing error");
        return -1;
    }
    if (!reserve_entry(r))
        return -1;
    spv_entry& e = r.entries[r.count];
    e = spv_entry{};
    e.name = read_text(r.engine, CWMP_NAME_TEXT, nullptr);
    if (!e.name)
        return -1;
    ++r.count;
    check_name(r.engine, e);
    int has_value = parser_nextsibling(p) == 0;
    if (e.node && (e.node->flags & CWMP_PATTERN_STREAM)) {
        if (set_stream(r, e) != 0)
            return -1;
    } else if (read_value(r.engine, e, has_value) != 0) {
        return -1;
    }
    r.bad += e.fault != 0;
    // A request cut inside a struct is not carried out in part.
    if (parser_parent(p) != 0) {
        cwmp_send_fault(r.engine, CWMP_FAULT_REQUEST_DENIED, "Parsing error");
        return -1;
    }
    return 0;
}

// Every struct of the ParameterList in turn. 0; -1 as read_struct.
int read_structs(spv_request& r)
{
    for (;;) {
        if (read_struct(r) != 0)
            return -1;
        if (parser_nextsibling(&r.engine->parser) != 0)
            return 0;
    }
}

// The fault that answers a request with refused entries: one
// SetParameterValuesFault per refused entry, in request order.
void send_refusals(spv_request& r)
{
    if (fault_begin(r.engine, CWMP_FAULT_INVALID_ARGUMENTS, "") != 0) {
        CWMP_ERROR("Cannot send Fault response");
        return;
    }
    int rc = 0;
    for (int i = 0; i < r.count && rc == 0; ++i) {
        const spv_entry& e = r.entries[i];
        if (e.fault)
            rc = fault_param(r.engine, e.fault, e.name, "%s", spv_fault_text(e.fault));
    }
    if (rc != 0 || fault_end(r.engine) != 0)
        CWMP_ERROR("Cannot send Fault response");
}

// Runs the setters of the entries not set yet, in request order. 0; -1
// after a setter failed (the values set put back before its fault).
int set_values(spv_request& r)
{
    for (int i = 0; i < r.count; ++i) {
        spv_entry& e = r.entries[i];
        if (e.stream)
            continue;
        begin_once(r);
        int rc = apply(r.engine, e, &r.reboot);
        if (rc < 0) {
            CWMP_ERROR("Value error for param %s", e.name);
            restore(r.engine, r.entries, r.count);
            if (fault_send_spv_handler_error(r.engine, e.name, rc) != 0)
                CWMP_ERROR("Cannot send Fault response");
            return -1;
        }
    }
    return 0;
}

// The request carried out: the transaction committed, the changes kept out
// of the value-change reports, the response with the Status.
int answer(spv_request& r)
{
    if (r.transaction)
        cwmp_commit_transaction(r.engine);
    // The ACS's own changes are no changes to report.
    for (int i = 0; i < r.count; ++i)
        autonotif_refresh(r.engine, r.entries[i].name);
    wipe(r.entries, r.count);
    return send_status_response(r.engine,
                                "<cwmp:SetParameterValuesResponse><Status>%d</Status>"
                                "</cwmp:SetParameterValuesResponse>",
                                status_flag(r.reboot), 0);
}

} // namespace

// Every struct is read and checked before any but a stream parameter is
// set; a refused entry or a failed setter undoes the whole request.
int resp_SetParameterValues(cwmp_engine* engine)
{
    CWMP_DEBUG("resp SPV");
    xml_parser* p = &engine->parser;
    if (parser_firstchild(p) != 0 || parser_firstchild(p) != 0)
        return -1;
    spv_request r{engine};
    if (!reserve_entry(r))
        return -1;
    if (read_structs(r) != 0)
        return undo(r, -1);
    parser_parent(p);
    char key[CWMP_PARAMETER_KEY_TEXT + 1];
    int key_present = 0;
    read_parameter_key(engine, key, &key_present);
    if (parser_end(p) != 0)
        return undo(r, -1);
    if (r.bad) {
        send_refusals(r);
        return undo(r, -1);
    }
    if (set_values(r) != 0 || store_parameter_key(engine, key, key_present) != 0)
        return undo(r, -1);
    return answer(r);
}

// ---- AddObject, DeleteObject ----------------------------------------------------

namespace {

// The request of AddObject or DeleteObject (rpc): ObjectName into object
// (CWMP_NAME_TEXT + 1 bytes) and the ParameterKey as read_parameter_key
// reads it; the request ended. 0; -1 when ObjectName is missing or the
// request does not end well.
int read_object_request(cwmp_engine* engine, const char* rpc, char* object, char* key, int* key_present)
{
    xml_parser* p = &engine->parser;
    if (parser_firstchild(p) != 0)
        return -1;
    read_into(p, object, CWMP_NAME_TEXT);
    CWMP_TRACE("%s(%s)", rpc, object);
    read_parameter_key(engine, key, key_present);
    return parser_end(p) != 0 ? -1 : 0;
}

// The end of an object change: the ParameterKey stored (the transaction
// rolled back when that fails) and the transaction committed (fault 9002
// with commit_failed when that fails). 0 or -1.
int store_key_and_commit(cwmp_engine* engine, const char* key, int key_present, const char* commit_failed)
{
    if (store_parameter_key(engine, key, key_present) != 0) {
        cwmp_rollback_transaction(engine);
        return -1;
    }
    if (cwmp_commit_transaction(engine) != 0) {
        cwmp_send_fault(engine, CWMP_FAULT_INTERNAL_ERROR, "%s", commit_failed);
        return -1;
    }
    return 0;
}

} // namespace

int resp_AddObject(cwmp_engine* engine)
{
    CWMP_DEBUG("resp AddObject");
    char object[CWMP_NAME_TEXT + 1];
    char key[CWMP_PARAMETER_KEY_TEXT + 1];
    int key_present = 0;
    if (read_object_request(engine, "AddObject", object, key, &key_present) != 0)
        return -1;

    pattern_node* table = pattern_find(engine, object);
    if (!table) {
        CWMP_ERROR("Couldn't find array %s", object);
        cwmp_send_fault(engine, CWMP_FAULT_INVALID_PARAMETER_NAME, "Name incorrect");
        return -1;
    }
    if (!(table->flags & CWMP_PATTERN_ARRAY)) {
        CWMP_ERROR("Trying to add object to non-array element %s", object);
        cwmp_send_fault(engine, CWMP_FAULT_INVALID_PARAMETER_NAME, "Node %s is not a array", object);
        return -1;
    }
    if (!(table->flags & CWMP_PATTERN_WRITABLE)) {
        CWMP_ERROR("Trying to add object to non-writable array %s", object);
        cwmp_send_fault(engine, CWMP_FAULT_INVALID_PARAMETER_NAME, "Non writable array %s", object);
        return -1;
    }
    if (cwmp_begin_transaction(engine) != 0) {
        cwmp_send_fault(engine, CWMP_FAULT_INTERNAL_ERROR, "Could not start transaction");
        return -1;
    }
    int n = cwmp_add_object(engine, table, object);
    if (n == 0) {
        CWMP_ERROR("Error in add object handler");
        cwmp_rollback_transaction(engine);
        cwmp_send_fault(engine, CWMP_FAULT_INTERNAL_ERROR, "Error in add object handler");
        return -1;
    }
    if (store_key_and_commit(engine, key, key_present, "Could not commit transaction") != 0)
        return -1;
    // The new instance does not inherit the table's attribute.
    if (notification_get(engine, object) != 0) {
        char instance[CWMP_NAME_TEXT + 16];
        snprintf(instance, sizeof instance, "%s%s%d.", object, ends_with_dot(object) ? "" : ".", n);
        notification_set(engine, instance, 0);
    }
    return send_status_response(engine,
                                "<cwmp:AddObjectResponse><InstanceNumber>%d</InstanceNumber><Status>%d</Status>"
                                "</cwmp:AddObjectResponse>",
                                n, status_flag(0));
}

int resp_DeleteObject(cwmp_engine* engine)
{
    CWMP_DEBUG("resp DeleteObject");
    char object[CWMP_NAME_TEXT + 1];
    char key[CWMP_PARAMETER_KEY_TEXT + 1];
    int key_present = 0;
    if (read_object_request(engine, "DeleteObject", object, key, &key_present) != 0)
        return -1;

    pattern_node* instance = pattern_find(engine, object);
    pattern_node* table = instance ? pattern_getparent(engine, instance) : nullptr;
    if (!table) {
        CWMP_ERROR("Couldn't find array %s", object);
        cwmp_send_fault(engine, CWMP_FAULT_INVALID_PARAMETER_NAME, "Name incorrect");
        return -1;
    }
    if (!(table->flags & CWMP_PATTERN_ARRAY) || !(instance->flags & CWMP_PATTERN_INSTANCE)) {
        CWMP_ERROR("Trying to delete object frpm non-array element %s", object);
        cwmp_send_fault(engine, CWMP_FAULT_INVALID_PARAMETER_NAME, "Node %s is not a array", object);
        return -1;
    }
    if (!(table->flags & CWMP_PATTERN_WRITABLE)) {
        CWMP_ERROR("Trying to delete object from non-writable array %s", object);
        cwmp_send_fault(engine, CWMP_FAULT_INVALID_PARAMETER_NAME, "Non writable array %s", object);
        return -1;
    }
    // The instance's packed path, taken while it still resolves.
    uint8_t packed[CWMP_NOTIFICATION_PATH_MAX];
    int packed_length = param_to_mem(engine, object, packed, sizeof packed);
    if (cwmp_begin_transaction(engine) != 0) {
        cwmp_send_fault(engine, CWMP_FAULT_INTERNAL_ERROR, "Couldn't start transaction");
        return -1;
    }
    if (cwmp_delete_object(engine, table, object) < 0) {
        CWMP_ERROR("Error in delete object handler");
        cwmp_rollback_transaction(engine);
        cwmp_send_fault(engine, CWMP_FAULT_INTERNAL_ERROR, "Error in delete object handler");
        return -1;
    }
    // The attributes go only with the instance itself.
    if (packed_length > 0 && notification_del_packed(engine, packed, packed_length) < 0) {
        CWMP_ERROR("Error when deleting attributes of %s", object);
        cwmp_rollback_transaction(engine);
        cwmp_send_fault(engine, CWMP_FAULT_INTERNAL_ERROR, "Error when deleting object attributes.");
        return -1;
    }
    if (store_key_and_commit(engine, key, key_present, "Couldn't commit transaction") != 0)
        return -1;
    return send_status_response(engine, "<cwmp:DeleteObjectResponse><Status>%d</Status></cwmp:DeleteObjectResponse>",
                                status_flag(0), 0);
}

} // namespace cwmp
