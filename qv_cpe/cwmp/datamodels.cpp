/*
 * Builds a parameter tree as one growing array of nodes that refer to each other by 1-based ids,
 * with 0 for none. The caller adds nodes in document order: an added object becomes the current
 * one, parameters go under it, and dp_goto_parent climbs back. The dp_set and dp_add_validator
 * calls change the node added last, so they must follow it directly. dp_commit then moves the
 * nodes and their texts into a pattern_tree that dp_delete_pattern frees, while dp_delete frees
 * the builder.
 */
#include "datamodels.h"

#include "handlers.h"
#include "mem.h"

#include <cstdlib>
#include <cstring>

namespace cwmp {

namespace {

// Ids, count and capacity are 16-bit and id 0 means no node, so 65535 is the highest id.
constexpr uint32_t MAX_NODES = 65535;

// The newest node by position in the array, whatever the current object is: after dp_goto_parent
// it is still the node added before. The pointer is good only until the next add, which may move
// the array.
pattern_node* last(dp_builder* builder)
{
    return builder && builder->count ? &builder->nodes[builder->count - 1] : nullptr;
}

// Makes room for one more node: the capacity grows by half (80, 120, 180,
// 270, ...); growth beyond 65535 places fails.
bool make_room(dp_builder* builder)
{
    if (builder->count < builder->capacity)
        return true;
    // Computed in 32 bits, so it cannot wrap. Capacities 0 and 1 do not grow by half (1 * 3 / 2 =
    // 1), so the next lines add one place instead.
    uint32_t grown = builder->capacity * 3u / 2u;
    if (grown <= builder->capacity)
        grown = builder->capacity + 1u;
    if (grown > MAX_NODES) {
        CWMP_ERROR("OoM");
        return false;
    }
    // Kept in a local first: if realloc fails, the builder still owns its old array and stays
    // usable.
    auto* nodes = static_cast<pattern_node*>(realloc(builder->nodes, sizeof(pattern_node) * grown));
    if (!nodes) {
        CWMP_ERROR("OoM");
        return false;
    }
    builder->nodes = nodes;
    builder->capacity = static_cast<uint16_t>(grown);
    return true;
}

// All links, flags and handler words start at 0, and a zero handler word makes the tree dispatch
// fall back to the engine's default slot.
pattern_node blank_node()
{
    pattern_node node;
    memset(&node, 0, sizeof node);
    return node;
}

const char* copy(dp_builder* builder, const char* text) { return pattern_texts_dup(&builder->texts, text); }

// Appends the "{i}" level of a table under the current object and gives the
// table node, or nullptr.
pattern_node* add_instance_level(dp_builder* builder, uint16_t flags, uint16_t* instance_id)
{
    // The "{i}" level has to be the first child of its table, so a table cannot be made at the top
    // level or from an object that already has parameters.
    if (builder->current == 0 || builder->last_child != 0) {
        CWMP_ERROR("A table needs an object without children");
        return nullptr;
    }
    // Saved now because dp_add makes the new "{i}" node the current one.
    uint16_t table = builder->current;
    pattern_node node = blank_node();
    node.name = copy(builder, "{i}");
    node.flags = flags;
    *instance_id = dp_add(builder, node);
    // The table's address is taken only after dp_add, which may have moved the array; an earlier
    // pointer could dangle.
    return *instance_id ? &builder->nodes[table - 1] : nullptr;
}

} // namespace

dp_builder* dp_new() { return dp_new2(DP_INITIAL_CAPACITY); }

dp_builder* dp_new2(uint16_t capacity)
{
    auto* builder = static_cast<dp_builder*>(calloc(1, sizeof(dp_builder)));
    if (!builder) {
        CWMP_ERROR("OoM");
        return nullptr;
    }
    // At least one place is requested because malloc(0) may return nullptr, which would look like
    // a failure. The stored capacity stays 0 in that case, and the first add grows it to 1.
    builder->nodes = static_cast<pattern_node*>(malloc(sizeof(pattern_node) * (capacity ? capacity : 1)));
    if (!builder->nodes) {
        CWMP_ERROR("OoM");
        free(builder);
        return nullptr;
    }
    builder->capacity = capacity;
    return builder;
}

// Links the node under the current object and returns its id, or 0 on failure. After object 1, a
// first parameter gets id 2 and parent 1; a second gets id 3, and node 2's next_sibling becomes 3.
// A node without a name is refused, which also catches a name whose copy failed in the callers.
uint16_t dp_add(dp_builder* builder, const pattern_node& node)
{
    if (!builder || !node.name)
        return 0;
    if (!make_room(builder)) {
        CWMP_ERROR("Couldn't add pattern element");
        return 0;
    }
    uint16_t id = static_cast<uint16_t>(builder->count + 1);
    pattern_node* slot = &builder->nodes[id - 1];
    *slot = node;
    slot->parent = builder->current;
    slot->next_sibling = 0;
    if (builder->last_child)
        builder->nodes[builder->last_child - 1].next_sibling = id;
    builder->last_child = id;
    builder->count = id;
    // Anything but a parameter is opened as the current object with no children yet, so the next
    // add goes inside it.
    if (!(node.flags & CWMP_PATTERN_PARAMETER)) {
        builder->current = id;
        builder->last_child = 0;
    }
    return id;
}

uint16_t dp_add_object(dp_builder* builder, const char* name)
{
    if (!builder)
        return 0;
    pattern_node node = blank_node();
    node.name = copy(builder, name);
    return dp_add(builder, node);
}

uint16_t dp_add_ro_param(dp_builder* builder, const char* name, const char* type, pattern_gpv_fn getter)
{
    return dp_add_param(builder, name, type, getter, nullptr);
}

// Storing a setter does not make the parameter writable. Until dp_add_flags adds the writable or
// special flag, cwmp_set_parameter_value ignores it and uses the default slot.
uint16_t dp_add_param(dp_builder* builder, const char* name, const char* type, pattern_gpv_fn getter,
                      pattern_spv_fn setter)
{
    if (!builder)
        return 0;
    pattern_node node = blank_node();
    node.name = copy(builder, name);
    node.type = copy(builder, type);
    node.flags = CWMP_PATTERN_PARAMETER;
    node.handlers[PATTERN_GPV] = reinterpret_cast<uintptr_t>(getter);
    node.handlers[PATTERN_SPV] = reinterpret_cast<uintptr_t>(setter);
    return dp_add(builder, node);
}

uint16_t dp_add_static_param(dp_builder* builder, const char* name, const char* type, const char* value)
{
    if (!builder)
        return 0;
    pattern_node node = blank_node();
    node.name = copy(builder, name);
    node.type = copy(builder, type);
    node.flags = CWMP_PATTERN_PARAMETER;
    node.handlers[PATTERN_GPV] = reinterpret_cast<uintptr_t>(&__cwmp_get_static_param);
    // The setter word carries the address of the value, for the static getter. The text is not
    // copied, so it must outlive the tree, and the node must not be given the writable or special
    // flag, or dispatch would call that address as a function.
    node.handlers[PATTERN_SPV] = reinterpret_cast<uintptr_t>(value);
    return dp_add(builder, node);
}

// Returns the id of the "{i}" node, which is then current, so the columns of the table are added
// next. Leaving the table takes two dp_goto_parent calls: one to the table, one to the object
// around it.
uint16_t dp_add_array(dp_builder* builder, pattern_exists_fn exists, pattern_inumber_fn inumber, pattern_add_fn add,
                      pattern_delete_fn del)
{
    if (!builder)
        return 0;
    uint16_t id = 0;
    pattern_node* table = add_instance_level(builder, CWMP_PATTERN_INSTANCE | CWMP_PATTERN_WRITABLE, &id);
    if (!table)
        return 0;
    table->flags = CWMP_PATTERN_ARRAY | CWMP_PATTERN_WRITABLE;
    table->handlers[PATTERN_EXISTS] = reinterpret_cast<uintptr_t>(exists);
    table->handlers[PATTERN_INUMBER] = reinterpret_cast<uintptr_t>(inumber);
    table->handlers[PATTERN_ADD] = reinterpret_cast<uintptr_t>(add);
    table->handlers[PATTERN_DELETE] = reinterpret_cast<uintptr_t>(del);
    return id;
}

uint16_t dp_add_static_array(dp_builder* builder, uint16_t count)
{
    if (!builder)
        return 0;
    uint16_t id = 0;
    pattern_node* table = add_instance_level(builder, CWMP_PATTERN_INSTANCE, &id);
    if (!table)
        return 0;
    table->flags = CWMP_PATTERN_ARRAY;
    table->handlers[PATTERN_EXISTS] = reinterpret_cast<uintptr_t>(&__cwmp_exists_static_array);
    table->handlers[PATTERN_INUMBER] = reinterpret_cast<uintptr_t>(&__cwmp_inumber_static_array);
    // The number of instances is stored in place of a function. Neither level is marked writable,
    // so adding and deleting never read this table's own words.
    table->handlers[PATTERN_COUNT] = count;
    return id;
}

uint16_t dp_goto_parent(dp_builder* builder)
{
    if (!builder || builder->current == 0)
        return 0;
    // The object being left becomes the last child, so the next add is chained as its sibling. The
    // result is 0 both when the top level is reached and when the builder was already there.
    builder->last_child = builder->current;
    builder->current = builder->nodes[builder->current - 1].parent;
    return builder->current;
}

int dp_add_flags(dp_builder* builder, uint16_t bits)
{
    pattern_node* node = last(builder);
    if (!node)
        return 0;
    node->flags |= bits;
    return 1;
}

int dp_set_type(dp_builder* builder, const char* text)
{
    pattern_node* node = last(builder);
    if (!node)
        return 0;
    const char* type = nullptr;
    // A nullptr text clears the type; a failed copy leaves the old one in place.
    if (text && !(type = copy(builder, text)))
        return 0;
    node->type = type;
    return 1;
}

int dp_set_data_flags(dp_builder* builder, uint32_t flags)
{
    pattern_node* node = last(builder);
    if (!node)
        return 0;
    node->data_flags = flags;
    return 1;
}

int dp_set_value(dp_builder* builder, const char* text)
{
    pattern_node* node = last(builder);
    if (!node)
        return 0;
    const char* value = copy(builder, text ? text : "");
    if (!value)
        return 0;
    node->value = value;
    return 1;
}

int dp_set_roarray_handler(dp_builder* builder, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4)
{
    // After dp_add_array or dp_add_static_array the last node is the "{i}" level, so the words
    // land there and not on the table.
    pattern_node* node = last(builder);
    if (!node)
        return 0;
    node->handlers[0] = w1;
    node->handlers[1] = w2;
    node->handlers[2] = w3;
    node->handlers[3] = w4;
    return 1;
}

int dp_add_validator(dp_builder* builder, pattern_validator_fn validator, intptr_t rule)
{
    pattern_node* node = last(builder);
    if (!node)
        return 0;
    // The rule word holds a number here and the address of a copied text in dp_add_validator_text;
    // larger numbers are cut to the limit with a warning.
    if (rule > PATTERN_RULE_NUMBER_MAX) {
        CWMP_WARNING("Validator rule %ld of %s held at %ld", static_cast<long>(rule), node->name,
                     static_cast<long>(PATTERN_RULE_NUMBER_MAX));
        rule = PATTERN_RULE_NUMBER_MAX;
    }
    node->handlers[PATTERN_VALIDATOR] = reinterpret_cast<uintptr_t>(validator);
    node->handlers[PATTERN_RULE] = static_cast<uintptr_t>(rule);
    return 1;
}

int dp_add_validator_text(dp_builder* builder, pattern_validator_fn validator, const char* rule)
{
    pattern_node* node = last(builder);
    if (!node)
        return 0;
    if (!rule)
        return dp_add_validator(builder, validator, 0);
    const char* text = copy(builder, rule);
    if (!text)
        return 0;
    node->handlers[PATTERN_VALIDATOR] = reinterpret_cast<uintptr_t>(validator);
    node->handlers[PATTERN_RULE] = reinterpret_cast<uintptr_t>(text);
    return 1;
}

// Returns nullptr for an empty builder or when memory runs out; the builder then still owns its
// nodes and texts and must be deleted as usual.
pattern_tree* dp_commit(dp_builder* builder)
{
    if (!builder || builder->count == 0)
        return nullptr;
    auto* tree = static_cast<pattern_tree*>(calloc(1, sizeof(pattern_tree)));
    if (!tree) {
        CWMP_ERROR("OoM");
        return nullptr;
    }
    tree->count = builder->count;
    if (builder->count == builder->capacity) {
        tree->nodes = builder->nodes;
    } else {
        CWMP_DEBUG("p->size %d %d", builder->count, builder->count);
        // Gives back the unused places. The array may move, which is harmless because nodes refer
        // to each other by id.
        auto* nodes = static_cast<pattern_node*>(realloc(builder->nodes, sizeof(pattern_node) * builder->count));
        if (!nodes) {
            CWMP_ERROR("OoM");
            free(tree);
            return nullptr;
        }
        tree->nodes = nodes;
    }
    tree->texts = builder->texts;
    // Ownership has passed to the tree, so dp_delete can no longer free it. The emptied builder
    // can start another tree, growing again from capacity 0.
    builder->nodes = nullptr;
    builder->texts = nullptr;
    builder->capacity = builder->count = builder->current = builder->last_child = 0;
    return tree;
}

void dp_delete(dp_builder* builder)
{
    if (!builder)
        return;
    free(builder->nodes);
    pattern_texts_free(builder->texts);
    free(builder);
}

// The engine must have let go of the tree first. Values given to dp_add_static_param belong to the
// caller and are not freed.
void dp_delete_pattern(pattern_tree* tree)
{
    if (!tree)
        return;
    free(tree->nodes);
    pattern_texts_free(tree->texts);
    free(tree);
}

} // namespace cwmp
