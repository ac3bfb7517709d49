#include "patterns.h"

#include "cwmp.h"
#include "mem.h"

#include <cstring>

namespace cwmp {

int pattern_up(cwmp_engine* engine, pattern_tree* tree)
{
    engine->tree = tree;
    return 0;
}

void pattern_fini(cwmp_engine* engine) { engine->tree = nullptr; }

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
    return static_cast<uint16_t>(node - engine->tree->nodes + 1);
}

pattern_node* pattern_getparent(cwmp_engine* engine, const pattern_node* node)
{
    if (!engine->tree || !node || node->parent == 0)
        return nullptr;
    return pattern_find_byid(engine, node->parent);
}

char* pattern_flat(cwmp_engine* engine, const pattern_node* node, char* buffer)
{
    // Collect the chain root-first; a tree holds at most 65535 levels, but a
    // name is cut at PATTERN_NAME_MAX characters anyway.
    const pattern_node* chain[PATTERN_NAME_MAX / 2 + 1];
    int depth = 0;
    for (const pattern_node* n = node; n && depth < static_cast<int>(sizeof chain / sizeof chain[0]);
         n = pattern_getparent(engine, n))
        chain[depth++] = n;
    size_t len = 0;
    buffer[0] = 0;
    for (int i = depth - 1; i >= 0; --i) {
        const char* part = chain[i]->name ? chain[i]->name : "";
        if (i != depth - 1 && len < PATTERN_NAME_MAX)
            buffer[len++] = '.';
        size_t n = strlen(part);
        if (n > PATTERN_NAME_MAX - len)
            n = PATTERN_NAME_MAX - len;
        memcpy(buffer + len, part, n);
        len += n;
    }
    buffer[len] = 0;
    return buffer;
}

} // namespace cwmp
