// Temporary stand-in for a call until the call control subsystem lands.
//
// Only the count of live calls exists yet: a Call raises it while it lives.
// main commits the configuration store only while the count is 0.
#pragma once

#include <atomic>

class Call {
public:
    Call();
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Number of live Call objects.
    static int getCallCount();

private:
    static std::atomic<int> callCount;
};
