/*
 * Turns characters streamed into `dbg` into syslog lines. dbgbuf sets no put area, so characters
 * reach it through overflow(), which collects them until a newline, myFlush() or destruction calls
 * flushMsg(); that adds version and priority and hands the line on. Buffer and priority are shared
 * by all writers, so a writer holds the stream's lock from setting the priority until the flush.
 */
#include "dbgstream.h"

#include "nvram.h"
#include "qv_root.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <syslog.h>

char progVer[16] = "";

dbgbuf::dbgbuf() : length(0), priority(DEBUG) {}

dbgbuf::~dbgbuf()
{
    flushMsg();
}

dbgbuf::int_type dbgbuf::overflow(int_type ch)
{
    if (ch == traits_type::eof())
        return traits_type::not_eof(ch);
    // Characters past 1023 are dropped, which keeps the last of the 1024 bytes free for the
    // terminator written by flushMsg().
    if (length < 1023)
        buffer[length++] = static_cast<char>(ch);
    if (ch == '\n')
        flushMsg();
    return ch;
}

void dbgbuf::flushMsg()
{
    if (length == 0)
        return;
    buffer[length] = 0;
    int level = -1;
    switch (priority) {
    case DEBUG: level = LOG_DEBUG; break;
    case INFO: level = LOG_INFO; break;
    case WARNING: level = LOG_WARNING; break;
    case ERROR: level = LOG_ERR; break;
    case CRITICAL: level = LOG_CRIT; break;
    }
    if (level >= 0) {
        // "[<version>] <text>", the text's unprintable characters shown as
        // '.', copied in one pass (the C locale's printable range).
        char line[1100];
        char const* ver = progVer[0] ? progVer : "0.0.0.0";
        size_t verLength = strnlen(ver, sizeof progVer);
        size_t at = 0;
        line[at++] = '[';
        memcpy(line + at, ver, verLength);
        at += verLength;
        line[at++] = ']';
        line[at++] = ' ';
        // The longest line is 1 + 16 + 2 + 1023 = 1042 characters, so the bound on `at` only
        // matters if one of these sizes grows.
        for (int i = 0; i < length && at < sizeof line - 1; ++i) {
            unsigned char c = static_cast<unsigned char>(buffer[i]);
            line[at++] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
        }
        line[at] = 0;
        qv_log_line(LOG_USER | level, line);
    }
    length = 0;
}

// PBase comes before std::ostream in the base list, so buf already exists when its address is
// passed to the ostream constructor.
dbgstream::dbgstream() : std::ostream(&buf), threshold(INFO)
{
    const char* id = nvram_get(":syslog_id");
    if (id && *id)
        snprintf(ident, sizeof ident, "%s", id);
    else
        snprintf(ident, sizeof ident, "%s", "VLQ-7316");
    // openlog() keeps the pointer and not a copy, so the name has to live in a member.
    openlog(ident, LOG_ODELAY, LOG_USER);
    qv_log_ident(ident);
}

dbgstream::~dbgstream()
{
    buf.flushMsg();
}

dbgstream& operator<<(dbgstream& s, LogPriority const& p)
{
    s.setPri(p.get());
    return s;
}

// Built in place and never destroyed: threads still ending while the
// process exits, and destructors of other static objects, may still log.
alignas(dbgstream) static unsigned char dbgStorage[sizeof(dbgstream)];
dbgstream& dbg = *new (dbgStorage) dbgstream;
