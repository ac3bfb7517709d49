// The gateway's short memory of numbers: for each of the 16 ports the last
// 10 numbers dialled and the last 10 numbers of incoming calls, each with
// the wall-clock time it was recorded. It lives in memory only and starts
// empty at every start of the program.
//
// Writers: signalling control when it sends an INVITE (dialled) and when it
// receives one (received). Readers: the dialling session (redial, return
// call) and the RADIUS client's accounting (through call control's hook).
//
//   CallRecord::getInstance()->put(CallRecord::DIALLED, "1001", port);
//   char const* last = CallRecord::getInstance()->get(CallRecord::DIALLED, port);
//   std::string copy;
//   CallRecord::getInstance()->get(CallRecord::DIALLED, port, copy);   // from any thread
//
// Ownership: the record owns every stored text. A text returned by get()
// is freed when ten newer entries of the same port and kind have pushed it
// out; a caller on a thread where no other thread may put meanwhile can
// copy it. Every other caller uses the copying form, which copies under the
// record's mutex (the RADIUS client's hook does).
//
// Thread safety: put and get run on call threads, the main thread and the
// RADIUS thread; `mutex` serialises them. getInstance is safe against two
// threads asking at the same moment.
#pragma once

#include "PMutex.h"

#include <ctime>
#include <string>

class CallRecord {
public:
    enum CallRecordType {
        DIALLED = 0,
        RECEIVED = 1,
    };
    static const int PORTS = 16;
    static const int ENTRIES = 10;

    // The instance, created empty on first use.
    static CallRecord* getInstance();
    // Destroys the instance (every stored text with it) and forgets it.
    static void deleteInstance();

    // Appends a number for the port (0-15); a null number is stored as an
    // empty text. When the port's ten slots of that kind are full, the
    // oldest entry is dropped. A port outside 0-15 or an unknown kind is
    // ignored.
    void put(CallRecordType const& kind, char const* number, int port);
    // The newest number of that kind for the port, or null when there is
    // none (also for a port outside 0-15). The text stays owned by the
    // record.
    char* get(CallRecordType const& kind, int port);
    // The same, copied into out under the mutex; false (out emptied) when
    // there is none.
    bool get(CallRecordType const& kind, int port, std::string& out);

private:
    friend class CallRecordInspector;  // tests read the slots

    CallRecord();
    ~CallRecord();
    CallRecord(CallRecord const&) = delete;
    CallRecord& operator=(CallRecord const&) = delete;

    static bool valid(CallRecordType kind, int port);

    PMutex mutex;
    char* dialledNumbers[PORTS][ENTRIES];
    time_t dialledTimes[PORTS][ENTRIES];
    char* receivedNumbers[PORTS][ENTRIES];
    time_t receivedTimes[PORTS][ENTRIES];
};
