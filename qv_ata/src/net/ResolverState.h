// Private resolver state of qv_ata.
//
// Every DNS query of the daemon goes through one of these instead of the
// process-wide resolver. The name servers come only from the resolv.conf of
// the simulation root (qv_path("/etc/resolv.conf")), never from the host's
// own configuration, and a server may carry a port:
//
//   nameserver 127.0.0.1:5353
//   nameserver 192.0.2.1            (port 53)
//   options timeout:2 attempts:1
//
// Only IPv4 servers are used (the resolver and the transports are IPv4). Search
// domains, the default domain and HOSTALIASES are switched off, so a name is
// asked exactly as given. Without a usable name server every query fails at
// once and nothing is sent.
//
// Thread safety: one object per query on the calling thread's stack; objects
// share nothing.
#pragma once

#include <netinet/in.h>
#include <resolv.h>

class ResolverState {
public:
    ResolverState();
    ~ResolverState();
    ResolverState(const ResolverState&) = delete;
    ResolverState& operator=(const ResolverState&) = delete;

    // True when at least one name server was configured.
    bool usable() const { return ready; }

    // res_nsearch / res_nquery in class IN. The result is the answer length,
    // never more than size (an answer longer than the buffer was cut off by
    // the resolver), or -1 on failure.
    int search(char const* name, int type, unsigned char* answer, int size);
    int query(char const* name, int type, unsigned char* answer, int size);

    // Reads name servers and options from a resolv.conf file. Returns the
    // number of servers stored in servers[0..max-1]; timeout and attempts
    // are changed only when the file names them.
    static int readConfig(char const* path, sockaddr_in* servers, int max, int& timeout,
                          int& attempts);

private:
    struct __res_state state;
    bool initialised;
    bool ready;
};
