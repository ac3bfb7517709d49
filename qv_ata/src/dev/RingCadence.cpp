/*
 * Stores a cadence id and maps a configured ring number to one; 0, 10 and -1 all give RING_1.
 */
#include "RingCadence.h"

RingCadence::RingCadence(RING_CADENCE_ID const& cadenceId) : id(cadenceId) {}

RingCadence::~RingCadence() = default;

RingCadence::RING_CADENCE_ID RingCadence::getId(int n)
{
    if (n >= 1 && n <= 9)
        return static_cast<RING_CADENCE_ID>(n);
    if (n == DEFAULT)
        return DEFAULT;
    return RING_1;
}
