/*
 * Holds the process state that the main loop shares with its signal handler, and the steps that
 * loop calls. A signal does no work beyond storing into two atomics; the loop has to notice
 * keepRunning itself. The commit step takes its schedule from the caller, and each logging pass
 * overwrites sys_info.
 */
#include "MainLoop.h"

#include "ConfigManager.h"
#include "Utils.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

char* devMac = nullptr;
char* devModel = nullptr;
struct sysinfo sys_info;
std::atomic<bool> keepRunning{true};
std::atomic<int> terminationSignal{0};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

void onTerminationSignal(int sig, siginfo_t*, void*)
{
    // The number is stored before the flag is cleared, so a thread that sees keepRunning false
    // also finds the signal.
    terminationSignal.store(sig);
    keepRunning.store(false);
}

void MainLoop::installTerminationHandlers()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onTerminationSignal;
    // Without SA_RESTART, an interruptible blocking call ends with EINTR instead of resuming.
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

bool MainLoop::commitIfDue(time_t& nextCommit, int liveCalls)
{
    time_t now = qv_time();
    // Equality is not yet due: with nextCommit 1000, time 1000 returns false, while 1001 commits
    // and sets 2801. A live call leaves nextCommit alone, so an overdue commit happens on the
    // first pass without calls.
    if (now <= nextCommit || liveCalls != 0)
        return false;
    ConfigManager::getInstance()->commit();
    nextCommit = now + COMMIT_INTERVAL;
    logSystemInfo();
    return true;
}

void MainLoop::logSystemInfo()
{
    if (qv_sysinfo(&sys_info) != 0)
        return;
    QV_LOG(INFO, "System uptime: " << sys_info.uptime);
    QV_LOG(INFO, "System memory: " << sys_info.totalram << "/" << sys_info.freeram << "/" << sys_info.sharedram
                                   << "/" << sys_info.bufferram);
}

char* MainLoop::readBoardLine(char const* devicePath)
{
    std::string path = qv_path(devicePath);
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    char* line = nullptr;
    size_t size = 0;
    ssize_t n = getline(&line, &size, f);
    fclose(f);
    char* text = nullptr;
    safe_strcpy(text, n >= 0 ? line : "");
    // getline may have allocated the buffer even when it failed, so both outcomes free it.
    free(line);
    return text;
}

size_t MainLoop::lineLength(char const* text)
{
    if (!text)
        return 0;
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        --n;
    return n;
}
