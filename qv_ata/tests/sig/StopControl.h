// Signalling control deleted as a test ends it: its stacks are shut down,
// and their threads, which delete the stacks, are awaited, so that nothing
// of theirs runs on while the test goes on or its process ends (for the
// fixtures whose threads are all signalling control's). Test code.
#pragma once

#include "PThread.h"
#include "Poll.h"
#include "SipSigControl.h"

namespace qvtest {

// True once every thread has ended (generous bound).
inline bool deleteSigControl()
{
    SipSigControl::deleteInstance();
    return eventually([] { return PThread::getThreadCount() == 0; }, 30000);
}

} // namespace qvtest
