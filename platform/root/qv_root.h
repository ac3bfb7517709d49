// Host platform layer: everything the device's platform provides that is not
// a library of its own (paths, clocks, the log sink, randomness, reboot).
//
// Paths: every absolute device or system path the programs use (board files
// under /proc/qvboard, /tmp markers, /var/run pid files, /usr/tr069,
// /etc/TZ, /etc/resolv.conf, helper programs) is passed through qv_path(),
// which places it under the simulation root. The root is the environment
// variable QV_ROOT; without it a root below the current directory is used
// (".qvroot") and the first log line says so. The real system path is never
// used by a host build.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <sys/sysinfo.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// The simulation root directory, without a trailing '/'. Never empty.
const char* qv_root();

// True when QV_ROOT was not set and the default root below the current
// directory is in use.
bool qv_root_is_default();

// Places a device path under the root: "/tmp/x" -> "<root>/tmp/x". A relative
// path is taken as relative to the root as well.
std::string qv_path(const char* devicePath);
std::string qv_path(const std::string& devicePath);

// Creates the parent directories of a root path (mode 0755). Returns true
// when they exist afterwards.
bool qv_make_parent_dirs(const std::string& path);

// Clocks. The programs read wall-clock time and system uptime only through
// these, so tests can move them. The offsets are process-wide.
time_t qv_time(time_t* out = nullptr);      // wall clock, seconds (like time())
long qv_uptime();                             // system uptime in seconds
int qv_sysinfo(struct sysinfo* info);         // sysinfo() with the uptime moved
long qv_uptime_shift();                       // seconds the uptime clock was moved
void qv_clock_shift_wall(long seconds);       // tests: move the wall clock
void qv_clock_shift_uptime(long seconds);     // tests: move the uptime clock
void qv_clock_reset();                        // tests: both offsets back to 0

// Randomness for protocol identifiers and seeds, from the kernel's source.
void qv_random_bytes(void* buf, size_t len);
unsigned int qv_random_seed();

// Log sink shared by both programs: every line goes to syslog(3) (where a
// system logger listens on its socket, looked for every few seconds) and is also
// appended to <root>/var/log/messages as
//   "<ISO time> <ident>[<pid>]: <level word>: <text>"
// qv_log_ident() sets the ident used for the file copy (syslog keeps its own
// from openlog()).
void qv_log_ident(const char* ident);
void qv_log_line(int syslogPriority, const char* text);
std::string qv_log_file();

// Device reboot stand-in: never reboots the host. Logs, records the request
// in <root>/var/run/reboot.requested (one line per request: the kind and the
// pid) and returns, as a reboot(2) call that failed would; the caller then
// ends the process as after a failed reboot. kind is "reboot",
// "factory-reset" or "flash".
void qv_reboot_standin(const char* kind);

// True when pid names a live process whose /proc/PID/comm equals comm.
// Used before signalling a process whose pid was read from a file.
bool qv_pid_is(pid_t pid, const char* comm);

// True when the calling thread runs in a network namespace that a test
// registered with "ip netns" under a name beginning with "qvtest". Only
// there may the programs use the device's real interface names and send
// raw frames or real ARP probes; the host's own namespace is never one.
bool qv_in_test_netns();

// The simulation's own WAN address. A device's WAN address belongs to it
// alone; the simulation's WAN device is the loopback interface, whose
// 127.0.0.1 every local client (a softphone, a test's peer) has as well. So
// on "lo" another address of 127.0.0.0/8 may stand for the interface's
// address (store key "wan_address", passed here as text): the gateway's SIP
// stacks, its media and what it announces use it, and any address of that
// range is local without setting anything up. Returns the address in network
// byte order, or 0 when the device is not "lo" or the text is not a dotted
// IPv4 address of 127.0.0.0/8 (the interface's own address then counts).
uint32_t qv_loopback_wan_address(const char* device, const char* text);
