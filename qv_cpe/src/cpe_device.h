// The device's own parameters beyond its identity: up time, status, WAN
// traffic counters and fixed vendor values; the network settings
// (addressing type, addresses, DNS servers, cloned MAC address, NAT mode,
// bandwidth limit, preferred IP version, LAN device type), the live values
// of the WAN interface (address, mask, MAC address, default gateway), the
// time zone; the start-up defaults of the password and connection-request
// port keys; and the LAN address watch of the main loop.
//
// The settings live in keys that other processes of the device apply; the
// handlers only read and write the keys (no commit), except for the time
// zone, whose file /etc/TZ (under the simulation root) they write
// themselves, as data. The kernel's files come through cpe_proc_path.
//
// Defaults of the password keys 2 and 196 are settings of the build
// (QV_CPE_DEFAULT_PASSWORD_2, QV_CPE_DEFAULT_PASSWORD_196), not texts of
// the agent.
//
// Thread safety: the handlers run on the session thread; the watch and the
// start-up defaults on the main thread. g_org_ip is read and written by the
// watch and the start-up only.
#pragma once

#include "cwmp/cwmp.h"

#include <cstddef>
#include <cstdint>

namespace cpe {

using cwmp::cwmp_engine;

// The last LAN address seen (start-up and watch).
extern char g_org_ip[50];

// Column (0 received bytes, 1 received packets, 8 sent bytes, 9 sent
// packets) of the WAN interface's /proc/net/dev line into *out (0 when the
// file or the line cannot be read). Counters are unsigned 64-bit.
int net_dev_info_get(int column, unsigned long long* out);
// The column of one /proc/net/dev line (the text after its ':'); false
// when the line has no such column.
bool net_dev_info_parse(const char* line, int column, unsigned long long* out);

// Writes the defaults of keys 196, 2 and 4518 when absent and the device
// serial to key 8206 when it differs. 1 when anything was written. No
// commit.
int password_nvram_init();

// Writes the octets of a dotted address to the four keys of a key list
// "a,b,c,d". -1, writing nothing, when the list holds fewer than four keys.
int set_common_address(const char* keys, const char* address);
// The number of store keys at the start of a key list "a,b,...": decimal
// numbers above 0 separated by ','; counting stops at the first item that
// is none.
int cpe_key_list_count(const char* keys);
// How many keys the key list of a node must hold for this setter (one per
// octet it writes); 0 for a setter that needs no fixed number. The data
// model file reader refuses a row whose list is shorter.
int cpe_setter_key_count(uintptr_t setter);
// Removes "127.0.0.1", "255.255.255.255" and "0.0.0.0" from a list of
// addresses with their separator.
void fliter_returned_ip_string(char* text);
// The time zone text of an offset name ("UTC+0100"); nullptr for none.
const char* cpe_timezone_of(const char* offset);
// The offset name of a time zone text (any case); nullptr for none.
const char* cpe_offset_of(const char* timezone);
// True for a self-defined time zone the agent takes: one line of printable
// characters, 1 to 63 of them.
bool cpe_timezone_text_ok(const char* text);

// The LAN address watch (main loop, every 30 passes): a change of the WAN
// address raises a value change of Device.LAN.IPAddress and is kept in key
// 8212.
int cpe_check_ip_address();
// Fills g_org_ip from the interface when it is empty (start-up).
void cpe_init_org_ip();

} // namespace cpe
