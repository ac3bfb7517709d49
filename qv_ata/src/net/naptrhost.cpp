/*
 * Asks the resolver for a name's NAPTR records and turns the raw answer into a sorted linked list.
 * getnaptr runs the query into a stack buffer; parsenaptr decodes it, handing
 * dnswire::collectRecords a lambda that builds one record and compareNaptr to rank them. The
 * lambda copies what it keeps, so the list outlives the buffer.
 */
#include "naptrhost.h"

#include "DNSWire.h"
#include "ResolverState.h"

#include <arpa/nameser.h>
#include <cstdlib>
#include <cstring>
#include <resolv.h>

using dnswire::get16;

namespace {

const int ANSWER_SIZE = 1024;

int compareNaptr(void const* a, void const* b)
{
    naptrhost const* x = *static_cast<naptrhost* const*>(a);
    naptrhost const* y = *static_cast<naptrhost* const*>(b);
    if (x->order != y->order) {
        return x->order < y->order ? -1 : 1;
    }
    if (x->pref != y->pref) {
        return x->pref < y->pref ? -1 : 1;
    }
    return 0;
}

// Skips a <character-string> at *at inside [.., end); false when it does not fit.
bool skipString(unsigned char const* msg, int& at, int end)
{
    if (at >= end) {
        return false;
    }
    int n = msg[at];
    // The length byte itself takes one place: with at = 10 and a length of 5, end must be at least
    // 16.
    if (end - at - 1 < n) {
        return false;
    }
    at += 1 + n;
    return true;
}

}  // namespace

naptrhost* parsenaptr(unsigned char const* answer, int len)
{
    // One record from its data; null ends the walk.
    auto record = [&](int at, int end) -> naptrhost* {
        if (end - at < 4) {
            return nullptr;
        }
        unsigned int order = get16(answer + at);
        unsigned int pref = get16(answer + at + 2);
        at += 4;
        if (!skipString(answer, at, end)) {  // flags
            return nullptr;
        }
        int serviceAt = at;
        if (!skipString(answer, at, end)) {  // services
            return nullptr;
        }
        int serviceLen = answer[serviceAt];
        if (!skipString(answer, at, end) || at >= end) {  // regexp, then the replacement
            return nullptr;
        }
        char name[256];
        int n = dn_expand(answer, answer + len, answer + at, name, sizeof(name));
        // A compressed name may point elsewhere in the answer, so dn_expand gets the whole
        // message, but the n bytes the name takes up here must stay inside the record.
        if (n < 0 || at + n > end) {
            return nullptr;
        }
        size_t nameLen = strlen(name);
        naptrhost* h = static_cast<naptrhost*>(malloc(sizeof(naptrhost) + nameLen + 1));
        if (h == nullptr) {
            return nullptr;
        }
        h->order = order;
        h->pref = pref;
        h->next = nullptr;
        // A services field of 20 characters is cut to 15, which leaves the last byte of service
        // for the terminator.
        int copy = serviceLen < 15 ? serviceLen : 15;
        memcpy(h->service, answer + serviceAt + 1, copy);
        h->service[copy] = '\0';
        memcpy(h->name, name, nameLen + 1);
        return h;
    };
    return dnswire::collectRecords<naptrhost>(answer, len, ns_t_naptr, compareNaptr, record);
}

naptrhost* getnaptr(char const* name)
{
    if (name == nullptr || name[0] == '\0') {
        return nullptr;
    }
    unsigned char answer[ANSWER_SIZE];
    ResolverState res;
    int len = res.query(name, ns_t_naptr, answer, sizeof(answer));
    if (len < dnswire::HEADER_SIZE) {
        return nullptr;
    }
    return parsenaptr(answer, len);
}

void freenaptrhost(naptrhost* list)
{
    while (list != nullptr) {
        // Read before the free, since the link lives in the block being freed.
        naptrhost* next = list->next;
        free(list);
        list = next;
    }
}
