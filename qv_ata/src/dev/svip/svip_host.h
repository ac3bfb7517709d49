// Host layer under the chip network library: where the device's interface
// names, its route table and its ARP probe program are found in the host
// build.
//
// Interfaces: the library asks for the device's own names, "eth0" (the
// WAN), its alias "eth0:0", and "veth0" (the host end of the chip's internal
// link). Inside a test's network namespace (qv_in_test_netns) those are the
// real names. Elsewhere "eth0" is the WAN device of the simulation (store key
// "wan_device", "lo" when unset), "eth0:0" its alias, and "veth0" is "lo",
// where the simulated chip lives; no other interface of the host is used.
//
// The route table is the simulation root's "/proc/net/route" and the probe
// program its "/usr/bin/arping" (a stand-in laid out by scripts/lib/root.sh
// that sends a real probe only inside a test's namespace). The program is
// started with posix_spawn and an argument vector made only of fixed words
// and the dotted address.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

// The host interface for a device interface name (at most 15 characters).
std::string SVIP_Host_IfName(const char* deviceName);

// The path of the route table to read.
std::string SVIP_Host_RouteTable();

// Runs the ARP probe "arping -f -c 1 A.B.C.D" for an IPv4 address (network
// byte order) and waits for it. Returns its exit status, or -1 when it could
// not be started or did not exit normally. `commandLine` receives the
// command as text, for reports.
int SVIP_Host_Arping(uint32_t address, std::string* commandLine);
