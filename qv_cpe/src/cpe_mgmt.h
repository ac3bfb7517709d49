// Management-server settings beyond plain keys and their change monitors:
// the handlers of STUN enable, server and port, the UDP notification limit,
// the login value, and of the device settings stored as numbers (syslog
// level, time display format, headset port, display language); the
// monitors that keep the running engine in step when the ACS URL, the
// connection-request port, periodic Inform, the STUN settings, the
// DHCP-supplied discovery values or the gateway identity change in the
// store; and the start-up that registers their keys and takes the first
// copies (stun_nvram_init).
//
// The handlers are declared in cpe_handlers.h. Saved copies (ACS URL,
// connection-request port, STUN settings, gateway identity) tell real
// changes from repeated reports.
//
// Thread safety: handlers run on the engine's session thread; the monitors
// and stun_nvram_init on the main thread, which alone touches the saved
// copies (the STUN enable number is read by main before the loop).
#pragma once

#include "cwmp/cwmp.h"

namespace cpe {

using cwmp::cwmp_engine;

// The language table: tag answered to the ACS and the stored code (empty
// for rows without one). Rows 26 and 27 have no tag.
constexpr int CPE_LANG_ROWS = 28;
struct cpe_lang_row {
    const char* tag;
    const char* code;
};
extern const cpe_lang_row g_lang[CPE_LANG_ROWS];

// Registers the watched keys, writes the defaults of keys 4510 and 4520
// when needed and takes the saved copies; 1 when a key was written (the
// caller commits), else 0.
int stun_nvram_init();
// The saved STUN enable number (main installs TR-111 when it is above 0).
int get_org_stun_enable();

// Change monitors (argument: the changed key's name).
// 4503: 1 when the URL changed and a bootstrap is due.
int reset_cpe_to_bootstrap(const char* key);
int reconfigure_cpe_connreq(const char* key);
int reconfigure_cpe_periodic(const char* key);
int reconfigure_cpe_tr111(const char* key);
int acs_discovery_monitor(const char* key);
int gateway_info_monitor(const char* key);

// The server texts of a "host[:port]" key (also "http://host:port/..."):
// the host part into out (at most size characters), the port.
int stun_key_address(const char* key, char* out, int size);
int stun_key_port(const char* key, int* port);

} // namespace cpe
