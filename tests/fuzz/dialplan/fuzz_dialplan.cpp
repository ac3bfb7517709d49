// Fuzz target: random plan texts and digit strings through the dial-plan
// parser and matcher.
//
// Input: byte 0 selects the '#' setting (bit 0) and the port index (bits
// 1-4); byte 1 the paired FXO port (value % 9, 0 for none); then the plan
// text up to the first newline; then digit strings separated by newlines,
// each byte mapped onto the keys of a phone.
// Run: fuzz_dialplan -max_total_time=60 -dict=dialplan.dict corpus/
#include "DialPlan.h"
#include "dbgstream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int g_fxoPort = 0;
int fxoLookup(int)
{
    return g_fxoPort;
}

char const KEYS[] = "0123456789*#ABCD";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    dbg.setLogLevel(LOG_LEVEL_NONE);
    DialPlan::setPairedFxoLookup(fxoLookup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    bool poundEnds = data[0] & 1;
    int port = (data[0] >> 1) & 15;
    g_fxoPort = data[1] % 9;
    std::string rest(reinterpret_cast<char const*>(data + 2), size - 2);
    size_t nl = rest.find('\n');
    std::string text = rest.substr(0, nl);

    DialPlan plan;
    plan.planText = new char[text.size() + 1];
    memcpy(plan.planText, text.c_str(), text.size() + 1);
    bool ok = plan.load(poundEnds);
    if (!ok && plan.getLoadError().empty())
        abort();
    if (nl == std::string::npos)
        return 0;

    size_t pos = nl + 1;
    while (pos <= rest.size()) {
        size_t next = rest.find('\n', pos);
        if (next == std::string::npos)
            next = rest.size();
        std::string digits;
        for (size_t i = pos; i < next; i++)
            digits += KEYS[(unsigned char)rest[i] % 16];
        char out[DialPlanSeg::OUTPUT_SIZE + 16];
        memset(out, 'Z', sizeof out);
        int line = -1;
        int result = plan.dialPlanEngine(digits.data(), (int)digits.size(), poundEnds, out, port, &line);
        if (result <= 0 || result > 31 || line < 0 || line > 8)
            abort();
        if (result & (DialPlan::RESULT_COMPLETE | DialPlan::RESULT_REPETITIVE)) {
            // The output fits the buffer and holds only characters a number may carry.
            void const* nul = memchr(out, '\0', DialPlanSeg::OUTPUT_SIZE);
            if (!nul)
                abort();
            for (char const* p = out; *p; p++) {
                if (!strchr("0123456789ABCDabcd*#+", *p))
                    abort();
            }
        } else if (out[0] != 'Z') {
            abort();
        }
        pos = next + 1;
    }
    return 0;
}
