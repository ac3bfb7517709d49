// The SRTP session counter: at most MAX_SESSIONS calls may use SRTP at a
// time. A session is counted while an SRTPCount holder lives.
//
// The singleton is created on first use and never deleted. Its recursive
// mutex guards the count (and serialises the host-side SRTP packet
// operations); every operation but getInstance holds it.
#pragma once

#include "PMutex.h"

class SRTPCall;
class SRTPCount;

class SRTP {
public:
    static const int MAX_SESSIONS = 4;

    static SRTP* getInstance();

    // True while fewer than MAX_SESSIONS sessions are active; otherwise logs
    // "SRTP has too many active sessions: " with the count and returns false.
    bool srtpAvailable();
    // Releases one session; the count never goes below 0.
    void decreaseCount();

    // Number of active sessions (for tests and logs).
    int getCount();

    // srtp_protect / srtp_unprotect (SRTPCall.h) of one packet under the
    // mutex; true on success.
    bool srtpProtect(SRTPCall* call, void* packet, unsigned* length);
    bool srtpUnprotect(SRTPCall* call, void* packet, unsigned* length);

private:
    friend class SRTPCount;

    SRTP();
    ~SRTP() = delete;
    SRTP(SRTP const&) = delete;
    SRTP& operator=(SRTP const&) = delete;

    void increaseCount();

    PMutex mutex;
    int count;
};
