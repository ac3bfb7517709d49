// Temporary stand-in for the RADIUS client until the RADIUS subsystem lands.
#include "Radius.h"

#include "Event.h"
#include "EventManager.h"
#include "Lock.h"

#include <mutex>

namespace {

std::mutex g_instanceMutex;
Radius* g_instance = nullptr;

} // namespace

Radius* Radius::getInstance()
{
    // The lock spans both the test and the creation, so two threads asking at the same time get
    // the same object.
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance)
        g_instance = new Radius();
    return g_instance;
}

Radius::Radius() : PThread(true), EventListener("Radius")
{
    PThread::name = "Radius";
    EventManager::getInstance()->registerEventListener(this);
}

Radius::~Radius()
{
    EventManager::getInstance()->unregisterEventListener(this);
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    // Clearing the pointer here lets the next getInstance() build a new object instead of
    // returning the deleted one.
    if (g_instance == this)
        g_instance = nullptr;
}

void Radius::run()
{
    Lock lock(cond.getMutex());
    while (running)
        cond.wait(1);
}

void Radius::processEvent(Event const* event)
{
    if (event->getType() == Event::SYS_EXIT)
        stop();
}

void Radius::stop()
{
    Lock lock(cond.getMutex());
    // run() holds this mutex from testing running until it waits, so the signal cannot fall
    // unnoticed between the two.
    running = false;
    cond.signal();
}
