#include "VineticLock.h"

PMutex& VineticLock::mutex()
{
    // Never destroyed: threads may still hold it while statics are torn down.
    static PMutex* lock = new PMutex();
    return *lock;
}
