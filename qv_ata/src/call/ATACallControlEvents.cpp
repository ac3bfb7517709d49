// Temporary stand-in for call control's event handlers until the phone-side
// and SIP-side handlers land.
//
// What is here: the hook state of each port (off-hook sets it, on-hook
// clears it and lets the port dial out again) and the cancelling of the
// port's pending idle timer at off-hook and on-hook, which the idle
// supervision relies on. Every other handler does nothing yet.
#include "ATACallControl.h"

void ATACallControl::processPhoneOnHook(int port, int)
{
    if (!validPort(port))
        return;
    phoneOffHook[port].store(false);
    canDialOut[port].store(true);
    cancelIdleTimer(port);
}

void ATACallControl::processPhoneFlash(int, int) {}

void ATACallControl::processCallStarted(Event const*, int, int) {}

void ATACallControl::processCallFailed(Event const*, int, int) {}

void ATACallControl::processCallCancelled(int, int) {}

void ATACallControl::processCallCompleted(int, int) {}

void ATACallControl::processCallTransferFailed(int, int) {}

void ATACallControl::processCallFailedInComm(int, int) {}

void ATACallControl::processSigLocalRing(Event const*, int, int) {}

void ATACallControl::processSigRemoteRing(int, int) {}

void ATACallControl::processSigRemoteDisconnect(int, int) {}

void ATACallControl::processSigEarlyMedia(Event const*, int, int) {}

void ATACallControl::processSigRemoteDTMF(Event const*, int, int) {}
