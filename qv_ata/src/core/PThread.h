// Base of every worker thread of qv_ata.
//
// A detached thread object deletes itself (through its virtual destructor)
// when run() returns: nobody may touch it after that. A joinable object
// (PThread(false)) is deleted by whoever joins it. run() never starts before
// start() has returned. getThreadCount() is the number of threads started
// (counted in start(), before the thread exists) whose end (with the
// deletion of a detached object) has not yet come: once it drops,
// everything that thread did, its destructor included, is visible to the
// thread that reads it. Each object
// may own a wake-up socket pair for select() loops.
//
// Stopping: subclasses loop while `running` is set; their stop operation
// clears it and wakes the thread (condition signal or a byte through the
// socket pair). A derived thread must be stopped by its own code, never by
// relying on this base's destructor.
#pragma once

#include "PMutex.h"

#include <atomic>
#include <pthread.h>

class PThread {
public:
    enum PRIORITY {
        PRIORITY_NORMAL = 1,
        PRIORITY_HIGH = 2,
    };

    explicit PThread(bool detached);
    virtual ~PThread();
    PThread(const PThread&) = delete;
    PThread& operator=(const PThread&) = delete;

    virtual void run() = 0;

    void start(PRIORITY priority);
    int join();
    static int getThreadCount();
    // A count of running threads kept by an owner: the thread takes one off
    // as its very last step, after its object is deleted and the thread
    // count has dropped, so an owner that waits for its count knows that
    // none of these threads can reach it any more. Set before start().
    void setEndCounter(std::atomic<int>* counter) { endCounter = counter; }

    bool createSocketPair();
    bool writeSocketPair(void const* data, unsigned int len);
    bool readSocketPair(void* buf, unsigned int size);
    void closeSocketPair();

    // Host build: real-time priorities starve a desktop machine when a thread
    // spins, so PRIORITY_HIGH and the low priority map to the normal policy
    // unless a test turns real-time scheduling on.
    static void setRealtimeAllowed(bool allowed);
    static bool getRealtimeAllowed();

    static void* entryPoint(void* object);

protected:
    std::atomic<bool> running;
    int socketPair[2];
    const char* name;
    pthread_t threadId;
    PMutex mutex;
    bool detached;

private:
    std::atomic<int>* endCounter = nullptr;
    static std::atomic<int> threadCount;
    static std::atomic<bool> realtimeAllowed;
};
