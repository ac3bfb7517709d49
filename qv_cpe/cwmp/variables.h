// Special parameters: the data-model parameters the engine itself needs
// (DeviceId of the Inform, ACS URL and credentials, connection-request and
// STUN settings, retry policy, periodic Inform, gateway identity,
// ParameterKey), named by CWMP_SPECIAL_* (cwmp.h). The engine keeps no copy:
// it reads and writes them through the tree's GPV and SPV handlers, the same
// ones that serve the ACS.
//
// Names are stored with the root "InternetGatewayDevice."; a tree whose root
// begins with 'D' ("Device") uses them without "InternetGateway".
//
// A special read into a buffer (special_gpv_x) and a special write take the
// engine's session mutex, so they wait while a session runs on another
// thread and nest freely on the session thread. While a handler runs for a
// special read, a fault it tries to send is refused: the read must never
// throw away the message being written on the ACS connection.
//
// The ACS URL wrapper (installed by cwmp_open_pattern) puts itself in front
// of the URL's setter: a real change of the URL raises "0 BOOTSTRAP" and
// starts a session.
#pragma once

#include <cstdint>

namespace cwmp {

class cwmp_engine;
struct pattern_node;

// The parameter name of index for the attached tree; nullptr without tree
// or for an index outside 0..26.
const char* special_getname(cwmp_engine* engine, int index);
// The tree node of that name; nullptr when there is none.
pattern_node* special_getpn(cwmp_engine* engine, int index);
// The node's id; 0 when there is no node.
uint16_t special_getpid(cwmp_engine* engine, int index);
// Runs the GPV handler: the value goes wherever the value writers write.
// -1 when the parameter is unknown, else the handler's result.
int special_gpv(cwmp_engine* engine, int index);
// special_gpv_x (the read into a buffer) is declared in cwmp.h.
// Writes value through the SPV handler; with in_transaction (low byte not
// 0) inside cwmp_begin/commit/rollback_transaction. -1 when the parameter is
// unknown or the transaction fails, else the handler's result.
int special_spv(cwmp_engine* engine, int index, const char* value, int in_transaction);

// Wraps the SPV handler of ManagementServer.URL (cwmp_open_pattern).
void cwmp_acs_url_install(cwmp_engine* engine);
int cwmp_acs_url_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value);

} // namespace cwmp
