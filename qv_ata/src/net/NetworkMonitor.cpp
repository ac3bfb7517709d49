// Temporary stand-in for the network monitor until the WAN monitoring subsystem lands.
#include "NetworkMonitor.h"

#include <mutex>

namespace {

std::mutex g_instanceMutex;
NetworkMonitor* g_instance = nullptr;

} // namespace

NetworkMonitor* NetworkMonitor::getInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance)
        g_instance = new NetworkMonitor();
    return g_instance;
}

void NetworkMonitor::deleteInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

void NetworkMonitor::run() {}
