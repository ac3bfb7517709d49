// The parameter handlers a data model file can name, declared from the one
// list in cpe_handler_list.h (grouped by area there). Each is bound by its
// own name through the table in cpe_data.cpp; a handler whose area is not
// built yet is a stub there (see cpe_data.h).
//
// Contracts (every handler runs on the engine's session thread):
// - getter (engine, 1-based node id, parameter name): answers one value
//   through a value writer (cwmp/mem.h) and returns 0, or sends a fault and
//   returns -1;
// - setter (..., value): writes without committing and returns 1 when the
//   change needs a reboot, 0 when not, -1 after a fault;
// - exists (engine, id of the table's "{i}" node, name): 1 or 0;
// - instance number (engine, table id, name, n): the n-th instance number,
//   0 past the last;
// - add (engine, table id, name): the new instance number, 0 on failure;
// - delete (engine, table id, name): below 0 on failure.
#pragma once

#include "cwmp/cwmp.h"

#include <cstdint>

namespace cpe {

using cwmp::cwmp_engine;

// The signature of each handler kind.
#define CPE_HANDLER_DECLARE_GPV(fn) int fn(cwmp_engine* engine, uint16_t id, const char* name);
#define CPE_HANDLER_DECLARE_SPV(fn) int fn(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
#define CPE_HANDLER_DECLARE_EXISTS(fn) int fn(cwmp_engine* engine, uint16_t id, const char* name);
#define CPE_HANDLER_DECLARE_INUMBER(fn) int fn(cwmp_engine* engine, uint16_t id, const char* name, uint16_t n);
#define CPE_HANDLER_DECLARE_ADD(fn) int fn(cwmp_engine* engine, uint16_t id, const char* name);
#define CPE_HANDLER_DECLARE_DELETE(fn) int fn(cwmp_engine* engine, uint16_t id, const char* name);

#define CPE_HANDLER(kind, fn, state) CPE_HANDLER_DECLARE_##kind(fn)
#include "cpe_handler_list.h"
#undef CPE_HANDLER

#undef CPE_HANDLER_DECLARE_GPV
#undef CPE_HANDLER_DECLARE_SPV
#undef CPE_HANDLER_DECLARE_EXISTS
#undef CPE_HANDLER_DECLARE_INUMBER
#undef CPE_HANDLER_DECLARE_ADD
#undef CPE_HANDLER_DECLARE_DELETE

} // namespace cpe
