/*
 * Answers tree-node requests from data held in the node's own handler words, which carry an id, a
 * text pointer or a count instead of a function. Each handler looks its node up by id first, so an
 * unknown id ends in an error or 0. The fixed-count handlers number instances 1 to count without
 * gaps, and the counter getter finds its total by probing positions from 1 upwards.
 */
#include "handlers.h"

#include "cwmp.h"
#include "mem.h"

#include <cstring>

namespace cwmp {

int __cwmp_get_counter(cwmp_engine* engine, uint16_t id, const char* name)
{
    pattern_node* counter = pattern_find_byid(engine, id);
    if (!counter)
        return -5;
    pattern_node* table = pattern_find_byid(engine, static_cast<uint16_t>(counter->handlers[PATTERN_COUNTED]));
    if (!table || !table->name) {
        CWMP_ERROR("Array not found");
        return -1;
    }
    CWMP_DEBUG("FOUND pn = %s", table->name);
    // The counter's name with its last component replaced by the table's:
    // ...VoiceService.1.VoiceProfileNumberOfEntries -> ...VoiceService.1.VoiceProfile
    char path[PATTERN_NAME_MAX + 1];
    if (!name)
        return -2;
    const char* dot = strrchr(name, '.');
    if (!dot)
        return -2;
    // The head keeps its dot. Head and tail are both cut so that together they never exceed
    // PATTERN_NAME_MAX, which leaves the last byte of path for the NUL.
    size_t head = static_cast<size_t>(dot - name) + 1;
    size_t tail = strlen(table->name);
    if (head > PATTERN_NAME_MAX)
        head = PATTERN_NAME_MAX;
    if (tail > PATTERN_NAME_MAX - head)
        tail = PATTERN_NAME_MAX - head;
    memcpy(path, name, head);
    memcpy(path + head, table->name, tail);
    path[head + tail] = 0;
    CWMP_DEBUG("Get counter (%s)", path);
    unsigned count = 0;
    // Counting stops at the first position without an instance. n is 32 bits wide because a
    // uint16_t would wrap from 65535 to 0 and never end the loop.
    for (uint32_t n = 1; n <= 65535; ++n) {
        if (cwmp_object_instance_number(engine, table, path, static_cast<uint16_t>(n)) <= 0)
            break;
        ++count;
    }
    return cwmp_retui(engine, count);
}

int __cwmp_get_static_param(cwmp_engine* engine, uint16_t id, const char*)
{
    pattern_node* node = pattern_find_byid(engine, id);
    if (!node)
        return -1;
    // The word holds the address of the text, which must therefore stay valid as long as the node
    // is in use.
    const char* text = reinterpret_cast<const char*>(node->handlers[PATTERN_SPV]);
    return cwmp_rets(engine, text ? text : "");
}

int __cwmp_exists_static_array(cwmp_engine* engine, uint16_t id, const char* name)
{
    pattern_node* node = pattern_find_byid(engine, id);
    if (!node || !(node->flags & CWMP_PATTERN_INSTANCE))
        return 0;
    pattern_node* table = pattern_getparent(engine, node);
    if (!table || !(table->flags & CWMP_PATTERN_ARRAY))
        return 0;
    // The count belongs to the table, the parent of the "{i}" node that id names.
    uint16_t count = static_cast<uint16_t>(table->handlers[PATTERN_COUNT]);
    uint16_t n = cwmp_get_instance_no(engine, name, id);
    return n >= 1 && n <= count ? 1 : 0;
}

int __cwmp_inumber_static_array(cwmp_engine* engine, uint16_t id, const char*, uint16_t n)
{
    pattern_node* node = pattern_find_byid(engine, id);
    if (!node)
        return 0;
    // With a count of 3, n = 3 gives 3 and n = 4 gives 0; n = 0 also gives 0.
    return n <= static_cast<uint16_t>(node->handlers[PATTERN_COUNT]) ? n : 0;
}

} // namespace cwmp
