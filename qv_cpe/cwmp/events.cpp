/*
 * Collects the events and parameters to report to the ACS and sends them in an Inform; it also
 * queues and sends RequestDownload. Single events are bits in engine->events, while multiple
 * events are database records, one for each CommandKey, and so can outlive a restart. call_Inform
 * writes both kinds and the parameter list, and clears them only after an InformResponse, so a
 * failed attempt leaves them for the next one. The functions here that change database records do
 * so under the session mutex, taken through SessionLock.
 */
#include "events.h"

#include "cwmp.h"
#include "ddb.h"
#include "http.h"
#include "mem.h"
#include "messages.h"
#include "params.h"
#include "utils.h"
#include "variables.h"
#include "xml.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace cwmp {

namespace {

// event_add stores the index of a row as the first byte of a database record, and those records
// are kept even when the data-model tree changes. Inserting or reordering rows would make saved
// records name another event, so new rows belong at the end. Single events are also sent in this
// order.
const cwmp_event_row kEvents[CWMP_EVENT_COUNT] = {
    {CWMP_EVENT_BOOTSTRAP, "0 BOOTSTRAP", false},
    {CWMP_EVENT_BOOT, "1 BOOT", false},
    {CWMP_EVENT_PERIODIC, "2 PERIODIC", false},
    {CWMP_EVENT_SCHEDULED, "3 SCHEDULED", false},
    {CWMP_EVENT_VALUE_CHANGE, "4 VALUE CHANGE", false},
    {CWMP_EVENT_KICKED, "5 KICKED", false},
    {CWMP_EVENT_CONNECTION_REQUEST, "6 CONNECTION REQUEST", false},
    {CWMP_EVENT_TRANSFER_COMPLETE, "7 TRANSFER COMPLETE", false},
    {CWMP_EVENT_DIAGNOSTICS_COMPLETE, "8 DIAGNOSTICS COMPLETE", false},
    {CWMP_EVENT_REQUEST_DOWNLOAD, "9 REQUEST DOWNLOAD", false},
    {CWMP_EVENT_AUTONOMOUS_TRANSFER_COMPLETE, "10 AUTONOMOUS TRANSFER COMPLETE", false},
    {CWMP_EVENT_DU_STATE_CHANGE_COMPLETE, "11 DU STATE CHANGE COMPLETE", false},
    {CWMP_EVENT_AUTONOMOUS_DU_STATE_CHANGE_COMPLETE, "12 AUTONOMOUS DU STATE CHANGE COMPLETE", false},
    {CWMP_EVENT_M_REBOOT, "M Reboot", true},
    {CWMP_EVENT_M_SCHEDULE_INFORM, "M ScheduleInform", true},
    {CWMP_EVENT_M_DOWNLOAD, "M Download", true},
    {CWMP_EVENT_M_UPLOAD, "M Upload", true},
    {CWMP_EVENT_M_CHANGE_DU_STATE, "M ChangeDUState", true},
    {CWMP_EVENT_ACCOUNT_CHANGE, "12 ACCOUNTCHANGE", false},
    {CWMP_EVENT_CHECK_VERSION, "13 CHECKVERSION", false},
    {CWMP_EVENT_VENDOR_1, "X 00E4A7 10000_1", false},
    {CWMP_EVENT_VENDOR_0, "X 00E4A7 10000_0", false},
    {CWMP_EVENT_MEM_FULL, "X 00E4A7 MemFull", false},
};

// Size of the RequestDownload argument block.
constexpr int kRequestBlock = 128;
// Longest body element name read from an answer.
constexpr int kAnswerName = 32;

// The session mutex for the length of a scope.
class SessionLock {
public:
    explicit SessionLock(cwmp_engine* engine) : engine_(engine), ok_(sem_lock(&engine->session_mtx) == 0)
    {
        if (!ok_)
            CWMP_WARNING("Cannot lock session mtx");
    }
    ~SessionLock()
    {
        if (ok_)
            sem_unlock(&engine_->session_mtx);
    }
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;
    bool ok() const { return ok_; }

private:
    cwmp_engine* engine_;
    bool ok_;
};

// Row byte of a multiple-event record; -1 for a damaged record.
int record_row(const ddb_entry* e)
{
    // The shortest valid record is a row byte and the 0 of an empty key. The check of the last
    // byte is what lets record_key return the contents as a C string, so call this first.
    if (e->length < 2 || e->data[0] >= CWMP_EVENT_COUNT || e->data[e->length - 1] != 0)
        return -1;
    return e->data[0];
}

const char* record_key(const ddb_entry* e) { return reinterpret_cast<const char*>(e->data + 1); }

int send_text(cwmp_engine* engine, const char* text)
{
    return xml_send_encoded(&engine->parser, text, static_cast<int>(strlen(text)));
}

int event_add(cwmp_engine* engine, uint32_t bit, const char* command_key)
{
    int row = cwmp_event_row_of(bit);
    if (row < 0) {
        CWMP_WARNING("Event type not found");
        return -1;
    }
    const cwmp_event_row& ev = kEvents[row];
    if (!ev.multiple) {
        CWMP_TRACE("Add single event %s", ev.code);
        // Setting a bit that is already set changes nothing, so a repeated single event is
        // reported once. Its command_key is ignored.
        engine->events.fetch_or(bit);
        return 0;
    }
    CWMP_DEBUG("Going to add multiple event %s ckey %s", ev.code, command_key ? command_key : "");
    // One byte longer than strncpy may fill, so the key stays terminated. Keys are cut before the
    // comparison: two that differ only past CWMP_COMMAND_KEY_MAX count as duplicates. Without a
    // command_key the search is skipped and a record with an empty key is added each time.
    char key[CWMP_COMMAND_KEY_MAX + 1] = {};
    if (command_key) {
        strncpy(key, command_key, CWMP_COMMAND_KEY_MAX);
        ddb_entry e;
        for (ddb_entry* c = ddb_begin(&engine->ddb, &e); c; c = ddb_next(&engine->ddb, c)) {
            if (c->type != CWMP_DDB_MULTIPLE_EVENT)
                continue;
            int r = record_row(c);
            if (r < 0) {
                CWMP_ERROR("Event is invalid");
                return -1;
            }
            if (r == row && strcmp(record_key(c), key) == 0) {
                CWMP_WARNING("Multiple event %s ckey %s is duplicated, ignore it.", ev.code, key);
                return -1;
            }
        }
    }
    uint8_t record[1 + CWMP_COMMAND_KEY_MAX + 1];
    record[0] = static_cast<uint8_t>(row);
    size_t n = strlen(key);
    memcpy(record + 1, key, n + 1);
    // The length covers the row byte, the key and its 0: the key "ab" gives 4 bytes. The record
    // reaches the file only at a later flush.
    return ddb_add(&engine->ddb, CWMP_DDB_MULTIPLE_EVENT, record, static_cast<uint32_t>(n + 2), 2);
}

// The FaultCode of a SOAP fault whose body element the parser is on: among
// the element's children, and among the children of the first child of
// its "detail" child. -1 when there is none.
int read_fault_code(xml_parser* p)
{
    char name[kAnswerName];
    char text[16];
    if (parser_firstchild(p) != 0)
        return -1;
    do {
        parser_getname(p, name, sizeof name);
        if (strcmp(name, "FaultCode") == 0) {
            int n = parser_getel(p, text, sizeof text - 1);
            text[n] = 0;
            return parseint(text);
        }
        if (strcmp(name, "detail") == 0) {
            // Goes down twice, into detail and then into its first child, whatever that is called.
            // The parser has then left the outer siblings, so a search that finds nothing here
            // ends with -1 instead of resuming the outer loop.
            if (parser_firstchild(p) != 0 || parser_firstchild(p) != 0)
                return -1;
            do {
                parser_getname(p, name, sizeof name);
                if (strcmp(name, "FaultCode") == 0) {
                    int n = parser_getel(p, text, sizeof text - 1);
                    text[n] = 0;
                    return parseint(text);
                }
            } while (parser_nextsibling(p) == 0);
            return -1;
        }
    } while (parser_nextsibling(p) == 0);
    return -1;
}

// Writes the DeviceId values; a getter that fails fails the Inform.
int device_id_send(cwmp_engine* engine)
{
    // The first and last rows also carry the opening and closing DeviceId tags, so the row order
    // is part of the XML and a new field must go between them.
    static const struct {
        int index;
        const char* open;
        const char* close;
    } fields[] = {
        {CWMP_SPECIAL_MANUFACTURER, "<DeviceId><Manufacturer>", "</Manufacturer>"},
        {CWMP_SPECIAL_MANUFACTURER_OUI, "<OUI>", "</OUI>"},
        {CWMP_SPECIAL_PRODUCT_CLASS, "<ProductClass>", "</ProductClass>"},
        {CWMP_SPECIAL_SERIAL_NUMBER, "<SerialNumber>", "</SerialNumber></DeviceId>"},
    };
    http_client* c = &engine->http;
    for (const auto& f : fields) {
        if (http_fsend(c, "%s", f.open) != 0 || special_gpv(engine, f.index) != 0 || http_fsend(c, "%s", f.close) != 0)
            return -1;
    }
    return 0;
}

} // namespace

const cwmp_event_row* cwmp_event_row_at(int row)
{
    return row >= 0 && row < CWMP_EVENT_COUNT ? &kEvents[row] : nullptr;
}

int cwmp_event_row_of(uint32_t bit)
{
    // The match is exact: a mask that joins several events finds no row.
    for (int i = 0; i < CWMP_EVENT_COUNT; ++i)
        if (kEvents[i].bit == bit)
            return i;
    return -1;
}

int cwmp_event(cwmp_engine* engine, uint32_t bit, const char* command_key)
{
    SessionLock lock(engine);
    if (!lock.ok())
        return -1;
    return event_add(engine, bit, command_key);
}

// Covers single events only; pending multiple events have to be looked up in the database.
uint32_t events_present(cwmp_engine* engine) { return engine->events.load(); }

// 5000 works as no limit: a valid multiple-event record takes at least 5 + 2 bytes, so no more
// than 1462 fit in the 10240-byte image.
int events_clear(cwmp_engine* engine, uint32_t mask) { return events_clear_ex(engine, mask, 5000); }

int events_clear_ex(cwmp_engine* engine, uint32_t mask, int limit)
{
    SessionLock lock(engine);
    if (!lock.ok())
        return -1;
    // fetch_and returns the bits from before the call, so the mask is applied again to get those
    // left. The limit does not hold for this step, only for the records below.
    uint32_t now = engine->events.fetch_and(~mask) & ~mask;
    CWMP_TRACE("Cleared single events map %x", now);
    ddb_entry e;
    int deleted = 0;
    for (ddb_entry* c = ddb_begin(&engine->ddb, &e); c && deleted < limit; c = ddb_next(&engine->ddb, c)) {
        if (c->type != CWMP_DDB_MULTIPLE_EVENT)
            continue;
        int row = record_row(c);
        if (row < 0 || !(kEvents[row].bit & mask))
            continue;
        CWMP_TRACE("Delete one %s event instance", kEvents[row].code);
        // The returned cursor must replace c, or the loop's ddb_next would step over the record
        // that moved up. Deletion starts with the oldest records, so a limit spares the newest.
        c = ddb_del(&engine->ddb, c, 3);
        ++deleted;
    }
    return 0;
}

int cwmp_parameter_list(cwmp_engine* engine, const char* name)
{
    SessionLock lock(engine);
    if (!lock.ok())
        return -1;
    uint8_t packed[CWMP_PACKED_PATH_MAX];
    // Paths are stored packed, so the duplicate search below compares packed bytes. A null name or
    // one that cannot be packed gives -1, while a name already on the list counts as success.
    int n = name ? param_to_mem(engine, name, packed, sizeof packed) : -1;
    if (n <= 0)
        return -1;
    ddb_entry e;
    for (ddb_entry* c = ddb_begin(&engine->ddb, &e); c; c = ddb_next(&engine->ddb, c)) {
        if (c->type == CWMP_DDB_INFORM_PARAMETER && c->length == static_cast<uint32_t>(n) &&
            memcmp(c->data, packed, static_cast<size_t>(n)) == 0) {
            CWMP_DEBUG("Parameter already on list");
            return 0;
        }
    }
    CWMP_DEBUG("Add '%s' to parameter list", name);
    return ddb_add(&engine->ddb, CWMP_DDB_INFORM_PARAMETER, packed, static_cast<uint32_t>(n), 3);
}

void parameter_list_clear(cwmp_engine* engine, int n)
{
    SessionLock lock(engine);
    if (!lock.ok())
        return;
    ddb_entry e;
    int deleted = 0;
    // Removes from the front, where the oldest entries are. Those added after an Inform counted
    // its n lie behind them and stay for the next Inform.
    for (ddb_entry* c = ddb_begin(&engine->ddb, &e); c && deleted < n; c = ddb_next(&engine->ddb, c)) {
        if (c->type != CWMP_DDB_INFORM_PARAMETER)
            continue;
        c = ddb_del(&engine->ddb, c, 3);
        ++deleted;
    }
}

int event_list_send(cwmp_engine* engine, int* count)
{
    http_client* c = &engine->http;
    // Read once, because another thread may set bits while the list is being sent and the
    // announced array size must match the structs that follow.
    uint32_t pending = engine->events.load();
    int singles = 0;
    for (const cwmp_event_row& ev : kEvents)
        if (!ev.multiple && (pending & ev.bit))
            ++singles;
    int multiples = 0;
    ddb_entry e;
    for (ddb_entry* r = ddb_begin(&engine->ddb, &e); r; r = ddb_next(&engine->ddb, r))
        if (r->type == CWMP_DDB_MULTIPLE_EVENT)
            ++multiples;
    if (count)
        *count = multiples;
    // With BOOT and PERIODIC set and one M Reboot record this announces 3 structs, while *count is
    // 1: the caller uses it only as the limit for deleting records.
    if (http_fsend(c, "<Event soap-enc:arrayType=\"cwmp:EventStruct[%d]\">", singles + multiples) != 0)
        return -1;
    for (const cwmp_event_row& ev : kEvents) {
        if (ev.multiple || !(pending & ev.bit))
            continue;
        if (http_fsend(c, "<EventStruct><EventCode>%s</EventCode><CommandKey></CommandKey></EventStruct>", ev.code) != 0)
            return -1;
    }
    for (ddb_entry* r = ddb_begin(&engine->ddb, &e); r; r = ddb_next(&engine->ddb, r)) {
        if (r->type != CWMP_DDB_MULTIPLE_EVENT)
            continue;
        int row = record_row(r);
        // A damaged record fails the whole list, since it was counted above and leaving it out
        // would make the announced size wrong.
        if (row < 0)
            return -1;
        // CommandKeys come from the ACS: escaped like every text of its.
        if (http_fsend(c, "<EventStruct><EventCode>%s</EventCode><CommandKey>", kEvents[row].code) != 0 ||
            send_text(engine, record_key(r)) != 0 || http_fsend(c, "</CommandKey></EventStruct>") != 0)
            return -1;
    }
    return http_fsend(c, "</Event>") == 0 ? 0 : -1;
}

namespace {

// The node of a ParameterList record and its name, nullptr when the name no
// longer resolves (the parameter vanished from the tree).
pattern_node* list_entry_node(cwmp_engine* engine, const ddb_entry* r, char* name)
{
    // The packed path is copied: a getter may add list entries.
    uint8_t packed[CWMP_PACKED_PATH_MAX];
    // The cap keeps the copy inside packed if a record loaded from the file is longer than the
    // buffer.
    int len = r->length < sizeof packed ? static_cast<int>(r->length) : static_cast<int>(sizeof packed);
    memcpy(packed, r->data, static_cast<size_t>(len));
    if (!mem_to_param(engine, packed, len, name)) {
        name[0] = 0;
        return nullptr;
    }
    return pattern_find(engine, name);
}

} // namespace

int parameter_list_send(cwmp_engine* engine, int* count)
{
    http_client* c = &engine->http;
    // The records this Inform settles (a vanished parameter's too), and the
    // structs it writes: the array size counts only what is written.
    int records = 0;
    int written = 0;
    ddb_entry e;
    char name[PATTERN_NAME_MAX + 1];
    for (ddb_entry* r = ddb_begin(&engine->ddb, &e); r; r = ddb_next(&engine->ddb, r)) {
        if (r->type != CWMP_DDB_INFORM_PARAMETER)
            continue;
        ++records;
        if (list_entry_node(engine, r, name))
            ++written;
    }
    // With three entries of which one vanished, records is 3 and written is 2: the Inform
    // announces two structs, and all three entries are removed after the response.
    if (count)
        *count = records;
    if (http_fsend(c, "<ParameterList soap-enc:arrayType=\"cwmp:ParameterValueStruct[%d]\">", written) != 0)
        return -1;
    int seen = 0;
    // Stops at the entries counted in the first pass. A getter may append more while values are
    // being sent, and those are not in the announced size.
    for (ddb_entry* r = ddb_begin(&engine->ddb, &e); r && seen < records; r = ddb_next(&engine->ddb, r)) {
        if (r->type != CWMP_DDB_INFORM_PARAMETER)
            continue;
        ++seen;
        pattern_node* node = list_entry_node(engine, r, name);
        if (!node) {
            CWMP_ERROR("Inform parameter '%s' not found", name);
            continue;
        }
        if (cwmp_send_value_head(engine, name, node) != 0)
            return -1;
        // The head of the struct is already out, so a failing getter is only logged and the struct
        // is closed below, which keeps the announced size right.
        if (cwmp_get_parameter_value(engine, node, name) != 0)
            CWMP_ERROR("Inform parameter '%s' fetching error", name);
        if (http_fsend(c, "</Value></ParameterValueStruct>") != 0)
            return -1;
    }
    if (http_fsend(c, "</ParameterList>") != 0)
        return -1;
    // The changes of active parameters are on their way: a new change may
    // ask for a session again.
    engine->active_notify = 0;
    return 0;
}

int call_Inform(cwmp_engine* engine)
{
    CWMP_DEBUG("Call inform");
    http_client* c = &engine->http;
    xml_parser* p = &engine->parser;
    c->soap_action = "cwmp:Inform";
    sys_time clock;
    time_t now = static_cast<time_t>(get_sys_time(&clock)->sec);
    int multiples = 0;
    int parameters = 0;
    int rc;
    {
        // A getter that refuses must not throw the Inform away with a fault.
        uint8_t saved = engine->fault_sent;
        engine->fault_sent = 1;
        rc = xml_begin(p);
        if (rc == 0)
            rc = http_fsend(c, "<cwmp:Inform>");
        if (rc == 0)
            rc = device_id_send(engine);
        if (rc == 0)
            rc = event_list_send(engine, &multiples);
        if (rc == 0)
            rc = http_fsend(c, "<MaxEnvelopes>1</MaxEnvelopes><CurrentTime>%T</CurrentTime><RetryCount>%d</RetryCount>",
                            now, static_cast<int>(engine->retry_count.load()));
        if (rc == 0)
            rc = parameter_list_send(engine, &parameters);
        if (rc == 0)
            rc = http_fsend(c, "</cwmp:Inform>");
        engine->fault_sent = saved;
    }
    if (rc != 0) {
        // The message is only partly written here, so it is dropped instead of being finished with
        // xml_end.
        http_reset(c);
        return -1;
    }
    rc = xml_end(p);
    CWMP_TRACE("Inform sent");
    // A positive rc is let through on purpose: it cannot count as success below, but the answer is
    // still parsed so that a fault code can be read from it.
    if (rc < 0 || parser_begin(p) != 0) {
        parser_end(p);
        return -1;
    }
    char name[kAnswerName];
    parser_getname(p, name, sizeof name);
    if (rc == 0 && strcmp(name, "InformResponse") == 0) {
        // Nothing is settled until the rest of the answer was read without error. The two counts
        // then limit the deletions to as many records as were counted while sending; parameters
        // includes vanished entries.
        if (parser_end(p) != 0)
            return -1;
        parameter_list_clear(engine, parameters);
        events_clear_ex(engine, CWMP_EVENT_INFORM_SETTLED, multiples);
        CWMP_TRACE("InformResponse received");
        return 0;
    }
    CWMP_INFO("Inform failure. Got %s as response", name);
    int code = read_fault_code(p);
    parser_end(p);
    if (code >= 0) {
        CWMP_TRACE("Fault Code is %d", code);
        c->last_status = code;
    }
    return -1;
}

int cwmp_request_download(cwmp_engine* engine, const char* file_type, const char* version)
{
    // Not session memory: the request may wait in the queue across sessions
    // that end before the CPE's turn; the queue frees it.
    char* block = static_cast<char*>(malloc(kRequestBlock));
    if (!block)
        return -1;
    memset(block, 0, kRequestBlock);
    const char* type = file_type ? file_type : "";
    // The block holds the type, a 0, the version and a 0. A 24-character type puts the version at
    // byte 25 with room for 102 characters, so byte 127 stays 0. Longer texts are cut; a type of
    // 126 characters leaves an empty version.
    size_t tlen = strnlen(type, kRequestBlock - 2);
    memcpy(block, type, tlen);
    const char* v = version ? version : "";
    size_t room = kRequestBlock - tlen - 2;
    size_t vlen = strnlen(v, room);
    memcpy(block + tlen + 1, v, vlen);
    // Once queued, the block belongs to the queue; it is freed here only when setting the event or
    // queueing failed. A result of 0 means the request is waiting, not that the ACS has answered.
    if (cwmp_event(engine, CWMP_EVENT_REQUEST_DOWNLOAD, nullptr) != 0 ||
        cwmp_que_message(engine, CWMP_MSG_REQUEST_DOWNLOAD, call_RequestDownload, block, true) != 0) {
        free(block);
        return -1;
    }
    cwmp_session_async(engine);
    return 0;
}

int call_RequestDownload(cwmp_engine* engine, int, void* argument)
{
    const char* type = static_cast<const char*>(argument);
    // Relies on the block layout made by cwmp_request_download: the version starts right behind
    // the 0 of the type and is an empty string when none was given.
    const char* version = type + strlen(type) + 1;
    CWMP_DEBUG("Sending RequestDownload");
    http_client* c = &engine->http;
    xml_parser* p = &engine->parser;
    c->soap_action = "cwmp:RequestDownload";
    int rc = xml_begin(p);
    if (rc == 0)
        rc = http_fsend(c, "<cwmp:RequestDownload><FileType>");
    if (rc == 0)
        rc = send_text(engine, type);
    // The announced size and the test below both depend on *version, so an empty version gives an
    // array of 0 and no ArgStruct.
    if (rc == 0)
        rc = http_fsend(c, "</FileType><FileTypeArg soap-enc:arrayType=\"cwmp:ArgStruct[%d]\">", *version ? 1 : 0);
    if (rc == 0 && *version) {
        rc = http_fsend(c, "<ArgStruct><Name>Version</Name><Value>");
        if (rc == 0)
            rc = send_text(engine, version);
        if (rc == 0)
            rc = http_fsend(c, "</Value></ArgStruct>");
    }
    if (rc == 0)
        rc = http_fsend(c, "</FileTypeArg></cwmp:RequestDownload>");
    if (rc != 0) {
        http_reset(c);
        return -1;
    }
    rc = xml_end(p);
    CWMP_TRACE("request download send end");
    if (rc < 0 || parser_begin(p) != 0) {
        parser_end(p);
        return -1;
    }
    char name[kAnswerName];
    parser_getname(p, name, sizeof name);
    if (strcmp(name, "RequestDownloadResponse") == 0) {
        if (parser_end(p) != 0)
            return -1;
        // Only the expected response clears the event. Any other answer, such as a fault, also
        // returns 0 but leaves the event set; -1 is kept for a request that could not be sent or
        // an answer that could not be read.
        events_clear(engine, CWMP_EVENT_REQUEST_DOWNLOAD);
        return 0;
    }
    CWMP_INFO("RequestDownload failure. Got %s as response", name);
    parser_end(p);
    return 0;
}

} // namespace cwmp
