// Temporary stand-in for call control until the call control subsystem lands.
#include "ATACallControl.h"

#include "DBusIntf.h"
#include "Event.h"
#include "EventManager.h"
#include "RebootTimer.h"
#include "TimerQueue.h"
#include "Vinetic.h"
#include "qv_root.h"

#include <mutex>

namespace {

std::mutex g_instanceMutex;
ATACallControl* g_instance = nullptr;

} // namespace

PMutex ATACallControl::sdpMutex;

ATACallControl* ATACallControl::getInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance)
        g_instance = new ATACallControl();
    return g_instance;
}

ATACallControl::ATACallControl()
{
    Vinetic::getInstance();
    CallControl::dbus = DBusIntf::getInstance();
}

ATACallControl::~ATACallControl()
{
    EventManager::getInstance()->unregisterEventListener(this);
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
