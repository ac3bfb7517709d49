// tshark capturing on lo into a file, started and waited for until it
// captures. Header-only; test code.
#pragma once

#include "CaptureMarker.h"
#include "ChildProcess.h"
#include "Poll.h"
#include "Process.h"

#include <string>

namespace qvtest {

// Starts tshark on lo with the capture filter (and the marker's packets)
// writing to `file`, its output in `out`; true once it says it captures.
// tshark loads all its dissectors first: on a loaded machine that takes many
// seconds, so the wait is up to a minute, ended by its line or its exit.
inline bool startTsharkCapture(ChildProcess& process, std::string const& file, std::string const& filter,
                               std::string const& out)
{
    if (!process.start({"/usr/bin/tshark", "-i", "lo", "-f", CaptureMarker::captureFilter(filter), "-w", file, "-q"},
                       out))
        return false;
    bool started = false;
    eventually(
        [&] {
            started = readFile(out).find("Capture started") != std::string::npos;
            return started || !process.running();
        },
        60000, 10);
    return started;
}

} // namespace qvtest
