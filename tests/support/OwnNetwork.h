// Included by a test program whose simulated chip opens its coders (whole
// gateways with calls, or the chip in-process): the program, and every peer
// and daemon it starts, lives in a network namespace of its own, made before
// main while the process has one thread. The simulated chips of test
// programs running side by side bind the same coder ports (50000 on) on
// loopback and on the chip link's stand-in addresses; in one network they
// would take each other's RTP. Without root the program stays in the host's
// network, as before.
#pragma once

#include "PrivateNetwork.h"

#include <initializer_list>

namespace qvtest {

inline PrivateNetwork& ownNetwork()
{
    static PrivateNetwork network(std::initializer_list<const char*>{});
    return network;
}

inline bool const g_inOwnNetwork = ownNetwork().ok;

} // namespace qvtest
