// Temporary stand-in for the record of last dialled and received numbers until the call control subsystem lands.
#include "CallRecord.h"

#include <mutex>

namespace {

std::mutex g_instanceMutex;
CallRecord* g_instance = nullptr;

} // namespace

CallRecord* CallRecord::getInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance)
        g_instance = new CallRecord();
    return g_instance;
}

void CallRecord::deleteInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}
