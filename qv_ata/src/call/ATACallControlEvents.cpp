// Temporary stand-in for call control's event handlers until the phone-side
// and SIP-side handlers land.
//
// What is here: the hook state of each port (off-hook sets it) and the
// cancelling of the port's pending idle timer at off-hook, which the idle
// supervision relies on. Every other handler does nothing yet.
#include "ATACallControl.h"

void ATACallControl::processPhoneOffHook(int port, int)
{
    if (!validPort(port))
        return;
    phoneOffHook[port].store(true);
    cancelIdleTimer(port);
}

void ATACallControl::processPhoneFlash(int, int) {}

void ATACallControl::processPhoneDialing(Event const*, int, int) {}

void ATACallControl::processSigRefer(Event const*, int, int) {}
