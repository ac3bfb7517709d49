// The resolver of qv_ata: host names to IPv4 addresses, SIP domains to the
// address and port of their server for a transport (DNS SRV), and the NAPTR
// step that finds a service domain's SIP domain and transport.
//
// Results are kept in a cache of ten entries for 1800 s. Each entry also
// carries an "unreachable" mark that gives the SIP stack its fail-over: the
// stack marks a server's address when it stops answering, and the next lookup
// of the same domain drops the marked entry and yields the next cached target.
//
// Queries go through a private resolver state whose name servers come from
// the simulation root's resolv.conf (see ResolverState.h); the answers to
// address queries are parsed here, CNAME aliases included.
//
// All addresses passed in and out are in network byte order. Results are true
// for success.
//
// Thread safety: every operation may be called from any thread. The cache is
// guarded by a mutex that is never held across a network query.
#pragma once

#include "PMutex.h"
#include "Transport.h"

#include <netinet/in.h>
#include <ctime>

struct DNSCacheEntry {
    char* name;           // name looked up (for SRV results: the SIP domain); null when free
    unsigned int ip;      // network byte order
    unsigned short port;  // host byte order; 0 for address lookups
    bool isUnreachable;
    bool srv;             // stored by a lookup by transport
    TRANSPORT transport;  // transport of a lookup by transport, else UDP (0)
    time_t expiresAt;
};

class DNS {
public:
    static const int CACHE_SIZE = 10;
    static const int CACHE_LIFETIME = 1800;  // seconds
    static const int MAX_ADDRESSES = 25;     // addresses kept from one answer
    static const int MAX_ALIAS_ROUNDS = 10;

    static DNS* getInstance();
    static void deleteInstance();

    // Address of a host name. Sets only the address of addr; its port stays.
    bool lookup(char const* name, sockaddr_in& addr);
    // Address and port of the SIP server of domain for transport t (SRV
    // "_sip"/"_sips" + "_udp"/"_tcp"; without SRV records the domain's own
    // address with the port addr holds on entry).
    bool lookup(char const* domain, TRANSPORT t, sockaddr_in& addr);
    // NAPTR step: on true, out holds the SIP domain (at most size-1
    // characters) and t the transport. Uses neither the cache nor the lock.
    bool locate(char const* domain, char* out, unsigned int size, TRANSPORT& t);
    // Marks every entry with address ip; returns how many other entries of
    // name are still unmarked (0: no target left to fail over to).
    int unreachable(char const* name, unsigned int ip);
    // Clears the mark of every entry with address ip.
    void reachable(unsigned int ip);
    // True when an occupied entry has this name or this address (marks,
    // expiry and port are not looked at).
    bool lookupAddress(char const* name, unsigned int ip, unsigned short port);

    // Parsers of DNS answers (also used by the tests and the fuzz target).
    // An A answer: up to max non-zero addresses in answer order; returns
    // their number, or -1 when the message is malformed.
    static int parse_pkt_a(unsigned char const* msg, int len, unsigned int* addrs, int max);
    // A CNAME answer: the canonical name of the last CNAME record; false when
    // the message is malformed or holds none.
    static bool parse_pkt_cname(unsigned char const* msg, int len, char* name, unsigned int size);
    // True when an A answer holds no address record and its first answer
    // record is a CNAME: the name asked is an alias.
    static bool isAliasAnswer(unsigned char const* msg, int len);

    // Copy of one cache entry, for the tests; false for an index out of range.
    bool getEntry(int index, DNSCacheEntry& out, char* name, unsigned int size);

    // Gives the configuration's start-up query of the profile servers
    // (ConfigManager::initialDNSQuery) this resolver; main calls it before
    // the configuration is loaded.
    static void attachToConfig();

private:
    DNS();
    ~DNS();
    DNS(const DNS&) = delete;
    DNS& operator=(const DNS&) = delete;

    bool cacheLookup(char const* name, bool srv, TRANSPORT t, sockaddr_in& addr);
    bool _lookup(char const* name, sockaddr_in& addr, char const* storeName, unsigned short port,
                 TRANSPORT t, bool srv);
    void store(char const* storeName, unsigned int const* addrs, int count, unsigned short port,
               TRANSPORT t, bool srv);
    void freeEntry(DNSCacheEntry& e);

    DNSCacheEntry cache[CACHE_SIZE];
    PMutex mutex;

    static DNS* instance;
};
