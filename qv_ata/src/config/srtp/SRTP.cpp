/*
 * Keeps the count of active sessions and runs the packet operations one at a time under the same
 * mutex. srtpAvailable reserves nothing and increaseCount does not test the limit, so a caller
 * asks before it creates an SRTPCount.
 */
#include "SRTP.h"

#include "Lock.h"
#include "SRTPCall.h"
#include "dbgstream.h"

#include <mutex>

SRTP::SRTP() : count(0) {}

SRTP* SRTP::getInstance() {
    // Several threads may ask for the counter first at once.
    static std::once_flag once;
    // A plain pointer is enough: call_once makes the finished write visible to every caller it
    // returns to.
    static SRTP* instance = nullptr;
    std::call_once(once, [] { instance = new SRTP(); });
    return instance;
}

bool SRTP::srtpAvailable() {
    Lock lock(mutex);
    if (count < MAX_SESSIONS)
        return true;
    QV_LOG(INFO, "SRTP has too many active sessions: " << count);
    return false;
}

void SRTP::decreaseCount() {
    Lock lock(mutex);
    if (count > 0)
        --count;
}

void SRTP::increaseCount() {
    Lock lock(mutex);
    ++count;
}

int SRTP::getCount() {
    Lock lock(mutex);
    return count;
}

bool SRTP::srtpProtect(SRTPCall* call, void* packet, unsigned* length) {
    Lock lock(mutex);
    return srtp_protect(call, packet, length) == 1;
}

bool SRTP::srtpUnprotect(SRTPCall* call, void* packet, unsigned* length) {
    Lock lock(mutex);
    return srtp_unprotect(call, packet, length) == 1;
}
