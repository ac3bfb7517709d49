// Temporary stand-in for the voice device layer until the voice chip subsystem lands.
#include "Vinetic.h"

#include "Lock.h"

#include <mutex>

namespace {

std::mutex g_instanceMutex;
Vinetic* g_instance = nullptr;

} // namespace

Vinetic* Vinetic::getInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance)
        g_instance = new Vinetic();
    return g_instance;
}

void Vinetic::deleteInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

Vinetic::Vinetic() : EventListener("Vinetic"), stopped(false) {}

Vinetic::~Vinetic() = default;

void Vinetic::processEvent(Event const*) {}

void Vinetic::run()
{
    Lock lock(cond.getMutex());
    if (!stopped)
        cond.wait(3);
}

void Vinetic::stop()
{
    Lock lock(cond.getMutex());
    stopped = true;
    cond.broadcast();
}
