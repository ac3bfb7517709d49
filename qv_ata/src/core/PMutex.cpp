/*
 * Sets up a pthread mutex as recursive, so the thread holding it can lock it again without
 * deadlocking itself.
 */
#include "PMutex.h"

PMutex::PMutex()
{
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attr);
}

PMutex::~PMutex()
{
    pthread_mutex_destroy(&mutex);
    pthread_mutexattr_destroy(&attr);
}

bool PMutex::lock()
{
    return pthread_mutex_lock(&mutex) == 0;
}

void PMutex::unlock()
{
    pthread_mutex_unlock(&mutex);
}
