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
    if (end - at - 1 < n) {
        return false;
    }
    at += 1 + n;
    return true;
}

}  // namespace

naptrhost* parsenaptr(unsigned char const* answer, int len)
{
    if (answer == nullptr || len < dnswire::HEADER_SIZE) {
        return nullptr;
    }
    unsigned char const* eom = answer + len;
    unsigned int questions = get16(answer + 4);
    unsigned int answers = get16(answer + 6);
    int pos = dnswire::HEADER_SIZE;
    char name[256];

    while (questions > 0 && pos < len) {
        int n = dn_expand(answer, eom, answer + pos, name, sizeof(name));
        if (n < 0) {
            return nullptr;
        }
        pos += n + 4;
        --questions;
    }

    unsigned int limit = static_cast<unsigned int>(len) / 11 + 1;
    if (answers > limit) {
        answers = limit;
    }
    if (answers == 0) {
        return nullptr;
    }
    naptrhost** table = static_cast<naptrhost**>(calloc(answers, sizeof(naptrhost*)));
    if (table == nullptr) {
        return nullptr;
    }
    unsigned int count = 0;
    unsigned int remaining = answers;
    while (remaining > 0 && pos < len) {
        --remaining;
        int n = dn_expand(answer, eom, answer + pos, name, sizeof(name));
        if (n < 0) {
            for (unsigned int i = 0; i < count; ++i) {
                free(table[i]);
            }
            free(table);
            return nullptr;
        }
        pos += n;
        if (len - pos < dnswire::RR_FIXED_SIZE) {
            break;
        }
        unsigned int type = get16(answer + pos);
        int rdlength = static_cast<int>(get16(answer + pos + 8));
        pos += dnswire::RR_FIXED_SIZE;
        if (len - pos < rdlength) {
            break;
        }
        int at = pos;
        int end = pos + rdlength;
        pos = end;
        if (type != ns_t_naptr) {
            continue;
        }
        if (rdlength < 4) {
            break;
        }
        unsigned int order = get16(answer + at);
        unsigned int pref = get16(answer + at + 2);
        at += 4;
        if (!skipString(answer, at, end)) {  // flags
            break;
        }
        int serviceAt = at;
        if (!skipString(answer, at, end)) {  // services
            break;
        }
        int serviceLen = answer[serviceAt];
        if (!skipString(answer, at, end) || at >= end) {  // regexp, then the replacement
            break;
        }
        n = dn_expand(answer, eom, answer + at, name, sizeof(name));
        if (n < 0 || at + n > end) {
            break;
        }
        size_t nameLen = strlen(name);
        naptrhost* h = static_cast<naptrhost*>(malloc(sizeof(naptrhost) + nameLen + 1));
        if (h == nullptr) {
            break;
        }
        h->order = order;
        h->pref = pref;
        h->next = nullptr;
        int copy = serviceLen < 15 ? serviceLen : 15;
        memcpy(h->service, answer + serviceAt + 1, copy);
        h->service[copy] = '\0';
        memcpy(h->name, name, nameLen + 1);
        table[count++] = h;
    }

    if (count == 0) {
        free(table);
        return nullptr;
    }
    qsort(table, count, sizeof(naptrhost*), compareNaptr);
    for (unsigned int i = 0; i + 1 < count; ++i) {
        table[i]->next = table[i + 1];
    }
    table[count - 1]->next = nullptr;
    naptrhost* first = table[0];
    free(table);
    return first;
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
        naptrhost* next = list->next;
        free(list);
        list = next;
    }
}
