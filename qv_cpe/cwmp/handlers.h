// Ready-made handlers that the agent puts into tree nodes instead of
// functions of its own: the getter of the "...NumberOfEntries" counters,
// the getter of fixed-value parameters, and the exists and instance-number
// handlers of tables with a fixed number of instances (instances 1 to the
// count held in the table's third handler word).
//
// They keep no state and run on the session thread like any handler.
#pragma once

#include "patterns.h"

#include <cstdint>

namespace cwmp {

// Counter getter: answers (cwmp_retui) how many instances the table whose
// id is in the counter's second handler word has. -5 unknown counter, -1 no
// such table, -2 a name without '.'.
int __cwmp_get_counter(cwmp_engine* engine, uint16_t id, const char* name);
// Answers the text in the node's second handler word as a string; -1 for an
// unknown id.
int __cwmp_get_static_param(cwmp_engine* engine, uint16_t id, const char* name);
// Exists handler of a fixed-count table, called with its "{i}" node: 1 when
// the instance number name holds there is 1..count.
int __cwmp_exists_static_array(cwmp_engine* engine, uint16_t id, const char* name);
// Instance-number handler of a fixed-count table: n when n <= count, else 0.
int __cwmp_inumber_static_array(cwmp_engine* engine, uint16_t id, const char* name, uint16_t n);

} // namespace cwmp
