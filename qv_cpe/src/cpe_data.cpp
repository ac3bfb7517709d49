/*
 * Works out which device and OEM the agent runs on, derives the voice limits from that, and maps
 * handler names to functions. cpe_dp_get_info reads the model and fills g_oem_info through
 * get_oem_info; special_array_init then combines those overrides with the model's row into
 * g_dev_info, which the get_max_ handlers report. That order matters: a zeroed g_oem_info reads as
 * overrides of 0, since only -1 means "use the model's value". The handler table is built at
 * compile time from cpe_handler_list.h, included once for stubs and once for table entries.
 */
#include "cpe_data.h"
#include "cpe_node.h"

#include "cpe_func.h"
#include "cpe_handlers.h"
#include "cwmp/faults.h"
#include "cwmp/mem.h"
#include "cwmp/patterns.h"
#include "nvram.h"
#include "qv_root.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <strings.h>
#include <unistd.h>

namespace cpe {

// Reads up to max bytes of a board file into out (max + 1 bytes); false
// when it cannot be opened.
bool read_board_file(const char* device_path, char* out, size_t max)
{
    // When the open fails out is not touched, so callers either preset it or supply a default. The
    // terminator goes after the bytes actually read, which may be fewer than max.
    FILE* f = fopen(qv_path(device_path).c_str(), "rb");
    if (!f)
        return false;
    size_t n = fread(out, 1, max, f);
    out[n] = 0;
    fclose(f);
    return true;
}

// ---- identity ---------------------------------------------------------------

const cpe_model_row g_device_list[CPE_MODEL_COUNT] = {
    {"KB612", 2, 2, 0, 0, 1},    {"KB613", 2, 2, 0, 0, 1},     {"KB811", 1, 1, 0, 0, 1},
    {"KB812", 2, 2, 0, 0, 1},    {"KB814", 2, 4, 0, 0, 1},     {"RH815", 2, 5, 0, 0, 1},
    {"VLQ2004", 2, 4, 0, 0, 1},  {"VLQ2008", 2, 8, 0, 0, 1},   {"VLQ2024", 3, 24, 0, 0, 1},
    {"VLQ2032", 4, 32, 0, 0, 1}, {"VLQ7316", 4, 16, 0, 0, 1},  {"VLQ7324", 4, 24, 0, 0, 1},
    {"VLQ7332", 4, 32, 0, 0, 1}, {"VLQ7348", 4, 48, 0, 0, 1},  {"VLQ7396", 4, 96, 0, 0, 1},
    {"MDR210", 1, 1, 0, 4, 2},   {"MDR215", 1, 1, 0, 0, 2},    {"MDR216", 1, 1, 0, 0, 2},
    {"MDR240", 2, 2, 2, 0, 2},   {"MDR245", 2, 2, 2, 0, 2},    {"MDR310", 4, 4, 4, 7, 4},
    {"MDR311", 4, 4, 4, 18, 4},  {"MDR3120", 6, 6, 6, 7, 6},   {"MDR3124", 4, 4, 8, 24, 4},
    {"MDR3200", 6, 6, 0, 0, 6},  {"PNT410", 1, 1, 0, 0, 2},    {"PNT414", 3, 3, 0, 0, 2},
    {"PNT417", 3, 3, 0, 130, 2},
};

namespace {

// Every override "take the model's value"; the texts empty.
constexpr cpe_oem_record kModelValues = {-1, -1, -1, -1, -1, -1, "", "", "", ""};
// The same with one voice profile at most.
constexpr cpe_oem_record kOneProfile = {1, -1, -1, -1, -1, -1, "", "", "", ""};

} // namespace

// Rows are looked up by their id field, not by position, but row 0 also supplies the fallback
// manufacturer in get_oem_info and has to stay first. The ids must be unique.
const cpe_oem_row g_oem_list[CPE_OEM_COUNT] = {
    {0, "QUORVANTEL", "Quorvantel", kModelValues}, {1, "TRB", "TRB", kModelValues},
    {2, "QLX", "QLX", kModelValues},               {3, "VESTRA", "Quorvantel", kOneProfile},
    {4, "QLX", "QLX", kModelValues},               {5, "QLX", "QLX", kModelValues},
    {6, "VESTRA", "Quorvantel", kOneProfile},      {7, "VESTRA", "BROVIK", kModelValues},
    {8, "PLMW", "Quorvantel", kOneProfile},        {9, "SampleTel", "Quorvantel", kModelValues},
    {10, "BROVIK", "BROVIK", kModelValues},        {11, "MERI-TAN", "Quorvantel", kModelValues},
    {12, "NORVALINK", "Quorvantel", kOneProfile},  {13, "KVO", "Quorvantel", kModelValues},
    {14, "QLX", "QLX", kModelValues},              {15, "VOXHARBOR", "Vox Harbor", kModelValues},
    {16, "BROVIK", "BROVIK", kModelValues},        {17, "BROVIK", "BROVIK", kModelValues},
    {18, "QUORVANTEL", "Quorvantel", kModelValues}, {19, "QUORVANTEL", "Quorvantel", kModelValues},
    {20, "BROVIK", "BROVIK", kModelValues},        {21, "LMR", "LMR", kModelValues},
    {22, "HVQ", "HVQ", kModelValues},              {23, "TELQUA", "TELQUA", kModelValues},
    {24, "ORVALIS", "ORVALIS", kModelValues},
};

int g_oem_id = 0;
char g_oem_name[64] = "";
// Zero is not the neutral value here: pick takes a 0 as an override. get_oem_info has to copy a
// row's record in before the limits are derived.
cpe_oem_record g_oem_info = {};
// Name of the matched row of g_device_list, or empty when the board's model is not listed.
char g_hardware[64] = "";
// Written by special_array_init, except for the extension board fields, which ext_board_check
// keeps up to date.
cpe_dev_info g_dev_info = {};

namespace {

const char* const kDevBase = "/proc/qvboard/dev_info/dev_base";
const char* const kVendor = "/proc/qvboard/dev_info/vendor";

// Copies at most max characters of text into out (max + 1 bytes).

int key_number(const char* key)
{
    // A missing key counts as 0, and so does text that atoi cannot read as a number. Callers
    // cannot tell these from a stored 0.
    const char* value = nvram_get(key);
    return value ? atoi(value) : 0;
}

// Only -1 falls through to the model: pick(1, 4) is 1, pick(-1, 4) is 4 and pick(0, 4) is 0.
int pick(int override_value, int model_value) { return override_value != -1 ? override_value : model_value; }

} // namespace

// Looks for each row's name inside the given text, ignoring case, so a board text with extra
// characters around the name still matches. The first hit wins: a row whose name is contained in
// another row's name must come after it. Returns the row index, or -1 for null, empty or unknown
// text.
int cpe_model_row_of(const char* product_model)
{
    if (!product_model)
        return -1;
    for (int i = 0; i < CPE_MODEL_COUNT; ++i)
        if (strcasestr(product_model, g_device_list[i].model))
            return i;
    return -1;
}

// buffer must hold length + 1 bytes, because read_board_file may store length bytes and then the
// terminator; the callers here pass sizeof - 1. An OEM product model takes precedence over the
// board file. When the file cannot be opened the buffer keeps its content, so callers start with
// an empty string.
char* get_prod_model(char* buffer, int length)
{
    if (!buffer || length <= 0)
        return buffer;
    if (g_oem_info.product_model[0]) {
        memset(buffer, 0, static_cast<size_t>(length));
        copy_text(buffer, g_oem_info.product_model, length >= 2 ? static_cast<size_t>(length - 2) : 0);
        return buffer;
    }
    CWMP_DEBUG("%s vlq73xx!", "get_prod_model");
    if (!read_board_file(kDevBase, buffer, static_cast<size_t>(length)))
        CWMP_WARNING("Fail to open the product model file");
    return buffer;
}

// Unlike get_prod_model, length is the full size of the buffer here: one byte is set aside for the
// terminator. An unreadable file gives the default name, so the caller has a vendor to compare in
// either case.
char* get_vendor(char* buffer, int length)
{
    if (!buffer || length <= 0)
        return buffer;
    CWMP_DEBUG("%s vlq73xx!", "get_vendor");
    if (!read_board_file(kVendor, buffer, static_cast<size_t>(length - 1))) {
        CWMP_WARNING("Fail to open vendor file, default is Quorvantel");
        copy_text(buffer, "Quorvantel", static_cast<size_t>(length - 1));
    }
    return buffer;
}

char* get_network_interface(char* buffer, int length)
{
    if (!buffer || length < 0)
        return buffer;
    const char* value = nvram_get("wan_device");
    // An empty setting is treated like a missing one. As with get_prod_model, pass one less than
    // the buffer's size.
    copy_text(buffer, value && *value ? value : "eth0", static_cast<size_t>(length));
    return buffer;
}

// Returns the first six hex digits of the WAN interface's MAC address in upper case:
// "00a1b2c3d4e5" gives "00A1B2". The string is allocated with malloc and the caller frees it. Null
// when the address text is not 12 characters long or memory runs out.
char* get_wan_mac_addr_oui()
{
    char interface[IFNAMSIZ] = "";
    get_network_interface(interface, IFNAMSIZ - 1);
    char mac[13] = "";
    get_pure_mac_address(interface, mac, sizeof mac);
    if (strlen(mac) != 12)
        return nullptr;
    char* oui = static_cast<char*>(malloc(7));
    if (oui) {
        for (int i = 0; i < 6; ++i)
            oui[i] = static_cast<char>(toupper(static_cast<unsigned char>(mac[i])));
        oui[6] = '\0';
    }
    return oui;
}

// An unset oem_id yields 0, which selects the row with id 0.
int get_oem_id() { return key_number("oem_id"); }

int is_QLX()
{
    int id = get_oem_id();
    // These are the ids of the QLX rows in g_oem_list; a further QLX row needs its id added here.
    return id == 2 || id == 4 || id == 5 || id == 14 ? 1 : 0;
}

void get_oem_info()
{
    g_oem_id = get_oem_id();
    const cpe_oem_row* row = nullptr;
    for (const cpe_oem_row& r : g_oem_list)
        if (r.id == g_oem_id)
            row = &r;
    // An id without a row leaves the name and record as they were; only g_oem_id has changed.
    if (!row)
        return;
    copy_text(g_oem_name, row->name, sizeof g_oem_name - 1);
    // Copies the whole record, so the texts set below replace those of the copy and the constant
    // table stays as it is.
    g_oem_info = row->record;
    char vendor[32] = "";
    get_vendor(vendor, sizeof vendor);
    CWMP_DEBUG("vendor is %s", vendor);
    // Set the fallback first: a vendor matching no row keeps the manufacturer of row 0, and its
    // OUI stays as the record had it.
    copy_text(g_oem_info.manufacturer, g_oem_list[0].manufacturer, sizeof g_oem_info.manufacturer - 1);
    // This search goes by the vendor text and is independent of the row chosen by id. Several rows
    // share a manufacturer, so the loop stops at the first match. That row's own OUI is preferred,
    // then the one from the WAN MAC address, then none.
    for (const cpe_oem_row& r : g_oem_list) {
        if (strcasecmp(vendor, r.manufacturer) != 0)
            continue;
        copy_text(g_oem_info.manufacturer, r.manufacturer, sizeof g_oem_info.manufacturer - 1);
        if (r.record.oui[0]) {
            copy_text(g_oem_info.oui, r.record.oui, sizeof g_oem_info.oui - 1);
        } else if (char* oui = get_wan_mac_addr_oui()) {
            // The OUI is copied into the record, so the allocated string is released at once.
            copy_text(g_oem_info.oui, oui, 6);
            free(oui);
        } else {
            g_oem_info.oui[0] = 0;
        }
        CWMP_DEBUG("manufacturer is %s", g_oem_info.manufacturer);
        CWMP_DEBUG("oui is %s", g_oem_info.oui[0] ? g_oem_info.oui : "NIL");
        break;
    }
}

// Has to run before special_array_init, which takes its overrides from the record filled here. An
// unknown model is no error at this point and only leaves g_hardware empty.
void cpe_dp_get_info()
{
    char model[32] = "";
    get_prod_model(model, sizeof model - 1);
    int row = cpe_model_row_of(model);
    copy_text(g_hardware, row >= 0 ? g_device_list[row].model : "", sizeof g_hardware - 1);
    get_oem_info();
}

// Fills g_dev_info for the detected model and adapts the parameter tree to it, so the engine's
// tree must exist already. Ends the process when the model is unknown. Returns 1 when the session
// limit came out above 0 before the minimums were applied, else 0.
int special_array_init(cwmp_engine* engine)
{
    char model[32] = "";
    get_prod_model(model, sizeof model - 1);
    CWMP_DEBUG("Model is %s", model);
    int index = cpe_model_row_of(model);
    if (index < 0) {
        CWMP_ERROR("Unknow device, couldn't support it! Exit!!");
        // Clear the running mark first, since exit does not return.
        nvram_set(":cpe_running", "0");
        exit(-1);
    }
    const cpe_model_row& row = g_device_list[index];
    CWMP_DEBUG("Get the device %s", row.model);

    // The constant is compared with a row index, so the order of g_device_list must stay in step
    // with it.
    if (index == CPE_MODEL_PNT414) {
        // Two voice services. Only a fixed-count table keeps its count in
        // that word; a writable one holds its add handler there.
        uint16_t id = cwmp::cwmp_get_param_id(engine, "Device.Services.VoiceService");
        cwmp::pattern_node* table = cwmp::pattern_find_byid(engine, id);
        if (table && (table->flags & cwmp::CWMP_PATTERN_ARRAY) && !(table->flags & cwmp::CWMP_PATTERN_WRITABLE))
            table->handlers[cwmp::PATTERN_COUNT] = 2;
    }

    cpe_dev_info& d = g_dev_info;
    copy_text(d.model, row.model, sizeof d.model - 1);
    d.max_profiles = pick(g_oem_info.max_profiles, row.max_profiles);
    d.max_lines = pick(g_oem_info.max_lines, row.max_lines);
    d.max_sessions_per_line = pick(g_oem_info.max_sessions_per_line, row.max_sessions_per_line);
    d.line_keys = pick(g_oem_info.line_keys, row.line_keys);
    d.mp_keys = pick(g_oem_info.mp_keys, row.mp_keys);
    // Sessions default to the line count just resolved, not to the row's, so a line override
    // carries over: with 2 lines and no session override the limit is 2. max_lines must therefore
    // be set first.
    d.max_sessions = pick(g_oem_info.max_sessions, d.max_lines);

    uint16_t id = cwmp::cwmp_get_param_id(engine, "Device.Services.VoiceService.1.Capabilities.MaxProfileCount");
    // The tree may lack this parameter; the limits are then still set, only without a node to
    // update.
    if (cwmp::pattern_node* node = cwmp::pattern_find_byid(engine, id)) {
        char text[16];
        snprintf(text, sizeof text, "%d", d.max_profiles);
        cwmp::pattern_set_value(engine->tree, node, text);
    }

    // Taken before the minimums below, which would make it 1 in every case. With no lines and no
    // session override it is 0, then lines are raised to 1 and sessions follow to 1. The line
    // minimum has to come before the session one for that.
    int result = d.max_sessions > 0 ? 1 : 0;
    if (d.max_lines <= 0)
        d.max_lines = 1;
    if (d.max_profiles <= 0)
        d.max_profiles = 1;
    if (d.max_sessions_per_line <= 0)
        d.max_sessions_per_line = 1;
    if (d.line_keys <= 0)
        d.line_keys = 1;
    if (d.max_sessions <= 0)
        d.max_sessions = d.max_lines;
    return result;
}

// Recomputes the key count only when the stored number of boards has changed. A missing key means
// no boards, and so no extension keys.
void ext_board_check()
{
    int boards = key_number(":ext_connect");
    if (boards != g_dev_info.ext_boards) {
        g_dev_info.ext_boards = boards;
        g_dev_info.ext_keys = CPE_EXT_KEYS_PER_BOARD * boards;
    }
}

// Puts the globals back to their start values. The zeroed record holds no -1, so cpe_dp_get_info
// must run again before special_array_init.
void cpe_data_reset()
{
    g_oem_id = 0;
    g_oem_name[0] = 0;
    g_oem_info = cpe_oem_record{};
    g_hardware[0] = 0;
    g_dev_info = cpe_dev_info{};
}

int get_max_profile_count(cwmp_engine* engine, uint16_t, const char*)
{
    // The cast to unsigned relies on special_array_init having raised the limit to at least 1;
    // before that call the value is 0. The three handlers below depend on it in the same way.
    cwmp::cwmp_retui(engine, static_cast<unsigned>(g_dev_info.max_profiles));
    return 0;
}

int get_max_line_count(cwmp_engine* engine, uint16_t, const char*)
{
    cwmp::cwmp_retui(engine, static_cast<unsigned>(g_dev_info.max_lines));
    return 0;
}

int get_max_session_per_line(cwmp_engine* engine, uint16_t, const char*)
{
    cwmp::cwmp_retui(engine, static_cast<unsigned>(g_dev_info.max_sessions_per_line));
    return 0;
}

int get_max_session_count(cwmp_engine* engine, uint16_t, const char*)
{
    cwmp::cwmp_retui(engine, static_cast<unsigned>(g_dev_info.max_sessions));
    return 0;
}

// ---- handlers not built yet -------------------------------------------------

namespace {

const char* node_name(cwmp_engine* engine, uint16_t id)
{
    cwmp::pattern_node* node = engine ? cwmp::pattern_find_byid(engine, id) : nullptr;
    // Returns an empty string instead of null for a missing engine, node or name, so the result
    // can go straight into a %s.
    return node && node->name ? node->name : "";
}

// Unused while every listed handler is built.
[[maybe_unused]] int refuse(cwmp_engine* engine, const char* handler, uint16_t id)
{
    // Logs the call, sends an internal error fault when there is an engine to send it on, and
    // returns -1 for the stub to pass on.
    CWMP_WARNING("Handler %s of %s is not available", handler, node_name(engine, id));
    if (engine)
        cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_INTERNAL_ERROR, "Handler %s is not available", handler);
    return -1;
}

} // namespace

// Each stub carries its own name, so it is told apart in dumps and logs.
#define CPE_STUB_GPV(fn)                                                                          \
    int fn(cwmp_engine* engine, uint16_t id, const char*) { return refuse(engine, #fn, id); }
#define CPE_STUB_SPV(fn)                                                                          \
    int fn(cwmp_engine* engine, uint16_t id, const char*, const char*)                            \
    {                                                                                             \
        return refuse(engine, #fn, id);                                                           \
    }
// The two query stubs answer 0 without sending a fault, unlike the get, set, add and delete stubs.
#define CPE_STUB_EXISTS(fn)                                                                       \
    int fn(cwmp_engine*, uint16_t, const char*) { return 0; }
#define CPE_STUB_INUMBER(fn)                                                                      \
    int fn(cwmp_engine*, uint16_t, const char*, uint16_t) { return 0; }
// Returns 0 in place of refuse's -1; the fault has been sent by then.
#define CPE_STUB_ADD(fn)                                                                          \
    int fn(cwmp_engine* engine, uint16_t id, const char*)                                         \
    {                                                                                             \
        refuse(engine, #fn, id);                                                                  \
        return 0;                                                                                 \
    }
#define CPE_STUB_DELETE(fn)                                                                       \
    int fn(cwmp_engine* engine, uint16_t id, const char*) { return refuse(engine, #fn, id); }
// A handler marked STUB in the list gets its stub here; a BUILT one nothing.
#define CPE_STUB_IF_STUB(kind, fn) CPE_STUB_##kind(fn)
// Expands to nothing, because a built handler is defined elsewhere and a stub would define it
// twice.
#define CPE_STUB_IF_BUILT(kind, fn)

// First pass over the list. The state word picks the macro by token pasting: a GPV entry marked
// STUB becomes CPE_STUB_GPV(fn). A state other than STUB or BUILT names no macro and does not
// compile. The list is included twice, so it must not have an include guard.
#define CPE_HANDLER(kind, fn, state) CPE_STUB_IF_##state(kind, fn)
#include "cpe_handler_list.h"
#undef CPE_HANDLER

#undef CPE_STUB_IF_STUB
#undef CPE_STUB_IF_BUILT
#undef CPE_STUB_GPV
#undef CPE_STUB_SPV
#undef CPE_STUB_EXISTS
#undef CPE_STUB_INUMBER
#undef CPE_STUB_ADD
#undef CPE_STUB_DELETE

// ---- handler table ----------------------------------------------------------

namespace {

// The function type of each handler kind: the table takes a handler only
// through its kind's type, so a name listed with the wrong kind does not
// compile.
#define CPE_HANDLER_TYPE_GPV cwmp::pattern_gpv_fn
#define CPE_HANDLER_TYPE_SPV cwmp::pattern_spv_fn
#define CPE_HANDLER_TYPE_EXISTS cwmp::pattern_exists_fn
#define CPE_HANDLER_TYPE_INUMBER cwmp::pattern_inumber_fn
#define CPE_HANDLER_TYPE_ADD cwmp::pattern_add_fn
#define CPE_HANDLER_TYPE_DELETE cwmp::pattern_delete_fn
// Turn the state word of a list entry into the stub flag of its table row.
#define CPE_HANDLER_IS_STUB_STUB true
#define CPE_HANDLER_IS_STUB_BUILT false

// Second pass over the same list, now giving one row per handler. The static_cast checks the
// signature before the address is stored as an integer, which carries no type; the kind in the row
// is what tells which type to cast back to.
const cpe_handler_entry kHandlers[] = {
#define CPE_HANDLER(kind, fn, state)                                                              \
    {#fn, CPE_HANDLER_##kind, reinterpret_cast<uintptr_t>(static_cast<CPE_HANDLER_TYPE_##kind>(fn)), \
     CPE_HANDLER_IS_STUB_##state},
#include "cpe_handler_list.h"
#undef CPE_HANDLER
};

#undef CPE_HANDLER_TYPE_GPV
#undef CPE_HANDLER_TYPE_SPV
#undef CPE_HANDLER_TYPE_EXISTS
#undef CPE_HANDLER_TYPE_INUMBER
#undef CPE_HANDLER_TYPE_ADD
#undef CPE_HANDLER_TYPE_DELETE
#undef CPE_HANDLER_IS_STUB_STUB
#undef CPE_HANDLER_IS_STUB_BUILT

} // namespace

// count may be null. The table is static, so the pointer stays valid for the life of the program.
const cpe_handler_entry* cpe_handler_table(size_t* count)
{
    if (count)
        *count = sizeof kHandlers / sizeof kHandlers[0];
    return kHandlers;
}

// Compares names exactly, including case, and returns the first match, so a handler name may be
// listed only once. Null for a null or unknown name.
const cpe_handler_entry* cpe_find_handler(const char* name)
{
    if (!name)
        return nullptr;
    for (const cpe_handler_entry& e : kHandlers)
        if (strcmp(e.name, name) == 0)
            return &e;
    return nullptr;
}

// Gives the address only when the listed kind is the requested one, because calling it through
// another function type would be undefined behaviour. 0 stands for both an unknown name and a
// wrong kind.
uintptr_t cpe_bind_handler(const char* name, cpe_handler_kind kind)
{
    const cpe_handler_entry* e = cpe_find_handler(name);
    return e && e->kind == kind ? e->function : 0;
}

// False for an unknown name as well, so it does not prove that a handler exists.
bool cpe_handler_is_stub(const char* name)
{
    const cpe_handler_entry* e = cpe_find_handler(name);
    return e && e->stub;
}

// The reverse lookup, by address. Null when the address belongs to no listed handler, so check
// before printing.
const char* cpe_handler_name(uintptr_t function)
{
    for (const cpe_handler_entry& e : kHandlers)
        if (e.function == function)
            return e.name;
    return nullptr;
}

} // namespace cpe
