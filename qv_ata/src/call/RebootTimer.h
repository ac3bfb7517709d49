// RebootTimer: carries out a reboot request (SYS_REBOOT) once no call is up.
//
// A wall-clock timer that call control arms on SYS_REBOOT, due at once.
// Its action reboots the device (safe_reboot: waits for provisioning to
// end, logs, syncs, restarts; it does not return) when no dialling session
// (Call) exists; otherwise it queues a new RebootTimer for the same port
// and channel 30 s ahead, so the device restarts at the first pass with no
// call. The timer queue owns and deletes it; nobody keeps a pointer to it.
#pragma once

#include "Timer.h"

class RebootTimer : public Timer {
public:
    static const long RETRY_SECONDS = 30;

    // The port and channel of the SYS_REBOOT event that asked for it.
    RebootTimer(int port, int channel, long expires);
    ~RebootTimer() override;

    void action() override;
};
