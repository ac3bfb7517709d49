// Small helpers for reading DNS messages, shared by the resolver's parsers
// and the SRV and NAPTR lists. Private to this folder.
#pragma once

#include <arpa/nameser.h>
#include <cstdlib>
#include <resolv.h>

namespace dnswire {

const int HEADER_SIZE = 12;
const int RR_FIXED_SIZE = 10;  // TYPE, CLASS, TTL, RDLENGTH

inline unsigned int get16(unsigned char const* p)
{
    return (static_cast<unsigned int>(p[0]) << 8) | p[1];
}

// The records of one type in the answer section of a DNS message of len
// bytes, as a list linked through Host::next and sorted with compare (a
// qsort comparison of two Host*). parse(rdata, end) makes one malloc'd Host
// from the record data at [rdata, end) of answer, or returns null when the
// data is unusable, which ends the walk with the records made so far. Null
// when there are none, and when an owner name cannot be read (the records
// made are freed then).
template <class Host, class Parse>
Host* collectRecords(unsigned char const* answer, int len, unsigned int type,
                     int (*compare)(void const*, void const*), Parse parse)
{
    if (answer == nullptr || len < HEADER_SIZE) {
        return nullptr;
    }
    unsigned char const* eom = answer + len;
    unsigned int questions = get16(answer + 4);
    unsigned int answers = get16(answer + 6);
    int pos = HEADER_SIZE;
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
    Host** table = static_cast<Host**>(calloc(answers, sizeof(Host*)));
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
        if (len - pos < RR_FIXED_SIZE) {
            break;
        }
        unsigned int rrType = get16(answer + pos);
        int rdlength = static_cast<int>(get16(answer + pos + 8));
        pos += RR_FIXED_SIZE;
        if (len - pos < rdlength) {
            break;
        }
        int rdata = pos;
        pos += rdlength;
        if (rrType != type) {
            continue;
        }
        Host* h = parse(rdata, pos);
        if (h == nullptr) {
            break;
        }
        table[count++] = h;
    }

    if (count == 0) {
        free(table);
        return nullptr;
    }
    qsort(table, count, sizeof(Host*), compare);
    for (unsigned int i = 0; i + 1 < count; ++i) {
        table[i]->next = table[i + 1];
    }
    table[count - 1]->next = nullptr;
    Host* first = table[0];
    free(table);
    return first;
}

}  // namespace dnswire
