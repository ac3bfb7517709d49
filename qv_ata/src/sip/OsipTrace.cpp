#include "OsipTrace.h"

#include "dbgstream.h"
#include "qv_root.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct Kind {
    std::string text;  // empty: a free slot
    long start = 0;    // uptime of the first line of the burst
    int repeats = 0;   // identical lines since the first
};

std::mutex g_mutex;
Kind g_kinds[OsipTrace::KINDS];
std::atomic<int> g_open{0};  // slots in use: flush() has nothing to do at 0

void report(Kind& kind)
{
    if (kind.repeats > 0)
        QV_LOG(DEBUG, kind.text << " (repeated " << kind.repeats << " times)");
    kind.text.clear();
    kind.repeats = 0;
    --g_open;
}

// Under g_mutex: the bursts that are over are reported and their slots freed.
void reportEnded(long now)
{
    for (Kind& kind : g_kinds) {
        if (!kind.text.empty() && now - kind.start >= OsipTrace::BURST_SECONDS)
            report(kind);
    }
}

} // namespace

void OsipTrace::install()
{
    static std::once_flag once;
    // Levels below TRACE_LEVEL3 (warnings): what libosip2 prints by default.
    std::call_once(once, [] { osip_trace_initialize_func(TRACE_LEVEL3, &OsipTrace::line); });
}

void OsipTrace::flush()
{
    if (g_open.load() == 0)
        return;
    std::lock_guard<std::mutex> guard(g_mutex);
    reportEnded(qv_uptime());
}

void OsipTrace::line(char const* file, int lineNumber, osip_trace_level_t, char const* format, va_list args)
{
    if (dbg.getLogLevel() > DEBUG || format == nullptr)
        return;
    char body[512];
    vsnprintf(body, sizeof(body), format, args);
    size_t length = strlen(body);
    while (length > 0 && (body[length - 1] == '\n' || body[length - 1] == '\r'))
        body[--length] = '\0';
    char const* base = file != nullptr ? strrchr(file, '/') : nullptr;
    std::string text = std::string("libosip2 ") + (base != nullptr ? base + 1 : file != nullptr ? file : "?") +
                       ":" + std::to_string(lineNumber) + ": " + body;

    std::lock_guard<std::mutex> guard(g_mutex);
    long now = qv_uptime();
    reportEnded(now);
    Kind* oldest = &g_kinds[0];
    Kind* free = nullptr;
    for (Kind& kind : g_kinds) {
        if (kind.text == text) {
            ++kind.repeats;
            return;
        }
        if (kind.text.empty() && free == nullptr)
            free = &kind;
        else if (!kind.text.empty() && kind.start < oldest->start)
            oldest = &kind;
    }
    if (free == nullptr) {
        report(*oldest);
        free = oldest;
    }
    QV_LOG(DEBUG, text);
    free->text = text;
    free->start = now;
    free->repeats = 0;
    ++g_open;
}
