// Temporary stand-in for call control's hook-flash handler until the
// mid-call features land: a flash does nothing yet.
#include "ATACallControl.h"

void ATACallControl::processPhoneFlash(int, int) {}
