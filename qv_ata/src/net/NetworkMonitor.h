// The WAN watcher of qv_ata, a singleton driven by the main loop.
//
// main calls run() once before its loop and then once on every loop pass.
// The first pass that finds the WAN interface with an address learns the
// WAN settings (address, netmask, default gateway, first DNS server, MAC
// addresses), announces the address with a gratuitous ARP, runs the STUN
// NAT detection once and starts SIP signalling control. Later passes watch
// the address and the Ethernet link on every 17th pass, probe the STUN
// server's reachability at the keep-alive pace, ask the DHCP client to renew
// when the link comes back or connectivity is lost, and post each change on
// the event bus (NET_PUBLIC_IP_CHANGE, NET_WAN_LINK_DOWN/UP,
// NETWORK_CONNECTIVITY_DOWN/UP).
//
// The D-Bus interface forwards two requests of other device processes:
// "netstop" (setLinkDown) and "ipchange" (getIntfAddrNow).
//
// Addresses are two 16-bit halves in host byte order, the most significant
// first; the getters return a pointer to them inside the monitor.
//
// Host build: the WAN interface is the store key "wan_device" ("lo" when it
// is absent); on "lo" the store key "wan_address" may name another address
// of 127.0.0.0/8 that stands for the interface's (qv_loopback_wan_address),
// so that the gateway's address is not that of every local client; the DHCP
// client's pid file lives under the simulation root and is signalled only
// when the pid names a process called "udhcpc"; raw ARP frames are sent only
// from a network namespace that a test registered with "ip netns" under a
// name beginning with "qvtest", never on the host's own links.
//
// Thread safety: run() runs on the main thread; setLinkDown() and
// getIntfAddrNow() on call control's thread (D-Bus dispatch); the getters on
// any thread. One mutex guards the fields while they change (never across
// STUN calls, system calls or event posts); each address is written as one
// aligned 32-bit store, so a reader sees the old or the new address whole.
#pragma once

#include "PMutex.h"

#include <atomic>
#include <ctime>
#include <stdint.h>

class STUN;

class NetworkMonitor {
public:
    // The periodic check runs on the pass after PASSES_PER_CHECK passes.
    static const int PASSES_PER_CHECK = 16;

    static NetworkMonitor* getInstance();
    // Destroys the monitor and the STUN singleton with it.
    static void deleteInstance();

    // What the first pass calls, last, once the network is ready: starting
    // SIP signalling control, a higher layer, which main sets as this hook
    // before the first pass. Nothing is called while no hook is set.
    static void setNetworkReadyHook(void (*hook)());

    // One pass; main thread only.
    void run();
    // "netstop": the link counts as down and the periodic check stops until
    // the next getIntfAddrNow(); posts NET_WAN_LINK_DOWN.
    void setLinkDown();
    // "ipchange": re-reads the WAN address now; when that works, stores it,
    // announces it and posts NET_PUBLIC_IP_CHANGE (also when unchanged). The
    // periodic check resumes and comes on the second following pass.
    void getIntfAddrNow();

    // An IPv4 address as two 16-bit halves, the high half first.
    struct Halves {
        unsigned short half[2];
    };
    // The WAN addresses, each read at once: the main thread stores them
    // while the other threads read them.
    Halves getMyWANIPAddr() const { return load(wanIP); }
    Halves getMyWANNetmask() const { return load(wanNetmask); }
    Halves getMyWANGateway() const { return load(wanGateway); }
    Halves getMyWANDNSServer() const { return load(wanDNSServer); }
    unsigned char const* getMyWANMacAddr() const { return myWANMacAddr; }
    unsigned char const* getMyVETHMacAddr() const { return myVETHMacAddr; }
    bool getNetworkReady() const { return networkReady.load(); }
    bool getNetworkStatus() const { return networkStatus.load(); }
    int getNetConnectivityCount() const { return netConnectivityCount.load(); }
    time_t getNextKeepAlive() const { return nextKeepAlive.load(); }
    char const* getWanDevice() const { return wanDevice; }

    // Helpers; each opens and closes its own socket or file.
    // Hardware address of an interface (6 bytes); false when unknown.
    static bool getMacAddr(char const* ifname, unsigned char* mac);
    // Address and netmask as halves; true only when both were read (the
    // address may have been written when the netmask fails).
    static bool getIntfAddr(char const* ifname, unsigned short* addr, unsigned short* mask);
    // Ethernet link state; a link whose state cannot be read counts as up.
    static bool getLinkStatus(char const* ifname);
    // Default gateway from the root's /proc/net/route; 0.0.0.0 and false
    // when there is none.
    static bool getGateway(unsigned short* gw);
    // First "nameserver" of the root's /etc/resolv.conf when it is a dotted
    // IPv4 address (a ":port" after it is ignored); 0.0.0.0 and false
    // otherwise.
    static bool getDNSServer(unsigned short* dns);
    // One gratuitous ARP request for ip (network byte order) on an "eth"
    // interface; fails silently.
    static void sendGratuitousARP(char const* ifname, unsigned int ip);

private:
    NetworkMonitor();
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // An IPv4 address as two halves, written as one 32-bit word.
    union Address {
        uint32_t word;
        unsigned short half[2];
    };
    static void store(Address& a, unsigned short const* halves);
    static Halves load(Address const& a);
    static unsigned int networkOrder(unsigned short const* halves);

    // The WAN interface's address and netmask (the address replaced by the
    // simulation's own on loopback); true when both were read.
    bool readWanAddress(unsigned short* addr, unsigned short* mask) const;
    // Steps of a pass.
    bool firstPass(STUN* stun);
    void periodicCheck();
    void probe(STUN* stun, int ka, time_t now);
    // Asks the DHCP client to renew (SIGUSR1); verbose logs what happens.
    static void requestDHCPRenew(bool verbose);
    static int keepAliveInterval();

    char wanDevice[16];
    uint32_t loopbackWanAddress;  // network byte order; 0: the interface's own
    Address wanIP;
    Address wanNetmask;
    Address wanGateway;
    Address wanDNSServer;
    unsigned char myWANMacAddr[6];
    unsigned char myVETHMacAddr[6];
    int passCount;
    std::atomic<bool> networkReady;
    bool linkUp;
    std::atomic<bool> networkStatus;
    bool probeActive;
    std::atomic<int> netConnectivityCount;
    std::atomic<time_t> nextKeepAlive;
    time_t probeStart;
    PMutex mutex;

    // The periodic check is enabled (cleared by "netstop", set by "ipchange").
    static std::atomic<bool> linkWatch;
    static NetworkMonitor* instance;
};
