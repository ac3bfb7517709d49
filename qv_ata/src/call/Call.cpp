// Temporary stand-in for a call until the call control subsystem lands.
#include "Call.h"

std::atomic<int> Call::callCount{0};

Call::Call()
{
    ++callCount;
}

Call::~Call()
{
    --callCount;
}

int Call::getCallCount()
{
    return callCount.load();
}
