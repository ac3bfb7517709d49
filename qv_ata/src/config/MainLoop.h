// Process-wide state of qv_ata's main and the steps of its main loop that
// live outside main() so they can be tested: the periodic commit of the
// configuration store, the system information log lines, the termination
// signal handler and the board-file reader.
#pragma once

#include <atomic>
#include <csignal>
#include <ctime>
#include <sys/sysinfo.h>

// First line of the board's MAC file, line end removed; null when the file
// could not be opened. Read by the network monitor.
extern char* devMac;
// First line of the board's model file as read (line end kept); null when the
// file could not be opened.
extern char* devModel;
// main's system information record, for the uptime and memory log lines.
extern struct sysinfo sys_info;
// The main loop runs while this is set; only the termination-signal handler
// clears it.
extern std::atomic<bool> keepRunning;
// The termination signal received (0 until one arrives).
extern std::atomic<int> terminationSignal;

// Handler of SIGTERM and SIGINT: records the signal and clears keepRunning,
// nothing else (it runs on whichever thread the signal reaches).
void onTerminationSignal(int sig, siginfo_t* info, void* context);

class MainLoop {
public:
    static const long COMMIT_INTERVAL = 1800;  // seconds between periodic commits

    // Installs onTerminationSignal for SIGTERM and SIGINT (extended signal
    // information, empty mask, no other flags).
    static void installTerminationHandlers();

    // The main loop's commit step. When the wall clock (qv_time()) is past
    // nextCommit and no call exists (liveCalls 0), commits the configuration
    // store, moves nextCommit to now + COMMIT_INTERVAL and logs the system
    // information lines. Returns true when it committed.
    static bool commitIfDue(time_t& nextCommit, int liveCalls);

    // When sysinfo succeeds, logs at INFO "System uptime: " and
    // "System memory: " (total/free/shared/buffer).
    static void logSystemInfo();

    // Reads the first line of a board file (a device path placed under the
    // simulation root), line end kept, into a new[] text; null when the file
    // cannot be opened.
    static char* readBoardLine(char const* devicePath);

    // Length of text without its trailing line end ("\n", "\r\n").
    static size_t lineLength(char const* text);
};
