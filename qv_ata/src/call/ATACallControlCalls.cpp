// Temporary stand-in for placing and answering calls, hold, media and dial
// tone until those parts of call control land: no call is placed or
// answered (null RTP objects), hold, media and dial tone do nothing.
#include "ATACallControl.h"

RTP* ATACallControl::call(int, int, CallAttr const*, int&)
{
    return nullptr;
}

RTP* ATACallControl::call(int, int, char const*)
{
    return nullptr;
}

RTP* ATACallControl::acceptCall(int, int, int, int, bool)
{
    return nullptr;
}

void ATACallControl::stopEarlyMedia(int, int) {}

void ATACallControl::hold(int, int) {}

void ATACallControl::unhold(int, int) {}

void ATACallControl::startRTP(int, int, SDPMedia*, bool, bool, SIPAccount::DTMF_METHOD, bool, bool) {}

void ATACallControl::stopRTP(int, int, bool) {}
