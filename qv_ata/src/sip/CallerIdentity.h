// The caller's display name and number of a new incoming call, as the analog
// port shows them as caller ID.
//
// Order of the rules: an anonymity request (Privacy: id) first, then the
// identity asserted by the network (P-Asserted-Identity), then the older
// Remote-Party-ID header, last the From header. Provider profile 114 uses the
// From header only. The transaction wrapper's parseCallerId members forward
// here, the message reader with the special feature of its stack.
//
// Outputs are new texts from libosip2's allocator (osip_strdup) or none; the
// caller frees them with osip_free. A display name loses its surrounding
// double quotes and nothing else.
//
// Thread safety: no state; any thread.
#pragma once

#include "OsipInclude.h"

class CallerIdentity {
public:
    // The whole rule for a request. Both outputs start as none. False for a
    // response or a request other than INVITE; otherwise true when an
    // identity was found (always true for Privacy: id and for feature 114).
    static bool parseCallerId(osip_message_t* message, int specialFeature, char*& name,
                              char*& number);
    // The same where the asserted identities (P-Asserted-Identity,
    // Remote-Party-ID) count only when `assertedTrusted`: when the request
    // came from one of the account's servers. From anyone else they are
    // claims of the caller, and the From header is used.
    static bool parseCallerId(osip_message_t* message, int specialFeature, bool assertedTrusted,
                              char*& name, char*& number);
    // One identity header (P-Asserted-Identity, Remote-Party-ID): true when
    // it yielded an identity; the outputs are written only then.
    static bool parseCallerId(osip_header_t* header, char*& name, char*& number);
    // A From header: true whenever one is given.
    static bool parseCallerId(osip_from_t* from, char*& name, char*& number);
};
