// SIP transport of an account, shared by the account record, the SIP stack,
// next hops and the DNS resolver. Stored in the configuration as 0, 1, 2.
#pragma once

enum TRANSPORT {
    TRANSPORT_UDP = 0,
    TRANSPORT_TCP = 1,
    TRANSPORT_TLS = 2,
};
