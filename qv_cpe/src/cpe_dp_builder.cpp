/*
 * Turns a text table of data model rows, with fields ended by ';', into the pattern tree. Each row
 * is cut into fields, tested against the hardware and OEM rules and turned into a record; a
 * dp_reader keeps the records and links them to their parent objects, which must stand earlier in
 * the file. When the input ends, the linked records are walked depth first from the first object
 * and replayed into a dp_builder, whose current position moves down and up with the recursion.
 * After the commit a last pass ties each counter parameter to the object it counts, which needs
 * the final node ids.
 */
#include "cpe_dp_builder.h"

#include "cpe_data.h"
#include "cpe_device.h"
#include "cwmp/datamodels.h"
#include "cwmp/handlers.h"
#include "cwmp/mem.h"
#include "cwmp/validators.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

namespace cpe {

using namespace cwmp;

namespace {

// Chosen from the validator word of a row and turned into a function by cpe_dp_set_validator. A
// word that parse_validator does not know leaves VALIDATOR_NONE, so the node gets a null
// validator.
enum validator_kind {
    VALIDATOR_NONE = 0,
    VALIDATOR_STRING = 1,
    VALIDATOR_ASCII = 2,
    VALIDATOR_URL = 3,
    VALIDATOR_INT = 4,
    VALIDATOR_UINT = 5,
    VALIDATOR_IP = 6,
    VALIDATOR_BOOL = 7,
    VALIDATOR_MAC = 8,
    VALIDATOR_STRENUM = 9,
};

// ACCESS_SPECIAL gets a getter and a setter like ACCESS_WRITE, but carries CWMP_PATTERN_SPECIAL in
// place of CWMP_PATTERN_WRITABLE and has its validator fields ignored. An absent or unknown access
// word means ACCESS_READ.
enum access_kind { ACCESS_READ = 0, ACCESS_WRITE = 1, ACCESS_SPECIAL = 2 };

// The parsed record of one taken line.
struct cpe_dp_data {
    std::string name; // trailing '.' removed
    std::string type;
    bool object = false;
    bool table = false;
    int access = ACCESS_READ;
    uint16_t flags = 0;
    uint16_t extra_flag = 0;
    int validator = VALIDATOR_NONE;
    intptr_t rule_number = 0; // string validator
    std::string rule;         // other validators
    bool has_rule = false;
    // The meaning depends on the row: getter and setter for a parameter; exists, instance number,
    // add and delete for a changeable table. Check object and table before casting a word, since
    // the wrong cast would call a function with the wrong signature.
    uintptr_t handlers[4] = {0, 0, 0, 0};
    uint16_t count = 0; // fixed instance count of a read-only table or object
    // Not owned: the records list of dp_reader owns every record, so these pointers hold until the
    // reader goes.
    std::vector<cpe_dp_data*> children;
    // Set once cpe_dp_add_object has taken the object, so that the loop over object_list does not
    // add again what the recursion already reached.
    bool built = false;
    uint32_t data_flags = 0;
    std::string value;
};

// One line cut into fields; nullptr for an absent field.
struct cpe_dm_line {
    char text[CPE_DM_FIELDS][CPE_DM_FIELD_MAX + 1];
    // Points into text of the same struct, so a copied cpe_dm_line would still refer to the
    // buffers of the one it was copied from.
    const char* field[CPE_DM_FIELDS];
};

// The reader's lists, alive from the first line to the end of the build.
struct dp_reader {
    // Growth of this vector moves the unique_ptrs but not the records, which keeps the raw
    // pointers in the other members valid.
    std::vector<std::unique_ptr<cpe_dp_data>> records;
    std::vector<cpe_dp_data*> object_list; // every taken object in file order
    cpe_dp_data* parent_object = nullptr;  // the first object: the root
    cpe_dp_data* last_node = nullptr;      // the object parameter lines join
    // Objects by their name without ".{i}", the first of each name.
    std::unordered_map<std::string, cpe_dp_data*> by_key;
    bool header_seen = false;
};

bool equals_any_case(const char* a, const char* b) { return a && strcasecmp(a, b) == 0; }

// Gives the key under which objects are filed and looked up: "Device.A.{i}.B.{i}" becomes
// "Device.A.B".
std::string without_instances(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        if (name.compare(i, 4, ".{i}") == 0) {
            i += 4;
            continue;
        }
        out += name[i++];
    }
    return out;
}

bool ends_with(const std::string& text, const char* tail)
{
    size_t n = strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// Splits line into fields; false when it holds no ';'.
bool string_split(const char* line, cpe_dm_line& out)
{
    for (int i = 0; i < CPE_DM_FIELDS; ++i)
        out.field[i] = nullptr;
    if (!strchr(line, ';'))
        return false;
    const char* at = line;
    for (int i = 0; i < CPE_DM_FIELDS; ++i) {
        const char* end = strchr(at, ';');
        // A field counts only when a ';' ends it, so text after the last ';' is dropped: "a;b"
        // yields the single field "a".
        if (!end)
            break;
        size_t n = static_cast<size_t>(end - at);
        // An overlong field is cut to the buffer, which has one more byte for the terminator. The
        // scan still goes on behind the ';' that was found, so the following fields keep their
        // places.
        if (n > CPE_DM_FIELD_MAX)
            n = CPE_DM_FIELD_MAX;
        memcpy(out.text[i], at, n);
        out.text[i][n] = 0;
        // Empty and absent fields look the same to the callers: both are nullptr.
        out.field[i] = n ? out.text[i] : nullptr;
        at = end + 1;
    }
    // The vendor prefix of the name follows the OEM.
    if (g_oem_id != 0 && out.field[CPE_DM_NAME]) {
        char* name = out.text[CPE_DM_NAME];
        static const char kPrefix[] = "X_QUORVANTEL_";
        // Only the first occurrence is replaced, wherever it stands in the name. With g_oem_name
        // "ACME" it becomes "X_ACME_". A longer OEM name can push the result past the field size,
        // hence the second cut below; the field pointer stays valid because the text is rewritten
        // in place.
        if (char* hit = strstr(name, kPrefix)) {
            std::string rewritten(name, static_cast<size_t>(hit - name));
            rewritten += "X_";
            rewritten += g_oem_name;
            rewritten += "_";
            rewritten += hit + sizeof kPrefix - 1;
            size_t n = rewritten.size() > CPE_DM_FIELD_MAX ? CPE_DM_FIELD_MAX : rewritten.size();
            memcpy(name, rewritten.data(), n);
            name[n] = 0;
        }
    }
    return true;
}

// The text of field f from position skip up to the first stop character;
// empty when the stop character is missing.
std::string rule_between(const char* field, size_t skip, char stop)
{
    // Guards the pointer arithmetic below: a text shorter than skip must not be searched from
    // behind its end.
    if (!field || strlen(field) < skip)
        return std::string();
    const char* end = strchr(field + skip, stop);
    return end ? std::string(field + skip, static_cast<size_t>(end - field - skip)) : std::string();
}

// Reads the two validator fields into d. The prefix lengths passed to rule_between are fixed
// offsets; the skipped characters themselves are not compared, so a rule written with another
// prefix length would be cut at the wrong place.
void parse_validator(const cpe_dm_line& line, cpe_dp_data& d)
{
    const char* kind = line.field[CPE_DM_VALIDATOR];
    const char* rule = line.field[CPE_DM_VALIDATOR_RULE];
    if (!kind)
        return;
    if (!strcmp(kind, "StringValidator")) {
        d.validator = VALIDATOR_STRING;
        long n = atol(rule_between(rule, 7, ')').c_str());
        // This rule travels as a number instead of a text, held to 0 through
        // PATTERN_RULE_NUMBER_MAX. A missing rule or a missing ')' gives an empty text, which atol
        // reads as 0.
        d.rule_number = n < 0 ? 0 : (n > PATTERN_RULE_NUMBER_MAX ? PATTERN_RULE_NUMBER_MAX : n);
    } else if (!strcmp(kind, "ASCIIValidator")) {
        d.validator = VALIDATOR_ASCII;
        d.rule = std::string("%") + (rule ? rule : "");
        d.has_rule = true;
    } else if (!strcmp(kind, "UrlValidator")) {
        d.validator = VALIDATOR_URL;
    } else if (!strcmp(kind, "IntValidator")) {
        d.validator = VALIDATOR_INT;
        d.rule = rule_between(rule, 4, ']');
        d.has_rule = true;
    } else if (!strcmp(kind, "UIntValidator")) {
        d.validator = VALIDATOR_UINT;
        d.rule = rule_between(rule, 12, ']');
        d.has_rule = true;
    } else if (!strcmp(kind, "IpValidator")) {
        d.validator = VALIDATOR_IP;
    } else if (!strcmp(kind, "Tr69BooleanValidator")) {
        d.validator = VALIDATOR_BOOL;
    } else if (!strcmp(kind, "MacValidator")) {
        d.validator = VALIDATOR_MAC;
    } else if (!strcmp(kind, "StringEnumValidator")) {
        d.validator = VALIDATOR_STRENUM;
        if (rule) {
            d.rule = rule;
            d.has_rule = true;
        }
    }
}

// The tests run in order and the first match wins. A positive number in the first handler field
// selects CWMP_PATTERN_ARRAY for any flag word other than the two tested before it, but has no
// effect when the flag field is empty.
uint16_t setExtraflags(const cpe_dm_line& line)
{
    const char* flag = line.field[CPE_DM_PATTERN_FLAG];
    if (!flag)
        return 0;
    const char* h1 = line.field[CPE_DM_HANDLER1];
    if (!strcmp(flag, "CWMP_PATTERN_STREAM"))
        return CWMP_PATTERN_STREAM;
    if (!strcmp(flag, "CWMP_PATTERN_ACTIVENOTIF"))
        return CWMP_PATTERN_ACTIVENOTIF;
    if (!strcmp(flag, "CWMP_PATTERN_ARRAY") || (h1 && atoi(h1) > 0))
        return CWMP_PATTERN_ARRAY;
    if (!strcmp(flag, "CWMP_PATTERN_WRITABLE"))
        return CWMP_PATTERN_WRITABLE;
    if (!strcmp(flag, "CWMP_PATTERN_INSTANCE"))
        return CWMP_PATTERN_INSTANCE;
    if (!strcmp(flag, "CWMP_PATTERN_CONFIDENTIAL"))
        return CWMP_PATTERN_CONFIDENTIAL;
    if (!strcmp(flag, "CWMP_PATTERN_PARAMETER"))
        return CWMP_PATTERN_PARAMETER;
    if (!strcmp(flag, "CWMP_PATTERN_AUTONOTIF"))
        return CWMP_PATTERN_AUTONOTIF;
    return 0;
}

// A decimal instance count; held to 65535.
uint16_t parse_count(const char* field)
{
    if (!field)
        return 0;
    long n = atol(field);
    if (n <= 0)
        return 0;
    // The count is stored in 16 bits; without this limit 65537 would wrap to 1.
    if (n > 65535) {
        CWMP_WARNING("Instance count %s held at 65535", field);
        return 65535;
    }
    return static_cast<uint16_t>(n);
}

// The first handler field has several readings: exists handler of a changeable table, instance
// count of any other object, or getter of a parameter. Needs object, table, access and name to be
// set in d already.
void parse_handler(const cpe_dm_line& line, cpe_dp_data& d)
{
    const char* const* f = line.field;
    bool changeable = d.access != ACCESS_READ;
    if (d.object) {
        if (d.table && changeable) {
            d.handlers[0] = cpe_bind_handler(f[CPE_DM_HANDLER1], CPE_HANDLER_EXISTS);
            d.handlers[1] = cpe_bind_handler(f[CPE_DM_HANDLER2], CPE_HANDLER_INUMBER);
            d.handlers[2] = cpe_bind_handler(f[CPE_DM_HANDLER3], CPE_HANDLER_ADD);
            d.handlers[3] = cpe_bind_handler(f[CPE_DM_HANDLER4], CPE_HANDLER_DELETE);
        } else {
            d.count = parse_count(f[CPE_DM_HANDLER1]);
        }
    } else if (changeable) {
        // Tested before the name check below, so a changeable parameter with "NumberOfEntries" in
        // its name keeps the getter and setter of its row. fill_pid_for_counters relies on this to
        // tell real counters apart.
        d.handlers[0] = cpe_bind_handler(f[CPE_DM_HANDLER1], CPE_HANDLER_GPV);
        d.handlers[1] = cpe_bind_handler(f[CPE_DM_HANDLER2], CPE_HANDLER_SPV);
    } else if (d.name.find("NumberOfEntries") != std::string::npos) {
        d.handlers[0] = reinterpret_cast<uintptr_t>(&__cwmp_get_counter);
    } else {
        d.handlers[0] = cpe_bind_handler(f[CPE_DM_HANDLER1], CPE_HANDLER_GPV);
    }
}

// The record of one line, or nullptr when the line cannot be used.
std::unique_ptr<cpe_dp_data> create_data(const cpe_dm_line& line)
{
    const char* const* f = line.field;
    auto d = std::make_unique<cpe_dp_data>();
    // The caller must have checked that the name field is present; a std::string cannot be made
    // from nullptr.
    d->name = f[CPE_DM_NAME];
    // Must come before the table test, which looks for "{i}" at the very end: "Device.A.{i}." is a
    // table only once its last dot is gone.
    if (!d->name.empty() && d->name.back() == '.')
        d->name.pop_back();
    if (!f[CPE_DM_TYPE]) {
        // Such a line would make an object without children, which the
        // tree's walkers are not meant to meet.
        CWMP_ERROR("No type for %s, line ignored", d->name.c_str());
        return nullptr;
    }
    d->type = f[CPE_DM_TYPE];
    d->object = equals_any_case(f[CPE_DM_TYPE], "object");
    d->table = d->object && ends_with(d->name, "{i}");
    if (equals_any_case(f[CPE_DM_ACCESS], "w"))
        d->access = ACCESS_WRITE;
    else if (equals_any_case(f[CPE_DM_ACCESS], "s"))
        d->access = ACCESS_SPECIAL;
    d->value = f[CPE_DM_VALUE] ? f[CPE_DM_VALUE] : "";

    // The number forms the base, and the reboot and notification words below add their bits to it,
    // so either way of writing a flag works and neither clears the other.
    if (f[CPE_DM_DATA_FLAGS])
        d->data_flags = static_cast<uint32_t>(strtoul(f[CPE_DM_DATA_FLAGS], nullptr, 10));
    if (equals_any_case(f[CPE_DM_NEED_REBOOT], "T"))
        d->data_flags |= CPE_DATA_NEEDREBOOT;
    if (equals_any_case(f[CPE_DM_NO_NOTIFICATION], "T"))
        d->data_flags |= CPE_DATA_NONOTIF;
    // An absent field sets none of the default notification bits, while an unknown word is logged
    // and handled as "no".
    if (const char* n = f[CPE_DM_NOTIFICATION]) {
        if (equals_any_case(n, "no")) {
            d->data_flags |= CPE_DATA_DEFAULT_OFF;
        } else if (equals_any_case(n, "passive")) {
            d->data_flags |= CPE_DATA_DEFAULT_PASSIVE;
        } else if (equals_any_case(n, "active")) {
            d->data_flags |= CPE_DATA_DEFAULT_ACTIVE;
        } else {
            CWMP_ERROR("%s ERROR NotificationType !!!!!!", d->name.c_str());
            d->data_flags |= CPE_DATA_DEFAULT_OFF;
        }
    }

    d->extra_flag = setExtraflags(line);
    if (!d->object)
        d->flags |= CWMP_PATTERN_PARAMETER;
    if (d->table)
        d->flags |= CWMP_PATTERN_ARRAY;
    if (d->access == ACCESS_WRITE)
        d->flags |= CWMP_PATTERN_WRITABLE;
    if (d->access == ACCESS_SPECIAL)
        d->flags |= CWMP_PATTERN_SPECIAL;
    if (equals_any_case(f[CPE_DM_CONFIDENTIAL], "true"))
        d->flags |= CWMP_PATTERN_CONFIDENTIAL;

    // Only parameters are validated: an object's handler words are its
    // table handlers (a plain object counted later becomes a table).
    if (d->access == ACCESS_WRITE && !d->object)
        parse_validator(line, *d);
    parse_handler(line, *d);
    return d;
}

// False (logged with the line number) for a parameter whose setter writes
// one store key per item of its key list and whose list is shorter: the
// setter would write the missing items to key "0".
bool key_list_fits(const cpe_dp_data& d, int number)
{
    // Word 1 of an object is not a setter but its instance-number handler, and a read-only
    // parameter has no setter, so neither may be looked up here.
    if (d.object || d.access == ACCESS_READ)
        return true;
    // A setter without a fixed number needs 0 keys and passes with any list. One that writes four
    // octets needs 4, so the list "10,11,12" counts as 3 and the row is refused.
    int need = cpe_setter_key_count(d.handlers[1]);
    int have = cpe_key_list_count(d.value.c_str());
    if (have >= need)
        return true;
    CWMP_ERROR("Line %d: %s holds %d of the %d keys its setter writes (\"%s\"); line ignored", number,
               d.name.c_str(), have, need, d.value.c_str());
    return false;
}

// Files one line (see the header for the rules); number is its line in the
// file.
void parse_line(dp_reader& r, const char* line, int number)
{
    cpe_dm_line fields;
    if (!string_split(line, fields) || !fields.field[CPE_DM_NAME])
        return;
    // A result of 1 means that the row is taken. The test comes before create_data so that rows
    // for other hardware or another OEM neither bind handlers nor log errors.
    if (!is_ommit_line(fields.field[CPE_DM_HARDWARE_RULE], fields.field[CPE_DM_OEM_RULE]))
        return;
    std::unique_ptr<cpe_dp_data> made = create_data(fields);
    if (!made || !key_list_fits(*made, number))
        return;
    // Taken before made is moved into records, after which made is empty. A row that reaches
    // neither push_back is freed on return.
    cpe_dp_data* d = made.get();
    if (d->object) {
        r.records.push_back(std::move(made));
        r.object_list.push_back(d);
        std::string stripped = without_instances(d->name);
        if (!r.parent_object) {
            r.parent_object = d;
        } else {
            // The parent is found by cutting the last component of the stripped name:
            // "Device.A.{i}.B." is looked up as "Device.A", which also finds the table
            // "Device.A.{i}". An object without a parent on file is linked to none and is added
            // later through object_list.
            size_t dot = stripped.rfind('.');
            if (dot != std::string::npos) {
                auto parent = r.by_key.find(stripped.substr(0, dot));
                if (parent != r.by_key.end())
                    parent->second->children.push_back(d);
            }
        }
        r.by_key.emplace(stripped, d);
        // Parameter rows carry no parent path that is looked up; they join the latest object
        // taken, so their order in the file matters. Parameters before the first object are
        // dropped.
        r.last_node = d;
    } else if (r.last_node) {
        r.records.push_back(std::move(made));
        r.last_node->children.push_back(d);
    }
}

// Applies to the node the builder added last, so it has to run before another node is added.
// String rules go in as a number, the ASCII, integer and enumeration rules as text, and the rest
// without a rule.
void cpe_dp_set_validator(dp_builder* b, const cpe_dp_data& d)
{
    switch (d.validator) {
    case VALIDATOR_STRING:
        dp_add_validator(b, __cwmp_string_validator, d.rule_number);
        break;
    case VALIDATOR_ASCII:
        dp_add_validator_text(b, __cwmp_ascii_validator, d.has_rule ? d.rule.c_str() : nullptr);
        break;
    case VALIDATOR_INT:
        dp_add_validator_text(b, __cwmp_int_validator, d.has_rule ? d.rule.c_str() : nullptr);
        break;
    case VALIDATOR_UINT:
        dp_add_validator_text(b, __cwmp_uint_validator, d.has_rule ? d.rule.c_str() : nullptr);
        break;
    case VALIDATOR_STRENUM:
        dp_add_validator_text(b, __cwmp_strenum_validator, d.has_rule ? d.rule.c_str() : nullptr);
        break;
    case VALIDATOR_URL:
        dp_add_validator(b, __cwmp_url_validator, 0);
        break;
    case VALIDATOR_IP:
        dp_add_validator(b, __cwmp_ip_validator, 0);
        break;
    case VALIDATOR_BOOL:
        dp_add_validator(b, __cwmp_bool_validator, 0);
        break;
    case VALIDATOR_MAC:
        dp_add_validator(b, __cwmp_mac_validator, 0);
        break;
    default:
        // Reached for objects, for parameters that are not plainly writable and for rows with no
        // known validator word, as parse_validator leaves all of these at VALIDATOR_NONE.
        dp_add_validator(b, nullptr, 0);
        break;
    }
}

// Adds a leaf under the builder's current object. The name is passed whole, unlike that of an
// object, and no dp_goto_parent follows because a parameter does not become the current level.
// When the add fails, the return keeps the settings from landing on the node added before.
void cpe_dp_add_parameter(dp_builder* b, const cpe_dp_data& d)
{
    auto gpv = reinterpret_cast<pattern_gpv_fn>(d.handlers[0]);
    if (d.access == ACCESS_READ) {
        if (!dp_add_ro_param(b, d.name.c_str(), d.type.c_str(), gpv))
            return;
        dp_add_flags(b, d.flags);
        dp_add_flags(b, d.extra_flag);
        dp_set_value(b, d.value.c_str());
        dp_set_data_flags(b, d.data_flags);
    } else {
        auto spv = reinterpret_cast<pattern_spv_fn>(d.handlers[1]);
        if (!dp_add_param(b, d.name.c_str(), d.type.c_str(), gpv, spv))
            return;
        dp_set_data_flags(b, d.data_flags);
        dp_set_value(b, d.value.c_str());
        dp_add_flags(b, d.flags);
        dp_add_flags(b, d.extra_flag);
    }
    cpe_dp_set_validator(b, d);
}

// The node name of an object: its last component, a table's "{i}" left out.
std::string object_node_name(const std::string& name)
{
    std::string n = name;
    // The instance part goes first, otherwise the last component of "Device.A.{i}" would be "{i}"
    // instead of "A".
    if (ends_with(n, ".{i}"))
        n.resize(n.size() - 4);
    size_t dot = n.rfind('.');
    return dot == std::string::npos ? n : n.substr(dot + 1);
}

// Adds the object with everything below it and leaves the builder at the level where it found it,
// which the callers' loops depend on.
void cpe_dp_add_object(dp_builder* b, cpe_dp_data& d)
{
    if (d.built)
        return;
    d.built = true;
    std::string node_name = object_node_name(d.name);
    if (node_name.empty() || !dp_add_object(b, node_name.c_str()))
        return; // nothing to hang the children on
    dp_set_data_flags(b, d.data_flags);
    dp_set_value(b, d.value.c_str());
    dp_add_flags(b, d.flags);
    dp_add_flags(b, d.extra_flag);
    cpe_dp_set_validator(b, d);
    // Counts the levels opened here: one for the object and one more when an array was added under
    // it. The loop at the end must go up exactly as many, or the next sibling would hang at the
    // wrong depth.
    int levels = 1;
    if (d.table && d.access == ACCESS_READ) {
        if (dp_add_static_array(b, d.count))
            levels = 2;
    } else if (d.table) {
        if (dp_add_array(b, reinterpret_cast<pattern_exists_fn>(d.handlers[0]),
                         reinterpret_cast<pattern_inumber_fn>(d.handlers[1]),
                         reinterpret_cast<pattern_add_fn>(d.handlers[2]),
                         reinterpret_cast<pattern_delete_fn>(d.handlers[3])))
            levels = 2;
    } else if (d.count > 0) {
        // A plain object with a count gets the static array handlers on its own node. No instance
        // level is opened, so levels stays 1.
        dp_set_roarray_handler(b, reinterpret_cast<uintptr_t>(&__cwmp_exists_static_array),
                               reinterpret_cast<uintptr_t>(&__cwmp_inumber_static_array), d.count, 0);
    }
    for (cpe_dp_data* child : d.children) {
        if (child->name.empty())
            continue;
        if (child->object)
            cpe_dp_add_object(b, *child);
        else
            cpe_dp_add_parameter(b, *child);
    }
    for (int i = 0; i < levels; ++i)
        dp_goto_parent(b);
}

// Node ids start at 1 and index nodes[id - 1]; id 0 means no node and ends a sibling chain.
pattern_node* node_at(pattern_tree* tree, uint16_t id) { return id && id <= tree->count ? &tree->nodes[id - 1] : nullptr; }

// The first object under parent named name, 0 when none.
uint16_t get_target_pid(pattern_tree* tree, const std::string& name, uint16_t parent)
{
    pattern_node* p = node_at(tree, parent);
    // A parameter has no children, and the last node of the tree cannot have any, as a first child
    // directly follows its parent.
    if (!p || (p->flags & CWMP_PATTERN_PARAMETER) || parent >= tree->count)
        return 0;
    uint16_t id = static_cast<uint16_t>(parent + 1);
    // The node after the parent is its first child only if it names that parent; otherwise the
    // parent is empty and the node belongs to another branch.
    if (tree->nodes[id - 1].parent != parent)
        return 0;
    // Only an object can be counted: a parameter's words are its getter and
    // setter, which the counter would call as an instance-number handler.
    for (pattern_node* n = node_at(tree, id); n; id = n->next_sibling, n = node_at(tree, id))
        if (n->name && name == n->name && !(n->flags & CWMP_PATTERN_PARAMETER))
            return id;
    return 0;
}

} // namespace

// Decides whether a rule such as "A|B" or "!A|!B" accepts current, ignoring case. A missing rule
// and "ALL" accept, "NONE" refuses. An empty or null current is found at the start of the rule, so
// it is accepted by anything but "NONE".
int rule_parser(const char* rule, const char* current)
{
    if (!rule)
        return 1;
    if (!strcasecmp(rule, "ALL"))
        return 1;
    if (!strcasecmp(rule, "NONE"))
        return 0;
    const char* hit = strcasestr(rule, current ? current : "");
    if (hit == rule)
        return 1;
    // The hit is not at the start here, so the character before it exists. For "!A" and current
    // "A" it is '!', which refuses.
    if (hit)
        return hit[-1] == '!' ? 0 : 1;
    int bangs = 0, bars = 0;
    for (const char* at = rule; *at; ++at) {
        bangs += *at == '!';
        bars += *at == '|';
    }
    // Without a hit, the rule accepts only if each item is negated, judged by one more '!' than
    // '|'. For current "C", "!A|!B" has 2 and 1 and accepts, while "A|B" has 0 and 1 and refuses.
    return bangs == bars + 1 ? 1 : 0;
}

int parse_hardware(const char* rule) { return rule_parser(rule, g_hardware); }
int parse_oem(const char* rule) { return rule_parser(rule, g_oem_name); }
int is_ommit_line(const char* hardware_rule, const char* oem_rule)
{
    return parse_hardware(hardware_rule) && parse_oem(oem_rule) ? 1 : 0;
}

// Runs on the committed tree because it stores node ids and searches by the final node order. A
// counter whose object is not found among its siblings is left as it was.
void fill_pid_for_counters(pattern_tree* tree)
{
    if (!tree)
        return;
    // The index is wider than a 16-bit node id, which would wrap to 0 after 65535 and never pass a
    // count of that size.
    for (uint32_t id = 1; id <= tree->count; ++id) {
        pattern_node& counter = tree->nodes[id - 1];
        // Only read-only counters carry the counter getter; any other word 2
        // is a setter that must stay.
        if (!counter.name || !(counter.flags & CWMP_PATTERN_PARAMETER) ||
            counter.handlers[PATTERN_GPV] != reinterpret_cast<uintptr_t>(&__cwmp_get_counter))
            continue;
        const char* hit = strstr(counter.name, "NumberOfEntries");
        if (!hit || counter.parent == 0)
            continue;
        // The text before "NumberOfEntries" names the counted object: "HostNumberOfEntries" looks
        // for an object "Host" under the same parent.
        std::string table(counter.name, static_cast<size_t>(hit - counter.name));
        uint16_t target = get_target_pid(tree, table, counter.parent);
        if (!target)
            continue;
        counter.handlers[PATTERN_COUNTED] = target;
        // Marks a plain object as an array too, since the counter now treats it as one.
        tree->nodes[target - 1].flags |= CWMP_PATTERN_ARRAY;
    }
}

// Reads rows until the end of the input, then builds. The file stays open and belongs to the
// caller. A null file gives no records, but the builder is still created and committed. Returns
// nullptr when the builder cannot be made or the commit yields no tree.
pattern_tree* cpe_dp_read(FILE* file)
{
    dp_reader r;
    if (file) {
        char line[CPE_DM_LINE_MAX + 1];
        int number = 1; // the pieces of an overlong line share its number
        // fgets returns a line longer than the buffer in pieces, and each piece goes to parse_line
        // by itself. Only a piece with the newline advances the number, so messages still name the
        // right line.
        for (; fgets(line, sizeof line, file); number += strchr(line, '\n') != nullptr) {
            // Skips one heading row, the first line that begins with 'n' or 'N'; later lines with
            // that start are parsed like the others.
            if (!r.header_seen && (line[0] == 'n' || line[0] == 'N')) {
                r.header_seen = true;
                continue;
            }
            parse_line(r, line, number);
        }
    }
    dp_builder* b = dp_new();
    if (!b) {
        CWMP_ERROR("DP error");
        return nullptr;
    }
    // The first object brings in its linked descendants by recursion, and the built mark turns
    // their own turns in this loop into no-ops. What is left to add are objects for which no
    // parent was found.
    for (cpe_dp_data* d : r.object_list)
        cpe_dp_add_object(b, *d);
    pattern_tree* tree = dp_commit(b);
    // The builder is released whether or not the commit gave a tree, so it must come before the
    // null test.
    dp_delete(b);
    if (!tree) {
        CWMP_ERROR("DP error");
        return nullptr;
    }
    fill_pid_for_counters(tree);
    return tree;
}

// A null path or a file that cannot be opened is passed on as a null file, which cpe_dp_read
// handles as input without rows.
pattern_tree* cpe_dp_build(const char* path)
{
    cpe_dp_get_info();
    FILE* file = path ? fopen(path, "r") : nullptr;
    pattern_tree* tree = cpe_dp_read(file);
    if (file)
        fclose(file);
    return tree;
}

} // namespace cpe
