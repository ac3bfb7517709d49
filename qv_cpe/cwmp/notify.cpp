/*
 * Stores which parameters the ACS wants to hear about, answers its questions about them and
 * reports value changes. Each setting is a database record of one attribute byte followed by a
 * packed path; the nearest record that covers a name decides, so a record on an object is
 * inherited below it. The cwmp_ functions take the session mutex around the plain notification_
 * functions, which the two responders call directly. An active change moves active_notify from 0
 * to 1 in cwmp_notify(), and a commit moves it from 1 to 2 and starts the session. Passive records
 * are also polled by autonotif_run(), which compares hashes of the values with those kept in the
 * variable table.
 */
#include "notify.h"

#include "cwmp.h"
#include "ddb.h"
#include "events.h"
#include "faults.h"
#include "http.h"
#include "mem.h"
#include "params.h"
#include "utils.h"
#include "vartable.h"
#include "xml.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace cwmp {

namespace {

// Both buffers that use this length have one byte more, for the final zero.
constexpr int kNotifyText = 63;
// autonotif_run() and autonotif_refresh() hash the text captured in a buffer of this size, so they
// must share it for their hashes to be comparable.
constexpr int kCaptureText = 256;

// The session mutex for the length of a scope.
class SessionLock {
public:
    // The engine is dereferenced at once and must not be null. Taking the lock can fail, so a user
    // of this class has to ask ok() before touching guarded state.
    explicit SessionLock(cwmp_engine* engine) : engine_(engine), ok_(sem_lock(&engine->session_mtx) == 0)
    {
        if (!ok_)
            CWMP_WARNING("Cannot lock session mtx");
    }
    ~SessionLock()
    {
        // A lock that was not obtained is not released.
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

// Null counts as no parameter, so the result of a failed pattern_find() can be passed straight in.
bool is_parameter(const pattern_node* node) { return node && (node->flags & CWMP_PATTERN_PARAMETER); }

bool ends_with_dot(const char* name)
{
    // The length test comes first because an empty name has no last character to look at.
    size_t n = strlen(name);
    return n > 0 && name[n - 1] == '.';
}

// The high byte comes first: 0x01 0x2C reads as 300.
uint16_t packed_id(const uint8_t* packed) { return static_cast<uint16_t>(packed[0] << 8 | packed[1]); }

// The distance at which the packed path upper covers the packed path lower
// (upper's node is lower's node or an ancestor that many levels up, and
// upper's instance numbers are the first ones of lower); -1 when it does
// not cover it.
int covering(cwmp_engine* engine, const uint8_t* upper, int upper_length, const uint8_t* lower, int lower_length)
{
    if (upper_length < 2 || lower_length < 2)
        return -1;
    // A packed path is a two-byte node id followed by two bytes for each instance number, so a
    // length of 6 means two levels of instances.
    int upper_levels = (upper_length - 2) / 2;
    int lower_levels = (lower_length - 2) / 2;
    // An upper path with more instance numbers than the lower one is more specific and cannot
    // cover it. With upper instances {1} and lower {1, 3}, the first two bytes after the id agree
    // and the check goes on to the nodes; with {2} it ends here.
    if (upper_levels > lower_levels || memcmp(upper + 2, lower + 2, static_cast<size_t>(upper_levels) * 2) != 0)
        return -1;
    uint16_t target = packed_id(upper);
    const pattern_node* node = pattern_find_byid(engine, packed_id(lower));
    // The walk climbs from the lower node: 0 means the same node, 1 its parent. It gives up at
    // CWMP_NOTIFICATION_MAX_DISTANCE, so a more distant ancestor does not count as covering.
    for (int d = 0; node && d < CWMP_NOTIFICATION_MAX_DISTANCE; ++d) {
        if (pattern_getid(engine, node) == target)
            return d;
        node = pattern_getparent(engine, node);
    }
    return -1;
}

// Three bytes are the least a record can have: the attribute and a node id. This check has to come
// before the data is read or its length reduced by one.
bool is_record(const ddb_entry* e) { return e->type == CWMP_DDB_NOTIFICATION && e->length >= 3; }

// The attribute the records give node (packed path packed); stored values
// below 0 read as 0, a value 2 on a node without active notification too.
int attribute_of(cwmp_engine* engine, const pattern_node* node, const uint8_t* packed, int length)
{
    // Starting at the limit makes the first covering record win over none, and a nearer one win
    // over it. An object record of 1 at distance 1 gives way to the parameter's own 0 at distance
    // 0, so the result is 0. With no covering record the value stays 0.
    int best = CWMP_NOTIFICATION_MAX_DISTANCE;
    int value = 0;
    ddb_entry e;
    for (ddb_entry* c = ddb_begin(&engine->ddb, &e); c; c = ddb_next(&engine->ddb, c)) {
        if (!is_record(c))
            continue;
        int d = covering(engine, c->data + 1, static_cast<int>(c->length) - 1, packed, length);
        if (d >= 0 && d < best) {
            best = d;
            // The byte is read back as signed, so a stored 0xFF becomes -1 and is then answered as
            // 0.
            value = static_cast<int8_t>(c->data[0]);
        }
    }
    if (value < 0)
        return 0;
    // The low bit lets 1 through on any node, while 2 has that bit clear and so needs the active
    // flag.
    return (value & 1) || (node->flags & CWMP_PATTERN_ACTIVENOTIF) ? value : 0;
}

// Deletes every record the packed path covers; the number deleted.
int delete_covered(cwmp_engine* engine, const uint8_t* packed, int length)
{
    int deleted = 0;
    ddb_entry e;
    for (ddb_entry* c = ddb_begin(&engine->ddb, &e); c; c = ddb_next(&engine->ddb, c)) {
        if (!is_record(c) || covering(engine, packed, length, c->data + 1, static_cast<int>(c->length) - 1) < 0)
            continue;
        CWMP_TRACE("Deleted notification.");
        // The walk goes on from the entry ddb_del() returns, not from the one just deleted.
        // Writing to disk is left to the caller's flush.
        c = ddb_del(&engine->ddb, c, 1);
        ++deleted;
    }
    return deleted;
}

int send_text(cwmp_engine* engine, const char* text) { return cwmp_send_name(engine, text); }

// ---- walker callbacks -----------------------------------------------------------

struct walk_count {
    int count;
};

int count_cb(cwmp_engine*, const char*, pattern_node*, int* user)
{
    ++reinterpret_cast<walk_count*>(user)->count;
    return 0;
}

int active_check_cb(cwmp_engine* engine, const char* name, pattern_node* node, int*)
{
    CWMP_DEBUG("Parameter %s check", name);
    // The responder runs this check before it stores a 2. Without the flag, attribute_of() would
    // read that 2 as 0.
    if (node->flags & CWMP_PATTERN_ACTIVENOTIF)
        return 0;
    CWMP_WARNING("Parameter %s doesn't support active notification", name);
    cwmp_send_fault(engine, CWMP_FAULT_NOTIFICATION_REJECTED, "Parameter %s does not support active notification",
                    name);
    return 1;
}

// A result of -1 means a fault has been raised for the name, -2 that sending the text failed. The
// access list goes out as an empty array whatever the parameter.
int write_attribute(cwmp_engine* engine, const char* name)
{
    int a = notification_get(engine, name);
    if (a < 0) {
        cwmp_send_fault(engine, CWMP_FAULT_INVALID_PARAMETER_NAME, "Couldn't find param %s", name);
        return -1;
    }
    http_client* c = &engine->http;
    if (http_fsend(c, "<ParameterAttributeStruct><Name>") != 0 || send_text(engine, name) != 0 ||
        http_fsend(c,
                   "</Name><Notification>%d</Notification><AccessList soap-enc:arrayType=\"xsd:string[0]\">"
                   "</AccessList></ParameterAttributeStruct>",
                   a) != 0)
        return -2;
    return 0;
}

// Keeps a failed write apart from the walk's own result; the responder checks both.
struct walk_write {
    int failed;
};

int write_attribute_cb(cwmp_engine* engine, const char* name, pattern_node*, int* user)
{
    if (write_attribute(engine, name) != 0) {
        reinterpret_cast<walk_write*>(user)->failed = 1;
        return 1;
    }
    return 0;
}

// The name of a packed path as the tree writes it; false when it has none.
bool canonical_name(cwmp_engine* engine, const char* name, char* out)
{
    // Packing the name and unpacking it again gives one spelling for one path. The caller's buffer
    // must hold PATTERN_NAME_MAX characters and the final zero.
    uint8_t packed[CWMP_NOTIFICATION_PATH_MAX];
    int n = param_to_mem(engine, name, packed, sizeof packed);
    return n > 0 && mem_to_param(engine, packed, n, out);
}

// The prefix and the final zero are why key buffers are two bytes larger than PATTERN_NAME_MAX.
void autonotif_key(const char* name, char* key, size_t size) { snprintf(key, size, "N%s", name); }

} // namespace

int notification_get(cwmp_engine* engine, const char* name)
{
    pattern_node* node = name ? pattern_find(engine, name) : nullptr;
    // An object has to be named with its final dot; without it the name is refused although the
    // node exists.
    if (!node || !(is_parameter(node) || ends_with_dot(name))) {
        CWMP_DEBUG("Parameter %s not found", name ? name : "");
        return -1;
    }
    uint8_t packed[CWMP_NOTIFICATION_PATH_MAX];
    int length = param_to_mem(engine, name, packed, sizeof packed);
    // A name that is in the tree but cannot be packed can have no record, so it reads as "no
    // notification" rather than as an error.
    if (length <= 0)
        return 0;
    return attribute_of(engine, node, packed, length);
}

int notification_set(cwmp_engine* engine, const char* name, int value)
{
    CWMP_TRACE("Set notification %d for param %s", value, name ? name : "");
    pattern_node* node = name ? pattern_find(engine, name) : nullptr;
    if (!node || !(is_parameter(node) || ends_with_dot(name))) {
        CWMP_WARNING("Parameter %s for SPA not found", name ? name : "");
        // The codes tell the caller which fault to raise: -3 for an unknown name, -2 for a refusal
        // by the hook, -1 for a path that cannot be packed.
        return -3;
    }
    // The hook is asked before any record is touched, so a refusal leaves the stored attributes as
    // they were.
    if (auto hook = cwmp_hook_get<cwmp_notification_hook>(engine, CWMP_HANDLER_SET_NOTIFICATION)) {
        if (hook(engine, pattern_getid(engine, node), name, value) != 0) {
            CWMP_WARNING("Set notification handler return with error");
            return -2;
        }
    }
    uint8_t record[1 + CWMP_NOTIFICATION_PATH_MAX];
    // The path is packed behind the attribute byte, so the buffer is already in the form of a
    // stored record and record + 1 can be compared as a path.
    int length = param_to_mem(engine, name, record + 1, CWMP_NOTIFICATION_PATH_MAX);
    if (length <= 0)
        return -1;
    record[0] = static_cast<uint8_t>(static_cast<int8_t>(value));
    bool overwritten = false;
    ddb_entry e;
    for (ddb_entry* c = ddb_begin(&engine->ddb, &e); c; c = ddb_next(&engine->ddb, c)) {
        if (!is_record(c))
            continue;
        int d = covering(engine, record + 1, length, c->data + 1, static_cast<int>(c->length) - 1);
        if (d < 0)
            continue;
        // Records further down would override the new value for their part of the tree, so they
        // go. The name's own record goes as well when the value is 0, since having no record
        // already reads as 0 unless an ancestor says otherwise.
        if (d > 0 || value == 0) {
            c = ddb_del(&engine->ddb, c, 1);
        } else {
            CWMP_TRACE("Update notification [%d] for param entry", value);
            c->data[0] = record[0];
            overwritten = true;
        }
    }
    // Without a record of its own the name inherits; a record is stored
    // only where that would not give the value asked for.
    if (overwritten || value == attribute_of(engine, node, record + 1, length)) {
        // Deletions and the change made in place above are flushed here; the path below ends in
        // ddb_add() instead.
        ddb_flushat(&engine->ddb, 1);
        return 0;
    }
    // If the parent object has 1 and a parameter is set to 0, its own record is gone but
    // attribute_of() still gives the inherited 1, so a record of 0 is added to shield it. Set to 1
    // with no record of its own, the parameter inherits that value and nothing is added.
    CWMP_TRACE("Create new notification [%d] for param %s", value, name);
    return ddb_add(&engine->ddb, CWMP_DDB_NOTIFICATION, record, static_cast<uint32_t>(length + 1), 1);
}

int notification_del(cwmp_engine* engine, const char* name)
{
    CWMP_TRACE("Delete attributes for param %s", name ? name : "");
    // Any name the tree knows is accepted here, with or without the final dot.
    if (!name || !pattern_find(engine, name)) {
        CWMP_WARNING("Cannot find parameter to delete.");
        return -3;
    }
    uint8_t packed[CWMP_NOTIFICATION_PATH_MAX];
    int length = param_to_mem(engine, name, packed, sizeof packed);
    if (length <= 0)
        return -1;
    // Afterwards the name inherits from its ancestors. That differs from setting 0, which may have
    // to add a record to hide an inherited value.
    return notification_del_packed(engine, packed, length);
}

int notification_del_packed(cwmp_engine* engine, const uint8_t* packed, int length)
{
    // The number deleted is not passed on: having nothing to delete is a success too.
    delete_covered(engine, packed, length);
    ddb_flushat(&engine->ddb, 1);
    return 0;
}

int cwmp_get_notification(cwmp_engine* engine, const char* name)
{
    SessionLock lock(engine);
    if (!lock.ok())
        return -1;
    // notification_get() takes no lock itself, which is why cwmp_notify() can call it while
    // holding its own.
    return notification_get(engine, name);
}

int cwmp_set_notification(cwmp_engine* engine, const char* name, int8_t value)
{
    SessionLock lock(engine);
    // A failed lock gives the same -1 as a path that cannot be packed.
    if (!lock.ok())
        return -1;
    return notification_set(engine, name, value);
}

int cwmp_notify(cwmp_engine* engine, const char* name)
{
    SessionLock lock(engine);
    if (!lock.ok())
        return 0;
    int a = notification_get(engine, name);
    // Unknown names (-1) and names without notification (0) are treated alike. The function
    // returns 0 in all cases, so a caller cannot tell from it whether a change was recorded.
    if (a <= 0) {
        CWMP_DEBUG("Notification not found for param %s", name ? name : "");
        return 0;
    }
    CWMP_DEBUG("Found notification %d for param %s", a, name);
    cwmp_event(engine, CWMP_EVENT_VALUE_CHANGE, "");
    cwmp_parameter_list(engine, name);
    uint8_t none = 0;
    // A passive change (1) is listed for a later session, while 2 also asks for a commit. The
    // exchange succeeds from 0 alone, so a commit that is already pending or taken is not
    // disturbed.
    if (a == 2 && engine->active_notify.compare_exchange_strong(none, 1))
        CWMP_TRACE("Set active notify for commit");
    return 0;
}

int cwmp_notify_commit(cwmp_engine* engine)
{
    uint8_t pending = 1;
    // Of several threads that commit at once, one moves 1 to 2 and runs the session; the others
    // get -1. The same answer comes when no active change is pending, for example after passive
    // changes alone.
    if (!engine->active_notify.compare_exchange_strong(pending, 2))
        return -1;
    return cwmp_session(engine);
}

int cwmp_notify_commit_async(cwmp_engine* engine)
{
    uint8_t pending = 1;
    // The same exchange as in cwmp_notify_commit(), so the two forms cannot both take one pending
    // change.
    if (!engine->active_notify.compare_exchange_strong(pending, 2))
        return -1;
    return cwmp_session_async(engine);
}

// ---- responders -------------------------------------------------------------------

int resp_SetParameterAttributes(cwmp_engine* engine)
{
    CWMP_DEBUG("resp SPA");
    xml_parser* p = &engine->parser;
    // Two steps down lead to the first attribute struct; the loop then descends once more to its
    // first child.
    if (parser_firstchild(p) != 0 || parser_firstchild(p) != 0)
        return -1;
    for (;;) {
        if (parser_firstchild(p) != 0) {
            cwmp_send_fault(engine, CWMP_FAULT_REQUEST_DENIED, "Parsing error");
            return -1;
        }
        char name[CWMP_NAME_TEXT + 1];
        char text[kNotifyText + 1];
        // The element's length comes back as n, and the final zero is written here, in the byte
        // the buffer has beyond the limit passed.
        int n = parser_getel(p, name, CWMP_NAME_TEXT);
        name[n] = 0;
        int change = 0;
        int notification = 0;
        // The children are read by position, not by name: the parameter, the change flag, then the
        // notification. A missing one leaves its zero, and with the flag at 0 the struct changes
        // nothing.
        if (parser_nextsibling(p) == 0) {
            n = parser_getel(p, text, kNotifyText);
            text[n] = 0;
            // The first character decides, so "true", "True" and "1" mean yes and "false", "0" or
            // an empty text mean no.
            change = text[0] == 'T' || text[0] == 't' || text[0] == '1';
            if (parser_nextsibling(p) == 0) {
                n = parser_getel(p, text, kNotifyText);
                text[n] = 0;
                notification = parseint(text);
            }
        }
        // Climbing back to the struct is needed before the step to the next sibling at the end of
        // the loop, which would otherwise look among the struct's children.
        parser_parent(p);
        CWMP_TRACE("Change %d, notif %d, param %s", change, notification, name);
        if (change) {
            // Only 0, 1 and 2 are attributes; anything else could not be
            // answered by GetParameterAttributes.
            if (notification < 0 || notification > 2) {
                cwmp_send_fault(engine, CWMP_FAULT_INVALID_ARGUMENTS, "Invalid notification %d for param %s",
                                notification, name);
                return -1;
            }
            if (notification == 2) {
                // The walk covers the parameters below an object name, so a 2 on an object needs
                // active support in all of those it visits.
                int rc = pattern_gpa(engine, name, active_check_cb, nullptr);
                if (rc != 0) {
                    if (rc == -3)
                        cwmp_send_fault(engine, CWMP_FAULT_INVALID_PARAMETER_NAME, "Couldn't find param %s", name);
                    else
                        cwmp_send_fault(engine, CWMP_FAULT_INTERNAL_ERROR, "Couldn't set notification for param %s",
                                        name);
                    return -1;
                }
            }
            int rc = notification_set(engine, name, notification);
            if (rc != 0) {
                if (rc == -3)
                    cwmp_send_fault(engine, CWMP_FAULT_INVALID_PARAMETER_NAME, "Couldn't find param %s", name);
                else
                    cwmp_send_fault(engine, CWMP_FAULT_INTERNAL_ERROR, "Couldn't set notification for param %s",
                                    name);
                return -1;
            }
        }
        if (parser_nextsibling(p) != 0)
            break;
    }
    // The request is read to its end before the response begins, since both go through the same
    // parser object.
    if (parser_end(p) != 0)
        return -1;
    int rc = xml_begin(p);
    if (rc == 0)
        rc = http_fsend(&engine->http,
                        "<cwmp:SetParameterAttributesResponse></cwmp:SetParameterAttributesResponse>");
    if (rc == 0)
        rc = xml_end(p);
    return rc == 0 ? 0 : -1;
}

int resp_GetParameterAttributes(cwmp_engine* engine)
{
    CWMP_DEBUG("resp GPA");
    cwmp_name_list list;
    if (read_parameter_names(engine, &list) != 0)
        return -1;
    // Every name is resolved and counted before the response starts.
    int count = 0;
    // The array size stands in the opening tag, ahead of the elements, so it has to be known
    // first. A full name counts as one; a name ending in a dot counts what the walk visits below
    // it.
    for (int i = 0; i < list.count; ++i) {
        const char* name = list.names[i];
        if (!ends_with_dot(name)) {
            if (notification_get(engine, name) < 0) {
                cwmp_send_fault(engine, CWMP_FAULT_INVALID_PARAMETER_NAME, "Couldn't find param %s", name);
                return -1;
            }
            ++count;
            continue;
        }
        walk_count counted{0};
        if (pattern_gpa(engine, name, count_cb, &counted.count) != 0) {
            CWMP_DEBUG("Parameter error: %s", name);
            cwmp_send_fault(engine, CWMP_FAULT_INVALID_PARAMETER_NAME, "%s not found", name);
            return -1;
        }
        count += counted.count;
    }
    CWMP_TRACE("Number of params: %d", count);
    CWMP_TRACE("First param '%s'", list.names[0]);
    http_client* c = &engine->http;
    int rc = xml_begin(&engine->parser);
    if (rc == 0)
        rc = http_fsend(c, "<cwmp:GetParameterAttributesResponse><ParameterList ");
    if (rc == 0)
        rc = http_fsend(c, "soap-enc:arrayType=\"cwmp:ParameterAttributeStruct[%d]\">", count);
    if (rc != 0)
        return -1;
    // The second pass repeats the choice made in the first one, so that the elements written match
    // the announced count.
    for (int i = 0; i < list.count; ++i) {
        const char* name = list.names[i];
        if (!ends_with_dot(name)) {
            CWMP_DEBUG("GPA param: %s", name);
            if (write_attribute(engine, name) != 0)
                return -1;
            continue;
        }
        walk_write written{0};
        if (pattern_gpa(engine, name, write_attribute_cb, &written.failed) != 0 || written.failed) {
            // write_attribute() may already have raised a fault for one of the parameters; the
            // test avoids raising a second one over it.
            if (!fault_test(engine)) {
                CWMP_DEBUG("Parameter error: %s", name);
                cwmp_send_fault(engine, CWMP_FAULT_INVALID_PARAMETER_NAME, "%s not found", name);
            }
            return -1;
        }
    }
    if (http_fsend(c, "</ParameterList></cwmp:GetParameterAttributesResponse>") != 0 ||
        xml_end(&engine->parser) != 0)
        return -1;
    return 0;
}

// ---- automatic notification -----------------------------------------------------

int autonotif_run(cwmp_engine* engine)
{
    // The records are copied first: the getters and the list may change the
    // database while the values are read.
    std::vector<std::array<uint8_t, CWMP_NOTIFICATION_PATH_MAX + 1>> passive;
    ddb_entry e;
    for (ddb_entry* c = ddb_begin(&engine->ddb, &e); c; c = ddb_next(&engine->ddb, c)) {
        // Records with the stored value 1 are taken, so active and zero ones are passed over. The
        // length limit keeps the copy below inside its array.
        if (!is_record(c) || c->data[0] != 1 || c->length - 1 > CWMP_NOTIFICATION_PATH_MAX)
            continue;
        std::array<uint8_t, CWMP_NOTIFICATION_PATH_MAX + 1> packed{};
        // The first byte keeps the path's length and the path follows it, which is how the loop
        // below reads the copy.
        packed[0] = static_cast<uint8_t>(c->length - 1);
        memcpy(packed.data() + 1, c->data + 1, c->length - 1);
        passive.push_back(packed);
    }
    int reported = 0;
    char name[PATTERN_NAME_MAX + 1];
    char key[PATTERN_NAME_MAX + 2];
    char value[kCaptureText];
    for (const auto& packed : passive) {
        // The limit is tested before the next value is read, so changes beyond it keep their old
        // hash and are still found by a later run.
        if (reported >= CWMP_AUTONOTIF_MAX_REPORTS)
            break;
        // A stored path that no longer turns into a name is skipped; its record is not removed
        // here.
        if (!mem_to_param(engine, packed.data() + 1, packed[0], name))
            continue;
        // Only parameters have values; a record on an object is inherited
        // by parameters that have none of their own.
        pattern_node* node = pattern_find(engine, name);
        if (!is_parameter(node))
            continue;
        cwmp_capture_value(engine, node, name, value, sizeof value);
        uint32_t hash = cwmp_variable_hash(value);
        autonotif_key(name, key, sizeof key);
        // Existence is asked for separately because any number, 0 included, can be a real hash.
        int known = cwmp_variable_exists(engine, key);
        uint32_t kept = static_cast<uint32_t>(cwmp_variable_get(engine, key));
        CWMP_TRACE("Get variable %s <- %u", key, kept);
        if (known && kept == hash)
            continue;
        CWMP_TRACE("Set variable %s -> %u", key, hash);
        // The new hash is stored before reporting, so one change is reported once. With 5 kept and
        // 9 computed, 9 is stored and the name listed; the next run finds 9 again and moves on. A
        // name seen for the first time just gets its starting hash, without a report.
        cwmp_variable_set(engine, key, hash, nullptr);
        if (!known)
            continue;
        CWMP_TRACE("Send auto notification for %s", name);
        cwmp_parameter_list(engine, name);
        ++reported;
    }
    // One event covers all the names listed in this run, and a run without changes raises none.
    if (reported)
        cwmp_event(engine, CWMP_EVENT_VALUE_CHANGE, "");
    return reported;
}

void autonotif_refresh(cwmp_engine* engine, const char* name)
{
    char canonical[PATTERN_NAME_MAX + 1];
    char key[PATTERN_NAME_MAX + 2];
    // autonotif_run() builds its keys from names unpacked from the records, so the caller's
    // spelling has to be brought to that form or the key would not be found.
    if (!name || !canonical_name(engine, name, canonical))
        return;
    autonotif_key(canonical, key, sizeof key);
    // Without a kept hash there is nothing to bring up to date; autonotif_run() makes the first
    // one itself.
    if (!cwmp_variable_exists(engine, key))
        return;
    pattern_node* node = pattern_find(engine, canonical);
    if (!is_parameter(node))
        return;
    char value[kCaptureText];
    cwmp_capture_value(engine, node, canonical, value, sizeof value);
    // Keeping the hash of the present value makes the next autonotif_run() see no change, so the
    // value the parameter has now is not reported.
    cwmp_variable_set(engine, key, cwmp_variable_hash(value), nullptr);
}

} // namespace cwmp
