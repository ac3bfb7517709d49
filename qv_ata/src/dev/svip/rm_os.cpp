/*
 * Passes driver requests straight through, hands out zeroed memory under a countdown that can
 * force a failure, and turns each printf-like call into one finished string for the installed
 * hook.
 */
#include "rm_os.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

int IFXOS_PrnUsrModule_RM = 3;

namespace {

std::atomic<long> g_allocsLeft{-1};

int defaultPrint(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}

RmOs_PrintHook g_debugHook = defaultPrint;
RmOs_PrintHook g_errorHook = defaultPrint;

// A variadic hook cannot take a va_list, so the text is built here, cut at 511 characters. Passing
// it through "%s" keeps percent signs in it from being read as directives.
int forward(RmOs_PrintHook hook, const char* fmt, va_list ap)
{
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return hook("%s", buf);
}

} // namespace

int RmOs_DeviceControl(int fd, qv_vc_req req, void* record)
{
    return qv_vc_request(fd, req, record);
}

void* RmOs_MemAlloc(size_t size)
{
    long left = g_allocsLeft.load();
    // A count of 2 lets two calls succeed; later ones return null until the count is set again.
    if (left == 0)
        return nullptr;
    if (left > 0)
        g_allocsLeft.store(left - 1);
    // A size of 0 still asks for one byte, so null means failure.
    return calloc(1, size ? size : 1);
}

void RmOs_MemFree(void* p)
{
    free(p);
}

void RmOs_FailAllocAfter(long count)
{
    g_allocsLeft.store(count);
}

void RmOs_SetPrintHooks(RmOs_PrintHook debug, RmOs_PrintHook error)
{
    g_debugHook = debug ? debug : defaultPrint;
    g_errorHook = error ? error : defaultPrint;
}

int RmOs_PrintDebug(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = forward(g_debugHook, fmt, ap);
    va_end(ap);
    return n;
}

int RmOs_PrintError(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = forward(g_errorHook, fmt, ap);
    va_end(ap);
    return n;
}
