#include "PThread.h"

#include "Lock.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

std::atomic<int> PThread::threadCount{0};
std::atomic<bool> PThread::realtimeAllowed{false};

namespace {

// Stack of every worker thread. The threads use 8-16 kB in a registered,
// idle gateway and well under 100 kB in calls (the largest frames: a 64 kB
// file read buffer of the store, TLS handshakes, DNS answers); the default
// of 8 MB is address space a small device does not have. Builds with
// AddressSanitizer need larger frames.
#if defined(__SANITIZE_ADDRESS__)
const size_t STACK_SIZE = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const size_t STACK_SIZE = 1024 * 1024;
#else
const size_t STACK_SIZE = 256 * 1024;
#endif
#else
const size_t STACK_SIZE = 256 * 1024;
#endif

} // namespace

PThread::PThread(bool detached_)
    : running(false), name("unknown"), threadId(), detached(detached_)
{
    socketPair[0] = -1;
    socketPair[1] = -1;
}

PThread::~PThread()
{
    closeSocketPair();
}

void PThread::setRealtimeAllowed(bool allowed)
{
    realtimeAllowed = allowed;
}

bool PThread::getRealtimeAllowed()
{
    return realtimeAllowed;
}

void PThread::start(PRIORITY priority)
{
    Lock lock(mutex);
    running = true;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (priority != PRIORITY_NORMAL && realtimeAllowed) {
        struct sched_param param;
        param.sched_priority = priority == PRIORITY_HIGH ? sched_get_priority_max(SCHED_RR)
                                                         : sched_get_priority_min(SCHED_RR);
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_RR);
        pthread_attr_setschedparam(&attr, &param);
    }
    if (detached)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, STACK_SIZE);
    // Counted before the thread exists: whoever starts a thread and then
    // waits for the count to reach zero (a menu that hands its line to a
    // call session and ends, the program's exit) never finds zero while
    // the new thread has yet to begin.
    ++threadCount;
    if (pthread_create(&threadId, &attr, entryPoint, this) != 0) {
        --threadCount;
        running = false;
        if (endCounter != nullptr)
            endCounter->fetch_sub(1);
    }
    pthread_attr_destroy(&attr);
}

void* PThread::entryPoint(void* object)
{
    PThread* self = static_cast<PThread*>(object);
    // start() holds the mutex until it returns: run() begins after it. The
    // mutex is not held through run(), which takes other locks (the bus's
    // when it joins it) that a starting thread may hold while it waits here.
    self->mutex.lock();
    self->mutex.unlock();
    std::atomic<int>* endCounter = self->endCounter;
    self->run();
    if (self->detached)
        delete self;
    // Counted down only once the thread is done with its object and with
    // whatever its destructor reaches (a detached stack releases its dialogs
    // and descriptions there): whoever waits for the count to reach zero
    // (the program's exit, before it deletes the singletons) sees all of it.
    --threadCount;
    if (endCounter != nullptr)
        endCounter->fetch_sub(1);
    return nullptr;
}

int PThread::join()
{
    return pthread_join(threadId, nullptr);
}

int PThread::getThreadCount()
{
    return threadCount.load();
}

bool PThread::createSocketPair()
{
    return socketpair(AF_UNIX, SOCK_STREAM, 0, socketPair) == 0;
}

bool PThread::writeSocketPair(void const* data, unsigned int len)
{
    if (socketPair[1] == -1)
        return false;
    return write(socketPair[1], data, len) >= 0;
}

bool PThread::readSocketPair(void* buf, unsigned int size)
{
    if (socketPair[0] == -1)
        return false;
    return read(socketPair[0], buf, size) >= 0;
}

void PThread::closeSocketPair()
{
    for (int& fd : socketPair) {
        if (fd != -1) {
            close(fd);
            fd = -1;
        }
    }
}
