// Recursive mutex. Every mutex of qv_ata is recursive: the thread that holds
// it may lock it again and must unlock it as often.
#pragma once

#include <pthread.h>

class PMutex {
public:
    PMutex();
    ~PMutex();
    PMutex(const PMutex&) = delete;
    PMutex& operator=(const PMutex&) = delete;

    bool lock();
    void unlock();
    pthread_mutex_t* getMutex() { return &mutex; }

private:
    pthread_mutex_t mutex;
    pthread_mutexattr_t attr;
};
