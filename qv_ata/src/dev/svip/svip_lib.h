// The chip network library: what the voice chip's media streams need of the
// host's network.
//
// The chip's coders send and receive UDP on an internal link to the host
// (the chip is 10.2.1.82 behind the host interface "veth0"); the WAN is
// "eth0". Every media stream needs the addresses of its packets on the
// coder (SVIP_libVoIP_CFG_Set) and a rule of the host's NAT device that
// carries it between the WAN and the chip (SVIP_NAT_RuleAdd / _RuleRemove).
// To address a remote peer, the next-hop MAC is found from the ARP and
// route tables, probing the peer once with arping when it is on the local
// subnet and not yet known (SVIP_libMAC_AddressForVoIPGet).
//
// Interface names, the route table and the probe program are the host
// layer's (svip_host.h).
//
// Every operation returns a status code, 0 for success (SVIP_LIB_Status).
// Failures are reported through the OS layer's print hooks (rm_os.h) as a
// location line "ERROR \"./lib_svip\":LINE" followed by the text, gated by
// IFXOS_PrnUsrModule_LIB_SVIP (errors below 4, traces below 3; it starts at
// 3), and some also through perror.
//
// Thread safety: the NAT device state is process-wide and unlocked; every
// caller runs under the voice device's lock (VineticLock).
#pragma once

#include "qv_voicechip.h"

#include <cstdint>
#include <netinet/in.h>

// Status codes.
enum SVIP_LIB_Status {
    SVIP_LIB_Success = 0,
    SVIP_LIB_SocketFailed = 1,    // a socket or interface query failed
    SVIP_LIB_NatFailed = 10,      // NAT device failure, or not open
    SVIP_LIB_BadMac = 11,         // malformed MAC text
    SVIP_LIB_BadAddress = 12,     // address text not convertible
    SVIP_LIB_NoMac = 13,          // no MAC known for the address
    SVIP_LIB_NoRouteTable = 15,   // route table not readable
    SVIP_LIB_DevOutOfRange = 16,  // chip device number above 5
    SVIP_LIB_NoBuffer = 20,       // no output buffer given
    SVIP_LIB_NoRoute = 21,        // no matching route, or a line in an unsupported format
    SVIP_LIB_ArpingFailed = 22,   // the ARP probe failed
};

// Print level of the library (see above).
extern int IFXOS_PrnUsrModule_LIB_SVIP;

// The NAT device ("/dev/svip_nat").
int SVIP_NAT_LibInit();
int SVIP_NAT_LibDeInit();
int SVIP_NAT_RuleAdd(qv_vc_nat_rule* rule);
// Only the rule's port counts.
int SVIP_NAT_RuleRemove(qv_vc_nat_rule* rule);

// Dotted-quad address (into ipText, at least 16 bytes) and/or MAC (6 bytes)
// of an interface; either may be null.
int SVIP_libGetAddress(const char* ifname, char* ipText, unsigned char* mac);
// Dotted-quad netmask of an interface (nothing when maskText is null).
int SVIP_libGetNetmask(const char* ifname, char* maskText);
// MAC of an address from the kernel's ARP table (13 when none).
int SVIP_libMAC_AddressGet(struct in_addr ip, unsigned char* mac);
// The MAC packets for a remote address must be sent to (the next hop).
int SVIP_libMAC_AddressForVoIPGet(struct in_addr remote, unsigned char* mac);

// Address (network byte order) and MAC of a chip device 0-5.
int SVIP_libDevIP_Get(unsigned dev, unsigned int* ip);
int SVIP_libDevMAC_Get(unsigned dev, unsigned char* mac);
// Parses "00:03:19:00:15:89"; with mac null it only validates.
int SVIP_ASCII_2_MAC(const char* text, unsigned char* mac);

// Fills the address record of coder (dev, ch) and its NAT rule. dstMac null:
// the destination is chip device dstDev; otherwise the remote dstIp (network
// byte order) reached through the next hop dstMac. Ports in host order.
// otherDevRoute matters only for source devices other than 0 (never here).
int SVIP_libVoIP_CFG_Set(unsigned short dev, unsigned short ch, unsigned short localPort, unsigned short remotePort,
                         int dstDev, int otherDevRoute, const unsigned char* dstMac, unsigned int dstIp,
                         qv_vc_coder_addr* coderRecord, qv_vc_nat_rule* natRule);
