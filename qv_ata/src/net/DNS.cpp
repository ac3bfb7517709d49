/*
 * Resolves host names and SIP domains to IPv4 addresses and keeps the results in a fixed-size
 * cache. A lookup first asks cacheLookup; on a miss, _lookup queries for A records, follows CNAME
 * answers and hands the addresses to store. The domain form of lookup first asks for SRV records
 * and resolves each listed host, while locate picks a transport and domain from NAPTR records. The
 * parsers check a record's bounds before reading its data. One mutex guards the cache but is not
 * held during a query; unreachable and reachable mark entries by address, and cacheLookup drops
 * marked ones.
 */
#include "DNS.h"

#include "ConfigManager.h"
#include "DNSWire.h"
#include "Lock.h"
#include "ResolverState.h"
#include "Utils.h"
#include "dbgstream.h"
#include "naptrhost.h"
#include "qv_root.h"
#include "srvhost.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cstdio>
#include <cstring>

using dnswire::get16;

namespace {

const int QUERY_NAME_SIZE = 255;
const int ANSWER_SIZE = 512;
const int MAX_NAME_TEXT = 254;
// A name has at most 127 labels, so a longer pointer chain can only be a loop.
const int MAX_POINTER_HOPS = 128;

PMutex instanceMutex;

// Skips an owner name by RFC 1035 rules: labels up to a zero octet, or a
// two-octet compression pointer (not followed). Returns the offset behind
// it, or -1 when it runs out of the message or uses a reserved label type.
int skipName(unsigned char const* msg, int len, int pos, int maxBytes)
{
    // For the name octets 3 'w' 'w' 'w' 0 at offset 12, the length octet moves pos to 16, and the
    // zero there returns 17.
    int start = pos;
    while (pos < len && pos - start < maxBytes) {
        unsigned int c = msg[pos];
        if (c == 0) {
            return pos + 1;
        }
        if ((c & 0xC0) == 0xC0) {
            return pos + 2 <= len ? pos + 2 : -1;
        }
        if ((c & 0xC0) != 0) {
            return -1;
        }
        pos += 1 + static_cast<int>(c);
    }
    return -1;
}

// Header and question checks shared by both parsers. Returns the offset of
// the first answer record and its count, or -1.
int check_dns_headers(unsigned char const* msg, int len, unsigned int qtype, int& answers)
{
    if (msg == nullptr || len <= dnswire::HEADER_SIZE) {
        QV_LOG(INFO, "DNS::check_dns_headers, 1 len = " << len);
        return -1;
    }
    // Accepts 0x80 to 0x8F: the response bit must be set, while the authoritative, truncated and
    // recursion-desired bits may have any value.
    if ((msg[2] & 0xF0) != 0x80) {
        QV_LOG(INFO, "DNS::check_dns_headers, 2 flags = " << static_cast<unsigned int>(msg[2]));
        return -1;
    }
    // The upper half may hold only the recursion-available bit. The response code in the lower
    // half is not tested; a reply without answers is turned down below.
    if ((msg[3] & 0xF0) != 0x80 && (msg[3] & 0xF0) != 0x00) {
        QV_LOG(INFO, "DNS::check_dns_headers, 3 flags = " << static_cast<unsigned int>(msg[3]));
        return -1;
    }
    unsigned int questions = get16(msg + 4);
    if (questions != 1) {
        QV_LOG(INFO, "DNS::check_dns_headers, 4 no_of_questions = " << questions);
        return -1;
    }
    answers = static_cast<int>(get16(msg + 6));
    if (answers == 0) {
        QV_LOG(INFO, "DNS::check_dns_headers, 5 no_of_answers = " << answers);
        return -1;
    }
    int pos = skipName(msg, len, dnswire::HEADER_SIZE, 255);
    if (pos < 0) {
        QV_LOG(INFO, "DNS::check_dns_headers, 6 question name len = " << len);
        return -1;
    }
    if (len - pos < 4) {
        QV_LOG(INFO, "DNS::check_dns_headers, 7 question len = " << len - pos);
        return -1;
    }
    unsigned int type = get16(msg + pos);
    unsigned int cls = get16(msg + pos + 2);
    if (type != qtype || cls != ns_c_in) {
        QV_LOG(INFO, "DNS::check_dns_headers, 8 qtype = " << type << " qclass = " << cls);
        return -1;
    }
    return pos + 4;
}

// One answer record: owner skipped, fixed fields read. Returns the offset of
// its data, or -1 when it does not fit.
int readRecord(unsigned char const* msg, int len, int pos, unsigned int& type, unsigned int& cls,
               int& rdlength, char const* who)
{
    if (len - pos < 12) {
        QV_LOG(INFO, who << ", 1 remaining = " << len - pos);
        return -1;
    }
    pos = skipName(msg, len, pos, len);
    if (pos < 0 || len - pos < dnswire::RR_FIXED_SIZE) {
        QV_LOG(INFO, who << ", 2 owner name pos = " << pos);
        return -1;
    }
    type = get16(msg + pos);
    cls = get16(msg + pos + 2);
    // Type is at offset 0, class at 2 and data length at 8; the time to live at 4 is skipped, as
    // store gives entries its own lifetime.
    rdlength = static_cast<int>(get16(msg + pos + 8));
    pos += dnswire::RR_FIXED_SIZE;
    // Callers read the data and step over rdlength octets without a further bounds check, so they
    // depend on this test.
    if (len - pos < rdlength) {
        QV_LOG(INFO, who << ", 3 rdlength = " << rdlength);
        return -1;
    }
    return pos;
}

// Decodes a domain name at pos by RFC 1035 rules, following compression
// pointers, into at most 254 characters (and size-1). False when a label or
// pointer leaves the message or the pointers loop.
bool get_name(unsigned char const* msg, int len, int pos, char* out, unsigned int size)
{
    if (size == 0) {
        return false;
    }
    unsigned int limit = size - 1 < static_cast<unsigned int>(MAX_NAME_TEXT)
                             ? size - 1
                             : static_cast<unsigned int>(MAX_NAME_TEXT);
    unsigned int used = 0;
    int hops = 0;
    // A pointer refers to an earlier occurrence of the rest of the name, so
    // each one must go back before the part being read: loops cannot pass.
    int segmentStart = pos;
    for (;;) {
        if (pos < 0 || pos >= len) {
            QV_LOG(INFO, "DNS::get_name, 1 pos = " << pos);
            return false;
        }
        unsigned int c = msg[pos];
        if (c == 0) {
            break;
        }
        if ((c & 0xC0) == 0xC0) {
            if (pos + 1 >= len) {
                QV_LOG(INFO, "DNS::get_name, 2 pos = " << pos);
                return false;
            }
            // The low six bits of the first octet and the whole second octet form the offset from
            // the message start: C0 0C gives 12, just behind the header.
            int target = static_cast<int>(((c & 0x3F) << 8) | msg[pos + 1]);
            if (target >= segmentStart || ++hops > MAX_POINTER_HOPS) {
                QV_LOG(INFO, "DNS::get_name, 3 pointer = " << target);
                return false;
            }
            pos = target;
            segmentStart = target;
            continue;
        }
        // Past this test c is 1 to 63, a plain label that lies fully in the message, so the memcpy
        // below reads within it.
        if ((c & 0xC0) != 0 || pos + 1 + static_cast<int>(c) > len) {
            QV_LOG(INFO, "DNS::get_name, 4 label = " << c);
            return false;
        }
        unsigned int need = c + (used > 0 ? 1 : 0);
        // The name ends at the last whole label that fits, and the result is still true.
        if (used + need > limit) {
            QV_LOG(INFO, "DNS::get_name, 5 name longer than " << limit);
            break;
        }
        if (used > 0) {
            out[used++] = '.';
        }
        memcpy(out + used, msg + pos + 1, c);
        used += c;
        pos += 1 + static_cast<int>(c);
    }
    out[used] = '\0';
    return true;
}

std::string dotted(unsigned int ip)
{
    char text[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = ip;
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

}  // namespace

DNS* DNS::instance = nullptr;

DNS* DNS::getInstance()
{
    Lock lock(instanceMutex);
    if (instance == nullptr) {
        instance = new DNS();
    }
    return instance;
}

void DNS::deleteInstance()
{
    Lock lock(instanceMutex);
    delete instance;
    instance = nullptr;
}

DNS::DNS()
{
    // All-zero entries have a null name, which marks a slot as free throughout the cache code.
    memset(cache, 0, sizeof(cache));
}

DNS::~DNS()
{
    for (int i = 0; i < CACHE_SIZE; ++i) {
        freeEntry(cache[i]);
    }
}

void DNS::freeEntry(DNSCacheEntry& e)
{
    delete[] e.name;
    // Clearing the name pointer frees the slot and keeps a second call from deleting the array
    // again.
    memset(&e, 0, sizeof(e));
}

// Returns -1 for a malformed reply and otherwise the number of addresses stored, which may be 0.
// Records of other types, zero addresses and those beyond max are passed over, yet their bounds
// are still checked, so one bad record fails the whole reply.
int DNS::parse_pkt_a(unsigned char const* msg, int len, unsigned int* addrs, int max)
{
    int answers = 0;
    int pos = check_dns_headers(msg, len, ns_t_a, answers);
    if (pos < 0) {
        return -1;
    }
    int count = 0;
    for (int i = 0; i < answers; ++i) {
        unsigned int type = 0;
        unsigned int cls = 0;
        int rdlength = 0;
        pos = readRecord(msg, len, pos, type, cls, rdlength, "DNS::parse_pkt_a");
        if (pos < 0) {
            return -1;
        }
        if (type == ns_t_a && cls == ns_c_in && rdlength == 4) {
            unsigned int ip;
            memcpy(&ip, msg + pos, 4);
            if (ip != 0 && count < max) {
                addrs[count++] = ip;
            }
        }
        pos += rdlength;
    }
    return count;
}

bool DNS::parse_pkt_cname(unsigned char const* msg, int len, char* name, unsigned int size)
{
    int answers = 0;
    int pos = check_dns_headers(msg, len, ns_t_cname, answers);
    if (pos < 0 || name == nullptr || size == 0) {
        return false;
    }
    bool found = false;
    for (int i = 0; i < answers; ++i) {
        unsigned int type = 0;
        unsigned int cls = 0;
        int rdlength = 0;
        pos = readRecord(msg, len, pos, type, cls, rdlength, "DNS::parse_pkt_cname");
        if (pos < 0) {
            return false;
        }
        if (type == ns_t_cname && cls == ns_c_in) {
            if (!get_name(msg, len, pos, name, size)) {
                return false;
            }
            // Each further CNAME overwrites name, so a chain a to b, b to c in that order leaves
            // c.
            found = true;
        }
        pos += rdlength;
    }
    return found;
}

// True only if the reply holds no usable A record and its first record is a CNAME, so a reply
// carrying both alias and address needs no second query. A malformed reply gives false; _lookup
// then passes it to parse_pkt_a, which rejects it.
bool DNS::isAliasAnswer(unsigned char const* msg, int len)
{
    int answers = 0;
    int pos = check_dns_headers(msg, len, ns_t_a, answers);
    if (pos < 0) {
        return false;
    }
    unsigned int firstType = 0;
    for (int i = 0; i < answers; ++i) {
        unsigned int type = 0;
        unsigned int cls = 0;
        int rdlength = 0;
        pos = readRecord(msg, len, pos, type, cls, rdlength, "DNS::isAliasAnswer");
        if (pos < 0) {
            return false;
        }
        if (i == 0) {
            firstType = type;
        }
        if (type == ns_t_a && cls == ns_c_in && rdlength == 4) {
            return false;
        }
        pos += rdlength;
    }
    return firstType == ns_t_cname;
}

bool DNS::cacheLookup(char const* name, bool srv, TRANSPORT t, sockaddr_in& addr)
{
    Lock lock(mutex);
    time_t now = qv_time();
    for (int i = 0; i < CACHE_SIZE; ++i) {
        DNSCacheEntry& e = cache[i];
        if (e.name == nullptr) {
            continue;
        }
        if (now >= e.expiresAt) {
            freeEntry(e);
            continue;
        }
        if (strcmp(e.name, name) != 0 || e.srv != srv || (srv && e.transport != t)) {
            continue;
        }
        if (e.isUnreachable) {
            QV_LOG(INFO, "DNS::lookup, " << i << " Unreachable host =" << e.name);
            // A marked entry is used no more: it is freed and the scan goes on to the next address
            // of the name. When none is left, the caller queries DNS again.
            freeEntry(e);
            continue;
        }
        addr.sin_addr.s_addr = e.ip;
        // Host entries are stored with port 0, so for them the caller's port is left alone.
        if (srv) {
            addr.sin_port = htons(e.port);
        }
        return true;
    }
    return false;
}

bool DNS::lookup(char const* name, sockaddr_in& addr)
{
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    if (cacheLookup(name, false, TRANSPORT_UDP, addr)) {
        return true;
    }
    return _lookup(name, addr, name, 0, TRANSPORT_UDP, false);
}

bool DNS::lookup(char const* domain, TRANSPORT t, sockaddr_in& addr)
{
    if (domain == nullptr || domain[0] == '\0') {
        return false;
    }
    if (cacheLookup(domain, true, t, addr)) {
        return true;
    }
    char srvName[QUERY_NAME_SIZE + 16];
    // For example.com this gives _sips._tcp.example.com with TLS, _sip._tcp.example.com with TCP
    // and _sip._udp.example.com with UDP.
    int n = snprintf(srvName, sizeof(srvName), "%s.%s.%s", t == TRANSPORT_TLS ? "_sips" : "_sip",
                     t == TRANSPORT_UDP ? "_udp" : "_tcp", domain);
    srvhost* list = nullptr;
    // n is the length the full text needs, so this test also turns away a name that snprintf cut
    // short.
    if (n > 0 && n < QUERY_NAME_SIZE) {
        list = getsrv(srvName);
    }
    if (list == nullptr) {
        return _lookup(domain, addr, domain, ntohs(addr.sin_port), t, true);
    }
    addr.sin_port = htons(static_cast<unsigned short>(list->port));
    bool result = _lookup(list->name, addr, domain, static_cast<unsigned short>(list->port), t, true);
    for (srvhost* h = list->next; h != nullptr; h = h->next) {
        // The first host alone decides addr and the result. The others are resolved only to fill
        // the cache under the same domain, into a copy so that addr stays as it is.
        sockaddr_in scratch = addr;
        _lookup(h->name, scratch, domain, static_cast<unsigned short>(h->port), t, true);
    }
    freesrvhost(list);
    return result;
}

bool DNS::_lookup(char const* name, sockaddr_in& addr, char const* storeName, unsigned short port,
                  TRANSPORT t, bool srv)
{
    char query[QUERY_NAME_SIZE];
    if (strlen(name) >= sizeof(query)) {
        QV_LOG(INFO, "DNS::_lookup, 1 name too long: " << strlen(name));
        return false;
    }
    strcpy(query, name);
    unsigned char answer[ANSWER_SIZE];
    int len = -1;
    bool present = false;
    ResolverState res;
    // Each round asks for addresses; an alias answer replaces query with its target for the next
    // round. If a.example.com points to b.example.com, round 0 ends with the second name and round
    // 1 asks for its address. The fixed number of rounds ends alias loops.
    for (int round = 0; round < MAX_ALIAS_ROUNDS; ++round) {
        memset(answer, 0, sizeof(answer));
        len = res.search(query, ns_t_a, answer, sizeof(answer));
        if (len < 0) {
            QV_LOG(INFO, "DNS::_lookup, 2 retval = " << len);
            return false;
        }
        if (!isAliasAnswer(answer, len)) {
            present = true;
            break;
        }
        memset(answer, 0, sizeof(answer));
        len = res.search(query, ns_t_cname, answer, sizeof(answer));
        if (len < 0) {
            QV_LOG(INFO, "DNS::_lookup, 3 retval = " << len);
            return false;
        }
        if (!parse_pkt_cname(answer, len, query, sizeof(query))) {
            QV_LOG(INFO, "DNS::_lookup, 4 parse_pkt_cname error");
            return false;
        }
    }
    if (!present) {
        QV_LOG(INFO, "DNS::_lookup, 5 flag = " << MAX_ALIAS_ROUNDS);
        return false;
    }
    unsigned int addrs[MAX_ADDRESSES];
    int count = parse_pkt_a(answer, len, addrs, MAX_ADDRESSES);
    if (count < 0) {
        QV_LOG(INFO, "DNS::_lookup, 6 parse_pkt_a error");
        return false;
    }
    if (count == 0) {
        QV_LOG(INFO, "DNS::_lookup, 7 no address for " << name);
        return false;
    }
    addr.sin_addr.s_addr = addrs[0];
    // Stored under the name the caller asked for, not the alias target, so the next cacheLookup
    // finds it.
    store(storeName, addrs, count, port, t, srv);
    return true;
}

void DNS::store(char const* storeName, unsigned int const* addrs, int count, unsigned short port,
                TRANSPORT t, bool srv)
{
    // The lock is taken only now, after the network wait. Two threads that missed the cache
    // together both store their results, as existing entries for a name are not looked for.
    Lock lock(mutex);
    time_t now = qv_time();
    for (int a = 0; a < count; ++a) {
        int slot = -1;
        for (int i = 0; i < CACHE_SIZE && slot < 0; ++i) {
            if (cache[i].name == nullptr) {
                slot = i;
            }
        }
        if (slot < 0) {
            slot = 0;
            // With no free slot, the entry that expires first goes; on a tie the lowest index
            // stays chosen. Expiries of 50, 30, 30 choose slot 1.
            for (int i = 1; i < CACHE_SIZE; ++i) {
                if (cache[i].expiresAt < cache[slot].expiresAt) {
                    slot = i;
                }
            }
            freeEntry(cache[slot]);
        }
        DNSCacheEntry& e = cache[slot];
        safe_strcpy(e.name, storeName);
        e.ip = addrs[a];
        e.port = port;
        e.isUnreachable = false;
        e.srv = srv;
        e.transport = srv ? t : TRANSPORT_UDP;
        e.expiresAt = now + CACHE_LIFETIME;
    }
    for (int i = 0; i < CACHE_SIZE; ++i) {
        if (cache[i].name != nullptr) {
            QV_LOG(INFO, "DNS::_lookup, host[" << i << "] = " << cache[i].name);
            QV_LOG(INFO, "DNS::_lookup, addr[" << i << "] = " << dotted(cache[i].ip));
            QV_LOG(INFO, "DNS::_lookup, port[" << i << "] = " << cache[i].port);
        }
    }
}

bool DNS::locate(char const* domain, char* out, unsigned int size, TRANSPORT& t)
{
    naptrhost* list = getnaptr(domain);
    if (list == nullptr) {
        return false;
    }
    bool found = false;
    for (naptrhost* h = list; h != nullptr && !found; h = h->next) {
        if (strcmp(h->service, "SIPS+D2T") == 0) {
            t = TRANSPORT_TLS;
        } else if (strcmp(h->service, "SIP+D2T") == 0) {
            t = TRANSPORT_TCP;
        } else if (strcmp(h->service, "SIP+D2U") == 0) {
            t = TRANSPORT_UDP;
        } else {
            continue;
        }
        // Skips two labels: for _sip._udp.example.com, second points at the dot before example,
        // and out receives example.com. A name with fewer than two dots is passed over, though t
        // already holds that record's transport.
        char const* first = strchr(h->name, '.');
        char const* second = first != nullptr ? strchr(first + 1, '.') : nullptr;
        if (second == nullptr || out == nullptr || size == 0) {
            continue;
        }
        snprintf(out, size, "%s", second + 1);
        found = true;
    }
    freenaptrhost(list);
    return found;
}

int DNS::unreachable(char const* name, unsigned int ip)
{
    if (name == nullptr) {
        return 0;
    }
    Lock lock(mutex);
    int left = 0;
    for (int i = 0; i < CACHE_SIZE; ++i) {
        if (cache[i].name != nullptr && cache[i].ip == ip) {
            cache[i].isUnreachable = true;
        }
    }
    // Counts what is left to try for this name: three addresses with one marked give 2. Expired
    // entries not yet dropped count too.
    for (int i = 0; i < CACHE_SIZE; ++i) {
        if (cache[i].name != nullptr && !cache[i].isUnreachable && strcmp(cache[i].name, name) == 0) {
            ++left;
        }
    }
    return left;
}

void DNS::reachable(unsigned int ip)
{
    Lock lock(mutex);
    for (int i = 0; i < CACHE_SIZE; ++i) {
        if (cache[i].name != nullptr && cache[i].ip == ip) {
            cache[i].isUnreachable = false;
        }
    }
}

bool DNS::lookupAddress(char const* name, unsigned int ip, unsigned short /*port*/)
{
    Lock lock(mutex);
    for (int i = 0; i < CACHE_SIZE; ++i) {
        if (cache[i].name == nullptr) {
            continue;
        }
        // Either match is enough, and neither expiry nor the unreachable mark is looked at. A null
        // name limits the test to the address.
        if (cache[i].ip == ip || (name != nullptr && strcmp(cache[i].name, name) == 0)) {
            return true;
        }
    }
    return false;
}

bool DNS::getEntry(int index, DNSCacheEntry& out, char* name, unsigned int size)
{
    if (index < 0 || index >= CACHE_SIZE) {
        return false;
    }
    Lock lock(mutex);
    out = cache[index];
    // The cache's own name pointer must not leave the lock, since freeEntry may delete the array
    // later; out.name points to the caller's copy or stays null, as for a free slot.
    out.name = nullptr;
    if (name != nullptr && size > 0) {
        snprintf(name, size, "%s", cache[index].name != nullptr ? cache[index].name : "");
        if (cache[index].name != nullptr) {
            out.name = name;
        }
    }
    return true;
}

void DNS::attachToConfig()
{
    ConfigManager::Resolver r;
    r.locate = [](char const* name, char* out, unsigned int size, TRANSPORT& t) {
        // Asking getInstance on each call, rather than capturing a pointer, keeps the resolver
        // usable after deleteInstance.
        return getInstance()->locate(name, out, size, t);
    };
    r.lookup = [](char const* name, TRANSPORT t, unsigned short port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        // Only success is reported; the address found stays in the cache. The port passed in
        // counts when the domain has no SRV records.
        return getInstance()->lookup(name, t, addr);
    };
    ConfigManager::setResolver(r);
}
