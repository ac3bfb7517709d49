// Temporary stand-in for the D-Bus signal interface until the D-Bus subsystem lands.
//
// The daemon's link to the device's other processes. This build has no bus
// connection: every operation only logs at DEBUG, exactly as the interface
// behaves when no bus can be reached.
#pragma once

class DBusIntf {
public:
    // The singleton, created on first use; never null.
    static DBusIntf* getInstance();
    static void deleteInstance();

    void sendBoot(int stage);       // "boot" signal: 1 at program start, 2 when the voice chip is ready
    void sendSigTerm(int sig);      // "sigterm" signal with the termination signal's number
    void sendLCDGUI(int code);      // "lcdgui" signal: voice chip fault codes
    void processIPChangeNow();      // call control is ready: a pending IP change acts now
    void run();                     // dispatches incoming signals; call control's thread

private:
    DBusIntf() = default;
};
