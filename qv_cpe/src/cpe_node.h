// Small helpers every group of the agent's handlers uses: a bounded text
// copy, the tree node of a parameter id, and the "Request denied" fault.
#pragma once

#include "cwmp/patterns.h"

#include <cstddef>
#include <cstdint>

namespace cpe {

// Copies at most max characters of text (nullptr: none) into out and ends it
// with a NUL: out holds at least max + 1 bytes.
void copy_text(char* out, const char* text, size_t max);
// The node of id in the engine's tree; nullptr for an unknown id or no tree.
cwmp::pattern_node* node_of(cwmp::cwmp_engine* engine, uint16_t id);
// Sends fault 9001 with text; always -1.
int request_denied(cwmp::cwmp_engine* engine, const char* text = "Request denied");

} // namespace cpe
