// Temporary stand-in for call control's reboot timer until the call control subsystem lands.
//
// Wall-clock timer armed by call control on SYS_REBOOT. Its action reboots
// the device (safe_reboot) when no call exists; otherwise it arms itself
// again 30 s later.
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
