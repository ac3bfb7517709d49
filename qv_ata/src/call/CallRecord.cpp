/*
 * Keeps, for each port and kind, a row of heap texts filled from slot 0 upward, with null marking
 * unused slots. put() appends at the first null and get() walks back from the end, so the newest
 * entry is the last non-null slot and no counter is needed. g_instanceMutex guards only the
 * instance pointer; the record's own mutex guards the rows.
 */
#include "CallRecord.h"

#include "Lock.h"
#include "Utils.h"
#include "qv_root.h"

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

CallRecord::CallRecord()
{
    for (int p = 0; p < PORTS; ++p) {
        for (int i = 0; i < ENTRIES; ++i) {
            dialledNumbers[p][i] = nullptr;
            dialledTimes[p][i] = 0;
            receivedNumbers[p][i] = nullptr;
            receivedTimes[p][i] = 0;
        }
    }
}

CallRecord::~CallRecord()
{
    for (int p = 0; p < PORTS; ++p) {
        for (int i = 0; i < ENTRIES; ++i) {
            delete[] dialledNumbers[p][i];
            delete[] receivedNumbers[p][i];
        }
    }
}

bool CallRecord::valid(CallRecordType kind, int port)
{
    return port >= 0 && port < PORTS && (kind == DIALLED || kind == RECEIVED);
}

void CallRecord::put(CallRecordType const& kind, char const* number, int port)
{
    if (!valid(kind, port))
        return;
    Lock lock(mutex);
    time_t now = qv_time();
    char** numbers = kind == DIALLED ? dialledNumbers[port] : receivedNumbers[port];
    time_t* times = kind == DIALLED ? dialledTimes[port] : receivedTimes[port];

    int slot = 0;
    while (slot < ENTRIES && numbers[slot] != nullptr)
        ++slot;
    // A full row shifts down by one: the eleventh number frees slot 0, slots 1 to 9 move to 0 to
    // 8, and slot 9 takes the new text.
    if (slot == ENTRIES) {
        delete[] numbers[0];
        for (int i = 1; i < ENTRIES; ++i) {
            numbers[i - 1] = numbers[i];
            times[i - 1] = times[i];
        }
        slot = ENTRIES - 1;
    }
    // After a shift slot 9 still holds the pointer now kept in slot 8, so it is cleared to leave
    // one owner per text.
    numbers[slot] = nullptr;
    safe_strcpy(numbers[slot], number ? number : "");
    times[slot] = now;
}

char* CallRecord::get(CallRecordType const& kind, int port)
{
    if (!valid(kind, port))
        return nullptr;
    Lock lock(mutex);
    char** numbers = kind == DIALLED ? dialledNumbers[port] : receivedNumbers[port];
    for (int i = ENTRIES - 1; i >= 0; --i) {
        if (numbers[i] != nullptr)
            return numbers[i];
    }
    return nullptr;
}

bool CallRecord::get(CallRecordType const& kind, int port, std::string& out)
{
    // Held across the inner get(), which locks again, so no put() can free the text before it is
    // copied. The mutex must allow nested locking by one thread.
    Lock lock(mutex);
    char const* number = get(kind, port);
    if (number == nullptr) {
        out.clear();
        return false;
    }
    out = number;
    return true;
}
