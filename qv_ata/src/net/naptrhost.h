// DNS NAPTR records (RFC 3403) of a name, as a list ordered by order and
// then preference, both ascending. Flags and regexp are read past.
//
// Each record is one malloc'd block holding the record and its replacement
// name. The functions keep no state and may run on any thread.
#pragma once

struct naptrhost {
    unsigned int order;
    unsigned int pref;
    naptrhost* next;
    char service[16];  // services field, at most 15 characters, terminated
    char name[];       // replacement domain name, terminated
};

// The NAPTR records of name, or null. Free the list with freenaptrhost.
naptrhost* getnaptr(char const* name);

// Builds the list from a raw DNS answer of length len (the parsing half of
// getnaptr; used by it, by the tests and by the fuzz target).
naptrhost* parsenaptr(unsigned char const* answer, int len);

// Frees every record of a list; null is allowed.
void freenaptrhost(naptrhost* list);
