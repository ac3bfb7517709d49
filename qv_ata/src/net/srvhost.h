// DNS SRV records (RFC 2782) of a name, as a list in the order a client
// should try them: priority ascending, and within one priority a random
// order weighted by the records' weights.
//
// Each record is one malloc'd block holding the record and its target name.
// The functions keep no state and may run on any thread.
#pragma once

struct srvhost {
    unsigned int priority;
    srvhost* next;
    unsigned int port;
    unsigned int weight;
    unsigned int rweight;  // random ordering key drawn from the weight
    char name[];           // target host name, terminated
};

// The SRV records of name, or null when there are none or the answer is
// unusable. Free the list with freesrvhost.
srvhost* getsrv(char const* name);

// Builds the list from a raw DNS answer of length len (the parsing half of
// getsrv; used by it, by the tests and by the fuzz target).
srvhost* parsesrv(unsigned char const* answer, int len);

// Frees every record of a list; null is allowed.
void freesrvhost(srvhost* list);
