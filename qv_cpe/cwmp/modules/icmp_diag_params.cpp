// Parameters of the IP ping and trace route diagnostics and their jobs.
// The values live in the engine's records; a run starts as a scheduler job
// after the session that set DiagnosticsState to "Requested".
#include "icmp_diag.h"

#include "../cwmp.h"
#include "../events.h"
#include "../faults.h"
#include "../mem.h"
#include "../patterns.h"
#include "../sched.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace cwmp {

namespace {

// Tried in this order by both the install and the route hop count update; the first root under
// which the needed nodes exist is used. The trailing dot lets a parameter path be appended
// directly.
const char* const kRoots[] = {"Device.LAN.", "InternetGatewayDevice.LAN."};

// These texts must match the ones compared in tr143_ping_gpv and tr143_ping_spv. The install needs
// a node for every entry, so a name the tree lacks makes the whole root unusable.
const char* const kPingParams[] = {"DiagnosticsState", "Host", "NumberOfRepetitions", "Timeout", "DataBlockSize",
                                   "DSCP", "SuccessCount", "FailureCount", "AverageResponseTime",
                                   "MinimumResponseTime", "MaximumResponseTime"};
// The HopHost column is left out because its name holds an instance number; the install looks it
// up on its own and gives it a separate reader.
const char* const kTraceParams[] = {"DiagnosticsState", "Host", "Timeout", "DataBlockSize", "MaxHopCount",
                                    "DSCP", "ResponseTime", "NumberOfRouteHops"};

// Null for a null engine as well as for an engine whose records were not created or are already
// freed, so callers need one test only.
tr143_icmp_records* records(cwmp_engine* engine) { return engine ? engine->icmp_diag : nullptr; }

// The last component of a parameter name.
const char* leaf(const char* name)
{
    // "Device.LAN.IPPingDiagnostics.Host" gives "Host", and a name without a dot is returned
    // whole. Since the handlers compare only this part, the same code serves both roots.
    const char* dot = strrchr(name, '.');
    return dot ? dot + 1 : name;
}

const char* state_of(const char*& state)
{
    // A fresh record holds null here. The pointer comes in by reference, so the default text is
    // stored in the record itself.
    if (!state)
        state = tr143_icmp_state_names[TR143_ICMP_NONE];
    return state;
}

// DiagnosticsState setter shared by both tests.
int set_state(cwmp_engine* engine, const char*& state, const char* value, bool allow_max_hop, sched_fn job)
{
    if (!value) {
        CWMP_ERROR("pv is NULL, spv_state failed");
        return -1;
    }
    // The state is stored as a pointer into the static name table, never as the caller's text, so
    // the record does not depend on how long value lives.
    for (int i = 0; i < 7; ++i) {
        if (strcmp(value, tr143_icmp_state_names[i]) != 0)
            continue;
        // Ping passes false because it has no hop limit; leaving the loop here leads to the
        // refusal below.
        if (i == TR143_ICMP_MAX_HOP_EXCEEDED && !allow_max_hop)
            break;
        state = tr143_icmp_state_names[i];
        // Only the requested state starts a run; the other accepted names are just stored. The job
        // is queued with no delay, so the run itself takes place outside this setter.
        if (i == TR143_ICMP_REQUESTED) {
            CWMP_DEBUG("IPPING diagnostics state is %s", value);
            cwmp_sched(engine, 0, job, nullptr);
        }
        return 0;
    }
    return tr143_refuse(engine, "pv is NULL, spv_state failed");
}

// The field changes only when the text is a number in 0..63, and it gets the class, not the
// number: "20" is stored as 18 and also reads back as 18. A null value fails in tr143_parse_range
// and is refused like a malformed one.
int set_dscp_value(cwmp_engine* engine, int* field, const char* value)
{
    long long v = 0;
    int cls = tr143_parse_range(value, 0, 63, &v) ? map_tos(v) : -1;
    if (cls < 0)
        return tr143_refuse(engine, "Invalid DSCP!");
    *field = cls;
    CWMP_DEBUG("DSCP value = %d", cls);
    return 0;
}

int finish_run(cwmp_engine* engine)
{
    // The event is recorded before the session is asked for, so that this session can report it.
    // Both jobs end here whether their run succeeded or failed; the outcome is read from the
    // record.
    cwmp_event(engine, CWMP_EVENT_DIAGNOSTICS_COMPLETE, nullptr);
    cwmp_session_async(engine);
    return 0;
}

} // namespace

int map_tos(long value)
{
    // Must stay in ascending order, because the loop keeps the last class that does not exceed the
    // value. For 40 it passes 0, 10, 18, 26 and 34, and 46 is too large, so the result is 34; for
    // 9 it is 0.
    static const int classes[] = {0, 10, 18, 26, 34, 46, 48, 56};
    if (value < 0 || value > 63) {
        CWMP_DEBUG("Invalid DSCP value");
        return -1;
    }
    int cls = 0;
    for (int c : classes)
        if (c <= value)
            cls = c;
    return cls;
}

// ---- ping -------------------------------------------------------------------

int tr143_ping_gpv(cwmp_engine* engine, uint16_t, const char* name)
{
    tr143_icmp_records* r = records(engine);
    // Without records there is nothing to read, and no reply value is produced.
    if (!r || !name)
        return -1;
    tr143_ping_test& p = r->ping;
    const char* key = leaf(name);
    if (strcmp(key, "DiagnosticsState") == 0) {
        CWMP_DEBUG("state => %s", state_of(p.DiagnosticsState));
        return cwmp_rets(engine, p.DiagnosticsState);
    }
    if (strcmp(key, "Host") == 0)
        return cwmp_rets(engine, p.Host.c_str());
    // The value the next run uses: a default while unset.
    if (strcmp(key, "NumberOfRepetitions") == 0)
        return cwmp_retui(engine, p.NumberOfRepetitions ? static_cast<unsigned>(p.NumberOfRepetitions) : 5);
    // The substitute is only reported, not written back: the record keeps 0, which goes on meaning
    // "unset".
    if (strcmp(key, "Timeout") == 0)
        return cwmp_retui(engine, p.Timeout ? static_cast<unsigned>(p.Timeout) : 5000);
    if (strcmp(key, "DataBlockSize") == 0)
        return cwmp_retui(engine, p.DataBlockSize ? static_cast<unsigned>(p.DataBlockSize) : 64);
    if (strcmp(key, "DSCP") == 0)
        return cwmp_retui(engine, static_cast<unsigned>(p.DSCP));
    // The result fields need no substitute, since 0 is a proper value before the first run.
    if (strcmp(key, "SuccessCount") == 0)
        return cwmp_retui(engine, static_cast<unsigned>(p.SuccessCount));
    if (strcmp(key, "FailureCount") == 0)
        return cwmp_retui(engine, static_cast<unsigned>(p.FailureCount));
    if (strcmp(key, "AverageResponseTime") == 0)
        return cwmp_retui(engine, static_cast<unsigned>(p.AverageResponseTime));
    if (strcmp(key, "MinimumResponseTime") == 0)
        return cwmp_retui(engine, static_cast<unsigned>(p.MinimumResponseTime));
    if (strcmp(key, "MaximumResponseTime") == 0)
        return cwmp_retui(engine, static_cast<unsigned>(p.MaximumResponseTime));
    CWMP_ERROR("pn is invalid, gpv failed");
    return -1;
}

// Attached to every ping node, results included. A result such as SuccessCount has no branch here,
// so writing it falls through to the error at the end and leaves the record alone.
int tr143_ping_spv(cwmp_engine* engine, uint16_t, const char* name, const char* value)
{
    tr143_icmp_records* r = records(engine);
    if (!r || !name)
        return -1;
    tr143_ping_test& p = r->ping;
    const char* key = leaf(name);
    long long v = 0;
    if (strcmp(key, "DiagnosticsState") == 0)
        return set_state(engine, p.DiagnosticsState, value, false, ipping_diagnose);
    if (strcmp(key, "Host") == 0) {
        // Only null is refused at this point. Any other text, even an empty one, is copied into
        // the record without a look at its form.
        if (!value) {
            CWMP_ERROR("pn is invalid, spv_host failed");
            return -1;
        }
        p.Host = value;
        CWMP_DEBUG("Host is set %s", value);
        return 0;
    }
    if (strcmp(key, "NumberOfRepetitions") == 0) {
        // 0 is refused because the record uses it for "unset". The upper bound INT_MAX keeps the
        // cast below exact.
        if (!tr143_parse_range(value, 1, INT_MAX, &v))
            return tr143_refuse(engine, "pvalue is illeage");
        p.NumberOfRepetitions = static_cast<int>(v);
        return 0;
    }
    if (strcmp(key, "Timeout") == 0) {
        if (!tr143_parse_range(value, 1, INT_MAX, &v))
            return tr143_refuse(engine, "pvalue is illeage");
        p.Timeout = static_cast<int>(v);
        return 0;
    }
    if (strcmp(key, "DataBlockSize") == 0) {
        // An echo request holds its 8-byte header and fits the send buffer.
        if (!tr143_parse_range(value, 8, TR143_PING_MAX_BLOCK, &v))
            return tr143_refuse(engine, "pvalue is illeage");
        p.DataBlockSize = static_cast<int>(v);
        return 0;
    }
    if (strcmp(key, "DSCP") == 0)
        return set_dscp_value(engine, &p.DSCP, value);
    CWMP_ERROR("pn is invalid, spv failed");
    return -1;
}

// Without records the run is skipped, but the event and the session still follow. The return value
// of ipping is not needed, as the run leaves its state and counts in the record.
int ipping_diagnose(cwmp_engine* engine, void*)
{
    tr143_icmp_records* r = records(engine);
    if (r)
        ipping(&r->ping);
    return finish_run(engine);
}

// ---- trace route ----------------------------------------------------------------

namespace {

// Publishes the number of rows of the last run on the table's node. The word at PATTERN_COUNT
// holds a plain number here, unlike the GPV and SPV words next to it, which hold function
// addresses.
void set_number_of_routehops(cwmp_engine* engine, int count)
{
    if (!engine || !engine->tree)
        return;
    // The install may have attached to either root, so both are tried; when neither has the table,
    // nothing is changed.
    for (const char* root : kRoots) {
        std::string table = std::string(root) + "TraceRouteDiagnostics.RouteHops.";
        pattern_node* node = pattern_find_node_for_name(engine, table.c_str());
        if (node) {
            node->handlers[PATTERN_COUNT] = static_cast<uintptr_t>(count);
            CWMP_DEBUG("%s------------->%d", node->name, count);
            return;
        }
    }
}

} // namespace

// Works like tr143_ping_gpv: the last name component picks the field, and an unset Timeout,
// DataBlockSize or MaxHopCount is reported as its default, for instance 30 hops for a stored 0.
int tr143_trace_gpv(cwmp_engine* engine, uint16_t, const char* name)
{
    tr143_icmp_records* r = records(engine);
    if (!r || !name)
        return -1;
    tr143_trace_test& t = r->trace;
    const char* key = leaf(name);
    if (strcmp(key, "DiagnosticsState") == 0) {
        CWMP_DEBUG("state => %s", state_of(t.DiagnosticsState));
        return cwmp_rets(engine, t.DiagnosticsState);
    }
    if (strcmp(key, "Host") == 0)
        return cwmp_rets(engine, t.Host.c_str());
    if (strcmp(key, "Timeout") == 0)
        return cwmp_retui(engine, t.Timeout ? static_cast<unsigned>(t.Timeout) : 5000);
    if (strcmp(key, "DataBlockSize") == 0)
        return cwmp_retui(engine, t.DataBlockSize ? static_cast<unsigned>(t.DataBlockSize) : 56);
    if (strcmp(key, "MaxHopCount") == 0)
        return cwmp_retui(engine, t.MaxHopCount ? static_cast<unsigned>(t.MaxHopCount) : 30);
    if (strcmp(key, "DSCP") == 0)
        return cwmp_retui(engine, static_cast<unsigned>(t.DSCP));
    if (strcmp(key, "ResponseTime") == 0)
        return cwmp_retui(engine, static_cast<unsigned>(t.ResponseTime));
    if (strcmp(key, "NumberOfRouteHops") == 0)
        return cwmp_retui(engine, static_cast<unsigned>(t.NumberOfRouteHops));
    CWMP_ERROR("pn is invalid, gpv failed");
    return -1;
}

// Follows the ping setter, with its own ranges. ResponseTime and NumberOfRouteHops have no branch,
// so they can't be written through it.
int tr143_trace_spv(cwmp_engine* engine, uint16_t, const char* name, const char* value)
{
    tr143_icmp_records* r = records(engine);
    if (!r || !name)
        return -1;
    tr143_trace_test& t = r->trace;
    const char* key = leaf(name);
    long long v = 0;
    // True lets the "max hop exceeded" name be stored, a state that exists for trace route alone.
    if (strcmp(key, "DiagnosticsState") == 0)
        return set_state(engine, t.DiagnosticsState, value, true, traceroute_diagnose);
    if (strcmp(key, "Host") == 0) {
        if (!value) {
            CWMP_ERROR("pn is invalid, spv_host failed");
            return -1;
        }
        t.Host = value;
        CWMP_DEBUG("Host is set %s", value);
        return 0;
    }
    if (strcmp(key, "Timeout") == 0) {
        if (!tr143_parse_range(value, 1, INT_MAX, &v))
            return tr143_refuse(engine, "pvalue is illeage");
        t.Timeout = static_cast<int>(v);
        return 0;
    }
    if (strcmp(key, "DataBlockSize") == 0) {
        if (!tr143_parse_range(value, 1, 65535, &v))
            return tr143_refuse(engine, "pvalue is illeage");
        t.DataBlockSize = static_cast<int>(v);
        return 0;
    }
    if (strcmp(key, "MaxHopCount") == 0) {
        if (!tr143_parse_range(value, 1, 64, &v))
            return tr143_refuse(engine, "pvalue is illeage");
        t.MaxHopCount = static_cast<int>(v);
        return 0;
    }
    if (strcmp(key, "DSCP") == 0)
        return set_dscp_value(engine, &t.DSCP, value);
    CWMP_ERROR("pn is invalid, spv failed");
    return -1;
}

int tr143_hop_host_gpv(cwmp_engine* engine, uint16_t, const char* name)
{
    CWMP_DEBUG("====get hop_host====");
    tr143_icmp_records* r = records(engine);
    // Searching inside the name instead of comparing its start makes the lookup independent of the
    // root.
    const char* at = name ? strstr(name, "TraceRouteDiagnostics.RouteHops.") : nullptr;
    if (r && at && strstr(name, "HopHost")) {
        // strtol stops at the dot after the instance number: "RouteHops.3.HopHost" gives 3 and so
        // entry 2. The template name with "{i}" gives 0, which the range test rejects.
        long n = strtol(at + strlen("TraceRouteDiagnostics.RouteHops."), nullptr, 10);
        // The bound is the current size of the list, so an instance beyond the rows of the latest
        // run is an error, not an empty text.
        if (n >= 1 && n <= static_cast<long>(r->trace.RouteHops.size())) {
            const std::string& host = r->trace.RouteHops[static_cast<size_t>(n - 1)];
            CWMP_DEBUG("==> %s", host.c_str());
            return cwmp_rets(engine, host.c_str());
        }
    }
    CWMP_ERROR("pn = %s is invalid, gpv is failed", name ? name : "");
    return -1;
}

int traceroute_diagnose(cwmp_engine* engine, void*)
{
    tr143_icmp_records* r = records(engine);
    if (r) {
        traceroute(&r->trace);
        // Set before finish_run asks for the session, so that the table size and the RouteHops
        // list agree by the time the results are reported.
        set_number_of_routehops(engine, r->trace.NumberOfRouteHops);
    }
    return finish_run(engine);
}

// ---- install ----------------------------------------------------------------------

int tr143_icmp_install(cwmp_engine* engine)
{
    // The nodes to be changed belong to the parameter tree, so the tree has to be loaded first.
    if (!engine || !engine->tree)
        return -1;
    for (const char* root : kRoots) {
        std::string base = root;
        std::vector<pattern_node*> ping, trace;
        for (const char* p : kPingParams)
            ping.push_back(pattern_find_node_for_name(engine, (base + "IPPingDiagnostics." + p).c_str()));
        for (const char* p : kTraceParams)
            trace.push_back(pattern_find_node_for_name(engine, (base + "TraceRouteDiagnostics." + p).c_str()));
        // The "{i}" row is the template of the table; the handler set on it serves all instances
        // and takes the number from the name it is given.
        pattern_node* hop = pattern_find_node_for_name(engine, (base + "TraceRouteDiagnostics.RouteHops.{i}.HopHost").c_str());
        bool complete = hop != nullptr;
        for (pattern_node* n : ping)
            complete = complete && n;
        for (pattern_node* n : trace)
            complete = complete && n;
        // All lookups come before the first change, so a root with gaps is left untouched and the
        // next one gets its turn.
        if (!complete)
            continue;
        // A repeated install keeps the existing records, and with them the values already set.
        if (!engine->icmp_diag)
            engine->icmp_diag = new tr143_icmp_records();
        // The handler words are plain integers, so whoever calls through them must cast back to
        // exactly these function types.
        for (pattern_node* n : ping) {
            n->handlers[PATTERN_GPV] = reinterpret_cast<uintptr_t>(tr143_ping_gpv);
            n->handlers[PATTERN_SPV] = reinterpret_cast<uintptr_t>(tr143_ping_spv);
        }
        for (pattern_node* n : trace) {
            n->handlers[PATTERN_GPV] = reinterpret_cast<uintptr_t>(tr143_trace_gpv);
            n->handlers[PATTERN_SPV] = reinterpret_cast<uintptr_t>(tr143_trace_spv);
        }
        hop->handlers[PATTERN_GPV] = reinterpret_cast<uintptr_t>(tr143_hop_host_gpv);
        return 0;
    }
    CWMP_ERROR("No diagnostics root found");
    return -1;
}

void tr143_icmp_free(cwmp_engine* engine)
{
    if (!engine)
        return;
    // Deleting null does nothing, and the pointer is cleared afterwards, so a second call is
    // harmless and records() reports the records as gone.
    delete engine->icmp_diag;
    engine->icmp_diag = nullptr;
}

bool tr143_parse_range(const char* value, long long lo, long long hi, long long* out)
{
    // strtoll would accept leading blanks and a sign; asking for a digit first turns away " 5",
    // "+5" and "-1".
    if (!value || *value < '0' || *value > '9')
        return false;
    // strtoll sets errno only on overflow and does not clear it, so an old ERANGE would otherwise
    // be taken for a new one.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(value, &end, 10);
    // The whole text has to be used up: "12x" stops at the x and fails. *out is left as it was on
    // every failure.
    if (errno == ERANGE || *end != 0 || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Returns -1 in every case, so a setter can log, send the fault and leave in one statement.
int tr143_refuse(cwmp_engine* engine, const char* text)
{
    CWMP_ERROR("%s", text);
    cwmp_send_fault(engine, CWMP_FAULT_INVALID_PARAMETER_VALUE, "Illegal value");
    return -1;
}

} // namespace cwmp
