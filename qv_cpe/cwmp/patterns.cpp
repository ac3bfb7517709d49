/*
 * Dotted names are resolved here against a flat node array in which a node's id is its position
 * plus one and the parent and sibling links are ids. Lookups and packing go through walk_path,
 * which only matches the schema; pattern_find then asks cwmp_object_exists about each instance on
 * the path. The two walkers share start_walk and visit, which build names in one buffer and pass
 * them to a callback. Functions that take an engine work on the tree pattern_up attached, so it
 * must come first. Values set at run time live in the tree's text store and are freed only with
 * the whole store.
 */
#include "patterns.h"

#include "cwmp.h"
#include "mem.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace cwmp {

// ---- text store ---------------------------------------------------------------

struct pattern_texts {
    pattern_texts* next;
    // Bytes handed out so far; used never exceeds size, so size - used cannot wrap.
    size_t used;
    // Capacity of the text area alone; the header is extra, which is why allocation and
    // pattern_texts_size both add sizeof(pattern_texts).
    size_t size;
    // The text area starts directly behind the header, in the same malloc block, so freeing the
    // block frees its texts too.
    char* data() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

// Smallest text area of a block. Texts of up to 4095 characters plus their NUL share such blocks.
constexpr size_t TEXT_BLOCK = 4096;

// Set while pattern_validate runs a validator of a confidential node, so
// the validators' debug lines leave its value out.
thread_local bool t_validating_confidential = false;

} // namespace

// Copies text into the store by moving the block's used mark forward. The copy cannot be freed
// alone and stays valid until pattern_texts_free. Returns nullptr for a null argument or when
// malloc fails, with the store unchanged.
char* pattern_texts_dup(pattern_texts** store, const char* text)
{
    if (!store || !text)
        return nullptr;
    size_t need = strlen(text) + 1;
    pattern_texts* block = *store;
    // Only the head block is tried. With size 4096 and used 4000, a text of 200 characters needs
    // 201 bytes but finds 96, so a new block is made.
    if (!block || block->size - block->used < need) {
        size_t size = need > TEXT_BLOCK ? need : TEXT_BLOCK;
        auto* fresh = static_cast<pattern_texts*>(malloc(sizeof(pattern_texts) + size));
        if (!fresh)
            return nullptr;
        fresh->used = 0;
        fresh->size = size;
        // A big text gets a block of its own behind the current one, so the
        // current block's free room stays in use.
        if (block && size > TEXT_BLOCK) {
            fresh->next = block->next;
            block->next = fresh;
        } else {
            // The new block becomes the head, also when the store was empty. Room left in the
            // former head is not used again, since later calls look at the head alone.
            fresh->next = block;
            *store = fresh;
        }
        block = fresh;
    }
    char* out = block->data() + block->used;
    memcpy(out, text, need);
    block->used += need;
    return out;
}

void pattern_texts_free(pattern_texts* store)
{
    while (store) {
        // The link lies inside the block about to be freed, so it has to be read first.
        pattern_texts* next = store->next;
        free(store);
        store = next;
    }
}

// Counts what was allocated, not what is used: a block with one short text still adds its full
// 4096 bytes plus the header.
size_t pattern_texts_size(const pattern_texts* store)
{
    size_t total = 0;
    for (; store; store = store->next)
        total += sizeof(pattern_texts) + store->size;
    return total;
}

size_t pattern_tree_memory(const pattern_tree* tree)
{
    if (!tree)
        return 0;
    return sizeof(pattern_tree) + sizeof(pattern_node) * tree->count + pattern_texts_size(tree->texts);
}

// Points the node at a fresh copy of text, with null stored as an empty string. The previous text
// stays in the store, so repeated changes make the tree's memory grow until the store is freed.
int pattern_set_value(pattern_tree* tree, pattern_node* node, const char* text)
{
    if (!tree || !node)
        return -1;
    char* copy = pattern_texts_dup(&tree->texts, text ? text : "");
    if (!copy)
        return -1;
    // Assigned only after the copy succeeded, so a failed allocation leaves the old value in
    // place.
    node->value = copy;
    return 0;
}

// ---- attach and ids -------------------------------------------------------

int pattern_up(cwmp_engine* engine, pattern_tree* tree)
{
    // Only the pointer is kept: the tree has to outlive its use by the engine, and pattern_fini
    // detaches it without freeing anything.
    engine->tree = tree;
    return 0;
}

void pattern_fini(cwmp_engine* engine) { engine->tree = nullptr; }

// Valid ids run from 1 to count. 0 stands for "no node" in the parent and sibling links and gives
// nullptr here, as does an id past the end.
pattern_node* pattern_find_byid(cwmp_engine* engine, uint16_t id)
{
    if (!engine->tree) {
        CWMP_ERROR("Pattern is not specified");
        return nullptr;
    }
    if (id == 0 || id > engine->tree->count)
        return nullptr;
    return &engine->tree->nodes[id - 1];
}

uint16_t pattern_getid(cwmp_engine* engine, const pattern_node* node)
{
    if (!engine->tree || !node)
        return 0;
    // The id comes from the pointer's distance to the array start, so node must belong to the
    // engine's current tree; a node of another tree would give a meaningless id.
    return static_cast<uint16_t>(node - engine->tree->nodes + 1);
}

pattern_node* pattern_getparent(cwmp_engine* engine, const pattern_node* node)
{
    if (!engine->tree || !node || node->parent == 0)
        return nullptr;
    return pattern_find_byid(engine, node->parent);
}

namespace {

bool is_parameter(const pattern_node* node) { return node->flags & CWMP_PATTERN_PARAMETER; }
bool is_instance(const pattern_node* node) { return node->flags & CWMP_PATTERN_INSTANCE; }
// Stands in for null names, types and values wherever strlen or a %s follows, as neither accepts
// null.
const char* text_or_empty(const char* text) { return text ? text : ""; }

// First child of node within tree (ids are 1-based; node is tree->nodes[id-1]).
pattern_node* first_child(const pattern_tree* tree, const pattern_node* node)
{
    if (!tree || !node || is_parameter(node))
        return nullptr;
    // Nodes are stored parent first, so a first child sits directly behind its parent. A node's
    // 1-based id is also the 0-based index of the node after it: for id 5, nodes[5] has id 6 and
    // is the first child only if its parent field is 5.
    size_t id = static_cast<size_t>(node - tree->nodes) + 1;
    if (id >= tree->count)
        return nullptr;
    pattern_node* next = &tree->nodes[id];
    return next->parent == id ? next : nullptr;
}

pattern_node* next_sibling(const pattern_tree* tree, const pattern_node* node)
{
    // A link of 0 ends the list; one past the array is treated the same way instead of being
    // followed.
    uint16_t id = node->next_sibling;
    if (id == 0 || id > tree->count)
        return nullptr;
    return &tree->nodes[id - 1];
}

// Algorithm of the component match: the node's name followed by '.' or the
// end of the text.
bool component_matches(const pattern_node* node, const char* at)
{
    if (!node->name)
        return false;
    size_t n = strlen(node->name);
    // The character after the match decides: "Time" does not match "Timeout" because an 'o'
    // follows, but matches "Time.Zone" and "Time". It is read only once n characters have matched,
    // so it lies within the text. Case matters.
    return strncmp(at, node->name, n) == 0 && (at[n] == '.' || at[n] == 0);
}

// Length of the component at at (up to '.' or the end).
size_t component_length(const char* at)
{
    const char* dot = strchr(at, '.');
    return dot ? static_cast<size_t>(dot - at) : strlen(at);
}

bool is_literal_instance(const char* at, size_t length) { return length == 3 && strncmp(at, "{i}", 3) == 0; }

// Reads the instance number at the start of a component: its leading
// digits; 0 for none; -1 when they pass 65535.
long read_instance(const char* at)
{
    // The limit is checked after each digit, so a long digit string cannot overflow n: 65535
    // passes, 65536 gives -1. Reading stops at the first non-digit, so "12ab" gives 12 and "ab"
    // gives 0.
    long n = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        n = n * 10 + (*at - '0');
        if (n > 65535)
            return -1;
    }
    return n;
}

// Walks path from start component by component; on_instance(node, at, len)
// is called for every "{i}" node taken and may stop the walk by returning
// false. Returns the node reached, or nullptr.
template <typename F>
pattern_node* walk_path(const pattern_tree* tree, pattern_node* start, const char* path, uint8_t* has_instance,
                        F on_instance)
{
    if (!start || !path)
        return nullptr;
    const char* at = path;
    // An instance node as start accepts whatever its component holds; other nodes must match by
    // name.
    if (is_instance(start)) {
        if (has_instance)
            *has_instance = 1;
        if (!on_instance(start, at, component_length(at)))
            return nullptr;
    } else if (!component_matches(start, at)) {
        return nullptr;
    }
    at += component_length(at);
    pattern_node* current = start;
    // Between rounds, at stands on a '.' or on the final NUL. A path that ends without '.' leaves
    // the loop and yields the node reached, object or parameter alike.
    while (*at == '.') {
        ++at;
        // A final '.' is accepted after an object but not after a parameter: with X a parameter,
        // "A." finds A while "A.X." finds nothing.
        if (*at == 0)
            return is_parameter(current) ? nullptr : current;
        size_t length = component_length(at);
        pattern_node* taken = nullptr;
        for (pattern_node* child = first_child(tree, current); child; child = next_sibling(tree, child)) {
            // The first child that fits in sibling order wins. An instance node fits any
            // component, even an empty one or "{i}", so callers that care about the number check
            // it in on_instance or afterwards.
            if (is_instance(child) || component_matches(child, at)) {
                taken = child;
                break;
            }
        }
        if (!taken)
            return nullptr;
        if (is_instance(taken)) {
            if (has_instance)
                *has_instance = 1;
            if (!on_instance(taken, at, length))
                return nullptr;
        }
        current = taken;
        at += length;
    }
    return current;
}

} // namespace

pattern_node* pattern_first_child(cwmp_engine* engine, const pattern_node* node)
{
    return first_child(engine->tree, node);
}

// Writes the schema name, without a final '.'; instance levels appear under the node's own name,
// not a number. The buffer must hold PATTERN_NAME_MAX + 1 bytes, and a longer name is cut rather
// than refused.
char* pattern_flat(cwmp_engine* engine, const pattern_node* node, char* buffer)
{
    // Collect the chain root-first; a name is cut at PATTERN_NAME_MAX
    // characters anyway, so deeper chains are cut too.
    const pattern_node* chain[PATTERN_NAME_MAX / 2 + 1];
    int depth = 0;
    for (const pattern_node* n = node; n && depth < static_cast<int>(sizeof chain / sizeof chain[0]);
         n = pattern_getparent(engine, n))
        chain[depth++] = n;
    size_t len = 0;
    buffer[0] = 0;
    for (int i = depth - 1; i >= 0; --i) {
        const char* part = text_or_empty(chain[i]->name);
        if (i != depth - 1 && len < PATTERN_NAME_MAX)
            buffer[len++] = '.';
        size_t n = strlen(part);
        // len stays at or below PATTERN_NAME_MAX, so the subtraction cannot wrap and the closing
        // NUL has room.
        if (n > PATTERN_NAME_MAX - len)
            n = PATTERN_NAME_MAX - len;
        memcpy(buffer + len, part, n);
        len += n;
    }
    buffer[len] = 0;
    return buffer;
}

// ---- lookups --------------------------------------------------------------

pattern_node* pattern_find_subtree(cwmp_engine* engine, pattern_node* start, const char* path,
                                   uint8_t* has_instance)
{
    // The callback accepts each instance level, so the result says that the schema knows the path,
    // not that the instances exist.
    return walk_path(engine->tree, start, path, has_instance, [](pattern_node*, const char*, size_t) { return true; });
}

pattern_node* pattern_find_node_for_name(cwmp_engine* engine, const char* path)
{
    if (!engine->tree) {
        CWMP_ERROR("Pattern is not specified");
        return nullptr;
    }
    if (engine->tree->count == 0)
        return nullptr;
    uint8_t has_instance = 0;
    // Matching starts at the root node, so path has to begin with the root's name.
    return pattern_find_subtree(engine, &engine->tree->nodes[0], path, &has_instance);
}

// Finds the node of a concrete name, one whose instances exist now. Returns nullptr for names that
// are too long, contain "{i}", are not in the schema or run through a missing instance.
pattern_node* pattern_find(cwmp_engine* engine, const char* path)
{
    if (!engine->tree) {
        CWMP_ERROR("Pattern is not specified");
        return nullptr;
    }
    if (!path || engine->tree->count == 0)
        return nullptr;
    size_t length = strlen(path);
    if (length > PATTERN_NAME_MAX) {
        CWMP_DEBUG("Name too long (%d characters)", static_cast<int>(length));
        return nullptr;
    }
    // walk_path would let "{i}" pass as an instance component, so the placeholder is turned away
    // before the walk.
    if (strstr(path, "{i}")) {
        CWMP_DEBUG("Invalid name %s", path);
        return nullptr;
    }
    // Instance levels, root first; a path holds at most one per two characters.
    pattern_node* levels[PATTERN_NAME_MAX / 2 + 1];
    int count = 0;
    const int capacity = static_cast<int>(sizeof levels / sizeof levels[0]);
    // The walk only collects the instance levels. Existence is asked afterwards, so a path that
    // fails further down causes no cwmp_object_exists calls.
    pattern_node* node = walk_path(engine->tree, &engine->tree->nodes[0], path, nullptr,
                                   [&](pattern_node* level, const char*, size_t) {
                                       if (count == capacity)
                                           return false;
                                       levels[count++] = level;
                                       return true;
                                   });
    if (!node)
        return nullptr;
    char copy[PATTERN_NAME_MAX + 1];
    // Fits with its NUL because the length was checked above. The existence calls work on this
    // buffer, so path stays untouched.
    memcpy(copy, path, length + 1);
    // Outer levels come first, so a missing row ends the lookup before anything is asked about the
    // tables inside it.
    for (int i = 0; i < count; ++i) {
        if (cwmp_object_exists(engine, levels[i], copy) == 0) {
            CWMP_ERROR("OBJECT NOT EXIST %s", path);
            return nullptr;
        }
    }
    return node;
}

pattern_node* pattern_check_field(cwmp_engine* engine, const char* path) { return pattern_find(engine, path); }

// ---- walkers --------------------------------------------------------------

namespace {

// State of one walk, shared by all its recursion levels. The single name buffer grows on the way
// down, and each level cuts it back to its own length after a child.
struct walk {
    cwmp_engine* engine;
    pattern_walk_fn callback;
    // Handed to the callback unchanged; the walk itself does not read it.
    int* user;
    bool attributes; // pattern_gpa: parameters only, no report flag
    char name[PATTERN_NAME_MAX + 1];
    // Length of name; name[length] is kept NUL so the buffer can be passed on as a string.
    size_t length;
};

// Appends text (and '.') to the walk's name; false when it would not fit.
bool append(walk& w, const char* text, size_t n, bool dot)
{
    // Counts the '.' as well, so its later write stays within the buffer. On failure the name is
    // left as it was and the caller leaves out that branch, while the walk goes on elsewhere.
    if (w.length + n + (dot ? 1 : 0) > PATTERN_NAME_MAX) {
        w.name[w.length] = 0;
        CWMP_WARNING("Name too long under %s", w.name);
        return false;
    }
    memcpy(w.name + w.length, text, n);
    w.length += n;
    if (dot)
        w.name[w.length++] = '.';
    w.name[w.length] = 0;
    return true;
}

// 0 go on, -1 stopped by the callback.
int visit(walk& w, pattern_node* node, bool report, int depth)
{
    const pattern_tree* tree = w.engine->tree;
    if (w.attributes) {
        CWMP_TRACE("GetAttributesHelper (%s)", w.name);
        // Object names in the walk end with '.', so this test lets only parameters reach the
        // callback; report plays no part in this mode.
        if (w.callback && w.length > 0 && w.name[w.length - 1] != '.' && w.callback(w.engine, w.name, node, w.user))
            return -1;
    } else {
        CWMP_TRACE("GetNamesHelper (%s)", w.name);
        if (report && w.callback && w.callback(w.engine, w.name, node, w.user))
            return -1;
    }
    // Each level down takes one off depth, and an instance counts as a level. Depth 1 covers the
    // start and its children; a negative depth never reaches 0 and so covers the whole subtree.
    if (depth == 0)
        return 0;
    size_t base = w.length;
    for (pattern_node* child = first_child(tree, node); child; child = next_sibling(tree, child)) {
        if (is_instance(child)) {
            // w.name holds the table's name with its final '.'.
            for (uint32_t n = 1; n <= 65535; ++n) {
                // The previous instance left its number in the buffer, so "T.3." has to be cut
                // back to "T." before the next one is asked for.
                w.length = base;
                w.name[base] = 0;
                // n is the position in the table and the result the instance number. A table with
                // instances 2 and 7 is asked for 1, 2 and 3, gives "T.2." and "T.7.", and ends the
                // loop with a result of 0 or less.
                int number = cwmp_object_instance_number(w.engine, node, w.name, static_cast<uint16_t>(n));
                if (number <= 0)
                    break;
                char digits[16];
                int len = snprintf(digits, sizeof digits, "%d", number);
                // A number that does not fit ends this table's loop but not the walk.
                if (!append(w, digits, static_cast<size_t>(len), true))
                    break;
                if (visit(w, child, true, depth - 1) != 0)
                    return -1;
            }
        } else {
            const char* part = text_or_empty(child->name);
            // Objects get a '.' behind their name, parameters do not. When append fails, visit is
            // skipped without stopping the walk; only a callback's stop returns -1.
            if (append(w, part, strlen(part), !is_parameter(child)) && visit(w, child, true, depth - 1) != 0)
                return -1;
        }
        // Removes the child's part so the next sibling starts from this node's own name.
        w.length = base;
        w.name[base] = 0;
    }
    return 0;
}

// Finds the start node, fills the name buffer and runs visit. Returns 0 when done, -1 when the
// callback stopped the walk, -2 without a usable tree and -3 for an unknown start or a root name
// that does not fit.
int start_walk(walk& w, const char* path, bool report, int depth)
{
    cwmp_engine* engine = w.engine;
    if (!engine->tree || engine->tree->count == 0) {
        CWMP_ERROR("Pattern not set");
        return -2;
    }
    pattern_node* start;
    if (!path || !*path) {
        start = &engine->tree->nodes[0];
        w.length = 0;
        w.name[0] = 0;
        const char* root = text_or_empty(start->name);
        if (!append(w, root, strlen(root), true))
            return -3;
        report = true;
        // An empty path stands one level above the root, so reaching the root uses up a level:
        // depth 1 reports the root alone, as "Root." for a root named Root.
        depth -= 1;
    } else {
        // Instances in the path must exist, as pattern_find checks them.
        start = pattern_find(engine, path);
        size_t n = strlen(path);
        // An object has to be named with its final '.', because visit appends child names directly
        // behind it.
        if (!start || (!is_parameter(start) && path[n - 1] != '.')) {
            CWMP_ERROR("Parameter '%s' doesn't exists", path);
            return -3;
        }
        // Cannot overrun: pattern_find returns nullptr for names longer than PATTERN_NAME_MAX, and
        // that case has left above.
        memcpy(w.name, path, n + 1);
        w.length = n;
    }
    return visit(w, start, report, depth);
}

} // namespace

int pattern_gpn(cwmp_engine* engine, const char* path, int report_start, int depth, pattern_walk_fn callback,
                int* user)
{
    CWMP_TRACE("Get names of '%s'", text_or_empty(path));
    // In this mode both objects and parameters are reported; report_start decides only about the
    // start node, and an empty path reports the root regardless.
    walk w{engine, callback, user, false, {}, 0};
    return start_walk(w, path, report_start != 0, depth);
}

int pattern_gpa(cwmp_engine* engine, const char* path, pattern_walk_fn callback, int* user)
{
    CWMP_TRACE("Get attributes of '%s'", text_or_empty(path));
    walk w{engine, callback, user, true, {}, 0};
    // Depth -1 takes in the whole subtree.
    return start_walk(w, path, true, -1);
}

// ---- values, packed paths, ids ----------------------------------------------

bool pattern_validating_confidential() { return t_validating_confidential; }

int pattern_validate(cwmp_engine* engine, const pattern_node* node, const char* value)
{
    (void)engine;
    // Without a validator the answer is 0, as it also is for null, objects and read-only
    // parameters. A 0 therefore does not show that the node may be written; callers check that
    // separately.
    if (node && is_parameter(node) && (node->flags & CWMP_PATTERN_WRITABLE) && node->handlers[PATTERN_VALIDATOR]) {
        auto validator = reinterpret_cast<pattern_validator_fn>(node->handlers[PATTERN_VALIDATOR]);
        t_validating_confidential = (node->flags & CWMP_PATTERN_CONFIDENTIAL) != 0;
        int rc = validator(engine, value, node->handlers[PATTERN_RULE]);
        // Cleared straight after the call, so the next validation on this thread is not treated as
        // confidential.
        t_validating_confidential = false;
        return rc;
    }
    CWMP_DEBUG("No validator set for node %s", node ? text_or_empty(node->name) : "");
    return 0;
}

// Packs a name into its node's id followed by one number per instance level, root first, each as
// two bytes with the high byte first. "A.T.3.X" with X at id 300 becomes 01 2C 00 03 and returns
// 4. Existence is not checked. After -1 the buffer may hold part of the numbers.
int param_to_mem(cwmp_engine* engine, const char* name, uint8_t* buffer, int capacity)
{
    if (!engine->tree || engine->tree->count == 0 || !name || !buffer || capacity < 2)
        return -1;
    // The id is known only when the walk has ended, so its two bytes are left free and filled
    // last.
    int used = 2;
    bool ok = true;
    pattern_node* node = walk_path(engine->tree, &engine->tree->nodes[0], name, nullptr,
                                   [&](pattern_node*, const char* at, size_t length) {
                                       long number = read_instance(at);
                                       // Refuses a full buffer, a number above 65535 and the "{i}"
                                       // placeholder. A component without leading digits is stored
                                       // as 0.
                                       if (used + 2 > capacity || number < 0 || is_literal_instance(at, length)) {
                                           ok = false;
                                           return false;
                                       }
                                       buffer[used] = static_cast<uint8_t>(number >> 8);
                                       buffer[used + 1] = static_cast<uint8_t>(number & 0xff);
                                       used += 2;
                                       return true;
                                   });
    if (!node || !ok)
        return -1;
    uint16_t id = pattern_getid(engine, node);
    buffer[0] = static_cast<uint8_t>(id >> 8);
    buffer[1] = static_cast<uint8_t>(id & 0xff);
    return used;
}

// Reverses param_to_mem: rebuilds the name from id and numbers and returns the node. The buffer
// must hold PATTERN_NAME_MAX + 1 bytes; a name that would be longer gives nullptr, with the buffer
// partly written.
pattern_node* mem_to_param(cwmp_engine* engine, const uint8_t* packed, int length, char* buffer)
{
    if (!packed || length <= 1 || !buffer || !engine->tree)
        return nullptr;
    uint16_t id = static_cast<uint16_t>(packed[0] << 8 | packed[1]);
    pattern_node* node = pattern_find_byid(engine, id);
    if (!node)
        return nullptr;
    const pattern_node* chain[PATTERN_NAME_MAX / 2 + 1];
    int depth = 0;
    int levels = 0;
    for (const pattern_node* n = node; n; n = pattern_getparent(engine, n)) {
        // A chain too deep for the array is refused rather than cut, since a shortened name would
        // denote something else.
        if (depth == static_cast<int>(sizeof chain / sizeof chain[0]))
            return nullptr;
        chain[depth++] = n;
        if (is_instance(n))
            ++levels;
    }
    // Numbers present after the id; an odd last byte is ignored. Too few are refused, surplus ones
    // are skipped at the front: length 8 holds 3 numbers, so with 2 levels reading starts at the
    // second.
    int available = (length - 2) / 2;
    if (available < levels)
        return nullptr;
    // The deepest level takes the last number.
    int index = available - levels;
    size_t len = 0;
    for (int i = depth - 1; i >= 0; --i) {
        char digits[8] = "";
        const char* part;
        if (is_instance(chain[i])) {
            const uint8_t* at = packed + 2 + 2 * index++;
            unsigned number = static_cast<unsigned>(at[0] << 8 | at[1]);
            // 0 leaves the component empty, giving "A.T..X", which param_to_mem packs back into 0.
            if (number != 0)
                snprintf(digits, sizeof digits, "%u", number);
            part = digits;
        } else {
            part = text_or_empty(chain[i]->name);
        }
        size_t n = strlen(part);
        // Each part but the last is followed by '.'; the last one too if the node is an object, so
        // the result has the form start_walk expects.
        bool dot = i != 0 || !is_parameter(node);
        if (len + n + (dot ? 1 : 0) > PATTERN_NAME_MAX)
            return nullptr;
        memcpy(buffer + len, part, n);
        len += n;
        if (dot)
            buffer[len++] = '.';
    }
    buffer[len] = 0;
    return node;
}

char* cwmp_get_param_name(cwmp_engine* engine, uint16_t id, char* buffer)
{
    pattern_node* node = pattern_find_byid(engine, id);
    if (!node) {
        CWMP_WARNING("Couldn't find parameter 0x%04x", id);
        return nullptr;
    }
    // The id carries no instance numbers, so the result is the schema name from pattern_flat.
    return pattern_flat(engine, node, buffer);
}

uint16_t cwmp_get_param_id(cwmp_engine* engine, const char* name)
{
    // 0 when pattern_find rejects the name, which includes a name with a missing instance.
    return pattern_getid(engine, pattern_find(engine, name));
}

uint16_t cwmp_get_schema_id(cwmp_engine* engine, const char* name)
{
    // pattern_find_node_for_name sets no length limit itself, so the one pattern_find uses is
    // applied here. Instances need not exist, and "{i}" is accepted.
    if (!name || strlen(name) > PATTERN_NAME_MAX)
        return 0;
    return pattern_getid(engine, pattern_find_node_for_name(engine, name));
}

uint16_t cwmp_get_instance_no(cwmp_engine* engine, const char* name, uint16_t id)
{
    pattern_node* node = pattern_find_byid(engine, id);
    if (!node) {
        CWMP_WARNING("Object with id %d not found", id);
        return 0;
    }
    if (!is_instance(node)) {
        CWMP_WARNING("Object %d is not an instance (should ends with _i)", id);
        return 0;
    }
    if (!name)
        return 0;
    // The number of ancestors equals the number of dots before the node's component. For "A.T.7.X"
    // and the instance node under T there are two, so two dots are skipped and 7 is read.
    int depth = 0;
    for (const pattern_node* n = pattern_getparent(engine, node); n; n = pattern_getparent(engine, n))
        ++depth;
    const char* at = name;
    // Only dots are counted; the names are not compared with the node's ancestors. A name that
    // ends too early gives 0.
    for (int i = 0; i < depth && *at; ++at)
        if (*at == '.')
            ++i;
    long number = read_instance(at);
    return number < 0 ? 0 : static_cast<uint16_t>(number);
}

// Replaces the four handler words of nodes with ids from first up to, but not including, end. An
// end below first selects first and everything beneath it; an end equal to first changes nothing.
// The words are stored as given, so whatever they point to must stay valid while the nodes use
// them. An unknown first also returns 0.
int cwmp_set_handler(cwmp_engine* engine, uint16_t first, uint16_t end, uint16_t flags, uintptr_t w1,
                     uintptr_t w2, uintptr_t w3, uintptr_t w4)
{
    pattern_node* node = pattern_find_byid(engine, first);
    if (!node)
        return 0;
    uint32_t count = engine->tree->count;
    uint32_t last = end;
    if (end < first) {
        last = count + 1;
        // Subtrees are contiguous, so this one ends at the next sibling of the node or of its
        // nearest ancestor that has one. With first 4 lacking a sibling and its parent linking to
        // 9, ids 4 to 8 are covered; with no such link the range runs to the last node.
        for (const pattern_node* n = node; n; n = pattern_getparent(engine, n)) {
            if (n->next_sibling) {
                last = n->next_sibling;
                break;
            }
        }
        CWMP_DEBUG("Recursive: %d - %d", first, static_cast<int>(last));
    }
    // Keeps an end beyond the tree from indexing past the array.
    if (last > count + 1)
        last = count + 1;
    for (uint32_t id = first; id < last; ++id) {
        pattern_node* n = &engine->tree->nodes[id - 1];
        // The flags must be equal as a whole, not merely contain the given bits, so a range can
        // hold mixed kinds and only one is changed.
        if (n->flags != flags)
            continue;
        CWMP_DEBUG("SET new Handler for param %s", text_or_empty(n->name));
        n->handlers[0] = w1;
        n->handlers[1] = w2;
        n->handlers[2] = w3;
        n->handlers[3] = w4;
    }
    return 0;
}

// ---- debug dump -------------------------------------------------------------

namespace {

// Line number of the next dumped node, kept across dumps. It starts at 2 because the root is
// printed as 1.
int g_show_counter = 2;

void* word(const pattern_node* node, int i) { return reinterpret_cast<void*>(node->handlers[i]); }
int rule_number(const pattern_node* node) { return static_cast<int>(static_cast<intptr_t>(node->handlers[3])); }
bool rule_is_number(const pattern_node* node)
{
    // The last handler word holds either a number or a pointer to text. The limit tells them apart
    // and must be asked before rule_text, or a small number would be read as an address.
    return static_cast<intptr_t>(node->handlers[3]) <= PATTERN_RULE_NUMBER_MAX;
}
const char* rule_text(const pattern_node* node) { return reinterpret_cast<const char*>(node->handlers[3]); }

void show_sss(FILE* out, int number, const pattern_node* n)
{
    fprintf(out, "SSS%d %s t:%s p:%d n:%d f:%x df:%d v:%s\n", number, text_or_empty(n->name),
            text_or_empty(n->type), n->parent, n->next_sibling, n->flags, static_cast<int>(n->data_flags),
            text_or_empty(n->value));
}

void show_child(FILE* out, const pattern_node* n)
{
    int k = g_show_counter++;
    const char* name = text_or_empty(n->name);
    const char* type = text_or_empty(n->type);
    const char* value = text_or_empty(n->value);
    int df = static_cast<int>(n->data_flags);
    uint16_t f = n->flags;
    bool param = f & CWMP_PATTERN_PARAMETER;
    // The order of the tests matters: array flags are looked at before the parameter and instance
    // flags, and a writable array before a read-only one.
    if ((f & CWMP_PATTERN_ARRAY) && (f & CWMP_PATTERN_WRITABLE)) {
        fprintf(out, "pp-array%d %s t:%s p:%d n:%d f:%x h:{%p %p %p %p} df:%d v:%s\n", k, name, type, n->parent,
                n->next_sibling, f, word(n, 0), word(n, 1), word(n, 2), word(n, 3), df, value);
    } else if (f & CWMP_PATTERN_ARRAY) {
        // For this kind the third word is printed as a 16-bit number, not as a pointer.
        fprintf(out, "pp-read-array%d %s t:%s p:%d n:%d f:%x h:{%p %p %d} df:%d v:%s\n", k, name, type, n->parent,
                n->next_sibling, f, word(n, 0), word(n, 1), static_cast<uint16_t>(n->handlers[2]), df, value);
    } else if (param && (f & (CWMP_PATTERN_SPECIAL | CWMP_PATTERN_WRITABLE))) {
        // A node that is both special and writable is shown as special.
        const char* kind = (f & CWMP_PATTERN_SPECIAL) ? "pp-special" : "pp-writable";
        if (rule_is_number(n))
            fprintf(out, "%s%d %s t:%s p:%d n:%d f:%x h:{%p %p} df:%d v:%s va:%p vv:%d \n", kind, k, name, type,
                    n->parent, n->next_sibling, f, word(n, 0), word(n, 1), df, value, word(n, 2), rule_number(n));
        else
            fprintf(out, "%s%d %s t:%s p:%d n:%d f:%x h:{%p %p} df:%d v:%s va:%p vv:%s vv:%s \n", kind, k, name,
                    type, n->parent, n->next_sibling, f, word(n, 0), word(n, 1), df, value, word(n, 2), rule_text(n),
                    rule_text(n));
    } else if (param) {
        fprintf(out, "pp-readonly%d %s t:%s p:%d n:%d f:%x h:{%p} df:%d v:%s\n", k, name, type, n->parent,
                n->next_sibling, f, word(n, 0), df, value);
    } else if (f & CWMP_PATTERN_INSTANCE) {
        fprintf(out, "pp-INSTANCE%d %s t: p:%d n:%d f:%x h:{%p} v:%d\n", k, name, n->parent, n->next_sibling, f,
                word(n, 0), static_cast<int>(n->handlers[1]));
    } else {
        fprintf(out, "ppp%d %s t:%s p:%d n:%d f:%x df:%d h:{%p %d} v:%s\n", k, name, type, n->parent,
                n->next_sibling, f, df, word(n, 1), static_cast<uint16_t>(n->handlers[2]), value);
    }
}

void show_node(FILE* out, const pattern_tree* tree, const pattern_node* node, int depth)
{
    // The tree is at most as deep as a name is long.
    if (depth > PATTERN_NAME_MAX)
        return;
    if (is_parameter(node)) {
        // Reached for a parameter passed in from outside, as the recursion below descends into
        // objects only. It lists the node and the siblings after it, not those before.
        for (const pattern_node* n = node; n; n = next_sibling(tree, n)) {
            show_sss(out, g_show_counter++, n);
            if (!is_parameter(n))
                show_node(out, tree, n, depth + 1);
        }
        return;
    }
    // An object's own line is not printed here; the caller does that if it wants one.
    for (const pattern_node* child = first_child(tree, node); child; child = next_sibling(tree, child)) {
        show_child(out, child);
        if (!is_parameter(child))
            show_node(out, tree, child, depth + 1);
    }
}

} // namespace

void pattern_show_to(FILE* out, pattern_tree* tree)
{
    if (!out || !tree || tree->count == 0)
        return;
    show_sss(out, 1, &tree->nodes[0]);
    show_node(out, tree, &tree->nodes[0], 0);
}

void pattern_show(cwmp_engine*, pattern_tree* tree) { pattern_show_to(stdout, tree); }

void pattern_node_show(cwmp_engine* engine, pattern_node* node)
{
    // Nothing is printed without an attached tree, because the links in node are ids that need
    // one.
    if (engine->tree && node)
        show_node(stdout, engine->tree, node, 0);
}

// Lets a later dump number its lines from the start again, so that two dumps can be compared.
void pattern_show_reset_counter() { g_show_counter = 2; }

} // namespace cwmp
