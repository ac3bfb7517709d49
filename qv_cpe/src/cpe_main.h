// The agent process: start-up in its fixed order, the log handler that
// carries every engine line to syslog (and to the log file under the root),
// the agent initialisation once the engine has its tree and database, the
// boot events and the first session, and the one-second main loop.
//
// Sessions run on the engine's scheduler thread; the main thread only starts
// up, polls, checks and raises events.
//
// Start-up files (device paths, under the simulation root): /tmp/cpe_preload
// (a model that waits for SIGCONT before starting), /tmp/cpe_continued,
// /tmp/qv_cpe (the revision text), /tmp/cpe_cacert.pem (the CA of key 8220).
#pragma once

#include "cwmp/cwmp.h"

namespace cpe {

using cwmp::cwmp_engine;

constexpr const char* CPE_VERSION = "0.1.1.28";
constexpr const char* CPE_REVISION = "$Revision: 1.101 $";

// The engine's log handler: TRACE is dropped; the syslog line is the level
// word, the log tag and the text after the source position.
void cpelog(int level, const char* text);
// Opens syslog with the ident of key "syslog_id" and prepares the log tag
// ("[" key "cpe_version" "]", or "[0.0.0.0]"); returns get_log_level().
int cpelog_init();
void cpelog_close();
// The threshold of key 208: 1..4 as they are, anything else 5 (silent).
int get_log_level();
// Applies key 208 when it is the changed key; 0, else -1.
int syslog_level_monitor(const char* key);
// The syslog line cpelog makes of an engine text (tests); false when the
// text is dropped.
bool cpelog_format(int level, const char* text, char* out, int size);

// 0 and a readable data model file in path (key 8204, else "dataModel"
// beside the program), or -1.
int get_data_model_path(char** argv, char* path, int size);

// Agent initialisation after the tree and the database are open; ends the
// process when no ACS URL can be found or the model is unknown.
void cpe_init(cwmp_engine* engine, cwmp::pattern_tree* tree);
// BOOTSTRAP on a first start or a changed ACS, else BOOT; then a session,
// but at start (at_start 1), where main asks for the first one itself.
void cpe_prepare_events(cwmp_engine* engine, int at_start);
// A URL without scheme gets "http://", a port and a path (cpe_init).
char* cpe_complete_acs_url(const char* text, char* out, int size);

// The whole process: start-up steps, then the loop (never returns unless
// start-up fails; the result is then the exit status).
int cpe_main(int argc, char** argv);
// One pass of the main loop (without its one-second sleep).
void cpe_main_loop_pass();
// Seconds the network has been up (main-loop passes since the start-up).
unsigned cpe_network_up_time();

} // namespace cpe
