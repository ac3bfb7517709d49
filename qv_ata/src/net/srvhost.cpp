/*
 * Looks up the SRV records of a name through the resolver and turns the raw answer into a sorted
 * linked list. getsrv queries into a stack buffer and hands the bytes to parsesrv, which checks
 * records and copies them into blocks of their own. The caller later releases the list with
 * freesrvhost.
 */
#include "srvhost.h"

#include "DNSWire.h"
#include "ResolverState.h"

#include <arpa/nameser.h>
#include <cstdlib>
#include <cstring>
#include <resolv.h>

using dnswire::get16;

namespace {

const int ANSWER_SIZE = 1024;

// Drawn keys are at least 1, so records of weight 0 come last within their priority.
int compareSrv(void const* a, void const* b)
{
    srvhost const* x = *static_cast<srvhost* const*>(a);
    srvhost const* y = *static_cast<srvhost* const*>(b);
    if (x->priority != y->priority) {
        return x->priority < y->priority ? -1 : 1;
    }
    if (x->rweight != y->rweight) {
        return x->rweight > y->rweight ? -1 : 1;
    }
    return 0;
}

}  // namespace

srvhost* parsesrv(unsigned char const* answer, int len)
{
    // One record from its data; null ends the walk.
    auto record = [&](int rdata, int end) -> srvhost* {
        if (end - rdata < 7) {  // priority, weight, port and at least the root label
            return nullptr;
        }
        char name[256];
        // A compressed name may point elsewhere in the message, so the bounds given are those of
        // the whole answer.
        int n = dn_expand(answer, answer + len, answer + rdata + 6, name, sizeof(name));
        if (n < 0 || rdata + 6 + n > end) {
            return nullptr;
        }
        size_t nameLen = strlen(name);
        srvhost* h = static_cast<srvhost*>(malloc(sizeof(srvhost) + nameLen + 1));
        if (h == nullptr) {
            return nullptr;
        }
        h->priority = get16(answer + rdata);
        h->weight = get16(answer + rdata + 2);
        h->port = get16(answer + rdata + 4);
        h->next = nullptr;
        // Weight 5 draws a key from 1 to 50000, weight 10 one from 1 to 100000.
        h->rweight = h->weight != 0
                         ? static_cast<unsigned int>(static_cast<unsigned long>(random()) %
                                                     (h->weight * 10000UL)) + 1
                         : 0;
        memcpy(h->name, name, nameLen + 1);
        return h;
    };
    return dnswire::collectRecords<srvhost>(answer, len, ns_t_srv, compareSrv, record);
}

srvhost* getsrv(char const* name)
{
    if (name == nullptr || name[0] == '\0') {
        return nullptr;
    }
    unsigned char answer[ANSWER_SIZE];
    ResolverState res;
    int len = res.query(name, ns_t_srv, answer, sizeof(answer));
    if (len < dnswire::HEADER_SIZE) {
        return nullptr;
    }
    return parsesrv(answer, len);
}

void freesrvhost(srvhost* list)
{
    while (list != nullptr) {
        // The link is read before its block is freed.
        srvhost* next = list->next;
        free(list);
        list = next;
    }
}
