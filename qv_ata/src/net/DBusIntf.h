// The D-Bus signal interface: qv_ata's link to the device processes that do
// not talk to it through the configuration store.
//
// Every signal sent and received is a D-Bus signal on the interface
// "com.quorvantel.dbus.signal" (path "/com/quorvantel/dbus/app" when sent)
// with one string argument. Sent: "boot" (1 at start, 2 when the voice chip
// is ready), "lcdgui" (voice chip faults), "sigterm" (termination signal
// number) and the debug/test signals "zeon", "ipchange", "ipaddr". Received:
// "ipchange" (re-read the WAN address), "netstop" (the WAN link is down),
// "zeon", "control", "reloadConfig".
//
// D-Bus is optional: without a bus connection every sender does nothing and
// run() returns false. The host build connects only when
// DBUS_SYSTEM_BUS_ADDRESS names a bus (a private dbus-daemon of the run or
// test scripts); without it, it runs without D-Bus at once and never tries
// the host's own system bus.
//
// Senders: "netstop" and "ipchange" make the daemon act, so the bus's
// policy must let only the device's own services (root) send them; the
// configuration written by scripts/peers/dbus does so. The daemon does not
// ask the bus who sent a signal: a short-lived sender (dbus-send) has often
// left the bus before its signal is dispatched.
//
// Thread safety: libdbus's thread support is switched on before the
// connection exists, so the senders may be called from any thread. Incoming
// signals are dispatched only by run(), on call control's thread, and the
// network monitor calls they lead to run there.
#pragma once

#include <atomic>
#include <dbus/dbus.h>

class DBusIntf {
public:
    static constexpr const char* OBJECT_PATH = "/com/quorvantel/dbus/app";
    static constexpr const char* INTERFACE = "com.quorvantel.dbus.signal";
    static constexpr const char* MATCH_RULE = "type='signal',interface='com.quorvantel.dbus.signal'";
    static const int CONNECT_ATTEMPTS = 10;
    static const int CONNECT_PAUSE_SECONDS = 3;

    // The singleton; the first call connects (init) once. Never null.
    static DBusIntf* getInstance();
    // Destroys the singleton and shuts libdbus down (tests; main never does).
    static void deleteInstance();

    // Connects to the system bus; false when no connection was made.
    bool init();
    // Sends without a serial, flushes, drops the caller's reference.
    // Connected only.
    void send(DBusMessage* message);

    void sendBoot(int value);
    void sendLCDGUI(int value);
    void sendSigTerm(int value);
    void sendZeon();
    void sendIPChange();
    void sendIPAddr(char const* text);

    // Dispatches what the bus has queued, without waiting; false when not
    // connected. Call control's thread.
    bool run();
    // Call control is ready: a postponed "ipchange" acts now, later ones at
    // once. Returns 1.
    int processIPChangeNow();
    // The connection's descriptor, -1 without a connection.
    int getUnixFd();

    // libdbus message filter, user data: the interface.
    static DBusHandlerResult signal_filter(DBusConnection* connection, DBusMessage* message,
                                           void* userData);

    bool isConnected() const { return connection != nullptr; }

private:
    DBusIntf();
    ~DBusIntf();
    DBusIntf(const DBusIntf&) = delete;
    DBusIntf& operator=(const DBusIntf&) = delete;

    // Builds and sends one signal with a string argument.
    void sendSignal(char const* member, char const* argument);

    DBusConnection* connection;

    // An "ipchange" arrived before call control was ready for it.
    static std::atomic<bool> ipChangePending;
    // Call control has been initialised: "ipchange" acts at once.
    static std::atomic<bool> ipChangeReady;
    static DBusIntf* instance;
};
