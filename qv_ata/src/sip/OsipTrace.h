// libosip2's own trace lines (its parse errors and the like, two or three a
// malformed message) go to the log at debug priority instead of standard
// output, where the library writes them when nobody installed a trace
// function. The levels the library prints by default (fatal, bug, error)
// are the ones passed on.
//
// Rate limit: the first line of a kind (source file, line and text) is
// logged at once; identical lines that follow within BURST_SECONDS of it
// are only counted, and when the burst is over one line reports the count
// ("<text> (repeated N times)"). A peer that sends garbage thus costs a
// few log lines per BURST_SECONDS, whatever its rate. The bursts are timed
// on the uptime clock (movable by tests); a burst that is over is reported
// at the next trace line or the next flush(), which every stack's loop
// calls once a pass.
//
// Threads: any thread; one lock guards the table. With debug logging off
// nothing is formatted or counted.
#pragma once

#include "OsipInclude.h"

#include <cstdarg>

class OsipTrace {
public:
    static const int BURST_SECONDS = 10;
    static const int KINDS = 16;  // kinds of line counted at once; the oldest goes first

    // Makes libosip2 write its trace through line() (once per process;
    // later calls change nothing). The stack calls it in init.
    static void install();
    // Reports the bursts that are over.
    static void flush();
    // The trace function libosip2 calls.
    static void line(char const* file, int line, osip_trace_level_t level, char const* format, va_list args);
};
