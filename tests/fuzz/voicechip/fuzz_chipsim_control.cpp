// Feeds control lines to one simulated chip: every reply must end with "ok"
// or an error line, whatever the input.
#include "ChipSim.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ChipSim* sim = [] {
        auto* s = new ChipSim();
        s->setManualClock(true);
        return s;
    }();
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string reply = sim->control(input.substr(start, end - start));
        bool ok = reply.size() >= 3 && reply.compare(reply.size() - 3, 3, "ok\n") == 0;
        size_t last = reply.rfind('\n', reply.size() >= 2 ? reply.size() - 2 : 0);
        std::string tail = reply.substr(last == std::string::npos ? 0 : last + 1);
        if (!ok && tail.compare(0, 7, "error: ") != 0)
            abort();
        sim->advanceClock(static_cast<long>(size % 1500));
        start = end + 1;
    }
    // Keep the chip from growing without bound across runs.
    if (size % 64 == 0)
        sim->control("chip reset");
    return 0;
}
