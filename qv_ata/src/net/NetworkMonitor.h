// Temporary stand-in for the network monitor until the WAN monitoring subsystem lands.
//
// The main loop runs one pass per iteration; the real monitor watches the
// WAN link and address and starts signalling control when the WAN is ready.
// This stand-in's pass does nothing.
#pragma once

class NetworkMonitor {
public:
    static NetworkMonitor* getInstance();
    static void deleteInstance();

    // One pass of the monitor; main thread.
    void run();

private:
    NetworkMonitor() = default;
};
