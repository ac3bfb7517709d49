// The SDP lock of call control, in a file of its own: the session
// descriptions take it without pulling the rest of call control into every
// program that links them.
#include "ATACallControl.h"

PMutex ATACallControl::sdpMutex;
