/*
 * Sends and receives D-Bus signals over one system bus connection. getInstance creates the object
 * and connects through init; when that fails, connection stays null and the senders and run return
 * early. Outgoing signals pass through sendSignal to send, which consumes the message, while
 * incoming ones reach signal_filter when run dispatches them. An ipchange signal is only recorded
 * until processIPChangeNow sets the ready flag; from then on the filter acts on it at once.
 */
#include "DBusIntf.h"

#include "ClockWait.h"
#include "ConfigManager.h"
#include "Lock.h"
#include "NetworkMonitor.h"
#include "PMutex.h"
#include "Utils.h"
#include "dbgstream.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

PMutex instanceMutex;

// The signal's string argument, null when the first argument is not a
// readable string.
char const* stringArgument(DBusMessage* message)
{
    DBusError error;
    dbus_error_init(&error);
    char const* text = nullptr;
    // libdbus lends the string: it belongs to the message and must not be freed or used after the
    // message is gone.
    if (!dbus_message_get_args(message, &error, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID))
        text = nullptr;
    dbus_error_free(&error);
    return text;
}

// Text from another process, made safe for one log line.
std::string printable(char const* text)
{
    const size_t limit = 200;
    std::string out;
    for (char const* p = text; *p && out.size() < limit; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // Control characters become '?', so a newline cannot split the log line; bytes from 0x80
        // up pass, which keeps UTF-8 text.
        out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    return out;
}

} // namespace

DBusIntf* DBusIntf::instance = nullptr;
std::atomic<bool> DBusIntf::ipChangePending(false);
std::atomic<bool> DBusIntf::ipChangeReady(false);

DBusIntf* DBusIntf::getInstance()
{
    // The lock also covers init, so a second thread gets the object only after connecting has
    // succeeded or been given up.
    Lock lock(instanceMutex);
    if (!instance) {
        instance = new DBusIntf();
        instance->init();
    }
    return instance;
}

void DBusIntf::deleteInstance()
{
    Lock lock(instanceMutex);
    delete instance;
    instance = nullptr;
}

DBusIntf::DBusIntf() : connection(nullptr)
{
    ConfigManager::getInstance();
    ipChangePending = false;
    ipChangeReady = false;
}

DBusIntf::~DBusIntf()
{
    if (connection) {
        // The filter holds this object as its user data, so it must go before the object does;
        // function and data must match those given in init.
        dbus_connection_remove_filter(connection, signal_filter, this);
        // dbus_bus_get returns a shared connection, which is released by unref and must not be
        // closed.
        dbus_connection_unref(connection);
        connection = nullptr;
    }
    dbus_shutdown();
}

bool DBusIntf::init()
{
    setenv("DISPLAY", ":0.0", 0);
    dbus_threads_init_default();

    // The host build never falls back to the host's own system bus.
    char const* address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address || !*address) {
        QV_LOG(INFO, "DBusIntf::init: DBUS_SYSTEM_BUS_ADDRESS not set, running without D-Bus");
        return false;
    }

    DBusConnection* conn = nullptr;
    for (int attempt = 1; attempt <= CONNECT_ATTEMPTS; ++attempt) {
        DBusError error;
        dbus_error_init(&error);
        conn = dbus_bus_get(DBUS_BUS_SYSTEM, &error);
        dbus_error_free(&error);
        if (conn)
            break;
        if (attempt == CONNECT_ATTEMPTS) {
            QV_LOG(ERROR, "DBusIntf::init: Failed to start GUI interface");
            return false;
        }
        QV_LOG(INFO, "DBusIntf::init: Failed to connect to Message Bus. " << "Sleep for 3 seconds");
        // The last attempt returns before this pause, so ten attempts sleep nine times, 27 seconds
        // in all.
        ClockWait(CONNECT_PAUSE_SECONDS * 1000L).sleep();
    }

    QV_LOG(DEBUG, "DBusIntf::init, Got system bus");
    // A connection from dbus_bus_get ends the process when the bus disconnects unless this is
    // turned off.
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    // With a null error argument the call does not wait for the bus to answer, and a refused rule
    // goes unreported.
    dbus_bus_add_match(conn, MATCH_RULE, nullptr);
    dbus_connection_add_filter(conn, signal_filter, this, nullptr);
    connection = conn;
    return true;
}

void DBusIntf::send(DBusMessage* message)
{
    dbus_connection_send(connection, message, nullptr);
    dbus_connection_flush(connection);
    dbus_message_unref(message);
}

void DBusIntf::sendSignal(char const* member, char const* argument)
{
    if (!connection || !argument)
        return;
    // libdbus aborts the process on a string that is not UTF-8.
    if (!dbus_validate_utf8(argument, nullptr))
        return;
    DBusMessage* message = dbus_message_new_signal(OBJECT_PATH, INTERFACE, member);
    if (!message)
        return;
    // libdbus wants the address of the string pointer, not the pointer itself. send is not reached
    // on failure, so the message is released here.
    if (!dbus_message_append_args(message, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID)) {
        dbus_message_unref(message);
        return;
    }
    send(message);
}

void DBusIntf::sendBoot(int value)
{
    sendSignal("boot", std::to_string(value).c_str());
}

void DBusIntf::sendLCDGUI(int value)
{
    sendSignal("lcdgui", std::to_string(value).c_str());
}

void DBusIntf::sendSigTerm(int value)
{
    sendSignal("sigterm", std::to_string(value).c_str());
}

void DBusIntf::sendZeon()
{
    sendSignal("zeon", "GOUF");
}

void DBusIntf::sendIPChange()
{
    // signal_filter demands a string with ipchange but does not read its value, so the address has
    // no effect there.
    sendSignal("ipchange", "127.0.0.1");
}

void DBusIntf::sendIPAddr(char const* text)
{
    if (!connection || !text)
        return;
    QV_LOG(INFO, "DBusIntf::send: Send GUI IP " << printable(text));
    sendSignal("ipaddr", text);
}

bool DBusIntf::run()
{
    if (!connection)
        return false;
    do {
        // Each call dispatches at most one message, and the timeout of 0 keeps it from waiting;
        // the loop goes on while more are queued.
        dbus_connection_read_write_dispatch(connection, 0);
    } while (dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS);
    return true;
}

int DBusIntf::processIPChangeNow()
{
    if (ipChangePending) {
        QV_LOG(INFO, "DBusIntf::processIPChangeNow, doing IP change");
        NetworkMonitor::getInstance()->getIntfAddrNow();
    } else {
        QV_LOG(DEBUG, "DBusIntf::processIPChangeNow, no IP change signal to be sent");
    }
    // Set whether or not a signal was pending, so signal_filter stops postponing from here on.
    ipChangeReady = true;
    return 1;
}

int DBusIntf::getUnixFd()
{
    int fd = -1;
    if (!connection || !dbus_connection_get_unix_fd(connection, &fd))
        return -1;
    return fd;
}

DBusHandlerResult DBusIntf::signal_filter(DBusConnection*, DBusMessage* message, void*)
{
    if (dbus_message_is_signal(message, INTERFACE, "ipchange")) {
        QV_LOG(INFO, "DBusIntf::signal_filter, Received IP change signal");
        if (!stringArgument(message))
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        if (ipChangeReady) {
            NetworkMonitor::getInstance()->getIntfAddrNow();
        } else {
            ipChangePending = true;
            QV_LOG(INFO, "DBusIntf::signal_filter, Postponing IP change signal");
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_signal(message, INTERFACE, "netstop")) {
        QV_LOG(INFO, "DBusIntf::signal_filter, Received network stop signal");
        if (!stringArgument(message))
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        NetworkMonitor::getInstance()->setLinkDown();
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_signal(message, INTERFACE, "zeon")) {
        char const* text = stringArgument(message);
        // The null test must come first, as a std::string cannot be built from a null pointer.
        if (!text || std::string(text) != "GOUF")
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        QV_LOG(DEBUG, "GOUF DEBUG ---> THIS IS NO ZAKU");
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_signal(message, INTERFACE, "control")) {
        if (char const* text = stringArgument(message))
            QV_LOG(INFO, "DBusIntf::signal_filter, Received control message " << printable(text));
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_signal(message, INTERFACE, "reloadConfig")) {
        if (!stringArgument(message))
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        // The configuration is read once at start; changes arrive by a reboot.
        QV_LOG(DEBUG, "DBusIntf::signal_filter, Received reload configuration message");
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}
