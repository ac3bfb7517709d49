// The chip resources of the ports, as the voice device front-end takes them
// at start-up and gives them back at shut-down. These are the bodies of
// Vinetic::resourcesGetCoders, Vinetic::resourcesGetAndEnableDigit and
// Vinetic::resourcesReleaseCoder; the front-end calls them with what they
// need of it (its device descriptor, its full-codec-support table, its
// stopRTP), so this layer does not depend on the front-end class.
//
// After getCoders() every port holds two VoIP ids with a coder each (channel
// 0 and 1, coder p and p + 16), one connection with its line and both VoIP
// ids (coder p mapped to line p, coder p + 16 to coder p), a signal detector
// with DTMF and pulse digit events enabled, a signal generator and the echo
// canceller; the T.38 error event is enabled on every coder.
//
// Thread safety: each operation holds the device lock (VineticLock).
#pragma once

#include "VineticRM.h"

#include <functional>

class VineticResources {
public:
    // Vinetic::resourcesGetCoders: all resources of all ports. `fd` is the
    // front-end's device descriptor; `fullCodecSupport` its table by port and
    // call channel. False at the first failure.
    static bool getCoders(VineticRM& rm, int fd, bool fullCodecSupport[16][2]);

    // Vinetic::resourcesGetAndEnableDigit: the line's signal detector (with
    // DTMF and pulse digit detection switched on), generator and echo canceller.
    static bool getAndEnableDigit(VineticRM& rm, int fd, int port);

    // Vinetic::resourcesReleaseCoder: stops both call channels' media through
    // `stopRTP(port, channel, keepLEC)` and releases every resource of the port.
    static bool releaseCoder(VineticRM& rm, int port, const std::function<void(int, int, bool)>& stopRTP);
};
