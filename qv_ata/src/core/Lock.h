// Scoped holder of a PMutex: locks on construction, unlocks on destruction.
#pragma once

#include "PMutex.h"

class Lock {
public:
    explicit Lock(PMutex& m) : mutex(m) { mutex.lock(); }
    ~Lock() { mutex.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    PMutex& mutex;
};
