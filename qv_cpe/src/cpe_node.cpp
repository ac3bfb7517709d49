/*
 * Bounds a text copy, guards the lookup of a tree node and sends the denial fault for the agent's
 * handlers.
 */
#include "cpe_node.h"

#include "cwmp/cwmp.h"
#include "cwmp/faults.h"

#include <cstring>

namespace cpe {

void copy_text(char* out, const char* text, size_t max)
{
    size_t n = text ? strnlen(text, max) : 0;
    if (n)
        memcpy(out, text, n);
    out[n] = 0;
}

cwmp::pattern_node* node_of(cwmp::cwmp_engine* engine, uint16_t id)
{
    // Ids run from 1 to the tree's count, so 0 serves as "no such parameter".
    if (!engine || !engine->tree || id == 0 || id > engine->tree->count)
        return nullptr;
    return cwmp::pattern_find_byid(engine, id);
}

int request_denied(cwmp::cwmp_engine* engine, const char* text)
{
    cwmp::cwmp_send_fault(engine, cwmp::CWMP_FAULT_REQUEST_DENIED, "%s", text);
    return -1;
}

} // namespace cpe
