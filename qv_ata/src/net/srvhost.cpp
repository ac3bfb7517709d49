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

    // No record is shorter than 11 bytes, which bounds the table.
    unsigned int limit = static_cast<unsigned int>(len) / 11 + 1;
    if (answers > limit) {
        answers = limit;
    }
    if (answers == 0) {
        return nullptr;
    }
    srvhost** table = static_cast<srvhost**>(calloc(answers, sizeof(srvhost*)));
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
        int rdata = pos;
        pos += rdlength;
        if (type != ns_t_srv) {
            continue;
        }
        if (rdlength < 7) {  // priority, weight, port and at least the root label
            break;
        }
        n = dn_expand(answer, eom, answer + rdata + 6, name, sizeof(name));
        if (n < 0 || rdata + 6 + n > pos) {
            break;
        }
        size_t nameLen = strlen(name);
        srvhost* h = static_cast<srvhost*>(malloc(sizeof(srvhost) + nameLen + 1));
        if (h == nullptr) {
            break;
        }
        h->priority = get16(answer + rdata);
        h->weight = get16(answer + rdata + 2);
        h->port = get16(answer + rdata + 4);
        h->next = nullptr;
        h->rweight = h->weight != 0
                         ? static_cast<unsigned int>(static_cast<unsigned long>(random()) %
                                                     (h->weight * 10000UL)) + 1
                         : 0;
        memcpy(h->name, name, nameLen + 1);
        table[count++] = h;
    }

    if (count == 0) {
        free(table);
        return nullptr;
    }
    qsort(table, count, sizeof(srvhost*), compareSrv);
    for (unsigned int i = 0; i + 1 < count; ++i) {
        table[i]->next = table[i + 1];
    }
    table[count - 1]->next = nullptr;
    srvhost* first = table[0];
    free(table);
    return first;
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
        srvhost* next = list->next;
        free(list);
        list = next;
    }
}
