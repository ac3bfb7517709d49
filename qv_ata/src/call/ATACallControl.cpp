// Temporary stand-in for call control until the call control subsystem lands.
#include "ATACallControl.h"

#include "ConfigManager.h"
#include "CallEvents.h"
#include "DBusIntf.h"
#include "Event.h"
#include "EventManager.h"
#include "RebootTimer.h"
#include "SIPAccount.h"
#include "TimerQueue.h"
#include "Vinetic.h"
#include "qv_root.h"

#include <mutex>

namespace {

std::mutex g_instanceMutex;
ATACallControl* g_instance = nullptr;

} // namespace

ATACallControl* ATACallControl::getInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance)
        g_instance = new ATACallControl();
    return g_instance;
}

ATACallControl::ATACallControl() : deviceServices(*this)
{
    DeviceCallControl::install(&deviceServices);
    Vinetic::getInstance();
    CallControl::dbus = DBusIntf::getInstance();
}

ATACallControl::~ATACallControl()
{
    EventManager::getInstance()->unregisterEventListener(this);
    if (DeviceCallControl::installed() == &deviceServices)
        DeviceCallControl::install(nullptr);
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (g_instance == this)
        g_instance = nullptr;
}

void ATACallControl::init()
{
    EventManager* events = EventManager::getInstance();
    events->registerEventListener(this);
    events->registerEventListener(Vinetic::getInstance());
    CallControl::dbus->processIPChangeNow();
}

void ATACallControl::run()
{
    while (running) {
        Vinetic::getInstance()->run();
        CallControl::dbus->run();
    }
}

void ATACallControl::processEvent(Event const* event)
{
    switch (event->getType()) {
    case Event::SYS_REBOOT:
        TimerQueue::add(new RebootTimer(static_cast<long>(qv_time())));
        break;
    case Event::SYS_EXIT:
        stop();
        break;
    default:
        break;
    }
}

void ATACallControl::stop()
{
    running = false;
    Vinetic::getInstance()->stop();
}

void ATACallControl::setMWI(int port, bool on)
{
    if (port < 0 || port >= PORTS)
        return;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    int scheme = account->getCallerIdScheme();
    if (scheme >= 5 && scheme <= 8)
        return;
    Vinetic* device = Vinetic::getInstance();
    if (!account->getDisableMWI())
        device->setMWI(port, on);
    if (!on)
        device->setLED(port, 0);
}

// ---- the services the voice device calls back ------------------------------------

int ATACallControl::DeviceServices::getStatus(int port, int channel) const
{
    return callControl.getStatus(port, channel);
}

void ATACallControl::DeviceServices::setStatus(int port, int channel, int status)
{
    if (status >= 0 && status < CALL_STATUS_COUNT)
        callControl.setStatus(port, channel, static_cast<CallStatus>(status));
}

int ATACallControl::DeviceServices::getNewVMCount(int port) const
{
    return callControl.getNewVMCount(port);
}

void ATACallControl::DeviceServices::setMWI(int port, bool on)
{
    callControl.setMWI(port, on);
}

Event* ATACallControl::DeviceServices::newCallCompleted(int port, int channel) const
{
    return new EventCallCompleted(port, channel);
}

// No call negotiates SRTP yet in this stand-in.
int ATACallControl::DeviceServices::getSrtpStatus(int, int) const
{
    return 0;
}

char const* ATACallControl::DeviceServices::getSrtpKey(int, int) const
{
    return nullptr;
}
