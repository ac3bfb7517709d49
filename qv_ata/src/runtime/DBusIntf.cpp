// Temporary stand-in for the D-Bus signal interface until the D-Bus subsystem lands.
#include "DBusIntf.h"

#include "dbgstream.h"

#include <mutex>

namespace {

std::mutex g_instanceMutex;
DBusIntf* g_instance = nullptr;

} // namespace

DBusIntf* DBusIntf::getInstance()
{
    // The lock covers both the test and the creation, so two threads making the first call
    // together get the same object.
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance)
        g_instance = new DBusIntf();
    return g_instance;
}

void DBusIntf::deleteInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    delete g_instance;
    // Clearing the pointer lets the next getInstance() build a new object; pointers obtained
    // earlier are no longer valid.
    g_instance = nullptr;
}

// The stage goes only into the log line, and the caller gets no result to test.
void DBusIntf::sendBoot(int stage)
{
    QV_LOG(DEBUG, "DBusIntf::sendBoot: no bus connection, boot " << stage << " not sent");
}

void DBusIntf::sendSigTerm(int sig)
{
    QV_LOG(DEBUG, "DBusIntf::sendSigTerm: no bus connection, sigterm " << sig << " not sent");
}

void DBusIntf::sendLCDGUI(int code)
{
    QV_LOG(DEBUG, "DBusIntf::sendLCDGUI: no bus connection, lcdgui " << code << " not sent");
}

void DBusIntf::processIPChangeNow()
{
    QV_LOG(DEBUG, "DBusIntf::processIPChangeNow: no bus connection");
}

void DBusIntf::run() {}
