/*
 * Keeps the installed services in one atomic pointer: install() replaces it without deleting the
 * previous object, and installed() gives null until one is set.
 */
#include "DeviceCallControl.h"

#include <atomic>

namespace {

std::atomic<DeviceCallControl*> g_services{nullptr};

} // namespace

DeviceCallControl::~DeviceCallControl() = default;

DeviceCallControl* DeviceCallControl::installed()
{
    return g_services.load();
}

void DeviceCallControl::install(DeviceCallControl* services)
{
    g_services.store(services);
}
