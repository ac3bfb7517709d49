/*
 * Sets up a resolver state whose name servers and options come from the simulation root's
 * resolv.conf, and sends DNS queries through it. The constructor reads the file first, then lets
 * the library initialise the state and overwrites what that put in. Only when all of this worked
 * is ready set, and search() and query() refuse to run without it.
 */
#include "ResolverState.h"

#include "qv_root.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// glibc defaults (RES_TIMEOUT, RES_DFLRETRY).
const int DEFAULT_TIMEOUT = 5;
const int DEFAULT_ATTEMPTS = 2;

bool parseServer(char const* text, sockaddr_in& out)
{
    char host[64];
    size_t n = strcspn(text, ":");
    if (n == 0 || n >= sizeof(host)) {
        return false;
    }
    memcpy(host, text, n);
    host[n] = '\0';
    in_addr a;
    if (inet_pton(AF_INET, host, &a) != 1) {
        return false;
    }
    unsigned long port = 53;
    if (text[n] == ':') {
        char* end = nullptr;
        port = strtoul(text + n + 1, &end, 10);
        if (end == text + n + 1 || *end != '\0' || port == 0 || port > 65535) {
            return false;
        }
    }
    memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<unsigned short>(port));
    out.sin_addr = a;
    return true;
}

}  // namespace

int ResolverState::readConfig(char const* path, sockaddr_in* servers, int max, int& timeout,
                              int& attempts)
{
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        return 0;
    }
    int count = 0;
    char line[512];
    while (fgets(line, sizeof(line), f) != nullptr) {
        char* save = nullptr;
        char* key = strtok_r(line, " \t\r\n", &save);
        if (key == nullptr || key[0] == '#' || key[0] == ';') {
            continue;
        }
        if (strcmp(key, "nameserver") == 0) {
            char* value = strtok_r(nullptr, " \t\r\n", &save);
            // count advances only after a successful parse, so the next line reuses the slot of a
            // rejected one. Servers beyond max are ignored.
            if (value != nullptr && count < max && parseServer(value, servers[count])) {
                ++count;
            }
        } else if (strcmp(key, "options") == 0) {
            for (char* opt = strtok_r(nullptr, " \t\r\n", &save); opt != nullptr;
                 opt = strtok_r(nullptr, " \t\r\n", &save)) {
                int v = 0;
                // A value outside the range leaves the earlier setting in place, so "timeout:0" or
                // "timeout:60" changes nothing. Among several valid ones the last wins.
                if (sscanf(opt, "timeout:%d", &v) == 1 && v >= 1 && v <= 30) {
                    timeout = v;
                } else if (sscanf(opt, "attempts:%d", &v) == 1 && v >= 1 && v <= 5) {
                    attempts = v;
                }
            }
        }
    }
    fclose(f);
    return count;
}

ResolverState::ResolverState() : initialised(false), ready(false)
{
    memset(&state, 0, sizeof(state));
    sockaddr_in servers[MAXNS];
    int timeout = DEFAULT_TIMEOUT;
    int attempts = DEFAULT_ATTEMPTS;
    std::string path = qv_path("/etc/resolv.conf");
    int count = readConfig(path.c_str(), servers, MAXNS, timeout, attempts);
    if (count == 0) {
        return;  // no server of our own: never fall back to the host's
    }
    if (res_ninit(&state) != 0) {
        return;
    }
    // Set only once res_ninit() has succeeded, so the destructor closes only a state that was
    // really initialised.
    initialised = true;
    // Replace whatever the host's configuration put in. Every entry gets
    // AF_INET, so the resolver uses nsaddr_list and not an IPv6 server that
    // the host's file may have named.
    state.nscount = count;
    for (int i = 0; i < count; ++i) {
        state.nsaddr_list[i] = servers[i];
    }
    state.retrans = timeout;
    state.retry = attempts;
    // With RES_ROTATE off, the servers are asked in the order of the file.
    state.options &= ~static_cast<unsigned long>(RES_DNSRCH | RES_DEFNAMES | RES_ROTATE);
    state.options |= RES_NOALIASES;
    state.dnsrch[0] = nullptr;
    state.defdname[0] = '\0';
    state.ndots = 1;
    state.nsort = 0;
    ready = true;
}

ResolverState::~ResolverState()
{
    if (initialised) {
        res_nclose(&state);
    }
}

int ResolverState::search(char const* name, int type, unsigned char* answer, int size)
{
    if (!ready || name == nullptr || answer == nullptr || size <= 0) {
        return -1;
    }
    int len = res_nsearch(&state, name, ns_c_in, type, answer, size);
    // The resolver can report the full length of an answer that did not fit. With a size of 512
    // and a reported 900, the caller gets 512 and stays inside its buffer.
    return len < 0 ? -1 : (len > size ? size : len);
}

int ResolverState::query(char const* name, int type, unsigned char* answer, int size)
{
    if (!ready || name == nullptr || answer == nullptr || size <= 0) {
        return -1;
    }
    int len = res_nquery(&state, name, ns_c_in, type, answer, size);
    return len < 0 ? -1 : (len > size ? size : len);
}
